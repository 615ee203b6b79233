// The older tokens' provider's key and hash objects (their live sets) and
// the token's RSA operations on a container's key pair.
#include "legacy/prov/prov_objects.h"

#include <string.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <new>
#include <set>

#include "legacy/prov/prov_codes.h"

namespace {

// The live key and hash objects, under their own lock: objects are not
// tied to a context, so the provider lock does not cover them.
struct ObjectSets {
    // Created once by Sets() and never freed, so the lock and both sets stay usable for the life
    // of the process.
    CRITICAL_SECTION lock;
    std::set<const void*> keys;
    std::set<const void*> hashes;
};

ObjectSets& Sets() {
    // A function-local static initializer runs once even when first calls race, so the critical
    // section is initialised exactly once before any use.
    static ObjectSets* sets = [] {
        ObjectSets* s = new ObjectSets();
        InitializeCriticalSection(&s->lock);
        return s;
    }();
    return *sets;
}

// Holds the sets' lock for one scope; Find, Register and Unregister each take it, so it is never
// held across an XC call.
class SetsLock {
public:
    SetsLock() { EnterCriticalSection(&Sets().lock); }
    ~SetsLock() { LeaveCriticalSection(&Sets().lock); }
};

// Accepts a handle only when its address is in the live set and the object carries the expected
// tag; the lookup precedes any read through the pointer.
template <typename T>
T* Find(const std::set<const void*>& live, uintptr_t h, uint32_t tag) {
    const void* p = reinterpret_cast<const void*>(h);
    SetsLock lock;
    if (p == nullptr || live.count(p) == 0) {
        return nullptr;
    }
    T* object = static_cast<T*>(const_cast<void*>(p));
    return object->tag == tag ? object : nullptr;
}

template <typename T>
T* Register(std::set<const void*>* live, uint32_t tag) {
    T* object = new (std::nothrow) T();
    if (object == nullptr) {
        return nullptr;
    }
    object->tag = tag;
    SetsLock lock;
    // If the insertion throws, the new object is freed and null returned, so callers see one null
    // answer for every allocation failure.
    try {
        live->insert(object);
    } catch (...) {
        delete object;
        return nullptr;
    }
    return object;
}

template <typename T>
bool Unregister(std::set<const void*>* live, T* object) {
    SetsLock lock;
    // True only for the call that actually removed the object, so of two deletes of one handle
    // only the first frees it.
    return live->erase(object) != 0;
}

// The XC calls take only the low byte of the spec: 0x08000002, a signature spec with
// kProvKeySpec2048 set, becomes 2.
uint32_t Low(uint32_t spec) {
    return spec & 0xFF;
}

}  // namespace

ProvKey* ProvNewKey() {
    return Register<ProvKey>(&Sets().keys, kProvKeyTag);
}

ProvKey* ProvFindKey(HCRYPTKEY h) {
    return Find<ProvKey>(Sets().keys, static_cast<uintptr_t>(h), kProvKeyTag);
}

void ProvEndCipher(ProvKey* key) {
    if (key == nullptr || key->cipher == nullptr) {
        return;
    }
    ProvCipherEnd(key->cipher);
    delete key->cipher;
    key->cipher = nullptr;
}

void ProvDeleteKey(ProvKey* key) {
    if (key == nullptr || !Unregister(&Sets().keys, key)) {
        return;
    }
    // Teardown runs only after the object has left the set, so no later Find returns it.
    ProvEndCipher(key);
    if (!key->keyBytes.empty()) {
        SecureZeroMemory(key->keyBytes.data(), key->keyBytes.size());
    }
    SecureZeroMemory(key->salt, sizeof(key->salt));
    SecureZeroMemory(key->iv, sizeof(key->iv));
    key->tag = 0;
    delete key;
}

ProvHash* ProvNewHash() {
    return Register<ProvHash>(&Sets().hashes, kProvHashTag);
}

ProvHash* ProvFindHash(HCRYPTHASH h) {
    return Find<ProvHash>(Sets().hashes, static_cast<uintptr_t>(h), kProvHashTag);
}

void ProvDeleteHash(ProvHash* hash) {
    if (hash == nullptr || !Unregister(&Sets().hashes, hash)) {
        return;
    }
    ProvDropDigest(hash);
    SecureZeroMemory(hash->value, sizeof(hash->value));
    hash->tag = 0;
    delete hash;
}

// ---- The token's RSA operations ----

namespace {

// Stores the raw XC code when asked; Verify passes length 0, so its success is 0 and failure -1.
int Result(uint32_t rc, uint32_t length, uint32_t* xcError) {
    if (xcError != nullptr) {
        *xcError = rc;
    }
    return rc == kXcOk ? static_cast<int>(length) : -1;
}

}  // namespace

int ProvTokenRsa::PublicEncrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* xcError) const {
    // n starts as the room in out, kProvRsaMaxBytes (256), and the token replaces it with the
    // bytes written.
    uint32_t n = kProvRsaMaxBytes;
    const uint32_t rc = XC_RSAEncrypt(container_, in, length, out, &n, Low(spec_));
    return Result(rc, n, xcError);
}

int ProvTokenRsa::PrivateEncrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* xcError) const {
    uint32_t n = kProvRsaMaxBytes;
    const uint32_t rc = XC_RSASign(container_, in, length, out, &n, Low(spec_));
    return Result(rc, n, xcError);
}

int ProvTokenRsa::PrivateDecrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* xcError) const {
    uint32_t n = kProvRsaMaxBytes;
    const uint32_t rc = XC_RSADecrypt(container_, in, length, out, &n, Low(spec_));
    return Result(rc, n, xcError);
}

bool ProvTokenRsa::Verify(const uint8_t* data, uint32_t length, const uint8_t* signature, uint32_t signatureLength,
                          uint32_t* xcError) const {
    return Result(XC_RSAVerify(container_, data, length, signature, signatureLength, Low(spec_)), 0, xcError) == 0;
}

bool ProvTokenRsa::ReadPublicKey(std::vector<uint8_t>* der, uint32_t* xcError) const {
    uint32_t length = 0;
    // The first call, with no buffer, asks the length; a reported 0 or more than 4096 bytes is
    // refused before anything is allocated.
    uint32_t rc = XC_ReadRSAPubKey(container_, nullptr, &length, Low(spec_));
    if (rc == kXcOk && (length == 0 || length > 4096)) {
        rc = kXcFailed;
    }
    if (rc == kXcOk) {
        der->assign(length, 0);
        rc = XC_ReadRSAPubKey(container_, der->data(), &length, Low(spec_));
        if (rc == kXcOk) {
            der->resize(length);
        }
    }
    if (xcError != nullptr) {
        *xcError = rc;
    }
    return rc == kXcOk;
}

// ---- Answers and software RSA ----

BOOL ProvAnswer(const void* data, uint32_t size, BYTE* out, DWORD* outLen) {
    uint32_t have = *outLen;
    bool write = false;
    const uint32_t rc = ProvOutputRule(out, &have, size, &write);
    *outLen = have;
    if (rc != kProvOk) {
        return ProvFail(rc);
    }
    if (write && size > 0) {
        memcpy(out, data, size);
    }
    return TRUE;
}

int ProvSoftPublicEncrypt(const std::vector<uint8_t>& der, const uint8_t* in, uint32_t length, uint8_t* out) {
    const unsigned char* p = der.data();
    EVP_PKEY* pkey = der.empty() ? nullptr : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (pkey == nullptr) {
        return -1;
    }
    int result = -1;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    size_t outLen = kProvSoftRsaMaxBytes;
    // The first encrypt, with null output, only sizes the result, which must fit
    // kProvSoftRsaMaxBytes before the second one writes into out.
    if (pctx != nullptr && EVP_PKEY_encrypt_init(pctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(pctx, nullptr, &outLen, in, length) == 1 && outLen <= kProvSoftRsaMaxBytes &&
        EVP_PKEY_encrypt(pctx, out, &outLen, in, length) == 1) {
        result = static_cast<int>(outLen);
    }
    // EVP_PKEY_CTX_free accepts null, so every failure above reaches the same cleanup.
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(pkey);
    return result;
}
