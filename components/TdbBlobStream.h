#pragma once
// The stream over one memo or blob field of a table dataset's current
// record, and the stored form of a Blob column's content.
//
// A Blob content that is not empty begins with a 16-bit little-endian
// header word H = format * 2 - 1 + embedded. An embedded content has its
// data from byte 2 on; one that is not embedded names a linked file: a
// 16-bit length n at byte 2, n 8-bit characters of the name (relative to
// the database's location) from byte 4, data from 4 + n. Memo and wide memo
// contents have no header.
//
// The stream works on the content cached in the record buffer; Post writes
// it to the table. Errors: EDatabaseError when a write stream is opened on a
// read-only field or outside the edit and insert states. Not thread-safe.
#include <cstdint>
#include <string>
#include <vector>

#include "components/DbFields.h"
#include "components/TdbFieldTypes.h"

namespace tdb::ds {

class TTdbDataSet;

enum TTdbBlobFormat : int16_t {
  tbfUnknown,
  tbfBMP,
  tbfPCX,
  tbfWAV,
  tbfWMF,
  tbfGIF,
  tbfJPG,
  tbfPNG,
};

// The header word of a Blob content and its two parts.
int16_t BlobHeaderWord(TTdbBlobFormat Format, bool Embedded);
void SplitBlobHeaderWord(int16_t Header, TTdbBlobFormat& Format, bool& Embedded);
// FileName relative to the folder Base ("..", separators of the platform);
// unchanged when either is relative or they have different roots.
std::u16string RelativeToFolder(const std::u16string& Base, const std::u16string& FileName);

class TTdbBlobStream : public TStream {
 public:
  // Binds to the dataset's current record buffer; without one the stream
  // stays unopened and reads nothing. Any mode but bmRead empties the
  // content and makes the stream a writer (raising first, with nothing
  // changed, when the field may not be written).
  TTdbBlobStream(TTdbDataSet* DataSet, TField* Field, TBlobStreamMode Mode);
  // A writer that was opened announces the field change; an exception from
  // that goes to the application's handler.
  ~TTdbBlobStream() override;

  // Positions count from the first data byte (behind a Blob header and a
  // linked file's name); a position never goes below the content's start.
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Count bytes from the beginning of the content as UTF-16 text
  // ((Count + 1) / 2 characters; what the content lacks stays zero).
  std::u16string ReadWideString(int64_t Count);

  bool Opened() const { return FOpened; }
  TTdbBlobFormat Format() const { return FFormat; }
  bool Embedded() const { return FEmbedded; }

 private:
  std::vector<uint8_t>* Content();

  TTdbDataSet* FDataSet;
  TField* FField;
  const uint8_t* FBuffer = nullptr;
  bool FReadOnly = false;
  bool FOpened = false;
  int64_t FStartPos = 0;
  int64_t FPosition = 0;
  bool FModified = false;
  TTdbBlobFormat FFormat = tbfUnknown;
  bool FEmbedded = true;
};

}  // namespace tdb::ds
