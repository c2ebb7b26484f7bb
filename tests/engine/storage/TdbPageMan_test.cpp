#include "engine/storage/TdbPageMan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// OS files with switchable faults.
class FaultyFileSystem : public TdwOSFileSystem {
 public:
  using TdwOSFileSystem::TdwOSFileSystem;
  bool FailWrites = false;
  bool FailReads = false;
  bool FailOpens = false;
  bool* Destroyed = nullptr;
  ~FaultyFileSystem() override {
    if (Destroyed) *Destroyed = true;
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    if (FailWrites) return -1;
    return TdwOSFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override {
    if (FailReads) return -1;
    return TdwOSFileSystem::FileRead(Handle, Pos, Data, Count);
  }
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override {
    if (FailOpens) {
      SetLastError(5);
      return -1;
    }
    return TdwOSFileSystem::OpenFile(FilePath, Mode);
  }
};

std::string Msg(const std::exception& E) { return E.what(); }

class PageManTest : public ::testing::Test {
 protected:
  tdbtest::TempDir Dir;
  TTdbPageManager PM;
  FaultyFileSystem FS{plat::FromUtf8(Dir.Str())};

  PageManTest() { PM.RegisterClient(1, 40960); }

  std::unique_ptr<TTdbClientStorage> Client(const std::u16string& Name, int16_t Session = 1,
                                            TdwCryptor* Cryptor = nullptr) {
    return std::make_unique<TTdbClientStorage>(PM, &FS, Name, Session, Cryptor);
  }
  std::string Raw(const std::string& Name) { return tdbtest::ReadFileBytes(Dir.File(Name)); }
  static int32_t RawInt(const std::string& Bytes, size_t Pos) {
    return ReadLEI32(reinterpret_cast<const uint8_t*>(Bytes.data()) + Pos);
  }
  // Reopens a new storage shared, so that the test may read and write its
  // file raw while it is open: Windows lets nobody open a file held unshared.
  static void Share(TTdbClientStorage& St) {
    St.Close();
    St.Open(false, false);
  }
  // A new storage of PageSize, shared, with a second client (session 2) on it.
  std::pair<std::unique_ptr<TTdbClientStorage>, std::unique_ptr<TTdbClientStorage>> SharedPair(
      const std::u16string& Name, int32_t PageSize) {
    auto st = Client(Name);
    st->SetPageSize(PageSize);
    st->NewStorage();
    Share(*st);
    auto other = Client(Name, 2);
    other->Open(false, false);
    return {std::move(st), std::move(other)};
  }
};

// ---------------------------------------------------------------------------

struct GeometryCase {
  int32_t PageSize, PageNo;
  int64_t TileNo;
  int32_t MemorySize, Offset;
};
const GeometryCase kGeometry[] = {
    {4096, 5, 2, 8192, 4096},  // two pages per tile
    {16384, 3, 6, 16384, 0},   // one page spans tiles 6 and 7
    {8192, 7, 7, 8192, 0},       {256, 33, 1, 8192, 256},     {512, 0, 0, 8192, 0},
    {12288, 1, 0, 24576, 12288},  // 1.5 tiles: two pages per group of three tiles
    {12288, 2, 3, 24576, 0},     {1000, 9, 0, 1024000, 9000},  // odd block size: groups of
                                                               // lcm(1000, 8192)
};

TEST(PageGeometry, PageLiesInItsTileGroup) {
  for (const auto& c : kGeometry) {
    const TTdbPageGeometry g = TdbPageGeometry(c.PageNo, c.PageSize, 8192);
    EXPECT_EQ(g.TileNo, c.TileNo) << "P " << c.PageSize << " page " << c.PageNo;
    EXPECT_EQ(g.MemorySize, c.MemorySize) << "P " << c.PageSize << " page " << c.PageNo;
    EXPECT_EQ(g.TileOffset, c.Offset) << "P " << c.PageSize << " page " << c.PageNo;
  }
}

TEST(PageGeometry, UnusablePageSizesAreRefused) {
  for (int32_t p : {0, -4096, 8191, 65768, 1 << 22}) EXPECT_EQ(TdbTilesPerGroup(p, 8192), 0) << p;
  EXPECT_EQ(TdbTilesPerGroup(65536, 8192), 8);
  EXPECT_EQ(TdbTilesPerGroup(1, 8192), 1);
}

// Every page size writes page n at byte n * P of a file of whole tiles, and
// reads it back through a fresh storage.
TEST_F(PageManTest, PagesLandAtTheirFileOffsets) {
  for (int32_t p : {256, 4096, 8192, 16384, 12288, 1000}) {
    const std::u16string name = u"geo" + plat::FromUtf8(std::to_string(p));
    const std::vector<int32_t> pages = {0, 1, 5, 9};
    {
      auto st = Client(name);
      st->SetPageSize(p);
      st->NewStorage();
      auto site = st->CreatePageSite();
      for (int32_t n : pages) {
        site->InitPage(n);
        site->WriteInt32(0, 1000 + n);
        site->WriteInt32(p - 4, 2000 + n);
      }
      st->Flush();
    }
    const std::string raw = Raw(plat::ToUtf8(name));
    ASSERT_EQ(raw.size() % 8192, 0u) << p;
    ASSERT_GE(raw.size(), 10u * p) << p;
    for (int32_t n : pages) {
      EXPECT_EQ(RawInt(raw, static_cast<size_t>(n) * p), 1000 + n) << "P " << p << " page " << n;
      EXPECT_EQ(RawInt(raw, static_cast<size_t>(n + 1) * p - 4), 2000 + n) << "P " << p;
    }
    auto st = Client(name);
    st->SetPageSize(p);
    st->Open(true, false);
    EXPECT_EQ(st->PageCount(), static_cast<int32_t>((raw.size() + p - 1) / p));
    for (int32_t n : pages) {
      auto site = st->ReadPage(n);
      EXPECT_EQ(site->ReadInt32(0), 1000 + n);
      EXPECT_EQ(site->ReadInt32(p - 4), 2000 + n);
    }
  }
}

TEST_F(PageManTest, NewPagesAreZeroAndTheFileGrowsOnlyOnFlush) {
  auto st = Client(u"z.dat");
  st->SetPageSize(4096);
  st->NewStorage();
  Share(*st);
  // Leave dirty memory in the pool first.
  {
    auto s = st->NewPage(0);
    for (int i = 0; i < 4096; i += 4) s->WriteInt32(i, -1);
  }
  st->SetPageCount(0);
  auto s = st->NewPage(3);
  for (int i = 0; i < 4096; i += 4) ASSERT_EQ(s->ReadInt32(i), 0) << i;
  EXPECT_EQ(st->PageCount(), 4);
  EXPECT_EQ(Raw("z.dat").size(), 0u);
  st->Flush();
  EXPECT_EQ(Raw("z.dat").size(), 16384u);
}

// ---------------------------------------------------------------------------
// Sharing

TEST_F(PageManTest, SharedOpeningIsOneStorageAndSeesUnflushedChanges) {
  {
    auto c = Client(u"s.dat");
    c->SetPageSize(4096);
    c->NewStorage();
    c->NewPage(3);
    c->Flush();
  }
  auto a = Client(u"s.dat", 1);
  auto b = Client(u"./s.dat", 2);  // another spelling of the same file
  a->SetPageSize(4096);
  a->Open(false, false);
  b->Open(false, false);
  EXPECT_EQ(a->StorageHdl(), b->StorageHdl());
  EXPECT_EQ(PM.StorageCount(), 1);
  EXPECT_EQ(PM.StorageRefCount(a->StorageHdl()), 2);

  auto sb = b->ReadPage(2);  // bound before the change
  auto sa = a->ReadPage(2);
  sa->WriteInt32(100, 4711);
  sa->WriteWPWideString(200, u"Fälle");
  EXPECT_EQ(sb->ReadInt32(100), 4711);
  EXPECT_EQ(b->ReadPage(2)->ReadWPWideString(200), u"Fälle");
  EXPECT_EQ(b->ReadPage(3)->ReadInt32(100), 0);  // the other page of the tile is untouched

  a->Close();
  EXPECT_EQ(PM.StorageRefCount(b->StorageHdl()), 1);
  EXPECT_EQ(sb->ReadInt32(100), 4711);  // the last client still holds the tile
}

// Where the system tells names that differ only in case apart, they are two
// files and two storages: one table's pages never land in the other's file.
TEST_F(PageManTest, NamesDifferingInCaseAreSeparateFilesWhereTheSystemSaysSo) {
  for (const std::u16string name : {u"t.dat", u"T.DAT"}) {
    auto c = Client(name);
    c->SetPageSize(4096);
    c->NewStorage();
    c->NewPage(1)->WriteWPWideString(0, name);
    c->Flush();
  }
  plat::FileIdentity lower, upper;
  ASSERT_TRUE(plat::PathIdentity(plat::FromUtf8(Dir.File("t.dat")), lower));
  ASSERT_TRUE(plat::PathIdentity(plat::FromUtf8(Dir.File("T.DAT")), upper));
  if (lower.SameFile(upper)) GTEST_SKIP() << "the folder's file system ignores case";

  auto a = Client(u"t.dat", 1);
  auto b = Client(u"T.DAT", 2);
  a->SetPageSize(4096);
  b->SetPageSize(4096);
  a->Open(false, false);
  b->Open(false, false);
  EXPECT_NE(a->StorageHdl(), b->StorageHdl());
  EXPECT_EQ(PM.StorageCount(), 2);
  EXPECT_EQ(a->ReadPage(1)->ReadWPWideString(0), u"t.dat");
  EXPECT_EQ(b->ReadPage(1)->ReadWPWideString(0), u"T.DAT");
  a->ReadPage(1)->WriteInt32(100, 1);
  b->ReadPage(1)->WriteInt32(100, 2);
  b->NewPage(5)->WriteInt32(0, 5);
  a->Flush();
  b->Flush();
  EXPECT_EQ(RawInt(Raw("t.dat"), 4096 + 100), 1);
  EXPECT_EQ(RawInt(Raw("T.DAT"), 4096 + 100), 2);
  EXPECT_EQ(Raw("t.dat").size(), 8192u);
  EXPECT_EQ(Raw("T.DAT").size(), 24576u);
  // Creating one while the other is open is no clash either.
  a->Close();
  EXPECT_NO_THROW(Client(u"t.dat")->NewStorage());
}

// A file reached under two names is one storage where files are known by
// their identity.
TEST_F(PageManTest, OneFileUnderTwoNamesIsOneStorage) {
  {
    auto c = Client(u"l.dat");
    c->SetPageSize(4096);
    c->NewStorage();
    c->NewPage(1);
    c->Flush();
  }
  std::filesystem::create_hard_link(Dir.File("l.dat"), Dir.File("link.dat"));
  auto a = Client(u"l.dat", 1);
  auto b = Client(u"link.dat", 2);
  a->SetPageSize(4096);
  a->Open(false, false);
  b->Open(false, false);
  EXPECT_EQ(a->StorageHdl(), b->StorageHdl());
  a->ReadPage(1)->WriteInt32(0, 77);
  EXPECT_EQ(b->ReadPage(1)->ReadInt32(0), 77);
  EXPECT_THROW(Client(u"link.dat", 3)->Open(false, true), ETdbPMStorageAccessDenied);
  EXPECT_THROW(Client(u"link.dat", 3)->NewStorage(), ETdbPMStorageAccessDenied);
}

TEST_F(PageManTest, ExclusiveOpeningRefusesASecond) {
  {
    auto c = Client(u"x.dat");
    c->NewStorage();
  }
  struct Case {
    bool FirstExclusive, SecondExclusive;
  };
  for (const Case& k : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    auto a = Client(u"x.dat", 1);
    auto b = Client(u"x.dat", 2);
    a->Open(false, k.FirstExclusive);
    try {
      b->Open(false, k.SecondExclusive);
      ADD_FAILURE() << "second opening accepted";
    } catch (const ETdbPMStorageAccessDenied& e) {
      EXPECT_EQ(Msg(e),
                "Cannot open storage \"x.dat\": May not be opened twice if one is exclusive");
    }
    EXPECT_FALSE(b->IsOpen());
    EXPECT_EQ(PM.StorageRefCount(a->StorageHdl()), 1);
  }
  // Creating a file another client has open would truncate it under that client.
  auto a = Client(u"x.dat", 1);
  a->Open(false, false);
  EXPECT_THROW(Client(u"x.dat", 2)->NewStorage(), ETdbPMStorageAccessDenied);
}

TEST_F(PageManTest, PageSizeOfTheStorageIsImposedOnLaterClients) {
  auto a = Client(u"p.blb", 1);
  a->SetPageSize(2048);
  a->NewStorage();
  a->NewPage(5)->WriteInt32(0, 55);
  auto b = Client(u"p.blb", 2);
  b->SetPageSize(4096);
  b->Open(false, false);
  EXPECT_EQ(b->PageSize(), 2048);
  EXPECT_EQ(b->ReadPage(5)->ReadInt32(0), 55);

  // Changing it regroups the cache; pending changes survive and bound sites follow.
  auto site = b->ReadPage(0);
  site->WriteInt32(100, 11);
  a->SetPageSize(16384);
  EXPECT_EQ(site->ReadInt32(100), 11);
  EXPECT_EQ(site->PageSize(), 16384);
  EXPECT_EQ(b->PageSize(), 16384);
  EXPECT_EQ(b->ReadPage(0)->ReadInt32(5 * 2048), 55);
}

// Changing the page size regroups the cache in memory: pending changes stay
// pending, nothing reaches the disk before Flush, Undo still forgets them,
// and a read-only storage changes its page size like any other.
struct RegroupCase {
  int32_t From, To;
  bool ReadOnly, Encrypted;
};
const RegroupCase kRegroups[] = {
    {4096, 16384, false, false}, {16384, 4096, false, false}, {12288, 16384, false, false},
    {16384, 12288, false, true}, {2048, 65536, false, true},  {8192, 24576, true, false},
    {65536, 4096, true, false},
};

TEST_F(PageManTest, PageSizeChangesRegroupPendingChangesInMemory) {
  TdwCryptor key(emBlowfish, u"geheim");
  ASSERT_TRUE(key.Initialize());
  // The int at byte B of the storage, through pages of the client's size.
  const auto get = [](TTdbClientStorage& St, int64_t B) {
    const int32_t p = St.PageSize();
    return St.ReadPage(static_cast<int32_t>(B / p))->ReadInt32(static_cast<int32_t>(B % p));
  };
  const auto put = [](TTdbClientStorage& St, int64_t B, int32_t Value) {
    const int32_t p = St.PageSize();
    St.NewPage(static_cast<int32_t>(B / p))->WriteInt32(static_cast<int32_t>(B % p), Value);
  };
  constexpr int64_t kFilled = 65536;
  const int64_t changed[] = {3 * 8192 + 2048, 6 * 8192};
  const int64_t beyond = 12 * 8192 + 1024;  // beyond the file's end
  for (const RegroupCase& c : kRegroups) {
    const std::string what = std::to_string(c.From) + " to " + std::to_string(c.To) +
                             (c.ReadOnly ? " read-only" : "") + (c.Encrypted ? " enciphered" : "");
    const std::u16string name = plat::FromUtf8("r" + std::to_string(&c - kRegroups));
    TdwCryptor* cryptor = c.Encrypted ? &key : nullptr;
    {
      auto st = Client(name, 1, cryptor);
      st->SetPageSize(c.From);
      st->NewStorage();
      for (int64_t b = 0; b < kFilled; b += 1024) put(*st, b, static_cast<int32_t>(b));
      st->Flush();
    }
    const std::string before = Raw(plat::ToUtf8(name));
    auto st = Client(name, 1, cryptor);
    st->SetPageSize(c.From);
    st->Open(c.ReadOnly, false);
    const int64_t size = st->Size();
    auto first = st->ReadPage(0);  // bound across the change
    first->WriteInt32(4, 44);
    for (int64_t b : changed) put(*st, b, -1);
    put(*st, beyond, -3);
    get(*st, 5 * 8192);  // a clean tile in the cache, too

    ASSERT_NO_THROW(st->SetPageSize(c.To)) << what;
    EXPECT_TRUE(Raw(plat::ToUtf8(name)) == before) << what << ": written before Flush";
    EXPECT_EQ(first->ReadInt32(4), 44) << what;
    EXPECT_EQ(first->PageSize(), c.To) << what;
    for (int64_t b = 0; b < kFilled; b += 1024) {
      const bool isChanged = b == changed[0] || b == changed[1];
      EXPECT_EQ(get(*st, b), isChanged ? -1 : b) << what << " byte " << b;
    }
    EXPECT_EQ(get(*st, beyond), -3) << what;

    st->Undo();
    EXPECT_EQ(st->Size(), size) << what;
    EXPECT_EQ(first->ReadInt32(4), 0) << what;
    for (int64_t b : changed) EXPECT_EQ(get(*st, b), b) << what << " byte " << b;
    EXPECT_TRUE(Raw(plat::ToUtf8(name)) == before) << what << ": written before Flush";
    if (c.ReadOnly) continue;

    // Changes regrouped twice reach the file at their places with the next Flush.
    put(*st, changed[1], -2);
    put(*st, beyond, -3);
    st->SetPageSize(c.From);
    st->SetPageSize(c.To);
    st->Flush();
    st->Close();
    auto again = Client(name, 1, cryptor);
    again->SetPageSize(c.From);
    again->Open(true, false);
    EXPECT_EQ(get(*again, changed[0]), changed[0]) << what;
    EXPECT_EQ(get(*again, changed[1]), -2) << what;
    EXPECT_EQ(get(*again, beyond), -3) << what;
    EXPECT_EQ(get(*again, 1024), 1024) << what;
  }
}

TEST_F(PageManTest, RegroupingThatCannotReadTheFileKeepsThePageSize) {
  {
    auto c = Client(u"g.dat");
    c->SetPageSize(4096);
    c->NewStorage();
    for (int n = 0; n < 8; ++n) c->NewPage(n)->WriteInt32(0, n);
    c->Flush();
  }
  auto st = Client(u"g.dat");
  st->SetPageSize(4096);
  st->Open(false, false);
  st->ReadPage(5)->WriteInt32(0, 55);
  FS.FailReads = true;
  try {
    st->SetPageSize(16384);
    ADD_FAILURE() << "regrouped without reading the rest of the group";
  } catch (const ETdbPageManager& e) {
    EXPECT_EQ(Msg(e), "Loading tile: Cannot read tile from storage");
  }
  FS.FailReads = false;
  EXPECT_EQ(st->PageSize(), 4096);
  EXPECT_EQ(st->ReadPage(5)->ReadInt32(0), 55);
  EXPECT_EQ(st->ReadPage(4)->ReadInt32(0), 4);
  st->SetPageSize(16384);
  EXPECT_EQ(st->ReadPage(1)->ReadInt32(4096), 55);
}

// ---------------------------------------------------------------------------
// Page count, undo, invalidate

TEST_F(PageManTest, FewerPagesThenFlushCutsTheFileToWholeTiles) {
  auto st = Client(u"c.dat");
  st->SetPageSize(4096);
  st->NewStorage();
  Share(*st);
  for (int n = 0; n < 10; ++n) st->NewPage(n)->WriteInt32(0, n);
  auto beyond = st->ReadPage(8);
  st->Flush();
  EXPECT_EQ(Raw("c.dat").size(), 10u * 4096);

  st->SetPageCount(3);  // 12288 bytes: two tiles
  EXPECT_EQ(st->PageCount(), 4);
  EXPECT_EQ(st->Size(), 16384);
  EXPECT_EQ(Raw("c.dat").size(), 10u * 4096);  // not before the flush
  st->Flush();
  EXPECT_EQ(Raw("c.dat").size(), 16384u);
  EXPECT_EQ(st->ReadPage(2)->ReadInt32(0), 2);
  // A site on a page that was cut off no longer reaches it.
  try {
    beyond->ReadInt32(0);
    ADD_FAILURE() << "page beyond the end was read";
  } catch (const ETdbPageManager& e) {
    EXPECT_EQ(Msg(e), "Loading page 8 of storage \"c.dat\": Page no is invalid");
  }
  EXPECT_THROW(st->ReadPage(4), ETdbPageManager);
  EXPECT_THROW(st->ReadPage(-1), ETdbPageManager);
}

TEST_F(PageManTest, UndoForgetsUnsavedChangesAndRebindsSites) {
  auto st = Client(u"u.dat");
  st->SetPageSize(4096);
  st->NewStorage();
  Share(*st);
  auto site = st->NewPage(1);
  site->WriteInt32(0, 1);
  st->Flush();
  site->WriteInt32(0, 2);
  st->NewPage(6)->WriteInt32(0, 6);  // grows the storage without reaching the file
  EXPECT_EQ(st->PageCount(), 8);
  st->Undo();
  EXPECT_EQ(st->PageCount(), 2);
  EXPECT_EQ(site->ReadInt32(0), 1);
  st->Flush();
  EXPECT_EQ(Raw("u.dat").size(), 8192u);
}

// A write made through an address taken before the page was dropped went to
// memory the cache has let go of: marking it changed must fail loudly rather
// than lose it. Writes through the site itself rebind first and stay.
TEST_F(PageManTest, ChangingAPageDroppedMeanwhileIsAnErrorNotALoss) {
  auto [st, other] = SharedPair(u"drop.dat", 4096);
  auto site = st->NewPage(1);
  site->WriteInt32(0, 1);
  st->Flush();
  // Invalidating drops every tile; undoing drops the changed ones.
  for (const auto& drop :
       std::vector<std::function<void()>>{[&] { other->Invalidate(); }, [&] { other->Undo(); }}) {
    site->WriteInt32(8, 5);  // a change not yet written
    uint8_t* p = site->GetAddress(0);
    drop();
    WriteLE32(p, 99);
    EXPECT_THROW(site->Modify(), ETdbPageManager);
    EXPECT_EQ(site->ReadInt32(0), 1);  // rebound: the file's bytes
    site->WriteInt32(0, 2);            // rebinds, then writes
    st->Flush();
    EXPECT_EQ(RawInt(Raw("drop.dat"), 4096), 2);
    site->WriteInt32(0, 1);
    st->Flush();
  }
}

TEST_F(PageManTest, InvalidateRereadsWhatAnotherProgramWrote) {
  auto st = Client(u"i.dat");
  st->SetPageSize(4096);
  st->NewStorage();
  Share(*st);
  st->NewPage(1)->WriteInt32(0, 1);
  st->Flush();
  auto site = st->ReadPage(1);
  EXPECT_EQ(site->ReadInt32(0), 1);

  std::string raw = Raw("i.dat");
  WriteLE32(reinterpret_cast<uint8_t*>(raw.data()) + 4096, 99);
  raw.append(8192, '\x07');  // and the file grew by a tile
  tdbtest::WriteFileBytes(Dir.File("i.dat"), raw);
  EXPECT_EQ(site->ReadInt32(0), 1);  // cached
  st->Invalidate();
  EXPECT_EQ(site->ReadInt32(0), 99);
  EXPECT_EQ(st->PageCount(), 4);
  EXPECT_EQ(st->ReadPage(3)->ReadInt8(5), 7);
}

TEST_F(PageManTest, FlushWritesEveryClientsChanges) {
  {
    auto c = Client(u"f.dat");
    c->SetPageSize(4096);
    c->NewStorage();
    c->NewPage(3);
    c->Flush();
  }
  auto a = Client(u"f.dat", 1);
  auto b = Client(u"f.dat", 2);
  a->SetPageSize(4096);
  a->Open(false, false);
  b->Open(false, false);
  a->ReadPage(0)->WriteInt32(0, 10);
  b->ReadPage(3)->WriteInt32(0, 30);
  b->Flush();
  const std::string raw = Raw("f.dat");
  EXPECT_EQ(RawInt(raw, 0), 10);
  EXPECT_EQ(RawInt(raw, 3 * 4096), 30);
}

// ---------------------------------------------------------------------------
// Page sites

TEST_F(PageManTest, SiteAccessStaysInsideThePage) {
  auto st = Client(u"r.dat");
  st->SetPageSize(4096);
  st->NewStorage();
  auto site = st->NewPage(0);
  site->WriteInt32(4092, 5);
  EXPECT_THROW(site->ReadInt32(4093), ETdbPageManager);
  EXPECT_THROW(site->WriteInt16(-1, 0), ETdbPageManager);
  uint8_t buf[8];
  EXPECT_THROW(site->CopyTo(4090, buf, 0, 8), ETdbPageManager);
  // A damaged length never reads past the page.
  site->WriteInt16(4000, 500);
  EXPECT_THROW(site->ReadWPAnsiString(4000), ETdbPageManager);
  EXPECT_THROW(site->ReadWPWideString(4000), ETdbPageManager);
  int32_t off = 10;
  site->WriteWPAnsiString(&off, "abc");
  EXPECT_EQ(off, 15);
  off = 10;
  EXPECT_EQ(site->ReadWPAnsiString(&off), "abc");
  EXPECT_EQ(off, 15);
  EXPECT_NE(site->GetAddress(4096), nullptr);
  EXPECT_THROW(site->GetAddress(4097), ETdbPageManager);
}

TEST_F(PageManTest, MovePageCopiesTheWholePage) {
  auto st = Client(u"m.dat");
  st->SetPageSize(16384);
  st->NewStorage();
  Share(*st);
  auto site = st->NewPage(1);
  site->WriteInt32(0, 1);
  site->WriteInt32(16380, 2);
  site->Copy(0, 8, 8);  // overlapping ranges
  site->MovePage(4);
  EXPECT_EQ(site->PageNo(), 4);
  EXPECT_EQ(site->ReadInt32(8), 1);
  EXPECT_EQ(site->ReadInt32(16380), 2);
  EXPECT_EQ(st->ReadPage(1)->ReadInt32(0), 1);
  st->Flush();
  EXPECT_EQ(RawInt(Raw("m.dat"), 4 * 16384 + 16380), 2);
}

TEST_F(PageManTest, SitesOutlivingTheirClientAreHarmless) {
  std::unique_ptr<TTdbStoragePageSite> site;
  {
    auto st = Client(u"o.dat");
    st->NewStorage();
    site = st->NewPage(0);
    site->WriteInt32(0, 1);
    st->Close();
    EXPECT_FALSE(site->IsBound());
    EXPECT_THROW(site->ReadInt32(0), ETdbPageManager);
  }
  EXPECT_THROW(site->ReadInt32(0), ETdbPageManager);
  site.reset();
  EXPECT_EQ(PM.StorageCount(), 0);
}

// ---------------------------------------------------------------------------
// Cache

TEST_F(PageManTest, CacheLimitZeroKeepsOnlyAttachedTiles) {
  TTdbPageManager pm;  // no database registered: the limit is 0
  std::vector<std::u16string> log;
  pm.SetLog([&](int Severity, const std::u16string& Text) {
    if (Severity == 2) log.push_back(Text);
  });
  {
    TTdbClientStorage w(pm, &FS, u"l.dat", 1);
    w.NewStorage();
    for (int n = 0; n < 8; ++n) w.NewPage(n)->WriteInt32(0, n);
    w.Flush();
  }
  TTdbClientStorage st(pm, &FS, u"l.dat", 1);
  st.Open(true, false);
  auto held = st.ReadPage(0);
  for (int n = 1; n < 8; ++n) {
    EXPECT_EQ(st.ReadPage(n)->ReadInt32(0), n);
    EXPECT_EQ(pm.PooledTiles(), 0);
    EXPECT_LE(pm.CacheSize(), 2 * 8192);
  }
  EXPECT_EQ(held->ReadInt32(0), 0);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), u"Cache size is over limit (0) but cannot be reduced");
}

// Pools shrink from the fullest one (the smaller tile size on a tie), losing
// the most recently pooled half, until the cache is below 70 % of the limit.
TEST_F(PageManTest, TrimmingTakesHalfOfTheFullestSmallerPool) {
  for (auto [name, p] : {std::pair{u"t8.dat", 8192}, std::pair{u"t16.dat", 16384}}) {
    auto c = Client(name);
    c->SetPageSize(p);
    c->NewStorage();
    for (int n = 0; n < 3; ++n) c->NewPage(n)->WriteInt32(0, n);
    c->Flush();
  }
  TTdbPageManager pm;
  pm.RegisterClient(1, 48);
  TTdbClientStorage a(pm, &FS, u"t8.dat", 1), b(pm, &FS, u"t16.dat", 1);
  a.SetPageSize(8192);
  b.SetPageSize(16384);
  a.Open(true, false);
  b.Open(true, false);
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(a.ReadPage(n)->ReadInt32(0), n);
    EXPECT_EQ(b.ReadPage(n)->ReadInt32(0), n);
  }
  a.Invalidate();
  b.Invalidate();
  EXPECT_EQ(pm.PooledTiles(), 4);
  EXPECT_EQ(pm.CacheSize(), 48 * 1024);
  // 2 x 8 KiB and 2 x 16 KiB pooled: one 8 KiB tile goes, then one 16 KiB
  // tile; the read takes the remaining 8 KiB tile.
  EXPECT_EQ(a.ReadPage(2)->ReadInt32(0), 2);
  EXPECT_EQ(pm.PooledTiles(), 1);
  EXPECT_EQ(pm.CacheSize(), 24 * 1024);
}

TEST_F(PageManTest, ModifiedTilesSurviveCachePressure) {
  TTdbPageManager pm;
  pm.RegisterClient(1, 64);  // eight tiles
  TTdbClientStorage st(pm, &FS, u"pressure.dat", 1);
  st.SetPageSize(4096);
  st.NewStorage();
  for (int n = 0; n < 100; ++n) st.NewPage(n)->WriteInt32(8, n * 3);
  EXPECT_GT(pm.CacheSize(), 64 * 1024);  // unsaved tiles cannot go
  st.Flush();
  st.Invalidate();
  for (int n = 0; n < 100; ++n) ASSERT_EQ(st.ReadPage(n)->ReadInt32(8), n * 3) << n;
  EXPECT_LE(pm.CacheSize(), 64 * 1024 + 8192);
  EXPECT_GT(st.ReadCount(), 0);
}

// Unsaved tiles beyond the limit cannot go; a long transaction makes many.
// Sweeping the whole cache for each new tile would find nothing each time:
// the sweeps come once per sixteenth of the limit the cache grows, and a
// flush lets the next new tile sweep again.
TEST_F(PageManTest, UnsavedTilesOverTheLimitAreSweptOncePerSixteenthOfGrowth) {
  TTdbPageManager pm;
  pm.RegisterClient(1, 1024);  // 128 tiles; a sixteenth is 8 tiles
  int sweeps = 0;              // sweeps that found nothing to give back
  pm.SetLog([&](int Severity, const std::u16string&) { sweeps += Severity == 2; });
  TTdbClientStorage st(pm, &FS, u"unsaved.dat", 1);
  st.SetPageSize(8192);  // a tile a page
  st.NewStorage();
  for (int n = 0; n < 196; ++n) st.NewPage(n)->WriteInt32(8, n);
  EXPECT_GE(pm.CacheSize(), 196 * 8192);  // unsaved tiles cannot go
  // 68 tiles beyond the limit: 9 sweeps (at 128, 136, ... 192 tiles), not 68.
  EXPECT_EQ(sweeps, 9);
  st.Flush();
  EXPECT_EQ(st.ReadPage(7)->ReadInt32(8), 7);
  st.NewPage(196)->WriteInt32(8, 196);  // before the next sweep was due
  EXPECT_LE(pm.CacheSize(), 1024 * 1024 + 8192) << "the saved tiles stayed";
  for (int n = 0; n <= 196; n += 49) EXPECT_EQ(st.ReadPage(n)->ReadInt32(8), n);
}

// A scan reads several tiles per request; what it reads ahead must be the
// file's content, deciphered, zero beyond the end, and must not replace a
// tile that holds unsaved changes.
TEST_F(PageManTest, SequentialScanReadsAheadWithoutLosingChanges) {
  TdwCryptor key(emRijndael, u"k");
  ASSERT_TRUE(key.Initialize());
  for (TdwCryptor* c : {static_cast<TdwCryptor*>(nullptr), &key}) {
    constexpr int kPages = 75;
    {
      auto w = Client(u"scan.dat", 1, c);
      w->SetPageSize(4096);
      w->NewStorage();
      for (int n = 0; n < kPages; ++n) w->NewPage(n)->WriteInt32(4, 7 * n + 1);
      w->Flush();
    }
    // A file of another program need not end on a tile boundary.
    std::filesystem::resize_file(Dir.File("scan.dat"), kPages * 4096 - 100);
    auto st = Client(u"scan.dat", 1, c);
    st->SetPageSize(4096);
    st->Open(false, false);
    st->ReadPage(41)->WriteInt32(4, -5);  // unsaved, in the middle of the scan
    auto site = st->CreatePageSite();
    for (int n = 0; n < kPages + 1; ++n) {
      site->LoadPage(n);
      ASSERT_EQ(site->ReadInt32(4), n == 41 ? -5 : n < kPages ? 7 * n + 1 : 0) << "page " << n;
    }
    EXPECT_LT(st->ReadCount(), 19) << "no tiles were read ahead";
    st->Flush();
    st->Invalidate();
    EXPECT_EQ(st->ReadPage(41)->ReadInt32(4), -5);
  }
}

// A scan of a file larger than the cache reuses the tiles it has passed once
// the cache is full: tiles cached before stay, the cache stays within its
// limit, passed tiles that hold changes or a site are never reused, and a
// failed read into reused tiles leaves the scan able to go on.
TEST_F(PageManTest, ScanLargerThanTheCacheReusesOnlyIdleCleanPassedTiles) {
  constexpr int kPages = 1200;  // 600 tiles against a cache of 128
  {
    auto w = Client(u"big.dat");
    w->SetPageSize(4096);
    w->NewStorage();
    for (int n = 0; n < kPages; ++n) w->NewPage(n)->WriteInt32(0, 3 * n);
    w->Flush();
  }
  TdwOSFileSystem plain(plat::FromUtf8(Dir.Str()));  // also the one-call vectored read
  for (TdwFileSystem* fs :
       {static_cast<TdwFileSystem*>(&FS), static_cast<TdwFileSystem*>(&plain)}) {
    TTdbPageManager pm;
    pm.RegisterClient(1, 1024);
    TTdbClientStorage st(pm, fs, u"big.dat", 1);
    st.SetPageSize(4096);
    st.Open(false, false);
    auto hot = st.ReadPage(1100);
    hot->UnloadPage();                    // cached, idle
    st.ReadPage(30)->WriteInt32(8, -30);  // modified ahead of the scan
    auto held = st.ReadPage(60);          // a site stays on a page the scan passes
    auto site = st.CreatePageSite();
    bool failed = false;  // a read-ahead into reused tiles failed once
    for (int n = 0; n < kPages; ++n) {
      if (fs == &FS && n > 900 && !failed) {
        FS.FailReads = true;
        try {
          site->LoadPage(n);
        } catch (const ETdbPageManager&) {
          failed = true;
        }
        FS.FailReads = false;
      }
      site->LoadPage(n);
      ASSERT_EQ(site->ReadInt32(0), 3 * n) << "page " << n;
      if (n >= 100 && n % 100 == 0) st.ReadPage(n - 10)->WriteInt32(8, -n);  // passed, then changed
      ASSERT_LE(pm.CacheSize(), 1024 * 1024 + 8192) << "page " << n;
    }
    EXPECT_EQ(failed, fs == &FS);
    EXPECT_EQ(held->ReadInt32(0), 180);
    const int32_t reads = st.ReadCount();
    EXPECT_EQ(st.ReadPage(1100)->ReadInt32(0), 3300);
    EXPECT_EQ(st.ReadCount(), reads) << "the scan pushed out a tile cached before it";
    st.Flush();
    st.Invalidate();
    EXPECT_EQ(st.ReadPage(30)->ReadInt32(8), -30);
    for (int n = 100; n < kPages; n += 100) EXPECT_EQ(st.ReadPage(n - 10)->ReadInt32(8), -n) << n;
  }
}

// ---------------------------------------------------------------------------
// Encryption

// Flush gathers neighbouring modified tiles straight from the cache into one
// write of the system: runs broken by clean or unchanged tiles, a run longer
// than one write takes, groups of several tiles and a group that reaches past
// the end of the storage all land at their offsets, and nothing else changes.
TEST_F(PageManTest, FlushGathersNeighbouringTilesIntoPlaceOnPlainFiles) {
  TdwOSFileSystem os(plat::FromUtf8(Dir.Str()));
  for (int32_t p : {8192, 16384, 12288}) {
    const std::u16string name = u"run" + plat::FromUtf8(std::to_string(p));
    // More than one request's worth of tiles.
    const int32_t pages = static_cast<int32_t>((kTdbTransferRunBytes + 300 * 8192) / p) + 1;
    std::vector<uint8_t> want(static_cast<size_t>(pages) * p, 0);
    const auto mark = [&](TTdbStoragePageSite& Site, int32_t Page, int32_t Round) {
      for (int32_t off = 0; off < p; off += 1024) {
        const int32_t v = Round * 1000000 + Page * 100 + off / 1024;
        Site.WriteInt32(off, v);
        WriteLE32(want.data() + static_cast<size_t>(Page) * p + off, static_cast<uint32_t>(v));
      }
    };
    TTdbClientStorage st(PM, &os, name, 1);
    st.SetPageSize(p);
    st.NewStorage();
    auto site = st.CreatePageSite();
    for (int32_t n = 0; n < pages; ++n) {
      site->InitPage(n);
      mark(*site, n, 1);
    }
    st.Flush();
    // Changed again: a long run, single pages, short runs and the last page.
    for (int32_t n = 0; n < pages; ++n)
      if (n < pages * 3 / 4 || n % 7 == 0 || n % 11 < 2 || n == pages - 1) {
        site->LoadPage(n);
        mark(*site, n, 2);
      }
    st.Flush();
    site.reset();
    st.Close();
    const std::string raw = Raw(plat::ToUtf8(name));
    ASSERT_GE(raw.size(), want.size()) << p;
    ASSERT_EQ(std::memcmp(raw.data(), want.data(), want.size()), 0) << "page size " << p;
  }
}

// Reading past the cache must never return bytes older than a cached tile:
// it is refused while any tile of the pages is cached, changed or not, and
// for an enciphered storage; otherwise it gives what the pages hold, zeros
// beyond the file's end included, and caches nothing.
TEST_F(PageManTest, ReadsPastTheCacheOnlyWhereNoTileIsCached) {
  auto st = Client(u"past.dat");
  st->SetPageSize(512);
  st->NewStorage();
  Share(*st);
  for (int32_t n = 0; n < 64; ++n) st->NewPage(n)->WriteInt32(0, 1000 + n);  // four tiles
  st->Flush();
  st->Invalidate();
  std::vector<uint8_t> buf(16 * 512, 0xEE);
  const auto pageInt = [&](int32_t K) { return ReadLEI32(buf.data() + K * 512); };

  ASSERT_TRUE(st->ReadPastCache(16, 16, buf.data()));  // tile 1, uncached
  for (int32_t k = 0; k < 16; ++k) EXPECT_EQ(pageInt(k), 1016 + k);
  EXPECT_EQ(st->ReadCount(), 0);
  ASSERT_TRUE(st->ReadPastCache(16, 16, buf.data()));  // and still not cached

  {
    auto site = st->ReadPage(20);  // a clean cached tile
    EXPECT_FALSE(st->ReadPastCache(8, 16, buf.data()));
    EXPECT_TRUE(st->ReadPastCache(32, 16, buf.data()));
  }
  st->Invalidate();
  st->ReadPage(40)->WriteInt32(0, 7);  // a changed one, not written yet
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_FALSE(st->ReadPastCache(33, 8, buf.data()));
  EXPECT_EQ(buf[0], 0xEE);                             // nothing read
  EXPECT_FALSE(st->ReadPastCache(60, 8, buf.data()));  // beyond the page count
  EXPECT_FALSE(st->ReadPastCache(0, 0, buf.data()));
  st->Flush();
  st->Invalidate();
  ASSERT_TRUE(st->ReadPastCache(33, 8, buf.data()));
  EXPECT_EQ(pageInt(7), 7);

  // The tile count may reach past the file's end: those bytes read as zeros.
  std::filesystem::resize_file(Dir.File("past.dat"), 3 * 8192 + 1024);
  st->Invalidate();
  std::fill(buf.begin(), buf.end(), 0xEE);
  ASSERT_TRUE(st->ReadPastCache(48, 16, buf.data()));
  EXPECT_EQ(pageInt(0), 1048);
  EXPECT_EQ(pageInt(1), 1049);
  EXPECT_EQ(pageInt(2), 0);
  EXPECT_EQ(buf.back(), 0);
  // Scattered, each page's first word apart: the same bytes, zeros included;
  // slices that do not add up to the pages read nothing.
  std::vector<uint32_t> heads(16, 0xEEEEEEEE);
  std::vector<uint8_t> rest(16 * 508, 0xEE);
  std::vector<TdwReadSlice> slices;
  for (int32_t k = 0; k < 16; ++k) {
    slices.push_back({&heads[k], 4});
    slices.push_back({rest.data() + k * 508, 508});
  }
  EXPECT_FALSE(st->ReadPastCache(48, 16, slices.data(), 31));
  EXPECT_EQ(heads[0], 0xEEEEEEEE);
  ASSERT_TRUE(st->ReadPastCache(48, 16, slices.data(), 32));
  for (int32_t k = 0; k < 16; ++k) {
    EXPECT_EQ(heads[k], k < 2 ? 1048u + k : 0u) << k;
    EXPECT_EQ(0, std::memcmp(rest.data() + k * 508, buf.data() + k * 512 + 4, 508)) << k;
  }

  TdwCryptor key(emBlowfish, u"geheim");
  ASSERT_TRUE(key.Initialize());
  auto enc = Client(u"past.tdbi", 1, &key);
  enc->SetPageSize(512);
  enc->NewStorage();
  for (int32_t n = 0; n < 32; ++n) enc->NewPage(n)->WriteInt32(0, n);
  enc->Flush();
  enc->Invalidate();
  EXPECT_FALSE(enc->ReadPastCache(16, 16, buf.data()));
}

// What a client learnt of some pages stands while nothing was written or
// dropped since, the page size stayed, and no tile of those pages holds a change.
TEST_F(PageManTest, UnchangedSaysWhetherWhatWasReadStillStands) {
  auto [st, other] = SharedPair(u"gen.dat", 512);
  for (int32_t n = 0; n < 48; ++n) st->NewPage(n)->WriteInt32(0, n);
  st->Flush();

  struct Step {
    const char* What;
    std::function<void()> Do;
    bool Stands;  // for pages 16 .. 31
  };
  const std::vector<Step> steps = {
      {"nothing", [] {}, true},
      {"reading", [&] { other->ReadPage(20)->ReadInt32(0); }, true},
      {"a change outside the pages", [&] { other->ReadPage(40)->WriteInt32(0, 1); }, true},
      {"a change inside, by another client", [&] { other->ReadPage(31)->WriteInt32(0, 1); }, false},
      {"writing tiles",
       [&] {
         other->ReadPage(40)->WriteInt32(0, 2);
         other->Flush();
       },
       false},
      {"invalidating", [&] { st->Invalidate(); }, false},
      {"undoing", [&] { st->Undo(); }, false},
      {"fewer pages", [&] { st->SetPageCount(20); }, false},
      {"another page size", [&] { st->SetPageSize(1024); }, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.What);
    const uint64_t g = st->Generation();
    s.Do();
    EXPECT_EQ(st->Unchanged(g, 16, 16), s.Stands);
    st->Flush();
  }
}

// A group about to be written whole is made without reading the file; one
// that the caller covers only in part is read, so its other pages keep
// their bytes.
TEST_F(PageManTest, GroupsAboutToBeOverwrittenWholeAreNotRead) {
  for (const int32_t p : {512, 16384}) {
    SCOPED_TRACE(p);
    const std::u16string name = u"over" + plat::FromUtf8(std::to_string(p));
    auto st = Client(name);
    st->SetPageSize(p);
    st->NewStorage();
    const int32_t perGroup = std::max(1, 8192 / p);  // pages of a group
    for (int32_t n = 0; n < 4 * perGroup; ++n) st->NewPage(n)->WriteInt32(4, 500 + n);
    st->Flush();
    st->Invalidate();
    const int32_t before = st->ReadCount();
    auto site = st->CreatePageSite();
    // Pages perGroup .. 2 * perGroup - 1 (group 1) are overwritten whole.
    const int32_t run = site->BindRun(perGroup, perGroup, false, 1, perGroup);
    ASSERT_EQ(run, perGroup);
    EXPECT_EQ(st->ReadCount(), before);
    for (int32_t k = 0; k < run; ++k) {
      std::memset(site->GetAddress(0) + static_cast<size_t>(k) * p, 0, static_cast<size_t>(p));
      WriteLE32(site->GetAddress(0) + static_cast<size_t>(k) * p + 4,
                static_cast<uint32_t>(900 + k));
    }
    site->Modify();
    // Group 2 is covered but for its last page: it is read.
    site->BindRun(2 * perGroup, perGroup, false, 1, perGroup - 1);
    EXPECT_EQ(st->ReadCount(), before + 1);
    site->UnloadPage();
    st->Flush();
    st->Invalidate();
    for (int32_t n = 0; n < 4 * perGroup; ++n) {
      const bool over = n >= perGroup && n < 2 * perGroup;
      EXPECT_EQ(st->ReadPage(n)->ReadInt32(4), over ? 900 + n - perGroup : 500 + n) << n;
    }
  }
}

TEST_F(PageManTest, EncryptedStorageRoundTripsPerTileAndRefusesAnotherKey) {
  TdwCryptor key(emBlowfish, u"geheim");
  ASSERT_TRUE(key.Initialize());
  {
    auto st = Client(u"e.tdbi", 1, &key);
    st->SetPageSize(4096);
    st->NewStorage();
    for (int n = 0; n < 5; ++n) st->NewPage(n)->WriteInt32(12, 100 + n);
    st->Flush();
  }
  // On disk each 8192-byte tile is one unit of the cipher.
  std::string raw = Raw("e.tdbi");
  ASSERT_EQ(raw.size(), 3u * 8192);
  EXPECT_NE(RawInt(raw, 4096 + 12), 101);
  TTdbBlowfishEncryption bf(u"geheim");
  bf.DecryptBlock(reinterpret_cast<uint8_t*>(raw.data()) + 8192, 8192);
  EXPECT_EQ(RawInt(raw, 8192 + 12), 102);

  auto a = Client(u"e.tdbi", 1, &key);
  a->SetPageSize(4096);
  a->Open(false, false);
  EXPECT_EQ(a->ReadPage(3)->ReadInt32(12), 103);

  TdwCryptor other(emBlowfish, u"anders");
  ASSERT_TRUE(other.Initialize());
  TdwCryptor aes(emRijndael, u"geheim");
  ASSERT_TRUE(aes.Initialize());
  for (TdwCryptor* c : {&other, &aes, static_cast<TdwCryptor*>(nullptr)}) {
    auto b = Client(u"e.tdbi", 2, c);
    try {
      b->Open(true, false);
      ADD_FAILURE() << "opened with another cipher";
    } catch (const ETdbPMStorageAccessDenied& e) {
      EXPECT_EQ(Msg(e), "Wrong encryption");
    }
  }
  TdwCryptor same(emBlowfish, u"geheim");
  ASSERT_TRUE(same.Initialize());
  auto c = Client(u"e.tdbi", 3, &same);
  c->Open(true, false);
  EXPECT_EQ(c->ReadPage(4)->ReadInt32(12), 104);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(PageManTest, FailedWriteKeepsTheTileForTheNextFlush) {
  TTdbPageManager pm;  // limit 0: every new tile sweeps the idle ones
  TTdbClientStorage st(pm, &FS, u"w.dat", 1);
  st.SetPageSize(4096);
  st.NewStorage();
  Share(st);
  for (int n = 0; n < 6; ++n) st.NewPage(n)->WriteInt32(0, n);
  st.Flush();
  st.ReadPage(3)->WriteInt32(0, 42);
  FS.FailWrites = true;
  try {
    st.Flush();
    ADD_FAILURE() << "failed write reported as success";
  } catch (const ETdbPageManager& e) {
    EXPECT_EQ(Msg(e), "Saving tile: Cannot write tile to storage");
  }
  EXPECT_EQ(RawInt(Raw("w.dat"), 3 * 4096), 3);
  // Sweeps of the cache leave the unsaved tile alone.
  for (int n : {0, 4, 5, 0}) EXPECT_EQ(st.ReadPage(n)->ReadInt32(0), n);
  EXPECT_EQ(st.ReadPage(3)->ReadInt32(0), 42);
  FS.FailWrites = false;
  st.Flush();
  EXPECT_EQ(RawInt(Raw("w.dat"), 3 * 4096), 42);
}

TEST_F(PageManTest, OpenCreateAndReadFailuresSayWhatWentWrong) {
  try {
    Client(u"missing.dat")->Open(false, false);
    ADD_FAILURE();
  } catch (const ETdbPMStorageNotFound& e) {
    EXPECT_EQ(Msg(e), "Storage \"missing.dat\" not found");
  }
  try {
    Client(u"nodir/new.dat")->NewStorage();
    ADD_FAILURE();
  } catch (const ETdbPageManager& e) {
    EXPECT_EQ(Msg(e), "Cannot create storage nodir/new.dat: Error 3");
  }
  {
    auto c = Client(u"ok.dat");
    c->NewStorage();
    c->NewPage(0);
    c->Flush();
  }
  FS.FailOpens = true;
  try {
    Client(u"ok.dat")->Open(false, false);
    ADD_FAILURE();
  } catch (const ETdbPMStorageAccessDenied& e) {
    EXPECT_EQ(Msg(e).rfind("Cannot open storage \"ok.dat\": ", 0), 0u) << Msg(e);
    EXPECT_GT(Msg(e).size(), std::string("Cannot open storage \"ok.dat\": ").size());
  }
  FS.FailOpens = false;
  auto st = Client(u"ok.dat");
  st->Open(false, false);
  FS.FailReads = true;
  try {
    st->ReadPage(0);
    ADD_FAILURE();
  } catch (const ETdbPageManager& e) {
    EXPECT_EQ(Msg(e), "Loading tile: Cannot read tile from storage");
  }
  FS.FailReads = false;
  auto site = st->ReadPage(0);
  st->Invalidate();
  FS.FailReads = true;
  try {
    site->ReadInt32(0);
    ADD_FAILURE();
  } catch (const ETdbPageManager& e) {
    EXPECT_EQ(Msg(e), "Reloading tile: Cannot read tile from storage");
  }
  FS.FailReads = false;
  EXPECT_EQ(site->ReadInt32(0), 0);
}

TEST_F(PageManTest, UpdateDirReopensTheFile) {
  for (const char* how : {"shared", "exclusive", "created"}) {
    const bool created = std::string(how) == "created";
    auto st = Client(u"d.dat");
    if (!created) {
      {
        auto c = Client(u"d.dat");
        c->NewStorage();
        c->NewPage(0)->WriteInt32(0, 3);
        c->Flush();
      }
      st->Open(false, std::string(how) == "exclusive");
    } else {
      st->NewStorage();
    }
    st->NewPage(0)->WriteInt32(0, 4);
    st->Flush();
    ASSERT_NO_THROW(st->UpdateDir()) << how;
    st->Invalidate();
    EXPECT_EQ(st->ReadPage(0)->ReadInt32(0), 4) << how;
    st->ReadPage(0)->WriteInt32(0, 5);
    st->Flush();
    st->Close();  // an unshared file can't be read raw on Windows while open
    EXPECT_EQ(RawInt(Raw("d.dat"), 0), 5) << how;
  }
}

TEST_F(PageManTest, UpdateDirOpensTheFileAgainOnlyAfterAWriteOrACut) {
  // An open that fails shows whether UpdateDir opened the file again.
  struct Case {
    const char* What;
    std::function<void(TTdbClientStorage&)> Use;
    bool Reopens;
  };
  const Case cases[] = {
      {"read only", [](TTdbClientStorage& St) { St.ReadPage(1); }, false},
      {"written", [](TTdbClientStorage& St) { St.ReadPage(0)->WriteInt32(0, 4); }, true},
      {"cut", [](TTdbClientStorage& St) { St.SetPageCount(1); }, true},
  };
  for (const Case& c : cases) {
    {
      auto w = Client(u"u.dat");
      w->SetPageSize(kTdbTileSize);  // a page a tile: cutting a page cuts the file
      w->NewStorage();
      w->NewPage(0)->WriteInt32(0, 3);
      w->NewPage(1);
      w->Flush();
    }
    auto st = Client(u"u.dat");
    st->SetPageSize(kTdbTileSize);
    st->Open(false, false);
    c.Use(*st);
    st->Flush();
    FS.FailOpens = true;
    bool reopened = false;
    try {
      st->UpdateDir();
    } catch (const ETdbPageManager&) {
      reopened = true;
    }
    FS.FailOpens = false;
    EXPECT_EQ(reopened, c.Reopens) << c.What;
    st->Close();
  }
}

// ---------------------------------------------------------------------------
// File-system registry

TEST(PageManRegistry, FileSystemsAreSharedByNameAndFreedWithTheLastReference) {
  TTdbPageManager pm;
  bool destroyed = false;
  auto fs = std::make_unique<FaultyFileSystem>(u"/tmp");
  fs->Destroyed = &destroyed;
  TdwFileSystem* raw = fs.get();
  EXPECT_TRUE(pm.AddFileSystem(u"/data/a", std::move(fs)));
  EXPECT_FALSE(pm.AddFileSystem(u"/DATA/A", std::make_unique<TdwOSFileSystem>()));
  EXPECT_EQ(pm.GetFileSystem(u"/Data/A"), raw);
  EXPECT_EQ(pm.GetFileSystem(u"/data/a"), raw);
  EXPECT_EQ(pm.GetFileSystem(u"/data/b"), nullptr);
  pm.ReleaseFileSystem(raw);
  EXPECT_FALSE(destroyed);
  pm.ReleaseFileSystem(raw);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(pm.GetFileSystem(u"/data/a"), nullptr);

  TdwOSFileSystem stray(u"/x/y");
  try {
    pm.ReleaseFileSystem(&stray);
    ADD_FAILURE();
  } catch (const ETdbPageManager& e) {
    EXPECT_EQ(Msg(e), "Releasing file system: File system \"/x/y\" not fond");
  }
}

TEST(PageManRegistry, SessionsOfManyThreadsAlwaysGetTheirFolder) {
  // Found or added in one step: one thread's last release never frees the
  // file system another has just added and not yet referenced.
  TTdbPageManager pm;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        TdwFileSystem* fs = pm.GetOrAddFileSystem(
            u"/data/shared", [] { return std::make_unique<TdwOSFileSystem>(u"/data/shared"); });
        if (!fs) {
          ++missing;
          continue;
        }
        pm.ReleaseFileSystem(fs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(pm.GetFileSystem(u"/data/shared"), nullptr);  // freed with the last reference
  EXPECT_EQ(pm.GetOrAddFileSystem(u"/data/none", [] { return nullptr; }), nullptr);
}

TEST(PageManRegistry, FileSystemStaysWhileAStorageUsesIt) {
  tdbtest::TempDir dir;
  TTdbPageManager pm;
  bool destroyed = false;
  auto fs = std::make_unique<FaultyFileSystem>(plat::FromUtf8(dir.Str()));
  fs->Destroyed = &destroyed;
  ASSERT_TRUE(pm.AddFileSystem(u"k", std::move(fs)));
  TdwFileSystem* f = pm.GetFileSystem(u"k");
  TTdbClientStorage st(pm, f, u"t.dat", 1);
  st.NewStorage();
  pm.ReleaseFileSystem(f);
  EXPECT_FALSE(destroyed);
  st.NewPage(0)->WriteInt32(0, 1);
  st.Flush();
  st.Close();
  EXPECT_TRUE(destroyed);
}

}  // namespace
