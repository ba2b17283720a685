// The software token's key file reader over any bytes, as it reads a file of
// the store: once as given, and once with the header's checksum made right,
// so that mutations reach the sections behind it. A key the reader takes
// must encode again and read back to the same encoding. The private record
// reader runs on the same bytes.
#include <string>
#include <vector>

#include "softtoken/SoftTokenStoreFormat.h"
#include "support/FuzzCheck.h"

using namespace softtoken;

namespace {

void ReadKeyFile(const u8 *pu1In, size_t uLen)
{
    StoredKey key;
    std::string strWhy;
    const StoreParseResult result = ParseKeyFile(pu1In, uLen, &key, &strWhy);
    if (result != STORE_PARSE_OK) {
        FUZZ_CHECK(result <= STORE_PARSE_BAD_VALUE && !strWhy.empty());
        return;
    }
    FUZZ_CHECK(key.u4TarnIdLen <= TARN_ID_MAX_LEN && key.containers.size() <= STORE_CONTAINERS_MAX);
    const Bytes vAgain = EncodeKeyFile(key);
    StoredKey keyAgain;
    FUZZ_CHECK(ParseKeyFile(vAgain.data(), vAgain.size(), &keyAgain, &strWhy) == STORE_PARSE_OK);
    FUZZ_CHECK(EncodeKeyFile(keyAgain) == vAgain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *pu1Data, size_t uSize)
{
    ReadKeyFile(pu1Data, uSize);
    Bytes vFile(pu1Data, pu1Data + uSize);
    if (StoreReseal(&vFile)) {
        ReadKeyFile(vFile.data(), vFile.size());
    }
    StoredPrivate priv;
    if (ParsePrivate(pu1Data, uSize, &priv)) {
        const Bytes vAgain = EncodePrivate(priv);
        StoredPrivate privAgain;
        FUZZ_CHECK(ParsePrivate(vAgain.data(), vAgain.size(), &privAgain) && EncodePrivate(privAgain) == vAgain);
    }
    return 0;
}
