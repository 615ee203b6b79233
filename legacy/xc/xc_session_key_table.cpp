/*
 * Maps the algorithm numbers 1 to 4 to their table rows and checks XC_CreateKey arguments against
 * a row's key length. It also packs and unpacks session-key handles: the high 16 bits carry the
 * key position plus one and the low 16 bits a counter value. NextSessionKeyLow hands out those
 * counter values, wrapping after 0xFFFF and skipping any that the caller's callback reports as in
 * use.
 */
#include "legacy/xc/xc_session_key_table.h"

#include "legacy/xc/xc_api.h"
#include "legacy/p11/p11_mechanisms.h"
#include "legacy/p11/pkcs11.h"

namespace {

const uint32_t kVendorKeyTypeA = 0x80000001u;
const uint32_t kVendorKeyTypeB = 0x80000002u;

// FindSessionAlgorithm indexes this table with algorithm - 1, so the rows must stay in the order
// kXcSessionAlgDes to kXcSessionAlgVendorB. For example, algorithm 3 gives row 2, the 16-byte key
// and 16-byte block row.
const XcSessionAlgorithm kAlgorithms[] = {
    {8, 8, CKK_DES, CKM_DES_ECB, CKM_DES_CBC, 0},
    {16, 8, CKK_DES2, CKM_DES3_ECB, CKM_DES3_CBC, 0},
    {16, 16, kVendorKeyTypeA, kCkmVendorAEcb, kCkmVendorACbc, kXcFeatureVendorA},
    {32, 16, kVendorKeyTypeB, kCkmVendorBEcb, kCkmVendorBCbc, kXcFeatureVendorB},
};

const uint32_t kLowMask = 0xFFFF;

}  // namespace

const XcSessionAlgorithm* FindSessionAlgorithm(uint32_t algorithm) {
    if (algorithm < kXcSessionAlgDes || algorithm > kXcSessionAlgVendorB) {
        return nullptr;
    }
    return &kAlgorithms[algorithm - 1];
}

uint32_t CheckCreateKeyArgs(uint32_t algorithm, bool haveKey, uint32_t length, uint32_t flag, bool haveOut) {
    const XcSessionAlgorithm* a = FindSessionAlgorithm(algorithm);
    if (a == nullptr) {
        return kXcBadAlgorithm;
    }
    if (!haveKey || !haveOut) {
        return kXcBadArgument;
    }
    if (flag != 0) {
        return kXcUnsupportedOption;
    }
    if (length > kXcSessionKeyMax || length != a->keyLength) {
        return kXcBadDataLength;
    }
    return kXcOk;
}

uint32_t MakeSessionKeyHandle(uint32_t position, uint32_t low) {
    // The position is stored plus one, so a valid handle's high part is never 0. For example,
    // position 2 with low 5 gives 0x00030005.
    return ((position + 1) << 16) | (low & kLowMask);
}

uint32_t DecodeSessionKeyHandle(uint32_t handle, uint32_t* position, uint32_t* low) {
    uint32_t high = handle >> 16;
    uint32_t l = handle & kLowMask;
    // A high part of 1 to 8 covers positions 0 to 7.
    if (high < 1 || high > 8 || l == 0) {
        return kXcNotConnected;
    }
    *position = high - 1;
    *low = l;
    return kXcOk;
}

uint32_t NextSessionKeyLow(uint32_t* counter, bool (*inUse)(uint32_t low, void* context), void* context) {
    uint32_t value = *counter & kLowMask;
    // The loop makes at most 0xFFFF tries, so each non-zero low value is tested once, starting
    // after the last value handed out.
    for (uint32_t tried = 0; tried < kLowMask; ++tried) {
        value = value >= kLowMask ? 1 : value + 1;
        if (inUse == nullptr || !inUse(value, context)) {
            *counter = value;
            return value;
        }
    }
    return 0;
}
