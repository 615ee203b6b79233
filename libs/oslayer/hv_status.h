// Status codes shared by the OS layer and the algorithm library's small
// functions. Zero is success; a Win32 error code passes through unchanged.
#pragma once

#include <stdint.h>

typedef uint32_t HvErrorCode;

enum : uint32_t {
    HV_OK = 0,
    HV_E_WAIT_FAILED = 0xE0600001u,       // wait ended neither signalled nor abandoned
    HV_E_NO_MEMORY = 0xE0600002u,
    HV_E_INVALID_DATA = 0xE0600003u,      // e.g. an empty session name
    HV_E_DATA_TOO_LONG = 0xE0600004u,     // more than the shared memory holds
    HV_E_BUFFER_TOO_SMALL = 0xE0600005u,
    HV_E_INVALID_PARAMETER = 0xE0600007u, // null pointer or null handle
    HV_E_OFFSET_BEYOND_SIZE = 0xE0600009u,
    HV_E_RANGE_BEYOND_SIZE = 0xE060000Au,
    HV_E_NOT_CONNECTED = 0xE060000Cu,     // no such session, or the peer is gone
};
