/*
 * Finds the store directory, builds its file paths, maps files shared between processes and
 * provides a cross-process mutex that the owning thread can take again. On Windows the mutex is a
 * named kernel mutex. On POSIX it is a lock file taken with flock, plus one per-path object in the
 * process that tracks the owning thread and a recursion count, so flock is taken once per process.
 * CountCall increments shared counters atomically inside the mapped topology.
 */
#include "tests/dvtoken/dv_store.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#endif

namespace dvsim {

// On Windows, 0 means unset and n >= sizeof(buf) means the value is too long; both give "".
std::string StoreDir() {
#if defined(_WIN32)
    char buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("DVSIM_STORE", buf, sizeof(buf));
    if (n == 0 || n >= sizeof(buf)) {
        return "";
    }
    return std::string(buf, n);
#else
    const char* v = getenv("DVSIM_STORE");
    return v != nullptr ? std::string(v) : std::string();
#endif
}

// No separator is added when dir already ends with one. An empty dir gives a separator followed by
// the name.
static std::string Join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) {
        return dir + name;
    }
#if defined(_WIN32)
    return dir + "\\" + name;
#else
    return dir + "/" + name;
#endif
}

std::string TopologyPath(const std::string& dir) {
    return Join(dir, "topology.bin");
}

std::string DevicePath(const std::string& dir, uint32_t n) {
    return Join(dir, "dev" + std::to_string(n) + ".bin");
}

std::string PoolPath(const std::string& dir) {
    return Join(dir, "keypool.bin");
}

// For example, "C:/Store" and "c:\store" fold to the same bytes and so to the same 16 hex digits.
std::string StoreTag(const std::string& dir) {
    // FNV-1a over the directory text, case and separators folded, so that
    // two spellings of one directory share their locks.
    uint64_t h = 1469598103934665603ull;
    for (char c : dir) {
        char f = c;
        if (f >= 'A' && f <= 'Z') {
            f = static_cast<char>(f - 'A' + 'a');
        }
        if (f == '/') {
            f = '\\';
        }
        h ^= static_cast<uint8_t>(f);
        h *= 1099511628211ull;
    }
    char out[17];
    snprintf(out, sizeof(out), "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// Out-of-range rows or ordinals and a null topology are ignored. The increment is atomic because
// every process maps the same counters.
void CountCall(Topology* topo, uint32_t row, uint32_t ordinal) {
    if (topo == nullptr || row >= kCounterRows || ordinal >= kCounterColumns) {
        return;
    }
#if defined(_WIN32)
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&topo->calls[row][ordinal]));
#else
    __atomic_add_fetch(&topo->calls[row][ordinal], 1u, __ATOMIC_SEQ_CST);
#endif
}

#if defined(_WIN32)

// Without create, an existing file must already hold size bytes. With create, a mapping of size
// bytes grows a shorter file to that size.
bool MappedFile::Open(const std::string& path, size_t size, bool create) {
    Close();
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER cur;
    if (!GetFileSizeEx(f, &cur) || (!create && static_cast<uint64_t>(cur.QuadPart) < size)) {
        CloseHandle(f);
        return false;
    }
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), nullptr);
    if (m == nullptr) {
        CloseHandle(f);
        return false;
    }
    void* v = MapViewOfFile(m, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (v == nullptr) {
        CloseHandle(m);
        CloseHandle(f);
        return false;
    }
    file_ = f;
    mapping_ = m;
    view_ = static_cast<uint8_t*>(v);
    size_ = size;
    return true;
}

// Every member is reset, so a second call does nothing.
void MappedFile::Close() {
    if (view_ != nullptr) {
        FlushViewOfFile(view_, size_);
        UnmapViewOfFile(view_);
    }
    if (mapping_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(mapping_));
    }
    if (file_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(file_));
    }
    view_ = nullptr;
    mapping_ = nullptr;
    file_ = nullptr;
    size_ = 0;
}

NamedMutex::~NamedMutex() {
    if (impl_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(impl_));
    }
}

// The name is built from the folded directory hash and the kind, so every process using one store
// opens the same mutex.
bool NamedMutex::Open(const std::string& storeDir, const std::string& kind) {
    std::string name = "Local\\dvsim_" + StoreTag(storeDir) + "_" + kind;
    HANDLE h = CreateMutexA(nullptr, FALSE, name.c_str());
    if (h == nullptr) {
        return false;
    }
    impl_ = h;
    return true;
}

// A process that died holding the mutex leaves it abandoned, and that wait result counts as
// acquired.
bool NamedMutex::Lock(uint32_t timeoutMs) {
    DWORD w = WaitForSingleObject(static_cast<HANDLE>(impl_), timeoutMs);
    return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}

bool NamedMutex::Unlock() {
    return ReleaseMutex(static_cast<HANDLE>(impl_)) != FALSE;
}

#else

// With create, a shorter file is extended with ftruncate, which zero-fills it; a longer file is
// never shrunk.
bool MappedFile::Open(const std::string& path, size_t size, bool create) {
    Close();
    int fd = open(path.c_str(), create ? (O_RDWR | O_CREAT) : O_RDWR, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (!create && static_cast<size_t>(st.st_size) < size) ||
        (create && static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        close(fd);
        return false;
    }
    void* v = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (v == MAP_FAILED) {
        close(fd);
        return false;
    }
    fd_ = fd;
    view_ = static_cast<uint8_t*>(v);
    size_ = size;
    return true;
}

void MappedFile::Close() {
    if (view_ != nullptr) {
        munmap(view_, size_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
    view_ = nullptr;
    fd_ = -1;
    size_ = 0;
}

namespace {

// A lock file held with flock between processes; within the process a
// recursive owner count decides which thread may take the file lock.
struct PosixMutex {
    // Guards owner and count.
    std::mutex m;
    // Wakes in-process waiters when count drops to 0.
    std::condition_variable cv;
    std::thread::id owner;
    uint32_t count = 0;
    // The lock file, kept open for the life of the process.
    int fd = -1;
};

// Guards the registry map.
std::mutex g_registryLock;
// Lives for the process, like the lock files it keeps open.
std::map<std::string, PosixMutex*>& Registry() {
    static auto* r = new std::map<std::string, PosixMutex*>;
    return *r;
}

}  // namespace

NamedMutex::~NamedMutex() {
    // Registry entries live for the process: other NamedMutex objects of
    // the same name may still use them.
}

// Every NamedMutex of one path in the process shares one PosixMutex and descriptor. Threads in the
// process are ordered by the owner count, and flock only orders processes. If open fails, the
// empty entry is erased so a later Open can retry.
bool NamedMutex::Open(const std::string& storeDir, const std::string& kind) {
    std::string path = Join(storeDir, ".lock_" + kind);
    std::lock_guard<std::mutex> g(g_registryLock);
    PosixMutex*& pm = Registry()[path];
    if (pm == nullptr) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) {
            Registry().erase(path);
            return false;
        }
        pm = new PosixMutex;
        pm->fd = fd;
    }
    impl_ = pm;
    return true;
}

// Works in three steps under one shared deadline. A re-entry by the owner only bumps count.
// Otherwise the thread waits until no thread in the process holds the lock, claims it, releases m
// and takes flock, polling every 1 ms when a timeout is set. If flock is not taken, the claim is
// undone and one waiter is woken.
bool NamedMutex::Lock(uint32_t timeoutMs) {
    PosixMutex* pm = static_cast<PosixMutex*>(impl_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(pm->m);
    std::thread::id self = std::this_thread::get_id();
    if (pm->count > 0 && pm->owner == self) {
        ++pm->count;
        return true;
    }
    auto freeNow = [pm] { return pm->count == 0; };
    if (timeoutMs == 0xFFFFFFFFu) {
        pm->cv.wait(lk, freeNow);
    } else if (!pm->cv.wait_until(lk, deadline, freeNow)) {
        return false;
    }
    pm->owner = self;
    pm->count = 1;
    // m is released so that other threads wait on cv instead of blocking while this thread waits
    // for flock.
    lk.unlock();
    bool got = false;
    if (timeoutMs == 0xFFFFFFFFu) {
        got = flock(pm->fd, LOCK_EX) == 0;
    } else {
        while (!(got = flock(pm->fd, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!got) {
        lk.lock();
        pm->count = 0;
        pm->owner = std::thread::id();
        pm->cv.notify_one();
    }
    return got;
}

// flock is released only when count reaches 0. For example, after two Locks the first Unlock
// leaves count at 1 and the file lock still held.
bool NamedMutex::Unlock() {
    PosixMutex* pm = static_cast<PosixMutex*>(impl_);
    std::lock_guard<std::mutex> lk(pm->m);
    if (pm->count == 0 || pm->owner != std::this_thread::get_id()) {
        return false;
    }
    if (--pm->count == 0) {
        flock(pm->fd, LOCK_UN);
        pm->owner = std::thread::id();
        pm->cv.notify_one();
    }
    return true;
}

#endif

}  // namespace dvsim
