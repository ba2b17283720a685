# Test programs that Wine must report as another Windows version. Wine keys the
# override on the program's file name, so each such program has its own name;
# a setup test registers it before any of its tests runs.
find_program(TARN_WINE_PROGRAM wine REQUIRED)

# tarn_add_gtest_winver(<name> <winver> SOURCES ... [LIBS ...] [LOCKS ...] [LABELS ...] [PARALLEL])
function(tarn_add_gtest_winver name winver)
  cmake_parse_arguments(T "PARALLEL" "TIMEOUT" "SOURCES;LIBS;LOCKS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/TestMain.cpp)
  target_link_libraries(${name} PRIVATE gtest ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set(_fixture ${name}_winver)
  add_test(NAME ${name}_RegisterWindowsVersion
           COMMAND ${TARN_WINE_PROGRAM} reg add "HKCU\\Software\\Wine\\AppDefaults\\${name}.exe"
                   /v Version /d ${winver} /f)
  set_tests_properties(${name}_RegisterWindowsVersion PROPERTIES FIXTURES_SETUP ${_fixture} TIMEOUT 120)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  tarn_test_properties(_props "${T_PARALLEL}" ${T_TIMEOUT} "${T_LOCKS}" "${T_LABELS}")
  list(APPEND _props FIXTURES_REQUIRED ${_fixture})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    TEST_PREFIX "${name}:"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${_props})
endfunction()

# Tests that serve or connect to the driver's own log session take this lock:
# two collectors on one session would split its records. It is the
# configuration lock itself: the driver's DLL tests log to that session too, and
# a test needing both locks cannot name two through gtest_discover_tests.
set(TARN_LOCK_LOG_SESSION ${TARN_LOCK_CONFIG})
