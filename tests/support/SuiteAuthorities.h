// The test authorities a suite issues its certificates from: one for RSA keys
// (it signs with RSA-2048 for either length) and one for SM2 keys. Made once
// a suite, in SetUpTestSuite: generating their keys is the slow part.
#pragma once

#include <memory>

#include "authority/TestAuthority.h"

class SuiteAuthorities {
public:
    void Create()
    {
        m_pRsa = authority::TestAuthority::Create(authority::KeyClass::Rsa2048);
        m_pSm2 = authority::TestAuthority::Create(authority::KeyClass::Sm2);
    }
    void Destroy()
    {
        m_pRsa.reset();
        m_pSm2.reset();
    }
    bool Ready() const { return m_pRsa != nullptr && m_pSm2 != nullptr; }
    const authority::TestAuthority &For(authority::KeyClass keyClass) const
    {
        return keyClass == authority::KeyClass::Sm2 ? *m_pSm2 : *m_pRsa;
    }

private:
    std::unique_ptr<authority::TestAuthority> m_pRsa;
    std::unique_ptr<authority::TestAuthority> m_pSm2;
};
