// The provider's software checks of data from outside: a PKCS#1 v1.5
// signature under an imported RSA key, checked against OpenSSL's own
// verification (which builds the DigestInfo itself), and the reordering of
// an SM2 ciphertext between the card's and CryptoAPI's part order. Byte 0:
// bit 0 picks the reordering, bit 1 a signature that OpenSSL makes with a
// key of its own (made once) over the block this target expects for the
// input's value (or, where it expects none, under OpenSSL's own DigestInfo
// of the algorithm), bit 2 then flips bit (byte 6 & 7) of the signature
// byte at byte 5. Signature input: bytes 1-2 the modulus length (0 to
// 1023, so lengths beyond the key's room are tried), byte 3 the hash
// algorithm and bit 7 no DigestInfo, byte 4 the hash value's length, bytes
// 5-8 the exponent; then modulus, value and signature, each copied to a
// buffer of its exact size (the signature takes the rest). The expected
// block comes from the target's own table of DigestInfo prefixes: without
// one the check must fail; with one it passes exactly when OpenSSL's does,
// and always for OpenSSL's untouched signature. Reorder: the rest is the
// ciphertext; both directions are tried, and the one undoes the other.
#include <string.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

#include "libs/alg/alg_lib.h"
#include "ii/csp/csp_keysetup.h"
#include "tests/fuzz/fuzz_bytes.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/vtoken/oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The hash algorithms by their CryptoAPI ids, with the DigestInfo that
// goes before the value in a signed block (the standard prefixes of
// PKCS#1: SEQUENCE { AlgorithmIdentifier { OID, NULL }, OCTET STRING }).
// SSL3_SHAMD5 signs its 36 bytes bare; SM3 has no prefix here (the
// provider refuses it unless the value goes bare), nor has DES, which is
// no hash at all.
struct Hash {
    uint32_t alg;
    const char* md;  // OpenSSL's digest of the algorithm (its own DigestInfo in its verification)
    uint32_t len;    // the value's length; 0: any
    Bytes prefix;    // empty: no DigestInfo
};
const Hash kHashes[] = {
    {0x8003, "MD5", 16,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {0x8004, "SHA1", 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {0x8008, nullptr, 36, {}},
    {0x800C, "SHA256", 32, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                            0x05, 0x00, 0x04, 0x20}},
    {0x800D, "SHA384", 48, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
                            0x05, 0x00, 0x04, 0x30}},
    {0x800E, "SHA512", 64, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
                            0x05, 0x00, 0x04, 0x40}},
    {0x800F, "SM3", 32, {}},
    {0x6601, nullptr, 0, {}},
};

// The block a signature must carry: the bare value without a DigestInfo
// (asked for, or SSL3_SHAMD5), else the prefix and the value; false when
// there is none (no value, a value of another length than its algorithm's,
// an algorithm without a prefix, a block longer than the longest
// DigestInfo).
bool ExpectedBlock(const Hash& hash, int no_oid, const Bytes& value, Bytes* block) {
    if (value.empty() || (hash.len != 0 && value.size() != hash.len)) {
        return false;
    }
    if (no_oid != 0 || hash.alg == 0x8008) {
        *block = value;
    } else if (!hash.prefix.empty()) {
        *block = hash.prefix;
        block->insert(block->end(), value.begin(), value.end());
    } else {
        return false;
    }
    return block->size() <= 19 + 64;
}

// OpenSSL's key (the oracle's, with its modulus n) and its PKCS#1 v1.5
// signature, made once per process: of a block as it is (md null), or of
// a value under OpenSSL's own DigestInfo of md.
struct Signer : vtoken::OracleRsa {
    Bytes Sign(const char* md, const Bytes& value) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(pkey), nullptr);
        EVP_MD* m = md != nullptr ? EVP_MD_fetch(nullptr, md, nullptr) : nullptr;
        Bytes sig(128);
        size_t len = sig.size();
        bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  (md == nullptr || (m != nullptr && EVP_PKEY_CTX_set_signature_md(ctx, m) == 1)) &&
                  EVP_PKEY_sign(ctx, sig.data(), &len, value.data(), value.size()) == 1;
        EVP_MD_free(m);
        EVP_PKEY_CTX_free(ctx);
        sig.resize(ok ? len : 0);
        return sig;
    }
};

void Verify(const uint8_t* data, size_t size) {
    if (size < 9) {
        return;
    }
    const Hash& hash = kHashes[data[3] & 7];
    const int no_oid = (data[3] & 0x80) != 0 ? 1 : 0;
    const uint32_t value_len = data[4];
    CspRsaPublicKey key;
    memset(&key, 0, sizeof key);
    key.modulusBytes = static_cast<uint32_t>((data[1] << 8 | data[2]) & 0x3FF);
    key.exponent = static_cast<uint32_t>(data[5]) << 24 | static_cast<uint32_t>(data[6]) << 16 | data[7] << 8 | data[8];
    size_t at = 9;
    size_t n = std::min<size_t>({size - at, key.modulusBytes, sizeof key.modulus});
    memcpy(key.modulus, data + at, n);
    at += n;
    n = std::min<size_t>(size - at, value_len);
    Bytes value(data + at, data + at + n);
    at += n;
    Bytes sig(data + at, data + size);
    const bool made = (data[0] & 2) != 0;
    const bool with_prefix = no_oid == 0 && !hash.prefix.empty();
    if (made && hash.len != 0) {
        value.resize(hash.len);
    }
    Bytes block;
    const bool expected = ExpectedBlock(hash, no_oid, value, &block);
    if (made) {
        // OpenSSL signs the block as this table makes it (its verification
        // below builds the DigestInfo itself); where the table has none,
        // it signs under its own DigestInfo of the algorithm, which the
        // provider must refuse all the same.
        static const Signer signer;
        sig = expected ? signer.Sign(nullptr, block) : hash.md != nullptr ? signer.Sign(hash.md, value) : Bytes();
        if (sig.empty()) {
            return;  // nothing to sign, or a block too long for the key
        }
        if ((data[0] & 4) != 0) {
            ii_fuzz::Flip(&sig, data[6], data[5]);
        }
        key.modulusBytes = 128;
        key.exponent = 65537;
        memcpy(key.modulus, signer.n.data(), 128);
    }
    const uint32_t rc = CspRsaVerifyPkcs1(&key, hash.alg, value.data(), static_cast<uint32_t>(value.size()), no_oid,
                                          sig.data(), static_cast<uint32_t>(sig.size()));
    // Without an expected block there is nothing to compare: refused.
    if (!expected || key.modulusBytes == 0 || key.modulusBytes > sizeof key.modulus) {
        if (rc == kCspOk) {
            __builtin_trap();
        }
        return;
    }
    // OpenSSL's view: the key as given (an odd modulus of its full length,
    // an odd exponent of at least 3, which the provider's keys always are).
    const Bytes modulus(key.modulus, key.modulus + key.modulusBytes);
    if (key.modulus[0] == 0 || (key.modulus[key.modulusBytes - 1] & 1) == 0 || (key.exponent & 1) == 0 ||
        key.exponent < 3) {
        if (rc == kCspOk) {
            __builtin_trap();
        }
        return;
    }
    const Bytes e = {static_cast<uint8_t>(key.exponent >> 24), static_cast<uint8_t>(key.exponent >> 16),
                     static_cast<uint8_t>(key.exponent >> 8), static_cast<uint8_t>(key.exponent)};
    const bool theirs = vtoken::OracleRsaVerify(modulus, e, with_prefix ? hash.md : nullptr, value, sig);
    if ((rc == kCspOk) != theirs) {
        __builtin_trap();
    }
    if (made && (data[0] & 4) == 0 && (rc != kCspOk || !theirs)) {
        __builtin_trap();  // OpenSSL's signature of the expected block, untouched
    }
}

void Reorder(const uint8_t* data, size_t size) {
    std::vector<uint8_t> in(data, data + size);
    const uint32_t len = static_cast<uint32_t>(in.size());
    std::vector<uint8_t> there(len), back(len);
    for (int to : {1, 0}) {
        uint32_t rc = CspSm2CipherReorder(in.data(), len, to, there.data());
        if (rc != kCspOk) {
            if (len >= 97) {
                __builtin_trap();
            }
            continue;
        }
        if (CspSm2CipherReorder(there.data(), len, 1 - to, back.data()) != kCspOk || back != in) {
            __builtin_trap();
        }
        // C3 is 32 bytes behind C1 (64) in the one order, at the end in the
        // other; C2 keeps its bytes.
        const size_t c2 = len - 96;
        const uint8_t* c1c3c2 = to == 1 ? there.data() : in.data();
        const uint8_t* c1c2c3 = to == 1 ? in.data() : there.data();
        if (memcmp(c1c3c2, c1c2c3, 64) != 0 || memcmp(c1c3c2 + 64, c1c2c3 + 64 + c2, 32) != 0 ||
            memcmp(c1c3c2 + 96, c1c2c3 + 64, c2) != 0) {
            __builtin_trap();
        }
    }
}

}  // namespace

II_FUZZ_TARGET(csp_verify) {
    static const bool started = AlgLibInit() == 0;
    if (!started || size < 1) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        Reorder(data + 1, size - 1);
    } else {
        Verify(data, size);
    }
    return 0;
}
