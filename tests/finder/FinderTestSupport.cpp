/*
 * A fake drive system for the finder tests that maps root paths onto real folders on disk, records
 * each folder it is asked to list, and fails for chosen folders: by not finding them, by not
 * listing them, or by throwing. PlantMarker makes a folder with a one-byte personen.dat that the
 * finder's walk can find. DialogAnswerer polls every 5 ms for a modal message form, records what
 * it shows, runs the action given for that position in order, and then clicks the answer given for
 * that position or the first button.
 */
#include "tests/finder/FinderTestSupport.h"

#include <QApplication>
#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace findertest {

// Adding the same Path twice adds a second table entry, while the disk folder of the later call
// replaces the first.
void FakeDrives::AddRoot(const std::u16string& Path, plat::DriveType Type, const fs::path& OnDisk,
                         uint64_t Device) {
  Table.push_back({Path, Type, Device});
  Disk[Path] = OnDisk;
}

// Avoids a doubled slash under the root "/": Join("/", "a") is "/a", and Join("/x", "a") is
// "/x/a".
std::u16string FakeDrives::Join(const std::u16string& Folder, const std::u16string& Name) {
  return !Folder.empty() && Folder.back() == u'/' ? Folder + Name : Folder + u'/' + Name;
}

// With the roots "/" and "/mnt/usb", the path "/mnt/usb/a" lies in both, and the longer wins,
// giving OnDisk/a. Checking for '/' after the root keeps "/mnt/usb2" out of "/mnt/usb". A path
// under no root is used as a disk path unchanged.
fs::path FakeDrives::ToDisk(const std::u16string& Path) const {
  // The longest root that the path lies in decides.
  const std::pair<const std::u16string, fs::path>* Best = nullptr;
  for (const auto& Root : Disk) {
    const std::u16string& R = Root.first;
    const bool Inside =
        Path == R || (R == u"/" && !Path.empty() && Path[0] == u'/') ||
        (Path.size() > R.size() && Path.compare(0, R.size(), R) == 0 && Path[R.size()] == u'/');
    if (Inside && (!Best || R.size() > Best->first.size())) Best = &Root;
  }
  if (!Best) return fs::path(Path);
  std::u16string Rest = Path.substr(std::min(Path.size(), Best->first.size()));
  while (!Rest.empty() && Rest[0] == u'/') Rest.erase(0, 1);
  return Rest.empty() ? Best->second : Best->second / fs::path(Rest);
}

// An unreadable folder hides its entries. symlink_status does not follow links; directories get
// kAttrDirectory, anything else 0x20, and the time comes from Times or a fixed default.
bool FakeDrives::FindEntry(const std::u16string& Folder, const std::u16string& Name,
                           plat::DirEntry& Out) {
  if (Unreadable.count(Folder)) return false;
  std::error_code Ec;
  const fs::file_status St = fs::symlink_status(ToDisk(Join(Folder, Name)), Ec);
  if (Ec || !fs::exists(St)) return false;
  Out = plat::DirEntry();
  Out.Name = Name;
  Out.Attributes = fs::is_directory(St) ? plat::kAttrDirectory : 0x20;
  const auto T = Times.find(Join(Folder, Name));
  Out.LastWrite = T != Times.end() ? T->second : plat::LocalDateTime{2024, 3, 5, 9, 7, 3};
  return true;
}

// Every folder asked for is recorded and passed to OnList before any failure. If iteration fails,
// false is returned and Visit is never called. Entries are sorted by name so the visit order is
// the same on every file system. When Visit returns false, visiting stops but the result is still
// true.
bool FakeDrives::List(const std::u16string& Folder,
                      const std::function<bool(const plat::DirEntry&)>& Visit) {
  Listed.push_back(Folder);
  if (OnList) OnList(Folder);
  if (Throwing.count(Folder)) throw std::runtime_error("listing failed");
  if (Unreadable.count(Folder) || Unlistable.count(Folder)) return false;
  std::error_code Ec;
  std::vector<plat::DirEntry> Entries;
  for (fs::directory_iterator It(ToDisk(Folder), Ec), End; !Ec && It != End; It.increment(Ec)) {
    plat::DirEntry E;
    E.Name = It->path().filename().u16string();
    std::error_code SEc;
    if (fs::is_directory(It->symlink_status(SEc))) {
      E.Attributes = plat::kAttrDirectory;
      const auto D = Devices.find(Join(Folder, E.Name));
      // Only directories get a device id, from Devices, else 0.
      E.DeviceId = D != Devices.end() ? D->second : 0;
    }
    Entries.push_back(E);
  }
  if (Ec) return false;
  std::sort(Entries.begin(), Entries.end(),
            [](const plat::DirEntry& A, const plat::DirEntry& B) { return A.Name < B.Name; });
  for (const plat::DirEntry& E : Entries)
    if (!Visit(E)) break;
  return true;
}

void PlantMarker(const fs::path& Folder) {
  fs::create_directories(Folder);
  std::ofstream(Folder / "personen.dat") << "x";
}

DialogAnswerer::DialogAnswerer(std::vector<int> Answers,
                               std::vector<std::function<void(TMsgForm*)>> Actions)
    : FAnswers(std::move(Answers)), FActions(std::move(Actions)) {
  FTimer.setInterval(5);
  QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
  FTimer.start();
}

// FLast keeps the same form from being handled twice across timer ticks. If the action closes the
// form, nothing is clicked; otherwise the button for the given answer is clicked, or the first
// button when there is no answer for this position or ButtonOf returns null.
void DialogAnswerer::Poll() {
  auto* Form = qobject_cast<TMsgForm*>(QApplication::activeModalWidget());
  if (!Form || Form == FLast || !Form->isVisible()) return;
  FLast = Form;
  SeenDialog S;
  S.Title = Form->windowTitle();
  S.Text = Form->Text();
  for (QPushButton* B : Form->Buttons()) {
    S.Captions << B->text();
    if (B->isDefault()) S.Default = B->objectName();
  }
  if (QWidget* F = Form->focusWidget()) S.Focused = F->objectName();
  const size_t i = Seen.size();
  Seen.push_back(S);
  if (i < FActions.size() && FActions[i]) {
    FActions[i](Form);
    if (!Form->isVisible()) return;  // the action ended it
  }
  QPushButton* B = i < FAnswers.size() ? Form->ButtonOf(FAnswers[i]) : nullptr;
  if (!B) B = Form->Buttons().front();
  B->click();
}

}  // namespace findertest
