# Cross build for 32-bit Windows with the posix-thread variants of mingw-w64
# (GoogleTest needs std::mutex, which the win32-thread variant lacks).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TARN_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${TARN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${TARN_TRIPLE}-windres)
set(CMAKE_OBJDUMP      ${TARN_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TARN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Every test program runs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
