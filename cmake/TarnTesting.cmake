# Test programs: GoogleTest built from the sources Debian's googletest package
# installs, every program run under Wine, tests listed through Wine at test time
# (PRE_TEST) so that discovery never races the creation of the Wine prefix.
include(GoogleTest)

set(TARN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TARN_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Tests that write or read the per-user configuration file take this lock, so
# that a test rewriting the file never runs beside one that reads it.
set(TARN_LOCK_CONFIG tarn_appdata_config)

# Wine 8.0's wineserver dies when a program asks for the system's handle list
# while another process of the prefix holds no handle yet, as every program
# does for a moment as it starts (docs/Testing.md, "Known Wine faults"). libgcrypt's
# Windows entropy gatherer asks for that list on each slow poll: seeding the
# random pool, and again for key generation. So a test program whose processes
# may seed libgcrypt's pool (the token's and the authority's crypto, the
# oracles) runs alone (RUN_SERIAL); one declared PARALLEL never does in any of
# its processes and may run beside others.
# tarn_test_properties(<out-var> <parallel> <timeout> <locks> <labels>)
function(tarn_test_properties out parallel timeout locks labels)
  set(_props TIMEOUT ${timeout})
  if(NOT parallel)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  if(locks)
    # gtest_discover_tests flattens list values: one lock per program.
    list(LENGTH locks _nlocks)
    if(_nlocks GREATER 1)
      message(FATAL_ERROR "give one lock (gtest_discover_tests cannot pass a list): ${locks}")
    endif()
    list(APPEND _props RESOURCE_LOCK "${locks}")
  endif()
  if(labels)
    list(APPEND _props LABELS "${labels}")
  endif()
  set(${out} ${_props} PARENT_SCOPE)
endfunction()

# tarn_add_gtest(<name> SOURCES ... [LIBS ...] [LOCKS ...] [OUTPUT_DIR dir] [TIMEOUT s] [LABELS ...]
#                [PARALLEL])
# The software token's test-only controls (fault injection, holds, keys in
# states no enrolment makes, the reset) work only in a process started with
# TARN_SOFTTOKEN_TEST_CONTROLS=1, which every test program gets (and the
# programs it starts inherit); the tests of the token as it ships start
# their children without it.
function(tarn_add_gtest name)
  cmake_parse_arguments(T "PARALLEL" "OUTPUT_DIR;TIMEOUT" "SOURCES;LIBS;LOCKS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/TestMain.cpp)
  target_link_libraries(${name} PRIVATE gtest ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(T_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${T_OUTPUT_DIR})
    set(_wd ${T_OUTPUT_DIR})
  else()
    set(_wd ${CMAKE_BINARY_DIR}/bin)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  tarn_test_properties(_props "${T_PARALLEL}" ${T_TIMEOUT} "${T_LOCKS}" "${T_LABELS}")
  # The software token keeps no store in the tests unless a test opens its own.
  list(APPEND _props ENVIRONMENT "TARN_SOFTTOKEN_STORE=")
  # A property of its own: gtest_discover_tests flattens list values.
  list(APPEND _props ENVIRONMENT_MODIFICATION "TARN_SOFTTOKEN_TEST_CONTROLS=set:1")
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${_wd}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${_props})
endfunction()
