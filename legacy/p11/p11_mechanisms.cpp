#include "legacy/p11/p11_mechanisms.h"

// Flags: HW 0x1, ENCRYPT 0x100, DECRYPT 0x200, DIGEST 0x400, SIGN 0x800,
// VERIFY 0x2000, VERIFY_RECOVER 0x4000, GENERATE 0x8000, GENERATE_KEY_PAIR
// 0x10000, WRAP 0x20000, UNWRAP 0x40000, DERIVE 0x80000. The RSA sizes are
// those callers have always been told, although key-pair generation makes
// 1024- and 2048-bit keys.
const P11Mechanism kP11Mechanisms[kP11MechanismCount] = {
    {0x0, 512, 1024, 0x10001},  // RSA_PKCS_KEY_PAIR_GEN
    {0x350, 0, 256, 0x8001},    // GENERIC_SECRET_KEY_GEN
    {0x120, 0, 0, 0x8001},      // DES_KEY_GEN
    {0x131, 0, 0, 0x8001},      // DES3_KEY_GEN
    {0x130, 0, 0, 0x8001},      // DES2_KEY_GEN
    {0x1, 512, 1024, 0x67B01},  // RSA_PKCS
    {0x3, 512, 1024, 0x67B01},  // RSA_X_509
    {0x4, 512, 1024, 0x2801},   // MD2_RSA_PKCS
    {0x5, 512, 1024, 0x2801},   // MD5_RSA_PKCS
    {0x6, 512, 1024, 0x2801},   // SHA1_RSA_PKCS
    {0x121, 0, 0, 0x60301},     // DES_ECB
    {0x122, 0, 0, 0x60301},     // DES_CBC
    {0x125, 0, 0, 0x60301},     // DES_CBC_PAD
    {0x132, 0, 0, 0x60301},     // DES3_ECB
    {0x133, 0, 0, 0x60301},     // DES3_CBC
    {0x136, 0, 0, 0x60301},     // DES3_CBC_PAD
    {kCkmVendorAKeyGen, 0, 0, 0x8001},
    {kCkmVendorAEcb, 16, 16, 0x60301},
    {kCkmVendorACbc, 16, 16, 0x60301},
    {kCkmVendorACbcPad, 16, 16, 0x60301},
    {kCkmVendorBKeyGen, 32, 32, 0x8001},
    {kCkmVendorBEcb, 32, 32, 0x60301},
    {kCkmVendorBCbc, 32, 32, 0x60301},
    {kCkmVendorBCbcPad, 32, 32, 0x60301},
    {0x220, 0, 0, 0x401},       // SHA_1
    {0x221, 0, 0, 0x2801},      // SHA_1_HMAC
    {0x222, 0, 0, 0x2801},      // SHA_1_HMAC_GENERAL
    {0x200, 0, 0, 0x401},       // MD2
    {0x201, 0, 0, 0x2801},      // MD2_HMAC
    {0x202, 0, 0, 0x2801},      // MD2_HMAC_GENERAL
    {0x210, 0, 0, 0x401},       // MD5
    {0x211, 0, 0, 0x2801},      // MD5_HMAC
    {0x212, 0, 0, 0x2801},      // MD5_HMAC_GENERAL
    {0x370, 48, 48, 0x8001},    // SSL3_PRE_MASTER_KEY_GEN
    {0x371, 48, 48, 0x80001},   // SSL3_MASTER_KEY_DERIVE
    {0x372, 48, 48, 0x80001},   // SSL3_KEY_AND_MAC_DERIVE
    {0x380, 384, 384, 0x2801},  // SSL3_MD5_MAC
    {0x381, 384, 384, 0x2801},  // SSL3_SHA1_MAC
    {kCkmVendorAEcbPad, 16, 16, 0x60301},
};

const P11Mechanism* FindP11Mechanism(uint32_t type) {
    for (const P11Mechanism& m : kP11Mechanisms) {
        if (m.type == type) {
            return &m;
        }
    }
    return nullptr;
}
