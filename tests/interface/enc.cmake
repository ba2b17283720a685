# Encryption certificate and key pair import.

# Internal routines over a scripted slot table: call order, messages,
# envelopes, retries, refusals.
tarn_add_gtest(tarn_enc_unit_tests
  SOURCES EncryptCertImportTest.cpp FakeSlotTable.cpp TestCertificate.cpp
  LIBS tarn_test_support tarn_authority)

# Whole double-certificate enrolments through the real DLL and the software token.
tarn_add_gtest(tarn_enc_dll_tests
  SOURCES EncryptCertImportDllTest.cpp TestKeyMaterial.cpp
  LIBS tarn_test_support tarn_authority bcrypt
  LOCKS ${TARN_LOCK_CONFIG})
