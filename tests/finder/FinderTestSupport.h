#pragma once
// Fakes for the finder tests: a drive table over temporary folders and an
// answerer for the modal message dialogs.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "finder/meldung.h"
#include "platform/Drives.h"
#include "tests/finder/OsTreeDrives.h"

namespace findertest {

// Roots from a table; folders and files from the disk. A root path may stand
// for another folder on disk (so "/" can be a temporary folder). Listings are
// sorted by name so the walk's order is known.
class FakeDrives : public plat::DriveSystem {
 public:
  std::vector<plat::DriveRoot> Table;
  std::map<std::u16string, std::filesystem::path> Disk;  // root path → folder on disk
  std::set<std::u16string> Unreadable;         // folders that can't be listed or looked into
  std::set<std::u16string> Unlistable;         // folders that can't be listed, but looked into
  std::map<std::u16string, uint64_t> Devices;  // folder → device its entry reports
  std::map<std::u16string, plat::LocalDateTime>
      Times;  // file → last-write time (default 05.03.2024 09:07:03)
  std::function<void(const std::u16string& Folder)> OnList;  // before each listing
  std::set<std::u16string> Throwing;                         // listing these throws
  std::vector<std::u16string> Listed;

  void AddRoot(const std::u16string& Path, plat::DriveType Type,
               const std::filesystem::path& OnDisk, uint64_t Device = 0);

  std::vector<plat::DriveRoot> Roots() override { return Table; }
  bool FindEntry(const std::u16string& Folder, const std::u16string& Name,
                 plat::DirEntry& Out) override;
  bool List(const std::u16string& Folder,
            const std::function<bool(const plat::DirEntry&)>& Visit) override;
  char16_t Separator() const override { return u'/'; }

  std::filesystem::path ToDisk(const std::u16string& Path) const;
  static std::u16string Join(const std::u16string& Folder, const std::u16string& Name);
};

// Creates Path/personen.dat (and the folders to it).
void PlantMarker(const std::filesystem::path& Folder);

// What one message dialog showed.
struct SeenDialog {
  QString Title, Text;
  QStringList Captions;
  QString Focused;  // object name of the focused button
  QString Default;  // object name of the default button
};

// Handles the modal message dialogs that appear while it lives, in order:
// the i-th dialog gets Actions[i] (when there is one) and is then answered by
// pressing the button with result Answers[i]; a dialog beyond the answers is
// ended with its first button so no test hangs.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(std::vector<int> Answers,
                          std::vector<std::function<void(TMsgForm*)>> Actions = {});
  std::vector<SeenDialog> Seen;

 private:
  void Poll();
  std::vector<int> FAnswers;
  std::vector<std::function<void(TMsgForm*)>> FActions;
  QPointer<TMsgForm> FLast;
  QTimer FTimer;
};

}  // namespace findertest

// Readable failure messages for texts and lists of texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& S, std::ostream* Out) { *Out << '"' << S.toStdString() << '"'; }
QT_END_NAMESPACE
