/*
 * Lets one process ask the collector of a session to end, through a named event that both sides
 * derive from the session name. The serving side creates the event and waits on it. RunStopCommand
 * looks up the claim, opens and sets the event, then polls until no collector is found for the
 * session or the time is up. The advice texts are built from the same claim information, so they
 * fit how that collector was started.
 */
#include "collector/CollectorStop.h"

#include <cstring>

#include "logging/WinLogger.h"
#include "messaging/OxNamedObjects.h"

const char kStopUsage[] = "  tarncollector stop [--session NAME]\n";

namespace {

constexpr DWORD kStopPollMs = 20;

// The one place where the event's name is formed, so that the collector and the stop command meet
// on the same object. False means that no name could be built, and szName must not be used then.
bool StopEventName(const std::string &strSession, char *pszOut, u32 u4Capacity)
{
    return BuildObjectName(OX_CATEGORY_EVENT, (strSession + COLLECTOR_STOP_SUFFIX).c_str(), pszOut, u4Capacity) == 0;
}

// The default session needs no option, so the advised command stays short. For a session named abc
// the result is --session "abc" with a leading blank, ready to be appended.
std::string SessionOption(const std::string &strSession)
{
    return strSession == LOG_COLLECTOR_SESSION ? std::string() : " --session \"" + strSession + "\"";
}

std::string KillAdvice(u32 u4Pid)
{
    const std::string strPid = std::to_string(u4Pid);
    return "taskkill /pid " + strPid + " /f (under Wine: wine taskkill /pid " + strPid +
           " /f, with the same WINEPREFIX)";
}

} // namespace

HANDLE CreateCollectorStopEvent(const std::string &strSession)
{
    char szName[OX_EVENT_NAME_MAX + 1];
    if (!StopEventName(strSession, szName, sizeof(szName))) {
        return nullptr;
    }
    // Manual reset, so a stop request stays set until the loop gets to wait on it, even if the
    // loop is busy when it comes. If the event exists already this opens it in whatever state it
    // is in.
    HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, szName);
    if (hEvent != nullptr) {
        // One left set by a stop that came after the last collector ended.
        ResetEvent(hEvent);
    }
    return hEvent;
}

std::string HowToStopCollector(const std::string &strSession, const CollectorClaimInfo &info)
{
    const std::string strStop = "`tarncollector stop" + SessionOption(strSession) + "`";
    // Without a process id the record gave nothing to rely on, so neither the flags nor taskkill
    // are mentioned.
    if (info.m_u4ProcessId == 0) {
        return "stop it with " + strStop;
    }
    // Killing isn't advised here, since tools are still using this collector and it ends after the
    // last of them.
    if ((info.m_lFlags & CLAIM_FLAG_WHILE_USED) != 0) {
        return "a tool started it for its run: it ends by itself when the last of the " +
               std::to_string(info.m_vecUsers.size()) + " tool runs that use it now ends; " + strStop +
               " ends it at once";
    }
    return "stop it with " + strStop + ", or end it with " + KillAdvice(info.m_u4ProcessId);
}

int RunStopCommand(int argc, char **argv, int iFirst, FILE *pOut, FILE *pErr)
{
    std::string strSession = LOG_COLLECTOR_SESSION;
    for (int i = iFirst; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--help" || strArg == "-h" || strArg == "/?") {
            std::fprintf(pOut, "usage:\n%s", kStopUsage);
            return 0;
        }
        // The argument after --session is taken as the name whatever it looks like. Only a missing
        // one falls through to the usage error.
        if (strArg == "--session" && i + 1 < argc) {
            strSession = argv[++i];
            continue;
        }
        if (strArg == "--session") {
            std::fprintf(pErr, "tarncollector: --session needs a value\nusage:\n%s", kStopUsage);
        } else {
            std::fprintf(pErr, "tarncollector: unknown option \"%s\" for stop\nusage:\n%s", strArg.c_str(),
                         kStopUsage);
        }
        return 2;
    }
    CollectorClaimInfo info;
    ReadSessionClaim(strSession, &info);
    // Nothing to stop counts as success, so a script can run the command without checking first.
    if (!info.m_bServed) {
        std::fprintf(pOut, "tarncollector: no collector serves the session %s\n", strSession.c_str());
        return 0;
    }
    const std::string strWho = info.m_u4ProcessId != 0 ? "process " + std::to_string(info.m_u4ProcessId)
                                                       : std::string("a process whose record cannot be read");
    char szName[OX_EVENT_NAME_MAX + 1];
    // Opened, not created: creating it would succeed even when no collector waits on it. The right
    // to modify its state is all that SetEvent needs.
    HANDLE hStop = StopEventName(strSession, szName, sizeof(szName)) ? OpenEventA(EVENT_MODIFY_STATE, FALSE, szName)
                                                                      : nullptr;
    if (hStop == nullptr) {
        const DWORD u4Error = GetLastError();
        std::fprintf(pErr,
                     "tarncollector: the collector of the session %s (%s) takes no stop request from this user "
                     "(error %lu)%s%s\n",
                     strSession.c_str(), strWho.c_str(), static_cast<unsigned long>(u4Error),
                     info.m_u4ProcessId != 0 ? "; end it with " : "",
                     info.m_u4ProcessId != 0 ? KillAdvice(info.m_u4ProcessId).c_str() : "");
        return 1;
    }
    SetEvent(hStop);
    const DWORD u4Start = GetTickCount();
    bool bServed = true;
    // The event only carries the request, so the end is read from the claim instead. It is looked
    // up every 20 ms for at most COLLECTOR_STOP_WAIT_MS.
    while (bServed && GetTickCount() - u4Start < COLLECTOR_STOP_WAIT_MS) {
        Sleep(kStopPollMs);
        u32 u4Pid = 0;
        bServed = FindSessionCollector(strSession, &u4Pid);
    }
    CloseHandle(hStop);
    if (bServed) {
        std::fprintf(pErr, "tarncollector: the collector of the session %s (%s) did not stop within %u s%s%s\n",
                     strSession.c_str(), strWho.c_str(), COLLECTOR_STOP_WAIT_MS / 1000,
                     info.m_u4ProcessId != 0 ? "; end it with " : "",
                     info.m_u4ProcessId != 0 ? KillAdvice(info.m_u4ProcessId).c_str() : "");
        return 1;
    }
    std::fprintf(pOut, "tarncollector: the collector of the session %s (%s) has stopped\n", strSession.c_str(),
                 strWho.c_str());
    return 0;
}
