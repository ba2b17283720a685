/* Calls the driver through its import library: prints GetDllInfo's result,
 * product and version. */
#include <stdio.h>

#include "tarnvorel/TarnVorel.h"

int main(void)
{
    char szManufacturer[TARNVOREL_MANUFACTURER_SIZE] = "";
    char szProduct[TARNVOREL_PRODUCT_SIZE] = "";
    char szVersion[TARNVOREL_VERSION_SIZE] = "";
    int iResult = GetDllInfo(szManufacturer, szProduct, szVersion);
    printf("GetDllInfo %d %s %s\n", iResult, szProduct, szVersion);
    return iResult == 1 ? 0 : 1;
}
