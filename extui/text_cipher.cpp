/*
 * AesText and DecodeSecureReply are built from small, pure routines and work in opposite
 * directions. AesText zero-pads a text to whole 16-byte blocks, enciphers it under a zero-padded
 * key, and turns the result into text with Base64Encode. DecodeSecureReply narrows a UTF-16 reply
 * to ASCII, decodes it with Base64Decode and deciphers it with SymCipher. No state is kept between
 * calls, and every stack buffer that held key or plaintext bytes is wiped before returning.
 */
#include "extui/text_cipher.h"

#include <string.h>

#include "libs/alg/aes.h"
#include "libs/alg/alg_bytes.h"
#include "libs/alg/os_random.h"
#include "libs/alg/sym_helpers.h"
#include "libs/base/base64.h"

uint32_t Base64Encode(const uint8_t* in, uint32_t len, char* out, uint32_t outSize) {
    if (out == nullptr || (in == nullptr && len > 0)) {
        return 0;
    }
    // Computed in 64 bits so a len near 4 GiB cannot wrap; the +1 is for the terminator. A len of
    // 5 needs 8 characters and ends in one '=', so outSize must be at least 9.
    uint64_t need = (static_cast<uint64_t>(len) + 2) / 3 * 4;
    if (need + 1 > outSize) {
        return 0;
    }
    uint32_t o = 0;
    for (uint32_t i = 0; i < len; i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < len) {
            v |= static_cast<uint32_t>(in[i + 1]) << 8;
        }
        if (i + 2 < len) {
            v |= in[i + 2];
        }
        out[o++] = ii_base::Base64Digit(v >> 18);
        out[o++] = ii_base::Base64Digit(v >> 12);
        out[o++] = i + 1 < len ? ii_base::Base64Digit(v >> 6) : '=';
        out[o++] = i + 2 < len ? ii_base::Base64Digit(v) : '=';
    }
    out[o] = 0;
    return o;
}

int32_t Base64Decode(const char* in, uint32_t len, uint8_t* out, uint32_t outSize) {
    if (in == nullptr || out == nullptr || len % 4 != 0) {
        return -1;
    }
    uint32_t o = 0;
    for (uint32_t i = 0; i < len; i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            char c = in[i + k];
            // '=' counts as padding only in the last quartet, and only in its third or fourth
            // place. A digit after '=' fails. "QQ==" gives a pad of 2 and one byte.
            if (c == '=' && i + 4 == len && k >= 2) {
                v[k] = 0;
                pad++;
                continue;
            }
            if (pad > 0) {
                return -1;  // data after "="
            }
            v[k] = ii_base::Base64DigitValue(c);
            if (v[k] < 0) {
                return -1;
            }
        }
        uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                        (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        uint32_t n = 3 - static_cast<uint32_t>(pad);
        if (o + n > outSize) {
            return -1;
        }
        for (uint32_t k = 0; k < n; k++) {
            out[o++] = static_cast<uint8_t>(bits >> (16 - 8 * k));
        }
    }
    return static_cast<int32_t>(o);
}

int32_t Utf16ToUtf8(const char16_t* in, uint32_t maxUnits, char* out, uint32_t outSize) {
    if (in == nullptr || out == nullptr || outSize == 0) {
        return -1;
    }
    uint32_t o = 0;
    for (uint32_t i = 0; i < maxUnits && in[i] != 0; i++) {
        uint32_t cp = in[i];
        // A high surrogate followed, within maxUnits, by a low one forms one code point, written
        // as 4 bytes. Any other surrogate becomes U+FFFD, written as 3 bytes.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < maxUnits && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        uint8_t buf[4];
        uint32_t n;
        if (cp < 0x80) {
            buf[0] = static_cast<uint8_t>(cp);
            n = 1;
        } else if (cp < 0x800) {
            buf[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
            buf[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            buf[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
            buf[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            buf[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
            buf[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            buf[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            buf[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            n = 4;
        }
        // The +1 keeps room for the terminator. On overflow, out is emptied so no partial text is
        // left.
        if (o + n + 1 > outSize) {
            out[0] = 0;
            return -1;
        }
        memcpy(out + o, buf, n);
        o += n;
    }
    out[o] = 0;
    return static_cast<int32_t>(o);
}

uint32_t AesText(const char* text, const uint8_t* keyText, uint32_t keyLen, char* out, uint32_t outSize) {
    enum : uint32_t { kMaxText = 1024 };
    if (text == nullptr || keyText == nullptr || out == nullptr || keyLen > 32) {
        return 0;
    }
    // strnlen stops at 1025 bytes, so a longer or unterminated text is rejected without reading
    // further.
    size_t len = strnlen(text, kMaxText + 1);
    if (len > kMaxText) {
        return 0;
    }
    uint8_t key[32] = {0};
    memcpy(key, keyText, keyLen);
    uint8_t buf[kMaxText];
    // The text is rounded up to whole blocks: 20 bytes become 32, whose 44-character base64 needs
    // an outSize of 45. An empty text gives 0 bytes.
    uint32_t padded = static_cast<uint32_t>((len + 15) / 16 * 16);
    memset(buf, 0, padded);
    memcpy(buf, text, len);
    uint32_t outLen = 0;
    uint32_t n = 0;
    // The buffer is enciphered in place. Only a return of 1 leads to base64; any other return
    // makes the result 0.
    if (AesCipher(key, kKindAes256, nullptr, buf, padded, buf, &outLen, 0, 0) == 1) {
        n = Base64Encode(buf, outLen, out, outSize);
    }
    ii_alg::Wipe(key, sizeof(key));
    ii_alg::Wipe(buf, sizeof(buf));
    return n;
}

bool MakeRandomText(char out[kRandomTextMax + 1]) {
    static const char kTextAlphabet[] = "0123456789!@abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static_assert(sizeof(kTextAlphabet) == 65, "64 characters");
    if (out == nullptr) {
        return false;
    }
    uint8_t r[kRandomTextMax + 1];
    if (OsRandomBytes(r, sizeof(r)) != kHvOk) {
        out[0] = 0;
        return false;
    }
    // Keeping the low seven bits of r[0] and setting the top bit gives a length of 128 to 255;
    // r[0] = 0x05 gives 133. Each of r[1..len] then picks one of the 64 characters by its low six
    // bits.
    uint32_t len = (r[0] & 0x7Fu) | 0x80u;
    for (uint32_t i = 0; i < len; i++) {
        out[i] = kTextAlphabet[r[i + 1] & 0x3F];
    }
    out[len] = 0;
    return true;
}

int32_t DecodeSecureReply(const char16_t* reply, const uint8_t key[16], char* out, uint32_t outSize) {
    // out is emptied first, so every failure below leaves it empty.
    if (out != nullptr && outSize > 0) {
        out[0] = 0;
    }
    if (reply == nullptr || key == nullptr || out == nullptr || outSize == 0) {
        return -1;
    }
    uint32_t len = 0;
    while (len < kSecureReplyMaxChars && reply[len] != 0) {
        len++;
    }
    // A reply that fills all 1024 units has no terminator within the bound.
    if (len == kSecureReplyMaxChars || len == 0) {
        return -1;  // no terminator within the buffer, or nothing
    }
    char text[kSecureReplyMaxChars];
    for (uint32_t i = 0; i < len; i++) {
        if (reply[i] > 0x7F) {
            ii_alg::Wipe(text, sizeof(text));
            return -1;
        }
        text[i] = static_cast<char>(reply[i]);
    }
    uint8_t enc[kSecureReplyMaxChars];
    uint8_t plain[kSecureReplyMaxChars];
    int32_t result = -1;
    int32_t n = Base64Decode(text, len, enc, sizeof(enc));
    // The decoded bytes must form whole 8-byte blocks. For example, 12 characters ending in one
    // '=' decode to 8 bytes, which is one block.
    if (n > 0 && n % 8 == 0) {
        uint32_t outLen = 0;
        // The call counts as a success only when it returns 0 and outLen equals the input length.
        // The PIN ends at the first zero byte or at outLen.
        if (SymCipher(key, kCalgDes3Two, nullptr, enc, static_cast<uint32_t>(n), plain, &outLen, kCryptModeEcb, 0) ==
                0 &&
            outLen == static_cast<uint32_t>(n)) {
            size_t pinLen = strnlen(reinterpret_cast<const char*>(plain), outLen);
            if (pinLen + 1 <= outSize) {
                memcpy(out, plain, pinLen);
                out[pinLen] = 0;
                result = static_cast<int32_t>(pinLen);
            }
        }
    }
    ii_alg::Wipe(text, sizeof(text));
    ii_alg::Wipe(enc, sizeof(enc));
    ii_alg::Wipe(plain, sizeof(plain));
    return result;
}
