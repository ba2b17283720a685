// The end of a text a client passed, found without reading memory that
// cannot be read. The walk is plain code over the regions the platform
// reports (QueryMemoryRegion), kept free of the platform's headers so that
// the host's fuzz targets run it over a layout of their own.
#pragma once

#include <cstddef>

// One region of the address space, as the platform reports it for an
// address inside it: from pBase, uSize bytes, all of them readable or none.
struct MemoryRegion {
    const char *pBase = nullptr;
    size_t uSize = 0;
    bool bReadable = false;
};

// The region that holds p; false when the platform reports none. The driver
// asks VirtualQuery (committed memory of a readable protection, no guard
// page); the fuzz targets answer from their own layout.
bool QueryMemoryRegion(const void *p, MemoryRegion *pRegion);

// Looks for the NUL of a client's text within its first uMax bytes, reading
// none outside committed readable memory: a text passed without its
// terminator ends where its memory ends, not in a fault. True when the NUL
// was found; *puLen gets the characters before it, or those readable (at
// most uMax) when there is none.
bool FindTextEnd(const char *pszText, size_t uMax, size_t *puLen);

// How far the enter messages look for an identifier's NUL.
constexpr size_t KEYID_LOG_SCAN = 65536;

// The identifier as the enter messages show it: "(null)", the text itself,
// or "(unterminated)" when no NUL follows it in readable memory.
const char *KeyIdForLog(const char *pszKeyId);
