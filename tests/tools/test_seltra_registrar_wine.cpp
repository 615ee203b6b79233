// The registrar as a program: its test build in an install folder with
// keys of the three generations plugged, unplugged and changed by the
// test, the current user's "MY" store read back after each step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/pki/test_pki.h"
#include "tests/tools/seltra_harness.h"
#include "tools/common/dvcsp_api.h"
#include "tools/common/cert_registration.h"

namespace {

using seltratest::StoreEntry;

const char kV2[] = DVCSP_PROVIDER_NAME;
const char kII[] = II_PROVIDER_NAME;

class SeltraRegistrar : public seltratest::RegistrarTest {
protected:
    static void SetUpTestSuite() { MakeRegistrarFolder("seltra_registrar"); }
};

// Started with nothing plugged, the registrar runs; a V2.0 key and an II
// key plugged later are registered; its close removes its entries.
TEST_F(SeltraRegistrar, RegistersKeysThatComeAfterItsStart) {
    SELTRA_NEED_REGISTRAR("the registrar with keys of each generation");
    const int ii = AddII("SLTSMOKE");
    ASSERT_GT(ii, 0);
    ASSERT_TRUE(StartRegistrar());
    ExpectStore(kII, {});
    ExpectStore(kV2, {});

    const std::string pki = testpki::Dir();
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 2, "V2SMOKE01", "SmokeKey", 0x400));
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 2, 0, "V2-SMOKE", pki + "user-enterprise.der", ""));
    ExpectStore(kV2, {"V2-SMOKE 1 Enterprise User"});

    ASSERT_TRUE(ostreltest::IiPlug(ii, true));
    std::vector<StoreEntry> last;
    EXPECT_TRUE(WaitStore(kII, [](const std::vector<StoreEntry>& e) { return !e.empty(); }, 20000, &last));

    ASSERT_TRUE(StopRegistrar());
    ExpectStore(kII, {}, 0);
    ExpectStore(kV2, {}, 0);
}

}  // namespace
