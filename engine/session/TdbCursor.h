#pragma once
// The cursor behind a table handle: one client's private view of one table
// open in its session's catalog.
//
// A cursor owns an accessor that positions and edits, and adds what a dataset
// needs on top of it: TdbError result codes, an order by an index
// specification, a range on the current index, a set of marked records that
// may become the browsed set, and the notice of deletions to the client.
// Marks are record numbers and stay true when a deletion moves the table's
// last record into the deleted number.
//
// The process-wide cursor table (TCursorTable) names cursors by table handle
// 1..65535.
//
// Results are TdbError codes (see each operation). Engine exceptions raised
// below pass unless an operation says otherwise.
//
// Thread safety: a cursor is used by one thread at a time (its session's
// client thread). The cursor table may be used from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/session/TdbSession.h"
#include "engine/session/TdbTableInterface.h"
#include "engine/table/TdbConditionContext.h"
#include "engine/types/TdbData.h"

namespace tdb {

class TTdbAccessor;
class TTdbBookmarkList;
class TTdbCatalog;
class TTdbCatalogSession;
class TTdbRelation;
class TTdbBaseTable;

// A condition context for the relation at RltnIdx of Session's catalog that
// reads the current record of Over (an accessor of that relation, which must
// outlive the context) and takes the session's AutoCreateIndexes.
std::shared_ptr<TTdbConditionContext> MakeConditionContext(TTdbCatalogSession& Session,
                                                           int16_t RltnIdx, TTdbAccessor& Over);

// What restricts a cursor's view: nothing, a condition tested on every move
// (incremental), the records a condition matched when it was set, browsed in
// the cursor's order (static), or a list of record numbers browsed in list
// order (the marks put into the filter slot).
enum TTdbFilterKind : int16_t { tfkNone = 0, tfkIncremental = 1, tfkStatic = 2, tfkBookmarks = 3 };

class TTdbCursor {
 public:
  // A cursor named Name over the relation at RltnIdx of Session's catalog,
  // known as TableHdl. Not yet open. The relation must be open.
  TTdbCursor(int32_t TableHdl, TTdbCatalogSession& Session, int16_t RltnIdx,
             const std::u16string& Name);
  virtual ~TTdbCursor();
  TTdbCursor(const TTdbCursor&) = delete;
  TTdbCursor& operator=(const TTdbCursor&) = delete;

  // A cursor known as TableHdl on the same relation with this one's order,
  // range, marks, filter and position. Open it before use (TCursorTable::Add
  // does); opening keeps what was copied.
  std::unique_ptr<TTdbCursor> CreateClone(int32_t TableHdl);

  // Record order, no filter, no range, before the first record.
  virtual void Open();
  // Cancels an edit or append in progress and empties both filter slots.
  virtual void Close();

  // --- identity
  int32_t TableHdl() const { return FTableHdl; }
  int16_t RltnIdx() const { return FRltnIdx; }
  int16_t RltnHdl() const { return FDFNo; }
  int16_t SessionHdl() const;
  TTdbCatalogSession& Session() const { return FSession; }
  TTdbRelation& Relation() const;
  TTdbAccessor& Accessor() const { return *FAccessor; }

  // --- moving (results of the handle interface)
  // 1; -11 no record; -201 other failures. Both notice other sessions' changes first.
  int32_t First();
  int32_t Last();
  // 0; -11 when the move leaves the records; -201 other failures.
  int32_t Next();
  int32_t Prior();
  int32_t MoveBy(int32_t Delta);
  // -1: before the first record, 0. A reachable record: its number. Else -11,
  // position kept.
  int32_t SetRecordNo(int32_t RecNo);
  int32_t GetRecordNo() const;
  int32_t GetSequenceNo();
  int32_t SetSequenceNo(int32_t SequenceNo);
  // Records visible through the cursor (see TdbTableGetRecordCount).
  int32_t GetRecordCount();

  // --- records
  // Bytes of a record buffer.
  int32_t GetRecordSize() const;
  // Copies the current record (the work record while editing; unsaved memo
  // and blob contents show the reference -1). 0; -100 when reading fails.
  int16_t GetRecord(uint8_t* Buffer);
  // Copies Buffer into the current record; negative memo and blob references
  // become 0. 0.
  int16_t SetRecord(const uint8_t* Buffer);
  int16_t GetCountFields() const;
  // 0; -10 out of range.
  int16_t GetFieldSpec(int16_t FieldNo, TTdbFieldSpec& Spec) const;

  // --- editing: 0 or the TdbError codes of the handle interface
  virtual int16_t Append();
  virtual int16_t AppendDuplicate();
  virtual int16_t AppendConfirm();
  virtual int16_t AppendCancel();
  virtual int16_t Edit();
  virtual int16_t EditConfirm();
  virtual int16_t EditCancel();
  virtual int16_t DeleteRecord();
  // Whether any of the rights bits 0..2 of the relation is set.
  bool CanModify() const;

  // --- memo and blob contents
  // Size in bytes; -10 not a memo or blob column; -100 on failure.
  int32_t InitGetBlob(int16_t FieldNo, int16_t* BlobType);
  // Copies Size bytes from Start of the transfer. 0; -56 without transfer;
  // -103 beyond its end.
  int16_t GetBlobChunk(int32_t Start, int32_t Size, uint8_t* Blob);
  void DoneGetBlob();
  // 0; -10 bad column or odd wide-memo size; -57 not editing; -100 failure.
  int16_t InitSetBlob(int16_t FieldNo, int32_t Size);
  // 0; -56 without transfer; -103 beyond the size given.
  int16_t SetBlobChunk(const uint8_t* Blob, int32_t Start, int32_t Size);
  void DoneSetBlob();
  // Size of the reading transfer in progress, -1 when none.
  int32_t BlobTransferSize() const;

  // --- order, range, access path
  int16_t SetIndex(const std::u16string& IndexName, bool Reverse);
  int16_t SetSortOrder(const std::u16string& SortOrder);
  int16_t SetAccess(const std::u16string& Name, bool SwitchMarks);
  int16_t SetUserRange(const uint8_t* RangeLower, const uint8_t* RangeUpper,
                       int16_t FieldCountStart, int16_t FieldCountEnd);
  int16_t ClearUserRange();
  // "Nummer", "Markierung" or the name of the index of the access path.
  std::u16string AccessName() const;
  // Goes to the record with record id Id: its number; -11 none (position
  // kept); -22 the table has no record ids.
  int32_t GotoRecordId(int32_t Id);
  // The index specification of the cursor's order; empty for record order.
  const std::u16string& Sorting() const { return FSorting; }

  // --- master and detail
  // Links this cursor to record ParentRecNo of the cursor ParentHdl (0:
  // unlinks): the view becomes the records that belong to that record (none
  // for ParentRecNo <= 0), ordered by the index SortBy names (empty: as
  // found); appends take the link values from the parent record.
  //
  // Without a link text the child's first Link column to the parent's table
  // is the link (the records pointing at the parent record); without one the
  // view is the whole table. A link text (StaticLink) is an equate join
  // "Table.Columns = Table.Columns": on each side a table name, a dot and a
  // comma-separated column list; one side names this cursor's table, the
  // other the parent's (the left side is the child when both name the same
  // table). The records whose columns equal, pair by pair, the parent
  // record's belong to it (null equals nothing).
  //
  // 0, or minus a reason, the link unchanged: -16 for a parent of another
  // session (reason 16); -151 for a link text that is no equate join of the
  // two tables; -83 for an unknown column; -57 for column lists of different
  // lengths; -146 for a pair of columns that cannot be compared (memos,
  // blobs, unrelated types); -101 for a ParentHdl that names no cursor.
  int16_t SetLink(int32_t ParentHdl, int32_t ParentRecNo, const std::u16string& SortBy,
                  const std::u16string& StaticLink);
  int32_t ParentTableHdl() const { return FParentTableHdl; }

  // --- finding
  // Finds the first record, in record order (or in the order of the index
  // the condition names for itself), for which the condition
  // FilterExpression (in Syntax) holds and which the cursor's view shows. Mode's low four bits 5
  // make the found record current; any other mode leaves the position. Mode
  // bit 0x10 compares texts ignoring case, 0x20 lets a final "*" match any
  // rest, 0x40 reads literals in local formats. The table's default accessor
  // of the catalog is reset afterwards. 1 found (its record number into
  // *FoundRecNo when given); 0 none; -44 when the condition cannot be built
  // or evaluated (reason recorded; 187 without a condition factory).
  int32_t Locate(const std::u16string& FilterExpression, TTdbExpressionSyntax Syntax, int16_t Mode,
                 int32_t* FoundRecNo = nullptr);
  // The display text of the record with record id RecordId in the table that
  // the Link or Relation column FieldNo points into: the values of that
  // table's record-id index columns, joined by "," (its record id when the
  // index has no columns). 0; -10 for a column that is no Link or Relation
  // column (reason 49 "#FieldNo"), a linked table that is not open (reason
  // 88) or has no record ids (64), or an id no record has (reason 19).
  int16_t GetLinkInfo(int16_t FieldNo, int32_t RecordId, std::u16string& Text);
  // The record id of the record that the text IdInfo (a display text as
  // GetLinkInfo gives) names in the table of the Link or Relation column
  // FieldNo, looked up in that table's record-id index: the first entry at
  // or after IdInfo (levels split at ","). MatchKind: 2 when its display text
  // is IdInfo exactly, 1 when it begins with IdInfo ignoring case, else 0.
  // The record id; -10 for a column that is no Link or Relation column
  // (reason 49 "#FieldNo"); -1 when the linked table is not open (reason 88
  // with its name) or has no usable record-id index (64, 95); -11 when no
  // record fits (also for a text that is no key of the index).
  int32_t FindLinkedRecordId(int16_t FieldNo, const std::u16string& IdInfo, int16_t& MatchKind);

  // --- filter slots
  // The active slot restricts the view now; the user slot holds a filter
  // prepared in the background, or the marks.
  //
  // Sets a filter by the condition FilterExpression (in Syntax; empty: no
  // condition). Mode's high bits are Locate's option bits; its low four bits:
  // 1 a static filter (the matching records, sorted by the cursor's order or
  // by record number), 15 an incremental filter (tested on every move);
  // Background puts either into the user slot instead of the active one, and
  // an empty expression clears that slot. With Background only, 3 removes
  // the matching records from the marks, 6 keeps only the matching marks, 7
  // marks every matching record the view shows; these turn the user slot
  // into the marks. Raises ETdbEngine (the filters unchanged) when the
  // condition cannot be built or evaluated, and reason 49 for another mode.
  void SetUserSqlFilter(const std::u16string& FilterExpression, TTdbExpressionSyntax Syntax,
                        int16_t Mode, bool Background);
  // The user slot's filter becomes the active one; the cursor leaves a
  // record the new view does not show. 0.
  int16_t ActivateFilter();
  // The active filter goes back into the user slot.
  void DeactivateFilter();
  // Sets a filter by the full-text search expression Filter over every
  // column of the table's first full-text index: the records it finds, in
  // record-number order (they also become the accessor's full-text result).
  // Background puts it into the user slot; an empty text clears the slot.
  // Mode is kept for callers. Raises ETdbEngine (the filters unchanged): 36
  // when the table has no full-text index, 128 for an expression that does
  // not read, and the index's errors.
  void SetWordFilter(const std::u16string& Filter, int16_t Mode, bool Background);
  // Marks every record that Expression finds through full-text index
  // IndexName (over ColumnNames; all its columns when empty) and gives their
  // number. Raises ETdbEngine as SetWordFilter, 36 for an unknown index.
  int32_t MarkFullText(const std::u16string& IndexName, const std::u16string& Expression,
                       const std::vector<std::u16string>& ColumnNames = {});
  TTdbFilterKind ActiveFilterKind() const { return FActiveFilterKind; }
  TTdbFilterKind UserFilterKind() const { return FUserFilterKind; }

  // --- view maintenance
  // Rebuilds the view from the order, the filter and the range, and returns
  // to the record it was on (else the first, else before the first).
  void RebuildView();
  // With CheckNet, notices other sessions' changes first. 1 when the view was
  // rebuilt, else 0.
  int16_t Refresh(bool CheckNet);
  int16_t CheckModifications();

  // --- marks
  // Raises ETdbEngine 19 for RecNo outside 1..record count.
  void AddMark(int32_t RecNo);
  void RemoveMark(int32_t RecNo);
  void ToggleMark(int32_t RecNo);
  void ClearMarks();
  bool IsMarked(int32_t RecNo) const;
  int32_t GetNumMarks() const;
  // The marks become the numbers of Marks within 1..record count.
  void SetMarks(const std::vector<int32_t>& Marks);
  // Orders the marks by an index specification (empty: ascending). 0; -100.
  int16_t SortMarks(const std::u16string& SortOrder);
  // The live marks in list order.
  std::vector<int32_t> GetMarks() const;
  // 1; -11 none reached; -31 table not readable.
  int32_t GotoMark(int32_t Delta, bool Restart);
  // 0 or minus a reason; -31 table not write-lockable.
  int16_t DeleteMarkedRecords(TTdbProgressProc Progress);

  // --- table locks for the client
  // 0; -47 not granted.
  int16_t Lock(int16_t LockType, int32_t TimeOut);
  int16_t Unlock(int16_t LockType);

  void SetOnChange(TTdbTableCallback Callback) { FOnChangeProc = Callback; }
  // Whether this cursor edits record RecordNo of the relation at RltnIdx.
  bool IsEditingRecord(int16_t RltnIdx, int32_t RecordNo) const;

 private:
  // Handlers of the accessor's notices.
  void RecordDeleted(int32_t Deleted, int32_t Moved);
  void RelationChanged();
  void RelationEmptied();
  // The active slot becomes Kind (with Bookmarks for tfkStatic and
  // tfkBookmarks, Condition for tfkStatic and tfkIncremental); with TakeBack
  // the active filter goes into the user slot first.
  void ApplyFilter(TTdbFilterKind Kind, bool TakeBack, std::unique_ptr<TTdbBookmarkList> Bookmarks,
                   std::unique_ptr<TTdbCondition> Condition = nullptr);
  // Empties the user slot: condition and marks.
  void ClearUserFilter();
  // The condition FilterExpression over the cursor's accessor (Mode's low
  // bits 15) or the table's default accessor of the catalog; null for an
  // empty text. Raises ETdbEngine.
  std::unique_ptr<TTdbCondition> BuildCondition(const std::u16string& FilterExpression,
                                                TTdbExpressionSyntax Syntax, int16_t Mode);
  // The records for which Condition (over the default accessor) holds, in
  // the cursor's order or by record number. Raises ETdbEngine.
  std::unique_ptr<TTdbBookmarkList> MatchingRecords(TTdbCondition& Condition);
  // The records a full-text search finds, ascending. Raises ETdbEngine.
  std::vector<int32_t> FullTextRecords(const std::u16string& IndexName,
                                       const std::u16string& Expression,
                                       const std::vector<std::u16string>& ColumnNames);
  // After a filter change: off a record the view no longer shows.
  void SettleOnView();
  void ApplyUserRange();
  // The access path that FSorting asks for (record order when empty).
  void ApplySorting();
  // The index of the order FSorting names and whether to walk it backwards;
  // raises ETdbEngine 6 when none fits.
  int16_t SortIndexNo(bool& Reverse);
  TTdbBaseTable* BaseTable() const;
  // Collects the child records of the link into the accessor's bookmarks
  // and browses them; record order when the child has no Link column to the
  // parent. Raises ETdbEngine.
  void EvaluateLink();
  // The child's Link column to the parent's table, 0 when none.
  int32_t LinkFieldNo(TTdbCursor& Parent) const;
  // EvaluateLink for a link text.
  void EvaluateStaticLink(TTdbCursor& Parent);
  // The column pairs (child, parent) of the link text StaticLink between
  // this cursor and Parent. Raises ETdbEngine (see SetLink).
  std::vector<std::pair<int32_t, int32_t>> ParseStaticLink(TTdbCursor& Parent,
                                                           const std::u16string& StaticLink) const;
  int32_t MoveResult(int32_t AccessorResult, bool FirstOrLast) const;
  // The table a Link or Relation column points into; null with the reason
  // recorded (49 no such column, 88 table not open).
  TTdbRelation* LinkedRelation(int16_t FieldNo, int16_t& LinkedRltnIdx);
  // The display text of a record of Linked (see GetLinkInfo).
  std::u16string DisplayText(TTdbRelation& Linked, const uint8_t* Record);
  // After a stored append or edit: a record the view no longer shows is left
  // for the next, else the previous, else the first record, else BoT.
  void Revalidate();

  TTdbCatalogSession& FSession;
  int16_t FRltnIdx;
  int16_t FDFNo;
  std::unique_ptr<TTdbAccessor> FAccessor;
  TTdbTableCallback FOnChangeProc = nullptr;
  bool FDirtyFlag = false;
  int32_t FTableHdl;
  int32_t FParentTableHdl = 0;
  int32_t FPrimaryTableHdl = 0;
  int32_t FParentRecNo = 0;
  std::u16string FStaticLink;
  std::u16string FSorting;  // the name of the index of the order
  bool FSortReverse = false;
  TTdbFilterKind FActiveFilterKind = tfkNone;
  TTdbFilterKind FUserFilterKind = tfkNone;
  std::unique_ptr<TTdbBookmarkList> FUserBookmarks;  // the marks
  // The active static condition (an incremental one is the accessor's
  // filter) and the user slot's condition.
  std::unique_ptr<TTdbCondition> FActiveCondition, FUserCondition;
  std::vector<uint8_t> FUserRangeLower, FUserRangeUpper;  // entries; empty = no range
  std::vector<uint8_t> FNewRangeLower, FNewRangeUpper;    // SetUserRange's work buffers
  int16_t FUserRangeIndexNo = -1;
  int32_t FBlobTransferSize = -1;  // -1: no transfer
  bool FBlobWriting = false;
  int32_t FReadLocks = 0, FWriteLocks = 0;  // client locks taken through this cursor
  bool FCloned = false;                     // Open keeps the copied view once
};

// The process-wide cursor table: slot i holds the cursor of table handle i + 1.
//
// Thread safety: the search for a free slot runs under one recursive lock;
// slots are read and emptied atomically, so validation and deletion take no
// lock. The table owns its cursors; at process end every cursor still in it
// is closed and freed.
class TCursorTable : public TTdbProcessTable {
 public:
  static constexpr TTdbProcessTableKind kKind = TTdbProcessTableKind::Cursors;
  // The process's table (TTdbProcessTables), torn down first.
  static TCursorTable& Instance();
  ~TCursorTable() override;

  // Opens the cursor Make(handle) builds and puts it into the first empty
  // slot: the handle, or -2 when all slots are taken. Make runs under the
  // lock; an exception of Make or Open passes and takes no slot.
  template <class MakeFn>
  int32_t Add(MakeFn&& Make) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    const int32_t hdl = FindFree();
    if (hdl < 0) return -2;
    std::unique_ptr<TTdbCursor> c = Make(hdl);
    // Opened before it is published: a cursor that fails to open takes no slot.
    c->Open();
    FOwners[static_cast<size_t>(hdl - 1)].store(c->RltnHdl());
    FSlots[static_cast<size_t>(hdl - 1)].store(c.release());
    FSearchFrom = hdl;
    if (hdl > FHighest.load()) FHighest.store(hdl);
    return hdl;
  }
  // The cursor of TableHdl; null for an empty slot or a handle outside 1..65535.
  TTdbCursor* Get(int32_t TableHdl) const;
  // Closes and frees the cursor of TableHdl and empties its slot; false when
  // there is none.
  bool Delete(int32_t TableHdl);
  // The handles of the cursors of session SessHdl.
  std::vector<int32_t> HandlesOfSession(int16_t SessHdl) const;
  // The handles of the cursors over relation RltnHdl.
  std::vector<int32_t> HandlesOfRelation(int16_t RltnHdl) const;
  // Closes and frees every cursor.
  void Teardown() noexcept override;

 private:
  int32_t FindFree();

  mutable std::recursive_mutex FLock;
  std::array<std::atomic<TTdbCursor*>, kTdbMaxTableHandles> FSlots{};
  // The relation handle of each slot's cursor (0 for an empty slot), so that
  // a session finds its cursors without touching other sessions' ones.
  std::array<std::atomic<int16_t>, kTdbMaxTableHandles> FOwners{};
  int32_t FSearchFrom = 1;  // no free slot below it; under FLock
  // Highest handle ever given out (written under FLock): the scans for a
  // session's or relation's cursors stop there instead of at 65535.
  std::atomic<int32_t> FHighest{0};
};

}  // namespace tdb
