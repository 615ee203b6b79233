// The tools' II binding and slot records against the II provider library's
// test flavour (a copy named as the tools load it, in this program's
// folder) and the virtual token, each step checked by reading the current
// user's "MY" store with crypt32: a key whose PIN is still the issued one,
// then changed; the SM2 pair; an unchanged key refreshed (no store write,
// no certificate read); a certificate read failing inside a refresh; a
// certificate renewed with the same length; a deleted container; three
// keys, the first unplugged (the others keep their slots above it); a key
// unplugged; the registrar's variant; a foreign
// registration that every pass leaves alone; a registered certificate that
// signs through CryptoAPI, checked with OpenSSL. Then the loader's
// failures and the null entries, and the registry reader as a table.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/csp/csp_test_util.h"
#include "tests/vtoken/shim/shim_test.h"
#include "tools/common/cert_registration.h"
#include "tools/common/ii_slot_client.h"
#include "tools/common/ii_slot_record.h"
#include "tools/common/registry_value.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kPin[] = "12345678";
const uint8_t kListener = 2;
const char kForeignProvider[] = "Microsoft Base Cryptographic Provider v1.0";

#ifdef _WIN64
const wchar_t kLibraryName[] = L"Vantrel_64.dll";
#else
const wchar_t kLibraryName[] = L"Vantrel.dll";
#endif

// ---- the store as crypt32 shows it -------------------------------------

struct StoreEntry {
    std::string subject, provider, container, friendly;
    DWORD spec = 0;
    Bytes der;
    std::string thumb;      // SHA-1, upper-case hexadecimal
    ULONGLONG written = 0;  // the registry key's last write
    bool operator==(const StoreEntry& o) const {
        return subject == o.subject && provider == o.provider && container == o.container && spec == o.spec &&
               der == o.der && written == o.written;
    }
};

std::string Narrow(const wchar_t* w) {
    std::string s;
    for (; w != nullptr && *w != 0; ++w) s += static_cast<char>(*w < 128 ? *w : '?');
    return s;
}

std::string Hex(const BYTE* p, DWORD n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (DWORD i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

ULONGLONG LastWrite(const std::string& thumb) {
    std::string path = "Software\\Microsoft\\SystemCertificates\\My\\Certificates\\" + thumb;
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    FILETIME ft = {};
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     &ft);
    RegCloseKey(key);
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Every entry of "MY" that carries key-provider information.
std::vector<StoreEntry> ReadMy() {
    std::vector<StoreEntry> out;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    EXPECT_NE(store, nullptr);
    if (store == nullptr) return out;
    PCCERT_CONTEXT ctx = nullptr;
    while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
        DWORD len = 0;
        if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) continue;
        Bytes buf(len);
        if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len)) continue;
        const CRYPT_KEY_PROV_INFO* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
        StoreEntry e;
        char subject[256] = "";
        CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, subject, sizeof subject);
        e.subject = subject;
        e.provider = Narrow(info->pwszProvName);
        e.container = Narrow(info->pwszContainerName);
        e.spec = info->dwKeySpec;
        wchar_t friendly[128] = L"";
        DWORD flen = sizeof friendly;
        if (CertGetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, friendly, &flen)) {
            e.friendly = Narrow(friendly);
        }
        e.der.assign(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
        BYTE sha1[20];
        DWORD n = sizeof sha1;
        CertGetCertificateContextProperty(ctx, CERT_SHA1_HASH_PROP_ID, sha1, &n);
        e.thumb = Hex(sha1, n);
        e.written = LastWrite(e.thumb);
        out.push_back(e);
    }
    CertCloseStore(store, 0);
    std::sort(out.begin(), out.end(), [](const StoreEntry& a, const StoreEntry& b) { return a.thumb < b.thumb; });
    return out;
}

void PrintTo(const StoreEntry& e, std::ostream* os) {
    *os << "{" << e.thumb << " \"" << e.subject << "\" " << e.provider << " / " << e.container << " / " << e.spec
        << " written " << e.written << "}";
}

// Every entry as "thumbprint provider / container / key spec", sorted.
std::vector<std::string> Keys(const std::vector<StoreEntry>& all) {
    std::vector<std::string> v;
    for (const StoreEntry& e : all) {
        v.push_back(e.thumb + " " + e.provider + " / " + e.container + " / " + std::to_string(e.spec));
    }
    std::sort(v.begin(), v.end());
    return v;
}

// The II provider's registrations as "container spec subject", sorted.
std::vector<std::string> IIEntries(const std::vector<StoreEntry>& all) {
    std::vector<std::string> v;
    for (const StoreEntry& e : all) {
        if (e.provider == II_PROVIDER_NAME) v.push_back(e.container + " " + std::to_string(e.spec) + " " + e.subject);
    }
    std::sort(v.begin(), v.end());
    return v;
}

const StoreEntry* FindEntry(const std::vector<StoreEntry>& all, const std::string& container, DWORD spec) {
    for (const StoreEntry& e : all) {
        if (e.provider == II_PROVIDER_NAME && e.container == container && e.spec == spec) return &e;
    }
    return nullptr;
}

std::string Thumb(const Bytes& der) {
    BYTE sha1[20];
    DWORD n = sizeof sha1;
    CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), sha1, &n);
    return Hex(sha1, n);
}

std::string SubjectOf(const Bytes& der) {
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (ctx == nullptr) return "";
    char subject[256] = "";
    CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, subject, sizeof subject);
    CertFreeCertificateContext(ctx);
    return subject;
}

// A self-signed certificate made with OpenSSL, for the foreign entries.
Bytes SelfSigned(const char* cn) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// Adds a certificate with key-provider information written by other
// software: provider name (null: none), container, key spec.
void AddForeign(const Bytes& der, const wchar_t* provider, const wchar_t* container, DWORD spec) {
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(ctx, nullptr);
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<wchar_t*>(container);
    info.pwszProvName = const_cast<wchar_t*>(provider);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = spec;
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(CertAddCertificateContextToStore(store, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
    CertFreeCertificateContext(ctx);
}

// This run's two foreign entries, as other software wrote them.
Bytes g_foreign, g_foreign2;
size_t CountForeign(const std::vector<StoreEntry>& all) {
    size_t n = 0;
    for (const StoreEntry& e : all) {
        if (e.container == "VT-RSA" && ((e.provider == kForeignProvider && e.spec == 1 && e.der == g_foreign) ||
                                        (e.provider.empty() && e.spec == 2 && e.der == g_foreign2))) {
            ++n;
        }
    }
    return n;
}

// ---- the token side ------------------------------------------------------

bool SameSerial(const char* a, const std::string& b) { return !b.empty() && _stricmp(a, b.c_str()) == 0; }

// Whether a slot of this process's slot library holds the key with the
// serial (its device thread has opened it), within about 5 s.
bool LibraryHolds(const std::string& serial) {
    for (int i = 0; i < 250; ++i) {
        bool held = false;
        if (IILock(0) == 0) {
            for (uint32_t s = 1; s <= SLOT_COUNT && !held; ++s) {
                SlotInfo si = {};
                held = IIGetSlotInfo(s, &si) == 0 && (si.state & 1) != 0 && SameSerial(si.serial, serial);
            }
            IIUnlock(0);
        }
        if (held) return true;
        Sleep(20);
    }
    return false;
}

// A token of the server with a good fixture (user PIN kPin), unplugged;
// its server slot. unit: "-" for none.
// The server adds a token plugged in and announces it, so this process's
// device thread may open the blank card at once. The fixture then takes
// the card's place without an event and leaves every handle on the blank
// card dead, and the library would keep that handle: the token is
// unplugged (announced) first, and the later plug brings the fixture in as
// a new arrival. opened_blank: waits until the library has opened the
// blank card before that, so that the case is always taken.
int AddToken(const std::string& unit, const std::string& names, bool opened_blank = false) {
    std::string id = Ctl("add C");
    int slot = atoi(id.c_str());
    EXPECT_GT(slot, 0) << id;
    if (opened_blank) {
        EXPECT_TRUE(LibraryHolds(TokenSerial(slot)));
    }
    EXPECT_EQ(Ctl("unplug " + id), "ok");
    EXPECT_EQ(Ctl("fixture " + id + " " + unit + " " + names), "ok");
    Ctl("policy " + id + " auto-ok 0");
    return slot;
}

IISlotRecord* RecordOfSerial(IISlotTable* t, const std::string& serial) {
    for (IISlotRecord& r : t->records) {
        if (r.slot_id > 0 && (r.slot_info.state & 1) != 0 && SameSerial(r.serial, serial)) return &r;
    }
    return nullptr;
}

// Takes the slot events (listener 2, as the token manager) into the table
// and refreshes it until done() holds; false after 15 s (by the clock: a
// pass over records that keep failing can take far longer than its pause).
bool PumpUntil(IISlotTable* t, const std::function<bool()>& done) {
    for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < 15000;) {
        SlotInfo infos[SLOT_COUNT];
        uint32_t count = SLOT_COUNT;
        uint8_t changed = 0;
        if (IIWaitSlotEvent(0, kListener, &changed, infos, &count) == 0 && changed == 1) {
            ApplySlotEventII(t, infos, count);
        }
        // Also the records whose last refresh failed (a key still being
        // opened, say): they stay marked until a refresh works.
        RefreshSlotTableII(t);
        if (done()) return true;
        Sleep(20);
    }
    return false;
}

// The bound records, for a failure message.
std::string Describe(const IISlotTable& t) {
    std::string out;
    for (const IISlotRecord& r : t.records) {
        if (r.slot_id < 1 || (r.slot_info.state & 1) == 0) continue;
        char line[160];
        snprintf(line, sizeof line, " [slot %d serial %s state %u pin %u init %u containers %u store %lx]", r.slot_id,
                 r.serial, r.state, static_cast<unsigned>(r.pin_change_state), r.initialised, r.container_count,
                 static_cast<unsigned long>(r.store_error));
        out += line;
        if (r.serial[0] == 0 && IILock(0) == 0) {
            // Where its refresh stops.
            TokenInfo ti = {};
            const uint32_t connect = IIConnect(static_cast<uint32_t>(r.slot_id), 0);
            const uint32_t token = IIGetTokenInfo(static_cast<uint32_t>(r.slot_id), &ti);
            IIUnlock(0);
            snprintf(line, sizeof line, " (connect %x, token information %x)", connect, token);
            out += line;
        }
    }
    return out;
}

// The certificate of (container, spec) as the key gives it now.
Bytes CardCert(uint32_t slot, const char* container, uint32_t spec) {
    Bytes out;
    uint8_t index = 0xFF;
    if (IILock(0) != 0) return out;
    uint32_t n = 0;
    if (IIConnect(slot, 0) == 0 && IIFindContainer(slot, container, &index) == 0 &&
        IIReadCert(slot, index, spec, nullptr, &n) == 0 && n > 0) {
        out.resize(n);
        if (IIReadCert(slot, index, spec, out.data(), &n) != 0) out.clear();
    }
    IIUnlock(0);
    return out;
}

// Another program's view of the keys: the provider's test flavour that
// CryptoAPI loads (a module apart from the tools' copy, so that its writes
// reach the tools' copy as another process's would: through the key's
// content counter and a slot event).
const SlotFunctionList* PeerTable() {
    static SlotFunctionList table;
    static bool bound = false;
    if (!bound) {
        HMODULE lib = LoadLibraryA((csptest::BinDir() + "..\\" + csptest::kShimName).c_str());
        PFN_GetSlotFunctionList get = lib == nullptr ? nullptr
                                                     : reinterpret_cast<PFN_GetSlotFunctionList>(reinterpret_cast<void*>(
                                                           GetProcAddress(lib, "GetSlotFunctionList")));
        memset(&table, 0, sizeof table);
        table.version = SLOT_TABLE_VERSION;
        bound = get != nullptr && get(&table) == 0;
    }
    return bound ? &table : nullptr;
}

// The same module registered as the II provider of this bitness's view
// (this program's folder is not the build's binary folder).
bool RegisterPeerProvider() {
    const char key_path[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" II_PROVIDER_NAME;
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_SET_VALUE | csptest::kView, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const std::string image = csptest::BinDir() + "..\\" + csptest::kShimName;
    DWORD type = PROV_RSA_FULL, sig_in_file = 0;
    bool ok = RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                             static_cast<DWORD>(image.size() + 1)) == ERROR_SUCCESS &&
              RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type) ==
                  ERROR_SUCCESS &&
              RegSetValueExA(key, "SigInFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sig_in_file),
                             sizeof sig_in_file) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// Runs fn(table, slot, container index) in the other program's view with
// the user PIN verified, under the device lock, on the key with the serial.
uint32_t WithPeerPin(const std::string& serial, const char* container,
                     const std::function<uint32_t(const SlotFunctionList*, uint32_t, uint8_t)>& fn) {
    const SlotFunctionList* t = PeerTable();
    if (t == nullptr) return 1114;
    uint32_t ids[SLOT_COUNT], n = SLOT_COUNT;
    for (int round = 0; round < 250; ++round) {  // its device watch starts with the list
        if (t->SlotList(ids, &n) != 0) return 1;
        for (uint32_t slot = 1; slot <= SLOT_COUNT; ++slot) {
            SlotInfo si = {};
            if (t->SlotGetInfo(slot, reinterpret_cast<uint8_t*>(&si)) != 0 || (si.state & 1) == 0) continue;
            if (t->SlotLock(0) != 0) return 1;
            uint8_t index = 0xFF;
            uint32_t rc = t->SlotConnect(slot, 0);
            if (rc == 0) rc = t->SlotGetInfo(slot, reinterpret_cast<uint8_t*>(&si));
            if (rc == 0 && SameSerial(si.serial, serial)) {
                rc = t->SlotVerifyPin(slot, 1, reinterpret_cast<const uint8_t*>(kPin), 8);
                if (rc == 0) rc = t->ContainerFind(slot, container, &index);
                if (rc == 0) rc = fn(t, slot, index);
                t->SlotUnlock(0);
                return rc;
            }
            t->SlotUnlock(0);
        }
        Sleep(20);
    }
    return 2;
}

// Entry 19 counted: the test's view of the certificate reads a refresh makes.
// While g_failExchangeReads is set, every exchange certificate read fails
// as a card error would.
PFN_ContainerReadCert g_realReadCert = nullptr;
volatile LONG g_certReads = 0;
volatile LONG g_failExchangeReads = 0;
uint32_t SLOT_CALL CountingReadCert(uint32_t slot, uint8_t c, uint32_t spec, uint8_t* buffer, uint32_t* length) {
    InterlockedIncrement(&g_certReads);
    if (spec == 1 && g_failExchangeReads != 0) {
        return 0x80616A82u;
    }
    return g_realReadCert(slot, c, spec, buffer, length);
}

// The foreign entries go with the test that made them.
void RemoveForeign() {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store == nullptr) return;
    for (const Bytes* der : {&g_foreign, &g_foreign2}) {
        if (der->empty()) continue;
        PCCERT_CONTEXT f = CertCreateCertificateContext(X509_ASN_ENCODING, der->data(), static_cast<DWORD>(der->size()));
        PCCERT_CONTEXT in =
            f == nullptr ? nullptr : CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, f, nullptr);
        if (in != nullptr) CertDeleteCertificateFromStore(in);
        if (f != nullptr) CertFreeCertificateContext(f);
    }
    // Written out now (the store flushes on close only once none of its
    // contexts is left).
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
}

// A second thread's proof that the device lock is free: it takes the lock
// through the other module of this process and gives it back.
DWORD WINAPI TakeAndGiveBackTheDeviceLock(LPVOID) {
    const SlotFunctionList* t = PeerTable();
    if (t->SlotLock(0) != 0) return 1;
    t->SlotUnlock(0);
    return 0;
}

class SlotRecordsWine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveServer()) GTEST_SKIP() << "VTOKEN_ADDR not set: no virtual token server";
        ASSERT_TRUE(RegisterPeerProvider());
        csptest::UnplugTokens(&unplugged_);
        ASSERT_EQ(LoadSlotFunctionList(), 0u);
        SlotFunctionList* t = IISlotFunctionTable();
        if (t->ContainerReadCert != CountingReadCert) {
            g_realReadCert = t->ContainerReadCert;
            t->ContainerReadCert = CountingReadCert;
        }
        EXPECT_EQ(DeleteProviderCertificates(1, nullptr, II_PROVIDER_NAME), 0u);
        EXPECT_EQ(DeleteProviderCertificates(2, nullptr, II_PROVIDER_NAME), 0u);
    }
    void TearDown() override {
        for (int s : added_) Ctl("unplug " + std::to_string(s));
        for (int s : unplugged_) Ctl("plug " + std::to_string(s));
        DeleteProviderCertificates(1, nullptr, II_PROVIDER_NAME);
        DeleteProviderCertificates(2, nullptr, II_PROVIDER_NAME);
        RemoveForeign();
        EXPECT_EQ(CountForeign(ReadMy()), 0u);
    }
    int Plugged(const std::string& unit, const std::string& names, bool opened_blank = false) {
        int s = AddToken(unit, names, opened_blank);
        added_.push_back(s);
        return s;
    }
    std::vector<int> unplugged_, added_;
};

TEST_F(SlotRecordsWine, ScriptedSequenceLeavesExactlyTheExpectedEntries) {
    // Foreign registrations under the same container name: one by another
    // provider, one without a provider name.
    const Bytes foreign = g_foreign = SelfSigned("Foreign software");
    AddForeign(foreign, L"Microsoft Base Cryptographic Provider v1.0", L"VT-RSA", AT_KEYEXCHANGE);
    const Bytes foreign2 = g_foreign2 = SelfSigned("Foreign software");
    AddForeign(foreign2, nullptr, L"VT-RSA", AT_SIGNATURE);
    ASSERT_EQ(CountForeign(ReadMy()), 2u);

    // 1. A key whose user PIN is still the issued one.
    int a = Plugged("-", "VT");
    const std::string serial_a = TokenSerial(a);
    ASSERT_EQ(Ctl("pin " + std::to_string(a) + " 1 " + kPin + " unchanged"), "ok");
    Ctl("plug " + std::to_string(a));
    static IISlotTable table;
    InitSlotTableII(&table, kIIRecordTool, 1);
    ASSERT_EQ(BindSlotTableII(&table), 0u);
    RefreshSlotTableII(&table);
    ASSERT_TRUE(PumpUntil(&table, [&] { return RecordOfSerial(&table, serial_a) != nullptr; }));
    IISlotRecord* ra = RecordOfSerial(&table, serial_a);
    const uint32_t slot_a = static_cast<uint32_t>(ra->slot_id);
    EXPECT_EQ(ra->pin_change_state, 0);
    EXPECT_EQ(ra->initialised, 1u);
    ASSERT_GE(ra->container_count, 2u);
    EXPECT_STREQ(ra->containers[0].name, "VT-RSA");
    EXPECT_STREQ(ra->containers[1].name, "VT-SM2");
    EXPECT_TRUE(IIEntries(ReadMy()).empty());

    // 2. The PIN changed: exchange pair, then signature pair; SM2 never.
    ASSERT_EQ(Ctl("pin " + std::to_string(a) + " 1 " + kPin + " changed"), "ok");
    ASSERT_TRUE(ReadSlotRecordII(ra));
    EXPECT_EQ(ra->pin_change_state, 1);
    EXPECT_EQ(ra->store_error, 0u);
    std::vector<StoreEntry> my = ReadMy();
    const Bytes exch = CardCert(slot_a, "VT-RSA", 1), sig = CardCert(slot_a, "VT-RSA", 2);
    const Bytes sm2 = CardCert(slot_a, "VT-SM2", 2);
    ASSERT_FALSE(exch.empty());
    ASSERT_FALSE(sm2.empty());
    EXPECT_EQ(IIEntries(my), (std::vector<std::string>{"VT-RSA 1 " + SubjectOf(exch), "VT-RSA 2 " + SubjectOf(sig)}));
    const StoreEntry* e1 = FindEntry(my, "VT-RSA", 1);
    const StoreEntry* e2 = FindEntry(my, "VT-RSA", 2);
    ASSERT_TRUE(e1 != nullptr && e2 != nullptr);
    EXPECT_EQ(e1->der, exch);
    EXPECT_EQ(e2->der, sig);
    EXPECT_LE(e1->written, e2->written) << "the exchange pair is registered first";
    EXPECT_EQ(ra->cert_cache[1].sig_cert, sm2) << "the SM2 certificate is cached, not registered";
    EXPECT_EQ(CountForeign(my), 2u);

    // 3. Refreshed again, unchanged: no certificate read, no store write.
    InterlockedExchange(&g_certReads, 0);
    ASSERT_TRUE(ReadSlotRecordII(ra));
    EXPECT_EQ(g_certReads, 0);
    EXPECT_EQ(ReadMy(), my);

    // 3a. The key reports another number of containers than the record
    // holds (the record made to hold one fewer): the tables are rebuilt
    // and every allowed pair registered again, the unchanged container's
    // too (here after its entries went from the store behind our back).
    ASSERT_EQ(DeleteProviderCertificates(1, nullptr, II_PROVIDER_NAME), 0u);
    ASSERT_EQ(DeleteProviderCertificates(2, nullptr, II_PROVIDER_NAME), 0u);
    ASSERT_TRUE(IIEntries(ReadMy()).empty());
    ra->containers.pop_back();
    ra->cert_cache.pop_back();
    --ra->container_count;
    ASSERT_TRUE(ReadSlotRecordII(ra));
    EXPECT_EQ(ra->tables_rebuilt, 0u);
    my = ReadMy();
    EXPECT_EQ(IIEntries(my), (std::vector<std::string>{"VT-RSA 1 " + SubjectOf(exch), "VT-RSA 2 " + SubjectOf(sig)}));
    EXPECT_EQ(CountForeign(my), 2u);

    // 3b. A certificate read failing inside a refresh: the refresh reports
    // it, the other pair keeps its registration, the device lock is free
    // again (another module of this process takes it from another thread),
    // the record stays marked, and the next pass over the table reads the
    // certificate and registers it again.
    InterlockedExchange(&g_failExchangeReads, 1);
    ra->state = kIIStateChanged;
    EXPECT_FALSE(ReadSlotRecordII(ra));
    EXPECT_EQ(ra->state, kIIStateChanged) << "a failed refresh stays marked for the next pass";
    InterlockedExchange(&g_failExchangeReads, 0);
    my = ReadMy();
    EXPECT_EQ(IIEntries(my), (std::vector<std::string>{"VT-RSA 2 " + SubjectOf(sig)}));
    EXPECT_TRUE(ra->cert_cache[0].exch_cert.empty());
    ASSERT_NE(PeerTable(), nullptr);
    HANDLE locker = CreateThread(nullptr, 0, TakeAndGiveBackTheDeviceLock, nullptr, 0, nullptr);
    ASSERT_NE(locker, nullptr);
    EXPECT_EQ(WaitForSingleObject(locker, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD locker_rc = 9;
    GetExitCodeThread(locker, &locker_rc);
    CloseHandle(locker);
    EXPECT_EQ(locker_rc, 0u);
    // The next pass over the table tries the record again.
    ASSERT_EQ(RefreshSlotTableII(&table), 0u);
    EXPECT_EQ(ra->state, kIIStateNone);
    my = ReadMy();
    EXPECT_EQ(IIEntries(my), (std::vector<std::string>{"VT-RSA 1 " + SubjectOf(exch), "VT-RSA 2 " + SubjectOf(sig)}));
    EXPECT_EQ(ra->cert_cache[0].exch_cert, exch);

    // 4. The exchange certificate renewed with the same DER length.
    Bytes renewed = exch;
    ASSERT_GT(renewed.size(), 20u);
    ASSERT_EQ(renewed[13], 0x02);  // tbsCertificate: version [0], then the serial number
    renewed[15 + renewed[14] - 1] ^= 0x5A;
    ASSERT_EQ(WithPeerPin(serial_a, "VT-RSA", [&](const SlotFunctionList* t, uint32_t slot, uint8_t index) {
        // The old certificate out, the new one in (the key keeps its pair).
        uint32_t rc = t->ContainerDelete(slot, index, 0x21);
        return rc != 0 ? rc
                       : t->ContainerWriteCert(slot, index, 1, renewed.data(), static_cast<uint32_t>(renewed.size()));
    }), 0u);
    ASSERT_EQ(CardCert(slot_a, "VT-RSA", 1), renewed);
    InterlockedExchange(&g_certReads, 0);
    ASSERT_TRUE(PumpUntil(&table, [&] {
        const std::vector<StoreEntry> now = ReadMy();
        const StoreEntry* e = FindEntry(now, "VT-RSA", 1);
        return e != nullptr && e->der == renewed;
    })) << "the renewed certificate is registered; reads " << g_certReads << ", store error " << ra->store_error
        << ", record " << (ra->cert_cache[0].exch_cert == renewed ? "renewed" : "old") << ", store "
        << ::testing::PrintToString(ReadMy()) << " renewed " << Thumb(renewed) << " old " << Thumb(exch);
    EXPECT_GT(g_certReads, 0);
    std::vector<StoreEntry> after = ReadMy();
    EXPECT_EQ(IIEntries(after).size(), 2u);
    ASSERT_NE(FindEntry(after, "VT-RSA", 2), nullptr);
    EXPECT_EQ(FindEntry(after, "VT-RSA", 2)->der, sig);
    for (const StoreEntry& e : after) EXPECT_NE(e.der, exch) << "the old certificate left";
    EXPECT_EQ(CountForeign(after), 2u);

    // 5. The container deleted: both key specs removed.
    ASSERT_EQ(WithPeerPin(serial_a, "VT-RSA", [&](const SlotFunctionList* t, uint32_t slot, uint8_t index) {
        uint32_t rc = t->ContainerDelete(slot, index, 0x31);
        return rc != 0 ? rc : t->ContainerDelete(slot, index, 0x32);
    }), 0u);
    ASSERT_TRUE(PumpUntil(&table, [&] { return IIEntries(ReadMy()).empty(); }));
    EXPECT_EQ(CountForeign(ReadMy()), 2u);

    // 6. Two more keys, each opened by the library while still blank: each
    // record holds its own key's certificates; then the first key
    // unplugged, the others keep their slots.
    int b = Plugged("-", "VTB", true), c = Plugged("Enterprises", "VTC", true);
    const std::string serial_b = TokenSerial(b), serial_c = TokenSerial(c);
    Ctl("plug " + std::to_string(b));
    Ctl("plug " + std::to_string(c));
    ASSERT_TRUE(PumpUntil(&table, [&] {
        return RecordOfSerial(&table, serial_b) != nullptr && RecordOfSerial(&table, serial_c) != nullptr &&
               IIEntries(ReadMy()).size() == 4;
    })) << serial_b << " " << serial_c << Describe(table) << " " << ::testing::PrintToString(IIEntries(ReadMy()));
    Ctl("unplug " + std::to_string(a));
    ASSERT_TRUE(PumpUntil(&table, [&] { return RecordOfSerial(&table, serial_a) == nullptr; }));
    EXPECT_EQ(table.records[slot_a - 1].container_count, 0u);
    IISlotRecord* rb = RecordOfSerial(&table, serial_b);
    IISlotRecord* rc = RecordOfSerial(&table, serial_c);
    ASSERT_TRUE(rb != nullptr && rc != nullptr);
    EXPECT_NE(rb->slot_id, rc->slot_id);
    EXPECT_GT(rb->slot_id, static_cast<int32_t>(slot_a));
    EXPECT_GT(rc->slot_id, static_cast<int32_t>(slot_a));
    EXPECT_EQ(SlotRecordOfII(&table, static_cast<uint32_t>(rb->slot_id)), rb);
    my = ReadMy();
    struct {
        IISlotRecord* r;
        const char* container;
    } const keys[] = {{rb, "VTB-RSA"}, {rc, "VTC-RSA"}};
    for (const auto& k : keys) {
        for (uint32_t spec = 1; spec <= 2; ++spec) {
            Bytes card = CardCert(static_cast<uint32_t>(k.r->slot_id), k.container, spec);
            ASSERT_FALSE(card.empty()) << k.container << " " << spec;
            const Bytes& cached = spec == 1 ? k.r->cert_cache[0].exch_cert : k.r->cert_cache[0].sig_cert;
            EXPECT_EQ(cached, card) << k.container << " " << spec;
            const StoreEntry* e = FindEntry(my, k.container, spec);
            ASSERT_NE(e, nullptr) << k.container << " " << spec;
            EXPECT_EQ(e->der, card);
        }
    }

    // 7. The registrar's variant over the same key: the key's language set
    // to the registrar's, the enterprise certificate noted.
    static IISlotTable registrar;
    InitSlotTableII(&registrar, kIIRecordRegistrar, 0);
    ASSERT_EQ(BindSlotTableII(&registrar), 0u);
    IISlotRecord* rr = SlotRecordOfII(&registrar, static_cast<uint32_t>(rc->slot_id));
    ASSERT_TRUE(ReadSlotRecordII(rr));
    EXPECT_EQ(rr->cert_cache[0].enterprises, 1u);
    EXPECT_EQ(rr->cert_cache[0].customers, 0u);
    uint8_t charset = 9, language = 9;
    ASSERT_EQ(IIGetCurrentCharset(static_cast<uint32_t>(rc->slot_id), &charset, &language), 0u);
    EXPECT_EQ(language, 0);
    EXPECT_EQ(rc->cert_cache[0].enterprises, 0u) << "the tool's records classify nothing";
    ReleaseSlotTableII(&registrar);

    // 8. A key unplugged: all its entries gone, its tables freed.
    Ctl("unplug " + std::to_string(b));
    ASSERT_TRUE(PumpUntil(&table, [&] { return IIEntries(ReadMy()).size() == 2; }));
    my = ReadMy();
    EXPECT_NE(FindEntry(my, "VTC-RSA", 1), nullptr);
    EXPECT_NE(FindEntry(my, "VTC-RSA", 2), nullptr);
    EXPECT_EQ(rb->container_count, 0u);
    EXPECT_TRUE(rb->cert_cache.empty());
    EXPECT_EQ(CountForeign(my), 2u);

    // 9. The registered signature certificate leads CryptoAPI to the II
    // provider, which signs; OpenSSL verifies with the certificate's key.
    // (The key whose certificates carry an enterprise's unit: the II
    // library takes a PIN from the caller for those without its dialog.)
    const StoreEntry* eb = FindEntry(my, "VTC-RSA", 2);
    ASSERT_NE(eb, nullptr);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_NE(store, nullptr);
    CRYPT_HASH_BLOB hash_blob;
    BYTE thumb[20];
    DWORD thumb_len = sizeof thumb;
    PCCERT_CONTEXT probe =
        CertCreateCertificateContext(X509_ASN_ENCODING, eb->der.data(), static_cast<DWORD>(eb->der.size()));
    ASSERT_NE(probe, nullptr);
    CertGetCertificateContextProperty(probe, CERT_SHA1_HASH_PROP_ID, thumb, &thumb_len);
    CertFreeCertificateContext(probe);
    hash_blob.cbData = thumb_len;
    hash_blob.pbData = thumb;
    PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash_blob, nullptr);
    ASSERT_NE(cert, nullptr);
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL free_prov = FALSE;
    // The provider's own view of the keys follows the unplugging above on
    // its device thread: polled, with a bound.
    BOOL acquired = FALSE;
    DWORD acquire_error = 0;
    for (int i = 0; i < 100 && !acquired; ++i) {
        acquired = CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &free_prov);
        if (!acquired) {
            acquire_error = GetLastError();
            Sleep(50);
        }
    }
    if (!acquired) {
        // Which layer refused: the certificate's key-provider information as
        // the store gave it, and the provider's own acquire by it.
        DWORD info_len = 0;
        const BOOL has_info = CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &info_len);
        Bytes info_buf(info_len != 0 ? info_len : 1);
        std::string detail = has_info ? "key-provider information present" : "no key-provider information";
        if (has_info && CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info_buf.data(), &info_len)) {
            const CRYPT_KEY_PROV_INFO* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info_buf.data());
            HCRYPTPROV direct = 0;
            const BOOL ok = CryptAcquireContextW(&direct, info->pwszContainerName, info->pwszProvName,
                                                 info->dwProvType, 0);
            char text[160];
            snprintf(text, sizeof text, "; %s / %s / %lu: direct acquire %s %lx", Narrow(info->pwszProvName).c_str(),
                     Narrow(info->pwszContainerName).c_str(), info->dwKeySpec, ok ? "worked" : "failed",
                     ok ? 0ul : GetLastError());
            detail += text;
            if (ok) CryptReleaseContext(direct, 0);
        }
        // The slots as the provider's module and the tools' copy see them.
        const SlotFunctionList* peer = PeerTable();
        for (uint32_t slot = 1; peer != nullptr && slot <= SLOT_COUNT; ++slot) {
            SlotInfo p = {}, o = {};
            const uint32_t prc = peer->SlotGetInfo(slot, reinterpret_cast<uint8_t*>(&p));
            const uint32_t orc = IIGetSlotInfo(slot, &o);
            if ((p.state & 1) == 0 && (o.state & 1) == 0) continue;
            char text[200];
            snprintf(text, sizeof text, "; slot %u provider %x/%u/%.33s tools %x/%u/%.33s", slot, prc, p.state, p.serial,
                     orc, o.state, o.serial);
            detail += text;
        }
        detail += "; key c " + serial_c;
        ADD_FAILURE() << detail;
    }
    ASSERT_TRUE(acquired) << std::hex << acquire_error;
    EXPECT_EQ(spec, static_cast<DWORD>(AT_SIGNATURE));
    char prov_name[128] = "";
    DWORD name_len = sizeof prov_name;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(prov_name), &name_len, 0));
    EXPECT_STREQ(prov_name, II_PROVIDER_NAME);
    ASSERT_TRUE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0))
        << GetLastError();
    HCRYPTHASH hash = 0;
    const char message[] = "registered certificates sign";
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)) << GetLastError();
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(message), sizeof message - 1, 0))
        << std::hex << GetLastError();
    Bytes signature(512);
    DWORD sig_len = static_cast<DWORD>(signature.size());
    ASSERT_TRUE(CryptSignHashA(hash, spec, nullptr, 0, signature.data(), &sig_len)) << std::hex << GetLastError();
    signature.resize(sig_len);
    std::reverse(signature.begin(), signature.end());  // CryptoAPI gives it little-endian
    CryptDestroyHash(hash);
    if (free_prov) CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);

    const unsigned char* p = eb->der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(eb->der.size()));
    ASSERT_NE(x, nullptr);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(x)), 1);
    EXPECT_EQ(EVP_DigestVerify(md, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(message),
                               sizeof message - 1),
              1);
    EVP_MD_CTX_free(md);
    X509_free(x);

    ReleaseSlotTableII(&table);
}

// The store writer refuses what it cannot register whole, and writes
// nothing then.
TEST(CertRegistrationWine, BadInputWritesNothing) {
    Bytes good = SelfSigned("Registration checks");
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes cut(good.begin(), good.end() - 1);
    Bytes junk(300, 0x30);
    const std::string long_name(261, 'n');
    struct {
        const char* what;
        const Bytes* der;
        uint32_t spec;
        const char* container;
        const char* provider;
        uint32_t rc;
    } const rows[] = {
        {"trailing byte", &trailing, 1, "C", II_PROVIDER_NAME, static_cast<uint32_t>(CRYPT_E_ASN1_BADTAG)},
        {"cut short", &cut, 1, "C", II_PROVIDER_NAME, static_cast<uint32_t>(CRYPT_E_ASN1_BADTAG)},
        {"not a certificate", &junk, 1, "C", II_PROVIDER_NAME, static_cast<uint32_t>(CRYPT_E_ASN1_BADTAG)},
        {"key spec 3", &good, 3, "C", II_PROVIDER_NAME, ERROR_INVALID_PARAMETER},
        {"no container", &good, 1, nullptr, II_PROVIDER_NAME, ERROR_INVALID_PARAMETER},
        {"no provider", &good, 1, "C", nullptr, ERROR_INVALID_PARAMETER},
        {"long container", &good, 1, long_name.c_str(), II_PROVIDER_NAME, ERROR_INVALID_PARAMETER},
    };
    const std::vector<std::string> before = Keys(ReadMy());
    for (const auto& r : rows) {
        EXPECT_EQ(RegisterCertificate(r.der->data(), static_cast<uint32_t>(r.der->size()), r.spec, r.container,
                                      r.provider, nullptr),
                  r.rc)
            << r.what;
    }
    EXPECT_EQ(RegisterCertificate(nullptr, 10, 1, "C", II_PROVIDER_NAME, nullptr),
              static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Keys(ReadMy()), before);
    EXPECT_EQ(DeleteProviderCertificates(1, "C", nullptr), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));

    // A good one with a friendly name, then deleted by provider and name.
    ASSERT_EQ(RegisterCertificate(good.data(), static_cast<uint32_t>(good.size()), 2, "Checks", "Provider X",
                                  "Friendly"),
              0u);
    std::vector<StoreEntry> my = ReadMy();
    ASSERT_EQ(my.size(), before.size() + 1);
    bool friendly = false;
    for (const StoreEntry& e : my) {
        friendly = friendly || (e.container == "Checks" && e.provider == "Provider X" && e.spec == 2 &&
                                e.friendly == "Friendly");
    }
    EXPECT_TRUE(friendly);
    EXPECT_EQ(DeleteProviderCertificates(2, "Checks", "provider x"), 0u);  // the name as given, case and all
    EXPECT_EQ(ReadMy().size(), before.size() + 1);
    EXPECT_EQ(DeleteProviderCertificates(1, "Checks", "Provider X"), 0u);  // another key spec
    EXPECT_EQ(ReadMy().size(), before.size() + 1);
    EXPECT_EQ(DeleteProviderCertificates(2, "Checks", "Provider X"), 0u);
    EXPECT_EQ(Keys(ReadMy()), before);
}

// The loader: a full path only, 1114 for a missing library or export, the
// table untouched by a failure; each wrapper answers 1 for a null entry.
TEST(SlotClientWine, LoaderFailuresAndNullEntries) {
    const SlotFunctionList saved = *IISlotFunctionTable();
    wchar_t system_dir[MAX_PATH];
    GetSystemDirectoryW(system_dir, MAX_PATH);
    const std::wstring kernel = std::wstring(system_dir) + L"\\kernel32.dll";
    const std::wstring missing = L"C:\\no such folder\\" + std::wstring(kLibraryName);
    struct {
        const wchar_t* path;
        const char* what;
    } const rows[] = {
        {missing.c_str(), "missing library"},
        {kernel.c_str(), "library without the export"},
        {kLibraryName, "bare name"},
        {L".\\Vantrel_64.dll", "relative name"},
        {nullptr, "null"},
    };
    const std::vector<StoreEntry> before = ReadMy();
    for (const auto& r : rows) {
        EXPECT_EQ(LoadSlotFunctionListFrom(r.path), kIISlotLibraryMissing) << r.what;
        EXPECT_EQ(memcmp(IISlotFunctionTable(), &saved, sizeof saved), 0) << r.what;
    }

    // The null entries, and a refresh over them: FALSE, no store change.
    memset(IISlotFunctionTable(), 0, sizeof(SlotFunctionList));
    uint32_t u = 0;
    uint8_t b = 0;
    SlotInfo si;
    TokenInfo ti;
    ContainerInfo ci;
    const uint32_t results[] = {
        IIGetSlotList(&u, &u), IIConnect(1, 0), IIGetSlotInfo(1, &si), IILock(0), IIUnlock(0),
        IIChangePin(1, 1, &b, 1, &b, 1), IIGetCurrentCharset(1, &b, &b), IISetLanguage(1, "en_US"),
        IIGetTokenInfo(1, &ti), IIEnumContainers(1, &ci, &u), IIReadCert(1, 0, 1, &b, &u),
        IIWaitSlotEvent(0, 2, &b, &si, &u), IIGetCachedPin(1, &b, &u), IIFindContainer(1, "x", &b),
        IIDeleteContainer(1, 0, 0x31), IIUIVerifyUserPin(1), IITransmit(1, &b, 1, &b, &u, 0),
        IIGetUserPinChangeState(1, &b),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
        EXPECT_EQ(results[i], kIISlotEntryMissing) << "wrapper " << i;
    }
    static IISlotRecord record;
    InitSlotRecordII(&record, kIIRecordTool, 1);
    record.slot_id = 1;
    EXPECT_FALSE(ReadSlotRecordII(&record));
    EXPECT_EQ(ReadMy(), before);
    *IISlotFunctionTable() = saved;

    // The library comes from this program's folder.
    if (LoadSlotFunctionList() == 0) {
        HMODULE lib = GetModuleHandleW(kLibraryName);
        ASSERT_NE(lib, nullptr);
        char path[MAX_PATH] = "";
        GetModuleFileNameA(lib, path, MAX_PATH);
        EXPECT_EQ(_stricmp(std::string(path).substr(0, std::string(path).find_last_of("\\/") + 1).c_str(),
                           csptest::BinDir().c_str()),
                  0)
            << path;
        EXPECT_EQ(IISlotFunctionTable()->version, SLOT_TABLE_VERSION);
    }
}

// ---- the registry reader -------------------------------------------------

REGSAM g_lastMask = 0;
LONG WINAPI RecordingOpen(HKEY root, LPCSTR subkey, DWORD options, REGSAM mask, PHKEY out) {
    g_lastMask = mask;
    return RegOpenKeyExA(root, subkey, options, mask, out);
}

const char kTestKey[] = "SOFTWARE\\IITests\\ToolsRegistryValue";

void WriteValue(REGSAM view, const char* name, const char* data, DWORD len) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), len), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(RegistryValueWine, LengthRulesViewsAndAccessMask) {
    WriteValue(KEY_WOW64_64KEY, "Version", "4.0.64", 7);
    WriteValue(KEY_WOW64_32KEY, "Version", "4,0,32,1", 9);
    WriteValue(KEY_WOW64_64KEY, "Empty", "", 0);
    const RegistryCalls recording = {RecordingOpen, RegQueryValueExA, RegCloseKey};
    SetRegistryCalls(&recording);
    struct {
        const char* what;
        const char* name;
        uint32_t view64;
        int capacity;  // -1: null buffer
        uint32_t rc, length;
        const char* text;  // expected buffer content (reported length bytes)
    } const rows[] = {
        {"size query", "Version", 1, -1, 0, 8, nullptr},
        {"exactly n + 1", "Version", 1, 8, 0, 8, "4.0.64\0"},
        {"one short", "Version", 1, 7, kRegistryValueTooSmall, 8, nullptr},
        {"32-bit view", "Version", 0, 64, 0, 10, "4,0,32,1\0"},
        {"zero length", "Empty", 1, 64, 0, 0, ""},
        {"missing value", "Missing", 1, 64, ERROR_FILE_NOT_FOUND, 64, nullptr},
        {"empty name", "", 1, 64, kRegistryValueBadQuery, 64, nullptr},
        {"no name", nullptr, 1, 64, kRegistryValueBadQuery, 64, nullptr},
    };
    for (const auto& r : rows) {
        RegistryQuery q = {HKEY_LOCAL_MACHINE, kTestKey, r.name, r.view64};
        char buf[64];
        memset(buf, 'x', sizeof buf);
        uint32_t len = r.capacity < 0 ? 0 : static_cast<uint32_t>(r.capacity);
        g_lastMask = 0;
        EXPECT_EQ(ReadRegistryValue(&q, r.capacity < 0 ? nullptr : reinterpret_cast<uint8_t*>(buf), &len), r.rc)
            << r.what;
        EXPECT_EQ(len, r.length) << r.what;
        if (r.text != nullptr) {
            EXPECT_EQ(memcmp(buf, r.text, r.length), 0) << r.what;
            EXPECT_EQ(buf[r.length], 'x') << r.what << ": nothing written past the reported length";
        }
        if (r.name != nullptr && r.name[0] != 0) {
            EXPECT_EQ(g_lastMask, static_cast<REGSAM>(KEY_QUERY_VALUE | (r.view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY)))
                << r.what;
        }
    }
    RegistryQuery q = {HKEY_LOCAL_MACHINE, kTestKey, "Version", 1};
    EXPECT_EQ(ReadRegistryValue(&q, nullptr, nullptr), kRegistryValueBadQuery);
    EXPECT_EQ(ReadRegistryValue(nullptr, nullptr, nullptr), kRegistryValueBadQuery);
    SetRegistryCalls(nullptr);
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kTestKey, KEY_WOW64_64KEY, 0);
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kTestKey, KEY_WOW64_32KEY, 0);
}

}  // namespace
