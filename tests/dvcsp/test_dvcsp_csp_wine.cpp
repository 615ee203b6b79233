// The V2.0 stand-in's CryptoAPI face through Wine's advapi32, as the
// certificate control and the tools reach it: the provider registered by
// the test set-up as "Dalvern CSP for RVLT v2.0" in this bitness's
// registry view, over a store that dvcspctl lays out with certificates of
// the test PKI.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/dvcsp/dvcsp_store.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/pki/test_pki.h"
#include "tools/common/dvcsp_api.h"
#include "tools/common/dvcsp_client.h"

namespace {

// Store directory of the whole suite; SetUpTestSuite sets it and also places it in this process's
// environment under DVCSP_STORE_ENV before any dvcspctl run.
std::string g_store;

// Succeeds only when Start succeeds and Wait(60000) returns 0, so ASSERT_TRUE(Ctl(...)) stops a
// test whose store change did not apply.
bool Ctl(const std::string& args) {
    wintest::Process p;
    return p.Start("dvcspctl.exe", args) && p.Wait(60000) == 0;
}

// Walks PP_ENUMCONTAINERS with CRYPT_FIRST and then CRYPT_NEXT until a call fails, storing that
// call's GetLastError in *endError. After 20 names it stops without writing *endError, so callers
// set it beforehand (the tests use 0). Each name must fit in 100 bytes with its terminator.
std::vector<std::string> EnumContainers(HCRYPTPROV prov, DWORD* endError) {
    std::vector<std::string> names;
    DWORD flags = CRYPT_FIRST;
    char name[100];
    for (int i = 0; i < 20; ++i) {
        // Reset on each round because the call writes the returned name's size back into len.
        DWORD len = sizeof(name);
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flags)) {
            *endError = GetLastError();
            break;
        }
        names.push_back(name);
        flags = CRYPT_NEXT;
    }
    return names;
}

// Uses the two-step KP_CERTIFICATE query: a null buffer for the length, then a buffer of that
// size. The result is empty when there is no key or no certificate, or when the second call fails;
// every path that got a key handle destroys it.
std::vector<uint8_t> CertOf(HCRYPTPROV prov, DWORD keySpec) {
    std::vector<uint8_t> out;
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, keySpec, &key)) {
        return out;
    }
    DWORD len = 0;
    if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0)) {
        out.resize(len);
        if (!CryptGetKeyParam(key, KP_CERTIFICATE, out.data(), &len, 0)) {
            out.clear();
        }
    }
    CryptDestroyKey(key);
    return out;
}

// Before each test, SetUp rebuilds the same layout: c-one (slot 2, position 0, exchange and
// signature), c-two (slot 2, position 2, signature only) and c-three (slot 3, position 1, exchange
// only).
class DvcspProvider : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_store = wintest::TempPath("dvcsp_csp");
        SetEnvironmentVariableA(DVCSP_STORE_ENV, g_store.c_str());
        ASSERT_TRUE(Ctl("create"));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(g_store, ec);
    }
    void SetUp() override {
        // The exact bytes the provider must return, read from the same PKI files the containers
        // are built from.
        exch_ = testpki::ReadFile("user-self-signed.der");
        sig_ = testpki::ReadFile("user-expired.der");
        ASSERT_FALSE(exch_.empty());
        ASSERT_FALSE(sig_.empty());
        std::string pki = testpki::Dir();
        // Keys in slots 2 and 3; slot 1 left empty.
        ASSERT_TRUE(Ctl("key 2 V2SN0002 AutoRunKey 0x400"));
        ASSERT_TRUE(Ctl("key 3 V2SN0003 AutoRunKey 0x400"));
        ASSERT_TRUE(Ctl("container 2 0 c-one exchange \"" + pki + "user-self-signed.der\" signature \"" + pki +
                        "user-expired.der\""));
        ASSERT_TRUE(Ctl("container 2 2 c-two signature \"" + pki + "user-expired.der\""));
        ASSERT_TRUE(Ctl("container 3 1 c-three exchange \"" + pki + "user-self-signed.der\""));
        // Restored in every SetUp, because a test that changes these settings may stop at a failed
        // assertion before it sets them back.
        ASSERT_TRUE(Ctl("refuse-delete off"));
        ASSERT_TRUE(Ctl("walk stable"));
    }
    std::vector<uint8_t> exch_, sig_;
};

TEST_F(DvcspProvider, VerifyContextListsEveryContainerAndNamesItself) {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, DVCSP_PROVIDER_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << GetLastError();
    DWORD end = 0;
    std::vector<std::string> names = EnumContainers(prov, &end);
    // The expected order is not alphabetical; it follows slot 2 positions 0 and 2, then slot 3.
    EXPECT_EQ((std::vector<std::string>{"c-one", "c-two", "c-three"}), names);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), end);

    // The size query and a short buffer do not move the enumeration.
    DWORD len = 0;
    // With a null buffer and CRYPT_FIRST, the call only reports the size: 6 is "c-one" plus its
    // terminator.
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &len, CRYPT_FIRST));
    EXPECT_EQ(6u, len);
    char small[3];
    len = sizeof(small);
    // A 3-byte buffer fails with ERROR_MORE_DATA and again reports 6, so the walk is still on
    // c-one; the full-size CRYPT_NEXT that follows must return c-one, not c-two.
    EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(small), &len, CRYPT_NEXT));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(6u, len);
    char name[100];
    len = sizeof(name);
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_NEXT));
    EXPECT_STREQ("c-one", name);

    len = sizeof(name);
    ASSERT_TRUE(CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0));
    EXPECT_STREQ(DVCSP_PROVIDER_NAME, name);
    // No key of a verify context; nothing else of the provider is offered.
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    HCRYPTHASH hash = 0;
    // Hashing is not offered at all; unlike CryptGetUserKey above, the failure's error code is
    // checked here.
    EXPECT_FALSE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(DvcspProvider, NamedContainerGivesEachPairsCertificate) {
    struct Case {
        const char* container;
        DWORD keySpec;
        const std::vector<uint8_t>* want;  // null: no key of that spec
    } cases[] = {
        {"c-one", AT_KEYEXCHANGE, &exch_}, {"c-one", AT_SIGNATURE, &sig_},
        {"c-two", AT_KEYEXCHANGE, nullptr}, {"c-two", AT_SIGNATURE, &sig_},
        {"c-three", AT_KEYEXCHANGE, &exch_}, {"c-three", AT_SIGNATURE, nullptr},
    };
    for (const Case& c : cases) {
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextA(&prov, c.container, DVCSP_PROVIDER_NAME, PROV_RSA_FULL, 0)) << c.container;
        std::vector<uint8_t> got = CertOf(prov, c.keySpec);
        // For an absent pair, CertOf's empty result does not say why, so CryptGetUserKey is asked
        // again to check for NTE_NO_KEY specifically.
        if (c.want != nullptr) {
            EXPECT_EQ(*c.want, got) << c.container << " " << c.keySpec;
        } else {
            HCRYPTKEY key = 0;
            EXPECT_FALSE(CryptGetUserKey(prov, c.keySpec, &key)) << c.container;
            EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
        }
        CryptReleaseContext(prov, 0);
    }
    // A short buffer gets ERROR_MORE_DATA and the length.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "c-one", DVCSP_PROVIDER_NAME, PROV_RSA_FULL, 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    // One byte short of the certificate: the call must fail and still set len to the full size.
    std::vector<uint8_t> buf(exch_.size() - 1);
    DWORD len = static_cast<DWORD>(buf.size());
    EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, buf.data(), &len, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(exch_.size(), len);
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));

    EXPECT_FALSE(CryptAcquireContextA(&prov, "no-such", DVCSP_PROVIDER_NAME, PROV_RSA_FULL, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());
}

TEST_F(DvcspProvider, DeleteKeysetRemovesTheContainerUnlessRefused) {
    HCRYPTPROV prov = 0;
    // With refusal on, deleting c-two fails with NTE_PERM, and c-two still opens with its
    // signature certificate intact.
    ASSERT_TRUE(Ctl("refuse-delete on"));
    EXPECT_FALSE(CryptAcquireContextA(&prov, "c-two", DVCSP_PROVIDER_NAME, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(static_cast<DWORD>(NTE_PERM), GetLastError());
    ASSERT_TRUE(CryptAcquireContextA(&prov, "c-two", DVCSP_PROVIDER_NAME, PROV_RSA_FULL, 0));
    EXPECT_EQ(sig_, CertOf(prov, AT_SIGNATURE));
    CryptReleaseContext(prov, 0);
    ASSERT_TRUE(Ctl("refuse-delete off"));
    // Deletion needs a container name: a null name fails even with deletion allowed.
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, DVCSP_PROVIDER_NAME, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET_PARAM), GetLastError());
    // A CRYPT_DELETEKEYSET acquire returns no usable handle, so prov is not released before it is
    // reused.
    ASSERT_TRUE(CryptAcquireContextA(&prov, "c-two", DVCSP_PROVIDER_NAME, PROV_RSA_FULL, CRYPT_DELETEKEYSET))
        << GetLastError();
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, DVCSP_PROVIDER_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    DWORD end = 0;
    EXPECT_EQ((std::vector<std::string>{"c-one", "c-three"}), EnumContainers(prov, &end));
    CryptReleaseContext(prov, 0);
    EXPECT_FALSE(CryptAcquireContextA(&prov, "c-two", DVCSP_PROVIDER_NAME, PROV_RSA_FULL, 0));

    // The slot table sees the position empty, certificates and all.
    DvcspFunctionList t = {};
    ASSERT_EQ(0u, LoadDvcspFunctionList(&t));
    DvcspContainerInfo recs[DVCSP_CONTAINER_COUNT];
    uint32_t count = DVCSP_CONTAINER_COUNT;
    ASSERT_EQ(0u, t.EnumContainers(2, recs, &count));
    EXPECT_STREQ("", recs[2].name);
    EXPECT_EQ(0, recs[2].sig_cert);
    uint32_t len = 0;
    EXPECT_EQ(DVCSP_RC_NOT_FOUND, t.ReadCert(2, 2, 2, nullptr, &len));
    EXPECT_STREQ("c-one", recs[0].name);
}

// A container deleted in the middle of a walk: by default the walk goes
// on with the container after the last one returned, whichever container
// went; switched to count in the current list (walk ordinal), as a
// provider may, it skips the container after a deleted one it returned.
TEST_F(DvcspProvider, DeleteWhileEnumeratingMovesTheWalkAsSwitched) {
    // Example: in ordinal mode with c-one deleted, the list is now c-two, c-three. One name was
    // already returned, so the walk resumes at index 1 and skips c-two. In stable mode, the walk
    // resumes after c-one and returns both names.
    struct Row {
        const char* walk;
        const char* deleteAfterFirst;  // deleted once the walk returned "c-one"
        std::vector<std::string> rest;
    } rows[] = {
        {"stable", "c-one", {"c-two", "c-three"}},
        {"stable", "c-two", {"c-three"}},
        {"stable", "c-three", {"c-two"}},
        {"ordinal", "c-one", {"c-three"}},
        {"ordinal", "c-two", {"c-three"}},
        {"ordinal", "c-three", {"c-two"}},
    };
    const std::string pki = testpki::Dir();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.walk) + " " + row.deleteAfterFirst);
        // Each row sets its walk mode and then recreates all three containers, because the row
        // before deleted one of them.
        ASSERT_TRUE(Ctl(std::string("walk ") + row.walk));
        ASSERT_TRUE(Ctl("container 2 0 c-one exchange \"" + pki + "user-self-signed.der\""));
        ASSERT_TRUE(Ctl("container 2 2 c-two signature \"" + pki + "user-expired.der\""));
        ASSERT_TRUE(Ctl("container 3 1 c-three exchange \"" + pki + "user-self-signed.der\""));
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, DVCSP_PROVIDER_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
        char name[100];
        DWORD len = sizeof(name);
        ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_FIRST));
        EXPECT_STREQ("c-one", name);
        HCRYPTPROV gone = 0;
        // The deletion goes through a second handle while prov's walk is open.
        ASSERT_TRUE(CryptAcquireContextA(&gone, row.deleteAfterFirst, DVCSP_PROVIDER_NAME, PROV_RSA_FULL,
                                         CRYPT_DELETEKEYSET))
            << GetLastError();
        std::vector<std::string> rest;
        for (int i = 0; i < 10; ++i) {
            len = sizeof(name);
            if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_NEXT)) {
                EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
                break;
            }
            rest.push_back(name);
        }
        EXPECT_EQ(row.rest, rest);
        CryptReleaseContext(prov, 0);
    }
    // Sets the default walk back for later tests (SetUp also does this).
    ASSERT_TRUE(Ctl("walk stable"));
}

TEST_F(DvcspProvider, NoKeyPluggedFailsTheVerifyContext) {
    ASSERT_TRUE(Ctl("unplug 2"));
    ASSERT_TRUE(Ctl("unplug 3"));
    HCRYPTPROV prov = 0;
    // With both keys unplugged, even a verify context fails; the named open that follows fails
    // too, but its error code is not checked.
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, DVCSP_PROVIDER_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(static_cast<DWORD>(SCARD_E_NO_SMARTCARD), GetLastError());
    EXPECT_FALSE(CryptAcquireContextA(&prov, "c-one", DVCSP_PROVIDER_NAME, PROV_RSA_FULL, 0));
    // Back in: found again.
    ASSERT_TRUE(Ctl("plug 3"));
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, DVCSP_PROVIDER_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    DWORD end = 0;
    // Only c-three appears, because slot 2 stays unplugged.
    EXPECT_EQ((std::vector<std::string>{"c-three"}), EnumContainers(prov, &end));
    CryptReleaseContext(prov, 0);
}

}  // namespace
