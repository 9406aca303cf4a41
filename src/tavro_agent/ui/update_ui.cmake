# The start-up update dialog and step (Qt Widgets) on the Qt-free updater.
tavro_library(tavro_update_ui
  SOURCES ${TA}/ui/update_dialog.cpp
  PUBLIC_DEPS Qt6::Widgets tavro_net tavro_config)
