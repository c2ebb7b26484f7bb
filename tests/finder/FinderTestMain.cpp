// Test main of the finder: the widgets need an application object.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <map>

#include "finder/s_haupt.h"
#include "tests/support/TestSupport.h"

namespace tdbtest {
std::map<std::string, ChildMain>& ChildRegistry();
}

int main(int argc, char** argv) {
  // A child entry makes its own application object, under its own settings.
  if (argc >= 3 && std::string(argv[1]) == "--tdb-child") {
    auto& reg = tdbtest::ChildRegistry();
    auto it = reg.find(argv[2]);
    if (it == reg.end()) {
      std::fprintf(stderr, "unknown child entry %s\n", argv[2]);
      return 99;
    }
    return it->second(std::vector<std::string>(argv + 3, argv + argc));
  }
  // Off screen unless asked otherwise (QT_QPA_PLATFORM=xcb under a virtual
  // display measures the window as users see it).
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  PrepareFinderProcess();
  QApplication App(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("suche_tessaro_daten"));
  // Tests close windows; closing the last one must not end anything here.
  QApplication::setQuitOnLastWindowClosed(false);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
