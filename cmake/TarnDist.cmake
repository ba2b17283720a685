# cmake -P script of the tarn_dist target (cmake/TarnShip.cmake passes the
# variables): assembles DIST_DIR/<name>/ from scratch and zips it into
# <name>.zip, with the debug files in <name>-symbols.zip (staged in
# DIST_DIR/<name>-symbols/), whose folder is <name>/ as well.
foreach(_v SOURCE_DIR DIST_DIR DIST_NAME VERSION TEST_BUILD SHIP_FILES SHIP_LIBS PYTHON)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "TarnDist.cmake needs -D${_v}=...")
  endif()
endforeach()
string(REPLACE "|" ";" SHIP_FILES "${SHIP_FILES}")
string(REPLACE "|" ";" SHIP_LIBS "${SHIP_LIBS}")

set(_out ${DIST_DIR}/${DIST_NAME})
set(_symbols_name ${DIST_NAME}-symbols)
set(_symbols_stage ${DIST_DIR}/${_symbols_name})
set(_symbols ${_symbols_stage}/${DIST_NAME})
file(REMOVE_RECURSE ${_out} ${DIST_DIR}/${DIST_NAME}.zip ${_symbols_stage} ${DIST_DIR}/${_symbols_name}.zip)
file(MAKE_DIRECTORY ${_out}/bin ${_out}/lib ${_out}/include ${_out}/licenses ${_out}/docs ${_out}/examples
                    ${_symbols}/bin)

# The images and their debug files, byte for byte as the build's checks saw
# them; the debug files apart, under the same <name>/bin/, so that unpacking
# both zips in one place puts each beside its image.
set(_images "")
foreach(_f IN LISTS SHIP_FILES)
  get_filename_component(_n ${_f} NAME)
  if(_n MATCHES "\\.debug$")
    file(COPY ${_f} DESTINATION ${_symbols}/bin)
  else()
    file(COPY ${_f} DESTINATION ${_out}/bin)
    list(APPEND _images ${_out}/bin/${_n})
  endif()
endforeach()
foreach(_f IN LISTS SHIP_LIBS)
  file(COPY ${_f} DESTINATION ${_out}/lib)
endforeach()
file(COPY ${SOURCE_DIR}/examples/enroll_client.c DESTINATION ${_out}/examples)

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
  message(FATAL_ERROR "the repository has no LICENSE file: the distribution would carry no licence of its own")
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

# The documents: the reference, the guide, and those they send the reader to.
foreach(_doc Integration.md IntegratorGuide.md tarnctl.md Collector.md timeline.png SoftToken.md SlotCheck.md Building.md)
  file(COPY ${SOURCE_DIR}/docs/${_doc} DESTINATION ${_out}/docs)
endforeach()
set(TARN_DIST_HEADER "${_header}")
set(TARN_DIST_SYMBOLS "${_symbols_name}.zip")
if(TEST_BUILD)
  # The first thing README.txt says.
  set(TARN_DIST_BANNER "TEST BUILD. Device authentication uses the project's TEST personalisation:
ClearKey clears test keys (the software token's) and no real key. Do not
deploy it: a deployment builds the sources with its own personalisation
(-DTARN_DEVAUTH_ROOT_KEY, -DTARN_DEVAUTH_FILLER, -DTARN_DEVAUTH_MASK).

")
else()
  set(TARN_DIST_BANNER "")
endif()
configure_file(${SOURCE_DIR}/cmake/dist/README.txt.in ${_out}/README.txt @ONLY)

execute_process(COMMAND ${PYTHON} -B ${SOURCE_DIR}/tests/ship/check_shipped.py --debug-dir ${_symbols}/bin ${_images}
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the distribution's images failed their checks (above)")
endif()

foreach(_pair "${DIST_DIR}|${DIST_NAME}" "${_symbols_stage}|${_symbols_name}")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _from)
  list(GET _pair 1 _name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${DIST_DIR}/${_name}.zip --format=zip ${DIST_NAME}
                  WORKING_DIRECTORY ${_from} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "zipping ${_from}/${DIST_NAME} failed")
  endif()
endforeach()

execute_process(COMMAND ${PYTHON} -B ${SOURCE_DIR}/tests/ship/check_dist.py --test-build ${TEST_BUILD}
                        ${DIST_DIR}/${DIST_NAME}.zip ${DIST_DIR}/${_symbols_name}.zip
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the distribution's contents failed their checks (above)")
endif()
message(STATUS "distribution: ${DIST_DIR}/${DIST_NAME}.zip, its debug files in ${DIST_DIR}/${_symbols_name}.zip "
               "(header ${_public}: ${_header})")
