// Ciphers through PKCS#11: DES and triple DES (ECB, CBC, CBC with PKCS#5
// padding) in software, the two vendor block ciphers on the token, RSA
// encryption with a public key in software and decryption with the
// token's private key; secret-key generation, key wrapping and
// unwrapping, and digests of secret keys.
#define QUESSAR_BUILD
#include <string.h>

#include <vector>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/os_random.h"
#include "legacy/p11/p11_cipher_util.h"
#include "legacy/p11/p11_mechanisms.h"
#include "legacy/p11/p11_module.h"
#include "legacy/pklib/pklib_objects.h"

#ifndef CKR_KEY_INDIGESTIBLE
// Result codes the included PKCS#11 headers may lack. Each is defined only where the headers have
// no value of their own.
#define CKR_KEY_INDIGESTIBLE 0x00000067UL
#endif
#ifndef CKR_KEY_NOT_WRAPPABLE
#define CKR_KEY_NOT_WRAPPABLE 0x00000069UL
#endif
#ifndef CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT
#define CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT 0x000000F2UL
#endif
#ifndef CKR_WRAPPED_KEY_INVALID
#define CKR_WRAPPED_KEY_INVALID 0x00000110UL
#endif
#ifndef CKR_WRAPPING_KEY_HANDLE_INVALID
#define CKR_WRAPPING_KEY_HANDLE_INVALID 0x00000113UL
#endif

namespace {

// The two vendor secret-key types. A keys take 16 value bytes and B keys 32, both in KeyValue and
// in key generation.
const uint32_t kVendorKeyA = 0x80000001u;
const uint32_t kVendorKeyB = 0x80000002u;
// Secret key types whose unwrapped value takes CKA_VALUE_LEN bytes, or all
// deciphered bytes without it: the generic secret and the types that have
// no engine here (RC2, RC4, CAST, CAST3, CAST128, RC5).
const uint32_t kVariableSecretTypes[] = {CKK_GENERIC_SECRET, 0x11, 0x12, 0x16, 0x17, 0x18, 0x19};

// DES and triple DES run in software through SoftCrypto. The two vendor engines run on the token
// through PKLib_SymEncrypt and PKLib_SymDecrypt.
enum Engine { kEngineDes, kEngineDes3, kEngineVendorA, kEngineVendorB };

// One block mechanism. block is its size in bytes, cbc means it takes a one-block IV and chains,
// and pad means PKCS#5 padding.
struct BlockMechanism {
    CK_MECHANISM_TYPE type;
    Engine engine;
    uint32_t block;
    bool cbc;
    bool pad;
};

// The vendor A ECB-with-padding row has pad without cbc, which SinglePart answers with
// CKR_MECHANISM_INVALID in both directions.
const BlockMechanism kBlockMechanisms[] = {
    {CKM_DES_ECB, kEngineDes, 8, false, false},
    {CKM_DES_CBC, kEngineDes, 8, true, false},
    {CKM_DES_CBC_PAD, kEngineDes, 8, true, true},
    {CKM_DES3_ECB, kEngineDes3, 8, false, false},
    {CKM_DES3_CBC, kEngineDes3, 8, true, false},
    {CKM_DES3_CBC_PAD, kEngineDes3, 8, true, true},
    {kCkmVendorAEcb, kEngineVendorA, 16, false, false},
    {kCkmVendorACbc, kEngineVendorA, 16, true, false},
    {kCkmVendorACbcPad, kEngineVendorA, 16, true, true},
    {kCkmVendorAEcbPad, kEngineVendorA, 16, false, true},
    {kCkmVendorBEcb, kEngineVendorB, 16, false, false},
    {kCkmVendorBCbc, kEngineVendorB, 16, true, false},
    {kCkmVendorBCbcPad, kEngineVendorB, 16, true, true},
};

// Null for RSA and for any mechanism not in the table; callers test IsRsa first or treat null as
// invalid.
const BlockMechanism* FindBlockMechanism(CK_MECHANISM_TYPE m) {
    for (const BlockMechanism& b : kBlockMechanisms) {
        if (b.type == m) {
            return &b;
        }
    }
    return nullptr;
}

bool IsRsa(CK_MECHANISM_TYPE m) {
    return m == CKM_RSA_PKCS || m == CKM_RSA_X_509;
}

// CipherCall, C_DigestKey, C_WrapKey and C_UnwrapKey end an operation state only while the slot
// still has a token context.
bool SessionAlive(const P11SessionFrame& f) {
    return f.slot->context != nullptr;
}

// The key's value, checked against what the engine takes.
CK_RV KeyValue(const BlockMechanism& bm, const P11Object& key, std::vector<uint8_t>* value) {
    // A missing CKA_VALUE counts as length 0, which fails every engine's check before v is read.
    const P11Attribute* v = key.Find(CKA_VALUE);
    size_t n = v == nullptr ? 0 : v->value.size();
    uint32_t type = 0;
    key.Ulong(CKA_KEY_TYPE, &type);
    switch (bm.engine) {
        case kEngineDes:
            if (n != 8) {
                return CKR_FUNCTION_FAILED;
            }
            break;
        case kEngineDes3:
            // Two-key triple DES takes 16 bytes; every other key on this engine takes 24.
            if (n != (type == CKK_DES2 ? 16u : 24u)) {
                return CKR_FUNCTION_FAILED;
            }
            break;
        case kEngineVendorA:
        case kEngineVendorB: {
            size_t want = bm.engine == kEngineVendorA ? 16 : 32;
            if (n < want) {
                return CKR_KEY_SIZE_RANGE;
            }
            // Longer vendor values are cut: a 20-byte A value gives its first 16 bytes to the
            // engine.
            n = want;
            break;
        }
    }
    value->assign(v->value.begin(), v->value.begin() + static_cast<std::ptrdiff_t>(n));
    return CKR_OK;
}

// Class and type must fit the engine. Only vendor keys also have their value length checked here,
// through KeyValue, and the copy is wiped at once. DES lengths are checked only when blocks run.
CK_RV CheckBlockKey(const BlockMechanism& bm, const P11Object& key) {
    uint32_t cls = 0, type = 0;
    key.Ulong(CKA_CLASS, &cls);
    key.Ulong(CKA_KEY_TYPE, &type);
    bool ok = cls == CKO_SECRET_KEY;
    switch (bm.engine) {
        case kEngineDes:
            ok = ok && type == CKK_DES;
            break;
        case kEngineDes3:
            ok = ok && (type == CKK_DES2 || type == CKK_DES3);
            break;
        case kEngineVendorA:
            ok = ok && type == kVendorKeyA;
            break;
        case kEngineVendorB:
            ok = ok && type == kVendorKeyB;
            break;
    }
    if (!ok) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (bm.engine == kEngineVendorA || bm.engine == kEngineVendorB) {
        std::vector<uint8_t> value;
        CK_RV rv = KeyValue(bm, key, &value);
        ii_alg::Wipe(value.data(), value.size());
        return rv;
    }
    return CKR_OK;
}

// Whole blocks through the engine with the state's chaining value, which
// then moves on to the last cipher block. The token's codes pass through
// the device mapping, except for updates (rawDeviceCodes), which return
// them unchanged.
CK_RV RunBlocks(P11SessionFrame& f, const BlockMechanism& bm, const P11Object& key, P11KeyOperation& st,
                bool encrypt, const uint8_t* in, size_t length, uint8_t* out, bool rawDeviceCodes = false) {
    // An empty run touches neither the key nor the chaining value.
    if (length == 0) {
        return CKR_OK;
    }
    std::vector<uint8_t> value;
    CK_RV rv = KeyValue(bm, key, &value);
    if (rv != CKR_OK) {
        return rv;
    }
    std::vector<uint8_t> lastCipher;
    if (bm.cbc) {
        // In decryption the next chaining value is the last input block. It is copied before the
        // engine runs, so it survives an out that overlaps in.
        const uint8_t* last = encrypt ? nullptr : in + length - bm.block;
        if (last != nullptr) {
            lastCipher.assign(last, last + bm.block);
        }
    }
    // n carries the input length in and the output length back from the engine.
    uint32_t n = static_cast<uint32_t>(length);
    if (bm.engine == kEngineDes || bm.engine == kEngineDes3) {
        SoftCryptoContext* ctx = nullptr;
        if (SoftCryptoCreate(&ctx) != kSoftOk) {
            ii_alg::Wipe(value.data(), value.size());
            return CKR_GENERAL_ERROR;
        }
        uint32_t srv = SoftCryptoInit(ctx, bm.engine == kEngineDes ? kSoftAlgDes : kSoftAlgDes3,
                                      bm.cbc ? kSoftModeCbc : kSoftModeEcb, 0, 0);
        if (srv == kSoftOk) {
            srv = SoftCryptoSetKey(ctx, value.data(), static_cast<uint32_t>(value.size()));
        }
        if (srv == kSoftOk && bm.cbc) {
            // st.chain is the IV from initialisation, or the last cipher block of the previous
            // run.
            srv = SoftCryptoSetIv(ctx, st.chain.data(), static_cast<uint32_t>(st.chain.size()));
        }
        if (srv == kSoftOk) {
            srv = encrypt ? SoftCryptoRawEncrypt(ctx, out, &n, in, n) : SoftCryptoRawDecrypt(ctx, out, &n, in, n);
        }
        // The software context is freed on every path once it exists.
        SoftCryptoFree(ctx);
        // A software failure code is returned as a CK_RV unchanged.
        rv = srv == kSoftOk ? CKR_OK : static_cast<CK_RV>(srv);
    } else {
        uint32_t algorithm = bm.engine == kEngineVendorA ? 17 : 18;
        // The token takes mode 1 for CBC and 0 for ECB.
        uint8_t mode = bm.cbc ? 1 : 0;
        uint32_t trv = encrypt ? PKLib_SymEncrypt(f.slot->context, algorithm, mode, value.data(),
                                                  static_cast<uint32_t>(value.size()), st.chain.data(), in, n, out, &n)
                               : PKLib_SymDecrypt(f.slot->context, algorithm, mode, value.data(),
                                                  static_cast<uint32_t>(value.size()), st.chain.data(), in, n, out, &n);
        rv = trv == 0 ? CKR_OK : P11SlotResult(f.slot, trv);
        // Update asks for raw codes. Every other caller gets them through MapDeviceErrorToCkr.
        if (rv != CKR_OK && !rawDeviceCodes) {
            rv = MapDeviceErrorToCkr(rv);
        }
        // The token must give back exactly as many bytes as it was sent, or the run fails.
        if (rv == CKR_OK && n != length) {
            rv = CKR_FUNCTION_FAILED;
        }
    }
    ii_alg::Wipe(value.data(), value.size());
    // The chain moves on only after a run that succeeds. After a 32-byte DES CBC encryption it is
    // out[24..31].
    if (rv == CKR_OK && bm.cbc) {
        if (encrypt) {
            st.chain.assign(out + length - bm.block, out + length);
        } else {
            st.chain = lastCipher;
        }
    }
    return rv;
}

// ---- RSA ----

const P11Attribute* NonEmpty(const P11Object& key, CK_ATTRIBUTE_TYPE type) {
    const P11Attribute* a = key.Find(type);
    return a != nullptr && !a->value.empty() ? a : nullptr;
}

// The public operation of an RSA key (modulus and public exponent) over
// a block of k bytes.
CK_RV RsaPublic(const P11Object& key, const uint8_t* block, uint8_t* out) {
    // Both attributes must be present and non-empty. Their lengths must fit 16 bits, because the
    // blob below stores them that way.
    const P11Attribute* n = NonEmpty(key, CKA_MODULUS);
    const P11Attribute* e = NonEmpty(key, CKA_PUBLIC_EXPONENT);
    if (n == nullptr || e == nullptr || n->value.size() > 0xFFFF || e->value.size() > 0xFFFF) {
        return CKR_FUNCTION_FAILED;
    }
    // The blob is two fixed bytes, then the exponent and modulus lengths, each as 16-bit
    // little-endian, then the exponent and the modulus. A 3-byte exponent and a 128-byte modulus
    // give the lengths 03 00 80 00.
    std::vector<uint8_t> blob = {0xC0, 0x82};
    uint16_t el = static_cast<uint16_t>(e->value.size());
    uint16_t nl = static_cast<uint16_t>(n->value.size());
    blob.push_back(static_cast<uint8_t>(el));
    blob.push_back(static_cast<uint8_t>(el >> 8));
    blob.push_back(static_cast<uint8_t>(nl));
    blob.push_back(static_cast<uint8_t>(nl >> 8));
    blob.insert(blob.end(), e->value.begin(), e->value.end());
    blob.insert(blob.end(), n->value.begin(), n->value.end());
    SoftRsaKey* rsa = nullptr;
    if (RsaFromPublicBlob(blob.data(), static_cast<uint32_t>(blob.size()), &rsa) != kSoftOk) {
        return CKR_FUNCTION_FAILED;
    }
    // The raw operation runs over nl bytes, the modulus length, so block and out must each hold
    // that many.
    uint32_t rv = SoftRsaRaw(rsa, block, nl, out);
    SoftRsaFree(rsa);
    return rv == kSoftOk ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV RsaEncrypt(const P11Object& key, CK_MECHANISM_TYPE m, const uint8_t* in, CK_ULONG length, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength, bool* keep) {
    const P11Attribute* n = NonEmpty(key, CKA_MODULUS);
    if (n == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    size_t k = n->value.size();
    // PKCS#1 encryption leaves at least 11 bytes for padding: a 128-byte modulus takes at most 117
    // data bytes. Raw X.509 takes up to the full 128.
    if ((m == CKM_RSA_PKCS && (k < 11 || length > k - 11)) || length > k) {
        return CKR_DATA_LEN_RANGE;
    }
    CK_RV rv = CKR_OK;
    // When P11OutputLength answers with the length alone (true), nothing is encrypted, and the
    // state is kept for the call that brings a buffer.
    if (P11OutputLength(out, outLength, static_cast<CK_ULONG>(k), &rv)) {
        *keep = true;
        return rv;
    }
    std::vector<uint8_t> block(k);
    uint32_t bl = static_cast<uint32_t>(k);
    uint32_t prv = Pkcs1PadAdd(nullptr, block.data(), &bl, in, static_cast<uint32_t>(length),
                               static_cast<uint32_t>(k), m == CKM_RSA_PKCS ? 10u : 8u);
    if (prv != kSoftOk) {
        return CKR_FUNCTION_FAILED;
    }
    // A raw block is compared with the modulus as big-endian bytes of equal length; a block not
    // below the modulus is refused.
    if (m == CKM_RSA_X_509 && memcmp(block.data(), n->value.data(), k) >= 0) {
        return CKR_DATA_INVALID;
    }
    rv = RsaPublic(key, block.data(), out);
    ii_alg::Wipe(block.data(), block.size());
    // The output length is set only on success.
    if (rv == CKR_OK) {
        *outLength = static_cast<CK_ULONG>(k);
    }
    return rv;
}

// The token's private operation with the key; the PKCS#1 type 2 padding
// removed for CKM_RSA_PKCS.
CK_RV RsaDecrypt(P11SessionFrame& f, CK_OBJECT_HANDLE handle, const P11Object& key, CK_MECHANISM_TYPE m,
                 const uint8_t* in, CK_ULONG length, std::vector<uint8_t>* plain) {
    const P11Attribute* modulus = NonEmpty(key, CKA_MODULUS);
    if (modulus == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    // The ciphertext must be exactly the modulus length: 128 bytes for a 1024-bit key.
    if (length != modulus->value.size()) {
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    std::vector<uint8_t> block(modulus->value.size());
    uint32_t n = static_cast<uint32_t>(block.size());
    // The private operation runs on the token, by the object's handle, so the private key never
    // comes here.
    uint32_t trv = PKLib_RsaPrivate(f.slot->context, static_cast<uint32_t>(handle), block.data(), &n, in,
                                    static_cast<uint32_t>(length));
    if (trv != 0) {
        // A failed private operation still wipes whatever the token wrote before the slot's code
        // is returned.
        ii_alg::Wipe(block.data(), block.size());
        return P11SlotResult(f.slot, trv);
    }
    block.resize(n);
    size_t start = 0;
    CK_RV rv = CKR_OK;
    // For CKM_RSA_PKCS, start skips the type 2 padding. Raw X.509 keeps the whole block, leading
    // zero bytes included.
    if (m == CKM_RSA_PKCS && !Pkcs1Type2DataOffset(block.data(), block.size(), &start)) {
        rv = CKR_ENCRYPTED_DATA_INVALID;
    }
    if (rv == CKR_OK) {
        plain->assign(block.begin() + static_cast<std::ptrdiff_t>(start), block.end());
    }
    ii_alg::Wipe(block.data(), block.size());
    return rv;
}

// ---- Operation states ----

// Opens an encrypt or decrypt state with the mechanism and key: the
// checks of the initialisation after the frame.
CK_RV InitCipher(P11SessionFrame& f, P11KeyOperation& st, bool encrypt, CK_MECHANISM_PTR mech,
                 CK_OBJECT_HANDLE hKey) {
    CK_MECHANISM_TYPE m = mech->mechanism;
    P11Object key;
    // P11KeyInitStart fetches the key into key; its refusals are returned as they are.
    CK_RV rv = P11KeyInitStart(f, st, m, hKey, &key);
    if (rv != CKR_OK) {
        return rv;
    }
    std::vector<uint8_t> chain;
    const BlockMechanism* bm = FindBlockMechanism(m);
    if (bm != nullptr) {
        // A CBC mechanism takes exactly one block as its parameter (8 bytes for DES, 16 for the
        // vendor ciphers). ECB takes none.
        size_t ivLength = !bm->cbc ? 0 : bm->block;
        if (mech->ulParameterLen != ivLength || (ivLength != 0 && mech->pParameter == nullptr)) {
            rv = CKR_MECHANISM_PARAM_INVALID;
        }
        if (rv == CKR_OK) {
            rv = CheckBlockKey(*bm, key);
        }
        if (rv == CKR_OK && ivLength != 0) {
            const uint8_t* iv = static_cast<const uint8_t*>(mech->pParameter);
            // The IV becomes the first chaining value.
            chain.assign(iv, iv + ivLength);
        }
    } else if (IsRsa(m)) {
        // The type starts at a value no key type has, so a key without CKA_KEY_TYPE is not taken
        // for RSA. For encryption an RSA key of any class passes.
        uint32_t type = 0xFFFFFFFFu, cls = 0;
        key.Ulong(CKA_KEY_TYPE, &type);
        key.Ulong(CKA_CLASS, &cls);
        if (mech->ulParameterLen != 0) {
            rv = CKR_MECHANISM_PARAM_INVALID;
        } else if (type != CKK_RSA || (!encrypt && cls != CKO_PRIVATE_KEY)) {
            // Decryption with an RSA key that is not private is refused
            // here, at init, not when the data comes.
            rv = CKR_KEY_TYPE_INCONSISTENT;
        }
    } else {
        rv = CKR_MECHANISM_INVALID;
    }
    // The fetched key is wiped on every result.
    WipeObject(&key);
    if (rv != CKR_OK) {
        return rv;
    }
    // The state is replaced only after every check has passed, so a refused initialisation leaves
    // an earlier state as it was.
    st.End();
    st.active = true;
    st.mechanism = m;
    st.key = hKey;
    st.chain.swap(chain);
    return CKR_OK;
}

// A single-part encryption or decryption on an active state. *keep: the
// state stays (size query, short buffer).
CK_RV SinglePart(P11SessionFrame& f, P11KeyOperation& st, bool encrypt, const uint8_t* in, CK_ULONG length,
                 CK_BYTE_PTR out, CK_ULONG_PTR outLength, bool* keep) {
    *keep = false;
    P11Object key;
    CK_RV rv = P11LookupObject(f, st.key, &key);
    if (rv != CKR_OK) {
        return rv;
    }
    if (IsRsa(st.mechanism)) {
        if (encrypt) {
            rv = RsaEncrypt(key, st.mechanism, in, length, out, outLength, keep);
        } else {
            std::vector<uint8_t> plain;
            rv = RsaDecrypt(f, st.key, key, st.mechanism, in, length, &plain);
            // On a length-only answer or a short buffer the plain text is dropped but the state
            // stays, so the next call decrypts again.
            if (rv == CKR_OK && !P11OutputLength(out, outLength, static_cast<CK_ULONG>(plain.size()), &rv)) {
                if (!plain.empty()) {
                    memcpy(out, plain.data(), plain.size());
                }
                *outLength = static_cast<CK_ULONG>(plain.size());
            } else if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && out == nullptr)) {
                *keep = true;
            }
            ii_alg::Wipe(plain.data(), plain.size());
        }
        WipeObject(&key);
        return rv;
    }
    const BlockMechanism* bm = FindBlockMechanism(st.mechanism);
    if (bm == nullptr) {
        WipeObject(&key);
        return CKR_MECHANISM_INVALID;
    }
    size_t b = bm->block;
    // Padding needs CBC; decryption checks the length first.
    if (encrypt && bm->pad && !bm->cbc) {
        rv = CKR_MECHANISM_INVALID;
    } else if (encrypt) {
        std::vector<uint8_t> data;
        if (bm->pad) {
            // PKCS#5 padding always adds 1 to b bytes: 13 bytes become 16, and 16 become 24.
            data = Pkcs5Pad(in, length, b);
        } else if (length % b != 0) {
            // Unpadded encryption needs whole blocks, for example 24 bytes for DES but not 20.
            rv = CKR_DATA_LEN_RANGE;
        } else {
            data.assign(in, in + length);
        }
        if (rv == CKR_OK && P11OutputLength(out, outLength, static_cast<CK_ULONG>(data.size()), &rv)) {
            *keep = true;
        } else if (rv == CKR_OK) {
            // This runs on st itself; the state ends after the call anyway, since keep stays
            // false.
            rv = RunBlocks(f, *bm, key, st, true, data.data(), data.size(), out);
            if (rv == CKR_OK) {
                *outLength = static_cast<CK_ULONG>(data.size());
            }
        }
        ii_alg::Wipe(data.data(), data.size());
    } else if (length % b != 0) {
        // Decryption checks for whole blocks before anything else.
        rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
    } else if (bm->pad && !bm->cbc) {
        rv = CKR_MECHANISM_INVALID;
    } else if (out == nullptr) {
        *outLength = length;
        *keep = true;
    } else {
        std::vector<uint8_t> plain(length);
        // Decryption runs on a copy of the chaining value. If the unpadded text then does not fit
        // the caller's buffer, st is untouched for the retry.
        P11KeyOperation trial;
        trial.chain = st.chain;
        rv = RunBlocks(f, *bm, key, trial, false, in, length, plain.data());
        size_t n = length;
        // n becomes the length without padding; a bad padding value refuses the whole text.
        if (rv == CKR_OK && bm->pad && !Pkcs5UnpaddedLength(plain.data(), plain.size(), b, &n)) {
            rv = CKR_ENCRYPTED_DATA_INVALID;
        }
        if (rv == CKR_OK && P11OutputLength(out, outLength, static_cast<CK_ULONG>(n), &rv)) {
            *keep = true;
        } else if (rv == CKR_OK) {
            if (n != 0) {
                memcpy(out, plain.data(), n);
            }
            *outLength = static_cast<CK_ULONG>(n);
        }
        ii_alg::Wipe(plain.data(), plain.size());
        // The trial state is cleared along with the plain text.
        trial.End();
    }
    WipeObject(&key);
    return rv;
}

CK_RV Update(P11SessionFrame& f, P11KeyOperation& st, bool encrypt, const uint8_t* in, CK_ULONG length,
             CK_BYTE_PTR out, CK_ULONG_PTR outLength, bool* keep) {
    *keep = false;
    P11Object key;
    CK_RV rv = P11LookupObject(f, st.key, &key);
    if (rv != CKR_OK) {
        return rv;
    }
    const BlockMechanism* bm = FindBlockMechanism(st.mechanism);
    if (bm == nullptr) {
        rv = CKR_MECHANISM_INVALID;
    } else {
        // n is how many of the held and new bytes go through now. For padded decryption the last
        // block is held back for Final.
        size_t n = BlockUpdateLength(st.partial.size(), length, bm->block, !encrypt && bm->pad);
        if (P11OutputLength(out, outLength, static_cast<CK_ULONG>(n), &rv)) {
            *keep = true;
        } else {
            // The held bytes come first, so blocks started by an earlier update are completed.
            std::vector<uint8_t> all(st.partial);
            if (length != 0) {
                all.insert(all.end(), in, in + length);
            }
            // This runs on st itself, so the chain moves on with each successful update.
            rv = RunBlocks(f, *bm, key, st, encrypt, all.data(), n, out, true);
            if (rv == CKR_OK) {
                // The old partial bytes are wiped before the new tail replaces them. If n is 8 of
                // 13 gathered bytes, the last 5 become st.partial.
                ii_alg::Wipe(st.partial.data(), st.partial.size());
                st.partial.assign(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
                *outLength = static_cast<CK_ULONG>(n);
                // An update that succeeds keeps the state; a failed one leaves keep false, and
                // CipherCall ends it.
                st.updated = true;
                *keep = true;
            }
            ii_alg::Wipe(all.data(), all.size());
        }
    }
    WipeObject(&key);
    return rv;
}

CK_RV Final(P11SessionFrame& f, P11KeyOperation& st, bool encrypt, CK_BYTE_PTR out, CK_ULONG_PTR outLength,
            bool* keep) {
    *keep = false;
    P11Object key;
    CK_RV rv = P11LookupObject(f, st.key, &key);
    if (rv != CKR_OK) {
        return rv;
    }
    const BlockMechanism* bm = FindBlockMechanism(st.mechanism);
    std::vector<uint8_t> data;
    std::vector<uint8_t> result;
    if (bm == nullptr) {
        rv = CKR_MECHANISM_INVALID;
    } else if (!bm->pad) {
        if (!st.partial.empty()) {
            rv = CKR_DATA_LEN_RANGE;
        } else {
            *outLength = 0;
        }
    } else if (encrypt) {
        // The held bytes, possibly none, are padded to whole blocks: 5 held DES bytes become one
        // 8-byte block.
        data = Pkcs5Pad(st.partial.data(), st.partial.size(), bm->block);
        if (P11OutputLength(out, outLength, static_cast<CK_ULONG>(data.size()), &rv)) {
            *keep = true;
        } else {
            rv = RunBlocks(f, *bm, key, st, true, data.data(), data.size(), out);
            if (rv == CKR_OK) {
                *outLength = static_cast<CK_ULONG>(data.size());
            }
        }
    } else if (st.partial.size() != bm->block) {
        rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
    } else {
        result.resize(bm->block);
        // As in SinglePart, the last block is deciphered on a copy of the chain, so a retry after
        // a short buffer starts from the same state.
        P11KeyOperation trial;
        trial.chain = st.chain;
        rv = RunBlocks(f, *bm, key, trial, false, st.partial.data(), st.partial.size(), result.data());
        trial.End();
        size_t n = 0;
        if (rv == CKR_OK && !Pkcs5UnpaddedLength(result.data(), result.size(), bm->block, &n)) {
            rv = CKR_ENCRYPTED_DATA_INVALID;
        }
        if (rv == CKR_OK && P11OutputLength(out, outLength, static_cast<CK_ULONG>(n), &rv)) {
            *keep = !(rv == CKR_OK && n == 0);
        } else if (rv == CKR_OK) {
            if (n != 0) {
                memcpy(out, result.data(), n);
            }
            *outLength = static_cast<CK_ULONG>(n);
        }
    }
    // Both buffers are wiped on every path; unused ones are empty.
    ii_alg::Wipe(data.data(), data.size());
    ii_alg::Wipe(result.data(), result.size());
    WipeObject(&key);
    return rv;
}

// The entry frames of the cipher calls.
enum Call { kSingle, kUpdate, kFinal };

CK_RV CipherCall(Call call, bool encrypt, CK_SESSION_HANDLE hSession, const uint8_t* in, CK_ULONG length,
                 CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    // The frame checks the session and holds it for this call; its code is returned when it fails.
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    // Encryption and decryption keep separate states, so one of each may run in a session at once.
    P11KeyOperation& st = encrypt ? f.session->encrypt : f.session->decrypt;
    // P11OperationPhase checks the state against the kind of call, single part or otherwise.
    CK_RV rv = P11OperationPhase(st, call == kSingle);
    if (rv != CKR_OK) {
        return rv;
    }
    bool keep = false;
    switch (call) {
        case kSingle:
            rv = SinglePart(f, st, encrypt, in, length, out, outLength, &keep);
            break;
        case kUpdate:
            rv = Update(f, st, encrypt, in, length, out, outLength, &keep);
            break;
        default:
            rv = Final(f, st, encrypt, out, outLength, &keep);
            break;
    }
    // The state ends unless the step asked to keep it: after a length query, a short buffer or a
    // successful update.
    if (!keep && SessionAlive(f)) {
        st.End();
    }
    return rv;
}

// ---- Key generation, wrapping, unwrapping ----

struct KeyGenRow {
    CK_MECHANISM_TYPE mechanism;
    uint32_t keyType;
    uint32_t length;  // 0: CKA_VALUE_LEN
};

// One row per key-generation mechanism: the key type it makes and its value length.
const KeyGenRow kKeyGenRows[] = {
    {CKM_DES_KEY_GEN, CKK_DES, 8},
    {CKM_DES2_KEY_GEN, CKK_DES2, 16},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 0},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, CKK_GENERIC_SECRET, 48},
    {kCkmVendorAKeyGen, kVendorKeyA, 16},
    {kCkmVendorBKeyGen, kVendorKeyB, 32},
};

// A generic secret may have from 1 to 256 bytes.
const uint32_t kMaxGenericSecret = 256;

// Unwrapping accepts these mechanisms for any key class, and RSA ones only for secret keys.
bool IsDesFamilyMechanism(CK_MECHANISM_TYPE m) {
    const BlockMechanism* bm = FindBlockMechanism(m);
    return bm != nullptr && (bm->engine == kEngineDes || bm->engine == kEngineDes3);
}

// The material of a key to wrap, or 0x69.
CK_RV WrapMaterial(CK_MECHANISM_TYPE m, const P11Object& key, std::vector<uint8_t>* out) {
    uint32_t cls = 0, type = 0;
    // Only extractable keys with a class are wrapped.
    if (!key.IsTrue(CKA_EXTRACTABLE) || !key.Ulong(CKA_CLASS, &cls)) {
        return CKR_KEY_NOT_WRAPPABLE;
    }
    // The padded DES mechanisms wrap keys of any class; RSA and unpadded DES wrap only secret
    // keys.
    bool anyClass = m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC_PAD;
    bool secretOnly = IsRsa(m) || m == CKM_DES_ECB || m == CKM_DES_CBC || m == CKM_DES3_ECB || m == CKM_DES3_CBC;
    if (!anyClass && !(secretOnly && cls == CKO_SECRET_KEY)) {
        return CKR_KEY_NOT_WRAPPABLE;
    }
    key.Ulong(CKA_KEY_TYPE, &type);
    // An RSA private key is wrapped as its encoded private key information.
    if (cls == CKO_PRIVATE_KEY && type == CKK_RSA) {
        return EncodeRsaPrivateKeyInfo(key, out) ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // A secret key of these types is wrapped as its raw CKA_VALUE.
    if (cls == CKO_SECRET_KEY && (type == CKK_GENERIC_SECRET || type == CKK_DES || type == CKK_DES3 ||
                                  type == CKK_CDMF || type == kVendorKeyA || type == kVendorKeyB)) {
        const P11Attribute* v = key.Find(CKA_VALUE);
        if (v == nullptr) {
            return CKR_KEY_NOT_WRAPPABLE;
        }
        out->assign(v->value.begin(), v->value.end());
        return CKR_OK;
    }
    return CKR_KEY_NOT_WRAPPABLE;
}

// Linear search of kVariableSecretTypes.
bool IsVariableSecret(uint32_t type) {
    for (uint32_t t : kVariableSecretTypes) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

// The material of an unwrapped secret key from the deciphered bytes.
CK_RV FillSecret(P11Object* o, CK_MECHANISM_TYPE m, const std::vector<uint8_t>& plain) {
    uint32_t type = 0;
    o->Ulong(CKA_KEY_TYPE, &type);
    size_t take = 0;
    bool variable = IsVariableSecret(type);
    if (variable) {
        uint32_t want = 0;
        // A missing or zero CKA_VALUE_LEN takes every deciphered byte. With 24 bytes deciphered
        // and 16 asked for, the first 16 are taken and CKA_VALUE_LEN is set to 16.
        o->Ulong(CKA_VALUE_LEN, &want);
        if (want > plain.size()) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        take = want == 0 ? plain.size() : want;
        o->SetUlong(CKA_VALUE_LEN, static_cast<uint32_t>(take));
    } else if (type == CKK_DES || type == CKK_CDMF || type == CKK_DES3) {
        // DES and CDMF keys take 8 bytes, triple DES 24.
        take = type == CKK_DES3 ? 24 : 8;
    } else if (type == kVendorKeyA || type == kVendorKeyB) {
        take = type == kVendorKeyA ? 16 : 32;
        uint32_t want = 0;
        // A vendor template may give CKA_VALUE_LEN, but only as the type's fixed length.
        if (o->Ulong(CKA_VALUE_LEN, &want) && want != take) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    } else {
        return CKR_WRAPPED_KEY_INVALID;
    }
    if (take > plain.size()) {
        return CKR_WRAPPED_KEY_INVALID;
    }
    // Raw RSA leaves the key at the end of the block, so its last bytes are taken: with a 128-byte
    // block and a triple DES key, bytes 104 to 127. Every other mechanism takes the leading bytes.
    size_t start = m == CKM_RSA_X_509 ? plain.size() - take : 0;
    o->Set(CKA_VALUE, plain.data() + start, take);
    // The value must be one its key type allows (a CAST key has 1 to 8
    // bytes), as when the key is created with it.
    if (variable && CheckAttribute(*o, *o->Find(CKA_VALUE), kModeCreate) != CKR_OK) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV CK_CALL C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    // P11KeyInitArguments checks the arguments before the session is looked at.
    CK_RV rv = P11KeyInitArguments(hSession, pMechanism, hKey);
    if (rv != CKR_OK) {
        return rv;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    return InitCipher(f, f.session->encrypt, true, pMechanism, hKey);
}

CK_RV CK_CALL C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    // A null output with a length pointer is a length query; null input is allowed only with
    // length 0.
    if ((pData == nullptr && ulDataLen != 0) || pulEncryptedDataLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return CipherCall(kSingle, true, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV CK_CALL C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                              CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if ((pPart == nullptr && ulPartLen != 0) || pulEncryptedPartLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return CipherCall(kUpdate, true, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV CK_CALL C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                             CK_ULONG_PTR pulLastEncryptedPartLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pulLastEncryptedPartLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Final takes no input; the held bytes come from the state.
    return CipherCall(kFinal, true, hSession, nullptr, 0, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV CK_CALL C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Unlike C_EncryptInit, the arguments are checked here, and a zero session or key is
    // CKR_ARGUMENTS_BAD.
    if (hSession == 0 || pMechanism == nullptr || hKey == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    return InitCipher(f, f.session->decrypt, false, pMechanism, hKey);
}

CK_RV CK_CALL C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (hSession == 0 || (pEncryptedData == nullptr && ulEncryptedDataLen != 0) || pulDataLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return CipherCall(kSingle, false, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV CK_CALL C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                              CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if ((pEncryptedPart == nullptr && ulEncryptedPartLen != 0) || pulPartLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return CipherCall(kUpdate, false, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV CK_CALL C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pulLastPartLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return CipherCall(kFinal, false, hSession, nullptr, 0, pLastPart, pulLastPartLen);
}

CK_RV CK_CALL C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (hKey == 0) {
        return CKR_KEY_HANDLE_INVALID;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    P11KeyOperation& st = f.session->digest;
    // The key is added to a digest already running in the session's digest state.
    if (!st.active) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    P11Object key;
    CK_RV rv = P11LookupObject(f, hKey, &key);
    uint32_t cls = 0;
    const P11Attribute* value = rv == CKR_OK ? key.Find(CKA_VALUE) : nullptr;
    // Only secret keys with a value can be digested.
    if (rv == CKR_OK && (!key.Ulong(CKA_CLASS, &cls) || cls != CKO_SECRET_KEY || value == nullptr)) {
        rv = CKR_KEY_INDIGESTIBLE;
    }
    uint32_t unused = 0;
    // A null output with kSoftMoreData only adds the bytes; the digest is not finished.
    if (rv == CKR_OK && SoftCryptoDigest(st.digest, nullptr, &unused, value->value.data(),
                                         static_cast<uint32_t>(value->value.size()), kSoftMoreData) != kSoftOk) {
        rv = CKR_FUNCTION_FAILED;
    }
    WipeObject(&key);
    if (rv != CKR_OK) {
        // Any failure ends the digest operation.
        if (SessionAlive(f)) {
            st.End();
        }
        return rv;
    }
    st.updated = true;
    return CKR_OK;
}

CK_RV CK_CALL C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulCount != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    CK_MECHANISM_TYPE m = pMechanism->mechanism;
    // The mechanism must be in the module's list and also have a row below; the second check
    // answers CKR_MECHANISM_INVALID too.
    if (FindP11Mechanism(static_cast<uint32_t>(m)) == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    P11Object t;
    CK_RV rv = CopyTemplate(pTemplate, ulCount, &t);
    if (rv != CKR_OK) {
        return rv;
    }
    const KeyGenRow* row = nullptr;
    for (const KeyGenRow& r : kKeyGenRows) {
        if (r.mechanism == m) {
            row = &r;
        }
    }
    uint32_t cls = CKO_SECRET_KEY, type = 0;
    // A template may give the class and key type, but only the ones the mechanism makes.
    if (t.Ulong(CKA_CLASS, &cls) && cls != CKO_SECRET_KEY) {
        rv = CKR_TEMPLATE_INCONSISTENT;
    } else if (row != nullptr && t.Ulong(CKA_KEY_TYPE, &type) && type != row->keyType) {
        rv = CKR_TEMPLATE_INCONSISTENT;
    } else if (row == nullptr) {
        rv = CKR_MECHANISM_INVALID;
    }
    uint32_t length = row != nullptr ? row->length : 0;
    // A generic secret takes its length from CKA_VALUE_LEN, which must run from 1 to
    // kMaxGenericSecret.
    if (rv == CKR_OK && m == CKM_GENERIC_SECRET_KEY_GEN) {
        t.Ulong(CKA_VALUE_LEN, &length);
        if (length == 0) {
            rv = CKR_TEMPLATE_INCOMPLETE;
        } else if (length > kMaxGenericSecret) {
            rv = CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    // The SSL3 pre-master mechanism needs a 2-byte parameter; those 2 bytes replace the first 2 of
    // the 48 random bytes.
    if (rv == CKR_OK && m == CKM_SSL3_PRE_MASTER_KEY_GEN &&
        (pMechanism->ulParameterLen != 2 || pMechanism->pParameter == nullptr)) {
        rv = CKR_MECHANISM_PARAM_INVALID;
    }
    P11Object key;
    if (rv == CKR_OK) {
        // Class and type are forced to the row's, whatever the template left out.
        t.SetUlong(CKA_CLASS, CKO_SECRET_KEY);
        t.SetUlong(CKA_KEY_TYPE, row->keyType);
        char label[40];
        P11NewLabel(label);
        rv = BuildKeyObject(t, label, kModeGenerate, &key);
    }
    if (rv == CKR_OK) {
        std::vector<uint8_t> value(length);
        if (OsRandomBytes(value.data(), value.size()) != 0) {
            rv = CKR_FUNCTION_FAILED;
        } else {
            if (m == CKM_SSL3_PRE_MASTER_KEY_GEN) {
                memcpy(value.data(), pMechanism->pParameter, 2);
            }
            key.Set(CKA_VALUE, value.data(), value.size());
            // Only generic secrets record CKA_VALUE_LEN; the other types have fixed lengths.
            if (row->keyType == CKK_GENERIC_SECRET) {
                key.SetUlong(CKA_VALUE_LEN, length);
            }
            key.SetBool(CKA_LOCAL, true);
        }
        ii_alg::Wipe(value.data(), value.size());
    }
    if (rv == CKR_OK) {
        // A single write: a failure leaves nothing on the token.
        rv = P11StoreObject(f, key, phKey);
    }
    WipeObject(&key);
    WipeObject(&t);
    return rv;
}

CK_RV CK_CALL C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                        CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // A null mechanism is CKR_MECHANISM_INVALID, checked before the length pointer.
    if (pMechanism == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    if (pulWrappedKeyLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    if (FindP11Mechanism(static_cast<uint32_t>(pMechanism->mechanism)) == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    if (hWrappingKey == 0) {
        return CKR_WRAPPING_KEY_HANDLE_INVALID;
    }
    if (hKey == 0) {
        return CKR_KEY_HANDLE_INVALID;
    }
    P11Object wrapping, key;
    CK_RV rv = P11LookupObject(f, hWrappingKey, &wrapping);
    if (rv == CKR_OK) {
        rv = P11LookupObject(f, hKey, &key);
    }
    // The wrapping key must allow wrapping.
    if (rv == CKR_OK && !wrapping.IsTrue(CKA_WRAP)) {
        rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    std::vector<uint8_t> material;
    if (rv == CKR_OK) {
        rv = WrapMaterial(pMechanism->mechanism, key, &material);
    }
    WipeObject(&wrapping);
    WipeObject(&key);
    // Wrapping is a single-part encryption on the session's encrypt state, which is ended
    // afterwards even after a length query. The next call initialises it again.
    P11KeyOperation& st = f.session->encrypt;
    if (rv == CKR_OK) {
        rv = InitCipher(f, st, true, pMechanism, hWrappingKey);
        if (rv == CKR_OK) {
            bool keep = false;
            // A null pWrappedKey makes this a length query through SinglePart.
            rv = SinglePart(f, st, true, material.data(), static_cast<CK_ULONG>(material.size()), pWrappedKey,
                            pulWrappedKeyLen, &keep);
            if (SessionAlive(f)) {
                st.End();
            }
        }
    }
    ii_alg::Wipe(material.data(), material.size());
    return rv;
}

CK_RV CK_CALL C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                          CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pMechanism == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    if ((pTemplate == nullptr && ulAttributeCount != 0) || phKey == nullptr || pWrappedKey == nullptr ||
        hUnwrappingKey == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (FindP11Mechanism(static_cast<uint32_t>(m)) == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    P11Object unwrapping;
    CK_RV rv = P11LookupObject(f, hUnwrappingKey, &unwrapping);
    if (rv != CKR_OK) {
        return rv;
    }
    // The unwrapping key's own object is wiped before its permission is acted on.
    bool mayUnwrap = unwrapping.IsTrue(CKA_UNWRAP);
    WipeObject(&unwrapping);
    if (!mayUnwrap) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    P11Object t;
    rv = CopyTemplate(pTemplate, ulAttributeCount, &t);
    if (rv != CKR_OK) {
        return rv;
    }
    uint32_t cls = 0, type = 0;
    // The template needs a class, and a key type unless it is a private key, whose type comes from
    // the decoded material.
    if (ulAttributeCount == 0 || !t.Ulong(CKA_CLASS, &cls) ||
        (cls != CKO_PRIVATE_KEY && !t.Ulong(CKA_KEY_TYPE, &type))) {
        rv = CKR_TEMPLATE_INCOMPLETE;
    } else if (!(IsDesFamilyMechanism(m) || (IsRsa(m) && cls == CKO_SECRET_KEY))) {
        rv = CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    }
    // The deciphered bytes are never longer than the wrapped ones.
    std::vector<uint8_t> plain;
    P11KeyOperation& st = f.session->decrypt;
    if (rv == CKR_OK) {
        // Any refusal of the decrypt state (an active one among them) is
        // the wrapped key's.
        CK_RV irv = InitCipher(f, st, false, pMechanism, hUnwrappingKey);
        if (irv != CKR_OK) {
            rv = CKR_WRAPPED_KEY_INVALID;
        } else {
            // plain is as long as the wrapped bytes, so SinglePart never finds the buffer short.
            plain.resize(ulWrappedKeyLen);
            CK_ULONG n = ulWrappedKeyLen;
            bool keep = false;
            CK_RV drv = SinglePart(f, st, false, pWrappedKey, ulWrappedKeyLen, plain.data(), &n, &keep);
            if (SessionAlive(f)) {
                st.End();
            }
            if (drv != CKR_OK) {
                // Every decryption failure becomes CKR_FUNCTION_FAILED.
                rv = CKR_FUNCTION_FAILED;
            } else {
                plain.resize(n);
            }
        }
    }
    P11Object key;
    if (rv == CKR_OK) {
        P11Object material;
        if (cls == CKO_PRIVATE_KEY) {
            // Only RSA and DSA private key information is taken; the template's key type is set
            // from what was decoded.
            int kind = DecodePrivateKeyInfo(plain.data(), plain.size(), &material);
            if (kind == kWrappedKeyRsa || kind == kWrappedKeyDsa) {
                t.SetUlong(CKA_KEY_TYPE, kind == kWrappedKeyRsa ? CKK_RSA : CKK_DSA);
            } else {
                rv = CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
            }
        }
        char label[40];
        P11NewLabel(label);
        if (rv == CKR_OK) {
            rv = BuildKeyObject(t, label, kModeUnwrap, &key) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
        }
        if (rv == CKR_OK && cls == CKO_PRIVATE_KEY) {
            // The decoded attributes are written over the built object's.
            for (const P11Attribute& a : material.entries()) {
                key.Set(a.type, a.value.data(), a.value.size());
            }
        } else if (rv == CKR_OK) {
            // Only keys are unwrapped.
            rv = cls == CKO_SECRET_KEY && FillSecret(&key, m, plain) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
        }
        WipeObject(&material);
    }
    if (rv == CKR_OK) {
        // Unwrapping never makes a key more exposed than the caller asked:
        // sensitivity and extractability follow the template, the usual
        // values only where it is silent.
        key.SetBool(CKA_LOCAL, false);
        // The value came from outside the token, so the key is neither local, always sensitive nor
        // never extractable.
        key.SetBool(CKA_ALWAYS_SENSITIVE, false);
        key.SetBool(CKA_NEVER_EXTRACTABLE, false);
        if (t.Find(CKA_SENSITIVE) == nullptr) {
            key.SetBool(CKA_SENSITIVE, false);
        }
        if (t.Find(CKA_EXTRACTABLE) == nullptr) {
            key.SetBool(CKA_EXTRACTABLE, true);
        }
        // As every failure of the last steps: nothing stored.
        rv = P11StoreObject(f, key, phKey) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // The deciphered bytes, the new key and the template are wiped on every path.
    ii_alg::Wipe(plain.data(), plain.size());
    WipeObject(&key);
    WipeObject(&t);
    return rv;
}

}  // extern "C"
