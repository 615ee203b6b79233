// What the older tokens' provider's key, hash, signature and data entry
// points share: the call's view of its provider context, the key and hash
// objects with their sets of live handles, and the token's RSA operations
// on a container's key pair.
//
// Key and hash objects are not tied to a context: they live from their
// creating call to their destroy call. A handle is good only while its
// object is in the live set of its kind and carries its kind's tag; a
// destroyed handle is refused. One object must not be used by two threads
// at once (the data-cipher context it owns is not locked).
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <stdint.h>

#include <vector>

#include "legacy/prov/prov_block_engine.h"
#include "legacy/prov/prov_derive.h"
#include "legacy/prov/prov_digest_info.h"
#include "legacy/xc/xc_api.h"
#include "legacy/xc/xc_rsa_blob.h"

// ---- Answers ----

// Sets the last error and answers FALSE: every FALSE of the provider
// carries a last error.
inline BOOL ProvFail(uint32_t code) {
    SetLastError(code);
    return FALSE;
}

// An output pointer the provider refuses: null or (pointer)-1.
inline bool ProvBadOut(const void* p) {
    return p == nullptr || p == reinterpret_cast<const void*>(static_cast<intptr_t>(-1));
}

// Answers size bytes of data by the output rule (a null out asks the
// size, a short one learns it with ERROR_MORE_DATA): TRUE, or FALSE with
// the last error.
BOOL ProvAnswer(const void* data, uint32_t size, BYTE* out, DWORD* outLen);

// Reverses length bytes in place (RSA data crosses the provider's
// interface little-endian and the token big-endian).
inline void ProvReverse(uint8_t* data, uint32_t length) {
    for (uint32_t i = 0, j = length; i + 1 < j; ++i, --j) {
        const uint8_t t = data[i];
        data[i] = data[j - 1];
        data[j - 1] = t;
    }
}

// ---- The call's context ----

// What a key or hash entry point needs of its provider context, copied
// under the provider lock; the calls that follow run without it (the XC
// API checks its own handles, and the PIN dialog may open).
struct ProvCallContext {
    XcKeyHandle key;              // the context's token
    XcContainerHandle container;  // the context's container, 0 for a verify context
    int32_t position;             // the context's key position
    uint32_t silent;              // the context's CRYPT_SILENT
};

// kProvOk with *out filled, or kProvNteBadUid for a handle that is not a
// live context or whose key record was disconnected.
uint32_t ProvContextForCall(HCRYPTPROV hProv, ProvCallContext* out);
// True for a live context, whether or not its key record is still
// connected: what freeing an object of the context needs.
bool ProvContextLive(HCRYPTPROV hProv);

// After a certificate write: the key record at position checks its
// certificates for a customer's again at its next connection.
void ProvForgetCustomerCheck(int32_t position);

// The context's CRYPT_SILENT for the XC calls this thread makes in the
// scope (the login step shows no PIN dialog while it is set).
class ProvCallSilence {
public:
    explicit ProvCallSilence(uint32_t silent);
    ~ProvCallSilence();
    ProvCallSilence(const ProvCallSilence&) = delete;
    ProvCallSilence& operator=(const ProvCallSilence&) = delete;

private:
    uint32_t saved_;
};

// ---- Key objects ----

enum : uint32_t {
    kProvKeyTag = 0x594B4344u,   // "DCKY"
    kProvHashTag = 0x48484344u,  // "DCHH"
    kProvCryptExport = 4,        // CRYPT_EXPORT, the one permission the provider tests
    kProvKeySpecExchange = 1,    // XcKeySpec: the container's exchange key pair
    kProvKeySpecSignature = 2,   // XcKeySpec: the container's signature key pair
    kProvKeySpec2048 = 0x08000000u,
    kProvRsaMaxBytes = 256,      // the token's longest modulus: its own keys' operations
    // The longest modulus of the software operations on a stored public
    // key: every key a PUBLICKEYBLOB imports (up to 4096 bits).
    kProvSoftRsaMaxBytes = kXcRsaPartMax,
};

// A key object: a key pair of the context's container (its public key and
// key spec; the private key stays on the token) or a session key whose
// bytes live here.
struct ProvKey {
    uint32_t tag;
    uint32_t algId;         // 0xA400 or 0x2400 for key pairs; the symmetric id
    uint32_t blockBits;     // RSA: modulus bits
    uint32_t ivBits;
    uint8_t iv[kProvCipherBlockMax];
    uint32_t padding;       // 1 = PKCS#5 for block ciphers, 0 for RSA
    uint32_t mode;          // KP_MODE; 0 for RSA and RC4
    uint32_t modeBits;
    uint32_t permissions;
    uint32_t saltBits;      // 0 or 88
    bool hasSalt;           // the salt buffer exists
    uint8_t salt[kProvSaltBytes];
    // Symmetric: key bits, key bytes = keyBits / 8. Key pair: the byte
    // length of the stored DER RSAPublicKey (KP_KEYLEN answers it).
    uint32_t keyBits;
    std::vector<uint8_t> keyBytes;  // session key bytes, or the DER RSAPublicKey
    uint32_t effectiveBits;         // RC2
    uint32_t xcSpec;                // key pairs: XcKeySpec (1 or 2, top byte carried), 0 else
    XcContainerHandle container;    // key pairs: the container the pair was read from
    ProvCipherContext* cipher;      // data-cipher context from the first CPEncrypt/CPDecrypt, or null
};

// A new zeroed key object in the live set (its handle is its address), or
// null when memory runs out.
ProvKey* ProvNewKey();
// The live key object of h, or null (NTE_BAD_KEY).
ProvKey* ProvFindKey(HCRYPTKEY h);
// Takes the object out of the live set, wipes its key bytes, salt, IV and
// data-cipher context and frees it. Null does nothing.
void ProvDeleteKey(ProvKey* key);
// Ends and frees the key's data-cipher context, if any.
void ProvEndCipher(ProvKey* key);

inline bool ProvIsRsaAlg(uint32_t algId) {
    return algId == 0xA400 || algId == 0x2400;
}

// ---- Hash objects ----

// A hash object: MD2, MD5 or SHA-1 in software, or CALG_SSL3_SHAMD5 with a
// value only (set through HP_HASHVAL).
struct ProvHash {
    uint32_t tag;
    uint32_t algId;
    void* digest;         // the running digest (owned by the hash code), null once finished or for SSL3_SHAMD5
    bool hasDigest;       // the algorithm has a software digest
    bool gotData;         // data or a key was hashed, or the value was set
    uint32_t valueBytes;  // the hash length
    uint8_t value[36];    // the hash value once finished
    bool finished;
    HCRYPTPROV owner;     // the context that made it: only that context destroys it
};

// A new zeroed hash object in the live set, or null when memory runs out.
ProvHash* ProvNewHash();
// The live hash object of h, or null (NTE_BAD_HASH).
ProvHash* ProvFindHash(HCRYPTHASH h);
// Takes the object out of the live set, frees its digest and frees it.
// Null does nothing.
void ProvDeleteHash(ProvHash* hash);

// Finishes the hash as every consumer of a hash does: a running digest is
// finalised into the value and the hash marked finished. kProvOk when the
// hash is finished afterwards, else kProvNteBadHashState.
uint32_t ProvFinishHash(ProvHash* hash);
// Frees the running digest (hash code's own; ProvDeleteHash calls it).
void ProvDropDigest(ProvHash* hash);

// ---- The token's RSA operations ----

// The RSA operations of a container's key pair on the token. Input and
// output are big-endian; the token applies PKCS#1 itself (type 1 for the
// private encryption, type 2 for the public one). out has room for
// kProvRsaMaxBytes. Each returns the output length, or -1 on any XC error
// (*xcError, if given, the XC code). Verify checks a PKCS#1 signature of
// data on the token. The provider's own verification and public
// encryption run in software on the key object's stored public key.
class ProvTokenRsa {
public:
    ProvTokenRsa(XcContainerHandle container, uint32_t xcSpec) : container_(container), spec_(xcSpec) {}

    int PublicEncrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* xcError = nullptr) const;
    int PrivateEncrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* xcError = nullptr) const;
    int PrivateDecrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* xcError = nullptr) const;
    bool Verify(const uint8_t* data, uint32_t length, const uint8_t* signature, uint32_t signatureLength,
                uint32_t* xcError = nullptr) const;

    // The container's DER RSAPublicKey of this key pair (XC_ReadRSAPubKey),
    // false when it cannot be read.
    bool ReadPublicKey(std::vector<uint8_t>* der, uint32_t* xcError = nullptr) const;

private:
    XcContainerHandle container_;
    uint32_t spec_;
};

// PKCS#1 type 2 encryption of length bytes of in, in software, under the
// DER RSAPublicKey der (a key object's stored public key); the big-endian
// result, the modulus length, into out (room for kProvSoftRsaMaxBytes). The
// length, or -1 when the key does not decode or the data does not fit.
int ProvSoftPublicEncrypt(const std::vector<uint8_t>& der, const uint8_t* in, uint32_t length, uint8_t* out);
