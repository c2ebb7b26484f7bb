/*
 * Keeps a full-text index in one storage: page 0 holds a magic number, the table level at byte 4,
 * a B-tree header at byte 6 and the index definition after it, and the tree holds fixed-size
 * entries of record number, word identifier, frequency and, from level 6, a column mask. Text is
 * split at separator characters into words. The words are either gathered as pending per-record
 * changes (FKeywords) that ApplyScan applies through a dictionary, or, while building into an
 * empty tree, logged in memory and handed sorted to LoadSorted. Searches expand each word or
 * wildcard pattern through the dictionary and merge the record lists of its entries. Open or
 * NewFile must come first (CheckOpen raises 95), and a dictionary must be set before changes are
 * applied.
 */
#include "engine/index/TdbFullTextIndex.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/TdbCodePages.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "platform/Locale.h"

namespace tdb {

namespace {

// New files use this page size; Open also sets it to read page 0 and then switches to the page
// size the tree's header gives.
constexpr int32_t kNewPageSize = 4096;

// Separators of table levels below 6; they are fixed there, since SetSeparators raises 117 below
// level 6.
const char16_t kSeparatorsOld[] = u" \t\n\r\u00B0^!\"\u00A7$%&/\\()[]{}=\u00B4`+-~'#,.;:@|";
// Level 6 default separators; DefaultFullTextSeparators puts Mandatory's characters in front of
// them.
const char16_t kSeparatorsNew[] =
    u" \u00B0^!?'\"\u00AB\u00BB\u201E\u201C\u201A\u2018\u00A7$%&/\\()[]{}<>=\u00B4`+-*~#,.;:@|";

// The characters 1..0x1F and the no-break space, which stay separators on level 6 whatever
// SetSeparators is given. Character 0 is not among them, but SplitWords, BuildRecord and Search
// treat it as a break themselves.
std::u16string Mandatory() {
  std::u16string s;
  for (char16_t c = 1; c <= 0x1F; ++c) s.push_back(c);
  s.push_back(u'\u00A0');
  return s;
}

// Entries: record number at 0, word identifier at 4; ordered by word, then record.
bool EntryLess(const void* X, const void* Y, const void*, uint32_t, bool&) {
  // Comparison is signed and ignores frequency and mask, so two entries of one record and word
  // compare equal and the tree keeps only one; a record of INT32_MIN sorts before every record of
  // its word.
  const auto* x = static_cast<const uint8_t*>(X);
  const auto* y = static_cast<const uint8_t*>(Y);
  const int32_t wx = ReadLEI32(x + 4), wy = ReadLEI32(y + 4);
  if (wx != wy) return wx < wy;
  return ReadLEI32(x) < ReadLEI32(y);
}

}  // namespace

// Level 6 uses the mandatory control characters plus the new list; any level below 6 gets the old
// list alone.
std::u16string DefaultFullTextSeparators(int16_t TableLevel) {
  if (TableLevel < 6) return kSeparatorsOld;
  return Mandatory() + kSeparatorsNew;
}

// FKeywords' ordering object refers back to this index. The separator set holds one flag per
// UTF-16 unit, so IsSeparator is a single lookup.
TTdbFulltextIndex::TTdbFulltextIndex(const std::u16string& Name,
                                     std::unique_ptr<TTdbClientStorage> Storage, int16_t TableLevel)
    : FName(Name),
      FTableLevel(TableLevel),
      FStorage(std::move(Storage)),
      FKeywords(TWordLess{this}) {
  // No columns are set yet, so ComputeLayout gives the smallest entry layout for the level.
  FSeparatorsW = DefaultFullTextSeparators(TableLevel);
  FSeparatorSet.assign(65536, false);
  for (char16_t c : FSeparatorsW) FSeparatorSet[c] = true;
  ComputeLayout();
}

// Closes without flushing, and swallows errors so that destruction never throws.
TTdbFulltextIndex::~TTdbFulltextIndex() {
  try {
    Close(false);
  } catch (...) {
  }
}

const std::u16string& TTdbFulltextIndex::FileName() const { return FStorage->Name(); }

void TTdbFulltextIndex::CheckOpen() const {
  if (!FIsOpen || !FTree) throw ETdbEngine(95, FName);
}

// --- definition

void TTdbFulltextIndex::ComputeLayout() {
  const size_t c = FColumns.size();
  if (FTableLevel < 6) {
    FFreqSize = 2;
    FMaskSize = 0;
  } else if (c <= 8) {
    FFreqSize = 1;
    FMaskSize = 1;
  } else {
    FFreqSize = 2;
    FMaskSize = c <= 16 ? 2 : c <= 32 ? 4 : 8;
  }
  FEntryA.assign(static_cast<size_t>(EntrySize()), 0);
  FEntryB.assign(static_cast<size_t>(EntrySize()), 0);
}

int32_t TTdbFulltextIndex::MaxFrequency() const {
  // Levels below 6 keep a 2-byte frequency field yet cap readings at 255.
  if (FTableLevel < 6) return 255;
  return FFreqSize == 1 ? 255 : 32767;
}

void TTdbFulltextIndex::SetColumns(const std::vector<int16_t>& Columns) {
  // The mask holds at most 64 bits, one per column position, so more columns are refused here
  // before the layout is computed.
  if (Columns.size() > static_cast<size_t>(kTdbFullTextMaxColumns))
    throw ETdbEngine(117, {FName, std::u16string(u"Full-text > 64 columns")});
  FColumns = Columns;
  ComputeLayout();
  BuildColumnMap();
}

// Maps a column number to the bits of every position it takes. Example: Columns {3, 7, 3} give
// map[3] = 0b101 and map[7] = 0b010. Numbers of 0 or below get no bit; with no columns the map has
// one empty entry.
void TTdbFulltextIndex::BuildColumnMap() {
  int16_t top = 0;
  for (int16_t c : FColumns) top = std::max(top, c);
  FColumnMap.assign(static_cast<size_t>(top) + 1, 0);
  for (size_t i = 0; i < FColumns.size(); ++i)
    if (FColumns[i] > 0) FColumnMap[static_cast<size_t>(FColumns[i])] |= uint64_t{1} << i;
}

bool TTdbFulltextIndex::IncludesColumn(int16_t ColumnNo) const {
  return ColumnNo > 0 && static_cast<size_t>(ColumnNo) < FColumnMap.size() &&
         FColumnMap[static_cast<size_t>(ColumnNo)] != 0;
}

// Columns outside the index add nothing, so a list of only unindexed columns yields 0, which
// Search takes as every column.
uint64_t TTdbFulltextIndex::CalcColumnMask(const std::vector<int16_t>& ColumnNos) const {
  uint64_t m = 0;
  for (int16_t c : ColumnNos)
    if (IncludesColumn(c)) m |= FColumnMap[static_cast<size_t>(c)];
  return m;
}

uint64_t TTdbFulltextIndex::AllColumnsMask() const {
  const size_t n = FColumns.size();
  // 64 columns are handled apart because shifting a 64-bit value by 64 is undefined.
  return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

void TTdbFulltextIndex::SetSeparators(const std::u16string& Separators) {
  if (FTableLevel < 6) throw ETdbEngine(117, {FName, std::u16string(u"Configurable separators")});
  // The mandatory characters come first, and each given character is added once, however often it
  // appears.
  std::u16string s = Mandatory();
  for (char16_t c : Separators)
    if (s.find(c) == std::u16string::npos) s.push_back(c);
  FSeparatorsW = s;
  FSeparatorSet.assign(65536, false);
  for (char16_t c : FSeparatorsW) FSeparatorSet[c] = true;
  // Only an open, writable index stores the change now; otherwise it stays in memory until
  // WriteDefinition runs.
  if (FIsOpen && !FReadOnly) WriteDefinition();
}

void TTdbFulltextIndex::SetAutoInsert(bool Value) {
  FAutoInsert = Value;
  if (FIsOpen && !FReadOnly) WriteDefinition();
}

// A null dictionary leaves locale 0 and options 0, which turns off ligature folding in Folds.
void TTdbFulltextIndex::SetDictionary(TTdbFullTextDictionary* Dictionary) {
  FDictionary = Dictionary;
  FWideDictionary = Dictionary && Dictionary->Wide();
  FLocaleId = Dictionary ? Dictionary->LocaleId() : 0;
  FStrCmpOptions = Dictionary ? Dictionary->Options() : 0;
  // The pending words were ordered by the old comparison.
  ClearKeywords();
}

bool TTdbFulltextIndex::IsSeparator(char16_t C) const { return FSeparatorSet[C]; }

int TTdbFulltextIndex::CompareWords(const std::u16string& A, const std::u16string& B) const {
  return CompareWideStrings(A, B, FLocaleId, FStrCmpOptions);
}

bool TTdbFulltextIndex::Folds(std::u16string_view Word) const {
  // A locale's comparison takes a ligature for the letters it joins only
  // sometimes: the words are spelt out before they meet the dictionary. The
  // built-in collation decides for itself and takes the word as written.
  if (FLocaleId == 0) return false;
  // Any unit from U+00C6 on sends the whole word through ExpandLigatures; a word of ASCII letters
  // is returned as written.
  for (char16_t c : Word)
    if (c >= 0x00C6) return true;
  return false;
}

std::u16string TTdbFulltextIndex::Normalize(const std::u16string& Word) const {
  return Folds(Word) ? plat::ExpandLigatures(Word) : Word;
}

// --- file

void TTdbFulltextIndex::MakeTree() {
  // The tree header lies at byte 6 of page 0, behind the magic number and the level; the tree
  // version is the table level, at least 1.
  FTree = std::make_unique<TTdbBTree>(FStorage.get(), 6, std::max<int16_t>(FTableLevel, 1),
                                      TVglPlainFun(&EntryLess));
}

// Order matters: page size, new storage, page 0 with magic and level, then the tree with the entry
// size set before New, then the definition, which is written behind the tree's header. Any failure
// undoes the storage, closes everything and raises the error again.
void TTdbFulltextIndex::NewFile() {
  Close(false);
  try {
    FStorage->SetPageSize(kNewPageSize);
    FStorage->NewStorage();
    FPageSite = FStorage->NewPage(0);
    FPageSite->WriteInt32(0, static_cast<int32_t>(kTdbFullTextMagic));
    FPageSite->WriteInt16(4, FTableLevel);
    MakeTree();
    FTree->SetItemSize(EntrySize());
    FTree->New(kNewPageSize, nullptr);
    // New records a tree error instead of raising, so it is checked here and turned into error 4.
    if (FTree->TreeError() != 0) throw ETdbEngine(4, FName);
    FPageSize = kNewPageSize;
    WriteDefinition();
    BuildColumnMap();
    FIsOpen = true;
    FTree->Flush();
  } catch (...) {
    try {
      if (FStorage->IsOpen()) FStorage->Undo();
    } catch (...) {
    }
    Close(false);
    throw;
  }
}

// Definition layout from 6 + the tree header size: column count (16-bit), each column number
// (16-bit), the level 6 separators, the dictionary name as an ANSI string and the auto-insert flag
// (16-bit). The string writers move at past what they write. FTree must exist, since its header
// size places the definition.
void TTdbFulltextIndex::WriteDefinition() {
  TTdbStoragePageSite& p = *FPageSite;
  int32_t at = 6 + FTree->HeaderSize();
  p.WriteInt16(at, static_cast<int16_t>(FColumns.size()));
  at += 2;
  for (int16_t c : FColumns) {
    p.WriteInt16(at, c);
    at += 2;
  }
  if (FTableLevel >= 6) p.WriteWPWideString(&at, FSeparatorsW);
  p.WriteWPAnsiString(&at, WideToAnsi(FDictionaryName));
  p.WriteInt16(at, FAutoInsert ? 1 : 0);
}

// Every field is read into locals and checked first (count 0..kTdbFullTextMaxColumns, columns of 1
// or more, else error 28), so a failed read leaves the current definition untouched.
void TTdbFulltextIndex::ReadDefinition() {
  TTdbStoragePageSite& p = *FPageSite;
  int32_t at = 6 + FTree->HeaderSize();
  const int16_t n = p.ReadInt16(at);
  if (n < 0 || n > kTdbFullTextMaxColumns) throw ETdbEngine(28, FileName());
  at += 2;
  std::vector<int16_t> cols;
  for (int16_t i = 0; i < n; ++i) {
    const int16_t c = p.ReadInt16(at);
    if (c < 1) throw ETdbEngine(28, FileName());
    cols.push_back(c);
    at += 2;
  }
  // Below level 6 no separators are stored, so the level's defaults apply.
  std::u16string seps = DefaultFullTextSeparators(FTableLevel);
  if (FTableLevel >= 6) seps = p.ReadWPWideString(&at);
  const std::string dict = p.ReadWPAnsiString(&at);
  const int16_t autoInsert = p.ReadInt16(at);
  FColumns = cols;
  ComputeLayout();
  BuildColumnMap();
  FSeparatorsW = seps;
  FSeparatorSet.assign(65536, false);
  for (char16_t c : FSeparatorsW) FSeparatorSet[c] = true;
  FDictionaryName = AnsiToWide(dict);
  FAutoInsert = autoInsert != 0;
}

// Page 0 is read with the 4096-byte size, then the storage takes the page size the tree header
// gives. A level outside 2..6 or a tree whose entry size differs from the definition's layout is
// error 28.
void TTdbFulltextIndex::Open() {
  Close(false);
  try {
    FStorage->SetPageSize(kNewPageSize);
    FStorage->Open(FReadOnly, FExclusive);
    FPageSite = FStorage->ReadPage(0);
    if (static_cast<uint32_t>(FPageSite->ReadInt32(0)) != kTdbFullTextMagic)
      throw ETdbEngine(28, FileName());
    const int16_t level = FPageSite->ReadInt16(4);
    if (level < 2 || level > 6) throw ETdbEngine(28, FileName());
    FTableLevel = level;
    MakeTree();
    FTree->Open(nullptr);
    FPageSize = FTree->PageSize();
    FStorage->SetPageSize(FPageSize);
    ReadDefinition();
    if (FTree->KeySize() != EntrySize()) throw ETdbEngine(28, FileName());
    FWideDictionary = false;
    FIsOpen = true;
  } catch (const std::exception&) {
    Close(false);
    throw ETdbEngine(28, FileName());
  }
}

void TTdbFulltextIndex::Preload() {
  CheckOpen();
  FTree->Preload();
}

// Pending keywords are always dropped. A flush failure is held until the tree and storage are
// closed and then raised again; failures of the closes themselves are swallowed, so the index ends
// closed either way.
void TTdbFulltextIndex::Close(bool Update) {
  ClearKeywords();
  std::exception_ptr failure;
  if (Update && FIsOpen && !FReadOnly) {
    try {
      FTree->Flush();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  try {
    if (FTree) FTree->Close();
  } catch (...) {
  }
  FTree.reset();
  FPageSite.reset();
  try {
    if (FStorage && FStorage->IsOpen()) FStorage->Close();
  } catch (...) {
  }
  FIsOpen = false;
  if (failure) std::rethrow_exception(failure);
}

void TTdbFulltextIndex::Flush() {
  // Closed or read-only indexes have nothing to write, so this is silent rather than an error.
  if (!FIsOpen || FReadOnly) return;
  FTree->Flush();
}

void TTdbFulltextIndex::Clear() {
  CheckOpen();
  FTree->Clear();
}

void TTdbFulltextIndex::Update() {
  if (FIsOpen) FTree->Update();
}

void TTdbFulltextIndex::UpdateDir() {
  if (FIsOpen) FTree->UpdateDir();
}

void TTdbFulltextIndex::Undo() {
  // The pending changes were gathered against the tree state that Undo drops, so they go first.
  ClearKeywords();
  if (FIsOpen) FTree->Undo();
}

void TTdbFulltextIndex::CheckTree(int32_t& ItemCount, int32_t& WrongSortCount) {
  CheckOpen();
  FTree->Check(ItemCount, WrongSortCount);
}

// --- entries

void TTdbFulltextIndex::PutEntry(uint8_t* E, int32_t RecNo, int32_t WordId, int32_t Frequency,
                                 uint64_t Mask) const {
  WriteLE32(E, static_cast<uint32_t>(RecNo));
  WriteLE32(E + 4, static_cast<uint32_t>(WordId));
  // Older levels store up to 32767 and read back at most 255.
  const int32_t f = std::clamp(Frequency, 0, FFreqSize == 1 ? 255 : 32767);
  if (FFreqSize == 1)
    E[8] = static_cast<uint8_t>(f);
  else
    WriteLE16(E + 8, static_cast<uint16_t>(f));
  for (int32_t i = 0; i < FMaskSize; ++i)
    E[8 + FFreqSize + i] = static_cast<uint8_t>(Mask >> (8 * i));
}

int32_t TTdbFulltextIndex::EntryFrequency(const uint8_t* E) const {
  if (FFreqSize == 1) return E[8];
  const int32_t f = ReadLE16(E + 8);
  // On levels below 6 a stored value above 255 reads back as 255.
  return std::min(f, MaxFrequency());
}

uint64_t TTdbFulltextIndex::EntryMask(const uint8_t* E) const {
  // Without mask bytes every column counts, so any column filter matches.
  if (FMaskSize == 0) return ~uint64_t{0};
  uint64_t m = 0;
  for (int32_t i = 0; i < FMaskSize; ++i) m |= uint64_t{E[8 + FFreqSize + i]} << (8 * i);
  return m;
}

bool TTdbFulltextIndex::FindEntry(int32_t RecNo, int32_t WordId, int32_t& Frequency,
                                  uint64_t& Mask) {
  CheckOpen();
  PutEntry(FEntryA.data(), RecNo, WordId, 0, 0);
  // Frequency and mask are ignored by the comparison, so the key finds the (record, word) entry.
  // The result still counts only when its record and word match.
  if (FTree->Find(FEntryA.data(), FEntryB.data(), EntrySize()) != 0) return false;
  if (ReadLEI32(FEntryB.data()) != RecNo || ReadLEI32(FEntryB.data() + 4) != WordId) return false;
  Frequency = EntryFrequency(FEntryB.data());
  Mask = EntryMask(FEntryB.data());
  return true;
}

// --- collecting words

std::vector<std::u16string> TTdbFulltextIndex::SplitWords(const std::u16string& Text) const {
  std::vector<std::u16string> words;
  size_t i = 0;
  const size_t n = Text.size();
  while (i < n) {
    while (i < n && (Text[i] == 0 || IsSeparator(Text[i]))) ++i;
    const size_t b = i;
    while (i < n && Text[i] != 0 && !IsSeparator(Text[i])) ++i;
    if (i > b) words.push_back(Normalize(Text.substr(b, i - b)));
  }
  return words;
}

void TTdbFulltextIndex::AddOccurrence(const std::u16string& Word, int32_t RecordNo, int16_t Column,
                                      int Sign) {
  // FSpellings maps each exact spelling to its keyword node, so a repeated spelling skips the
  // ordered lookup.
  TKeywordNode* found;
  if (auto it = FSpellings.find(Word); it != FSpellings.end()) {
    found = it->second;
  } else {
    found = &FKeywords[Word];
    FSpellings.emplace(Word, found);
  }
  TKeywordNode& node = *found;
  TKeywordRef* ref = nullptr;
  // A record's words arrive together, so the last reference is nearly always it.
  if (node.LastRef >= 0 && node.Refs[static_cast<size_t>(node.LastRef)].RecNo == RecordNo)
    ref = &node.Refs[static_cast<size_t>(node.LastRef)];
  else {
    for (size_t i = 0; i < node.Refs.size(); ++i)
      if (node.Refs[i].RecNo == RecordNo) {
        ref = &node.Refs[i];
        node.LastRef = static_cast<int32_t>(i);
        break;
      }
    if (!ref) {
      node.Refs.push_back(TKeywordRef{});
      node.LastRef = static_cast<int32_t>(node.Refs.size() - 1);
      ref = &node.Refs.back();
      ref->RecNo = RecordNo;
    }
  }
  // FreqChange is the net count of occurrences kept in 16-bit range; Added counts only the added
  // ones, up to 32767.
  ref->FreqChange = std::clamp(ref->FreqChange + Sign, -32768, 32767);
  if (Sign > 0 && ref->Added < 32767) ++ref->Added;
  // A column outside the index contributes no bit, so only the frequency changes.
  const uint64_t bit = IncludesColumn(Column) ? FColumnMap[static_cast<size_t>(Column)] : 0;
  // ColumnCount nets occurrences only while they stay in one column; a new column starts its own
  // count.
  if (ref->LastColumn != Column) {
    ref->LastColumn = Column;
    ref->ColumnCount = Sign;
  } else {
    ref->ColumnCount += Sign;
  }
  ref->Touched |= bit;
  // Trace: removing old text with the word once in column 3 gives ColumnCount -1 with the bit
  // touched and absent. Adding the new text with it once in column 3 brings ColumnCount to 0,
  // which clears both bits, so the stored mask keeps column 3 as it was.
  if (Sign > 0) {
    ref->Present |= bit;
    if (ref->ColumnCount == 0) {
      // As many added as removed in this column: it stays as it was.
      ref->Touched &= ~bit;
      ref->Present &= ~bit;
    }
  } else {
    ref->Present &= ~bit;
  }
}

void TTdbFulltextIndex::CollectWords(const TTdbBlobDataList& Texts, int32_t RecordNo, int Sign) {
  for (const TTdbBlobData& t : Texts) {
    // Field numbers outside 1..32767 or of unindexed columns are skipped; wide text is used when
    // present, else the ANSI text is converted.
    if (t.FieldNo <= 0 || t.FieldNo > 32767) continue;
    const auto col = static_cast<int16_t>(t.FieldNo);
    if (!IncludesColumn(col)) continue;
    const std::u16string text = !t.WideData.empty() ? t.WideData : AnsiToWide(t.AnsiData);
    for (const std::u16string& w : SplitWords(text)) AddOccurrence(w, RecordNo, col, Sign);
  }
}

void TTdbFulltextIndex::InsertStrings(const TTdbBlobDataList& Texts, int32_t RecordNo) {
  CollectWords(Texts, RecordNo, +1);
}

void TTdbFulltextIndex::RemoveStrings(const TTdbBlobDataList& Texts, int32_t RecordNo) {
  CollectWords(Texts, RecordNo, -1);
}

void TTdbFulltextIndex::UpdateStrings(const TTdbBlobDataList& OldTexts,
                                      const TTdbBlobDataList& NewTexts, int32_t RecordNo) {
  // Removing before inserting lets a word found in both texts net out in AddOccurrence.
  RemoveStrings(OldTexts, RecordNo);
  InsertStrings(NewTexts, RecordNo);
}

void TTdbFulltextIndex::StartScan() { ClearKeywords(); }

// Counts the records that gain the word; above Limit all its references are dropped, so ApplyScan
// skips the word while its node stays. Example: Limit 2 and three records adding the word clears
// it.
void TTdbFulltextIndex::EliminateFrequentWords(int32_t Limit) {
  for (auto& [word, node] : FKeywords) {
    int32_t count = 0;
    for (const TKeywordRef& r : node.Refs)
      if (r.FreqChange > 0) ++count;
    if (count > Limit) {
      node.Refs.clear();
      node.LastRef = -1;
    }
  }
}

void TTdbFulltextIndex::ApplyScan(const std::function<void(int32_t, int32_t)>& Progress) {
  // Nothing pending means the dictionary is not touched at all.
  if (FKeywords.empty()) return;
  // Without an open index or a dictionary that grants writing, the pending changes are dropped and
  // a silent error is raised.
  if (!FIsOpen || !FDictionary || FDictionary->BeginWrite() < 0) {
    ClearKeywords();
    throw ETdbEngine(kTdbSilentReason, u"");
  }
  try {
    const auto total = static_cast<int32_t>(FKeywords.size());
    int32_t done = 0;
    for (auto& [word, node] : FKeywords) {
      // With a mask a reference counts when it touched a column; without one, when its frequency
      // changed.
      bool any = false;
      for (const TKeywordRef& r : node.Refs)
        if (r.Touched != 0 || (FMaskSize == 0 && r.FreqChange != 0)) any = true;
      if (any) {
        // Lookup gives 0 for an unknown word, which is appended only with auto-insert; a negative
        // result is an error code, negated. A word still at 0 is skipped.
        int32_t id = FDictionary->Lookup(word);
        if (id == 0 && FAutoInsert) id = FDictionary->Append(word);
        if (id < 0) throw ETdbEngine(static_cast<int16_t>(-id), FDictionaryName);
        if (id > 0) {
          for (const TKeywordRef& r : node.Refs) {
            if (r.Touched == 0 && !(FMaskSize == 0 && r.FreqChange != 0)) continue;
            int32_t oldF = 0;
            uint64_t oldM = 0;
            PutEntry(FEntryA.data(), r.RecNo, id, 0, 0);
            // The height check keeps Find off an empty tree; the record and word are compared
            // because Find's success alone is not taken as a match.
            const bool found = FTree->Height() > 0 &&
                               FTree->Find(FEntryA.data(), FEntryB.data(), EntrySize()) == 0 &&
                               ReadLEI32(FEntryB.data()) == r.RecNo &&
                               ReadLEI32(FEntryB.data() + 4) == id;
            if (found) {
              oldF = EntryFrequency(FEntryB.data());
              oldM = FMaskSize ? EntryMask(FEntryB.data()) : 0;
            }
            // A frequency stored at its cap is less than the true count: the
            // words added are then what the record is known to hold.
            const int32_t newF = std::max(oldF + r.FreqChange, r.Added);
            if (newF <= 0) {
              if (found) FTree->Delete(FEntryB.data());
              continue;
            }
            // Touched columns take their new presence and the rest keep the stored bits. Example:
            // stored 0b011, Touched 0b010, Present 0 gives 0b001.
            const uint64_t newM = (oldM & ~r.Touched) | (r.Touched & r.Present);
            PutEntry(FEntryA.data(), r.RecNo, id, newF, newM);
            if (found)
              FTree->Replace(FEntryB.data(), FEntryA.data(), EntrySize());
            else
              FTree->Insert(FEntryA.data(), EntrySize());
          }
        }
      }
      // Progress is reported every 100 words with the count done and the total.
      if (++done % 100 == 0 && Progress) Progress(done, total);
    }
  } catch (...) {
    ClearKeywords();
    FDictionary->EndWrite();
    throw;
  }
  ClearKeywords();
  FDictionary->EndWrite();
}

// --- building

namespace {

// Records between two applications of the pending changes.
constexpr int32_t kBuildApplyRecords = 5000;

}  // namespace

void TTdbFulltextIndex::BeginBuild() {
  CheckOpen();
  DiscardBuild();
  // Only an empty tree can be filled through the in-memory log and LoadSorted; a non-empty one
  // takes the pending-change path, applied every kBuildApplyRecords records.
  FBuildPending = FTree->Height() != 0;
  FBuilding = !FBuildPending;
  // Entries per log block of 1 MiB, at least 1. Example: a 10-byte entry gives 104,857 entries a
  // block.
  FBuildPerBlock = std::max<int64_t>(1, (int64_t{1} << 20) / EntrySize());
  // BuildSlot masks with size - 1, so the bucket count must be a power of two.
  FBuildTable.assign(4096, 0);
}

void TTdbFulltextIndex::DiscardBuild() {
  FBuilding = FBuildPending = false;
  FBuildRecords = 0;
  FBuildWords = {};
  FBuildText = {};
  FBuildTable = {};
  FBuildLog.clear();
  FBuildEntries = 0;
  ClearKeywords();
}

// Open addressing with linear probing: a bucket keeps the hash's high 32 bits as a tag and slot +
// 1 below them, 0 marking it empty. Spellings compare exactly, so spellings the dictionary takes
// as one word get separate slots until LoadBuild joins them.
int32_t TTdbFulltextIndex::BuildSlot(std::u16string_view Word) {
  uint64_t h = 14695981039346656037ull;
  for (char16_t c : Word) h = (h ^ c) * 1099511628211ull;
  const auto tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = FBuildTable.size() - 1;
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const uint64_t b = FBuildTable[i];
    if (b == 0) {
      const auto slot = static_cast<int32_t>(FBuildWords.size());
      FBuildWords.push_back(
          {static_cast<uint32_t>(FBuildText.size()), static_cast<uint32_t>(Word.size()), 0, 0});
      FBuildText.append(Word);
      FBuildTable[i] = uint64_t{tag} << 32 | static_cast<uint32_t>(slot + 1);
      // Growing past half full keeps an empty bucket for every probe. Example: the 2049th spelling
      // in 4096 buckets doubles them to 8192. Buckets hold only a tag, so each hash is computed
      // again from the stored text.
      if (FBuildWords.size() * 2 > FBuildTable.size()) {
        // Twice the buckets: the spellings again, by the hash each keeps.
        std::vector<uint64_t> old(FBuildTable.size() * 2, 0);
        old.swap(FBuildTable);
        const size_t m = FBuildTable.size() - 1;
        for (uint64_t e : old) {
          if (e == 0) continue;
          const TBuildWord& w = FBuildWords[static_cast<uint32_t>(e) - 1];
          uint64_t g = 14695981039346656037ull;
          for (uint32_t k = 0; k < w.Length; ++k) g = (g ^ FBuildText[w.At + k]) * 1099511628211ull;
          size_t j = static_cast<size_t>(g) & m;
          while (FBuildTable[j] != 0) j = (j + 1) & m;
          FBuildTable[j] = e;
        }
      }
      return slot;
    }
    if (static_cast<uint32_t>(b >> 32) == tag) {
      const TBuildWord& w = FBuildWords[static_cast<uint32_t>(b) - 1];
      if (w.Length == Word.size() &&
          std::u16string_view(FBuildText.data() + w.At, w.Length) == Word)
        return static_cast<int32_t>(static_cast<uint32_t>(b) - 1);
    }
  }
}

// Outside the direct build the record goes through the pending changes, applied every
// kBuildApplyRecords records without progress.
void TTdbFulltextIndex::BuildRecord(const TTdbBlobDataList& Texts, int32_t RecordNo) {
  if (!FBuilding) {
    InsertStrings(Texts, RecordNo);
    if (++FBuildRecords >= kBuildApplyRecords) {
      FBuildRecords = 0;
      ApplyScan();
    }
    return;
  }
  const int32_t es = EntrySize();
  const int32_t maxF = FFreqSize == 1 ? 255 : 32767;
  std::u16string converted, folded;
  for (const TTdbBlobData& t : Texts) {
    if (t.FieldNo <= 0 || t.FieldNo > 32767) continue;
    const auto col = static_cast<int16_t>(t.FieldNo);
    if (!IncludesColumn(col)) continue;
    const uint64_t bit = FColumnMap[static_cast<size_t>(col)];
    const std::u16string* text = &t.WideData;
    if (t.WideData.empty()) {
      converted = AnsiToWide(t.AnsiData);
      text = &converted;
    }
    const std::u16string& s = *text;
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
      while (i < n && (s[i] == 0 || IsSeparator(s[i]))) ++i;
      const size_t b = i;
      while (i < n && s[i] != 0 && !IsSeparator(s[i])) ++i;
      // Reached when separators run to the end of the text.
      if (i == b) break;
      std::u16string_view word(s.data() + b, i - b);
      if (Folds(word)) {
        folded = plat::ExpandLigatures(word);
        word = folded;
      }
      // Each record gets one log entry per word; LastRecNo and LastEntry let later occurrences in
      // the record find it. The entry's word field holds the slot, not a dictionary identifier,
      // until LoadBuild replaces it.
      const int32_t slot = BuildSlot(word);
      TBuildWord& w = FBuildWords[static_cast<size_t>(slot)];
      uint8_t* e;
      if (w.LastRecNo == RecordNo && FBuildEntries > 0) {
        e = BuildEntry(w.LastEntry);
      } else {
        // The record's first occurrence of the word: a new entry at the log's end.
        if (FBuildEntries % FBuildPerBlock == 0)
          FBuildLog.emplace_back(new uint8_t[static_cast<size_t>(FBuildPerBlock * es)]);
        w.LastRecNo = RecordNo;
        w.LastEntry = FBuildEntries++;
        e = BuildEntry(w.LastEntry);
        WriteLE32(e, static_cast<uint32_t>(RecordNo));
        WriteLE32(e + 4, static_cast<uint32_t>(slot));
        std::memset(e + 8, 0, static_cast<size_t>(es - 8));
      }
      // Frequencies stop at the field's maximum instead of wrapping, and each column's mask bits
      // are added.
      if (FFreqSize == 1) {
        if (e[8] < maxF) ++e[8];
      } else if (const int32_t f = ReadLE16(e + 8); f < maxF) {
        WriteLE16(e + 8, static_cast<uint16_t>(f + 1));
      }
      for (int32_t k = 0; k < FMaskSize; ++k)
        e[8 + FFreqSize + k] |= static_cast<uint8_t>(bit >> (8 * k));
    }
  }
  // The log's bytes plus 2 bytes per spelling unit are measured against FBuildMemory; past it,
  // what is logged goes into the tree and later records follow as pending changes.
  if (FBuildEntries * es + static_cast<int64_t>(FBuildText.size()) * 2 > FBuildMemory) {
    // The tree holds these records now; the rest are merged into it.
    FBuilding = false;
    FBuildPending = true;
    FBuildRecords = 0;
    LoadBuild();
  }
}

void TTdbFulltextIndex::FinishBuild() {
  // A direct build loads its log; one that switched to pending changes applies what is left.
  if (FBuilding) {
    FBuilding = false;
    LoadBuild();
  } else if (FBuildPending) {
    ApplyScan();
  }
  DiscardBuild();
}

void TTdbFulltextIndex::LoadBuild() {
  // An empty log does not touch the dictionary.
  if (FBuildEntries == 0) return;
  if (!FIsOpen || !FDictionary || FDictionary->BeginWrite() < 0) {
    DiscardBuild();
    throw ETdbEngine(kTdbSilentReason, u"");
  }
  auto release = [&]() {
    FBuildWords = {};
    FBuildText = {};
    FBuildTable = {};
    FBuildLog.clear();
    FBuildEntries = 0;
  };
  // The dictionary is released and the log freed whether loading succeeds or raises.
  try {
    const size_t words = FBuildWords.size();
    auto spelling = [&](size_t Slot) {
      const TBuildWord& w = FBuildWords[Slot];
      return std::u16string(FBuildText, w.At, w.Length);
    };
    // Words are looked up (and added) in word order, as applying the pending
    // changes does; spellings the dictionary takes for one word get one
    // identifier.
    std::vector<int32_t> order(words);
    for (size_t i = 0; i < words; ++i) order[i] = static_cast<int32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](int32_t A, int32_t B) {
      const TBuildWord& a = FBuildWords[static_cast<size_t>(A)];
      const TBuildWord& b = FBuildWords[static_cast<size_t>(B)];
      return CompareWideStrings(std::u16string_view(FBuildText.data() + a.At, a.Length),
                                std::u16string_view(FBuildText.data() + b.At, b.Length), FLocaleId,
                                FStrCmpOptions) < 0;
    });
    std::vector<std::pair<int32_t, int32_t>> ids;  // (identifier, spelling)
    ids.reserve(words);
    for (int32_t slot : order) {
      const std::u16string word = spelling(static_cast<size_t>(slot));
      int32_t id = FDictionary->Lookup(word);
      if (id == 0 && FAutoInsert) id = FDictionary->Append(word);
      if (id < 0) throw ETdbEngine(static_cast<int16_t>(-id), FDictionaryName);
      if (id > 0) ids.emplace_back(id, slot);
    }
    // Sorting by identifier puts spellings of one identifier together; a repeated identifier marks
    // the group as shared.
    std::sort(ids.begin(), ids.end());
    // Each spelling's place in identifier order; several spellings of one
    // identifier share it. Unknown words keep -1 and are left out.
    std::vector<int32_t> group(words, -1), groupId;
    bool shared = false;
    for (const auto& [id, slot] : ids) {
      if (!groupId.empty() && groupId.back() == id)
        shared = true;
      else
        groupId.push_back(id);
      group[static_cast<size_t>(slot)] = static_cast<int32_t>(groupId.size()) - 1;
    }
    // A counting sort by identifier keeps the record order inside each one.
    const int32_t es = EntrySize();
    // Example: identifiers [12, 40] and entries (r1, group 1), (r1, group 0), (r2, group 1) give
    // start [0, 1, 3]: group 0 lands at 0, group 1 at 1 and 2 in log order. LoadSorted sees
    // records ascending only when records were built in ascending order, and otherwise raises 90.
    std::vector<int64_t> start(groupId.size() + 1, 0);
    for (int64_t i = 0; i < FBuildEntries; ++i) {
      const int32_t g = group[ReadLE32(BuildEntry(i) + 4)];
      if (g >= 0) ++start[static_cast<size_t>(g) + 1];
    }
    for (size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
    int64_t total = start.back();
    std::unique_ptr<uint8_t[]> sorted(
        new uint8_t[static_cast<size_t>(std::max<int64_t>(total, 1) * es)]);
    for (int64_t i = 0; i < FBuildEntries; ++i) {
      const uint8_t* e = BuildEntry(i);
      const int32_t g = group[ReadLE32(e + 4)];
      if (g < 0) continue;
      uint8_t* d = sorted.get() + start[static_cast<size_t>(g)]++ * es;
      std::memcpy(d, e, static_cast<size_t>(es));
      WriteLE32(d + 4, static_cast<uint32_t>(groupId[static_cast<size_t>(g)]));
      // Once the entry ending a block is copied, that block is no longer needed and is freed early
      // to bound memory.
      if ((i + 1) % FBuildPerBlock == 0) FBuildLog[static_cast<size_t>(i / FBuildPerBlock)].reset();
    }
    FBuildLog.clear();
    if (shared) {
      // Two spellings of one word in a record lie side by side now: one
      // entry with the frequencies added and the columns of both.
      const int32_t maxF = FFreqSize == 1 ? 255 : 32767;
      auto stored = [this](const uint8_t* E) -> int32_t {
        return FFreqSize == 1 ? E[8] : ReadLE16(E + 8);
      };
      int64_t out = 0;
      for (int64_t i = 0; i < total; ++i) {
        uint8_t* e = sorted.get() + i * es;
        uint8_t* last = sorted.get() + (out - 1) * es;
        // The first 8 bytes are record and identifier; frequencies add up to the cap and masks
        // join. Example: 200 + 100 with a 1-byte field stores 255.
        if (out > 0 && std::memcmp(last, e, 8) == 0) {
          PutEntry(last, ReadLEI32(e), ReadLEI32(e + 4), std::min(stored(last) + stored(e), maxF),
                   EntryMask(last) | EntryMask(e));
          continue;
        }
        if (out != i) std::memcpy(sorted.get() + out * es, e, static_cast<size_t>(es));
        ++out;
      }
      total = out;
    }
    int64_t at = 0;
    FTree->LoadSorted(total, [&](uint8_t* Entry) {
      // LoadSorted asks for exactly total entries; more requests would be a failure of its own and
      // raise 90.
      if (at >= total) throw ETdbEngine(90);
      std::memcpy(Entry, sorted.get() + at++ * es, static_cast<size_t>(es));
    });
  } catch (...) {
    FDictionary->EndWrite();
    release();
    throw;
  }
  FDictionary->EndWrite();
  release();
}

// --- reading

bool TTdbFulltextIndex::Matches(const std::u16string& Pattern, const std::u16string& Word) const {
  // Iterative wildcard match with one backtrack point: linear in practice,
  // never recursive.
  auto same = [this](char16_t a, char16_t b) {
    // '*' takes any run of units and '?' any one unit; other characters match when equal or when
    // the collation compares them equal as one-character strings.
    if (a == b) return true;
    return CompareWideStrings(std::u16string_view(&a, 1), std::u16string_view(&b, 1), FLocaleId,
                              FStrCmpOptions) == 0;
  };
  // Trace "a*c" against "abbc": 'a' matches, '*' is noted at w = 1, then 'c' fails on each 'b' and
  // restarts one unit later until it meets the final 'c', leaving only the pattern's end.
  size_t p = 0, w = 0, starP = std::u16string::npos, starW = 0;
  while (w < Word.size()) {
    if (p < Pattern.size() && Pattern[p] == u'*') {
      starP = p++;
      starW = w;
    } else if (p < Pattern.size() && (Pattern[p] == u'?' || same(Pattern[p], Word[w]))) {
      ++p;
      ++w;
    } else if (starP != std::u16string::npos) {
      p = starP + 1;
      w = ++starW;
    } else {
      return false;
    }
  }
  while (p < Pattern.size() && Pattern[p] == u'*') ++p;
  return p == Pattern.size();
}

std::vector<std::pair<std::u16string, int32_t>> TTdbFulltextIndex::MatchingWords(
    const std::u16string& Pattern) {
  std::vector<std::pair<std::u16string, int32_t>> out;
  // No dictionary or an empty pattern yields nothing.
  if (!FDictionary || Pattern.empty()) return out;
  const size_t wild = Pattern.find_first_of(u"*?");
  // Without wildcards the result is the exact lookup, reported with the pattern's spelling.
  if (wild == std::u16string::npos) {
    const int32_t id = FDictionary->Lookup(Pattern);
    if (id > 0) out.emplace_back(Pattern, id);
    return out;
  }
  // The literal part before the first wildcard; an empty prefix, as in "*x", scans the whole
  // dictionary.
  const std::u16string prefix = Pattern.substr(0, wild);
  // The words that begin with the prefix lie together from the prefix on.
  FDictionary->Scan(prefix, [&](const std::u16string& Word, int32_t Id) {
    // The first word that does not begin with the prefix under the collation ends the scan.
    if (!prefix.empty() &&
        (Word.size() < prefix.size() || CompareWords(Word.substr(0, prefix.size()), prefix) != 0))
      return false;
    if (Id > 0 && Matches(Pattern, Word)) out.emplace_back(Word, Id);
    return true;
  });
  return out;
}

int32_t TTdbFulltextIndex::FindWord(const std::u16string& Pattern, std::u16string& Word,
                                    bool Next) {
  // Matches come in the dictionary's scan order; with Next the first one sorting after Word is
  // taken. Each call rescans, and 0 means none.
  for (const auto& [w, id] : MatchingWords(Pattern))
    if (!Next || CompareWords(w, Word) > 0) {
      Word = w;
      return id;
    }
  return 0;
}

template <class F>
void TTdbFulltextIndex::ScanWord(int32_t WordId, uint64_t ColumnMask, F Visit) {
  CheckOpen();
  if (FTree->Height() == 0) return;
  // The INT32_MIN record sorts before every record of WordId, so the scan begins at that word's
  // first entry and ends at the first entry of another word.
  PutEntry(FEntryA.data(), INT32_MIN, WordId, 0, 0);
  int32_t last = INT32_MIN;
  bool first = true;
  FTree->ScanFrom(FEntryA.data(), [&](const uint8_t* E) {
    if (ReadLEI32(E + 4) != WordId) return false;
    const int32_t rec = ReadLEI32(E);
    // Out of order only in a damaged tree.
    if (!first && rec <= last) throw ETdbEngine(95, FName);
    first = false;
    last = rec;
    // Records whose columns miss the mask are skipped; entries without a mask pass every filter.
    if (FMaskSize == 0 || (EntryMask(E) & ColumnMask) != 0) Visit(rec, EntryFrequency(E));
    return true;
  });
}

void TTdbFulltextIndex::WordEntries(int32_t WordId, uint64_t ColumnMask,
                                    const std::function<void(int32_t, int32_t)>& Visit) {
  ScanWord(WordId, ColumnMask, Visit);
}

void TTdbFulltextIndex::WordRecords(int32_t WordId, uint64_t ColumnMask,
                                    std::vector<int32_t>& Into) {
  // Records are appended to Into, which is not cleared.
  ScanWord(WordId, ColumnMask, [&Into](int32_t Rec, int32_t) { Into.push_back(Rec); });
}

namespace {

struct TSearchAtom {
  std::u16string Word;
};
struct TSearchTerm {
  bool Excluded = false;
  std::vector<TSearchAtom> Atoms;
};

}  // namespace

// Terms are intersected and atoms within a term united. Commas are skipped, so "a, b" and "a b"
// both make two terms that must both hold. Example: "cat+dog, -fish" keeps records with cat or dog
// and drops those with fish.
void TTdbFulltextIndex::Search(const std::u16string& SearchExpression, uint64_t ColumnMask,
                               int32_t RecordCount, std::vector<TTdbFullTextHit>& Result) {
  Result.clear();
  CheckOpen();
  // A zero mask means every indexed column.
  if (ColumnMask == 0) ColumnMask = AllColumnsMask();
  // Tokens: ',', '+' ('/' too) and '-' alone; words are runs of non-separators,
  // where '*' and '?' are word characters.
  std::vector<std::u16string> tokens;
  {
    const std::u16string& s = SearchExpression;
    size_t i = 0;
    // '*' and '?' stay word characters even though level 6 lists them as separators; the operator
    // characters always break words.
    auto wordChar = [&](char16_t c) {
      return c == u'*' || c == u'?' ||
             (c != 0 && c != u',' && c != u'+' && c != u'-' && c != u'/' && !IsSeparator(c));
    };
    while (i < s.size()) {
      const char16_t c = s[i];
      if (c == u',' || c == u'+' || c == u'-' || c == u'/') {
        tokens.push_back(std::u16string(1, c == u'/' ? u'+' : c));
        ++i;
      } else if (wordChar(c)) {
        const size_t b = i;
        while (i < s.size() && wordChar(s[i])) ++i;
        tokens.push_back(Normalize(s.substr(b, i - b)));
      } else {
        ++i;
      }
    }
  }
  auto isOp = [](const std::u16string& t) { return t == u"," || t == u"+" || t == u"-"; };
  std::vector<TSearchTerm> terms;
  size_t k = 0;
  while (k < tokens.size()) {
    if (tokens[k] == u",") {
      ++k;
      continue;
    }
    TSearchTerm term;
    // An excluded term takes exactly one word; '-' at the end or before an operator is error 128.
    if (tokens[k] == u"-") {
      ++k;
      if (k >= tokens.size() || isOp(tokens[k])) throw ETdbEngine(128, SearchExpression);
      term.Excluded = true;
      term.Atoms.push_back({tokens[k++]});
    } else {
      if (tokens[k] == u"+") ++k;
      if (k >= tokens.size() || isOp(tokens[k])) throw ETdbEngine(128, SearchExpression);
      term.Atoms.push_back({tokens[k++]});
      // "a+b+c" becomes one term of three atoms; a '+' left over at the end or before an operator
      // is error 128.
      while (k + 1 < tokens.size() && tokens[k] == u"+" && !isOp(tokens[k + 1])) {
        term.Atoms.push_back({tokens[k + 1]});
        k += 2;
      }
      if (k < tokens.size() && tokens[k] == u"+") throw ETdbEngine(128, SearchExpression);
    }
    terms.push_back(std::move(term));
  }
  // An expression of only commas or separators has no term and is error 128.
  if (terms.empty()) throw ETdbEngine(128, SearchExpression);

  // Records of each term, ascending, with the rank the term gives them.
  using TRanked = std::vector<std::pair<int32_t, int32_t>>;  // (record, rank)
  // Every word matching an atom gives its records ascending: the lists are
  // merged pairwise, each record once with 100 for every word holding it.
  std::vector<int32_t> records;
  // Each dictionary word matching the atom adds its own ascending record list, each record ranked
  // 100.
  auto atomRecords = [&](const TSearchAtom& A, std::vector<TRanked>& Lists) {
    for (const auto& [word, id] : MatchingWords(A.Word)) {
      records.clear();
      WordRecords(id, ColumnMask, records);
      if (records.empty()) continue;
      TRanked& l = Lists.emplace_back();
      l.reserve(records.size());
      for (int32_t r : records) l.emplace_back(r, 100);
    }
  };
  // Merges two ascending lists into their union; a record in both gets the sum of its ranks.
  auto mergeTwo = [](const TRanked& A, const TRanked& B) {
    TRanked out;
    out.reserve(A.size() + B.size());
    size_t i = 0, j = 0;
    while (i < A.size() && j < B.size()) {
      if (A[i].first < B[j].first)
        out.push_back(A[i++]);
      else if (B[j].first < A[i].first)
        out.push_back(B[j++]);
      else {
        out.emplace_back(A[i].first, A[i].second + B[j].second);
        ++i;
        ++j;
      }
    }
    out.insert(out.end(), A.begin() + static_cast<ptrdiff_t>(i), A.end());
    out.insert(out.end(), B.begin() + static_cast<ptrdiff_t>(j), B.end());
    return out;
  };
  // Merges in rounds of pairs, like a merge sort: five lists become three, then two, then one.
  auto settle = [&](std::vector<TRanked>& Lists) {
    if (Lists.empty()) return TRanked();
    while (Lists.size() > 1) {
      std::vector<TRanked> next;
      next.reserve((Lists.size() + 1) / 2);
      for (size_t i = 0; i + 1 < Lists.size(); i += 2)
        next.push_back(mergeTwo(Lists[i], Lists[i + 1]));
      if (Lists.size() % 2 == 1) next.push_back(std::move(Lists.back()));
      Lists.swap(next);
    }
    return std::move(Lists.front());
  };
  TRanked current;
  bool started = false;
  // Example: "cat+dog bird" ranks a record holding all three 200 from the first term plus 100 from
  // the second, 300 in all.
  for (const TSearchTerm& t : terms) {
    if (t.Excluded) continue;
    std::vector<TRanked> lists;
    for (const TSearchAtom& a : t.Atoms) atomRecords(a, lists);
    TRanked found = settle(lists);
    if (!started) {
      current.swap(found);
      started = true;
      continue;
    }
    TRanked next;
    size_t j = 0;
    for (const auto& [rec, rank] : current) {
      while (j < found.size() && found[j].first < rec) ++j;
      if (j < found.size() && found[j].first == rec) next.emplace_back(rec, rank + found[j].second);
    }
    current.swap(next);
  }
  // With only excluded terms every record from 1 to RecordCount starts with rank 0.
  if (!started)
    for (int32_t r = 1; r <= RecordCount; ++r) current.emplace_back(r, 0);
  for (const TSearchTerm& t : terms) {
    if (!t.Excluded) continue;
    std::vector<TRanked> lists;
    // An excluded term holds one atom; a word no record holds removes nothing.
    atomRecords(t.Atoms[0], lists);
    if (lists.empty()) continue;
    const TRanked found = settle(lists);
    TRanked next;
    size_t j = 0;
    for (const auto& e : current) {
      while (j < found.size() && found[j].first < e.first) ++j;
      if (j >= found.size() || found[j].first != e.first) next.push_back(e);
    }
    current.swap(next);
  }
  Result.reserve(current.size());
  // Results come out by ascending record number with their ranks.
  for (const auto& [rec, rank] : current) Result.push_back({rec, rank});
}

}  // namespace tdb
