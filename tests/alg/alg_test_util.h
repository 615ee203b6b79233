// Helpers shared by the algorithm library's tests: hex conversion and
// running a function on several threads.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "libs/alg/alg_cpu.h"

namespace algtest {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        b.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    }
    return b;
}

// Hex of p[0..n): upper-case, or lower-case when lower is set.
inline std::string Hex(const uint8_t* p, size_t n, bool lower = false) {
    const char* d = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::string Hex(const Bytes& b, bool lower = false) {
    return Hex(b.data(), b.size(), lower);
}

#ifdef _WIN32
struct ThreadArg {
    const std::function<void(int)>* fn;
    int index;
};

// Windows starts 32-bit threads on a 4-byte aligned stack; GCC code
// expects 16 bytes.
__attribute__((force_align_arg_pointer)) inline DWORD WINAPI ThreadEntry(void* p) {
    ThreadArg* a = static_cast<ThreadArg*>(p);
    (*a->fn)(a->index);
    return 0;
}
#endif

// Runs fn(0..count-1) on count threads and waits for all: on Windows threads
// from CreateThread, as the provider's callers have them; else std::thread.
inline void RunThreads(int count, const std::function<void(int)>& fn) {
#ifdef _WIN32
    std::vector<ThreadArg> args(count);
    std::vector<HANDLE> handles;
    for (int t = 0; t < count; t++) {
        args[t] = {&fn, t};
        HANDLE h = CreateThread(nullptr, 1 << 20, ThreadEntry, &args[t], 0, nullptr);
        ASSERT_NE(nullptr, h);
        handles.push_back(h);
    }
    WaitForMultipleObjects((DWORD)handles.size(), handles.data(), TRUE, INFINITE);
    for (HANDLE h : handles) {
        CloseHandle(h);
    }
#else
    std::vector<std::thread> threads;
    for (int t = 0; t < count; t++) {
        threads.emplace_back(fn, t);
    }
    for (auto& th : threads) {
        th.join();
    }
#endif
}

// Runs body on every code path this processor offers for a family of
// primitives: the fast path (when the processor has it), then the portable
// code, forced with the test switch. pathName names the path in force
// (AlgCpuShaPath, AlgCpuAesPath); each run is reported, so a log shows
// which paths a machine exercised.
inline void ForEachCodePath(const char* (*pathName)(), const std::function<void()>& body) {
    struct Restore {
        ~Restore() { AlgCpuRestrict(~0u); }
    } restore;
    AlgCpuRestrict(~0u);
    std::string fast = pathName();
    AlgCpuRestrict(0);
    std::string portable = pathName();
    std::vector<uint32_t> masks = {~0u};
    if (fast != portable) {
        masks.push_back(0);
    }
    for (uint32_t mask : masks) {
        AlgCpuRestrict(mask);
        std::string path = pathName();
        printf("[     path ] %s\n", path.c_str());
        SCOPED_TRACE("code path " + path);
        body();
    }
}

}  // namespace algtest
