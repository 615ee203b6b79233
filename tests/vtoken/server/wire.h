// Wire protocol between the virtual-token server and its clients (the HID
// shim inside Windows processes, the control tool, native tests). Header
// only, no platform calls, so that both the native server and the mingw
// shim compile it. Every integer is big-endian.
//
// Request:  u32 length of the rest, u8 opcode, arguments.
// Response: u32 length of the rest, u32 status (a Windows error number,
//           0 = success), results.
#ifndef VTOKEN_WIRE_H
#define VTOKEN_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vtoken {
namespace wire {

enum Op : uint8_t {
    kHello = 0x01,    // u32 process id                     -> -
    kList = 0x02,     // -                                  -> u16 n, n x Device
    kOpen = 0x03,     // u16 slot [, Device expected there] -> u32 handle
    kClose = 0x04,    // u32 handle                         -> -
    kAttr = 0x05,     // u32 handle                         -> u16 vid, u16 pid, u16 version
    kSet = 0x06,      // u32 handle, frame                  -> -
    kGet = 0x07,      // u32 handle, u32 capacity, u8 id    -> frame
    kEvents = 0x08,   // u32 first sequence number          -> u32 next, u16 n, n x Event
    kControl = 0x10,  // text command                       -> text
};

// Device: u16 slot, u16 vid, u16 pid, u16 version, u8 n, n instance chars.
// Event:  u8 kind (1 arrival, 2 removal), then a Device.
constexpr uint8_t kArrival = 1;
constexpr uint8_t kRemoval = 2;

constexpr size_t kMaxMessage = 1u << 20;

struct Device {
    uint16_t slot = 0, vid = 0, pid = 0, version = 0;
    std::string instance;
};

class Writer {
public:
    void U8(uint8_t v) { b_.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v >> 8));
        U8(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    void Raw(const uint8_t* p, size_t n) { b_.insert(b_.end(), p, p + n); }
    void Str8(const std::string& s) {
        U8(static_cast<uint8_t>(s.size()));
        Raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    void Dev(const Device& d) {
        U16(d.slot);
        U16(d.vid);
        U16(d.pid);
        U16(d.version);
        Str8(d.instance);
    }
    // The whole message with its length prefix.
    std::vector<uint8_t> Framed() const {
        std::vector<uint8_t> out;
        uint32_t n = static_cast<uint32_t>(b_.size());
        out.push_back(static_cast<uint8_t>(n >> 24));
        out.push_back(static_cast<uint8_t>(n >> 16));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), b_.begin(), b_.end());
        return out;
    }

private:
    std::vector<uint8_t> b_;
};

// Reads a message body; every getter fails (ok() false) past the end.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    size_t left() const { return n_ - pos_; }
    uint8_t U8() { return Need(1) ? p_[pos_++] : 0; }
    uint16_t U16() {
        uint16_t hi = U8();
        return static_cast<uint16_t>(hi << 8 | U8());
    }
    uint32_t U32() {
        uint32_t hi = U16();
        return hi << 16 | U16();
    }
    std::vector<uint8_t> Rest() {
        std::vector<uint8_t> r(p_ + pos_, p_ + n_);
        pos_ = n_;
        return r;
    }
    std::string Str8() {
        size_t n = U8();
        if (!Need(n)) {
            return {};
        }
        std::string s(reinterpret_cast<const char*>(p_ + pos_), n);
        pos_ += n;
        return s;
    }
    Device Dev() {
        Device d;
        d.slot = U16();
        d.vid = U16();
        d.pid = U16();
        d.version = U16();
        d.instance = Str8();
        return d;
    }

private:
    bool Need(size_t n) {
        if (!ok_ || n_ - pos_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace wire
}  // namespace vtoken

#endif
