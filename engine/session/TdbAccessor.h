#pragma once
// The accessor: a positioned view of one relation through which clients
// move, read and edit records, and the record list that carries record sets.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/TdbIndexKeys.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbRedoLog.h"
#include "engine/table/TdbRelation.h"
#include "engine/types/TdbData.h"

namespace tdb {

// A list of record numbers with holes: the record set of bookmark order.
//
// Deleting turns a slot into a hole (a value of 0 or less), so deleting
// during a walk never shifts the slots of the entries still to come; holes
// after the last live entry are trimmed at once, the others stay until
// Compress or Sort. Capacity grows by doubling from 1024 slots.
//
// Slot indexes run from 0 to Size() - 1; "live" entries are the slots
// holding a record number (> 0). Not thread-safe.
class TTdbBookmarkList {
 public:
  TTdbBookmarkList() = default;

  int32_t Count() const { return FCount; }  // live entries
  int32_t Size() const { return FSize; }    // used slots, live or hole
  int32_t Capacity() const { return FCapacity; }

  // Appends RecNo after the last slot (RecNo <= 0 appends nothing).
  void Append(int32_t RecNo);
  // Turns the first slot holding RecNo into a hole; nothing when absent.
  void Delete(int32_t RecNo);
  // Turns slot Index into a hole; nothing for a slot out of range or a hole.
  void DeleteAt(int32_t Index);
  // The first slot holding RecNo, -1 when none or RecNo <= 0.
  int32_t Find(int32_t RecNo) const;
  // The first, last, next live slot after Index, previous live slot before
  // Index; -1 when none.
  int32_t FindFirst() const;
  int32_t FindLast() const;
  int32_t FindNext(int32_t Index) const;
  int32_t FindPrev(int32_t Index) const;
  // The number of live entries before the first slot holding RecNo; -1 when
  // RecNo is not in the list.
  int32_t FindSequence(int32_t RecNo) const;
  // The slot of the SequenceNo-th live entry (from 1); -1 when none.
  int32_t SlotOfSequence(int32_t SequenceNo) const;
  // Deletes RecNo when present, appends it otherwise.
  void Flip(int32_t RecNo);
  // Inserts RecNo before slot Index (0..Size()); the rest shifts up. An
  // Index out of range appends.
  void InsertAt(int32_t Index, int32_t RecNo);
  // Removes the holes; live entries keep their order.
  void Compress();
  // Compress, then ascending order of record numbers.
  void Sort();
  // Compress, then the order Less gives (a strict weak order on record
  // numbers).
  void SortBy(const std::function<bool(int32_t, int32_t)>& Less);
  // The live entries of Source, in order, replace this list's.
  void CopyFrom(const TTdbBookmarkList& Source);
  // Writes the live entries as consecutive little-endian 32-bit numbers;
  // Buffer holds at least 4 * Count() bytes. Returns Count().
  int32_t WriteTo(uint8_t* Buffer) const;
  // Replaces the list with the records whose bit is set: bit i (byte i / 8,
  // bit i % 8 from the lowest) stands for record i + 1; Bits holds
  // BitCount bits.
  void CopyFromBitArray(const uint8_t* Bits, int32_t BitCount);
  // Deletes every entry whose bit is clear or lies beyond BitCount.
  void IntersectWithBitArray(const uint8_t* Bits, int32_t BitCount);
  void Clear();
  // The value of slot Index (a hole reads 0 or less); 0 out of range.
  int32_t GetItem(int32_t Index) const;
  // Sets slot Index (0..Size() - 1) to Value; a value <= 0 makes a hole.
  // Out of range: nothing.
  void SetItem(int32_t Index, int32_t Value);
  // The live entries in order.
  std::vector<int32_t> Items() const;

 private:
  void Grow();
  void Trim();

  int32_t FCount = 0;
  int32_t FSize = 0;
  int32_t FCapacity = 0;
  std::vector<int32_t> FData;  // FCapacity slots
};

// Positions, record numbers and sequence numbers.
constexpr int32_t kTdbBoT = -1;         // before the first record
constexpr int32_t kTdbNewRecordNo = 0;  // the new record of an append in progress
constexpr int32_t kTdbSeqUnknown = -1;  // sequence number not yet worked out
constexpr int32_t kTdbSeqNone = -2;     // sequence number cannot be worked out

enum TTdbAccessType : uint8_t { tatRecordNo, tatBookmarks, tatIndex, tatNone };
enum TTdbEditState : uint8_t { esBrowse, esAppend, esEdit };
enum TTdbTakeOverMode : uint8_t { tomIgnore, tomMove, tomCopy };

// An access path as one number: an index number, or one of these.
using TTdbSortNo = int16_t;
constexpr TTdbSortNo kTdbSortRecordNo = 100;
constexpr TTdbSortNo kTdbSortBookmarks = 101;
// Index numbers that name no index: none (record order) and bookmark order.
constexpr uint8_t kTdbNoIndexNo = 255;
constexpr uint8_t kTdbBookmarkIndexNo = 254;

// The result of a full-text search: the records found.
using TTdbFulltextResult = TTdbBookmarkList;

// A positioned view of one relation: a current record, an access path
// (record order, bookmark order or an index, each forwards or reversed),
// an optional range on the path and an incremental filter, and a work buffer
// for a new or changed record with its pending memo and blob contents.
//
// Positions: kTdbBoT before the first record, 1..record count, or 0 (the new
// record) while an append is in progress. Record numbers change when another
// record is deleted (the last record moves into the hole); the accessor
// follows through the relation's deletion notice, as do its bookmarks.
//
// Sequence numbers are ordinals along the unfiltered path, 1 for its first
// record: known after First and Last and kept by steps, unknown after jumps
// until GetSequenceNo works them out.
//
// Results: 0 (or a record number where said) or minus an engine reason,
// recorded in the session's last-error record; a step that finds nothing is
// -19. GetRecordPtrExc, SetAccess on an index that cannot be opened (95) and
// FindFirstCommonRecord raise ETdbEngine instead.
//
// Locks: operations take the relation's table locks for their own duration
// only (read locks for sequence positioning on an index, the record-set
// operations, memo and blob reads and the edit-lock request; an upgrade lock
// for replacing and deleting). When the relation uses edit locks
// (UseEditLocks) and is shared through a lock file, a record being edited
// holds the table's record lock until Post or Cancel; one per table and
// session, as the lock file keeps them.
//
// Lifetime: the accessor registers with its relation on construction and
// unregisters on destruction; the relation must outlive it.
//
// Thread safety: none; one thread at a time.
class TTdbAccessor : public TTdbRelationListener {
 public:
  // Record order, before the first record, no range, no filter.
  TTdbAccessor(TTdbRelation& Relation, std::u16string Tag);
  ~TTdbAccessor() override;
  TTdbAccessor(const TTdbAccessor&) = delete;
  TTdbAccessor& operator=(const TTdbAccessor&) = delete;

  // A new accessor on Accessor's relation with its tag: record order, before
  // the first record; only the unidirectional flag and the locking time-out
  // are copied.
  static std::unique_ptr<TTdbAccessor> CreateClone(TTdbAccessor& Accessor);

  TTdbRelation& Relation() const { return *FRelation; }
  const std::u16string& Name() const { return FName; }
  void SetName(std::u16string Name) { FName = std::move(Name); }
  const std::u16string& Tag() const { return FTag; }
  bool IsUnidirectional() const { return FIsUnidirectional; }
  void SetUnidirectional(bool Value) { FIsUnidirectional = Value; }

  // --- life
  // Saves position, sequence number, access path, index entry and range;
  // Pop restores the last saved state (false when none is saved). Saved
  // states are this accessor's own, last in first out.
  void Push();
  bool Pop();
  // Record order, before the first record, no range; the filter is freed,
  // the bookmarks and the full-text result are cleared. An edit or append in
  // progress is cancelled.
  void Reset();
  // Copies Source's position, sequence number, current record and pending
  // contents; tomMove and tomCopy also copy the work record and its buffer,
  // the edit state, the unidirectional flag, the access path with its
  // current entry and range, and the bookmarks (tomCopy copies the list;
  // tomMove takes it and leaves Source an empty one). Both accessors must be
  // on the same relation; with tomIgnore the sequence number is kept only
  // when both walk the same path. Returns 0 or minus the reason reading
  // Source's record failed.
  int16_t TakeOver(TTdbAccessor& Source, TTdbTakeOverMode Mode);

  // --- positioning (filtered moves; see the class comment)
  void ToBoT();
  // The first (last) record of the path that the filter accepts; records
  // whose test raises are passed over. None: BoT and -19.
  int16_t First();
  int16_t Last();
  // The next (previous) accepted record; from BoT Next is First. At the end
  // -19 and the position stays, except that walking off the end while an
  // append is in progress reaches the new record (position 0). A filter
  // test that raises ends the move with its reason, the position unchanged.
  int16_t Next();
  int16_t Prior();
  // Delta > 0: Next Delta times, < 0: Prior; stops at the first failure (the
  // accessor stays on the last record reached). Delta 0 re-validates the
  // position: BoT gives -19; an accepted record stays; otherwise the next
  // accepted record, or the last one when none follows.
  int16_t MoveBy(int32_t Delta);
  // -1 goes to BoT; 1..record count becomes current without testing range
  // or filter (sequence number unknown); 0 only while an append is in
  // progress (the new record). Anything else: -19.
  int16_t GotoRecord(int32_t RecordNo);
  // Goes to the SequenceNo-th record of the path, without testing the
  // filter. Record and bookmark order: that record, -19 beyond the path
  // (record order below 1: as GotoRecord). Index order: at or below 1
  // First, at or beyond the path's record count Last, otherwise the shortest
  // walk from the first record, the last or the current position (filtered
  // moves). The record number reached, or minus a reason.
  int32_t GotoSequenceNo(int32_t SequenceNo);
  int32_t GetRecordNo() const { return FCurrentRecordNo; }
  // The ordinal of the position on the unfiltered path, worked out when
  // unknown; kTdbSeqNone when it cannot be (BoT, the new record, no index
  // entry, no read lock).
  int32_t GetSequenceNo();
  // The stored sequence number without working it out.
  int32_t CurrentSequenceNo() const { return FCurrentSequenceNo; }
  // Whether the current record (or RecordNo, with its record in RecBuffer
  // and, on an index path, its entry in IndexInfo; either may be null and is
  // then worked out) belongs to the view: 0..record count, in the bookmarks
  // in bookmark order, inside the range on an index path, and accepted by
  // the filter.
  bool IsValidRecord();
  bool IsValidRecord(int32_t RecordNo, const uint8_t* RecBuffer, const uint8_t* IndexInfo);
  // 1 when index IndexNo holds a record with exactly the key IndexString
  // (levels split at Separator; the record becomes current, the access path
  // unchanged), 0 when none, -95 when the index cannot be opened, or minus
  // the reason the text could not be read.
  int16_t LocateRecord(uint8_t IndexNo, const std::u16string& IndexString, char16_t Separator);
  // Walks Accessor from its first record to the first one that this
  // accessor accepts as valid: true when found. With Move this accessor
  // stays on it; otherwise, and when none is found, it returns where it
  // was. Raises the silent ETdbEngine when the lock or the walk fails.
  bool FindFirstCommonRecord(TTdbAccessor& Accessor, bool Move);
  // The number of records of the view: without filter, record order gives
  // the relation's count, bookmark order the live bookmarks, an index
  // without range its entry count; otherwise the records are counted from
  // First when the relation has fewer than 10000 records, else -1. A lock
  // failure is returned as it is.
  int32_t GetRecordCount();

  // --- access path
  // AccessId: kTdbSortRecordNo, kTdbSortBookmarks (also index number 254) or
  // an index number (255: record order). Clears the range; the current
  // record stays current where the new path has it (bookmark order: First,
  // or BoT when the list is empty, for a record not in the list). Raises
  // ETdbEngine 95 with the index name when the index cannot be opened, and
  // 95 without a name for a slot that holds no index.
  void SetAccess(TTdbSortNo AccessId, bool Reverse);
  void SetAccess(TTdbAccessType AccessType, uint8_t IndexNo, bool Reverse);
  // Index access with the range Condition names for itself; nothing when it
  // names none. 0, or minus the reason of a failure.
  int16_t SetBestAccess(TTdbCondition& Condition);
  TTdbAccessType AccessType() const { return FCurrentAccessType; }
  uint8_t IndexNo() const { return FCurrentIndexNo; }
  bool Reverse() const { return FReverse; }
  // The access path as one number (see SetAccess).
  TTdbSortNo AccessId() const;
  // Sets the range of the path. Record order: bounds are record numbers
  // (their DateiVerweis); index order on IndexNo (which must be the current
  // index): entries of that index compared by its key order. A null bound
  // or one with DateiVerweis 0 is open. The position is not moved. 0, -95
  // (index cannot be opened), -15 (IndexNo is not the current path).
  int16_t SetRange(uint8_t IndexNo, const uint8_t* Lower, const uint8_t* Upper);
  // The same from texts (levels split at Separator; missing levels take
  // their extreme so that the range is inclusive); a null text is open.
  int16_t SetRange(uint8_t IndexNo, const std::u16string* Lower, const std::u16string* Upper,
                   char16_t Separator);
  // Copies the bounds (DateiVerweis 0: open).
  void GetRange(TTdbLongIndexInfo& Lower, TTdbLongIndexInfo& Upper) const;
  void ClearRange();
  bool HasRange() const;
  // Takes Condition as incremental filter (null: none); the old one is freed.
  void SetFilter(std::unique_ptr<TTdbCondition> Condition);
  // Swaps filters: returns the old one.
  std::unique_ptr<TTdbCondition> ExchangeFilter(std::unique_ptr<TTdbCondition> Condition);
  TTdbCondition* Filter() const { return FFilter.get(); }
  // Takes List as the bookmarks of bookmark order (null: an empty list);
  // the old list is freed.
  void SetBookmarks(std::unique_ptr<TTdbBookmarkList> List);
  // Swaps lists: returns the old one (never null).
  std::unique_ptr<TTdbBookmarkList> ExchangeBookmarks(std::unique_ptr<TTdbBookmarkList> List);
  TTdbBookmarkList& Bookmarks() { return *FBookmarks; }
  // Sorts the bookmarks by the index order SortOrder names (an index
  // specification; empty: record numbers ascending). Sequence number
  // unknown afterwards. 0, or minus a reason (-6 no index fits).
  int16_t SortBookmarks(const std::u16string& SortOrder);
  // Appends to Bookmarks every record (from First on, on the best access
  // path for Condition) for which Condition holds and which Reference, when
  // given, accepts as valid. Under a read lock; the accessor is left in
  // record order without range, before the first record. 0 or minus a
  // reason.
  int16_t AppendBookmarks(TTdbCondition& Condition, TTdbAccessor* Reference,
                          TTdbBookmarkList& Bookmarks);
  // Deletes from Bookmarks every entry for which Condition does not hold
  // (Intersect) or holds (Remove), walking the list from last to first with
  // this accessor. The position is restored. 0 or minus a reason.
  int16_t IntersectBookmarks(TTdbCondition& Condition, TTdbBookmarkList& Bookmarks);
  int16_t RemoveBookmarks(TTdbCondition& Condition, TTdbBookmarkList& Bookmarks);
  // Tells the accessor that its bookmark list was changed from outside: the
  // sequence number is worked out again when asked.
  void BookmarksChanged();
  // Adds the records of Result to the full-text result (as a set).
  void AddFullTextResult(const TTdbFulltextResult& Result);
  void ClearFullTextResults();
  const TTdbFulltextResult& FullTextResult() const { return *FFullTextResult; }

  // --- values of the current record (the work record while editing).
  // FieldNo counts from 1. Reading failures of the record give the empty
  // value; writing needs an edit or append in progress (-19 otherwise).
  int32_t GetRecordId();
  int16_t SetRecordId(int32_t RecordId);
  // The column as a 32-bit integer; false for null.
  bool ReadInt32(int16_t FieldNo, int32_t& Value);
  int16_t WriteInt32(int16_t FieldNo, int32_t Value, bool Undefined = false);
  // The column's value converted to DataType (null: the column's own type):
  // true when it has one (false for null or a failed read).
  bool GetValue(int16_t FieldNo, TTdbDataValue& Value, const TTdbDataType* DataType = nullptr);
  // Stores Value (of type DataType) converted to the column's type; an
  // empty Value stores null.
  int16_t SetValue(int16_t FieldNo, const TTdbDataValue& Value, const TTdbDataType& DataType);
  // The column as a 64-bit integer; 0 for null.
  int64_t GetLongValue(int16_t FieldNo);
  // The column's text (see the relation's text access); false when empty.
  bool GetAsString(int16_t FieldNo, std::u16string& S);
  // Parses text into the column; null stores null. 0 or minus the reason
  // (55 for a text that does not fit the type).
  int16_t SetAsStringA(int16_t FieldNo, const std::string* S);
  int16_t SetAsStringW(int16_t FieldNo, const std::u16string* S);
  // The value reference of the column into the current record (memo, blob,
  // wide memo and relation columns have none: null). Valid until the next
  // move; the record is read first when stale.
  const TTdbDataValue* GetFieldValue(int16_t FieldNo);
  // Stores a calculated value into the column (as SetValue).
  int16_t PutFieldValue(int16_t FieldNo, const TTdbDataValue& Value, const TTdbDataType& DataType);
  // Whole memo, blob and wide memo contents; a blob's content includes its
  // leading 16-bit type word. Reading gives the pending content when there
  // is one. 0 or minus a reason (168: not such a column).
  int16_t GetMemo(int16_t FieldNo, std::string& Text);
  int16_t SetMemo(int16_t FieldNo, const std::string& Text);
  int16_t GetBlob(int16_t FieldNo, std::string& Bytes);
  int16_t SetBlob(int16_t FieldNo, const std::string& Bytes);
  int16_t GetWideMemo(int16_t FieldNo, std::u16string& Text);
  int16_t SetWideMemo(int16_t FieldNo, const std::u16string& Text);
  // A blob's type word (0 for memos and contents shorter than 2 bytes) and
  // its size in bytes after the type word (wide memo: characters * 2); or
  // minus a reason.
  int32_t GetBlobType(int16_t FieldNo);
  int32_t GetBlobSize(int16_t FieldNo);
  // Chunked reading: InitGetBlob gives the size (as GetBlobSize) and the
  // type word, and starts a transfer when the size is at least 1;
  // GetBlobChunk copies up to Size bytes from Start (after the type word)
  // and returns how many; DoneGetBlob ends the transfer.
  int32_t InitGetBlob(int16_t FieldNo, int32_t& BlobType);
  int32_t GetBlobChunk(int32_t Start, int32_t Size, uint8_t* Buffer);
  void DoneGetBlob();
  // Chunked writing: the content becomes Size bytes (a blob's include its
  // type word; a wide memo's are UTF-16LE), filled by SetBlobChunk at Start;
  // written with the record by Post. 0 or minus a reason (-19 without an
  // edit or append, -168 not such a column, -43 a chunk outside the size).
  int16_t InitSetBlob(int16_t FieldNo, int32_t Size);
  int16_t SetBlobChunk(int32_t Start, int32_t Size, const uint8_t* Buffer);
  void DoneSetBlob();

  // --- record buffers
  // The work buffer while the position is the work record, else the
  // current buffer, read first when stale (BoT and the new record read as
  // an empty record). Null when the read fails (reason recorded);
  // GetRecordPtrExc raises it as ETdbEngine.
  uint8_t* GetRecordPtr();
  uint8_t* GetRecordPtrExc();
  // Copy the whole current record (RecordSize bytes) out of or into it;
  // while browsing SetRecord replaces the current buffer until the next move.
  int16_t GetRecord(uint8_t* RecBuffer);
  int16_t SetRecord(const uint8_t* RecBuffer);
  // Reads the current record into the current buffer: 0 or minus a reason.
  int16_t UpdateRecBuf();
  void InvalidateRecBuf() { FCurrentRecBufUpdated = false; }
  // Lends Buffer (RecordSize bytes, the caller's) as the current buffer
  // until UnswitchRecBuffer; values then read from it.
  void SwitchRecBuffer(uint8_t* Buffer);
  void UnswitchRecBuffer();
  // Initialises the current record (the work record while editing) as a
  // new record of the relation (Preset: with a drawn record id).
  int16_t InitRecord(bool Preset);
  // Copies the columns of Source's current record into this accessor's by
  // name (Mapping: Mapping[i] is Source's field number for field i + 1, 0
  // none), converting values; record id columns only with CopyRecordId.
  // Needs an edit or append. 0 or the first failure.
  int16_t AssignRecordFrom(TTdbAccessor& Source, bool CopyRecordId);
  int16_t AssignRecordFrom(TTdbAccessor& Source, const std::vector<int16_t>& Mapping,
                           bool CopyRecordId);
  // AssignRecordFrom with Mapping, record ids included.
  int16_t TransferRecordFrom(TTdbAccessor& Source, const std::vector<int16_t>& Mapping);

  // --- editing
  TTdbEditState EditState() const { return FCurrentEditState; }
  int32_t WorkRecordNo() const { return FWorkRecordNo; }
  // Starts a new record (an edit or append in progress is cancelled):
  // position 0, state esAppend. 34 without the right to append (bit 0).
  int16_t Append();
  // Append, with every column but record ids copied from the record that
  // was current (memo and blob contents become pending contents).
  int16_t AppendDuplicate();
  // Locks the current record for editing, waiting up to the locking
  // time-out and retrying every 100 ms (time-out 0: one try), then reads it
  // into the work buffer: state esEdit. 160 without write right (bit 1), 19
  // at BoT, or the lock refusal's reason.
  int16_t Edit();
  // Stores the work record: esEdit replaces it (19 when it is no longer
  // current), esAppend appends it (the new record becomes current,
  // sequence number unknown), esBrowse gives -19. On failure the edit stays
  // in progress.
  int16_t Post();
  // Ends an edit (lock given back) or an append (reserved record id given
  // back, the old position restored).
  int16_t Cancel();
  // Deletes the current record. 19 when it was deleted already under this
  // accessor or at BoT; on failure the accessor returns to it.
  int16_t DeleteRecord();
  // The storing halves of Post: append the work record (the new record
  // number or minus a reason), replace the work record given the record as
  // read (0 or minus a reason).
  int32_t AppendRecord();
  int16_t ReplaceRecord(const uint8_t* OrigRecBuffer);
  // Writes the current record as a new record (RecordNo 0: the new number)
  // or over record RecordNo (0 on success); minus a reason.
  int32_t WriteTo(int32_t RecordNo);
  // Milliseconds Edit waits for a record another session edits: the value
  // Source points at when one is set (the session's setting, which must
  // outlive the accessor), else the one set here (0 at first).
  int32_t LockingTimeout() const {
    const int32_t ms = FLockingTimeoutSource ? *FLockingTimeoutSource : FLockingTimeout;
    return ms < 0 ? 0 : ms;
  }
  void SetLockingTimeout(int32_t Ms) { FLockingTimeout = Ms < 0 ? 0 : Ms; }
  void SetLockingTimeoutSource(const int32_t* Source) { FLockingTimeoutSource = Source; }

  // --- the owner's handlers (a cursor's)
  // Record N was deleted and record M moved into number N (M 0: none
  // moved); called after the accessor followed.
  std::function<void(int32_t N, int32_t M)> FOnRecordDeleted;
  // Records were added or changed (RecNo: the changed one, 0 for any).
  std::function<void(int32_t RecNo)> FOnRelationChanged;
  // Every record was removed.
  std::function<void()> FOnRelationEmptied;

  // --- relation notices (TTdbRelationListener)
  void RecordDeleted(int32_t RecNo, int32_t MovedRecNo) override;
  void RelationChanged(int32_t RecNo) override;
  void RelationEmptied() override;

 private:
  // Deletes from Bookmarks every entry for which Condition evaluates to
  // Holds (IntersectBookmarks, RemoveBookmarks).
  int16_t DeleteBookmarksWhere(TTdbCondition& Condition, bool Holds, TTdbBookmarkList& Bookmarks);
  // A saved position (steps that fail go back to it; Push and Pop).
  struct TSpot {
    int32_t RecordNo = kTdbBoT;
    int32_t SequenceNo = kTdbSeqUnknown;
    int32_t BookmarkSlot = -1;
    std::vector<uint8_t> IndexInfo;
  };
  struct TSavedState {
    TSpot Spot;
    TTdbAccessType AccessType = tatRecordNo;
    uint8_t IndexNo = kTdbNoIndexNo;
    bool Reverse = false;
    std::vector<uint8_t> Lower, Upper;
  };
  // A pending memo or blob content; Transient ones were read only for a
  // transfer and are never written.
  struct TPendingBlob {
    TTdbBlobData Data;
    bool Transient = false;
  };

  int16_t Fail(int16_t Reason, const std::u16string& Argument = {});
  int16_t Fail(const ETdbEngine& E);
  void SetPosition(int32_t RecNo);
  void SaveSpot(TSpot& S) const;
  void RestoreSpot(const TSpot& S);
  // Raw steps (see TdbAccessorOrder.cpp).
  int16_t RawEnd(bool Last);
  int16_t RawStep(bool Forward);
  int16_t PathFirst();
  int16_t PathLast();
  int16_t PathNext();
  int16_t PathPrior();
  int32_t BookmarkSlotOfCurrent();
  int16_t IndexEnd(bool Last);
  int16_t IndexStep(bool Forward);
  bool AboveUpper(const uint8_t* Entry) const;
  bool BelowLower(const uint8_t* Entry) const;
  // Filtered moves.
  int16_t TestFilter();
  int16_t Step(bool Forward);
  void CountStep(int32_t By);
  int32_t UnfilteredPathCount();
  int32_t ComputeSequenceNo();
  // Record numbers with gaps (record ids of a B+ data file): positions in
  // record order are counted by walking the records.
  bool SparseRecordNos();
  std::vector<int32_t> SparsePath();
  int32_t NthSparseRecordNo(int32_t SequenceNo);
  int32_t SparseSequenceNo(int32_t RecordNo);
  // The index of the path, opened; null (reason recorded) when it cannot be.
  TTdbIndexFile* CurrentIndex();
  // Sizes the entry buffers for the path and computes the current entry.
  void BindPath(TTdbAccessType AccessType, uint8_t IndexNo, bool Reverse);
  // The current entry on an index path from the current record.
  int16_t ComputeCurrentIndexInfo();
  bool InRange(const uint8_t* Entry) const;
  // Pending contents.
  TPendingBlob* FindPending(int16_t FieldNo);
  TPendingBlob& NewPending(int16_t FieldNo);
  void ClearPending();
  TTdbBlobDataList PendingList() const;
  int16_t CheckBlobField(int16_t FieldNo, int16_t& ColumnType);
  int16_t ReadContent(int16_t FieldNo, TPendingBlob& Entry);
  // A memo or blob field's content as Part of its data: the pending change
  // when there is one, else what is stored (GetMemo, GetWideMemo).
  template <typename TText>
  int16_t GetContent(int16_t FieldNo, TText& Text, TText TTdbBlobData::*Part);
  // Writing needs an edit or append: the work buffer, else null.
  uint8_t* WritableRecord();
  void ClearWork();
  int16_t CheckEditLock(int32_t RecNo);
  void EndEditLock(int32_t RecNo);
  void GiveBackRecordId();
  int16_t AssignFields(TTdbAccessor& Source, const std::vector<int16_t>* Mapping,
                       bool CopyRecordId);

  TTdbRelation* FRelation;  // not owned
  std::u16string FName;
  std::u16string FTag;
  bool FIsUnidirectional = false;
  TTdbAccessType FCurrentAccessType = tatRecordNo;
  uint8_t FCurrentIndexNo = kTdbNoIndexNo;
  bool FReverse = false;
  std::unique_ptr<TTdbCondition> FFilter;
  std::unique_ptr<TTdbBookmarkList> FBookmarks;
  std::unique_ptr<TTdbFulltextResult> FFullTextResult;
  int32_t FKeySize = 4;  // meaningful bytes of the entries of the path
  TTdbLongIndexInfo FRangeLowerBound{4};
  TTdbLongIndexInfo FRangeUpperBound{4};
  const TTdbKeyLayout* FLayout = nullptr;  // of the path's index
  int32_t FCurrentRecordNo = kTdbBoT;
  int32_t FCurrentSequenceNo = kTdbSeqUnknown;
  int32_t FBookmarkSlot = -1;  // where the current record was last found
  bool FCurrentRecBufUpdated = false;
  std::vector<uint8_t> FCurrentRecBuf;
  uint8_t* FLentRecBuf = nullptr;  // SwitchRecBuffer's, not owned
  std::vector<TTdbDataValue> FFields;
  int32_t FWorkRecordNo = -1;
  int32_t FWorkRecordId = 0;
  std::vector<uint8_t> FWorkRecBuf;
  std::vector<TPendingBlob> FPendingBlobs;
  int32_t FSavedRecordNo = kTdbBoT;
  TTdbEditState FCurrentEditState = esBrowse;
  bool FRecordDeleted = false;
  TTdbLongIndexInfo FCurrentIndexInfo{4};
  TTdbLongIndexInfo FScratch{4};
  TSpot FStepStart;
  std::vector<TSavedState> FStack;
  int16_t FBlobTransferFieldNo = 0;
  bool FBlobTransferWriting = false;
  bool FBlobTransferTransient = false;
  int32_t FLockingTimeout = 0;
  const int32_t* FLockingTimeoutSource = nullptr;  // not owned
};

}  // namespace tdb
