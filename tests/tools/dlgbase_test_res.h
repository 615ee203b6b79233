// Resource ids of the dialog layer's test program (clear of the layer's).
#pragma once

#define IDD_TEST_DIALOG 300
#define IDD_TEST_VISIBLE 301

#define IDC_TEST_LABEL 3001
#define IDC_TEST_BUTTON 3002
#define IDC_TEST_LABEL2 3003
