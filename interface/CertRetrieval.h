// Certificate and serial number retrieval: the exports GetCert and
// GetSignCertSerialNumber (TarnVorel.h).
#pragma once

#include "tarn/Types.h"

// Room the caller gives in pu1SerialNumber: the 20 octets a conforming
// certificate's serial number may have, and the 0x00 sign octet that the
// decoder keeps when the first of them has its top bit set.
constexpr u32 SERIAL_NUMBER_CAPACITY = 21;

// SlotReadCert into a buffer of CERT_CAPACITY bytes. A length the slot
// library reports beyond that is refused (TARN_ERROR_TOO_LONG): the driver
// would dump, decode, check and hand on bytes the buffer does not hold.
u32 ReadSlotCert(u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen);

// A decoded serial number of u4SerialLen bytes (least significant byte
// first, as the decoder gives it) into the caller's SERIAL_NUMBER_CAPACITY
// bytes: 0, or TARN_ERROR_TOO_LONG with nothing written.
u32 CopySerialNumber(const u8 *pu1Serial, u32 u4SerialLen, u8 *pu1SerialNumber, int *piSerialNumberLen);
