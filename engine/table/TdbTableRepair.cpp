/*
 * Repairs one table in a fixed order, all through FFileSystem and the session given at
 * construction. Run logs into the table's lock file and goes on only when LockExclusive succeeds.
 * HandleJournal applies a page journal or moves it aside, and HandleLog sets aside the transaction
 * log. The table is then opened, its indexes, full-text indexes and memo and blob free lists are
 * rebuilt, a whole log is undone from a copy, and a second pass repairs what the undo left. A last
 * exclusive open runs Check. Every action is reported through Say, and every moved file is named
 * with Stamp.
 */
#include "engine/table/TdbTableRepair.h"

#include <algorithm>
#include <optional>

#include "engine/storage/TdbCodePages.h"
#include "engine/storage/TdbLocks.h"
#include "engine/storage/TdbRedoLog.h"
#include "engine/table/TdbPageJournal.h"
#include "engine/types/TdbData.h"

namespace tdb {

namespace {

// Each byte becomes one char16_t unchanged, which suits the ASCII digits that Num passes in.
std::u16string Text(const std::string& S) { return std::u16string(S.begin(), S.end()); }
std::u16string Num(int64_t N) { return Text(std::to_string(N)); }

// Index just past the last '/' or '\\', or 0 when there is none: "dir/t.db" gives 4.
size_t NameStart(const std::u16string& P) {
  for (size_t i = P.size(); i > 0; --i)
    if (P[i - 1] == u'/' || P[i - 1] == u'\\') return i;
  return 0;
}

// A dot before NameStart belongs to a folder, so "a.b/T" has no extension. The result keeps the
// dot and lower-cases A to Z only: "T.TDBT" gives ".tdbt".
std::u16string Ext(const std::u16string& P) {
  const size_t dot = P.rfind(u'.');
  if (dot == std::u16string::npos || dot < NameStart(P)) return {};
  std::u16string e = P.substr(dot);
  for (auto& c : e)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return e;
}

std::u16string WithoutExt(const std::u16string& P) {
  const size_t dot = P.rfind(u'.');
  return dot == std::u16string::npos || dot < NameStart(P) ? P : P.substr(0, dot);
}

std::u16string FileOnly(const std::u16string& P) { return P.substr(NameStart(P)); }

// A memo file serves tctMemo columns; a blob file serves tctBlob and tctWideMemo columns.
bool IsValueColumn(int16_t Type, bool IsMemo) {
  return IsMemo ? Type == tctMemo : (Type == tctBlob || Type == tctWideMemo);
}

// The column's integer is the first block of the value's chain, and 0 means no value. A number
// outside int32 gives -1.
int32_t BlockOf(const TTdbColumnDef& C, uint8_t* Record) {
  TTdbDataValue v;
  C.SetReference(v, Record);
  const int64_t b = C.DataType->GetInteger(v);
  return b < INT32_MIN || b > INT32_MAX ? -1 : static_cast<int32_t>(b);
}

}  // namespace

// With no LastError on the session, nothing is recorded and -Reason is returned, so Fail(103, ...)
// gives -103.
int16_t TTdbTableRepair::Fail(int16_t Reason, const std::u16string& Argument) {
  if (FSession.LastError) return FSession.LastError->SetLastError(Reason, Argument);
  return static_cast<int16_t>(-Reason);
}

// Tries "<File>.<Stamp>.bad", then "<File>.<Stamp>-2.bad" up to "-99". Existing names are skipped.
// The first free name is used even when the rename fails, and then the result is empty.
std::u16string TTdbTableRepair::MoveAside(const std::u16string& File) {
  for (int n = 1; n < 100; ++n) {
    const std::u16string to =
        File + u"." + Stamp + (n == 1 ? std::u16string() : u"-" + Num(n)) + u".bad";
    if (FFileSystem.FileExists(to)) continue;
    return FFileSystem.RenameFile(File, to) ? to : std::u16string();
  }
  return {};
}

// Copies in 1 MiB chunks at growing offsets until a read returns 0. A failed read, a short write
// or a failed flush deletes the partial copy. Writers are kept out of From while it is read.
bool TTdbTableRepair::CopyFile(const std::u16string& From, const std::u16string& To) {
  const int32_t in = FFileSystem.OpenFile(From, kOpenRead | kShareDenyWrite);
  if (!TdwFileSystem::IsValidHandle(in)) return false;
  const int32_t out = FFileSystem.CreateFile(To);
  bool ok = TdwFileSystem::IsValidHandle(out);
  std::vector<uint8_t> chunk(1 << 20);
  for (int64_t pos = 0; ok;) {
    const int32_t n =
        FFileSystem.FileRead(in, pos, chunk.data(), static_cast<int32_t>(chunk.size()));
    if (n < 0) ok = false;
    // A negative read has already cleared ok; a read of 0 is the end of From.
    if (n <= 0) break;
    ok = FFileSystem.FileWrite(out, pos, chunk.data(), n) == n;
    pos += n;
  }
  ok = ok && FFileSystem.FlushFile(out);
  FFileSystem.CloseFile(in);
  if (TdwFileSystem::IsValidHandle(out)) FFileSystem.CloseFile(out);
  if (!ok && TdwFileSystem::IsValidHandle(out)) FFileSystem.DeleteFile(To);
  return ok;
}

// Null with Result below 0 when Open or Setup fails; otherwise the open table, whose Result may be
// 0 or above.
std::unique_ptr<TTdbBaseTable> TTdbTableRepair::OpenTable(const std::u16string& FileName,
                                                          uint16_t Rights, int16_t& Result) {
  auto t = std::make_unique<TTdbBaseTable>(FSession);
  t->SetFileSystem(&FFileSystem);
  t->SetFileName(FileName);
  t->SetRights(Rights);
  t->SetKey(FMethod, FKey);
  // Indexes are built here by the repair alone, and each build reported.
  t->SetCheckMode(true);
  Result = t->Open(false);
  if (Result == 0) Result = t->Setup(true);
  if (Result < 0) return nullptr;
  return t;
}

// A journal that can be applied is applied, as any open for writing would;
// one that cannot is moved aside, and the table keeps its pages as the
// interrupted transaction left them.
int16_t TTdbTableRepair::HandleJournal(const std::u16string& DataFile) {
  const std::u16string journal = TTdbPageJournal::NameFor(DataFile);
  if (!FFileSystem.FileExists(journal)) return 0;
  // A positive result means applied, 0 means refused, and a negative result means the journal
  // cannot be applied and is moved aside below.
  const int r = TTdbPageJournal::Recover(FFileSystem, journal);
  if (r == 0) return Fail(103, StdTableName(DataFile));  // its writer still holds it
  if (r > 0) {
    Say(u"Applied the page journal of an interrupted transaction: the pages are back where the "
        u"transaction began");
    // That transaction's log undoes nothing now; it is kept, out of the way.
    const std::u16string log = RedoLogNameOfDataFile(DataFile);
    if (FFileSystem.FileExists(log)) {
      const std::u16string moved = MoveAside(log);
      if (moved.empty()) return Fail(3, log);
      Say(u"Moved the transaction log of that transaction aside to " + FileOnly(moved));
    }
    return 0;
  }
  const std::u16string moved = MoveAside(journal);
  if (moved.empty()) return Fail(3, journal);
  Say(u"Moved the page journal, which cannot be applied, aside to " + FileOnly(moved) +
      u": the table keeps the pages as the interrupted transaction left them");
  return 0;
}

// A log that cannot be undone is moved aside; a whole one is held aside
// (HeldLog) until the indexes and free lists are sound.
int16_t TTdbTableRepair::HandleLog(const std::u16string& DataFile, std::u16string& LogName,
                                   std::u16string& HeldLog) {
  int16_t r = 0;
  // A short open learns the level, the rel flag and the record size, which fix the log's name and
  // layout. It is closed again before the log is opened.
  auto probe = OpenTable(DataFile, kTdbRightExclusive, r);
  if (!probe) return r;
  const int16_t level = probe->Level();
  // Same rule as in LoggedDeletes: a rel file counts only up to level 5.
  const bool rel = probe->IsRelFile() && level <= 5;
  const int32_t recordSize = probe->RecordSize();
  probe.reset();
  LogName = RedoLogNameFor(DataFile, level, rel);
  const std::u16string& logName = LogName;
  if (!FFileSystem.FileExists(logName)) return 0;
  TTdbRedoLog log(&FFileSystem, DataFile, level, rel, recordSize);
  const int16_t o = log.Open();
  // Whole only when the log opens and all its entries check.
  const bool whole = o == 0 && log.CheckEntries();
  log.Close();
  // Other open errors leave the log where it is and fail with 2. -1 means another format, and such
  // a log is moved aside below.
  if (o < -1) return Fail(2, logName);
  // Every log found is renamed, whole or not, so that the open in Run does not undo it itself. A
  // whole log is remembered in HeldLog.
  const std::u16string moved = MoveAside(logName);
  if (moved.empty()) return Fail(3, logName);
  if (o == -1) {
    Say(u"Moved the transaction log, which is of another format, aside to " + FileOnly(moved));
  } else if (!whole) {
    Say(u"Moved the transaction log, which is damaged and cannot be undone, aside to " +
        FileOnly(moved) + u": the changes of its transaction stay in the table");
  } else {
    HeldLog = moved;
  }
  return 0;
}

// Only slots with findings are touched. primary and unique are read before the old file is closed,
// and the new file gets the same name and path.
void TTdbTableRepair::RepairIndexes(TTdbBaseTable& T) {
  for (int16_t i = 0; i < static_cast<int16_t>(T.FIndexFiles.size()); ++i) {
    if (!T.FIndexFiles[i]) continue;
    std::vector<TTdbCheckFinding> found;
    T.CheckIndex(i, found);
    if (found.empty()) continue;
    TTdbIndexFile& f = *T.FIndexFiles[i];
    const std::u16string name = f.Name(), file = f.FileName();
    // The definition the file holds, when it could be read and fits the
    // columns; else the one the table derives for its own indexes.
    std::unique_ptr<TTdbSortDef> def;
    // The file's own definition is tried first; otherwise the table's system definition is used,
    // and its size is computed for the table's level.
    if (f.IsOpen && f.IndexDef()) def = f.IndexDef()->Clone();
    if (!def) {
      def = T.SystemIndexDefinition(i);
      if (def) def->FSize = def->CalcSize(T.Level());
    }
    const bool primary = i == T.FPrimIndexNo;
    const bool unique = def && (def->IsUnique || f.MustBeUnique());
    if (f.IsOpen) {
      f.Undo();
      f.Close(false);
    }
    if (!def) {
      T.RemoveInd(i);
      if (FFileSystem.FileExists(file)) {
        const std::u16string moved = MoveAside(file);
        Say(u"Took index " + name +
            u", whose definition cannot be read, off the table's index list" +
            (moved.empty() ? u"" : u"; its file is moved aside to " + FileOnly(moved)));
      } else {
        Say(u"Took index " + name +
            u", whose file is missing and its definition with it, off the table's index list");
      }
      T.WriteIndNames();
      continue;
    }
    // What the damaged file holds is derived from the records: it goes.
    if (FFileSystem.FileExists(file) && !FFileSystem.DeleteFile(file)) {
      Say(u"Could not rebuild index " + name + u": its file cannot be replaced");
      continue;
    }
    T.FIndexFiles[i] = T.MakeIndexFile(name, file);
    TTdbIndexFile& n = *T.FIndexFiles[i];
    def->Name = name;
    n.SetIndexDefinition(*def);
    if (primary)
      n.SetPrimary(true);
    else
      n.SetUnique(unique);
    // A build or open that fails leaves the new file marked IsLost.
    const int16_t r = ErzeugeIndexFile(T, i, 0, false, {});
    if (r < 0 || !T.OpenIndex(i)) {
      n.IsLost = true;
      Say(u"Could not rebuild index " + name + u" (error " + Num(-r) + u")");
      continue;
    }
    Say(u"Rebuilt index " + name + u" from the data file (" + Num(n.ItemCount()) + u" entries)");
  }
}

// The count is read again on each pass because slots can be erased.
void TTdbTableRepair::RepairFullTexts(TTdbBaseTable& T) {
  for (int32_t i = 0; i < T.FullTextIndexCount(); ++i) {
    auto& slot = T.FFullTexts[static_cast<size_t>(i)];
    std::vector<TTdbCheckFinding> found;
    T.CheckFullText(slot, found);
    if (found.empty()) continue;
    const std::u16string name = slot.Name;
    const std::u16string file = FullTextFileNameFor(T.FileName(), T.Level(), name);
    // An error of -28 with no index object means the file cannot be read. The slot is erased and i
    // is stepped back: erasing slot 2 makes i 1, so the next pass sees the former slot 3 at 2.
    if (!slot.Index && slot.Error == -28) {
      T.FFullTexts.erase(T.FFullTexts.begin() + i);
      --i;
      T.WriteIndNames();
      const std::u16string moved = FFileSystem.FileExists(file) ? MoveAside(file) : u"";
      Say(u"Took full-text index " + name +
          u", whose file cannot be read, off the table's index list" +
          (moved.empty() ? u"" : u"; its file is moved aside to " + FileOnly(moved)));
      continue;
    }
    if (!slot.Index) {
      Say(u"Could not rebuild full-text index " + name + u" (error " + Num(-slot.Error) + u")");
      continue;
    }
    const int16_t r = T.RebuildFullTextIndex(i, true);
    if (r < 0) {
      Say(u"Could not rebuild full-text index " + name + u" (error " + Num(-r) + u")");
      continue;
    }
    Say(u"Rebuilt full-text index " + name + u" from the data file");
  }
}

// Runs only when CheckBlockFile has findings. It marks every block reached from a record or a Kept
// image and rebuilds the free list from those marks. It then copies values that shared blocks and
// rebuilds the list again.
void TTdbTableRepair::RepairBlockFile(TTdbBaseTable& T, TTdbBlockedBinaryFile& File, bool IsMemo,
                                      const std::vector<std::vector<uint8_t>>& Kept) {
  std::vector<TTdbCheckFinding> found;
  T.CheckBlockFile(File, IsMemo, found);
  if (found.empty()) return;
  const std::u16string what = IsMemo ? u"memo file" : u"blob file";
  const TTdbColumnDefs& columns = T.Columns();
  struct Shared {
    int32_t RecNo;
    int32_t Column;
  };
  // The blocks the values of the records (and of the Kept images) use; a
  // value that meets a block another one took first is listed in SharedOut.
  auto blocksInUse = [&](std::vector<Shared>* SharedOut) -> std::optional<std::vector<bool>> {
    std::vector<TBlobBlockListItem> list;
    int32_t count = 0, firstFree = 0;
    // A block list that cannot be built, or a record that cannot be read, gives nullopt, and
    // RebuildFreeList is skipped with -2.
    if (File.CreateBlockList(list, count, firstFree) < 0) return std::nullopt;
    // count + 1 entries, so block numbers 1 to count index the map directly.
    std::vector<bool> use(static_cast<size_t>(count) + 1, false);
    auto follow = [&](uint8_t* Record, int32_t RecNo) {
      for (int32_t c = 0; c < columns.Count(); ++c) {
        if (!IsValueColumn(columns[c]->ColumnType(), IsMemo)) continue;
        const int32_t first = BlockOf(*columns[c], Record);
        if (first == 0) continue;
        FollowValueChain(list, count, File.BlockSize(), IsMemo, first, [&](int32_t B) {
          // The first value to reach a block keeps it. A later one stops there and is listed
          // unless it is a Kept image (RecNo 0). Records go first, so a record never yields to a
          // Kept image.
          if (use[static_cast<size_t>(B)]) {
            if (SharedOut && RecNo > 0) SharedOut->push_back({RecNo, c});
            return false;
          }
          use[static_cast<size_t>(B)] = true;
          return true;
        });
      }
    };
    std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
    for (const int32_t no : T.RecordNumbers()) {
      if (T.FDataFile->ReadRecord(no, rec.data()) < 0) return std::nullopt;
      follow(rec.data(), no);
    }
    for (const auto& k : Kept) {
      rec = k;
      follow(rec.data(), 0);
    }
    return use;
  };
  std::vector<Shared> shared;
  auto use = blocksInUse(&shared);
  // The first rebuild still counts shared blocks as in use, so no block that a value reaches
  // becomes free.
  int16_t r = use ? File.RebuildFreeList(*use) : -2;
  if (r < 0) {
    Say(u"Could not rebuild the free list of the " + what + u" (error " + Num(-r) + u")");
    return;
  }
  std::vector<uint8_t> rec(static_cast<size_t>(T.RecordSize()));
  for (const Shared& s : shared) {
    const TTdbColumnDef& c = *columns[s.Column];
    const std::u16string which = u"record " + Num(s.RecNo) + u", field " + c.Name;
    int32_t block = -1;
    // The value is copied from its first block. A non-negative result is the copy's first block,
    // and it is written into the record in place of the old one.
    if (T.FDataFile->ReadRecord(s.RecNo, rec.data()) == 0)
      block = File.CopyFrom(File, BlockOf(c, rec.data()));
    if (block < 0) {
      Say(u"Could not give " + which + u" a copy of its value (error " + Num(-block) + u")");
      continue;
    }
    TTdbDataValue v;
    c.SetReference(v, rec.data());
    c.DataType->SetInteger(v, block);
    if (T.FDataFile->WriteRecord(s.RecNo, rec.data()) < 0) {
      Say(u"Could not give " + which + u" a copy of its value: the record cannot be written");
      continue;
    }
    Say(u"Gave " + which +
        u" a copy of its value in blocks of its own: another value used them, "
        u"too");
  }
  // The blocks that led to a shared block before the copy are no one's now.
  if (!shared.empty()) {
    // Without SharedOut no value is listed again; this pass only marks blocks.
    use = blocksInUse(nullptr);
    r = use ? File.RebuildFreeList(*use) : -2;
    if (r < 0) {
      Say(u"Could not rebuild the free list of the " + what + u" (error " + Num(-r) + u")");
      return;
    }
  }
  // use is set here, because a failed rebuild has returned. Blocks up to LastBlock that lie past
  // the map or are unmarked count as free.
  int64_t free = 0;
  for (int32_t b = 1; b <= File.LastBlock(); ++b)
    if (static_cast<size_t>(b) >= use->size() || !(*use)[static_cast<size_t>(b)]) ++free;
  Say(u"Rebuilt the free list of the " + what + u" from the blocks no value uses (" + Num(free) +
      u" blocks free)");
}

// Collects the record image of each delete action. A log that does not open gives an empty list.
std::vector<std::vector<uint8_t>> TTdbTableRepair::LoggedDeletes(TTdbBaseTable& T) {
  std::vector<std::vector<uint8_t>> out;
  TTdbRedoLog log(&FFileSystem, T.FileName(), T.Level(), T.IsRelFile() && T.Level() <= 5,
                  T.RecordSize());
  if (log.Open() != 0) return out;
  while (log.ReadPriorAction())
    if (log.FLastActionKind == takDelete) out.push_back(log.FLastActionRecBuffer);
  log.Close();
  return out;
}

int16_t TTdbTableRepair::Run(const std::u16string& FileName,
                             std::vector<TTdbCheckFinding>& Remaining) {
  Remaining.clear();
  Holders.clear();
  // Finds the extension as an open would, before the existence check.
  const std::u16string data = FindDataFileName(FFileSystem, FileName, TTdbNameUse::Open);
  if (!FFileSystem.FileExists(data)) return Fail(37, data);
  const std::u16string stdName = StdTableName(data);
  // ".tdbt" chooses 6 over 2 as the kind passed to LogIn.
  const bool tdbt = Ext(data) == u".tdbt";

  // Exclusive use: alone in the lock file, whose header lock then stays held.
  TdwFileSystem* lockFs = FSession.LockFileSystem ? FSession.LockFileSystem : &FFileSystem;
  // A connection id of 0 becomes 1, and an empty session name becomes "repair".
  TTdbLockFile lock(lockFs, FSession.ConnectionId ? FSession.ConnectionId : 1,
                    FSession.SessionName.empty() ? u"repair" : FSession.SessionName);
  try {
    lock.LogIn(WithoutExt(data), tdbt ? 6 : 2, Ext(data) == u".rel");
  } catch (const ETdbEngine& e) {
    // Code 3 is reported as 115 with the data file's name; other codes carry the lock file's name.
    return e.FCode == 3 ? Fail(115, data) : Fail(e.FCode, lock.LockFileName());
  }
  bool alone = false;
  try {
    // A LockExclusive that throws counts as not alone.
    alone = lock.LockExclusive();
  } catch (const ETdbEngine&) {
  }
  if (!alone) {
    TTdbTableUsage usage;
    try {
      lock.GetLockInfo(usage);
    } catch (const ETdbEngine&) {
    }
    // Each slot in use except this session's own becomes a Holders entry, converted from ANSI.
    for (size_t i = 0; i < usage.UserInfo.size(); ++i)
      if (usage.UserInfo[i].InUse && static_cast<int32_t>(i) != lock.SessionDataPos())
        Holders.push_back(AnsiToWide(usage.UserInfo[i].Name));
    return Fail(103, stdName);
  }
  // From here on, every return, failed or not, gives up the exclusive lock and logs out. Errors
  // there are swallowed.
  struct Release {
    TTdbLockFile& L;
    ~Release() {
      try {
        L.UnlockExclusive();
        L.LogOut();
      } catch (const std::exception&) {  // the lock file goes with the process anyway
      }
    }
  } release{lock};

  // The journal comes first because applying it voids the log, which HandleLog would otherwise
  // hold for undo.
  if (int16_t r = HandleJournal(data); r < 0) return r;
  std::u16string logName, held;
  if (int16_t r = HandleLog(data, logName, held); r < 0) return r;
  int16_t r = 0;
  auto t = OpenTable(data, kTdbNewTableRights, r);
  if (!t) {
    // Back as it was: a log that could be undone stays for the next open.
    if (!held.empty()) FFileSystem.RenameFile(held, logName);
    return r;
  }

  RepairIndexes(*t);
  RepairFullTexts(*t);
  // Records the log deletes are appended again by its undo, with the values
  // they had: their blocks stay out of the free lists.
  std::vector<std::vector<uint8_t>> kept;
  if (!held.empty()) {
    // The undo works on this copy under the log's own name, while the held file stays until the
    // undo succeeds.
    if (!CopyFile(held, logName)) return Fail(3, logName);
    kept = LoggedDeletes(*t);
  }
  // Kept images keep the deleted records' blocks out of the free lists until the undo appends
  // those records again.
  if (t->FMemo) RepairBlockFile(*t, *t->FMemo, true, kept);
  if (t->FBlob) RepairBlockFile(*t, *t->FBlob, false, kept);
  if (!held.empty()) {
    r = t->RecoverRedoLog();
    // Success needs both a 0 result and the log gone; only then is the held copy deleted.
    if (r == 0 && !FFileSystem.FileExists(logName)) {
      FFileSystem.DeleteFile(held);
      Say(u"Undid the changes of the transaction that an ended session left in the transaction "
          u"log");
    } else {
      Say(u"Could not undo the transaction log (error " + Num(-r) + u"); it is kept at " +
          FileOnly(held));
    }
    // The undo keeps what it touches; what it could not finish is put right.
    RepairIndexes(*t);
    RepairFullTexts(*t);
    // No Kept images now: the undo has appended the deleted records, so their blocks are reached
    // from records.
    if (t->FMemo) RepairBlockFile(*t, *t->FMemo, true, {});
    if (t->FBlob) RepairBlockFile(*t, *t->FBlob, false, {});
  }
  // The flush is durable, and the table is closed before the check open takes the files.
  r = t->Flush(true);
  t.reset();
  if (r < 0) return Fail(3, data);

  auto check = OpenTable(data, kTdbRightExclusive, r);
  if (!check) return r;
  if (r = check->Check(Remaining); r < 0) return r;
  check.reset();
  // Any finding with Severity above 0 gives 1; findings of severity 0 or below still give 0.
  for (const auto& f : Remaining)
    if (f.Severity > 0) return 1;
  return 0;
}

}  // namespace tdb
