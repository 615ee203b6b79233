// Processor features the algorithm library's fast paths use, detected once
// at run time (library-internal). Every primitive keeps its portable code
// as the fallback and as the reference; a fast path runs only when the
// processor reports all the features it needs.
#pragma once

#include <stdint.h>

enum AlgCpuFeature : uint32_t {
    kCpuSsse3 = 1u << 0,
    kCpuSse41 = 1u << 1,
    kCpuAesNi = 1u << 2,   // AESENC and friends, with PCLMULQDQ not required
    kCpuShaNi = 1u << 3,   // SHA1RNDS4, SHA256RNDS2 and the message helpers
    kCpuBmi2 = 1u << 4,    // MULX
    kCpuAdx = 1u << 5,     // ADCX, ADOX
    kCpuBmi1 = 1u << 6,    // ANDN
    kCpuAvx512Vl = 1u << 7,  // AVX-512 F and VL, the OS saving their registers
};

// Feature sets a fast path asks for as a whole.
enum : uint32_t {
    kCpuPathSha = kCpuShaNi | kCpuSsse3 | kCpuSse41,
    kCpuPathAes = kCpuAesNi | kCpuSsse3 | kCpuSse41,
    kCpuPathMulx = kCpuBmi2 | kCpuAdx,
    kCpuPathSm3 = kCpuBmi1 | kCpuBmi2,
    kCpuPathSm3Vector = kCpuBmi1 | kCpuBmi2 | kCpuSsse3 | kCpuAvx512Vl,
};

// The features the processor reports (0 on other architectures). Detected
// on the first call; later calls read a cached value.
uint32_t AlgCpuDetected();

// The features the fast paths may use: the detected ones, less any that a
// test took away with AlgCpuRestrict.
uint32_t AlgCpuFeatures();

// True when every feature of `path` may be used.
inline bool AlgCpuHas(uint32_t path) {
    return (AlgCpuFeatures() & path) == path;
}

// Test switch: allows only the detected features that are also in mask
// (0 forces every primitive onto its portable code; ~0u allows all again).
// Not for production code: it changes the path of every thread at once.
void AlgCpuRestrict(uint32_t mask);

// Names of the code paths that AlgCpuFeatures selects now, for benchmarks
// and test reports: "sha-ni" or "portable", "aes-ni" or "portable", and for
// the Montgomery arithmetic "mulx-adx" (64-bit x86 only), "64-bit words"
// (other hosts that multiply 64 by 64 bits) or "32-bit words".
const char* AlgCpuShaPath();
const char* AlgCpuAesPath();
const char* AlgCpuBigPath();

// The SM3 compression path: "avx512" (64-bit builds: the message
// expansion in the vector unit, the rounds with RORX and ANDN), "bmi2" (all
// in the integer unit with RORX and ANDN) or "portable".
const char* AlgCpuSm3Path();
