// Quessar's PKCS#11 module as a client sees it: the DLL is loaded with
// LoadLibrary and called through the function list it hands out, over the
// stand-in token (DVTokenAPI_rvlt.dll and its device store).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/alg/alg_bytes.h"
#include "legacy/xc/xc_pin_cache.h"
#include "legacy/p11/pkcs11.h"
#include "legacy/pklib/pklib_config.h"
#include "legacy/p11/quessar_services.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/legacy/config_encoder.h"
#include "tests/legacy/quessar_test_util.h"
#include "tests/oslayer/win_test_util.h"

namespace {


// Names in the order of the function list's entries: entry i of the list is compared with
// GetProcAddress of kFunctionNames[i]. The 17 rows of four give the 68 names, and the test indexes
// this array by position, for example 16 for C_GetOperationState and 65 for C_GetFunctionStatus.
const char* const kFunctionNames[kCkFunctionCount] = {
    "C_Initialize",          "C_Finalize",          "C_GetInfo",           "C_GetFunctionList",
    "C_GetSlotList",         "C_GetSlotInfo",       "C_GetTokenInfo",      "C_GetMechanismList",
    "C_GetMechanismInfo",    "C_InitToken",         "C_InitPIN",           "C_SetPIN",
    "C_OpenSession",         "C_CloseSession",      "C_CloseAllSessions",  "C_GetSessionInfo",
    "C_GetOperationState",   "C_SetOperationState", "C_Login",             "C_Logout",
    "C_CreateObject",        "C_CopyObject",        "C_DestroyObject",     "C_GetObjectSize",
    "C_GetAttributeValue",   "C_SetAttributeValue", "C_FindObjectsInit",   "C_FindObjects",
    "C_FindObjectsFinal",    "C_EncryptInit",       "C_Encrypt",           "C_EncryptUpdate",
    "C_EncryptFinal",        "C_DecryptInit",       "C_Decrypt",           "C_DecryptUpdate",
    "C_DecryptFinal",        "C_DigestInit",        "C_Digest",            "C_DigestUpdate",
    "C_DigestKey",           "C_DigestFinal",       "C_SignInit",          "C_Sign",
    "C_SignUpdate",          "C_SignFinal",         "C_SignRecoverInit",   "C_SignRecover",
    "C_VerifyInit",          "C_Verify",            "C_VerifyUpdate",      "C_VerifyFinal",
    "C_VerifyRecoverInit",   "C_VerifyRecover",     "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate",   "C_DecryptVerifyUpdate", "C_GenerateKey",     "C_GenerateKeyPair",
    "C_WrapKey",             "C_UnwrapKey",         "C_DeriveKey",         "C_SeedRandom",
    "C_GenerateRandom",      "C_GetFunctionStatus", "C_CancelFunction",    "C_WaitForSlotEvent",
};

// One expected row of the mechanism list. The type is checked against C_GetMechanismList's output
// at the same position, and min, max and flags against what C_GetMechanismInfo reports for that
// type.
struct MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
};
// The table callers have always been given, row by row.
const MechanismRow kMechanisms[39] = {
    {0x0, 512, 1024, 0x10001},         {0x350, 0, 256, 0x8001},          {0x120, 0, 0, 0x8001},
    {0x131, 0, 0, 0x8001},             {0x130, 0, 0, 0x8001},            {0x1, 512, 1024, 0x67B01},
    {0x3, 512, 1024, 0x67B01},         {0x4, 512, 1024, 0x2801},         {0x5, 512, 1024, 0x2801},
    {0x6, 512, 1024, 0x2801},          {0x121, 0, 0, 0x60301},           {0x122, 0, 0, 0x60301},
    {0x125, 0, 0, 0x60301},            {0x132, 0, 0, 0x60301},           {0x133, 0, 0, 0x60301},
    {0x136, 0, 0, 0x60301},            {0x80000004, 0, 0, 0x8001},       {0x80000001, 16, 16, 0x60301},
    {0x80000002, 16, 16, 0x60301},     {0x80000003, 16, 16, 0x60301},    {0x80000008, 32, 32, 0x8001},
    {0x80000005, 32, 32, 0x60301},     {0x80000006, 32, 32, 0x60301},    {0x80000007, 32, 32, 0x60301},
    {0x220, 0, 0, 0x401},              {0x221, 0, 0, 0x2801},            {0x222, 0, 0, 0x2801},
    {0x200, 0, 0, 0x401},              {0x201, 0, 0, 0x2801},            {0x202, 0, 0, 0x2801},
    {0x210, 0, 0, 0x401},              {0x211, 0, 0, 0x2801},            {0x212, 0, 0, 0x2801},
    {0x370, 48, 48, 0x8001},           {0x371, 48, 48, 0x80001},         {0x372, 48, 48, 0x80001},
    {0x380, 384, 384, 0x2801},         {0x381, 384, 384, 0x2801},        {0x8FFFFFFF, 16, 16, 0x60301},
};

// Module handle set once in SetUpTestSuite and replaced only in the last test, after FreeLibrary
// and a fresh LoadLibrary. Proc resolves exports from it, so it must be loaded before any Proc
// call.
HMODULE g_module = nullptr;
// The function list every test calls through. It comes from the module's C_GetFunctionList, so it
// is fetched again whenever g_module is reloaded, because pointers into the freed module cannot be
// used.
CK_FUNCTION_LIST* f = nullptr;

// An export of the module as the function type the caller knows.
template <typename Fn>
Fn Proc(const char* name) {
    // A missing export gives null. Only some callers check for null before calling, so the
    // vendor-extra tests depend on each named export being present. The detour through void(*)()
    // turns the FARPROC into the caller's function-pointer type.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(g_module, name)));
}
// Directory of the device store, made once for the suite. Every dvsim and control call takes it,
// and it is also placed in DVSIM_STORE before either library is loaded, so they see it in the
// process environment.
std::string g_store;
// Path of the configuration file that qtest::WriteConfig fills in. Several tests move, relink or
// rewrite it and put it back, and TearDownTestSuite deletes it.
std::string g_configPath;

// The user and SO PINs come from the DVSIM macros that the token fixtures use. Calls pass them
// with kPinLength rather than sizeof, which would also count the terminating NUL.
const uint8_t kUser[] = DVSIM_USER_PIN;
const uint8_t kSo[] = DVSIM_SO_PIN;
// The PKCS#11 prototypes take non-const PIN pointers, so const is dropped here only to match the
// signature. A null argument stays null, and the login and init tests use that to send "no PIN".
CK_UTF8CHAR_PTR P(const uint8_t* p) {
    return const_cast<CK_UTF8CHAR_PTR>(p);
}
// Every call that sends a fixture PIN or one of the 8-digit test PINs ("99999999", "55667788")
// gives this length.
const CK_ULONG kPinLength = 8;
// The token library's answer to a user PIN other than the one this process
// last verified or set; passed to the caller unchanged.
const CK_RV kPinDiffersFromCached = 0x80600D2Dul;

// Sends a command such as "unplug 1" or "plug 2" through the control tool to this suite's store.
// It returns whether the tool succeeded, and the event tests use it to remove and insert tokens
// while the library runs.
bool Ctl(const std::string& args) {
    return qtest::RunCtl(g_store, args);
}

// Turns a fixed-width PKCS#11 text field into a string of exactly n bytes, with any NULs and
// blanks included, so a comparison also checks the padding.
std::string Text(const CK_UTF8CHAR* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}
// Blank-pads s to n characters. For example, Padded("DVQK", 32) is "DVQK" followed by 28 spaces. s
// must not be longer than n, since n - s.size() is unsigned.
std::string Padded(const std::string& s, size_t n) {
    return s + std::string(n - s.size(), ' ');
}

// The module stays loaded for the whole suite. SetUp lays out fresh tokens, each test that needs
// the library calls Start, and TearDown finalises. So every test begins uninitialised, with the
// same three tokens, whatever the previous test changed.
class Quessar : public ::testing::Test {
protected:
    // Order matters here. The store path is exported and the store and configuration are created
    // before either library is loaded, and the function list is taken only after the module has
    // loaded.
    static void SetUpTestSuite() {
        g_store = wintest::TempPath("quessarstore");
        SetEnvironmentVariableA("DVSIM_STORE", g_store.c_str());
        ASSERT_TRUE(dvsim::CreateStore(g_store));
        qtest::WriteConfig(&g_configPath);
        // The stand-in token API stays loaded for the whole run: it is test
        // code (its OpenSSL registers an exit handler with the process), and
        // unloading Quessar would otherwise unload it too.
        ASSERT_NE(nullptr, LoadLibraryA(qtest::TokenApiName()));
        // The Windows error code is streamed with the failure, so a missing or unloadable module
        // can be told apart from other causes.
        g_module = LoadLibraryA(qtest::ModuleName());
        ASSERT_NE(nullptr, g_module) << GetLastError();
        auto get = Proc<CK_C_GetFunctionList>("C_GetFunctionList");
        ASSERT_NE(nullptr, get);
        ASSERT_EQ(CKR_OK, get(&f));
    }
    // g_module can still be null if SetUpTestSuite failed part way, hence the check. The store
    // directory is left in place, and only the configuration file is removed.
    static void TearDownTestSuite() {
        if (g_module != nullptr) {
            FreeLibrary(g_module);
        }
        DeleteFileA(g_configPath.c_str());
    }
    // Three fixture tokens in ports 0 to 2 (slots 0x700 to 0x702), the
    // others unplugged, then the library started.
    void SetUp() override {
        // f is null only when suite setup failed, and every test would then crash on its first
        // call through it.
        ASSERT_NE(nullptr, f);
        // Ten ports. The first three get freshly initialised tokens of the "pkcs" format, with the
        // empty serial argument, so PIN changes, tries and objects from an earlier test do not
        // carry over. Ports 3 to 9 are unplugged, so their slots are absent unless a test plugs
        // one in.
        for (uint32_t n = 0; n < 10; ++n) {
            if (n < 3) {
                ASSERT_TRUE(dvsim::InitToken(g_store, n, "pkcs", ""));
            } else {
                dvsim::Unplug(g_store, n);
            }
        }
    }
    // The result is ignored because tests that never call Start, or that finalise themselves, get
    // CKR_CRYPTOKI_NOT_INITIALIZED here.
    void TearDown() override { f->C_Finalize(nullptr); }
    void Start() { ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr)); }
    // By default this opens a read-write session on slot 0x700 (port 0). On failure the EXPECT
    // records it and the returned handle stays 0.
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot = 0x700, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, f->C_OpenSession(slot, flags, nullptr, nullptr, &h));
        return h;
    }
    // Returns the session's state from C_GetSessionInfo. A failed call leaves the zero-initialised
    // state, which is CKS_RO_PUBLIC_SESSION.
    CK_STATE State(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO info = {};
        EXPECT_EQ(CKR_OK, f->C_GetSessionInfo(h, &info));
        return info.state;
    }
};

// Runs without C_Initialize, so every check here is on the list and the exports alone.
TEST_F(Quessar, FunctionListMatchesTheExportsInTheStandardOrder) {
    EXPECT_EQ(2, f->version.major);
    EXPECT_EQ(1, f->version.minor);
    CK_FUNCTION_LIST* again = nullptr;
    auto get = Proc<CK_C_GetFunctionList>("C_GetFunctionList");
    // A null output pointer is refused, and a second call gives back the same pointer as the one
    // from setup, so the module hands out one shared list.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, get(nullptr));
    EXPECT_EQ(CKR_OK, get(&again));
    EXPECT_EQ(f, again);

    // The list as the client sees it in memory: the version's two bytes,
    // then 68 pointers.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(f);
    // Each entry is read with memcpy at offset 2 + i * sizeof(void*), which follows the packed
    // layout in which the pointers come straight after the two version bytes with no padding.
    // memcpy also avoids a misaligned pointer read.
    std::vector<void*> entries(kCkFunctionCount);
    for (int i = 0; i < kCkFunctionCount; ++i) {
        memcpy(&entries[i], bytes + 2 + i * sizeof(void*), sizeof(void*));
        FARPROC exported = GetProcAddress(g_module, kFunctionNames[i]);
        EXPECT_NE(nullptr, entries[i]) << kFunctionNames[i];
        EXPECT_EQ(reinterpret_cast<void*>(exported), entries[i]) << kFunctionNames[i];
    }
    // The six unsupported functions share one function, the two of
    // parallel mode another; every other entry is its own.
    const int notSupported[] = {16, 17, 54, 55, 56, 57};
    const int notParallel[] = {65, 66};
    for (int i : notSupported) {
        EXPECT_EQ(entries[16], entries[i]) << kFunctionNames[i];
    }
    for (int i : notParallel) {
        EXPECT_EQ(entries[65], entries[i]) << kFunctionNames[i];
    }
    EXPECT_NE(entries[16], entries[65]);
    // This counts entries equal to no earlier entry. The six shared entries count once (5 repeats)
    // and the two parallel-mode entries once (1 repeat), so 68 - 5 - 1 = 62 are distinct.
    int distinct = 0;
    for (int i = 0; i < kCkFunctionCount; ++i) {
        bool first = true;
        for (int k = 0; k < i; ++k) {
            first = first && entries[k] != entries[i];
        }
        distinct += first ? 1 : 0;
    }
    EXPECT_EQ(kCkFunctionCount - 5 - 1, distinct);
    // The library is not initialised in this test, yet the shared stubs give their fixed codes
    // rather than CKR_CRYPTOKI_NOT_INITIALIZED, with null arguments and an arbitrary handle.
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f->C_GetOperationState(1, nullptr, nullptr));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f->C_DecryptVerifyUpdate(1, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(CKR_FUNCTION_NOT_PARALLEL, f->C_GetFunctionStatus(1));
    EXPECT_EQ(CKR_FUNCTION_NOT_PARALLEL, f->C_CancelFunction(1));

    // The vendor extras are exported by name too.
    for (const char* name : {"C_InitTokenEx", "C_BlankToken", "C_SetTokenInfo", "C_GetStateInfo",
                             "C_GetDVTokenHandle", "C_GetInstanceHandle", "C_RegisterDevNotification", "C_LockToken",
                             "C_UnLockToken", "C_LockPKCS", "C_UnLockPKCS", "C_DestroyAllRVLTObject"}) {
        // The vendor extras are not in the function list, so a client can reach them only through
        // GetProcAddress by name. Later tests resolve them this way with Proc.
        EXPECT_NE(nullptr, GetProcAddress(g_module, name)) << name;
    }
}

// Every call in rows runs while the array is being initialised, in written order and before any
// comparison, all without C_Initialize. Each row records whether that function checks an argument
// before it checks initialisation. For example, C_GetTokenInfo checks its null pointer first,
// while C_GetSlotInfo reports not-initialised even for a null pointer.
TEST_F(Quessar, AnswersBeforeInitialize) {
    CK_INFO info;
    CK_TOKEN_INFO tokenInfo;
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    CK_ULONG count = 0, size = 0;
    CK_SESSION_HANDLE h = 0;
    CK_SLOT_ID slot = 0;
    struct Row {
        const char* call;
        CK_RV got, want;
    } rows[] = {
        {"OpenSession without serial", f->C_OpenSession(0x700, 0, nullptr, nullptr, &h),
         CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {"OpenSession", f->C_OpenSession(0x700, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetInfo null", f->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD},
        {"GetInfo", f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"Finalize", f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetSlotList", f->C_GetSlotList(0, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SeedRandom handle 0", f->C_SeedRandom(0, nullptr, 0), CKR_SESSION_HANDLE_INVALID},
        {"GenerateRandom null", f->C_GenerateRandom(1, nullptr, 4), CKR_ARGUMENTS_BAD},
        {"Login", f->C_Login(1, CKU_USER, P(kUser), kPinLength), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"WaitForSlotEvent", f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"CreateObject", f->C_CreateObject(1, nullptr, 0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"DeriveKey", f->C_DeriveKey(1, nullptr, 0, nullptr, 0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED},
        // Each function's own order: which argument checks come before the
        // initialised check.
        {"GetSlotInfo null", f->C_GetSlotInfo(0x700, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetTokenInfo null", f->C_GetTokenInfo(0x700, nullptr), CKR_ARGUMENTS_BAD},
        {"GetTokenInfo", f->C_GetTokenInfo(0x700, &tokenInfo), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetMechanismList null", f->C_GetMechanismList(0x700, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetMechanismInfo null", f->C_GetMechanismInfo(0x700, CKM_SHA_1, nullptr), CKR_ARGUMENTS_BAD},
        {"InitToken no label", f->C_InitToken(0x700, P(kSo), kPinLength, nullptr), CKR_ARGUMENTS_BAD},
        {"InitToken 33-byte PIN", f->C_InitToken(0x700, P(kSo), 33, label), CKR_ARGUMENTS_BAD},
        {"InitToken", f->C_InitToken(0x700, P(kSo), kPinLength, label), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"InitPIN 33-byte PIN", f->C_InitPIN(1, P(kUser), 33), CKR_ARGUMENTS_BAD},
        {"SetPIN 33-byte PIN", f->C_SetPIN(1, P(kUser), 33, P(kUser), 8), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"CloseAllSessions slot 0", f->C_CloseAllSessions(0), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetSessionInfo null", f->C_GetSessionInfo(1, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"Login user type 2", f->C_Login(1, 2, P(kUser), kPinLength), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetObjectSize handle 0", f->C_GetObjectSize(1, 0, &size), CKR_ARGUMENTS_BAD},
        {"DestroyObject handle 0", f->C_DestroyObject(1, 0), CKR_ARGUMENTS_BAD},
        {"GetAttributeValue no template", f->C_GetAttributeValue(1, 1, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SetAttributeValue no template", f->C_SetAttributeValue(1, 1, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"CopyObject no template", f->C_CopyObject(1, 1, nullptr, 0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"FindObjectsInit session 0", f->C_FindObjectsInit(0, nullptr, 0), CKR_ARGUMENTS_BAD},
        {"FindObjects no output", f->C_FindObjects(1, nullptr, 1, &count), CKR_ARGUMENTS_BAD},
        {"FindObjectsFinal session 0", f->C_FindObjectsFinal(0), CKR_ARGUMENTS_BAD},
        {"FindObjectsFinal", f->C_FindObjectsFinal(1), CKR_CRYPTOKI_NOT_INITIALIZED},
    };
    // Comparison happens only after all calls have run, and the row name is streamed with a
    // failure so that one mismatch is identified without stopping the others.
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, r.got) << r.call;
    }
}

// Supplies only CreateMutex, leaving the other three mutex callbacks null. PKCS#11 requires all
// four or none, which is why the onlyCreate arguments are refused.
CK_RV CK_CALL FakeCreateMutex(CK_VOID_PTR_PTR) {
    return CKR_OK;
}

// C_Initialize's argument rules, then the effect of a missing configuration file. The library is
// left initialised at the end, for TearDown to finalise.
TEST_F(Quessar, InitializeChecksItsArguments) {
    CK_C_INITIALIZE_ARGS onlyCreate = {};
    onlyCreate.CreateMutex = FakeCreateMutex;
    CK_C_INITIALIZE_ARGS reserved = {};
    reserved.pReserved = &reserved;
    CK_C_INITIALIZE_ARGS noThreads = {};
    // A caller that forbids the library its own threads is refused with
    // CKR_NEED_TO_CREATE_THREADS, so the module does not run without threads of its own.
    noThreads.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_Initialize(&onlyCreate));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_Initialize(&reserved));
    EXPECT_EQ(CKR_NEED_TO_CREATE_THREADS, f->C_Initialize(&noThreads));
    CK_C_INITIALIZE_ARGS osLocking = {};
    osLocking.flags = CKF_OS_LOCKING_OK;
    EXPECT_EQ(CKR_OK, f->C_Initialize(&osLocking));
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, f->C_Initialize(nullptr));
    // C_Finalize's reserved argument must be null, and a non-null pointer is refused even while
    // the library is initialised. The next line then finalises it.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_Finalize(&osLocking));
    EXPECT_EQ(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_Finalize(nullptr));
    // Without the configuration file the library does not start.
    ASSERT_TRUE(MoveFileA(g_configPath.c_str(), (g_configPath + ".away").c_str()));
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_Initialize(nullptr));
    ASSERT_TRUE(MoveFileA((g_configPath + ".away").c_str(), g_configPath.c_str()));
    EXPECT_EQ(CKR_OK, f->C_Initialize(nullptr));
}

// Hard-links a second name to the current configuration, then writes the configuration again.
// Rubbish written through the link must not stop C_Initialize, which shows the module reads a file
// that no longer shares data with the link.
TEST_F(Quessar, StartsWhileALinkedCopyOfItsConfigurationIsRewritten) {
    // The test runs' Wine prefixes share the system directory's files by
    // hard links: another program's configuration may be this very file.
    // Ours is put in place anew, so the other program's rewrites in place
    // do not reach it.
    const std::string other = g_configPath + ".other";
    DeleteFileA(other.c_str());
    // Any older ".other" file is deleted first because CreateHardLinkA fails when its target name
    // exists.
    ASSERT_TRUE(CreateHardLinkA(other.c_str(), g_configPath.c_str(), nullptr)) << GetLastError();
    qtest::WriteConfig(&g_configPath);
    const std::string plain = "[PKCS11]\r\nLOGFILE = p11.log\r\nLOGLEVEL = 0\r\n";
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The rows are an empty file, plain unenciphered text, and the real configuration encoded with
    // a broken check value. The same C_Initialize and C_Finalize pair must succeed after each one.
    const Row rows[] = {
        {"emptied", {}},
        {"not enciphered", std::vector<uint8_t>(plain.begin(), plain.end())},
        {"a broken check value", cfgtest::EncodeConfig(qtest::Config(), {0, true})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Opening with "wb" truncates the file behind the link before writing, so the "emptied"
        // row leaves it at zero bytes.
        FILE* out = fopen(other.c_str(), "wb");
        ASSERT_NE(nullptr, out);
        fwrite(r.bytes.data(), 1, r.bytes.size(), out);
        fclose(out);
        EXPECT_EQ(CKR_OK, f->C_Initialize(nullptr));
        EXPECT_EQ(CKR_OK, f->C_Finalize(nullptr));
    }
    DeleteFileA(other.c_str());
}

// Library, slot and token descriptions as fixed-width fields, with the three fixture tokens
// plugged in.
TEST_F(Quessar, ReportsLibrarySlotsAndTokens) {
    Start();
    CK_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(1, info.cryptokiVersion.minor);
    EXPECT_EQ(Padded("Dalvern(QK) Technology Co.Ltd", 32), Text(info.manufacturerID, 32));
    EXPECT_EQ(Padded("Dalvern(QK) XPKCS#11 Module", 32), Text(info.libraryDescription, 32));
    EXPECT_EQ(0u, info.flags);
    EXPECT_EQ(3, info.libraryVersion.major);
    EXPECT_EQ(0, info.libraryVersion.minor);

    CK_ULONG count = 0;
    // A null count pointer is refused. The next call, with a null list, returns only the number of
    // slots, 3.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GetSlotList(0, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, f->C_GetSlotList(0, nullptr, &count));
    EXPECT_EQ(3u, count);
    CK_SLOT_ID slots[8] = {};
    // With room for 2 of 3 slots, the call gives CKR_BUFFER_TOO_SMALL and still sets count to the
    // 3 needed.
    count = 2;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_GetSlotList(0, slots, &count));
    EXPECT_EQ(3u, count);
    count = 8;
    // Slot ids are 0x700 plus the port number, listed in port order. Ports 3 to 9 are unplugged
    // and are not listed at all.
    ASSERT_EQ(CKR_OK, f->C_GetSlotList(CK_TRUE, slots, &count));
    ASSERT_EQ(3u, count);
    EXPECT_EQ(0x700u, slots[0]);
    EXPECT_EQ(0x701u, slots[1]);
    EXPECT_EQ(0x702u, slots[2]);

    CK_SLOT_INFO si;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GetSlotInfo(0x700, nullptr));
    // Slot ids outside the plugged ports, such as 0 or 0x7FF, are refused.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_GetSlotInfo(0, &si));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_GetSlotInfo(0x7FF, &si));
    ASSERT_EQ(CKR_OK, f->C_GetSlotInfo(0x702, &si));
    EXPECT_EQ(Padded("DV Slot 0702", 64), Text(si.slotDescription, 64));
    EXPECT_EQ(Padded("DVQK", 32), Text(si.manufacturerID, 32));
    // 7 is CKF_TOKEN_PRESENT (1) | CKF_REMOVABLE_DEVICE (2) | CKF_HW_SLOT (4).
    EXPECT_EQ(7u, si.flags);
    EXPECT_EQ(1, si.hardwareVersion.major);
    EXPECT_EQ(0, si.hardwareVersion.minor);
    EXPECT_EQ(1, si.firmwareVersion.major);
    EXPECT_EQ(0, si.firmwareVersion.minor);

    // One read-only and one read-write session on slot 0x701, which give the session counts of 2
    // and 1 checked below.
    CK_SESSION_HANDLE ro = Open(0x701, CKF_SERIAL_SESSION);
    Open(0x701);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GetTokenInfo(0x701, nullptr));
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0x701, &ti));
    EXPECT_EQ(Padded(DVSIM_LABEL, 32), Text(ti.label, 32));
    EXPECT_EQ(Padded("DVQK", 32), Text(ti.manufacturerID, 32));
    EXPECT_EQ(std::string(16, ' '), Text(ti.model, 16));
    EXPECT_EQ(dvsim::Serial(g_store, 1), Text(ti.serialNumber, 16));
    // 0x40D is CKF_RNG (1) | CKF_LOGIN_REQUIRED (4) | CKF_USER_PIN_INITIALIZED (8) |
    // CKF_TOKEN_INITIALIZED (0x400). Only those bits are compared, so the other flag bits may
    // vary.
    EXPECT_EQ(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED,
              ti.flags & 0x40D);
    EXPECT_EQ(0xFFFFu, ti.ulMaxSessionCount);
    EXPECT_EQ(0xFFFFu, ti.ulMaxRwSessionCount);
    EXPECT_EQ(2u, ti.ulSessionCount);
    EXPECT_EQ(1u, ti.ulRwSessionCount);
    EXPECT_EQ(16u, ti.ulMaxPinLen);
    EXPECT_EQ(4u, ti.ulMinPinLen);
    // The high half of the token's device word, 0x0102, in both.
    EXPECT_EQ(1, ti.hardwareVersion.major);
    EXPECT_EQ(2, ti.hardwareVersion.minor);
    EXPECT_EQ(1, ti.firmwareVersion.major);
    EXPECT_EQ(2, ti.firmwareVersion.minor);
    // The token's free memory is split with public getting half rounded down and private the rest.
    // A total of 1001 would give 500 public and 501 private.
    CK_ULONG free = ti.ulFreePublicMemory + ti.ulFreePrivateMemory;
    EXPECT_GT(free, 0u);
    EXPECT_EQ(free / 2, ti.ulFreePublicMemory);
    EXPECT_EQ(free - free / 2, ti.ulFreePrivateMemory);
    // utcTime: the local time as text, NUL-terminated, blanks after.
    size_t textLength = strnlen(reinterpret_cast<const char*>(ti.utcTime), 16);
    ASSERT_LT(textLength, 16u);
    EXPECT_GT(textLength, 0u);
    for (size_t i = textLength + 1; i < 16; ++i) {
        EXPECT_EQ(' ', ti.utcTime[i]);
    }
    // Closing the read-only session lowers the total to 1 and leaves the read-write count at 1.
    EXPECT_EQ(CKR_OK, f->C_CloseSession(ro));
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0x701, &ti));
    EXPECT_EQ(1u, ti.ulSessionCount);
    EXPECT_EQ(1u, ti.ulRwSessionCount);
}

// The mechanism list is checked against kMechanisms row by row, in order, then some lookups that
// must be refused.
TEST_F(Quessar, ListsTheMechanismTable) {
    Start();
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GetMechanismList(0x700, nullptr, nullptr));
    // Slot 0 is refused even when only the count is asked for.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_GetMechanismList(0, nullptr, &count));
    ASSERT_EQ(CKR_OK, f->C_GetMechanismList(0x700, nullptr, &count));
    EXPECT_EQ(39u, count);
    CK_MECHANISM_TYPE types[40] = {};
    // Room for 10 of 39 gives CKR_BUFFER_TOO_SMALL, with count set to the 39 needed.
    count = 10;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_GetMechanismList(0x700, types, &count));
    EXPECT_EQ(39u, count);
    count = 40;
    // The list comes from slot 0x701 while the info comes from slot 0x700, so both slots must give
    // the same table.
    ASSERT_EQ(CKR_OK, f->C_GetMechanismList(0x701, types, &count));
    ASSERT_EQ(39u, count);
    for (int i = 0; i < 39; ++i) {
        EXPECT_EQ(kMechanisms[i].type, types[i]) << "row " << i + 1;
        CK_MECHANISM_INFO mi = {};
        ASSERT_EQ(CKR_OK, f->C_GetMechanismInfo(0x700, types[i], &mi)) << "row " << i + 1;
        EXPECT_EQ(kMechanisms[i].min, mi.ulMinKeySize) << "row " << i + 1;
        EXPECT_EQ(kMechanisms[i].max, mi.ulMaxKeySize) << "row " << i + 1;
        EXPECT_EQ(kMechanisms[i].flags, mi.flags) << "row " << i + 1;
    }
    CK_MECHANISM_INFO mi;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GetMechanismInfo(0x700, CKM_SHA_1, nullptr));
    // Types absent from the table are refused with CKR_MECHANISM_INVALID, even standard ones.
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(0x700, CKM_SHA256_RSA_PKCS, &mi));
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(0x700, CKM_CDMF_ECB, &mi));
    // Slot 0x703 is port 3, which SetUp unplugged, so the slot is refused before the mechanism is
    // looked at.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_GetMechanismInfo(0x703, CKM_SHA_1, &mi));
}

// A handle is the port in its high 16 bits and a per-slot counter in the low 16, starting at 1.
// For example, the first session on slot 0x702 (port 2) is 0x00020001.
TEST_F(Quessar, NumbersSessionsPerSlot) {
    Start();
    EXPECT_EQ(0x00000001u, Open(0x700));
    EXPECT_EQ(0x00000002u, Open(0x700, CKF_SERIAL_SESSION));
    EXPECT_EQ(0x00000003u, Open(0x700));
    EXPECT_EQ(0x00020001u, Open(0x702));
    EXPECT_EQ(0x00010001u, Open(0x701));
    // After handle 2 is closed the next open on that slot gets 4, not 2, so numbers freed by
    // C_CloseSession are not reused.
    EXPECT_EQ(CKR_OK, f->C_CloseSession(2));
    EXPECT_EQ(0x00000004u, Open(0x700));

    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GetSessionInfo(1, nullptr));
    // Refused handles are: port 8 (unplugged), counter 0 on port 1, the closed handle 2, port 3
    // (unplugged), and 0.
    for (CK_SESSION_HANDLE bad : {0x00080001ul, 0x00010000ul, 0x00000002ul, 0x00030001ul, 0ul}) {
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(bad, &info)) << std::hex << bad;
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(bad)) << std::hex << bad;
    }
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(0x00020001, &info));
    EXPECT_EQ(0x702u, info.slotID);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
    EXPECT_EQ(CKF_SERIAL_SESSION | CKF_RW_SESSION, info.flags);
    EXPECT_EQ(0u, info.ulDeviceError);

    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_OpenSession(0x7FF, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_OpenSession(0x700, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_CloseAllSessions(0));
    // C_CloseAllSessions on slot 0 is refused as an invalid slot. On 0x700 it closes every session
    // there, and the next open gets handle 1 again, so closing all restarts the slot's counter
    // while a single close does not.
    EXPECT_EQ(CKR_OK, f->C_CloseAllSessions(0x700));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(1, &info));
    EXPECT_EQ(0x00000001u, Open(0x700));
}

// Login rules and how one session's login state spreads to every session of the slot.
TEST_F(Quessar, LogsInAndOut) {
    Start();
    CK_SESSION_HANDLE ro = Open(0x700, CKF_SERIAL_SESSION);
    CK_SESSION_HANDLE rw = Open(0x700);
    uint8_t longPin[33];
    memset(longPin, '1', sizeof(longPin));
    // Call counts are reset so that the refusals below can be shown never to reach token 0.
    ASSERT_TRUE(dvsim::ResetCallCounts(g_store, 0));
    struct Row {
        const char* call;
        CK_USER_TYPE user;
        const uint8_t* pin;
        CK_ULONG length;
        CK_RV want;
    } refused[] = {
        {"user type 2", 2, kUser, kPinLength, CKR_USER_TYPE_INVALID},
        {"33-byte PIN", CKU_USER, longPin, 33, CKR_PIN_INVALID},
        {"empty PIN", CKU_USER, kUser, 0, CKR_PIN_INVALID},
        {"no PIN", CKU_USER, nullptr, 0, CKR_PIN_INVALID},
        {"SO with a read-only session", CKU_SO, kSo, kPinLength, CKR_SESSION_READ_ONLY_EXISTS},
    };
    // Every refusal is tried on the read-write session. The SO row fails only because the
    // read-only session ro is open on the same slot.
    for (const Row& r : refused) {
        EXPECT_EQ(r.want, f->C_Login(rw, r.user, P(r.pin), r.length)) << r.call;
    }
    // None of them reached the token.
    EXPECT_EQ(0u, dvsim::CallCount(g_store, 0, 20));

    const uint8_t wrong[] = "99999999";
    // A wrong PIN reaches the token and costs one try.
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_Login(rw, CKU_USER, P(wrong), kPinLength));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(rw, &info));
    // After one failed try, the low bits of the session's device error hold the tries left,
    // kFixtureTries - 1, ORed into the constant part. The session stays public.
    EXPECT_EQ(0x806163C0u | (dvsim::kFixtureTries - 1), info.ulDeviceError);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);

    // Logging in through rw changes ro too, and sessions opened later start in the user state.
    // Login state belongs to the slot, not to the session.
    ASSERT_EQ(CKR_OK, f->C_Login(rw, CKU_USER, P(kUser), kPinLength));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, State(ro));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(rw));
    CK_SESSION_HANDLE later = Open(0x700, CKF_SERIAL_SESSION);
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, State(later));
    // A second user login is refused as already logged in, and an SO login while the user is in is
    // refused as another user.
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, f->C_Login(ro, CKU_USER, P(kUser), kPinLength));
    EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, f->C_Login(ro, CKU_SO, P(kSo), kPinLength));

    // Logging out through the read-only session logs out the whole slot, so rw returns to public
    // as well and a second logout fails.
    ASSERT_EQ(CKR_OK, f->C_Logout(ro));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, State(ro));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(rw));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f->C_Logout(rw));

    // SO: only with read-write sessions; every session becomes an SO one.
    EXPECT_EQ(CKR_OK, f->C_CloseSession(ro));
    EXPECT_EQ(CKR_OK, f->C_CloseSession(later));
    ASSERT_EQ(CKR_OK, f->C_Login(rw, CKU_SO, P(kSo), kPinLength));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, State(rw));
    CK_SESSION_HANDLE h = 0;
    // While the SO is logged in, a read-only session cannot be opened. A new read-write session
    // starts in the SO state.
    EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS, f->C_OpenSession(0x700, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, State(Open(0x700)));
    EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, f->C_Login(rw, CKU_USER, P(kUser), kPinLength));
    ASSERT_EQ(CKR_OK, f->C_Logout(rw));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(rw));
}

// The user PIN's tries are set to 0 in the store before C_Initialize, so the first login already
// finds it blocked.
TEST_F(Quessar, ABlockedPinIsPinLocked) {
    ASSERT_TRUE(dvsim::SetTries(g_store, 0, TOKEN_PKCS_APPLICATION, kTokenPinUser, 0));
    Start();
    CK_SESSION_HANDLE h = Open();
    EXPECT_EQ(CKR_PIN_LOCKED, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
    // The SO's PIN blocked after the SO's login: setting the user PIN is
    // refused the same way.
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_SO, P(kSo), kPinLength));
    ASSERT_TRUE(dvsim::SetTries(g_store, 0, TOKEN_PKCS_APPLICATION, kTokenPinSo, 0));
    EXPECT_EQ(CKR_PIN_LOCKED, f->C_InitPIN(h, P(kUser), kPinLength));
}

TEST_F(Quessar, AcceptsAnEmptyUserPinOnlyInTheNoPinMode) {
    // The configuration asks for no PIN; the token library presents its
    // configured user PIN (here the fixture's).
    std::string text = qtest::Config();
    // Replaces the default user PIN line with the fixture's PIN plus the no-PIN switch. The ASSERT
    // requires the exact text to be present in qtest::Config().
    const std::string defaultUser = "DEFAULTUSERPIN = 24681357";
    size_t at = text.find(defaultUser);
    ASSERT_NE(std::string::npos, at);
    text.replace(at, defaultUser.size(), "DEFAULTUSERPIN = " DVSIM_USER_PIN "\r\nDONT_NEED_PIN = 1");
    // The destructor writes the standard configuration back when the test ends, even when an
    // ASSERT returns early, so later tests start with the PIN mode switched off.
    struct Restore {
        ~Restore() { qtest::WriteConfig(&g_configPath); }
    } restore;
    qtest::WriteConfig(&g_configPath, text.c_str());
    Start();
    CK_SESSION_HANDLE h = Open();
    // The no-PIN mode covers the user only, so the SO still needs a PIN.
    EXPECT_EQ(CKR_PIN_INVALID, f->C_Login(h, CKU_SO, nullptr, 0));
    EXPECT_EQ(CKR_OK, f->C_Login(h, CKU_USER, nullptr, 0));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h));
    EXPECT_EQ(CKR_OK, f->C_Logout(h));
    // A PIN pointer with length 0 is taken as no PIN, the same as a null pointer.
    EXPECT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(kUser), 0));
}

// C_SetPIN's session and PIN checks, the token library's answer to a stale old PIN, then the SO
// restoring the user PIN.
TEST_F(Quessar, ChangesAndInitialisesPins) {
    Start();
    CK_SESSION_HANDLE ro = Open(0x700, CKF_SERIAL_SESSION);
    const uint8_t fresh[] = "55667788";
    // Changing a PIN needs a read-write session. The read-only one is closed right after, so the
    // SO login later in the test is not blocked.
    EXPECT_EQ(CKR_SESSION_READ_ONLY, f->C_SetPIN(ro, P(kUser), kPinLength, P(fresh), kPinLength));
    EXPECT_EQ(CKR_OK, f->C_CloseSession(ro));
    CK_SESSION_HANDLE h = Open();
    // C_InitPIN is the SO's. With no one logged in it fails as not logged in, yet a 33-byte PIN is
    // refused as bad arguments first, so the length is checked before the login state.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f->C_InitPIN(h, P(fresh), kPinLength));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_InitPIN(h, P(fresh), 33));
    const uint8_t wrong[] = "99999999";
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_SetPIN(h, P(wrong), kPinLength, P(fresh), kPinLength));
    // After this the token's user PIN is fresh, and the process has set fresh, which the later
    // login attempts rely on.
    ASSERT_EQ(CKR_OK, f->C_SetPIN(h, P(kUser), kPinLength, P(fresh), kPinLength));
    // The old PIN differs from the one this process set: the token library
    // answers without asking the token, and the caller's next try goes to
    // the token.
    ASSERT_TRUE(dvsim::ResetCallCounts(g_store, 0));
    // The call count for counter 20 of token 0 stays 0 here and is 1 after the retry. The first
    // attempt with the old PIN is answered by the token library alone, and the same attempt
    // repeated reaches the token.
    EXPECT_EQ(kPinDiffersFromCached, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
    EXPECT_EQ(0u, dvsim::CallCount(g_store, 0, 20));
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
    EXPECT_EQ(1u, dvsim::CallCount(g_store, 0, 20));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(h, &info));
    // Only the constant part of the device error is compared, because the tries left in its low 4
    // bits depend on earlier failures.
    EXPECT_EQ(0x806163C0u, info.ulDeviceError & 0xFFFFFFF0u);
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(fresh), kPinLength));
    ASSERT_EQ(CKR_OK, f->C_Logout(h));

    // The SO sets the user PIN back.
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_SO, P(kSo), kPinLength));
    // Setting the user PIN back to the fixture's value lets the final login, and any later step
    // that uses kUser, work as before.
    ASSERT_EQ(CKR_OK, f->C_InitPIN(h, P(kUser), kPinLength));
    ASSERT_EQ(CKR_OK, f->C_Logout(h));
    EXPECT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
}

// A new user PIN set through the module (by the manager tool, say) removes
// the token's entry from the provider's PIN cache, so no process of the
// user logs in with the replaced PIN; the entry of another token and a
// failed change leave entries alone. The token's serial is shorter than
// the 16 characters of the entry's id, which holds it blank-padded.
TEST_F(Quessar, ANewUserPinRemovesTheTokensPinCacheEntry) {
    // Token 0 is laid out again with serial "DVTK42", which is shorter than the 16-character
    // serial field, so the cache entry's id is blank-padded.
    ASSERT_TRUE(dvsim::InitToken(g_store, 0, "pkcs", "DVTK42"));
    Start();
    // The cache is opened after C_Initialize and closed by the destructor of closed, whichever way
    // the test ends.
    ASSERT_EQ(1, OpenPinCache());
    struct ClosedCache {
        ~ClosedCache() { ClosePinCache(); }
    } closed;
    uint8_t ids[2][16];
    for (CK_SLOT_ID slot : {0x700u, 0x701u}) {
        CK_TOKEN_INFO info;
        ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(slot, &info));
        // The serial field of slot 0x700 goes to ids[0] and that of slot 0x701 to ids[1], indexed
        // by slot - 0x700.
        memcpy(ids[slot - 0x700], info.serialNumber, 16);
    }
    ASSERT_EQ(Padded("DVTK42", 16), Text(ids[0], 16));
    // store puts kUser into the cache under a token's id. cached reads the entry back, wipes the
    // PIN bytes and returns only the stored length, so a removed entry shows as 0 even though the
    // load must still return 1.
    auto store = [&](int token) { return PinCacheStore(ids[token], kUser, kPinLength, 4, 20); };
    auto cached = [&](int token) {
        uint8_t pin[kPinBlockMaxPin];
        uint32_t n = 0;
        EXPECT_EQ(1, PinCacheLoad(ids[token], pin, &n, 4, 20));
        ii_alg::Wipe(pin, sizeof(pin));
        return n;
    };
    // Both tokens get an entry before any change, so the rows can show that only token 0's entry
    // is removed and token 1's entry is kept.
    ASSERT_EQ(1, store(0));
    ASSERT_EQ(1, store(1));
    CK_SESSION_HANDLE h = Open();
    const uint8_t fresh[] = "55667788";
    const uint8_t wrong[] = "99999999";
    // In order: the call, its result, and what the entry of token 0 (the
    // session's) then holds; token 1's entry stays throughout.
    struct {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expected;
        uint32_t cachedLength;
    } const rows[] = {
        {"wrong old PIN", [&] { return f->C_SetPIN(h, P(wrong), kPinLength, P(fresh), kPinLength); },
         CKR_PIN_INCORRECT, kPinLength},
        {"user PIN changed", [&] { return f->C_SetPIN(h, P(kUser), kPinLength, P(fresh), kPinLength); }, CKR_OK, 0},
        {"stored again", [&] { return store(0) == 1 ? CKR_OK : CKR_GENERAL_ERROR; }, CKR_OK, kPinLength},
        {"SO login", [&] { return f->C_Login(h, CKU_SO, P(kSo), kPinLength); }, CKR_OK, kPinLength},
        {"SO PIN changed", [&] { return f->C_SetPIN(h, P(kSo), kPinLength, P(kSo), kPinLength); }, CKR_OK,
         kPinLength},
        {"user PIN set by the SO", [&] { return f->C_InitPIN(h, P(kUser), kPinLength); }, CKR_OK, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.expected, r.call()) << r.what;
        EXPECT_EQ(r.cachedLength, cached(0)) << r.what;
        EXPECT_EQ(kPinLength, cached(1)) << r.what;
    }
}

// A token is initialised only with the right SO PIN, whether through C_InitToken, C_InitTokenEx or
// C_BlankToken. The token's file 0x4E01 is compared before and after the refusals to show they
// change nothing.
TEST_F(Quessar, InitialisesATokenOnlyWithItsSoPin) {
    Start();
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof(label));
    memcpy(label, "NEW LABEL", 9);
    const uint8_t wrong[] = "99999999";
    std::vector<uint8_t> before;
    ASSERT_TRUE(dvsim::ReadTokenFile(g_store, 1, TOKEN_PKCS_APPLICATION, 0x4E01, &before));
    // A null label is refused as bad arguments, before the PIN is looked at.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_InitToken(0x701, P(kSo), kPinLength, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_InitToken(0x701, P(kSo), 33, label));
    // No PIN is refused as CKR_PIN_INVALID without reaching the token, while the wrong 8-digit PIN
    // on the next line reaches it and is CKR_PIN_INCORRECT.
    EXPECT_EQ(CKR_PIN_INVALID, f->C_InitToken(0x701, nullptr, 0, label));
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_InitToken(0x701, P(wrong), kPinLength, label));
    // The vendor calls are resolved by name with their own signatures, since they are not in the
    // function list.
    auto initEx = Proc<CK_RV(CK_CALL*)(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)>("C_InitTokenEx");
    auto blank = Proc<CK_RV(CK_CALL*)(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG)>("C_BlankToken");
    EXPECT_EQ(CKR_PIN_INCORRECT, initEx(0x701, P(wrong), kPinLength, label));
    EXPECT_EQ(CKR_PIN_INVALID, blank(0x701, nullptr, 0));
    EXPECT_EQ(CKR_PIN_INCORRECT, blank(0x701, P(wrong), kPinLength));
    // The token is as it was.
    std::vector<uint8_t> after;
    ASSERT_TRUE(dvsim::ReadTokenFile(g_store, 1, TOKEN_PKCS_APPLICATION, 0x4E01, &after));
    EXPECT_EQ(before, after);
    // With the right SO PIN the token is initialised, and its label then reads back exactly as the
    // 32 bytes passed.
    ASSERT_EQ(CKR_OK, f->C_InitToken(0x701, P(kSo), kPinLength, label));
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0x701, &ti));
    EXPECT_EQ(Text(label, 32), Text(ti.label, 32));
}

// The label argument carries an InitTokenRecord copied into zeroed bytes instead of text. An
// invalid record is refused without changing the token, and a valid one sets the label and the PIN
// tries.
TEST_F(Quessar, InitialisesATokenFromTheFormatRecord) {
    Start();
    InitTokenRecord r = {3, 5, "XC TOKEN", 8};
    CK_UTF8CHAR label[32] = {};
    memcpy(label, &r, sizeof(r));
    CK_UTF8CHAR bad[32] = {};
    // A record with userTries 16 is refused with CKR_ARGUMENTS_BAD, and the token's file is byte
    // for byte as before.
    r.userTries = 16;
    memcpy(bad, &r, sizeof(r));
    std::vector<uint8_t> before;
    ASSERT_TRUE(dvsim::ReadTokenFile(g_store, 1, TOKEN_PKCS_APPLICATION, 0x4E01, &before));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_InitToken(0x701, P(kSo), kPinLength, bad));
    std::vector<uint8_t> after;
    ASSERT_TRUE(dvsim::ReadTokenFile(g_store, 1, TOKEN_PKCS_APPLICATION, 0x4E01, &after));
    EXPECT_EQ(before, after);

    ASSERT_EQ(CKR_OK, f->C_InitToken(0x701, P(kSo), kPinLength, label));
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0x701, &ti));
    EXPECT_EQ(Padded("XC TOKEN", 32), Text(ti.label, 32));
    // The record's tries: 5 for the user PIN, 3 for the SO PIN.
    CK_SESSION_HANDLE h = Open(0x701);
    const uint8_t wrong[] = "99999999";
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_Login(h, CKU_USER, P(wrong), kPinLength));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(h, &info));
    // One wrong user PIN against the record's 5 tries leaves 4, hence the low bits 4. On the SO
    // PIN, 3 tries less one leaves 2.
    EXPECT_EQ(0x806163C4u, info.ulDeviceError);
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_Login(h, CKU_SO, P(wrong), kPinLength));
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(h, &info));
    EXPECT_EQ(0x806163C2u, info.ulDeviceError);
    // The rest of the format call: the SO sets the user PIN.
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_SO, P(kSo), kPinLength));
    ASSERT_EQ(CKR_OK, f->C_InitPIN(h, P(kUser), kPinLength));
    ASSERT_EQ(CKR_OK, f->C_Logout(h));
    EXPECT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
}

TEST_F(Quessar, ListsATokenOfAnotherFormatAndInitialisesIt) {
    // Port 3 gets a token of the "v4" format, so four slots are listed and the new one is 0x703.
    ASSERT_TRUE(dvsim::InitToken(g_store, 3, "v4", ""));
    Start();
    CK_SLOT_ID slots[8] = {};
    CK_ULONG count = 8;
    ASSERT_EQ(CKR_OK, f->C_GetSlotList(CK_TRUE, slots, &count));
    ASSERT_EQ(4u, count);
    EXPECT_EQ(0x703u, slots[3]);
    CK_TOKEN_INFO ti;
    // The struct is zeroed first so the checks below show that C_GetTokenInfo fills label, serial
    // and manufacturer even while it returns CKR_TOKEN_NOT_RECOGNIZED.
    memset(&ti, 0, sizeof(ti));
    ASSERT_EQ(CKR_TOKEN_NOT_RECOGNIZED, f->C_GetTokenInfo(0x703, &ti));
    EXPECT_EQ(Padded(DVSIM_LABEL, 32), Text(ti.label, 32));
    EXPECT_EQ(dvsim::Serial(g_store, 3), Text(ti.serialNumber, 16));
    EXPECT_EQ(Padded("DVQK", 32), Text(ti.manufacturerID, 32));
    CK_SLOT_INFO si;
    EXPECT_EQ(CKR_OK, f->C_GetSlotInfo(0x703, &si));
    // Nothing reaches its PINs or objects.
    CK_SESSION_HANDLE h = 0;
    // Opening a session and setting the token info are both refused on an unrecognised token.
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, f->C_OpenSession(0x703, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    auto setInfo = Proc<CK_RV(CK_CALL*)(CK_SLOT_ID, CK_ULONG, CK_BYTE_PTR, CK_ULONG)>("C_SetTokenInfo");
    uint8_t text[] = "NEW";
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, setInfo(0x703, 1, text, 3));
    // Initialised again it is an ordinary token.
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof(label));
    memcpy(label, "RENEWED", 7);
    // C_InitToken works on the unrecognised token, after which sessions and the SO login work as
    // on the fixture tokens.
    ASSERT_EQ(CKR_OK, f->C_InitToken(0x703, P(kSo), kPinLength, label));
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0x703, &ti));
    EXPECT_EQ(Text(label, 32), Text(ti.label, 32));
    h = Open(0x703);
    EXPECT_EQ(CKR_OK, f->C_Login(h, CKU_SO, P(kSo), kPinLength));
}

// The token answers wrong PINs with a bare 160 and no tries. All three calls in rows run while the
// array is being built, and each must give CKR_PIN_INCORRECT.
TEST_F(Quessar, AWrongPinAnsweredAs160IsPinIncorrect) {
    Start();
    CK_SESSION_HANDLE h = Open();
    const uint8_t wrong[] = "99999999";
    const uint8_t fresh[] = "55667788";
    // An earlier wrong PIN answered with its tries, then the bare 160: the
    // tries of the earlier answer are not kept.
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_Login(h, CKU_USER, P(wrong), kPinLength));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(h, &info));
    EXPECT_EQ(0x806163C0u | (dvsim::kFixtureTries - 1), info.ulDeviceError);
    // Switched on only after the first wrong login, so the session already holds a device error
    // with tries that the later answers must clear.
    ASSERT_TRUE(dvsim::SetWrongPinAnswer(g_store, 0, true));
    struct Row {
        const char* call;
        CK_RV rv;
    } rows[] = {
        {"user login", f->C_Login(h, CKU_USER, P(wrong), kPinLength)},
        {"SO login", f->C_Login(h, CKU_SO, P(wrong), kPinLength)},
        {"set PIN", f->C_SetPIN(h, P(wrong), kPinLength, P(fresh), kPinLength)},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CKR_PIN_INCORRECT, r.rv) << r.call;
    }
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(h, &info));
    // The device error is 0 after the bare answers, so the tries from the first failure are not
    // kept, and the session is still public.
    EXPECT_EQ(0u, info.ulDeviceError);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
    // The SO PIN check of a token initialisation: refused, token unchanged.
    std::vector<uint8_t> before, after;
    ASSERT_TRUE(dvsim::ReadTokenFile(g_store, 0, TOKEN_PKCS_APPLICATION, 0x4E01, &before));
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof(label));
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_InitToken(0x700, P(wrong), kPinLength, label));
    ASSERT_TRUE(dvsim::ReadTokenFile(g_store, 0, TOKEN_PKCS_APPLICATION, 0x4E01, &after));
    EXPECT_EQ(before, after);
    // The right PIN still logs in.
    EXPECT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
}

// C_GenerateRandom checks the session handle before the output pointer. Handle 0x00010001 names
// port 1, where no session is open.
TEST_F(Quessar, GeneratesRandomBytes) {
    Start();
    CK_SESSION_HANDLE h = Open();
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GenerateRandom(0, a, 32));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GenerateRandom(h, nullptr, 32));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GenerateRandom(0x00010001, a, 32));
    ASSERT_EQ(CKR_OK, f->C_GenerateRandom(h, a, 32));
    ASSERT_EQ(CKR_OK, f->C_GenerateRandom(h, b, 32));
    // Two 32-byte draws are expected to differ. Equal output would point to a repeated or constant
    // source.
    EXPECT_NE(0, memcmp(a, b, 32));
    EXPECT_EQ(CKR_OK, f->C_SeedRandom(h, a, 32));
}

// C_DeriveKey always fails, but it first checks the session, then that a mechanism is given, then
// the table, then the template. The rows show that order, each failing at one step.
TEST_F(Quessar, DerivesNoKeyButChecksTheCallFirst) {
    Start();
    CK_SESSION_HANDLE h = Open();
    CK_MECHANISM master = {CKM_SSL3_MASTER_KEY_DERIVE, nullptr, 0};
    CK_MECHANISM keys = {CKM_SSL3_KEY_AND_MAC_DERIVE, nullptr, 0};
    CK_MECHANISM sha256 = {0x250, nullptr, 0};
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret}};
    CK_OBJECT_HANDLE key = 0;
    struct Row {
        const char* what;
        CK_SESSION_HANDLE session;
        CK_MECHANISM* mechanism;
        CK_ATTRIBUTE* tmpl;
        CK_ULONG count;
        CK_RV want;
    } rows[] = {
        {"unknown session before the mechanism", 0x00080001, nullptr, nullptr, 1, CKR_SESSION_HANDLE_INVALID},
        {"no mechanism before the template", h, nullptr, nullptr, 1, CKR_MECHANISM_INVALID},
        {"not in the table", h, &sha256, t, 1, CKR_MECHANISM_INVALID},
        {"no template with a count", h, &master, nullptr, 1, CKR_ARGUMENTS_BAD},
        {"master key derivation", h, &master, t, 1, CKR_FUNCTION_NOT_SUPPORTED},
        {"key and MAC derivation", h, &keys, nullptr, 0, CKR_FUNCTION_NOT_SUPPORTED},
    };
    for (const Row& r : rows) {
        // The third argument, 1, is the base key handle, and no row reaches a check on it. key
        // starts at 0 and stays 0, since no call writes a handle.
        EXPECT_EQ(r.want, f->C_DeriveKey(r.session, r.mechanism, 1, r.tmpl, r.count, &key)) << r.what;
    }
    EXPECT_EQ(0u, key);
}

// Runs without C_Initialize. The second argument 0 registers an id and 1 removes it. The registry
// holds 8 ids: 5 plus 100 to 106 fill it, 200 is refused, and once 5 is removed 200 fits.
TEST_F(Quessar, KeepsTheNotificationRegistry) {
    auto reg = Proc<CK_RV(CK_CALL*)(CK_ULONG, CK_ULONG)>("C_RegisterDevNotification");
    ASSERT_NE(nullptr, reg);
    // The failure code is -1 cast to CK_RV, so all bits are set, unlike the CKR_ constants.
    const CK_RV kFailed = static_cast<CK_RV>(-1);
    EXPECT_EQ(kFailed, reg(77, 1));  // never registered
    EXPECT_EQ(CKR_OK, reg(5, 0));
    EXPECT_EQ(CKR_OK, reg(5, 0));  // one cell
    for (CK_ULONG id = 100; id < 107; ++id) {
        EXPECT_EQ(CKR_OK, reg(id, 0)) << id;
    }
    EXPECT_EQ(kFailed, reg(200, 0));  // the ninth id
    EXPECT_EQ(CKR_OK, reg(5, 1));
    EXPECT_EQ(CKR_OK, reg(200, 0));
    for (CK_ULONG id : {100ul, 101ul, 102ul, 103ul, 104ul, 105ul, 106ul, 200ul}) {
        EXPECT_EQ(CKR_OK, reg(id, 1)) << id;
    }
}

TEST_F(Quessar, VendorExtrasAnswer) {
    Start();
    // The instance handle returned is the one LoadLibraryA gave the suite.
    auto instance = Proc<CK_RV(CK_CALL*)(HINSTANCE*)>("C_GetInstanceHandle");
    HINSTANCE got = nullptr;
    EXPECT_EQ(CKR_OK, instance(&got));
    EXPECT_EQ(g_module, got);
    auto handle = Proc<CK_RV(CK_CALL*)(CK_SLOT_ID, CK_ULONG_PTR)>("C_GetDVTokenHandle");
    CK_ULONG device = 7;
    // An invalid slot clears the output to 0, so device starts at 7 to show that it is written.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, handle(0x700, nullptr));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, handle(0x7FF, &device));
    EXPECT_EQ(0u, device);
    EXPECT_EQ(CKR_OK, handle(0x700, &device));
    EXPECT_NE(0u, device);
    // GetStateInfo with a nonzero last argument gives the token library's code. With the third
    // argument 1 it succeeds without writing, leaving the 0xEE marker. With both 0 it writes one
    // byte, 3.
    auto state = Proc<CK_RV(CK_CALL*)(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG, CK_ULONG)>("C_GetStateInfo");
    CK_BYTE bytes[2] = {0xEE, 0xEE};
    EXPECT_EQ(0x80600D02u, state(0x700, bytes, 0, 1));
    EXPECT_EQ(CKR_OK, state(0x700, bytes, 1, 0));
    EXPECT_EQ(0xEE, bytes[0]);
    EXPECT_EQ(CKR_OK, state(0x700, bytes, 0, 0));
    EXPECT_EQ(3, bytes[0]);  // the PKCS application

    // The label is the token's to change: it takes a login.
    auto setInfo = Proc<CK_RV(CK_CALL*)(CK_SLOT_ID, CK_ULONG, CK_BYTE_PTR, CK_ULONG)>("C_SetTokenInfo");
    uint8_t label[33];
    memset(label, 'L', sizeof(label));
    // Only field 1 is accepted, and a label is at most 32 bytes, so 33 is refused.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, setInfo(0x700, 2, label, 4));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, setInfo(0x700, 1, label, 33));
    // Without a login the token refuses the change, and its status comes back to the caller
    // unchanged as the return value.
    EXPECT_EQ(0x80616982u, setInfo(0x700, 1, label, 5));
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
    ASSERT_EQ(CKR_OK, setInfo(0x700, 1, label, 5));
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0x700, &ti));
    EXPECT_EQ(Padded("LLLLL", 32), Text(ti.label, 32));

    // C_DestroyAllRVLTObject needs a user session; it destroys every token
    // object, public and private, and ends the session's find.
    auto destroyAll = Proc<CK_RV(CK_CALL*)(CK_SESSION_HANDLE)>("C_DestroyAllRVLTObject");
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicT[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE privateT[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE made[2] = {};
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, publicT, 2, &made[0]));
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, privateT, 3, &made[1]));
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(h, nullptr, 0));
    ASSERT_EQ(CKR_OK, f->C_FindObjects(h, found, 1, &count));
    EXPECT_EQ(1u, count);
    // Handle 0 is refused as bad arguments, not as an invalid session.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, destroyAll(0));
    EXPECT_EQ(CKR_OK, destroyAll(h));
    // The find started above no longer exists after destroyAll, so C_FindObjects says it was never
    // started.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_FindObjects(h, found, 8, &count));
    for (CK_OBJECT_HANDLE o : made) {
        CK_ATTRIBUTE a = {CKA_CLASS, nullptr, 0};
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_GetAttributeValue(h, o, &a, 1)) << o;
    }
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(h, nullptr, 0));
    count = 8;
    ASSERT_EQ(CKR_OK, f->C_FindObjects(h, found, 8, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(h));
    ASSERT_EQ(CKR_OK, f->C_Logout(h));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, destroyAll(h));

    // C_LockPKCS and C_UnLockPKCS pair; a second release fails.
    auto lock = Proc<CK_RV(CK_CALL*)()>("C_LockPKCS");
    auto unlock = Proc<CK_RV(CK_CALL*)()>("C_UnLockPKCS");
    EXPECT_EQ(CKR_OK, lock());
    CK_INFO info;
    EXPECT_EQ(CKR_OK, f->C_GetInfo(&info));  // the owner passes its own lock
    EXPECT_EQ(CKR_OK, unlock());
    EXPECT_EQ(CKR_MUTEX_BAD, unlock());
}

// ---- Objects, key pairs and signatures ----

std::vector<uint8_t> Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    // Two-call read: a null buffer asks for the length, then a buffer of that size is filled. Any
    // failure of the first call, including CKR_ATTRIBUTE_SENSITIVE, gives an empty vector, which
    // callers cannot tell apart from an empty value.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) {
        return {};
    }
    std::vector<uint8_t> v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(CKR_OK, f->C_GetAttributeValue(h, o, &a, 1));
    return v;
}

// The public key as OpenSSL's, from the modulus and exponent the module
// gives out.
EVP_PKEY* PublicKey(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e) {
    // The modulus and exponent are read as unsigned big-endian byte strings, the form the module
    // returns. The result is null if OpenSSL cannot build the key, and the caller frees it with
    // EVP_PKEY_free. The temporary BIGNUMs and params are freed before returning.
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return key;
}

// Checks signature against data hashed with md, under OpenSSL's default RSA padding, PKCS#1 v1.5.
// Any setup or verify failure gives false.
bool VerifiesWith(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& data,
                  const std::vector<uint8_t>& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Owns the values that the attribute vectors point at, so copying is deleted: a copy's vectors
// would still point into the original. Tests that change the templates rely on the entry
// positions: pub[2] bits, pub[3] exponent, pub[6] label, pub[7] id, pri[2] private.
struct KeyPairTemplates {
    // 1024 bits by default, giving the 128-byte modulus and signatures that the signing test
    // expects. The exponent bytes {1, 0, 1} are 65537.
    CK_ULONG bits = 1024;
    CK_BYTE exponent[3] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE dsa = CKK_DSA;
    CK_BYTE id[1] = {0x01};
    char label[5] = "pair";
    // The templates pkcs11-tool sends.
    std::vector<CK_ATTRIBUTE> pub = {
        {CKA_CLASS, &publicClass, 4}, {CKA_TOKEN, &yes, 1},   {CKA_MODULUS_BITS, &bits, 4},
        {CKA_PUBLIC_EXPONENT, exponent, 3}, {CKA_VERIFY, &yes, 1}, {CKA_ENCRYPT, &yes, 1},
        {CKA_LABEL, label, 4},        {CKA_ID, id, 1}};
    std::vector<CK_ATTRIBUTE> pri = {
        {CKA_CLASS, &privateClass, 4}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SENSITIVE, &yes, 1},
        {CKA_SIGN, &yes, 1},           {CKA_DECRYPT, &yes, 1}, {CKA_LABEL, label, 4}, {CKA_ID, id, 1}};
    KeyPairTemplates() = default;
    KeyPairTemplates(const KeyPairTemplates&) = delete;
    // Passes both templates as they are now, after any changes to them, and writes the new handles
    // only through the two output pointers.
    CK_RV Generate(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* pub_, CK_OBJECT_HANDLE* pri_,
                   CK_MECHANISM_TYPE m = CKM_RSA_PKCS_KEY_PAIR_GEN) {
        CK_MECHANISM mech = {m, nullptr, 0};
        return f->C_GenerateKeyPair(h, &mech, pub.data(), static_cast<CK_ULONG>(pub.size()), pri.data(),
                                    static_cast<CK_ULONG>(pri.size()), pub_, pri_);
    }
};

// Templates that must be refused, each tried on a fresh KeyPairTemplates. A final find shows that
// none of the refusals left an object on the token.
TEST_F(Quessar, RefusesBadKeyPairTemplates) {
    Start();
    CK_SESSION_HANDLE h = Open();
    // 9 is a marker value. It is set again before each row so that any write through the handle
    // pointers would stand out.
    CK_OBJECT_HANDLE pub = 9, pri = 9;
    {
        KeyPairTemplates t;
        // Before the login, even correct templates are refused as not logged in.
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, t.Generate(h, &pub, &pri));
    }
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
    CK_ULONG twoBytes = 0;
    CK_BYTE unknown = 0;
    struct Row {
        const char* what;
        void (*change)(KeyPairTemplates*);
        CK_MECHANISM_TYPE mechanism;
        CK_RV want;
    } rows[] = {
        {"not a key-pair mechanism", [](KeyPairTemplates*) {}, CKM_DES_KEY_GEN, CKR_MECHANISM_INVALID},
        {"not in the table", [](KeyPairTemplates*) {}, CKM_SHA256, CKR_MECHANISM_INVALID},
        {"private class public", [](KeyPairTemplates* t) { t->privateClass = CKO_PUBLIC_KEY; },
         CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_TEMPLATE_INCONSISTENT},
        {"private class public, other mechanism", [](KeyPairTemplates* t) { t->privateClass = CKO_PUBLIC_KEY; },
         CKM_DES_KEY_GEN, CKR_TEMPLATE_INCONSISTENT},
        {"key types differ", [](KeyPairTemplates* t) { t->pri.push_back({CKA_KEY_TYPE, &t->dsa, 4}); },
         CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_TEMPLATE_INCONSISTENT},
        {"key types differ, other mechanism",
         [](KeyPairTemplates* t) { t->pub.push_back({CKA_KEY_TYPE, &t->dsa, 4}); }, CKM_DES_KEY_GEN,
         CKR_TEMPLATE_INCONSISTENT},
        {"both DSA",
         [](KeyPairTemplates* t) {
             t->pub.push_back({CKA_KEY_TYPE, &t->dsa, 4});
             t->pri.push_back({CKA_KEY_TYPE, &t->dsa, 4});
         },
         CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_TEMPLATE_INCONSISTENT},
        {"1028 bits", [](KeyPairTemplates* t) { t->bits = 1028; }, CKM_RSA_PKCS_KEY_PAIR_GEN,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"4096 bits", [](KeyPairTemplates* t) { t->bits = 4096; }, CKM_RSA_PKCS_KEY_PAIR_GEN,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"512 bits", [](KeyPairTemplates* t) { t->bits = 512; }, CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_FUNCTION_FAILED},
        {"bits of 2 bytes", [](KeyPairTemplates* t) { t->pub[2].ulValueLen = 2; }, CKM_RSA_PKCS_KEY_PAIR_GEN,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"boolean of 4 bytes", [](KeyPairTemplates* t) { t->pri[2].ulValueLen = 4; }, CKM_RSA_PKCS_KEY_PAIR_GEN,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"null value with a length", [](KeyPairTemplates* t) { t->pub[7].pValue = nullptr; },
         CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_ATTRIBUTE_VALUE_INVALID},
        {"unknown type", [](KeyPairTemplates* t) { t->pub[6].type = 0x200; }, CKM_RSA_PKCS_KEY_PAIR_GEN,
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"no exponent", [](KeyPairTemplates* t) { t->pub.erase(t->pub.begin() + 3); }, CKM_RSA_PKCS_KEY_PAIR_GEN,
         CKR_TEMPLATE_INCOMPLETE},
        {"bits in the private template", [](KeyPairTemplates* t) { t->pri.push_back(t->pub[2]); },
         CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_TEMPLATE_INCONSISTENT},
        {"local given", [](KeyPairTemplates* t) { t->pub.push_back({CKA_LOCAL, &t->yes, 1}); },
         CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_ATTRIBUTE_READ_ONLY},
    };
    (void)twoBytes;
    (void)unknown;
    // The rows show that the class and key-type checks come before the mechanism check: a public
    // class in the private template fails as inconsistent even with CKM_DES_KEY_GEN. 1028 and 4096
    // bits fail as bad values, while 512 passes the template checks and fails only in generation.
    for (const Row& r : rows) {
        KeyPairTemplates t;
        r.change(&t);
        pub = pri = 9;
        EXPECT_EQ(r.want, t.Generate(h, &pub, &pri, r.mechanism)) << r.what;
    }
    // Nothing was stored.
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(h, nullptr, 0));
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 9;
    ASSERT_EQ(CKR_OK, f->C_FindObjects(h, found, 4, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(h));
}

// Generates a 1024-bit pair, then finds it, reads its attributes, signs and decrypts with it on
// the token, verifies and encrypts with OpenSSL, and finally checks what logout hides.
TEST_F(Quessar, GeneratesAKeyPairFindsItAndSignsWithIt) {
    Start();
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
    KeyPairTemplates t;
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(CKR_OK, t.Generate(h, &pub, &pri));
    EXPECT_NE(0u, pub);
    EXPECT_NE(0u, pri);

    // Find by class and id; one find at a time.
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE want[] = {{CKA_CLASS, &cls, 4}, {CKA_ID, t.id, 1}};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    // Before C_FindObjectsInit there is nothing to continue, and while a find is running a second
    // init is refused, and so is a login.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_FindObjects(h, found, 4, &count));
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(h, want, 2));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_FindObjectsInit(h, want, 2));
    EXPECT_EQ(CKR_FUNCTION_FAILED, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
    ASSERT_EQ(CKR_OK, f->C_FindObjects(h, found, 4, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(pri, found[0]);
    // The first call returned the single match, so a second call returns 0. C_FindObjectsFinal
    // ends the find, and a second final is refused.
    ASSERT_EQ(CKR_OK, f->C_FindObjects(h, found, 4, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(h));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_FindObjectsFinal(h));

    // Attribute values; the private key's secret parts are never given out.
    std::vector<uint8_t> n = Attribute(h, pub, CKA_MODULUS);
    std::vector<uint8_t> e = Attribute(h, pub, CKA_PUBLIC_EXPONENT);
    // 128 bytes is the 1024-bit modulus. The public exponent comes back as the three bytes given
    // in the template.
    ASSERT_EQ(128u, n.size());
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 1}), e);
    EXPECT_EQ(n, Attribute(h, pri, CKA_MODULUS));
    uint8_t small[4], modulus[128], label[8], exponent[256];
    CK_ATTRIBUTE entries[] = {
        {CKA_PRIVATE_EXPONENT, exponent, sizeof(exponent)},
        {CKA_MODULUS, modulus, sizeof(modulus)},
        {CKA_LABEL, label, sizeof(label)},
    };
    // In a mixed template the sensitive entry's length becomes CK_UNAVAILABLE_INFORMATION, while
    // the other entries are still filled and the call returns CKR_ATTRIBUTE_SENSITIVE.
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, f->C_GetAttributeValue(h, pri, entries, 3));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, entries[0].ulValueLen);
    EXPECT_EQ(128u, entries[1].ulValueLen);
    EXPECT_EQ(0, memcmp(modulus, n.data(), 128));
    EXPECT_EQ(4u, entries[2].ulValueLen);
    EXPECT_EQ(0, memcmp(label, "pair", 4));
    CK_ATTRIBUTE shortBuffer[] = {{CKA_MODULUS, small, sizeof(small)}, {CKA_LABEL, label, sizeof(label)}};
    // A too-small buffer is marked unavailable the same way, the entries after it are still
    // filled, and the call gives CKR_BUFFER_TOO_SMALL.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_GetAttributeValue(h, pub, shortBuffer, 2));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, shortBuffer[0].ulValueLen);
    EXPECT_EQ(4u, shortBuffer[1].ulValueLen);
    CK_ATTRIBUTE missing[] = {{CKA_VALUE, nullptr, 0}};
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, f->C_GetAttributeValue(h, pub, missing, 1));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, missing[0].ulValueLen);
    // Null buffers ask only for lengths. CKA_LOCAL is present on a generated key and is a 1-byte
    // value.
    CK_ATTRIBUTE flags[] = {{CKA_LOCAL, nullptr, 0}, {CKA_TOKEN, nullptr, 0}};
    ASSERT_EQ(CKR_OK, f->C_GetAttributeValue(h, pri, flags, 2));
    EXPECT_EQ(1u, flags[0].ulValueLen);
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GetObjectSize(h, pub, nullptr));
    ASSERT_EQ(CKR_OK, f->C_GetObjectSize(h, pub, &size));
    // The object holds at least the 128-byte modulus plus the 12 bytes per attribute that the
    // created-object test adds to each value.
    EXPECT_GT(size, 128u + 12u);
    // 0x80000001 has the session-object bit but no such object exists, and 60 names no object.
    // Both are refused.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_GetObjectSize(h, 0x80000001, &size));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_GetObjectSize(h, 60, &size));

    EVP_PKEY* key = PublicKey(n, e);
    ASSERT_NE(nullptr, key);
    std::vector<uint8_t> data(100);
    RAND_bytes(data.data(), static_cast<int>(data.size()));
    // A SHA-256 DigestInfo signed as raw PKCS#1: the caller builds it.
    static const uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // The caller-built DigestInfo is the 19-byte prefix plus the 32-byte SHA-256 digest, 51 bytes.
    // That is within the 117 bytes (128 - 11) that PKCS#1 v1.5 padding leaves for a 1024-bit key.
    std::vector<uint8_t> sha256Info(kSha256Info, kSha256Info + sizeof(kSha256Info));
    uint8_t digest[32];
    unsigned digestLength = 0;
    EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr);
    sha256Info.insert(sha256Info.end(), digest, digest + digestLength);
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
        const std::vector<uint8_t>* input;
        bool parts;
    } cases[] = {
        {CKM_SHA1_RSA_PKCS, EVP_sha1(), &data, false},  {CKM_MD5_RSA_PKCS, EVP_md5(), &data, false},
        {CKM_SHA1_RSA_PKCS, EVP_sha1(), &data, true},   {CKM_MD5_RSA_PKCS, EVP_md5(), &data, true},
        {CKM_RSA_PKCS, EVP_sha256(), &sha256Info, false},
    };
    // Each case signs the 100 random bytes: with SHA-1 and MD5, single-part and in two parts, and
    // raw over the prebuilt DigestInfo. Every signature is verified over data, so the raw case
    // holds only if the token signs the DigestInfo unchanged.
    for (const Case& c : cases) {
        CK_MECHANISM m = {c.mechanism, nullptr, 0};
        // A second C_SignInit while the first is active is refused and does not end it.
        ASSERT_EQ(CKR_OK, f->C_SignInit(h, &m, pri)) << c.mechanism;
        EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_SignInit(h, &m, pri));
        std::vector<uint8_t> signature(128);
        CK_ULONG length = 0;
        CK_RV rv;
        if (c.parts) {
            // The split is at byte 30 of 100. While the multi-part sign runs, a single-part C_Sign
            // is refused, and the operation continues.
            ASSERT_EQ(CKR_OK, f->C_SignUpdate(h, const_cast<uint8_t*>(c.input->data()), 30));
            ASSERT_EQ(CKR_OK, f->C_SignUpdate(h, const_cast<uint8_t*>(c.input->data()) + 30,
                                              static_cast<CK_ULONG>(c.input->size() - 30)));
            EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_Sign(h, data.data(), 1, signature.data(), &length));
            // A null buffer returns the size 128. A buffer of 127 is too small and returns 128
            // again. Neither call ends the operation, so the third call produces the signature.
            ASSERT_EQ(CKR_OK, f->C_SignFinal(h, nullptr, &length));
            EXPECT_EQ(128u, length);
            length = 127;
            ASSERT_EQ(CKR_BUFFER_TOO_SMALL, f->C_SignFinal(h, signature.data(), &length));
            EXPECT_EQ(128u, length);
            rv = f->C_SignFinal(h, signature.data(), &length);
        } else {
            CK_BYTE_PTR in = const_cast<uint8_t*>(c.input->data());
            CK_ULONG inLength = static_cast<CK_ULONG>(c.input->size());
            ASSERT_EQ(CKR_OK, f->C_Sign(h, in, inLength, nullptr, &length));
            EXPECT_EQ(128u, length);
            // A 10-byte buffer is too small, and the operation stays active for the call that
            // follows.
            length = 10;
            ASSERT_EQ(CKR_BUFFER_TOO_SMALL, f->C_Sign(h, in, inLength, signature.data(), &length));
            rv = f->C_Sign(h, in, inLength, signature.data(), &length);
        }
        ASSERT_EQ(CKR_OK, rv) << c.mechanism;
        ASSERT_EQ(128u, length);
        EXPECT_TRUE(VerifiesWith(key, c.md, data, signature)) << c.mechanism;
        // A successful sign ends the operation, so the next C_Sign finds none.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Sign(h, data.data(), 1, signature.data(), &length));
    }
    // Too long for PKCS#1 padding: the operation ends.
    CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_SignInit(h, &raw, pri));
    std::vector<uint8_t> signature(128);
    CK_ULONG length = 128;
    // 118 bytes is one more than the 117 that PKCS#1 padding allows for a 128-byte modulus. The
    // call fails and ends the operation, as the next line shows.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, f->C_Sign(h, data.data(), 118, signature.data(), &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Sign(h, data.data(), 1, signature.data(), &length));
    CK_MECHANISM md2 = {CKM_MD2_RSA_PKCS, nullptr, 0};
    // MD2 with RSA is in the table yet gives CKR_GENERAL_ERROR, while SHA-256 with RSA is not in
    // the table and gives CKR_MECHANISM_INVALID.
    EXPECT_EQ(CKR_GENERAL_ERROR, f->C_SignInit(h, &md2, pri));
    CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_SignInit(h, &sha256, pri));
    // A public key cannot sign, and handle 0 is refused as an invalid key.
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, f->C_SignInit(h, &raw, pub));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, f->C_SignInit(h, &raw, 0));

    // OpenSSL enciphers to the public key; the token deciphers.
    std::vector<uint8_t> secret = {'s', 'e', 'c', 'r', 'e', 't'};
    std::vector<uint8_t> cipher(128);
    size_t cipherLength = cipher.size();
    // OpenSSL encrypts the 6-byte secret to the exported public key with PKCS#1 v1.5 padding, so
    // the token must unpad the same way.
    EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(enc));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING));
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc, cipher.data(), &cipherLength, secret.data(), secret.size()));
    EVP_PKEY_CTX_free(enc);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    // Key handle 0 is refused as bad arguments in C_DecryptInit, unlike C_SignInit, where it is an
    // invalid key.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_DecryptInit(h, &pkcs, 0));
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(h, &pkcs, pri));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_DecryptInit(h, &pkcs, pri));
    CK_ULONG plainLength = 0;
    // The size query already returns the exact plaintext length, 6, rather than the modulus
    // length.
    ASSERT_EQ(CKR_OK, f->C_Decrypt(h, cipher.data(), 128, nullptr, &plainLength));
    EXPECT_EQ(secret.size(), plainLength);
    std::vector<uint8_t> plain(plainLength);
    // A 2-byte buffer is too small. The length is set to the size needed and the operation
    // continues, so the next call decrypts.
    plainLength = 2;
    ASSERT_EQ(CKR_BUFFER_TOO_SMALL, f->C_Decrypt(h, cipher.data(), 128, plain.data(), &plainLength));
    ASSERT_EQ(CKR_OK, f->C_Decrypt(h, cipher.data(), 128, plain.data(), &plainLength));
    EXPECT_EQ(secret, plain);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Decrypt(h, cipher.data(), 128, plain.data(), &plainLength));
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(h, &pkcs, pri));
    // Ciphertext one byte shorter than the modulus is refused with CKR_ENCRYPTED_DATA_LEN_RANGE.
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, f->C_Decrypt(h, cipher.data(), 127, plain.data(), &plainLength));
    EVP_PKEY_free(key);

    // After logout the private key is neither found nor usable.
    ASSERT_EQ(CKR_OK, f->C_Logout(h));
    // After logout the private key can be neither used nor found, so the find returns only the
    // public key.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f->C_SignInit(h, &raw, pri));
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(h, nullptr, 0));
    ASSERT_EQ(CKR_OK, f->C_FindObjects(h, found, 4, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(pub, found[0]);
    EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(h));
    // Destroying the private key needs the user, while the public key can be destroyed without a
    // login, and once only.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f->C_DestroyObject(h, pri));
    EXPECT_EQ(CKR_OK, f->C_DestroyObject(h, pub));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_DestroyObject(h, pub));
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
    EXPECT_EQ(CKR_OK, f->C_DestroyObject(h, pri));
}

// 2048 bits is accepted, giving a 256-byte modulus, and the SHA-1 signature made with the new key
// verifies.
TEST_F(Quessar, Generates2048BitKeyPairs) {
    Start();
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
    KeyPairTemplates t;
    t.bits = 2048;
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(CKR_OK, t.Generate(h, &pub, &pri));
    std::vector<uint8_t> n = Attribute(h, pub, CKA_MODULUS);
    ASSERT_EQ(256u, n.size());
    CK_MECHANISM m = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_SignInit(h, &m, pri));
    std::vector<uint8_t> data = {'a', 'b', 'c'};
    std::vector<uint8_t> signature(256);
    CK_ULONG length = 256;
    ASSERT_EQ(CKR_OK, f->C_Sign(h, data.data(), 3, signature.data(), &length));
    EVP_PKEY* key = PublicKey(n, Attribute(h, pub, CKA_PUBLIC_EXPONENT));
    EXPECT_TRUE(VerifiesWith(key, EVP_sha1(), data, signature));
    EVP_PKEY_free(key);
}

// ---- Created objects and digests ----

TEST_F(Quessar, CreatesCopiesChangesAndDestroysObjects) {
    // Template checks for C_CreateObject, then session and token objects: their numbering,
    // visibility, find order, changes, copies and removal.
    Start();
    CK_SESSION_HANDLE ro = Open(0x700, CKF_SERIAL_SESSION);
    CK_SESSION_HANDLE rw = Open();
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char value[] = "payload";
    char app[] = "quessar";
    CK_ATTRIBUTE sessionData[] = {{CKA_CLASS, &data, sizeof data}, {CKA_VALUE, value, 7},
                                  {CKA_APPLICATION, app, 7}};
    CK_ATTRIBUTE tokenData[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, value, 7}};
    CK_ATTRIBUTE privateData[] = {{CKA_CLASS, &data, sizeof data}, {CKA_PRIVATE, &yes, 1}};
    CK_ULONG shortClass = 0;
    // A class value of 2 bytes is refused as a bad value. A class must be a full CK_ULONG.
    CK_ATTRIBUTE badSize[] = {{CKA_CLASS, &shortClass, 2}};
    CK_ATTRIBUTE noClass[] = {{CKA_VALUE, value, 7}};
    CK_ATTRIBUTE unknown[] = {{CKA_CLASS, &data, sizeof data}, {0x7FFF, value, 1}};
    CK_OBJECT_HANDLE h = 0;
    struct Row {
        const char* what;
        CK_SESSION_HANDLE session;
        CK_ATTRIBUTE* tmpl;
        CK_ULONG count;
        CK_OBJECT_HANDLE* out;
        CK_RV want;
    } rows[] = {
        {"no template", rw, nullptr, 1, &h, CKR_ARGUMENTS_BAD},
        {"no handle pointer", rw, sessionData, 3, nullptr, CKR_ARGUMENTS_BAD},
        {"unknown session", 0x00080001, sessionData, 3, &h, CKR_SESSION_HANDLE_INVALID},
        {"class of 2 bytes", rw, badSize, 1, &h, CKR_ATTRIBUTE_VALUE_INVALID},
        {"no class", rw, noClass, 1, &h, CKR_TEMPLATE_INCOMPLETE},
        {"unknown type", rw, unknown, 2, &h, CKR_ATTRIBUTE_TYPE_INVALID},
        {"token object, read-only session", ro, tokenData, 3, &h, CKR_SESSION_READ_ONLY},
        {"private object, public session", rw, privateData, 2, &h, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, f->C_CreateObject(r.session, r.tmpl, r.count, r.out)) << r.what;
    }

    // A session object: numbered in its session, seen by the others of the
    // slot, gone with its session.
    CK_OBJECT_HANDLE s1 = 0, s2 = 0, t1 = 0;
    // Created through the read-only session, a session object's handle is 0x80000000 plus a
    // counter: 0x80000001, then 0x80000002. The read-write session can still read it.
    ASSERT_EQ(CKR_OK, f->C_CreateObject(ro, sessionData, 3, &s1));
    EXPECT_EQ(0x80000001u, s1);
    ASSERT_EQ(CKR_OK, f->C_CreateObject(ro, sessionData, 3, &s2));
    EXPECT_EQ(0x80000002u, s2);
    EXPECT_EQ(std::vector<uint8_t>(value, value + 7), Attribute(rw, s1, CKA_VALUE));
    std::vector<uint8_t> label = Attribute(rw, s1, CKA_LABEL);
    EXPECT_EQ(36u, label.size());  // a UUID in text form
    CK_ULONG size = 0;
    ASSERT_EQ(CKR_OK, f->C_GetObjectSize(rw, s1, &size));
    CK_ULONG expectSize = 0;
    // The expected size is the sum over these seven attributes of the value length plus 12. For
    // example, the 7-byte CKA_VALUE adds 19.
    for (CK_ATTRIBUTE_TYPE t : {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_CLASS, CKA_APPLICATION,
                                CKA_VALUE}) {
        expectSize += Attribute(rw, s1, t).size() + 12;
    }
    EXPECT_EQ(expectSize, size);

    // A token object needs the read-write session (and this card the
    // user's PIN for any change).
    ASSERT_EQ(CKR_OK, f->C_Login(rw, CKU_USER, P(kUser), kPinLength));
    ASSERT_EQ(CKR_OK, f->C_CreateObject(rw, tokenData, 3, &t1));
    // Token objects have the top bit clear, and any session of the slot can read them, the
    // read-only one included.
    EXPECT_EQ(0u, t1 & 0x80000000u);
    EXPECT_EQ(std::vector<uint8_t>{1}, Attribute(ro, t1, CKA_TOKEN));

    // Find: session objects first, then the token's.
    CK_ATTRIBUTE byValue[] = {{CKA_VALUE, value, 7}};
    // The find returns the matching session objects first, in creation order, then the token
    // object.
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(rw, byValue, 1));
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, f->C_FindObjects(rw, found, 8, &n));
    ASSERT_EQ(3u, n);
    EXPECT_EQ(s1, found[0]);
    EXPECT_EQ(s2, found[1]);
    EXPECT_EQ(t1, found[2]);
    ASSERT_EQ(CKR_OK, f->C_FindObjectsFinal(rw));

    // Changing values: set-mode rules, the token object written back.
    char newLabel[] = "renamed";
    CK_ATTRIBUTE rename[] = {{CKA_LABEL, newLabel, 7}};
    CK_ATTRIBUTE toToken[] = {{CKA_TOKEN, &yes, 1}};
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE reclass[] = {{CKA_CLASS, &cert, sizeof cert}};
    // CKA_TOKEN and CKA_CLASS cannot be set. A read-only session cannot change a token object,
    // while the read-write one changes both a session and a token object.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, f->C_SetAttributeValue(rw, s1, toToken, 1));
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, f->C_SetAttributeValue(rw, s1, reclass, 1));
    EXPECT_EQ(CKR_SESSION_READ_ONLY, f->C_SetAttributeValue(ro, t1, rename, 1));
    ASSERT_EQ(CKR_OK, f->C_SetAttributeValue(rw, s1, rename, 1));
    ASSERT_EQ(CKR_OK, f->C_SetAttributeValue(rw, t1, rename, 1));
    EXPECT_EQ(std::vector<uint8_t>(newLabel, newLabel + 7), Attribute(ro, s1, CKA_LABEL));
    EXPECT_EQ(std::vector<uint8_t>(newLabel, newLabel + 7), Attribute(ro, t1, CKA_LABEL));
    CK_ATTRIBUTE locked[] = {{CKA_MODIFIABLE, &no, 1}, {CKA_CLASS, &data, sizeof data}};
    CK_OBJECT_HANDLE fixed = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(rw, locked, 2, &fixed));
    // The object is created through rw but numbered after s1 and s2 from ro, because numbers run
    // per slot, not per session.
    EXPECT_EQ(0x80000003u, fixed);  // numbers are unique within the slot
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, f->C_SetAttributeValue(rw, fixed, rename, 1));

    // Copy: an entry equal to the source's is no change, CKA_TOKEN = 01
    // (equal in value to CKA_MODIFIABLE) still makes a token copy.
    CK_OBJECT_HANDLE c1 = 0;
    // Copying with CKA_TOKEN true gives a token object, with the top bit clear, that carries the
    // source's current label.
    ASSERT_EQ(CKR_OK, f->C_CopyObject(rw, s1, toToken, 1, &c1));
    EXPECT_EQ(0u, c1 & 0x80000000u);
    EXPECT_EQ(std::vector<uint8_t>(newLabel, newLabel + 7), Attribute(rw, c1, CKA_LABEL));
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, f->C_CopyObject(rw, s1, reclass, 1, &c1));
    // C_CopyObject refuses a null template even with a count of 0.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_CopyObject(rw, s1, nullptr, 0, &c1));

    // Destroying another session's object works; closing a session takes
    // its objects with it.
    EXPECT_EQ(CKR_OK, f->C_DestroyObject(rw, s2));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_DestroyObject(rw, s2));
    EXPECT_EQ(CKR_OK, f->C_DestroyObject(rw, c1));
    EXPECT_EQ(CKR_OK, f->C_DestroyObject(rw, t1));
    // Closing ro removes s1, which it created, so rw can no longer see it.
    ASSERT_EQ(CKR_OK, f->C_CloseSession(ro));
    CK_ULONG unused = 0;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_GetObjectSize(rw, s1, &unused));

    // Private session objects go with the login.
    CK_OBJECT_HANDLE p1 = 0;
    // rw is still logged in, so a private session object can be made. The logout removes it.
    ASSERT_EQ(CKR_OK, f->C_CreateObject(rw, privateData, 2, &p1));
    EXPECT_EQ(CKR_OK, f->C_GetObjectSize(rw, p1, &unused));
    ASSERT_EQ(CKR_OK, f->C_Logout(rw));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_GetObjectSize(rw, p1, &unused));
}

// A DES3 secret key made in a public session with CKA_SENSITIVE set. Its value can never be read,
// and the flag cannot be cleared afterwards.
TEST_F(Quessar, ImportsASecretKeyThatStaysSecret) {
    Start();
    CK_SESSION_HANDLE h = Open();
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_DES3;
    CK_BBOOL yes = CK_TRUE;
    uint8_t key[24];
    RAND_bytes(key, sizeof key);
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_VALUE, key, sizeof key}, {CKA_SENSITIVE, &yes, 1}};
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, tmpl, 4, &k));
    uint8_t buf[32];
    CK_ATTRIBUTE read[] = {{CKA_VALUE, buf, sizeof buf}, {CKA_KEY_TYPE, &type, sizeof type}};
    // The sensitive value is marked unavailable while CKA_KEY_TYPE in the same call is still
    // returned.
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, f->C_GetAttributeValue(h, k, read, 2));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, read[0].ulValueLen);
    EXPECT_EQ(sizeof type, read[1].ulValueLen);
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE reveal[] = {{CKA_SENSITIVE, &no, 1}};
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, f->C_SetAttributeValue(h, k, reveal, 1));
    CK_KEY_TYPE des = CKK_DES;
    CK_ATTRIBUTE shortKey[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &des, sizeof des},
                               {CKA_VALUE, key, 7}};
    // A 7-byte value is refused for a DES key. It is checked against the key type, and a DES key
    // takes 8 bytes.
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, f->C_CreateObject(h, shortKey, 3, &k));
}

// Known-answer digests, single-part and byte by byte, on a read-only session, then the refused
// mechanisms and the order of checks.
TEST_F(Quessar, DigestsWithKnownAnswers) {
    Start();
    CK_SESSION_HANDLE h = Open(0x700, CKF_SERIAL_SESSION);
    struct Row {
        CK_MECHANISM_TYPE mechanism;
        std::string message;
        const char* hex;
    } rows[] = {
        {CKM_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {CKM_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {CKM_MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {CKM_SHA_1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CKM_SHA_1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    // Lower-case, two hex digits per byte, the form the rows use.
    auto hex = [](const uint8_t* p, CK_ULONG n) {
        std::string s;
        char b[3];
        for (CK_ULONG i = 0; i < n; ++i) {
            snprintf(b, sizeof b, "%02x", p[i]);
            s += b;
        }
        return s;
    };
    for (const Row& r : rows) {
        CK_MECHANISM m = {r.mechanism, nullptr, 0};
        CK_BYTE_PTR msg = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(r.message.data()));
        CK_ULONG len = static_cast<CK_ULONG>(r.message.size());
        // Single part, with a size query and a short buffer first.
        ASSERT_EQ(CKR_OK, f->C_DigestInit(h, &m));
        EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_DigestInit(h, &m));
        uint8_t out[20];
        CK_ULONG n = 0;
        // A null output asks only for the size: 16 for MD5, 20 for SHA-1, half the hex length.
        ASSERT_EQ(CKR_OK, f->C_Digest(h, msg, len, nullptr, &n));
        EXPECT_EQ(strlen(r.hex) / 2, n);
        CK_ULONG tiny = 4;
        // A 4-byte buffer is too small. The call sets the size needed and leaves the digest
        // running for the next call.
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_Digest(h, msg, len, out, &tiny));
        EXPECT_EQ(n, tiny);
        ASSERT_EQ(CKR_OK, f->C_Digest(h, msg, len, out, &n));
        EXPECT_EQ(r.hex, hex(out, n));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Digest(h, msg, len, out, &n));
        // Multi-part, byte by byte; a single-part call after an update is
        // refused and ends nothing.
        ASSERT_EQ(CKR_OK, f->C_DigestInit(h, &m));
        // One update per byte.
        for (CK_ULONG i = 0; i < len; ++i) {
            ASSERT_EQ(CKR_OK, f->C_DigestUpdate(h, msg + i, 1));
        }
        // With the empty message no update has run, so the single-part refusal applies only after
        // at least one update. The refused call does not end the multi-part digest.
        if (len != 0) {
            EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_Digest(h, msg, len, out, &n));
        }
        // n is set to the full 20-byte buffer before C_DigestFinal, since the refused call may
        // have changed it.
        n = sizeof out;
        ASSERT_EQ(CKR_OK, f->C_DigestFinal(h, out, &n));
        EXPECT_EQ(r.hex, hex(out, n));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestFinal(h, out, &n));
    }
    CK_ULONG four = 4;
    CK_MECHANISM md2 = {CKM_MD2, nullptr, 0};
    CK_MECHANISM md2WithParameter = {CKM_MD2, &four, 4};
    CK_MECHANISM md5WithParameter = {CKM_MD5, &four, 4};
    CK_MECHANISM sha1WithParameter = {CKM_SHA_1, &four, 4};
    CK_MECHANISM sha256 = {0x250, nullptr, 0};
    CK_MECHANISM des = {CKM_DES_ECB, nullptr, 0};
    CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
    struct Refusal {
        const char* what;
        CK_MECHANISM* mechanism;
        CK_RV want;
    } refusals[] = {
        {"MD2", &md2, CKR_GENERAL_ERROR},
        {"MD2 with a parameter", &md2WithParameter, CKR_MECHANISM_PARAM_INVALID},
        {"MD5 with a parameter", &md5WithParameter, CKR_MECHANISM_PARAM_INVALID},
        {"SHA-1 with a parameter", &sha1WithParameter, CKR_MECHANISM_PARAM_INVALID},
        {"not in the table", &sha256, CKR_MECHANISM_INVALID},
        {"no digest engine", &des, CKR_MECHANISM_INVALID},
        {"no mechanism", nullptr, CKR_MECHANISM_INVALID},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(r.want, f->C_DigestInit(h, r.mechanism)) << r.what;
    }
    // No digest is running after the refusals, so an update fails as not initialised.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestUpdate(h, nullptr, 0));
    // The table is asked before the state: an unknown mechanism is refused
    // as such even while a digest runs.
    ASSERT_EQ(CKR_OK, f->C_DigestInit(h, &sha1));
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_DigestInit(h, &sha256));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_DigestInit(h, &sha1));
    uint8_t last[20];
    CK_ULONG left = sizeof last;
    ASSERT_EQ(CKR_OK, f->C_DigestFinal(h, last, &left));
    CK_ULONG n = 0;
    // With no digest running, null arguments are still reported as bad arguments, so argument
    // checks come before the state check.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_Digest(h, nullptr, 0, nullptr, &n));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_DigestFinal(h, nullptr, nullptr));
}

// ---- Device events and the library's threads ----

// Polls the non-blocking form for a bounded time.
CK_RV PollSlotEvent(CK_SLOT_ID* slot, DWORD ms) {
    // The unsigned tick subtraction stays correct across a counter wrap. The last result is
    // returned, which is CKR_NO_EVENT when the time runs out.
    DWORD start = GetTickCount();
    for (;;) {
        CK_RV rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, slot, nullptr);
        if (rv != CKR_NO_EVENT || GetTickCount() - start > ms) {
            return rv;
        }
        Sleep(20);
    }
}

// Removing and inserting a token shows up in slot events, in the slot list and in the removed
// token's sessions.
TEST_F(Quessar, FollowsRemovalAndInsertion) {
    Start();
    CK_SLOT_ID slot = 0;
    // The slots listed at start are no events.
    EXPECT_EQ(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    CK_SESSION_HANDLE h = Open(0x701);
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_USER, P(kUser), kPinLength));
    ASSERT_TRUE(Ctl("unplug 1"));
    // Random bytes come from the system, yet the call still needs the
    // token: callers test its presence so.
    uint8_t random[8];
    // Random bytes need the token to be present, so removal makes C_GenerateRandom fail.
    EXPECT_NE(CKR_OK, f->C_GenerateRandom(h, random, sizeof random));
    // The removal is reported once for slot 0x701, and the next poll finds no event.
    ASSERT_EQ(CKR_OK, PollSlotEvent(&slot, 10000));
    EXPECT_EQ(0x701u, slot);
    EXPECT_EQ(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    CK_SESSION_INFO info;
    // The session of the removed token is gone, and the list without the token-present filter
    // drops its slot, leaving 2.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(h, &info));
    CK_ULONG count = 8;
    CK_SLOT_ID slots[8];
    ASSERT_EQ(CKR_OK, f->C_GetSlotList(0, slots, &count));
    EXPECT_EQ(2u, count);

    ASSERT_TRUE(Ctl("plug 1"));
    // The blocking form sees the insertion.
    slot = 0;
    // The blocking form has no time limit and returns once the insertion event arrives.
    ASSERT_EQ(CKR_OK, f->C_WaitForSlotEvent(0, &slot, nullptr));
    EXPECT_EQ(0x701u, slot);
    count = 8;
    ASSERT_EQ(CKR_OK, f->C_GetSlotList(0, slots, &count));
    EXPECT_EQ(3u, count);
    h = Open(0x701);
    // A new session on the reinserted token is public, because the earlier login did not survive
    // the removal.
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
}

// stop is set by the test through InterlockedExchange and read by the storm thread. rounds is
// advanced only by that thread, and the test reads it while waiting.
struct StormArgs {
    volatile LONG stop;
    int rounds;
};

// Unplugs and replugs port 2 without pause until stop is set, counting each cycle, so slot events
// keep arriving.
DWORD WINAPI Storm(void* p) {
    StormArgs* a = static_cast<StormArgs*>(p);
    while (a->stop == 0) {
        Ctl("unplug 2");
        Ctl("plug 2");
        ++a->rounds;
    }
    return 0;
}

// Runs twice, to show C_Initialize works again after a C_Finalize during an event storm. Finally
// the module is freed, must be unloaded, and is loaded again.
TEST_F(Quessar, FinalizeReturnsDuringAnEventStormAndTheLibraryUnloads) {
    for (int round = 0; round < 2; ++round) {
        Start();
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(CKR_OK, f->C_GetSlotList(0, slots, &count));
        StormArgs args = {0, 0};
        HANDLE t = CreateThread(nullptr, 0, Storm, &args, 0, nullptr);
        ASSERT_NE(nullptr, t);
        // Waits for two completed cycles so that events are flowing before C_Finalize is called.
        while (args.rounds < 2) {
            Sleep(20);
        }
        DWORD start = GetTickCount();
        EXPECT_EQ(CKR_OK, f->C_Finalize(nullptr));
        // C_Finalize must return within 10 seconds while events are still arriving.
        EXPECT_LT(GetTickCount() - start, 10000u);
        // The storm is stopped only after C_Finalize has returned, so events keep coming during
        // it.
        InterlockedExchange(&args.stop, 1);
        WaitForSingleObject(t, 60000);
        CloseHandle(t);
    }
    // With the library finalised, FreeLibrary unloads it.
    FreeLibrary(g_module);
    HMODULE still = GetModuleHandleA(qtest::ModuleName());
    EXPECT_EQ(nullptr, still);
    // Loaded again and f fetched again, so TearDown's C_Finalize and TearDownTestSuite's
    // FreeLibrary act on the new copy. Start leaves it initialised for TearDown.
    g_module = LoadLibraryA(qtest::ModuleName());
    ASSERT_NE(nullptr, g_module);
    auto get = Proc<CK_C_GetFunctionList>("C_GetFunctionList");
    ASSERT_EQ(CKR_OK, get(&f));
    Start();
}

}  // namespace
