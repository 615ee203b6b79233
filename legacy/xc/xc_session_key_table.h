// The session keys of the XC token API without the module: the algorithm
// table (key and block lengths, key types, mechanisms), the argument rules
// of XC_CreateKey and XC_SetKeyParam, and the XcSessionKeyHandle codec with
// its allocator. Pure code; xc_session_key.cpp runs the keys.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kXcSessionAlgDes = 1,      // 8-byte key, 8-byte blocks
    kXcSessionAlg3Des = 2,     // two-key 3DES: 16-byte key, 8-byte blocks
    kXcSessionAlgVendorA = 3,  // the module's vendor cipher A: 16-byte key, 16-byte blocks
    kXcSessionAlgVendorB = 4,  // vendor cipher B: 32-byte key, 16-byte blocks
    kXcSessionKeyMax = 64,
    kXcSessionIvMax = 16,
    kXcSessionModeEcb = 1,     // mode 0 is ECB too
    kXcSessionModeCbc = 2,
    // The token's feature word (XC_GetEkeyParam id 15) bit of each vendor cipher.
    kXcFeatureVendorA = 0x4000,
    kXcFeatureVendorB = 0x2000,
};

struct XcSessionAlgorithm {
    uint32_t keyLength;
    uint32_t blockSize;     // also the IV length of CBC
    uint32_t keyType;       // CKA_KEY_TYPE of the secret-key object
    uint32_t ecbMechanism;
    uint32_t cbcMechanism;
    uint32_t featureBit;    // 0: always offered
};

// The row of algorithm 1 to 4, else null.
const XcSessionAlgorithm* FindSessionAlgorithm(uint32_t algorithm);

// XC_CreateKey's argument checks, in their order: 20 (algorithm outside
// 1 to 4), 6 (no key bytes or no handle pointer), 7 (non-zero flag), 9
// (length above 64 or not the algorithm's key length); else 0.
uint32_t CheckCreateKeyArgs(uint32_t algorithm, bool haveKey, uint32_t length, uint32_t flag, bool haveOut);

// XcSessionKeyHandle = ((key position + 1) << 16) | low, low = counter
// value 1 to 0xFFFF. Decoding gives 0, or 5 when the position part is
// not 1 to 8 or the low part is 0 (handle 0 included).
uint32_t MakeSessionKeyHandle(uint32_t position, uint32_t low);
uint32_t DecodeSessionKeyHandle(uint32_t handle, uint32_t* position, uint32_t* low);

// The next low part after *counter (the last one handed out; 0 at first):
// it runs 1, 2, ... 0xFFFF and wraps to 1, never 0 and never into the
// position bits, and skips every value for which inUse(value, context)
// says a live record holds it. *counter becomes the value returned. 0
// when all 65,535 are in use (*counter unchanged).
uint32_t NextSessionKeyLow(uint32_t* counter, bool (*inUse)(uint32_t low, void* context), void* context);
