/*
 * Binds a client table handle to one relation of a catalog session through the cursor's own
 * TTdbAccessor, on which it layers a sort order, a key range on an index, a master–detail link to
 * another cursor, a filter and the client's list of marked records. Filters live in two slots: the
 * user slot (FUserFilterKind, FUserCondition, FUserBookmarks), which marks, conditions and
 * full-text hits fill, and the active slot that ApplyFilter installs in the accessor;
 * ActivateFilter moves the user slot into the active one and DeactivateFilter takes it back.
 * RebuildView resets the accessor and reapplies link, list, order and range, returning to the
 * remembered record when it still lies in the view; Refresh calls it only after a notice has set
 * FDirtyFlag and while no edit runs. Searches and static filters walk the catalog's default
 * accessor of the same index and reset it on every exit. TCursorTable maps process-wide table
 * handles to their cursors and to the relation handles that own them.
 */
#include "engine/session/TdbCursor.h"

#include <algorithm>
#include <cstring>

#include "engine/index/TdbIndexKeys.h"
#include "engine/session/TdbAccessor.h"
#include "engine/session/TdbCatalog.h"
#include "engine/storage/dwBytes.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbRelation.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace tdb {

namespace {

// Results the cursor gives its client: kNoRecord when a move or positioning finds no record,
// kReadFailed for any other failed move (see MoveResult), kNotEditing when an edit step runs
// outside its edit state, and kBadField for a column number or column kind the call does not take.
constexpr int32_t kNoRecord = -11;
constexpr int32_t kReadFailed = -201;
constexpr int16_t kNotEditing = -57;
constexpr int16_t kBadField = -10;

// The three column types whose record slot holds a 32-bit reference instead of the value;
// GetRecord, SetRecord, the blob transfers and the static-link check treat only these as content
// columns.
bool IsBlobColumn(int16_t Type) {
  return Type == tctMemo || Type == tctBlob || Type == tctWideMemo;
}

// Lengths must match first; then only ASCII a..z are lifted by 32 to their upper-case codes, so
// u"abc" equals u"ABC" while any other character must match exactly.
bool SameText(std::u16string_view A, std::u16string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char16_t a = A[i], b = B[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// Clears all Capacity units, then copies at most Capacity - 1, so the last unit is always zero and
// longer text is cut: with Capacity 41 a 50-unit name keeps its first 40 units. Capacity must be
// at least 1.
void CopyFixed(char16_t* Dest, size_t Capacity, std::u16string_view Text) {
  std::fill(Dest, Dest + Capacity, u'\0');
  std::copy_n(Text.begin(), std::min(Text.size(), Capacity - 1), Dest);
}

// The type parameter a field spec shows: text length, scale, precision or
// binary size.
int32_t TypeParam(const TTdbColumnDef& Col) {
  // The first check that fits wins, in this order: a string type's maximum length, a float type's
  // scale, a binary type's maximum size, a time column's precision; any other column gives 0.
  if (auto* t = dynamic_cast<const TTdbStringType*>(Col.DataType)) return t->FMaxLength;
  if (auto* t = dynamic_cast<const TTdbFloatType*>(Col.DataType)) return t->FScale;
  if (auto* t = dynamic_cast<const TTdbBinaryType*>(Col.DataType)) return t->FMaxSize;
  if (auto* c = dynamic_cast<const TTdbTimeColumnDef*>(&Col)) return c->FPrecision;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

TTdbCursor::TTdbCursor(int32_t TableHdl, TTdbCatalogSession& Session, int16_t RltnIdx,
                       const std::u16string& Name)
    : FSession(Session),
      FRltnIdx(RltnIdx),
      FDFNo(Session.Catalog().CalcRltnHdl(RltnIdx)),
      FTableHdl(TableHdl) {
  // FDFNo, the session's relation handle of RltnIdx, is set before the body runs; an index without
  // a relation raises reason 88 with "#" and the index, so no cursor exists on a free index.
  TTdbRelation* rel = Session.Catalog().GetRelation(RltnIdx);
  if (!rel) throw ETdbEngine(88, u"#" + plat::FromUtf8(std::to_string(RltnIdx)));
  FAccessor = std::make_unique<TTdbAccessor>(*rel, Name);
  // The accessor's three notices are routed to this cursor so marks and the dirty flag follow
  // changes of the relation; the lambdas hold this, which lives as long as the accessor because
  // the cursor holds it in FAccessor.
  FAccessor->FOnRecordDeleted = [this](int32_t N, int32_t M) { RecordDeleted(N, M); };
  FAccessor->FOnRelationChanged = [this](int32_t) { RelationChanged(); };
  FAccessor->FOnRelationEmptied = [this]() { RelationEmptied(); };
  FUserBookmarks = std::make_unique<TTdbBookmarkList>();
}

TTdbCursor::~TTdbCursor() {
  // Locks the client took through this handle must not outlive it. A lock
  // file that fails now has failed for the table as well, whose next use
  // reports it; a destructor has no one to tell.
  TTdbRelation& rel = Relation();
  try {
    // Read locks go back first, then write locks; each counter drops with each release, so an
    // exception stops the loops and the catch ends the destructor without rethrowing.
    for (; FReadLocks > 0; --FReadLocks) rel.EndRead();
    for (; FWriteLocks > 0; --FWriteLocks) rel.EndWrite();
  } catch (const std::exception&) {
  }
}

TTdbRelation& TTdbCursor::Relation() const { return FAccessor->Relation(); }

int16_t TTdbCursor::SessionHdl() const { return FSession.FHandle; }

// Null when the relation is not a stored table; the callers that need indexes, ranges or full text
// check for this.
TTdbBaseTable* TTdbCursor::BaseTable() const { return dynamic_cast<TTdbBaseTable*>(&Relation()); }

// A clone arrives from CreateClone with its view and position already set, so its first Open only
// clears FCloned; every other Open forgets the active filter kind and builds the view afresh.
void TTdbCursor::Open() {
  if (FCloned) {
    FCloned = false;
    return;
  }
  FActiveFilterKind = tfkNone;
  RebuildView();
}

// The clone gets the same session, catalog index and accessor name under the new handle TableHdl;
// its accessor takes the source accessor's state over by copy (tomCopy) before the cursor-level
// settings are copied.
std::unique_ptr<TTdbCursor> TTdbCursor::CreateClone(int32_t TableHdl) {
  auto c = std::make_unique<TTdbCursor>(TableHdl, FSession, FRltnIdx, FAccessor->Tag());
  c->FAccessor->TakeOver(*FAccessor, tomCopy);
  // An edit or append in progress is cancelled in the copy only; the source cursor keeps its edit.
  if (c->FAccessor->EditState() != esBrowse) c->FAccessor->Cancel();
  c->FSorting = FSorting;
  c->FSortReverse = FSortReverse;
  c->FActiveFilterKind = FActiveFilterKind;
  c->FUserFilterKind = FUserFilterKind;
  c->FUserBookmarks->CopyFrom(*FUserBookmarks);
  c->FUserRangeLower = FUserRangeLower;
  c->FUserRangeUpper = FUserRangeUpper;
  c->FUserRangeIndexNo = FUserRangeIndexNo;
  c->FParentTableHdl = FParentTableHdl;
  c->FPrimaryTableHdl = FPrimaryTableHdl;
  c->FParentRecNo = FParentRecNo;
  c->FStaticLink = FStaticLink;
  // ApplyUserRange installs the copied range only when the copied access path is the range's own
  // index; FCloned then makes the next Open keep this state instead of rebuilding it.
  c->ApplyUserRange();
  c->FCloned = true;
  return c;
}

// Cancels an edit or append, takes an active filter back into the user slot (TakeBack true) and
// then empties the user slot, so afterwards neither slot holds a filter and the accessor walks
// record-number order or the cursor's sort.
void TTdbCursor::Close() {
  FAccessor->Cancel();
  if (FActiveFilterKind != tfkNone) ApplyFilter(tfkNone, true, nullptr);
  ClearUserFilter();
}

// Only the user slot is emptied; an active filter stays installed in the accessor.
void TTdbCursor::ClearUserFilter() {
  FUserCondition.reset();
  FUserBookmarks->Clear();
  FUserFilterKind = tfkNone;
}

// ---------------------------------------------------------------------------
// Notices

void TTdbCursor::RecordDeleted(int32_t Deleted, int32_t Moved) {
  // A deletion moves record Moved into the deleted number (Moved 0 when nothing moves), so the
  // marks follow: deleting 3 of 10 with 10 moving into 3 drops mark 3 and renumbers mark 10 to 3.
  FUserBookmarks->Delete(Deleted);
  if (Moved > 0) {
    const int32_t at = FUserBookmarks->Find(Moved);
    if (at >= 0) FUserBookmarks->SetItem(at, Deleted);
  }
  // The view is rebuilt at the next Refresh; the client's callback gets the session handle, this
  // table handle and both record numbers.
  FDirtyFlag = true;
  if (FOnChangeProc) FOnChangeProc(SessionHdl(), FTableHdl, Deleted, Moved);
}

void TTdbCursor::RelationChanged() { FDirtyFlag = true; }

// An emptied relation has no record left to mark, so every mark goes; the filter kind stays.
void TTdbCursor::RelationEmptied() { FUserBookmarks->Clear(); }

// ---------------------------------------------------------------------------
// View

int16_t TTdbCursor::SortIndexNo(bool& Reverse) {
  // An index name, else an index specification (the index that fits it,
  // made when missing).
  int16_t no = Relation().GetIndexNo(FSorting);
  // FSorting is tried as an index name first; otherwise it is taken as an index specification by
  // the stored table's FindIndex with tifoCreate, which may make the index. The specification's
  // own direction and FSortReverse combine by inequality: a descending specification with reverse
  // asked gives ascending (true != true is false).
  Reverse = FSortReverse;
  if (no < 0) {
    TTdbBaseTable* base = BaseTable();
    bool specReverse = false;
    no = base ? base->FindIndex(FSorting, tifoCreate, false, specReverse) : int16_t{-1};
    Reverse = specReverse != FSortReverse;
  }
  // Reason 6 with the order text when neither way yields an index, which includes any relation
  // that is not a stored table and has no index of that name.
  if (no < 0) throw ETdbEngine(6, FSorting);
  return no;
}

void TTdbCursor::ApplySorting() {
  // While the accessor walks a bookmark list the list's order rules, so a sort order is not
  // applied over it; an empty order means record-number order.
  if (FAccessor->AccessType() == tatBookmarks) return;
  if (FSorting.empty()) {
    FAccessor->SetAccess(kTdbSortRecordNo, false);
    return;
  }
  bool reverse = false;
  const int16_t no = SortIndexNo(reverse);
  FAccessor->SetAccess(no, reverse);
}

void TTdbCursor::ApplyUserRange() {
  // The range is installed only when one exists, the path is an index and it is the very index the
  // range was built on; otherwise any range is cleared, so a range built for one key never filters
  // by another.
  if (!FUserRangeLower.empty() && FAccessor->AccessType() == tatIndex &&
      FAccessor->IndexNo() == FUserRangeIndexNo)
    FAccessor->SetRange(static_cast<uint8_t>(FUserRangeIndexNo), FUserRangeLower.data(),
                        FUserRangeUpper.data());
  else
    FAccessor->ClearRange();
}

void TTdbCursor::RebuildView() {
  // The current record number is kept to come back to: -1 (before the first record) is restored as
  // such, a positive number is sought again and kept only when it lies in the new view, and
  // otherwise the view starts at its first record, or before it when empty.
  const int32_t remembered = FAccessor->GetRecordNo();
  // The browsed list survives the reset: it is the view's content, not a
  // position.
  std::unique_ptr<TTdbBookmarkList> browsed;
  // A list walked without a master link is the view itself and is carried over; under a master
  // link EvaluateLink computes the list again instead.
  const bool byList = FAccessor->AccessType() == tatBookmarks && FParentTableHdl == 0;
  if (byList) browsed = FAccessor->ExchangeBookmarks(std::make_unique<TTdbBookmarkList>());
  // So is an incremental filter.
  std::unique_ptr<TTdbCondition> filter = FAccessor->ExchangeFilter(nullptr);
  // Reset starts the accessor afresh; the saved filter is put back at once, before link, list,
  // order and range are applied.
  FAccessor->Reset();
  FAccessor->SetFilter(std::move(filter));
  // A detail cursor's view comes from its link alone, without the user range; a remembered -1 is
  // not restored here, so it lands on the first record.
  if (FParentTableHdl > 0) {
    EvaluateLink();
    FDirtyFlag = false;
    if (remembered > 0 && FAccessor->GotoRecord(remembered) >= 0 && FAccessor->IsValidRecord())
      return;
    if (FAccessor->First() < 0) FAccessor->ToBoT();
    return;
  }
  // The list path is set before ApplySorting, which then leaves the list order alone.
  if (byList) {
    FAccessor->SetBookmarks(std::move(browsed));
    FAccessor->SetAccess(kTdbSortBookmarks, false);
  }
  ApplySorting();
  ApplyUserRange();
  FDirtyFlag = false;
  if (remembered == -1) {
    FAccessor->ToBoT();
    return;
  }
  if (remembered > 0 && FAccessor->GotoRecord(remembered) >= 0 && FAccessor->IsValidRecord())
    return;
  if (FAccessor->First() < 0) FAccessor->ToBoT();
}

int16_t TTdbCursor::CheckModifications() {
  // Taking a read lock is where a table notices other sessions' changes.
  TTdbRelation& rel = Relation();
  // Only a lock that was had (result 0) is given back; the result is 0 either way.
  if (rel.BeginRead(true) == 0) rel.EndRead();
  return 0;
}

int16_t TTdbCursor::Refresh(bool CheckNet) {
  if (CheckNet) CheckModifications();
  // The record buffer is invalidated on every call; the result is 1 only when the view was
  // rebuilt, else 0.
  FAccessor->InvalidateRecBuf();
  // A rebuild starts the accessor afresh, which would drop an edit or append
  // in progress: it waits for the next refresh after it.
  if (!FDirtyFlag || FAccessor->EditState() != esBrowse) return 0;
  RebuildView();
  return 1;
}

// ---------------------------------------------------------------------------
// Moving

int32_t TTdbCursor::MoveResult(int32_t R, bool FirstOrLast) const {
  // Any non-negative accessor result gives 1 for First and Last and 0 for the other moves; -19
  // becomes kNoRecord and any other failure kReadFailed, so Next on the last record returns
  // kNoRecord.
  if (R >= 0) return FirstOrLast ? 1 : 0;
  return R == -19 ? kNoRecord : kReadFailed;
}

int32_t TTdbCursor::First() {
  // First and Last refresh with the network check, so other sessions' changes are seen before
  // jumping to an end; the relative moves keep their place in the current view and do not refresh.
  Refresh(true);
  return MoveResult(FAccessor->First(), true);
}

int32_t TTdbCursor::Last() {
  Refresh(true);
  return MoveResult(FAccessor->Last(), true);
}

int32_t TTdbCursor::Next() { return MoveResult(FAccessor->Next(), false); }
int32_t TTdbCursor::Prior() { return MoveResult(FAccessor->Prior(), false); }
int32_t TTdbCursor::MoveBy(int32_t Delta) { return MoveResult(FAccessor->MoveBy(Delta), false); }

int32_t TTdbCursor::SetRecordNo(int32_t RecNo) {
  // -1 puts the cursor before the first record and returns 0; numbers below 1 or not reachable
  // give kNoRecord, and success returns the number itself.
  if (RecNo == -1) {
    FAccessor->ToBoT();
    return 0;
  }
  const int32_t old = FAccessor->GetRecordNo();
  if (RecNo < 1 || FAccessor->GotoRecord(RecNo) < 0) return kNoRecord;
  if (!FAccessor->IsValidRecord()) {
    // Outside the view (list, range): the position stays where it was.
    FAccessor->GotoRecord(old);
    return kNoRecord;
  }
  return RecNo;
}

int32_t TTdbCursor::GetRecordNo() const { return FAccessor->GetRecordNo(); }
int32_t TTdbCursor::GetSequenceNo() { return FAccessor->GetSequenceNo(); }

int32_t TTdbCursor::SetSequenceNo(int32_t SequenceNo) {
  // The result is the sequence number itself, or kNoRecord when the accessor cannot go there.
  return FAccessor->GotoSequenceNo(SequenceNo) < 0 ? kNoRecord : SequenceNo;
}

int32_t TTdbCursor::GetRecordCount() { return FAccessor->GetRecordCount(); }

// ---------------------------------------------------------------------------
// Records and columns

int32_t TTdbCursor::GetRecordSize() const { return Relation().RecordSize(); }
int16_t TTdbCursor::GetCountFields() const {
  return static_cast<int16_t>(Relation().ColumnCount());
}

int16_t TTdbCursor::GetRecord(uint8_t* Buffer) {
  // -100 when the accessor cannot supply the record; in browse state the buffer is the record as
  // stored.
  if (FAccessor->GetRecord(Buffer) < 0) return -100;
  if (FAccessor->EditState() == esBrowse) return 0;
  TTdbRelation& rel = Relation();
  for (int32_t f = 1; f <= rel.ColumnCount(); ++f) {
    if (!IsBlobColumn(rel.GetDataType(f))) continue;
    // Content set during the edit shows as reference -1 until it is stored
    // (a value no stored reference takes, so it is written as raw bytes).
    uint8_t* ref = Buffer + rel.GetFieldPos(f);
    // E.g. a memo given 12 bytes during an append still has reference 0 in the work record, so the
    // client sees 0xFFFFFFFF (-1) in that slot, which SetRecord turns back to 0.
    if (ReadLEI32(ref) < 1 && FAccessor->GetBlobSize(static_cast<int16_t>(f)) > 0)
      WriteLE32(ref, 0xFFFFFFFFu);
  }
  return 0;
}

int16_t TTdbCursor::SetRecord(const uint8_t* Buffer) {
  // A buffer holding -1 references from GetRecord is corrected in a copy, so the caller's buffer
  // stays as it was; any other buffer goes to the accessor directly. kNotEditing when the accessor
  // refuses it.
  TTdbRelation& rel = Relation();
  // Only a buffer with unsaved-content references (-1) needs a corrected copy.
  bool negative = false;
  // The scan stops at the first blob column with a negative reference, since one is enough to need
  // the copy.
  for (int32_t f = 1; f <= rel.ColumnCount() && !negative; ++f)
    negative = IsBlobColumn(rel.GetDataType(f)) && ReadLEI32(Buffer + rel.GetFieldPos(f)) < 0;
  if (!negative) return FAccessor->SetRecord(Buffer) < 0 ? kNotEditing : 0;
  std::vector<uint8_t> copy(Buffer, Buffer + rel.RecordSize());
  for (int32_t f = 1; f <= rel.ColumnCount(); ++f) {
    uint8_t* ref = copy.data() + rel.GetFieldPos(f);
    if (IsBlobColumn(rel.GetDataType(f)) && ReadLEI32(ref) < 0) WriteLE32(ref, 0);
  }
  return FAccessor->SetRecord(copy.data()) < 0 ? kNotEditing : 0;
}

int16_t TTdbCursor::GetFieldSpec(int16_t FieldNo, TTdbFieldSpec& Spec) const {
  // kBadField for an unknown column number; the spec is zeroed before filling, so every field not
  // set below is 0 and every text is zero-terminated.
  TTdbRelation& rel = Relation();
  const TTdbColumnDef* col = rel.GetColumnDef(FieldNo);
  if (!col) return kBadField;
  std::memset(&Spec, 0, sizeof Spec);
  Spec.No = FieldNo;
  // Fixed capacities 41, 256 and 2001 keep at most 40, 255 and 2000 units of the name, the
  // calculation source and the select or link text.
  CopyFixed(Spec.Name, 41, col->Name);
  Spec.Options = static_cast<uint8_t>(col->Options);
  CopyFixed(Spec.RangeOrFormula, 256, col->CalculationSource());
  if (auto* e = dynamic_cast<const TTdbEnumType*>(col->DataType)) {
    std::u16string items;
    // Enumeration items are joined by ';': items A, B and C give u"A;B;C".
    for (const TTdbEnumItem& i : e->FEnumItems) items += (items.empty() ? u"" : u";") + i.Name;
    CopyFixed(Spec.SelectOrLink, 2001, items);
  }
  // A TTdbAdlColumnDef's linked table name is written after the enumeration text, so for such a
  // column it is what SelectOrLink holds.
  if (auto* adl = dynamic_cast<const TTdbAdlColumnDef*>(col))
    CopyFixed(Spec.SelectOrLink, 2001, adl->LinkedTable);
  Spec.FldType = col->ColumnType();
  Spec.Param = TypeParam(*col);
  Spec.InternalPosition = static_cast<int16_t>(col->Position);
  Spec.InternalSize = col->Size;
  return 0;
}

// ---------------------------------------------------------------------------
// Editing

bool TTdbCursor::CanModify() const { return (Relation().Rights() & 0x0007) != 0; }

int16_t TTdbCursor::Append() {
  // -25 when the accessor refuses the append; otherwise the result is 0, even when the master's
  // values cannot be filled in below.
  if (FAccessor->Append() < 0) return -25;
  // FPrimaryTableHdl is set by EvaluateLink or EvaluateStaticLink only when the tables are linked;
  // a master cursor deleted since gives null and the new record stays plain.
  TTdbCursor* primary =
      FPrimaryTableHdl > 0 ? TCursorTable::Instance().Get(FPrimaryTableHdl) : nullptr;
  if (!primary) return 0;
  if (!FStaticLink.empty()) {
    // The detail record takes the join columns' values of the master's record.
    const auto pairs = ParseStaticLink(*primary, FStaticLink);
    TTdbRelation& parent = primary->Relation();
    std::vector<uint8_t> rec(static_cast<size_t>(parent.RecordSize()));
    uint8_t* work = FAccessor->GetRecordPtr();
    // Without a work record, a master record number or a readable master record the append stands
    // unfilled.
    if (!work || FParentRecNo < 1 || parent.ReadRecord(FParentRecNo, rec.data()) != 0) return 0;
    for (const auto& [c, p] : pairs) {
      // Record ids are drawn, not copied.
      if (Relation().GetDataType(c) == tctRecordId) continue;
      const TTdbColumnDef* pc = parent.GetColumnDef(p);
      TTdbDataValue v;
      // v takes the master column's value from rec, and SetValue writes it into the detail's
      // column c, given the master column's data type for the conversion.
      pc->SetReference(v, rec.data());
      Relation().SetValue(work, c, v, *pc->DataType);
    }
    return 0;
  }
  // A detail record points at the master's record.
  const int32_t field = LinkFieldNo(*primary);
  if (field > 0 && FParentRecNo > 0) {
    TTdbRelation& parent = primary->Relation();
    std::vector<uint8_t> rec(static_cast<size_t>(parent.RecordSize()));
    if (parent.ReadRecord(FParentRecNo, rec.data()) == 0) {
      uint8_t* work = FAccessor->GetRecordPtr();
      if (work) Relation().SetLink(work, field, parent.GetRecordId(rec.data()), false);
    }
  }
  return 0;
}
int16_t TTdbCursor::AppendDuplicate() { return FAccessor->AppendDuplicate() < 0 ? -25 : 0; }

int16_t TTdbCursor::AppendConfirm() {
  // kNotEditing unless an append is running, -25 when posting fails.
  if (FAccessor->EditState() != esAppend) return kNotEditing;
  if (FAccessor->Post() < 0) return -25;
  // The posted record number joins the user marks when they are the user filter and the active
  // list when a bookmark filter is active, so a new record stays visible in a marks view.
  if (FUserFilterKind == tfkBookmarks) FUserBookmarks->Append(FAccessor->GetRecordNo());
  if (FActiveFilterKind == tfkBookmarks) {
    FAccessor->Bookmarks().Append(FAccessor->GetRecordNo());
    FAccessor->BookmarksChanged();
  }
  // The posted record may not fit the view any more; Revalidate moves off it.
  Revalidate();
  return 0;
}

void TTdbCursor::Revalidate() {
  // A record before the first (number below 1) or still in the view stays; otherwise the cursor
  // tries the next valid record, then the previous one, then the first, and ends before the first
  // when the view is empty.
  if (FAccessor->GetRecordNo() < 1 || FAccessor->IsValidRecord()) return;
  if (FAccessor->Next() >= 0 || FAccessor->Prior() >= 0 || FAccessor->First() >= 0) return;
  FAccessor->ToBoT();
}

int16_t TTdbCursor::AppendCancel() {
  if (FAccessor->EditState() != esAppend) return kNotEditing;
  FAccessor->Cancel();
  return 0;
}

int16_t TTdbCursor::Edit() {
  // The session's locking timeout is taken at each Edit, so a changed setting applies from the
  // next edit on; -31 when the record cannot be taken for editing.
  FAccessor->SetLockingTimeout(FSession.FServices->FLockingTimeout);
  return FAccessor->Edit() < 0 ? -31 : 0;
}

int16_t TTdbCursor::EditConfirm() {
  if (FAccessor->EditState() != esEdit) return kNotEditing;
  if (FAccessor->Post() < 0) return -25;
  Revalidate();
  return 0;
}

int16_t TTdbCursor::EditCancel() {
  // Always 0, also without an edit; an append is not cancelled here but by AppendCancel.
  if (FAccessor->EditState() == esEdit) FAccessor->Cancel();
  return 0;
}

int16_t TTdbCursor::DeleteRecord() { return FAccessor->DeleteRecord() < 0 ? -20 : 0; }

bool TTdbCursor::IsEditingRecord(int16_t RltnIdx, int32_t RecordNo) const {
  // Only an edit counts, not an append: true when this cursor edits record RecordNo of the
  // relation at RltnIdx.
  return RltnIdx == FRltnIdx && FAccessor->EditState() == esEdit &&
         FAccessor->WorkRecordNo() == RecordNo;
}

// ---------------------------------------------------------------------------
// Memo and blob contents

int32_t TTdbCursor::InitGetBlob(int16_t FieldNo, int16_t* BlobType) {
  // Starts reading one content column of the current record: kBadField for a number outside
  // 1..ColumnCount or a column that is not memo, blob or wide memo, -100 when the accessor fails.
  // The size becomes the transfer size and FBlobWriting false marks the transfer as a read.
  if (FieldNo < 1 || FieldNo > Relation().ColumnCount()) return kBadField;
  if (!IsBlobColumn(Relation().GetDataType(FieldNo))) return kBadField;
  int32_t type = 0;
  const int32_t size = FAccessor->InitGetBlob(FieldNo, type);
  if (size < 0) return -100;
  if (BlobType) *BlobType = static_cast<int16_t>(type);
  FBlobTransferSize = size;
  FBlobWriting = false;
  return size;
}

int16_t TTdbCursor::GetBlobChunk(int32_t Start, int32_t Size, uint8_t* Blob) {
  // -56 unless a read transfer runs; a write transfer is refused here.
  if (FBlobTransferSize < 0 || FBlobWriting) return -56;
  // The bounds test subtracts instead of adding so it cannot overflow: with size 100, Start 80 and
  // Size 20 pass, Start 90 and Size 20 give -103 (90 > 80). -100 when fewer bytes come back than
  // asked.
  if (Start < 0 || Size < 0 || Start > FBlobTransferSize - Size) return -103;
  return FAccessor->GetBlobChunk(Start, Size, Blob) == Size ? 0 : -100;
}

void TTdbCursor::DoneGetBlob() {
  // Only a read transfer is ended; -1 marks that no transfer runs.
  if (FBlobTransferSize < 0 || FBlobWriting) return;
  FAccessor->DoneGetBlob();
  FBlobTransferSize = -1;
}

int16_t TTdbCursor::InitSetBlob(int16_t FieldNo, int32_t Size) {
  if (FieldNo < 1 || FieldNo > Relation().ColumnCount()) return kBadField;
  const int16_t type = Relation().GetDataType(FieldNo);
  // A wide memo's size must be even, two bytes per unit, so 7 is kBadField; content can only be
  // set during an edit or append (kNotEditing otherwise).
  if (!IsBlobColumn(type) || Size < 0 || (type == tctWideMemo && Size % 2 != 0)) return kBadField;
  if (FAccessor->EditState() == esBrowse) return kNotEditing;
  if (FAccessor->InitSetBlob(FieldNo, Size) < 0) return -100;
  FBlobTransferSize = Size;
  FBlobWriting = true;
  return 0;
}

int16_t TTdbCursor::SetBlobChunk(const uint8_t* Blob, int32_t Start, int32_t Size) {
  // -56 unless a write transfer runs; the bounds follow GetBlobChunk's rule.
  if (FBlobTransferSize < 0 || !FBlobWriting) return -56;
  if (Start < 0 || Size < 0 || Start > FBlobTransferSize - Size) return -103;
  return FAccessor->SetBlobChunk(Start, Size, Blob) < 0 ? -100 : 0;
}

void TTdbCursor::DoneSetBlob() {
  if (FBlobTransferSize < 0 || !FBlobWriting) return;
  FAccessor->DoneSetBlob();
  FBlobTransferSize = -1;
}

// The size only while a read runs; -1 during a write or with no transfer.
int32_t TTdbCursor::BlobTransferSize() const { return FBlobWriting ? -1 : FBlobTransferSize; }

// ---------------------------------------------------------------------------
// Order, range, access path

std::u16string TTdbCursor::AccessName() const {
  // The path's name as SetAccess takes it: the marks literal for a list, the index file's name for
  // an index (empty when the file is missing), the record-number literal otherwise.
  switch (FAccessor->AccessType()) {
    case tatBookmarks:
      return u"Markierung";
    case tatIndex: {
      TTdbIndexFile* f = Relation().IndexFile(FAccessor->IndexNo());
      return f ? f->Name() : u"";
    }
    default:
      return u"Nummer";
  }
}

// -22 when the relation has no record-id column or no record-number index; the id is sought as
// decimal text, and LocateRecord must return 1. SetRecordNo then moves the cursor and gives
// kNoRecord for a record outside its view; success returns the record number.
int32_t TTdbCursor::GotoRecordId(int32_t Id) {
  TTdbRelation& rel = Relation();
  // The record-number index holds the ids themselves; the record-id index
  // may be keyed by other columns.
  const int16_t idx = rel.InrIndexNo();
  if (rel.RecordIdFieldNo() == 0 || idx < 0) return -22;
  // Searched on a clone, so that the cursor's own path and position stay.
  std::unique_ptr<TTdbAccessor> probe = TTdbAccessor::CreateClone(*FAccessor);
  const std::u16string key = plat::FromUtf8(std::to_string(Id));
  if (probe->LocateRecord(static_cast<uint8_t>(idx), key, u';') != 1) return kNoRecord;
  return SetRecordNo(probe->GetRecordNo()) < 0 ? kNoRecord : probe->GetRecordNo();
}

// An empty name means record-number order; an unknown or unopenable index records reason 36 and
// returns -16 before anything changes.
int16_t TTdbCursor::SetIndex(const std::u16string& IndexName, bool Reverse) {
  std::u16string name;
  if (!IndexName.empty()) {
    const int16_t no = Relation().GetIndexNo(IndexName);
    if (no < 0 || Relation().EnsureIndexOpen(no) < 0) {
      FSession.FServices->SetLastError(36, IndexName);
      return -16;
    }
    name = IndexName;
  }
  // The same name ignoring ASCII case with the same direction, or empty again, changes nothing:
  // with u"ByName" reversed, SetIndex(u"byname", true) returns 0 at once.
  if (SameText(name, FSorting) && (name.empty() || Reverse == FSortReverse)) return 0;
  const std::u16string oldSorting = FSorting;
  const bool oldReverse = FSortReverse;
  FSorting = name;
  FSortReverse = !name.empty() && Reverse;
  // A new order invalidates a range on the old index.
  FUserRangeLower.clear();
  FUserRangeUpper.clear();
  try {
    // Leaving the list path makes RebuildView not carry the list over and lets ApplySorting apply
    // the new order; with a bookmark filter active the list path stays and the order does not
    // apply to it.
    if (FAccessor->AccessType() == tatBookmarks && FActiveFilterKind == tfkNone) {
      // Leaving the marks' access path for an order: the list goes back.
      FAccessor->SetAccess(kTdbSortRecordNo, false);
    }
    RebuildView();
  } catch (const ETdbEngine& e) {
    FSorting = oldSorting;
    FSortReverse = oldReverse;
    return FSession.FServices->SetLastError(e);
  }
  return 0;
}

// Empty means record-number order. The specification is turned into an index by the stored table's
// FindIndex, which may create it, and applied by its name through SetIndex; -18 for a relation
// that is not a stored table or when no named index results.
int16_t TTdbCursor::SetSortOrder(const std::u16string& SortOrder) {
  if (SortOrder.empty()) return SetIndex(u"", false);
  TTdbBaseTable* base = BaseTable();
  if (!base) return -18;
  bool reverse = false;
  const int16_t no = base->FindIndex(SortOrder, tifoCreate, true, reverse);
  if (no < 0) return -18;
  const std::u16string name = base->IndexFile(no) ? base->IndexFile(no)->Name() : u"";
  if (name.empty()) return -18;
  return SetIndex(name, reverse);
}

// Switches the access path at once, without RebuildView or a range change.
int16_t TTdbCursor::SetAccess(const std::u16string& Name, bool SwitchMarks) {
  const bool inMarks = FAccessor->AccessType() == tatBookmarks;
  auto giveBack = [&] {
    // Leaving the list path with SwitchMarks hands the accessor's list back as the user marks and
    // makes them the user filter.
    if (inMarks && SwitchMarks) {
      FUserBookmarks = FAccessor->ExchangeBookmarks(std::make_unique<TTdbBookmarkList>());
      FUserFilterKind = tfkBookmarks;
    }
  };
  if (Name.empty() || SameText(Name, u"Nummer")) {
    giveBack();
    FSorting.clear();
    FAccessor->SetAccess(kTdbSortRecordNo, false);
    return 0;
  }
  // Entering the list path requires SwitchMarks (else -15): the user marks become the accessor's
  // list, and the user list is the accessor's old one emptied, so the client's marks stay empty
  // while the path is the list.
  if (SameText(Name, u"Markierung")) {
    if (!SwitchMarks) return -15;
    std::unique_ptr<TTdbBookmarkList> old = FAccessor->ExchangeBookmarks(std::move(FUserBookmarks));
    old->Clear();
    FUserBookmarks = std::move(old);
    FAccessor->SetAccess(kTdbSortBookmarks, false);
    return 0;
  }
  const int16_t no = Relation().GetIndexNo(Name);
  // -15 for an unknown index name; a known one becomes the order, ascending.
  if (no < 0) return -15;
  giveBack();
  FSorting = Name;
  FSortReverse = false;
  FAccessor->SetAccess(no, false);
  return 0;
}

int16_t TTdbCursor::SetUserRange(const uint8_t* RangeLower, const uint8_t* RangeUpper,
                                 int16_t FieldCountStart, int16_t FieldCountEnd) {
  // -15 unless the path is an index of a stored table with both a key layout and an index file.
  if (FAccessor->AccessType() != tatIndex) return -15;
  TTdbBaseTable* base = BaseTable();
  if (!base) return -15;
  const int16_t no = FAccessor->IndexNo();
  const TTdbKeyLayout* layout = base->GetIndexLayout(no);
  TTdbIndexFile* f = base->IndexFile(no);
  if (!layout || !f) return -15;
  // The bounds are built beside the range in force, which stays when one
  // fails; the buffers are kept for the next range.
  const size_t size = static_cast<size_t>(std::max(f->IndSize(), 4));
  std::vector<uint8_t>& lower = FNewRangeLower;
  std::vector<uint8_t>& upper = FNewRangeUpper;
  lower.assign(size, 0);
  upper.assign(size, 0);
  // The lower bound is built with 1 and the upper with the largest int32 value as the third
  // argument; either failing gives -15.
  if (Relation().CalcIndexEntry(RangeLower, no, 1, lower.data()) < 0) return -15;
  if (Relation().CalcIndexEntry(RangeUpper, no, 2147483647, upper.data()) < 0) return -15;
  const auto levels = static_cast<int16_t>(layout->LevelCount());
  // A field count of 0 or less means every level of the key: for a three-level key,
  // FieldCountStart 0 passes 3.
  if (CompleteIndexInfo(*base, lower.data(), no, FieldCountStart > 0 ? FieldCountStart : levels,
                        false) < 0 ||
      CompleteIndexInfo(*base, upper.data(), no, FieldCountEnd > 0 ? FieldCountEnd : levels, true) <
          0)
    return -15;
  // The swap hands the previous range's buffers to FNewRangeLower and FNewRangeUpper for reuse;
  // the cursor then stands on the first record in the range, or before it when none.
  FUserRangeLower.swap(lower);
  FUserRangeUpper.swap(upper);
  FUserRangeIndexNo = no;
  ApplyUserRange();
  if (FAccessor->First() < 0) FAccessor->ToBoT();
  return 0;
}

int16_t TTdbCursor::ClearUserRange() {
  // Index -1 marks that no user range exists; always 0.
  FUserRangeLower.clear();
  FUserRangeUpper.clear();
  FUserRangeIndexNo = -1;
  FAccessor->ClearRange();
  return 0;
}

// ---------------------------------------------------------------------------
// Master and detail

int32_t TTdbCursor::LinkFieldNo(TTdbCursor& Parent) const {
  // The first Link column, in column order, whose linked table's standard name equals the master's
  // ignoring ASCII case; Relation columns are not considered. 0 when none.
  TTdbRelation& rel = Relation();
  const std::u16string parentName = Parent.Relation().StdName();
  for (int32_t f = 1; f <= rel.ColumnCount(); ++f) {
    auto* col = dynamic_cast<const TTdbAdlColumnDef*>(rel.GetColumnDef(f));
    if (!col || col->ColumnType() != tctLink) continue;
    if (SameText(StdTableName(col->LinkedTable), parentName)) return f;
  }
  return 0;
}

int16_t TTdbCursor::SetLink(int32_t ParentHdl, int32_t ParentRecNo, const std::u16string& SortBy,
                            const std::u16string& StaticLink) {
  TTdbServices& sv = *FSession.FServices;
  // ParentHdl 0 or below removes the link; -101 for an unknown handle, and a master in another
  // session records reason 16 with both names and returns -16.
  if (ParentHdl > 0) {
    TTdbCursor* parent = TCursorTable::Instance().Get(ParentHdl);
    if (!parent) return -101;
    if (&parent->Session() != &FSession) {
      sv.SetLastError(16, Relation().StdName() + u"<->" + parent->Relation().StdName());
      return -16;
    }
    // A link text that does not fit leaves the cursor as it was.
    if (!StaticLink.empty()) {
      try {
        ParseStaticLink(*parent, StaticLink);
      } catch (const ETdbEngine& e) {
        return sv.SetLastError(e);
      }
    }
  }
  // The old link's list is not the view of the new one (nor of none).
  if (FParentTableHdl > 0) FAccessor->SetAccess(kTdbSortRecordNo, false);
  // FPrimaryTableHdl starts cleared; EvaluateLink sets it again only when the two tables are
  // linked, and Append fills new detail records only then.
  FParentTableHdl = ParentHdl > 0 ? ParentHdl : 0;
  FPrimaryTableHdl = 0;
  FParentRecNo = ParentRecNo;
  FStaticLink = StaticLink;
  // SortBy replaces the order, ascending; a rebuild that fails returns the recorded error with the
  // new link left in place.
  FSorting = SortBy;
  FSortReverse = false;
  try {
    RebuildView();
  } catch (const ETdbEngine& e) {
    return sv.SetLastError(e);
  }
  return 0;
}

void TTdbCursor::EvaluateLink() {
  // The master's handle may have been deleted (and its number reused).
  TTdbCursor* parent = TCursorTable::Instance().Get(FParentTableHdl);
  // Reason 19 when the master's handle is gone or now belongs to another session.
  if (!parent || &parent->Session() != &FSession) throw ETdbEngine(19, u"");
  if (!FStaticLink.empty()) {
    EvaluateStaticLink(*parent);
    return;
  }
  const int32_t field = LinkFieldNo(*parent);
  // Without a link column the detail shows the whole table in its order, and FPrimaryTableHdl 0
  // keeps Append from filling new records.
  if (field == 0) {
    // Nothing links the two tables: the whole table in the asked order.
    FPrimaryTableHdl = 0;
    ApplySorting();
    return;
  }
  FPrimaryTableHdl = FParentTableHdl;
  // The view is the list of detail records whose link column holds the master record's id: master
  // record 5 with id 42 and detail records 2 and 7 linking to 42 give the list 2, 7.
  auto list = std::make_unique<TTdbBookmarkList>();
  if (FParentRecNo > 0) {
    TTdbRelation& child = Relation();
    TTdbRelation& master = parent->Relation();
    // Each table is read under its own read lock, taken and given back in turn; reason 104 with
    // the table's name when one cannot be had.
    if (const int16_t r = master.BeginRead(true); r < 0) throw ETdbEngine(104, master.StdName());
    int32_t id = 0;
    std::vector<uint8_t> rec(static_cast<size_t>(master.RecordSize()));
    // A master record number beyond RecordCount, or an unreadable record, leaves id 0 and an empty
    // view.
    if (FParentRecNo <= master.RecordCount() && master.ReadRecord(FParentRecNo, rec.data()) == 0)
      id = master.GetRecordId(rec.data());
    master.EndRead();
    if (id > 0) {
      if (const int16_t r = child.BeginRead(true); r < 0) throw ETdbEngine(104, child.StdName());
      rec.assign(static_cast<size_t>(child.RecordSize()), 0);
      const int32_t count = child.RecordCount();
      for (int32_t no = 1; no <= count; ++no) {
        int32_t link = 0;
        if (child.ReadRecord(no, rec.data()) == 0 && child.GetLink(rec.data(), field, link) &&
            link == id)
          list->Append(no);
      }
      child.EndRead();
    }
  }
  FAccessor->SetBookmarks(std::move(list));
  FAccessor->SetAccess(kTdbSortBookmarks, false);
  // The list is sorted by FSorting after it is built; unreadable detail records are left out of
  // it.
  if (!FSorting.empty()) FAccessor->SortBookmarks(FSorting);
}

// ---------------------------------------------------------------------------
// Finding

namespace {

// Passes a search condition through and keeps the first failure of its
// evaluation: the accessor's walk passes over such records, and a search that
// met one and found nothing has not really searched.
class TNotingCondition : public TTdbCondition {
 public:
  // FRaised refers to the caller's pointer rather than copying it, and every clone refers to the
  // same one, so all evaluations of one search report into Locate's local variable.
  TNotingCondition(std::unique_ptr<TTdbCondition> Inner, std::shared_ptr<ETdbEngine>& Raised)
      : FInner(std::move(Inner)), FRaised(Raised) {}
  const std::u16string& GetSource() const override { return FInner->GetSource(); }
  TTdbExpressionSyntax GetSyntax() const override { return FInner->GetSyntax(); }
  void Prepare(int16_t RltnIdx, uint32_t Options) override { FInner->Prepare(RltnIdx, Options); }
  void Unprepare() override { FInner->Unprepare(); }
  bool IsPrepared() const override { return FInner->IsPrepared(); }
  std::unique_ptr<TTdbCondition> Clone() const override {
    return std::make_unique<TNotingCondition>(FInner->Clone(), FRaised);
  }
  bool Evaluate() override {
    return Noted([&] { return FInner->Evaluate(); });
  }
  bool Evaluate(int16_t RltnIdx, uint8_t* RecBuffer) override {
    return Noted([&] { return FInner->Evaluate(RltnIdx, RecBuffer); });
  }

 private:
  template <class F>
  bool Noted(F&& Work) {
    // Only the first ETdbEngine is kept and each one is rethrown unchanged, so the walk still sees
    // it; other exceptions pass unnoted.
    try {
      return Work();
    } catch (const ETdbEngine& e) {
      if (!FRaised) FRaised = std::make_shared<ETdbEngine>(e);
      throw;
    }
  }
  std::unique_ptr<TTdbCondition> FInner;
  std::shared_ptr<ETdbEngine>& FRaised;
};

}  // namespace

// One source for the relation at RltnIdx: its name, columns, level, and callbacks that read Over's
// current record and, for stored tables only, the next record id. Over is captured by reference,
// so the context is used only while that accessor lives.
std::shared_ptr<TTdbConditionContext> MakeConditionContext(TTdbCatalogSession& Session,
                                                           int16_t RltnIdx, TTdbAccessor& Over) {
  auto ctx = std::make_shared<TTdbConditionContext>();
  TTdbRelation& rel = Over.Relation();
  auto src = std::make_unique<TTdbConditionSource>();
  src->RltnIdx = RltnIdx;
  src->Name = rel.StdName();
  src->Columns = &rel.Columns();
  src->TableLevel = rel.TableLevel();
  src->Relation = &rel;
  src->CurrentRecord = [&Over]() -> const uint8_t* { return Over.GetRecordPtr(); };
  if (auto* base = dynamic_cast<TTdbBaseTable*>(&rel))
    src->NextRecordId = [base]() { return base->NextRecordId(); };
  ctx->Add(std::move(src));
  ctx->FPrimaryRltnIdx = RltnIdx;
  // The session's setting decides whether conditions may create the indexes they want.
  ctx->FAutoCreateIndexes = Session.FServices->FAutoCreateIndexes;
  return ctx;
}

int32_t TTdbCursor::Locate(const std::u16string& FilterExpression, TTdbExpressionSyntax Syntax,
                           int16_t Mode, int32_t* FoundRecNo) {
  TTdbServices& sv = *FSession.FServices;
  TTdbCatalog& cat = FSession.Catalog();
  TTdbAccessor* over = cat.GetAccessor(FRltnIdx);
  uint32_t options = 0;
  // Mode's bits 0x10, 0x20 and 0x40 choose case-insensitive matching, jokers and local formats;
  // the low four bits select the operation, of which 5 sets the flag given to
  // FindFirstCommonRecord.
  if (Mode & 0x10) options |= tpoCaseInsensitive;
  if (Mode & 0x20) options |= tpoUseJokers;
  if (Mode & 0x40) options |= tpoLocalFormats;
  // FoundRecNo holds kTdbBoT until a record is found; the result is 1 found, 0 not found, -44 on
  // failure with the reason recorded.
  if (FoundRecNo) *FoundRecNo = kTdbBoT;
  std::shared_ptr<ETdbEngine> raised;
  try {
    TTdbConditionFactory* factory = FSession.FConditionFactory.get();
    if (!factory) throw ETdbEngine(187, u"conditions");
    if (!over) throw ETdbEngine(88, Relation().StdName());
    std::unique_ptr<TTdbCondition> condition = factory->CreateCondition(
        MakeConditionContext(FSession, FRltnIdx, *over), FilterExpression, Syntax, options);
    if (!condition) throw ETdbEngine(7, FilterExpression);
    // The default accessor walks the records the condition accepts (on the
    // index that serves it best); the cursor's view decides which one counts.
    over->Reset();
    // SetBestAccess chooses the default accessor's path for the condition; when it fails the
    // accessor has recorded why.
    if (over->SetBestAccess(*condition) < 0) {
      over->Reset();
      return -44;  // the accessor recorded the reason
    }
    over->SetFilter(std::make_unique<TNotingCondition>(std::move(condition), raised));
    const bool found = FAccessor->FindFirstCommonRecord(*over, (Mode & 0x0F) == 5);
    if (found && FoundRecNo) *FoundRecNo = over->GetRecordNo();
    over->Reset();
    // A search that met an evaluation error and found nothing reports the first such error as -44
    // rather than 0; one that found a record returns 1 all the same.
    if (!found && raised) {
      sv.SetLastError(*raised);  // steps after it may have recorded their own
      return -44;
    }
    return found ? 1 : 0;
  } catch (const ETdbEngine& e) {
    // The shared default accessor is reset on every way out, error or not, before the error is
    // recorded or rethrown.
    if (over) over->Reset();
    sv.SetLastError(e);  // the silent reason keeps what was recorded
    return -44;
  } catch (...) {
    if (over) over->Reset();
    throw;
  }
}

TTdbRelation* TTdbCursor::LinkedRelation(int16_t FieldNo, int16_t& LinkedRltnIdx) {
  TTdbServices& sv = *FSession.FServices;
  const TTdbColumnDef* col = Relation().GetColumnDef(FieldNo);
  auto* adl = dynamic_cast<const TTdbAdlColumnDef*>(col);
  // Reason 49 with "#" and the column number for a column that is neither Link nor Relation.
  if (!adl || (adl->ColumnType() != tctLink && adl->ColumnType() != tctRelation)) {
    sv.SetLastError(49, u"#" + plat::FromUtf8(std::to_string(FieldNo)));
    return nullptr;
  }
  // LinkedRltnIdx is set for every Link or Relation column; 0 there means the linked table is not
  // open, which records reason 88 with its name.
  LinkedRltnIdx = adl->LinkedRltnIdx;
  TTdbRelation* linked =
      LinkedRltnIdx > 0 ? FSession.Catalog().GetRelation(LinkedRltnIdx) : nullptr;
  if (!linked) sv.SetLastError(88, adl->LinkedTable);
  return linked;
}

std::u16string TTdbCursor::DisplayText(TTdbRelation& Linked, const uint8_t* Record) {
  // The text is the record's id-index levels shown as text and joined by ',': levels with A and B
  // give u"A,B". Without the index, its layout or an open file, or when any level is calculated or
  // a link key, it is the decimal record id, e.g. u"17".
  const int16_t idx = Linked.IdIndexNo();
  TTdbIndexFile* f = idx >= 0 ? Linked.IndexFile(idx) : nullptr;
  std::u16string text;
  bool any = false;
  if (f && Linked.EnsureIndexOpen(idx) >= 0 && f->Layout()) {
    for (const TTdbKeyLevel& l : f->Layout()->Levels()) {
      // Calculated levels and link keys have no text of their own.
      if (l.ColumnNo < 1 || l.TypeCode == tctLinkKey) {
        // Clearing any before leaving throws the parts built so far away, so the record id is used
        // instead.
        any = false;
        break;
      }
      std::u16string part;
      Linked.GetAsStringW(Record, l.ColumnNo, part);
      if (any) text += u',';
      text += part;
      any = true;
    }
  }
  if (!any) text = plat::FromUtf8(std::to_string(Linked.GetRecordId(Record)));
  return text;
}

namespace {

// A read lock on a relation for one scope.
class TScopedRead {
 public:
  // BeginRead waits (true); EndRead runs in the destructor only when the lock was had, so every
  // exit gives back exactly what was taken.
  explicit TScopedRead(TTdbRelation& R) : FRelation(R), FResult(R.BeginRead(true)) {}
  ~TScopedRead() {
    if (FResult >= 0) FRelation.EndRead();
  }
  int16_t Result() const { return FResult; }

 private:
  TTdbRelation& FRelation;
  int16_t FResult;
};

bool StartsWithIgnoringCase(std::u16string_view Text, std::u16string_view Prefix) {
  return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

}  // namespace

// The display text of the record with RecordId in the table that column FieldNo links to.
// kBadField when the column or its table does not serve, without a record-number index (reason
// 64), for an id below 1 (reason 19), when the id is not found (reason 19 for a plain miss) or the
// record cannot be read.
int16_t TTdbCursor::GetLinkInfo(int16_t FieldNo, int32_t RecordId, std::u16string& Text) {
  Text.clear();
  int16_t linkedIdx = 0;
  TTdbRelation* linked = LinkedRelation(FieldNo, linkedIdx);
  if (!linked) return kBadField;
  const int16_t inr = linked->InrIndexNo();
  if (inr < 0) {
    FSession.FServices->SetLastError(64, linked->StdName());
    return kBadField;
  }
  if (RecordId < 1) {
    FSession.FServices->SetLastError(19, u"");
    return kBadField;
  }
  // A fresh accessor on the linked relation searches, so neither this cursor nor the catalog's
  // default accessor moves.
  TTdbAccessor probe(*linked, u"link");
  const int16_t r =
      probe.LocateRecord(static_cast<uint8_t>(inr), plat::FromUtf8(std::to_string(RecordId)), u';');
  if (r != 1) {
    if (r == 0) FSession.FServices->SetLastError(19, u"");
    return kBadField;
  }
  std::vector<uint8_t> rec(static_cast<size_t>(linked->RecordSize()));
  {
    TScopedRead lock(*linked);
    if (lock.Result() < 0 || linked->ReadRecord(probe.GetRecordNo(), rec.data()) < 0)
      return kBadField;
  }
  Text = DisplayText(*linked, rec.data());
  return 0;
}

int32_t TTdbCursor::FindLinkedRecordId(int16_t FieldNo, const std::u16string& IdInfo,
                                       int16_t& MatchKind) {
  // MatchKind 2 when the record's display text equals IdInfo exactly, 1 when it begins with it
  // ignoring ASCII case; otherwise the result is kNoRecord and MatchKind 0.
  MatchKind = 0;
  int16_t linkedIdx = 0;
  const TTdbColumnDef* col = Relation().GetColumnDef(FieldNo);
  const bool isLink = col && (col->ColumnType() == tctLink || col->ColumnType() == tctRelation);
  TTdbRelation* linked = LinkedRelation(FieldNo, linkedIdx);
  // LinkedRelation returns null both for a column of another kind and for a table not open; isLink
  // tells them apart: -1 for the latter, kBadField for the former.
  if (!linked) return isLink ? -1 : kBadField;
  auto* base = dynamic_cast<TTdbBaseTable*>(linked);
  const int16_t idx = linked->IdIndexNo();
  TTdbIndexFile* f = idx >= 0 ? linked->IndexFile(idx) : nullptr;
  // -1 with reason 64 when the linked relation is not a stored table or has no id index, and with
  // reason 95 when that index cannot be opened or has no layout.
  if (!base || !f) {
    FSession.FServices->SetLastError(64, linked->StdName());
    return -1;
  }
  if (linked->EnsureIndexOpen(idx) < 0 || !f->Layout()) {
    FSession.FServices->SetLastError(95, f->Name());
    return -1;
  }
  if (IdInfo.empty()) return kNoRecord;
  // The first entry at or after the text in the index's order: its record
  // either shows the text itself or begins with it, or nothing fits.
  std::vector<uint8_t> key = f->CreateLongIndexInfo();
  // The text is turned into an id-index key, ',' separating its levels; text that does not fit the
  // key gives kNoRecord.
  if (StringToIndex(*base, idx, IdInfo, 1, u',', key.data()) < 0) return kNoRecord;
  std::vector<uint8_t> rec(static_cast<size_t>(linked->RecordSize()));
  // The read lock lasts until the function returns, across both the index search and the record
  // read.
  TScopedRead lock(*linked);
  if (lock.Result() < 0) return -1;
  if (f->Suche_Index(key.data()) != 0) return kNoRecord;
  const int32_t recNo = GetDateiVerweis(key.data());
  if (recNo < 1 || linked->ReadRecord(recNo, rec.data()) < 0) return kNoRecord;
  const std::u16string text = DisplayText(*linked, rec.data());
  // E.g. IdInfo u"Ber" at an entry whose text is u"Berlin" gives MatchKind 1 and that record's id;
  // u"Berlin" itself gives 2.
  if (text == IdInfo)
    MatchKind = 2;
  else if (StartsWithIgnoringCase(text, IdInfo))
    MatchKind = 1;
  else
    return kNoRecord;
  return linked->GetRecordId(rec.data());
}

namespace {

// Only spaces and tabs are trimmed, at both ends; other blanks stay.
std::u16string_view Trimmed(std::u16string_view S) {
  while (!S.empty() && (S.front() == u' ' || S.front() == u'\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == u' ' || S.back() == u'\t')) S.remove_suffix(1);
  return S;
}

// One side of an equate join: "Table.Column,Column".
struct TJoinSide {
  std::u16string Table;
  std::vector<std::u16string> Columns;
};

// Splits at the first dot only, so later dots stay in column names; reason 151 without a dot, for
// an empty column (u"T.a,,b" or a trailing comma) or an empty table name.
TJoinSide ParseJoinSide(std::u16string_view S) {
  S = Trimmed(S);
  const size_t dot = S.find(u'.');
  if (dot == std::u16string_view::npos) throw ETdbEngine(151, u"");
  TJoinSide side;
  side.Table = std::u16string(Trimmed(S.substr(0, dot)));
  std::u16string_view rest = S.substr(dot + 1);
  for (;;) {
    const size_t comma = rest.find(u',');
    const std::u16string_view col = Trimmed(rest.substr(0, comma));
    if (col.empty()) throw ETdbEngine(151, u"");
    side.Columns.emplace_back(col);
    if (comma == std::u16string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (side.Table.empty()) throw ETdbEngine(151, u"");
  return side;
}

}  // namespace

std::vector<std::pair<int32_t, int32_t>> TTdbCursor::ParseStaticLink(
    TTdbCursor& Parent, const std::u16string& StaticLink) const {
  // Exactly one '=' is allowed; none or a second gives reason 151.
  const size_t eq = StaticLink.find(u'=');
  if (eq == std::u16string::npos || StaticLink.find(u'=', eq + 1) != std::u16string::npos)
    throw ETdbEngine(151, u"");
  const std::u16string_view text(StaticLink);
  TJoinSide left = ParseJoinSide(text.substr(0, eq));
  TJoinSide right = ParseJoinSide(text.substr(eq + 1));
  TTdbRelation& child = Relation();
  TTdbRelation& parent = Parent.Relation();
  const TJoinSide* c = nullptr;
  const TJoinSide* p = nullptr;
  // The sides may come in either order and are matched to the child and master by standard names
  // ignoring ASCII case, the left side taken as the child when both would fit; reason 151 when
  // neither order fits.
  if (SameText(left.Table, child.StdName()) && SameText(right.Table, parent.StdName())) {
    c = &left;
    p = &right;
  } else if (SameText(right.Table, child.StdName()) && SameText(left.Table, parent.StdName())) {
    c = &right;
    p = &left;
  } else {
    throw ETdbEngine(151, u"");
  }
  // Reason 57 when the sides name different numbers of columns.
  if (c->Columns.size() != p->Columns.size()) throw ETdbEngine(57, u"");
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (size_t i = 0; i < c->Columns.size(); ++i) {
    const int32_t cf = child.FindColumn(c->Columns[i], false);
    if (cf < 1) throw ETdbEngine(83, c->Columns[i]);
    const int32_t pf = parent.FindColumn(p->Columns[i], false);
    if (pf < 1) throw ETdbEngine(83, p->Columns[i]);
    const TTdbColumnDef* cc = child.GetColumnDef(cf);
    const TTdbColumnDef* pc = parent.GetColumnDef(pf);
    // Reason 146 with the link text for a memo, blob, wide memo or Relation column on either side,
    // or types that cannot be compared.
    if (IsBlobColumn(cc->ColumnType()) || IsBlobColumn(pc->ColumnType()) ||
        cc->ColumnType() == tctRelation || pc->ColumnType() == tctRelation ||
        !TTdbDataType::CanCompare(*cc->DataType, *pc->DataType))
      throw ETdbEngine(146, StaticLink);
    // The pairs are (child column, master column), 1-based, in the order written: u"Orders.CustNo
    // = Customers.No" with child Orders gives one pair of CustNo's and No's numbers.
    pairs.emplace_back(cf, pf);
  }
  return pairs;
}

void TTdbCursor::EvaluateStaticLink(TTdbCursor& Parent) {
  // The text is parsed again at each evaluation, so a column renamed since raises its reason here.
  const auto pairs = ParseStaticLink(Parent, FStaticLink);
  FPrimaryTableHdl = FParentTableHdl;
  auto list = std::make_unique<TTdbBookmarkList>();
  TTdbRelation& child = Relation();
  TTdbRelation& master = Parent.Relation();
  std::vector<uint8_t> parentRec(static_cast<size_t>(master.RecordSize()));
  bool haveParent = false;
  // The master record is read under its own read lock first; a number of 0 or one beyond
  // RecordCount leaves haveParent false and an empty view.
  if (FParentRecNo > 0) {
    if (master.BeginRead(true) < 0) throw ETdbEngine(104, master.StdName());
    haveParent = FParentRecNo <= master.RecordCount() &&
                 master.ReadRecord(FParentRecNo, parentRec.data()) == 0;
    master.EndRead();
  }
  if (haveParent) {
    if (child.BeginRead(true) < 0) throw ETdbEngine(104, child.StdName());
    std::vector<uint8_t> rec(static_cast<size_t>(child.RecordSize()));
    const int32_t count = child.RecordCount();
    // The child's read lock is given back on an exception too, before it is rethrown; unreadable
    // child records are skipped.
    try {
      for (int32_t no = 1; no <= count; ++no) {
        if (child.ReadRecord(no, rec.data()) != 0) continue;
        bool same = true;
        for (const auto& [c, p] : pairs) {
          const TTdbColumnDef* cc = child.GetColumnDef(c);
          const TTdbColumnDef* pc = master.GetColumnDef(p);
          TTdbDataValue a, b;
          cc->SetReference(a, rec.data());
          pc->SetReference(b, parentRec.data());
          // Null equals nothing, as in a join.
          if (TTdbDataType::Compare(a, b, *cc->DataType, *pc->DataType, 0) != tcrEqual) {
            same = false;
            break;
          }
        }
        if (same) list->Append(no);
      }
    } catch (...) {
      child.EndRead();
      throw;
    }
    child.EndRead();
  }
  FAccessor->SetBookmarks(std::move(list));
  FAccessor->SetAccess(kTdbSortBookmarks, false);
  if (!FSorting.empty()) FAccessor->SortBookmarks(FSorting);
}

// ---------------------------------------------------------------------------
// Filter slots

void TTdbCursor::ApplyFilter(TTdbFilterKind Kind, bool TakeBack,
                             std::unique_ptr<TTdbBookmarkList> Bookmarks,
                             std::unique_ptr<TTdbCondition> Condition) {
  // With TakeBack the active filter first returns to the user slot, replacing what was there: a
  // static condition or an incremental filter becomes the user condition, and a static or bookmark
  // list becomes the user marks.
  if (TakeBack) {
    FUserCondition.reset();
    FUserFilterKind = FActiveFilterKind;
    if (FActiveFilterKind == tfkStatic) FUserCondition = std::move(FActiveCondition);
    if (FActiveFilterKind == tfkIncremental) FUserCondition = FAccessor->ExchangeFilter(nullptr);
    // Only a browsed list goes back as the marks: an incremental filter has
    // none, and taking the accessor's empty list would drop the marks.
    if (FActiveFilterKind == tfkStatic || FActiveFilterKind == tfkBookmarks)
      FUserBookmarks = FAccessor->ExchangeBookmarks(std::make_unique<TTdbBookmarkList>());
  }
  // Bookmark and static filters make the accessor walk the list (an empty one when none is given);
  // a static filter's list was computed ahead by MatchingRecords.
  if (Kind == tfkBookmarks || Kind == tfkStatic) {
    FAccessor->SetFilter(nullptr);
    FAccessor->SetBookmarks(Bookmarks ? std::move(Bookmarks)
                                      : std::make_unique<TTdbBookmarkList>());
    FAccessor->SetAccess(kTdbSortBookmarks, false);
  } else {
    // An incremental filter is evaluated by the accessor as it walks in the cursor's order;
    // tfkNone leaves the path at record number and the cursor's order.
    FAccessor->SetFilter(Kind == tfkIncremental ? std::move(Condition) : nullptr);
    FAccessor->SetAccess(kTdbSortRecordNo, false);
    ApplySorting();
  }
  // A static condition is kept only to be handed back by a later take-back; every other kind
  // clears FActiveCondition.
  FActiveCondition = Kind == tfkStatic ? std::move(Condition) : nullptr;
  FActiveFilterKind = Kind;
}

void TTdbCursor::SettleOnView() {
  // A current record that the new view excludes moves to the view's first record, or before it
  // when the view is empty; a position of 0 or below stays.
  if (FAccessor->GetRecordNo() <= 0 || FAccessor->IsValidRecord()) return;
  if (FAccessor->First() < 0) FAccessor->ToBoT();
}

std::unique_ptr<TTdbCondition> TTdbCursor::BuildCondition(const std::u16string& FilterExpression,
                                                          TTdbExpressionSyntax Syntax,
                                                          int16_t Mode) {
  // Null for empty text, which the callers take as no filter.
  if (FilterExpression.empty()) return nullptr;
  TTdbConditionFactory* factory = FSession.FConditionFactory.get();
  if (!factory) throw ETdbEngine(187, u"conditions");
  // An incremental filter is tested on the cursor's own record; the others
  // walk the table with the default accessor.
  TTdbAccessor* over =
      (Mode & 0x0F) == 15 ? FAccessor.get() : FSession.Catalog().GetAccessor(FRltnIdx);
  if (!over) throw ETdbEngine(88, Relation().StdName());
  uint32_t options = 0;
  if (Mode & 0x10) options |= tpoCaseInsensitive;
  if (Mode & 0x20) options |= tpoUseJokers;
  // Unlike Locate, bit 0x40 here adds native jokers to local formats.
  if (Mode & 0x40) options |= tpoLocalFormats | tpoNativeJokers;
  std::unique_ptr<TTdbCondition> c = factory->CreateCondition(
      MakeConditionContext(FSession, FRltnIdx, *over), FilterExpression, Syntax, options);
  // Reason 187 without a factory, 88 without a default accessor, 7 when the factory returns
  // nothing.
  if (!c) throw ETdbEngine(7, FilterExpression);
  return c;
}

std::unique_ptr<TTdbBookmarkList> TTdbCursor::MatchingRecords(TTdbCondition& Condition) {
  TTdbAccessor* over = FSession.Catalog().GetAccessor(FRltnIdx);
  if (!over) throw ETdbEngine(88, Relation().StdName());
  bool reverse = false;
  // The sort index is resolved before the walk, so an unknown order raises before the default
  // accessor moves.
  const int16_t sortNo = FSorting.empty() ? int16_t{-1} : SortIndexNo(reverse);
  auto list = std::make_unique<TTdbBookmarkList>();
  over->Reset();
  int16_t r = over->AppendBookmarks(Condition, nullptr, *list);
  // With record-number order the matches are only sorted; with an index order they are walked
  // again along that index and kept in it: matches 2, 5, 7 along an index order 7, 3, 5, 2 give
  // the list 7, 5, 2.
  if (r == 0 && FSorting.empty()) {
    list->Sort();
  } else if (r == 0) {
    // Walked in the cursor's order on the default accessor, so that the
    // cursor's list and position stay untouched until the filter is complete.
    std::vector<bool> in(static_cast<size_t>(Relation().RecordCount()) + 1, false);
    for (int32_t i = list->FindFirst(); i >= 0; i = list->FindNext(i)) {
      const int32_t recNo = list->GetItem(i);
      if (recNo > 0 && static_cast<size_t>(recNo) < in.size())
        in[static_cast<size_t>(recNo)] = true;
    }
    try {
      over->SetAccess(sortNo, reverse);
    } catch (...) {
      over->Reset();  // the catalog's accessor is shared: leave it as found
      throw;
    }
    list->Clear();
    // First and Next give 0 on a record; the loop ends at -19 (no more records), which counts as
    // success, or at any other failure.
    for (r = over->First(); r == 0 && over->GetRecordNo() > 0; r = over->Next())
      if (in[static_cast<size_t>(over->GetRecordNo())]) list->Append(over->GetRecordNo());
    if (r == -19) r = 0;  // the end of the records
  }
  over->Reset();
  // A half-built set would be a wrong filter reported as set.
  if (r < 0) throw ETdbEngine(kTdbSilentReason, u"");
  return list;
}

void TTdbCursor::SetUserSqlFilter(const std::u16string& FilterExpression,
                                  TTdbExpressionSyntax Syntax, int16_t Mode, bool Background) {
  const int16_t op = Mode & 0x0F;
  // Operations in the low four bits: 1 static, 15 incremental, and 3, 6 and 7 that work on the
  // user marks; any other raises reason 49.
  if (op != 1 && op != 15 && op != 3 && op != 6 && op != 7) throw ETdbEngine(49, u"Mode");
  // Everything that can fail happens before a slot changes.
  std::unique_ptr<TTdbCondition> condition = BuildCondition(FilterExpression, Syntax, Mode);
  if (op == 3 || op == 6 || op == 7) {
    // The mark operations work only with Background and a non-empty expression; otherwise they
    // change nothing, though the condition was built and its errors raised.
    if (!Background || !condition) return;
    TTdbAccessor* over = FSession.Catalog().GetAccessor(FRltnIdx);
    std::unique_ptr<TTdbBookmarkList> marks = std::make_unique<TTdbBookmarkList>();
    // They work on a copy of the marks, so a failure leaves the user marks as they were.
    marks->CopyFrom(*FUserBookmarks);
    int16_t r = 0;
    if (op == 3) r = over->RemoveBookmarks(*condition, *marks);
    if (op == 6) r = over->IntersectBookmarks(*condition, *marks);
    if (op == 7) {
      TTdbBookmarkList found;
      over->Reset();
      r = over->AppendBookmarks(*condition, FAccessor.get(), found);
      over->Reset();
      // Operation 7 appends every match not yet marked: marks 1, 4, 9 and matches 4, 5 give 1, 4,
      // 9, 5.
      for (int32_t i = found.FindFirst(); i >= 0; i = found.FindNext(i))
        if (marks->Find(found.GetItem(i)) < 0) marks->Append(found.GetItem(i));
    }
    if (r < 0) throw ETdbEngine(kTdbSilentReason, u"");
    FUserBookmarks = std::move(marks);
    FUserCondition.reset();
    FUserFilterKind = tfkBookmarks;
    return;
  }
  std::unique_ptr<TTdbBookmarkList> matching;
  if (op == 1 && condition) matching = MatchingRecords(*condition);
  // Empty text gives tfkNone, which clears a filter in the chosen slot.
  const TTdbFilterKind kind = !condition ? tfkNone : op == 1 ? tfkStatic : tfkIncremental;
  // Background replaces the user slot for a later ActivateFilter; otherwise the filter goes
  // straight into the active slot, with no take-back of the filter that was active.
  if (Background) {
    ClearUserFilter();
    if (matching) FUserBookmarks = std::move(matching);
    FUserCondition = std::move(condition);
    FUserFilterKind = kind;
    return;
  }
  ApplyFilter(kind, false, std::move(matching), std::move(condition));
  SettleOnView();
}

std::vector<int32_t> TTdbCursor::FullTextRecords(const std::u16string& IndexName,
                                                 const std::u16string& Expression,
                                                 const std::vector<std::u16string>& ColumnNames) {
  TTdbBaseTable* table = BaseTable();
  // Reason 36 with the index name when the relation is not a stored table or has no full-text
  // index; a failing search raises the reason its negative result carries.
  if (!table || table->FullTextIndexCount() == 0) throw ETdbEngine(36, IndexName);
  std::vector<TTdbFullTextHit> hits;
  if (int16_t r = table->FullTextSearch(IndexName, Expression, ColumnNames, hits); r < 0)
    throw ETdbEngine(static_cast<int16_t>(-r), IndexName);
  std::vector<int32_t> out;
  out.reserve(hits.size());
  // The record numbers come in the order of the hits.
  for (const TTdbFullTextHit& h : hits) out.push_back(h.RecNo);
  return out;
}

void TTdbCursor::SetWordFilter(const std::u16string& Filter, int16_t Mode, bool Background) {
  (void)Mode;
  std::unique_ptr<TTdbBookmarkList> matching;
  // The first full-text index is searched over all columns (empty column list); the hits become
  // both a static list without a condition and the accessor's full-text results.
  if (!Filter.empty()) {
    TTdbBaseTable* table = BaseTable();
    if (!table || table->FullTextIndexCount() == 0) throw ETdbEngine(36, Filter);
    const std::vector<int32_t> found = FullTextRecords(table->FullTextIndexName(0), Filter, {});
    matching = std::make_unique<TTdbBookmarkList>();
    for (int32_t r : found) matching->Append(r);
    FAccessor->ClearFullTextResults();
    FAccessor->AddFullTextResult(*matching);
  }
  // Empty text gives tfkNone; the slot handling then follows SetUserSqlFilter's, Background
  // writing the user slot and otherwise the active one.
  const TTdbFilterKind kind = matching ? tfkStatic : tfkNone;
  if (Background) {
    ClearUserFilter();
    if (matching) FUserBookmarks = std::move(matching);
    FUserFilterKind = kind;
    return;
  }
  ApplyFilter(kind, false, std::move(matching));
  SettleOnView();
}

int32_t TTdbCursor::MarkFullText(const std::u16string& IndexName, const std::u16string& Expression,
                                 const std::vector<std::u16string>& ColumnNames) {
  const std::vector<int32_t> found = FullTextRecords(IndexName, Expression, ColumnNames);
  const int32_t count = Relation().RecordCount();
  // Hits outside 1..RecordCount are skipped, but the result counts every hit: hits 3 and 900 in a
  // table of 100 records mark 3 and return 2.
  for (int32_t r : found)
    if (r >= 1 && r <= count) AddMark(r);
  return static_cast<int32_t>(found.size());
}

int16_t TTdbCursor::ActivateFilter() {
  // Nothing happens when the user slot is empty, and an active filter then stays.
  const TTdbFilterKind kind = FUserFilterKind;
  if (kind == tfkNone) return 0;
  std::unique_ptr<TTdbBookmarkList> list;
  // A list kind moves the user marks out and leaves a fresh empty list; with a condition kind the
  // user marks stay where they are.
  if (kind == tfkStatic || kind == tfkBookmarks) {
    list = std::move(FUserBookmarks);
    FUserBookmarks = std::make_unique<TTdbBookmarkList>();
  }
  std::unique_ptr<TTdbCondition> condition = std::move(FUserCondition);
  FUserFilterKind = tfkNone;
  ApplyFilter(kind, false, std::move(list), std::move(condition));
  SettleOnView();
  return 0;
}

void TTdbCursor::DeactivateFilter() {
  if (FActiveFilterKind == tfkNone) return;
  // A detail cursor rebuilds its view afterwards, because the take-back switched the accessor to
  // record-number access and dropped the linked list.
  ApplyFilter(tfkNone, true, nullptr);
  if (FParentTableHdl > 0) RebuildView();
}

// ---------------------------------------------------------------------------
// Marks

void TTdbCursor::AddMark(int32_t RecNo) {
  // Reason 19 for numbers outside 1..RecordCount; a mark already present is not added twice, and
  // any mark change makes the marks the user filter kind.
  if (RecNo < 1 || RecNo > Relation().RecordCount()) throw ETdbEngine(19, u"");
  if (FUserBookmarks->Find(RecNo) < 0) FUserBookmarks->Append(RecNo);
  FUserFilterKind = tfkBookmarks;
}

void TTdbCursor::RemoveMark(int32_t RecNo) {
  if (RecNo < 1 || RecNo > Relation().RecordCount()) throw ETdbEngine(19, u"");
  FUserBookmarks->Delete(RecNo);
  FUserFilterKind = tfkBookmarks;
}

void TTdbCursor::ToggleMark(int32_t RecNo) {
  if (RecNo < 1 || RecNo > Relation().RecordCount()) throw ETdbEngine(19, u"");
  FUserBookmarks->Flip(RecNo);
  FUserFilterKind = tfkBookmarks;
}

// Clears the marks but keeps the user filter kind.
void TTdbCursor::ClearMarks() { FUserBookmarks->Clear(); }

bool TTdbCursor::IsMarked(int32_t RecNo) const {
  // Numbers of 0 or below are never marked.
  return RecNo > 0 && FUserBookmarks->Find(RecNo) >= 0;
}

int32_t TTdbCursor::GetNumMarks() const { return FUserBookmarks->Count(); }

void TTdbCursor::SetMarks(const std::vector<int32_t>& Marks) {
  const int32_t count = Relation().RecordCount();
  FUserBookmarks->Clear();
  // Numbers outside 1..RecordCount are left out without an error.
  for (int32_t m : Marks)
    if (m >= 1 && m <= count) FUserBookmarks->Append(m);
  FUserFilterKind = tfkBookmarks;
}

int16_t TTdbCursor::SortMarks(const std::u16string& SortOrder) {
  // The accessor sorts its own list: lend it the marks for that.
  std::unique_ptr<TTdbBookmarkList> own = FAccessor->ExchangeBookmarks(std::move(FUserBookmarks));
  const int16_t r = FAccessor->SortBookmarks(SortOrder);
  FUserBookmarks = FAccessor->ExchangeBookmarks(std::move(own));
  FAccessor->BookmarksChanged();
  return r < 0 ? int16_t{-100} : int16_t{0};
}

std::vector<int32_t> TTdbCursor::GetMarks() const {
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(FUserBookmarks->Count()));
  for (int32_t i = FUserBookmarks->FindFirst(); i >= 0; i = FUserBookmarks->FindNext(i))
    out.push_back(FUserBookmarks->GetItem(i));
  return out;
}

int32_t TTdbCursor::GotoMark(int32_t Delta, bool Restart) {
  // Only Delta's sign counts: a negative one searches backwards, anything else forwards, from the
  // current record or, with Restart, from the last or first record. E.g. marks 4 and 8 and current
  // record 5: Delta 1 reaches 8, Delta -1 reaches 4.
  if (FUserBookmarks->Count() == 0) return kNoRecord;
  TTdbRelation& rel = Relation();
  // -31 when the read lock cannot be had; kNoRecord with no marks or when no marked record lies
  // ahead in the view.
  if (rel.BeginRead(true) < 0) return -31;
  int32_t r;
  if (Restart)
    r = Delta < 0 ? FAccessor->Last() : FAccessor->First();
  else
    r = Delta < 0 ? FAccessor->Prior() : FAccessor->Next();
  while (r >= 0 && !IsMarked(FAccessor->GetRecordNo()))
    r = Delta < 0 ? FAccessor->Prior() : FAccessor->Next();
  rel.EndRead();
  return r >= 0 ? 1 : kNoRecord;
}

int16_t TTdbCursor::DeleteMarkedRecords(TTdbProgressProc Progress) {
  TTdbRelation& rel = Relation();
  // -31 when the write lock cannot be had; it is held across all deletions and given back at the
  // end.
  if (rel.BeginWrite(true) < 0) return -31;
  const int32_t total = FUserBookmarks->Count();
  if (Progress) Progress(0, total);
  // Progress is reported every total/100 deletions, at least every one: 250 marks report after
  // every second deletion; a callback answering 1 stops the loop.
  const int32_t step = std::max<int32_t>(1, total / 100);
  int16_t result = 0;
  std::vector<uint8_t> buf(static_cast<size_t>(rel.RecordSize()));
  int32_t done = 0;
  // Each deletion's notice rewrites the list (the moved record's mark takes
  // the deleted number), so the first live entry is always the next one.
  for (int32_t i = FUserBookmarks->FindFirst(); i >= 0; i = FUserBookmarks->FindFirst()) {
    const int32_t recNo = FUserBookmarks->GetItem(i);
    const int16_t r = rel.DeleteRecord(buf.data(), recNo);
    // The first failing deletion ends the loop with its result; the marks not yet deleted stay
    // marked.
    if (r < 0) {
      result = r;
      break;
    }
    // The notice already removed the deleted number; a list that still holds
    // it would loop forever.
    if (FUserBookmarks->GetItem(i) == recNo && FUserBookmarks->Find(recNo) == i)
      FUserBookmarks->DeleteAt(i);
    ++done;
    if (Progress && done % step == 0 && Progress(done, total) == 1) break;
  }
  rel.EndWrite();
  return result;
}

// ---------------------------------------------------------------------------
// Client locks

int16_t TTdbCursor::Lock(int16_t LockType, int32_t TimeOut) {
  TTdbRelation& rel = Relation();
  // LockType 1 takes a read lock, any other value a write lock; TimeOut 0 does not wait, any other
  // value waits. -47 on failure; the counters let Unlock and the destructor give back what was
  // taken here.
  const bool wait = TimeOut != 0;
  if (LockType == 1) {
    if (rel.BeginRead(wait) < 0) return -47;
    ++FReadLocks;
  } else {
    if (rel.BeginWrite(wait) < 0) return -47;
    ++FWriteLocks;
  }
  return 0;
}

int16_t TTdbCursor::Unlock(int16_t LockType) {
  // An Unlock with no matching lock held does nothing; always 0.
  TTdbRelation& rel = Relation();
  if (LockType == 1) {
    if (FReadLocks > 0) {
      rel.EndRead();
      --FReadLocks;
    }
  } else if (FWriteLocks > 0) {
    rel.EndWrite();
    --FWriteLocks;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The cursor table

TCursorTable& TCursorTable::Instance() { return TTdbProcessTables::Instance().Get<TCursorTable>(); }

// Teardown at destruction deletes any cursor still in the table.
TCursorTable::~TCursorTable() { Teardown(); }

void TCursorTable::Teardown() noexcept {
  // Each slot and its owner are cleared before the cursor closes; close failures are swallowed and
  // every cursor is deleted, then FindFree searches from 1 again.
  std::lock_guard<std::recursive_mutex> lock(FLock);
  for (size_t i = 0; i < FSlots.size(); ++i) {
    TTdbCursor* c = FSlots[i].exchange(nullptr);
    FOwners[i].store(0);
    if (!c) continue;
    try {
      c->Close();
    } catch (...) {
      // Process end: nothing is left to report to.
    }
    delete c;
  }
  FSearchFrom = 1;
}

int32_t TCursorTable::FindFree() {
  // The lowest free handle from FSearchFrom up, which Delete keeps at or below every freed handle;
  // -2 when all are taken. The handle is not reserved.
  for (int32_t h = FSearchFrom; h <= kTdbMaxTableHandles; ++h)
    if (!FSlots[static_cast<size_t>(h - 1)].load()) return h;
  return -2;
}

TTdbCursor* TCursorTable::Get(int32_t TableHdl) const {
  // Handles 1..kTdbMaxTableHandles map to slots 0..kTdbMaxTableHandles - 1; any other handle gives
  // null.
  if (TableHdl < 1 || TableHdl > kTdbMaxTableHandles) return nullptr;
  return FSlots[static_cast<size_t>(TableHdl - 1)].load();
}

bool TCursorTable::Delete(int32_t TableHdl) {
  TTdbCursor* c = Get(TableHdl);
  if (!c) return false;
  // The unique_ptr deletes the cursor when Delete returns, also when Close throws.
  std::unique_ptr<TTdbCursor> owned(c);
  // The handle goes first: a close that fails on a broken file must not
  // leave it pointing at the freed cursor.
  FOwners[static_cast<size_t>(TableHdl - 1)].store(0);
  FSlots[static_cast<size_t>(TableHdl - 1)].store(nullptr);
  {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    // Lowering FSearchFrom lets FindFree hand out the freed handle again.
    FSearchFrom = std::min(FSearchFrom, TableHdl);
  }
  c->Close();
  return true;
}

std::vector<int32_t> TCursorTable::HandlesOfSession(int16_t SessHdl) const {
  std::vector<int32_t> out;
  const int32_t highest = FHighest.load();
  for (int32_t h = 1; h <= highest; ++h) {
    const int16_t r = FOwners[static_cast<size_t>(h - 1)].load();
    // Owners hold relation handles, whose session is handle / 256 + 1: handle 515 belongs to
    // session 3 (515 / 256 = 2). Slots 0 or below are skipped, and only handles up to FHighest are
    // scanned.
    if (r > 0 && r / 256 + 1 == SessHdl) out.push_back(h);
  }
  return out;
}

std::vector<int32_t> TCursorTable::HandlesOfRelation(int16_t RltnHdl) const {
  std::vector<int32_t> out;
  const int32_t highest = FHighest.load();
  for (int32_t h = 1; h <= highest; ++h)
    if (FOwners[static_cast<size_t>(h - 1)].load() == RltnHdl) out.push_back(h);
  return out;
}

}  // namespace tdb
