// The dialog library's interface, shared by the library and every caller:
// the UI function table filled by GetExtUIFunList, the packed parameter
// blocks of its entries, the result codes and the calling convention.
//
// A caller loads the library by full path ("Fennow.dll" in 32-bit processes,
// "Fennow_64.dll" in 64-bit ones), looks up GetExtUIFunList, sets the
// table's version to 2, calls it and refuses the library unless all ten
// entries are non-null. Every entry runs one modal dialog on the calling
// thread and returns when it has closed.
//
// Every function is WINAPI (stdcall on x86); the export is undecorated.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <windows.h>

// ---- Results (ExtUiResult) ----
enum : uint32_t {
    kExtUiOk = 0,
    kExtUiInternalError = 0x12340000u,   // enciphering failed, state missing
    kExtUiNoMemory = 0x12340001u,        // while the transfer key was made
    kExtUiBadParameter = 0x12340002u,    // null block/output, bad count, seconds 0
    kExtUiUserCancelled = 0x12340003u,   // Cancel, "Lost Pin", the close box
    kExtUiPinUnreadable = 0x12340004u,   // an edit's text could not be read
    kExtUiBadPinKind = 0x12340005u,      // PIN kind other than 1, 2, 4
    kExtUiNotSupported = 0x12340006u,    // entry 0
    kExtUiCallerCancelled = 0x12340007u, // WM_COMMAND 0x301, WM_CLOSE(1,1), owner gone
    kExtUiDialogFailed = 0xFFFFFFFFu,    // no dialog could be created
};

// Language byte of every block: anything else means English.
enum : uint8_t {
    kExtUiLangSimplifiedChinese = 1,
    kExtUiLangEnglish = 2,
    kExtUiLangTraditionalChinese = 3,
};

// PIN kinds of PinDlgParam: 1 and 2 the older tokens (8-12 of [0-9A-Za-z]),
// 4 the II token (6-20 of ASCII 33-126 with a letter and a non-letter).
enum : uint8_t {
    kPinKindOlder1 = 1,
    kPinKindOlder2 = 2,
    kPinKindII = 4,
};

// Messages a caller may send through the reported window handle.
enum : uint32_t {
    kExtUiCmdCallerCancel = 0x301,    // WM_COMMAND id: PIN dialogs, message box
    kExtUiCmdRestartCountdown = 300,  // WM_COMMAND id: countdown
};

enum : uint32_t { kExtUiVersion = 2 };

#pragma pack(push, 1)

// Entries 2, 3, 4.
struct PinDlgParam {
    uint8_t language;
    uint8_t pinKind;
    uint8_t flag;            // entry 2: non-zero = "Lost Pin" button, no close box
    HWND owner;              // may be null
    HWND* m_phWnd;           // receives the dialog's window; null: not reported
    uint8_t callerRandom[32];  // the caller's 8 random bytes first
    uint8_t dialogRandom[32];  // the library writes 8 random bytes first
};

// Entry 1.
struct SelectKeyParam {
    uint8_t count;           // 1 to 10
    char name[10][64];       // zero-terminated ANSI names; a name without
                             // terminator ends at its 64th byte
    uint8_t tag[10];         // the caller's own; ignored
    uint8_t language;
    uint8_t reserved;
    HWND owner;
};

// Entries 5 and 7.
struct MsgBoxParam {
    WCHAR text[513];         // at most 511 characters used; "\n" separates lines
    uint8_t language;
    HWND owner;
    uint32_t style;          // entry 5: MessageBox style; entry 7 ignores it
    HWND* m_phWnd;
};

// Entry 6.
struct SignConfirmParam {
    uint8_t language;
    HWND owner;
    HWND* m_phWnd;
    uint8_t reserved;
    uint16_t seconds;        // non-zero
};

#pragma pack(pop)

#ifdef _WIN64
static_assert(sizeof(PinDlgParam) == 83, "PinDlgParam layout");
static_assert(offsetof(PinDlgParam, owner) == 3, "PinDlgParam layout");
static_assert(offsetof(PinDlgParam, m_phWnd) == 11, "PinDlgParam layout");
static_assert(offsetof(PinDlgParam, callerRandom) == 19, "PinDlgParam layout");
static_assert(offsetof(PinDlgParam, dialogRandom) == 51, "PinDlgParam layout");
static_assert(sizeof(SelectKeyParam) == 661, "SelectKeyParam layout");
static_assert(offsetof(SelectKeyParam, owner) == 653, "SelectKeyParam layout");
static_assert(sizeof(MsgBoxParam) == 1047, "MsgBoxParam layout");
static_assert(offsetof(MsgBoxParam, style) == 1035, "MsgBoxParam layout");
static_assert(offsetof(MsgBoxParam, m_phWnd) == 1039, "MsgBoxParam layout");
static_assert(sizeof(SignConfirmParam) == 20, "SignConfirmParam layout");
static_assert(offsetof(SignConfirmParam, m_phWnd) == 9, "SignConfirmParam layout");
static_assert(offsetof(SignConfirmParam, seconds) == 18, "SignConfirmParam layout");
#else
static_assert(sizeof(PinDlgParam) == 75, "PinDlgParam layout");
static_assert(offsetof(PinDlgParam, owner) == 3, "PinDlgParam layout");
static_assert(offsetof(PinDlgParam, m_phWnd) == 7, "PinDlgParam layout");
static_assert(offsetof(PinDlgParam, callerRandom) == 11, "PinDlgParam layout");
static_assert(offsetof(PinDlgParam, dialogRandom) == 43, "PinDlgParam layout");
static_assert(sizeof(SelectKeyParam) == 657, "SelectKeyParam layout");
static_assert(offsetof(SelectKeyParam, owner) == 653, "SelectKeyParam layout");
static_assert(sizeof(MsgBoxParam) == 1039, "MsgBoxParam layout");
static_assert(offsetof(MsgBoxParam, style) == 1031, "MsgBoxParam layout");
static_assert(offsetof(MsgBoxParam, m_phWnd) == 1035, "MsgBoxParam layout");
static_assert(sizeof(SignConfirmParam) == 12, "SignConfirmParam layout");
static_assert(offsetof(SignConfirmParam, m_phWnd) == 5, "SignConfirmParam layout");
static_assert(offsetof(SignConfirmParam, seconds) == 10, "SignConfirmParam layout");
#endif
static_assert(offsetof(SelectKeyParam, tag) == 641, "SelectKeyParam layout");
static_assert(offsetof(SelectKeyParam, language) == 651, "SelectKeyParam layout");
static_assert(offsetof(MsgBoxParam, language) == 1026, "MsgBoxParam layout");
static_assert(offsetof(MsgBoxParam, owner) == 1027, "MsgBoxParam layout");
static_assert(offsetof(SignConfirmParam, owner) == 1, "SignConfirmParam layout");

// ---- Entries ----
typedef uint32_t(WINAPI* PFN_ExtUiNotSupported)(void);
typedef uint32_t(WINAPI* PFN_ExtUiSelectKey)(SelectKeyParam* param, uint8_t* chosenIndex);
typedef uint32_t(WINAPI* PFN_ExtUiGetPin)(PinDlgParam* param, uint8_t* encPin, uint8_t* encPinLen);
typedef uint32_t(WINAPI* PFN_ExtUiChangePin)(PinDlgParam* param, uint8_t* encOldPin, uint8_t* encOldPinLen,
                                             uint8_t* encNewPin, uint8_t* encNewPinLen);
typedef uint32_t(WINAPI* PFN_ExtUiMessageBox)(MsgBoxParam* param);
typedef uint32_t(WINAPI* PFN_ExtUiSignConfirm)(SignConfirmParam* param);
typedef uint32_t(WINAPI* PFN_ExtUiCheckInfo)(MsgBoxParam* param);
typedef uint32_t(WINAPI* PFN_ExtUiNoOp)(void);

// The caller's table; the library only writes into it. Naturally aligned:
// the entries start at 8 [4].
struct ExtUiFunctionTable {
    uint32_t version;                          // in: the caller's; out: 2
    PFN_ExtUiNotSupported notSupported;        // 0: returns 0x12340006
    PFN_ExtUiSelectKey selectKey;              // 1
    PFN_ExtUiGetPin getPin;                    // 2
    PFN_ExtUiChangePin changePin;              // 3
    PFN_ExtUiChangePin changePinFirstUse;      // 4
    PFN_ExtUiMessageBox messageBox;            // 5
    PFN_ExtUiSignConfirm signConfirm;          // 6: version 2 and up
    PFN_ExtUiCheckInfo checkInfo;              // 7: version 2 and up
    PFN_ExtUiNoOp noOp8;                       // 8: version 2 and up
    PFN_ExtUiNoOp noOp9;                       // 9: version 2 and up
};
static_assert(offsetof(ExtUiFunctionTable, notSupported) == sizeof(void*), "table layout");
static_assert(offsetof(ExtUiFunctionTable, noOp9) == sizeof(void*) * 10, "table layout");
static_assert(sizeof(ExtUiFunctionTable) == sizeof(void*) * 11, "table layout");

// Fills the table: entries 0-5 always, entries 6-9 only when the caller's
// version (unsigned) is above 1; writes version 2 and returns 0. A null
// table: 0x12340002, nothing written.
typedef uint32_t(WINAPI* PFN_GetExtUIFunList)(ExtUiFunctionTable* table);

#ifdef II_EXTUI_BUILDING
extern "C" uint32_t WINAPI GetExtUIFunList(ExtUiFunctionTable* table);
#endif
