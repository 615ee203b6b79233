// The log channel against our log server in a second process: connect,
// request bounds, heartbeat loss, answers that do not fit, a server that
// never answers, and several client processes on one session.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "libs/oslayer/logger.h"
#include "libs/oslayer/object_namespace.h"
#include "libs/oslayer/shm_comm.h"
#include "tests/oslayer/win_test_util.h"

namespace {

using wintest::Field;

class LogChannel : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        session_ = "iitest_session_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++serial);
        out_ = wintest::TempPath(session_ + ".out");
        ready_ = wintest::TempPath(session_ + ".ready");
        DeleteFileA(out_.c_str());
        DeleteFileA(ready_.c_str());
        memset(&params_, 0, sizeof(params_));
        params_.kind = 1;
        params_.dataSize = SHM_LOG_DATA_SIZE;
        snprintf(params_.name, sizeof(params_.name), "%s", session_.c_str());
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            ShmDisconnect(handle_);
        }
        server_.Stop();
        DeleteFileA(out_.c_str());
        DeleteFileA(ready_.c_str());
    }
    void StartServer(const std::string& extra = "") {
        ASSERT_TRUE(server_.Start("logserver.exe", "--session " + session_ + " --out \"" + out_ +
                                                        "\" --ready \"" + ready_ + "\" " + extra));
        ASSERT_TRUE(wintest::WaitForFile(ready_, 60000)) << "log server did not start";
    }
    void Connect() {
        ASSERT_EQ(0u, ShmConnect(&params_, 2000, &handle_));
        ASSERT_NE(nullptr, handle_);
    }

    std::string session_, out_, ready_;
    ShmSessionParams params_;
    ShmHandle handle_ = nullptr;
    wintest::Process server_;
};

TEST_F(LogChannel, AbsentServerLeavesNothingOpen) {
    EXPECT_EQ(static_cast<HvErrorCode>(WAIT_TIMEOUT), ShmConnect(&params_, 200, &handle_));
    EXPECT_EQ(nullptr, handle_);
    char full[260];
    ASSERT_EQ(0u, MakeShareMemName(session_.c_str(), full, sizeof(full)));
    EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, full)) << "objects left open after a failed connect";
    // A server started later finds no stale objects and the client gets in.
    StartServer();
    Connect();
}

TEST_F(LogChannel, RequestSizeBounds) {
    StartServer();
    Connect();
    std::vector<uint8_t> data(SHM_LOG_DATA_SIZE + 1, 0);
    EXPECT_EQ(0u, ShmRequest(handle_, data.data(), SHM_LOG_DATA_SIZE, nullptr, 0));
    EXPECT_EQ(HV_E_DATA_TOO_LONG, ShmRequest(handle_, data.data(), SHM_LOG_DATA_SIZE + 1, nullptr, 0));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, ShmRequest(handle_, nullptr, 0, nullptr, 0));
    std::vector<std::string> lines = wintest::WaitForLines(out_, 1, 5000);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("65536", Field(lines[0], "len"));
}

TEST_F(LogChannel, UnknownHandlesAndNames) {
    uint32_t connected = 1;
    EXPECT_EQ(HV_E_NOT_CONNECTED, ShmDisconnect(nullptr));
    EXPECT_EQ(HV_E_NOT_CONNECTED, ShmIsConnected(nullptr, &connected));
    EXPECT_EQ(0u, connected);
    uint8_t b = 0;
    EXPECT_EQ(HV_E_NOT_CONNECTED, ShmRequest(reinterpret_cast<ShmHandle>(&b), &b, 1, nullptr, 0));
    ShmSessionParams empty = {};
    ShmSessionRecord record;
    EXPECT_EQ(HV_E_INVALID_DATA, CHvShmCommunication::GenerateRecord(&empty, &record));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, CHvShmCommunication::GenerateRecord(nullptr, &record));

    CIPCClient client;
    EXPECT_EQ(1, client.SetSession(std::string(128, 'n').c_str()));
    EXPECT_EQ(0, client.SetSession(std::string(129, 'n').c_str()));
    EXPECT_EQ(0, client.SetSession(nullptr));
}

TEST_F(LogChannel, AnswersAreReadWithinCapacity) {
    StartServer("--response-len 8");
    Connect();
    uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t answer[8] = {};
    // The server's header points at the data area, which still holds ours.
    EXPECT_EQ(0u, ShmRequest(handle_, data, sizeof(data), answer, sizeof(answer)));
    EXPECT_EQ(0, memcmp(data, answer, 8));
    EXPECT_EQ(HV_E_BUFFER_TOO_SMALL, ShmRequest(handle_, data, sizeof(data), answer, 7));
}

TEST_F(LogChannel, AnswerLongerThanTheCapacityIsRefused) {
    StartServer("--response-len 100000");
    Connect();
    uint8_t data[4] = {};
    uint8_t answer[64];
    EXPECT_EQ(HV_E_BUFFER_TOO_SMALL, ShmRequest(handle_, data, sizeof(data), answer, sizeof(answer)));
}

TEST_F(LogChannel, LostHeartbeatEndsTheWait) {
    StartServer("--stop-heartbeat-after 1 --heartbeat-no-response");
    Connect();
    uint8_t data[4] = {};
    DWORD start = GetTickCount();
    EXPECT_EQ(HV_E_NOT_CONNECTED, ShmRequest(handle_, data, sizeof(data), nullptr, 0));
    EXPECT_LT(GetTickCount() - start, 3000u) << "the client must notice a missed heartbeat";
}

TEST_F(LogChannel, ServerThatNeverAnswersDoesNotHoldTheClient) {
    StartServer("--heartbeat-no-response");
    Connect();
    uint8_t data[4] = {};
    DWORD start = GetTickCount();
    EXPECT_EQ(HV_E_WAIT_FAILED, ShmRequest(handle_, data, sizeof(data), nullptr, 0));
    EXPECT_LT(GetTickCount() - start, 10000u);
    // The request mutex was released: the next request gets the same answer.
    EXPECT_EQ(HV_E_WAIT_FAILED, ShmRequest(handle_, data, sizeof(data), nullptr, 0));
}

// The table's lifetime rule: a found record stays alive after its removal
// until the finder gives it back; only the last reference destroys it.
TEST(LogChannelTable, FoundRecordOutlivesItsRemoval) {
    CCommShmSessionRecord table;
    ShmSessionRecord a = {}, b = {};
    HvShareMem memA = {}, memB = {};
    a.memory = &memA;
    b.memory = &memB;
    strcpy(a.name, "one");
    strcpy(b.name, "one");
    ASSERT_EQ(&a, table.Insert(&a));
    ASSERT_EQ(&a, table.Insert(&b)) << "a second record of the same name shares the first";
    EXPECT_FALSE(table.Release(&a));                 // the reference Insert(&b) took
    ShmSessionRecord* found = table.FindByHandle(&memA);
    ASSERT_EQ(&a, found);
    EXPECT_EQ(&a, table.Remove(&memA));
    EXPECT_EQ(nullptr, table.FindByHandle(&memA));
    EXPECT_EQ(nullptr, table.FindByName("one"));
    EXPECT_FALSE(table.Release(&a)) << "the finder still uses it";
    EXPECT_TRUE(table.Release(found)) << "the last reference destroys it";
}

struct SenderShared {
    ShmHandle volatile handle;
    volatile LONG stop;
    volatile LONG done;
    volatile LONG bad;
};

DWORD WINAPI SendUntilStopped(LPVOID p) {
    SenderShared* s = static_cast<SenderShared*>(p);
    uint8_t data[64] = {};
    while (!s->stop) {
        HvErrorCode st = ShmRequest(s->handle, data, sizeof(data), nullptr, 0);
        if (st != HV_OK && st != HV_E_NOT_CONNECTED) {
            InterlockedCompareExchange(&s->bad, static_cast<LONG>(st), 0);
        }
        InterlockedIncrement(&s->done);
    }
    return 0;
}

// One thread sends while another disconnects and connects again: a record
// in use by a request outlives the disconnect, so a request ends with its
// answer or with "not connected", never on closed handles or freed memory.
TEST_F(LogChannel, DisconnectWhileAnotherThreadSends) {
    StartServer();
    Connect();
    SenderShared shared = {handle_, 0, 0, 0};
    HANDLE thread = CreateThread(nullptr, 0, SendUntilStopped, &shared, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    for (int round = 0; round < 8; ++round) {
        // Disconnect just after a request ended, while the next one runs.
        LONG before = shared.done;
        DWORD start = GetTickCount();
        while (shared.done == before && GetTickCount() - start < 5000) {
            Sleep(1);
        }
        Sleep(round * 7 % 40);
        ASSERT_EQ(0u, ShmDisconnect(handle_));
        handle_ = nullptr;
        Connect();
        shared.handle = handle_;
    }
    InterlockedExchange(&shared.stop, 1);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    CloseHandle(thread);
    EXPECT_EQ(0, shared.bad) << "a request failed with 0x" << std::hex << static_cast<uint32_t>(shared.bad);
    EXPECT_GT(shared.done, 8);
}

TEST_F(LogChannel, SeveralClientProcessesDoNotInterleaveBatches) {
    // The logger's fixed session is used here, as by every provider.
    session_ = HV_LOG_SESSION_NAME;
    StartServer();
    const int kClients = 3, kRecords = 25;
    std::vector<wintest::Process> clients(kClients);
    // One client of this build's bitness, the others from the peer build:
    // 32- and 64-bit clients share one server.
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i].Start("logclient.exe", std::to_string(kRecords), i == 0));
    }
    for (auto& c : clients) {
        EXPECT_EQ(0, c.Wait(120000)) << "a client could not deliver its records";
    }
    std::vector<std::string> lines = wintest::WaitForLines(out_, kClients * (kRecords + 3), 10000);
    std::map<std::string, std::set<std::string>> pidsByBatch;
    std::map<std::string, int> recordsByPid;
    for (const std::string& l : lines) {
        pidsByBatch[Field(l, "batch")].insert(Field(l, "pid"));
        if (Field(l, "text").compare(0, 7, "record ") == 0) {
            recordsByPid[Field(l, "pid")]++;
        }
        EXPECT_LE(atoi(Field(l, "count").c_str()), 10);
        EXPECT_EQ(std::to_string(LOG_BATCH_SIZE), Field(l, "len"));
    }
    for (const auto& b : pidsByBatch) {
        EXPECT_EQ(1u, b.second.size()) << "batch " << b.first << " mixes processes";
    }
    ASSERT_EQ(static_cast<size_t>(kClients), recordsByPid.size());
    for (const auto& p : recordsByPid) {
        EXPECT_EQ(kRecords, p.second) << "process " << p.first;
    }
}

}  // namespace
