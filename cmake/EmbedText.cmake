# Turns a text file into a C++ source that defines it as one string:
#   cmake -DIN=<file> -DOUT=<source> -DNAME=<symbol> -P EmbedText.cmake
# The text goes into a raw string literal whose delimiter it must not hold.
file(READ "${IN}" _text)
string(FIND "${_text}" ")TARN_EMBED\"" _at)
if(NOT _at EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}: do not edit.\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"TARN_EMBED(${_text})TARN_EMBED\";\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
