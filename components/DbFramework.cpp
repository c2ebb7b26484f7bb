/*
 * Gives connections and datasets their generic behaviour: state checks, the before and after
 * events, and the component's Internal steps called in a fixed order. A dataset owns two equal
 * record buffers; each fetch reads into the scratch one and swaps pointers on success, so the
 * current record survives a failed read. The field objects are rebuilt at each open from the
 * column definitions and then the calculated ones, and are destroyed at close. Filtering and
 * calculation switch the state to dsFilter or dsCalcFields for the handler's duration and restore
 * it on every path.
 */
#include "components/DbFramework.h"

#include <algorithm>
#include <cstring>

namespace tdb::ds {

namespace {

// Only ASCII letters fold, so non-ASCII capitals still compare unequal to their lower-case forms.
char16_t Lower(char16_t C) { return (C >= u'A' && C <= u'Z') ? static_cast<char16_t>(C + 32) : C; }

bool SameText(const std::u16string& A, const std::u16string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (Lower(A[i]) != Lower(B[i])) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCustomConnection

TCustomConnection::~TCustomConnection() = default;

// While loading only the wish is recorded, whatever the current state; a throwing DoConnect or
// DoDisconnect skips the matching after event.
void TCustomConnection::SetConnected(bool Value) {
  if (Loading()) {
    FStreamedConnected = Value;
    return;
  }
  if (Value == GetConnected()) return;
  if (Value) {
    if (BeforeConnect) BeforeConnect(*this);
    DoConnect();
    if (AfterConnect) AfterConnect(*this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(*this);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(*this);
  }
}

// The flag is cleared before connecting, so a failed connect here is not retried by a later
// EndLoading; a stored false changes nothing.
void TCustomConnection::Loaded() {
  if (FStreamedConnected) {
    FStreamedConnected = false;
    SetConnected(true);
  }
}

// Linear search keeps each dataset at most once, so UnRegisterClient removing the first match
// removes it completely.
void TCustomConnection::RegisterClient(TDataSet* DataSet) {
  if (std::find(FDataSets.begin(), FDataSets.end(), DataSet) == FDataSets.end())
    FDataSets.push_back(DataSet);
}

void TCustomConnection::UnRegisterClient(TDataSet* DataSet) {
  const auto it = std::find(FDataSets.begin(), FDataSets.end(), DataSet);
  if (it != FDataSets.end()) FDataSets.erase(it);
}

// ---------------------------------------------------------------------------
// TFieldDefs

int TFieldDefs::IndexOf(const std::u16string& Name) const {
  // When two definitions differ only in letter case, the earlier one is found.
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameText(FItems[i].Name, Name)) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------------------
// TDataSet

TDataSet::TDataSet() = default;
TDataSet::~TDataSet() = default;

void TDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError(u"Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckInactive() const {
  if (Active()) throw EDatabaseError(u"Cannot perform this operation on an open dataset");
}

// A pending edit or insert is posted, not refused, so navigating commits changes; if Post raises,
// the move does not happen.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) Post();
}

void TDataSet::SetActive(bool Value) {
  if (Value == Active()) return;
  if (Value) {
    if (BeforeOpen) BeforeOpen(*this);
    OpenCursor();
    if (AfterOpen) AfterOpen(*this);
  } else {
    if (BeforeClose) BeforeClose(*this);
    // Cancel errors are swallowed so CloseCursor still runs and the dataset ends closed.
    if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) {
      try {
        InternalCancel();
      } catch (...) {
        // Closing goes on: the pending change is dropped either way.
      }
    }
    CloseCursor();
    if (AfterClose) AfterClose(*this);
  }
}

// The state becomes dsBrowse before the first fetch so that filter and calculation handlers see an
// open dataset; FEof stays true when there is no first record, making IsEmpty true.
void TDataSet::OpenCursor() {
  try {
    InternalOpen();
    CreateFields();
    // A negative record size from the component is treated as zero.
    FBufSize = std::max<int32_t>(GetRecordSize(), 0);
    FBuf1.assign(static_cast<size_t>(FBufSize), 0);
    FBuf2.assign(static_cast<size_t>(FBufSize), 0);
    FActive = FBuf1.data();
    FScratch = FBuf2.data();
    InternalInitRecord(FActive);
    InternalInitRecord(FScratch);
    FState = TDataSetState::dsBrowse;
    FBof = true;
    FEof = !Fetch(TGetMode::gmNext);
  } catch (...) {
    FState = TDataSetState::dsInactive;
    try {
      InternalClose();
    } catch (...) {
      // The open's own failure is what the caller needs to see.
    }
    FreeBuffers();
    throw;
  }
}

// Buffers and fields are freed on both paths, so even a failing InternalClose leaves a closed
// dataset without buffers.
void TDataSet::CloseCursor() {
  FState = TDataSetState::dsInactive;
  try {
    InternalClose();
  } catch (...) {
    FreeBuffers();
    throw;
  }
  FreeBuffers();
}

// Destroys the field objects, so TField pointers obtained while open are invalid after close.
void TDataSet::FreeBuffers() {
  FFields.clear();
  FBuf1.clear();
  FBuf2.clear();
  FActive = FScratch = FFilterBuf = nullptr;
  FBufSize = 0;
  FBof = FEof = true;
}

bool TDataSet::RecordAccepted(uint8_t* Buffer) {
  // Accept starts true, so a handler that never assigns it passes the record.
  if (!FFiltered || !FOnFilterRecord) return true;
  const TDataSetState saved = FState;
  FState = TDataSetState::dsFilter;
  FFilterBuf = Buffer;
  bool accept = true;
  try {
    FOnFilterRecord(*this, accept);
  } catch (...) {
    FState = saved;
    FFilterBuf = nullptr;
    throw;
  }
  FState = saved;
  FFilterBuf = nullptr;
  return accept;
}

// DoCheck is true for navigation; calculated fields are filled only for a record that became
// current.
bool TDataSet::Fetch(TGetMode Mode) {
  const TGetResult r = GetRecord(FScratch, Mode, true);
  if (r != TGetResult::grOK) return false;
  std::swap(FActive, FScratch);
  CalculateFields(FActive);
  return true;
}

// The previous state and calc buffer are restored rather than reset, so a nested call leaves the
// outer one intact.
void TDataSet::CalculateFields(uint8_t* Buffer) {
  if (FCalcFieldDefs.empty() || !Buffer) return;
  const TDataSetState saved = FState;
  uint8_t* const savedBuf = FCalcBuf;
  FState = TDataSetState::dsCalcFields;
  FCalcBuf = Buffer;
  try {
    ClearCalcFields(Buffer);
    if (OnCalcFields) OnCalcFields(*this);
  } catch (...) {
    FState = saved;
    FCalcBuf = savedBuf;
    throw;
  }
  FState = saved;
  FCalcBuf = savedBuf;
}

// Builds a throwaway field of the class CreateField picks, only to ask its DataSize; const_cast is
// needed because CreateField is not const.
int32_t TDataSet::CalcValueSize(const TFieldDef& Def) const {
  std::unique_ptr<TField> f = const_cast<TDataSet*>(this)->CreateField(Def);
  f->SetSize(Def.Size);
  return f->DataSize();
}

void TDataSet::AddCalcField(const std::u16string& Name, TFieldType Type, int32_t Size) {
  CheckInactive();
  TFieldDef probe;
  probe.FieldType = Type;
  probe.Size = Size;
  // Values without a fixed size in the buffer (memos, blobs) cannot be kept there.
  if (Size < 0 || CalcValueSize(probe) <= 0)
    throw EDatabaseError(u"Calculated field '" + Name + u"' needs a type of fixed size");
  TFieldDef d;
  d.Name = Name;
  d.FieldType = Type;
  d.Size = Size;
  d.ReadOnly = false;
  FCalcFieldDefs.push_back(std::move(d));
}

// Example: an ftInteger (4 bytes) and an ftString of Size 10 (11 bytes) give 1 + 4 + 1 + 11 = 17;
// CreateFields assigns them offsets 0 and 5 by the same sum.
int32_t TDataSet::CalcFieldsSize() const {
  int32_t size = 0;
  for (const TFieldDef& d : FCalcFieldDefs) size += 1 + CalcValueSize(d);
  return size;
}

void TDataSet::First() {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  InternalFirst();
  FBof = true;
  // Only the first read decides EOF; BOF is set unconditionally because the cursor sits before the
  // first record.
  FEof = !Fetch(TGetMode::gmNext);
  if (AfterScroll) AfterScroll(*this);
}

void TDataSet::Last() {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  InternalLast();
  FEof = true;
  FBof = !Fetch(TGetMode::gmPrior);
  if (AfterScroll) AfterScroll(*this);
}

// Distance 0 returns before any scroll event. Example: on record 3 of 4, MoveBy(5) reads record 4,
// fails the next read, sets EOF and returns 1; AfterScroll runs even if nothing moved.
int32_t TDataSet::MoveBy(int32_t Distance) {
  CheckBrowseMode();
  if (Distance == 0) return 0;
  if (BeforeScroll) BeforeScroll(*this);
  int32_t moved = 0;
  if (Distance > 0) {
    FBof = false;
    while (moved < Distance && !FEof) {
      if (Fetch(TGetMode::gmNext))
        ++moved;
      else
        FEof = true;
    }
  } else {
    FEof = false;
    while (moved > Distance && !FBof) {
      if (Fetch(TGetMode::gmPrior))
        --moved;
      else
        FBof = true;
    }
  }
  if (AfterScroll) AfterScroll(*this);
  return moved;
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

int32_t TDataSet::RecordCount() {
  CheckActive();
  return GetRecordCount();
}

int32_t TDataSet::RecNo() {
  CheckActive();
  return GetRecNo();
}

void TDataSet::SetRecNo(int32_t Value) {
  CheckBrowseMode();
  SetRecNoImpl(Value);
}

// Re-reads the cursor's record without the check; if it is gone (e.g. deleted) the next one is
// taken, and failing that EOF is set. BOF is always cleared.
void TDataSet::Resync() {
  FBof = FEof = false;
  if (GetRecord(FScratch, TGetMode::gmCurrent, false) == TGetResult::grOK) {
    std::swap(FActive, FScratch);
    CalculateFields(FActive);
  } else
    FEof = !Fetch(TGetMode::gmNext);
}

void TDataSet::Edit() {
  // Already editing returns before even checking the dataset is open.
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return;
  CheckActive();
  if (!GetCanModify()) throw EDatabaseError(u"Cannot modify a read-only dataset");
  // An empty dataset has no record to edit, so Edit turns into Insert.
  if (IsEmpty()) {
    Insert();
    return;
  }
  if (BeforeEdit) BeforeEdit(*this);
  InternalEdit();
  FState = TDataSetState::dsEdit;
  if (AfterEdit) AfterEdit(*this);
}

void TDataSet::Insert() {
  CheckBrowseMode();
  if (!GetCanModify()) throw EDatabaseError(u"Cannot modify a read-only dataset");
  if (BeforeInsert) BeforeInsert(*this);
  // The current record is copied so a failing InternalInsert can put it back; the state changes
  // only after success.
  std::vector<uint8_t> saved(FActive, FActive + FBufSize);
  InternalInitRecord(FActive);
  try {
    InternalInsert();
  } catch (...) {
    std::memcpy(FActive, saved.data(), saved.size());
    throw;
  }
  FState = TDataSetState::dsInsert;
  // OnNewRecord runs in dsInsert, so it can write default values through the fields.
  if (OnNewRecord) OnNewRecord(*this);
  if (AfterInsert) AfterInsert(*this);
}

void TDataSet::Append() {
  CheckBrowseMode();
  InternalLast();
  Insert();
}

void TDataSet::Post() {
  // Outside edit or insert Post does nothing but check the dataset is open; no events run.
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) {
    CheckActive();
    return;
  }
  if (BeforePost) BeforePost(*this);
  // If InternalPost raises, the state stays edit or insert so the change can be retried or
  // cancelled.
  InternalPost();
  FState = TDataSetState::dsBrowse;
  Resync();
  if (AfterPost) AfterPost(*this);
}

void TDataSet::Cancel() {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  if (BeforeCancel) BeforeCancel(*this);
  InternalCancel();
  FState = TDataSetState::dsBrowse;
  Resync();
  if (AfterCancel) AfterCancel(*this);
}

void TDataSet::Delete() {
  CheckActive();
  // An unposted insert is discarded through Cancel instead of deleting a stored record.
  if (FState == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  if (IsEmpty()) throw EDatabaseError(u"Cannot perform this operation on an empty dataset");
  if (BeforeDelete) BeforeDelete(*this);
  InternalDelete();
  FState = TDataSetState::dsBrowse;
  Resync();
  if (AfterDelete) AfterDelete(*this);
}

TBookmark TDataSet::GetBookmark() {
  // The component must set a positive bookmark size via SetBookmarkSize, or every bookmark is
  // empty.
  if (!Active() || IsEmpty() || FBookmarkSize <= 0) return {};
  TBookmark b(static_cast<size_t>(FBookmarkSize));
  GetBookmarkData(FActive, b.data());
  return b;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
  CheckBrowseMode();
  // An empty bookmark is refused even when the bookmark size is 0.
  if (Bookmark.size() != static_cast<size_t>(FBookmarkSize) || Bookmark.empty())
    throw EDatabaseError(u"Invalid bookmark");
  if (BeforeScroll) BeforeScroll(*this);
  InternalGotoBookmark(Bookmark.data());
  Resync();
  if (AfterScroll) AfterScroll(*this);
}

void TDataSet::UpdateFieldDefs() { InternalInitFieldDefs(); }

std::unique_ptr<TField> TDataSet::CreateField(const TFieldDef& Def) {
  switch (Def.FieldType) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
    // GUID values are 8-bit braced text, so they use the string field class.
    case TFieldType::ftGuid:
      return std::make_unique<TStringField>(this, Def.FieldType);
    case TFieldType::ftWideString:
    case TFieldType::ftFixedWideChar:
      return std::make_unique<TWideStringField>(this);
    case TFieldType::ftLargeint:
      return std::make_unique<TLargeintField>(this);
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftWideMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftTypedBinary:
      return std::make_unique<TBlobField>(this, Def.FieldType);
    default:
      return std::make_unique<TField>(this, Def.FieldType);
  }
}

// Columns come first in definition order, then calculated fields with field number 0, so
// Calculated() is true for them.
void TDataSet::CreateFields() {
  FFields.clear();
  for (int i = 0; i < FFieldDefs.Count(); ++i) {
    const TFieldDef& d = FFieldDefs[i];
    std::unique_ptr<TField> f = CreateField(d);
    f->SetFieldName(d.Name);
    f->SetFieldNo(d.FieldNo);
    f->SetSize(d.Size);
    f->SetRequired(d.Required);
    f->SetReadOnly(d.ReadOnly);
    FFields.push_back(std::move(f));
  }
  int32_t offset = 0;
  for (const TFieldDef& d : FCalcFieldDefs) {
    std::unique_ptr<TField> f = CreateField(d);
    f->SetFieldName(d.Name);
    f->SetFieldNo(0);
    f->SetSize(d.Size);
    f->SetCalcOffset(offset);
    // Same sum as CalcFieldsSize, so each calculated field's offset matches the component's buffer
    // layout.
    offset += 1 + f->DataSize();
    FFields.push_back(std::move(f));
  }
}

TField* TDataSet::FindField(const std::u16string& Name) const {
  // Columns are searched before calculated fields, so a calculated field sharing a column's name
  // is never found.
  for (const auto& f : FFields)
    if (SameText(f->FieldName(), Name)) return f.get();
  return nullptr;
}

TField* TDataSet::FieldByName(const std::u16string& Name) const {
  TField* f = FindField(Name);
  if (!f) throw EDatabaseError(u"Field '" + Name + u"' not found");
  return f;
}

// Default: every field reads as null.
bool TDataSet::GetFieldData(TField* /*Field*/, void* /*Buffer*/) { return false; }

void TDataSet::SetFieldData(TField* Field, const void* /*Buffer*/) {
  throw EDatabaseError(u"Field '" + Field->DisplayName() + u"' cannot be modified");
}

// Default: no blob streams; a component with memo or blob columns overrides this.
std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField* /*Field*/, TBlobStreamMode /*Mode*/) {
  return nullptr;
}

void TDataSet::FieldChanged(TField* Field) {
  Field->SetModified(true);
  if (Field->OnChange) Field->OnChange(*Field);
  // A calculated field's own change does not trigger recalculation, so writes inside OnCalcFields
  // do not recurse.
  if (!Field->Calculated() &&
      (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert))
    CalculateFields(FActive);
}

void TDataSet::SetFiltered(bool Value) {
  if (Value == FFiltered) return;
  FFiltered = Value;
  // Repositions only in browse mode, where First posts nothing; while editing the flag changes
  // without moving the cursor.
  if (Active() && FState == TDataSetState::dsBrowse) First();
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent Value) {
  FOnFilterRecord = std::move(Value);
  if (Active() && FFiltered && FState == TDataSetState::dsBrowse) First();
}

}  // namespace tdb::ds
