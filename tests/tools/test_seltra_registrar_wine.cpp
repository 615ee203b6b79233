// The registrar as a program: its test build in an install folder with
// keys of the three generations plugged, unplugged and changed by the
// test, the current user's "MY" store read back after each step.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/dvtoken/dv_control.h"
#include "tests/pki/test_pki.h"
#include "tests/tools/seltra_harness.h"
#include "tools/common/dvcsp_api.h"
#include "tools/common/cert_registration.h"

namespace {

using seltratest::StoreEntry;
using seltratest::StoreOf;

const char kV1[] = "Dalvern CSP for RVLT v1.0";
const char kV2[] = DVCSP_PROVIDER_NAME;
const char kII[] = II_PROVIDER_NAME;
const char kIIPin[] = "12345678";  // the II fixtures' user PIN
// Past the longest wait of the registrar before a V1.0 pass (a second, in
// a 32-bit process on a 64-bit system), with room for a loaded machine.
const DWORD kNoFurtherPassMs = 3000;
const char kV1ProviderKey[] = "Software\\Microsoft\\Cryptography\\Defaults\\Provider\\Dalvern CSP for RVLT v1.0";

std::vector<uint8_t> Cert(const char* file) {
    std::vector<uint8_t> der = testpki::ReadFile(file);
    EXPECT_FALSE(der.empty()) << file;
    return der;
}

std::string Sha1Of(const std::vector<uint8_t>& der) {
    BYTE hash[20];
    DWORD n = sizeof hash;
    std::string out;
    if (CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), hash, &n)) {
        char hex[3];
        for (DWORD i = 0; i < n; ++i) {
            snprintf(hex, sizeof hex, "%02X", hash[i]);
            out += hex;
        }
    }
    return out;
}

// The entry of provider whose container is container; null when none.
const StoreEntry* EntryIn(const std::vector<StoreEntry>& entries, const std::string& container) {
    for (const StoreEntry& e : entries) {
        if (e.container == container) return &e;
    }
    return nullptr;
}

// Another program's registration in "MY": the certificate with a
// key-provider property naming provider (null: no provider name).
bool AddForeign(const std::vector<uint8_t>& der, const wchar_t* container, const wchar_t* provider) {
    return storetest::AddForeignEntry(der, provider, container, AT_KEYEXCHANGE);
}

void RemoveFromMy(const std::vector<uint8_t>& der) {
    while (storetest::DeleteEntry(der)) {
    }
}

struct RemovedAtEnd {
    std::vector<std::vector<uint8_t>> ders;
    ~RemovedAtEnd() {
        for (const std::vector<uint8_t>& der : ders) RemoveFromMy(der);
    }
};

// The private key of the registered certificate der, as an application
// reaches it from "MY": the provider's handle and the key spec.
struct Acquired {
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    std::string provider;  // PP_NAME
    ~Acquired() {
        if (mustFree && prov != 0) CryptReleaseContext(prov, 0);
    }
};

// The private key of a certificate of the user's store, through the key
// provider information the registrar wrote for it; false, with the last
// error in *error, when the store lacks the certificate or the provider
// refuses the context.
bool TryAcquireRegistered(const std::vector<uint8_t>& der, Acquired* out, DWORD* error) {
    *error = 0;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store == nullptr) return false;
    PCCERT_CONTEXT cert = storetest::FindEntry(store, der);
    bool ok = cert != nullptr &&
              CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &out->prov, &out->spec, &out->mustFree) != FALSE;
    *error = ok ? 0 : GetLastError();
    if (ok) {
        char name[128] = "";
        DWORD n = sizeof name;
        if (CryptGetProvParam(out->prov, PP_NAME, reinterpret_cast<BYTE*>(name), &n, 0)) out->provider = name;
    }
    if (cert != nullptr) CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    return ok;
}

// TryAcquireRegistered, asked again until it succeeds within ms (by default
// once): a provider may refuse the key while the registrar's pass holds its
// token.
bool AcquireRegistered(const std::vector<uint8_t>& der, Acquired* out, DWORD ms = 0) {
    DWORD error = 0;
    const DWORD start = GetTickCount();
    for (;;) {
        if (TryAcquireRegistered(der, out, &error)) return true;
        if (GetTickCount() - start >= ms) break;
        Sleep(100);
    }
    ADD_FAILURE() << "CryptAcquireCertificatePrivateKey " << std::hex << error;
    return false;
}

// A SHA-1 signature of message through the acquired key, verified by
// OpenSSL with the certificate's public key.
void ExpectSignatureVerifies(const Acquired& a, const std::vector<uint8_t>& der) {
    const char message[] = "a registered certificate signs";
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(a.prov, CALG_SHA1, 0, 0, &hash)) << std::hex << GetLastError();
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(message), sizeof message - 1, 0));
    std::vector<uint8_t> signature(512);
    DWORD len = static_cast<DWORD>(signature.size());
    const BOOL signed_ok = CryptSignHashA(hash, a.spec, nullptr, 0, signature.data(), &len);
    const DWORD error = GetLastError();
    CryptDestroyHash(hash);
    ASSERT_TRUE(signed_ok) << "CryptSignHash " << std::hex << error;
    signature.resize(len);
    std::reverse(signature.begin(), signature.end());  // CryptoAPI gives it little-endian
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(x)), 1);
    EXPECT_EQ(EVP_DigestVerify(md, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(message),
                               sizeof message - 1),
              1)
        << "OpenSSL's verification";
    EVP_MD_CTX_free(md);
    X509_free(x);
}

class SeltraRegistrar : public seltratest::RegistrarTest {
protected:
    static void SetUpTestSuite() { MakeRegistrarFolder("seltra_registrar"); }

    // A V1.0 token in port with serial, its user PIN issued or changed,
    // with certs written, left unplugged (plugged later by the test).
    void V1Key(uint32_t port, const std::string& serial, bool pinIssued, const std::vector<ostreltest::V1Cert>& certs) {
        std::string error;
        ASSERT_TRUE(ostreltest::V1Token(s_folder, port, serial, true, &error)) << error;
        ASSERT_TRUE(ostreltest::V1Label(s_folder, port, serial, pinIssued));
        ASSERT_TRUE(ostreltest::V1Certs(s_folder, serial, certs, &error)) << error;
        ASSERT_TRUE(ostreltest::V1Plug(s_folder, port, false));
    }
    // Plugs or unplugs a V1.0 token the way a key comes and goes: the
    // token API stand-in tells Quessar's device monitor in the registrar's
    // process, whose broadcast (WM_DEVICECHANGE 0xFFFF) reaches the
    // registrar's window (or is sent in its stead when Wine dropped it).
    void V1PlugSeen(uint32_t port, bool plugged) {
        const size_t from = RecordCount();
        ASSERT_TRUE(ostreltest::V1Plug(s_folder, port, plugged));
        AwaitQuessarBroadcast(from);
    }
};

// Started with nothing plugged, the registrar runs; a V2.0 key and an II
// key plugged later are registered; its close removes its entries.
TEST_F(SeltraRegistrar, RegistersKeysThatComeAfterItsStart) {
    SELTRA_NEED_REGISTRAR();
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

// V1.0 keys through Quessar: a key on its issued PIN is left out until the
// tool's notice of its first change; the key spec comes from a public key
// of the certificate's modulus that may encrypt; a certificate renewed
// into the same container replaces the old one; keys that leave take
// their entries with them.
TEST_F(SeltraRegistrar, V1KeysFollowTheirTokens) {
    SELTRA_NEED_REGISTRAR();
    const char issued[] = "SLTV1ISSUED00000";
    const char changed[] = "SLTV1CHANGED0000";
    V1Key(0, issued, true, {{"V1-FIRST", '2', Cert("user-units.der")}});
    V1Key(1, changed, false,
          {{"V1-SIGN", '2', Cert("user-personal.der")}, {"V1-EXCH", '1', Cert("user-enterprise.der"), true}});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(StartRegistrar());
    ExpectStore(kV1, {}, 0);

    // Both plugged: the issued PIN's key gives nothing.
    V1PlugSeen(0, true);
    V1PlugSeen(1, true);
    ExpectStore(kV1, {"V1-EXCH 1 Enterprise User", "V1-SIGN 2 Personal User"});

    // Its first PIN change through Quessar, as the tool makes it, then the
    // tool's notice: its certificate comes.
    size_t from = RecordCount();
    std::string error;
    ASSERT_TRUE(ostreltest::V1ChangePin(s_folder, issued, &error)) << error;
    ASSERT_TRUE(NotifyPinChanged(1));
    EXPECT_GE(WaitRecord("pinchanged 1", 5000, from), 0);
    ExpectStore(kV1, {"V1-EXCH 1 Enterprise User", "V1-FIRST 2 Units User", "V1-SIGN 2 Personal User"});

    // A renewed certificate in the same container: written through the
    // token's objects (no broadcast of its own), then told as Quessar's
    // provider tells a written certificate.
    const std::vector<StoreEntry> before = StoreOf(kV1);
    const StoreEntry* old_sign = EntryIn(before, "V1-SIGN");
    ASSERT_NE(old_sign, nullptr);
    const std::string old_sha1 = old_sign->sha1;
    const std::vector<uint8_t> renewed = Cert("user-customers.der");
    ASSERT_TRUE(ostreltest::V1RemoveCerts(s_folder, changed, "V1-SIGN", &error)) << error;
    ASSERT_TRUE(ostreltest::V1Certs(s_folder, changed, {{"V1-SIGN", '2', renewed}}, &error)) << error;
    ASSERT_TRUE(SendDeviceChange());
    ExpectStore(kV1, {"V1-EXCH 1 Enterprise User", "V1-FIRST 2 Units User", "V1-SIGN 2 Customer User"});
    const std::vector<StoreEntry> after = StoreOf(kV1);
    const StoreEntry* new_sign = EntryIn(after, "V1-SIGN");
    ASSERT_NE(new_sign, nullptr);
    EXPECT_EQ(new_sign->sha1, Sha1Of(renewed));
    EXPECT_NE(new_sign->sha1, old_sha1);
    for (const StoreEntry& e : StoreOf("")) EXPECT_NE(e.sha1, old_sha1) << "the old certificate stayed";

    // A key removed: its entries go, the other key's stay; then none.
    V1PlugSeen(1, false);
    ExpectStore(kV1, {"V1-FIRST 2 Units User"});
    V1PlugSeen(0, false);
    ExpectStore(kV1, {});
    EXPECT_TRUE(StopRegistrar());
}

// V2.0 keys through the stand-in's table: a key not yet usable (0x400
// missing) is counted but not registered; both pairs of a container are
// registered with their key specs; a key whose PIN change is due waits for
// it and the tool's notice; a key leaving takes its entries.
TEST_F(SeltraRegistrar, V2KeysFollowTheirTable) {
    SELTRA_NEED_REGISTRAR();
    const std::string pki = testpki::Dir();
    ASSERT_TRUE(StartRegistrar());

    size_t from = RecordCount();
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 1, "V2SLT0001", "NotReady", 0));
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 1, 0, "V2-NOTREADY", pki + "user-units.der", ""));
    EXPECT_GE(WaitRecordStarting("more 1 ", 10000, from), 0) << "the key was not counted";
    // A V2.0 pass deletes, then registers: read until a pass is over.
    ExpectStore(kV2, {});

    ASSERT_TRUE(ostreltest::V2Key(s_folder, 2, "V2SLT0002", "Pairs", 0x400));
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 2, 0, "V2-PAIRS", pki + "user-enterprise.der",
                                        pki + "user-personal.der"));
    ExpectStore(kV2, {"V2-PAIRS 1 Enterprise User", "V2-PAIRS 2 Personal User"});

    from = RecordCount();
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 3, "V2SLT0003", "PinDue", 0x400 | 0x80000));
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 3, 0, "V2-PINDUE", pki + "user-customers.der", ""));
    EXPECT_GE(WaitRecordStarting("more 1 ", 10000, from), 0) << "the key was not counted";
    ExpectStore(kV2, {"V2-PAIRS 1 Enterprise User", "V2-PAIRS 2 Personal User"});

    // The PIN changed (the key laid out again without the flag), then the
    // tool's notice.
    from = RecordCount();
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 3, "V2SLT0003", "PinDue", 0x400));
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 3, 0, "V2-PINDUE", pki + "user-customers.der", ""));
    ASSERT_TRUE(NotifyPinChanged(2));
    EXPECT_GE(WaitRecord("pinchanged 2", 5000, from), 0);
    ExpectStore(kV2, {"V2-PAIRS 1 Enterprise User", "V2-PAIRS 2 Personal User", "V2-PINDUE 1 Customer User"});

    ASSERT_TRUE(ostreltest::V2Ctl(s_folder, "unplug 2"));
    ExpectStore(kV2, {"V2-PINDUE 1 Customer User"});
    ASSERT_TRUE(ostreltest::V2Ctl(s_folder, "unplug 3"));
    ExpectStore(kV2, {});
    EXPECT_TRUE(StopRegistrar());
}

// Other programs' registrations (another provider's, one without a
// provider name) outlive the registrar's start, its passes and its exit;
// the exit takes every entry of the three providers.
TEST_F(SeltraRegistrar, ForeignEntriesOutliveItsExitThatRemovesItsOwn) {
    SELTRA_NEED_REGISTRAR();
    const std::string pki = testpki::Dir();
    const std::vector<uint8_t> other = Cert("user-units-lower.der");
    const std::vector<uint8_t> nameless = Cert("user-other-ou.der");
    const RemovedAtEnd cleanup{{other, nameless}};
    ASSERT_TRUE(AddForeign(other, L"foreign-other", L"Microsoft Enhanced Cryptographic Provider v1.0"));
    ASSERT_TRUE(AddForeign(nameless, L"foreign-nameless", nullptr));  // crypt32 takes a property without a name
    const auto foreign = [&] {
        std::vector<std::string> lines;
        for (const StoreEntry& e : StoreOf("")) {
            if (e.sha1 == Sha1Of(other) || e.sha1 == Sha1Of(nameless)) {
                lines.push_back(e.container + " " + std::to_string(e.key_spec) + " " + e.provider);
            }
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const std::vector<std::string> want = {"foreign-nameless 1 ",
                                           "foreign-other 1 Microsoft Enhanced Cryptographic Provider v1.0"};
    ASSERT_EQ(foreign(), want);

    // Keys of the three generations before the start.
    V1Key(0, "SLTV1EXIT0000000", false, {{"V1-EXIT", '2', Cert("user-personal.der")}});
    ASSERT_TRUE(ostreltest::V1Plug(s_folder, 0, true));
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 1, "V2SLTEXIT", "Exit", 0x400));
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 1, 0, "V2-EXIT", pki + "user-enterprise.der", ""));
    const int ii = AddII("SLTEXIT");
    ASSERT_GT(ii, 0);
    ASSERT_TRUE(ostreltest::IiPlug(ii, true));

    ASSERT_TRUE(StartRegistrar());
    ExpectStore(kV1, {"V1-EXIT 2 Personal User"});
    ExpectStore(kV2, {"V2-EXIT 1 Enterprise User"});
    EXPECT_TRUE(WaitStore(kII, [](const std::vector<StoreEntry>& e) { return !e.empty(); }, 20000));
    EXPECT_EQ(foreign(), want) << "after the start";

    // Passes of each generation.
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 2, "V2SLTEXIT2", "Exit2", 0x400));
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 2, 0, "V2-EXIT2", pki + "user-units.der", ""));
    ExpectStore(kV2, {"V2-EXIT 1 Enterprise User", "V2-EXIT2 1 Units User"});
    const size_t from = RecordCount();
    ASSERT_TRUE(SendDeviceChange());
    EXPECT_GE(WaitRecordStarting("v1pass ", 5000, from), 0);
    ASSERT_TRUE(NotifyPinChanged(4));
    EXPECT_GE(WaitRecord("devicechangemsg", 5000, from), 0);
    ExpectStore(kV1, {"V1-EXIT 2 Personal User"});
    EXPECT_EQ(foreign(), want) << "after the passes";

    ASSERT_TRUE(StopRegistrar());
    ExpectStore(kV1, {}, 0);
    ExpectStore(kV2, {}, 0);
    ExpectStore(kII, {}, 0);
    EXPECT_EQ(foreign(), want) << "after the exit";
}

// Quessar of the install folder as the older tokens' provider for this
// test: the registered name leads advapi32 to the module the test and the
// registrar share the token store with; the prefix's registration is put
// back at the end.
class V1ProviderImage {
public:
    explicit V1ProviderImage(const std::string& path) {
        char value[520] = {};
        DWORD size = sizeof(value) - 1;
        m_had = RegGetValueA(HKEY_LOCAL_MACHINE, kV1ProviderKey, "Image Path", RRF_RT_REG_SZ, nullptr, value,
                             &size) == ERROR_SUCCESS;
        m_saved = value;
        m_ok = Set(path);
    }
    ~V1ProviderImage() {
        if (m_had) {
            Set(m_saved);
        } else {
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, kV1ProviderKey);
        }
    }
    bool Ok() const { return m_ok; }

private:
    static bool Set(const std::string& path) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kV1ProviderKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            return false;
        }
        const DWORD type = PROV_RSA_FULL;
        const bool ok = RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                       static_cast<DWORD>(path.size() + 1)) == ERROR_SUCCESS &&
                        RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4) ==
                            ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }
    bool m_had = false;
    bool m_ok = false;
    std::string m_saved;
};

// One registered certificate of each generation leads an application
// through CryptAcquireCertificatePrivateKey to its key: the V2.0 one to
// the stand-in's container, whose certificate is the registered one; the
// II one and the V1.0 one sign, and OpenSSL verifies.
TEST_F(SeltraRegistrar, RegisteredCertificatesLeadToTheirKeys) {
    SELTRA_NEED_REGISTRAR();
    const std::string pki = testpki::Dir();
    SetEnvironmentVariableA("DVCSP_STORE", s_folder.CspStore().c_str());
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 1, "V2SLTKEYS", "Keys", 0x400));
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 1, 0, "V2-KEYS", "", pki + "user-personal.der"));
    // An enterprise key ("Units"): the II library keeps the PIN given
    // through PP_SIGNATURE_PIN for such keys only; another would ask with
    // the PIN dialog.
    const int ii = AddII("SLTKEYS", "Units");
    ASSERT_GT(ii, 0);
    ASSERT_TRUE(ostreltest::IiPlug(ii, true));
    const char serial[] = "SLTV1KEYS0000000";
    std::string error;
    ASSERT_TRUE(ostreltest::V1Token(s_folder, 0, serial, true, &error)) << error;
    ASSERT_TRUE(ostreltest::V1Label(s_folder, 0, serial, false));
    ASSERT_TRUE(ostreltest::V1Ctl(s_folder, "pool 1024 1"));  // a key pair waiting: quick generation
    ASSERT_TRUE(StartRegistrar());

    // V2.0.
    ExpectStore(kV2, {"V2-KEYS 2 Personal User"});
    {
        const std::vector<uint8_t> der = Cert("user-personal.der");
        Acquired a;
        // A later V2.0 pass (the other keys' events bring some) deletes
        // the entry before it registers it again.
        ASSERT_TRUE(AcquireRegistered(der, &a, 15000));
        EXPECT_EQ(a.provider, kV2);
        EXPECT_EQ(a.spec, static_cast<DWORD>(AT_SIGNATURE));
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(a.prov, a.spec, &key)) << std::hex << GetLastError();
        DWORD len = 0;
        std::vector<uint8_t> got;
        if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0)) {
            got.resize(len);
            if (!CryptGetKeyParam(key, KP_CERTIFICATE, got.data(), &len, 0)) got.clear();
        }
        CryptDestroyKey(key);
        EXPECT_EQ(got, der) << "the container's certificate";
    }

    // II: a signature certificate of the key signs through the II provider.
    std::vector<StoreEntry> ii_entries;
    ASSERT_TRUE(WaitStore(
        kII,
        [](const std::vector<StoreEntry>& e) {
            return std::any_of(e.begin(), e.end(), [](const StoreEntry& x) { return x.key_spec == AT_SIGNATURE; });
        },
        20000, &ii_entries));
    {
        const StoreEntry& e = *std::find_if(ii_entries.begin(), ii_entries.end(),
                                            [](const StoreEntry& x) { return x.key_spec == AT_SIGNATURE; });
        Acquired a;
        ASSERT_TRUE(AcquireRegistered(e.der, &a));
        EXPECT_EQ(a.provider, kII);
        EXPECT_EQ(a.spec, static_cast<DWORD>(AT_SIGNATURE));
        ASSERT_TRUE(CryptSetProvParam(a.prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kIIPin), 0))
            << std::hex << GetLastError();
        ExpectSignatureVerifies(a, e.der);
    }

    // V1.0: a key pair made on the token through Quessar's provider and
    // its certificate written there; the provider's broadcast brings the
    // registration. The folder's Quessar (with its token API) is loaded
    // into the test and named as the provider's module, with the token
    // store; the user's PIN is given once through a silent verify context
    // and kept by the provider for the calls that follow.
    ASSERT_TRUE(ostreltest::V1Certs(s_folder, serial, {}, &error)) << error;
    V1ProviderImage image(s_folder.QuessarPath());
    ASSERT_TRUE(image.Ok());
    HCRYPTPROV login = 0;
    ASSERT_TRUE(CryptAcquireContextA(&login, nullptr, kV1, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        << std::hex << GetLastError();
    ASSERT_TRUE(CryptSetProvParam(login, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(DVSIM_USER_PIN), 0))
        << std::hex << GetLastError();
    HCRYPTPROV made = 0;
    ASSERT_TRUE(CryptAcquireContextA(&made, "SLT Keys", kV1, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_SILENT))
        << std::hex << GetLastError();
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(CryptGenKey(made, AT_KEYEXCHANGE, 1024u << 16, &pair)) << std::hex << GetLastError();
    DWORD blob_len = 0;
    ASSERT_TRUE(CryptExportKey(pair, 0, PUBLICKEYBLOB, 0, nullptr, &blob_len));
    std::vector<BYTE> blob(blob_len);
    ASSERT_TRUE(CryptExportKey(pair, 0, PUBLICKEYBLOB, 0, blob.data(), &blob_len));
    DWORD der_len = 0;
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob.data(), nullptr, &der_len));
    std::vector<uint8_t> rsa_public(der_len);
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob.data(), rsa_public.data(), &der_len));
    rsa_public.resize(der_len);
    testpki::UserCert what;
    what.commonName = "Registrar V1 User";
    const std::vector<uint8_t> der = testpki::IssueUserCert(rsa_public, what);
    ASSERT_FALSE(der.empty());
    const size_t from = RecordCount();
    ASSERT_TRUE(CryptSetKeyParam(pair, KP_CERTIFICATE, der.data(), 0)) << std::hex << GetLastError();
    CryptDestroyKey(pair);
    CryptReleaseContext(made, 0);
    AwaitQuessarBroadcast(from);
    std::vector<StoreEntry> v1_entries;
    ASSERT_TRUE(WaitStore(
        kV1, [&](const std::vector<StoreEntry>& e) { return e.size() == 1 && e[0].sha1 == Sha1Of(der); }, 10000,
        &v1_entries))
        << seltratest::StoreLines(v1_entries).size() << " V1.0 entries";
    // The entry is written in the middle of the registrar's V1.0 pass,
    // which goes on using the token, and a broadcast that came meanwhile
    // brings one more pass: the provider refuses the context while a pass
    // holds the token, so it is asked for until the passes let it go.
    EXPECT_GE(WaitRecordStarting("v1pass ", 10000, from), 0) << "the registrar's V1.0 pass did not end";
    {
        Acquired a;
        ASSERT_TRUE(AcquireRegistered(der, &a, 15000));
        EXPECT_EQ(a.provider, kV1);
        EXPECT_EQ(a.spec, v1_entries[0].key_spec);
        ExpectSignatureVerifies(a, der);
    }
    CryptReleaseContext(login, 0);
    EXPECT_TRUE(StopRegistrar());
}

// What comes while a pass is under way, the passes held at the test
// build's gates (SELTRA_TEST_GATE): broadcasts that arrive during a V1.0
// pass make exactly one more pass; an II key whose arrival has been taken
// but not yet passed when the tool's PIN-change notice comes is counted.
TEST_F(SeltraRegistrar, WhatArrivesDuringAPassIsTakenOnce) {
    SELTRA_NEED_REGISTRAR();
    const std::string prefix = "seltra_gate_" + std::to_string(GetCurrentProcessId());
    HANDLE v1_gate = CreateEventA(nullptr, FALSE, FALSE, (prefix + "_v1").c_str());
    HANDLE ii_gate = CreateEventA(nullptr, FALSE, FALSE, (prefix + "_ii").c_str());
    ASSERT_NE(v1_gate, nullptr);
    ASSERT_NE(ii_gate, nullptr);
    const int key = AddII("SLTGATE");
    ASSERT_GT(key, 0);
    ASSERT_TRUE(StartRegistrar("", {{"SELTRA_TEST_GATE", prefix}}, 0));

    // The start-up's V1.0 pass let through; then a broadcast's pass held at
    // its gate, three broadcasts meanwhile.
    const int startup = WaitRecord("gate v1", 15000);
    ASSERT_GE(startup, 0);
    ASSERT_TRUE(SetEvent(v1_gate));
    const int ready = WaitRecord("ready", 15000, static_cast<size_t>(startup) + 1);
    ASSERT_GE(ready, 0);
    ASSERT_TRUE(SendDeviceChange());
    const int gate = WaitRecord("gate v1", 15000, static_cast<size_t>(ready) + 1);
    ASSERT_GE(gate, 0);
    int seen = gate;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SendDeviceChange());
        seen = WaitRecord("devicechange 65535", 5000, static_cast<size_t>(seen) + 1);
        ASSERT_GE(seen, 0);
    }
    ASSERT_TRUE(SetEvent(v1_gate));
    const int first = WaitRecordStarting("v1pass ", 10000, static_cast<size_t>(seen) + 1);
    ASSERT_GE(first, 0);
    const int again = WaitRecord("gate v1", 10000, static_cast<size_t>(first) + 1);
    ASSERT_GE(again, 0) << "the broadcasts made no pass";
    ASSERT_TRUE(SetEvent(v1_gate));
    const int second = WaitRecordStarting("v1pass ", 10000, static_cast<size_t>(again) + 1);
    ASSERT_GE(second, 0);
    // One more only: no pass comes to its gate past the time a pass waits
    // before it (at most a second); the next pass is the one a later
    // broadcast asks for.
    EXPECT_LT(WaitRecord("gate v1", kNoFurtherPassMs, static_cast<size_t>(second) + 1), 0)
        << "a pass more for the broadcasts of the first one";
    ASSERT_TRUE(SendDeviceChange());
    const int probe = WaitRecord("devicechange 65535", 5000, static_cast<size_t>(second) + 1);
    const int third = WaitRecord("gate v1", 10000, static_cast<size_t>(second) + 1);
    ASSERT_GE(probe, 0);
    ASSERT_GE(third, 0);
    EXPECT_GT(third, probe) << "a pass more for the broadcasts of the first one";
    ASSERT_TRUE(SetEvent(v1_gate));
    EXPECT_GE(WaitRecordStarting("v1pass ", 10000, static_cast<size_t>(third) + 1), 0);

    // The II key arrives: taken, held at the gate; the tool's notice of a
    // first PIN change comes meanwhile; the arrival is still counted.
    const size_t from = RecordCount();
    ASSERT_TRUE(ostreltest::IiPlug(key, true));
    const int held = WaitRecord("gate ii", 15000, from);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(NotifyPinChanged(4));
    ASSERT_GE(WaitRecord("pinchanged 4", 5000, static_cast<size_t>(held) + 1), 0);
    ASSERT_TRUE(SetEvent(ii_gate));
    EXPECT_GE(WaitRecord("more 2 0 0", 15000, static_cast<size_t>(held) + 1), 0) << "the arrival was not counted";

    EXPECT_TRUE(StopRegistrar());
    CloseHandle(v1_gate);
    CloseHandle(ii_gate);
}

}  // namespace
