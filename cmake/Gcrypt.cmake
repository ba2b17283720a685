# libgcrypt from its static archives: a plain -lgcrypt would pick the DLL's
# import library and make the binaries depend on libgcrypt-20.dll.
find_file(TARN_GCRYPT_A   libgcrypt.a   PATHS /usr/${TARN_TRIPLE}/lib NO_DEFAULT_PATH REQUIRED)
find_file(TARN_GPGERROR_A libgpg-error.a PATHS /usr/${TARN_TRIPLE}/lib NO_DEFAULT_PATH REQUIRED)
find_path(TARN_GCRYPT_INCLUDE gcrypt.h PATHS /usr/${TARN_TRIPLE}/include NO_DEFAULT_PATH REQUIRED)

add_library(tarn_gcrypt INTERFACE)
target_include_directories(tarn_gcrypt INTERFACE ${TARN_GCRYPT_INCLUDE})
target_link_libraries(tarn_gcrypt INTERFACE ${TARN_GCRYPT_A} ${TARN_GPGERROR_A} ws2_32)
