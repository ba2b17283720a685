// Control interface of the software token (OxStdEBankCspV2_Vorel_Std.dll):
// extra cdecl exports with undecorated names, for tests and tarnctl. They
// insert and remove keys, reset the token and inject faults. Callers load
// them with GetProcAddress by the names below.
//
// The test-only controls (marked "Test-only" below: fault injection, holds,
// keys in states no enrolment makes, forced challenges and SM2 shapes, other
// devices' ciphertext orders, other libraries' deviations, container
// deletion and the reset) work only in
// a process whose environment held SOFTTOKEN_TEST_ENV=1 when the token
// loaded; otherwise they change nothing and, where they return a code,
// return SOFT_E_TEST_ONLY. The user's controls and the observations (call
// counts, times, lock depths) always work.
#pragma once

#include "slot/SlotFunctionList.h"
#include "tarn/Types.h"

// Result codes of the software token's own family (never 0xE06Fxxxx / 0xE060xxxx).
constexpr u32 SOFT_OK                  = 0x00000000;
constexpr u32 SOFT_E_NOT_SUPPORTED     = 0x5A000001; // entry the driver never calls
constexpr u32 SOFT_E_BAD_ARGUMENT      = 0x5A000002; // null pointer, bad keySpec, algorithm or length
constexpr u32 SOFT_E_NO_SLOT           = 0x5A000003; // slot id outside 1..16
constexpr u32 SOFT_E_NO_KEY            = 0x5A000004; // no key in the slot
constexpr u32 SOFT_E_BUFFER_TOO_SMALL  = 0x5A000005; // the needed length was stored in the length argument
constexpr u32 SOFT_E_PIN_INCORRECT     = 0x5A000006; // wrong PIN, retry counter decremented
constexpr u32 SOFT_E_PIN_LOCKED        = 0x5A000007; // retry counter exhausted
constexpr u32 SOFT_E_NOT_LOGGED_IN     = 0x5A000008; // user PIN not verified since insertion
constexpr u32 SOFT_E_NO_CONTAINER      = 0x5A000009; // unknown container id
constexpr u32 SOFT_E_CONTAINER_FULL    = 0x5A00000A; // the key's container limit is reached
constexpr u32 SOFT_E_NO_KEYPAIR        = 0x5A00000B; // the container has no such key pair
constexpr u32 SOFT_E_NO_CERT           = 0x5A00000C; // no certificate stored for the key
constexpr u32 SOFT_E_BAD_HASH          = 0x5A00000D; // unknown hash object or identifier
constexpr u32 SOFT_E_CRYPTO            = 0x5A00000E; // decryption, padding or signature check failed
constexpr u32 SOFT_E_NOT_INITIALIZED   = 0x5A00000F; // SlotInitialize not called
constexpr u32 SOFT_E_AUTH_REQUIRED     = 0x5A000010; // SlotInitToken without device authentication
constexpr u32 SOFT_E_NO_CHALLENGE      = 0x5A000011; // device response without a fresh challenge
constexpr u32 SOFT_E_SLOT_OCCUPIED     = 0x5A000012; // insert into a slot that holds a key
constexpr u32 SOFT_E_NO_DEVICE_ANSWER  = 0x5A000013; // injected: SlotGetDeviceInfo does not answer
constexpr u32 SOFT_E_INTERNAL          = 0x5A000014; // out of memory, an event not queued, another internal failure
constexpr u32 SOFT_E_EVENT_TIMEOUT     = 0x5A000015; // the callback kept the event thread too long; the
                                                     // change is made, its event is delivered later
constexpr u32 SOFT_E_TEST_ONLY         = 0x5A000017; // a test-only control, and the token was not started
                                                     // with SOFTTOKEN_TEST_ENV=1: nothing was done
// The store's codes (0x5A00002x).
constexpr u32 SOFT_E_STORE_WRITE       = 0x5A000020; // the change could not be written to the store: the
                                                     // running token has it, the store keeps the state before it
constexpr u32 SOFT_E_STORE_OPEN        = 0x5A000021; // the store's folder could not be created or opened
constexpr u32 SOFT_E_STORE_BUSY        = 0x5A000022; // another process keeps the store open
constexpr u32 SOFT_E_STORE_UNAVAILABLE = 0x5A000023; // insertion into a slot whose key file is there but could
                                                     // not be read (held open by another program, unreadable,
                                                     // or writable by others): refused until the file can be
                                                     // read or is removed, so that the stored key is not replaced
constexpr u32 SOFT_E_STORE_EXPOSED     = 0x5A000024; // the store's folder may be written by others than the
                                                     // current user (and the system and administrators)

// How long a control call waits for its event to reach the callback and the
// callback to return: a callback that keeps the event thread costs the
// caller SOFT_E_EVENT_TIMEOUT, never a hang.
constexpr u32 SOFT_EVENT_WAIT_MS = 5000;
constexpr u32 SOFT_E_HOLD_TIMEOUT      = 0x5A000016; // no call reached the held entry in time
constexpr u32 SOFT_E_INJECTED          = 0x5A0000FF; // default code of an injected fault

// Longest time a call waits at a held entry (SoftTokenHoldEntry) when the
// test never releases it.
constexpr u32 SOFT_HOLD_MAX_MS = 20000;

// Fault injection index for the SlotGetFunctionList export itself (table entries use 0..98).
constexpr u32 SOFT_ENTRY_GET_FUNCTION_LIST = 99;
// Fault injection index for queueing a key event: a faulted insertion,
// removal or raised event fails with SOFT_E_INTERNAL and changes nothing.
constexpr u32 SOFT_ENTRY_EVENT_QUEUE = 100;
// Fault injection index for the store's writes: a faulted write stops after
// the new file is written and flushed, before it replaces the old one (as a
// crash there would), and the change fails with SOFT_E_STORE_WRITE.
constexpr u32 SOFT_ENTRY_STORE_WRITE = 101;
// Hold index (SoftTokenHoldEntry) for the judgement of a user PIN: after its
// try is counted (and stored) and outside the model's lock. Holding
// SOFT_ENTRY_STORE_WRITE stops the next store write before its new file,
// also outside the model's lock.
constexpr u32 SOFT_ENTRY_PIN_JUDGE = 102;
// Hold index for the derivation of a new key's PIN verifier at its insertion
// into a store: before it, outside the model's lock.
constexpr u32 SOFT_ENTRY_PIN_DERIVE = 103;

// The environment variable that turns on the test-only controls when it is
// "1" as the token loads (tests set it; nothing the token ships with does).
#define SOFTTOKEN_TEST_ENV "TARN_SOFTTOKEN_TEST_CONTROLS"

// Per key class hash support, as BlkDevInfo reports it.
constexpr u32 SOFT_HASHSUP_RSA1024 = 0;
constexpr u32 SOFT_HASHSUP_RSA2048 = 1;
constexpr u32 SOFT_HASHSUP_SM2     = 2;

// Configuration of a key to insert. u4Size = sizeof(SoftKeyConfig).
struct SoftKeyConfig {
    u32  u4Size;
    u32  u4SlotId;              // 1..16 (= USB port + 1)
    u8   au1TarnId[32];         // authority key identifier
    u32  u4TarnIdLen;           // 16 for a prepared key; up to 32 for tests
    char szUserPin[64];         // NUL-terminated user PIN
    u32  u4MaxPinRetries;       // wrong tries before the PIN locks (0 = 10)
    u32  u4DeviceNumber;        // BlkDevInfo offset 196
    u8   u1KeyUsageSupport;     // BlkDevInfo byte 206 (1 = usage supported)
    u8   au1Pad[3];
    u32  au4HashSup[3][6];      // [class][md5, sha1, sha256, sha384, sha512, sm3], nonzero = supported;
                                // a class with none set signs with every hash (a device that reports none)
    u32  u4Capability;          // BlkTokenInfo capability word (bit 24 C1C3C2, bit 25 self-test)
    u32  u4MaxContainers;       // 0 = 16
    // Device-authentication personalisation of this key (the response to a
    // challenge is derived from it and u4DeviceNumber); the default
    // configuration carries the build's.
    u8   au1DevAuthRootKey[16];
    u8   au1DevAuthFiller[4];
    u8   au1DevAuthMask[8];
};

// Fills *pCfg with a typical prepared key: the given slot and 16-byte id,
// PIN "12345678", 10 retries, usage support off, every hash supported,
// capability 0, 16 containers, the build's device-authentication personalisation;
// with a store open, the settings of its token.ini for that slot are applied over these.
typedef void (__cdecl *PFN_SoftTokenDefaultConfig)(SoftKeyConfig *pCfg, u32 u4SlotId, const char *pszTarnId16);
// Inserts a key; returns after the insertion event reached the registered
// callback on the token's event thread and the callback returned (at once
// when none is registered), or with SOFT_E_EVENT_TIMEOUT after SOFT_EVENT_WAIT_MS.
typedef u32 (__cdecl *PFN_SoftTokenInsertKey)(const SoftKeyConfig *pCfg);
// Removes the key; returns after the removal event reached the callback (as above).
typedef u32 (__cdecl *PFN_SoftTokenRemoveKey)(u32 u4SlotId);
// Delivers an arbitrary event (any slot id, any type) through the callback,
// without changing any key; returns after delivery (as above).
typedef u32 (__cdecl *PFN_SoftTokenRaiseEvent)(u32 u4SlotId, u32 u4EventType);
// Test-only. Removes every key (without events), frees every per-slot lock,
// clears faults and call counts, forgets the callback. With a store open, the
// store's keys are then loaded again, as after a restart of the token.
typedef void (__cdecl *PFN_SoftTokenReset)(void);
// Test-only. The next u4Count calls of entry u4Entry (0..98,
// SOFT_ENTRY_GET_FUNCTION_LIST, SOFT_ENTRY_EVENT_QUEUE or
// SOFT_ENTRY_STORE_WRITE) return u4Code without doing anything. A code of 0
// with a count above 0 is refused (nothing changes): a fault that answers
// success would make a call report work it never did. A count of 0 clears
// the entry's fault.
typedef void (__cdecl *PFN_SoftTokenInjectFault)(u32 u4Entry, u32 u4Code, u32 u4Count);
// Number of calls of an entry since the last reset (faulted calls included).
typedef u32 (__cdecl *PFN_SoftTokenCallCount)(u32 u4Entry);
// Time spent inside the slot-library entries, for measuring what a caller
// adds around them: performance-counter ticks (QueryPerformanceFrequency per
// second) inside entry u4Entry (0..98 or SOFT_ENTRY_GET_FUNCTION_LIST), or
// inside every entry with SOFT_ENTRY_ALL, summed over all threads since the
// token loaded (a reset keeps it: callers take differences). Always counted.
constexpr u32 SOFT_ENTRY_ALL = 0xFFFFFFFF;
typedef u64 (__cdecl *PFN_SoftTokenEntryTicks)(u32 u4Entry);
// Test-only. The next u4Count SM2 key generations in the slot give X
// (u4Coord 0) or Y (1) a leading zero byte.
typedef u32 (__cdecl *PFN_SoftTokenForceSm2LeadingZero)(u32 u4SlotId, u32 u4Coord, u32 u4Count);
// Remaining PIN tries of the key in the slot (0xFFFFFFFF when there is no key).
typedef u32 (__cdecl *PFN_SoftTokenPinRetries)(u32 u4SlotId);

// Puts the key last removed from the slot back in, with its containers, keys
// and certificates (login, challenge and hash objects are gone, as after a
// power cycle); returns after the insertion event reached the callback.
typedef u32 (__cdecl *PFN_SoftTokenReinsertKey)(u32 u4SlotId);
// Test-only. Deletes one container (to make gaps in the container numbers).
typedef u32 (__cdecl *PFN_SoftTokenDeleteContainer)(u32 u4CntId);
// The last SlotSetKeyOperation of the key in the slot: its code (0 = none)
// and, when pszTail is not null, its key identifier tail (at most 64 bytes
// kept) with a NUL; SOFT_E_BUFFER_TOO_SMALL when it does not fit.
typedef u32 (__cdecl *PFN_SoftTokenLastKeyOperation)(u32 u4SlotId, u32 *pu4Code, char *pszTail, u32 u4TailCapacity);
// The flag last set with SlotSetContainerFlag (0 = never set).
typedef u32 (__cdecl *PFN_SoftTokenContainerFlag)(u32 u4CntId, u32 *pu4Flag);
// Whether SlotInitialize announces the keys already present with insertion
// events (1, the default after load and after SoftTokenReset) or not (0).
typedef void (__cdecl *PFN_SoftTokenSetStartupAnnounce)(u32 u4On);

// SM2 ciphertext orders of the key in a slot. SlotAsymDecrypt and the SM2
// key pair import take C1C3C2 when capability bit 24 is set, else C1C2C3;
// SlotAsymEncrypt emits C1C2C3 either way (SOFT_SM2_ENCRYPT_NATIVE, the
// default), as the devices the driver's reordering is made for do. For tests
// of other devices the encryption order can be fixed: always C1C2C3 or always
// C1C3C2 (test-only). Decryption and import keep their order.
constexpr u32 SOFT_SM2_ENCRYPT_NATIVE = 0;
constexpr u32 SOFT_SM2_ENCRYPT_C1C2C3 = 1;
constexpr u32 SOFT_SM2_ENCRYPT_C1C3C2 = 2;
typedef u32 (__cdecl *PFN_SoftTokenSetSm2EncryptOrder)(u32 u4SlotId, u32 u4Order);

// Test-only. The next SlotGetChallenge of the key in the slot returns these 8
// bytes instead of fresh random ones (once), for known-answer tests.
typedef u32 (__cdecl *PFN_SoftTokenSetNextChallenge)(u32 u4SlotId, const u8 *pu1Challenge8);

// How often the per-slot lock of SlotLock is held (0 = free; its owner may
// take it again), 0xFFFFFFFF for a slot id outside 1..16: a caller that
// returned with the lock still taken shows here without blocking anyone.
typedef u32 (__cdecl *PFN_SoftTokenLockDepth)(u32 u4SlotId);
// Hash objects made by SlotCreateHash and not yet destroyed (a key's removal
// or initialisation drops its own).
typedef u32 (__cdecl *PFN_SoftTokenLiveHashCount)(void);

// Test-only: keys in states no enrolment makes (key verification's failure
// cases). Stores a certificate for the container's keySpec key whether or not that
// key pair exists and whatever key the certificate is for; without a key
// pair the presence bits then show the certificate alone (value 4).
typedef u32 (__cdecl *PFN_SoftTokenPlaceCert)(u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen);
// Sets the usage byte SlotGetKeyAttribute reports for the key pair.
typedef u32 (__cdecl *PFN_SoftTokenSetKeyUsage)(u32 u4CntId, u32 u4KeySpec, u32 u4Usage);
// The key pair's private half no longer matches its public half: its
// signatures (SlotSignHash, SlotTestKeyPair) do not verify and its decryptions
// fail with SOFT_E_CRYPTO, until the key pair is generated or imported again.
typedef u32 (__cdecl *PFN_SoftTokenBreakKeyPair)(u32 u4CntId, u32 u4KeySpec);
// The store: key contents kept across restarts in a folder, one file per key
// (docs/SoftToken.md). Off until configured: the environment variable below
// at the token's first use ("default" names the per-user folder), or this
// call. Opening a store drops the keys in memory and loads the store's keys
// (as a restart would); a null or empty folder is the per-user folder
// %APPDATA%\TarnVorel\SoftToken, made for the current user alone. A folder
// that others may write is refused (SOFT_E_STORE_EXPOSED). Damaged key files
// are kept aside and reported (SoftTokenStoreReport); a key file that cannot
// be read now keeps its slot reserved (SOFT_E_STORE_UNAVAILABLE); the other
// keys load. A store that does not open says why in the report.
#define SOFTTOKEN_STORE_ENV "TARN_SOFTTOKEN_STORE"
typedef u32 (__cdecl *PFN_SoftTokenOpenStore)(const char *pszFolder);
// Closes the store and drops its keys from memory; later keys are not kept.
typedef void (__cdecl *PFN_SoftTokenCloseStore)(void);
// What the store did at its last load, as text lines (the folder first, then
// each file refused or cleaned up, with why), NUL-terminated. *pu4Len holds
// the capacity and gets the length needed with the NUL;
// SOFT_E_BUFFER_TOO_SMALL when it does not fit.
typedef u32 (__cdecl *PFN_SoftTokenStoreReport)(char *pszOut, u32 *pu4Len);
// Test-only. The next call of table entry u4Entry (0..98) stops after it is
// counted and before its work (SOFT_ENTRY_PIN_JUDGE and
// SOFT_ENTRY_STORE_WRITE: see there), until SoftTokenReleaseHeld (or SOFT_HOLD_MAX_MS), so
// that a test can pull the key out or start a rival call while that call is
// inside the token. One entry is held at a time; a new hold replaces an
// unreached one. SoftTokenReset releases it.
typedef u32 (__cdecl *PFN_SoftTokenHoldEntry)(u32 u4Entry);
// Waits until a call stops at the held entry: SOFT_OK, or SOFT_E_HOLD_TIMEOUT
// after u4TimeoutMs.
typedef u32 (__cdecl *PFN_SoftTokenAwaitHeld)(u32 u4TimeoutMs);
// Lets the held call go on (and drops a hold no call has reached).
typedef void (__cdecl *PFN_SoftTokenReleaseHeld)(void);
// 1 when the test-only controls work in this process (SOFTTOKEN_TEST_ENV was
// "1" as the token loaded), else 0.
typedef u32 (__cdecl *PFN_SoftTokenTestControls)(void);

// Test-only. Faults of other makers' slot libraries, for tests of
// tarnslotcheck: with a deviation on, the token answers as such a library
// would. Token-wide (every key), off after load and after SoftTokenReset.
// u4On 0 turns it off; SOFT_E_BAD_ARGUMENT for a number none has.
constexpr u32 SOFT_DEV_TARNID_OVERSTATED     = 1;  // SlotGetTarnId reports 4 bytes more than it wrote (within the room)
constexpr u32 SOFT_DEV_CERT_NO_NEEDED_LEN    = 2;  // SlotReadCert, room too small: the length is left as given
constexpr u32 SOFT_DEV_SHA256_REFUSED        = 3;  // SlotCreateHash refuses SHA-256 whatever the key advertises
constexpr u32 SOFT_DEV_NULL_ENTRY            = 4;  // SlotGetFunctionList leaves SlotGetChallenge null
constexpr u32 SOFT_DEV_NO_REMOVAL_EVENT      = 5;  // a removal reaches no callback
constexpr u32 SOFT_DEV_REPEAT_CHALLENGE      = 6;  // SlotGetChallenge gives the same 8 bytes every time
constexpr u32 SOFT_DEV_RESPONSE_REUSABLE     = 7;  // a right device response leaves its challenge good for another
constexpr u32 SOFT_DEV_INIT_KEEPS_CONTAINERS = 8;  // SlotInitToken answers 0 and removes nothing
constexpr u32 SOFT_DEV_LOCK_NOT_EXCLUSIVE    = 9;  // SlotLock and SlotUnlock answer 0 and lock nothing
constexpr u32 SOFT_DEV_SM2_OTHER_DIGEST      = 10; // SM2 signatures are over the digest with its last byte flipped
constexpr u32 SOFT_DEV_RSA_EXPONENT_3        = 11; // SlotExportPublicKey reports RSA exponent 3
constexpr u32 SOFT_DEV_FIRST = SOFT_DEV_TARNID_OVERSTATED;
constexpr u32 SOFT_DEV_LAST  = SOFT_DEV_RSA_EXPONENT_3;
typedef u32 (__cdecl *PFN_SoftTokenSetDeviation)(u32 u4Deviation, u32 u4On);

#define SOFTTOKEN_DLL_NAME "OxStdEBankCspV2_Vorel_Std.dll"
