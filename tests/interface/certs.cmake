# Signing certificate import, certificate and serial number retrieval.

# Internal routines over a scripted slot table.
tarn_add_gtest(tarn_certs_unit_tests
  SOURCES SignCertImportTest.cpp CertRetrievalTest.cpp FakeSlotTable.cpp TestCertificate.cpp
  LIBS tarn_test_support PARALLEL)

# Internal routines against the real token: certificates for generated keys.
tarn_add_gtest(tarn_certs_token_tests
  SOURCES CertsTokenTest.cpp TestCertificate.cpp
  LIBS tarn_test_support
  LOCKS ${TARN_LOCK_CONFIG})

# The exports through the real DLL and the software token.
tarn_add_gtest(tarn_certs_dll_tests
  SOURCES CertsDllTest.cpp TestCertificate.cpp
  LIBS tarn_test_support
  LOCKS ${TARN_LOCK_CONFIG})

# The single-certificate enrolment with certificates of the test authority.
if(TARGET tarn_authority)
  tarn_add_gtest(tarn_certs_enrolment_tests
    SOURCES CertsEnrolmentDllTest.cpp
    LIBS tarn_test_support tarn_authority
    LOCKS ${TARN_LOCK_CONFIG})
endif()
