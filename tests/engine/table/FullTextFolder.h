/*
 * Builds, in a test Folder's file system, a dictionary table and a text table whose full-text
 * index over Titel and Inhalt uses that dictionary, and wraps appends, replaces, deletes, searches
 * and word lookups on the text table. MakeTable has to run first, since every other helper goes
 * through T, and it makes the dictionary woerter itself before the index is created against it.
 * Titel is column 2; Inhalt is column 3, and its memo text always goes in as blob data rather than
 * through the record buffer.
 */
#pragma once
// A folder with a text table under a full-text index and its dictionary,
// for the full-text tests of the table and of the tools.
#include <memory>
#include <string>
#include <vector>

#include "engine/table/TdbFullTextDictionary.h"
#include "tests/engine/table/TdbBaseTableFixture.h"

namespace basetable {

// A text table (Id, Titel String(60), Inhalt Memo) and a dictionary
// (Wort String(40), Nr RecordId) with an index on its words.
struct FullTextFolder : Folder {
  // Null until MakeTable runs.
  std::unique_ptr<TTdbBaseTable> T;

  // Makes the dictionary with a non-unique index ByWort on Wort, then closes it, leaving its file
  // for CreateFullTextIndex to name.
  void MakeDictionary(const std::string& Name, int16_t Level = 6) {
    auto d = std::make_unique<TTdbBaseTable>(Session);
    d->SetFileSystem(&Fs);
    d->SetFileName(Path(Name));
    d->SetLevel(Level);
    d->SetCapacity(1000);
    d->ColumnDefs().Add(CreateStringColumnDef(u"Wort", tctString, 40, false, u"", Level, 0));
    d->ColumnDefs().Add(
        CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctRecordId, false, Level), 0));
    ASSERT_EQ(d->NewFile(&Fs, {}, {}, {}), 0);
    ASSERT_GE(d->CreateUserIndex(u"ByWort", u"Wort", false), 0);
    d->Close();
  }
  void MakeTable(int16_t Level = 6, bool AutoInsert = true) {
    MakeDictionary("woerter", Level);
    T = std::make_unique<TTdbBaseTable>(Session);
    T->SetFileSystem(&Fs);
    T->SetFileName(Path("texte"));
    T->SetLevel(Level);
    T->SetCapacity(100000);
    T->ColumnDefs().Add(
        CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, Level), 0));
    T->ColumnDefs().Add(CreateStringColumnDef(u"Titel", tctString, 60, false, u"", Level, 0));
    // Inhalt is nullable only at levels 4 and below, both in the flag and in cdoNullable.
    T->ColumnDefs().Add(CreateStringColumnDef(u"Inhalt", tctMemo, INT32_MAX, Level <= 4, u"", Level,
                                              Level <= 4 ? cdoNullable : 0));
    ASSERT_EQ(T->NewFile(&Fs, {}, {}, {}), 0);
    ASSERT_EQ(T->CreateFullTextIndex(u"Volltext", {u"Titel", u"Inhalt"}, u"woerter", AutoInsert), 0)
        << plat::ToUtf8(Err.FLastErrorMsg);
  }
  // Sets only Titel in a freshly initialised record; Inhalt is not in the buffer.
  std::vector<uint8_t> Record(const std::string& Titel) {
    std::vector<uint8_t> rec(T->RecordSize());
    EXPECT_EQ(T->InitRecord(rec.data(), true), 0);
    T->SetAnsiString(rec.data(), 2, Titel, false);
    return rec;
  }
  int32_t Append(const std::string& Titel, const std::string& Inhalt) {
    auto rec = Record(Titel);
    return T->AppendRecord(rec.data(), {TTdbBlobData{3, Inhalt, {}}});
  }
  // Reads the record first so its other columns survive, then writes the new title and memo under
  // the same number.
  int16_t Replace(int32_t RecNo, const std::string& Titel, const std::string& Inhalt) {
    std::vector<uint8_t> rec(T->RecordSize());
    EXPECT_EQ(T->ReadRecord(RecNo, rec.data()), 0);
    T->SetAnsiString(rec.data(), 2, Titel, false);
    return T->ReplaceRecord(rec.data(), nullptr, {TTdbBlobData{3, Inhalt, {}}}, RecNo);
  }
  int16_t Delete(int32_t RecNo) {
    std::vector<uint8_t> rec(T->RecordSize());
    return T->DeleteRecord(rec.data(), RecNo);
  }
  // Records found, ascending; {-reason} on failure.
  std::vector<int32_t> Find(const std::string& Expr, std::vector<std::u16string> Columns = {}) {
    std::vector<TTdbFullTextHit> hits;
    const int16_t r = T->FullTextSearch(u"Volltext", U(Expr), Columns, hits);
    // A negative search result comes back as a one-element vector holding that code.
    if (r < 0) return {r};
    std::vector<int32_t> out;
    for (const auto& h : hits) out.push_back(h.RecNo);
    return out;
  }
  // Looks the word up in the dictionary of full-text index 0, the only index MakeTable creates.
  int32_t WordId(const std::string& Word) {
    auto* d = T->FullTextIndex(0)->Dictionary();
    return d->Lookup(U(Word));
  }
};

}  // namespace basetable
