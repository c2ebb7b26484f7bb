/*
 * Writes and reads back the before-images a table logs inside a transaction. Append builds each
 * entry (kind, number, data, trailing length) and either writes it at FPosition at once or, with
 * holding on, collects it in FHeld, whose bytes always end at FPosition. WriteOut, Sync, Close and
 * ReadPriorAction move held bytes to the file first. ReadPriorAction walks the file backwards
 * using each entry's trailing length, gathering blob entries until it meets a record entry, then
 * moves FPosition to that entry's start, so repeated calls step from the newest action to the
 * oldest. CheckEntries makes the same walk and then puts FPosition back.
 */
#include "engine/storage/TdbRedoLog.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/storage/dwBytes.h"

namespace tdb {

namespace {

// Logs are opened for reading and writing with no sharing.
constexpr int32_t kExclusiveReadWrite = kShareExclusive | kOpenReadWrite;
// Highest field number a blob entry may carry when read back; larger numbers count as damage.
constexpr int32_t kMaxBlobFieldNo = 65535;

// Only a dot after the last separator counts as an extension: "d.x/tab" gives "d.x/tab.tra", while
// "tab.dat" gives "tab.tra".
std::u16string ChangeExt(const std::u16string& Name, const char16_t* Ext) {
  const size_t sep = Name.find_last_of(u"/\\");
  const size_t dot = Name.find_last_of(u'.');
  const bool hasExt = dot != std::u16string::npos && (sep == std::u16string::npos || dot > sep);
  return (hasExt ? Name.substr(0, dot) : Name) + Ext;
}

}  // namespace

// Tables of level 6 and above use one extension for every table; below that, relation tables and
// other tables get different ones.
std::u16string RedoLogNameFor(const std::u16string& DataFileName, int16_t TableLevel,
                              bool IsRelTable) {
  if (TableLevel >= 6) return ChangeExt(DataFileName, u".tdbr");
  return ChangeExt(DataFileName, IsRelTable ? u".rtr" : u".tra");
}

// ---------------------------------------------------------------------------
// TTdbRedoLog

TTdbRedoLog::TTdbRedoLog(TdwFileSystem* FileSystem, const std::u16string& TableName,
                         int16_t TableLevel, bool IsRel, int32_t RecordSize)
    : FFileSystem(FileSystem),
      FLogFile(std::make_unique<TdwFileSystemTdbStream>(FileSystem)),
      FFileName(RedoLogNameFor(TableName, TableLevel, IsRel)),
      FRecordSize(std::max(RecordSize, 0)) {
  // The before-image buffer is sized once here, and ReadPriorAction reads update and delete images
  // straight into it; a negative RecordSize counts as 0.
  FLastActionRecBuffer.assign(static_cast<size_t>(FRecordSize), 0);
}

TTdbRedoLog::~TTdbRedoLog() = default;

// The header is the tag followed by four zero bytes, and the position starts right after it; held
// entries meant for the previous file are dropped.
int16_t TTdbRedoLog::NewFile() {
  FHeld.clear();
  const int16_t r = FLogFile->Rewrite(FFileName, kExclusiveReadWrite,
                                      lfrReadUser | lfrWriteUser | lfrReadGroup | lfrWriteGroup);
  if (r < 0) return r;
  uint8_t b[kRedoLogHeaderSize] = {};
  WriteLE32(b, kRedoLogTag);
  const int16_t w = FLogFile->WriteNBytes(0, kRedoLogHeaderSize, b, false);
  if (w < 0) return w;
  FUnsynced = true;
  FPosition = kRedoLogHeaderSize;
  return 0;
}

// The read-back start is the file's whole length, so every entry already in the file is reached; a
// negative size from the stream is passed on as the error.
int16_t TTdbRedoLog::Open() {
  FHeld.clear();
  int16_t r = FLogFile->Reset(FFileName, kExclusiveReadWrite);
  if (r < 0) return r;
  uint8_t b[kRedoLogHeaderSize];
  r = FLogFile->ReadNBytes(0, kRedoLogHeaderSize, b, false);
  if (r < 0) return r;
  if (ReadLE32(b) != kRedoLogTag) return -1;
  const int64_t size = FLogFile->Size();
  if (size < 0) return static_cast<int16_t>(size);
  FPosition = size;
  FDamaged = false;
  return 0;
}

void TTdbRedoLog::Close() {
  // A failed write-out leaves the log short; reading it back stops there.
  WriteOut();
  FHeld.clear();
  FLogFile->Close();
}

// Held bytes occupy the range that ends at FPosition, so they go to FPosition minus their count:
// position 100 with 30 bytes held writes at 70.
int16_t TTdbRedoLog::WriteOut() {
  if (FHeld.empty()) return 0;
  const int64_t at = FPosition - static_cast<int64_t>(FHeld.size());
  const int16_t r =
      FLogFile->WriteNBytes(at, static_cast<int32_t>(FHeld.size()), FHeld.data(), false);
  if (r < 0) return r;
  FHeld.clear();
  FUnsynced = true;
  return 0;
}

// A write-out happens only when the held bytes plus Length would pass kHoldBytes; filling the hold
// exactly still fits.
int16_t TTdbRedoLog::MakeRoom(size_t Length) {
  if (FHeld.size() + Length <= kHoldBytes) return 0;
  return WriteOut();
}

// Every failure returns -3, whatever the stream reported; FUnsynced then stays set, so the next
// Sync tries again.
int16_t TTdbRedoLog::Sync() {
  if (!FHeld.empty() && WriteOut() < 0) return -3;
  if (!FUnsynced) return 0;
  // A failed write closed the stream; what was written before it is synced.
  if (!FLogFile->IsOpen() && FLogFile->Reset(FFileName, kExclusiveReadWrite) < 0) return -3;
  if (!FFileSystem->FlushFile(FLogFile->Handle())) return -3;
  FUnsynced = false;
  return 0;
}

// The stream is closed directly, not through Close, so held entries are never written before the
// file is deleted.
int16_t TTdbRedoLog::Erase() {
  FHeld.clear();
  FLogFile->Close();
  return FLogFile->Erase();
}

// An insert entry is 9 bytes with trailing length 5; an update with a 100-byte record is 109 bytes
// with trailing length 105. The trailing value is the distance from the entry's start to the
// length field, which is what ReadPriorAction steps back by.
int16_t TTdbRedoLog::Append(TTdbTableActionKind Kind, int32_t Number, const uint8_t* Data,
                            size_t Length) {
  // The limit keeps Length + 9 and Length + 5 inside int32 for the length field and the write
  // count.
  if (Length > static_cast<size_t>(INT32_MAX - 16)) return -kStreamWriteFailed;
  const size_t entry = Length + 9;
  // An entry larger than the hold is written by itself, after those held.
  const bool hold = FHoldEntries && entry <= kHoldBytes;
  // A held entry may first push out earlier held ones; a direct entry first writes out everything
  // held, so the file keeps the order of logging.
  if (int16_t r = hold ? MakeRoom(entry) : WriteOut(); r < 0) return r;
  std::vector<uint8_t>& b = hold ? FHeld : FEntry;
  // FEntry is reused for each directly written entry.
  if (!hold) b.clear();
  const size_t at = b.size();
  b.resize(at + entry);
  uint8_t* p = b.data() + at;
  p[0] = Kind;
  WriteLE32(p + 1, static_cast<uint32_t>(Number));
  if (Length > 0) std::memcpy(p + 5, Data, Length);
  WriteLE32(p + 5 + Length, static_cast<uint32_t>(Length + 5));
  if (!hold) {
    const int16_t r = FLogFile->WriteNBytes(FPosition, static_cast<int32_t>(entry), p, false);
    if (r < 0) return r;
    FUnsynced = true;
  }
  // FPosition advances for held entries too, because it counts them.
  FPosition += static_cast<int64_t>(entry);
  return 0;
}

// Each blob entry carries its field number. Non-empty wide text wins over byte data and is stored
// as two little-endian bytes per unit: "ab" becomes 4 bytes, a 13-byte entry. A field with neither
// gives an empty takBlob entry. The loop stops at the first error, leaving earlier entries logged.
int16_t TTdbRedoLog::AppendBlobs(const TTdbBlobDataList& Blobs) {
  for (const TTdbBlobData& blob : Blobs) {
    // Free entries (field number 0 or less) log nothing.
    if (blob.FieldNo <= 0) continue;
    int16_t r;
    if (!blob.WideData.empty()) {
      std::vector<uint8_t> text(blob.WideData.size() * 2);
      for (size_t i = 0; i < blob.WideData.size(); ++i)
        WriteLE16(text.data() + 2 * i, blob.WideData[i]);
      r = Append(takWideMemo, blob.FieldNo, text.data(), text.size());
    } else {
      r = Append(takBlob, blob.FieldNo, reinterpret_cast<const uint8_t*>(blob.AnsiData.data()),
                 blob.AnsiData.size());
    }
    if (r < 0) return r;
  }
  return 0;
}

int16_t TTdbRedoLog::LogInsert(int32_t RecordNo) { return Append(takInsert, RecordNo, nullptr, 0); }

// The record image comes first and its blobs after it, the order ReadPriorAction expects when
// walking back; if the image fails, no blob is logged.
int16_t TTdbRedoLog::LogUpdate(int32_t RecordNo, const uint8_t* RecBuffer,
                               const TTdbBlobDataList& BlobDataList) {
  const int16_t r = Append(takUpdate, RecordNo, RecBuffer, static_cast<size_t>(FRecordSize));
  return r < 0 ? r : AppendBlobs(BlobDataList);
}

int16_t TTdbRedoLog::LogDelete(int32_t RecordNo, const uint8_t* RecBuffer,
                               const TTdbBlobDataList& BlobData) {
  const int16_t r = Append(takDelete, RecordNo, RecBuffer, static_cast<size_t>(FRecordSize));
  return r < 0 ? r : AppendBlobs(BlobData);
}

// Worked through: entries insert(7), then update(3) with a blob for field 2. The first call meets
// the blob, stores it at FLastActionBlobs[2], steps back and reads the update: kind update, record
// 3, image in FLastActionRecBuffer, FPosition at the update's start. The second call returns the
// insert with no blobs. The third reaches the header and returns false with Damaged() false. On
// damage FPosition stays where the call began.
bool TTdbRedoLog::ReadPriorAction() {
  FLastActionBlobs.clear();
  FDamaged = false;
  // Entries still held are read back from the file like the rest.
  if (WriteOut() < 0) {
    FDamaged = true;
    return false;
  }
  int64_t pos = FPosition;
  auto damaged = [this]() {
    FDamaged = true;
    return false;
  };
  for (;;) {
    // Blob entries follow the record entry they belong to: alone at the
    // start they are damage.
    if (pos <= kRedoLogHeaderSize) return FLastActionBlobs.empty() ? false : damaged();
    // Any entry needs at least 9 bytes after the header.
    if (pos < kRedoLogHeaderSize + 9) return damaged();
    uint8_t b[5];
    if (FLogFile->ReadNBytes(pos - 4, 4, b, false) != 0) return damaged();
    // A length below 1 is the header's zero: other programs end their undo
    // there, and a log another program left must undo the same.
    const int32_t len = ReadLEI32(b);
    if (len < 1) return FLastActionBlobs.empty() ? false : damaged();
    // A length under 5 cannot hold kind and number, and one reaching back into the header cannot
    // belong to an entry that starts after it.
    if (len < 5 || len > pos - 4 - kRedoLogHeaderSize) return damaged();
    // start is the kind byte: the length field sits at pos − 4 and counts the 5 bytes of kind and
    // number plus the data.
    const int64_t start = pos - 4 - len;
    if (FLogFile->ReadNBytes(start, 5, b, false) != 0) return damaged();
    const uint8_t kind = b[0];
    const int32_t number = ReadLEI32(b + 1);
    const int32_t dataLen = len - 5;
    switch (kind) {
      case takInsert:
        if (dataLen != 0) return damaged();
        break;
      case takUpdate:
      case takDelete:
        // Images must have exactly this log's record size.
        if (dataLen != FRecordSize) return damaged();
        if (dataLen > 0 &&
            FLogFile->ReadNBytes(start + 5, dataLen, FLastActionRecBuffer.data(), false) != 0)
          return damaged();
        break;
      case takBlob:
      case takWideMemo: {
        // Field numbers index FLastActionBlobs, so they are bounded before the resize below.
        if (number < 1 || number > kMaxBlobFieldNo) return damaged();
        if (kind == takWideMemo && dataLen % 2 != 0) return damaged();
        std::vector<uint8_t> data(static_cast<size_t>(dataLen));
        if (dataLen > 0 && FLogFile->ReadNBytes(start + 5, dataLen, data.data(), false) != 0)
          return damaged();
        // When one action logged a field twice, the entry nearer the record entry is read last and
        // wins.
        if (FLastActionBlobs.size() <= static_cast<size_t>(number))
          FLastActionBlobs.resize(static_cast<size_t>(number) + 1);
        TTdbBlobData& blob = FLastActionBlobs[static_cast<size_t>(number)];
        blob = TTdbBlobData{};
        blob.FieldNo = number;
        if (kind == takBlob) {
          blob.AnsiData.assign(data.begin(), data.end());
        } else {
          blob.WideData.resize(data.size() / 2);
          for (size_t i = 0; i < blob.WideData.size(); ++i)
            blob.WideData[i] = static_cast<char16_t>(ReadLE16(data.data() + 2 * i));
        }
        // pos moves back, but FPosition moves only once a record entry completes the action.
        pos = start;
        continue;
      }
      default:
        return damaged();
    }
    FLastActionKind = static_cast<TTdbTableActionKind>(kind);
    FLastActionRecordNo = number;
    FPosition = start;
    return true;
  }
}

// Each action before the position is read back and discarded; FLastActionBlobs is cleared
// afterwards, while the other FLastAction fields keep the oldest action read.
bool TTdbRedoLog::CheckEntries() {
  const int64_t end = FPosition;
  while (ReadPriorAction()) {
  }
  const bool whole = !FDamaged;
  FPosition = end;
  FLastActionBlobs.clear();
  return whole;
}

}  // namespace tdb
