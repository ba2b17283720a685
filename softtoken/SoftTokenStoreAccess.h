// Who may write the store: its folder and key files are made for the current
// user alone, and a folder or file that someone else may write is refused,
// since whoever can write a key file can hand the token a key of their own
// or an older retry counter.
#pragma once

#include <windows.h>

#include <string>

#include "softtoken/SoftTokenChannelPipe.h"

namespace softtoken {

// A security descriptor that names the current user as owner and gives
// that user alone full access (inherited by what is made inside), not
// inheriting from the parent folder.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity &) = delete;
    OwnerOnlySecurity &operator=(const OwnerOnlySecurity &) = delete;
    // Null when it could not be built: the caller then makes the object with
    // the default security, and the check below still applies.
    SECURITY_ATTRIBUTES *Attributes() { return m_bValid ? &m_sa : nullptr; }

private:
    bool m_bValid = false;
    ChannelUserSid m_user;
    alignas(4) u8 m_au1Acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE] = {};
    SECURITY_DESCRIPTOR m_sd = {};
    SECURITY_ATTRIBUTES m_sa = {};
};

// Whether the object's security lets anyone but the current user, the
// system account or the administrators write, delete or re-permission it
// (or owns it). True, with the names of those in *pstrWho, when it does;
// false when it does not, or when the platform cannot tell.
bool OthersMayWrite(const std::string &strPath, std::string *pstrWho);

} // namespace softtoken
