/*
 * Gives a table its files and keeps them consistent. Helpers derive the data, memo, blob, index,
 * full-text and relation file names from the data file name and level. Open and Setup bring the
 * files up in a fixed order: journal recovery, lock file, read lock, data file (heap first, B+
 * when the heap file refuses the magic), memo and blob, then listed and system indexes and the
 * redo log. Each record change runs through Guarded, takes its upgrade and write locks through
 * HeldLocks, logs to the redo log, stores memo and blob values, stages full-text words, updates
 * index files and the data file, then notifies. Where the data file can delete, record numbers are
 * record ids and a changed id moves the record; otherwise records are numbered 1 to count and a
 * deletion moves the last record into the gap.
 */
#include "engine/table/TdbBaseTable.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "engine/index/TdbIndexKeys.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/table/TdbBPlusDataFile.h"
#include "engine/table/TdbHeapDataFile.h"
#include "engine/table/TdbPageJournal.h"
#include "engine/types/TdbData.h"
#include "platform/Clock.h"

namespace tdb {

namespace {

// Both slash kinds separate path parts, whichever the platform, so names from either convention
// split the same way.
bool IsSep(char16_t C) { return C == u'/' || C == u'\\'; }

// Scans from the end and returns the index just after the last separator, or 0 when there is none:
// for u"a/b.dat" that is 2, for u"b.dat" 0.
size_t NameStart(const std::u16string& P) {
  for (size_t i = P.size(); i > 0; --i)
    if (IsSep(P[i - 1])) return i;
  return 0;
}

// Position of the extension's dot in the file name part, npos when none.
size_t ExtPos(const std::u16string& P) {
  const size_t start = NameStart(P);
  const size_t dot = P.rfind(u'.');
  // A dot before the name start belongs to a directory and is no extension: for u"d.x/t" the last
  // dot is at 1 and the name starts at 4, so the result is npos.
  return dot == std::u16string::npos || dot < start ? std::u16string::npos : dot;
}

// The extension keeps its dot (u".dat"), so callers compare against dotted literals; a name
// without one gives an empty string.
std::u16string Ext(const std::u16string& P) {
  const size_t d = ExtPos(P);
  return d == std::u16string::npos ? std::u16string() : P.substr(d);
}

std::u16string WithoutExt(const std::u16string& P) {
  const size_t d = ExtPos(P);
  return d == std::u16string::npos ? P : P.substr(0, d);
}

// Keeps the trailing separator, so Dir plus a bare name is a full path: u"a/b.dat" gives u"a/", a
// bare name gives an empty string.
std::u16string Dir(const std::u16string& P) { return P.substr(0, NameStart(P)); }

// Folds only ASCII A to Z, so SameText is case-insensitive for ASCII letters alone; any other
// character is compared as it stands.
std::u16string Lower(std::u16string S) {
  for (auto& c : S)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return S;
}

bool SameText(const std::u16string& A, const std::u16string& B) { return Lower(A) == Lower(B); }

// Left-pads the decimal digits with zeros up to Width and never cuts: Num(7, 3) is u"007",
// Num(1234, 3) stays u"1234".
std::u16string Num(int32_t N, int Width) {
  std::u16string s;
  const std::string d = std::to_string(N);
  for (int i = static_cast<int>(d.size()); i < Width; ++i) s += u'0';
  for (char c : d) s += static_cast<char16_t>(c);
  return s;
}

}  // namespace

// Levels up to 3 have 15 index slots, later levels kTdbMaxIndexSlots; OpenTableFiles sizes
// FIndexFiles and FSystemSpecs by this.
int16_t MaxIndexSlots(int16_t Level) { return Level <= 3 ? 15 : kTdbMaxIndexSlots; }

std::u16string FindDataFileName(TdwFileSystem& FileSystem, const std::u16string& Name,
                                TTdbNameUse Use, int16_t Level, bool IsRelTable) {
  // A name that already carries an extension is used unchanged, whatever Use asks for.
  if (ExtPos(Name) != std::u16string::npos) return Name;
  switch (Use) {
    case TTdbNameUse::Open:
      // Opening prefers an existing .dat file and otherwise returns the .tdbt name without
      // checking it exists; OpenTableFiles checks existence afterwards.
      if (FileSystem.FileExists(Name + u".dat")) return Name + u".dat";
      return Name + u".tdbt";
    case TTdbNameUse::Exists:
      if (FileSystem.FileExists(Name + u".tdbt")) return Name + u".tdbt";
      return Name + u".dat";
    case TTdbNameUse::Create:
      break;
  }
  // Creation decides by level alone from 6 upward, so a level-6 relation table is a .tdbt file
  // too; below that IsRelTable picks .rel over .dat.
  if (Level >= 6) return Name + u".tdbt";
  return Name + (IsRelTable ? u".rel" : u".dat");
}

// Swaps the data file's extension for the memo extension of Level, so the memo file sits beside
// the data file under the same base name.
std::u16string MemoFileNameFor(const std::u16string& DataFileName, int16_t Level) {
  return WithoutExt(DataFileName) + TTdbMemoFile::FileExtension(Level);
}

std::u16string BlobFileNameFor(const std::u16string& DataFileName, int16_t Level) {
  return WithoutExt(DataFileName) + TTdbBlobFile::FileExtension(Level);
}

std::u16string IndexFileNameFor(const std::u16string& DataFileName, int16_t Level,
                                const std::u16string& IndexName) {
  const std::u16string base = WithoutExt(DataFileName);
  // From level 4 an index file is the data file's base name, "!" and the index name; level 6 uses
  // .tdbi, levels 4 and 5 .ind.
  if (Level >= 6) return base + u"!" + IndexName + u".tdbi";
  if (Level >= 4) return base + u"!" + IndexName + u".ind";
  // Up to level 3 an index file is named by the index itself in the data file's directory; a name
  // without extension gets .ind, or .$$i when the table's own name starts with '~' (u"d/~t.dat"
  // with u"x" gives u"d/x.$$i").
  std::u16string name = Dir(DataFileName) + IndexName;
  if (ExtPos(IndexName) == std::u16string::npos) {
    const std::u16string n = base.substr(NameStart(base));
    name += !n.empty() && n[0] == u'~' ? u".$$i" : u".ind";
  }
  return name;
}

std::u16string FullTextFileNameFor(const std::u16string& DataFileName, int16_t Level,
                                   const std::u16string& IndexName) {
  return WithoutExt(DataFileName) + u"!" + IndexName + (Level >= 6 ? u".tdbf" : u".ift");
}

std::u16string RelationTableFileNameFor(const std::u16string& DataFileName, int16_t Level,
                                        const std::u16string& Column) {
  // The u"!rel_" part is what OpenTableFiles and RedoLogNameOfDataFile look for to tell a level-6
  // relation table from another .tdbt table.
  if (Level >= 6) return WithoutExt(DataFileName) + u"!rel_" + Column + u".tdbt";
  return Dir(DataFileName) + Column + u".rel";
}

std::u16string StdTableName(const std::u16string& DataFileName) {
  // Drops the directory, and the extension only when it is .dat or .tdbt in any case: u"d/T.DAT"
  // gives u"T", u"d/T.rel" stays u"T.rel".
  std::u16string n = DataFileName.substr(NameStart(DataFileName));
  const std::u16string e = Lower(Ext(n));
  if (e == u".dat" || e == u".tdbt") n = WithoutExt(n);
  return n;
}

// ---------------------------------------------------------------------------

TTdbBaseTable::TTdbBaseTable(TTdbTableSession& Session) : FSession(Session) {}

TTdbBaseTable::~TTdbBaseTable() {
  try {
    // Close goes through CloseTableFiles, which can throw from file and lock calls; the catch
    // keeps the exception out of the destructor.
    Close();
  } catch (...) {  // NOLINT: a destructor must not throw; Close reports nothing more
  }
}

// Sets the cryptor that OpenTableFiles hands to the data file and NewFile passes when the method
// is not emNone; CloseTableFiles resets it, so a key has to be set again before each open.
void TTdbBaseTable::SetKey(TdwEncryptionMethod Method, const std::u16string& Key) {
  FCryptor.SetEncryptionMethod(Method);
  FCryptor.SetKey(Key);
}

int16_t TTdbBaseTable::Fail(int16_t Reason, const std::u16string& Argument) {
  // With a last-error record, its SetLastError both records the reason and gives the return value;
  // without one the result is minus the reason. Callers return this directly, so failures reach
  // them as negative numbers.
  if (FSession.LastError) return FSession.LastError->SetLastError(Reason, Argument);
  return static_cast<int16_t>(-Reason);
}

int16_t TTdbBaseTable::Fail(const ETdbEngine& E) {
  if (FSession.LastError) return FSession.LastError->SetLastError(E);
  return static_cast<int16_t>(-E.FCode);
}

std::u16string TTdbBaseTable::PhysicalDirectory() const { return Dir(FFileName); }

// The lock file login in OpenTableFiles names the table by this extension-less path.
std::u16string TTdbBaseTable::LockBaseName() const { return WithoutExt(FFileName); }

int32_t TTdbBaseTable::RecordCount() { return FDataFile ? FDataFile->RecordCount() : 0; }
int32_t TTdbBaseTable::RecordSize() { return FDataFile ? FDataFile->RecordSize() : 0; }

// Takes a read lock around the read. MayBeRecordNo filters numbers the data file cannot hold
// before it is asked, and EndRead runs on both outcomes once BeginRead has succeeded.
int16_t TTdbBaseTable::ReadRecord(int32_t RecNo, uint8_t* Buffer) {
  if (!FDataFile) return Fail(37, FFileName);
  if (int16_t r = BeginRead(true); r < 0) return r;
  int16_t r = !MayBeRecordNo(RecNo) ? Fail(19, u"") : FDataFile->ReadRecord(RecNo, Buffer);
  EndRead();
  return r;
}

int32_t TTdbBaseTable::NextRecordNo(int32_t RecNo) {
  return FDataFile ? FDataFile->GetNextRecordNo(RecNo) : -19;
}

// Where the data file can delete, ids have gaps, so any positive number may be a record; otherwise
// only 1 to count is valid: with 10 heap records, 11 is refused here.
bool TTdbBaseTable::MayBeRecordNo(int32_t RecNo) {
  if (RecNo < 1 || !FDataFile) return false;
  return FDataFile->CanDelete() || RecNo <= FDataFile->RecordCount();
}

// A heap record's number is the next one after the count; a B+ record's number is the id in its
// own buffer, which can still be 0 or negative for a record that has no id yet (DoAppendRecord
// checks for that).
int32_t TTdbBaseTable::AppendedRecordNo(const uint8_t* Buffer) {
  if (!FDataFile->CanDelete()) return FDataFile->RecordCount() + 1;
  return ReadLEI32(Buffer + FDataFile->RecordIdPosition());
}

std::vector<int32_t> TTdbBaseTable::RecordNumbers() {
  std::vector<int32_t> nos;
  if (!FDataFile) return nos;
  const int32_t count = FDataFile->RecordCount();
  // A negative count from the data file reserves nothing rather than a huge size.
  nos.reserve(static_cast<size_t>(std::max(count, 0)));
  if (!FDataFile->CanDelete()) {
    // Heap records have no gaps, so the numbers are simply 1 to count without reading the file.
    for (int32_t no = 1; no <= count; ++no) nos.push_back(no);
    return nos;
  }
  // Ascending by construction; a damaged file that repeats itself is cut at
  // the count.
  for (int32_t no = FDataFile->GetFirstRecordNo();
       no > 0 && static_cast<int32_t>(nos.size()) < count; no = FDataFile->GetNextRecordNo(no))
    nos.push_back(no);
  return nos;
}

// ---------------------------------------------------------------------------
// Opening and closing

int16_t TTdbBaseTable::Open(bool Force) {
  // Closing first means reopening an open table drops its previous files and locks rather than
  // leaking them.
  Close();
  const int16_t r = OpenTableFiles(Force);
  if (r < 0) {
    // OpenTableFiles can fail half-way; CloseTableFiles takes back whatever it opened or locked.
    CloseTableFiles();
    return r;
  }
  // Set again because OpenTableFiles can have given FFileName an extension it lacked.
  FStdName = StdTableName(FFileName);
  // Linked tables are named as standard names, whatever path or extension
  // the definition stored.
  for (int32_t i = 0; i < FColumnDefs.Count(); ++i)
    if (auto* a = dynamic_cast<TTdbAdlColumnDef*>(FColumnDefs[i]); a && !a->LinkedTable.empty())
      a->LinkedTable = StdTableName(a->LinkedTable);
  return 0;
}

// Reads the first record and checks that its values are possible: string lengths within the type's
// maximum, enum values not above the item count, ids, links, times and dates not negative. An
// empty table passes; an unreadable first record, a column outside the record or an exception
// fails.
bool TTdbBaseTable::CheckKeyPlausible() {
  if (FDataFile->RecordCount() < 1) return true;
  std::vector<uint8_t> rec(FDataFile->RecordSize());
  const int32_t first = FDataFile->GetFirstRecordNo();
  if (first < 1 || FDataFile->ReadRecord(first, rec.data()) < 0) return false;
  try {
    for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
      const TTdbColumnDef& c = *FColumnDefs[i];
      if (c.Position < 0 || c.Position + c.Size > static_cast<int32_t>(rec.size())) return false;
      TTdbDataValue v;
      c.SetReference(v, rec.data());
      switch (c.ColumnType()) {
        case tctString:
        case tctWideString: {
          auto* t = static_cast<const TTdbStringType*>(c.DataType);
          // The presence byte leads only at level 6; the type knows where its value starts.
          const uint8_t* p = t->ValuePart(rec.data() + c.Position);
          // A one-byte prefix holds the length itself; otherwise the length is a little-endian
          // 16-bit word.
          const int32_t len = t->PrefixSize() == 1 ? p[0] : ReadLE16(p);
          if (len > t->FMaxLength) return false;
          break;
        }
        case tctEnum: {
          auto* t = static_cast<const TTdbEnumType*>(c.DataType);
          if (!t->IsNull(v) && t->GetInteger(v) > static_cast<int64_t>(t->FEnumItems.size()))
            return false;
          break;
        }
        case tctRecordId:
        case tctLink:
          if (!c.DataType->IsNull(v) && c.DataType->GetInteger(v) < 0) return false;
          break;
        case tctTime:
          if (!c.DataType->IsNull(v) && c.DataType->GetTime(v) < 0) return false;
          break;
        case tctDateTime:
          if (!c.DataType->IsNull(v)) {
            const TTdbTimeStamp s = c.DataType->GetTimeStamp(v);
            if (s.Date < 0 || s.Time < 0) return false;
          }
          break;
        default:
          break;
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

int16_t TTdbBaseTable::OpenTableFiles(bool Force) {
  if (!FFileSystem) return Fail(37, FFileName);
  // Resolves the extension with Open rules; as that can return a .tdbt name that does not exist,
  // existence is checked right after.
  FFileName = FindDataFileName(*FFileSystem, FFileName, TTdbNameUse::Open);
  FStdName = StdTableName(FFileName);
  if (!FFileSystem->FileExists(FFileName)) return Fail(37, FFileName);
  // The level class is chosen from the extension before the file is read: the login below passes 6
  // for .tdbt and 2 otherwise.
  const bool tdbt = SameText(Ext(FFileName), u".tdbt");
  const bool relExt = SameText(Ext(FFileName), u".rel");

  // 1. pages a dead writer left half written go back to what they were. With
  // a lock file that happens under the write lock, when a lock is first taken
  // (RequestLock); with exclusive rights nobody else writes.
  if (!ReadOnly() && (FRights & kTdbRightExclusive)) {
    // Recovery runs here only for a writable exclusive open; a failure stops the open before any
    // lock file is made.
    if (const int16_t r = FPager.RecoverJournalNow(); r < 0) return r;
  }

  // 2. the lock file
  if (!(FRights & (kTdbRightExclusive | kTdbRightSharedReadOnly))) {
    // A shared open needs a connection id for the lock file; without one it fails with 107.
    if (FSession.ConnectionId == 0) return Fail(107, u"");
    std::u16string name = FSession.SessionName;
    // An unnamed session logs in under "Conn" followed by 1 plus a value from
    // plat::RandomBelow(999).
    if (name.empty()) {
      const std::string n = "Conn" + std::to_string(1 + plat::RandomBelow(999));
      name.assign(n.begin(), n.end());
    }
    try {
      FLockFile = std::make_unique<TTdbLockFile>(LockFS(), FSession.ConnectionId, name);
      FLockFile->SetWaitLimit(FSession.LockingTimeout);
      // The read lock that opening takes first comes with the login.
      FLockFile->LogIn(LockBaseName(), tdbt ? 6 : 2, relExt, tltRead);
      // The pager locks through the lock file only once the login has succeeded.
      FPager.SetLockFile(FLockFile.get());
    } catch (const ETdbEngine& e) {
      // On a failed login the pager is detached before the lock file is destroyed, so it keeps no
      // dangling pointer; reason 3 from the login is reported as 115 with the data file name.
      FPager.SetLockFile(nullptr);
      FLockFile.reset();
      if (e.FCode == 3) return Fail(115, FFileName);
      return Fail(e);
    }
  }

  // Records whether the read lock was taken, so the catch blocks release locks only when there is
  // one to release.
  bool readLocked = false;
  try {
    // 3. read lock, data file
    if (const int16_t r = FPager.AdoptLock(); r < 0) return r;
    if (const int16_t r = BeginRead(true); r < 0) return r;
    readLocked = true;
    // The heap data file is tried first; its Open raising 124 is what lets the B+ file be tried.
    FDataFile = std::make_unique<TTdbHeapDataFile>(FSession.LastError, PageFS(), FFileName,
                                                   FSession.ClientHdl);
    // Open fills the column list, so it is cleared before each attempt and the B+ attempt does not
    // add to what a failed heap attempt left.
    FColumnDefs.Clear();
    try {
      // A count lowered at open is written back only with exclusive rights;
      // a shared session saves it with its next change, under the write lock.
      FDataFile->Open(ReadOnly(), Exclusive(), &FCryptor, FCapacity, FCollationName, FTypes,
                      FColumnDefs, FChecks, FKeyDefs, FForeignKeyDefs);
    } catch (const ETdbEngine& e) {
      // No heap data file's magic: a B+ data file says so by its own. Asked
      // only then, as every open of the file costs the user's path.
      if (e.FCode != 124) throw;
      // Closed first: an exclusive opening keeps others, the probe too, out.
      FDataFile->Close();
      // A file that is no B+ file either keeps the heap file's 124 error, which the outer catch
      // turns into the result.
      if (!IsBPlusDataFile(*FFileSystem, FFileName)) throw;
      FDataFile = std::make_unique<TTdbBPlusDataFile>(FSession.LastError, PageFS(), FFileName,
                                                      FSession.ClientHdl);
      FColumnDefs.Clear();
      FDataFile->Open(ReadOnly(), Exclusive(), &FCryptor, FCapacity, FCollationName, FTypes,
                      FColumnDefs, FChecks, FKeyDefs, FForeignKeyDefs);
    }
    // The level is taken from the data file itself, not from the extension guessed above.
    FLevel = FDataFile->Version();
    // 5.
    FIsRelFile = FLevel <= 5 ? relExt : FFileName.find(u"!rel_") != std::u16string::npos;
    // Called once the definition is read and before the buffers are sized, so everything built
    // from the columns sees the file's columns.
    ColumnsChanged();
    // Both working buffers are sized to the record just read; ReplaceRaw reads old records into
    // FWorkBuffer.
    FRecBuffer.assign(FDataFile->RecordSize(), 0);
    FWorkBuffer.assign(FDataFile->RecordSize(), 0);
    // 7. a wrong key whose header checks pass shows in the first record
    if (!CheckKeyPlausible()) throw ETdbEngine(38, u"");
    // 8. memo and blob files
    bool hasMemo = false, hasBlob = false;
    // tctMemo needs the memo file; tctBlob and tctWideMemo share the blob file, as in ValueFile.
    for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
      const int16_t t = FColumnDefs[i]->ColumnType();
      if (t == tctMemo) hasMemo = true;
      if (t == tctBlob || t == tctWideMemo) hasBlob = true;
    }
    if (hasMemo) {
      FMemo = std::make_unique<TTdbMemoFile>(PageFS(), MemoFileNameFor(FFileName, FLevel), FLevel,
                                             FCryptor.Encryption(), FSession.ClientHdl);
      // With Force the table opens without its memo file (FMemo stays empty); otherwise it fails
      // with 31 and the memo file's name.
      if (FMemo->Open(ReadOnly(), Exclusive()) < 0) {
        const std::u16string n = FMemo->FileName();
        FMemo.reset();
        if (!Force) throw ETdbEngine(31, n);
      }
    }
    if (hasBlob) {
      FBlob = std::make_unique<TTdbBlobFile>(PageFS(), BlobFileNameFor(FFileName, FLevel), FLevel,
                                             FCryptor.Encryption(), FSession.BlobBlockSize,
                                             FSession.ClientHdl);
      if (FBlob->Open(ReadOnly(), Exclusive()) < 0) {
        FBlob.reset();
        // Without Force a missing blob file also closes the memo file already opened, and fails
        // with 111 and the standard name.
        if (!Force) {
          if (FMemo) FMemo->Close();
          FMemo.reset();
          throw ETdbEngine(111, FStdName);
        }
      }
    }
    // 9.
    EndRead();
    // A table that is opened holds no lock; each later operation takes its own.
    FPager.Release(tltNone);
  } catch (const ETdbEngine& e) {
    if (readLocked) {
      // Locks are forgotten before the release, the same order CloseTableFiles uses.
      FPager.ForgetLocks();
      FPager.Release(tltNone);
    }
    return Fail(e);
  } catch (const std::exception&) {
    if (readLocked) {
      FPager.ForgetLocks();
      FPager.Release(tltNone);
    }
    return Fail(1, FFileName);
  }
  // Slots are made only on success, all empty; Setup fills them from the stored names and the key
  // definitions.
  FIndexFiles.clear();
  FIndexFiles.resize(static_cast<size_t>(MaxIndexSlots(FLevel)));
  FSystemSpecs.assign(FIndexFiles.size(), std::u16string());
  return 0;
}

int16_t TTdbBaseTable::Setup(bool Force) {
  // Setup needs the files that Open opened.
  if (!Active()) return Fail(37, FFileName);
  // listed user and temporary indexes
  for (const auto& name : FDataFile->IndexNames()) {
    if (name.empty()) continue;
    const std::u16string e = Lower(Ext(name));
    // Full-text indexes are listed with their extension (WriteIndNames adds it) and kept apart
    // from the index slots, under the name without extension.
    if (e == u".ift" || e == u".tdbf") {
      const std::u16string ft = WithoutExt(name);
      if (FindFullTextIndex(ft) >= 0) continue;
      FFullTexts.push_back(TFullTextSlot{ft, nullptr, nullptr, 0});
      // A full-text index that cannot be kept current stops the table from
      // opening, unless it is forced or only checked.
      if (int16_t r = OpenFullText(FFullTexts.back()); r < 0 && !Force && !FCheckMode) return r;
      continue;
    }
    // A name already in a slot is not registered twice.
    if (FindRegistered(name) >= 0) continue;
    int16_t slot = -1;
    for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i)
      if (!FIndexFiles[i]) {
        slot = i;
        break;
      }
    // Without a free slot the remaining listed names stay unregistered.
    if (slot < 0) break;
    auto f = MakeIndexFile(name, IndexFileName(name));
    FIndexFiles[slot] = std::move(f);
    FLastIndexNo = std::max(FLastIndexNo, slot);
  }
  // With Force the table is still set up when a system index cannot be defined or created.
  int16_t r = InitSystemIndexes(FKeyDefs);
  if (r < 0 && !Force) return r;
  // Opened (or built) now, so that a later build never meets a record the
  // change that triggered it adds again.
  for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i) OpenIndex(i);
  // With Force an id index that cannot be opened is replaced by the record-number index, so
  // FIdIndexNo still names a usable index.
  if (Force && FIdIndexNo >= 0 && FIdIndexNo != FInrIndexNo && !OpenIndex(FIdIndexNo))
    FIdIndexNo = FInrIndexNo;
  // Only a writable session replays or undoes what a redo log left; a failure stops the setup.
  if (!ReadOnly()) {
    r = RecoverRedoLog();
    if (r < 0) return r;
  }
  // The lock file's own change count is brought to the table's current count.
  if (FLockFile) FLockFile->SetChangeCount(FLockFile->TableChangeCount());
  // Opening the indexes took read locks; a table that is set up holds none.
  FPager.ReleaseUnneeded();
  PrepareColumnCalculations();
  return 0;
}

// Compiles each stored formula once: columns that already have a calculation, have no source, or
// lack a compiler are skipped, and a formula that fails to compile or gives no calculation leaves
// FCalculation empty.
void TTdbBaseTable::PrepareColumnCalculations() {
  for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
    TTdbColumnDef& c = *FColumnDefs[i];
    if (c.FCalculation || c.CalculationSource().empty() || !Compiler()) continue;
    // A formula in a language the session cannot compute stays as stored:
    // the table opens, and the column keeps the values others wrote.
    try {
      // Compiled at the table's level as tesTdbSQL, then prepared against RltnIdx before it is
      // kept.
      std::unique_ptr<TTdbCalculation> calc =
          Compiler()->Compile(c.CalculationSource(), FLevel, tesTdbSQL);
      if (!calc) continue;
      calc->Prepare(RltnIdx(), 0);
      c.FCalculation = std::move(calc);
    } catch (const ETdbEngine&) {
    }
  }
}

void TTdbBaseTable::Close() {
  // Only a table with a data file or a lock file has anything to close, so a second Close does
  // nothing but clear the buffer.
  if (FDataFile || FLockFile) CloseTableFiles();
  FRecBuffer.clear();
}

void TTdbBaseTable::CloseTableFiles() {
  // A transaction the table is closed in does not commit: its changes go,
  // as when its process dies, while its write lock still keeps others out.
  if (FRedoLog && Active()) UndoModifications();
  // Alone in the table: the header lock that proved it stays held through
  // giving back the lock and the slot, one round instead of three, and no
  // session logs in between the check and the deletion of the files.
  bool aloneHeld = false;
  // Cleanup that needs the table to itself happens only while the files are still open.
  if (Active()) {
    try {
      // Exclusive use is tried quietly: another session still in the table
      // is no failure of closing.
      bool exclusive = false;
      if (!ReadOnly()) {
        try {
          // Without a lock file the session counts as alone; otherwise LockExclusive decides, and
          // an exception from it leaves exclusive false.
          exclusive = !FLockFile || FLockFile->LockExclusive();
        } catch (const std::exception&) {
        }
      }
      // Temporary and lost automatic indexes are dropped only when nobody else can use them, that
      // is read-only or alone; only a writable session truncates the data file.
      if (ReadOnly() || exclusive) {
        DeleteUnusedTempIndexes();
        if (!ReadOnly()) FDataFile->Truncate();
      }
      if (!ReadOnly()) FPager.Settle();
      // Set only when a lock file's exclusive lock was actually taken, so the unlock at the end
      // matches a lock held.
      aloneHeld = exclusive && FLockFile;
    } catch (const std::exception&) {  // closing goes on whatever failed
    }
  }
  FPager.ForgetLocks();
  try {
    if (FLockFile && FLockFile->LoggedIn()) {
      // A record lock still held is given back before the table lock is released.
      if (FLockFile->GetLockedRecord() > 0) FLockFile->UnlockRecord(FLockFile->GetLockedRecord());
      FPager.Release(tltNone);
    }
  } catch (const std::exception&) {
  }
  CloseFullTexts();
  if (FMemo) FMemo->Close();
  FMemo.reset();
  if (FBlob) FBlob->Close();
  FBlob.reset();
  for (auto& f : FIndexFiles)
    if (f) {
      // Indexes are closed with true only when the session may write, so a read-only session
      // writes nothing on close.
      f->Close(!ReadOnly());
      f.reset();
    }
  FIndexFiles.clear();
  FSystemSpecs.clear();
  // All special index numbers are reset with the slots, so nothing refers to an index that is
  // gone.
  FPrimIndexNo = FIdIndexNo = FInrIndexNo = FLastIndexNo = -1;
  if (FRedoLog) FRedoLog->Close();
  FRedoLog.reset();
  // The journal is ended after the redo log and the indexes are closed and before the data file
  // closes.
  FPager.EndIdleJournal();
  if (FDataFile) FDataFile->Close();
  FDataFile.reset();
  if (FLockFile) {
    try {
      // Leaves the header lock too, also a held one (on every way out).
      FLockFile->LogOut();
    } catch (const std::exception&) {
    }
    // The exclusive lock taken above is released after the logout.
    if (aloneHeld) FLockFile->UnlockExclusive();
  }
  FPager.SetLockFile(nullptr);
  FLockFile.reset();
  // Clears the cryptor, so a later open needs SetKey again.
  FCryptor.Reset();
}

int16_t TTdbBaseTable::NewFile(TdwFileSystem* FileSystem, const TTdbCheckDefs& CheckDefs,
                               const TTdbKeyDefs& KeyDefs,
                               const TTdbForeignKeyDefs& ForeignKeyDefs) {
  Close();
  FFileSystem = FileSystem;
  // The relation flag is read from the name as given, before FindDataFileName can add an
  // extension.
  bool isRel = SameText(Ext(FFileName), u".rel");
  FFileName = FindDataFileName(*FFileSystem, FFileName, TTdbNameUse::Create, FLevel, isRel);
  FStdName = StdTableName(FFileName);
  // The table level goes to the column list before TdbUsesBPlusDataFile and the data file read the
  // columns.
  FColumnDefs.SetTableLevel(FLevel);
  // Tables whose first column is the record id "_XXX" keep their records
  // in a B+ tree by it at level 6.
  std::unique_ptr<TTdbDataFile> df;
  // The columns decide the file kind at creation; opening tells the kinds apart by magic.
  if (TdbUsesBPlusDataFile(FLevel, FColumnDefs))
    df = std::make_unique<TTdbBPlusDataFile>(FSession.LastError, FFileSystem, FFileName,
                                             FSession.ClientHdl);
  else
    df = std::make_unique<TTdbHeapDataFile>(FSession.LastError, FFileSystem, FFileName,
                                            FSession.ClientHdl);
  // An unciphered table passes no cryptor, so the data file stores no cipher.
  int16_t r =
      df->NewFile(FLevel, FCryptor.EncryptionMethod() == emNone ? nullptr : &FCryptor, FCapacity,
                  FCollationName, FTypes, FColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs);
  // The data file's NewFile cleans up its own failure; nothing else has been made yet.
  if (r < 0) return r;
  // The new file is closed and then reopened below through Open, so a new table takes the same
  // path as an existing one.
  df->Close();
  FRights = kTdbNewTableRights;
  bool hasMemo = false, hasBlob = false;
  for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
    const int16_t t = FColumnDefs[i]->ColumnType();
    if (t == tctMemo) hasMemo = true;
    if (t == tctBlob || t == tctWideMemo) hasBlob = true;
  }
  // Names go into the list before each file is created, so undo deletes all files made so far,
  // also the one whose creation failed.
  std::vector<std::u16string> made{FFileName};
  auto undo = [&](int16_t Reason) {
    for (const auto& f : made) FFileSystem->DeleteFile(f);
    return Fail(Reason, FStdName);
  };
  if (hasMemo) {
    TTdbMemoFile m(FFileSystem, MemoFileNameFor(FFileName, FLevel), FLevel, FCryptor.Encryption(),
                   FSession.ClientHdl);
    made.push_back(m.FileName());
    if (m.NewFile() < 0) return undo(31);
  }
  if (hasBlob) {
    TTdbBlobFile b(FFileSystem, BlobFileNameFor(FFileName, FLevel), FLevel, FCryptor.Encryption(),
                   FSession.BlobBlockSize, FSession.ClientHdl);
    made.push_back(b.FileName());
    if (b.NewFile() < 0) return undo(111);
  }
  // Open, Setup and Flush as for any table; a failure here leaves the created files in place.
  r = Open(false);
  if (r < 0) return r;
  r = Setup(false);
  if (r < 0) return r;
  return Flush();
}

int16_t TTdbBaseTable::Rename(const std::u16string& NewName) {
  if (!Active()) return Fail(37, FFileName);
  // The new name's directory and extension are dropped: renaming u"d/Old.dat" with u"x/New.tdbt"
  // gives u"d/New.dat".
  std::u16string n = WithoutExt(NewName.substr(NameStart(NewName)));
  const std::u16string newData = Dir(FFileName) + n + Ext(FFileName);
  std::vector<std::pair<std::u16string, std::u16string>> renames;
  renames.emplace_back(FFileName, newData);
  if (FMemo) renames.emplace_back(FMemo->FileName(), MemoFileNameFor(newData, FLevel));
  if (FBlob) renames.emplace_back(FBlob->FileName(), BlobFileNameFor(newData, FLevel));
  std::vector<std::pair<std::u16string, std::u16string>> indexRenames;
  for (auto& f : FIndexFiles) {
    if (!f) continue;
    std::u16string name = f->Name();
    // Up to level 3, generated index names begin with the table name and change with it:
    // u"Old.inr" becomes u"New.inr"; user index names stay.
    if (FLevel <= 3 && f->Kind() != tikUser) {
      // generated names follow the table name
      const std::u16string oldStd = StdTableName(FFileName);
      if (name.size() >= oldStd.size() && SameText(name.substr(0, oldStd.size()), oldStd))
        name = n + name.substr(oldStd.size());
    }
    indexRenames.emplace_back(f->FileName(), IndexFileNameFor(newData, FLevel, name));
    // The slot takes the new name before WriteIndNames, so the stored list already names the files
    // as they will be called.
    f->SetName(name);
  }
  for (const TFullTextSlot& s : FFullTexts)
    indexRenames.emplace_back(FullTextFileNameFor(FFileName, FLevel, s.Name),
                              FullTextFileNameFor(newData, FLevel, s.Name));
  // The names and all pending changes are written while the files are open; the renames below work
  // on closed files.
  if (int16_t r = WriteIndNames(); r < 0) return r;
  if (int16_t r = Flush(); r < 0) return r;
  // The rights are saved and restored for the reopen.
  const uint16_t rights = FRights;
  Close();
  int16_t result = 0;
  // Every rename is tried even after one fails; a file that does not exist is skipped.
  for (auto& p : renames)
    if (FFileSystem->FileExists(p.first) && !FFileSystem->RenameFile(p.first, p.second))
      result = -3;
  for (auto& p : indexRenames)
    if (FFileSystem->FileExists(p.first) && !FFileSystem->RenameFile(p.first, p.second))
      result = -3;
  // Records reason 3 for the caller while the result stays -3.
  if (result < 0) Fail(3, FFileName);
  // After a failed rename the table reopens under its old name; renames that did succeed are not
  // undone.
  FFileName = result < 0 ? FFileName : newData;
  FRights = rights;
  int16_t r = Open(false);
  if (r == 0) r = Setup(false);
  return result < 0 ? result : r;
}

// Returns the number of records the table had before it was cleared.
int32_t TTdbBaseTable::ClearDat() {
  if (!Active()) return Fail(37, FFileName);
  if (int16_t r = BeginWrite(true); r < 0) return r;
  const int32_t count = FDataFile->RecordCount();
  int16_t r = FDataFile->Clear();
  try {
    // A table with a RecordId column restarts its ids at 1; WriteNextRecordId can raise, which
    // becomes the result.
    if (r == 0 && FColumnDefs.FindFirst(tctRecordId)) FDataFile->WriteNextRecordId(1);
  } catch (const ETdbEngine& e) {
    r = static_cast<int16_t>(-e.FCode);
  }
  // Each step runs only while everything before it succeeded; the first failure's reason is
  // returned.
  if (r == 0 && FMemo) r = FMemo->Empty();
  if (r == 0 && FBlob) r = FBlob->Empty();
  // Rebuilds every index that can be opened, over the data file that is now empty.
  if (r == 0) r = RebuildIndexes();
  for (TFullTextSlot& s : FFullTexts) {
    if (r != 0 || !s.Index) continue;
    try {
      s.Index->Clear();
    } catch (const ETdbEngine& e) {
      r = Fail(e);
    }
  }
  // The write lock is released on every path once it was taken.
  EndWrite();
  if (r < 0) return r;
  // Listeners hear of the emptied table only when everything succeeded.
  NotifyEmptied();
  if (FOnRecordChange) FOnRecordChange();
  return count;
}

void TTdbBaseTable::GetFileNames(std::vector<std::u16string>& FileList) {
  FileList.push_back(FFileName);
  for (auto& f : FIndexFiles)
    if (f) FileList.push_back(f->FileName());
  for (const TFullTextSlot& s : FFullTexts)
    FileList.push_back(FullTextFileNameFor(FFileName, FLevel, s.Name));
  if (FMemo) FileList.push_back(FMemo->FileName());
  if (FBlob) FileList.push_back(FBlob->FileName());
}

// Stores only user and temporary indexes; system indexes come from the key definitions at Setup.
// Full-text indexes get the extension of the level, which Setup and UpdateTable look for.
int16_t TTdbBaseTable::WriteIndNames() {
  if (!Active()) return Fail(37, FFileName);
  auto& names = FDataFile->IndexNames();
  names.clear();
  for (auto& f : FIndexFiles)
    if (f && (f->Kind() == tikUser || f->Kind() == tikTemporary)) names.push_back(f->Name());
  for (const TFullTextSlot& s : FFullTexts)
    names.push_back(s.Name + (FLevel >= 6 ? u".tdbf" : u".ift"));
  return FDataFile->WriteIndexNames();
}

int16_t TTdbBaseTable::Flush(bool Durable) {
  if (!Active()) return 0;
  // The pager's mutex keeps another flush on the same pager from interleaving with this one.
  std::lock_guard<std::recursive_mutex> g(FPager.Mutex());
  try {
    // The log's entries undo what the pages hold: they reach the disk first.
    if (FRedoLog && FRedoLog->Sync() < 0) throw ETdbPageManager(u"log");
    // A read-only session writes no file; only the log sync and the durability steps apply.
    if (!ReadOnly()) {
      if (FDataFile->Flush() < 0) throw ETdbPageManager(u"flush");
      if (FBlob) FBlob->Flush();
      if (FMemo) FMemo->Flush();
      for (auto& f : FIndexFiles)
        if (f && f->IsOpen && f->Flush() < 0) throw ETdbPageManager(u"flush");
      for (TFullTextSlot& s : FFullTexts)
        if (s.Index) s.Index->Flush();
    }
    // Secure flushing (the session's flush mode) makes every flush durable.
    TTdbPageJournal* journal = FPager.Journal();
    // A durable flush, or any flush with secure flushing, syncs every journaled file.
    if ((Durable || (FRights & kTdbRightSecureFlush)) && journal && !journal->SyncAll())
      throw ETdbPageManager(u"flush");
    // Directory entries are updated on every flush with secure flushing, otherwise on every
    // thousandth one.
    if ((FRights & kTdbRightSecureFlush) || ++FFlushCounter >= 1000) {
      FFlushCounter = 0;
      FDataFile->UpdateDir();
      for (auto& f : FIndexFiles)
        if (f && f->IsOpen) f->UpdateDir();
      for (TFullTextSlot& s : FFullTexts)
        if (s.Index) s.Index->UpdateDir();
      if (FBlob) FBlob->UpdateDir();
      if (FMemo) FMemo->UpdateDir();
    }
  } catch (const std::exception&) {
    // Any failure leaves write error 3 in the pager, which the next TakeWriteError reports.
    FPager.SetWriteError(3);
    return -3;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Records

int16_t TTdbBaseTable::InitRecord(uint8_t* Buffer, bool Preset) {
  // Starts from all zero bytes, which is what a nullable column keeps.
  std::memset(Buffer, 0, static_cast<size_t>(RecordSize()));
  for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
    const TTdbColumnDef& c = *FColumnDefs[i];
    // Only non-nullable date and timestamp columns get a value other than zero: the day value 545,
    // with time 0 for timestamps.
    if (c.IsNullable()) continue;
    TTdbDataValue v;
    if (c.ColumnType() == tctDate) {
      c.SetReference(v, Buffer);
      c.DataType->SetDate(v, 545);
    } else if (c.ColumnType() == tctDateTime) {
      c.SetReference(v, Buffer);
      c.DataType->SetTimeStamp(v, TTdbTimeStamp{545, 0});
    }
  }
  // With Preset a table with a RecordId column draws the next id into the buffer.
  if (Preset && FColumnDefs.FindFirst(tctRecordId)) return SetAutoNum(Buffer);
  return 0;
}

// Needs a RecordId column (reason 64) and the right to draw ids (reason 160); the id is drawn and
// set under the write lock.
int16_t TTdbBaseTable::SetAutoNum(uint8_t* Buffer) {
  const TTdbColumnDef* c = FColumnDefs.FindFirst(tctRecordId);
  if (!c) return Fail(64);
  if (!(FRights & kTdbRightDrawIds)) return Fail(160);
  return UnderWriteLock([&] {
    const int32_t id = FDataFile->ObtainNewRecordId();
    TTdbDataValue v;
    c->SetReference(v, Buffer);
    c->DataType->SetInteger(v, id);
  });
}

int16_t TTdbBaseTable::CancelAutoNum(int32_t RecordId) {
  return UnderWriteLock([&] { FDataFile->RevokeRecordId(RecordId); });
}

int32_t TTdbBaseTable::NextRecordId() {
  try {
    // An id that cannot be read is reported as 0 rather than raised.
    return FDataFile ? FDataFile->ReadNextRecordId() : 0;
  } catch (const ETdbEngine&) {
    return 0;
  }
}

int16_t TTdbBaseTable::SetNextRecordId(int32_t Value) {
  return UnderWriteLock([&] { FDataFile->WriteNextRecordId(Value); });
}

// Keeps the stored next id above an id the caller gave itself: with next id 10, id 15 makes it 16,
// id 5 leaves it, and INT32_MAX changes nothing, so id + 1 cannot overflow.
int16_t TTdbBaseTable::AdjustRecordId(const uint8_t* Buffer) {
  const TTdbColumnDef* c = FColumnDefs.FindFirst(tctRecordId);
  if (!c) return 0;
  TTdbDataValue v;
  c->SetReference(v, const_cast<uint8_t*>(Buffer));
  const int64_t id = c->DataType->GetInteger(v);
  if (id >= NextRecordId() && id < INT32_MAX) return SetNextRecordId(static_cast<int32_t>(id + 1));
  return 0;
}

// Without a usable record-number index the next id restarts at 1.
int16_t TTdbBaseTable::RecalcAutoInc() {
  if (FInrIndexNo < 0 || !OpenIndex(FInrIndexNo)) return SetNextRecordId(1);
  TTdbIndexFile& f = *FIndexFiles[FInrIndexNo];
  std::vector<uint8_t> key = f.CreateLongIndexInfo();
  int32_t next = 1;
  // When Letzter_Index returns 0, the 32-bit value at offset 4 of the key buffer plus one becomes
  // the next id; otherwise it stays 1.
  if (f.Letzter_Index(key.data()) == 0) next = static_cast<int32_t>(ReadLE32(key.data() + 4)) + 1;
  return SetNextRecordId(next);
}

// Gives back the memo and blob chains a record names; a block number of 0 or below means the
// column holds no chain.
void TTdbBaseTable::FreeValues(const uint8_t* Buffer) {
  for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
    const TTdbColumnDef& c = *FColumnDefs[i];
    const int16_t t = c.ColumnType();
    if (t != tctMemo && t != tctBlob && t != tctWideMemo) continue;
    TTdbDataValue v;
    c.SetReference(v, const_cast<uint8_t*>(Buffer));
    const int64_t block = c.DataType->GetInteger(v);
    if (block <= 0) continue;
    TTdbBlockedBinaryFile* f = t == tctMemo ? static_cast<TTdbBlockedBinaryFile*>(FMemo.get())
                                            : static_cast<TTdbBlockedBinaryFile*>(FBlob.get());
    // A column whose value file was not opened (a forced open) frees nothing.
    if (f) f->FreeChain(static_cast<int32_t>(block));
  }
}

// Returns whether the index can be used: an empty or out-of-range slot fails, an open index passes
// at once, and a lost one fails without another attempt.
bool TTdbBaseTable::OpenIndex(int16_t IndexNo) {
  if (IndexNo < 0 || IndexNo >= static_cast<int16_t>(FIndexFiles.size()) || !FIndexFiles[IndexNo])
    return false;
  TTdbIndexFile& f = *FIndexFiles[IndexNo];
  if (f.IsOpen) return true;
  if (f.IsLost) return false;
  // A read-only session creates no files: a missing automatic index is not
  // built here but stays closed (and Check reports it).
  if (ReadOnly() && !FFileSystem->FileExists(f.FileName())) return false;
  // In check mode an index is opened as it stands; otherwise CheckIndexOpen can rebuild it.
  if (FCheckMode) return OpenIndexAsIs(IndexNo) == 0;
  int16_t r = 0;
  return CheckIndexOpen(*this, IndexNo, false, r);
}

bool TTdbBaseTable::IndexEntry(int16_t IndexNo, int32_t RecNo, const uint8_t* Buffer,
                               std::vector<uint8_t>& Info, int32_t& Size) {
  TTdbIndexFile& f = *FIndexFiles[IndexNo];
  // assign keeps the vector's capacity, and at least 4 bytes are made even for a smaller key.
  Info.assign(static_cast<size_t>(std::max(f.IndSize(), 4)), 0);  // keeps its memory
  // The key length CalcIndexInfo reports plus 4 is what the index is given as the entry size.
  Size = CalcIndexInfo(const_cast<uint8_t*>(Buffer), *f.Layout(), RecNo, Info.data(), this) + 4;
  return true;
}

// Adds the record's key to every usable index; on the first failure the keys already added to
// earlier indexes are taken back, and the result is reason 4 with the failing index's name.
int16_t TTdbBaseTable::IndexInsert(int32_t RecNo, uint8_t* Buffer) {
  std::vector<uint8_t>& info = FEntryA;
  int32_t n = 0;
  for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i) {
    if (!FIndexFiles[i] || !OpenIndex(i)) continue;
    TTdbIndexFile& f = *FIndexFiles[i];
    int16_t r = 0;
    try {
      IndexEntry(i, RecNo, Buffer, info, n);
      r = f.Add_Index(info.data(), n);
    } catch (const ETdbEngine&) {
      r = -4;
    }
    if (r < 0) {
      // No index may keep a key of a record that is not stored.
      IndexRemoveUpTo(RecNo, Buffer, i);
      return Fail(4, f.Name());
    }
  }
  return 0;
}

// Both entries come from the same buffer, so they differ only by record number; Ersetze_Index
// swaps the entry under From for the one under To.
int16_t TTdbBaseTable::IndexRenumber(int32_t From, int32_t To, const uint8_t* Buffer) {
  int32_t na = 0, nb = 0;
  for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i) {
    if (!FIndexFiles[i] || !OpenIndex(i)) continue;
    TTdbIndexFile& f = *FIndexFiles[i];
    try {
      IndexEntry(i, From, Buffer, FEntryA, na);
      IndexEntry(i, To, Buffer, FEntryB, nb);
    } catch (const ETdbEngine& e) {
      return Fail(e.FCode, f.Name());
    }
    if (f.Ersetze_Index(FEntryA.data(), FEntryB.data(), nb) < 0) return Fail(4, f.Name());
  }
  return 0;
}

// Removes the record's keys from the open indexes in slots 0 to End - 1 and ignores every failure.
// Its own buffer keeps FEntryA, which IndexInsert is using, intact.
void TTdbBaseTable::IndexRemoveUpTo(int32_t RecNo, const uint8_t* Buffer, int16_t End) {
  std::vector<uint8_t> info;
  int32_t n = 0;
  for (int16_t j = 0; j < End; ++j) {
    if (!FIndexFiles[j] || !FIndexFiles[j]->IsOpen) continue;
    try {
      IndexEntry(j, RecNo, Buffer, info, n);
      FIndexFiles[j]->Loesche_Index(info.data());
    } catch (const ETdbEngine&) {
      // the entry could not even be cut; there is nothing of it to remove
    }
  }
}

// Stops at the first index that cannot remove the key; reason 5, or the engine's code, with that
// index's name.
int16_t TTdbBaseTable::IndexRemove(int32_t RecNo, uint8_t* Buffer) {
  std::vector<uint8_t>& info = FEntryA;
  int32_t n = 0;
  for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i) {
    if (!FIndexFiles[i] || !OpenIndex(i)) continue;
    TTdbIndexFile& f = *FIndexFiles[i];
    try {
      IndexEntry(i, RecNo, Buffer, info, n);
      if (f.Loesche_Index(info.data()) < 0) return Fail(5, f.Name());
    } catch (const ETdbEngine& e) {
      return Fail(e.FCode, f.Name());
    }
  }
  return 0;
}

// Indexes whose key did not change are left alone; a failure in one index does not stop the
// others, and the last failure's reason is returned.
int16_t TTdbBaseTable::IndexUpdate(int32_t RecNo, const uint8_t* Old, const uint8_t* New) {
  int16_t result = 0;
  std::vector<uint8_t>& a = FEntryA;
  std::vector<uint8_t>& b = FEntryB;
  int32_t na = 0, nb = 0;
  for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i) {
    if (!FIndexFiles[i] || !OpenIndex(i)) continue;
    TTdbIndexFile& f = *FIndexFiles[i];
    try {
      IndexEntry(i, RecNo, Old, a, na);
      IndexEntry(i, RecNo, New, b, nb);
    } catch (const ETdbEngine& e) {
      result = Fail(e.FCode, f.Name());
      continue;
    }
    if (na == nb && std::memcmp(a.data(), b.data(), static_cast<size_t>(na)) == 0) continue;
    // The old key is removed before the new one is added, so a unique index does not refuse a
    // record that keeps its own value in another form.
    if (f.Loesche_Index(a.data()) < 0) result = Fail(5, f.Name());
    if (f.Add_Index(b.data(), nb) < 0) result = Fail(4, f.Name());
  }
  return result;
}

int16_t TTdbBaseTable::RebuildIndexes() {
  for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i) {
    if (!FIndexFiles[i] || !OpenIndex(i)) continue;
    // ErzeugeIndexFile rebuilds the index from the data file, then OpenIndex opens it again.
    if (int16_t r = ErzeugeIndexFile(*this, i, 0, true, {}); r < 0) return r;
    OpenIndex(i);
  }
  return 0;
}

// Keys go in before the record. When the data file reports a different number or an error, the
// keys are taken back: an error keeps its reason, a different number gives reason 3.
int16_t TTdbBaseTable::AppendRaw(uint8_t* Buffer) {
  const int32_t no = AppendedRecordNo(Buffer);
  if (no < 1) return Fail(19, u"");
  if (int16_t r = IndexInsert(no, Buffer); r < 0) return r;
  const int32_t got = FDataFile->InsertRecord(Buffer);
  if (got != no) {
    // The keys were added first; take them back when the record is not stored.
    IndexRemoveUpTo(no, Buffer, static_cast<int16_t>(FIndexFiles.size()));
    return got < 0 ? Fail(static_cast<int16_t>(-got), FFileName) : Fail(3, FFileName);
  }
  return 0;
}

int16_t TTdbBaseTable::ReplaceRaw(int32_t RecNo, uint8_t* Buffer) {
  // The stored record is read into FWorkBuffer because its old keys are needed after the data file
  // holds the new one.
  if (int16_t r = FDataFile->ReadRecord(RecNo, FWorkBuffer.data()); r < 0) return r;
  // Where numbers are record ids, a changed id moves the record: its keys
  // go from the old number to the new one.
  const int32_t to = FDataFile->CanDelete() ? AppendedRecordNo(Buffer) : RecNo;
  // Only a B+ data file can move a record: its number follows the id in Buffer.
  if (to != RecNo) {
    if (int16_t r = FDataFile->WriteRecord(RecNo, Buffer); r < 0) return r;
    if (int16_t r = IndexRemove(RecNo, FWorkBuffer.data()); r < 0) return r;
    if (int16_t r = IndexInsert(to, Buffer); r < 0) return r;
    // Other sessions learn of the move from the lock file; UpdateTable reads the moves back.
    if (FLockFile) FLockFile->AddRecordMove(RecNo, to);
    return 0;
  }
  if (int16_t r = FDataFile->WriteRecord(RecNo, Buffer); r < 0) return r;
  return IndexUpdate(RecNo, FWorkBuffer.data(), Buffer);
}

int16_t TTdbBaseTable::DeleteRaw(int32_t RecNo, bool Free, int32_t* Moved) {
  // The count is taken before anything changes, as it is the number of the record that moves into
  // the gap.
  const int32_t last = FDataFile->RecordCount();
  std::vector<uint8_t>& rec = FDeleted;
  rec.resize(static_cast<size_t>(RecordSize()));
  if (int16_t r = FDataFile->ReadRecord(RecNo, rec.data()); r < 0) return r;
  if (int16_t r = IndexRemove(RecNo, rec.data()); r < 0) return r;
  // Free is false while a redo log keeps the record, so its chains survive until the change is
  // committed or undone.
  if (Free) FreeValues(rec.data());
  if (Moved) *Moved = 0;
  // Where numbers are record ids nothing moves into the gap.
  if (FDataFile->CanDelete()) return FDataFile->DeleteRecord(RecNo);
  // A heap deletion moves the last record into the gap: with 5 records, deleting 2 writes record 5
  // at 2, renumbers its keys and words from 5 to 2, records the move and deletes 5, with *Moved =
  // 5.
  if (RecNo != last) {
    std::vector<uint8_t>& moved = FMoved;
    moved.resize(static_cast<size_t>(RecordSize()));
    if (int16_t r = FDataFile->ReadRecord(last, moved.data()); r < 0) return r;
    // Stored first: a failed write leaves the moved record and its keys as they were.
    if (int16_t r = FDataFile->WriteRecord(RecNo, moved.data()); r < 0) return r;
    if (int16_t r = IndexRenumber(last, RecNo, moved.data()); r < 0) return r;
    if (HasFullTextIndexes()) {
      FullTextRemove(last, moved.data());
      FullTextAdd(RecNo, moved.data());
    }
    if (FLockFile) FLockFile->AddRecordMove(last, RecNo);
    if (Moved) *Moved = last;
  }
  // Deletes the last record, which is RecNo itself when nothing moved.
  return FDataFile->DeleteRecord(last);
}

// Memo columns use the memo file, blob and wide memo columns the blob file; other types have none.
TTdbBlockedBinaryFile* TTdbBaseTable::ValueFile(int16_t ColumnType) {
  if (ColumnType == tctMemo) return FMemo.get();
  if (ColumnType == tctBlob || ColumnType == tctWideMemo) return FBlob.get();
  return nullptr;
}

int16_t TTdbBaseTable::StoreValues(uint8_t* Buffer, const uint8_t* Stored,
                                   const TTdbBlobDataList& Blobs, std::vector<PendingChain>& Made) {
  for (const TTdbBlobData& b : Blobs) {
    // Entries with no field number are ignored.
    if (b.FieldNo <= 0) continue;
    const TTdbColumnDef* c = GetColumnDef(b.FieldNo);
    if (!c) return Fail(52, u"field number");
    const int16_t t = c->ColumnType();
    TTdbBlockedBinaryFile* f = ValueFile(t);
    if (!f) {
      // A column that is not a value column is skipped; a value column whose file is missing fails
      // with 31 for memo and 111 otherwise.
      if (t != tctMemo && t != tctBlob && t != tctWideMemo) continue;  // not a value column
      return Fail(t == tctMemo ? 31 : 111, FFileName);
    }
    // An append writes new chains; a replace writes over the stored record's.
    const int32_t old = Stored ? GetBlockIdx(Stored, b.FieldNo) : 0;
    // With a stored record the old chain number is passed, so the file writes over it; an append
    // passes 0 and gets new chains.
    int32_t block;
    if (t == tctMemo) {
      block = FMemo->WriteString(old, b.AnsiData);
    } else if (t == tctWideMemo) {
      // Wide memo text is stored as UTF-16 little-endian bytes: u'A' becomes 0x41, 0x00.
      std::string bytes;
      bytes.reserve(b.WideData.size() * 2);
      for (char16_t ch : b.WideData) {
        bytes += static_cast<char>(ch & 0xFF);
        bytes += static_cast<char>(ch >> 8);
      }
      block = FBlob->WriteData(old, bytes.data(), static_cast<int32_t>(bytes.size()));
    } else {
      block = FBlob->WriteData(old, b.AnsiData.data(), static_cast<int32_t>(b.AnsiData.size()));
    }
    if (block < 0) return Fail(t == tctMemo ? 31 : 111, FFileName);
    SetBlockIdx(Buffer, b.FieldNo, block);
    // Chains written here are listed, so AppendRecord can free them when the record is not stored.
    if (block > 0) Made.push_back({f, block});
  }
  return 0;
}

// Reads the values of the listed value columns; fields that are not value columns, or whose file
// is missing, are skipped, and the first read failure ends the call.
int16_t TTdbBaseTable::ReadValues(const uint8_t* Stored, const std::vector<int32_t>& Fields,
                                  TTdbBlobDataList& Values) {
  Values.clear();
  for (int32_t f : Fields) {
    const TTdbColumnDef* c = GetColumnDef(f);
    if (!c || !ValueFile(c->ColumnType())) continue;
    TTdbBlobData v;
    v.FieldNo = f;
    int16_t r;
    if (c->ColumnType() == tctWideMemo)
      r = ReadBlobDataWide(Stored, f, v.WideData);
    else
      r = ReadBlobData(Stored, f, v.AnsiData);
    if (r < 0) return r;
    Values.push_back(std::move(v));
  }
  return 0;
}

namespace {

// Gives back the table locks an operation took, also when it raises.
struct HeldLocks {
  // Counts only the locks that succeeded, so the destructor releases exactly those, writes before
  // upgrades; EndWrite gives the writes back early and leaves nothing for the destructor to do
  // twice.
  TTdbBaseTable& T;
  int Upgrades = 0, Writes = 0;
  explicit HeldLocks(TTdbBaseTable& Table) : T(Table) {}
  int16_t Upgrade() {
    const int16_t r = T.BeginUpgrade(true);
    if (r == 0) ++Upgrades;
    return r;
  }
  int16_t Write() {
    const int16_t r = T.BeginWrite(true);
    if (r == 0) ++Writes;
    return r;
  }
  void EndWrite() {
    for (; Writes > 0; --Writes) T.EndWrite();
  }
  ~HeldLocks() {
    EndWrite();
    for (; Upgrades > 0; --Upgrades) T.EndUpgrade();
  }
};

}  // namespace

// Turns any exception into a negative result: an engine error keeps its reason, any other gives
// reason 3 with the file name. The cast lets the int16 reason serve an int32 result too.
template <class Op>
auto TTdbBaseTable::Guarded(Op&& O) -> decltype(O()) {
  try {
    return O();
  } catch (const ETdbEngine& e) {
    return static_cast<decltype(O())>(Fail(e));
  } catch (const std::exception&) {
    return Fail(3, FFileName);
  }
}

int32_t TTdbBaseTable::AppendRecord(uint8_t* Buffer, const TTdbBlobDataList& Blobs) {
  std::vector<PendingChain> made;
  const int32_t r = Guarded([&] { return DoAppendRecord(Buffer, Blobs, made); });
  // Chains are freed only when the append failed; DoAppendRecord clears Made once the record is
  // stored, so success frees nothing.
  if (r < 0) {
    // Values written for a record that was not stored are given back.
    try {
      for (const PendingChain& p : made) p.File->FreeChain(p.Block);
    } catch (const std::exception&) {
    }
  }
  return r;
}

int32_t TTdbBaseTable::DoAppendRecord(uint8_t* Buffer, const TTdbBlobDataList& Blobs,
                                      std::vector<PendingChain>& Made) {
  if (ReadOnly()) return Fail(160);
  HeldLocks locks(*this);
  // The upgrade lock keeps the checks consistent; the write lock is taken only when the change
  // begins.
  if (int16_t r = locks.Upgrade(); r < 0) return r;
  if (!FDataFile->CanAppend()) return Fail(171, FFileName);
  int32_t no = AppendedRecordNo(Buffer);
  // A B+ record without an id draws one under the write lock and gets it written into the caller's
  // buffer, so the caller sees the id it was stored under.
  if (FDataFile->CanDelete() && no < 1) {
    // A record that has no id yet is given the next one.
    if (int16_t r = locks.Write(); r < 0) return r;
    no = FDataFile->ObtainNewRecordId();
    WriteLE32(Buffer + FDataFile->RecordIdPosition(), static_cast<uint32_t>(no));
  }
  // A rollback puts back what was there before and skips the uniqueness, constraint and reference
  // checks.
  if (!FRollingBack) {
    if (int16_t r = CheckUniqueness(Buffer, no); r < 0) return r;
    if (int16_t r = CheckConstraints(Buffer); r < 0) return r;
    if (int16_t r = CheckReferentialIntegrity(Buffer); r < 0) return r;
  }
  if (int16_t r = locks.Write(); r < 0) return r;
  if (int16_t r = EnsureRedoLog(); r < 0) return r;
  // The insert is logged before any file changes, so undoing it knows which record to remove.
  if (FRedoLog && FRedoLog->LogInsert(no) < 0) return Fail(3, FFileName);
  if (int16_t r = StoreValues(Buffer, nullptr, Blobs, Made); r < 0) return r;
  // Words are staged before the record is stored and made permanent by FullTextApply or dropped by
  // FullTextDiscard.
  if (HasFullTextIndexes()) FullTextAdd(no, Buffer);
  if (int16_t r = AppendRaw(Buffer); r < 0) {
    if (HasFullTextIndexes()) FullTextDiscard();
    return r;
  }
  Made.clear();
  if (HasFullTextIndexes()) FullTextApply();
  // Raises the next id past an id the caller supplied.
  AdjustRecordId(Buffer);
  locks.EndWrite();
  // Without a lock file or with secure flushing the change was written just
  // now; a failure there put the files back, and the change is not done.
  if (int16_t r = FPager.TakeWriteError(); r < 0) return r;
  NotifyChanged(0);
  if (FOnRecordChange) FOnRecordChange();
  return no;
}

int16_t TTdbBaseTable::ReplaceRecord(uint8_t* Buffer, const uint8_t* OrigRecBuffer,
                                     const TTdbBlobDataList& Blobs, int32_t RecNo) {
  return Guarded([&] { return DoReplaceRecord(Buffer, OrigRecBuffer, Blobs, RecNo); });
}

int16_t TTdbBaseTable::DoReplaceRecord(uint8_t* Buffer, const uint8_t* OrigRecBuffer,
                                       const TTdbBlobDataList& Blobs, int32_t RecNo) {
  // Without rights bit 0x0002 the change is refused with 160.
  if (!(FRights & 0x0002)) return Fail(160);
  HeldLocks locks(*this);
  if (int16_t r = locks.Upgrade(); r < 0) return r;
  if (!MayBeRecordNo(RecNo)) return Fail(19, u"");
  std::vector<uint8_t> stored(static_cast<size_t>(RecordSize()));
  if (int16_t r = FDataFile->ReadRecord(RecNo, stored.data()); r < 0) return r;
  // Integrity rules compare with the caller's original record when one is given, otherwise with
  // the stored one.
  const uint8_t* orig = OrigRecBuffer ? OrigRecBuffer : stored.data();
  if (!FRollingBack) {
    if (int16_t r = CheckUniqueness(Buffer, RecNo); r < 0) return r;
    if (int16_t r = CheckConstraints(Buffer); r < 0) return r;
    if (int16_t r = CheckReferentialIntegrity(Buffer); r < 0) return r;
    if (FOnExecuteUpdateIntegrityRules)
      if (int16_t r = FOnExecuteUpdateIntegrityRules(*this, tirmCheck, Buffer, orig); r < 0)
        return r;
  }
  // Value columns whose stored value goes: rewritten from Blobs, or no
  // longer named by the new record (their chains are freed below).
  std::vector<int32_t> rewritten, dropped;
  for (const TTdbBlobData& b : Blobs)
    if (b.FieldNo > 0) rewritten.push_back(b.FieldNo);
  // A value column whose chain the new record no longer names, and which Blobs does not rewrite,
  // is dropped; its chain is freed after the record is written.
  for (int32_t f = 1; f <= ColumnCount(); ++f) {
    if (!ValueFile(GetDataType(f))) continue;
    if (std::find(rewritten.begin(), rewritten.end(), f) != rewritten.end()) continue;
    const int32_t old = GetBlockIdx(stored.data(), f);
    if (old > 0 && GetBlockIdx(Buffer, f) != old) dropped.push_back(f);
  }
  const bool logging = FSession.InTransaction && !FRollingBack;
  TTdbBlobDataList before;
  // The old values are read only when the transaction log or the full-text indexes need them.
  if (logging || HasFullTextIndexes()) {
    std::vector<int32_t> all = rewritten;
    all.insert(all.end(), dropped.begin(), dropped.end());
    if (int16_t r = ReadValues(stored.data(), all, before); r < 0) return r;
  }
  if (int16_t r = locks.Write(); r < 0) return r;
  if (int16_t r = EnsureRedoLog(); r < 0) return r;
  // The update is logged with the stored record and its old values before any file changes.
  if (FRedoLog && FRedoLog->LogUpdate(RecNo, stored.data(), before) < 0) return Fail(3, FFileName);
  int16_t result = 0;
  try {
    // The stored record's words are removed before the new ones are added at the record's new
    // number.
    if (HasFullTextIndexes()) FullTextRemove(RecNo, stored.data());
    std::vector<PendingChain> made;
    if (int16_t r = StoreValues(Buffer, stored.data(), Blobs, made); r < 0) {
      if (HasFullTextIndexes()) FullTextDiscard();
      return r;
    }
    // Where numbers are record ids, a changed id moves the record, and its
    // keys and words go with it.
    const int32_t to = FDataFile->CanDelete() ? AppendedRecordNo(Buffer) : RecNo;
    // Taken once the new values are stored, where the memo columns point now.
    if (HasFullTextIndexes()) FullTextAdd(to, Buffer);
    // The record is written before the dropped chains are freed, so a failed write leaves the
    // stored record's chains in place.
    if (int16_t r = FDataFile->WriteRecord(RecNo, Buffer); r < 0) {
      if (HasFullTextIndexes()) FullTextDiscard();
      return Fail(static_cast<int16_t>(-r), FFileName);
    }
    for (int32_t f : dropped) ValueFile(GetDataType(f))->FreeChain(GetBlockIdx(stored.data(), f));
    // A moved record's keys go from the old number to the new one, and other sessions are told of
    // the move through the lock file.
    if (to != RecNo) {
      result = IndexRemove(RecNo, stored.data());
      if (result == 0) result = IndexInsert(to, Buffer);
      if (FLockFile) FLockFile->AddRecordMove(RecNo, to);
    } else {
      result = IndexUpdate(RecNo, stored.data(), Buffer);
    }
    if (HasFullTextIndexes()) FullTextApply();
  } catch (...) {
    if (HasFullTextIndexes()) FullTextDiscard();
    throw;
  }
  // Released before checking the write error, as in the append.
  locks.EndWrite();
  if (int16_t r = FPager.TakeWriteError(); r < 0) return r;
  NotifyChanged(RecNo);
  if (FOnRecordChange) FOnRecordChange();
  // The execute pass runs after the change is stored and announced, so its failure is returned for
  // a change that stays done.
  if (!FRollingBack && FOnExecuteUpdateIntegrityRules)
    if (int16_t r = FOnExecuteUpdateIntegrityRules(*this, tirmExecute, Buffer, orig); r < 0)
      return r;
  return result;
}

int16_t TTdbBaseTable::DeleteRecord(uint8_t* RecBuffer, int32_t RecNo) {
  return Guarded([&] { return DoDeleteRecord(RecBuffer, RecNo); });
}

int16_t TTdbBaseTable::DoDeleteRecord(uint8_t* RecBuffer, int32_t RecNo) {
  if (ReadOnly()) return Fail(160);
  HeldLocks locks(*this);
  if (int16_t r = locks.Upgrade(); r < 0) return r;
  if (!MayBeRecordNo(RecNo)) return Fail(19, u"");
  // RecBuffer receives the record being deleted, for the rules and the log.
  if (int16_t r = FDataFile->ReadRecord(RecNo, RecBuffer); r < 0) return r;
  if (!FRollingBack && FOnExecuteDeleteIntegrityRules)
    if (int16_t r = FOnExecuteDeleteIntegrityRules(*this, tirmCheck, RecBuffer, nullptr); r < 0)
      return r;
  if (int16_t r = locks.Write(); r < 0) return r;
  if (int16_t r = EnsureRedoLog(); r < 0) return r;
  // The log keeps the record's image; its memo and blob chains stay until
  // commit (see CommitModifications), so the log need not copy the values.
  if (FRedoLog && FRedoLog->LogDelete(RecNo, RecBuffer, {}) < 0) return Fail(3, FFileName);
  if (HasFullTextIndexes()) FullTextRemove(RecNo, RecBuffer);
  int32_t moved = 0;
  // Chains are freed at once only without a redo log; moved receives the heap record that filled
  // the gap, 0 for a B+ file.
  if (int16_t r = DeleteRaw(RecNo, !FRedoLog, &moved); r < 0) {
    if (HasFullTextIndexes()) FullTextDiscard();
    return r;
  }
  if (HasFullTextIndexes()) FullTextApply();
  locks.EndWrite();
  if (int16_t r = FPager.TakeWriteError(); r < 0) return r;
  if (!FRollingBack && FOnExecuteDeleteIntegrityRules)
    if (int16_t r = FOnExecuteDeleteIntegrityRules(*this, tirmExecute, RecBuffer, nullptr); r < 0)
      return r;
  NotifyDeleted(RecNo, moved);
  if (FOnRecordChange) FOnRecordChange();
  return 0;
}

int32_t TTdbBaseTable::GetFirstRecordNo() {
  return FDataFile ? FDataFile->GetFirstRecordNo() : -19;
}
int32_t TTdbBaseTable::GetNextRecordNo(int32_t RecNo) {
  return FDataFile ? FDataFile->GetNextRecordNo(RecNo) : -19;
}
int32_t TTdbBaseTable::GetPrevRecordNo(int32_t RecNo) {
  return FDataFile ? FDataFile->GetPrevRecordNo(RecNo) : -19;
}
int32_t TTdbBaseTable::GetLastRecordNo() { return FDataFile ? FDataFile->GetLastRecordNo() : -19; }
// A heap table's highest number is its count; a B+ table's is its largest id, and max turns -19
// for an empty file or -2 into 0.
int32_t TTdbBaseTable::HighestRecordNo() {
  if (!FDataFile || !FDataFile->CanDelete()) return RecordCount();
  return std::max(FDataFile->GetLastRecordNo(), 0);
}

// An index that cannot be opened gives reason 95 with its name, or an empty name for an empty
// slot.
int16_t TTdbBaseTable::EnsureIndexOpen(int16_t IndexNo) {
  if (OpenIndex(IndexNo)) return 0;
  TTdbIndexFile* f = IndexFile(IndexNo);
  return Fail(95, f ? f->Name() : std::u16string());
}

// ---------------------------------------------------------------------------
// Following other sessions

int16_t TTdbBaseTable::UpdateTable() {
  // Only a table shared through a lock file has other sessions to follow.
  if (!FLockFile || !Active()) return 0;
  try {
    // Cached pages go first, so the index names read next are what another session wrote.
    FDataFile->Invalidate();
    FDataFile->ReadIndexNames();
    for (const auto& name : FDataFile->IndexNames()) {
      const std::u16string e = Lower(Ext(name));
      // A full-text index another session created is opened here, and this session keeps it
      // current from then on.
      if (!name.empty() && (e == u".ift" || e == u".tdbf") &&
          FindFullTextIndex(WithoutExt(name)) < 0) {
        // Another session made it: this one keeps it current from now on.
        FFullTexts.push_back(TFullTextSlot{WithoutExt(name), nullptr, nullptr, 0});
        OpenFullText(FFullTexts.back());
        continue;
      }
      if (name.empty() || e == u".ift" || e == u".tdbf" || FindRegistered(name) >= 0) continue;
      // A new index name takes the first free slot; without one it stays unregistered.
      for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i)
        if (!FIndexFiles[i]) {
          FIndexFiles[i] = MakeIndexFile(name, IndexFileName(name));
          FLastIndexNo = std::max(FLastIndexNo, i);
          break;
        }
    }
    for (auto& f : FIndexFiles)
      if (f && f->IsOpen) f->Update();
    for (TFullTextSlot& s : FFullTexts)
      if (s.Index) s.Index->Update();
    if (FMemo) FMemo->Update();
    if (FBlob) FBlob->Update();
  } catch (const ETdbEngine& e) {
    return Fail(e);
  }
  // The change count is taken once the files are refreshed and before the record moves are read.
  FLockFile->SetChangeCount(FLockFile->TableChangeCount());
  int32_t from = 0, to = 0;
  // Each move another session recorded is passed to FOnRecordMove; a number of 0 or below stops
  // the reading with reason 52.
  while (FLockFile->ReadRecordMove(from, to)) {
    if (from <= 0 || to <= 0) return Fail(52, u"record move");
    if (FOnRecordMove) FOnRecordMove(from, to);
  }
  return 0;
}

std::u16string RedoLogNameOfDataFile(const std::u16string& DataFileName) {
  // The level class comes from the name: known before the file is read.
  const bool tdbt = SameText(Ext(DataFileName), u".tdbt");
  // A .tdbt name never counts as a relation table here; other names do when they are .rel or
  // contain u"!rel_".
  const bool rel = !tdbt && (SameText(Ext(DataFileName), u".rel") ||
                             DataFileName.find(u"!rel_") != std::u16string::npos);
  return RedoLogNameFor(DataFileName, tdbt ? 6 : 5, rel);
}

// ---------------------------------------------------------------------------
// Indexes

TTdbIndexFile* TTdbBaseTable::IndexFile(int16_t IndexNo) {
  // Out-of-range numbers and empty slots both give nullptr.
  if (IndexNo < 0 || IndexNo >= static_cast<int16_t>(FIndexFiles.size())) return nullptr;
  return FIndexFiles[IndexNo].get();
}

const TTdbKeyLayout* TTdbBaseTable::GetIndexLayout(int16_t IndexNo) {
  // Opens the index when needed; an index that cannot be opened has no layout to give.
  return OpenIndex(IndexNo) ? FIndexFiles[IndexNo]->Layout() : nullptr;
}

std::unique_ptr<TTdbSortDef> TTdbBaseTable::SystemIndexDefinition(int16_t IndexNo) {
  // Only system indexes have a stored specification; others give nullptr. The definition is
  // rebuilt from it, unique when the index file's definition is.
  if (IndexNo < 0 || IndexNo >= static_cast<int16_t>(FSystemSpecs.size()) ||
      FSystemSpecs[IndexNo].empty() || !FIndexFiles[IndexNo])
    return nullptr;
  const TTdbIndexFile& f = *FIndexFiles[IndexNo];
  return Definition(FSystemSpecs[IndexNo], f.IndexDef() && f.IndexDef()->IsUnique, f.Name());
}

TTdbIndexDefContext TTdbBaseTable::DefContext() {
  TTdbIndexDefContext ctx;
  ctx.Columns = &FColumnDefs;
  ctx.TableLevel = FLevel;
  ctx.LastError = FSession.LastError;
  ctx.Compiler = Compiler();
  ctx.RltnIdx = RltnIdx();
  return ctx;
}

TTdbIndexExpressionCompiler* TTdbBaseTable::Compiler() {
  // The compiler is made on first use, and only when the session can make one.
  if (!FCompiler && FSession.MakeIndexCompiler) FCompiler = FSession.MakeIndexCompiler(*this);
  return FCompiler.get();
}

std::unique_ptr<TTdbSortDef> TTdbBaseTable::Definition(const std::u16string& Spec, bool Unique,
                                                       const std::u16string& Name) {
  std::unique_ptr<TTdbSortDef> d;
  // A specification that does not compile gives nullptr; the reason is in the last-error record.
  if (CalcIndexDefinition(DefContext(), Spec, Unique, d) < 0 || !d) return nullptr;
  d->Name = Name;
  return d;
}

std::u16string TTdbBaseTable::IndexFileName(const std::u16string& IndexName) const {
  return IndexFileNameFor(FFileName, FLevel, IndexName);
}

std::unique_ptr<TTdbIndexFile> TTdbBaseTable::MakeIndexFile(const std::u16string& Name,
                                                            const std::u16string& FileName) {
  // From level 6 an index file is enciphered with the table's cryptor; earlier levels get no
  // cryptor.
  auto storage = std::make_unique<TTdbClientStorage>(PageFS(), FileName, FSession.ClientHdl,
                                                     FLevel >= 6 ? &FCryptor : nullptr);
  auto f = std::make_unique<TTdbIndexFile>(FSession.LastError, FLevel, std::move(storage));
  f->SetName(Name);
  // The kind follows from the name and level, which is how temporary indexes are told from user
  // indexes.
  f->SetKind(GetIndexKind(Name, FLevel));
  f->SetTableColumns(&FColumnDefs);
  f->SetReadOnly(ReadOnly());
  f->SetExclusive(Exclusive());
  return f;
}

std::u16string TTdbBaseTable::SystemIndexName(int Which, int n) const {
  // From level 4 system index names are fixed: u"sys_Inr", u"sys_Id", u"sys_In" and a number.
  if (FLevel >= 4) {
    if (Which == 0) return u"sys_Inr";
    if (Which == 1) return u"sys_Id";
    return u"sys_In" + Num(n, 1);
  }
  // Up to level 3 they are built from at most 40 characters of the standard name: u"T.inr",
  // u"T.id", u"T.in3".
  const std::u16string t = FStdName.substr(0, 40);
  if (Which == 0) return t + u".inr";
  if (Which == 1) return t + u".id";
  return t + u".in" + Num(n, 1);
}

int16_t TTdbBaseTable::FindRegistered(const std::u16string& Name) const {
  for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i)
    if (FIndexFiles[i] && FIndexFiles[i]->IsSameName(Name)) return i;
  return -1;
}

// Takes the first free slot (reason 67 when none), sizes the definition for the level and attaches
// an index file; the file is not built here. FLastIndexNo bounds the search in FindIndex.
int16_t TTdbBaseTable::InitIndex(const std::u16string& IndexName, const TTdbSortDef& IndexDef) {
  int16_t slot = -1;
  for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i)
    if (!FIndexFiles[i]) {
      slot = i;
      break;
    }
  if (slot < 0) return Fail(67, u"");
  auto def = IndexDef.Clone();
  def->Name = IndexName;
  def->FSize = def->CalcSize(FLevel);
  auto f = MakeIndexFile(IndexName, IndexFileName(IndexName));
  if (int16_t r = f->SetIndexDefinition(*def); r < 0) return r;
  FIndexFiles[slot] = std::move(f);
  FLastIndexNo = std::max(FLastIndexNo, slot);
  return slot;
}

int16_t TTdbBaseTable::InitSystemIndexes(const TTdbKeyDefs& KeyDefs) {
  FPrimIndexNo = FInrIndexNo = FIdIndexNo = -1;
  auto registerSystem = [&](const std::u16string& Name, const std::u16string& Spec,
                            bool Unique) -> int16_t {
    // An index registered under the name is taken first, then any index whose definition covers
    // this one (not opened, not reversed), and only then a new slot; the slot remembers the
    // specification.
    int16_t no = FindRegistered(Name);
    auto def = Definition(Spec, Unique, Name);
    // A specification that cannot be compiled keeps an already registered index, otherwise gives
    // -98.
    if (!def) return no >= 0 ? no : -98;
    if (no < 0) {
      bool rev = false;
      no = FindIndex(*def, tifoNoOpen | tifoNoReverse, rev);
    }
    if (no < 0) no = InitIndex(Name, *def);
    if (no >= 0) FSystemSpecs[no] = Spec;
    return no;
  };
  int16_t result = 0;
  for (size_t k = 0; k < KeyDefs.size(); ++k) {
    const TTdbKeyDef& key = KeyDefs[k];
    std::u16string name = key.Name;
    // An unnamed key becomes u"sys_Primary", or u"sys_Unique" with its position in KeyDefs.
    if (name.empty()) name = key.Primary ? u"sys_Primary" : u"sys_Unique" + Num(int32_t(k), 1);
    const int16_t no = registerSystem(name, key.Columns, true);
    if (no < 0) {
      result = no;
      continue;
    }
    if (key.Primary) {
      FPrimIndexNo = no;
      FIndexFiles[no]->SetPrimary(true);
    } else {
      FIndexFiles[no]->SetUnique(true);
    }
  }
  const TTdbColumnDef* idCol = FColumnDefs.FindFirst(tctRecordId);
  if (idCol) {
    const std::u16string idName = idCol->Name;
    // the record-number index: one ascending level on the RecordId column
    FInrIndexNo = registerSystem(SystemIndexName(0), u"$" + idName, false);
    if (FInrIndexNo < 0) result = FInrIndexNo;
    auto* rid = dynamic_cast<const TTdbRecordIdColumnDef*>(idCol);
    if (rid && !rid->IndexSpec.empty()) {
      // A RecordId column with its own specification gets a separate id index, unique when option
      // bit 0x40 is set.
      FIdIndexNo = registerSystem(SystemIndexName(1), rid->IndexSpec, (rid->Options & 0x40) != 0);
      if (FIdIndexNo < 0) result = FIdIndexNo;
    } else {
      // Otherwise the primary index serves as the id index, or the record-number index when there
      // is no primary key.
      FIdIndexNo = FPrimIndexNo >= 0 ? FPrimIndexNo : FInrIndexNo;
    }
  }
  int n = 0;
  // Link columns without option bit 0x40 get system indexes numbered 1 to 9; links beyond the
  // ninth get none.
  for (int32_t i = 0; i < FColumnDefs.Count() && n < 9; ++i) {
    const TTdbColumnDef& c = *FColumnDefs[i];
    if (c.ColumnType() != tctLink || (c.Options & 0x40)) continue;
    ++n;
    if (registerSystem(SystemIndexName(2, n), u"$" + c.Name, false) < 0) result = -98;
  }
  for (const auto& fk : FForeignKeyDefs)
    if (registerSystem(u"sys_FK" + fk.Name, fk.Columns, false) < 0) result = -98;
  return result < 0 ? result : 0;
}

int16_t TTdbBaseTable::FindIndex(const TTdbSortDef& IndexDef, uint8_t Options, bool& Reverse) {
  Reverse = false;
  // With tifoIncludeSpecial, -1 means the table's natural order already gives the requested order.
  if (Options & tifoIncludeSpecial) {
    TTdbSortDef natural(u"Table_Default");
    bool rev = false;
    if (natural.Covers(IndexDef, false, rev)) return -1;
  }
  // Only slots up to FLastIndexNo are searched; the first index whose definition equals
  // (tifoExact) or covers the request wins, with Reverse saying whether it is read backwards.
  for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()) && i <= FLastIndexNo; ++i) {
    if (!FIndexFiles[i]) continue;
    if (!(Options & tifoNoOpen)) OpenIndex(i);
    const TTdbSortDef* d = FIndexFiles[i]->IndexDef();
    if (!d) continue;
    bool rev = false;
    const bool allowReverse = !(Options & tifoNoReverse);
    const bool match = (Options & tifoExact) ? d->Equals(IndexDef, allowReverse, rev)
                                             : d->Covers(IndexDef, allowReverse, rev);
    if (match) {
      Reverse = rev;
      return i;
    }
  }
  // With tifoCreate a writable table builds a temporary index when none fits; a failed build gives
  // -1.
  if ((Options & tifoCreate) && !ReadOnly() && RecordCount() >= 0) {
    const int16_t r = CreateTempIndex(IndexDef);
    return r < 0 ? -1 : r;
  }
  return -1;
}

int16_t TTdbBaseTable::FindIndex(const std::u16string& SortOrder, uint8_t Options, bool Check,
                                 bool& Reverse) {
  std::unique_ptr<TTdbSortDef> d;
  const int16_t r = CalcIndexDefinition(DefContext(), SortOrder, false, d);
  // Check decides the failure: the definition's error or reason 6, rather than a quiet -1.
  if (r < 0 || !d) return Check ? r : -1;
  const int16_t no = FindIndex(*d, Options, Reverse);
  if (no < 0 && Check) return Fail(6, SortOrder);
  return no;
}

int16_t TTdbBaseTable::GetIndexNo(const std::u16string& IndexName) {
  auto special = [&](int16_t No) -> int16_t { return No >= 0 ? No : Fail(36, IndexName); };
  // The special names map to the remembered slots; a special index that does not exist gives
  // reason 36.
  if (FLevel >= 4 && SameText(IndexName, u"sys_Primary")) return special(FPrimIndexNo);
  if (SameText(IndexName, SystemIndexName(1))) return special(FIdIndexNo);
  if (SameText(IndexName, SystemIndexName(0))) return special(FInrIndexNo);
  std::u16string name = IndexName;
  // Up to level 3 a user index is registered with its extension, so a bare name gets u".ind"
  // before the search.
  if (FLevel <= 3 && ExtPos(name) == std::u16string::npos) name += u".ind";
  const int16_t no = FindRegistered(name);
  return no >= 0 ? no : Fail(36, IndexName);
}

int16_t TTdbBaseTable::CreateUserIndex(const std::u16string& IndexName,
                                       const std::u16string& IndexSpec, bool Unique,
                                       int32_t Capacity, const TTdbProgressFunc& ProgFun) {
  std::u16string name = IndexName;
  const std::u16string e = Lower(Ext(name));
  // A name given with an index file extension is taken without it; only names of user kind may be
  // created here (reason 176).
  if (e == u".ind" || e == u".tdbi") name = WithoutExt(name);
  if (GetIndexKind(name, FLevel) != tikUser) return Fail(176, name);
  return CreateIndex(name, IndexSpec, Unique, Capacity, ProgFun);
}

int16_t TTdbBaseTable::CreateIndex(const std::u16string& IndexName,
                                   const std::u16string& Specification, bool Unique,
                                   int32_t Capacity, const TTdbProgressFunc& ProgFun) {
  auto d = Definition(Specification, Unique, IndexName);
  // A definition that fails to compile returns the code already recorded, or -98 when none was
  // recorded.
  if (!d)
    return FSession.LastError && FSession.LastError->FLastErrorCode
               ? static_cast<int16_t>(-FSession.LastError->FLastErrorCode)
               : -98;
  return CreateIndex(*d, Capacity, ProgFun);
}

int16_t TTdbBaseTable::CreateIndex(const TTdbSortDef& IndexDef, int32_t Capacity,
                                   const TTdbProgressFunc& ProgFun) {
  auto ctx = DefContext();
  // Refused before anything is built: too many levels for the table level gives 61, a key too
  // large gives 11, both with the specification text.
  if (IndexDef.LevelCount > GetMaxIndLevelCount(FLevel))
    return Fail(61, CalcIndexSpecification(ctx, IndexDef, true, false, 1, false));
  if (IndexDef.CalcSize(FLevel) > GetMaxIndSize(FLevel))
    return Fail(11, CalcIndexSpecification(ctx, IndexDef, true, false, 1, false));
  return NewIndex(IndexDef.Name, IndexDef, Capacity, ProgFun);
}

// Drops temporary indexes and lost automatic ones, unless FCanDropIndex vetoes; files are deleted
// and the name list rewritten only by a writable session. Returns the number dropped.
int16_t TTdbBaseTable::DeleteUnusedTempIndexes() {
  int16_t freed = 0;
  for (int16_t i = 0; i < static_cast<int16_t>(FIndexFiles.size()); ++i) {
    auto& f = FIndexFiles[i];
    if (!f) continue;
    const bool temp = f->Kind() == tikTemporary;
    const bool lostAuto = f->IsAutomatic() && f->IsLost;
    if (!temp && !lostAuto) continue;
    if (FCanDropIndex && !FCanDropIndex(i)) continue;
    const std::u16string file = f->FileName();
    f->Undo();
    f->Close(false);
    RemoveInd(i);
    if (!ReadOnly()) FFileSystem->DeleteFile(file);
    ++freed;
  }
  if (freed && !ReadOnly()) WriteIndNames();
  return freed;
}

// Empties the slot and forgets any special role it had, so FPrimIndexNo, FIdIndexNo and
// FInrIndexNo never name an empty slot.
void TTdbBaseTable::RemoveInd(int16_t IndexNo) {
  FIndexFiles[IndexNo].reset();
  FSystemSpecs[IndexNo].clear();
  if (FPrimIndexNo == IndexNo) FPrimIndexNo = -1;
  if (FIdIndexNo == IndexNo) FIdIndexNo = -1;
  if (FInrIndexNo == IndexNo) FInrIndexNo = -1;
}

int16_t TTdbBaseTable::NewIndex(const std::u16string& IndexName, const TTdbSortDef& IndexDef,
                                int32_t Capacity, const TTdbProgressFunc& ProgFun) {
  const TTdbIndexKind kind = GetIndexKind(IndexName, FLevel);
  // Only temporary indexes can be made without the right to drop indexes.
  if (kind != tikTemporary && !(FRights & kTdbRightDropIndexes)) return Fail(149, u"");
  bool free = std::any_of(FIndexFiles.begin(), FIndexFiles.end(), [](auto& f) { return !f; });
  if (!free) {
    // With no free slot, unused temporary indexes are dropped, but only under an exclusive lock.
    if (BeginExclusive() == 0) {
      DeleteUnusedTempIndexes();
      EndExclusive();
    }
    free = std::any_of(FIndexFiles.begin(), FIndexFiles.end(), [](auto& f) { return !f; });
    if (!free) return Fail(67, u"");
  }
  // An invalid definition fails with -9999 and records no reason.
  if (!CheckIndexDefinition(DefContext(), IndexDef)) return -9999;
  const std::u16string file = IndexFileName(IndexName);
  // A registered name gives 23 and an existing file 22; CreateTempIndex tries the next name on
  // either.
  if (FindRegistered(IndexName) >= 0) return Fail(23, IndexName);
  if (FFileSystem->FileExists(file)) return Fail(22, file);
  if (int16_t r = BeginWrite(true); r < 0) return r;
  int16_t slot = InitIndex(IndexName, IndexDef);
  if (slot >= 0) {
    FIndexFiles[slot]->SetUnique(IndexDef.IsUnique);
    const int16_t r = ErzeugeIndexFile(*this, slot, Capacity, false, ProgFun);
    // A failed build leaves neither the slot nor the file behind.
    if (r < 0) {
      FIndexFiles[slot]->Close(false);
      RemoveInd(slot);
      FFileSystem->DeleteFile(file);
      slot = r;
    } else {
      OpenIndex(slot);
      // The name list and the lock file's index count are updated so other sessions see the new
      // index.
      IndexAdded();
    }
  }
  EndWrite();
  return slot;
}

int16_t TTdbBaseTable::IndexAdded() {
  if (ReadOnly()) return 0;
  if (int16_t r = WriteIndNames(); r < 0) return r;
  if (FLockFile) {
    uint16_t n = 0;
    for (auto& f : FIndexFiles)
      if (f) ++n;
    try {
      FLockFile->WriteIndexCount(n);
    } catch (const ETdbEngine& e) {
      return Fail(e);
    }
  }
  return 0;
}

int16_t TTdbBaseTable::CreateTempIndex(const TTdbSortDef& IndexDef) {
  int16_t r = -23;
  for (int32_t n = 1; n <= 99; ++n) {
    // Names run u"tmp001" to u"tmp099" from level 4, and the standard name with u".$01" to u".$99"
    // below it.
    const std::u16string name = FLevel >= 4 ? u"tmp" + Num(n, 3) : FStdName + u".$" + Num(n, 2);
    r = NewIndex(name, IndexDef, FCapacity, {});
    // Only a name clash moves on to the next number; any other result, success or failure, ends
    // the search.
    if (r != -22 && r != -23) break;
  }
  return r;
}

int16_t TTdbBaseTable::DeleteIndex(int16_t IndexNo) {
  TTdbIndexFile* f = IndexFile(IndexNo);
  if (!f) return Fail(36, u"");
  // Automatic and special indexes cannot be deleted (34), nor indexes other than temporary without
  // the right to drop indexes.
  if (f->IsAutomatic() || IndexNo == FInrIndexNo || IndexNo == FIdIndexNo ||
      IndexNo == FPrimIndexNo || (f->Kind() != tikTemporary && !(FRights & kTdbRightDropIndexes)))
    return Fail(34, u"");
  if (FCanDropIndex && !FCanDropIndex(IndexNo)) return Fail(116, u"");
  // The file is deleted under an exclusive lock, so no other session has it open.
  if (int16_t r = BeginExclusive(); r < 0) return r;
  const std::u16string file = f->FileName();
  if (f->IsOpen) {
    f->Undo();
    f->Close(false);
  }
  RemoveInd(IndexNo);
  FFileSystem->DeleteFile(file);
  if (!ReadOnly()) WriteIndNames();
  EndExclusive();
  if (FOnIndexDropped) FOnIndexDropped(IndexNo);
  return 0;
}

int16_t TTdbBaseTable::CreateFastRelIndex(int16_t IndexNo, int16_t MaskNr) {
  TTdbIndexFile* f = IndexFile(IndexNo);
  // Only the first two link indexes can be made fast; anything else gives 13.
  const bool link1 = f && f->IsSameName(SystemIndexName(2, 1));
  const bool link2 = f && f->IsSameName(SystemIndexName(2, 2));
  if (!link1 && !link2) return Fail(13, f ? f->Name() : u"");
  if (!OpenIndex(IndexNo)) return Fail(95, f->Name());
  TTdbSortDef def(*f->IndexDef());
  // Up to two levels are added, so a definition needs room for both: a LevelCount of
  // kMaxSortLevels - 1 or more gives 61.
  if (def.LevelCount >= kMaxSortLevels - 1) return Fail(61, f->Name());
  TTdbSortItem& second = def.Items[def.LevelCount++];
  second.ColumnType = 25;
  // The first link index gets column 2 as its second level, the second link index column 1, each 4
  // bytes.
  second.ColumnNo = link1 ? 2 : 1;
  second.Size = 4;
  // A non-zero MaskNr adds a third, 2-byte tctInt16 level with column number -1.
  if (MaskNr != 0) {
    TTdbSortItem& third = def.Items[def.LevelCount++];
    third.ColumnType = tctInt16;
    third.ColumnNo = -1;
    third.Size = 2;
  }
  def.FSize = def.CalcSize(FLevel);
  bool rev = false;
  // When the index already has this definition it is rebuilt in place; otherwise its file is
  // deleted and made anew with the longer definition.
  if (f->IndexDef()->Equals(def, false, rev)) return ErzeugeIndexFile(*this, IndexNo, 0, true, {});
  const std::u16string name = f->Name();
  f->Close(false);
  FFileSystem->DeleteFile(f->FileName());
  FIndexFiles[IndexNo] = MakeIndexFile(name, IndexFileName(name));
  FIndexFiles[IndexNo]->SetIndexDefinition(def);
  return ErzeugeIndexFile(*this, IndexNo, 0, false, {});
}

}  // namespace tdb
