// The walk by paths that a drive system without a walk of its own gets.
#include <optional>

#include "platform/Drives.h"

namespace plat {

namespace {

bool SameNameIgnoringAsciiCase(const std::u16string& A, const std::u16string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    const char16_t a = A[i] >= u'A' && A[i] <= u'Z' ? A[i] + 32 : A[i];
    const char16_t b = B[i] >= u'A' && B[i] <= u'Z' ? B[i] + 32 : B[i];
    if (a != b) return false;
  }
  return true;
}

class PathWalk final : public FolderWalk {
 public:
  PathWalk(DriveSystem& Drives, const DriveRoot& Root)
      : FDrives(Drives), FDevice(Root.DeviceId), FDelim(Drives.Separator()) {
    FLevels.push_back({Root.Path, {}, {}, false, std::nullopt});
  }

  bool List(const std::u16string& Marker, const std::function<bool()>& Continue,
            std::vector<std::u16string>& Children, bool& MarkerSeen) override {
    Level& Top = FLevels.back();
    Top.Children.clear();
    Top.Links.clear();
    MarkerSeen = false;
    const bool Listed = FDrives.ListForWalk(Top.Path, [&](const DirEntry& Entry) {
      MarkerSeen = MarkerSeen || SameNameIgnoringAsciiCase(Entry.Name, Marker);
      if ((Entry.Attributes & kAttrDirectory) && Entry.Name != u"." && Entry.Name != u"..") {
        // Another device below this folder is another root (or not searched
        // at all), also where a link leads there: this walk knows no device
        // types to tell which devices the search searches.
        if (FDevice == 0 || Entry.DeviceId == 0 || Entry.DeviceId == FDevice) {
          Top.Children.push_back(Entry.Name);
          Top.Links.push_back((Entry.Attributes & kAttrReparsePoint) != 0);
        }
      }
      return Continue();
    });
    Children = Top.Children;
    return Listed;
  }

  bool Find(const std::u16string& Name, DirEntry& Out) override {
    return FDrives.FindEntry(FLevels.back().Path, Name, Out);
  }

  bool Enter(size_t Index) override {
    Level& Top = FLevels.back();
    if (Index >= Top.Children.size()) return false;
    std::u16string Path = Top.Path;
    if (Path.empty() || Path.back() != FDelim) Path += FDelim;
    Path += Top.Children[Index];
    std::optional<FolderIdentity> Id;
    if (Top.Links[Index]) {
      // A link is followed only where it can be told not to lead back up.
      FolderIdentity Target;
      if (!FDrives.FolderId(Path, Target)) return false;
      for (Level& L : FLevels)
        if (IdOf(L) == Target) return false;
      Id = Target;
    }
    FLevels.push_back({std::move(Path), {}, {}, Id.has_value(), Id});
    return true;
  }

  void Leave() override {
    if (FLevels.size() > 1) FLevels.pop_back();
  }

 private:
  struct Level {
    std::u16string Path;
    std::vector<std::u16string> Children;
    std::vector<bool> Links;
    bool IdAsked;
    std::optional<FolderIdentity> Id;  // asked only once a link needs it
  };
  std::optional<FolderIdentity> IdOf(Level& L) {
    if (!L.IdAsked) {
      L.IdAsked = true;
      FolderIdentity Id;
      if (FDrives.FolderId(L.Path, Id)) L.Id = Id;
    }
    return L.Id;
  }
  DriveSystem& FDrives;
  const uint64_t FDevice;
  const char16_t FDelim;
  std::vector<Level> FLevels;
};

}  // namespace

std::unique_ptr<FolderWalk> DriveSystem::Walk(const DriveRoot& Root) {
  return std::make_unique<PathWalk>(*this, Root);
}

bool DriveSystem::FolderId(const std::u16string&, FolderIdentity&) { return false; }

}  // namespace plat
