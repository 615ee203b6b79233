// The registrar's II pass in this process, over the II provider's test
// flavour (a copy named as the tools load it, in this program's folder)
// and the virtual token: slot events taken into the registrar's record
// table, each pass checked by reading "MY" back and by the hooks it calls.
// The program's folder also holds the libraries the passes link (Quessar,
// the token API stand-in, the V2.0 stand-in).
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/csp/csp_test_util.h"
#include "tests/tools/store_entries.h"
#include "tests/vtoken/shim/shim_test.h"
#include "tools/common/cert_registration.h"
#include "tools/common/ii_slot_client.h"
#include "tools/common/ii_slot_record.h"
#include "tools/seltra/passes.h"

namespace {

using storetest::StoreEntry;

// The registrar's listener number for II slot events.
const uint8_t kListener = 3;
const char kPin[] = "12345678";

class Recorder : public PassHooks {
public:
    void MoreKeys(RegistrarGeneration g, uint32_t customers, uint32_t enterprises) override {
        calls.push_back(std::string(g == kRegII ? "more II" : "more other") + " c" + std::to_string(customers) +
                        " e" + std::to_string(enterprises));
    }
    void FewerKeys(RegistrarGeneration g) override { calls.push_back(g == kRegII ? "fewer II" : "fewer other"); }
    std::vector<std::string> calls;
};

// The II provider's entries as "container spec subject", sorted.
std::vector<std::string> IIEntries() {
    std::vector<StoreEntry> all;
    EXPECT_TRUE(storetest::ReadMyStore(&all));
    std::vector<std::string> out;
    for (const StoreEntry& e : storetest::EntriesOf(all, II_PROVIDER_NAME)) {
        out.push_back(e.container + " " + std::to_string(e.key_spec) + " " + e.subject);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Takes the slot events into the table and runs the pass until done()
// holds; false after 15 s.
bool PumpUntil(RegistrarPasses* passes, IISlotTable* table, const std::function<bool()>& done) {
    for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < 15000;) {
        SlotInfo infos[SLOT_COUNT];
        uint32_t count = SLOT_COUNT;
        uint8_t changed = 0;
        if (IIWaitSlotEvent(0, kListener, &changed, infos, &count) == 0 && changed == 1) {
            ApplySlotEventII(table, infos, count);
        }
        passes->RunIIPass(table);
        if (done()) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

// A token of the server with a good fixture, unplugged (announced, so that
// the later plug brings the fixture in as a new arrival); its server slot.
int AddToken(const std::string& unit, const std::string& names) {
    std::string id = Ctl("add C");
    int slot = atoi(id.c_str());
    EXPECT_GT(slot, 0) << id;
    EXPECT_EQ(Ctl("unplug " + id), "ok");
    EXPECT_EQ(Ctl("fixture " + id + " " + unit + " " + names), "ok");
    Ctl("policy " + id + " auto-ok 0");
    return slot;
}


void DeleteEntry(const std::vector<uint8_t>& der) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store == nullptr) {
        return;
    }
    PCCERT_CONTEXT in = storetest::FindEntry(store, der);
    if (in != nullptr) {
        CertDeleteCertificateFromStore(in);
    }
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
}

class SeltraIIPass : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveServer()) {
            GTEST_SKIP() << "VTOKEN_ADDR not set: no virtual token server";
        }
        csptest::UnplugTokens(&unplugged_);
        ASSERT_EQ(0u, LoadSlotFunctionList());
        ASSERT_EQ(0u, RemoveRegistrarRegistrations());
    }
    void TearDown() override {
        for (int s : added_) {
            Ctl("unplug " + std::to_string(s));
        }
        for (int s : unplugged_) {
            Ctl("plug " + std::to_string(s));
        }
        RemoveRegistrarRegistrations();
    }
    std::vector<int> unplugged_, added_;
};

TEST_F(SeltraIIPass, KeysCountedOnArrivalRegisteredAfterTheFirstPinChangeRsaPairsOnlyForeignEntriesStay) {
    // A key of an enterprise with an RSA and an SM2 container.
    const int token = AddToken("Enterprises", "VTS");
    added_.push_back(token);
    static IISlotTable table;
    InitSlotTableII(&table, kIIRecordRegistrar, 1);
    ASSERT_EQ(0u, BindSlotTableII(&table));
    Recorder hooks;
    RegistrarPasses passes(&hooks);
    passes.RunIIPass(&table);
    EXPECT_EQ(0u, passes.Count(kRegII).keys);

    // The key arrives on its issued PIN: counted, nothing registered.
    const std::string id = std::to_string(token);
    ASSERT_EQ("ok", Ctl("pin " + id + " 1 " + kPin + " unchanged"));
    Ctl("plug " + id);
    const std::string serial = TokenSerial(token);
    IISlotRecord* record = nullptr;
    ASSERT_TRUE(PumpUntil(&passes, &table, [&] {
        for (IISlotRecord& r : table.records) {
            if (r.state == kIIStateNone && r.pin_change_state == 0 && _stricmp(r.serial, serial.c_str()) == 0) {
                record = &r;
            }
        }
        return record != nullptr;
    }));
    EXPECT_EQ(1u, passes.Count(kRegII).keys);
    EXPECT_TRUE(IIEntries().empty());
    EXPECT_EQ(std::vector<std::string>{"more II c0 e0"}, hooks.calls);

    // Its first PIN change, as the token manager's notice marks the record:
    // the RSA pairs registered, the SM2 pair never; the count unchanged.
    hooks.calls.clear();
    ASSERT_EQ("ok", Ctl("pin " + id + " 1 " + kPin + " changed"));
    record->tables_rebuilt = 1;
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&record->state), static_cast<LONG>(kIIStateChanged));
    const std::vector<std::string> rsa = {"VTS-RSA 1", "VTS-RSA 2"};
    auto containers = [] {
        std::vector<std::string> v;
        for (const std::string& line : IIEntries()) {
            v.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
        }
        return v;
    };
    ASSERT_TRUE(PumpUntil(&passes, &table, [&] { return containers() == rsa; }))
        << "entries: " << ::testing::PrintToString(IIEntries());
    EXPECT_EQ(1u, passes.Count(kRegII).keys);
    // The RSA container is classified in the record; the pass's flags,
    // taken from it, are cleared at the end of the pass.
    ASSERT_FALSE(record->cert_cache.empty());
    EXPECT_EQ(1u, record->cert_cache[0].enterprises);
    EXPECT_EQ(0u, passes.Count(kRegII).enterprises);
    EXPECT_TRUE(hooks.calls.empty());
    EXPECT_EQ(0u, passes.LastStoreError(kRegII));

    std::vector<StoreEntry> all;
    ASSERT_TRUE(storetest::ReadMyStore(&all));
    const std::vector<StoreEntry> ii = storetest::EntriesOf(all, II_PROVIDER_NAME);
    ASSERT_EQ(2u, ii.size());
    // The key's certificates taken over by other software, under the
    // key's container name: one entry under another provider, one without
    // a provider name (the store keys entries by hash, so the II entries
    // make room first).
    ASSERT_EQ(0u, DeleteProviderCertificates(AT_KEYEXCHANGE, nullptr, II_PROVIDER_NAME));
    ASSERT_EQ(0u, DeleteProviderCertificates(AT_SIGNATURE, nullptr, II_PROVIDER_NAME));
    ASSERT_TRUE(storetest::AddForeignEntry(ii[0].der, L"Microsoft Base Cryptographic Provider v1.0", L"VTS-RSA"));
    ASSERT_TRUE(storetest::AddForeignEntry(ii[1].der, nullptr, L"VTS-RSA"));

    hooks.calls.clear();
    Ctl("unplug " + std::to_string(token));
    ASSERT_TRUE(PumpUntil(&passes, &table, [&] { return passes.Count(kRegII).keys == 0; }));
    EXPECT_TRUE(IIEntries().empty());
    EXPECT_EQ(std::vector<std::string>{"fewer II"}, hooks.calls);
    EXPECT_EQ(0u, RemoveRegistrarRegistrations());

    ASSERT_TRUE(storetest::ReadMyStore(&all));
    int foreign = 0;
    for (const StoreEntry& e : all) {
        if ((e.der == ii[0].der && e.provider == "Microsoft Base Cryptographic Provider v1.0") ||
            (e.der == ii[1].der && e.provider.empty() && e.container == "VTS-RSA")) {
            ++foreign;
        }
    }
    EXPECT_EQ(2, foreign);
    DeleteEntry(ii[0].der);
    DeleteEntry(ii[1].der);
    ReleaseSlotTableII(&table);
}

}  // namespace
