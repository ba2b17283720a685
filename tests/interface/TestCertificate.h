// X.509 v3 certificates made in the test for a key it holds: the public key
// bits are the caller's, the signature is arbitrary (the platform's decoder
// does not check it).
#pragma once

#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

#include "slot/SlotRecords.h"
#include "tarn/Types.h"

enum class TestKeyAlg { Rsa, Sm2 };

// The subject public key bits of a certificate for the slot library's public
// key block (RSA: the RSAPublicKey DER; SM2: 04 || X || Y), and its algorithm.
std::vector<u8> CertPubKeyBits(const BlkPubKey &blkPubKey);
TestKeyAlg AlgOf(const BlkPubKey &blkPubKey);

// DER certificate whose subject public key bit string holds vPublicKeyBits
// (RSA: the RSAPublicKey DER; SM2: 04 || X || Y).
std::vector<u8> BuildTestCertificate(TestKeyAlg alg, const std::vector<u8> &vPublicKeyBits,
                                     const std::string &strCommonName, u32 u4Serial = 0x1234);

// The same with the serial number's DER content octets as given (a leading
// 0x00 sign octet included) and a signature bit string of u4SignatureLen
// content bytes, which sets the certificate's size.
std::vector<u8> BuildTestCertificateWith(TestKeyAlg alg, const std::vector<u8> &vPublicKeyBits,
                                         const std::string &strCommonName, const std::vector<u8> &vSerialContent,
                                         u32 u4SignatureLen);

// A certificate of exactly u4TotalLen DER bytes (at least 600), made by
// sizing its signature.
std::vector<u8> BuildTestCertificateOfSize(TestKeyAlg alg, const std::vector<u8> &vPublicKeyBits,
                                           const std::string &strCommonName, u32 u4TotalLen);

// Base64 of the bytes in lines of uLineLen characters, each line after the
// first preceded by strSeparator (uLineLen 0: one line).
std::string Base64Text(const std::vector<u8> &vData, size_t uLineLen, const std::string &strSeparator);

// The platform's context for the DER certificate (null when it does not decode).
PCCERT_CONTEXT CreateTestCertContext(const std::vector<u8> &vCert);

// 04 || X || Y from the SM2 DER public key SEQUENCE { INTEGER X, INTEGER Y }
// (fixed-width integers, a 0x00 before a set top bit).
std::vector<u8> Sm2PointFromDer(const u8 *pu1Der, u32 u4DerLen);

// One DER element (tag, length octets, content) for the tests' own structures.
std::vector<u8> DerElement(u8 u1Tag, const std::vector<u8> &vContent);
