// The table of deviations: the software token (or a slot library of the
// tests' own, for how an entry is built) set to one fault the driver cannot
// live with, and the check that must catch it with the detail it must print.
#include "SlotCheckFixture.h"

namespace slotcheck_test {
namespace {

using slotcheck::CheckResult;

// The levels a run needs to reach the check.
enum Level { kReadOnly, kPin, kDestructive, kEvents };

struct Deviation {
    const char *pszWhy;
    u32 u4Deviation;            // a token deviation (SOFT_DEV_*) set before the run; 0: none
    // Applied to the prepared key before the run; may be null.
    void (*pfnSet)();
    // Changes to the key's configuration before it is inserted; may be null.
    void (*pfnConfigure)(SoftKeyConfig *pCfg);
    const char *pszForwardMode; // non-null: the run goes through slotcheck_forwarding.dll in this mode
    Level level;
    const char *pszCheck;       // the check that must fail
    std::vector<const char *> vDetails; // texts its detail must hold
};
TARN_PRINT_CASE_AS_WHY(Deviation)

void EncryptC1C3C2()
{
    Token().pfnSetSm2EncryptOrder(kSlot, SOFT_SM2_ENCRYPT_C1C3C2);
}

void AnnounceC1C3C2(SoftKeyConfig *pCfg)
{
    pCfg->u4Capability |= TOKEN_CAP_SM2_C1C3C2;
}

class SlotCheckDeviationTest : public SlotCheckTokenTest, public ::testing::WithParamInterface<Deviation> {};

TEST_P(SlotCheckDeviationTest, IsCaughtByItsCheckWithTheDetail)
{
    const Deviation &d = GetParam();
    SoftKeyConfig cfg = DefaultKeyConfig();
    if (d.pfnConfigure != nullptr) {
        d.pfnConfigure(&cfg);
    }
    InsertPreparedKey(cfg);
    if (d.pfnSet != nullptr) {
        d.pfnSet();
    }
    if (d.u4Deviation != 0) {
        ASSERT_EQ(Token().pfnSetDeviation(d.u4Deviation, 1), SOFT_OK);
    }
    const bool bPin = d.level == kPin || d.level == kDestructive;
    slotcheck::CheckOptions opt = Options(bPin, d.level == kDestructive, d.level == kEvents);
    if (std::string(d.pszCheck) == "lock.exclusive") {
        // A lock that lets a second thread in does so at once: give it all
        // the time a loaded machine may need, so that it is never missed.
        opt.u4LockProbeMs = 30000;
    }
    // An event that never comes is awaited this long.
    opt.u4EventWaitMs = 3000;
    if (d.pszForwardMode != nullptr) {
        SetEnvironmentVariableA("TARN_SLOTCHECK_FORWARD", d.pszForwardMode);
        opt.strLibraryPath = ForwardingLibraryPath();
    }
    const slotcheck::RunReport report = RunSlotCheck(opt);
    const slotcheck::CheckOutcome *pOut = Outcome(report, d.pszCheck);
    ASSERT_NE(pOut, nullptr) << d.pszCheck << " did not run\n" << ReportText(report);
    EXPECT_EQ(pOut->result, CheckResult::Fail) << ReportText(report);
    for (const char *pszDetail : d.vDetails) {
        EXPECT_NE(pOut->strDetail.find(pszDetail), std::string::npos) << slotcheck::FormatOutcomeLine(*pOut);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Deviations, SlotCheckDeviationTest,
    ::testing::Values(
        Deviation{"SM2 encryption in C1C3C2 that bit 24 does not announce", 0, EncryptC1C3C2, nullptr, nullptr,
                  kDestructive, "sm2.order",
                  {"encryption emits C1C3C2, decryption takes C1C2C3, the import takes C1C2C3; bit 24 clear announces "
                   "C1C2C3",
                   "VerifyKey will report 0x10000 on this key"}},
        Deviation{"SM2 encryption in C1C3C2 with bit 24 set", 0, EncryptC1C3C2, AnnounceC1C3C2, nullptr, kDestructive,
                  "sm2.order",
                  {"encryption emits C1C3C2, decryption takes C1C3C2", "bit 24 set",
                   "VerifyKey will report 0x10000 on this key"}},
        Deviation{"SlotGetTarnId reporting more than it wrote", SOFT_DEV_TARNID_OVERSTATED, nullptr, nullptr, nullptr,
                  kReadOnly, "identity.length", {"SlotGetTarnId reported 20 bytes but wrote 16"}},
        Deviation{"SlotReadCert not reporting the needed length", SOFT_DEV_CERT_NO_NEEDED_LEN, nullptr, nullptr,
                  nullptr, kReadOnly, "certs.room",
                  {"SlotReadCert answered 5A000005 and reported", "expected the needed length"}},
        Deviation{"an advertised hash refused", SOFT_DEV_SHA256_REFUSED, nullptr, nullptr, nullptr, kReadOnly,
                  "hash.objects", {"SHA-256 (0x80000003) advertised but SlotCreateHash refused it: 5A00000D"}},
        Deviation{"a null entry in the table", SOFT_DEV_NULL_ENTRY, nullptr, nullptr, nullptr, kReadOnly,
                  "table.entries",
                  {"entries the driver calls are null: SlotGetChallenge (59); the driver answers them with "
                   "0xE06F0010"}},
        Deviation{"no removal event", SOFT_DEV_NO_REMOVAL_EVENT, nullptr, nullptr, nullptr, kEvents, "events.remove",
                  {"no removal event (slot 3, type 2) within 3 s"}},
        Deviation{"a challenge that repeats", SOFT_DEV_REPEAT_CHALLENGE, nullptr, nullptr, nullptr, kDestructive,
                  "devauth",
                  {"SlotGetChallenge gave the same 8 bytes twice (A5A5A5A5A5A5A5A5): a recorded response would "
                   "answer it again"}},
        Deviation{"a device response accepted twice", SOFT_DEV_RESPONSE_REUSABLE, nullptr, nullptr, nullptr,
                  kDestructive, "devauth",
                  {"the key accepted the same response twice (SlotVerifyPin type 3 answered 00000000 to its "
                   "replay)"}},
        Deviation{"SlotInitToken keeping the containers", SOFT_DEV_INIT_KEEPS_CONTAINERS, nullptr, nullptr, nullptr,
                  kDestructive, "inittoken", {"containers remain after SlotInitToken"}},
        Deviation{"SlotLock not excluding", SOFT_DEV_LOCK_NOT_EXCLUSIVE, nullptr, nullptr, nullptr, kReadOnly,
                  "lock.exclusive", {"a second thread got SlotLock(3) while the first held it"}},
        Deviation{"an SM2 signature over another digest", SOFT_DEV_SM2_OTHER_DIGEST, nullptr, nullptr, nullptr, kPin,
                  "sign.existing",
                  {"SM2: the SM2 signature (r||s) does not verify on the host over the SM3 digest given"}},
        Deviation{"an RSA exponent other than 65537", SOFT_DEV_RSA_EXPONENT_3, nullptr, nullptr, nullptr, kReadOnly,
                  "containers.pubkeys", {"public exponent 3 (1 byte), expected 65537"}},
        Deviation{"one entry built as cdecl", 0, nullptr, nullptr, "cdecl", kReadOnly, "table.stdcall",
                  {"SlotGetTarnId left 12 bytes of its arguments on the stack (cdecl)"}}),
    CaseNameFromWhy());

// The deviations are the tests' alone: a reset ends them, and a number no
// deviation has is refused.
TEST_F(SlotCheckTokenTest, DeviationEndsWithTheResetAndUnknownOnesAreRefused)
{
    const SoftKeyConfig cfg = DefaultKeyConfig();
    ASSERT_EQ(Token().pfnInsertKey(&cfg), SOFT_OK);
    ASSERT_EQ(Token().pfnSetDeviation(SOFT_DEV_TARNID_OVERSTATED, 1), SOFT_OK);
    u8 au1Id[TARN_ID_MAX_LEN];
    u32 u4Len = TARN_ID_MAX_LEN;
    ASSERT_EQ(TokenTable().SlotGetTarnId(kSlot, au1Id, &u4Len), SOFT_OK);
    EXPECT_EQ(u4Len, 20u);
    Token().pfnReset();
    ASSERT_EQ(TokenTable().SlotInitialize(), SOFT_OK);
    ASSERT_EQ(Token().pfnInsertKey(&cfg), SOFT_OK);
    u4Len = TARN_ID_MAX_LEN;
    ASSERT_EQ(TokenTable().SlotGetTarnId(kSlot, au1Id, &u4Len), SOFT_OK);
    EXPECT_EQ(u4Len, 16u);
    for (u32 u4Unknown : {0u, SOFT_DEV_LAST + 1, 31u, 32u}) {
        EXPECT_EQ(Token().pfnSetDeviation(u4Unknown, 1), SOFT_E_BAD_ARGUMENT) << u4Unknown;
    }
}

} // namespace
} // namespace slotcheck_test
