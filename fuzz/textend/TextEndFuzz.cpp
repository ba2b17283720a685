// The driver's walk to the end of a client's text (FindTextEnd, and through
// it KeyIdTextLength, KeyIdForLog, ParseKeyId and ParseKeyIdUsage) over real
// pages of which some cannot be read: eight pages between two guard pages,
// each readable, unreadable or unknown to the platform (the query fails),
// with region boundaries between readable pages where the input puts them.
// Unreadable pages are mapped without access, so a byte read there stops the
// run. Input: bytes 0..1 two bits per page, byte 2 where a region ends
// between two pages of the same kind, bytes 3..4 the text's start, bytes 5..6
// the bound (bit 15: the log's own bound), the rest the text's bytes, written
// from its start over a fill of 'x' as far as the pages are readable.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "interface/KeyIdParse.h"
#include "interface/TextEnd.h"
#include "support/FuzzCheck.h"
#include "support/MemoryLayout.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kPages = 8;
constexpr size_t kArena = kPages * kPage;
constexpr u32 kPrefix = 7;

enum PageKind : u8 { kReadable = 0, kNoAccess = 1, kUnknown = 2 };

char *Arena()
{
    // Guard pages on both sides, never readable and unknown to the layout.
    static char *s_pBase = [] {
        void *p = mmap(nullptr, kArena + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        FUZZ_CHECK(p != MAP_FAILED);
        return static_cast<char *>(p) + kPage;
    }();
    return s_pBase;
}

// The walk read again page by page: the text ends at its NUL, at the first
// byte the layout does not let be read, or at the bound.
bool RefEnd(const char *pszText, size_t uMax, const PageKind *pKinds, size_t *puLen)
{
    char *pArena = Arena();
    size_t uLen = 0;
    while (uLen < uMax) {
        const char *p = pszText + uLen;
        if (p >= pArena + kArena || pKinds[(p - pArena) / kPage] != kReadable) {
            break;
        }
        const size_t uPageLeft = kPage - static_cast<size_t>(p - pArena) % kPage;
        const size_t uChunk = uPageLeft < uMax - uLen ? uPageLeft : uMax - uLen;
        if (const void *pNul = std::memchr(p, 0, uChunk)) {
            *puLen = uLen + static_cast<size_t>(static_cast<const char *>(pNul) - p);
            return true;
        }
        uLen += uChunk;
    }
    *puLen = uLen;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    if (uSize < kPrefix) {
        return 0;
    }
    char *pArena = Arena();
    PageKind aKinds[kPages];
    // Pages start without access; only a change of kind costs a call.
    static PageKind s_aMapped[kPages] = {kNoAccess, kNoAccess, kNoAccess, kNoAccess,
                                         kNoAccess, kNoAccess, kNoAccess, kNoAccess};
    const u32 u4Kinds = static_cast<u32>(pu1Data[0]) | static_cast<u32>(pu1Data[1]) << 8;
    for (size_t i = 0; i < kPages; ++i) {
        const u32 u4Kind = (u4Kinds >> (2 * i)) & 3;
        aKinds[i] = u4Kind == 3 ? kReadable : static_cast<PageKind>(u4Kind);
        if ((aKinds[i] == kReadable) != (s_aMapped[i] == kReadable)) {
            const int iProt = aKinds[i] == kReadable ? PROT_READ | PROT_WRITE : PROT_NONE;
            FUZZ_CHECK(mprotect(pArena + i * kPage, kPage, iProt) == 0);
        }
        s_aMapped[i] = aKinds[i];
    }
    // Regions: runs of pages of one kind, also split where byte 2 says;
    // unknown pages are left out of the layout.
    FuzzRegion aRegions[kPages];
    size_t uRegions = 0;
    for (size_t i = 0; i < kPages;) {
        size_t j = i + 1;
        while (j < kPages && aKinds[j] == aKinds[i] && (pu1Data[2] >> (j - 1) & 1) == 0) {
            ++j;
        }
        if (aKinds[i] != kUnknown) {
            aRegions[uRegions++] = FuzzRegion{pArena + i * kPage, (j - i) * kPage, aKinds[i] == kReadable};
        }
        i = j;
    }
    FuzzSetMemoryLayout(aRegions, uRegions, pArena - kPage, pArena + kArena + kPage);

    const size_t uStart = (static_cast<size_t>(pu1Data[3]) | static_cast<size_t>(pu1Data[4]) << 8) % kArena;
    const u32 u4Bound = static_cast<u32>(pu1Data[5]) | static_cast<u32>(pu1Data[6]) << 8;
    const size_t uMax = (u4Bound & 0x8000) != 0 ? KEYID_LOG_SCAN : (u4Bound & 0x7FFF);
    for (size_t i = 0; i < kPages; ++i) {
        if (aKinds[i] == kReadable) {
            std::memset(pArena + i * kPage, 'x', kPage);
        }
    }
    for (size_t i = 0; i < uSize - kPrefix && uStart + i < kArena; ++i) {
        if (aKinds[(uStart + i) / kPage] != kReadable) {
            break;
        }
        pArena[uStart + i] = static_cast<char>(pu1Data[kPrefix + i]);
    }
    const char *pszText = pArena + uStart;

    size_t uRefLen = 0;
    const bool bRefFound = RefEnd(pszText, uMax, aKinds, &uRefLen);
    size_t uLen = 0xA5A5A5A5;
    FUZZ_CHECK(FindTextEnd(pszText, uMax, &uLen) == bRefFound);
    FUZZ_CHECK(uLen == uRefLen);
    FUZZ_CHECK(KeyIdTextLength(pszText, uMax) == uRefLen);

    size_t uLogLen = 0;
    const bool bLogFound = RefEnd(pszText, KEYID_LOG_SCAN, aKinds, &uLogLen);
    const char *pszShown = KeyIdForLog(pszText);
    FUZZ_CHECK(bLogFound ? pszShown == pszText : std::strcmp(pszShown, "(unterminated)") == 0);
    FUZZ_CHECK(std::strcmp(KeyIdForLog(nullptr), "(null)") == 0);

    // The parsers read their fixed positions only where the text reaches them.
    u8 au1TarnId[TARN_ID_LEN];
    u32 u4KeyType = 0, u4TarnIdLen = 0, u4Usage = 0xA5A5A5A5;
    u8 u1CntIndex = 0;
    size_t uIdLen = 0;
    RefEnd(pszText, KEYID_MIN_LEN, aKinds, &uIdLen);
    const bool bParsed = ParseKeyId(pszText, au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex);
    FUZZ_CHECK(uIdLen == KEYID_MIN_LEN || !bParsed);
    RefEnd(pszText, KEYID_MIN_LEN_USAGE, aKinds, &uIdLen);
    const bool bUsage = ParseKeyIdUsage(pszText, &u4Usage);
    FUZZ_CHECK(uIdLen == KEYID_MIN_LEN_USAGE || (!bUsage && u4Usage == 0xA5A5A5A5));
    return 0;
}
