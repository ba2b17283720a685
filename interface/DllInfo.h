// Product identification: GetDllInfo and its helpers.
#pragma once

#include "tarn/Types.h"

// The module's file version as "a.b.c.d", copied with CopyOutString.
// Returns the system's last error when the file has no version resource,
// 87 when its root block cannot be read.
u32 GetFileVersionString(const char *pszPath, char *pszOut, u32 *pu4Size);

// Copies u4Len bytes of pszText and a NUL to pszOut. *pu4Size is the capacity
// on entry and len + 1 on return; a capacity below len + 1 copies nothing and
// returns 0xE0600005. A null pszOut only reports the size.
u32 CopyOutString(const char *pszText, u32 u4Len, char *pszOut, u32 *pu4Size);
