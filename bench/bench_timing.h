// Timing shared by the native benchmarks. The machines they run on are
// shared and noisy, so every figure is the median of several timed runs,
// ours and OpenSSL's taking turns, with the fastest and slowest run shown
// beside it. Time is the calling thread's CPU time: a run that the
// scheduler puts aside for another process does not count the wait.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace benchtiming {

constexpr int kRuns = 7;

inline double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

struct Stats {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Stats Summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Stats s;
    s.median = v[v.size() / 2];
    s.min = v.front();
    s.max = v.back();
    return s;
}

// Calls per timed run so that one run takes about `seconds` (at least one).
inline int Calibrate(const std::function<void()>& fn, double seconds, int maxReps) {
    fn();
    int reps = 1;
    for (;;) {
        double t0 = CpuSeconds();
        for (int i = 0; i < reps; i++) {
            fn();
        }
        double el = CpuSeconds() - t0;
        if (el >= seconds / 4 || reps >= maxReps) {
            double want = el > 0 ? reps * seconds / el : maxReps;
            return std::max(1, std::min(maxReps, (int)want));
        }
        reps *= 4;
    }
}

inline double MicrosPerCallOnce(const std::function<void()>& fn, int reps) {
    double t0 = CpuSeconds();
    for (int i = 0; i < reps; i++) {
        fn();
    }
    return (CpuSeconds() - t0) * 1e6 / reps;
}

// Microseconds per call of ours and theirs: kRuns runs of each, taking turns.
inline void Compare(const std::function<void()>& ours, const std::function<void()>& theirs, double seconds,
                    Stats* o, Stats* t, int maxReps = 1 << 24) {
    int ro = Calibrate(ours, seconds, maxReps);
    int rt = Calibrate(theirs, seconds, maxReps);
    std::vector<double> vo, vt;
    for (int run = 0; run < kRuns; run++) {
        vo.push_back(MicrosPerCallOnce(ours, ro));
        vt.push_back(MicrosPerCallOnce(theirs, rt));
    }
    *o = Summarise(vo);
    *t = Summarise(vt);
}

// "median (min-max)" in a fixed width.
inline std::string Cell(const Stats& s) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%9.1f (%.1f-%.1f)", s.median, s.min, s.max);
    return buf;
}

}  // namespace benchtiming
