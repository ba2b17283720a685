// Stands in for an integrator's enrolment client whose software token keeps
// its keys in a store folder (TARN_SOFTTOKEN_STORE in its environment).
//   enrol PREFIX N   starts the driver, sets PREFIX_ready, and enrols the
//                    next N keys WaitKeyEvent hands out (keys another process
//                    inserts; also the store's keys, which the token
//                    announces at the driver's start): key pairs, the
//                    signing certificate from the test authority, VerifyKey.
//   check PORT...    starts the driver and checks the keys already in the
//                    store's slots: VerifyKey and GetCert on each port.
//   hold PREFIX      starts the driver and keeps its token's store open:
//                    sets PREFIX_ready once the token holds the store, and
//                    stops when PREFIX_done is set. Exit code 0 only when it
//                    held the store until told to stop.
// enrol and check print the token's store report. Lines on standard output say what it
// saw; its exit code says where it stopped. Every wait is bounded.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ClientLibrary.h"
#include "KeyEventWait.h"
#include "authority/TestAuthority.h"
#include "softtoken/SoftTokenControl.h"

namespace {

constexpr DWORD kEventWaitMs = 30000;
// Longer than any step of the test that holds it: only a test that died
// leaves the store held this long.
constexpr DWORD kHoldMaxMs = 150000;

// The driver's key identifier of the RSA-1024 signature key in container index 0.
std::string KeyIdOf(const std::string &strTarnId)
{
    return strTarnId + "000";
}

// The token's store report; false when the token or its report is not there.
bool ReadStoreReport(u32 *pu4Rc, std::string *pstrReport)
{
    auto pfnReport = reinterpret_cast<PFN_SoftTokenStoreReport>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(SOFTTOKEN_DLL_NAME), "SoftTokenStoreReport")));
    if (pfnReport == nullptr) {
        return false;
    }
    std::vector<char> vReport(16384, '\0');
    u32 u4Len = static_cast<u32>(vReport.size());
    *pu4Rc = pfnReport(vReport.data(), &u4Len);
    vReport.back() = '\0';
    pstrReport->assign(*pu4Rc == SOFT_OK ? vReport.data() : "");
    return true;
}

void PrintStoreReport()
{
    u32 u4Rc = 0;
    std::string strReport;
    if (!ReadStoreReport(&u4Rc, &strReport)) {
        std::printf("store report: not available\n");
        return;
    }
    std::printf("store report %08X:\n%s\n", static_cast<unsigned>(u4Rc), strReport.c_str());
}

// Keeps the store open until the test has done what it needs: a client that
// waited for a key instead would leave as soon as one came (a stored key is
// announced at the driver's start) and free the store under the test's feet.
int Hold(const std::string &strPrefix)
{
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, (strPrefix + "_ready").c_str());
    HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, (strPrefix + "_done").c_str());
    if (hReady == nullptr || hDone == nullptr)
        return 3;
    // The token opened the store named in the environment when the driver
    // started it; the report's first line names the folder only while it holds it.
    u32 u4Rc = 0;
    std::string strReport;
    const char *pszFolder = std::getenv(SOFTTOKEN_STORE_ENV);
    if (!ReadStoreReport(&u4Rc, &strReport) || u4Rc != SOFT_OK || pszFolder == nullptr ||
        strReport.compare(0, strReport.find('\n'), std::string("store ") + pszFolder) != 0) {
        std::printf("the store is not held:\n%s\n", strReport.c_str());
        return 7;
    }
    SetEvent(hReady);
    const bool bDone = WaitForSingleObject(hDone, kHoldMaxMs) == WAIT_OBJECT_0;
    std::printf("held the store until %s\n", bDone ? "told to stop" : "the wait ran out");
    return bDone ? 0 : 13;
}

int Enrol(const DriverExports &driver, const std::string &strPrefix, int iKeys)
{
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, (strPrefix + "_ready").c_str());
    if (hReady == nullptr)
        return 3;
    std::unique_ptr<authority::TestAuthority> pAuthority = authority::TestAuthority::Create(authority::KeyClass::Rsa2048);
    if (pAuthority == nullptr)
        return 4;
    SetEvent(hReady);
    for (int i = 0; i < iKeys; ++i) {
        KeyEventText ev;
        if (!WaitForKeyEvent(driver, kEventWaitMs, ev) || ev.iResult != 1)
            return 10;
        const std::string strKeyId = KeyIdOf(ev.strKeyId);
        const int iPort = static_cast<int>(ev.lUsbPort);
        u8 au1Sign[600] = {}, au1Temp[600] = {};
        int iSignLen = 0, iTempLen = 0;
        const int iGen = driver.pfnGenerateKeyPairs(strKeyId.c_str(), iPort, au1Sign, &iSignLen, 1024, au1Temp, &iTempLen);
        if (iGen != 1 || iSignLen <= 0 || iSignLen > static_cast<int>(sizeof(au1Sign)))
            return 11;
        authority::Bytes vCert;
        if (!pAuthority->Issue(authority::DefaultRequest(authority::KeyClass::Rsa1024,
                                                         authority::Bytes(au1Sign, au1Sign + iSignLen), ev.strKeyId),
                               &vCert))
            return 12;
        const std::string strCert = authority::ToClientBase64(vCert);
        const int iImport =
            driver.pfnImportSignCert(strKeyId.c_str(), iPort, strCert.c_str(), static_cast<int>(strCert.size()));
        const u32 u4Verify = driver.pfnVerifyKey(strKeyId.c_str(), iPort);
        std::printf("enrolled id=%s port=%d ImportSignCert=%d VerifyKey=%08X\n", ev.strKeyId.c_str(), iPort, iImport,
                    static_cast<unsigned>(u4Verify));
    }
    PrintStoreReport();
    return 0;
}

int Check(const DriverExports &driver, const std::vector<int> &vPorts, const std::vector<std::string> &vIds)
{
    for (size_t i = 0; i < vPorts.size(); ++i) {
        const std::string strKeyId = KeyIdOf(vIds[i]);
        const u32 u4Verify = driver.pfnVerifyKey(strKeyId.c_str(), vPorts[i]);
        std::vector<u8> vSign(8192), vEnc(8192);
        int iSignLen = static_cast<int>(vSign.size()), iEncLen = static_cast<int>(vEnc.size());
        const int iGet = driver.pfnGetCert(strKeyId.c_str(), vPorts[i], vSign.data(), &iSignLen, vEnc.data(), &iEncLen);
        std::printf("port=%d VerifyKey=%08X GetCert=%d sign=%d\n", vPorts[i], static_cast<unsigned>(u4Verify), iGet,
                    iGet == 1 ? iSignLen : 0);
    }
    PrintStoreReport();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Lines end as the test reads them.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 3)
        return 2;
    const std::string strMode = argv[1];
    DriverExports driver;
    if (!LoadDriverExports(ProgramFolder() + "TarnVorel.dll", driver) || driver.pfnGenerateKeyPairs == nullptr ||
        driver.pfnImportSignCert == nullptr || driver.pfnVerifyKey == nullptr || driver.pfnGetCert == nullptr)
        return 5;
    if (driver.pfnInitialize(GetCurrentThreadId()) != 1)
        return 6;
    int iRc = 2;
    if (strMode == "enrol" && argc == 4) {
        iRc = Enrol(driver, argv[2], std::atoi(argv[3]));
    } else if (strMode == "hold" && argc == 3) {
        iRc = Hold(argv[2]);
    } else if (strMode == "check" && argc % 2 == 0) {
        // check PORT ID PORT ID ...
        std::vector<int> vPorts;
        std::vector<std::string> vIds;
        for (int i = 2; i + 1 < argc; i += 2) {
            vPorts.push_back(std::atoi(argv[i]));
            vIds.push_back(argv[i + 1]);
        }
        iRc = Check(driver, vPorts, vIds);
    }
    driver.pfnUninitialize();
    return iRc;
}
