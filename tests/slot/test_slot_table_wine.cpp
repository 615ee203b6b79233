// The slot function table on Windows against the virtual token, through
// the HID shim: the plain C checks of the table (version matrix, refused
// slots), then a client's sequence through the table only: list, lock,
// connect with code 0, token information, a wrong and a right PIN,
// containers and a certificate that crypt32 parses, event waiting, unlock.
// Needs a running vtokend (VTOKEN_ADDR) for the sequence.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ii/config/builtin_keys.h"
#include "ii/alg/alg_lib.h"
#include "ii/slot/container.h"
#include "ii/slot/dev_lock.h"
#include "ii/slot/hid_platform.h"
#include "ii/slot/secure_channel.h"
#include "ii/slot/slot_api.h"
#include "ii/slot/slot_device.h"
#include "tests/slot/slot_table_client.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

class StopAtEnd : public ::testing::Environment {
public:
    void TearDown() override {
        SlotOpsStop();
        StopDeviceWindowThread(5000);
        CloseDevShareMutex();
        if (AlgLibIsInitialised()) {
            AlgLibFinal();
        }
    }
};
::testing::Environment* const g_stop = ::testing::AddGlobalTestEnvironment(new StopAtEnd);

TEST(SlotTableWine, VersionMatrixAndRefusedSlotsFromC) {
    char why[160] = "";
    EXPECT_EQ(SlotClientVersionMatrix(GetSlotFunctionList, why, sizeof why), 0) << why;
    SlotFunctionList t{};
    t.version = SLOT_TABLE_VERSION;
    ASSERT_EQ(GetSlotFunctionList(&t), 0u);
    EXPECT_EQ(SlotClientRefusesBadSlots(&t, why, sizeof why), 0) << why;
    uint8_t changed = 9;
    EXPECT_EQ(t.SlotWaitEvent(0, 4, &changed, nullptr, nullptr), 4u);
    EXPECT_EQ(t.SlotWaitEvent(2, 0, &changed, nullptr, nullptr), 4u);
}

std::vector<uint8_t> CertWithOu(const char* ou) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 11);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("holder"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ou), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

TEST(SlotTableWine, ClientSequenceThroughTheTable) {
    NEED_SERVER();
    HidPlatformInstall(VtokenShimPlatform());
    ASSERT_EQ(BuiltinKeyOverride(kBuiltinMakerPublicKey, vtoken::kTestMakerPublicKey, 64), 0u);
    ASSERT_EQ(OpenDevShareMutex(), 0u);
    // A token of this test's own, personalised by the card (factory PIN).
    std::string id = Ctl("add C");
    int server_slot = atoi(id.c_str());
    ASSERT_GT(server_slot, 0) << id;
    ASSERT_EQ(Ctl("personalise " + id), "ok");
    Ctl("policy " + id + " auto-ok 0");
    Ctl("plug " + id);
    std::string serial;
    std::istringstream in(Ctl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int s = 0;
        char ser[32];
        if (sscanf(line.c_str(), "%d %31s", &s, ser) == 2 && s == server_slot) {
            serial = ser;
        }
    }
    std::transform(serial.begin(), serial.end(), serial.begin(), ::tolower);
    ASSERT_FALSE(serial.empty());

    SlotFunctionList t{};
    t.version = SLOT_TABLE_VERSION;
    ASSERT_EQ(GetSlotFunctionList(&t), 0u);
    uint32_t ids[12] = {}, count = 0;
    ASSERT_EQ(t.SlotList(ids, &count), 0u);
    EXPECT_EQ(count, 12u);
    uint32_t slot = 0;
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(ids[i], i + 1);
        std::string path = SlotRecord(i + 1)->path;
        std::transform(path.begin(), path.end(), path.begin(), ::tolower);
        if (!path.empty() && path.find(serial) != std::string::npos) {
            slot = i + 1;
        }
    }
    ASSERT_NE(slot, 0u);

    ASSERT_EQ(t.SlotLock(slot), 0u);
    ASSERT_EQ(t.SlotConnect(slot, 0), 0u);
    SlotInfo info;
    ASSERT_EQ(t.SlotGetInfo(slot, reinterpret_cast<uint8_t*>(&info)), 0u);
    EXPECT_EQ(info.slot_id, slot);
    EXPECT_EQ(info.state & 1, 1);
    EXPECT_EQ(strlen(info.device_id), 16u);
    TokenInfo ti;
    ASSERT_EQ(t.SlotGetTokenInfo(slot, &ti), 0u);
    EXPECT_NE(ti.flags & 0x400u, 0u);
    EXPECT_EQ(ti.tries_left, 6);
    EXPECT_STREQ(ti.device_id, info.device_id);

    const uint8_t wrong[] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    const uint8_t factory[] = {'t', 'a', 'r', 'n', 'w', 'i', 'c', 'k'};
    EXPECT_EQ(t.SlotVerifyPin(slot, 1, wrong, 8), 0x806163C5u);
    uint8_t left = 0, maximum = 0;
    EXPECT_EQ(t.SlotGetPinRetryCount(slot, &left, &maximum), 0u);
    EXPECT_EQ(left, 5);
    ASSERT_EQ(t.SlotVerifyPin(slot, 1, factory, 8), 0u);
    uint32_t n = 16;
    uint8_t pin[16];
    EXPECT_EQ(t.SlotGetCachedPin(slot, pin, &n), 262u);  // no certificate permits it

    // A container and a certificate, read back and parsed by crypt32.
    uint8_t index = 0xFF;
    ASSERT_EQ(t.ContainerFindFree(slot, &index), 0u);
    ASSERT_EQ(t.ContainerCreate(slot, index, "VT-TABLE"), 0u);
    std::vector<uint8_t> cert = CertWithOu("Units");
    ASSERT_EQ(t.ContainerWriteCert(slot, index, 2, cert.data(), static_cast<uint32_t>(cert.size())), 0u);
    char why[160] = "";
    EXPECT_EQ(SlotClientRecords(&t, slot, index, "VT-TABLE", static_cast<uint32_t>(cert.size()), why, sizeof why), 0)
        << why;
    n = 0;
    ASSERT_EQ(t.ContainerReadCert(slot, index, 2, nullptr, &n), 0u);
    std::vector<uint8_t> back(n);
    ASSERT_EQ(t.ContainerReadCert(slot, index, 2, back.data(), &n), 0u);
    EXPECT_EQ(back, cert);
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, back.data(), n);
    ASSERT_NE(ctx, nullptr);
    char ou[64] = "";
    CertGetNameStringA(ctx, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_ORGANIZATIONAL_UNIT_NAME), ou, sizeof ou);
    EXPECT_STREQ(ou, "Units");
    CertFreeCertificateContext(ctx);

    // The label changes the content: each listener sees it once.
    const uint8_t label[] = {'T', 'a', 'b', 'l', 'e'};
    ASSERT_EQ(t.SlotSetLabel(slot, label, sizeof label), 0u);
    ASSERT_EQ(t.SlotUnlock(slot), 0u);
    uint8_t changed = 9;
    for (uint8_t l = 0; l < 4; ++l) {
        while (t.SlotWaitEvent(0, l, &changed, nullptr, nullptr) == 0) {
        }
    }
    EXPECT_EQ(changed, 0);
    SlotInfo infos[12];
    EXPECT_EQ(t.SlotWaitEvent(0, 1, &changed, infos, &count), 25u);
    ASSERT_EQ(t.SlotLock(slot), 0u);
    // Another process's label: the shared content counter moves.
    ASSERT_EQ(t.SlotConnect(slot, 0), 0u);
    ASSERT_EQ(t.SlotGetTokenInfo(slot, &ti), 0u);
    EXPECT_EQ(ti.label_len, sizeof label);
    EXPECT_EQ(memcmp(ti.label, label, sizeof label), 0);
    EXPECT_EQ(t.SlotUnlock(slot), 0u);
    EXPECT_EQ(t.SlotDisconnect(static_cast<int32_t>(slot)), 0u);
}

}  // namespace
