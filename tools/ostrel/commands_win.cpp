// The main dialog's commands that come with the PIN and certificate work:
// until then each does nothing.
#include "tools/ostrel/main_dialog.h"

void CTokenManagerDlg::OnChangePinButton() {}
void CTokenManagerDlg::OnRegisterCert() {}
void CTokenManagerDlg::OnSettings() { RefreshKeyList(); }
void CTokenManagerDlg::StartOnlineUpdate() {}
void CTokenManagerDlg::ShowCertificate() {}
void CTokenManagerDlg::OnOpenPageCommand() {}
