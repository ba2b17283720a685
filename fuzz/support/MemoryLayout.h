// The layout the host build's QueryMemoryRegion answers from. A target that
// sets one gets, for an address inside [pLow, pHigh), the region of the
// layout that holds it (none: the query fails); without a layout, or outside
// it, the page that holds the address is reported readable, which is what the
// targets that hand in whole terminated buffers need.
#pragma once

#include <cstddef>

struct FuzzRegion {
    const char *pBase;
    size_t uSize;
    bool bReadable;
};

void FuzzSetMemoryLayout(const FuzzRegion *pRegions, size_t uCount, const char *pLow, const char *pHigh);
