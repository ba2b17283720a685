// The container finders every key operation starts with, after the key
// identifier has been split (interface/KeyIdParse.h): those that read the
// slot library's answers alone (interface/ContainerFinders.h), and the one
// that starts from a certificate the platform decoded.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include "interface/ContainerFinders.h"
#include "interface/KeyIdParse.h"
#include "interface/TextEnd.h"
#include "slot/SlotRecords.h"
#include "tarn/Types.h"

// The container whose keySpec key equals the certificate's subject public key.
// Takes the certificate context over and frees it before returning, on every
// path. 0, TARN_ERROR_CERT_CONTAINER, or the slot library's code.
u32 Cert2SlotCntId(u32 u4SlotId, u32 u4KeySpec, PCCERT_CONTEXT pCertContext, u32 *pu4CntId,
                   BlkCntInfo *pblkCntInfo);
