/*
 * Creates, opens, waits on and closes the named mutexes, events and file mappings through which
 * processes at different integrity levels meet. A mutex or event name passes through BuildFullName
 * to BuildObjectName, which puts a global prefix or a private namespace alias in front;
 * OxFileMappingCreate expects a name that is already complete. PrepareNamespace supplies the alias
 * and caches its work in a small mapping private to the process id, guarded by a named mutex.
 * Named creation takes its access list from OxSharedSecurity. Results are 0 or an error code,
 * except that OxEventCreate may report an existing event alongside a valid handle.
 */
#include "messaging/OxNamedObjects.h"

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "tarn/ResultCodes.h"

namespace {

typedef BOOL (WINAPI *PFN_ConvertStringSdToSdW)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR *, PULONG);

// Null means OxGetNamespaceApi looks the functions up in kernel32; otherwise it points at
// g_blkTestNamespaceApi below.
std::atomic<const OxNamespaceApi *> g_pTestNamespaceApi{nullptr};
std::atomic<PFN_OxLabelObserver> g_pfnLabelObserver{nullptr};
OxNamespaceApi g_blkTestNamespaceApi;

// Two-entry discretionary ACL (authenticated users, low integrity level), the
// security every shared object of a session gets. Lives for one creation call.
class OxSharedSecurity {
public:
    // The descriptor pointer stays null until the last step has succeeded, so an early return at
    // any point leaves an object whose Get() gives null.
    explicit OxSharedSecurity(BOOL bInherit)
    {
        m_sa.nLength = sizeof(m_sa);
        m_sa.bInheritHandle = bInherit;
        m_sa.lpSecurityDescriptor = nullptr;

        SID_IDENTIFIER_AUTHORITY blkNt = SECURITY_NT_AUTHORITY;
        SID_IDENTIFIER_AUTHORITY blkLabel = SECURITY_MANDATORY_LABEL_AUTHORITY;
        if (!InitializeSid(reinterpret_cast<PSID>(m_au1Users), &blkNt, 1) ||
            !InitializeSid(reinterpret_cast<PSID>(m_au1Low), &blkLabel, 1)) {
            return;
        }
        *GetSidSubAuthority(reinterpret_cast<PSID>(m_au1Users), 0) = SECURITY_AUTHENTICATED_USER_RID;
        *GetSidSubAuthority(reinterpret_cast<PSID>(m_au1Low), 0) = SECURITY_MANDATORY_LOW_RID;

        // Exact size of the list: a SID with one subauthority takes 12 bytes, so (12 + 12 + 27) &
        // ~3 = 48. That is the 8-byte ACL header plus two entries of 20 bytes, each 8 bytes of
        // header and mask and 12 of SID. Another entry or a longer SID needs a new sum, or
        // AddAccessAllowedAce fails.
        DWORD u4AclSize = (GetLengthSid(reinterpret_cast<PSID>(m_au1Users)) +
                           GetLengthSid(reinterpret_cast<PSID>(m_au1Low)) + 27) & ~3u;
        m_pAcl = static_cast<PACL>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, u4AclSize));
        if (m_pAcl == nullptr) {
            return;
        }
        // The descriptor keeps a pointer to m_pAcl, not a copy, so the list must stay allocated
        // until the creation call has returned; the destructor frees it.
        if (!InitializeAcl(m_pAcl, u4AclSize, ACL_REVISION) ||
            !AddAccessAllowedAce(m_pAcl, ACL_REVISION, GENERIC_ALL, reinterpret_cast<PSID>(m_au1Users)) ||
            !AddAccessAllowedAce(m_pAcl, ACL_REVISION, GENERIC_ALL, reinterpret_cast<PSID>(m_au1Low)) ||
            !InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_sd, TRUE, m_pAcl, FALSE)) {
            return;
        }
        m_sa.lpSecurityDescriptor = &m_sd;
    }
    ~OxSharedSecurity()
    {
        if (m_pAcl != nullptr) {
            HeapFree(GetProcessHeap(), 0, m_pAcl);
        }
    }
    // m_sa points at m_sd inside the same object, so a copy would refer to the descriptor of the
    // original.
    OxSharedSecurity(const OxSharedSecurity &) = delete;
    OxSharedSecurity &operator=(const OxSharedSecurity &) = delete;

    // Null when the descriptor could not be built: the object must then not be
    // created with weaker security by accident.
    SECURITY_ATTRIBUTES *Get() { return m_sa.lpSecurityDescriptor != nullptr ? &m_sa : nullptr; }

private:
    alignas(4) u8 m_au1Users[SECURITY_MAX_SID_SIZE] = {};
    alignas(4) u8 m_au1Low[SECURITY_MAX_SID_SIZE] = {};
    PACL m_pAcl = nullptr;
    SECURITY_DESCRIPTOR m_sd = {};
    SECURITY_ATTRIBUTES m_sa = {};
};

// Looked up once per process. No guarded static: the threads that call this
// must not enter the threads library (a thread ended inside it at process
// exit leaves its spin lock taken).
std::atomic<LONG> g_lLabelLookedUp{0};
std::atomic<PFN_ConvertStringSdToSdW> g_pfnLabelConverter{nullptr};

PFN_ConvertStringSdToSdW LabelConverter()
{
    // Threads that arrive together may each do the lookup; they store the same address, so no lock
    // is needed. The library is never freed here, which keeps the stored address valid.
    if (g_lLabelLookedUp.load(std::memory_order_acquire) == 0) {
        PFN_ConvertStringSdToSdW pfn = nullptr;
        if (HMODULE hAdvapi = LoadLibraryA("Advapi32.dll")) {
            pfn = reinterpret_cast<PFN_ConvertStringSdToSdW>(
                reinterpret_cast<void *>(GetProcAddress(hAdvapi, "ConvertStringSecurityDescriptorToSecurityDescriptorW")));
        }
        g_pfnLabelConverter.store(pfn, std::memory_order_release);
        // Stored after the pointer: a thread that reads 1 here is then sure to see the result of
        // the lookup, including a null one, which is not tried again.
        g_lLabelLookedUp.store(1, std::memory_order_release);
    }
    return g_pfnLabelConverter.load(std::memory_order_acquire);
}

// Best effort: a process at low integrity must still reach the object.
void ApplyLowIntegrityLabel(HANDLE hObject)
{
    PFN_ConvertStringSdToSdW pfnConvert = LabelConverter();
    if (pfnConvert == nullptr || hObject == nullptr) {
        return;
    }
    PSECURITY_DESCRIPTOR pSd = nullptr;
    // A system ACL with one mandatory label: low integrity level, no write-up. With the object
    // itself at low level, the integrity check does not stop a low process from writing to it.
    if (!pfnConvert(L"S:(ML;;NW;;;LW)", SDDL_REVISION_1, &pSd, nullptr) || pSd == nullptr) {
        return;
    }
    BOOL bPresent = FALSE;
    BOOL bDefaulted = FALSE;
    PACL pSacl = nullptr;
    // pSacl points into pSd, so the descriptor may be freed only after both the label call and the
    // observer have used it.
    if (GetSecurityDescriptorSacl(pSd, &bPresent, &pSacl, &bDefaulted) && bPresent) {
        SetSecurityInfo(hObject, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, pSacl);
        // The observer hears of each attempt; the result of SetSecurityInfo is not passed on.
        if (PFN_OxLabelObserver pfnObserver = g_pfnLabelObserver.load(std::memory_order_acquire)) {
            pfnObserver(hObject, pSacl);
        }
    }
    LocalFree(pSd);
}

// Appends as much of pszPart as fits and keeps the text terminated. pszOut must already be
// terminated and u4Capacity at least 1. With capacity 8 and 5 characters used, the room is 8 - 1 -
// 5 = 2, so "abcd" adds "ab" and the terminator lands at index 7.
void AppendCut(char *pszOut, u32 u4Capacity, const char *pszPart)
{
    if (pszPart == nullptr) {
        return;
    }
    std::size_t uUsed = std::strlen(pszOut);
    std::size_t uPart = std::strlen(pszPart);
    std::size_t uRoom = u4Capacity - 1 - uUsed;
    if (uPart > uRoom) {
        uPart = uRoom;
    }
    std::memcpy(pszOut + uUsed, pszPart, uPart);
    pszOut[uUsed + uPart] = '\0';
}

// u4MaxChars leaves out the terminator, so pszOut must hold u4MaxChars + 1 bytes, as the callers'
// buffers do.
u32 BuildFullName(const char *pszCategoryPart, const char *pszObjectName, u32 u4MaxChars, char *pszOut)
{
    return BuildObjectName(pszCategoryPart, pszObjectName, pszOut, u4MaxChars + 1);
}

} // namespace

bool OxGetNamespaceApi(OxNamespaceApi *pApi)
{
    const OxNamespaceApi *pTest = g_pTestNamespaceApi.load(std::memory_order_acquire);
    // A test table counts as complete even if some of its entries are null.
    if (pTest != nullptr) {
        *pApi = *pTest;
        return true;
    }
    HMODULE hKernel = GetModuleHandleA("kernel32.dll");
    pApi->hKernel32 = hKernel;
    if (hKernel == nullptr) {
        return false;
    }
    auto lookup = [hKernel](const char *pszName) {
        return reinterpret_cast<void *>(GetProcAddress(hKernel, pszName));
    };
    pApi->pfnCreateBoundaryDescriptorA  = reinterpret_cast<PFN_CreateBoundaryDescriptorA>(lookup("CreateBoundaryDescriptorA"));
    pApi->pfnDeleteBoundaryDescriptor   = reinterpret_cast<PFN_DeleteBoundaryDescriptor>(lookup("DeleteBoundaryDescriptor"));
    pApi->pfnAddSIDToBoundaryDescriptor = reinterpret_cast<PFN_AddSIDToBoundaryDescriptor>(lookup("AddSIDToBoundaryDescriptor"));
    pApi->pfnCreatePrivateNamespaceA    = reinterpret_cast<PFN_CreatePrivateNamespaceA>(lookup("CreatePrivateNamespaceA"));
    pApi->pfnOpenPrivateNamespaceA      = reinterpret_cast<PFN_OpenPrivateNamespaceA>(lookup("OpenPrivateNamespaceA"));
    // One missing function makes the whole set unusable, since PrepareNamespace needs both the
    // boundary and the namespace calls.
    return pApi->pfnCreateBoundaryDescriptorA != nullptr && pApi->pfnDeleteBoundaryDescriptor != nullptr &&
           pApi->pfnAddSIDToBoundaryDescriptor != nullptr && pApi->pfnCreatePrivateNamespaceA != nullptr &&
           pApi->pfnOpenPrivateNamespaceA != nullptr;
}

void OxSetNamespaceApiForTest(const OxNamespaceApi *pApi)
{
    if (pApi == nullptr) {
        g_pTestNamespaceApi.store(nullptr, std::memory_order_release);
        return;
    }
    // The table is copied before its address is published, so the caller's own structure need not
    // outlive this call.
    g_blkTestNamespaceApi = *pApi;
    g_pTestNamespaceApi.store(&g_blkTestNamespaceApi, std::memory_order_release);
}

void OxSetLabelObserverForTest(PFN_OxLabelObserver pfnObserver)
{
    g_pfnLabelObserver.store(pfnObserver, std::memory_order_release);
}

// Decides by version number alone. 5.1 gives true, 4.90 and 6.1 give false, and 6.0 gives false on
// the NT platform.
bool OxVersionUsesGlobalPrefix(u32 u4Major, u32 u4Minor, u32 u4PlatformId)
{
    if (u4Major == 4) {
        if (u4Minor == 0) {
            return u4PlatformId == VER_PLATFORM_WIN32_WINDOWS || u4PlatformId == VER_PLATFORM_WIN32_NT;
        }
        return u4Minor == 10;
    }
    if (u4Major == 5) {
        return u4Minor <= 2;
    }
    if (u4Major == 6 && u4Minor == 0) {
        return u4PlatformId != VER_PLATFORM_WIN32_NT;
    }
    return false;
}

bool OxSystemUsesGlobalPrefix()
{
    OSVERSIONINFOA blkVersion = {};
    // The size must be set before the call, which uses it to recognise the structure. If the query
    // fails the answer is false, and OxProcessUsesGlobalPrefix goes on to test for the namespace
    // functions.
    blkVersion.dwOSVersionInfoSize = sizeof(blkVersion);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExA(&blkVersion)) {
        return false;
    }
#pragma GCC diagnostic pop
    return OxVersionUsesGlobalPrefix(blkVersion.dwMajorVersion, blkVersion.dwMinorVersion, blkVersion.dwPlatformId);
}

bool OxProcessUsesGlobalPrefix()
{
    if (OxSystemUsesGlobalPrefix()) {
        return true;
    }
    // Without the namespace functions the names stay where every process of
    // this machine can still meet them; the collector follows the same rule.
    OxNamespaceApi blkApi = {};
    return !OxGetNamespaceApi(&blkApi);
}

// Makes sure this process has the private namespace open and copies its cached description to
// pu1Out, which may be null or must hold OX_NAMESPACE_INFO_SIZE bytes. The first successful call
// opens or creates the namespace; later ones find m_u4Namespace set and only copy.
u32 PrepareNamespace(u8 *pu1Out)
{
    char szMutexName[64];
    char szMapName[64];
    // The process id in both names gives each process its own block. That is needed because the
    // handle values cached in it mean nothing in another process.
    const int iPid = static_cast<int>(GetCurrentProcessId());
    std::snprintf(szMutexName, sizeof(szMutexName), OX_PROCESS_MUTEX_FORMAT, iPid);
    std::snprintf(szMapName, sizeof(szMapName), OX_PROCESS_MAP_FORMAT, iPid);

    bool bOpenedMutex = true;
    HANDLE hMutex = OpenMutexA(SYNCHRONIZE, FALSE, szMutexName);
    if (hMutex == nullptr) {
        bOpenedMutex = false;
        // Created without ownership, so the wait below is the one place where the mutex is taken,
        // whether it was opened or created.
        hMutex = CreateMutexA(nullptr, FALSE, szMutexName);
        if (hMutex == nullptr) {
            return GetLastError();
        }
    }
    // Any process of the session can open this mutex by its name: a holder
    // that never lets go fails the preparation instead of blocking Initialize.
    const DWORD u4Wait = WaitForSingleObject(hMutex, OX_PROCESS_MUTEX_WAIT_MS);
    // An abandoned mutex is owned too. If its holder died while filling the block, m_u4Namespace
    // is still 0, because it is written after the names and the boundary, and the block is filled
    // anew.
    if (u4Wait != WAIT_OBJECT_0 && u4Wait != WAIT_ABANDONED) {
        if (bOpenedMutex) {
            CloseHandle(hMutex);
        }
        return TARN_E_WAIT_FAILED;
    }

    bool bOpenedMap = true;
    HANDLE hMap = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, szMapName);
    if (hMap == nullptr) {
        bOpenedMap = false;
        // A new mapping backed by the paging file starts out zeroed, which is what makes
        // m_u4Namespace == 0 mean "not prepared yet".
        hMap = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, OX_PROCESS_MAP_SIZE, szMapName);
    }
    u8 *pu1View = nullptr;
    if (hMap != nullptr) {
        pu1View = static_cast<u8 *>(MapViewOfFile(hMap, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, OX_PROCESS_MAP_SIZE));
    }

    u32 u4Result = 0;
    if (pu1View == nullptr) {
        // Read before the cleanup calls can change it. A last error of 0 is replaced, because
        // returning 0 would tell the caller that the block was copied.
        u4Result = GetLastError();
        if (u4Result == 0) {
            u4Result = ERROR_INVALID_HANDLE;
        }
    } else {
        BlkNamespaceInfo *pInfo = reinterpret_cast<BlkNamespaceInfo *>(pu1View);
        if (pInfo->m_u4Namespace == 0) {
            std::memset(pInfo->m_szBoundaryName, 0, sizeof(pInfo->m_szBoundaryName));
            std::memset(pInfo->m_szAlias, 0, sizeof(pInfo->m_szAlias));
            std::strcpy(pInfo->m_szBoundaryName, OX_BOUNDARY_NAME);
            std::strcpy(pInfo->m_szAlias, OX_NAMESPACE_ALIAS);

            OxNamespaceApi blkApi = {};
            bool bHaveApi = OxGetNamespaceApi(&blkApi);
            pInfo->m_u4Kernel32 = static_cast<u32>(reinterpret_cast<uintptr_t>(blkApi.hKernel32));
            HANDLE hBoundary = nullptr;
            HANDLE hNamespace = nullptr;
            if (!bHaveApi) {
                u4Result = ERROR_PROC_NOT_FOUND;
            } else {
                // A null boundary is not handled here: bBoundaryReady carries the failure down to
                // the common error branch.
                hBoundary = blkApi.pfnCreateBoundaryDescriptorA(pInfo->m_szBoundaryName, 0);
                alignas(4) u8 au1Users[SECURITY_MAX_SID_SIZE] = {};
                SID_IDENTIFIER_AUTHORITY blkNt = SECURITY_NT_AUTHORITY;
                bool bBoundaryReady = hBoundary != nullptr &&
                    InitializeSid(reinterpret_cast<PSID>(au1Users), &blkNt, 1);
                if (bBoundaryReady) {
                    *GetSidSubAuthority(reinterpret_cast<PSID>(au1Users), 0) = SECURITY_AUTHENTICATED_USER_RID;
                    // The call gets the address of hBoundary and may change the handle, so the
                    // value is recorded in the block only afterwards. The SID belongs to the
                    // boundary's identity: processes must add the same one to reach the same
                    // namespace.
                    bBoundaryReady = blkApi.pfnAddSIDToBoundaryDescriptor(&hBoundary, reinterpret_cast<PSID>(au1Users)) != FALSE;
                }
                if (bBoundaryReady) {
                    pInfo->m_u4Boundary = static_cast<u32>(reinterpret_cast<uintptr_t>(hBoundary));
                    // Opening comes first so that a process joins a namespace another one has
                    // already made; creation is tried only when that fails.
                    hNamespace = blkApi.pfnOpenPrivateNamespaceA(hBoundary, pInfo->m_szAlias);
                    if (hNamespace == nullptr) {
                        // The namespace handle is not inheritable, unlike the handles of the named
                        // objects created below. Without a descriptor nothing is created and
                        // hNamespace stays null.
                        OxSharedSecurity secShared(FALSE);
                        if (secShared.Get() != nullptr) {
                            hNamespace = blkApi.pfnCreatePrivateNamespaceA(secShared.Get(), hBoundary, pInfo->m_szAlias);
                        }
                    }
                }
                if (hNamespace != nullptr) {
                    pInfo->m_u4Namespace = static_cast<u32>(reinterpret_cast<uintptr_t>(hNamespace));
                    ApplyLowIntegrityLabel(hNamespace);
                } else {
                    // Taken before the boundary is deleted, since that call may set the last error
                    // itself.
                    u4Result = GetLastError();
                    if (u4Result == 0) {
                        u4Result = ERROR_INVALID_HANDLE;
                    }
                    if (hBoundary != nullptr) {
                        blkApi.pfnDeleteBoundaryDescriptor(hBoundary);
                    }
                    // m_u4Namespace is still 0 as well, so a failure is not cached and the next
                    // call tries again from the start.
                    pInfo->m_u4Boundary = 0;
                }
            }
        }
        // Copied while the mutex is still held, so the caller gets a finished block whether it was
        // filled now or earlier.
        if (u4Result == 0 && pu1Out != nullptr) {
            std::memcpy(pu1Out, pu1View, OX_NAMESPACE_INFO_SIZE);
        }
    }

    ReleaseMutex(hMutex);
    if (pu1View != nullptr) {
        UnmapViewOfFile(pu1View);
    }
    // The first caller's handles stay open and keep the cached namespace alive.
    if (bOpenedMutex) {
        CloseHandle(hMutex);
    }
    if (bOpenedMap && hMap != nullptr) {
        CloseHandle(hMap);
    }
    return u4Result;
}

// Joins prefix or alias, category and object name, in that order. Text that does not fit is cut
// without an error, so both sides of a session must build a name with the same capacity to get the
// same result. A null part is left out.
u32 BuildObjectName(const char *pszCategoryPart, const char *pszObjectName, char *pszOut, u32 u4Capacity)
{
    if (pszOut == nullptr || u4Capacity == 0) {
        return TARN_E_INVALID_ARG;
    }
    pszOut[0] = '\0';
    if (OxProcessUsesGlobalPrefix()) {
        AppendCut(pszOut, u4Capacity, OX_GLOBAL_PREFIX);
    } else {
        // PrepareNamespace writes OX_NAMESPACE_INFO_SIZE bytes here, so the structure must not be
        // smaller than that.
        BlkNamespaceInfo blkInfo = {};
        u32 u4Result = PrepareNamespace(reinterpret_cast<u8 *>(&blkInfo));
        if (u4Result != 0) {
            return u4Result;
        }
        // The alias comes from shared memory; the forced terminator keeps strlen in AppendCut
        // inside the array.
        blkInfo.m_szAlias[sizeof(blkInfo.m_szAlias) - 1] = '\0';
        AppendCut(pszOut, u4Capacity, blkInfo.m_szAlias);
    }
    AppendCut(pszOut, u4Capacity, pszCategoryPart);
    AppendCut(pszOut, u4Capacity, pszObjectName);
    return 0;
}

// Creates the mutex unowned, or joins an existing one of that name; both return 0, so the caller
// cannot tell them apart. A null name gives an unnamed mutex with default security and a handle
// that is not inherited.
u32 OxMutexCreate(const char *pszObjectName, HANDLE *phOut)
{
    if (phOut == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    *phOut = nullptr;
    if (pszObjectName == nullptr) {
        *phOut = CreateMutexA(nullptr, FALSE, nullptr);
        return *phOut != nullptr ? 0 : GetLastError();
    }
    char szFull[OX_OBJECT_NAME_MAX + 1];
    u32 u4Result = BuildFullName(OX_CATEGORY_MUTEX, pszObjectName, OX_OBJECT_NAME_MAX, szFull);
    if (u4Result != 0) {
        return u4Result;
    }
    // The same ACL as the events: a null ACL would let anyone take the mutex
    // with any access and change its security.
    OxSharedSecurity secShared(TRUE);
    if (secShared.Get() == nullptr) {
        return GetLastError() != 0 ? GetLastError() : TARN_E_OUT_OF_MEMORY;
    }
    *phOut = CreateMutexA(secShared.Get(), FALSE, szFull);
    return *phOut != nullptr ? 0 : GetLastError();
}

u32 OxMutexOpen(const char *pszObjectName, HANDLE *phOut)
{
    if (phOut == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    *phOut = nullptr;
    char szFull[OX_OBJECT_NAME_MAX + 1];
    u32 u4Result = BuildFullName(OX_CATEGORY_MUTEX, pszObjectName, OX_OBJECT_NAME_MAX, szFull);
    if (u4Result != 0) {
        return u4Result;
    }
    *phOut = OpenMutexA(SYNCHRONIZE, FALSE, szFull);
    return *phOut != nullptr ? 0 : GetLastError();
}

// A timeout and a failed wait both return TARN_E_WAIT_FAILED. Zero milliseconds only tests the
// mutex. After 0 the calling thread owns it and must release it.
u32 OxMutexWait(HANDLE hMutex, u32 u4Milliseconds)
{
    if (hMutex == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    DWORD u4Wait = WaitForSingleObject(hMutex, u4Milliseconds);
    // An owner that died left consistent data: every write is one copy under the mutex.
    return (u4Wait == WAIT_OBJECT_0 || u4Wait == WAIT_ABANDONED) ? 0 : TARN_E_WAIT_FAILED;
}

// Must run on the thread that took the mutex; from another thread ReleaseMutex fails and its error
// is returned.
u32 OxMutexRelease(HANDLE hMutex)
{
    if (hMutex == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    return ReleaseMutex(hMutex) ? 0 : GetLastError();
}

// Closes this handle only; the mutex itself lasts until the last handle to it in any process is
// closed.
u32 OxMutexDestroy(HANDLE hMutex)
{
    if (hMutex == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    return CloseHandle(hMutex) ? 0 : GetLastError();
}

// Creates a manual-reset event, initially not signalled. The return value is the last error even
// on success: joining an existing named event gives ERROR_ALREADY_EXISTS together with a usable
// handle. Callers must therefore check *phOut before treating a nonzero result as failure.
u32 OxEventCreate(const char *pszObjectName, HANDLE *phOut)
{
    if (phOut == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    *phOut = nullptr;
    if (pszObjectName == nullptr) {
        *phOut = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        return GetLastError();
    }
    char szFull[OX_EVENT_NAME_MAX + 1];
    u32 u4Result = BuildFullName(OX_CATEGORY_EVENT, pszObjectName, OX_EVENT_NAME_MAX, szFull);
    if (u4Result != 0) {
        return u4Result;
    }
    OxSharedSecurity secShared(TRUE);
    if (secShared.Get() == nullptr) {
        return GetLastError() != 0 ? GetLastError() : TARN_E_OUT_OF_MEMORY;
    }
    *phOut = CreateEventA(secShared.Get(), TRUE, FALSE, szFull);
    // Saved before the label is applied, because those calls would overwrite ERROR_ALREADY_EXISTS.
    u4Result = GetLastError();
    if (*phOut != nullptr) {
        ApplyLowIntegrityLabel(*phOut);
    }
    return u4Result;
}

u32 OxEventOpen(const char *pszObjectName, HANDLE *phOut)
{
    if (phOut == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    *phOut = nullptr;
    char szFull[OX_EVENT_NAME_MAX + 1];
    u32 u4Result = BuildFullName(OX_CATEGORY_EVENT, pszObjectName, OX_EVENT_NAME_MAX, szFull);
    if (u4Result != 0) {
        return u4Result;
    }
    *phOut = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, TRUE, szFull);
    return *phOut != nullptr ? 0 : GetLastError();
}

// Events made by OxEventCreate are manual-reset, so this wakes all waiters and the event stays
// signalled until OxEventReset.
u32 OxEventSet(HANDLE hEvent)
{
    if (hEvent == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    return SetEvent(hEvent) ? 0 : GetLastError();
}

u32 OxEventReset(HANDLE hEvent)
{
    if (hEvent == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    return ResetEvent(hEvent) ? 0 : GetLastError();
}

u32 OxEventClose(HANDLE hEvent)
{
    if (hEvent == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    return CloseHandle(hEvent) ? 0 : GetLastError();
}

// pszFullName is used as it stands, so the caller must have added the prefix and category already.
// If the mapping exists, its original size stays and u4Size does not enlarge it; pbExisted, which
// may be null, tells the caller about that case.
u32 OxFileMappingCreate(const char *pszFullName, u32 u4Size, HANDLE *phOut, bool *pbExisted)
{
    if (phOut == nullptr || pszFullName == nullptr) {
        return TARN_E_INVALID_ARG;
    }
    *phOut = nullptr;
    if (pbExisted != nullptr) {
        *pbExisted = false;
    }
    OxSharedSecurity secShared(TRUE);
    if (secShared.Get() == nullptr) {
        return GetLastError() != 0 ? GetLastError() : TARN_E_OUT_OF_MEMORY;
    }
    *phOut = CreateFileMappingA(INVALID_HANDLE_VALUE, secShared.Get(), PAGE_READWRITE, 0, u4Size, pszFullName);
    if (*phOut == nullptr) {
        return GetLastError();
    }
    // Taken at once: applying the label sets the last error anew.
    if (pbExisted != nullptr) {
        *pbExisted = GetLastError() == ERROR_ALREADY_EXISTS;
    }
    // Applied to an existing mapping too. The outcome does not affect the result, since the handle
    // is usable either way.
    ApplyLowIntegrityLabel(*phOut);
    return 0;
}
