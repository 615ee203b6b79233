// A stand-in for the optional secure-input library, placed beside a copy of
// Fennow as "SecLogin.dll---" by the test that needs it. It speaks the
// library's protocol (context key from PFN_AngelInit, the random text R and
// its AES text T under key A on every call, the PIN as base64 of
// 3DES-EDE2-ECB under the context key) and returns a scripted PIN. It
// records the calls in order, marking a call whose T does not check out.
#include <windows.h>

#include <string.h>

#include <string>

#include "extui/text_cipher.h"
#include "libs/alg/alg_types.h"
#include "libs/config/builtin_keys.h"
#include "libs/alg/sym_helpers.h"

namespace {

std::string g_calls;
char g_pin[64] = "";
uint8_t g_key[16];
bool g_haveKey = false;

void Log(const char* call) {
    if (!g_calls.empty()) {
        g_calls += ",";
    }
    g_calls += call;
}

std::string Narrow(const WCHAR* w) {
    std::string s;
    for (; w != nullptr && *w != 0 && s.size() < 2048; w++) {
        s += static_cast<char>(*w < 128 ? *w : '?');
    }
    return s;
}

bool TextChecks(const WCHAR* r, const WCHAR* t) {
    uint8_t key[32];
    uint32_t len = sizeof(key);
    if (BuiltinKeyGet(kBuiltinSecureInputKeyA, key, &len) != kHvOk) {
        return false;
    }
    std::string rText = Narrow(r);
    char want[1024];
    return rText.size() >= 128 && rText.size() <= 255 &&
           AesText(rText.c_str(), key, len, want, sizeof(want)) > 0 && Narrow(t) == want;
}

}  // namespace

extern "C" {

int WINAPI PFN_AngelInit(HWND edit, uint32_t maxLen, const WCHAR* key) {
    std::string k = Narrow(key);
    g_haveKey = k.size() == 16 && IsWindow(edit) && maxLen > 0;
    if (g_haveKey) {
        memcpy(g_key, k.data(), 16);
    }
    Log(g_haveKey ? "Init" : "Init!");
    return g_haveKey ? 0 : 1;
}

int WINAPI PFN_AngelFini(HWND, const WCHAR* r, const WCHAR* t) {
    Log(TextChecks(r, t) ? "Fini" : "Fini!");
    return 0;
}

void WINAPI BeginKey(HWND) {
    Log("BeginKey");
}

void WINAPI EndKey(HWND, const WCHAR* r, const WCHAR* t) {
    Log(TextChecks(r, t) ? "EndKey" : "EndKey!");
}

void WINAPI PFN_GetPin(HWND, const WCHAR* r, const WCHAR* t, WCHAR* reply) {
    Log(TextChecks(r, t) ? "GetPin" : "GetPin!");
    uint8_t plain[64] = {0};
    size_t n = strlen(g_pin);
    memcpy(plain, g_pin, n);
    uint32_t padded = static_cast<uint32_t>((n / 8 + 1) * 8);
    uint8_t enc[64];
    uint32_t outLen = 0;
    char b64[128];
    reply[0] = 0;
    if (g_haveKey && SymCipher(g_key, kCalgDes3Two, nullptr, plain, padded, enc, &outLen, kCryptModeEcb, 1) == 0 &&
        Base64Encode(enc, outLen, b64, sizeof(b64)) > 0) {
        for (size_t i = 0; i <= strlen(b64); i++) {
            reply[i] = static_cast<unsigned char>(b64[i]);
        }
    }
}

void WINAPI PFN_ClearEdit(HWND) {
    Log("ClearEdit");
}

int WINAPI PFN_GetPinLen(HWND) {
    Log("GetPinLen");
    return static_cast<int>(strlen(g_pin));
}

void WINAPI FakeSecureSetPin(const char* pin) {
    strncpy(g_pin, pin, sizeof(g_pin) - 1);
    g_calls.clear();
}

int WINAPI FakeSecureCalls(char* out, int size) {
    if (out == nullptr || size <= 0) {
        return -1;
    }
    strncpy(out, g_calls.c_str(), static_cast<size_t>(size) - 1);
    out[size - 1] = 0;
    return static_cast<int>(g_calls.size());
}

}  // extern "C"
