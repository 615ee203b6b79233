// pthread_once for the C and C++ runtimes linked into our DLLs: every DLL
// links with --wrap=pthread_once (see the top CMakeLists.txt), so the
// runtimes' calls land here instead of in the static thread runtime.
//
// Why: the thread runtime's own pthread_once makes a record for the
// calling thread (a duplicate of its thread handle and a manual-reset
// event) the first time a once routine runs there, and gives it back only
// when that thread ends, never when the DLL is unloaded. Each load of a DLL
// has fresh once words, so every load left two handles behind in the
// loading thread: in the 32-bit build at attach already (the unwinder
// registers the DLL's frame tables under a once), in both builds at the
// first guarded static local. This one keeps no state outside the word.
#include <windows.h>

#include <errno.h>
#include <pthread.h>

namespace {

// The word's states: PTHREAD_ONCE_INIT (0), running, done. The runtime's
// own once also ends in 1, so a word set by either reads the same.
constexpr LONG kNotRun = PTHREAD_ONCE_INIT;
constexpr LONG kDone = 1;
constexpr LONG kRunning = 2;

static_assert(sizeof(pthread_once_t) == sizeof(LONG), "the once word is a LONG");

}  // namespace

// Runs init once per word; a caller that meets the word running waits until
// it is done. 0, or EINVAL for a null argument, as the runtime's own.
extern "C" int __wrap_pthread_once(pthread_once_t* once, void (*init)(void)) {
    if (once == nullptr || init == nullptr) {
        return EINVAL;
    }
    for (;;) {
        const LONG seen = InterlockedCompareExchange(once, kRunning, kNotRun);
        if (seen == kDone) {
            return 0;
        }
        if (seen == kNotRun) {
            init();
            InterlockedExchange(once, kDone);
            return 0;
        }
        // Another thread runs it: the runtimes' once routines only set up a
        // lock or a table, so this wait is short.
        Sleep(1);
    }
}
