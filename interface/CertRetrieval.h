// Certificate and serial number retrieval: the exports GetCert and
// GetSignCertSerialNumber (TarnVorel.h).
#pragma once

#include "tarn/Types.h"

// Room the caller gives in pu1SerialNumber: the 20 octets a conforming
// certificate's serial number may have, and the 0x00 sign octet that the
// decoder keeps when the first of them has its top bit set.
constexpr u32 SERIAL_NUMBER_CAPACITY = 21;
