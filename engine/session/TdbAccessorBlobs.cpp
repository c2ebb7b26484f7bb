// Memo and blob contents of an accessor: whole values, pending contents
// written with the record, and chunked transfers. The contract is in TdbAccessor.h.
#include "engine/session/TdbAccessor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/session/TdbAccessorParts.h"
#include "engine/storage/dwBytes.h"

namespace tdb {

using accessor_parts::IsContentColumn;
using accessor_parts::TReadLock;

// ---------------------------------------------------------------------------
// Memo and blob contents

int16_t TTdbAccessor::CheckBlobField(int16_t FieldNo, int16_t& ColumnType) {
  // Looks up the column and reports its type through ColumnType, using tctNull when the field has
  // no column definition, so that an unknown field fails the content-column check the same way a
  // non-content column does.
  const TTdbColumnDef* c = FRelation->GetColumnDef(FieldNo);
  ColumnType = c ? c->ColumnType() : tctNull;
  if (!IsContentColumn(ColumnType)) return Fail(168, FRelation->GetFieldName(FieldNo));
  return 0;
}

// Linear search over pending entries; freed entries carry FieldNo 0, so they never match a real
// field number.
TTdbAccessor::TPendingBlob* TTdbAccessor::FindPending(int16_t FieldNo) {
  for (TPendingBlob& p : FPendingBlobs)
    if (p.Data.FieldNo == FieldNo) return &p;
  return nullptr;
}

// Reuses the first slot freed by FreeEntry (FieldNo 0 or less) before growing the list, and resets
// both text parts so no earlier content leaks into the new entry.
TTdbAccessor::TPendingBlob& TTdbAccessor::NewPending(int16_t FieldNo) {
  TPendingBlob* slot = nullptr;
  for (TPendingBlob& p : FPendingBlobs)
    if (p.Data.FieldNo <= 0) {
      slot = &p;
      break;
    }
  if (!slot) slot = &FPendingBlobs.emplace_back();
  slot->Data.FieldNo = FieldNo;
  slot->Data.AnsiData.clear();
  slot->Data.WideData.clear();
  slot->Transient = false;
  return *slot;
}

namespace {
// Marks the slot free for NewPending and releases the buffer memory, since large memo or blob
// contents would otherwise stay allocated in a reused slot.
void FreeEntry(TTdbBlobData& D) {
  D.FieldNo = 0;
  D.AnsiData.clear();
  D.AnsiData.shrink_to_fit();
  D.WideData.clear();
  D.WideData.shrink_to_fit();
}
}  // namespace

// Drops every pending entry and ends any open chunked transfer, because a transfer only refers to
// its entry by field number.
void TTdbAccessor::ClearPending() {
  FPendingBlobs.clear();
  FBlobTransferFieldNo = 0;
}

// Freed slots and transient entries are left out: transient ones are copies read from the stored
// record for a chunked read, not contents to be written.
TTdbBlobDataList TTdbAccessor::PendingList() const {
  TTdbBlobDataList out;
  for (const TPendingBlob& p : FPendingBlobs)
    if (p.Data.FieldNo > 0 && !p.Transient) out.push_back(p.Data);
  return out;
}

// Fills Entry from the current record; a zero return with Entry left empty means no value is
// stored.
int16_t TTdbAccessor::ReadContent(int16_t FieldNo, TPendingBlob& Entry) {
  int16_t type;
  if (int16_t r = CheckBlobField(FieldNo, type); r < 0) return r;
  TReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  const uint8_t* p = GetRecordPtr();
  // With no record pointer, the negated last error code of the relation is returned, or -19 when
  // the relation has no last error.
  if (!p) return FRelation->LastError() ? -FRelation->LastError()->FLastErrorCode : -19;
  if (FRelation->GetBlockIdx(p, FieldNo) == 0) return 0;  // no value stored
  // Memo and blob columns read into AnsiData; any other content column is read as wide text into
  // WideData.
  switch (type) {
    case tctMemo:
      return FRelation->ReadMemoString(p, FieldNo, Entry.Data.AnsiData);
    case tctBlob:
      return FRelation->ReadBlobData(p, FieldNo, Entry.Data.AnsiData);
    default:
      return FRelation->ReadBlobDataWide(p, FieldNo, Entry.Data.WideData);
  }
}

namespace {
// The type word and the size after it of a content of column type T.
void ContentShape(int16_t T, const TTdbBlobData& D, int32_t& Type, int32_t& Size) {
  // Wide memo sizes count bytes, two per character. A blob keeps its type word in the first two
  // bytes, little-endian, so a 10-byte blob reports the type from bytes 0 and 1 and a size of 8; a
  // blob shorter than two bytes has size 0 and type 0.
  Type = 0;
  if (T == tctWideMemo) {
    Size = static_cast<int32_t>(D.WideData.size() * 2);
  } else if (T == tctBlob) {
    if (D.AnsiData.size() < 2) {
      Size = 0;
    } else {
      Type = ReadLE16(reinterpret_cast<const uint8_t*>(D.AnsiData.data()));
      Size = static_cast<int32_t>(D.AnsiData.size() - 2);
    }
  } else {
    Size = static_cast<int32_t>(D.AnsiData.size());
  }
}
}  // namespace

// Ends any read transfer first, then serves a pending content if the field has one, so a read sees
// values not yet written; otherwise the stored value is read into a transient entry. Returns the
// content size in bytes, 0 when empty, or a negative error.
int32_t TTdbAccessor::InitGetBlob(int16_t FieldNo, int32_t& BlobType) {
  BlobType = 0;
  int16_t type;
  if (int16_t r = CheckBlobField(FieldNo, type); r < 0) return r;
  DoneGetBlob();
  TPendingBlob* p = FindPending(FieldNo);
  if (!p) {
    TPendingBlob read;
    read.Data.FieldNo = FieldNo;
    read.Transient = true;
    // The read goes into a local entry first, so a failed read leaves no slot behind.
    if (int16_t r = ReadContent(FieldNo, read); r < 0) return r;
    TPendingBlob& slot = NewPending(FieldNo);
    slot = std::move(read);
    p = &slot;
  }
  int32_t size;
  ContentShape(type, p->Data, BlobType, size);
  if (size < 1) {
    // Nothing to transfer; a pending empty content stays (it clears the value).
    if (p->Transient) FreeEntry(p->Data);
    return 0;
  }
  // Only a non-empty content opens a transfer; GetBlobChunk and DoneGetBlob find the entry again
  // by this field number.
  FBlobTransferFieldNo = FieldNo;
  FBlobTransferWriting = false;
  FBlobTransferTransient = p->Transient;
  return size;
}

// Start and the result count content bytes after any blob type word. Returns 0 with no open read
// transfer or out of range; the last chunk is cut to what remains, e.g. total 10, Start 8, Size 4
// copies 2.
int32_t TTdbAccessor::GetBlobChunk(int32_t Start, int32_t Size, uint8_t* Buffer) {
  if (FBlobTransferFieldNo == 0 || FBlobTransferWriting) return 0;
  TPendingBlob* p = FindPending(FBlobTransferFieldNo);
  int16_t type;
  if (!p || CheckBlobField(FBlobTransferFieldNo, type) < 0) return 0;
  int32_t blobType, total;
  ContentShape(type, p->Data, blobType, total);
  if (Start < 0 || Size < 1 || Start >= total) return 0;
  const int32_t n = std::min(Size, total - Start);
  if (type == tctWideMemo) {
    for (int32_t i = 0; i < n; ++i) {
      // Each wide character is split into two bytes, low byte first: Start 3 reads the high byte
      // of character 1.
      const char16_t ch = p->Data.WideData[static_cast<size_t>((Start + i) / 2)];
      Buffer[i] = static_cast<uint8_t>((Start + i) % 2 == 0 ? ch & 0xFF : ch >> 8);
    }
  } else {
    // The offset skips the two-byte type word of a blob.
    const size_t from = static_cast<size_t>(Start) + (type == tctBlob ? 2 : 0);
    std::memcpy(Buffer, p->Data.AnsiData.data() + from, static_cast<size_t>(n));
  }
  return n;
}

// Frees the transient copy made by InitGetBlob; a pending content to be written is kept, and a
// write transfer stays open.
void TTdbAccessor::DoneGetBlob() {
  if (FBlobTransferFieldNo != 0 && !FBlobTransferWriting && FBlobTransferTransient)
    if (TPendingBlob* p = FindPending(FBlobTransferFieldNo)) FreeEntry(p->Data);
  if (!FBlobTransferWriting) FBlobTransferFieldNo = 0;
}

// Replaces any pending content with Size zero bytes, or Size/2 zero characters for a wide memo,
// which SetBlobChunk then overwrites; a size of 0 leaves an empty pending content and opens no
// transfer.
int16_t TTdbAccessor::InitSetBlob(int16_t FieldNo, int32_t Size) {
  int16_t type;
  if (int16_t r = CheckBlobField(FieldNo, type); r < 0) return r;
  if (!WritableRecord()) return Fail(19);
  DoneGetBlob();
  TPendingBlob* p = FindPending(FieldNo);
  if (!p) p = &NewPending(FieldNo);
  p->Transient = false;
  Size = std::max(Size, 0);
  if (type == tctWideMemo) {
    p->Data.WideData.assign(static_cast<size_t>(Size / 2), u'\0');
    p->Data.AnsiData.clear();
  } else {
    p->Data.AnsiData.assign(static_cast<size_t>(Size), '\0');
    p->Data.WideData.clear();
  }
  FBlobTransferFieldNo = Size > 0 ? FieldNo : 0;
  FBlobTransferWriting = Size > 0;
  FBlobTransferTransient = false;
  return 0;
}

int16_t TTdbAccessor::SetBlobChunk(int32_t Start, int32_t Size, const uint8_t* Buffer) {
  if (FBlobTransferFieldNo == 0 || !FBlobTransferWriting) return Fail(19);
  TPendingBlob* p = FindPending(FBlobTransferFieldNo);
  int16_t type;
  if (!p || CheckBlobField(FBlobTransferFieldNo, type) < 0) return Fail(19);
  // Bounds are checked in 64 bits so Start + Size cannot overflow: with 4 wide characters the
  // total is 8, and Start 6, Size 3 is rejected.
  const int64_t total = type == tctWideMemo ? static_cast<int64_t>(p->Data.WideData.size()) * 2
                                            : static_cast<int64_t>(p->Data.AnsiData.size());
  if (Start < 0 || Size < 0 || Start + static_cast<int64_t>(Size) > total)
    return Fail(43, AnsiToWide(std::to_string(Start) + "+" + std::to_string(Size)));
  if (type == tctWideMemo) {
    for (int32_t i = 0; i < Size; ++i) {
      char16_t& ch = p->Data.WideData[static_cast<size_t>((Start + i) / 2)];
      // Even byte offsets replace the low byte of a character and odd ones the high byte, keeping
      // the other half.
      if ((Start + i) % 2 == 0)
        ch = static_cast<char16_t>((ch & 0xFF00) | Buffer[i]);
      else
        ch = static_cast<char16_t>((ch & 0x00FF) | (Buffer[i] << 8));
    }
  } else if (Size > 0) {
    std::memcpy(p->Data.AnsiData.data() + Start, Buffer, static_cast<size_t>(Size));
  }
  return 0;
}

// Closes only a write transfer; an open read transfer is left for DoneGetBlob.
void TTdbAccessor::DoneSetBlob() {
  if (FBlobTransferWriting) FBlobTransferFieldNo = 0;
  FBlobTransferWriting = false;
}

// Part selects AnsiData or WideData. A pending content wins over the stored record; a failed read
// still hands back whatever part was read.
template <typename TText>
int16_t TTdbAccessor::GetContent(int16_t FieldNo, TText& Text, TText TTdbBlobData::*Part) {
  Text.clear();
  int16_t type;
  if (int16_t r = CheckBlobField(FieldNo, type); r < 0) return r;
  if (TPendingBlob* p = FindPending(FieldNo)) {
    Text = p->Data.*Part;
    return 0;
  }
  TPendingBlob read;
  const int16_t r = ReadContent(FieldNo, read);
  Text = std::move(read.Data.*Part);
  return r < 0 ? r : 0;
}

int16_t TTdbAccessor::GetMemo(int16_t FieldNo, std::string& Text) {
  return GetContent(FieldNo, Text, &TTdbBlobData::AnsiData);
}

// Blob bytes, including the leading type word, travel through the same ANSI path as memo text.
int16_t TTdbAccessor::GetBlob(int16_t FieldNo, std::string& Bytes) {
  return GetMemo(FieldNo, Bytes);
}

int16_t TTdbAccessor::GetWideMemo(int16_t FieldNo, std::u16string& Text) {
  return GetContent(FieldNo, Text, &TTdbBlobData::WideData);
}

// One chunk covering the whole buffer fills what InitSetBlob sized.
int16_t TTdbAccessor::SetMemo(int16_t FieldNo, const std::string& Text) {
  const int32_t n = static_cast<int32_t>(Text.size());
  if (int16_t r = InitSetBlob(FieldNo, n); r < 0) return r;
  int16_t r = n > 0 ? SetBlobChunk(0, n, reinterpret_cast<const uint8_t*>(Text.data())) : 0;
  DoneSetBlob();
  return r;
}

int16_t TTdbAccessor::SetBlob(int16_t FieldNo, const std::string& Bytes) {
  return SetMemo(FieldNo, Bytes);
}

int16_t TTdbAccessor::SetWideMemo(int16_t FieldNo, const std::u16string& Text) {
  int16_t type;
  if (int16_t r = CheckBlobField(FieldNo, type); r < 0) return r;
  if (type != tctWideMemo) return Fail(168, FRelation->GetFieldName(FieldNo));
  // The text is copied directly instead of through SetBlobChunk byte by byte; InitSetBlob has
  // already made the pending entry, so FindPending finds it.
  if (int16_t r = InitSetBlob(FieldNo, static_cast<int32_t>(Text.size() * 2)); r < 0) return r;
  FindPending(FieldNo)->Data.WideData = Text;
  DoneSetBlob();
  return 0;
}

// Opens and closes a read transfer just to learn the blob type word; an error size is passed back
// in its place.
int32_t TTdbAccessor::GetBlobType(int16_t FieldNo) {
  int32_t type = 0;
  const int32_t size = InitGetBlob(FieldNo, type);
  DoneGetBlob();
  return size < 0 ? size : type;
}

// Returns the content size in bytes, excluding any blob type word, or a negative error.
int32_t TTdbAccessor::GetBlobSize(int16_t FieldNo) {
  int32_t type = 0;
  const int32_t size = InitGetBlob(FieldNo, type);
  DoneGetBlob();
  return size;
}

}  // namespace tdb
