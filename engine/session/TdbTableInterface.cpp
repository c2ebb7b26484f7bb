/*
 * Gives clients a flat call interface over the engine's sessions, relations and open tables,
 * turning handles into engine objects and every outcome into a number. Session calls take a
 * session handle and open or find relations, returning relation handles computed from the session
 * handle and the catalog index. Relation calls resolve their handle through ResolveRltn and run
 * under OnRelation. Table calls name a cursor in the process's cursor table and run under
 * OnCursor. Both helpers use Guarded, which records engine and library exceptions in the session's
 * services and returns a negative code. A table handle comes from TdbTableCreate or TdbTableClone
 * on a valid relation and ends with TdbTableDelete, or with TdbDeleteSessionTableHandles before
 * its session's database closes.
 */
#include "engine/session/TdbTableInterface.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/session/TdbAccessor.h"
#include "engine/session/TdbCatalog.h"
#include "engine/session/TdbCursor.h"
#include "engine/session/TdbInterface.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbRelation.h"
#include "platform/Text.h"

namespace tdb {

namespace {

// Codes for a handle that names no open session, relation or table, and for a null or short caller
// buffer; they are returned before any engine work is done.
constexpr int16_t kInvalidSession = -105;
constexpr int16_t kInvalidRelation = -17;
constexpr int16_t kInvalidTable = -101;
constexpr int16_t kBufferTooSmall = -103;

// A null pointer from the caller reads as an empty string, so name and text parameters may be
// null.
std::u16string TextOf(const char16_t* Text) { return Text ? std::u16string(Text) : u""; }

// The catalog session of SessHdl with its database open; null otherwise.
TTdbCatalogSession* OpenCatalogSession(int16_t SessHdl) {
  // Null when the handle gives no session, when the session is not a TTdbCatalogSession
  // (dynamic_cast of a null or foreign pointer yields null), or when no database is open.
  auto* s = dynamic_cast<TTdbCatalogSession*>(TdbLocalSession(SessHdl));
  return s && s->GetIsOpen() ? s : nullptr;
}

// A relation handle resolved: its session, catalog index and relation.
struct RltnRef {
  // Filled together by ResolveRltn or left all empty, so testing Relation alone is enough.
  TTdbCatalogSession* Session = nullptr;
  int16_t Index = 0;
  TTdbRelation* Relation = nullptr;
  explicit operator bool() const { return Relation != nullptr; }
  TTdbCatalog& Catalog() const { return Session->Catalog(); }
};

// Valid: the session of the handle is a local one with its database open and
// the process's relation table holds an active relation under the handle.
RltnRef ResolveRltn(int16_t RltnHdl) {
  RltnRef r;
  // Handles below 1 are rejected before being split into a session handle and an index.
  if (RltnHdl < 1) return r;
  // The session handle is carried inside the relation handle, so a relation handle is only usable
  // while the session that made it is open.
  TTdbCatalogSession* s = OpenCatalogSession(TRelationList::GetSessionHandle(RltnHdl));
  // An open session is not enough: the relation table must still list the handle, so a handle of a
  // closed relation fails here.
  if (!s || !TRelationList::Instance().IsValidRltnHdl(RltnHdl)) return r;
  const int16_t idx = TRelationList::GetRltnIdx(RltnHdl);
  // The catalog may still hold no relation at that index, which is also treated as invalid.
  TTdbRelation* rel = s->Catalog().GetRelation(idx);
  if (!rel) return r;
  r.Session = s;
  r.Index = idx;
  r.Relation = rel;
  return r;
}

// A null result is what the table-level calls report as an invalid table handle (-101).
TTdbCursor* CursorOf(int32_t TableHdl) { return TCursorTable::Instance().Get(TableHdl); }

// Zero-fills the whole buffer and copies at most Capacity - 1 characters, so the text always ends
// in a zero; e.g. a 50-character collation name into capacity 41 keeps 40 characters and Dest[40]
// stays zero.
void CopyText(char16_t* Dest, size_t Capacity, std::u16string_view Text) {
  std::fill(Dest, Dest + Capacity, u'\0');
  std::copy_n(Text.begin(), std::min(Text.size(), Capacity - 1), Dest);
}

// The size of the file Name, -1 when it cannot be found.
int64_t SizeOf(TdwFileSystem& Fs, const std::u16string& Name) {
  // The find record is closed only when the search succeeded; a failed search has nothing to
  // close.
  TdwFindFileRec f;
  if (!Fs.FindFirstFile(Name, 0, f)) return -1;
  const int64_t size = f.Size;
  Fs.FindFileClose(f);
  return size;
}

// Runs Work and keeps every exception on this side of the interface: an
// engine exception is recorded in the session and gives Failure, anything
// else is recorded as reason 123 and gives -102.
template <class Work>
auto Guarded(TTdbServices* Services, int16_t Failure, Work&& W) -> decltype(W()) {
  // The result type is whatever Work returns, so Failure and -102 are converted to it; exceptions
  // of types outside std::exception are not caught here.
  try {
    return W();
  } catch (const ETdbEngine& e) {
    // With no services the error is not recorded, but the code is still returned.
    if (Services) Services->SetLastError(e);
    return Failure;
  } catch (const std::exception& e) {
    if (Services) Services->SetLastError(123, plat::FromUtf8(e.what()));
    return -102;
  }
}

// The cursor of TableHdl given to Work under Guarded; -101 when there is none.
template <class Work>
auto OnCursor(int32_t TableHdl, Work&& W) -> decltype(W(std::declval<TTdbCursor&>())) {
  using R = decltype(W(std::declval<TTdbCursor&>()));
  // An unknown table handle returns -101 without entering Guarded, so no error is recorded for it.
  TTdbCursor* c = CursorOf(TableHdl);
  if (!c) return static_cast<R>(kInvalidTable);
  // Engine exceptions give -100 and are recorded in the services of the cursor's own session.
  return Guarded(c->Session().FServices.get(), static_cast<R>(-100), [&] { return W(*c); });
}

// The resolved relation given to Work under Guarded; Invalid when the handle
// is not valid.
template <class Work>
auto OnRelation(int16_t RltnHdl, int16_t Invalid, Work&& W)
    -> decltype(W(std::declval<RltnRef&>())) {
  using R = decltype(W(std::declval<RltnRef&>()));
  // An invalid handle returns the caller's Invalid code without recording an error; the work then
  // sees the relation already resolved.
  RltnRef r = ResolveRltn(RltnHdl);
  if (!r) return static_cast<R>(Invalid);
  return Guarded(r.Session->FServices.get(), static_cast<R>(-100), [&] { return W(r); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Session level

int16_t TdbSessOpenTable(int16_t SessHdl, const char16_t* TableName, const char16_t* Key,
                         uint16_t Rights, bool /*WithRelTables*/, bool Force) {
  TTdbCatalogSession* s = OpenCatalogSession(SessHdl);
  if (!s) return kInvalidSession;
  TTdbServices& sv = *s->FServices;
  TTdbCatalog& cat = s->Catalog();
  const std::u16string name = TextOf(TableName);
  try {
    // Asking for exclusive rights is refused with error 117 and -100 before the catalog is
    // touched, but only when the catalog is not already exclusive and a data file system exists
    // that cannot give exclusive files.
    if ((Rights & kTdbRightsExclusive) && !cat.FExclusive && sv.FDataFileSystem &&
        !sv.FDataFileSystem->SupportsExclusiveFiles()) {
      sv.SetLastError(117, {name, std::u16string(u"Exlusive")});
      return -100;
    }
    // AddTable's result is mapped: -94 gives -2, -38 gives -12, any other non-positive value gives
    // -1, and a positive catalog index becomes the relation handle.
    const int16_t idx = cat.AddTable(name, TextOf(Key), Rights, Force);
    if (idx == -94) return -2;
    if (idx == -38) return -12;
    if (idx <= 0) return -1;
    return TRelationList::CalcRltnHdl(SessHdl, idx);
  } catch (const std::exception& e) {
    sv.SetLastError(123, plat::FromUtf8(e.what()));
    return -102;
  }
}

int16_t TdbSessAddTable(int16_t SessHdl, const char16_t* TablePath) {
  // Opens with an empty key, all rights and without forcing.
  return TdbSessOpenTable(SessHdl, TablePath, u"", kTdbRightsAll, true, false);
}

int16_t TdbSessFindRltnHdl(int16_t SessHdl, const char16_t* Name) {
  TTdbCatalogSession* s = OpenCatalogSession(SessHdl);
  if (!s) return kInvalidSession;
  // A name that is not in the catalog gives 0, not a negative code; only a bad session handle is
  // negative.
  const int16_t idx = s->Catalog().FindRltnIdx(TextOf(Name));
  return idx > 0 ? TRelationList::CalcRltnHdl(SessHdl, idx) : 0;
}

// ---------------------------------------------------------------------------
// Relation level

int16_t TdbRltnClose(int16_t RltnHdl) {
  return OnRelation(RltnHdl, kInvalidRelation, [](RltnRef& r) -> int16_t {
    // Any negative result of TryCloseRelation is reported as -51, and success as 0.
    return r.Catalog().TryCloseRelation(r.Index, true, true) < 0 ? -51 : 0;
  });
}

int32_t TdbRltnRecordCount(int16_t RltnHdl) {
  // An invalid handle gives -101 here rather than -17, and a negative count from the relation is
  // clamped to 0.
  return OnRelation(RltnHdl, kInvalidTable, [](RltnRef& r) -> int32_t {
    return std::max<int32_t>(r.Relation->RecordCount(), 0);
  });
}

int16_t TdbRltnGetInfo(int16_t RltnHdl, TTdbRltnInfo* Info) {
  return OnRelation(RltnHdl, kInvalidRelation, [&](RltnRef& r) -> int16_t {
    // The null check runs after the handle check, so a bad handle reports -17 even with a null
    // Info.
    if (!Info) return kBufferTooSmall;
    TTdbRelation& rel = *r.Relation;
    *Info = TTdbRltnInfo{};
    Info->nRecs = std::max<int32_t>(rel.RecordCount(), 0);
    Info->nFields = static_cast<uint16_t>(rel.ColumnCount());
    Info->RecSize = static_cast<uint16_t>(rel.RecordSize());
    if (TTdbBaseTable* t = dynamic_cast<TTdbBaseTable*>(&rel)) {
      Info->MemoOkay = t->HasMemoFile();
      Info->BlobOkay = t->HasBlobFile();
      std::vector<std::u16string> files;
      t->GetFileNames(files);
      TdwFileSystem* fs = r.Session->FServices->FDataFileSystem;
      int64_t total = 0;
      // Without a data file system no sizes are read; a file that cannot be found is skipped and
      // adds nothing.
      for (size_t i = 0; fs && i < files.size(); ++i) {
        const int64_t size = SizeOf(*fs, files[i]);
        if (size < 0) continue;
        // Only the first file's size goes into FSize, capped at INT32_MAX; if the first file is
        // missing FSize stays 0.
        if (i == 0) Info->FSize = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
        total += size;
      }
      // The sum is capped, not wrapped: files of 3 GiB and 1 KiB give 2147483647.
      Info->TotalSize = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    }
    return 0;
  });
}

int16_t TdbRltnGetTableInfo(int16_t RltnHdl, TTdbTableInfo* Info) {
  return OnRelation(RltnHdl, kInvalidRelation, [&](RltnRef& r) -> int16_t {
    if (!Info) return kBufferTooSmall;
    // Zeroed so the fields a relation of another kind does not fill read as zero and empty.
    std::memset(Info, 0, sizeof *Info);
    Info->Level = r.Relation->TableLevel();
    if (TTdbBaseTable* t = dynamic_cast<TTdbBaseTable*>(r.Relation)) {
      TdwFileSystem* fs = r.Session->FServices->FDataFileSystem;
      // The file name is expanded by the data file system when there is one, otherwise stored as
      // the table reports it.
      CopyText(Info->FileName, 256, fs ? fs->ExpandFileName(t->FileName()) : t->FileName());
      CopyText(Info->Language, 41, t->CollationName());
      Info->EncryptionMethod = EncryptionMethodToByte(t->EncryptionMethod());
      Info->Capacity = t->Capacity();
    } else {
      // A relation that is not a base table reports its table name in the file name field.
      CopyText(Info->FileName, 256, r.Relation->TableName());
    }
    return 0;
  });
}

int16_t TdbRltnGetName(int16_t RltnHdl, char16_t* Name, uint16_t MaxLen) {
  return OnRelation(RltnHdl, kInvalidRelation, [&](RltnRef& r) -> int16_t {
    if (!Name) return kBufferTooSmall;
    TdbCopyToBuffer(r.Relation->StdName(), Name, MaxLen);
    return 0;
  });
}

int16_t TdbRltnGetRelationTableName(int16_t RltnHdl, int16_t FieldNo, char16_t* Name,
                                    uint16_t MaxLen) {
  return OnRelation(RltnHdl, kInvalidRelation, [&](RltnRef& r) -> int16_t {
    if (!Name) return kBufferTooSmall;
    // Links are searched from this relation's catalog index; the first relation link on FieldNo
    // decides the result.
    for (const TTdbStaticLink& l : r.Catalog().AdlModel().LinksFrom(r.Index)) {
      if (l.FieldNo != FieldNo || !l.IsRelation) continue;
      // A matching link without a positive related table index gives -1 instead of a name.
      if (l.RelTableIdx <= 0) return -1;
      TdbCopyToBuffer(l.RelTableName, Name, MaxLen);
      return 0;
    }
    // No matching link records error 49 with the field number, e.g. FieldNo 7 gives "#7", and
    // returns -10.
    r.Session->FServices->SetLastError(49, u"#" + plat::FromUtf8(std::to_string(FieldNo)));
    return -10;
  });
}

int32_t TdbRltnGetIndexNames(int16_t RltnHdl, char16_t* Names, int32_t MaxLen) {
  return OnRelation(RltnHdl, kInvalidRelation, [&](RltnRef& r) -> int32_t {
    TTdbRelation& rel = *r.Relation;
    std::vector<std::u16string> names;
    for (int16_t i = 0; i < rel.IndexSlotCount(); ++i) {
      TTdbIndexFile* f = rel.IndexFile(i);
      // Empty slots and the two index numbers InrIndexNo and IdIndexNo are skipped; of the rest
      // only user and constraint indexes are listed.
      if (!f || i == rel.InrIndexNo() || i == rel.IdIndexNo()) continue;
      if (f->Kind() == tikUser || f->Kind() == tikConstraint) names.push_back(f->Name());
    }
    const std::u16string text = TdbCommaText(names);
    // The length of the comma text is returned whether or not anything was copied, so MaxLen 0
    // asks only for the size; the copy uses semicolons as separators, which keeps the length the
    // same.
    if (MaxLen > 0 && Names) {
      std::u16string copy = text;
      std::replace(copy.begin(), copy.end(), u',', u';');
      // MaxLen is clamped to 65535 because TdbCopyToBuffer takes a uint16_t length.
      TdbCopyToBuffer(copy, Names, static_cast<uint16_t>(std::min<int32_t>(MaxLen, 65535)));
    }
    return static_cast<int32_t>(text.size());
  });
}

int16_t TdbRltnCreateIndex(int16_t RltnHdl, const char16_t* IndexName,
                           const char16_t* Specification, bool Unique) {
  return OnRelation(RltnHdl, kInvalidRelation, [&](RltnRef& r) -> int16_t {
    TTdbBaseTable* t = dynamic_cast<TTdbBaseTable*>(r.Relation);
    if (!t) return r.Session->FServices->SetLastError(187, u"indexes of views") < 0 ? -100 : 0;
    // The name is the index file's and goes into the header: it must be a
    // bare file name that the table reads back.
    if (StoredIndexNameFault(TextOf(IndexName), t->Level())) {
      // A refused name records error 176 with the name and returns -100 before any index is
      // created.
      r.Session->FServices->SetLastError(176, TextOf(IndexName));
      return -100;
    }
    return t->CreateUserIndex(TextOf(IndexName), TextOf(Specification), Unique) < 0 ? -100 : 0;
  });
}

int16_t TdbRltnDeleteIndex(int16_t RltnHdl, const char16_t* IndexName) {
  return OnRelation(RltnHdl, kInvalidRelation, [&](RltnRef& r) -> int16_t {
    TTdbBaseTable* t = dynamic_cast<TTdbBaseTable*>(r.Relation);
    // A relation that is not a base table and an unknown index name both give -16.
    const int16_t no = t ? t->GetIndexNo(TextOf(IndexName)) : int16_t{-1};
    if (no < 0) return -16;
    // A handle walking the index would lose its path.
    TCursorTable& cursors = TCursorTable::Instance();
    // Every table handle over this relation is checked before deleting; one using index access on
    // this index number refuses the delete with error 116 and -27.
    for (int32_t h : cursors.HandlesOfRelation(RltnHdl)) {
      TTdbCursor* c = cursors.Get(h);
      if (c && c->Accessor().AccessType() == tatIndex && c->Accessor().IndexNo() == no) {
        r.Session->FServices->SetLastError(116, u"");
        return -27;
      }
    }
    // A failed delete gives -48.
    return t->DeleteIndex(no) < 0 ? -48 : 0;
  });
}

int16_t TdbRltnRecalcAutoInc(int16_t RltnHdl) {
  return OnRelation(RltnHdl, kInvalidRelation, [&](RltnRef& r) -> int16_t {
    TTdbBaseTable* t = dynamic_cast<TTdbBaseTable*>(r.Relation);
    // A relation that is not a base table also gives -100.
    return t && t->RecalcAutoInc() >= 0 ? 0 : -100;
  });
}

int16_t TdbRltnActivateEditLocks(int16_t RltnHdl, bool Active) {
  return OnRelation(RltnHdl, kInvalidRelation, [&](RltnRef& r) -> int16_t {
    // The setting is applied without a result to check, so a valid handle always gives 0 unless an
    // exception is thrown.
    r.Relation->SetUseEditLocks(Active);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Table handles

int32_t TdbTableCreate(int16_t RltnHdl, const char16_t* Name) {
  return OnRelation(RltnHdl, kInvalidRelation, [&](RltnRef& r) -> int32_t {
    // The name is copied before Add so the factory lambda, which captures by reference, reads a
    // value that lives through the call.
    const std::u16string name = TextOf(Name);
    // The cursor table chooses the new handle and passes it to the factory, so the cursor is built
    // knowing its own handle; that handle is the result.
    return TCursorTable::Instance().Add(
        [&](int32_t Hdl) { return std::make_unique<TTdbCursor>(Hdl, *r.Session, r.Index, name); });
  });
}

int16_t TdbTableDelete(int32_t TableHdl) {
  TTdbCursor* c = CursorOf(TableHdl);
  if (!c) return kInvalidTable;
  // Session and temporary flag are read before the delete, since the cursor and the references it
  // gives out are gone afterwards.
  TTdbCatalogSession& s = c->Session();
  const bool temporary = c->Relation().Temporary();
  const int16_t r = Guarded(s.FServices.get(), int16_t{-100}, [&]() -> int16_t {
    TCursorTable::Instance().Delete(TableHdl);
    return 0;
  });
  // After a successful delete of a cursor over a temporary relation, the catalog is asked to close
  // the tables it no longer needs; a failure there is recorded but the delete still reports 0.
  if (r == 0 && temporary)
    Guarded(s.FServices.get(), int16_t{-100}, [&]() -> int16_t {
      s.Catalog().CloseUnneededTables(true, false);
      return 0;
    });
  return r;
}

int16_t TdbTableGetRltnHdl(int32_t TableHdl) {
  TTdbCursor* c = CursorOf(TableHdl);
  // Only reads the cursor's relation handle, so no exception guard is used.
  return c ? c->RltnHdl() : kInvalidTable;
}

int16_t TdbTableGetRltnName(int32_t TableHdl, char16_t* Name, uint16_t MaxLen) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    if (!Name) return kBufferTooSmall;
    TdbCopyToBuffer(c.Relation().StdName(), Name, MaxLen);
    return 0;
  });
}

int32_t TdbTableGetRecordCount(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.GetRecordCount(); });
}

// ---------------------------------------------------------------------------
// Columns

int16_t TdbTableGetNumFields(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.GetCountFields(); });
}

int32_t TdbTableGetRecordSize(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.GetRecordSize(); });
}

int16_t TdbTableGetFieldSpec(int32_t TableHdl, int16_t Index, TTdbFieldSpec* FieldSpec) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    if (!FieldSpec) return kBufferTooSmall;
    // The field index is passed unchecked; range checking is left to the cursor.
    return c.GetFieldSpec(Index, *FieldSpec);
  });
}

int16_t TdbTableGetFieldSpecs(int32_t TableHdl, TTdbFieldSpec* FieldSpecs, int32_t Capacity) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    const int16_t n = c.GetCountFields();
    // The array must hold a spec for each field: 5 fields with capacity 4 gives -103.
    if (!FieldSpecs || Capacity < n) return kBufferTooSmall;
    // Field numbers are 1-based and array slots 0-based; the result of each GetFieldSpec is not
    // checked.
    for (int16_t i = 1; i <= n; ++i) c.GetFieldSpec(i, FieldSpecs[i - 1]);
    return 0;
  });
}

int16_t TdbTableGetFieldName(int32_t TableHdl, int16_t FieldNo, char16_t* Name, uint16_t MaxLen) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // The field range is checked before the buffer, so a bad field number gives -10 even with a
    // null Name.
    if (FieldNo < 1 || FieldNo > c.GetCountFields()) return -10;
    if (!Name) return kBufferTooSmall;
    TdbCopyToBuffer(c.Relation().GetFieldName(FieldNo), Name, MaxLen);
    return 0;
  });
}

int16_t TdbTableGetFieldNo(int32_t TableHdl, const char16_t* Name) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    const int32_t no = c.Relation().FindColumn(TextOf(Name), false);
    // A column that is not found (0 or negative) gives -10.
    return no > 0 ? static_cast<int16_t>(no) : int16_t{-10};
  });
}

int16_t TdbTableGetDataType(int32_t TableHdl, int16_t FieldNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // A field number outside 1..field count gives -10 instead of reaching the relation.
    if (FieldNo < 1 || FieldNo > c.GetCountFields()) return -10;
    return c.Relation().GetDataType(FieldNo);
  });
}

int16_t TdbTableGetEnumValue(int32_t TableHdl, int16_t FieldNo, const char16_t* ItemText) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    const TTdbColumnDef* col = c.Relation().GetColumnDef(FieldNo);
    auto* e = col ? dynamic_cast<const TTdbEnumType*>(col->DataType) : nullptr;
    // A missing column or one whose type is not an enumeration gives -10; FindItem's result is
    // narrowed to int16_t.
    if (!e) return -10;
    return static_cast<int16_t>(e->FindItem(TextOf(ItemText)));
  });
}

int16_t TdbTableGetRltnVersion(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.Relation().TableLevel(); });
}

// ---------------------------------------------------------------------------
// Moving

int32_t TdbTableFirst(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.First(); });
}

int32_t TdbTableLast(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.Last(); });
}

int32_t TdbTableMoveBy(int32_t TableHdl, int32_t Delta) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.MoveBy(Delta); });
}

int32_t TdbTableSetRecNo(int32_t TableHdl, int32_t RecNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.SetRecordNo(RecNo); });
}

int32_t TdbTableGetRecNo(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.GetRecordNo(); });
}

int16_t TdbTableIsSequenced(int32_t TableHdl) {
  // Any valid table handle reports 1.
  return OnCursor(TableHdl, [](TTdbCursor&) -> int16_t { return 1; });
}

int32_t TdbTableGetSequenceNo(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.GetSequenceNo(); });
}

int32_t TdbTableSetSequenceNo(int32_t TableHdl, int32_t SequenceNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.SetSequenceNo(SequenceNo); });
}

// ---------------------------------------------------------------------------
// Records

int16_t TdbTableGetRecord(int32_t TableHdl, uint8_t* Buffer, int32_t RecBufSize,
                          int32_t* CurRecNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // The buffer must hold at least one record; the record number is written only on success and
    // only when a pointer is given.
    if (!Buffer || RecBufSize < c.GetRecordSize()) return kBufferTooSmall;
    const int16_t r = c.GetRecord(Buffer);
    if (r == 0 && CurRecNo) *CurRecNo = c.GetRecordNo();
    return r;
  });
}

int16_t TdbTableSetRecord(int32_t TableHdl, const uint8_t* Buffer, int32_t RecBufSize) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // The buffer must hold at least one record of the cursor's size.
    if (!Buffer || RecBufSize < c.GetRecordSize()) return kBufferTooSmall;
    return c.SetRecord(Buffer);
  });
}

int16_t TdbTableAppend(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.Append(); });
}
int16_t TdbTableAppendDuplicate(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.AppendDuplicate(); });
}
int16_t TdbTableAppendConfirm(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.AppendConfirm(); });
}
int16_t TdbTableAppendCancel(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.AppendCancel(); });
}
int16_t TdbTableEdit(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.Edit(); });
}
int16_t TdbTableEditConfirm(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.EditConfirm(); });
}
int16_t TdbTableEditCancel(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.EditCancel(); });
}
int16_t TdbTableDeleteRecord(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.DeleteRecord(); });
}
int16_t TdbTableEmpty(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) -> int16_t {
    TTdbBaseTable* t = dynamic_cast<TTdbBaseTable*>(&c.Relation());
    // A relation that is not a base table, or whose rights lack bit 0x0004, records error 34 and
    // gives -20.
    if (!t || !(t->Rights() & 0x0004)) {
      c.Session().FServices->SetLastError(34, u"");
      return -20;
    }
    // A pending edit or append is cancelled before the data is cleared.
    if (c.Accessor().EditState() != esBrowse) c.Accessor().Cancel();
    if (t->ClearDat() < 0) return -20;
    // After the data is cleared the accessor is moved with ToBoT.
    c.Accessor().ToBoT();
    return 0;
  });
}

int16_t TdbTableCanModify(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) -> int16_t { return c.CanModify() ? 1 : 0; });
}

int32_t TdbTableGetAutoNo(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.Accessor().GetRecordId(); });
}

int16_t TdbTableSetAutoNo(int32_t TableHdl, int32_t AutoNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // Setting the record id is refused with -57 while the accessor is browsing; a failed set also
    // gives -57.
    if (c.Accessor().EditState() == esBrowse) return -57;
    return c.Accessor().SetRecordId(AutoNo) < 0 ? int16_t{-57} : int16_t{0};
  });
}

int32_t TdbTableGotoAutoNo(int32_t TableHdl, int32_t AutoNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.GotoRecordId(AutoNo); });
}

int16_t TdbTableSetNextRecordId(int32_t TableHdl, int32_t NextId) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    TTdbBaseTable* t = dynamic_cast<TTdbBaseTable*>(&c.Relation());
    // A relation that is not a base table, or a failed set, gives -100.
    return t && t->SetNextRecordId(NextId) >= 0 ? 0 : -100;
  });
}

int32_t TdbTableClone(int32_t TableHdl) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int32_t {
    // The clone gets a fresh handle from the cursor table, which it returns.
    return TCursorTable::Instance().Add([&](int32_t Hdl) { return c.CreateClone(Hdl); });
  });
}

// ---------------------------------------------------------------------------
// Memo and blob columns

int32_t TdbTableInitGetBlob(int32_t TableHdl, int16_t FieldNo, int32_t /*MaxSize*/,
                            int16_t* BlobType) {
  // MaxSize is not used; the size is taken from the cursor.
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.InitGetBlob(FieldNo, BlobType); });
}

int16_t TdbTablePerformGetBlob(int32_t TableHdl, uint8_t* Buffer, int32_t Size) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    const int32_t size = c.BlobTransferSize();
    // A negative transfer size means no blob transfer is prepared and gives -56.
    if (size < 0) return -56;
    if (!Buffer && size > 0) return kBufferTooSmall;
    // A null or short buffer returns before DoneGetBlob, so the prepared transfer is not ended.
    if (Size < size) return kBufferTooSmall;
    // The whole blob is read in one chunk from offset 0; a zero-size blob reads nothing and may
    // use a null buffer.
    const int16_t r = size > 0 ? c.GetBlobChunk(0, size, Buffer) : int16_t{0};
    // The transfer is ended even when the chunk read failed, and the chunk's result is returned.
    c.DoneGetBlob();
    return r;
  });
}

int16_t TdbTableInitSetBlob(int32_t TableHdl, int16_t FieldNo, int32_t Size) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.InitSetBlob(FieldNo, Size); });
}

int16_t TdbTableSetBlobChunk(int32_t TableHdl, const uint8_t* Blob, int32_t Start, int32_t Size) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // A null buffer is accepted only for a zero-size chunk.
    if (!Blob && Size > 0) return kBufferTooSmall;
    return c.SetBlobChunk(Blob, Start, Size);
  });
}

int16_t TdbTableDoneSetBlob(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) -> int16_t {
    // DoneSetBlob's outcome is not reported; the call gives 0.
    c.DoneSetBlob();
    return 0;
  });
}

int16_t TdbTableSetBlob(int32_t TableHdl, int16_t FieldNo, const uint8_t* Blob, int32_t Size) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    if (!Blob && Size > 0) return kBufferTooSmall;
    // A failed InitSetBlob is returned as is, without DoneSetBlob.
    if (int16_t r = c.InitSetBlob(FieldNo, Size); r < 0) return r;
    // The whole blob is written as one chunk from 0; a size of 0 writes no chunk, so the field is
    // set to an empty blob.
    int16_t r = Size > 0 ? c.SetBlobChunk(Blob, 0, Size) : int16_t{0};
    // Done runs even when the chunk failed, and the chunk's result is what the call returns.
    c.DoneSetBlob();
    return r;
  });
}

// ---------------------------------------------------------------------------
// Order, range and access path

int16_t TdbTableSetIndex(int32_t TableHdl, const char16_t* IndexName, bool Reverse) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.SetIndex(TextOf(IndexName), Reverse); });
}

int16_t TdbTableSetSortOrder(int32_t TableHdl, const char16_t* SortOrder) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.SetSortOrder(TextOf(SortOrder)); });
}

int16_t TdbTableSetAccess(int32_t TableHdl, const char16_t* Name, bool SwitchMarks) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.SetAccess(TextOf(Name), SwitchMarks); });
}

int16_t TdbTableGetAccess(int32_t TableHdl, char16_t* Name, uint16_t MaxLen) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    if (!Name) return kBufferTooSmall;
    TdbCopyToBuffer(c.AccessName(), Name, MaxLen);
    return 0;
  });
}

int16_t TdbTableSetRange(int32_t TableHdl, const uint8_t* RangeLower, const uint8_t* RangeUpper,
                         int32_t BufferSize, int16_t FieldCountStart, int16_t FieldCountEnd) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // Both bound buffers must be given and at least one record long; the field counts are passed
    // to the cursor unchecked.
    if (!RangeLower || !RangeUpper || BufferSize < c.GetRecordSize()) return kBufferTooSmall;
    return c.SetUserRange(RangeLower, RangeUpper, FieldCountStart, FieldCountEnd);
  });
}

int16_t TdbTableClearRange(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.ClearUserRange(); });
}

int16_t TdbTableActivateFilter(int32_t TableHdl, bool Active) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // Activation returns the cursor's result; deactivation always gives 0.
    if (Active) return c.ActivateFilter();
    c.DeactivateFilter();
    return 0;
  });
}

int16_t TdbTableSetSQLFilter(int32_t TableHdl, const char16_t* SQLFilter, int16_t Mode,
                             bool Background) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // Engine exceptions are caught here to return -44 instead of Guarded's -100; other exceptions
    // still reach Guarded.
    try {
      c.SetUserSqlFilter(TextOf(SQLFilter), tesTdbSQL, Mode, Background);
    } catch (const ETdbEngine& e) {
      c.Session().FServices->SetLastError(e);
      return -44;
    }
    return 0;
  });
}

int16_t TdbTableSetWordFilter(int32_t TableHdl, const char16_t* Filter, int16_t Mode,
                              bool Background) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    try {
      // As for the SQL filter, an engine exception is recorded and gives -44.
      c.SetWordFilter(TextOf(Filter), Mode, Background);
    } catch (const ETdbEngine& e) {
      c.Session().FServices->SetLastError(e);
      return -44;
    }
    return 0;
  });
}

int16_t TdbTableMarkFullText(int32_t TableHdl, const char16_t* IndexName,
                             const char16_t* Expression, const char16_t* Columns, int32_t* Count) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    std::vector<std::u16string> cols;
    std::u16string part;
    // The appended ';' flushes the last part. Leading spaces are dropped, trailing ones trimmed,
    // inner ones kept and empty parts skipped: " A , B;;C " gives "A", "B" and "C".
    for (char16_t ch : TextOf(Columns) + u";") {
      if (ch == u';' || ch == u',') {
        while (!part.empty() && part.back() == u' ') part.pop_back();
        if (!part.empty()) cols.push_back(part);
        part.clear();
      } else if (ch != u' ' || !part.empty()) {
        part += ch;
      }
    }
    try {
      const int32_t n = c.MarkFullText(TextOf(IndexName), TextOf(Expression), cols);
      // The count is written only when marking succeeded.
      if (Count) *Count = n;
    } catch (const ETdbEngine& e) {
      c.Session().FServices->SetLastError(e);
      return -44;
    }
    return 0;
  });
}

int16_t TdbTableRefresh(int32_t TableHdl, bool CheckNet) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.Refresh(CheckNet); });
}

int16_t TdbTableLink(int32_t TableHdl, int32_t ParentHdl, int32_t ParentRecNo,
                     const char16_t* SortBy, const char16_t* StaticLink) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) {
    return c.SetLink(ParentHdl, ParentRecNo, TextOf(SortBy), TextOf(StaticLink));
  });
}

// ---------------------------------------------------------------------------
// Finding

int16_t TdbTableLocateRec3(int32_t TableHdl, const char16_t* Condition, int16_t Syntax,
                           int16_t Mode, int32_t* RecNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // RecNo is set first so it reads -1 whenever no record is located, including a refused syntax.
    if (RecNo) *RecNo = -1;
    // Only the PL and SQL syntaxes are accepted; any other records error 49 with "Syntax" and
    // gives -44.
    if (Syntax != tesTdbPL && Syntax != tesTdbSQL) {
      c.Session().FServices->SetLastError(49, u"Syntax");
      return -44;
    }
    // Locate's result is narrowed to int16_t.
    return static_cast<int16_t>(
        c.Locate(TextOf(Condition), static_cast<TTdbExpressionSyntax>(Syntax), Mode, RecNo));
  });
}

int16_t TdbTableLocateRec2(int32_t TableHdl, const char16_t* Condition, int16_t Syntax,
                           int16_t Mode) {
  // No record number is returned.
  return TdbTableLocateRec3(TableHdl, Condition, Syntax, Mode, nullptr);
}

int16_t TdbTableLocateRec1(int32_t TableHdl, const char16_t* Condition, int16_t Mode) {
  // The condition is read with PL syntax.
  return TdbTableLocateRec3(TableHdl, Condition, tesTdbPL, Mode, nullptr);
}

int16_t TdbTableGetLinkInfo1(int32_t TableHdl, int16_t FieldNo, int32_t RecordId, char16_t* Text) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    if (!Text) return kBufferTooSmall;
    std::u16string text;
    const int16_t r = c.GetLinkInfo(FieldNo, RecordId, text);
    // The text is copied with a length of 255 whatever GetLinkInfo returned, so Text must hold
    // that much.
    TdbCopyToBuffer(text, Text, 255);
    return r;
  });
}

int32_t TdbTableFindLinkedRecordId(int32_t TableHdl, int16_t FieldNo, const char16_t* IdInfo,
                                   int16_t* MatchKind) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int32_t {
    int16_t kind = 0;
    const int32_t r = c.FindLinkedRecordId(FieldNo, TextOf(IdInfo), kind);
    // The match kind is written even when no record id is found; it stays 0 if the cursor did not
    // set it.
    if (MatchKind) *MatchKind = kind;
    return r;
  });
}

// ---------------------------------------------------------------------------
// Marks

int16_t TdbTableAddMark(int32_t TableHdl, int32_t RecNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // Mark calls return 0 for any valid handle; the cursor reports nothing back.
    c.AddMark(RecNo);
    return 0;
  });
}

int16_t TdbTableRemoveMark(int32_t TableHdl, int32_t RecNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    c.RemoveMark(RecNo);
    return 0;
  });
}

int16_t TdbTableToggleMark(int32_t TableHdl, int32_t RecNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    c.ToggleMark(RecNo);
    return 0;
  });
}

int16_t TdbTableUnmark(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) -> int16_t {
    c.ClearMarks();
    return 0;
  });
}

int16_t TdbTableIsMarked(int32_t TableHdl, int32_t RecNo) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t { return c.IsMarked(RecNo) ? 1 : 0; });
}

int32_t TdbTableGetNumMarks(int32_t TableHdl) {
  return OnCursor(TableHdl, [](TTdbCursor& c) { return c.GetNumMarks(); });
}

int32_t TdbTableGetMarks(int32_t TableHdl, int32_t* Buffer, int32_t Capacity) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int32_t {
    const std::vector<int32_t> marks = c.GetMarks();
    const auto n = static_cast<int32_t>(marks.size());
    // All marks are copied at once: 3 marks with capacity 2 gives -103; a null buffer is accepted
    // only when there are no marks.
    if ((!Buffer && n > 0) || Capacity < n) return kBufferTooSmall;
    std::copy(marks.begin(), marks.end(), Buffer);
    return n;
  });
}

int16_t TdbTableSetMarks(int32_t TableHdl, const int32_t* Marks, int32_t Count) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    if (!Marks && Count > 0) return kBufferTooSmall;
    // A negative count is treated as 0, passing an empty list.
    c.SetMarks(std::vector<int32_t>(Marks, Marks + std::max<int32_t>(Count, 0)));
    return 0;
  });
}

int16_t TdbTableSortMarkedRecs(int32_t TableHdl, const char16_t* SortOrder) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.SortMarks(TextOf(SortOrder)); });
}

int32_t TdbTableGotoMark(int32_t TableHdl, int32_t Delta, bool Restart) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.GotoMark(Delta, Restart); });
}

int16_t TdbTableDeleteMarkedRecs(int32_t TableHdl, TTdbProgressProc Progress) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.DeleteMarkedRecords(Progress); });
}

// ---------------------------------------------------------------------------
// Locks and notices

int16_t TdbTableLock(int32_t TableHdl, int16_t LockType, int32_t TimeOut) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.Lock(LockType, TimeOut); });
}

int16_t TdbTableUnlock(int32_t TableHdl, int16_t LockType) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) { return c.Unlock(LockType); });
}

int16_t TdbTableSetChangeCallback(int32_t TableHdl, TTdbTableCallback Callback) {
  return OnCursor(TableHdl, [&](TTdbCursor& c) -> int16_t {
    // The callback is stored without a result, so a valid handle always gives 0 unless an
    // exception is thrown.
    c.SetOnChange(Callback);
    return 0;
  });
}

// Closes every table handle of the session (before its database closes).
void TdbDeleteSessionTableHandles(int16_t SessHdl) {
  // Each handle goes through TdbTableDelete, so closing a cursor over a temporary relation also
  // asks the catalog to close the tables it no longer needs.
  TCursorTable& table = TCursorTable::Instance();
  for (int32_t h : table.HandlesOfSession(SessHdl)) TdbTableDelete(h);
}

}  // namespace tdb
