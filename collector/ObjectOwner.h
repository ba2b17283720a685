// Who owns a file or a kernel object, judged against the user of this
// process. A record another user made, or a store file another user owns,
// may say anything: tools that read them check their owner first.
#pragma once

#include <windows.h>

#include <string>

#include "tarn/Types.h"

constexpr u32 OWNER_TRUSTED = 0; // this user, or an owner that could change it anyway
constexpr u32 OWNER_OTHER   = 1; // another user or group
constexpr u32 OWNER_NONE    = 2; // it reports no owner (Wine: an object made without a security descriptor)
constexpr u32 OWNER_UNKNOWN = 3; // its owner could not be read

// Trusted owners: this process's user, its token's default owner (an elevated
// administrator's is the Administrators group), the Administrators group and
// LocalSystem; the last two can rewrite anything of this user's anyway.
// *pstrOwner (when given) gets the owner's SID as text, or the system error.
u32 KernelObjectOwner(HANDLE hObject, std::string *pstrOwner = nullptr);
u32 FileOwner(const std::string &strPath, std::string *pstrOwner = nullptr);
// Of an open file (opened with READ_CONTROL).
u32 FileHandleOwner(HANDLE hFile, std::string *pstrOwner = nullptr);

// "another user (S-1-5-7)", "no owner", ... for messages.
std::string OwnerVerdictText(u32 u4Verdict, const std::string &strOwner);

// This process's user as a SID text ("S-1-5-21-..."), empty when it cannot be read.
std::string CurrentUserSidText();
