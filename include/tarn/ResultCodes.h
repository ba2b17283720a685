// Result codes, declared once. 0 is success everywhere.
#pragma once

#include "tarn/Types.h"

// Driver interface (shown in the leave messages; the exports reduce them to 1 / 0).
constexpr u32 TARN_OK                   = 0x00000000;
constexpr u32 TARN_ERROR_KEYID          = 0xE06F0000; // key identifier cannot be parsed
constexpr u32 TARN_ERROR_TARNID         = 0xE06F0001; // the key on the port does not carry the identifier
constexpr u32 TARN_ERROR_PARAM          = 0xE06F0002; // bad parameter, logged as "TARN_ERROR_PARAM"
constexpr u32 TARN_ERROR_KEYTYPE        = 0xE06F0003; // container key type differs from the identifier's algorithm
constexpr u32 TARN_ERROR_KEYLEN         = 0xE06F0004; // container key length differs from the identifier's
constexpr u32 TARN_ERROR_EXISTFLAG      = 0xE06F0005; // container presence bits not as required
constexpr u32 TARN_ERROR_NO_CONTAINER   = 0xE06F0006; // no container with the wanted index or algorithm
constexpr u32 TARN_ERROR_CERT_CONTAINER = 0xE06F0008; // no container matches the certificate, or not the indexed one
constexpr u32 TARN_ERROR_SETUP          = 0xFFFFFFFF; // set-up failure of Initialize; certificate not decodable

// Codes the driver chose where the behaviour leaves them open (docs/ResultCodes.md).
constexpr u32 TARN_ERROR_SLOT_NOT_LOADED = 0xE06F0010; // a slot entry was called before the slot library's table was filled
constexpr u32 TARN_ERROR_CONTAINER_LIMIT = 0xE06F0011; // the wanted container was not reached after 8 creations, or can never be (index '/')
constexpr u32 TARN_ERROR_TOO_LONG        = 0xE06F0012; // input would overrun a fixed work area of the call
constexpr u32 TARN_ERROR_KEY_MATERIAL   = 0xE06F0013; // encryption key material does not have the envelope's form

// Toolkit and messaging (family 0xE060xxxx).
constexpr u32 TARN_E_WAIT_FAILED       = 0xE0600001; // wait failed or timed out
constexpr u32 TARN_E_OUT_OF_MEMORY     = 0xE0600002;
constexpr u32 TARN_E_MALFORMED         = 0xE0600003; // malformed data
constexpr u32 TARN_E_PAYLOAD_TOO_LARGE = 0xE0600004;
constexpr u32 TARN_E_BUFFER_TOO_SMALL  = 0xE0600005; // output buffer too small
constexpr u32 TARN_E_INVALID_ARG       = 0xE0600007;
constexpr u32 TARN_E_OFFSET_OUTSIDE    = 0xE0600009; // offset outside a shared-memory area
constexpr u32 TARN_E_PAST_END          = 0xE060000A; // data past its end
constexpr u32 TARN_E_NO_SESSION        = 0xE060000C; // session not in the table

// Codes the toolkit chose where the behaviour leaves them open (docs/Integration.md).
constexpr u32 TARN_E_RANDOM_FAILED     = 0xE0600010; // the platform's random source kept failing
