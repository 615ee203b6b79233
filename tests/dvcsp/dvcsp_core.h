// The V2.0 stand-in's one core: the slot table's entries (exported through
// GetSlotFunctionList of tools/common/dvcsp_api.h) and what the CryptoAPI
// face needs of the store. Platform-neutral: natively the tests link it
// straight in; under Windows it is the body of DVCSP_rvlt.dll.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/dvcsp/dvcsp_store.h"

namespace dvcsp {

// The entries of the table GetSlotFunctionList fills: as many as the II
// library's table of the same shape, so that a caller with room for fewer
// is overrun.
enum : uint32_t { kTableEntries = 86 };
static_assert(kTableEntries > DVCSP_TABLE_ENTRIES && kTableEntries <= DVCSP_TABLE_ROOM, "table entries");

#pragma pack(push, 1)
// The token record of entry 8: 120 bytes, the II library's size, with a
// tail that is never zero, so that a caller with room for less is overrun.
struct TokenRecord {
    uint8_t versionMajor;
    uint8_t versionMinor;
    uint8_t reserved2;
    char label[DVCSP_TOKEN_LABEL_BYTES];    // NUL-padded
    char serial[DVCSP_TOKEN_SERIAL_BYTES];  // NUL-padded
    uint32_t flags;                         // DVCSP_TOKEN_*
    uint32_t pinTries;                      // user PIN tries left
    uint32_t pinMaxTries;
    char model[24];                         // the library's own text, blank-padded
};
#pragma pack(pop)
static_assert(sizeof(TokenRecord) == 120, "TokenRecord layout");
static_assert(offsetof(TokenRecord, label) == DVCSP_TOKEN_LABEL_AT, "TokenRecord layout");
static_assert(offsetof(TokenRecord, serial) == DVCSP_TOKEN_SERIAL_AT, "TokenRecord layout");
static_assert(offsetof(TokenRecord, flags) == DVCSP_TOKEN_FLAGS_AT, "TokenRecord layout");
static_assert(offsetof(TokenRecord, pinTries) == 88, "TokenRecord layout");
static_assert(offsetof(TokenRecord, model) == 96, "TokenRecord layout");

// The model text at the token record's tail.
#define DVCSP_TOKEN_MODEL "DVCSP RVLT V2.0 stand-in"

// The store of this process (DVCSP_STORE), opened at the first call that
// needs it and again after a failed open; null when there is none.
Store* ProcessStore();

// A container of a plugged key, as the CryptoAPI face names it.
struct ContainerRef {
    uint32_t slot = 0;
    uint32_t index = 0;
    std::string name;
};

// True when some key is plugged.
bool AnyKeyPlugged();
// The non-empty containers of every plugged key, in slot then position order.
std::vector<ContainerRef> PluggedContainers();
// True when the test switched PP_ENUMCONTAINERS' CRYPT_NEXT to count in
// the current list (SetWalkByOrdinal).
bool WalkByOrdinal();
// The first container of that name on a plugged key (name "" = the first
// container at all); false when none.
bool FindContainer(const std::string& name, ContainerRef* out);
// The certificate of the container's pair (key spec 1 or 2) while the
// container still holds that name; false otherwise or without certificate.
bool ReadContainerCert(const ContainerRef& c, uint32_t keySpec, std::vector<uint8_t>* out);

enum DeleteResult { kDeleted, kDeleteRefused, kDeleteGone };
// Empties the container's position (keys and certificates) unless the
// store refuses deletes.
DeleteResult DeleteContainer(const ContainerRef& c);

}  // namespace dvcsp
