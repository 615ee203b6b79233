// The provider-side services the token library calls: the namespace helper
// with substitute system functions, PIN-cache entry removal on a cache laid
// out by the test, and the PKCS application select on the stand-in token.
#include <gtest/gtest.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "libs/oslayer/object_security.h"
#include "legacy/services/csp_services.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/oslayer/win_test_util.h"

namespace {

// ---- Substitute namespace functions ----

struct FakeState {
    // Each fake appends a tag when called, so tests can compare the exact call order or check that
    // nothing was called.
    std::vector<std::string> calls;
    // False makes FakeOpenNamespace return null, after which the success case expects a create
    // call to follow.
    bool namespaceExists = false;
    // Set only when FakeAddSid receives kBoundary and the Authenticated Users SID.
    bool sawAuthenticatedUsers = false;
    // True only when the create call got a descriptor with a present, non-null DACL of exactly one
    // ACE.
    bool createHadDacl = false;
} g_fake;

// Made-up handles that the fakes hand out; tests compare the record's stored handles with them.
HANDLE const kBoundary = reinterpret_cast<HANDLE>(0x1111);
HANDLE const kNamespace = reinterpret_cast<HANDLE>(0x2222);

HANDLE WINAPI FakeCreateBoundary(LPCSTR name, ULONG) {
    g_fake.calls.push_back(std::string("boundary ") + name);
    return kBoundary;
}
VOID WINAPI FakeDeleteBoundary(HANDLE) {
    g_fake.calls.push_back("delete");
}
// Compares through *b, so the caller must pass the address of the handle that the boundary create
// returned; the SID built for the comparison is freed before returning.
BOOL WINAPI FakeAddSid(HANDLE* b, PSID sid) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID users = nullptr;
    AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &users);
    g_fake.sawAuthenticatedUsers = *b == kBoundary && EqualSid(users, sid);
    FreeSid(users);
    g_fake.calls.push_back("sid");
    return TRUE;
}
// The && chain skips GetSecurityDescriptorDacl when sa is null, which leaves createHadDacl false.
HANDLE WINAPI FakeCreateNamespace(LPSECURITY_ATTRIBUTES sa, LPVOID, LPCSTR alias) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    g_fake.createHadDacl = sa != nullptr &&
                           GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &acl, &defaulted) &&
                           present && acl != nullptr && acl->AceCount == 1;
    g_fake.calls.push_back(std::string("create ") + alias);
    return kNamespace;
}
HANDLE WINAPI FakeOpenNamespace(LPVOID, LPCSTR alias) {
    g_fake.calls.push_back(std::string("open ") + alias);
    return g_fake.namespaceExists ? kNamespace : nullptr;
}

int g_missing = -1;  // which function the table lacks (-1 none)

// g_missing values 0 to 3 null the create-boundary, add-SID, create-namespace or open-namespace
// entry respectively. The delete entry is always filled, and the module handle is ignored.
void FakeResolver(HMODULE, NamespaceApi* api) {
    api->CreateBoundaryDescriptorA = g_missing == 0 ? nullptr : FakeCreateBoundary;
    api->AddSIDToBoundaryDescriptor = g_missing == 1 ? nullptr : FakeAddSid;
    api->CreatePrivateNamespaceA = g_missing == 2 ? nullptr : FakeCreateNamespace;
    api->OpenPrivateNamespaceA = g_missing == 3 ? nullptr : FakeOpenNamespace;
    api->DeleteBoundaryDescriptor = FakeDeleteBoundary;
}

// Value-initialised, so opened and both handles start at zero.
PrivateNamespaceRecord Record() {
    PrivateNamespaceRecord r = {};
    strcpy(r.boundaryName, "B");
    strcpy(r.namespaceName, "N");
    return r;
}

TEST(CspServices, PrivateNamespaceWithSubstituteFunctions) {
    SetPrivateNamespaceResolver(FakeResolver);
    // Whichever function is missing, the open must fail with ERROR_PROC_NOT_FOUND before calling
    // even the present ones, so the whole table is checked first. opened stays 0.
    for (int missing = 0; missing < 4; ++missing) {
        g_missing = missing;
        g_fake = FakeState();
        PrivateNamespaceRecord r = Record();
        EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), OpenPrivateNamespace(&r)) << missing;
        EXPECT_TRUE(g_fake.calls.empty());
        EXPECT_EQ(0, r.opened);
    }
    // No namespace exists yet, so the calls are boundary, SID, an open that returns null, then
    // create. The record keeps the fakes' handles and opened becomes 1.
    g_missing = -1;
    g_fake = FakeState();
    PrivateNamespaceRecord r = Record();
    ASSERT_EQ(0u, OpenPrivateNamespace(&r));
    EXPECT_EQ((std::vector<std::string>{"boundary B", "sid", "open N", "create N"}), g_fake.calls);
    EXPECT_TRUE(g_fake.sawAuthenticatedUsers);
    EXPECT_TRUE(g_fake.createHadDacl);
    EXPECT_EQ(kBoundary, r.boundary);
    EXPECT_EQ(kNamespace, r.privateNamespace);
    EXPECT_EQ(1, r.opened);
    g_fake.calls.clear();
    EXPECT_EQ(0u, OpenPrivateNamespace(&r));  // open already: nothing called
    EXPECT_TRUE(g_fake.calls.empty());
    // An existing namespace ends the sequence at "open N", so create is not reached.
    g_fake = FakeState();
    g_fake.namespaceExists = true;
    r = Record();
    ASSERT_EQ(0u, OpenPrivateNamespace(&r));
    EXPECT_EQ((std::vector<std::string>{"boundary B", "sid", "open N"}), g_fake.calls);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), OpenPrivateNamespace(nullptr));
    // With the resolver null the result depends on the system, so only a failure is constrained:
    // it must leave opened at 0.
    SetPrivateNamespaceResolver(nullptr);
    // The system's own functions: Wine has none of them.
    r = Record();
    DWORD e = OpenPrivateNamespace(&r);
    if (e != 0) {
        EXPECT_EQ(0, r.opened);
    }
}

TEST(CspServices, VersionTest) {
    OSVERSIONINFOA v = {};
    v.dwOSVersionInfoSize = sizeof(v);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(&v));
#pragma GCC diagnostic pop
    EXPECT_EQ(v.dwMajorVersion > 5 ? 1 : 0, IsVistaOrLater());
}

// A mapping and mutex of the PIN cache's names, with the given security.
struct PlantedPinCache {
    HANDLE mutex = nullptr, mapping = nullptr;
    uint8_t* view = nullptr;
    // The names come from PinCacheObjectNames, which PinCacheRemove also uses. If they cannot be
    // built, every member stays null and the tests' ASSERT_NE stops them.
    explicit PlantedPinCache(SECURITY_ATTRIBUTES* sa) {
        char mutexName[256], mappingName[256];
        if (!PinCacheObjectNames(mutexName, mappingName, sizeof(mutexName))) {
            return;
        }
        mutex = CreateMutexA(sa, FALSE, mutexName);
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, kPinCacheSize, mappingName);
        if (mapping != nullptr) {
            view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kPinCacheSize));
        }
    }
    // Unmaps before closing and skips members that were never created, so a partly built cache is
    // released without closing null handles.
    ~PlantedPinCache() {
        if (view != nullptr) {
            UnmapViewOfFile(view);
        }
        for (HANDLE h : {mutex, mapping}) {
            if (h != nullptr) {
                CloseHandle(h);
            }
        }
    }
};

TEST(CspServices, PinCacheRemoveClearsTheFirstEntryOfTheToken) {
    uint8_t id[16];
    memcpy(id, "DVTK100100000001", 16);
    // With no cache object yet the result is 0. Once a cache exists the result is 1 even when
    // nothing matches, as the last check shows.
    EXPECT_EQ(0, PinCacheRemove(id));  // no cache yet
    std::string prefix = PinCachePrefix();
    EXPECT_EQ("Global", prefix);  // Wine has no private namespaces
    HvOwnerSecurity security;
    PlantedPinCache cache(security.attributes());
    ASSERT_NE(nullptr, cache.mutex);
    ASSERT_NE(nullptr, cache.view);
    uint8_t* view = cache.view;
    // Entry i starts at i * kPinCacheEntrySize: a 4-byte in-use flag, a 4-byte length of 8, a
    // 16-byte token id at offset 8, and 32 fill bytes at offset 24.
    auto put = [&](int i, uint32_t inUse, const char* tokenId, uint8_t fill) {
        uint8_t* e = view + i * kPinCacheEntrySize;
        memcpy(e, &inUse, 4);
        uint32_t len = 8;
        memcpy(e + 4, &len, 4);
        memcpy(e + 8, tokenId, 16);
        memset(e + 24, fill, 32);
    };
    put(0, 1, "DVTK100100000009", 0x11);
    put(1, 0, "DVTK100100000001", 0x22);  // free: not touched
    put(2, 1, "DVTK100100000001", 0x33);
    put(3, 1, "DVTK100100000001", 0x44);  // only the first match
    std::vector<uint8_t> before(view, view + kPinCacheSize);
    EXPECT_EQ(1, PinCacheRemove(id));
    // Only entry 2, the first in-use match, changes: its flag, length and 32 bytes at offset 24
    // become zero while its id stays. The free entry 1 and the later match 3 are untouched.
    std::vector<uint8_t> expect = before;
    memset(expect.data() + 2 * kPinCacheEntrySize, 0, 8);
    memset(expect.data() + 2 * kPinCacheEntrySize + 24, 0, 32);
    EXPECT_EQ(expect, std::vector<uint8_t>(view, view + kPinCacheSize));
    uint8_t other[16];
    memcpy(other, "DVTK100100000077", 16);
    EXPECT_EQ(1, PinCacheRemove(other));  // exists, nothing matched
}

TEST(CspServices, PinCacheRemoveLeavesAnObjectOfOpenSecurityAlone) {
    // Names carry the user's SID; an object of those names with a null
    // DACL (anyone may have made it) is not the cache.
    char mutexName[256], mappingName[256];
    // With 256-byte buffers each name is "Global\", the fixed name, "_" and a SID string; a
    // 40-byte size makes the call return 0.
    ASSERT_EQ(1, PinCacheObjectNames(mutexName, mappingName, sizeof(mutexName)));
    EXPECT_EQ(0u, std::string(mappingName).find("Global\\" PIN_CACHE_MAPPING_NAME "_S-1-5-")) << mappingName;
    EXPECT_EQ(0u, std::string(mutexName).find("Global\\" PIN_CACHE_MUTEX_NAME "_S-1-5-")) << mutexName;
    EXPECT_EQ(0, PinCacheObjectNames(mutexName, mappingName, 40));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES sa = {sizeof(sa), &sd, FALSE};
    PlantedPinCache cache(&sa);
    ASSERT_NE(nullptr, cache.view);
    // Entry 0 is an in-use match, so a result other than 0 or any changed byte would mean the
    // object was taken for the cache.
    uint8_t* e = cache.view;
    uint32_t inUse = 1;
    memcpy(e, &inUse, 4);
    memcpy(e + 8, "DVTK100100000001", 16);
    memset(e + 24, 0x55, 32);
    std::vector<uint8_t> before(cache.view, cache.view + kPinCacheSize);
    uint8_t id[16];
    memcpy(id, "DVTK100100000001", 16);
    EXPECT_EQ(0, PinCacheRemove(id));
    EXPECT_EQ(before, std::vector<uint8_t>(cache.view, cache.view + kPinCacheSize));
}

TEST(CspServices, SelectPkcsApplicationOnTheStandIn) {
    std::string dir = wintest::TempPath("cspstore");
    // The store is named in the environment and filled before either connection. Token 0 gets
    // "pkcs" and token 1 gets "csp"; they are reached as DVHID0 and DVHID1, and only the first
    // accepts the select.
    SetEnvironmentVariableA("DVSIM_STORE", dir.c_str());
    ASSERT_TRUE(dvsim::CreateStore(dir));
    ASSERT_TRUE(dvsim::InitToken(dir, 0, "pkcs", ""));
    ASSERT_TRUE(dvsim::InitToken(dir, 1, "csp", ""));
    TokenApiHandle h = 0, c = 0;
    ASSERT_EQ(0u, TokenApiConnect(&h, "DVHID0", kTokenConnectHid, 0));
    ASSERT_EQ(0u, TokenApiConnect(&c, "DVHID1", kTokenConnectHid, 0));
    EXPECT_EQ(0u, SelectPkcsApplication(h));
    EXPECT_EQ(kTokenApiAbsent, SelectPkcsApplication(c));
    TokenApiDisconnect(&h);
    TokenApiDisconnect(&c);
}

}  // namespace
