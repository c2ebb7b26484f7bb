/*
 * Keeps a tree of inner files inside one container file cut into fixed-size tiles, with an
 * allocation table (the master file, starting at tile 0) linking each tile to the next of its
 * chain and holding a free list. TdwVirtualFile maps a file's tile indices to tiles, caches tiles
 * in slots, records dirty indices, and Commit writes them in runs; directories are virtual files
 * of fixed-size entries. TdwCompoundFileImpl owns the open virtual files (master first, root
 * directory second), the OS handle, byte-range locks shared with other processes and a thread that
 * gives up idle locks. TdwCompoundFileIntf is one user's front end: it can share an impl per file,
 * maps handles from 32 up to virtual files, and runs each operation under a client lock that keeps
 * the impl's recursive mutex held until the matching End call.
 */
#include "engine/storage/dwCompoundFile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "engine/storage/TdbCodePages.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"
#include "platform/Clock.h"

namespace tdb {

namespace {

// Every position in a virtual file is tile index * T plus an offset below T.
constexpr int32_t T = kCompoundTileSize;
// Far above any real container, low enough that every size and position
// computed from a tile count fits its type.
constexpr int32_t kMaxTiles = 0x1FFFFF00;
constexpr size_t kMaxSlotsPerFile = 2048;  // 16 MiB of tiles per file
// Error code that Locked leaves when a damaged container throws.
constexpr int32_t kErrDamaged = 13;
// A growing file's new tiles wait in memory up to this many (2 MiB), then get
// their places together; runs of neighbouring tiles go out in one call of at
// most kMaxTilesPerWrite tiles.
constexpr int32_t kMaxWaitingTiles = 256;
constexpr size_t kMaxTilesPerWrite = 256;
// Slots given back are kept for reuse up to this many (16 MiB).
constexpr size_t kMaxSpareSlots = 2048;

// Each damage check ends here; the exception is turned into error 13 by Locked, or reported by
// PerformCheck.
[[noreturn]] void Damaged(const std::u16string& What) {
  throw EdwCompoundFileError(1, u"Compound file damaged: " + What);
}

std::u16string Num(int64_t V) { return TdbFormat(u"%d", {V}); }

// Unix seconds become days counted from the epoch PackDateTime names; 25569 is the day count
// between the two epochs.
double NowAsDays() {
  using namespace std::chrono;
  const double secs = duration<double>(system_clock::now().time_since_epoch()).count();
  return secs / 86400.0 + 25569.0;
}

// Days since 30 Dec 1899 as a packed date-time (two seconds resolution).
uint32_t PackDateTime(double Days) {
  // Zero stands for no time: non-positive values, NaN (the negated comparison catches it) and
  // values too far ahead give 0.
  if (!(Days > 0) || Days > 2958465) return 0;
  // Example: 2000-01-01 12:00:00 gives date (20 << 9) | (1 << 5) | 1 = 10273 and time 12 << 11 =
  // 24576, so the result is 10273 << 16 | 24576.
  const int64_t secs = static_cast<int64_t>((Days - 25569.0) * 86400.0);
  if (secs < 315532800) return 0;  // before 1980
  const auto tp = std::chrono::sys_seconds(std::chrono::seconds(secs));
  const auto day = std::chrono::floor<std::chrono::days>(tp);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(tp - day);
  const uint32_t date = ((static_cast<int>(ymd.year()) - 1980) << 9) |
                        (static_cast<unsigned>(ymd.month()) << 5) |
                        static_cast<unsigned>(ymd.day());
  const uint32_t time = (static_cast<uint32_t>(hms.hours().count()) << 11) |
                        (static_cast<uint32_t>(hms.minutes().count()) << 5) |
                        static_cast<uint32_t>(hms.seconds().count() / 2);
  return (date << 16) | time;
}

// Folds a–z and the bytes 0xE0–0xFE other than 0xF7 down by 32 and leaves every other byte alone,
// so names compare without case.
char UpperAnsi(char C) {
  const auto u = static_cast<unsigned char>(C);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<char>(u - 32);
  return C;
}

// Lengths first, then byte by byte after folding: "Data" and "DATA" match.
bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (UpperAnsi(A[i]) != UpperAnsi(B[i])) return false;
  return true;
}

// An empty name is a cleared entry and never matches; a leading '*' matches every other name,
// whatever follows it, so "*.db" matches all names; otherwise the whole name must match without
// case.
bool Matches(const std::string& Pattern, const std::string& Name) {
  if (Name.empty()) return false;
  if (!Pattern.empty() && Pattern[0] == '*') return true;
  return SameName(Pattern, Name);
}

bool IsSep(char16_t C) { return C == u'\\' || C == u'/'; }

// The parts of a path relative to the root, as 8-bit names. False for a
// part that names a directory by itself ("." or "..").
bool SplitPath(const std::u16string& Path, std::vector<std::string>& Parts) {
  // Repeated, leading and trailing separators give empty parts, which are skipped: "\a//b\" gives
  // {"a", "b"}, and an empty path gives no parts, meaning the root.
  Parts.clear();
  std::u16string cur;
  auto flush = [&]() -> bool {
    if (cur.empty()) return true;
    if (cur == u"." || cur == u"..") return false;
    Parts.push_back(WideToAnsi(cur));
    cur.clear();
    return true;
  };
  for (char16_t c : Path) {
    if (IsSep(c)) {
      if (!flush()) return false;
    } else {
      cur += c;
    }
  }
  return flush();
}

// {"Dir", "tab.db"} with Count 2 gives "\DIR\TAB.DB", and Count 0 gives the empty key; FindOpen
// identifies open objects by these keys.
std::u16string KeyOf(const std::vector<std::string>& Parts, size_t Count) {
  std::string s;
  for (size_t i = 0; i < Count; ++i) {
    s += '\\';
    for (char c : Parts[i]) s += UpperAnsi(c);
  }
  return AnsiToWide(s);
}

// The process's open containers that users share.
struct SharedContainers {
  std::mutex Mutex;
  std::vector<TdwCompoundFileImpl*> List;
};
// Built on first use; Open and Close of TdwCompoundFileIntf hold its mutex while they search, add
// to or remove from the list.
SharedContainers& Shared() {
  static SharedContainers s;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// TdwVirtualFile

TdwVirtualFile::TdwVirtualFile(TdwCompoundFileImpl& Owner, TdwVirtualDirectory* Directory,
                               int32_t DirIndex, int32_t StartPageNo, int64_t Size)
    : FCompoundFile(Owner),
      FDirectory(Directory),
      FDirIndex(DirIndex),
      FStartPageNo(StartPageNo),
      FSize(Size),
      FCommittedStart(StartPageNo),
      FCommittedSize(Size) {}

// Extends FChain lazily by following table links, so only as much of a chain is walked as the
// index needs. Past the chain's end it returns kCompoundNoTile and sets FChainComplete, which
// stops later walks. A link past the tile count, or a chain longer than the tile count, throws
// damage.
int32_t TdwVirtualFile::TileOfIndex(int32_t Index) {
  if (Index < 0) return kCompoundNoTile;
  if (static_cast<size_t>(Index) < FChain.size()) return FChain[static_cast<size_t>(Index)];
  if (FChainComplete) return kCompoundNoTile;
  TdwMasterFile& m = *FCompoundFile.FMasterFile;
  // The master file has no directory entry: tile 0 is its first tile, so its chain is seeded here
  // instead of from FStartPageNo.
  if (this == &m && FChain.empty()) {
    FChain.push_back(0);  // the master file starts at tile 0 by definition
    if (Index == 0) return 0;
  }
  const int32_t count = m.TileCount();
  if (FChain.empty()) {
    // A negative start means the file has no tiles at all.
    if (FStartPageNo < 0) {
      FChainComplete = true;
      return kCompoundNoTile;
    }
    if (FStartPageNo >= count) Damaged(u"start tile " + Num(FStartPageNo) + u" past the end");
    FChain.push_back(FStartPageNo);
  }
  while (static_cast<size_t>(Index) >= FChain.size()) {
    // The master file's own links live in tiles of the chain already known.
    if (this == &m) {
      // The link of tile t sits at kCompoundHeaderSize + 4 * t of the master file; if that falls
      // in master index 2 while only indices 0 and 1 are known, reading it would need the very
      // tile still being looked for, so it throws.
      const int64_t at = kCompoundHeaderSize + 4LL * FChain.back();
      if (at / T >= static_cast<int64_t>(FChain.size()))
        Damaged(u"allocation table links past its own end");
    }
    const int32_t next = m.Next(FChain.back());
    if (next < 0) {
      FChainComplete = true;
      return kCompoundNoTile;
    }
    if (next >= count) Damaged(u"tile link " + Num(next) + u" past the end");
    // A chain as long as the whole tile count must repeat a tile.
    if (static_cast<int64_t>(FChain.size()) >= count) Damaged(u"cycle in a tile chain");
    FChain.push_back(next);
  }
  return FChain[static_cast<size_t>(Index)];
}

// Returns the cached slot for Index or builds one. An existing tile is read unless Covered, the
// bytes the caller will overwrite from offset 0, spans the whole tile. An index past the chain
// gets a slot with no place (kSlotNoPlace), allowed only for writes, zeroed from Covered on:
// Covered 100 leaves bytes 0–99 to the caller.
TdwTileSlot& TdwVirtualFile::SlotFor(int32_t Index, bool ForWrite, int32_t Covered) {
  if (TdwTileSlot* c = Cached(Index)) return *c;
  // While this file commits, its slots are being walked and written, so none may be dropped under
  // it.
  if (FSlotCount >= kMaxSlotsPerFile && !FCommitting) {
    // Keep memory bounded: write what changed (only a writer has changes) and start over.
    if (HasChanges()) Commit();
    // Kept slots, the master's tile 0, survive the purge.
    for (size_t i = 0; i < FSlots.size(); ++i)
      if (FSlots[i] && !(FSlots[i]->Flags & kSlotKept)) DropSlot(static_cast<int32_t>(i));
  }
  // The slot may come from the spare pool, so its bytes are stale until read or zeroed below.
  std::unique_ptr<TdwTileSlot> slot = FCompoundFile.NewSlot();
  slot->StartPos = static_cast<int64_t>(Index) * T;
  const int32_t tile = TileOfIndex(Index);
  if (tile < 0) {
    if (!ForWrite) Damaged(u"file shorter than its size");
    slot->TileNo = kCompoundNoTile;
    slot->Flags = kSlotNoPlace;
    std::memset(slot->Data.data() + Covered, 0, static_cast<size_t>(T - Covered));
  } else {
    slot->TileNo = tile;
    slot->Flags = 0;
    // A tile about to be overwritten whole need not be read first.
    if (Covered < T) FCompoundFile.ReadTile(tile, slot->Data.data());
  }
  return PutSlot(Index, std::move(slot));
}

// Any slot already at Index is recycled first, so FSlotCount counts exactly the non-null entries.
TdwTileSlot& TdwVirtualFile::PutSlot(int32_t Index, std::unique_ptr<TdwTileSlot> Slot) {
  TdwTileSlot& s = *Slot;
  if (static_cast<size_t>(Index) >= FSlots.size()) FSlots.resize(static_cast<size_t>(Index) + 1);
  if (FSlots[static_cast<size_t>(Index)]) DropSlot(Index);
  FSlots[static_cast<size_t>(Index)] = std::move(Slot);
  ++FSlotCount;
  return s;
}

// The slot returns to the container's spare pool; a modified slot dropped here loses its change,
// and KeepOnlyDirty later removes its index from FDirty.
void TdwVirtualFile::DropSlot(int32_t Index) {
  std::unique_ptr<TdwTileSlot>& slot = FSlots[static_cast<size_t>(Index)];
  if (!slot) return;
  FCompoundFile.Recycle(std::move(slot));
  --FSlotCount;
}

// The kSlotModified flag keeps each index in FDirty once until Commit clears it.
void TdwVirtualFile::MarkDirty(int32_t Index, TdwTileSlot& Slot) {
  if (Slot.Flags & kSlotModified) return;
  Slot.Flags |= kSlotModified;
  FDirty.push_back(Index);
}

// Prunes FDirty of indices whose slot was dropped or already written.
void TdwVirtualFile::KeepOnlyDirty() {
  std::erase_if(FDirty, [&](int32_t i) {
    const TdwTileSlot* c = Cached(i);
    return c == nullptr || !(c->Flags & kSlotModified);
  });
}

// Also true when only the start tile or size differs from the directory entry, since Commit then
// still has an entry to rewrite.
bool TdwVirtualFile::HasChanges() const {
  if (!FDirty.empty()) return true;
  return FDirectory != nullptr && (FStartPageNo != FCommittedStart || FSize != FCommittedSize);
}

// Returns the bytes read, clipped at FSize: Pos 10 and Count 100 in a 50-byte file return 40; a
// negative position, a count of 0 or less, or a position at or past the end return 0. Parts of a
// tile go through SlotFor, which reads and caches the tile.
int32_t TdwVirtualFile::Read(int64_t Pos, void* Data, int32_t Count) {
  if (Pos < 0 || Count <= 0 || Pos >= FSize) return 0;
  const int64_t n = std::min<int64_t>(Count, FSize - Pos);
  auto* out = static_cast<uint8_t*>(Data);
  int64_t done = 0;
  while (done < n) {
    const int64_t p = Pos + done;
    const int32_t off = static_cast<int32_t>(p % T);
    const int32_t len = static_cast<int32_t>(std::min<int64_t>(T - off, n - done));
    const int32_t idx = static_cast<int32_t>(p / T);
    if (len == T && Cached(idx) == nullptr) {
      // Whole tiles nobody cached hold on disk what the file holds: they are
      // read straight into the caller's buffer, neighbours in one call.
      const int32_t tile = TileOfIndex(idx);
      if (tile < 0) Damaged(u"file shorter than its size");
      // k grows while the next tile is whole within the request, uncached and lies right after the
      // previous one on disk: indices 0–3 on tiles 40, 41, 42, 57 give one read of 3 tiles, then a
      // new run at 57.
      int32_t k = 1;
      while (done + (k + 1) * static_cast<int64_t>(T) <= n &&
             static_cast<size_t>(k) < kMaxTilesPerWrite && Cached(idx + k) == nullptr &&
             TileOfIndex(idx + k) == tile + k)
        ++k;
      FCompoundFile.ReadTiles(tile, k, out + done);
      done += static_cast<int64_t>(k) * T;
      continue;
    }
    TdwTileSlot& s = SlotFor(idx, false);
    std::memcpy(out + done, s.Data.data() + off, static_cast<size_t>(len));
    done += len;
  }
  return static_cast<int32_t>(n);
}

// Writes all Count bytes or throws; FSize grows to cover the end of the write.
void TdwVirtualFile::Write(int64_t Pos, const void* Data, int32_t Count) {
  if (Pos < 0 || Count < 0) throw EInOutError(u"Invalid file position.", 87);
  if (Pos + Count > static_cast<int64_t>(kMaxTiles) * T) throw EInOutError(u"File too large.", 112);
  if (Pos > FSize) {
    // A gap reads as zeros, as in an operating system's file.
    static const std::vector<uint8_t> zeros(T, 0);
    // Each pass stops at a tile boundary, so the nested Write always starts at FSize and takes the
    // append path: FSize 10 and Pos T + 5 give T − 10 zero bytes, then 5 more.
    while (FSize < Pos) {
      const int32_t len = static_cast<int32_t>(std::min<int64_t>(T - FSize % T, Pos - FSize));
      Write(FSize, zeros.data(), len);
    }
  }
  const auto* in = static_cast<const uint8_t*>(Data);
  int64_t done = 0;
  while (done < Count) {
    const int64_t p = Pos + done;
    const int32_t idx = static_cast<int32_t>(p / T);
    const int32_t off = static_cast<int32_t>(p % T);
    const int32_t len = static_cast<int32_t>(std::min<int64_t>(T - off, Count - done));
    TdwTileSlot* s = Cached(idx);
    // A cached slot is written in place.
    if (s != nullptr) {
    } else if (off == 0 && p == FSize && TileOfIndex(idx) < 0) {
      // A new tile waits for its place; when too many wait, what is cached
      // goes out first. The written slots stay cached: they are clean now.
      if (idx - static_cast<int64_t>(FChain.size()) >= kMaxWaitingTiles) Commit();
      s = &SlotFor(idx, true, len);
    } else {
      // Only a write starting at offset 0 may skip reading the tile, and SlotFor skips it only
      // when len is a whole tile.
      s = &SlotFor(idx, true, off == 0 ? len : 0);
    }
    std::memcpy(s->Data.data() + off, in + done, static_cast<size_t>(len));
    MarkDirty(idx, *s);
    done += len;
    if (p + len > FSize) FSize = p + len;
  }
}

// Slots of a file being cut are dropped with their changes; kept slots stay.
void TdwVirtualFile::DropSlotsFrom(int32_t FirstIndex) {
  for (size_t i = static_cast<size_t>(std::max(FirstIndex, 0)); i < FSlots.size(); ++i)
    if (FSlots[i] && !(FSlots[i]->Flags & kSlotKept)) DropSlot(static_cast<int32_t>(i));
  KeepOnlyDirty();
}

// Waiting tiles first get places from Allocate, linked after the chain's last tile; then modified
// slots go out in ascending index order, runs of consecutive tile numbers in one WriteTiles call.
// Afterwards the directory entry, or header field 16 for the root, gets the new start and size. A
// nested call returns at once; on an exception FDirty is pruned to what is still modified and the
// exception passes on.
void TdwVirtualFile::Commit() {
  if (FCommitting) return;
  FCommitting = true;
  try {
    // Waiting tiles get their places together, after the chain's last tile,
    // so that a growing file's new tiles lie side by side.
    std::sort(FDirty.begin(), FDirty.end());
    int32_t firstWaiting = -1, waiting = 0;
    for (const int32_t i : FDirty) {
      const TdwTileSlot* c = Cached(i);
      // Only no-place slots count, and they must be consecutive indices: dirty {3, 7, 8, 9} with
      // 7–9 waiting give firstWaiting 7 and waiting 3.
      if (c == nullptr || !(c->Flags & kSlotNoPlace)) continue;
      if (waiting == 0) firstWaiting = i;
      if (i != firstWaiting + waiting) Damaged(u"waiting tiles not at the chain's end");
      ++waiting;
    }
    if (waiting > 0) {
      // Walks the chain up to firstWaiting; the first waiting index must then equal the chain's
      // length.
      TileOfIndex(firstWaiting);
      if (static_cast<size_t>(firstWaiting) != FChain.size())
        Damaged(u"waiting tile not at the chain's end");
      const int32_t after = FChain.empty() ? -1 : FChain.back();
      const std::vector<int32_t> got = FCompoundFile.Allocate(waiting, after);
      for (int32_t k = 0; k < waiting; ++k) {
        TdwTileSlot& s = *Cached(firstWaiting + k);
        s.TileNo = got[static_cast<size_t>(k)];
        // Placed slots stay modified so the loop below writes them.
        s.Flags = (s.Flags & ~kSlotNoPlace) | kSlotModified;
        FChain.push_back(s.TileNo);
      }
      FChainComplete = true;
      // A file that had no tiles takes the first new one as its start.
      if (FStartPageNo < 0) FStartPageNo = got[0];
    }
    // Runs of tiles that lie side by side in the container go out in one call.
    std::vector<TdwTileSlot*> run;
    const auto flush = [&] {
      if (run.empty()) return;
      FCompoundFile.WriteTiles(run, FStartPageNo);
      for (TdwTileSlot* s : run) s->Flags &= ~kSlotModified;
      run.clear();
    };
    const std::vector<int32_t> order(FDirty);
    for (const int32_t i : order) {
      TdwTileSlot* c = Cached(i);
      if (c == nullptr || !(c->Flags & kSlotModified)) continue;
      TdwTileSlot& s = *c;
      // Tile 0 begins with the header, so a zero first byte there throws instead of overwriting
      // it.
      if (s.TileNo == 0 && s.StartPos == 0 && s.Data[0] == 0)
        throw EdwCompoundFileError(2, u"Fatal compound file error: Writing corrupted header tile.");
      // A run breaks at a gap in tile numbers, after tile 0 (WriteTiles writes it alone around the
      // lock area) and at kMaxTilesPerWrite: tiles 5, 6, 7, 9 go as {5, 6, 7} and {9}.
      if (!run.empty() && (s.TileNo != run.back()->TileNo + 1 || run.back()->TileNo == 0 ||
                           run.size() >= kMaxTilesPerWrite))
        flush();
      run.push_back(&s);
    }
    flush();
    KeepOnlyDirty();
    // The entry is rewritten only when start or size changed, with the change time set to now.
    if (FDirectory != nullptr && (FStartPageNo != FCommittedStart || FSize != FCommittedSize)) {
      TdwVirtualDirectory::Entry e = FDirectory->ReadEntry(FDirIndex);
      e.FirstTile = FStartPageNo;
      e.Size = FSize;
      e.Changed = NowAsDays();
      FDirectory->WriteEntry(FDirIndex, e);
      FCommittedStart = FStartPageNo;
      FCommittedSize = FSize;
    } else if (this == FCompoundFile.FRootDir && FSize != FCommittedSize) {
      FCompoundFile.FMasterFile->SetHeaderField(16, static_cast<int32_t>(FSize));
      FCommittedSize = FSize;
    }
  } catch (...) {
    KeepOnlyDirty();
    FCommitting = false;
    throw;
  }
  FCommitting = false;
}

// Forgets slots, dirty indices and chain, so the next access reads from disk; uncommitted changes
// are lost. Refresh uses it after another process wrote.
void TdwVirtualFile::DropCache() {
  for (auto& slot : FSlots)
    if (slot) FCompoundFile.Recycle(std::move(slot));
  FSlots.clear();
  FSlotCount = 0;
  FDirty.clear();
  FChain.clear();
  FChainComplete = false;
}

// Sets the size and makes it durable: slots past the end are dropped, surplus tiles go to the free
// list and free tiles at the container's end are cut off, or missing tiles are allocated and
// zeroed; then this file, the root directory and the master file are committed. Cutting a 5-tile
// file to T + 1 bytes keeps 2 tiles, zeroes bytes 1 to T − 1 of the second and frees the chain
// from the third.
void TdwVirtualFile::SetSize(int64_t NewSize) {
  if (NewSize < 0 || NewSize > static_cast<int64_t>(kMaxTiles) * T)
    throw EInOutError(u"Invalid file size.", 87);
  // A tile still waiting for its place gets it first, so the chain is whole.
  for (const int32_t i : FDirty)
    if (Cached(i)->Flags & kSlotNoPlace) {
      Commit();
      break;
    }
  // The tile count rounded up: 0 bytes need none, 1 to T bytes need one.
  const int32_t keep = static_cast<int32_t>((NewSize + T - 1) / T);
  DropSlotsFrom(keep);
  // Bytes past the new end must not come back when the file grows again.
  if (NewSize < FSize && NewSize % T != 0) {
    TdwTileSlot& s = SlotFor(keep - 1, true);
    std::fill(s.Data.begin() + NewSize % T, s.Data.end(), 0);
    MarkDirty(keep - 1, s);
  }
  TdwMasterFile& m = *FCompoundFile.FMasterFile;
  int32_t have = 0;
  while (TileOfIndex(have) >= 0) ++have;
  if (have > keep) {
    // FreeChain takes the chain from index keep to its end; the last kept tile then ends the
    // chain, or the file loses its start.
    FCompoundFile.FreeChain(FChain[static_cast<size_t>(keep)]);
    if (keep > 0)
      m.SetNext(FChain[static_cast<size_t>(keep - 1)], kCompoundNoTile);
    else
      FStartPageNo = kCompoundNoTile;
    FChain.resize(static_cast<size_t>(keep));
    FCompoundFile.ShrinkTail();
  } else if (have < keep) {
    // New tiles are linked after the current last tile.
    const std::vector<int32_t> got =
        FCompoundFile.Allocate(keep - have, FChain.empty() ? -1 : FChain.back());
    static const std::vector<uint8_t> zeros(T, 0);
    for (const int32_t t : got) {
      FChain.push_back(t);
      FCompoundFile.WriteTile(t, zeros.data());  // reused tiles hold old bytes
    }
    if (FStartPageNo < 0) FStartPageNo = got[0];
  }
  FChainComplete = true;
  FSize = NewSize;
  // The OS file is cut to the container's tile count, which ShrinkTail may have lowered.
  const int64_t length = static_cast<int64_t>(m.TileCount()) * T;
  if (FCompoundFile.FOS.GetFileSize(FCompoundFile.FHandle) > length)
    FCompoundFile.FOS.SetFileSize(FCompoundFile.FHandle, length);
  Commit();
  FCompoundFile.FRootDir->Commit();
  m.Commit();
  m.Commit();
}

// ---------------------------------------------------------------------------
// TdwVirtualDirectory

TdwVirtualDirectory::Entry TdwVirtualDirectory::ReadEntry(int32_t Index) {
  // An entry is kCompoundEntrySize bytes at Index * that size: name bytes up to the first zero (at
  // most kCompoundMaxName), attributes at 80 (bit 0: directory), size at 81, creation and change
  // times as day counts at 89 and 97, first tile at 105. A short read throws.
  uint8_t b[kCompoundEntrySize] = {};
  if (Read(static_cast<int64_t>(Index) * kCompoundEntrySize, b, kCompoundEntrySize) !=
      kCompoundEntrySize)
    Damaged(u"directory entry cut short");
  Entry e;
  size_t n = 0;
  while (n < kCompoundMaxName && b[n] != 0) ++n;
  e.Name.assign(reinterpret_cast<const char*>(b), n);
  e.Attr = b[80];
  e.Size = ReadLEI64(b + 81);
  e.Created = ReadLEDouble(b + 89);
  e.Changed = ReadLEDouble(b + 97);
  e.FirstTile = ReadLEI32(b + 105);
  return e;
}

void TdwVirtualDirectory::WriteEntry(int32_t Index, const Entry& E) {
  // Zero-filled first, so a shorter name is followed by zeros and a longer one is cut; Write grows
  // the directory when Index lies past its end.
  uint8_t b[kCompoundEntrySize] = {};
  std::memcpy(b, E.Name.data(), std::min<size_t>(E.Name.size(), kCompoundMaxName));
  b[80] = E.Attr;
  WriteLE64(b + 81, static_cast<uint64_t>(E.Size));
  WriteLEDouble(b + 89, E.Created);
  WriteLEDouble(b + 97, E.Changed);
  WriteLE32(b + 105, static_cast<uint32_t>(E.FirstTile));
  Write(static_cast<int64_t>(Index) * kCompoundEntrySize, b, kCompoundEntrySize);
}

// Reads only each entry's name bytes from Start on; the extra zero byte ends a name of full
// length. Returns -1 when nothing matches.
int32_t TdwVirtualDirectory::Find(const std::string& Pattern, int32_t Start) {
  const int32_t n = EntryCount();
  for (int32_t i = std::max(Start, 0); i < n; ++i) {
    char name[kCompoundMaxName + 1] = {};
    Read(static_cast<int64_t>(i) * kCompoundEntrySize, name, kCompoundMaxName);
    if (Matches(Pattern, std::string(name))) return i;
  }
  return -1;
}

// Reuses the first entry whose name begins with a zero byte, or appends at EntryCount(); both
// times are set to now, and the index is returned.
int32_t TdwVirtualDirectory::AddEntry(const std::string& Name, uint8_t Attr, int32_t FirstTile) {
  const int32_t n = EntryCount();
  int32_t i = 0;
  for (; i < n; ++i) {
    char first = 0;
    Read(static_cast<int64_t>(i) * kCompoundEntrySize, &first, 1);
    if (first == 0) break;
  }
  Entry e;
  e.Name = Name.substr(0, kCompoundMaxName);
  e.Attr = Attr;
  e.Created = e.Changed = NowAsDays();
  e.FirstTile = FirstTile;
  WriteEntry(i, e);
  return i;
}

// An empty name frees the entry for AddEntry and hides it from Find; the first tile is marked
// cleared.
void TdwVirtualDirectory::ClearEntry(int32_t Index) {
  Entry e;
  e.FirstTile = kCompoundCleared;
  WriteEntry(Index, e);
}

// ---------------------------------------------------------------------------
// TdwMasterFile

int32_t TdwMasterFile::HeaderField(int32_t Offset) {
  // Tile 0 stays pinned in cache, so header fields come from memory. Offsets used here: 12 tile
  // count, 16 root directory size, 20 free list head, 24 a counter each write lock raises.
  TdwTileSlot& s = SlotFor(0, false);
  return ReadLEI32(s.Data.data() + Offset);
}

// Tile 0 reaches the disk with the master file's next Commit.
void TdwMasterFile::SetHeaderField(int32_t Offset, int32_t Value) {
  TdwTileSlot& s = SlotFor(0, false);
  WriteLE32(s.Data.data() + Offset, static_cast<uint32_t>(Value));
  MarkDirty(0, s);
}

// A negative link ends a chain or the free list.
int32_t TdwMasterFile::Next(int32_t Tile) {
  if (Tile < 0 || Tile >= TileCount()) Damaged(u"tile " + Num(Tile) + u" past the end");
  uint8_t b[4];
  if (Read(kCompoundHeaderSize + 4LL * Tile, b, 4) != 4) Damaged(u"allocation table cut short");
  return ReadLEI32(b);
}

// No range check: Allocate links tiles past the old count after growing the master file.
void TdwMasterFile::SetNext(int32_t Tile, int32_t Value) {
  uint8_t b[4];
  WriteLE32(b, static_cast<uint32_t>(Value));
  Write(kCompoundHeaderSize + 4LL * Tile, b, 4);
}

// Takes Pos / T steps from StartTileNo: Pos 2T + 5 takes two. A link out of range, or more steps
// than tiles, throws.
int32_t TdwMasterFile::CalcTileNo(int32_t StartTileNo, int64_t Pos) {
  int32_t t = StartTileNo;
  const int32_t count = TileCount();
  for (int32_t steps = 0; Pos >= T; ++steps) {
    if (t < 0 || t >= count || steps > count) Damaged(u"tile chain");
    t = Next(t);
    Pos -= T;
  }
  return t;
}

// Tile 0 is reloaded and pinned right after the drop, so header fields stay readable and SlotFor's
// purge passes it by.
void TdwMasterFile::DropCache() {
  TdwVirtualFile::DropCache();
  TdwTileSlot& s = SlotFor(0, false);
  s.Flags |= kSlotKept;
}

// ---------------------------------------------------------------------------
// TdwCompoundFileImpl

TdwCompoundFileImpl::TdwCompoundFileImpl(std::u16string FileName, bool ReadOnly, bool Exclusive)
    : FFileName(std::move(FileName)), FReadOnly(ReadOnly), FExclusive(Exclusive) {}

// The thread stops before the handle closes, since its ReleaseIdleLocks writes through that
// handle.
TdwCompoundFileImpl::~TdwCompoundFileImpl() {
  StopThread();
  if (FHandle >= 0) FOS.CloseFile(FHandle);
}

void TdwCompoundFileImpl::ReadTile(int32_t Tile, uint8_t* Data) {
  // Tile 0 is always in range; other tiles must be below the tile count once the master file
  // exists.
  if (Tile < 0 || (Tile > 0 && FMasterFile != nullptr && Tile >= FMasterFile->TileCount()))
    Damaged(u"tile " + Num(Tile) + u" past the end");
  const int64_t at = static_cast<int64_t>(Tile) * T;
  if (Tile == 0) {
    // The lock area is never read: it holds nothing.
    std::memset(Data, 0, T);
    if (FOS.FileRead(FHandle, 0, Data, kCompoundLockStart) < 0 ||
        FOS.FileRead(FHandle, kCompoundLockAreaEnd, Data + kCompoundLockAreaEnd,
                     T - kCompoundLockAreaEnd) < 0)
      throw EdwCompoundFileError(3, TdbFormat(u"Cannot read file %s.", {FFileName}));
    return;
  }
  // A tile past the file's end (appended, not yet written) reads as zeros.
  const int32_t got = FOS.FileRead(FHandle, at, Data, T);
  if (got < 0) throw EdwCompoundFileError(3, TdbFormat(u"Cannot read file %s.", {FFileName}));
  std::memset(Data + got, 0, static_cast<size_t>(T - got));
}

// A spare slot comes back with stale bytes; a new one has T bytes.
std::unique_ptr<TdwTileSlot> TdwCompoundFileImpl::NewSlot() {
  if (FSpareSlots.empty()) {
    auto s = std::make_unique<TdwTileSlot>();
    s->Data.resize(T);
    return s;
  }
  std::unique_ptr<TdwTileSlot> s = std::move(FSpareSlots.back());
  FSpareSlots.pop_back();
  return s;
}

void TdwCompoundFileImpl::Recycle(std::unique_ptr<TdwTileSlot> Slot) {
  // At most kMaxSpareSlots are kept; others, and slots of another size, are freed with their
  // unique_ptr.
  if (Slot && FSpareSlots.size() < kMaxSpareSlots && Slot->Data.size() == static_cast<size_t>(T))
    FSpareSlots.push_back(std::move(Slot));
}

void TdwCompoundFileImpl::ReadTiles(int32_t First, int32_t Count, uint8_t* Data) {
  // Tile 0 needs ReadTile for its lock area, and a single tile goes there too; otherwise one range
  // read loops until done or until the OS returns 0 at the file's end.
  if (First == 0 || Count == 1) {
    for (int32_t i = 0; i < Count; ++i) ReadTile(First + i, Data + static_cast<int64_t>(i) * T);
    return;
  }
  if (First < 0 || Count < 0 || First + static_cast<int64_t>(Count) > FMasterFile->TileCount())
    Damaged(u"tile " + Num(First + static_cast<int64_t>(Count) - 1) + u" past the end");
  // Tiles past the file's end (appended, not yet written) read as zeros.
  const int64_t bytes = static_cast<int64_t>(Count) * T;
  int64_t got = 0;
  while (got < bytes) {
    const int32_t n = FOS.FileRead(FHandle, static_cast<int64_t>(First) * T + got, Data + got,
                                   static_cast<int32_t>(bytes - got));
    if (n < 0) throw EdwCompoundFileError(3, TdbFormat(u"Cannot read file %s.", {FFileName}));
    if (n == 0) break;
    got += n;
  }
  std::memset(Data + got, 0, static_cast<size_t>(bytes - got));
}

// Writes one tile outside any slot; FileStart −1 is what the error message then shows.
void TdwCompoundFileImpl::WriteTile(int32_t Tile, const uint8_t* Data) {
  TdwTileSlot s;
  s.TileNo = Tile;
  s.Data.assign(Data, Data + T);
  WriteTiles({&s}, -1);
}

// Run must hold consecutive tile numbers, as Commit builds it; they go out in one gather write at
// first * T, and any short write throws error 2 with the OS message.
void TdwCompoundFileImpl::WriteTiles(const std::vector<TdwTileSlot*>& Run, int32_t FileStart) {
  if (FTileSize < kCompoundTileSize)
    throw EdwCompoundFileError(
        2, u"Fatal compound file error: Memory corruption on variable FTileSize detected.");
  if (Run.empty()) return;
  const int32_t first = Run.front()->TileNo;
  bool ok;
  if (first == 0) {
    // The lock area is never written: other processes hold locks on it.
    const uint8_t* d = Run.front()->Data.data();
    // Tile 0 must be alone in its run.
    ok = Run.size() == 1 &&
         FOS.FileWrite(FHandle, 0, d, kCompoundLockStart) == kCompoundLockStart &&
         FOS.FileWrite(FHandle, kCompoundLockAreaEnd, d + kCompoundLockAreaEnd,
                       T - kCompoundLockAreaEnd) == T - kCompoundLockAreaEnd;
  } else {
    std::vector<TdwWriteSlice> slices(Run.size());
    for (size_t i = 0; i < Run.size(); ++i) slices[i] = {Run[i]->Data.data(), T};
    const int32_t n = static_cast<int32_t>(Run.size());
    ok = FOS.FileWriteV(FHandle, static_cast<int64_t>(first) * T, slices.data(), n) == n * T;
  }
  if (!ok) {
    const int32_t err = FOS.GetLastError();
    throw EdwCompoundFileError(
        2, TdbFormat(u"Fatal compound file error: Cannot commit page %d for file starting at "
                     u"page %d: %s",
                     {first, FileStart, FOS.GetErrorMessage(err)}));
  }
}

namespace {
// Header values a reader may rely on, checked against the file's length.
void CheckHeader(const uint8_t* H, int64_t FileLength, const std::u16string& Name) {
  if (ReadLE32(H) != kCompoundMagic)
    throw EdwCompoundFileError(4, TdbFormat(u"File %s is not a valid Compound file.", {Name}));
  const int32_t version = ReadLEI32(H + 4);
  if (version > kCompoundVersion)
    throw EdwCompoundFileError(
        5, TdbFormat(u"Do not support Compound file version %d (%s).", {version, Name}));
  // The last tile must start inside the file: (count − 1) * T < length, so a count of 2 needs more
  // than T bytes; the root directory may not exceed all tiles.
  const int32_t tileSize = ReadLEI32(H + 8);
  const int32_t count = ReadLEI32(H + 12);
  const int32_t root = ReadLEI32(H + 16);
  const bool ok = version >= 1 && tileSize == T && count >= 2 && count <= kMaxTiles &&
                  static_cast<int64_t>(count - 1) * T < FileLength && root >= 0 &&
                  static_cast<int64_t>(root) <= static_cast<int64_t>(count) * T;
  if (!ok)
    throw EdwCompoundFileError(4, TdbFormat(u"File %s is not a valid Compound file.", {Name}));
}
}  // namespace

// Reads and checks the header under a read lock, then builds the master file (from tile 0, sized
// by the tile count) and the root directory (from tile 1, sized by field 16) as entries 0 and 1 of
// FVirtualFiles, which other code skips by starting at 2. Any failure undoes everything and closes
// the handle. The lock is given back before returning; Begin calls take it again.
void TdwCompoundFileImpl::Open() {
  const int32_t mode =
      (FReadOnly ? kOpenRead : kOpenReadWrite) | (FExclusive ? kShareExclusive : kShareDenyNone);
  FHandle = FOS.OpenFile(FFileName, mode);
  if (FHandle < 0) throw EdwCompoundFileError(3, TdbFormat(u"Cannot open file %s.", {FFileName}));
  try {
    if (TakePhysicalLock(false) != 0)
      throw EdwCompoundFileError(6, TdbFormat(u"Cannot lock file %s.", {FFileName}));
    FPhysicalLockType = pltRead;
    // 28 bytes reach through the field at offset 24.
    uint8_t h[28] = {};
    const int32_t got = FOS.FileRead(FHandle, 0, h, sizeof h);
    if (got != static_cast<int32_t>(sizeof h))
      throw EdwCompoundFileError(4,
                                 TdbFormat(u"File %s is not a valid Compound file.", {FFileName}));
    CheckHeader(h, FOS.GetFileSize(FHandle), FFileName);
    const int32_t count = ReadLEI32(h + 12);
    auto master =
        std::make_unique<TdwMasterFile>(*this, nullptr, -1, 0, kCompoundHeaderSize + 4LL * count);
    FMasterFile = master.get();
    FVirtualFiles.push_back(std::move(master));
    // Loads the header tile and pins it.
    FMasterFile->DropCache();  // loads and pins tile 0
    auto root = std::make_unique<TdwVirtualDirectory>(*this, nullptr, -1, 1, ReadLEI32(h + 16));
    root->FIsDirectory = true;
    FRootDir = root.get();
    FVirtualFiles.push_back(std::move(root));
    GivePhysicalLock();
  } catch (...) {
    GivePhysicalLock();
    FVirtualFiles.clear();
    FMasterFile = nullptr;
    FRootDir = nullptr;
    FOS.CloseFile(FHandle);
    FHandle = kInvalidHandle;
    throw;
  }
  StartThread();
}

// An error the thread recorded is thrown here, once. Idle locks are released after waiting for the
// mutex; a client still holding a lock makes Close throw.
void TdwCompoundFileImpl::Close() {
  StopThread();
  if (!FThreadError.empty()) {
    const std::u16string msg = FThreadError;
    FThreadError.clear();
    throw EdwCompoundFileError(7, msg);
  }
  ReleaseIdleLocks(true);
  if (FPhysicalLockType != pltNone)
    throw EdwCompoundFileError(8, u"Closing compound file with active lock.");
  FVirtualFiles.clear();
  FMasterFile = nullptr;
  FRootDir = nullptr;
  if (FHandle >= 0) FOS.CloseFile(FHandle);
  FHandle = kInvalidHandle;
}

// Clients are FLocks indices, a free slot being −1; the lowest free one is reused, else 10 slots
// are added: with 0–9 taken, client 10 is made and 11–19 wait free.
int16_t TdwCompoundFileImpl::AddClient() {
  std::lock_guard<std::recursive_mutex> g(FCriticalSection);
  ++FClients;
  for (size_t i = 0; i < FLocks.size(); ++i)
    if (FLocks[i] == -1) {
      FLocks[i] = 0;
      return static_cast<int16_t>(i);
    }
  const size_t at = FLocks.size();
  FLocks.resize(at + 10, -1);
  FLocks[at] = 0;
  return static_cast<int16_t>(at);
}

void TdwCompoundFileImpl::RemoveClient(int16_t Client) {
  std::lock_guard<std::recursive_mutex> g(FCriticalSection);
  if (Client >= 0 && static_cast<size_t>(Client) < FLocks.size()) FLocks[Client] = -1;
  --FClients;
}

namespace {
// Each FLocks value packs one client's nesting counts: reads in the low 16 bits, writes in the
// high 16, and −1 (free) counts as none; 0x00020001 is two writes and one read.
int32_t ReadCount(int32_t L) { return L < 0 ? 0 : (L & 0xFFFF); }
int32_t WriteCount(int32_t L) { return L < 0 ? 0 : (L >> 16) & 0xFFFF; }
}  // namespace

// Exclusive opens need no byte locks. A writer locks the whole lock range exclusively; LockFile
// returning 1 means taken, 0 busy, anything else gives −1000. After 101 busy tries with short
// randomized sleeps it gives −32.
int32_t TdwCompoundFileImpl::TakePhysicalLock(bool Write) {
  if (FExclusive) return 0;
  if (Write) {
    for (int32_t attempt = 0; attempt <= 100; ++attempt) {
      if (attempt > 0) plat::SleepMs(10 + plat::RandomBelow(10));
      const int32_t r =
          FOS.LockFile(FHandle, kCompoundLockStart, kCompoundLockStart + kCompoundLockBytes, true);
      if (r == 1) return 0;
      if (r != 0) return -1000;
    }
    return -32;
  }
  // A reader locks one byte of the range as a read lock, starting where it last succeeded and
  // moving past busy bytes, so many readers coexist while a writer needs every byte free. After
  // each pass over the range it sleeps and starts over, at most 100 times.
  int32_t pos = FLockPosition;
  for (int32_t retries = 0;;) {
    const int32_t r = FOS.LockFile(FHandle, pos, pos + 1, false);
    if (r == 1) {
      FLockPosition = pos;
      return 0;
    }
    if (r != 0) return -1000;
    if (++pos >= kCompoundLockStart + kCompoundLockBytes) {
      if (++retries > 100) return -32;
      plat::SleepMs(10 + plat::RandomBelow(10));
      pos = kCompoundLockStart;
    }
  }
}

// Releases what FPhysicalLockType records; the type becomes none for exclusive opens too.
void TdwCompoundFileImpl::GivePhysicalLock() {
  if (!FExclusive && FHandle >= 0) {
    if (FPhysicalLockType == pltWrite)
      FOS.UnlockFile(FHandle, kCompoundLockStart, kCompoundLockStart + kCompoundLockBytes, true);
    else if (FPhysicalLockType == pltRead)
      FOS.UnlockFile(FHandle, FLockPosition, FLockPosition + 1, false);
  }
  FPhysicalLockType = pltNone;
}

// On true the recursive mutex stays locked until EndRead; on false it is released. A client that
// already holds any lock just counts one more read. Another client's write fails the call at once.
// Taking the byte lock triggers Refresh, since another process may have written in between.
bool TdwCompoundFileImpl::BeginRead(int16_t Client) {
  FCriticalSection.lock();
  int32_t& l = FLocks.at(static_cast<size_t>(Client));
  if (ReadCount(l) > 0 || WriteCount(l) > 0) {
    ++l;
    return true;
  }
  for (size_t i = 0; i < FLocks.size(); ++i)
    if (i != static_cast<size_t>(Client) && WriteCount(FLocks[i]) > 0) {
      FCriticalSection.unlock();
      return false;
    }
  // A byte lock kept from earlier shuts out other processes' writers, so the caches are still
  // valid and no Refresh is needed.
  if (FPhysicalLockType != pltNone) {
    ++l;
    return true;
  }
  if (TakePhysicalLock(false) != 0) {
    FCriticalSection.unlock();
    return false;
  }
  FPhysicalLockType = pltRead;
  ++l;
  try {
    Refresh();
  } catch (...) {
    // Refresh failing undoes the count and releases the mutex before the exception passes on.
    --l;
    FCriticalSection.unlock();
    throw;
  }
  return true;
}

// Same mutex rule as BeginRead. Fails while any other client holds a read or write lock. A held
// read lock is given up before the write lock is tried and taken again when that fails. After
// Refresh the counter in field 24 goes up, so other processes reload at their next Refresh.
bool TdwCompoundFileImpl::BeginWrite(int16_t Client) {
  FCriticalSection.lock();
  int32_t& l = FLocks.at(static_cast<size_t>(Client));
  if (WriteCount(l) > 0) {
    l += 0x10000;
    return true;
  }
  for (size_t i = 0; i < FLocks.size(); ++i)
    if (i != static_cast<size_t>(Client) && FLocks[i] > 0) {
      FCriticalSection.unlock();
      return false;
    }
  if (FPhysicalLockType == pltWrite) {
    l += 0x10000;
    return true;
  }
  const bool hadRead = FPhysicalLockType == pltRead;
  GivePhysicalLock();
  if (TakePhysicalLock(true) != 0) {
    if (hadRead && TakePhysicalLock(false) == 0) FPhysicalLockType = pltRead;
    FCriticalSection.unlock();
    return false;
  }
  FPhysicalLockType = pltWrite;
  l += 0x10000;
  try {
    Refresh();
    FMasterFile->SetHeaderField(24, FMasterFile->HeaderField(24) + 1);
  } catch (...) {
    l -= 0x10000;
    FCriticalSection.unlock();
    throw;
  }
  return true;
}

// Must balance a successful BeginRead, its unlock matching that lock; the byte lock stays until
// the thread releases it.
void TdwCompoundFileImpl::EndRead(int16_t Client) {
  int32_t& l = FLocks.at(static_cast<size_t>(Client));
  if (ReadCount(l) == 0) throw EInOutError(u"EndRead without BeginRead called.");
  --l;
  FCriticalSection.unlock();
}

// Nothing is written here; ReleaseIdleLocks commits once no client writes.
void TdwCompoundFileImpl::EndWrite(int16_t Client) {
  int32_t& l = FLocks.at(static_cast<size_t>(Client));
  if (WriteCount(l) == 0) throw EInOutError(u"EndWrite without BeginWrite called.");
  l -= 0x10000;
  FCriticalSection.unlock();
}

// Called by the thread every 50 ms without waiting (false when the mutex is busy) and by Close
// with waiting. When no client writes, every change is committed and the write lock given up,
// downgraded to a read lock while a client still reads; with no client reading either, the read
// lock goes too.
bool TdwCompoundFileImpl::ReleaseIdleLocks(bool Wait) {
  std::unique_lock<std::recursive_mutex> g(FCriticalSection, std::defer_lock);
  if (Wait)
    g.lock();
  else if (!g.try_lock())
    return false;
  bool reading = false, writing = false;
  for (const int32_t l : FLocks) {
    reading = reading || ReadCount(l) > 0;
    writing = writing || WriteCount(l) > 0;
  }
  if (FPhysicalLockType == pltWrite && !writing) {
    CommitAll();
    GivePhysicalLock();
    if (reading) {
      if (TakePhysicalLock(false) != 0)
        throw EdwCompoundFileError(9, u"Could not downgrade compound file locking");
      FPhysicalLockType = pltRead;
    }
  } else if (FPhysicalLockType == pltRead && !reading && !writing) {
    GivePhysicalLock();
  }
  return true;
}

void TdwCompoundFileImpl::CommitAll() {
  // From the last opened object down to the root directory at index 1, then the master file, so
  // the links and header fields the others change are written last.
  for (size_t i = FVirtualFiles.size(); i-- > 1;) FVirtualFiles[i]->Commit();
  FMasterFile->Commit();
  FMasterFile->Commit();
}

// Equal counters at offset 24 on disk and in the cached header mean no other process wrote, and
// the caches stay. Otherwise the header is checked again, every object's cache dropped, master and
// root sizes taken from the header and every other object's start and size from its directory
// entry; uncommitted changes are lost, which is why it runs only right after a byte lock is taken.
void TdwCompoundFileImpl::Refresh() {
  uint8_t b[4] = {};
  if (FOS.FileRead(FHandle, 24, b, 4) != 4)
    throw EdwCompoundFileError(3, TdbFormat(u"Cannot read file %s.", {FFileName}));
  if (ReadLEI32(b) == FMasterFile->HeaderField(24)) return;
  uint8_t h[28] = {};
  FOS.FileRead(FHandle, 0, h, sizeof h);
  CheckHeader(h, FOS.GetFileSize(FHandle), FFileName);
  FMasterFile->DropCache();
  FMasterFile->FSize = FMasterFile->FCommittedSize = kCompoundHeaderSize + 4LL * ReadLEI32(h + 12);
  FRootDir->DropCache();
  FRootDir->FSize = FRootDir->FCommittedSize = ReadLEI32(h + 16);
  // Parents come before their children in the list: each entry reads fresh.
  for (size_t i = 2; i < FVirtualFiles.size(); ++i) {
    TdwVirtualFile& f = *FVirtualFiles[i];
    f.DropCache();
    if (f.FDirectory == nullptr) continue;
    const TdwVirtualDirectory::Entry e = f.FDirectory->ReadEntry(f.FDirIndex);
    if (e.Size < 0 || e.Size > static_cast<int64_t>(kMaxTiles) * T) Damaged(u"entry size");
    f.FStartPageNo = f.FCommittedStart = e.FirstTile < 0 ? kCompoundNoTile : e.FirstTile;
    f.FSize = f.FCommittedSize = e.Size;
  }
}

// Returns n tile numbers linked in order after After (−1: none) and ending the chain: free-list
// tiles first, the rest new tiles at the container's end.
std::vector<int32_t> TdwCompoundFileImpl::Allocate(int32_t n, int32_t After) {
  TdwMasterFile& m = *FMasterFile;
  std::vector<int32_t> out;
  int32_t last = After;
  int32_t head = m.HeaderField(20);
  int32_t count = m.TileCount();
  while (n > 0 && head >= 0) {
    if (head >= count || static_cast<int32_t>(out.size()) >= count)
      Damaged(u"free list past the end");
    const int32_t t = head;
    head = m.Next(t);
    if (last >= 0) m.SetNext(last, t);
    out.push_back(t);
    last = t;
    --n;
  }
  // The free list head moves past the taken tiles.
  m.SetHeaderField(20, head);
  if (n > 0) {
    // The master file first grows to hold an entry for every tile, its own included.
    while (m.TileOfIndex(static_cast<int32_t>(m.FChain.size())) >= 0) {
    }
    int32_t masterTiles = static_cast<int32_t>(m.FChain.size());
    int32_t extra = 0;
    int64_t newCount = static_cast<int64_t>(count) + n;
    // Each new tile needs 4 bytes of table, and a new table tile needs an entry of its own. If the
    // table holds exactly count entries and n is 1, one extra master tile is added: tile count
    // goes to the table, count + 1 to the caller.
    while (kCompoundHeaderSize + 4 * newCount > static_cast<int64_t>(masterTiles + extra) * T) {
      ++extra;
      ++newCount;
    }
    if (newCount > kMaxTiles) throw EInOutError(u"Compound file full.", 112);
    const int32_t oldMasterLast = m.FChain.back();
    m.FSize = kCompoundHeaderSize + 4 * newCount;
    m.FCommittedSize = m.FSize;
    m.SetHeaderField(12, static_cast<int32_t>(newCount));
    int32_t prev = oldMasterLast;
    for (int32_t i = 0; i < extra; ++i) {
      const int32_t t = count + i;
      // New master tiles are placed at once, their numbers being known, and not left waiting.
      std::unique_ptr<TdwTileSlot> fresh = NewSlot();
      fresh->TileNo = t;
      fresh->StartPos = static_cast<int64_t>(masterTiles + i) * T;
      fresh->Flags = 0;
      std::memset(fresh->Data.data(), 0, T);
      TdwTileSlot& slot = m.PutSlot(masterTiles + i, std::move(fresh));
      m.MarkDirty(masterTiles + i, slot);
      m.FChain.push_back(t);
      m.SetNext(prev, t);
      prev = t;
    }
    m.SetNext(prev, kCompoundNoTile);
    for (int32_t t = count + extra; t < newCount; ++t) {
      if (last >= 0) m.SetNext(last, t);
      out.push_back(t);
      last = t;
    }
  }
  // With n 0 and After 0 or more, After's link is set to end the chain.
  if (last >= 0) m.SetNext(last, kCompoundNoTile);
  return out;
}

// The whole chain from Tile to its end joins the free list's head in one splice: its last tile
// links to the old head.
void TdwCompoundFileImpl::FreeChain(int32_t Tile) {
  TdwMasterFile& m = *FMasterFile;
  const int32_t count = m.TileCount();
  int32_t last = Tile;
  for (int32_t steps = 0;; ++steps) {
    if (steps > count) Damaged(u"cycle in a tile chain");
    const int32_t next = m.Next(last);
    if (next < 0) break;
    if (next >= count) Damaged(u"tile link past the end");
    last = next;
  }
  m.SetNext(last, m.HeaderField(20));
  m.SetHeaderField(20, Tile);
}

void TdwCompoundFileImpl::ShrinkTail() {
  // One walk of the free list finds the run of free tiles at the container's
  // end; a walk per cut tile would cost a long free list's length squared.
  TdwMasterFile& m = *FMasterFile;
  // Example: 10 tiles with 3, 9 and 8 free give newCount 8; tiles 9 and 8 are marked cleared and 3
  // stays on the list in its place.
  const int32_t count = m.TileCount();
  std::vector<int32_t> list;
  std::vector<bool> isFree(static_cast<size_t>(count), false);
  int32_t t = m.HeaderField(20);
  for (; t >= 0; t = m.Next(t)) {
    if (t >= count || list.size() >= static_cast<size_t>(count) || isFree[static_cast<size_t>(t)])
      Damaged(u"free list");
    isFree[static_cast<size_t>(t)] = true;
    list.push_back(t);
  }
  // The negative value that ended the list, kept as its new end.
  const int32_t terminal = t;
  int32_t newCount = count;
  while (newCount > 2 && isFree[static_cast<size_t>(newCount - 1)]) --newCount;
  if (newCount == count) return;
  // The survivors keep their order; only links that change are written, and
  // each cut tile is marked as taken off the list.
  int32_t prev = -1;
  // To should follow prev; the write is skipped when it already did in the original list, At being
  // the position after prev.
  const auto link = [&](int32_t To, size_t At) {
    const int32_t was = At < list.size() ? list[At] : terminal;
    if (was == To) return;
    if (prev < 0)
      m.SetHeaderField(20, To);
    else
      m.SetNext(prev, To);
  };
  size_t after = 0;  // position after prev in the original list
  for (size_t i = 0; i < list.size(); ++i) {
    const int32_t f = list[i];
    if (f >= newCount) {
      m.SetNext(f, kCompoundCleared);
      continue;
    }
    link(f, after);
    prev = f;
    after = i + 1;
  }
  link(terminal, after);
  m.SetHeaderField(12, newCount);
}

// Only inner files and directories are searched, from index 2 on.
TdwVirtualFile* TdwCompoundFileImpl::FindOpen(const std::u16string& Key) {
  for (size_t i = 2; i < FVirtualFiles.size(); ++i)
    if (FVirtualFiles[i]->FKey == Key) return FVirtualFiles[i].get();
  return nullptr;
}

// Returns the object already open for Key, or builds one from the directory entry; a size beyond
// all tiles throws. The object stays in FVirtualFiles until DropVirtual.
TdwVirtualFile* TdwCompoundFileImpl::OpenVirtual(TdwVirtualDirectory* Dir, int32_t Index,
                                                 bool IsDir, const std::u16string& Key) {
  if (TdwVirtualFile* f = FindOpen(Key)) return f;
  const TdwVirtualDirectory::Entry e = Dir->ReadEntry(Index);
  if (e.Size < 0 || e.Size > static_cast<int64_t>(FMasterFile->TileCount()) * T)
    Damaged(u"size of " + AnsiToWide(e.Name));
  const int32_t start = e.FirstTile < 0 ? kCompoundNoTile : e.FirstTile;
  std::unique_ptr<TdwVirtualFile> f;
  if (IsDir)
    f = std::make_unique<TdwVirtualDirectory>(*this, Dir, Index, start, e.Size);
  else
    f = std::make_unique<TdwVirtualFile>(*this, Dir, Index, start, e.Size);
  f->FIsDirectory = IsDir;
  f->FKey = Key;
  FVirtualFiles.push_back(std::move(f));
  return FVirtualFiles.back().get();
}

// Destroys the object; pointers to it become invalid.
void TdwCompoundFileImpl::DropVirtual(TdwVirtualFile* File) {
  for (size_t i = 2; i < FVirtualFiles.size(); ++i)
    if (FVirtualFiles[i].get() == File) {
      FVirtualFiles.erase(FVirtualFiles.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

// Open means referenced by at least one handle.
bool TdwCompoundFileImpl::HasOpenFiles() {
  for (size_t i = 2; i < FVirtualFiles.size(); ++i)
    if (FVirtualFiles[i]->FRefCount > 0) return true;
  return false;
}

// Walks Count parts from the root; each must name a directory entry (attribute bit 0), and a
// wildcard or missing part gives nullptr. Count 0 gives the root.
TdwVirtualDirectory* TdwCompoundFileImpl::DirectoryOf(const std::vector<std::string>& Parts,
                                                      size_t Count) {
  TdwVirtualDirectory* dir = FRootDir;
  for (size_t i = 0; i < Count; ++i) {
    const int32_t idx = dir->Find(Parts[i]);
    if (idx < 0 || Parts[i][0] == '*') return nullptr;
    if ((dir->ReadEntry(idx).Attr & 1) == 0) return nullptr;
    dir = static_cast<TdwVirtualDirectory*>(OpenVirtual(dir, idx, true, KeyOf(Parts, i + 1)));
    // Depth is bounded by the path; a directory that is its own parent shows here.
    if (!dir->FIsDirectory) return nullptr;
  }
  return dir;
}

// The thread wakes every 50 ms or when notified and calls ReleaseIdleLocks without holding
// FThreadMutex; an exception stores its message in FThreadError and ends the thread, and Close
// throws it.
void TdwCompoundFileImpl::StartThread() {
  FThreadStop = false;
  FCompoundFileThread = std::thread([this] {
    std::unique_lock<std::mutex> g(FThreadMutex);
    while (!FThreadStop) {
      FThreadWake.wait_for(g, std::chrono::milliseconds(50));
      if (FThreadStop) break;
      g.unlock();
      try {
        ReleaseIdleLocks(false);
      } catch (const Exception& e) {
        g.lock();
        FThreadError = e.Message();
        break;
      } catch (const std::exception& e) {
        g.lock();
        FThreadError = AnsiToWide(e.what());
        break;
      }
      g.lock();
    }
  });
}

void TdwCompoundFileImpl::StopThread() {
  {
    std::lock_guard<std::mutex> g(FThreadMutex);
    // Set under FThreadMutex so the thread sees it after its wait.
    FThreadStop = true;
  }
  FThreadWake.notify_all();
  if (FCompoundFileThread.joinable()) FCompoundFileThread.join();
}

// ---------------------------------------------------------------------------
// TdwCompoundFileIntf

namespace {
// Holds the client's read or write lock for one operation.
class ClientLock {
 public:
  // Begin in the constructor, End in the destructor only when held, so every exit path, exceptions
  // included, balances the impl's recursive mutex.
  ClientLock(TdwCompoundFileImpl& Impl, int16_t Client, bool Write)
      : FImpl(Impl), FClient(Client), FWrite(Write) {
    FHeld = Write ? Impl.BeginWrite(Client) : Impl.BeginRead(Client);
  }
  ~ClientLock() {
    if (!FHeld) return;
    if (FWrite)
      FImpl.EndWrite(FClient);
    else
      FImpl.EndRead(FClient);
  }
  ClientLock(const ClientLock&) = delete;
  ClientLock& operator=(const ClientLock&) = delete;
  bool Held() const { return FHeld; }

 private:
  TdwCompoundFileImpl& FImpl;
  int16_t FClient;
  bool FWrite;
  bool FHeld;
};

struct FindState {
  std::u16string DirKey;
  std::string Pattern;
  int32_t Attr = 0;
};
}  // namespace

TdwCompoundFileIntf::TdwCompoundFileIntf(std::u16string FileName, bool ReadOnly, bool Exclusive)
    : FReadOnly(ReadOnly), FExclusive(Exclusive), FFileName(std::move(FileName)) {}

TdwCompoundFileIntf::~TdwCompoundFileIntf() {
  // Closing here keeps a forgotten Close from losing a writer's changes.
  try {
    Close();
  } catch (...) {
  }
}

bool TdwCompoundFileIntf::IsCompoundFile(const std::u16string& FileName) {
  TdwOSFileSystem os;
  const int32_t h = os.OpenFile(FileName, kOpenRead | kShareDenyNone);
  if (h < 0) return true;
  // A file shorter than four bytes is not a container.
  uint8_t b[4] = {};
  const bool whole = os.FileRead(h, 0, b, 4) == 4;
  os.CloseFile(h);
  return whole && ReadLE32(b) == kCompoundMagic;
}

void TdwCompoundFileIntf::NewFile() {
  // Two tiles: tile 0 with header and table, tile 1 the root directory with one empty entry.
  // Header: magic, version, tile size, count 2, root size of one entry, free list head 0x80000000
  // (negative as int32, so the list is empty), counter 0; tiles 0 and 1 link to −1, ending their
  // chains, and the entry's first tile is −1. Only T plus one entry is written; reads past it give
  // zeros.
  std::vector<uint8_t> b(T + kCompoundEntrySize, 0);
  WriteLE32(b.data(), kCompoundMagic);
  WriteLE32(b.data() + 4, kCompoundVersion);
  WriteLE32(b.data() + 8, T);
  WriteLE32(b.data() + 12, 2);
  WriteLE32(b.data() + 16, kCompoundEntrySize);
  WriteLE32(b.data() + 20, 0x80000000u);
  WriteLE32(b.data() + 24, 0);
  WriteLE32(b.data() + kCompoundHeaderSize, 0xFFFFFFFFu);
  WriteLE32(b.data() + kCompoundHeaderSize + 4, 0xFFFFFFFFu);
  WriteLE32(b.data() + T + 105, 0xFFFFFFFFu);
  TdwOSFileSystem os;
  const int32_t h = os.CreateFile(FFileName);
  if (h < 0) throw EdwCompoundFileError(10, TdbFormat(u"Cannot create file %s.", {FFileName}));
  const bool ok = os.FileWrite(h, 0, b.data(), static_cast<int32_t>(b.size())) ==
                  static_cast<int32_t>(b.size());
  os.CloseFile(h);
  if (!ok) throw EdwCompoundFileError(10, TdbFormat(u"Cannot create file %s.", {FFileName}));
}

void TdwCompoundFileIntf::SetSharedAccess(bool Value) {
  if (IsOpen()) throw EInOutError(u"Compound file is already open.");
  FSharedAccess = Value;
}

// With shared access, users of the same file name and read-only flag share one impl, each as a
// client with its own lock counts; otherwise each user opens its own.
void TdwCompoundFileIntf::Open() {
  if (IsOpen()) return;
  SharedContainers& s = Shared();
  std::lock_guard<std::mutex> g(s.Mutex);
  if (FSharedAccess)
    for (TdwCompoundFileImpl* impl : s.List)
      if (impl->FFileName == FFileName && impl->FReadOnly == FReadOnly) {
        FCompoundFileImpl = impl;
        FClientHdl = impl->AddClient();
        return;
      }
  auto impl = std::make_unique<TdwCompoundFileImpl>(FFileName, FReadOnly, FExclusive);
  impl->Open();
  FCompoundFileImpl = impl.release();
  if (FSharedAccess) s.List.push_back(FCompoundFileImpl);
  FClientHdl = FCompoundFileImpl->AddClient();
}

void TdwCompoundFileIntf::Close() {
  if (!IsOpen()) return;
  // Handles close first; only the last client closes and deletes the impl.
  for (size_t i = 0; i < FFileHandles.size(); ++i)
    if (FFileHandles[i] != nullptr) CloseFile(static_cast<int32_t>(i) + 32);
  FFileHandles.clear();
  SharedContainers& s = Shared();
  std::lock_guard<std::mutex> g(s.Mutex);
  TdwCompoundFileImpl* impl = FCompoundFileImpl;
  FCompoundFileImpl = nullptr;
  impl->RemoveClient(FClientHdl);
  FClientHdl = -1;
  if (impl->FClients > 0) return;
  s.List.erase(std::remove(s.List.begin(), s.List.end(), impl), s.List.end());
  std::unique_ptr<TdwCompoundFileImpl> owned(impl);
  owned->Close();
}

// Reading the error resets it.
int32_t TdwCompoundFileIntf::GetLastError() {
  const int32_t e = FLastError;
  FLastError = 0;
  return e;
}

void TdwCompoundFileIntf::CheckOpen(bool ForWriting) {
  if (!IsOpen()) throw EInOutError(TdbFormat(u"Compound file \"%s\" not open.", {FFileName}));
  if (ForWriting && FReadOnly)
    throw EInOutError(TdbFormat(u"Compound file \"%s\" not open for writing.", {FFileName}));
}

bool TdwCompoundFileIntf::HasOpenFiles() {
  if (!IsOpen()) return false;
  std::lock_guard<std::recursive_mutex> g(FCompoundFileImpl->FCriticalSection);
  return FCompoundFileImpl->HasOpenFiles();
}

bool TdwCompoundFileIntf::BeginRead() {
  CheckOpen(false);
  return FCompoundFileImpl->BeginRead(FClientHdl);
}
bool TdwCompoundFileIntf::BeginWrite() {
  CheckOpen(true);
  return FCompoundFileImpl->BeginWrite(FClientHdl);
}
void TdwCompoundFileIntf::EndRead() {
  CheckOpen(false);
  FCompoundFileImpl->EndRead(FClientHdl);
}
void TdwCompoundFileIntf::EndWrite() {
  CheckOpen(false);
  FCompoundFileImpl->EndWrite(FClientHdl);
}

// Handles are index + 32; unknown or closed handles give nullptr.
TdwVirtualFile* TdwCompoundFileIntf::FileOf(int32_t Handle) {
  const int64_t i = static_cast<int64_t>(Handle) - 32;
  if (!IsOpen() || i < 0 || i >= static_cast<int64_t>(FFileHandles.size())) return nullptr;
  return FFileHandles[static_cast<size_t>(i)];
}

// An unshared open fails with 32 while any handle holds the file, and any open fails while an
// unshared handle holds it; the lowest free handle is reused.
int32_t TdwCompoundFileIntf::AddHandle(TdwVirtualFile* File, bool Unshared) {
  if (File->FRefCount > 0 && (File->FUnshared || Unshared)) return Fail(32), -1;
  File->FUnshared = Unshared;
  ++File->FRefCount;
  for (size_t i = 0; i < FFileHandles.size(); ++i)
    if (FFileHandles[i] == nullptr) {
      FFileHandles[i] = File;
      return static_cast<int32_t>(i) + 32;
    }
  FFileHandles.push_back(File);
  // size + 31 equals (size − 1) + 32, the handle of the entry just pushed.
  return static_cast<int32_t>(FFileHandles.size()) + 31;
}

// Runs Body under the client's lock; a refused lock leaves error 32, a
// damaged container error 13, and both give Failed.
template <class R, class F>
R TdwCompoundFileIntf::Locked(bool Write, R Failed, F Body) {
  // Exceptions of other types reach the caller after ClientLock's destructor has ended the lock.
  try {
    ClientLock lock(*FCompoundFileImpl, FClientHdl, Write);
    if (!lock.Held()) {
      FLastError = 32;
      return Failed;
    }
    return Body();
  } catch (const EdwCompoundFileError&) {
    FLastError = kErrDamaged;
    return Failed;
  }
}

// Creates a file or empties an existing one, opened unshared. Fails with 3 when the directory is
// missing, 123 for a wildcard name, 5 when the name is a directory and 32 while it is open. A new
// entry has no tiles.
int32_t TdwCompoundFileIntf::CreateFile(const std::u16string& FilePath) {
  CheckOpen(true);
  std::vector<std::string> parts;
  if (!SplitPath(FilePath, parts) || parts.empty()) return Fail(3), -1;
  return Locked(true, -1, [&] {
    TdwCompoundFileImpl& c = *FCompoundFileImpl;
    TdwVirtualDirectory* dir = c.DirectoryOf(parts, parts.size() - 1);
    if (dir == nullptr) return Fail(3), -1;
    const std::string& name = parts.back();
    if (name[0] == '*') return Fail(123), -1;
    const std::u16string key = KeyOf(parts, parts.size());
    int32_t idx = dir->Find(name);
    TdwVirtualFile* f;
    if (idx >= 0) {
      if (dir->ReadEntry(idx).Attr & 1) return Fail(5), -1;
      f = c.OpenVirtual(dir, idx, false, key);
      if (f->FRefCount > 0) return Fail(32), -1;
      f->SetSize(0);
    } else {
      idx = dir->AddEntry(name, 0, kCompoundNoTile);
      f = c.OpenVirtual(dir, idx, false, key);
    }
    return AddHandle(f, true);
  });
}

int32_t TdwCompoundFileIntf::OpenFile(const std::u16string& FilePath, int32_t Mode) {
  CheckOpen(false);
  std::vector<std::string> parts;
  if (!SplitPath(FilePath, parts) || parts.empty()) return Fail(2), -1;
  return Locked(false, -1, [&] {
    TdwCompoundFileImpl& c = *FCompoundFileImpl;
    TdwVirtualDirectory* dir = c.DirectoryOf(parts, parts.size() - 1);
    if (dir == nullptr) return Fail(3), -1;
    if (parts.back()[0] == '*') return Fail(2), -1;
    const int32_t idx = dir->Find(parts.back());
    if (idx < 0 || (dir->ReadEntry(idx).Attr & 1)) return Fail(2), -1;
    // Only the sharing bits count: 0x00 and 0x10 keep others of the process out.
    const int32_t share = Mode & 0xF0;
    return AddHandle(c.OpenVirtual(dir, idx, false, KeyOf(parts, parts.size())),
                     share == 0x00 || share == kShareExclusive);
  });
}

// Fewer bytes than Count come back at the file's end.
int32_t TdwCompoundFileIntf::FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) {
  TdwVirtualFile* f = FileOf(Handle);
  if (f == nullptr) return Fail(6), -1;
  return Locked(false, -1, [&] { return f->Read(Pos, Data, Count); });
}

int32_t TdwCompoundFileIntf::FileWrite(int32_t Handle, int64_t Pos, const void* Data,
                                       int32_t Count) {
  TdwVirtualFile* f = FileOf(Handle);
  if (f == nullptr) return Fail(6), -1;
  if (FReadOnly) return Fail(5), -1;
  if (Pos < 0 || Count < 0) return Fail(87), -1;
  return Locked(true, -1, [&] {
    f->Write(Pos, Data, Count);
    return Count;
  });
}

// Negative counts and totals past int32 fail before any lock; the slices read on from Pos + done,
// and a short slice ends the loop.
int32_t TdwCompoundFileIntf::FileReadV(int32_t Handle, int64_t Pos, const TdwReadSlice* Slices,
                                       int32_t SliceCount) {
  TdwVirtualFile* f = FileOf(Handle);
  if (f == nullptr) return Fail(6), -1;
  int64_t total = 0;
  for (int32_t i = 0; i < SliceCount; ++i) {
    if (Slices[i].Count < 0) return Fail(87), -1;
    total += Slices[i].Count;
  }
  if (total > INT32_MAX) return Fail(87), -1;
  // One lock for all slices, each read straight into its buffer.
  return Locked(false, -1, [&] {
    int32_t done = 0;
    for (int32_t i = 0; i < SliceCount; ++i) {
      if (Slices[i].Count == 0) continue;
      const int32_t n = f->Read(Pos + done, Slices[i].Data, Slices[i].Count);
      done += n;
      if (n < Slices[i].Count) break;  // the end of the file
    }
    return done;
  });
}

// Each slice is written right after the previous one.
int32_t TdwCompoundFileIntf::FileWriteV(int32_t Handle, int64_t Pos, const TdwWriteSlice* Slices,
                                        int32_t SliceCount) {
  TdwVirtualFile* f = FileOf(Handle);
  if (f == nullptr) return Fail(6), -1;
  if (FReadOnly) return Fail(5), -1;
  int64_t total = 0;
  for (int32_t i = 0; i < SliceCount; ++i) {
    if (Slices[i].Count < 0) return Fail(87), -1;
    total += Slices[i].Count;
  }
  if (Pos < 0 || total > INT32_MAX) return Fail(87), -1;
  // One lock for all slices, each copied once into the tiles.
  return Locked(true, -1, [&] {
    int64_t at = Pos;
    for (int32_t i = 0; i < SliceCount; ++i) {
      f->Write(at, Slices[i].Data, Slices[i].Count);
      at += Slices[i].Count;
    }
    return static_cast<int32_t>(total);
  });
}

// The size includes growth not yet committed.
int64_t TdwCompoundFileIntf::GetFileSize(int32_t Handle) {
  TdwVirtualFile* f = FileOf(Handle);
  if (f == nullptr) throw EInOutError(u"Invalid file handle.", 6);
  ClientLock lock(*FCompoundFileImpl, FClientHdl, false);
  if (!lock.Held()) throw EInOutError(u"Cannot determine file size (32).", 32);
  return f->FSize;
}

void TdwCompoundFileIntf::SetFileSize(int32_t Handle, int64_t Size) {
  TdwVirtualFile* f = FileOf(Handle);
  if (f == nullptr) throw EInOutError(u"Invalid file handle.", 6);
  CheckOpen(true);
  ClientLock lock(*FCompoundFileImpl, FClientHdl, true);
  if (!lock.Held()) throw EInOutError(u"Cannot set end of of file", 32);
  f->SetSize(Size);
}

// Commits every object of the container, not only this file, then flushes the OS file; read-only
// containers return true at once.
bool TdwCompoundFileIntf::FlushFile(int32_t Handle) {
  if (FileOf(Handle) == nullptr) return Fail(6);
  if (FReadOnly) return true;
  return Locked(true, false, [&] {
    FCompoundFileImpl->CommitAll();
    return FCompoundFileImpl->FOS.FlushFile(FCompoundFileImpl->FHandle);
  });
}

bool TdwCompoundFileIntf::EndOfFile(int32_t Handle, int64_t Pos) {
  return Pos >= GetFileSize(Handle);
}

// The handle number is free for AddHandle at once; the mutex is taken directly, without a client
// lock.
void TdwCompoundFileIntf::CloseFile(int32_t Handle) {
  TdwVirtualFile* f = FileOf(Handle);
  if (f == nullptr) return;
  FFileHandles[static_cast<size_t>(Handle - 32)] = nullptr;
  std::lock_guard<std::recursive_mutex> g(FCompoundFileImpl->FCriticalSection);
  // A file with changes stays until the writer's lock goes and commits it.
  f->FUnshared = false;  // only the one handle can hold it unshared
  if (--f->FRefCount == 0 && !f->HasChanges()) FCompoundFileImpl->DropVirtual(f);
}

// The byte range is ignored: any request becomes a client lock on the whole container, 1 when
// taken and 0 when refused, held until UnlockFile.
int32_t TdwCompoundFileIntf::LockFile(int32_t, int64_t, int64_t, bool WriteLock) {
  CheckOpen(WriteLock);
  return (WriteLock ? FCompoundFileImpl->BeginWrite(FClientHdl)
                    : FCompoundFileImpl->BeginRead(FClientHdl))
             ? 1
             : 0;
}

int32_t TdwCompoundFileIntf::UnlockFile(int32_t, int64_t, int64_t, bool WriteLock) {
  CheckOpen(false);
  if (WriteLock)
    FCompoundFileImpl->EndWrite(FClientHdl);
  else
    FCompoundFileImpl->EndRead(FClientHdl);
  return 1;
}

// 183 means the name already exists.
bool TdwCompoundFileIntf::CreateDir(const std::u16string& DirPath) {
  CheckOpen(true);
  std::vector<std::string> parts;
  if (!SplitPath(DirPath, parts)) return Fail(3);
  if (parts.empty()) return Fail(183);
  return Locked(true, false, [&] {
    TdwVirtualDirectory* dir = FCompoundFileImpl->DirectoryOf(parts, parts.size() - 1);
    if (dir == nullptr) return Fail(3);
    if (parts.back()[0] == '*') return Fail(123);
    if (dir->Find(parts.back()) >= 0) return Fail(183);
    dir->AddEntry(parts.back(), 1, kCompoundNoTile);
    return true;
  });
}

// Creates each missing level in turn and stops at the first failure; a path naming only the root
// returns true.
bool TdwCompoundFileIntf::ForcePath(const std::u16string& DirPath) {
  CheckOpen(true);
  std::vector<std::string> parts;
  if (!SplitPath(DirPath, parts)) return Fail(3);
  std::u16string path;
  for (const std::string& p : parts) {
    path += u"\\" + AnsiToWide(p);
    if (!DirectoryExists(path) && !CreateDir(path)) return false;
  }
  return true;
}

bool TdwCompoundFileIntf::RemoveDir(const std::u16string& DirPath) {
  CheckOpen(true);
  std::vector<std::string> parts;
  if (!SplitPath(DirPath, parts)) return Fail(3);
  if (parts.empty()) return Fail(2);
  return Locked(true, false, [&] {
    TdwCompoundFileImpl& c = *FCompoundFileImpl;
    TdwVirtualDirectory* parent = c.DirectoryOf(parts, parts.size() - 1);
    if (parent == nullptr) return Fail(3);
    TdwVirtualDirectory* dir = c.DirectoryOf(parts, parts.size());
    if (dir == nullptr) return Fail(2);
    // Find("*") matches any named entry, so only an empty directory goes.
    if (dir->Find("*") >= 0) return Fail(2);
    const std::u16string prefix = dir->FKey + u"\\";
    for (size_t i = 2; i < c.FVirtualFiles.size(); ++i)
      if (c.FVirtualFiles[i]->FKey.starts_with(prefix) && c.FVirtualFiles[i]->FRefCount > 0)
        return Fail(32);
    const int32_t idx = dir->FDirIndex;
    // Gives the directory's tiles back and commits.
    dir->SetSize(0);
    // The entry goes; stale objects below it (cleared entries) go with it.
    for (size_t i = c.FVirtualFiles.size(); i-- > 2;)
      if (c.FVirtualFiles[i]->FKey.starts_with(prefix)) c.DropVirtual(c.FVirtualFiles[i].get());
    c.DropVirtual(dir);
    parent->ClearEntry(idx);
    return true;
  });
}

// Frees the tiles, drops the object and clears the entry, then commits the directory, root and
// master so the entry and free list reach the disk together.
bool TdwCompoundFileIntf::DeleteFile(const std::u16string& FileName) {
  CheckOpen(true);
  std::vector<std::string> parts;
  if (!SplitPath(FileName, parts) || parts.empty()) return Fail(2);
  return Locked(true, false, [&] {
    TdwCompoundFileImpl& c = *FCompoundFileImpl;
    TdwVirtualDirectory* dir = c.DirectoryOf(parts, parts.size() - 1);
    if (dir == nullptr) return Fail(3);
    if (parts.back()[0] == '*') return Fail(2);
    const int32_t idx = dir->Find(parts.back());
    if (idx < 0 || (dir->ReadEntry(idx).Attr & 1)) return Fail(2);
    TdwVirtualFile* f = c.OpenVirtual(dir, idx, false, KeyOf(parts, parts.size()));
    if (f->FRefCount > 0) return Fail(32);
    f->SetSize(0);
    c.DropVirtual(f);
    dir->ClearEntry(idx);
    dir->Commit();
    c.FRootDir->Commit();
    c.FMasterFile->Commit();
    return true;
  });
}

bool TdwCompoundFileIntf::RenameFile(const std::u16string& OldName, const std::u16string& NewName) {
  CheckOpen(true);
  std::vector<std::string> from, to;
  if (!SplitPath(OldName, from) || !SplitPath(NewName, to) || from.empty() || to.empty())
    return Fail(2);
  // Only within one directory: the parents' keys must match, else error 1.
  if (from.size() != to.size() || KeyOf(from, from.size() - 1) != KeyOf(to, to.size() - 1))
    return Fail(1);
  return Locked(true, false, [&] {
    TdwCompoundFileImpl& c = *FCompoundFileImpl;
    TdwVirtualDirectory* dir = c.DirectoryOf(from, from.size() - 1);
    if (dir == nullptr) return Fail(3);
    if (from.back()[0] == '*' || to.back()[0] == '*') return Fail(2);
    const int32_t idx = dir->Find(from.back());
    if (idx < 0) return Fail(2);
    // The open object's key no longer fits the new name, so it is committed and dropped.
    if (TdwVirtualFile* f = c.FindOpen(KeyOf(from, from.size()))) {
      if (f->FRefCount > 0) return Fail(32);
      f->Commit();
      c.DropVirtual(f);
    }
    TdwVirtualDirectory::Entry e = dir->ReadEntry(idx);
    e.Name = to.back().substr(0, kCompoundMaxName);
    dir->WriteEntry(idx, e);
    return true;
  });
}

// A name with no separator becomes root-relative: "a.db" gives "\a.db".
std::u16string TdwCompoundFileIntf::ExpandFileName(const std::u16string& FileName) {
  for (char16_t ch : FileName)
    if (IsSep(ch)) return FileName;
  return u"\\" + FileName;
}

TdwFileKey TdwCompoundFileIntf::FileKey(const std::u16string& FileName, int32_t) {
  // Inner files of two containers may share names: the container is part of the key.
  std::vector<std::string> parts;
  SplitPath(FileName, parts);
  TdwFileKey k;
  // "\DIR\A.DB" in container "x.cf" gives "x.cf::\DIR\A.DB".
  k.Name = FFileName + u"::" + KeyOf(parts, parts.size());
  return k;
}

// The root itself is found only when directories are asked for. Otherwise the state keeps the
// directory's key, empty for the root, rather than a pointer, because the object may be dropped
// between calls; F.DirIndex holds the last entry matched.
bool TdwCompoundFileIntf::FindFirstFile(const std::u16string& Path, int32_t Attr,
                                        TdwFindFileRec& F) {
  CheckOpen(false);
  F.VirtDir.reset();
  std::vector<std::string> parts;
  if (!SplitPath(Path, parts)) return Fail(3);
  return Locked(false, false, [&] {
    TdwCompoundFileImpl& c = *FCompoundFileImpl;
    if (parts.empty()) {
      if ((Attr & kFaDirectory) == 0) return Fail(2);
      F.Name = u"\\";
      F.Attr = kFaDirectory;
      F.Time = 0;
      F.Size = c.FRootDir->FSize;
      F.PathPattern = Path;
      return true;
    }
    TdwVirtualDirectory* dir = c.DirectoryOf(parts, parts.size() - 1);
    if (dir == nullptr) return Fail(3);
    auto st = std::make_shared<FindState>();
    st->DirKey = dir == c.FRootDir ? u"" : dir->FKey;
    st->Pattern = parts.back();
    st->Attr = Attr;
    F.VirtDir = st;
    F.DirIndex = -1;
    F.PathPattern = Path;
    F.ExcludeAttr = (Attr & kFaDirectory) ? 0 : kFaDirectory;
    if (FindNextFile(F)) return true;
    F.VirtDir.reset();
    return Fail(2);
  });
}

// Continues after F.DirIndex and skips directories unless kFaDirectory was asked for; error 18
// when nothing is left or the directory object is gone.
bool TdwCompoundFileIntf::FindNextFile(TdwFindFileRec& F) {
  auto* st = static_cast<FindState*>(F.VirtDir.get());
  if (st == nullptr || !IsOpen()) return Fail(18);
  return Locked(false, false, [&] {
    TdwCompoundFileImpl& c = *FCompoundFileImpl;
    TdwVirtualDirectory* dir = st->DirKey.empty()
                                   ? c.FRootDir
                                   : dynamic_cast<TdwVirtualDirectory*>(c.FindOpen(st->DirKey));
    if (dir == nullptr) return Fail(18);
    for (int32_t i = dir->Find(st->Pattern, F.DirIndex + 1); i >= 0;
         i = dir->Find(st->Pattern, i + 1)) {
      const TdwVirtualDirectory::Entry e = dir->ReadEntry(i);
      F.DirIndex = i;
      const bool isDir = (e.Attr & 1) != 0;
      if (isDir && (st->Attr & kFaDirectory) == 0) continue;
      F.Name = AnsiToWide(e.Name);
      F.Attr = isDir ? kFaDirectory : 0;
      F.Size = e.Size;
      F.Time = PackDateTime(e.Changed);
      return true;
    }
    return Fail(18);
  });
}

void TdwCompoundFileIntf::FindFileClose(TdwFindFileRec& F) { F.VirtDir.reset(); }

// ---------------------------------------------------------------------------
// Export, check, compress, inspection

void TdwCompoundFileIntf::ExportFile(const std::u16string& FilePath, const std::u16string& Target) {
  // The outer read lock holds the file steady across the nested locked calls, which the recursive
  // mutex lets nest; chunks of T bytes go to the same offsets in Target.
  CheckOpen(false);
  ClientLock lock(*FCompoundFileImpl, FClientHdl, false);
  if (!lock.Held()) throw EInOutError(u"Sharing violation in export", 32);
  const int32_t h = OpenFile(FilePath, kOpenRead);
  if (h < 0) throw EInOutError(TdbFormat(u"File %s not found.", {FilePath}), 2);
  TdwOSFileSystem os;
  const int32_t out = os.CreateFile(Target);
  if (out < 0) {
    CloseFile(h);
    throw EdwCompoundFileError(10, TdbFormat(u"Cannot create file %s.", {Target}));
  }
  std::vector<uint8_t> buf(T);
  bool ok = true;
  const int64_t size = GetFileSize(h);
  for (int64_t pos = 0; pos < size && ok;) {
    const int32_t n = FileRead(h, pos, buf.data(), T);
    ok = n > 0 && os.FileWrite(out, pos, buf.data(), n) == n;
    pos += n;
  }
  os.CloseFile(out);
  CloseFile(h);
  if (!ok) throw EInOutError(TdbFormat(u"Cannot write file %s.", {Target}), 29);
}

// Lists matching files first, then exports each to DirName + name with no separator added; error 3
// means the directory is missing, while no match exports nothing.
void TdwCompoundFileIntf::ExportFiles(const std::u16string& Mask, const std::u16string& DirName,
                                      bool) {
  CheckOpen(false);
  std::vector<std::string> parts;
  if (!SplitPath(Mask, parts) || parts.empty())
    throw EInOutError(TdbFormat(u"Directory \"%s\" not found.", {Mask}), 3);
  std::u16string dirPath;
  for (size_t i = 0; i + 1 < parts.size(); ++i) dirPath += u"\\" + AnsiToWide(parts[i]);
  std::vector<std::u16string> names;
  TdwFindFileRec f;
  if (FindFirstFile(Mask, 0, f)) {
    do names.push_back(f.Name);
    while (FindNextFile(f));
    FindFileClose(f);
  } else if (GetLastError() == 3) {
    throw EInOutError(TdbFormat(u"Directory \"%s\" not found.", {dirPath}), 3);
  }
  for (const auto& n : names) ExportFile(dirPath + u"\\" + n, DirName + n);
}

// Opens an impl of its own, read-only and exclusive, and counts defects, passing each to the
// handler. It reads every link, labels each chain start with a path and expected size (table,
// root, free list, every directory entry), walks each chain marking owners, then reports chains
// starting inside others and tiles nobody owns.
int32_t TdwCompoundFileIntf::PerformCheck(const TdwCompoundDefectHandler& OnCompoundFileDefect) {
  if (IsOpen())
    throw EInOutError(
        TdbFormat(u"Compound file %s must not be open in order to perform check.", {FFileName}));
  int32_t defects = 0;
  auto report = [&](const std::u16string& Path, const std::u16string& Msg) {
    ++defects;
    if (OnCompoundFileDefect) OnCompoundFileDefect(Path, Msg);
  };
  TdwCompoundFileImpl c(FFileName, true, true);
  c.Open();
  const int16_t client = c.AddClient();
  if (!c.BeginRead(client)) {
    c.Close();
    throw EdwCompoundFileError(6, TdbFormat(u"Cannot lock file %s.", {FFileName}));
  }
  try {
    TdwMasterFile& m = *c.FMasterFile;
    const int32_t count = m.TileCount();
    std::vector<int32_t> fat(static_cast<size_t>(count), kCompoundNoTile);
    try {
      for (int32_t t = 0; t < count; ++t) fat[static_cast<size_t>(t)] = m.Next(t);
    } catch (const EdwCompoundFileError& e) {
      report(u"<FAT>", e.Message());
    }
    struct Label {
      std::u16string Path;
      int64_t Size;  // -1: no size to compare
    };
    std::map<int32_t, Label> labels;
    // The table's expected size: header plus 4 bytes per tile.
    labels[0] = {u"<FAT>", kCompoundHeaderSize + 4LL * count};
    labels[1] = {u"\\", m.HeaderField(16)};
    const int32_t freeHead = m.HeaderField(20);
    if (freeHead >= 0 && freeHead < count)
      labels[freeHead] = {u"<Free list>", -1};
    else if (freeHead >= count)
      report(u"<Free list>", u"Free list starts past the end.");

    // The directory tree; a directory met twice is not walked again.
    std::vector<bool> walked(static_cast<size_t>(count), false);
    std::function<void(TdwVirtualDirectory&, const std::u16string&, int)> walk =
        [&](TdwVirtualDirectory& dir, const std::u16string& path, int depth) {
          const int32_t n = dir.EntryCount();
          for (int32_t i = 0; i < n; ++i) {
            const TdwVirtualDirectory::Entry e = dir.ReadEntry(i);
            if (e.Name.empty()) continue;
            const std::u16string p = path + u"\\" + AnsiToWide(e.Name);
            if (e.FirstTile >= count) {
              report(p, TdbFormat(u"Start tile %d lies past the end.", {e.FirstTile}));
              continue;
            }
            if (e.FirstTile < 0) {
              if (e.Size != 0)
                report(p, TdbFormat(u"File size is different for directory (%d) and FAT (%d).",
                                    {e.Size, 0}));
              continue;
            }
            if (labels.count(e.FirstTile)) {
              report(p, u"Two directory entries use the same start page.");
              continue;
            }
            labels[e.FirstTile] = {p, e.Size};
            // The walked flag and the depth limit of 64 stop a directory tree that loops.
            if ((e.Attr & 1) && !walked[static_cast<size_t>(e.FirstTile)] && depth < 64) {
              walked[static_cast<size_t>(e.FirstTile)] = true;
              if (e.Size < 0 || e.Size > static_cast<int64_t>(count) * T) continue;
              // A temporary object, not registered in FVirtualFiles.
              TdwVirtualDirectory sub(c, &dir, i, e.FirstTile, e.Size);
              try {
                walk(sub, p, depth + 1);
              } catch (const EdwCompoundFileError& x) {
                report(p, x.Message());
              }
            }
          }
        };
    try {
      walk(*c.FRootDir, u"", 0);
    } catch (const EdwCompoundFileError& x) {
      report(u"\\", x.Message());
    }

    // For each tile, the last tile found linking to it.
    std::vector<int32_t> pred(static_cast<size_t>(count), -1);
    for (int32_t t = 0; t < count; ++t) {
      const int32_t n = fat[static_cast<size_t>(t)];
      if (n >= 0 && n < count) pred[static_cast<size_t>(n)] = t;
    }
    std::vector<const std::u16string*> owner(static_cast<size_t>(count), nullptr);
    auto walkChain = [&](int32_t Start, const std::u16string& Path, int64_t Size) {
      int32_t prev = -1;
      int64_t tiles = 0;
      for (int32_t t = Start; t >= 0;) {
        if (t >= count) {
          report(Path, TdbFormat(u"Tile link %d lies past the end.", {t}));
          break;
        }
        if (owner[static_cast<size_t>(t)] != nullptr) {
          report(Path, TdbFormat(u"File shares tile %d with file %s.",
                                 {t, *owner[static_cast<size_t>(t)]}));
          break;
        }
        owner[static_cast<size_t>(t)] = &Path;
        // Reached from prev but recorded with another predecessor: two tiles link to it.
        if (prev >= 0 && pred[static_cast<size_t>(t)] != prev)
          report(Path, TdbFormat(u"File shares tile %d with file %s.", {t, Path}));
        ++tiles;
        prev = t;
        t = fat[static_cast<size_t>(t)];
      }
      const int64_t bytes = tiles * T;
      // With 3 tiles the entry's size must lie above 2T and at most 3T; a size of 2T would leave
      // the third tile unused.
      if (Size >= 0 && (Size <= bytes - T || Size > bytes))
        report(Path, TdbFormat(u"File size is different for directory (%d) and FAT (%d).",
                               {Size, bytes}));
    };
    for (const auto& [tile, label] : labels) walkChain(tile, label.Path, label.Size);
    for (const auto& [tile, label] : labels) {
      const int32_t p = pred[static_cast<size_t>(tile)];
      if (p >= 0 && tile != 0)
        report(label.Path, TdbFormat(u"File starts within file %s.",
                                     {owner[static_cast<size_t>(p)] ? *owner[static_cast<size_t>(p)]
                                                                    : std::u16string(u"?")}));
    }
    std::vector<std::u16string> unassigned;
    unassigned.reserve(static_cast<size_t>(count));
    int32_t k = 0;
    for (int pass = 0; pass < 2; ++pass)
      for (int32_t t = 0; t < count; ++t) {
        // First the chains that begin somewhere, then what is left: cycles.
        if (owner[static_cast<size_t>(t)] != nullptr) continue;
        if (pass == 0 && pred[static_cast<size_t>(t)] >= 0) continue;
        unassigned.push_back(TdbFormat(u"<UnassignedFile%d>", {++k}));
        report(unassigned.back(),
               TdbFormat(u"Tile chain starting at tile no %d has no corresponding directory entry.",
                         {t}));
        // Walking the chain marks its tiles, so none is reported twice.
        walkChain(t, unassigned.back(), -1);
      }
  } catch (...) {
    c.EndRead(client);
    c.RemoveClient(client);
    c.Close();
    throw;
  }
  c.EndRead(client);
  c.RemoveClient(client);
  c.Close();
  return defects;
}

namespace {
// "c\data.cf" with ".tmp" gives "c\data.tmp.cf"; a dot before the last separator does not count:
// "a.b\data" gives "a.b\data.tmp".
std::u16string WithInfix(const std::u16string& Name, const std::u16string& Infix) {
  const size_t dot = Name.find_last_of(u'.');
  const size_t sep = Name.find_last_of(u"\\/");
  if (dot == std::u16string::npos || (sep != std::u16string::npos && dot < sep))
    return Name + Infix;
  return Name.substr(0, dot) + Infix + Name.substr(dot);
}
}  // namespace

// Copies everything into a fresh container named with .tmp, renames the original to .bak and the
// copy into place. On every failure the original is reopened with its former sharing settings,
// which reopen restores.
void TdwCompoundFileIntf::Compress() {
  CheckOpen(true);
  if (HasOpenFiles()) throw EInOutError(u"Cannot compress with open files.", 32);
  const std::u16string tmp = WithInfix(FFileName, u".tmp");
  const std::u16string bak = WithInfix(FFileName, u".bak");
  TdwOSFileSystem os;
  // The copy is made from an exclusive open: a user of another process, or
  // another user of this one, would go on working in the old file once it is
  // renamed, and what it wrote there would be lost.
  const bool shared = FSharedAccess, exclusive = FExclusive;
  const auto reopen = [&] {
    FSharedAccess = shared;
    FExclusive = exclusive;
    Open();
  };
  Close();
  FSharedAccess = false;
  FExclusive = true;
  try {
    Open();
  } catch (const Exception&) {
    reopen();
    throw EInOutError(u"Cannot compress with open files.", 32);
  }
  try {
    // The new container is opened unshared and exclusive while it is filled.
    TdwCompoundFileIntf n(tmp, false, true);
    n.SetSharedAccess(false);
    n.NewFile();
    n.Open();
    n.CopyFrom(*this, u"\\", u"\\");
    n.Close();
  } catch (...) {
    os.DeleteFile(tmp);
    Close();
    reopen();
    throw;
  }
  // An older backup goes before the original takes its name.
  os.DeleteFile(bak);
  Close();
  if (!os.RenameFile(FFileName, bak)) {
    os.DeleteFile(tmp);
    reopen();
    throw EdwCompoundFileError(11, TdbFormat(u"Cannot rename compound file \"%s\".", {bak}));
  }
  if (!os.RenameFile(tmp, FFileName)) {
    // The old container comes back under its own name.
    os.RenameFile(bak, FFileName);
    os.DeleteFile(tmp);
    reopen();
    throw EdwCompoundFileError(11, TdbFormat(u"Cannot rename compound file \"%s\".", {FFileName}));
  }
  reopen();
}

// Raw tile bytes; tile 0 comes with its lock area as zeros.
void TdwCompoundFileIntf::GetPageData(int32_t PageNo, std::vector<uint8_t>& Data) {
  CheckOpen(false);
  ClientLock lock(*FCompoundFileImpl, FClientHdl, false);
  if (!lock.Held()) throw EInOutError(u"Sharing violation", 32);
  Data.assign(T, 0);
  FCompoundFileImpl->ReadTile(PageNo, Data.data());
}

// The root answers 1; an open object answers with its current start, uncommitted allocation
// included.
int32_t TdwCompoundFileIntf::GetFirstPageNo(const std::u16string& FilePath) {
  CheckOpen(false);
  std::vector<std::string> parts;
  if (!SplitPath(FilePath, parts)) return -1;
  return Locked(false, -1, [&] {
    TdwCompoundFileImpl& c = *FCompoundFileImpl;
    if (parts.empty()) return 1;
    TdwVirtualDirectory* dir = c.DirectoryOf(parts, parts.size() - 1);
    if (dir == nullptr) return -1;
    const int32_t idx = dir->Find(parts.back());
    if (idx < 0) return -1;
    if (TdwVirtualFile* f = c.FindOpen(KeyOf(parts, parts.size()))) return f->FStartPageNo;
    return dir->ReadEntry(idx).FirstTile;
  });
}

int32_t TdwCompoundFileIntf::GetFreeListPage() {
  CheckOpen(false);
  return Locked(false, -1, [&] { return FCompoundFileImpl->FMasterFile->HeaderField(20); });
}

int32_t TdwCompoundFileIntf::GetSuccessorPage(int32_t PageNo) {
  CheckOpen(false);
  return Locked(false, -1, [&] { return FCompoundFileImpl->FMasterFile->Next(PageNo); });
}

int32_t TdwCompoundFileIntf::GetTileCount() {
  CheckOpen(false);
  return Locked(false, -1, [&] { return FCompoundFileImpl->FMasterFile->TileCount(); });
}

int32_t TdwCompoundFileIntf::GetFreePagesCount() {
  CheckOpen(false);
  return Locked(false, -1, [&] {
    TdwMasterFile& m = *FCompoundFileImpl->FMasterFile;
    const int32_t count = m.TileCount();
    int32_t n = 0;
    // More steps than tiles means a cycle and throws damage, which Locked turns into −1 with error
    // 13.
    for (int32_t t = m.HeaderField(20); t >= 0; t = m.Next(t)) {
      if (t >= count || n >= count) Damaged(u"free list");
      ++n;
    }
    return n;
  });
}

}  // namespace tdb
