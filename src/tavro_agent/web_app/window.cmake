# The Qt WebEngine window of the desktop program (Qt is used only here).
find_package(Qt6 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel)
tavro_library(tavro_window
  SOURCES ${TA}/web_app/window.cpp ${TA}/web_app/window_qt.cpp ${TA}/web_app/window_qt.h
          ${TA}/web_app/display_probe.cpp ${TA}/tray_qt.cpp ${TA}/tray_qt.h
  DEPS Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel
  PUBLIC_DEPS tavro_web_app tavro_remote_starter)
set_target_properties(tavro_window PROPERTIES AUTOMOC ON)
# The display check before Qt starts talks to the X server with Qt's own X11 library.
if(UNIX AND NOT APPLE)
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
  target_link_libraries(tavro_window PRIVATE PkgConfig::XCB)
endif()
include(${TA}/ui/update_ui.cmake)
