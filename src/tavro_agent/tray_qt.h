#pragma once
/// The tray icon's Qt side, for the window's unit and its tests.

#include <QImage>

namespace tavro_agent {

/// The 64 x 64 icon of the normal state (blue badge) or of an operator's session (amber badge
/// with a red dot), drawn on a transparent image.
QImage draw_tray_image(bool remote);

/// The name the icon object carries (a child of the application object while it shows).
inline constexpr const char* kTrayIconName = "radaduv";

}  // namespace tavro_agent
