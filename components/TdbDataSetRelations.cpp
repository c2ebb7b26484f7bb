// The links of Relation columns kept in their relation tables: each link is
// one row of the relation table, the owner's record id in its first column
// and the linked record's id in its second, in link order. The dataset reads
// a record's links when a value of the record's Relation column is first
// asked for and writes the changed ones after the record is stored.
#include <algorithm>
#include <cstring>

#include "components/TdbDataSet.h"
#include "engine/session/TdbTableInterface.h"

namespace tdb::ds {

namespace {

// A private handle over the relation table of one Relation column; gone with
// the object.
class TRelationTableView {
 public:
  // Finds the relation table behind column FieldNo through the owner table's relation handle,
  // opens its own table handle on it, and reads the layout of the first two columns. A relation
  // table with fewer than two columns raises with -10, and a record size of zero or less raises
  // with -100. Every failure raises, so a constructed view always has a positive handle.
  TRelationTableView(int16_t SessHdl, int32_t OwnerTableHdl, int32_t FieldNo) : FSess(SessHdl) {
    char16_t name[261] = {};
    const int16_t rltn = TdbTableGetRltnHdl(OwnerTableHdl);
    int16_t r = rltn > 0
                    ? TdbRltnGetRelationTableName(rltn, static_cast<int16_t>(FieldNo), name, 260)
                    : rltn;
    if (r < 0) RaiseTdbError(FSess, u"Opening relation table", r);
    const int16_t relHdl = TdbSessFindRltnHdl(FSess, name);
    if (relHdl <= 0) RaiseTdbError(FSess, u"Opening relation table", -1);
    FHdl = TdbTableCreate(relHdl, u"RelationLinks_Temp");
    if (FHdl <= 0) RaiseTdbError(FSess, u"Opening relation table", static_cast<int16_t>(FHdl));
    const int32_t size = TdbTableGetRecordSize(FHdl);
    TTdbFieldSpec specs[2];
    r = TdbTableGetNumFields(FHdl) < 2 ? int16_t{-10} : TdbTableGetFieldSpec(FHdl, 1, &specs[0]);
    if (r >= 0) r = TdbTableGetFieldSpec(FHdl, 2, &specs[1]);
    if (r >= 0 && size <= 0) r = -100;
    if (r < 0) RaiseTdbError(FSess, u"Opening relation table", r);
    for (int i = 0; i < 2; ++i) {
      // Only the low byte of the field type is the engine type code; option bit 0x08 gives the
      // column a presence byte and 0x20 makes it nullable. Level comes from the relation's version
      // and decides where the presence byte sits.
      FCol[i].EngineType = static_cast<int16_t>(specs[i].FldType & 0xFF);
      FCol[i].Offset = static_cast<uint16_t>(specs[i].InternalPosition);
      FCol[i].Size = static_cast<uint16_t>(specs[i].InternalSize);
      FCol[i].HasNullByte = (specs[i].Options & 0x08) != 0;
      FCol[i].Nullable = (specs[i].Options & 0x20) != 0;
      FCol[i].Level = TdbTableGetRltnVersion(FHdl);
    }
    // One record buffer serves every read and write, and its length is what Size() passes to the
    // engine.
    FRec.assign(static_cast<size_t>(size), 0);
  }
  ~TRelationTableView() {
    if (FHdl > 0) TdbTableDelete(FHdl);
  }
  TRelationTableView(const TRelationTableView&) = delete;
  TRelationTableView& operator=(const TRelationTableView&) = delete;

  // RecNo is the row's record number in the relation table, which Change and Remove use to
  // position the handle.
  struct TRow {
    int32_t RecNo;
    int32_t LinkedId;
  };
  // The rows of Owner, in record order.
  std::vector<TRow> RowsOf(int32_t Owner) {
    // Scans the whole table and keeps the rows whose first column equals Owner. Rows (5,7), (3,2)
    // and (5,9) at records 1 to 3 give {1,7} and {3,9} for owner 5.
    std::vector<TRow> rows;
    int32_t r = TdbTableFirst(FHdl);
    while (r >= 0) {
      int32_t recNo = 0;
      const int16_t g = TdbTableGetRecord(FHdl, FRec.data(), Size(), &recNo);
      if (g < 0) RaiseTdbError(FSess, u"Reading relation table", g);
      if (ReadInt(FRec.data(), FCol[0], 4) == Owner)
        rows.push_back({recNo, static_cast<int32_t>(ReadInt(FRec.data(), FCol[1], 4))});
      r = TdbTableMoveBy(FHdl, 1);
    }
    // -11 is the only negative result that ends the scan normally; any other raises.
    if (r != -11) RaiseTdbError(FSess, u"Reading relation table", static_cast<int16_t>(r));
    return rows;
  }
  void Change(int32_t RecNo, int32_t LinkedId) {
    // Positioning counts only if the engine lands on RecNo itself; otherwise it raises with -11.
    Check(TdbTableSetRecNo(FHdl, RecNo) == RecNo ? int16_t{0} : int16_t{-11});
    Check(TdbTableEdit(FHdl));
    // The record is reloaded so that the owner column keeps its stored bytes and only the linked
    // id is overwritten.
    Check(TdbTableGetRecord(FHdl, FRec.data(), Size(), nullptr));
    WriteInt(FRec.data(), FCol[1], 4, LinkedId);
    Check(TdbTableSetRecord(FHdl, FRec.data(), Size()));
    const int16_t r = TdbTableEditConfirm(FHdl);
    // A failed confirm cancels the edit before raising, so the handle does not stay in edit mode.
    if (r < 0) TdbTableEditCancel(FHdl);
    Check(r);
  }
  void Remove(int32_t RecNo) {
    Check(TdbTableSetRecNo(FHdl, RecNo) == RecNo ? int16_t{0} : int16_t{-11});
    Check(TdbTableDeleteRecord(FHdl));
  }
  void Add(int32_t Owner, int32_t LinkedId) {
    Check(TdbTableAppend(FHdl));
    // Fills the blank appended record. A failure at any step after the append cancels it, so no
    // half-written row is left.
    int16_t r = TdbTableGetRecord(FHdl, FRec.data(), Size(), nullptr);
    if (r >= 0) {
      WriteInt(FRec.data(), FCol[0], 4, Owner);
      WriteInt(FRec.data(), FCol[1], 4, LinkedId);
      r = TdbTableSetRecord(FHdl, FRec.data(), Size());
    }
    if (r >= 0) r = TdbTableAppendConfirm(FHdl);
    if (r < 0) TdbTableAppendCancel(FHdl);
    Check(r);
  }

 private:
  int32_t Size() const { return static_cast<int32_t>(FRec.size()); }
  void Check(int16_t R) {
    if (R < 0) RaiseTdbError(FSess, u"Writing relation table", R);
  }
  int16_t FSess;
  int32_t FHdl = 0;
  TTdbColumnSlice FCol[2];
  std::vector<uint8_t> FRec;
};

}  // namespace

// The first AutoInc column holds the owner id. A table without one gives 0, which every caller
// here treats as having no stored owner.
int32_t TTdbDataSet::OwnerRecordId(const uint8_t* Buffer) const {
  for (size_t i = 0; i < FFieldTypes.size(); ++i)
    if (FFieldTypes[i] == dtAutoInc) return static_cast<int32_t>(ReadInt(Buffer, FColumns[i], 4));
  return 0;
}

std::vector<TRelations>* TTdbDataSet::RelationLists(const uint8_t* Buffer, bool Create) {
  if (!Buffer) return nullptr;
  // A list already in this buffer's slot is returned as is, so the relation tables are read only
  // on the first request for a record buffer.
  std::vector<TRelations>* lists = Slot(FRelationInfoList, Buffer, FRelationsOfs, false);
  if (lists) return lists;
  // A stored record brings its links along; a new one starts without.
  const RecInfo info = ReadInfo(Buffer);
  const int32_t owner = OwnerRecordId(Buffer);
  // A record counts as stored only with a positive record number, a positive owner id, and a
  // bookmark flag other than inserted.
  const bool stored = info.RecordNo > 0 && info.BookmarkFlag != bfInserted && owner > 0;
  if (!stored && !Create) return nullptr;
  lists = Slot(FRelationInfoList, Buffer, FRelationsOfs, true);
  // Holds one entry per column, empty for columns that are not Relation columns, so list i always
  // belongs to column i.
  lists->assign(FColumns.size(), TRelations{});
  if (!stored) return lists;
  for (size_t i = 0; i < FColumns.size(); ++i) {
    if (FFieldTypes[i] != dtRelation) continue;
    // Engine field numbers start at 1.
    const int32_t fieldNo = static_cast<int32_t>(i + 1);
    TRelationTableView view(SessionHdl(), FTableHdl, fieldNo);
    for (const TRelationTableView::TRow& row : view.RowsOf(owner)) {
      bool present = false;
      TRelation r;
      // Setting the old and new ids equal marks the link as unchanged, so PostRelations skips the
      // column until one of them is changed.
      r.OldRecordId = r.NewRecordId = row.LinkedId;
      r.Indication = row.LinkedId > 0 ? LinkText(fieldNo, row.LinkedId, present) : u"";
      (*lists)[i].push_back(std::move(r));
    }
  }
  return lists;
}

void TTdbDataSet::DeleteRelations(int32_t Owner) {
  // A record without a positive owner id cannot have rows.
  if (Owner <= 0) return;
  for (size_t i = 0; i < FFieldTypes.size(); ++i) {
    if (FFieldTypes[i] != dtRelation) continue;
    TRelationTableView view(SessionHdl(), FTableHdl, static_cast<int32_t>(i + 1));
    std::vector<int32_t> recNos;
    for (const TRelationTableView::TRow& row : view.RowsOf(Owner)) recNos.push_back(row.RecNo);
    // Removes rows from the highest record number down, for the same reason as the surplus in
    // PostRelations.
    std::sort(recNos.rbegin(), recNos.rend());
    for (int32_t recNo : recNos) view.Remove(recNo);
  }
}

void TTdbDataSet::PostRelations(const uint8_t* Buffer) {
  std::vector<TRelations>* lists = Slot(FRelationInfoList, Buffer, FRelationsOfs, false);
  if (!lists) return;
  const int32_t owner = OwnerRecordId(Buffer);
  // The bound on FFieldTypes keeps a list longer than the current column set from indexing past
  // it.
  for (size_t i = 0; i < lists->size() && i < FFieldTypes.size(); ++i) {
    TRelations& list = (*lists)[i];
    if (FFieldTypes[i] != dtRelation) continue;
    bool changed = false;
    // A link that was added with an old id of 0 also counts as a change here.
    for (const TRelation& r : list) changed = changed || r.OldRecordId != r.NewRecordId;
    if (!changed) continue;
    // Changed links cannot be written for a record that has no positive owner id yet.
    if (owner <= 0) RaiseTdbError(SessionHdl(), u"Writing relation table", -64);
    // The stored rows become the wanted links in order: rows changed in
    // place, surplus rows deleted, missing ones appended. Deleting moves the
    // table's last record into the gap, so the surplus goes from the back.
    std::vector<int32_t> wanted;
    // Links set to 0 or less are dropped. Rows linked to 7, 9 and 4 with wanted links 7 and 5
    // change the second row to 5, remove the third row and append nothing.
    for (const TRelation& r : list)
      if (r.NewRecordId > 0) wanted.push_back(r.NewRecordId);
    TRelationTableView view(SessionHdl(), FTableHdl, static_cast<int32_t>(i + 1));
    const std::vector<TRelationTableView::TRow> rows = view.RowsOf(owner);
    for (size_t k = 0; k < rows.size() && k < wanted.size(); ++k)
      if (rows[k].LinkedId != wanted[k]) view.Change(rows[k].RecNo, wanted[k]);
    std::vector<int32_t> surplus;
    for (size_t k = wanted.size(); k < rows.size(); ++k) surplus.push_back(rows[k].RecNo);
    std::sort(surplus.rbegin(), surplus.rend());
    for (int32_t recNo : surplus) view.Remove(recNo);
    for (size_t k = rows.size(); k < wanted.size(); ++k) view.Add(owner, wanted[k]);
    // Only positive links are kept, each with its old id set to its new id, so posting again
    // writes nothing.
    TRelations kept;
    for (TRelation& r : list)
      if (r.NewRecordId > 0) {
        r.OldRecordId = r.NewRecordId;
        kept.push_back(std::move(r));
      }
    list = std::move(kept);
  }
}

}  // namespace tdb::ds
