// Timing shared by the native benchmarks.
#pragma once

#include <chrono>
#include <functional>

namespace benchtiming {

// Microseconds per call of fn: one warm-up call, then repetitions grown
// until a batch fills about `seconds` (or reaches maxReps calls).
inline double MicrosPerCall(const std::function<void()>& fn, double seconds, int maxReps) {
    using Clock = std::chrono::steady_clock;
    fn();
    int reps = 1;
    for (;;) {
        auto t0 = Clock::now();
        for (int i = 0; i < reps; i++) {
            fn();
        }
        double el = std::chrono::duration<double>(Clock::now() - t0).count();
        if (el >= seconds || reps >= maxReps) {
            return el * 1e6 / reps;
        }
        reps = el < seconds / 16 ? reps * 8 : (int)(reps * (seconds / el) + 1);
    }
}

}  // namespace benchtiming
