// The provider's key-blob parsers over hostile blobs: every parser runs on
// every input (each checks the type itself), and whatever a parser
// accepts must lie inside the input and match its own length rules. The
// same bytes also go to the RSA key package parser, the certificate length
// of KP_CERTIFICATE and, as a deciphered block, to the SIMPLEBLOB key
// unwrapping.
#include <string.h>

#include <vector>

#include "libs/alg/alg_lib.h"
#include "ii/csp/csp_blob.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

bool Inside(const uint8_t* p, uint32_t n, const std::vector<uint8_t>& in) {
    return p >= in.data() && n <= in.size() && (size_t)(p - in.data()) <= in.size() - n;
}

}  // namespace

II_FUZZ_TARGET(blobs) {
    static const bool started = AlgLibInit() == 0;
    if (!started) {
        return 0;
    }
    // An exact-size copy: a read past the end is a finding.
    std::vector<uint8_t> in(data, data + size);
    uint32_t len = static_cast<uint32_t>(in.size());
    CspBlobHeader h;
    uint32_t headerRc = CspParseBlobHeader(in.data(), len, &h);

    CspPublicKey pub;
    if (CspParsePublicKeyBlob(in.data(), len, &pub) == kCspOk) {
        if (headerRc != kCspOk || (pub.sm2 ? len != kCspSm2PublicBlobBytes
                                           : len != kCspRsaPublicBlobHead + pub.rsa.modulusBytes)) {
            __builtin_trap();
        }
        // What was accepted builds back into the same blob (the reserved
        // field aside, which export writes as 0).
        uint8_t out[kCspMaxRsaPublicBlobBytes];
        uint32_t outLen = sizeof(out);
        uint32_t rc = pub.sm2 ? CspBuildSm2PublicBlob(pub.algId, pub.x, pub.y, out, &outLen)
                              : CspBuildRsaPublicBlob(pub.algId, &pub.rsa, out, &outLen);
        if (rc != kCspOk || outLen != len || (!pub.sm2 && memcmp(out + 4, in.data() + 4, len - 4) != 0)) {
            __builtin_trap();
        }
    }
    CspSimpleBlob simple;
    if (CspParseSimpleBlob(in.data(), len, &simple) == kCspOk &&
        (!Inside(simple.wrapped, simple.wrappedLen, in) || simple.wrappedLen + kCspSimpleBlobHead != len)) {
        __builtin_trap();
    }
    CspPlaintextKey plain;
    if (CspParsePlaintextKeyBlob(in.data(), len, &plain) == kCspOk &&
        (!Inside(plain.key, plain.keyLen, in) || plain.keyLen > kCspMaxSessionKeyBytes)) {
        __builtin_trap();
    }
    CspRsaPrivateKey priv;
    if (CspParseRsaPrivateKeyBlob(in.data(), len, &priv) == kCspOk) {
        if (len != kCspRsaPublicBlobHead + 9 * priv.bits / 16) {
            __builtin_trap();
        }
        uint8_t der[1300];
        uint32_t derLen = sizeof(der);
        if (CspEncodeRsaPrivateKeyDer(&priv, der, &derLen) != kCspOk) {
            __builtin_trap();
        }
    }
    CspEncryptedKeyBlob enc;
    if (CspParseEncryptedKeyBlob(in.data(), len, &enc) == kCspOk &&
        (enc.address == 0 || (enc.algId == kAlgRsaKeyx ? enc.dataLen > kCspEncKeyPackageMaxBytes
                                                       : enc.dataLen < kCspEncKeySm2MinBytes ||
                                                             enc.dataLen > kCspEncKeySm2MaxBytes))) {
        __builtin_trap();
    }
    CspRsaKeyPackage pkg;
    if (CspParseRsaKeyPackage(in.data(), len, &pkg) == kCspOk &&
        (!Inside(pkg.wrappedKey, pkg.wrappedKeyLen, in) ||
         !Inside(pkg.wrappedPrivateKey, pkg.wrappedPrivateKeyLen, in))) {
        __builtin_trap();
    }
    uint32_t certLen = 0;
    if (CspCertificateLength(in.data(), len, &certLen) == kCspOk && (certLen > len || certLen < 3)) {
        __builtin_trap();
    }
    uint8_t key[kCspMaxSessionKeyBytes];
    uint32_t keyLen = 0;
    for (uint32_t alg : {kAlg3Des, kAlgRc4}) {
        if (CspUnwrapSimpleBlobKey(in.data(), len, alg, key, &keyLen) == kCspOk &&
            CspCheckSessionKeyLength(alg, keyLen) != kCspOk) {
            __builtin_trap();
        }
    }
    return 0;
}
