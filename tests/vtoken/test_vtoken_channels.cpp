// Both secure channels from the card's side, checked by a host half that
// runs on OpenSSL's own RSA and SM2.
#include <gtest/gtest.h>

#include "tests/vtoken/test_util.h"

namespace vtoken {
namespace {

// A secure-only read of the PIN-1 state object. The card refuses it plain, so it serves as the
// probe that a session works.
const Bytes kPinState{0x80, 0x33, 0x00, 0x00, 0x07, 0xB9, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};

// Each test in this suite runs once per profile version given to the instantiation.
class VtokenChannel : public ::testing::TestWithParam<uint16_t> {};

// Connect leaves the tag at 0, and the first wrapped Send negotiates; a nonzero tag afterwards
// shows a session was set up.
TEST_P(VtokenChannel, NegotiatesAndRunsWrappedCommands) {
    Rig r(GetParam());
    ASSERT_EQ(r.host->Connect(), 0u);
    Bytes d = r.Ok(kPinState, true);
    ASSERT_EQ(r.last_rc, 0u);
    EXPECT_EQ(r.last_sw, 0x9000);
    EXPECT_EQ(d, (Bytes{0xB9, 0x05, 0x01, 0x00, 0x00, 0x66, 0x00}));
    EXPECT_NE(r.host->tag(), 0u);
    // Plain commands are also accepted wrapped.
    d = r.Ok({0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01}, true);
    // The reply to the 0xBD object carries the card's version, big-endian.
    EXPECT_EQ(d, (Bytes{0xBD, 0x02, static_cast<uint8_t>(GetParam() >> 8), static_cast<uint8_t>(GetParam())}));
    // Two wrapped commands from one host share a single session.
    EXPECT_EQ(r.card->SessionCount(), 1u);
}

TEST_P(VtokenChannel, SecureOnlyCommandsRefusePlain) {
    Rig r(GetParam());
    ASSERT_EQ(r.host->Connect(), 0u);
    const Bytes cmds[] = {
        kPinState,
        {0x80, 0x46, 0x01, 0x10, 0x04, 0x80, 0x00, 0x90, 0x00},
        {0x80, 0x8A, 0x90, 0x00, 0x00, 0x00, 0x01, 0x00},
        {0x80, 0x3A, 0x03, 0x00, 0x01, 0x00},
        {0x80, 0x38, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00},
        {0x80, 0x38, 0x03, 0x00, 0x00},
        {0x80, 0x34, 0x03, 0x00, 0x01, 0x00},
        {0x84, 0xD4, 0x00, 0x00, 0x01, 0x00},
        {0x80, 0x82, 0x00, 0x01, 0x01, 0x00},
        {0x80, 0x24, 0x00, 0x01, 0x01, 0x00},
        {0x80, 0xE0, 0x00, 0x00, 0x02, 0x7C, 0x8E},
    };
    // Each command must be refused with 0x6982 when sent plain. On failure, the instruction byte
    // is printed in hex to name the command.
    for (const Bytes& c : cmds) {
        EXPECT_EQ(r.SwOf(c, false), 0x6982) << std::hex << int(c[1]);
    }
    // Sign control is not secure.
    EXPECT_EQ(r.SwOf({0x80, 0x38, 0x02, 0x81, 0x00}, false), 0x9000);
}

TEST_P(VtokenChannel, UnknownSessionGives6988) {
    Rig r(GetParam());
    ASSERT_EQ(r.host->Connect(), 0u);
    ASSERT_EQ(r.SwOf(kPinState, true), 0x9000);
    // After DropSessions the card no longer knows the host's tag, so wrapped commands fail with
    // 0x6988. ForgetSession makes the host negotiate again.
    r.card->DropSessions();  // the host keeps its tag and never renegotiates
    EXPECT_EQ(r.SwOf(kPinState, true), 0x6988);
    r.host->ForgetSession();
    EXPECT_EQ(r.SwOf(kPinState, true), 0x9000);
}

TEST_P(VtokenChannel, ChallengeSurvivesNegotiation) {
    // GET CHALLENGE goes plain before the first secure command, which then
    // negotiates: the challenge must still be there.
    Rig r(GetParam());
    ASSERT_EQ(r.host->Connect(), 0u);
    // A tag of 0 shows no session yet. VerifyPin fetches its challenge plain, then its secure
    // command negotiates first, so the test passes only if negotiation leaves the challenge in
    // place.
    ASSERT_EQ(r.host->tag(), 0u);
    EXPECT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x9000);
    EXPECT_TRUE(r.card->PinVerified(1));
}

TEST_P(VtokenChannel, LongCommandsAndReplies) {
    Rig r(GetParam());
    ASSERT_EQ(r.host->Connect(), 0u);
    // Selects file 0x5555, which holds the long write and read below.
    ASSERT_EQ(r.SwOf({0x00, 0xA4, 0x00, 0x00, 0x02, 0x55, 0x55}, true), 0x9000);
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    // The length 0x012C is 300, in extended form. Wrapping adds overhead on top of that, which
    // takes the wrapped Lc past 255.
    Bytes write = Bytes{0x80, 0xD6, 0x00, 0x10, 0x00, 0x01, 0x2C} + data;  // Lc >= 256 when wrapped
    EXPECT_EQ(r.SwOf(write, true), 0x9000);
    Bytes back = r.Ok({0x80, 0xB0, 0x00, 0x10, 0x00, 0x01, 0x2C}, true);
    EXPECT_EQ(back, data);
    // The largest wrapped reply: 2045 data bytes on the SM2 channel; the
    // RSA channel carries a whole 2048-byte block.
    bool sm2 = GetParam() >= kVersionSm2Channel;
    size_t most = sm2 ? 2045 : 2048;
    Bytes read{0x80, 0xB0, 0x00, 0x00, 0x00, static_cast<uint8_t>(most >> 8), static_cast<uint8_t>(most)};
    EXPECT_EQ(r.Ok(read, true).size(), most);
    EXPECT_EQ(r.last_sw, 0x9000);
    if (sm2) {
        // Only the low length byte changes, from 0xFD to 0xFE, which asks for 2046 bytes, one more
        // than the SM2 channel carries.
        read[6] = static_cast<uint8_t>(2046 & 0xFF);
        EXPECT_EQ(r.SwOf(read, true), 0x6700);
    }
    // Plain, the whole block fits.
    Bytes plain{0x80, 0xB0, 0x00, 0x00, 0x00, 0x08, 0x00};
    // The length 0x0800 is 2048.
    EXPECT_EQ(r.Ok(plain, false).size(), 2048u);
}

TEST_P(VtokenChannel, SessionsPerHostProcessWithLruEviction) {
    Rig r(GetParam());
    std::vector<std::unique_ptr<HostHalf>> hosts;
    // Each host negotiates its own session. The last of the kMaxSessions + 1 hosts pushes out the
    // least recently used one, which is hosts[0].
    for (size_t i = 0; i < kMaxSessions + 1; ++i) {
        hosts.push_back(std::make_unique<HostHalf>(r.Io()));
        ASSERT_EQ(hosts.back()->Connect(), 0u);
        Bytes d;
        uint16_t sw = 0;
        ASSERT_EQ(hosts.back()->Send(kPinState, true, &d, &sw), 0u);
        ASSERT_EQ(sw, 0x9000);
    }
    EXPECT_EQ(r.card->SessionCount(), kMaxSessions);
    Bytes d;
    uint16_t sw = 0;
    ASSERT_EQ(hosts[0]->Send(kPinState, true, &d, &sw), 0u);
    EXPECT_EQ(sw, 0x6988);  // the oldest session went
    // hosts[1] still works because eviction removed only the oldest session.
    ASSERT_EQ(hosts[1]->Send(kPinState, true, &d, &sw), 0u);
    EXPECT_EQ(sw, 0x9000);
    // A power cycle drops every session.
    r.card->PowerCycle();
    EXPECT_EQ(r.card->SessionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, VtokenChannel, ::testing::Values(kVersionA, kVersionB, kVersionC));

// Lc 0x44 is 68: the 4 prefix bytes plus the host's 64-byte public key. A good request gets a
// 312-byte reply.
TEST(VtokenSm2Channel, NegotiationChecksTheHostKey) {
    Rig r(kVersionC);
    Sm2Key k = Sm2Generate();
    Bytes head{0x80, 0x33, 0x4B, 0x4E, 0x44};
    Bytes good = head + Bytes{0x02, 0x00, 0x00, 0x08} + k.pub;
    EXPECT_EQ(r.Ok(good, false).size(), 312u);
    EXPECT_EQ(r.last_sw, 0x9000);
    Bytes bad_prefix = good;
    // Index 8 is the last of the four prefix bytes.
    bad_prefix[8] = 0x09;
    EXPECT_EQ(r.SwOf(bad_prefix, false), 0x6A80);
    Bytes off_curve = good;
    // Flipping the lowest bit of the key's final coordinate byte moves the point off the curve, so
    // the card rejects the key.
    off_curve.back() ^= 1;
    EXPECT_EQ(r.SwOf(off_curve, false), 0x6A80);
    // Drops the key's last byte and lowers Lc to 0x43 (67), so the command is consistent but one
    // byte short; the card answers 0x6700.
    Bytes short_req(good.begin(), good.end() - 1);
    short_req[4] = 0x43;
    EXPECT_EQ(r.SwOf(short_req, false), 0x6700);
    // The RSA channel does not exist on this card.
    uint8_t t = 0;
    Bytes reply;
    // Frame type 0x20 carries the RSA key exchange, and profile C answers it with 0x6D00.
    ASSERT_EQ(r.host->Exchange(0x20, Bytes(129, 0), &t, &reply), 0u);
    EXPECT_EQ(reply, (Bytes{0x6D, 0x00}));
}

TEST(VtokenSm2Channel, WrongMakerKeyFailsNegotiation) {
    Rig r(kVersionC);
    ASSERT_EQ(r.host->Connect(), 0u);
    // With a different maker key the host cannot accept the card's negotiation reply, so Send
    // fails with kHostMalformed instead of returning a status word.
    r.host->maker_public = Sm2Generate().pub;
    Bytes d;
    uint16_t sw = 0;
    EXPECT_EQ(r.host->Send(kPinState, true, &d, &sw), kHostMalformed);
}

TEST(VtokenSm2Channel, BadWrappingGives6988) {
    Rig r(kVersionC);
    ASSERT_EQ(r.host->Connect(), 0u);
    ASSERT_EQ(r.SwOf(kPinState, true), 0x9000);
    uint32_t tag = r.host->tag();
    Bytes tagb{static_cast<uint8_t>(tag >> 24), static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 8),
               static_cast<uint8_t>(tag)};
    // Ciphertext not a multiple of 16, pad count above 15, garbage padding.
    Bytes cases[] = {
        Bytes{0x80, 0x33, 0x53, 0x4D, 0x17, 0, 0, 0, 0} + tagb + Bytes(15, 0),
        Bytes{0x80, 0x33, 0x53, 0x4D, 0x18, 0, 0, 0, 16} + tagb + Bytes(16, 0),
        Bytes{0x80, 0x33, 0x53, 0x4D, 0x18, 0, 0, 0, 3} + tagb + Bytes(16, 0x11),
    };
    for (const Bytes& c : cases) {
        EXPECT_EQ(r.SwOf(c, false), 0x6988);
    }
}

TEST(VtokenRsaChannel, KeyExchangeChecksItsFrame) {
    Rig r(kVersionA);
    uint8_t t = 0;
    Bytes reply;
    // A 128-byte frame and a 129-byte frame that starts with 0x01 are both refused with 0x6700.
    ASSERT_EQ(r.host->Exchange(0x20, Bytes(128, 0xC1), &t, &reply), 0u);
    EXPECT_EQ(reply, (Bytes{0x67, 0x00}));
    Bytes lead = Bytes{0x01} + Bytes(128, 0xC1);
    ASSERT_EQ(r.host->Exchange(0x20, lead, &t, &reply), 0u);
    EXPECT_EQ(reply, (Bytes{0x67, 0x00}));
    // The SM2 wrapping does not exist on this card.
    EXPECT_EQ(r.SwOf({0x80, 0x33, 0x4B, 0x4E, 0x01, 0x00}, false), 0x6D00);
}

TEST(VtokenRsaChannel, BadPaddingOrTagGives6988) {
    Rig r(kVersionB);
    ASSERT_EQ(r.host->Connect(), 0u);
    ASSERT_EQ(r.SwOf(kPinState, true), 0x9000);
    uint32_t tag = r.host->tag();
    Bytes tagb{static_cast<uint8_t>(tag >> 24), static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 8),
               static_cast<uint8_t>(tag)};
    Bytes other = tagb;
    other[0] ^= 0xFF;
    // Each frame is a first byte, a 4-byte tag and a payload. The cases change the first byte,
    // flip the tag's top byte, or cut the payload to 7 bytes.
    const Bytes cases[] = {Bytes{3} + tagb + Bytes(8, 0x42), Bytes{0} + other + Bytes(8, 0),
                           Bytes{0} + tagb + Bytes(7, 0), Bytes{9} + tagb + Bytes(16, 0)};
    for (const Bytes& c : cases) {
        uint8_t t = 0;
        Bytes reply;
        ASSERT_EQ(r.host->Exchange(0x24, c, &t, &reply), 0u);
        // The card answers every bad frame on frame type 4 with 0x6988 rather than failing the
        // transport.
        EXPECT_EQ(t, 4);
        EXPECT_EQ(reply, (Bytes{0x69, 0x88}));
    }
}

}  // namespace
}  // namespace vtoken
