#include "libs/alg/alg_cpu.h"

#include <atomic>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

constexpr uint32_t kUnknown = 0x80000000u;

std::atomic<uint32_t> g_detected{kUnknown};
std::atomic<uint32_t> g_allowed{~0u};

#if defined(__i386__) || defined(__x86_64__)
// XCR0 bits the OS sets when it saves the SSE, AVX, mask and 512-bit
// register state.
constexpr uint64_t kXcr0Avx512 = 0x02 | 0x04 | 0x20 | 0x40 | 0x80;

// Call only when CPUID reports OSXSAVE.
uint64_t ReadXcr0() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((uint64_t)hi << 32) | lo;
}
#endif

uint32_t Detect() {
    uint32_t features = 0;
#if defined(__i386__) || defined(__x86_64__)
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) {
        return 0;
    }
    unsigned int maxLeaf = a;
    bool osSavesAvx512 = false;
    if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
        // SSE2 (EDX bit 26) is implied by everything below; without it no
        // fast path is offered.
        if ((d & (1u << 26)) == 0) {
            return 0;
        }
        if (c & (1u << 9)) {
            features |= kCpuSsse3;
        }
        if (c & (1u << 19)) {
            features |= kCpuSse41;
        }
        if (c & (1u << 25)) {
            features |= kCpuAesNi;
        }
        osSavesAvx512 = (c & (1u << 27)) != 0 && (ReadXcr0() & kXcr0Avx512) == kXcr0Avx512;
    }
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (b & (1u << 29)) {
            features |= kCpuShaNi;
        }
        if (b & (1u << 3)) {
            features |= kCpuBmi1;
        }
        if (b & (1u << 8)) {
            features |= kCpuBmi2;
        }
        if (b & (1u << 19)) {
            features |= kCpuAdx;
        }
        // AVX-512 F (bit 16) and VL (bit 31), usable only when the OS
        // saves the vector and mask registers across thread switches.
        if (osSavesAvx512 && (b & (1u << 16)) != 0 && (b & (1u << 31)) != 0) {
            features |= kCpuAvx512Vl;
        }
    }
#endif
    return features;
}

}  // namespace

uint32_t AlgCpuDetected() {
    uint32_t f = g_detected.load(std::memory_order_relaxed);
    if (f == kUnknown) {
        // Two threads racing here compute the same value.
        f = Detect();
        g_detected.store(f, std::memory_order_relaxed);
    }
    return f;
}

uint32_t AlgCpuFeatures() {
    return AlgCpuDetected() & g_allowed.load(std::memory_order_relaxed);
}

void AlgCpuRestrict(uint32_t mask) {
    g_allowed.store(mask, std::memory_order_relaxed);
}

const char* AlgCpuShaPath() {
    return AlgCpuHas(kCpuPathSha) ? "sha-ni" : "portable";
}

const char* AlgCpuAesPath() {
    return AlgCpuHas(kCpuPathAes) ? "aes-ni" : "portable";
}

const char* AlgCpuSm3Path() {
#if defined(__i386__) || defined(__x86_64__)
#if defined(__x86_64__)
    if (AlgCpuHas(kCpuPathSm3Vector)) {
        return "avx512";
    }
#endif
    if (AlgCpuHas(kCpuPathSm3)) {
        return "bmi2";
    }
#endif
    return "portable";
}

const char* AlgCpuBigPath() {
#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
    if (AlgCpuHas(kCpuPathMulx)) {
        return "mulx-adx";
    }
#endif
#if defined(__SIZEOF_INT128__)
    return "64-bit words";
#else
    return "32-bit words";
#endif
}
