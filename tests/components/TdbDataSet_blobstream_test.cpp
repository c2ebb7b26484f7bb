// Blob streams of the table dataset: contents of every size back after a
// reopen, seeks and partial reads, the header word of Blob contents as the
// table stores it, UTF-16 wide memos, and linked blob files.
#include <gtest/gtest.h>

#include <numeric>

#include "components/TdbBlobStream.h"
#include "components/TdbFields.h"
#include "tests/components/FieldTables.h"

using namespace fieldtest;

namespace {

// Each case must round-trip: the word built from format and embedded flag must split back into the
// same two values. The unknown format maps to 0 when embedded and -1 when linked. For BMP and PNG
// the embedded word is one above the linked one.
TEST(BlobHeaderWord, FormatAndEmbeddedSurviveTheWord) {
  struct Case {
    TTdbBlobFormat Format;
    bool Embedded;
    int16_t Word;
  } cases[] = {
      {tbfUnknown, true, 0}, {tbfUnknown, false, -1}, {tbfBMP, false, 1},
      {tbfBMP, true, 2},     {tbfPNG, false, 13},     {tbfPNG, true, 14},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlobHeaderWord(c.Format, c.Embedded), c.Word);
    TTdbBlobFormat f;
    bool e;
    SplitBlobHeaderWord(c.Word, f, e);
    EXPECT_EQ(f, c.Format) << c.Word;
    EXPECT_EQ(e, c.Embedded) << c.Word;
  }
}

// A file in the base folder keeps only its name. A base without a trailing separator still works,
// and a sibling folder gets "..". A name that is already relative, one on another drive, or any
// name under an empty base stays as given.
TEST(LinkedBlobNames, NamesAreMadeRelativeToTheDatabaseFolder) {
  const std::u16string sep(1, plat::PathSeparator());
  struct Case {
    std::u16string Base, File, Relative;
  } cases[] = {
      {u"/daten/db/", u"/daten/db/bild.bmp", u"bild.bmp"},
      {u"/daten/db", u"/daten/db/fotos/bild.bmp", u"fotos" + sep + u"bild.bmp"},
      {u"/daten/db/", u"/daten/andere/bild.bmp", u".." + sep + u"andere" + sep + u"bild.bmp"},
      {u"/daten/db/", u"bild.bmp", u"bild.bmp"},
      {u"C:\\db\\", u"C:\\db\\b.bmp", u"b.bmp"},
      {u"C:\\db\\", u"D:\\b.bmp", u"D:\\b.bmp"},
      {u"", u"/x/b.bmp", u"/x/b.bmp"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelativeToFolder(c.Base, c.File), c.Relative) << plat::ToUtf8(c.File);
}

class BlobStreams : public FieldFixture {
 protected:
  void SetUp() override {
    FieldFixture::SetUp();
    Make(u"Alles", 6, [](TTdbColumnDefs& C) { AllesColumns(C, 6); });
    T = Table(u"Alles");
    T->Open();
  }
  void Reopen() {
    Reconnect();
    T = Table(u"Alles");
    T->Open();
  }
  // The content of column FieldNo of the current record as the table keeps
  // it: the blob type word and the bytes after it.
  std::pair<int16_t, std::vector<uint8_t>> Stored(int16_t FieldNo) {
    // The raw interface keeps its own record number, so it is first set to the dataset's current
    // record.
    TdbTableSetRecNo(T->Handle(), T->RecordNo());
    int16_t type = -1;
    // The size comes back as the result and the type word through type; a negative size fails the
    // check and is read as empty.
    const int32_t n = TdbTableInitGetBlob(T->Handle(), FieldNo, 0, &type);
    EXPECT_GE(n, 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max(n, 0)));
    if (n > 0) {
      EXPECT_EQ(TdbTablePerformGetBlob(T->Handle(), bytes.data(), n), 0);
    }
    return {type, bytes};
  }
  std::unique_ptr<TTdbTable> T;
  // One-based positions of the columns in AllesColumns at level 6: Id is 1, M 16, WM 17 and Bl 18.
  static constexpr int16_t kBl = 18, kM = 16, kWM = 17;
};

TEST_F(BlobStreams, ContentsOfEverySizeReadBackWithSeeksAndPartialReads) {
  std::vector<uint8_t> big(10 * 1024 * 1024);
  // A varying byte pattern, so that data read from a wrong offset does not match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  // An empty content, a single byte, and 10 MiB.
  const std::vector<std::vector<uint8_t>> contents = {{}, {0x5A}, big};
  for (const auto& c : contents) {
    T->Append();
    auto s = T->CreateBlobStream(T->FieldByName(u"Bl"), TBlobStreamMode::bmWrite);
    // Written in two pieces, the second after a seek back.
    const int64_t half = static_cast<int64_t>(c.size() / 2);
    if (!c.empty()) {
      EXPECT_EQ(s->Write(c.data(), static_cast<int64_t>(c.size())), static_cast<int64_t>(c.size()));
      // In write mode, position half + 2 lands on data byte half, so the second write overwrites
      // the second half with the same bytes; after Reopen the reads expect exactly c.
      s->Seek(half + 2, TSeekOrigin::soBeginning);  // past the header word
      EXPECT_EQ(s->Write(c.data() + half, static_cast<int64_t>(c.size()) - half),
                static_cast<int64_t>(c.size()) - half);
    }
    s.reset();
    T->Post();
  }
  Reopen();
  for (const auto& c : contents) {
    SCOPED_TRACE(c.size());
    TField* f = T->FieldByName(u"Bl");
    // An empty content is stored as null.
    EXPECT_EQ(f->IsNull(), c.empty());
    auto s = T->CreateBlobStream(f, TBlobStreamMode::bmRead);
    EXPECT_EQ(s->Size(), static_cast<int64_t>(c.size()));
    EXPECT_EQ(s->ReadAll(), c);
    uint8_t buf[16];
    EXPECT_EQ(s->Read(buf, sizeof buf), 0) << "nothing after the end";
    if (c.size() > 100) {
      EXPECT_EQ(s->Seek(50, TSeekOrigin::soBeginning), 50);
      EXPECT_EQ(s->Read(buf, 16), 16);
      EXPECT_TRUE(std::equal(buf, buf + 16, c.begin() + 50));
      // Reading 16 bytes from 50 leaves the position at 66, and 10 back gives 56.
      EXPECT_EQ(s->Seek(-10, TSeekOrigin::soCurrent), 56);
      EXPECT_EQ(s->Read(buf, 4), 4);
      EXPECT_TRUE(std::equal(buf, buf + 4, c.begin() + 56));
      // For the 10 MiB content this is byte 10485757, so 3 bytes remain to be read.
      EXPECT_EQ(s->Seek(-3, TSeekOrigin::soEnd), static_cast<int64_t>(c.size()) - 3);
      EXPECT_EQ(s->Read(buf, 16), 3) << "a read stops at the end";
      EXPECT_TRUE(std::equal(buf, buf + 3, c.end() - 3));
    }
    // A seek before the first byte stays at it.
    EXPECT_EQ(s->Seek(-5, TSeekOrigin::soBeginning), 0);
    if (!c.empty()) {
      EXPECT_EQ(s->Read(buf, 1), 1);
      EXPECT_EQ(buf[0], c[0]);
    }
    // Records come back in the order they were appended.
    T->Next();
  }
}

TEST_F(BlobStreams, AFreshWriteStreamStoresHeaderWordZero) {
  T->Append();
  {
    auto s = T->CreateBlobStream(T->FieldByName(u"Bl"), TBlobStreamMode::bmWrite);
    s->Write("abc", 3);
  }
  T->Post();
  Reopen();
  const auto [type, bytes] = Stored(kBl);
  EXPECT_EQ(type, 0) << "format unknown, embedded";
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  // Read streams leave out the header word, as the Seek(50) checks above show.
  TTdbBlobStream s(T.get(), T->FieldByName(u"Bl"), TBlobStreamMode::bmRead);
  EXPECT_TRUE(s.Embedded());
  EXPECT_EQ(s.Format(), tbfUnknown);
  EXPECT_EQ(s.ReadWideString(2), std::u16string(1, u'\0')) << "the content starts with the word";
}

TEST_F(BlobStreams, AContentLaidOutByAnotherWriterReadsFromItsDataOn) {
  // Record 1: blob type word 14 (PNG, embedded), and a memo content that
  // would pass for a blob header. Record 2: a linked file "a.b" with data
  // after the name; record 3: a name longer than the content holds.
  const uint8_t png[] = {14, 0, 'P', 'N', 'G'};
  // Read as a little-endian word, these two bytes would give 270; a memo must return them as plain
  // content.
  const uint8_t memo[] = {0x0E, 0x01, 'Q'};
  // Word 1 (format 1, linked), then a two-byte name length 3, the name "a.b", then the data "XY".
  const uint8_t linked[] = {1, 0, 3, 0, 'a', '.', 'b', 'X', 'Y'};
  // The length 200 is longer than the three name bytes that follow.
  const uint8_t cut[] = {1, 0, 200, 0, 'a', '.', 'b'};
  for (int i = 0; i < 3; ++i) {
    T->Append();
    T->Post();
  }
  // The raw calls store the bytes exactly as given. A failed ASSERT here returns only from the
  // lambda, so the test goes on.
  auto put = [&](int32_t RecNo, int16_t FieldNo, const uint8_t* Bytes, int32_t Size) {
    ASSERT_EQ(TdbTableSetRecNo(T->Handle(), RecNo), RecNo);
    ASSERT_EQ(TdbTableEdit(T->Handle()), 0);
    ASSERT_EQ(TdbTableSetBlob(T->Handle(), FieldNo, Bytes, Size), 0);
    ASSERT_EQ(TdbTableEditConfirm(T->Handle()), 0);
  };
  put(1, kBl, png, sizeof png);
  put(1, kM, memo, sizeof memo);
  put(2, kBl, linked, sizeof linked);
  put(3, kBl, cut, sizeof cut);
  Reopen();
  {
    TTdbBlobStream s(T.get(), T->FieldByName(u"Bl"), TBlobStreamMode::bmRead);
    EXPECT_EQ(s.Format(), tbfPNG);
    EXPECT_TRUE(s.Embedded());
    EXPECT_EQ(s.ReadAll(), (std::vector<uint8_t>{'P', 'N', 'G'}));
    TTdbBlobStream m(T.get(), T->FieldByName(u"M"), TBlobStreamMode::bmRead);
    EXPECT_EQ(m.ReadAll(), std::vector<uint8_t>(memo, memo + sizeof memo));
  }
  T->Next();
  {
    TTdbBlobStream s(T.get(), T->FieldByName(u"Bl"), TBlobStreamMode::bmRead);
    EXPECT_FALSE(s.Embedded());
    EXPECT_EQ(s.ReadAll(), (std::vector<uint8_t>{'X', 'Y'}));
    EXPECT_EQ(T->GetLinkedBlobFileName(T->FieldByName(u"Bl")), u"a.b");
  }
  T->Next();
  TTdbBlobStream s(T.get(), T->FieldByName(u"Bl"), TBlobStreamMode::bmRead);
  EXPECT_TRUE(s.ReadAll().empty()) << "no data inside the name";
  EXPECT_EQ(T->GetLinkedBlobFileName(T->FieldByName(u"Bl")), u"a.b") << "what the content holds";
}

TEST_F(BlobStreams, LinkedFilesAreStoredRelativeAndReadAfterTheirName) {
  T->Append();
  TField* bl = T->FieldByName(u"Bl");
  // Linking an empty name raises this message and stores nothing.
  EXPECT_EQ(Raised([&] { T->LinkBlob(bl, u""); }), "Blob file name to link must not be empty");
  const std::u16string sep(1, plat::PathSeparator());
  // A file below the database location is stored with its path relative to that location.
  T->LinkBlob(bl, Db.Location() + u"bilder" + sep + u"foto.bmp");
  EXPECT_EQ(T->GetLinkedBlobFileName(bl), u"bilder" + sep + u"foto.bmp");
  T->Post();
  Reopen();
  const auto [type, bytes] = Stored(kBl);
  EXPECT_EQ(type, 1) << "format 1, not embedded";
  const std::string name = "bilder" + plat::ToUtf8(sep) + "foto.bmp";
  ASSERT_EQ(bytes.size(), 2 + name.size());
  // After the word comes the name length as a little-endian two-byte value, then the name one byte
  // per character.
  EXPECT_EQ(bytes[0], name.size());
  EXPECT_EQ(std::string(bytes.begin() + 2, bytes.end()), name);
  bl = T->FieldByName(u"Bl");
  EXPECT_EQ(T->GetLinkedBlobFileName(bl), u"bilder" + sep + u"foto.bmp");
  TTdbBlobStream s(T.get(), bl, TBlobStreamMode::bmRead);
  EXPECT_FALSE(s.Embedded());
  EXPECT_EQ(s.Format(), tbfBMP);
  // A linked blob with nothing after its name reads as empty.
  EXPECT_TRUE(s.ReadAll().empty());
  EXPECT_EQ(T->GetLinkedBlobFileName(T->FieldByName(u"M")), u"") << "no content, no name";
}

TEST_F(BlobStreams, WideMemosAreUtf16AndMemosEightBitText) {
  T->Append();
  auto* wm = static_cast<TTdbBlobField*>(T->FieldByName(u"WM"));
  auto* m = static_cast<TTdbBlobField*>(T->FieldByName(u"M"));
  auto* bl = static_cast<TTdbBlobField*>(T->FieldByName(u"Bl"));
  wm->SetAsString(u"Ä𝄞");
  m->SetAsVariant(std::u16string(u"Grüße"));
  bl->SetAsVariant(std::u16string(u"ab"));
  T->Post();
  Reopen();
  // UTF-16 little-endian: Ä is C4 00, and 𝄞 is the surrogate pair D834 DD1E, stored as 34 D8 1E
  // DD.
  EXPECT_EQ(Stored(kWM).second, (std::vector<uint8_t>{0xC4, 0, 0x34, 0xD8, 0x1E, 0xDD}));
  // One byte per character: ü is 0xFC and ß is 0xDF.
  EXPECT_EQ(Stored(kM).second, (std::vector<uint8_t>{'G', 'r', 0xFC, 0xDF, 'e'}));
  // A string set on a Blob field is stored as its UTF-16 bytes.
  EXPECT_EQ(Stored(kBl).second, (std::vector<uint8_t>{'a', 0, 'b', 0}));
  wm = static_cast<TTdbBlobField*>(T->FieldByName(u"WM"));
  m = static_cast<TTdbBlobField*>(T->FieldByName(u"M"));
  EXPECT_EQ(wm->AsVariant(), TVariant(std::u16string(u"Ä𝄞")));
  EXPECT_EQ(m->AsVariant(), TVariant(std::u16string(u"Grüße")));
  TTdbBlobStream s(T.get(), wm, TBlobStreamMode::bmRead);
  // Three bytes make two characters, the second cut to its low byte.
  EXPECT_EQ(s.ReadWideString(3), std::u16string(u"Ä4"));
}

TEST_F(BlobStreams, AWriterIsRefusedBeforeItEmptiesAnything) {
  T->Append();
  static_cast<TBlobField*>(T->FieldByName(u"Bl"))->SetAsBytes({1, 2, 3});
  T->Post();
  // After Post the dataset is in browse mode, so the write stream is refused.
  EXPECT_EQ(Raised([&] { T->CreateBlobStream(T->FieldByName(u"Bl"), TBlobStreamMode::bmWrite); }),
            "Datenmenge weder im Editier- noch im Einfügemodus");
  // A read-only field refuses even a read-write stream in edit mode.
  T->FieldByName(u"Bl")->SetReadOnly(true);
  T->Edit();
  EXPECT_EQ(
      Raised([&] { T->CreateBlobStream(T->FieldByName(u"Bl"), TBlobStreamMode::bmReadWrite); }),
      "Feld 'Bl' kann nicht verändert werden");
  T->Cancel();
  // Neither refusal touched the stored bytes.
  EXPECT_EQ(static_cast<TBlobField*>(T->FieldByName(u"Bl"))->AsBytes(),
            (std::vector<uint8_t>{1, 2, 3}));
  // An edit that writes nothing keeps the content; one that empties it stores none.
  T->FieldByName(u"Bl")->SetReadOnly(false);
  T->Edit();
  T->FieldByName(u"I32")->SetAsInteger(4);
  T->Post();
  EXPECT_EQ(static_cast<TBlobField*>(T->FieldByName(u"Bl"))->AsBytes(),
            (std::vector<uint8_t>{1, 2, 3}));
  T->Edit();
  // A write stream closed without any write empties the field, which reads as null after Reopen.
  T->CreateBlobStream(T->FieldByName(u"Bl"), TBlobStreamMode::bmWrite).reset();
  T->Post();
  Reopen();
  EXPECT_TRUE(T->FieldByName(u"Bl")->IsNull());
}

}  // namespace
