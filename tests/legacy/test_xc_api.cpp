// The XC token API's spine through Quessar loaded by full path over the
// stand-in token: the export table, start-up and its failures, the device
// state, connect and reconnect with the container table, the last
// disconnect, the handle rule and a race of two first connects. The
// library's log (LOGLEVEL 2) shows what the exports keep to themselves:
// start-up, the XC mutex's creation and each key's container table.
//
// One process, one Quessar: the tests run in their order and share it.
#include <windows.h>

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/legacy/xc_test_util.h"

namespace {

using qtest::Tmpl;
using qtest::U32;

const CK_SLOT_ID kSlot0 = 0x700;

std::string LogPath() {
    static const std::string path = wintest::TempPath("xc_api.log");
    return path;
}

std::string GoodConfig() {
    return xctest::ConfigText(("LOGFILE = " + LogPath() + "\r\nLOGLEVEL = 2\r\n").c_str());
}

xctest::Quessar& Q() {
    static xctest::Quessar q;
    if (q.dll == nullptr) {
        DeleteFileA(LogPath().c_str());
        q.Load("xc_api_store", xctest::ProgramFolder(), GoodConfig());
    }
    return q;
}

// The log's lines since the last call (the file is emptied).
std::vector<std::string> TakeLog() {
    std::vector<std::string> lines = wintest::ReadLines(LogPath());
    DeleteFileA(LogPath().c_str());
    return lines;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// The container table of key 1 as the library logged it at its last
// connect: "entry:name" in entry order.
std::vector<std::string> LoggedTable(const std::vector<std::string>& lines) {
    std::vector<std::string> table;
    const std::string mark = "key 1 container ";
    for (const std::string& l : lines) {
        size_t at = l.find(mark);
        if (at != std::string::npos) {
            std::string rest = l.substr(at + mark.size());
            rest = rest.substr(0, rest.find_last_not_of("\r\n") + 1);
            size_t colon = rest.find(": ");
            table.push_back(rest.substr(0, colon) + ":" + rest.substr(colon + 2));
        }
    }
    return table;
}

std::string DevState() {
    char state[9] = "xxxxxxxx";
    uint32_t length = 8;
    EXPECT_EQ(0u, Q().api.XC_GetDevState(state, &length));
    EXPECT_EQ(8u, length);
    return std::string(state, 8);
}

// Raw PKCS#11 on the module's own list: a user session on slot 0x700.
struct RawSession {
    CK_FUNCTION_LIST* f;
    CK_SESSION_HANDLE h = 0;
    explicit RawSession(CK_FUNCTION_LIST* list) : f(list) {
        EXPECT_EQ(CKR_OK, f->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        CK_RV rv = f->C_Login(h, CKU_USER, qtest::Pin(qtest::kUserPin), qtest::kPinLength);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    }
    ~RawSession() { f->C_CloseSession(h); }
    void AddContainer(const std::string& name) {
        Tmpl t = {{CKA_CLASS, U32(CKO_DATA)},
                  {CKA_TOKEN, {CK_TRUE}},
                  {CKA_PRIVATE, {CK_FALSE}},
                  {CKA_LABEL, std::vector<uint8_t>(9, 0)},
                  {CKA_VALUE, std::vector<uint8_t>(name.begin(), name.end())}};
        memcpy(t.entries[3].second.data(), "CONTAINER", 9);
        CK_OBJECT_HANDLE o = 0;
        ASSERT_EQ(CKR_OK, f->C_CreateObject(h, t.data(), t.count(), &o)) << name;
    }
    void AddCertificate(const std::string& label) {
        Tmpl t = {{CKA_CLASS, U32(CKO_CERTIFICATE)},
                  {CKA_CERTIFICATE_TYPE, U32(CKC_X_509)},
                  {CKA_TOKEN, {CK_TRUE}},
                  {CKA_LABEL, std::vector<uint8_t>(label.begin(), label.end())},
                  {CKA_SUBJECT, std::vector<uint8_t>(8, 0x30)},
                  {CKA_VALUE, std::vector<uint8_t>(40, 0x30)}};
        CK_OBJECT_HANDLE o = 0;
        ASSERT_EQ(CKR_OK, f->C_CreateObject(h, t.data(), t.count(), &o)) << label;
    }
    void RemoveContainer(const std::string& name) {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                            {CKA_VALUE, const_cast<char*>(name.data()), static_cast<CK_ULONG>(name.size())}};
        CK_OBJECT_HANDLE o = 0;
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(h, t, 2));
        ASSERT_EQ(CKR_OK, f->C_FindObjects(h, &o, 1, &n));
        ASSERT_EQ(CKR_OK, f->C_FindObjectsFinal(h));
        ASSERT_EQ(1u, n) << name;
        ASSERT_EQ(CKR_OK, f->C_DestroyObject(h, o));
    }
};

TEST(XcApi, ExportsResolveByUndecoratedNameOnlyAndKeepTheProviderOrdinalsFree) {
    xctest::Quessar& q = Q();
    ASSERT_NE(nullptr, q.dll);
    ASSERT_EQ(45u, xctest::ExportNames().size());
    for (const xctest::ExportName& e : xctest::ExportNames()) {
        EXPECT_NE(nullptr, q.Proc<void (*)()>(e.name)) << e.name;
        std::string decorated = std::string(e.name) + "@" + std::to_string(e.stackBytes);
        EXPECT_EQ(nullptr, q.Proc<void (*)()>(decorated.c_str())) << decorated;
        EXPECT_EQ(nullptr, q.Proc<void (*)()>(("_" + decorated).c_str())) << decorated;
    }
    // Ordinals 1-23 and 149-171 belong to the provider's entry points: no
    // XC export sits there.
    for (uint32_t ordinal = 1; ordinal <= 171; ++ordinal) {
        if (ordinal == 24) {
            ordinal = 149;
        }
        void* at = reinterpret_cast<void*>(GetProcAddress(q.dll, MAKEINTRESOURCEA(ordinal)));
        for (const xctest::ExportName& e : xctest::ExportNames()) {
            EXPECT_NE(reinterpret_cast<void*>(q.Proc<void (*)()>(e.name)), at) << ordinal << " " << e.name;
        }
    }
    EXPECT_NE(nullptr, q.Proc<void (*)()>("C_GetFunctionList"));
}

#if defined(__i386__)
// The bytes a stdcall prototype's arguments take on the stack.
template <typename... A>
constexpr uint32_t ArgumentBytes(XcError(XC_API*)(A...)) {
    return (0u + ... + static_cast<uint32_t>((sizeof(A) + 3) & ~size_t{3}));
}

// Pushes argumentBytes of zeros, calls fn and answers how far the stack
// pointer then stands from where it stood before the pushes: 0 when fn
// popped its arguments, as stdcall has the callee do.
int32_t StackPointerDrift(void* fn, uint32_t argumentBytes, uint32_t* result) {
    int32_t drift = 0;
    uint32_t r = 0;
    __asm__ volatile(
        "movl %%esp, %%edi\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl $0\n\t"
        "subl $4, %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%%esi\n\t"
        "movl %%esp, %%ecx\n\t"
        "subl %%edi, %%ecx\n\t"
        "movl %%edi, %%esp\n\t"
        : "=c"(drift), "=a"(r)
        : "S"(fn), "0"(argumentBytes)
        : "edx", "edi", "memory", "cc");
    *result = r;
    return drift;
}

// The three functions that are not supported, each called as its stated
// prototype has it: the caller's stack pointer comes back unchanged.
TEST(XcApi, TheUnsupportedFunctionsPopTheirOwnArguments) {
    const xctest::Api& a = Q().api;
    struct Row {
        const char* name;
        void* fn;
        uint32_t bytes;
    } rows[] = {
        {"XC_SetContainerParam", reinterpret_cast<void*>(a.XC_SetContainerParam),
         ArgumentBytes(a.XC_SetContainerParam)},
        {"XC_ReadUserFile", reinterpret_cast<void*>(a.XC_ReadUserFile), ArgumentBytes(a.XC_ReadUserFile)},
        {"XC_WriteUserFile", reinterpret_cast<void*>(a.XC_WriteUserFile), ArgumentBytes(a.XC_WriteUserFile)},
    };
    const uint32_t expected[] = {20, 16, 16};
    for (size_t i = 0; i < 3; ++i) {
        const Row& row = rows[i];
        ASSERT_NE(nullptr, row.fn) << row.name;
        EXPECT_EQ(expected[i], row.bytes) << row.name;
        uint32_t result = 0;
        EXPECT_EQ(0, StackPointerDrift(row.fn, row.bytes, &result)) << row.name;
        EXPECT_EQ(23u, result) << row.name;
    }
}
#endif

TEST(XcApi, StartUpFailsWith2WithoutAReadableEclibSection) {
    xctest::Quessar& q = Q();
    q.Tokens(1);
    EXPECT_EQ(1u, q.api.EX_XC_GetLastError(nullptr));
    struct Row {
        const char* what;
        std::string config;  // empty: no file
    } rows[] = {
        {"no file", ""},
        {"not enciphered", "plain"},
        {"no [ECLIB]", xctest::ConfigText(nullptr)},
        {"no LOGLEVEL", xctest::ConfigText("LOGFILE = eclib.log\r\n")},
        {"no LOGFILE", xctest::ConfigText("LOGLEVEL = 2\r\n")},
        {"LOGFILE of 261", xctest::ConfigText(("LOGFILE = " + std::string(261, 'l') + "\r\nLOGLEVEL = 0\r\n").c_str())},
    };
    for (const Row& r : rows) {
        if (r.config.empty()) {
            ASSERT_TRUE(DeleteFileA(q.configPath.c_str()));
        } else if (r.config == "plain") {
            const std::string plain = "[ECLIB]\r\nLOGFILE = a\r\nLOGLEVEL = 0\r\n";
            ASSERT_TRUE(cfgtest::PlaceConfigFile(q.configPath, std::vector<uint8_t>(plain.begin(), plain.end())));
        } else {
            q.WriteConfig(r.config);
        }
        char state[8];
        uint32_t length = 8;
        XcKeyHandle key = 0;
        EXPECT_EQ(2u, q.api.XC_GetDevState(state, &length)) << r.what;
        EXPECT_EQ(2u, q.api.XC_ConnectEkey(0, &key)) << r.what;
        EXPECT_EQ(0u, key) << r.what;
        EXPECT_EQ(2u, q.api.XC_RegisterDevChange(7, 0)) << r.what;
    }
    q.WriteConfig(GoodConfig());
    EXPECT_TRUE(TakeLog().empty());
}

// Two threads race to the first connect of the process: one start-up, one
// XC mutex, one slot listing, and both keys connected.
TEST(XcApi, TwoFirstConnectsRunOneStartUpAndMakeOneMutex) {
    xctest::Quessar& q = Q();
    q.Tokens(2);
    TakeLog();
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    XcKeyHandle keys[2] = {};
    uint32_t results[2] = {99, 99};
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            WaitForSingleObject(go, INFINITE);
            results[i] = q.api.XC_ConnectEkey(i, &keys[i]);
        });
    }
    SetEvent(go);
    for (std::thread& t : threads) {
        t.join();
    }
    CloseHandle(go);
    EXPECT_EQ(0u, results[0]);
    EXPECT_EQ(0u, results[1]);
    EXPECT_EQ(1u, keys[0]);
    EXPECT_EQ(2u, keys[1]);
    std::vector<std::string> log = TakeLog();
    EXPECT_EQ(1u, CountLines(log, "start-up begins"));
    EXPECT_EQ(1u, CountLines(log, "XC mutex created"));
    EXPECT_EQ(1u, CountLines(log, "start-up ends: 2 slots, result 0"));
    char text[328];
    ASSERT_EQ(0u, q.api.EX_XC_GetLastError(text));
    EXPECT_STREQ("error in InitDevice !", text);
    EXPECT_EQ(0u, q.api.XC_DisconnectEkey(1));
    EXPECT_EQ(0u, q.api.XC_DisconnectEkey(2));
    EXPECT_EQ(1u, CountLines(TakeLog(), "last disconnect"));
}

// A LOGFILE without a drive or a UNC prefix is written in the user's
// temporary folder, never in the host's current folder; a drive-relative
// one (the current folder's drive, a colon and the name) too, without its
// drive.
TEST(XcApi, ARelativeLogFileIsWrittenInTheTemporaryFolder) {
    xctest::Quessar& q = Q();
    q.Tokens(1);
    const std::string name = "xc_relative_" + std::to_string(GetCurrentProcessId()) + ".log";
    char temp[MAX_PATH + 1] = {};
    ASSERT_NE(0u, GetTempPathA(sizeof(temp), temp));
    const std::string inTemp = std::string(temp) + name;
    const std::string folder = wintest::TempPath("xc_api_current");
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string inFolder = folder + "\\" + name;
    const struct {
        const char* what;
        std::string logFile;
    } rows[] = {
        {"relative", name},
        {"drive-relative", folder.substr(0, 2) + name},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DeleteFileA(inTemp.c_str());
        DeleteFileA(inFolder.c_str());
        char saved[MAX_PATH + 1] = {};
        ASSERT_NE(0u, GetCurrentDirectoryA(sizeof(saved), saved));
        ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str()));
        q.WriteConfig(xctest::ConfigText(("LOGFILE = " + row.logFile + "\r\nLOGLEVEL = 2\r\n").c_str()));
        XcKeyHandle key = 0;
        EXPECT_EQ(0u, q.api.XC_ConnectEkey(0, &key));
        EXPECT_EQ(0u, q.api.XC_DisconnectEkey(key));
        SetCurrentDirectoryA(saved);
        q.WriteConfig(GoodConfig());
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(inTemp.c_str())) << inTemp;
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(inFolder.c_str())) << inFolder;
    }
    DeleteFileA(inTemp.c_str());
    DeleteFileA(inFolder.c_str());
}

TEST(XcApi, DevStateFollowsTheTokensAndAnswersLengthsWithoutATerminatingZero) {
    xctest::Quessar& q = Q();
    struct Step {
        const char* what;
        uint32_t tokens;     // fixture tokens laid out, or
        const char* ctl;     // a dvtokenctl command
        const char* state;
    } steps[] = {
        {"none", 0, nullptr, "00000000"},
        {"one", 1, nullptr, "10000000"},
        {"two", 2, nullptr, "11000000"},
        {"unplug 1", 0, "unplug 1", "10000000"},
        {"plug 1", 0, "plug 1", "11000000"},
        {"unplug 0", 0, "unplug 0", "01000000"},
        {"plug 0", 0, "plug 0", "11000000"},
    };
    for (const Step& s : steps) {
        if (s.ctl != nullptr) {
            ASSERT_TRUE(q.Ctl(s.ctl)) << s.what;
        } else {
            q.Tokens(s.tokens);
        }
        EXPECT_EQ(s.state, DevState()) << s.what;
    }
    struct Length {
        const char* what;
        bool buffer;
        uint32_t length;
        uint32_t rv;
        uint32_t lengthAfter;
        const char* written;  // the 10 bytes after the call
    } lengths[] = {
        {"null buffer", false, 0, 0, 8, "##########"},
        {"null buffer, length 100", false, 100, 0, 8, "##########"},
        {"length 7", true, 7, 14, 8, "##########"},
        {"length 0", true, 0, 14, 8, "##########"},
        {"length 8", true, 8, 0, 8, "11000000##"},
        {"length 10", true, 10, 0, 8, "11000000##"},
    };
    for (const Length& l : lengths) {
        char buffer[10];
        memset(buffer, '#', sizeof(buffer));
        uint32_t length = l.length;
        EXPECT_EQ(l.rv, q.api.XC_GetDevState(l.buffer ? buffer : nullptr, &length)) << l.what;
        EXPECT_EQ(l.lengthAfter, length) << l.what;
        EXPECT_EQ(std::string(l.written, 10), std::string(buffer, 10)) << l.what;
    }
    EXPECT_EQ(6u, q.api.XC_GetDevState(nullptr, nullptr));
}

// Containers laid out with raw calls: "CONTAINER" records and a
// certificate whose label names no record. Reconnecting a connected key
// keeps each remaining container in its entry (so its handle) and puts a
// new one in the first free entry.
TEST(XcApi, ReconnectKeepsEachContainerInItsEntry) {
    xctest::Quessar& q = Q();
    q.Tokens(2);
    q.Fresh(0);
    {
        RawSession raw(q.f);
        raw.AddContainer("alpha");
        raw.AddContainer("beta");
        raw.AddCertificate("gamma");
        raw.AddCertificate("beta");
    }
    TakeLog();
    XcKeyHandle key = 0;
    ASSERT_EQ(0u, q.api.XC_ConnectEkey(0, &key));
    ASSERT_EQ(1u, key);
    EXPECT_EQ((std::vector<std::string>{"0:alpha", "1:beta", "2:gamma"}), LoggedTable(TakeLog()));
    struct Step {
        const char* what;
        const char* removed;
        const char* added;
        std::vector<std::string> table;
    } steps[] = {
        {"first record gone", "alpha", nullptr, {"1:beta", "2:gamma"}},
        {"new record", nullptr, "delta", {"0:delta", "1:beta", "2:gamma"}},
        {"nothing changed", nullptr, nullptr, {"0:delta", "1:beta", "2:gamma"}},
        {"another new record", nullptr, "epsilon", {"0:delta", "1:beta", "2:gamma", "3:epsilon"}},
    };
    for (const Step& s : steps) {
        {
            RawSession raw(q.f);
            if (s.removed != nullptr) {
                raw.RemoveContainer(s.removed);
            }
            if (s.added != nullptr) {
                raw.AddContainer(s.added);
            }
        }
        key = 0;
        ASSERT_EQ(0u, q.api.XC_ConnectEkey(0, &key)) << s.what;
        EXPECT_EQ(1u, key) << s.what;
        EXPECT_EQ(s.table, LoggedTable(TakeLog())) << s.what;
    }
    EXPECT_EQ(0u, q.api.XC_DisconnectEkey(1));
    EXPECT_EQ(5u, q.api.XC_DisconnectEkey(1));
}

// After the last disconnect the next connect, device state or
// registration starts the library again (the slot listing is seen again)
// with the same XC mutex; a connect of a started library lists nothing.
TEST(XcApi, TheLastDisconnectLeadsToAFreshStartUp) {
    xctest::Quessar& q = Q();
    q.Tokens(2);
    XcKeyHandle key = 0;
    ASSERT_EQ(0u, q.api.XC_ConnectEkey(0, &key));
    ASSERT_EQ(0u, q.api.XC_ConnectEkey(1, &key));
    TakeLog();
    struct Step {
        const char* what;
        uint32_t (*call)(xctest::Quessar& q);
        uint32_t rv;
        uint32_t startUps;
        uint32_t lastDisconnects;
    } steps[] = {
        {"disconnect key 1", [](xctest::Quessar& q) { return q.api.XC_DisconnectEkey(1); }, 0, 0, 0},
        {"disconnect key 2 (the last)", [](xctest::Quessar& q) { return q.api.XC_DisconnectEkey(2); }, 0, 0, 1},
        {"connect", [](xctest::Quessar& q) { XcKeyHandle k; return q.api.XC_ConnectEkey(1, &k); }, 0, 1, 0},
        {"connect again", [](xctest::Quessar& q) { XcKeyHandle k; return q.api.XC_ConnectEkey(0, &k); }, 0, 0, 0},
        {"disconnect key 1", [](xctest::Quessar& q) { return q.api.XC_DisconnectEkey(1); }, 0, 0, 0},
        {"disconnect key 2 (the last)", [](xctest::Quessar& q) { return q.api.XC_DisconnectEkey(2); }, 0, 0, 1},
        {"device state", [](xctest::Quessar& q) {
             char s[8];
             uint32_t n = 8;
             return q.api.XC_GetDevState(s, &n);
         }, 0, 1, 0},
        {"disconnect without a connection", [](xctest::Quessar& q) { return q.api.XC_DisconnectEkey(1); }, 5, 0, 0},
    };
    for (const Step& s : steps) {
        uint32_t listed = q.Calls(10, kOrdEnumDevices);
        EXPECT_EQ(s.rv, s.call(q)) << s.what;
        std::vector<std::string> log = TakeLog();
        EXPECT_EQ(s.startUps, CountLines(log, "start-up begins")) << s.what;
        EXPECT_EQ(s.lastDisconnects, CountLines(log, "last disconnect")) << s.what;
        EXPECT_EQ(0u, CountLines(log, "XC mutex created")) << s.what;
        // The device state lists the slots itself; only start-up adds a
        // listing to a connect.
        if (strcmp(s.what, "device state") != 0) {
            EXPECT_EQ(listed + s.startUps, q.Calls(10, kOrdEnumDevices)) << s.what;
        }
    }
}

// Every export that takes a key handle: 0 gives the export's own code,
// above 8 gives 26 before any key state is read.
TEST(XcApi, KeyHandlesAbove8AreRefusedWith26) {
    xctest::Quessar& q = Q();
    q.Tokens(1);
    const xctest::Api& a = q.api;
    uint32_t device = 0;
    XcContainerHandle container = 0;
    XcSessionKeyHandle sessionKey = 0;
    XcUserFileHandle file = 0;
    uint32_t numbers[4], count = 4;
    struct Row {
        const char* what;
        std::function<uint32_t(XcKeyHandle)> call;
        uint32_t zero;
    } rows[] = {
        {"XC_DisconnectEkey", [&](XcKeyHandle k) { return a.XC_DisconnectEkey(k); }, 24},
        {"XC_GetTokenAPIHandle", [&](XcKeyHandle k) { return a.XC_GetTokenAPIHandle(k, &device); }, 24},
        {"XC_Lock", [&](XcKeyHandle k) { return a.XC_Lock(k); }, 24},
        {"XC_Unlock", [&](XcKeyHandle k) { return a.XC_Unlock(k); }, 24},
        {"XC_CreateContainer", [&](XcKeyHandle k) { return a.XC_CreateContainer(k, "c", &container, 1); }, 5},
        {"XC_SetCurContainer", [&](XcKeyHandle k) { return a.XC_SetCurContainer(k, 0, &container); }, 5},
        {"XC_CreateKey", [&](XcKeyHandle k) { return a.XC_CreateKey(k, 0x6601, nullptr, 0, 0, &sessionKey); }, 24},
        {"XC_CreateUserFileEx", [&](XcKeyHandle k) { return a.XC_CreateUserFileEx(k, 1, 16, 0, 0, &file); }, 24},
        {"XC_ListUserFile", [&](XcKeyHandle k) { return a.XC_ListUserFile(k, numbers, &count); }, 24},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.zero, r.call(0)) << r.what;
        EXPECT_EQ(26u, r.call(9)) << r.what;
        EXPECT_EQ(26u, r.call(0xFFFFFFFFu)) << r.what;
    }
    XcKeyHandle key = 77;
    EXPECT_EQ(6u, a.XC_ConnectEkey(8, &key));
    EXPECT_EQ(6u, a.XC_ConnectEkey(0xFFFFFFFFu, &key));
    EXPECT_EQ(6u, a.XC_ConnectEkey(0, nullptr));
    EXPECT_EQ(77u, key);
}

// The token library's handle and device lock of a connected key, the
// registration and the stubs.
TEST(XcApi, TokenHandleLockRegistrationAndStubs) {
    xctest::Quessar& q = Q();
    q.Tokens(1);
    EXPECT_EQ("10000000", DevState());
    const xctest::Api& a = q.api;
    XcKeyHandle key = 0;
    ASSERT_EQ(0u, a.XC_ConnectEkey(0, &key));
    uint32_t device = 0;
    EXPECT_EQ(6u, a.XC_GetTokenAPIHandle(key, nullptr));
    ASSERT_EQ(0u, a.XC_GetTokenAPIHandle(key, &device));
    EXPECT_NE(0u, device);
    uint32_t other = 0;
    EXPECT_EQ(5u, a.XC_GetTokenAPIHandle(2, &other));
    EXPECT_EQ(5u, a.XC_Lock(2));
    uint32_t locks = q.Calls(0, kOrdLock), unlocks = q.Calls(0, kOrdUnlock);
    EXPECT_EQ(0u, a.XC_Lock(key));
    EXPECT_EQ(0u, a.XC_Unlock(key));
    EXPECT_EQ(locks + 1, q.Calls(0, kOrdLock));
    EXPECT_EQ(unlocks + 1, q.Calls(0, kOrdUnlock));
    EXPECT_EQ(0u, a.XC_RegisterDevChange(0x1234, 0));
    EXPECT_EQ(0u, a.XC_RegisterDevChange(0x1234, 1));
    void* instance = nullptr;
    EXPECT_EQ(23u, a.XC_GetKeyParam(0, 0, &instance));
    EXPECT_EQ(static_cast<void*>(q.dll), instance);
    uint32_t length = 4;
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(23u, a.XC_SetContainerParam(0x00010001, 1, bytes, &length, 0));
    EXPECT_EQ(23u, a.XC_ReadUserFile(0x01000001, bytes, &length, 0));
    EXPECT_EQ(23u, a.XC_WriteUserFile(0x01000001, bytes, 4, 0));
    EXPECT_EQ(4u, length);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), std::vector<uint8_t>(bytes, bytes + 4));
    // A position without a token cannot connect; a token pulled while
    // connected leaves its position (and session) at the next device state.
    XcKeyHandle none = 0;
    EXPECT_EQ(4u, a.XC_ConnectEkey(5, &none));
    EXPECT_EQ(0u, none);
    ASSERT_TRUE(q.Ctl("unplug 0"));
    EXPECT_EQ("00000000", DevState());
    EXPECT_EQ(5u, a.XC_DisconnectEkey(key));
    EXPECT_EQ(5u, a.XC_GetTokenAPIHandle(key, &device));
    ASSERT_TRUE(q.Ctl("plug 0"));
    EXPECT_EQ("10000000", DevState());
    ASSERT_EQ(0u, a.XC_ConnectEkey(0, &key));
    EXPECT_EQ(0u, a.XC_DisconnectEkey(key));
}

}  // namespace
