# Key verification.

# Internal routines over a scripted slot table: bits, refusals, call order,
# messages, the hash of the sign test, the SM2 reordering, the usage rules.
tarn_add_gtest(tarn_verify_unit_tests
  SOURCES KeyVerificationTest.cpp FakeSlotTable.cpp TestCertificate.cpp
  LIBS tarn_test_support PARALLEL)

# Enrolled keys and keys set up to fail one check, through the real DLL and
# the software token; the key hand-out.
tarn_add_gtest(tarn_verify_dll_tests
  SOURCES KeyVerificationDllTest.cpp
  LIBS tarn_test_support tarn_authority
  LOCKS ${TARN_LOCK_CONFIG})
