# Turns the page scripts into C++ string constants, so the bytes the JavaScript tests run are the
# bytes the program injects. Run with -DOUTPUT=<header> -DSCRIPTS=<name>=<file>;<name>=<file>...
cmake_minimum_required(VERSION 3.25)

set(delimiter "lumaro_js")
set(text "// Generated from webapp_host/scripts by embed_scripts.cmake; edit the .js files instead.\n")
string(APPEND text "#pragma once\n\n#include <string_view>\n\nnamespace lumaro::generated {\n")
foreach(entry IN LISTS SCRIPTS)
  string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$" matched "${entry}")
  if(NOT matched)
    message(FATAL_ERROR "embed_scripts: malformed entry `${entry}`")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(file "${CMAKE_MATCH_2}")
  file(READ "${file}" body)
  string(FIND "${body}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed_scripts: ${file} contains the raw string delimiter")
  endif()
  # The line break after the opening parenthesis is part of the string: every script starts with one.
  string(APPEND text "\ninline constexpr std::string_view ${name} = R\"${delimiter}(\n${body})${delimiter}\";\n")
endforeach()
string(APPEND text "\n}  // namespace lumaro::generated\n")

# Rewriting an unchanged header would rebuild everything that includes it.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
