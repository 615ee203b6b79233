// The authority's key envelope and certificate text: both envelope readers
// either refuse with one of their codes and give nothing, or give a
// non-empty private key and a session key exactly when its type is 3DES;
// the readers agree but on a session key type of 0; an envelope under 48 units
// is a format error; the certificate text reads the same with its commas
// removed. Every text sits in a heap block of exactly its size, so any
// read past it is caught.
#include <string.h>

#include <memory>
#include <vector>

#include "plugins/enrollment/envelope_text.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

std::unique_ptr<PluginWChar[]> Exact(const PluginWString& text) {
    std::unique_ptr<PluginWChar[]> p(new PluginWChar[text.size() + 1]);
    memcpy(p.get(), text.data(), text.size() * sizeof(PluginWChar));
    p[text.size()] = 0;
    return p;
}

bool Known(HRESULT hr) {
    return hr == kEnvelopeFormatError || hr == kEnvelopeDeviceType || hr == kEnvelopeEncryptType ||
           hr == kEnvelopeSessionKeyType || hr == E_FAIL;
}

bool Same(const KeyBytes& a, const KeyBytes& b) {
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size()) == 0);
}

void CheckEnvelope(const PluginWString& text) {
    auto exact = Exact(text);
    EnvelopeKeys one, two;
    HRESULT a = ParseEncryptCertPrivateKeyData(exact.get(), &one);
    HRESULT b = ParseEncryptCertPrivateKeyDataEx(exact.get(), &two);
    const EnvelopeKeys* keys[] = {&one, &two};
    const HRESULT results[] = {a, b};
    for (int i = 0; i < 2; ++i) {
        const EnvelopeKeys& k = *keys[i];
        if (results[i] != S_OK) {
            if (!Known(results[i]) || !k.sessionKey.empty() || !k.privateKey.empty() || k.sessionKeyAlgorithm != 0) {
                __builtin_trap();
            }
            continue;
        }
        if (k.privateKey.empty()) __builtin_trap();
        if (k.sessionKeyAlgorithm == kCalg3Des ? k.sessionKey.empty()
                                               : k.sessionKeyAlgorithm != 0 || !k.sessionKey.empty()) {
            __builtin_trap();
        }
    }
    if (text.size() < kEnvelopeHeaderChars && (a != kEnvelopeFormatError || b != kEnvelopeFormatError)) {
        __builtin_trap();
    }
    // Apart from a session key type reader 1 refuses (reader 2 also takes
    // 0), the readers are one reader.
    if (a != kEnvelopeSessionKeyType &&
        (a != b || !Same(one.sessionKey, two.sessionKey) || !Same(one.privateKey, two.privateKey))) {
        __builtin_trap();
    }
    if (b == S_OK && two.sessionKeyAlgorithm == kCalg3Des && a != S_OK) __builtin_trap();
    // The readers that keep the fields' DER succeed wherever the full ones do.
    KeyBytes session, key;
    uint32_t algorithm = 0;
    HRESULT raw = GetSessionKeyandPrivateKeyASN1ObjEx(exact.get(), &session, &algorithm, &key);
    if (b == S_OK && (raw != S_OK || algorithm != two.sessionKeyAlgorithm)) __builtin_trap();
    if (raw != S_OK && (raw != b || !session.empty() || !key.empty())) __builtin_trap();
}

void CheckCertificate(const PluginWString& text) {
    auto exact = Exact(text);
    std::vector<uint8_t> der{1};
    HRESULT hr = ParseEncryptCertPublicKeyCert(exact.get(), &der);
    if (hr != S_OK) {
        if (hr != E_FAIL || !der.empty()) __builtin_trap();
    } else if (der.size() > text.size() * 3 / 4) {
        __builtin_trap();
    }
    PluginWString bare = text;
    EraseCommaInWstr(&bare);
    for (PluginWChar c : bare) {
        if (c == ',') __builtin_trap();
    }
    auto bareExact = Exact(bare);
    std::vector<uint8_t> again;
    if (ParseEncryptCertPublicKeyCert(bareExact.get(), &again) != hr || again != der) __builtin_trap();
}

}  // namespace

II_FUZZ_TARGET(plugin_envelope) {
    if (size == 0) return 0;
    const uint8_t* rest = data + 1;
    size_t n = size - 1;
    // One unit per byte (digits, "," and base64 are easy to reach) or one
    // per byte pair (any unit), up to the first zero unit.
    PluginWString text;
    if (data[0] % 4 < 2) {
        for (size_t i = 0; i < n && rest[i] != 0; i++) text.push_back(rest[i]);
    } else {
        for (size_t i = 0; i + 1 < n; i += 2) {
            PluginWChar c = static_cast<PluginWChar>(rest[i] | rest[i + 1] << 8);
            if (c == 0) break;
            text.push_back(c);
        }
    }
    if (data[0] % 2 == 0) {
        CheckEnvelope(text);
    } else {
        CheckCertificate(text);
    }
    return 0;
}
