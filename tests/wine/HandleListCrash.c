/* Asks Wine for the system-wide handle list (SystemHandleInformation, the
 * query libgcrypt's Windows entropy gatherer makes on every slow poll) while
 * processes that hold no handle yet exist. Wine 8.0's wineserver walks such a
 * process's empty handle table without end and dies of a segmentation fault.
 *
 *   handle_list_crash child     ends at once (the process started beside)
 *   handle_list_crash spawn     queries while a thread starts children that
 *                               inherit no handle: the server dies
 *   handle_list_crash inherit   the same, the children inherit the standard
 *                               handles: the server lives
 *   handle_list_crash query     queries only (started beside Unix-started
 *                               processes by handle_list_crash.sh)
 *
 * Prints "<n> queries, the server is still up" when every query returned. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#define HLC_QUERIES 200000UL
#define HLC_SYSTEM_HANDLE_INFORMATION 16UL

typedef LONG(WINAPI *PFN_QUERY)(ULONG, PVOID, ULONG, PULONG);

static volatile LONG g_lStop;
static BOOL g_bInherit;

static DWORD WINAPI StartChildren(LPVOID pvUnused)
{
    char szSelf[MAX_PATH], szCmd[MAX_PATH + 16];
    (void)pvUnused;
    if (!GetModuleFileNameA(NULL, szSelf, sizeof szSelf)) return 1;
    snprintf(szCmd, sizeof szCmd, "\"%s\" child", szSelf);
    while (!g_lStop)
    {
        STARTUPINFOA si;
        PROCESS_INFORMATION pi;
        ZeroMemory(&si, sizeof si);
        si.cb = sizeof si;
        /* Standard handles of NULL: the child's table starts empty. */
        if (!g_bInherit) si.dwFlags = STARTF_USESTDHANDLES;
        if (!CreateProcessA(szSelf, szCmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 1;
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    return 0;
}

int main(int argc, char **argv)
{
    static char s_buf[1 << 20];
    const char *pszMode = argc > 1 ? argv[1] : "";
    PFN_QUERY pfnQuery;
    ULONG u4Len, u4N;

    if (!strcmp(pszMode, "child")) return 0;
    if (strcmp(pszMode, "spawn") && strcmp(pszMode, "inherit") && strcmp(pszMode, "query"))
    {
        fprintf(stderr, "usage: handle_list_crash spawn|inherit|query|child\n");
        return 2;
    }
    pfnQuery = (PFN_QUERY)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
    if (!pfnQuery) return 2;
    g_bInherit = !strcmp(pszMode, "inherit");
    if (strcmp(pszMode, "query")) CloseHandle(CreateThread(NULL, 0, StartChildren, NULL, 0, NULL));
    for (u4N = 0; u4N < HLC_QUERIES; u4N++)
        pfnQuery(HLC_SYSTEM_HANDLE_INFORMATION, s_buf, sizeof s_buf, &u4Len);
    InterlockedExchange(&g_lStop, 1);
    printf("%lu queries, the server is still up\n", u4N);
    fflush(stdout);
    return 0;
}
