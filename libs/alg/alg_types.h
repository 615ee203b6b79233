// Identifiers and status codes shared by the algorithm library's modules.
#pragma once

#include <stdint.h>

#include "libs/oslayer/hv_status.h"

// Digest selectors of the hash dispatch.
enum HashAlgId : uint32_t {
    kHashMd5 = 0x80000001u,
    kHashSha1 = 0x80000002u,
    kHashSha256 = 0x80000003u,
    kHashSha384 = 0x80000004u,
    kHashSha512 = 0x80000005u,
    kHashSm3 = 0x80000006u,
    kHashMd5Sha1 = 0x80000007u,  // sizes only: MD5 and SHA-1 side by side
    kHashRaw = 0x800000FFu,      // sizes only: a value the caller supplies
};

// Cipher selectors of the symmetric dispatch (one bit each).
enum CipherAlgId : uint32_t {
    kCipherDes = 1,
    kCipherDes3Two = 2,    // K1 K2 K1
    kCipherDes3Three = 4,  // K1 K2 K3
    kCipherAes128 = 8,
    kCipherAes192 = 16,
    kCipherAes256 = 32,
    kCipherSm4 = 1024,
    kCipherRc4 = 2048,
};

// Internal cipher kinds the block engines take (what MapCipherId yields).
enum CipherKind : uint32_t {
    kKindDes = 1,
    kKindDes3Two = 2,
    kKindDes3Three = 3,
    kKindSm4 = 4,
    kKindAes128 = 5,
    kKindAes192 = 6,
    kKindAes256 = 7,
    kKindRc4 = 8,
};

// HvErrorCode values the library returns (0 is success). The codes are the
// OS layer's; these names keep the library's code short.
enum : uint32_t {
    kHvOk = HV_OK,
    kHvWaitFailed = HV_E_WAIT_FAILED,
    kHvOutOfMemory = HV_E_NO_MEMORY,
    kHvInvalidData = HV_E_INVALID_DATA,
    kHvDataTooLong = HV_E_DATA_TOO_LONG,
    kHvBufferTooSmall = HV_E_BUFFER_TOO_SMALL,
    kHvInvalidParameter = HV_E_INVALID_PARAMETER,
    kHvOffsetBeyondSize = HV_E_OFFSET_BEYOND_SIZE,
    kHvRangeBeyondSize = HV_E_RANGE_BEYOND_SIZE,
    kHvNotConnected = HV_E_NOT_CONNECTED,
};
static_assert(kHvInvalidParameter == 0xE0600007u, "status codes are fixed");

// Bytes of algorithm state a hash context carries; every digest context
// below fits in it.
enum : uint32_t { kHashStateCapacity = 720 };
