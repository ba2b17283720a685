# Compiler and linker hardening of every binary the build makes. The test
# programs get it too, so that they run the core code exactly as it ships.
#
# -fstack-protector-strong: its runtime (__stack_chk_fail, __stack_chk_guard)
#   is GCC's libssp; given at link time as well, the driver adds
#   -lssp_nonshared -lssp, which -static resolves to libssp.a, so no binary
#   needs libssp-0.dll.
# _FORTIFY_SOURCE=2: mingw-w64's own headers supply the checked inline
#   versions (string.h, stdio.h, ...), but this runtime version has no
#   __memcpy_chk or __chk_fail of its own: they too come from libssp.a. The
#   headers act only when optimising (__OPTIMIZE__), hence the warning below.
# --dynamicbase --nxcompat --enable-reloc-section: binutils sets them by
#   default since 2.36; they are given here so that an older or differently
#   configured linker cannot silently drop ASLR (which needs .reloc in the
#   EXEs as well as the DLLs) or DEP.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>)
add_compile_definitions($<$<COMPILE_LANGUAGE:C,CXX>:_FORTIFY_SOURCE=2>)
add_link_options(-fstack-protector-strong
                 LINKER:--dynamicbase LINKER:--nxcompat LINKER:--enable-reloc-section)

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  message(WARNING "Debug builds do not optimise: _FORTIFY_SOURCE has no effect in them")
endif()

# tests/ship checks the compile commands for these options.
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
