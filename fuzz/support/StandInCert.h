// The host build's stand-in for the platform's certificate decoder (crypt32).
// A "certificate" here is the few fields the driver reads of a decoded one,
// laid out plainly:
//   u8 name length, the subject's display name,
//   u16 (little-endian) key length, the subject public key bits,
//   u8 serial length, the serial number (least significant byte first);
// bytes after the last field are ignored, anything shorter does not decode.
// It lets the fuzz targets run what the driver does with a decoder's answers
// (names, keys and serial numbers of any length, certificates that do not
// decode) on certificates the slot library hands back; it does not cover
// X.509 decoding itself, which stays crypt32's.
#pragma once

#include <vector>

#include "tarn/Types.h"

struct StandInCert {
    const u8 *pu1Name = nullptr;
    u32 u4NameLen = 0;
    const u8 *pu1Key = nullptr;
    u32 u4KeyLen = 0;
    const u8 *pu1Serial = nullptr;
    u32 u4SerialLen = 0;
};

// False for bytes that do not decode.
bool DecodeStandInCert(const u8 *pu1Cert, u32 u4CertLen, StandInCert *pCert);

// The stand-in form of a certificate with these fields.
std::vector<u8> EncodeStandInCert(const u8 *pu1Name, u32 u4NameLen, const u8 *pu1Key, u32 u4KeyLen,
                                  const u8 *pu1Serial, u32 u4SerialLen);
