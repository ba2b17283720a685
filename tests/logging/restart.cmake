# The real DLL while its collector is killed and started again; the driver's
# own session, so it takes the session's lock.
tarn_add_gtest(CollectorRestartDllTest SOURCES CollectorRestartDllTest.cpp LIBS tarn_test_support
               LOCKS ${TARN_LOCK_LOG_SESSION} TIMEOUT 120 PARALLEL)
add_dependencies(CollectorRestartDllTest tarncollector TarnVorel)
