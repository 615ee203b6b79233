/*
 * Detects x86 instruction-set features with CPUID once and caches them in g_detected.
 * AlgCpuFeatures masks that set with g_allowed, and the path-name functions report the
 * implementation AlgCpuHas picks. AlgCpuRestrict changes only the mask, so it affects every later
 * call without detecting again. On other architectures Detect reports no features.
 */
#include "ii/alg/alg_cpu.h"

#include <atomic>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Sentinel meaning that detection has not run yet.
constexpr uint32_t kUnknown = 0x80000000u;

std::atomic<uint32_t> g_detected{kUnknown};
// All bits are set, so nothing is held back until AlgCpuRestrict is called.
std::atomic<uint32_t> g_allowed{~0u};

uint32_t Detect() {
    uint32_t features = 0;
#if defined(__i386__) || defined(__x86_64__)
    unsigned int a = 0, b = 0, c = 0, d = 0;
    // A zero return means CPUID cannot be used, and no features are reported.
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) {
        return 0;
    }
    unsigned int maxLeaf = a;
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
    }
    // Leaf 7 is read only when leaf 0 says it exists.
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

// Later AlgCpuFeatures calls return the detected bits ANDed with mask; AlgCpuDetected is not
// affected.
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
