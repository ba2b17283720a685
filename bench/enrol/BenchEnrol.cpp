// bench_enrol: a client process that enrols keys through TarnVorel.dll and the
// software token, with a log collector of the driver's session as a child:
// the time of a whole enrolment per key type and the share of it spent
// outside the token, and this process's private bytes and handle count
// through all of it. An enrolment is what the authority's client does on a
// blank key: GenerateKeyPairs, ImportSignCert (and for the double-certificate
// types ImportEncryptCertAndPrivateKey), GetCert, GetSignCertSerialNumber,
// Finish. The authority's own work (issuing, key material) is not the
// driver's and is shown apart.
//
//   bench_enrol [--rounds N]   enrolments per key type (default 5)
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ClientLibrary.h"
#include "SoftTokenControls.h"
#include "authority/TestAuthority.h"
#include "bench/support/BenchSupport.h"

namespace {

using authority::Bytes;
using authority::KeyClass;

constexpr char kTarnId[] = "TARNBENCH0000002";
constexpr u32 kSlot = 2;
constexpr int kPort = 1;

DriverExports g_dll;
SoftTokenControls g_token;
std::unique_ptr<authority::TestAuthority> g_pRsaAuthority, g_pSm2Authority;

struct Memory {
    u64 u8Private = 0;      // private bytes now
    u64 u8PeakPrivate = 0;  // the system's peak of them
    u32 u4Handles = 0;
};

// The system's list of every handle, for where GetProcessHandleCount
// answers 0 (Wine): the entries this process owns.
u32 HandlesFromSystemList()
{
    typedef LONG(WINAPI * PFN_NtQuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);
    static const auto s_pfn = reinterpret_cast<PFN_NtQuerySystemInformation>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (s_pfn == nullptr) {
        return 0;
    }
    struct HandleEntry {
        ULONG u4OwnerPid;
        BYTE u1ObjectType;
        BYTE u1Flags;
        USHORT u2Value;
        PVOID pvObject;
        ULONG u4Access;
    };
    constexpr ULONG kSystemHandleInformation = 16;
    std::vector<u8> vecBuffer(1 << 16);
    for (int iTry = 0; iTry < 8; ++iTry) {
        ULONG u4Needed = 0;
        const LONG lStatus = s_pfn(kSystemHandleInformation, vecBuffer.data(), static_cast<ULONG>(vecBuffer.size()),
                                   &u4Needed);
        if (lStatus == 0) {
            ULONG u4Count = 0;
            std::memcpy(&u4Count, vecBuffer.data(), sizeof(u4Count));
            const size_t uFits = (vecBuffer.size() - sizeof(ULONG)) / sizeof(HandleEntry);
            u4Count = static_cast<ULONG>(std::min<size_t>(u4Count, uFits));
            u32 u4Mine = 0;
            for (ULONG i = 0; i < u4Count; ++i) {
                HandleEntry e;
                std::memcpy(&e, vecBuffer.data() + sizeof(ULONG) + i * sizeof(HandleEntry), sizeof(e));
                u4Mine += e.u4OwnerPid == GetCurrentProcessId() ? 1 : 0;
            }
            return u4Mine;
        }
        vecBuffer.resize(std::max<size_t>(vecBuffer.size() * 2, u4Needed + 4096));
    }
    return 0;
}

Memory Sample()
{
    Memory m;
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof(pmc);
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&pmc), sizeof(pmc))) {
        // The commit charge: the private bytes (PrivateUsage is the same on
        // Windows, and 0 under Wine).
        m.u8Private = std::max<u64>(pmc.PrivateUsage, pmc.PagefileUsage);
        m.u8PeakPrivate = pmc.PeakPagefileUsage;
    }
    DWORD dwHandles = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &dwHandles) || dwHandles == 0) {
        dwHandles = HandlesFromSystemList();
    }
    m.u4Handles = dwHandles;
    return m;
}

Memory g_peak;

void NoteMemory()
{
    const Memory m = Sample();
    g_peak.u8Private = std::max(g_peak.u8Private, m.u8Private);
    g_peak.u8PeakPrivate = std::max(g_peak.u8PeakPrivate, m.u8PeakPrivate);
    g_peak.u4Handles = std::max(g_peak.u4Handles, m.u4Handles);
}

struct KeyType {
    const char *pszName;
    char cType;
    KeyClass keyClass;
    int iTempBits;   // 0: a single-certificate type
};

const KeyType kTypes[] = {
    {"RSA-1024 single (type 0)", '0', KeyClass::Rsa1024, 0},
    {"RSA-2048 single (type A)", 'A', KeyClass::Rsa2048, 0},
    {"SM2 single (type 4)", '4', KeyClass::Sm2, 0},
    {"RSA-2048 double (type D, temp 1024)", 'D', KeyClass::Rsa2048, 1024},
    {"SM2 double (type E)", 'E', KeyClass::Sm2, 1024},
};

// Times of one enrolment, in performance-counter ticks.
struct Round {
    i64 i8Driver = 0;     // inside the driver's exports
    i64 i8Token = 0;      // of that, inside the token's entries
    i64 i8Authority = 0;  // the authority's work between the calls
    bool bOk = true;
};

class Timed {
public:
    explicit Timed(Round *pRound) : m_pRound(pRound) {}
    template <typename F>
    int operator()(F call)
    {
        const u64 u8Token0 = g_token.pfnEntryTicks(SOFT_ENTRY_ALL);
        const i64 i8T0 = bench::Now();
        const int iResult = call();
        m_pRound->i8Driver += bench::Now() - i8T0;
        m_pRound->i8Token += static_cast<i64>(g_token.pfnEntryTicks(SOFT_ENTRY_ALL) - u8Token0);
        NoteMemory();
        if (iResult != 1) {
            m_pRound->bOk = false;
        }
        return iResult;
    }

private:
    Round *m_pRound;
};

Round Enrol(const KeyType &t)
{
    Round round;
    g_token.pfnRemoveKey(kSlot);
    SoftKeyConfig cfg;
    g_token.pfnDefaultConfig(&cfg, kSlot, kTarnId);
    if (g_token.pfnInsertKey(&cfg) != 0) {
        round.bOk = false;
        return round;
    }
    const std::string strKeyId = std::string(kTarnId) + "0" + t.cType;
    Timed timed(&round);
    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    if (timed([&] {
            return g_dll.pfnGenerateKeyPairs(strKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, t.iTempBits,
                                             au1Temp.data(), &iTempLen);
        }) != 1) {
        return round;
    }
    const authority::TestAuthority &ca = t.keyClass == KeyClass::Sm2 ? *g_pSm2Authority : *g_pRsaAuthority;
    i64 i8Ca = bench::Now();
    Bytes vSignCert;
    const bool bIssued = ca.Issue(authority::DefaultRequest(t.keyClass, Bytes(au1Sign.begin(), au1Sign.begin() + iSignLen),
                                                            kTarnId, authority::CertUsage::Signing),
                                  &vSignCert);
    const std::string strSignText = authority::ToClientBase64(vSignCert);
    round.i8Authority += bench::Now() - i8Ca;
    if (!bIssued) {
        round.bOk = false;
        return round;
    }
    timed([&] {
        return g_dll.pfnImportSignCert(strKeyId.c_str(), kPort, strSignText.data(),
                                       static_cast<int>(strSignText.size()));
    });
    if (t.iTempBits != 0) {
        i8Ca = bench::Now();
        authority::EncryptionKeyPair pair;
        Bytes vEncCert, vMaterial;
        const bool bMade =
            authority::GenerateEncryptionKeyPair(t.keyClass, &pair) &&
            ca.Issue(authority::DefaultRequest(t.keyClass, pair.vPublicKeyDer, kTarnId,
                                               authority::CertUsage::Encryption),
                     &vEncCert) &&
            authority::BuildKeyMaterial(pair, Bytes(au1Temp.begin(), au1Temp.begin() + iTempLen),
                                        authority::Sm2Order::C1C2C3, &vMaterial);
        const std::string strEncText = authority::ToClientBase64(vEncCert);
        round.i8Authority += bench::Now() - i8Ca;
        if (!bMade) {
            round.bOk = false;
            return round;
        }
        timed([&] {
            return g_dll.pfnImportEncryptCertAndPrivateKey(strKeyId.c_str(), kPort, strEncText.data(),
                                                           static_cast<int>(strEncText.size()), vMaterial.data(),
                                                           static_cast<int>(vMaterial.size()));
        });
    }
    std::vector<u8> vSign(4096), vEnc(4096);
    int iSign = 0, iEnc = 0;
    timed([&] { return g_dll.pfnGetCert(strKeyId.c_str(), kPort, vSign.data(), &iSign, vEnc.data(), &iEnc); });
    std::array<u8, 64> au1Serial{};
    int iSerial = 0;
    timed([&] { return g_dll.pfnGetSignCertSerialNumber(strKeyId.c_str(), kPort, au1Serial.data(), &iSerial); });
    timed([&] { return g_dll.pfnFinish(strKeyId.c_str(), kPort); });
    return round;
}

double Ms(i64 i8Ticks)
{
    return i8Ticks / bench::TicksPerUs() / 1000.0;
}

i64 MedianOf(std::vector<i64> vec)
{
    if (vec.empty()) {
        return 0;
    }
    std::sort(vec.begin(), vec.end());
    return vec[vec.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    u32 u4Rounds = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            u4Rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    const Memory before = Sample();
    bench::ChildCollector collector;
    if (!collector.Start(nullptr, "enrol")) {
        return 1;
    }
    if (!LoadDriverExports(ProgramFolder() + "TarnVorel.dll", g_dll) ||
        !LoadSoftTokenControls(SoftTokenPathBesideProgram(), g_token)) {
        std::fprintf(stderr, "bench_enrol: TarnVorel.dll or the software token did not load\n");
        return 1;
    }
    g_token.pfnReset();
    // The user's configuration file is put back as it was at the end.
    std::string strConfigBefore;
    const bool bConfigExisted = ConfigFileExists();
    if (bConfigExisted) {
        std::ifstream in(ConfigFilePath(), std::ios::binary);
        strConfigBefore.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!WriteConfigFileBody("UserPin=12345678")) {
        std::fprintf(stderr, "bench_enrol: the configuration file could not be written\n");
        return 1;
    }
    g_pRsaAuthority = authority::TestAuthority::Create(KeyClass::Rsa2048);
    g_pSm2Authority = authority::TestAuthority::Create(KeyClass::Sm2);
    if (!g_pRsaAuthority || !g_pSm2Authority || g_dll.pfnInitialize(0) != 1) {
        std::fprintf(stderr, "bench_enrol: the driver did not start\n");
        return 1;
    }
    Sleep(1000); // the driver's logger has found the collector
    const Memory started = Sample();
    g_peak = started;

    std::printf("bench_enrol: whole enrolments through TarnVorel.dll, %u per key type, collector connected;\n"
                "ms per enrolment (median). outside = in the driver's exports but not in the token's entries.\n\n",
                u4Rounds);
    std::printf("%-38s %10s %10s %10s %9s %12s\n", "key type", "driver ms", "token ms", "outside ms", "outside",
                "authority ms");
    bool bAllOk = true;
    Memory afterFirst;
    bool bFirst = true;
    for (const KeyType &t : kTypes) {
        std::vector<i64> vecDriver, vecToken, vecOutside, vecCa;
        for (u32 i = 0; i < u4Rounds; ++i) {
            const Round r = Enrol(t);
            bAllOk = bAllOk && r.bOk;
            vecDriver.push_back(r.i8Driver);
            vecToken.push_back(r.i8Token);
            vecOutside.push_back(r.i8Driver - r.i8Token);
            vecCa.push_back(r.i8Authority);
            if (bFirst) {
                afterFirst = Sample();
                bFirst = false;
            }
        }
        const i64 i8Driver = MedianOf(vecDriver);
        const i64 i8Outside = MedianOf(vecOutside);
        std::printf("%-38s %10.2f %10.2f %10.3f %8.2f%% %12.2f%s\n", t.pszName, Ms(i8Driver), Ms(MedianOf(vecToken)),
                    Ms(i8Outside), i8Driver > 0 ? 100.0 * i8Outside / i8Driver : 0.0, Ms(MedianOf(vecCa)),
                    bAllOk ? "" : "  (A CALL FAILED)");
        std::fflush(stdout);
    }
    g_dll.pfnUninitialize();
    g_token.pfnRemoveKey(kSlot);
    NoteMemory();
    const Memory end = Sample();
    std::printf("\nthis client process (GetProcessMemoryInfo, GetProcessHandleCount):\n");
    std::printf("  %-44s %10.1f MiB private, %5u handles\n", "at start (before loading the driver)",
                before.u8Private / 1048576.0, before.u4Handles);
    std::printf("  %-44s %10.1f MiB private, %5u handles\n", "driver started, collector connected",
                started.u8Private / 1048576.0, started.u4Handles);
    std::printf("  %-44s %10.1f MiB private, %5u handles\n", "after the first enrolment",
                afterFirst.u8Private / 1048576.0, afterFirst.u4Handles);
    std::printf("  %-44s %10.1f MiB private, %5u handles\n", "after all enrolments and Uninitialize",
                end.u8Private / 1048576.0, end.u4Handles);
    std::printf("  %-44s %10.1f MiB private (system peak %.1f MiB), %5u handles\n", "peak through the enrolments",
                g_peak.u8Private / 1048576.0, g_peak.u8PeakPrivate / 1048576.0, g_peak.u4Handles);
    if (bConfigExisted) {
        std::ofstream out(ConfigFilePath(), std::ios::binary | std::ios::trunc);
        out << strConfigBefore;
    } else {
        DeleteFileA(ConfigFilePath().c_str());
    }
    collector.Stop();
    std::printf("collector: %llu records stored\n", static_cast<unsigned long long>(collector.StoredRecords()));
    if (!bAllOk) {
        std::printf("bench_enrol: an enrolment FAILED\n");
        return 1;
    }
    return 0;
}
