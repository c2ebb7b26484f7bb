// The window keeps its pixel layout at every screen density.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QScreen>
#include <cstdio>

#include "finder/s_haupt.h"
#include "tests/finder/FinderTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// Builds the window as the program does, at the density args[0] (dots per
// inch) and with the environment settings args[1..] (NAME=VALUE), and reports
// every difference from the pixel layout on stderr; the exit code is their
// number.
TDB_CHILD(window_at_density) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_FONT_DPI", QByteArray::fromStdString(args.at(0)));
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t Eq = args[i].find('=');
    qputenv(args[i].substr(0, Eq).c_str(), QByteArray::fromStdString(args[i].substr(Eq + 1)));
  }
  PrepareFinderProcess();
  int Argc = 1;
  char Name[] = "finder_tests";
  char* Argv[] = {Name, nullptr};
  QApplication App(Argc, Argv);
  Tanwendung W({std::make_shared<findertest::FakeDrives>(), QString(), [] { return false; }});
  W.show();
  int Faults = 0;
  const auto Check = [&](bool Ok, const char* What) {
    if (!Ok) std::fprintf(stderr, "at %s dpi: %s\n", args.at(0).c_str(), What);
    Faults += !Ok;
  };
  const QImage Shot = W.grab().toImage();
  Check(Shot.size() == QSize(812, 534), "the window is not 812 x 534 pixels");
  const QImage Grid = W.sg->grab().toImage();
  Check(Grid.size() == QSize(796, 201), "the grid is not 796 x 201 pixels");
  // The frame is drawn alike on all four sides.
  Check(Grid.pixel(795, 100) == Grid.pixel(0, 100), "the grid's right border is missing");
  Check(Grid.pixel(400, 200) == Grid.pixel(400, 0), "the grid's bottom border is missing");
  Check(QFontInfo(W.lsuche2->font()).pixelSize() == 13, "the texts are not 13 pixels high");
  Check(QFontInfo(W.sg->font()).pixelSize() == 13, "the grid's texts are not 13 pixels high");
  Check(W.devicePixelRatio() == 1.0, "the window is scaled");
  // On the screen: inside it along each side that fits, else from its edge.
  const QRect Screen = W.screen()->availableGeometry();
  const QRect Frame = W.frameGeometry();
  const auto OnScreen = [](int Start, int Size, int ScreenStart, int ScreenSize) {
    return Size <= ScreenSize ? Start >= ScreenStart && Start + Size <= ScreenStart + ScreenSize
                              : Start == ScreenStart;
  };
  Check(OnScreen(Frame.x(), Frame.width(), Screen.x(), Screen.width()) &&
            OnScreen(Frame.y(), Frame.height(), Screen.y(), Screen.height()),
        "the window is not on the screen");
  if (Faults)
    std::fprintf(stderr, "window %d,%d %dx%d on screen %d,%d %dx%d\n", Frame.x(), Frame.y(),
                 Frame.width(), Frame.height(), Screen.x(), Screen.y(), Screen.width(),
                 Screen.height());
  return Faults;
}

TEST(Density, WindowKeepsItsPixelLayoutAtEveryDensity) {
  for (const char* Dpi : {"96", "120", "144", "192"}) {
    plat::ChildProcess Child = tdbtest::SpawnChild("window_at_density", {Dpi});
    EXPECT_EQ(plat::WaitChild(Child), 0) << "at " << Dpi << " dpi";
  }
}

TEST(Density, ScaleFactorsOfTheEnvironmentScaleNothing) {
  for (const char* Setting : {"QT_SCALE_FACTOR=1.5", "QT_SCREEN_SCALE_FACTORS=2",
                              "QT_SCREEN_SCALE_FACTORS=offscreen=1.25", "QT_SCALE_FACTOR=2"}) {
    plat::ChildProcess Child = tdbtest::SpawnChild("window_at_density", {"96", Setting});
    EXPECT_EQ(plat::WaitChild(Child), 0) << Setting;
  }
}

}  // namespace
