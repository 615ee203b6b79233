// One fuzz target per source file. Built with libFuzzer (`make fuzz`, clang,
// II_LIBFUZZER defined) each file is its own program; in the test build all
// of them link into one replay program that runs every target over its
// seed corpus in tests/fuzz/corpus/<name>/.
#ifndef TESTS_FUZZ_FUZZ_TARGET_H
#define TESTS_FUZZ_FUZZ_TARGET_H

#include <stddef.h>
#include <stdint.h>

#ifdef II_LIBFUZZER

#define II_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)

#else

namespace ii_fuzz {
using Target = int (*)(const uint8_t* data, size_t size);
struct Registration {
    Registration(const char* name, Target run);
};
}  // namespace ii_fuzz

#define II_FUZZ_TARGET(name)                                                         \
    static int FuzzRun_##name(const uint8_t* data, size_t size);                     \
    static const ii_fuzz::Registration kFuzzRegistration_##name(#name, FuzzRun_##name); \
    static int FuzzRun_##name(const uint8_t* data, size_t size)

#endif

#endif
