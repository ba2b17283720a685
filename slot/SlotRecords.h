// Binary records exchanged with the slot library. The caller provides the
// storage; the slot library fills or reads it. Opaque bytes belong to the
// slot library: the driver only reserves room for them.
#pragma once

#include <cstddef>

#include "tarn/Types.h"

// keySpec: which key of a container.
constexpr u32 KEYSPEC_EXCHANGE  = 1;
constexpr u32 KEYSPEC_SIGNATURE = 2;

// algId of SlotGenKeyPair, also the driver's u4AsymAlgId.
constexpr u32 ALG_RSA = 1;
constexpr u32 ALG_SM2 = 2;

// Hash identifiers of SlotCreateHash.
constexpr u32 HASH_MD5    = 0x80000001;
constexpr u32 HASH_SHA1   = 0x80000002;
constexpr u32 HASH_SHA256 = 0x80000003;
constexpr u32 HASH_SHA384 = 0x80000004;
constexpr u32 HASH_SHA512 = 0x80000005;
constexpr u32 HASH_SM3    = 0x80000006;

// PIN types of SlotVerifyPin.
constexpr u32 PIN_TYPE_USER        = 1;
constexpr u32 PIN_TYPE_DEVICE_AUTH = 3;

// Operation codes of SlotSetKeyOperation.
constexpr u32 KEYOP_GENERATE = 5;
constexpr u32 KEYOP_IMPORT   = 9;
constexpr u32 KEYOP_VERIFY   = 10;

// Event types of the key-event callback.
constexpr u32 KEY_EVENT_INSERTED = 1;
constexpr u32 KEY_EVENT_REMOVED  = 2;

// Presence bits of BlkKeyAttr::m_u4ExistFlag.
constexpr u32 EXIST_KEYPAIR_LOW = 1;
constexpr u32 EXIST_KEYPAIR     = 2;
constexpr u32 EXIST_CERT        = 4;

// Capability bits of BlkTokenInfo.
constexpr u32 TOKEN_CAP_SM2_C1C3C2   = 0x01000000;
constexpr u32 TOKEN_CAP_TEST_KEYPAIR = 0x02000000;

// Container flag that marks a placeholder container.
constexpr u32 CONTAINER_FLAG_PLACEHOLDER = 0x33;

constexpr u32 SLOT_ID_MIN = 1;
constexpr u32 SLOT_ID_MAX = 16;
constexpr u32 TARN_ID_MAX_LEN = 32;       // SlotGetTarnId capacity
constexpr u32 SLOT_LIST_CAPACITY = 32;    // SlotGetSlotList
constexpr u32 CONTAINER_LIST_CAPACITY = 32; // SlotEnumContainers
constexpr u32 CERT_CAPACITY = 4096;       // SlotReadCert
constexpr u32 CHALLENGE_CAPACITY = 32;    // SlotGetChallenge

struct BlkKeyAttr {
    u32 m_u4ExistFlag;  // low three bits used: 1|2 key pair, 4 certificate
    u32 m_u4KeyType;    // 0 = RSA, 1 = SM2 (algId - 1)
    u32 m_u4ModBits;    // 1024, 2048 (RSA); 256 (SM2)
    u8  m_au1Opaque[16];
};
static_assert(sizeof(BlkKeyAttr) == 28, "BlkKeyAttr layout");
static_assert(offsetof(BlkKeyAttr, m_u4ExistFlag) == 0, "BlkKeyAttr layout");
static_assert(offsetof(BlkKeyAttr, m_u4KeyType) == 4, "BlkKeyAttr layout");
static_assert(offsetof(BlkKeyAttr, m_u4ModBits) == 8, "BlkKeyAttr layout");

struct BlkCntInfo {
    u8  m_au1Opaque0[72];
    u8  m_u1CntNumber;      // container index + 1
    u8  m_au1Opaque73[3];
    BlkKeyAttr m_blkAttrSign;
    BlkKeyAttr m_blkAttrExch;
    u8  m_au1Opaque132[4];
};
static_assert(sizeof(BlkCntInfo) == 136, "BlkCntInfo layout");
static_assert(offsetof(BlkCntInfo, m_u1CntNumber) == 72, "BlkCntInfo layout");
static_assert(offsetof(BlkCntInfo, m_blkAttrSign) == 76, "BlkCntInfo layout");
static_assert(offsetof(BlkCntInfo, m_blkAttrExch) == 104, "BlkCntInfo layout");

constexpr u32 BLK_PUBKEY_FIELD = 256;     // RSA exponent and modulus fields
constexpr u32 BLK_PUBKEY_SM2_FIELD = 32;  // SM2 coordinate fields

struct BlkPubKeyRsa {
    u32 m_u4ExpLen;
    u8  m_au1Exp[BLK_PUBKEY_FIELD];   // big-endian, from the first byte
    u8  m_au1Mod[BLK_PUBKEY_FIELD];   // big-endian, m_u4ModLen bytes from the first byte
};
struct BlkPubKeySm2 {
    u8 m_au1X[BLK_PUBKEY_SM2_FIELD];
    u8 m_au1Y[BLK_PUBKEY_SM2_FIELD];
};
struct BlkPubKey {
    u32 m_u4AlgId;          // 1 = RSA, 2 = SM2
    u32 m_u4ModLen;         // RSA modulus bytes (128, 256); SM2 coordinate bytes (32)
    union {
        BlkPubKeyRsa m_rsa;
        BlkPubKeySm2 m_sm2;
    };
    u8  m_au1Opaque[892];
};
static_assert(sizeof(BlkPubKey) == 1416, "BlkPubKey layout");
static_assert(offsetof(BlkPubKey, m_u4ModLen) == 4, "BlkPubKey layout");
static_assert(offsetof(BlkPubKey, m_rsa) + offsetof(BlkPubKeyRsa, m_u4ExpLen) == 8, "BlkPubKey layout");
static_assert(offsetof(BlkPubKey, m_rsa) + offsetof(BlkPubKeyRsa, m_au1Exp) == 12, "BlkPubKey layout");
static_assert(offsetof(BlkPubKey, m_rsa) + offsetof(BlkPubKeyRsa, m_au1Mod) == 268, "BlkPubKey layout");
static_assert(offsetof(BlkPubKey, m_sm2) + offsetof(BlkPubKeySm2, m_au1X) == 8, "BlkPubKey layout");
static_assert(offsetof(BlkPubKey, m_sm2) + offsetof(BlkPubKeySm2, m_au1Y) == 40, "BlkPubKey layout");
static_assert(offsetof(BlkPubKey, m_au1Opaque) == 524, "BlkPubKey layout");

struct BlkHashSup {
    u32 m_u4Md5, m_u4Sha1, m_u4Sha256, m_u4Sha384, m_u4Sha512, m_u4Sm3; // nonzero = supported
    u8  m_au1Opaque[40];
};
static_assert(sizeof(BlkHashSup) == 64, "BlkHashSup layout");
static_assert(offsetof(BlkHashSup, m_u4Md5) == 0, "BlkHashSup layout");
static_assert(offsetof(BlkHashSup, m_u4Sha1) == 4, "BlkHashSup layout");
static_assert(offsetof(BlkHashSup, m_u4Sha256) == 8, "BlkHashSup layout");
static_assert(offsetof(BlkHashSup, m_u4Sha384) == 12, "BlkHashSup layout");
static_assert(offsetof(BlkHashSup, m_u4Sha512) == 16, "BlkHashSup layout");
static_assert(offsetof(BlkHashSup, m_u4Sm3) == 20, "BlkHashSup layout");

struct BlkDevInfo {
    u8  m_au1Opaque0[4];
    BlkHashSup m_blkHashSupRsa1024;
    BlkHashSup m_blkHashSupRsa2048;
    BlkHashSup m_blkHashSupSm2;
    u32 m_u4DeviceNumber;   // most significant byte first in the device authentication
    u8  m_au1Opaque200[6];
    u8  m_u1KeyUsageSupport; // 1 = key usage supported
    u8  m_au1Opaque207[309];
};
static_assert(sizeof(BlkDevInfo) == 516, "BlkDevInfo layout");
static_assert(offsetof(BlkDevInfo, m_blkHashSupRsa1024) == 4, "BlkDevInfo layout");
static_assert(offsetof(BlkDevInfo, m_blkHashSupRsa2048) == 68, "BlkDevInfo layout");
static_assert(offsetof(BlkDevInfo, m_blkHashSupSm2) == 132, "BlkDevInfo layout");
static_assert(offsetof(BlkDevInfo, m_u4DeviceNumber) == 196, "BlkDevInfo layout");
static_assert(offsetof(BlkDevInfo, m_u1KeyUsageSupport) == 206, "BlkDevInfo layout");

struct BlkTokenInfo {
    u8  m_au1Opaque0[128];
    u32 m_u4Capability;
    u8  m_au1Opaque132[260];
};
static_assert(sizeof(BlkTokenInfo) == 392, "BlkTokenInfo layout");
static_assert(offsetof(BlkTokenInfo, m_u4Capability) == 128, "BlkTokenInfo layout");

// Third argument of SlotImportKeyPair.
constexpr u32 ENVELOPE_KIND_SM2 = 0;
constexpr u32 ENVELOPE_KIND_RSA = 1;
constexpr u32 ENVELOPE_FLAG_HOST_WRAPPED = 0;   // RSA-1024: session key wrapped on the host
constexpr u32 ENVELOPE_FLAG_AUTHORITY    = 1;   // RSA-2048: the authority's envelope
constexpr u32 ENVELOPE_FLAG_SM2          = 0x80;

struct BlkKeyPairEnvelope {
    u32 m_u4Kind;
    u32 m_u4Flag;
    const u8 *m_pu1First;
    u32 m_u4FirstLen;
    const u8 *m_pu1Second;
    u32 m_u4SecondLen;
};
// The record crosses the interface of a 32-bit library: pointers are 4 bytes there.
static_assert(sizeof(void *) != 4 || sizeof(BlkKeyPairEnvelope) == 24, "BlkKeyPairEnvelope layout");
static_assert(offsetof(BlkKeyPairEnvelope, m_u4Kind) == 0, "BlkKeyPairEnvelope layout");
static_assert(offsetof(BlkKeyPairEnvelope, m_u4Flag) == 4, "BlkKeyPairEnvelope layout");
static_assert(offsetof(BlkKeyPairEnvelope, m_pu1First) == 8, "BlkKeyPairEnvelope layout");
static_assert(sizeof(void *) != 4 || offsetof(BlkKeyPairEnvelope, m_u4FirstLen) == 12, "BlkKeyPairEnvelope layout");
static_assert(sizeof(void *) != 4 || offsetof(BlkKeyPairEnvelope, m_pu1Second) == 16, "BlkKeyPairEnvelope layout");
static_assert(sizeof(void *) != 4 || offsetof(BlkKeyPairEnvelope, m_u4SecondLen) == 20, "BlkKeyPairEnvelope layout");
