// Resource ids of the update launcher (clear of the dialog layer's, see
// tools/dlgbase/dlgbase_res.h).
#pragma once

#define IDD_VARROW 102
#define IDI_VARROW 128
#define IDC_VARROW_TIP 1000       // the tip line (CSkinLabel)
#define IDC_VARROW_PROGRESS 1004  // the progress bar (CProgressCtrlEx)
