/*
 * Manages one index kept in page storage. It sorts index names into kinds, creates or opens the
 * file, and reads and writes the index definition in the header page. Entries go to a B tree or B+
 * tree, picked from the header's magic number and version. An external sorter collects entries in
 * memory, spills sorted batches to temporary run files and merges them back in order. Building an
 * index reads all records under a table lock and feeds the sorted entries to BulkInsert, which
 * appends while the order holds. CheckIndexOpen opens an index on demand and rebuilds an automatic
 * one whose file cannot be opened.
 */
#include "engine/index/TdbIndexFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/index/TdbBPlusTree.h"
#include "engine/index/TdbBTree.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace tdb {

namespace {

// Folds only ASCII A-Z, so every no-case comparison below ignores case for ASCII letters alone.
char16_t Lower(char16_t C) { return (C >= u'A' && C <= u'Z') ? static_cast<char16_t>(C + 32) : C; }

// Compares the first Prefix.size() units without case; a string shorter than the prefix never
// matches.
bool StartsWithNoCase(const std::u16string& S, std::u16string_view Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i)
    if (Lower(S[i]) != Lower(Prefix[i])) return false;
  return true;
}

bool EqualsNoCase(std::u16string_view A, std::u16string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (Lower(A[i]) != Lower(B[i])) return false;
  return true;
}

// The extension with its dot, or empty.
std::u16string Extension(const std::u16string& Name) {
  // A dot before the last path separator belongs to a directory: "dir.x/name" has no extension,
  // "a.b" gives ".b" and a trailing dot gives ".".
  const size_t dot = Name.find_last_of(u'.');
  const size_t sep = Name.find_last_of(u"/\\");
  if (dot == std::u16string::npos || (sep != std::u16string::npos && dot < sep)) return {};
  return Name.substr(dot);
}

// Empty input is not digits, so a bare "sys_In" does not count as numbered.
bool IsDigits(std::u16string_view S) {
  if (S.empty()) return false;
  for (char16_t c : S)
    if (c < u'0' || c > u'9') return false;
  return true;
}

}  // namespace

// From level 4 up the kind depends on the name itself: any extension gives a user index, "sys_Id",
// "sys_Inr" or "sys_In" plus a number above zero gives Adl, other "sys_" names give constraint,
// and a lowercase "tmp" start gives temporary. Below level 4 only the extension decides.
TTdbIndexKind GetIndexKind(const std::u16string& Name, int16_t TableLevel) {
  const std::u16string ext = Extension(Name);
  if (TableLevel >= 4) {
    if (!ext.empty()) return tikUser;
    if (StartsWithNoCase(Name, u"sys_")) {
      const std::u16string rest = Name.substr(4);
      if (EqualsNoCase(rest, u"Id") || EqualsNoCase(rest, u"Inr")) return tikAdl;
      // "sys_In12" gives Adl, while "sys_In00" and "sys_In" fall through to constraint.
      if (StartsWithNoCase(rest, u"In") && IsDigits(std::u16string_view(rest).substr(2))) {
        // Any digit other than 0 makes the number greater than 0.
        for (char16_t c : std::u16string_view(rest).substr(2))
          if (c != u'0') return tikAdl;
      }
      return tikConstraint;
    }
    // Unlike the "sys_" test this prefix is case-sensitive: "TMPx" is a user index.
    if (Name.compare(0, 3, u"tmp") == 0) return tikTemporary;
    return tikUser;
  }
  // ".$$i" is matched here first, so it is a user index even though the next test would call it
  // temporary.
  if (ext.empty() || EqualsNoCase(ext, u".ind") || EqualsNoCase(ext, u".$$i")) return tikUser;
  // The size counts the dot: any three-letter extension starting with "$", such as ".$ab", is
  // temporary.
  if (ext.size() == 4 && ext[1] == u'$') return tikTemporary;
  if (EqualsNoCase(ext, u".inr") || EqualsNoCase(ext, u".id")) return tikAdl;
  // ".in1" to ".in9" (letters in any case) give Adl; ".in0" or ".in10" end as unknown.
  if (ext.size() == 4 && Lower(ext[1]) == u'i' && Lower(ext[2]) == u'n' && ext[3] >= u'1' &&
      ext[3] <= u'9')
    return tikAdl;
  return tikUnknown;
}

// ---------------------------------------------------------------------------
// TTdbIndexFile

TTdbIndexFile::TTdbIndexFile(TTdbLastErrorRecord* Services, int16_t Version,
                             std::unique_ptr<TTdbClientStorage> Storage)
    : FServices(Services), FVersion(Version), FStorage(std::move(Storage)) {}

// Closing here swallows every error, so destruction never throws.
TTdbIndexFile::~TTdbIndexFile() { CloseQuietly(); }

// Copies settings, columns and a clone of the definition, but not the open state, tree, page site
// or layout. The copy starts closed and must be opened or created on the new storage.
std::unique_ptr<TTdbIndexFile> TTdbIndexFile::CreateCopy(
    const TTdbIndexFile& IndexFile, std::unique_ptr<TTdbClientStorage> Storage) {
  auto f =
      std::make_unique<TTdbIndexFile>(IndexFile.FServices, IndexFile.FVersion, std::move(Storage));
  f->FName = IndexFile.FName;
  f->FKind = IndexFile.FKind;
  f->FReadOnly = IndexFile.FReadOnly;
  f->FExclusive = IndexFile.FExclusive;
  f->FOnError = IndexFile.FOnError;
  f->FCompareFunction = IndexFile.FCompareFunction;
  f->FColumns = IndexFile.FColumns;
  f->FIsPrimary = IndexFile.FIsPrimary;
  if (IndexFile.FIndexDef) f->FIndexDef = IndexFile.FIndexDef->Clone();
  return f;
}

// This is the storage's name; FName is the index name that most reports use.
const std::u16string& TTdbIndexFile::FileName() const { return FStorage->Name(); }

// The callback wins when set; the services record gets the error only without one, and with
// neither the error is dropped.
void TTdbIndexFile::Report(int16_t Code, const std::u16string& Argument) {
  if (FOnError)
    FOnError(Code, {Argument});
  else if (FServices)
    FServices->SetLastError(Code, Argument);
}

int16_t TTdbIndexFile::NotUsable() {
  Report(95, FName);
  return -95;
}

// Creates a definition named after the index when none exists. The header is rewritten only when
// the flag really changes and the file is open and writable.
void TTdbIndexFile::SetUnique(bool Value) {
  if (!FIndexDef) FIndexDef = std::make_unique<TTdbSortDef>(FName);
  if (FIndexDef->IsUnique == Value) return;
  FIndexDef->IsUnique = Value;
  if (IsOpen && !FReadOnly) WriteDefinition();
}

// Setting primary forces unique; clearing primary leaves the unique flag as it is.
void TTdbIndexFile::SetPrimary(bool Value) {
  FIsPrimary = Value;
  if (Value) SetUnique(true);
}

// Refuses a definition with more levels than this file version takes (code 61). A non-positive
// FSize is computed for the version.
int16_t TTdbIndexFile::SetIndexDefinition(const TTdbSortDef& IndexDef) {
  if (IndexDef.LevelCount > GetMaxIndLevelCount(FVersion)) {
    Report(61, FName);
    return -61;
  }
  FIndexDef = IndexDef.Clone();
  if (FIndexDef->FSize <= 0) FIndexDef->FSize = FIndexDef->CalcSize(FVersion);
  return 0;
}

// A ".ind" or ".tdbi" extension is cut off before the no-case comparison, so "Orders.IND" matches
// index "orders"; other extensions stay part of the name.
bool TTdbIndexFile::IsSameName(const std::u16string& Name) const {
  std::u16string n = Name;
  const std::u16string ext = Extension(n);
  if (EqualsNoCase(ext, u".ind") || EqualsNoCase(ext, u".tdbi")) n.resize(n.size() - ext.size());
  return EqualsNoCase(n, FName);
}

// Starts from the B tree's page size for the capacity. For version 6 varying-size keys it doubles
// until a quarter page (less 16 bytes) holds a full entry. Example: FSize 1000 from 2048 gives
// (2048-16)/4 = 508, too small; 4096 gives 1020, so 4096 is used.
int32_t TTdbIndexFile::CalcPageSizeForCapacity(int32_t Capacity) const {
  const int32_t fsize = IndSize();
  int32_t size = TTdbBTree::PageSizeFor(FVersion, fsize, Capacity);
  if (FVersion > 5 && FIndexDef && FIndexDef->IsVarSize) {
    // The B+ tree takes pages up to 64 KiB and entries up to a quarter page.
    while (size < 65536 && (size - 16) / 4 < fsize) size *= 2;
    size = std::min(size, 65536);
  }
  return size;
}

// At least four zero bytes, because every entry starts with its 4-byte record number.
std::vector<uint8_t> TTdbIndexFile::CreateLongIndexInfo() const {
  return std::vector<uint8_t>(static_cast<size_t>(std::max(IndSize(), 4)), 0);
}

// Five buffers, 0 to 4. Null for any other index or without a definition. A buffer too small for
// the current IndSize is replaced by a zeroed one, which moves it, so earlier pointers and
// contents are lost.
uint8_t* TTdbIndexFile::GetWorkInfo(int Index) {
  if (Index < 0 || Index > 4 || !FIndexDef) return nullptr;
  auto& b = FWorkInfos[Index];
  if (b.size() < static_cast<size_t>(std::max(IndSize(), 4))) b = CreateLongIndexInfo();
  return b.data();
}

// Once a tree exists its version is reported, not the one set at construction.
int16_t TTdbIndexFile::Version() const { return BTree ? BTree->Version() : FVersion; }

// Needs a bound layout (columns and definition); before that, or after a failed expression
// preparation, it throws code 13.
bool TTdbIndexFile::Compare(const void* X, const void* Y, uint32_t Options, bool& Equal) const {
  if (!FLayout) throw ETdbEngine(13, FName);
  return IndexLess(static_cast<const uint8_t*>(X), static_cast<const uint8_t*>(Y), *FLayout,
                   static_cast<TStrCmpOptions>(Options), Equal);
}

// FLess compares by the user's compare function when one is set, passing the definition as
// context, and otherwise by the key layout. The tree receives a second wrapper that adds the
// append shortcut. Both capture this, so they may run only while this file owns the tree.
void TTdbIndexFile::MakeTree(bool BPlus, int32_t Offset, int16_t TreeVersion) {
  if (FCompareFunction)
    FLess = [this](const void* X, const void* Y, const void*, uint32_t Options, bool& Equal) {
      return FCompareFunction(X, Y, FIndexDef.get(), Options, Equal);
    };
  else
    FLess = [this](const void* X, const void* Y, const void*, uint32_t Options, bool& Equal) {
      return Compare(X, Y, Options, Equal);
    };
  // While an ordered build appends, the entry being inserted (known by its
  // record number, which no other entry has) sorts after every entry in the
  // tree, and the comparison needs no key.
  TVglFun less;
  if (FCompareFunction)
    less = [this](const void* X, const void* Y, const void* Z, uint32_t Options, bool& Equal) {
      // X being the appended entry means it is not less than Y, and Y being it means X is less;
      // the record number sits in the first four bytes.
      if (FAppendRecNo != 0) {
        if (ReadLEI32(static_cast<const uint8_t*>(X)) == FAppendRecNo) return false;
        if (ReadLEI32(static_cast<const uint8_t*>(Y)) == FAppendRecNo) return true;
      }
      return FLess(X, Y, Z, Options, Equal);
    };
  else  // the key order itself, without a second call through FLess
    less = [this](const void* X, const void* Y, const void*, uint32_t Options, bool& Equal) {
      if (FAppendRecNo != 0) {
        if (ReadLEI32(static_cast<const uint8_t*>(X)) == FAppendRecNo) return false;
        if (ReadLEI32(static_cast<const uint8_t*>(Y)) == FAppendRecNo) return true;
      }
      return Compare(X, Y, Options, Equal);
    };
  // Only the B tree takes a version; the B+ tree has its own format.
  FIsBPlus = BPlus;
  if (BPlus)
    BTree = std::make_unique<TTdbBPlusTree>(FStorage.get(), Offset, std::move(less));
  else
    BTree = std::make_unique<TTdbBTree>(FStorage.get(), Offset, TreeVersion, std::move(less));
}

// Without both columns and a definition no layout is bound, and Compare throws until one is.
void TTdbIndexFile::BindLayout() {
  FLayout.reset();
  if (FColumns && FIndexDef)
    FLayout = std::make_unique<TTdbKeyLayout>(*FIndexDef, *FColumns, FVersion);
}

// The wide format puts a 4-byte magic and a 2-byte version at offsets 0 and 4 and the tree header
// at 6, so the definition follows both. It needs BTree, so MakeTree must come first.
int32_t TTdbIndexFile::DefinitionArea() const {
  return FWideFormat ? 6 + BTree->HeaderSize() : BTree->HeaderSize();
}

// Wide format: item count at area+0 to +3 and the nominal unique byte at +4. Narrow format: the
// 50-byte vector area is followed by that byte at +50, the count at +51 to +54 and FSize at +55.
void TTdbIndexFile::ComputeOffsets() {
  const int32_t area = DefinitionArea();
  if (FWideFormat) {
    FIsUniqueOffset = area + 4;
    FItemCountOffset = area;
  } else {
    FIsUniqueOffset = area + 50;
    FItemCountOffset = area + 51;
  }
}

// Wide layout after the count: calculated flag at +5, unique at +6, level count at +7 and items
// from +9. Each item takes 5 bytes: column with descending in the top bit, size, type; FSize
// follows in 16 bits. Example: two levels use +9 and +14, and FSize lands at +19.
void TTdbIndexFile::WriteDefinition() {
  const TTdbSortDef& d = *FIndexDef;
  TTdbStoragePageSite& p = *FPageSite;
  const int32_t area = DefinitionArea();
  // The byte the header names as the unique flag's lies in an unused field;
  // the flag itself is kept at +6 (levels 4-6) or in the vector (1-3).
  p.WriteInt8(FIsUniqueOffset, 0);
  if (!FWideFormat) {
    uint8_t vec[kSortVectorSize];
    d.GetVectorData(vec);
    p.CopyFrom(vec, 0, area, kSortVectorSize);
    p.WriteInt32(area + 55, d.FSize);
    return;
  }
  p.WriteInt8(area + 5, d.IsCalculated ? 1 : 0);
  p.WriteInt8(area + 6, d.IsUnique ? 1 : 0);
  p.WriteInt16(area + 7, d.LevelCount);
  int32_t at = area + 9;
  if (d.IsCalculated) {
    const TTdbSortItem& it = d.Items[0];
    std::u16string text = d.GetSource();
    // From version 5 a leading "@" marks the tdbPL syntax; ReadDefinition strips it, and text
    // without it reads back as SQL.
    if (FVersion >= 5 && d.GetSyntax() == tesTdbPL) text = u"@" + text;
    // The length is stored as a signed 16-bit count, so longer text is refused with code 98.
    if (text.size() > 32767) throw ETdbEngine(98, FName);
    p.WriteInt8(at, static_cast<int8_t>(it.ColumnType));
    p.WriteInt16(at + 1, it.Size);
    p.WriteInt16(at + 3, static_cast<int16_t>(text.size()));
    at += 5;
    for (char16_t c : text) {
      p.WriteInt16(at, static_cast<int16_t>(c));
      at += 2;
    }
  } else {
    for (int i = 0; i < d.LevelCount; ++i) {
      const TTdbSortItem& it = d.Items[static_cast<size_t>(i)];
      // Only 15 bits carry the column number; the top bit holds the descending flag.
      uint16_t col = static_cast<uint16_t>(it.ColumnNo) & 0x7FFF;
      if (it.Descending) col |= 0x8000;
      p.WriteInt16(at, static_cast<int16_t>(col));
      p.WriteInt16(at + 2, it.Size);
      p.WriteInt8(at + 4, static_cast<int8_t>(it.ColumnType));
      at += 5;
    }
  }
  p.WriteInt16(at, static_cast<int16_t>(d.FSize));
}

// Mirrors WriteDefinition for both formats. Every inconsistency throws code 28 with the file name,
// which Open catches and reports as an unreadable file.
void TTdbIndexFile::ReadDefinition() {
  auto d = std::make_unique<TTdbSortDef>(FName);
  TTdbStoragePageSite& p = *FPageSite;
  const int32_t area = DefinitionArea();
  auto bad = [&]() { throw ETdbEngine(28, FileName()); };
  if (!FWideFormat) {
    uint8_t vec[kSortVectorSize];
    p.CopyTo(area, vec, 0, kSortVectorSize);
    if (!d->SetVectorData(vec)) bad();
    d->Name = FName;
    // The narrow format stores FSize in 32 bits, but only the low 16 are used.
    d->FSize = p.ReadInt32(area + 55) & 0xFFFF;
  } else {
    d->IsCalculated = p.ReadInt8(area + 5) != 0;
    d->IsUnique = p.ReadInt8(area + 6) != 0;
    d->LevelCount = p.ReadInt16(area + 7);
    int32_t at = area + 9;
    if (d->IsCalculated) {
      // A calculated index has exactly one level, the expression's result.
      if (d->LevelCount != 1) bad();
      TTdbSortItem& it = d->Items[0];
      it.ColumnType = static_cast<uint8_t>(p.ReadInt8(at));
      it.Size = p.ReadInt16(at + 1);
      const int32_t n = p.ReadInt16(at + 3);
      at += 5;
      // The page site refuses reads past the page; the count is bounded first.
      if (n < 0 || at + 2 * n + 2 > p.PageSize()) bad();
      std::u16string text(static_cast<size_t>(n), u'\0');
      for (int32_t i = 0; i < n; ++i, at += 2)
        text[static_cast<size_t>(i)] = static_cast<char16_t>(p.ReadInt16(at));
      // Below version 5 every expression is tdbPL; from 5 on, only text marked with "@" is.
      d->FSyntax = tesTdbPL;
      if (FVersion >= 5) {
        if (!text.empty() && text[0] == u'@')
          text.erase(0, 1);
        else
          d->FSyntax = tesTdbSQL;
      }
      d->FSource = text;
    } else {
      // The level count must be 1 to kMaxSortLevels, and all items plus the trailing FSize must
      // fit in the page before any is read.
      if (d->LevelCount < 1 || d->LevelCount > kMaxSortLevels ||
          at + 5 * d->LevelCount + 2 > p.PageSize())
        bad();
      for (int i = 0; i < d->LevelCount; ++i, at += 5) {
        TTdbSortItem& it = d->Items[static_cast<size_t>(i)];
        const uint16_t col = static_cast<uint16_t>(p.ReadInt16(at));
        it.ColumnNo = static_cast<int16_t>(col & 0x7FFF);
        it.Descending = (col & 0x8000) != 0;
        it.Size = p.ReadInt16(at + 2);
        it.ColumnType = static_cast<uint8_t>(p.ReadInt8(at + 4));
        // A level with size zero or less makes the definition unreadable.
        if (it.Size <= 0) bad();
      }
    }
    d->FSize = static_cast<uint16_t>(p.ReadInt16(at));
  }
  // Varying size is not stored; it follows from the tree kind the header names.
  d->IsVarSize = FIsBPlus;
  // At least 5 bytes: the 4-byte record number and one key byte.
  if (d->FSize < 5 || d->FSize > 4 + kMaxIndexKeySize) bad();
  // The tree copies whole entries into buffers of FSize bytes.
  if (!FIsBPlus && static_cast<TTdbBTree*>(BTree.get())->KeySize() != d->FSize) bad();
  FIndexDef = std::move(d);
}

// The count is read from the header page, not counted in the tree; a closed file gives 0.
int32_t TTdbIndexFile::ItemCount() {
  if (!IsOpen || !FPageSite) return 0;
  return FPageSite->ReadInt32(FItemCountOffset);
}

// Writes only a changed value, so an unchanged count leaves the page untouched.
void TTdbIndexFile::WriteItemCount(int32_t Count) {
  if (FPageSite->ReadInt32(FItemCountOffset) != Count)
    FPageSite->WriteInt32(FItemCountOffset, Count);
}

// Errors from closing the tree or storage are swallowed, and the tree, page site and layout are
// released either way. The definition is kept, unlike in Close.
void TTdbIndexFile::CloseQuietly() {
  try {
    if (BTree) BTree->Close();
  } catch (...) {
  }
  BTree.reset();
  FPageSite.reset();
  FLayout.reset();
  try {
    if (FStorage && FStorage->IsOpen()) FStorage->Close();
  } catch (...) {
  }
  IsOpen = false;
}

// The order matters. The definition's size is fixed before the tree takes it, the page size is set
// before the storage is made, and the tree exists before the layout binds and before page 0's
// header is written. B+ trees are used only for version 6 varying-size indexes. Any exception,
// engine errors included, closes the file and is reported as code 4.
int16_t TTdbIndexFile::NewStorage(int16_t Version, int32_t PageSize) {
  CloseQuietly();
  FVersion = Version;
  try {
    if (!FIndexDef) throw ETdbEngine(4, FName);
    if (FIndexDef->FSize <= 0) FIndexDef->FSize = FIndexDef->CalcSize(FVersion);
    FStorage->SetPageSize(PageSize);
    FStorage->NewStorage();
    const bool bplus = Version > 5 && FIndexDef->IsVarSize;
    FWideFormat = Version >= 4;
    MakeTree(bplus, FWideFormat ? 6 : 0, Version);
    // The fixed entry size must reach the B tree before New lays out its pages.
    if (!bplus) static_cast<TTdbBTree*>(BTree.get())->SetItemSize(FIndexDef->FSize);
    BindLayout();
    BTree->New(PageSize, FIndexDef.get());
    if (!bplus && static_cast<TTdbBTree*>(BTree.get())->TreeError() != 0)
      throw ETdbEngine(4, FName);
    FPageSite = FStorage->NewPage(0);
    if (FWideFormat) {
      FPageSite->WriteInt32(
          0, static_cast<int32_t>(bplus ? kTdbBPlusTreeIndexMagic : kTdbBTreeIndexMagic));
      FPageSite->WriteInt16(4, Version);
    }
    ComputeOffsets();
    WriteDefinition();
    // A new index starts with a stored count of zero.
    FPageSite->WriteInt32(FItemCountOffset, 0);
    IsOpen = true;
    IsLost = false;
    return 0;
  } catch (const std::exception&) {
    CloseQuietly();
    Report(4, FName);
    return -4;
  }
}

// Page 0 is first read with 4096-byte pages until the tree reports its own page size. A missing
// storage gives code 37, and any other failure to open gives 28; both mark the index lost.
int16_t TTdbIndexFile::Open() {
  CloseQuietly();
  try {
    FStorage->SetPageSize(4096);
    FStorage->Open(FReadOnly, FExclusive);
  } catch (const ETdbPMStorageNotFound&) {
    IsLost = true;
    Report(37, FileName());
    return -37;
  } catch (const std::exception&) {
    IsLost = true;
    Report(28, FileName());
    return -28;
  }
  try {
    FPageSite = FStorage->ReadPage(0);
    const uint32_t magic = static_cast<uint32_t>(FPageSite->ReadInt32(0));
    // No known magic means the narrow format: a version 1 B tree at offset 0.
    if (magic == kTdbBPlusTreeIndexMagic || magic == kTdbBTreeIndexMagic) {
      const int16_t v = FPageSite->ReadInt16(4);
      // Only versions 4 to 6 carry the wide header.
      if (v < 4 || v > 6) throw ETdbEngine(28, FileName());
      FWideFormat = true;
      MakeTree(magic == kTdbBPlusTreeIndexMagic, 6, v);
    } else {
      FWideFormat = false;
      MakeTree(false, 0, 1);
    }
    // The tree must be open before ComputeOffsets (it needs the header size), and ReadDefinition
    // before BindLayout.
    BTree->Open(nullptr);
    FStorage->SetPageSize(BTree->PageSize());
    ComputeOffsets();
    ReadDefinition();
    BindLayout();
    IsOpen = true;
    IsLost = false;
    return 0;
  } catch (const std::exception&) {
    CloseQuietly();
    IsLost = true;
    Report(28, FileName());
    return -28;
  }
}

// Does nothing unless the index is open and calculated. The expression is compiled once and
// prepared once, then the layout is bound again. On failure the layout is dropped, so Compare
// throws and a build refuses to produce entries.
int16_t TTdbIndexFile::PrepareExpression(const TTdbIndexDefContext& Context) {
  if (!IsOpen || !FIndexDef || !FIndexDef->IsCalculated) return 0;
  TTdbSortDef& d = *FIndexDef;
  try {
    if (!d.FCalculation) {
      if (!Context.Compiler) throw ETdbEngine(187, u"calculated index \"" + d.Name + u"\"");
      d.FCalculation = Context.Compiler->Compile(d.FSource, Context.TableLevel, d.FSyntax);
      if (!d.FCalculation) throw ETdbEngine(25, d.FSource);
    }
    if (!d.FCalculation->IsPrepared()) d.FCalculation->Prepare(Context.RltnIdx, 0);
    BindLayout();
    return 0;
  } catch (const ETdbEngine& e) {
    FLayout.reset();
    // With a context error record, that record takes the error and its return value is passed
    // back; otherwise it is reported under the index name.
    if (Context.LastError) return Context.LastError->SetLastError(e);
    Report(e.FCode, d.Name);
    return static_cast<int16_t>(-e.FCode);
  }
}

// With Update a flush runs first. A failed flush makes the result -10, but closing goes on. The
// definition is dropped here, so reopening reads it from the header. Any failure is also reported
// as code 10 under the file name.
int16_t TTdbIndexFile::Close(bool Update) {
  int16_t r = 0;
  if (Update && IsOpen && !FReadOnly) r = Flush() < 0 ? -10 : 0;
  try {
    if (BTree) BTree->Close();
    BTree.reset();
    FPageSite.reset();
    FLayout.reset();
    if (FStorage->IsOpen()) FStorage->Close();
  } catch (const std::exception&) {
    CloseQuietly();
    r = -10;
  }
  IsOpen = false;
  FIndexDef.reset();
  if (r < 0) Report(10, FileName());
  return r;
}

// A closed or read-only index has nothing to flush and returns 0.
int16_t TTdbIndexFile::Flush() {
  if (!IsOpen || FReadOnly) return 0;
  try {
    BTree->Flush();
    return 0;
  } catch (const std::exception&) {
    Report(90, FName);
    return -90;
  }
}

void TTdbIndexFile::Undo() {
  if (BTree) BTree->Undo();
}

void TTdbIndexFile::Update() {
  if (BTree) BTree->Update();
}

void TTdbIndexFile::UpdateDir() {
  if (BTree) BTree->UpdateDir();
}

// Clears the tree and resets the stored count to zero.
int16_t TTdbIndexFile::Clear_Index() {
  if (!IsOpen) return NotUsable();
  try {
    BTree->Clear();
    WriteItemCount(0);
    return 0;
  } catch (const std::exception&) {
    Report(90, FName);
    return -90;
  }
}

// Fixed-size trees, and any index without a layout, use FSize. Otherwise the size is 4 plus the
// measured key, measured within FSize-4 bytes.
int32_t TTdbIndexFile::EntrySize(const uint8_t* Item) const {
  if (!FIsBPlus || !FLayout) return IndSize();
  return 4 + FLayout->MeasureKey(Item + 4, IndSize() - 4);
}

int32_t TTdbIndexFile::ChangedEntrySize(const uint8_t* Item) const {
  const int32_t fsize = IndSize();
  if (!FIsBPlus) return fsize;
  // Pages of a varying-size index fill and split as in the files other
  // programs write: a single change stores FSize bytes, a build the length.
  if (fsize <= static_cast<TTdbBPlusTree*>(BTree.get())->MaxItemSize()) return fsize;
  // FSize wider than a page takes: the measured length, which readers measure anyway.
  return EntrySize(Item);
}

int16_t TTdbIndexFile::Add_Index(const uint8_t* Item, int32_t) {
  if (!IsOpen) return NotUsable();
  try {
    BTree->Insert(Item, ChangedEntrySize(Item));
    // The count rises only after the insert succeeds; an exception leaves it unchanged.
    WriteItemCount(ItemCount() + 1);
    return 0;
  } catch (const std::exception&) {
    Report(90, FName);
    return -90;
  }
}

int16_t TTdbIndexFile::Loesche_Index(const uint8_t* Key) {
  if (!IsOpen) return NotUsable();
  try {
    // The count follows the tree: a key that is not there leaves it alone.
    if (BTree->Delete(Key)) WriteItemCount(std::max(ItemCount() - 1, 0));
    return 0;
  } catch (const std::exception&) {
    Report(90, FName);
    return -90;
  }
}

int16_t TTdbIndexFile::Ersetze_Index(const uint8_t* Key, const uint8_t* Item, int32_t) {
  if (!IsOpen) return NotUsable();
  try {
    // A false return from Replace counts as a new entry, so the stored count grows by one.
    if (!BTree->Replace(Key, Item, ChangedEntrySize(Item))) WriteItemCount(ItemCount() + 1);
    return 0;
  } catch (const std::exception&) {
    Report(90, FName);
    return -90;
  }
}

// Guards against a closed index and returns the tree call's own result; any exception becomes code
// 91.
#define TDB_INDEX_FIND(Call)        \
  if (!IsOpen) return NotUsable();  \
  try {                             \
    return Call;                    \
  } catch (const std::exception&) { \
    Report(91, FName);              \
    return -91;                     \
  }

// Each lookup writes the found entry into Key, which the next, previous and exact finds also read
// as their start, so the buffer must hold IndSize bytes.
int16_t TTdbIndexFile::Erster_Index(uint8_t* Key){
    TDB_INDEX_FIND(BTree->FindFirst(Key,
                                    IndSize()))} int16_t TTdbIndexFile::Letzter_Index(uint8_t* Key){
    TDB_INDEX_FIND(BTree->FindLast(Key, IndSize()))} int16_t
    TTdbIndexFile::Naechster_Index(uint8_t* Key){
        TDB_INDEX_FIND(BTree->FindNext(Key, Key, IndSize()))} int16_t
    TTdbIndexFile::Vorheriger_Index(uint8_t* Key){TDB_INDEX_FIND(
        BTree->FindPrev(Key, Key, IndSize()))} int16_t TTdbIndexFile::Suche_Index(uint8_t* Key){
        TDB_INDEX_FIND(BTree->Find(Key, Key, IndSize()))} int16_t
    TTdbIndexFile::IndexAtSequenceNo(int32_t SequenceNo, uint8_t* Key){
        TDB_INDEX_FIND(BTree->FindBySequenceNo(SequenceNo, Key, IndSize()))}
#undef TDB_INDEX_FIND

// Inserts every entry the producer delivers and keeps the stored count in step. On an engine error
// the count reached so far is written back and the error goes to the services record, skipping the
// callback. Other exceptions are reported as code 52 with their message.
int16_t TTdbIndexFile::BulkInsert(void* Param, int32_t Count,
                                  const TTdbGetIndexItemFunction& GetIndexItemFunc,
                                  const TTdbProgressFunc& ProgressFunc) {
  if (!IsOpen) return NotUsable();
  std::vector<uint8_t> item = CreateLongIndexInfo();
  int32_t count = ItemCount();
  try {
    if (ProgressFunc) ProgressFunc(0, Count);
    int32_t done = 0;
    int64_t sinceFlush = 0;
    int32_t size = 0;
    bool ordered = false;
    // Appending is possible into an empty tree while the producer delivers
    // strictly ascending entries of distinct record numbers; each is checked
    // with one comparison against the one before, and once an entry fails,
    // every later one is inserted by the full search.
    bool append = BTree->Height() == 0;
    std::vector<uint8_t> prev(item.size());
    bool havePrev = false;
    std::vector<bool> seen;
    while (GetIndexItemFunc(Param, item.data(), size, ordered)) {
      // A size below 5 or above FSize is replaced by FSize.
      if (size < 5 || size > IndSize()) size = IndSize();
      const int32_t recNo = GetDateiVerweis(item.data());
      if (append) {
        bool equal = true;
        // Record numbers must lie in 1 to 2^28, which bounds the bitmap of seen numbers. Example:
        // entries for records 3, 7, 5 in ascending key order stay appends; a repeated 7 ends
        // appending.
        append = ordered && recNo > 0 && recNo <= (1 << 28) &&
                 (!havePrev || FLess(prev.data(), item.data(), FIndexDef.get(), 0, equal));
        if (append) {
          if (seen.size() <= static_cast<size_t>(recNo))
            seen.resize(std::max<size_t>(static_cast<size_t>(recNo) + 1, seen.size() * 2));
          append = !seen[static_cast<size_t>(recNo)];
          seen[static_cast<size_t>(recNo)] = true;
        }
        if (append) {
          std::copy(item.begin(), item.end(), prev.begin());
          havePrev = true;
        } else {
          // Once appending stops it never resumes, so the bitmap is freed.
          seen = {};
        }
      }
      // FAppendRecNo is set only around this one Insert, so the tree's comparisons take the
      // shortcut for this entry alone.
      FAppendRecNo = append ? recNo : 0;
      BTree->Insert(item.data(), size);
      FAppendRecNo = 0;
      ++count;
      ++done;
      // Written pages leave the cache, so a large build stays within it.
      sinceFlush += size;
      // Every 16 MiB of entry bytes the count is stored and the storage flushed, so a crash
      // mid-build leaves a count that matches the flushed pages.
      if (sinceFlush >= (16 << 20) && !FReadOnly) {
        WriteItemCount(count);
        FStorage->Flush();
        sinceFlush = 0;
      }
      if (ProgressFunc && done % 1000 == 0) ProgressFunc(done, Count);
    }
    WriteItemCount(count);
    if (ProgressFunc) ProgressFunc(Count, Count);
    return 0;
  } catch (const ETdbEngine& e) {
    FAppendRecNo = 0;
    try {
      WriteItemCount(count);
    } catch (...) {
    }
    if (FServices) FServices->SetLastError(e);
    return static_cast<int16_t>(-e.FCode);
  } catch (const std::exception& e) {
    FAppendRecNo = 0;
    std::u16string msg;
    // Each byte of the message becomes one UTF-16 unit, so only ASCII text reads back unchanged.
    for (const char* c = e.what(); *c; ++c)
      msg += static_cast<char16_t>(static_cast<unsigned char>(*c));
    Report(52, msg);
    return -52;
  }
}

// ---------------------------------------------------------------------------
// TTdbSorter

struct TTdbSorter::TRun {
  std::u16string FileName;
  int32_t Handle = kInvalidHandle;
  int64_t WritePos = 0;
  int64_t ReadPos = 0;
  std::vector<uint8_t> Buffer;  // bytes read ahead
  size_t BufPos = 0;
  std::vector<uint8_t> Head;  // the run's current entry
  int32_t HeadSize = 0;
};

// The batch limit is at least 1 byte. Without a file system the sorter owns an OS one, and the
// temporary directory always ends in a separator.
TTdbSorter::TTdbSorter(TdwFileSystem* FileSystem, std::u16string TempDirectory, int32_t MaxItemSize,
                       int64_t BatchLimit)
    : FFileSystem(FileSystem),
      FTempDirectory(std::move(TempDirectory)),
      FMaxItemSize(MaxItemSize),
      FBatchLimit(std::max<int64_t>(BatchLimit, 1)) {
  if (!FFileSystem) {
    FOwnFileSystem = std::make_unique<TdwOSFileSystem>();
    FFileSystem = FOwnFileSystem.get();
  }
  if (FTempDirectory.empty()) FTempDirectory = plat::TempPath();
  const char16_t sep = plat::PathSeparator();
  if (!FTempDirectory.empty() && FTempDirectory.back() != sep && FTempDirectory.back() != u'/')
    FTempDirectory += sep;
}

TTdbSorter::~TTdbSorter() { ClearSort(); }

// Closes and deletes every run file and frees all memory, so the sorter can start a new sort.
void TTdbSorter::ClearSort() {
  for (auto& r : FRuns) {
    if (r->Handle != kInvalidHandle) FFileSystem->CloseFile(r->Handle);
    FFileSystem->DeleteFile(r->FileName);
  }
  FRuns.clear();
  FHeap.clear();
  FData.clear();
  FData.shrink_to_fit();
  FItems.clear();
  FItems.shrink_to_fit();
  FPos = 0;
  FSorted = false;
}

// Entries must be 1 to FMaxItemSize bytes. Example: with a limit of 1000 and 990 bytes held, a
// 20-byte entry spills the batch first. A first entry never spills, so a batch holds at most the
// limit plus one entry.
void TTdbSorter::ToSort(const uint8_t* Item, int32_t Size) {
  if (Size < 1 || Size > FMaxItemSize) throw ETdbEngine(95, u"sort");
  // A batch ends when its entries or their references would pass the limit,
  // so that small entries cannot make the references outgrow the entries.
  const size_t maxRefs = static_cast<size_t>(FBatchLimit) / sizeof(TRef) + 1;
  if (!FItems.empty() &&
      (static_cast<int64_t>(FData.size()) + Size > FBatchLimit || FItems.size() >= maxRefs))
    SpillBatch();
  // Grow by doubling, but never far beyond one batch.
  const size_t limit = static_cast<size_t>(FBatchLimit) + static_cast<size_t>(FMaxItemSize);
  if (FData.size() + static_cast<size_t>(Size) > FData.capacity())
    FData.reserve(std::min(std::max<size_t>(FData.capacity() * 2, 65536), limit));
  if (FItems.size() == FItems.capacity())
    FItems.reserve(std::min(std::max<size_t>(FItems.capacity() * 2, 4096), maxRefs));
  // Offsets into FData are 32-bit.
  FItems.push_back({FPrefix ? FPrefix(Item) : 0, static_cast<uint32_t>(FData.size()), Size});
  FData.insert(FData.end(), Item, Item + Size);
}

// The prefix is compared first and FLess only on ties, so the prefix must agree with FLess's
// order.
void TTdbSorter::SortBatch() {
  const uint8_t* base = FData.data();
  // stable_sort is a merge sort; equal entries keep the order they came in.
  std::stable_sort(FItems.begin(), FItems.end(), [&](const TRef& A, const TRef& B) {
    if (A.Prefix != B.Prefix) return A.Prefix < B.Prefix;
    return FLess(base + A.Offset, base + B.Offset);
  });
}

// Each run stores entries as a 4-byte little-endian size followed by the bytes, written in chunks
// of about 1 MiB. The run joins FRuns before any write, so ClearSort deletes its file even when
// writing fails.
void TTdbSorter::SpillBatch() {
  SortBatch();
  auto run = std::make_unique<TRun>();
  // Process id, this sorter and the run number: no other live sorter, here
  // or in another process, can make the same name.
  char name[80];
  std::snprintf(name, sizeof name, "TdbSort%u_%llx_%u.tmp", plat::CurrentProcessId(),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)), ++FSerial);
  run->FileName = FTempDirectory;
  for (const char* c = name; *c; ++c) run->FileName += static_cast<char16_t>(*c);
  run->Handle = FFileSystem->CreateFile(run->FileName);
  if (run->Handle == kInvalidHandle) throw ETdbEngine(3, run->FileName);
  TRun& r = *run;
  FRuns.push_back(std::move(run));
  std::vector<uint8_t> out;
  out.reserve(1 << 20);
  auto put = [&]() {
    if (out.empty()) return;
    if (FFileSystem->FileWrite(r.Handle, r.WritePos, out.data(),
                               static_cast<int32_t>(out.size())) !=
        static_cast<int32_t>(out.size()))
      throw ETdbEngine(3, r.FileName);
    r.WritePos += static_cast<int64_t>(out.size());
    out.clear();
  };
  for (const TRef& it : FItems) {
    uint8_t len[4];
    WriteLE32(len, static_cast<uint32_t>(it.Size));
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), FData.begin() + it.Offset, FData.begin() + it.Offset + it.Size);
    if (out.size() >= (1u << 20)) put();
  }
  put();
  FItems.clear();
  FData.clear();
}

// Loads the run's next entry into Head. A clean end of file gives false; a partial size or entry
// throws code 2.
bool TTdbSorter::FillHead(size_t Run) {
  TRun& r = *FRuns[Run];
  // Moves unread bytes to the buffer's front and reads at least 256 KiB, so most entries need no
  // separate read.
  auto need = [&](size_t N) {
    if (r.Buffer.size() - r.BufPos >= N) return true;
    r.Buffer.erase(r.Buffer.begin(), r.Buffer.begin() + static_cast<std::ptrdiff_t>(r.BufPos));
    r.BufPos = 0;
    const size_t chunk = std::max<size_t>(N, 256 * 1024);
    const size_t old = r.Buffer.size();
    r.Buffer.resize(old + chunk);
    const int32_t got = FFileSystem->FileRead(r.Handle, r.ReadPos, r.Buffer.data() + old,
                                              static_cast<int32_t>(chunk));
    if (got < 0) throw ETdbEngine(2, r.FileName);
    r.Buffer.resize(old + static_cast<size_t>(got));
    r.ReadPos += got;
    return r.Buffer.size() >= N;
  };
  if (!need(4)) {
    if (r.Buffer.size() != r.BufPos) throw ETdbEngine(2, r.FileName);
    return false;
  }
  const int32_t size = ReadLEI32(r.Buffer.data() + r.BufPos);
  if (size < 1 || size > FMaxItemSize) throw ETdbEngine(2, r.FileName);
  r.BufPos += 4;
  if (!need(static_cast<size_t>(size))) throw ETdbEngine(2, r.FileName);
  r.Head.assign(r.Buffer.begin() + static_cast<std::ptrdiff_t>(r.BufPos),
                r.Buffer.begin() + static_cast<std::ptrdiff_t>(r.BufPos) + size);
  r.HeadSize = size;
  r.BufPos += static_cast<size_t>(size);
  return true;
}

// Rewinds every run and rebuilds the heap from their first entries, so a merge can be replayed.
// The heap holds indexes of runs that still have a head; greater makes its top the smallest head.
void TTdbSorter::StartMerge() {
  FHeap.clear();
  for (size_t i = 0; i < FRuns.size(); ++i) {
    TRun& r = *FRuns[i];
    r.ReadPos = 0;
    r.Buffer.clear();
    r.BufPos = 0;
    if (FillHead(i)) FHeap.push_back(i);
  }
  // Ties go to the earlier run, so the merge is stable like the batch sort.
  auto greater = [this](size_t A, size_t B) {
    if (FLess(FRuns[B]->Head.data(), FRuns[A]->Head.data())) return true;
    if (FLess(FRuns[A]->Head.data(), FRuns[B]->Head.data())) return false;
    return A > B;
  };
  std::make_heap(FHeap.begin(), FHeap.end(), greater);
}

// An empty Less keeps the comparison set before. The last batch is spilled only when runs already
// exist; otherwise all entries are sorted and returned from memory.
void TTdbSorter::SortStart(TLess Less) {
  if (Less) FLess = std::move(Less);
  if (!FRuns.empty() && !FItems.empty()) SpillBatch();
  if (FRuns.empty()) {
    SortBatch();
    FPos = 0;
  } else {
    StartMerge();
  }
  FSorted = true;
}

void TTdbSorter::ToStart() {
  if (FRuns.empty())
    FPos = 0;
  else
    StartMerge();
}

// Before sorting it tells whether anything was added; after sorting, whether anything is left to
// return.
bool TTdbSorter::SortEmpty() const {
  if (!FSorted) return FItems.empty() && FRuns.empty();
  return FRuns.empty() ? FPos >= FItems.size() : FHeap.empty();
}

// Copies at most MaxSize bytes but returns the entry's full size; -1 means not sorted yet or
// nothing left.
int32_t TTdbSorter::FromSort(uint8_t* Item, int32_t MaxSize) {
  if (!FSorted) return -1;
  if (FRuns.empty()) {
    if (FPos >= FItems.size()) return -1;
    const TRef& it = FItems[FPos++];
    std::memcpy(Item, FData.data() + it.Offset, static_cast<size_t>(std::min(it.Size, MaxSize)));
    return it.Size;
  }
  if (FHeap.empty()) return -1;
  auto greater = [this](size_t A, size_t B) {
    if (FLess(FRuns[B]->Head.data(), FRuns[A]->Head.data())) return true;
    if (FLess(FRuns[A]->Head.data(), FRuns[B]->Head.data())) return false;
    return A > B;
  };
  // pop_heap moves the smallest run to the back; it is pushed back after refilling, or dropped at
  // its end.
  std::pop_heap(FHeap.begin(), FHeap.end(), greater);
  const size_t run = FHeap.back();
  TRun& r = *FRuns[run];
  const int32_t size = r.HeadSize;
  std::memcpy(Item, r.Head.data(), static_cast<size_t>(std::min(size, MaxSize)));
  if (FillHead(run)) {
    std::push_heap(FHeap.begin(), FHeap.end(), greater);
  } else {
    FHeap.pop_back();
  }
  return size;
}

// ---------------------------------------------------------------------------
// Building and opening on demand

namespace {

// Gives a table lock back on every way out.
class TTableLock {
 public:
  // The lock is given back only if taking it succeeded, and only once, whether Release or the
  // destructor comes first.
  TTableLock(TTdbIndexTable& Table, bool Write) : FTable(Table), FWrite(Write) {
    FResult = Table.LockTable(Write);
  }
  ~TTableLock() { Release(); }
  void Release() {
    if (FResult >= 0 && !FReleased) FTable.UnlockTable(FWrite);
    FReleased = true;
  }
  int16_t Result() const { return FResult; }

 private:
  TTdbIndexTable& FTable;
  bool FWrite;
  int16_t FResult = 0;
  bool FReleased = false;
};

TTdbIndexDefContext DefContext(TTdbIndexTable& Table) {
  TTdbIndexDefContext c;
  c.Columns = &Table.Columns();
  c.TableLevel = Table.TableLevel();
  c.CaseSensitive = Table.CaseSensitive();
  c.LastError = Table.LastError();
  c.Compiler = Table.Compiler();
  c.RltnIdx = Table.ExpressionRltnIdx();
  return c;
}

struct TBulkInsertInfo {
  TTdbSorter* Sorter;
  int16_t IndexNo;
  int32_t RecNo;
  TTdbIndexTable* Table;
  TTdbIndexFile* File;
  std::vector<uint8_t> Record;
  bool Filled = false;
};

// Reads every record once, feeds the entries to the sorter (which spills
// full batches to disk) and then hands them out in index order.
bool ProduceEntry(void* Param, uint8_t* Item, int32_t& ItemSize, bool& Ordered) {
  auto& info = *static_cast<TBulkInsertInfo*>(Param);
  TTdbIndexFile& f = *info.File;
  const int32_t fsize = f.IndSize();
  if (!info.Filled) {
    info.Filled = true;
    TTdbIndexTable& t = *info.Table;
    const TTdbKeyLayout* layout = f.Layout();
    if (!layout) throw ETdbEngine(kTdbSilentReason);
    uint8_t* entry = f.GetWorkInfo(0);
    info.Record.assign(static_cast<size_t>(std::max(t.RecordSize(), 1)), 0);
    // Record numbers come from NextRecordNo, starting at 0 and stopping at the first value that is
    // not positive.
    for (int32_t n = t.NextRecordNo(0); n > 0; n = t.NextRecordNo(n)) {
      const int16_t r = t.ReadRecord(n, info.Record.data());
      if (r < 0) throw ETdbEngine(static_cast<int16_t>(-r), t.TableName());
      const int16_t len = CalcIndexInfo(info.Record.data(), *layout, n, entry, t.KeyHost());
      if (len < 0) throw ETdbEngine(kTdbSilentReason);
      // The stored size is the 4-byte record number plus the key length, capped at FSize.
      info.Sorter->ToSort(entry, std::min<int32_t>(4 + static_cast<uint16_t>(len), fsize));
    }
    info.Sorter->SortStart({});
  }
  const int32_t size = info.Sorter->FromSort(Item, fsize);
  if (size < 0) return false;
  // Bytes after the entry are zero, as in an entry built for one record.
  if (size < fsize) std::memset(Item + size, 0, static_cast<size_t>(fsize - size));
  ItemSize = size;
  // Ordered is always claimed; BulkInsert still checks each entry against the one before.
  Ordered = true;
  ++info.RecNo;
  return true;
}

}  // namespace

// Without Repair a new file is made for the table's capacity (when Capacity is below 1), its
// definition checked and its expression prepared, and the table is read-locked. With Repair the
// existing index must open, is cleared, and the table is write-locked. The index is closed at the
// end in every case that reaches the build.
int16_t ErzeugeIndexFile(TTdbIndexTable& Table, int16_t IndexNo, int32_t Capacity, bool Repair,
                         const TTdbProgressFunc& ProgFun, int64_t BatchLimit) {
  TTdbIndexFile* f = Table.IndexFile(IndexNo);
  if (!f) return -kTdbSilentReason;
  f->SetTableColumns(&Table.Columns());
  std::unique_ptr<TTableLock> lock;
  if (!Repair) {
    if (Capacity < 1) Capacity = Table.Capacity();
    const int16_t r = f->NewStorage(Table.TableLevel(), f->CalcPageSizeForCapacity(Capacity));
    if (r < 0) return r;
    if (!CheckIndexDefinition(DefContext(Table), *f->IndexDef()) ||
        f->PrepareExpression(DefContext(Table)) < 0 || !f->Layout()) {
      f->Close(false);
      return -kTdbSilentReason;
    }
    lock = std::make_unique<TTableLock>(Table, false);
  } else {
    int16_t r = 0;
    if (!CheckIndexOpen(Table, IndexNo, false, r)) return -kTdbSilentReason;
    r = f->Clear_Index();
    if (r < 0) return r;
    lock = std::make_unique<TTableLock>(Table, true);
  }
  if (lock->Result() < 0) {
    f->Close(false);
    return lock->Result();
  }
  int16_t result;
  {
    // The sorter's scope ends before the flush, so its run files are deleted first.
    TTdbSorter sorter(nullptr, Table.PrivateDirectory(), f->IndSize(), BatchLimit);
    TTdbIndexFile* file = f;
    // The comparison reads the file's layout at each call, so it uses whatever layout is bound at
    // the time.
    sorter.SetLess([file](const uint8_t* X, const uint8_t* Y) {
      bool unique = true;
      return IndexLess(X, Y, *file->Layout(), 0, unique);
    });
    sorter.SetPrefix([file](const uint8_t* X) { return IndexSortPrefix(X, *file->Layout()); });
    TBulkInsertInfo info{&sorter, IndexNo, 0, &Table, f, {}, false};
    result = f->BulkInsert(&info, Table.RecordCount(), ProduceEntry, ProgFun);
  }
  const int16_t fr = f->Flush();
  // A flush failure replaces the result only when the build itself succeeded.
  if (result == 0 && fr < 0) result = fr;
  f->Close(false);
  lock->Release();
  return result;
}

// Opens the index on demand. A lost index fails at once, and the state is checked again under the
// read lock because another caller may have opened it. An automatic index that fails with code 28,
// 37, 2 or 1 is rebuilt and reopened. Every failure after opening closes the file and marks it
// lost.
bool CheckIndexOpen(TTdbIndexTable& Table, int16_t IndexNo, bool CheckSize, int16_t& Result) {
  (void)CheckSize;
  Result = 0;
  TTdbIndexFile* f = Table.IndexFile(IndexNo);
  if (!f) {
    Result = -95;
    return false;
  }
  if (f->IsOpen) return true;
  auto lost = [&]() {
    if (Table.LastError()) Table.LastError()->SetLastError(95, f->Name());
    Result = -95;
    return false;
  };
  if (f->IsLost) return lost();
  try {
    int16_t r;
    {
      TTableLock lock(Table, false);
      if (lock.Result() < 0) {
        Result = lock.Result();
        return false;
      }
      if (f->IsOpen) return true;
      if (f->IsLost) return lost();
      f->SetTableColumns(&Table.Columns());
      r = f->Open();
    }
    // A stored definition that the table rejects counts as unreadable (code 28).
    if (r == 0 && !CheckIndexDefinition(DefContext(Table), *f->IndexDef())) {
      f->Close(false);
      f->IsLost = true;
      if (Table.LastError()) Table.LastError()->SetLastError(28, f->Name());
      r = -28;
    }
    // A calculated index cuts its keys with its expression, prepared for the table.
    if (r == 0) {
      r = f->PrepareExpression(DefContext(Table));
      if (r < 0) {
        f->Close(false);
        f->IsLost = true;
      }
    }
    if (r < 0 && f->IsAutomatic() && (r == -28 || r == -37 || r == -2 || r == -1)) {
      // An unreadable or missing definition is replaced by the table's system definition for this
      // index.
      if (r == -28 || !f->IndexDef()) {
        if (auto def = Table.SystemIndexDefinition(IndexNo)) f->SetIndexDefinition(*def);
      }
      // The rebuild needs a writable file, so read-only is lifted for it and then restored.
      const bool readOnly = f->ReadOnly();
      f->SetReadOnly(false);
      f->IsLost = false;
      r = f->IndexDef() ? ErzeugeIndexFile(Table, IndexNo, Table.Capacity(), false, {}) : r;
      f->SetReadOnly(readOnly);
      if (r == 0) {
        // The build closes the file; it is opened again for the caller.
        TTableLock lock(Table, false);
        r = lock.Result() < 0 ? lock.Result() : f->Open();
        if (r == 0) r = f->PrepareExpression(DefContext(Table));
      }
      if (r < 0) {
        f->Close(false);
        f->IsLost = true;
      }
    }
    Result = r;
    return r == 0 && f->IsOpen;
  } catch (const ETdbEngine& e) {
    f->Close(false);
    f->IsOpen = false;
    f->IsLost = true;
    if (Table.LastError()) Table.LastError()->SetLastError(e);
    Result = static_cast<int16_t>(-e.FCode);
    return false;
  }
}

// The throwing form: failure becomes a silent engine error, the details being already recorded.
void CheckIndexOpen(TTdbIndexTable& Table, int16_t IndexNo, bool CheckSize) {
  int16_t r = 0;
  if (!CheckIndexOpen(Table, IndexNo, CheckSize, r)) throw ETdbEngine(kTdbSilentReason);
}

}  // namespace tdb
