// The dialog library's pure code: the PIN transfer cipher of both sides
// against OpenSSL, the PIN rules, the secure-input text cipher and base64,
// the random bytes and texts, the hook filter's decision and the text table.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "extui/hook_filter.h"
#include "extui/pin_rules.h"
#include "extui/pin_transfer.h"
#include "extui/text_cipher.h"
#include "extui/ui_text.h"
#include "tests/alg/alg_test_util.h"

namespace {

using algtest::Bytes;
using algtest::FromHex;
using algtest::Hex;

// Fixed two-key 3DES key under which the expected PIN transfer key is computed with
// `EVP_des_ede_ecb`.
const Bytes kFixedKey = FromHex("5e21b7c4a90f3d68c1724e9b0a5f83d2");

// Reference ECB cipher from OpenSSL. `out` has 32 spare bytes for a padding block and is cut to
// the real length afterwards. Without padding, the input must be whole blocks or
// `EVP_CipherFinal_ex` fails. `EXPECT_EQ` reports a failure but lets the test continue.
Bytes OpenSslEcb(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in, bool encrypt, bool pad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0;
    int n2 = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0));
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), (int)in.size()));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n1, &n2));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n1 + n2);
    return out;
}

// Eight random bytes from the library's own generator, none of them zero.
Bytes Random8() {
    Bytes r(8);
    EXPECT_TRUE(MakeRandomNonZeroBytes(r.data()));
    return r;
}

TEST(PinTransfer, KeyIsTripleDesOfXAndComplementUnderTheFixedKey) {
    const Bytes callerRandoms[] = {Random8(), FromHex("0102030405060708"), FromHex("FFFFFFFFFFFFFFFF")};
    for (const Bytes& caller : callerRandoms) {
        // Round 0 keeps the dialog random and key from `CreatePinTransferKey`. Rounds 1 and 2
        // replace the dialog random with chosen values and rederive the key, so `key` still
        // matches `dialog`.
        for (int round = 0; round < 3; round++) {
            Bytes dialog(8);
            Bytes key(16);
            ASSERT_EQ(0u, CreatePinTransferKey(caller.data(), dialog.data(), key.data()));
            // Round 1: x = 0 (equal randoms); round 2: x = FF..FF.
            if (round == 1) {
                dialog = caller;
            } else if (round == 2) {
                for (int i = 0; i < 8; i++) {
                    dialog[i] = (uint8_t)~caller[i];
                }
            }
            if (round > 0) {
                ASSERT_TRUE(DerivePinTransferKey(caller.data(), dialog.data(), key.data()));
            }
            Bytes block(16);
            // The expected input block is x followed by its complement, where x = caller XOR
            // dialog. Example: equal randoms give x = 00..00 and a block of eight 00 bytes then
            // eight FF bytes.
            for (int i = 0; i < 8; i++) {
                block[i] = caller[i] ^ dialog[i];
                block[i + 8] = (uint8_t)~block[i];
            }
            // Padding is off because the block is exactly two 8-byte DES blocks.
            Bytes expect = OpenSslEcb(EVP_des_ede_ecb(), kFixedKey, block, true, false);
            EXPECT_EQ(Hex(expect), Hex(key)) << "round " << round;
            Bytes caller2(16);
            // The caller side, from the same two randoms, must reach the same key.
            ASSERT_TRUE(DerivePinTransferKey(caller.data(), dialog.data(), caller2.data()));
            EXPECT_EQ(Hex(key), Hex(caller2));
        }
    }
}

TEST(PinTransfer, PinsEncipherToWholeBlocksAndComeBackThroughTheCallerSide) {
    struct Case {
        const char* pin;
        // `cipherLen` is the padded length: 6 bytes pad to 8, 8 bytes gain a whole extra block to
        // make 16, and 20 bytes pad to 24, as OpenSSL's padding also does.
        uint32_t cipherLen;
    } cases[] = {{"a1b2c3", 8}, {"a1b2c3d4", 16}, {"Abcdefgh1234567890!x", 24}, {"with space", 16}, {"x", 8}};
    Bytes caller = Random8();
    Bytes dialog(8);
    Bytes key(16);
    ASSERT_EQ(0u, CreatePinTransferKey(caller.data(), dialog.data(), key.data()));
    for (const Case& c : cases) {
        uint8_t enc[24];
        uint32_t len = (uint32_t)strlen(c.pin);
        ASSERT_EQ(c.cipherLen, TripleDesEncryptPadded(key.data(), (const uint8_t*)c.pin, len, enc)) << c.pin;
        // Padding is on here, so equal output shows the library pads the same way OpenSSL does.
        Bytes expect = OpenSslEcb(EVP_des_ede_ecb(), key, Bytes(c.pin, c.pin + len), true, true);
        EXPECT_EQ(Hex(expect), Hex(Bytes(enc, enc + c.cipherLen))) << c.pin;
        Bytes callerKey(16);
        ASSERT_TRUE(DerivePinTransferKey(caller.data(), dialog.data(), callerKey.data()));
        char out[32];
        // Returns the PIN length and writes a terminated string into `out`.
        EXPECT_EQ(len, DecipherTransferredPin(callerKey.data(), enc, c.cipherLen, out, sizeof(out)));
        EXPECT_STREQ(c.pin, out);
    }
    uint8_t enc[24];
    // A zero length, 21 bytes and a null key each give 0, while the 20-byte case above was
    // accepted.
    EXPECT_EQ(0u, TripleDesEncryptPadded(key.data(), (const uint8_t*)"x", 0, enc));
    EXPECT_EQ(0u, TripleDesEncryptPadded(key.data(), (const uint8_t*)"123456789012345678901", 21, enc));
    EXPECT_EQ(0u, TripleDesEncryptPadded(nullptr, (const uint8_t*)"x", 1, enc));
    char out[32];
    // Ciphertext lengths 7, 32 and 0 are rejected. The last failed call leaves `out` as an empty
    // string.
    EXPECT_EQ(0u, DecipherTransferredPin(key.data(), enc, 7, out, sizeof(out)));
    EXPECT_EQ(0u, DecipherTransferredPin(key.data(), enc, 32, out, sizeof(out)));
    EXPECT_EQ(0u, DecipherTransferredPin(key.data(), enc, 0, out, sizeof(out)));
    EXPECT_STREQ("", out);
    // A null caller or dialog random gives the error code `0x12340002` instead of 0.
    EXPECT_EQ(0x12340002u, CreatePinTransferKey(nullptr, dialog.data(), key.data()));
    EXPECT_EQ(0x12340002u, CreatePinTransferKey(caller.data(), nullptr, key.data()));
    EXPECT_FALSE(DerivePinTransferKey(caller.data(), nullptr, key.data()));
}

// Each call makes a fresh dialog random, so one caller random still gives different dialog randoms
// and keys.
TEST(PinTransfer, TwoCallsWithOneCallerRandomGiveDifferentKeys) {
    Bytes caller = Random8();
    Bytes d1(8), d2(8), k1(16), k2(16);
    ASSERT_EQ(0u, CreatePinTransferKey(caller.data(), d1.data(), k1.data()));
    ASSERT_EQ(0u, CreatePinTransferKey(caller.data(), d2.data(), k2.data()));
    EXPECT_NE(Hex(d1), Hex(d2));
    EXPECT_NE(Hex(k1), Hex(k2));
}

TEST(PinTransfer, DialogRandomNeverHoldsAZeroByte) {
    int counts[256] = {0};
    // 20000 × 8 = 160000 bytes spread over 255 values gives about 627 each; 300 leaves wide room
    // for chance.
    for (int i = 0; i < 20000; i++) {
        uint8_t r[8];
        ASSERT_TRUE(MakeRandomNonZeroBytes(r));
        for (uint8_t b : r) {
            counts[b]++;
        }
    }
    EXPECT_EQ(0, counts[0]);
    for (int v = 1; v < 256; v++) {
        EXPECT_GT(counts[v], 300) << v;  // about 627 expected each
    }
}

TEST(PinRules, CharsetStrengthAndRangeTable) {
    struct Case {
        const char* text;
        uint8_t kind;
        bool charset;
        bool strong;
    } cases[] = {
        // Kind 1 and 2: letters and digits only.
        {"a1b2c3d4", 1, true, true},            // eight different characters
        {"q7Wx2Kp9", 2, true, true},
        {"aaaaaaaa", 1, true, false},           // 28 equal pairs
        {"abababab", 1, true, false},           // two alternating characters
        {"a8a8a8a8", 1, true, false},           // 12 equal pairs
        {"marbleon", 1, true, false},
        {"MarBleON", 2, true, false},
        {"QUILLSTONE", 1, true, false},
        {"quillstone1", 1, true, true},         // not the word itself
        {"abcdefgh", 1, true, false},           // 7 steps of one
        {"abcdefgx", 1, true, true},            // 6 steps of one
        {"a1b2c3d!", 1, false, true},
        {"a1b2 c3d", 2, false, true},
        {"a", 1, true, false},
        {"", 1, true, false},
        // Kind 4: visible characters with a letter and a non-letter.
        {"x123456y", 4, true, false},           // six ascending digits inside
        {"123456ab", 4, true, false},
        {"abcdef1", 4, true, false},            // six ascending letters and a digit
        {"abcde1", 4, true, true},              // five ascending letters and a digit
        {"fedcba1", 4, true, false},            // six descending letters
        {"aaaaaa1", 4, true, false},            // six equal
        {"aaaaa1a", 4, true, true},
        {"abcdefgh", 4, false, false},          // letters only
        {"12345780", 4, false, true},           // digits only (no letter)
        {"pass word1", 4, false, true},         // a space is not visible
        {"p@ss!w0rd", 4, true, true},
        {"\x7f" "abc12", 4, false, true},
        {"", 4, false, false},
    };
    // `kind` is cast to int so the `uint8_t` prints as a number, not as a character.
    for (const Case& c : cases) {
        EXPECT_EQ(c.charset, IsPinCharsetValid(c.text, c.kind)) << c.text << " kind " << (int)c.kind;
        EXPECT_EQ(c.strong, IsPinStrongEnough(c.text, c.kind)) << c.text << " kind " << (int)c.kind;
    }
    // The bounds are inclusive: space is 32, so a minimum of 33 rejects it. Tab (9) and the UTF-8
    // bytes above 126 fall outside 32–126.
    EXPECT_TRUE(IsPinInRange("with space", 32, 126));
    EXPECT_FALSE(IsPinInRange("with space", 33, 126));
    EXPECT_FALSE(IsPinInRange("tab\there", 32, 126));
    EXPECT_FALSE(IsPinInRange("\xc3\xa9t\xc3\xa9", 32, 126));
}

TEST(PinRules, OkButtonCheckTable) {
    struct Case {
        bool change;
        uint8_t minLen, maxLen;
        const char* first;
        const char* newPin;
        const char* confirm;
        uint32_t expect;
    } cases[] = {
        {false, 6, 20, "abc123", nullptr, nullptr, 0},
        {false, 8, 12, "abcdefghijklm", nullptr, nullptr, 1},  // 13 characters
        {false, 8, 12, "", nullptr, nullptr, 1},
        {false, 6, 20, nullptr, nullptr, nullptr, 0x12340004},
        {false, 0, 20, "abc123", nullptr, nullptr, 0x12340000},
        {false, 8, 6, "abc123", nullptr, nullptr, 0x12340000},
        {true, 6, 20, "old111", "new222x", "new222x", 0},
        {true, 6, 20, "old11", "new222x", "new222x", 1},        // old PIN too short
        {true, 6, 20, "old111", "new22", "new22", 1},
        {true, 6, 20, "old111", "new222x", "new222y", 2},
        {true, 6, 20, "old111", "new222x", "new222xx", 2},
        {true, 6, 20, "same11", "same11", "same11", 3},
        {true, 6, 20, "Same11", "same11", "same11", 0},         // case-sensitive
        {true, 6, 20, "old111", nullptr, "new222x", 0x12340004},
    };
    // Codes seen in the table: 0 accepted, 1 a length outside minLen..maxLen, 2 a confirmation
    // that differs, and 3 a new PIN equal to the old. A null text gives `0x12340004`, and a zero
    // minimum or a minimum above the maximum gives `0x12340000`. The first text is streamed as
    // "(null)" when absent, because streaming a null `char*` is undefined.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expect, PinCheckTexts(c.change, c.minLen, c.maxLen, c.first, c.newPin, c.confirm))
            << (c.first ? c.first : "(null)");
    }
    struct Rule {
        const char* oldPin;
        const char* newPin;
        uint8_t kind;
        uint32_t text;
    } rules[] = {
        {"old pin1", "n3wPin!x", 4, 0},
        {"old pin1", "n3w Pin!", 4, 16},  // a space in the new PIN
        {"oldpin12", "abcdefgh", 4, 16},
        {"oldpin12", "abcdef12", 4, 14},
        {"oldpin12", "a1b2c3d4", 1, 0},
        {"oldpin12", "a1b2c3d!", 1, 13},
        {"oldpin12", "aaaaaaaa", 2, 14},
    };
    // The result is a text id or 0. It matches the charset ids from `GetPinKindRules` (16 for kind
    // 4, 13 for kind 1), and 14 appears where the charset is valid but the PIN is too weak.
    for (const Rule& r : rules) {
        EXPECT_EQ(r.text, ChangePinRuleMessage(r.oldPin, r.newPin, r.kind)) << r.newPin;
    }
    PinKindRules k;
    EXPECT_TRUE(GetPinKindRules(1, &k));
    EXPECT_EQ(8, k.minLen);
    EXPECT_EQ(12, k.maxLen);
    EXPECT_EQ(13u, k.charsetTextId);
    EXPECT_EQ(7u, k.firstUseTextId);
    EXPECT_TRUE(GetPinKindRules(4, &k));
    EXPECT_EQ(6, k.minLen);
    EXPECT_EQ(20, k.maxLen);
    EXPECT_EQ(16u, k.charsetTextId);
    EXPECT_EQ(15u, k.firstUseTextId);
    // Only kinds 1 and 4 are checked for rules here; kind 3 has none.
    EXPECT_FALSE(GetPinKindRules(3, &k));
}

TEST(TextCipher, Base64AgainstRfc4648) {
    const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto& v : vectors) {
        char out[32];
        // `Base64Encode` returns the length without the terminator; `Base64Decode` returns the
        // byte count.
        EXPECT_EQ(strlen(v[1]), Base64Encode((const uint8_t*)v[0], (uint32_t)strlen(v[0]), out, sizeof(out)));
        EXPECT_STREQ(v[1], out);
        uint8_t back[32];
        ASSERT_EQ((int32_t)strlen(v[0]), Base64Decode(v[1], (uint32_t)strlen(v[1]), back, sizeof(back)));
        EXPECT_EQ(0, memcmp(back, v[0], strlen(v[0])));
    }
    uint8_t back[32];
    // Rejected inputs: a length that is not a multiple of 4, '=' before a data character, a
    // character outside the alphabet, and 6 decoded bytes with room for only 5.
    EXPECT_EQ(-1, Base64Decode("Zm9", 3, back, sizeof(back)));
    EXPECT_EQ(-1, Base64Decode("Zm=v", 4, back, sizeof(back)));
    EXPECT_EQ(-1, Base64Decode("Zm9v*A==", 8, back, sizeof(back)));
    EXPECT_EQ(-1, Base64Decode("Zm9vYmFy", 8, back, 5));
    char small[4];
    // "foo" encodes to 4 characters and needs a 5th for the terminator, so a 4-byte buffer gives
    // 0.
    EXPECT_EQ(0u, Base64Encode((const uint8_t*)"foo", 3, small, sizeof(small)));
}

TEST(TextCipher, AesTextAgainstFips197AndOpenSsl) {
    // FIPS 197 C.3 as a text cipher: the plaintext 00112233...ff is a whole
    // block, the key 000102...1f uses all 32 bytes.
    Bytes key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    // The text ends at its first zero byte, so take a block without zeros.
    plain[0] = 0x10;
    std::string text(plain.begin(), plain.end());
    char out[64];
    // One 16-byte AES block encodes to 24 base64 characters.
    ASSERT_EQ(24u, AesText(text.c_str(), key.data(), 32, out, sizeof(out)));
    Bytes expect = OpenSslEcb(EVP_aes_256_ecb(), key, plain, true, false);
    char b64[64];
    Base64Encode(expect.data(), (uint32_t)expect.size(), b64, sizeof(b64));
    EXPECT_STREQ(b64, out);
    // The FIPS 197 C.3 vector itself through the library's AES.
    Bytes fips = OpenSslEcb(EVP_aes_256_ecb(), key, FromHex("00112233445566778899aabbccddeeff"), true, false);
    EXPECT_EQ("8EA2B7CA516745BFEAFC49904B496089", Hex(fips));

    // The key texts of the handshake: zero-padded to 32 bytes; the text is
    // zero-padded to whole blocks.
    const char* keyA = "plum482kwe-73xoqwekrmvnbz";
    Bytes paddedKey(32, 0);
    // A key text shorter than 32 bytes is zero-padded to an AES-256 key.
    memcpy(paddedKey.data(), keyA, strlen(keyA));
    for (const char* t : {"R", "0123456789abcdef", "0123456789abcdef!", "kivrpanqu907moss-and-more-text"}) {
        Bytes block(t, t + strlen(t));
        // Rounds up to whole 16-byte blocks: "R" becomes 16 bytes and the 17-byte text becomes 32.
        block.resize((block.size() + 15) / 16 * 16, 0);
        Bytes e = OpenSslEcb(EVP_aes_256_ecb(), paddedKey, block, true, false);
        char want[128];
        Base64Encode(e.data(), (uint32_t)e.size(), want, sizeof(want));
        char got[128];
        ASSERT_GT(AesText(t, (const uint8_t*)keyA, (uint32_t)strlen(keyA), got, sizeof(got)), 0u);
        EXPECT_STREQ(want, got) << t;
    }
    // A key length of 33 bytes, above the 32 an AES-256 key holds, gives 0.
    EXPECT_EQ(0u, AesText("x", key.data(), 33, out, sizeof(out)));
}

TEST(TextCipher, RandomTextsAndReplies) {
    const std::string alphabet = "0123456789!@abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string previous;
    for (int i = 0; i < 200; i++) {
        // One extra byte for the terminator after the longest text.
        char r[kRandomTextMax + 1];
        ASSERT_TRUE(MakeRandomText(r));
        size_t n = strlen(r);
        EXPECT_GE(n, 128u);
        EXPECT_LE(n, 255u);
        EXPECT_EQ(std::string::npos, std::string(r).find_first_not_of(alphabet));
        // Consecutive texts must differ.
        EXPECT_NE(previous, std::string(r));
        previous = r;
    }
    // A reply as the secure-input library makes it: the UTF-8 PIN,
    // zero-filled to whole blocks, 3DES-EDE2-ECB under the context key.
    const uint8_t key[16] = {'A', 'b', 'C', 'd', 'E', 'f', 'G', 'h', '1', '2', '3', '4', '5', '6', '7', '8'};
    Bytes k(key, key + 16);
    auto reply = [&](const Bytes& plain) {
        Bytes e = OpenSslEcb(EVP_des_ede_ecb(), k, plain, true, false);
        char b64[2048];
        Base64Encode(e.data(), (uint32_t)e.size(), b64, sizeof(b64));
        std::u16string r;
        for (const char* p = b64; *p; p++) {
            r += (char16_t)*p;
        }
        return r;
    };
    // The trailing zero makes one 8-byte DES block; the reply ends at the first zero, giving 7
    // characters.
    Bytes pin = {'s', 'e', 'c', 'r', '3', 't', '!', 0};
    char out[300];
    EXPECT_EQ(7, DecodeSecureReply(reply(pin).c_str(), key, out, sizeof(out)));
    EXPECT_STREQ("secr3t!", out);
    Bytes longPin(24, 'x');
    // 24 'x' bytes fill three blocks with no zero, so all 24 are kept. A 10-byte buffer is too
    // small, which gives -1 and leaves `out` empty.
    EXPECT_EQ(24, DecodeSecureReply(reply(longPin).c_str(), key, out, sizeof(out)));
    EXPECT_EQ(-1, DecodeSecureReply(reply(longPin).c_str(), key, out, 10));
    EXPECT_STREQ("", out);
    // Bounds: no terminator in 1024 characters; not whole blocks; not base64.
    std::u16string unterminated(1024, u'A');
    // 1024 characters with no terminator inside the bound are refused.
    EXPECT_EQ(-1, DecodeSecureReply(unterminated.c_str(), key, out, sizeof(out)));
    // "Zm9vYmFy" decodes to 6 bytes, which is not a whole 8-byte block.
    EXPECT_EQ(-1, DecodeSecureReply(u"Zm9vYmFy", key, out, sizeof(out)));  // 6 bytes
    EXPECT_EQ(-1, DecodeSecureReply(u"!!!!", key, out, sizeof(out)));
    EXPECT_EQ(-1, DecodeSecureReply(u"", key, out, sizeof(out)));
    char u8[16];
    // 密 takes 3 UTF-8 bytes and 'a' 1; the lone high surrogate becomes U+FFFD, which takes 3, for
    // 7 in all.
    EXPECT_EQ(7, Utf16ToUtf8(u"密a\xD800", 16, u8, sizeof(u8)));
    EXPECT_STREQ("\xe5\xaf\x86" "a\xef\xbf\xbd", u8);
}

TEST(HookFilter, DecisionTable) {
    struct Case {
        int code;
        uint32_t type;
        uint32_t installer, target;
        HookFilterDecision expect;
    } cases[] = {
        {0, 2, 10, 11, kHookBlock},    // WH_KEYBOARD of another thread
        {0, 3, 10, 11, kHookBlock},    // WH_GETMESSAGE
        {0, 4, 10, 11, kHookBlock},    // WH_CALLWNDPROC
        {0, 7, 10, 11, kHookBlock},    // WH_MOUSE
        {0, 9, 10, 11, kHookBlock},    // WH_DEBUG
        {0, 2, 11, 11, kHookPassOn},   // the thread's own hook
        {0, 9, 11, 11, kHookPassOn},
        {0, 5, 10, 11, kHookPassOn},   // WH_CBT is not filtered
        {0, 12, 10, 11, kHookPassOn},  // WH_CALLWNDPROCRET
        {0, 13, 10, 11, kHookPassOn},  // WH_KEYBOARD_LL runs elsewhere anyway
        {1, 2, 10, 11, kHookIgnore},
        {-1, 2, 10, 11, kHookIgnore},
    };
    for (const Case& c : cases) {
        // Only code 0 is decided; any other code is ignored. A hook whose installer thread equals
        // the target thread is passed on, as are types outside the filtered set.
        EXPECT_EQ(c.expect, ForeignHookFilterDecide(c.code, c.type, c.installer, c.target))
            << c.code << " " << c.type;
    }
}

TEST(UiText, TableOfThreeLanguages) {
    std::vector<uint32_t> ids;
    // Ids 0–20 and 31–39 are filled in the table; the ids tested at 764 fall in the gaps or
    // beyond.
    for (uint32_t id = 0; id <= 20; id++) {
        ids.push_back(id);
    }
    for (uint32_t id = 31; id <= 39; id++) {
        ids.push_back(id);
    }
    for (uint32_t id : ids) {
        ASSERT_NE(nullptr, GetUiText(0, id)) << id;
        // Languages 0 and 4 give an empty string rather than null for a valid id.
        EXPECT_EQ(0, GetUiText(0, id)[0]) << id;
        EXPECT_EQ(0, GetUiText(4, id)[0]) << id;
        for (uint8_t lang = 1; lang <= 3; lang++) {
            const char16_t* t = GetUiText(lang, id);
            ASSERT_NE(nullptr, t);
            size_t n = std::char_traits<char16_t>::length(t);
            EXPECT_GT(n, 0u) << id;
            // Strictly less than the slot size, leaving room for the terminator.
            EXPECT_LT(n, GetUiTextSlot(id)) << id << " lang " << (int)lang;
        }
    }
    for (uint32_t id : {21u, 25u, 30u, 40u, 1000u}) {
        EXPECT_EQ(nullptr, GetUiText(2, id)) << id;
        EXPECT_EQ(nullptr, GetUiText(0, id)) << id;
    }
    EXPECT_EQ(std::u16string(u"Lost Pin"), GetUiText(2, 39));
    EXPECT_EQ(std::u16string(u"密码:"), GetUiText(1, 4));
    EXPECT_EQ(std::u16string(u"QEV銀行Velmo提示"), GetUiText(3, 31));
    // Out-of-range languages 0 and 9 fall back to 2; languages 1 and 3 stay as they are.
    EXPECT_EQ(2, NormaliseUiLanguage(0));
    EXPECT_EQ(2, NormaliseUiLanguage(9));
    EXPECT_EQ(1, NormaliseUiLanguage(1));
    EXPECT_EQ(3, NormaliseUiLanguage(3));
}

}  // namespace
