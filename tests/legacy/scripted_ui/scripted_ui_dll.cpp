// The dialog library's scripted stand-in: the same file name and export as
// Fennow, but every dialog is answered from a script instead of a user, so
// that tests of the PIN path run without windows.
//
// XC_UI_SCRIPT names the script: one line per expected call, in order
// ("#" comments and empty lines skipped):
//   pin <text>   entry 2: <text> (1 to 20 bytes) enciphered for the caller
//                with the dialog side of the PIN transfer cipher, as
//                Fennow's PIN dialog does it; result 0
//   cancel       entry 1 or 2: 0x12340003, the user's Cancel
//   button <n>   entry 5: n, the id of the button pressed
//   line <i>     entry 1: index i chosen (result 0); an index beyond the
//                block's count is a cancel, as in Fennow
// A call with no line left, or of another kind than the next line, answers
// 0x12340006 and leaves the line for the next call. The script is read
// again at every call; a changed script starts over from its first line.
// Entries 0, 3, 4, 6 and 7 answer 0x12340006, entries 8 and 9 0 (the real
// table's no-ops).
//
// Every call is counted (ScriptedUiCallCount) and appended as one line to
// calls.log in the script's folder: the entry, the PIN block's kind, flag
// and language, the message box's style and text (UTF-8, "\n" written as
// the two characters), the answer and the result. A PIN is never written,
// only its length.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "extui/ext_ui.h"
#include "extui/pin_transfer.h"
#include "libs/alg/alg_bytes.h"

extern "C" uint32_t WINAPI ScriptedUiCallCount(uint32_t entry);

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;
std::string g_script;  // the script as last read
size_t g_next = 0;     // index of the next unused line
uint32_t g_counts[10];

bool ScriptPath(std::wstring* path) {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = GetEnvironmentVariableW(L"XC_UI_SCRIPT", buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
        return false;
    }
    path->assign(buffer, n);
    return true;
}

bool ReadWholeFile(const std::wstring& path, std::string* out) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return false;
    }
    out->clear();
    char chunk[4096];
    DWORD got = 0;
    bool ok = true;
    for (;;) {
        if (!ReadFile(f, chunk, sizeof(chunk), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        out->append(chunk, got);
    }
    CloseHandle(f);
    return ok;
}

std::vector<std::string> ScriptLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// The next line when it is of the given kind ("pin", "cancel"...): it is
// then used up and its argument returned. Called with g_lock held.
bool TakeLine(const char* const* kinds, size_t kindCount, std::string* kind, std::string* argument,
              std::string* unexpected) {
    std::wstring path;
    std::string text;
    if (!ScriptPath(&path) || !ReadWholeFile(path, &text)) {
        *unexpected = "no-script";
        return false;
    }
    if (text != g_script) {
        g_script = text;
        g_next = 0;
    }
    std::vector<std::string> lines = ScriptLines(g_script);
    if (g_next >= lines.size()) {
        *unexpected = "no-line";
        return false;
    }
    const std::string& line = lines[g_next];
    const size_t space = line.find(' ');
    const std::string head = line.substr(0, space);
    for (size_t i = 0; i < kindCount; i++) {
        if (head == kinds[i]) {
            *kind = head;
            *argument = space == std::string::npos ? std::string() : line.substr(space + 1);
            g_next++;
            return true;
        }
    }
    *unexpected = "next=" + head;
    return false;
}

// Appends one line to calls.log beside the script. Called with g_lock held.
void AppendLog(const wchar_t* file, const std::string& line) {
    std::wstring path;
    if (!ScriptPath(&path)) {
        return;
    }
    const size_t slash = path.find_last_of(L"\\/");
    path = (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + file;
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
}

void LogCall(const std::string& line) {
    AppendLog(L"calls.log", line);
}

std::string Format(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    return text;
}

std::string Utf8OfMessage(const WCHAR* text) {
    size_t n = 0;
    while (n < 512 && text[n] != 0) {
        n++;
    }
    std::string out;
    if (n > 0) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            out.resize(static_cast<size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), &out[0], size, nullptr, nullptr);
        }
    }
    std::string escaped;
    for (char c : out) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Records a call of an entry that the script does not answer.
uint32_t Unscripted(uint32_t entry, uint32_t result) {
    AcquireSRWLockExclusive(&g_lock);
    g_counts[entry]++;
    LogCall(Format("entry=%u result=0x%08x", entry, result));
    ReleaseSRWLockExclusive(&g_lock);
    return result;
}

uint32_t WINAPI Entry0() {
    return Unscripted(0, kExtUiNotSupported);
}

uint32_t WINAPI Entry3(PinDlgParam*, uint8_t*, uint8_t*, uint8_t*, uint8_t*) {
    return Unscripted(3, kExtUiNotSupported);
}

uint32_t WINAPI Entry4(PinDlgParam*, uint8_t*, uint8_t*, uint8_t*, uint8_t*) {
    return Unscripted(4, kExtUiNotSupported);
}

uint32_t WINAPI Entry6(SignConfirmParam*) {
    return Unscripted(6, kExtUiNotSupported);
}

uint32_t WINAPI Entry7(MsgBoxParam*) {
    return Unscripted(7, kExtUiNotSupported);
}

uint32_t WINAPI Entry8() {
    return Unscripted(8, kExtUiOk);
}

uint32_t WINAPI Entry9() {
    return Unscripted(9, kExtUiOk);
}

uint32_t WINAPI SelectKey(SelectKeyParam* param, uint8_t* chosenIndex) {
    if (param == nullptr || chosenIndex == nullptr || param->count < 1 || param->count > 10) {
        return Unscripted(1, kExtUiBadParameter);
    }
    static const char* const kKinds[] = {"line", "cancel"};
    AcquireSRWLockExclusive(&g_lock);
    g_counts[1]++;
    std::string kind, argument, unexpected;
    uint32_t rc = kExtUiNotSupported;
    std::string answer;
    if (!TakeLine(kKinds, 2, &kind, &argument, &unexpected)) {
        answer = "unexpected " + unexpected;
    } else if (kind == "cancel") {
        rc = kExtUiUserCancelled;
        answer = "cancel";
    } else {
        const unsigned long index = strtoul(argument.c_str(), nullptr, 10);
        if (index < param->count) {
            *chosenIndex = static_cast<uint8_t>(index);
            rc = kExtUiOk;
        } else {
            rc = kExtUiUserCancelled;
        }
        answer = Format("line %lu", index);
    }
    LogCall(Format("entry=1 count=%u lang=%u answer=", param->count, param->language) + answer +
            Format(" result=0x%08x", rc));
    // The lines the caller offered, "|"-separated, one call a line.
    std::string lines;
    for (uint32_t i = 0; i < param->count; ++i) {
        lines += (i == 0 ? "" : "|") + std::string(param->name[i], strnlen(param->name[i], sizeof(param->name[i])));
    }
    AppendLog(L"select.log", lines);
    ReleaseSRWLockExclusive(&g_lock);
    return rc;
}

uint32_t WINAPI GetPin(PinDlgParam* param, uint8_t* encPin, uint8_t* encPinLen) {
    if (param == nullptr || encPin == nullptr || encPinLen == nullptr) {
        return Unscripted(2, kExtUiBadParameter);
    }
    static const char* const kKinds[] = {"pin", "cancel"};
    AcquireSRWLockExclusive(&g_lock);
    g_counts[2]++;
    std::string kind, pin, unexpected;
    uint32_t rc = kExtUiNotSupported;
    std::string answer;
    if (!TakeLine(kKinds, 2, &kind, &pin, &unexpected)) {
        answer = "unexpected " + unexpected;
    } else if (kind == "cancel") {
        rc = kExtUiUserCancelled;
        answer = "cancel";
    } else {
        *encPinLen = 0;
        uint8_t key[kPinTransferKeyBytes];
        rc = CreatePinTransferKey(param->callerRandom, param->dialogRandom, key);
        if (rc == kExtUiOk) {
            const uint32_t n = TripleDesEncryptPadded(key, reinterpret_cast<const uint8_t*>(pin.data()),
                                                      static_cast<uint32_t>(pin.size()), encPin);
            if (n == 0) {
                rc = kExtUiInternalError;
            } else {
                *encPinLen = static_cast<uint8_t>(n);
            }
        }
        ii_alg::Wipe(key, sizeof(key));
        answer = Format("pin len=%u", static_cast<unsigned>(pin.size()));
    }
    if (!pin.empty()) {
        ii_alg::Wipe(&pin[0], pin.size());
    }
    LogCall(Format("entry=2 kind=%u flag=%u lang=%u answer=", param->pinKind, param->flag, param->language) + answer +
            Format(" result=0x%08x", rc));
    ReleaseSRWLockExclusive(&g_lock);
    return rc;
}

// Whether a message box of the style shows the button (Fennow's button
// sets, which are the system's): an answer no such box can give is not
// taken from the script.
bool StyleOffers(uint32_t style, uint32_t button) {
    switch (style & 0xF) {
    case MB_OK:
        return button == IDOK;
    case MB_OKCANCEL:
        return button == IDOK || button == IDCANCEL;
    case MB_ABORTRETRYIGNORE:
        return button == IDABORT || button == IDRETRY || button == IDIGNORE;
    case MB_YESNOCANCEL:
        return button == IDYES || button == IDNO || button == IDCANCEL;
    case MB_YESNO:
        return button == IDYES || button == IDNO;
    case MB_RETRYCANCEL:
        return button == IDRETRY || button == IDCANCEL;
    default:
        return false;
    }
}

uint32_t WINAPI MessageBoxEntry(MsgBoxParam* param) {
    if (param == nullptr) {
        return Unscripted(5, kExtUiBadParameter);
    }
    static const char* const kKinds[] = {"button"};
    AcquireSRWLockExclusive(&g_lock);
    g_counts[5]++;
    std::string kind, argument, unexpected;
    uint32_t rc = kExtUiNotSupported;
    std::string answer;
    if (!TakeLine(kKinds, 1, &kind, &argument, &unexpected)) {
        answer = "unexpected " + unexpected;
    } else {
        const uint32_t button = static_cast<uint32_t>(strtoul(argument.c_str(), nullptr, 10));
        if (StyleOffers(param->style, button)) {
            rc = button;
            answer = "button";
        } else {
            answer = Format("unexpected button %u not offered", button);
        }
    }
    LogCall(Format("entry=5 style=0x%x lang=%u answer=", param->style, param->language) + answer +
            Format(" result=0x%08x text=", rc) + Utf8OfMessage(param->text));
    ReleaseSRWLockExclusive(&g_lock);
    return rc;
}

}  // namespace

extern "C" uint32_t WINAPI GetExtUIFunList(ExtUiFunctionTable* table) {
    if (table == nullptr) {
        return kExtUiBadParameter;
    }
    const uint32_t version = table->version;
    table->notSupported = Entry0;
    table->selectKey = SelectKey;
    table->getPin = GetPin;
    table->changePin = Entry3;
    table->changePinFirstUse = Entry4;
    table->messageBox = MessageBoxEntry;
    if (version > 1) {
        table->signConfirm = Entry6;
        table->checkInfo = Entry7;
        table->noOp8 = Entry8;
        table->noOp9 = Entry9;
    }
    table->version = kExtUiVersion;
    return kExtUiOk;
}

// Calls of entry 0 to 9 since the library was loaded; 0 for another entry.
extern "C" uint32_t WINAPI ScriptedUiCallCount(uint32_t entry) {
    if (entry >= 10) {
        return 0;
    }
    AcquireSRWLockShared(&g_lock);
    const uint32_t n = g_counts[entry];
    ReleaseSRWLockShared(&g_lock);
    return n;
}
