// OS layer: version codes, naming (Global and private-namespace paths),
// object security, shared-memory bounds, mutex and thread wrappers, and
// objects shared with a second process by name.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

#include "libs/oslayer/object_namespace.h"
#include "libs/oslayer/object_security.h"
#include "libs/oslayer/os_version.h"
#include "libs/oslayer/sharemem.h"
#include "libs/oslayer/sync.h"
#include "tests/oslayer/win_test_util.h"

namespace {

// Appends the process id and tick count so runs in different processes do not meet on the same
// named objects. Two calls with the same base in one tick of one process give the same name.
std::string UniqueName(const char* base) {
    return std::string(base) + "_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount());
}

// Each row pairs a platform, version, product quadruple with its expected code. Rows no code
// applies to expect -1, such as major 7 or platform 0. The product changes the result: 6.0 gives
// 549 with product 1 but 296 with product 3. Both 5.1 and 5.2 with product 1 give 289.
TEST(OsVersion, CodeTable) {
    struct Case {
        uint32_t platform, major, minor, product;
        int32_t code;
    } cases[] = {
        {2, 10, 0, 1, 4096}, {2, 6, 3, 1, 1539}, {2, 6, 2, 1, 1032}, {2, 6, 1, 1, 1031},
        {2, 6, 0, 1, 549},   {2, 6, 0, 3, 296},  {2, 6, 1, 2, 296},  {2, 5, 2, 3, 291},
        {2, 5, 1, 1, 289},   {2, 5, 2, 1, 289},  {2, 5, 0, 1, 288},  {2, 4, 0, 1, 260},
        {1, 4, 0, 0, 149},   {1, 4, 10, 0, 152}, {2, 7, 0, 1, -1},   {0, 3, 1, 0, -1},
    };
    // EXPECT rather than ASSERT, so every row runs and each mismatch prints its inputs.
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, OsVersionCodeFrom(c.platform, c.major, c.minor, c.product))
            << c.platform << " " << c.major << "." << c.minor << " product " << c.product;
    }
}

TEST(OsVersion, ThisSystemTakesTheNewPath) {
    uint32_t major = 0, minor = 0, build = 0;
    // Zero means success; the numbers written are then checked against the minimum this system is
    // expected to have.
    ASSERT_EQ(0u, GetNtVersionNumbers(&major, &minor, &build));
    EXPECT_GE(major, 6u);
    // Null output pointers are accepted and still return zero.
    EXPECT_EQ(0u, GetNtVersionNumbers(nullptr, nullptr, nullptr));
    // An unknown code (-1) counts as new too, compared unsigned.
    EXPECT_GE(static_cast<uint32_t>(GetOsVersionCode()), 549u);
#ifdef _WIN64
    // Only checked in 64-bit builds, since a 64-bit process runs only on a 64-bit OS.
    EXPECT_EQ(1, IsNativeOs64Bit());
#endif
}

// ---- Naming -------------------------------------------------------------

TEST(Naming, GlobalFallbackWithoutPrivateNamespaces) {
    // This system has no private-namespace functions (as under Wine), so
    // names use the "Global" prefix that older systems use.
    char out[260];
    // Without a resolved private-namespace API, each name is "Global\\" plus a kind prefix plus
    // the base. Shared memory uses its own fixed prefix.
    ASSERT_EQ(0u, MakeMutexName("X", out, sizeof(out)));
    EXPECT_STREQ("Global\\MutexX", out);
    ASSERT_EQ(0u, MakeEventName("Y_Event_Request", out, sizeof(out)));
    EXPECT_STREQ("Global\\EventY_Event_Request", out);
    ASSERT_EQ(0u, MakeShareMemName("{S}", out, sizeof(out)));
    EXPECT_STREQ("Global\\SHARE_MEMORY_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5{S}", out);
    // Reports 1 once naming has taken the Global path.
    EXPECT_EQ(1, HvNamespaceFallbackActive());
}

// A 12-byte buffer holds 11 characters plus the terminator. The result is cut inside the prefix
// itself, and this still counts as success (0), not an error.
TEST(Naming, TruncatesToTheBuffer) {
    char out[12];
    ASSERT_EQ(0u, MakeMutexName("ABCDEFGH", out, sizeof(out)));
    EXPECT_STREQ("Global\\Mute", out);
    // A null base or a null output buffer is rejected before anything is written.
    EXPECT_EQ(HV_E_INVALID_PARAMETER, MakeMutexName(nullptr, out, sizeof(out)));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, MakeMutexName("A", nullptr, 0));
}

// A fake private-namespace API that records its calls.
std::vector<std::string> g_calls;
// Sentinel values the fakes compare against, so a handle passed to the wrong call shows up in the
// recorded log. They are never real handles.
HANDLE const kFakeBoundary = reinterpret_cast<HANDLE>(0x1234);
HANDLE const kFakeNamespace = reinterpret_cast<HANDLE>(0x5678);
// While false, the fake open fails, which drives the layer onto its create path.
bool g_fakeOpenSucceeds = false;

// Logs the boundary name and always hands back the boundary sentinel.
HANDLE WINAPI FakeCreateBoundary(LPCSTR name, ULONG) {
    g_calls.push_back(std::string("CreateBoundaryDescriptorA ") + name);
    return kFakeBoundary;
}
// A "?" suffix marks a wrong handle, so the expected call list no longer matches.
VOID WINAPI FakeDeleteBoundary(HANDLE h) {
    g_calls.push_back(h == kFakeBoundary ? "DeleteBoundaryDescriptor" : "DeleteBoundaryDescriptor ?");
}
// Logs the SID as text. It succeeds only when the descriptor is the boundary sentinel.
BOOL WINAPI FakeAddSid(HANDLE* h, PSID sid) {
    LPSTR text = nullptr;
    ConvertSidToStringSidA(sid, &text);
    g_calls.push_back(std::string("AddSIDToBoundaryDescriptor ") + (text != nullptr ? text : "?"));
    LocalFree(text);
    return *h == kFakeBoundary;
}
// Logs whether security attributes were passed ("sa" or "nosa"). It yields the namespace sentinel
// only for the fake boundary.
HANDLE WINAPI FakeCreateNamespace(LPSECURITY_ATTRIBUTES sa, LPVOID boundary, LPCSTR alias) {
    g_calls.push_back(std::string("CreatePrivateNamespaceA ") + alias + (sa != nullptr ? " sa" : " nosa"));
    return boundary == kFakeBoundary ? kFakeNamespace : nullptr;
}
HANDLE WINAPI FakeOpenNamespace(LPVOID, LPCSTR alias) {
    g_calls.push_back(std::string("OpenPrivateNamespaceA ") + alias);
    // Sets a specific last error before a failed open, so the layer sees the same error a missing
    // namespace gives.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return g_fakeOpenSucceeds ? kFakeNamespace : nullptr;
}
// Both the handle and flags == 0 are checked; anything else is logged with "?".
BOOLEAN WINAPI FakeCloseNamespace(HANDLE h, ULONG flags) {
    g_calls.push_back(h == kFakeNamespace && flags == 0 ? "ClosePrivateNamespace" : "ClosePrivateNamespace ?");
    return TRUE;
}
// Fills every function pointer and reports success, ignoring the module it is given.
int FakeResolver(HMODULE, NamespaceApi* api) {
    api->CreateBoundaryDescriptorA = FakeCreateBoundary;
    api->DeleteBoundaryDescriptor = FakeDeleteBoundary;
    api->AddSIDToBoundaryDescriptor = FakeAddSid;
    api->CreatePrivateNamespaceA = FakeCreateNamespace;
    api->OpenPrivateNamespaceA = FakeOpenNamespace;
    api->ClosePrivateNamespace = FakeCloseNamespace;
    return 1;
}

TEST(Naming, PrivateNamespacePathWithAFakeApi) {
    g_calls.clear();
    // Installing the resolver switches naming from the Global prefix to the private-namespace
    // alias.
    HvSetNamespaceApiResolver(FakeResolver);
    char out[260];
    ASSERT_EQ(0u, MakeMutexName("X", out, sizeof(out)));
    EXPECT_STREQ("NAMESPACE_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5\\MutexX", out);
    // The namespace is created once per process; later names reuse it.
    ASSERT_EQ(0u, MakeEventName("E", out, sizeof(out)));
    EXPECT_STREQ("NAMESPACE_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5\\EventE", out);
    // The record exposes the boundary, namespace and kernel32 handles as integers, plus the two
    // names used.
    NamespaceRecord record;
    ASSERT_EQ(0u, OpenNamespaceRecord(&record));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kFakeBoundary), record.boundary);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kFakeNamespace), record.privateNamespace);
    EXPECT_STREQ(HV_BOUNDARY_NAME, record.boundaryName);
    EXPECT_STREQ(HV_NAMESPACE_ALIAS, record.namespaceAlias);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(GetModuleHandleA("kernel32.dll")), record.kernel32);

    ASSERT_EQ(0u, CloseObjectNamespace());
    // Order matters for the vector comparison. The boundary is made and the SID added, then open
    // is tried first. Create follows only after open fails, with security attributes. Closing runs
    // in reverse: namespace, then boundary.
    std::vector<std::string> expected = {
        "CreateBoundaryDescriptorA " HV_BOUNDARY_NAME,
        "AddSIDToBoundaryDescriptor S-1-5-11",
        "OpenPrivateNamespaceA " HV_NAMESPACE_ALIAS,
        "CreatePrivateNamespaceA " HV_NAMESPACE_ALIAS " sa",
        "ClosePrivateNamespace",
        "DeleteBoundaryDescriptor",
    };
    EXPECT_EQ(expected, g_calls);
    // Opening again after CloseObjectNamespace must succeed. These later calls are not checked
    // against the log.
    ASSERT_EQ(0u, OpenNamespaceRecord(&record));  // reopened after the close
    ASSERT_EQ(0u, CloseObjectNamespace());
    // Clearing the resolver sends naming back to the Global path, as the next name shows.
    HvSetNamespaceApiResolver(nullptr);
    ASSERT_EQ(0u, MakeMutexName("X", out, sizeof(out)));
    EXPECT_STREQ("Global\\MutexX", out);
}

// ---- Security -----------------------------------------------------------

std::string SidText(PSID sid) {
    LPSTR text = nullptr;
    // Returns "?" when the SID cannot be converted.
    if (!ConvertSidToStringSidA(sid, &text)) {
        return "?";
    }
    std::string s = text;
    // The converted string belongs to the caller and is released with LocalFree.
    LocalFree(text);
    return s;
}

// Reads the object's DACL and requires it to be non-null. Every ACE must be an allow ACE, and the
// SIDs, in order, must be exactly Authenticated Users and the low mandatory level.
void ExpectSharedSecurity(HANDLE h, const char* what) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             &dacl, nullptr, &sd)) << what;
    ASSERT_NE(nullptr, dacl) << what << ": a NULL DACL lets anyone take the object";
    std::vector<std::string> sids;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType) << what;
        sids.push_back(SidText(&ace->SidStart));
    }
    // A vector comparison, so both the count (two) and the order of the ACEs are checked.
    EXPECT_EQ((std::vector<std::string>{"S-1-5-11", "S-1-16-4096"}), sids) << what;
    LocalFree(sd);

    // Setting the label again must be accepted. Wine accepts labels but
    // reports none back, so the read-back is checked where one is given.
    EXPECT_EQ(1, HvSetLowIntegrityLabel(h)) << what;
    PACL sacl = nullptr;
    sd = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, GetSecurityInfo(h, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                             nullptr, &sacl, &sd)) << what;
    // An absent or empty SACL on read-back ends the check here, without failing.
    if (sacl == nullptr || sacl->AceCount == 0) {
        LocalFree(sd);
        return;
    }
    // Exactly one ACE is expected: a mandatory label with no-write-up at the low level.
    ASSERT_EQ(1u, sacl->AceCount) << what;
    SYSTEM_MANDATORY_LABEL_ACE* label = nullptr;
    ASSERT_TRUE(GetAce(sacl, 0, reinterpret_cast<void**>(&label)));
    EXPECT_EQ(SYSTEM_MANDATORY_LABEL_ACE_TYPE, label->Header.AceType) << what;
    EXPECT_EQ(static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP), label->Mask) << what;
    EXPECT_EQ("S-1-16-4096", SidText(&label->SidStart)) << what;
    LocalFree(sd);
}

TEST(Security, NamedObjectsCarryTheDaclAndTheLowLabel) {
    // One base serves all three objects; their kind prefixes keep the full names apart.
    std::string base = UniqueName("sec");
    HANDLE mutex = nullptr, event = nullptr;
    ASSERT_EQ(0u, HvMutexCreate(base.c_str(), &mutex));
    ExpectSharedSecurity(mutex, "mutex");
    // The return value is not checked; the test relies on the output handle instead.
    HvEventCreate(base.c_str(), &event);
    ASSERT_NE(nullptr, event);
    ExpectSharedSecurity(event, "event");
    HvShareMem* mem = nullptr;
    ASSERT_EQ(0u, HvShareMemOpen(base.c_str(), 64, &mem));
    ExpectSharedSecurity(mem->mapping, "mapping");
    HvShareMemClose(mem);
    CloseHandle(event);
    CloseHandle(mutex);
}

// ---- Shared memory ------------------------------------------------------

TEST(ShareMem, BoundsTable) {
    std::string name = UniqueName("bounds");
    HvShareMem* mem = nullptr;
    // Creates the mapping with a 100-byte payload.
    ASSERT_EQ(0u, HvShareMemOpen(name.c_str(), 100, &mem));
    uint32_t size = 0;
    ASSERT_EQ(0u, HvShareMemGetSize(mem, &size));
    EXPECT_EQ(100u, size);
    uint8_t buf[200] = {};
    // 0+100 and 99+1 end exactly at the size and pass. Offset 100 fails even with length 0.
    // 50+51=101 exceeds the size. 1+0xFFFFFFFF wraps to 0 in 32 bits, yet must still be reported
    // as beyond the size.
    struct Case {
        uint32_t offset, length;
        HvErrorCode expected;
    } cases[] = {
        {0, 100, 0},
        {99, 1, 0},
        {100, 0, HV_E_OFFSET_BEYOND_SIZE},
        {100, 1, HV_E_OFFSET_BEYOND_SIZE},
        {50, 51, HV_E_RANGE_BEYOND_SIZE},
        {1, 0xFFFFFFFFu, HV_E_RANGE_BEYOND_SIZE},
    };
    for (const Case& c : cases) {
        // Read and write must apply the same bounds. buf is 200 bytes, so even the 100-byte case
        // stays inside it.
        EXPECT_EQ(c.expected, HvShareMemRead(mem, c.offset, buf, c.length)) << c.offset << "+" << c.length;
        EXPECT_EQ(c.expected, HvShareMemWrite(mem, c.offset, buf, c.length)) << c.offset << "+" << c.length;
    }
    EXPECT_EQ(HV_E_INVALID_PARAMETER, HvShareMemRead(nullptr, 0, buf, 1));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, HvShareMemRead(mem, 0, nullptr, 1));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, HvShareMemWrite(mem, 0, nullptr, 1));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, HvShareMemLock(nullptr));

    const uint8_t data[3] = {7, 8, 9};
    // 97+3=100: writes the last three payload bytes.
    ASSERT_EQ(0u, HvShareMemWrite(mem, 97, data, 3));
    uint8_t back[3] = {};
    ASSERT_EQ(0u, HvShareMemRead(mem, 97, back, 3));
    EXPECT_EQ(0, memcmp(data, back, 3));

    // A second open of the same name sees the same payload.
    HvShareMem* again = nullptr;
    // Size 0 opens the existing mapping, and payloadSize then comes from the mapping (100).
    ASSERT_EQ(0u, HvShareMemOpen(name.c_str(), 0, &again));
    EXPECT_EQ(100u, again->payloadSize);
    ASSERT_EQ(0u, HvShareMemRead(again, 97, back, 3));
    EXPECT_EQ(9, back[2]);
    HvShareMemClose(again);
    HvShareMemClose(mem);
}

TEST(ShareMem, SizeZeroOnAMissingNameCreatesNothing) {
    std::string name = UniqueName("missing");
    HvShareMem* mem = nullptr;
    // With size 0, a name nobody created is an error and mem stays null.
    EXPECT_NE(0u, HvShareMemOpen(name.c_str(), 0, &mem));
    EXPECT_EQ(nullptr, mem);
    char full[260];
    ASSERT_EQ(0u, MakeShareMemName(name.c_str(), full, sizeof(full)));
    // Confirms no mapping was left under the full name.
    EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, full));
}

TEST(ShareMem, RefusesASizeWordLargerThanTheMapping) {
    // A mapping planted by someone else, claiming far more than it has:
    // reads and writes must not follow the claim out of the view.
    std::string name = UniqueName("hostile");
    char full[260];
    ASSERT_EQ(0u, MakeShareMemName(name.c_str(), full, sizeof(full)));
    // A 4096-byte mapping whose first 32-bit word is the size claim under test.
    HANDLE planted = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, full);
    ASSERT_NE(nullptr, planted);
    auto* view = static_cast<uint32_t*>(MapViewOfFile(planted, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(nullptr, view);
    // Each claim is rejected as invalid data, and mem stays null: one far too large, zero, and a
    // small value of 4.
    for (uint32_t claim : {0x7FFFFFFFu, 0u, 4u}) {
        view[0] = claim;
        HvShareMem* mem = nullptr;
        EXPECT_EQ(HV_E_INVALID_DATA, HvShareMemOpen(name.c_str(), 0, &mem)) << claim;
        EXPECT_EQ(nullptr, mem);
    }
    UnmapViewOfFile(view);
    CloseHandle(planted);
}

TEST(ShareMem, ReleaseOfASevenFieldRecord) {
    // A null record returns this code rather than crashing.
    EXPECT_EQ(87u, HvShareMemRelease(nullptr));
    HvShareMemRecord7 r = {};
    r.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    r.view = MapViewOfFile(r.mapping, FILE_MAP_WRITE, 0, 0, 0);
    // The mutex is created already owned by this thread.
    r.mutex = CreateMutexA(nullptr, TRUE, nullptr);
    r.other[0] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // After release, the whole record must compare equal to an all-zero one, handles and view
    // included.
    ASSERT_EQ(0u, HvShareMemRelease(&r));
    HvShareMemRecord7 zero = {};
    EXPECT_EQ(0, memcmp(&zero, &r, sizeof(r)));
}

// ---- Mutexes and threads -------------------------------------------------

DWORD WINAPI TakeAndExit(void* m) {
    WaitForSingleObject(static_cast<HANDLE>(m), INFINITE);
    // The mutex is not released before the thread ends.
    return 0;  // ends while owning it: the mutex is abandoned
}

TEST(Mutex, AbandonedCountsAsAcquired) {
    HANDLE m = nullptr;
    ASSERT_EQ(0u, HvMutexCreate(nullptr, &m));
    HANDLE t = CreateThread(nullptr, 0, TakeAndExit, m, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    // The wait reports success (0) even though the mutex was abandoned by its last owner.
    EXPECT_EQ(0u, HvMutexWait(m, 1000));
    EXPECT_EQ(0u, HvMutexRelease(m));
    EXPECT_EQ(0u, HvMutexDestroy(m));
}

TEST(Mutex, NullArgumentsAndTimeout) {
    EXPECT_EQ(HV_E_INVALID_PARAMETER, HvMutexCreate(nullptr, nullptr));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, HvMutexWait(nullptr, 0));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, HvMutexRelease(nullptr));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, HvMutexOpen(nullptr, nullptr));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, HvThreadStop(nullptr, 0));
    EXPECT_EQ(HV_E_INVALID_PARAMETER, HvThreadAsk(nullptr));
    HANDLE out = nullptr;
    // A name never created fails, and the output handle stays null.
    EXPECT_NE(0u, HvMutexOpen(UniqueName("absent").c_str(), &out));
    EXPECT_EQ(nullptr, out);
}

DWORD WINAPI Cooperative(void* param) {
    auto* t = static_cast<HvThread*>(param);
    WaitForSingleObject(t->stop, INFINITE);
    // Returns 7 only if the state already says stop-requested when the stop event wakes it, so the
    // test's check for 7 covers the order of those two steps.
    return t->state == HV_THREAD_STOP_REQUESTED ? 7 : 8;
}

// Ignores the request until the test lets it go.
DWORD WINAPI Stubborn(void* param) {
    auto* t = static_cast<HvThread*>(param);
    // Waits on the context event the test passed in, not on the stop event.
    WaitForSingleObject(static_cast<HANDLE>(t->context), INFINITE);
    return 9;
}

// Gives the test a handle of its own to wait on and read the exit code from after HvThreadStop,
// instead of going through t.
HANDLE Duplicate(HANDLE h) {
    HANDLE out = nullptr;
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return out;
}

// A thread of ours holds a reference on its module and gives it back as it
// ends; one that ignores the request is left to end by itself, never
// terminated.
TEST(Thread, StopAsksWaitsBoundedAndNeverTerminates) {
    HvThread* t = HvThreadStart(Cooperative, nullptr);
    ASSERT_NE(nullptr, t);
    HANDLE h = Duplicate(t->handle);
    ASSERT_NE(nullptr, h);
    // No stop has been requested yet.
    EXPECT_EQ(0, HvThreadStopRequested(t));
    EXPECT_EQ(0u, HvThreadStop(t, 5000));
    DWORD code = 0;
    // The thread must have exited within the bound and returned 7.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 5000));
    GetExitCodeThread(h, &code);
    EXPECT_EQ(7u, code);
    CloseHandle(h);

    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t = HvThreadStart(Stubborn, release);
    ASSERT_NE(nullptr, t);
    h = Duplicate(t->handle);
    // Asks for a stop without waiting; the flag then reads 1.
    EXPECT_EQ(0u, HvThreadAsk(t));
    EXPECT_EQ(1, HvThreadStopRequested(t));
    // A 50 ms bound runs out, and stop reports a failed wait instead of killing the thread.
    EXPECT_EQ(HV_E_WAIT_FAILED, HvThreadStop(t, 50));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h, 0)) << "still running, not killed";
    // Only this lets the thread end, with code 9.
    SetEvent(release);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 5000));
    GetExitCodeThread(h, &code);
    EXPECT_EQ(9u, code);
    CloseHandle(h);
    CloseHandle(release);
}

// ---- A second process opens by the name the test computes ---------------

TEST(TwoProcesses, ObjectsAreSharedByTheirFullNames) {
    std::string base = UniqueName("shared");
    HANDLE mutex = nullptr, event = nullptr;
    ASSERT_EQ(0u, HvMutexCreate(base.c_str(), &mutex));
    HvEventCreate(base.c_str(), &event);
    ASSERT_NE(nullptr, event);
    HvShareMem* mem = nullptr;
    ASSERT_EQ(0u, HvShareMemOpen(base.c_str(), 100, &mem));
    // Byte 0 holds 41. Afterwards the test expects 42 at byte 1.
    const uint8_t seed = 41;
    ASSERT_EQ(0u, HvShareMemWrite(mem, 0, &seed, 1));

    // Each case names a child operation, the full object name computed here independently of the
    // layer, and the expected exit code. The last row names a mutex that was never created.
    struct Case {
        const char* op;
        std::string fullName;
        long exitCode;
    } cases[] = {
        {"mutex", "Global\\Mutex" + base, 0},
        {"event", "Global\\Event" + base, 0},
        {"mapping", "Global\\SHARE_MEMORY_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5" + base, 104},
        {"mutex", "Global\\Mutex" + base + "_other", 101},
    };
    for (const Case& c : cases) {
        wintest::Process child;
        // The full name is passed quoted. Start takes the program from PeerDir.
        ASSERT_TRUE(child.Start("oslayer_child.exe", std::string(c.op) + " \"" + c.fullName + "\""));
        // Wait returns -1 if the child has not ended within 20 s, which matches none of the
        // expected codes.
        EXPECT_EQ(c.exitCode, child.Wait(20000)) << c.op << " " << c.fullName;
    }
    // A zero-timeout wait must find the event already signaled.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    uint8_t back = 0;
    ASSERT_EQ(0u, HvShareMemRead(mem, 1, &back, 1));
    EXPECT_EQ(42, back);
    HvShareMemClose(mem);
    CloseHandle(event);
    CloseHandle(mutex);
}

}  // namespace
