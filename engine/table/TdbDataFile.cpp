/*
 * Reads and writes a table's data file through a paged client storage, checks index names stored
 * in such files, and reads a file's level and record count without opening it as a table. Where
 * header fields such as the index names and the record count sit depends on the file's level
 * (FLevel). Byte transfers go through two page sites: FPage for data and FHeaderPage for header
 * fields, so a header access does not unbind the data page. Failures either throw ETdbEngine or
 * come back as negative codes, recorded on FServices when one is present.
 */
#include "engine/table/TdbDataFile.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"

namespace tdb {

// Fits IndexNamesLength: 15 name slots up to level 3, 50 after.
int32_t MaxIndexNames(int16_t Level) { return Level <= 3 ? 15 : 50; }

namespace {

// Only ASCII letters change; any other character is returned as it is.
char16_t Upper(char16_t C) { return C >= u'a' && C <= u'z' ? static_cast<char16_t>(C - 32) : C; }

// CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9, before the first dot and
// without regard to case: such a name opens a device, not a file.
bool IsDeviceName(const std::u16string& Name) {
  // With no dot, find gives npos and the whole name is kept; trailing spaces are then dropped, so
  // "con .txt" gives "CON".
  std::u16string base = Name.substr(0, Name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  for (auto& c : base) c = Upper(c);
  if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL") return true;
  // "com1.dat" gives "COM1" and matches; "COM0" and "COM10" do not.
  return base.size() == 4 && (base.starts_with(u"COM") || base.starts_with(u"LPT")) &&
         base[3] >= u'1' && base[3] <= u'9';
}

// Name as a message may show it: controls as \xNN.
std::u16string Shown(const std::u16string& Name) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string s;
  for (const char16_t c : Name) {
    // Only characters below 0x20 and DEL are escaped, so two hex digits always suffice: a line
    // feed becomes "\x0A".
    if (c >= 0x20 && c != 0x7F) {
      s += c;
    } else {
      s += u"\\x";
      s += kHex[(c >> 4) & 15];
      s += kHex[c & 15];
    }
  }
  return s;
}

}  // namespace

// Gives the first fault in the order checked, or null when there is none; an empty name passes
// every check.
const char16_t* StoredIndexNameFault(const std::u16string& Name, int16_t Level) {
  for (const char16_t c : Name)
    if (c == u'/' || c == u'\\') return u"holds a path separator";
  if (Name.find(u':') != std::u16string::npos) return u"names a drive or stream";
  if (Name.find(u"..") != std::u16string::npos) return u"holds \"..\"";
  for (const char16_t c : Name)
    if (c < 0x20 || c == 0x7F || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' ||
        c == u'*')
      return u"holds a character no file name may hold";
  // Device names count as a fault only at level 3 and below.
  if (Level <= 3 && !Name.empty() && IsDeviceName(Name)) return u"names a device";
  return nullptr;
}

void CheckStoredIndexName(const std::u16string& Name, int16_t Level,
                          const std::u16string& FileName) {
  const char16_t* fault = StoredIndexNameFault(Name, Level);
  if (!fault) return;
  // Read from a file the engine did not write: never followed outside the folder.
  throw ETdbEngine::WithMessage(134, FormatEngineMessage(134, {}) + u": the index name \"" +
                                         Shown(Name) + u"\" in \"" + FileName + u"\" " + fault);
}

// Reads at most 14 header bytes. Returns 0, or -37 when the file cannot be opened, -2 when too few
// bytes were read, -124 for a wrong magic or a level below the minimum, and -134 for a level out
// of range. On any failure Level stays -1 and RecordCount stays 0.
int16_t ReadTableRecordCount(TdwFileSystem& FileSystem, const std::u16string& FileName,
                             int16_t& Level, int32_t& RecordCount) {
  Level = -1;
  RecordCount = 0;
  const int32_t h = FileSystem.OpenFile(FileName, kOpenRead | kShareDenyNone);
  if (!TdwFileSystem::IsValidHandle(h)) return -37;
  uint8_t b[14] = {};
  const int32_t n = FileSystem.FileRead(h, 0, b, sizeof b);
  FileSystem.CloseFile(h);
  if (n < 4) return -2;
  if (ReadLE32(b) != kTdbDataFileMagic) return -124;
  if (n < 6) return -2;
  const int16_t level = ReadLEI16(b + 4);
  if (level > kTdbMaxDataFileLevel || level < 1) return -134;
  if (level < kTdbMinDataFileLevel) return -124;
  // Level 4 reads the count at offset 10 and needs 14 bytes; level 2 reads it at 6 and needs 10.
  const int32_t at = level >= 5 ? kTdbL5CountOffset : level >= 3 ? 10 : 6;
  if (n < at + 4) return -2;
  Level = level;
  RecordCount = ReadLEI32(b + at);
  return 0;
}

TTdbDataFile::TTdbDataFile(TTdbLastErrorRecord* Services, TdwFileSystem* FileSystem,
                           std::u16string FileName, int16_t ClientHdl)
    : FServices(Services),
      FFileSystem(FileSystem),
      FFileName(std::move(FileName)),
      FStorage(std::make_unique<TTdbClientStorage>(FileSystem, FFileName, ClientHdl)) {}

TTdbDataFile::~TTdbDataFile() {
  FPage.reset();
  FHeaderPage.reset();
}

// Needs both a known level and open storage; Close resets the level to -1.
bool TTdbDataFile::IsOpen() const { return FLevel >= 0 && FStorage->IsOpen(); }

// Level 5 and any level not listed use the level-5 layout.
int64_t TTdbDataFile::IndexNamesOffset() const {
  switch (FLevel) {
    case 2:
      return 14;
    case 3:
      return 18;
    case 4:
      return 22;
    default:
      return kTdbL5IndexNamesOffset;
  }
}

int32_t TTdbDataFile::IndexNamesLength() const {
  // Two bytes plus 45 per name slot: 677 bytes up to level 3 and 2252 at level 4.
  if (FLevel <= 3) return 2 + 15 * 45;
  if (FLevel == 4) return 2 + 50 * 45;
  return kTdbL5IndexNamesLength;
}

int64_t TTdbDataFile::RecordCountOffset() const {
  return FLevel >= 5 ? kTdbL5CountOffset : FLevel >= 3 ? 10 : 6;
}

// Drops the cached names and both page sites before closing the storage.
void TTdbDataFile::Close() {
  FIndexNames.clear();
  FPage.reset();
  FHeaderPage.reset();
  if (FStorage->IsOpen()) FStorage->Close();
  FLevel = -1;
}

int16_t TTdbDataFile::Truncate() { return 0; }

// A storage exception becomes reason 3, reported against the file name.
int16_t TTdbDataFile::Flush() {
  try {
    FStorage->Flush();
  } catch (const Exception&) {
    return Report(3);
  }
  return 0;
}

void TTdbDataFile::Undo() { FStorage->Undo(); }

void TTdbDataFile::UpdateDir() { FStorage->UpdateDir(); }

int32_t TTdbDataFile::ReadNextRecordId() {
  const int64_t at = NextRecordIdOffset();
  // A negative offset means the level keeps no counter: reads give 0, and WriteNextRecordId does
  // nothing.
  if (at < 0) return 0;
  uint8_t b[4];
  ReadHeaderBytes(at, b, 4);
  return ReadLEI32(b);
}

void TTdbDataFile::WriteNextRecordId(int32_t RecordId) {
  const int64_t at = NextRecordIdOffset();
  if (at < 0) return;
  uint8_t b[4];
  WriteLE32(b, static_cast<uint32_t>(RecordId));
  WriteHeaderBytes(at, b, 4);
}

int32_t TTdbDataFile::ObtainNewRecordId() {
  const int32_t id = ReadNextRecordId();
  // The increment is done unsigned, so 0x7FFFFFFF wraps to INT32_MIN without signed overflow.
  WriteNextRecordId(static_cast<int32_t>(static_cast<uint32_t>(id) + 1));
  return id;
}

void TTdbDataFile::RevokeRecordId(int32_t RecordId) {
  // Only the id obtained last can be given back. After obtaining 41 the counter holds 42, so
  // revoking 41 sets it to 41 again; revoking an older id leaves the counter alone.
  if (ReadNextRecordId() == static_cast<int32_t>(static_cast<uint32_t>(RecordId) + 1))
    WriteNextRecordId(RecordId);
}

int16_t TTdbDataFile::Report(int16_t Reason) { return Report(Reason, FFileName); }

int16_t TTdbDataFile::Report(int16_t Reason, const std::u16string& Argument) {
  // With no services the reason comes back negated: 3 gives -3.
  if (FServices) return FServices->SetLastError(Reason, Argument);
  return static_cast<int16_t>(-Reason);
}

int16_t TTdbDataFile::ReportArgs(int16_t Reason, const std::vector<std::u16string>& Arguments) {
  if (!FServices) return static_cast<int16_t>(-Reason);
  TdbFmtArgs args;
  for (const auto& a : Arguments) args.emplace_back(a);
  return FServices->SetLastError(Reason, args);
}

void TTdbDataFile::Raise(int16_t Reason) { throw ETdbEngine(Reason, FFileName); }

// Splits the range at page boundaries. With 4096-byte pages, Offset 4000 and Count 200 give 96
// bytes in page 0, then 104 bytes from the start of page 1. A site already bound to the page is
// reused.
void TTdbDataFile::Transfer(TTdbStoragePageSite& Site, int64_t Offset, uint8_t* Data, int64_t Count,
                            bool Write) {
  const int64_t p = FStorage->PageSize();
  while (Count > 0) {
    const int64_t pageNo = Offset / p;
    const int32_t inPage = static_cast<int32_t>(Offset % p);
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(Count, p - inPage));
    if (pageNo > INT32_MAX) throw ETdbPageManager(u"Offset beyond the largest page");
    const int32_t page = static_cast<int32_t>(pageNo);
    if (Write) {
      // Pages beyond the end start zero-filled instead of being read. A site
      // still bound to a page that a shrinking flush cut off must be bound
      // again so that it may create it.
      if (!Site.IsBound() || Site.PageNo() != page || pageNo * p >= FStorage->Size())
        Site.InitPage(page);
      Site.CopyFrom(Data, 0, inPage, n);
    } else {
      // A read loads the page only when the site holds a different one.
      if (!Site.IsBound() || Site.PageNo() != page) Site.LoadPage(page);
      Site.CopyTo(inPage, Data, 0, n);
    }
    Offset += n;
    Data += n;
    Count -= n;
  }
}

void TTdbDataFile::ReadBytes(int64_t Offset, void* Dest, int64_t Count) {
  // A read must end within the current storage size. Writes have no such bound, so they may grow
  // the file.
  if (!FPage || Offset < 0 || Count < 0 || Offset + Count > FStorage->Size()) Raise(2);
  try {
    Transfer(*FPage, Offset, static_cast<uint8_t*>(Dest), Count, false);
  } catch (const ETdbPageManager&) {
    Raise(2);
  }
}

void TTdbDataFile::WriteBytes(int64_t Offset, const void* Source, int64_t Count) {
  // A write is also refused when the file is read-only.
  if (!FPage || Offset < 0 || Count < 0 || FReadOnly) Raise(3);
  try {
    Transfer(*FPage, Offset, static_cast<uint8_t*>(const_cast<void*>(Source)), Count, true);
  } catch (const ETdbPageManager&) {
    Raise(3);
  }
}

// Header fields use their own site, so moving between header and data does not reload the other
// site's page.
void TTdbDataFile::ReadHeaderBytes(int64_t Offset, void* Dest, int64_t Count) {
  if (!FHeaderPage || Offset < 0 || Count < 0 || Offset + Count > FStorage->Size()) Raise(2);
  try {
    Transfer(*FHeaderPage, Offset, static_cast<uint8_t*>(Dest), Count, false);
  } catch (const ETdbPageManager&) {
    Raise(2);
  }
}

void TTdbDataFile::WriteHeaderBytes(int64_t Offset, const void* Source, int64_t Count) {
  if (!FHeaderPage || Offset < 0 || Count < 0 || FReadOnly) Raise(3);
  try {
    Transfer(*FHeaderPage, Offset, static_cast<uint8_t*>(const_cast<void*>(Source)), Count, true);
  } catch (const ETdbPageManager&) {
    Raise(3);
  }
}

int16_t TTdbDataFile::NewFile(int16_t Level, TdwCryptor* Cryptor, int32_t Capacity,
                              const std::u16string& CollationName, const TTdbUserTypes& Types,
                              const TTdbColumnDefs& ColumnDefs, const TTdbCheckDefs& CheckDefs,
                              const TTdbKeyDefs& KeyDefs,
                              const TTdbForeignKeyDefs& ForeignKeyDefs) {
  // The open file is a table in use: creating over it would destroy it.
  if (IsOpen() || FStorage->IsOpen()) return Report(35);
  // Set through DoNewFile by CreateStorage, once the file exists on disk.
  bool created = false;
  // Only a file this very call created is removed again.
  auto discard = [this, &created]() {
    if (!created) return;
    // Pending storage changes are undone before closing, so nothing is written to a file that is
    // about to be deleted.
    FStorage->Undo();
    Close();
    FFileSystem->DeleteFile(FFileName);
  };
  try {
    return DoNewFile(Level, Cryptor, Capacity, CollationName, Types, ColumnDefs, CheckDefs, KeyDefs,
                     ForeignKeyDefs, created);
  } catch (const ETdbEngine& e) {
    discard();
    if (FServices) FServices->SetLastError(e);
    // The engine error is recorded as it is, and its code is returned negated.
    return static_cast<int16_t>(-e.FCode);
  } catch (const std::exception&) {
    discard();
    return Report(3);
  }
}

void TTdbDataFile::CreateStorage(int32_t PageSize, bool& Created) {
  // 1 means the file was created. 0 raises 72 and any other result raises 3. Raise throws, so no
  // case falls through.
  switch (FFileSystem->CreateNewFile(FFileName, nullptr, 0)) {
    case 1:
      break;
    case 0:
      Raise(72);
    default:
      Raise(3);
  }
  // Set before the storage is set up, so a failure in SetPageSize or NewStorage still lets NewFile
  // delete the file.
  Created = true;
  try {
    FStorage->SetPageSize(PageSize);
    FStorage->NewStorage();
  } catch (const Exception&) {
    Raise(3);
  }
}

}  // namespace tdb
