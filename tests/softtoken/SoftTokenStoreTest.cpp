// The token's store through the token's ABI: what an enrolment leaves on a
// key is there after a restart, private halves and the PIN are never on disk
// in the clear, every retry-counter change is on disk before its answer, and
// an unfinished write leaves the earlier state.
#include "SoftTokenDeviceResponse.h"
#include "SoftTokenStoreFixture.h"

#include <array>

namespace {

constexpr u32 SIGN_USAGE = 5;

// Not a real certificate, only bytes that are easy to tell apart, under the 0x30 with which a DER
// sequence begins. Seed 0x11 gives 0x30, 0x18, 0x1F and so on. uLen must be at least 1, because
// the first byte is always written.
Bytes FakeCert(u8 u1Seed, size_t uLen)
{
    Bytes cert(uLen);
    for (size_t i = 0; i < uLen; ++i)
        cert[i] = static_cast<u8>(u1Seed + i * 7);
    cert[0] = 0x30;
    return cert;
}

// A key as the driver leaves it after an enrolment: container 1 with an
// RSA-1024 signature pair and its certificate, container 2 with an SM2
// signature pair and an imported SM2 exchange pair of known scalar.
struct Enrolled {
    u32 au4Cnt[2] = {};
    BlkPubKey aPub[3];          // RSA signature, SM2 signature, SM2 exchange
    Bytes certRsa;
    Bytes certExch;
    Bytes scalar;               // the imported exchange key's private scalar
};

// What must be the same before and after a restart. The container id is left out: the tests ask
// for the ids anew once the token is back.
struct ContainerView {
    u32 u4Number;
    std::string name;
    u32 u4Flag;
    u32 u4SignExist;
    u32 u4ExchExist;
};

class SoftTokenStoreEnrolTest : public SoftTokenStoreTest {
protected:
    // The token does not hand out private halves, so a test that looks for one on disk has to make
    // the key itself and import it.
    static Bytes KnownScalar()
    {
        OracleInit();
        gcry_sexp_t spec = nullptr, pair = nullptr;
        gcry_sexp_new(&spec, "(genkey (ecc (curve sm2p256v1)))", 0, 1);
        Bytes scalar;
        // Draws again until the scalar has its full 32 bytes and no leading zero, so that it can
        // be compared and searched for byte by byte. About one key in 256 begins with a zero byte.
        // Each turn releases the pair of the turn before; releasing the null of the first turn
        // does nothing.
        do {
            gcry_sexp_release(pair);
            gcry_pk_genkey(&pair, spec);
            scalar = OracleSexpBytes(pair, "d");
        } while (scalar.size() != 32 || scalar[0] == 0);
        gcry_sexp_release(spec);
        gcry_sexp_release(pair);
        return scalar;
    }

    // The order matters: the login comes before the token is changed, the SM2 signature pair
    // exists before the import because the envelope is encrypted to its public key, and each
    // certificate is written after its pair is there. The result goes out through a pointer
    // because gtest's ASSERT macros need a function that returns void.
    static void Enrol(u32 u4SlotId, Enrolled *pOut)
    {
        Insert(u4SlotId);
        ASSERT_EQ(Login(u4SlotId), SOFT_OK);
        pOut->au4Cnt[0] = NewContainer(u4SlotId, "rsa-enrol");
        pOut->au4Cnt[1] = NewContainer(u4SlotId, "sm2-enrol");
        // Gives one container a flag of its own, so that the comparison after a restart is not
        // just between defaults.
        ASSERT_EQ(T().SlotSetContainerFlag(pOut->au4Cnt[1], CONTAINER_FLAG_PLACEHOLDER), SOFT_OK);
        ASSERT_EQ(T().SlotGenKeyPair(pOut->au4Cnt[0], KEYSPEC_SIGNATURE, ALG_RSA, 1024, SIGN_USAGE), SOFT_OK);
        ASSERT_EQ(T().SlotGenKeyPair(pOut->au4Cnt[1], KEYSPEC_SIGNATURE, ALG_SM2, 256, SIGN_USAGE), SOFT_OK);
        ASSERT_EQ(T().SlotExportPublicKey(pOut->au4Cnt[0], KEYSPEC_SIGNATURE, &pOut->aPub[0]), SOFT_OK);
        ASSERT_EQ(T().SlotExportPublicKey(pOut->au4Cnt[1], KEYSPEC_SIGNATURE, &pOut->aPub[1]), SOFT_OK);
        pOut->scalar = KnownScalar();
        // Starts as an error so that the loop runs at least once. Each try encrypts the same
        // scalar afresh, and the first success ends the loop.
        u32 u4Result = SOFT_E_CRYPTO;
        for (int i = 0; i < OracleSm2Tries && u4Result != SOFT_OK; ++i) {
            Bytes cipher = OracleSm2Encrypt(pOut->aPub[1], pOut->scalar, false);
            BlkKeyPairEnvelope env = {ENVELOPE_KIND_SM2, ENVELOPE_FLAG_SM2, nullptr, 0, cipher.data(),
                                      static_cast<u32>(cipher.size())};
            // KEYSPEC_SIGNATURE names the pair that opens the envelope, not the place of the
            // imported one. The imported pair becomes the container's exchange pair, as the export
            // below shows.
            u4Result = T().SlotImportKeyPair(pOut->au4Cnt[1], KEYSPEC_SIGNATURE, &env, 0);
        }
        ASSERT_EQ(u4Result, SOFT_OK);
        ASSERT_EQ(T().SlotExportPublicKey(pOut->au4Cnt[1], KEYSPEC_EXCHANGE, &pOut->aPub[2]), SOFT_OK);
        // The certificates differ in seed and length, so one returned in the other's place is
        // noticed.
        pOut->certRsa = FakeCert(0x11, 900);
        pOut->certExch = FakeCert(0x22, 700);
        ASSERT_EQ(T().SlotWriteCert(pOut->au4Cnt[0], KEYSPEC_SIGNATURE, pOut->certRsa.data(),
                                    static_cast<u32>(pOut->certRsa.size())), SOFT_OK);
        ASSERT_EQ(T().SlotWriteCert(pOut->au4Cnt[1], KEYSPEC_EXCHANGE, pOut->certExch.data(),
                                    static_cast<u32>(pOut->certExch.size())), SOFT_OK);
    }

    static ContainerView View(u32 u4CntId)
    {
        BlkCntInfo info = Info(u4CntId);
        ContainerView v;
        v.u4Number = info.m_u1CntNumber;
        v.name = reinterpret_cast<const char *>(info.m_au1Opaque0);
        // The flag lies 64 bytes into the opaque field, behind the name. It is copied out because
        // the bytes need not be aligned for a u32.
        std::memcpy(&v.u4Flag, info.m_au1Opaque0 + 64, sizeof(u32));
        v.u4SignExist = info.m_blkAttrSign.m_u4ExistFlag;
        v.u4ExchExist = info.m_blkAttrExch.m_u4ExistFlag;
        return v;
    }

    static Bytes Cert(u32 u4CntId, u32 u4KeySpec)
    {
        // Offers the full capacity and then cuts the buffer to the length the token reports, so
        // the comparison with the written certificate also checks the length.
        Bytes cert(CERT_CAPACITY);
        u32 u4Len = CERT_CAPACITY;
        EXPECT_EQ(T().SlotReadCert(u4CntId, u4KeySpec, cert.data(), &u4Len), SOFT_OK);
        cert.resize(u4Len);
        return cert;
    }

    // The private half works: its signature verifies with the public half.
    static void ExpectSignsFor(u32 u4SlotId, u32 u4CntId, u32 u4KeySpec, const BlkPubKey &pub)
    {
        // The user must be logged in on the slot, or signing is refused. The digest is set
        // directly, without hashing data, so the same steps serve RSA and SM2 keys.
        u32 u4Hash = 0;
        ASSERT_EQ(T().SlotCreateHash(u4SlotId, HASH_SHA256, &u4Hash), SOFT_OK);
        u8 au1Digest[32];
        for (u32 i = 0; i < 32; ++i)
            au1Digest[i] = static_cast<u8>(i * 3 + 1);
        ASSERT_EQ(T().SlotSetHashValue(u4Hash, au1Digest), SOFT_OK);
        // Room for either kind: an RSA-1024 signature has 128 bytes, an SM2 one 64.
        std::array<u8, 512> sig{};
        u32 u4Len = static_cast<u32>(sig.size());
        ASSERT_EQ(T().SlotSignHash(u4CntId, u4KeySpec, u4Hash, sig.data(), &u4Len), SOFT_OK);
        EXPECT_EQ(T().SlotVerifySignature(u4SlotId, &pub, u4Hash, sig.data(), u4Len), SOFT_OK);
        T().SlotDestroyHash(u4Hash);
    }
};

TEST_F(SoftTokenStoreEnrolTest, EnrolledKeyIsBackAfterRestartWithContainersCertificatesKeysAndCounter)
{
    Enrolled e;
    Enrol(2, &e);
    Insert(5);
    // The second key is there for its counter alone: two wrong tries take it from 10 to 8, while
    // slot 2 stays at 10. A reset at restart or a mix-up of the slots would show.
    ASSERT_EQ(Login(5, "wrong"), SOFT_E_PIN_INCORRECT);
    ASSERT_EQ(Login(5, "wrong"), SOFT_E_PIN_INCORRECT);
    // Has to be taken before the restart, in the order in which the containers were made; the loop
    // below pairs the entries by index.
    std::vector<ContainerView> before;
    for (u32 u4Cnt : e.au4Cnt)
        before.push_back(View(u4Cnt));

    Restart();

    EXPECT_EQ(C().PinRetries(5), 8u) << "the tries used before the restart";
    EXPECT_EQ(C().PinRetries(2), 10u);
    std::vector<u32> ids = Containers(2);
    ASSERT_EQ(ids.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ContainerView v = View(ids[i]);
        EXPECT_EQ(v.u4Number, before[i].u4Number);
        EXPECT_EQ(v.name, before[i].name);
        EXPECT_EQ(v.u4Flag, before[i].u4Flag);
        EXPECT_EQ(v.u4SignExist, before[i].u4SignExist);
        EXPECT_EQ(v.u4ExchExist, before[i].u4ExchExist);
    }
    // Key spec and container for each entry of e.aPub, in the same order. The second container
    // appears twice because it holds both SM2 pairs.
    const u32 au4Spec[3] = {KEYSPEC_SIGNATURE, KEYSPEC_SIGNATURE, KEYSPEC_EXCHANGE};
    const u32 au4CntOf[3] = {ids[0], ids[1], ids[1]};
    for (u32 i = 0; i < 3; ++i) {
        BlkPubKey pub;
        ASSERT_EQ(T().SlotExportPublicKey(au4CntOf[i], au4Spec[i], &pub), SOFT_OK);
        // Compares the whole structure, including the parts that this key's algorithm does not
        // use.
        EXPECT_EQ(std::memcmp(&pub, &e.aPub[i], sizeof(pub)), 0) << "public key " << i;
    }
    EXPECT_EQ(Cert(ids[0], KEYSPEC_SIGNATURE), e.certRsa);
    EXPECT_EQ(Cert(ids[1], KEYSPEC_EXCHANGE), e.certExch);
    u32 u4Len = CERT_CAPACITY;
    u8 au1None[16];
    // This container got a certificate for its exchange pair only. The signature side must still
    // say that it has none, and not answer with the other one.
    EXPECT_EQ(T().SlotReadCert(ids[1], KEYSPEC_SIGNATURE, au1None, &u4Len), SOFT_E_NO_CERT);

    // A restart ends the login, and the private halves are the ones enrolled.
    u32 u4Hash = 0;
    ASSERT_EQ(T().SlotCreateHash(2, HASH_SHA256, &u4Hash), SOFT_OK);
    EXPECT_EQ(T().SlotSignHash(ids[0], KEYSPEC_SIGNATURE, u4Hash, au1None, &u4Len), SOFT_E_NOT_LOGGED_IN);
    ASSERT_EQ(Login(2), SOFT_OK);
    for (u32 i = 0; i < 3; ++i)
        ExpectSignsFor(2, au4CntOf[i], au4Spec[i], e.aPub[i]);
    // The loop above signs with each pair; this also uses the exchange pair for encryption, where
    // only the right private half gives the five bytes back.
    Bytes plain = {1, 2, 3, 4, 5};
    u8 au1Cipher[512];
    u32 u4CipherLen = sizeof(au1Cipher);
    ASSERT_EQ(T().SlotAsymEncrypt(ids[1], KEYSPEC_EXCHANGE, 1, plain.data(), 5, au1Cipher, &u4CipherLen), SOFT_OK);
    u8 au1Plain[64];
    u32 u4PlainLen = sizeof(au1Plain);
    ASSERT_EQ(T().SlotAsymDecrypt(ids[1], KEYSPEC_EXCHANGE, 1, au1Cipher, u4CipherLen, au1Plain, &u4PlainLen), SOFT_OK);
    EXPECT_EQ(Bytes(au1Plain, au1Plain + u4PlainLen), plain);
}

TEST_F(SoftTokenStoreEnrolTest, PrivateHalvesAreOnDiskOnlySealedForTheUser)
{
    Enrolled e;
    Enrol(1, &e);
    Bytes file = ReadWhole(KeyPath(1));
    ASSERT_FALSE(file.empty());
    // Sound only because the scalar has a full 32 bytes: a very short one could turn up in the
    // file by chance.
    EXPECT_FALSE(Contains(file, e.scalar)) << "the imported scalar is in the file in the clear";

    StoredKey key = Stored(1);
    ASSERT_EQ(key.containers.size(), 2u);
    // The SM2 exchange half opens with CryptUnprotectData to the scalar imported.
    Bytes plain;
    // The exchange pair was the imported one, so its plain scalar is known and can be compared
    // directly. The RSA key was made inside the token and needs the check by its modulus below.
    ASSERT_TRUE(OpenSealed(key.containers[1].exch.sealed, kTokenSealEntropy, &plain));
    StoredPrivate priv;
    ASSERT_TRUE(ParsePrivate(plain.data(), plain.size(), &priv));
    EXPECT_EQ(priv.d, e.scalar);
    // The RSA half opens to primes of the stored modulus, and none of d, p, q
    // is anywhere in the file.
    ASSERT_TRUE(OpenSealed(key.containers[0].sign.sealed, kTokenSealEntropy, &plain));
    ASSERT_TRUE(ParsePrivate(plain.data(), plain.size(), &priv));
    OracleInit();
    gcry_mpi_t p = OracleMpi(priv.p.data(), priv.p.size());
    gcry_mpi_t q = OracleMpi(priv.q.data(), priv.q.size());
    gcry_mpi_t n = OracleMpi(key.containers[0].sign.pubA.data(), key.containers[0].sign.pubA.size());
    gcry_mpi_t pq = gcry_mpi_new(0);
    // p * q = n ties the sealed primes to the public modulus stored beside them, without the
    // token's help.
    gcry_mpi_mul(pq, p, q);
    EXPECT_EQ(gcry_mpi_cmp(pq, n), 0) << "the sealed half is not the key of this modulus";
    gcry_mpi_release(p);
    gcry_mpi_release(q);
    gcry_mpi_release(n);
    gcry_mpi_release(pq);
    // priv holds the RSA values by now; the second ParsePrivate replaced the SM2 scalar.
    EXPECT_FALSE(Contains(file, priv.d));
    EXPECT_FALSE(Contains(file, priv.p));
    EXPECT_FALSE(Contains(file, priv.q));
    // Bound to the token's use: the same user's blob does not open without it.
    EXPECT_FALSE(OpenSealed(key.containers[0].sign.sealed, "", &plain));
}

TEST_F(SoftTokenStoreTest, PinIsKeptOnlyAsSaltedSlowVerifier)
{
    SoftKeyConfig cfg = Config(3);
    // 14 bytes are the 13 characters of the PIN and its closing NUL.
    std::memcpy(cfg.szUserPin, "4711-0815-Pin", 14);
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    Bytes file = ReadWhole(KeyPath(3));
    // Searches for the 13 characters without the NUL, so the PIN is also found where something
    // else follows it.
    EXPECT_FALSE(Contains(file, Bytes(cfg.szUserPin, cfg.szUserPin + 13))) << "the PIN is in the file";
    StoredKey key = Stored(3);
    ASSERT_TRUE(key.pin.bSet);
    EXPECT_EQ(key.pin.u4Kdf, PIN_KDF_PBKDF2_SHA256);
    EXPECT_EQ(key.pin.u4Iterations, 200000u);
    // The verifier is PBKDF2-SHA-256 of the PIN under the file's salt.
    OracleInit();
    u8 au1Hash[32];
    // Derived again with libgcrypt from the PIN, the stored salt and the stored count. A match
    // shows that the file holds what another implementation needs to check the PIN.
    ASSERT_EQ(gcry_kdf_derive(cfg.szUserPin, 13, GCRY_KDF_PBKDF2, GCRY_MD_SHA256, key.pin.au1Salt, 16,
                              key.pin.u4Iterations, 32, au1Hash), 0u);
    EXPECT_EQ(std::memcmp(au1Hash, key.pin.au1Hash, 32), 0);

    // A second key with the same PIN gets another salt.
    SoftKeyConfig cfg4 = Config(4);
    std::memcpy(cfg4.szUserPin, cfg.szUserPin, sizeof(cfg.szUserPin));
    ASSERT_EQ(C().InsertKey(&cfg4), SOFT_OK);
    // With equal salts, equal PINs would have equal verifiers, and two files side by side would
    // show it.
    EXPECT_NE(std::memcmp(Stored(4).pin.au1Salt, key.pin.au1Salt, 16), 0);

    // The loaded key knows its PIN only through the verifier.
    Restart();
    // The near misses catch a comparison that stops at the shorter length or leaves out the end of
    // the PIN.
    EXPECT_EQ(Login(3, "4711-0815-Pi"), SOFT_E_PIN_INCORRECT) << "a prefix";
    EXPECT_EQ(Login(3, "4711-0815-Pin!"), SOFT_E_PIN_INCORRECT) << "one more character";
    EXPECT_EQ(Login(3, ""), SOFT_E_PIN_INCORRECT) << "empty";
    EXPECT_EQ(Login(3, "4711-0815-Pin"), SOFT_OK);
}

TEST_F(SoftTokenStoreTest, EveryRetryCounterChangeIsOnDiskBeforeItsAnswer)
{
    SoftKeyConfig cfg = Config(1);
    // A small limit, so that the key is locked after a few tries. The stored counter goes 3, 2
    // after a wrong PIN, 3 after the right one, then 2, 1, 0.
    cfg.u4MaxPinRetries = 3;
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    EXPECT_EQ(Stored(1).u4PinRetries, 3u);
    ASSERT_EQ(Login(1, "bad"), SOFT_E_PIN_INCORRECT);
    EXPECT_EQ(Stored(1).u4PinRetries, 2u) << "read right after the wrong PIN's answer";
    ASSERT_EQ(Login(1), SOFT_OK);
    EXPECT_EQ(Stored(1).u4PinRetries, 3u) << "a right PIN's reset";
    // Runs for 2, 1 and 0. The counter is unsigned, so the step below 0 gives 0xFFFFFFFF and ends
    // the loop; a test for >= 0 would always hold. The try that uses up the last count is still
    // answered as a wrong PIN.
    for (u32 u4Left = 2; u4Left != 0xFFFFFFFF; --u4Left) {
        ASSERT_EQ(Login(1, "bad"), SOFT_E_PIN_INCORRECT);
        EXPECT_EQ(Stored(1).u4PinRetries, u4Left);
    }
    // Locked stays locked over a restart.
    Restart();
    EXPECT_EQ(C().PinRetries(1), 0u);
    // Even the right PIN is refused once the counter is 0, and the answer changes from incorrect
    // to locked.
    EXPECT_EQ(Login(1), SOFT_E_PIN_LOCKED);
}

TEST_F(SoftTokenStoreTest, WrongPinWhoseCountCannotBeStoredIsNotAnsweredAsWrongPin)
{
    Insert(1);
    C().InjectFault(SOFT_ENTRY_STORE_WRITE, SOFT_E_INJECTED, 1);
    EXPECT_EQ(Login(1, "bad"), SOFT_E_STORE_WRITE);
    EXPECT_EQ(C().PinRetries(1), 9u) << "the running token still counts the try";
    C().InjectFault(SOFT_ENTRY_STORE_WRITE, SOFT_E_INJECTED, 1);
    EXPECT_EQ(Login(1), SOFT_E_STORE_WRITE) << "a reset counter that is not stored is no login";
    C().InjectFault(SOFT_ENTRY_STORE_WRITE, SOFT_E_INJECTED, 1);
    u32 u4Cnt = 0;
    EXPECT_EQ(T().SlotCreateContainer(1, "c", &u4Cnt), SOFT_E_STORE_WRITE);
    EXPECT_TRUE(Containers(1).empty()) << "a container that is not stored is not made";
    EXPECT_EQ(Login(1), SOFT_OK);
    EXPECT_EQ(Stored(1).u4PinRetries, 10u);
}

TEST_F(SoftTokenStoreEnrolTest, UnfinishedWriteLeavesTheEarlierState)
{
    Enrolled e;
    Enrol(1, &e);
    Bytes before = ReadWhole(KeyPath(1));
    Bytes newCert = FakeCert(0x55, 1200);
    C().InjectFault(SOFT_ENTRY_STORE_WRITE, SOFT_E_INJECTED, 1);
    EXPECT_EQ(T().SlotWriteCert(e.au4Cnt[0], KEYSPEC_SIGNATURE, newCert.data(), static_cast<u32>(newCert.size())),
              SOFT_E_STORE_WRITE);
    EXPECT_TRUE(FileThere(KeyPath(1) + ".tmp")) << "the write stopped after its new file, as a crash there would";
    EXPECT_EQ(ReadWhole(KeyPath(1)), before) << "the key file was changed";

    Restart();
    EXPECT_FALSE(FileThere(KeyPath(1) + ".tmp"));
    EXPECT_NE(Report().find("slot01.key.tmp: left by an unfinished write"), std::string::npos) << Report();
    std::vector<u32> ids = Containers(1);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(Cert(ids[0], KEYSPEC_SIGNATURE), e.certRsa) << "the certificate before the failed write";

    // A leftover of any content is not read as the key.
    WriteWhole(KeyPath(1) + ".tmp", Bytes(40, 0xEE));
    Restart();
    ASSERT_EQ(Containers(1).size(), 2u);
    EXPECT_FALSE(FileThere(KeyPath(1) + ".tmp"));
}

TEST_F(SoftTokenStoreTest, RemovedKeyStaysStoredAndNewKeyReplacesIt)
{
    Insert(6);
    NewContainer(6, "first");
    // Removing takes the key out of its slot but leaves its file, as pulling out a real key would
    // leave its content.
    ASSERT_EQ(C().RemoveKey(6), SOFT_OK);
    EXPECT_EQ(Stored(6).containers.size(), 1u) << "removal is not deletion";
    Restart();
    EXPECT_EQ(Containers(6).size(), 1u) << "every stored key is present at start by default";
    ASSERT_EQ(C().RemoveKey(6), SOFT_OK);
    SoftKeyConfig cfg = Config(6);
    // A changed first identifier byte tells the new key from the old one in the file. The new key
    // must also start without the old container.
    cfg.au1TarnId[0] = 'N';
    ASSERT_EQ(C().InsertKey(&cfg), SOFT_OK);
    StoredKey key = Stored(6);
    EXPECT_EQ(key.au1TarnId[0], 'N');
    EXPECT_TRUE(key.containers.empty());
}

TEST_F(SoftTokenStoreTest, InsertionWhoseEventCannotBeQueuedLeavesTheStoreAsBefore)
{
    ASSERT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    C().InjectFault(SOFT_ENTRY_EVENT_QUEUE, SOFT_E_INJECTED, 1);
    ASSERT_EQ(C().InsertKey(&m_cfg1), SOFT_E_INTERNAL);
    EXPECT_FALSE(FileThere(KeyPath(1))) << "a key that was not inserted is stored";

    ASSERT_EQ(C().InsertKey(&m_cfg1), SOFT_OK);
    NewContainer(1, "kept aside");
    ASSERT_EQ(C().RemoveKey(1), SOFT_OK);
    SoftKeyConfig other = Config(1);
    other.au1TarnId[0] = 'X';
    C().InjectFault(SOFT_ENTRY_EVENT_QUEUE, SOFT_E_INJECTED, 1);
    ASSERT_EQ(C().InsertKey(&other), SOFT_E_INTERNAL);
    StoredKey key = Stored(1);
    EXPECT_EQ(key.au1TarnId[0], m_cfg1.au1TarnId[0]) << "the key kept aside lost its file";
    EXPECT_EQ(key.containers.size(), 1u);
}

TEST_F(SoftTokenStoreTest, InitialisationAndContainerChangesAreStored)
{
    Insert(1);
    NewContainer(1, "a");
    u32 u4Second = NewContainer(1, "b");
    ASSERT_EQ(Stored(1).containers.size(), 2u);
    // The file is read after each change while the token keeps running, which shows that a change
    // is stored at once and not just when the store is closed.
    ASSERT_EQ(T().SlotSetContainerFlag(u4Second, 7), SOFT_OK);
    EXPECT_EQ(Stored(1).containers[1].u4Flag, 7u);
    ASSERT_EQ(C().DeleteContainer(u4Second), SOFT_OK);
    EXPECT_EQ(Stored(1).containers.size(), 1u);

    u8 au1Challenge[CHALLENGE_CAPACITY];
    u32 u4Len = sizeof(au1Challenge);
    // Initialising the token follows a device authentication: the token gives a challenge, and the
    // answer computed from the device number and that challenge is handed in as a PIN of its own
    // type.
    ASSERT_EQ(T().SlotGetChallenge(1, au1Challenge, &u4Len), SOFT_OK);
    Bytes response = ExpectedResponse(Config(1).u4DeviceNumber, au1Challenge);
    ASSERT_EQ(T().SlotVerifyPin(1, PIN_TYPE_DEVICE_AUTH, response.data(), 16), SOFT_OK);
    BlkTokenInfo info{};
    // Initialising drops the containers but not the identifier, and both must show in the file.
    ASSERT_EQ(T().SlotInitToken(1, &info), SOFT_OK);
    StoredKey key = Stored(1);
    EXPECT_TRUE(key.containers.empty());
    EXPECT_EQ(std::memcmp(key.au1TarnId, Config(1).au1TarnId, 16), 0) << "the identity is kept";
    // The emptied state must also be what a restart loads, with the old containers not coming
    // back.
    Restart();
    EXPECT_TRUE(Containers(1).empty());
}

} // namespace
