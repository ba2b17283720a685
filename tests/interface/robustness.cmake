# Bad input at every export and a failure of every slot entry each export
# uses, through the real DLL and the software token, with the driver's log
# through a collector on the driver's session.
foreach(_prog tarn_badinput_dll_tests tarn_faultmatrix_dll_tests)
  if(_prog STREQUAL tarn_badinput_dll_tests)
    set(_src BadInputDllTest.cpp)
  else()
    set(_src FaultMatrixDllTest.cpp)
  endif()
  tarn_add_gtest(${_prog}
    SOURCES ${_src} TestCertificate.cpp TestKeyMaterial.cpp
    LIBS tarn_test_support tarn_authority bcrypt
    LOCKS ${TARN_LOCK_CONFIG})
  add_dependencies(${_prog} tarncollector TarnVorel)
  if(TARGET OxStdEBankCspV2_Vorel_Std)
    add_dependencies(${_prog} OxStdEBankCspV2_Vorel_Std)
  endif()
endforeach()
