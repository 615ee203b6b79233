// The signing plug-in's certificate selection: a modal dialog of its own
// (resource 101) over an owner-drawn list of the candidates, standing in
// for the system's certificate picker. Runs on the caller's thread; makes
// no thread of its own.
#ifndef PLUGINS_SIGNING_SELECT_DIALOG_H
#define PLUGINS_SIGNING_SELECT_DIALOG_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>

#include "plugins/framework/cert_query.h"
#include "plugins/signing/cert_list.h"

// The caller's parameter block. Version 0: module, a word this layout does
// not read (the single-candidate shortcut applies when it is 0), the
// use-owner flag, the owner. Version 1: module, caption, OK and Cancel
// texts, the use-owner flag, the owner. The owner is hwndOwner only when
// the flag is 1, else the thread's active window.
struct SelectCertificateParams {
    DWORD dwVersion;
    HMODULE hResourceModule;
    union {
        struct {
            DWORD dwReserved;
            DWORD dwUseOwner;
            HWND hwndOwner;
        } v0;
        struct {
            const wchar_t* pwszCaption;
            const wchar_t* pwszOkText;
            const wchar_t* pwszCancelText;
            DWORD dwUseOwner;
            HWND hwndOwner;
        } v1;
    };
};

// What the dialog is created with.
struct SelectCertificateInit {
    HMODULE hResourceModule;
    HCERTSTORE hStore;
    HWND hwndOwner;
    const wchar_t* pwszCaption;
    const wchar_t* pwszHeading;
    DWORD dwReserved;  // always 0
    const wchar_t* pwszOkText;
    const wchar_t* pwszCancelText;
};

// The thread's last error after Cancel (and the dialog's error code then).
enum : DWORD { kSelectCanceled = 0x20001002 };

// One of candidates (the caller keeps its contexts): with a single
// candidate and a zero third word, that one without a dialog; else the
// user's choice in the dialog (same certificates merged into one row).
// Cancel or close: 0xA0071002; a dialog that cannot be created:
// 0x8007057E. On success *chosen is a new reference the caller frees.
HRESULT CustomCryptUIDlgSelectCertificate(const SelectCertificateParams* params, const CertContextList& candidates,
                                          PCCERT_CONTEXT* chosen);
// The dialog over store's certificates; null with the last error set (0
// after a choice, kSelectCanceled after Cancel, ERROR_INVALID_PARAMETER
// for a missing block or an unknown version, the dialog's error else).
PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(HCERTSTORE store, const SelectCertificateParams* params);
// The modal run: 1 OK, 2 Cancel, -1 when the dialog cannot be created.
INT_PTR RunSelectCertificateDialog(const SelectCertificateInit* init, PCCERT_CONTEXT* chosen, DWORD* errorCode);

// The list's rows: at least one, at most what fits the screen, never more
// than there are certificates: max(1, min((screenHeight - 500) / 80, n)).
int SelectDialogRows(int screenHeight, int certificates);

// One row of the dialog for cert (kept without a reference of its own):
// the subject's CN= value (empty without one), the issuer line with the
// issuer's O= value (else its CN= value, else nothing), the serial line
// (most significant byte first) and the validity line (month/day/year of
// not-before and not-after, UTC), from the string table of resources in
// the thread's user interface language, and whether the certificate's key
// lies on hardware. A missing string or a failing query: its HRESULT.
HRESULT BuildCertificateListItem(PCCERT_CONTEXT cert, HMODULE resources, CertificateListItem* row);

#endif
