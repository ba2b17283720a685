# cmake -P script of the tarn_dist target (cmake/TarnShip.cmake passes the
# variables): assembles dist/TarnVorel-<version>/ from scratch and zips it.
foreach(_v SOURCE_DIR DIST_DIR DIST_NAME VERSION SHIP_FILES PYTHON)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "TarnDist.cmake needs -D${_v}=...")
  endif()
endforeach()
string(REPLACE "|" ";" SHIP_FILES "${SHIP_FILES}")

set(_out ${DIST_DIR}/${DIST_NAME})
file(REMOVE_RECURSE ${_out} ${DIST_DIR}/${DIST_NAME}.zip)
file(MAKE_DIRECTORY ${_out}/bin ${_out}/include ${_out}/licenses ${_out}/docs)

# The images and their debug files, byte for byte as the build's checks saw them.
set(_images "")
foreach(_f IN LISTS SHIP_FILES)
  file(COPY ${_f} DESTINATION ${_out}/bin)
  get_filename_component(_n ${_f} NAME)
  if(NOT _n MATCHES "\\.debug$")
    list(APPEND _images ${_out}/bin/${_n})
  endif()
endforeach()

# The public header for clients: the C header in include/tarnvorel/ where there is one,
# otherwise the driver's own declaration header; with the project headers it
# includes ("..."), taken from include/.
if(EXISTS ${SOURCE_DIR}/include/tarnvorel/TarnVorel.h)
  set(_public ${SOURCE_DIR}/include/tarnvorel/TarnVorel.h)
  set(_header "include/tarnvorel/TarnVorel.h")
else()
  set(_public ${SOURCE_DIR}/interface/TarnVorel.h)
  set(_header "include/TarnVorel.h")
endif()
get_filename_component(_pubdir ${_out}/${_header} DIRECTORY)
file(COPY ${_public} DESTINATION ${_pubdir})
set(_pending ${_public})
while(_pending)
  list(POP_FRONT _pending _h)
  file(STRINGS ${_h} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" _inc "${_line}")
    if(EXISTS ${_out}/include/${_inc})
      continue()
    endif()
    if(NOT EXISTS ${SOURCE_DIR}/include/${_inc})
      message(FATAL_ERROR "${_h} includes \"${_inc}\", which is not in include/")
    endif()
    get_filename_component(_dir ${_out}/include/${_inc} DIRECTORY)
    file(COPY ${SOURCE_DIR}/include/${_inc} DESTINATION ${_dir})
    list(APPEND _pending ${SOURCE_DIR}/include/${_inc})
    string(APPEND _header ", include/${_inc}")
  endforeach()
endwhile()

# Licences: the project's own where the repository has one, and the LGPL
# libraries linked statically into the DLLs (libgcrypt, libgpg-error) with
# Debian's copyright files, which carry their additional notices; the
# mingw-w64 runtime (winpthreads among it) is linked statically too.
set(_own "")
foreach(_c LICENSE LICENSE.txt LICENSE.md COPYING)
  if(EXISTS ${SOURCE_DIR}/${_c})
    file(COPY ${SOURCE_DIR}/${_c} DESTINATION ${_out})
    set(_own ${_c})
    break()
  endif()
endforeach()
if(NOT _own)
  message(WARNING "the repository has no LICENSE file: the distribution carries no licence of the project's own")
endif()
foreach(_pair
    "/usr/share/common-licenses/LGPL-2.1|LGPL-2.1.txt"
    "/usr/share/doc/libgcrypt-mingw-w64-dev/copyright|libgcrypt.copyright.txt"
    "/usr/share/doc/libgpg-error-mingw-w64-dev/copyright|libgpg-error.copyright.txt"
    "/usr/share/doc/mingw-w64-common/copyright|mingw-w64.copyright.txt")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _from)
  list(GET _pair 1 _to)
  if(NOT EXISTS ${_from})
    message(FATAL_ERROR "licence text ${_from} not found")
  endif()
  configure_file(${_from} ${_out}/licenses/${_to} COPYONLY)
endforeach()

file(COPY ${SOURCE_DIR}/docs/Integration.md ${SOURCE_DIR}/docs/IntegratorGuide.md DESTINATION ${_out}/docs)
set(TARN_DIST_HEADER "${_header}")
configure_file(${SOURCE_DIR}/cmake/dist/README.txt.in ${_out}/README.txt @ONLY)

execute_process(COMMAND ${PYTHON} -B ${SOURCE_DIR}/tests/ship/check_shipped.py ${_images}
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the distribution's images failed their checks (above)")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${DIST_NAME}.zip --format=zip ${DIST_NAME}
                WORKING_DIRECTORY ${DIST_DIR} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "zipping ${_out} failed")
endif()
message(STATUS "distribution: ${_out} and ${DIST_DIR}/${DIST_NAME}.zip (header ${_public}: ${_header})")
