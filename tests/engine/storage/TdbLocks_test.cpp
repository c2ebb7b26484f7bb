// Lock file protocol between sessions. Every session has its own object and
// its own handle, so sessions of one process coordinate exactly as sessions of
// different processes do.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbLocks.h"
#include "engine/storage/dwBytes.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

// Every test gets a fresh temporary folder, one OS file system and the base path "personen"; at
// level 2 without the second flag that base maps to personen.net and personen.mov, which NetPath
// and MovPath name directly.
class LockFileTest : public ::testing::Test {
 protected:
  LockFileTest() : FBase(U16(FDir.File("personen"))) {}

  // Opens a new session on FBase at level 2; an empty name becomes "S" plus the id, so Login(2) is
  // named "S2", as the lock info test expects. The unique_ptr lets a test log out just by
  // resetting it, since the destructor logs out.
  std::unique_ptr<TTdbLockFile> Login(int64_t Id, const std::u16string& Name = u"") {
    auto f = std::make_unique<TTdbLockFile>(&FFs, Id,
                                            Name.empty() ? u"S" + U16(std::to_string(Id)) : Name);
    f->LogIn(FBase, 2, false);
    return f;
  }
  std::string NetPath() const { return FDir.File("personen.net"); }
  std::string MovPath() const { return FDir.File("personen.mov"); }
  std::string NetBytes() const { return tdbtest::ReadFileBytes(NetPath()); }
  // Reads a little-endian 16-bit header field; the tests use it for the index count at 14,
  // ItemCount at 26 and SessionCount at 28.
  static uint16_t Field16(const std::string& B, size_t Off) {
    return ReadLE16(reinterpret_cast<const uint8_t*>(B.data() + Off));
  }
  // Writes one byte into the lock file behind the sessions' backs.
  void Poke(size_t Off, uint8_t V) {
    // The whole file is read only to check that Off is inside it; then a single byte is written
    // through a handle of its own. Sessions see the change only when they next re-read the file.
    std::string b = NetBytes();
    ASSERT_LT(Off, b.size());
    b[Off] = static_cast<char>(V);
    const int32_t h = FFs.OpenFile(U16(NetPath()), 0x42);
    ASSERT_GE(h, 0);
    FFs.FileWrite(h, static_cast<int64_t>(Off), &b[Off], 1);
    FFs.CloseFile(h);
  }

  tdbtest::TempDir FDir;
  TdwOSFileSystem FFs;
  std::u16string FBase;
};

// Returns the engine code carried by an ETdbEngine that F throws, or 0 when F returns normally;
// any other exception passes on to the test.
int16_t Code(const std::function<void()>& F) {
  try {
    F();
  } catch (const ETdbEngine& e) {
    return e.FCode;
  }
  return 0;
}

}  // namespace

// Level 6 uses .tdbl/.tdbv whatever the flag; level 2 with the flag uses .rnt/.rmv; levels 2 and 5
// without it use .net/.mov.
TEST(LockFileNames, FollowTheTableKind) {
  struct Case {
    int16_t Level;
    bool Rel;
    const char16_t *Lock, *Move;
  };
  const Case cases[] = {
      {6, false, u"/d/t.tdbl", u"/d/t.tdbv"}, {6, true, u"/d/t.tdbl", u"/d/t.tdbv"},
      {2, true, u"/d/t.rnt", u"/d/t.rmv"},    {2, false, u"/d/t.net", u"/d/t.mov"},
      {5, false, u"/d/t.net", u"/d/t.mov"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LockFileNameFor(u"/d/t", c.Level, c.Rel), c.Lock) << c.Level << c.Rel;
    EXPECT_EQ(MoveFileNameFor(u"/d/t", c.Level, c.Rel), c.Move) << c.Level << c.Rel;
  }
}

// Expected layout: a 30-byte header (tag at 0, version 7 at 4, 64-bit change count at 6, six zero
// 16-bit fields at 14..25, ItemCount at 26, SessionCount at 28), then one 56-byte slot: 8-byte id,
// a length byte, the name from 39, the table lock byte at 49. One session thus gives 30 + 56 = 86
// bytes.
TEST_F(LockFileTest, FirstLoginWritesHeaderAndSlotByteForByte) {
  auto a = Login(0x1234, u"Anna-Haupt (PC1)");
  const std::string b = NetBytes();
  ASSERT_EQ(b.size(), 86u);
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  EXPECT_EQ(ReadLE32(p), 0x834BCF55u);
  EXPECT_EQ(ReadLE16(p + 4), 7);
  EXPECT_EQ(ReadLEI64(p + 6), 0);
  for (size_t off = 14; off < 26; off += 2) EXPECT_EQ(ReadLE16(p + off), 0) << off;
  EXPECT_EQ(ReadLE16(p + 26), 1);  // ItemCount
  EXPECT_EQ(ReadLE16(p + 28), 1);  // SessionCount
  EXPECT_EQ(ReadLEI64(p + 30), 0x1234);
  EXPECT_EQ(p[38], 16);
  EXPECT_EQ(b.substr(39, 16), "Anna-Haupt (PC1)");
  EXPECT_EQ(p[30 + 49], 0);
  EXPECT_EQ(ReadLEI32(p + 30 + 51), 0);
  EXPECT_EQ(p[30 + 55], 255);
  EXPECT_TRUE(std::filesystem::exists(MovPath()));
  EXPECT_EQ(std::filesystem::file_size(MovPath()), 0u);
}

TEST_F(LockFileTest, LoginIntoBareHeaderAndLongNameIsCut) {
  // What a creator leaves before its first login: the 30-byte header alone.
  std::string header(30, '\0');
  WriteLE32(reinterpret_cast<uint8_t*>(header.data()), 0x834BCF55);
  header[4] = 7;
  tdbtest::WriteFileBytes(NetPath(), header);
  // A 61-character name is stored cut to 40 bytes with length byte 40. So the name area ends at
  // slot offset 39 + 40 = 79, which is 30 + 49, right where the lock byte starts.
  auto a = Login(9, std::u16string(60, u'x') + u"\u20ac");
  const std::string b = NetBytes();
  ASSERT_EQ(b.size(), 86u);
  EXPECT_EQ(static_cast<uint8_t>(b[38]), 40);
  EXPECT_EQ(b.substr(39, 40), std::string(40, 'x'));
}

// Slot i starts at 30 + 56 * i, so the second login appends at 86 and the file grows to 142.
// Logout zeroes the id but keeps the size, and the next login takes slot 0 back. ItemCount
// therefore stays at 2 slots.
TEST_F(LockFileTest, SlotsAreAppendedAndReused) {
  auto a = Login(1);
  auto b = Login(2);
  EXPECT_EQ(a->SessionDataPos(), 0);
  EXPECT_EQ(b->SessionDataPos(), 1);
  EXPECT_EQ(NetBytes().size(), 142u);
  EXPECT_EQ(ReadLEI64(reinterpret_cast<const uint8_t*>(NetBytes().data()) + 86), 2);
  a->LogOut();
  EXPECT_EQ(NetBytes().size(), 142u);
  EXPECT_EQ(ReadLEI64(reinterpret_cast<const uint8_t*>(NetBytes().data()) + 30), 0);
  auto c = Login(3);
  EXPECT_EQ(c->SessionDataPos(), 0);
  EXPECT_EQ(Field16(NetBytes(), 26), 2);  // ItemCount
  EXPECT_EQ(Field16(NetBytes(), 28), 2);  // SessionCount
}

// Lock files of tables elsewhere (a single-file database keeps them beside
// its container) may name a folder that is not there yet: login makes it.
TEST_F(LockFileTest, LoginMakesTheMissingFolderOfItsFiles) {
  // Level 6 files go to a folder two levels deep that does not exist yet. The .tdbl file holds one
  // header and one slot, and it disappears with the only logout.
  const std::string dir = FDir.File("neu/tiefer");
  TTdbLockFile f(&FFs, 5, u"S5");
  f.LogIn(U16(dir + "/personen"), 6, false);
  EXPECT_EQ(std::filesystem::file_size(dir + "/personen.tdbl"), 86u);
  EXPECT_TRUE(std::filesystem::exists(dir + "/personen.tdbv"));
  f.LogOut();
  EXPECT_FALSE(std::filesystem::exists(dir + "/personen.tdbl"));
}

TEST_F(LockFileTest, LastLogoutDeletesLockAndMoveFiles) {
  auto a = Login(1);
  auto b = Login(2);
  // While b remains, both files stay. Only the last logout removes them, and the login after that
  // builds a fresh 86-byte file with slot 0.
  a.reset();  // the destructor logs out
  EXPECT_TRUE(std::filesystem::exists(NetPath()));
  EXPECT_TRUE(std::filesystem::exists(MovPath()));
  b->LogOut();
  EXPECT_FALSE(std::filesystem::exists(NetPath()));
  EXPECT_FALSE(std::filesystem::exists(MovPath()));
  // And a new login starts from scratch.
  auto c = Login(3);
  EXPECT_EQ(c->SessionDataPos(), 0);
  EXPECT_EQ(NetBytes().size(), 86u);
}

TEST_F(LockFileTest, TableLockTransitions) {
  auto a = Login(1);
  auto b = Login(2);
  auto c = Login(3);
  // Readers share, and one upgrade lock joins them.
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  ASSERT_TRUE(b->LockTable(tltNone, tltRead, true));
  EXPECT_TRUE(c->LockTable(tltNone, tltUpgrade, true));
  EXPECT_FALSE(a->LockTable(tltRead, tltUpgrade, true)) << "second upgrade lock";
  EXPECT_FALSE(c->LockTable(tltUpgrade, tltWrite, true)) << "write beside readers";
  EXPECT_FALSE(a->LockTable(tltRead, tltWrite, true)) << "read->write while others lock";
  EXPECT_EQ(c->TableLock(), tltUpgrade);
  c->UnlockTable(tltUpgrade, tltNone);
  b->UnlockTable(tltRead, tltNone);
  EXPECT_FALSE(b->LockTable(tltNone, tltWrite, true)) << "write beside a reader";
  EXPECT_TRUE(a->LockTable(tltRead, tltWrite, true)) << "read->write when alone";
  EXPECT_FALSE(b->LockTable(tltNone, tltRead, true));
  EXPECT_FALSE(b->LockTable(tltNone, tltUpgrade, true));
  a->UnlockTable(tltWrite, tltRead);  // downgrade
  EXPECT_TRUE(b->LockTable(tltNone, tltUpgrade, true));

  // Final state: a holds read, b holds upgrade and c holds nothing. So one reader and one upgrader
  // are counted. UserInfo follows slot order, and LockKind 1 and 2 are the read and upgrade
  // values.
  TTdbTableUsage u;
  c->GetLockInfo(u);
  EXPECT_EQ(u.ItemCount, 3);
  EXPECT_EQ(u.UserCount, 3);
  EXPECT_EQ(u.ReadCount, 1);
  EXPECT_EQ(u.UpgradeCount, 1);
  EXPECT_EQ(u.WriteCount, 0);
  ASSERT_EQ(u.UserInfo.size(), 3u);
  EXPECT_EQ(u.UserInfo[0].LockKind, 1);
  EXPECT_EQ(u.UserInfo[1].LockKind, 2);
  EXPECT_EQ(u.UserInfo[1].Name, "S2");
  EXPECT_EQ(u.UserInfo[2].Id, 3u);
  EXPECT_TRUE(u.UserInfo[2].InUse);
}

TEST_F(LockFileTest, LoginWithReadLockWritesTheBytesOfLoginThenLock) {
  // What the others hold when the login comes: only a free table gives the
  // read lock with the login; it is never waited for.
  struct Case {
    const char* What;
    TTdbTableLockType Other;  // tltNone: nobody else logged in
    bool Granted;
  };
  // With "alone" no one else is logged in. Only a writer makes the lock refused. The rest of the
  // test shows the read lock given at login leaves exactly the bytes of a login followed by
  // LockTable(read).
  const Case cases[] = {
      {"alone", tltNone, true},
      {"beside a reader", tltRead, true},
      {"beside an upgrader", tltUpgrade, true},
      {"beside a writer", tltWrite, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TTdbLockFile> other;
    if (c.Other != tltNone) {
      other = Login(1);
      ASSERT_TRUE(other->LockTable(tltNone, c.Other, true)) << c.What;
    }
    const std::string before = NetBytes();
    TTdbLockFile merged(&FFs, 2, u"S2");
    merged.LogIn(FBase, 2, false, tltRead);
    const std::string got = NetBytes();
    merged.LogOut();
    // The same session the old way: a login, then the lock asked at once.
    if (!before.empty()) tdbtest::WriteFileBytes(NetPath(), before);
    TTdbLockFile stepwise(&FFs, 2, u"S2");
    stepwise.LogIn(FBase, 2, false);
    EXPECT_EQ(stepwise.LockTable(tltNone, tltRead, true), c.Granted) << c.What;
    EXPECT_EQ(NetBytes(), got) << c.What;
    stepwise.LogOut();
    other.reset();
    EXPECT_FALSE(std::filesystem::exists(NetPath())) << c.What;
  }
}

TEST_F(LockFileTest, ReadIsRefusedWhileAWriterWaits) {
  auto a = Login(1);
  auto b = Login(2);
  auto c = Login(3);
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  std::atomic<bool> got{false};
  // The last argument false lets b wait. The loop polls for up to about 2000 ms until b shows up
  // as a waiting writer. While it waits, c's new read lock is refused, so waiting writers take
  // precedence over new readers.
  std::thread writer([&] { got = b->LockTable(tltNone, tltWrite, false); });
  TTdbTableUsage u;
  for (int i = 0; i < 2000 && u.WaitWriteCount == 0; ++i) {
    plat::SleepMs(1);
    c->GetLockInfo(u);
  }
  ASSERT_EQ(u.WaitWriteCount, 1);
  EXPECT_EQ(u.WaitCount, 1);
  EXPECT_EQ(u.WriteCount, 0);
  EXPECT_FALSE(c->LockTable(tltNone, tltRead, true));
  a->UnlockTable(tltRead, tltNone);
  writer.join();
  EXPECT_TRUE(got);
  c->GetLockInfo(u);
  EXPECT_EQ(u.WaitCount, 0);
  EXPECT_EQ(u.WaitWriteCount, 0);
  EXPECT_EQ(u.WriteCount, 1);
}

TEST_F(LockFileTest, ReleasingUpgradeOrWriteIsSeenByEveryOtherSession) {
  auto a = Login(1);
  auto b = Login(2);
  auto c = Login(3);
  // Releasing a write or upgrade lock raises the shared change count by exactly one. The
  // releaser's own CheckUpdate stays false, while every other session reports true until it adopts
  // the new count with SetChangeCount.
  for (TTdbTableLockType held : {tltWrite, tltUpgrade}) {
    const int64_t before = a->TableChangeCount();
    ASSERT_TRUE(a->LockTable(tltNone, held, true));
    EXPECT_FALSE(b->CheckUpdate());
    a->UnlockTable(held, tltNone);
    EXPECT_FALSE(a->CheckUpdate()) << int(held);
    EXPECT_TRUE(b->CheckUpdate()) << int(held);
    EXPECT_TRUE(c->CheckUpdate()) << int(held);
    EXPECT_EQ(b->TableChangeCount(), before + 1);
    b->SetChangeCount(b->TableChangeCount());
    c->SetChangeCount(c->TableChangeCount());
    EXPECT_FALSE(b->CheckUpdate());
  }
  // A read lock changes nothing.
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  a->UnlockTable(tltRead, tltNone);
  EXPECT_FALSE(b->CheckUpdate());
}

TEST_F(LockFileTest, RecordLocks) {
  auto a = Login(1);
  auto b = Login(2);
  ASSERT_TRUE(a->LockRecord(5));
  EXPECT_EQ(a->GetLockedRecord(), 5);
  const uint32_t t0 = plat::TickCount();
  // A refusal comes back quickly, in well under one second, instead of waiting.
  EXPECT_FALSE(b->LockRecord(5));
  EXPECT_LT(plat::TickCount() - t0, 1000u) << "two quick tries, no long wait";
  EXPECT_TRUE(b->LockRecord(6));
  EXPECT_FALSE(a->LockRecord(6));
  // Record number 0 can never be locked, because free slots hold 0.
  EXPECT_FALSE(b->LockRecord(0)) << "0 is what free slots hold";
  a->UnlockRecord(5);
  EXPECT_EQ(a->GetLockedRecord(), 0);
  EXPECT_TRUE(b->LockRecord(5)) << "right after the holder's unlock";
  // A moved record keeps its lock, whoever holds it.
  b->UnlockRecord(5);
  ASSERT_TRUE(b->LockRecord(8));
  // Here a moves the lock that b holds on record 8 to record 3. b's slot then shows EditRecNo 3,
  // record 8 becomes free, and record 3 becomes taken.
  a->SwitchRecordLock(8, 3);
  EXPECT_FALSE(a->LockRecord(3));
  EXPECT_TRUE(a->LockRecord(8));
  TTdbTableUsage u;
  b->GetLockInfo(u);
  EXPECT_EQ(u.UserInfo[1].EditRecNo, 3);
  EXPECT_EQ(b->GetLockedRecord(), 3);
  // Another session's write lock keeps record locks out; one's own does not.
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  EXPECT_FALSE(b->LockRecord(9));
  EXPECT_TRUE(a->LockRecord(9));
}

TEST_F(LockFileTest, MovesAreReplayedByOthersOnly) {
  auto a = Login(1);
  auto b = Login(2);
  a->AddRecordMove(10, 3);
  a->AddRecordMove(11, 4);
  int32_t from = 0, to = 0;
  // The session that wrote the moves never reads them back, and a session logging in later starts
  // after the existing entries. Only b replays them, in the order they were written.
  EXPECT_FALSE(a->ReadRecordMove(from, to));
  auto c = Login(3);  // comes later: earlier moves are not its business
  EXPECT_FALSE(c->ReadRecordMove(from, to));
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(from, 10);
  EXPECT_EQ(to, 3);
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(from, 11);
  EXPECT_FALSE(b->ReadRecordMove(from, to));
  const std::string m = tdbtest::ReadFileBytes(MovPath());
  // Each move is an 8-byte entry with the target record first, so two moves make 16 bytes.
  ASSERT_EQ(m.size(), 16u);
  EXPECT_EQ(ReadLE32(reinterpret_cast<const uint8_t*>(m.data())), 3u);  // ToRecNo first
  EXPECT_EQ(ReadLE32(reinterpret_cast<const uint8_t*>(m.data()) + 4), 10u);
  // Half an entry (its writer still busy) is not read.
  {
    // Only 4 bytes of a third entry are added at offset 16. The reader skips this incomplete entry
    // instead of reading a wrong value.
    const int32_t h = FFs.OpenFile(U16(MovPath()), 0x42);
    const uint8_t part[4] = {7, 0, 0, 0};
    FFs.FileWrite(h, 16, part, 4);
    FFs.CloseFile(h);
  }
  EXPECT_FALSE(b->ReadRecordMove(from, to));
}

// Exclusive use is refused while a second session is logged in. The holder's own table locks still
// work. Through the test's separate handle, LockFile returns 0 while the header is held and 1 once
// UnlockExclusive has released it.
TEST_F(LockFileTest, ExclusiveUseOnlyWhenAloneAndItStopsOthers) {
  auto a = Login(1);
  auto b = Login(2);
  EXPECT_FALSE(a->LockExclusive());
  b->LogOut();
  ASSERT_TRUE(a->LockExclusive());
  // Nested operations of the holder go on.
  EXPECT_TRUE(a->LockTable(tltNone, tltWrite, true));
  a->UnlockTable(tltWrite, tltNone);
  const int32_t h = FFs.OpenFile(U16(NetPath()), 0x42);
  EXPECT_EQ(FFs.LockFile(h, 0, 4, true), 0) << "header lock stays held";
  a->UnlockExclusive();
  EXPECT_EQ(FFs.LockFile(h, 0, 4, true), 1);
  FFs.CloseFile(h);
}

TEST_F(LockFileTest, ConflictingSlotsReportError109) {
  auto a = Login(1);
  auto b = Login(2);
  // Offset 49 of slots 0 and 1 holds the table lock. Two writers, a writer with an upgrader, or
  // two upgraders each give error 109, and exclusive use is refused as well. A reader beside an
  // upgrader is accepted.
  Poke(30 + 49, tltWrite);
  Poke(86 + 49, tltWrite);
  EXPECT_EQ(Code([&] { a->CheckSessions(); }), 109);
  Poke(86 + 49, tltUpgrade);
  EXPECT_EQ(Code([&] { a->CheckSessions(); }), 109);
  Poke(30 + 49, tltUpgrade);
  EXPECT_EQ(Code([&] { a->CheckSessions(); }), 109);
  EXPECT_FALSE(a->LockExclusive());
  Poke(30 + 49, tltRead);
  EXPECT_EQ(Code([&] { a->CheckSessions(); }), 0);
  TTdbTableUsage u;
  a->GetLockInfo(u);
  EXPECT_EQ(u.ReadCount, 1);
  EXPECT_EQ(u.UpgradeCount, 1);
}

TEST_F(LockFileTest, ForeignOrBrokenFilesAreRefused) {
  std::string header(30, '\0');
  WriteLE32(reinterpret_cast<uint8_t*>(header.data()), 0x834BCF55);
  struct Case {
    const char* What;
    std::string Bytes;
  };
  std::string v6 = header;
  v6[4] = 6;
  std::string tag = header;
  tag[4] = 7;
  tag[0] = 0;
  // A version-6 header, a broken tag and a 12-byte header all fail with 185. The session stays
  // logged out and the file is not rewritten. A path below a plain file cannot be created and
  // gives 115.
  const Case cases[] = {
      {"version 6", v6}, {"wrong tag", tag}, {"short header", header.substr(0, 12)}};
  for (const Case& c : cases) {
    tdbtest::WriteFileBytes(NetPath(), c.Bytes);
    TTdbLockFile f(&FFs, 1, u"x");
    EXPECT_EQ(Code([&] { f.LogIn(FBase, 2, false); }), 185) << c.What;
    EXPECT_FALSE(f.LoggedIn());
    EXPECT_EQ(tdbtest::ReadFileBytes(NetPath()), c.Bytes) << c.What << ": left as it was";
  }
  // A lock file that cannot be created.
  tdbtest::WriteFileBytes(FDir.File("plain"), "x");
  TTdbLockFile f(&FFs, 1, u"x");
  const std::u16string below = U16(FDir.File("plain")) + u"/personen";
  EXPECT_EQ(Code([&] { f.LogIn(below, 2, false); }), 115);
}

TEST_F(LockFileTest, LoginWaitsForAHeaderBeingWritten) {
  std::string header(30, '\0');
  WriteLE32(reinterpret_cast<uint8_t*>(header.data()), 0x834BCF55);
  header[4] = 7;
  // Only 10 header bytes exist when the login starts, and the thread adds the other 20 after 100
  // ms. The login waits for the complete header instead of refusing it as broken.
  tdbtest::WriteFileBytes(NetPath(), header.substr(0, 10));
  std::thread creator([&] {
    plat::SleepMs(100);
    const int32_t h = FFs.OpenFile(U16(NetPath()), 0x42);
    FFs.FileWrite(h, 10, header.data() + 10, 20);
    FFs.CloseFile(h);
  });
  auto a = Login(1);
  creator.join();
  EXPECT_EQ(a->SessionDataPos(), 0);
  EXPECT_EQ(NetBytes().size(), 86u);
}

TEST_F(LockFileTest, LoginStartsOverWhenTheFileIsDeletedUnderIt) {
  // The last session holds the header lock; a new one opens the file and
  // waits for it; the last one logs out and deletes the file.
  auto last = Login(1);
  // The last session holds the header lock, so the thread's login opens the file and blocks. The
  // logout then deletes the file, and the late login must notice this and start over on a new file
  // at the path. So it is the only session, its id 2 is in slot 0, and a .mov file exists again.
  ASSERT_TRUE(last->LockExclusive());
  std::unique_ptr<TTdbLockFile> late;
  std::thread t([&] { late = Login(2); });
  plat::SleepMs(300);
  last->LogOut();
  t.join();
  ASSERT_TRUE(late->LoggedIn());
  EXPECT_EQ(late->SessionDataPos(), 0);
  // The session is in the file that is at the path, not in the deleted one.
  const std::string b = NetBytes();
  ASSERT_EQ(b.size(), 86u);
  EXPECT_EQ(ReadLEI64(reinterpret_cast<const uint8_t*>(b.data()) + 30), 2);
  EXPECT_EQ(Field16(b, 28), 1);
  EXPECT_TRUE(std::filesystem::exists(MovPath()));
}

TEST_F(LockFileTest, WriteIndexCountReachesOthers) {
  auto a = Login(1);
  auto b = Login(2);
  // The count is stored in the 16-bit header field at 14. Another session sees it only after an
  // operation re-reads the header.
  a->WriteIndexCount(4);
  EXPECT_EQ(b->TableIndexCount(), 0);
  b->CheckUpdate();  // any operation re-reads the header
  EXPECT_EQ(b->TableIndexCount(), 4);
  EXPECT_EQ(Field16(NetBytes(), 14), 4);
}

TEST_F(LockFileTest, ChangeCountAtItsLimitWraps) {
  std::string header(30, '\0');
  auto* p = reinterpret_cast<uint8_t*>(header.data());
  WriteLE32(p, 0x834BCF55);
  header[4] = 7;
  // The change count starts at the largest int64. The write and upgrade releases that follow carry
  // it past that maximum, and the expected value shows it keeps counting in wrapped
  // two's-complement order rather than failing.
  WriteLE64(p + 6, 0x7FFFFFFFFFFFFFFFull);
  tdbtest::WriteFileBytes(NetPath(), header);
  auto a = Login(1);
  for (TTdbTableLockType held : {tltWrite, tltUpgrade}) {
    ASSERT_TRUE(a->LockTable(tltNone, held, true));
    a->UnlockTable(held, tltNone);
  }
  ASSERT_TRUE(a->LockTable(tltNone, tltUpgrade, true));
  ASSERT_TRUE(a->LockTable(tltUpgrade, tltWrite, true));
  a->UnlockTable(tltWrite, tltNone);
  EXPECT_EQ(a->TableChangeCount(), static_cast<int64_t>(0x8000000000000003ull));
}

namespace {

// The OS file system with one failure of the lock protocol injected: the
// Nth header lock (bytes 0..3), header read or header write (any request
// that covers the 30 header bytes, alone or with a slot) after arming fails
// once.
class FaultFileSystem : public TdwOSFileSystem {
 public:
  // Arm chooses which header operation fails and on which matching call. Each matching call runs
  // Hit, which counts down and disarms after the failure, so exactly one call fails. With Nth 2
  // the first matching call passes and the second fails.
  enum TFault { fNone, fHeaderRead, fHeaderLock, fHeaderWrite };
  void Arm(TFault Fault, int Nth) {
    FFault = Fault;
    FLeft = Nth;
  }
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override {
    // Returning 0 bytes read is a short read of the header. The write and lock faults return -1
    // instead.
    if (FFault == fHeaderRead && Pos == 0 && Count >= 30 && Hit()) return 0;
    return TdwOSFileSystem::FileRead(Handle, Pos, Data, Count);
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    if (FFault == fHeaderWrite && Pos == 0 && Count >= 30 && Hit()) return -1;
    return TdwOSFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override {
    if (FFault == fHeaderLock && StartPos == 0 && EndPos == 4 && Hit()) return -1;
    return TdwOSFileSystem::LockFile(Handle, StartPos, EndPos, WriteLock);
  }

 private:
  bool Hit() {
    if (--FLeft > 0) return false;
    FFault = fNone;
    return true;
  }
  TFault FFault = fNone;
  int FLeft = 0;
};

}  // namespace

TEST_F(LockFileTest, AFailedWaitTakesItsWaiterEntriesBack) {
  struct Case {
    const char* What;
    FaultFileSystem::TFault Fault;
    int Nth;
    TTdbTableLockType Wanted;
  };
  // The second header lock or read is the first retry of the wait; the first
  // header write registers the waiter.
  const Case cases[] = {
      {"broken header read (185), writer", FaultFileSystem::fHeaderRead, 2, tltWrite},
      {"lock call error (stream error), writer", FaultFileSystem::fHeaderLock, 2, tltWrite},
      {"broken header read (185), upgrader", FaultFileSystem::fHeaderRead, 2, tltUpgrade},
      {"header write while registering (115)", FaultFileSystem::fHeaderWrite, 1, tltWrite},
  };
  for (const Case& c : cases) {
    FaultFileSystem faulty;
    auto holder = Login(1);
    TTdbLockFile waiter(&faulty, 2, u"S2");
    waiter.LogIn(FBase, 2, false);
    auto reader = Login(3);
    // The holder keeps a read lock when the waiter wants write, and an upgrade lock when it wants
    // upgrade, so that the waiter really has to wait.
    ASSERT_TRUE(holder->LockTable(tltNone, c.Wanted == tltWrite ? tltRead : tltUpgrade, true));
    faulty.Arm(c.Fault, c.Nth);
    // After each fault the waiter stays logged in. Its waiter counts and the DesiredLock byte at
    // offset 50 of slot 1 are back to none, so once the holder is gone readers are not kept out
    // and the waiter itself can lock.
    EXPECT_THROW(waiter.LockTable(tltNone, c.Wanted, false), Exception) << c.What;
    ASSERT_TRUE(waiter.LoggedIn()) << c.What;

    TTdbTableUsage u;
    reader->GetLockInfo(u);
    EXPECT_EQ(u.WaitCount, 0) << c.What;
    EXPECT_EQ(u.WaitWriteCount, 0) << c.What;
    EXPECT_EQ(static_cast<uint8_t>(NetBytes()[86 + 50]), tltNone) << c.What << ": DesiredLock";
    // The living session no longer keeps readers out.
    holder->UnlockTable(holder->TableLock(), tltNone);
    EXPECT_TRUE(reader->LockTable(tltNone, tltRead, true)) << c.What;
    reader->UnlockTable(tltRead, tltNone);
    EXPECT_TRUE(waiter.LockTable(tltNone, c.Wanted, true)) << c.What;
    waiter.UnlockTable(c.Wanted, tltNone);
    reader->LogOut();
    waiter.LogOut();
    holder->LogOut();
  }
}

TEST_F(LockFileTest, SessionNamesAreStoredInWindows1252) {
  // Unassigned bytes keep their number, unmappable characters become "?".
  auto a = Login(1, u"\u20AC\u0081\u009D\u00E4\u4E2D");
  // The stored bytes are length byte 5 and then 0x80, 0x81, 0x9D, 0xE4 and "?". The 0x81 and 0x9D
  // characters keep their number, and the CJK character becomes "?".
  EXPECT_EQ(NetBytes().substr(30 + 8, 6), std::string("\x05\x80\x81\x9D\xE4?", 6));
}
