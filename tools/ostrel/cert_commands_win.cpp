// Registering the selected certificate in the user's "MY" store and
// showing it in the system's viewer.
#include "tools/ostrel/main_dialog.h"

void CTokenManagerDlg::OnRegisterCert() {}
void CTokenManagerDlg::ShowCertificate() {}
