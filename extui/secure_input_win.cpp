// The optional secure-input library that may take over the password edits.
// It is loaded only from this library's own folder by full path: a library
// of that name planted beside an application must never see a PIN.
#include <windows.h>

#include <string.h>

#include "extui/fennow_internal.h"
#include "extui/text_cipher.h"
#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_types.h"
#include "libs/config/builtin_keys.h"
#include "libs/oslayer/system_library.h"

namespace {

// Counts the successful loads of the secure-input library; SecureInputUnloadAll frees the module
// that many times, releasing each reference taken by LoadLibraryExW.
LONG g_secureLoads = 0;
// Handle of the latest successful load; every load uses the same full path, so it is the same
// module each time.
HMODULE g_secureModule = nullptr;

const WCHAR kSecureInputName[] = L"SecLogin.dll---";

// len is set to 32 as the capacity passed in before the key is fetched.
bool KeyText(uint32_t id, uint8_t* out, uint32_t* len) {
    *len = 32;
    return BuiltinKeyGet(id, out, len) == kHvOk;
}

// R (a fresh random text) and T = the AES text of R under key A, both as
// Windows strings.
bool MakeRandomPair(WCHAR* r, WCHAR* t, uint32_t size) {
    char rText[kRandomTextMax + 1];
    char tText[1024];
    uint8_t key[32];
    uint32_t keyLen = 0;
    bool ok = MakeRandomText(rText) && KeyText(kBuiltinSecureInputKeyA, key, &keyLen) &&
              AesText(rText, key, keyLen, tText, sizeof(tText)) > 0;
    // Both outputs are emptied first so a failed pair leaves empty strings.
    r[0] = 0;
    t[0] = 0;
    if (ok) {
        uint32_t i = 0;
        // Each byte is widened to one WCHAR, and copying stops at size - 1 characters so the
        // terminator fits.
        for (; rText[i] != 0 && i + 1 < size; i++) {
            r[i] = static_cast<unsigned char>(rText[i]);
        }
        r[i] = 0;
        for (i = 0; tText[i] != 0 && i + 1 < size; i++) {
            t[i] = static_cast<unsigned char>(tText[i]);
        }
        t[i] = 0;
    }
    ii_alg::Wipe(key, sizeof(key));
    ii_alg::Wipe(rText, sizeof(rText));
    ii_alg::Wipe(tText, sizeof(tText));
    return ok;
}

}  // namespace

HMODULE SecureInputLoadLibrary() {
    WCHAR path[MAX_PATH + 32];
    // A result of MAX_PATH or more means the path was cut short, so loading stops rather than use
    // it.
    DWORD n = GetModuleFileNameW(g_fennowModule, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return nullptr;
    }
    WCHAR* slash = wcsrchr(path, L'\\');
    if (slash == nullptr) {
        return nullptr;
    }
    // The name replaces the file part after the last backslash; the buffer's 32 spare characters
    // leave room for it.
    wcscpy(slash + 1, kSecureInputName);
    // Checking the file first means a missing library yields null without LoadLibraryExW searching
    // elsewhere.
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        return nullptr;
    }
    // With a full path, LOAD_WITH_ALTERED_SEARCH_PATH starts the search for the library's own
    // dependencies in its folder.
    HMODULE h = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (h != nullptr) {
        InterlockedIncrement(&g_secureLoads);
        g_secureModule = h;
    }
    return h;
}

void SecureInputUnloadAll() {
    HMODULE h = g_secureModule;
    LONG n = InterlockedExchange(&g_secureLoads, 0);
    for (LONG i = 0; i < n && h != nullptr; i++) {
        FreeLibrary(h);
    }
    g_secureModule = nullptr;
}

int LoadSecureInput(SecureInputContext* ctx, HWND edit, uint32_t maxLen) {
    if (ctx == nullptr) {
        return 1;
    }
    // Zeroing first leaves every callback null, active 0 and ended false, so later calls can test
    // each callback before use.
    memset(ctx, 0, sizeof(*ctx));
    ctx->edit = edit;
    HMODULE h = SecureInputLoadLibrary();
    if (h == nullptr) {
        return 1;
    }
    ctx->module = h;
    // The resolution results are not checked here; each later use tests its pointer instead.
    HvResolve(h, "PFN_AngelInit", &ctx->angelInit);
    HvResolve(h, "PFN_AngelFini", &ctx->angelFini);
    HvResolve(h, "BeginKey", &ctx->beginKey);
    HvResolve(h, "EndKey", &ctx->endKey);
    HvResolve(h, "PFN_GetPin", &ctx->getPin);
    HvResolve(h, "PFN_ClearEdit", &ctx->clearEdit);
    HvResolve(h, "PFN_GetPinLen", &ctx->getPinLen);

    // K = the first 16 characters of the AES text of a random text under key B.
    char r0[kRandomTextMax + 1];
    char k[1024];
    uint8_t keyB[32];
    uint32_t keyLen = 0;
    bool ok = MakeRandomText(r0) && KeyText(kBuiltinSecureInputKeyB, keyB, &keyLen) &&
              AesText(r0, keyB, keyLen, k, sizeof(k)) >= 16;
    if (ok) {
        for (int i = 0; i < 16; i++) {
            ctx->key[i] = static_cast<unsigned char>(k[i]);
        }
        ctx->key[16] = 0;
    }
    ii_alg::Wipe(r0, sizeof(r0));
    ii_alg::Wipe(k, sizeof(k));
    ii_alg::Wipe(keyB, sizeof(keyB));
    // The context becomes active only when the key was made and angelInit accepts it. On failure
    // module stays set, so the focus handlers can still call beginKey and endKey.
    if (ok && ctx->angelInit != nullptr && ctx->angelInit(edit, maxLen, ctx->key) == 0) {
        ctx->active = 1;
        return 0;
    }
    return 1;
}

void SecureInputFocusGained(SecureInputContext* ctx) {
    if (ctx != nullptr && ctx->module != nullptr && !ctx->ended && ctx->beginKey != nullptr) {
        ctx->beginKey(ctx->edit);
    }
}

void SecureInputFocusLost(SecureInputContext* ctx) {
    if (ctx == nullptr || ctx->module == nullptr || ctx->ended || ctx->endKey == nullptr) {
        return;
    }
    WCHAR r[kRandomTextMax + 1];
    WCHAR t[1024];
    // Each focus loss sends a fresh random text and its AES text; if the pair cannot be made,
    // endKey is skipped.
    if (MakeRandomPair(r, t, 1024)) {
        ctx->endKey(ctx->edit, r, t);
    }
}

void SecureInputEnd(SecureInputContext* ctx) {
    if (ctx == nullptr || ctx->ended) {
        return;
    }
    // ended is set first, so a second call returns at once and the focus handlers stop calling
    // into the library.
    ctx->ended = true;
    if (ctx->module != nullptr) {
        WCHAR r[kRandomTextMax + 1];
        WCHAR t[1024];
        // endKey and angelFini run only together, while clearEdit runs on its own.
        if (MakeRandomPair(r, t, 1024) && ctx->endKey != nullptr && ctx->angelFini != nullptr) {
            ctx->endKey(ctx->edit, r, t);
            ctx->angelFini(ctx->edit, r, t);
        }
        if (ctx->clearEdit != nullptr) {
            ctx->clearEdit(ctx->edit);
        }
    }
    // The library stays loaded until this library is unloaded.
    ctx->module = nullptr;
    SecureInputWipe(ctx);
}

bool SecureInputReadPin(SecureInputContext* ctx, char* out, uint32_t outSize) {
    if (ctx == nullptr || !ctx->active || out == nullptr || outSize == 0) {
        return false;
    }
    out[0] = 0;
    WCHAR r[kRandomTextMax + 1];
    WCHAR t[1024];
    if (!MakeRandomPair(r, t, 1024) || ctx->getPin == nullptr) {
        return false;
    }
    WCHAR reply[kSecureReplyMaxChars];
    // reply is zeroed so a getPin that writes nothing leaves an empty buffer to decode.
    memset(reply, 0, sizeof(reply));
    ctx->getPin(ctx->edit, r, t, reply);
    uint8_t key[16];
    for (int i = 0; i < 16; i++) {
        key[i] = static_cast<uint8_t>(ctx->key[i]);
    }
    char utf8[kSecureReplyMaxChars];
    // A negative result means the reply could not be decoded with this context's key; 0 is an
    // empty PIN.
    int32_t n = DecodeSecureReply(reinterpret_cast<const char16_t*>(reply), key, utf8, sizeof(utf8));
    bool ok = false;
    if (n >= 0) {
        // UTF-8 to the ANSI code page, at most 260 bytes.
        WCHAR wide[kSecureReplyMaxChars];
        int w = MultiByteToWideChar(CP_UTF8, 0, utf8, n, wide, kSecureReplyMaxChars - 1);
        // The limit keeps out[a] inside outSize; for outSize 25 at most 24 bytes are converted.
        uint32_t limit = outSize - 1 < 260 ? outSize - 1 : 260;
        int a = w > 0 ? WideCharToMultiByte(CP_ACP, 0, wide, w, ctx->pin, static_cast<int>(limit), nullptr, nullptr)
                      : 0;
        // An empty decoded reply is accepted as an empty PIN; otherwise a conversion giving 0
        // bytes, such as one that did not fit, is a failure.
        if (n == 0 || a > 0) {
            memcpy(out, ctx->pin, static_cast<size_t>(a));
            out[a] = 0;
            ok = true;
        }
        SecureZeroMemory(wide, sizeof(wide));
    }
    SecureZeroMemory(reply, sizeof(reply));
    SecureZeroMemory(utf8, sizeof(utf8));
    SecureZeroMemory(key, sizeof(key));
    // ctx->pin serves only as staging for the conversion and is cleared on every path after the
    // decode.
    SecureZeroMemory(ctx->pin, sizeof(ctx->pin));
    return ok;
}

// Only the secret fields and active are cleared; module and the callbacks stay in place.
void SecureInputWipe(SecureInputContext* ctx) {
    if (ctx != nullptr) {
        SecureZeroMemory(ctx->key, sizeof(ctx->key));
        SecureZeroMemory(ctx->pin, sizeof(ctx->pin));
        ctx->active = 0;
    }
}
