// Files that several programs create on demand and share: creation that
// never replaces, and whether an open handle still names the file at a path.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/storage/dwFileSystem.h"
#include "platform/Files.h"
#include "platform/Program.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

// The OS files through the base class's portable creation, as a file system
// without an exclusive create of its own does it.
class PortableCreateFileSystem : public TdwOSFileSystem {
 public:
  int32_t CreateNewFile(const std::u16string& FilePath, const void* Data, int32_t Size) override {
    return TdwFileSystem::CreateNewFile(FilePath, Data, Size);
  }
};

}  // namespace

TEST(SharedFiles, CreateNewFileNeverReplacesAFile) {
  TdwOSFileSystem os;
  PortableCreateFileSystem portable;
  for (TdwFileSystem* fs :
       {static_cast<TdwFileSystem*>(&os), static_cast<TdwFileSystem*>(&portable)}) {
    tdbtest::TempDir dir;
    const std::string path = dir.File("t.net");
    EXPECT_EQ(fs->CreateNewFile(U(path), "header", 6), 1);
    EXPECT_EQ(tdbtest::ReadFileBytes(path), "header");
    EXPECT_EQ(fs->CreateNewFile(U(path), "other!", 6), 0);
    EXPECT_EQ(fs->GetLastError(), plat::kErrFileExists);
    EXPECT_EQ(tdbtest::ReadFileBytes(path), "header") << "left as it was";
    EXPECT_EQ(fs->CreateNewFile(U(dir.File("t.mov")), nullptr, 0), 1);
    EXPECT_EQ(std::filesystem::file_size(dir.File("t.mov")), 0u);
    EXPECT_EQ(fs->CreateNewFile(U(dir.File("missing/t.net")), "x", 1), -1);
    EXPECT_TRUE(fs->GetLastError() == plat::kErrPathNotFound ||
                fs->GetLastError() == plat::kErrFileNotFound);
  }
}

TEST(SharedFiles, AHandleNamesThePathUntilTheFileIsDeletedOrReplaced) {
  tdbtest::TempDir dir;
  const std::string path = dir.File("t.net");
  TdwOSFileSystem fs;
  ASSERT_EQ(fs.CreateNewFile(U(path), "a", 1), 1);
  const int32_t h = fs.OpenFile(U(path), 0x42);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(fs.IsFileAtPath(h, U(path)));
  EXPECT_FALSE(fs.IsFileAtPath(h, U(dir.File("other"))));
  if (plat::RunsOnWindows()) {
    // Windows refuses to delete a file open without delete sharing, as every
    // open here is, so nothing can delete or replace it under the handle.
    EXPECT_FALSE(fs.DeleteFile(U(path)));
    EXPECT_TRUE(fs.IsFileAtPath(h, U(path)));
    fs.CloseFile(h);
    return;
  }
  ASSERT_TRUE(fs.DeleteFile(U(path)));
  EXPECT_FALSE(fs.IsFileAtPath(h, U(path))) << "deleted";
  ASSERT_EQ(fs.CreateNewFile(U(path), "b", 1), 1);
  EXPECT_FALSE(fs.IsFileAtPath(h, U(path))) << "replaced by another file of that name";
  fs.CloseFile(h);
}
