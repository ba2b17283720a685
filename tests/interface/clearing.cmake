# Key clearing.

# Internal routines over a scripted slot table; libgcrypt computes the responses.
tarn_add_gtest(tarn_clearing_unit_tests
  SOURCES KeyClearingTest.cpp FakeSlotTable.cpp
  LIBS tarn_test_support PARALLEL)

# The export through the real DLL and the software token, with the driver's
# log through a collector on the driver's session.
tarn_add_gtest(tarn_clearing_dll_tests
  SOURCES ClearKeyDllTest.cpp
  LIBS tarn_test_support
  LOCKS ${TARN_LOCK_CONFIG})
add_dependencies(tarn_clearing_dll_tests tarncollector TarnVorel)
if(TARGET OxStdEBankCspV2_Vorel_Std)
  add_dependencies(tarn_clearing_dll_tests OxStdEBankCspV2_Vorel_Std)
endif()
