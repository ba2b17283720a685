# Signing certificate import, certificate and serial number retrieval.

# Internal routines over a scripted slot table.
tarn_add_gtest(tarn_certs_unit_tests
  SOURCES SignCertImportTest.cpp CertRetrievalTest.cpp FakeSlotTable.cpp TestCertificate.cpp
  LIBS tarn_test_support)
