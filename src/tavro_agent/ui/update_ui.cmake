# The start-up update dialog and step (Qt Widgets) on the Qt-free updater; the display check
# before Qt starts comes from the window's library.
tavro_library(tavro_update_ui
  SOURCES ${TA}/ui/update_dialog.cpp ${TA}/ui/update_prompt.cpp
  DEPS tavro_window
  PUBLIC_DEPS Qt6::Widgets tavro_updater)
