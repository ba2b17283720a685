# What a deployment receives. The build tree's binaries (bin/) keep their
# symbols and DWARF for the tests and for debugging; every build also writes
# the shipped copies into ship/: each image stripped of its symbol table and
# debug sections, its debug information in <file>.debug beside it, found by a
# debugger through the image's .gnu_debuglink (which records the debug file's
# name and CRC-32). Stripping leaves the loaded sections as they were, so the
# shipped code is the code the tests ran. The tests check ship/; the tarn_dist
# target copies it unchanged into the distribution folder.
set(TARN_SHIP_DIR ${CMAKE_BINARY_DIR}/ship)
set(TARN_SHIP_TARGETS TarnVorel OxStdEBankCspV2_Vorel_Std tarncollector tarnctl tarnslotcheck)

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy of the cross binutils not found (CMAKE_OBJCOPY)")
endif()

# (An output may not name a target's file through a generator expression, so
# the file name is derived from the target's properties: no prefix here.)
function(tarn_ship_file_name target out)
  get_target_property(_type ${target} TYPE)
  get_target_property(_base ${target} OUTPUT_NAME)
  if(NOT _base)
    set(_base ${target})
  endif()
  if(_type STREQUAL "SHARED_LIBRARY")
    set(${out} ${_base}${CMAKE_SHARED_LIBRARY_SUFFIX} PARENT_SCOPE)
  else()
    set(${out} ${_base}${CMAKE_EXECUTABLE_SUFFIX} PARENT_SCOPE)
  endif()
endfunction()

set(TARN_SHIP_FILES "")
foreach(_t IN LISTS TARN_SHIP_TARGETS)
  tarn_ship_file_name(${_t} _name)
  set(_out ${TARN_SHIP_DIR}/${_name})
  # --strip-all rather than --strip-unneeded: the latter keeps the import
  # thunks' COFF symbols, which nothing reads at run time.
  add_custom_command(
    OUTPUT ${_out} ${_out}.debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TARN_SHIP_DIR}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${_t}> ${_out}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${_out}.debug $<TARGET_FILE:${_t}> ${_out}
    DEPENDS ${_t}
    COMMENT "Shipped copy of ${_t}: stripped, debug information in its .debug file"
    VERBATIM)
  list(APPEND TARN_SHIP_FILES ${_out} ${_out}.debug)
endforeach()

# What a client links with instead of LoadLibrary: the import library the
# linker made for MinGW, and one for MSVC's linker made from the same .def by
# llvm-dlltool (cdecl names get their i386 underscore, the entries are
# imported by their undecorated names); the .def itself for other tools.
find_program(TARN_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(NOT TARN_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool not found (Debian package llvm-14): it makes the MSVC import library")
endif()
set(TARN_SHIP_LIB_DIR ${TARN_SHIP_DIR}/lib)
set(TARN_SHIP_LIBS ${TARN_SHIP_LIB_DIR}/libTarnVorel.dll.a ${TARN_SHIP_LIB_DIR}/TarnVorel.lib
                   ${TARN_SHIP_LIB_DIR}/TarnVorel.def)
add_custom_command(
  OUTPUT ${TARN_SHIP_LIBS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TARN_SHIP_LIB_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:TarnVorel> ${TARN_SHIP_LIB_DIR}/libTarnVorel.dll.a
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/interface/TarnVorel.def ${TARN_SHIP_LIB_DIR}/TarnVorel.def
  COMMAND ${TARN_LLVM_DLLTOOL} -m i386 -d ${CMAKE_SOURCE_DIR}/interface/TarnVorel.def -D TarnVorel.dll
          -l ${TARN_SHIP_LIB_DIR}/TarnVorel.lib
  DEPENDS TarnVorel ${CMAKE_SOURCE_DIR}/interface/TarnVorel.def
  COMMENT "Import libraries of TarnVorel.dll for MinGW and MSVC clients"
  VERBATIM)
add_custom_target(tarn_ship ALL DEPENDS ${TARN_SHIP_FILES} ${TARN_SHIP_LIBS})

# The distribution: ship/ with the public header, the import libraries, the
# example client, the licences, the documents and a README, in
# dist/TarnVorel-<version>[-test]/ and a zip of it, and the debug files in a
# zip of their own (most of the size; a debugger needs them, a client does
# not). Run by `./run.sh dist`; it checks what it assembled before zipping it.
# A build on the TEST personalisation says so in both names and in README.txt.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TARN_DIST_NAME TarnVorel-${PROJECT_VERSION})
if(TARN_DEVAUTH_IS_TEST)
  string(APPEND TARN_DIST_NAME "-test")
endif()
string(JOIN "|" _tarn_ship_files ${TARN_SHIP_FILES})
string(JOIN "|" _tarn_ship_libs ${TARN_SHIP_LIBS})
# The arguments of the assembly, also for the test that assembles one.
set(TARN_DIST_ARGS
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DDIST_NAME=${TARN_DIST_NAME}
    -DVERSION=${PROJECT_VERSION}
    -DTEST_BUILD=${TARN_DEVAUTH_IS_TEST}
    "-DSHIP_FILES=${_tarn_ship_files}"
    "-DSHIP_LIBS=${_tarn_ship_libs}"
    -DPYTHON=${Python3_EXECUTABLE})
add_custom_target(tarn_dist
  COMMAND ${CMAKE_COMMAND} ${TARN_DIST_ARGS} -DDIST_DIR=${CMAKE_BINARY_DIR}/dist
    -P ${CMAKE_SOURCE_DIR}/cmake/TarnDist.cmake
  DEPENDS tarn_ship
  VERBATIM)
