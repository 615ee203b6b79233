/*
 * An in-process server of virtual tokens for tests. It listens on a loopback TCP port and gives
 * each connection its own worker thread. It answers HID-style requests (list, open, close,
 * attributes, feature set and get, device events) and text control commands. All shared state
 * lives in Server::Impl, and every request or control command runs under its single mutex, so a
 * card handles one call at a time. Cards are kept in one directory per slot under the options'
 * directory: they are saved after each finished exchange, on plug changes, on control commands
 * that change them and at Stop, and they are reloaded at construction.
 */
#include "tests/vtoken/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "libs/config/device_ids.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/core/card.h"
#include "tests/vtoken/core/fs_walk.h"
#include "tests/vtoken/core/orphans.h"
#include "tests/vtoken/fixture/fixture.h"
#include "tests/vtoken/server/persist.h"
#include "tests/vtoken/server/wire.h"

namespace fs = std::filesystem;

namespace vtoken {
namespace {

// Status codes returned to clients for a missing device, a bad handle, an unsupported call and an
// injected sharing failure; kErrGenFailure comes from an included header.
constexpr uint32_t kErrFileNotFound = 2;
constexpr uint32_t kErrInvalidHandle = 6;
constexpr uint32_t kErrInvalidFunction = 1;
constexpr uint32_t kErrSharingViolation = 32;
// Vendor and product ids reported for decoy slots. Decoys list and open like tokens but refuse
// feature calls.
constexpr uint16_t kDecoyVid = 0x046D;
constexpr uint16_t kDecoyPid = 0xC52B;

// One slot: a card, or a decoy whose card is null. generation rises on every plug-in, load and
// fixture, so handles stamped with an older value stop working. The setfail and openfail counts
// are injected failures that are used up one per call. exchange_owner is the connection whose
// feature set still awaits its reply, with 0 meaning none. saved is the persistence cache for dir.
struct Token {
    int slot = 0;
    bool decoy = false;
    uint16_t vid = 0, pid = 0;
    std::unique_ptr<Card> card;
    bool plugged = true;
    uint32_t generation = 1;
    std::string dir;
    uint32_t setfail_count = 0, setfail_code = 0;
    uint32_t openfail_count = 0, openfail_code = 0;
    int exchange_owner = 0;
    std::chrono::steady_clock::time_point exchange_start;
    SavedCard saved;
    // The test CA of the last fixture built in place of the card (not kept
    // across a restart of the server).
    Bytes fixture_ca;

    // Decoys have no card, so their serial is made from the slot number; slot 3 gives DECOY3.
    std::string Serial() const { return card ? card->config().serial : "DECOY" + std::to_string(slot); }
    // The lower-cased serial inside a fixed instance string: serial VT00000001 gives
    // 7&vt00000001&0&0000. Open compares this string, so a path taken before the serial changed no
    // longer opens.
    std::string Instance() const {
        std::string s = Serial();
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return "7&" + s + "&0&0000";
    }
    wire::Device Dev() const {
        wire::Device d;
        d.slot = static_cast<uint16_t>(slot);
        d.vid = vid;
        d.pid = pid;
        // A decoy has no config, so it reports 0x0100.
        d.version = card ? card->config().version : 0x0100;
        d.instance = Instance();
        return d;
    }
};

// An open handle: the slot and generation it was opened at, and the connection that owns it. Only
// that connection may use or close it.
struct Handle {
    int slot;
    uint32_t generation;
    int conn;
};

// A queued arrival or removal, with a snapshot of the device as it was when the event happened.
// seq rises by one per event.
struct Event {
    uint32_t seq;
    uint8_t kind;
    wire::Device dev;
};

// Accepts the profile letters A, B and C, or a number in 1..0xFFFF in any base strtoul detects
// with base 0, such as "0x203" or "515". Trailing characters, an empty string and 0 are all
// refused.
bool ParseVersion(const std::string& s, uint16_t* v) {
    if (s == "A") {
        *v = kVersionA;
    } else if (s == "B") {
        *v = kVersionB;
    } else if (s == "C") {
        *v = kVersionC;
    } else {
        char* end = nullptr;
        unsigned long x = std::strtoul(s.c_str(), &end, 0);
        if (end == s.c_str() || *end != 0 || x == 0 || x > 0xFFFF) {
            return false;
        }
        *v = static_cast<uint16_t>(x);
    }
    return true;
}

// Loops until exactly n bytes have arrived. A closed peer (recv returns 0) or an error gives
// false.
bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Loops over partial sends. MSG_NOSIGNAL makes a vanished client an error instead of SIGPIPE.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

// Everything the server shares between threads. mu guards every member except stopping, which the
// acceptor reads without the lock. cv lets Wait sleep until shutdown.
struct Server::Impl {
    ServerOptions opt;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Token>> tokens;
    std::map<uint32_t, Handle> handles;
    // Handle numbers only grow during a run, so a closed handle's number is never handed out
    // again.
    uint32_t next_handle = 0x100;
    std::deque<Event> events;
    uint32_t next_seq = 1;
    // pids maps a connection number to the pid from its hello, for log lines. next_conn starts at
    // 1 because 0 means no owner in Token::exchange_owner.
    std::map<int, uint32_t> pids;
    int next_conn = 1;
    std::deque<std::string> log;
    FILE* log_file = nullptr;
    // Counts both interleaved exchanges seen here and frames the card itself flagged; the
    // violations control reports it.
    uint64_t violations = 0;
    // Figures for benchmarks (the "stats" control): HID requests served,
    // exchanges ended (a reply fetched), the card's own time inside them and
    // the time spent serving requests, card included, in microseconds.
    uint64_t stat_requests = 0, stat_exchanges = 0, stat_card_us = 0, stat_serve_us = 0;
    // Feature-report bytes the host wrote to the card and read from it.
    uint64_t stat_bytes_out = 0, stat_bytes_in = 0;
    int listen_fd = -1;
    // Atomic because the acceptor loop and Wait's predicate read it, and Stop writes it without
    // holding mu.
    std::atomic<bool> stopping{false};
    // Makes the final save happen only once, since the destructor calls Stop again after an
    // explicit Stop.
    bool stopped = false;
    std::thread acceptor;
    std::vector<std::thread> workers;
    // Every accepted socket, kept so Stop can first shut them down, waking workers blocked in
    // recv, and close them only after the workers have ended.
    std::vector<int> conn_fds;

    // ---- cards and persistence (callers hold mu) ------------------------

    std::unique_ptr<Token> NewCard(int slot, uint16_t version) {
        // Builds a fresh card for slot. The serial is VT plus the 8-digit slot+1, so slot 0 gives
        // VT00000001, and the directory is token-NN under opt.dir. The product id depends on
        // whether the version reaches kVersionSm2Channel. Nothing is written to disk here.
        auto t = std::make_unique<Token>();
        t->slot = slot;
        t->vid = II_HID_VENDOR_ID;
        t->pid = version >= kVersionSm2Channel ? II_HID_PRODUCT_ID_2 : II_HID_PRODUCT_ID_1;
        CardConfig cfg;
        cfg.version = version;
        char serial[16];
        std::snprintf(serial, sizeof serial, "VT%08d", slot + 1);
        cfg.serial = serial;
        t->card = std::make_unique<Card>(cfg);
        char dir[32];
        std::snprintf(dir, sizeof dir, "token-%02d", slot);
        t->dir = (fs::path(opt.dir) / dir).string();
        return t;
    }

    // A decoy has no card and no directory. Save skips it, and control commands that need a card
    // answer "error: decoy".
    std::unique_ptr<Token> Decoy(int slot) {
        auto t = std::make_unique<Token>();
        t->slot = slot;
        t->decoy = true;
        t->vid = kDecoyVid;
        t->pid = kDecoyPid;
        return t;
    }

    // Replaces the token's card with the one stored in dir but leaves t->dir alone, so later saves
    // still go to the token's own directory. The cache is emptied so that the next Save writes
    // everything. On failure the token keeps its old card.
    bool LoadCard(Token* t, const fs::path& dir) {
        std::unique_ptr<Card> card = LoadCardDir(dir.string());
        if (!card) {
            return false;
        }
        t->card = std::move(card);
        uint16_t v = t->card->config().version;
        t->pid = v >= kVersionSm2Channel ? II_HID_PRODUCT_ID_2 : II_HID_PRODUCT_ID_1;
        t->saved = SavedCard();
        return true;
    }

    // Writes only what changed since the last save, through the token's cache; tokens without a
    // card are skipped.
    void Save(Token* t) {
        if (t->card) {
            SaveCardDir(*t->card, t->dir, &t->saved);
        }
    }

    // Loads every token-* directory in sorted name order, which assigns slots 0, 1, ... in that
    // order; a directory that fails to load is skipped and takes no slot. Only when none loads are
    // opt.tokens fresh cards made with opt.version. Decoys always come after the cards, and the
    // closing Save writes fresh cards to disk at once.
    void Init() {
        std::error_code ec;
        fs::create_directories(opt.dir, ec);
        std::vector<fs::path> dirs;
        for (const auto& e : fs::directory_iterator(opt.dir, ec)) {
            // rfind with position 0 is a starts-with test on the directory name.
            if (e.is_directory() && e.path().filename().string().rfind("token-", 0) == 0) {
                dirs.push_back(e.path());
            }
        }
        std::sort(dirs.begin(), dirs.end());
        for (const auto& d : dirs) {
            auto t = NewCard(static_cast<int>(tokens.size()), opt.version);
            if (LoadCard(t.get(), d)) {
                // The loaded directory keeps its own name even when it differs from the slot. If
                // only token-00 and token-05 exist, token-05 becomes slot 1 but still saves into
                // token-05.
                t->dir = d.string();
                tokens.push_back(std::move(t));
            }
        }
        if (tokens.empty()) {
            for (int i = 0; i < opt.tokens; ++i) {
                tokens.push_back(NewCard(i, opt.version));
            }
        }
        for (int i = 0; i < opt.decoys; ++i) {
            tokens.push_back(Decoy(static_cast<int>(tokens.size())));
        }
        // The log is opened in append mode. If it cannot be opened, Note keeps only the in-memory
        // copy.
        log_file = std::fopen((fs::path(opt.dir) / "vtokend.log").c_str(), "a");
        for (auto& t : tokens) {
            Save(t.get());
        }
    }

    // Returns null for any slot outside 0..size-1, including the -1 that Control keeps when no
    // slot number was given.
    Token* Find(int slot) {
        return slot >= 0 && slot < static_cast<int>(tokens.size()) ? tokens[static_cast<size_t>(slot)].get() : nullptr;
    }

    // Prefixes a UTC timestamp. Only the last 5000 lines are kept in memory for the log control,
    // while the file gets every line and is flushed each time.
    void Note(const std::string& line) {
        char when[32];
        std::time_t now = std::time(nullptr);
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
        std::string full = std::string(when) + " " + line;
        log.push_back(full);
        if (log.size() > 5000) {
            log.pop_front();
        }
        if (log_file != nullptr) {
            std::fprintf(log_file, "%s\n", full.c_str());
            std::fflush(log_file);
        }
    }

    // Card log entries carry only the command header, a data-object
    // command's tag and the status word, so the served-command log holds
    // no PIN cryptogram and no key byte.
    void DrainCardLog(Token* t, int conn, long ms) {
        // ms is the time from the feature set to the fetched reply, or 0 when the set itself
        // failed. An entry the card marked as a violation also raises the violations count.
        for (const LogEntry& e : t->card->TakeLog()) {
            char line[192], tag[16] = "";
            if (e.tag != 0) {
                std::snprintf(tag, sizeof tag, " tag=%02X", e.tag);
            }
            std::snprintf(line, sizeof line, "pid=%u slot=%d frame=%02X %s apdu=%02X %02X %02X %02X sw=%04X ms=%ld%s%s",
                          pids[conn], t->slot, e.frame_type, e.secure ? "secure" : "plain", e.cla, e.ins, e.p1, e.p2,
                          e.sw, ms, tag, e.violation ? " VIOLATION(frame)" : "");
            if (e.violation) {
                ++violations;
            }
            Note(line);
        }
    }

    static uint64_t Micros(std::chrono::steady_clock::time_point since) {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count());
    }

    // Events are numbered from 1. Past 1000, the oldest is dropped, so a client asking from an old
    // seq simply gets fewer events.
    void PushEvent(uint8_t kind, const Token* t) {
        events.push_back(Event{next_seq++, kind, t->Dev()});
        if (events.size() > 1000) {
            events.pop_front();
        }
    }

    // ---- requests (callers hold mu) ---------------------------------------

    Token* Live(uint32_t h, int conn, uint32_t* status) {
        // Resolves a handle for this connection. A handle owned by another connection is invalid.
        // A handle whose slot is unplugged, or was re-plugged since opening, gives kErrGenFailure
        // because plugging in moves the generation on.
        auto it = handles.find(h);
        if (it == handles.end() || it->second.conn != conn) {
            *status = kErrInvalidHandle;
            return nullptr;
        }
        Token* t = Find(it->second.slot);
        if (t == nullptr || !t->plugged || t->generation != it->second.generation) {
            // Handles opened before an unplug stay dead, as on Windows.
            *status = kErrGenFailure;
            return nullptr;
        }
        return t;
    }

    // Serves one HID request. in holds the arguments after the opcode, out collects the reply
    // payload, and the return value is the status sent back.
    uint32_t Request(int conn, wire::Reader& in, uint8_t op, wire::Writer* out) {
        uint32_t status = 0;
        switch (op) {
        case wire::kHello:
            // The pid is only used to name the process in log and violation lines.
            pids[conn] = in.U32();
            return 0;
        // Only plugged slots are listed, decoys included; the count is sent as 16 bits.
        case wire::kList: {
            std::vector<const Token*> present;
            for (const auto& t : tokens) {
                if (t->plugged) {
                    present.push_back(t.get());
                }
            }
            out->U16(static_cast<uint16_t>(present.size()));
            for (const Token* t : present) {
                out->Dev(t->Dev());
            }
            return 0;
        }
        case wire::kOpen: {
            Token* t = Find(in.U16());
            if (t == nullptr || !t->plugged) {
                return kErrFileNotFound;
            }
            // The device description is optional. Without it, whatever plugged device sits in the
            // slot is opened.
            if (in.left() > 0) {
                // The device the caller's path names must still be the one
                // in the slot, as a device path names one device.
                wire::Device want = in.Dev();
                wire::Device have = t->Dev();
                if (!in.ok() || want.vid != have.vid || want.pid != have.pid || want.instance != have.instance) {
                    return kErrFileNotFound;
                }
            }
            // An injected failure is used up before any handle is made; "sharing 2 2" makes the
            // next two opens of slot 2 fail with kErrSharingViolation.
            if (t->openfail_count > 0) {
                --t->openfail_count;
                return t->openfail_code;
            }
            // The handle records the current generation; a later re-plug of the slot makes it fail
            // in Live.
            uint32_t h = next_handle++;
            handles[h] = Handle{t->slot, t->generation, conn};
            out->U32(h);
            return 0;
        }
        case wire::kClose: {
            auto it = handles.find(in.U32());
            // Close checks only ownership, not plug state, so a handle to an unplugged device can
            // still be closed.
            if (it == handles.end() || it->second.conn != conn) {
                return kErrInvalidHandle;
            }
            handles.erase(it);
            return 0;
        }
        case wire::kAttr: {
            Token* t = Live(in.U32(), conn, &status);
            if (t == nullptr) {
                return status;
            }
            wire::Device d = t->Dev();
            out->U16(d.vid);
            out->U16(d.pid);
            out->U16(d.version);
            return 0;
        }
        case wire::kSet: {
            Token* t = Live(in.U32(), conn, &status);
            if (t == nullptr) {
                return status;
            }
            if (t->decoy) {
                return kErrInvalidFunction;
            }
            // An injected set failure is returned before the card sees the frame, and it does not
            // touch the exchange owner.
            if (t->setfail_count > 0) {
                --t->setfail_count;
                return t->setfail_code;
            }
            if (t->exchange_owner != 0 && t->exchange_owner != conn) {
                // Another process started an exchange that has not ended:
                // the host skipped the device lock.
                ++violations;
                Note("pid=" + std::to_string(pids[conn]) + " slot=" + std::to_string(t->slot) +
                     " VIOLATION(interleaved exchange with pid=" + std::to_string(pids[t->exchange_owner]) + ")");
            }
            // Everything left in the request is the feature report passed to the card.
            Bytes frame = in.Rest();
            stat_bytes_out += frame.size();
            auto card_start = std::chrono::steady_clock::now();
            status = t->card->SetFeature(frame.data(), frame.size());
            stat_card_us += Micros(card_start);
            if (status == 0) {
                // Logged when the reply is fetched, with its status word
                // (known only after a button wait) and the duration.
                t->exchange_owner = conn;
                t->exchange_start = std::chrono::steady_clock::now();
            } else {
                // A rejected set ends the exchange at once, so its log lines are written now with
                // no duration.
                DrainCardLog(t, conn, 0);
            }
            return status;
        }
        case wire::kGet: {
            Token* t = Live(in.U32(), conn, &status);
            if (t == nullptr) {
                return status;
            }
            if (t->decoy) {
                return kErrInvalidFunction;
            }
            // cap is the caller's buffer size and id is the report id. The buffer holds at least 8
            // bytes so the status-frame test can read buf[2] even when cap is smaller, while the
            // card is still given cap as the limit.
            uint32_t cap = in.U32();
            uint8_t id = in.U8();
            Bytes buf(std::max<size_t>(cap, 8), 0);
            buf[0] = id;
            size_t n = 0;
            auto card_start = std::chrono::steady_clock::now();
            status = t->card->GetFeature(buf.data(), cap, &n);
            stat_card_us += Micros(card_start);
            if (status == 0) {
                stat_bytes_in += n;
                // A reply with a nonzero first byte and a zero third byte counts as a status frame
                // and leaves the exchange open. Any other reply ends it: the owner is cleared, the
                // log is written with the duration, and the card is saved.
                bool status_frame = buf[0] != 0 && buf[2] == 0;
                if (!status_frame) {
                    ++stat_exchanges;
                    t->exchange_owner = 0;
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    t->exchange_start);
                    DrainCardLog(t, conn, static_cast<long>(ms.count()));
                    Save(t);
                }
                out->Raw(buf.data(), n);
            }
            return status;
        }
        case wire::kEvents: {
            // Returns the events with seq >= since, preceded by next_seq, which the client can
            // pass back next time to get only newer ones; since 0 returns all events still held.
            uint32_t since = in.U32();
            std::vector<const Event*> list;
            for (const Event& e : events) {
                if (e.seq >= since) {
                    list.push_back(&e);
                }
            }
            out->U32(next_seq);
            out->U16(static_cast<uint16_t>(list.size()));
            for (const Event* e : list) {
                out->U8(e->kind);
                out->Dev(e->dev);
            }
            return 0;
        }
        default:
            return kErrInvalidFunction;
        }
    }

    // ---- control (callers hold mu) ------------------------------------------

    std::string Plug(Token* t, bool on, bool silent) {
        // Nothing happens when the slot is already in the requested state, so there is no event
        // and no log line. A plug-in raises the generation, which kills earlier handles. Either
        // way, a pending exchange is dropped and the card is power-cycled and saved. silent
        // suppresses only the event; the log still records the change.
        if (t->plugged == on) {
            return "ok";
        }
        t->plugged = on;
        t->exchange_owner = 0;
        if (on) {
            ++t->generation;
        }
        if (t->card) {
            t->card->PowerCycle();
            Save(t);
        }
        if (!silent) {
            PushEvent(on ? wire::kArrival : wire::kRemoval, t);
        }
        Note("slot=" + std::to_string(t->slot) + (on ? " plugged" : " unplugged") + (silent ? " (silent)" : ""));
        return "ok";
    }

    // Text summary of one card. nonzero counts the bytes of each file that are not zero, so a
    // 10-byte file holding 3 zeros shows nonzero 7. It is reached only for tokens that have a
    // card.
    std::string Dump(Token* t) {
        std::ostringstream o;
        const CardConfig& c = t->card->config();
        char v[8];
        std::snprintf(v, sizeof v, "%04X", c.version);
        o << "slot " << t->slot << " serial " << c.serial << " version " << v << " plugged " << t->plugged
          << " access " << (c.access == Access::kStrict ? "strict" : "lenient") << "\n";
        o << "pin1 tries " << int(t->card->TriesLeft(1)) << " verified " << t->card->PinVerified(1) << "\n";
        o << "pin2 tries " << int(t->card->TriesLeft(2)) << " verified " << t->card->PinVerified(2) << "\n";
        o << "sessions " << t->card->SessionCount() << " challenge " << t->card->HasChallenge() << "\n";
        for (const auto& f : t->card->files()) {
            size_t used = f.second.size() - static_cast<size_t>(std::count(f.second.begin(), f.second.end(), 0));
            char line[64];
            std::snprintf(line, sizeof line, "ef %04X size %zu nonzero %zu\n", f.first, f.second.size(), used);
            o << line;
        }
        return o.str();
    }

    // Runs one text command. list, add, log, violations, stats, save and shutdown need no slot.
    // Every other command reads a slot number next and answers "error: no such slot" when it is
    // missing or out of range. Commands that change stored card data save it at once.
    std::string Control(const std::string& line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "list") {
            std::ostringstream o;
            for (const auto& t : tokens) {
                wire::Device d = t->Dev();
                char l[96];
                std::snprintf(l, sizeof l, "%d %s %04x:%04x %04X %s\n", t->slot, t->Serial().c_str(), d.vid, d.pid,
                              d.version, t->plugged ? "plugged" : "unplugged");
                o << l;
            }
            return o.str();
        }
        if (cmd == "add") {
            // add defaults to profile C. The new card takes the next slot, is written to disk and
            // announced with an arrival event.
            std::string v = "C";
            in >> v;
            uint16_t ver = 0;
            if (!ParseVersion(v, &ver)) {
                return "error: version";
            }
            auto t = NewCard(static_cast<int>(tokens.size()), ver);
            Token* raw = t.get();
            tokens.push_back(std::move(t));
            Save(raw);
            PushEvent(wire::kArrival, raw);
            return std::to_string(raw->slot);
        }
        if (cmd == "log") {
            size_t n = 50;
            in >> n;
            std::ostringstream o;
            // Returns the last n lines; asking for more than are held returns them all.
            size_t start = log.size() > n ? log.size() - n : 0;
            for (size_t i = start; i < log.size(); ++i) {
                o << log[i] << "\n";
            }
            return o.str();
        }
        if (cmd == "violations") {
            return std::to_string(violations);
        }
        if (cmd == "stats") {
            std::string what;
            in >> what;
            if (what == "reset") {
                stat_requests = stat_exchanges = stat_card_us = stat_serve_us = 0;
                stat_bytes_out = stat_bytes_in = 0;
                return "ok";
            }
            return "requests " + std::to_string(stat_requests) + " exchanges " + std::to_string(stat_exchanges) +
                   " card_us " + std::to_string(stat_card_us) + " serve_us " + std::to_string(stat_serve_us) +
                   " bytes_out " + std::to_string(stat_bytes_out) + " bytes_in " + std::to_string(stat_bytes_in);
        }
        if (cmd == "save") {
            for (auto& t : tokens) {
                Save(t.get());
            }
            return "ok";
        }
        // Only raises stopping and wakes Wait. The acceptor loop then exits on its own, and the
        // sockets and workers are dealt with when Stop runs, called directly or from the
        // destructor.
        if (cmd == "shutdown") {
            stopping = true;
            cv.notify_all();
            return "ok";
        }
        // slot stays -1 when no number follows, and Find rejects it.
        int slot = -1;
        in >> slot;
        Token* t = Find(slot);
        if (t == nullptr) {
            return "error: no such slot";
        }
        if (cmd == "plug" || cmd == "unplug") {
            std::string mode;
            in >> mode;
            return Plug(t, cmd == "plug", mode == "silent");
        }
        // sharing n makes the next n opens of the slot fail with the sharing-violation code.
        if (cmd == "sharing") {
            in >> t->openfail_count;
            t->openfail_code = kErrSharingViolation;
            return "ok";
        }
        if (cmd == "openfail") {
            in >> t->openfail_count >> t->openfail_code;
            return t->openfail_code != 0 ? "ok" : "error: code";
        }
        if (cmd == "setfail") {
            in >> t->setfail_count >> t->setfail_code;
            return "ok";
        }
        // The failure-injection commands above also work on decoys; everything below needs a card.
        if (!t->card) {
            return "error: decoy";
        }
        Card& c = *t->card;
        // Changes the version in place and the product id with it, then power-cycles so the card
        // starts afresh under the new profile.
        if (cmd == "profile") {
            std::string v;
            in >> v;
            uint16_t ver = 0;
            if (!ParseVersion(v, &ver)) {
                return "error: version";
            }
            c.SetVersion(ver);
            t->pid = ver >= kVersionSm2Channel ? II_HID_PRODUCT_ID_2 : II_HID_PRODUCT_ID_1;
            c.PowerCycle();
            Save(t);
            return "ok";
        }
        if (cmd == "access") {
            std::string a;
            in >> a;
            c.SetAccess(a == "strict" ? Access::kStrict : Access::kLenient);
            return "ok";
        }
        if (cmd == "info") {
            unsigned ext = 0x80, flags = 0, rd = 0x800, wr = 0x800;
            in >> std::hex >> ext >> flags >> rd >> wr;
            // Each value is cut to its field width, so an ext of 1ff is stored as ff.
            c.SetInfo(static_cast<uint8_t>(ext), static_cast<uint8_t>(flags), static_cast<uint16_t>(rd),
                      static_cast<uint16_t>(wr));
            return "ok";
        }
        if (cmd == "press") {
            std::string how;
            in >> how;
            c.PressButton(how != "cancel");
            return "ok";
        }
        if (cmd == "prompt") {
            int code = 0;
            in >> code;
            // The code must be 1..255, and SendPrompt must accept it; otherwise the answer is
            // "error: no wait".
            return code > 0 && code < 256 && c.SendPrompt(static_cast<uint8_t>(code)) ? "ok" : "error: no wait";
        }
        if (cmd == "policy") {
            std::string mode;
            uint32_t delay = 50;
            in >> mode >> delay;
            ButtonPolicy p;
            // Any mode word other than manual or auto-cancel, including none, selects auto-ok.
            p.mode = mode == "manual" ? ButtonMode::kManual
                     : mode == "auto-cancel" ? ButtonMode::kAutoCancel : ButtonMode::kAutoOk;
            p.delay_ms = delay;
            c.SetButtonPolicy(p);
            return "ok";
        }
        if (cmd == "fault") {
            std::string kind;
            uint32_t a = 0, b = 0;
            in >> kind >> a >> b;
            Faults& f = c.faults();
            if (kind == "busy") {
                f.busy_polls = a;
                f.busy_seconds = static_cast<uint8_t>(b);
            } else if (kind == "notready") {
                f.not_ready_polls = a;
            } else if (kind == "malformed") {
                f.malformed_next = static_cast<uint8_t>(a);
            } else if (kind == "refuse") {
                f.refuse_confirmation_sw = static_cast<uint16_t>(a);
            } else if (kind == "tear") {
                f.tear_at_update = a;
            } else if (kind == "sw") {
                // sw takes a command number and a status word, then an optional repeat (missing or
                // 0 means 1) and an optional instruction byte (missing or above 0xFF means 0).
                uint32_t repeat = 0, ins = 0;
                if (!(in >> repeat) || repeat == 0) {
                    repeat = 1;
                }
                if (!(in >> ins) || ins > 0xFF) {
                    ins = 0;
                }
                f.sw_at_command = a;
                f.sw = static_cast<uint16_t>(b);
                f.sw_repeat = repeat;
                f.sw_ins = static_cast<uint8_t>(ins);
            } else {
                return "error: fault kind";
            }
            return "ok";
        }
        if (cmd == "clock") {
            // Time runs `factor` times faster for this card's waits, so a
            // test sees the button time-out without waiting two minutes.
            uint32_t factor = 1;
            in >> factor;
            if (factor == 0 || factor > 100000) {
                return "error: factor";
            }
            // The card's clock reads the milliseconds since this command times factor: with factor
            // 1000, one real second reads as 1000000 ms.
            auto start = std::chrono::steady_clock::now();
            c.SetClock([start, factor]() {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                return static_cast<uint64_t>(ms.count()) * factor;
            });
            return "ok";
        }
        if (cmd == "drop-sessions") {
            c.DropSessions();
            return "ok";
        }
        if (cmd == "zero-tags") {
            std::string on;
            in >> on;
            c.SetZeroSessionTags(on == "on");
            return "ok";
        }
        if (cmd == "occupied-keys") {
            std::string how;
            in >> how;
            if (how == "overwrite") {
                c.SetOccupiedKeys(OccupiedKeys::kOverwrite);
            } else if (how == "refuse") {
                c.SetOccupiedKeys(OccupiedKeys::kRefuse);
            } else if (how == "clear") {
                c.SetOccupiedKeys(OccupiedKeys::kClearThenRefuse);
            } else {
                return "error: occupied-keys overwrite|refuse|clear";
            }
            return "ok";
        }
        if (cmd == "pin") {
            int id = 0;
            std::string pin, changed;
            in >> id >> pin >> changed;
            // pin and tries save at once, so the new values survive a server restart.
            c.SetPin(static_cast<uint8_t>(id), pin, changed == "changed");
            Save(t);
            return "ok";
        }
        if (cmd == "tries") {
            int id = 0, n = 0;
            in >> id >> n;
            c.SetTries(static_cast<uint8_t>(id), static_cast<uint8_t>(n));
            Save(t);
            return "ok";
        }
        if (cmd == "dump") {
            return Dump(t);
        }
        if (cmd == "fswalk") {
            return FormatWalk(WalkFileSystem(c.files()));
        }
        if (cmd == "personalise") {
            // The card's own personalisation (formatted image, factory PINs).
            c.Personalise();
            Save(t);
            return "ok";
        }
        if (cmd == "orphans") {
            return FormatOrphans(FindOrphans(c.files()));
        }
        if (cmd == "keys") {
            return FreeKeyIndexes(c.files());
        }
        if (cmd == "load") {
            // A fixture: a directory as the fixture builder (or a save) left it.
            std::string dir;
            in >> dir;
            // The loaded card is saved into the slot's own directory. The generation rises so that
            // handles opened on the previous card stop working, and the previous fixture's CA is
            // dropped.
            if (!LoadCard(t, dir)) {
                return "error: no card state in " + dir;
            }
            t->fixture_ca.clear();
            Save(t);
            ++t->generation;
            return "ok";
        }
        if (cmd == "fixture") {
            // A good fixture of this card's version and serial in place of
            // the card (containers, certificates, the changed user PIN).
            FixtureOptions o;
            o.version = c.config().version;
            o.serial = c.config().serial;
            // Optional: the leaf certificates' unit ("-" for none), then
            // the containers' name prefix.
            std::string names;
            in >> o.ou >> names;
            if (o.ou == "-") {
                o.ou.clear();
            }
            // The name prefix is optional; one longer than 20 characters is refused.
            if (!names.empty()) {
                if (names.size() > 20) {
                    return "error: names";
                }
                o.names = names;
            }
            Bytes ca;
            std::unique_ptr<Card> card = BuildFixture(o, &ca);
            if (!card) {
                return "error: fixture";
            }
            t->fixture_ca = ca;
            t->card = std::move(card);
            // With a fresh cache, the whole fixture is written into the slot's directory,
            // replacing what the old card left there.
            t->saved = SavedCard();
            Save(t);
            ++t->generation;
            return "ok";
        }
        if (cmd == "ca") {
            // The DER certificate of the test CA that issued the last
            // fixture's certificates, in hexadecimal.
            if (t->fixture_ca.empty()) {
                return "error: no fixture CA";
            }
            // Upper-case hex, two characters per byte, high nibble first.
            static const char kHex[] = "0123456789ABCDEF";
            std::string hex;
            for (uint8_t b : t->fixture_ca) {
                hex += kHex[b >> 4];
                hex += kHex[b & 15];
            }
            return hex;
        }
        if (cmd == "screens") {
            // The key's screen log since the last call, one line per screen
            // (items separated by " | ").
            std::ostringstream o;
            for (std::string sc : c.TakeScreens()) {
                // Replacing line breaks keeps each screen on a single line of the answer.
                std::replace(sc.begin(), sc.end(), '\n', '|');
                o << sc << "\n";
            }
            return o.str();
        }
        if (cmd == "prompts") {
            std::ostringstream o;
            for (uint8_t p : c.TakePrompts()) {
                o << int(p) << " ";
            }
            return o.str();
        }
        if (cmd == "export") {
            std::string dir;
            in >> dir;
            // Writes a full copy into dir without touching the slot's own cache or directory.
            return SaveCardDir(*t->card, dir, nullptr) ? "ok" : "error: cannot write " + dir;
        }
        return "error: unknown command";
    }

    // ---- network ------------------------------------------------------

    void Serve(int fd, int conn) {
        // Worker loop for one connection. It reads frames until the peer closes, sends a length of
        // 0 or above kMaxMessage, or a write fails. mu is held only while the request or command
        // runs, not during socket reads and writes, so a slow client does not hold up the others.
        std::vector<uint8_t> body;
        for (;;) {
            uint8_t len[4];
            if (!ReadAll(fd, len, 4)) {
                break;
            }
            size_t n = static_cast<size_t>(len[0]) << 24 | static_cast<size_t>(len[1]) << 16 |
                       static_cast<size_t>(len[2]) << 8 | len[3];
            // n includes the opcode byte, so 0 is refused, and kMaxMessage bounds the allocation.
            if (n == 0 || n > wire::kMaxMessage) {
                break;
            }
            body.resize(n);
            if (!ReadAll(fd, body.data(), n)) {
                break;
            }
            // The reader starts after the opcode byte.
            wire::Reader in(body.data() + 1, n - 1);
            wire::Writer payload;
            uint32_t status = 0;
            std::string text;
            // A control frame's body after the opcode is the command text. Its status stays 0 and
            // the reply body is the answer text.
            bool control = body[0] == wire::kControl;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (control) {
                    text = Control(std::string(body.begin() + 1, body.end()));
                } else {
                    auto serve_start = std::chrono::steady_clock::now();
                    status = Request(conn, in, body[0], &payload);
                    ++stat_requests;
                    stat_serve_us += Micros(serve_start);
                }
            }
            wire::Writer out;
            out.U32(status);
            if (control) {
                out.Raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            } else {
                // payload is framed only to get at its bytes. The 4-byte length is dropped because
                // the outer frame carries its own length.
                std::vector<uint8_t> p = payload.Framed();
                out.Raw(p.data() + 4, p.size() - 4);
            }
            std::vector<uint8_t> msg = out.Framed();
            if (!WriteAll(fd, msg.data(), msg.size())) {
                break;
            }
        }
        // On disconnect, the connection's handles are dropped and any exchange it left pending is
        // released, so the next connection to use that card is not counted as interleaving. Its
        // pid entry is also forgotten.
        std::lock_guard<std::mutex> lock(mu);
        for (auto it = handles.begin(); it != handles.end();) {
            it = it->second.conn == conn ? handles.erase(it) : std::next(it);
        }
        for (auto& t : tokens) {
            if (t->exchange_owner == conn) {
                t->exchange_owner = 0;
            }
        }
        pids.erase(conn);
    }

    // Polls with a 100 ms timeout so the loop sees stopping without the listen socket being closed
    // under it. Each accepted socket gets its own worker thread, and workers are joined only in
    // Stop.
    void Accept() {
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // conn_fds and workers are also read by Stop, so they change only under mu.
            std::lock_guard<std::mutex> lock(mu);
            int conn = next_conn++;
            conn_fds.push_back(fd);
            workers.emplace_back([this, fd, conn]() { Serve(fd, conn); });
        }
    }
};

// Init runs under the lock even though no other thread exists yet, so the rule that its callees
// run with mu held is kept.
Server::Server(const ServerOptions& options) : impl_(new Impl) {
    impl_->opt = options;
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->Init();
}

Server::~Server() {
    Stop();
    if (impl_->log_file != nullptr) {
        std::fclose(impl_->log_file);
    }
}

// Binds an ephemeral loopback port and returns its number, or 0 when the socket cannot be set up;
// the acceptor thread starts only on success.
uint16_t Server::Start() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
    a.sin_port = 0;                              // the system picks the port
    socklen_t len = sizeof a;
    // getsockname reads back the port the system chose for port 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return 0;
    }
    impl_->listen_fd = fd;
    impl_->acceptor = std::thread([this]() { impl_->Accept(); });
    return ntohs(a.sin_port);
}

// Blocks until stopping is set by the shutdown command or by Stop.
void Server::Wait() {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait(lock, [this]() { return impl_->stopping.load(); });
}

// The order matters. The acceptor is joined first so that no new workers appear. Then every socket
// is shut down so workers leave recv, and the workers are joined without the lock because each
// takes mu on its way out. Only then are the sockets closed, so no descriptor is closed while a
// worker still uses it. Cards are saved on the first call only; later calls find nothing left to
// join or close.
void Server::Stop() {
    impl_->stopping = true;
    impl_->cv.notify_all();
    if (impl_->acceptor.joinable()) {
        impl_->acceptor.join();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        for (int fd : impl_->conn_fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
        // Swapping the list out lets the joins happen after the lock is released.
        workers.swap(impl_->workers);
    }
    for (auto& w : workers) {
        w.join();
    }
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (int fd : impl_->conn_fds) {
        ::close(fd);
    }
    impl_->conn_fds.clear();
    if (impl_->listen_fd >= 0) {
        ::close(impl_->listen_fd);
        impl_->listen_fd = -1;
    }
    if (!impl_->stopped) {
        for (auto& t : impl_->tokens) {
            impl_->Save(t.get());
        }
        impl_->stopped = true;
    }
}

// Entry point for the owning process's control commands, run under the same lock as network
// requests.
std::string Server::Control(const std::string& line) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->Control(line);
}

}  // namespace vtoken
