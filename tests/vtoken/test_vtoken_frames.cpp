// Framing of the virtual token: report ids, pad counts, reply and status
// frames, and the feature-call errors the transport sees.
#include <gtest/gtest.h>

#include <random>

#include "tests/vtoken/test_util.h"

namespace vtoken {
namespace {

TEST(VtokenFrames, ReportIdTable) {
    struct {
        size_t payload;
        uint8_t id;
        size_t length;
    } cases[] = {{0, 1, 8},     {5, 1, 8},       {6, 2, 16},      {269, 34, 272},   {270, 35, 336},
                 {525, 38, 528}, {526, 39, 656}, {1037, 42, 1040}, {1038, 43, 1296}, {2061, 46, 2064}};
    for (const auto& c : cases) {
        EXPECT_EQ(ReportIdFor(c.payload + 3), c.id) << c.payload;
        EXPECT_EQ(FrameLength(c.id), c.length) << c.payload;
        Bytes f = BuildFrame(4, Bytes(c.payload, 0xAB));
        EXPECT_EQ(f.size(), c.length);
        // Byte 1 holds the pad count; for example, payload 6 in a 16-byte frame gives a pad of 7.
        EXPECT_EQ(f[1], c.length - c.payload - 3);
    }
    // Report id 0 has no frame length.
    EXPECT_EQ(FrameLength(0), 0u);
}

// Polls the card's feature report directly, with no HostHalf framing in between, on profile C.
struct RawRig : Rig {
    RawRig() : Rig(kVersionC) {}
    Bytes Poll(uint32_t* rc) {
        Bytes buf(4112, 0);
        // 0x2E is report id 46, whose frame is 2064 bytes, which is the capacity passed to
        // GetFeature.
        buf[0] = 0x2E;
        size_t n = 0;
        *rc = card->GetFeature(buf.data(), 2064, &n);
        // A nonzero return code yields an empty buffer.
        buf.resize(*rc == 0 ? n : 0);
        return buf;
    }
};

TEST(VtokenFrames, SetFeatureLengthMustMatchReportId) {
    RawRig r;
    Bytes f = BuildFrame(4, {0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01});
    // A frame one byte short of its report id's length, or a frame with report id 0, is rejected
    // by the transport before anything is queued.
    EXPECT_EQ(r.card->SetFeature(f.data(), f.size() - 1), kErrInvalidParameter);
    Bytes zero_id = f;
    zero_id[0] = 0;
    EXPECT_EQ(r.card->SetFeature(zero_id.data(), zero_id.size()), kErrInvalidParameter);
    uint32_t rc = 0;
    r.Poll(&rc);
    EXPECT_EQ(rc, kErrSemTimeout);  // nothing was accepted
    EXPECT_EQ(r.card->SetFeature(f.data(), f.size()), 0u);
    Bytes reply = r.Poll(&rc);
    ASSERT_EQ(rc, 0u);
    // Byte 2 holds the reply's frame type, 4, followed by the reply data and status 9000.
    EXPECT_EQ(reply[2], 4);
    EXPECT_EQ(Bytes(reply.begin() + 3, reply.begin() + 9), (Bytes{0xBD, 0x02, 0x02, 0x02, 0x90, 0x00}));
    r.Poll(&rc);
    EXPECT_EQ(rc, kErrSemTimeout);  // one reply per command
}

// Each of these frames has the right length for its id, so the transport accepts it. A bad pad
// count, a nonzero pad byte, or the unknown type 0x11 is then answered with a 6700 reply frame.
// Three log entries are expected, and the first one is flagged as a violation.
TEST(VtokenFrames, BadPadIsAnsweredWith6700) {
    RawRig r;
    Bytes good = BuildFrame(4, {0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01});
    Bytes too_big = good;
    too_big[1] = 8;  // above the limit of ids below 35
    Bytes non_zero = good;
    non_zero.back() = 1;
    Bytes bad_type = good;
    bad_type[2] = 0x11;
    for (const Bytes& f : {too_big, non_zero, bad_type}) {
        ASSERT_EQ(r.card->SetFeature(f.data(), f.size()), 0u);
        uint32_t rc = 0;
        Bytes reply = r.Poll(&rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(reply, BuildFrame(4, {0x67, 0x00}));
    }
    std::vector<LogEntry> log = r.card->TakeLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].violation);
}

TEST(VtokenFrames, ResetKeepsSessionsAndClearsSecurityState) {
    for (uint16_t v : {kVersionA, kVersionC}) {
        Rig r(v);
        ASSERT_EQ(r.host->Connect(), 0u);
        ASSERT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x9000);
        ASSERT_TRUE(r.card->PinVerified(1));
        // Leaves an 8-byte challenge pending so that the reset has a challenge to clear.
        r.SwOf({0x00, 0x84, 0x00, 0x00, 0x08}, false);
        Bytes atr;
        ASSERT_EQ(r.host->Reset(&atr), 0u);
        // The ATR is 3B 02 followed by the profile version, high byte first.
        EXPECT_EQ(atr, (Bytes{0x3B, 0x02, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}));
        EXPECT_FALSE(r.card->PinVerified(1));
        EXPECT_FALSE(r.card->HasChallenge());
        EXPECT_EQ(r.card->SessionCount(), 1u);
        // The old tag still works after the reset.
        uint32_t tag = r.host->tag();
        EXPECT_EQ(r.SwOf({0x80, 0x33, 0x00, 0x00, 0x07, 0xB9, 0x05, 0x01, 0, 0, 0, 0}, true), 0x9000);
        EXPECT_EQ(r.host->tag(), tag);
    }
}

TEST(VtokenFrames, ButtonPromptIsSentOnceThenNeutralFrames) {
    // Starts in manual mode, then switches to auto-confirm after 20 polls, so the host sees
    // waiting frames before the press yet records the erase prompt only once.
    Rig r(kVersionC, {ButtonMode::kManual, 0});
    ASSERT_EQ(r.host->Connect(), 0u);
    ASSERT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x9000);
    Bytes cmd{0x80, 0x39, 0x00, 0x00, 0x04, 0x80, 0x01, 0x90, 0x01};  // erase key 1: button 132
    Bytes data;
    uint16_t sw = 0;
    // Pressed 20 polls later: the prompt must still appear only once.
    r.card->SetButtonPolicy({ButtonMode::kAutoOk, 20});
    ASSERT_EQ(r.host->Send(cmd, false, &data, &sw), 0u);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(r.host->prompts, (std::vector<uint8_t>{kPromptErase}));
}

// With a manual button, the first poll carries the erase prompt at byte 6 and the next poll is a
// neutral frame ending in 1. A new SetFeature during the wait returns kErrBusy, and refusing the
// press yields 6FF8.
TEST(VtokenFrames, SetFeatureWhileWaitingIsBusy) {
    RawRig r;
    r.card->SetButtonPolicy({ButtonMode::kManual, 0});
    ASSERT_EQ(r.host->Connect(), 0u);
    ASSERT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x9000);
    Bytes f = BuildFrame(4, {0x80, 0x39, 0x00, 0x00, 0x04, 0x80, 0x01, 0x90, 0x01});
    ASSERT_EQ(r.card->SetFeature(f.data(), f.size()), 0u);
    uint32_t rc = 0;
    EXPECT_EQ(r.Poll(&rc), (Bytes{1, 0, 0, 0, 0, 0, kPromptErase, 0}));
    EXPECT_EQ(r.Poll(&rc), (Bytes{1, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(r.card->SetFeature(f.data(), f.size()), kErrBusy);
    r.card->PressButton(false);
    EXPECT_EQ(r.Poll(&rc), BuildFrame(4, {0x6F, 0xF8}));
}

TEST(VtokenFrames, ButtonTimeoutGives6FF2) {
    Rig r(kVersionC, {ButtonMode::kManual, 0});
    ASSERT_EQ(r.host->Connect(), 0u);
    ASSERT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x9000);
    // Sets the button wait, so the unanswered erase that follows ends in 6FF2.
    EXPECT_EQ(r.SwOf({0x80, 0x33, 0x00, 0x00, 0x04, 0xD4, 0x02, 0x00, 0x01}, false), 0x9000);  // 1 s
    EXPECT_EQ(r.SwOf({0x80, 0x39, 0x00, 0x00, 0x04, 0x80, 0x01, 0x90, 0x01}, false), 0x6FF2);
}

TEST(VtokenFrames, BusyAndNotReadyFaults) {
    Rig r(kVersionA);
    // The card answers two polls busy and three not ready, and Connect still obtains the version
    // after counting the two busy frames.
    r.card->faults().busy_polls = 2;
    r.card->faults().busy_seconds = 0;
    r.card->faults().not_ready_polls = 3;
    ASSERT_EQ(r.host->Connect(), 0u);
    EXPECT_EQ(r.host->version(), kVersionA);
    EXPECT_EQ(r.host->busy_frames, 2);
}

TEST(VtokenFrames, MalformedReplyFaults) {
    for (uint8_t kind = 1; kind <= 5; ++kind) {
        Rig r(kVersionC);
        // Each malformed kind corrupts only the next reply, so a second Connect succeeds.
        r.card->faults().malformed_next = kind;
        EXPECT_EQ(r.host->Connect(), kHostMalformed) << int(kind);
        EXPECT_EQ(r.host->Connect(), 0u) << int(kind);  // one reply only
    }
}

TEST(VtokenFrames, ApduGrammar) {
    Rig r(kVersionC);
    struct {
        Bytes apdu;
        uint16_t sw;
    } cases[] = {
        {{0x90, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01}, 0x6E00},
        {{0x80, 0x77, 0x00, 0x00}, 0x6D00},
        {{0x80, 0x33, 0x00}, 0x6700},
        {{0x80, 0x33, 0x00, 0x00, 0x05, 0xBD, 0x02, 0x00, 0x01}, 0x6700},  // Lc beyond the data
        {{0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01, 0x00}, 0x9000},  // trailing Le
        {{0x80, 0x33, 0x00, 0x00, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01}, 0x9000},  // extended Lc
        {{0x80, 0x33, 0x01, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01}, 0x6A86},
        {{0x80, 0x33, 0x00, 0x00, 0x04, 0xEE, 0x02, 0x00, 0x01}, 0x6A88},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.SwOf(c.apdu, false), c.sw);
    }
}

}  // namespace
}  // namespace vtoken

namespace vtoken {
namespace {

// Whatever a faulty host sends, the card answers with a well-formed frame
// and never crashes (run under the sanitizers natively).
TEST(VtokenFrames, ArbitraryCommandsGetWellFormedReplies) {
    // The fixed seed makes the same command sequence repeat on every run.
    std::mt19937 gen(12345);  // test data only
    auto byte = [&gen]() { return static_cast<uint8_t>(gen() & 0xFF); };
    const uint8_t ins[] = {0x33, 0x36, 0x84, 0xA4, 0xB0, 0xD6, 0x46, 0x37, 0x86, 0x8A, 0x3A, 0x30, 0x38,
                           0x39, 0xD4, 0xF8, 0x82, 0x24, 0xE0, 0xFA, 0x32, 0x34, 0x00};
    for (uint16_t v : {kVersionA, kVersionC}) {
        Rig r(v);
        ASSERT_EQ(r.host->Connect(), 0u);
        ASSERT_EQ(r.host->VerifyPin(1, kFactoryPin), 0x9000);
        // Two setup commands run before the random commands, and both must succeed.
        r.Ok({0x80, 0x46, 0x01, 0x10, 0x04, 0x80, 0x00, 0x90, 0x00}, true);
        r.Ok({0x00, 0xA4, 0x00, 0x00, 0x02, 0x55, 0x55}, false);
        for (int i = 0; i < 1500; ++i) {
            // CLA is 00 for about a third of the commands and 80 otherwise.
            Bytes apdu{static_cast<uint8_t>(gen() % 3 == 0 ? 0x00 : 0x80), ins[gen() % sizeof ins], byte(), byte()};
            // The body length is usually below 40, and one command in twelve gets up to 599 bytes.
            size_t n = gen() % 12 == 0 ? gen() % 600 : gen() % 40;
            for (size_t k = 0; k < n; ++k) {
                apdu.push_back(gen() % 4 == 0 ? 0 : byte());
            }
            if (gen() % 2 == 0 && apdu.size() > 5) {
                apdu[4] = static_cast<uint8_t>(apdu.size() - 5);  // a consistent Lc now and then
            }
            // INS 84 is always sent with CLA 00.
            if (apdu[1] == 0x84) {
                apdu[0] = 0x00;
            }
            bool secure = gen() % 3 == 0;
            Bytes data;
            uint16_t sw = 0;
            uint32_t rc = r.host->Send(apdu, secure, &data, &sw);
            // Every random command must reach the card and come back with a nonzero status word,
            // whatever its content.
            ASSERT_EQ(rc, 0u) << i;
            ASSERT_NE(sw, 0) << i;
        }
        // Raw frames of every type with random payloads.
        for (int i = 0; i < 300; ++i) {
            uint8_t t = 0;
            Bytes payload(gen() % 300), reply;
            for (auto& b : payload) {
                b = byte();
            }
            // Sends the known frame types 4, 8, 0x20 and 0x24, plus the type 0x11 that the pad
            // test shows is answered with 6700.
            const uint8_t types[] = {4, 8, 0x20, 0x24, 0x11};
            ASSERT_EQ(r.host->Exchange(types[gen() % 5], payload, &t, &reply), 0u) << i;
        }
    }
}

}  // namespace
}  // namespace vtoken
