// Fuzz target of the PKCS#11 module's signature blocks: a block that a
// caller's signature gives back (recovery of the data behind PKCS#1 type 1
// or raw padding), a caller's mechanism parameter, and the block formed
// around a caller's data.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "legacy/p11/p11_sign_engine.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(sign_block) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    static const CK_MECHANISM_TYPE kMechanisms[] = {
        CKM_RSA_PKCS,     CKM_RSA_X_509,     CKM_MD5_RSA_PKCS,     CKM_SHA1_RSA_PKCS,
        CKM_MD5_HMAC,     CKM_SHA_1_HMAC,    CKM_MD5_HMAC_GENERAL, CKM_SHA_1_HMAC_GENERAL,
        CKM_SSL3_MD5_MAC, CKM_SSL3_SHA1_MAC, CKM_MD2_RSA_PKCS,     CKM_SHA_1,
    };
    CK_MECHANISM_TYPE m = kMechanisms[data[0] % (sizeof kMechanisms / sizeof kMechanisms[0])];
    const uint8_t* rest = data + 1;
    size_t length = size - 1;
    std::vector<uint8_t> out;
    RsaRecoveredData(CKM_RSA_PKCS, rest, length, &out);
    RsaRecoveredData(CKM_RSA_X_509, rest, length, &out);
    CK_ULONG macLength = 0;
    CheckSignParameter(ClassifySignMechanism(m), rest, static_cast<CK_ULONG>(length), &macLength);
    size_t k = length == 0 ? 0 : rest[0];
    RsaSignatureBlock(m, rest, length, k, &out);
    return 0;
}
