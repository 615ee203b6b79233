// Resource ids of the token manager (clear of the dialog layer's, see
// tools/dlgbase/dlgbase_res.h).
#pragma once

#define IDD_OSTREL_ABOUT 100
#define IDD_OSTREL_MAIN 102
#define IDD_OSTREL_SETTINGS 153

#define IDS_OSTREL_NAME 101

#define IDI_OSTREL 128
#define IDB_OSTREL_TREE_IMAGES 133  // 13 images of 16x16, mask RGB(0xDE,0xE9,0xEA)
#define IDR_OSTREL_MENU 134         // pop-up 0 the tray menu, pop-up 1 the about menu

#define IDB_OSTREL_MAIN_SC 145
#define IDB_OSTREL_MAIN_EN 146
#define IDB_OSTREL_MAIN_TC 147
#define IDB_OSTREL_ABOUT_SC 167
#define IDB_OSTREL_ABOUT_EN 168
#define IDB_OSTREL_ABOUT_TC 169
#define IDB_OSTREL_SETTINGS_TC 159
#define IDB_OSTREL_SETTINGS_SC 160
#define IDB_OSTREL_SETTINGS_EN 161

// Main dialog.
#define IDC_OSTREL_CERT_LABEL 1000
#define IDC_OSTREL_CHANGE_PIN 1002
#define IDC_OSTREL_REFRESH 1004
#define IDC_OSTREL_TREE 1005
#define IDC_OSTREL_UPDATE 1006
#define IDC_OSTREL_SETTINGS 1031
#define IDC_OSTREL_REG_CERT 1032

// About box.
#define IDC_OSTREL_ABOUT_MAKER 1036
#define IDC_OSTREL_ABOUT_CAPTION 1037
#define IDC_OSTREL_ABOUT_VERSION 1038
#define IDC_OSTREL_ABOUT_ICON 1039

// Settings dialog (its own template: 1036 is also the about box's maker line).
#define IDC_OSTREL_POPUP_ON 1033
#define IDC_OSTREL_POPUP_OFF 1034
#define IDC_OSTREL_SETTINGS_OK 1035
#define IDC_OSTREL_SETTINGS_CANCEL 1036

// Menu commands.
#define ID_OSTREL_SHOW 32771
#define ID_OSTREL_EXIT 32772
#define ID_OSTREL_OPEN_PAGE 32773
#define ID_OSTREL_ABOUT 32774

// Tray callback message.
#define WM_OSTREL_TRAY 0x550
