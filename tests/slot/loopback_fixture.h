// The Loopback fixture of the transport tests: the transport wired straight
// to the virtual token's card core (no HID, no server), with simulated
// time, a trace observer and a scriptable link (failures, silence, status
// frames, reply changes). One test program includes it once.
#ifndef TESTS_SLOT_LOOPBACK_FIXTURE_H
#define TESTS_SLOT_LOOPBACK_FIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/config/builtin_keys.h"
#include "ii/slot/card/card_apdu.h"
#include "ii/slot/card/card_pin.h"
#include "tests/slot/slot_test_util.h"
#include "libs/config/device_ids.h"
#include "ii/slot/device/hid_port.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/core/card.h"
#include "tests/vtoken/core/vt_crypto.h"

namespace {

using vtoken::Bytes;

uint64_t g_now = 1000;
uint64_t g_slept = 0;
std::vector<std::string> g_traces;
std::vector<int> g_notices;  // prompt codes opened, -1 for a close

uint64_t SimNow() { return g_now; }
void SimSleep(uint32_t ms) {
    g_now += ms;
    g_slept += ms;
}
void Observe(const char* text) { g_traces.push_back(text); }
void OpenNotice(uint8_t code) { g_notices.push_back(code); }
void CloseNotice() { g_notices.push_back(-1); }

// What the link does besides passing frames to the card.
struct LinkScript {
    uint32_t set_failures = 0;      // next SetFeature calls fail with set_error
    uint32_t set_error = 31;
    bool unplug_on_poll = false;    // GetFeature fails with 31
    bool silent = false;            // GetFeature answers 121 forever
    bool status_forever = false;    // GetFeature answers button frames forever
    // Changes the payload of the next reply frame (data || SW for type 4).
    std::function<void(Bytes*)> mutate_next;
};

class Loopback : public ::testing::Test {
protected:
    void Open(uint16_t version) {
        vtoken::CardConfig cfg;
        cfg.version = version;
        cfg.zero_session_tag = zero_tags_;
        card_ = std::make_unique<vtoken::Card>(cfg, [] { return g_now; });
        card_->SetButtonPolicy({vtoken::ButtonMode::kAutoOk, 0});
        // The virtual token's records are signed by the project's test maker.
        ASSERT_EQ(BuiltinKeyOverride(kBuiltinMakerPublicKey, vtoken::kTestMakerPublicKey, 64), 0u);
        HidClock clock = {SimNow, SimSleep};
        HidSetClock(&clock);
        HidWaitNotice notice = {OpenNotice, CloseNotice};
        HidSetWaitNotice(&notice);
        SlotTraceSetObserver(Observe);
        g_traces.clear();
        g_notices.clear();
        commands_.clear();
        g_slept = 0;
        DeviceRecord* rec = SlotRecord(1);
        memset(rec, 0, sizeof *rec);
        rec->info.state = SLOT_STATE_PRESENT;
        ASSERT_EQ(GetTransportOps(1, &rec->ops), 0u);
        HidLink link = {this, Set, Get, nullptr};
        ASSERT_EQ(HidPortBind(0, &link, "loopback", nullptr), 0u);
        HidPortAt(0)->negotiate = version >= 0x0202 ? NegotiateSm2ForTest : NegotiateRsaForTest;
    }
    void TearDown() override {
        HidPortClear(0);
        HidSetClock(nullptr);
        HidSetWaitNotice(nullptr);
        SlotTraceSetObserver(nullptr);
    }

    static uint32_t Set(void* ctx, const uint8_t* f, uint32_t n) {
        auto* self = static_cast<Loopback*>(ctx);
        if (self->script_.set_failures > 0) {
            --self->script_.set_failures;
            return self->script_.set_error;
        }
        if (n > 3 && f[2] == 4 && f[1] + 3u <= n) {
            self->commands_.emplace_back(f + 3, f + n - f[1]);
        }
        return self->card_->SetFeature(f, n);
    }
    static uint32_t Get(void* ctx, uint8_t* b, uint32_t n) {
        auto* self = static_cast<Loopback*>(ctx);
        ++g_now;
        if (self->script_.unplug_on_poll) {
            return 31;
        }
        if (self->script_.silent) {
            return 121;
        }
        if (self->script_.status_forever) {
            memset(b, 0, n);
            b[0] = 1;
            b[6] = 131;
            return 0;
        }
        size_t len = 0;
        uint32_t rc = self->card_->GetFeature(b, n, &len);
        if (rc == 0 && self->script_.mutate_next && b[2] != 0) {
            uint32_t flen = HidFrameLength(b[0]);
            Bytes payload(b + 3, b + flen - b[1]);
            uint8_t type = b[2];
            self->script_.mutate_next(&payload);
            self->script_.mutate_next = nullptr;
            uint32_t out_len = 0;
            EXPECT_EQ(HidBuildFrame(type, payload.data(), static_cast<uint32_t>(payload.size()), b, n, &out_len), 0u);
        }
        return rc;
    }
    void UseLibraryNegotiation() {
        HidPort* p = HidPortAt(0);
        p->negotiate = p->channel == HID_CHANNEL_SM2 ? NegotiateKeySm2 : NegotiateKeyRsa;
    }

    // The sessions are negotiated here with OpenSSL (the test's own host
    // half), so these tests need no RSA or SM2 of the algorithm library.
    static uint32_t NegotiateRsaForTest(const HidLink* link, uint32_t, HidSession* s) {
        vtoken::RsaKey k = vtoken::RsaGenerate(1024);
        Bytes payload = {0};
        payload.insert(payload.end(), k.n.begin(), k.n.end());
        std::vector<uint8_t> frame(HID_FRAME_BUFFER);
        HidReply r;
        uint32_t rc = HidFeature(link, 0x20, payload.data(), static_cast<uint32_t>(payload.size()), frame.data(),
                                 &r, 0);
        if (rc != 0) {
            return rc;
        }
        if (r.type != 0x20 || r.sw != 0x9000 || r.data_len < 129) {
            return SLOT_E_MALFORMED;
        }
        Bytes block(r.data + 1, r.data + 129), plain;
        if (!vtoken::RsaPrivateCrt(k.p, k.q, k.dp, k.dq, k.qinv, block, &plain)) {
            return SLOT_E_MALFORMED;
        }
        s->tag = static_cast<uint32_t>(plain[108]) << 24 | plain[109] << 16 | plain[110] << 8 | plain[111];
        memcpy(s->key, plain.data() + 112, 16);
        return 0;
    }
    static uint32_t NegotiateSm2ForTest(const HidLink* link, uint32_t, HidSession* s) {
        vtoken::Sm2Key k = vtoken::Sm2Generate();
        Bytes cmd = {0x80, 0x33, 0x4B, 0x4E, 0x44, 0x02, 0x00, 0x00, 0x08};
        cmd.insert(cmd.end(), k.pub.begin(), k.pub.end());
        std::vector<uint8_t> frame(HID_FRAME_BUFFER);
        HidReply r;
        uint32_t rc = HidFeature(link, 4, cmd.data(), static_cast<uint32_t>(cmd.size()), frame.data(), &r, 0);
        if (rc != 0) {
            return rc;
        }
        if (r.sw != 0x9000 || r.data_len != 312) {
            return SLOT_E_MALFORMED;
        }
        Bytes c(r.data + 132, r.data + 248), plain;
        if (!vtoken::Sm2Decrypt(k.d, c, &plain) || plain.size() != 20) {
            return SLOT_E_MALFORMED;
        }
        s->tag = static_cast<uint32_t>(plain[0]) << 24 | plain[1] << 16 | plain[2] << 8 | plain[3];
        memcpy(s->key, plain.data() + 4, 16);
        return 0;
    }

    static bool TracesContain(std::string needle) {
        std::transform(needle.begin(), needle.end(), needle.begin(), ::toupper);
        for (const std::string& t : g_traces) {
            std::string up = t;
            std::transform(up.begin(), up.end(), up.begin(), ::toupper);
            if (up.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    static std::string Hex(const Bytes& b) { return slottest::Hex(b); }

    std::unique_ptr<vtoken::Card> card_;
    LinkScript script_;
    bool zero_tags_ = false;  // the next Open makes a card that numbers sessions from 0
    // Payloads of the command frames (type 4) sent: plain commands as they
    // are, secure ones in their SM2 wrapping.
    std::vector<Bytes> commands_;
};

}  // namespace

#endif
