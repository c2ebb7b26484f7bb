// The page journal: what a dead transaction's writes replaced goes back, and
// a journal puts back nothing but the files of its own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbPageJournal.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

std::u16string U(const std::string& S) { return plat::FromUtf8(S); }

// Journal entries as the writer lays them out.
std::string Entry(const std::u16string& Name, int64_t Offset, int64_t SizeBefore,
                  const std::string& Bytes) {
  return TTdbPageJournal::LayOutEntry(Name, Offset, SizeBefore, Bytes);
}

// Once dead, deletes and cuts nothing: a process that dies leaves its files
// as they are.
class DyingFileSystem : public TdwOSFileSystem {
 public:
  bool Dead = false;
  bool DeleteFile(const std::u16string& F) override {
    return Dead || TdwOSFileSystem::DeleteFile(F);
  }
  void SetFileSize(int32_t H, int64_t Size) override {
    if (!Dead) TdwOSFileSystem::SetFileSize(H, Size);
  }
};

// A table folder "db" inside a temporary folder, with the table's data file
// and a file beside the folder that no journal of the table may touch.
struct JournalFolder {
  tdbtest::TempDir Dir;
  TdwOSFileSystem Fs;
  JournalFolder() {
    std::filesystem::create_directories(Dir.File("db"));
    tdbtest::WriteFileBytes(Data(), std::string(10000, 'd'));
    tdbtest::WriteFileBytes(Victim(), "precious");
  }
  std::string Data() const { return Dir.File("db/t.tdbt"); }
  std::string Journal() const { return Dir.File("db/t.tdbt-journal"); }
  std::string Victim() const { return Dir.File("victim"); }
  void WriteJournal(const std::string& Entries) {
    tdbtest::WriteFileBytes(Journal(), std::string("TdbJrnl1") + Entries);
  }
  int Recover() { return TTdbPageJournal::Recover(Fs, U(Journal())); }
};

}  // namespace

TEST(PageJournal, DeadTransactionsWritesAndCutsGoBack) {
  JournalFolder f;
  const std::string data(10000, 'd'), memo(5000, 'm');
  tdbtest::WriteFileBytes(f.Data(), data);
  tdbtest::WriteFileBytes(f.Dir.File("db/t.tdbm"), memo);
  {
    // The process dies while journalling: its journal stays, closed. (Read
    // while its writer holds it, it would be empty on systems that keep an
    // unshared file from every other reader.)
    DyingFileSystem dying;
    TTdbPageJournal j(dying);
    ASSERT_TRUE(j.Begin(U(f.Journal())));
    const int32_t d = j.OpenFile(U(f.Data()), kOpenReadWrite | kShareDenyNone);
    const int32_t m = j.OpenFile(U(f.Dir.File("db/t.tdbm")), kOpenReadWrite | kShareDenyNone);
    ASSERT_TRUE(d >= 0 && m >= 0);
    const std::string x(6000, 'x');
    ASSERT_EQ(j.FileWrite(d, 3000, x.data(), 6000), 6000);
    ASSERT_EQ(j.FileWrite(d, 9000, x.data(), 6000), 6000);  // grows the file
    ASSERT_EQ(j.FileWrite(d, 100, x.data(), 10), 10);       // a block saved before
    j.SetFileSize(m, 100);
    ASSERT_EQ(j.FileWrite(m, 4000, x.data(), 50), 50);
    j.CloseFile(d);
    j.CloseFile(m);
    dying.Dead = true;
  }
  ASSERT_GT(std::filesystem::file_size(f.Journal()), 8u);
  EXPECT_EQ(f.Recover(), 1);
  EXPECT_TRUE(tdbtest::ReadFileBytes(f.Data()) == data);
  EXPECT_TRUE(tdbtest::ReadFileBytes(f.Dir.File("db/t.tdbm")) == memo);
  EXPECT_FALSE(std::filesystem::exists(f.Journal()));
  EXPECT_EQ(f.Recover(), 0) << "no journal";
}

TEST(PageJournal, FirstImageOfARegionStaysAndTornTailIsIgnored) {
  JournalFolder f;
  const std::u16string data = U(f.Data());
  const std::string entries = Entry(data, 10000, 10000, "") + Entry(data, 0, 12000, "aaaa") +
                              Entry(data, 2, 12000, "bbbb") + Entry(data, 11000, 12000, "zz");
  const std::string torn = Entry(data, 0, 12000, "cccccc");
  f.WriteJournal(entries + torn.substr(0, torn.size() - 3));
  EXPECT_EQ(f.Recover(), 1);
  const std::string back = tdbtest::ReadFileBytes(f.Data());
  EXPECT_EQ(back.size(), 10000u) << "the size before of the file's first entry";
  EXPECT_EQ(back.substr(0, 8), "aaaabbdd");
  EXPECT_EQ(tdbtest::ReadFileBytes(f.Victim()), "precious");
}

TEST(PageJournal, ReachedThroughAnotherSpellingOfItsFolderStillRecovers) {
  JournalFolder f;
  f.WriteJournal(Entry(U(f.Dir.File("db/./t.tdbt")), 0, 10000, "abc"));
  EXPECT_EQ(f.Recover(), 1);
  EXPECT_EQ(tdbtest::ReadFileBytes(f.Data()).substr(0, 4), "abcd");
}

// A journal that names a file outside its folder, or says what cannot be, is
// refused whole: nothing of it is applied and it stays.
TEST(PageJournal, DamagedOrForeignJournalIsRefusedWhole) {
  struct Case {
    const char* What;
    std::u16string Name;
    int64_t Offset, SizeBefore;
  };
  JournalFolder f;
  const std::u16string data = U(f.Data());
  const std::u16string victim = U(f.Victim());
  const std::u16string dir = U(f.Dir.File("db"));
  const Case cases[] = {
      {"a file in another folder", victim, 0, 8},
      {"a file above by a relative name", dir + u"/../victim", 0, 8},
      {"a name without a folder", u"victim", 0, 8},
      {"the parent folder", dir + u"/..", 0, 8},
      {"a name cut by a zero", dir + u"/t.tdbt" + std::u16string(1, u'\0') + u"x", 0, 8},
      {"the journal itself", dir + u"/T.TDBT-JOURNAL", 0, 8},
      {"a negative offset", data, -4, 10000},
      {"an offset that overflows", data, INT64_MAX - 1, 10000},
      {"a negative size", data, 0, -1},
      {"a size the journal cannot fill", data, 0, int64_t{1} << 40},
      {"a missing file of the folder", dir + u"/t.tdbm", 0, 8},
  };
  for (const Case& c : cases) {
    // A well-formed entry of another file first: it is not applied either.
    tdbtest::WriteFileBytes(f.Dir.File("db/t.tdbb"), "bbbb");
    f.WriteJournal(Entry(U(f.Dir.File("db/t.tdbb")), 0, 4, "ok") +
                   Entry(c.Name, c.Offset, c.SizeBefore, "EVIL"));
    const std::string journal = tdbtest::ReadFileBytes(f.Journal());
    EXPECT_EQ(f.Recover(), -1) << c.What;
    EXPECT_EQ(tdbtest::ReadFileBytes(f.Victim()), "precious") << c.What;
    EXPECT_TRUE(tdbtest::ReadFileBytes(f.Data()) == std::string(10000, 'd')) << c.What;
    EXPECT_EQ(tdbtest::ReadFileBytes(f.Dir.File("db/t.tdbb")), "bbbb") << c.What;
    EXPECT_TRUE(tdbtest::ReadFileBytes(f.Journal()) == journal) << c.What << ": kept";
  }
}

TEST(PageJournal, LargeJournalIsReadEntryByEntry) {
  JournalFolder f;
  // Many entries and one large image: recovered without holding the journal.
  std::string entries = Entry(U(f.Data()), 10000, 10000, "");
  for (int i = 0; i < 2000; ++i) entries += Entry(U(f.Data()), i, 10000, "e");
  const std::string big(3 << 20, 'B');
  entries += Entry(U(f.Data()), 0, 10000, big);
  f.WriteJournal(entries);
  EXPECT_EQ(f.Recover(), 1);
  const std::string back = tdbtest::ReadFileBytes(f.Data());
  EXPECT_EQ(back.size(), 10000u);
  EXPECT_EQ(back.substr(0, 2000), std::string(2000, 'e'));
  EXPECT_EQ(back.substr(2000), std::string(8000, 'B'));
}
