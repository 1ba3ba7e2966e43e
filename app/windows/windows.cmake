# The Windows program, included by app/CMakeLists.txt on Windows builds: lumaro-calendar.exe, a
# GUI-subsystem program with its icon, manifest and version resource, and the WebView2 loader
# beside it (the program loads it at run time, so a missing loader is explained, not fatal).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The icon file: the sizes Explorer and the taskbar pick from, rendered from the one SVG image.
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
set(LUMARO_WINDOWS_ICO ${CMAKE_CURRENT_BINARY_DIR}/lumaro-calendar.ico)
add_custom_command(
  OUTPUT ${LUMARO_WINDOWS_ICO}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_ico.py ${LUMARO_WINDOWS_ICO} ${ico_pngs}
  DEPENDS ${ico_pngs} ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_ico.py
  COMMENT "Packing the Windows icon"
  VERBATIM)

# Windows wants four numbers for a version: "2.0.7" is 2.0.7.0.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" version_numbers "${LUMARO_APP_VERSION}")
set(LUMARO_WINDOWS_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
set(LUMARO_WINDOWS_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
set(LUMARO_WINDOWS_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/lumaro-calendar.exe.manifest)
configure_file(windows/app.manifest.in ${LUMARO_WINDOWS_MANIFEST} @ONLY)
configure_file(windows/app.rc.in ${CMAKE_CURRENT_BINARY_DIR}/lumaro-calendar.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/lumaro-calendar.rc PROPERTIES
                            OBJECT_DEPENDS "${LUMARO_WINDOWS_ICO};${LUMARO_WINDOWS_MANIFEST}")

add_executable(lumaro-calendar WIN32 main.cpp main_win.cpp ${CMAKE_CURRENT_BINARY_DIR}/lumaro-calendar.rc)
target_link_libraries(lumaro-calendar PRIVATE lumaro_app_host lumaro_shell_win lumaro_config lumaro_updater
                      lumaro_embedded shell32)
# wWinMain is the entry point; -mwindows (from WIN32) makes it a GUI-subsystem program.
target_link_options(lumaro-calendar PRIVATE -municode)
add_custom_command(TARGET lumaro-calendar POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different ${LUMARO_WEBVIEW2_LOADER_DLL}
                           $<TARGET_FILE_DIR:lumaro-calendar>)

# What the installers carry: one program per installer kind, since the updater asks the release
# manifest for the kind the program was packaged in. Each is lumaro-calendar.exe in a folder of its
# own (program-nsis/, program-msi/), with the loader beside it; scripts/build-windows.sh packages them.
function(lumaro_windows_program kind)
  set(target lumaro-calendar-${kind})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated/${target})
  lumaro_generate_config("${LUMARO_CONFIG}" "${LUMARO_APP_VERSION}" ${kind} ${LUMARO_RELEASE_BUILD}
                         ${generated}/app_config_generated.h)
  add_library(${target}_config STATIC ${CMAKE_CURRENT_SOURCE_DIR}/config.cpp)
  target_include_directories(${target}_config PUBLIC ${PROJECT_SOURCE_DIR} PRIVATE ${generated})
  add_executable(${target} WIN32 main.cpp main_win.cpp ${CMAKE_CURRENT_BINARY_DIR}/lumaro-calendar.rc)
  target_link_libraries(${target} PRIVATE lumaro_app_host lumaro_shell_win ${target}_config lumaro_updater
                        lumaro_embedded shell32)
  target_link_options(${target} PRIVATE -municode)
  set(folder ${CMAKE_BINARY_DIR}/program-${kind})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME lumaro-calendar RUNTIME_OUTPUT_DIRECTORY ${folder})
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${LUMARO_WEBVIEW2_LOADER_DLL} ${folder})
endfunction()
lumaro_windows_program(nsis)
lumaro_windows_program(msi)

install(TARGETS lumaro-calendar RUNTIME DESTINATION .)
install(FILES ${LUMARO_WEBVIEW2_LOADER_DLL} DESTINATION .)
