// Card command set of the virtual token: data objects, files, PINs, keys,
// signing, key installation, erase and personalisation. Signatures and
// ciphertexts are checked with OpenSSL's own RSA, SM2 and ciphers.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/vtoken/oracle.h"
#include "tests/vtoken/test_util.h"

namespace vtoken {
namespace {

// SELECT by a two-byte file id, high byte first.
Bytes Select(uint16_t fid) { return {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}; }
// Wraps a tag-length-value in the data-object command with Lc set to its size. Callers must keep
// it under 256, because Lc is one byte.
Bytes Obj(Bytes tag_and_value) {
    Bytes c{0x80, 0x33, 0x00, 0x00, static_cast<uint8_t>(tag_and_value.size())};
    return c + tag_and_value;
}
// Asks for an object by sending its tag with n zero bytes as the value. For example, Zeros(0xB3,
// 8) gives 80 33 00 00 0A B3 08 followed by 8 zeros.
Bytes Zeros(uint8_t tag, uint8_t n) {
    Bytes v{tag, n};
    v.resize(2u + n, 0);
    return Obj(v);
}

TEST(VtokenObjects, IdentityAndSettings) {
    Rig r(kVersionC);
    // The 0xB3 object's answer depends on the requested length: 8 and 4 return different contents,
    // and 5 is refused with 0x6700.
    Bytes d = r.Ok(Zeros(0xB3, 8), false);
    EXPECT_EQ(d, (Bytes{0xB3, 0x08, 0x20, 0x24, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}));
    d = r.Ok(Zeros(0xB3, 4), false);
    EXPECT_EQ(d, (Bytes{0xB3, 0x04, 0x00, 0x00, 16031 >> 8, 16031 & 0xFF}));
    d = r.Ok(Zeros(0xBB, 10), false);
    EXPECT_EQ(d, (Bytes{0xBB, 0x0A, 0x08, 0x00, 0x08, 0x00, 0x80, 0, 0, 0, 0, 0}));
    d = r.Ok(Zeros(0xB6, 12), false);
    ASSERT_EQ(d.size(), 14u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 6), (Bytes{0xB6, 0x0C, 0x00, 0x01, 0x00, 0x08}));
    // Bytes 6 to 13 of the 0xB6 reply must equal the first 8 bytes of SHA-256 over the serial that
    // 0xD1 returns.
    Bytes h = Digest("SHA256", reinterpret_cast<const uint8_t*>("VT00000001"), 10);
    EXPECT_EQ(Bytes(d.begin() + 6, d.end()), Bytes(h.begin(), h.begin() + 8));
    d = r.Ok(Zeros(0xD1, 10), false);
    EXPECT_EQ(std::string(d.begin() + 2, d.end()), "VT00000001");
    EXPECT_EQ(r.Ok(Zeros(0xD5, 2), false), (Bytes{0xD5, 0x02, 0x00, 120}));
    // Writing 0x012C (300) through 0xD4 replaces the 120 that 0xD5 reported before.
    EXPECT_EQ(r.SwOf(Obj({0xD4, 0x02, 0x01, 0x2C}), false), 0x9000);
    EXPECT_EQ(r.Ok(Zeros(0xD5, 2), false), (Bytes{0xD5, 0x02, 0x01, 0x2C}));
    EXPECT_EQ(r.SwOf(Zeros(0xD2, 24), false), 0x9000);
    // The unblocked state of PIN 1; the PIN tests compare its last byte after the PIN has been
    // blocked.
    EXPECT_EQ(r.Ok(Obj({0xB9, 0x04, 0x01, 0, 0, 0}), false), (Bytes{0xB9, 0x04, 0x01, 0, 0, 0x66}));
    // Asking for PIN 3 state is refused with 0x6A88.
    EXPECT_EQ(r.SwOf(Obj({0xB9, 0x04, 0x03, 0, 0, 0}), false), 0x6A88);
    EXPECT_EQ(r.SwOf(Zeros(0xB3, 5), false), 0x6700);
    // Charset and language.
    EXPECT_EQ(r.Ok({0x80, 0x36, 0x03, 0x03, 0x00}, false), (Bytes{0x00, 0x01}));
    EXPECT_EQ(r.Ok({0x80, 0x36, 0x03, 0x01, 0x00}, false), (Bytes{0x00, 0x01, 0x02}));
    EXPECT_EQ(r.SwOf({0x80, 0x36, 0x02, 0x02, 0x01, 0x02}, false), 0x9000);
    EXPECT_EQ(r.SwOf({0x80, 0x36, 0x02, 0x01, 0x01, 0x03}, false), 0x6A80);
    EXPECT_EQ(r.Ok({0x80, 0x36, 0x03, 0x03, 0x00}, false), (Bytes{0x00, 0x02}));
}

TEST(VtokenObjects, ChallengeLengths) {
    Rig r(kVersionA);
    // Le 0x10 and 0x20 give 16 and 32 bytes; 0x21 (33) and 0 are both refused.
    EXPECT_EQ(r.Ok({0x00, 0x84, 0x00, 0x00, 0x10}, false).size(), 16u);
    EXPECT_EQ(r.Ok({0x00, 0x84, 0x00, 0x00, 0x20}, false).size(), 32u);
    EXPECT_EQ(r.SwOf({0x00, 0x84, 0x00, 0x00, 0x21}, false), 0x6700);
    EXPECT_EQ(r.SwOf({0x00, 0x84, 0x00, 0x00, 0x00}, false), 0x6700);
}

// A status-word fault answers the n-th command and, with a repeat count,
// that many commands in a row without running them; the one after runs.
TEST(VtokenObjects, StatusWordFaultRepeats) {
    Rig r(kVersionC);
    Faults& f = r.card->faults();
    // Commands count from 1, so the fault answers commands 2, 3 and 4 with 0x6FF2, and command 5
    // runs normally.
    f.sw_at_command = 2;
    f.sw = 0x6FF2;
    f.sw_repeat = 3;
    const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
    EXPECT_EQ(r.SwOf(challenge, false), 0x9000);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.SwOf(challenge, false), 0x6FF2) << i;
    }
    EXPECT_EQ(r.SwOf(challenge, false), 0x9000);
    EXPECT_EQ(r.SwOf(Select(0x1000), false), 0x9000);
    // With an instruction byte, only those commands count and are answered.
    f.sw_at_command = 1;
    f.sw = 0x6A80;
    f.sw_repeat = 2;
    f.sw_ins = 0x84;
    EXPECT_EQ(r.SwOf(Select(0x1000), false), 0x9000);
    EXPECT_EQ(r.SwOf(challenge, false), 0x6A80);
    EXPECT_EQ(r.SwOf(Select(0x1000), false), 0x9000);
    EXPECT_EQ(r.SwOf(challenge, false), 0x6A80);
    EXPECT_EQ(r.SwOf(challenge, false), 0x9000);
}

TEST(VtokenFiles, SelectReadWriteBounds) {
    Rig r(kVersionC);
    // Reading with no file selected fails with 0x6986.
    EXPECT_EQ(r.SwOf({0x00, 0xB0, 0x00, 0x00, 0x10}, false), 0x6986);
    EXPECT_EQ(r.SwOf(Select(0x1234), false), 0x6A82);
    ASSERT_EQ(r.SwOf(Select(0x1000), false), 0x9000);
    // Each case is an APDU and the status it must give against file 0x1000. Offsets come from P1
    // and P2; the first case writes 1 2 3 at offset 5.
    struct {
        Bytes apdu;
        uint16_t sw;
    } cases[] = {
        {{0x00, 0xD6, 0x00, 0x05, 0x03, 1, 2, 3}, 0x9000},
        {{0x00, 0xB0, 0x0B, 0xFF, 0x01}, 0x9000},             // last byte of 3072
        {{0x00, 0xB0, 0x0C, 0x00, 0x01}, 0x6B00},             // offset at the end
        {{0x00, 0xB0, 0x0B, 0xFF, 0x02}, 0x6700},             // runs past the end
        {{0x80, 0xB0, 0x00, 0x00, 0x00, 0x08, 0x01}, 0x6700},  // above the read block
        {{0x80, 0xB0, 0x00, 0x00, 0x08, 0x00}, 0x6700},       // long read in short form
        {{0x00, 0xD6, 0x0C, 0x00, 0x01, 0x00}, 0x6B00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.SwOf(c.apdu, false), c.sw);
    }
    // Reading 5 bytes from offset 4 returns the three bytes written at offset 5 with zeros on
    // either side, so unwritten bytes read as zero.
    EXPECT_EQ(r.Ok({0x00, 0xB0, 0x00, 0x04, 0x05}, false), (Bytes{0, 1, 2, 3, 0}));
    // Private key files are never readable and need the PIN to write.
    ASSERT_EQ(r.SwOf(Select(0x9003), false), 0x9000);
    EXPECT_EQ(r.SwOf({0x00, 0xB0, 0x00, 0x00, 0x04}, false), 0x6982);
    // A private-key record starting with 0x85 is still refused before the PIN is verified.
    EXPECT_EQ(r.SwOf({0x00, 0xD6, 0x00, 0x00, 0x04, 0x85, 0x00, 0x80, 0x00}, false), 0x6982);
    ASSERT_EQ(r.host->Connect(), 0u);
    ASSERT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x9000);
    ASSERT_EQ(r.SwOf(Select(0x9003), false), 0x9000);
    // Once the PIN is verified, the card checks the record's first byte: 0x77 is refused with
    // 0x6A80, while 0x85 is accepted.
    EXPECT_EQ(r.SwOf({0x00, 0xD6, 0x00, 0x00, 0x04, 0x77, 0x00, 0x80, 0x00}, false), 0x6A80);
    EXPECT_EQ(r.SwOf({0x00, 0xD6, 0x00, 0x00, 0x04, 0x85, 0x00, 0x80, 0x00}, false), 0x9000);
}

TEST(VtokenFiles, StrictAccessProfile) {
    Rig r(kVersionC);
    // In the strict profile, writing public file 0x8001 and generating a key both fail with 0x6982
    // until PIN 1 is verified, even when wrapped.
    r.card->SetAccess(Access::kStrict);
    ASSERT_EQ(r.host->Connect(), 0u);
    ASSERT_EQ(r.SwOf(Select(0x8001), false), 0x9000);
    EXPECT_EQ(r.SwOf({0x00, 0xD6, 0x00, 0x00, 0x01, 0x02}, false), 0x6982);
    EXPECT_EQ(r.SwOf({0x80, 0x46, 0x01, 0x10, 0x04, 0x80, 0x01, 0x90, 0x01}, true), 0x6982);
    ASSERT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x9000);
    EXPECT_EQ(r.SwOf({0x00, 0xD6, 0x00, 0x00, 0x01, 0x02}, false), 0x9000);
    ASSERT_EQ(r.SwOf(Select(0x9001), false), 0x9000);
    Bytes rec{0x00, 0xD6, 0x00, 0x00, 0x04, 0x85, 0x00, 0x80, 0x00};
    EXPECT_EQ(r.SwOf(rec, false), 0x6982);  // private records only under secure messaging
    EXPECT_EQ(r.SwOf(rec, true), 0x9000);
    // The secret area: reads and writes only under secure messaging.
    ASSERT_EQ(r.SwOf(Select(0x1000), false), 0x9000);
    EXPECT_EQ(r.SwOf({0x00, 0xB0, 0x00, 0x00, 0x10}, false), 0x6982);
    EXPECT_EQ(r.SwOf({0x00, 0xB0, 0x00, 0x00, 0x10}, true), 0x9000);
    EXPECT_EQ(r.SwOf({0x00, 0xD6, 0x00, 0x00, 0x01, 0x02}, false), 0x6982);
    EXPECT_EQ(r.SwOf({0x00, 0xD6, 0x00, 0x00, 0x01, 0x02}, true), 0x9000);
}

class VtokenPins : public ::testing::TestWithParam<uint16_t> {};

TEST_P(VtokenPins, TriesBlockingAndButtonAfterErrors) {
    Rig r(GetParam());
    ASSERT_EQ(r.host->Connect(), 0u);
    // Six wrong tries report 5 down to 0 tries left in the low nibble of 0x63Cx, and after the
    // last one the PIN is blocked.
    for (int left = 5; left >= 0; --left) {
        EXPECT_EQ(r.host->VerifyPin(1, "wrongpin"), 0x63C0 | left);
    }
    EXPECT_FALSE(r.card->PinVerified(1));
    // The card asked for the button with 0x90 | tries left at 3, 2 and 1.
    EXPECT_EQ(r.card->TakePrompts(), (std::vector<uint8_t>{0x93, 0x92, 0x91}));
    // Once blocked, even the factory PIN and a PIN change give 0x6983.
    EXPECT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x6983);
    EXPECT_EQ(r.host->ChangePin(1, kFactoryPin, "12345678"), 0x6983);
    // The last byte of the state reads 0x60 here, against 0x66 for an unblocked PIN.
    EXPECT_EQ(r.Ok(Obj({0xB9, 0x04, 0x01, 0, 0, 0}), false), (Bytes{0xB9, 0x04, 0x01, 0, 0, 0x60}));
}

TEST_P(VtokenPins, ChangeAndVerify) {
    Rig r(GetParam());
    ASSERT_EQ(r.host->Connect(), 0u);
    // A failed change spends a try just as a failed verify does (0x63C5, then 0x63C4). After the
    // change succeeds, a wrong verify is back at 0x63C5, so the counter was reset.
    EXPECT_EQ(r.host->VerifyPin(1, "wrongpin"), 0x63C5);
    EXPECT_EQ(r.host->ChangePin(1, "notthepin", "12345678"), 0x63C4);
    EXPECT_EQ(r.host->ChangePin(1, kFactoryPin, "12345678"), 0x9000);
    EXPECT_EQ(r.card->TakePrompts().back(), kPromptPinChange);
    EXPECT_TRUE(r.card->PinVerified(1));
    // After the change, the PIN-state reply ends in 0x01 instead of 0x00.
    EXPECT_EQ(r.Ok({0x80, 0x33, 0x00, 0x00, 0x07, 0xB9, 0x05, 0x01, 0, 0, 0, 0}, true),
              (Bytes{0xB9, 0x05, 0x01, 0, 0, 0x66, 0x01}));
    EXPECT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x63C5);
    EXPECT_EQ(r.host->VerifyPin(1, "12345678"), 0x9000);
    // The other PIN is separate.
    EXPECT_EQ(r.host->VerifyPin(2, kFactoryPin), 0x9000);
    // The state survives a save and load.
    Bytes state = r.card->SaveState();
    CardConfig cfg;
    cfg.version = GetParam();
    Card other(cfg);
    ASSERT_TRUE(other.LoadState(state));
    EXPECT_EQ(other.SaveState(), state);
    EXPECT_FALSE(other.LoadState(Bytes(state.begin(), state.end() - 1)));
}

TEST_P(VtokenPins, ChallengeIsSingleUse) {
    Rig r(GetParam());
    ASSERT_EQ(r.host->Connect(), 0u);
    // The verify response is 16 bytes from kVersionNewPins onward and 8 bytes before it.
    Bytes v = GetParam() >= kVersionNewPins ? Bytes{0x80, 0x82, 0x00, 0x01, 0x10} + Bytes(16, 0)
                                            : Bytes{0x80, 0x82, 0x00, 0x01, 0x08} + Bytes(8, 0);
    EXPECT_EQ(r.SwOf(v, true), 0x6985);  // no challenge
    r.Ok({0x00, 0x84, 0x00, 0x00, 0x08}, false);
    // An 8-byte challenge does not match the 16-byte one the card needs, and it is spent by this
    // failed attempt.
    EXPECT_EQ(r.SwOf(v, true), 0x6985);  // challenge of the wrong length, now consumed
    r.Ok({0x00, 0x84, 0x00, 0x00, 0x10}, false);
    // With a 16-byte challenge the zero response is checked and counts as a wrong try. Either way,
    // the challenge is gone afterwards.
    EXPECT_EQ(r.SwOf(v, true), 0x63C5);
    EXPECT_FALSE(r.card->HasChallenge());
}

INSTANTIATE_TEST_SUITE_P(Profiles, VtokenPins, ::testing::Values(kVersionA, kVersionB, kVersionC));

// Connects and verifies PIN 1 for every key test. It uses EXPECT because gtest's ASSERT cannot be
// used in a constructor.
struct KeyRig : Rig {
    explicit KeyRig(uint16_t v) : Rig(v) {
        EXPECT_EQ(host->Connect(), 0u);
        EXPECT_EQ(host->VerifyPin(1, kFactoryPin), 0x9000);
    }
    // The size code goes in P2. Key slot k is named twice: as 0x80 k for the public record and
    // 0x90 k for the private one, which match files 0x800k and 0x900k as the import test uses
    // them.
    Bytes Generate(uint8_t size_code, uint8_t k) {
        return Ok({0x80, 0x46, 0x01, size_code, 0x04, 0x80, k, 0x90, k}, true);
    }
    // P2 selects the hash id. The body holds the private key reference under C0 and the hash under
    // C1, sent with a three-byte Lc of 00 00 length.
    Bytes Sign(uint8_t hid, uint8_t k, const Bytes& hash) {
        Bytes body = Bytes{0xC0, 0x02, 0x90, k, 0xC1, static_cast<uint8_t>(hash.size())} + hash;
        Bytes cmd{0x80, 0x38, 0x01, hid, 0x00, 0x00, static_cast<uint8_t>(body.size())};
        return Ok(cmd + body, true);
    }
};

TEST(VtokenKeys, RsaGenerateExportSignAndOperate) {
    KeyRig r(kVersionB);
    // Size code 0x10 makes a 128-byte modulus and 0x30 a 256-byte one; the keys go into slots 2
    // and 3.
    for (uint8_t code : {0x10, 0x30}) {
        uint8_t k = code == 0x10 ? 2 : 3;
        Bytes rec = r.Generate(code, k);
        ASSERT_EQ(r.last_sw, 0x9000);
        size_t mod = code == 0x10 ? 128 : 256;
        // The public record is 4 header bytes, the modulus and a 4-byte exponent, so it is modulus
        // + 8 bytes. Header bytes 1 and 2 hold the modulus length.
        ASSERT_EQ(rec.size(), mod + 8);
        EXPECT_EQ(rec[0], 0x02);
        EXPECT_EQ(size_t(rec[1] << 8 | rec[2]), mod);
        Bytes n(rec.begin() + 4, rec.begin() + 4 + static_cast<long>(mod)), e(rec.end() - 4, rec.end());
        EXPECT_EQ(e, (Bytes{0, 1, 0, 1}));
        // Reading the public record back returns exactly the bytes that generation returned.
        EXPECT_EQ(r.Ok({0x80, 0x37, 0x00, 0x00, 0x02, 0x80, k}, false), rec);
        struct {
            uint8_t hid;
            const char* md;
            size_t len;
        } hashes[] = {{0, "SHA1", 20}, {1, "SHA256", 32}, {2, "SHA384", 48}, {3, "SHA512", 64},
                      {4, "MD5", 16},  {6, "SM3", 32}, {5, nullptr, 36},   {0x81, nullptr, 10}};
        for (const auto& h : hashes) {
            Bytes hash = RandomBytes(h.len);
            Bytes sig = r.Sign(h.hid, k, hash);
            ASSERT_EQ(r.last_sw, 0x9000) << int(h.hid);
            if (h.hid == 6) {
                // OpenSSL's RSA knows no SM3 DigestInfo; rebuild it by hand.
                Bytes em;
                ASSERT_TRUE(RsaPublic(n, e, sig, &em));
                Bytes tail = Bytes{0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01,
                                   0x83, 0x11, 0x05, 0x00, 0x04, 0x20} + hash;
                // The recovered block must end in the SM3 DigestInfo followed by the hash.
                EXPECT_EQ(Bytes(em.end() - static_cast<long>(tail.size()), em.end()), tail);
                EXPECT_TRUE(OracleRsaVerify(n, e, nullptr, tail, sig));
            } else {
                EXPECT_TRUE(OracleRsaVerify(n, e, h.md, hash, sig)) << int(h.hid);
            }
        }
        // 31 bytes under the SHA-256 id is the wrong length, so the card returns no data and
        // 0x6700.
        EXPECT_TRUE(r.Sign(1, k, RandomBytes(31)).empty());
        EXPECT_EQ(r.last_sw, 0x6700);
        // Raw public then private operation gives the input back.
        Bytes x = RandomBytes(mod);
        // A small top byte keeps x below a full-length modulus, so the public then private raw
        // operations return x unchanged.
        x[0] = 0x01;
        // The public operation goes plain, while the private one (0x8A) is sent wrapped; both use
        // the extended length form.
        Bytes enc = r.Ok(Bytes{0x80, 0x86, 0x80, k, 0x00, static_cast<uint8_t>(mod >> 8), static_cast<uint8_t>(mod)} + x, false);
        ASSERT_EQ(r.last_sw, 0x9000);
        Bytes dec = r.Ok(Bytes{0x80, 0x8A, 0x90, k, 0x00, static_cast<uint8_t>(mod >> 8), static_cast<uint8_t>(mod)} + enc, true);
        EXPECT_EQ(dec, x);
    }
    // The 2048-bit generation answered one busy frame before its reply.
    EXPECT_EQ(r.host->busy_frames, 1);
    // An empty slot, and a slot that does not exist.
    EXPECT_EQ(r.SwOf({0x80, 0x37, 0x00, 0x00, 0x02, 0x80, 0x07}, false), 0x6A88);
    EXPECT_EQ(r.SwOf({0x80, 0x46, 0x01, 0x10, 0x04, 0x80, 0x10, 0x90, 0x10}, true), 0x6A82);
    EXPECT_EQ(r.SwOf({0x80, 0x46, 0x01, 0x20, 0x04, 0x80, 0x01, 0x90, 0x01}, true), 0x6A86);
    // Without the PIN nothing private happens.
    Bytes atr;
    // A reset clears PIN verification, so signing with key 2 now returns nothing and 0x6982.
    ASSERT_EQ(r.host->Reset(&atr), 0u);
    EXPECT_TRUE(r.Sign(1, 2, RandomBytes(32)).empty());
    EXPECT_EQ(r.last_sw, 0x6982);
}

TEST(VtokenKeys, Sm2GenerateSignVerify) {
    KeyRig r(kVersionC);
    // Size code 0x01 makes an SM2 key in slot 4. The record is a 4-byte header plus the 64-byte
    // public key.
    Bytes rec = r.Generate(0x01, 4);
    ASSERT_EQ(r.last_sw, 0x9000);
    ASSERT_EQ(rec.size(), 68u);
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), (Bytes{0x03, 0x01, 0x00, 0x01}));
    Bytes pub(rec.begin() + 4, rec.end());
    EXPECT_EQ(r.Ok({0x80, 0x37, 0x00, 0x00, 0x02, 0x80, 0x04}, false), rec);
    Bytes e = RandomBytes(32);
    // Lc 0x22 (34) is the 32-byte e followed by the key reference 90 04; the reply is the
    // signature checked against the public key.
    Bytes rs = r.Ok(Bytes{0x80, 0x3A, 0x03, 0x00, 0x22} + e + Bytes{0x90, 0x04}, true);
    ASSERT_EQ(r.last_sw, 0x9000);
    EXPECT_TRUE(OracleSm2Verify(pub, e, rs));
    // The generic sign command with hash id 6 also yields a valid SM2 signature for the same key.
    Bytes rs2 = r.Sign(6, 4, e);
    EXPECT_TRUE(OracleSm2Verify(pub, e, rs2));
    // Lc 0x62 (98) is e (32), the signature (64) and the public reference 80 04 (2). Flipping one
    // signature bit must make verification fail with 0x6A80.
    EXPECT_EQ(r.SwOf(Bytes{0x80, 0x30, 0x03, 0x00, 0x62} + e + rs + Bytes{0x80, 0x04}, false), 0x9000);
    rs[5] ^= 1;
    EXPECT_EQ(r.SwOf(Bytes{0x80, 0x30, 0x03, 0x00, 0x62} + e + rs + Bytes{0x80, 0x04}, false), 0x6A80);
    // The SM2 sign command is refused with 0x6A86 for P1 2.
    EXPECT_EQ(r.SwOf(Bytes{0x80, 0x3A, 0x02, 0x00, 0x22} + e + Bytes{0x90, 0x04}, true), 0x6A86);
    // Profile A has no SM2.
    KeyRig a(kVersionA);
    // Profile A refuses SM2 generation with 0x6A86.
    EXPECT_EQ(a.SwOf({0x80, 0x46, 0x01, 0x01, 0x04, 0x80, 0x01, 0x90, 0x01}, true), 0x6A86);
}

TEST(VtokenKeys, ImportedRsaRecordSigns) {
    KeyRig r(kVersionC);
    // The key goes into files 0x8005 and 0x9005, so it signs as key 5. The public record carries
    // the 0x0080 modulus length; the private one holds the CRT parts after an 0x85 header.
    RsaKey key = RsaGenerate(1024);
    Bytes pub = Bytes{0x02, 0x00, 0x80, 0x00} + key.n + key.e;
    Bytes pri = Bytes{0x85, 0x00, 0x80, 0x00} + key.p + key.q + key.dp + key.dq + key.qinv;
    ASSERT_EQ(r.SwOf(Select(0x8005), false), 0x9000);
    ASSERT_EQ(r.SwOf(Bytes{0x80, 0xD6, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(pub.size())} + pub, false), 0x9000);
    ASSERT_EQ(r.SwOf(Select(0x9005), false), 0x9000);
    // Written in two short chunks, as the short UPDATE BINARY path does.
    Bytes first(pri.begin(), pri.begin() + 255), rest(pri.begin() + 255, pri.end());
    ASSERT_EQ(r.SwOf(Bytes{0x00, 0xD6, 0x00, 0x00, 0xFF} + first, true), 0x9000);
    ASSERT_EQ(r.SwOf(Bytes{0x00, 0xD6, 0x00, 0xFF, static_cast<uint8_t>(rest.size())} + rest, true), 0x9000);
    Bytes hash = RandomBytes(32);
    Bytes sig = r.Sign(1, 5, hash);
    EXPECT_TRUE(OracleRsaVerify(key.n, key.e, "SHA256", hash, sig));
}

TEST(VtokenKeys, EraseZeroesKeysAndRanges) {
    KeyRig r(kVersionC);
    // Generates key 1, then writes 1 2 3 4 at offsets 0x0200 and 0x0400 of file 0x5555.
    r.Generate(0x10, 1);
    ASSERT_EQ(r.SwOf(Select(0x5555), false), 0x9000);
    ASSERT_EQ(r.SwOf(Bytes{0x00, 0xD6, 0x02, 0x00, 0x04, 1, 2, 3, 4}, false), 0x9000);
    ASSERT_EQ(r.SwOf(Bytes{0x00, 0xD6, 0x04, 0x00, 0x04, 1, 2, 3, 4}, false), 0x9000);
    // The erase data is key references 80 01 90 01, then a 2-byte offset and a 2-byte length. One
    // range byte is too short (0x6700), and offset 0x4000 is out of range (0x6B00). Offset 0x0200
    // with length 0x0200 covers 0x0200 to 0x03FF, which leaves the write at 0x0400 in place.
    EXPECT_EQ(r.SwOf({0x80, 0x39, 0x00, 0x00, 0x05, 0x80, 0x01, 0x90, 0x01, 0x00}, false), 0x6700);
    EXPECT_EQ(r.SwOf({0x80, 0x39, 0x00, 0x00, 0x08, 0x80, 0x01, 0x90, 0x01, 0x40, 0x00, 0x00, 0x01}, false), 0x6B00);
    EXPECT_EQ(r.SwOf({0x80, 0x39, 0x00, 0x00, 0x08, 0x80, 0x01, 0x90, 0x01, 0x02, 0x00, 0x02, 0x00}, false), 0x9000);
    EXPECT_EQ(r.card->TakePrompts().back(), kPromptErase);
    // Erase removed key 1 as well as zeroing the range.
    EXPECT_EQ(r.SwOf({0x80, 0x37, 0x00, 0x00, 0x02, 0x80, 0x01}, false), 0x6A88);
    EXPECT_EQ(r.Ok({0x00, 0xB0, 0x02, 0x00, 0x04}, false), Bytes(4, 0));
    EXPECT_EQ(r.Ok({0x00, 0xB0, 0x04, 0x00, 0x04}, false), (Bytes{1, 2, 3, 4}));
}

TEST(VtokenKeys, InstallKeyAndSymmetricCipher) {
    Rig r(kVersionC);
    ASSERT_EQ(r.host->Connect(), 0u);
    Bytes k16 = RandomBytes(16), k8 = RandomBytes(8);
    // Each installed key is later used by the id in the first argument, which the cipher command
    // takes in P2.
    EXPECT_EQ(r.host->InstallKey(0xF0, 14, 0, k16), 0x9000);
    EXPECT_EQ(r.host->InstallKey(0x01, 14, 1, k8), 0x9000);
    EXPECT_EQ(r.host->InstallKey(0x02, 14, 2, k16), 0x9000);
    EXPECT_EQ(r.host->InstallKey(0x00, 0, 0, k16), 0x9000);  // default transport key
    EXPECT_EQ(r.host->InstallKey(0x03, 14, 3, k16), 0x9000);
    Bytes data = RandomBytes(32), iv8 = RandomBytes(8), iv16 = RandomBytes(16), want;
    // 3DES ECB and CBC against OpenSSL.
    ASSERT_TRUE(Cipher("DES-EDE-ECB", true, k16, {}, data, &want));
    // P1 0x00 is ECB encryption. P1 0x42 and 0x43 are CBC encryption and decryption with the IV in
    // front, and Lc 0x28 (40) is the 8-byte IV plus 32 data bytes.
    EXPECT_EQ(r.Ok(Bytes{0x80, 0xF8, 0x00, 0xF0, 0x20} + data, false), want);
    ASSERT_TRUE(Cipher("DES-EDE-CBC", true, k16, iv8, data, &want));
    EXPECT_EQ(r.Ok(Bytes{0x80, 0xF8, 0x42, 0xF0, 0x28} + iv8 + data, false), want);
    EXPECT_EQ(r.Ok(Bytes{0x80, 0xF8, 0x43, 0xF0, 0x28} + iv8 + want, false), data);
    // Single DES: EDE with equal halves.
    ASSERT_TRUE(Cipher("DES-EDE-ECB", true, k8 + k8, {}, data, &want));
    EXPECT_EQ(r.Ok(Bytes{0x80, 0xF8, 0x00, 0x01, 0x20} + data, false), want);
    // SM4 stand-in round trip.
    Bytes ct = r.Ok(Bytes{0x80, 0xF8, 0x42, 0x02, 0x30} + iv16 + data, false);
    EXPECT_EQ(r.Ok(Bytes{0x80, 0xF8, 0x43, 0x02, 0x30} + iv16 + ct, false), data);
    // Key 0x03 is refused for this use (0x6A81), 7 bytes is not a whole block (0x6700), and id
    // 0x44 was never installed (0x6A88).
    EXPECT_EQ(r.SwOf(Bytes{0x80, 0xF8, 0x00, 0x03, 0x10} + Bytes(16, 0), false), 0x6A81);
    EXPECT_EQ(r.SwOf(Bytes{0x80, 0xF8, 0x00, 0xF0, 0x07} + Bytes(7, 0), false), 0x6700);
    EXPECT_EQ(r.SwOf(Bytes{0x80, 0xF8, 0x00, 0x44, 0x08} + Bytes(8, 0), false), 0x6A88);
    // P1 as mode | direction, 0x40 only with mode 2: other forms are refused.
    for (uint8_t p1 : {0x02, 0x03, 0x40, 0x41, 0x04, 0x44, 0x82}) {
        EXPECT_EQ(r.SwOf(Bytes{0x80, 0xF8, p1, 0xF0, 0x28} + iv8 + data, false), 0x6A86) << int(p1);
    }
    // Without a 4-byte challenge, and with a broken MAC.
    EXPECT_EQ(r.SwOf(Bytes{0x84, 0xD4, 0x00, 0x00, 0x1C} + Bytes(28, 0), true), 0x6985);
    r.Ok({0x00, 0x84, 0x00, 0x00, 0x04}, false);
    EXPECT_EQ(r.SwOf(Bytes{0x84, 0xD4, 0x00, 0x00, 0x1C} + Bytes(28, 0), true), 0x6988);
    EXPECT_FALSE(r.card->HasChallenge());
}

TEST(VtokenPersonalise, CardBuildsTheImageFromVersion0200) {
    KeyRig r(kVersionC);
    r.Generate(0x10, 1);
    ASSERT_EQ(r.host->ChangePin(1, kFactoryPin, "12345678"), 0x9000);
    // Only 7C 8E is accepted as the personalise argument; 7C 8F is refused with 0x6A86.
    EXPECT_EQ(r.SwOf({0x80, 0xE0, 0x00, 0x00, 0x02, 0x7C, 0x8F}, true), 0x6A86);
    EXPECT_EQ(r.SwOf({0x80, 0xE0, 0x00, 0x00, 0x02, 0x7C, 0x8E}, true), 0x9000);
    EXPECT_EQ(r.card->TakePrompts().back(), kPromptPersonalise);
    // Personalising removes key 1, puts the factory PIN back and clears PIN verification.
    EXPECT_EQ(r.SwOf({0x80, 0x37, 0x00, 0x00, 0x02, 0x80, 0x01}, false), 0x6A88);
    EXPECT_FALSE(r.card->PinVerified(1));
    EXPECT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x9000);
    // Spot-checks fixed offsets of the root image that the card builds itself on this profile.
    const Bytes& root = r.card->files()[kFidRoot];
    EXPECT_EQ(root[0], 1);
    EXPECT_EQ(std::string(root.begin() + 41, root.begin() + 49), "HvkToken");
    EXPECT_EQ(root[151], 0xAA);
    EXPECT_EQ(root[152], 0x55);
    EXPECT_EQ(Bytes(root.begin() + 153, root.begin() + 157), (Bytes{0x08, 0x20, 0x00, 0x02}));
    EXPECT_EQ(Bytes(root.begin() + 481, root.begin() + 483), (Bytes{0xFF, 0x1F}));
    EXPECT_EQ(Bytes(root.begin() + 609, root.begin() + 613), (Bytes{0x01, 0x80, 0xFF, 0x3F}));
    // F001: entry, then the header with the complete-structure flags.
    EXPECT_EQ(Bytes(root.begin() + 1185 + 8, root.begin() + 1185 + 10), (Bytes{0x01, 0xF0}));
    EXPECT_EQ(std::string(root.begin() + 1202 + 4, root.begin() + 1202 + 10), "VToken");
    EXPECT_EQ(Bytes(root.begin() + 1202 + 44, root.begin() + 1202 + 48), (Bytes{0x0D, 0x04, 0x88, 0x00}));
    EXPECT_EQ(Bytes(root.begin() + 1313, root.begin() + 1323),
              (Bytes{0, 0, 0, 0, 0xC0, 0x01, 0, 0, 0x02, 0xF0}));
}

TEST(VtokenPersonalise, OlderCardsLeaveTheImageToTheHost) {
    KeyRig r(kVersionA);
    ASSERT_EQ(r.SwOf(Select(kFidRoot), false), 0x9000);
    // The host writes AA 55 at offset 0x97 (151), where the newer card puts them. Personalising
    // then leaves the root file as kRootSize zeros, so the image is wiped and not built.
    ASSERT_EQ(r.SwOf({0x00, 0xD6, 0x00, 0x97, 0x02, 0xAA, 0x55}, false), 0x9000);
    EXPECT_EQ(r.SwOf({0x80, 0xE0, 0x00, 0x00, 0x02, 0x7C, 0x8E}, true), 0x9000);
    EXPECT_EQ(r.card->files()[kFidRoot], Bytes(kRootSize, 0));
}

}  // namespace
}  // namespace vtoken
