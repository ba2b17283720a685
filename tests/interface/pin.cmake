# The user PIN held back from a key that refused it.

# The hold over a scripted slot table: what holds, what releases, key changes
# during the presentation, the messages.
tarn_add_gtest(tarn_userpin_unit_tests
  SOURCES UserPinTest.cpp FakeSlotTable.cpp
  LIBS tarn_test_support PARALLEL)

# Every export that presents the PIN, the releases, a key on another port:
# through the real DLL and the software token, with the driver's log through a
# collector on the driver's session.
tarn_add_gtest(tarn_userpin_dll_tests
  SOURCES UserPinDllTest.cpp TestCertificate.cpp TestKeyMaterial.cpp
  LIBS tarn_test_support tarn_authority bcrypt
  LOCKS ${TARN_LOCK_CONFIG})
add_dependencies(tarn_userpin_dll_tests tarncollector TarnVorel)
if(TARGET OxStdEBankCspV2_Vorel_Std)
  add_dependencies(tarn_userpin_dll_tests OxStdEBankCspV2_Vorel_Std)
endif()
