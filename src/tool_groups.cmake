# One block per tool group: its library, added to TAVRO_TOOL_GROUPS so that tavro_tools links it.
# tavro_tool_group(NAME SOURCES ... DEPS ...)
function(tavro_tool_group name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  tavro_library(${name} SOURCES ${T_SOURCES} PUBLIC_DEPS tavro_registry tavro_core ${T_DEPS})
  set(TAVRO_TOOL_GROUPS ${TAVRO_TOOL_GROUPS} ${name} CACHE INTERNAL "")
endfunction()

# ---- files --------------------------------------------------------------------------------
if(WIN32)
  set(TAVRO_FILES_IO ${TA}/tools/win/files_io_win.cpp)
else()
  set(TAVRO_FILES_IO ${TA}/tools/posix/files_io_posix.cpp)
endif()
tavro_tool_group(tavro_tools_files
  SOURCES ${TA}/tools/files.cpp ${TA}/tools/files_fs.cpp ${TA}/tools/files_pattern.cpp
          ${TA}/tools/files_read.cpp
          ${TA}/tools/files_search.cpp ${TA}/tools/files_regex.cpp ${TA}/tools/files_prefilter.cpp
          ${TA}/tools/files_write.cpp
          ${TA}/tools/files_tree.cpp ${TAVRO_FILES_IO}
  DEPS PkgConfig::PCRE2)

# ---- custom tools (embedded CPython) and local memory -------------------------------------
# The system's CPython (python3-dev) through pkg-config, and pybind11's headers.
pkg_check_modules(PYTHON_EMBED REQUIRED IMPORTED_TARGET python3-embed>=3.11)
find_path(PYBIND11_INCLUDE_DIR pybind11/embed.h REQUIRED)
tavro_tool_group(tavro_tools_custom
  SOURCES ${TA}/tools/custom.cpp ${TA}/tools/custom_host.cpp
  DEPS PkgConfig::PYTHON_EMBED tavro_tools_files)
target_include_directories(tavro_tools_custom SYSTEM PRIVATE ${PYBIND11_INCLUDE_DIR})
tavro_tool_group(tavro_tools_memory SOURCES ${TA}/tools/memory.cpp DEPS tavro_tools_files)

# ---- scripts and shell; repair: the Windows, macOS and Linux sets all build everywhere ---
tavro_tool_group(tavro_tools_scripts
  SOURCES ${TA}/tools/scripts.cpp ${TA}/tools/exec_common.cpp ${TA}/tools/win/shell.cpp
          ${TA}/tools/mac/shell.cpp ${TA}/tools/linux/shell.cpp
  DEPS OpenSSL::Crypto)
tavro_tool_group(tavro_tools_repair
  SOURCES ${TA}/tools/repair_common.cpp ${TA}/tools/repair_group.cpp ${TA}/tools/win/repair.cpp
          ${TA}/tools/mac/repair.cpp ${TA}/tools/linux/repair.cpp
  DEPS tavro_platform)

# ---- diagnostics: the Windows, macOS and Linux sets all build everywhere -----------------
set(TAVRO_DIAG_UNITS eventlog network startup updates apps setup)
set(TAVRO_DIAG_SOURCES ${TA}/tools/diagnostics.cpp ${TA}/tools/_diag.cpp ${TA}/tools/linux/_pkg.cpp)
foreach(os win mac linux)
  foreach(unit ${TAVRO_DIAG_UNITS})
    list(APPEND TAVRO_DIAG_SOURCES ${TA}/tools/${os}/${unit}.cpp)
  endforeach()
endforeach()
tavro_tool_group(tavro_tools_diagnostics SOURCES ${TAVRO_DIAG_SOURCES})

# ---- system information and security ------------------------------------------------------
if(WIN32)
  set(TAVRO_DISK_WALK ${TA}/tools/win/disk_walk_win.cpp)
else()
  set(TAVRO_DISK_WALK ${TA}/tools/posix/disk_walk_posix.cpp)
endif()
tavro_tool_group(tavro_tools_system
  SOURCES ${TA}/tools/system.cpp ${TA}/tools/processes.cpp ${TA}/tools/sensors.cpp
          ${TA}/tools/disk.cpp ${TA}/tools/antivirus.cpp ${TAVRO_DISK_WALK}
  DEPS tavro_api)
tavro_tool_group(tavro_tools_security SOURCES ${TA}/tools/security.cpp)

# ---- desktop automation: the session and the screen and input tools ----------------------
# The session is a library of its own: the capture and the accessibility tools use it too.
tavro_library(tavro_gui_session SOURCES ${TA}/tools/gui_session.cpp PUBLIC_DEPS tavro_base)
if(WIN32)
  set(TAVRO_GUI_SHELL_OPEN ${TA}/tools/win/shell_open_win.cpp)
else()
  set(TAVRO_GUI_SHELL_OPEN ${TA}/tools/posix/shell_open_posix.cpp)
endif()
tavro_tool_group(tavro_tools_gui
  SOURCES ${TA}/tools/gui.cpp ${TA}/tools/gui_input.cpp ${TA}/tools/gui_log.cpp
          ${TAVRO_GUI_SHELL_OPEN})
target_link_libraries(tavro_tools_gui PUBLIC tavro_gui_session tavro_gui_capture tavro_image
                                             tavro_desktop)
if(WIN32)
  target_link_libraries(tavro_tools_gui PRIVATE shell32 ole32)
endif()

# ---- desktop automation: the accessibility tools and the numbered marks ------------------
tavro_tool_group(tavro_tools_ui_auto
  SOURCES ${TA}/tools/ui_auto.cpp ${TA}/tools/ui_auto_walk.cpp ${TA}/tools/ui_marks.cpp)
# The screen tools' group gives the session, the capture, typing and the desktop check.
target_link_libraries(tavro_tools_ui_auto PUBLIC tavro_tools_gui tavro_accessibility)

# ---- browser automation: the Chrome session, the page tools, the numbered DOM marks -------
# The scripts run in pages are embedded at build time; each browser_js/NAME.js becomes
# tavro_agent::tools::browser::scripts::NAME.
file(GLOB TAVRO_BROWSER_JS CONFIGURE_DEPENDS ${TA}/tools/browser_js/*.js)
set(TAVRO_BROWSER_JS_ENTRIES "")
foreach(js ${TAVRO_BROWSER_JS})
  get_filename_component(js_name ${js} NAME_WE)
  list(APPEND TAVRO_BROWSER_JS_ENTRIES "${js_name}=${js}")
endforeach()
list(JOIN TAVRO_BROWSER_JS_ENTRIES "$<SEMICOLON>" TAVRO_BROWSER_JS_ARG)
set(TAVRO_BROWSER_JS_CPP ${CMAKE_CURRENT_BINARY_DIR}/browser_scripts.cpp)
add_custom_command(
  OUTPUT ${TAVRO_BROWSER_JS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${TAVRO_BROWSER_JS_CPP}
          -DNAMESPACE=tavro_agent::tools::browser::scripts
          -DINCLUDE=tavro_agent/tools/browser_scripts.h
          "-DENTRIES=${TAVRO_BROWSER_JS_ARG}"
          -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${TAVRO_BROWSER_JS} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Embedding the browser scripts"
  VERBATIM)
tavro_tool_group(tavro_tools_browser
  SOURCES ${TA}/tools/browser.cpp ${TA}/tools/browser_session.cpp ${TA}/tools/browser_locate.cpp
          ${TA}/tools/browser_page.cpp ${TA}/tools/browser_marks.cpp ${TAVRO_BROWSER_JS_CPP}
  DEPS tavro_net tavro_platform)
