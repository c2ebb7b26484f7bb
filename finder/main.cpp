// The finder: one window that searches the machine for data folders.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "finder/s_haupt.h"

int main(int argc, char** argv) {
  PrepareFinderProcess();
  QApplication App(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("suche_tessaro_daten"));
  Tanwendung anwendung(DefaultTanwendungDeps());
  anwendung.show();

  // Unattended runs (screenshots, smoke tests): start one search right away
  // and print the rows found when it ends. The window stays open.
  if (qEnvironmentVariableIsSet("SUCHE_TESSARO_AUTOSEARCH")) {
    anwendung.OnSearchEnded = [&anwendung] {
      std::printf("search ended: %s\n", qPrintable(anwendung.lgefunden->text()));
      for (int r = 1; r < anwendung.sg->RowCount(); ++r)
        std::printf("%s | %s | %s\n", qPrintable(anwendung.sg->Cells(0, r)),
                    qPrintable(anwendung.sg->Cells(1, r)), qPrintable(anwendung.sg->Cells(2, r)));
      std::fflush(stdout);
    };
    QTimer::singleShot(300, anwendung.bsuchen, [&anwendung] { anwendung.bsuchen->click(); });
  }
  return App.exec();
}
