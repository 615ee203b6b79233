// Algorithm ids (mode at initialisation / padding modes allowed, default):
//   0   RSA         0-2 private record, 3-5 public, 6 / 8 9 10 15 (8)
//   16  DES family  0 ECB, 2 CBC, 3 OFB / 1-6 15 (5)
//   283 triple DES  0 ECB, 2 CBC, 3 OFB / 1-6 15 (5)
//   32  key only    0 / 15 (15)
//   33  HMAC        0 or 49 MD5, 48 SHA-1 / any
//   48  SHA-1, 49 MD5   0 / 15 (15)
#include "legacy/p11/soft_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <string.h>

#include <new>
#include <vector>

#include "libs/alg/alg_util.h"

namespace {

// The module's own OpenSSL library context: DES itself lives in the legacy
// provider; loading that into the default context would switch off the
// default provider there.
OSSL_LIB_CTX* LibCtx() {
    // The holder is built once, on the first call, by a function-local static; the context and its
    // two providers are then reused by every fetch in this module and are never freed.
    struct Holder {
        OSSL_LIB_CTX* ctx = nullptr;
        Holder() {
            ctx = OSSL_LIB_CTX_new();
            if (ctx != nullptr) {
                OSSL_PROVIDER_load(ctx, "default");
                OSSL_PROVIDER_load(ctx, "legacy");
            }
        }
    };
    static Holder h;
    return h.ctx;
}

// Clears the bytes before releasing them; shrink_to_fit asks the vector to give back its buffer,
// so no copy of the key is left in reserved capacity.
void WipeVector(std::vector<uint8_t>& v) {
    if (!v.empty()) {
        OPENSSL_cleanse(v.data(), v.size());
    }
    v.clear();
    v.shrink_to_fit();
}

// Bits of SoftCryptoContext::state: kFlagInit is set by a successful SoftCryptoInit and kFlagKey
// once an operation has what it needs (a key, or a digest algorithm); CheckReady requires both.
enum : uint32_t { kFlagInit = 1, kFlagKey = 2 };

}  // namespace

// RSA key held as big numbers. A public key fills only n and e; a private key fills p, q, dp, dq,
// qinv and the product n, and leaves e null.
struct SoftRsaKey {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    BIGNUM* p = nullptr;
    BIGNUM* q = nullptr;
    BIGNUM* dp = nullptr;
    BIGNUM* dq = nullptr;
    BIGNUM* qinv = nullptr;
    // Modulus length in bytes; every raw operation takes and returns blocks of exactly this size.
    uint32_t k = 0;
    // Chooses the CRT path in SoftRsaRaw and refuses SoftCryptoVerify.
    bool priv = false;
};

// The private parts are freed with BN_clear_free so their limbs are zeroed first; a null key is a
// no-op.
void SoftRsaFree(SoftRsaKey* key) {
    if (key == nullptr) {
        return;
    }
    BN_free(key->n);
    BN_free(key->e);
    BN_clear_free(key->p);
    BN_clear_free(key->q);
    BN_clear_free(key->dp);
    BN_clear_free(key->dq);
    BN_clear_free(key->qinv);
    delete key;
}

uint32_t SoftRsaModulusLength(const SoftRsaKey* key) {
    return key != nullptr ? key->k : 0;
}

// Reads a little-endian 16-bit value, so bytes 0x40 0x00 give 64.
static uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Blob layout: two fixed header bytes, the exponent length e and modulus length n as little-endian
// 16-bit values, then e exponent bytes and n modulus bytes, both big-endian. Bytes past n + e + 6
// are ignored.
uint32_t RsaFromPublicBlob(const uint8_t* blob, uint32_t length, SoftRsaKey** out) {
    if (blob == nullptr || out == nullptr) {
        return kSoftNoPointer;
    }
    *out = nullptr;
    if (length < 6) {
        return kSoftBadKeyLength;
    }
    if (blob[0] != 0xC0 || blob[1] != 0x82) {
        return kSoftBadKeyHeader;
    }
    uint32_t e = Le16(blob + 2), n = Le16(blob + 4);
    // Only 512-, 1024- and 2048-bit moduli are accepted.
    if (n != 64 && n != 128 && n != 256) {
        return kSoftKeySizeUnsupported;
    }
    // The exponent may not be longer than the modulus, and the blob must hold both fields in full.
    if (e == 0 || e > n || length < n + e + 6) {
        return kSoftBadKeyLength;
    }
    const uint8_t* ep = blob + 6;
    // All but the last four exponent bytes must be zero; with e = 6, bytes 0 and 1 are checked and
    // bytes 2 to 5 may be anything.
    for (uint32_t i = 0; i + 4 < e; ++i) {
        if (ep[i] != 0) {
            return kSoftBadKeyLength;  // more than 4 significant exponent bytes
        }
    }
    SoftRsaKey* k = new (std::nothrow) SoftRsaKey;
    if (k == nullptr) {
        return kSoftNoMemory;
    }
    k->e = BN_bin2bn(ep, static_cast<int>(e), nullptr);
    k->n = BN_bin2bn(ep + e, static_cast<int>(n), nullptr);
    k->k = n;
    // A modulus whose top byte is zero is refused, so k always equals the true byte length of n.
    if (k->e == nullptr || k->n == nullptr || BN_is_zero(k->e) || BN_num_bytes(k->n) != static_cast<int>(n)) {
        SoftRsaFree(k);
        return kSoftRsaKeyFailed;
    }
    *out = k;
    return kSoftOk;
}

// Blob layout: two header bytes, five little-endian 16-bit lengths at offsets 2 to 11, then p, q,
// dp, dq and qinv, each of that one length. With part = 64 the blob is exactly 332 bytes and the
// key is 1024 bits.
uint32_t RsaFromPrivateBlob(const uint8_t* blob, uint32_t length, SoftRsaKey** out) {
    if (blob == nullptr || out == nullptr) {
        return kSoftNoPointer;
    }
    *out = nullptr;
    if (length < 12) {
        return kSoftBadKeyLength;
    }
    if (blob[0] != 0xC0 || blob[1] != 0x05) {
        return kSoftBadKeyHeader;
    }
    // The five lengths must all equal the first and be 32, 64 or 128.
    uint32_t part = Le16(blob + 2);
    for (int i = 0; i < 5; ++i) {
        uint32_t l = Le16(blob + 2 + 2 * i);
        if ((l != 32 && l != 64 && l != 128) || l != part) {
            return kSoftKeySizeUnsupported;
        }
    }
    if (length != 12 + 5 * part) {
        return kSoftBadKeyLength;
    }
    SoftRsaKey* k = new (std::nothrow) SoftRsaKey;
    BN_CTX* bc = BN_CTX_new();
    if (k == nullptr || bc == nullptr) {
        delete k;
        BN_CTX_free(bc);
        return kSoftNoMemory;
    }
    const uint8_t* f = blob + 12;
    int pl = static_cast<int>(part);
    // The secret numbers come from BN_secure_new, which uses OpenSSL's secure heap when one has
    // been set up.
    k->p = BN_secure_new();
    k->q = BN_secure_new();
    k->dp = BN_secure_new();
    k->dq = BN_secure_new();
    k->qinv = BN_secure_new();
    k->n = BN_new();
    // The chain stops at the first failure. The primes must be odd, and the modulus is rebuilt as
    // p times q, since the blob carries no n or e.
    bool ok = k->p && k->q && k->dp && k->dq && k->qinv && k->n && BN_bin2bn(f, pl, k->p) &&
              BN_bin2bn(f + part, pl, k->q) && BN_bin2bn(f + 2 * part, pl, k->dp) &&
              BN_bin2bn(f + 3 * part, pl, k->dq) && BN_bin2bn(f + 4 * part, pl, k->qinv) && BN_is_odd(k->p) &&
              BN_is_odd(k->q) && BN_mul(k->n, k->p, k->q, bc);
    BN_CTX_free(bc);
    // The modulus length is taken as twice the part length; a product that needs more bytes than
    // that is refused below.
    k->k = 2 * part;
    k->priv = true;
    if (!ok || BN_num_bytes(k->n) > static_cast<int>(k->k)) {
        SoftRsaFree(k);
        return kSoftRsaKeyFailed;
    }
    // Marks the private exponents so that exponentiation with them takes the constant-time path.
    BN_set_flags(k->dp, BN_FLG_CONSTTIME);
    BN_set_flags(k->dq, BN_FLG_CONSTTIME);
    *out = k;
    return kSoftOk;
}

// One raw RSA operation on a block of exactly k big-endian bytes whose value must be below n. A
// public key computes c^e mod n. A private key uses CRT: m1 = c^dp mod p, m2 = c^dq mod q, h = (m1
// - m2) * qinv mod p, result = m2 + h * q.
uint32_t SoftRsaRaw(const SoftRsaKey* key, const uint8_t* in, uint32_t length, uint8_t* out) {
    if (key == nullptr || in == nullptr || out == nullptr) {
        return kSoftNoPointer;
    }
    if (length != key->k) {
        return kSoftBadInputLength;
    }
    BN_CTX* bc = BN_CTX_new();
    if (bc == nullptr) {
        return kSoftNoMemory;
    }
    BN_CTX_start(bc);
    BIGNUM* c = BN_CTX_get(bc);
    BIGNUM* m1 = BN_CTX_get(bc);
    BIGNUM* m2 = BN_CTX_get(bc);
    BIGNUM* h = BN_CTX_get(bc);
    // BN_CTX_get keeps returning null once one call has failed, so checking the last of the four
    // covers them all.
    bool ok = h != nullptr && BN_bin2bn(in, static_cast<int>(length), c) && BN_cmp(c, key->n) < 0;
    if (ok && !key->priv) {
        ok = BN_mod_exp(h, c, key->e, key->n, bc) == 1;
    } else if (ok) {
        ok = BN_mod(m1, c, key->p, bc) && BN_mod_exp_mont_consttime(m1, m1, key->dp, key->p, bc, nullptr) &&
             BN_mod(m2, c, key->q, bc) && BN_mod_exp_mont_consttime(m2, m2, key->dq, key->q, bc, nullptr) &&
             BN_mod_sub(h, m1, m2, key->p, bc) && BN_mod_mul(h, h, key->qinv, key->p, bc) &&
             BN_mul(h, h, key->q, bc) && BN_add(h, h, m2);
    }
    // The result is left-padded with zeros to k bytes; a value that does not fit makes the call
    // fail.
    ok = ok && BN_bn2binpad(h, out, static_cast<int>(length)) == static_cast<int>(length);
    // The intermediate values are cleared before the BN_CTX frame is released, since they derive
    // from the private key.
    BN_clear(m1);
    BN_clear(m2);
    BN_clear(h);
    BN_CTX_end(bc);
    BN_CTX_free(bc);
    return ok ? kSoftOk : kSoftRsaOpFailed;
}

// ---- Padding ----

namespace {

// Shared output convention: a null out only reports the size, and a short buffer gets the needed
// size back with kSoftOutputTooSmall. Only a buffer that is large enough is written.
uint32_t Emit(const std::vector<uint8_t>& v, uint8_t* out, uint32_t* outLength) {
    uint32_t n = static_cast<uint32_t>(v.size());
    if (out == nullptr) {
        *outLength = n;
        return kSoftOk;
    }
    if (*outLength < n) {
        *outLength = n;
        return kSoftOutputTooSmall;
    }
    if (n > 0) {
        memcpy(out, v.data(), n);
    }
    *outLength = n;
    return kSoftOk;
}

}  // namespace

// Builds the padded copy of the input for block size k. The mode picks the scheme, and the result
// goes out through Emit, so a null out gives only the padded length.
uint32_t Pkcs1PadAdd(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t length,
                     uint32_t k, uint32_t mode) {
    if (outLength == nullptr || (in == nullptr && length > 0)) {
        return kSoftNoPointer;
    }
    // Limits the block size before it is used in the size arithmetic below.
    if (k < 4 || k > 4096) {
        return kSoftBadPadding;
    }
    std::vector<uint8_t> v(in, in + length);
    switch (mode) {
        case 1:
            // Mode 1 fills with zeros up to the next multiple of k; 10 bytes with k = 8 become 16,
            // and empty input stays empty.
            v.resize((length + k - 1) / k * k, 0);
            break;
        case 2:
        case 5:
            // Modes 2 and 5 append 0x80 and then zeros up to the block that follows, so with k =
            // 8, 16 bytes become 24. Mode 5 leaves input that is already a whole number of blocks
            // unchanged.
            if (mode == 5 && length % k == 0) {
                break;
            }
            v.push_back(0x80);
            v.resize((length / k + 1) * k, 0);
            break;
        case 6: {
            // Mode 6 appends p copies of the byte p, where p runs from 1 to k: 16 bytes with k = 8
            // get eight 0x08 bytes. Since p has to fit in one byte, k above 255 is refused.
            uint8_t p = static_cast<uint8_t>(k - length % k);
            if (k > 255) {
                return kSoftBadPadding;
            }
            v.insert(v.end(), p, p);
            break;
        }
        case 8:
            if (length > k) {
                return kSoftDataTooLong;
            }
            // Mode 8 left-pads with zeros to one full block, for raw RSA.
            v.insert(v.begin(), k - length, 0);
            break;
        case 9:
        case 10: {
            // Modes 9 and 10 build the block 00, BT, fill, 00, data. The 11-byte margin leaves at
            // least 8 fill bytes; with k = 128 and 20 data bytes the fill is 105 bytes.
            if (k < 11 || length > k - 11) {
                return kSoftDataTooLong;
            }
            std::vector<uint8_t> b(k);
            b[0] = 0x00;
            b[1] = mode == 9 ? 0x01 : 0x02;
            uint32_t fill = k - 3 - length;
            if (mode == 9) {
                memset(b.data() + 2, 0xFF, fill);
            } else if (out != nullptr && GenNonZeroRandom(b.data() + 2, fill) != 0) {
                return kSoftPaddingRefused;
            }
            b[2 + fill] = 0x00;
            if (length > 0) {
                memcpy(b.data() + 3 + fill, in, length);
            }
            v.swap(b);
            // After the swap, b holds the earlier copy of the input, which is wiped before it goes
            // out of scope.
            OPENSSL_cleanse(b.data(), b.size());
            break;
        }
        // Mode 15 adds nothing but requires whole blocks.
        case 15:
            if (length % k != 0) {
                return kSoftBadInputLength;
            }
            break;
        default:
            return kSoftBadPadding;
    }
    uint32_t rv = Emit(v, out, outLength);
    OPENSSL_cleanse(v.data(), v.size());
    return rv;
}

// Removes the padding that Pkcs1PadAdd adds in the same mode and emits what remains through Emit.
// Every failed check returns kSoftPaddingCheck, and then nothing is written.
uint32_t Pkcs1PadCheck(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t length, uint32_t k,
                       uint32_t mode) {
    if (outLength == nullptr || (in == nullptr && length > 0)) {
        return kSoftNoPointer;
    }
    if (k < 4 || k > 4096) {
        return kSoftBadPadding;
    }
    // Modes 3 and 4 are refused outright, as is any mode that Pkcs1PadAdd does not know.
    if (mode == 3 || mode == 4 || (mode != 1 && mode != 2 && mode != 5 && mode != 6 && mode != 8 && mode != 9 &&
                                   mode != 10 && mode != 15)) {
        return kSoftBadPadding;
    }
    // Every mode except 15 needs a nonzero whole number of blocks.
    if (mode != 15 && (length == 0 || length % k != 0)) {
        return kSoftPaddingCheck;
    }
    uint32_t keep = length;
    switch (mode) {
        // Mode 1 strips trailing zero bytes, at most one block's worth.
        case 1: {
            uint32_t removed = 0;
            while (keep > 0 && in[keep - 1] == 0 && removed < k) {
                --keep;
                ++removed;
            }
            break;
        }
        case 2:
        case 5: {
            // The 0x80 marker has to lie in the last block. For mode 5, a last byte that is
            // neither 0 nor 0x80 means the data was already aligned and nothing was added.
            uint32_t floor = length - k;
            if (mode == 5 && in[length - 1] != 0 && in[length - 1] != 0x80) {
                break;  // nothing was added
            }
            while (keep > floor && in[keep - 1] == 0) {
                --keep;
            }
            if (keep == floor || in[keep - 1] != 0x80) {
                return kSoftPaddingCheck;
            }
            --keep;
            break;
        }
        case 6: {
            // Mode 6 reads the pad count from the last byte; it must be 1 to k, and the last p
            // bytes must all equal it.
            uint32_t p = in[length - 1];
            if (p < 1 || p > k) {
                return kSoftPaddingCheck;
            }
            for (uint32_t i = length - p; i < length; ++i) {
                if (in[i] != p) {
                    return kSoftPaddingCheck;
                }
            }
            keep = length - p;
            break;
        }
        case 8:
        case 15:
            // Mode 8 passes one full block through unchanged, and mode 15 passes any length.
            if (mode == 8 && length != k) {
                return kSoftPaddingCheck;
            }
            break;
        case 9:
        case 10: {
            // For modes 9 and 10 the scan looks for the zero separator, and in mode 9 each byte
            // before it must be 0xFF.
            if (length != k || k < 11 || in[0] != 0x00 || in[1] != (mode == 9 ? 0x01 : 0x02)) {
                return kSoftPaddingCheck;
            }
            uint32_t i = 2;
            while (i < k && in[i] != 0x00) {
                if (mode == 9 && in[i] != 0xFF) {
                    return kSoftPaddingCheck;
                }
                ++i;
            }
            // The separator must exist at index 10 or later, so bytes 2 to i-1 give at least eight
            // padding bytes; the data is whatever follows the separator.
            if (i == k || i < 10) {
                return kSoftPaddingCheck;  // no separator, or fewer than 8 padding bytes
            }
            std::vector<uint8_t> v(in + i + 1, in + k);
            uint32_t rv = Emit(v, out, outLength);
            OPENSSL_cleanse(v.data(), v.size());
            return rv;
        }
    }
    std::vector<uint8_t> v(in, in + keep);
    uint32_t rv = Emit(v, out, outLength);
    OPENSSL_cleanse(v.data(), v.size());
    return rv;
}

// ---- Contexts ----

struct SoftCryptoContext {
    // Holds kFlagInit and kFlagKey.
    uint32_t state = 0;
    // True while cctx holds a multi-part cipher operation. Clearing it makes the next part
    // re-create the context with the current key and IV.
    bool started = false;
    uint32_t algorithm = 0, mode = 0, padding = 0;
    EVP_CIPHER* cipher = nullptr;    // fetched when the key is set
    EVP_CIPHER_CTX* cctx = nullptr;
    // Counts only the bytes of the running cipher operation; it is read only while started is
    // true.
    uint64_t fed = 0;                // bytes given to the running cipher
    EVP_MD* md = nullptr;
    EVP_MD_CTX* mdctx = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    // Tells SoftCryptoDigest to begin a fresh digest or HMAC on its next call. It is set on init,
    // on a new key and after each final part.
    bool restart = true;
    uint8_t iv[8] = {};
    std::vector<uint8_t> key;
    SoftRsaKey* rsa = nullptr;
};

namespace {

// Frees every OpenSSL object and wipes the key and IV, then nulls the pointers so the context can
// be reset or freed again. Freeing a null pointer does nothing in each of these calls. algorithm,
// mode and padding are kept here; SoftCryptoInit overwrites them.
void ResetContext(SoftCryptoContext* c) {
    EVP_CIPHER_CTX_free(c->cctx);  // cleanses its state
    EVP_CIPHER_free(c->cipher);
    EVP_MD_CTX_free(c->mdctx);
    EVP_MAC_CTX_free(c->mac);
    EVP_MD_free(c->md);
    SoftRsaFree(c->rsa);
    WipeVector(c->key);
    OPENSSL_cleanse(c->iv, sizeof(c->iv));
    c->cctx = nullptr;
    c->cipher = nullptr;
    c->mdctx = nullptr;
    c->mac = nullptr;
    c->md = nullptr;
    c->rsa = nullptr;
    c->state = 0;
    c->started = false;
    c->fed = 0;
    c->restart = true;
}

bool IsDesFamily(uint32_t alg) {
    return alg == kSoftAlgDes || alg == kSoftAlgDes3;
}

// The OpenSSL cipher for the algorithm, mode and key length; null when the
// combination does not exist.
const char* CipherName(uint32_t alg, uint32_t mode, uint32_t keyLength) {
    // In OFB mode single DES needs an 8-byte key and triple DES a 24-byte one. For ECB and CBC an
    // 8-byte key is single DES only, while 16 bytes (two-key EDE) and 24 bytes (three-key EDE) are
    // accepted with either DES id.
    if (mode == kSoftModeOfb) {
        if (alg == kSoftAlgDes) {
            return keyLength == 8 ? "DES-OFB" : nullptr;
        }
        return keyLength == 24 ? "DES-EDE3-OFB" : nullptr;
    }
    bool cbc = mode == kSoftModeCbc;
    switch (keyLength) {
        case 8:
            return alg == kSoftAlgDes ? (cbc ? "DES-CBC" : "DES-ECB") : nullptr;
        case 16:
            return cbc ? "DES-EDE-CBC" : "DES-EDE";
        case 24:
            return cbc ? "DES-EDE3-CBC" : "DES-EDE3";
        default:
            return nullptr;
    }
}

// Gate for operations: both the init bit and the key bit have to be set.
uint32_t CheckReady(SoftCryptoContext* c) {
    if (c == nullptr) {
        return kSoftNoContext;
    }
    if ((c->state & kFlagInit) == 0) {
        return kSoftNotInitialised;
    }
    if ((c->state & kFlagKey) == 0) {
        return kSoftNoKey;
    }
    return kSoftOk;
}

}  // namespace

uint32_t SoftCryptoCreate(SoftCryptoContext** out) {
    if (out == nullptr) {
        return kSoftNoPointer;
    }
    *out = new (std::nothrow) SoftCryptoContext;
    return *out != nullptr ? kSoftOk : kSoftNoMemory;
}

uint32_t SoftCryptoFree(SoftCryptoContext* ctx) {
    if (ctx == nullptr) {
        return kSoftNoContext;
    }
    ResetContext(ctx);
    delete ctx;
    return kSoftOk;
}

// Everything is checked before ResetContext, so a refused call leaves the earlier setup in place.
// Padding 0 stands for the default: 8 for RSA, 5 for DES and 15 for the rest.
uint32_t SoftCryptoInit(SoftCryptoContext* ctx, uint32_t algorithm, uint32_t mode, uint32_t reserved,
                        uint32_t padding) {
    if (ctx == nullptr) {
        return kSoftNoContext;
    }
    if (reserved != 0) {
        return kSoftBadMode;
    }
    uint32_t pad = padding;
    switch (algorithm) {
        case kSoftAlgRsa:
            if (mode > 6) {
                return kSoftBadMode;
            }
            pad = pad == 0 ? 8 : pad;
            if (pad != 8 && pad != 9 && pad != 10 && pad != 15) {
                return kSoftPaddingRefused;
            }
            break;
        case kSoftAlgDes:
        case kSoftAlgDes3:
            if (mode != kSoftModeEcb && mode != kSoftModeCbc && mode != kSoftModeOfb) {
                return kSoftBadMode;
            }
            pad = pad == 0 ? 5 : pad;
            if (!(pad >= 1 && pad <= 6) && pad != 15) {
                return kSoftPaddingRefused;
            }
            break;
        case kSoftAlgKeyOnly:
        case kSoftAlgSha1:
        case kSoftAlgMd5:
            if (mode != 0) {
                return kSoftBadMode;
            }
            pad = pad == 0 ? 15 : pad;
            if (pad != 15) {
                return kSoftPaddingRefused;
            }
            break;
        case kSoftAlgHmac:
            // For HMAC the mode picks the digest: SHA-1's id selects SHA-1, and 0 or MD5's id
            // selects MD5. The padding is not checked.
            if (mode != 0 && mode != kSoftAlgMd5 && mode != kSoftAlgSha1) {
                return kSoftBadMode;
            }
            break;
        default:
            return kSoftBadAlgorithm;  // MD2 (312) included
    }
    ResetContext(ctx);
    ctx->algorithm = algorithm;
    ctx->mode = mode;
    ctx->padding = pad;
    if (algorithm == kSoftAlgSha1 || algorithm == kSoftAlgMd5 || algorithm == kSoftAlgHmac) {
        // The digest is fetched at init for SHA-1, MD5 and HMAC; SoftCryptoDigest relies on
        // ctx->md being set.
        bool sha1 = algorithm == kSoftAlgSha1 || (algorithm == kSoftAlgHmac && mode == kSoftAlgSha1);
        ctx->md = EVP_MD_fetch(LibCtx(), sha1 ? "SHA1" : "MD5", nullptr);
        if (ctx->md == nullptr) {
            return kSoftNoMemory;
        }
        if (algorithm != kSoftAlgHmac) {
            ctx->state |= kFlagKey;  // a digest needs no key
        }
    }
    ctx->state |= kFlagInit;
    return kSoftOk;
}

// Loads the key the algorithm needs and sets kFlagKey; it must follow SoftCryptoInit.
uint32_t SoftCryptoSetKey(SoftCryptoContext* ctx, const uint8_t* key, uint32_t length) {
    if (ctx == nullptr) {
        return kSoftNoContext;
    }
    if ((ctx->state & kFlagInit) == 0) {
        return kSoftNotInitialised;
    }
    if (key == nullptr) {
        return kSoftBadPadding;
    }
    uint32_t alg = ctx->algorithm;
    if (alg == kSoftAlgRsa) {
        if (ctx->mode == 6) {
            return kSoftBadArgument;
        }
        SoftRsaKey* k = nullptr;
        // RSA modes 0 to 2 take a private blob and 3 to 5 a public one; mode 6 takes no key. A key
        // that fails to parse leaves the earlier one in place.
        uint32_t rv = ctx->mode <= 2 ? RsaFromPrivateBlob(key, length, &k) : RsaFromPublicBlob(key, length, &k);
        if (rv != kSoftOk) {
            return rv;
        }
        SoftRsaFree(ctx->rsa);
        ctx->rsa = k;
    } else if (IsDesFamily(alg)) {
        const char* name = CipherName(alg, ctx->mode, length);
        if (name == nullptr) {
            return kSoftBadKeyLength;
        }
        EVP_CIPHER* c = EVP_CIPHER_fetch(LibCtx(), name, nullptr);
        if (c == nullptr) {
            return kSoftBadAlgorithm;
        }
        EVP_CIPHER_free(ctx->cipher);
        ctx->cipher = c;
        EVP_CIPHER_CTX_free(ctx->cctx);
        ctx->cctx = nullptr;
        ctx->started = false;
    } else if (alg == kSoftAlgKeyOnly) {
        // The key-only algorithm accepts 8- or 16-byte keys and just stores them.
        if (length != 8 && length != 16) {
            return kSoftBadKeyLength;
        }
    } else if (alg != kSoftAlgHmac) {
        return kSoftBadAlgorithm;
    }
    // Every algorithm but RSA keeps its own copy of the key bytes, which the DES ciphers and HMAC
    // read later. HMAC accepts any length, zero included.
    if (alg != kSoftAlgRsa) {
        WipeVector(ctx->key);
        ctx->key.assign(key, key + length);
    }
    // Makes the next HMAC call re-initialise with this key.
    ctx->restart = true;
    ctx->state |= kFlagKey;
    return kSoftOk;
}

// Digest algorithms accept and ignore the IV. DES and key-only take exactly 8 bytes.
uint32_t SoftCryptoSetIv(SoftCryptoContext* ctx, const uint8_t* iv, uint32_t length) {
    if (ctx == nullptr) {
        return kSoftNoContext;
    }
    uint32_t alg = ctx->algorithm;
    if (alg == kSoftAlgHmac || alg == kSoftAlgSha1 || alg == kSoftAlgMd5) {
        return kSoftOk;
    }
    if (!IsDesFamily(alg) && alg != kSoftAlgKeyOnly) {
        return kSoftBadArgument;
    }
    if (length != 8) {
        return kSoftBadIv;
    }
    // A null IV sets all zeros.
    if (iv != nullptr) {
        memcpy(ctx->iv, iv, 8);
    } else {
        memset(ctx->iv, 0, 8);
    }
    // The new IV applies from the next cipher part, which re-creates the cipher context.
    ctx->started = false;
    return kSoftOk;
}

namespace {

// Block bytes the cipher may be holding back after `fed` bytes.
uint32_t Held(uint64_t fed, uint32_t block, bool decrypt) {
    // Stream-like ciphers (block size 1) hold nothing back. When decrypting, OpenSSL keeps the
    // last whole block back until the final call: with 8-byte blocks, 16 bytes fed gives 8 held,
    // and 13 fed gives 5.
    if (block <= 1) {
        return 0;
    }
    uint32_t r = static_cast<uint32_t>(fed % block);
    return decrypt && r == 0 && fed > 0 ? block : r;
}

// One part of a multi-part DES operation. kSoftMoreData in flags marks a part that is not the
// last. The EVP context lives in c->cctx across calls and is freed after the last part or after
// any error.
uint32_t SymmetricPart(SoftCryptoContext* c, bool encrypt, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                       uint32_t inLength, uint32_t flags) {
    // A null input must come with length 0, and a non-null one with a nonzero length.
    if ((in == nullptr) != (inLength == 0)) {
        return kSoftNoPointer;
    }
    bool last = (flags & kSoftMoreData) == 0;
    uint32_t block = static_cast<uint32_t>(EVP_CIPHER_get_block_size(c->cipher));
    uint64_t fed = c->started ? c->fed : 0;
    uint32_t need;
    // A decrypt size query reports the input rounded up to whole blocks.
    if (!encrypt && out == nullptr) {
        need = (inLength + block - 1) / block * block;  // the input rounded up
        *outLength = need;
        return kSoftOk;
    }
    // Bytes held from earlier parts, plus this input, plus a whole block of padding on the last
    // encrypt part. With fed = 5, 10 new bytes and the last part, that is 5 + 10 + 8 = 23.
    need = Held(fed, block, !encrypt) + inLength + (encrypt && last && block > 1 ? block : 0);
    if (out == nullptr) {
        *outLength = need;
        return kSoftOk;
    }
    if (*outLength < need) {
        *outLength = need;
        return kSoftOutputTooSmall;
    }
    // The first part, or one after an IV or key change, builds a new cipher context from the
    // stored key and IV.
    if (!c->started) {
        EVP_CIPHER_CTX_free(c->cctx);
        c->cctx = EVP_CIPHER_CTX_new();
        if (c->cctx == nullptr ||
            EVP_CipherInit_ex2(c->cctx, c->cipher, c->key.data(), c->iv, encrypt ? 1 : 0, nullptr) != 1) {
            return kSoftNoMemory;
        }
        c->started = true;
        c->fed = 0;
    }
    // The scratch buffer is big enough for Update's output (held bytes plus input) and one Final
    // block, so OpenSSL never writes past it.
    std::vector<uint8_t> tmp(static_cast<size_t>(Held(c->fed, block, !encrypt)) + inLength + block);
    int n = 0, m = 0;
    uint32_t rv = kSoftOk;
    if (inLength > 0 && EVP_CipherUpdate(c->cctx, tmp.data(), &n, in, static_cast<int>(inLength)) != 1) {
        rv = kSoftBadInputLength;
    }
    c->fed += inLength;
    if (rv == kSoftOk && last && EVP_CipherFinal_ex(c->cctx, tmp.data() + n, &m) != 1) {
        rv = encrypt ? kSoftBadInputLength : kSoftPaddingCheck;
    }
    uint32_t total = static_cast<uint32_t>(n + m);
    if (rv == kSoftOk && total > *outLength) {
        rv = kSoftOutputTooSmall;
        *outLength = total;
    } else if (rv == kSoftOk) {
        memcpy(out, tmp.data(), total);
        *outLength = total;
    }
    OPENSSL_cleanse(tmp.data(), tmp.size());
    // After the last part or an error the operation ends here, so the next call starts a new one.
    if (last || rv != kSoftOk) {
        EVP_CIPHER_CTX_free(c->cctx);
        c->cctx = nullptr;
        c->started = false;
        c->fed = 0;
    }
    return rv;
}

// Encrypt pads the input to exactly k bytes in the context's padding mode, then applies the loaded
// key. A private key here takes the CRT path. Decrypt applies the key to exactly k bytes and
// removes the padding.
uint32_t RsaOperation(SoftCryptoContext* c, bool encrypt, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                      uint32_t inLength) {
    uint32_t k = c->rsa->k;
    if (in == nullptr && inLength > 0) {
        return kSoftNoPointer;
    }
    if (encrypt) {
        if (out == nullptr) {
            *outLength = k;
            return kSoftOk;
        }
        if (*outLength < k) {
            *outLength = k;
            return kSoftOutputTooSmall;
        }
        std::vector<uint8_t> block(k);
        uint32_t n = k;
        uint32_t rv = Pkcs1PadAdd(c, block.data(), &n, in, inLength, k, c->padding);
        if (rv == kSoftOk && n != k) {
            rv = kSoftBadInputLength;
        }
        if (rv == kSoftOk) {
            rv = SoftRsaRaw(c->rsa, block.data(), k, out);
        }
        OPENSSL_cleanse(block.data(), block.size());
        if (rv == kSoftOk) {
            *outLength = k;
        }
        return rv;
    }
    // Decrypt input has to be a single block of k bytes.
    if (inLength != k) {
        return kSoftBadInputLength;
    }
    std::vector<uint8_t> block(k);
    uint32_t rv = SoftRsaRaw(c->rsa, in, k, block.data());
    if (rv == kSoftOk) {
        rv = Pkcs1PadCheck(out, outLength, block.data(), k, k, c->padding);
    }
    OPENSSL_cleanse(block.data(), block.size());
    return rv;
}

}  // namespace

uint32_t SoftCryptoEncrypt(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                           uint32_t inLength, uint32_t flags) {
    uint32_t rv = CheckReady(ctx);
    if (rv != kSoftOk) {
        return rv;
    }
    if (outLength == nullptr) {
        return kSoftNoPointer;
    }
    if (IsDesFamily(ctx->algorithm)) {
        return SymmetricPart(ctx, true, out, outLength, in, inLength, flags);
    }
    if (ctx->algorithm == kSoftAlgRsa) {
        return RsaOperation(ctx, true, out, outLength, in, inLength);
    }
    return kSoftBadAlgorithm;
}

uint32_t SoftCryptoDecrypt(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                           uint32_t inLength, uint32_t flags) {
    uint32_t rv = CheckReady(ctx);
    if (rv != kSoftOk) {
        return rv;
    }
    if (outLength == nullptr) {
        return kSoftNoPointer;
    }
    if (IsDesFamily(ctx->algorithm)) {
        return SymmetricPart(ctx, false, out, outLength, in, inLength, flags);
    }
    if (ctx->algorithm == kSoftAlgRsa) {
        return RsaOperation(ctx, false, out, outLength, in, inLength);
    }
    return kSoftBadAlgorithm;
}

// Accepts only public RSA keys. The signature is raised to e and the result must equal data, a
// full k-byte block the caller has already padded; the comparison is constant-time.
uint32_t SoftCryptoVerify(SoftCryptoContext* ctx, const uint8_t* signature, uint32_t signatureLength,
                          const uint8_t* data, uint32_t dataLength, uint32_t flags) {
    uint32_t rv = CheckReady(ctx);
    if (rv != kSoftOk) {
        return rv;
    }
    if (ctx->algorithm != kSoftAlgRsa || ctx->rsa->priv) {
        return kSoftBadAlgorithm;
    }
    if (signature == nullptr || data == nullptr) {
        return kSoftNoPointer;
    }
    uint32_t k = ctx->rsa->k;
    if (signatureLength != k || dataLength != k) {
        return kSoftBadInputLength;
    }
    std::vector<uint8_t> block(k);
    rv = SoftRsaRaw(ctx->rsa, signature, k, block.data());
    if (rv == kSoftOk && CRYPTO_memcmp(block.data(), data, k) != 0) {
        rv = kSoftSignatureMismatch;
    }
    return rv;
}

// With kSoftMoreData set, data is only absorbed and outLength becomes 0. The last part writes the
// digest or MAC and arms restart, so the call after it begins a new computation.
uint32_t SoftCryptoDigest(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* data,
                          uint32_t length, uint32_t flags) {
    uint32_t rv = CheckReady(ctx);
    if (rv != kSoftOk) {
        return rv;
    }
    uint32_t alg = ctx->algorithm;
    if (alg != kSoftAlgSha1 && alg != kSoftAlgMd5 && alg != kSoftAlgHmac) {
        return kSoftBadAlgorithm;
    }
    if (outLength == nullptr || (data == nullptr && length > 0)) {
        return kSoftNoPointer;
    }
    bool last = (flags & kSoftMoreData) == 0;
    uint32_t size = static_cast<uint32_t>(EVP_MD_get_size(ctx->md));
    // Size queries apply only to the last part, because earlier parts write nothing.
    if (last && out == nullptr) {
        *outLength = size;
        return kSoftOk;
    }
    if (last && *outLength < size) {
        *outLength = size;
        return kSoftOutputTooSmall;
    }
    // HMAC fetches a new MAC context each time and keys it with the stored key. Plain digests
    // reuse mdctx and re-initialise it.
    if (ctx->restart) {
        if (alg == kSoftAlgHmac) {
            EVP_MAC* mac = EVP_MAC_fetch(LibCtx(), "HMAC", nullptr);
            EVP_MAC_CTX_free(ctx->mac);
            ctx->mac = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
            EVP_MAC_free(mac);
            OSSL_PARAM params[2] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                 const_cast<char*>(EVP_MD_get0_name(ctx->md)), 0),
                OSSL_PARAM_construct_end()};
            // An empty key still needs a valid pointer.
            static const uint8_t kNoKey[1] = {0};
            if (ctx->mac == nullptr ||
                EVP_MAC_init(ctx->mac, ctx->key.empty() ? kNoKey : ctx->key.data(), ctx->key.size(), params) != 1) {
                return kSoftNoMemory;
            }
        } else {
            if (ctx->mdctx == nullptr) {
                ctx->mdctx = EVP_MD_CTX_new();
            }
            if (ctx->mdctx == nullptr || EVP_DigestInit_ex2(ctx->mdctx, ctx->md, nullptr) != 1) {
                return kSoftNoMemory;
            }
        }
        ctx->restart = false;
    }
    bool ok = alg == kSoftAlgHmac ? EVP_MAC_update(ctx->mac, data, length) == 1
                                  : EVP_DigestUpdate(ctx->mdctx, data, length) == 1;
    if (ok && last) {
        size_t got = 0;
        unsigned int gotMd = 0;
        ok = alg == kSoftAlgHmac ? EVP_MAC_final(ctx->mac, out, &got, *outLength) == 1
                                 : EVP_DigestFinal_ex(ctx->mdctx, out, &gotMd) == 1;
        *outLength = alg == kSoftAlgHmac ? static_cast<uint32_t>(got) : gotMd;
        ctx->restart = true;
    } else if (ok) {
        *outLength = 0;
    }
    return ok ? kSoftOk : kSoftNoMemory;
}

namespace {

// Single-shot DES with OpenSSL padding switched off. Each call builds its own cipher context from
// the stored key and IV, so it does not touch a running multi-part operation or the stored IV. The
// input must be a whole number of 8-byte blocks.
uint32_t RawOperation(SoftCryptoContext* c, bool encrypt, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                      uint32_t inLength) {
    uint32_t rv = CheckReady(c);
    if (rv != kSoftOk) {
        return rv;
    }
    if (!IsDesFamily(c->algorithm)) {
        return kSoftBadAlgorithm;
    }
    if (outLength == nullptr || (in == nullptr && inLength > 0)) {
        return kSoftNoPointer;
    }
    if (inLength % 8 != 0) {
        return kSoftBadInputLength;
    }
    if (out == nullptr) {
        *outLength = inLength;
        return kSoftOk;
    }
    if (*outLength < inLength) {
        *outLength = inLength;
        return kSoftOutputTooSmall;
    }
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = x != nullptr && EVP_CipherInit_ex2(x, c->cipher, c->key.data(), c->iv, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
              (inLength == 0 || EVP_CipherUpdate(x, out, &n, in, static_cast<int>(inLength)) == 1) &&
              static_cast<uint32_t>(n) == inLength;
    EVP_CIPHER_CTX_free(x);
    *outLength = ok ? inLength : *outLength;
    return ok ? kSoftOk : kSoftBadInputLength;
}

}  // namespace

uint32_t SoftCryptoRawEncrypt(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                              uint32_t inLength) {
    return RawOperation(ctx, true, out, outLength, in, inLength);
}

uint32_t SoftCryptoRawDecrypt(SoftCryptoContext* ctx, uint8_t* out, uint32_t* outLength, const uint8_t* in,
                              uint32_t inLength) {
    return RawOperation(ctx, false, out, outLength, in, inLength);
}
