/*
 * Simulates a USB token card reached through HID feature reports. SetFeature takes a framed
 * request and unwraps it as a plain command, an RSA-channel 3DES message or an SM2-channel SM4
 * message. It runs the APDU through Run and its per-command handlers and stores the wrapped reply,
 * which GetFeature hands out on the next poll. Commands that need the key's button return a
 * waiting Outcome: Deliver parks it, and GetFeature's polls first send the prompt, then resolve it
 * through Finish from a press, the button policy or the timeout. Card::Impl holds all state (files
 * by id, PINs, sessions, challenge, pending signing and SM2 engines), and ClearVolatile drops the
 * part a reset ends. The Faults settings let callers inject status words, busy, not-ready or
 * malformed frames and a torn update, and SaveState/LoadState carry the config, device key and
 * PINs across instances.
 */
#include "tests/vtoken/core/card.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "libs/config/device_ids.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/core/display.h"

namespace vtoken {

namespace {

// Status words end every answer; the three 0x6FFx codes are what a button wait resolves to on
// timeout or cancel.
enum : uint16_t {
    kSwOk = 0x9000,
    kSwWrongLength = 0x6700,
    kSwSecurity = 0x6982,
    kSwBlocked = 0x6983,
    kSwConditions = 0x6985,
    kSwNoEf = 0x6986,
    kSwSm = 0x6988,
    kSwBadData = 0x6A80,
    kSwNotSupported = 0x6A81,
    kSwNotFound = 0x6A82,
    kSwNoMemory = 0x6A84,
    kSwBadP1P2 = 0x6A86,
    kSwKeyEmpty = 0x6A88,
    kSwOffset = 0x6B00,
    kSwIns = 0x6D00,
    kSwCla = 0x6E00,
    kSwButtonTimeout = 0x6FF2,
    kSwCancelled = 0x6FF8,
    kSwConfirmTimeout = 0x6FF9,
};

// Status words travel big-endian: Sw(0x6A82) is {0x6A, 0x82}, and WithSw appends the same two
// bytes after the data.
Bytes Sw(uint16_t sw) { return Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }
Bytes WithSw(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}
// Reads the trailing status word. An answer shorter than two bytes gives 0, which Log also uses to
// mark a command still waiting for the button.
uint16_t SwOf(const Bytes& resp) {
    return resp.size() < 2 ? 0 : static_cast<uint16_t>(resp[resp.size() - 2] << 8 | resp[resp.size() - 1]);
}
// Big-endian helpers: Be16 reads two bytes at p, and PutBe16/PutBe32 append the high byte first,
// so PutBe32(0x01020304) adds 01 02 03 04.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(Bytes* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
}
void PutBe32(Bytes* b, uint32_t v) {
    PutBe16(b, static_cast<uint16_t>(v >> 16));
    PutBe16(b, static_cast<uint16_t>(v));
}
// Copies n bytes from off with no bounds check, so every caller must first ensure that off + n <=
// b.size().
Bytes Sub(const Bytes& b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Complements each byte; it builds the 16-byte diversifier r || ~r from which the PIN session keys
// are derived.
Bytes Invert(const Bytes& b) {
    Bytes r(b);
    for (auto& c : r) {
        c = static_cast<uint8_t>(~c);
    }
    return r;
}
// One-shot cipher wrappers with an empty IV; the bool result of Cipher is not looked at here.
Bytes Enc(const char* alg, const Bytes& key, const Bytes& in) {
    Bytes out;
    Cipher(alg, true, key, {}, in, &out);
    return out;
}
Bytes Dec(const char* alg, const Bytes& key, const Bytes& in) {
    Bytes out;
    Cipher(alg, false, key, {}, in, &out);
    return out;
}

// Parsed command. p3 keeps the raw fifth byte, le stays 0 when no Le is present, and extended
// marks the three-byte length form that Read, Write and ConfirmedSign demand for their long forms.
struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0, p3 = 0;
    Bytes data;
    size_t le = 0;
    bool extended = false;
};

// Command grammar: 4 bytes case 1; 5 bytes case 2 (P3 = Le, 0 = 256);
// 5 + P3 (+1 trailing Le) case 3/4; P3 = 0 followed by two bytes an
// extended Le (7 bytes) or extended Lc and data (+ up to 2 trailing Le bytes).
bool ParseApdu(const Bytes& raw, Apdu* a) {
    if (raw.size() < 4) {
        return false;
    }
    a->cla = raw[0];
    a->ins = raw[1];
    a->p1 = raw[2];
    a->p2 = raw[3];
    // Case 1: header only, with no data and no Le.
    if (raw.size() == 4) {
        return true;
    }
    a->p3 = raw[4];
    if (raw.size() == 5) {
        // A short Le of 0 means 256 bytes.
        a->le = a->p3 == 0 ? 256 : a->p3;
        return true;
    }
    // Short Lc: the data must be exactly P3 bytes, optionally followed by one Le byte that is
    // accepted but not stored; e.g. P3 = 3 allows a total of 8 or 9 bytes.
    if (a->p3 != 0) {
        size_t lc = a->p3;
        if (raw.size() != 5 + lc && raw.size() != 6 + lc) {
            return false;
        }
        a->data.assign(raw.begin() + 5, raw.begin() + 5 + lc);
        return true;
    }
    // P3 = 0 followed by more bytes is the extended form, whose two-byte length comes next.
    if (raw.size() < 7) {
        return false;
    }
    a->extended = true;
    size_t l = Be16(&raw[5]);
    // Exactly 7 bytes is extended case 2. A length of 00 00 means 65536, which ConfirmedSign takes
    // as its marker for an empty chunk.
    if (raw.size() == 7) {
        a->le = l == 0 ? 65536 : l;
        return true;
    }
    // An extended Lc must be nonzero, followed by l data bytes and then nothing or a two-byte Le;
    // e.g. l = 300 allows 307 or 309 bytes in total.
    if (l == 0 || (raw.size() != 7 + l && raw.size() != 9 + l)) {
        return false;
    }
    a->data.assign(raw.begin() + 7, raw.begin() + 7 + l);
    return true;
}

// DigestInfo prefixes by card hash id.
Bytes DigestInfoPrefix(uint8_t hid) {
    // Id 5 and ids above 6 have no prefix and return empty; SignFamily treats hid 5 as raw, so it
    // never prepends one.
    switch (hid) {
    case 0: return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case 1: return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case 2: return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case 3: return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    case 4: return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case 6: return {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    default: return {};
    }
}
// Expected hash size per id, indexed like DigestInfoPrefix. Ids above 6 give -1, which makes
// callers refuse the P2; id 5 takes 36 bytes, which are signed as they are.
int HashLength(uint8_t hid) {
    static const int kLen[] = {20, 32, 48, 64, 16, 36, 32};
    return hid < 7 ? kLen[hid] : -1;
}

// Whether a command must arrive under secure messaging.
bool NeedsSecure(const Apdu& a) {
    // Secure-only commands are 84 D4 key install and the class-80 instructions listed below. For
    // 80 38, only the P1 = 02 reset form is exempt, and for 80 33, only the 5-byte PIN-info query
    // (tag B9, length 05) needs it.
    if (a.cla == 0x84 && a.ins == 0xD4) {
        return true;
    }
    if (a.cla != 0x80) {
        return false;
    }
    switch (a.ins) {
    case 0x46: case 0x8A: case 0x3A: case 0x34: case 0x82: case 0x24: case II_CARD_PERSONALISE_INS:
        return true;
    case 0x38:
        return a.p1 != 0x02;
    case 0x33:
        return a.p1 == 0 && a.p2 == 0 && a.data.size() >= 2 && a.data[0] == 0xB9 && a.data[1] == 0x05;
    default:
        return false;
    }
}

// True when the high nibble names the public or private key family and the low 12 bits name a slot
// below kKeySlots.
bool IsKeyFid(uint16_t fid) {
    return ((fid & 0xF000) == kFidPublicKey0 || (fid & 0xF000) == kFidPrivateKey0) && (fid & 0x0FFF) < kKeySlots;
}

}  // namespace

// Maps a frame length to the smallest report id whose frame fits it: 8-byte steps up to 272, then
// 64-, 128- and 256-byte steps. E.g. 13 bytes gives id 2 (16 bytes), and 300 gives 34 + 1 = 35
// (336 bytes); a length of 0 uses id 1.
uint8_t ReportIdFor(size_t l) {
    if (l <= 272) {
        return static_cast<uint8_t>(l == 0 ? 1 : (l + 7) / 8);
    }
    if (l <= 528) {
        return static_cast<uint8_t>(34 + (l - 272 + 63) / 64);
    }
    if (l <= 1040) {
        return static_cast<uint8_t>(38 + (l - 528 + 127) / 128);
    }
    return static_cast<uint8_t>(42 + (l - 1040 + 255) / 256);
}

// Total frame length of a report id, the inverse step of ReportIdFor, with 0 for id 0. Ids 35, 39
// and 43 begin the 64-, 128- and 256-byte steps; e.g. id 39 is 528 + 128 = 656 bytes.
size_t FrameLength(uint8_t id) {
    if (id == 0) {
        return 0;
    }
    if (id <= 34) {
        return 8u * id;
    }
    if (id <= 38) {
        return 272u + 64u * (id - 34u);
    }
    if (id <= 42) {
        return 528u + 128u * (id - 38u);
    }
    return 1040u + 256u * (id - 42u);
}

// Frame layout is report id, count of zero pad bytes at the end, frame type, then payload. A
// 10-byte payload needs 13 bytes, so it gets id 2, a 16-byte frame and pad 3.
Bytes BuildFrame(uint8_t type, const Bytes& payload) {
    uint8_t id = ReportIdFor(payload.size() + 3);
    size_t len = FrameLength(id);
    Bytes f(len, 0);
    f[0] = id;
    f[1] = static_cast<uint8_t>(len - payload.size() - 3);
    f[2] = type;
    std::copy(payload.begin(), payload.end(), f.begin() + 3);
    return f;
}

// Answer of one command: data || SW now, or a wait for the key's button
// whose finish gives data || SW (button: 1 OK, 0 cancelled, -1 timed out).
struct Outcome {
    Bytes resp;
    // When wait is set, resp stays empty: the answer comes from finish once the button resolves,
    // and prompt is the code sent on the first poll.
    bool wait = false;
    uint8_t prompt = 0;
    std::function<Bytes(int)> finish;
};

// One PIN record. pins[1] and pins[2] are the two PINs and index 0 is unused; left counts the
// remaining tries, and verified holds until a reset, a failed check or LoadState clears it.
struct Pin {
    Bytes key;  // 16 bytes, profile form
    uint8_t left = kMaxTries;
    uint8_t max = kMaxTries;
    bool changed = false;
    bool verified = false;
};

// A key installed by 84 D4, kept in sym_keys under its slot byte. kind is the low seven bits of
// the record's flag byte, and type picks the cipher in SymCipherCmd.
struct SymKey {
    uint8_t kind = 0;
    uint8_t type = 0;
    Bytes key;
};

// All card state behind Card. files maps a file id to its contents, which FactoryFiles creates at
// a fixed size and the command handlers write in place without resizing.
struct Card::Impl {
    CardConfig cfg;
    Clock clock;
    ButtonPolicy policy;
    Faults faults;
    bool torn = false;  // a tear fault fired: no power until PowerCycle
    std::map<uint16_t, Bytes> files;
    Sm2Key device_key;
    Bytes challenge;
    // Channel key per tag. used holds session_clock at the last use, so NewSession can evict the
    // least recently used session.
    struct Session {
        uint8_t kind;  // 1 RSA channel, 4 SM2 channel
        Bytes key;
        uint64_t used;
    };
    // Keyed by the 32-bit session tag that the host sends in each secure frame.
    std::map<uint32_t, Session> sessions;
    uint64_t session_clock = 0;
    // Indexed by PIN id 1 or 2; entry 0 is not used.
    Pin pins[3];
    uint8_t charset = kDefaultCharset;
    uint8_t language = kDefaultLanguage;
    uint16_t timeout_s = kDefaultButtonTimeoutS;
    // Content of data object D2, kept at 24 bytes.
    Bytes custom = Bytes(24, 0);
    // Installed symmetric keys by slot byte. PowerCycle and personalisation drop them, but a reset
    // frame keeps them.
    std::map<uint8_t, SymKey> sym_keys;
    // Temporary pair of 80 46 03.
    bool temp_present = false;
    // Which kind of key the temporary pair holds; EnvelopeImport with f1 = 0 unwraps with this
    // pair.
    bool temp_sm2 = false;
    RsaKey temp_rsa;
    Sm2Key temp_sm2_key;
    // Last confirmed signature, read back by 80 38 03 and cleared by 80 38 02 81.
    Bytes stored_signature;
    // Confirmed signing being received (80 38 04/05/06).
    struct PendingSign {
        bool active = false;
        uint8_t hid = 0;
        uint16_t fid = 0;
        // state is the C1 value (a hash state on older cards), and value gathers the C2 chunks.
        Bytes state;
        Bytes value;
        size_t total = 0;  // announced C2 length when it exceeds the first chunk
    } csign;
    // SM2 streaming engines: [0] 80 32 encryption, [1] 80 34 decryption.
    struct Engine {
        bool active = false;
        Bytes key;    // public X||Y or private d
        Bytes x2y2;   // shared point once known
        Bytes c1;     // C1 (collected, for decryption)
        Bytes msg;    // plaintext so far (for C3)
        size_t ks = 0;  // key-stream bytes used
        Bytes held;   // phase 1/3 pieces before the one carrying the file id
    } engines[2];
    // Text shown for each confirmed signature, drained by TakeScreens.
    std::vector<std::string> screens;
    // Set by Select; current_ef has meaning only while has_ef is true.
    bool has_ef = false;
    uint16_t current_ef = 0;
    // Transport.
    Bytes reply;
    // reply holds the next frame for GetFeature while reply_ready is set; SetFeature clears the
    // flag once a frame passes its basic checks.
    bool reply_ready = false;
    uint32_t work_busy_polls = 0;  // busy frames of slow work (RSA-2048 generation)
    // While waiting is set, pending and pending_wrap hold the parked Outcome and its frame wrapper
    // until Finish.
    bool waiting = false;
    Outcome pending;
    std::function<Bytes(const Bytes&)> pending_wrap;
    // Clock reading taken when the wait began; the policy delay and timeout_s are measured from
    // it.
    uint64_t wait_start = 0;
    // prompt_sent makes the first poll of a wait return the prompt frame before any button
    // outcome.
    bool prompt_sent = false;
    uint8_t extra_prompt = 0;  // one more prompt code for the next poll of a wait
    int pressed = -2;  // -2 none, 1 OK, 0 cancel
    std::vector<LogEntry> log;
    // Each prompt code sent, in order, drained by TakePrompts.
    std::vector<uint8_t> prompts;

    // Milliseconds from the injected clock when one is set, else from the steady clock; only
    // differences between readings are used.
    uint64_t Now() const {
        if (clock) {
            return clock();
        }
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    // Feature gates by card version. Newer cards use SM3/SM4 PIN keys and 16-byte PIN cryptograms,
    // and they use the SM2 channel instead of the RSA one.
    bool NewPins() const { return cfg.version >= kVersionNewPins; }
    bool Sm2Channel() const { return cfg.version >= kVersionSm2Channel; }

    // Derives the 16-byte stored PIN form. Older cards take MD5 of the PIN. Newer cards take SM3
    // of PIN || device id, giving 32 bytes, and SM4-ECB encrypt its second half with its first
    // half as the key, so the result depends on the device too.
    Bytes PinKey(const std::string& pin) const {
        if (!NewPins()) {
            return Digest("MD5", reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
        }
        Bytes in(pin.begin(), pin.end());
        in.insert(in.end(), cfg.device_id.begin(), cfg.device_id.end());
        Bytes d = Digest("SM3", in);
        return Enc("SM4-ECB", Sub(d, 0, 16), Sub(d, 16, 16));
    }

    // Recreates the file set with all contents zero: the root, secret and certificate areas, plus
    // one public and one private file per key slot.
    void FactoryFiles() {
        files.clear();
        files[kFidRoot] = Bytes(kRootSize, 0);
        files[kFidSecret] = Bytes(kSecretSize, 0);
        files[kFidCertBlocks] = Bytes(kCertBlocksSize, 0);
        for (uint16_t k = 0; k < kKeySlots; ++k) {
            files[static_cast<uint16_t>(kFidPublicKey0 + k)] = Bytes(kPublicKeyFileSize, 0);
            files[static_cast<uint16_t>(kFidPrivateKey0 + k)] = Bytes(kPrivateKeyFileSize, 0);
        }
    }
    // Resets both PINs to kFactoryPin with full tries and with the changed and verified flags
    // cleared.
    void FactoryPins() {
        for (int i = 1; i <= 2; ++i) {
            pins[i] = Pin();
            pins[i].key = PinKey(kFactoryPin);
        }
    }
    // Drops what a reset frame ends: the challenge, signatures in progress, SM2 engines, the
    // temporary pair, the selected file, any parked wait or unsent reply, and PIN verification.
    // Files, PIN keys and tries, sessions and installed keys stay.
    void ClearVolatile() {
        challenge.clear();
        stored_signature.clear();
        csign = PendingSign();
        engines[0] = Engine();
        engines[1] = Engine();
        temp_present = false;
        has_ef = false;
        waiting = false;
        pending = Outcome();
        pending_wrap = nullptr;
        reply_ready = false;
        work_busy_polls = 0;
        pins[1].verified = pins[2].verified = false;
    }

    // Returns the tag of a new session holding key. With zero_session_tag, tag 0 is overwritten
    // each time. Otherwise a random nonzero tag not yet in use is drawn, and when kMaxSessions is
    // reached, the entry with the smallest used stamp is evicted first.
    uint32_t NewSession(uint8_t kind, const Bytes& key) {
        uint32_t tag = 0;
        if (cfg.zero_session_tag) {
            sessions[0] = Session{kind, key, ++session_clock};
            return 0;
        }
        do {
            Bytes t = RandomBytes(4);
            tag = static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 | t[2] << 8 | t[3];
        } while (tag == 0 || sessions.count(tag) != 0);
        if (sessions.size() >= kMaxSessions) {
            auto lru = std::min_element(sessions.begin(), sessions.end(),
                                        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
            sessions.erase(lru);
        }
        sessions[tag] = Session{kind, key, ++session_clock};
        return tag;
    }

    // ---- frames -------------------------------------------------------

    uint32_t SetFeature(const uint8_t* frame, size_t len);
    uint32_t GetFeature(uint8_t* buf, size_t cap, size_t* out);
    void Deliver(const Outcome& o, std::function<Bytes(const Bytes&)> wrap);
    Bytes Finish(int button);
    // An 8-byte status frame with id 1: byte 6 carries a code such as a prompt or busy seconds,
    // and byte 7 the status kind.
    Bytes StatusFrame(uint8_t b6, uint8_t b7) const { return Bytes{0x01, 0, 0, 0, 0, 0, b6, b7}; }

    // Appends one record per frame. A command still waiting is logged with sw 0, which Finish
    // later replaces; entries beyond 100000 are dropped until TakeLog empties the list.
    void Log(uint8_t type, bool secure, const Bytes& apdu, uint16_t sw, bool violation) {
        LogEntry e;
        e.frame_type = type;
        e.secure = secure;
        if (apdu.size() >= 4) {
            e.cla = apdu[0];
            e.ins = apdu[1];
            e.p1 = apdu[2];
            e.p2 = apdu[3];
        }
        // The object of a data-object command (its tag names it; no value
        // is kept).
        if (apdu.size() >= 6 && apdu[0] == 0x80 && apdu[1] == 0x33 && apdu[2] == 0 && apdu[3] == 0) {
            // In a short APDU, apdu[5] is the first data byte, which is the tag.
            e.tag = apdu[5];
        }
        e.sw = sw;
        e.violation = violation;
        if (log.size() < 100000) {
            log.push_back(e);
        }
    }

    Outcome RsaKeyExchange(const Bytes& payload);
    Outcome Sm2Negotiate(const Apdu& a);

    // ---- commands -----------------------------------------------------

    Outcome Run(const Bytes& raw, bool secure);
    Outcome DataObject(const Apdu& a, bool secure);
    Outcome CharsetLanguage(const Apdu& a);
    Outcome GetChallenge(const Apdu& a);
    Outcome Select(const Apdu& a);
    Outcome Read(const Apdu& a, bool secure);
    Outcome Write(const Apdu& a, bool secure);
    Outcome Generate(const Apdu& a);
    Outcome ExportPublic(const Apdu& a);
    Outcome RsaPublicOp(const Apdu& a);
    Outcome RsaPrivateOp(const Apdu& a);
    Outcome Sm2SignCmd(const Apdu& a);
    Outcome Sm2VerifyCmd(const Apdu& a);
    Outcome SignFamily(const Apdu& a);
    Outcome ConfirmedSign(uint8_t phase, const Apdu& a);
    Outcome FinishConfirmedSign();
    Outcome EnvelopeImport(const Apdu& a);
    Outcome EngineCmd(const Apdu& a, bool decrypt);
    Outcome Erase(const Apdu& a);
    Outcome InstallKey(const Apdu& a);
    Outcome SymCipherCmd(const Apdu& a);
    Outcome Verify(const Apdu& a);
    Outcome Change(const Apdu& a);
    Outcome PersonaliseCmd(const Apdu& a);
    void DoPersonalise();
    void LayOutImage();

    // An answer that is only a status word.
    Outcome Status(uint16_t sw) const {
        Outcome o;
        o.resp = Sw(sw);
        return o;
    }
    Outcome Data(Bytes d) const {
        Outcome o;
        o.resp = WithSw(std::move(d), kSwOk);
        return o;
    }
    // A parked answer: finish gets 1 for OK, 0 for cancel or -1 for timeout, and returns data ||
    // SW.
    Outcome Wait(uint8_t prompt, std::function<Bytes(int)> finish) const {
        Outcome o;
        o.wait = true;
        o.prompt = prompt;
        o.finish = std::move(finish);
        return o;
    }
    // Waits for the button and runs action on OK.
    Outcome Confirm(uint8_t prompt, std::function<Bytes()> action) const {
        // action runs only on OK, at Finish time rather than when the command arrives. Cancel
        // gives kSwCancelled, and timeout gives kSwButtonTimeout.
        return Wait(prompt, [action](int b) {
            if (b == 1) {
                return action();
            }
            return Sw(b == 0 ? kSwCancelled : kSwButtonTimeout);
        });
    }

    // PIN 1 verification gates private-key use and, in strict access, key generation and some
    // writes.
    bool PinOk() const { return pins[1].verified; }

    // Key material of slot k.
    bool RsaPublicOf(size_t k, Bytes* n, Bytes* e) const;
    bool Sm2PublicOf(size_t k, Bytes* pub) const;
    bool RsaPrivateOf(size_t k, RsaKey* key) const;
    bool Sm2PrivateOf(size_t k, Bytes* d) const;
    Bytes& Ef(uint16_t fid) { return files[fid]; }
};

// ---------------------------------------------------------------------------
// Frames

uint32_t Card::Impl::SetFeature(const uint8_t* frame, size_t len) {
    // A torn card refuses every frame until PowerCycle.
    if (torn) {
        return kErrGenFailure;
    }
    // The length must equal the frame size of its report id; e.g. id 2 needs exactly 16 bytes.
    // Violations are logged and refused with kErrInvalidParameter.
    if (frame == nullptr || len < 8 || len > kMaxCommandFrame || FrameLength(frame[0]) != len) {
        Log(0, false, {}, 0, true);
        return kErrInvalidParameter;
    }
    // A reset frame ends a command that still waits (the host gave up on
    // it); anything else meets a busy device.
    if (waiting && frame[2] != 8) {
        Log(0, false, {}, 0, true);
        return kErrBusy;
    }
    // A new command invalidates any reply that was not read.
    reply_ready = false;
    uint8_t id = frame[0];
    size_t pad = frame[1];
    uint8_t type = frame[2];
    // Padding must stay below one size step of the report id: 8-byte steps allow at most 7 pad
    // bytes, 64-byte steps 63, and so on. Every pad byte must be zero.
    size_t limit = id < 35 ? 7 : id <= 38 ? 63 : id <= 42 ? 127 : 255;
    bool bad = pad > limit || pad > len - 3;
    // Scans the last min(pad, len - 3) bytes. The bound keeps the index inside the frame even when
    // pad is too large, a case that has already set bad.
    for (size_t i = len - std::min(pad, len - 3); !bad && i < len; ++i) {
        bad = frame[i] != 0;
    }
    Bytes payload;
    if (!bad) {
        payload.assign(frame + 3, frame + len - pad);
    }
    auto plain = [](const Bytes& resp) { return BuildFrame(4, resp); };
    // Bad padding or an unknown type gets a plain 6700 frame. The known types are 04 command, 08
    // reset, 20 RSA key exchange and 24 RSA-channel secure messaging.
    if (bad || (type != 4 && type != 8 && type != 0x20 && type != 0x24)) {
        Log(type, false, {}, kSwWrongLength, true);
        reply = plain(Sw(kSwWrongLength));
        reply_ready = true;
        return 0;
    }
    if (type == 8) {
        // Reset: security state and pending work go; sessions stay because
        // the host keeps its session tag across a reset.
        ClearVolatile();
        // The answer to reset is 3B 02 followed by the card version, high byte first.
        Bytes atr{0x3B, 0x02, static_cast<uint8_t>(cfg.version >> 8), static_cast<uint8_t>(cfg.version)};
        reply = BuildFrame(8, atr);
        reply_ready = true;
        Log(8, false, {}, kSwOk, false);
        return 0;
    }
    if (type == 0x20) {
        Outcome o = RsaKeyExchange(payload);
        uint16_t sw = SwOf(o.resp);
        // Success goes back as a type-20 frame with a leading zero before the RSA ciphertext and
        // SW; an error comes back as a plain type-04 frame.
        if (sw == kSwOk) {
            reply = BuildFrame(0x20, Cat(Bytes{0}, o.resp));
        } else {
            reply = plain(o.resp);
        }
        Log(0x20, false, {}, sw, false);
        reply_ready = true;
        return 0;
    }
    if (type == 0x24) {
        // RSA channel secure messaging: p || tag || 3DES-ECB(command || pad).
        auto fail = [&]() {
            reply = plain(Sw(kSwSm));
            reply_ready = true;
            Log(0x24, true, {}, kSwSm, false);
            return 0u;
        };
        // payload is the pad count p (0-7), a 4-byte tag, then 3DES ciphertext in whole 8-byte
        // blocks, at least one, hence the 13-byte minimum. This channel is refused on cards that
        // have the SM2 channel.
        if (Sm2Channel() || payload.size() < 13 || (payload.size() - 5) % 8 != 0 || payload[0] > 7) {
            return fail();
        }
        uint32_t tag = static_cast<uint32_t>(payload[1]) << 24 | static_cast<uint32_t>(payload[2]) << 16 |
                       payload[3] << 8 | payload[4];
        auto it = sessions.find(tag);
        if (it == sessions.end() || it->second.kind != 1) {
            return fail();
        }
        // Each use refreshes the session's LRU stamp.
        it->second.used = ++session_clock;
        Bytes key = it->second.key;
        Bytes cmd = Dec("DES-EDE-ECB", key, Bytes(payload.begin() + 5, payload.end()));
        // A pad count that does not match the decrypted command fails the frame without running
        // it.
        if (!UnpadIso(&cmd, payload[0])) {
            return fail();
        }
        Bytes tagb(payload.begin() + 1, payload.begin() + 5);
        // Replies go back under the same key and tag. The wrapper is stored with a parked wait, so
        // a deferred answer is encrypted the same way.
        auto wrap = [key, tagb](const Bytes& r) {
            Bytes resp = r;
            // p' + tag + ciphertext must fit the largest reply frame.
            if (5 + (resp.size() + 7) / 8 * 8 > kMaxReplyPayload) {
                resp = Sw(kSwWrongLength);
            }
            // PadIso returns how many bytes it added, and that count leads the reply.
            size_t p = PadIso(&resp, 8);
            Bytes out{static_cast<uint8_t>(p)};
            out.insert(out.end(), tagb.begin(), tagb.end());
            return BuildFrame(0x24, Cat(out, Enc("DES-EDE-ECB", key, resp)));
        };
        // Runs with secure = true, so commands that NeedsSecure flags are allowed.
        Outcome o = Run(cmd, true);
        // Logs the decrypted command, with sw 0 when the answer is parked.
        Log(0x24, true, cmd, o.wait ? 0 : SwOf(o.resp), false);
        Deliver(o, wrap);
        return 0;
    }
    // Type 4: plain command, SM2 negotiation or SM2 secure messaging.
    Apdu outer;
    bool parsed = ParseApdu(payload, &outer);
    // 80 33 4B 4E is the SM2 channel negotiation, answered in plain.
    if (parsed && outer.cla == 0x80 && outer.ins == 0x33 && outer.p1 == 0x4B && outer.p2 == 0x4E) {
        Outcome o = Sm2Negotiate(outer);
        Log(4, false, payload, SwOf(o.resp), false);
        reply = plain(o.resp);
        reply_ready = true;
        return 0;
    }
    // 80 33 53 4D wraps an SM2-channel command: data is 00 00 00, the pad count (0-15), a 4-byte
    // tag, then SM4 ciphertext in 16-byte blocks.
    if (parsed && outer.cla == 0x80 && outer.ins == 0x33 && outer.p1 == 0x53 && outer.p2 == 0x4D) {
        auto fail = [&]() {
            reply = plain(Sw(kSwSm));
            reply_ready = true;
            Log(4, true, {}, kSwSm, false);
            return 0u;
        };
        const Bytes& d = outer.data;
        // At least one cipher block must follow the 8-byte head, so 24 bytes is the minimum; e.g.
        // 40 bytes carry two blocks.
        if (!Sm2Channel() || d.size() < 24 || (d.size() - 8) % 16 != 0 || d[0] != 0 || d[1] != 0 || d[2] != 0 ||
            d[3] > 15) {
            return fail();
        }
        uint32_t tag = static_cast<uint32_t>(d[4]) << 24 | static_cast<uint32_t>(d[5]) << 16 | d[6] << 8 | d[7];
        auto it = sessions.find(tag);
        if (it == sessions.end() || it->second.kind != 4) {
            return fail();
        }
        it->second.used = ++session_clock;
        Bytes key = it->second.key;
        Bytes cmd = Dec("SM4-ECB", key, Bytes(d.begin() + 8, d.end()));
        if (!UnpadIso(&cmd, d[3])) {
            return fail();
        }
        auto wrap = [key](const Bytes& r) {
            Bytes resp = r;
            // Ciphertext plus the outer status word must fit the largest
            // reply frame: at most 2048 bytes of ciphertext.
            if ((1 + resp.size() + 15) / 16 * 16 + 2 > kMaxReplyPayload) {
                resp = Sw(kSwWrongLength);
            }
            // The plaintext is one lead byte followed by the answer. After padding, the lead byte
            // is overwritten with the pad count, so a 9-byte answer becomes 16 bytes with lead 6.
            Bytes text = Cat(Bytes{0}, resp);
            text[0] = static_cast<uint8_t>(PadIso(&text, 16));
            // The ciphertext is followed by an unencrypted 9000 outer status word.
            return BuildFrame(4, WithSw(Enc("SM4-ECB", key, text), kSwOk));
        };
        Outcome o = Run(cmd, true);
        Log(4, true, cmd, o.wait ? 0 : SwOf(o.resp), false);
        Deliver(o, wrap);
        return 0;
    }
    // Plain commands: a reply larger than kMaxReplyPayload becomes 6700.
    auto wrap = [](const Bytes& r) {
        Bytes resp = r;
        if (resp.size() > kMaxReplyPayload) {
            resp = Sw(kSwWrongLength);
        }
        return BuildFrame(4, resp);
    };
    Outcome o = Run(payload, false);
    Log(4, false, payload, o.wait ? 0 : SwOf(o.resp), false);
    Deliver(o, wrap);
    return 0;
}

// Sends an immediate answer through wrap, or parks a waiting one for GetFeature to poll,
// restarting the wait clock and clearing any earlier button press.
void Card::Impl::Deliver(const Outcome& o, std::function<Bytes(const Bytes&)> wrap) {
    if (!o.wait) {
        reply = wrap(o.resp);
        reply_ready = true;
        return;
    }
    waiting = true;
    pending = o;
    pending_wrap = std::move(wrap);
    wait_start = Now();
    prompt_sent = false;
    pressed = -2;
}

// Clears the wait before running finish. The last log entry, logged with sw 0 while it was
// pending, then receives the real status word.
Bytes Card::Impl::Finish(int button) {
    Outcome o = pending;
    auto wrap = pending_wrap;
    waiting = false;
    pending = Outcome();
    pending_wrap = nullptr;
    Bytes resp = o.finish(button);
    if (!log.empty() && log.back().sw == 0) {
        log.back().sw = SwOf(resp);
    }
    return wrap(resp);
}

// The buffer's first byte must already name the reply report id. Checks run in a fixed order:
// injected not-ready polls, then nothing to send (timeout), then injected busy frames, busy frames
// of slow work, a pending wait, and finally the stored reply.
uint32_t Card::Impl::GetFeature(uint8_t* buf, size_t cap, size_t* out) {
    if (buf == nullptr || cap < II_HID_REPLY_BUFFER || buf[0] != II_HID_REPLY_REPORT_ID) {
        return kErrInvalidParameter;
    }
    if (torn) {
        return kErrGenFailure;
    }
    Bytes frame;
    // Each injected not-ready poll consumes one count and leaves the reply in place.
    if (faults.not_ready_polls > 0) {
        --faults.not_ready_polls;
        return kErrSemTimeout;
    }
    if (!waiting && !reply_ready) {
        return kErrSemTimeout;
    }
    if (faults.busy_polls > 0) {
        --faults.busy_polls;
        frame = StatusFrame(faults.busy_seconds, kStatusBusy);
    } else if (work_busy_polls > 0) {
        --work_busy_polls;
        frame = StatusFrame(0, kStatusBusy);
    } else if (waiting) {
        // A wait resolves in this order: the first poll sends the prompt, a queued extra prompt
        // goes next, then a pressed button, then an automatic policy once delay_ms has passed, and
        // finally timeout_s. E.g. 30 s gives -1 after 30000 ms.
        uint64_t elapsed = Now() - wait_start;
        int button = -2;
        if (!prompt_sent) {
            // Each prompt is shown once: the host opens a notice per frame.
            prompt_sent = true;
            prompts.push_back(pending.prompt);
            frame = StatusFrame(pending.prompt, kStatusButton);
        } else if (extra_prompt != 0) {
            prompts.push_back(extra_prompt);
            frame = StatusFrame(extra_prompt, kStatusButton);
            extra_prompt = 0;
        } else if (pressed != -2) {
            button = pressed;
        } else if (policy.mode != ButtonMode::kManual && elapsed >= policy.delay_ms) {
            button = policy.mode == ButtonMode::kAutoOk ? 1 : 0;
        } else if (elapsed >= static_cast<uint64_t>(timeout_s) * 1000u) {
            button = -1;
        }
        if (frame.empty()) {
            // With no outcome yet, a neutral status frame keeps the host polling.
            if (button == -2) {
                frame = StatusFrame(0, kStatusNeutral);
            } else {
                frame = Finish(button);
            }
        }
    } else {
        frame = reply;
        reply_ready = false;
        // One-shot malformed reply: 1 zeroes the report id, 2 sends a fixed 8-byte frame whose id
        // does not fit its length, 3 claims 8 pad bytes, 4 changes the type, and any other value
        // sends a frame with a one-byte payload.
        if (faults.malformed_next != 0) {
            switch (faults.malformed_next) {
            case 1: frame[0] = 0; break;
            case 2: frame = Bytes{47, 0, 4, 0x90, 0x00, 0, 0, 0}; break;
            case 3: frame[1] = 8; break;
            case 4: frame[2] = 0x55; break;
            default: frame = BuildFrame(frame[2], Bytes{0x90}); break;
            }
            faults.malformed_next = 0;
        }
    }
    std::copy(frame.begin(), frame.end(), buf);
    *out = frame.size();
    return 0;
}

// ---------------------------------------------------------------------------
// Channels

Outcome Card::Impl::RsaKeyExchange(const Bytes& payload) {
    // Offered only on cards without the SM2 channel.
    if (Sm2Channel()) {
        return Status(kSwIns);
    }
    // payload is a zero byte followed by the host's 128-byte RSA modulus; the public exponent is
    // fixed at 65537.
    if (payload.size() != 129 || payload[0] != 0) {
        return Status(kSwWrongLength);
    }
    Bytes n(payload.begin() + 1, payload.end());
    Bytes key = RandomBytes(16);
    // Builds a 128-byte PKCS#1 type-2 block: 00 02, 105 nonzero pad bytes, 00, the new session tag
    // and the 16-byte session key (2 + 105 + 1 + 4 + 16 = 128).
    Bytes block{0x00, 0x02};
    Bytes ps = RandomNonZero(105);
    block.insert(block.end(), ps.begin(), ps.end());
    block.push_back(0);
    uint32_t tag = NewSession(1, key);
    PutBe32(&block, tag);
    block.insert(block.end(), key.begin(), key.end());
    Bytes c;
    // An even modulus or a failed encryption removes the session created just above.
    if ((n[127] & 1) == 0 || !RsaPublic(n, Bytes{0x01, 0x00, 0x01}, block, &c)) {
        sessions.erase(tag);
        return Status(kSwBadData);
    }
    return Data(c);
}

Outcome Card::Impl::Sm2Negotiate(const Apdu& a) {
    if (!Sm2Channel()) {
        return Status(kSwIns);
    }
    const Bytes& d = a.data;
    // Request data is 02 00 00 08 followed by the host's 64-byte SM2 public point, which must lie
    // on the curve.
    if (d.size() != 68) {
        return Status(kSwWrongLength);
    }
    Bytes host_pub(d.begin() + 4, d.end());
    if (d[0] != 0x02 || d[1] != 0 || d[2] != 0 || d[3] != 0x08 || !Sm2OnCurve(host_pub)) {
        return Status(kSwBadData);
    }
    // A fresh 16-byte SM4 session key under a new kind-4 tag; secret = tag || key, 20 bytes.
    Bytes key = RandomBytes(16);
    uint32_t tag = NewSession(4, key);
    Bytes secret;
    PutBe32(&secret, tag);
    secret.insert(secret.end(), key.begin(), key.end());
    // The reply is the key record header and the card's public key, a maker signature over their
    // SM3 digest, the secret SM2-encrypted to the host, and last a device signature over SM3 of
    // the request data followed by everything before it.
    Bytes out = II_CARD_KEY_RECORD_HEADER;
    out.insert(out.end(), device_key.pub.begin(), device_key.pub.end());
    Bytes maker_sig;
    Sm2Sign(Bytes(kTestMakerPrivateKey, kTestMakerPrivateKey + 32), Digest("SM3", out), &maker_sig);
    out = Cat(out, maker_sig);
    Bytes enc;
    Sm2Encrypt(host_pub, secret, &enc);
    out = Cat(out, enc);
    Bytes dev_sig;
    Sm2Sign(device_key.d, Digest("SM3", Cat(d, out)), &dev_sig);
    return Data(Cat(out, dev_sig));
}

// ---------------------------------------------------------------------------
// Command dispatch

Outcome Card::Impl::Run(const Bytes& raw, bool secure) {
    // Refusals come in this order: malformed length, unknown class, injected status word, torn
    // update, missing secure messaging, and only then the handler.
    Apdu a;
    if (!ParseApdu(raw, &a)) {
        return Status(kSwWrongLength);
    }
    if (a.cla != 0x00 && a.cla != 0x80 && a.cla != 0x84) {
        return Status(kSwCla);
    }
    // sw_at_command counts down over commands matching sw_ins (0 matches any). When it reaches
    // zero the injected sw is returned, and with sw_repeat above 1 the next matching command gets
    // it too; e.g. at_command 2 with repeat 2 hits the second and third commands.
    if (faults.sw_at_command > 0 && (faults.sw_ins == 0 || a.ins == faults.sw_ins) && --faults.sw_at_command == 0) {
        if (faults.sw_repeat > 1) {
            --faults.sw_repeat;
            faults.sw_at_command = 1;  // the next one too
        }
        return Status(faults.sw);
    }
    // The n-th update binary tears power. The write is not made, and its OK is never read, because
    // every later frame fails until PowerCycle.
    if (a.ins == 0xD6 && faults.tear_at_update > 0 && --faults.tear_at_update == 0) {
        torn = true;
        return Status(kSwOk);  // never delivered
    }
    if (!secure && NeedsSecure(a)) {
        return Status(kSwSecurity);
    }
    // Dispatch on CLA << 8 | INS; e.g. 80 38 gives 0x8038.
    switch (a.cla << 8 | a.ins) {
    case 0x8033: return DataObject(a, secure);
    case 0x8036: return CharsetLanguage(a);
    case 0x0084: return GetChallenge(a);
    case 0x00A4: return Select(a);
    case 0x00B0: case 0x80B0: return Read(a, secure);
    case 0x00D6: case 0x80D6: return Write(a, secure);
    case 0x8046: return Generate(a);
    case 0x8037: return ExportPublic(a);
    case 0x8086: return RsaPublicOp(a);
    case 0x808A: return RsaPrivateOp(a);
    case 0x803A: return Sm2SignCmd(a);
    case 0x8030: return Sm2VerifyCmd(a);
    case 0x8038: return SignFamily(a);
    case 0x8039: return Erase(a);
    case 0x80FA: return EnvelopeImport(a);
    case 0x8032: return EngineCmd(a, false);
    case 0x8034: return EngineCmd(a, true);
    case 0x84D4: return InstallKey(a);
    case 0x80F8: return SymCipherCmd(a);
    case 0x8082: return Verify(a);
    case 0x8024: return Change(a);
    case 0x8000 | II_CARD_PERSONALISE_INS: return PersonaliseCmd(a);
    default: return Status(kSwIns);
    }
}

Outcome Card::Impl::DataObject(const Apdu& a, bool secure) {
    // Data is a tag, a length and that many value bytes. Reads ignore the value and answer tag,
    // length and the content, so the length selects the form.
    if (a.p1 != 0 || a.p2 != 0) {
        return Status(kSwBadP1P2);
    }
    const Bytes& d = a.data;
    // d[1] must match the bytes that follow; e.g. B3 08 needs 8 value bytes after it.
    if (d.size() < 2 || d.size() != 2u + d[1]) {
        return Status(kSwWrongLength);
    }
    uint8_t tag = d[0], len = d[1];
    Bytes out{tag, len};
    switch (tag) {
    case 0xB3:
        if (len == 8) {
            PutBe32(&out, kOsBuild);
            PutBe32(&out, kDataMemory);
            return Data(out);
        }
        // Free space is kDataMemory minus all file sizes, floored at 0 and capped at 0xFFFF, after
        // two zero bytes.
        if (len == 4) {
            size_t used = 0;
            for (const auto& f : files) {
                used += f.second.size();
            }
            size_t free_bytes = used >= kDataMemory ? 0 : kDataMemory - used;
            PutBe16(&out, 0);
            PutBe16(&out, static_cast<uint16_t>(std::min<size_t>(free_bytes, 0xFFFF)));
            return Data(out);
        }
        return Status(kSwWrongLength);
    case 0xBB:
        if (len != 10) {
            return Status(kSwWrongLength);
        }
        PutBe16(&out, cfg.read_block);
        PutBe16(&out, cfg.write_block);
        out.push_back(cfg.ext_byte);
        out.insert(out.end(), {0, 0, 0, cfg.info_flags, 0});
        return Data(out);
    case 0xB6:
        if (len != 12) {
            return Status(kSwWrongLength);
        }
        out.insert(out.end(), kDeviceIdPrefix, kDeviceIdPrefix + 4);
        out.insert(out.end(), cfg.device_id.begin(), cfg.device_id.end());
        return Data(out);
    case 0xBD:
        if (len != 2) {
            return Status(kSwWrongLength);
        }
        PutBe16(&out, cfg.version);
        return Data(out);
    case 0xD1:
        if (len != 10) {
            return Status(kSwWrongLength);
        }
        out.insert(out.end(), cfg.serial.begin(), cfg.serial.end());
        // Pads the serial with ASCII '0' to 10 bytes, or cuts it to 10, after the tag and length.
        out.resize(12, '0');
        return Data(out);
    case 0xD2:
        if (len != 24) {
            return Status(kSwWrongLength);
        }
        // Stores the 24 value bytes.
        custom.assign(d.begin() + 2, d.end());
        return Data({});
    case 0xD4:
        if (len != 2) {
            return Status(kSwWrongLength);
        }
        // Sets the button timeout in seconds that GetFeature's wait uses.
        timeout_s = Be16(&d[2]);
        return Data({});
    case 0xD5:
        if (len != 2) {
            return Status(kSwWrongLength);
        }
        PutBe16(&out, timeout_s);
        return Data(out);
    case 0xB9: {
        if (len != 4 && len != 5) {
            return Status(kSwWrongLength);
        }
        // The 5-byte form adds the changed flag and needs secure messaging.
        if (len == 5 && !secure) {
            return Status(kSwSecurity);
        }
        uint8_t id = d[2];
        if (id != 1 && id != 2) {
            return Status(kSwKeyEmpty);
        }
        const Pin& p = pins[id];
        // The fourth byte packs max tries in the high nibble and tries left in the low one; e.g.
        // max 6 with 3 left gives 0x63.
        out.insert(out.end(), {id, 0, 0, static_cast<uint8_t>(p.max << 4 | p.left)});
        if (len == 5) {
            out.push_back(p.changed ? 1 : 0);
        }
        return Data(out);
    }
    default:
        // Unknown tags answer kSwKeyEmpty.
        return Status(kSwKeyEmpty);
    }
}

Outcome Card::Impl::CharsetLanguage(const Apdu& a) {
    // P1 03 reads: P2 03 gives the current charset and language, and P2 01 or 02 the supported
    // values 0 to 2. P1 02 with P2 01 (charset) or 02 (language) sets one from a single data byte
    // no greater than kMaxCharsetLanguage.
    if (a.p1 == 0x03) {
        if (a.p2 == 0x03) {
            return Data({charset, language});
        }
        if (a.p2 == 0x01 || a.p2 == 0x02) {
            return Data({0, 1, 2});
        }
        return Status(kSwBadP1P2);
    }
    if (a.p1 == 0x02 && (a.p2 == 0x01 || a.p2 == 0x02)) {
        if (a.data.size() != 1) {
            return Status(kSwWrongLength);
        }
        if (a.data[0] > kMaxCharsetLanguage) {
            return Status(kSwBadData);
        }
        (a.p2 == 0x01 ? charset : language) = a.data[0];
        return Data({});
    }
    return Status(kSwBadP1P2);
}

Outcome Card::Impl::GetChallenge(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) {
        return Status(kSwBadP1P2);
    }
    // Le gives the challenge size, between kMinChallenge and kMaxChallenge.
    if (!a.data.empty() || a.le < kMinChallenge || a.le > kMaxChallenge) {
        return Status(kSwWrongLength);
    }
    // Replaces any earlier challenge. InstallKey needs 4 bytes, Change 8 and Verify 16, and each
    // of them clears it.
    challenge = RandomBytes(a.le);
    return Data(challenge);
}

Outcome Card::Impl::Select(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) {
        return Status(kSwBadP1P2);
    }
    if (a.data.size() != 2) {
        return Status(kSwWrongLength);
    }
    // Selects an existing file by its 2-byte id; Read, Write and Erase act on it afterwards.
    uint16_t fid = Be16(a.data.data());
    if (files.count(fid) == 0) {
        return Status(kSwNotFound);
    }
    has_ef = true;
    current_ef = fid;
    return Data({});
}

Outcome Card::Impl::Read(const Apdu& a, bool secure) {
    bool long_form = a.cla == 0x80;
    // CLA 80 must use the extended form and CLA 00 the short one. Le gives the length to read, and
    // P1P2 the offset.
    if (!a.data.empty() || a.le == 0 || long_form != a.extended) {
        return Status(kSwWrongLength);
    }
    if (!has_ef) {
        return Status(kSwNoEf);
    }
    // Private key files are never readable.
    if ((current_ef & 0xF000) == kFidPrivateKey0) {
        return Status(kSwSecurity);
    }
    if (cfg.access == Access::kStrict && current_ef == kFidSecret && !secure) {
        return Status(kSwSecurity);  // the secret area only under secure messaging
    }
    const Bytes& f = files[current_ef];
    size_t off = static_cast<size_t>(a.p1) << 8 | a.p2;
    // A block size of 0 in the config means 255 for the long-form limit.
    size_t block = cfg.read_block == 0 ? 255 : cfg.read_block;
    if (off >= f.size()) {
        return Status(kSwOffset);
    }
    // The whole range must lie in the file: offset 250 with Le 10 in a 256-byte file gives 6700,
    // not a short read.
    if (off + a.le > f.size() || (long_form && a.le > block)) {
        return Status(kSwWrongLength);
    }
    return Data(Sub(f, off, a.le));
}

Outcome Card::Impl::Write(const Apdu& a, bool secure) {
    bool long_form = a.cla == 0x80;
    // Same form rules as Read, with the data as the bytes to write at offset P1P2.
    if (a.data.empty() || long_form != a.extended) {
        return Status(kSwWrongLength);
    }
    if (!has_ef) {
        return Status(kSwNoEf);
    }
    uint16_t fid = current_ef;
    bool strict = cfg.access == Access::kStrict;
    // Private key files need PIN 1, plus secure messaging in strict mode. In strict mode the
    // secret file also needs secure messaging and PIN 1, and public key files need PIN 1.
    if ((fid & 0xF000) == kFidPrivateKey0) {
        if (!PinOk() || (strict && !secure)) {
            return Status(kSwSecurity);
        }
    } else if (strict && fid == kFidSecret && !secure) {
        return Status(kSwSecurity);
    } else if (strict && (fid == kFidSecret || (fid & 0xF000) == kFidPublicKey0) && !PinOk()) {
        return Status(kSwSecurity);
    }
    Bytes& f = files[fid];
    size_t off = static_cast<size_t>(a.p1) << 8 | a.p2;
    size_t block = cfg.write_block == 0 ? 255 : cfg.write_block;
    if (off >= f.size()) {
        return Status(kSwOffset);
    }
    if (off + a.data.size() > f.size() || (long_form && a.data.size() > block)) {
        return Status(kSwWrongLength);
    }
    if ((fid & 0xF000) == kFidPrivateKey0 && off == 0) {
        // A private record must start with a known header; the rest may
        // follow in later chunks.
        const Bytes& d = a.data;
        // An RSA header is the tag, a modulus length of 128 or 256 and a zero byte; an SM2 header
        // is the 4 bytes of kSm2PrivateRecord. A chunk shorter than 4 bytes is checked on its
        // first byte only.
        bool rsa = d[0] == kRsaPrivateTag &&
                   (d.size() < 4 || ((Be16(&d[1]) == 128 || Be16(&d[1]) == 256) && d[3] == 0));
        bool sm2 = d[0] == kSm2PrivateRecord[0] &&
                   (d.size() < 4 || std::equal(d.begin(), d.begin() + 4, kSm2PrivateRecord));
        if (!rsa && !sm2) {
            return Status(kSwBadData);
        }
    }
    // Writes in place; the earlier checks keep the range inside the file.
    std::copy(a.data.begin(), a.data.end(), f.begin() + off);
    return Data({});
}

// ---------------------------------------------------------------------------
// Keys

namespace {
// The public record is 02, the modulus length (2 bytes), 00, n, then e. RsaPublicOf reads e as the
// 4 bytes right after n.
Bytes RsaPublicRecord(const RsaKey& k) {
    Bytes r{0x02};
    PutBe16(&r, static_cast<uint16_t>(k.n.size()));
    r.push_back(0);
    r = Cat(r, k.n);
    return Cat(r, k.e);
}
// The private record is the tag, the length, 00, then p, q, dp, dq and qinv, each half the modulus
// length; e.g. 5 x 64 bytes for a 128-byte modulus.
Bytes RsaPrivateRecord(const RsaKey& k) {
    Bytes r{kRsaPrivateTag};
    PutBe16(&r, static_cast<uint16_t>(k.n.size()));
    r.push_back(0);
    for (const Bytes* b : {&k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
        r = Cat(r, *b);
    }
    return r;
}
Bytes Sm2PublicRecord(const Bytes& pub) { return Cat(Bytes(kSm2PublicRecord, kSm2PublicRecord + 4), pub); }
Bytes Sm2PrivateRecord(const Bytes& d) { return Cat(Bytes(kSm2PrivateRecord, kSm2PrivateRecord + 4), d); }
// Zero-fills the whole file, then copies the record to its start; an empty record just clears the
// file.
void Store(Bytes* file, const Bytes& record) {
    std::fill(file->begin(), file->end(), 0);
    std::copy(record.begin(), record.end(), file->begin());
}
}  // namespace

bool Card::Impl::RsaPublicOf(size_t k, Bytes* n, Bytes* e) const {
    const Bytes& f = files.at(static_cast<uint16_t>(kFidPublicKey0 + k));
    // Decodes the slot's public record only when it has the RSA header; e.g. length 128 gives n
    // from bytes 4-131 and e from bytes 132-135.
    size_t len = Be16(&f[1]);
    if (f[0] != 0x02 || f[3] != 0 || (len != 128 && len != 256)) {
        return false;
    }
    *n = Sub(f, 4, len);
    *e = Sub(f, 4 + len, 4);
    return true;
}

bool Card::Impl::Sm2PublicOf(size_t k, Bytes* pub) const {
    const Bytes& f = files.at(static_cast<uint16_t>(kFidPublicKey0 + k));
    // A nonzero fourth byte and a length field of 256 mark the SM2 form; RsaPublicRecord writes 0
    // in that fourth byte. The point is the 64 bytes from offset 4.
    if (f[3] == 0 || Be16(&f[1]) != 256) {
        return false;
    }
    *pub = Sub(f, 4, 64);
    return true;
}

bool Card::Impl::RsaPrivateOf(size_t k, RsaKey* key) const {
    const Bytes& f = files.at(static_cast<uint16_t>(kFidPrivateKey0 + k));
    size_t len = Be16(&f[1]);
    if (f[0] != kRsaPrivateTag || f[3] != 0 || (len != 128 && len != 256)) {
        return false;
    }
    // Each CRT component takes half the modulus length; e.g. 128 gives five 64-byte fields.
    size_t h = len / 2;
    key->p = Sub(f, 4, h);
    key->q = Sub(f, 4 + h, h);
    key->dp = Sub(f, 4 + 2 * h, h);
    key->dq = Sub(f, 4 + 3 * h, h);
    key->qinv = Sub(f, 4 + 4 * h, h);
    return true;
}

bool Card::Impl::Sm2PrivateOf(size_t k, Bytes* d) const {
    const Bytes& f = files.at(static_cast<uint16_t>(kFidPrivateKey0 + k));
    // Only the 4-byte SM2 header is checked, and d is the next 32 bytes.
    if (!std::equal(f.begin(), f.begin() + 4, kSm2PrivateRecord)) {
        return false;
    }
    *d = Sub(f, 4, 32);
    return true;
}

Outcome Card::Impl::Generate(const Apdu& a) {
    if (cfg.access == Access::kStrict && !PinOk()) {
        return Status(kSwSecurity);
    }
    bool sm2 = a.p2 == 0x01;
    // P1 01 stores the pair in the slots named in the data, and P1 03 makes the temporary pair. P2
    // 01 is SM2 (newer cards only), 10 is RSA-1024 and 30 is RSA-2048.
    if (!(a.p1 == 0x01 || a.p1 == 0x03) || !(sm2 || a.p2 == 0x10 || a.p2 == 0x30) || (sm2 && !NewPins())) {
        return Status(kSwBadP1P2);
    }
    uint16_t pub_fid = 0, pri_fid = 0;
    if (a.p1 == 0x01) {
        if (a.data.size() != 4) {
            return Status(kSwWrongLength);
        }
        pub_fid = Be16(&a.data[0]);
        pri_fid = Be16(&a.data[2]);
        // Both ids must be key file ids of the right family, public first.
        if ((pub_fid & 0xF000) != kFidPublicKey0 || (pri_fid & 0xF000) != kFidPrivateKey0 || !IsKeyFid(pub_fid) ||
            !IsKeyFid(pri_fid)) {
            return Status(kSwNotFound);
        }
    } else if (!a.data.empty()) {
        return Status(kSwWrongLength);
    }
    // Unless overwriting is allowed, any nonzero byte in either file refuses the command;
    // kClearThenRefuse also wipes both files before refusing.
    if (a.p1 == 0x01 && cfg.occupied_keys != OccupiedKeys::kOverwrite) {
        auto holds = [](const Bytes& f) { return std::any_of(f.begin(), f.end(), [](uint8_t x) { return x != 0; }); };
        Bytes& pub = files[pub_fid];
        Bytes& pri = files[pri_fid];
        if (holds(pub) || holds(pri)) {
            if (cfg.occupied_keys == OccupiedKeys::kClearThenRefuse) {
                std::fill(pub.begin(), pub.end(), 0);
                std::fill(pri.begin(), pri.end(), 0);
            }
            return Status(kSwConditions);
        }
    }
    Bytes pub_record, pri_record;
    if (sm2) {
        Sm2Key k = Sm2Generate();
        pub_record = Sm2PublicRecord(k.pub);
        pri_record = Sm2PrivateRecord(k.d);
        // Each generated key also replaces the temporary material, but only P1 03 marks it
        // present.
        temp_sm2_key = k;
    } else {
        RsaKey k = RsaGenerate(a.p2 == 0x10 ? 1024 : 2048);
        if (a.p2 == 0x30) {
            work_busy_polls = 1;  // the real card reports itself busy while it works
        }
        pub_record = RsaPublicRecord(k);
        pri_record = RsaPrivateRecord(k);
        temp_rsa = k;
    }
    // Slot generation drops any temporary pair; either way the answer is the public record.
    if (a.p1 == 0x01) {
        Store(&files[pub_fid], pub_record);
        Store(&files[pri_fid], pri_record);
        temp_present = false;
    } else {
        temp_present = true;
        temp_sm2 = sm2;
    }
    return Data(pub_record);
}

Outcome Card::Impl::ExportPublic(const Apdu& a) {
    // Data is 80 followed by the slot number.
    if (a.data.size() != 2 || a.data[0] != 0x80) {
        return Status(kSwWrongLength);
    }
    size_t k = a.data[1];
    if (k >= kKeySlots) {
        return Status(kSwNotFound);
    }
    Bytes n, e, pub;
    const Bytes& f = files[static_cast<uint16_t>(kFidPublicKey0 + k)];
    // Returns the head of the record: 4 header bytes, n and a 4-byte e, or the 68-byte SM2 record.
    if (RsaPublicOf(k, &n, &e)) {
        return Data(Sub(f, 0, 8 + n.size()));
    }
    if (Sm2PublicOf(k, &pub)) {
        return Data(Sub(f, 0, 68));
    }
    return Status(kSwKeyEmpty);
}

Outcome Card::Impl::RsaPublicOp(const Apdu& a) {
    // P1P2 is a key file id; its low 12 bits pick the slot, whether the id names the public or the
    // private family.
    uint16_t fid = static_cast<uint16_t>(a.p1 << 8 | a.p2);
    if (!IsKeyFid(fid)) {
        return Status(kSwNotFound);
    }
    Bytes n, e, out;
    if (!RsaPublicOf(fid & 0x0FFF, &n, &e)) {
        return Status(kSwKeyEmpty);
    }
    // Raw RSA: the input must be exactly the size of the modulus.
    if (a.data.size() != n.size()) {
        return Status(kSwWrongLength);
    }
    if (!RsaPublic(n, e, a.data, &out)) {
        return Status(kSwBadData);
    }
    return Data(out);
}

Outcome Card::Impl::RsaPrivateOp(const Apdu& a) {
    // Raw private-key RSA under PIN 1, computed with the CRT components of the slot.
    if (!PinOk()) {
        return Status(kSwSecurity);
    }
    uint16_t fid = static_cast<uint16_t>(a.p1 << 8 | a.p2);
    if (!IsKeyFid(fid)) {
        return Status(kSwNotFound);
    }
    RsaKey k;
    Bytes out;
    if (!RsaPrivateOf(fid & 0x0FFF, &k)) {
        return Status(kSwKeyEmpty);
    }
    // The input must equal the modulus length, which is twice the size of p.
    if (a.data.size() != k.p.size() * 2) {
        return Status(kSwWrongLength);
    }
    if (!RsaPrivateCrt(k.p, k.q, k.dp, k.dq, k.qinv, a.data, &out)) {
        return Status(kSwBadData);
    }
    return Data(out);
}

Outcome Card::Impl::Sm2SignCmd(const Apdu& a) {
    if (a.p1 != 0x03 || a.p2 != 0) {
        return Status(kSwBadP1P2);
    }
    if (!PinOk()) {
        return Status(kSwSecurity);
    }
    // Data is a 32-byte digest followed by the 2-byte key file id.
    if (a.data.size() != 34) {
        return Status(kSwWrongLength);
    }
    uint16_t fid = Be16(&a.data[32]);
    if (!IsKeyFid(fid)) {
        return Status(kSwNotFound);
    }
    Bytes d, rs;
    if (!Sm2PrivateOf(fid & 0x0FFF, &d)) {
        return Status(kSwKeyEmpty);
    }
    Sm2Sign(d, Sub(a.data, 0, 32), &rs);
    return Data(rs);
}

Outcome Card::Impl::Sm2VerifyCmd(const Apdu& a) {
    if (a.p1 != 0x03 || a.p2 != 0) {
        return Status(kSwBadP1P2);
    }
    // Data is a 32-byte digest, a 64-byte signature and the 2-byte key file id.
    if (a.data.size() != 98) {
        return Status(kSwWrongLength);
    }
    uint16_t fid = Be16(&a.data[96]);
    if (!IsKeyFid(fid)) {
        return Status(kSwNotFound);
    }
    Bytes pub;
    if (!Sm2PublicOf(fid & 0x0FFF, &pub)) {
        return Status(kSwKeyEmpty);
    }
    return Sm2Verify(pub, Sub(a.data, 0, 32), Sub(a.data, 32, 64)) ? Data({}) : Status(kSwBadData);
}

namespace {
// TLVs of a signing command: C0 02 fid, optional C1 len state, optional
// C2 len(2) value. Returns false on a malformed list.
struct SignTlv {
    uint16_t fid = 0;
    bool has_c1 = false, has_c2 = false;
    Bytes c1, c2;
    // c2_len is the announced total value length, which may exceed the bytes present in c2.
    size_t c2_len = 0;
};
bool ParseSignTlv(const Bytes& d, SignTlv* t) {
    if (d.size() < 4 || d[0] != 0xC0 || d[1] != 0x02) {
        return false;
    }
    t->fid = Be16(&d[2]);
    size_t pos = 4;
    // C1 has a one-byte length, and its value must fit in the data.
    if (pos < d.size() && d[pos] == 0xC1) {
        if (pos + 2 > d.size() || pos + 2 + d[pos + 1] > d.size()) {
            return false;
        }
        t->has_c1 = true;
        t->c1 = Sub(d, pos + 2, d[pos + 1]);
        pos += 2 + d[pos + 1];
    }
    // C2 has a two-byte length and runs to the end of the data. Its bytes are not counted against
    // that length here, so a partial first chunk still parses.
    if (pos < d.size() && d[pos] == 0xC2) {
        if (pos + 3 > d.size()) {
            return false;
        }
        t->has_c2 = true;
        t->c2_len = Be16(&d[pos + 1]);
        t->c2 = Bytes(d.begin() + static_cast<long>(pos + 3), d.end());
        pos = d.size();
    }
    // Anything left over after these tags makes the list malformed.
    return pos == d.size();
}
}  // namespace

Outcome Card::Impl::SignFamily(const Apdu& a) {
    // P1 02 81 with P3 0 clears the stored signature and any pending confirmed signing; with
    // another P3 it just answers OK.
    if (a.p1 == 0x02) {
        if (a.p2 != 0x81) {
            return Status(kSwBadP1P2);
        }
        if (a.p3 == 0) {
            stored_signature.clear();
            csign = PendingSign();
        }
        return Data({});
    }
    // P1 03 returns the signature from the last confirmed signing.
    if (a.p1 == 0x03) {
        if (stored_signature.empty()) {
            return Status(kSwConditions);
        }
        return Data(stored_signature);
    }
    if (a.p1 != 0x01 && (a.p1 < 0x04 || a.p1 > 0x06)) {
        return Status(kSwBadP1P2);
    }
    if (!PinOk()) {
        return Status(kSwSecurity);
    }
    // P1 04, 05 and 06 are the chunks of confirmed signing.
    if (a.p1 != 0x01) {
        return ConfirmedSign(a.p1, a);
    }
    SignTlv tlv;
    if (!ParseSignTlv(a.data, &tlv) || !tlv.has_c1) {
        return Status(kSwWrongLength);
    }
    if (tlv.has_c2) {
        // A C2 after C1 marks confirmed signing on the key.
        return ConfirmedSign(a.p1, a);
    }
    uint16_t fid = tlv.fid;
    Bytes hash = tlv.c1;
    if (!IsKeyFid(fid)) {
        return Status(kSwNotFound);
    }
    size_t k = fid & 0x0FFF;
    // The low bits of P2 name the hash, and bit 7 asks for the hash to be signed raw; hid 5 is raw
    // too. Without bit 7 the C1 length must match HashLength, e.g. 32 bytes for id 1.
    uint8_t hid = a.p2 & 0x7F;
    bool raw = (a.p2 & 0x80) != 0 || hid == 5;
    if (HashLength(hid) < 0) {
        return Status(kSwBadP1P2);
    }
    if (!(a.p2 & 0x80) && static_cast<int>(hash.size()) != HashLength(hid)) {
        return Status(kSwWrongLength);
    }
    Bytes d2, sig;
    // An SM2 private key in the slot takes precedence and signs a 32-byte C1 directly.
    if (Sm2PrivateOf(k, &d2)) {
        if (hash.size() != 32) {
            return Status(kSwWrongLength);
        }
        Sm2Sign(d2, hash, &sig);
        return Data(sig);
    }
    RsaKey key;
    if (!RsaPrivateOf(k, &key)) {
        return Status(kSwKeyEmpty);
    }
    Bytes t = raw ? hash : Cat(DigestInfoPrefix(hid), hash);
    size_t mod = key.p.size() * 2;
    // PKCS#1 v1.5 type 1 needs at least 8 FF bytes. With a 128-byte modulus, a 19-byte prefix and
    // a 32-byte hash give T = 51, so em is 00 01, 74 FF, 00, then T.
    if (t.size() + 11 > mod) {
        return Status(kSwWrongLength);
    }
    Bytes em{0x00, 0x01};
    em.resize(mod - t.size() - 1, 0xFF);
    em.push_back(0x00);
    em = Cat(em, t);
    if (!RsaPrivateCrt(key.p, key.q, key.dp, key.dq, key.qinv, em, &sig)) {
        return Status(kSwBadData);
    }
    return Data(sig);
}

Outcome Card::Impl::ConfirmedSign(uint8_t phase, const Apdu& a) {
    // Every command of the family carries an extended length, an empty last
    // chunk too (80 38 06 00 00 00 00); a bare header, a one-byte Lc or an
    // extended length with its data missing is refused.
    if (!a.extended || (a.data.empty() && a.le != 65536)) {
        csign = PendingSign();
        return Status(kSwWrongLength);
    }
    // Phase 01 (single) and phase 04 (first) start a new job, replacing any earlier one. The
    // announced C2 length may exceed this chunk only for 04 and must equal it for 01.
    if (phase == 0x01 || phase == 0x04) {
        SignTlv tlv;
        if (!ParseSignTlv(a.data, &tlv) || !tlv.has_c2 || tlv.c2_len < tlv.c2.size() ||
            (phase == 0x01 && tlv.c2_len != tlv.c2.size())) {
            csign = PendingSign();
            return Status(kSwWrongLength);
        }
        // Here P2 is taken as the hash id as it is, with no raw bit.
        if (!IsKeyFid(tlv.fid) || HashLength(a.p2) < 0) {
            csign = PendingSign();
            // A bad file id reports 6A82 ahead of a bad hash id.
            return IsKeyFid(tlv.fid) ? Status(kSwBadP1P2) : Status(kSwNotFound);
        }
        csign = PendingSign();
        csign.active = true;
        csign.hid = a.p2;
        csign.fid = tlv.fid;
        csign.state = tlv.c1;
        csign.value = tlv.c2;
        // total stays 0 when the first chunk already holds the whole value, so FinishConfirmedSign
        // then skips the length check.
        csign.total = tlv.c2_len > tlv.c2.size() ? tlv.c2_len : 0;
        return phase == 0x01 ? FinishConfirmedSign() : Data({});
    }
    // Phases 05 (middle) and 06 (last) append to the job; without an active job they answer 6985.
    if (!csign.active) {
        return Status(kSwConditions);
    }
    csign.value = Cat(csign.value, a.data);
    return phase == 0x06 ? FinishConfirmedSign() : Data({});
}

Outcome Card::Impl::FinishConfirmedSign() {
    // Takes the job and clears it first, so any refusal below also ends it.
    PendingSign job = csign;
    csign = PendingSign();
    // With an announced total, the gathered C2 bytes must match it exactly; e.g. 3000 announced
    // but 2999 received gives 6700.
    if (job.total != 0 && job.value.size() != job.total) {
        return Status(kSwWrongLength);
    }
    // A one-shot injected refusal.
    if (faults.refuse_confirmation_sw != 0) {
        uint16_t sw = faults.refuse_confirmation_sw;
        faults.refuse_confirmation_sw = 0;
        return Status(sw);
    }
    size_t k = job.fid & 0x0FFF;
    Bytes d, pub, hash, shown;
    RsaKey key;
    bool sm2 = Sm2PrivateOf(k, &d);
    if (!sm2 && !RsaPrivateOf(k, &key)) {
        return Status(kSwKeyEmpty);
    }
    if (!NewPins()) {
        // Older cards: the host hashed a prefix and sends the state, the
        // prefix count and the offset where the shown part begins.
        if (sm2 || job.hid != 1 || job.value.size() < 5) {
            return Status(kSwBadData);
        }
        // The prefix count is a 32-bit big-endian number in the first four bytes, and the fifth
        // byte is the offset into the rest where the displayed text begins; Sha256Resume continues
        // from the C1 state over the rest.
        uint64_t prefix = Be16(&job.value[0]) * 65536ull + Be16(&job.value[2]);
        size_t offset = job.value[4];
        Bytes rest(job.value.begin() + 5, job.value.end());
        if (offset > rest.size() || !Sha256Resume(job.state, prefix, rest, &hash)) {
            return Status(kSwBadData);
        }
        shown.assign(rest.begin() + static_cast<long>(offset), rest.end());
    } else {
        shown = job.value;
        if (sm2) {
            if (!Sm2PublicOf(k, &pub) && !Sm2PublicFromPrivate(d, &pub)) {
                return Status(kSwKeyEmpty);
            }
            // SM2 hashes Z (from the public key and the ID 1234567812345678) followed by the
            // value. The public key comes from the slot or, failing that, is derived from d.
            hash = Digest("SM3", Cat(Sm2Z(pub, "1234567812345678"), job.value));
        } else if (job.hid == 1) {
            hash = Digest("SHA256", job.value);
        } else if (job.hid == 6) {
            hash = Digest("SM3", job.value);
        } else {
            return Status(kSwBadData);
        }
    }
    // The text is recorded for display before the button wait starts.
    screens.push_back(DisplayText(std::string(shown.begin(), shown.end())));
    uint8_t hid = job.hid;
    // Signing happens only after OK. The lambda keeps copies of the key, hash and hid, because
    // csign has already been cleared.
    auto sign = [this, sm2, d, key, hash, hid]() {
        Bytes sig;
        if (sm2) {
            Sm2Sign(d, hash, &sig);
        } else {
            Bytes t = Cat(DigestInfoPrefix(hid), hash);
            size_t mod = key.p.size() * 2;
            Bytes em{0x00, 0x01};
            em.resize(mod - t.size() - 1, 0xFF);
            em.push_back(0x00);
            em = Cat(em, t);
            RsaPrivateCrt(key.p, key.q, key.dp, key.dq, key.qinv, em, &sig);
        }
        // Kept so that 80 38 03 can read it back.
        stored_signature = sig;
        return sig;
    };
    // Newer cards show the waiting prompt, and older ones kPromptQuiet.
    uint8_t prompt = NewPins() ? kPromptKeyWaiting : kPromptQuiet;
    return Wait(prompt, [sign](int b) {
        if (b == 1) {
            return WithSw(sign(), kSwOk);
        }
        // Unlike Confirm, a timeout here answers kSwConfirmTimeout.
        return Sw(b == 0 ? kSwCancelled : kSwConfirmTimeout);
    });
}

namespace {
// Minimal DER reader for an RSAPrivateKey: SEQUENCE { version, n, e, d, p,
// q, dP, dQ, qInv }.
bool DerItem(const Bytes& b, size_t* pos, uint8_t tag, Bytes* value) {
    // Reads one TLV at *pos with the given tag: a short length, or 0x81/0x82 followed by one or
    // two length bytes (e.g. 82 01 00 means 256). On success, *pos moves past the value.
    if (*pos + 2 > b.size() || b[*pos] != tag) {
        return false;
    }
    size_t len = b[*pos + 1];
    size_t at = *pos + 2;
    if (len & 0x80) {
        size_t n = len & 0x7F;
        if (n == 0 || n > 2 || at + n > b.size()) {
            return false;
        }
        len = 0;
        for (size_t i = 0; i < n; ++i) {
            len = len << 8 | b[at + i];
        }
        at += n;
    }
    if (at + len > b.size()) {
        return false;
    }
    value->assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
    *pos = at + len;
    return true;
}
// Strips leading zero bytes, such as an INTEGER's sign byte, and left-pads to exactly len; fails
// when the number needs more than len bytes.
bool FitNumber(Bytes v, size_t len, Bytes* out) {
    while (!v.empty() && v[0] == 0) {
        v.erase(v.begin());
    }
    if (v.size() > len) {
        return false;
    }
    *out = Cat(Bytes(len - v.size(), 0), v);
    return true;
}
bool ParseRsaPrivateDer(const Bytes& der, size_t mod, RsaKey* k) {
    // Expects exactly nine INTEGERs inside one SEQUENCE that fills der. f[0] and f[3] are read but
    // not kept; n must fill mod bytes with a nonzero top byte, e must fit in 4 bytes, and each CRT
    // value in half of mod.
    Bytes seq, f[9];
    size_t pos = 0, in = 0;
    if (!DerItem(der, &pos, 0x30, &seq) || pos != der.size()) {
        return false;
    }
    for (Bytes& x : f) {
        if (!DerItem(seq, &in, 0x02, &x)) {
            return false;
        }
    }
    size_t h = mod / 2;
    return in == seq.size() && FitNumber(f[1], mod, &k->n) && FitNumber(f[2], 4, &k->e) && k->n[0] != 0 &&
           FitNumber(f[4], h, &k->p) && FitNumber(f[5], h, &k->q) && FitNumber(f[6], h, &k->dp) &&
           FitNumber(f[7], h, &k->dq) && FitNumber(f[8], h, &k->qinv);
}
}  // namespace

Outcome Card::Impl::EnvelopeImport(const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x02) {
        return Status(kSwBadP1P2);
    }
    if (!PinOk()) {
        return Status(kSwSecurity);
    }
    const Bytes& d = a.data;
    // The header is 01 00 00 00, then k (nonzero when a wrapped key part follows), then b (0 or 1
    // for an RSA key with a 128- or 256-byte modulus, 128 for SM2). Then come f1, the unwrapping
    // key file (0 for the temporary pair), f2, the public destination (0 for none), and f3, the
    // private destination.
    if (d.size() < 12 || d[0] != 0x01 || d[1] != 0 || d[2] != 0 || d[3] != 0) {
        return Status(kSwWrongLength);
    }
    uint8_t k = d[4], b = d[5];
    uint16_t f1 = Be16(&d[6]), f2 = Be16(&d[8]), f3 = Be16(&d[10]);
    size_t pos = 12;
    // Reads one part (tag, 2-byte length, value) and advances pos.
    auto part = [&d, &pos](uint8_t tag, Bytes* out) {
        if (pos + 3 > d.size() || d[pos] != tag) {
            return false;
        }
        size_t n = Be16(&d[pos + 1]);
        if (pos + 3 + n > d.size()) {
            return false;
        }
        *out = Sub(d, pos + 3, n);
        pos += 3 + n;
        return true;
    };
    Bytes wrapped, body;
    // k = 0 (no wrapped key) is the SM2 key alone: the C1 part is d's SM2
    // ciphertext under the wrapping key. An RSA key always comes enveloped.
    if (k == 0 && b != 128) {
        return Status(kSwNotSupported);
    }
    // Parts come in order, C0 (only if k != 0) and then C1, with nothing after them.
    if ((k != 0 && !part(0xC0, &wrapped)) || !part(0xC1, &body) || pos != d.size()) {
        return Status(kSwWrongLength);
    }
    bool rsa_key = b == 0 || b == 1;
    if (!rsa_key && b != 128) {
        return Status(kSwBadData);
    }
    // f3 must be a private key id, and f2, if nonzero, a public key id.
    if ((f3 & 0xF000) != kFidPrivateKey0 || !IsKeyFid(f3) || (f2 != 0 && ((f2 & 0xF000) != kFidPublicKey0 || !IsKeyFid(f2)))) {
        return Status(kSwNotFound);
    }
    // Unwrap the symmetric key with the temporary pair (f1 = 0) or a stored
    // private key.
    Bytes sym;
    RsaKey wrap_rsa;
    Bytes wrap_d;
    bool have_rsa = false, have_sm2 = false;
    // f1 = 0 uses the temporary pair from 80 46 03, which must exist.
    if (f1 == 0) {
        if (!temp_present) {
            return Status(kSwConditions);
        }
        have_sm2 = temp_sm2;
        have_rsa = !temp_sm2;
        wrap_rsa = temp_rsa;
        wrap_d = temp_sm2_key.d;
    } else {
        if (!IsKeyFid(f1)) {
            return Status(kSwNotFound);
        }
        // A stored RSA key is preferred; otherwise the slot must hold an SM2 key.
        have_rsa = RsaPrivateOf(f1 & 0x0FFF, &wrap_rsa);
        have_sm2 = !have_rsa && Sm2PrivateOf(f1 & 0x0FFF, &wrap_d);
        if (!have_rsa && !have_sm2) {
            return Status(kSwKeyEmpty);
        }
    }
    // An SM2 ciphertext in the card's order C1 || C3 || C2 or, when that
    // does not decipher, in the order C1 || C2 || C3.
    auto sm2_open = [&wrap_d](const Bytes& c, Bytes* plain) {
        if (Sm2Decrypt(wrap_d, c, plain)) {
            return true;
        }
        if (c.size() < 96) {
            return false;
        }
        // Rearranges C1 || C2 || C3 into C1 || C3 || C2 by taking the first 64 bytes, the last 32,
        // then the middle.
        Bytes c1c3c2 = Cat(Cat(Sub(c, 0, 64), Sub(c, c.size() - 32, 32)), Sub(c, 64, c.size() - 96));
        return Sm2Decrypt(wrap_d, c1c3c2, plain);
    };
    if (k == 0) {
        Bytes dd, pub;
        // Here C1 decrypts directly to the 32-byte d, whose public point must be derivable.
        if (!have_sm2 || !sm2_open(body, &dd) || dd.size() != 32 || !Sm2PublicFromPrivate(dd, &pub)) {
            return Status(kSwBadData);
        }
        Store(&files[f3], Sm2PrivateRecord(dd));
        if (f2 != 0) {
            Store(&files[f2], Sm2PublicRecord(pub));
        }
        return Data({});
    }
    if (have_rsa) {
        Bytes em;
        size_t mod = wrap_rsa.p.size() * 2;
        if (wrapped.size() != mod || !RsaPrivateCrt(wrap_rsa.p, wrap_rsa.q, wrap_rsa.dp, wrap_rsa.dq, wrap_rsa.qinv, wrapped, &em)) {
            return Status(kSwBadData);
        }
        // Unpads the type-2 block: 00 02, then nonzero padding ending at the first zero from index
        // 2, which must sit at index 10 or later (8 pad bytes), then the symmetric key.
        size_t zero = 2;
        while (zero < em.size() && em[zero] != 0) {
            ++zero;
        }
        if (em[0] != 0 || em[1] != 2 || zero < 10 || zero >= em.size()) {
            return Status(kSwBadData);
        }
        sym.assign(em.begin() + static_cast<long>(zero + 1), em.end());
    } else if (!sm2_open(wrapped, &sym)) {
        return Status(kSwBadData);
    }
    Bytes pub_record, pri_record;
    if (rsa_key) {
        // A 24-byte key selects three-key 3DES and a 16-byte key two-key 3DES; any other size
        // refuses.
        const char* alg = sym.size() == 24 ? "DES-EDE3-ECB" : sym.size() == 16 ? "DES-EDE-ECB" : nullptr;
        Bytes der;
        if (alg == nullptr || body.empty() || body.size() % 8 != 0 || !Cipher(alg, false, sym, {}, body, &der)) {
            return Status(kSwBadData);
        }
        // Strips PKCS#5-style padding: the last byte n (1-8) and n copies of it; e.g. a tail of 03
        // 03 03 removes three bytes.
        uint8_t n = der.back();
        if (n == 0 || n > 8 || n > der.size()) {
            return Status(kSwBadData);
        }
        for (size_t i = der.size() - n; i < der.size(); ++i) {
            if (der[i] != n) {
                return Status(kSwBadData);
            }
        }
        der.resize(der.size() - n);
        RsaKey key;
        // b 0 expects a 128-byte modulus and b 1 a 256-byte one.
        if (!ParseRsaPrivateDer(der, b == 0 ? 128 : 256, &key)) {
            return Status(kSwBadData);
        }
        pub_record = RsaPublicRecord(key);
        pri_record = RsaPrivateRecord(key);
    } else {
        Bytes dd, pub;
        // SM2: a 16-byte SM4 key decrypts the 32-byte body into d.
        if (sym.size() != 16 || body.size() != 32 || !Cipher("SM4-ECB", false, sym, {}, body, &dd) ||
            !Sm2PublicFromPrivate(dd, &pub)) {
            return Status(kSwBadData);
        }
        pub_record = Sm2PublicRecord(pub);
        pri_record = Sm2PrivateRecord(dd);
    }
    // Stores the private record, then the public one, overwriting whatever the slots held.
    Store(&files[f3], pri_record);
    if (f2 != 0) {
        Store(&files[f2], pub_record);
    }
    return Data({});
}

Outcome Card::Impl::EngineCmd(const Apdu& a, bool decrypt) {
    // P1 is the phase: 0 middle, 1 first, 2 last, 3 single (first and last).
    if (a.p1 > 3 || a.p2 != 0) {
        return Status(kSwBadP1P2);
    }
    // Decryption needs PIN 1; encryption does not.
    if (decrypt && !PinOk()) {
        return Status(kSwSecurity);
    }
    Engine& e = engines[decrypt ? 1 : 0];
    uint8_t phase = a.p1;
    bool first = phase == 1 || phase == 3;
    bool last = phase == 2 || phase == 3;
    Bytes in = a.data;
    if (first) {
        // Data of a first or single phase may come in several commands of
        // 1024 bytes, each of phase 1; the phase value tells the last: phase
        // 3 always ends the call, and a phase-1 call (64k + 32 data bytes and
        // the key file id) never ends with a command of 1024 bytes.
        if (phase == 1 && in.size() == 1024) {
            e.held = Cat(e.held, in);
            return Data({});
        }
        in = Cat(e.held, in);
        e.held.clear();
        if (in.size() < 2) {
            return Status(kSwWrongLength);
        }
        // The last two bytes of the assembled first-phase data name the key file; e.g. 1024 held
        // bytes plus a 34-byte command give 1056 data bytes followed by the id.
        uint16_t fid = Be16(&in[in.size() - 2]);
        in.resize(in.size() - 2);
        if (!IsKeyFid(fid)) {
            return Status(kSwNotFound);
        }
        // A new first phase discards any unfinished state of this engine.
        e = Engine();
        bool ok = decrypt ? Sm2PrivateOf(fid & 0x0FFF, &e.key) : Sm2PublicOf(fid & 0x0FFF, &e.key);
        if (!ok) {
            return Status(kSwKeyEmpty);
        }
        e.active = true;
    } else if (!e.active) {
        return Status(kSwConditions);
    }
    Bytes out;
    // XORs with key-stream bytes ks to ks + n - 1. Sm3Kdf is rerun for the whole length so far, so
    // the stream stays continuous across chunks.
    auto xor_stream = [&e](const Bytes& chunk) {
        Bytes t = Sm3Kdf(e.x2y2, e.ks + chunk.size());
        Bytes r(chunk.size());
        for (size_t i = 0; i < chunk.size(); ++i) {
            r[i] = chunk[i] ^ t[e.ks + i];
        }
        e.ks += chunk.size();
        return r;
    };
    // C3 = SM3(x2 || message || y2), with the 64-byte shared point split into halves.
    auto c3 = [&e]() {
        Bytes h = Cat(Cat(Sub(e.x2y2, 0, 32), e.msg), Sub(e.x2y2, 32, 32));
        return Digest("SM3", h);
    };
    if (!decrypt) {
        // On the first phase, encryption output begins with C1 from the ephemeral key.
        if (first && !Sm2EphemeralPublic(e.key, &out, &e.x2y2)) {
            e = Engine();
            return Status(kSwBadData);
        }
        // A single call knows its whole key stream: one of zeros would leave
        // the message in the clear, and decryptors refuse it, so the card
        // draws another ephemeral key (as the SM2 encryption steps say).
        for (int tries = 0; first && last && !in.empty() && tries < 64; ++tries) {
            Bytes t = Sm3Kdf(e.x2y2, in.size());
            if (std::any_of(t.begin(), t.end(), [](uint8_t b) { return b != 0; })) {
                break;
            }
            out.clear();
            if (!Sm2EphemeralPublic(e.key, &out, &e.x2y2)) {
                e = Engine();
                return Status(kSwBadData);
            }
        }
        // Output order per call is C1 (first phase only), this chunk's C2, and C3 on the last
        // phase; the engine resets after C3.
        e.msg = Cat(e.msg, in);
        out = Cat(out, xor_stream(in));
        if (last) {
            out = Cat(out, c3());
            e = Engine();
        }
        return Data(out);
    }
    Bytes tag;
    // Decryption: the final 32 bytes of the last phase are C3.
    if (last) {
        if (in.size() < 32) {
            e = Engine();
            return Status(kSwWrongLength);
        }
        tag = Sub(in, in.size() - 32, 32);
        in.resize(in.size() - 32);
    }
    size_t used = 0;
    // The first 64 input bytes, possibly spread across calls, form C1; once it is complete, the
    // shared point is derived.
    if (e.c1.size() < 64) {
        used = std::min(in.size(), 64 - e.c1.size());
        e.c1 = Cat(e.c1, Sub(in, 0, used));
        if (e.c1.size() == 64 && !Sm2SharedFromC1(e.key, e.c1, &e.x2y2)) {
            e = Engine();
            return Status(kSwBadData);
        }
    }
    Bytes c2(in.begin() + static_cast<long>(used), in.end());
    if (!c2.empty()) {
        Bytes m = xor_stream(c2);
        e.msg = Cat(e.msg, m);
        out = Cat(out, m);
    }
    // C3 is checked only at the end. A C1 never completed leaves x2y2 empty, so the check fails.
    if (last) {
        bool ok = e.x2y2.size() == 64 && c3() == tag;
        e = Engine();
        if (!ok) {
            return Status(kSwBadData);
        }
    }
    return Data(out);
}

Outcome Card::Impl::Erase(const Apdu& a) {
    const Bytes& d = a.data;
    if (a.p1 != 0 || a.p2 != 0) {
        return Status(kSwBadP1P2);
    }
    if (d.size() < 4 || d.size() % 4 != 0) {
        return Status(kSwWrongLength);
    }
    if (!PinOk()) {
        return Status(kSwSecurity);
    }
    // Data begins 80 k 90 k, with k a key slot, followed by optional 4-byte (offset, size) ranges
    // in the selected file.
    if (d[0] != 0x80 || d[2] != 0x90 || d[1] != d[3] || d[1] >= kKeySlots) {
        return Status(kSwBadData);
    }
    if (d.size() > 4 && !has_ef) {
        return Status(kSwNoEf);
    }
    // All ranges are checked before the prompt, so the deferred wipe stays in bounds.
    for (size_t i = 4; i < d.size(); i += 4) {
        size_t off = Be16(&d[i]), size = Be16(&d[i + 2]);
        const Bytes& f = files[current_ef];
        if (off >= f.size()) {
            return Status(kSwOffset);
        }
        if (off + size > f.size()) {
            return Status(kSwWrongLength);
        }
    }
    uint8_t k = d[1];
    Bytes ranges(d.begin() + 4, d.end());
    // The file id is captured now, so a later Select does not move the wipe.
    uint16_t ef = current_ef;
    // On OK, both files of slot k are zeroed and each range is cleared.
    return Confirm(kPromptErase, [this, k, ranges, ef]() {
        Store(&files[static_cast<uint16_t>(kFidPublicKey0 + k)], {});
        Store(&files[static_cast<uint16_t>(kFidPrivateKey0 + k)], {});
        Bytes& f = files[ef];
        for (size_t i = 0; i < ranges.size(); i += 4) {
            size_t off = Be16(&ranges[i]), size = Be16(&ranges[i + 2]);
            std::fill(f.begin() + off, f.begin() + off + size, 0);
        }
        return Sw(kSwOk);
    });
}

Outcome Card::Impl::InstallKey(const Apdu& a) {
    Bytes chal = challenge;
    // Taken before any check, so each attempt needs a fresh 4-byte challenge.
    challenge.clear();  // consumed, success or not
    if (a.p1 != 0 || a.p2 != 0) {
        return Status(kSwBadP1P2);
    }
    if (chal.size() != 4) {
        return Status(kSwConditions);
    }
    const Bytes& d = a.data;
    if (d.size() != 20 && d.size() != 28) {
        return Status(kSwWrongLength);
    }
    // Data is 16 or 24 encrypted bytes followed by a 4-byte retail MAC over the command header
    // (with Lc) and the ciphertext, with IV = challenge || 4 zero bytes.
    Bytes enc = Sub(d, 0, d.size() - 4), mac = Sub(d, d.size() - 4, 4);
    Bytes header{0x84, 0xD4, 0x00, 0x00, static_cast<uint8_t>(d.size())};
    Bytes iv = Cat(chal, Bytes(4, 0));
    const uint8_t src[] = II_CARD_TRANSPORT_KEY_SOURCE;
    // Two candidate transport keys: 16 bytes of kDefaultTransportKeyByte, and MD5 of the
    // configured source. The first key whose MAC matches decrypts.
    Bytes keys[2] = {Bytes(16, kDefaultTransportKeyByte), Digest("MD5", src, II_CARD_TRANSPORT_KEY_SOURCE_LEN)};
    for (int i = 0; i < 2; ++i) {
        if (RetailMac4(keys[i], iv, Cat(header, enc)) != mac) {
            continue;
        }
        Bytes plain = Dec("DES-EDE-ECB", keys[i], enc);
        // The plaintext is a length byte (key length + 7), a slot, a flag byte (bit 7 set, low
        // bits the kind), a type, four more bytes, then the key. A 24-byte block gives a 16-byte
        // key and a length byte of 23.
        size_t klen = plain.size() - 8;
        // Slot 0 with kind 0 is accepted only under the default key, and every other record only
        // under the derived one.
        bool default_key = plain[1] == 0 && (plain[2] & 0x7F) == 0;
        if (plain[0] != klen + 7 || (plain[2] & 0x80) == 0 || default_key != (i == 0)) {
            return Status(kSwBadData);
        }
        SymKey sk;
        sk.kind = plain[2] & 0x7F;
        sk.type = plain[3];
        sk.key = Sub(plain, 8, klen);
        sym_keys[plain[1]] = sk;
        return Data({});
    }
    // No candidate key's MAC matched.
    return Status(kSwSm);
}

Outcome Card::Impl::SymCipherCmd(const Apdu& a) {
    // P2 picks the installed key slot.
    auto it = sym_keys.find(a.p2);
    if (it == sym_keys.end()) {
        return Status(kSwKeyEmpty);
    }
    const SymKey& k = it->second;
    const char* alg = nullptr;
    Bytes key = k.key;
    size_t block = 8;
    bool cbc = (a.p1 & 0x40) != 0;
    // P1 = mode | direction (bit 0), and 0x40 with the IV for mode 2: mode 0
    // is ECB, mode 2 chained; any other mode, or an IV flag that does not
    // match the mode, is refused rather than guessed at.
    uint8_t mode = a.p1 & 0xBE;
    // E.g. P1 43 is mode 2 with an IV, decrypting; P1 40 (IV flag without mode 2) is refused.
    if ((mode != 0 && mode != 2) || cbc != (mode == 2)) {
        return Status(kSwBadP1P2);
    }
    switch (k.type) {
    case kKeyType3Des2:
        // An 8-byte two-key 3DES key is doubled to 16 bytes.
        if (key.size() == 8) {
            key = Cat(key, key);
        }
        alg = cbc ? "DES-EDE-CBC" : "DES-EDE-ECB";
        break;
    case kKeyTypeDes:
        key = Cat(Sub(key, 0, 8), Sub(key, 0, 8));  // single DES as EDE with K1 = K2
        alg = cbc ? "DES-EDE-CBC" : "DES-EDE-ECB";
        break;
    case kKeyTypeSm4Standin:
        if (key.size() != 16) {
            return Status(kSwBadData);
        }
        alg = cbc ? "SM4-CBC" : "SM4-ECB";
        block = 16;
        break;
    default:
        return Status(kSwNotSupported);
    }
    Bytes iv, data = a.data;
    // In chained mode the first block of the data is the IV.
    if (cbc) {
        if (data.size() < block) {
            return Status(kSwWrongLength);
        }
        iv = Sub(data, 0, block);
        data.erase(data.begin(), data.begin() + static_cast<long>(block));
    }
    if (data.empty() || data.size() % block != 0) {
        return Status(kSwWrongLength);
    }
    Bytes out;
    // A clear direction bit 0 encrypts.
    if (!Cipher(alg, (a.p1 & 0x01) == 0, key, iv, data, &out)) {
        return Status(kSwBadData);
    }
    return Data(out);
}

// ---------------------------------------------------------------------------
// PINs

Outcome Card::Impl::Verify(const Apdu& a) {
    // Takes and clears the 16-byte challenge: r1 is its first half and r2 its second.
    Bytes chal = challenge;
    challenge.clear();
    uint8_t id = a.p2;
    if (a.p1 != 0 || (id != 1 && id != 2)) {
        return Status(kSwBadP1P2);
    }
    // The cryptogram is 16 bytes on newer cards and 8 on older ones.
    if (a.data.size() != (NewPins() ? 16u : 8u)) {
        return Status(kSwWrongLength);
    }
    if (chal.size() != 16) {
        return Status(kSwConditions);
    }
    Pin& pin = pins[id];
    if (pin.left == 0) {
        return Status(kSwBlocked);
    }
    Bytes r1 = Sub(chal, 0, 8), r2 = Sub(chal, 8, 8);
    Bytes expect;
    // Session key s = E(PIN key, r2 || ~r2). The expected cryptogram is E(s, r1 || 8 zero bytes)
    // with SM4, or E(s, r1) with 3DES.
    if (NewPins()) {
        Bytes s = Enc("SM4-ECB", pin.key, Cat(r2, Invert(r2)));
        expect = Enc("SM4-ECB", s, Cat(r1, Bytes(8, 0)));
    } else {
        Bytes s = Enc("DES-EDE-ECB", pin.key, Cat(r2, Invert(r2)));
        expect = Enc("DES-EDE-ECB", s, r1);
    }
    Bytes got = a.data;
    // Compares when run: a match restores all tries, and a miss lowers tries and answers 63Cx with
    // the tries left; e.g. a wrong cryptogram with 3 tries left gives 63C2.
    auto check = [this, id, expect, got]() {
        Pin& p = pins[id];
        if (expect == got) {
            p.left = p.max;
            p.verified = true;
            return Sw(kSwOk);
        }
        p.verified = false;
        p.left = static_cast<uint8_t>(p.left - 1);
        return Sw(static_cast<uint16_t>(0x63C0 | p.left));
    };
    // Once the tries left are low, the check waits for the button, and the prompt carries the
    // tries left in its low bits.
    if (pin.left <= kButtonAfterTriesLeft) {
        return Confirm(static_cast<uint8_t>(kPromptPinErrors | pin.left), check);
    }
    Outcome o;
    o.resp = check();
    return o;
}

Outcome Card::Impl::Change(const Apdu& a) {
    // Takes and clears an 8-byte challenge c; the session key is E(old PIN key, c || ~c).
    Bytes chal = challenge;
    challenge.clear();
    uint8_t id = a.p2;
    if (a.p1 != 0 || (id != 1 && id != 2)) {
        return Status(kSwBadP1P2);
    }
    const Bytes& d = a.data;
    // Newer cards send a 16-byte encrypted new key plus 4 MAC bytes. Older cards send 01, a
    // 16-byte ciphertext and a 4-byte retail MAC.
    if (d.size() != (NewPins() ? 20u : 21u) || (!NewPins() && d[0] != 0x01)) {
        return Status(kSwWrongLength);
    }
    if (chal.size() != 8) {
        return Status(kSwConditions);
    }
    Pin& pin = pins[id];
    if (pin.left == 0) {
        return Status(kSwBlocked);
    }
    Bytes new_key;
    bool mac_ok = false;
    if (NewPins()) {
        Bytes s = Enc("SM4-ECB", pin.key, Cat(chal, Invert(chal)));
        Bytes e = Sub(d, 0, 16);
        // Only the first 4 bytes of the 8-byte SM4 MAC (IV c || 8 zeros) are compared.
        mac_ok = Sub(Sm4Mac8(s, Cat(chal, Bytes(8, 0)), e), 0, 4) == Sub(d, 16, 4);
        new_key = Dec("SM4-ECB", s, e);
    } else {
        Bytes s = Enc("DES-EDE-ECB", pin.key, Cat(chal, Invert(chal)));
        Bytes ct = Sub(d, 1, 16);
        mac_ok = RetailMac4(s, chal, ct) == Sub(d, 17, 4);
        new_key = Dec("DES-EDE-ECB", s, ct);
    }
    if (!mac_ok) {
        // A cryptogram that does not verify means the old PIN was wrong.
        pin.verified = false;
        pin.left = static_cast<uint8_t>(pin.left - 1);
        return Status(static_cast<uint16_t>(0x63C0 | pin.left));
    }
    // A good cryptogram still needs OK; then the new key is stored, tries are reset, and the PIN
    // is marked changed and verified.
    return Confirm(kPromptPinChange, [this, id, new_key]() {
        Pin& p = pins[id];
        p.key = new_key;
        p.left = p.max;
        p.changed = true;
        p.verified = true;
        return Sw(kSwOk);
    });
}

Outcome Card::Impl::PersonaliseCmd(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) {
        return Status(kSwBadP1P2);
    }
    if (a.data.size() != 2) {
        return Status(kSwWrongLength);
    }
    // The data must be the 2-byte II_CARD_PERSONALISE_PARAM; any other value answers 6A86.
    if (Be16(a.data.data()) != II_CARD_PERSONALISE_PARAM) {
        return Status(kSwBadP1P2);
    }
    return Confirm(kPromptPersonalise, [this]() {
        DoPersonalise();
        return Sw(kSwOk);
    });
}

void Card::Impl::DoPersonalise() {
    // Wipes the secret, certificate and key files, the temporary pair, installed keys, stored
    // signature and challenge, then resets the PINs and the root.
    for (uint16_t fid : {kFidSecret, kFidCertBlocks}) {
        Store(&files[fid], {});
    }
    for (uint16_t k = 0; k < kKeySlots; ++k) {
        Store(&files[static_cast<uint16_t>(kFidPublicKey0 + k)], {});
        Store(&files[static_cast<uint16_t>(kFidPrivateKey0 + k)], {});
    }
    temp_present = false;
    sym_keys.clear();
    stored_signature.clear();
    challenge.clear();
    FactoryPins();
    Store(&files[kFidRoot], {});
    if (NewPins()) {
        LayOutImage();  // older cards: the host lays out the image itself
    }
}

void Card::Impl::LayOutImage() {
    Bytes& root = files[kFidRoot];
    // Builds the root image from zero: the device id as uppercase hex at 8, the root name at 41
    // and at 73, and fixed descriptor bytes.
    Store(&root, {});
    auto put = [&root](size_t off, const Bytes& b) { std::copy(b.begin(), b.end(), root.begin() + off); };
    auto text = [&put](size_t off, const std::string& s) { put(off, Bytes(s.begin(), s.end())); };
    put(0, {0x01, 0x00, 0x00, 0x00});
    static const char kHex[] = "0123456789ABCDEF";
    std::string id_text;
    // Two hex characters per id byte; e.g. 0x3A gives "3A".
    for (uint8_t b : cfg.device_id) {
        id_text += kHex[b >> 4];
        id_text += kHex[b & 15];
    }
    text(8, id_text);
    text(41, kRootName);
    put(57, {0x08, 0x40, 0x40, 0x02, 0x00, 0x38, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x40, 0x00});
    text(73, kRootName);
    put(151, {0xAA, 0x55});
    put(153, {0x08, 0x20, 0x00, 0x02});
    // Block bitmaps (two copies at 481 and 545) and chain table (609):
    // F001 0-1, F002 2-9, the object index files F00A, F00B, F009 10-12.
    put(481, {0xFF, 0x1F});
    put(545, {0xFF, 0x1F});
    const uint16_t chain[13] = {0x8001, 0x3FFF, 0x8003, 4, 5, 6, 7, 8, 9, 0x3FFF, 0xBFFF, 0xBFFF, 0xBFFF};
    for (size_t i = 0; i < 13; ++i) {
        // Chain entries are two bytes each, low byte first, one per block 0-12.
        put(609 + 2 * i, {static_cast<uint8_t>(chain[i]), static_cast<uint8_t>(chain[i] >> 8)});
    }
    // F001 (token header) in blocks 0-1, F002 (container directory) 2-9.
    const size_t area = 1185;
    // Directory entries sit at area + block * 64; the 56-byte token header follows the 17-byte
    // F001 entry.
    put(area, {0, 0, 0, 0, 0x38, 0, 0, 0, 0x01, 0xF0, 0, 0, 0, 0, 0x5A, 0, 0});
    Bytes hdr(56, 0);
    hdr[0] = 1;
    std::string label = kCardLabel;
    std::copy(label.begin(), label.end(), hdr.begin() + 4);
    // The label length sits at offset 36, after the label copied from offset 4.
    hdr[36] = static_cast<uint8_t>(label.size());
    hdr[40] = 4;
    hdr[41] = kObjectIndexCount;  // family 0x23
    hdr[42] = kObjectIndexCount;  // family 0x24
    hdr[43] = kObjectIndexCount;  // data objects
    // Flags are stored little-endian at offsets 44-47.
    hdr[44] = static_cast<uint8_t>(kHeaderFlags);
    hdr[45] = static_cast<uint8_t>(kHeaderFlags >> 8);
    hdr[46] = static_cast<uint8_t>(kHeaderFlags >> 16);
    hdr[47] = static_cast<uint8_t>(kHeaderFlags >> 24);
    hdr[52] = 20;
    hdr[53] = 6;
    put(area + 17, hdr);
    put(area + 2 * 64, {0, 0, 0, 0, 0xC0, 0x01, 0, 0, 0x02, 0xF0, 0x02, 0, 0, 0, 0x5A, 0, 0});
    const uint8_t index_files[3] = {0x0A, 0x0B, 0x09};
    for (uint8_t i = 0; i < 3; ++i) {
        uint8_t block = static_cast<uint8_t>(10 + i);
        // Each index file's entry records kObjectIndexCount * 8 as its size and its own block
        // number.
        put(area + block * 64u, {0, 0, 0, 0, static_cast<uint8_t>(kObjectIndexCount * 8), 0, 0, 0, index_files[i], 0xF0,
                                 block, 0, 0, 0, 0x5A, 0, 0});
    }
}

// ---------------------------------------------------------------------------
// Card

Card::Card(const CardConfig& config, Clock clock) : impl_(new Impl) {
    impl_->cfg = config;
    impl_->clock = std::move(clock);
    // An all-zero device id is replaced by the first 8 bytes of SHA-256 of the serial, so cards
    // built with the same serial share an id.
    bool zero_id = std::all_of(config.device_id.begin(), config.device_id.end(), [](uint8_t b) { return b == 0; });
    if (zero_id) {
        Bytes h = Digest("SHA256", reinterpret_cast<const uint8_t*>(config.serial.data()), config.serial.size());
        std::copy(h.begin(), h.begin() + 8, impl_->cfg.device_id.begin());
    }
    // A fresh device SM2 key is made for each construction; LoadState can restore a saved one.
    impl_->device_key = Sm2Generate();
    impl_->FactoryFiles();
    impl_->FactoryPins();
}

Card::~Card() = default;

uint32_t Card::SetFeature(const uint8_t* frame, size_t len) { return impl_->SetFeature(frame, len); }
uint32_t Card::GetFeature(uint8_t* buf, size_t cap, size_t* len) { return impl_->GetFeature(buf, cap, len); }

bool Card::Torn() const { return impl_->torn; }

void Card::PowerCycle() {
    // Unlike a reset frame, power cycling also drops sessions and installed keys, and it clears
    // the torn state.
    impl_->torn = false;
    impl_->ClearVolatile();
    impl_->sessions.clear();
    impl_->sym_keys.clear();
}

// Read by the next GetFeature poll of a wait; the press stays set until Deliver parks a new wait.
void Card::PressButton(bool ok) { impl_->pressed = ok ? 1 : 0; }
void Card::SetButtonPolicy(const ButtonPolicy& policy) { impl_->policy = policy; }
void Card::SetClock(Clock clock) { impl_->clock = std::move(clock); }
Faults& Card::faults() { return impl_->faults; }
std::map<uint16_t, Bytes>& Card::files() { return impl_->files; }
const CardConfig& Card::config() const { return impl_->cfg; }
void Card::SetAccess(Access a) { impl_->cfg.access = a; }
void Card::SetZeroSessionTags(bool on) { impl_->cfg.zero_session_tag = on; }
void Card::SetOccupiedKeys(OccupiedKeys o) { impl_->cfg.occupied_keys = o; }
// Later commands follow the new version for PIN key derivation and channel type; stored PIN keys
// are not rederived.
void Card::SetVersion(uint16_t v) { impl_->cfg.version = v; }
void Card::SetInfo(uint8_t ext, uint8_t flags, uint16_t rd, uint16_t wr) {
    impl_->cfg.ext_byte = ext;
    impl_->cfg.info_flags = flags;
    impl_->cfg.read_block = rd;
    impl_->cfg.write_block = wr;
}
// Stores the PIN key derived for the current version and refills the tries; the verified flag is
// left alone.
void Card::SetPin(uint8_t id, const std::string& pin, bool changed) {
    if (id == 1 || id == 2) {
        impl_->pins[id].key = impl_->PinKey(pin);
        impl_->pins[id].changed = changed;
        impl_->pins[id].left = impl_->pins[id].max;
    }
}
// Clamps to the PIN's maximum.
void Card::SetTries(uint8_t id, uint8_t left) {
    if (id == 1 || id == 2) {
        impl_->pins[id].left = std::min<uint8_t>(left, impl_->pins[id].max);
    }
}
uint8_t Card::TriesLeft(uint8_t id) const { return id == 1 || id == 2 ? impl_->pins[id].left : 0; }
bool Card::PinVerified(uint8_t id) const { return (id == 1 || id == 2) && impl_->pins[id].verified; }
void Card::DropSessions() { impl_->sessions.clear(); }
size_t Card::SessionCount() const { return impl_->sessions.size(); }
bool Card::HasChallenge() const { return !impl_->challenge.empty(); }
const Bytes& Card::DevicePublicKey() const { return impl_->device_key.pub; }
uint16_t Card::ButtonTimeout() const { return impl_->timeout_s; }
void Card::Personalise() { impl_->DoPersonalise(); }
void Card::LayOutImage() { impl_->LayOutImage(); }

// Returns the log and empties it.
std::vector<LogEntry> Card::TakeLog() {
    std::vector<LogEntry> out;
    out.swap(impl_->log);
    return out;
}

// Queues one extra prompt for the next poll after the wait's first prompt; refused when nothing
// waits or the code is 0.
bool Card::SendPrompt(uint8_t code) {
    if (!impl_->waiting || code == 0) {
        return false;
    }
    impl_->extra_prompt = code;
    return true;
}

std::vector<uint8_t> Card::TakePrompts() {
    std::vector<uint8_t> out;
    out.swap(impl_->prompts);
    return out;
}

std::vector<std::string> Card::TakeScreens() {
    std::vector<std::string> out;
    out.swap(impl_->screens);
    return out;
}

// Runs an APDU directly, with no frames or logging. A wait is resolved at once: OK under kAutoOk,
// cancel under kAutoCancel and timeout otherwise.
Bytes Card::Transmit(const Bytes& apdu, bool secure) {
    Outcome o = impl_->Run(apdu, secure);
    if (!o.wait) {
        return o.resp;
    }
    impl_->prompts.push_back(o.prompt);
    const ButtonPolicy& p = impl_->policy;
    return o.finish(p.mode == ButtonMode::kAutoOk ? 1 : p.mode == ButtonMode::kAutoCancel ? 0 : -1);
}

// State blob: magic "VTS1", then length-prefixed fields.
namespace {
// A blob field is a 4-byte big-endian length followed by that many bytes.
void PutBlob(Bytes* out, const Bytes& b) {
    PutBe32(out, static_cast<uint32_t>(b.size()));
    out->insert(out->end(), b.begin(), b.end());
}
bool GetBlob(const Bytes& in, size_t* pos, Bytes* b) {
    if (*pos + 4 > in.size()) {
        return false;
    }
    size_t n = static_cast<size_t>(in[*pos]) << 24 | static_cast<size_t>(in[*pos + 1]) << 16 |
               static_cast<size_t>(in[*pos + 2]) << 8 | in[*pos + 3];
    *pos += 4;
    // Compares against the remaining size, so a huge length cannot overflow pos + n.
    if (n > in.size() - *pos) {
        return false;
    }
    b->assign(in.begin() + static_cast<long>(*pos), in.begin() + static_cast<long>(*pos + n));
    *pos += n;
    return true;
}
}  // namespace

// Saves the configuration, serial, custom data, device private key and both PINs; files, sessions
// and installed keys are not saved.
Bytes Card::SaveState() const {
    const Impl& s = *impl_;
    Bytes out{'V', 'T', 'S', '1'};
    Bytes cfg;
    // The 21-byte config blob is the version, 8-byte device id, ext byte, flags, read and write
    // block sizes, access, charset, language and timeout.
    PutBe16(&cfg, s.cfg.version);
    cfg.insert(cfg.end(), s.cfg.device_id.begin(), s.cfg.device_id.end());
    cfg.insert(cfg.end(), {s.cfg.ext_byte, s.cfg.info_flags});
    PutBe16(&cfg, s.cfg.read_block);
    PutBe16(&cfg, s.cfg.write_block);
    cfg.push_back(static_cast<uint8_t>(s.cfg.access));
    cfg.insert(cfg.end(), {s.charset, s.language});
    PutBe16(&cfg, s.timeout_s);
    PutBlob(&out, cfg);
    PutBlob(&out, Bytes(s.cfg.serial.begin(), s.cfg.serial.end()));
    PutBlob(&out, s.custom);
    PutBlob(&out, s.device_key.d);
    for (int i = 1; i <= 2; ++i) {
        Bytes p = s.pins[i].key;
        // Each PIN blob is the 16-byte key, tries left, max tries and the changed flag: 19 bytes.
        p.insert(p.end(), {s.pins[i].left, s.pins[i].max, static_cast<uint8_t>(s.pins[i].changed)});
        PutBlob(&out, p);
    }
    return out;
}

bool Card::LoadState(const Bytes& blob) {
    size_t pos = 4;
    Bytes cfg, serial, custom, d, p1, p2;
    // Every field size is checked before anything changes, so a rejected blob leaves the card as
    // it was.
    if (blob.size() < 4 || !std::equal(blob.begin(), blob.begin() + 4, "VTS1") || !GetBlob(blob, &pos, &cfg) ||
        !GetBlob(blob, &pos, &serial) || !GetBlob(blob, &pos, &custom) || !GetBlob(blob, &pos, &d) ||
        !GetBlob(blob, &pos, &p1) || !GetBlob(blob, &pos, &p2) || cfg.size() != 21 || serial.size() != 10 ||
        custom.size() != 24 || d.size() != 32 || p1.size() != 19 || p2.size() != 19) {
        return false;
    }
    Sm2Key dk;
    dk.d = d;
    // The device key must yield a public point, again before any state is touched.
    if (!Sm2PublicFromPrivate(d, &dk.pub)) {
        return false;
    }
    Impl& s = *impl_;
    s.cfg.version = Be16(&cfg[0]);
    std::copy(cfg.begin() + 2, cfg.begin() + 10, s.cfg.device_id.begin());
    s.cfg.ext_byte = cfg[10];
    s.cfg.info_flags = cfg[11];
    s.cfg.read_block = Be16(&cfg[12]);
    s.cfg.write_block = Be16(&cfg[14]);
    // Any nonzero access byte loads as strict.
    s.cfg.access = cfg[16] ? Access::kStrict : Access::kLenient;
    s.charset = cfg[17];
    s.language = cfg[18];
    s.timeout_s = Be16(&cfg[19]);
    s.cfg.serial.assign(serial.begin(), serial.end());
    s.custom = custom;
    s.device_key = dk;
    const Bytes* pb[3] = {nullptr, &p1, &p2};
    for (int i = 1; i <= 2; ++i) {
        const Bytes& p = *pb[i];
        s.pins[i].key = Sub(p, 0, 16);
        s.pins[i].left = p[16];
        s.pins[i].max = p[17];
        s.pins[i].changed = p[18] != 0;
        // Loaded PINs start unverified.
        s.pins[i].verified = false;
    }
    return true;
}

}  // namespace vtoken
