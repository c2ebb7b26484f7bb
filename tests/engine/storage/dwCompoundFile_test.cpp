// The single-file container: layout of a new file, inner files and
// directories, tile chains, locking between processes, rereading after
// another writer, and damaged containers.
#include "engine/storage/dwCompoundFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;
using tdbtest::ReadFileBytes;
using tdbtest::TempDir;
using tdbtest::WriteFileBytes;

namespace {

// Converts a UTF-8 test string to the UTF-16 form that every container path and name uses.
std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

// Reads a signed little-endian 32-bit field at byte offset At of a file image; the caller keeps At
// + 4 within the string.
int32_t Le32(const std::string& B, size_t At) {
  return ReadLEI32(reinterpret_cast<const uint8_t*>(B.data()) + At);
}

// Overwrites four bytes of a file image in place; the header and damage tests use it to corrupt
// exactly one field.
void PutLe32(std::string& B, size_t At, int32_t V) {
  WriteLE32(reinterpret_cast<uint8_t*>(B.data()) + At, static_cast<uint32_t>(V));
}

std::string Pattern(size_t Size, uint32_t Seed) {
  std::string s(Size, '\0');
  std::mt19937 r(Seed);
  for (auto& c : s) c = static_cast<char>(r());
  return s;
}

// A fresh container in a temporary folder, opened.
struct Box {
  TempDir Dir;
  // Path is built from Dir, so Dir must stay declared above it: members initialise in declaration
  // order.
  std::string Path = Dir.File("db.tdbd");
  std::unique_ptr<TdwCompoundFileIntf> C;
  // NewFile only writes an empty container to disk; Open must follow before any inner file can be
  // created.
  Box() {
    C = std::make_unique<TdwCompoundFileIntf>(U(Path));
    C->NewFile();
    C->Open();
  }
  // Closing commits pending tile changes and opening rereads the table, so tile counts checked
  // after a Reopen reflect what is on disk.
  void Reopen() {
    C->Close();
    C->Open();
  }
  // The ASSERTs inside this void helper return only from Put, not from the calling test; a failure
  // still marks the test as failed.
  void Put(const std::string& Name, const std::string& Data) {
    const int32_t h = C->CreateFile(U(Name));
    ASSERT_GE(h, 0) << Name;
    ASSERT_EQ(C->FileWrite(h, 0, Data.data(), static_cast<int32_t>(Data.size())),
              static_cast<int32_t>(Data.size()));
    C->CloseFile(h);
  }
  // Returns "<missing>" or "<short>" instead of throwing, so a bad file shows up as a readable
  // mismatch in EXPECT_EQ.
  std::string Get(const std::string& Name) {
    const int32_t h = C->OpenFile(U(Name), kOpenRead);
    if (h < 0) return "<missing>";
    std::string s(static_cast<size_t>(C->GetFileSize(h)), '\0');
    const int32_t n = C->FileRead(h, 0, s.data(), static_cast<int32_t>(s.size()));
    C->CloseFile(h);
    return n == static_cast<int32_t>(s.size()) ? s : "<short>";
  }
  // PerformCheck runs on a closed container, so the helper closes first and reopens afterwards.
  // Each reported defect also becomes its own test failure, and the count is returned.
  int32_t Defects() {
    C->Close();
    std::vector<std::u16string> found;
    const int32_t n = C->PerformCheck(
        [&](const std::u16string& P, const std::u16string& M) { found.push_back(P + u": " + M); });
    for (const auto& f : found) ADD_FAILURE() << plat::ToUtf8(f);
    C->Open();
    return n;
  }
};

}  // namespace

TEST(CompoundFile, NewContainerHasHeaderTableAndOneFreeRootEntry) {
  Box b;
  b.C->Close();
  const std::string f = ReadFileBytes(b.Path);
  // The container is one 8192-byte tile plus the 109-byte root entry written after it; 109 is also
  // the root size stored at offset 16.
  ASSERT_EQ(f.size(), 8192u + 109u);
  // Offsets 0 to 16 are the fields named by the next test's cases (magic, version, tile size, tile
  // count, root size). 1024 starts the tile table. 8192 + 81 and 8192 + 105 are the root entry's
  // size and first tile, the same offsets the damage cases change.
  const struct {
    size_t At;
    int32_t Want;
  } fields[] = {{0, 971273601},   {4, 1},        {8, 8192},
                {12, 2},          {16, 109},     {20, static_cast<int32_t>(0x80000000u)},
                {24, 0},          {1024, -1},    {1028, -1},
                {8192 + 105, -1}, {8192 + 81, 0} /* size */};
  for (const auto& x : fields) EXPECT_EQ(Le32(f, x.At), x.Want) << "offset " << x.At;
  EXPECT_EQ(f[8192], '\0');  // an empty name: a free entry
  EXPECT_TRUE(TdwCompoundFileIntf::IsCompoundFile(U(b.Path)));
}

TEST(CompoundFile, HeaderIsCheckedOnOpen) {
  TempDir d;
  TdwCompoundFileIntf fresh(U(d.File("ok.tdbd")));
  fresh.NewFile();
  const std::string good = ReadFileBytes(d.File("ok.tdbd"));
  struct Case {
    const char* Name;
    size_t At;
    int32_t Value;
    const char* Message;
  } cases[] = {
      {"magic", 0, 0x12345678, "is not a valid Compound file."},
      {"version", 4, 2, "Do not support Compound file version 2"},
      {"tile size", 8, 4096, "is not a valid Compound file."},
      {"tile count past the end", 12, 50, "is not a valid Compound file."},
      {"negative root size", 16, -5, "is not a valid Compound file."},
  };
  // Each case corrupts one field of a fresh copy and writes it under its own name, so the cases
  // cannot disturb each other.
  for (const auto& c : cases) {
    std::string bytes = good;
    PutLe32(bytes, c.At, c.Value);
    const std::string p = d.File(std::string("bad-") + std::to_string(c.At) + ".tdbd");
    WriteFileBytes(p, bytes);
    TdwCompoundFileIntf x(U(p));
    try {
      x.Open();
      ADD_FAILURE() << c.Name << " opened";
    } catch (const EdwCompoundFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos)
          << c.Name << ": " << e.what();
    }
    // A refused Open must leave the object closed, not half open.
    EXPECT_FALSE(x.IsOpen());
    // Only the corrupted magic (offset 0) makes IsCompoundFile say no; the other damaged headers
    // still count as containers and fail later in Open.
    EXPECT_EQ(TdwCompoundFileIntf::IsCompoundFile(U(p)), c.At != 0) << c.Name;
  }
  // A file that cannot be opened counts as a container: its open will say why.
  EXPECT_TRUE(TdwCompoundFileIntf::IsCompoundFile(U(d.File("missing.tdbd"))));
}

TEST(CompoundFile, FailedOperationsLeaveTheirErrorNumber) {
  Box b;
  TdwCompoundFileIntf& c = *b.C;
  ASSERT_TRUE(c.CreateDir(u"\\sub"));
  b.Put("\\sub\\a.dat", "x");
  b.Put("\\top.dat", "y");
  const int32_t open = c.OpenFile(u"\\top.dat", kOpenRead);
  // The test requires inner-file handles to be numbered 32 or higher.
  ASSERT_GE(open, 32);
  struct Case {
    const char* What;
    std::function<bool()> Op;
    int32_t Error;
  } cases[] = {
      {"create in a missing directory", [&] { return c.CreateFile(u"\\nope\\x.dat") >= 0; }, 3},
      {"directory exists", [&] { return c.CreateDir(u"\\SUB"); }, 183},
      {"open a missing file", [&] { return c.OpenFile(u"\\none.dat", kOpenRead) >= 0; }, 2},
      {"open a directory", [&] { return c.OpenFile(u"\\sub", kOpenRead) >= 0; }, 2},
      {"rename across directories", [&] { return c.RenameFile(u"\\sub\\a.dat", u"\\a.dat"); }, 1},
      {"delete an open file", [&] { return c.DeleteFile(u"\\top.dat"); }, 32},
      {"rename an open file", [&] { return c.RenameFile(u"\\top.dat", u"\\t2.dat"); }, 32},
      {"remove a directory that is not empty", [&] { return c.RemoveDir(u"\\sub"); }, 2},
      {"remove the root", [&] { return c.RemoveDir(u"\\"); }, 2},
      {"read through a bad handle", [&] { return c.FileRead(99, 0, nullptr, 1) >= 0; }, 6},
  };
  // Each operation must fail, GetLastError must report the listed number, and a second call must
  // return 0 because reading the error clears it.
  for (const auto& x : cases) {
    EXPECT_FALSE(x.Op()) << x.What;
    EXPECT_EQ(c.GetLastError(), x.Error) << x.What;
    EXPECT_EQ(c.GetLastError(), 0) << x.What << ": asking resets it";
  }
  // Once the handle is closed, the rename that failed while it was open succeeds.
  c.CloseFile(open);
  EXPECT_TRUE(c.RenameFile(u"\\top.dat", u"\\t2.dat"));
  EXPECT_EQ(b.Get("\\t2.dat"), "y");
  EXPECT_TRUE(c.DeleteFile(u"\\sub\\a.dat"));
  EXPECT_TRUE(c.RemoveDir(u"\\sub"));
  EXPECT_FALSE(c.DirectoryExists(u"\\sub"));
  // A name without a leading backslash is placed under the root.
  EXPECT_EQ(c.ExpandFileName(u"x.dat"), u"\\x.dat");
  EXPECT_EQ(b.Defects(), 0);
}

TEST(CompoundFile, LeadingStarMatchesEveryUsedEntry) {
  Box b;
  b.Put("\\a.dat", "1");
  b.Put("\\b.idx", "2");
  b.Put("\\C.txt", "3");
  ASSERT_TRUE(b.C->CreateDir(u"\\dir"));
  // Collects the names found, marking directories with "/"; FindFileClose runs only after a
  // successful FindFirstFile.
  auto list = [&](const std::u16string& Pattern, int32_t Attr) {
    std::string names;
    TdwFindFileRec f;
    if (b.C->FindFirstFile(Pattern, Attr, f)) {
      do names += plat::ToUtf8(f.Name) + (f.Attr & kFaDirectory ? "/ " : " ");
      while (b.C->FindNextFile(f));
      b.C->FindFileClose(f);
    }
    return names;
  };
  // The extension in the pattern is ignored, so .idx and .txt files match too. With Attr 0,
  // directories are left out.
  EXPECT_EQ(list(u"\\*.dat", 0), "a.dat b.idx C.txt ");
  EXPECT_EQ(list(u"\\*.dat", kFaDirectory), "a.dat b.idx C.txt dir/ ");
  // Lookup ignores case but reports the stored spelling, "C.txt".
  EXPECT_EQ(list(u"\\c.TXT", 0), "C.txt ");
  EXPECT_EQ(list(u"\\?.dat", 0), "");  // only a leading star is a wildcard
  // A bare "\\" with the directory attribute finds the root itself, named "\\".
  EXPECT_EQ(list(u"\\", kFaDirectory), "\\/ ");
  EXPECT_TRUE(b.C->FileExists(u"\\A.DAT"));
  EXPECT_FALSE(b.C->FileExists(u"\\dir"));
  EXPECT_TRUE(b.C->DirectoryExists(u"\\dir"));
}

TEST(CompoundFile, AFullTileGetsItsSuccessorAtCommit) {
  Box b;
  b.Put("\\f.dat", Pattern(8192, 1));
  b.Reopen();
  // Tiles 0 and 1 are the master and root tiles; the 8192-byte file fills exactly tile 2, giving
  // three tiles in total.
  EXPECT_EQ(b.C->GetTileCount(), 3);
  const int32_t first = b.C->GetFirstPageNo(u"\\f.dat");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(b.C->GetSuccessorPage(first), -1);

  const int32_t h = b.C->OpenFile(u"\\f.dat", kOpenReadWrite);
  // One byte at offset 8192 falls outside the single full tile, so the file needs a fourth tile.
  ASSERT_EQ(b.C->FileWrite(h, 8192, "z", 1), 1);
  EXPECT_EQ(b.C->GetTileCount(), 3) << "the new tile waits for the commit";
  b.C->CloseFile(h);
  b.Reopen();
  EXPECT_EQ(b.C->GetTileCount(), 4);
  // After the commit the chain reads 2 to 3 and the table has four tiles.
  EXPECT_EQ(b.C->GetSuccessorPage(first), 3);
  EXPECT_EQ(b.Get("\\f.dat"), Pattern(8192, 1) + "z");
  EXPECT_EQ(b.Defects(), 0);
}

TEST(CompoundFile, DeletingTheLastFileShrinksTheContainer) {
  Box b;
  b.Put("\\keep.dat", "k");
  b.Reopen();  // keep.dat gets its tile before big.dat's come after it
  b.Put("\\big.dat", Pattern(5 * 8192 + 100, 2));
  b.Reopen();
  const int32_t before = b.C->GetTileCount();
  // Two tiles for master and root, one for keep.dat, and six for big.dat: 5 * 8192 + 100 bytes
  // spill 100 bytes into a sixth tile.
  EXPECT_EQ(before, 2 + 1 + 6);
  ASSERT_TRUE(b.C->DeleteFile(u"\\big.dat"));
  // big.dat's chain sits at the end of the file, so deleting it shrinks the container back to
  // three tiles and leaves no free tiles.
  EXPECT_EQ(b.C->GetTileCount(), 3);
  EXPECT_EQ(b.C->GetFreePagesCount(), 0);
  b.C->Close();
  // Three tiles of 8192 bytes give 24576 bytes on disk.
  EXPECT_EQ(std::filesystem::file_size(tdbtest::PathOf(b.Path)), 3u * 8192u);
  b.C->Open();
  EXPECT_EQ(b.Get("\\keep.dat"), "k");
  EXPECT_EQ(b.Defects(), 0);
}

TEST(CompoundFile, FilesAgreeWithAModelAcrossWritesCutsAndReuse) {
  Box b;
  TdwCompoundFileIntf& c = *b.C;
  ASSERT_TRUE(c.ForcePath(u"\\x\\y"));
  const std::string names[] = {"\\one.dat", "\\x\\two.idx", "\\x\\y\\three.blb", "\\four.mmo"};
  std::map<std::string, std::string> model;
  std::mt19937 r(7);
  // Runs 300 random operations on four files in nested directories. Each file's expected contents
  // are kept in a std::string model and compared with the container at the end.
  for (int round = 0; round < 300; ++round) {
    const std::string& n = names[r() % 4];
    std::string& m = model[n];
    int32_t h = c.OpenFile(U(n), kOpenReadWrite);
    // A failed open means the file was never created or was deleted, so its model starts empty
    // again.
    if (h < 0) {
      h = c.CreateFile(U(n));
      m.clear();
    }
    ASSERT_GE(h, 0);
    switch (r() % 5) {
      case 0: {  // cut or grow; grown bytes read as zeros
        const size_t size = r() % 40000;
        c.SetFileSize(h, static_cast<int64_t>(size));
        m.resize(size, '\0');
        break;
      }
      case 1:  // append past the end
      case 2: {
        // Writes can start up to 2999 bytes past the end; the gap must read back as zeros, which
        // the model fills with '\0'.
        const size_t at = m.size() + r() % 3000;
        const std::string d = Pattern(r() % 20000, static_cast<uint32_t>(round));
        ASSERT_EQ(
            c.FileWrite(h, static_cast<int64_t>(at), d.data(), static_cast<int32_t>(d.size())),
            static_cast<int32_t>(d.size()));
        m.resize(std::max(m.size(), at + d.size()), '\0');
        m.replace(at, d.size(), d);
        break;
      }
      case 3: {  // overwrite inside
        if (m.empty()) break;
        const size_t at = r() % m.size();
        const std::string d = Pattern(r() % 9000 + 1, static_cast<uint32_t>(round) + 9);
        ASSERT_GE(
            c.FileWrite(h, static_cast<int64_t>(at), d.data(), static_cast<int32_t>(d.size())), 0);
        m.resize(std::max(m.size(), at + d.size()), '\0');
        m.replace(at, d.size(), d);
        break;
      }
      case 4:
        c.CloseFile(h);
        h = -1;
        if (r() % 2) {
          ASSERT_TRUE(c.DeleteFile(U(n)));
          model.erase(n);
        }
        break;
    }
    if (h >= 0) c.CloseFile(h);
    // Reopens after rounds 49, 99 and so on, so commits and rereads happen in the middle of the
    // sequence, not only at the end.
    if (round % 50 == 49) b.Reopen();
  }
  b.Reopen();
  for (const auto& [n, m] : model) EXPECT_EQ(b.Get(n), m) << n;
  EXPECT_EQ(b.Defects(), 0);
  // Compressing keeps every file and leaves no free tile.
  c.Compress();
  EXPECT_EQ(c.GetFreePagesCount(), 0);
  for (const auto& [n, m] : model) EXPECT_EQ(b.Get(n), m) << n << " after compress";
  // Compress leaves a backup named db.bak.tdbd next to the container.
  EXPECT_TRUE(std::filesystem::exists(tdbtest::PathOf(b.Dir.File("db.bak.tdbd"))));
  EXPECT_EQ(b.Defects(), 0);
}

TEST(CompoundFile, ExportCopiesFilesOut) {
  Box b;
  const std::string data = Pattern(20000, 3);
  b.Put("\\a.dat", data);
  b.Put("\\b.dat", "bee");
  b.C->ExportFile(u"\\a.dat", U(b.Dir.File("a.out")));
  EXPECT_EQ(ReadFileBytes(b.Dir.File("a.out")), data);
  std::filesystem::create_directory(tdbtest::PathOf(b.Dir.File("out")));
  // Exports every inner file of the root into the folder created just before; the target name ends
  // in a separator.
  b.C->ExportFiles(u"\\*", U(b.Dir.File("out/")), false);
  EXPECT_EQ(ReadFileBytes(b.Dir.File("out/b.dat")), "bee");
  // Exporting an inner file that does not exist raises EInOutError.
  EXPECT_THROW(b.C->ExportFile(u"\\none.dat", U(b.Dir.File("n"))), EInOutError);
}

TEST(CompoundFile, ASecondUserRereadsAfterAnotherWrote) {
  // Two unshared opens of one file are two lock owners, as two processes are.
  Box b;
  b.Put("\\v.dat", "AAAA");
  b.C->Close();
  TdwCompoundFileIntf reader(U(b.Path)), writer(U(b.Path));
  reader.SetSharedAccess(false);
  writer.SetSharedAccess(false);
  reader.Open();
  writer.Open();
  const int32_t hr = reader.OpenFile(u"\\v.dat", kOpenRead);
  char buf[4] = {};
  ASSERT_EQ(reader.FileRead(hr, 0, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "AAAA");
  const int32_t hw = writer.OpenFile(u"\\v.dat", kOpenReadWrite);
  ASSERT_EQ(writer.FileWrite(hw, 0, "BBBBB", 5), 5) << "waits for the reader's idle lock";
  writer.CloseFile(hw);
  plat::SleepMs(200);  // the writer's lock goes, and with it the commit
  ASSERT_EQ(reader.FileRead(hr, 0, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "BBBB");
  // The reader sees the writer's new size, 5, through its old handle without reopening.
  EXPECT_EQ(reader.GetFileSize(hr), 5);
  reader.CloseFile(hr);
  reader.Close();
  writer.Close();
}

// Holds a read lock on the container until the file args[2] appears.
TDB_CHILD(compound_reader) {
  // args: 0 is the container, 1 is the prefix for the marker file, 2 is the release file that the
  // parent writes.
  TdwCompoundFileIntf c(U(args.at(0)));
  c.Open();
  // Exit code 2 tells the parent that the read lock was refused; the parent expects 0.
  if (!c.BeginRead()) return 2;
  // The ".locked" marker tells the parent that the read lock is now held.
  WriteFileBytes(args.at(1) + ".locked", "1");
  // Polls up to 1000 times at 5 ms, about 5 seconds, then releases the lock even if no release
  // file appeared.
  for (int i = 0; i < 1000 && !std::filesystem::exists(tdbtest::PathOf(args.at(2))); ++i)
    plat::SleepMs(5);
  c.EndRead();
  c.Close();
  return 0;
}

// Takes the write lock; writes when it got it.
TDB_CHILD(compound_writer) {
  TdwCompoundFileIntf c(U(args.at(0)));
  c.Open();
  // ".asking" is written before BeginWrite blocks, so the parent knows the request is pending.
  WriteFileBytes(args.at(1) + ".asking", "1");
  if (!c.BeginWrite()) return 3;
  // "after" means the release file already existed when the lock was granted, which proves the
  // writer waited for both readers.
  WriteFileBytes(args.at(1),
                 std::filesystem::exists(tdbtest::PathOf(args.at(2))) ? "after" : "before");
  c.EndWrite();
  c.Close();
  return 0;
}

TEST(CompoundFile, TwoReadersHoldDifferentBytesAndAWriterWaitsForBoth) {
  Box b;
  b.C->Close();
  const std::string release = b.Dir.File("release");
  auto r1 = tdbtest::SpawnChild("compound_reader", {b.Path, b.Dir.File("r1"), release});
  // Polls for a marker file up to 2000 times at 5 ms, about 10 seconds, and reports whether it
  // appeared.
  auto wait = [](const std::string& P) {
    for (int i = 0; i < 2000 && !std::filesystem::exists(tdbtest::PathOf(P)); ++i) plat::SleepMs(5);
    return std::filesystem::exists(tdbtest::PathOf(P));
  };
  ASSERT_TRUE(wait(b.Dir.File("r1.locked")));
  // The second reader starts only after the first holds its lock, so the two take their lock bytes
  // in a fixed order.
  auto r2 = tdbtest::SpawnChild("compound_reader", {b.Path, b.Dir.File("r2"), release});
  ASSERT_TRUE(wait(b.Dir.File("r2.locked")));
  // The readers hold bytes 768 and 769 of the lock area; 770 is free.
  TdwOSFileSystem os;
  const int32_t h = os.OpenFile(U(b.Path), kOpenRead | kShareDenyNone);
  // Here LockFile returns 0 when another owner holds the byte and 1 when it got the lock; the free
  // byte 770 is unlocked again at once.
  EXPECT_EQ(os.LockFile(h, 768, 769, false), 0);
  EXPECT_EQ(os.LockFile(h, 769, 770, false), 0);
  EXPECT_EQ(os.LockFile(h, 770, 771, false), 1);
  os.UnlockFile(h, 770, 771, false);
  os.CloseFile(h);

  auto w = tdbtest::SpawnChild("compound_writer", {b.Path, b.Dir.File("w"), release});
  ASSERT_TRUE(wait(b.Dir.File("w.asking")));
  // After 300 ms the writer must still be blocked, so it has not written its result file.
  plat::SleepMs(300);
  EXPECT_FALSE(std::filesystem::exists(tdbtest::PathOf(b.Dir.File("w"))));
  WriteFileBytes(release, "go");
  EXPECT_EQ(plat::WaitChild(r1), 0);
  EXPECT_EQ(plat::WaitChild(r2), 0);
  EXPECT_EQ(plat::WaitChild(w), 0);
  EXPECT_EQ(ReadFileBytes(b.Dir.File("w")), "after");
}

namespace {
// Opens a container and walks all of it; damage must end in errors.
void WalkAll(const std::string& Path) {
  TdwCompoundFileIntf c(U(Path));
  try {
    c.Open();
  } catch (const EdwCompoundFileError&) {
    return;
  }
  // Walks directories breadth first from the root "". At most 50 directories and 1000 entries per
  // directory are visited, so a damaged directory cycle cannot loop forever.
  std::vector<std::u16string> dirs = {u""};
  for (size_t d = 0; d < dirs.size() && d < 50; ++d) {
    TdwFindFileRec f;
    if (!c.FindFirstFile(dirs[d] + u"\\*", kFaDirectory, f)) continue;
    int guard = 0;
    do {
      const std::u16string p = dirs[d] + u"\\" + f.Name;
      // In a do-while, continue jumps to the loop condition, so FindNextFile still runs for
      // directory entries.
      if (f.Attr & kFaDirectory) {
        dirs.push_back(p);
        continue;
      }
      const int32_t h = c.OpenFile(p, kOpenRead);
      if (h < 0) continue;
      std::vector<char> buf(8192);
      // Reads stop at 16 MiB (1 << 24) or at the first read error, so a huge damaged size cannot
      // keep the walk going for long.
      for (int64_t pos = 0; pos < c.GetFileSize(h) && pos < (1 << 24); pos += 8192)
        if (c.FileRead(h, pos, buf.data(), 8192) < 0) break;
      // Appending one byte makes the damaged chain and table go through allocation as well as
      // reading.
      c.FileWrite(h, c.GetFileSize(h), "x", 1);
      c.CloseFile(h);
    } while (c.FindNextFile(f) && ++guard < 1000);
    c.FindFileClose(f);
  }
  // Closing a damaged container may throw; the walk only has to end, not succeed.
  try {
    c.Close();
  } catch (const Exception&) {
  }
}
}  // namespace

TEST(CompoundFile, DamagedContainersEndInErrors) {
  Box b;
  ASSERT_TRUE(b.C->CreateDir(u"\\d"));
  b.Put("\\a.dat", Pattern(3 * 8192 + 5, 4));
  b.Put("\\d\\b.dat", Pattern(2 * 8192, 5));
  b.C->Close();
  const std::string good = ReadFileBytes(b.Path);
  // Tiles: 0 master, 1 root, then the entries' chains; a.dat starts at 2.
  const size_t fat = 1024;
  struct Case {
    const char* Name;
    std::function<void(std::string&)> Damage;
  } cases[] = {
      {"cut inside the header tile", [](std::string& s) { s.resize(5000); }},
      {"cut after the root", [](std::string& s) { s.resize(2 * 8192 + 100); }},
      {"cycle in a chain", [&](std::string& s) { PutLe32(s, fat + 4 * 3, 2); }},
      {"link past the end", [&](std::string& s) { PutLe32(s, fat + 4 * 2, 99999); }},
      {"master links to itself", [&](std::string& s) { PutLe32(s, fat, 0); }},
      {"root size past the end", [](std::string& s) { PutLe32(s, 16, 0x7FFFFFF0); }},
      {"entry size past the end",
       [](std::string& s) {
         // Sets the root entry's 64-bit size at 8192 + 81 to 2^40 bytes.
         WriteLE64(reinterpret_cast<uint8_t*>(s.data()) + 8192 + 81, 1LL << 40);
       }},
      {"entry starts past the end", [](std::string& s) { PutLe32(s, 8192 + 105, 5000); }},
      {"random bytes over the table",
       [&](std::string& s) {
         const std::string junk = Pattern(64, 9);
         s.replace(fat, junk.size(), junk);
       }},
      {"free list into a used chain", [](std::string& s) { PutLe32(s, 20, 2); }},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    c.Damage(bytes);
    WriteFileBytes(b.Path, bytes);
    // Only requires that walking the damaged image ends; the result is not checked.
    WalkAll(b.Path);
    TdwCompoundFileIntf x(U(b.Path));
    int32_t defects = -1;
    try {
      // Any refusal counts as 1000 defects, so both a thrown open and a reported defect satisfy
      // the check below.
      defects = x.PerformCheck(nullptr);
    } catch (const EdwCompoundFileError&) {
      defects = 1000;  // refused at once
    }
    EXPECT_GT(defects, 0) << c.Name;
  }
  // Restoring the untouched image must give zero defects, which shows that the damage, not the
  // check, produced the counts above.
  WriteFileBytes(b.Path, good);
  TdwCompoundFileIntf x(U(b.Path));
  EXPECT_EQ(x.PerformCheck(nullptr), 0);
}
