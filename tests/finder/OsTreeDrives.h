#pragma once
// The machine's own listings under one root: a folder standing for a drive.
// Header only, so that the finder's bench uses it as well as its tests.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Drives.h"

namespace findertest {

// The machine's own listings under one root of the given path (a temporary
// folder), typed fixed, on the device the folder is on.
class OsTreeDrives : public plat::DriveSystem {
 public:
  explicit OsTreeDrives(const std::filesystem::path& Root) : FOs(plat::CreateOsDriveSystem()) {
    plat::DirEntry Entry;
    FOs->FindEntry(Root.parent_path().u16string(), Root.filename().u16string(), Entry);
    FRoot = {Root.u16string(), plat::DriveType::Fixed, Entry.DeviceId};
  }
  // The one root Roots() reports.
  const plat::DriveRoot& Root() const { return FRoot; }

  std::vector<plat::DriveRoot> Roots() override { return {FRoot}; }
  bool FindEntry(const std::u16string& Folder, const std::u16string& Name,
                 plat::DirEntry& Out) override {
    return FOs->FindEntry(Folder, Name, Out);
  }
  bool List(const std::u16string& Folder,
            const std::function<bool(const plat::DirEntry&)>& Visit) override {
    return FOs->List(Folder, Visit);
  }
  bool ListForWalk(const std::u16string& Folder,
                   const std::function<bool(const plat::DirEntry&)>& Visit) override {
    return FOs->ListForWalk(Folder, Visit);
  }
  char16_t Separator() const override { return FOs->Separator(); }
  bool FolderId(const std::u16string& Path, plat::FolderIdentity& Out) override {
    return FOs->FolderId(Path, Out);
  }
  std::unique_ptr<plat::FolderWalk> Walk(const plat::DriveRoot& Root) override {
    return FOs->Walk(Root);
  }

 private:
  std::unique_ptr<plat::DriveSystem> FOs;
  plat::DriveRoot FRoot;
};

}  // namespace findertest
