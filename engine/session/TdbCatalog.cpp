/*
 * Keeps one session's catalog of open relations. They sit in fixed slots indexed from 1 to
 * kTdbMaxRltnIdx, and each is mirrored into a process-wide handle table. Each relation gets a
 * default accessor, and a model records the Link and Relation columns that join the relations.
 * Opening a table finds its file, builds a TTdbBaseTable from the session settings, enters it,
 * opens its relation tables and rebuilds the links; closing does the reverse and repeats while
 * closing one table frees others. A managed database lists its tables in sys_UserTables and
 * sys_UserColumns, read at indices 1 and 2, while an unmanaged one answers those names with
 * read-only views built from the open tables. Foreign keys are enforced through callbacks
 * installed on each table, and a background thread started on demand releases idle locks under the
 * recursive relation-list mutex that every registry change also takes.
 */
#include "engine/session/TdbCatalog.h"

#include <algorithm>

#include "engine/session/TdbAccessor.h"
#include "engine/sql/TdbSqlCondition.h"
#include "engine/sql/TdbSqlCalculation.h"
#include "engine/storage/dwCompoundFile.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/table/TdbRelation.h"
#include "engine/types/TdbData.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace tdb {

namespace {

// Both slash kinds count as delimiters on every platform, whatever the platform separator is.
bool IsDelimiter(char16_t C) { return C == u'/' || C == u'\\'; }

// A name counts as holding a directory if it contains a delimiter or, where the platform separator
// is a backslash, starts with a drive prefix such as "C:". Such names are resolved in the OS file
// system rather than the data file system.
bool HasDirectory(const std::u16string& Name) {
  for (char16_t c : Name)
    if (IsDelimiter(c)) return true;
  return Name.size() >= 2 && Name[1] == u':' && plat::PathSeparator() == u'\\';
}

// Returns the position just after the last delimiter, or after a drive colon on backslash
// platforms, and 0 when there is none; for "db/t.dat" that is 3.
size_t NameStart(const std::u16string& P) {
  for (size_t i = P.size(); i > 0; --i)
    if (IsDelimiter(P[i - 1]) || (P[i - 1] == u':' && plat::PathSeparator() == u'\\')) return i;
  return 0;
}

// Only a dot inside the last name part counts. For "a.b/c" the dot at 1 lies before the name start
// at 4, so the result is empty. Otherwise the extension includes its dot, as in ".dat".
std::u16string ExtOf(const std::u16string& P) {
  const size_t start = NameStart(P);
  const size_t dot = P.rfind(u'.');
  return dot == std::u16string::npos || dot < start ? std::u16string() : P.substr(dot);
}

// Strips exactly the text ExtOf found, so "db/t.dat" becomes "db/t" and "a.b/c" stays unchanged.
std::u16string WithoutExt(const std::u16string& P) {
  const std::u16string e = ExtOf(P);
  return P.substr(0, P.size() - e.size());
}

// Keeps the trailing delimiter: "db/t.dat" gives "db/", and a bare name gives an empty directory.
std::u16string DirOf(const std::u16string& P) { return P.substr(0, NameStart(P)); }

// Folds only ASCII capitals; any other character must match exactly for two names to be the same.
char16_t LowerChar(char16_t C) { return C >= u'A' && C <= u'Z' ? char16_t(C + 32) : C; }

std::u16string Lower(std::u16string S) {
  for (auto& c : S) c = LowerChar(c);
  return S;
}

// The size test comes first so that names of different lengths are rejected without lowering
// either copy.
bool SameName(const std::u16string& A, const std::u16string& B) {
  return A.size() == B.size() && Lower(A) == Lower(B);
}

// The prefix is compared case-folded, so "SYS_Foo" and "sys_foo" both count as system names.
bool IsSystemName(const std::u16string& StdName) {
  return StdName.size() >= 4 && Lower(StdName.substr(0, 4)) == u"sys_";
}

// The read views an unmanaged database offers under these names.
const char16_t* const kSystemViewNames[] = {
    u"sys_UserTables",     u"sys_UserColumns",          u"sys_UserTableConstraints",
    u"sys_UserKeyColumns", u"sys_UserCheckConstraints", u"sys_UserReferentialConstraints",
    u"sys_UserIndexes",    u"sys_UserIndexColumns"};

// The underscore and every code unit from 0xC0 up count as letters along with the ASCII ones.
bool IsLetter(char16_t C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || C == u'_' || C >= 0xC0;
}
bool IsDigit(char16_t C) { return C >= u'0' && C <= u'9'; }

// An identifier of the expression language: a letter or underscore, then
// letters, digits and underscores; at most 40 characters.
bool IsIdentifier(const std::u16string& S) {
  // For example "_a1" passes, while "1a", an empty string and any 41-character name fail.
  if (S.empty() || S.size() > 40 || !IsLetter(S[0])) return false;
  for (char16_t c : S)
    if (!IsLetter(c) && !IsDigit(c)) return false;
  return true;
}

// A relation's standard name, temporary mark and users, whatever its kind.
std::u16string RelName(TTdbRelation* R) { return R->StdName(); }
// Helpers read a relation through its common interface, so views and stored tables are treated
// alike.
bool RelTemporary(TTdbRelation* R) { return R->Temporary(); }
// Counts every accessor attached to the relation, including the default one the catalog adds on
// entry.
int RelAccessorCount(TTdbRelation* R) { return static_cast<int>(R->ClientAccessors().size()); }
// For a stored table EnterRelation puts its own index in FBaseRelations, so another relation that
// lists Idx was built on that table.
bool RelBuiltOn(TTdbRelation* R, int16_t Idx) {
  return std::find(R->FBaseRelations.begin(), R->FBaseRelations.end(), Idx) !=
         R->FBaseRelations.end();
}

// The names of a comma-separated column list, trimmed.
std::vector<std::u16string> SplitColumns(const std::u16string& List) {
  std::vector<std::u16string> out;
  size_t from = 0;
  // The loop runs while from is at most the size, so the piece after the last comma is also taken.
  // "A, B,,C " yields A, B and C, and an empty list yields nothing.
  while (from <= List.size()) {
    size_t to = List.find(u',', from);
    if (to == std::u16string::npos) to = List.size();
    std::u16string n = List.substr(from, to - from);
    while (!n.empty() && n.front() == u' ') n.erase(0, 1);
    while (!n.empty() && n.back() == u' ') n.pop_back();
    // Pieces that are empty after trimming, such as the one between two adjacent commas, are
    // dropped.
    if (!n.empty()) out.push_back(n);
    // After the last piece to equals the size, so from moves one past it and the loop ends.
    from = to + 1;
  }
  return out;
}

// The field numbers of Names in R; empty when one is missing.
std::vector<int32_t> FieldNos(TTdbRelation& R, const std::vector<std::u16string>& Names) {
  // Field numbers come back as FindColumn gives them; any result of 0 or less is taken as a
  // missing column.
  std::vector<int32_t> out;
  for (const auto& n : Names) {
    const int32_t f = R.FindColumn(n, false);
    // All or nothing: one unknown name empties the whole result, and callers then treat the key as
    // one that cannot be checked.
    if (f <= 0) return {};
    out.push_back(f);
  }
  return out;
}

// The texts of the fields; false when every one is null.
bool KeyTexts(TTdbRelation& R, const uint8_t* Rec, const std::vector<int32_t>& Fields,
              std::vector<std::u16string>& Out) {
  // Every text starts empty before its field is read, and the result turns true as soon as one
  // field reports a value.
  Out.assign(Fields.size(), u"");
  bool any = false;
  for (size_t i = 0; i < Fields.size(); ++i)
    if (R.GetAsStringW(Rec, Fields[i], Out[i])) any = true;
  return any;
}

// Record numbers of R whose Fields hold Values, under a read lock.
std::vector<int32_t> MatchingRecords(TTdbRelation& R, const std::vector<int32_t>& Fields,
                                     const std::vector<std::u16string>& Values) {
  std::vector<int32_t> out;
  // Scans every record in record-number order and compares text forms, so a match depends on how
  // each type writes itself as text. If the read lock cannot be had, the list comes back empty,
  // just as when nothing matches.
  if (R.BeginRead(true) < 0) return out;
  // At least one byte is allocated so that data() points at real storage even for a zero-size
  // record.
  std::vector<uint8_t> rec(static_cast<size_t>(std::max(R.RecordSize(), 1)));
  std::vector<std::u16string> texts;
  const int32_t n = R.RecordCount();
  for (int32_t i = 1; i <= n; ++i) {
    // A record that cannot be read is skipped rather than ending the scan.
    if (R.ReadRecord(i, rec.data()) < 0) continue;
    if (KeyTexts(R, rec.data(), Fields, texts) && texts == Values) out.push_back(i);
  }
  // EndRead is reached only when BeginRead succeeded, so each lock taken here is released once.
  R.EndRead();
  return out;
}

// A read view built from the open tables' definitions when an unmanaged
// database is asked for one of the system-table names: rows of texts, fixed
// when the view is opened. It cannot be written.
class TTdbSystemView : public TTdbRelation {
 public:
  // Every column is a nullable wide string of 255 characters at level 6. ColumnsChanged must run
  // before AddRow, because RecordSize comes from the column definitions.
  TTdbSystemView(TTdbLastErrorRecord* LastError, const std::u16string& Name,
                 const std::vector<const char16_t*>& ColumnNames)
      : FLastError(LastError) {
    FStdName = Name;
    // No rights are granted on the view; all writes are refused below in any case.
    FRights = 0;
    for (const char16_t* n : ColumnNames)
      FColumnDefs.Add(CreateStringColumnDef(n, tctWideString, 255, true, u"", 6, cdoNullable));
    ColumnsChanged();
  }
  // Builds one fixed row: each value is cut to 255 characters, an empty text is stored as null,
  // and values beyond the column count are dropped.
  void AddRow(const std::vector<std::u16string>& Values) {
    std::vector<uint8_t> rec(static_cast<size_t>(RecordSize()));
    InitRecord(rec.data(), false);
    for (size_t i = 0; i < Values.size() && i < static_cast<size_t>(ColumnCount()); ++i)
      SetWideString(rec.data(), static_cast<int32_t>(i + 1), Values[i].substr(0, 255),
                    Values[i].empty());
    FRows.push_back(std::move(rec));
  }

  int16_t TableLevel() override { return 6; }
  bool Active() const override { return true; }
  TTdbLastErrorRecord* LastError() override { return FLastError; }
  int32_t RecordSize() override { return FColumnDefs.GetRecordSize(); }
  int32_t RecordCount() override { return static_cast<int32_t>(FRows.size()); }
  // Zero-fills the whole record; the second argument is ignored.
  int16_t InitRecord(uint8_t* Buffer, bool) override {
    std::fill(Buffer, Buffer + RecordSize(), uint8_t(0));
    return 0;
  }
  // Record numbers are 1-based; 0 or anything past the row count fails through RelFail with code
  // 19.
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override {
    if (RecNo < 1 || RecNo > RecordCount()) return RelFail(19, u"");
    const auto& r = FRows[static_cast<size_t>(RecNo - 1)];
    std::copy(r.begin(), r.end(), Buffer);
    return 0;
  }
  // Every write fails with code 160 naming the view, because its rows are fixed when it is built.
  int32_t AppendRecord(uint8_t*, const TTdbBlobDataList&) override {
    return RelFail(160, FStdName);
  }
  int16_t ReplaceRecord(uint8_t*, const uint8_t*, const TTdbBlobDataList&, int32_t) override {
    return RelFail(160, FStdName);
  }
  // The using declarations below keep the base class's other overloads of these three names
  // visible, which these overrides would otherwise hide under C++ name lookup.
  int16_t DeleteRecord(uint8_t*, int32_t) override { return RelFail(160, FStdName); }
  using TTdbRelation::AppendRecord;
  using TTdbRelation::DeleteRecord;
  using TTdbRelation::ReplaceRecord;
  // With no rows the first and last record numbers are both -19.
  int32_t GetFirstRecordNo() override { return RecordCount() > 0 ? 1 : -19; }
  // Starting from 0 gives 1, so a cursor placed before the first row can step in. With three rows
  // GetNextRecordNo(3) gives -19.
  int32_t GetNextRecordNo(int32_t RecNo) override {
    return RecNo >= 0 && RecNo < RecordCount() ? RecNo + 1 : -19;
  }
  int32_t GetPrevRecordNo(int32_t RecNo) override {
    // Accepts one past the last row, as from a cursor past the end: with three rows
    // GetPrevRecordNo(4) gives 3, and GetPrevRecordNo(1) gives -19.
    return RecNo > 1 && RecNo <= RecordCount() + 1 ? RecNo - 1 : -19;
  }
  int32_t GetLastRecordNo() override { return RecordCount() > 0 ? RecordCount() : -19; }

 private:
  TTdbLastErrorRecord* FLastError;
  // One record buffer per row, in the order AddRow was called; row N of the view is FRows[N - 1].
  std::vector<std::vector<uint8_t>> FRows;
};

// Turns a referential action into the rule text shown in the foreign-key view; any action other
// than the four listed gives an empty text.
const char16_t* RuleText(uint8_t Action) {
  switch (Action) {
    case tiaReject:
      return u"RESTRICT";
    case tiaSetNull:
      return u"SET NULL";
    case tiaSetDefault:
      return u"SET DEFAULT";
    case tiaCascade:
      return u"CASCADE";
    default:
      return u"";
  }
}

// Formats an integer as decimal text for the views' numeric columns.
std::u16string Num(int64_t V) { return TdbFormat(u"%d", {V}); }

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide relation table

TRelationList& TRelationList::Instance() {
  // One list per process, shared by every session's catalog through the relation handle.
  return TTdbProcessTables::Instance().Get<TRelationList>();
}

void TRelationList::Teardown() noexcept {
  // Only clears the slots; the relations themselves belong to their catalogs and are not freed
  // here.
  for (auto& slot : FSlots) slot.store(nullptr, std::memory_order_release);
}

// For example, session 3 and index 5 give 2 * kTdbRltnHdlFactor + 5. Zero and negative values pass
// through unchanged, so an error code from an opening call stays an error code.
int16_t TRelationList::CalcRltnHdl(int16_t SessHdl, int16_t RltnIdx) {
  if (RltnIdx <= 0) return RltnIdx;
  return static_cast<int16_t>((SessHdl - 1) * kTdbRltnHdlFactor + RltnIdx);
}

TTdbRelation* TRelationList::GetRelation(int16_t RltnHdl) const {
  // A handle outside the slot array gives null instead of an out-of-range read.
  if (RltnHdl < 0 || RltnHdl >= kSlots) return nullptr;
  // Acquire pairs with the release in SetRelation, so a thread that sees the pointer also sees the
  // relation as it was entered.
  return FSlots[static_cast<size_t>(RltnHdl)].load(std::memory_order_acquire);
}

void TRelationList::SetRelation(int16_t RltnHdl, TTdbRelation* Relation) {
  if (RltnHdl < 0 || RltnHdl >= kSlots) return;
  FSlots[static_cast<size_t>(RltnHdl)].store(Relation, std::memory_order_release);
}

bool TRelationList::IsValidRltnHdl(int16_t RltnHdl) const {
  // A valid handle must be positive, not above the handle CalcRltnHdl(100, 64) computes, and its
  // slot must hold an active relation.
  if (RltnHdl < 1 || RltnHdl > CalcRltnHdl(100, 64)) return false;
  TTdbRelation* r = GetRelation(RltnHdl);
  return r && r->Active();
}

// ---------------------------------------------------------------------------
// Accessor set

TTdbAccessorSet::TTdbAccessorSet(bool Default) : FDefault(Default) {}

TTdbAccessorSet::~TTdbAccessorSet() { Clear(); }

// Indices outside 1..kTdbMaxRltnIdx are ignored. An accessor already at the index is replaced, and
// the index moves to the end of the order. The first accessor added to an empty set marks its
// index as primary.
void TTdbAccessorSet::Add(int16_t RltnIdx, std::unique_ptr<TTdbAccessor> Accessor) {
  if (RltnIdx < 1 || RltnIdx > kTdbMaxRltnIdx) return;
  Delete(RltnIdx);
  FAccessors[static_cast<size_t>(RltnIdx)] = std::move(Accessor);
  if (FRltnIdxVector.empty()) FPrimaryRltnIdx = RltnIdx;
  FRltnIdxVector.push_back(RltnIdx);
}

// Removes the index from the order and frees its accessor; FPrimaryRltnIdx is left as it is.
void TTdbAccessorSet::Delete(int16_t RltnIdx) {
  if (RltnIdx < 1 || RltnIdx > kTdbMaxRltnIdx) return;
  auto it = std::find(FRltnIdxVector.begin(), FRltnIdxVector.end(), RltnIdx);
  if (it != FRltnIdxVector.end()) FRltnIdxVector.erase(it);
  FAccessors[static_cast<size_t>(RltnIdx)].reset();
}

TTdbAccessor* TTdbAccessorSet::Get(int16_t RltnIdx) const {
  if (RltnIdx < 1 || RltnIdx > kTdbMaxRltnIdx) return nullptr;
  return FAccessors[static_cast<size_t>(RltnIdx)].get();
}

void TTdbAccessorSet::Clear() {
  // Frees every accessor and resets the primary index to 0, so the next Add starts a new primary.
  for (auto& a : FAccessors) a.reset();
  FRltnIdxVector.clear();
  FPrimaryRltnIdx = 0;
}

// ---------------------------------------------------------------------------
// Static links

void TTdbAdlModel::DropLinksFrom(int16_t RltnIdx) {
  // Only links that start at the relation are removed; links into it are handled by DropIndex.
  std::erase_if(FLinks, [&](const TTdbStaticLink& l) { return l.FromIdx == RltnIdx; });
}

void TTdbAdlModel::DropIndex(int16_t RltnIdx) {
  // The outgoing links are removed. Links from other tables into this one stay with their index
  // zeroed and their names kept, so CheckFiles can resolve them again when the table reopens.
  DropLinksFrom(RltnIdx);
  for (auto& l : FLinks) {
    if (l.ToIdx == RltnIdx) l.ToIdx = 0;
    if (l.RelTableIdx == RltnIdx) l.RelTableIdx = 0;
  }
}

// Returns copies, so the caller may change the model while walking the result.
std::vector<TTdbStaticLink> TTdbAdlModel::LinksFrom(int16_t RltnIdx) const {
  std::vector<TTdbStaticLink> out;
  for (const auto& l : FLinks)
    if (l.FromIdx == RltnIdx) out.push_back(l);
  return out;
}

// True when the relation serves as the relation table of a Relation column in some other table; a
// link from the table to itself does not count.
bool TTdbAdlModel::IsRelationTable(int16_t RltnIdx) const {
  for (const auto& l : FLinks)
    if (l.IsRelation && l.RelTableIdx == RltnIdx && l.FromIdx != RltnIdx) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Unlock thread

TTdbUnlockThread::TTdbUnlockThread(TTdbCatalog& Catalog) : FShared(std::make_shared<TShared>()) {
  // The thread gets the shared state through a shared_ptr, so its mutex, condition and flag
  // outlive this object when the thread has to be detached.
  FThread = std::thread(&TTdbUnlockThread::Run, FShared, &Catalog);
}

TTdbUnlockThread::~TTdbUnlockThread() { Terminate(); }

void TTdbUnlockThread::Terminate() {
  {
    // Taken only between passes: a pass in progress ends first.
    std::lock_guard<std::mutex> g(FShared->Mutex);
    // The flag is set under the mutex, so Run cannot check it and then miss the notification that
    // follows.
    FShared->Terminated = true;
  }
  FShared->Wake.notify_all();
  // A thread already joined or detached needs nothing more.
  if (!FThread.joinable()) return;
  // Joining from the thread itself is refused by std::thread, so in that case the thread is
  // detached.
  if (FThread.get_id() == std::this_thread::get_id())
    FThread.detach();  // a pass that closes its own catalog ends after it
  else
    FThread.join();
}

void TTdbUnlockThread::Run(std::shared_ptr<TShared> Shared, TTdbCatalog* Catalog) {
  // The mutex is held at all times except while waiting, so UnlockPass runs with it held and
  // Terminate waits for a pass to finish.
  std::unique_lock<std::mutex> g(Shared->Mutex);
  while (!Shared->Terminated) {
    // Wakes every kTdbUnlockIntervalMs, or at once when notified. The flag is checked again after
    // waking so that a terminate during the wait runs no further pass.
    Shared->Wake.wait_for(g, std::chrono::milliseconds(kTdbUnlockIntervalMs));
    if (Shared->Terminated) break;
    Catalog->UnlockPass();
  }
}

// ---------------------------------------------------------------------------
// Catalog

TTdbCatalog::TTdbCatalog(TTdbServices& Services) : TTdbCatalogBase(Services) {
  // Until RefreshTableSession runs, the table session reports its errors to the services object.
  FTableSession.LastError = &Services;
}

TTdbCatalog::~TTdbCatalog() { Close(); }

TTdbCatalogSession::TTdbCatalogSession()
    : FConditionFactory(std::make_shared<TTdbSqlConditionFactory>()) {}

std::unique_ptr<TTdbCatalogBase> TTdbCatalogSession::CreateCatalog() {
  // Every catalog built here shares the session's services object by reference, so the services
  // must outlive the catalog.
  return std::make_unique<TTdbCatalog>(*FServices);
}

void TTdbCatalog::SetLocation(const std::u16string& Location) {
  // The location is checked by CheckDatabaseLocation before it is stored.
  CheckDatabaseLocation(Location);
  FLocation = Location;
}

void TTdbCatalog::RefreshTableSession() {
  // The unlock thread reads these fields during its passes.
  std::unique_lock<std::recursive_mutex> g;
  // The lock is taken only when the mutex exists, which is from Open to Close.
  if (FRelationListSync) g = std::unique_lock<std::recursive_mutex>(*FRelationListSync);
  TTdbTableSession& ts = FTableSession;
  ts.LastError = &FServices;
  // Copies the current session settings into FTableSession, which each table built afterwards is
  // given. Open, OpenTable and CreateTable call this just before building a table, so the table
  // sees the current handle, isolation and time-out.
  ts.ClientHdl = FServices.FSessionHdl;
  ts.ConnectionId = FServices.FStation;
  ts.SessionName = FServices.FIDName;
  ts.PrivateDirectory = FServices.FPrivateDir;
  ts.BlobBlockSize = FServices.DefBlobBlockSize;
  ts.InTransaction = FServices.FIsolationLevel != tilNone;
  ts.LockFileSystem = FServices.FLockFileSystem.get();
  // The lambda captures this, so tables holding this table session must not outlive the catalog.
  ts.KeepLocks = [this] { return KeepLocks(); };
  ts.MakeIndexCompiler = [](TTdbRelation& Table) -> std::unique_ptr<TTdbIndexExpressionCompiler> {
    return TTdbSqlIndexCompiler::ForRelation(Table);
  };
  // No time-out set: a table lock is still waited for, as long as the default.
  ts.LockingTimeout = FServices.FLockingTimeout > 0 ? FServices.FLockingTimeout : 20000;
}

void TTdbCatalog::SetInTransaction(bool Value) {
  std::unique_lock<std::recursive_mutex> g;
  if (FRelationListSync) g = std::unique_lock<std::recursive_mutex>(*FRelationListSync);
  // Written under the relation-list lock because the unlock thread's passes read the table
  // session.
  FTableSession.InTransaction = Value;
}

void TTdbCatalog::Open() {
  // Opening twice is a no-op.
  if (IsOpen()) return;
  // The mutex is made first, because RefreshTableSession, EnterRelation and the unlock thread all
  // lock it.
  FRelationListSync = std::make_unique<std::recursive_mutex>();
  FOpenTicks = plat::TickCount();
  FClosing = false;
  FManagementLevel = tmlUnmanaged;
  RefreshTableSession();
  try {
    TdwFileSystem* fs = FServices.FDataFileSystem;
    // A database counts as managed only when both system tables exist with the same extension.
    const bool tdbt =
        fs && fs->FileExists(u"sys_UserTables.tdbt") && fs->FileExists(u"sys_UserColumns.tdbt");
    const bool dat =
        fs && fs->FileExists(u"sys_UserTables.dat") && fs->FileExists(u"sys_UserColumns.dat");
    if (tdbt || dat) {
      // The first open in a fresh catalog takes index 1, which GetKey, GetDbInfo and the
      // system-table methods read as sys_UserTables. TryOpenTable is used so that a password
      // callback can supply the key.
      const int16_t r = TryOpenTable(u"sys_UserTables", FKey, 15, true, false);
      const TTdbBaseTable* sys = r > 0 ? GetBaseTable(r) : nullptr;
      // True when OpenTable had to fall back to shared read-only rights although the catalog did
      // not ask for them, which happens only after the folder refused write access.
      const bool withoutLockFile =
          sys && !FSharedReadOnly && (sys->Rights() & kTdbRightSharedReadOnly) != 0;
      if (r < 0 || withoutLockFile) {
        // The folder refuses the lock file (read-only media and shares), so
        // no shared open of the database can work. Reported as access
        // denied, the database open gives -58, upon which a client may open
        // it exclusive and read-only, all its tables alike.
        if ((r == -115 || withoutLockFile) && !FExclusive) FServices.SetLastError(37, FLocation);
        throw ETdbEngine(kTdbSilentReason);
      }
      // Managed is set before sys_UserColumns opens, so GetKey gives it the key taken from
      // sys_UserTables at index 1.
      FManagementLevel = tmlManaged;
      if (OpenTable(u"sys_UserColumns", GetKey(), 15, true, false, false) < 0)
        throw ETdbEngine(kTdbSilentReason);
      // OpenAllTables now reads the table list from sys_UserTables, since the level is managed.
      OpenAllTables();
    }
  } catch (...) {
    // A failed open leaves the catalog closed, so that it may be opened again.
    Close();
    throw;
  }
  // The page cache registration happens only after a full success, and FCacheRegistered tells
  // Close whether to undo it.
  TTdbPageManager::Instance().RegisterClient(FServices.FSessionHdl, FCacheSize);
  FCacheRegistered = true;
}

bool TTdbCatalog::KeepLocks() {
  // Fast path without the mutex once the unlock thread has been started.
  if (FUnlockThreadRuns.load(std::memory_order_acquire)) return true;
  // During the first kTdbEagerUnlockMs after Open the answer is false, so each operation gives its
  // locks back as it ends.
  if (plat::TickCount() - FOpenTicks < kTdbEagerUnlockMs) return false;
  std::lock_guard<std::mutex> g(FUnlockThreadStart);
  // Checked under the start lock, so a catalog that Close has begun ending cannot start a new
  // thread.
  if (FClosing) return false;
  if (!FUnlockThread) {
    try {
      FUnlockThread = std::make_unique<TTdbUnlockThread>(*this);
    } catch (const std::exception&) {
      return false;  // no thread: the locks go back as each operation ends
    }
  }
  // Set only once a thread exists; Close clears it under the same lock.
  FUnlockThreadRuns.store(true, std::memory_order_release);
  return true;
}

void TTdbCatalog::Close() noexcept {
  if (!IsOpen()) return;
  // The thread is moved out under the lock, so a KeepLocks call after this sees no thread and
  // FClosing set.
  std::unique_ptr<TTdbUnlockThread> unlockThread;
  {
    std::lock_guard<std::mutex> g(FUnlockThreadStart);
    FClosing = true;
    unlockThread = std::move(FUnlockThread);
    FUnlockThreadRuns.store(false, std::memory_order_release);
  }
  // Ended outside the start lock: a pass in progress may be waiting for a
  // table that a thread holding that lock has in use.
  if (unlockThread) unlockThread->Terminate();
  unlockThread.reset();
  try {
    // CloseRelations closes every entered relation with the usual in-use checks and repeats while
    // tables are freed.
    CloseRelations(FLegalFiles);
  } catch (...) {  // NOLINT: closing goes on; every table is freed below
  }
  // A table still in use (a cursor left behind) is freed all the same.
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i)
    if (FRelations[static_cast<size_t>(i)]) {
      try {
        // FreeRelation needs FRelationListSync, so the mutex is reset only after this loop.
        FreeRelation(i);
      } catch (...) {  // NOLINT: a table that fails to close must not keep the catalog open
      }
    }
  // The cache is unregistered only if Open got far enough to register it.
  if (FCacheRegistered) {
    TTdbPageManager::Instance().UnregisterClient(FServices.FSessionHdl, FCacheSize);
    FCacheRegistered = false;
  }
  FRelationListSync.reset();
  FAdlModel.Clear();
  FAccessorSet.Clear();
  FLegalFiles.reset();
  FUnlockable.reset();
  // The catalog returns to its state before Open, so Open can run again.
  FManagementLevel = tmlUnmanaged;
}

std::u16string TTdbCatalog::GetKey() const {
  // Before Open the key set on the catalog is returned. When open, a managed database gives the
  // key of sys_UserTables at index 1, and an unmanaged one gives an empty key.
  if (!IsOpen()) return FKey;
  if (FManagementLevel == tmlManaged) {
    if (TTdbBaseTable* t = GetBaseTable(1)) return t->Cryptor().Key();
  }
  return u"";
}

// ---------------------------------------------------------------------------
// Registry

int16_t TTdbCatalog::FirstFreeIndex() const {
  // Returns the lowest free index, or 0 when every slot is taken.
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i)
    if (!FRelations[static_cast<size_t>(i)]) return i;
  return 0;
}

void TTdbCatalog::EnterRelation(int16_t RltnIdx, std::unique_ptr<TTdbRelation> Relation) {
  // The caller passes a free index, and the catalog must be open because the mutex is locked here.
  std::lock_guard<std::recursive_mutex> g(*FRelationListSync);
  Relation->SetRltnIdx(RltnIdx);
  // A stored table is built from itself.
  if (dynamic_cast<TTdbBaseTable*>(Relation.get())) Relation->FBaseRelations = {RltnIdx};
  TTdbRelation* r = Relation.get();
  FRelations[static_cast<size_t>(RltnIdx)] = std::move(Relation);
  // FLegalFiles marks each index that holds an entered relation; GetRelationCount counts these
  // bits.
  FLegalFiles.set(static_cast<size_t>(RltnIdx));
  // The relation is published by handle last, after it is stored and marked.
  TRelationList::Instance().SetRelation(CalcRltnHdl(RltnIdx), r);
}

void TTdbCatalog::FreeRelation(int16_t RltnIdx) {
  // Indices outside the slot range are ignored.
  if (RltnIdx < 1 || RltnIdx > kTdbMaxRltnIdx) return;
  std::unique_ptr<TTdbRelation> gone;
  {
    std::lock_guard<std::recursive_mutex> g(*FRelationListSync);
    // Removed from the process-wide table first, so no lookup by handle can reach the relation
    // while it is torn down.
    TRelationList::Instance().RemoveRelation(CalcRltnHdl(RltnIdx));
    FAccessorSet.Delete(RltnIdx);
    FLegalFiles.reset(static_cast<size_t>(RltnIdx));
    // Clearing the unlockable bit keeps the unlock pass, which holds the same lock, away from this
    // index from now on.
    FUnlockable.reset(static_cast<size_t>(RltnIdx));
    gone = std::move(FRelations[static_cast<size_t>(RltnIdx)]);
    // Links from the freed relation go, and links into it keep their names with the index zeroed.
    FAdlModel.DropIndex(RltnIdx);
    // The table closes its files while the unlock thread stays away.
    gone.reset();
  }
}

int16_t TTdbCatalog::CalcRltnHdl(int16_t RltnIdx) const {
  // Combines this session's handle with the index; see TRelationList::CalcRltnHdl.
  return TRelationList::CalcRltnHdl(FServices.FSessionHdl, RltnIdx);
}

TTdbRelation* TTdbCatalog::GetRelation(int16_t RltnIdx) const {
  if (RltnIdx < 1 || RltnIdx > kTdbMaxRltnIdx) return nullptr;
  return FRelations[static_cast<size_t>(RltnIdx)].get();
}

TTdbBaseTable* TTdbCatalog::GetBaseTable(int16_t RltnIdx) const {
  // Gives null for any relation that is not a stored table, such as a system view.
  return dynamic_cast<TTdbBaseTable*>(GetRelation(RltnIdx));
}

TTdbAccessor* TTdbCatalog::GetAccessor(int16_t RltnIdx) const { return FAccessorSet.Get(RltnIdx); }

int16_t TTdbCatalog::GetRelationCount() const { return static_cast<int16_t>(FLegalFiles.count()); }

std::vector<int16_t> TTdbCatalog::OpenIndices() const {
  // Lists entered indices in ascending order, whether active or not.
  std::vector<int16_t> out;
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i)
    if (FRelations[static_cast<size_t>(i)]) out.push_back(i);
  return out;
}

int16_t TTdbCatalog::FindRltnIdx(const std::u16string& Name) const {
  // The name is first brought to the standard table name and then compared case-folded against
  // each relation's StdName; the lowest matching index wins, and 0 means none.
  const std::u16string std = StdTableName(Name);
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i) {
    TTdbRelation* r = FRelations[static_cast<size_t>(i)].get();
    if (r && SameName(RelName(r), std)) return i;
  }
  return 0;
}

TTdbRelation* TTdbCatalog::FindRelation(const std::u16string& Name) const {
  return GetRelation(FindRltnIdx(Name));
}

TdwFileSystem* TTdbCatalog::FileSystemFor(const std::u16string& Name) const {
  // A name with a directory or drive is resolved in the OS file system; a bare name is resolved in
  // the database's own file system.
  return HasDirectory(Name) ? FServices.FOSFileSystem : FServices.FDataFileSystem;
}

std::u16string TTdbCatalog::LocateTable(const std::u16string& Name) const {
  TdwFileSystem* fs = FileSystemFor(Name);
  if (!fs || Name.empty()) return u"";
  // A name with an extension must exist as given.
  if (!ExtOf(Name).empty()) return fs->FileExists(Name) ? Name : u"";
  // Without one, ".dat" is tried before ".tdbt", so "Orders" gives "Orders.dat" when both files
  // exist. An empty result means none was found.
  for (const char16_t* ext : {u".dat", u".tdbt"}) {
    const std::u16string n = Name + ext;
    if (fs->FileExists(n)) return n;
  }
  return u"";
}

void TTdbCatalog::AddDefaultAccessor(int16_t RltnIdx) {
  TTdbRelation* r = GetRelation(RltnIdx);
  if (!r) return;
  // The accessor is positioned on the first record before it joins the set, replacing any accessor
  // already at that index.
  auto a = std::make_unique<TTdbAccessor>(*r, kTdbDefaultAccessorTag);
  a->First();
  FAccessorSet.Add(RltnIdx, std::move(a));
}

void TTdbCatalog::CloseOpenedSince(const std::bitset<256>& Before) {
  // Closes every relation entered after Before was taken, which undoes an open that has already
  // brought in relation tables.
  CloseRelations(FLegalFiles & ~Before);
}

int16_t TTdbCatalog::OpenTable(const std::u16string& StoragePath, const std::u16string& Key,
                               uint16_t Rights, bool WithRelTables, bool Force, bool Internal) {
  // Opens a table file into a free slot and returns its index, or a negative error. Every failure
  // after the entry is undone, so no partly opened table stays registered.
  if (!IsOpen()) return FServices.SetLastError(37, StdTableName(StoragePath));
  const std::bitset<256> before = FLegalFiles;
  int16_t idx = FirstFreeIndex();
  // When every slot is taken, unneeded tables are closed once, temporary or not; if that frees
  // nothing the call fails with 94.
  if (idx == 0) {
    CloseUnneededTables(false, false);
    idx = FirstFreeIndex();
    if (idx == 0) return FServices.SetLastError(94, TdbFmtArgs{});
  }
  // A table whose standard name is already open cannot be opened a second time (35).
  if (FindRltnIdx(StoragePath) != 0) return FServices.SetLastError(35, StdTableName(StoragePath));

  const std::u16string file = LocateTable(StoragePath);
  if (file.empty()) {
    // When no file is found in an unmanaged database, the system-table names are answered with a
    // view; any other name fails with 37.
    if (FManagementLevel == tmlUnmanaged) {
      if (std::unique_ptr<TTdbRelation> view = BuildSystemView(StdTableName(StoragePath))) {
        EnterRelation(idx, std::move(view));
        AddDefaultAccessor(idx);
        return idx;
      }
    }
    return FServices.SetLastError(37, StdTableName(StoragePath));
  }

  RefreshTableSession();
  auto table = std::make_unique<TTdbBaseTable>(FTableSession);
  TTdbBaseTable* t = table.get();
  // The integrity callbacks are installed and the table is entered before it opens, so every
  // failure path below can free it by index.
  InstallIntegrityEvents(*t);
  EnterRelation(idx, std::move(table));

  uint16_t rights = Rights;
  // Internal opens keep their write rights even in a read-only catalog.
  if (!Internal && FReadOnly) rights &= static_cast<uint16_t>(~kTdbRightsWriteMask);
  if (FExclusive) rights |= kTdbRightExclusive;
  // Shared read-only is kept only when no write right remains; otherwise the bit is cleared even
  // when the caller asked for it.
  if (FSharedReadOnly && (rights & kTdbRightsWriteMask) == 0)
    rights |= kTdbRightSharedReadOnly;
  else
    rights &= static_cast<uint16_t>(~kTdbRightSharedReadOnly);

  t->SetFileSystem(FileSystemFor(file));
  t->SetFileName(file);
  t->SetKey(emNone, Key.empty() ? GetKey() : Key);
  t->SetRights(rights);
  int16_t r = t->Open(Force);
  // First fallback: a refused open with write rights is tried again read-only.
  if (r == -115 && (rights & kTdbRightsWriteMask) != 0) {
    // A write-protected table opens read-only.
    rights &= static_cast<uint16_t>(~kTdbRightsWriteMask);
    t->SetRights(rights);
    r = t->Open(Force);
  }
  // Second fallback: after the read-only attempt is also refused, it is tried once more with
  // shared read-only, unless the rights are exclusive or already shared read-only.
  if (r == -115 &&
      (rights & (kTdbRightsWriteMask | kTdbRightExclusive | kTdbRightSharedReadOnly)) == 0) {
    // Read-only and still no write access: the folder takes no lock file
    // (read-only media and shares, another user's folder). Such a reader
    // cannot take part in the lock protocol at all, so it reads without it.
    rights |= kTdbRightSharedReadOnly;
    t->SetRights(rights);
    r = t->Open(Force);
  }
  if (r < 0) {
    // When the file itself cannot be opened, only this entry is freed; nothing else has been
    // opened yet.
    FreeRelation(idx);
    return r;
  }
  if (WithRelTables) {
    // Relation tables are opened before Setup. When Force is set, a failure here is ignored and
    // the table stays open.
    r = OpenRelTables(idx);
    if (r < 0 && !Force) {
      CloseOpenedSince(before);
      return r;
    }
  }
  // With Force set a Setup failure is also ignored and the table is kept.
  r = t->Setup(Force);
  if (r < 0 && !Force) {
    CloseOpenedSince(before);
    return r;
  }
  {
    std::lock_guard<std::recursive_mutex> g(*FRelationListSync);
    // The unlock pass sees the table only from here on, after it is fully set up.
    FUnlockable.set(static_cast<size_t>(idx));
  }
  AddDefaultAccessor(idx);
  // Links are rebuilt for every table, because the new table may resolve links that were dangling
  // in tables opened earlier.
  CheckFiles(1);
  return idx;
}

int16_t TTdbCatalog::AddTable(const std::u16string& TableFileName, const std::u16string& Key,
                              uint16_t Rights, bool Force) {
  const int16_t idx = OpenTable(TableFileName, Key, Rights, true, Force, false);
  // In a managed database a newly added table also gets its rows in sys_UserTables and
  // sys_UserColumns.
  if (idx > 0 && FManagementLevel == tmlManaged) RegisterInSystemTables(idx);
  // Views built before the table came show it only when built again.
  if (idx > 0) CloseSystemViews();
  return idx;
}

int16_t TTdbCatalog::TryOpenTable(const std::u16string& TableName, const std::u16string& Key,
                                  uint16_t Rights, bool WithRelTables, bool MustBeWritable) {
  // An already open table is returned as it is, whatever key and rights are passed.
  if (const int16_t idx = FindRltnIdx(TableName); idx > 0) return idx;
  // Deep flush adds the secure-flush right to every table opened through here.
  if (FDeepFlush) Rights |= kTdbRightSecureFlush;
  int16_t r = OpenTable(TableName, Key, Rights, WithRelTables, false, false);
  // A 37 failure is retried without write rights unless the caller needs a writable table.
  if (r == -37 && !MustBeWritable)
    r = OpenTable(TableName, Key, Rights & static_cast<uint16_t>(~kTdbRightsWriteMask),
                  WithRelTables, false, false);
  // The password callback is asked again as long as the open fails with 38; a nonzero answer from
  // the callback stops asking.
  while (r == -38 && FServices.FPasswordCallback) {
    char16_t buf[256];
    // The buffer holds 256 characters: 255 are filled with a fixed value and the last is a
    // terminator. The callback gets the session handle, the table name and the buffer.
    std::fill(buf, buf + 255, char16_t(0x5858));
    buf[255] = 0;
    if (FServices.FPasswordCallback(FServices.FSessionHdl, TableName.c_str(), buf) != 0) break;
    buf[255] = 0;  // whatever the callback wrote, the text ends in the buffer
    // The text up to the first terminator becomes the key for the next attempt.
    r = OpenTable(TableName, std::u16string(buf), Rights, WithRelTables, false, false);
  }
  return r;
}

int16_t TTdbCatalog::AddRelation(std::unique_ptr<TTdbRelation> Relation) {
  // Fails with 94 when the catalog is closed or no relation is given.
  if (!IsOpen() || !Relation) return FServices.SetLastError(94, TdbFmtArgs{});
  // Held for the whole entry; the mutex is recursive, so the nested locks in EnterRelation and in
  // closing do not block.
  std::lock_guard<std::recursive_mutex> g(*FRelationListSync);
  int16_t idx = FirstFreeIndex();
  if (idx == 0) {
    // Temporary tables are tried first, and only then every table no longer in use.
    CloseUnneededTables(true, false);
    idx = FirstFreeIndex();
  }
  if (idx == 0) {
    CloseUnneededTables(false, false);
    idx = FirstFreeIndex();
  }
  if (idx == 0) return FServices.SetLastError(94, TdbFmtArgs{});
  EnterRelation(idx, std::move(Relation));
  // Links are rebuilt before the accessor is added, so the new relation's links exist when it is
  // first used.
  CheckFiles(1);
  AddDefaultAccessor(idx);
  return idx;
}

void TTdbCatalog::OpenAllTables() {
  std::vector<std::u16string> names;
  GetTableNames(names);
  // Each name is opened with full rights and its relation tables. Failures are ignored, so one bad
  // table does not stop the others.
  for (const auto& n : names) TryOpenTable(n, u"", 15, true, false);
}

int16_t TTdbCatalog::OpenRelTables(int16_t RltnIdx) {
  TTdbBaseTable* t = GetBaseTable(RltnIdx);
  if (!t) return 0;
  // Linked and relation tables are looked for in the directory of this table's file, with this
  // table's rights.
  const std::u16string dir = DirOf(t->FileName());
  const uint16_t rights = t->Rights();
  const TTdbColumnDefs& cols = t->Columns();
  for (int32_t i = 0; i < cols.Count(); ++i) {
    const auto* a = dynamic_cast<const TTdbAdlColumnDef*>(cols[i]);
    if (!a) continue;
    if (a->ColumnType() == tctLink) {
      // A Link target is opened only if not already open, and its failure is ignored.
      if (!a->LinkedTable.empty() && FindRltnIdx(a->LinkedTable) == 0)
        OpenTable(dir + a->LinkedTable, u"", rights, true, false, false);
    } else if (a->ColumnType() == tctRelation) {
      // The relation table's file name comes from the owner's file, level and column name. Failing
      // to open it is returned to the caller.
      const std::u16string rel = RelationTableFileNameFor(t->FileName(), t->Level(), a->Name);
      if (FindRltnIdx(rel) == 0) {
        const int16_t r = OpenTable(rel, u"", rights, true, false, false);
        if (r < 0) return r;
      }
    }
  }
  return 0;
}

void TTdbCatalog::CheckFiles(int16_t FromIdx) {
  // Rebuilds the link model for base tables from FromIdx up and writes the resolved indices back
  // into their ADL column definitions.
  for (int16_t i = std::max<int16_t>(FromIdx, 1); i <= kTdbMaxRltnIdx; ++i) {
    TTdbBaseTable* t = GetBaseTable(i);
    if (!t) continue;
    // Old links of the table are dropped first, so repeated calls do not duplicate them.
    FAdlModel.DropLinksFrom(i);
    TTdbColumnDefs& cols = t->ColumnDefs();
    for (int32_t c = 0; c < cols.Count(); ++c) {
      auto* a = dynamic_cast<TTdbAdlColumnDef*>(cols[c]);
      if (!a) continue;
      TTdbStaticLink l;
      l.FromIdx = i;
      l.FieldNo = static_cast<int16_t>(c + 1);
      if (a->ColumnType() == tctRelation) {
        l.IsRelation = true;
        l.RelTableName = StdTableName(RelationTableFileNameFor(t->FileName(), t->Level(), a->Name));
        l.RelTableIdx = FindRltnIdx(l.RelTableName);
        // A linked table of "@" means the table itself.
        l.ToName = a->LinkedTable == u"@" ? t->StdName() : a->LinkedTable;
        l.ToIdx = FindRltnIdx(l.ToName);
        // The indices are 0 when the relation table or the target is not open.
        a->RelatedRltnIdx = l.RelTableIdx;
        a->LinkedRltnIdx = l.ToIdx;
        // LinkIndexNo is written only when the table is open; otherwise the column keeps its
        // earlier value.
        if (TTdbBaseTable* rt = GetBaseTable(l.RelTableIdx)) a->LinkIndexNo = rt->IdIndexNo();
      } else if (a->ColumnType() == tctLink) {
        l.ToName = a->LinkedTable;
        l.ToIdx = FindRltnIdx(l.ToName);
        a->LinkedRltnIdx = l.ToIdx;
        if (TTdbBaseTable* lt = GetBaseTable(l.ToIdx)) a->LinkIndexNo = lt->IdIndexNo();
      } else {
        // Columns that are neither Link nor Relation make no link.
        continue;
      }
      FAdlModel.Add(std::move(l));
    }
  }
}

int16_t TTdbCatalog::InUseCheck(int16_t RltnIdx) {
  // A free index is never in use.
  TTdbRelation* r = GetRelation(RltnIdx);
  if (!r) return 0;
  // More than one accessor means a cursor besides the default one is open.
  bool inUse = RelAccessorCount(r) > 1;
  for (int16_t i = 1; i <= kTdbMaxRltnIdx && !inUse; ++i) {
    TTdbRelation* o = GetRelation(i);
    // In use also when another relation lists this one among its base relations.
    if (o && i != RltnIdx && RelBuiltOn(o, RltnIdx)) inUse = true;
  }
  // The relation table of an open table's Relation column goes with that table.
  for (const auto& l : FAdlModel.Links()) {
    if (inUse) break;
    if (!l.IsRelation || l.RelTableIdx != RltnIdx || l.FromIdx == RltnIdx) continue;
    TTdbBaseTable* owner = GetBaseTable(l.FromIdx);
    // Only an active owner keeps its relation table in use.
    if (owner && owner->Active()) inUse = true;
  }
  // Returns -175 when in use and 0 otherwise, without setting the last error.
  return inUse ? -175 : 0;
}

int16_t TTdbCatalog::TryCloseRelation(int16_t RltnIdx, bool WithRelFields, bool Remove) {
  // Closing an index that holds nothing succeeds.
  TTdbRelation* r = GetRelation(RltnIdx);
  if (!r) return 0;
  if (InUseCheck(RltnIdx) < 0) {
    // Closing temporaries may free the relation, for example when a temporary result was built on
    // it, so the check is tried once more.
    CloseUnneededTables(true, false);
    if (InUseCheck(RltnIdx) < 0) return FServices.SetLastError(175, RelName(r));
  }
  return CloseRelation(RltnIdx, WithRelFields, Remove);
}

int16_t TTdbCatalog::CloseRelation(int16_t RltnIdx, bool WithRelFields, bool Remove) {
  TTdbRelation* r = GetRelation(RltnIdx);
  if (!r) return 0;
  // A temporary relation is deleted instead of closed. DeleteTable clears the mark before it
  // closes, so this path is taken once.
  if (RelTemporary(r)) return DeleteTable(RltnIdx, trfAll, {});
  // The links are copied before the table closes, because freeing and CheckFiles change the model.
  const std::vector<TTdbStaticLink> links = FAdlModel.LinksFrom(RltnIdx);
  if (TTdbBaseTable* t = GetBaseTable(RltnIdx)) {
    std::lock_guard<std::recursive_mutex> g(*FRelationListSync);
    // The unlockable bit is cleared under the same lock as Close, so the unlock pass never works
    // on a table while it closes.
    FUnlockable.reset(static_cast<size_t>(RltnIdx));
    t->Close();
  }
  if (WithRelFields) {
    // Relation tables of this table's Relation columns are closed and freed as well, once nothing
    // else uses them.
    for (const auto& l : links)
      if (l.IsRelation && l.RelTableIdx > 0 && l.RelTableIdx != RltnIdx &&
          InUseCheck(l.RelTableIdx) == 0)
        TryCloseRelation(l.RelTableIdx, true, true);
  }
  // Without Remove the closed table stays entered, with its index, name and accessor.
  if (Remove) FreeRelation(RltnIdx);
  CheckFiles(1);
  return 0;
}

void TTdbCatalog::CloseUnneededTables(bool TemporaryOnly, bool IncludeSystem) {
  // Repeats whole passes until one frees nothing, because freeing a table can end the use of its
  // base relations and relation tables, which a later pass then frees.
  bool closed = true;
  while (closed) {
    closed = false;
    for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i) {
      TTdbRelation* r = GetRelation(i);
      if (!r) continue;
      if (TemporaryOnly && !RelTemporary(r)) continue;
      // System tables stay unless IncludeSystem is set.
      if (!IncludeSystem && IsSystemName(RelName(r))) continue;
      if (InUseCheck(i) < 0) continue;
      // A pass counts as progress only when the slot is actually empty afterwards.
      if (TryCloseRelation(i, true, true) == 0 && !GetRelation(i)) closed = true;
    }
  }
}

void TTdbCatalog::CloseRelations(std::bitset<256> Indices) {
  // Up to kTdbMaxRltnIdx passes; each clears the bits of relations that are gone, and relations
  // still in use after the last pass stay open.
  for (int pass = 0; pass < kTdbMaxRltnIdx && Indices.any(); ++pass) {
    for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i) {
      if (!Indices.test(static_cast<size_t>(i))) continue;
      if (GetRelation(i)) TryCloseRelation(i, false, true);
      if (!GetRelation(i)) Indices.reset(static_cast<size_t>(i));
    }
  }
  // Links are rebuilt once at the end, after all the closing.
  CheckFiles(1);
}

// ---------------------------------------------------------------------------
// System-table views of an unmanaged database

std::unique_ptr<TTdbRelation> TTdbCatalog::BuildSystemView(const std::u16string& Name) {
  // The name is compared case-folded with each view name, so "SYS_USERINDEXES" selects view 6. Any
  // other name gives null, and OpenTable then reports the table as missing.
  const char16_t* const* found = nullptr;
  for (const char16_t* const& n : kSystemViewNames)
    if (SameName(n, Name)) found = &n;
  if (!found) return nullptr;
  // which indexes both kSystemViewNames and kColumns, whose rows follow the same order.
  const size_t which = static_cast<size_t>(found - kSystemViewNames);
  static const std::vector<std::vector<const char16_t*>> kColumns = {
      {u"Name", u"FileName", u"Key"},
      {u"Table", u"Name", u"DataType", u"Param", u"SelectOfLink", u"RangeOrFormula", u"Default"},
      {u"Table", u"Name", u"Type"},
      {u"Table", u"Constraint", u"Column", u"Position"},
      {u"Table", u"Name", u"Condition"},
      {u"Table", u"Name", u"Columns", u"ParentTable", u"ParentColumns", u"UpdateRule",
       u"DeleteRule"},
      {u"Table", u"Name", u"Unique"},
      {u"Table", u"Index", u"Source"}};
  auto view =
      std::make_unique<TTdbSystemView>(&FServices, kSystemViewNames[which], kColumns[which]);
  // Rows come from every active base table without a system name, in index order. They are fixed
  // now, so a table opened later appears only when the view is built again.
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i) {
    TTdbBaseTable* t = GetBaseTable(i);
    if (!t || !t->Active() || IsSystemName(t->StdName())) continue;
    const std::u16string& tn = t->StdName();
    const TTdbColumnDefs& cols = t->Columns();
    switch (which) {
      case 0:  // keys are not shown: a view is no place for passwords
        view->AddRow({tn, t->FileName(), u""});
        break;
      case 1:
        for (int32_t c = 0; c < cols.Count(); ++c) {
          const auto* a = dynamic_cast<const TTdbAdlColumnDef*>(cols[c]);
          // DataType and Param are the column type code and size as decimal text. SelectOfLink
          // holds the link target of an ADL column, and Default is always empty.
          view->AddRow({tn, cols[c]->Name, Num(cols[c]->ColumnType()), Num(cols[c]->Size),
                        a ? a->LinkedTable : u"", cols[c]->CalculationSource(), u""});
        }
        break;
      case 2:
      case 3:
      case 4:
      case 5: {
        // k counts every key, named or not, so an unnamed non-primary key in second place is
        // called "Key2", and an unnamed primary key is called "PrimaryKey".
        int k = 0;
        for (const TTdbKeyDef& key : t->KeyDefs()) {
          ++k;
          const std::u16string name =
              key.Name.empty() ? (key.Primary ? u"PrimaryKey" : u"Key" + Num(k)) : key.Name;
          // View 2 lists the constraints of every kind, view 3 key columns, view 4 checks and view
          // 5 foreign keys; the other views add nothing in this loop.
          if (which == 2) view->AddRow({tn, name, key.Primary ? u"PRIMARY KEY" : u"UNIQUE"});
          if (which == 3) {
            int pos = 0;
            // Positions start at 1 for each key, so "A, B" gives A at 1 and B at 2.
            for (const auto& c : SplitColumns(key.Columns)) view->AddRow({tn, name, c, Num(++pos)});
          }
        }
        for (const TTdbCheckDef& c : t->CheckDefs()) {
          if (which == 2) view->AddRow({tn, c.Name, u"CHECK"});
          if (which == 4) view->AddRow({tn, c.Name, c.Condition});
        }
        for (const TTdbForeignKeyDef& f : t->ForeignKeys()) {
          if (which == 2) view->AddRow({tn, f.Name, u"FOREIGN KEY"});
          if (which == 5)
            view->AddRow({tn, f.Name, f.Columns, f.ParentTable, f.ParentColumns,
                          RuleText(f.UpdateAction), RuleText(f.DeleteAction)});
        }
        break;
      }
      default:
        // Covers views 6 and 7. Only user index files are listed, and slots without a file are
        // skipped.
        for (int16_t x = 0; x < t->IndexSlotCount(); ++x) {
          TTdbIndexFile* f = t->IndexFile(x);
          if (!f || f->Kind() != tikUser) continue;
          const TTdbSortDef* d = f->IndexDef();
          // An index without a definition is shown as not unique.
          if (which == 6) view->AddRow({tn, f->Name(), d && d->IsUnique ? u"True" : u"False"});
          if (which == 7) view->AddRow({tn, f->Name(), d ? d->GetSource() : u""});
        }
        break;
    }
  }
  return view;
}

void TTdbCatalog::CloseSystemViews() {
  // A view still in use fails to close and stays, so its rows keep their old state.
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i)
    if (dynamic_cast<TTdbSystemView*>(GetRelation(i))) TryCloseRelation(i, false, true);
}

// ---------------------------------------------------------------------------
// Referential integrity

void TTdbCatalog::InstallIntegrityEvents(TTdbRelation& Relation) {
  // The callbacks capture this, so the catalog must outlive every table it installs them on.
  Relation.FOnCheckReferentialIntegrity = [this](TTdbRelation& R, int32_t K,
                                                 const uint8_t* Rec) -> int16_t {
    return CheckForeignKey(R, K, Rec);
  };
  Relation.FOnExecuteUpdateIntegrityRules =
      [this](TTdbRelation& R, TTdbIntegrityRuleMode Mode, const uint8_t* Rec,
             const uint8_t* Orig) -> int16_t { return Orig ? ParentRules(R, Mode, Orig, Rec) : 0; };
  Relation.FOnExecuteDeleteIntegrityRules = [this](TTdbRelation& R, TTdbIntegrityRuleMode Mode,
                                                   const uint8_t* Rec, const uint8_t*) -> int16_t {
    // For a delete the record passed in is the old one, and there is no new key.
    return ParentRules(R, Mode, Rec, nullptr);
  };
}

int16_t TTdbCatalog::CheckForeignKey(TTdbRelation& Child, int32_t ForeignKeyNo,
                                     const uint8_t* RecBuffer) {
  const TTdbForeignKeyDefs& fks = Child.ForeignKeys();
  // A foreign-key number outside the table's list is not checked and passes.
  if (ForeignKeyNo < 0 || static_cast<size_t>(ForeignKeyNo) >= fks.size()) return 0;
  const TTdbForeignKeyDef& fk = fks[static_cast<size_t>(ForeignKeyNo)];
  // A foreign key naming a column the child lacks gives no field numbers and so passes unchecked.
  const std::vector<int32_t> childFields = FieldNos(Child, SplitColumns(fk.Columns));
  std::vector<std::u16string> values;
  // A key without any value names no parent.
  if (childFields.empty() || !KeyTexts(Child, RecBuffer, childFields, values)) return 0;
  // A parent that is not open is opened from the child's directory, with the child's rights.
  int16_t p = FindRltnIdx(fk.ParentTable);
  if (p == 0) {
    const auto* base = dynamic_cast<const TTdbBaseTable*>(&Child);
    const std::u16string dir = base ? DirOf(base->FileName()) : std::u16string();
    p = TryOpenTable(dir + fk.ParentTable, u"", Child.Rights(), true, false);
  }
  TTdbRelation* parent = GetRelation(p);
  // 184 when the parent cannot be had, or when the two column lists have different lengths.
  if (!parent) return FServices.SetLastError(184, fk.ParentTable);
  const std::vector<int32_t> parentFields = FieldNos(*parent, SplitColumns(fk.ParentColumns));
  if (parentFields.size() != childFields.size()) return FServices.SetLastError(184, fk.ParentTable);
  // Fails with 179 when no parent row has the same key texts; a child key (10, "A") needs a parent
  // row whose columns read "10" and "A".
  if (MatchingRecords(*parent, parentFields, values).empty())
    return FServices.SetLastError(179, fk.Name);
  return 0;
}

int16_t TTdbCatalog::ParentRules(TTdbRelation& Parent, TTdbIntegrityRuleMode Mode,
                                 const uint8_t* OldRec, const uint8_t* NewRec) {
  // Every active relation is searched, the parent included, so a table whose foreign key refers to
  // itself is also covered.
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i) {
    TTdbRelation* child = GetRelation(i);
    if (!child || !child->Active()) continue;
    // The definitions are copied before the loop, which may change child records.
    const TTdbForeignKeyDefs fks = child->ForeignKeys();
    for (const TTdbForeignKeyDef& fk : fks) {
      // Only foreign keys whose parent table has the parent's standard name, compared case-folded,
      // apply.
      if (!SameName(StdTableName(fk.ParentTable), Parent.StdName())) continue;
      const std::vector<int32_t> parentFields = FieldNos(Parent, SplitColumns(fk.ParentColumns));
      const std::vector<int32_t> childFields = FieldNos(*child, SplitColumns(fk.Columns));
      // Foreign keys whose columns cannot be resolved on either side are skipped.
      if (parentFields.empty() || parentFields.size() != childFields.size()) continue;
      std::vector<std::u16string> oldValues, newValues;
      // An old key without any value cannot be referred to, so nothing follows from it.
      if (!KeyTexts(Parent, OldRec, parentFields, oldValues)) continue;
      if (NewRec) {
        KeyTexts(Parent, NewRec, parentFields, newValues);
        if (newValues == oldValues) continue;  // the key stays: nothing to follow
      }
      // An update follows the update rule, and a delete, with no new record, follows the delete
      // rule.
      const uint8_t action = NewRec ? fk.UpdateAction : fk.DeleteAction;
      std::vector<int32_t> hits = MatchingRecords(*child, childFields, oldValues);
      if (hits.empty()) continue;
      // Check mode blocks only on a reject rule with matching children; every other rule passes.
      if (Mode == tirmCheck) {
        if (action == tiaReject) return FServices.SetLastError(180, fk.Name);
        continue;
      }
      // Deleting moves the last record into the hole: go from the back.
      std::sort(hits.rbegin(), hits.rend());
      // One record buffer is reused for every matching child row.
      std::vector<uint8_t> rec(static_cast<size_t>(child->RecordSize()));
      for (int32_t no : hits) {
        int16_t r = 0;
        // Cascade on delete removes the children. Cascade on update writes the new key texts, with
        // an empty text written as null, and set null nulls the child columns. Reject and set
        // default change nothing here.
        if (action == tiaCascade && !NewRec) {
          r = child->DeleteRecord(no);
        } else if (action == tiaCascade || action == tiaSetNull) {
          if ((r = child->ReadRecord(no, rec.data())) < 0) return r;
          for (size_t f = 0; f < childFields.size() && r >= 0; ++f)
            r = action == tiaCascade
                    ? child->SetAsStringW(rec.data(), childFields[f], newValues[f].empty(),
                                          &newValues[f])
                    : child->SetAsStringW(rec.data(), childFields[f], true, nullptr);
          if (r >= 0) r = child->ReplaceRecord(no, rec.data());
        }
        // The first failure ends the whole run; child rows already changed stay changed.
        if (r < 0) return r;
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Names

void TTdbCatalog::GetTableNames(std::vector<std::u16string>& Names) {
  // Names are appended to the vector, not replacing it. A managed database lists the first column
  // of every sys_UserTables record, read under a read lock.
  if (FManagementLevel == tmlManaged && IsOpen()) {
    TTdbBaseTable* t = GetBaseTable(1);
    // A missing or column-less system table gives no names.
    if (!t || t->Columns().Count() == 0) return;
    std::vector<uint8_t> rec(static_cast<size_t>(std::max(t->RecordSize(), 1)));
    if (t->BeginRead(true) < 0) return;
    const int32_t n = t->RecordCount();
    const TTdbColumnDef* c = t->Columns()[0];
    for (int32_t i = 1; i <= n; ++i) {
      if (t->ReadRecord(i, rec.data()) < 0) continue;
      TTdbDataValue v;
      c->SetReference(v, rec.data());
      Names.push_back(c->DataType->GetWideString(v));
    }
    t->EndRead();
    return;
  }
  // An unmanaged database lists the .dat, .tdbt and .rel files of the data file system, with the
  // extension compared case-folded; directories and system names are skipped.
  TdwFileSystem* fs = FServices.FDataFileSystem;
  if (!fs) return;
  TdwFindFileRec f;
  if (!fs->FindFirstFile(u"*.*", kFaAnyFile, f)) return;
  do {
    if ((f.Attr & kFaDirectory) != 0) continue;
    const std::u16string ext = Lower(ExtOf(f.Name));
    if (ext != u".dat" && ext != u".tdbt" && ext != u".rel") continue;
    const std::u16string std = StdTableName(f.Name);
    if (IsSystemName(std)) continue;
    Names.push_back(std);
  } while (fs->FindNextFile(f));
  // The search is closed only after FindFirstFile succeeded.
  fs->FindFileClose(f);
}

bool TTdbCatalog::ExistsTable(const std::u16string& Name) {
  TdwFileSystem* fs = FileSystemFor(Name);
  if (!fs || Name.empty()) return false;
  // A name with an extension must exist as given; a bare name matches either data-file extension.
  if (!ExtOf(Name).empty()) return fs->FileExists(Name);
  return fs->FileExists(Name + u".tdbt") || fs->FileExists(Name + u".dat");
}

int16_t TTdbCatalog::RemoveTable(const std::u16string& Name) {
  // System views are closed first, so none of them keeps showing the table.
  CloseSystemViews();
  if (FManagementLevel == tmlManaged) UnregisterInSystemTables(StdTableName(Name));
  const int16_t idx = FindRltnIdx(Name);
  // Only the catalog entry goes; the table's files are not deleted. A table that is not open gives
  // 0.
  if (idx > 0) return TryCloseRelation(idx, true, true);
  return 0;
}

int16_t TTdbCatalog::DeleteTable(const std::u16string& Name, const std::u16string& Key,
                                 TTdbRelFieldsMode RelFieldsMode,
                                 const std::vector<std::u16string>& RelFieldsToSave) {
  // The table must open writable, because MustBeWritable rules out the read-only retry.
  const int16_t idx = TryOpenTable(Name, Key, 15, true, true);
  if (idx < 0) return idx;
  return DeleteTable(idx, RelFieldsMode, RelFieldsToSave);
}

int16_t TTdbCatalog::DeleteTable(int16_t RltnIdx, TTdbRelFieldsMode RelFieldsMode,
                                 const std::vector<std::u16string>& RelFieldsToSave) {
  TTdbRelation* r = GetRelation(RltnIdx);
  // An index that holds nothing deletes nothing.
  if (!r) return 0;
  TTdbBaseTable* t = GetBaseTable(RltnIdx);
  // Only stored tables can be deleted; a view gives 155.
  if (!t) return FServices.SetLastError(155, RelName(r));
  if (InUseCheck(RltnIdx) < 0) return FServices.SetLastError(175, RelName(r));
  // Deleting needs the table exclusive; if that cannot be had, the result is 103.
  if (!t->Exclusive() && t->BeginExclusive() < 0) return FServices.SetLastError(103, t->StdName());

  TdwFileSystem* fs = FileSystemFor(t->FileName());
  std::vector<std::u16string> files;
  // File names and relation-table names are collected while the table object still exists, since
  // closing it frees it.
  t->GetFileNames(files);
  std::vector<std::u16string> relTables;
  if (RelFieldsMode != trfNone) {
    for (int32_t i = 0; i < t->Columns().Count(); ++i) {
      const TTdbColumnDef* c = t->Columns()[i];
      if (c->ColumnType() != tctRelation) continue;
      // With trfList the relation tables of the listed Relation columns are kept.
      if (RelFieldsMode == trfList &&
          std::any_of(RelFieldsToSave.begin(), RelFieldsToSave.end(),
                      [&](const std::u16string& n) { return SameName(n, c->Name); }))
        continue;
      relTables.push_back(RelationTableFileNameFor(t->FileName(), t->Level(), c->Name));
    }
  }
  // In a managed database indices 1 and 2 hold the system tables, so they are not unregistered
  // from themselves.
  if (RltnIdx > 2 && FManagementLevel == tmlManaged) UnregisterInSystemTables(t->StdName());
  // Clearing the temporary mark keeps CloseRelation from routing this table back into DeleteTable.
  r->SetTemporary(false);
  // The exclusive lock goes with the table's files.
  int16_t result = TryCloseRelation(RltnIdx, true, true);
  // If the table could not be closed, nothing is deleted.
  if (result < 0) return result;
  for (const auto& f : files)
    if (fs->FileExists(f) && !fs->DeleteFile(f)) FServices.SetLastError(155, f);
  for (const auto& rt : relTables) {
    // A relation table is skipped when it neither exists as a file nor is open.
    if (!FileSystemFor(rt)->FileExists(rt) && FindRltnIdx(rt) == 0) continue;
    // Relation tables are deleted through the by-name overload with trfNone; any failure becomes
    // the result.
    const int16_t d = DeleteTable(rt, u"", trfNone, {});
    if (d < 0) result = d;
  }
  return result;
}

int16_t TTdbCatalog::RenameTable(const std::u16string& OldName, const std::u16string& NewName,
                                 const std::u16string& Key) {
  // The new name may belong to an entered table only if that table is a stored table that is no
  // longer active.
  if (const int16_t n = FindRltnIdx(NewName); n > 0) {
    TTdbBaseTable* nt = GetBaseTable(n);
    if (!nt || nt->Active()) return FServices.SetLastError(35, StdTableName(NewName));
  }
  int16_t idx = FindRltnIdx(OldName);
  const bool wasOpen = idx > 0;
  uint16_t rights = 15;
  std::u16string fileName = OldName;
  // An open, non-exclusive table is closed here and reopened below with rights 15 for the rename;
  // its former rights are kept for the reopen at the end.
  if (idx > 0) {
    TTdbBaseTable* t = GetBaseTable(idx);
    if (!t) return FServices.SetLastError(155, StdTableName(OldName));
    rights = t->Rights();
    fileName = t->FileName();
    if (!t->Exclusive()) {
      if (const int16_t r = TryCloseRelation(idx, true, true); r < 0) return r;
      idx = 0;
    }
  }
  if (idx == 0) {
    idx = OpenTable(fileName, Key, 15, true, false, false);
    // The table is renamed while open.
    if (idx < 0) return idx;
  }
  TTdbBaseTable* t = GetBaseTable(idx);
  const std::u16string oldFile = t->FileName();
  // The new file keeps the old file's directory and extension and takes only the bare new name:
  // "data/Orders.dat" and "x/Sales.tdbt" give "data/Sales.dat".
  const std::u16string newFile =
      DirOf(oldFile) + WithoutExt(NewName.substr(NameStart(NewName))) + ExtOf(oldFile);
  // Relation tables are renamed before their owner. Only open ones are renamed, and those whose
  // file name stays the same are skipped.
  for (int32_t i = 0; i < t->Columns().Count(); ++i) {
    const TTdbColumnDef* c = t->Columns()[i];
    if (c->ColumnType() != tctRelation) continue;
    const std::u16string from = RelationTableFileNameFor(oldFile, t->Level(), c->Name);
    const std::u16string to = RelationTableFileNameFor(newFile, t->Level(), c->Name);
    if (SameName(from, to)) continue;
    const int16_t ri = FindRltnIdx(from);
    TTdbBaseTable* rt = GetBaseTable(ri);
    if (!rt) continue;
    std::lock_guard<std::recursive_mutex> g(*FRelationListSync);
    // The rename runs under the list lock, so no unlock pass works on the table during it.
    if (const int16_t r = rt->Rename(to); r < 0) return r;
  }
  // Flushed first so that nothing is left to write under the old name.
  int16_t r = t->Flush();
  if (r >= 0) {
    std::lock_guard<std::recursive_mutex> g(*FRelationListSync);
    r = t->Rename(newFile);
  }
  if (r < 0) return r;
  // In a managed database the old rows are removed and new ones added for the renamed table.
  if (FManagementLevel == tmlManaged) {
    UnregisterInSystemTables(StdTableName(oldFile));
    RegisterInSystemTables(idx);
  }
  // The table is closed under its new name, and reopened with its former rights only if it was
  // open before the call.
  if (r = TryCloseRelation(idx, true, true); r < 0) return r;
  if (wasOpen) {
    r = OpenTable(newFile, Key, rights, true, false, false);
    if (r < 0) return r;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Creating tables

int16_t TTdbCatalog::CreateTable(const TTdbCreateTableArgs& Args) {
  // A level outside 1 to 6 becomes 6.
  const int16_t level = Args.Level >= 1 && Args.Level <= 6 ? Args.Level : int16_t(6);
  const std::u16string& path = Args.StoragePath;
  if (Args.ColumnDefs.Count() == 0)
    return FServices.SetLastError(117, {StdTableName(path), u"No columns"});
  const std::u16string ext = Lower(ExtOf(path));
  // Level 6 needs ".tdbt", lower levels ".dat" or ".rel"; no extension is also accepted. "t.dat"
  // at level 6 fails with 58.
  const bool extOk =
      ext.empty() || (level >= 6 ? ext == u".tdbt" : (ext == u".dat" || ext == u".rel"));
  if (!extOk) return FServices.SetLastError(58, path);
  const std::u16string bare = WithoutExt(path.substr(NameStart(path)));
  // Up to level 3 the bare name must be an identifier or start with '~'.
  if (bare.empty() || (level <= 3 && !IsIdentifier(bare) && bare[0] != u'~'))
    return FServices.SetLastError(173, bare);
  // A table of that name that is already open cannot be created again (35).
  if (FindRltnIdx(path) > 0) return FServices.SetLastError(35, StdTableName(path));
  // An index is a file beside the data file, and its name is read back from
  // the header: one that could not be read back is refused before any file.
  for (const auto& d : Args.IndexDefs)
    if (StoredIndexNameFault(d.Name, level)) return FServices.SetLastError(176, d.Name);
  // A collation name that fails to parse is refused with 138 before any file is written.
  try {
    ParseCollationName(Args.Collation);
  } catch (const ETdbEngine&) {
    return FServices.SetLastError(138, Args.Collation);
  }

  RefreshTableSession();
  auto t = std::make_unique<TTdbBaseTable>(FTableSession);
  t->SetLevel(level);
  t->SetCapacity(Args.Capacity);
  t->SetCollationName(Args.Collation);
  std::u16string file = path;
  // The default extension follows the level, and ".rel" is chosen only while this method is
  // creating a relation table.
  if (ext.empty()) file += level >= 6 ? u".tdbt" : (FCreatingRelTable ? u".rel" : u".dat");
  TdwFileSystem* fs = FileSystemFor(file);
  // When no file system serves the name, the result is 37.
  if (!fs) return FServices.SetLastError(37, file);
  t->SetFileSystem(fs);
  t->SetFileName(file);

  // Columns, at the table's level; Relation columns are remembered.
  struct RelColumn {
    std::u16string Name, Related, File;
  };
  std::vector<RelColumn> relColumns;
  bool hasRecordId = false;
  TTdbColumnDefs& cols = t->ColumnDefs();
  for (int32_t i = 0; i < Args.ColumnDefs.Count(); ++i) {
    // Columns are cloned, so the caller's definitions are not changed by the level set below.
    std::unique_ptr<TTdbColumnDef> c = Args.ColumnDefs[i]->Clone();
    c->SetTableLevel(level);
    if (c->ColumnType() == tctRecordId) hasRecordId = true;
    if (c->ColumnType() == tctRelation) {
      const auto* a = dynamic_cast<const TTdbAdlColumnDef*>(c.get());
      const std::u16string relFile = RelationTableFileNameFor(file, level, c->Name);
      // With BaseRelation set, a relation file that already exists is kept, not created again.
      const bool existing = Args.BaseRelation && FileSystemFor(relFile)->FileExists(relFile);
      if (!existing) {
        // At most 10 new relation tables per table; the 11th returns -73 without setting the last
        // error.
        if (relColumns.size() >= 10) return -73;
        relColumns.push_back({c->Name, a ? a->LinkedTable : u"", relFile});
      }
    }
    cols.Add(std::move(c));
  }

  // Definitions that must hold before anything is written.
  if (!relColumns.empty() && !hasRecordId) return FServices.SetLastError(64, StdTableName(file));
  // Key names must be unique, compared case-folded; unnamed keys are exempt.
  TTdbKeyDefs keys = Args.KeyDefs;
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (!keys[i].Name.empty() && SameName(keys[i].Name, keys[j].Name))
        return FServices.SetLastError(71, keys[i].Name);
  // From level 6 on a primary key's columns hold no null.
  for (const TTdbKeyDef& k : keys) {
    // The column list is split as SplitColumns does, and each named column that is nullable
    // becomes non-nullable; ColumnDefChanged follows each change.
    if (!k.Primary || level < 6) continue;
    size_t from = 0;
    while (from <= k.Columns.size()) {
      size_t to = k.Columns.find(u',', from);
      if (to == std::u16string::npos) to = k.Columns.size();
      std::u16string name = k.Columns.substr(from, to - from);
      while (!name.empty() && name.front() == u' ') name.erase(0, 1);
      while (!name.empty() && name.back() == u' ') name.pop_back();
      for (int32_t c = 0; c < cols.Count(); ++c)
        if (SameIdentifier(cols[c]->Name, name) && cols[c]->IsNullable()) {
          cols[c]->SetNullable(false, level);
          cols.ColumnDefChanged(c);
        }
      from = to + 1;
    }
  }
  // Unnamed checks are named by position, so the third check is called "Check3"; a given name
  // equal to a generated one fails with 71.
  TTdbCheckDefs checks = Args.CheckDefs;
  for (size_t i = 0; i < checks.size(); ++i)
    if (checks[i].Name.empty()) checks[i].Name = TdbFormat(u"Check%d", {int64_t(i + 1)});
  for (size_t i = 0; i < checks.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (SameName(checks[i].Name, checks[j].Name))
        return FServices.SetLastError(71, checks[i].Name);
  // Unnamed foreign keys get "FK" plus their position in the same way, for example "FK2".
  TTdbForeignKeyDefs fks = Args.ForeignKeyDefs;
  for (size_t i = 0; i < fks.size(); ++i)
    if (fks[i].Name.empty()) fks[i].Name = TdbFormat(u"FK%d", {int64_t(i + 1)});
  for (size_t i = 0; i < fks.size(); ++i) {
    for (size_t j = 0; j < i; ++j)
      if (SameName(fks[i].Name, fks[j].Name)) return FServices.SetLastError(71, fks[i].Name);
    // A foreign key's parent table must already be open in this catalog; otherwise the result is
    // 88.
    if (FindRltnIdx(fks[i].ParentTable) == 0) return FServices.SetLastError(88, fks[i].ParentTable);
  }

  // Encryption: the method given, else the database's.
  if (Args.EncryptionMethod != temDefault) {
    // An explicit method is mapped for the table's level. Otherwise the database's method comes
    // from sys_UserTables together with the catalog key, and an unmanaged database uses none.
    t->SetKey(InternalEncryptionMethod(Args.EncryptionMethod, level), Args.Key);
  } else {
    TTdbBaseTable* sys = FManagementLevel == tmlManaged ? GetBaseTable(1) : nullptr;
    t->SetKey(sys ? sys->Cryptor().EncryptionMethod() : emNone, GetKey());
  }

  // The new file is written with the adjusted keys, checks and foreign keys.
  int16_t r = t->NewFile(fs, checks, keys, fks);
  if (r < 0) return r;
  for (const auto& d : Args.IndexDefs) {
    // A failed index closes the table and returns -kTdbSilentReason; files already written remain.
    if (t->CreateIndex(d.Name, d.Specification, d.Unique, Args.Capacity) < 0) {
      t->Close();
      return -kTdbSilentReason;
    }
  }
  if (!Args.IndexDefs.empty()) r = t->WriteIndNames();
  // The new table is closed in any case; CreateTable never leaves it open.
  t->Close();
  if (r < 0) return r;

  CheckFiles(1);
  // Relation tables are created after their owner exists, one for each Relation column recorded
  // above.
  if (Args.RelFieldsMode != trfNone) {
    const std::u16string owner = StdTableName(file);
    for (const auto& rc : relColumns) {
      // A relation file that already exists is refused with 72.
      if (FileSystemFor(rc.File)->FileExists(rc.File)) return FServices.SetLastError(72, rc.File);
      // "@" or an empty target relates the table to itself.
      const std::u16string related = rc.Related == u"@" || rc.Related.empty() ? owner : rc.Related;
      TTdbCreateTableArgs rel;
      rel.StoragePath = rc.File;
      rel.Level = level;
      rel.RelFieldsMode = trfNone;
      rel.Capacity = Args.Capacity;
      rel.Key = Args.Key;
      rel.EncryptionMethod = Args.EncryptionMethod;
      // Each relation table has two Link columns: for owner "Orders" related to "Items" they are
      // "O-Orders" linked to Orders and "R-Items" linked to Items.
      for (const auto& [name, target] :
           {std::pair{u"O-" + owner, owner}, std::pair{u"R-" + related, related}}) {
        auto c = CreateColumnDef(name, TTdbDataType::GetDataType(tctLink, false, level), 0);
        if (auto* a = dynamic_cast<TTdbAdlColumnDef*>(c.get())) a->LinkedTable = target;
        rel.ColumnDefs.Add(std::move(c));
      }
      // The flag is set only around the nested call, so that call picks ".rel" for a file without
      // extension.
      FCreatingRelTable = true;
      r = CreateTable(rel);
      FCreatingRelTable = false;
      if (r < 0) return r;
    }
  }
  return 0;
}

int16_t TTdbCatalog::CreateAndOpenTempTable(const std::u16string& Name,
                                            const TTdbColumnDefs& Columns) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name is the private directory, or the temp path when there is none, then the name, "_"
    // and 8 random lowercase letters, for example "Sort_kqzxabcd".
    std::u16string file = FServices.FPrivateDir.empty() ? plat::TempPath() : FServices.FPrivateDir;
    file += Name + u"_";
    for (int i = 0; i < 8; ++i) file += static_cast<char16_t>(u'a' + plat::RandomBelow(26));
    TTdbCreateTableArgs a;
    a.StoragePath = file;
    a.ColumnDefs = Columns;
    a.Capacity = 1000000;
    a.Level = 6;
    a.EncryptionMethod = temNone;
    int16_t r = CreateTable(a);
    // Results 72, 35 and 3 lead to another try under a new name, up to 100 tries; any other
    // failure gives -60.
    if (r == -72 || r == -35 || r == -3) continue;
    if (r < 0) return -60;
    // Opened as an internal table with Force and fixed rights, then marked temporary so that
    // closing it deletes its files.
    const int16_t idx = OpenTable(file + u".tdbt", u"", 0x109, true, true, true);
    if (idx < 0) return -60;
    GetRelation(idx)->SetTemporary(true);
    return idx;
  }
  return -60;
}

// ---------------------------------------------------------------------------
// Transactions and locks

int16_t TTdbCatalog::BeginTransaction() {
  // Transactions do not nest; a second begin fails with 183.
  if (FServices.FIsolationLevel != tilNone) return FServices.SetLastError(183, TdbFmtArgs{});
  FServices.FIsolationLevel = tilReadCommited;
  SetInTransaction(true);
  return 0;
}

int16_t TTdbCatalog::EndTransaction(bool Commit) {
  // Ending without a transaction does nothing.
  if (FServices.FIsolationLevel == tilNone) return 0;
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i) {
    TTdbBaseTable* t = GetBaseTable(i);
    // Ending is refused with 170 while an active table holds a read lock or more than one write
    // lock.
    if (t && t->Active() && (t->ReadLockCount() > 0 || t->WriteLockCount() > 1))
      return FServices.SetLastError(170, t->StdName());
  }
  // The transaction is cleared before committing, so a failing commit still ends it.
  FServices.FIsolationLevel = tilNone;
  SetInTransaction(false);
  int16_t result = 0;
  // The first failing table stops the commit or undo of the tables after it.
  for (int16_t i = 1; i <= kTdbMaxRltnIdx && result >= 0; ++i) {
    TTdbBaseTable* t = GetBaseTable(i);
    if (!t || !t->Active()) continue;
    result = Commit ? t->CommitModifications() : t->UndoModifications();
  }
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i) {
    TTdbBaseTable* t = GetBaseTable(i);
    if (!t) continue;
    while (t->WriteLockCount() > 0) t->EndWrite();
  }
  return result;
}

int16_t TTdbCatalog::AcquireReadLocks(const std::vector<int16_t>& Indices) {
  // All or nothing: indices that are not stored tables are skipped.
  for (size_t k = 0; k < Indices.size(); ++k) {
    TTdbBaseTable* t = GetBaseTable(Indices[k]);
    if (!t) continue;
    if (const int16_t r = t->BeginRead(true); r < 0) {
      // Only the locks taken before the failing index are released; ReleaseReadLocks skips the
      // non-table indices in that prefix in the same way.
      ReleaseReadLocks(std::vector<int16_t>(Indices.begin(), Indices.begin() + long(k)));
      return r;
    }
  }
  return 0;
}

int16_t TTdbCatalog::AcquireWriteLocks(const std::vector<int16_t>& Indices) {
  for (size_t k = 0; k < Indices.size(); ++k) {
    TTdbBaseTable* t = GetBaseTable(Indices[k]);
    if (!t) continue;
    if (const int16_t r = t->BeginWrite(true); r < 0) {
      // Same rule as for read locks: the indices before the failing one are released.
      ReleaseWriteLocks(std::vector<int16_t>(Indices.begin(), Indices.begin() + long(k)));
      return r;
    }
  }
  return 0;
}

void TTdbCatalog::ReleaseReadLocks(const std::vector<int16_t>& Indices) {
  for (int16_t i : Indices)
    if (TTdbBaseTable* t = GetBaseTable(i)) t->EndRead();
}

void TTdbCatalog::ReleaseWriteLocks(const std::vector<int16_t>& Indices) {
  for (int16_t i : Indices)
    if (TTdbBaseTable* t = GetBaseTable(i)) t->EndWrite();
}

bool TTdbCatalog::RegisterModifications() {
  bool any = false;
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i) {
    TTdbBaseTable* t = GetBaseTable(i);
    // Every active table is asked to notice changes; the result is true if any reported one.
    if (t && t->Active() && t->NoticeChanges()) any = true;
  }
  return any;
}

void TTdbCatalog::UnlockPass() {
  // Runs on the unlock thread under the list lock, so tables cannot be entered, freed, renamed or
  // closed during a pass.
  std::lock_guard<std::recursive_mutex> g(*FRelationListSync);
  const uint32_t ticks = plat::TickCount();
  for (int16_t i = 1; i <= kTdbMaxRltnIdx; ++i) {
    // Only tables fully set up by OpenTable and not yet closing take part.
    TTdbBaseTable* t = FUnlockable.test(static_cast<size_t>(i)) ? GetBaseTable(i) : nullptr;
    if (!t) continue;
    try {
      t->CheckUnlock(ticks);
    } catch (...) {  // NOLINT: one table's failed release must not stop the others
    }
  }
}

// ---------------------------------------------------------------------------
// Whole database

int16_t TTdbCatalog::CompressDatabase() {
  // Only a single-file database is compressed; other types return 0.
  if (FServices.FDataBaseType != dbtSingleFile) return 0;
  auto* box = dynamic_cast<TdwCompoundFileIntf*>(FServices.FDataFileSystem);
  if (box == nullptr) {
    // A single-file database whose file system is not a compound file gives 3 and -100.
    FServices.SetLastError(3, u"");
    return -100;
  }
  // A table still open keeps its files open, and the container refuses.
  CloseUnneededTables(false, true);
  // Engine errors keep their own message; any other exception is reported as 3 on the container's
  // file name; both return -100.
  try {
    box->Compress();
  } catch (const ETdbEngine& e) {
    FServices.SetLastError(e);
    return -100;
  } catch (const Exception&) {
    FServices.SetLastError(3, box->FileName());
    return -100;
  }
  return 0;
}

int16_t TTdbCatalog::BackupDatabase(TTdbDatabaseType DatabaseType, const std::u16string& Path) {
  // An unmanaged database opens every table first, so the backup covers all table files.
  if (FManagementLevel == tmlUnmanaged) OpenAllTables();
  std::vector<int16_t> locked;
  // Every open table has its default accessor: the accessor set's tables.
  for (int16_t i : OpenIndices()) {
    TTdbBaseTable* t = GetBaseTable(i);
    if (!t || !t->Active()) continue;
    // If one lock fails, those already taken are released and the call throws.
    if (const int16_t r = t->BeginRead(true); r < 0) {
      ReleaseReadLocks(locked);
      throw ETdbEngine(kTdbSilentReason);
    }
    locked.push_back(i);
  }
  int16_t result = 0;
  TdwOSFileSystem os;
  TdwFileSystem* dst = &os;
  std::unique_ptr<TdwCompoundFileIntf> container;
  std::u16string target;
  if (DatabaseType == dbtSingleFile) {
    // A new container: the files go into its root.
    std::u16string name = Path;
    const size_t start = NameStart(name);
    // ".tdbd" is added when the name part has no dot, so "bk/db" becomes "bk/db.tdbd".
    if (name.find(u'.', start) == std::u16string::npos) name += u".tdbd";
    // An existing file or folder is refused with 72; otherwise the parent path is created first.
    if (os.FileExists(name) || os.DirectoryExists(name)) {
      result = FServices.SetLastError(72, name);
    } else if (start > 0 && !os.ForcePath(name.substr(0, start))) {
      result = FServices.SetLastError(3, name);
    } else {
      try {
        container = std::make_unique<TdwCompoundFileIntf>(name, false, true);
        // The new container is opened without shared access, created and then opened for writing.
        container->SetSharedAccess(false);
        container->NewFile();
        container->Open();
        dst = container.get();
      } catch (const Exception&) {
        result = FServices.SetLastError(3, name);
      }
    }
  } else {
    // A target folder must not exist yet; it is created, and a separator is added so file names
    // can be appended to it.
    if (os.DirectoryExists(Path)) {
      result = FServices.SetLastError(72, Path);
    } else if (!os.ForcePath(Path)) {
      result = FServices.SetLastError(3, Path);
    }
    target = Path + (Path.empty() || IsDelimiter(Path.back())
                         ? std::u16string()
                         : std::u16string(1, plat::PathSeparator()));
  }
  // One 1 MiB buffer is reused for every copy.
  std::vector<uint8_t> chunk(1 << 20);
  for (int16_t i : locked) {
    if (result < 0) break;
    TTdbBaseTable* t = GetBaseTable(i);
    // Temporary tables are not backed up.
    if (!t || RelTemporary(t)) continue;
    // Flushed first, so the files hold everything written before the backup.
    t->Flush();
    TdwFileSystem* fs = FileSystemFor(t->FileName());
    std::vector<std::u16string> files;
    t->GetFileNames(files);
    for (const auto& f : files) {
      if (!fs->FileExists(f)) continue;
      const int32_t in = fs->OpenFile(f, kOpenRead | kShareDenyNone);
      if (!TdwFileSystem::IsValidHandle(in)) {
        result = FServices.SetLastError(2, f);
        break;
      }
      // Only the file's name part is kept and placed under the target.
      const std::u16string to = target + f.substr(NameStart(f));
      const int32_t out = dst->CreateFile(to);
      if (!TdwFileSystem::IsValidHandle(out)) {
        fs->CloseFile(in);
        result = FServices.SetLastError(3, to);
        break;
      }
      try {
        const int64_t size = fs->GetFileSize(in);
        for (int64_t pos = 0; pos < size;) {
          // Copies in pieces of at most 1 MiB: a file of 2.5 MiB goes as 1, 1 and 0.5 MiB.
          const int32_t n = static_cast<int32_t>(std::min<int64_t>(size - pos, 1 << 20));
          if (fs->FileRead(in, pos, chunk.data(), n) != n ||
              dst->FileWrite(out, pos, chunk.data(), n) != n) {
            result = FServices.SetLastError(3, to);
            break;
          }
          pos += n;
        }
      } catch (const std::exception&) {
        result = FServices.SetLastError(3, to);
      }
      fs->CloseFile(in);
      dst->CloseFile(out);
      if (result < 0) break;
    }
  }
  // The container is closed even after a failure; a close error becomes the result only when all
  // else succeeded.
  if (container) {
    try {
      container->Close();
    } catch (const Exception&) {
      if (result == 0) result = FServices.SetLastError(3, container->FileName());
    }
  }
  // Every read lock taken at the start is released before returning, on success or failure.
  ReleaseReadLocks(locked);
  return result;
}

int16_t TTdbCatalog::CheckTable(int16_t RltnIdx, std::vector<TTdbCheckFinding>& Findings) {
  TTdbBaseTable* t = GetBaseTable(RltnIdx);
  // Only stored tables can be checked; anything else gives 155.
  if (!t) return FServices.SetLastError(155, u"");
  return t->Check(Findings);
}

TTdbDatabaseInfo TTdbCatalog::GetDbInfo() const {
  TTdbDatabaseInfo info;
  info.ManagementLevel = FManagementLevel;
  // The encryption method is filled in only for a managed database, from sys_UserTables at index
  // 1.
  if (FManagementLevel == tmlManaged) {
    if (TTdbBaseTable* t = GetBaseTable(1))
      info.EncryptionMethod = EncryptionMethodToByte(t->Cryptor().EncryptionMethod());
  }
  return info;
}

int16_t TTdbCatalog::DeleteAllTables() {
  OpenAllTables();
  // The pass limit is the number of relations entered after opening every table.
  const size_t opened = FLegalFiles.count();
  int16_t result = 0;
  // Each pass goes from the highest index down and deletes every relation still entered, so tables
  // kept in use by others go in a later pass. The result is that of the last deletion tried.
  for (size_t pass = 0; pass < opened && FLegalFiles.any(); ++pass)
    for (int16_t i = kTdbMaxRltnIdx; i >= 1; --i)
      if (GetRelation(i)) result = DeleteTable(i, trfAll, {});
  return result;
}

// ---------------------------------------------------------------------------
// System tables of a managed database

void TTdbCatalog::CreateSystemTables(TTdbEncryptionMethod EncryptionMethod,
                                     const std::u16string& Key) {
  // Both system tables use text columns of fixed length made by this helper.
  auto text = [](const char16_t* Name, int32_t Length) {
    return CreateStringColumnDef(Name, tctString, Length, false, u"", 6, 0);
  };
  TTdbCreateTableArgs tables;
  tables.StoragePath = u"sys_UserTables";
  tables.Capacity = 1000;
  tables.Key = Key;
  tables.EncryptionMethod = EncryptionMethod;
  tables.ColumnDefs.Add(text(u"Name", 255));
  tables.ColumnDefs.Add(text(u"FileName", 255));
  tables.ColumnDefs.Add(text(u"Key", 255));
  // Any failure throws with the silent reason instead of returning a code.
  if (CreateTable(tables) < 0) throw ETdbEngine(kTdbSilentReason);
  // The columns table copies the key and encryption settings of the tables table.
  TTdbCreateTableArgs columns = tables;
  columns.StoragePath = u"sys_UserColumns";
  columns.Capacity = 10000;
  columns.ColumnDefs.Clear();
  for (const char16_t* n :
       {u"Table", u"Name", u"DataType", u"Param", u"SelectOfLink", u"RangeOrFormula", u"Default"})
    columns.ColumnDefs.Add(text(n, 255));
  if (CreateTable(columns) < 0) throw ETdbEngine(kTdbSilentReason);
}

void TTdbCatalog::RegisterInSystemTables(int16_t RltnIdx) {
  TTdbBaseTable* t = GetBaseTable(RltnIdx);
  TTdbBaseTable* tables = GetBaseTable(1);
  TTdbBaseTable* columns = GetBaseTable(2);
  // Needs the table and both system tables at indices 1 and 2; system tables themselves are never
  // registered.
  if (!t || !tables || !columns || IsSystemName(t->StdName())) return;
  std::vector<std::u16string> names;
  GetTableNames(names);
  // A name already listed in sys_UserTables is not registered again.
  for (const auto& n : names)
    if (SameName(n, t->StdName())) return;
  auto put = [](TTdbBaseTable& T, const std::vector<std::u16string>& Values) {
    std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
    T.InitRecord(rec.data(), false);
    // Values are written in column order; columns without a value keep their initial content.
    for (size_t i = 0; i < Values.size() && i < size_t(T.Columns().Count()); ++i) {
      TTdbDataValue v;
      const TTdbColumnDef* c = T.Columns()[int32_t(i)];
      c->SetReference(v, rec.data());
      c->DataType->SetWideString(v, Values[i]);
    }
    // Each value becomes one record appended to the given system table.
    T.AppendRecord(rec.data());
  };
  // One row per table, holding its standard name, file name and key.
  put(*tables, {t->StdName(), t->FileName(), t->Cryptor().Key()});
  for (int32_t i = 0; i < t->Columns().Count(); ++i) {
    const TTdbColumnDef* c = t->Columns()[i];
    // One row per column, holding the table, the column name and the type code as decimal text.
    put(*columns, {t->StdName(), c->Name, TdbFormat(u"%d", {int64_t(c->ColumnType())})});
  }
}

void TTdbCatalog::UnregisterInSystemTables(const std::u16string& StdName) {
  for (int16_t sys : {int16_t(1), int16_t(2)}) {
    TTdbBaseTable* t = GetBaseTable(sys);
    // A missing or column-less system table is skipped.
    if (!t || t->Columns().Count() == 0) continue;
    std::vector<uint8_t> rec(static_cast<size_t>(t->RecordSize()));
    const TTdbColumnDef* c = t->Columns()[0];
    // Goes from the last record back, since deleting moves the last record into the gap; every row
    // whose first column names the table is removed.
    for (int32_t i = t->RecordCount(); i >= 1; --i) {
      if (t->ReadRecord(i, rec.data()) < 0) continue;
      TTdbDataValue v;
      c->SetReference(v, const_cast<uint8_t*>(rec.data()));
      if (SameName(c->DataType->GetWideString(v), StdName)) t->DeleteRecord(i);
    }
  }
}

}  // namespace tdb
