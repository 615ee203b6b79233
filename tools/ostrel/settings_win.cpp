// The settings dialog, the update launcher and the bank's page in the
// browser.
#include "tools/ostrel/main_dialog.h"

void CTokenManagerDlg::OnSettings() { RefreshKeyList(); }
void CTokenManagerDlg::StartOnlineUpdate() {}
void CTokenManagerDlg::OnOpenPageCommand() {}
