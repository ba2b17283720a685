// Named kernel objects shared with the log collector: the naming rule (private
// namespace or "Global"), their security, and thin create/open/wait helpers.
#pragma once

#include <windows.h>

#include "tarn/Types.h"

// Fixed names; the collector uses the same ones.
#define OX_BOUNDARY_NAME   "BOUNDARY_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5"
#define OX_NAMESPACE_ALIAS "NAMESPACE_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5"
#define OX_GLOBAL_PREFIX   "Global"
#define OX_CATEGORY_SHMEM  "\\SHARE_MEMORY_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5"
#define OX_CATEGORY_EVENT  "\\Event"
#define OX_CATEGORY_MUTEX  "\\Mutex"
#define OX_PROCESS_MUTEX_FORMAT "Local\\CorvaneV2_Mutex_%d"
#define OX_PROCESS_MAP_FORMAT   "Local\\CorvaneV2_MapFile_%d"

// Bound of the wait for the per-process mutex, which any process can open.
constexpr u32 OX_PROCESS_MUTEX_WAIT_MS = 3000;

constexpr u32 OX_EVENT_NAME_MAX  = 255; // characters, without the terminator
constexpr u32 OX_OBJECT_NAME_MAX = 259; // mutexes and file mappings

// Per-process map: 1024 bytes, of which the first 532 are the layout below.
constexpr u32 OX_PROCESS_MAP_SIZE    = 1024;
constexpr u32 OX_NAMESPACE_INFO_SIZE = 532;

#pragma pack(push, 1)
struct BlkNamespaceInfo {
    u32  m_u4Kernel32;          // module handle offering the namespace functions
    u32  m_u4Boundary;          // boundary descriptor handle
    u32  m_u4Namespace;         // private namespace handle, 0 = not yet opened
    char m_szBoundaryName[260];
    char m_szAlias[260];
};
#pragma pack(pop)
static_assert(sizeof(BlkNamespaceInfo) == OX_NAMESPACE_INFO_SIZE, "namespace info is 532 bytes");
static_assert(offsetof(BlkNamespaceInfo, m_u4Boundary) == 4, "boundary at 4");
static_assert(offsetof(BlkNamespaceInfo, m_u4Namespace) == 8, "namespace at 8");
static_assert(offsetof(BlkNamespaceInfo, m_szBoundaryName) == 12, "boundary name at 12");
static_assert(offsetof(BlkNamespaceInfo, m_szAlias) == 272, "alias at 272");

// The private-namespace functions of kernel32, looked up by name. Tests
// replace the table to drive the namespace path on a platform without them.
typedef HANDLE (WINAPI *PFN_CreateBoundaryDescriptorA)(LPCSTR, ULONG);
typedef VOID   (WINAPI *PFN_DeleteBoundaryDescriptor)(HANDLE);
typedef BOOL   (WINAPI *PFN_AddSIDToBoundaryDescriptor)(HANDLE *, PSID);
typedef HANDLE (WINAPI *PFN_CreatePrivateNamespaceA)(LPSECURITY_ATTRIBUTES, LPVOID, LPCSTR);
typedef HANDLE (WINAPI *PFN_OpenPrivateNamespaceA)(LPVOID, LPCSTR);

struct OxNamespaceApi {
    HMODULE hKernel32;
    PFN_CreateBoundaryDescriptorA  pfnCreateBoundaryDescriptorA;
    PFN_DeleteBoundaryDescriptor   pfnDeleteBoundaryDescriptor;
    PFN_AddSIDToBoundaryDescriptor pfnAddSIDToBoundaryDescriptor;
    PFN_CreatePrivateNamespaceA    pfnCreatePrivateNamespaceA;
    PFN_OpenPrivateNamespaceA      pfnOpenPrivateNamespaceA;
};

// Fills *pApi from kernel32 (or from the table a test installed); false when
// any of the five functions is missing, with the system error left as last error.
bool OxGetNamespaceApi(OxNamespaceApi *pApi);

// Replaces the lookup with a fixed table (null restores the lookup). For tests.
void OxSetNamespaceApiForTest(const OxNamespaceApi *pApi);

// Called with each object and the label list just set on it (null: none).
// For tests: some platforms accept a label and keep none to read back.
typedef void (*PFN_OxLabelObserver)(HANDLE hObject, const ACL *pSacl);
void OxSetLabelObserverForTest(PFN_OxLabelObserver pfnObserver);

// Windows version rule: true when the version the system reports names its
// objects under "Global" rather than in the private namespace.
bool OxVersionUsesGlobalPrefix(u32 u4Major, u32 u4Minor, u32 u4PlatformId);

// The rule applied to the version this process reports.
bool OxSystemUsesGlobalPrefix();

// The prefix every full name of this process gets: "Global" by version, also
// "Global" where the namespace functions do not exist, else the namespace alias.
bool OxProcessUsesGlobalPrefix();

u32 PrepareNamespace(u8 *pu1Out);

// prefix + category part + object name, each step cut at u4Capacity (the
// terminator included), so that an over-long name is cut, not refused.
u32 BuildObjectName(const char *pszCategoryPart, const char *pszObjectName, char *pszOut, u32 u4Capacity);

// Kernel object helpers; each returns 0 or a system error / 0xE060xxxx code.
u32 OxMutexCreate(const char *pszObjectName, HANDLE *phOut);
u32 OxMutexOpen(const char *pszObjectName, HANDLE *phOut);
u32 OxMutexWait(HANDLE hMutex, u32 u4Milliseconds);
u32 OxMutexRelease(HANDLE hMutex);
u32 OxMutexDestroy(HANDLE hMutex);

// The result is the system's last error even when the event was made: judge by *phOut.
u32 OxEventCreate(const char *pszObjectName, HANDLE *phOut);
u32 OxEventOpen(const char *pszObjectName, HANDLE *phOut);
u32 OxEventSet(HANDLE hEvent);
u32 OxEventReset(HANDLE hEvent);
u32 OxEventClose(HANDLE hEvent);

// Page-file-backed read-write mapping of u4Size bytes under a full name, with
// the shared ACL, an inheritable handle and the low integrity label. When
// pbExisted is given it tells whether the mapping existed already (then it
// keeps its own size, which may be smaller than u4Size).
u32 OxFileMappingCreate(const char *pszFullName, u32 u4Size, HANDLE *phOut, bool *pbExisted = nullptr);
