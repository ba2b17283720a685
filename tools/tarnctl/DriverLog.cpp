#include "DriverLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ClientLibrary.h"
#include "collector/CollectorCore.h"
#include "collector/CollectorServer.h"
#include "collector/CollectorStop.h"
#include "collector/CollectorUsers.h"
#include "collector/IntakeBound.h"
#include "collector/ObjectOwner.h"
#include "logging/WinLogger.h"
#include "slot/SlotTrace.h"

namespace {

constexpr DWORD kReadyWaitMs = 10000;
constexpr DWORD kExitWaitMs = 10000;
constexpr DWORD kPollMs = 20;
// Runs that start at once take turns to find or start a collector: two would
// otherwise both start one, and the second would delete the first one's store.
constexpr char kStartLockName[] = "Local\\TarnCtlCollectorStart";
constexpr DWORD kStartLockWaitMs = 30000;
// How long a run keeps trying to attach or start when a collector is ending.
constexpr DWORD kStartBudgetMs = 20000;
constexpr DWORD kRetryMs = 50;
constexpr char kTraceSource[] = LOG_SRC_SLOTTRACE;

class CStartLock {
public:
    CStartLock()
    {
        m_hMutex = CreateMutexA(nullptr, FALSE, kStartLockName);
        if (m_hMutex != nullptr) {
            const DWORD u4Wait = WaitForSingleObject(m_hMutex, kStartLockWaitMs);
            // Abandoned: a run that held it was killed; the lock is this run's now.
            m_bHeld = u4Wait == WAIT_OBJECT_0 || u4Wait == WAIT_ABANDONED;
        }
    }
    ~CStartLock()
    {
        if (m_bHeld) {
            ReleaseMutex(m_hMutex);
        }
        if (m_hMutex != nullptr) {
            CloseHandle(m_hMutex);
        }
    }
    CStartLock(const CStartLock &) = delete;
    CStartLock &operator=(const CStartLock &) = delete;

private:
    HANDLE m_hMutex = nullptr;
    bool m_bHeld = false;
};

// The collector's own lines would mix into tarnctl's output (and its JSON):
// its standard handles go to NUL. It inherits that handle alone: a collector
// that outlives this run (another run still uses it) must not hold this run's
// output pipe open, nor anything else of it.
bool RunChild(const std::string &strCmd, PROCESS_INFORMATION &pi)
{
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hNul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                              0, nullptr);
    STARTUPINFOEXA si = {};
    si.StartupInfo.cb = sizeof(si);
    std::vector<u8> vecAttributes;
    bool bInherit = false;
    if (hNul != INVALID_HANDLE_VALUE) {
        SIZE_T uSize = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &uSize);
        vecAttributes.resize(uSize);
        si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(vecAttributes.data());
        bInherit = uSize != 0 && InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &uSize) &&
                   UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &hNul,
                                             sizeof(hNul), nullptr, nullptr);
        if (bInherit) {
            si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
            si.StartupInfo.hStdInput = hNul;
            si.StartupInfo.hStdOutput = hNul;
            si.StartupInfo.hStdError = hNul;
        }
    }
    // Its own folder as working folder: it must not keep the caller's busy.
    const std::string strFolder = ProgramFolder();
    const bool bOk = CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, bInherit ? TRUE : FALSE,
                                    bInherit ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr,
                                    strFolder.empty() ? nullptr : strFolder.c_str(),
                                    reinterpret_cast<STARTUPINFOA *>(&si), &pi) != 0;
    if (si.lpAttributeList != nullptr && bInherit) {
        DeleteProcThreadAttributeList(si.lpAttributeList);
    }
    if (hNul != INVALID_HANDLE_VALUE) {
        CloseHandle(hNul);
    }
    return bOk;
}

// Waits for the child's exit; one that does not end in time is ended.
void EndChild(PROCESS_INFORMATION &pi)
{
    if (WaitForSingleObject(pi.hProcess, kExitWaitMs) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, kExitWaitMs);
    }
}

void CloseChild(PROCESS_INFORMATION &pi)
{
    if (pi.hProcess != nullptr) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    pi = PROCESS_INFORMATION{};
}

// A file that cannot be queried counts as empty.
u64 FileSize(const std::string &strPath)
{
    WIN32_FILE_ATTRIBUTE_DATA blkData = {};
    if (!GetFileAttributesExA(strPath.c_str(), GetFileExInfoStandard, &blkData)) {
        return 0;
    }
    return (static_cast<u64>(blkData.nFileSizeHigh) << 32) | blkData.nFileSizeLow;
}

// The hexadecimal after "name = " in the message.
bool HexField(const std::string &strMessage, const char *pszName, u32 &u4Out)
{
    const std::size_t uAt = strMessage.find(pszName);
    if (uAt == std::string::npos) {
        return false;
    }
    // Exactly eight digits are required: "u4Result = 0000001F" gives 31, while a shorter value
    // returns false and leaves u4Out alone.
    const std::string strHex = strMessage.substr(uAt + std::strlen(pszName), 8);
    if (strHex.size() != 8 || strHex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
        return false;
    }
    u4Out = static_cast<u32>(std::strtoul(strHex.c_str(), nullptr, 16));
    return true;
}

// The export of a leave record, "Vorel <Export> leave[ ...]"; empty for any
// other message.
std::string LeaveExportOf(const std::string &strMessage)
{
    static const std::string kPrefix = "Vorel ";
    if (strMessage.compare(0, kPrefix.size(), kPrefix) != 0) {
        return std::string();
    }
    const std::size_t uEnd = strMessage.find(' ', kPrefix.size());
    if (uEnd == std::string::npos || strMessage.compare(uEnd, 6, " leave") != 0 ||
        (strMessage.size() > uEnd + 6 && strMessage[uEnd + 6] != ' ')) {
        return std::string();
    }
    return strMessage.substr(kPrefix.size(), uEnd - kPrefix.size());
}

std::string ProcessText(u32 u4Pid)
{
    return "process " + std::to_string(u4Pid);
}

// The driver's logger says so in one record once delivery works again.
constexpr char kDriverLossPrefix[] = "Vorel log records lost";
// The collector's count of the batches its intake bound refused.
constexpr char kCollectorLossPrefix[] = "tarncollector refused";
// A flood could bring one a batch: the first few say enough.
constexpr std::size_t kLossReportsKept = 2;

bool BeginsWith(const std::string &strText, const char *pszPrefix)
{
    return strText.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

} // namespace

bool LeaveRecord::Field(const char *pszName, u32 &u4Out) const
{
    return HexField(strMessage, (std::string(pszName) + " = ").c_str(), u4Out);
}

DriverLog::~DriverLog()
{
    Stop();
}

std::string DriverLog::StartedStorePath()
{
    char szTemp[MAX_PATH] = {};
    DWORD dwLen = GetTempPathA(MAX_PATH, szTemp);
    // A result of MAX_PATH or more means the buffer was too small. The file name is appended
    // directly, so either folder must end in a separator.
    std::string strFolder = dwLen > 0 && dwLen < MAX_PATH ? std::string(szTemp, dwLen) : ProgramFolder();
    return strFolder + "tarnctl.dat";
}

DriverLog::Mode DriverLog::Start(const char *pszSession)
{
    m_strSession = pszSession != nullptr ? pszSession : LOG_COLLECTOR_SESSION;
    m_strNote.clear();
    CStartLock lock;
    const DWORD dwStart = GetTickCount();
    for (;;) {
        Step step = TryAttach();
        if (step == Step::NotServed) {
            step = TryStartOwn();
        }
        if (step == Step::Done) {
            break;
        }
        if (GetTickCount() - dwStart >= kStartBudgetMs) {
            m_mode = Mode::None;
            m_strNote = "a log collector kept ending or starting; none could be used within " +
                        std::to_string(kStartBudgetMs / 1000) + " s";
            break;
        }
        Sleep(kRetryMs);
    }
    if (m_mode == Mode::None) {
        m_strStore.clear();
    }
    return m_mode;
}

DriverLog::Step DriverLog::TryAttach()
{
    CollectorClaimInfo info;
    ReadSessionClaim(m_strSession, &info);
    if (!info.m_bServed) {
        return Step::NotServed;
    }
    const std::string strWho = "the log collector serving the driver's log" +
                               (info.m_u4ProcessId != 0 ? " (" + ProcessText(info.m_u4ProcessId) + ")" : std::string());
    // What its record says of itself is not believed: only its own user, or
    // an administrator, can stop it.
    const std::string strStopForeign =
        "; its own user can stop it with `tarncollector stop`" +
        (info.m_u4ProcessId != 0 ? ", an administrator with taskkill /pid " + std::to_string(info.m_u4ProcessId) + " /f"
                                 : std::string());
    if (!info.m_bRecord) {
        m_mode = Mode::None;
        m_strNote = strWho + " has no claim record this user can read (another user's collector, or an older "
                             "build's); its store is not used" + strStopForeign;
        return Step::Done;
    }
    // Another user may have written the record, and so the store path in it.
    if (info.m_u4Owner != OWNER_TRUSTED) {
        m_mode = Mode::None;
        m_strNote = strWho + " is not this user's: its claim record has " +
                    OwnerVerdictText(info.m_u4Owner, info.m_strOwner) + "; its store is not used" + strStopForeign;
        return Step::Done;
    }
    std::string strStoreOwner;
    const u32 u4StoreOwner = FileOwner(info.m_strStore, &strStoreOwner);
    if (u4StoreOwner != OWNER_TRUSTED) {
        m_mode = Mode::None;
        m_strNote = strWho + " stores into " + info.m_strStore + ", which has " +
                    OwnerVerdictText(u4StoreOwner, strStoreOwner) + "; it is not used; " +
                    HowToStopCollector(m_strSession, info);
        return Step::Done;
    }
    HANDLE hCollector = OpenProcess(SYNCHRONIZE, FALSE, info.m_u4ProcessId);
    if (hCollector == nullptr) {
        return Step::Retry; // it ended since
    }
    if ((info.m_lFlags & CLAIM_FLAG_CLOSING) != 0) {
        WaitForSingleObject(hCollector, kExitWaitMs);
        CloseHandle(hCollector);
        return Step::Retry;
    }
    u32 u4Owner = OWNER_UNKNOWN;
    std::string strOwner;
    u32 u4Join = JOIN_NO_ANSWER;
    if (m_claim.Open(m_strSession, true, &u4Owner, &strOwner) && u4Owner == OWNER_TRUSTED &&
        m_claim.Record()->m_u4ProcessId == info.m_u4ProcessId) {
        u4Join = JoinCollector(m_claim.Record(), GetCurrentProcessId(), hCollector, COLLECTOR_ANSWER_WAIT_MS,
                               &m_u4Slot);
    }
    if (u4Join == JOIN_CLOSING) {
        m_claim.Close();
        WaitForSingleObject(hCollector, kExitWaitMs);
        CloseHandle(hCollector);
        return Step::Retry;
    }
    if (u4Join != JOIN_OK) {
        m_claim.Close();
        m_u4Slot = COLLECTOR_MAX_USERS;
        m_strNote = u4Join == JOIN_FULL
                        ? "it serves " + std::to_string(COLLECTOR_MAX_USERS) +
                              " runs already and does not count this one: it may stop before this run ends"
                        : "it did not take note of this run: it may stop before this run ends";
    }
    m_mode = Mode::Attached;
    m_strStore = info.m_strStore;
    m_hCollector = hCollector;
    m_u4CollectorPid = info.m_u4ProcessId;
    m_u8Offset = FileSize(m_strStore) / LOG_RECORD_SIZE * LOG_RECORD_SIZE;
    return Step::Done;
}

DriverLog::Step DriverLog::TryStartOwn()
{
    m_strStore = StartedStorePath();
    DeleteFileA(m_strStore.c_str());
    const std::string strPid = std::to_string(GetCurrentProcessId());
    const std::string strReady = "Local\\TarnCtlReady_" + strPid;
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, strReady.c_str());
    std::string strCmd = "\"" + ProgramFolder() + "tarncollector.exe\" serve --store \"" + m_strStore +
                         "\" --owner-pid " + strPid + " --ready-event " + strReady;
    if (m_strSession != LOG_COLLECTOR_SESSION) {
        strCmd += " --session \"" + m_strSession + "\"";
    }
    DWORD u4Wait = WAIT_FAILED;
    DWORD u4Exit = 0;
    const bool bRan = hReady != nullptr && RunChild(strCmd, m_pi);
    if (bRan) {
        // A collector that exits at once (it refused to serve) ends the wait too.
        HANDLE ahWait[2] = {hReady, m_pi.hProcess};
        u4Wait = WaitForMultipleObjects(2, ahWait, FALSE, kReadyWaitMs);
        if (u4Wait != WAIT_OBJECT_0) {
            TerminateProcess(m_pi.hProcess, 1);
            EndChild(m_pi);
            GetExitCodeProcess(m_pi.hProcess, &u4Exit);
            CloseChild(m_pi);
        }
    }
    if (hReady != nullptr) {
        CloseHandle(hReady);
    }
    if (u4Wait != WAIT_OBJECT_0) {
        m_strStore.clear();
        if (u4Wait == WAIT_OBJECT_0 + 1 && u4Exit == SERVE_TAKEN) {
            // A collector that claimed the session first is tried again; a
            // server that is no collector holds no claim and stays.
            CollectorClaimInfo info;
            ReadSessionClaim(m_strSession, &info);
            if (info.m_bServed) {
                return Step::Retry;
            }
            m_mode = Mode::None;
            m_strNote = "another program than a log collector serves the driver's log session";
            return Step::Done;
        }
        m_mode = Mode::None;
        m_strNote = !bRan ? std::string("tarncollector.exe could not be started")
                    : u4Wait == WAIT_OBJECT_0 + 1
                        ? "tarncollector could not serve (exit code " + std::to_string(u4Exit) + ")"
                        : "tarncollector did not serve within " + std::to_string(kReadyWaitMs / 1000) + " s";
        return Step::Done;
    }
    m_hCollector = m_pi.hProcess;
    m_u4CollectorPid = m_pi.dwProcessId;
    m_mode = Mode::Started;
    // The collector put this run in its first slot; a record that is not
    // this user's is not written (Stop then ends the collector itself).
    u32 u4Owner = OWNER_UNKNOWN;
    std::string strOwner;
    if (m_claim.Open(m_strSession, true, &u4Owner, &strOwner) && u4Owner == OWNER_TRUSTED &&
        m_claim.Record()->m_u4ProcessId == m_pi.dwProcessId &&
        m_claim.Record()->m_alWatched[0] == static_cast<LONG>(GetCurrentProcessId())) {
        m_u4Slot = 0;
    } else {
        m_claim.Close();
        m_strNote = "its claim record cannot be used: no other run can share it";
    }
    // A store file that could not be replaced may belong to someone else.
    std::string strStoreOwner;
    const u32 u4StoreOwner = FileOwner(m_strStore, &strStoreOwner);
    if (u4StoreOwner != OWNER_TRUSTED) {
        m_strNote = "the log collector started for this run stores into " + m_strStore + ", which has " +
                    OwnerVerdictText(u4StoreOwner, strStoreOwner) + "; it is not used";
        Stop();
        m_mode = Mode::None;
        return Step::Done;
    }
    return Step::Done;
}

bool DriverLog::CollectorEnded()
{
    if (!m_bCollectorEnded && m_hCollector != nullptr && WaitForSingleObject(m_hCollector, 0) == WAIT_OBJECT_0) {
        m_bCollectorEnded = true;
    }
    return m_bCollectorEnded;
}

std::string DriverLog::LossReason()
{
    if (!m_strStoreDistrust.empty()) {
        return m_strStoreDistrust;
    }
    if (m_mode != Mode::None && CollectorEnded()) {
        return "the log collector (" + ProcessText(m_u4CollectorPid) +
               ") ended during the run: this run's later records were not stored";
    }
    return "";
}

std::string DriverLog::MissingReason(bool bLaterArrived)
{
    if (m_strStore.empty()) {
        return "no log collector to read it from";
    }
    std::string strReports;
    for (const std::string &strReport : m_vecLossReports) {
        strReports += (strReports.empty() ? "" : "; ") + strReport;
    }
    // One process's records reach the store in the order they were logged.
    if (bLaterArrived) {
        return "records of this run were lost on the way: later ones arrived without it" +
               (strReports.empty() ? std::string() : " (" + strReports + ")");
    }
    const std::string strLoss = LossReason();
    if (!strLoss.empty()) {
        return strLoss;
    }
    return strReports.empty() ? std::string() : "records of this run were lost on the way: " + strReports;
}

void DriverLog::ReadNew()
{
    if (m_strStore.empty() || !m_strStoreDistrust.empty()) {
        return;
    }
    HANDLE hFile = CreateFileA(m_strStore.c_str(), GENERIC_READ | READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return;
    }
    // The store is opened anew each time (it rotates): each file is judged.
    std::string strOwner;
    const u32 u4Owner = FileHandleOwner(hFile, &strOwner);
    if (u4Owner != OWNER_TRUSTED) {
        m_strStoreDistrust = "the store " + m_strStore + " now has " + OwnerVerdictText(u4Owner, strOwner) +
                             ": its records are not read";
        CloseHandle(hFile);
        return;
    }
    LARGE_INTEGER liSize = {};
    if (GetFileSizeEx(hFile, &liSize)) {
        u64 u8Whole = static_cast<u64>(liSize.QuadPart) / LOG_RECORD_SIZE * LOG_RECORD_SIZE;
        if (u8Whole < m_u8Offset) {
            m_u8Offset = 0; // rotated: a new file under the same name
        }
        BlkLogRecord blkRecord;
        while (m_u8Offset < u8Whole) {
            OVERLAPPED blkAt = {};
            blkAt.Offset = static_cast<DWORD>(m_u8Offset);
            blkAt.OffsetHigh = static_cast<DWORD>(m_u8Offset >> 32);
            DWORD dwRead = 0;
            if (!ReadFile(hFile, &blkRecord, LOG_RECORD_SIZE, &dwRead, &blkAt) || dwRead != LOG_RECORD_SIZE) {
                break;
            }
            m_u8Offset += LOG_RECORD_SIZE;
            if (CheckStoredRecord(blkRecord) != RECORD_OK) {
                continue;
            }
            const std::string strMessage(blkRecord.m_szMessage,
                                         strnlen(blkRecord.m_szMessage, sizeof(blkRecord.m_szMessage)));
            if (blkRecord.m_u4ProcessId != GetCurrentProcessId()) {
                // The collector's refusals may have been this run's records.
                const bool bCollector = (m_u4CollectorPid == 0 || blkRecord.m_u4ProcessId == m_u4CollectorPid) &&
                                        std::strncmp(blkRecord.m_szSource, COLLECTOR_RECORD_SOURCE,
                                                     sizeof(blkRecord.m_szSource)) == 0;
                if (bCollector && BeginsWith(strMessage, kCollectorLossPrefix) &&
                    m_vecLossReports.size() < kLossReportsKept) {
                    m_vecLossReports.push_back("the log collector stored \"" + strMessage + "\"");
                }
                continue;
            }
            if (BeginsWith(strMessage, kDriverLossPrefix) && m_vecLossReports.size() < kLossReportsKept) {
                m_vecLossReports.push_back("the driver logged \"" + strMessage + "\"");
            }
            m_vecMessages.push_back(strMessage);
            m_vecSources.emplace_back(blkRecord.m_szSource, strnlen(blkRecord.m_szSource, sizeof(blkRecord.m_szSource)));
            m_vecLines.push_back(FormatRecordLine(blkRecord));
            const std::string strExport = LeaveExportOf(m_vecMessages.back());
            if (!strExport.empty()) {
                m_mapLeaves[strExport].push_back(m_vecMessages.size() - 1);
            }
        }
    }
    CloseHandle(hFile);
}

void DriverLog::UseStoreFile(const std::string &strStore)
{
    m_mode = Mode::Attached;
    m_strStore = strStore;
    m_u8Offset = 0;
}

u32 DriverLog::TakeCallNumber(const char *pszExport)
{
    return m_mapCalls[pszExport]++;
}

void DriverLog::LoseOrder(const char *pszExport)
{
    m_setUnordered.insert(pszExport);
}

bool DriverLog::FindLeave(const std::string &strExport, u32 u4Call, LeaveRecord &leave) const
{
    const auto it = m_mapLeaves.find(strExport);
    if (it == m_mapLeaves.end() || u4Call >= it->second.size()) {
        return false;
    }
    leave = LeaveRecord{};
    leave.bFound = true;
    leave.strMessage = m_vecMessages[it->second[u4Call]];
    leave.bHasCode = leave.Field("u4Result", leave.u4Code);
    leave.bHasRet = leave.Field("lRet", leave.u4Ret);
    return true;
}

LeaveRecord DriverLog::AwaitLeave(const char *pszExport, u32 u4Call, DWORD dwWaitMs)
{
    LeaveRecord leave;
    const DWORD dwStart = GetTickCount();
    for (;;) {
        // Looked at before the read: what it stored before it ended is read.
        const bool bEnded = CollectorEnded();
        ReadNew();
        if (FindLeave(pszExport, u4Call, leave)) {
            return leave;
        }
        if (bEnded || m_strStore.empty() || !m_strStoreDistrust.empty() || GetTickCount() - dwStart >= dwWaitMs) {
            return leave;
        }
        Sleep(kPollMs);
    }
}

std::size_t DriverLog::LinesThroughLeave(const char *pszExport, u32 u4Call) const
{
    const auto it = m_mapLeaves.find(pszExport);
    return it == m_mapLeaves.end() || u4Call >= it->second.size() ? 0 : it->second[u4Call] + 1;
}

u32 DriverLog::CallsTaken(const char *pszExport) const
{
    const auto it = m_mapCalls.find(pszExport);
    return it == m_mapCalls.end() ? 0 : it->second;
}

bool DriverLog::TracedSlotCalls(u32 u4UninitCall, std::map<std::string, u32> &mapCalls) const
{
    mapCalls.clear();
    const auto it = m_mapLeaves.find("Uninitialize");
    if (it == m_mapLeaves.end() || u4UninitCall >= it->second.size()) {
        return false;
    }
    const std::size_t uEnd = it->second[u4UninitCall];
    const std::size_t uBegin = u4UninitCall == 0 ? 0 : it->second[u4UninitCall - 1] + 1;
    for (std::size_t i = uBegin; i < uEnd; ++i) {
        const std::string &strText = m_vecMessages[i];
        const std::size_t uOpen = strText.find('(');
        // The opening record of a traced start is no call.
        if (m_vecSources[i] == kTraceSource && strText.compare(0, 4, "Slot") == 0 && uOpen != std::string::npos) {
            ++mapCalls[strText.substr(0, uOpen)];
        }
    }
    return true;
}

bool DriverLog::AwaitRecord(const char *pszPrefix, DWORD dwWaitMs)
{
    const DWORD dwStart = GetTickCount();
    for (;;) {
        const bool bEnded = CollectorEnded();
        ReadNew();
        for (std::size_t i = m_vecMessages.size(); i-- > 0;) {
            if (m_vecMessages[i].rfind(pszPrefix, 0) == 0) {
                return true;
            }
        }
        if (bEnded || m_strStore.empty() || !m_strStoreDistrust.empty() || GetTickCount() - dwStart >= dwWaitMs) {
            return false;
        }
        Sleep(kPollMs);
    }
}

void DriverLog::Stop()
{
    if (m_hCollector == nullptr && m_pi.hProcess == nullptr) {
        return;
    }
    const bool bStarted = m_pi.hProcess != nullptr;
    bool bClosing = false;
    bool bNoted = false;
    if (m_u4Slot < COLLECTOR_MAX_USERS && m_claim.Record() != nullptr) {
        bNoted = LeaveCollector(m_claim.Record(), m_u4Slot, GetCurrentProcessId(), m_hCollector,
                                COLLECTOR_ANSWER_WAIT_MS, &bClosing);
    }
    m_claim.Close();
    m_u4Slot = COLLECTOR_MAX_USERS;
    if (bStarted && !bNoted) {
        // Its own collector that cannot be told (no record, or stuck) ends
        // with this run, as a killed run's would.
        TerminateProcess(m_pi.hProcess, 1);
        bClosing = true;
    }
    if (bClosing && m_hCollector != nullptr) {
        // Ending because of this run: the session is free once this run has ended.
        if (WaitForSingleObject(m_hCollector, kExitWaitMs) != WAIT_OBJECT_0 && bStarted) {
            TerminateProcess(m_pi.hProcess, 1);
            WaitForSingleObject(m_pi.hProcess, kExitWaitMs);
        }
    }
    ReadNew();
    if (bStarted) {
        CloseChild(m_pi);
    } else if (m_hCollector != nullptr) {
        CloseHandle(m_hCollector);
    }
    m_hCollector = nullptr;
}
