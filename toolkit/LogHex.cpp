/*
 * Renders a bounded prefix of a buffer as hexadecimal text on the stack and passes it to the
 * process's logger as a single record.
 */
#include "toolkit/LogHex.h"

#include "logging/WriteLog.h"

void WriteLogHex(u32 u4Level, const char *pszSourceFile, u32 u4Line, const u8 *pu1In, u32 u4InLen)
{
    if (pu1In == nullptr) {
        return;
    }
    ILogger *pLogger = GetProcessLogger();
    if (pLogger == nullptr) {
        return;
    }
    static const char s_acDigits[] = "0123456789ABCDEF";
    // Two digits for each byte plus the terminator, so 2 * 2048 + 1 = 4097 characters.
    char szHex[2 * LOGHEX_MAX_BYTES + 1];
    const u32 n = u4InLen < LOGHEX_MAX_BYTES ? u4InLen : LOGHEX_MAX_BYTES;
    for (u32 i = 0; i < n; ++i) {
        szHex[2 * i] = s_acDigits[pu1In[i] >> 4];
        szHex[2 * i + 1] = s_acDigits[pu1In[i] & 0x0F];
    }
    szHex[2 * n] = '\0';
    // Hexadecimal digits hold no '%', so the text formats to itself.
    pLogger->Write(u4Level, pszSourceFile, u4Line, szHex);
}
