// A client program that uses the software token and returns from main while
// the token's event thread is still waiting: for events ("idle"), or inside a
// callback that never returns while another thread waits for that delivery
// ("blocked"). It prints nothing itself, so anything on its standard streams
// came from the token. In the "fresh" mode it calls ExitProcess at once after
// the calls that start the token's threads (the control channel's and the
// event thread's).
#include <windows.h>

#include <cstring>
#include <string>

#include "slot/SlotFunctionList.h"
#include "softtoken/SoftTokenControl.h"

namespace {

HANDLE g_hEntered = nullptr;   // set when the callback runs
HANDLE g_hNever = nullptr;     // never set: the blocked callback waits on it
bool g_bBlock = false;

u32 SLOTAPI ChildCallback(u32, u32)
{
    SetEvent(g_hEntered);
    if (g_bBlock)
        WaitForSingleObject(g_hNever, INFINITE);
    return 0;
}

PFN_SoftTokenInsertKey g_pfnInsertKey = nullptr;
SoftKeyConfig g_cfg;

DWORD WINAPI InsertThread(LPVOID)
{
    g_pfnInsertKey(&g_cfg);
    return 0;
}

template <typename T>
T Proc(HMODULE hModule, const char *pszName)
{
    return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(hModule, pszName)));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string mode = argv[1];
    if (mode != "idle" && mode != "blocked" && mode != "fresh")
        return 2;
    g_bBlock = mode == "blocked";
    g_hEntered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_hNever = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    char szPath[MAX_PATH] = {};
    DWORD dwLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string path(szPath, dwLen);
    path = path.substr(0, path.find_last_of("\\/") + 1) + SOFTTOKEN_DLL_NAME;
    HMODULE hToken = LoadLibraryA(path.c_str());
    if (hToken == nullptr)
        return 3;
    auto pfnGetList = Proc<PFN_SlotGetFunctionList>(hToken, "SlotGetFunctionList");
    auto pfnDefault = Proc<PFN_SoftTokenDefaultConfig>(hToken, "SoftTokenDefaultConfig");
    g_pfnInsertKey = Proc<PFN_SoftTokenInsertKey>(hToken, "SoftTokenInsertKey");
    if (pfnGetList == nullptr || pfnDefault == nullptr || g_pfnInsertKey == nullptr)
        return 4;
    SlotFunctionList list;
    std::memset(&list, 0, sizeof(list));
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    if (pfnGetList(&list) != SOFT_OK || list.SlotSetEventCallback(4, 1, &ChildCallback) != SOFT_OK)
        return 5;
    if (mode == "fresh")
        ExitProcess(0);
    if (list.SlotInitialize() != SOFT_OK)
        return 5;

    pfnDefault(&g_cfg, 1, "EXITCHILDKEY0001");
    if (!g_bBlock) {
        if (g_pfnInsertKey(&g_cfg) != SOFT_OK)
            return 6;
        // Random bytes make libgcrypt gather entropy, where it has notes to print.
        u8 au1Challenge[CHALLENGE_CAPACITY];
        u32 u4Len = sizeof(au1Challenge);
        if (list.SlotGetChallenge(1, au1Challenge, &u4Len) != SOFT_OK)
            return 7;
        return 0;
    }
    HANDLE hThread = CreateThread(nullptr, 0, &InsertThread, nullptr, 0, nullptr);
    if (hThread == nullptr)
        return 8;
    CloseHandle(hThread);
    if (WaitForSingleObject(g_hEntered, 10000) != WAIT_OBJECT_0)
        return 9;
    return 0;
}
