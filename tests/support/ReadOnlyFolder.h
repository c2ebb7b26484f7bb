#pragma once
// A folder that may be read but not written, as users meet on read-only media
// and shares, for tests that may run as root (whom permission bits do not
// stop). While a ReadOnlyFolder lives, every file system the engine makes for
// the location refuses what a write-protected volume refuses: creating,
// opening for writing, writing, cutting, deleting, renaming and making
// folders, with error 19 (write protect). Reading and opening for reading
// pass to the real folder.
//
// It reaches the engine through the page manager's registry (the folder's
// file system, under the location as the session spells it); the session
// makes its lock file system as a sibling of that one. Header only: its users
// link the engine.
//
// Thread safety: none; one guard at a time, set up while no session opens.
#include <memory>
#include <string>

#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Files.h"

namespace tdbtest {

class WriteProtectedFileSystem : public tdb::TdwOSFileSystem {
 public:
  explicit WriteProtectedFileSystem(const std::u16string& Base) : tdb::TdwOSFileSystem(Base) {}

  std::unique_ptr<tdb::TdwFileSystem> NewSibling() const override {
    return std::make_unique<WriteProtectedFileSystem>(BaseDirectory());
  }

  int32_t CreateFile(const std::u16string&) override { return Refuse(tdb::kInvalidHandle); }
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override {
    // As on a write-protected volume, a missing file is not found first.
    const bool exists = plat::FileAttributes(ExpandFileName(FilePath)) != plat::kFileAttrInvalid;
    if ((Mode & 3) != 0 && exists) return Refuse(tdb::kInvalidHandle);
    return tdb::TdwOSFileSystem::OpenFile(FilePath, Mode);
  }
  int32_t FileWrite(int32_t, int64_t, const void*, int32_t) override { return Refuse(-1); }
  int32_t FileWriteV(int32_t, int64_t, const tdb::TdwWriteSlice*, int32_t) override {
    return Refuse(-1);
  }
  void SetFileSize(int32_t, int64_t) override {
    throw tdb::EInOutError(u"Cannot set end of file", plat::kErrWriteProtect);
  }
  bool CreateDir(const std::u16string&) override { return Refuse(false); }
  bool RemoveDir(const std::u16string&) override { return Refuse(false); }
  bool DeleteFile(const std::u16string&) override { return Refuse(false); }
  bool RenameFile(const std::u16string&, const std::u16string&) override { return Refuse(false); }
  int32_t CreateNewFile(const std::u16string&, const void*, int32_t) override { return Refuse(-1); }

 private:
  template <class T>
  T Refuse(T Result) {
    SetLastError(plat::kErrWriteProtect);
    return Result;
  }
};

class ReadOnlyFolder {
 public:
  // Location as the session will spell it (a trailing separator counts).
  explicit ReadOnlyFolder(const std::u16string& Location) {
    tdb::TTdbPageManager& pm = tdb::TTdbPageManager::Instance();
    pm.AddFileSystem(Location, std::make_unique<WriteProtectedFileSystem>(Location));
    // Held for the guard's life, so that it outlives the sessions' references.
    FFileSystem = pm.GetFileSystem(Location);
  }
  ~ReadOnlyFolder() {
    if (FFileSystem) tdb::TTdbPageManager::Instance().ReleaseFileSystem(FFileSystem);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool Registered() const { return FFileSystem != nullptr; }

 private:
  tdb::TdwFileSystem* FFileSystem = nullptr;
};

}  // namespace tdbtest
