# Key identifiers, key pair generation and private-key operations.

# Internal routines over a scripted slot table.
tarn_add_gtest(tarn_keys_unit_tests
  SOURCES KeyIdentifierTest.cpp GenerateKeyPairsTest.cpp PrivateKeyOpsTest.cpp FakeSlotTable.cpp TestCertificate.cpp
  LIBS tarn_test_support PARALLEL)

# The exports through the real DLL and the software token; RSA checked with bcrypt.
tarn_add_gtest(tarn_keys_dll_tests
  SOURCES GenerateKeyPairsDllTest.cpp PrivateKeyOpsDllTest.cpp TestKeyMaterial.cpp
  LIBS tarn_test_support bcrypt
  LOCKS ${TARN_LOCK_CONFIG})

# Internal routines against the real token: certificates for generated keys.
tarn_add_gtest(tarn_keys_token_tests
  SOURCES Cert2SlotCntIdTokenTest.cpp TestCertificate.cpp TestKeyMaterial.cpp
  LIBS tarn_test_support bcrypt
  LOCKS ${TARN_LOCK_CONFIG})

# Host check: a Wine program writes an SM2 signature and DER public keys made
# through the DLL, then the host's OpenSSL verifies and parses them.
add_executable(tarn_keys_host_writer KeysHostFilesWriter.cpp TestCertificate.cpp TestKeyMaterial.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/TestMain.cpp)
target_link_libraries(tarn_keys_host_writer PRIVATE gtest tarn_test_support bcrypt)
target_include_directories(tarn_keys_host_writer PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_test(NAME keys_host_files_written
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/keys_host_write.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
          $<TARGET_FILE:tarn_keys_host_writer> ${CMAKE_BINARY_DIR}/bin/keys_host_writer.log
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# After a test of the same kind, so that the writer is not the program that
# starts the Wine session's helper processes; alone, as it generates keys
# (cmake/TarnTesting.cmake).
set_tests_properties(keys_host_files_written PROPERTIES
  FIXTURES_SETUP keys_host_files RESOURCE_LOCK ${TARN_LOCK_CONFIG} RUN_SERIAL TRUE TIMEOUT 120
  DEPENDS "tarn_keys_dll_tests.GenerateKeyPairsDll.Sm2DoubleKeyReturnsTheSamePublicKeyTwice"
  # Its fixture resets the software token, a test-only control.
  ENVIRONMENT "TARN_SOFTTOKEN_TEST_CONTROLS=1")
add_test(NAME keys_host_openssl_checks
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/keys_host_check.sh ${CMAKE_BINARY_DIR}/bin/keys_host_check)
set_tests_properties(keys_host_openssl_checks PROPERTIES FIXTURES_REQUIRED keys_host_files TIMEOUT 60)
