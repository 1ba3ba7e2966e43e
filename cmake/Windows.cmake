# The Windows half of the build: the cross-built libraries as the same imported targets the Linux
# build gets from pkg-config, a statically linked runtime, and the Windows API's version and
# character-set settings. Included from the root CMakeLists.txt when building for Windows.

set(LUMARO_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built libraries (scripts/windows-deps.sh prints it)")
if(NOT LUMARO_WINDOWS_DEPS OR NOT EXISTS "${LUMARO_WINDOWS_DEPS}/include/curl/curl.h")
  message(FATAL_ERROR "LUMARO_WINDOWS_DEPS must name the prefix scripts/windows-deps.sh prints "
                      "(include/curl/curl.h not found in '${LUMARO_WINDOWS_DEPS}')")
endif()

# Windows 10 and later; the W functions of the API (UTF-16), with UTF-8 inside the program converted
# at each call (base/wide.h); no min/max macros in the way of std::min, and the small windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# The programs carry their C and C++ runtimes and winpthread inside, so they need no DLL of the
# compiler's next to them. The stack protector's runtime (libssp) is only linked when the flag is
# given to the link too. The image is relocatable, non-executable data and a 64-bit address space
# (binutils' defaults today, stated so that a change of default does not drop them).
add_link_options(-static -static-libgcc -static-libstdc++ -fstack-protector-strong LINKER:--dynamicbase
                 LINKER:--nxcompat LINKER:--high-entropy-va)

# A library of the prefix, by its file name (the first of `names` found), so that a same-named
# library of the compiler's own tree is never picked instead.
function(lumaro_windows_library var)
  foreach(name IN LISTS ARGN)
    if(EXISTS "${LUMARO_WINDOWS_DEPS}/lib/${name}")
      set(${var} "${LUMARO_WINDOWS_DEPS}/lib/${name}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${LUMARO_WINDOWS_DEPS}/lib has none of ${ARGN}: run scripts/windows-deps.sh again")
endfunction()

# Debian's zlib for mingw-w64 (libz-mingw-w64-dev), the static one.
find_library(LUMARO_MINGW_ZLIB NAMES libz.a REQUIRED)

# Debian's curl patches name the library after a TLS flavour of Debian's own (libcurl-nss); what
# the prefix holds is the Schannel build all the same.
lumaro_windows_library(curl_lib libcurl.a libcurl-nss.a)
lumaro_windows_library(sodium_lib libsodium.a)
lumaro_windows_library(archive_lib libarchive.a)

# libcurl over Schannel: Winsock, the certificate store, SSPI and BCrypt's random numbers.
add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_include_directories(PkgConfig::CURL INTERFACE "${LUMARO_WINDOWS_DEPS}/include")
target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
target_link_libraries(PkgConfig::CURL INTERFACE "${curl_lib}" "${LUMARO_MINGW_ZLIB}" ws2_32 crypt32 secur32
                      bcrypt advapi32)

add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
target_include_directories(PkgConfig::SODIUM INTERFACE "${LUMARO_WINDOWS_DEPS}/include")
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_link_libraries(PkgConfig::SODIUM INTERFACE "${sodium_lib}" advapi32)

add_library(PkgConfig::ARCHIVE INTERFACE IMPORTED)
target_include_directories(PkgConfig::ARCHIVE INTERFACE "${LUMARO_WINDOWS_DEPS}/include")
target_compile_definitions(PkgConfig::ARCHIVE INTERFACE LIBARCHIVE_STATIC)
target_link_libraries(PkgConfig::ARCHIVE INTERFACE "${archive_lib}" "${LUMARO_MINGW_ZLIB}" bcrypt)

# Header-only; the prefix holds a copy of Debian's headers, so that the build machine's
# /usr/include never joins the cross build's include path.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${LUMARO_WINDOWS_DEPS}/include")

# The unit tests run under wine: googletest is built from Debian's sources with the cross compiler
# (the build machine's libraries are Linux ones), and every test program is started through
# tests/support/wine-run.sh with the build folder's own wine prefix.
if(LUMARO_BUILD_TESTS)
  set(LUMARO_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "Wine prefix the unit tests run in")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/wine-run.sh;${LUMARO_WINE_PREFIX}")
endif()
