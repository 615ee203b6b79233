// The transport and the card command set against the virtual token's card
// core, wired straight to a port (no HID, no server): plain and secure
// exchanges on both channels, status frames, device failures, the trace
// policy. Time is simulated, so waits of minutes cost nothing.
#include "libs/config/builtin_keys.h"
#include "tests/slot/loopback_fixture.h"

namespace {

TEST_F(Loopback, BindPicksTheChannelByCardVersion) {
    const struct {
        uint16_t version;
        uint32_t channel;
    } cases[] = {{vtoken::kVersionA, HID_CHANNEL_RSA}, {vtoken::kVersionB, HID_CHANNEL_RSA},
                 {0x0202, HID_CHANNEL_SM2}, {0x0301, HID_CHANNEL_SM2}};
    // Each Open rebinds port 0, so every case checks a fresh binding. Versions A and B must land
    // on the RSA channel, while 0x0202 and 0x0301 must land on the SM2 channel; the port must also
    // record the version and show state '1'.
    for (const auto& c : cases) {
        Open(c.version);
        EXPECT_EQ(HidPortAt(0)->channel, c.channel) << std::hex << c.version;
        EXPECT_EQ(HidPortAt(0)->card_version, c.version);
        EXPECT_EQ(HidPortAt(0)->state, '1');
    }
}

TEST_F(Loopback, PlainDataObjects) {
    Open(vtoken::kVersionC);
    uint8_t serial[10];
    ASSERT_EQ(CosGetSerial(1, serial), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 10), "VT00000001");
    char id[17];
    // The device ID is the uppercase hex of the first 8 bytes of SHA-256 over the 10-byte serial:
    // 16 characters, plus a NUL, filling id[17].
    ASSERT_EQ(CosGetDeviceId(1, id), 0u);
    Bytes digest = vtoken::Digest("SHA256", reinterpret_cast<const uint8_t*>("VT00000001"), 10);
    digest.resize(8);
    std::string want = Hex(digest);
    std::transform(want.begin(), want.end(), want.begin(), ::toupper);
    EXPECT_EQ(std::string(id), want);
    uint32_t build = 0, memory = 0;
    ASSERT_EQ(CosGetVersionNumbers(1, &build, &memory), 0u);
    EXPECT_EQ(build, vtoken::kOsBuild);
    EXPECT_EQ(memory, vtoken::kDataMemory);
    uint16_t version = 0, timeout = 0;
    ASSERT_EQ(CosGetCardVersion(1, &version), 0u);
    EXPECT_EQ(version, 0x0202);
    // Setting 300 and reading it back must give 300, so the time-out survives the round trip
    // unchanged.
    ASSERT_EQ(CosSetTimeout(1, 300), 0u);
    ASSERT_EQ(CosGetTimeout(1, &timeout), 0u);
    EXPECT_EQ(timeout, 300);
    uint8_t left = 0, max = 0;
    // A fresh virtual card reports 6 tries left out of a maximum of 6 for PIN 1.
    ASSERT_EQ(CosGetPinRetry(1, 1, &left, &max), 0u);
    EXPECT_EQ(left, 6);
    EXPECT_EQ(max, 6);
    // Public data objects are traced in full.
    EXPECT_TRUE(TracesContain("PLAINSEND=80330000"));
}

TEST_F(Loopback, ReplyLongerThanTheCallersBufferIsRefusedWithItsLength) {
    Open(vtoken::kVersionC);
    const uint8_t cmd[] = {0x80, 0x33, 0x00, 0x00, 0x0C, 0xD1, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t small[4];
    uint32_t n = sizeof small;
    // The reply is 12 bytes against a 4-byte buffer, so the call fails and n is rewritten to the
    // 12 bytes needed, letting the caller retry with enough room.
    EXPECT_EQ(SlotTransmitApdu(1, small, &n, cmd, sizeof cmd, 0), SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 12u);
    // Slot 0 and slot 13 are both refused as bad arguments before anything is sent.
    EXPECT_EQ(SlotTransmitApdu(0, small, &n, cmd, sizeof cmd, 0), SLOT_E_BAD_ARGUMENT);
    EXPECT_EQ(SlotTransmitApdu(13, small, &n, cmd, sizeof cmd, 0), SLOT_E_BAD_ARGUMENT);
}

TEST_F(Loopback, SecureCommandsOnBothChannels) {
    for (uint16_t v : {vtoken::kVersionA, vtoken::kVersionB, vtoken::kVersionC}) {
        Open(v);
        uint8_t changed = 9;
        ASSERT_EQ(CosGetPinChangeState(1, 1, &changed), 0u) << std::hex << v;
        EXPECT_EQ(changed, 0);
        // The first secure command negotiates a session, leaving a nonzero tag on the port.
        EXPECT_NE(HidPortAt(0)->session.tag, 0u);
        // The card forgets the session: one new negotiation, then success.
        uint32_t tag = HidPortAt(0)->session.tag;
        card_->DropSessions();
        // After DropSessions the stale tag is rejected by the card, and the library must
        // renegotiate exactly once. The new tag differs and the card counts a single session.
        ASSERT_EQ(CosGetPinChangeState(1, 1, &changed), 0u) << std::hex << v;
        EXPECT_NE(HidPortAt(0)->session.tag, tag);
        EXPECT_EQ(card_->SessionCount(), 1u);
    }
}

TEST_F(Loopback, LongSecureCommandsUseTheLongWrapping) {
    // Only versions B and C are exercised here; A is left out of the long wrapping.
    for (uint16_t v : {vtoken::kVersionB, vtoken::kVersionC}) {
        Open(v);
        // Secure, long: a private-key operation on an empty key file is
        // refused by the card, but only after unwrapping 300 bytes.
        Bytes block(300, 0x11);
        uint8_t out[512];
        uint32_t n = sizeof out;
        uint32_t rc = CosPrivateKeyOp(1, 0x9000, block.data(), 300, out, &n);
        // The high half equal to SLOT_CARD_STATUS_BASE shows the card itself answered with a
        // status, rather than the transport failing.
        EXPECT_EQ(rc & 0xFFFF0000u, SLOT_CARD_STATUS_BASE) << std::hex << rc;
        EXPECT_NE(rc, 0x80616988u);
    }
}

TEST_F(Loopback, PinVerificationAndKeyWriteNeverReachTheTrace) {
    Open(vtoken::kVersionA);
    Bytes pin_key = vtoken::Digest("MD5", reinterpret_cast<const uint8_t*>("tarnwick"), 8);
    ASSERT_EQ(CosExternalAuthenticateEx(1, 1, pin_key.data(), 16), 0u);
    EXPECT_TRUE(card_->PinVerified(1));
    Bytes wrong = vtoken::Digest("MD5", reinterpret_cast<const uint8_t*>("tarnwicx"), 8);
    EXPECT_EQ(CosExternalAuthenticateEx(1, 1, wrong.data(), 16), 0x806163C5u);
    // A 15-byte key is refused by the library with SLOT_E_KEY_LENGTH, before any command goes out.
    EXPECT_EQ(CosExternalAuthenticateEx(1, 1, wrong.data(), 15), SLOT_E_KEY_LENGTH);

    Bytes session_key(16);
    for (int i = 0; i < 16; ++i) {
        session_key[i] = static_cast<uint8_t>(0x31 * i + 7);
    }
    ASSERT_EQ(CosWriteKey(1, II_CARD_SESSION_KEY_ID, II_CARD_SESSION_KEY_KIND, 0, 0, 0, 0, session_key.data(), 16),
              0u);
    // Key writes accept 16- and 8-byte keys, but a 12-byte key is refused.
    ASSERT_EQ(CosWriteKey(1, 0, 0, 0, 0, 0, 0, session_key.data(), 8), 0u);
    EXPECT_EQ(CosWriteKey(1, 0, 0, 0, 0, 0, 0, session_key.data(), 12), SLOT_E_KEY_LENGTH);

    // A new PIN through the PIN reload command, then verified.
    Bytes new_key = vtoken::Digest("MD5", reinterpret_cast<const uint8_t*>("0123456789"), 10);
    ASSERT_EQ(CosExternalAuthenticateEx(1, 1, pin_key.data(), 16), 0u);
    ASSERT_EQ(CosReloadPin(1, 1, pin_key.data(), new_key.data(), 16), 0u);
    ASSERT_EQ(CosExternalAuthenticateEx(1, 1, new_key.data(), 16), 0u);

    ASSERT_FALSE(g_traces.empty());
    for (const Bytes& secret : {pin_key, wrong, session_key, new_key}) {
        std::string hex = Hex(secret);
        std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
        // Both the full hex and its first 8 characters are searched, so even a partial leak of a
        // secret into the trace fails the test.
        EXPECT_FALSE(TracesContain(hex)) << hex;
        EXPECT_FALSE(TracesContain(hex.substr(0, 8))) << hex;
    }
    EXPECT_FALSE(TracesContain("TARNWICK"));
    // The challenge and the cryptogram commands are traced by header only.
    EXPECT_TRUE(TracesContain("PLAINSEND=0084000010 (5 BYTES, DATA NOT TRACED)"));
    EXPECT_TRUE(TracesContain("PLAINSEND=8082000108 (13 BYTES, DATA NOT TRACED)"));
    EXPECT_TRUE(TracesContain("PLAINSEND=84D400001C"));
    for (const std::string& t : g_traces) {
        if (t.rfind("PlainResp=", 0) == 0 && t.find("not traced") == std::string::npos) {
            EXPECT_EQ(t.find("0084"), std::string::npos) << t;
        }
    }
}

TEST_F(Loopback, LibraryNegotiationOnEveryProfile) {
    for (uint16_t v : {vtoken::kVersionA, vtoken::kVersionB, vtoken::kVersionC}) {
        Open(v);
        // UseLibraryNegotiation switches session setup to the library's own negotiation; each
        // profile must still end with one card session.
        UseLibraryNegotiation();
        uint8_t changed = 9;
        ASSERT_EQ(CosGetPinChangeState(1, 1, &changed), 0u) << std::hex << v;
        EXPECT_EQ(changed, 0);
        EXPECT_NE(HidPortAt(0)->session.tag, 0u);
        EXPECT_EQ(card_->SessionCount(), 1u);
    }
    // PIN verification through the card command set on the RSA channel.
    Open(vtoken::kVersionA);
    UseLibraryNegotiation();
    Bytes pin_key = vtoken::Digest("MD5", reinterpret_cast<const uint8_t*>("tarnwick"), 8);
    ASSERT_EQ(CosExternalAuthenticateEx(1, 1, pin_key.data(), 16), 0u);
    EXPECT_TRUE(card_->PinVerified(1));
}

TEST_F(Loopback, NewSchemePinVerification) {
    for (uint16_t v : {vtoken::kVersionB, vtoken::kVersionC}) {
        Open(v);
        UseLibraryNegotiation();
        char id[17];
        ASSERT_EQ(CosGetDeviceId(1, id), 0u);
        uint8_t key[16];
        // PinKeyDerive turns the PIN and the 16-character device ID into a 16-byte key, which
        // CardPinVerify sends to the card.
        ASSERT_EQ(PinKeyDerive(reinterpret_cast<const uint8_t*>("tarnwick"), 8, id, key), 0u);
        ASSERT_EQ(CardPinVerify(1, 1, key), 0u) << std::hex << v;
        EXPECT_TRUE(card_->PinVerified(1));
        ASSERT_EQ(PinKeyDerive(reinterpret_cast<const uint8_t*>("tarnwic"), 7, id, key), 0u);
        EXPECT_EQ(CardPinVerify(1, 1, key), 0x806163C5u);
        // The derived key from the wrong PIN must not reach the trace, even in part.
        EXPECT_FALSE(TracesContain(Hex(Bytes(key, key + 16)).substr(0, 8)));
        // A 5-character ID is refused as a bad argument rather than derived from.
        EXPECT_EQ(PinKeyDerive(reinterpret_cast<const uint8_t*>("x"), 1, "12345", key), SLOT_E_BAD_ARGUMENT);
    }
}

TEST_F(Loopback, Sm2NegotiationRefusesBadReplies) {
    struct Case {
        const char* what;
        std::function<void(Bytes*)> mutate;
    };
    const Case cases[] = {
        {"device key", [](Bytes* p) { (*p)[10] ^= 1; }},
        {"maker signature", [](Bytes* p) { (*p)[70] ^= 1; }},
        {"device signature", [](Bytes* p) { (*p)[300] ^= 1; }},
        {"ciphertext", [](Bytes* p) { (*p)[230] ^= 1; }},
        {"311 bytes", [](Bytes* p) { p->erase(p->begin() + 311); }},
        {"313 bytes", [](Bytes* p) { p->insert(p->begin() + 312, 0); }},
    };
    for (const Case& c : cases) {
        Open(vtoken::kVersionC);
        UseLibraryNegotiation();
        script_.mutate_next = c.mutate;
        uint8_t changed = 0;
        EXPECT_EQ(CosGetPinChangeState(1, 1, &changed), SLOT_E_MALFORMED) << c.what;
        // A refused negotiation clears the tag to 0, so no half-built session is kept.
        EXPECT_EQ(HidPortAt(0)->session.tag, 0u) << c.what;
        // The next secure command negotiates afresh.
        EXPECT_EQ(CosGetPinChangeState(1, 1, &changed), 0u) << c.what;
    }
    // Another maker key: the genuine device key record no longer verifies.
    Open(vtoken::kVersionC);
    UseLibraryNegotiation();
    uint8_t other[64];
    memcpy(other, card_->DevicePublicKey().data(), 64);
    // With the device's own key installed as the maker key, the genuine record no longer verifies.
    ASSERT_EQ(BuiltinKeyOverride(kBuiltinMakerPublicKey, other, 64), 0u);
    uint8_t changed = 0;
    EXPECT_EQ(CosGetPinChangeState(1, 1, &changed), SLOT_E_MALFORMED);
    // The built-in key is not the test maker's either.
    ASSERT_EQ(BuiltinKeyOverride(kBuiltinMakerPublicKey, nullptr, 0), 0u);
    EXPECT_EQ(CosGetPinChangeState(1, 1, &changed), SLOT_E_MALFORMED);
    ASSERT_EQ(BuiltinKeyOverride(kBuiltinMakerPublicKey, vtoken::kTestMakerPublicKey, 64), 0u);
    EXPECT_EQ(CosGetPinChangeState(1, 1, &changed), 0u);
}

TEST_F(Loopback, RsaSecureReplyWithAnotherTagIsRefused) {
    Open(vtoken::kVersionB);
    UseLibraryNegotiation();
    uint8_t changed = 0;
    ASSERT_EQ(CosGetPinChangeState(1, 1, &changed), 0u);
    // The session exists already, so flipping bit 0x40 of reply byte 2 alters a live secure reply,
    // which must be refused as malformed.
    script_.mutate_next = [](Bytes* p) { (*p)[2] ^= 0x40; };
    EXPECT_EQ(CosGetPinChangeState(1, 1, &changed), SLOT_E_MALFORMED);
}

TEST_F(Loopback, ReadAndUpdateBinaryInChunks) {
    Open(vtoken::kVersionC);
    ASSERT_EQ(CosSelectFile(1, vtoken::kFidCertBlocks), 0u);
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    // 5000 bytes at offset 100 with a 4096 setting cannot go in one exchange. The read-back must
    // equal the data, so chunk boundaries lose nothing.
    ASSERT_EQ(CosUpdateBinary(1, 100, 5000, data.data(), 1, 4096), 0u);
    Bytes back(5000);
    ASSERT_EQ(CosReadBinary(1, 100, 5000, back.data(), 1, 4096), 0u);
    EXPECT_EQ(back, data);
    ASSERT_EQ(CosUpdateBinary(1, 0, 600, data.data(), 0, 0), 0u);
    ASSERT_EQ(CosReadBinary(1, 0, 600, back.data(), 0, 0), 0u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 600, data.begin()));
    EXPECT_EQ(CosReadBinary(1, 16380, 10, back.data(), 0, 0), 0x80616700u);
}

TEST_F(Loopback, BusyFrameWaitsItsTime) {
    Open(vtoken::kVersionC);
    card_->faults().busy_polls = 1;
    card_->faults().busy_seconds = 0;
    uint16_t v = 0;
    ASSERT_EQ(CosGetCardVersion(1, &v), 0u);
    // Even a 0-second busy frame costs at least 100 simulated ms of sleep.
    EXPECT_GE(g_slept, 100u);
    g_slept = 0;
    card_->faults().busy_polls = 2;
    card_->faults().busy_seconds = 2;
    ASSERT_EQ(CosGetCardVersion(1, &v), 0u);
    // Two busy frames of 2 s each must wait at least 2 × (2000 + 100) = 4200 ms.
    EXPECT_GE(g_slept, 2u * 2100u);
    card_->faults().not_ready_polls = 5;
    // Five not-ready polls are ridden out and the command still succeeds.
    ASSERT_EQ(CosGetCardVersion(1, &v), 0u);
}

TEST_F(Loopback, MalformedRepliesAreRefused) {
    Open(vtoken::kVersionC);
    for (uint8_t kind = 1; kind <= 5; ++kind) {
        // Each malformation kind applies to the next reply only, so the plain call at 262 succeeds
        // again.
        card_->faults().malformed_next = kind;
        uint16_t v = 0;
        EXPECT_EQ(CosGetCardVersion(1, &v), SLOT_E_MALFORMED) << int(kind);
    }
    uint16_t v = 0;
    EXPECT_EQ(CosGetCardVersion(1, &v), 0u);
}

TEST_F(Loopback, ButtonPromptOpensOneNoticeAndClosesIt) {
    Open(vtoken::kVersionA);
    card_->SetButtonPolicy({vtoken::ButtonMode::kAutoOk, 3000});
    Bytes pin_key = vtoken::Digest("MD5", reinterpret_cast<const uint8_t*>("tarnwick"), 8);
    Bytes new_key = vtoken::Digest("MD5", reinterpret_cast<const uint8_t*>("9876543210"), 10);
    ASSERT_EQ(CosReloadPin(1, 1, pin_key.data(), new_key.data(), 16), 0u);
    // One button prompt opens exactly one notice, kPromptPinChange, then closes it with -1.
    EXPECT_EQ(g_notices, (std::vector<int>{vtoken::kPromptPinChange, -1}));
}

TEST_F(Loopback, DeviceFailuresEndTheExchange) {
    Open(vtoken::kVersionC);
    uint16_t v = 0;
    script_.set_failures = 3;
    // Three failed sends are retried to success; a fourth failure ends the exchange.
    EXPECT_EQ(CosGetCardVersion(1, &v), 0u);
    script_.set_failures = 4;
    script_.set_error = 31;
    // Error 31 maps to SLOT_E_DEVICE_GONE, while error 5 at 284 is returned as it is.
    EXPECT_EQ(CosGetCardVersion(1, &v), SLOT_E_DEVICE_GONE);
    script_.set_failures = 4;
    script_.set_error = 5;
    EXPECT_EQ(CosGetCardVersion(1, &v), 5u);
    script_.set_failures = 0;

    script_.unplug_on_poll = true;
    EXPECT_EQ(CosGetCardVersion(1, &v), SLOT_E_DEVICE_GONE);
    script_.unplug_on_poll = false;

    // A device that never answers, or answers only status frames, gives up
    // after the button time-out plus the margin, not never.
    script_.silent = true;
    uint64_t start = g_now;
    EXPECT_EQ(CosGetCardVersion(1, &v), SLOT_E_DEVICE_GONE);
    // A silent device gives up within HID_MIN_DEADLINE_MS, between 20 ms under and 1000 ms over,
    // in simulated time.
    EXPECT_GE(g_now - start, static_cast<uint64_t>(HID_MIN_DEADLINE_MS) - 20);
    EXPECT_LE(g_now - start, static_cast<uint64_t>(HID_MIN_DEADLINE_MS) + 1000);
    script_.silent = false;
    script_.status_forever = true;
    g_notices.clear();
    EXPECT_EQ(CosGetCardVersion(1, &v), SLOT_E_DEVICE_GONE);
    // Endless status frames open notice 131 once and close it before the exchange fails.
    EXPECT_EQ(g_notices, (std::vector<int>{131, -1}));
    script_.status_forever = false;
}

TEST_F(Loopback, MissingChannelFunctionsAndNoTransport) {
    Open(vtoken::kVersionC);
    HidPortAt(0)->sm_dec = nullptr;
    uint16_t v = 0;
    // Without sm_dec on the port the command reports SLOT_E_NOT_PRESENT.
    EXPECT_EQ(CosGetCardVersion(1, &v), SLOT_E_NOT_PRESENT);
    SlotRecord(1)->ops = nullptr;
    EXPECT_EQ(CosGetCardVersion(1, &v), SLOT_E_NO_TRANSPORT);
    uint8_t c[4];
    // With no transport, CosGetChallenge gives SLOT_E_NO_TRANSPORT_OPS, a different code from
    // CosGetCardVersion's SLOT_E_NO_TRANSPORT.
    EXPECT_EQ(CosGetChallenge(1, 4, c), SLOT_E_NO_TRANSPORT_OPS);
}

}  // namespace
