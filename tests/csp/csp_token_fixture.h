// The set-up the provider's token tests share: the fixture with the unit
// Units on a virtual token of the test's own, the II provider registered,
// and the token library's PIN cache for the process. Header-only, Windows
// tests with a virtual-token server.
#ifndef II_TESTS_CSP_CSP_TOKEN_FIXTURE_H
#define II_TESTS_CSP_CSP_TOKEN_FIXTURE_H

#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include "tests/csp/csp_test_util.h"
#include "tests/csp/csp_tokens.h"

namespace csptest {

// The token library's PIN cache for the process: a context of the provider
// with the PIN set, kept open while the object lives (a page's plug-in then
// signs without a PIN dialog).
class PinCache {
public:
    PinCache() = default;
    PinCache(const PinCache&) = delete;
    PinCache& operator=(const PinCache&) = delete;
    ~PinCache() {
        if (prov_ != 0) CryptReleaseContext(prov_, 0);
    }

    // Opens a context and sets the PIN (fatal test failures when either
    // fails). A context opened before stays open until the new one is.
    void Open() {
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, VANTREL_PROV_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
        if (prov_ != 0) CryptReleaseContext(prov_, 0);
        prov_ = prov;
        ASSERT_TRUE(CryptSetProvParam(prov_, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
    }

private:
    HCRYPTPROV prov_ = 0;
};

// A test on the fixture with the unit Units (VTOKEN_FIXTURE_UNITS) on a
// token of its own, the II provider registered; skipped without a server
// or that fixture. A fixture's own SetUp calls this one first and goes on
// only when Ready().
class UnitsTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveServer() || Env("VTOKEN_FIXTURE_UNITS").empty()) {
            GTEST_SKIP() << "no virtual token server (VTOKEN_ADDR) or no fixture with the unit Units";
        }
        ASSERT_TRUE(RegisterProvider());
        ASSERT_TRUE(tokens_.Set(Env("VTOKEN_FIXTURE_UNITS")));
    }
    // Whether SetUp left the token in place (not skipped, no fatal failure).
    static bool Ready() { return !IsSkipped() && !HasFatalFailure(); }

    Tokens tokens_;
    // Declared after tokens_: the context goes before the token is unplugged.
    PinCache pin_;
};

}  // namespace csptest

#endif
