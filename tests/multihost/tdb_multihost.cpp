// The engine's side of the multi-host scenarios: each command runs on one
// host of the test bed (testbed.sh run H ...) against the shared folder,
// given as a location nfs://SERVER/PATH, or as a local folder to compare.
//
//   churn-worker LOC ME K SECONDS   random table locks, published in held<ME>,
//                                   beside K workers in all
//   churn-checker LOC SECONDS       watches the lock file under its header lock
//   make-table LOC                  a table "log" with the index ByName
//   append LOC TAG SECONDS          appends TAG-0, TAG-1, ... with reads and
//                                   index walks between; prints "appended N"
//   verify LOC TAG=N...             the table holds exactly those records, in
//                                   record order and in index order
//   hold-write LOC TAG N FLAG       appends N records in a transaction, then
//                                   takes the table's write lock, appends
//                                   more without committing, creates FLAG
//                                   and waits to be killed
//   wait-write LOC MS               opens the table and takes its write lock,
//                                   waiting at most MS; prints how long it
//                                   took
//   lost LOC TAG                    appends every 200 ms until an operation
//                                   fails (for 60 s at most), then prints the
//                                   error and checks that it keeps failing
//   lockbench LOC N                 table lock round trips; prints the median
//   make-personen LOC N             a table "personen" of N records
//   evaluate LOC EXPECTED           counts the cases as the finder does (its
//                                   components, their settings, count - 1)
//   fs-check LOC                    the file system's promises on the folder
//   mkdir LOC [FILE...]             makes the folder, with one zero byte in
//                                   each FILE (through the server, never
//                                   behind its back)
//
// Exit 0 when the command's checks hold; its findings go to stdout.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "components/TdbDataSet.h"
#include "engine/session/TdbInterface.h"
#include "engine/session/TdbTableInterface.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbLocks.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/storage/dwNfsFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Clock.h"
#include "platform/System.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

std::u16string U(const std::string& S) { return plat::FromUtf8(S); }
std::string N(const std::u16string& S) { return plat::ToUtf8(S); }

// The folder's file system: the server's for a URL, the disk's otherwise.
std::unique_ptr<TdwFileSystem> FolderFs(const std::string& Loc) {
  if (IsNfsLocation(U(Loc))) {
    auto fs = MakeNfsFileSystem(U(Loc));
    // An unreachable server ends the whole process with exit code 3, so callers never receive a
    // null file system.
    if (!fs) {
      std::cerr << "cannot reach " << Loc << ": " << TdwNfsFileSystem::LastNfsError() << "\n";
      std::exit(3);
    }
    return fs;
  }
  return std::make_unique<TdwOSFileSystem>(U(Loc));
}

std::string Join(const std::string& Loc, const std::string& Name) {
  return Loc.back() == '/' ? Loc + Name : Loc + "/" + Name;
}

// ---------------------------------------------------------------------------
// Lock-file churn: the invariants of the lock protocol across machines.

constexpr int kMaxWorkers = 8;

// No lock conflicts with none, write conflicts with every other lock, and two upgrade locks
// conflict; read beside read or beside upgrade is allowed.
bool Compatible(TTdbTableLockType Mine, TTdbTableLockType Other) {
  if (Mine == tltNone || Other == tltNone) return true;
  if (Mine == tltWrite || Other == tltWrite) return false;
  return !(Mine == tltUpgrade && Other == tltUpgrade);
}

// Makes random lock transitions for Ms milliseconds and counts a clash whenever a granted lock is
// incompatible with another worker's published byte. The lock file is reached through fs, and the
// published bytes through a second file system, pubFs.
int ChurnWorker(const std::string& Loc, int Me, int Workers, uint32_t Ms) {
  auto fs = FolderFs(Loc);
  auto pubFs = FolderFs(Loc);
  // The lock each worker holds, one byte each in a file of its own; read and
  // written through the server, so every host sees the others'.
  std::vector<int32_t> held(static_cast<size_t>(Workers));
  for (int i = 0; i < Workers; ++i) {
    const std::u16string name = U(Join(Loc, "held" + std::to_string(i)));
    // Each held file is opened with up to 50 tries 100 ms apart; a file that still cannot be
    // opened ends this worker with 3.
    for (int t = 0; t < 50 && (held[i] = pubFs->OpenFile(name, 0x42)) < 0; ++t) plat::SleepMs(100);
    if (held[i] < 0) return 3;
  }
  // Writes the lock type as one byte at offset 0 of this worker's own held file.
  auto publish = [&](TTdbTableLockType L) {
    const uint8_t b = L;
    pubFs->FileWrite(held[static_cast<size_t>(Me)], 0, &b, 1);
  };
  // Reads worker I's byte; b stays 0 if the read returns nothing.
  auto published = [&](int I) {
    uint8_t b = 0;
    pubFs->FileRead(held[static_cast<size_t>(I)], 0, &b, 1);
    return static_cast<TTdbTableLockType>(b);
  };
  // Every worker logs into the same lock file "stress" with its own id, 1000 + Me, so the ids
  // differ as long as the values of Me do.
  TTdbLockFile f(fs.get(), 1000 + Me, U("worker " + std::to_string(Me)));
  f.LogIn(U(Join(Loc, "stress")), 6, false);

  // granted and refused are indexed by the requested lock type and reported per type at the end.
  long granted[4] = {}, refused[4] = {}, releases = 0, clashes = 0;
  uint32_t longestWait = 0;
  TTdbTableLockType mine = tltNone;
  // Times the request. Only on success does the worker adopt the lock, check it against every
  // other worker's byte and publish it; publishing before the grant would show others a lock that
  // was then refused, causing false clashes.
  auto take = [&](TTdbTableLockType To, bool Immediate) {
    const uint32_t t0 = plat::TickCount();
    const bool ok = f.LockTable(mine, To, Immediate);
    longestWait = std::max<uint32_t>(longestWait, plat::TickCount() - t0);
    if (!ok) {
      ++refused[To];
      return;
    }
    ++granted[To];
    mine = To;
    for (int i = 0; i < Workers; ++i)
      if (i != Me && !Compatible(mine, published(i))) {
        ++clashes;
        std::cerr << "worker " << Me << " got lock " << int(mine) << " while worker " << i
                  << " holds " << int(published(i)) << "\n";
      }
    publish(mine);
  };
  // The weaker lock is published before the stronger one is released, so another worker granted a
  // lock in between never sees a stale stronger byte and counts a false clash.
  auto give = [&](TTdbTableLockType To) {
    publish(To);
    f.UnlockTable(mine, To);
    mine = To;
    ++releases;
  };
  for (const uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < Ms;) {
    const uint32_t r = plat::RandomBelow(100);
    switch (mine) {
      case tltNone:
        // From no lock, r below 40 asks for read, 40 to 59 for upgrade and 60 to 99 for write; an
        // even r asks at once and an odd r waits. For example, r = 45 asks for an upgrade and
        // waits.
        take(r < 40 ? tltRead : (r < 60 ? tltUpgrade : tltWrite), r % 2 == 0);
        break;
      // From read, r below 50 releases; otherwise the worker tries at once for upgrade (50 to 74)
      // or write (75 to 99).
      case tltRead:
        if (r < 50)
          give(tltNone);
        else
          take(r < 75 ? tltUpgrade : tltWrite, true);  // waiting here could deadlock
        break;
      // From upgrade, r below 25 drops to none and 25 to 49 to read; otherwise the worker waits
      // for write.
      case tltUpgrade:
        if (r < 50)
          give(r < 25 ? tltNone : tltRead);
        else
          take(tltWrite, false);
        break;
      // A write lock is given back every time, to none for r below 60, to read for 60 to 79 and to
      // upgrade for 80 to 99.
      case tltWrite:
        give(r < 60 ? tltNone : (r < 80 ? tltRead : tltUpgrade));
        break;
    }
    // Pauses 0 to 2 ms between steps.
    plat::SleepMs(plat::RandomBelow(3));
  }
  // Releases any lock still held before logging out, so the byte left published is none.
  if (mine != tltNone) give(tltNone);
  f.LogOut();
  for (int32_t h : held) pubFs->CloseFile(h);
  std::cout << "worker " << Me << ": granted read " << granted[tltRead] << ", upgrade "
            << granted[tltUpgrade] << ", write " << granted[tltWrite] << "; refused read "
            << refused[tltRead] << ", upgrade " << refused[tltUpgrade] << ", write "
            << refused[tltWrite] << "; releases " << releases << "; longest wait " << longestWait
            << " ms; clashes " << clashes << "\n";
  // Succeeds only without clashes and with at least one write lock granted, so a run in which no
  // write ever got through also fails.
  return clashes == 0 && granted[tltWrite] > 0 ? 0 : 1;
}

// For Ms milliseconds takes snapshots of the lock file under its header lock. Each snapshot is
// checked for two writers, a writer beside other locks and two upgrade locks, and the header's
// counters must equal the sums over the session slots.
int ChurnChecker(const std::string& Loc, uint32_t Ms) {
  auto fs = FolderFs(Loc);
  const std::u16string name = U(Join(Loc, "stress.tdbl"));
  int32_t h = -1;
  // Waits up to 20 s, in 20 ms steps, for the lock file to exist.
  for (const uint32_t t0 = plat::TickCount(); h < 0 && plat::TickCount() - t0 < 20000;
       plat::SleepMs(20))
    h = fs->OpenFile(name, 0x42);
  if (h < 0) {
    std::cerr << "checker: no lock file\n";
    return 3;
  }
  long checks = 0, violations = 0, withWriter = 0, withWaiters = 0;
  // Every violation is counted, but only the first 19 are printed.
  auto fail = [&](const std::string& What) {
    if (++violations < 20) std::cerr << "checker: " << What << "\n";
  };
  for (const uint32_t t0 = plat::TickCount(); plat::TickCount() - t0 < Ms;) {
    int tries = 0;
    while (fs->LockFile(h, 0, 4, true) != 1 && ++tries < 5000) plat::SleepMs(1);
    if (tries >= 5000) {
      fail("header lock never granted");
      break;
    }
    uint8_t hb[30];
    // The header is 30 bytes; a shorter read marks the snapshot as not whole.
    const bool whole = fs->FileRead(h, 0, hb, 30) == 30;
    TTdbTableLockData hd = TTdbTableLockData::FromBytes(hb);
    int readers = 0, upgrades = 0, writers = 0, waiters = 0, writeWaiters = 0, sessions = 0;
    // Slots of 56 bytes follow the header, and only 55 bytes of each are read into a zeroed
    // buffer; at most 1000 are examined. Slot i starts at 30 + 56 * i, so slot 2 starts at byte
    // 142.
    for (int i = 0; whole && i < hd.ItemCount && i < 1000; ++i) {
      uint8_t sb[56] = {};
      if (fs->FileRead(h, 30 + 56 * i, sb, 55) != 55) {
        fail("slot beyond the end");
        break;
      }
      const TTdbSessionLockData s = TTdbSessionLockData::FromBytes(sb);
      // A free slot has Id 0 and counts toward none of the tallies.
      if (s.Id == 0) continue;
      ++sessions;
      readers += s.TableLock == tltRead;
      upgrades += s.TableLock == tltUpgrade;
      writers += s.TableLock == tltWrite;
      waiters += s.DesiredLock != tltNone;
      writeWaiters += s.DesiredLock == tltWrite;
    }
    // The header lock is given back before the checks, so workers are held up only for the reads.
    fs->UnlockFile(h, 0, 4, true);
    // Before the first snapshot, a short header means the file is not ready yet, so the checker
    // waits 5 ms and tries again.
    if (!whole) {
      if (checks > 0) break;  // deleted by the last worker out
      plat::SleepMs(5);
      continue;
    }
    ++checks;
    if (hd.Tag != kLockFileTag) fail("tag");
    if (writers > 1) fail("two writers");
    if (writers && (readers || upgrades)) fail("writer beside other locks");
    if (upgrades > 1) fail("two upgrade locks");
    // Each header counter must match its tally over the used slots, the session count included.
    if (hd.ReadLocks != readers || hd.UpgradeLocks != upgrades || hd.WriteLocks != writers ||
        hd.LockWaiters != waiters || hd.WriteWaiters != writeWaiters ||
        hd.SessionCount != sessions) {
      std::ostringstream s;
      s << "header " << hd.ReadLocks << "/" << hd.UpgradeLocks << "/" << hd.WriteLocks << "/"
        << hd.LockWaiters << "/" << hd.WriteWaiters << "/" << hd.SessionCount << " slots "
        << readers << "/" << upgrades << "/" << writers << "/" << waiters << "/" << writeWaiters
        << "/" << sessions;
      fail(s.str());
    }
    withWriter += writers > 0;
    withWaiters += waiters > 0;
    plat::SleepMs(plat::RandomBelow(3));
  }
  fs->CloseFile(h);
  std::cout << "checker: " << checks << " snapshots, " << withWriter << " with a writer, "
            << withWaiters << " with waiters; violations " << violations << "\n";
  // At least one whole snapshot is needed; a checker that never saw the file filled fails.
  return violations == 0 && checks > 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// One table from every host.

TTdbColumnDefs Columns() {
  // Two columns: a record id and a 30-character string Name, which GetName and SetName address as
  // column 1.
  TTdbColumnDefs defs;
  defs.Add(CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
  defs.Add(CreateStringColumnDef(u"Name", tctString, 30, false, u"", 6, 0));
  return defs;
}

std::u16string GetName(const TTdbColumnDefs& C, uint8_t* Rec) {
  TTdbDataValue v;
  // Points a value at the Name field inside the raw record buffer, so the read here, and the write
  // in SetName, act on Rec in place.
  C[1]->SetReference(v, Rec);
  return C[1]->DataType->GetWideString(v);
}

void SetName(const TTdbColumnDefs& C, uint8_t* Rec, const std::u16string& Name) {
  TTdbDataValue v;
  C[1]->SetReference(v, Rec);
  C[1]->DataType->SetWideString(v, Name);
}

// Creates log.dat directly through a base table, without a session, and adds the ByName index on
// Name; errors land in err through session.LastError.
int MakeTable(const std::string& Loc) {
  auto fs = FolderFs(Loc);
  TTdbLastErrorRecord err;
  err.FLastErrorCode = 0;
  TTdbTableSession session;
  session.LastError = &err;
  session.SessionName = u"maker";
  TTdbBaseTable t(session);
  t.SetFileSystem(fs.get());
  t.SetFileName(U(Join(Loc, "log.dat")));
  t.SetLevel(6);
  t.SetCapacity(100000);
  t.ColumnDefs() = Columns();
  // NewFile reports failure with any nonzero result, whereas CreateIndex does so with a negative
  // one.
  if (t.NewFile(fs.get(), {}, {}, {}) != 0) {
    std::cerr << "make-table: " << N(err.FLastErrorMsg) << "\n";
    return 1;
  }
  if (t.CreateIndex(u"ByName", u"Name", false) < 0) {
    std::cerr << "make-table: index: " << N(err.FLastErrorMsg) << "\n";
    return 1;
  }
  t.Close();
  return 0;
}

// A session with the table open, both given back at the end.
class TOpenTable {
 public:
  // Each step that fails returns at once and leaves the later handles 0; callers detect failure
  // through Hdl() <= 0 and read the reason through Error().
  explicit TOpenTable(const std::string& Loc, const std::string& Station) {
    FSess = TdbCreateSession(u"");
    if (FSess <= 0) return;
    TTdbNetParams p{};
    TdbSessGetDefaultNetParams(FSess, &p);
    // The station buffer is zeroed first and then receives at most 40 characters, so a longer
    // station string is cut at 40.
    std::fill(std::begin(p.StationName), std::end(p.StationName), u'\0');
    const std::u16string st = U(Station);
    std::copy(st.begin(), st.begin() + std::min<size_t>(st.size(), 40), p.StationName);
    TdbSessSetNetParams(FSess, &p);
    const std::u16string loc = U(Loc);
    if (TdbSessOpenDb(FSess, loc.c_str(), u"", u"", 4096, 0) != 0) return;
    TdbSessSetSettings(FSess, false, false, true, 20000);
    FRltn = TdbSessOpenTable(FSess, u"log", u"", kTdbRightsAll, true, false);
    if (FRltn <= 0) return;
    FHdl = TdbTableCreate(FRltn, u"mh");
    // The record buffer is sized from the table, so Append and Read always copy whole records.
    if (FHdl > 0) FRec.resize(static_cast<size_t>(TdbTableGetRecordSize(FHdl)));
  }
  ~TOpenTable() {
    // Only handles that were obtained are given back, the table before the session.
    if (FHdl > 0) TdbTableDelete(FHdl);
    if (FSess > 0) TdbSessDelete(FSess);
  }
  int32_t Hdl() const { return FHdl; }
  int16_t Session() const { return FSess; }
  std::string Error() const {
    int16_t code = 0;
    char16_t buf[512] = {};
    // Without a session, code stays 0 and the message stays empty; otherwise the code is printed
    // negated.
    if (FSess > 0) TdbSessGetLastError(FSess, &code, buf, 511);
    return "reason " + std::to_string(-code) + ": " + N(buf);
  }
  // 0, or the failing call's result.
  int Append(const std::u16string& Name) {
    // Begins an append, fetches the current record into the buffer, sets its Name, writes it back
    // and confirms. A failed confirm is cancelled so the handle leaves append mode, and the first
    // nonzero result is returned.
    if (const int16_t a = TdbTableAppend(FHdl); a != 0) return a;
    TdbTableGetRecord(FHdl, FRec.data(), Size(), nullptr);
    SetName(FCols, FRec.data(), Name);
    TdbTableSetRecord(FHdl, FRec.data(), Size());
    if (const int16_t c = TdbTableAppendConfirm(FHdl); c != 0) {
      TdbTableAppendCancel(FHdl);
      return c;
    }
    return 0;
  }
  std::u16string Read(int32_t* RecNo = nullptr) {
    // A failed fetch returns "?", which contains no '-', so the read check in the append loop
    // counts it as a wrong record.
    if (TdbTableGetRecord(FHdl, FRec.data(), Size(), RecNo) != 0) return u"?";
    return GetName(FCols, FRec.data());
  }

 private:
  int32_t Size() const { return static_cast<int32_t>(FRec.size()); }
  int16_t FSess = 0, FRltn = 0;
  int32_t FHdl = 0;
  TTdbColumnDefs FCols = Columns();
  std::vector<uint8_t> FRec;
};

// For example, WorkName("A", 3) gives "A-3"; verify rebuilds these same names from TAG=N.
std::u16string WorkName(const std::string& Tag, int Seq) {
  return U(Tag + "-" + std::to_string(Seq));
}

// Appends for Ms milliseconds and stops at the first failure. After each append it reads the new
// record back, checks that the count never falls, jumps to a random record and, on every 16th
// append, walks a few steps in the ByName index.
int Append(const std::string& Loc, const std::string& Tag, uint32_t Ms) {
  TOpenTable t(Loc, "append " + Tag);
  const int32_t h = t.Hdl();
  if (h <= 0) {
    std::cerr << "append " << Tag << ": open: " << t.Error() << "\n";
    return 3;
  }
  int seq = 0, failures = 0;
  int32_t lastCount = 0;
  auto fail = [&](const std::string& What, int64_t Got) {
    std::cerr << "append " << Tag << ": " << What << " gave " << Got << " (" << t.Error() << ")\n";
    ++failures;
  };
  for (const uint32_t t0 = plat::TickCount(); failures == 0 && plat::TickCount() - t0 < Ms;) {
    if (const int r = t.Append(WorkName(Tag, seq)); r != 0) {
      fail("append", r);
      break;
    }
    ++seq;
    int32_t no = 0;
    if (t.Read(&no) != WorkName(Tag, seq - 1)) fail("reading the new record", no);
    const int32_t count = TdbTableGetRecordCount(h);
    // Other hosts append as well, so the count may rise by more than one, but it must rise by at
    // least this append.
    if (count < lastCount + 1) fail("count went back", count);
    lastCount = count;
    // RandomBelow(count) + 1 picks a record number from 1 to count; with count 5 it lies in 1 to
    // 5.
    const int32_t any = static_cast<int32_t>(plat::RandomBelow(static_cast<uint32_t>(count))) + 1;
    if (TdbTableSetRecNo(h, any) != any) fail("jump", any);
    if (t.Read(&no).find(u'-') == std::u16string::npos || no != any) fail("read", any);
    if (seq % 16 == 0) {
      if (TdbTableSetIndex(h, u"ByName", false) != 0) fail("set index", 0);
      int32_t m = TdbTableFirst(h);
      // Walks up to five steps from the first index entry; a negative result other than -11 counts
      // as a failure.
      for (int i = 0; i < 5 && m >= 0; ++i) m = TdbTableMoveBy(h, 1);
      if (m < 0 && m != -11) fail("index walk", m);
      // Returns to record order for the jumps that follow.
      if (TdbTableSetIndex(h, u"", false) != 0) fail("clear index", 0);
    }
  }
  // The number printed is how many appends succeeded, the N that a later verify TAG=N expects.
  std::cout << "appended " << seq << "\n";
  return failures == 0 && seq > 0 ? 0 : 1;
}

int Verify(const std::string& Loc, const std::vector<std::string>& Expect) {
  // TAG=N: TAG-0 .. TAG-(N-1); TAG=N? also allows TAG-N, a commit whose
  // answer the network lost.
  std::multiset<std::u16string> expected;
  std::set<std::u16string> optional;
  for (const std::string& e : Expect) {
    const size_t eq = e.find('=');
    // An argument without '=' exits with 2 before the table is opened.
    if (eq == std::string::npos) return 2;
    // atoi reads only the digits, so for "A=3?" n is 3: A-0, A-1 and A-2 are required, and A-3 is
    // allowed.
    const int n = std::atoi(e.c_str() + eq + 1);
    for (int i = 0; i < n; ++i) expected.insert(WorkName(e.substr(0, eq), i));
    if (e.back() == '?') optional.insert(WorkName(e.substr(0, eq), n));
  }
  TOpenTable t(Loc, "verify");
  const int32_t h = t.Hdl();
  if (h <= 0) {
    std::cerr << "verify: open: " << t.Error() << "\n";
    return 3;
  }
  int bad = 0;
  const int32_t count = TdbTableGetRecordCount(h);
  // The count must equal the required records alone, or the required ones plus every optional one.
  if (count != static_cast<int32_t>(expected.size()) &&
      count != static_cast<int32_t>(expected.size() + optional.size())) {
    std::cerr << "verify: count " << count << ", expected " << expected.size() << "\n";
    ++bad;
  }
  // The table is walked twice, in record order (empty index name) and in ByName order; each walk
  // must yield exactly the expected multiset, so a missing record and a duplicated one both fail.
  for (const char16_t* index : {u"", u"ByName"}) {
    if (TdbTableSetIndex(h, index, false) != 0) {
      std::cerr << "verify: set index " << N(index) << ": " << t.Error() << "\n";
      return 1;
    }
    std::multiset<std::u16string> found;
    std::u16string last;
    for (int32_t m = TdbTableFirst(h); m >= 0; m = TdbTableMoveBy(h, 1)) {
      const std::u16string name = t.Read();
      // Optional names take no part in either the order check or the comparison.
      if (optional.count(name)) continue;
      // Only the index walk checks that names never decrease.
      if (*index && !last.empty() && name < last) {
        std::cerr << "verify: index order broken at " << N(name) << "\n";
        ++bad;
      }
      last = name;
      found.insert(name);
    }
    if (found != expected) {
      std::cerr << "verify: " << (*index ? "index" : "record") << " walk found " << found.size()
                << " records, expected " << expected.size() << "\n";
      ++bad;
    }
  }
  std::cout << "verified " << count << " records, record and index order\n";
  return bad == 0 ? 0 : 1;
}

// Never returns once it is holding the lock: after creating the flag file it sleeps until the test
// bed kills the process.
int HoldWrite(const std::string& Loc, const std::string& Tag, int Count, const std::string& Flag) {
  TOpenTable t(Loc, "holder " + Tag);
  if (t.Hdl() <= 0) {
    std::cerr << "hold-write: open: " << t.Error() << "\n";
    return 3;
  }
  // Committed: these must outlive the host.
  if (TdbSessBeginTransaction(t.Session()) != 0) {
    std::cerr << "hold-write: begin: " << t.Error() << "\n";
    return 1;
  }
  for (int i = 0; i < Count; ++i)
    if (t.Append(WorkName(Tag, i)) != 0) {
      std::cerr << "hold-write: append: " << t.Error() << "\n";
      return 1;
    }
  if (TdbSessEndTransaction(t.Session()) != 0) {
    std::cerr << "hold-write: commit: " << t.Error() << "\n";
    return 1;
  }
  // Not committed, under the write lock, many enough that pages of them
  // reach the server before the host dies: these must vanish whole.
  if (TdbTableLock(t.Hdl(), 2, 5000) != 0) {
    std::cerr << "hold-write: lock: " << t.Error() << "\n";
    return 1;
  }
  // The uncommitted records are named TAGx-0 to TAGx-2999.
  for (int i = 0; i < 3000; ++i)
    if (t.Append(WorkName(Tag + "x", i)) != 0) {
      std::cerr << "hold-write: append under the lock: " << t.Error() << "\n";
      return 1;
    }
  auto fs = FolderFs(Loc);
  // The flag is created through the folder's file system, so a host watching the folder sees it
  // through the server.
  fs->CreateNewFile(U(Join(Loc, Flag)), "1", 1);
  // std::endl flushes the line, so it is out before the process is killed.
  std::cout << "holding the write lock" << std::endl;
  for (;;) plat::SleepMs(1000);
}

int WaitWrite(const std::string& Loc, int32_t Ms) {
  // Opening waits as well: a table whose writer died is put back first.
  const auto t0 = std::chrono::steady_clock::now();
  TOpenTable t(Loc, "waiter");
  if (t.Hdl() <= 0) {
    std::cerr << "wait-write: open: " << t.Error() << "\n";
    return 3;
  }
  // Asks for the write lock (2), waiting at most Ms milliseconds.
  const int16_t r = TdbTableLock(t.Hdl(), 2, Ms);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r != 0) {
    std::cerr << "wait-write: not granted after " << s << " s: " << t.Error() << "\n";
    return 1;
  }
  // The lock is given back at once, because only the delay before it was granted is reported.
  TdbTableUnlock(t.Hdl(), 2);
  std::printf("write lock granted after %.2f s\n", s);
  return 0;
}

int Lost(const std::string& Loc, const std::string& Tag) {
  TOpenTable t(Loc, "lost " + Tag);
  if (t.Hdl() <= 0) {
    std::cerr << "lost: open: " << t.Error() << "\n";
    return 3;
  }
  int seq = 0;
  for (const uint32_t t0 = plat::TickCount();;) {
    // Gives up after 60 s without a failure and returns 1, since this command is meant to run
    // until an operation fails.
    if (plat::TickCount() - t0 > 60000) {
      std::cout << "appended " << seq << "\nnever failed\n";
      return 1;
    }
    // Each append is committed: what the host was told is stored must be
    // there afterwards, whatever the network did.
    int r = TdbSessBeginTransaction(t.Session());
    if (r == 0) r = t.Append(WorkName(Tag, seq));
    if (r == 0) r = TdbSessEndTransaction(t.Session());
    if (r != 0) {
      std::cout << "failed with " << r << " (" << t.Error() << ")" << std::endl;
      // Cancels the transaction left open by the failed step.
      TdbSessCancelTransaction(t.Session());
      break;
    }
    ++seq;
    // std::endl flushes, so each count is seen even if the process is ended.
    std::cout << "appended " << seq << std::endl;
    plat::SleepMs(200);
  }
  // Nothing goes through any more, also once the link is back.
  for (int i = 0; i < 3; ++i) {
    plat::SleepMs(1000);
    if (t.Append(WorkName(Tag, seq)) == 0) {
      std::cout << "an append went through after the failure\n";
      return 1;
    }
  }
  std::cout << "still failing\n";
  return 0;
}

// Each round times a read lock and release, a write lock and release, and a lock and release of
// record i + 1, all through one lock-file login; the three series are reported in microseconds.
int LockBench(const std::string& Loc, int Rounds) {
  auto fs = FolderFs(Loc);
  TTdbLockFile f(fs.get(), 77, u"bench");
  f.LogIn(U(Join(Loc, "bench")), 6, false);
  // Both helpers sort in place; for 100 rounds the median is element 50 and p99 is element 99.
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto p99 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() * 99 / 100];
  };
  std::vector<double> read, write, rec;
  for (int i = 0; i < Rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f.LockTable(tltNone, tltRead, true);
    f.UnlockTable(tltRead, tltNone);
    auto t1 = std::chrono::steady_clock::now();
    f.LockTable(tltNone, tltWrite, true);
    f.UnlockTable(tltWrite, tltNone);
    auto t2 = std::chrono::steady_clock::now();
    f.LockRecord(i + 1);
    f.UnlockRecord(i + 1);
    auto t3 = std::chrono::steady_clock::now();
    read.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    write.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    rec.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  f.LogOut();
  std::printf(
      "read lock+unlock %.0f us (p99 %.0f), write lock+unlock %.0f us (p99 %.0f), "
      "record lock+unlock %.0f us (p99 %.0f)\n",
      median(read), p99(read), median(write), p99(write), median(rec), p99(rec));
  return 0;
}

// The promises of the file-system interface that the lock protocol builds
// on, checked on the real server: what a local disk gives, the share gives.
int FsCheck(const std::string& Loc) {
  // A failed promise prints the file system's last error and the last NFS error, and adds to bad;
  // the checks go on after a failure.
  auto fs = FolderFs(Loc);
  int bad = 0;
  auto check = [&](bool Ok, const std::string& What) {
    if (!Ok) {
      std::cerr << "fs-check: " << What << " (error " << fs->GetLastError() << ": "
                << TdwNfsFileSystem::LastNfsError() << ")\n";
      ++bad;
    }
  };
  const std::u16string a = U(Join(Loc, "fscheck.a")), b = U(Join(Loc, "fscheck.b"));
  // Files left by an earlier run are deleted first, so the create-new check can succeed.
  fs->DeleteFile(a);
  fs->DeleteFile(b);
  // CreateNewFile returns 1 when it makes the file and 0 when the name exists, with last error 80
  // expected in that case.
  check(fs->CreateNewFile(a, "abc", 3) == 1, "create a new file");
  check(fs->CreateNewFile(a, "xyz", 3) == 0 && fs->GetLastError() == 80,
        "a second create of the same name is refused with 80");
  // Two handles on one file let the size, cut and lock checks compare what one handle does with
  // what the other sees.
  const int32_t h1 = fs->OpenFile(a, 0x42), h2 = fs->OpenFile(a, 0x42);
  check(h1 >= 0 && h2 >= 0, "open twice");
  char buf[8] = {};
  check(fs->FileRead(h2, 0, buf, 8) == 3 && std::string(buf, 3) == "abc", "read what was made");
  // Writing at offset 5 of the 3-byte file grows it to 7 bytes, 5 + 2.
  check(fs->FileWrite(h1, 5, "de", 2) == 2, "write beyond the end");
  check(fs->GetFileSize(h2) == 7, "the other handle sees the new size");
  fs->SetFileSize(h1, 4);
  check(fs->GetFileSize(h2) == 4, "cut");
  // Locks: per handle, refused at once, beyond the end, given back on close.
  check(fs->LockFile(h1, 100, 110, true) == 1, "lock beyond the end");
  check(fs->LockFile(h2, 105, 106, true) == 0 && fs->GetLastError() == 33,
        "an overlapping lock of another handle is refused with 33");
  check(fs->LockFile(h2, 110, 120, true) == 1, "the adjacent range is free");
  check(fs->UnlockFile(h1, 100, 110, true) == 1, "unlock");
  check(fs->LockFile(h2, 100, 101, true) == 1, "granted after the unlock");
  check(fs->LockFile(h1, 100, 101, true) == 0, "refused again");
  check(fs->LockFile(h1, 200, 201, true) == 1, "a refusal does not spoil the handle");
  fs->CloseFile(h2);
  check(fs->LockFile(h1, 100, 101, true) == 1, "a closed handle's locks are gone");
  check(fs->UnlockFile(h1, 300, 301, true) == 0, "unlocking what is not held");
  // An empty range gives -1, unlike a refusal, which gives 0.
  check(fs->LockFile(h1, 5, 5, true) == -1, "an empty range is an error");
  check(fs->IsFileAtPath(h1, a), "the open file is at its path");
  check(fs->RenameFile(a, b), "rename");
  // After the rename and, later, the delete, the open handle no longer matches the old path.
  check(!fs->IsFileAtPath(h1, a), "renamed away: no longer at the old path");
  check(fs->FileExists(b) && !fs->FileExists(a), "exists after rename");
  TdwFindFileRec f;
  bool listed = false;
  for (bool more = fs->FindFirstFile(U(Join(Loc, "fscheck.*")), 0, f); more;
       more = fs->FindNextFile(f))
    listed = listed || f.Name == u"fscheck.b";
  fs->FindFileClose(f);
  check(listed, "listing with a pattern");
  check(fs->DirectoryExists(U(Loc)), "the folder itself exists");
  check(fs->DeleteFile(b), "delete");
  check(!fs->IsFileAtPath(h1, b), "deleted: not at its path");
  fs->CloseFile(h1);
  check(fs->OpenFile(U(Join(Loc, "missing")), 0x40) < 0 && fs->GetLastError() == 2,
        "a missing file is error 2");
  // Opens of a name outside the folder and of a path that climbs out of it must both fail.
  check(fs->OpenFile(U("nfs://elsewhere/x"), 0x40) < 0, "a name outside the folder");
  check(fs->OpenFile(U(Join(Loc, "../x")), 0x40) < 0, "no way out of the folder");
  // Files closed while the lease thread renews idle ones: it must never
  // touch a file that is gone (it did, and crashed, when a close came
  // between its list and its call).
  {
    TdwNfsFileSystem quick(U(Loc));
    // A separate file system renews every millisecond, so its lease thread is busy while the
    // handles below are opened and closed.
    quick.FRenewMs = 1;
    check(quick.Connect(), "connect with a lease thread that renews at once");
    const std::u16string c = U(Join(Loc, "fscheck.c"));
    check(quick.CreateNewFile(c, "c", 1) == 1, "create for the renewal check");
    const uint32_t t0 = plat::TickCount();
    int rounds = 0;
    while (plat::TickCount() - t0 < 3000) {
      int32_t hs[4];
      // Four handles are opened, held for 0 to 6 ms and closed, over and over for three seconds.
      for (auto& h : hs) h = quick.OpenFile(c, 0x42);
      plat::SleepMs(rounds % 7);
      for (auto h : hs) quick.CloseFile(h);
      ++rounds;
    }
    check(rounds > 10, "open and close while the lease thread runs");
    quick.DeleteFile(c);
  }
  std::cout << "fs-check: " << (bad ? "failed" : "all promises hold") << "\n";
  return bad == 0 ? 0 : 1;
}

// Writes personen.dat with the log table's columns and Records rows named Fall-1 to Fall-Records,
// numbered from 1, unlike the append names.
int MakePersonen(const std::string& Loc, int Records) {
  auto fs = FolderFs(Loc);
  TTdbLastErrorRecord err;
  err.FLastErrorCode = 0;
  TTdbTableSession session;
  session.LastError = &err;
  session.SessionName = u"writer";
  TTdbBaseTable t(session);
  t.SetFileSystem(fs.get());
  t.SetFileName(U(Join(Loc, "personen.dat")));
  t.SetLevel(6);
  t.SetCapacity(100000);
  t.ColumnDefs() = Columns();
  if (t.NewFile(fs.get(), {}, {}, {}) != 0) {
    std::cerr << "make-personen: " << N(err.FLastErrorMsg) << "\n";
    return 1;
  }
  std::vector<uint8_t> rec(static_cast<size_t>(t.RecordSize()));
  for (int i = 1; i <= Records; ++i) {
    t.InitRecord(rec.data(), true);
    SetName(t.Columns(), rec.data(), WorkName("Fall", i));
    // AppendRecord reports failure with zero or a negative result.
    if (t.AppendRecord(rec.data()) <= 0) {
      std::cerr << "make-personen: " << N(err.FLastErrorMsg) << "\n";
      return 1;
    }
  }
  // The rows are flushed before Close, and a negative flush result fails the command.
  if (t.Flush() < 0) return 1;
  t.Close();
  return 0;
}

// The finder's evaluation of one folder: its database and table components
// with the finder's settings, the location with a trailing separator, the
// connection name "user-Haupt (computer)", the record count minus one.
int Evaluate(const std::string& Loc, int Expected) {
  using namespace tdb::ds;
  TTdbDatabase db(nullptr);
  db.SetName(u"Db_Haupt");
  db.SetDatabaseName(u"Db_Haupt");
  db.SetExclusive(false);
  db.SetReadOnly(false);
  db.SetDatabaseType(dbtDirectory);
  db.SetFlushMode(tfmSecure);
  db.SetIndexPageSize(4096);
  db.SetBlobBlockSize(512);
  TTdbTable pers;
  pers.SetName(u"Tbl_Pers");
  pers.SetDatabaseName(u"Db_Haupt");
  pers.FlushMode = tfmSecure;
  int32_t cases = -1;
  try {
    db.SetLocation(U(Join(Loc, "")));
    db.ConnectionName = U("root-Haupt (") + plat::LocalComputerName() + u")";
    db.SetConnected(true);
    pers.SetTableName(u"personen");
    pers.Open();
    // A table of 5 records written by make-personen 5 gives 4 cases, so evaluate LOC 4 succeeds.
    cases = pers.RecordCount() - 1;
    pers.Close();
    db.SetConnected(false);
  } catch (const std::exception& e) {
    std::cerr << "evaluate: " << e.what() << "\n";
    return 1;
  }
  std::cout << "cases " << cases << " on " << N(plat::LocalComputerName()) << "\n";
  return cases == Expected ? 0 : 1;
}

int MakeFolder(const std::string& Loc, const std::vector<std::string>& Files) {
  const size_t slash = Loc.find_last_of('/');
  auto parent = FolderFs(Loc.substr(0, slash));
  if (!parent->CreateDir(U(Loc))) {
    std::cerr << "mkdir: " << TdwNfsFileSystem::LastNfsError() << "\n";
    return 1;
  }
  for (const std::string& f : Files)
    if (parent->CreateNewFile(U(Join(Loc, f)), "", 1) != 1) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // need exits with 2 when fewer arguments than the command uses were given; every command needs
  // at least a name and a location.
  auto need = [&](size_t Count) {
    if (a.size() < Count) {
      std::cerr << "usage: see the head of tdb_multihost.cpp\n";
      std::exit(2);
    }
  };
  need(2);
  const std::string& cmd = a[0];
  const std::string& loc = a[1];
  try {
    if (cmd == "churn-worker") {
      need(5);
      // Seconds on the command line are turned into milliseconds; a non-number makes std::stoi
      // throw, which ends in exit code 4.
      return ChurnWorker(loc, std::stoi(a[2]), std::stoi(a[3]),
                         static_cast<uint32_t>(std::stoi(a[4])) * 1000);
    }
    if (cmd == "churn-checker") {
      need(3);
      return ChurnChecker(loc, static_cast<uint32_t>(std::stoi(a[2])) * 1000);
    }
    if (cmd == "make-table") return MakeTable(loc);
    if (cmd == "append") {
      need(4);
      return Append(loc, a[2], static_cast<uint32_t>(std::stoi(a[3])) * 1000);
    }
    if (cmd == "verify") return Verify(loc, {a.begin() + 2, a.end()});
    if (cmd == "hold-write") {
      need(5);
      return HoldWrite(loc, a[2], std::stoi(a[3]), a[4]);
    }
    if (cmd == "wait-write") {
      need(3);
      return WaitWrite(loc, std::stoi(a[2]));
    }
    if (cmd == "lost") {
      need(3);
      return Lost(loc, a[2]);
    }
    if (cmd == "fs-check") return FsCheck(loc);
    if (cmd == "make-personen") {
      need(3);
      return MakePersonen(loc, std::stoi(a[2]));
    }
    if (cmd == "evaluate") {
      need(3);
      return Evaluate(loc, std::stoi(a[2]));
    }
    if (cmd == "mkdir") return MakeFolder(loc, {a.begin() + 2, a.end()});
    if (cmd == "lockbench") {
      need(3);
      return LockBench(loc, std::stoi(a[2]));
    }
  } catch (const std::exception& e) {
    std::cerr << cmd << ": " << e.what() << "\n";
    return 4;
  }
  // A name matching no command exits with 2.
  std::cerr << "unknown command " << cmd << "\n";
  return 2;
}
