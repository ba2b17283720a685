// Writes what the host's OpenSSL checks (keys_host_check.sh): an SM2 public key
// and a signature made through the real DLL over e = SM3(Z || M), and the DER
// public keys GenerateKeyPairs returns.
#include <windows.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DllFixture.h"
#include "TestCertificate.h"
#include "TestKeyMaterial.h"
#include "interface/PrivateKeyOps.h"

namespace {

// Sixteen characters; the test appends a two-character suffix to form the id of each key pair it
// asks for. The token takes the key by slot, 2, while the exports address it by port, 1.
constexpr char kTarnId[] = "QUILLONKEY0000HC";
constexpr u32 kSlot = 2;
constexpr int kPort = 1;
constexpr char kSm2Id[] = "1234567812345678";

// The result of CreateDirectoryA is ignored because the folder may exist from an earlier run. If
// it cannot be created, the stream in WriteFile fails to open and the assertion there reports it.
std::string OutputFolder()
{
    std::string strFolder = ProgramFolder() + "keys_host_check\\";
    CreateDirectoryA(strFolder.c_str(), nullptr);
    return strFolder;
}

// Binary mode keeps a 0x0A byte in DER data from growing into CR LF. A failed assertion returns
// from this helper only: the test is marked failed but goes on to the next file.
void WriteFile(const std::string &strName, const std::vector<u8> &vData)
{
    std::ofstream out(OutputFolder() + strName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(vData.data()), static_cast<std::streamsize>(vData.size()));
    ASSERT_TRUE(out.good()) << strName;
}

std::string Base64(const std::vector<u8> &vData)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < vData.size(); i += 3) {
        // Three bytes fill 24 bits, read out six at a time from the top. A single 0x4D becomes
        // 0x4D0000, giving indices 19 and 16, then padding: "TQ==".
        u32 u4 = static_cast<u32>(vData[i]) << 16;
        if (i + 1 < vData.size()) u4 |= static_cast<u32>(vData[i + 1]) << 8;
        if (i + 2 < vData.size()) u4 |= vData[i + 2];
        s += kAlphabet[u4 >> 18 & 63];
        s += kAlphabet[u4 >> 12 & 63];
        s += i + 1 < vData.size() ? kAlphabet[u4 >> 6 & 63] : '=';
        s += i + 2 < vData.size() ? kAlphabet[u4 & 63] : '=';
    }
    return s;
}

// SubjectPublicKeyInfo { id-ecPublicKey, sm2 } with the uncompressed point, as PEM.
std::vector<u8> Sm2PublicKeyPem(const std::vector<u8> &vPoint)
{
    const std::vector<u8> vAlg = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                  0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
    // A BIT STRING starts with its count of unused bits, zero here, so a 65-byte point makes 66
    // content bytes.
    std::vector<u8> vBits{0x00};
    vBits.insert(vBits.end(), vPoint.begin(), vPoint.end());
    std::vector<u8> vSpki = vAlg;
    const std::vector<u8> vBitString = DerElement(0x03, vBits);
    vSpki.insert(vSpki.end(), vBitString.begin(), vBitString.end());
    const std::string strBody = Base64(DerElement(0x30, vSpki));
    std::string strPem = "-----BEGIN PUBLIC KEY-----\n";
    // PEM lines hold 64 characters; substr shortens the last one by itself.
    for (size_t i = 0; i < strBody.size(); i += 64) {
        strPem += strBody.substr(i, 64) + "\n";
    }
    strPem += "-----END PUBLIC KEY-----\n";
    return std::vector<u8>(strPem.begin(), strPem.end());
}

class KeysHostFiles : public DllFixture {};

TEST_F(KeysHostFiles, WritesTheSm2SignatureAndTheDerPublicKeys)
{
    InitGcrypt();
    StartDriver();
    ASSERT_EQ(0u, m_token.InsertDefaultKey(kSlot, kTarnId));

    std::array<u8, 300> au1Sign{}, au1Temp{};
    int iSignLen = 0, iTempLen = 0;
    const std::string strSm2KeyId = std::string(kTarnId) + "0E";
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strSm2KeyId.c_str(), kPort, au1Sign.data(), &iSignLen, 1024, au1Temp.data(),
                                           &iTempLen));
    const std::vector<u8> vSm2Der(au1Sign.begin(), au1Sign.begin() + iSignLen);
    WriteFile("sm2_pub_driver.der", vSm2Der);
    const std::vector<u8> vPoint = Sm2PointFromDer(vSm2Der.data(), static_cast<u32>(vSm2Der.size()));
    // One format byte, then 32 bytes each of X and Y; the fixed offsets used below rely on this
    // length.
    ASSERT_EQ(65u, vPoint.size());
    WriteFile("sm2_pub.pem", Sm2PublicKeyPem(vPoint));

    const std::string strMessage = "certificate request of QUILLONKEY0000HC";
    const std::vector<u8> vMessage(strMessage.begin(), strMessage.end());
    WriteFile("sm2_msg.bin", vMessage);
    const std::vector<u8> vX(vPoint.begin() + 1, vPoint.begin() + 33);
    const std::vector<u8> vY(vPoint.begin() + 33, vPoint.end());
    // Z mixes the id and the public key into the digest, so a verifier must use the same id to
    // reach the same e. The DLL receives only these 32 bytes, not the message.
    const std::vector<u8> vE = Sm2SignatureDigest(vX, vY, kSm2Id, vMessage);

    std::array<u8, SM2_OUTPUT_CAPACITY> au1Sig{};
    int iSigLen = 0;
    ASSERT_EQ(1, m_dll.pfnDoWithSM2PrivateKey4Sign(strSm2KeyId.c_str(), kPort, vE.data(), 32, au1Sig.data(), &iSigLen));
    const std::vector<u8> vSig(au1Sig.begin(), au1Sig.begin() + iSigLen);
    WriteFile("sm2_sig_driver.der", vSig);
    // OpenSSL rejects an INTEGER with a superfluous leading zero, which the
    // driver's fixed-width form carries when r or s is shorter than 32 bytes.
    DerInteger r, s;
    ASSERT_TRUE(ParseDerIntegerPair(vSig, &r, &s));
    // Only the encoding changes: r and s keep their values, so the signature stays valid. A
    // magnitude starting at 0x80 or above still needs one zero byte in front to read as positive.
    std::vector<u8> vMinimal = MinimalDerInteger(r.Magnitude());
    const std::vector<u8> vS = MinimalDerInteger(s.Magnitude());
    vMinimal.insert(vMinimal.end(), vS.begin(), vS.end());
    WriteFile("sm2_sig.der", DerElement(0x30, vMinimal));

    // An RSA-2048 double key with a 1024-bit temporary key: both DER forms.
    const std::string strRsaKeyId = std::string(kTarnId) + "1D";
    ASSERT_EQ(1, m_dll.pfnGenerateKeyPairs(strRsaKeyId.c_str(), kPort, au1Sign.data(), &iSignLen, 1024,
                                           au1Temp.data(), &iTempLen));
    // The buffers are reused from the SM2 call, so the returned lengths must cut off whatever
    // older bytes lie behind the new keys.
    WriteFile("rsa2048_pub.der", std::vector<u8>(au1Sign.begin(), au1Sign.begin() + iSignLen));
    WriteFile("rsa1024_temp_pub.der", std::vector<u8>(au1Temp.begin(), au1Temp.begin() + iTempLen));
}

} // namespace
