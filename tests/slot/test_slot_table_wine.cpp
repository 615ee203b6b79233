// The slot function table on Windows against the virtual token, through
// the HID shim: the plain C checks of the table (version matrix, refused
// slots), then a client's sequence through the table only: list, lock,
// connect with code 0, token information, a wrong and a right PIN,
// containers and a certificate that crypt32 parses, event waiting, unlock;
// and a blank token: the card's commands of a connect in their order (from
// the card's log), and the empty token it then reads as.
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

#include "libs/config/builtin_keys.h"
#include "libs/alg/alg_lib.h"
#include "ii/slot/token/container.h"
#include "ii/slot/device/dev_lock.h"
#include "ii/slot/device/hid_platform.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/slot_api.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_ops.h"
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

// The last 75 lines of the card log (a control answer holds 8 KiB).
std::vector<std::string> LogTail() {
    std::istringstream in(Ctl("log 75"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The commands of the server's token id logged since the tail `before` was
// taken, as "CLA INS P1 P2" with " tag=XX" for a data-object command;
// frames other than commands are left out. The new lines are those past
// the longest overlap of the two tails (log lines repeat: a line alone
// marks no place).
std::vector<std::string> CommandsSince(const std::vector<std::string>& before, int id) {
    const std::vector<std::string> after = LogTail();
    size_t fresh = after.size();
    for (size_t m = 0; m <= after.size(); ++m) {
        const size_t k = after.size() - m;
        if (k <= before.size() && std::equal(after.begin(), after.begin() + k, before.end() - k)) {
            fresh = m;
            break;
        }
    }
    EXPECT_LT(fresh, after.size()) << "the log moved on too far";
    std::vector<std::string> out;
    const std::string tag = " slot=" + std::to_string(id) + " ";
    for (auto i = after.end() - fresh; i != after.end(); ++i) {
        size_t at = i->find("apdu=");
        if (i->find(tag) == std::string::npos || i->find("frame=08") != std::string::npos || at == std::string::npos) {
            continue;
        }
        std::string c = i->substr(at + 5, 11);
        size_t t = i->find(" tag=");
        if (t != std::string::npos) {
            c += i->substr(t, 7);
        }
        out.push_back(c);
    }
    return out;
}

// The library's slot of the server's token id, listed through the table.
uint32_t SlotOfToken(const SlotFunctionList& t, int id) {
    std::string serial = TokenSerial(id);
    uint32_t ids[12] = {}, count = 0;
    if (serial.empty() || t.SlotList(ids, &count) != 0) {
        return 0;
    }
    for (uint32_t i = 0; i < 12; ++i) {
        std::string path = SlotRecord(i + 1)->path;
        std::transform(path.begin(), path.end(), path.begin(), ::tolower);
        if (!path.empty() && path.find(serial) != std::string::npos) {
            return i + 1;
        }
    }
    return 0;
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
    std::string serial = TokenSerial(server_slot);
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

// A blank token (as it leaves the factory: no formatted image) through the
// table: a fresh connect sends the card's commands in their order (the
// transport's version and time-out, the charset and language, serial,
// device id, card version, device information, then the image's version
// numbers, read once, the device parameters and the root file) and
// connects; the token then reads as an empty one. A second connect only
// reads the charset and language again.
TEST(SlotTableWine, ABlankTokenConnectsInOrderAndReadsAsAnEmptyOne) {
    NEED_SERVER();
    HidPlatformInstall(VtokenShimPlatform());
    ASSERT_EQ(BuiltinKeyOverride(kBuiltinMakerPublicKey, vtoken::kTestMakerPublicKey, 64), 0u);
    ASSERT_EQ(OpenDevShareMutex(), 0u);
    std::string id = Ctl("add C");
    int server_slot = atoi(id.c_str());
    ASSERT_GT(server_slot, 0) << id;
    Ctl("policy " + id + " auto-ok 0");
    Ctl("plug " + id);
    SlotFunctionList t{};
    t.version = SLOT_TABLE_VERSION;
    ASSERT_EQ(GetSlotFunctionList(&t), 0u);
    // The library lists it once its arrival has reached the device window
    // (a table taken earlier in the process enumerates no more).
    uint32_t slot = 0;
    for (int tries = 0; tries < 50 && slot == 0; ++tries) {
        slot = SlotOfToken(t, server_slot);
        if (slot == 0) {
            Sleep(100);
        }
    }
    ASSERT_NE(slot, 0u);

    ASSERT_EQ(t.SlotLock(slot), 0u);
    // An arrival may have connected it already: start from a closed slot.
    t.SlotDisconnect(static_cast<int32_t>(slot));
    std::vector<std::string> before = LogTail();
    ASSERT_EQ(t.SlotConnect(slot, 0x1234), 0u);  // no header: no code to check
    std::vector<std::string> got = CommandsSince(before, server_slot);
    const std::vector<std::string> want = {
        "80 33 00 00 tag=BD", "80 33 00 00 tag=D5",  // opening the transport
        "80 36 03 03",                               // charset and language
        "80 33 00 00 tag=D1", "80 33 00 00 tag=B6", "80 33 00 00 tag=BD", "80 33 00 00 tag=BB",
        "80 33 00 00 tag=B3", "80 33 00 00 tag=BB",  // the image: version numbers, device parameters
        "00 A4 00 00",        "80 B0 00 00",         // the root file: not formatted
    };
    EXPECT_EQ(got, want);
    before = LogTail();
    ASSERT_EQ(t.SlotConnect(slot, 0), 0u);
    EXPECT_EQ(CommandsSince(before, server_slot), std::vector<std::string>{"80 36 03 03"});

    TokenInfo ti;
    memset(&ti, 0x55, sizeof ti);
    ASSERT_EQ(t.SlotGetTokenInfo(slot, &ti), 0u);
    EXPECT_EQ(ti.label_len, 0u);
    EXPECT_EQ(ti.flags, 0u);
    EXPECT_EQ(ti.free_total, 0u);
    EXPECT_EQ(ti.tries_left, 6);
    ContainerInfo ci[16];
    uint32_t n = 99;
    EXPECT_EQ(t.ContainerEnum(slot, ci, &n), 0u);
    EXPECT_EQ(n, 0u);
    const uint8_t label[] = {'B', 'l', 'a', 'n', 'k'};
    EXPECT_EQ(t.SlotSetLabel(slot, label, sizeof label), 21u);
    uint32_t ids[16];
    n = 99;
    EXPECT_EQ(t.DataObjectList(slot, ids, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(t.SlotUnlock(slot), 0u);
    EXPECT_EQ(t.SlotDisconnect(static_cast<int32_t>(slot)), 0u);
}

}  // namespace
