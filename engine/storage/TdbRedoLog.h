#pragma once
// The transaction log of a table ("<data file>.tra", ".rtr", ".tdbr"): the
// before-images of one session's changes inside a transaction, erased at
// commit, read backwards to undo them at rollback, and read by another
// session to undo the changes of a session that died in a transaction.
//
// Layout: an 8-byte header (0xE0D0C0B0, then 0), then entries appended one
// after the other. Other programs read the same files, so the layout is a
// protocol and never changes.
//
// Thread safety: one object is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/dwFileSystem.h"

namespace tdb {

// DataFileName with its extension replaced by the log's. TableLevel 6 is the
// newest kind; IsRelTable marks a relation table of an older level.
std::u16string RedoLogNameFor(const std::u16string& DataFileName, int16_t TableLevel,
                              bool IsRelTable);

// Pending content of a memo or blob column, by field number.
struct TTdbBlobData {
  int32_t FieldNo = 0;      // 0 or less: a free entry
  std::string AnsiData;     // memo and blob bytes
  std::u16string WideData;  // wide memo text
};
using TTdbBlobDataList = std::vector<TTdbBlobData>;

enum TTdbTableActionKind : uint8_t {
  takInsert = 0,
  takUpdate = 1,
  takDelete = 2,
  takBlob = 3,
  takWideMemo = 4
};

inline constexpr uint32_t kRedoLogTag = 0xE0D0C0B0;
inline constexpr int kRedoLogHeaderSize = 8;

// Before-images of one session's changes inside a transaction.
//
// Entries: kind (1), number (4), data, length (4) = 5 + data length. Update
// and delete carry the record's image before the change, followed by one blob
// entry per given blob or memo field. The log is written unenciphered.
//
// Operations return 0 or a negative stream error; ReadPriorAction returns
// false at the start of the log and on a damaged entry (Damaged() tells).
class TTdbRedoLog {
 public:
  // FileSystem is not owned. TableName is the data file's name.
  TTdbRedoLog(TdwFileSystem* FileSystem, const std::u16string& TableName, int16_t TableLevel,
              bool IsRel, int32_t RecordSize);
  ~TTdbRedoLog();

  int16_t NewFile();  // creates (replacing) an empty log, exclusive
  int16_t Open();     // an existing log; -1 when it is not one; position at its end
  // Writes out held entries, then closes.
  void Close();
  int16_t Erase();  // closes and deletes; held entries are dropped
  // Writes out held entries, then makes every entry durable (before the
  // table's pages that they undo reach the disk): 0, or -3.
  int16_t Sync();

  // With HoldEntries, entries are kept in memory and written in runs: when
  // the held bytes would pass kHoldBytes, and at WriteOut, Sync, Close and
  // before reading back. The owner must call WriteOut before any page the
  // held entries undo is written. Without it (the default) each entry is
  // written when logged.
  static constexpr size_t kHoldBytes = 64 * 1024;
  void SetHoldEntries(bool HoldEntries) { FHoldEntries = HoldEntries; }
  // Writes the held entries to the file (no sync): 0, or a negative stream
  // error, in which case they stay held.
  int16_t WriteOut();

  int16_t LogInsert(int32_t RecordNo);
  int16_t LogUpdate(int32_t RecordNo, const uint8_t* RecBuffer,
                    const TTdbBlobDataList& BlobDataList);
  int16_t LogDelete(int32_t RecordNo, const uint8_t* RecBuffer, const TTdbBlobDataList& BlobData);

  // Steps back to the previous record entry, collecting the blob entries
  // after it. True when one was read: see the FLastAction* fields.
  bool ReadPriorAction();
  bool Damaged() const { return FDamaged; }
  // Reads every entry before the position without undoing anything: true
  // when all of them read back up to the start. The position stays.
  bool CheckEntries();

  const std::u16string& FileName() const { return FFileName; }
  int64_t Position() const { return FPosition; }

  TTdbTableActionKind FLastActionKind = takInsert;
  int32_t FLastActionRecordNo = 0;
  std::vector<uint8_t> FLastActionRecBuffer;  // the before-image, record size
  TTdbBlobDataList FLastActionBlobs;          // indexed by field number

 private:
  int16_t Append(TTdbTableActionKind Kind, int32_t Number, const uint8_t* Data, size_t Length);
  // Room for Length more held bytes: writes out first when they would not fit.
  int16_t MakeRoom(size_t Length);
  int16_t AppendBlobs(const TTdbBlobDataList& Blobs);

  TdwFileSystem* FFileSystem;  // not owned
  std::unique_ptr<TdwFileSystemTdbStream> FLogFile;
  std::u16string FFileName;
  int32_t FRecordSize;
  int64_t FPosition = 0;  // end of the log, held entries included
  bool FDamaged = false;
  bool FHoldEntries = false;
  bool FUnsynced = false;       // written since the last sync
  std::vector<uint8_t> FHeld;   // entries not yet written, ending at FPosition
  std::vector<uint8_t> FEntry;  // one entry, when entries are written at once
};

}  // namespace tdb
