#include "tools/seltra/passes.h"

#include <windows.h>
#include <wincrypt.h>

#include <string.h>

#include <algorithm>
#include <cstddef>

#include "legacy/p11/pkcs11.h"
#include "tools/common/cert_registration.h"
#include "tools/common/dvcsp_api.h"
#include "tools/common/dvcsp_client.h"
#include "tools/common/ii_slot_client.h"
#include "tools/common/ii_slot_record.h"

// Quessar's functions, linked by name as the token manager links them.
extern "C" {
#define SELTRA_DECLARE_LINKED(name, args) CK_RV CK_CALL name args;
CK_EACH_FUNCTION(SELTRA_DECLARE_LINKED)
#undef SELTRA_DECLARE_LINKED
}

namespace {

const uint32_t kV1CountSlots = 8;
const uint32_t kV1MaxSlots = 32;
const uint32_t kV1MaxObjects = 32;
const uint32_t kV1MaxLabel = 64;
const uint32_t kV2EventRoom = 20;
const uint32_t kV2Listener = 2;

class Held {
public:
    explicit Held(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
    ~Held() { LeaveCriticalSection(m_cs); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    CRITICAL_SECTION* m_cs;
};

void KeepFirstError(uint32_t* first, uint32_t rc) {
    if (*first == 0 && rc != 0) {
        *first = rc;
    }
}

// ---- V1.0 ----

// One certificate object of a V1.0 token as the pass read it.
struct V1Entry {
    V1CertKey key;
    std::vector<uint8_t> der;
    CK_SESSION_HANDLE session;
};

// The RSA modulus of the certificate's public key, big-endian without
// leading zero bytes, as crypt32 decodes it; empty when the key is no RSA
// key or the bytes do not decode.
std::vector<uint8_t> CertModulus(const std::vector<uint8_t>& der) {
    std::vector<uint8_t> out;
    PCCERT_CONTEXT ctx =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (ctx == nullptr) {
        return out;
    }
    const CRYPT_BIT_BLOB& key = ctx->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    BYTE* blob = nullptr;
    DWORD blob_len = 0;
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, key.pbData, key.cbData,
                            CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blob_len) &&
        blob_len >= sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) {
        const RSAPUBKEY* rsa = reinterpret_cast<const RSAPUBKEY*>(blob + sizeof(BLOBHEADER));
        const DWORD n = rsa->bitlen / 8;
        if (n > 0 && sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + n <= blob_len) {
            // The blob holds the modulus little-endian; the token big-endian.
            const BYTE* le = blob + sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
            out.assign(le, le + n);
            std::reverse(out.begin(), out.end());
            size_t zeros = 0;
            while (zeros + 1 < out.size() && out[zeros] == 0) {
                ++zeros;
            }
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(zeros));
        }
    }
    if (blob != nullptr) {
        LocalFree(blob);
    }
    CertFreeCertificateContext(ctx);
    return out;
}

// Up to max objects of the template into out; how many (0 when a call
// failed).
CK_ULONG FindV1Objects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* t, CK_ULONG count, CK_OBJECT_HANDLE* out,
                       CK_ULONG max) {
    if (C_FindObjectsInit(session, t, count) != CKR_OK) {
        return 0;
    }
    CK_ULONG n = 0;
    if (C_FindObjects(session, out, max, &n) != CKR_OK || n > max) {
        n = 0;
    }
    C_FindObjectsFinal(session);
    return n;
}

// Key spec 1 when the token holds an RSA public key object of the
// certificate's modulus that may encrypt, else 2.
uint32_t V1KeySpec(CK_SESSION_HANDLE session, const std::vector<uint8_t>& der) {
    std::vector<uint8_t> modulus = CertModulus(der);
    if (modulus.empty()) {
        return AT_SIGNATURE;
    }
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_MODULUS, modulus.data(), static_cast<CK_ULONG>(modulus.size())},
        {CKA_ENCRYPT, &yes, sizeof yes},
    };
    CK_OBJECT_HANDLE found = 0;
    return FindV1Objects(session, t, sizeof t / sizeof t[0], &found, 1) == 1 ? AT_KEYEXCHANGE : AT_SIGNATURE;
}

// The certificate objects of the token behind session, appended to out.
void ReadV1Certificates(CK_SESSION_HANDLE session, const std::string& serial, std::vector<V1Entry>* out) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
    };
    CK_OBJECT_HANDLE objects[kV1MaxObjects];
    const CK_ULONG n = FindV1Objects(session, t, sizeof t / sizeof t[0], objects, kV1MaxObjects);
    std::vector<uint8_t> value(RegistrarPasses::kV1CertBuffer);
    for (CK_ULONG i = 0; i < n; ++i) {
        char label[kV1MaxLabel + 1] = {};
        CK_ATTRIBUTE a[] = {
            {CKA_LABEL, label, kV1MaxLabel},
            {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())},
        };
        // A value or label longer than its buffer is refused by the module
        // (CKR_BUFFER_TOO_SMALL): the object is left out.
        if (C_GetAttributeValue(session, objects[i], a, 2) != CKR_OK || a[0].ulValueLen > kV1MaxLabel ||
            a[1].ulValueLen == 0 || a[1].ulValueLen > value.size()) {
            continue;
        }
        label[a[0].ulValueLen] = 0;
        V1Entry e;
        e.der.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(a[1].ulValueLen));
        if (!IsWholeCertificate(e.der.data(), static_cast<uint32_t>(e.der.size()))) {
            continue;
        }
        DWORD hash_len = static_cast<DWORD>(e.key.sha1.size());
        if (!CryptHashCertificate(0, CALG_SHA1, 0, e.der.data(), static_cast<DWORD>(e.der.size()), e.key.sha1.data(),
                                  &hash_len)) {
            continue;
        }
        e.key.serial = serial;
        e.key.label = label;
        e.session = session;
        out->push_back(std::move(e));
    }
}

std::string TokenSerial(const CK_TOKEN_INFO& info) {
    std::string s(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) {
        s.pop_back();
    }
    return s;
}

// ---- V2.0 ----

DvcspFunctionList* V2Table(void* p) { return static_cast<DvcspFunctionList*>(p); }

// A deletion's answer as a store error to keep.
uint32_t DeleteProviderCertsResult(uint32_t key_spec, const char* container_name, const char* provider_name) {
    return static_cast<uint32_t>(DeleteProviderCerts(key_spec, container_name, provider_name));
}

}  // namespace

int32_t DeleteProviderCerts(uint32_t key_spec, const char* container_name, const char* provider_name) {
    if (provider_name == nullptr) {
        return -1;
    }
    return DeleteProviderCertificates(key_spec, container_name, provider_name) == 0 ? 0 : -1;
}

uint32_t RegisterCert(const uint8_t* der, uint32_t length, uint32_t key_spec, const char* friendly_name,
                      const char* container_name, const char* provider_name) {
    return RegisterCertificate(der, length, key_spec, container_name, provider_name, friendly_name);
}

uint32_t RemoveRegistrarRegistrations() {
    static const char* const kProviders[] = {SELTRA_V1_PROVIDER_NAME, DVCSP_PROVIDER_NAME, II_PROVIDER_NAME};
    uint32_t first = 0;
    for (const char* provider : kProviders) {
        KeepFirstError(&first, DeleteProviderCertsResult(AT_SIGNATURE, nullptr, provider));
        KeepFirstError(&first, DeleteProviderCertsResult(AT_KEYEXCHANGE, nullptr, provider));
    }
    return first;
}

RegistrarPasses::RegistrarPasses(PassHooks* hooks) : m_hooks(hooks), m_v2_table(new DvcspFunctionList()) {
    for (Gen& g : m_gen) {
        InitializeCriticalSection(&g.lock);
        g.count = RegistrarCount{0, 0, 0};
        g.store_error = 0;
        g.ii_keys = 0;
    }
}

RegistrarPasses::~RegistrarPasses() {
    for (unsigned long s : m_v1_sessions) {
        C_CloseSession(s);
    }
    delete V2Table(m_v2_table);
    for (Gen& g : m_gen) {
        DeleteCriticalSection(&g.lock);
    }
}

RegistrarCount RegistrarPasses::Count(RegistrarGeneration generation) const {
    Gen& g = const_cast<Gen&>(m_gen[generation]);
    Held held(&g.lock);
    return g.count;
}

uint32_t RegistrarPasses::LastStoreError(RegistrarGeneration generation) const {
    Gen& g = const_cast<Gen&>(m_gen[generation]);
    Held held(&g.lock);
    return g.store_error;
}

RegistrarPasses::Tell RegistrarPasses::CountKeys(Gen& g, uint32_t keys, bool clear_flags, RegistrarCount* told) {
    *told = g.count;
    Tell tell = kTellNothing;
    if (keys > g.count.keys) {
        tell = kTellMore;
    } else if (keys < g.count.keys) {
        tell = kTellFewer;
    }
    if (clear_flags || tell != kTellNothing) {
        g.count.customers = 0;
        g.count.enterprises = 0;
    }
    g.count.keys = keys;
    return tell;
}

void RegistrarPasses::TellHooks(RegistrarGeneration generation, Tell tell, const RegistrarCount& told) {
    if (m_hooks == nullptr) {
        return;
    }
    if (tell == kTellMore) {
        m_hooks->MoreKeys(generation, told.customers, told.enterprises);
    } else if (tell == kTellFewer) {
        m_hooks->FewerKeys(generation);
    }
}

// ---- V1.0 ----

uint32_t RegistrarPasses::RunV1Pass() {
    Tell tell = kTellNothing;
    RegistrarCount told{};
    uint32_t rc = 0;
    {
        Gen& g = m_gen[kRegV1];
        Held held(&g.lock);
        CK_ULONG present = 0;
        rc = C_GetSlotList(CK_TRUE, nullptr, &present);
        if (rc != CKR_OK) {
            return rc;
        }
        rc = V1Register();
        // The V1.0 flags outlive a pass that finds as many keys as before.
        tell = CountKeys(g, static_cast<uint32_t>(std::min<CK_ULONG>(present, kV1CountSlots)), false, &told);
    }
    TellHooks(kRegV1, tell, told);
    return rc;
}

// With the V1.0 lock held.
uint32_t RegistrarPasses::V1Register() {
    Gen& g = m_gen[kRegV1];
    g.store_error = 0;
    for (unsigned long s : m_v1_sessions) {
        C_CloseSession(s);
    }
    m_v1_sessions.clear();

    CK_SLOT_ID slots[kV1MaxSlots];
    CK_ULONG n = kV1MaxSlots;
    CK_RV rv = C_GetSlotList(CK_TRUE, slots, &n);
    if (rv != CKR_OK) {
        // The registrations and the list stay as the last pass left them.
        OutputDebugStringA("C_GetSlotList:fail get count\n");
        return static_cast<uint32_t>(rv);
    }
    std::vector<V1Entry> entries;
    for (CK_ULONG i = 0; i < n && i < kV1MaxSlots; ++i) {
        CK_SESSION_HANDLE session = 0;
        if (C_OpenSession(slots[i], CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
            continue;
        }
        m_v1_sessions.push_back(session);
        CK_TOKEN_INFO info;
        memset(&info, 0, sizeof info);
        if (C_GetTokenInfo(slots[i], &info) != CKR_OK || (info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0) {
            continue;
        }
        ReadV1Certificates(session, TokenSerial(info), &entries);
    }

    std::vector<V1CertKey> current;
    current.reserve(entries.size());
    for (const V1Entry& e : entries) {
        current.push_back(e.key);
    }
    if (current.empty()) {
        KeepFirstError(&g.store_error, DeleteProviderCertsResult(AT_SIGNATURE, nullptr, SELTRA_V1_PROVIDER_NAME));
        KeepFirstError(&g.store_error, DeleteProviderCertsResult(AT_KEYEXCHANGE, nullptr, SELTRA_V1_PROVIDER_NAME));
        m_v1_list.clear();
        return 0;
    }
    V1PassPlan plan = PlanV1Pass(m_v1_list, current);
    for (const std::string& label : plan.delete_labels) {
        KeepFirstError(&g.store_error,
                       DeleteProviderCertsResult(AT_SIGNATURE, label.c_str(), SELTRA_V1_PROVIDER_NAME));
        KeepFirstError(&g.store_error,
                       DeleteProviderCertsResult(AT_KEYEXCHANGE, label.c_str(), SELTRA_V1_PROVIDER_NAME));
    }
    std::vector<V1CertKey> failed;
    for (size_t index : plan.register_entries) {
        const V1Entry& e = entries[index];
        const uint32_t spec = V1KeySpec(e.session, e.der);
        const uint32_t len = static_cast<uint32_t>(e.der.size());
        const uint32_t r =
            RegisterCert(e.der.data(), len, spec, nullptr, e.key.label.c_str(), SELTRA_V1_PROVIDER_NAME);
        if (r != 0) {
            KeepFirstError(&g.store_error, r);
            failed.push_back(e.key);
            continue;
        }
        if (g.count.customers == 0) {
            g.count.customers = IsCustomersCert(e.der.data(), len) ? 1 : 0;
        }
        if (g.count.enterprises == 0) {
            g.count.enterprises = IsEnterprisesCert(e.der.data(), len) ? 1 : 0;
        }
    }
    // An entry whose registration failed is left out of the list, so that
    // the next pass registers it again.
    m_v1_list.clear();
    for (const V1CertKey& k : plan.list) {
        if (std::find(failed.begin(), failed.end(), k) == failed.end()) {
            m_v1_list.push_back(k);
        }
    }
    return 0;
}

// ---- V2.0 ----

uint32_t RegistrarPasses::BindV2() {
    Held held(&m_gen[kRegV2].lock);
    DvcspFunctionList* t = V2Table(m_v2_table);
    memset(t, 0, sizeof *t);
    uint32_t rc = LoadDvcspFunctionList(t);
    if (rc != 0) {
        return rc;
    }
    if (t->SlotList == nullptr || t->Lock == nullptr) {
        memset(t, 0, sizeof *t);
        return DVCSP_RC_NOT_SUPPORTED;
    }
    uint32_t n = 0;
    return t->SlotList(nullptr, &n);
}

uint32_t RegistrarPasses::PollV2Event(uint8_t* changed) {
    *changed = 0;
    DvcspWaitSlotEventFn wait = nullptr;
    {
        Held held(&m_gen[kRegV2].lock);
        wait = V2Table(m_v2_table)->WaitSlotEvent;
    }
    if (wait == nullptr) {
        return DVCSP_RC_NOT_SUPPORTED;
    }
    DvcspSlotInfo records[kV2EventRoom];
    memset(records, 0, sizeof records);
    uint32_t count = kV2EventRoom;
    return wait(0, kV2Listener, changed, records, &count);
}

uint32_t RegistrarPasses::RunV2Pass() {
    Tell tell = kTellNothing;
    RegistrarCount told{};
    uint32_t rc = 0;
    {
        Gen& g = m_gen[kRegV2];
        Held held(&g.lock);
        DvcspFunctionList* t = V2Table(m_v2_table);
        if (t->Lock == nullptr && (rc = BindV2()) != 0) {  // the lock is recursive
            return rc;
        }
        rc = t->Lock(0);
        if (rc != 0) {
            return rc;
        }
        uint32_t keys = 0;
        rc = V2Register(&keys);
        t->Unlock(0);
        if (rc == 0) {
            tell = CountKeys(g, keys, true, &told);
        }
    }
    TellHooks(kRegV2, tell, told);
    return rc;
}

// With the V2.0 lock and the library's device lock held.
uint32_t RegistrarPasses::V2Register(uint32_t* keys) {
    Gen& g = m_gen[kRegV2];
    DvcspFunctionList* t = V2Table(m_v2_table);
    g.store_error = 0;
    KeepFirstError(&g.store_error, DeleteProviderCertsResult(AT_SIGNATURE, nullptr, DVCSP_PROVIDER_NAME));
    KeepFirstError(&g.store_error, DeleteProviderCertsResult(AT_KEYEXCHANGE, nullptr, DVCSP_PROVIDER_NAME));

    uint32_t n = 0;
    uint32_t rc = t->SlotList(nullptr, &n);
    if (rc != 0) {
        return rc;
    }
    // Every id the library lists is read (it may refuse a shorter array);
    // the first kDvcspMaxSlots of them are followed.
    n = std::min(n, kDvcspMaxListedSlots);
    std::vector<uint32_t> ids(std::max<uint32_t>(n, 1));
    uint32_t listed = n;
    rc = t->SlotList(ids.data(), &listed);
    if (rc != 0) {
        return rc;
    }
    n = std::min({n, listed, kDvcspMaxSlots});
    // Flags and names move to the object only when the whole pass worked.
    // A container is classified by its first certificate registered while
    // either flag is 0, unless an earlier pass or this one saw its name.
    // A flag once set stays for the pass: no certificate is both a bank
    // customer's and an enterprise's, so a later container must not take
    // back what an earlier one showed.
    uint32_t customers = g.count.customers, enterprises = g.count.enterprises;
    std::vector<std::string> names;
    std::vector<std::string> known = m_v2_names;
    *keys = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t slot = ids[k];
        DvcspSlotInfo info;
        memset(&info, 0, sizeof info);
        if ((rc = t->GetSlotInfo(slot, &info)) != 0) {
            return rc;
        }
        if (info.present == 0) {
            continue;
        }
        if ((rc = t->Connect(slot, DVCSP_CONNECT_MODE)) != 0) {
            return rc;
        }
        ++*keys;
        DvcspTokenFields token;
        if ((rc = ReadDvcspTokenFields(*t, slot, &token)) != 0) {
            return rc;
        }
        if ((token.flags & DVCSP_TOKEN_INITIALIZED) == 0 || (token.flags & DVCSP_TOKEN_PIN_TO_BE_CHANGED) != 0) {
            continue;
        }
        uint32_t count = 0;
        if ((rc = t->EnumContainers(slot, nullptr, &count)) != 0) {
            return rc;
        }
        // At most kDvcspMaxContainers records; the buffer grows with the
        // largest count any key gave, and the library is told the room it
        // has, not what it said first. A key that lists more stays counted:
        // what the library writes into the room is registered, and when it
        // refuses the room the key's containers are left out and the pass
        // goes on with the other keys.
        const bool over_room = count > kDvcspMaxContainers;
        count = std::min(count, kDvcspMaxContainers);
        const uint64_t room_bytes = static_cast<uint64_t>(count) * sizeof(DvcspContainerInfo);
        if (m_v2_rows.size() < room_bytes) {
            m_v2_rows.assign(static_cast<size_t>(room_bytes), 0);
        }
        const uint32_t room = static_cast<uint32_t>(m_v2_rows.size() / sizeof(DvcspContainerInfo));
        DvcspContainerInfo* rows = reinterpret_cast<DvcspContainerInfo*>(m_v2_rows.data());
        uint32_t filled = room;
        if (count > 0 && (rc = t->EnumContainers(slot, rows, &filled)) != 0) {
            if (!over_room) {
                return rc;
            }
            continue;
        }
        count = count > 0 ? std::min(filled, room) : 0;
        // A record's place in the array is its container's index; byte 64
        // is the library's own.
        for (uint32_t i = 0; i < count; ++i) {
            DvcspContainerInfo row = rows[i];
            row.name[sizeof row.name - 1] = 0;
            if (row.name[0] == 0) {
                continue;
            }
            const std::string name(row.name);
            names.push_back(name);
            const struct {
                uint8_t flag;
                uint32_t spec;
            } pairs[] = {{row.exch_cert, AT_KEYEXCHANGE}, {row.sig_cert, AT_SIGNATURE}};
            for (const auto& p : pairs) {
                if (p.flag == 0) {
                    continue;
                }
                uint32_t len = 0;
                if ((rc = t->ReadCert(slot, i, p.spec, nullptr, &len)) != 0) {
                    return rc;
                }
                if (len == 0 || len > kMaxCertificateBytes) {
                    continue;
                }
                std::vector<uint8_t> der(len);
                if ((rc = t->ReadCert(slot, i, p.spec, der.data(), &len)) != 0) {
                    return rc;
                }
                // A second answer of 0 bytes is left out as the first.
                if (len == 0 || len > der.size()) {
                    continue;
                }
                der.resize(len);
                const uint32_t r = RegisterCert(der.data(), len, p.spec, nullptr, name.c_str(), DVCSP_PROVIDER_NAME);
                KeepFirstError(&g.store_error, r);
                if (r != 0) {
                    continue;
                }
                if ((customers == 0 || enterprises == 0) &&
                    std::find(known.begin(), known.end(), name) == known.end()) {
                    if (customers == 0) {
                        customers = IsCustomersCert(der.data(), len) ? 1 : 0;
                    }
                    if (enterprises == 0) {
                        enterprises = IsEnterprisesCert(der.data(), len) ? 1 : 0;
                    }
                    known.push_back(name);
                }
            }
        }
    }
    g.count.customers = customers;
    g.count.enterprises = enterprises;
    m_v2_names.swap(names);
    return 0;
}

// ---- II ----

uint32_t RegistrarPasses::RunIIPass(IISlotTable* table) {
    if (table == nullptr) {
        return 0;
    }
    Tell tell = kTellNothing;
    RegistrarCount told{};
    uint32_t failed = 0;
    {
        Gen& g = m_gen[kRegII];
        Held held(&g.lock);
        g.store_error = 0;
        for (IISlotRecord& r : table->records) {
            // The state is taken and the record refreshed under the device
            // lock, which the event side holds while it writes states: an
            // event lands before the take or after the refresh, never lost
            // in between.
            if (IILock(0) != 0) {
                ++failed;
                continue;
            }
            volatile LONG* state = reinterpret_cast<volatile LONG*>(&r.state);
            const uint32_t taken = static_cast<uint32_t>(InterlockedCompareExchange(state, 0, 0));
            if (taken == kIIStateNone) {
                IIUnlock(0);
                continue;
            }
            // Counted now; a refresh that fails leaves the record "changed",
            // so that the next pass reads it again without counting it again.
            InterlockedExchange(state, static_cast<LONG>(kIIStateChanged));
            if (taken == kIIStateInserted) {
                ++g.ii_keys;
            } else if (taken == kIIStateRemoved) {
                --g.ii_keys;
            }
            if (!ReadSlotRecordII(&r)) {
                ++failed;
            }
            KeepFirstError(&g.store_error, r.store_error);
            if (r.pin_change_state == 1) {
                for (const IICertCacheEntry& e : r.cert_cache) {
                    if (g.count.customers == 0 && e.customers != 0) {
                        g.count.customers = 1;
                    }
                    if (g.count.enterprises == 0 && e.enterprises != 0) {
                        g.count.enterprises = 1;
                    }
                }
            }
            IIUnlock(0);
        }
        tell = CountKeys(g, static_cast<uint32_t>(std::max<int32_t>(g.ii_keys, 0)), true, &told);
    }
    TellHooks(kRegII, tell, told);
    return failed;
}
