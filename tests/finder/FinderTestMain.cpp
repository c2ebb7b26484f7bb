// Test main of the finder: the widgets need an application object.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication App(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("suche_tessaro_daten"));
  // Tests close windows; closing the last one must not end anything here.
  QApplication::setQuitOnLastWindowClosed(false);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
