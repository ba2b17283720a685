#include "interface/TextEnd.h"

#include <algorithm>
#include <cstring>

#include "interface/KeyIdParse.h"

bool FindTextEnd(const char *pszText, size_t uMax, size_t *puLen)
{
    size_t uLen = 0;
    while (uLen < uMax) {
        const char *p = pszText + uLen;
        MemoryRegion region;
        if (!QueryMemoryRegion(p, &region) || !region.bReadable) {
            break;
        }
        const size_t uRegion = static_cast<size_t>(region.pBase + region.uSize - p);
        const size_t uChunk = std::min(uRegion, uMax - uLen);
        const size_t uFound = strnlen(p, uChunk);
        uLen += uFound;
        if (uFound < uChunk) {
            *puLen = uLen;
            return true;
        }
    }
    *puLen = uLen;
    return false;
}

const char *KeyIdForLog(const char *pszKeyId)
{
    if (pszKeyId == nullptr) {
        return "(null)";
    }
    size_t uLen = 0;
    return FindTextEnd(pszKeyId, KEYID_LOG_SCAN, &uLen) ? pszKeyId : "(unterminated)";
}

size_t KeyIdTextLength(const char *pszText, size_t uMax)
{
    size_t uLen = 0;
    FindTextEnd(pszText, uMax, &uLen);
    return uLen;
}
