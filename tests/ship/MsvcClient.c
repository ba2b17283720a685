/* A client built as MSVC builds one (clang for i686-pc-windows-msvc, linked by
 * lld-link with the shipped TarnVorel.lib and nothing else): its exit code
 * says whether GetDllInfo, bound through the import library, answered.
 * No C runtime: the entry's return value is the exit code. */
#include "tarnvorel/TarnVorel.h"

int __cdecl ClientEntry(void)
{
    static const char s_szProduct[] = "OxStandardKey_V01";
    char szManufacturer[TARNVOREL_MANUFACTURER_SIZE];
    char szProduct[TARNVOREL_PRODUCT_SIZE];
    char szVersion[TARNVOREL_VERSION_SIZE];
    unsigned i;
    szProduct[0] = '\0';
    szVersion[0] = '\0';
    if (GetDllInfo(szManufacturer, szProduct, szVersion) != 1) {
        return 2;
    }
    for (i = 0; i < sizeof(s_szProduct); ++i) {
        if (szProduct[i] != s_szProduct[i]) {
            return 3;
        }
    }
    return szVersion[0] >= '0' && szVersion[0] <= '9' ? 0 : 4;
}
