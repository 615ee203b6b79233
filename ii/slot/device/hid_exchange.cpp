#include "ii/slot/device/hid_exchange.h"

#include <string.h>

#include <vector>

#include "libs/alg/alg_bytes.h"
#include "libs/config/device_ids.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#include <thread>
#endif

namespace {

enum : uint32_t {
    kErrGenFailure = 31,
    kErrSemTimeout = 121,
    kBusyMarker = 0x60,
    kButtonMarker = 0x00,
};

uint64_t SystemNow() {
#ifdef _WIN32
    return GetTickCount64();
#else
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
#endif
}

void SystemSleep(uint32_t ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

HidClock g_clock = {SystemNow, SystemSleep};
HidWaitNotice g_notice = {nullptr, nullptr};

uint32_t MapFailure(uint32_t err) { return err == kErrGenFailure ? SLOT_E_DEVICE_GONE : err; }

// Closes the button notice when the exchange ends, whichever way.
struct NoticeScope {
    bool opened = false;
    int last_code = -1;
    void Show(uint8_t code) {
        // A device may repeat the prompt at every poll: act on changes only,
        // so one prompt is one notice.
        if (static_cast<int>(code) == last_code) {
            return;
        }
        last_code = code;
        if (g_notice.open_notice != nullptr) {
            g_notice.open_notice(code);
            opened = true;
        }
    }
    ~NoticeScope() {
        if (opened && g_notice.close_notice != nullptr) {
            g_notice.close_notice();
        }
    }
};

}  // namespace

extern "C" void HidSetClock(const HidClock* clock) {
    g_clock.now_ms = clock != nullptr && clock->now_ms != nullptr ? clock->now_ms : SystemNow;
    g_clock.sleep_ms = clock != nullptr && clock->sleep_ms != nullptr ? clock->sleep_ms : SystemSleep;
}

extern "C" void HidSetWaitNotice(const HidWaitNotice* notice) {
    g_notice = notice != nullptr ? *notice : HidWaitNotice{nullptr, nullptr};
}

extern "C" uint32_t HidFeature(const HidLink* link, uint8_t type, const uint8_t* payload, uint32_t n,
                               uint8_t* reply_frame, HidReply* reply, uint32_t button_timeout_s) {
    if (link == nullptr || link->set_feature == nullptr || link->get_feature == nullptr || reply_frame == nullptr ||
        reply == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    std::vector<uint8_t> frame(HID_FRAME_BUFFER);
    uint32_t frame_len = 0;
    uint32_t rc = HidBuildFrame(type, payload, n, frame.data(), static_cast<uint32_t>(frame.size()), &frame_len);
    if (rc != SLOT_OK) {
        return rc;
    }
    rc = link->set_feature(link->context, frame.data(), frame_len);
    for (uint32_t i = 0; rc != 0 && i < HID_SEND_RETRIES; ++i) {
        SLOT_TRACE("HidFeature()->HidD_SetFeature return %08X", rc);
        g_clock.sleep_ms(HID_POLL_STEP_MS);
        rc = link->set_feature(link->context, frame.data(), frame_len);
    }
    // The frame may hold a secure command's plain bytes only for type 4 of
    // the SM2 channel, but it is wiped regardless, in a way the optimiser
    // keeps although the buffer is freed right after.
    ii_alg::Wipe(frame.data(), frame.size());
    if (rc != 0) {
        SLOT_TRACE("HidFeature()->HidD_SetFeature return %08X", rc);
        return MapFailure(rc);
    }

    uint64_t timeout_ms = static_cast<uint64_t>(button_timeout_s != 0 ? button_timeout_s
                                                                      : HID_DEFAULT_BUTTON_TIMEOUT_S) * 1000u;
    uint64_t budget = timeout_ms + HID_DEADLINE_MARGIN_MS;
    if (budget < HID_MIN_DEADLINE_MS) {
        budget = HID_MIN_DEADLINE_MS;
    }
    // The device sets the pace: silence is measured from its last status
    // frame (or the send), a button wait from its prompt.
    uint64_t last_sign = g_clock.now_ms();
    bool prompting = false;
    uint64_t prompt_since = 0;
    NoticeScope notice;
    for (;;) {
        memset(reply_frame, 0, HID_FRAME_BUFFER);
        reply_frame[0] = II_HID_REPLY_REPORT_ID;
        rc = link->get_feature(link->context, reply_frame, HID_REPLY_FRAME_MAX);
        uint32_t wait_ms = HID_POLL_STEP_MS;
        if (rc == kErrSemTimeout) {
            // Nothing yet: poll again.
        } else if (rc != 0) {
            SLOT_TRACE("HidFeature()->HidD_GetFeature return %08X", rc);
            return MapFailure(rc);
        } else if (HidIsStatusFrame(reply_frame, HID_REPLY_FRAME_MAX)) {
            uint64_t at = g_clock.now_ms();
            last_sign = at;
            if (reply_frame[0] == 1 && reply_frame[7] == kBusyMarker) {
                // Always waited out, however long: the device is working and
                // a command sent meanwhile would find it busy.
                wait_ms = reply_frame[6] * 1000u + 100u;
                last_sign = at + wait_ms;
                prompting = false;
            } else if (reply_frame[0] == 1 && reply_frame[7] == kButtonMarker) {
                notice.Show(reply_frame[6]);
                if (!prompting) {
                    prompting = true;
                    prompt_since = at;
                }
            }
        } else {
            return ParseFeatureResponse(reply_frame, HID_REPLY_FRAME_MAX, reply);
        }
        uint64_t now = g_clock.now_ms();
        bool silent = now > last_sign && now - last_sign >= budget;
        bool button_over = prompting && now - prompt_since >= budget;
        if (silent || button_over) {
            SLOT_TRACE("HidFeature()->no reply within %u ms", static_cast<unsigned>(budget));
            if (link->abandoned != nullptr) {
                *link->abandoned = 1;
            }
            return SLOT_E_DEVICE_GONE;
        }
        g_clock.sleep_ms(wait_ms);
    }
}
