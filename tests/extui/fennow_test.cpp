/*
 * Loads the dialog library by full path, from a given folder or the test program's own, and asks
 * its GetExtUIFunList export for the function table. It also builds the PIN and message-box
 * parameter blocks a caller fills. DecipherPin plays the caller's end of a PIN transfer: it
 * derives the key from the block's caller and dialog randoms.
 */
#include "tests/extui/fennow_test.h"

#include "libs/alg/alg_bytes.h"

namespace fennowtest {

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    // When there is no backslash, find_last_of gives npos, npos + 1 wraps to 0, and the result is
    // empty.
    return p.substr(0, p.find_last_of(L'\\') + 1);
}

const wchar_t* FennowFileName() {
    return sizeof(void*) == 8 ? L"Fennow_64.dll" : L"Fennow.dll";
}

Fennow LoadFennow(const std::wstring& folder) {
    Fennow f;
    std::wstring path = (folder.empty() ? ProgramFolder() : folder) + FennowFileName();
    // The path is absolute, so with LOAD_WITH_ALTERED_SEARCH_PATH the library's own dependencies
    // are looked up from its folder first.
    f.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (f.module == nullptr) {
        return f;
    }
    auto get = reinterpret_cast<PFN_GetExtUIFunList>(reinterpret_cast<void*>(GetProcAddress(f.module, "GetExtUIFunList")));
    // The version is written into the table before the table is handed to the library, so the call
    // receives it.
    f.table.version = kExtUiVersion;
    if (get == nullptr || get(&f.table) != kExtUiOk) {
        // On any failure the library is unloaded and module is left null, which is what callers
        // test.
        FreeLibrary(f.module);
        f.module = nullptr;
    }
    return f;
}

const ExtUiFunctionTable& Table() {
    // Loaded once, on the first call, and never freed, so every test shares one module.
    static Fennow f = LoadFennow();
    return f.table;
}

PinDlgParam MakePinBlock(uint8_t language, uint8_t kind, uint8_t flag, HWND owner, HWND* phWnd) {
    PinDlgParam p;
    // Zeroed first, so every field not set here starts at 0, dialogRandom included.
    memset(&p, 0, sizeof(p));
    p.language = language;
    p.pinKind = kind;
    p.flag = flag;
    p.owner = owner;
    p.m_phWnd = phWnd;
    MakeRandomNonZeroBytes(p.callerRandom);
    return p;
}

std::string DecipherPin(const PinDlgParam& block, const uint8_t* enc, uint8_t encLen) {
    uint8_t key[16];
    char pin[32];
    std::string out;
    if (DerivePinTransferKey(block.callerRandom, block.dialogRandom, key) &&
        DecipherTransferredPin(key, enc, encLen, pin, sizeof(pin)) > 0) {
        out = pin;
    }
    // The key and the PIN are wiped on every path, whether deciphering succeeded or not.
    ii_alg::Wipe(key, sizeof(key));
    ii_alg::Wipe(pin, sizeof(pin));
    return out;
}

MsgBoxParam MakeMsgBlock(const wchar_t* text, uint8_t language, HWND owner, uint32_t style, HWND* phWnd) {
    MsgBoxParam p;
    memset(&p, 0, sizeof(p));
    wcsncpy(p.text, text, 512);
    p.language = language;
    p.owner = owner;
    p.style = style;
    p.m_phWnd = phWnd;
    return p;
}

}  // namespace fennowtest
