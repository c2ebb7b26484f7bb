// The parts of the NFS file system that need no server: how a location is
// read, that no name leads out of the shared folder, and that a server that
// cannot be reached is a plain failure. The file system against a real
// server is checked by tests/multihost (tdb_multihost fs-check and the
// scenarios of run.sh).
#include <gtest/gtest.h>

#include "engine/storage/dwNfsFileSystem.h"
#include "platform/Files.h"

using namespace tdb;

namespace {

struct LocationCase {
  const char16_t* Location;
  bool Valid;
  const char16_t* Server;
  const char16_t* Path;
};

const LocationCase kLocations[] = {
    {u"nfs://10.0.0.1/share/data", true, u"10.0.0.1", u"/share/data"},
    {u"NFS://server/share/", true, u"server", u"/share"},
    {u"nfs://server", true, u"server", u"/"},
    {u"nfs://server/", true, u"server", u"/"},
    {u"nfs:///share", false, u"", u""},
    {u"nfs:/server/share", false, u"", u""},
    {u"/srv/share", false, u"", u""},
    {u"nfs://", false, u"", u""},
};

TEST(NfsLocation, ServerAndPathAreReadFromTheUrl) {
  for (const auto& c : kLocations) {
    std::u16string server, path;
    const bool ok = SplitNfsLocation(c.Location, server, path);
    EXPECT_EQ(ok, c.Valid) << std::string(c.Location, c.Location + 20);
    if (!ok || !c.Valid) continue;
    EXPECT_EQ(server, c.Server);
    EXPECT_EQ(path, c.Path);
    EXPECT_TRUE(IsNfsLocation(c.Location));
  }
}

TEST(NfsFileSystem, NamesResolveInsideTheSharedFolderOnly) {
  TdwNfsFileSystem fs(u"nfs://server/share/data/");
  EXPECT_EQ(fs.BaseDirectory(), u"nfs://server/share/data");
  EXPECT_EQ(fs.ExpandFileName(u"personen.dat"), u"nfs://server/share/data/personen.dat");
  EXPECT_EQ(fs.ExpandFileName(u"./personen.dat"), u"nfs://server/share/data/personen.dat");
  EXPECT_EQ(fs.ExpandFileName(u"nfs://server/share/data/x"), u"nfs://server/share/data/x");
  // One file is one key, however the name was written.
  EXPECT_EQ(fs.FileKey(u"personen.dat"), fs.FileKey(u"nfs://server/share/data/personen.dat"));
  EXPECT_FALSE(fs.FileKey(u"Personen.dat") == fs.FileKey(u"personen.dat"));

  // Refused before any server is asked: error 3, never a file elsewhere.
  const char16_t* outside[] = {
      u"nfs://server/share/other/x",   u"nfs://server/share/data-x/y",
      u"nfs://elsewhere/share/data/x", u"../other/x",
      u"nfs://server/share/data/../x", u"nfs://server/share/data/a/../../x",
  };
  for (const char16_t* name : outside) {
    plat::SetLastFileError(0);
    EXPECT_EQ(fs.OpenFile(name, 0x42), kInvalidHandle) << std::string(name, name + 12);
    EXPECT_EQ(fs.GetLastError(), plat::kErrPathNotFound);
    EXPECT_FALSE(fs.DeleteFile(name));
  }
}

TEST(NfsFileSystem, AServerThatCannotBeReachedIsAFailure) {
  // Nothing listens for NFS on this machine's loopback address.
  EXPECT_EQ(MakeNfsFileSystem(u"nfs://127.0.0.1/share"), nullptr);
  EXPECT_EQ(MakeNfsFileSystem(u"nfs:///share"), nullptr);
  TdwNfsFileSystem fs(u"nfs://127.0.0.1/share");
  EXPECT_EQ(fs.OpenFile(u"x.dat", 0x42), kInvalidHandle);
  EXPECT_NE(fs.GetLastError(), 0);
  EXPECT_FALSE(fs.FileExists(u"x.dat"));
}

}  // namespace
