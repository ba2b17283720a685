// Whether a device supports key usage, as its slot library reports it; every
// export that sets or checks usages asks. Free of the platform's headers.
#include <cstring>

#include "interface/KeyGeneration.h"
#include "logging/WriteLog.h"
#include "slot/SlotTable.h"

bool CheckDeviceSetUsage(u32 u4SlotId)
{
    BlkDevInfo blkDevInfo;
    std::memset(&blkDevInfo, 0, sizeof(blkDevInfo));
    u32 u4Result = g_SlotFunctionList.SlotGetDeviceInfo(u4SlotId, &blkDevInfo);
    if (u4Result != 0) {
        WriteLog(LOG_TRACE, LOG_SRC_TARNVOREL, __LINE__, "u4Result = %08X", u4Result);
        return false;
    }
    return blkDevInfo.m_u1KeyUsageSupport == 1;
}
