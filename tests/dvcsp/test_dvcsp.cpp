// The V2.0 stand-in's slot table as its callers see it. Natively the core
// is linked in (with the sanitizers); under Wine every call goes through
// DVCSP_rvlt.dll's GetSlotFunctionList, bound by full path as the tools
// bind it (tools/common/dvcsp_client.h). The store is laid out by dvcspctl
// (the 64-bit peer under Wine) and by the store functions directly.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/dvcsp/dvcsp_core.h"
#include "tests/dvcsp/dvcsp_store.h"
#include "tools/common/dvcsp_api.h"

#if defined(_WIN32)
#include <windows.h>

#include "tests/oslayer/win_test_util.h"
#include "tools/common/dvcsp_client.h"
#else
#include <unistd.h>
#endif

namespace {

// The whole block the library's export fills (natively the core's own
// function).
uint32_t FillBlock(DvcspFunctionBlock* block) {
#if defined(_WIN32)
    const std::string path = wintest::ExeDir() + DVCSP_LIBRARY_NAME;
    HMODULE m = LoadLibraryA(path.c_str());
    auto get = m == nullptr ? nullptr
                            : reinterpret_cast<DvcspGetFunctionListFn>(
                                  reinterpret_cast<void*>(GetProcAddress(m, "GetSlotFunctionList")));
    // Kept loaded: the entries are called afterwards.
    return get != nullptr ? get(block) : 0xFFFFFFFFu;
#else
    return GetSlotFunctionList(block);
#endif
}

// The table as the tools take it.
uint32_t BindTable(DvcspFunctionList* t) {
#if defined(_WIN32)
    return LoadDvcspFunctionList(t);
#else
    DvcspFunctionBlock block;
    memset(&block, 0, sizeof(block));
    const uint32_t rc = GetSlotFunctionList(&block);
    memcpy(t, &block, sizeof(*t));
    return rc;
#endif
}

std::string g_store;

std::string MakeStoreDir() {
#if defined(_WIN32)
    std::string dir = wintest::TempPath("dvcsp");
    SetEnvironmentVariableA(DVCSP_STORE_ENV, dir.c_str());
#else
    char tmpl[] = "/tmp/dvcsp_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv(DVCSP_STORE_ENV, dir.c_str(), 1);
#endif
    return dir;
}

std::string TempFile(const std::string& name) {
#if defined(_WIN32)
    return g_store + "\\" + name;
#else
    return g_store + "/" + name;
#endif
}

// Runs dvcspctl on the test's store; its exit code.
int Ctl(const std::string& args) {
#if defined(_WIN32)
    wintest::Process p;
    return p.Start("dvcspctl.exe", args) ? static_cast<int>(p.Wait(60000)) : -1;
#else
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    int rc = system(("\"" + dir + "dvcspctl\" " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Stand-in certificates: the table carries bytes and never parses them.
std::vector<uint8_t> Blob(uint8_t seed, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

class DvcspTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_store = MakeStoreDir();
        ASSERT_TRUE(dvcsp::CreateStore(g_store));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(g_store, ec);
    }
    void SetUp() override {
        ASSERT_EQ(0u, BindTable(&t_));
        // Slot 1 unplugged, keys in 2 and 5: ids neither from 1 nor contiguous.
        ASSERT_TRUE(dvcsp::SetKey(g_store, 1, "V2SN0001", "AutoRunKey", DVCSP_TOKEN_INITIALIZED));
        ASSERT_TRUE(dvcsp::Unplug(g_store, 1));
        ASSERT_TRUE(dvcsp::SetKey(g_store, 2, "V2SN0002", "AutoRunKey", DVCSP_TOKEN_INITIALIZED));
        ASSERT_TRUE(dvcsp::SetKey(g_store, 5, "V2SN0005", "Other", DVCSP_TOKEN_PIN_TO_BE_CHANGED));
        for (uint32_t s : {3u, 4u, 6u, 7u, 8u}) {
            dvcsp::Unplug(g_store, s);
        }
        ASSERT_TRUE(dvcsp::SetContainer(g_store, 2, 0, "ctr-a", exch_, sig_));
        ASSERT_TRUE(dvcsp::SetContainer(g_store, 2, 3, "ctr-b", {}, sig_));
        ASSERT_TRUE(dvcsp::SetRefuseDelete(g_store, false));
        ASSERT_TRUE(dvcsp::SetLengthQuery(g_store, true));
        ASSERT_TRUE(dvcsp::SetExtraReaders(g_store, 0));
    }
    // Drains a listener's pending change.
    void Drain(uint32_t listener) {
        uint8_t changed = 0;
        DvcspSlotInfo rec[DVCSP_SLOT_COUNT];
        uint32_t count = DVCSP_SLOT_COUNT;
        ASSERT_EQ(0u, t_.WaitSlotEvent(0, listener, &changed, rec, &count));
    }
    DvcspFunctionList t_ = {};
    std::vector<uint8_t> exch_ = Blob(1, 900);
    std::vector<uint8_t> sig_ = Blob(2, 1203);
};

TEST_F(DvcspTable, ListsPluggedSlotsWithTheCountRule) {
    uint32_t ids[16] = {};
    uint32_t count = 0;
    ASSERT_EQ(0u, t_.SlotList(nullptr, &count));
    EXPECT_EQ(2u, count);
    count = 1;
    EXPECT_EQ(DVCSP_RC_BUFFER_TOO_SMALL, t_.SlotList(ids, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(0u, ids[0]);  // nothing written past the room given
    count = 16;
    ASSERT_EQ(0u, t_.SlotList(ids, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(2u, ids[0]);
    EXPECT_EQ(5u, ids[1]);
    EXPECT_EQ(DVCSP_RC_BAD_ARGUMENT, t_.SlotList(ids, nullptr));

    // The slot record: id at 0, present byte at 38, for plugged and empty slots.
    uint8_t raw[sizeof(DvcspSlotInfo)];
    for (uint32_t slot = 1; slot <= DVCSP_SLOT_COUNT; ++slot) {
        ASSERT_EQ(0u, t_.GetSlotInfo(slot, reinterpret_cast<DvcspSlotInfo*>(raw)));
        uint32_t id;
        memcpy(&id, raw, 4);
        EXPECT_EQ(slot, id);
        EXPECT_EQ(slot == 2 || slot == 5 ? 1 : 0, raw[38]) << slot;
    }
    EXPECT_EQ(0u, t_.Connect(2, DVCSP_CONNECT_MODE));
}

TEST_F(DvcspTable, TokenRecordCarriesLabelSerialAndFlagsAtTheirOffsets) {
    uint8_t raw[DVCSP_TOKEN_RECORD_ROOM + 1];
    ASSERT_EQ(0u, t_.GetTokenInfo(2, raw));
    EXPECT_STREQ("AutoRunKey", reinterpret_cast<char*>(raw + 3));
    EXPECT_STREQ("V2SN0002", reinterpret_cast<char*>(raw + 47));
    uint32_t flags;
    memcpy(&flags, raw + 84, 4);
    EXPECT_EQ(DVCSP_TOKEN_INITIALIZED, flags);
    ASSERT_EQ(0u, t_.GetTokenInfo(5, raw));
    memcpy(&flags, raw + 84, 4);
    EXPECT_EQ(DVCSP_TOKEN_PIN_TO_BE_CHANGED, flags);

    // 120 bytes, the last 24 never zero; texts of 36 characters with their
    // NUL inside their fields.
    const std::string label36 = "Label-of-thirty-six-characters-00036";
    const std::string serial36 = "SERIAL-OF-THIRTY-SIX-CHARACTERS-0036";
    ASSERT_EQ(36u, label36.size());
    ASSERT_EQ(36u, serial36.size());
    ASSERT_TRUE(dvcsp::SetKey(g_store, 2, serial36, label36, DVCSP_TOKEN_INITIALIZED));
    memset(raw, 0xEE, sizeof(raw));
    ASSERT_EQ(0u, t_.GetTokenInfo(2, raw));
    EXPECT_EQ(label36, std::string(reinterpret_cast<char*>(raw + 3)));
    EXPECT_EQ(0, raw[3 + 36]);
    EXPECT_EQ(serial36, std::string(reinterpret_cast<char*>(raw + 47)));
    EXPECT_EQ(0, raw[47 + 36]);
    memcpy(&flags, raw + 84, 4);
    EXPECT_EQ(DVCSP_TOKEN_INITIALIZED, flags);
    for (size_t i = 96; i < sizeof(raw); ++i) {
        if (i < sizeof(dvcsp::TokenRecord)) {
            EXPECT_NE(0, raw[i]) << i;
        } else {
            EXPECT_EQ(0xEE, raw[i]) << i;
        }
    }
    EXPECT_FALSE(dvcsp::SetKey(g_store, 2, serial36 + "7", label36, DVCSP_TOKEN_INITIALIZED));
    EXPECT_FALSE(dvcsp::SetKey(g_store, 2, serial36, label36 + "7", DVCSP_TOKEN_INITIALIZED));
}

// The export fills 86 entries, as many as the II library's table, so a
// caller with room for the 32 it keeps would be overrun; every entry past
// those the library offers answers one fixed code.
TEST_F(DvcspTable, ExportFillsEightySixEntries) {
    DvcspFunctionBlock block;
    memset(&block, 0, sizeof(block));
    block.version = 0xABABABABu;
    ASSERT_EQ(0u, FillBlock(&block));
    EXPECT_EQ(0u, block.version);
    for (uint32_t e = 0; e < DVCSP_TABLE_ROOM; ++e) {
        if (e >= dvcsp::kTableEntries) {
            EXPECT_EQ(nullptr, block.entries[e]) << e;
            continue;
        }
        ASSERT_NE(nullptr, block.entries[e]) << e;
        if (e >= DVCSP_TABLE_ENTRIES) {
            EXPECT_EQ(DVCSP_RC_NOT_SUPPORTED, block.entries[e]()) << e;
        }
    }
}

TEST_F(DvcspTable, ContainersCertificatesAndNames) {
    uint32_t count = 0;
    ASSERT_EQ(0u, t_.EnumContainers(2, nullptr, &count));
    ASSERT_EQ(DVCSP_CONTAINER_COUNT, count);
    std::vector<uint8_t> raw(count * sizeof(DvcspContainerInfo), 0xEE);
    auto* recs = reinterpret_cast<DvcspContainerInfo*>(raw.data());
    count = 7;
    EXPECT_EQ(DVCSP_RC_BUFFER_TOO_SMALL, t_.EnumContainers(2, recs, &count));
    EXPECT_EQ(DVCSP_CONTAINER_COUNT, count);
    ASSERT_EQ(0u, t_.EnumContainers(2, recs, &count));
    const uint8_t* r0 = raw.data();
    const uint8_t* r3 = raw.data() + 3 * 112;
    EXPECT_STREQ("ctr-a", reinterpret_cast<const char*>(r0));
    EXPECT_EQ(1, r0[66]);  // exchange certificate
    EXPECT_EQ(1, r0[90]);  // signature certificate
    EXPECT_STREQ("ctr-b", reinterpret_cast<const char*>(r3));
    EXPECT_EQ(0, r3[66]);
    EXPECT_EQ(1, r3[90]);
    for (int i : {1, 2, 4, 5, 6, 7}) {
        EXPECT_EQ(0, raw[i * 112]) << i;  // empty positions: no name
        EXPECT_EQ(0, raw[i * 112 + 66]) << i;
    }

    // Certificates: the size query, a short buffer, the bytes.
    uint32_t len = 0;
    ASSERT_EQ(0u, t_.ReadCert(2, 0, 1, nullptr, &len));
    EXPECT_EQ(exch_.size(), len);
    std::vector<uint8_t> buf(5120);
    len = 100;
    EXPECT_EQ(DVCSP_RC_BUFFER_TOO_SMALL, t_.ReadCert(2, 0, 1, buf.data(), &len));
    EXPECT_EQ(exch_.size(), len);
    len = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(0u, t_.ReadCert(2, 0, 1, buf.data(), &len));
    EXPECT_EQ(exch_, std::vector<uint8_t>(buf.begin(), buf.begin() + len));
    len = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(0u, t_.ReadCert(2, 3, 2, buf.data(), &len));
    EXPECT_EQ(sig_, std::vector<uint8_t>(buf.begin(), buf.begin() + len));

    char name[DVCSP_NAME_BUFFER];
    ASSERT_EQ(0u, t_.ContainerName(2, 3, name));
    EXPECT_STREQ("ctr-b", name);

    // Byte 64 is the library's own: never the record's position.
    for (uint32_t i = 0; i < DVCSP_CONTAINER_COUNT; ++i) {
        EXPECT_NE(i, raw[i * 112 + 64]) << i;
    }
}

// What the tests switch: the length query of entry 12 refused, and entry
// 9's counts (more records than positions; a count that grew between the
// query and the call with an array).
TEST_F(DvcspTable, LengthQueryAndContainerCountsFollowTheirSwitches) {
    uint32_t len = 0;
    ASSERT_EQ(0, Ctl("length-query off"));
    EXPECT_EQ(DVCSP_RC_BAD_ARGUMENT, t_.ReadCert(2, 0, 1, nullptr, &len));
    std::vector<uint8_t> buf(5120);
    len = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(0u, t_.ReadCert(2, 0, 1, buf.data(), &len));
    EXPECT_EQ(exch_.size(), len);
    ASSERT_EQ(0, Ctl("length-query on"));
    len = 0;
    ASSERT_EQ(0u, t_.ReadCert(2, 0, 1, nullptr, &len));
    EXPECT_EQ(exch_.size(), len);

    struct Case {
        const char* rows;   // dvcspctl's arguments for slot 2
        uint32_t listed;    // the null array's count
        uint32_t room;      // told with the array
        uint32_t rc;
        uint32_t answered;  // the count the call with the array gives
        uint32_t written;   // records written
    } cases[] = {
        {"rows 2 9", 9, 9, 0, 9, 9},
        {"rows 2 9", 9, 8, DVCSP_RC_BUFFER_TOO_SMALL, 9, 0},
        {"rows 2 8 70", 8, 8, 0, 70, 8},
        {"rows 2 8 70", 8, 80, 0, 70, 70},
        {"rows 2 0", DVCSP_CONTAINER_COUNT, 8, 0, DVCSP_CONTAINER_COUNT, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rows) + ", room " + std::to_string(c.room));
        ASSERT_EQ(0, Ctl(c.rows));
        uint32_t count = 0;
        ASSERT_EQ(0u, t_.EnumContainers(2, nullptr, &count));
        EXPECT_EQ(c.listed, count);
        std::vector<uint8_t> raw((c.room + 1) * sizeof(DvcspContainerInfo), 0xEE);
        count = c.room;
        EXPECT_EQ(c.rc, t_.EnumContainers(2, reinterpret_cast<DvcspContainerInfo*>(raw.data()), &count));
        EXPECT_EQ(c.answered, count);
        for (uint32_t i = 0; i <= c.room; ++i) {
            const uint8_t* r = raw.data() + i * sizeof(DvcspContainerInfo);
            if (i >= c.written) {
                EXPECT_EQ(0xEE, r[0]) << "record " << i << " written";
            } else if (i == 0) {
                EXPECT_STREQ("ctr-a", reinterpret_cast<const char*>(r));
            } else if (i == 3) {
                EXPECT_STREQ("ctr-b", reinterpret_cast<const char*>(r));
            } else {
                EXPECT_EQ(0, r[0]) << "record " << i;
                EXPECT_EQ(0, r[66]) << "record " << i;
                EXPECT_EQ(0, r[90]) << "record " << i;
            }
        }
    }
    EXPECT_EQ(1, Ctl("rows 2 0 9"));
    EXPECT_EQ(1, Ctl("rows 2 4097"));
    EXPECT_EQ(1, Ctl("rows 3 9"));  // never laid out
}

// Readers without a key after the plugged slots, a failing call for the
// ids and a certificate read as no bytes, each as switched.
TEST_F(DvcspTable, ReadersListFaultAndEmptyReadFollowTheirSwitches) {
    ASSERT_EQ(0, Ctl("readers 3"));
    uint32_t ids[16] = {};
    uint32_t count = 16;
    ASSERT_EQ(0u, t_.SlotList(ids, &count));
    ASSERT_EQ(5u, count);
    const uint32_t listed[] = {2, 5, 9, 10, 11};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(listed[i], ids[i]) << i;
    }
    DvcspSlotInfo info;
    memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(0u, t_.GetSlotInfo(11, &info));
    EXPECT_EQ(11u, info.slot_id);
    EXPECT_EQ(0, info.present);
    EXPECT_EQ(DVCSP_RC_BAD_SLOT, t_.GetSlotInfo(12, &info));
    EXPECT_EQ(DVCSP_RC_BAD_SLOT, t_.Connect(9, DVCSP_CONNECT_MODE));
    EXPECT_EQ(1, Ctl("readers 65"));
    ASSERT_EQ(0, Ctl("readers 0"));
    EXPECT_EQ(DVCSP_RC_BAD_SLOT, t_.GetSlotInfo(9, &info));

    // The next call with an array fails once; the count query does not.
    ASSERT_EQ(0, Ctl("fail-list 0x80616F00"));
    count = 0;
    ASSERT_EQ(0u, t_.SlotList(nullptr, &count));
    EXPECT_EQ(2u, count);
    count = 16;
    EXPECT_EQ(DVCSP_RC_NO_KEY, t_.SlotList(ids, &count));
    count = 16;
    EXPECT_EQ(0u, t_.SlotList(ids, &count));
    EXPECT_EQ(2u, count);

    // The length, then a read of no bytes, once.
    ASSERT_EQ(0, Ctl("empty-read 2"));
    uint32_t len = 0;
    ASSERT_EQ(0u, t_.ReadCert(2, 0, 1, nullptr, &len));
    EXPECT_EQ(exch_.size(), len);
    std::vector<uint8_t> buf(5120, 0xEE);
    len = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(0u, t_.ReadCert(2, 0, 1, buf.data(), &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(0xEE, buf[0]);
    len = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(0u, t_.ReadCert(2, 0, 1, buf.data(), &len));
    EXPECT_EQ(exch_.size(), len);
    EXPECT_EQ(1, Ctl("empty-read 9"));
}

// Out-of-range slots, indexes, key specs and arguments: one line each.
TEST_F(DvcspTable, AnswersBadInputWithItsCodes) {
    uint8_t buf[256];
    uint32_t len = sizeof(buf);
    uint32_t count = 0;
    char name[DVCSP_NAME_BUFFER];
    DvcspSlotInfo info;
    uint8_t token[DVCSP_TOKEN_RECORD_ROOM];
    uint8_t changed = 7;
    const uint8_t pin[] = "11223344";
    struct Case {
        const char* what;
        uint32_t got;
        uint32_t want;
    } cases[] = {
        {"slot info 0", t_.GetSlotInfo(0, &info), DVCSP_RC_BAD_SLOT},
        {"slot info 9", t_.GetSlotInfo(9, &info), DVCSP_RC_BAD_SLOT},
        {"slot info null", t_.GetSlotInfo(2, nullptr), DVCSP_RC_BAD_ARGUMENT},
        {"connect 0", t_.Connect(0, 2), DVCSP_RC_BAD_SLOT},
        {"connect mode 0", t_.Connect(2, 0), DVCSP_RC_BAD_ARGUMENT},
        {"connect empty slot", t_.Connect(1, 2), DVCSP_RC_NO_KEY},
        {"token 0xFFFFFFFF", t_.GetTokenInfo(0xFFFFFFFFu, token), DVCSP_RC_BAD_SLOT},
        {"token empty slot", t_.GetTokenInfo(3, token), DVCSP_RC_NO_KEY},
        {"containers 9", t_.EnumContainers(9, nullptr, &count), DVCSP_RC_BAD_SLOT},
        {"containers null count", t_.EnumContainers(2, nullptr, nullptr), DVCSP_RC_BAD_ARGUMENT},
        {"cert index 8", t_.ReadCert(2, 8, 1, buf, &len), DVCSP_RC_NOT_FOUND},
        {"cert index 0xFFFFFFFF", t_.ReadCert(2, 0xFFFFFFFFu, 1, buf, &len), DVCSP_RC_NOT_FOUND},
        {"cert empty position", t_.ReadCert(2, 1, 2, buf, &len), DVCSP_RC_NOT_FOUND},
        {"cert pair without one", t_.ReadCert(2, 3, 1, buf, &len), DVCSP_RC_NOT_FOUND},
        {"cert key spec 3", t_.ReadCert(2, 0, 3, buf, &len), DVCSP_RC_BAD_ARGUMENT},
        {"cert null length", t_.ReadCert(2, 0, 1, buf, nullptr), DVCSP_RC_BAD_ARGUMENT},
        {"name index 8", t_.ContainerName(2, 8, name), DVCSP_RC_NOT_FOUND},
        {"name empty position", t_.ContainerName(2, 1, name), DVCSP_RC_NOT_FOUND},
        {"name null", t_.ContainerName(2, 0, nullptr), DVCSP_RC_BAD_ARGUMENT},
        {"lock 1", t_.Lock(1), DVCSP_RC_BAD_ARGUMENT},
        {"unlock not held", t_.Unlock(0), DVCSP_RC_NOT_HELD},
        {"pin kind 2", t_.ChangePin(2, 2, pin, 8, pin, 8, 6), DVCSP_RC_BAD_ARGUMENT},
        {"pin tail 0", t_.ChangePin(2, 1, pin, 8, pin, 8, 0), DVCSP_RC_BAD_ARGUMENT},
        {"pin length 0", t_.ChangePin(2, 1, pin, 0, pin, 8, 6), DVCSP_RC_BAD_ARGUMENT},
        {"pin length 33", t_.ChangePin(2, 1, pin, 8, pin, 33, 6), DVCSP_RC_BAD_ARGUMENT},
        {"event listener 4", t_.WaitSlotEvent(0, 4, &changed, &info, &count), DVCSP_RC_BAD_ARGUMENT},
        {"event block 2", t_.WaitSlotEvent(2, 0, &changed, &info, &count), DVCSP_RC_BAD_ARGUMENT},
        {"event null count", t_.WaitSlotEvent(0, 0, &changed, &info, nullptr), DVCSP_RC_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, c.got) << c.what;
    }
    EXPECT_EQ(0, changed);

    // Every entry the table does not offer answers one fixed code.
    auto* entries = reinterpret_cast<DvcspUnsupportedFn*>(reinterpret_cast<uint8_t*>(&t_) + offsetof(DvcspFunctionList, SlotList));
    for (uint32_t e = 0; e < DVCSP_TABLE_ENTRIES; ++e) {
        bool offered = e == 0 || e == 1 || e == 2 || e == 4 || e == 5 || e == 6 || e == 8 || e == 9 || e == 12 ||
                       e == 13 || e == 25;
        ASSERT_NE(nullptr, entries[e]) << e;
        if (!offered) {
            EXPECT_EQ(DVCSP_RC_NOT_SUPPORTED, entries[e]()) << e;
        }
    }
#if !defined(_WIN32)
    EXPECT_EQ(DVCSP_RC_BAD_ARGUMENT, GetSlotFunctionList(nullptr));
#endif
}

TEST_F(DvcspTable, ChangePinCountsTriesAndClearsTheFirstChangeFlag) {
    const uint8_t right[] = "11223344";
    const uint8_t wrong[] = "99999999";
    const uint8_t next[] = "A1b2C3d4e5";
    ASSERT_TRUE(dvcsp::SetPin(g_store, 5, "11223344", 3));
    EXPECT_EQ(DVCSP_RC_PIN_WRONG_BASE | 2, t_.ChangePin(5, 1, wrong, 8, next, 10, 6));
    EXPECT_EQ(DVCSP_RC_PIN_WRONG_BASE | 1, t_.ChangePin(5, 1, right, 7, next, 10, 6));  // a prefix is wrong too
    ASSERT_EQ(0u, t_.ChangePin(5, 1, right, 8, next, 10, 6));
    dvcsp::TokenRecord token;
    ASSERT_EQ(0u, t_.GetTokenInfo(5, reinterpret_cast<uint8_t*>(&token)));
    EXPECT_EQ(0u, token.flags & DVCSP_TOKEN_PIN_TO_BE_CHANGED);
    EXPECT_EQ(3u, token.pinTries);
    // The new PIN holds; three wrong ones block it.
    EXPECT_EQ(DVCSP_RC_PIN_WRONG_BASE | 2, t_.ChangePin(5, 1, right, 8, right, 8, 6));
    EXPECT_EQ(DVCSP_RC_PIN_WRONG_BASE | 1, t_.ChangePin(5, 1, right, 8, right, 8, 6));
    EXPECT_EQ(DVCSP_RC_PIN_WRONG_BASE | 0, t_.ChangePin(5, 1, right, 8, right, 8, 6));
    EXPECT_EQ(DVCSP_RC_PIN_BLOCKED, t_.ChangePin(5, 1, next, 10, right, 8, 6));
}

TEST_F(DvcspTable, EachListenerSeesEachChangeOnce) {
    for (uint32_t l = 0; l < DVCSP_LISTENERS; ++l) {
        Drain(l);
    }
    uint8_t changed = 9;
    DvcspSlotInfo rec[20];
    uint32_t count = 20;
    ASSERT_EQ(0u, t_.WaitSlotEvent(0, 2, &changed, rec, &count));
    EXPECT_EQ(0, changed);

    ASSERT_TRUE(dvcsp::Unplug(g_store, 2));
    // Too little room: the code and the count, and the change stays pending.
    count = 4;
    EXPECT_EQ(DVCSP_RC_BUFFER_TOO_SMALL, t_.WaitSlotEvent(0, 2, &changed, rec, &count));
    EXPECT_EQ(DVCSP_SLOT_COUNT, count);
    EXPECT_EQ(0, changed);
    count = 20;
    ASSERT_EQ(0u, t_.WaitSlotEvent(0, 2, &changed, rec, &count));
    EXPECT_EQ(1, changed);
    ASSERT_EQ(DVCSP_SLOT_COUNT, count);
    for (uint32_t i = 0; i < DVCSP_SLOT_COUNT; ++i) {
        EXPECT_EQ(i + 1, rec[i].slot_id);
        EXPECT_EQ(i == 4 ? 1 : 0, rec[i].present) << i;
    }
    ASSERT_EQ(0u, t_.WaitSlotEvent(0, 2, &changed, rec, &count));
    EXPECT_EQ(0, changed);
    // Another listener number sees the same change by itself.
    ASSERT_EQ(0u, t_.WaitSlotEvent(0, 3, &changed, rec, &count));
    EXPECT_EQ(1, changed);

    // A blocking call returns when the change comes.
    std::thread plug([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dvcsp::Plug(g_store, 2);
    });
    count = 20;
    ASSERT_EQ(0u, t_.WaitSlotEvent(1, 2, &changed, rec, &count));
    plug.join();
    EXPECT_EQ(1, changed);
    EXPECT_EQ(1, rec[1].present);
}

TEST_F(DvcspTable, FaultsAndCountsThroughTheControlProgram) {
    uint32_t before = dvcsp::CallCount(g_store, 2, 12);
    uint32_t len = 0;
    ASSERT_EQ(0u, t_.ReadCert(2, 0, 1, nullptr, &len));
    ASSERT_EQ(0u, t_.ReadCert(2, 0, 2, nullptr, &len));
    EXPECT_EQ(before + 2, dvcsp::CallCount(g_store, 2, 12));

    ASSERT_EQ(0, Ctl("fail 2 12 0x80616F09"));
    EXPECT_EQ(0x80616F09u, t_.ReadCert(2, 0, 1, nullptr, &len));
    EXPECT_EQ(0u, t_.ReadCert(2, 0, 1, nullptr, &len));  // once
    ASSERT_EQ(0, Ctl("fail 0 0 0x80616F0A"));
    uint32_t count = 0;
    EXPECT_EQ(0x80616F0Au, t_.SlotList(nullptr, &count));
    EXPECT_EQ(0u, t_.SlotList(nullptr, &count));

    // Keys and containers laid out by the control program.
    std::string cert = TempFile("ctl.der");
    WriteFile(cert, Blob(9, 1500));
    ASSERT_EQ(0, Ctl("key 8 SN-EIGHT Label8 0x400"));
    ASSERT_EQ(0, Ctl("container 8 7 last exchange \"" + cert + "\""));
    char name[DVCSP_NAME_BUFFER];
    ASSERT_EQ(0u, t_.ContainerName(8, 7, name));
    EXPECT_STREQ("last", name);
    len = 0;
    ASSERT_EQ(0u, t_.ReadCert(8, 7, 1, nullptr, &len));
    EXPECT_EQ(1500u, len);
    ASSERT_EQ(0, Ctl("container 8 7 -"));
    EXPECT_EQ(DVCSP_RC_NOT_FOUND, t_.ContainerName(8, 7, name));
    ASSERT_EQ(0, Ctl("unplug 8"));
    EXPECT_EQ(DVCSP_RC_NO_KEY, t_.Connect(8, 2));
    // Refused changes leave the store as it was.
    EXPECT_EQ(1, Ctl("key 9 SN LABEL 0"));
    EXPECT_EQ(1, Ctl("container 2 8 name"));
    EXPECT_EQ(1, Ctl("container 2 0 " + std::string(64, 'n')));
    EXPECT_EQ(1, Ctl("plug 3"));  // never laid out
    EXPECT_EQ(2, Ctl("container 2 0 name exchange"));
    ASSERT_EQ(0u, t_.ContainerName(2, 0, name));
    EXPECT_STREQ("ctr-a", name);
}

TEST_F(DvcspTable, DeviceLockIsRecursiveForItsThread) {
    ASSERT_EQ(0u, t_.Lock(0));
    ASSERT_EQ(0u, t_.Lock(0));
    EXPECT_EQ(0u, t_.Unlock(0));
    EXPECT_EQ(0u, t_.Unlock(0));
    EXPECT_EQ(DVCSP_RC_NOT_HELD, t_.Unlock(0));
}

#if defined(_WIN32)
// What advapi32 and the tools bind by name, loaded by full path.
TEST(DvcspLibrary, ExportsTheTableAndEveryProviderEntry) {
    std::string path = wintest::ExeDir() + DVCSP_LIBRARY_NAME;
    HMODULE m = LoadLibraryA(path.c_str());
    ASSERT_NE(nullptr, m) << path;
    static const char* const kNames[] = {
        "GetSlotFunctionList", "CPAcquireContext", "CPReleaseContext", "CPGenKey", "CPDeriveKey", "CPDestroyKey",
        "CPSetKeyParam", "CPGetKeyParam", "CPSetProvParam", "CPGetProvParam", "CPSetHashParam", "CPGetHashParam",
        "CPExportKey", "CPImportKey", "CPEncrypt", "CPDecrypt", "CPCreateHash", "CPHashData", "CPHashSessionKey",
        "CPSignHash", "CPDestroyHash", "CPVerifySignature", "CPGenRandom", "CPGetUserKey",
    };
    for (const char* name : kNames) {
        EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(m, name))) << name;
    }
    // The tools' binding finds the same library: both fill the same table.
    auto get = reinterpret_cast<DvcspGetFunctionListFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "GetSlotFunctionList")));
    ASSERT_NE(nullptr, get);
    DvcspFunctionBlock byName;
    DvcspFunctionList byBinding;
    memset(&byName, 0, sizeof(byName));
    memset(&byBinding, 0xCD, sizeof(byBinding));
    ASSERT_EQ(0u, get(&byName));
    ASSERT_EQ(0u, LoadDvcspFunctionList(&byBinding));
    const size_t first = offsetof(DvcspFunctionList, SlotList);  // after the version and its padding
    EXPECT_EQ(0, memcmp(reinterpret_cast<uint8_t*>(&byName) + first, reinterpret_cast<uint8_t*>(&byBinding) + first,
                        sizeof(byBinding) - first));
    EXPECT_EQ(0u, byName.version);
    EXPECT_EQ(DVCSP_RC_BAD_ARGUMENT, get(nullptr));
    FreeLibrary(m);
}

// The tool and the registrar both listen on number 2: each process sees
// each change once. The peer is the other bitness's build where there is
// one, so the store is shared across bitnesses too.
TEST_F(DvcspTable, SecondProcessOnTheSameListenerSeesTheChangeOnce) {
    Drain(2);
    std::string out = wintest::TempPath("listener.txt");
    DeleteFileA(out.c_str());
    wintest::Process peer;
    ASSERT_TRUE(peer.Start("dvcsp_listener.exe", "2 \"" + out + "\""));
    ASSERT_EQ(1u, wintest::WaitForLines(out, 1, 20000).size());
    ASSERT_TRUE(dvcsp::Unplug(g_store, 5));
    std::vector<std::string> lines = wintest::WaitForLines(out, 3, 20000);
    ASSERT_EQ(0, peer.Wait(20000));
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("ready", lines[0]);
    EXPECT_EQ("changed=1 present=01000000", lines[1]);
    EXPECT_EQ("again=0", lines[2]);
    // This process on the same number: the same change, once.
    uint8_t changed = 0;
    DvcspSlotInfo rec[DVCSP_SLOT_COUNT];
    uint32_t count = DVCSP_SLOT_COUNT;
    ASSERT_EQ(0u, t_.WaitSlotEvent(0, 2, &changed, rec, &count));
    EXPECT_EQ(1, changed);
    EXPECT_EQ(0, rec[4].present);
    ASSERT_EQ(0u, t_.WaitSlotEvent(0, 2, &changed, rec, &count));
    EXPECT_EQ(0, changed);
    DeleteFileA(out.c_str());
}
#endif

}  // namespace
