// The V2.0 stand-in's one core: the slot table's entries (exported through
// GetSlotFunctionList of tools/common/dvcsp_api.h) and what the CryptoAPI
// face needs of the store. Platform-neutral: natively the tests link it
// straight in; under Windows it is the body of DVCSP_rvlt.dll.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/dvcsp/dvcsp_store.h"

namespace dvcsp {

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
