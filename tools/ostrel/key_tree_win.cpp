#include "tools/ostrel/main_dialog.h"

void CTokenManagerDlg::RefreshKeyList() {}
