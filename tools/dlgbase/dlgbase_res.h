// Resource ids of the dialog layer's skins: the message box template with
// its controls, the caption button and logo bitmaps. Programs keep their
// own ids clear of these.
#pragma once

#define IDD_SKIN_MESSAGE_BOX 106

#define IDB_SKIN_CLOSE 136
#define IDB_SKIN_CLOSE_HOVER 137
#define IDB_SKIN_LOGO 158
#define IDB_SKIN_NONE 255

#define IDC_SKIN_MB_TEXT 1043
#define IDC_SKIN_MB_ICON 1118
#define IDC_SKIN_MB_OK 1116
#define IDC_SKIN_MB_CANCEL 1117
#define IDC_SKIN_MB_YES 1114
#define IDC_SKIN_MB_NO 1115
#define IDC_SKIN_MB_ABORT 1098
#define IDC_SKIN_MB_RETRY 1112
#define IDC_SKIN_MB_IGNORE 1113
