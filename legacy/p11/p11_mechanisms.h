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
