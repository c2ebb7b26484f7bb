/*
 * Stores a table's records in a B+ tree sorted by record id, inside one paged file whose first
 * pages hold the header. Open checks the header in order (magic, level, page size, fixed fields,
 * the decrypted definition stream, the tree header), builds column definitions and opens the tree;
 * DoNewFile builds the header first and only then creates storage and an empty tree. The record
 * calls go through FindEntry, which keeps the last entry found in FTempItem with its id in FTempId
 * as a cache. Every call that changes the tree or moves the cursor resets FTempId to 0. With
 * encryption, every byte of a record except its first four is ciphered, so the tree can still sort
 * by id; CheckTree checks the tree's order and its next-leaf chain.
 */
#include "engine/table/TdbBPlusDataFile.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/index/TdbBPlusTree.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbDataFileHeader.h"
#include "engine/table/TdbHeapDataFile.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"

namespace tdb {

namespace {

// Tree header fields, relative to kTdbBPlusTreeHeaderOffset: page count (4 bytes), height (2),
// root page (4), page size (4) and item count (4). Open reads them from its buffer of the first
// kTdbBPlusIndexNamesOffset bytes, so each field must end before that offset.
constexpr int32_t kTreePageCount = kTdbBPlusTreeHeaderOffset + 0;
constexpr int32_t kTreeHeight = kTdbBPlusTreeHeaderOffset + 4;
constexpr int32_t kTreeRoot = kTdbBPlusTreeHeaderOffset + 6;
constexpr int32_t kTreePageSize = kTdbBPlusTreeHeaderOffset + 14;
constexpr int32_t kTreeItemCount = kTdbBPlusTreeHeaderOffset + 18;
// Upper bound on the definition stream's stored length, checked in Open before the stream's buffer
// is allocated.
constexpr uint32_t kMaxDefinitionLength = 64u << 20;

// Tree comparator: orders entries only by the signed little-endian 32-bit id in their first four
// bytes, so id 2 sorts before id 10 whatever follows; the other arguments are ignored.
bool IdLess(const void* X, const void* Y, const void*, uint32_t, bool&) {
  return ReadLEI32(static_cast<const uint8_t*>(X)) < ReadLEI32(static_cast<const uint8_t*>(Y));
}

// Accepts exactly four units, an underscore and then three X in either case: "_xXx" passes, "_XX"
// and "_XXXX" fail.
bool IsRecordIdName(const std::u16string& Name) {
  if (Name.size() != 4 || Name[0] != u'_') return false;
  for (size_t i = 1; i < 4; ++i)
    if (Name[i] != u'X' && Name[i] != u'x') return false;
  return true;
}

// An empty definition list is false; otherwise the first column must be a 4-byte record id at
// position 0, the key the tree sorts by.
bool FirstColumnIsRecordId(const TTdbColumnDefs& Defs) {
  return Defs.Count() > 0 && Defs[0]->ColumnType() == tctRecordId && Defs[0]->Position == 0 &&
         Defs[0]->Size == 4;
}

}  // namespace

// Smallest power-of-two page, from 4096 up to the maximum, for which RecordSize + 4 <= (p - 16) /
// 4. Example: a 1000-byte record gives 1004 <= 1020 at 4096; a 1017-byte record fails there (1021
// > 1020) and gets 8192 (1021 <= 2044). The result is 0 below 4 bytes or when no page is large
// enough.
int32_t TdbBPlusPageSizeFor(int32_t RecordSize) {
  // A quarter of a page holds the largest entry the tree takes; an inner
  // page's copy of a record carries a child number besides.
  for (int32_t p = 4096; p <= kTdbBPlusMaxPageSize; p *= 2)
    if (RecordSize >= 4 && RecordSize + 4 <= (p - 16) / 4) return p;
  return 0;
}

// The B+ layout is chosen only for level 6 with a leading "_XXX" record-id column and a record
// that fits some page size.
bool TdbUsesBPlusDataFile(int16_t Level, const TTdbColumnDefs& ColumnDefs) {
  return Level == 6 && FirstColumnIsRecordId(ColumnDefs) && IsRecordIdName(ColumnDefs[0]->Name) &&
         TdbBPlusPageSizeFor(ColumnDefs.GetRecordSize()) > 0;
}

// Identifies the layout by its 4-byte magic alone; a file that cannot be opened, is shorter than 4
// bytes or throws while being read counts as not B+.
bool IsBPlusDataFile(TdwFileSystem& FileSystem, const std::u16string& FileName) {
  const int32_t h = FileSystem.OpenFile(FileName, kOpenRead | kShareDenyNone);
  if (!TdwFileSystem::IsValidHandle(h)) return false;
  uint8_t b[4] = {};
  int32_t n = 0;
  try {
    n = FileSystem.FileRead(h, 0, b, 4);
  } catch (const std::exception&) {
    n = 0;
  }
  FileSystem.CloseFile(h);
  return n == 4 && ReadLE32(b) == kTdbBPlusDataFileMagic;
}

TTdbBPlusDataFile::TTdbBPlusDataFile(TTdbLastErrorRecord* Services, TdwFileSystem* FileSystem,
                                     std::u16string FileName, int16_t ClientHdl)
    : TTdbDataFile(Services, FileSystem, std::move(FileName), ClientHdl) {}

// The tree holds a raw pointer to FStorage and is released first, in the destructor body.
TTdbBPlusDataFile::~TTdbBPlusDataFile() { FTree.reset(); }

// Bytes covered by the tree's pages; the page count includes the header pages (Open requires at
// least that many). A closed tree gives 0.
int64_t TTdbBPlusDataFile::StorageSize() const {
  return FTree && FTree->IsOpen() ? int64_t{FPageSize} * FTree->PageCount() : 0;
}

int32_t TTdbBPlusDataFile::RecordCount() const {
  return FTree && FTree->IsOpen() ? FTree->ItemCount() : 0;
}

// InsertRecord refuses new records with error 3 once the storage reaches INT32_MAX bytes.
bool TTdbBPlusDataFile::CanAppend() const { return StorageSize() < INT32_MAX; }

// Records are ciphered only with a cryptor that is enabled and uses a method other than emNone and
// emProtection, so a file with emProtection keeps its records plain.
bool TTdbBPlusDataFile::Ciphered() const {
  return FCryptor && FCryptor->Encryption() && FCryptor->EncryptionMethod() != emNone &&
         FCryptor->EncryptionMethod() != emProtection;
}

// The id is never ciphered (ReadRecord and ToEntry skip the first four bytes), so it can be read
// straight from a stored entry.
int32_t TTdbBPlusDataFile::IdOf(const uint8_t* Item) const { return ReadLEI32(Item); }

// State is reset before any check, so a failed open leaves FTree null and FLevel at -1; each check
// that fails raises its error number.
int16_t TTdbBPlusDataFile::Open(bool ReadOnly, bool Exclusive, TdwCryptor* Cryptor,
                                int32_t& Capacity, std::u16string& CollationName,
                                TTdbUserTypes& Types, TTdbColumnDefs& ColumnDefs,
                                TTdbCheckDefs& CheckDefs, TTdbKeyDefs& KeyDefs,
                                TTdbForeignKeyDefs& ForeignKeyDefs) {
  // Without a cryptor, an empty local TdwCryptor takes the method setup and decryption calls.
  TdwCryptor none;
  TdwCryptor& cryptor = Cryptor ? *Cryptor : none;
  FCryptor = Cryptor;
  FReadOnly = ReadOnly;
  FLevel = -1;
  FIndexNames.clear();
  FTree.reset();
  try {
    // The default page size lets the header be read before the file's own page size is known.
    FStorage->SetPageSize(kTdbDataFilePageSize);
    FStorage->Open(ReadOnly, Exclusive);
  } catch (const ETdbPMStorageNotFound&) {
    Raise(37);
  } catch (const ETdbPMStorageAccessDenied&) {
    // Denied access raises 37 for a read-only open and 115 otherwise.
    Raise(ReadOnly ? 37 : 115);
  } catch (const ETdbPageManager&) {
    Raise(2);
  }
  FPage = FStorage->CreatePageSite();
  FHeaderPage = FStorage->CreatePageSite();
  int64_t fileSize = 0;
  try {
    fileSize = FStorage->DataSize();
  } catch (const Exception&) {
    Raise(2);
  }

  uint8_t start[kTdbBPlusIndexNamesOffset];
  // The magic is checked on 4 bytes first, so a foreign file (124) is told apart from a truncated
  // one (2).
  if (fileSize < 4) Raise(2);
  ReadHeaderBytes(0, start, 4);
  if (ReadLE32(start) != kTdbBPlusDataFileMagic) Raise(124);
  if (fileSize < kTdbBPlusIndexNamesOffset) Raise(2);
  ReadHeaderBytes(0, start, kTdbBPlusIndexNamesOffset);
  if (ReadLEI16(start + 4) != 6) Raise(134);
  // Must be a power of two within [4096, kTdbBPlusMaxPageSize]; 12288, for instance, fails the (p
  // & (p - 1)) test.
  const int32_t pageSize = ReadLEI32(start + kTreePageSize);
  if (pageSize < 4096 || pageSize > kTdbBPlusMaxPageSize || (pageSize & (pageSize - 1)) != 0)
    Raise(134);
  // The page sites are released before the size changes and created again after it.
  if (pageSize != FStorage->PageSize()) {
    FPage.reset();
    FHeaderPage.reset();
    try {
      FStorage->SetPageSize(pageSize);
    } catch (const Exception&) {
      Raise(2);
    }
    FPage = FStorage->CreatePageSite();
    FHeaderPage = FStorage->CreatePageSite();
  }
  FPageSize = pageSize;

  // The heap header's fixed part, rebuilt from this file's bytes, so that
  // index names and definition are read by the same code.
  if (fileSize < kTdbBPlusDefinitionOffset) Raise(2);
  // A heap-header-shaped buffer: the B+ file's bytes from its index-names offset are copied to the
  // L5 offsets, so ReadL56FixedHeader and the definition reader parse them unchanged; the bytes
  // before kTdbL5IndexNamesOffset stay zero.
  std::vector<uint8_t> fixed(kTdbL5DefinitionOffset, 0);
  ReadHeaderBytes(kTdbBPlusIndexNamesOffset, fixed.data() + kTdbL5IndexNamesOffset,
                  kTdbL5DefinitionOffset - kTdbL5IndexNamesOffset);
  // The method comes from byte 10, where DoNewFile writes it.
  cryptor.SetEncryptionMethod(EncryptionMethodFromByte(start[10]));
  if (!cryptor.Initialize()) Raise(38);
  TTdbStoredHeader h;
  h.Level = 6;
  // d is the stored definition length; it is bounded by the cap and by the bytes after the
  // definition offset before any buffer is sized from it.
  const uint32_t d = ReadL56FixedHeader(fixed.data(), h, FFileName);
  if (d > kMaxDefinitionLength || d > static_cast<uint64_t>(fileSize - kTdbBPlusDefinitionOffset))
    Raise(134);
  std::vector<uint8_t> def(d);
  ReadHeaderBytes(kTdbBPlusDefinitionOffset, def.data(), d);
  cryptor.DecryptBlock(def.data(), d);
  std::u16string password;
  // Engine errors from GetPassword pass unchanged; any other Exception becomes 38.
  try {
    password = cryptor.GetPassword();
  } catch (const ETdbEngine&) {
    throw;
  } catch (const Exception&) {
    Raise(38);
  }
  {
    TTdbHeaderReader r(def.data(), def.size(), 134, FFileName);
    ReadDefinitionStream(r, h, password);
  }
  // The next record id is taken from bytes 6 to 9 of the file, where DoNewFile writes it, and
  // replaces any value the definition stream set.
  h.NextRecordId = ReadLEI32(start + 6);

  // The tree header against the file.
  const int64_t headerEnd = kTdbBPlusDefinitionOffset + int64_t{d};
  // Header pages are the header length rounded up to whole pages: a 5000-byte header on 4096-byte
  // pages takes 2, and the tree's first page is page 2.
  const int64_t headerPages = (headerEnd + pageSize - 1) / pageSize;
  const int32_t pageCount = ReadLEI32(start + kTreePageCount);
  const int32_t height = ReadLEI16(start + kTreeHeight);
  const int32_t root = ReadLEI32(start + kTreeRoot);
  const int32_t items = ReadLEI32(start + kTreeItemCount);
  // The page count must cover the header, the height must be within 0..kMaxHeight, an empty tree
  // (height 0) must count no items, and a non-empty tree's root must be a page of the tree itself.
  if (pageCount < headerPages || height < 0 || height > TTdbBPlusTree::kMaxHeight || items < 0 ||
      (height == 0 && items != 0) || (height > 0 && (root < headerPages || root >= pageCount)))
    Raise(134);
  // Every page the header counts must exist in the file.
  if (int64_t{pageCount} * pageSize > fileSize) Raise(2);

  // Column definitions, with the names repaired.
  const std::u16string tableName = BaseTableName(FFileName);
  // Names are cut to the maximum length, repaired together by RepairNames, and written back by
  // position.
  std::vector<std::u16string> names;
  for (auto& c : h.Columns) {
    c.Name = c.Name.substr(0, kMaxColumnNameLength);
    names.push_back(c.Name);
  }
  RepairNames(names);
  // The record id's index spec and options are stored once in the header and copied into each
  // record-id column; a spec with no record-id column is refused.
  bool hasRecordId = false;
  for (size_t i = 0; i < h.Columns.size(); ++i) {
    TTdbStoredColumn& c = h.Columns[i];
    c.Name = names[i];
    if (c.Type != tctRecordId) continue;
    hasRecordId = true;
    c.IndexSpec = h.RecordIdIndexSpec;
    c.IdOptions = h.RecordIdOptions;
  }
  if (!h.RecordIdIndexSpec.empty() && !hasRecordId) Raise(134);
  TTdbColumnDefs defs;
  // A null definition or a non-engine exception becomes 134; engine errors pass unchanged.
  try {
    for (const auto& c : h.Columns) {
      std::unique_ptr<TTdbColumnDef> cd = MakeColumnDef(c, 6, tableName);
      if (!cd) Raise(134);
      defs.Add(std::move(cd));
    }
  } catch (const ETdbEngine&) {
    throw;
  } catch (const std::exception&) {
    Raise(134);
  }
  // The rebuilt columns must match the stored count and record size exactly.
  if (defs.Count() == 0 || defs.Count() != static_cast<int32_t>(h.Columns.size()) ||
      defs.GetRecordSize() != h.RecordSize)
    Raise(134);
  // The tree sorts by the first four bytes: they must be the record id, and
  // a record must fit the file's pages.
  if (!FirstColumnIsRecordId(defs) || TdbBPlusPageSizeFor(h.RecordSize) == 0 ||
      TdbBPlusPageSizeFor(h.RecordSize) > pageSize)
    Raise(134);

  // FLevel and the record state are set only after every check above has passed.
  FLevel = 6;
  FRecordSize = h.RecordSize;
  FNextRecordId = h.NextRecordId;
  FIndexNames = h.IndexNames;
  FRecordIdPosition = 0;
  FRecordIdName = defs[0]->Name;
  FHeaderPages = static_cast<int32_t>(headerPages);
  // The tree reads its header at kTdbBPlusTreeHeaderOffset and places its pages after the header
  // pages.
  FTree = std::make_unique<TTdbBPlusTree>(FStorage.get(), kTdbBPlusTreeHeaderOffset, &IdLess);
  FTree->SetFirstPage(FHeaderPages);
  try {
    FTree->Open(nullptr);
  } catch (const Exception&) {
    FTree.reset();
    Raise(134);
  }
  // The tree's own page size must agree with the one read from the header, which sized the storage
  // pages.
  if (FTree->PageSize() != pageSize) Raise(134);
  // One record's worth of bytes: FindEntry and the Get*RecordNo calls use it both as search key
  // and as result.
  FTempItem.assign(FRecordSize, 0);

  Capacity = h.Capacity;
  CollationName = h.CollationName;
  Types = std::move(h.Types);
  ColumnDefs = std::move(defs);
  CheckDefs = std::move(h.Checks);
  KeyDefs = std::move(h.Keys);
  ForeignKeyDefs = std::move(h.ForeignKeys);
  if (!Cryptor) FCryptor = nullptr;
  return 0;
}

// Level, a leading record-id column, a non-classic encryption method and a record that fits a page
// are checked, and the whole header is built, before CreateStorage runs, so a definition that
// cannot be stored fails without touching storage.
int16_t TTdbBPlusDataFile::DoNewFile(int16_t Level, TdwCryptor* Cryptor, int32_t Capacity,
                                     const std::u16string& CollationName,
                                     const TTdbUserTypes& Types, const TTdbColumnDefs& ColumnDefs,
                                     const TTdbCheckDefs& CheckDefs, const TTdbKeyDefs& KeyDefs,
                                     const TTdbForeignKeyDefs& ForeignKeyDefs, bool& Created) {
  if (Level != 6) throw ETdbEngine(117, {FFileName, u"B+ data file"});
  if (!FirstColumnIsRecordId(ColumnDefs))
    throw ETdbEngine(117, {FFileName, u"First column must be a record id"});
  TdwCryptor none;
  TdwCryptor& cryptor = Cryptor ? *Cryptor : none;
  const TdwEncryptionMethod method = cryptor.EncryptionMethod();
  if (method == emClassic1 || method == emClassic5)
    throw ETdbEngine(117, {FFileName, u"Classic encryption"});
  if (!cryptor.Initialize()) Raise(186);
  if (ColumnDefs.CheckLimits() < 0) Raise(59);
  const int32_t pageSize = TdbBPlusPageSizeFor(ColumnDefs.GetRecordSize());
  if (pageSize == 0) throw ETdbEngine(117, {FFileName, u"Record size"});
  // A capacity below 1 becomes the default.
  if (Capacity < 1) Capacity = kTdbDefaultCapacity;

  TTdbStoredHeader h;
  h.Level = 6;
  h.Capacity = Capacity;
  h.CollationName = CollationName;
  h.RecordSize = static_cast<uint16_t>(ColumnDefs.GetRecordSize());
  h.ColumnCount = static_cast<uint16_t>(ColumnDefs.Count());
  h.Types = Types;
  h.Checks = CheckDefs;
  h.Keys = KeyDefs;
  h.ForeignKeys = ForeignKeyDefs;
  h.IndexNames = FIndexNames;
  h.NextRecordId = FNextRecordId;
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) h.Columns.push_back(ToStored(*ColumnDefs[i]));
  const TTdbStoredColumn& recordId = h.Columns[0];
  // The first id to hand out is the record-id column's start value, replacing FNextRecordId from
  // above.
  h.NextRecordId = recordId.StartValue;
  h.RecordIdOptions = recordId.IdOptions;
  h.RecordIdIndexSpec = recordId.IndexSpec;

  std::vector<uint8_t> heapHeader;
  int32_t headerPages = 1;
  try {
    // FitToLevel reports what level 6 cannot hold as TTdbUnfitDefinition, turned into 117 with its
    // text.
    FitToLevel(h);
    std::vector<uint8_t> stream = BuildDefinitionStream(h, cryptor.GetPassword());
    // Padded so that the header ends on a page boundary: the tree's pages
    // follow it.
    const int64_t end = kTdbBPlusDefinitionOffset + static_cast<int64_t>(stream.size());
    // Example: a header end of 9000 on 4096-byte pages gives 3 header pages, and the stream is
    // zero-padded so the header fills exactly 12288 bytes.
    headerPages = static_cast<int32_t>((end + pageSize - 1) / pageSize);
    stream.resize(static_cast<size_t>(int64_t{headerPages} * pageSize - kTdbBPlusDefinitionOffset),
                  0);
    // The whole padded stream is encrypted, padding included, matching Open's DecryptBlock over
    // the stored length.
    cryptor.EncryptBlock(stream.data(), stream.size());
    heapHeader = BuildL56Header(h, EncryptionMethodToByte(method), stream);
  } catch (const TTdbUnfitDefinition& u) {
    throw ETdbEngine(117, {FFileName, u.What});
  } catch (const ETdbEngine&) {
    throw;
  } catch (const Exception&) {
    Raise(186);
  }

  CreateStorage(pageSize, Created);
  FReadOnly = false;
  FCryptor = Cryptor;
  FLevel = 6;
  FPageSize = pageSize;
  FRecordSize = h.RecordSize;
  FNextRecordId = h.NextRecordId;
  FIndexNames = h.IndexNames;
  FRecordIdPosition = 0;
  FRecordIdName = ColumnDefs[0]->Name;
  FHeaderPages = headerPages;
  FTempItem.assign(FRecordSize, 0);
  FTree = std::make_unique<TTdbBPlusTree>(FStorage.get(), kTdbBPlusTreeHeaderOffset, &IdLess);
  FTree->SetFirstPage(headerPages);
  try {
    FTree->New(pageSize, nullptr);
  } catch (const Exception&) {
    Raise(3);
  }
  FPage = FStorage->CreatePageSite();
  FHeaderPage = FStorage->CreatePageSite();
  // The 11 bytes Open reads first: magic at 0, level 6 at 4, next record id at 6, encryption byte
  // at 10.
  uint8_t b[11];
  WriteLE32(b, kTdbBPlusDataFileMagic);
  WriteLE16(b + 4, 6);
  WriteLE32(b + 6, static_cast<uint32_t>(h.NextRecordId));
  b[10] = EncryptionMethodToByte(method);
  WriteHeaderBytes(0, b, sizeof b);
  // The inverse of Open's copy: the fixed fields and index names move from the L5 layout's offsets
  // to the B+ offsets.
  WriteHeaderBytes(kTdbBPlusIndexNamesOffset, heapHeader.data() + kTdbL5IndexNamesOffset,
                   static_cast<int64_t>(heapHeader.size()) - kTdbL5IndexNamesOffset);
  // The header pages are the owner's: the tree's first page follows them.
  WriteLE32(b, static_cast<uint32_t>(headerPages));
  WriteHeaderBytes(kTreePageCount, b, 4);
  try {
    FTree->Flush();
  } catch (const Exception&) {
    Raise(3);
  }
  return 0;
}

// Closes the tree and drops the cached entry and cipher buffer before the base class releases the
// storage.
void TTdbBPlusDataFile::Close() {
  FTempId = 0;
  if (FTree) FTree->Close();
  FTree.reset();
  FTempItem.clear();
  FCipherBuffer.clear();
  TTdbDataFile::Close();
}

// Without an open tree there is nothing to empty, and error 3 is reported.
int16_t TTdbBPlusDataFile::Clear() {
  FTempId = 0;
  if (!FTree) return Report(3);
  try {
    FTree->Clear();
  } catch (const Exception&) {
    return Report(3);
  }
  return 0;
}

// Without a tree the base class flushes.
int16_t TTdbBPlusDataFile::Flush() {
  if (!FTree) return TTdbDataFile::Flush();
  try {
    FTree->Flush();
  } catch (const Exception&) {
    return Report(3);
  }
  return 0;
}

// After either undo, Update makes the tree reload what it holds.
void TTdbBPlusDataFile::Undo() {
  FTempId = 0;
  if (FTree)
    FTree->Undo();
  else
    TTdbDataFile::Undo();
  // The tree's page objects may hold pages the undo dropped.
  if (FTree) FTree->Update();
}

// Reloads the tree's state after the file may have changed; read failures give 2 and impossible
// counts 134.
void TTdbBPlusDataFile::Invalidate() {
  FTempId = 0;
  if (!FTree) return;
  try {
    FTree->Update();
  } catch (const Exception&) {
    Raise(2);
  }
  if (FTree->PageCount() < FHeaderPages || FTree->ItemCount() < 0) Raise(134);
}

// A nonzero FTempId equal to RecNo is a cache hit; otherwise the id is written as key, and only an
// entry whose id equals RecNo counts as found.
bool TTdbBPlusDataFile::FindEntry(int32_t RecNo) const {
  if (!FTree) return false;
  if (FTempId == RecNo && RecNo != 0) return true;
  FTempId = 0;
  WriteLE32(FTempItem.data(), static_cast<uint32_t>(RecNo));
  if (FTree->Find(FTempItem.data(), FTempItem.data(), FRecordSize) != 0) return false;
  FTempId = IdOf(FTempItem.data());
  return FTempId == RecNo;
}

// The smallest id; failures go through Report, which needs a non-const object, hence the
// const_cast.
int32_t TTdbBPlusDataFile::GetFirstRecordNo() const {
  if (!FTree) return kTdbRecordNotFound;
  FTempId = 0;
  try {
    if (FTree->FindFirst(FTempItem.data(), FRecordSize) != 0) return kTdbRecordNotFound;
  } catch (const Exception&) {
    return const_cast<TTdbBPlusDataFile*>(this)->Report(2);
  }
  FTempId = IdOf(FTempItem.data());
  return FTempId;
}

int32_t TTdbBPlusDataFile::GetLastRecordNo() const {
  if (!FTree) return kTdbRecordNotFound;
  FTempId = 0;
  try {
    if (FTree->FindLast(FTempItem.data(), FRecordSize) != 0) return kTdbRecordNotFound;
  } catch (const Exception&) {
    return const_cast<TTdbBPlusDataFile*>(this)->Report(2);
  }
  FTempId = IdOf(FTempItem.data());
  return FTempId;
}

// Looks up RecNo + 1 and takes the entry Find lands on; INT32_MAX has no successor and is refused
// before the addition can overflow.
int32_t TTdbBPlusDataFile::GetNextRecordNo(int32_t RecNo) const {
  if (!FTree || RecNo == INT32_MAX) return kTdbRecordNotFound;
  FTempId = 0;
  try {
    WriteLE32(FTempItem.data(), static_cast<uint32_t>(RecNo + 1));
    if (FTree->Find(FTempItem.data(), FTempItem.data(), FRecordSize) != 0)
      return kTdbRecordNotFound;
  } catch (const Exception&) {
    return const_cast<TTdbBPlusDataFile*>(this)->Report(2);
  }
  const int32_t id = IdOf(FTempItem.data());
  // A damaged order must not send a caller round in circles.
  if (id <= RecNo) return const_cast<TTdbBPlusDataFile*>(this)->Report(2);
  FTempId = id;
  return id;
}

// When Find lands on an entry, FindPrev steps before it; when it lands on none, the last entry is
// the one before RecNo. The result must be below RecNo, or error 2.
int32_t TTdbBPlusDataFile::GetPrevRecordNo(int32_t RecNo) const {
  if (!FTree) return kTdbRecordNotFound;
  FTempId = 0;
  try {
    WriteLE32(FTempItem.data(), static_cast<uint32_t>(RecNo));
    const int16_t r = FTree->Find(FTempItem.data(), FTempItem.data(), FRecordSize);
    if (r == 0) {
      if (FTree->FindPrev(FTempItem.data(), FTempItem.data(), FRecordSize) != 0)
        return kTdbRecordNotFound;
    } else if (FTree->FindLast(FTempItem.data(), FRecordSize) != 0) {
      return kTdbRecordNotFound;
    }
  } catch (const Exception&) {
    return const_cast<TTdbBPlusDataFile*>(this)->Report(2);
  }
  const int32_t id = IdOf(FTempItem.data());
  if (id >= RecNo) return const_cast<TTdbBPlusDataFile*>(this)->Report(2);
  FTempId = id;
  return id;
}

// Copies the found entry and deciphers everything after the id in the caller's buffer.
int16_t TTdbBPlusDataFile::ReadRecord(int32_t RecNo, uint8_t* Buffer) {
  if (!FTree) return Report(2);
  try {
    if (!FindEntry(RecNo)) return Report(19, std::u16string());
  } catch (const Exception&) {
    return Report(2);
  }
  std::memcpy(Buffer, FTempItem.data(), FRecordSize);
  if (Ciphered()) FCryptor->DecryptBlock(Buffer + 4, FRecordSize - 4u);
  return 0;
}

// Returns the caller's buffer when records are plain; otherwise a copy in FCipherBuffer with bytes
// after the id encrypted, valid until the next ToEntry or Close.
const uint8_t* TTdbBPlusDataFile::ToEntry(const uint8_t* Buffer) {
  if (!Ciphered()) return Buffer;
  FCipherBuffer.assign(Buffer, Buffer + FRecordSize);
  FCryptor->EncryptBlock(FCipherBuffer.data() + 4, FRecordSize - 4u);
  return FCipherBuffer.data();
}

// The new record's id is read from its first four bytes, must be at least 1 and unused (30, naming
// the record-id column), and is returned on success.
int32_t TTdbBPlusDataFile::InsertRecord(uint8_t* RecBuffer) {
  FTempId = 0;
  if (!FTree || FReadOnly || !CanAppend()) return Report(3);
  const int32_t id = IdOf(RecBuffer);
  if (id < 1) return Report(3);
  try {
    if (FindEntry(id)) return Report(30, FRecordIdName);
    FTempId = 0;
    FTree->Insert(ToEntry(RecBuffer), FRecordSize);
  } catch (const Exception&) {
    return Report(3);
  }
  return id;
}

// The record may take a new id in its first four bytes, provided no other entry has it.
int16_t TTdbBPlusDataFile::WriteRecord(int32_t RecNo, uint8_t* Buffer) {
  FTempId = 0;
  if (!FTree || FReadOnly) return Report(3);
  const int32_t id = IdOf(Buffer);
  if (id < 1) return Report(3);
  try {
    if (!FindEntry(RecNo)) return Report(19, std::u16string());
    if (id != RecNo && FindEntry(id)) return Report(30, FRecordIdName);
    FTempId = 0;
    // FindEntry(id) may have overwritten FTempItem, so RecNo is written again as the key of the
    // entry to replace.
    WriteLE32(FTempItem.data(), static_cast<uint32_t>(RecNo));
    // FTempItem holds the entry's id, all the comparison reads.
    FTree->Replace(FTempItem.data(), ToEntry(Buffer), FRecordSize);
  } catch (const Exception&) {
    return Report(3);
  }
  return 0;
}

// Deletes by id key; an id the tree does not hold gives 19.
int16_t TTdbBPlusDataFile::DeleteRecord(int32_t RecNo) {
  FTempId = 0;
  if (!FTree || FReadOnly) return Report(3);
  try {
    FTempId = 0;
    WriteLE32(FTempItem.data(), static_cast<uint32_t>(RecNo));
    if (!FTree->Delete(FTempItem.data())) return Report(19, std::u16string());
  } catch (const Exception&) {
    return Report(3);
  }
  return 0;
}

// The region starts with a 2-byte count, then one 90-byte slot per name: a 2-byte length and up to
// 44 UTF-16 units. The third name, for example, starts at byte 182.
void TTdbBPlusDataFile::ReadIndexNames() {
  std::vector<uint8_t> region(static_cast<size_t>(kTdbL5IndexNamesLength));
  ReadHeaderBytes(kTdbBPlusIndexNamesOffset, region.data(), static_cast<int64_t>(region.size()));
  const uint16_t n = ReadLE16(region.data());
  if (n > MaxIndexNames(6)) Raise(134);
  std::vector<std::u16string> names;
  for (int i = 0; i < n; ++i) {
    const uint8_t* slot = region.data() + 2 + 90 * i;
    const uint16_t len = ReadLE16(slot);
    if (len > kTdbMaxIndexNameLength) Raise(134);
    std::u16string s(len, u'\0');
    for (int k = 0; k < len; ++k) s[static_cast<size_t>(k)] = ReadLE16(slot + 2 + 2 * k);
    CheckStoredIndexName(s, 6, FFileName);
    names.push_back(std::move(s));
  }
  FIndexNames = std::move(names);
}

// Writes the same layout ReadIndexNames reads: each name padded to 88 bytes, then the region
// zero-filled to its full length.
int16_t TTdbBPlusDataFile::WriteIndexNames() {
  if (FIndexNames.size() > static_cast<size_t>(MaxIndexNames(6)))
    return ReportArgs(117, {FFileName, u"Index names"});
  TTdbHeaderWriter w;
  w.U16(static_cast<uint16_t>(FIndexNames.size()));
  for (const auto& n : FIndexNames) {
    if (n.size() > kTdbMaxIndexNameLength) return ReportArgs(117, {FFileName, u"Index names"});
    w.U16(static_cast<uint16_t>(n.size()));
    w.Units(n);
    w.Zeros(88 - 2 * n.size());
  }
  w.Zeros(static_cast<size_t>(kTdbL5IndexNamesLength) - w.B.size());
  try {
    WriteHeaderBytes(kTdbBPlusIndexNamesOffset, w.B.data(), static_cast<int64_t>(w.B.size()));
  } catch (const ETdbEngine&) {
    return Report(3);
  }
  return 0;
}

// IndexNo counts from 1; a number out of range changes nothing.
void TTdbBPlusDataFile::DeleteIndexName(int32_t IndexNo) {
  if (IndexNo >= 1 && IndexNo <= static_cast<int32_t>(FIndexNames.size()))
    FIndexNames.erase(FIndexNames.begin() + (IndexNo - 1));
}

// Returns an empty string when the file is sound, otherwise a description of the first fault
// found: first from the tree's own walk, then from the leaves' next-leaf chain.
std::u16string TTdbBPlusDataFile::CheckTree() {
  if (!FTree || !FTree->IsOpen()) return u"the tree is not open";
  const int32_t items = FTree->ItemCount();
  int32_t walked = 0, wrong = 0;
  try {
    FTree->Check(walked, wrong);
  } catch (const Exception& e) {
    return e.Message();
  }
  if (wrong > 0) return TdbFormat(u"%d records are not in ascending record-id order", {wrong});
  if (walked != items)
    return TdbFormat(u"the tree holds %d records, its header counts %d", {walked, items});
  const int32_t height = FTree->Height();
  if (height == 0) return u"";
  // The leaves' own chain, which the walk above does not follow.
  const int32_t pageCount = FTree->PageCount();
  const int32_t p = FPageSize;
  auto page = [&](int32_t No, std::vector<uint8_t>& Dest) {
    Dest.resize(static_cast<size_t>(p));
    ReadBytes(int64_t{No} * p, Dest.data(), p);
  };
  try {
    std::vector<uint8_t> buf;
    // Descends height - 1 levels through the first 4 bytes of each inner page, its leftmost child
    // link, to the leftmost leaf.
    int32_t no = FTree->RootPage();
    for (int32_t l = 0; l < height - 1; ++l) {
      page(no, buf);
      no = ReadLEI32(buf.data());
      if (no < FHeaderPages || no >= pageCount) return u"a child link outside the tree";
    }
    int64_t chained = 0;
    int32_t prevId = 0;
    bool first = true;
    // A leaf keeps its next-leaf link at byte 4, its entry count in the last two bytes, its first
    // entry at byte 8 and later entries' offsets in a table growing down from the end (with p
    // 4096: count at 4094, entry 1's offset at 4092). More steps than pages means a loop.
    for (int64_t steps = 0; no != 0; ++steps) {
      if (steps >= pageCount) return u"the next-leaf links form a loop";
      if (no < FHeaderPages || no >= pageCount) return u"a next-leaf link outside the tree";
      page(no, buf);
      const int32_t n = ReadLE16(buf.data() + p - 2);
      if (n > (p - 10) / 2) return u"a leaf entry count beyond the page";
      for (int32_t k = 0; k < n; ++k) {
        const int32_t s = k == 0 ? 8 : ReadLE16(buf.data() + p - 2 - 2 * k);
        // Each entry's 4-byte id must lie between byte 8 and the start of the offset table.
        if (s < 8 || s + 4 > p - 2 - 2 * n) return u"a leaf entry outside the page";
        const int32_t id = ReadLEI32(buf.data() + s);
        if (id < 1) return u"a record id below 1";
        // Ids must rise strictly along the whole chain, across leaf boundaries too.
        if (!first && id <= prevId) return u"the next-leaf links skip or repeat records";
        prevId = id;
        first = false;
      }
      chained += n;
      no = ReadLEI32(buf.data() + 4);
    }
    // The chain must reach exactly as many records as the header counts.
    if (chained != items)
      return TdbFormat(u"the next-leaf links reach %d records, the tree holds %d",
                       {static_cast<int32_t>(chained), items});
  } catch (const Exception& e) {
    return e.Message();
  }
  return u"";
}

}  // namespace tdb
