#include "collector/ObjectOwner.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace {

// The token's user and default owner, as copies of their SIDs.
struct TokenOwners {
    std::vector<u8> vecUser;
    std::vector<u8> vecDefaultOwner;
};

std::vector<u8> CopySid(PSID pSid)
{
    if (pSid == nullptr || !IsValidSid(pSid)) {
        return {};
    }
    const u8 *pu1 = static_cast<const u8 *>(pSid);
    return std::vector<u8>(pu1, pu1 + GetLengthSid(pSid));
}

bool ReadTokenOwnersOnce(TokenOwners &owners)
{
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) {
        return false;
    }
    alignas(8) u8 au1Buffer[512];
    DWORD u4Len = 0;
    if (GetTokenInformation(hToken, TokenUser, au1Buffer, sizeof(au1Buffer), &u4Len)) {
        owners.vecUser = CopySid(reinterpret_cast<TOKEN_USER *>(au1Buffer)->User.Sid);
    }
    if (GetTokenInformation(hToken, TokenOwner, au1Buffer, sizeof(au1Buffer), &u4Len)) {
        owners.vecDefaultOwner = CopySid(reinterpret_cast<TOKEN_OWNER *>(au1Buffer)->Owner);
    }
    CloseHandle(hToken);
    return !owners.vecUser.empty();
}

// The token does not change: read once per process.
bool ReadTokenOwners(TokenOwners &owners)
{
    static const TokenOwners s_owners = [] {
        TokenOwners read;
        ReadTokenOwnersOnce(read);
        return read;
    }();
    owners = s_owners;
    return !owners.vecUser.empty();
}

bool SameSid(PSID pSid, const std::vector<u8> &vecSid)
{
    return !vecSid.empty() && EqualSid(pSid, const_cast<u8 *>(vecSid.data())) != FALSE;
}

bool IsWellKnown(PSID pSid, WELL_KNOWN_SID_TYPE eType)
{
    return IsWellKnownSid(pSid, eType) != FALSE;
}

std::string SidText(PSID pSid)
{
    LPSTR pszSid = nullptr;
    if (!ConvertSidToStringSidA(pSid, &pszSid)) {
        return "?";
    }
    std::string str = pszSid;
    LocalFree(pszSid);
    return str;
}

// Judges the owner that a Get*SecurityInfo call returned (u4Error its result).
u32 Judge(DWORD u4Error, PSID pOwner, PSECURITY_DESCRIPTOR pSd, std::string *pstrOwner)
{
    u32 u4Verdict = OWNER_UNKNOWN;
    std::string strOwner;
    TokenOwners owners;
    if (u4Error != ERROR_SUCCESS) {
        strOwner = "error " + std::to_string(u4Error);
    } else if (pOwner == nullptr) {
        u4Verdict = OWNER_NONE;
    } else if (!ReadTokenOwners(owners)) {
        strOwner = "this process's user cannot be read";
    } else {
        strOwner = SidText(pOwner);
        const bool bTrusted = SameSid(pOwner, owners.vecUser) || SameSid(pOwner, owners.vecDefaultOwner) ||
                              IsWellKnown(pOwner, WinBuiltinAdministratorsSid) ||
                              IsWellKnown(pOwner, WinLocalSystemSid);
        u4Verdict = bTrusted ? OWNER_TRUSTED : OWNER_OTHER;
    }
    if (pSd != nullptr) {
        LocalFree(pSd);
    }
    if (pstrOwner != nullptr) {
        *pstrOwner = strOwner;
    }
    return u4Verdict;
}

} // namespace

u32 KernelObjectOwner(HANDLE hObject, std::string *pstrOwner)
{
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    const DWORD u4Error =
        GetSecurityInfo(hObject, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr, nullptr, &pSd);
    return Judge(u4Error, pOwner, pSd, pstrOwner);
}

u32 FileOwner(const std::string &strPath, std::string *pstrOwner)
{
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    const DWORD u4Error = GetNamedSecurityInfoA(strPath.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner,
                                                nullptr, nullptr, nullptr, &pSd);
    return Judge(u4Error, pOwner, pSd, pstrOwner);
}

u32 FileHandleOwner(HANDLE hFile, std::string *pstrOwner)
{
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    const DWORD u4Error =
        GetSecurityInfo(hFile, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr, nullptr, &pSd);
    return Judge(u4Error, pOwner, pSd, pstrOwner);
}

std::string OwnerVerdictText(u32 u4Verdict, const std::string &strOwner)
{
    switch (u4Verdict) {
    case OWNER_TRUSTED:
        return "this user (" + strOwner + ")";
    case OWNER_OTHER:
        return "another user (" + strOwner + ")";
    case OWNER_NONE:
        return "no owner";
    default:
        return "an owner that cannot be read (" + strOwner + ")";
    }
}

std::string CurrentUserSidText()
{
    TokenOwners owners;
    if (!ReadTokenOwners(owners)) {
        return "";
    }
    return SidText(owners.vecUser.data());
}
