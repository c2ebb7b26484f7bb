// The full-text indexes of a stored table: registering, creating, keeping
// them current on record changes, searching and checking them.
#include <algorithm>

#include "engine/storage/TdbPageMan.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbFullTextDictionary.h"

namespace tdb {

namespace {

// Returns the path up to and including its last slash or backslash, so "data/t.dat" gives "data/".
// A bare name gives an empty folder, and a dictionary name is then used as it stands.
std::u16string FolderOf(const std::u16string& P) {
  const size_t s = P.find_last_of(u"/\\");
  return s == std::u16string::npos ? std::u16string() : P.substr(0, s + 1);
}

// Two names match only when they have the same length and CompareIdentifiers finds them equal.
// Differing lengths never reach the comparison.
bool SameName(const std::u16string& A, const std::u16string& B) {
  return A.size() == B.size() && CompareIdentifiers(A, B) == 0;
}

// These are the only four column types a full-text index may cover. Both opening and creating an
// index test its columns with this.
bool IsTextColumn(int16_t Type) {
  return Type == tctString || Type == tctWideString || Type == tctMemo || Type == tctWideMemo;
}

}  // namespace

// An index number out of range gives null. So does a slot whose index failed to open or was
// dropped, because its Index pointer is then empty.
TTdbFulltextIndex* TTdbBaseTable::FullTextIndex(int32_t I) {
  if (I < 0 || I >= FullTextIndexCount()) return nullptr;
  return FFullTexts[static_cast<size_t>(I)].Index.get();
}

// Returns the position of the first slot with a matching name, or -1 when there is none.
int32_t TTdbBaseTable::FindFullTextIndex(const std::u16string& Name) const {
  for (size_t i = 0; i < FFullTexts.size(); ++i)
    if (SameName(FFullTexts[i].Name, Name)) return static_cast<int32_t>(i);
  return -1;
}

// Opens the dictionary as a table of its own, in this table's folder. On success Result stays 0.
// On failure null is returned and Result carries the error; a failed Bind gives error 6.
std::unique_ptr<TTdbFullTextDictionary> TTdbBaseTable::OpenDictionary(const std::u16string& Name,
                                                                      int16_t& Result) {
  Result = 0;
  auto t = std::make_unique<TTdbBaseTable>(FSession);
  t->SetFileSystem(FFileSystem);
  t->SetFileName(FindDataFileName(*FFileSystem, FolderOf(FFileName) + Name, TTdbNameUse::Open));
  // The dictionary serves other tables too: never taken for this one alone.
  t->SetRights(static_cast<uint16_t>(FRights & ~kTdbRightExclusive & ~kTdbRightDropIndexes));
  t->SetCheckMode(FCheckMode);
  if (int16_t r = t->Open(false); r < 0) {
    Result = r;
    return nullptr;
  }
  // A table that opened but cannot be set up is closed before the error goes back.
  if (int16_t r = t->Setup(false); r < 0) {
    Result = r;
    t->Close();
    return nullptr;
  }
  // The reference is taken before the move, because the dictionary takes ownership of the table it
  // reads from.
  TTdbBaseTable& ref = *t;
  auto d = std::make_unique<TTdbTableDictionary>(ref, std::move(t));
  if (int16_t r = d->Bind(); r < 0) {
    Result = Fail(6, Name);
    return nullptr;
  }
  return d;
}

// The slot is emptied first, so after any failure it holds no index and only Slot.Error. The
// storage is encrypted only from level 6 on.
int16_t TTdbBaseTable::OpenFullText(TFullTextSlot& Slot) {
  Slot.Index.reset();
  Slot.Dictionary.reset();
  const std::u16string file = FullTextFileNameFor(FFileName, FLevel, Slot.Name);
  auto storage = std::make_unique<TTdbClientStorage>(PageFS(), file, FSession.ClientHdl,
                                                     FLevel >= 6 ? &FCryptor : nullptr);
  auto index = std::make_unique<TTdbFulltextIndex>(Slot.Name, std::move(storage), FLevel);
  index->SetReadOnly(ReadOnly());
  index->SetExclusive(Exclusive());
  try {
    index->Open();
    // Column numbers start at 1. Each column the index file names must exist in this table and be
    // a text column, otherwise the file is rejected with error 28.
    for (int16_t c : index->Columns())
      if (c > ColumnCount() || !IsTextColumn(GetDataType(c))) throw ETdbEngine(28, file);
  } catch (const ETdbEngine& e) {
    Slot.Error = Fail(e);
    return Slot.Error;
  }
  int16_t r = 0;
  auto dict = OpenDictionary(index->DictionaryName(), r);
  // OpenDictionary may fail without setting an error; r is then still 0 and error 6 is reported
  // for the dictionary name.
  if (!dict) {
    Slot.Error = r < 0 ? r : Fail(6, index->DictionaryName());
    return Slot.Error;
  }
  // The index gets a raw pointer to the dictionary. The slot owns both, which keeps the dictionary
  // alive while the index refers to it.
  index->SetDictionary(dict.get());
  Slot.Dictionary = std::move(dict);
  Slot.Index = std::move(index);
  Slot.Error = 0;
  return 0;
}

// Errors on closing are swallowed, so every slot is still released and the list is always emptied.
void TTdbBaseTable::CloseFullTexts() {
  for (TFullTextSlot& s : FFullTexts) {
    try {
      if (s.Index) s.Index->Close(!ReadOnly());
    } catch (const std::exception&) {
    }
    s.Index.reset();
    s.Dictionary.reset();
  }
  FFullTexts.clear();
}

// Collects the text of each column at least one open index covers. String columns are read
// straight from the record buffer. Memo columns are gathered and read in one ReadValues call, and
// their texts follow the strings. If ReadValues fails, Texts holds only the strings.
int16_t TTdbBaseTable::FullTextTexts(const uint8_t* RecBuffer, TTdbBlobDataList& Texts) {
  Texts.clear();
  std::vector<int32_t> values;
  for (int32_t f = 1; f <= ColumnCount(); ++f) {
    bool used = false;
    for (const TFullTextSlot& s : FFullTexts)
      if (s.Index && s.Index->IncludesColumn(static_cast<int16_t>(f))) used = true;
    if (!used) continue;
    const int16_t t = GetDataType(f);
    if (t == tctMemo || t == tctWideMemo) {
      values.push_back(f);
      continue;
    }
    TTdbBlobData d;
    d.FieldNo = f;
    // A covered column of any other type is skipped and adds nothing.
    if (t == tctWideString)
      GetWideString(RecBuffer, f, d.WideData);
    else if (t == tctString)
      GetAnsiString(RecBuffer, f, d.AnsiData);
    else
      continue;
    Texts.push_back(std::move(d));
  }
  if (values.empty()) return 0;
  TTdbBlobDataList memos;
  if (int16_t r = ReadValues(RecBuffer, values, memos); r < 0) return r;
  for (auto& m : memos) Texts.push_back(std::move(m));
  return 0;
}

// A read failure becomes an exception carrying the positive error code. The same collected texts
// are passed to every open index.
void TTdbBaseTable::FullTextAdd(int32_t RecNo, const uint8_t* RecBuffer) {
  TTdbBlobDataList texts;
  if (int16_t r = FullTextTexts(RecBuffer, texts); r < 0)
    throw ETdbEngine(static_cast<int16_t>(-r), FFileName);
  for (TFullTextSlot& s : FFullTexts)
    if (s.Index) s.Index->InsertStrings(texts, RecNo);
}

void TTdbBaseTable::FullTextRemove(int32_t RecNo, const uint8_t* RecBuffer) {
  TTdbBlobDataList texts;
  if (int16_t r = FullTextTexts(RecBuffer, texts); r < 0)
    throw ETdbEngine(static_cast<int16_t>(-r), FFileName);
  for (TFullTextSlot& s : FFullTexts)
    if (s.Index) s.Index->RemoveStrings(texts, RecNo);
}

void TTdbBaseTable::FullTextApply() {
  for (TFullTextSlot& s : FFullTexts)
    if (s.Index) s.Index->ApplyScan();
}

void TTdbBaseTable::FullTextDiscard() {
  for (TFullTextSlot& s : FFullTexts)
    if (s.Index) s.Index->DiscardScan();
}

// With NewFile, the definition (columns, dictionary name, separators, auto-insert) is kept, the
// old index is closed and a fresh empty file is made from it. The slot's dictionary is then
// attached again. If making the file fails, the slot is left with no index, so later calls on it
// get error 95.
int16_t TTdbBaseTable::RebuildFullTextIndex(int32_t I, bool NewFile) {
  if (I < 0 || I >= FullTextIndexCount()) return Fail(36, u"");
  TFullTextSlot& s = FFullTexts[static_cast<size_t>(I)];
  if (!s.Index) return Fail(95, s.Name);
  if (NewFile) {
    const std::u16string file = FullTextFileNameFor(FFileName, FLevel, s.Name);
    const std::vector<int16_t> cols = s.Index->Columns();
    const std::u16string dict = s.Index->DictionaryName(), seps = s.Index->Separators();
    const bool autoInsert = s.Index->AutoInsert();
    try {
      s.Index->Close(false);
    } catch (const std::exception&) {
    }
    auto storage = std::make_unique<TTdbClientStorage>(PageFS(), file, FSession.ClientHdl,
                                                       FLevel >= 6 ? &FCryptor : nullptr);
    s.Index = std::make_unique<TTdbFulltextIndex>(s.Name, std::move(storage), FLevel);
    s.Index->SetExclusive(Exclusive());
    try {
      s.Index->SetColumns(cols);
      s.Index->SetDictionaryName(dict);
      s.Index->SetAutoInsert(autoInsert);
      s.Index->NewFile();
      // Separators are carried over only from level 6 on.
      if (FLevel >= 6) s.Index->SetSeparators(seps);
    } catch (const ETdbEngine& e) {
      s.Index.reset();
      return Fail(e);
    } catch (const std::exception&) {
      s.Index.reset();
      return Fail(4, s.Name);
    }
    s.Index->SetDictionary(s.Dictionary.get());
  }
  // The write lock is taken only after any new file is in place. If it is refused, a freshly made
  // index stays empty.
  if (int16_t r = BeginWrite(true); r < 0) return r;
  int16_t result = 0;
  try {
    s.Index->Clear();
    s.Index->BeginBuild();
    std::vector<uint8_t> rec(static_cast<size_t>(RecordSize()));
    TTdbBlobDataList texts;
    const int32_t count = RecordCount();
    // Rebuilding walks record numbers 1..RecordCount. Any read or build error discards the partial
    // build, and the lock is released in every case.
    for (int32_t no = 1; no <= count; ++no) {
      if (int16_t r = ReadRecord(no, rec.data()); r < 0)
        throw ETdbEngine(static_cast<int16_t>(-r), FFileName);
      if (int16_t r = FullTextTexts(rec.data(), texts); r < 0)
        throw ETdbEngine(static_cast<int16_t>(-r), FFileName);
      s.Index->BuildRecord(texts, no);
    }
    s.Index->FinishBuild();
    s.Index->Flush();
  } catch (const ETdbEngine& e) {
    s.Index->DiscardBuild();
    result = Fail(e);
  } catch (const std::exception&) {
    s.Index->DiscardBuild();
    result = Fail(90, s.Name);
  }
  EndWrite();
  return result;
}

// The name must be new among both full-text and registered indexes, and its file must not exist.
// Every column must be a text column, and at least one is required. The dictionary is opened
// before the file is made, so a missing dictionary leaves no file behind.
int16_t TTdbBaseTable::CreateFullTextIndex(const std::u16string& Name,
                                           const std::vector<std::u16string>& ColumnNames,
                                           const std::u16string& DictionaryName, bool AutoInsert) {
  if (!Active()) return Fail(37, FFileName);
  if (ReadOnly()) return Fail(160);
  if (Name.empty() || FindFullTextIndex(Name) >= 0 || FindRegistered(Name) >= 0)
    return Fail(23, Name);
  const std::u16string file = FullTextFileNameFor(FFileName, FLevel, Name);
  if (FFileSystem->FileExists(file)) return Fail(22, file);
  std::vector<int16_t> cols;
  for (const std::u16string& c : ColumnNames) {
    const int32_t f = FindColumn(c, false);
    if (f < 1 || !IsTextColumn(GetDataType(f))) return Fail(52, c);
    cols.push_back(static_cast<int16_t>(f));
  }
  if (cols.empty()) return Fail(52, Name);
  TFullTextSlot slot;
  slot.Name = Name;
  int16_t r = 0;
  slot.Dictionary = OpenDictionary(DictionaryName, r);
  if (!slot.Dictionary) return r < 0 ? r : Fail(6, DictionaryName);
  auto storage = std::make_unique<TTdbClientStorage>(PageFS(), file, FSession.ClientHdl,
                                                     FLevel >= 6 ? &FCryptor : nullptr);
  slot.Index = std::make_unique<TTdbFulltextIndex>(Name, std::move(storage), FLevel);
  slot.Index->SetExclusive(Exclusive());
  try {
    slot.Index->SetColumns(cols);
    slot.Index->SetDictionaryName(DictionaryName);
    slot.Index->SetAutoInsert(AutoInsert);
    slot.Index->NewFile();
  } catch (const ETdbEngine& e) {
    return Fail(e);
  } catch (const std::exception&) {
    return Fail(4, Name);
  }
  slot.Index->SetDictionary(slot.Dictionary.get());
  // Appended last, the new index is number FullTextIndexCount() - 1. The names are written before
  // the build, so a failed build leaves the index listed.
  FFullTexts.push_back(std::move(slot));
  if (int16_t w = WriteIndNames(); w < 0) return w;
  return RebuildFullTextIndex(FullTextIndexCount() - 1);
}

// Errors on closing are ignored. The slot is removed and the names rewritten before the file is
// deleted, so a file that cannot be deleted gives error 155 after the index is already gone from
// the list.
int16_t TTdbBaseTable::DeleteFullTextIndex(const std::u16string& Name) {
  const int32_t i = FindFullTextIndex(Name);
  if (i < 0) return Fail(36, Name);
  if (ReadOnly()) return Fail(160);
  TFullTextSlot& s = FFullTexts[static_cast<size_t>(i)];
  const std::u16string file = FullTextFileNameFor(FFileName, FLevel, s.Name);
  try {
    if (s.Index) s.Index->Close(false);
  } catch (const std::exception&) {
  }
  FFullTexts.erase(FFullTexts.begin() + i);
  if (int16_t r = WriteIndNames(); r < 0) return r;
  if (FFileSystem->FileExists(file) && !FFileSystem->DeleteFile(file)) return Fail(155, file);
  return 0;
}

// Hits is emptied first. Each named column must be one this index covers, and the search is
// limited to the mask built from those columns.
int16_t TTdbBaseTable::FullTextSearch(const std::u16string& Name, const std::u16string& Expression,
                                      const std::vector<std::u16string>& ColumnNames,
                                      std::vector<TTdbFullTextHit>& Hits) {
  Hits.clear();
  const int32_t i = FindFullTextIndex(Name);
  if (i < 0) return Fail(36, Name);
  TFullTextSlot& s = FFullTexts[static_cast<size_t>(i)];
  if (!s.Index) return Fail(95, s.Name);
  std::vector<int16_t> cols;
  for (const std::u16string& c : ColumnNames) {
    const int32_t f = FindColumn(c, false);
    if (f < 1 || !s.Index->IncludesColumn(static_cast<int16_t>(f))) return Fail(52, c);
    cols.push_back(static_cast<int16_t>(f));
  }
  if (int16_t r = BeginRead(true); r < 0) return r;
  int16_t result = 0;
  try {
    s.Index->Search(Expression, s.Index->CalcColumnMask(cols), RecordCount(), Hits);
  } catch (const ETdbEngine& e) {
    result = Fail(e);
  } catch (const std::exception&) {
    result = Fail(95, s.Name);
  }
  EndRead();
  return result;
}

// Findings use the same object kind, 3, as the other indexes.
void TTdbBaseTable::CheckFullText(TFullTextSlot& Slot, std::vector<TTdbCheckFinding>& Findings) {
  auto add = [&](int16_t Severity, const char16_t* Text) {
    Findings.push_back({FStdName, 3, Slot.Name, Severity, Text});
  };
  if (!Slot.Index) {
    add(1, u"Index cannot be found");
    return;
  }
  try {
    int32_t items = 0, wrong = 0;
    // The tree check counts the entries in items, which the per-record total is compared with
    // below.
    Slot.Index->CheckTree(items, wrong);
    if (wrong > 0) add(1, u"Index has unordered sequence");
    // Every record's words against the entries: as many entries as the
    // records hold known words, each with its frequency.
    int64_t expected = 0;
    bool mismatch = false;
    std::vector<uint8_t> rec(static_cast<size_t>(RecordSize()));
    TTdbBlobDataList texts;
    const int32_t count = RecordCount();
    TTdbFulltextIndex& ix = *Slot.Index;
    for (int32_t no = 1; no <= count && !mismatch; ++no) {
      // An unreadable record counts as a mismatch and ends the comparison.
      if (ReadRecord(no, rec.data()) < 0 || FullTextTexts(rec.data(), texts) < 0) {
        mismatch = true;
        break;
      }
      std::map<int32_t, int32_t> freq;  // word id -> occurrences
      for (const TTdbBlobData& t : texts) {
        if (!ix.IncludesColumn(static_cast<int16_t>(t.FieldNo))) continue;
        // Wide text is used when present; otherwise the ANSI text is converted.
        const std::u16string text = !t.WideData.empty() ? t.WideData : AnsiToWide(t.AnsiData);
        for (const std::u16string& w : ix.SplitWords(text)) {
          const int32_t id = Slot.Dictionary->Lookup(w);
          // Words the dictionary does not know (id 0 or less) are not expected in the index.
          if (id > 0) ++freq[id];
        }
      }
      expected += static_cast<int64_t>(freq.size());
      for (const auto& [id, n] : freq) {
        int32_t f = 0;
        uint64_t m = 0;
        // A stored frequency is capped at MaxFrequency. A word met 5 times with a cap of 3 must be
        // stored as 3. The first missing or wrong entry stops the whole check.
        if (!ix.FindEntry(no, id, f, m) || f != std::min(n, ix.MaxFrequency())) {
          mismatch = true;
          break;
        }
      }
    }
    // A mismatch and a wrong total give the same finding. A corrupt tree read shows up as an
    // exception instead.
    if (mismatch || expected != items) add(1, u"Index has wrong number of items");
  } catch (const std::exception&) {
    add(1, u"Index ist corrupt");
  }
}

}  // namespace tdb
