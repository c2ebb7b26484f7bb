// The finder: one window that searches the machine for data folders.
#include <QApplication>
#include <cstdio>

#include "finder/s_haupt.h"

int main(int argc, char** argv) {
  PrepareFinderProcess();
  QApplication App(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("suche_tessaro_daten"));
  Tanwendung anwendung(DefaultTanwendungDeps());
  anwendung.show();

  // Unattended runs (screenshots, smoke tests): one search, its rows
  // printed, and the program ends.
  if (qEnvironmentVariableIsSet("SUCHE_TESSARO_AUTOSEARCH"))
    StartUnattendedSearch(anwendung, stdout);
  return App.exec();
}
