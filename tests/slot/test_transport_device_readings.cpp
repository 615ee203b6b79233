// The transport against a virtual token that reads the protocol the way a
// real device may: one answer per secure command, waits as long as the
// device asks, sessions numbered from 0, commands told apart by their phase
// values. Each case fails when the host's matching rule is undone.
#include "tests/slot/loopback_fixture.h"

#include "ii/slot/card/card_keys.h"
#include "ii/slot/card/hvk_apdu.h"

namespace {

size_t CountIns(const std::vector<vtoken::LogEntry>& log, uint8_t cla, uint8_t ins) {
    size_t n = 0;
    for (const vtoken::LogEntry& e : log) {
        n += e.cla == cla && e.ins == ins ? 1 : 0;
    }
    return n;
}

TEST_F(Loopback, RefusedKeyInstallationIsSentOnce) {
    for (uint16_t v : {vtoken::kVersionA, vtoken::kVersionB, vtoken::kVersionC}) {
        Open(v);
        uint8_t changed = 0;
        ASSERT_EQ(CosGetPinChangeState(1, 1, &changed), 0u) << std::hex << v;
        // The challenge the host MACs over is not the card's: the card refuses
        // the MAC from inside the envelope with 6988.
        script_.mutate_next = [](Bytes* p) { (*p)[0] ^= 0x01; };
        Bytes key(16, 0x42);
        card_->TakeLog();
        EXPECT_EQ(CosWriteKey(1, II_CARD_SESSION_KEY_ID, II_CARD_SESSION_KEY_KIND, 0, 0, 0, 0, key.data(), 16),
                  0x80616988u)
            << std::hex << v;
        std::vector<vtoken::LogEntry> log = card_->TakeLog();
        EXPECT_EQ(CountIns(log, 0x84, 0xD4), 1u) << std::hex << v;
        EXPECT_EQ(card_->SessionCount(), 1u) << std::hex << v;
    }
}

TEST_F(Loopback, ChallengeAndSelectNeedAPresentToken) {
    Open(vtoken::kVersionC);
    SlotRecord(1)->info.state = 0;
    card_->TakeLog();
    uint8_t c[16];
    EXPECT_EQ(CosGetChallenge(1, 8, c), SLOT_E_NOT_PRESENT);
    EXPECT_EQ(CosSelectFile(1, vtoken::kFidRoot), SLOT_E_NOT_PRESENT);
    EXPECT_TRUE(card_->TakeLog().empty());
    SlotRecord(1)->info.state = SLOT_STATE_PRESENT;
    EXPECT_EQ(CosGetChallenge(1, 8, c), 0u);
    EXPECT_EQ(CosSelectFile(1, vtoken::kFidRoot), 0u);
}

TEST_F(Loopback, SignLengthsNearTheTopOfTheRangeAreRefused) {
    Open(vtoken::kVersionC);
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t cmd[300];
    uint8_t sig[64];
    for (uint32_t len : {0xFFFFFFFEu, 0xFFFFFFFFu, 254u}) {
        EXPECT_EQ(CosBuildSm2Sign(0x9001, data, len, cmd, sizeof cmd), 0u) << len;
        uint32_t n = sizeof sig;
        EXPECT_EQ(CosSm2Sign(1, 0x9001, data, len, sig, &n), SLOT_E_BAD_ARGUMENT) << len;
        n = sizeof sig;
        EXPECT_EQ(HvkSm2Sign(1, HVK_SM2_MODE_DIRECT, 0x9001, data, len, sig, &n), SLOT_E_BAD_ARGUMENT) << len;
    }
    EXPECT_EQ(CosBuildSm2Sign(0x9001, data, 8, cmd, sizeof cmd), 15u);
}

TEST_F(Loopback, MalformedRepliesWriteNothing) {
    const uint8_t serial_cmd[] = {0x80, 0x33, 0x00, 0x00, 0x0C, 0xD1, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Open(vtoken::kVersionC);
    card_->faults().malformed_next = 5;
    uint8_t buf[64];
    memset(buf, 0xCC, sizeof buf);
    uint32_t n = sizeof buf;
    EXPECT_EQ(SlotTransmitApdu(1, buf, &n, serial_cmd, sizeof serial_cmd, 0), SLOT_E_MALFORMED);
    EXPECT_EQ(n, sizeof buf);
    EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(sizeof buf, 0xCC));
    // An enciphered reply cut short of a whole block.
    uint8_t changed = 0;
    ASSERT_EQ(CosGetPinChangeState(1, 1, &changed), 0u);
    script_.mutate_next = [](Bytes* p) { p->erase(p->begin()); };
    const uint8_t state_cmd[] = {0x80, 0x33, 0x00, 0x00, 0x07, 0xB9, 0x05, 0x01, 0, 0, 0, 0};
    n = sizeof buf;
    EXPECT_EQ(SlotTransmitApdu(1, buf, &n, state_cmd, sizeof state_cmd, 1), SLOT_E_BAD_SM4_REPLY);
    EXPECT_EQ(n, sizeof buf);
    EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(sizeof buf, 0xCC));
    // A data object longer than its command's own buffer is malformed.
    script_.mutate_next = [](Bytes* p) { p->insert(p->begin() + 12, 40, 0x00); };
    uint8_t serial[10];
    EXPECT_EQ(CosGetSerial(1, serial), SLOT_E_MALFORMED);
    EXPECT_EQ(CosGetSerial(1, serial), 0u);
}

TEST_F(Loopback, KeyOperationDataUpToTheWrappedLimit) {
    for (uint16_t v : {vtoken::kVersionB, vtoken::kVersionC}) {
        Open(v);
        Bytes data(COS_KEY_OP_DATA_MAX + 1, 0x11);
        uint8_t out[600];
        uint32_t n = sizeof out;
        // The largest reaches the card, which refuses it by its own rules.
        uint32_t rc = CosPrivateKeyOp(1, 0x9000, data.data(), COS_KEY_OP_DATA_MAX, out, &n);
        EXPECT_TRUE(IsCardStatus(rc)) << std::hex << v << " " << rc;
        EXPECT_NE(rc, 0x80616988u);
        n = sizeof out;
        card_->TakeLog();
        EXPECT_EQ(CosPrivateKeyOp(1, 0x9000, data.data(), COS_KEY_OP_DATA_MAX + 1, out, &n), SLOT_E_LIMIT);
        EXPECT_EQ(CosPublicKeyOp(1, 0x8000, data.data(), COS_KEY_OP_DATA_MAX + 1, out, &n), SLOT_E_LIMIT);
        EXPECT_TRUE(card_->TakeLog().empty());
    }
}

TEST_F(Loopback, SessionsNumberedFromZero) {
    for (uint16_t v : {vtoken::kVersionA, vtoken::kVersionC}) {
        zero_tags_ = true;
        Open(v);
        UseLibraryNegotiation();
        card_->TakeLog();
        uint8_t changed = 9;
        ASSERT_EQ(CosGetPinChangeState(1, 1, &changed), 0u) << std::hex << v;
        EXPECT_EQ(HidPortAt(0)->session.tag, 0u);
        ASSERT_EQ(CosGetPinChangeState(1, 1, &changed), 0u) << std::hex << v;
        EXPECT_EQ(changed, 0);
        // Tag 0 reads as "no session" to the host: one negotiation per command.
        size_t negotiations = 0;
        for (const vtoken::LogEntry& e : card_->TakeLog()) {
            negotiations += e.frame_type == 0x20 || (e.cla == 0x80 && e.ins == 0x33 && e.p1 == 0x4B) ? 1 : 0;
        }
        EXPECT_EQ(negotiations, 2u) << std::hex << v;
    }
    zero_tags_ = false;
}

TEST_F(Loopback, ALongBusyFrameIsWaitedOut) {
    Open(vtoken::kVersionC);
    card_->faults().busy_polls = 1;
    card_->faults().busy_seconds = 200;
    uint16_t v = 0;
    ASSERT_EQ(CosGetCardVersion(1, &v), 0u);
    EXPECT_GE(g_slept, 200100u);
    EXPECT_LT(g_slept, 201000u);
}

TEST_F(Loopback, TheButtonIsAwaitedAsLongAsTheCardSays) {
    Open(vtoken::kVersionA);
    // The card's time-out is read at connection and again when it is set.
    EXPECT_EQ(HidPortAt(0)->button_timeout_s, vtoken::kDefaultButtonTimeoutS);
    ASSERT_EQ(CosSetTimeout(1, 300), 0u);
    EXPECT_EQ(HidPortAt(0)->button_timeout_s, 300u);
    card_->SetButtonPolicy({vtoken::ButtonMode::kAutoOk, 290000});
    Bytes pin_key = vtoken::Digest("MD5", reinterpret_cast<const uint8_t*>("tarnwick"), 8);
    uint64_t start = g_now;
    ASSERT_EQ(CosReloadPin(1, 1, pin_key.data(), pin_key.data(), 16), 0u);
    EXPECT_GE(g_now - start, 290000u);
    EXPECT_EQ(g_notices, (std::vector<int>{vtoken::kPromptPinChange, -1}));
}

TEST_F(Loopback, ASilentDeviceIsResetBeforeTheNextCommand) {
    Open(vtoken::kVersionC);
    uint8_t changed = 0;
    ASSERT_EQ(CosGetPinChangeState(1, 1, &changed), 0u);
    // The card starts a button wait and then answers nothing at all.
    card_->SetButtonPolicy({vtoken::ButtonMode::kManual, 0});
    card_->faults().not_ready_polls = 100000000;
    const uint8_t personalise[] = {II_CARD_PERSONALISE_CLA, II_CARD_PERSONALISE_INS, 0x00, 0x00, 0x02,
                                   II_CARD_PERSONALISE_PARAM >> 8, II_CARD_PERSONALISE_PARAM & 0xFF};
    uint8_t r[16];
    uint32_t n = sizeof r;
    uint64_t start = g_now;
    EXPECT_EQ(SlotTransmitApdu(1, r, &n, personalise, sizeof personalise, 1), SLOT_E_DEVICE_GONE);
    EXPECT_GE(g_now - start, static_cast<uint64_t>(HID_MIN_DEADLINE_MS));
    EXPECT_LE(g_now - start, static_cast<uint64_t>(HID_MIN_DEADLINE_MS) + 1000);
    // The card still waits for its button; the reset frame ends that.
    card_->faults().not_ready_polls = 0;
    card_->TakeLog();
    uint16_t v = 0;
    EXPECT_EQ(CosGetCardVersion(1, &v), 0u);
    std::vector<vtoken::LogEntry> log = card_->TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().frame_type, 8);
    EXPECT_EQ(CosGetCardVersion(1, &v), 0u);
    EXPECT_EQ(card_->TakeLog().size(), 1u);
}

}  // namespace
