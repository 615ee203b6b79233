/*
 * Stands in for the Windows HID and SetupAPI calls of a HidPlatform table by sending each one as a
 * request over a single loopback TCP connection to a virtual-token server. HID requests go through
 * the free Call, which serialises use of the one Link under State::lock and adds the time and
 * count to the calling thread's entry. Event polls use the Link directly under the same lock and
 * are not counted. SetupDi handles are heap DevList snapshots marked with a magic word. Opened
 * devices are server handles scaled into a fixed pointer range, so CloseHandle and CreateFileA can
 * pass other handles and paths to the system. Device-change notices are polled per registering
 * thread from a thread timer and sent synchronously to that thread's registered windows.
 */
#include "tests/vtoken/shim/hid_shim.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <dbt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libs/config/device_ids.h"
#include "tests/vtoken/server/wire.h"

namespace {

using vtoken::wire::Device;
using vtoken::wire::Reader;
using vtoken::wire::Writer;

// The HID interface class GUID, built from the shared ids. ShimGetHidGuid returns it, callers'
// GUIDs are matched against it, and every interface record and broadcast carries it.
const GUID kHidGuid = {II_HID_GUID_DATA1, II_HID_GUID_DATA2, II_HID_GUID_DATA3, II_HID_GUID_DATA4};
// Base of the pointer range that shim device handles occupy. OpenListed gives the mapping and
// IsShimHandle gives the bounds test.
constexpr uintptr_t kHandleBase = 0x5EED0000u;
// Stamped into every DevList so AsList can tell a shim list from any other pointer passed as an
// HDEVINFO.
constexpr DWORD kListMagic = 0x56544C53u;  // 'VTLS'

// One blocking loopback connection to the server, made on first use.
class Link {
public:
    ~Link() { Drop(); }
    bool Up() {
        if (sock_ != INVALID_SOCKET) {
            return true;
        }
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
            return false;
        }
        char addr[64] = {};
        DWORD n = GetEnvironmentVariableA("VTOKEN_ADDR", addr, sizeof addr);
        if (n == 0 || n >= sizeof addr) {
            return false;
        }
        char* colon = std::strrchr(addr, ':');
        if (colon == nullptr) {
            return false;
        }
        *colon = 0;
        if (std::strcmp(addr, "127.0.0.1") != 0 && std::strcmp(addr, "localhost") != 0) {
            return false;  // loopback only
        }
        int port = std::atoi(colon + 1);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<u_short>(port));
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            return false;
        }
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            closesocket(s);
            return false;
        }
        BOOL one = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        // sock_ must be set before the hello Call below, since Call starts with Up. With sock_
        // still invalid the two would recurse.
        sock_ = s;
        // The hello carries the process id as one u32. A nonzero status or a lost connection drops
        // the socket, so the next request tries the whole connection again.
        Writer w;
        w.U32(GetCurrentProcessId());
        std::vector<uint8_t> args = w.Framed();
        std::vector<uint8_t> r;
        if (Call(vtoken::wire::kHello, std::vector<uint8_t>(args.begin() + 4, args.end()), &r) != 0) {
            Drop();
            return false;
        }
        return true;
    }
    // Status of the request; ERROR_GEN_FAILURE when the server is gone.
    DWORD Call(uint8_t op, const std::vector<uint8_t>& args, std::vector<uint8_t>* reply) {
        if (!Up()) {
            return ERROR_GEN_FAILURE;
        }
        // Sends one frame of op followed by args and reads one reply frame: a 4-byte big-endian
        // length, then a body whose first u32 is the status and whose remainder becomes *reply.
        // Any send, receive or length failure drops the connection so the next call reconnects.
        Writer w;
        w.U8(op);
        w.Raw(args.data(), args.size());
        std::vector<uint8_t> msg = w.Framed();
        uint8_t len[4];
        if (!Send(msg.data(), msg.size()) || !Recv(len, 4)) {
            Drop();
            return ERROR_GEN_FAILURE;
        }
        // Big-endian length: bytes 00 00 01 04 give n = 260. A body under 4 bytes cannot hold the
        // status, and one over kMaxMessage is refused before anything is allocated.
        size_t n = static_cast<size_t>(len[0]) << 24 | static_cast<size_t>(len[1]) << 16 |
                   static_cast<size_t>(len[2]) << 8 | len[3];
        if (n < 4 || n > vtoken::wire::kMaxMessage) {
            Drop();
            return ERROR_GEN_FAILURE;
        }
        std::vector<uint8_t> body(n);
        if (!Recv(body.data(), n)) {
            Drop();
            return ERROR_GEN_FAILURE;
        }
        Reader r(body.data(), n);
        DWORD status = r.U32();
        *reply = r.Rest();
        return status;
    }

private:
    // Resets the read buffer too, so bytes left from a dropped connection never feed a reply on
    // the next one.
    void Drop() {
        if (sock_ != INVALID_SOCKET) {
            closesocket(sock_);
            sock_ = INVALID_SOCKET;
        }
        rpos_ = rend_ = 0;
    }
    // Loops because send may accept only part of the buffer. A return of zero or an error ends the
    // call with false.
    bool Send(const uint8_t* p, size_t n) {
        while (n > 0) {
            int k = send(sock_, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
            if (k <= 0) {
                return false;
            }
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    // Reads through a buffer: the server writes each reply in one piece, so
    // one receive usually brings its length and body together (each
    // receive is a round of calls to Wine's server).
    bool Recv(uint8_t* p, size_t n) {
        while (n > 0) {
            if (rpos_ == rend_) {
                int k = recv(sock_, reinterpret_cast<char*>(rbuf_), static_cast<int>(sizeof rbuf_), 0);
                if (k <= 0) {
                    return false;
                }
                rpos_ = 0;
                rend_ = static_cast<size_t>(k);
            }
            // Takes what the buffer holds, up to n. Any bytes beyond the requested count stay in
            // rbuf_ for the next Recv.
            size_t take = std::min(n, rend_ - rpos_);
            std::memcpy(p, rbuf_ + rpos_, take);
            rpos_ += take;
            p += take;
            n -= take;
        }
        return true;
    }
    // rbuf_ from rpos_ to rend_ holds received bytes not yet handed out; rpos_ == rend_ means the
    // buffer is empty.
    SOCKET sock_ = INVALID_SOCKET;
    uint8_t rbuf_[8192];
    size_t rpos_ = 0, rend_ = 0;
};

// Heap-allocated so its address serves as the HDEVNOTIFY. hwnd is null when the filter named a
// class other than HID.
struct Registration {
    HWND hwnd;
    DWORD thread;
};

// Per registering thread: its timer and the next event it has not seen.
struct Watcher {
    // thread is the registering thread, whose message loop runs the timer; timer is the id from
    // SetTimer; next is the event index sent with the next poll; delivering is set while
    // PollEvents sends messages.
    DWORD thread;
    UINT_PTR timer;
    uint32_t next;
    bool delivering;
};

// A thread's requests through Call and their time in counter ticks
// (VtokenShimThreadExchanges). Kept here by thread id, not thread_local:
// the static runtime's thread-local data takes handles in every load of
// the library that are not given back at unload.
struct ThreadRequests {
    // ticks are QueryPerformanceCounter units spent in Call, including time waiting for the lock.
    DWORD thread;
    unsigned long long requests;
    long long ticks;
};

struct State {
    // lock guards link, registrations, watchers and listed. counts_lock guards only counts, so
    // counting never waits behind a request in flight.
    CRITICAL_SECTION lock;
    Link link;
    std::vector<Registration*> registrations;
    std::vector<Watcher> watchers;
    std::vector<Device> listed;  // the devices of the last list
    CRITICAL_SECTION counts_lock;
    std::vector<ThreadRequests> counts;
    State() {
        InitializeCriticalSection(&lock);
        InitializeCriticalSection(&counts_lock);
    }
};

// Made on first use; VtokenShimClose ends it when the library holding the
// shim unloads.
State* g_state = nullptr;
INIT_ONCE g_state_once = INIT_ONCE_STATIC_INIT;

// Runs once under g_state_once, so threads racing through S() build a single State.
BOOL CALLBACK MakeState(PINIT_ONCE, PVOID, PVOID*) {
    g_state = new State;
    return TRUE;
}

State& S() {
    InitOnceExecuteOnce(&g_state_once, MakeState, nullptr, nullptr);
    return *g_state;
}

// Request body of one u32 plus optional raw tail bytes. It is the framed form minus its first four
// bytes, because Link::Call frames op and args again itself.
std::vector<uint8_t> Args32(uint32_t v, const uint8_t* tail = nullptr, size_t n = 0) {
    Writer w;
    w.U32(v);
    if (n != 0) {
        w.Raw(tail, n);
    }
    std::vector<uint8_t> f = w.Framed();
    return std::vector<uint8_t>(f.begin() + 4, f.end());
}

// The calling thread's entry of the request counts (made on first use);
// the caller holds counts_lock.
ThreadRequests& ThreadCounts(State& st) {
    // Linear search by thread id. The returned reference stays valid only while counts_lock is
    // held, since a push_back for another thread may move the vector.
    DWORD self = GetCurrentThreadId();
    for (ThreadRequests& c : st.counts) {
        if (c.thread == self) {
            return c;
        }
    }
    st.counts.push_back(ThreadRequests{self, 0, 0});
    return st.counts.back();
}

// The timed span begins before the lock is taken, so time spent waiting for another thread's
// request counts to this thread.
DWORD Call(uint8_t op, const std::vector<uint8_t>& args, std::vector<uint8_t>* reply) {
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    EnterCriticalSection(&S().lock);
    DWORD st = S().link.Call(op, args, reply);
    LeaveCriticalSection(&S().lock);
    QueryPerformanceCounter(&end);
    EnterCriticalSection(&S().counts_lock);
    ThreadRequests& mine = ThreadCounts(S());
    ++mine.requests;
    mine.ticks += end.QuadPart - start.QuadPart;
    LeaveCriticalSection(&S().counts_lock);
    return st;
}

// Builds the interface path from vid and pid as four lower-case hex digits each, the instance text
// and the GUID text. For example, vid 0x1A2B gives "...vid_1a2b&pid_...". A path longer than the
// 160-byte buffer is cut by snprintf.
std::string PathOf(const Device& d) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "\\\\?\\hid#vid_%04x&pid_%04x#%s#%s", d.vid, d.pid, d.instance.c_str(),
                  II_HID_GUID_TEXT);
    return buf;
}

// ASCII case-insensitive equality. A shorter string fails because the loop stops at the first NUL
// and the two current bytes then differ.
bool SameText(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

// The reply is a u16 count followed by that many devices, and reading stops early if the reader
// runs out. A failed request returns an empty list and leaves listed as it was; a successful one
// replaces listed.
std::vector<Device> ListDevices() {
    std::vector<uint8_t> r;
    std::vector<Device> out;
    if (Call(vtoken::wire::kList, {}, &r) != 0) {
        return out;
    }
    Reader rd(r.data(), r.size());
    size_t n = rd.U16();
    for (size_t i = 0; i < n && rd.ok(); ++i) {
        out.push_back(rd.Dev());
    }
    EnterCriticalSection(&S().lock);
    S().listed = out;
    LeaveCriticalSection(&S().lock);
    return out;
}

// The device of a path in the last list, if it is there.
bool ListedDevice(const char* path, Device* out) {
    bool found = false;
    EnterCriticalSection(&S().lock);
    for (const Device& d : S().listed) {
        if (SameText(PathOf(d).c_str(), path)) {
            *out = d;
            found = true;
            break;
        }
    }
    LeaveCriticalSection(&S().lock);
    return found;
}

// Opens the device at its slot, the server checking that the slot still
// holds it. The server's status, ERROR_FILE_NOT_FOUND when it does not.
DWORD OpenListed(const Device& d, HANDLE* out) {
    // Args are the u16 slot and the full device. Any nonzero status, or a success reply that is
    // not exactly 4 bytes long, is an error.
    Writer w;
    w.U16(d.slot);
    w.Dev(d);
    std::vector<uint8_t> f = w.Framed(), r;
    DWORD st = Call(vtoken::wire::kOpen, std::vector<uint8_t>(f.begin() + 4, f.end()), &r);
    if (st != 0 || r.size() != 4) {
        return st != 0 ? st : static_cast<DWORD>(ERROR_GEN_FAILURE);
    }
    // Server handle h becomes kHandleBase + 4h, so h = 3 gives 0x5EED000C. ServerHandle divides
    // back.
    uint32_t h = Reader(r.data(), 4).U32();
    *out = reinterpret_cast<HANDLE>(kHandleBase + static_cast<uintptr_t>(h) * 4);
    return 0;
}

struct DevList {
    DWORD magic = kListMagic;
    std::vector<std::string> paths;
};

// Null and INVALID_HANDLE_VALUE are rejected before the magic word is read.
DevList* AsList(HDEVINFO h) {
    DevList* l = reinterpret_cast<DevList*>(h);
    return l != nullptr && h != INVALID_HANDLE_VALUE && l->magic == kListMagic ? l : nullptr;
}

bool IsShimHandle(HANDLE h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    // Accepts only multiples of 4 inside the 16 MiB window above kHandleBase, which covers server
    // handles 0 to 0x3FFFFF.
    return v >= kHandleBase && v < kHandleBase + 0x01000000u && (v & 3) == 0;
}
uint32_t ServerHandle(HANDLE h) { return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(h) - kHandleBase) / 4); }

// Shared by BOOL and BOOLEAN functions; FALSE is zero in both.
BOOLEAN Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// ---- the table ----------------------------------------------------------

void __stdcall ShimGetHidGuid(GUID* g) {
    if (g != nullptr) {
        *g = kHidGuid;
    }
}

// Always returns a new list, never INVALID_HANDLE_VALUE. A non-HID GUID, a missing
// DIGCF_DEVICEINTERFACE or a failed request gives an empty one. Its paths are a snapshot, so a
// later arrival needs a new list.
HDEVINFO WINAPI ShimGetClassDevsA(const GUID* guid, PCSTR, HWND, DWORD flags) {
    auto* list = new DevList;
    if (guid != nullptr && IsEqualGUID(*guid, kHidGuid) && (flags & DIGCF_DEVICEINTERFACE) != 0) {
        for (const Device& d : ListDevices()) {
            list->paths.push_back(PathOf(d));
        }
    }
    return reinterpret_cast<HDEVINFO>(list);
}

BOOL WINAPI ShimEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA data) {
    DevList* l = AsList(set);
    if (l == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (guid == nullptr || !IsEqualGUID(*guid, kHidGuid) || index >= l->paths.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    data->InterfaceClassGuid = kHidGuid;
    data->Flags = SPINT_ACTIVE;
    // Reserved holds index + 1, so zero marks a record this list never filled;
    // ShimGetDeviceInterfaceDetailA rejects such records.
    data->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI ShimGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                          PSP_DEVINFO_DATA) {
    DevList* l = AsList(set);
    if (l == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > l->paths.size()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string& path = l->paths[data->Reserved - 1];
    // The fixed part up to DevicePath, plus the path and its NUL. A 60-character path needs
    // offsetof + 61 bytes.
    DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (detail == nullptr && size != 0) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        // Windows checks the fixed part's size: 5 for 32-bit, 8 for 64-bit.
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // Written before the size check, so the usual first call with no buffer learns the size and
    // then fails with ERROR_INSUFFICIENT_BUFFER.
    if (required != nullptr) {
        *required = need;
    }
    if (detail == nullptr || size < need) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL WINAPI ShimDestroyDeviceInfoList(HDEVINFO set) {
    DevList* l = AsList(set);
    if (l == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    l->magic = 0;
    delete l;
    return TRUE;
}

HANDLE WINAPI ShimCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disp,
                              DWORD flags, HANDLE tmpl) {
    // Only paths starting "\\?\hid#" belong to the shim; every other path goes to the system
    // CreateFileA unchanged.
    if (path == nullptr || std::strncmp(path, "\\\\?\\hid#", 8) != 0) {
        return ::CreateFileA(path, access, share, sa, disp, flags, tmpl);
    }
    // Windows opens a device path without asking the device anything: a
    // path of the last list is opened in one request, and only a path that
    // is not there (or no longer at its slot) is looked up in a new list.
    Device d;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD st = ERROR_FILE_NOT_FOUND;
    if (ListedDevice(path, &d)) {
        st = OpenListed(d, &h);
    }
    // Reached when the path was not in the cached list, or the server reported that its slot no
    // longer holds the device. Any other error from OpenListed skips the new list. If the new list
    // lacks the path too, st stays ERROR_FILE_NOT_FOUND.
    if (st == ERROR_FILE_NOT_FOUND) {
        for (const Device& fresh : ListDevices()) {
            if (SameText(PathOf(fresh).c_str(), path)) {
                st = OpenListed(fresh, &h);
                break;
            }
        }
    }
    if (st != 0) {
        SetLastError(st);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL WINAPI ShimCloseHandle(HANDLE h) {
    // Handles outside the shim range are system handles and are closed there.
    if (!IsShimHandle(h)) {
        return ::CloseHandle(h);
    }
    std::vector<uint8_t> r;
    DWORD st = Call(vtoken::wire::kClose, Args32(ServerHandle(h)), &r);
    return st == 0 ? TRUE : Fail(st);
}

BOOLEAN __stdcall ShimGetAttributes(HANDLE h, PHIDD_ATTRIBUTES a) {
    if (!IsShimHandle(h) || a == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    std::vector<uint8_t> r;
    DWORD st = Call(vtoken::wire::kAttr, Args32(ServerHandle(h)), &r);
    // The reply is vid, pid and version as three u16 values, exactly 6 bytes.
    if (st != 0 || r.size() != 6) {
        return Fail(st != 0 ? st : ERROR_GEN_FAILURE);
    }
    Reader rd(r.data(), r.size());
    a->Size = sizeof(HIDD_ATTRIBUTES);
    a->VendorID = rd.U16();
    a->ProductID = rd.U16();
    a->VersionNumber = rd.U16();
    return TRUE;
}

BOOLEAN __stdcall ShimSetFeature(HANDLE h, PVOID report, ULONG length) {
    if (!IsShimHandle(h)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (report == nullptr || length == 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::vector<uint8_t> r;
    // The whole report, id byte first, goes as the tail after the handle; the server judges its
    // length.
    DWORD st = Call(vtoken::wire::kSet, Args32(ServerHandle(h), static_cast<const uint8_t*>(report), length), &r);
    return st == 0 ? TRUE : Fail(st);
}

BOOLEAN __stdcall ShimGetFeature(HANDLE h, PVOID report, ULONG length) {
    if (!IsShimHandle(h)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (report == nullptr || length == 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Args are the handle, the caller's buffer length and the report id from the buffer's first
    // byte. The reply is copied to the start of the buffer, and bytes past it keep their earlier
    // values.
    Writer w;
    w.U32(ServerHandle(h));
    w.U32(length);
    w.U8(static_cast<uint8_t*>(report)[0]);
    std::vector<uint8_t> f = w.Framed(), r;
    DWORD st = Call(vtoken::wire::kGet, std::vector<uint8_t>(f.begin() + 4, f.end()), &r);
    if (st != 0) {
        return Fail(st);
    }
    if (r.size() > length) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(report, r.data(), r.size());
    return TRUE;
}

// Arrivals and removals reach the registered windows as Windows sends them:
// WM_DEVICECHANGE with a device-interface broadcast of the path. The shim
// polls the server from a 50 ms timer of each registering thread (the
// thread that owns the window and runs its message loop), so delivery
// happens on that thread while it pumps messages, and no thread of the
// shim's own ever calls into the window.
Watcher* FindWatcher(DWORD thread) {
    // Callers hold lock. The returned pointer points into watchers and lasts only until that
    // vector changes.
    for (Watcher& w : S().watchers) {
        if (w.thread == thread) {
            return &w;
        }
    }
    return nullptr;
}

void Deliver(uint8_t kind, const Device& d) {
    std::string path = PathOf(d);
    // A fixed header plus the path widened to UTF-16 with its NUL. Each byte is zero-extended,
    // which leaves ASCII characters unchanged.
    size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(wchar_t);
    std::vector<uint8_t> buf(bytes, 0);
    auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buf.data());
    b->dbcc_size = static_cast<DWORD>(bytes);
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    b->dbcc_classguid = kHidGuid;
    for (size_t k = 0; k <= path.size(); ++k) {
        b->dbcc_name[k] = static_cast<wchar_t>(static_cast<unsigned char>(path.c_str()[k]));
    }
    // Windows are collected under the lock and messaged after it is released, because SendMessageW
    // runs the window procedure before returning and that procedure may call back into the shim.
    std::vector<HWND> windows;
    EnterCriticalSection(&S().lock);
    for (const Registration* r : S().registrations) {
        if (r->thread == GetCurrentThreadId()) {
            windows.push_back(r->hwnd);
        }
    }
    LeaveCriticalSection(&S().lock);
    // Any kind other than kArrival is sent as a removal.
    WPARAM w = kind == vtoken::wire::kArrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    for (HWND hwnd : windows) {
        SendMessageW(hwnd, WM_DEVICECHANGE, w, reinterpret_cast<LPARAM>(b));
    }
}

void CALLBACK PollEvents(HWND, UINT, UINT_PTR, DWORD) {
    // Runs on the thread whose message loop dispatched the WM_TIMER. It uses the link directly
    // under lock, so polls are not counted in the thread's request counts.
    EnterCriticalSection(&S().lock);
    Watcher* w = FindWatcher(GetCurrentThreadId());
    if (w == nullptr || w->delivering) {
        // A window procedure that pumps messages must not see events twice.
        LeaveCriticalSection(&S().lock);
        return;
    }
    std::vector<uint8_t> r;
    DWORD st = S().link.Call(vtoken::wire::kEvents, Args32(w->next), &r);
    std::vector<std::pair<uint8_t, Device>> events;
    // The reply is the new next index, a u16 count, then a u8 kind and a device per event. A
    // failed poll keeps next, so the same events are asked for on the next tick.
    if (st == 0 && r.size() >= 6) {
        Reader rd(r.data(), r.size());
        w->next = rd.U32();
        size_t n = rd.U16();
        for (size_t i = 0; i < n && rd.ok(); ++i) {
            uint8_t kind = rd.U8();
            events.emplace_back(kind, rd.Dev());
        }
    }
    w->delivering = true;
    LeaveCriticalSection(&S().lock);
    for (const auto& e : events) {
        Deliver(e.first, e.second);
    }
    EnterCriticalSection(&S().lock);
    // Looked up again because w may be stale: a window procedure may have unregistered during
    // delivery and erased or moved the watcher.
    if (Watcher* again = FindWatcher(GetCurrentThreadId())) {
        again->delivering = false;
    }
    LeaveCriticalSection(&S().lock);
}

HDEVNOTIFY WINAPI ShimRegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    auto* f = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    if (recipient == nullptr || f == nullptr || (flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0 ||
        f->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only HID interfaces exist in the virtual world: a filter for another
    // class registers, but never hears anything.
    bool all = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    bool hid = all || IsEqualGUID(f->dbcc_classguid, kHidGuid);
    auto* reg = new Registration{hid ? static_cast<HWND>(recipient) : nullptr, GetCurrentThreadId()};
    EnterCriticalSection(&S().lock);
    S().registrations.push_back(reg);
    // One watcher and one timer per thread, however many windows it registers.
    if (FindWatcher(reg->thread) == nullptr) {
        // Events from now on only, as Windows does for a new registration.
        std::vector<uint8_t> r;
        uint32_t next = 0;
        // The starting index is the reply's first u32; if the request fails, polling starts from
        // 0.
        if (S().link.Call(vtoken::wire::kEvents, Args32(0xFFFFFFFFu), &r) == 0 && r.size() >= 4) {
            next = Reader(r.data(), 4).U32();
        }
        // A timer with no window posts WM_TIMER to this thread's queue, so PollEvents runs only
        // while this thread pumps messages.
        UINT_PTR timer = SetTimer(nullptr, 0, 50, PollEvents);
        S().watchers.push_back(Watcher{reg->thread, timer, next, false});
    }
    LeaveCriticalSection(&S().lock);
    return reinterpret_cast<HDEVNOTIFY>(reg);
}

BOOL WINAPI ShimUnregisterDeviceNotification(HDEVNOTIFY h) {
    auto* reg = reinterpret_cast<Registration*>(h);
    EnterCriticalSection(&S().lock);
    auto& regs = S().registrations;
    // The handle is only compared against the stored pointers, so an unknown value fails with
    // ERROR_INVALID_HANDLE without being read.
    auto it = std::find(regs.begin(), regs.end(), reg);
    if (it == regs.end()) {
        LeaveCriticalSection(&S().lock);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    regs.erase(it);
    // The watcher goes only with the thread's last registration.
    bool last = std::none_of(regs.begin(), regs.end(), [reg](const Registration* r) { return r->thread == reg->thread; });
    if (last) {
        auto& ws = S().watchers;
        for (auto w = ws.begin(); w != ws.end(); ++w) {
            if (w->thread == reg->thread) {
                // The timer is killed only from the thread that set it; unregistering from another
                // thread just drops the watcher.
                if (reg->thread == GetCurrentThreadId()) {
                    KillTimer(nullptr, w->timer);
                }
                ws.erase(w);
                break;
            }
        }
    }
    LeaveCriticalSection(&S().lock);
    // Freed after the lock is released. reg is already out of registrations, so no delivery can
    // pick it up.
    delete reg;
    return TRUE;
}

// The order must match the HidPlatform field order, because aggregate initialisation is
// positional.
const HidPlatform kShim = {
    ShimGetHidGuid,        ShimGetClassDevsA, ShimEnumDeviceInterfaces, ShimGetDeviceInterfaceDetailA,
    ShimDestroyDeviceInfoList, ShimCreateFileA, ShimCloseHandle,       ShimGetAttributes,
    ShimSetFeature,        ShimGetFeature,    ShimRegisterDeviceNotificationW, ShimUnregisterDeviceNotification,
};

}  // namespace

extern "C" const HidPlatform* VtokenShimPlatform(void) { return &kShim; }

extern "C" void VtokenShimClose(void) {
    // Clears g_state first, then frees every remaining Registration and both critical sections
    // before the State itself.
    State* s = g_state;
    if (s == nullptr) {
        return;
    }
    g_state = nullptr;
    for (Registration* r : s->registrations) {
        delete r;
    }
    DeleteCriticalSection(&s->counts_lock);
    DeleteCriticalSection(&s->lock);
    delete s;  // the link closes its socket
}

extern "C" void VtokenShimThreadExchanges(unsigned long long* requests, double* ms) {
    LARGE_INTEGER f;
    // ms is ticks scaled by the counter frequency: 25,000 ticks at 10,000,000 per second give 2.5.
    // A thread that has made no requests gets a fresh zero entry and reports 0 and 0.
    QueryPerformanceFrequency(&f);
    EnterCriticalSection(&S().counts_lock);
    // The entry is copied while counts_lock is held, so both values come from the same moment.
    ThreadRequests mine = ThreadCounts(S());
    LeaveCriticalSection(&S().counts_lock);
    if (requests != nullptr) {
        *requests = mine.requests;
    }
    if (ms != nullptr) {
        *ms = static_cast<double>(mine.ticks) * 1000.0 / static_cast<double>(f.QuadPart);
    }
}

extern "C" int VtokenShimControl(const char* line, char* out, size_t cap) {
    std::vector<uint8_t> r;
    // The line goes without its NUL, and a null line sends an empty command. Any failed request
    // becomes the text "error: no server".
    size_t n = line != nullptr ? std::strlen(line) : 0;
    DWORD st = Call(vtoken::wire::kControl, std::vector<uint8_t>(line, line + n), &r);
    std::string text = st == 0 ? std::string(r.begin(), r.end()) : "error: no server";
    if (out != nullptr && cap > 0) {
        // Copies at most cap - 1 bytes plus the NUL: cap 8 with a 20-byte answer copies 7.
        size_t k = text.size() < cap - 1 ? text.size() : cap - 1;
        std::memcpy(out, text.data(), k);
        out[k] = 0;
    }
    // Returns 0 for any text beginning with "error", whether it came from the server or from the
    // failed request.
    return text.rfind("error", 0) == 0 ? 0 : 1;
}
