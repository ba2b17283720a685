// The key file of the software token's store: one file per key, read as
// outside input. Encoding and decoding are pure functions over byte buffers
// (no Windows headers), so that the reader can be exercised on its own.
//
// Layout, integers little-endian:
//   header  "TVSK" | u32 version | u32 body length | u32 CRC-32 (of the
//           first 12 header bytes and the body)
//   body    sections, each u8 tag | u32 length | content:
//     1 key         (once, first)  u32 slot | u8 id length | id |
//                   u32 device number | u8 usage support | 18 x u8 hash
//                   support | u32 capability | u32 retry limit |
//                   u32 tries left | u32 containers allowed
//     2 PIN         (once, second) u32 kdf | u32 iterations | u8 salt length |
//                   salt | u8 hash length | hash
//     4 device authentication (version 2; at most once, third) u16 length |
//                   the sealed personalisation (root key, filler, mask)
//     3 container   (any number, ascending container number) u32 number |
//                   u32 flag | u16 name length | name | pair (signature) |
//                   pair (exchange)
//   pair: u8 present; when 1: u32 algorithm | u32 bits | u8 usage |
//         u16 length | public A | u16 length | public B | u16 length | cert |
//         u16 length | sealed private half
//   RSA: A = modulus, B = exponent; SM2: A = X, B = Y (32 bytes each).
// The sealed private half and the sealed personalisation are opaque here:
// the store protects them for the user; the private half's plain form is the
// private record below. Version 1 files have no personalisation section: the
// key then answers with the build's personalisation.
#pragma once

#include <string>
#include <vector>

#include "slot/SlotRecords.h"
#include "tarn/Types.h"

namespace softtoken {

typedef std::vector<u8> Bytes;

constexpr u32 STORE_FORMAT_VERSION = 2;
// The oldest version still read.
constexpr u32 STORE_FORMAT_VERSION_MIN = 1;
constexpr u32 STORE_HEADER_LEN = 16;
// Far above the largest key (255 containers of two 2048-bit pairs with
// full certificates); a file beyond it is refused before it is read.
constexpr u32 STORE_FILE_MAX = 8u << 20;
constexpr u32 STORE_SEALED_MAX = 8192;
constexpr u32 STORE_CONTAINERS_MAX = 255;
constexpr u32 STORE_NAME_MAX = 255;
constexpr u32 STORE_HASHSUP_COUNT = 18;   // [class][md5, sha1, sha256, sha384, sha512, sm3]
// The longest RSA public exponent a key may have: the import refuses a longer
// one with the same bound the reader applies, so that every key the token
// takes can be read back from its file.
constexpr u32 RSA_EXPONENT_MAX_LEN = 8;
// The plain personalisation: root key (16), filler (4), mask (8).
constexpr u32 STORE_DEVAUTH_LEN = 28;

// PIN verifier: PBKDF2 over HMAC-SHA-256.
constexpr u32 PIN_KDF_PBKDF2_SHA256 = 1;
constexpr u32 PIN_SALT_LEN = 16;
constexpr u32 PIN_HASH_LEN = 32;
// A file may name any count in this range: below it the hash is not slow,
// above it one presentation would keep the token busy for many seconds.
constexpr u32 PIN_ITERATIONS_MIN = 1000;
constexpr u32 PIN_ITERATIONS_MAX = 10000000;

struct PinVerifier {
    bool bSet = false;
    u32 u4Kdf = PIN_KDF_PBKDF2_SHA256;
    u32 u4Iterations = 0;
    u8 au1Salt[PIN_SALT_LEN] = {};
    u8 au1Hash[PIN_HASH_LEN] = {};
};

struct StoredPair {
    bool bPresent = false;
    u32 u4AlgId = 0;
    u32 u4Bits = 0;
    u8 u1Usage = 0;
    Bytes pubA;
    Bytes pubB;
    Bytes cert;
    Bytes sealed;
};

struct StoredContainer {
    u32 u4Number = 0;
    u32 u4Flag = 0;
    std::string name;
    StoredPair sign;
    StoredPair exch;
};

struct StoredKey {
    u32 u4SlotId = 0;
    u8 au1TarnId[TARN_ID_MAX_LEN] = {};
    u32 u4TarnIdLen = 0;
    u32 u4DeviceNumber = 0;
    u8 u1KeyUsageSupport = 0;
    u8 au1HashSup[STORE_HASHSUP_COUNT] = {};
    u32 u4Capability = 0;
    u32 u4MaxPinRetries = 0;
    u32 u4PinRetries = 0;
    u32 u4MaxContainers = 0;
    PinVerifier pin;
    bool bHasDevAuth = false;   // false: a version 1 file, the build's personalisation applies
    Bytes devAuthSealed;
    std::vector<StoredContainer> containers;
};

// The plain private half of a pair: RSA d, p, q; SM2 the scalar d.
//   u8 version (1) | u32 algorithm | u16 length | d [| u16 length | p | u16 length | q]
struct StoredPrivate {
    u32 u4AlgId = 0;
    Bytes d;
    Bytes p;
    Bytes q;
};

// Why a file was refused; STORE_PARSE_OK when it was taken.
enum StoreParseResult : u32 {
    STORE_PARSE_OK = 0,
    STORE_PARSE_TOO_SHORT,      // shorter than the header
    STORE_PARSE_TOO_LONG,       // beyond STORE_FILE_MAX
    STORE_PARSE_BAD_MAGIC,
    STORE_PARSE_BAD_VERSION,
    STORE_PARSE_BAD_LENGTH,     // the body length does not match the file
    STORE_PARSE_BAD_CHECKSUM,
    STORE_PARSE_TRUNCATED,      // a field or section runs past its end
    STORE_PARSE_BAD_SECTION,    // unknown, missing, repeated or misplaced section
    STORE_PARSE_BAD_VALUE,      // a field out of its range
};

// Decodes a key file. On failure *pOut is unspecified and *pstrWhy (when
// given) says what is wrong, in words that name no secret.
StoreParseResult ParseKeyFile(const u8 *pu1Data, size_t uLen, StoredKey *pOut, std::string *pstrWhy);
// Encodes a key; the key must be one ParseKeyFile would take.
Bytes EncodeKeyFile(const StoredKey &key);

bool ParsePrivate(const u8 *pu1Data, size_t uLen, StoredPrivate *pOut);
Bytes EncodePrivate(const StoredPrivate &priv);

// CRC-32 (IEEE 802.3), as the header carries it.
u32 StoreCrc32(const u8 *pu1Data, size_t uLen, u32 u4Crc = 0);
// Recomputes the checksum of an encoded file in place (for writers and tests
// that change a field); false when the buffer is shorter than the header.
bool StoreReseal(Bytes *pFile);

} // namespace softtoken
