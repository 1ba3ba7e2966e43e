# Turns the page scripts into C++ string constants, so the bytes the JavaScript tests run are the
# bytes the program injects. What two scripts share is kept once, in a fragment file of its own: a
# line "// @include NAME" in a script stands for a code fragment (NAME.js), "@NAME@" inside a
# single-quoted string for a style fragment (NAME.css). Run with -DOUTPUT=<header>
# -DSCRIPTS_DIR=<folder for the composed .js files, which the JavaScript tests run>
# -DSCRIPTS=<name>=<file>;... -DFRAGMENTS=<file>;...
cmake_minimum_required(VERSION 3.25)

# Writes `text` to `path` only when it differs: rewriting an unchanged file would rebuild
# everything that includes it.
function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

set(fragment_names)
foreach(fragment_file IN LISTS FRAGMENTS)
  get_filename_component(fragment_name "${fragment_file}" NAME)
  file(READ "${fragment_file}" fragment)
  if(fragment_name MATCHES "\\.css$")
    string(STRIP "${fragment}" fragment)
    # It is put into a single-quoted string as it is.
    if(fragment MATCHES "['\\\\\n]")
      message(FATAL_ERROR "embed_scripts: ${fragment_file} must be one line without quotes or backslashes")
    endif()
  endif()
  set("fragment_${fragment_name}" "${fragment}")
  list(APPEND fragment_names "${fragment_name}")
endforeach()

set(delimiter "lumaro_js")
set(text "// Generated from webapp_host/scripts by embed_scripts.cmake; edit the .js files instead.\n")
string(APPEND text "#pragma once\n\n#include <string_view>\n\nnamespace lumaro::generated {\n")
file(MAKE_DIRECTORY "${SCRIPTS_DIR}")
foreach(entry IN LISTS SCRIPTS)
  string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$" matched "${entry}")
  if(NOT matched)
    message(FATAL_ERROR "embed_scripts: malformed entry `${entry}`")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(file "${CMAKE_MATCH_2}")
  file(READ "${file}" body)
  foreach(fragment_name IN LISTS fragment_names)
    if(fragment_name MATCHES "\\.css$")
      string(REPLACE "@${fragment_name}@" "${fragment_${fragment_name}}" body "${body}")
    else()
      string(REPLACE "  // @include ${fragment_name}\n" "${fragment_${fragment_name}}" body "${body}")
    endif()
  endforeach()
  if(body MATCHES "// @include |'@[a-z_]+\\.css@")
    message(FATAL_ERROR "embed_scripts: ${file} names a fragment it was not given")
  endif()
  string(FIND "${body}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed_scripts: ${file} contains the raw string delimiter")
  endif()
  get_filename_component(file_name "${file}" NAME)
  write_if_changed("${SCRIPTS_DIR}/${file_name}" "${body}")
  # The line break after the opening parenthesis is part of the string: every script starts with one.
  string(APPEND text "\ninline constexpr std::string_view ${name} = R\"${delimiter}(\n${body})${delimiter}\";\n")
endforeach()
string(APPEND text "\n}  // namespace lumaro::generated\n")
write_if_changed("${OUTPUT}" "${text}")
