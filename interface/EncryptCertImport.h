// Encryption certificate and key pair import (the export
// ImportEncryptCertAndPrivateKey, TarnVorel.h): the authority's key material
// brought into the slot library's key-pair envelope, imported as the
// container's exchange key pair, and the certificate stored with it.
#pragma once

#include "interface/KeyMaterialWalk.h"
#include "tarn/Types.h"

// Work areas of one import; their sizes are the limits of the call.
constexpr u32 SESSION_KEY_LEN = 24;             // three-key TDEA
constexpr u32 PADDED_KEY_CAPACITY = 2048;       // RSA-1024 key material after PKCS #5 padding
constexpr u32 RSA1024_MATERIAL_MAX = PADDED_KEY_CAPACITY - 1; // padding adds 1 to 8 bytes
constexpr u32 SESSION_WRAP_BLOCK = 128;         // type-2 block around the session key (1024-bit modulus)
