# The Windows program, included by app/CMakeLists.txt on Windows builds: lumaro-calendar.exe, a
# GUI-subsystem program with its icon, manifest and version resource, and the WebView2 loader
# beside it (the program loads it at run time, so a missing loader is explained, not fatal).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The icon file: the sizes Explorer and the taskbar pick from, rendered from the one SVG image. The
# installers carry the same sizes (scripts/package-windows.sh), packed by the same make_ico.py.
set(LUMARO_ICO_SIZES 16 24 32 48 64 128 256)
set(ico_pngs "")
foreach(size IN LISTS LUMARO_ICO_SIZES)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/ico/${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/ico
    COMMAND ${LUMARO_RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${LUMARO_ICON_SVG}
    DEPENDS ${LUMARO_ICON_SVG}
    VERBATIM)
  list(APPEND ico_pngs ${png})
endforeach()
# Cached, like the sources' folder below, so that the functions here work from any folder.
set(LUMARO_WINDOWS_ICO ${CMAKE_CURRENT_BINARY_DIR}/lumaro-calendar.ico CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${LUMARO_WINDOWS_ICO}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_ico.py ${LUMARO_WINDOWS_ICO} ${ico_pngs}
  DEPENDS ${ico_pngs} ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_ico.py
  COMMENT "Packing the Windows icon"
  VERBATIM)

# The manifest and the resource script of one version: Windows wants four numbers for a version,
# so "2.0.7" is 2.0.7.0. Writes <folder>/lumaro-calendar.rc, which names the icon and the manifest.
function(lumaro_windows_resources version folder)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" version_numbers "${version}")
  set(LUMARO_WINDOWS_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
  set(LUMARO_WINDOWS_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(LUMARO_APP_VERSION "${version}")
  set(LUMARO_WINDOWS_MANIFEST ${folder}/lumaro-calendar.exe.manifest)
  configure_file(${LUMARO_WINDOWS_SOURCES}/app.manifest.in ${LUMARO_WINDOWS_MANIFEST} @ONLY)
  configure_file(${LUMARO_WINDOWS_SOURCES}/app.rc.in ${folder}/lumaro-calendar.rc @ONLY)
  set_source_files_properties(${folder}/lumaro-calendar.rc PROPERTIES
                              OBJECT_DEPENDS "${LUMARO_WINDOWS_ICO};${LUMARO_WINDOWS_MANIFEST}")
endfunction()
set(LUMARO_WINDOWS_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows CACHE INTERNAL "")
# Programs in other folders (the copies the wine tests install) wait for the icon through this target.
add_custom_target(lumaro_windows_icon DEPENDS ${LUMARO_WINDOWS_ICO})

lumaro_windows_resources("${LUMARO_APP_VERSION}" ${CMAKE_CURRENT_BINARY_DIR})
add_executable(lumaro-calendar WIN32 main.cpp main_win.cpp ${CMAKE_CURRENT_BINARY_DIR}/lumaro-calendar.rc)
target_link_libraries(lumaro-calendar PRIVATE lumaro_app_host lumaro_shell_win lumaro_config lumaro_updater
                      lumaro_embedded shell32)
# wWinMain is the entry point; -mwindows (from WIN32) makes it a GUI-subsystem program.
target_link_options(lumaro-calendar PRIVATE -municode)
add_custom_command(TARGET lumaro-calendar POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different ${LUMARO_WEBVIEW2_LOADER_DLL}
                           $<TARGET_FILE_DIR:lumaro-calendar>)

# A program as an installer carries it: lumaro-calendar.exe in FOLDER, with the loader beside it,
# built for one installer KIND (the updater asks the release manifest for the kind the program was
# packaged in), of VERSION from CONFIG (by default the build's own).
#
#   lumaro_windows_program(<target> KIND nsis|msi FOLDER <dir> [VERSION <v>] [CONFIG <file>])
function(lumaro_windows_program target)
  cmake_parse_arguments(P "" "KIND;FOLDER;VERSION;CONFIG" "" ${ARGN})
  if(NOT P_VERSION)
    set(P_VERSION "${LUMARO_APP_VERSION}")
  endif()
  if(NOT P_CONFIG)
    set(P_CONFIG "${LUMARO_CONFIG}")
  endif()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated/${target})
  lumaro_generate_config("${P_CONFIG}" "${P_VERSION}" ${P_KIND} ${LUMARO_RELEASE_BUILD}
                         ${generated}/app_config_generated.h)
  lumaro_windows_resources("${P_VERSION}" ${generated})
  add_library(${target}_config STATIC ${LUMARO_WINDOWS_SOURCES}/../config.cpp)
  target_include_directories(${target}_config PUBLIC ${PROJECT_SOURCE_DIR} PRIVATE ${generated})
  add_executable(${target} WIN32 ${LUMARO_WINDOWS_SOURCES}/../main.cpp ${LUMARO_WINDOWS_SOURCES}/../main_win.cpp
                 ${generated}/lumaro-calendar.rc)
  add_dependencies(${target} lumaro_windows_icon)
  target_link_libraries(${target} PRIVATE lumaro_app_host lumaro_shell_win ${target}_config lumaro_updater
                        lumaro_embedded shell32)
  target_link_options(${target} PRIVATE -municode)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME lumaro-calendar RUNTIME_OUTPUT_DIRECTORY ${P_FOLDER})
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${LUMARO_WEBVIEW2_LOADER_DLL} ${P_FOLDER})
endfunction()
lumaro_windows_program(lumaro-calendar-nsis KIND nsis FOLDER ${CMAKE_BINARY_DIR}/program-nsis)
lumaro_windows_program(lumaro-calendar-msi KIND msi FOLDER ${CMAKE_BINARY_DIR}/program-msi)

install(TARGETS lumaro-calendar RUNTIME DESTINATION .)
install(FILES ${LUMARO_WEBVIEW2_LOADER_DLL} DESTINATION .)
