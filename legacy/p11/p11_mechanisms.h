// The mechanisms the module offers: one table, in the order that
// C_GetMechanismList reports and with the key sizes and flags that
// C_GetMechanismInfo gives for each. Pure.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct P11Mechanism {
    uint32_t type;
    uint32_t minKeySize;
    uint32_t maxKeySize;
    uint32_t flags;
};

// The two vendor block ciphers run on the token with 16-byte blocks: A on
// keys of type 0x80000001 (16 value bytes), B on keys of type 0x80000002
// (32 value bytes). Every mode of both serves the single-part calls
// (except ECB with padding, which only works in parts) and the multi-part
// calls alike, which is what the XC API's session keys rely on:
// - Init: ECB takes no parameter, the CBC modes exactly 16 bytes of IV
//   (else CKR_MECHANISM_PARAM_INVALID); a key of another type gives
//   CKR_KEY_TYPE_INCONSISTENT, a shorter value CKR_KEY_SIZE_RANGE.
// - Update: the bytes kept from earlier updates and the new ones are
//   ciphered in whole blocks and written; the remainder (under 16 bytes)
//   is kept. Decrypting with padding also keeps back the last whole block
//   for the final. In CBC the chaining value runs on across the updates
//   (the last cipher block so far), so any split of the data gives the
//   bytes of one single-part call over all of it. The token's own codes
//   come back unchanged.
// - Final: without padding nothing is written, and kept bytes give
//   CKR_DATA_LEN_RANGE; with padding encryption writes the kept bytes as
//   one PKCS#5-padded block, and decryption needs exactly one kept block
//   (else CKR_ENCRYPTED_DATA_LEN_RANGE) and writes it unpadded.
enum : uint32_t {
    kP11MechanismCount = 39,
    // Vendor mechanisms: key generation and the two on-token block ciphers.
    kCkmVendorAKeyGen = 0x80000004u,
    kCkmVendorAEcb = 0x80000001u,
    kCkmVendorACbc = 0x80000002u,
    kCkmVendorACbcPad = 0x80000003u,
    kCkmVendorAEcbPad = 0x8FFFFFFFu,
    kCkmVendorBKeyGen = 0x80000008u,
    kCkmVendorBEcb = 0x80000005u,
    kCkmVendorBCbc = 0x80000006u,
    kCkmVendorBCbcPad = 0x80000007u,
};

extern const P11Mechanism kP11Mechanisms[kP11MechanismCount];

// The row of a mechanism type, or null when the table has none.
const P11Mechanism* FindP11Mechanism(uint32_t type);
