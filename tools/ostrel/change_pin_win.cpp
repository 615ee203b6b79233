// The change-PIN command and the forced first change of a key whose PIN is
// still the issued one.
#include "tools/ostrel/main_dialog.h"

void CTokenManagerDlg::OnChangePinButton() {}
