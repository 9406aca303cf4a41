# The Qt WebEngine window of the desktop program (Qt is used only here).
find_package(Qt6 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel)
tavro_library(tavro_window
  SOURCES ${TA}/web_app/window.cpp ${TA}/web_app/window_qt.cpp ${TA}/web_app/window_qt.h
  DEPS Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel
  PUBLIC_DEPS tavro_web_app)
set_target_properties(tavro_window PROPERTIES AUTOMOC ON)
