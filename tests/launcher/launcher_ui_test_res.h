// Resource ids of the launcher controls' test program: its dialog holds
// the tip label and the progress bar under the ids the launcher gives them.
#pragma once

#define IDD_LAUNCHER_UI_TEST 400

#define IDC_TEST_TIP 1000
#define IDC_TEST_PROGRESS 1004
