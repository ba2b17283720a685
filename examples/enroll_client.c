/*
 * enroll_client.c - the shortest complete enrolment of one key with a signing
 * certificate, in plain C over TarnVorel.h.
 *
 *   enroll_client FOLDER [KEYTYPE [SECONDS]]
 *
 * Loads TarnVorel.dll from the program's own folder, starts it, waits for a
 * key on a thread of its own, generates the key's signature key pair, hands
 * the public key to the authority through FOLDER and imports the certificate
 * that comes back, reads certificate and serial number back and stops the
 * driver.
 *
 * The exchange with the authority is asynchronous, as it is for a real
 * client: this program writes FOLDER\signpub.der (the DER public key) and
 * waits up to SECONDS (default 120) for FOLDER\signcert.txt (the certificate
 * in Base64, lines of 64 characters). Each side writes its file under another
 * name first and renames it, so that the other never reads half a file.
 *
 * KEYTYPE is a single-certificate key type character (default '2', RSA-2048).
 * The driver reads the user PIN from the per-user configuration file; a
 * failing call is named here and its detailed result code stands in the
 * driver's log ("tarncollector show"). When no key comes and the slot library
 * is the software token, its store's report is printed: a store that did not
 * open is the usual reason.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarnvorel/TarnVorel.h"

#define PUBLIC_KEY_FILE "signpub.der"
#define CERT_TEXT_FILE "signcert.txt"
/* A 4096-byte certificate is 5464 Base64 characters plus its line breaks. */
#define CERT_TEXT_MAX 8192
#define POLL_MS 100

static PFN_Initialize s_pfnInitialize;
static PFN_Uninitialize s_pfnUninitialize;
static PFN_WaitKeyEvent s_pfnWaitKeyEvent;
static PFN_GenerateKeyPairs s_pfnGenerateKeyPairs;
static PFN_ImportSignCert s_pfnImportSignCert;
static PFN_GetCert s_pfnGetCert;
static PFN_GetSignCertSerialNumber s_pfnGetSignCertSerialNumber;

/* The inserted key, written by the key-event thread before it ends. Static:
 * a key that comes after main gave up still has somewhere to go. */
static char s_szTarnId[TARNVOREL_KEYID_OUT_SIZE];
static long s_lUsbPort;

static int Fail(const char *pszStep)
{
    printf("%s failed\n", pszStep);
    return 1;
}

/* The exports return 1 or 0; the reason is in the driver's log. */
static int FailCall(const char *pszExport)
{
    printf("%s failed (its result code is in the driver's log)\n", pszExport);
    return 1;
}

/* Joins the folder and a file name into pszOut (MAX_PATH bytes). */
static int JoinPath(char *pszOut, const char *pszFolder, const char *pszName)
{
    size_t uFolder = strlen(pszFolder);
    if (uFolder + 1 + strlen(pszName) + 1 > MAX_PATH) {
        return 0;
    }
    memcpy(pszOut, pszFolder, uFolder);
    pszOut[uFolder] = '\\';
    strcpy(pszOut + uFolder + 1, pszName);
    return 1;
}

static int LoadDriver(void)
{
    char szPath[MAX_PATH];
    char *pszSlash;
    HMODULE hDriver;
    DWORD dwLen = GetModuleFileNameA(NULL, szPath, MAX_PATH);
    if (dwLen == 0 || dwLen >= MAX_PATH || (pszSlash = strrchr(szPath, '\\')) == NULL ||
        (size_t)(pszSlash + 1 - szPath) + sizeof("TarnVorel.dll") > MAX_PATH) {
        return Fail("GetModuleFileName");
    }
    strcpy(pszSlash + 1, "TarnVorel.dll");
    /* By full path: a DLL of that name elsewhere on the search path never loads. */
    hDriver = LoadLibraryA(szPath);
    if (hDriver == NULL) {
        printf("LoadLibrary of %s failed (error %lu)\n", szPath, (unsigned long)GetLastError());
        return 1;
    }
#define RESOLVE(name)                                                                        \
    if ((s_pfn##name = (PFN_##name)(void (*)(void))GetProcAddress(hDriver, #name)) == NULL) { \
        return Fail("GetProcAddress " #name);                                                \
    }
    RESOLVE(Initialize)
    RESOLVE(Uninitialize)
    RESOLVE(WaitKeyEvent)
    RESOLVE(GenerateKeyPairs)
    RESOLVE(ImportSignCert)
    RESOLVE(GetCert)
    RESOLVE(GetSignCertSerialNumber)
#undef RESOLVE
    return 0;
}

/* The software token (the slot library of a test build, for integrators who
 * have no key at hand) says in its store's report why stored keys are
 * missing: a TARN_SOFTTOKEN_STORE folder that another process keeps open or
 * that cannot be made. A maker's slot library has no such export: nothing is
 * printed then. */
typedef unsigned int(__cdecl *PFN_SoftTokenStoreReport)(char *pszOut, unsigned int *pu4Len);
#define SOFTTOKEN_REPORT_MAX 4096

static void PrintSoftTokenStore(void)
{
    static char szReport[SOFTTOKEN_REPORT_MAX];
    unsigned int u4Len = sizeof(szReport);
    char *pszLine;
    PFN_SoftTokenStoreReport pfnReport;
    HMODULE hToken = GetModuleHandleA("OxStdEBankCspV2_Vorel_Std.dll");
    if (hToken == NULL) {
        return;
    }
    pfnReport = (PFN_SoftTokenStoreReport)(void (*)(void))GetProcAddress(hToken, "SoftTokenStoreReport");
    if (pfnReport == NULL || pfnReport(szReport, &u4Len) != 0) {
        return;
    }
    szReport[sizeof(szReport) - 1] = '\0';
    for (pszLine = strtok(szReport, "\n"); pszLine != NULL; pszLine = strtok(NULL, "\n")) {
        printf("software token: %s\n", pszLine);
    }
}

/* One thread waits in WaitKeyEvent; it cannot be cancelled, so it runs
 * until the first insertion and the process's end stops it otherwise. */
static DWORD WINAPI KeyEventThread(LPVOID pvUnused)
{
    (void)pvUnused;
    for (;;) {
        char szKeyId[TARNVOREL_KEYID_OUT_SIZE];
        char szManufacturer[TARNVOREL_MANUFACTURER_SIZE];
        char szProduct[TARNVOREL_PRODUCT_SIZE];
        long lUsbPort = 0;
        int iEvent = s_pfnWaitKeyEvent(szKeyId, &lUsbPort, szManufacturer, szProduct);
        if (iEvent == TARNVOREL_EVENT_INSERTED) {
            memcpy(s_szTarnId, szKeyId, sizeof(s_szTarnId));
            s_szTarnId[sizeof(s_szTarnId) - 1] = '\0';
            s_lUsbPort = lUsbPort;
            printf("key inserted: %s on USB port %ld (%s, %s)\n", szKeyId, lUsbPort, szManufacturer, szProduct);
            return 0;
        }
        if (iEvent == TARNVOREL_EVENT_REMOVED) {
            printf("key removed from USB port %ld\n", lUsbPort);
        } else {
            printf("WaitKeyEvent failed: a key's identifier could not be read\n");
        }
    }
}

static int WriteFileAtomically(const char *pszFolder, const char *pszName, const unsigned char *pu1Data, int iLen)
{
    char szPath[MAX_PATH];
    char szTemp[MAX_PATH];
    FILE *pFile;
    int bWritten;
    if (!JoinPath(szPath, pszFolder, pszName) || strlen(szPath) + sizeof(".tmp") > MAX_PATH) {
        return 0;
    }
    strcpy(szTemp, szPath);
    strcat(szTemp, ".tmp");
    pFile = fopen(szTemp, "wb");
    if (pFile == NULL) {
        return 0;
    }
    bWritten = fwrite(pu1Data, 1, (size_t)iLen, pFile) == (size_t)iLen;
    bWritten = fclose(pFile) == 0 && bWritten;
    return bWritten && MoveFileExA(szTemp, szPath, MOVEFILE_REPLACE_EXISTING);
}

/* Waits for the authority's certificate text; its length, 0 when none came
 * in time, -1 when it does not fit. */
static int WaitForCertText(const char *pszFolder, DWORD dwTimeoutMs, char *pszText)
{
    char szPath[MAX_PATH];
    DWORD dwStart = GetTickCount();
    FILE *pFile;
    size_t uLen;
    if (!JoinPath(szPath, pszFolder, CERT_TEXT_FILE)) {
        return 0;
    }
    while (GetFileAttributesA(szPath) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount() - dwStart >= dwTimeoutMs) {
            return 0;
        }
        Sleep(POLL_MS);
    }
    pFile = fopen(szPath, "rb");
    if (pFile == NULL) {
        return 0;
    }
    uLen = fread(pszText, 1, CERT_TEXT_MAX, pFile);
    if (uLen == CERT_TEXT_MAX && fgetc(pFile) != EOF) {
        uLen = 0;
    }
    fclose(pFile);
    return uLen == 0 ? -1 : (int)uLen;
}

static int IsSingleCertificateType(char cType)
{
    return cType != '\0' && strchr("0123459AB", cType) != NULL;
}

/* The enrolment proper, between Initialize and Uninitialize. */
static int Enrol(const char *pszFolder, char cKeyType, DWORD dwTimeoutMs)
{
    static unsigned char au1PublicKey[TARNVOREL_PUBLIC_KEY_SIZE];
    static char szCertText[CERT_TEXT_MAX];
    static unsigned char au1SignCert[TARNVOREL_CERT_SIZE];
    static unsigned char au1EncCert[TARNVOREL_CERT_SIZE];
    unsigned char au1Serial[TARNVOREL_SERIAL_NUMBER_SIZE];
    char szKeyId[TARNVOREL_KEYID_LEN + 1];
    int iPublicKeyLen = 0;
    int iCertTextLen;
    int iSignCertLen = 0;
    int iEncCertLen = 0;
    int iSerialLen = 0;
    int i;
    HANDLE hThread = CreateThread(NULL, 0, KeyEventThread, NULL, 0, NULL);
    if (hThread == NULL) {
        return Fail("CreateThread");
    }
    if (WaitForSingleObject(hThread, dwTimeoutMs) != WAIT_OBJECT_0) {
        CloseHandle(hThread);
        printf("no key inserted within %lu s\n", (unsigned long)(dwTimeoutMs / 1000));
        PrintSoftTokenStore();
        return 1;
    }
    CloseHandle(hThread);
    if (strlen(s_szTarnId) != TARNVOREL_TARN_ID_LEN) {
        printf("the key's identifier is not %d characters long\n", TARNVOREL_TARN_ID_LEN);
        return 1;
    }
    /* The key's identifier, then container 0, the key type and usage '0'. */
    memcpy(szKeyId, s_szTarnId, TARNVOREL_TARN_ID_LEN);
    szKeyId[TARNVOREL_TARN_ID_LEN] = '0';
    szKeyId[TARNVOREL_TARN_ID_LEN + 1] = cKeyType;
    szKeyId[TARNVOREL_TARN_ID_LEN + 2] = '0';
    szKeyId[TARNVOREL_KEYID_LEN] = '\0';

    /* A single-certificate type has no temporary key pair. */
    if (!s_pfnGenerateKeyPairs(szKeyId, (int)s_lUsbPort, au1PublicKey, &iPublicKeyLen, 0, NULL, NULL)) {
        return FailCall("GenerateKeyPairs");
    }
    if (!WriteFileAtomically(pszFolder, PUBLIC_KEY_FILE, au1PublicKey, iPublicKeyLen)) {
        return Fail("writing " PUBLIC_KEY_FILE);
    }
    printf("public key (%d bytes) handed to the authority, waiting for %s\n", iPublicKeyLen, CERT_TEXT_FILE);

    iCertTextLen = WaitForCertText(pszFolder, dwTimeoutMs, szCertText);
    if (iCertTextLen == 0) {
        printf("no certificate within %lu s\n", (unsigned long)(dwTimeoutMs / 1000));
        return 1;
    }
    if (iCertTextLen < 0) {
        return Fail("reading " CERT_TEXT_FILE);
    }
    if (!s_pfnImportSignCert(szKeyId, (int)s_lUsbPort, szCertText, iCertTextLen)) {
        return FailCall("ImportSignCert");
    }
    if (!s_pfnGetCert(szKeyId, (int)s_lUsbPort, au1SignCert, &iSignCertLen, au1EncCert, &iEncCertLen)) {
        return FailCall("GetCert");
    }
    printf("signing certificate: %d bytes\n", iSignCertLen);
    if (!s_pfnGetSignCertSerialNumber(szKeyId, (int)s_lUsbPort, au1Serial, &iSerialLen)) {
        return FailCall("GetSignCertSerialNumber");
    }
    /* The driver gives the least significant byte first. */
    printf("serial number: ");
    for (i = iSerialLen - 1; i >= 0; --i) {
        printf("%02X", au1Serial[i]);
    }
    printf("\nkey %s enrolled\n", szKeyId);
    return 0;
}

int main(int argc, char **argv)
{
    char cKeyType = '2';
    long lSeconds = 120;
    DWORD dwAttributes;
    int iResult;
    if (argc < 2 || argc > 4) {
        printf("usage: enroll_client FOLDER [KEYTYPE [SECONDS]]\n");
        return 2;
    }
    if (argc >= 3) {
        cKeyType = argv[2][1] == '\0' ? argv[2][0] : '\0';
        if (!IsSingleCertificateType(cKeyType)) {
            printf("KEYTYPE must be one of 0 1 2 3 4 5 9 A B\n");
            return 2;
        }
    }
    if (argc == 4) {
        char *pszEnd;
        lSeconds = strtol(argv[3], &pszEnd, 10);
        if (*argv[3] == '\0' || *pszEnd != '\0' || lSeconds < 1 || lSeconds > 3600) {
            printf("SECONDS must be a number from 1 to 3600\n");
            return 2;
        }
    }
    dwAttributes = GetFileAttributesA(argv[1]);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        printf("%s is not a folder\n", argv[1]);
        return 2;
    }
    if (LoadDriver() != 0) {
        return 1;
    }
    if (!s_pfnInitialize(GetCurrentThreadId())) {
        return FailCall("Initialize");
    }
    iResult = Enrol(argv[1], cKeyType, (DWORD)lSeconds * 1000);
    s_pfnUninitialize();
    fflush(stdout);
    return iResult;
}
