# Writes a C++ source file that carries other files as byte arrays, one std::string_view per file.
# Run as a build step:
#   cmake -DOUTPUT=out.cpp -DENTRIES="symbol=file;symbol=file" -P Embed.cmake
set(text "// Generated from the files named below; do not edit.\n#include <string_view>\n\nnamespace lumaro::embedded {\n")
foreach(entry IN LISTS ENTRIES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 symbol)
  list(GET parts 1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND text "// ${file}\nstatic const char ${symbol}_bytes[] = {${bytes}};\n"
         "extern const std::string_view ${symbol}(${symbol}_bytes, ${size});\n")
endforeach()
string(APPEND text "}  // namespace lumaro::embedded\n")
# Rewritten only when the content changed, so that nothing recompiles for nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${text}" @ONLY)
