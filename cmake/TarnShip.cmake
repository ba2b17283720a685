# What a deployment receives. The build tree's binaries (bin/) keep their
# symbols and DWARF for the tests and for debugging; every build also writes
# the shipped copies into ship/: each image stripped of its symbol table and
# debug sections, its debug information in <file>.debug beside it, found by a
# debugger through the image's .gnu_debuglink (which records the debug file's
# name and CRC-32). Stripping leaves the loaded sections as they were, so the
# shipped code is the code the tests ran. The tests check ship/; the tarn_dist
# target copies it unchanged into the distribution folder.
set(TARN_SHIP_DIR ${CMAKE_BINARY_DIR}/ship)
set(TARN_SHIP_TARGETS TarnVorel OxStdEBankCspV2_Vorel_Std tarncollector tarnctl)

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
add_custom_target(tarn_ship ALL DEPENDS ${TARN_SHIP_FILES})

# The distribution: ship/ with the public header, the licences, the
# integration guide and a README, in dist/TarnVorel-<version>/ and a zip of it.
# Run by `./run.sh dist`; it checks the images it copied before zipping them.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TARN_DIST_NAME TarnVorel-${PROJECT_VERSION})
string(JOIN "|" _tarn_ship_files ${TARN_SHIP_FILES})
add_custom_target(tarn_dist
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DDIST_DIR=${CMAKE_BINARY_DIR}/dist
    -DDIST_NAME=${TARN_DIST_NAME}
    -DVERSION=${PROJECT_VERSION}
    "-DSHIP_FILES=${_tarn_ship_files}"
    -DPYTHON=${Python3_EXECUTABLE}
    -P ${CMAKE_SOURCE_DIR}/cmake/TarnDist.cmake
  DEPENDS tarn_ship
  VERBATIM)
