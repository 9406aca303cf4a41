// The tray icon's two images: a transparent square with the rounded badge of the state's colour,
// a white "T", and the red dot only while an operator is connected.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>

#include <cstdlib>

#include "tavro_agent/tray_qt.h"

namespace tavro_agent {
namespace {

QApplication& app() {
  static QApplication* instance = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tray_image_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

struct Point {
  int x, y;
  const char* what;
};

const QColor kBlue(37, 99, 235), kAmber(202, 138, 4), kRed(220, 38, 38), kWhite(255, 255, 255);

void expect_opaque(const QImage& img, Point p, const QColor& want) {
  const QColor got = img.pixelColor(p.x, p.y);
  EXPECT_EQ(got.alpha(), 255) << p.what;
  EXPECT_EQ(got.rgb(), want.rgb())
      << p.what << " at (" << p.x << "," << p.y << "): " << got.name().toStdString();
}

TEST(TrayImage, BothStatesShareShapeAndDifferInColourAndDot) {
  app();
  const QImage normal = draw_tray_image(false);
  const QImage remote = draw_tray_image(true);
  for (const QImage* img : {&normal, &remote}) {
    EXPECT_EQ(img->size(), QSize(64, 64));
    EXPECT_TRUE(img->hasAlphaChannel());
    // Outside the badge: the corners of the square and the rounded corners of the badge.
    for (Point p : {Point{0, 0, "corner"}, Point{63, 63, "corner"}, Point{0, 63, "corner"},
                    Point{63, 0, "corner"}, Point{5, 5, "rounded corner"},
                    Point{59, 59, "rounded corner"}, Point{32, 2, "above the badge"}}) {
      EXPECT_EQ(img->pixelColor(p.x, p.y).alpha(), 0) << p.what << " at " << p.x << "," << p.y;
    }
    // The letter: its bar and its stem.
    for (Point p : {Point{20, 23, "bar, left"}, Point{44, 24, "bar, right"}, Point{31, 34, "stem"},
                    Point{32, 43, "stem, foot"}}) {
      expect_opaque(*img, p, kWhite);
    }
  }
  for (Point p : {Point{10, 40, "badge"}, Point{50, 50, "badge"}, Point{40, 34, "beside the stem"},
                  Point{8, 20, "badge, left edge"}}) {
    expect_opaque(normal, p, kBlue);
    expect_opaque(remote, p, kAmber);
  }
  // The dot sits in the top right corner, over where the badge is in the normal state.
  for (Point p : {Point{52, 12, "dot"}, Point{49, 8, "dot"}, Point{56, 16, "dot"}}) {
    expect_opaque(remote, p, kRed);
    expect_opaque(normal, p, kBlue);
  }
  // The dot is round: its box's corner beyond the badge's shoulder shows no red.
  EXPECT_NE(remote.pixelColor(45, 5).rgb(), kRed.rgb());
}

}  // namespace
}  // namespace tavro_agent
