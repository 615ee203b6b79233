// Resource ids of the certificate registrar (clear of the dialog layer's,
// see tools/dlgbase/dlgbase_res.h).
#pragma once

#define IDS_SELTRA_SYSMENU 101  // the system menu's extra item; none when empty
#define IDD_SELTRA 102          // the hidden window
#define IDI_SELTRA 128

// The system menu item the registrar adds (ids 16 to 31 are its own and
// never reach the default handling).
#define IDM_SELTRA_SYSMENU 16
