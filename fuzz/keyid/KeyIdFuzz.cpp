// ParseKeyId, the usage rule and KeyType2AsymAlg over any text: the input is
// the identifier, NUL-terminated right after its bytes, so AddressSanitizer
// sees any read past its end.
#include <cstring>
#include <vector>

#include "interface/KeyIdParse.h"
#include "slot/SlotRecords.h"
#include "support/FuzzCheck.h"

namespace {

constexpr u8 kUntouched = 0xA5;

// Key types outside the range from KEY_TYPE_RSA1024_SINGLE to KEY_TYPE_SM2_DOUBLE must leave the
// three outputs as they were. The flag starts at 7 because 0 and 1 are both real answers, so a
// stray write of either would show.
void CheckKeyType(u32 u4KeyType)
{
    u32 u4AsymAlgId = 0, u4ModBits = 0, u4SingleFlag = 7;
    KeyType2AsymAlg(u4KeyType, &u4AsymAlgId, &u4ModBits, &u4SingleFlag);
    if (u4KeyType < KEY_TYPE_RSA1024_SINGLE || u4KeyType > KEY_TYPE_SM2_DOUBLE) {
        FUZZ_CHECK(u4AsymAlgId == 0 && u4ModBits == 0 && u4SingleFlag == 7);
        return;
    }
    FUZZ_CHECK(u4AsymAlgId == ALG_RSA || u4AsymAlgId == ALG_SM2);
    FUZZ_CHECK(u4AsymAlgId == ALG_SM2 ? u4ModBits == 256 : (u4ModBits == 1024 || u4ModBits == 2048));
    FUZZ_CHECK(u4SingleFlag == (u4KeyType <= KEY_TYPE_SM2_SINGLE ? 1u : 0u));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    std::vector<char> vText(pu1Data, pu1Data + uSize);
    vText.push_back('\0');
    const char *pszKeyId = vText.data();
    // A zero byte inside the input ends the identifier early, so uLen can be smaller than uSize;
    // the checks below go by uLen.
    const size_t uLen = std::strlen(pszKeyId);

    u8 au1TarnId[TARN_ID_LEN];
    std::memset(au1TarnId, kUntouched, sizeof(au1TarnId));
    u32 u4KeyType = 0xA5A5A5A5, u4TarnIdLen = 0xA5A5A5A5;
    u8 u1CntIndex = kUntouched;
    const bool bParsed = ParseKeyId(pszKeyId, au1TarnId, &u4KeyType, &u4TarnIdLen, &u1CntIndex);
    if (uLen < KEYID_MIN_LEN) {
        FUZZ_CHECK(!bParsed);
        FUZZ_CHECK(u4TarnIdLen == 0xA5A5A5A5 && u4KeyType == 0xA5A5A5A5 && u1CntIndex == kUntouched);
    } else {
        // A long enough identifier has its ID and container index written even when the parse then
        // fails; only the key type stays untouched.
        FUZZ_CHECK(u4TarnIdLen == TARN_ID_LEN && std::memcmp(au1TarnId, pszKeyId, TARN_ID_LEN) == 0);
        // The index is the raw character minus '0', wrapped to a byte and not limited to digits:
        // '/' gives 255.
        FUZZ_CHECK(u1CntIndex == static_cast<u8>(pszKeyId[KEYID_POS_CNT_INDEX] - '0'));
        if (bParsed) {
            FUZZ_CHECK(u4KeyType >= KEY_TYPE_RSA1024_SINGLE && u4KeyType <= KEY_TYPE_SM2_DOUBLE);
            CheckKeyType(u4KeyType);
        } else {
            FUZZ_CHECK(u4KeyType == 0xA5A5A5A5);
        }
    }

    u32 u4Usage = 0xA5A5A5A5;
    const bool bUsage = ParseKeyIdUsage(pszKeyId, &u4Usage);
    if (uLen < KEYID_MIN_LEN_USAGE) {
        FUZZ_CHECK(!bUsage && u4Usage == 0xA5A5A5A5);
    } else if (pszKeyId[KEYID_POS_USAGE] == '0' || pszKeyId[KEYID_POS_USAGE] == '1') {
        FUZZ_CHECK(bUsage && u4Usage == (pszKeyId[KEYID_POS_USAGE] == '0' ? KEY_USAGE_SIGN : KEY_USAGE_ALT));
    } else {
        FUZZ_CHECK(!bUsage && u4Usage == 0xA5A5A5A5);
    }

    // Any key type value, also one no identifier gives.
    if (uSize >= 4) {
        u32 u4Any;
        std::memcpy(&u4Any, pu1Data, sizeof(u4Any));
        CheckKeyType(u4Any);
        // Four input bytes rarely form a small number, so the low three bits are tried as well:
        // 0x1234560D becomes 5.
        CheckKeyType(u4Any & 7);
    }
    return 0;
}
