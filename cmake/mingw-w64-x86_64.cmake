# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix-threads flavour, which
# std::thread and std::jthread need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMARO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMARO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMARO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMARO_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw-w64 tree and the cross-built dependencies only, never
# from the build machine's /usr; programs (code generators, rsvg-convert) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${LUMARO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
