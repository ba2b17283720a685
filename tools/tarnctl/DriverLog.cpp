/*
 * Finds or starts a log collector process and follows the file it writes, keeping this process's
 * valid records as messages and as formatted lines. Start picks the store and the first offset;
 * ReadNew then moves that offset on by whole records, and AwaitLeave and AwaitRecord poll it until
 * a match or a timeout. A separate cursor remembers which leave records were handed out. Stop ends
 * a collector started here and reads the store once more for its last records.
 */
#include "DriverLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ClientLibrary.h"
#include "collector/CollectorCore.h"
#include "collector/SessionClaim.h"
#include "logging/WinLogger.h"

namespace {

constexpr DWORD kReadyWaitMs = 10000;
constexpr DWORD kExitWaitMs = 10000;
constexpr DWORD kPollMs = 20;

// The collector's own lines would mix into tarnctl's output (and its JSON):
// its standard handles go to NUL.
bool RunChild(const std::string &strCmd, PROCESS_INFORMATION &pi)
{
    // CreateProcessA takes a non-const command line, hence the writable, terminated copy.
    std::vector<char> vecCmd(strCmd.begin(), strCmd.end());
    vecCmd.push_back('\0');
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hNul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                              0, nullptr);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    if (hNul != INVALID_HANDLE_VALUE) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = hNul;
        si.hStdOutput = hNul;
        si.hStdError = hNul;
    }
    // Inheritance is switched on only when NUL was opened, since the child needs it to receive
    // that handle.
    const bool bOk = CreateProcessA(nullptr, vecCmd.data(), nullptr, nullptr, hNul != INVALID_HANDLE_VALUE, 0, nullptr,
                                    nullptr, &si, &pi) != 0;
    if (hNul != INVALID_HANDLE_VALUE) {
        CloseHandle(hNul);
    }
    return bOk;
}

// Waits for the child's exit; one that does not end in time is ended.
void EndChild(PROCESS_INFORMATION &pi)
{
    // The two waits add up to 20 seconds at most.
    if (WaitForSingleObject(pi.hProcess, kExitWaitMs) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, kExitWaitMs);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // The cleared structure makes a later Stop a no-op instead of a second close of the same
    // handles.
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

} // namespace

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

DriverLog::Mode DriverLog::Start()
{
    u32 u4Pid = 0;
    std::string strStore;
    if (FindSessionCollector(LOG_COLLECTOR_SESSION, &u4Pid, &strStore) && !strStore.empty()) {
        m_mode = Mode::Attached;
        m_strStore = strStore;
        // Rounds down to a record boundary to skip what is already stored. If records were 100
        // bytes, a store of 250 would be read from 200.
        m_u8Offset = FileSize(m_strStore) / LOG_RECORD_SIZE * LOG_RECORD_SIZE;
        return m_mode;
    }
    m_strStore = StartedStorePath();
    // Reading starts at offset 0 in this case, so records of an earlier run must be gone.
    DeleteFileA(m_strStore.c_str());
    const std::string strPid = std::to_string(GetCurrentProcessId());
    // The process id keeps the event names of parallel runs apart.
    const std::string strStop = "Local\\TarnCtlStop_" + strPid;
    const std::string strReady = "Local\\TarnCtlReady_" + strPid;
    m_hStop = CreateEventA(nullptr, TRUE, FALSE, strStop.c_str());
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, strReady.c_str());
    const std::string strCmd = "\"" + ProgramFolder() + "tarncollector.exe\" serve --store \"" + m_strStore +
                               "\" --stop-event " + strStop + " --ready-event " + strReady;
    bool bReady = false;
    if (m_hStop != nullptr && hReady != nullptr && RunChild(strCmd, m_pi)) {
        // A collector that exits at once (it refused to serve) ends the wait too.
        HANDLE ahWait[2] = {hReady, m_pi.hProcess};
        // Index 0 is the ready event, and the lowest signalled index is reported, so ready wins if
        // the child has ended as well.
        bReady = WaitForMultipleObjects(2, ahWait, FALSE, kReadyWaitMs) == WAIT_OBJECT_0;
        if (!bReady) {
            TerminateProcess(m_pi.hProcess, 1);
            EndChild(m_pi);
        }
    }
    if (hReady != nullptr) {
        CloseHandle(hReady);
    }
    if (!bReady && m_hStop != nullptr) {
        CloseHandle(m_hStop);
        m_hStop = nullptr;
    }
    m_mode = bReady ? Mode::Started : Mode::None;
    // With no store path ReadNew does nothing and the two waits return at once instead of running
    // to their timeout.
    if (!bReady) {
        m_strStore.clear();
    }
    return m_mode;
}

void DriverLog::ReadNew()
{
    if (m_strStore.empty()) {
        return;
    }
    // Full sharing lets the collector write, rename or delete the file meanwhile. Opening it by
    // name on each call is what makes a replaced file visible.
    HANDLE hFile = CreateFileA(m_strStore.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return;
    }
    LARGE_INTEGER liSize = {};
    if (GetFileSizeEx(hFile, &liSize)) {
        // A record still being written at the end is left for a later call.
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
            // Advanced before the filter, so records of other processes or with a failed check are
            // passed once and not read again.
            m_u8Offset += LOG_RECORD_SIZE;
            if (blkRecord.m_u4ProcessId != GetCurrentProcessId() || CheckStoredRecord(blkRecord) != RECORD_OK) {
                continue;
            }
            // strnlen stops at the field's end if the message has no terminator.
            m_vecMessages.emplace_back(blkRecord.m_szMessage, strnlen(blkRecord.m_szMessage, sizeof(blkRecord.m_szMessage)));
            m_vecLines.push_back(FormatRecordLine(blkRecord));
        }
    }
    CloseHandle(hFile);
}

LeaveRecord DriverLog::AwaitLeave(const char *pszExport, DWORD dwWaitMs)
{
    LeaveRecord leave;
    const std::string strPrefix = std::string("Vorel ") + pszExport + " leave";
    const DWORD dwStart = GetTickCount();
    for (;;) {
        ReadNew();
        for (std::size_t i = m_uCursor; i < m_vecMessages.size(); ++i) {
            if (m_vecMessages[i].rfind(strPrefix, 0) != 0) {
                continue;
            }
            // Taking a record also passes the ones before it, so leave records must be awaited in
            // the order the exports ran.
            m_uCursor = i + 1;
            leave.bFound = true;
            leave.strMessage = m_vecMessages[i];
            leave.bHasCode = HexField(leave.strMessage, "u4Result = ", leave.u4Code);
            leave.bHasRet = HexField(leave.strMessage, "lRet = ", leave.u4Ret);
            return leave;
        }
        // The unsigned difference survives the tick counter's wrap: from FFFFFFF0 to 00000010 is
        // 32 ms. ReadNew has run at least once even with a wait of 0.
        if (m_strStore.empty() || GetTickCount() - dwStart >= dwWaitMs) {
            return leave;
        }
        Sleep(kPollMs);
    }
}

bool DriverLog::AwaitRecord(const char *pszPrefix, DWORD dwWaitMs)
{
    const DWORD dwStart = GetTickCount();
    for (;;) {
        ReadNew();
        // Searches all messages from the newest back and leaves m_uCursor alone, so a record read
        // earlier also satisfies the wait.
        for (std::size_t i = m_vecMessages.size(); i-- > 0;) {
            if (m_vecMessages[i].rfind(pszPrefix, 0) == 0) {
                return true;
            }
        }
        if (m_strStore.empty() || GetTickCount() - dwStart >= dwWaitMs) {
            return false;
        }
        Sleep(kPollMs);
    }
}

void DriverLog::Stop()
{
    if (m_mode == Mode::Started && m_pi.hProcess != nullptr) {
        SetEvent(m_hStop);
        EndChild(m_pi);
        CloseHandle(m_hStop);
        m_hStop = nullptr;
        // Read after the collector's exit, when it can add nothing more. Mode and store path stay
        // set, so the lines remain available.
        ReadNew();
    }
}
