// Shared by the dialog library's Wine tests: loading Fennow as its callers
// do (by full path, table version 2), the caller's side of a PIN call, and
// the control ids the robot looks for.
#pragma once

#include <windows.h>

#include <string.h>

#include <string>

#include "extui/ext_ui.h"
#include "extui/pin_transfer.h"

namespace fennowtest {

enum : int {
    kIdPinEdit = 1037,
    kIdOldPin = 1025,
    kIdNewPin = 1026,
    kIdConfirmPin = 1027,
    kIdOk = 1031,
    kIdCancel = 1032,
    kIdHeading = 1034,
    kIdPinLabel = 1035,
    kIdKeyList = 1036,
    kIdMsgText = 1043,
    kIdMsgIcon = 1118,
    kIdMbOk = 1116,
    kIdMbCancel = 1117,
    kIdMbYes = 1114,
    kIdMbNo = 1115,
    kIdMbAbort = 1098,
    kIdMbRetry = 1112,
    kIdMbIgnore = 1113,
    kIdCountdownText = 1001,
    kIdCheckText = 1004,
};

// The folder of the running test program, with a trailing backslash.
std::wstring ProgramFolder();

// The library's file name for this bitness.
const wchar_t* FennowFileName();

struct Fennow {
    HMODULE module = nullptr;
    ExtUiFunctionTable table = {};
};

// Loads Fennow from folder (default: beside the program) by full path and
// takes its table with version 2; module is null on failure.
Fennow LoadFennow(const std::wstring& folder = std::wstring());
// The process-wide instance beside the program.
const ExtUiFunctionTable& Table();

// A PIN block as a caller fills it: language, kind, flag, owner, m_phWnd
// and 8 fresh caller random bytes.
PinDlgParam MakePinBlock(uint8_t language, uint8_t kind, uint8_t flag, HWND owner, HWND* phWnd);

// The caller's side: derive the key from the block's two randoms and
// decipher. "" when anything fails.
std::string DecipherPin(const PinDlgParam& block, const uint8_t* enc, uint8_t encLen);

MsgBoxParam MakeMsgBlock(const wchar_t* text, uint8_t language, HWND owner, uint32_t style, HWND* phWnd);

}  // namespace fennowtest
