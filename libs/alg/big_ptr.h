// Owning handles for the arithmetic's numbers and points (library-internal).
#pragma once

#include <memory>

#include "libs/alg/big_number.h"
#include "libs/alg/curve_point.h"

namespace ii_alg {

struct BigFreer {
    void operator()(BigNumber* x) const { BigFree(x); }
};
using BigPtr = std::unique_ptr<BigNumber, BigFreer>;

struct PointFreer {
    void operator()(CurvePoint* p) const { PointFree(p); }
};
using PointPtr = std::unique_ptr<CurvePoint, PointFreer>;

// Fills every handle with a new zero number; false when any allocation
// failed (no instance or no memory).
template <typename... P>
bool NewBigs(P&... ptrs) {
    bool ok = true;
    ((ptrs.reset(BigNew(0)), ok = ok && ptrs != nullptr), ...);
    return ok;
}

}  // namespace ii_alg
