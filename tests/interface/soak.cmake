# Threads, leaks and a vanishing collector through the real DLL and the
# software token.

# Client threads on two keys while keys come and go.
tarn_add_gtest(tarn_concurrency_dll_tests
  SOURCES ConcurrencyDllTest.cpp TestKeyMaterial.cpp
  LIBS tarn_test_support
  LOCKS ${TARN_LOCK_CONFIG}
  TIMEOUT 240)

# Ten thousand export calls leave the handle count and private memory flat.
if(TARGET tarn_authority)
  tarn_add_gtest(tarn_leak_soak_dll_tests
    SOURCES LeakSoakDllTest.cpp TestKeyMaterial.cpp
    LIBS tarn_test_support tarn_authority psapi
    LOCKS ${TARN_LOCK_CONFIG}
    LABELS soak
    TIMEOUT 900)
endif()
