// Card commands of signing and key import: signing with
// confirmation on the key, envelope key import and the SM2 streaming
// engines. Checked with OpenSSL's own SM2 and RSA.
// OpenSSL's SHA256_CTX gives the host's intermediate state independently.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <algorithm>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "tests/vtoken/core/display.h"
#include "tests/vtoken/oracle.h"
#include "tests/vtoken/test_util.h"

namespace vtoken {
namespace {

struct KeyRig : Rig {
    explicit KeyRig(uint16_t v, ButtonPolicy p = {ButtonMode::kAutoOk, 0}) : Rig(v, p) {
        EXPECT_EQ(host->Connect(), 0u);
        EXPECT_EQ(host->VerifyPin(1, kFactoryPin), 0x9000);
    }
    Bytes Generate(uint8_t size_code, uint8_t k) {
        return Ok({0x80, 0x46, 0x01, size_code, 0x04, 0x80, k, 0x90, k}, true);
    }
    static Bytes Ext(Bytes head, const Bytes& data) {
        head.insert(head.end(), {0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
        return head + data;
    }
    // Confirmed signing as the host sends it: one phase-1 command, or
    // phase 4 / 5 / 6 chunks of `chunk` bytes.
    Bytes SignConfirm(uint8_t hid, uint8_t k, const Bytes& state, const Bytes& value, size_t chunk) {
        auto tlv = [&](const Bytes& part) {
            return Bytes{0xC0, 0x02, 0x90, k, 0xC1, static_cast<uint8_t>(state.size())} + state +
                   Bytes{0xC2, static_cast<uint8_t>(part.size() >> 8), static_cast<uint8_t>(part.size())} + part;
        };
        if (value.size() < chunk) {
            return Ok(Ext({0x80, 0x38, 0x01, hid}, tlv(value)), true);
        }
        Ok(Ext({0x80, 0x38, 0x04, hid}, tlv(Bytes(value.begin(), value.begin() + static_cast<long>(chunk)))), true);
        size_t pos = chunk;
        while (value.size() - pos > chunk) {
            Ok(Ext({0x80, 0x38, 0x05, 0x00}, Bytes(value.begin() + static_cast<long>(pos),
                                                   value.begin() + static_cast<long>(pos + chunk))),
               true);
            pos += chunk;
        }
        Bytes rest(value.begin() + static_cast<long>(pos), value.end());
        return Ok(Ext({0x80, 0x38, 0x06, 0x00}, rest), true);
    }
};

Bytes PubOf(const Bytes& rec) { return Bytes(rec.begin() + 4, rec.end()); }

TEST(VtokenConfirm, NewCardsSignTheWholeData) {
    KeyRig r(kVersionC);
    Bytes rsa = r.Generate(0x10, 1), sm2 = r.Generate(0x01, 2);
    Bytes n(rsa.begin() + 4, rsa.end() - 4), e(rsa.end() - 4, rsa.end());
    std::string text =
        "<?xml version=\"1.0\"?><R><H><M><c>Bank</c><v>Test</v></M></H><D><TradeType>transfer</TradeType>"
        "<M><c>To</c><v><![CDATA[Bob</v></M><D><M><c>To</c><v>Eve]]></v></M><M><c>Amount</c><v>100</v></M></D></R>";
    Bytes data(text.begin(), text.end());
    Bytes sig = r.SignConfirm(1, 1, {}, data, 1792);
    ASSERT_EQ(r.last_sw, 0x9000);
    EXPECT_TRUE(OracleRsaVerify(n, e, "SHA256", Digest("SHA256", data), sig));
    EXPECT_EQ(r.host->prompts.back(), kPromptKeyWaiting);
    // CDATA is shown as text: the key shows exactly one recipient.
    EXPECT_EQ(r.card->TakeScreens(),
              std::vector<std::string>{"Bank: Test\nTradeType: transfer\nTo: Bob</v></M><D><M><c>To</c><v>Eve\n"
                                       "Amount: 100\n"});
    EXPECT_EQ(r.Ok({0x80, 0x38, 0x03, 0x00, 0x00}, true), sig);
    // SM2 over 4000 bytes in chunks: e = SM3(Z || data).
    Bytes big = RandomBytes(4000);
    Bytes rs = r.SignConfirm(6, 2, {}, big, 1760);
    ASSERT_EQ(r.last_sw, 0x9000);
    Bytes pub = PubOf(sm2);
    EXPECT_TRUE(OracleSm2Verify(pub, Digest("SM3", Sm2Z(pub, "1234567812345678") + big), rs));
    // A first chunk exactly the data's length: phase 6 goes without data,
    // with its extended length 00 00 00.
    Bytes exact = RandomBytes(1792);
    sig = r.SignConfirm(1, 1, {}, exact, 1792);
    EXPECT_TRUE(OracleRsaVerify(n, e, "SHA256", Digest("SHA256", exact), sig));
    // Any other form of a chunk is refused and drops the pending signing:
    // the bare header, a one-byte Lc, an extended length without its data.
    auto first = [&]() {
        Bytes head = Bytes{0xC0, 0x02, 0x90, 0x01, 0xC1, 0x00, 0xC2, 0x07, 0x00} + exact;
        r.Ok(KeyRig::Ext({0x80, 0x38, 0x04, 0x01}, head), true);
        ASSERT_EQ(r.last_sw, 0x9000);
    };
    const Bytes refused[] = {
        {0x80, 0x38, 0x06, 0x00},
        {0x80, 0x38, 0x06, 0x00, 0x01, 0x41},
        {0x80, 0x38, 0x05, 0x00, 0x01, 0x41},
        {0x80, 0x38, 0x06, 0x00, 0x00, 0x00, 0x05},
    };
    for (const Bytes& cmd : refused) {
        SCOPED_TRACE(cmd.size());
        first();
        EXPECT_EQ(r.SwOf(cmd, true), 0x6700);
        EXPECT_EQ(r.SwOf({0x80, 0x38, 0x06, 0x00, 0x00, 0x00, 0x00}, true), 0x6985);
    }
    // Sign control 0 drops the stored signature.
    EXPECT_EQ(r.SwOf({0x80, 0x38, 0x02, 0x81, 0x00}, false), 0x9000);
    EXPECT_EQ(r.SwOf({0x80, 0x38, 0x03, 0x00, 0x00}, true), 0x6985);
    // Phase 5 without a first chunk.
    EXPECT_EQ(r.SwOf({0x80, 0x38, 0x05, 0x00, 0x00, 0x00, 0x01, 0x41}, true), 0x6985);
}

TEST(VtokenConfirm, DisplayText) {
    struct {
        const char* data;
        const char* shown;
    } cases[] = {
        {"plain text", "plain text"},
        {"<D><M><c>Amount</c><v> 5 </v></M></D></R>", "Amount: 5\n"},
        {"<?xml version=\"1.0\"?><R><H></H><D><M><c>A</c><v>1</v></M><X>y</X></D></R>", "A: 1\n"},
        {"<?xml version=\"1.0\"?><Other/>", "<?xml version=\"1.0\"?><Other/>"},
        {"<?xml?><R><H/><D><M><c>x</c><v><![CDATA[a<b]]></v></M></D></R>", "x: a<b\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayText(c.data), c.shown) << c.data;
    }
}

TEST(VtokenConfirm, OlderCardsResumeTheHostHash) {
    KeyRig r(kVersionA);
    Bytes rsa = r.Generate(0x30, 0);
    Bytes n(rsa.begin() + 4, rsa.end() - 4), e(rsa.end() - 4, rsa.end());
    // The host hashed the first 64 bytes and hands over the state; "<D>"
    // starts at byte 100, so offset 36 of the rest.
    Bytes data = RandomBytes(300);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data.data(), 64);
    Bytes state;
    for (int i = 0; i < 8; ++i) {
        for (int sh = 24; sh >= 0; sh -= 8) {
            state.push_back(static_cast<uint8_t>(ctx.h[i] >> sh));
        }
    }
    Bytes value = Bytes{0x00, 0x00, 0x00, 0x40, 36} + Bytes(data.begin() + 64, data.end());
    Bytes sig = r.SignConfirm(1, 0, state, value, 1792);
    ASSERT_EQ(r.last_sw, 0x9000);
    EXPECT_TRUE(OracleRsaVerify(n, e, "SHA256", Digest("SHA256", data), sig));
    EXPECT_EQ(r.host->prompts.back(), kPromptQuiet);
    std::vector<std::string> screens = r.card->TakeScreens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0], std::string(data.begin() + 100, data.end()));  // not XML: shown as sent
    // A state that is not SHA-256's length, or another hash, is refused.
    EXPECT_TRUE(r.SignConfirm(1, 0, Bytes(20, 1), value, 1792).empty());
    EXPECT_EQ(r.last_sw, 0x6A80);
    EXPECT_TRUE(r.SignConfirm(6, 0, state, value, 1792).empty());
    EXPECT_EQ(r.last_sw, 0x6A80);
}

TEST(VtokenConfirm, ButtonOutcomesAndRefusal) {
    KeyRig r(kVersionC, {ButtonMode::kAutoCancel, 0});
    r.Generate(0x10, 1);
    Bytes data = RandomBytes(100);
    EXPECT_TRUE(r.SignConfirm(1, 1, {}, data, 1792).empty());
    EXPECT_EQ(r.last_sw, 0x6FF8);
    r.card->SetButtonPolicy({ButtonMode::kManual, 0});
    EXPECT_EQ(r.SwOf({0x80, 0x33, 0x00, 0x00, 0x04, 0xD4, 0x02, 0x00, 0x02}, false), 0x9000);
    r.SignConfirm(1, 1, {}, data, 1792);
    EXPECT_EQ(r.last_sw, 0x6FF9);
    r.card->faults().refuse_confirmation_sw = 0x6FEB;
    r.SignConfirm(1, 1, {}, data, 1792);
    EXPECT_EQ(r.last_sw, 0x6FEB);
    EXPECT_EQ(r.SwOf({0x80, 0x38, 0x03, 0x00, 0x00}, true), 0x6985);
}

TEST(VtokenEnvelope, RsaKeyUnderTheTemporaryPair) {
    KeyRig r(kVersionB);
    Bytes tmp = r.Ok({0x80, 0x46, 0x03, 0x10, 0x00}, true);
    ASSERT_EQ(r.last_sw, 0x9000);
    Bytes n(tmp.begin() + 4, tmp.end() - 4), e(tmp.begin() + static_cast<long>(tmp.size() - 4), tmp.end());
    for (unsigned bits : {1024u, 2048u}) {
        // The key to import, as PKCS#1 DER from OpenSSL.
        EVP_PKEY* pk = EVP_RSA_gen(bits);
        unsigned char* der = nullptr;
        int len = i2d_PrivateKey(pk, &der);
        Bytes body(der, der + len);
        OPENSSL_free(der);
        uint8_t pad = static_cast<uint8_t>(8 - body.size() % 8);
        body.insert(body.end(), pad, pad);
        Bytes sym = RandomBytes(24), enc;
        ASSERT_TRUE(Cipher("DES-EDE3-ECB", true, sym, {}, body, &enc));
        // PKCS#1 v1.5 type 2 of the symmetric key under the temporary pair.
        Bytes em = Bytes{0x00, 0x02} + RandomNonZero(128 - 3 - 24) + Bytes{0x00} + sym, wrapped;
        ASSERT_TRUE(RsaPublic(n, e, em, &wrapped));
        uint8_t slot = bits == 1024 ? 6 : 7;
        Bytes data = Bytes{0x01, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(bits == 1024 ? 0 : 1), 0x00, 0x00,
                           0x80, slot, 0x90, slot} +
                     Bytes{0xC0, 0x00, 0x80} + wrapped +
                     Bytes{0xC1, static_cast<uint8_t>(enc.size() >> 8), static_cast<uint8_t>(enc.size())} + enc;
        EXPECT_EQ(r.SwOf(KeyRig::Ext({0x80, 0xFA, 0x00, 0x02}, data), false), 0x9000);
        // The imported key signs, and OpenSSL checks it with its own key.
        Bytes hash = RandomBytes(32);
        Bytes sig = r.Ok(KeyRig::Ext({0x80, 0x38, 0x01, 0x01}, Bytes{0xC0, 0x02, 0x90, slot, 0xC1, 0x20} + hash), true);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pk);
        // A body whose padding is broken is refused (made so under the same
        // key: a flipped cipher byte would leave valid padding now and then).
        Bytes broken = body, bad_enc;
        broken.back() = 0x00;
        ASSERT_TRUE(Cipher("DES-EDE3-ECB", true, sym, {}, broken, &bad_enc));
        ASSERT_EQ(bad_enc.size(), enc.size());
        Bytes bad = data;
        std::copy(bad_enc.begin(), bad_enc.end(), bad.end() - static_cast<long>(bad_enc.size()));
        EXPECT_EQ(r.SwOf(KeyRig::Ext({0x80, 0xFA, 0x00, 0x02}, bad), false), 0x6A80);
    }
}

TEST(VtokenEnvelope, Sm2KeyUnderAnSm2KeyInBothOrders) {
    KeyRig r(kVersionC);
    Bytes wrap_pub = PubOf(r.Generate(0x01, 1));
    for (bool c1c3c2 : {true, false}) {
        Sm2Key key = Sm2Generate();
        Bytes sym = RandomBytes(16), enc, wrapped;
        ASSERT_TRUE(Cipher("SM4-ECB", true, sym, {}, key.d, &enc));
        ASSERT_TRUE(Sm2Encrypt(wrap_pub, sym, &wrapped));
        if (!c1c3c2) {
            wrapped = Bytes(wrapped.begin(), wrapped.begin() + 64) + Bytes(wrapped.begin() + 96, wrapped.end()) +
                      Bytes(wrapped.begin() + 64, wrapped.begin() + 96);
        }
        Bytes data = Bytes{0x01, 0x00, 0x00, 0x00, 0x01, 0x80, 0x90, 0x01, 0x80, 0x03, 0x90, 0x03} +
                     Bytes{0xC0, 0x00, static_cast<uint8_t>(wrapped.size())} + wrapped + Bytes{0xC1, 0x00, 0x20} + enc;
        EXPECT_EQ(r.SwOf(KeyRig::Ext({0x80, 0xFA, 0x00, 0x02}, data), false), 0x9000);
        EXPECT_EQ(r.Ok({0x80, 0x37, 0x00, 0x00, 0x02, 0x80, 0x03}, false), (Bytes{0x03, 0x01, 0x00, 0x01} + key.pub));
    }
    // Without a temporary pair, f1 = 0 has nothing to unwrap with.
    Bytes none = Bytes{0x01, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x80, 0x03, 0x90, 0x03} +
                 Bytes{0xC0, 0x00, 0x01, 0x00, 0xC1, 0x00, 0x01, 0x00};
    EXPECT_EQ(r.SwOf(KeyRig::Ext({0x80, 0xFA, 0x00, 0x02}, none), false), 0x6985);
}

// k = 0 with b = 128: the C1 part is the SM2 ciphertext of d itself under
// the wrapping key, in either order; an RSA key has no such form.
TEST(VtokenEnvelope, Sm2KeyAloneUnderAnSm2Key) {
    KeyRig r(kVersionC);
    Bytes wrap_pub = PubOf(r.Generate(0x01, 1));
    r.Generate(0x10, 2);  // an RSA-1024 pair
    auto command = [](uint8_t b, uint8_t f1, const Bytes& part) {
        return KeyRig::Ext({0x80, 0xFA, 0x00, 0x02},
                           Bytes{0x01, 0x00, 0x00, 0x00, 0x00, b, 0x90, f1, 0x80, 0x03, 0x90, 0x03} +
                               Bytes{0xC1, static_cast<uint8_t>(part.size() >> 8), static_cast<uint8_t>(part.size())} +
                               part);
    };
    struct Case {
        const char* what;
        uint8_t b;
        uint8_t f1;
        int form;  // 0 C1 || C3 || C2, 1 C1 || C2 || C3, 2 cut by one byte
        int sw;
    } cases[] = {
        {"C1 || C3 || C2", 128, 1, 0, 0x9000},
        {"C1 || C2 || C3", 128, 1, 1, 0x9000},
        {"a byte short", 128, 1, 2, 0x6A80},
        {"under an RSA key", 128, 2, 0, 0x6A80},
        {"an RSA key without a wrapped key", 0, 1, 0, 0x6A81},
    };
    for (const Case& c : cases) {
        Sm2Key key = Sm2Generate();
        Bytes cipher;
        ASSERT_TRUE(Sm2Encrypt(wrap_pub, key.d, &cipher));
        ASSERT_EQ(cipher.size(), 128u);
        if (c.form == 1) {
            cipher = Bytes(cipher.begin(), cipher.begin() + 64) + Bytes(cipher.begin() + 96, cipher.end()) +
                     Bytes(cipher.begin() + 64, cipher.begin() + 96);
        } else if (c.form == 2) {
            cipher.pop_back();
        }
        Bytes before = r.Ok({0x80, 0x37, 0x00, 0x00, 0x02, 0x80, 0x03}, false);
        EXPECT_EQ(r.SwOf(command(c.b, c.f1, cipher), false), c.sw) << c.what;
        Bytes after = r.Ok({0x80, 0x37, 0x00, 0x00, 0x02, 0x80, 0x03}, false);
        if (c.sw == 0x9000) {
            EXPECT_EQ(after, (Bytes{0x03, 0x01, 0x00, 0x01} + key.pub)) << c.what;
        } else {
            EXPECT_EQ(after, before) << c.what;
        }
    }
}

TEST(VtokenEngines, StreamingSm2EncryptionAndDecryption) {
    KeyRig r(kVersionC);
    Bytes pub = PubOf(r.Generate(0x01, 5));
    Sm2Key own = Sm2Generate();
    // The card's private key is not visible; check encryption by decrypting
    // on the card, and with OpenSSL under a key we hold (imported by write).
    ASSERT_EQ(r.SwOf({0x00, 0xA4, 0x00, 0x00, 0x02, 0x80, 0x06}, false), 0x9000);
    ASSERT_EQ(r.SwOf(Bytes{0x00, 0xD6, 0x00, 0x00, 0x44, 0x03, 0x01, 0x00, 0x01} + own.pub, false), 0x9000);
    Bytes msg = RandomBytes(200);
    // Host driving pattern: first 32 bytes phase 1, middle phase 0, final
    // phase 2 with at least 32 bytes.
    Bytes ct = r.Ok(Bytes{0x80, 0x32, 0x01, 0x00, 0x22} + Bytes(msg.begin(), msg.begin() + 32) + Bytes{0x80, 0x06}, false);
    ASSERT_EQ(ct.size(), 96u);
    ct = ct + r.Ok(Bytes{0x80, 0x32, 0x00, 0x00, 0x40} + Bytes(msg.begin() + 32, msg.begin() + 96), false);
    ct = ct + r.Ok(Bytes{0x80, 0x32, 0x02, 0x00, 0x68} + Bytes(msg.begin() + 96, msg.end()), false);
    ASSERT_EQ(ct.size(), msg.size() + 96);
    // C1 || C2 || C3 -> OpenSSL wants C1 || C3 || C2.
    Bytes c1c3c2 = Bytes(ct.begin(), ct.begin() + 64) + Bytes(ct.end() - 32, ct.end()) +
                   Bytes(ct.begin() + 64, ct.end() - 32);
    Bytes back;
    ASSERT_TRUE(OracleSm2Decrypt(own.d, c1c3c2, &back));
    EXPECT_EQ(back, msg);
    // Single phase, then decryption on the card of data for its own key.
    Bytes small = RandomBytes(20);
    Bytes one = r.Ok(Bytes{0x80, 0x32, 0x03, 0x00, 0x16} + small + Bytes{0x80, 0x05}, false);
    ASSERT_EQ(one.size(), small.size() + 96);
    Bytes plain = r.Ok(KeyRig::Ext({0x80, 0x34, 0x03, 0x00}, one + Bytes{0x90, 0x05}), true);
    EXPECT_EQ(plain, small);
    // Streamed decryption of OpenSSL-independent ciphertext made by our own
    // encryption for the card's key: phases 1 (32) / 0 / 2 (>= 32).
    Bytes big = RandomBytes(500), c;
    ASSERT_TRUE(Sm2Encrypt(pub, big, &c));
    Bytes c123 = Bytes(c.begin(), c.begin() + 64) + Bytes(c.begin() + 96, c.end()) + Bytes(c.begin() + 64, c.begin() + 96);
    Bytes out = r.Ok(Bytes{0x80, 0x34, 0x01, 0x00, 0x22} + Bytes(c123.begin(), c123.begin() + 32) + Bytes{0x90, 0x05}, true);
    out = out + r.Ok(KeyRig::Ext({0x80, 0x34, 0x00, 0x00}, Bytes(c123.begin() + 32, c123.begin() + 416)), true);
    out = out + r.Ok(KeyRig::Ext({0x80, 0x34, 0x02, 0x00}, Bytes(c123.begin() + 416, c123.end())), true);
    EXPECT_EQ(r.last_sw, 0x9000);
    EXPECT_EQ(out, big);
    // A changed C3 is caught at the last phase.
    Bytes bad = one;
    bad.back() ^= 1;
    EXPECT_EQ(r.SwOf(KeyRig::Ext({0x80, 0x34, 0x03, 0x00}, bad + Bytes{0x90, 0x05}), true), 0x6A80);
    EXPECT_EQ(r.SwOf({0x80, 0x32, 0x00, 0x00, 0x01, 0x00}, false), 0x6985);
}

}  // namespace
}  // namespace vtoken
