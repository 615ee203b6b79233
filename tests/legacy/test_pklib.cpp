// The older tokens' token library over the stand-in token: enumeration,
// slots, PINs, token initialisation and the reconciliation of insertions
// and removals. Natively the stand-in's card model is linked in; under Wine
// every call goes through DVTokenAPI_rvlt.dll by ordinal.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "legacy/pklib/pklib.h"
#include "legacy/pklib/pklib_internal.h"
#include "legacy/pklib/pklib_objects.h"
#include "legacy/pklib/pklib_trace.h"
#include "legacy/p11/quessar_services.h"
#include "legacy/pklib/token_cache.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/dvtoken/dv_crypto.h"

#if defined(_WIN32)
#include <windows.h>

#include "tests/legacy/config_encoder.h"
#include "tests/oslayer/win_test_util.h"
#endif

namespace {

// Drives the token library against a store of dvsim tokens kept in a temporary directory, through
// a linked token API whose retry pauses are skipped. Each Pklib test starts with fresh PKCS tokens
// in ports 0 and 2 and every other port empty, then checks return codes, token files read straight
// from the store, and the store's per-ordinal call counts. A trace observer and a broadcast hook
// fill g_trace and g_broadcasts; SetUp clears both, and TearDown finalises the library and scans
// the trace for PINs. Object tests reconnect through Reinsert and log in, which lets the library
// repair interrupted changes before consistency is checked. Under Windows the same executable also
// runs as a peer process, chosen by its arguments.
std::string g_store;
// Every line the library traces during a test, in order; SetUp clears it, and TearDown checks that
// no fixture PIN appears in any line.
std::vector<std::string> g_trace;
// Counts calls of the library's broadcast hook. SetUp resets it, so a test reads only the
// broadcasts its own steps sent: one for a successful PKLib_InitToken, and one for a detected
// removal.
uint32_t g_broadcasts = 0;

// The linked token API without the retry pauses (a missing device answers
// at once).
class FastTokenApi : public LinkedTokenApi {
public:
    // The empty body turns every pause the base class asks for into no wait at all; the duration
    // argument is ignored.
    void Pause(uint32_t) override {}
};
// One instance serves every initialisation in this process, including the peer's in PrivatePeer.
FastTokenApi g_api;

#if defined(_WIN32)
// The 64-bit control tool on this program's store; it delivers the device
// messages to the monitor window before it returns.
bool Ctl(const std::string& args) {
    wintest::Process p;
    // Succeeds only when the tool starts and then exits with code 0 within 60 seconds, so a hung
    // tool fails the step instead of blocking the suite.
    return p.Start("dvtokenctl.exe", args) && p.Wait(60000) == 0;
}

#endif

// Creates a fresh directory for the token store and publishes its path in DVSIM_STORE, where child
// processes such as the peer look for it. On POSIX, mkdtemp replaces the XXXXXX with a unique
// suffix.
std::string MakeStoreDir() {
#if defined(_WIN32)
    std::string dir = wintest::TempPath("pklibstore");
    // Set for this process; child processes started later inherit it.
    SetEnvironmentVariableA("DVSIM_STORE", dir.c_str());
#else
    char tmpl[] = "/tmp/pklibstore_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The final 1 overwrites any value left in the environment.
    setenv("DVSIM_STORE", dir.c_str(), 1);
#endif
    return dir;
}

// Views a C string as the byte pointer that the library's PIN and value arguments take. Nothing is
// copied, so the string must outlive the call.
const uint8_t* U(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}
// Length of a NUL-terminated string as the library's 32-bit length, e.g. 8 for "24681357".
uint32_t L(const char* s) {
    return static_cast<uint32_t>(strlen(s));
}

// Settings shared by most tests. deviceList 0x40 selects only kind 7, which the helper table pairs
// with bit 0x040, so slots appear as 0x07nn. The directory holds 32 entries, the SO and user PIN
// tries default to 6 and 8, and 24681357 becomes the user PIN of a token initialised without one.
PklibSettings TestSettings() {
    // Zero-initialised, so every field not set here, such as dontNeedPin, is off.
    PklibSettings s = {};
    s.deviceList = 0x40;
    s.objectNumMax = 32;
    s.pinId = 1;
    s.soPinId = 2;
    s.soPinErrCount = 6;
    s.pinErrCount = 8;
    strcpy(s.defaultUserPin, "24681357");
    return s;
}

// Reads a file of the PKCS application of the token in port n straight from the store, without
// going through the library. A missing file fails the test and yields an empty vector.
std::vector<uint8_t> TokenFile(uint32_t n, uint16_t id) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(dvsim::ReadTokenFile(g_store, n, TOKEN_PKCS_APPLICATION, id, &out));
    return out;
}

// Fixture for library tests. The store is made once per suite, and each test rebuilds ports 0 and
// 2 as fresh PKCS tokens with the other ports unplugged, so a test may change tokens, PINs and
// tries freely.
class Pklib : public ::testing::Test {
protected:
    // Runs once before the suite. The observer and the hook are global to the library, so they
    // stay installed for every test until TearDownTestSuite removes them.
    static void SetUpTestSuite() {
        g_store = MakeStoreDir();
        ASSERT_TRUE(dvsim::CreateStore(g_store));
        // Each traced text is copied into a std::string, so the library's buffer need not outlive
        // the call.
        PklibTraceSetObserver([](const char* text) { g_trace.push_back(text); });
        g_broadcastHook = [] { ++g_broadcasts; };
    }
    static void TearDownTestSuite() {
        PklibTraceSetObserver(nullptr);
        g_broadcastHook = nullptr;
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(g_store, ec);
    }
    void SetUp() override {
        // Rewrites the token even when an earlier test changed its PINs, tries or files. Ports 0
        // and 2 then map to slots 0x700 and 0x702.
        ASSERT_TRUE(dvsim::InitToken(g_store, 0, "pkcs", ""));
        ASSERT_TRUE(dvsim::InitToken(g_store, 2, "pkcs", ""));
        // Unplugging ports 1 and 3 to 9 leaves exactly two tokens to enumerate, whatever an
        // earlier test inserted in ports 3 to 6.
        for (uint32_t n : {1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
            dvsim::Unplug(g_store, n);
        }
        g_trace.clear();
        g_broadcasts = 0;
    }
    void TearDown() override {
        // Finalising first completes the trace before it is scanned. A test that never started the
        // library only gets a kPklibNotInitialized here, which is ignored.
        PKLib_Finalize();
        // No PIN of the fixtures ever reaches the log.
        for (const std::string& line : g_trace) {
            EXPECT_EQ(std::string::npos, line.find(DVSIM_USER_PIN)) << line;
            EXPECT_EQ(std::string::npos, line.find(DVSIM_SO_PIN)) << line;
        }
    }
    // An ASSERT inside a helper returns only from the helper, so callers that depend on the start
    // rely on Open's result to stop.
    void Start(const PklibSettings& s = TestSettings()) { ASSERT_EQ(0u, PKLib_InitializeWith(&s, &g_api, nullptr)); }
    // Defaults to slot 0x700, the token in port 0. On failure it records the error and returns
    // nullptr, which callers assert against.
    TokenDeviceContext* Open(uint16_t id = 0x700) {
        TokenDeviceContext* c = nullptr;
        EXPECT_EQ(0u, PKLib_OpenSlot(&c, id));
        return c;
    }
};

// The high byte of a slot id is the kind and the low byte the port. Kind n answers bit 1 << (n -
// 1), e.g. kind 10 gives 0x200, while kinds 0 and 11 are unknown.
TEST(PklibHelpers, KindsNamesAndBcd) {
    struct Case {
        uint16_t id;
        uint32_t rv, bit;
        const char* name;
    };
    // Kind 4 has a bit but no name, so FormatDeviceName fails for it. Kind 8 prints port 0x11 as
    // 17, in decimal, and kind 9 shows a drive letter instead of a number.
    const Case cases[] = {
        {0x0003, kPklibNotFound, 0, nullptr},  {0x0B00, kPklibNotFound, 0, nullptr},
        {0x0102, 0, 0x001, "COM2"},            {0x0203, 0, 0x002, "DVEKEY3"},
        {0x0301, 0, 0x004, "DVUKEY1"},         {0x0400, 0, 0x008, nullptr},
        {0x0507, 0, 0x010, "Dalvern Ketil eKey 7"}, {0x0602, 0, 0x020, "Dalvern Orv Reader 2"},
        {0x0704, 0, 0x040, "DVHID4"},          {0x0811, 0, 0x080, "Zadur EZU Varur 17"},
        {0x0902, 0, 0x100, "DVXBUKEY(E:)"},    {0x0A01, 0, 0x200, "DVDERIDO 1"},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a refused kind must be seen to leave the bit at 0.
        uint32_t bit = 0;
        EXPECT_EQ(c.rv, DeviceIdToKind(c.id, &bit)) << std::hex << c.id;
        EXPECT_EQ(c.bit, bit) << std::hex << c.id;
        char name[64] = {};
        // On failure the name buffer is not checked, only that the call reports an error.
        uint32_t rv = FormatDeviceName(c.id, 0, name, sizeof(name));
        if (c.name != nullptr) {
            EXPECT_EQ(0u, rv);
            EXPECT_STREQ(c.name, name);
        } else {
            EXPECT_NE(0u, rv);
        }
    }
    char name[64];
    // A second argument of 1 selects another wording for kind 6, different from the one that
    // argument 0 gives port 2 in the table.
    EXPECT_EQ(0u, FormatDeviceName(0x0603, 1, name, sizeof(name)));
    EXPECT_STREQ("Dalvern Ketil Reader 3", name);
    // BCD digits read as decimal: 0x0321 gives 321, and an eight-digit word gives 12345678. This
    // is the conversion behind the token's cosVersion of 321 checked later.
    EXPECT_EQ(321u, BcdToDecimal(0x0321));
    EXPECT_EQ(12345678u, BcdToDecimal(0x12345678));
}

// Enumeration follows the configured kinds. With deviceList 1 only kind 1, serial ports, is
// scanned and nothing is found. The default 0x40 lists the two tokens as 0x700 and 0x702, in port
// order.
TEST_F(Pklib, EnumeratesConfiguredKindsAndLists) {
    PklibSettings s = TestSettings();
    s.deviceList = 1;
    Start(s);
    uint32_t count = 8;
    uint16_t ids[8];
    EXPECT_EQ(0u, PklibListSlot(ids, &count));
    EXPECT_EQ(0u, count);  // serial ports only: no token
    // Finalised before starting again, because a second PKLib_InitializeWith while running is
    // refused, as the last check shows.
    PKLib_Finalize();
    Start();
    count = 8;
    ASSERT_EQ(0u, PklibListSlot(ids, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(0x700, ids[0]);
    EXPECT_EQ(0x702, ids[1]);
    // A buffer of 1 for 2 slots: the call fails with kPklibTooSmall but still reports the 2 it
    // needs.
    count = 1;
    EXPECT_EQ(kPklibTooSmall, EnumTokenDevices(ids, &count));
    EXPECT_EQ(2u, count);
    // A null buffer with count 0 is the size query: it succeeds and reports the count.
    count = 0;
    EXPECT_EQ(0u, EnumTokenDevices(nullptr, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(kPklibAlreadyInitialized, PKLib_InitializeWith(&s, &g_api, nullptr));
}

// Without PKLib_InitializeWith, every entry point shown here, PKLib_Finalize included, answers
// kPklibNotInitialized.
TEST_F(Pklib, RefusesCallsBeforeInitialize) {
    TokenDeviceContext* c = nullptr;
    EXPECT_EQ(kPklibNotInitialized, PKLib_OpenSlot(&c, 0x700));
    uint32_t count = 0;
    EXPECT_EQ(kPklibNotInitialized, PklibListSlot(nullptr, &count));
    EXPECT_EQ(kPklibNotInitialized, PKLib_Finalize());
}

// Opening port 0's token fills the context with the PKCS application version and the store's
// serial. A second open of the same slot returns the same context, not a new one.
TEST_F(Pklib, OpensSlotAndReportsTokenInformation) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(kAppVersionPkcs, c->appVersion);
    EXPECT_STREQ("DVTK100100000001", c->serial);
    TokenDeviceContext* again = nullptr;
    EXPECT_EQ(0u, PKLib_OpenSlot(&again, 0x700));
    EXPECT_EQ(c, again);

    PklibSlotInfo slot;
    ASSERT_EQ(0u, PKLib_GetSlotInfo(c, &slot));
    // The description is 64 bytes, blank-padded with no terminator: 12 characters of text and 52
    // blanks.
    EXPECT_EQ("DV Slot 0700" + std::string(52, ' '), std::string(slot.description, 64));
    EXPECT_EQ(7u, slot.flags);
    PklibTokenInfo info;
    ASSERT_EQ(0u, PKLib_GetTokenInfo(c, &info));
    // Label and manufacturer are fixed 32-byte fields padded with blanks (11 + 21 and 4 + 28
    // here); the serial fills its 16 bytes exactly.
    EXPECT_EQ("DVSIM TOKEN" + std::string(21, ' '), std::string(info.label, 32));
    EXPECT_EQ("DVTK100100000001", std::string(info.serial, 16));
    EXPECT_EQ("DVQK" + std::string(28, ' '), std::string(info.manufacturer, 32));
    EXPECT_EQ(0x40Du, info.flags);
    EXPECT_EQ(16, info.maxPinLength);
    EXPECT_EQ(4, info.minPinLength);
    // The high half of the device word 0x01020001: version 1.2, both.
    EXPECT_EQ(0x0102, info.hardwareVersion);
    EXPECT_EQ(0x0102, info.firmwareVersion);
    EXPECT_EQ(321u, info.cosVersion);
    EXPECT_GT(info.freeSpace, 60000u);

    TokenApiHandle h = 0;
    ASSERT_EQ(0u, PKLib_GetDeviceHandle(c, &h));
    EXPECT_EQ(c->handle, h);
    // Preset to 9 so the test sees the call write the first byte, 3 here. A last argument of 1 is
    // refused.
    uint8_t state[2] = {9, 9};
    EXPECT_EQ(0u, PKLib_GetStateInfo(c, state, 0, 0));
    EXPECT_EQ(3, state[0]);
    EXPECT_EQ(kPklibBadArgument, PKLib_GetStateInfo(c, state, 0, 1));

    // A lock succeeds only on an opened slot. 0x705 has no token, 0 is not a slot id, and 0x702 is
    // listed but was never opened, so it has no handle.
    EXPECT_EQ(0u, PKLib_LockSlot(0x700, 100));
    EXPECT_EQ(0u, PKLib_UnlockSlot(0x700));
    EXPECT_EQ(kPklibNotFound, PKLib_LockSlot(0x705, 100));
    EXPECT_EQ(kPklibBadArgument, PKLib_LockSlot(0, 100));
    EXPECT_EQ(kPklibBadHandle, PKLib_LockSlot(0x702, 100));  // listed, not connected

    // Closing clears the caller's pointer. A second close then passes a null context and is
    // refused.
    EXPECT_EQ(0u, PKLib_CloseSlot(&c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(kPklibBadArgument, PKLib_CloseSlot(&c));
}

// Ports 4 and 6 get a blank token and one with a corrupted count, and are refused with
// kTokenApiAbsent and kPklibBadArgument. The empty port 8 answers device absent, and port number
// 0x21 is out of range.
TEST_F(Pklib, RefusesTokensItCannotUse) {
    ASSERT_TRUE(dvsim::InitToken(g_store, 3, "v4", ""));
    ASSERT_TRUE(dvsim::InitToken(g_store, 4, "blank", ""));
    ASSERT_TRUE(dvsim::InitToken(g_store, 5, "csp", ""));
    ASSERT_TRUE(dvsim::InitToken(g_store, 6, "corrupt-count", ""));
    Start();
    TokenDeviceContext* c = nullptr;
    EXPECT_EQ(kTokenApiAbsent, PKLib_OpenSlot(&c, 0x704));
    EXPECT_EQ(kPklibBadArgument, PKLib_OpenSlot(&c, 0x706));
    EXPECT_EQ(kTokenApiDeviceAbsent, PKLib_OpenSlot(&c, 0x708));
    EXPECT_EQ(kPklibBadArgument, PKLib_OpenSlot(&c, 0x721));
    // The CSP-application token in port 5 opens, reporting kAppVersionCsp and carrying no cache.
    ASSERT_EQ(0u, PKLib_OpenSlot(&c, 0x705));
    EXPECT_EQ(kAppVersionCsp, c->appVersion);
    EXPECT_EQ(nullptr, c->cache);
}

// A token of another format version opens with kPklibBadFormatVersion yet still yields a context,
// the same one when reopened. Its label and serial can therefore be shown, and PKLib_InitToken can
// reformat it.
TEST_F(Pklib, KeepsATokenOfAnotherFormatToDescribeAndInitialise) {
    ASSERT_TRUE(dvsim::InitToken(g_store, 3, "v4", ""));
    Start();
    TokenDeviceContext* c = nullptr;
    ASSERT_EQ(kPklibBadFormatVersion, PKLib_OpenSlot(&c, 0x703));
    ASSERT_NE(nullptr, c);
    TokenDeviceContext* again = nullptr;
    EXPECT_EQ(kPklibBadFormatVersion, PKLib_OpenSlot(&again, 0x703));
    EXPECT_EQ(c, again);
    PklibTokenInfo info;
    // The call fails but still fills the label and serial read by the next two checks.
    ASSERT_EQ(kPklibBadFormatVersion, PKLib_GetTokenInfo(c, &info));
    EXPECT_EQ("DVSIM TOKEN" + std::string(21, ' '), std::string(info.label, 32));
    EXPECT_EQ(dvsim::Serial(g_store, 3), std::string(info.serial, 16));
    // Its PINs and objects are refused; the token is not asked.
    EXPECT_TRUE(dvsim::ResetCallCounts(g_store, 3));
    uint32_t count = 0;
    EXPECT_EQ(kPklibBadFormatVersion, PKLib_Login(c, U(DVSIM_USER_PIN), 8, 0));
    EXPECT_EQ(kPklibBadFormatVersion, PKLib_SetPIN(c, 0, U(DVSIM_USER_PIN), 8, U("5555"), 4));
    EXPECT_EQ(kPklibBadFormatVersion, PKLib_InitPIN(c, U(DVSIM_SO_PIN), 8, U("5555"), 4));
    EXPECT_EQ(kPklibBadFormatVersion, PKLib_SetTokenLabel(c, 1, "X", 1));
    EXPECT_EQ(kPklibBadFormatVersion, PKLib_FindObjects(c, nullptr, &count, -1, 0));
    EXPECT_EQ(0u, dvsim::CallCount(g_store, 3, kOrdVerifyPin));
    // Initialised again, it is ours.
    PklibInitParams p = {};
    p.soPin = U(DVSIM_SO_PIN);
    p.soPinLength = 8;
    ASSERT_EQ(0u, PKLib_InitToken(c, &p));
    EXPECT_EQ(0u, PKLib_GetTokenInfo(c, &info));
    EXPECT_EQ(0u, PKLib_OpenSlot(&again, 0x703));
    // The configured default user PIN, 24681357 from TestSettings, now logs in.
    EXPECT_EQ(0u, PKLib_Login(c, U("24681357"), 8, 0));
}

// The list is hex vendor:product pairs separated by semicolons or commas, with blanks around them
// allowed. A five-digit field, a missing product, trailing text, an empty string and a ninth pair
// are all rejected.
TEST(PklibHelpers, ParsesTheTokensUsbIds) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint32_t> pairs;  // vendor << 16 | product
    } cases[] = {
        {"a5a6:6b01", true, {0xA5A66B01}},
        {" 1234:ABCD; a5a6:6b02,1:2 ", true, {0x1234ABCD, 0xA5A66B02, 0x00010002}},
        {"", false, {}},
        {"1234-abcd", false, {}},
        {"12345:0001", false, {}},
        {"1234:", false, {}},
        {"1234:abcd x", false, {}},
        {"1:1;2:2;3:3;4:4;5:5;6:6;7:7;8:8", true, {0x10001, 0x20002, 0x30003, 0x40004, 0x50005, 0x60006, 0x70007, 0x80008}},
        {"1:1;2:2;3:3;4:4;5:5;6:6;7:7;8:8;9:9", false, {}},
    };
    for (const Case& k : cases) {
        TokenUsbId ids[kTokenUsbIdMax] = {};
        // Preset to 99, so a failed parse must be seen to report 0 pairs instead of leaving the
        // old count.
        uint32_t n = 99;
        EXPECT_EQ(k.ok, ParseTokenUsbIds(k.text, ids, &n)) << k.text;
        ASSERT_EQ(k.pairs.size(), n) << k.text;
        for (uint32_t i = 0; i < n; ++i) {
            // Each parsed id is packed as vendor << 16 | product to compare with the table, e.g.
            // a5a6:6b01 gives 0xA5A66B01.
            EXPECT_EQ(k.pairs[i], static_cast<uint32_t>(ids[i].vendor) << 16 | ids[i].product) << k.text;
        }
    }
}

// A 32-byte label field holds either plain text or an InitTokenRecord. The cases show which record
// values are refused: SO tries of 16, user tries of 300, a label length of 17.
TEST(PklibHelpers, ReadsTheInitialisationLabelOrRecord) {
    // Builds the 32 bytes from a record with the rest zero. labelLength is set separately, so a
    // length may disagree with the text.
    auto record = [](uint32_t so, uint32_t user, const char* label, uint8_t length) {
        std::vector<uint8_t> b(32, 0);
        InitTokenRecord r = {};
        r.soTries = so;
        r.userTries = user;
        // strnlen stops at the field size, so a 16-character label fills the field with no NUL.
        memcpy(r.label, label, strnlen(label, sizeof(r.label)));
        r.labelLength = length;
        memcpy(b.data(), &r, sizeof(r));
        return b;
    };
    // Plain text padded to 32 bytes with the given byte, blank or NUL.
    auto text = [](const char* label, char pad) {
        std::vector<uint8_t> b(32, static_cast<uint8_t>(pad));
        memcpy(b.data(), label, strlen(label));
        return b;
    };
    // Starts as a valid record, then the next line makes its byte 31 non-zero. Read as text, it
    // yields the single byte 3 that starts the record (its SO tries), which a NUL then follows.
    std::vector<uint8_t> controlAfter = record(3, 5, "AB", 2);
    controlAfter[31] = 'x';  // not a record: the label as given (to its NUL)
    // Among the record cases, label length 0 takes the label up to its NUL ("EKEY"), length 3 cuts
    // "ABCDEF" to "ABC", and length 16 takes all 16 characters.
    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        uint32_t rv;
        std::string label;
        uint8_t so, user;
    } cases[] = {
        {"blank-padded label", text("NEW LABEL", ' '), 0, "NEW LABEL" + std::string(23, ' '), 0, 0},
        {"NUL-padded label", text("DVToken", 0), 0, "DVToken", 0, 0},
        {"all zero", std::vector<uint8_t>(32, 0), 0, "", 0, 0},
        {"record", record(3, 5, "XC TOKEN", 8), 0, "XC TOKEN", 3, 5},
        {"record, label to its NUL", record(15, 1, "EKEY", 0), 0, "EKEY", 15, 1},
        {"record, part of the label", record(0, 0, "ABCDEFGHIJKLMNOP", 16), 0, "ABCDEFGHIJKLMNOP", 0, 0},
        {"record, short length", record(2, 2, "ABCDEF", 3), 0, "ABC", 2, 2},
        {"record, SO tries 16", record(16, 5, "X", 1), kPklibBadArgument, "", 0, 0},
        {"record, user tries 300", record(5, 300, "X", 1), kPklibBadArgument, "", 0, 0},
        {"record, length 17", record(5, 5, "X", 17), kPklibBadArgument, "", 0, 0},
        {"bytes after the record", controlAfter, 0, "\x03", 0, 0},
    };
    for (const Case& k : cases) {
        PklibInitParams p = {};
        // Tries preset to 99 show that plain text sets them to 0 instead of leaving them.
        p.soTries = p.userTries = 99;
        ASSERT_EQ(k.rv, ReadInitTokenLabel(k.in.data(), &p)) << k.what;
        if (k.rv == 0) {
            // strnlen keeps a 16-byte label with no NUL from reading past the field.
            EXPECT_EQ(k.label, std::string(p.label, strnlen(p.label, sizeof(p.label)))) << k.what;
            EXPECT_EQ(k.so, p.soTries) << k.what;
            EXPECT_EQ(k.user, p.userTries) << k.what;
        }
    }
}

// The tries of a record become the new token's counters. With user tries 5 and SO tries 3, one
// wrong PIN leaves 4 and 2, which come back in the low bits of the wrong-PIN code.
TEST_F(Pklib, InitTokenTakesTheTriesOfTheRecord) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    PklibInitParams p = {};
    // Fields in order: SO tries, user tries, label, label length.
    InitTokenRecord r = {3, 5, "XC TOKEN", 8};
    uint8_t label[32] = {};
    memcpy(label, &r, sizeof(r));
    ASSERT_EQ(0u, ReadInitTokenLabel(label, &p));
    p.soPin = U(DVSIM_SO_PIN);
    p.soPinLength = 8;
    ASSERT_EQ(0u, PKLib_InitToken(c, &p));
    EXPECT_EQ(kTokenApiWrongPinBase | 4u, PKLib_Login(c, U("00000000"), 8, 0));
    EXPECT_EQ(kTokenApiWrongPinBase | 2u, PKLib_Login(c, U("00000000"), 8, 1));
    PklibTokenInfo info;
    ASSERT_EQ(0u, PKLib_GetTokenInfo(c, &info));
    EXPECT_EQ("XC TOKEN" + std::string(24, ' '), std::string(info.label, 32));
    // Without tries of its own the configured ones apply (6 and 8).
    p.soTries = p.userTries = 0;
    ASSERT_EQ(0u, PKLib_InitTokenEx(c, &p));
    // The configured user tries of 8 apply, so one wrong user PIN leaves 7.
    EXPECT_EQ(kTokenApiWrongPinBase | 7u, PKLib_Login(c, U("00000000"), 8, 0));
}

// The token answers a wrong PIN with its older code. PKLib_InitToken still turns that into
// kPklibPinIncorrect and changes no file, while login and PIN change pass kTokenApiLegacyWrongPin
// through unchanged.
TEST_F(Pklib, AWrongPinAnsweredAs160IsAWrongPin) {
    ASSERT_TRUE(dvsim::SetWrongPinAnswer(g_store, 0, true));
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    std::string before = dvsim::Dump(g_store, 0);
    PklibInitParams p = {};
    p.soPin = U("00000000");
    p.soPinLength = 8;
    EXPECT_EQ(kPklibPinIncorrect, PKLib_InitToken(c, &p));
    std::string after = dvsim::Dump(g_store, 0);
    // The dumps are compared from their first "file" onward, so only the file listing must match.
    EXPECT_EQ(before.substr(before.find("file")), after.substr(after.find("file")));
    EXPECT_EQ(kTokenApiLegacyWrongPin, PKLib_Login(c, U("00000000"), 8, 0));
    EXPECT_EQ(kTokenApiLegacyWrongPin, PKLib_SetPIN(c, 0, U("00000000"), 8, U("5555"), 4));
    EXPECT_EQ(0u, PKLib_Login(c, U(DVSIM_USER_PIN), 8, 0));
    // The last try still answers blocked.
    ASSERT_TRUE(dvsim::SetTries(g_store, 0, TOKEN_PKCS_APPLICATION, kTokenPinSo, 1));
    EXPECT_EQ(kPklibPinLocked, PKLib_Login(c, U("00000000"), 8, 1));
}

// A cache port that can open nothing.
class NoCachePort : public TokenCachePort {
public:
    TokenCacheRef* Open(const char*) override { return nullptr; }
    // Open never hands out a block, so any Close means the library released something it did not
    // get from this port.
    void Close(TokenCacheRef*) override { ADD_FAILURE() << "closed a cache it never gave"; }
    // Removals are accepted and ignored; the tests that use this port do not count them.
    void RemovePinCacheEntry(const char*) override {}
};

// The token in port 0 works without its shared cache: an object is made,
// then found and read at the next connection.
void UseTokenWithoutSharedCache(const std::string& what) {
    // Cleared so the search at the end sees only lines traced by this call.
    g_trace.clear();
    TokenDeviceContext* c = nullptr;
    ASSERT_EQ(0u, PKLib_OpenSlot(&c, 0x700)) << what;
    // The context still carries a cache: with no shared block from the port, the library binds the
    // token to a block of its own.
    ASSERT_NE(nullptr, c->cache) << what;
    ASSERT_EQ(0u, PKLib_Login(c, U(DVSIM_USER_PIN), 8, 0)) << what;
    // A public data object, every access byte 0, holding "kept". Closing and reopening before the
    // search checks that the object outlives the connection that made it.
    PklibObject o = {kObjTypeData, U("kept"), 4, 0, 0, 0, 0};
    uint32_t h = 0;
    ASSERT_EQ(0u, PKLib_CreateObject(c, &h, &o)) << what;
    ASSERT_EQ(0u, PKLib_CloseSlot(&c));
    ASSERT_EQ(0u, PKLib_OpenSlot(&c, 0x700)) << what;
    uint32_t handles[4];
    uint32_t count = 4;
    ASSERT_EQ(0u, PKLib_FindObjects(c, handles, &count, -1, 0)) << what;
    EXPECT_EQ(1u, count) << what;
    uint8_t value[16];
    uint32_t n = sizeof(value);
    ASSERT_EQ(0u, PKLib_ReadObject(c, h, value, &n)) << what;
    EXPECT_EQ("kept", std::string(reinterpret_cast<char*>(value), n)) << what;
    EXPECT_EQ(0u, PKLib_CloseSlot(&c));
    // The library must also have traced that the cache could not be opened; any line containing
    // the phrase counts.
    bool noted = false;
    for (const std::string& line : g_trace) {
        noted = noted || line.find("cannot be opened") != std::string::npos;
    }
    EXPECT_TRUE(noted) << what;
}

// The first pass uses a port that opens nothing. Under Windows three more passes make the shared
// cache itself unusable, each on a token whose serial contains this process id, so the kernel
// object names do not clash with other runs.
TEST_F(Pklib, WorksWhenItsCacheCannotBeOpened) {
    NoCachePort none;
    PklibSettings s = TestSettings();
    ASSERT_EQ(0u, PKLib_InitializeWith(&s, &g_api, &none));
    UseTokenWithoutSharedCache("a port that opens nothing");
    PKLib_Finalize();
#if defined(_WIN32)
    // The shared cache itself: a serial that cannot name a kernel object,
    // and a mapping of the cache's name made first by someone else.
    enum Plant { kNothing, kDenied, kSmaller };
    struct {
        char tag;
        Plant plant;
        const char* what;
    } const cases[] = {
        {' ', kNothing, "a serial with a blank"},
        {'D', kDenied, "a mapping whose DACL denies this process"},
        {'S', kSmaller, "a smaller mapping of that name"},
    };
    for (const auto& c : cases) {
        char serial[32];
        // DVTK, the tag and the process id in 11 digits: 4 + 1 + 11 = 16 characters, the full
        // serial field.
        snprintf(serial, sizeof(serial), "DVTK%c%011lu", c.tag, static_cast<unsigned long>(GetCurrentProcessId()));
        ASSERT_TRUE(dvsim::InitToken(g_store, 0, "pkcs", serial));
        HANDLE planted = nullptr;
        uint8_t* view = nullptr;
        // 4096 bytes for the smaller case, else exactly kCacheSize, so only the size or the DACL
        // differs from what the library expects.
        uint32_t size = c.plant == kSmaller ? 4096u : static_cast<uint32_t>(kCacheSize);
        if (c.plant != kNothing) {
            char mutexName[128], mappingName[128];
            // The library's own naming function gives the mapping the exact name the library will
            // try.
            ASSERT_EQ(1, TokenCacheNames(serial, mutexName, mappingName, sizeof(mappingName)));
            SECURITY_DESCRIPTOR sd;
            ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
            ACL acl;
            ASSERT_TRUE(InitializeAcl(&acl, sizeof(acl), ACL_REVISION));  // no entry: nobody is let in
            // kDenied installs the empty ACL. kSmaller passes a null DACL, which Windows treats as
            // granting everyone access.
            ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, c.plant == kDenied ? &acl : nullptr, FALSE));
            SECURITY_ATTRIBUTES sa = {sizeof(sa), &sd, FALSE};
            planted = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, size, mappingName);
            ASSERT_NE(nullptr, planted) << c.what;
            view = static_cast<uint8_t*>(MapViewOfFile(planted, FILE_MAP_WRITE, 0, 0, size));
            ASSERT_NE(nullptr, view);
            // Filled with 0x5A, so any write by the library shows in the comparison after the run.
            memset(view, 0x5A, size);
            if (c.plant == kDenied) {
                // Confirms that the planted DACL really refuses this process; otherwise the case
                // would not test a denial.
                HANDLE again = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, mappingName);
                EXPECT_EQ(nullptr, again) << "the system let this process in";
                EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
                if (again != nullptr) {
                    CloseHandle(again);
                }
            }
        }
        Start();
        UseTokenWithoutSharedCache(c.what);
        PKLib_Finalize();
        if (view != nullptr) {
            // Another's block is never written.
            EXPECT_EQ(std::vector<uint8_t>(size, 0x5A), std::vector<uint8_t>(view, view + size)) << c.what;
            UnmapViewOfFile(view);
        }
        if (planted != nullptr) {
            CloseHandle(planted);
        }
    }
#endif
}

#if defined(_WIN32)
// Two processes on one token make objects in turn, this one through the
// shared cache and a peer bound to a block of its own (its cache port
// opens nothing, and its copy of the directory dates from its connection):
// neither takes a directory slot or a file id that the other took, and
// every object of both reads back as written, as a third process that
// reads the token itself finds them.
TEST_F(Pklib, AWriterWithItsOwnCopyAndASharerTakeNothingOfEachOther) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(0u, PKLib_Login(c, U(DVSIM_USER_PIN), 8, 0));
    // The process id makes the event names unique to this run. Both events auto-reset, so each
    // SetEvent hands over exactly one turn.
    const std::string pid = std::to_string(GetCurrentProcessId());
    HANDLE peerTurn = CreateEventA(nullptr, FALSE, FALSE, ("Local\\pklib_peer_turn_" + pid).c_str());
    HANDLE ourTurn = CreateEventA(nullptr, FALSE, FALSE, ("Local\\pklib_test_turn_" + pid).c_str());
    ASSERT_TRUE(peerTurn != nullptr && ourTurn != nullptr);
    const int kRounds = 3;
    wintest::Process writer;
    // The peer signals ourTurn once it is connected and logged in, before it makes anything.
    ASSERT_TRUE(writer.Start("test_pklib.exe", "private-peer write " + std::to_string(kRounds) + " " + pid, true));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ourTurn, 60000)) << "the peer did not connect";
    std::multiset<std::string> expected;
    // Each round this process makes shared-i through the shared cache, then hands the turn to the
    // peer, which makes own-i and hands it back. With kRounds 3, six objects are expected.
    for (int i = 0; i < kRounds; ++i) {
        const std::string value = "shared-" + std::to_string(i);
        PklibObject o = {kObjTypeData, U(value.c_str()), static_cast<uint16_t>(value.size()), 0, 0, 0, 0};
        uint32_t h = 0;
        EXPECT_EQ(0u, PKLib_CreateObject(c, &h, &o)) << value;
        expected.insert(value);
        expected.insert("own-" + std::to_string(i));
        SetEvent(peerTurn);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ourTurn, 60000)) << "the peer's round " << i;
    }
    // Exit code 0 means every create of the peer succeeded; PrivatePeer returns 10 + i when round
    // i's create fails.
    EXPECT_EQ(0, writer.Wait(60000));
    const std::string listing = wintest::TempPath("pklib_peer_listing.txt");
    DeleteFileA(listing.c_str());
    wintest::Process reader;
    // A third process reads the token itself and lists every value, one per line. The multiset
    // comparison ignores order but counts duplicates.
    ASSERT_TRUE(reader.Start("test_pklib.exe", "private-peer read " + listing, true));
    ASSERT_EQ(0, reader.Wait(60000));
    std::multiset<std::string> found;
    for (const std::string& line : wintest::ReadLines(listing)) {
        found.insert(line);
    }
    EXPECT_EQ(expected, found);
    DeleteFileA(listing.c_str());
    CloseHandle(peerTurn);
    CloseHandle(ourTurn);
    EXPECT_EQ(0u, PKLib_CloseSlot(&c));
}
#endif

#if defined(_WIN32)
// Another process destroys an object (from a block of its own, so this
// process's copy of the directory still lists it): this process's write
// through its old handle is refused and makes nothing.
TEST_F(Pklib, AWriteToAnObjectAnotherProcessDestroyedIsRefused) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(0u, PKLib_Login(c, U(DVSIM_USER_PIN), 8, 0));
    PklibObject o = {kObjTypeData, U("doomed"), 6, 0, 0, 0, 0};
    uint32_t h = 0;
    ASSERT_EQ(0u, PKLib_CreateObject(c, &h, &o));
    wintest::Process destroyer;
    ASSERT_TRUE(destroyer.Start("test_pklib.exe", "private-peer destroy", true));
    ASSERT_EQ(0, destroyer.Wait(60000));
    // The destroyer has already exited, so the object is gone from the token while this process
    // still holds handle h.
    EXPECT_EQ(kPklibBadObject, PKLib_WriteObject(c, h, U("written"), 7));
    uint32_t handles[8];
    uint32_t count = 8;
    // The search afterwards finds no object, so the refused write left no entry behind.
    ASSERT_EQ(0u, PKLib_FindObjects(c, handles, &count, -1, 0));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, PKLib_CloseSlot(&c));
}
#endif

// An empty PIN is out of range for both types, and a type of 2 is refused. A wrong PIN goes to the
// token; once a PIN has logged in, this process keeps it.
TEST_F(Pklib, LogsInWithThisProcessesPin) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(kPklibPinLenRange, PKLib_Login(c, nullptr, 0, 0));
    EXPECT_EQ(kPklibPinLenRange, PKLib_Login(c, U(""), 0, 1));
    // Type 0 is the user and 1 the SO, as the SO login further down shows.
    EXPECT_EQ(kPklibBadArgument, PKLib_Login(c, U(DVSIM_USER_PIN), 8, 2));
    EXPECT_EQ(kTokenApiWrongPinBase | 13u, PKLib_Login(c, U("00000000"), 8, 0));
    EXPECT_EQ(0u, PKLib_Login(c, U(DVSIM_USER_PIN), L(DVSIM_USER_PIN), 0));
    // Another PIN than this process's: refused without asking the token,
    // and forgotten, so the next try goes to the token.
    EXPECT_TRUE(dvsim::ResetCallCounts(g_store, 0));
    EXPECT_EQ(kPklibPinMismatch, PKLib_Login(c, U("99999999"), 8, 0));
    EXPECT_EQ(0u, dvsim::CallCount(g_store, 0, kOrdVerifyPin));
    EXPECT_EQ(kTokenApiWrongPinBase | 13u, PKLib_Login(c, U("99999999"), 8, 0));
    EXPECT_EQ(0u, PKLib_Login(c, U(DVSIM_USER_PIN), L(DVSIM_USER_PIN), 0));
    // The SO logs in with its own PIN; the user PIN this process keeps does not stand in its way.
    EXPECT_EQ(0u, PKLib_Login(c, U(DVSIM_SO_PIN), L(DVSIM_SO_PIN), 1));
    // With the user tries set to 0, a fresh connection reports the PIN locked even for the right
    // PIN.
    ASSERT_TRUE(dvsim::SetTries(g_store, 0, TOKEN_PKCS_APPLICATION, kTokenPinUser, 0));
    PKLib_CloseSlot(&c);
    c = Open();
    EXPECT_EQ(kPklibPinLocked, PKLib_Login(c, U(DVSIM_USER_PIN), L(DVSIM_USER_PIN), 0));
}

// With dontNeedPin set and the fixture's user PIN as the configured default, a user login without
// a PIN presents that PIN. An SO login without one is still out of range.
TEST_F(Pklib, NoPinModePresentsTheConfiguredPin) {
    PklibSettings s = TestSettings();
    s.dontNeedPin = 1;
    strcpy(s.defaultUserPin, DVSIM_USER_PIN);
    Start(s);
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0u, PKLib_Login(c, nullptr, 0, 0));
    EXPECT_EQ(kPklibPinLenRange, PKLib_Login(c, nullptr, 0, 1));
}

// SetPIN needs the old PIN of type 0 or 1, and InitPIN resets the user PIN with the SO PIN; each
// new PIN logs in at once. With the SO tries at 0, both are refused as locked after reconnecting.
TEST_F(Pklib, ChangesAndResetsPins) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    // A type of 2 is refused before the one-byte PINs are judged.
    EXPECT_EQ(kPklibBadPinType, PKLib_SetPIN(c, 2, U("1"), 1, U("2"), 1));
    EXPECT_EQ(kPklibPinLenRange, PKLib_SetPIN(c, 0, U(""), 0, U("5555"), 4));
    EXPECT_EQ(kTokenApiWrongPinBase | 13u, PKLib_SetPIN(c, 0, U("00000000"), 8, U("5555"), 4));
    EXPECT_EQ(0u, PKLib_SetPIN(c, 0, U(DVSIM_USER_PIN), L(DVSIM_USER_PIN), U("5555"), 4));
    EXPECT_EQ(0u, PKLib_Login(c, U("5555"), 4, 0));
    EXPECT_EQ(kTokenApiWrongPinBase | 13u, PKLib_InitPIN(c, U("00000000"), 8, U("7777"), 4));
    // A null new PIN of length 0 is refused as out of range.
    EXPECT_EQ(kPklibPinLenRange, PKLib_InitPIN(c, U(DVSIM_SO_PIN), L(DVSIM_SO_PIN), nullptr, 0));
    EXPECT_EQ(0u, PKLib_InitPIN(c, U(DVSIM_SO_PIN), L(DVSIM_SO_PIN), U("7777"), 4));
    EXPECT_EQ(0u, PKLib_Login(c, U("7777"), 4, 0));
    EXPECT_EQ(0u, PKLib_SetPIN(c, 1, U(DVSIM_SO_PIN), L(DVSIM_SO_PIN), U("13572468"), 8));
    EXPECT_EQ(0u, PKLib_Login(c, U("13572468"), 8, 1));
    ASSERT_TRUE(dvsim::SetTries(g_store, 0, TOKEN_PKCS_APPLICATION, kTokenPinSo, 0));
    // Reconnecting so the changed tries counter is read from the token.
    PKLib_CloseSlot(&c);
    c = Open();
    EXPECT_EQ(kPklibPinLocked, PKLib_SetPIN(c, 1, U("13572468"), 8, U("1"), 1));
    EXPECT_EQ(kPklibPinLocked, PKLib_InitPIN(c, U("13572468"), 8, U("1"), 1));
}

// Blocks of this process, and a record of the PIN-cache entries removed.
class RemovalRecorder : public TokenCachePort {
public:
    // Opens and closes through this process's local port, so the token keeps a working block while
    // removals are only recorded.
    TokenCacheRef* Open(const char* serial) override { return LocalTokenCachePort()->Open(serial); }
    void Close(TokenCacheRef* ref) override { LocalTokenCachePort()->Close(ref); }
    // Records the serial instead of removing anything; the test reads the vector.
    void RemovePinCacheEntry(const char* serial) override { removed.push_back(serial); }
    std::vector<std::string> removed;
};

// Only a new user PIN removes the token's PIN-cache entry, whether set by SetPIN type 0 or by
// InitPIN. A login, a failed change, an SO PIN change and a wrong SO PIN remove nothing.
TEST_F(Pklib, ANewUserPinRemovesTheTokensPinCacheEntry) {
    RemovalRecorder port;
    PklibSettings s = TestSettings();
    ASSERT_EQ(0u, PKLib_InitializeWith(&s, &g_api, &port));
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    const std::string serial = dvsim::Serial(g_store, 0);
    // The SO row sets the SO PIN to itself, so later rows can still use it.
    const uint8_t* so = U(DVSIM_SO_PIN);
    const uint32_t soLength = L(DVSIM_SO_PIN);
    // In order; each row states the removals counted after it.
    struct {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t expected;
        size_t removed;
    } const rows[] = {
        {"login", [&] { return PKLib_Login(c, U(DVSIM_USER_PIN), L(DVSIM_USER_PIN), 0); }, 0u, 0},
        {"wrong old user PIN", [&] { return PKLib_SetPIN(c, 0, U("00000000"), 8, U("55556666"), 8); },
         kTokenApiWrongPinBase | 13u, 0},
        {"user PIN changed",
         [&] { return PKLib_SetPIN(c, 0, U(DVSIM_USER_PIN), L(DVSIM_USER_PIN), U("55556666"), 8); }, 0u, 1},
        {"SO PIN changed", [&] { return PKLib_SetPIN(c, 1, so, soLength, so, soLength); }, 0u, 1},
        {"wrong SO PIN for InitPIN", [&] { return PKLib_InitPIN(c, U("00000000"), 8, U("77778888"), 8); },
         kTokenApiWrongPinBase | 13u, 1},
        {"user PIN set by the SO", [&] { return PKLib_InitPIN(c, so, soLength, U("77778888"), 8); }, 0u, 2},
    };
    // The rows run in order against one context and check the running count of removals: 1 after
    // the first user change, still 1 after the SO rows, 2 after InitPIN.
    for (const auto& r : rows) {
        EXPECT_EQ(r.expected, r.call()) << r.what;
        EXPECT_EQ(r.removed, port.removed.size()) << r.what;
    }
    // Every removal names this token's serial.
    for (const std::string& removed : port.removed) {
        EXPECT_EQ(serial, removed);
    }
    PKLib_Finalize();
}

// PKLib_InitToken checks the SO PIN before writing. Four calls with a wrong SO PIN fail without
// touching a file or broadcasting. With the right PIN it writes a fresh header and an empty
// directory, and broadcasts once.
TEST_F(Pklib, InitTokenChecksTheSoPinFirst) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    std::string before = dvsim::Dump(g_store, 0);
    PklibInitParams p = {};
    p.soPin = U("00000000");
    p.soPinLength = 8;
    strcpy(p.label, "NEW LABEL");
    // Null parameters are refused outright.
    EXPECT_EQ(kPklibBadArgument, PKLib_InitToken(c, nullptr));
    EXPECT_EQ(kPklibPinIncorrect, PKLib_InitToken(c, &p));
    EXPECT_EQ(kPklibPinIncorrect, PKLib_InitTokenEx(c, &p));
    EXPECT_EQ(kPklibPinIncorrect, PKLib_BlankToken(c, U("00000000"), 8));
    std::string after = dvsim::Dump(g_store, 0);
    // Only the SO tries changed: every file is as it was.
    EXPECT_EQ(before.substr(before.find("file")), after.substr(after.find("file")));
    p.soPinLength = 0;
    EXPECT_EQ(kPklibPinLenRange, PKLib_InitToken(c, &p));
    EXPECT_EQ(0u, g_broadcasts);

    p.soPin = U(DVSIM_SO_PIN);
    p.soPinLength = 8;
    ASSERT_EQ(0u, PKLib_InitToken(c, &p));
    EXPECT_EQ(1u, g_broadcasts);
    uint8_t header[64];
    char label[32];
    memset(label, ' ', sizeof(label));
    memcpy(label, "NEW LABEL", 9);
    // The expected header comes from the library's own builder, fed the test settings and the
    // label padded with blanks to 32 bytes, then compared byte for byte.
    BuildDirectoryHeader(TestSettings(), label, header);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 64), TokenFile(0, kPklibHeaderFile));
    // objectNumMax 32 entries of 18 bytes each: 576 zero bytes, every entry unused.
    EXPECT_EQ(std::vector<uint8_t>(32 * 18, 0), TokenFile(0, kPklibDirectoryFile));
    // Bytes 42 to 45 hold the token flags little-endian, giving 0x88040D.
    EXPECT_EQ(0x88040Du, header[42] | header[43] << 8 | header[44] << 16 | static_cast<uint32_t>(header[45]) << 24);
    // The configured default is the initial user PIN; changing it clears
    // the to-be-changed flag.
    EXPECT_EQ(0u, PKLib_Login(c, U("24681357"), 8, 0));
    PklibTokenInfo info;
    ASSERT_EQ(0u, PKLib_GetTokenInfo(c, &info));
    EXPECT_EQ("NEW LABEL" + std::string(23, ' '), std::string(info.label, 32));
    EXPECT_EQ(0x88040Du, info.flags);
    EXPECT_EQ(0u, PKLib_SetPIN(c, 0, U("24681357"), 8, U(DVSIM_USER_PIN), 8));
    ASSERT_EQ(0u, PKLib_GetTokenInfo(c, &info));
    // After the user PIN changes, bit 0x080000 is cleared: 0x88040D becomes 0x80040D, both in the
    // info and in bytes 42 to 44 of the header file.
    EXPECT_EQ(0x80040Du, info.flags);
    EXPECT_EQ(0x80040Du, TokenFile(0, kPklibHeaderFile)[42] | TokenFile(0, kPklibHeaderFile)[43] << 8 |
                             TokenFile(0, kPklibHeaderFile)[44] << 16);

    EXPECT_EQ(kPklibBadArgument, PKLib_SetTokenLabel(c, 2, "X", 1));
    // Type 1 sets the label. It lands in header bytes 10 to 41, blank-padded to 32; type 2 was
    // refused.
    ASSERT_EQ(0u, PKLib_SetTokenLabel(c, 1, "RELABELLED", 10));
    std::vector<uint8_t> file = TokenFile(0, kPklibHeaderFile);
    EXPECT_EQ("RELABELLED" + std::string(22, ' '), std::string(file.begin() + 10, file.begin() + 42));

    // With the SO tries at 0, reinitialising is refused as locked.
    ASSERT_TRUE(dvsim::SetTries(g_store, 0, TOKEN_PKCS_APPLICATION, kTokenPinSo, 0));
    EXPECT_EQ(kPklibPinLocked, PKLib_InitToken(c, &p));
}

// InitTokenEx with both PINs formats the token once and sends no broadcast, unlike
// PKLib_InitToken. The label stays all blanks, and BlankToken with the SO PIN removes even the
// header file.
TEST_F(Pklib, InitTokenExFormatsAndBlankErases) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    PklibInitParams p = {};
    p.soPin = U(DVSIM_SO_PIN);
    p.soPinLength = 8;
    p.userPin = U(DVSIM_USER_PIN);
    p.userPinLength = 8;
    ASSERT_EQ(0u, PKLib_InitTokenEx(c, &p));
    EXPECT_EQ(1u, dvsim::CallCount(g_store, 0, kOrdFormat));
    EXPECT_EQ(0u, g_broadcasts);
    EXPECT_EQ(0u, PKLib_Login(c, U(DVSIM_USER_PIN), 8, 0));
    std::vector<uint8_t> file = TokenFile(0, kPklibHeaderFile);
    EXPECT_EQ(std::string(32, ' '), std::string(file.begin() + 10, file.begin() + 42));
    ASSERT_EQ(0u, PKLib_BlankToken(c, U(DVSIM_SO_PIN), 8));
    std::vector<uint8_t> none;
    EXPECT_FALSE(dvsim::ReadTokenFile(g_store, 0, TOKEN_PKCS_APPLICATION, kPklibHeaderFile, &none));
}

TEST_F(Pklib, RandomAndSymmetricOperations) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    uint8_t a[32] = {}, b[32] = {};
    // Two 32-byte random draws must differ, and a null buffer is refused.
    ASSERT_EQ(0u, PKLib_GenerateRandom(c, a, sizeof(a)));
    ASSERT_EQ(0u, PKLib_GenerateRandom(c, b, sizeof(b)));
    EXPECT_NE(0, memcmp(a, b, sizeof(a)));
    EXPECT_EQ(kPklibBadArgument, PKLib_GenerateRandom(c, nullptr, 4));

    // Fixed key, IV and input, so OpenSSL can compute the same result.
    uint8_t key[16], iv[16], in[32], out[32], back[32];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<uint8_t>(i * 7 + 1);
        iv[i] = static_cast<uint8_t>(0xF0 - i);
    }
    for (int i = 0; i < 32; ++i) {
        in[i] = static_cast<uint8_t>(i);
    }
    uint32_t n = sizeof(out);
    // Algorithm 19 is refused. Algorithm 17 with a 16-byte key turns 32 input bytes into exactly
    // 32, with no padding added.
    EXPECT_EQ(kPklibBadArgument, PKLib_SymEncrypt(c, 19, kTokenModeCbc, key, 16, iv, in, 32, out, &n));
    ASSERT_EQ(0u, PKLib_SymEncrypt(c, 17, kTokenModeCbc, key, 16, iv, in, 32, out, &n));
    ASSERT_EQ(32u, n);
    // OpenSSL's AES-128-CBC as the oracle.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t expect[48];
    int len = 0;
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv));
    // Padding off, so 32 input bytes give exactly the 32 bytes compared; no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx, expect, &len, in, 32));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(0, memcmp(expect, out, 32));
    n = sizeof(back);
    // Decrypting with the same key and IV must give back the input.
    ASSERT_EQ(0u, PKLib_SymDecrypt(c, 17, kTokenModeCbc, key, 16, iv, out, 32, back, &n));
    EXPECT_EQ(0, memcmp(in, back, 32));
}

// With the device locked, file 0x6001 of 8 bytes is created, selected, written, finished, read
// back and deleted, after which selecting it fails.
TEST_F(Pklib, ThinWrappersReachTheTokenFiles) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0u, PKLib_Login(c, U(DVSIM_USER_PIN), 8, 0));
    TokenApiHandle h = c->handle;
    // 0xFFFFFFFF as the lock's time limit.
    ASSERT_EQ(0u, LockDevice(h, 0xFFFFFFFFu));
    EXPECT_EQ(0u, CreateTokenFile(h, 0x6001, 8, 0, 2, 2));
    EXPECT_EQ(0u, SelectTokenFile(h, 0x6001));
    EXPECT_EQ(0u, WriteTokenFile(h, U("abcdefgh"), 0, 8));
    EXPECT_EQ(0u, FinishTokenFile(h, 0x6001));
    uint8_t back[8];
    EXPECT_EQ(0u, ReadTokenFile(h, back, 0, 8));
    EXPECT_EQ(0, memcmp(back, "abcdefgh", 8));
    // Offset 4 plus length 8 reaches byte 12 of an 8-byte file, so the read is refused.
    EXPECT_EQ(kTokenApiBeyondEnd, ReadTokenFile(h, back, 4, 8));
    EXPECT_EQ(0u, DeleteTokenFile(h, 0x6001));
    EXPECT_EQ(kTokenApiAbsent, SelectTokenFile(h, 0x6001));
    EXPECT_EQ(0u, UnlockDevice(h));
    // Registering 5 with flag 0 and then with 1 succeeds; registering 5 with 1 a second time
    // returns -1.
    EXPECT_EQ(0, PKLib_RegisterNotify(5, 0));
    EXPECT_EQ(0, PKLib_RegisterNotify(5, 1));
    EXPECT_EQ(-1, PKLib_RegisterNotify(5, 1));
}

// Removal, return and exchange of the token in port 0. Each is found by PklibEventDetect and then
// reported once by PKLib_WaitSlotEvent as a slot id and a presence flag.
TEST_F(Pklib, ReconcilesRemovalReturnAndExchange) {
    Start();
    TokenDeviceContext* c = Open();
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(0u, PKLib_Login(c, U(DVSIM_USER_PIN), 8, 0));
    uint16_t id = 0;
    uint32_t present = 9;
    // Preset to 9 and true, so the calls are seen to write them.
    bool changed = true;
    EXPECT_EQ(0u, PklibEventDetect(&changed));
    EXPECT_FALSE(changed);
    // Nothing has happened yet, so no event arrives within the wait.
    EXPECT_EQ(kPklibNoEvent, PKLib_WaitSlotEvent(1, &id, &present));

    ASSERT_TRUE(dvsim::Unplug(g_store, 0));
    // The removal is detected once, broadcast once and traced with slot and serial, and the
    // context's handle is zeroed.
    EXPECT_EQ(0u, PklibEventDetect(&changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(1u, g_broadcasts);
    bool traced = false;
    for (const std::string& line : g_trace) {
        traced = traced || line == "PklibEvent remove slotid = 700,SN=DVTK100100000001";
    }
    EXPECT_TRUE(traced);
    EXPECT_EQ(0u, c->handle);
    EXPECT_EQ(0u, PKLib_WaitSlotEvent(1, &id, &present));
    EXPECT_EQ(0x700, id);
    EXPECT_EQ(0u, present);
    // The event was consumed, so asking again finds none.
    EXPECT_EQ(kPklibNoEvent, PKLib_WaitSlotEvent(1, &id, &present));

    ASSERT_TRUE(dvsim::Plug(g_store, 0));
    EXPECT_EQ(0u, PklibEventDetect(&changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(0u, PKLib_WaitSlotEvent(1, &id, &present));
    EXPECT_EQ(0x700, id);
    EXPECT_EQ(1u, present);
    c = Open();
    ASSERT_NE(nullptr, c);
    // This process forgot the PIN with the removal: any right PIN logs in.
    EXPECT_EQ(0u, PKLib_Login(c, U(DVSIM_USER_PIN), 8, 0));

    // Another token in the same port: found by its serial.
    ASSERT_TRUE(dvsim::Exchange(g_store, 0, ""));
    // Read after the exchange: the port now holds a token with a new serial, which the reopened
    // context and its token info must report.
    std::string serial = dvsim::Serial(g_store, 0);
    EXPECT_EQ(0u, PklibEventDetect(&changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(0u, PKLib_WaitSlotEvent(1, &id, &present));
    EXPECT_EQ(0x700, id);
    EXPECT_EQ(1u, present);
    c = Open();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(serial, c->serial);
    PklibTokenInfo info;
    ASSERT_EQ(0u, PKLib_GetTokenInfo(c, &info));
    EXPECT_EQ(serial, std::string(info.serial, 16));
}


// ---- Objects ----

void AddRecord(std::vector<uint8_t>* blob, uint32_t type, const std::vector<uint8_t>& value) {
    for (uint32_t v : {type, static_cast<uint32_t>(value.size())}) {
        for (int i = 0; i < 4; ++i) {
            blob->push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    blob->insert(blob->end(), value.begin(), value.end());
}

// Four bytes little-endian, e.g. 2 gives 02 00 00 00.
std::vector<uint8_t> U32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The directory file as stored, 18 bytes per entry.
std::vector<uint8_t> Directory(uint32_t n) {
    return TokenFile(n, kPklibDirectoryFile);
}

// True when the file exists in the store; its content goes to out when one is given.
bool FileOnToken(uint32_t n, uint16_t id, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> tmp;
    return dvsim::ReadTokenFile(g_store, n, TOKEN_PKCS_APPLICATION, id, out != nullptr ? out : &tmp);
}

// Every entry free or in use with its files; no object file without an
// entry; no temporary copy. Key files do not read back, so a key id is
// checked only through the key-file rule of the stand-in's dump.
void ExpectConsistent(uint32_t n, const std::string& what) {
    std::vector<uint8_t> dir = Directory(n);
    // One flag for each id from 0x5000 to 0x50F5, 246 in all, set when an entry in use names it.
    std::vector<bool> referenced(0xF6, false);
    // Walks whole 18-byte entries. All-zero entries were never used and all-0xFF ones were freed,
    // so both are skipped.
    for (size_t i = 0; i + 18 <= dir.size(); i += 18) {
        const uint8_t* e = dir.data() + i;
        bool zero = true, ff = true;
        for (int k = 0; k < 18; ++k) {
            zero = zero && e[k] == 0;
            ff = ff && e[k] == 0xFF;
        }
        if (zero || ff) {
            continue;
        }
        // Byte 1 is 1 in every entry in use.
        EXPECT_EQ(1, e[1]) << what << " entry " << i / 18;
        // Attribute file id, key file id and attribute length are little-endian words at bytes 6,
        // 8 and 10. In the first object test, bytes 00 50 and 0C 00 give file 0x5000 holding 12
        // bytes.
        uint16_t attr = static_cast<uint16_t>(e[6] | e[7] << 8);
        uint16_t key = static_cast<uint16_t>(e[8] | e[9] << 8);
        uint16_t attrLength = static_cast<uint16_t>(e[10] | e[11] << 8);
        for (uint16_t id : {attr, key}) {
            if (id >= 0x5000 && id <= 0x50F5) {
                referenced[id - 0x5000] = true;
            }
        }
        std::vector<uint8_t> content;
        if (attr != 0) {
            EXPECT_TRUE(FileOnToken(n, attr, &content)) << what;
            EXPECT_EQ(attrLength, content.size()) << what;
        }
    }
    // An id counts as present if it reads back, or if the dump lists "file " followed by its hex
    // id in either case.
    std::string dump = dvsim::Dump(g_store, n);
    for (uint32_t id = 0x5000; id <= 0x50F5; ++id) {
        char name[16];
        snprintf(name, sizeof(name), "%04X", id);
        char lower[16];
        snprintf(lower, sizeof(lower), "%04x", id);
        bool exists = FileOnToken(n, static_cast<uint16_t>(id)) || dump.find(std::string("file ") + name) != std::string::npos ||
                      dump.find(std::string("file ") + lower) != std::string::npos;
        if (!referenced[id - 0x5000]) {
            EXPECT_FALSE(exists) << what << " orphan file " << name;
        }
    }
    // No temporary copy may remain once the directory is repaired.
    EXPECT_FALSE(FileOnToken(n, kPklibTempFile)) << what;
}

// A public record is 4 header bytes, the modulus and a 3-byte exponent. A private record is 7
// header bytes and five parts of equal length. Both builders apply the same limits on the modulus
// size.
TEST(PklibRecords, BuildsAndChecksKeyRecords) {
    std::vector<uint8_t> blob;
    AddRecord(&blob, kAttrKeyType, U32(0));
    AddRecord(&blob, kAttrModulus, std::vector<uint8_t>(256, 0xA5));
    AddRecord(&blob, kAttrPublicExponent, {0x03});
    AddRecord(&blob, kAttrPrivateExponent, std::vector<uint8_t>(256, 0x11));
    std::vector<BlobRecord> records;
    ASSERT_TRUE(ParseAttributeBlob(blob.data(), blob.size(), &records));
    std::vector<uint8_t> record;
    ASSERT_EQ(0u, BuildPublicKeyRecord(records, &record));
    // 4 + 256 + 3 = 263 bytes: the 256-byte modulus and the exponent 0x03 right-aligned in three
    // bytes.
    ASSERT_EQ(4u + 256 + 3, record.size());
    EXPECT_EQ(0, record[2]);  // 256 bytes
    EXPECT_EQ(3, record[3]);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 3}), std::vector<uint8_t>(record.end() - 3, record.end()));
    EXPECT_TRUE(PublicKeyRecordValid(record.data(), record.size()));
    // One byte short, the record fails the check.
    EXPECT_FALSE(PublicKeyRecordValid(record.data(), record.size() - 1));
    std::vector<uint8_t> back;
    // Converting back yields only modulus and exponent records, the exponent keeping its padded
    // form 00 00 03.
    ASSERT_TRUE(PublicKeyRecordToBlob(record.data(), record.size(), &back));
    std::vector<uint8_t> expect;
    AddRecord(&expect, kAttrModulus, std::vector<uint8_t>(256, 0xA5));
    AddRecord(&expect, kAttrPublicExponent, {0, 0, 3});
    EXPECT_EQ(expect, back);
    // The private exponent never stays in an attribute file.
    const uint32_t parts[] = {0x123, 0x124, 0x125, 0x126, 0x127, 0x128};
    // Removing types 0x123 to 0x128 drops the private exponent and leaves key type, modulus and
    // public exponent: 3 of 4 records.
    std::vector<uint8_t> stripped = StripAttributes(records, parts, 6);
    std::vector<BlobRecord> left;
    ASSERT_TRUE(ParseAttributeBlob(stripped.data(), stripped.size(), &left));
    EXPECT_EQ(3u, left.size());

    // Parts 0x124 to 0x128 of equal length, the last one byte short: 7 + 5 × 64 = 327 and 7 + 5 ×
    // 128 = 647 bytes.
    for (uint32_t partLength : {64u, 128u}) {
        std::vector<uint8_t> pri;
        AddRecord(&pri, kAttrKeyType, U32(0));
        for (uint32_t t = 0x124; t <= 0x128; ++t) {
            AddRecord(&pri, t, std::vector<uint8_t>(partLength - (t == 0x128 ? 1 : 0), static_cast<uint8_t>(t)));
        }
        ASSERT_TRUE(ParseAttributeBlob(pri.data(), pri.size(), &records));
        ASSERT_EQ(0u, BuildPrivateKeyRecord(records, &record));
        EXPECT_EQ(partLength == 64 ? 327u : 647u, record.size());
        EXPECT_TRUE(PrivateKeyRecordValid(record.data(), record.size()));
        // The last part starts at 7 + 4 × partLength (263 for 64), and its first byte is the zero
        // added on the left.
        EXPECT_EQ(0, record[7 + 5 * partLength - partLength]);  // the short coefficient, right-aligned
    }
    // Bounds: a record that runs beyond the blob is refused.
    std::vector<uint8_t> bad = blob;
    // Byte 4 is the low byte of the first record's length, raised from 4 to 255. The walk then
    // lands inside the 0xA5 modulus bytes, whose header reads as a length far past the 549-byte
    // blob.
    bad[4] = 0xFF;
    EXPECT_FALSE(ParseAttributeBlob(bad.data(), bad.size(), &records));

    // Modulus bits are taken whole: a value beyond a 256-byte modulus, or
    // beyond 64 bits, is refused instead of shrinking to some small size.
    struct {
        std::vector<uint8_t> bits;
        uint32_t expect;
    } const sizes[] = {
        {{0x18, 0, 0, 0, 0, 0, 0x01, 0x00}, kPklibFailed},  // 0x0001000000000018
        {{0x08, 0x08, 0, 0}, kPklibFailed},                 // 2056 bits, 257 bytes
        {{0x00, 0x04, 0, 0, 0, 0, 0, 0, 0x01}, kPklibFailed},  // 1024 with a 9th byte
        {{0x07, 0x08, 0, 0}, 0},                            // 2055 bits, 256 bytes
        {{0x00, 0x04, 0, 0, 0, 0, 0, 0, 0x00}, 0},          // 1024, zero-padded
    };
    // Each size goes through both builders, which must agree on refusing or accepting it.
    for (const auto& c : sizes) {
        std::vector<uint8_t> b;
        AddRecord(&b, kAttrKeyType, U32(0));
        AddRecord(&b, kAttrModulusBits, c.bits);
        ASSERT_TRUE(ParseAttributeBlob(b.data(), b.size(), &records));
        EXPECT_EQ(c.expect, BuildPublicKeyRecord(records, &record)) << c.bits.size();
        EXPECT_EQ(c.expect, BuildPrivateKeyRecord(records, &record)) << c.bits.size();
    }
}

// Each object test starts with the library running and port 0 open in c_, not logged in.
class PklibObjects : public Pklib {
protected:
    void SetUp() override {
        Pklib::SetUp();
        Start();
        c_ = Open();
        ASSERT_NE(nullptr, c_);
    }
    void Login() { ASSERT_EQ(0u, PKLib_Login(c_, U(DVSIM_USER_PIN), 8, 0)); }
    // Makes a data object whose access bytes all take a except the second, which stays 0. An a of
    // 0xFF makes it private, so it needs a login.
    uint32_t CreateData(const std::string& value, uint8_t a, uint32_t* handle) {
        PklibObject o = {kObjTypeData, U(value.c_str()), static_cast<uint16_t>(value.size()), a, 0, a, a};
        return PKLib_CreateObject(c_, handle, &o);
    }
    // Reads into a 1024-byte buffer. On any error it returns an empty string and, if asked, the
    // code.
    std::string Read(uint32_t handle, uint32_t* rv = nullptr) {
        uint8_t buffer[1024];
        uint32_t n = sizeof(buffer);
        uint32_t r = PKLib_ReadObject(c_, handle, buffer, &n);
        if (rv != nullptr) {
            *rv = r;
        }
        return r == 0 ? std::string(reinterpret_cast<char*>(buffer), n) : std::string();
    }
    // Drops and finds the token again, as a removal and insertion do.
    void Reinsert(bool pulled) {
        uint32_t count = 32;
        uint16_t ids[32];
        // When the token is already out, only the discovery steps run.
        if (!pulled) {
            ASSERT_TRUE(dvsim::Unplug(g_store, 0));
        }
        // Listing while unplugged lets the library drop the port's connection before the token
        // returns.
        ASSERT_EQ(0u, PklibListSlot(ids, &count));
        ASSERT_TRUE(dvsim::Plug(g_store, 0));
        count = 32;
        ASSERT_EQ(0u, PklibListSlot(ids, &count));
        // The old c_ belongs to the dropped connection and is replaced, not used again.
        c_ = Open();
        ASSERT_NE(nullptr, c_);
    }
    TokenDeviceContext* c_ = nullptr;
};

TEST_F(PklibObjects, CreatesReadsRewritesFindsAndDestroys) {
    uint32_t pub = 0, priv = 0;
    PklibObject unknown = {7, U("x"), 1, 0, 0, 0, 0};
    // Object type 7 is refused.
    EXPECT_EQ(kPklibBadObjectType, PKLib_CreateObject(c_, &pub, &unknown));
    ASSERT_EQ(0u, CreateData("public value", 0, &pub));
    // The first object takes handle 1, directory entry 0 and file 0x5000.
    EXPECT_EQ(1u, pub);
    std::vector<uint8_t> content;
    ASSERT_TRUE(FileOnToken(0, 0x5000, &content));
    EXPECT_EQ("public value", std::string(content.begin(), content.end()));
    std::vector<uint8_t> dir = Directory(0);
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0x00, 0x50, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0}),
              std::vector<uint8_t>(dir.begin(), dir.begin() + 18));
    EXPECT_EQ("public value", Read(pub));
    uint32_t n = 3;
    uint8_t small[3];
    // A 3-byte buffer is too small: the call fails and sets n to the 12 bytes needed.
    EXPECT_EQ(kPklibTooSmall, PKLib_ReadObject(c_, pub, small, &n));
    EXPECT_EQ(12u, n);

    // A private object needs this process's PIN.
    uint32_t rv = 0;
    // Without a login the token refuses the private create, part-way through its steps.
    EXPECT_EQ(kTokenApiNotAllowed, CreateData("secret", 0xFF, &priv));
    // The first login completes what the token refused to undo.
    Login();
    ExpectConsistent(0, "refused create");
    ASSERT_EQ(0u, CreateData("secret", 0xFF, &priv));
    EXPECT_EQ("secret", Read(priv));
    // A new connection forgets the login: the private object reads kPklibNoPin, while the public
    // one still reads.
    PKLib_CloseSlot(&c_);
    c_ = Open();
    Read(priv, &rv);
    EXPECT_EQ(kPklibNoPin, rv);
    EXPECT_EQ("public value", Read(pub));

    uint32_t handles[8];
    uint32_t count = 8;
    // (-1, 0) finds every object; class filter 0 with search type 1 finds only the public one.
    ASSERT_EQ(0u, PKLib_FindObjects(c_, handles, &count, -1, 0));
    EXPECT_EQ(2u, count);
    count = 8;
    ASSERT_EQ(0u, PKLib_FindObjects(c_, handles, &count, 0, 1));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(pub, handles[0]);
    count = 0;
    EXPECT_EQ(0u, PKLib_FindObjects(c_, nullptr, &count, -1, 0));
    EXPECT_EQ(2u, count);
    // Class filter 5 and search type 3 are refused.
    EXPECT_EQ(kPklibBadClassFilter, PKLib_FindObjects(c_, nullptr, &count, 5, 0));
    EXPECT_EQ(kPklibBadSearchType, PKLib_FindObjects(c_, nullptr, &count, -1, 3));

    Login();
    // The longer value replaces the file, which grows to 21 bytes while the directory stays
    // consistent.
    ASSERT_EQ(0u, PKLib_WriteObject(c_, pub, U("a longer public value"), 21));
    EXPECT_EQ("a longer public value", Read(pub));
    ASSERT_TRUE(FileOnToken(0, 0x5000, &content));
    EXPECT_EQ(21u, content.size());
    ExpectConsistent(0, "after write");
    // Destroying frees the entry to all 0xFF and deletes file 0x5000. The handle is then invalid
    // for destroy and read alike.
    ASSERT_EQ(0u, PKLib_DestroyObject(c_, pub));
    EXPECT_EQ(kPklibBadObject, PKLib_DestroyObject(c_, pub));
    Read(pub, &rv);
    EXPECT_EQ(kPklibBadObject, rv);
    dir = Directory(0);
    EXPECT_EQ(std::vector<uint8_t>(18, 0xFF), std::vector<uint8_t>(dir.begin(), dir.begin() + 18));
    EXPECT_FALSE(FileOnToken(0, 0x5000));
    // The lowest free id and index are taken again.
    ASSERT_EQ(0u, CreateData("again", 0, &pub));
    EXPECT_EQ(1u, pub);
    ExpectConsistent(0, "end");
}

TEST_F(PklibObjects, RepairsStatesLeftByAnotherWriter) {
    ASSERT_TRUE(dvsim::InitToken(g_store, 0, "corrupt-states", ""));
    // A template with interrupted states in its first three entries; reconnecting and logging in
    // triggers the repair.
    Reinsert(false);
    Login();
    ExpectConsistent(0, "corrupt-states");
    // The creation and deletion are undone; the replacement without a
    // saved copy keeps the file it has.
    std::vector<uint8_t> dir = Directory(0);
    EXPECT_EQ(std::vector<uint8_t>(36, 0xFF), std::vector<uint8_t>(dir.begin(), dir.begin() + 36));
    // Entry 2, bytes 36 to 53, stays in use. Handle 3 is entry index 2 plus 1.
    EXPECT_EQ(1, dir[36 + 1]);
    EXPECT_EQ(std::string(8, '2'), Read(3));
}

// Entries with bad file ids are skipped by the search, and handle 1 is invalid. With bad lengths,
// reading handle 1 fails.
TEST_F(PklibObjects, SkipsMalformedEntries) {
    for (const char* tmpl : {"corrupt-ids", "corrupt-lengths"}) {
        ASSERT_TRUE(dvsim::InitToken(g_store, 0, tmpl, ""));
        Reinsert(false);
        uint32_t count = 8;
        uint32_t handles[8];
        // The search succeeds for both templates.
        ASSERT_EQ(0u, PKLib_FindObjects(c_, handles, &count, -1, 0)) << tmpl;
        uint32_t rv = 0;
        Read(1, &rv);
        if (std::string(tmpl) == "corrupt-ids") {
            EXPECT_EQ(0u, count);
            EXPECT_EQ(kPklibBadObject, rv);
        } else {
            EXPECT_NE(0u, rv);
        }
    }
}

// Record 0 holds 2 for a public key and 3 for a private one. Then come a key type of 0, the
// modulus bits for the public key only, and a record of type 3 holding "key".
std::vector<uint8_t> KeyTemplate(uint8_t type, uint32_t bits) {
    std::vector<uint8_t> blob;
    AddRecord(&blob, 0x0, U32(type == kObjTypePublicKey ? 2 : 3));
    AddRecord(&blob, kAttrKeyType, U32(0));
    if (type == kObjTypePublicKey) {
        AddRecord(&blob, kAttrModulusBits, U32(bits));
    }
    AddRecord(&blob, 0x3, {'k', 'e', 'y'});
    return blob;
}

TEST_F(PklibObjects, GeneratesKeyPairAndSignsWithIt) {
#if defined(_WIN32)
    // A key made by a fast process (generation is slow where 32-bit code is
    // emulated).
    ASSERT_TRUE(Ctl("pool 1024 1"));
#endif
    Login();
    std::vector<uint8_t> pubT = KeyTemplate(kObjTypePublicKey, 1024);
    std::vector<uint8_t> priT = KeyTemplate(kObjTypePrivateKey, 1024);
    PklibObject pub = {kObjTypePublicKey, pubT.data(), static_cast<uint16_t>(pubT.size()), 0, 0, 0, 0};
    PklibObject pri = {kObjTypePrivateKey, priT.data(), static_cast<uint16_t>(priT.size()), 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t hPub = 0, hPri = 0;
    std::vector<uint8_t> badT = KeyTemplate(kObjTypePublicKey, 768);
    PklibObject bad = {kObjTypePublicKey, badT.data(), static_cast<uint16_t>(badT.size()), 0, 0, 0, 0};
    // A 768-bit size and swapped templates are refused before a pair is made.
    EXPECT_EQ(kPklibBadModulusSize, PKLib_GenerateKeyPair(c_, &bad, &pri, &hPub, &hPri));
    EXPECT_EQ(kPklibBadObjectType, PKLib_GenerateKeyPair(c_, &pri, &pub, &hPub, &hPri));
    ASSERT_EQ(0u, PKLib_GenerateKeyPair(c_, &pub, &pri, &hPub, &hPri));
    // The pair takes handles 1 and 2, the public key first.
    EXPECT_EQ(1u, hPub);
    EXPECT_EQ(2u, hPri);
    ExpectConsistent(0, "key pair");
    std::vector<uint8_t> dir = Directory(0);
    // Entry 1 starts at byte 18; its byte 2 is the first access byte, 0xFF as given.
    EXPECT_EQ(0xFF, dir[18 + 2]);  // the private key's access byte a

    uint8_t value[1024];
    uint32_t n = sizeof(value);
    ASSERT_EQ(0u, PKLib_ReadObject(c_, hPub, value, &n));
    std::vector<BlobRecord> records;
    ASSERT_TRUE(ParseAttributeBlob(value, n, &records));
    const BlobRecord* modulus = nullptr;
    const BlobRecord* exponent = nullptr;
    for (const BlobRecord& r : records) {
        // Keeps the last record of each type.
        modulus = r.type == kAttrModulus ? &r : modulus;
        exponent = r.type == kAttrPublicExponent ? &r : exponent;
    }
    ASSERT_NE(nullptr, modulus);
    ASSERT_NE(nullptr, exponent);
    // 1024 bits give a 128-byte modulus.
    ASSERT_EQ(128u, modulus->length);
    // The private key's attribute file holds no key part.
    uint8_t privValue[1024];
    uint32_t pn = sizeof(privValue);
    ASSERT_EQ(0u, PKLib_ReadObject(c_, hPri, privValue, &pn));
    std::vector<BlobRecord> privRecords;
    ASSERT_TRUE(ParseAttributeBlob(privValue, pn, &privRecords));
    for (const BlobRecord& r : privRecords) {
        EXPECT_FALSE(r.type >= 0x123 && r.type <= 0x128) << std::hex << r.type;
    }

    // A raw private operation, checked with the public key by OpenSSL.
    uint8_t in[128], out[128];
    for (int i = 0; i < 128; ++i) {
        in[i] = static_cast<uint8_t>(i * 3);
    }
    // A leading zero keeps the input below the 1024-bit modulus, whose top byte is non-zero, so
    // the round trip returns it unchanged.
    in[0] = 0x00;
    uint32_t outLength = 0;
    // 64 bytes is not the key's size, and the public key cannot do a private operation.
    EXPECT_EQ(kPklibBadArgument, PKLib_RsaPrivate(c_, hPri, out, &outLength, in, 64));
    EXPECT_EQ(kPklibBadObject, PKLib_RsaPrivate(c_, hPub, out, &outLength, in, 128));
    // With a null output the call only reports the length, 128.
    EXPECT_EQ(0u, PKLib_RsaPrivate(c_, hPri, nullptr, &outLength, in, 128));
    EXPECT_EQ(128u, outLength);
    ASSERT_EQ(0u, PKLib_RsaPrivate(c_, hPri, out, &outLength, in, 128));
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* s = BN_bin2bn(out, 128, nullptr);
    BIGNUM* nn = BN_bin2bn(modulus->value, 128, nullptr);
    BIGNUM* e = BN_bin2bn(exponent->value, static_cast<int>(exponent->length), nullptr);
    BIGNUM* m = BN_new();
    // s^e mod n must give back the input exactly.
    ASSERT_EQ(1, BN_mod_exp(m, s, e, nn, ctx));
    uint8_t recovered[128];
    ASSERT_EQ(128, BN_bn2binpad(m, recovered, 128));
    EXPECT_EQ(0, memcmp(in, recovered, 128));
    BN_free(m);
    BN_free(e);
    BN_free(nn);
    BN_free(s);
    BN_CTX_free(ctx);
}

// An imported 512-bit private key: its key-size word is its modulus length,
// so the private operation takes 64-byte input.
TEST_F(PklibObjects, ImportedSmallPrivateKeyWorks) {
    dvsim::RsaParts parts;
    ASSERT_TRUE(dvsim::GenerateRsa(512, &parts));
    std::vector<uint8_t> blob;
    AddRecord(&blob, 0x0, U32(3));
    AddRecord(&blob, kAttrKeyType, U32(0));
    AddRecord(&blob, kAttrModulus, parts.n);
    AddRecord(&blob, kAttrPublicExponent, {0x01, 0x00, 0x01});
    // The private exponent is 64 filler bytes, unlike the parts from GenerateRsa.
    AddRecord(&blob, kAttrPrivateExponent, std::vector<uint8_t>(64, 0x5A));
    AddRecord(&blob, 0x124, parts.p);
    AddRecord(&blob, 0x125, parts.q);
    AddRecord(&blob, 0x126, parts.dp);
    AddRecord(&blob, 0x127, parts.dq);
    AddRecord(&blob, 0x128, parts.qinv);
    Login();
    // The second access byte is 0, yet entry byte 2 comes out 0xFF.
    PklibObject o = {kObjTypePrivateKey, blob.data(), static_cast<uint16_t>(blob.size()), 0xFF, 0x00, 0xFF, 0xFF};
    uint32_t h = 0;
    ASSERT_EQ(0u, PKLib_CreateObject(c_, &h, &o));
    std::vector<uint8_t> dir = Directory(0);
    // Entry h - 1 must lie within the directory. Its bytes 14 and 15 hold the key size, 64 for a
    // 512-bit modulus.
    ASSERT_GE(dir.size(), h * 18);
    const uint8_t* entry = dir.data() + (h - 1) * 18;
    EXPECT_EQ(0xFF, entry[2]);  // private, whatever b says
    EXPECT_EQ(64, entry[14] | entry[15] << 8);
    // No key part in the attribute file.
    std::vector<uint8_t> attr;
    ASSERT_TRUE(FileOnToken(0, static_cast<uint16_t>(entry[6] | entry[7] << 8), &attr));
    std::vector<BlobRecord> records;
    ASSERT_TRUE(ParseAttributeBlob(attr.data(), attr.size(), &records));
    for (const BlobRecord& r : records) {
        EXPECT_FALSE(r.type >= 0x123 && r.type <= 0x128) << std::hex << r.type;
    }
    uint8_t in[64], out[64];
    for (int i = 0; i < 64; ++i) {
        in[i] = static_cast<uint8_t>(0x30 + i);
    }
    in[0] = 0;
    uint32_t n = sizeof(out);
    // 63 bytes are refused; exactly 64 are accepted.
    EXPECT_EQ(kPklibBadArgument, PKLib_RsaPrivate(c_, h, out, &n, in, 63));
    ASSERT_EQ(0u, PKLib_RsaPrivate(c_, h, out, &n, in, 64));
    ASSERT_EQ(64u, n);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* s = BN_bin2bn(out, 64, nullptr);
    BIGNUM* nn = BN_bin2bn(parts.n.data(), static_cast<int>(parts.n.size()), nullptr);
    BIGNUM* e = BN_new();
    // 65537, as in the record 01 00 01.
    BN_set_word(e, 65537);
    BIGNUM* m = BN_new();
    ASSERT_EQ(1, BN_mod_exp(m, s, e, nn, ctx));
    uint8_t recovered[64];
    ASSERT_EQ(64, BN_bn2binpad(m, recovered, 64));
    EXPECT_EQ(0, memcmp(in, recovered, 64));
    BN_free(m);
    BN_free(e);
    BN_free(nn);
    BN_free(s);
    BN_CTX_free(ctx);
}

// Ordinals counted as changes to the token; MutatingCalls sums their counts.
const uint32_t kMutatingOrdinals[] = {5, 13, 15, 18, 20, 21, 22, 37, 38, 41, 42, 47, 56};

// Sum for port n since the last ResetCallCounts.
uint32_t MutatingCalls(uint32_t n) {
    uint32_t total = 0;
    for (uint32_t o : kMutatingOrdinals) {
        total += dvsim::CallCount(g_store, n, o);
    }
    return total;
}

// A public key made from a template is served from the cache at once: its
// key record is cached as written, not wiped first.
TEST_F(PklibObjects, CreatedPublicKeyIsReadFromTheCache) {
    std::vector<uint8_t> modulus(128, 0xA7);
    std::vector<uint8_t> blob;
    AddRecord(&blob, 0x0, U32(2));
    AddRecord(&blob, kAttrKeyType, U32(0));
    AddRecord(&blob, kAttrModulus, modulus);
    AddRecord(&blob, kAttrPublicExponent, {0x01, 0x00, 0x01});
    PklibObject o = {kObjTypePublicKey, blob.data(), static_cast<uint16_t>(blob.size()), 0, 0, 0, 0};
    uint32_t h = 0;
    ASSERT_EQ(0u, PKLib_CreateObject(c_, &h, &o));
    // Reset after the create, so the counts below show that the two reads never reach the token.
    ASSERT_TRUE(dvsim::ResetCallCounts(g_store, 0));
    for (int i = 0; i < 2; ++i) {
        uint8_t out[512];
        uint32_t n = sizeof(out);
        ASSERT_EQ(0u, PKLib_ReadObject(c_, h, out, &n));
        std::vector<BlobRecord> records;
        ASSERT_TRUE(ParseAttributeBlob(out, n, &records));
        const BlobRecord* m = nullptr;
        for (const BlobRecord& r : records) {
            m = r.type == kAttrModulus ? &r : m;
        }
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(modulus, std::vector<uint8_t>(m->value, m->value + m->length));
    }
    EXPECT_EQ(0u, dvsim::CallCount(g_store, 0, kOrdReadBinary));
    EXPECT_EQ(0u, dvsim::CallCount(g_store, 0, kOrdSelectFile));
}

// A modulus size past what a record can hold is refused before anything
// reaches the token.
TEST_F(PklibObjects, RefusesAModulusSizeThatDoesNotFit) {
    std::vector<uint8_t> blob;
    AddRecord(&blob, 0x0, U32(2));
    AddRecord(&blob, kAttrKeyType, U32(0));
    AddRecord(&blob, kAttrModulusBits, {0x18, 0, 0, 0, 0, 0, 0x01, 0x00});
    PklibObject o = {kObjTypePublicKey, blob.data(), static_cast<uint16_t>(blob.size()), 0, 0, 0, 0};
    uint32_t h = 0;
    // Reset before the create, so any mutating call shows in the count.
    ASSERT_TRUE(dvsim::ResetCallCounts(g_store, 0));
    EXPECT_EQ(kPklibFailed, PKLib_CreateObject(c_, &h, &o));
    EXPECT_EQ(0u, MutatingCalls(0));
    std::vector<uint8_t> dir = Directory(0);
    // Entry 0 is still all zeros, never used.
    EXPECT_EQ(std::vector<uint8_t>(18, 0), std::vector<uint8_t>(dir.begin(), dir.begin() + 18));
}

// The calls k at which a change of `calls` mutating calls is interrupted:
// natively every one; through the DLL (where 32-bit code may be emulated,
// and every step is a round of store files) the first, the middle and the
// last.
std::vector<uint32_t> FaultPoints(uint32_t calls) {
    std::vector<uint32_t> ks;
    for (uint32_t k = 1; k <= calls; ++k) {
#if defined(_WIN32)
        // Under Windows only three points remain: for 7 calls, k = 1, (7 + 1) / 2 = 4, and 7.
        if (k != 1 && k != (calls + 1) / 2 && k != calls) {
            continue;
        }
#endif
        ks.push_back(k);
    }
    return ks;
}

// Fails, or pulls the token at, every mutating call of each change in
// turn; after the token is found again and the user logs in, the
// directory is consistent and the object is either whole or gone.
TEST_F(PklibObjects, EveryInterruptedChangeIsRepaired) {
    enum Op { kCreate, kWrite, kDestroy, kKeyPair };
    std::vector<uint8_t> pubT = KeyTemplate(kObjTypePublicKey, 512);
    std::vector<uint8_t> priT = KeyTemplate(kObjTypePrivateKey, 512);
    // Each attempt starts from a fresh token, reconnected and logged in. Write and destroy first
    // make the private object they act on, handle 1.
    auto prepare = [&](Op op) {
        ASSERT_TRUE(dvsim::InitToken(g_store, 0, "pkcs", ""));
        Reinsert(false);
        Login();
        if (op == kWrite || op == kDestroy) {
            uint32_t h = 0;
            ASSERT_EQ(0u, CreateData("old value", 0xFF, &h));
        }
    };
    // Runs the change once. Its result is checked only in the measuring run, since an interrupted
    // run is expected to fail.
    auto run = [&](Op op) -> uint32_t {
        uint32_t h = 0, h2 = 0;
        switch (op) {
        case kCreate: return CreateData("new value", 0xFF, &h);
        case kWrite: return PKLib_WriteObject(c_, 1, U("the new value"), 13);
        case kDestroy: return PKLib_DestroyObject(c_, 1);
        case kKeyPair: {
            PklibObject pub = {kObjTypePublicKey, pubT.data(), static_cast<uint16_t>(pubT.size()), 0, 0, 0, 0};
            PklibObject pri = {kObjTypePrivateKey, priT.data(), static_cast<uint16_t>(priT.size()), 0xFF, 0xFF,
                               0xFF, 0xFF};
            return PKLib_GenerateKeyPair(c_, &pub, &pri, &h, &h2);
        }
        }
        return 0;
    };
#if defined(_WIN32)
    // Keys made by a fast process.
    ASSERT_TRUE(Ctl("pool 512 8"));
#endif
    // A clean run counts the mutating calls. Each chosen call k is then either failed with
    // kTokenApiMemoryFull or made to pull the token.
    for (Op op : {kCreate, kWrite, kDestroy, kKeyPair}) {
        prepare(op);
        ASSERT_TRUE(dvsim::ResetCallCounts(g_store, 0));
        ASSERT_EQ(0u, run(op)) << op;
        uint32_t calls = MutatingCalls(0);
        ASSERT_GT(calls, 0u);
        for (uint32_t k : FaultPoints(calls)) {
            for (bool pull : {false, true}) {
                std::string what = "op " + std::to_string(op) + " call " + std::to_string(k) + (pull ? " pull" : " fail");
                prepare(op);
                ASSERT_TRUE(dvsim::SetFault(g_store, 0, k, pull, kTokenApiMemoryFull));
                run(op);
                // The fault is cleared so the repair and the checks run normally.
                ASSERT_TRUE(dvsim::SetFault(g_store, 0, 0, false, 0));
                uint32_t present = 0, generation = 0;
                // The store tells whether the token is still plugged. Reinsert skips the unplug
                // when the fault already pulled it.
                ASSERT_TRUE(dvsim::PresentGeneration(g_store, 0, &present, &generation));
                Reinsert(present == 0);
                // The login completes or undoes the interrupted change before the checks.
                Login();
                ExpectConsistent(0, what);
                uint32_t rv = 0;
                std::string value = Read(1, &rv);
                // Create leaves the object gone or whole, write leaves the old or the new value,
                // destroy leaves it gone or old, and a key pair leaves none or both.
                if (op == kCreate) {
                    EXPECT_TRUE(rv == kPklibBadObject || value == "new value") << what;
                } else if (op == kWrite) {
                    EXPECT_TRUE(value == "old value" || value == "the new value") << what << " " << value;
                } else if (op == kDestroy) {
                    EXPECT_TRUE(rv == kPklibBadObject || value == "old value") << what;
                } else {
                    uint32_t count = 8;
                    uint32_t handles[8];
                    ASSERT_EQ(0u, PKLib_FindObjects(c_, handles, &count, -1, 0));
                    EXPECT_TRUE(count == 0 || count == 2) << what;
                }
            }
        }
    }
}

#if defined(_WIN32)

// Builds a device-interface broadcast holding path and its NUL. sizeCut lowers dbcc_size, so the
// declared size can end before the path does.
DEV_BROADCAST_HDR* PathBroadcast(std::vector<uint8_t>* buffer, const std::string& path, uint32_t sizeCut) {
    size_t base = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    buffer->assign(base + path.size() + 1, 0);
    auto* di = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(buffer->data());
    // For a 25-character path and a cut of 4, the declared size leaves out the NUL and the last
    // three characters.
    di->dbcc_size = static_cast<DWORD>(buffer->size() - sizeCut);
    di->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    memcpy(buffer->data() + base, path.c_str(), path.size() + 1);
    return reinterpret_cast<DEV_BROADCAST_HDR*>(buffer->data());
}

// HID paths with the built-in vendor and product match in either case. Another product, a non-HID
// path, a truncated product, a path cut by the size, and null are refused.
TEST(PklibWin, RecognisesTheTokensDevicePath) {
    std::vector<uint8_t> b;
    const std::string good = "\\\\?\\hid#vid_a5a6&pid_6b01#sim0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_EQ(1, IsTokenDevicePath(PathBroadcast(&b, good, 0)));
    EXPECT_EQ(1, IsTokenDevicePath(PathBroadcast(&b, "\\\\?\\HID#VID_A5A6&PID_6B01#x", 0)));
    EXPECT_EQ(0, IsTokenDevicePath(PathBroadcast(&b, "\\\\?\\hid#vid_a5a6&pid_6b02#x", 0)));
    EXPECT_EQ(0, IsTokenDevicePath(PathBroadcast(&b, "\\\\?\\usb#vid_a5a6&pid_6b01#x", 0)));
    EXPECT_EQ(0, IsTokenDevicePath(PathBroadcast(&b, "\\\\?\\hid#vid_a5a6&pid_6b0", 0)));
    // The path must lie within the broadcast's size.
    EXPECT_EQ(0, IsTokenDevicePath(PathBroadcast(&b, "\\\\?\\hid#vid_a5a6&pid_6b01", 4)));
    EXPECT_EQ(0, IsTokenDevicePath(nullptr));

    // A deployment names other ids; a value that does not parse, or none,
    // leaves the built-in pair.
    HKEY key = nullptr;
    // A registry list of two pairs replaces the built-in pair: both listed ids match and the
    // built-in path no longer does.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\HalvoQEV", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    const char list[] = "1234:ABCD; a5a6:6b02";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, TOKEN_USB_IDS_SETTING, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(list), sizeof list));
    EXPECT_EQ(2u, PklibLoadUsbIds());
    EXPECT_EQ(1, IsTokenDevicePath(PathBroadcast(&b, "\\\\?\\hid#vid_1234&pid_abcd#x", 0)));
    EXPECT_EQ(1, IsTokenDevicePath(PathBroadcast(&b, "\\\\?\\hid#vid_a5a6&pid_6b02#x", 0)));
    EXPECT_EQ(0, IsTokenDevicePath(PathBroadcast(&b, good, 0)));
    const char bad[] = "1234-abcd";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, TOKEN_USB_IDS_SETTING, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(bad), sizeof bad));
    // An unparsable value, and later no value, leaves only the single built-in pair.
    EXPECT_EQ(1u, PklibLoadUsbIds());
    EXPECT_EQ(1, IsTokenDevicePath(PathBroadcast(&b, good, 0)));
    RegDeleteValueA(key, TOKEN_USB_IDS_SETTING);
    RegCloseKey(key);
    EXPECT_EQ(1u, PklibLoadUsbIds());
    EXPECT_EQ(1, IsTokenDevicePath(PathBroadcast(&b, good, 0)));
}

// The monitor's thread, window and broadcast.
TEST(PklibWin, StartsFromTheConfigurationAndFollowsDeviceMessages) {
    // Uses its own store, with tokens in ports 0 and 1, and the configuration file that
    // PKLib_Initialize reads.
    std::string store = MakeStoreDir();
    ASSERT_TRUE(dvsim::CreateStore(store));
    ASSERT_TRUE(dvsim::InitToken(store, 0, "pkcs", ""));
    ASSERT_TRUE(dvsim::InitToken(store, 1, "pkcs", ""));
    // The configuration in this process's system directory.
    char path[260];
    // Returns 1 with the path filled in.
    ASSERT_EQ(1, GetConfigFilePath(path));
    std::vector<uint8_t> file = cfgtest::EncodeConfig(
        "[PKLIB1]\r\nLOGLEVEL = 0\r\nLOGFILE = pklib.log\r\nTRANSCODE =\r\nDEVICELIST = 0x40\r\n"
        "SOPIN_ERR_COUNT = 6\r\nPIN_ERR_COUNT = 6\r\nSUPERPIN_ERR_COUNT = 6\r\nCREATECONDITION = 0\r\n"
        "DELETECONDITION = 1\r\nOBJECT_NUM_MAX = 32\r\nDEFAULTSUPERPIN = 24681357\r\n"
        "DEFAULTUSERPIN = 24681357\r\nDEFAULTADMINPIN = 24681357\r\nPINID = 1\r\nSOPINID = 2\r\n"
        "SUPERPINID = 3\r\nSHAREPIN = 0\r\n");
    ASSERT_TRUE(cfgtest::PlaceConfigFile(path, file));

    // A window of another process hears the library's broadcast (a 64-bit
    // one when the run names the 64-bit peers: it starts at once where
    // 32-bit code is emulated, and the message crosses bitnesses).
    std::string out = wintest::TempPath("pklibwatch.txt");
    wintest::Process watcher;
    ASSERT_TRUE(watcher.Start("dvtoken_watch.exe", "\"" + out + "\" 60000"));
    // Waits for the watcher's .ready file before the library starts.
    ASSERT_TRUE(wintest::WaitForFile(out + ".ready", 60000));

    ASSERT_EQ(0u, PKLib_Initialize());
    // The monitor window exists while the library runs and is null after PKLib_Finalize.
    HWND monitor = PklibMonitorWindow();
    ASSERT_NE(nullptr, monitor);
    char className[64];
    GetClassNameA(monitor, className, sizeof(className));
    // Only the 23-character class prefix is fixed.
    EXPECT_EQ(0, strncmp(className, "DV_MONITORWNDCLASS_QEV_", 23));
    TokenDeviceContext* c = nullptr;
    ASSERT_EQ(0u, PKLib_OpenSlot(&c, 0x701));

    // Port 1 is slot 0x701, opened above.
    ASSERT_TRUE(Ctl("unplug 1"));
    uint16_t id = 0;
    uint32_t present = 9;
    ASSERT_EQ(0u, PKLib_WaitSlotEvent(1, &id, &present));
    EXPECT_EQ(0x701, id);
    EXPECT_EQ(0u, present);
    // At least one change is still pending after the event is read.
    EXPECT_GE(PklibPendingChanges(), 1u);
    // The broadcast reaches the other process's window (the sender's short
    // time-out does not stop it). The removal and the arrival each send one;
    // on a loaded machine one now and then goes unheard, so either counts.
    auto heardBroadcast = [&](DWORD ms) {
        DWORD start = GetTickCount();
        do {
            for (const std::string& line : wintest::ReadLines(out)) {
                // Only a line exactly equal to this text counts as the library's broadcast.
                if (line == "ffff 0 ") {
                    return true;
                }
            }
            Sleep(20);
        } while (GetTickCount() - start < ms);
        return false;
    };
    bool heard = heardBroadcast(10000);
    ASSERT_TRUE(Ctl("plug 1"));
    ASSERT_EQ(0u, PKLib_WaitSlotEvent(1, &id, &present));
    EXPECT_EQ(0x701, id);
    EXPECT_EQ(1u, present);
    heard = heard || heardBroadcast(20000);
    // The sender waits 1 ms per window; under a full suite's load both can
    // be dropped, so a few more removals and arrivals (each broadcasts
    // again) keep the check about delivery, not scheduling.
    for (int again = 0; !heard && again < 3; ++again) {
        ASSERT_TRUE(Ctl("unplug 1"));
        ASSERT_EQ(0u, PKLib_WaitSlotEvent(1, &id, &present));
        ASSERT_TRUE(Ctl("plug 1"));
        ASSERT_EQ(0u, PKLib_WaitSlotEvent(1, &id, &present));
        heard = heardBroadcast(5000);
    }
    std::string lines;
    for (const std::string& line : wintest::ReadLines(out)) {
        lines += "[" + line + "] ";
    }
    EXPECT_TRUE(heard) << "the other window got: " << lines;
    // Reopening after the token returns succeeds.
    EXPECT_EQ(0u, PKLib_OpenSlot(&c, 0x701));

    EXPECT_EQ(0u, PKLib_Finalize());
    EXPECT_EQ(nullptr, PklibMonitorWindow());
    watcher.Stop();
    // Removes the configuration file placed in the system directory.
    DeleteFileA(path);
}
#endif

}  // namespace

#if defined(_WIN32)
namespace {

// The cache port of the peer: it opens nothing, so the token library binds
// the token to a block of the peer's own.
class OwnBlockOnly : public TokenCachePort {
public:
    // Like NoCachePort, but Close stays silent, since the peer runs outside gtest.
    TokenCacheRef* Open(const char*) override { return nullptr; }
    void Close(TokenCacheRef*) override {}
    void RemovePinCacheEntry(const char*) override {}
};

// The peer of the two-writer test, on the token in port 0 of the store the
// parent named in DVSIM_STORE, bound to a block of its own:
//   private-peer write ROUNDS PID   makes "own-<i>" when the test's turn event
//                                   hands it the turn, and hands it back
//   private-peer read FILE          writes every object's value, a line each
//   private-peer destroy            destroys every object
int PrivatePeer(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[2] : "";
    // The counts include the program name and private-peer: write takes five, read four, destroy
    // three, and anything else exits 2.
    if (!((mode == "write" && argc == 5) || (mode == "read" && argc == 4) || (mode == "destroy" && argc == 3))) {
        return 2;
    }
    OwnBlockOnly none;
    PklibSettings s = TestSettings();
    if (PKLib_InitializeWith(&s, &g_api, &none) != 0) {
        return 3;
    }
    TokenDeviceContext* c = nullptr;
    int rc = 0;
    // Exits 4 when the slot cannot be opened or the user PIN does not log in.
    if (PKLib_OpenSlot(&c, 0x700) != 0 || PKLib_Login(c, U(DVSIM_USER_PIN), 8, 0) != 0) {
        rc = 4;
    } else if (mode == "write") {
        const std::string pid = argv[4];
        // Opens the parent's two events by the process id passed in; exits 5 if either is missing.
        HANDLE peerTurn =
            OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, ("Local\\pklib_peer_turn_" + pid).c_str());
        HANDLE testTurn =
            OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, ("Local\\pklib_test_turn_" + pid).c_str());
        rc = peerTurn != nullptr && testTurn != nullptr ? 0 : 5;
        if (rc == 0) {
            // Tells the parent it is connected before waiting for the first turn.
            SetEvent(testTurn);
        }
        // Exits 6 when a turn does not come within 60 seconds, and 10 + i when round i's create
        // fails; the turn is handed back either way.
        for (int i = 0; rc == 0 && i < atoi(argv[3]); ++i) {
            if (WaitForSingleObject(peerTurn, 60000) != WAIT_OBJECT_0) {
                rc = 6;
                break;
            }
            const std::string value = "own-" + std::to_string(i);
            PklibObject o = {kObjTypeData, U(value.c_str()), static_cast<uint16_t>(value.size()), 0, 0, 0, 0};
            uint32_t h = 0;
            if (PKLib_CreateObject(c, &h, &o) != 0) {
                rc = 10 + i;
            }
            SetEvent(testTurn);
        }
        for (HANDLE e : {peerTurn, testTurn}) {
            if (e != nullptr) {
                CloseHandle(e);
            }
        }
    } else if (mode == "destroy") {
        uint32_t handles[64];
        uint32_t count = 64;
        // Destroys every object found, stopping at the first failure: 7 for the search, 8 for a
        // destroy.
        rc = PKLib_FindObjects(c, handles, &count, -1, 0) == 0 ? 0 : 7;
        for (uint32_t i = 0; rc == 0 && i < count; ++i) {
            rc = PKLib_DestroyObject(c, handles[i]) == 0 ? 0 : 8;
        }
    } else {
        uint32_t handles[64];
        uint32_t count = 64;
        std::string text;
        // Collects each value followed by a newline. A failed read gives 8, and a file that cannot
        // be opened gives 9.
        rc = PKLib_FindObjects(c, handles, &count, -1, 0) == 0 ? 0 : 7;
        for (uint32_t i = 0; rc == 0 && i < count; ++i) {
            uint8_t value[256];
            uint32_t n = sizeof(value);
            if (PKLib_ReadObject(c, handles[i], value, &n) != 0) {
                rc = 8;
                break;
            }
            text += std::string(reinterpret_cast<char*>(value), n) + "\n";
        }
        FILE* f = rc == 0 ? fopen(argv[3], "wb") : nullptr;
        if (f != nullptr) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        } else if (rc == 0) {
            rc = 9;
        }
    }
    // The slot is closed before finalising, so the peer leaves the token released.
    if (c != nullptr) {
        PKLib_CloseSlot(&c);
    }
    PKLib_Finalize();
    return rc;
}

}  // namespace

// Handles the peer modes before gtest sees the arguments; otherwise it runs the tests.
int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "private-peer") == 0) {
        return PrivatePeer(argc, argv);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#endif
