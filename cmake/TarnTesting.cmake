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

# tarn_add_gtest(<name> SOURCES ... [LIBS ...] [LOCKS ...] [OUTPUT_DIR dir] [TIMEOUT s] [LABELS ...])
function(tarn_add_gtest name)
  cmake_parse_arguments(T "" "OUTPUT_DIR;TIMEOUT" "SOURCES;LIBS;LOCKS;LABELS" ${ARGN})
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
  # The software token keeps no store in the tests unless a test opens its own.
  set(_props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "TARN_SOFTTOKEN_STORE=")
  if(T_LOCKS)
    # gtest_discover_tests flattens list values: one lock per program.
    list(LENGTH T_LOCKS _nlocks)
    if(_nlocks GREATER 1)
      message(FATAL_ERROR "${name}: give one lock (gtest_discover_tests cannot pass a list)")
    endif()
    list(APPEND _props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${_wd}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${_props})
endfunction()
