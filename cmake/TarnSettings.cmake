# Build settings of the driver. They are not secrets of the source: each
# deployment sets its own, and the defaults are the test personalisation
# shared with the software token.

set(TARN_MANUFACTURER "Tarnvale Secure Devices Manufacturing Ltd." CACHE STRING
    "Manufacturer text returned by GetDllInfo and WaitKeyEvent (exactly 42 bytes of UTF-8)")
string(LENGTH "${TARN_MANUFACTURER}" _tarn_manu_len)
if(NOT _tarn_manu_len EQUAL 42)
  message(FATAL_ERROR "TARN_MANUFACTURER must be exactly 42 bytes, it has ${_tarn_manu_len}")
endif()

# Device authentication for key clearing (hexadecimal). These defaults are the
# clearly named TEST personalisation; production builds pass their own.
set(_TARN_DEVAUTH_TEST_ROOT_KEY "54455354524F4F544B45592D30303031") # "TESTROOTKEY-0001"
set(TARN_DEVAUTH_ROOT_KEY "${_TARN_DEVAUTH_TEST_ROOT_KEY}" CACHE STRING
    "Device authentication root key, 16 bytes hex (TEST personalisation by default)")
set(TARN_DEVAUTH_FILLER "54535446" CACHE STRING "Device authentication filler, 4 bytes hex")
set(TARN_DEVAUTH_MASK "FFFFFFFFFFFFFFFF" CACHE STRING "Device authentication mask, 8 bytes hex")

function(tarn_hex_to_c_array hex out)
  string(LENGTH "${hex}" n)
  math(EXPR last "${n} - 2")
  set(r "")
  foreach(i RANGE 0 ${last} 2)
    string(SUBSTRING "${hex}" ${i} 2 b)
    string(APPEND r "0x${b}, ")
  endforeach()
  set(${out} "${r}" PARENT_SCOPE)
endfunction()

foreach(_pair "TARN_DEVAUTH_ROOT_KEY;32" "TARN_DEVAUTH_FILLER;8" "TARN_DEVAUTH_MASK;16")
  list(GET _pair 0 _var)
  list(GET _pair 1 _len)
  string(LENGTH "${${_var}}" _l)
  if(NOT _l EQUAL _len OR NOT "${${_var}}" MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${_var} must be ${_len} hexadecimal digits")
  endif()
endforeach()
# The root key is what makes a personalisation a deployment's own: a build left
# on the test root key clears any test key and no real one, and says so here
# and at every Initialize.
string(TOUPPER "${TARN_DEVAUTH_ROOT_KEY}" _tarn_root_upper)
if(_tarn_root_upper STREQUAL _TARN_DEVAUTH_TEST_ROOT_KEY)
  set(TARN_DEVAUTH_IS_TEST 1)
  message(WARNING "TARN_DEVAUTH_ROOT_KEY is the TEST personalisation of device authentication: "
                  "this build clears test keys only and must not be deployed. A deployment configures "
                  "with -DTARN_DEVAUTH_ROOT_KEY=<32 hex digits> -DTARN_DEVAUTH_FILLER=<8> "
                  "-DTARN_DEVAUTH_MASK=<16> matching its keys' personalisation.")
else()
  set(TARN_DEVAUTH_IS_TEST 0)
endif()
tarn_hex_to_c_array("${TARN_DEVAUTH_ROOT_KEY}" TARN_DEVAUTH_ROOT_KEY_C)
tarn_hex_to_c_array("${TARN_DEVAUTH_FILLER}" TARN_DEVAUTH_FILLER_C)
tarn_hex_to_c_array("${TARN_DEVAUTH_MASK}" TARN_DEVAUTH_MASK_C)

configure_file(${CMAKE_SOURCE_DIR}/cmake/TarnBuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/TarnBuildSettings.h @ONLY)
