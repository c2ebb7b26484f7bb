/*
 * Keeps a full-text index's dictionary in a stored table whose column 1 holds the words. Bind must
 * run first: it checks that column's type, copies its locale, compare options and maximum length,
 * finds a usable index on it and sizes the member buffer FRecord. Lookup, Append and Scan all
 * build a search record in FRecord through PutWord, then search the word index or append.
 * Identifiers come from IdOf: the RecordId field when the table has one, else the record number.
 * Callers take locks through the Begin/End pairs, except in Scan, which takes its own read lock.
 */
#include "engine/table/TdbFullTextDictionary.h"

#include <algorithm>

#include "engine/storage/TdbCodePages.h"
#include "engine/table/TdbBaseTable.h"

namespace tdb {

TTdbTableDictionary::TTdbTableDictionary(TTdbBaseTable& Table,
                                         std::unique_ptr<TTdbBaseTable> OwnedTable)
    : FTable(Table), FOwned(std::move(OwnedTable)) {}

// The borrowed table is left open; only an owned table is closed here, before the unique_ptr frees
// it.
TTdbTableDictionary::~TTdbTableDictionary() {
  if (FOwned) FOwned->Close();
}

int16_t TTdbTableDictionary::Bind() {
  const TTdbColumnDef* c = FTable.GetColumnDef(1);
  if (!c || (c->ColumnType() != tctString && c->ColumnType() != tctWideString)) return -6;
  FWide = c->ColumnType() == tctWideString;
  const auto* st = static_cast<const TTdbStringType*>(c->DataType);
  FLocaleId = st->FLocaleId;
  FOptions = st->FStrCmpOptions;
  FMaxLength = st->FMaxLength;
  bool reverse = false;
  // The bracketed column name is tried first, then the bare name; either match is refused below
  // when FindIndex reports it as reverse, or when the index is calculated.
  FWordIndexNo = FTable.FindIndex(u"[" + c->Name + u"]", tifoNoReverse, false, reverse);
  if (FWordIndexNo < 0) FWordIndexNo = FTable.FindIndex(c->Name, tifoNoReverse, false, reverse);
  if (FWordIndexNo < 0 || reverse) return -6;
  const TTdbIndexFile* f = FTable.IndexFile(FWordIndexNo);
  if (!f || !f->IndexDef() || f->IndexDef()->IsCalculated) return -6;
  // At least one byte, so data() points at a real buffer even for a zero record size.
  FRecord.assign(static_cast<size_t>(std::max(FTable.RecordSize(), 1)), 0);
  return 0;
}

int16_t TTdbTableDictionary::BeginWrite() { return FTable.BeginWrite(true); }
void TTdbTableDictionary::EndWrite() { FTable.EndWrite(); }
int16_t TTdbTableDictionary::BeginRead() { return FTable.BeginRead(true); }
void TTdbTableDictionary::EndRead() { FTable.EndRead(); }

void TTdbTableDictionary::PutWord(const std::u16string& Word) {
  std::fill(FRecord.begin(), FRecord.end(), uint8_t{0});
  // Words are cut to the column's length, and a negative maximum gives an empty word; with
  // FMaxLength 5, "dictionary" is stored as "dicti".
  const std::u16string w = Word.substr(0, static_cast<size_t>(std::max(FMaxLength, 0)));
  if (FWide)
    FTable.SetWideString(FRecord.data(), 1, w, false);
  else
    FTable.SetAnsiString(FRecord.data(), 1, WideToAnsi(w), false);
}

std::u16string TTdbTableDictionary::WordOf(const uint8_t* Record) {
  if (FWide) {
    std::u16string s;
    FTable.GetWideString(Record, 1, s);
    return s;
  }
  std::string s;
  FTable.GetAnsiString(Record, 1, s);
  return AnsiToWide(s);
}

int32_t TTdbTableDictionary::IdOf(int32_t RecNo, const uint8_t* Record) {
  const int16_t f = FTable.RecordIdFieldNo();
  // Without a RecordId field the record number is the identifier; a failed read of the field gives
  // 0.
  if (f <= 0) return RecNo;
  int32_t id = 0;
  if (!FTable.GetInt32(Record, f, id)) return 0;
  return id;
}

int32_t TTdbTableDictionary::Lookup(const std::u16string& Word) {
  PutWord(Word);
  const int32_t no = FTable.LocateKey(FWordIndexNo, FRecord.data());
  // -19 means the word is absent and is reported as 0; any other negative result is thrown with
  // its code made positive.
  if (no == -19) return 0;
  if (no < 0) throw ETdbEngine(static_cast<int16_t>(-no), FTable.TableName());
  // The row is read only to get its record id, and the read overwrites FRecord with the found row.
  if (FTable.RecordIdFieldNo() <= 0) return no;
  if (int16_t r = FTable.ReadRecord(no, FRecord.data()); r < 0)
    throw ETdbEngine(static_cast<int16_t>(-r), FTable.TableName());
  return IdOf(no, FRecord.data());
}

int32_t TTdbTableDictionary::Append(const std::u16string& Word) {
  // InitRecord presets FRecord with the table's initial values; a copy is taken because PutWord
  // zeroes the buffer.
  if (int16_t r = FTable.InitRecord(FRecord.data(), true); r < 0) return r;
  std::vector<uint8_t> rec = FRecord;
  PutWord(Word);
  // PutWord cleared the buffer: the preset record keeps everything but the word.
  const TTdbColumnDef* c = FTable.GetColumnDef(1);
  // Only the word column's slice (Position .. Position+Size) is copied, so every other column
  // keeps its preset value.
  std::copy_n(FRecord.begin() + c->Position, c->Size, rec.begin() + c->Position);
  const int32_t no = FTable.AppendRecord(rec.data(), {});
  if (no < 0) return no;
  return IdOf(no, rec.data());
}

void TTdbTableDictionary::Scan(
    const std::u16string& From,
    const std::function<bool(const std::u16string& Word, int32_t Id)>& Visit) {
  // Scan takes its own read lock; the Unlock guard releases it on every exit, including the throws
  // below and an early stop by Visit.
  if (int16_t r = FTable.BeginRead(true); r < 0)
    throw ETdbEngine(static_cast<int16_t>(-r), FTable.TableName());
  struct Unlock {
    TTdbBaseTable& T;
    ~Unlock() { T.EndRead(); }
  } unlock{FTable};
  if (int16_t r = FTable.EnsureIndexOpen(FWordIndexNo); r < 0)
    throw ETdbEngine(static_cast<int16_t>(-r), FTable.TableName());
  TTdbIndexFile* f = FTable.IndexFile(FWordIndexNo);
  // PutWord places From in FRecord, CalcIndexEntry turns it into the index key in info, and
  // Suche_Index positions there; each loop step takes the record number from info, reads that row,
  // visits it and moves on with Naechster_Index.
  std::vector<uint8_t> info = f->CreateLongIndexInfo();
  PutWord(From);
  if (int32_t r = FTable.CalcIndexEntry(FRecord.data(), FWordIndexNo, 0, info.data()); r < 0)
    throw ETdbEngine(static_cast<int16_t>(-r), FTable.TableName());
  int16_t r = f->Suche_Index(info.data());
  // A damaged index may lead in circles: never more steps than records.
  int64_t budget = static_cast<int64_t>(FTable.RecordCount()) + 1;
  std::vector<uint8_t> rec(FRecord.size());
  while (r == 0) {
    if (--budget < 0) throw ETdbEngine(95, f->Name());
    const int32_t no = GetDateiVerweis(info.data());
    if (int16_t e = FTable.ReadRecord(no, rec.data()); e < 0) throw ETdbEngine(95, f->Name());
    if (!Visit(WordOf(rec.data()), IdOf(no, rec.data()))) return;
    r = f->Naechster_Index(info.data());
  }
  // -1 from the search or a step ends the scan normally; anything lower is reported as index
  // damage (95).
  if (r < -1) throw ETdbEngine(95, f->Name());
}

}  // namespace tdb
