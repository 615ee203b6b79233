// The crash restart's switch and cap: which command lines carry the
// switch, the record that follows it, and the cap of 3 restarts within
// 5 minutes, followed through a chain of crashing starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/restart_switch.h"

namespace {

// The arguments of a command line split at spaces (the program name first).
struct Args {
    explicit Args(const std::wstring& line) {
        size_t at = 0;
        while (at <= line.size()) {
            size_t space = line.find(L' ', at);
            if (space == std::wstring::npos) {
                space = line.size();
            }
            if (space > at) {
                words.push_back(line.substr(at, space - at));
            }
            at = space + 1;
        }
        for (std::wstring& w : words) {
            pointers.push_back(&w[0]);
        }
    }
    int argc() const { return static_cast<int>(pointers.size()); }
    wchar_t** argv() { return pointers.data(); }
    std::vector<std::wstring> words;
    std::vector<wchar_t*> pointers;
};

TEST(RestartSwitch, SwitchAnywhereInAnArgumentAfterTheProgram) {
    const struct {
        const wchar_t* line;
        bool expected;
    } cases[] = {
        {L"Ostrel.exe", false},
        {L"Ostrel.exe /Restart", true},
        {L"Ostrel.exe x/Restartx", true},
        {L"Ostrel.exe other /Restart 1 5", true},
        {L"Ostrel.exe /restart", false},
        {L"Ostrel.exe Restart", false},
        {L"C:\\/Restart\\Ostrel.exe", false},
        {L"Ostrel.exe /Resta rt", false},
    };
    for (const auto& c : cases) {
        Args a(c.line);
        EXPECT_EQ(HasRestartSwitch(a.argc(), a.argv()), c.expected) << c.line;
    }
    EXPECT_FALSE(HasRestartSwitch(0, nullptr));
}

TEST(RestartSwitch, RecordFollowsTheSwitch) {
    const struct {
        const wchar_t* line;
        uint32_t count;
        uint64_t first;
    } cases[] = {
        {L"Ostrel.exe /Restart 2 1700000000", 2, 1700000000},
        {L"Ostrel.exe a /Restart 1 7", 1, 7},
        {L"Ostrel.exe /Restart", 0, 0},
        {L"Ostrel.exe /Restart 2", 0, 0},
        {L"Ostrel.exe /Restart x 5", 0, 0},
        {L"Ostrel.exe /Restart -1 5", 0, 0},
        {L"Ostrel.exe /Restart 2 5x", 0, 0},
        {L"Ostrel.exe /Restart 4294967296 5", 0, 0},
        {L"Ostrel.exe /Restart 3 99999999999999999999", 0, 0},
        {L"Ostrel.exe 2 5", 0, 0},
        {L"Ostrel.exe", 0, 0},
    };
    for (const auto& c : cases) {
        Args a(c.line);
        RestartRecord r = ParseRestartRecord(a.argc(), a.argv());
        EXPECT_EQ(r.count, c.count) << c.line;
        EXPECT_EQ(r.first_time, c.first) << c.line;
    }
}

TEST(RestartSwitch, CapOfThreeWithinFiveMinutes) {
    const struct {
        uint32_t count;
        uint64_t first, now;
        bool restart;
        uint32_t next_count;
        uint64_t next_first;
    } cases[] = {
        {0, 0, 1000, true, 1, 1000},      // the first crash
        {1, 1000, 1010, true, 2, 1000},
        {2, 1000, 1200, true, 3, 1000},
        {3, 1000, 1299, false, 0, 0},     // the cap
        {3, 1000, 1300, true, 1, 1300},   // five minutes on: a new count
        {2, 1000, 5000, true, 1, 5000},
        {3, 1000, 900, false, 0, 0},      // a clock set back lifts nothing
        {1, 1000, 900, true, 2, 1000},
        {4000000000u, 1000, 1001, false, 0, 0},
    };
    for (const auto& c : cases) {
        RestartRecord current;
        current.count = c.count;
        current.first_time = c.first;
        RestartRecord next;
        EXPECT_EQ(NextRestart(current, c.now, &next), c.restart) << c.count << " " << c.now;
        if (c.restart) {
            EXPECT_EQ(next.count, c.next_count) << c.count << " " << c.now;
            EXPECT_EQ(next.first_time, c.next_first) << c.count << " " << c.now;
        }
    }
    EXPECT_FALSE(NextRestart(RestartRecord(), 1, nullptr));
}

// Each start crashes at once: the record travels on the command line, and
// the fourth crash within the window ends the chain.
TEST(RestartSwitch, ChainOfCrashesEndsAfterThreeRestarts) {
    std::wstring line = L"Ostrel.exe";
    int restarts = 0;
    for (uint64_t now = 50000; restarts < 10; now += 20) {
        Args a(line);
        RestartRecord next;
        if (!NextRestart(ParseRestartRecord(a.argc(), a.argv()), now, &next)) {
            break;
        }
        ++restarts;
        line = L"Ostrel.exe " + RestartParameters(next);
        Args b(line);
        EXPECT_TRUE(HasRestartSwitch(b.argc(), b.argv()));
    }
    EXPECT_EQ(restarts, 3);
    EXPECT_EQ(line, L"Ostrel.exe /Restart 3 50000");
}

}  // namespace
