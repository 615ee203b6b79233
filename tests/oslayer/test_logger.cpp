// The logger: queue bound without a server, record fields and flush rules
// against our log server, no stall when the server never answers, and the
// binary log file with the byte-exact trace markers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/oslayer/logger.h"
#include "tests/oslayer/win_test_util.h"

namespace {

using wintest::Field;

double QpcMs(long long ticks) {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    return ticks * 1000.0 / static_cast<double>(freq.QuadPart);
}

// Lines of the server output whose text starts with `tag`.
std::vector<std::string> Tagged(const std::vector<std::string>& lines, const std::string& tag) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (Field(l, "text").compare(0, tag.size(), tag) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

class Logger : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LoggerCreate(); }
    static void TearDownTestSuite() { LoggerDestroy(); }

    void SetUp() override {
        uint32_t mode = LOG_MODE_SERVER;
        LoggerInstance()->SetMode(&mode);
        out_ = wintest::TempPath("logger.out");
        ready_ = wintest::TempPath("logger.ready");
        DeleteFileA(out_.c_str());
        DeleteFileA(ready_.c_str());
    }
    void TearDown() override {
        server_.Stop();
        DeleteFileA(out_.c_str());
        DeleteFileA(ready_.c_str());
    }
    void StartServer(const std::string& extra = "") {
        ASSERT_TRUE(server_.Start("logserver.exe", "--out \"" + out_ + "\" --ready \"" + ready_ + "\" " + extra));
        ASSERT_TRUE(wintest::WaitForFile(ready_, 60000));
    }
    // Lines tagged `tag` once `n` of them have arrived (or the time is up).
    std::vector<std::string> WaitTagged(const std::string& tag, size_t n, DWORD ms = 10000) {
        DWORD start = GetTickCount();
        std::vector<std::string> got;
        do {
            got = Tagged(wintest::ReadLines(out_), tag);
            if (got.size() >= n) {
                break;
            }
            Sleep(20);
        } while (GetTickCount() - start < ms);
        return got;
    }
    bool WaitQueueEmpty(DWORD ms) {
        DWORD start = GetTickCount();
        while (LoggerInstance()->QueuedCount() != 0) {
            if (GetTickCount() - start > ms) {
                return false;
            }
            Sleep(10);
        }
        return true;
    }

    std::string out_, ready_;
    wintest::Process server_;
};

// Runs first: no server has been seen by this process yet.
TEST_F(Logger, WithoutAServerTheQueueKeepsTheNewest512) {
    for (int i = 0; i < 600; ++i) {
        LogPrintf(LOG_LEVEL_TRACE, __FILE__, __LINE__, "q%03d", i);
    }
    DWORD start = GetTickCount();
    while (LoggerInstance()->QueuedCount() != LOG_QUEUE_LIMIT && GetTickCount() - start < 5000) {
        Sleep(10);
    }
    EXPECT_EQ(static_cast<size_t>(LOG_QUEUE_LIMIT), LoggerInstance()->QueuedCount());
    // A server started late receives the 512 newest, oldest first.
    StartServer();
    std::vector<std::string> got = WaitTagged("q", LOG_QUEUE_LIMIT, 30000);
    ASSERT_EQ(static_cast<size_t>(LOG_QUEUE_LIMIT), got.size());
    EXPECT_EQ("q088", Field(got.front(), "text"));
    EXPECT_EQ("q599", Field(got.back(), "text"));
    ASSERT_TRUE(WaitQueueEmpty(5000));
}

TEST_F(Logger, RecordsArriveInOrderWithTheirFields) {
    StartServer();
    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    const uint32_t line = __LINE__;
    for (int i = 0; i < 3; ++i) {
        LogPrintf(i == 1 ? LOG_LEVEL_ERROR : LOG_LEVEL_TRACE, "C:\\src\\ii\\slot\\slot_dev.cpp", line + i,
                  "fields %d", i);
    }
    std::vector<std::string> got = WaitTagged("fields", 3);
    ASSERT_EQ(3u, got.size());
    unsigned long long now = (static_cast<unsigned long long>(before.dwHighDateTime) << 32) | before.dwLowDateTime;
    for (int i = 0; i < 3; ++i) {
        const std::string& l = got[i];
        EXPECT_EQ("fields " + std::to_string(i), Field(l, "text"));
        EXPECT_EQ(std::to_string(GetCurrentProcessId()), Field(l, "pid"));
        EXPECT_EQ(std::to_string(GetCurrentThreadId()), Field(l, "tid"));
        EXPECT_EQ(std::to_string(line + i), Field(l, "line"));
        EXPECT_EQ(i == 1 ? "3" : "1", Field(l, "level"));
        EXPECT_EQ("C:\\\\src\\\\ii\\\\slot\\\\slot_dev.cpp", Field(l, "file"));
        unsigned long long ft = strtoull(Field(l, "ft").c_str(), nullptr, 10);
        EXPECT_LT(ft > now ? ft - now : now - ft, 50000000ull) << "time more than 5 s off";
        EXPECT_EQ(std::to_string(LOG_BATCH_SIZE), Field(l, "len"));
    }
    ASSERT_TRUE(WaitQueueEmpty(5000));
}

TEST_F(Logger, ElevenRecordsFlushAtOnceAndOneWaitsForThePeriod) {
    StartServer();
    LogPrintf(LOG_LEVEL_TRACE, __FILE__, __LINE__, "sync");
    ASSERT_EQ(1u, WaitTagged("sync", 1).size());
    ASSERT_TRUE(WaitQueueEmpty(5000));

    // More than ten queued: shipped on the next tick, in batches of ten,
    // without waiting for the 251 ms period.
    for (int i = 0; i < 25; ++i) {
        LogPrintf(LOG_LEVEL_TRACE, __FILE__, __LINE__, "burst %02d", i);
    }
    std::vector<std::string> burst = WaitTagged("burst", 25);
    ASSERT_EQ(25u, burst.size());
    for (const std::string& l : burst) {
        EXPECT_LE(atoi(Field(l, "count").c_str()), 10);
    }
    const std::string& first = burst.front();
    double latency = QpcMs(atoll(Field(first, "recv").c_str()) - atoll(Field(first, "qpc").c_str()));
    EXPECT_LT(latency, 200.0) << "a full queue must not wait for the period";
    ASSERT_TRUE(WaitQueueEmpty(5000));

    // A single record waits until 251 ms have passed since the last flush.
    long long previous = atoll(Field(burst.back(), "recv").c_str());
    LogPrintf(LOG_LEVEL_TRACE, __FILE__, __LINE__, "single");
    std::vector<std::string> single = WaitTagged("single", 1);
    ASSERT_EQ(1u, single.size());
    EXPECT_EQ("1", Field(single[0], "count"));
    EXPECT_GE(QpcMs(atoll(Field(single[0], "recv").c_str()) - previous), 240.0);
}

TEST_F(Logger, AServerThatNeverAnswersDoesNotStallCallers) {
    StartServer("--heartbeat-no-response");
    Sleep(600);  // let the client connect to this server
    DWORD start = GetTickCount();
    for (int i = 0; i < 200; ++i) {
        LogPrintf(LOG_LEVEL_TRACE, __FILE__, __LINE__, "stall %d", i);
        Sleep(1);
    }
    EXPECT_LT(GetTickCount() - start, 5000u) << "callers waited on the transport";
    server_.Stop();
    // Let a later server take the rest.
    StartServer();
    EXPECT_EQ(200u, WaitTagged("stall", 200, 30000).size());
    ASSERT_TRUE(WaitQueueEmpty(5000));
}

// A library's logger ends its writer when left alone: a few records and
// then quiet, on a channel not yet connected, still arrive (the writer
// stays for the connection attempt its first send starts), the writing
// caller waits for nothing, and no writer runs after.
TEST_F(Logger, AFewRecordsBeforeAQuietSpellArrive) {
    StartServer();
    uint32_t mode = LOG_MODE_SERVER;
    CWinLogger logger(&mode);
    logger.SetIdleStop(100);
    DWORD start = GetTickCount();
    for (int i = 0; i < 3; ++i) {
        logger.Write(LOG_LEVEL_TRACE, __FILE__, __LINE__, "quiet %d", i);
    }
    EXPECT_LT(GetTickCount() - start, 100u) << "the caller waited on the channel";
    std::vector<std::string> got = WaitTagged("quiet", 3, 10000);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("quiet 0", Field(got.front(), "text"));
    EXPECT_EQ(0u, logger.QueuedCount());
    start = GetTickCount();
    while (logger.WriterRunning() && GetTickCount() - start < 5000) {
        Sleep(10);
    }
    EXPECT_EQ(0, logger.WriterRunning());
}

// ---- File mode ------------------------------------------------------------

class LoggerFile : public Logger {
protected:
    void SetUp() override {
        Logger::SetUp();
        CreateDirectoryA("C:\\Log", nullptr);
        char module[MAX_PATH];
        GetModuleFileNameA(nullptr, module, MAX_PATH);
        std::string base = module;
        base = base.substr(base.find_last_of("\\/") + 1);
        base = base.substr(0, base.rfind('.'));
        path_ = "C:\\Log\\" + base + "Log.dat";
        DeleteFileA(path_.c_str());
        uint32_t mode = LOG_MODE_FILE;
        LoggerInstance()->SetMode(&mode);
    }
    void TearDown() override {
        DeleteFileA(path_.c_str());
        Logger::TearDown();
    }
    // Waits (at most 10 s) until the file holds n records that `keep`
    // accepts (all by default) and returns those.
    std::vector<LogRecord> ReadRecords(size_t n, bool (*keep)(const LogRecord&) = nullptr) {
        std::vector<LogRecord> records;
        DWORD start = GetTickCount();
        for (;;) {
            records.clear();
            FILE* f = fopen(path_.c_str(), "rb");
            if (f != nullptr) {
                fseek(f, 0, SEEK_END);
                long size = ftell(f);
                fseek(f, 0, SEEK_SET);
                // The writer's append of a record may be seen half done (the
                // file grows a page at a time): read again until it is whole.
                const bool whole = size % static_cast<long>(sizeof(LogRecord)) == 0;
                if (!whole && GetTickCount() - start <= 10000) {
                    fclose(f);
                    Sleep(20);
                    continue;
                }
                EXPECT_TRUE(whole) << "file of " << size << " bytes";
                records.resize(size / sizeof(LogRecord));
                if (!records.empty()) {
                    fread(records.data(), sizeof(LogRecord), records.size(), f);
                }
                fclose(f);
            }
            if (keep != nullptr) {
                records.erase(std::remove_if(records.begin(), records.end(),
                                             [keep](const LogRecord& r) { return !keep(r); }),
                              records.end());
            }
            if (records.size() >= n || GetTickCount() - start > 10000) {
                return records;
            }
            Sleep(20);
        }
    }
    std::string path_;
};

TEST_F(LoggerFile, MarkersAreByteExact) {
    SetLastError(0x80090016);
    TraceEnter("f.cpp", 1, "CPAcquireContext");
    TraceLeave("f.cpp", 2, "SlotConnect", 0);
    TraceLeave("f.cpp", 3, "SlotConnect", 0x80090009);
    SetLastError(0x80090016);
    TraceLeaveBool("f.cpp", 4, "CPSignHash", FALSE);
    TraceLeaveBool("f.cpp", 5, "CPSignHash", TRUE);
    TraceError("f.cpp", 6, "HidSend", 0x80619FFB);
    const uint8_t bytes[] = {0x00, 0xA4, 0x3C, 0x7A};
    TraceHex("f.cpp", 7, "PlainSend=", bytes, sizeof(bytes));
    TraceHex("f.cpp", 8, "none", nullptr, 10);
    TraceValue("f.cpp", 9, "dwFlags", 0xF0000000u);
    TracePointer("f.cpp", 10, "hProv", 0x1000002);
    TraceText("f.cpp", 11, "plain text");
    TraceEnter(nullptr, 12, nullptr);
    struct Expected {
        uint32_t level;
        const char* text;
    } expected[] = {
        {1, "++++++CPAcquireContext : start(hard)"},
        {1, "------SlotConnect : end (OK)\r\n"},
        {3, "------SlotConnect : end (err=0x80090009)\r\n"},
        {3, "------CPSignHash : end (err=0x80090016)\r\n"},
        {1, "------CPSignHash : end (OK)\r\n"},
        {3, "HidSend: (0x80619FFB)"},
        {1, "PlainSend=:00A43C7A"},
        {1, "none:"},
        {1, "...........dwFlags: 0xF0000000"},
        {1, "...........hProv: 0x1000002"},
        {1, "plain text"},
        {1, "++++++ : start(hard)"},
    };
    // Only this test's records (the logger may have notes of its own).
    std::vector<LogRecord> records = ReadRecords(12, [](const LogRecord& r) {
        return strcmp(r.file, "f.cpp") == 0 || r.file[0] == '\0';
    });
    ASSERT_EQ(12u, records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(expected[i].level, records[i].level) << i;
        EXPECT_STREQ(expected[i].text, records[i].text) << i;
        EXPECT_EQ(i + 1, records[i].line);
    }
    EXPECT_STREQ("f.cpp", records[0].file);
    EXPECT_STREQ("", records[11].file);
}

TEST_F(LoggerFile, RecordsStayWholeAndFieldsAreCut) {
    // Line feeds in the text must not grow a record (a text-mode file would).
    LogPrintf(LOG_LEVEL_TRACE, "a.cpp", 1, "one\ntwo\n");
    std::string path128(128, 'p');
    path128[0] = 'X';
    path128[127] = 'Z';
    LogPrintf(LOG_LEVEL_TRACE, path128.c_str(), 2, "tail");
    std::string longText(5000, 't');
    LogPrintf(LOG_LEVEL_TRACE, "a.cpp", 3, "%s", longText.c_str());
    std::vector<LogRecord> records = ReadRecords(3);
    ASSERT_EQ(3u, records.size());
    EXPECT_STREQ("one\ntwo\n", records[0].text);
    EXPECT_EQ(127u, strlen(records[1].file));
    EXPECT_EQ(path128.substr(1), records[1].file);
    EXPECT_EQ(4096u, strlen(records[2].text));
    for (const LogRecord& r : records) {
        uint8_t zero[sizeof(r.reserved)] = {};
        EXPECT_EQ(0, memcmp(zero, r.reserved, sizeof(zero)));
        EXPECT_EQ(GetCurrentProcessId(), r.processId);
    }
}

}  // namespace
