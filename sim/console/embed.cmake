# Turns the console page into a C++ string literal: cmake -DIN=page.html -DOUT=file.inc -P embed.cmake
file(READ "${IN}" page)
string(FIND "${page}" ")PAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string's end marker )PAGE\"")
endif()
file(WRITE "${OUT}.tmp" "// Generated from console/page.html by console/embed.cmake.\nconstexpr char kPage[] = R\"PAGE(${page})PAGE\";\n")
file(RENAME "${OUT}.tmp" "${OUT}")
