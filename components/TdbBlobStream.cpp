/*
 * Implements a byte stream over one field's content, held in the dataset's active record buffer,
 * and packs and unpacks a Blob column's header word. The constructor picks the mode. A writer
 * empties the content and starts at position 0, so its first Write lays down the header. A reader
 * parses the header and sets FStartPos behind it. Read, Write and Seek share FPosition, which
 * counts raw content bytes, while Seek reports positions relative to FStartPos. A writer that was
 * opened reports the change again from its destructor.
 */
#include "components/TdbBlobStream.h"

#include <algorithm>
#include <cstring>

#include "components/TdbDataSet.h"

namespace tdb::ds {

int16_t BlobHeaderWord(TTdbBlobFormat Format, bool Embedded) {
  // Example: tbfJPG (6) embedded gives 6*2-1+1 = 12, and not embedded gives 11; tbfUnknown gives 0
  // or -1.
  return static_cast<int16_t>(Format * 2 - 1 + (Embedded ? 1 : 0));
}

void SplitBlobHeaderWord(int16_t Header, TTdbBlobFormat& Format, bool& Embedded) {
  // Reverses BlobHeaderWord: 12 gives 13/2 = 6 and 13 % 2 = 1, so embedded; 11 gives 12/2 = 6 and
  // remainder 0, so linked.
  Format = static_cast<TTdbBlobFormat>((Header + 1) / 2);
  Embedded = (Header + 1) % 2 != 0;
}

TTdbBlobStream::TTdbBlobStream(TTdbDataSet* DataSet, TField* Field, TBlobStreamMode Mode)
    : FDataSet(DataSet), FField(Field) {
  FReadOnly = Mode == TBlobStreamMode::bmRead;
  FBuffer = DataSet->ActiveBuffer();
  if (!FBuffer) return;
  if (!FReadOnly) {
    // Checked before the content goes: a refused writer changes nothing.
    DataSet->CheckFieldWritable(Field, true);
    std::vector<uint8_t>* c = Content();
    if (!c) return;
    c->clear();
    DataSet->BlobContentChanged(FBuffer, Field);
    FEmbedded = true;
    FFormat = tbfUnknown;
    FModified = true;
    FOpened = true;
    return;
  }
  const std::vector<uint8_t>* c = Content();
  if (!c) return;
  FOpened = true;
  if (DataSet->FieldDataType(Field) == dtBlob && c->size() >= 2) {
    SplitBlobHeaderWord(static_cast<int16_t>((*c)[0] | ((*c)[1] << 8)), FFormat, FEmbedded);
    if (FEmbedded) {
      FStartPos = 2;
    } else {
      // The name length is the little-endian word at bytes 2 and 3; for example, n = 5 puts the
      // data at byte 9.
      const int64_t n = c->size() >= 4 ? ((*c)[2] | ((*c)[3] << 8)) : 0;
      // A content cut inside the name has no data.
      FStartPos = std::min<int64_t>(4 + n, static_cast<int64_t>(c->size()));
    }
  }
  FPosition = FStartPos;
}

TTdbBlobStream::~TTdbBlobStream() {
  if (!FOpened || !FModified) return;
  try {
    FDataSet->BlobContentChanged(FBuffer, FField);
    FDataSet->FieldChanged(FField);
  } catch (const std::exception& e) {
    HandleApplicationException(e);
  }
}

std::vector<uint8_t>* TTdbBlobStream::Content() { return FDataSet->BlobContent(FBuffer, FField); }

int64_t TTdbBlobStream::Read(void* Buffer, int64_t Count) {
  if (!FOpened || Count <= 0) return 0;
  const std::vector<uint8_t>* c = Content();
  if (!c) return 0;
  const int64_t size = static_cast<int64_t>(c->size());
  if (FPosition >= size) return 0;
  const int64_t n = std::min(Count, size - FPosition);
  std::memcpy(Buffer, c->data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

std::u16string TTdbBlobStream::ReadWideString(int64_t Count) {
  if (!FOpened || Count <= 0) return {};
  // Reads from byte 0 of the content whatever the position; an odd Count rounds up, so Count 5
  // gives 3 characters, the last holding one byte.
  std::u16string text(static_cast<size_t>((Count + 1) / 2), u'\0');
  const std::vector<uint8_t>* c = Content();
  if (!c) return text;
  const size_t n = std::min(static_cast<size_t>(Count), c->size());
  std::memcpy(text.data(), c->data(), n);
  return text;
}

int64_t TTdbBlobStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (!FOpened) return 0;
  switch (Origin) {
    case TSeekOrigin::soBeginning:
      FPosition = FStartPos + Offset;
      break;
    case TSeekOrigin::soCurrent:
      FPosition += Offset;
      break;
    case TSeekOrigin::soEnd: {
      const std::vector<uint8_t>* c = Content();
      FPosition = (c ? static_cast<int64_t>(c->size()) : 0) + Offset;
      break;
    }
  }
  // With FStartPos 2, Seek(-10, soBeginning) lands on 2 and returns 0.
  FPosition = std::max(FPosition, FStartPos);
  return FPosition - FStartPos;
}

int64_t TTdbBlobStream::Write(const void* Buffer, int64_t Count) {
  if (!FOpened || FReadOnly || Count < 0) return 0;
  std::vector<uint8_t>* c = Content();
  if (!c) return 0;
  // A writer keeps FStartPos at 0, so its first Write on a Blob stores the header word and
  // continues at 2; seeking back to 0 writes the header again.
  if (FPosition == 0 && FDataSet->FieldDataType(FField) == dtBlob) {
    const int16_t h = BlobHeaderWord(FFormat, FEmbedded);
    if (c->size() < 2) c->resize(2);
    (*c)[0] = static_cast<uint8_t>(h & 0xFF);
    (*c)[1] = static_cast<uint8_t>((h >> 8) & 0xFF);
    FPosition = 2;
  }
  // The engine takes contents up to 2 GiB.
  if (FPosition + Count > INT32_MAX) throw EDatabaseError(u"Blob content too large");
  if (static_cast<int64_t>(c->size()) < FPosition + Count)
    c->resize(static_cast<size_t>(FPosition + Count));
  if (Count > 0) std::memcpy(c->data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition += Count;
  FModified = true;
  FField->SetModified(true);
  FDataSet->BlobContentChanged(FBuffer, FField);
  return Count;
}

}  // namespace tdb::ds
