# Threads, leaks and a vanishing collector through the real DLL and the
# software token.

# Client threads on two keys while keys come and go.
tarn_add_gtest(tarn_concurrency_dll_tests
  SOURCES ConcurrencyDllTest.cpp TestKeyMaterial.cpp
  LIBS tarn_test_support
  LOCKS ${TARN_LOCK_CONFIG}
  TIMEOUT 240)
