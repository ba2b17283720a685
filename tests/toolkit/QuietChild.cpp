// A child program for QuietStartUpTest: does the toolkit's big-number and
// random work in a process of its own, whose standard streams the test reads.
//
//   toolkit_quiet_child driver <records file>   the toolkit's start-up, then
//       RSA, random bytes and an entropy gathering of its libgcrypt; every
//       log record goes to the file as "level<TAB>source<TAB>text" lines
//   toolkit_quiet_child bare                    libgcrypt started plainly, then
//       the same entropy gathering: what the library prints by itself
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <gcrypt.h>

#include "logging/ILogger.h"
#include "logging/WriteLog.h"
#include "tarn/ResultCodes.h"
#include "toolkit/BigNum.h"
#include "toolkit/Padding.h"
#include "toolkit/Random.h"

namespace {

class FileLogger : public ILogger {
public:
    explicit FileLogger(FILE *pFile) : m_pFile(pFile) {}
    void SetMode(const u32 *) override {}
    void Write(u32 u4Level, const char *pszSourceFile, u32, const char *pszFormat, ...) override
    {
        char szText[4097];
        va_list args;
        va_start(args, pszFormat);
        std::vsnprintf(szText, sizeof(szText), pszFormat, args);
        va_end(args);
        std::fprintf(m_pFile, "%u\t%s\t%s\n", u4Level, pszSourceFile, szText);
        std::fflush(m_pFile);
    }

private:
    FILE *m_pFile;
};

// Strong random bytes make libgcrypt gather entropy; under Wine its gatherer
// then notes that disk statistics are missing.
void GatherEntropy()
{
    u8 au1Random[32];
    gcry_randomize(au1Random, sizeof(au1Random), GCRY_STRONG_RANDOM);
}

int RunDriver(const char *pszRecords)
{
    FILE *pFile = std::fopen(pszRecords, "w");
    if (pFile == nullptr) {
        return 2;
    }
    FileLogger logger(pFile);
    InstallProcessLogger(&logger);
    BigNumInit();

    u8 au1Mod[128];
    u8 au1Block[128];
    std::memset(au1Mod, 0xB5, sizeof(au1Mod));
    const u8 au1Key[24] = {0x11, 0x22, 0x33};
    const u8 au1E[4] = {0x00, 0x01, 0x00, 0x01};
    int iResult = 0;
    if (AddPadding(au1Key, sizeof(au1Key), PAD_PKCS1_T2, sizeof(au1Block), au1Block, nullptr) != TARN_OK ||
        RSAPublicRaw(sizeof(au1Block), au1Mod, au1E, sizeof(au1E), au1Block, au1Block) != TARN_OK ||
        GenRandomNonZero(au1Block, sizeof(au1Block)) != TARN_OK) {
        iResult = 3;
    }
    GatherEntropy();
    InstallProcessLogger(nullptr);
    std::fclose(pFile);
    return iResult;
}

int RunBare()
{
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    GatherEntropy();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int iResult = 1;
    if (argc == 3 && std::strcmp(argv[1], "driver") == 0) {
        iResult = RunDriver(argv[2]);
    } else if (argc == 2 && std::strcmp(argv[1], "bare") == 0) {
        iResult = RunBare();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // As the test programs do: no process-detach routines of the static
    // runtime, which can spin under Wine.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(iResult));
    return iResult;
}
