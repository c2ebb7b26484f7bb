// The record of an accessor: its buffers, the values of its fields, and
// copying records between accessors. The contract is in TdbAccessor.h.
#include "engine/session/TdbAccessor.h"

#include <cstring>
#include <string>

#include "engine/session/TdbAccessorParts.h"

namespace tdb {

using accessor_parts::HasNoReference;
using accessor_parts::IsContentColumn;

// ---------------------------------------------------------------------------
// Record buffers

uint8_t* TTdbAccessor::GetRecordPtr() {
  // Buffer priority: the work buffer while editing the current record, then a lent buffer, then
  // the cached current buffer, which is reread when stale. The result is null only when that
  // reread fails.
  if (FCurrentEditState != esBrowse && FCurrentRecordNo == FWorkRecordNo) return FWorkRecBuf.data();
  if (FLentRecBuf) return FLentRecBuf;
  if (!FCurrentRecBufUpdated && UpdateRecBuf() < 0) return nullptr;
  return FCurrentRecBuf.data();
}

// Throwing form: uses the relation's last error when it has a positive code, otherwise error 19.
uint8_t* TTdbAccessor::GetRecordPtrExc() {
  uint8_t* p = GetRecordPtr();
  if (!p) {
    TTdbLastErrorRecord* e = FRelation->LastError();
    if (e && e->FLastErrorCode > 0)
      throw ETdbEngine::WithMessage(e->FLastErrorCode, e->FLastErrorMsg);
    throw ETdbEngine(19, u"");
  }
  return p;
}

int16_t TTdbAccessor::UpdateRecBuf() {
  int16_t r;
  // No current record (below 1) gets a freshly initialized record, with `Preset` false; the buffer
  // counts as valid only after success.
  if (FCurrentRecordNo < 1)
    r = FRelation->InitRecord(FCurrentRecBuf.data(), false);
  else
    r = FRelation->ReadRecord(FCurrentRecordNo, FCurrentRecBuf.data());
  FCurrentRecBufUpdated = r >= 0;
  return r < 0 ? r : 0;
}

// The lent buffer is not owned and takes the place of the current buffer until
// `UnswitchRecBuffer`; the caller must keep it alive.
void TTdbAccessor::SwitchRecBuffer(uint8_t* Buffer) { FLentRecBuf = Buffer; }

void TTdbAccessor::UnswitchRecBuffer() { FLentRecBuf = nullptr; }

int16_t TTdbAccessor::GetRecord(uint8_t* RecBuffer) {
  const uint8_t* p = GetRecordPtr();
  if (!p) return FRelation->LastError() ? -FRelation->LastError()->FLastErrorCode : -19;
  // Always copies the size of the current buffer, whichever buffer is the source.
  std::memcpy(RecBuffer, p, FCurrentRecBuf.size());
  return 0;
}

int16_t TTdbAccessor::SetRecord(const uint8_t* RecBuffer) {
  if (uint8_t* w = WritableRecord()) {
    std::memcpy(w, RecBuffer, FWorkRecBuf.size());
    return 0;
  }
  // Outside editing, the bytes replace what reads return. Only the accessor's own buffer is marked
  // fresh, so `GetRecordPtr` will not reread over it.
  uint8_t* target = FLentRecBuf ? FLentRecBuf : FCurrentRecBuf.data();
  std::memcpy(target, RecBuffer, FCurrentRecBuf.size());
  if (!FLentRecBuf) FCurrentRecBufUpdated = true;
  return 0;
}

int16_t TTdbAccessor::InitRecord(bool Preset) {
  if (uint8_t* w = WritableRecord()) return FRelation->InitRecord(w, Preset);
  const int16_t r = FRelation->InitRecord(FCurrentRecBuf.data(), Preset);
  FCurrentRecBufUpdated = r >= 0;
  return r;
}

// Setters write only while editing and positioned on the work record; otherwise they fail with 19.
uint8_t* TTdbAccessor::WritableRecord() {
  if (FCurrentEditState == esBrowse || FCurrentRecordNo != FWorkRecordNo) return nullptr;
  return FWorkRecBuf.data();
}

// ---------------------------------------------------------------------------
// Values

int32_t TTdbAccessor::GetRecordId() {
  const uint8_t* p = GetRecordPtr();
  return p ? FRelation->GetRecordId(p) : 0;
}

int16_t TTdbAccessor::SetRecordId(int32_t RecordId) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  try {
    FRelation->SetRecordId(w, RecordId);
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
  return 0;
}

bool TTdbAccessor::ReadInt32(int16_t FieldNo, int32_t& Value) {
  // `Value` is 0 whenever the read fails; engine errors are recorded through `Fail` and give
  // false.
  Value = 0;
  const uint8_t* p = GetRecordPtr();
  if (!p) return false;
  try {
    return FRelation->GetInt32(p, FieldNo, Value);
  } catch (const ETdbEngine& e) {
    Fail(e);
    return false;
  }
}

int16_t TTdbAccessor::WriteInt32(int16_t FieldNo, int32_t Value, bool Undefined) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  try {
    FRelation->SetInt32(w, FieldNo, Value, Undefined);
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
  return 0;
}

// `DataType` overrides the column's own type for reading. The result is false when the column or
// record is missing, the read fails (the value is reset), or the value is empty or null. A null
// test that throws counts as a present value.
bool TTdbAccessor::GetValue(int16_t FieldNo, TTdbDataValue& Value, const TTdbDataType* DataType) {
  const TTdbColumnDef* c = FRelation->GetColumnDef(FieldNo);
  const uint8_t* p = GetRecordPtr();
  if (!c || !p) {
    Value.InitValue();
    return false;
  }
  const TTdbDataType& type = DataType ? *DataType : *c->DataType;
  if (FRelation->GetValue(p, FieldNo, Value, type) < 0) {
    Value.InitValue();
    return false;
  }
  try {
    return !Value.IsEmpty() && !type.IsNull(Value);
  } catch (const ETdbEngine&) {
    return true;
  }
}

int16_t TTdbAccessor::SetValue(int16_t FieldNo, const TTdbDataValue& Value,
                               const TTdbDataType& DataType) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  const TTdbColumnDef* c = FRelation->GetColumnDef(FieldNo);
  if (!c) return Fail(52, u"field number " + AnsiToWide(std::to_string(FieldNo)));
  // An empty value is written as null in place, through a reference into the work buffer, instead
  // of through the relation's `SetValue`.
  if (Value.IsEmpty()) {
    try {
      TTdbDataValue ref;
      c->SetReference(ref, w);
      c->DataType->SetNull(ref);
    } catch (const ETdbEngine& e) {
      return Fail(e);
    }
    return 0;
  }
  return FRelation->SetValue(w, FieldNo, Value, DataType);
}

int64_t TTdbAccessor::GetLongValue(int16_t FieldNo) {
  const TTdbColumnDef* c = FRelation->GetColumnDef(FieldNo);
  uint8_t* p = GetRecordPtr();
  // Memo, blob and relation columns, a missing record, null and errors all give 0, so 0 alone does
  // not tell them apart.
  if (!c || !p || HasNoReference(c->ColumnType())) return 0;
  try {
    TTdbDataValue ref;
    c->SetReference(ref, p);
    return c->DataType->IsNull(ref) ? 0 : c->DataType->GetInteger(ref);
  } catch (const ETdbEngine& e) {
    Fail(e);
    return 0;
  }
}

bool TTdbAccessor::GetAsString(int16_t FieldNo, std::u16string& S) {
  S.clear();
  const uint8_t* p = GetRecordPtr();
  if (!p) return false;
  try {
    return FRelation->GetAsStringW(p, FieldNo, S);
  } catch (const ETdbEngine& e) {
    Fail(e);
    return false;
  }
}

int16_t TTdbAccessor::SetAsStringA(int16_t FieldNo, const std::string* S) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  try {
    return FRelation->SetAsStringA(w, FieldNo, S == nullptr, S);
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
}

int16_t TTdbAccessor::SetAsStringW(int16_t FieldNo, const std::u16string* S) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  try {
    return FRelation->SetAsStringW(w, FieldNo, S == nullptr, S);
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
}

const TTdbDataValue* TTdbAccessor::GetFieldValue(int16_t FieldNo) {
  const TTdbColumnDef* c = FRelation->GetColumnDef(FieldNo);
  if (!c || HasNoReference(c->ColumnType())) return nullptr;
  uint8_t* p = GetRecordPtr();
  if (!p) return nullptr;
  // The reference points into the buffer `GetRecordPtr` returned, and the slot for the field is
  // reused by the next call for the same field.
  TTdbDataValue& v = FFields[static_cast<size_t>(FieldNo - 1)];
  c->SetReference(v, p);
  return &v;
}

int16_t TTdbAccessor::PutFieldValue(int16_t FieldNo, const TTdbDataValue& Value,
                                    const TTdbDataType& DataType) {
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  return FRelation->PutValue(w, FieldNo, Value, DataType);
}
// ---------------------------------------------------------------------------
// Copying records between accessors

int16_t TTdbAccessor::AssignRecordFrom(TTdbAccessor& Source, bool CopyRecordId) {
  return AssignFields(Source, nullptr, CopyRecordId);
}

int16_t TTdbAccessor::AssignRecordFrom(TTdbAccessor& Source, const std::vector<int16_t>& Mapping,
                                       bool CopyRecordId) {
  return AssignFields(Source, &Mapping, CopyRecordId);
}

int16_t TTdbAccessor::TransferRecordFrom(TTdbAccessor& Source,
                                         const std::vector<int16_t>& Mapping) {
  // Transfers always copy the record ID as well.
  return AssignFields(Source, &Mapping, true);
}

int16_t TTdbAccessor::AssignFields(TTdbAccessor& Source, const std::vector<int16_t>* Mapping,
                                   bool CopyRecordId) {
  // For each target column, the source column comes from `Mapping` (source numbers listed by
  // target position) or by name. Relation columns on either side, and the record ID unless
  // requested, are skipped. Any nonzero result ends the loop.
  uint8_t* w = WritableRecord();
  if (!w) return Fail(19);
  const uint8_t* src = Source.GetRecordPtr();
  if (!src) return Fail(19);
  TTdbRelation& from = *Source.FRelation;
  const int32_t count = FRelation->ColumnCount();
  int16_t result = 0;
  for (int32_t i = 1; i <= count && result == 0; ++i) {
    const TTdbColumnDef* c = FRelation->GetColumnDef(i);
    int32_t s;
    if (Mapping)
      s = static_cast<size_t>(i - 1) < Mapping->size() ? (*Mapping)[static_cast<size_t>(i - 1)] : 0;
    else
      s = from.FindColumn(c->Name, false);
    const TTdbColumnDef* sc = s > 0 ? from.GetColumnDef(s) : nullptr;
    if (!sc) continue;
    const int16_t t = c->ColumnType();
    if (t == tctRelation || sc->ColumnType() == tctRelation) continue;
    if (t == tctRecordId && !CopyRecordId) continue;
    // Memo-like columns copy only into memo-like columns, through text converted between narrow
    // and wide as needed; pairs that mix memo-like and plain columns are skipped.
    if (IsContentColumn(t) || IsContentColumn(sc->ColumnType())) {
      if (!IsContentColumn(t) || !IsContentColumn(sc->ColumnType())) continue;
      std::string a;
      std::u16string wide;
      if (sc->ColumnType() == tctWideMemo)
        result = Source.GetWideMemo(static_cast<int16_t>(s), wide);
      else
        result = Source.GetMemo(static_cast<int16_t>(s), a);
      if (result < 0) break;
      if (t == tctWideMemo)
        result = SetWideMemo(static_cast<int16_t>(i),
                             sc->ColumnType() == tctWideMemo ? wide : AnsiToWide(a));
      else
        result = SetMemo(static_cast<int16_t>(i),
                         sc->ColumnType() == tctWideMemo ? WideToAnsi(wide) : a);
      continue;
    }
    TTdbDataValue v;
    // Both the read and the write use the source column's type, so the relation converts the value
    // into the target column.
    if ((result = from.GetValue(src, s, v, *sc->DataType)) < 0) break;
    result = FRelation->SetValue(w, i, v, *sc->DataType);
  }
  return result;
}

}  // namespace tdb
