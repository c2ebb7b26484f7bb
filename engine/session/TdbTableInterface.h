#pragma once
// The table operations of the engine's handle interface: opening tables in a
// session, the relation handles of open tables and the table handles
// (cursors) through which a client moves over, reads and changes records.
//
// The interface is flat: every operation takes handles, numbers,
// zero-terminated UTF-16 texts and buffers, and returns a number. No engine
// object and no exception crosses it: an engine failure an operation names
// no code for is recorded in the session and gives -100, any other exception
// is recorded as reason 123 and gives -102.
//
// Handles:
// - session handle 1..100 (TdbInterface.h);
// - relation handle (session handle - 1) * 256 + catalog index 1..254: one
//   table open in one session; valid while the table is open there;
// - table handle 1..65535: one cursor over one relation, with its own
//   position, order, range, marks and edit buffer; valid from TdbTableCreate
//   to TdbTableDelete or the closing of its session's database. A deleted
//   handle's number is given to the next TdbTableCreate.
// Handles above 65535 would belong to remote sessions; this engine has none,
// so they are invalid.
//
// Results: 0 or a positive value (handle, count, record number) on success;
// a negative TdbError code on failure (texts: TdbGetErrorMsg). An invalid
// handle gives its family's code and changes nothing: -17 for relation
// operations, -101 for table operations, -105 for session operations. The
// precise reason of a failure stays recorded in the session
// (TdbSessGetLastError). Null pointers and buffers too small for the data are
// refused with -103 before anything changes, unless an operation says that
// null means "none".
//
// Record numbers are 1..record count; -1 means before the first record, 0 the
// new record of an append in progress. Deleting a record moves the table's
// last record into its number.
//
// Thread safety: any thread may use the interface. A session and all its
// relation and table handles are used by one thread at a time; different
// sessions may work on the same tables from different threads at once.
#include <cstdint>

namespace tdb {

// ---------------------------------------------------------------------------
// Records passed through the interface

// One column of a table (4612 bytes, the interface's in-memory layout; texts
// zero-terminated within their arrays, cut where too long).
struct TTdbFieldSpec {
  int16_t No;                    // column number, 1-based
  char16_t Name[41];             // column name
  uint8_t Options;               // column option bits
  char16_t RangeOrFormula[256];  // value range or calculation formula
  char16_t SelectOrLink[2001];   // enumeration values (";"-separated) or linked table
  int16_t FldType;               // column type code 0..22
  int32_t Param;                 // type parameter (text length, scale, ...)
  int16_t InternalPosition;      // offset of the column in the record buffer
  int16_t InternalSize;          // bytes of the column in the record buffer
};
static_assert(sizeof(TTdbFieldSpec) == 4612);

// The stored table behind a relation (604 bytes).
struct TTdbTableInfo {
  char16_t FileName[256];  // data file, with directory
  int16_t Level;           // table level 1..6
  char16_t Language[41];   // collation name
  uint8_t EncryptionMethod;
  int32_t Capacity;
};
static_assert(sizeof(TTdbTableInfo) == 604);

// Sizes of a relation (20 bytes).
struct TTdbRltnInfo {
  int32_t nRecs;      // records
  uint16_t nFields;   // columns
  uint16_t RecSize;   // bytes of a record buffer
  int32_t FSize;      // bytes of the data file
  int32_t TotalSize;  // bytes of the data, memo, blob and index files
  bool MemoOkay;      // the table has a memo file
  bool BlobOkay;      // the table has a blob file
};
static_assert(sizeof(TTdbRltnInfo) == 20);

// Called on the client's thread when a record of the cursor's table was
// deleted through any cursor of the process: DeletedRecordNo is gone and the
// record that was MovedRecordNo now has number DeletedRecordNo.
using TTdbTableCallback = void (*)(int16_t SessHdl, int32_t TableHdl, int32_t DeletedRecordNo,
                                   int32_t MovedRecordNo);
// Progress of a long operation of the interface: Done of Total. Answering 1
// stops it.
using TTdbProgressProc = int32_t (*)(int32_t Done, int32_t Total);

// Table handles are 1..kTdbMaxTableHandles.
constexpr int32_t kTdbMaxTableHandles = 65535;
// Rights bits of TdbSessOpenTable: 1 append, 2 change, 4 delete, 8 read;
// kTdbRightsExclusive opens the table for this session alone.
constexpr uint16_t kTdbRightsAll = 15;
constexpr uint16_t kTdbRightsExclusive = 0x100;

// ---------------------------------------------------------------------------
// Session level: opening tables

// Opens the table TableName (a name in the database, or a path with
// directory) in the session's catalog with Key as its password (empty: the
// database's key) and the Rights bits; Force keeps a table open whose
// indexes or linked tables fail. WithRelTables is accepted for the remote
// form; a local session always opens linked tables with the table.
// Result: the relation handle; -1 when the table cannot be opened (reason 37
// when its file is missing, reason 35 when it is open already: ask
// TdbSessFindRltnHdl first); -12 for a wrong key (reason 38); -2 when the session
// has 254 tables open that are all in use (reason 94); -100 when exclusive
// rights are asked on a file system that cannot give them (reason 117);
// -102 when the open raises (reason 123 with the exception's text);
// -105 for a session that is not open.
int16_t TdbSessOpenTable(int16_t SessHdl, const char16_t* TableName, const char16_t* Key,
                         uint16_t Rights, bool WithRelTables, bool Force);
// TdbSessOpenTable (TablePath, empty key, all rights, no forcing).
int16_t TdbSessAddTable(int16_t SessHdl, const char16_t* TablePath);
// The relation handle of the table open in the session under Name (compared
// by file name without directory and without .dat/.tdbt, ignoring case);
// 0 when none is; -105 for a session that is not open.
int16_t TdbSessFindRltnHdl(int16_t SessHdl, const char16_t* Name);

// ---------------------------------------------------------------------------
// Relation level

// Closes the table (and the link tables opened with it that nothing else
// uses). 0; -51 while a table handle or another open table still uses it
// (reason 175; the table stays open).
int16_t TdbRltnClose(int16_t RltnHdl);
// The table's record count (0 when the table reports a negative one);
// -101 for an invalid relation handle.
int32_t TdbRltnRecordCount(int16_t RltnHdl);
// Fills Info. 0.
int16_t TdbRltnGetInfo(int16_t RltnHdl, TTdbRltnInfo* Info);
// Fills Info. 0.
int16_t TdbRltnGetTableInfo(int16_t RltnHdl, TTdbTableInfo* Info);
// The table's name (file name without directory and .dat/.tdbt) into Name:
// at most MaxLen characters and a zero. 0.
int16_t TdbRltnGetName(int16_t RltnHdl, char16_t* Name, uint16_t MaxLen);
// The name of the relation table that holds the links of Relation column
// FieldNo (the table's standard name, as TdbRltnGetName gives it) into Name:
// at most MaxLen characters and a zero. 0; -10 for a column that is no
// Relation column (reason 49 with "#" and the field number); -1 when the
// relation table is not open.
int16_t TdbRltnGetRelationTableName(int16_t RltnHdl, int16_t FieldNo, char16_t* Name,
                                    uint16_t MaxLen);

// The names of the table's indexes (user indexes and the primary key; not
// the system and temporary ones), separated by ";" (a name with a blank,
// ";" or '"' in double quotes): at most MaxLen characters and a zero into
// Names (nothing when MaxLen is 0 or less). 32-bit: the length of the whole
// text.
int32_t TdbRltnGetIndexNames(int16_t RltnHdl, char16_t* Names, int32_t MaxLen);
// Creates the index IndexName over Specification ("Name", "-Name,Id",
// ...); Unique refuses equal keys. 0; -100 when it cannot be made (reason
// recorded: 22 exists, 30 keys not unique, 98 bad specification, ...).
int16_t TdbRltnCreateIndex(int16_t RltnHdl, const char16_t* IndexName,
                           const char16_t* Specification, bool Unique);
// Deletes the index IndexName and its file. 0; -16 when there is none; -27
// while a table handle is in its order; -48 when it cannot be deleted
// (system index, no right, the table in use elsewhere).
int16_t TdbRltnDeleteIndex(int16_t RltnHdl, const char16_t* IndexName);
// Sets the next record id to the largest one stored + 1. 0 or -100.
int16_t TdbRltnRecalcAutoInc(int16_t RltnHdl);

// Active: a record being edited through any handle of this session's table
// is locked for editing, so that an edit of it in another session (or
// process) that locks too is refused; off by default. 0.
int16_t TdbRltnActivateEditLocks(int16_t RltnHdl, bool Active);

// ---------------------------------------------------------------------------
// Table handles

// A new cursor over the relation, tagged Name: in record-number order,
// without filter or range, before the first record. Result: its table handle;
// -2 when all 65535 table handles are taken; -17 for an invalid relation
// handle (also of a session whose database was closed).
int32_t TdbTableCreate(int16_t RltnHdl, const char16_t* Name);
// Cancels an edit in progress, frees the cursor and its handle. 0.
int16_t TdbTableDelete(int32_t TableHdl);
// The relation handle of the cursor's table.
int16_t TdbTableGetRltnHdl(int32_t TableHdl);
// The table's name (as TdbRltnGetName). 0.
int16_t TdbTableGetRltnName(int32_t TableHdl, char16_t* Name, uint16_t MaxLen);

// Records visible through the cursor. Without filter and range: the table's
// count in record-number order, the number of entries of the index in index
// order, the number of marks in mark order. With an index range (or a
// filter): counted by walking the records under a read lock, unless the
// table holds 10000 records or more: then -1. A failing read lock gives its
// negative result.
int32_t TdbTableGetRecordCount(int32_t TableHdl);

// ---------------------------------------------------------------------------
// Columns

// The number of columns.
int16_t TdbTableGetNumFields(int32_t TableHdl);
// Bytes of the table's record buffer (for TdbTableGetRecord).
int32_t TdbTableGetRecordSize(int32_t TableHdl);
// Fills FieldSpec with column Index (1..column count). 0; -10 for another Index.
int16_t TdbTableGetFieldSpec(int32_t TableHdl, int16_t Index, TTdbFieldSpec* FieldSpec);
// Fills FieldSpecs[0..n-1] with the n columns in column order. 0; -103 when
// Capacity is below n.
int16_t TdbTableGetFieldSpecs(int32_t TableHdl, TTdbFieldSpec* FieldSpecs, int32_t Capacity);
// The name of column FieldNo into Name (at most MaxLen characters and a
// zero). 0; -10 for an unknown column.
int16_t TdbTableGetFieldName(int32_t TableHdl, int16_t FieldNo, char16_t* Name, uint16_t MaxLen);
// The number of the column named Name (ignoring case); -10 when none.
int16_t TdbTableGetFieldNo(int32_t TableHdl, const char16_t* Name);
// The type code 0..22 of column FieldNo; -10 for an unknown column.
int16_t TdbTableGetDataType(int32_t TableHdl, int16_t FieldNo);
// The stored value of the item named ItemText (ignoring case) of the Enum
// column FieldNo; 0 when no item has that name; -10 for a column that is no
// Enum column.
int16_t TdbTableGetEnumValue(int32_t TableHdl, int16_t FieldNo, const char16_t* ItemText);
// The table's level 1..6.
int16_t TdbTableGetRltnVersion(int32_t TableHdl);

// ---------------------------------------------------------------------------
// Moving

// First / last record of the cursor's view: 1; -11 when there is none;
// -201 when reading fails. Both first notice changes by other sessions.
int32_t TdbTableFirst(int32_t TableHdl);
int32_t TdbTableLast(int32_t TableHdl);
// Delta records on (back when negative); 0 re-validates the position.
// 0; -11 when the move leaves the records (the cursor stays at the last
// record it reached); -201 when reading fails.
int32_t TdbTableMoveBy(int32_t TableHdl, int32_t Delta);
// RecNo -1 puts the cursor before the first record: 0. A record number of
// the table becomes current: RecNo. Anything else: -11, position kept.
int32_t TdbTableSetRecNo(int32_t TableHdl, int32_t RecNo);
// The current record number (-1 before the first record, 0 a new record).
int32_t TdbTableGetRecNo(int32_t TableHdl);
// 1: positions of a local cursor can be counted.
int16_t TdbTableIsSequenced(int32_t TableHdl);
// Ordinal of the current record in the cursor's order; -2 when it cannot be
// determined.
int32_t TdbTableGetSequenceNo(int32_t TableHdl);
// Goes to the SequenceNo-th record of the cursor's order: SequenceNo; -11.
int32_t TdbTableSetSequenceNo(int32_t TableHdl, int32_t SequenceNo);

// ---------------------------------------------------------------------------
// Records

// Copies the current record (the edit buffer while editing) into Buffer and
// its number into *CurRecNo (may be null). 0; -103 when RecBufSize is below
// the record size; -100 when reading fails (reason recorded). While editing,
// a memo or blob column with unsaved content shows the reference -1.
int16_t TdbTableGetRecord(int32_t TableHdl, uint8_t* Buffer, int32_t RecBufSize, int32_t* CurRecNo);
// Copies Buffer (the record size of bytes) into the cursor's current record,
// the edit buffer while editing; negative memo and blob references become 0.
// 0; -103 when RecBufSize is below the record size.
int16_t TdbTableSetRecord(int32_t TableHdl, const uint8_t* Buffer, int32_t RecBufSize);

// Starts a new record (defaults set, record id reserved). 0; -25 when no
// append can start (also without the append right).
int16_t TdbTableAppend(int32_t TableHdl);
// As TdbTableAppend with the current record's values (record ids excepted).
int16_t TdbTableAppendDuplicate(int32_t TableHdl);
// Stores the new record; it becomes current. 0; -57 when no append is in
// progress (also during an edit); -25 when storing fails (the append stays
// open for a correction or TdbTableAppendCancel).
int16_t TdbTableAppendConfirm(int32_t TableHdl);
// Drops the new record and returns to the record before. 0; -57 when no
// append is in progress.
int16_t TdbTableAppendCancel(int32_t TableHdl);
// Starts editing the current record, locked against other editors until the
// edit ends; waits up to the session's locking time-out for another editor.
// 0; -31 when the record cannot be locked or the table may not be changed.
int16_t TdbTableEdit(int32_t TableHdl);
// Stores the edited record. 0; -57 when not editing; -25 when storing fails
// (the edit stays open).
int16_t TdbTableEditConfirm(int32_t TableHdl);
// Ends an edit without storing; 0 (also without an edit).
int16_t TdbTableEditCancel(int32_t TableHdl);
// Deletes the current record. 0; -20 when it fails.
int16_t TdbTableDeleteRecord(int32_t TableHdl);
// Deletes every record of the table (record ids start at 1 again, memo,
// blob and index files are emptied); every handle's marks are cleared. 0;
// -20 without the right to delete (reason 34) or when it fails.
int16_t TdbTableEmpty(int32_t TableHdl);
// 1 when the table was opened with any right to append, change or delete.
int16_t TdbTableCanModify(int32_t TableHdl);
// The record id of the current record (the edit buffer while editing); 0
// when the table has no RecordId column or the record none.
int32_t TdbTableGetAutoNo(int32_t TableHdl);
// Sets the record id of the record being edited or appended. 0; -57 when
// not editing.
int16_t TdbTableSetAutoNo(int32_t TableHdl, int32_t AutoNo);
// Goes to the record whose record id is AutoNo: its record number; -11 when
// no record has it (position kept); -22 when the table has no record ids.
int32_t TdbTableGotoAutoNo(int32_t TableHdl, int32_t AutoNo);
// The record id the next new record gets. 0; -100 when it cannot be set.
int16_t TdbTableSetNextRecordId(int32_t TableHdl, int32_t NextId);
// A new table handle over the same table, with the order, range, marks and
// position of TableHdl: its handle; -2 when all handles are taken.
int32_t TdbTableClone(int32_t TableHdl);

// ---------------------------------------------------------------------------
// Memo and blob columns (memo 7, blob 11, wide memo 19)

// Starts reading column FieldNo of the current record: its size in bytes
// (after the blob type for a blob; characters * 2 for a wide memo), the blob
// type into *BlobType (0 for memos; may be null). MaxSize is accepted for the
// remote form. -10 for a column that is not a memo or blob; -100 on failure.
int32_t TdbTableInitGetBlob(int32_t TableHdl, int16_t FieldNo, int32_t MaxSize, int16_t* BlobType);
// Copies the content started by TdbTableInitGetBlob into Buffer and ends the
// transfer. 0; -103 when Size is below the content's size; -56 without a
// transfer started.
int16_t TdbTablePerformGetBlob(int32_t TableHdl, uint8_t* Buffer, int32_t Size);
// Starts writing Size bytes into column FieldNo of the record being edited
// (a blob's bytes begin with its 16-bit type). 0; -10 for a column that is
// not a memo or blob, or an odd size for a wide memo; -57 when not editing.
int16_t TdbTableInitSetBlob(int32_t TableHdl, int16_t FieldNo, int32_t Size);
// Copies Size bytes of Blob to offset Start of the transfer. 0; -103 when the
// chunk does not fit into the size given to TdbTableInitSetBlob; -56 without
// a transfer.
int16_t TdbTableSetBlobChunk(int32_t TableHdl, const uint8_t* Blob, int32_t Start, int32_t Size);
// Ends a writing transfer. 0.
int16_t TdbTableDoneSetBlob(int32_t TableHdl);
// TdbTableInitSetBlob, TdbTableSetBlobChunk (whole) and TdbTableDoneSetBlob.
int16_t TdbTableSetBlob(int32_t TableHdl, int16_t FieldNo, const uint8_t* Blob, int32_t Size);

// ---------------------------------------------------------------------------
// Order, range and access path

// Orders the cursor by the index IndexName (empty or null: record order),
// backwards with Reverse. 0 (at once when the order is already in force);
// -16 for an index that does not exist or cannot be opened; minus a reason
// when rebuilding the view fails.
int16_t TdbTableSetIndex(int32_t TableHdl, const char16_t* IndexName, bool Reverse);
// Orders the cursor by an index specification ("Name", "-Name,Id", ...):
// the index that fits it, created when missing. 0; -18 when none fits and
// none can be made.
int16_t TdbTableSetSortOrder(int32_t TableHdl, const char16_t* SortOrder);
// Selects the access path by name: empty or "Nummer" record order,
// "Markierung" the marks (needs SwitchMarks: the marks become the browsed
// list; leaving it with SwitchMarks gives them back), otherwise an index
// name (ignoring case). 0; -15 for an unknown name or "Markierung" without
// SwitchMarks.
int16_t TdbTableSetAccess(int32_t TableHdl, const char16_t* Name, bool SwitchMarks);
// The name of the access path: "Nummer" (record order), "Markierung" (the
// marks) or the index name, into Name (at most MaxLen characters and a
// zero). 0.
int16_t TdbTableGetAccess(int32_t TableHdl, char16_t* Name, uint16_t MaxLen);
// Limits the cursor to the records whose keys of the current index lie
// between the keys of the two record buffers (BufferSize bytes each, at least
// the record size), compared over their first FieldCountStart and
// FieldCountEnd key columns (0 or less: all); the cursor goes to the first
// record. 0; -15 when the cursor is not in index order; -103 for a small
// buffer.
int16_t TdbTableSetRange(int32_t TableHdl, const uint8_t* RangeLower, const uint8_t* RangeUpper,
                         int32_t BufferSize, int16_t FieldCountStart, int16_t FieldCountEnd);
// Removes the range. 0.
int16_t TdbTableClearRange(int32_t TableHdl);
// Active: the prepared filter (the marks, when they were put into the filter
// slot) restricts the view; not active: it goes back into the prepared slot.
// 0.
int16_t TdbTableActivateFilter(int32_t TableHdl, bool Active);
// Filters the view by the SQL search condition SQLFilter. Mode's low four
// bits: 1 the records matching now, in the cursor's order; 15 a condition
// tested on every move; with Background the filter is only prepared (see
// TdbTableActivateFilter), and 3, 6, 7 (Background only) remove the matching
// records from the marks, keep only the matching marks, or mark the matching
// records the view shows. Mode's bits 0x10, 0x20 and 0x40 are those of the
// searches below. An empty or null text removes the filter. 0; -44 when the
// condition cannot be built or evaluated (the reason recorded, the filter
// unchanged).
int16_t TdbTableSetSQLFilter(int32_t TableHdl, const char16_t* SQLFilter, int16_t Mode,
                             bool Background);
// Sets a word filter: the records that the full-text search expression
// Filter finds through the table's first full-text index (words joined by
// "+" of which one must occur, terms separated by "," or blanks that must
// all hold, "-" before a word that must not occur, "*" and "?" in patterns).
// Background and Mode as for TdbTableSetSQLFilter (Mode is not otherwise
// read). An empty or null text removes the filter. 0; -44 when the search
// fails (the reason recorded: 36 no full-text index, 128 an expression that
// does not read; the filter unchanged).
int16_t TdbTableSetWordFilter(int32_t TableHdl, const char16_t* Filter, int16_t Mode,
                              bool Background);
// Marks every record that Expression finds through the full-text index
// IndexName, over the columns named in Columns (separated by ";" or ",";
// empty or null: all its columns); *Count (when given) receives their
// number. 0; -44 as TdbTableSetWordFilter (36 also for an unknown index).
int16_t TdbTableMarkFullText(int32_t TableHdl, const char16_t* IndexName,
                             const char16_t* Expression, const char16_t* Columns, int32_t* Count);
// Re-reads the view; CheckNet first notices changes by other sessions.
// 1 when the view was rebuilt, else 0.
int16_t TdbTableRefresh(int32_t TableHdl, bool CheckNet);

// Shows only the records of this table that belong to record ParentRecNo
// of the table of cursor ParentHdl (master and detail; no records for
// ParentRecNo <= 0), in the order of the index specification SortBy (empty:
// as found); a record appended through the handle gets the link values.
// ParentHdl 0 removes the link.
//
// An empty StaticLink links through this table's first Link column to the
// master's table: the records pointing at the master record (a table
// without such a column shows all records). Otherwise StaticLink is an
// equate join "Table.Columns = Table.Columns" (each side a table name, a dot
// and a comma-separated column list; one side this table, the other the
// master's; the left side is this one when both are the same table): the
// records whose columns equal the master record's, pair by pair.
//
// 0; -16 when ParentHdl belongs to another session (reason 16); -101 when
// ParentHdl names no cursor; for a link text that does not fit, minus the
// reason and the link unchanged: -151 not an equate join of the two tables,
// -83 unknown column, -57 column lists of different lengths, -146 columns
// that cannot be compared.
int16_t TdbTableLink(int32_t TableHdl, int32_t ParentHdl, int32_t ParentRecNo,
                     const char16_t* SortBy, const char16_t* StaticLink);

// ---------------------------------------------------------------------------
// Finding

// Search conditions are texts in the engine's condition language (Syntax 0)
// or SQL search conditions (Syntax 1), built by the condition factory of the
// handle's session. Mode: the low four bits 5 move the cursor to the record
// found, any other value leaves it where it is; bit 0x10 compares texts
// ignoring case, 0x20 lets a final "*" of a text match any rest, 0x40 reads
// literals in the local number and date formats.
//
// Finds the first record, in record order (or in the order of the index the
// condition names for itself), for which Condition holds and which the
// cursor's view (order aside: filter, marks, range, link) shows. 1 found; 0 none; -44 when the
// condition cannot be built or evaluated (the reason recorded: 187 when the session has no
// condition factory, 49 for a Syntax other than 0 and 1).
int16_t TdbTableLocateRec1(int32_t TableHdl, const char16_t* Condition, int16_t Mode);
int16_t TdbTableLocateRec2(int32_t TableHdl, const char16_t* Condition, int16_t Syntax,
                           int16_t Mode);
// As TdbTableLocateRec2; *RecNo (may be null) receives the number of the
// record found, -1 when none was.
int16_t TdbTableLocateRec3(int32_t TableHdl, const char16_t* Condition, int16_t Syntax,
                           int16_t Mode, int32_t* RecNo);

// Link and Relation columns point at records of another table by record id.
// A record's display text there is the values of that table's record-id
// index columns joined by "," (its record id when the index has no columns).
//
// The display text of the record with id RecordId that column FieldNo
// points into, at most 255 characters and a zero into Text (a buffer of 256
// characters). 0; -10 for a column that is no Link or Relation column (reason
// 49 "#FieldNo"), a linked table that is not open (reason 88) or an id that
// no record has (reason 19); -103 for a null Text.
int16_t TdbTableGetLinkInfo1(int32_t TableHdl, int16_t FieldNo, int32_t RecordId, char16_t* Text);
// The record id of the record whose display text is IdInfo in the table that
// column FieldNo points into. *MatchKind (may be null): 2 exact; 1 the first
// text at or after IdInfo in the record-id index's order begins with it,
// ignoring case; 0 nothing fits. 32-bit: the record id; -10 for a column that
// is no Link or Relation column (reason 49 "#FieldNo"); -1 when the linked
// table is not open (reason 88 with its name); -11 when nothing fits.
int32_t TdbTableFindLinkedRecordId(int32_t TableHdl, int16_t FieldNo, const char16_t* IdInfo,
                                   int16_t* MatchKind);

// ---------------------------------------------------------------------------
// Marks: a set of record numbers per cursor, kept true through deletions

// Marks RecNo. 0; -100 for a number outside 1..record count (reason 19).
int16_t TdbTableAddMark(int32_t TableHdl, int32_t RecNo);
// Unmarks RecNo. 0; -100 as TdbTableAddMark.
int16_t TdbTableRemoveMark(int32_t TableHdl, int32_t RecNo);
// Marks RecNo when unmarked, unmarks it when marked. 0; -100 as
// TdbTableAddMark.
int16_t TdbTableToggleMark(int32_t TableHdl, int32_t RecNo);
// Removes every mark. 0.
int16_t TdbTableUnmark(int32_t TableHdl);
// 1 when RecNo is marked, else 0 (also for RecNo <= 0).
int16_t TdbTableIsMarked(int32_t TableHdl, int32_t RecNo);
// The number of marks.
int32_t TdbTableGetNumMarks(int32_t TableHdl);
// Writes the marked record numbers in mark order into Buffer: their count;
// -103 when Capacity (numbers) is too small.
int32_t TdbTableGetMarks(int32_t TableHdl, int32_t* Buffer, int32_t Capacity);
// Replaces the marks by the Count record numbers of Marks (numbers outside
// 1..record count are left out). 0; -103 for a null Marks with Count > 0.
int16_t TdbTableSetMarks(int32_t TableHdl, const int32_t* Marks, int32_t Count);
// Orders the marks by the index specification SortOrder (empty: record
// numbers ascending). 0; -100 when no index fits (reason 6).
int16_t TdbTableSortMarkedRecs(int32_t TableHdl, const char16_t* SortOrder);
// Moves to the next marked record (Delta >= 0) or the previous one; with
// Restart from the first (last) record. 1; -11 when none is reached; -31
// when the table cannot be read.
int32_t TdbTableGotoMark(int32_t TableHdl, int32_t Delta, bool Restart);
// Deletes every marked record under a write lock; Progress (may be null)
// gets (0, count) and then the progress, answering 1 stops. 0 or minus a
// reason; -31 when the table cannot be write-locked.
int16_t TdbTableDeleteMarkedRecs(int32_t TableHdl, TTdbProgressProc Progress);

// ---------------------------------------------------------------------------
// Locks and notices

// Takes a read lock (LockType 1) or a write lock (any other value) on the
// table for this session; with TimeOut 0 only tries, otherwise waits as the
// table's own locks do. A lock still held when the handle is deleted is given
// back then. 0; -47 when the lock is not granted.
int16_t TdbTableLock(int32_t TableHdl, int16_t LockType, int32_t TimeOut);
// Gives back one read lock (LockType 1) or one write lock. 0.
int16_t TdbTableUnlock(int32_t TableHdl, int16_t LockType);
// Stores the deletion callback of the cursor (null: none). 0.
int16_t TdbTableSetChangeCallback(int32_t TableHdl, TTdbTableCallback Callback);

// ---------------------------------------------------------------------------
// Session clean-up

// Deletes every table handle of session SessHdl; TdbSessCloseDb and
// TdbSessDelete do this before the session's tables close.
void TdbDeleteSessionTableHandles(int16_t SessHdl);

}  // namespace tdb
