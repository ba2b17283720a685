// A client of the software token whose store comes from the environment:
//   enrol   inserts a key in slot 3 (PIN "24681357"), creates container
//           "child" with an SM2 signature pair and a certificate, presents
//           one wrong PIN, and prints the public key X||Y in hex
//   open D  opens the store D through the control export; exit code 0 when
//           another process keeps it (SOFT_E_STORE_BUSY), 1 when it opened
// Any other exit code says where it stopped.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "slot/SlotFunctionList.h"
#include "softtoken/SoftTokenControl.h"

namespace {

template <typename T>
T Proc(HMODULE hModule, const char *pszName)
{
    return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(hModule, pszName)));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    char szPath[MAX_PATH] = {};
    DWORD dwLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string path(szPath, dwLen);
    path = path.substr(0, path.find_last_of("\\/") + 1) + SOFTTOKEN_DLL_NAME;
    HMODULE hToken = LoadLibraryA(path.c_str());
    if (hToken == nullptr)
        return 3;
    if (mode == "open" && argc == 3) {
        auto pfnOpen = Proc<PFN_SoftTokenOpenStore>(hToken, "SoftTokenOpenStore");
        if (pfnOpen == nullptr)
            return 4;
        u32 u4Result = pfnOpen(argv[2]);
        return u4Result == SOFT_E_STORE_BUSY ? 0 : u4Result == SOFT_OK ? 1 : 5;
    }
    if (mode != "enrol")
        return 2;
    auto pfnGetList = Proc<PFN_SlotGetFunctionList>(hToken, "SlotGetFunctionList");
    auto pfnDefault = Proc<PFN_SoftTokenDefaultConfig>(hToken, "SoftTokenDefaultConfig");
    auto pfnInsert = Proc<PFN_SoftTokenInsertKey>(hToken, "SoftTokenInsertKey");
    auto pfnReport = Proc<PFN_SoftTokenStoreReport>(hToken, "SoftTokenStoreReport");
    if (pfnGetList == nullptr || pfnDefault == nullptr || pfnInsert == nullptr || pfnReport == nullptr)
        return 4;
    SlotFunctionList list;
    std::memset(&list, 0, sizeof(list));
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    if (pfnGetList(&list) != SOFT_OK || list.SlotInitialize() != SOFT_OK)
        return 5;
    char szReport[4096] = {};
    u32 u4ReportLen = sizeof(szReport);
    if (pfnReport(szReport, &u4ReportLen) != SOFT_OK || std::strncmp(szReport, "store off", 9) == 0)
        return 6;
    SoftKeyConfig cfg;
    pfnDefault(&cfg, 3, "STORECHILDKEY003");
    std::memcpy(cfg.szUserPin, "24681357", 9);
    if (pfnInsert(&cfg) != SOFT_OK)
        return 7;
    if (list.SlotVerifyPin(3, PIN_TYPE_USER, reinterpret_cast<const u8 *>("24681357"), 8) != SOFT_OK)
        return 8;
    u32 u4Cnt = 0;
    if (list.SlotCreateContainer(3, "child", &u4Cnt) != SOFT_OK
        || list.SlotGenKeyPair(u4Cnt, KEYSPEC_SIGNATURE, ALG_SM2, 256, 5) != SOFT_OK)
        return 9;
    u8 au1Cert[500];
    for (u32 i = 0; i < sizeof(au1Cert); ++i)
        au1Cert[i] = static_cast<u8>(0x33 + i * 7);
    if (list.SlotWriteCert(u4Cnt, KEYSPEC_SIGNATURE, au1Cert, sizeof(au1Cert)) != SOFT_OK)
        return 10;
    if (list.SlotVerifyPin(3, PIN_TYPE_USER, reinterpret_cast<const u8 *>("13572468"), 8) != SOFT_E_PIN_INCORRECT)
        return 11;
    BlkPubKey pub;
    if (list.SlotExportPublicKey(u4Cnt, KEYSPEC_SIGNATURE, &pub) != SOFT_OK)
        return 12;
    for (u32 i = 0; i < 32; ++i)
        printf("%02x", pub.m_sm2.m_au1X[i]);
    for (u32 i = 0; i < 32; ++i)
        printf("%02x", pub.m_sm2.m_au1Y[i]);
    fflush(stdout);
    return 0;
}
