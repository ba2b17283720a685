# The slot-call trace through the real DLL and the software token, with the
# driver's log read back from a collector serving the driver's session.
tarn_add_gtest(tarn_slot_trace_dll_tests
  SOURCES SlotTraceDllTest.cpp FakeSlotTable.cpp
  LIBS tarn_test_support tarn_authority
  LOCKS ${TARN_LOCK_CONFIG})
add_dependencies(tarn_slot_trace_dll_tests tarncollector TarnVorel)
