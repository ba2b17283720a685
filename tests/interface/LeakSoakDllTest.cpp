// Ten thousand export calls through the real DLL and the software token,
// after a warm-up: the process's handle count is the same afterwards and its
// private memory within 1 % of what it was after the warm-up.
//
// Every export takes part. Key generation (RSA-1024 and SM2 only), clearing
// and the encryption import are slow; they run in a few enrolment cycles and
// the fast exports fill the count in rounds of one call each.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DllFixture.h"
#include "ProcessMemory.h"
#include "TestKeyMaterial.h"
#include "authority/TestAuthority.h"
#include "interface/CertRetrieval.h"
#include "interface/PrivateKeyOps.h"
#include "interface/SignCertImport.h"
#include "logging/WinLogger.h"

namespace {

using authority::Bytes;
using authority::KeyClass;

constexpr char kIdK[] = "LEAKSOAKKEY000E1"; // SM2 double key with an RSA-1024 temporary key
constexpr char kIdR[] = "LEAKSOAKKEY00001"; // RSA-1024 single key
constexpr char kIdS[] = "LEAKSOAKKEY00004"; // SM2 single key
constexpr u32 kSlotK = 1;
constexpr u32 kSlotR = 2;
constexpr u32 kSlotS = 3;
constexpr int kPortK = 0;
constexpr int kPortR = 1;
constexpr int kPortS = 2;
constexpr u32 kMeasuredCalls = 10000;
constexpr u32 kWarmCycles = 2;
constexpr u32 kWarmRounds = 100;
constexpr u32 kMeasuredCycles = 10;
constexpr double kMemoryTolerance = 0.01;

struct ProcessFigures {
    DWORD u4SystemHandles = 0; // GetProcessHandleCount
    std::set<uintptr_t> setHandles; // open handle values
    u64 u8Private = 0;
};

// Wine's GetProcessHandleCount reports 0: the open handles are found by
// asking for the information of every handle value the table can hold.
std::set<uintptr_t> OpenHandles()
{
    std::set<uintptr_t> setOpen;
    for (uintptr_t u = 4; u < 0x10000; u += 4) {
        DWORD u4Flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(u), &u4Flags)) {
            setOpen.insert(u);
        }
    }
    return setOpen;
}

// What a handle is, for the report of one left behind: its object's type
// and name, as the kernel gives them.
std::string DescribeHandle(uintptr_t uHandle)
{
    using PfnNtQueryObject = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
    static const auto pfnQuery = reinterpret_cast<PfnNtQueryObject>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    auto query = [&](int iClass) {
        // Both answers start with a counted UTF-16 string.
        alignas(8) u8 au1Info[2048] = {};
        ULONG u4Len = 0;
        if (pfnQuery == nullptr ||
            pfnQuery(reinterpret_cast<HANDLE>(uHandle), iClass, au1Info, sizeof(au1Info) - 2, &u4Len) < 0) {
            return std::string("?");
        }
        const auto *pLength = reinterpret_cast<const USHORT *>(au1Info);
        const wchar_t *pszText = *reinterpret_cast<wchar_t *const *>(au1Info + sizeof(void *));
        if (pszText == nullptr || *pLength == 0) {
            return std::string();
        }
        char szText[1024] = {};
        WideCharToMultiByte(CP_UTF8, 0, pszText, *pLength / 2, szText, sizeof(szText) - 1, nullptr, nullptr);
        return std::string(szText);
    };
    constexpr int kObjectNameInformation = 1;
    constexpr int kObjectTypeInformation = 2;
    return query(kObjectTypeInformation) + " \"" + query(kObjectNameInformation) + "\"";
}

// The figures once the logger has worked off its queue (with no collector it
// drops what it takes): the private memory has stopped falling for a second.
ProcessFigures Measure()
{
    const DWORD u4Start = GetTickCount();
    u64 u8Last = PrivateBytes();
    DWORD u4Steady = GetTickCount();
    while (GetTickCount() - u4Steady < 1000 && GetTickCount() - u4Start < 20000) {
        Sleep(100);
        const u64 u8Now = PrivateBytes();
        if (u8Now < u8Last) {
            u4Steady = GetTickCount();
        }
        u8Last = u8Now;
    }
    ProcessFigures figures;
    DWORD u4System = 0;
    GetProcessHandleCount(GetCurrentProcess(), &u4System);
    figures.u4SystemHandles = u4System;
    // The logger's connection thread briefly holds a handle of its own while
    // it looks for a collector: the least of a few counts.
    figures.setHandles = OpenHandles();
    for (int i = 1; i < 3; ++i) {
        std::set<uintptr_t> setOpen = OpenHandles();
        if (setOpen.size() < figures.setHandles.size()) {
            figures.setHandles = std::move(setOpen);
        }
    }
    figures.u8Private = PrivateBytes();
    return figures;
}

class LeakSoakDll : public DllFixture {
protected:
    static void SetUpTestSuite() { s_pAuthority = authority::TestAuthority::Create(KeyClass::Sm2).release(); }
    static void TearDownTestSuite()
    {
        delete s_pAuthority;
        s_pAuthority = nullptr;
    }
    void SetUp() override
    {
        DllFixture::SetUp();
        ASSERT_NE(nullptr, s_pAuthority);
        InitGcrypt();
        // Keys in before the start and not announced: WaitKeyEvent hands
        // out one inserted key at a time, so the round's own events are
        // removals that hand out at once.
        m_token.pfnSetStartupAnnounce(0);
        ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlotK, kIdK));
        ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlotR, kIdR));
        ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlotS, kIdS));
        StartDriver();
        // The private keys are used before a certificate is stored beside
        // them, as in an enrolment: R and S never get one.
        std::array<u8, 300> au1Sign{};
        int iSignLen = 0;
        ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(KeyIdR().c_str(), kPortR, au1Sign.data(), &iSignLen, 0, nullptr,
                                               nullptr));
        ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(KeyIdS().c_str(), kPortS, au1Sign.data(), &iSignLen, 0, nullptr,
                                               nullptr));
        m_vRsaBlock = SignatureBlock(HASH_SHA256, Sha256({'l', 'e', 'a', 'k'}), 128);
        m_vDigest.assign(32, 0x3C);
    }
    static std::string KeyIdK() { return std::string(kIdK) + "0E"; }
    static std::string KeyIdR() { return std::string(kIdR) + "00"; }
    static std::string KeyIdS() { return std::string(kIdS) + "04"; }

    void Count(const char *pszExport) { ++m_mapCalls[pszExport]; }

    // Clears K and enrols it again: SM2 signature key, RSA-1024 temporary
    // key, the encryption key pair with its certificate, the signing
    // certificate (kept for the rounds to offer again).
    void EnrolmentCycle()
    {
        Count("ClearKey");
        ASSERT_EQ(1, m_dll.pfnClearKey(kIdK, kPortK));
        std::array<u8, 300> au1Sign{}, au1Temp{};
        int iSignLen = 0, iTempLen = 0;
        Count("GenerateKeyPairs");
        ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(KeyIdK().c_str(), kPortK, au1Sign.data(), &iSignLen, 1024,
                                               au1Temp.data(), &iTempLen));
        const Bytes vSignDer(au1Sign.begin(), au1Sign.begin() + iSignLen);
        const Bytes vTempDer(au1Temp.begin(), au1Temp.begin() + iTempLen);
        authority::EncryptionKeyPair pair;
        ASSERT_TRUE(authority::GenerateEncryptionKeyPair(KeyClass::Sm2, &pair));
        Bytes vEncCert, vSignCert, vMaterial;
        ASSERT_TRUE(s_pAuthority->Issue(
            authority::DefaultRequest(KeyClass::Sm2, pair.vPublicKeyDer, kIdK, authority::CertUsage::Encryption),
            &vEncCert));
        ASSERT_TRUE(authority::BuildKeyMaterial(pair, vTempDer, authority::Sm2Order::C1C2C3, &vMaterial));
        const std::string strEnc = authority::ToClientBase64(vEncCert);
        Count("ImportEncryptCertAndPrivateKey");
        ASSERT_EQ(1, m_dll.pfnImportEncryptCertAndPrivateKey(KeyIdK().c_str(), kPortK, strEnc.data(),
                                                              static_cast<int>(strEnc.size()), vMaterial.data(),
                                                              static_cast<int>(vMaterial.size())));
        ASSERT_TRUE(s_pAuthority->Issue(
            authority::DefaultRequest(KeyClass::Sm2, vSignDer, kIdK, authority::CertUsage::Signing), &vSignCert));
        m_strSignCert = authority::ToClientBase64(vSignCert);
        Count("ImportSignCert");
        ASSERT_EQ(1, m_dll.pfnImportSignCert(KeyIdK().c_str(), kPortK, m_strSignCert.data(),
                                             static_cast<int>(m_strSignCert.size())));
    }

    // One call of each fast export.
    void FastRound()
    {
        char szManufacturer[64], szProduct[64], szVersion[160];
        Count("GetDllInfo");
        ASSERT_EQ(1, m_dll.pfnGetDllInfo(szManufacturer, szProduct, szVersion));
        Count("Finish");
        ASSERT_EQ(1, m_dll.pfnFinish(KeyIdK().c_str(), kPortK));

        ASSERT_EQ(0u, m_token.pfnRaiseEvent(kSlotR, 2));
        char szKeyId[64];
        long lPort = -1;
        Count("WaitKeyEvent");
        ASSERT_EQ(2, m_dll.pfnWaitKeyEvent(szKeyId, &lPort, szManufacturer, szProduct));

        // Imported already: refused after the certificate is decoded and
        // matched, the path that must free what the import took.
        Count("ImportSignCert");
        ASSERT_EQ(0, m_dll.pfnImportSignCert(KeyIdK().c_str(), kPortK, m_strSignCert.data(),
                                             static_cast<int>(m_strSignCert.size())));
        std::array<u8, RSA_OUTPUT_CAPACITY> au1Out{};
        int iOutLen = 0;
        Count("DoWithSM2PrivateKey4Sign");
        ASSERT_EQ(1, m_dll.pfnDoWithSM2PrivateKey4Sign(KeyIdS().c_str(), kPortS, m_vDigest.data(), 32, au1Out.data(),
                                                       &iOutLen));
        Count("DoWithRSAPrivateKey");
        ASSERT_EQ(1, m_dll.pfnDoWithRSAPrivateKey(KeyIdR().c_str(), kPortR, m_vRsaBlock.data(),
                                                  static_cast<int>(m_vRsaBlock.size()), 0, au1Out.data(), &iOutLen));
        std::array<u8, SERIAL_NUMBER_CAPACITY> au1Serial{};
        int iSerialLen = static_cast<int>(au1Serial.size());
        Count("GetSignCertSerialNumber");
        ASSERT_EQ(1, m_dll.pfnGetSignCertSerialNumber(KeyIdK().c_str(), kPortK, au1Serial.data(), &iSerialLen));
        std::vector<u8> vSign(CERT_CAPACITY), vEnc(CERT_CAPACITY);
        int iSignLen = static_cast<int>(vSign.size()), iEncLen = static_cast<int>(vEnc.size());
        Count("GetCert");
        ASSERT_EQ(1, m_dll.pfnGetCert(KeyIdK().c_str(), kPortK, vSign.data(), &iSignLen, vEnc.data(), &iEncLen));

        Count("Uninitialize");
        ASSERT_EQ(1, m_dll.pfnUninitialize());
        Count("Initialize");
        ASSERT_EQ(1, m_dll.pfnInitialize(GetCurrentThreadId()));
    }
    // The log queue is bounded (LOG_QUEUE_MAX_RECORDS) and the heap keeps
    // what its records took: a burst well past the bound brings the queue's
    // memory to its most before anything is measured.
    void FillLogQueue()
    {
        for (u32 i = 0; i < 3 * LOG_QUEUE_MAX_RECORDS; ++i) {
            m_dll.pfnFinish("WARM", 0);
        }
    }
    u32 TotalCalls() const
    {
        u32 u4Total = 0;
        for (const auto &entry : m_mapCalls) {
            u4Total += entry.second;
        }
        return u4Total;
    }

    static authority::TestAuthority *s_pAuthority;
    std::map<std::string, u32> m_mapCalls;
    std::vector<u8> m_vRsaBlock, m_vDigest;
    std::string m_strSignCert;
};

authority::TestAuthority *LeakSoakDll::s_pAuthority = nullptr;

} // namespace

// "Within 1 %" compares the private memory right after the warm-up with the
// figure after the ten thousandth call, both taken while the calls flow (the
// logger busy as in the rest of the run). A pause lets the logger empty its
// queue and the heap give back a varying part of it, which moves the figure
// by a few per cent either way; the handle counts are taken in such pauses.
TEST_F(LeakSoakDll, TenThousandCallsLeaveHandlesAndPrivateMemoryFlat)
{
    for (u32 i = 0; i < kWarmCycles; ++i) {
        ASSERT_NO_FATAL_FAILURE(EnrolmentCycle());
        for (u32 k = 0; k < kWarmRounds / kWarmCycles; ++k) {
            ASSERT_NO_FATAL_FAILURE(FastRound());
        }
    }
    FillLogQueue();
    ProcessFigures warm = Measure();
    for (u32 k = 0; k < kWarmRounds; ++k) {
        ASSERT_NO_FATAL_FAILURE(FastRound());
    }
    m_mapCalls.clear();
    warm.u8Private = PrivateBytes();

    // The slow cycles spread over the run, the fast rounds around them.
    const u32 u4RoundsPerCycle = 60;
    u32 u4Cycles = 0;
    std::vector<u64> vTrace;
    while (TotalCalls() < kMeasuredCalls) {
        if (u4Cycles < kMeasuredCycles && TotalCalls() >= u4Cycles * u4RoundsPerCycle * 10) {
            ASSERT_NO_FATAL_FAILURE(EnrolmentCycle());
            ++u4Cycles;
        }
        ASSERT_NO_FATAL_FAILURE(FastRound());
        if (TotalCalls() / 1000 != vTrace.size()) {
            vTrace.push_back(PrivateBytes());
        }
    }
    const u64 u8EndPrivate = PrivateBytes();
    FillLogQueue();
    ProcessFigures end = Measure();
    end.u8Private = u8EndPrivate;
    std::printf("private memory every 1000 calls:");
    for (u64 u8 : vTrace) {
        std::printf(" %llu", static_cast<unsigned long long>(u8) / 1024);
    }
    std::printf(" KB\n");

    std::printf("export calls after the warm-up: %u\n", TotalCalls());
    for (const auto &entry : m_mapCalls) {
        std::printf("  %-32s %u\n", entry.first.c_str(), entry.second);
    }
    const double dChange = (static_cast<double>(end.u8Private) - static_cast<double>(warm.u8Private)) /
                           static_cast<double>(warm.u8Private);
    std::printf("handles: %lu after the warm-up, %lu at the end (GetProcessHandleCount: %lu, %lu)\n",
                static_cast<unsigned long>(warm.setHandles.size()),
                static_cast<unsigned long>(end.setHandles.size()), warm.u4SystemHandles, end.u4SystemHandles);
    std::printf("private memory: %llu bytes after the warm-up, %llu at the end (%+.3f %%)\n",
                static_cast<unsigned long long>(warm.u8Private), static_cast<unsigned long long>(end.u8Private),
                dChange * 100.0);
    EXPECT_EQ(13u, m_mapCalls.size()) << "every export takes part";
    EXPECT_GE(TotalCalls(), kMeasuredCalls);
    EXPECT_EQ(warm.setHandles.size(), end.setHandles.size()) << "handles left behind";
    for (uintptr_t uHandle : end.setHandles) {
        if (warm.setHandles.count(uHandle) == 0) {
            std::printf("  open at the end only: %#lx %s\n", static_cast<unsigned long>(uHandle),
                        DescribeHandle(uHandle).c_str());
        }
    }
    EXPECT_EQ(warm.u4SystemHandles, end.u4SystemHandles) << "handles left behind";
    EXPECT_LE(std::fabs(dChange), kMemoryTolerance) << "private memory moved";
    EXPECT_EQ(m_token.pfnCallCount(SLOT_ENTRY_LOCK), m_token.pfnCallCount(SLOT_ENTRY_UNLOCK));
}
