// The output-buffer rule every layer follows: capacity in, length out; a
// null buffer asks for the length; a buffer that is too small gets nothing
// but learns the length it needs. Each layer maps the outcome to its own
// codes.
#pragma once

#include <stdint.h>

namespace ii_base {

enum class OutBuffer {
    kFits,       // out holds need bytes
    kSizeQuery,  // out was null: *outLen = need
    kTooSmall,   // *outLen (the capacity) was below need: *outLen = need
};

// Checks out (capacity *outLen) against need. On kFits *outLen is left for
// the caller to set once it has written; otherwise it becomes need.
OutBuffer CheckOutBuffer(const void* out, uint32_t* outLen, uint32_t need);

// Checks, copies n bytes of src when they fit (memmove: src may overlap
// out), and sets *outLen = n on every outcome.
OutBuffer CopyOutBuffer(const void* src, uint32_t n, void* out, uint32_t* outLen);

}  // namespace ii_base
