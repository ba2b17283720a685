# Key identifiers, key pair generation and private-key operations.

# Internal routines over a scripted slot table.
tarn_add_gtest(tarn_keys_unit_tests
  SOURCES KeyIdentifierTest.cpp GenerateKeyPairsTest.cpp PrivateKeyOpsTest.cpp FakeSlotTable.cpp TestCertificate.cpp
  LIBS tarn_test_support)
