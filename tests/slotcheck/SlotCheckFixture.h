// The software token in the test's process, with a key prepared as an
// enrolment leaves it (an RSA-1024 container with its certificate, an SM2
// container with both key pairs and their certificates), and runs of the
// check library against it.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "SoftTokenApi.h"
#include "authority/TestAuthority.h"
#include "slotcheck/SlotCheck.h"
#include "slotcheck/SlotCheckReport.h"
#include "toolkit/Der.h"

namespace slotcheck_test {

constexpr u32 kSlot = 3;
constexpr const char *kTarnId = "SLOTCHECK0000003";
constexpr const char *kPin = "12345678";

inline SoftTokenApi &Token()
{
    static SoftTokenApi s_token;
    return s_token;
}

inline SlotFunctionList &TokenTable()
{
    static SlotFunctionList s_list{};
    return s_list;
}

inline std::string ForwardingLibraryPath()
{
    return ProgramFolder() + "slotcheck_forwarding.dll";
}

// Every outcome of a run, one line each, for failure messages.
inline std::string ReportText(const slotcheck::RunReport &report)
{
    std::string str;
    for (const slotcheck::CheckOutcome &out : report.vOutcomes) {
        str += slotcheck::FormatOutcomeLine(out) + "\n";
    }
    if (report.bAborted) {
        str += "aborted: " + report.strAbort + "\n";
    }
    return str + slotcheck::FormatSummary(report) + "\n";
}

inline const slotcheck::CheckOutcome *Outcome(const slotcheck::RunReport &report, const std::string &strId)
{
    for (const slotcheck::CheckOutcome &out : report.vOutcomes) {
        if (out.strId == strId) {
            return &out;
        }
    }
    return nullptr;
}

// The authority that certifies the prepared keys, made once (its key
// generation is the slow part).
inline authority::TestAuthority *Authority()
{
    static std::unique_ptr<authority::TestAuthority> s_pAuthority =
        authority::TestAuthority::Create(authority::KeyClass::Sm2);
    return s_pAuthority.get();
}

class SlotCheckTokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SoftTokenApi &token = Token();
        if (token.hModule == nullptr) {
            ASSERT_TRUE(token.Load()) << "the software token beside the test";
            TokenTable().u4Size = SLOT_FUNCTION_LIST_SIZE;
            TokenTable().u4Version = SLOT_FUNCTION_LIST_VERSION;
            ASSERT_EQ(token.pfnGetFunctionList(&TokenTable()), SOFT_OK);
        }
    }

    void SetUp() override
    {
        ASSERT_NE(Token().hModule, nullptr);
        Token().pfnReset();
        ASSERT_EQ(TokenTable().SlotInitialize(), SOFT_OK);
    }

    void TearDown() override
    {
        SetEnvironmentVariableA("TARN_SLOTCHECK_FORWARD", nullptr);
        if (Token().hModule != nullptr) {
            Token().pfnReset();
        }
    }

    // The default configuration of the test key, for a test to change.
    static SoftKeyConfig DefaultKeyConfig()
    {
        SoftKeyConfig cfg;
        Token().pfnDefaultConfig(&cfg, kSlot, kTarnId);
        return cfg;
    }

    // Inserts the key and prepares it as an enrolment leaves it.
    static void InsertPreparedKey(const SoftKeyConfig &cfg)
    {
        ASSERT_EQ(Token().pfnInsertKey(&cfg), SOFT_OK);
        const SlotFunctionList &t = TokenTable();
        ASSERT_EQ(t.SlotVerifyPin(kSlot, PIN_TYPE_USER, reinterpret_cast<const u8 *>(kPin),
                                  static_cast<u32>(std::strlen(kPin))),
                  SOFT_OK);
        ASSERT_NE(Authority(), nullptr);
        u32 u4Rsa = 0;
        ASSERT_EQ(t.SlotCreateContainer(kSlot, "prepared RSA", &u4Rsa), SOFT_OK);
        ASSERT_EQ(t.SlotGenKeyPair(u4Rsa, KEYSPEC_SIGNATURE, ALG_RSA, 1024, 0), SOFT_OK);
        Certify(u4Rsa, KEYSPEC_SIGNATURE, authority::KeyClass::Rsa1024, authority::CertUsage::Signing);
        u32 u4Sm2 = 0;
        ASSERT_EQ(t.SlotCreateContainer(kSlot, "prepared SM2", &u4Sm2), SOFT_OK);
        ASSERT_EQ(t.SlotGenKeyPair(u4Sm2, KEYSPEC_SIGNATURE, ALG_SM2, 256, 0), SOFT_OK);
        ASSERT_EQ(t.SlotGenKeyPair(u4Sm2, KEYSPEC_EXCHANGE, ALG_SM2, 256, 0), SOFT_OK);
        Certify(u4Sm2, KEYSPEC_SIGNATURE, authority::KeyClass::Sm2, authority::CertUsage::Signing);
        Certify(u4Sm2, KEYSPEC_EXCHANGE, authority::KeyClass::Sm2, authority::CertUsage::Encryption);
        // A fresh login for the run, as after an insertion.
        ASSERT_EQ(Token().pfnRemoveKey(kSlot), SOFT_OK);
        ASSERT_EQ(Token().pfnReinsertKey(kSlot), SOFT_OK);
    }

    static void Certify(u32 u4CntId, u32 u4KeySpec, authority::KeyClass keyClass, authority::CertUsage usage)
    {
        BlkPubKey blk;
        std::memset(&blk, 0, sizeof(blk));
        ASSERT_EQ(TokenTable().SlotExportPublicKey(u4CntId, u4KeySpec, &blk), SOFT_OK);
        u8 au1Der[600];
        u32 u4Len = 0;
        BlkPubKey2Der(&blk, au1Der, &u4Len);
        authority::CertRequest request =
            authority::DefaultRequest(keyClass, authority::Bytes(au1Der, au1Der + u4Len), kTarnId, usage);
        request.vSerial = {0x0A, static_cast<u8>(u4CntId), static_cast<u8>(u4KeySpec)};
        authority::Bytes vCert;
        ASSERT_TRUE(Authority()->Issue(request, &vCert));
        ASSERT_EQ(TokenTable().SlotWriteCert(u4CntId, u4KeySpec, vCert.data(), static_cast<u32>(vCert.size())),
                  SOFT_OK);
    }

    // Options for a run against the token beside the test, up to the level
    // asked; events are driven through the token's control exports.
    static slotcheck::CheckOptions Options(bool bPin, bool bDestructive, bool bEvents)
    {
        slotcheck::CheckOptions opt;
        opt.strLibraryPath = SoftTokenPathBesideProgram();
        opt.u4SlotId = kSlot;
        opt.bPin = bPin;
        opt.strPin = bPin ? kPin : "";
        opt.bDestructive = bDestructive;
        opt.strDestructiveTarnId = kTarnId;
        opt.bEvents = bEvents;
        opt.u4EventWaitMs = 30000;
        opt.pfnPrompt = [](u32 u4SlotId, bool bRemove) {
            if (bRemove) {
                Token().pfnRemoveKey(u4SlotId);
            } else {
                Token().pfnReinsertKey(u4SlotId);
            }
        };
        return opt;
    }
};

} // namespace slotcheck_test
