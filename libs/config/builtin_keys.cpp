/*
 * Keeps nine built-in key values, addressed by id 1 to 9, and gives out each one's current value.
 * BuiltinKeyGet takes a process override set through BuiltinKeyOverride first, then a
 * configuration value with the entry's name and exact size, and otherwise the built-in bytes.
 * Overrides sit in a fixed array behind one mutex, and the built-in table never changes.
 */
#include "libs/config/builtin_keys.h"

#include <mutex>
#include <string.h>

#include "libs/base/bytes.h"
#include "libs/base/out_buffer.h"
#include "libs/config/device_ids.h"
#include "libs/config/settings.h"

namespace {

// kMaxKeyBytes must cover every entry's size, because the override storage and the read buffer in
// BuiltinKeyGet are that long; the 64-byte maker key fills it exactly.
enum : uint32_t { kMaxKeyBytes = 64, kKeyCount = 9 };

// The device family's maker key is configured at installation (value
// MakerPublicKey). Until then this point stands in: a point of the SM2
// curve whose x is the SHA-256 of a fixed text, so nobody knows its private
// key and no device key record verifies against it.
const uint8_t kMakerPublicKey[] = {
    0x56, 0x73, 0x33, 0xb0, 0x7d, 0xd8, 0xd7, 0x5d, 0xe9, 0x97, 0x07, 0x98, 0x87, 0xc3, 0x7f, 0x00,
    0xbc, 0x01, 0xbd, 0xab, 0x54, 0x3f, 0xbf, 0x48, 0x12, 0x66, 0x30, 0x48, 0x58, 0x1a, 0xca, 0x61,
    0xdc, 0xea, 0xea, 0x18, 0xcf, 0x5e, 0x8e, 0xd6, 0x5b, 0x50, 0xa6, 0xea, 0xdd, 0x18, 0xf9, 0x57,
    0x33, 0x17, 0x1d, 0xf8, 0x89, 0xe7, 0x18, 0x59, 0x4b, 0xef, 0x90, 0xdf, 0x64, 0x0a, 0x1d, 0xdc};
const uint8_t kPinTransferKey[] = {0x5e, 0x21, 0xb7, 0xc4, 0xa9, 0x0f, 0x3d, 0x68,
                                   0xc1, 0x72, 0x4e, 0x9b, 0x0a, 0x5f, 0x83, 0xd2};
const uint8_t kCardDefaultAuthKey[] = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                       0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
const uint8_t kTransportKeySource[] = II_CARD_TRANSPORT_KEY_SOURCE;
// The PIN cache never leaves the process, so any fixed values serve.
const uint8_t kPinCacheKeyConstant[] = {0x3c, 0x91, 0x0e, 0x7a, 0x65, 0xd2, 0x48, 0xb3,
                                        0x1f, 0xa6, 0x8d, 0x24, 0xc7, 0x59, 0xe0, 0x72};
const uint8_t kPinCacheIv[] = {0x81, 0x4d, 0x2e, 0xb7, 0x06, 0xf9, 0x53, 0xca};
// Part of the secure-input library's protocol: its side holds the same texts.
const uint8_t kSecureInputKeyA[] = {'p', 'l', 'u', 'm', '4', '8', '2', 'k', 'w', 'e', '-', '7', '3',
                                    'x', 'o', 'q', 'w', 'e', 'k', 'r', 'm', 'v', 'n', 'b', 'z'};
const uint8_t kSecureInputKeyB[] = {'k', 'i', 'v', 'r', 'p', 'a', 'n', 'q',
                                    'u', '9', '0', '7', 'm', 'o', 's', 's'};
const uint8_t kFactoryPin[] = {'t', 'a', 'r', 'n', 'w', 'i', 'c', 'k'};

static_assert(sizeof(kMakerPublicKey) == 64, "maker key is X || Y");
static_assert(sizeof(kTransportKeySource) == II_CARD_TRANSPORT_KEY_SOURCE_LEN, "transport key source");

// One row per id: the configuration value name, the built-in bytes and their length, which is the
// only length a replacement may have.
struct Entry {
    const char* name;
    const uint8_t* value;
    uint32_t size;
};

// Row id - 1 holds id, and Find depends on this order.
const Entry kEntries[kKeyCount] = {
    {"MakerPublicKey", kMakerPublicKey, sizeof(kMakerPublicKey)},
    {"PinTransferKey", kPinTransferKey, sizeof(kPinTransferKey)},
    {"CardDefaultAuthKey", kCardDefaultAuthKey, sizeof(kCardDefaultAuthKey)},
    {"TransportKeySource", kTransportKeySource, sizeof(kTransportKeySource)},
    {"PinCacheKeyConstant", kPinCacheKeyConstant, sizeof(kPinCacheKeyConstant)},
    {"PinCacheIv", kPinCacheIv, sizeof(kPinCacheIv)},
    {"SecureInputKeyA", kSecureInputKeyA, sizeof(kSecureInputKeyA)},
    {"SecureInputKeyB", kSecureInputKeyB, sizeof(kSecureInputKeyB)},
    {"FactoryPin", kFactoryPin, sizeof(kFactoryPin)},
};

struct Override {
    bool set;
    uint8_t value[kMaxKeyBytes];
};
std::mutex g_overrideMutex;
Override g_overrides[kKeyCount];

// Maps the shared outcome to this library's codes: a size query and a fit both give HV_OK, with
// *outLen holding the size.
HvErrorCode CopyOut(const uint8_t* src, uint32_t n, uint8_t* out, uint32_t* outLen) {
    return ii_base::CopyOutBuffer(src, n, out, outLen) == ii_base::OutBuffer::kTooSmall ? HV_E_BUFFER_TOO_SMALL
                                                                                        : HV_OK;
}

const Entry* Find(uint32_t id) {
    // Id 0 and ids above kKeyCount give null; id 3 gives kEntries[2].
    return id >= 1 && id <= kKeyCount ? &kEntries[id - 1] : nullptr;
}

}  // namespace

uint32_t BuiltinKeySize(uint32_t id) {
    const Entry* e = Find(id);
    return e == nullptr ? 0 : e->size;
}

const char* BuiltinKeyName(uint32_t id) {
    const Entry* e = Find(id);
    return e == nullptr ? nullptr : e->name;
}

HvErrorCode BuiltinKeyGet(uint32_t id, uint8_t* out, uint32_t* outLen) {
    const Entry* e = Find(id);
    if (e == nullptr || outLen == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    // Size queries and too-small buffers are answered from the built-in entry alone, since every
    // source of a key has the same size.
    if (out == nullptr || *outLen < e->size) {
        return CopyOut(e->value, e->size, out, outLen);
    }
    // Holds key bytes on the stack, so it is wiped after the copy whether or not a replacement was
    // found.
    uint8_t value[kMaxKeyBytes];
    bool found = false;
    {
        // The lock covers only the copy; the configuration read below runs without it.
        std::lock_guard<std::mutex> guard(g_overrideMutex);
        if (g_overrides[id - 1].set) {
            memcpy(value, g_overrides[id - 1].value, e->size);
            found = true;
        }
    }
    // ConfigReadBinary returns 1 only for a value of exactly e->size bytes; any other length
    // leaves the built-in bytes in use.
    if (!found && ConfigReadBinary(e->name, value, e->size) == 1) {
        found = true;
    }
    HvErrorCode rc = CopyOut(found ? value : e->value, e->size, out, outLen);
    ii_base::Wipe(value, sizeof(value));
    return rc;
}

HvErrorCode BuiltinKeyOverride(uint32_t id, const uint8_t* value, uint32_t len) {
    const Entry* e = Find(id);
    // A null value is accepted with any len and removes the override.
    if (e == nullptr || (value != nullptr && len != e->size)) {
        return HV_E_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(g_overrideMutex);
    Override& o = g_overrides[id - 1];
    if (value == nullptr) {
        // Wiped rather than only unmarked, so removed key bytes do not stay in the static array.
        ii_base::Wipe(o.value, sizeof(o.value));
        o.set = false;
    } else {
        memcpy(o.value, value, len);
        o.set = true;
    }
    return HV_OK;
}
