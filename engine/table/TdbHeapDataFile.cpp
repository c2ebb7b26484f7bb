/*
 * Stores a table's records in a page storage as fixed-size slots after a header: record N, counted
 * from 1, lies at FFileOffset + (N-1)*FRecordSize, and FFileSize is the record count, which
 * SaveCount writes to the header while sizing the storage to match. Open checks the header, where
 * levels 5 and up have a fixed part followed by an encrypted definition stream and lower levels
 * name their encryption in a password field, and turns the stored columns into column definitions
 * for the caller. DoNewFile builds such a header for a chosen level and creates the storage.
 * Records are appended and removed only at the end; reads decrypt through FCryptor, and writes
 * encrypt into a separate buffer.
 */
#include "engine/table/TdbHeapDataFile.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbDataFileHeader.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"

namespace tdb {

TTdbHeapDataFile::~TTdbHeapDataFile() = default;

// A negative count counts as zero: header plus all record slots.
int64_t TTdbHeapDataFile::StorageSize() const {
  return FFileOffset + static_cast<int64_t>(std::max(FFileSize, 0)) * FRecordSize;
}

int64_t TTdbHeapDataFile::NextRecordIdOffset() const {
  // Levels 5 and up keep the next record id at a fixed offset; lower levels keep it only when they
  // have a record-id vector, in the 4 bytes just before the records; -1 means there is none.
  if (FLevel >= 5) return kTdbL5NextRecordIdOffset;
  return FHasNextRecordIdField ? FFileOffset - 4 : -1;
}

int64_t TTdbHeapDataFile::CountOffset() const { return RecordCountOffset(); }

int16_t TTdbHeapDataFile::Open(bool ReadOnly, bool Exclusive, TdwCryptor* Cryptor,
                               int32_t& Capacity, std::u16string& CollationName,
                               TTdbUserTypes& Types, TTdbColumnDefs& ColumnDefs,
                               TTdbCheckDefs& CheckDefs, TTdbKeyDefs& KeyDefs,
                               TTdbForeignKeyDefs& ForeignKeyDefs) {
  // Without a caller's cryptor a local one is used to read or build the header, and FCryptor stays
  // null.
  TdwCryptor none;
  TdwCryptor& cryptor = Cryptor ? *Cryptor : none;
  FCryptor = Cryptor;
  FReadOnly = ReadOnly;
  // FLevel stays -1 until every header check has passed.
  FLevel = -1;
  FIndexNames.clear();
  FBerList.clear();

  // Storage errors become engine codes: a missing file 37; denied access 37 when opening
  // read-only, else 115; anything else 2.
  try {
    FStorage->SetPageSize(kTdbDataFilePageSize);
    FStorage->Open(ReadOnly, Exclusive);
  } catch (const ETdbPMStorageNotFound&) {
    Raise(37);
  } catch (const ETdbPMStorageAccessDenied&) {
    Raise(ReadOnly ? 37 : 115);
  } catch (const ETdbPageManager&) {
    Raise(2);
  }
  FPage = FStorage->CreatePageSite();
  FHeaderPage = FStorage->CreatePageSite();
  // The file as this process sees it: when no other client shares the
  // storage, its true length as the storage's open just took it (the
  // storage counts whole tiles).
  int64_t fileSize = FStorage->Size();
  if (FStorage->PageManager().StorageRefCount(FStorage->StorageHdl()) == 1)
    fileSize = std::min(fileSize, FStorage->DataSize());

  uint8_t start[6];
  // A file under 4 bytes is 2 and a wrong magic is 124; levels below 1 or above the maximum are
  // 134, and a valid level below the minimum supported is 124.
  if (fileSize < 4) Raise(2);
  ReadHeaderBytes(0, start, 4);
  if (ReadLE32(start) != kTdbDataFileMagic) Raise(124);
  if (fileSize < 6) Raise(2);
  ReadHeaderBytes(4, start + 4, 2);
  const int16_t level = ReadLEI16(start + 4);
  if (level > kTdbMaxDataFileLevel || level < 1) Raise(134);
  if (level < kTdbMinDataFileLevel) Raise(124);

  TTdbStoredHeader h;
  h.Level = level;
  // Levels 5 and up: the fixed part carries the encryption method byte, and the cryptor is set up
  // from it before the definition stream is decrypted.
  if (level >= 5) {
    if (fileSize < kTdbL5DefinitionOffset) Raise(2);
    std::vector<uint8_t> fixed(kTdbL5DefinitionOffset);
    ReadHeaderBytes(0, fixed.data(), kTdbL5DefinitionOffset);
    cryptor.SetEncryptionMethod(EncryptionMethodFromByte(fixed[kTdbL5MethodOffset]));
    if (!cryptor.Initialize()) Raise(38);
    const uint32_t d = ReadL56FixedHeader(fixed.data(), h, FFileName);
    // No definition comes near 64 MB; a larger length is damage, not a reason to allocate.
    constexpr uint32_t kMaxDefinitionLength = 64u << 20;
    // The length is also checked against the bytes after the fixed part, so the read below stays
    // in the file: with 1000 bytes left, a length of 2000 is 134.
    if (d > kMaxDefinitionLength || d > static_cast<uint64_t>(fileSize - kTdbL5DefinitionOffset))
      Raise(134);
    std::vector<uint8_t> def(d);
    ReadHeaderBytes(kTdbL5DefinitionOffset, def.data(), d);
    cryptor.DecryptBlock(def.data(), d);
    std::u16string password;
    try {
      // Engine errors from GetPassword pass unchanged; any other exception becomes 38.
      password = cryptor.GetPassword();
    } catch (const ETdbEngine&) {
      throw;
    } catch (const Exception&) {
      Raise(38);
    }
    // At level 5 the password goes through ThroughAnsi before the definition stream is read with
    // it.
    if (level == 5) password = ThroughAnsi(password);
    TTdbHeaderReader r(def.data(), def.size(), 134, FFileName);
    ReadDefinitionStream(r, h, password);
    // Records begin directly after the definition area.
    h.HeaderLength = kTdbL5DefinitionOffset + static_cast<int64_t>(d);
  } else {
    // Lower levels read the header straight from the storage through this callback, bounded by
    // fileSize, with error 2 for a read past it.
    TTdbHeaderReader r([this](int64_t Offset, uint8_t* Dest,
                              int64_t Count) { ReadHeaderBytes(Offset, Dest, Count); },
                       0, fileSize, 2, FFileName);
    ReadL24Header(r, h);
    // The password field names the method; the check block verifies the key.
    const std::u16string s = AnsiToWide(h.AnsiPassword);
    auto password = [&]() -> std::u16string {
      try {
        return ThroughAnsi(cryptor.GetPassword());
      } catch (const ETdbEngine&) {
        throw;
      } catch (const Exception&) {
        return std::u16string(1, u'\0');  // matches no stored text
      }
    };
    bool accepted = false;
    // Empty text means no encryption, and one of the three key texts selects that method without a
    // password check; otherwise level 4 uses protection and the text must equal the password,
    // while lower levels try classic1 when possible, then protection against the uppercased
    // password. Stored "SECRET" with password "secret" fails classic1 and matches as protection.
    if (s.empty()) {
      cryptor.SetEncryptionMethod(emNone);
      accepted = true;
    } else if (s == kKeyTextFast || s == kKeyTextBlowfish || s == kKeyTextRijndael) {
      cryptor.SetEncryptionMethod(s == kKeyTextFast       ? emFast
                                  : s == kKeyTextBlowfish ? emBlowfish
                                                          : emRijndael);
      accepted = true;
    } else if (level == 4) {
      cryptor.SetEncryptionMethod(emProtection);
      accepted = s == password();
    } else {
      if (cryptor.CanBeClassic()) {
        cryptor.SetEncryptionMethod(emClassic1);
        accepted = s == password();
      }
      // A protection password may itself contain ';'.
      if (!accepted) {
        cryptor.SetEncryptionMethod(emProtection);
        accepted = s == AnsiToWide(AnsiUpperText(WideToAnsi(password())));
      }
    }
    // A cryptor that will not initialize is also 38.
    if (!accepted || !cryptor.Initialize()) Raise(38);
    // A copy of the 80-byte check block is decrypted; with the right key its bytes 14 hold the
    // record size and bytes 62 (low 15 bits) the column count, and any mismatch is 38.
    if (level == 4) {
      uint8_t b[80];
      std::memcpy(b, h.CheckBlock.data(), 80);
      cryptor.DecryptBlock(b, 80);
      if (ReadLE16(b + 14) != h.RecordSize || (ReadLE16(b + 62) & 0x7FFF) != h.ColumnCount)
        Raise(38);
    }
  }

  // Column definitions, with the names repaired.
  const std::u16string tableName = BaseTableName(FFileName);
  // Up to level 4, types 14 and 15 are dropped and names made plain; at every level names are cut
  // to 40 characters. kept and names stay parallel so RepairNames' results map back by index.
  std::vector<const TTdbStoredColumn*> kept;
  std::vector<std::u16string> names;
  for (auto& c : h.Columns) {
    if (level <= 4 && (c.Type == 14 || c.Type == 15)) continue;
    if (level <= 4) c.Name = PlainIdentifier(c.Name);
    c.Name = c.Name.substr(0, kMaxColumnNameLength);
    kept.push_back(&c);
    names.push_back(c.Name);
  }
  RepairNames(names);
  TTdbColumnDefs defs;
  std::vector<TTdbStoredColumn> keptColumns;
  for (size_t i = 0; i < kept.size(); ++i) {
    TTdbStoredColumn c = *kept[i];
    c.Name = names[i];
    keptColumns.push_back(c);
  }
  bool hasRecordId = false;
  for (auto& c : keptColumns) {
    if (c.Type != tctRecordId) continue;
    hasRecordId = true;
    // Levels 5 and up store the record-id spec as text; lower levels rebuild it from the record-id
    // vector against the kept columns. The vector itself is copied only when the header had one.
    c.IndexSpec = level >= 5 ? h.RecordIdIndexSpec : VectorToSpec(h.RecordIdVector, keptColumns);
    c.IdOptions = h.RecordIdOptions;
    if (h.HasRecordIdVector) c.IndexVector.assign(h.RecordIdVector.begin(), h.RecordIdVector.end());
  }
  // A record-id spec without a RecordId column is damage.
  if (!h.RecordIdIndexSpec.empty() && !hasRecordId) Raise(134);
  // Exceptions other than engine errors while building the definitions are reported as 134.
  try {
    for (const auto& c : keptColumns) {
      std::unique_ptr<TTdbColumnDef> d = MakeColumnDef(c, level, tableName);
      if (!d) Raise(134);
      defs.Add(std::move(d));
    }
  } catch (const ETdbEngine&) {
    throw;
  } catch (const std::exception&) {
    Raise(134);
  }
  // At level 5 and up every stored column must survive; at all levels the recomputed positions
  // must reach the stored record size, so columns of sizes 4, 10 and 8 need a stored size of 22.
  if (defs.Count() != static_cast<int32_t>(h.Columns.size()) && level >= 5) Raise(134);
  if (defs.Count() == 0 || defs.GetRecordSize() != h.RecordSize) Raise(134);
  if (h.RecordCount < 0) Raise(134);

  // Member state is set only once every check has passed.
  FLevel = level;
  FRecordSize = h.RecordSize;
  FFileOffset = h.HeaderLength;
  FFileSize = h.RecordCount;
  FNextRecordId = h.NextRecordId;
  FHasNextRecordIdField = level >= 5 || h.HasRecordIdVector;
  FRecordIdVector = h.RecordIdVector;
  FRecordIdOptions = h.RecordIdOptions;
  FIndexNames = h.IndexNames;
  FBerList = h.Ranges;
  FRecordIdPosition = -1;
  // Byte offset of the first RecordId column, -1 without one.
  if (TTdbColumnDef* rid = defs.FindFirst(tctRecordId)) FRecordIdPosition = rid->Position;

  // A count beyond the slots in the file (a file cut short, or a damaged
  // field) keeps the complete records only. Only a table held exclusively
  // writes the correction back; otherwise the next change saves it, made
  // under the table's write lock.
  const int32_t slots = SlotsIn(fileSize);
  // With a 512-byte header, 100-byte records and an 862-byte file there are 3 slots, so a stored
  // count of 5 is lowered to 3 and FCountLowered stays set until SaveCount succeeds.
  FCountLowered = false;
  if (FFileSize > slots) {
    FFileSize = slots;
    FCountLowered = true;
    if (!ReadOnly && Exclusive && SaveCount() < 0) Raise(3);
  }

  // The caller's definitions are filled only on success, moved out of the parsed header.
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

int16_t TTdbHeapDataFile::DoNewFile(int16_t Level, TdwCryptor* Cryptor, int32_t Capacity,
                                    const std::u16string& CollationName, const TTdbUserTypes& Types,
                                    const TTdbColumnDefs& ColumnDefs,
                                    const TTdbCheckDefs& CheckDefs, const TTdbKeyDefs& KeyDefs,
                                    const TTdbForeignKeyDefs& ForeignKeyDefs, bool& Created) {
  // Checked in order: level range, encryption allowed for the level (strong methods need level 4
  // or higher, classic methods level 3 or lower), cryptor start-up, at least one column, then
  // column and size limits.
  if (Level < kTdbMinDataFileLevel || Level > kTdbMaxDataFileLevel) Raise(134);
  TdwCryptor none;
  TdwCryptor& cryptor = Cryptor ? *Cryptor : none;
  const TdwEncryptionMethod method = cryptor.EncryptionMethod();
  const bool strong =
      method == emClassic5 || method == emFast || method == emBlowfish || method == emRijndael;
  if (Level <= 3 && strong) throw ETdbEngine(117, {FFileName, u"Strong encryption"});
  if (Level >= 4 && (method == emClassic1 || method == emClassic5))
    throw ETdbEngine(117, {FFileName, u"Classic encryption"});
  if (!cryptor.Initialize()) Raise(186);
  if (ColumnDefs.Count() == 0) Raise(134);
  if (ColumnDefs.CheckLimits() < 0) Raise(59);
  // Levels 3 and below always store the default capacity; the collation is kept from level 3 on
  // and user types from level 6 on.
  if (Capacity < 1) Capacity = kTdbDefaultCapacity;

  TTdbStoredHeader h;
  h.Level = Level;
  h.Capacity = Level <= 3 ? kTdbDefaultCapacity : Capacity;
  h.CollationName = Level >= 3 ? CollationName : u"";
  h.RecordSize = static_cast<uint16_t>(ColumnDefs.GetRecordSize());
  h.ColumnCount = static_cast<uint16_t>(ColumnDefs.Count());
  h.Types = Level >= 6 ? Types : TTdbUserTypes{};
  h.Checks = CheckDefs;
  h.Keys = KeyDefs;
  h.ForeignKeys = ForeignKeyDefs;
  h.IndexNames = FIndexNames;
  // The next record id is FNextRecordId unless there is a RecordId column; then only the first
  // such column supplies the start value, options and spec.
  h.NextRecordId = FNextRecordId;
  const TTdbStoredColumn* recordId = nullptr;
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) h.Columns.push_back(ToStored(*ColumnDefs[i]));
  for (const auto& c : h.Columns)
    if (c.Type == tctRecordId && !recordId) recordId = &c;
  if (recordId) {
    h.NextRecordId = recordId->StartValue;
    h.RecordIdOptions = recordId->IdOptions;
    h.RecordIdIndexSpec = recordId->IndexSpec;
  }

  std::vector<uint8_t> header;
  try {
    // FitToLevel's TTdbUnfitDefinition is reported as 117 with its text.
    FitToLevel(h);

    if (Level <= 4) {
      // The password field holds the protection key, the classic1 password (186 when empty) or the
      // method's key text; below level 4 it is uppercased, and it is cut to 10 bytes. Open
      // compares this field when choosing the method.
      std::u16string text;
      switch (cryptor.EncryptionMethod()) {
        case emProtection:
          text = cryptor.Key();
          break;
        case emClassic1:
          text = cryptor.GetPassword();
          if (text.empty()) Raise(186);
          break;
        default:
          text = KeyTextOfMethod(cryptor.EncryptionMethod());
          break;
      }
      std::string a = WideToAnsi(text);
      if (Level <= 3) a = AnsiUpperText(a);
      h.AnsiPassword = a.substr(0, 10);
      if (recordId) {
        h.HasRecordIdVector = true;
        h.RecordIdVector = SpecToVector(*recordId, h.Columns);
      }
      header = BuildL24Header(h, cryptor);
    } else {
      // The definition stream is zero-padded to the area length TdbDefinitionAreaLength gives for
      // its size, then encrypted as a whole before the header is built around it.
      std::vector<uint8_t> stream = BuildDefinitionStream(h, cryptor.GetPassword());
      const int64_t s = static_cast<int64_t>(stream.size());
      const int64_t d = TdbDefinitionAreaLength(s);
      stream.resize(static_cast<size_t>(d), 0);
      cryptor.EncryptBlock(stream.data(), stream.size());
      header = BuildL56Header(h, EncryptionMethodToByte(cryptor.EncryptionMethod()), stream);
    }
  } catch (const TTdbUnfitDefinition& u) {
    throw ETdbEngine(117, {FFileName, u.What});
  } catch (const ETdbEngine&) {
    throw;
  } catch (const Exception&) {
    Raise(186);  // GetPassword refused the key
  }

  // Claim the name atomically: a file another program creates between a
  // check and the create would otherwise be truncated.
  CreateStorage(kTdbDataFilePageSize, Created);
  FPage = FStorage->CreatePageSite();
  FHeaderPage = FStorage->CreatePageSite();
  FReadOnly = false;
  FCryptor = Cryptor;
  FLevel = Level;
  FRecordSize = h.RecordSize;
  // Records start right after the header, and the new file holds none.
  FFileOffset = static_cast<int64_t>(header.size());
  FFileSize = 0;
  FNextRecordId = h.NextRecordId;
  FHasNextRecordIdField = Level >= 5 || h.HasRecordIdVector;
  FRecordIdVector = h.RecordIdVector;
  FIndexNames = h.IndexNames;
  FBerList = h.Ranges;
  FRecordIdOptions = h.RecordIdOptions;
  FRecordIdPosition = -1;
  if (TTdbColumnDef* rid = ColumnDefs.FindFirst(tctRecordId)) FRecordIdPosition = rid->Position;
  WriteHeaderBytes(0, header.data(), static_cast<int64_t>(header.size()));
  // SaveCount writes count 0 and sets the page count to cover just the header.
  if (SaveCount() < 0) Raise(3);
  // The new file is complete on disk before anyone else can open it.
  try {
    FStorage->Flush();
  } catch (const Exception&) {
    Raise(3);
  }
  return 0;
}

void TTdbHeapDataFile::Close() {
  FBerList.clear();
  FFileSize = 0;
  FFileOffset = 0;
  TTdbDataFile::Close();
}

// Whole slots after the header, capped at INT32_MAX; 0 for a zero record size or a file no longer
// than the header.
int32_t TTdbHeapDataFile::SlotsIn(int64_t FileSize) const {
  if (FRecordSize == 0 || FileSize <= FFileOffset) return 0;
  return static_cast<int32_t>(std::min<int64_t>((FileSize - FFileOffset) / FRecordSize, INT32_MAX));
}

int16_t TTdbHeapDataFile::Truncate() {
  // Writes only after Open lowered the count and only to writable storage; otherwise nothing to
  // do.
  if (!FCountLowered || !FStorage || FStorage->ReadOnly()) return 0;
  return SaveCount();
}

int16_t TTdbHeapDataFile::SaveCount() {
  // Pages are rounded up to cover the end of the last record: 4097 bytes with 4096-byte pages need
  // 2.
  const int64_t e = FFileOffset + static_cast<int64_t>(std::max(FFileSize, 0)) * FRecordSize;
  const int64_t pages = (e - 1) / FStorage->PageSize() + 1;
  // A storage counts its pages in 32 bits; a count beyond them is refused
  // before anything is written.
  if (pages > INT32_MAX) return Report(3);
  try {
    uint8_t b[4];
    WriteLE32(b, static_cast<uint32_t>(FFileSize));
    WriteHeaderBytes(CountOffset(), b, 4);
    // The count is written before the page count; on any failure the result is 3 and FCountLowered
    // stays as it was.
    FStorage->SetPageCount(static_cast<int32_t>(pages));
  } catch (const Exception&) {
    return Report(3);
  }
  FCountLowered = false;
  return 0;
}

// Emptying only resets the count and shrinks the storage to the header's pages.
int16_t TTdbHeapDataFile::Clear() {
  FFileSize = 0;
  return SaveCount();
}

// Cached pages are dropped and the count reread from the header; a negative count is 134.
void TTdbHeapDataFile::Invalidate() {
  FStorage->Invalidate();
  uint8_t b[4];
  ReadHeaderBytes(CountOffset(), b, 4);
  const int32_t count = ReadLEI32(b);
  if (count < 0) Raise(134);
  // Another writer's count holds only as far as the file reaches.
  FFileSize = std::min(count, SlotsIn(FStorage->Size()));
}

// Record numbers run from 1 to FFileSize.
int32_t TTdbHeapDataFile::GetFirstRecordNo() const {
  return FFileSize > 0 ? 1 : kTdbRecordNotFound;
}
int32_t TTdbHeapDataFile::GetLastRecordNo() const {
  return FFileSize > 0 ? FFileSize : kTdbRecordNotFound;
}
// RecNo 0 gives the first record when there is one.
int32_t TTdbHeapDataFile::GetNextRecordNo(int32_t RecNo) const {
  return RecNo >= 0 && RecNo < FFileSize ? RecNo + 1 : kTdbRecordNotFound;
}
int32_t TTdbHeapDataFile::GetPrevRecordNo(int32_t RecNo) const {
  return RecNo >= 2 ? RecNo - 1 : kTdbRecordNotFound;
}

int16_t TTdbHeapDataFile::ReadRecord(int32_t RecNo, uint8_t* Buffer) {
  // Numbers below 1, or a file without a page site, give 2; the buffer is decrypted in place
  // whenever a cryptor is set.
  if (RecNo < 1 || !FPage) return Report(2);
  try {
    ReadBytes(FFileOffset + static_cast<int64_t>(RecNo - 1) * FRecordSize, Buffer, FRecordSize);
  } catch (const ETdbEngine&) {
    return Report(2);
  }
  if (FCryptor) FCryptor->DecryptBlock(Buffer, FRecordSize);
  return 0;
}

int16_t TTdbHeapDataFile::WriteRecord(int32_t RecNo, uint8_t* Buffer) {
  if (RecNo < 1 || !FPage) return Report(3);
  const uint8_t* out = Buffer;
  // Only real cipher methods encrypt; none and protection write the record as given.
  if (FCryptor && FCryptor->Encryption() && FCryptor->EncryptionMethod() != emNone &&
      FCryptor->EncryptionMethod() != emProtection) {
    // The caller's buffer stays plain.
    FCipherBuffer.assign(Buffer, Buffer + FRecordSize);
    FCryptor->EncryptBlock(FCipherBuffer.data(), FRecordSize);
    out = FCipherBuffer.data();
  }
  try {
    WriteBytes(FFileOffset + static_cast<int64_t>(RecNo - 1) * FRecordSize, out, FRecordSize);
  } catch (const ETdbEngine&) {
    return Report(3);
  }
  return 0;
}

int32_t TTdbHeapDataFile::InsertRecord(uint8_t* RecBuffer) {
  // The record goes into slot FFileSize+1; if saving the raised count fails, the count is restored
  // so the record is not counted.
  if (!CanAppend()) return Report(3);
  const int16_t r = WriteRecord(FFileSize + 1, RecBuffer);
  if (r < 0) return r;
  ++FFileSize;
  const int16_t s = SaveCount();
  if (s < 0) {
    --FFileSize;
    return s;
  }
  return FFileSize;
}

// The record number is ignored: the last record is always the one removed, and an empty file gives
// 19.
int16_t TTdbHeapDataFile::DeleteRecord(int32_t) {
  if (FFileSize <= 0) return Report(19, std::u16string());
  // The dropped slot is cleared: the rest of its page keeps no trace of the
  // record, so a file whose changes were undone equals the file before them.
  try {
    const std::vector<uint8_t> zero(FRecordSize, 0);
    WriteBytes(FFileOffset + static_cast<int64_t>(FFileSize - 1) * FRecordSize, zero.data(),
               FRecordSize);
  } catch (const Exception&) {
    return Report(3);
  }
  --FFileSize;
  const int16_t s = SaveCount();
  // On a failed count save the record is counted again.
  if (s < 0) ++FFileSize;
  return s;
}

void TTdbHeapDataFile::ReadIndexNames() {
  // The region is a 16-bit count, then per name either a 90-byte slot (level 5 and up: 16-bit
  // length and UTF-16 units) or a 45-byte slot (a length byte and Ansi text). Too many names or an
  // overlong name is 134.
  const int64_t at = IndexNamesOffset();
  std::vector<uint8_t> region(static_cast<size_t>(IndexNamesLength()));
  ReadHeaderBytes(at, region.data(), static_cast<int64_t>(region.size()));
  const uint16_t n = ReadLE16(region.data());
  if (n > MaxIndexNames(FLevel)) Raise(134);
  std::vector<std::u16string> names;
  for (int i = 0; i < n; ++i) {
    if (FLevel >= 5) {
      const uint8_t* slot = region.data() + 2 + 90 * i;
      const uint16_t len = ReadLE16(slot);
      if (len > kTdbMaxIndexNameLength) Raise(134);
      std::u16string s(len, u'\0');
      for (int k = 0; k < len; ++k) s[static_cast<size_t>(k)] = ReadLE16(slot + 2 + 2 * k);
      names.push_back(std::move(s));
    } else {
      const uint8_t* slot = region.data() + 2 + 45 * i;
      if (slot[0] > kTdbMaxIndexNameLength) Raise(134);
      names.push_back(AnsiToWide(std::string(reinterpret_cast<const char*>(slot + 1), slot[0])));
    }
    CheckStoredIndexName(names.back(), FLevel, FFileName);
  }
  FIndexNames = std::move(names);
}

int16_t TTdbHeapDataFile::WriteIndexNames() {
  // Written in the same layout Read uses; too many or overlong names give 117, and the rest of the
  // region is zero-filled so no old names remain.
  const int32_t slots = MaxIndexNames(FLevel);
  if (FIndexNames.size() > static_cast<size_t>(slots))
    return ReportArgs(117, {FFileName, u"Index names"});
  TTdbHeaderWriter w;
  w.U16(static_cast<uint16_t>(FIndexNames.size()));
  for (const auto& n : FIndexNames) {
    if (n.size() > kTdbMaxIndexNameLength) return ReportArgs(117, {FFileName, u"Index names"});
    if (FLevel >= 5) {
      w.U16(static_cast<uint16_t>(n.size()));
      w.Units(n);
      w.Zeros(88 - 2 * n.size());
    } else {
      w.ShortStr(WideToAnsi(n), 44);
    }
  }
  w.Zeros(static_cast<size_t>(IndexNamesLength()) - w.B.size());
  try {
    WriteHeaderBytes(IndexNamesOffset(), w.B.data(), static_cast<int64_t>(w.B.size()));
  } catch (const ETdbEngine&) {
    return Report(3);
  }
  return 0;
}

// IndexNo counts from 1; numbers out of range are ignored, and only the list in memory changes
// until WriteIndexNames.
void TTdbHeapDataFile::DeleteIndexName(int32_t IndexNo) {
  if (IndexNo >= 1 && IndexNo <= static_cast<int32_t>(FIndexNames.size()))
    FIndexNames.erase(FIndexNames.begin() + (IndexNo - 1));
}

}  // namespace tdb
