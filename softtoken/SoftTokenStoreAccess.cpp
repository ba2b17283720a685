// The store's owner-only security and the check of who else may write it.
#include "softtoken/SoftTokenStoreAccess.h"

#include <sddl.h>

#include <memory>
#include <vector>

namespace softtoken {
namespace {

// Rights that let a holder change what the token reads: the content, the
// folder's entries, or the object's security.
constexpr DWORD WRITE_RIGHTS = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD
                               | DELETE | WRITE_DAC | WRITE_OWNER;

// The accounts that can take any file of the machine anyway, and the
// placeholders that stand for the owner.
bool Trusted(PSID pSid, PSID pUser)
{
    return EqualSid(pSid, pUser) || IsWellKnownSid(pSid, WinLocalSystemSid)
           || IsWellKnownSid(pSid, WinBuiltinAdministratorsSid) || IsWellKnownSid(pSid, WinCreatorOwnerSid)
           || IsWellKnownSid(pSid, WinCreatorOwnerRightsSid);
}

std::string SidName(PSID pSid)
{
    std::string strOut;
    char szName[256] = {};
    char szDomain[256] = {};
    DWORD dwName = sizeof(szName), dwDomain = sizeof(szDomain);
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, pSid, szName, &dwName, szDomain, &dwDomain, &use) && szName[0] != '\0')
        strOut = szDomain[0] != '\0' ? std::string(szDomain) + "\\" + szName : std::string(szName);
    char *pszSid = nullptr;
    if (ConvertSidToStringSidA(pSid, &pszSid)) {
        strOut += strOut.empty() ? std::string(pszSid) : " (" + std::string(pszSid) + ")";
        LocalFree(pszSid);
    }
    return strOut.empty() ? std::string("an account") : strOut;
}

void AddWho(std::string *pstrWho, const std::string &strName)
{
    if (pstrWho->find(strName) != std::string::npos)
        return;
    if (!pstrWho->empty())
        *pstrWho += ", ";
    *pstrWho += strName;
}

} // namespace

OwnerOnlySecurity::OwnerOnlySecurity()
{
    if (!m_user.Valid())
        return;
    PACL pAcl = reinterpret_cast<PACL>(m_au1Acl);
    if (!InitializeAcl(pAcl, sizeof(m_au1Acl), ACL_REVISION)
        || !AddAccessAllowedAceEx(pAcl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                  m_user.Sid())
        || !InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION)
        || !SetSecurityDescriptorOwner(&m_sd, m_user.Sid(), FALSE)
        || !SetSecurityDescriptorDacl(&m_sd, TRUE, pAcl, FALSE)
        || !SetSecurityDescriptorControl(&m_sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return;
    m_sa.nLength = sizeof(m_sa);
    m_sa.lpSecurityDescriptor = &m_sd;
    m_sa.bInheritHandle = FALSE;
    m_bValid = true;
}

bool OthersMayWrite(const std::string &strPath, std::string *pstrWho)
{
    pstrWho->clear();
    ChannelUserSid user;
    if (!user.Valid())
        return false;
    const SECURITY_INFORMATION si = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD dwNeed = 0;
    GetFileSecurityA(strPath.c_str(), si, nullptr, 0, &dwNeed);
    if (dwNeed == 0 || dwNeed > 65536)
        return false;
    std::vector<u8> sd(dwNeed);
    if (!GetFileSecurityA(strPath.c_str(), si, sd.data(), dwNeed, &dwNeed))
        return false;
    PSID pOwner = nullptr;
    BOOL bDefaulted = FALSE;
    if (GetSecurityDescriptorOwner(sd.data(), &pOwner, &bDefaulted) && pOwner != nullptr && !Trusted(pOwner, user.Sid()))
        AddWho(pstrWho, SidName(pOwner) + " (its owner)");
    BOOL bPresent = FALSE;
    PACL pDacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd.data(), &bPresent, &pDacl, &bDefaulted))
        return !pstrWho->empty();
    if (!bPresent || pDacl == nullptr) {
        AddWho(pstrWho, "everyone (it has no access list)");
        return true;
    }
    for (DWORD i = 0; i < pDacl->AceCount; ++i) {
        ACE_HEADER *pHeader = nullptr;
        if (!GetAce(pDacl, i, reinterpret_cast<void **>(&pHeader)) || (pHeader->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        if (pHeader->AceType == ACCESS_ALLOWED_ACE_TYPE || pHeader->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            ACCESS_ALLOWED_ACE *pAce = reinterpret_cast<ACCESS_ALLOWED_ACE *>(pHeader);
            PSID pSid = reinterpret_cast<PSID>(&pAce->SidStart);
            if ((pAce->Mask & WRITE_RIGHTS) != 0 && !Trusted(pSid, user.Sid()))
                AddWho(pstrWho, SidName(pSid));
        } else if (pHeader->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE
                   || pHeader->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE) {
            // Not made for files; its trustee is not read here, so it counts as someone else.
            if ((reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE *>(pHeader)->Mask & WRITE_RIGHTS) != 0)
                AddWho(pstrWho, "an object access entry");
        }
    }
    return !pstrWho->empty();
}

} // namespace softtoken
