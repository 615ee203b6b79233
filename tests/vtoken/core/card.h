// Card core of the virtual II token: a state machine that takes HID feature
// frames as the host builds them and answers with reply or status frames.
// No I/O, no threads: the server (or a test) owns the card, feeds it frames
// and polls it. Time comes from an injected millisecond clock so that button
// waits can be driven by tests.
#ifndef VTOKEN_CARD_H
#define VTOKEN_CARD_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/vtoken/core/vt_crypto.h"

namespace vtoken {

// Windows error numbers the feature calls answer with.
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrBusy = 170;
constexpr uint32_t kErrSemTimeout = 121;
constexpr uint32_t kErrGenFailure = 31;

enum class Access : uint8_t { kLenient = 0, kStrict = 1 };

// What GENERATE into key files that hold a key does (files 0x8000+k and
// 0x9000+k, either of them not all zero).
enum class OccupiedKeys : uint8_t {
    kOverwrite = 0,        // replaces what the files hold
    kRefuse = 1,           // 6985, the files left as they are
    kClearThenRefuse = 2,  // zeroes both files, then 6985
};

enum class ButtonMode : uint8_t {
    kAutoOk = 0,      // pressed OK after delay_ms
    kAutoCancel = 1,  // rejected after delay_ms
    kManual = 2,      // waits for PressButton (or the time-out)
};

struct ButtonPolicy {
    ButtonMode mode = ButtonMode::kAutoOk;
    uint32_t delay_ms = 50;
};

// What a card looks like from outside; everything persisted with it.
struct CardConfig {
    uint16_t version = 0x0202;
    std::string serial = "VT00000001";  // 10 chars of [0-9A-Z]
    std::array<uint8_t, 8> device_id{};  // zero: derived from the serial
    uint8_t ext_byte = 0x80;
    uint8_t info_flags = 0;              // byte 10 of BB 0A
    uint16_t read_block = 0x0800;
    uint16_t write_block = 0x0800;
    Access access = Access::kLenient;
    // A device that numbers its sessions from 0: every negotiation hands
    // out tag 0 and replaces the session of that tag (not persisted).
    bool zero_session_tag = false;
    // GENERATE into key files that hold a key (not persisted).
    OccupiedKeys occupied_keys = OccupiedKeys::kOverwrite;
};

// One served command as the log keeps it: header and status only, never data,
// so no PIN cryptogram or key byte reaches the log.
struct LogEntry {
    uint8_t frame_type = 0;  // 4, 8, 0x20, 0x24
    bool secure = false;     // arrived wrapped in secure messaging
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    uint8_t tag = 0;         // data-object commands 80 33 00 00: the object's tag (first data byte), else 0
    uint16_t sw = 0;
    bool violation = false;  // malformed frame or protocol misuse by the host
};

// Injectable faults; counts go down as they fire.
struct Faults {
    uint32_t busy_polls = 0;       // next polls answer a busy frame
    uint8_t busy_seconds = 0;      // its byte 6
    uint32_t not_ready_polls = 0;  // next polls answer "not ready" (121)
    uint8_t malformed_next = 0;    // 1 id 0, 2 id 47 short, 3 pad too big, 4 wrong type, 5 short payload
    uint16_t refuse_confirmation_sw = 0;  // 6985 or 6FEB for the next confirmed signing
    // Tear: the n-th UPDATE BINARY from now (1 = the next) finds the card
    // without power. It is not applied and gets no reply; every later
    // feature call fails (31) until the card is powered again (PowerCycle).
    uint32_t tear_at_update = 0;
    // The n-th command from now (1 = the next) is answered with sw alone,
    // without being run; so are the sw_repeat - 1 commands after it (a
    // device that keeps timing out, for one).
    uint32_t sw_at_command = 0;
    uint16_t sw = 0;
    uint32_t sw_repeat = 1;
    // Not 0: only commands with this instruction byte count (and are
    // answered), e.g. the envelope import alone among a provider's reads.
    uint8_t sw_ins = 0;
};

class Card {
public:
    using Clock = std::function<uint64_t()>;

    // A factory-fresh card. An empty clock uses the steady clock.
    explicit Card(const CardConfig& config, Clock clock = {});
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // HidD_SetFeature: frame of len bytes. 0 accepted; kErrInvalidParameter
    // when len differs from the length its report id gives; kErrBusy while
    // a previous command waits for the button.
    uint32_t SetFeature(const uint8_t* frame, size_t len);
    // HidD_GetFeature: writes a reply or status frame (at most cap bytes,
    // cap >= 2064) and its length; kErrSemTimeout when nothing is ready.
    uint32_t GetFeature(uint8_t* buf, size_t cap, size_t* len);

    // Power: unplugging drops sessions, challenge, pending work and the
    // verified flags. Plug is the power-on counterpart (same clearing).
    void PowerCycle();
    // True after a tear fault fired, until the next PowerCycle.
    bool Torn() const;

    // Button of the key.
    void PressButton(bool ok);
    // During a button wait: the next poll gets a status frame with code
    // (once) before the wait goes on. False when no wait is pending.
    bool SendPrompt(uint8_t code);
    void SetButtonPolicy(const ButtonPolicy& policy);
    // Replaces the clock (empty: the steady clock). Waits started before
    // keep their start time in the old clock's terms, so set it while idle.
    void SetClock(Clock clock);
    Faults& faults();

    // Persistent state: everything but the files, as one blob; LoadState
    // returns false on a blob it cannot read (state then unchanged).
    Bytes SaveState() const;
    bool LoadState(const Bytes& blob);
    std::map<uint16_t, Bytes>& files();

    const CardConfig& config() const;
    void SetAccess(Access a);
    void SetVersion(uint16_t v);
    void SetInfo(uint8_t ext, uint8_t flags, uint16_t rd, uint16_t wr);
    // Test hooks on PINs: set the PIN value (stored in the profile's form),
    // tries left, changed flag.
    void SetPin(uint8_t id, const std::string& pin, bool changed);
    void SetTries(uint8_t id, uint8_t left);
    uint8_t TriesLeft(uint8_t id) const;
    bool PinVerified(uint8_t id) const;
    void DropSessions();
    // CardConfig::zero_session_tag for the card from now on.
    void SetZeroSessionTags(bool on);
    // CardConfig::occupied_keys for the card from now on.
    void SetOccupiedKeys(OccupiedKeys o);
    size_t SessionCount() const;
    bool HasChallenge() const;
    // Device SM2 public key (X||Y) of the SM2 channel.
    const Bytes& DevicePublicKey() const;
    // Button time-out in seconds (D4/D5).
    uint16_t ButtonTimeout() const;

    // Command log since the last TakeLog.
    std::vector<LogEntry> TakeLog();
    // Codes of button prompts shown, in order (screen log of the key).
    std::vector<uint8_t> TakePrompts();
    // What the key displayed for confirmed signing, in order (one
    // "caption: value" line per transaction item; other data as sent).
    std::vector<std::string> TakeScreens();

    // Runs one APDU as if it had arrived (wrapped when secure) and returns
    // data || SW; button waits resolve through the policy immediately.
    // For unit tests of command logic only.
    Bytes Transmit(const Bytes& apdu, bool secure);

    // Lays out the card's own formatted image (cards >= 0x0200) and resets
    // files and PINs as personalisation does; exposed for the fixture builder.
    void Personalise();
    // Lays out the formatted image (root header, F001, F002) in 0x3C7A
    // whatever the version, leaving the rest of the card alone.
    void LayOutImage();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Report id for a frame carrying L = payload + 3 bytes, and the frame length
// of a report id (0 for id 0).
uint8_t ReportIdFor(size_t l);
size_t FrameLength(uint8_t id);
// Frames payload with type into a reply/command frame.
Bytes BuildFrame(uint8_t type, const Bytes& payload);

}  // namespace vtoken

#endif
