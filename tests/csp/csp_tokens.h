// The virtual tokens a provider test plugs in for its run (Windows tests
// with a virtual-token server).
#ifndef II_TESTS_CSP_CSP_TOKENS_H
#define II_TESTS_CSP_CSP_TOKENS_H

#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/csp/csp_test_util.h"

namespace csptest {

// The fixture on a token of its own (profile C, or a profile-A card's
// good fixture), the other tokens unplugged for the test's run; a second
// qualifying token on request. Everything is put back after. The server
// keeps every token it ever made and the HID enumeration shows only the
// first twelve, so the program takes its two tokens once (tokens other
// programs left unplugged when there are) and reuses them.
class Tokens {
public:
    bool Set(const std::string& fixture, const char* profile = "C") {
        UnplugTokens(&unplugged_);
        main_ = Put(&pool_main_, profile, fixture);
        return main_ > 0;
    }
    // A second token with a good fixture of its own. The fixture for two
    // tokens has a serial number of its own: a borrowed token may still
    // carry the first fixture's serial, which a fresh fixture would keep,
    // and two entries of one serial cannot be told apart.
    bool AddSecond() {
        second_ = Put(&pool_second_, "C", Env("VTOKEN_FIXTURE_SECOND"));
        return second_ > 0;
    }
    void UnplugSecond() const {
        if (second_ > 0) Ctl("unplug " + std::to_string(second_));
    }
    int Main() const { return main_; }
    int Second() const { return second_; }
    std::string Slot() const { return std::to_string(main_); }
    ~Tokens() {
        if (second_ > 0) Ctl("unplug " + std::to_string(second_));
        if (main_ > 0) Ctl("unplug " + std::to_string(main_));
        for (int s : unplugged_) Ctl("plug " + std::to_string(s));
    }

private:
    // A token that an earlier program left unplugged among the twelve the
    // enumeration shows (the first five are the slot tests' own), else a
    // new one.
    static int Borrow() {
        for (const ListedToken& t : ListTokens()) {
            if (t.slot >= 5 && t.slot < 12 && !t.plugged && t.slot != pool_main_ && t.slot != pool_second_) {
                return t.slot;
            }
        }
        return atoi(Ctl("add C").c_str());
    }
    static int Put(int* pool, const char* profile, const std::string& fixture) {
        if (*pool <= 0) *pool = Borrow();
        int t = *pool;
        if (t <= 0 || Ctl("unplug " + std::to_string(t)) != "ok") return 0;
        if (Ctl("profile " + std::to_string(t) + " " + profile) != "ok") return 0;
        if (Ctl("access " + std::to_string(t) + " lenient") != "ok") return 0;
        std::string done = fixture.empty() ? Ctl("fixture " + std::to_string(t))
                                           : Ctl("load " + std::to_string(t) + " " + fixture);
        if (done != "ok") return 0;
        Ctl("policy " + std::to_string(t) + " auto-ok 0");
        return Ctl("plug " + std::to_string(t)) == "ok" ? t : 0;
    }
    static inline int pool_main_ = 0;
    static inline int pool_second_ = 0;
    int main_ = 0;
    int second_ = 0;
    std::vector<int> unplugged_;
};

}  // namespace csptest

#endif
