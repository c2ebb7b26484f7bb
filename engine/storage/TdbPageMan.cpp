/*
 * Caches the tiles of storage files for every client in the process and maps fixed-size pages onto
 * them. One TTdbPageManager owns the registered file systems, the open storages and the pools of
 * idle tiles. There is one storage per file, shared by each client that opens it and addressed by
 * a 1-based handle; tile memory counts against a limit summed from the clients' shares. A page
 * lives in a group of k tiles, where k = page size / gcd(page size, tile size); a
 * TTdbStoragePageSite binds one page by locking its group's tile, found in the storage's
 * linear-probing hash or read from the file with read-ahead for scans. Writes mark the tile
 * modified and link it into the storage's modified list, which Flush writes in file order while
 * Undo and Invalidate drop tiles. TTdbClientStorage is the per-client front that opens the
 * storage, fixes its page size and hands out sites; nearly every method takes the manager's lock,
 * and a tile's state is also read without it.
 */
#include "engine/storage/TdbPageMan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"

namespace tdb {

namespace {

// Tile hash tables start at this many slots and grow only by doubling, so the slot count stays a
// power of two and slot count - 1 serves as the probe mask.
constexpr size_t kInitialSlots = 64;
// Upper bound in bytes of one read-ahead request; ReadStorageTile divides it by a group's memory
// size to get a count of groups, e.g. 131072 / 8192 = 16.
constexpr int64_t kReadAheadBytes = 128 * 1024;
// Marks a tile modified by a client that has no session handle.
constexpr int32_t kAnonymousClient = 0x7FFFFFFF;

// Widens each char of the decimal text to char16_t; digits and the minus sign are ASCII, so the
// widening is exact.
std::u16string Num(int64_t Value) {
  std::string s = std::to_string(Value);
  return std::u16string(s.begin(), s.end());
}

// Registered file-system names compare without regard to case (ASCII and Latin-1 letters).
char16_t FoldCase(char16_t C) {
  // ASCII lower case maps to upper case by subtracting 32, e.g. u'q' becomes u'Q'.
  if (C >= u'a' && C <= u'z') return static_cast<char16_t>(C - 32);
  // Latin-1 lower-case letters 0xE0..0xFE sit 32 above their capitals; 0xF7 is not a letter and
  // stays as it is, and 0xFF lies outside the range.
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return static_cast<char16_t>(C - 32);
  return C;
}

// Compares lengths first, then the folded characters one by one; every lookup of a registered
// file-system name goes through here, so "Data" and "DATA" name one entry.
bool SameName(const std::u16string& A, const std::u16string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (FoldCase(A[i]) != FoldCase(B[i])) return false;
  return true;
}

// True when data enciphered with New reads back through Existing (a missing
// cipher leaves data as it is, like a cipher that does nothing).
bool CiphersAgree(const TTdbEncryption* New, const TTdbEncryption* Existing) {
  // A 4000-byte block of 1000 little-endian counters 0..999 makes a round trip; every counter must
  // come back. Two null ciphers agree, and a null cipher agrees with a real one only if that
  // cipher leaves the block unchanged.
  uint8_t buf[4000];
  for (uint32_t i = 0; i < 1000; ++i) WriteLE32(buf + 4 * i, i);
  if (New) New->EncryptBlock(buf, sizeof buf);
  if (Existing) Existing->DecryptBlock(buf, sizeof buf);
  for (uint32_t i = 0; i < 1000; ++i)
    if (ReadLE32(buf + 4 * i) != i) return false;
  return true;
}

// Every manager error goes through here, so messages read "context: text", e.g. "Cannot create
// storage x: No file system".
[[noreturn]] void Fail(const std::u16string& Context, const std::u16string& Text) {
  throw ETdbPageManager(Context + u": " + Text);
}

// Rounds up, and a zero or negative dividend gives 0: CeilDiv(10000, 4096) = 3, CeilDiv(-5, 4096)
// = 0.
int64_t CeilDiv(int64_t A, int64_t B) { return A <= 0 ? 0 : (A + B - 1) / B; }

// Page counts are reported as int32; a storage with more pages than INT32_MAX reports INT32_MAX.
int32_t ClampPages(int64_t Pages) {
  return Pages > INT32_MAX ? INT32_MAX : static_cast<int32_t>(Pages);
}

// Combines a share mode with an access mode as OpenFile takes them; UpdateStorageDir uses it to
// reopen with the storage's original flags.
int32_t OpenModeOf(bool ReadOnly, bool Exclusive) {
  return (Exclusive ? kShareExclusive : kShareDenyNone) | (ReadOnly ? kOpenRead : kOpenReadWrite);
}

}  // namespace

// ---------------------------------------------------------------------------
// Geometry

int32_t TdbTilesPerGroup(int32_t PageSize, int32_t TileSize) {
  // Zero is the "unsupported" answer that AfterOpen, NewStorage and SetPageSize turn into an
  // error.
  if (PageSize <= 0 || TileSize <= 0) return 0;
  // lcm(P, T) / T = P / gcd(P, T): 1 when P divides T, P / T when T divides P.
  const int64_t k = PageSize / std::gcd(PageSize, TileSize);
  // A group's memory is k * TileSize bytes, so refusing k above kTdbMaxTilesPerGroup bounds it;
  // e.g. P=6144 and T=4096 give gcd 2048 and k=3, a 12288-byte group.
  if (k > kTdbMaxTilesPerGroup) return 0;
  return static_cast<int32_t>(k);
}

namespace {
// Maps a page to the group of k tiles that holds it: TileNo is the group's first tile and always a
// multiple of k, and TileOffset is the page's byte offset in the group's memory. k is passed in so
// that BindTile can use the storage's stored value instead of a gcd per lookup.
TTdbPageGeometry GeometryOf(int32_t PageNo, int32_t PageSize, int32_t TileSize, int64_t k) {
  const int64_t group = k * TileSize;
  const int64_t pos = static_cast<int64_t>(PageNo) * PageSize;
  TTdbPageGeometry g;
  // A power-of-two group lets shift and mask stand in for division: P=4096, T=512, k=8 give a
  // 4096-byte group, so page 5 (byte 20480) shifts right by 12 to group 5, TileNo 40, offset 0.
  if ((group & (group - 1)) == 0) {
    // Every page lookup comes here; the usual sizes need no division.
    g.TileNo = (pos >> std::countr_zero(static_cast<uint64_t>(group))) * k;
    g.MemorySize = static_cast<int32_t>(group);
    g.TileOffset = static_cast<int32_t>(pos & (group - 1));
    return g;
  }
  // General case: P=6144, T=4096, k=3, a 12288-byte group; page 3 starts at byte 18432, and 18432
  // / 12288 = 1, so TileNo 3 and TileOffset 6144.
  g.TileNo = pos / group * k;
  g.MemorySize = static_cast<int32_t>(group);
  g.TileOffset = static_cast<int32_t>(pos % group);
  return g;
}
}  // namespace

// Public form that derives k from the two sizes on every call.
TTdbPageGeometry TdbPageGeometry(int32_t PageNo, int32_t PageSize, int32_t TileSize) {
  return GeometryOf(PageNo, PageSize, TileSize, TdbTilesPerGroup(PageSize, TileSize));
}

// ---------------------------------------------------------------------------
// Page manager

TTdbPageManager::TTdbPageManager() = default;

// FClosing is set first so that the tile deleter, run while the manager's containers are
// destroyed, does not push records back onto the free list. Open file handles are closed before
// the file systems they belong to.
TTdbPageManager::~TTdbPageManager() {
  FClosing = true;
  for (auto& s : FStorages)
    if (s && s->FFileSystem && TdwFileSystem::IsValidHandle(s->FFileHdl))
      s->FFileSystem->CloseFile(s->FFileHdl);
  for (auto& e : FFileSystems)
    if (e->FFileSystem) e->FFileSystem->Close();
}

TTdbPageManager& TTdbPageManager::Instance() {
  // Never freed: client storages held by other process-wide objects may still
  // close during exit.
  static TTdbPageManager* instance = new TTdbPageManager();
  return *instance;
}

// The client's share, in KiB, is added to the shared limit; a non-positive share adds nothing.
// Clearing FNoRoomUntil lets the next EnsureCacheRoom sweep at once, since the larger limit may
// leave room.
void TTdbPageManager::RegisterClient(int16_t, int32_t CacheSizeKB) {
  std::lock_guard lock(FCriticalSection);
  if (CacheSizeKB > 0) FCacheLimit += static_cast<int64_t>(CacheSizeKB) * 1024;
  FNoRoomUntil = 0;
}

// Mirror of RegisterClient: the share is taken back, the limit never goes below zero, and the
// cache is trimmed at once to the smaller limit.
void TTdbPageManager::UnregisterClient(int16_t, int32_t CacheSizeKB) {
  std::lock_guard lock(FCriticalSection);
  if (CacheSizeKB > 0) FCacheLimit -= static_cast<int64_t>(CacheSizeKB) * 1024;
  if (FCacheLimit < 0) FCacheLimit = 0;
  FNoRoomUntil = 0;
  EnsureCacheRoom();
}

int64_t TTdbPageManager::CacheLimit() {
  std::lock_guard lock(FCriticalSection);
  return FCacheLimit;
}

int64_t TTdbPageManager::CacheSize() {
  std::lock_guard lock(FCriticalSection);
  return FCacheSize;
}

// Counts idle tiles in the pools of every memory size.
int64_t TTdbPageManager::PooledTiles() {
  std::lock_guard lock(FCriticalSection);
  int64_t n = 0;
  for (auto& [size, pool] : FTileCaches) n += static_cast<int64_t>(pool.size());
  return n;
}

// Refuses a null file system or a name already registered under SameName; a refused object is
// destroyed with the parameter when the call returns. Lookups through GetFileSystem then add
// references to the entry.
bool TTdbPageManager::AddFileSystem(const std::u16string& Name,
                                    std::unique_ptr<TdwFileSystem> FileSystem) {
  std::lock_guard lock(FCriticalSection);
  if (!FileSystem) return false;
  for (auto& e : FFileSystems)
    if (SameName(e->FName, Name)) return false;
  auto e = std::make_unique<TTdbFileSystemEntry>();
  e->FName = Name;
  e->FFileSystem = std::move(FileSystem);
  FFileSystems.push_back(std::move(e));
  return true;
}

// Each hit takes a reference that a ReleaseFileSystem call must give back; a miss returns nullptr
// and takes nothing.
TdwFileSystem* TTdbPageManager::GetFileSystem(const std::u16string& Name) {
  std::lock_guard lock(FCriticalSection);
  for (auto& e : FFileSystems)
    if (SameName(e->FName, Name)) {
      ++e->FReferenceCounter;
      return e->FFileSystem.get();
    }
  return nullptr;
}

// Make runs under the manager's lock and only when no entry of that name exists; a null Make or a
// null result registers nothing and returns nullptr. A new entry starts with one reference, held
// by this caller.
TdwFileSystem* TTdbPageManager::GetOrAddFileSystem(
    const std::u16string& Name, const std::function<std::unique_ptr<TdwFileSystem>()>& Make) {
  std::lock_guard lock(FCriticalSection);
  for (auto& e : FFileSystems)
    if (SameName(e->FName, Name)) {
      ++e->FReferenceCounter;
      return e->FFileSystem.get();
    }
  std::unique_ptr<TdwFileSystem> fs = Make ? Make() : nullptr;
  if (!fs) return nullptr;
  auto e = std::make_unique<TTdbFileSystemEntry>();
  e->FName = Name;
  e->FFileSystem = std::move(fs);
  e->FReferenceCounter = 1;
  FFileSystems.push_back(std::move(e));
  return FFileSystems.back()->FFileSystem.get();
}

// Looked up by object, not by name; a pointer that was never registered throws.
void TTdbPageManager::ReleaseFileSystem(TdwFileSystem* FileSystem) {
  std::lock_guard lock(FCriticalSection);
  auto it = std::find_if(FFileSystems.begin(), FFileSystems.end(),
                         [&](auto& e) { return e->FFileSystem.get() == FileSystem; });
  if (it == FFileSystems.end())
    Fail(u"Releasing file system",
         TdbFormat(u"File system \"%s\" not fond",
                   {FileSystem ? FileSystem->BaseDirectory() : std::u16string()}));
  TTdbFileSystemEntry& e = **it;
  // Other holders remain; only the last release can close the file system.
  if (--e.FReferenceCounter > 0) return;
  e.FReferenceCounter = 0;
  // A storage still open on it keeps it alive; freeing it would leave the
  // storage with a dangling file system.
  for (auto& s : FStorages)
    if (s && s->FFileSystem == FileSystem) {
      Log(2, u"File system \"" + e.FName + u"\" released while a storage is open on it");
      return;
    }
  // No storage uses it: it is closed and removed, and removing the entry destroys the object, so
  // the caller's pointer is dead after this.
  e.FFileSystem->Close();
  FFileSystems.erase(it);
}

void TTdbPageManager::SetLog(TTdbPageManagerLog Log) {
  std::lock_guard lock(FCriticalSection);
  FLog = std::move(Log);
}

// Takes no lock; callers such as EnsureCacheRoom already hold the manager's lock when they log.
void TTdbPageManager::Log(int Severity, const std::u16string& Text) {
  if (FLog) FLog(Severity, Text);
}

// Handle errors report the handle's number, e.g. "Accessing storage 7: Storage handle is invalid".
void TTdbPageManager::BadStorageHandle(int32_t StorageHdl) {
  Fail(u"Accessing storage " + Num(StorageHdl), u"Storage handle is invalid");
}

// Closed storages leave null slots in FStorages, so the count skips them instead of using the
// vector's size.
int32_t TTdbPageManager::StorageCount() {
  std::lock_guard lock(FCriticalSection);
  return static_cast<int32_t>(
      std::count_if(FStorages.begin(), FStorages.end(), [](auto& s) { return s != nullptr; }));
}

int32_t TTdbPageManager::StorageRefCount(int32_t StorageHdl) {
  std::lock_guard lock(FCriticalSection);
  return Storage(StorageHdl).FRefCounter;
}

// Returns a 1-based handle (slot index + 1), so 0 never names a storage. A second open of the same
// file shares one TTdbStorage and one cache and only raises its reference count, after checking
// the sharing rules and that both ciphers agree.
int32_t TTdbPageManager::OpenStorage(TdwFileSystem* FileSystem, const std::u16string& FileName,
                                     TdwCryptor* Cryptor, bool Exclusive, bool ReadOnly) {
  std::lock_guard lock(FCriticalSection);
  if (!FileSystem)
    throw ETdbPMStorageAccessDenied(
        TdbFormat(u"Cannot open storage \"%s\": %s", {FileName, u"No file system"}));
  // Names of one file compare as the file system says: on some systems names
  // differing only in case are two files, on others one.
  const TdwFileKey key = FileSystem->FileKey(FileName);
  // Made before the search: a match needs it for CiphersAgree, a new storage keeps it, and
  // otherwise it is discarded when the call returns.
  std::unique_ptr<TTdbEncryption> cipher = Cryptor ? Cryptor->CreateEncryption() : nullptr;

  for (size_t i = 0; i < FStorages.size(); ++i) {
    TTdbStorage* s = FStorages[i].get();
    if (!s || s->FFileSystem != FileSystem || !(s->FKey == key)) continue;
    // Exclusive on either side refuses sharing; read-only and read-write opens may share one
    // storage.
    if (Exclusive || s->FExclusive)
      throw ETdbPMStorageAccessDenied(TdbFormat(
          u"Cannot open storage \"%s\": May not be opened twice if one is exclusive", {FileName}));
    if (!CiphersAgree(cipher.get(), s->FEncryption.get()))
      throw ETdbPMStorageAccessDenied(u"Wrong encryption");
    if (s->FReadOnly && !ReadOnly) {
      // The shared handle was opened for reading only; this client writes.
      const int32_t h = FileSystem->OpenFile(FileName, OpenModeOf(false, false));
      if (!TdwFileSystem::IsValidHandle(h))
        throw ETdbPMStorageAccessDenied(
            TdbFormat(u"Cannot open storage \"%s\": %s",
                      {FileName, FileSystem->GetErrorMessage(FileSystem->GetLastError())}));
      FileSystem->CloseFile(s->FFileHdl);
      s->FFileHdl = h;
      s->FReadOnly = false;
    }
    ++s->FRefCounter;
    return static_cast<int32_t>(i + 1);
  }

  // Existence is checked first so that a missing file reports "not found" rather than an open
  // error.
  if (!FileSystem->FileExists(FileName))
    throw ETdbPMStorageNotFound(TdbFormat(u"Storage \"%s\" not found", {FileName}));
  // The file system's page size is the tile size: the unit of every file offset, read and cipher
  // block in this file. It must fit within one group's limit.
  const int32_t tileSize = FileSystem->GetPageSize();
  if (tileSize <= 0 || tileSize > kTdbMaxTilesPerGroup * kTdbTileSize)
    throw ETdbPMStorageAccessDenied(TdbFormat(u"Cannot open storage \"%s\": %s",
                                              {FileName, u"Unusable tile size " + Num(tileSize)}));
  const int32_t h = FileSystem->OpenFile(FileName, OpenModeOf(ReadOnly, Exclusive));
  if (!TdwFileSystem::IsValidHandle(h))
    throw ETdbPMStorageAccessDenied(
        TdbFormat(u"Cannot open storage \"%s\": %s",
                  {FileName, FileSystem->GetErrorMessage(FileSystem->GetLastError())}));
  int64_t size;
  // A failing size query must not leave the fresh handle open, so the handle is closed before the
  // error goes on.
  try {
    size = FileSystem->GetFileSize(h);
  } catch (const Exception& e) {
    FileSystem->CloseFile(h);
    throw ETdbPMStorageAccessDenied(
        TdbFormat(u"Cannot open storage \"%s\": %s", {FileName, e.Message()}));
  }
  auto s = std::make_unique<TTdbStorage>();
  s->FName = FileName;
  // The key is taken again, now with the open handle; later opens and creates compare against this
  // one.
  s->FKey = FileSystem->FileKey(FileName, h);
  s->FFileSystem = FileSystem;
  s->FReadOnly = ReadOnly;
  s->FExclusive = Exclusive;
  s->FFileHdl = h;
  s->FEncryption = std::move(cipher);
  s->FTileSize = tileSize;
  // The tile count rounds the file size up: a 10000-byte file with 4096-byte tiles has 3 tiles,
  // and FDataBytes keeps the exact 10000.
  s->FTileCount = CeilDiv(size, tileSize);
  s->FDataBytes = size;
  // Power-of-two start for the tile hash; FPageSize is left for AfterOpen to set.
  s->FCachedPages.resize(kInitialSlots);
  s->FRefCounter = 1;
  // A storage opened here always takes a new slot at the end.
  FStorages.push_back(std::move(s));
  return static_cast<int32_t>(FStorages.size());
}

// Creates the file and returns a 1-based handle like OpenStorage; unlike OpenStorage it refuses
// any storage already open on the file and reuses the highest free slot before growing FStorages.
int32_t TTdbPageManager::CreateStorage(TdwFileSystem* FileSystem, const std::u16string& FileName,
                                       TdwCryptor* Cryptor) {
  std::lock_guard lock(FCriticalSection);
  if (!FileSystem) Fail(u"Cannot create storage " + FileName, u"No file system");
  const TdwFileKey key = FileSystem->FileKey(FileName);
  // Creating truncates the file under the clients that have it open.
  for (auto& s : FStorages)
    if (s && s->FFileSystem == FileSystem && s->FKey == key)
      throw ETdbPMStorageAccessDenied(TdbFormat(
          u"Cannot open storage \"%s\": May not be opened twice if one is exclusive", {FileName}));
  const int32_t tileSize = FileSystem->GetPageSize();
  if (tileSize <= 0 || tileSize > kTdbMaxTilesPerGroup * kTdbTileSize)
    Fail(u"Cannot create storage " + FileName, u"Unusable tile size " + Num(tileSize));
  const int32_t h = FileSystem->CreateFile(FileName);
  if (!TdwFileSystem::IsValidHandle(h))
    Fail(u"Cannot create storage " + FileName, u"Error " + Num(FileSystem->GetLastError()));
  auto s = std::make_unique<TTdbStorage>();
  s->FName = FileName;
  s->FKey = FileSystem->FileKey(FileName, h);
  s->FFileSystem = FileSystem;
  s->FFileHdl = h;
  s->FEncryption = Cryptor ? Cryptor->CreateEncryption() : nullptr;
  s->FTileSize = tileSize;
  s->FCachedPages.resize(kInitialSlots);
  s->FRefCounter = 1;
  // Searches from the back for a slot left null by CloseStorage.
  for (size_t i = FStorages.size(); i-- > 0;)
    if (!FStorages[i]) {
      FStorages[i] = std::move(s);
      return static_cast<int32_t>(i + 1);
    }
  FStorages.push_back(std::move(s));
  return static_cast<int32_t>(FStorages.size());
}

// Only the last close releases anything. Every cached tile, modified or not, then goes to the
// pools without being written, so a client that wants its changes kept flushes first. The slot is
// cleared for CreateStorage to reuse.
void TTdbPageManager::CloseStorage(int32_t StorageHdl) {
  std::lock_guard lock(FCriticalSection);
  TTdbStorage& s = Storage(StorageHdl);
  if (--s.FRefCounter > 0) return;
  s.FFirstModifiedPage = nullptr;
  for (auto& slot : s.FCachedPages)
    if (auto& t = slot.Tile) {
      // The whole modified list is abandoned, so each tile's links are cleared directly instead of
      // being unlinked one by one.
      t->FInModifiedList = false;
      t->FNextModified = t->FPrevModified = nullptr;
      PoolTile(std::move(t));
    }
  s.FCachedPages.clear();
  s.FCachedCount = 0;
  TdwFileSystem* fs = s.FFileSystem;
  fs->CloseFile(s.FFileHdl);
  // s refers to freed memory from here on; fs was copied out for the loop below.
  FStorages[StorageHdl - 1].reset();
  // A file system released while this storage was open goes now.
  for (auto it = FFileSystems.begin(); it != FFileSystems.end(); ++it)
    if ((*it)->FFileSystem.get() == fs && (*it)->FReferenceCounter == 0) {
      bool used = false;
      for (auto& o : FStorages) used = used || (o && o->FFileSystem == fs);
      if (!used) {
        (*it)->FFileSystem->Close();
        FFileSystems.erase(it);
      }
      break;
    }
}

// ----- tiles -----

TTdbTilePtr TTdbPageManager::TakeTile(int32_t MemorySize) {
  // A pooled tile of the exact memory size is reused first; its memory is already counted in
  // FCacheSize, so only a fresh allocation adds to it.
  TTdbTilePtr t;
  auto it = FTileCaches.find(MemorySize);
  if (it != FTileCaches.end() && !it->second.empty()) {
    t = std::move(it->second.back());
    it->second.pop_back();
  } else {
    // Records come in blocks of 256 that last as long as the manager; the tile pointer's deleter
    // returns a record to this list instead of deleting it.
    if (FFreeTileRecords.empty()) {
      constexpr size_t kRecordsPerBlock = 256;
      // Capacity covers every record of every block, so the deleter's push_back never has to
      // reallocate.
      FFreeTileRecords.reserve((FTileRecordBlocks.size() + 1) * kRecordsPerBlock);
      auto block = std::make_unique<TTdbStoragePage[]>(kRecordsPerBlock);
      // Pushed in reverse so that the block's first record is the first taken.
      for (size_t i = kRecordsPerBlock; i-- > 0;) FFreeTileRecords.push_back(&block[i]);
      FTileRecordBlocks.push_back(std::move(block));
    }
    t.reset(FFreeTileRecords.back());
    FFreeTileRecords.pop_back();
    t->FPageManager = this;
    // Memory is allocated with kTdbTileAlignment alignment and owned by FMemory; the record keeps
    // its size for pooling and for FCacheSize.
    t->FMemory.reset(new (std::align_val_t(kTdbTileAlignment)) uint8_t[MemorySize]);
    t->FMemorySize = MemorySize;
    FCacheSize += MemorySize;
  }
  // Every taken tile, fresh or pooled, starts clean, unlocked and off the modified list; the
  // caller sets FStorageHdl and FTileNo.
  t->FClientHdl.store(TTdbStoragePage::kClean, std::memory_order_relaxed);
  t->FLocks = 0;
  t->FNextModified = t->FPrevModified = nullptr;
  t->FInModifiedList = false;
  return t;
}

// Frees only the tile's memory; the record belongs to a block and goes back to the free list for
// TakeTile, except while the manager is being destroyed.
void TTdbTileDeleter::operator()(TTdbStoragePage* Tile) const {
  Tile->FMemory.reset();
  TTdbPageManager* pm = Tile->FPageManager;
  // The list has room for every record of every block: this cannot throw.
  if (pm && !pm->FClosing) pm->FFreeTileRecords.push_back(Tile);
}

// The tile keeps its memory, which stays counted in FCacheSize until TrimTilePools frees it;
// FStorageHdl 0 marks it as no storage's. Callers have already taken it out of the hash and the
// modified list.
void TTdbPageManager::PoolTile(TTdbTilePtr Tile) {
  Tile->FStorageHdl = 0;
  FTileCaches[Tile->FMemorySize].push_back(std::move(Tile));
}

namespace {
// Multiplicative hash of the tile number; folding the high bits down spreads consecutive numbers,
// as a scan produces them, over the table before the mask picks a slot.
size_t SlotOf(int64_t TileNo, size_t Mask) {
  uint64_t h = static_cast<uint64_t>(TileNo) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 29)) & Mask;
}
}  // namespace

// Linear probing with a load of at most one half: with 64 slots, the 33rd tile (33 * 2 = 66 > 64)
// first doubles the table to 128. There is no check for a tile of the same number; callers look up
// first.
void TTdbPageManager::InsertIntoHash(TTdbStorage& S, TTdbTilePtr Tile) {
  if (static_cast<size_t>(S.FCachedCount + 1) * 2 > S.FCachedPages.size()) {
    std::vector<TTdbStorage::TTdbTileSlot> grown(
        std::max<size_t>(kInitialSlots, S.FCachedPages.size() * 2));
    // Every position depends on the mask, so every entry is placed again in the doubled table.
    for (auto& slot : S.FCachedPages) {
      if (!slot.Tile) continue;
      size_t i = SlotOf(slot.TileNo, grown.size() - 1);
      while (grown[i].Tile) i = (i + 1) & (grown.size() - 1);
      grown[i] = std::move(slot);
    }
    S.FCachedPages.swap(grown);
  }
  const size_t mask = S.FCachedPages.size() - 1;
  size_t i = SlotOf(Tile->FTileNo, mask);
  while (S.FCachedPages[i].Tile) i = (i + 1) & mask;
  S.FCachedPages[i].TileNo = Tile->FTileNo;
  S.FCachedPages[i].Tile = std::move(Tile);
  ++S.FCachedCount;
}

// Finds the slot by pointer, probing from the home slot of the tile's number; returns null when
// the tile is not in this storage's table. The caller owns the returned tile.
TTdbTilePtr TTdbPageManager::RemoveFromHash(TTdbStorage& S, TTdbStoragePage* Tile) {
  if (S.FCachedPages.empty()) return nullptr;
  const size_t mask = S.FCachedPages.size() - 1;
  size_t i = SlotOf(Tile->FTileNo, mask);
  while (S.FCachedPages[i].Tile && S.FCachedPages[i].Tile.get() != Tile) i = (i + 1) & mask;
  if (!S.FCachedPages[i].Tile) return nullptr;
  TTdbTilePtr t = std::move(S.FCachedPages[i].Tile);
  --S.FCachedCount;
  // Shift later members of the cluster back so that no probe stops early.
  for (size_t j = (i + 1) & mask; S.FCachedPages[j].Tile; j = (j + 1) & mask) {
    const size_t home = SlotOf(S.FCachedPages[j].TileNo, mask);
    // A later entry may stay only if its home lies cyclically in (i, j]; otherwise it moves into
    // the hole. With mask 7 and a hole at 2, an entry at 4 whose home is 1 moves to 2 and the hole
    // moves to 4, while an entry at 3 whose home is 3 stays.
    const bool between = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
    if (!between) {
      S.FCachedPages[i] = std::move(S.FCachedPages[j]);
      i = j;
    }
  }
  // The last hole left by the shifting is the one emptied.
  S.FCachedPages[i].Tile.reset();
  S.FCachedPages[i].TileNo = -1;
  return t;
}

// Drop decides per tile; dropped tiles leave the modified list and go to their pools. The pool is
// looked up again only when the memory size changes, since a storage's tiles mostly share one
// size.
template <typename Pred>
void TTdbPageManager::PoolTilesWhere(TTdbStorage& S, Pred Drop) {
  // One sweep over the slots: a storage's tiles mostly go all at once
  // (invalidate, undo), where removing them one by one would shift the
  // probe sequences again for every tile.
  int64_t dropped = 0;
  int32_t poolSize = -1;
  std::vector<TTdbTilePtr>* pool = nullptr;
  for (auto& slot : S.FCachedPages) {
    if (!slot.Tile || !Drop(*slot.Tile)) continue;
    UnlinkModified(S, *slot.Tile);
    if (slot.Tile->FMemorySize != poolSize) {
      poolSize = slot.Tile->FMemorySize;
      pool = &FTileCaches[poolSize];
    }
    slot.Tile->FStorageHdl = 0;
    pool->push_back(std::move(slot.Tile));
    slot.TileNo = -1;
    ++dropped;
  }
  if (dropped == 0) return;
  // The kept tiles take their places anew: a freed slot would cut the probe
  // sequence of a tile placed behind it short.
  std::vector<TTdbTilePtr> kept;
  for (auto& slot : S.FCachedPages)
    if (slot.Tile) {
      kept.push_back(std::move(slot.Tile));
      slot.TileNo = -1;
    }
  // Counting restarts from zero; the table keeps its size, which already held at least as many
  // tiles, so reinsertion never grows it.
  S.FCachedCount = 0;
  for (auto& t : kept) InsertIntoHash(S, std::move(t));
}

// Pushes at the front, so the list runs from the most recently modified tile; a tile already
// listed keeps its place.
void TTdbPageManager::LinkModified(TTdbStorage& S, TTdbStoragePage& Tile) {
  if (Tile.FInModifiedList) return;
  Tile.FPrevModified = nullptr;
  Tile.FNextModified = S.FFirstModifiedPage;
  if (S.FFirstModifiedPage) S.FFirstModifiedPage->FPrevModified = &Tile;
  S.FFirstModifiedPage = &Tile;
  Tile.FInModifiedList = true;
}

// Takes tiles that are not listed as well; FInModifiedList tells, since a null FPrevModified also
// marks the head.
void TTdbPageManager::UnlinkModified(TTdbStorage& S, TTdbStoragePage& Tile) {
  if (!Tile.FInModifiedList) return;
  if (Tile.FPrevModified)
    Tile.FPrevModified->FNextModified = Tile.FNextModified;
  else
    S.FFirstModifiedPage = Tile.FNextModified;
  if (Tile.FNextModified) Tile.FNextModified->FPrevModified = Tile.FPrevModified;
  Tile.FNextModified = Tile.FPrevModified = nullptr;
  Tile.FInModifiedList = false;
}

// Returns the valid tile of exactly this number and memory size. Several entries may share a
// number, such as an invalid tile still locked by a site or a group of an old size after a
// page-size change; the probe skips them and goes on to the first empty slot.
TTdbStoragePage* TTdbPageManager::FindTile(TTdbStorage& S, int64_t TileNo, int32_t MemorySize) {
  if (S.FCachedPages.empty()) return nullptr;
  const size_t mask = S.FCachedPages.size() - 1;
  for (size_t i = SlotOf(TileNo, mask); S.FCachedPages[i].Tile; i = (i + 1) & mask) {
    if (S.FCachedPages[i].TileNo != TileNo) continue;
    TTdbStoragePage* t = S.FCachedPages[i].Tile.get();
    if (t->FMemorySize == MemorySize &&
        t->FClientHdl.load(std::memory_order_relaxed) != TTdbStoragePage::kInvalid)
      return t;
  }
  return nullptr;
}

// BytesRead is short at the end of the file and zero past it.
void TTdbPageManager::FinishTileMemory(TTdbStorage& S, uint8_t* Memory, int32_t MemorySize,
                                       int32_t BytesRead) {
  // Beyond the end of the file a tile reads as zeros, never as a former tile's bytes.
  std::memset(Memory + BytesRead, 0, static_cast<size_t>(MemorySize - BytesRead));
  // Decryption works in whole tiles: with 4096-byte tiles and 6000 bytes read into 8192, both
  // blocks are decrypted, and the 2192 zeros in the second come out changed, hence the second
  // memset.
  if (S.FEncryption && BytesRead > 0) {
    for (int32_t off = 0; off < BytesRead; off += S.FTileSize)
      S.FEncryption->DecryptBlock(Memory + off, static_cast<size_t>(S.FTileSize));
    std::memset(Memory + BytesRead, 0, static_cast<size_t>(MemorySize - BytesRead));
  }
}

void TTdbPageManager::ReadTileMemory(TTdbStorage& S, TTdbStoragePage& Tile,
                                     const char16_t* Context) {
  // Tile n starts at byte n * tile size whatever the page size; a group reads all its tiles in one
  // call.
  const int32_t n = S.FFileSystem->FileRead(S.FFileHdl, Tile.FTileNo * S.FTileSize,
                                            Tile.FMemory.get(), Tile.FMemorySize);
  // A short count is the file's end; a negative or oversized one is an error.
  if (n < 0 || n > Tile.FMemorySize) Fail(Context, u"Cannot read tile from storage");
  FinishTileMemory(S, Tile.FMemory.get(), Tile.FMemorySize, n);
}

// Returns the tile for the group of TileCount tiles starting at TileNo, reading it, and perhaps
// following groups, on a miss; Read tells whether a read happened. The tile is not locked here;
// BindTile locks it under the same lock.
TTdbStoragePage* TTdbPageManager::ReadStorageTile(TTdbClientStorage&, int32_t StorageHdl,
                                                  int32_t TileCount, int64_t TileNo, bool& Read,
                                                  int64_t Ahead) {
  TTdbStorage& s = Storage(StorageHdl);
  const int32_t memSize = TileCount * s.FTileSize;
  Read = false;
  if (TTdbStoragePage* t = FindTile(s, TileNo, memSize)) {
    // A hit on the expected next group moves the scan's position on, so a later miss still counts
    // as sequential.
    if (TileNo == s.FNextSequentialTile) s.FNextSequentialTile += TileCount;  // still a scan
    return t;
  }

  // A scan that keeps missing the next tile reads ahead: one request of up to
  // 128 KiB instead of one per tile, within a small share of the cache.
  s.FSequentialRun = TileNo == s.FNextSequentialTile ? s.FSequentialRun + 1 : 0;
  // The run counts consecutive misses each on the group right after the last read: 0 after a jump,
  // 1 for the first follow-on, 2 and up for a scan.
  int64_t groups = 1;
  // E.g. 4096-byte groups and an 8 MiB limit give min(32, 256) = 32 groups.
  const int64_t most = std::min<int64_t>(kReadAheadBytes / memSize, FCacheLimit / 8 / memSize);
  // A caller that says what it will read gets it in one request.
  const int64_t asked =
      std::min<int64_t>(Ahead, std::min<int64_t>(kTdbTransferRunBytes, FCacheLimit / 8) / memSize);
  // Read-ahead beyond what the caller asked starts only from the second follow-on miss, so one
  // stray neighbouring read does not set it off.
  const int64_t want = s.FSequentialRun >= 2 ? std::max(most, asked) : asked;
  if (want > 1) {
    // Stops at the tile count and at the first group already cached, so one contiguous request
    // never replaces a cached group.
    while (groups < want && TileNo + groups * TileCount < s.FTileCount &&
           !FindTile(s, TileNo + groups * TileCount, memSize))
      ++groups;
  }
  std::vector<TTdbTilePtr> tiles;
  if (groups > 1) {
    // Replacement tiles come only from the scan's own passed tiles; if some are found the request
    // shrinks to that many groups, otherwise every group is taken new.
    RecycleScanTiles(s, TileCount, TileNo, groups, tiles);
    // A full cache: read ahead only into reused tiles rather than release the others.
    if (!tiles.empty()) groups = static_cast<int64_t>(tiles.size());
  }
  try {
    for (int64_t g = static_cast<int64_t>(tiles.size()); g < groups; ++g) {
      // Taken tiles stay out of the hash until read, so no sweep can pool them.
      EnsureCacheRoom();
      tiles.push_back(TakeTile(memSize));
      tiles.back()->FStorageHdl = StorageHdl;
      tiles.back()->FTileNo = TileNo + g * TileCount;
    }
    if (groups == 1) {
      ReadTileMemory(s, *tiles[0], u"Loading tile");
    } else {
      // One request straight into the tiles: no copy through a buffer.
      const int32_t len = static_cast<int32_t>(groups * memSize);
      // FReadSlices is a member reused between calls; it relies on the lock the callers hold.
      FReadSlices.resize(static_cast<size_t>(groups));
      for (int64_t g = 0; g < groups; ++g) FReadSlices[g] = {tiles[g]->FMemory.get(), memSize};
      // Advice is given once, when the run first reaches 2, not on every later request.
      if (s.FSequentialRun == 2) s.FFileSystem->AdviseSequential(s.FFileHdl, TileNo * s.FTileSize);
      const int32_t n = s.FFileSystem->FileReadV(s.FFileHdl, TileNo * s.FTileSize,
                                                 FReadSlices.data(), static_cast<int32_t>(groups));
      if (n < 0 || n > len) Fail(u"Loading tile", u"Cannot read tile from storage");
      for (int64_t g = 0; g < groups; ++g) {
        // A short read is spread over the tiles in order: with n = 10000 and 4096-byte groups,
        // three tiles get 4096, 4096 and 1808 bytes, and FinishTileMemory zeros the rest.
        const int32_t got = static_cast<int32_t>(std::clamp<int64_t>(n - g * memSize, 0, memSize));
        FinishTileMemory(s, tiles[g]->FMemory.get(), memSize, got);
      }
    }
  } catch (...) {
    // None of these tiles reached the hash, recycled ones included, so they go straight to the
    // pools.
    for (auto& t : tiles) PoolTile(std::move(t));
    throw;
  }
  // A scan's next miss is expected right after the last group read.
  s.FNextSequentialTile = TileNo + groups * TileCount;
  if (groups > 1) {
    // Numbers of read-ahead tiles are kept oldest first for RecycleScanTiles.
    for (int64_t g = 0; g < groups; ++g) s.FScanTiles.push_back(TileNo + g * TileCount);
    // Only the last two requests' tiles are reused: they are still in the CPU's cache.
    while (static_cast<int64_t>(s.FScanTiles.size()) > 2 * most) s.FScanTiles.pop_front();
  } else if (s.FSequentialRun == 0) {
    // A single read after a jump ends the scan and forgets its tiles.
    s.FScanTiles.clear();
  }
  // The first tile is the one asked for; the raw pointer stays valid while the hash owns it.
  TTdbStoragePage* raw = tiles[0].get();
  for (auto& t : tiles) InsertIntoHash(s, std::move(t));
  Read = true;
  return raw;
}

// Fills Tiles with up to Groups tiles taken from this storage's scan list and numbers them from
// TileNo on. Nothing is taken while the cache plus the new groups stays under the limit.
void TTdbPageManager::RecycleScanTiles(TTdbStorage& S, int32_t TileCount, int64_t TileNo,
                                       int64_t Groups, std::vector<TTdbTilePtr>& Tiles) {
  // While the cache has room a scan keeps its tiles; once it is full the scan
  // reuses the tiles it has passed instead of releasing every idle tile.
  const int32_t memSize = TileCount * S.FTileSize;
  if (FCacheSize + Groups * memSize < FCacheLimit) return;
  while (!S.FScanTiles.empty() && static_cast<int64_t>(Tiles.size()) < Groups) {
    const int64_t no = S.FScanTiles.front();
    // Only tiles the scan has already passed are candidates; the first number at or past TileNo
    // ends the search.
    if (no >= TileNo) break;
    S.FScanTiles.pop_front();
    TTdbStoragePage* t = FindTile(S, no, memSize);
    // Tiles locked by a site, modified, invalid or no longer cached are skipped; their numbers
    // leave the list anyway.
    if (!t || t->FLocks != 0 ||
        t->FClientHdl.load(std::memory_order_relaxed) != TTdbStoragePage::kClean)
      continue;
    TTdbTilePtr own = RemoveFromHash(S, t);
    UnlinkModified(S, *own);
    Tiles.push_back(std::move(own));
  }
  // Recycled tiles keep their old bytes; the read that follows overwrites them and
  // FinishTileMemory zeros any tail.
  for (size_t g = 0; g < Tiles.size(); ++g)
    Tiles[g]->FTileNo = TileNo + static_cast<int64_t>(g) * TileCount;
}

// Returns the cached group when there is one, its contents untouched even with Zero set; otherwise
// a new tile goes into the hash. Zero false leaves pooled bytes in place for a caller that writes
// every byte.
TTdbStoragePage* TTdbPageManager::NewStorageTile(int32_t StorageHdl, int32_t TileCount,
                                                 int64_t TileNo, bool Zero) {
  TTdbStorage& s = Storage(StorageHdl);
  const int32_t memSize = TileCount * s.FTileSize;
  // A tile of this number may still be cached beyond the end (made by another
  // site, or left over from an undo); a second one would split the page.
  TTdbStoragePage* raw = FindTile(s, TileNo, memSize);
  if (!raw) {
    EnsureCacheRoom();
    TTdbTilePtr t = TakeTile(memSize);
    t->FStorageHdl = StorageHdl;
    t->FTileNo = TileNo;
    if (Zero) std::memset(t->FMemory.get(), 0, memSize);
    raw = t.get();
    InsertIntoHash(s, std::move(t));
  }
  return raw;
}

// Reads the same tile number again in place and marks the tile clean, which also clears an invalid
// mark; BindTile does this only when its site is the tile's sole user.
void TTdbPageManager::ReloadTile(TTdbStorage& S, TTdbStoragePage& Tile) {
  ReadTileMemory(S, Tile, u"Reloading tile");
  Tile.FClientHdl.store(TTdbStoragePage::kClean, std::memory_order_release);
}

// Cheap steps come first since this runs for each new tile: pools are trimmed first, and a full
// sweep of the storages runs only once the cache has passed FNoRoomUntil.
void TTdbPageManager::EnsureCacheRoom() {
  if (FCacheSize < FCacheLimit) return;
  TrimTilePools();
  if (FCacheSize < FCacheLimit) return;
  // A sweep walks every tile. While unsaved tiles fill the cache (a long
  // transaction) one per new tile would find nothing each time; the next
  // waits until the cache has grown by a sixteenth of its limit, or until a
  // flush has saved tiles.
  if (FCacheSize < FNoRoomUntil) return;
  ReleaseIdleTiles();
  TrimTilePools();
  if (FCacheSize < FCacheLimit) {
    FNoRoomUntil = 0;
    return;
  }
  // E.g. with a 16 MiB limit and the cache at 20 MiB of unsaved tiles, the next sweep waits until
  // the cache reaches 21 MiB.
  FNoRoomUntil = FCacheSize + FCacheLimit / 16;
  Log(2, TdbFormat(u"Cache size is over limit (%d) but cannot be reduced", {FCacheLimit}));
}

// Frees pooled memory until the cache is under 70% of its limit: with a limit of 1000 it trims
// while the size is 700 or more. Each round halves the largest pool, so a pool of 5 loses 3; it
// stops when the pools are empty.
void TTdbPageManager::TrimTilePools() {
  while (FCacheSize * 10 >= FCacheLimit * 7) {
    std::vector<TTdbTilePtr>* best = nullptr;
    for (auto& [size, pool] : FTileCaches)  // ascending sizes: the smaller wins a tie
      if (!pool.empty() && (!best || pool.size() > best->size())) best = &pool;
    if (!best) return;
    // The most recently pooled half goes, rounded up.
    for (size_t n = (best->size() + 1) / 2; n > 0; --n) {
      // Counted down before pop_back, whose deleter frees the memory and returns the record.
      FCacheSize -= best->back()->FMemorySize;
      best->pop_back();
    }
  }
}

// Sweeps every open storage, pooling unlocked tiles that are clean or invalid, and then counts
// FCacheSize anew from what is left: the tiles storages keep plus the pooled memory. Modified
// tiles and locked tiles stay.
void TTdbPageManager::ReleaseIdleTiles() {
  int64_t size = 0;
  for (auto& sp : FStorages) {
    if (!sp) continue;
    TTdbStorage& s = *sp;
    PoolTilesWhere(s, [&](TTdbStoragePage& t) {
      const int32_t state = t.FClientHdl.load(std::memory_order_relaxed);
      // Unattached invalid tiles go too: nothing can make them valid again.
      if (t.FLocks == 0 && (state == TTdbStoragePage::kClean || state == TTdbStoragePage::kInvalid))
        return true;
      size += t.FMemorySize;
      return false;
    });
    // A tile cleaned since it was linked may still be listed; such entries are unlinked so the
    // list holds only modified tiles. The code takes any state at or below zero as unmodified.
    for (TTdbStoragePage* t = s.FFirstModifiedPage; t;) {
      TTdbStoragePage* next = t->FNextModified;
      if (t->FClientHdl.load(std::memory_order_relaxed) <= 0) UnlinkModified(s, *t);
      t = next;
    }
  }
  // Pooled memory still counts; only TrimTilePools frees it.
  for (auto& [memSize, pool] : FTileCaches) size += static_cast<int64_t>(memSize) * pool.size();
  FCacheSize = size;
}

// Drops the tiles numbered FromTile and up, all of them for 0. Moving the generation tells
// Unchanged callers that what they saw may differ now. A tile locked by a site cannot be pooled
// under it; it is marked invalid so that the site's next bind reads or replaces it.
void TTdbPageManager::DropTiles(TTdbStorage& S, int64_t FromTile, bool OnlyModified) {
  ++S.FGeneration;
  PoolTilesWhere(S, [&](TTdbStoragePage& t) {
    if (t.FTileNo < FromTile) return false;
    // With OnlyModified, clean tiles survive, since their bytes still match the file.
    if (OnlyModified && t.FClientHdl.load(std::memory_order_relaxed) <= 0) return false;
    if (t.FLocks == 0) return true;
    // A site still uses it: it stays until the site rebinds.
    UnlinkModified(S, t);
    t.FClientHdl.store(TTdbStoragePage::kInvalid, std::memory_order_release);
    return false;
  });
}

// Writes every modified tile and marks it clean. Runs of adjacent tiles go out in one write of at
// most kTdbFlushRunBytes bytes when enciphered, kTdbTransferRunBytes when plain.
void TTdbPageManager::WriteModifiedTiles(TTdbStorage& S) {
  const int64_t T = S.FTileSize;
  // Bytes of a tile that go to the file: a group reaching past the tile
  // count (odd page sizes) writes only its part; 0 for none.
  const auto length = [&](const TTdbStoragePage* t) -> int64_t {
    if (t->FClientHdl.load(std::memory_order_acquire) <= 0 || t->FTileNo >= S.FTileCount) return 0;
    // E.g. a storage of 10 tiles of 4096 bytes and a 3-tile group starting at tile 9: min(12288, 1
    // * 4096) = 4096 bytes.
    return std::min<int64_t>(t->FMemorySize, (S.FTileCount - t->FTileNo) * T);
  };
  const auto done = [&](TTdbStoragePage* t) {
    t->FClientHdl.store(TTdbStoragePage::kClean, std::memory_order_release);
    UnlinkModified(S, *t);
  };
  // In file order, so that neighbouring tiles go out in one write: a write
  // call per tile costs more than the gathering.
  FFlushTiles.clear();
  // Pairs of tile number and tile, so the sort compares numbers without reaching into the tiles.
  for (TTdbStoragePage* t = S.FFirstModifiedPage; t; t = t->FNextModified)
    FFlushTiles.emplace_back(t->FTileNo, t);
  // Writing changes the file that ReadPastCache reads directly, so the generation moves.
  if (!FFlushTiles.empty()) ++S.FGeneration;
  // The list is most recently changed first, so a value written front to
  // back lies in it nearly back to front. Sorted by the numbers taken once:
  // comparing through the tiles would reach into memory all over the cache.
  std::reverse(FFlushTiles.begin(), FFlushTiles.end());
  if (!std::is_sorted(FFlushTiles.begin(), FFlushTiles.end()))
    std::sort(FFlushTiles.begin(), FFlushTiles.end());
  const int64_t most = S.FEncryption ? kTdbFlushRunBytes : kTdbTransferRunBytes;
  for (size_t i = 0; i < FFlushTiles.size();) {
    TTdbStoragePage* t = FFlushTiles[i].second;
    int64_t len = length(t);
    if (len == 0) {
      // A listed tile with nothing to write, such as one wholly past the tile count, is marked
      // clean and unlinked without a write.
      done(t);
      ++i;
      continue;
    }
    size_t j = i + 1;
    for (; j < FFlushTiles.size(); ++j) {
      const TTdbStoragePage* prev = FFlushTiles[j - 1].second;
      const TTdbStoragePage* next = FFlushTiles[j].second;
      const int64_t more = length(next);
      // A run goes on only while the previous tile was written whole, the next starts at the tile
      // right after it, and the total stays within the cap; a partial tile always ends a run.
      if (more == 0 || length(prev) != prev->FMemorySize ||
          next->FTileNo != prev->FTileNo + prev->FMemorySize / T || len + more > most)
        break;
      len += more;
    }
    int32_t n;
    if (S.FEncryption) {
      // Enciphered in a copy: sites of other threads may be reading the tiles.
      FCipherBuffer.resize(static_cast<size_t>(len));
      int64_t pos = 0;
      for (size_t k = i; k < j; ++k) {
        // Each tile contributes its written length, kept within the run's remaining bytes.
        const int64_t m = std::min<int64_t>(length(FFlushTiles[k].second), len - pos);
        std::memcpy(FCipherBuffer.data() + pos, FFlushTiles[k].second->FMemory.get(),
                    static_cast<size_t>(m));
        pos += m;
      }
      // Enciphered per tile, as FinishTileMemory deciphers; a short last piece is enciphered at
      // its own length.
      for (int64_t off = 0; off < len; off += T)
        S.FEncryption->EncryptBlock(FCipherBuffer.data() + off,
                                    static_cast<size_t>(std::min<int64_t>(T, len - off)));
      n = S.FFileSystem->FileWrite(S.FFileHdl, t->FTileNo * T, FCipherBuffer.data(),
                                   static_cast<int32_t>(len));
    } else if (j == i + 1) {
      n = S.FFileSystem->FileWrite(S.FFileHdl, t->FTileNo * T, t->FMemory.get(),
                                   static_cast<int32_t>(len));
    } else {
      // Plain neighbours go out straight from their tiles, gathered by the system.
      FWriteSlices.clear();
      for (size_t k = i; k < j; ++k)
        FWriteSlices.push_back({FFlushTiles[k].second->FMemory.get(),
                                static_cast<int32_t>(length(FFlushTiles[k].second))});
      n = S.FFileSystem->FileWriteV(S.FFileHdl, t->FTileNo * T, FWriteSlices.data(),
                                    static_cast<int32_t>(FWriteSlices.size()));
    }
    // A failed write throws with this run's tiles still modified and listed; earlier runs are
    // already clean.
    if (n != len) Fail(u"Saving tile", u"Cannot write tile to storage");
    // FDataBytes grows to the end of what was written; it never shrinks here.
    S.FDataBytes = std::max(S.FDataBytes, t->FTileNo * T + len);
    for (size_t k = i; k < j; ++k) done(FFlushTiles[k].second);
    i = j;
  }
}

// Rebuilds the cached groups for a group size of TilesPerGroup tiles. Only new groups that would
// hold a change are built; the rest are dropped and read again on demand. E.g. with groups of 1
// tile becoming groups of 3, a modified tile 7 yields the new group starting at tile 6.
void TTdbPageManager::RegroupTiles(TTdbStorage& S, int32_t StorageHdl, int32_t TilesPerGroup) {
  const int64_t T = S.FTileSize;
  const int32_t oldK = S.FTilesPerGroup;
  const int32_t oldSize = oldK * S.FTileSize;
  const int32_t newSize = TilesPerGroup * S.FTileSize;
  // The new groups that hold a change, by first tile number.
  std::vector<int64_t> starts;
  for (TTdbStoragePage* t = S.FFirstModifiedPage; t; t = t->FNextModified) {
    if (t->FClientHdl.load(std::memory_order_acquire) <= 0) continue;
    const int64_t end = t->FTileNo + t->FMemorySize / T;
    // A modified old group may span several new groups: with old groups of 4 and new ones of 2, a
    // change in the group at 8 gives new groups 8 and 10.
    for (int64_t g = t->FTileNo / TilesPerGroup * TilesPerGroup; g < end; g += TilesPerGroup)
      starts.push_back(g);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  // Build every new group before anything changes, so that a failed read
  // leaves the storage as it was.
  std::vector<TTdbTilePtr> built;
  std::vector<int32_t> states;
  try {
    for (const int64_t g : starts) {
      EnsureCacheRoom();
      built.push_back(TakeTile(newSize));
      TTdbStoragePage& n = *built.back();
      n.FStorageHdl = StorageHdl;
      n.FTileNo = g;
      // A group starting inside the file is read; keep is how many of its bytes lie within the
      // tile count.
      if (g < S.FTileCount) {
        ReadTileMemory(S, n, u"Loading tile");
        // Tiles beyond the tile count are new to the storage: zeros, not old file bytes.
        const int64_t keep = (S.FTileCount - g) * T;
        if (keep < newSize)
          std::memset(n.FMemory.get() + keep, 0, static_cast<size_t>(newSize - keep));
      } else {
        std::memset(n.FMemory.get(), 0, static_cast<size_t>(newSize));
      }
      // What the cache holds wins over the file: changes, and what was read before.
      int32_t state = TTdbStoragePage::kClean;
      for (int64_t j = g; j < g + TilesPerGroup;) {
        // The old group holding tile j, and where its overlap with the new group ends. E.g. old
        // groups of 3 and a new group of 1 at tile 7: from = 6, to = 8, so tile 7 comes from
        // offset 1 * T in old group 6.
        const int64_t from = j / oldK * oldK;
        const int64_t to = std::min<int64_t>(from + oldK, g + TilesPerGroup);
        if (TTdbStoragePage* o = FindTile(S, from, oldSize)) {
          std::memcpy(n.FMemory.get() + (j - g) * T, o->FMemory.get() + (j - from) * T,
                      static_cast<size_t>((to - j) * T));
          const int32_t st = o->FClientHdl.load(std::memory_order_acquire);
          // A modified old piece makes the new group modified with that piece's client mark; of
          // several, the last copied wins.
          if (st > 0) state = st;
        }
        j = to;
      }
      states.push_back(state);
    }
  } catch (...) {
    for (auto& t : built) PoolTile(std::move(t));
    throw;
  }
  // Only once every group is built: the old groups are dropped (locked ones invalidated), and the
  // new ones, found by number and size, take their places.
  DropTiles(S, 0, false);
  // A site still attached to an old tile of a new group's number finds the new group.
  for (size_t i = 0; i < built.size(); ++i) {
    TTdbStoragePage& n = *built[i];
    n.FClientHdl.store(states[i], std::memory_order_release);
    InsertIntoHash(S, std::move(built[i]));
    if (states[i] > 0) LinkModified(S, n);
  }
  // The scan state counts in groups of the old size, so it starts over.
  S.FNextSequentialTile = -1;
  S.FSequentialRun = 0;
  S.FScanTiles.clear();
}

// The caller holds the manager's lock. When the tile count was set since the last flush, the file
// is first given that length, so tiles cut off are gone before anything is written.
void TTdbPageManager::FlushStorage(int32_t StorageHdl) {
  TTdbStorage& s = Storage(StorageHdl);
  const bool sizeSet = s.FTileCountSet;
  if (!s.FReadOnly && sizeSet) {
    ++s.FGeneration;  // the file's length changes
    try {
      s.FFileSystem->SetFileSize(s.FFileHdl, s.FTileCount * s.FTileSize);
    } catch (const Exception& e) {
      Fail(TdbFormat(u"Cutting storage \"%s\"", {s.FName}), e.Message());
    }
  }
  WriteModifiedTiles(s);
  FNoRoomUntil = 0;  // the saved tiles may go now
  if (!s.FReadOnly && sizeSet) {
    // Pages made beyond the end but never written still belong to the file.
    const int64_t want = s.FTileCount * s.FTileSize;
    int64_t have;
    try {
      have = s.FFileSystem->GetFileSize(s.FFileHdl);
    } catch (const Exception& e) {
      Fail(TdbFormat(u"Saving storage \"%s\"", {s.FName}), e.Message());
    }
    s.FDataBytes = have;
    // Writes a zero tile at the last tile's place when the file lacks at least that whole tile:
    // want 40960 with 4096-byte tiles writes when have is 36864 or less. It is enciphered like
    // every tile so that it reads back as zeros.
    if (have <= want - s.FTileSize) {
      std::vector<uint8_t> tile(static_cast<size_t>(s.FTileSize), 0);
      if (s.FEncryption) s.FEncryption->EncryptBlock(tile.data(), tile.size());
      if (s.FFileSystem->FileWrite(s.FFileHdl, want - s.FTileSize, tile.data(), s.FTileSize) !=
          s.FTileSize)
        Fail(u"Saving tile", u"Cannot write tile to storage");
      s.FDataBytes = want;
    }
  }
  // Later flushes leave the file's length alone until SetPageCount or a created page sets the tile
  // count again.
  s.FTileCountSet = false;
}

namespace {
// Takes the tile count and the data bytes from the file again.
int64_t TileCountOfFile(TTdbStorage& S) {
  // Also refreshes FDataBytes; Fail never returns, so no path ends without a value.
  try {
    S.FDataBytes = S.FFileSystem->GetFileSize(S.FFileHdl);
    return CeilDiv(S.FDataBytes, S.FTileSize);
  } catch (const Exception& e) {
    Fail(TdbFormat(u"Reading the size of storage \"%s\"", {S.FName}), e.Message());
  }
}
}  // namespace

// Discards unsaved changes: modified tiles go, clean ones stay, and the tile count returns to what
// the file holds. The second drop also removes clean tiles that created pages left past the file's
// end.
void TTdbPageManager::UndoStorage(int32_t StorageHdl) {
  TTdbStorage& s = Storage(StorageHdl);
  DropTiles(s, 0, true);
  s.FTileCount = TileCountOfFile(s);
  s.FTileCountSet = false;
  // Tiles made beyond the file's end and never written go, too.
  DropTiles(s, s.FTileCount, false);
}

// Discards every cached tile, clean or not, and takes the size from the file again.
void TTdbPageManager::InvalidateStorage(int32_t StorageHdl) {
  TTdbStorage& s = Storage(StorageHdl);
  DropTiles(s, 0, false);
  s.FTileCount = TileCountOfFile(s);
  s.FTileCountSet = false;
}

// Tests each cached group that overlaps the pages' bytes. E.g. P=4096, T=512, groups of 8 tiles,
// pages 2..4: bytes 8192..20480, groups starting at tiles 16, 24 and 32.
template <typename Pred>
bool TTdbPageManager::AnyCachedGroup(TTdbStorage& S, int32_t PageNo, int32_t PageCount,
                                     Pred Holds) {
  const int64_t T = S.FTileSize;
  const int64_t first = int64_t{PageNo} * S.FPageSize;
  const int64_t end = first + int64_t{PageCount} * S.FPageSize;
  const int64_t groupTiles = S.FTilesPerGroup;
  const int32_t memSize = static_cast<int32_t>(groupTiles * T);
  for (int64_t g = first / T / groupTiles * groupTiles; g * T < end; g += groupTiles)
    if (const TTdbStoragePage* t = FindTile(S, g, memSize); t && Holds(*t)) return true;
  return false;
}

// Tells a caller whose copy of pages dates from Generation whether it still holds: false after any
// generation change or when a cached group over those pages holds unsaved changes. Bad arguments
// also answer false.
bool TTdbPageManager::Unchanged(int32_t StorageHdl, uint64_t Generation, int32_t PageNo,
                                int32_t PageCount) {
  TTdbStorage& s = Storage(StorageHdl);
  if (s.FGeneration != Generation || PageNo < 0 || PageCount < 1 || s.FPageSize <= 0) return false;
  return !AnyCachedGroup(s, PageNo, PageCount, [](const TTdbStoragePage& T) {
    return T.FClientHdl.load(std::memory_order_acquire) > 0;
  });
}

// Reads pages straight from the file into the caller's slices; false means nothing was read and
// the pages must go through page sites. It refuses enciphered storages, whose file holds cipher
// text, requests above kTdbPastCacheBytes or past the tile count, and slices whose sizes do not
// add up to the pages.
bool TTdbPageManager::ReadPastCache(int32_t StorageHdl, int32_t PageNo, int32_t PageCount,
                                    const TdwReadSlice* Slices, int32_t SliceCount) {
  TTdbStorage& s = Storage(StorageHdl);
  if (s.FEncryption || s.FPageSize <= 0 || PageNo < 0 || PageCount < 1) return false;
  const int64_t T = s.FTileSize;
  const int64_t first = int64_t{PageNo} * s.FPageSize;
  const int64_t len = int64_t{PageCount} * s.FPageSize;
  if (len > kTdbPastCacheBytes || first + len > s.FTileCount * T) return false;
  int64_t total = 0;
  for (int32_t i = 0; i < SliceCount; ++i) total += Slices[i].Count;
  if (total != len) return false;
  // A cached tile may hold what the file does not have yet, or what another
  // client of this process is reading: the pages then go through the cache.
  if (AnyCachedGroup(s, PageNo, PageCount, [](const TTdbStoragePage&) { return true; }))
    return false;
  int64_t n = SliceCount == 1
                  ? s.FFileSystem->FileRead(s.FFileHdl, first, Slices[0].Data, Slices[0].Count)
                  : s.FFileSystem->FileReadV(s.FFileHdl, first, Slices, SliceCount);
  if (n < 0 || n > len) Fail(u"Loading tile", u"Cannot read tile from storage");
  // Past the file's end the pages read as zeros, as in a tile.
  for (int32_t i = 0; i < SliceCount; ++i) {
    const int64_t c = Slices[i].Count;
    if (n < c)
      std::memset(static_cast<uint8_t*>(Slices[i].Data) + n, 0, static_cast<size_t>(c - n));
    n = std::max<int64_t>(n - c, 0);
  }
  return true;
}

// Reopens the storage's file handle and takes its key again when the generation moved since the
// last reopen; otherwise does nothing.
void TTdbPageManager::UpdateStorageDir(int32_t StorageHdl) {
  TTdbStorage& s = Storage(StorageHdl);
  if (s.FGeneration == s.FDirGeneration) return;
  const int32_t mode = OpenModeOf(s.FReadOnly, s.FExclusive);
  // Open the new handle first where the old one allows it; an exclusive (or
  // freshly created, unshared) handle must go before the file opens again.
  int32_t h = s.FExclusive ? -1 : s.FFileSystem->OpenFile(s.FName, mode);
  // For a shared handle the new one is already open, so the old closes without a gap; an early
  // open that failed gets one more try after the close.
  s.FFileSystem->CloseFile(s.FFileHdl);
  s.FFileHdl = -1;
  if (!TdwFileSystem::IsValidHandle(h)) h = s.FFileSystem->OpenFile(s.FName, mode);
  // On failure the storage keeps handle -1.
  if (!TdwFileSystem::IsValidHandle(h))
    throw ETdbPMStorageAccessDenied(
        TdbFormat(u"Cannot open storage \"%s\": %s",
                  {s.FName, s.FFileSystem->GetErrorMessage(s.FFileSystem->GetLastError())}));
  s.FFileHdl = h;
  s.FKey = s.FFileSystem->FileKey(s.FName, h);
  s.FDirGeneration = s.FGeneration;
}

// ---------------------------------------------------------------------------
// Client storage

TTdbClientStorage::TTdbClientStorage(TdwFileSystem* FileSystem, std::u16string Name,
                                     int16_t ClientHdl, TdwCryptor* Cryptor)
    : TTdbClientStorage(TTdbPageManager::Instance(), FileSystem, std::move(Name), ClientHdl,
                        Cryptor) {}

// Binds a client to a page manager without touching any file until Open or NewStorage; the other
// constructor uses the process-wide instance.
TTdbClientStorage::TTdbClientStorage(TTdbPageManager& PageManager, TdwFileSystem* FileSystem,
                                     std::u16string Name, int16_t ClientHdl, TdwCryptor* Cryptor)
    : FPageManager(&PageManager),
      FFileSystem(FileSystem),
      FCryptor(Cryptor),
      FPageManClientHdl(ClientHdl),
      FName(std::move(Name)) {}

// Sites may outlive their client: each is detached, marked unbound, unlinked and left without a
// client pointer, so its destructor and later calls find no storage.
TTdbClientStorage::~TTdbClientStorage() {
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor cannot report; the storage's file is closed regardless.
  }
  std::lock_guard lock(FPageManager->FCriticalSection);
  while (FFirstSite) {
    TTdbStoragePageSite* s = FFirstSite;
    s->Detach();
    s->FPageNo = -1;
    s->Unlink();
    s->FClientStorage = nullptr;
  }
}

// Tiles record the modifying client as a positive state; a client without a positive handle uses
// kAnonymousClient, which is positive too.
int32_t TTdbClientStorage::ModifiedState() const {
  return FPageManClientHdl > 0 ? FPageManClientHdl : kAnonymousClient;
}

// Operation is a format with one %s for the storage's name.
void TTdbClientStorage::CheckOpen(const char16_t* Operation) const {
  if (!IsOpen()) Fail(TdbFormat(Operation, {FName}), u"Storage is not open");
}

// Copies the shared storage's sizes into this client. The storage's creator, or its first opener
// when no page size is set yet, decides the page size: its own setting, or the tile size when it
// has none. Later clients adopt that size. Every open client gets a work page for MovePage.
void TTdbClientStorage::AfterOpen(int32_t StorageHdl, bool Created) {
  TTdbStorage& s = FPageManager->Storage(StorageHdl);
  FTileSize = s.FTileSize;
  if (!Created && s.FPageSize != 0) {
    FPageSize = s.FPageSize;
  } else {
    const int32_t p = FPageSize != 0 ? FPageSize : s.FTileSize;
    if (TdbTilesPerGroup(p, s.FTileSize) == 0) {
      // The storage was already opened or created; it is closed again before the failure so that
      // no reference is left behind.
      FPageManager->CloseStorage(StorageHdl);
      Fail(TdbFormat(u"Setting the page size of storage \"%s\"", {FName}),
           TdbFormat(u"Page size %d is not supported", {p}));
    }
    s.FPageSize = p;
    s.FTilesPerGroup = TdbTilesPerGroup(p, s.FTileSize);
    FPageSize = p;
  }
  FTilesPerGroup = TdbTilesPerGroup(FPageSize, FTileSize);
  FStorageHdl = StorageHdl;
  FWorkPage = std::make_unique<TTdbStoragePageSite>(*this);
}

// One storage per client: a second Open without a Close is refused.
void TTdbClientStorage::Open(bool ReadOnly, bool Exclusive) {
  std::lock_guard lock(FPageManager->FCriticalSection);
  if (IsOpen())
    throw ETdbPMStorageAccessDenied(
        TdbFormat(u"Cannot open storage \"%s\": %s", {FName, u"The client has it open already"}));
  const int32_t hdl = FPageManager->OpenStorage(FFileSystem, FName, FCryptor, Exclusive, ReadOnly);
  AfterOpen(hdl, false);
}

void TTdbClientStorage::NewStorage() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  if (IsOpen())
    throw ETdbPMStorageAccessDenied(
        TdbFormat(u"Cannot open storage \"%s\": %s", {FName, u"The client has it open already"}));
  // Refuse an unusable page size before the file is truncated.
  const int32_t tile = FFileSystem ? FFileSystem->GetPageSize() : kTdbTileSize;
  // With no file system the check uses kTdbTileSize; CreateStorage then fails on the missing file
  // system.
  if (FPageSize != 0 && TdbTilesPerGroup(FPageSize, tile) == 0)
    Fail(TdbFormat(u"Setting the page size of storage \"%s\"", {FName}),
         TdbFormat(u"Page size %d is not supported", {FPageSize}));
  const int32_t hdl = FPageManager->CreateStorage(FFileSystem, FName, FCryptor);
  AfterOpen(hdl, true);
}

// Sites stay linked and unbound, so they can be bound again once the client opens a storage.
void TTdbClientStorage::UnbindSites() {
  for (TTdbStoragePageSite* s = FFirstSite; s; s = s->FNextSite) {
    s->Detach();
    s->FPageNo = -1;
  }
}

void TTdbClientStorage::Close() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  if (!IsOpen()) return;
  // The work page goes first, which releases its lock on a tile before the other sites are
  // unbound.
  FWorkPage.reset();
  UnbindSites();
  const int32_t hdl = FStorageHdl;
  // Cleared before CloseStorage, so the client reads as closed even if the close throws.
  FStorageHdl = 0;
  FPageManager->CloseStorage(hdl);
}

// While closed, the size is only checked against the file system's tile size and kept for
// AfterOpen. While open, it changes the shared storage for every client, and cached groups are
// rebuilt when the tiles per group change, e.g. 4096-byte tiles with pages going from 4096 to 8192
// bytes.
void TTdbClientStorage::SetPageSize(int32_t PageSize) {
  std::lock_guard lock(FPageManager->FCriticalSection);
  const int32_t tile =
      IsOpen() ? FTileSize : (FFileSystem ? FFileSystem->GetPageSize() : kTdbTileSize);
  const int32_t k = TdbTilesPerGroup(PageSize, tile);
  if (k == 0)
    Fail(TdbFormat(u"Setting the page size of storage \"%s\"", {FName}),
         TdbFormat(u"Page size %d is not supported", {PageSize}));
  if (!IsOpen()) {
    FPageSize = PageSize;
    return;
  }
  TTdbStorage& s = FPageManager->Storage(FStorageHdl);
  if (k != s.FTilesPerGroup) FPageManager->RegroupTiles(s, FStorageHdl, k);
  if (s.FPageSize != PageSize) ++s.FGeneration;  // page numbers now name other bytes
  s.FPageSize = PageSize;
  s.FTilesPerGroup = k;
  FPageSize = PageSize;
  FTilesPerGroup = k;
}

// Open: the shared storage's page size, which another client may have changed; closed: this
// client's own setting.
int32_t TTdbClientStorage::PageSize() const {
  std::lock_guard lock(FPageManager->FCriticalSection);
  return IsOpen() ? FPageManager->Storage(FStorageHdl).FPageSize : FPageSize;
}

// Sizes the storage in whole tiles: 5 pages of 6144 bytes with 4096-byte tiles are 30720 bytes, 8
// tiles. The file itself changes on the next Flush.
void TTdbClientStorage::SetPageCount(int32_t PageCount) {
  std::lock_guard lock(FPageManager->FCriticalSection);
  CheckOpen(u"Setting the page count of storage \"%s\"");
  TTdbStorage& s = FPageManager->Storage(FStorageHdl);
  const int64_t tiles =
      CeilDiv(static_cast<int64_t>(std::max(PageCount, 0)) * s.FPageSize, s.FTileSize);
  if (tiles == s.FTileCount) return;
  // The work page holds a lock on a tile; releasing it lets that tile be pooled if it is cut off.
  if (FWorkPage) FWorkPage->UnloadPage();
  FPageManager->DropTiles(s, tiles, false);
  // Pages added so are zeros that the next Flush writes; pages cut off are gone.
  s.FDataBytes =
      tiles > s.FTileCount ? tiles * s.FTileSize : std::min(s.FDataBytes, tiles * s.FTileSize);
  s.FTileCount = tiles;
  s.FTileCountSet = true;
}

// Pages covered by the tile count, rounded up and clamped to int32; 0 while closed.
int32_t TTdbClientStorage::PageCount() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  if (!IsOpen()) return 0;
  TTdbStorage& s = FPageManager->Storage(FStorageHdl);
  return ClampPages(CeilDiv(s.FTileCount * s.FTileSize, s.FPageSize));
}

int64_t TTdbClientStorage::Size() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  if (!IsOpen()) return 0;
  TTdbStorage& s = FPageManager->Storage(FStorageHdl);
  return s.FTileCount * s.FTileSize;
}

// Bytes of data in the file or written since, never past the tile count.
int64_t TTdbClientStorage::DataSize() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  if (!IsOpen()) return 0;
  TTdbStorage& s = FPageManager->Storage(FStorageHdl);
  return std::min(s.FDataBytes, s.FTileCount * s.FTileSize);
}

bool TTdbClientStorage::ReadOnly() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  return IsOpen() && FPageManager->Storage(FStorageHdl).FReadOnly;
}

bool TTdbClientStorage::Exclusive() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  return IsOpen() && FPageManager->Storage(FStorageHdl).FExclusive;
}

// If loading throws, the unique_ptr destroys the site, which unlinks it again.
std::unique_ptr<TTdbStoragePageSite> TTdbClientStorage::ReadPage(int32_t PageNo) {
  auto site = std::make_unique<TTdbStoragePageSite>(*this);
  site->LoadPage(PageNo);
  return site;
}

// Like ReadPage but with Create: the page may lie past the end and extends the storage.
std::unique_ptr<TTdbStoragePageSite> TTdbClientStorage::NewPage(int32_t PageNo) {
  auto site = std::make_unique<TTdbStoragePageSite>(*this);
  site->InitPage(PageNo);
  return site;
}

std::unique_ptr<TTdbStoragePageSite> TTdbClientStorage::CreatePageSite() {
  return std::make_unique<TTdbStoragePageSite>(*this);
}

void TTdbClientStorage::Flush() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  CheckOpen(u"Flushing storage \"%s\"");
  FPageManager->FlushStorage(FStorageHdl);
}

void TTdbClientStorage::Undo() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  CheckOpen(u"Undoing storage \"%s\"");
  FPageManager->UndoStorage(FStorageHdl);
}

void TTdbClientStorage::Invalidate() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  CheckOpen(u"Invalidating storage \"%s\"");
  FPageManager->InvalidateStorage(FStorageHdl);
}

// Only this whole-buffer form checks the size here; zero pages or more than kTdbPastCacheBytes
// return false before the manager is asked.
bool TTdbClientStorage::ReadPastCache(int32_t PageNo, int32_t PageCount, void* Buffer) {
  std::lock_guard lock(FPageManager->FCriticalSection);
  CheckOpen(u"Reading storage \"%s\"");
  const int64_t bytes = int64_t{PageCount} * FPageManager->Storage(FStorageHdl).FPageSize;
  if (bytes < 1 || bytes > kTdbPastCacheBytes) return false;
  const TdwReadSlice whole{Buffer, static_cast<int32_t>(bytes)};
  return FPageManager->ReadPastCache(FStorageHdl, PageNo, PageCount, &whole, 1);
}

bool TTdbClientStorage::ReadPastCache(int32_t PageNo, int32_t PageCount, const TdwReadSlice* Slices,
                                      int32_t SliceCount) {
  std::lock_guard lock(FPageManager->FCriticalSection);
  CheckOpen(u"Reading storage \"%s\"");
  return FPageManager->ReadPastCache(FStorageHdl, PageNo, PageCount, Slices, SliceCount);
}

// Answers with what the file system reports about gather reads, without the lock or an open check.
bool TTdbClientStorage::ScattersInOneCall() const { return FFileSystem->ScattersInOneCall(); }

// A caller that keeps this with its copies of pages can later ask Unchanged whether they are still
// current.
uint64_t TTdbClientStorage::Generation() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  CheckOpen(u"Reading storage \"%s\"");
  return FPageManager->Storage(FStorageHdl).FGeneration;
}

bool TTdbClientStorage::Unchanged(uint64_t Generation, int32_t PageNo, int32_t PageCount) {
  std::lock_guard lock(FPageManager->FCriticalSection);
  CheckOpen(u"Reading storage \"%s\"");
  return FPageManager->Unchanged(FStorageHdl, Generation, PageNo, PageCount);
}

void TTdbClientStorage::UpdateDir() {
  std::lock_guard lock(FPageManager->FCriticalSection);
  CheckOpen(u"Updating storage \"%s\"");
  FPageManager->UpdateStorageDir(FStorageHdl);
}

// ---------------------------------------------------------------------------
// Page site

TTdbStoragePageSite::TTdbStoragePageSite(TTdbClientStorage& ClientStorage)
    : FClientStorage(&ClientStorage) {
  // Sites join the head of their client's list under the manager's lock, which Close and the
  // destructor hold while they walk it.
  std::lock_guard lock(ClientStorage.FPageManager->FCriticalSection);
  FNextSite = ClientStorage.FFirstSite;
  if (FNextSite) FNextSite->FPrevSite = this;
  ClientStorage.FFirstSite = this;
}

// A site whose client is gone has no lock to take and nothing to release.
TTdbStoragePageSite::~TTdbStoragePageSite() {
  if (!FClientStorage) return;
  std::lock_guard lock(FClientStorage->FPageManager->FCriticalSection);
  Detach();
  Unlink();
}

// The caller holds the lock; for the head, which has no FPrevSite, the client's head moves on.
void TTdbStoragePageSite::Unlink() {
  if (FPrevSite)
    FPrevSite->FNextSite = FNextSite;
  else if (FClientStorage)
    FClientStorage->FFirstSite = FNextSite;
  if (FNextSite) FNextSite->FPrevSite = FPrevSite;
  FPrevSite = FNextSite = nullptr;
}

// A bound site answers with the size it was bound with; an unbound one asks its client.
int32_t TTdbStoragePageSite::PageSize() const {
  return FStorageTile ? FPageSize : (FClientStorage ? FClientStorage->PageSize() : 0);
}

// Caller holds the page manager's lock.
void TTdbStoragePageSite::Detach() {
  // Releases this site's lock. The last user of a tile that is invalid, or of a group size the
  // storage no longer uses, takes it out of the cache; other tiles stay cached for later binds.
  TTdbStoragePage* t = FStorageTile;
  if (!t) return;
  FStorageTile = nullptr;
  --t->FLocks;
  if (t->FLocks > 0 || !FClientStorage || !FClientStorage->IsOpen()) return;
  TTdbPageManager& pm = *FClientStorage->FPageManager;
  TTdbStorage& s = pm.Storage(FClientStorage->FStorageHdl);
  const int32_t groupSize = s.FTilesPerGroup * s.FTileSize;
  if (t->FClientHdl.load(std::memory_order_relaxed) == TTdbStoragePage::kInvalid ||
      t->FMemorySize != groupSize) {
    pm.UnlinkModified(s, *t);
    if (auto own = pm.RemoveFromHash(s, t)) pm.PoolTile(std::move(own));
  }
}

// Binds the site to the group holding PageNo, reusing, reloading or replacing its current tile,
// and locks the new tile. AheadPages is how many pages the caller is about to read, OverwritePages
// how many it will write whole.
void TTdbStoragePageSite::BindTile(int32_t PageNo, bool Create, bool CheckRange, int64_t AheadPages,
                                   int64_t OverwritePages) {
  TTdbClientStorage* c = FClientStorage;
  if (!c) Fail(TdbFormat(u"Loading page %d", {PageNo}), u"The storage of the page site is gone");
  TTdbPageManager& pm = *c->FPageManager;
  std::lock_guard lock(pm.FCriticalSection);
  if (!c->IsOpen())
    Fail(TdbFormat(u"Loading page %d of storage \"%s\"", {PageNo, c->FName}),
         u"Storage is not open");
  TTdbStorage& s = pm.Storage(c->FStorageHdl);
  // Clients of one storage share its page size, so that all of them see one
  // grouping of tiles.
  c->FPageSize = s.FPageSize;
  c->FTilesPerGroup = s.FTilesPerGroup;
  // The range check then refuses a page at or past the storage's end: with 4096-byte pages and
  // tiles and 10 tiles, page 10 starts at 40960 and fails.
  const TTdbPageGeometry g = GeometryOf(PageNo, s.FPageSize, s.FTileSize, s.FTilesPerGroup);
  // PageNo >= ceil(size / P), without the division.
  if (CheckRange && static_cast<int64_t>(PageNo) * s.FPageSize >= s.FTileCount * s.FTileSize)
    Fail(TdbFormat(u"Loading page %d of storage \"%s\"", {PageNo, c->FName}),
         u"Page no is invalid");

  if (TTdbStoragePage* t = FStorageTile) {
    const bool sameTile = t->FTileNo == g.TileNo && t->FMemorySize == g.MemorySize;
    const bool invalid = t->FClientHdl.load(std::memory_order_relaxed) == TTdbStoragePage::kInvalid;
    // An invalid tile locked only by this site, for a group inside the file with no valid copy
    // cached, is read again in place instead of being released and taken anew.
    if (sameTile && invalid && t->FLocks == 1 && g.TileNo < s.FTileCount &&
        !pm.FindTile(s, g.TileNo, g.MemorySize)) {
      pm.ReloadTile(s, *t);  // only this site uses it: read it again in place
    } else if (!sameTile || invalid) {
      // Any other change of group, or an invalid tile shared with other sites, gives up this
      // site's lock first.
      Detach();
    }
  }
  if (!FStorageTile) {
    TTdbStoragePage* t;
    // Offset 0, the whole group inside the file, and enough pages to overwrite to cover it: e.g.
    // two 4096-byte pages for an 8192-byte group.
    if (g.TileOffset == 0 && g.TileNo + c->FTilesPerGroup <= s.FTileCount &&
        OverwritePages * s.FPageSize >= g.MemorySize) {
      // Every byte of the group is about to be written: reading it first
      // would be wasted.
      t = pm.NewStorageTile(c->FStorageHdl, c->FTilesPerGroup, g.TileNo, false);
    } else if (g.TileNo < s.FTileCount) {
      bool read = false;
      // Groups holding the pages about to be read, this one included.
      const int64_t aheadGroups =
          AheadPages <= 1 ? 1 : CeilDiv(g.TileOffset + AheadPages * s.FPageSize, g.MemorySize);
      // E.g. 8192-byte groups, a page at offset 0 and 4 pages of 4096 bytes ahead: ceil(16384 /
      // 8192) = 2 groups.
      t = pm.ReadStorageTile(*c, c->FStorageHdl, c->FTilesPerGroup, g.TileNo, read, aheadGroups);
      // Counts only reads from the file, not cache hits.
      if (read) ++c->FReadCount;
    } else if (Create) {
      // Past the file's end with Create: a new group from NewStorageTile with its default for
      // Zero.
      t = pm.NewStorageTile(c->FStorageHdl, c->FTilesPerGroup, g.TileNo);
    } else {
      // The site is left unbound before the error.
      FPageNo = -1;
      Fail(TdbFormat(u"Loading page %d of storage \"%s\"", {PageNo, c->FName}),
           u"Page no is invalid");
    }
    // The lock keeps the tile from being pooled or recycled while this site uses it.
    ++t->FLocks;
    FStorageTile = t;
  }
  if (Create) {
    // A created page extends the data to its end and the tile count over it: 6144-byte pages with
    // 4096-byte tiles, page 2 ends at 18432, so 5 tiles. The flag makes the next Flush set the
    // file's length.
    s.FDataBytes = std::max(s.FDataBytes, (static_cast<int64_t>(PageNo) + 1) * s.FPageSize);
    // The storage reaches at least to this page's end, in whole tiles (a page
    // of an odd size may lie in a group that is already cached).
    const int64_t end = CeilDiv((static_cast<int64_t>(PageNo) + 1) * s.FPageSize, s.FTileSize);
    if (end > s.FTileCount) {
      s.FTileCount = end;
      s.FTileCountSet = true;
    }
  }
  // FCreate is kept so that Rebind binds the same way.
  FTileOffset = g.TileOffset;
  FPageSize = s.FPageSize;
  FPageNo = PageNo;
  FCreate = Create;
}

// Binds a page that must already lie inside the storage.
void TTdbStoragePageSite::LoadPage(int32_t PageNo) {
  TTdbClientStorage* c = FClientStorage;
  if (!c) Fail(TdbFormat(u"Loading page %d", {PageNo}), u"The storage of the page site is gone");
  if (PageNo < 0)
    Fail(TdbFormat(u"Loading page %d of storage \"%s\"", {PageNo, c->FName}),
         u"Page no is invalid");
  BindTile(PageNo, false, true);
}

// Binds a page that may be new: no range check, and the storage grows to include it.
void TTdbStoragePageSite::InitPage(int32_t PageNo) {
  TTdbClientStorage* c = FClientStorage;
  if (!c) Fail(TdbFormat(u"Loading page %d", {PageNo}), u"The storage of the page site is gone");
  if (PageNo < 0)
    Fail(TdbFormat(u"Loading page %d of storage \"%s\"", {PageNo, c->FName}),
         u"Page no is invalid");
  BindTile(PageNo, true);
}

// Binds PageNo and returns how many consecutive pages from there lie in the same group's memory,
// at least 1 and at most MaxPages. Reading clips the count to the file; creating extends the
// storage over all of them.
int32_t TTdbStoragePageSite::BindRun(int32_t PageNo, int32_t MaxPages, bool Create,
                                     int64_t WillRead, int64_t Overwrite) {
  TTdbClientStorage* c = FClientStorage;
  if (!c) Fail(TdbFormat(u"Loading page %d", {PageNo}), u"The storage of the page site is gone");
  if (PageNo < 0)
    Fail(TdbFormat(u"Loading page %d of storage \"%s\"", {PageNo, c->FName}),
         u"Page no is invalid");
  TTdbPageManager& pm = *c->FPageManager;
  std::lock_guard lock(pm.FCriticalSection);
  BindTile(PageNo, Create, !Create, Create ? 1 : WillRead, Overwrite);
  TTdbStorage& s = pm.Storage(c->FStorageHdl);
  // A group holds whole pages, so the run ends with the group's memory.
  int64_t count = (FStorageTile->FMemorySize - FTileOffset) / FPageSize;
  // E.g. 32768-byte groups of 4096-byte pages, page 5 at offset 20480: (32768 - 20480) / 4096 = 3
  // pages, then bounded by MaxPages.
  count = std::clamp<int64_t>(count, 1, std::max(MaxPages, 1));
  const int64_t firstByte = static_cast<int64_t>(PageNo) * FPageSize;
  const int64_t fileBytes = s.FTileCount * s.FTileSize;
  if (Create) {
    s.FDataBytes = std::max(s.FDataBytes, (PageNo + count) * FPageSize);
    const int64_t end = CeilDiv((PageNo + count) * FPageSize, s.FTileSize);
    if (end > s.FTileCount) {
      s.FTileCount = end;
      s.FTileCountSet = true;
    }
  } else {
    // A read run ends with the last page that starts inside the file.
    count = std::min<int64_t>(count, CeilDiv(fileBytes - firstByte, FPageSize));
  }
  return static_cast<int32_t>(count);
}

// Releases the tile; the site stays linked to its client for later binds.
void TTdbStoragePageSite::UnloadPage() {
  if (!FClientStorage) return;
  std::lock_guard lock(FClientStorage->FPageManager->FCriticalSection);
  Detach();
  FPageNo = -1;
}

// Copies the bound page's bytes to page PageNo, which may be new, and leaves the site bound there
// with the page marked modified. The work page holds the old page's tile while the site rebinds,
// so the source cannot be pooled before the copy; the old page keeps its bytes.
void TTdbStoragePageSite::MovePage(int32_t PageNo) {
  if (PageNo == FPageNo && FStorageTile) return;
  TTdbClientStorage* c = FClientStorage;
  if (!c || FPageNo < 0) Fail(TdbFormat(u"Moving page %d", {PageNo}), u"Page site is not bound");
  std::lock_guard lock(c->FPageManager->FCriticalSection);
  c->CheckOpen(u"Moving a page of storage \"%s\"");
  TTdbStoragePageSite& work = *c->FWorkPage;
  work.BindTile(FPageNo, true);
  BindTile(PageNo, true);
  std::memcpy(At(0, FPageSize), work.At(0, work.FPageSize),
              static_cast<size_t>(std::min(FPageSize, work.FPageSize)));
  Modify();
}

// Binds the remembered page again in the remembered Create mode, for a site whose tile was
// detached.
TTdbStoragePage* TTdbStoragePageSite::Rebind() {
  if (!FClientStorage || FPageNo < 0)
    Fail(FClientStorage ? TdbFormat(u"Accessing a page of storage \"%s\"", {FClientStorage->FName})
                        : std::u16string(u"Accessing a page"),
         u"Page site is not bound");
  BindTile(FPageNo, FCreate);
  return FStorageTile;
}

// The range end is computed in 64 bits so that a huge Count does not wrap in the message.
void TTdbStoragePageSite::RangeError(int32_t Offset, int32_t Count) const {
  Fail(TdbFormat(u"Accessing page %d of storage \"%s\"",
                 {FPageNo, FClientStorage ? FClientStorage->FName : std::u16string()}),
       TdbFormat(u"Bytes %d..%d lie outside the page",
                 {Offset, static_cast<int64_t>(Offset) + Count}));
}

void TTdbStoragePageSite::TextTooLong() const {
  Fail(TdbFormat(u"Accessing page %d of storage \"%s\"",
                 {FPageNo, FClientStorage ? FClientStorage->FName : std::u16string()}),
       u"Text is longer than 65535 characters");
}

// Layout: a 16-bit little-endian byte count, then the bytes. Offset moves past both, so fields can
// be read one after another.
std::string TTdbStoragePageSite::ReadWPAnsiString(int32_t* Offset) {
  const uint16_t n = ReadLE16(At(*Offset, 2));
  const uint8_t* p = At(*Offset + 2, n);
  *Offset += 2 + n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string TTdbStoragePageSite::ReadWPAnsiString(int32_t Offset) {
  return ReadWPAnsiString(&Offset);
}

// Same layout, with the count in UTF-16 units of 2 little-endian bytes each: "abc" takes 2 + 6 = 8
// bytes.
std::u16string TTdbStoragePageSite::ReadWPWideString(int32_t* Offset) {
  const uint16_t n = ReadLE16(At(*Offset, 2));
  const uint8_t* p = At(*Offset + 2, 2 * n);
  std::u16string s(n, u'\0');
  for (uint16_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(ReadLE16(p + 2 * i));
  *Offset += 2 + 2 * n;
  return s;
}

std::u16string TTdbStoragePageSite::ReadWPWideString(int32_t Offset) {
  return ReadWPWideString(&Offset);
}

// A count of 0 asks only for the address at Offset.
uint8_t* TTdbStoragePageSite::GetAddress(int32_t Offset) { return At(Offset, 0); }

void TTdbStoragePageSite::CopyTo(int32_t OffsetFrom, void* Dest, int32_t OffsetTo, int32_t Count) {
  std::memcpy(static_cast<uint8_t*>(Dest) + OffsetTo, At(OffsetFrom, Count),
              static_cast<size_t>(Count));
}

// Values are stored little-endian, and each write is followed by Modify.
void TTdbStoragePageSite::WriteInt8(int32_t Offset, int8_t Value) {
  *At(Offset, 1) = static_cast<uint8_t>(Value);
  Modify();
}

void TTdbStoragePageSite::WriteInt16(int32_t Offset, int16_t Value) {
  WriteLE16(At(Offset, 2), static_cast<uint16_t>(Value));
  Modify();
}

void TTdbStoragePageSite::WriteInt32(int32_t Offset, int32_t Value) {
  WriteLE32(At(Offset, 4), static_cast<uint32_t>(Value));
  Modify();
}

void TTdbStoragePageSite::WriteInt64(int32_t Offset, int64_t Value) {
  WriteLE64(At(Offset, 8), static_cast<uint64_t>(Value));
  Modify();
}

// The count must fit its 16 bits, so 65535 bytes is the most; count and text are addressed as one
// area before anything is written.
void TTdbStoragePageSite::WriteWPAnsiString(int32_t* Offset, const std::string& Value) {
  if (Value.size() > 0xFFFF) TextTooLong();
  const int32_t n = static_cast<int32_t>(Value.size());
  uint8_t* p = At(*Offset, 2 + n);
  WriteLE16(p, static_cast<uint16_t>(n));
  std::memcpy(p + 2, Value.data(), static_cast<size_t>(n));
  *Offset += 2 + n;
  Modify();
}

void TTdbStoragePageSite::WriteWPAnsiString(int32_t Offset, const std::string& Value) {
  WriteWPAnsiString(&Offset, Value);
}

// As the byte form, with 2 + 2 * n bytes for n units.
void TTdbStoragePageSite::WriteWPWideString(int32_t* Offset, const std::u16string& Value) {
  if (Value.size() > 0xFFFF) TextTooLong();
  const int32_t n = static_cast<int32_t>(Value.size());
  uint8_t* p = At(*Offset, 2 + 2 * n);
  WriteLE16(p, static_cast<uint16_t>(n));
  for (int32_t i = 0; i < n; ++i) WriteLE16(p + 2 + 2 * i, Value[i]);
  *Offset += 2 + 2 * n;
  Modify();
}

void TTdbStoragePageSite::WriteWPWideString(int32_t Offset, const std::u16string& Value) {
  WriteWPWideString(&Offset, Value);
}

void TTdbStoragePageSite::CopyFrom(const void* Source, int32_t OffsetFrom, int32_t OffsetTo,
                                   int32_t Count) {
  std::memcpy(At(OffsetTo, Count), static_cast<const uint8_t*>(Source) + OffsetFrom,
              static_cast<size_t>(Count));
  Modify();
}

void TTdbStoragePageSite::CopyFrom(TTdbStoragePageSite& Source, int32_t OffsetFrom,
                                   int32_t OffsetTo, int32_t Count) {
  const uint8_t* from = Source.At(OffsetFrom, Count);
  // memmove: both sites may be bound to the same page.
  std::memmove(At(OffsetTo, Count), from, static_cast<size_t>(Count));
  Modify();
}

// Overlapping ranges within one page are allowed, hence memmove.
void TTdbStoragePageSite::Copy(int32_t OffsetFrom, int32_t OffsetTo, int32_t Count) {
  const uint8_t* from = At(OffsetFrom, Count);
  std::memmove(At(OffsetTo, Count), from, static_cast<size_t>(Count));
  Modify();
}

// Marks the bound tile modified by this client and links it into the storage's modified list. The
// first test runs without the lock, so repeated writes to a modified tile stay cheap; under the
// lock the state is read again, since it may have changed meanwhile.
void TTdbStoragePageSite::MarkModified() {
  TTdbStoragePage* t = FStorageTile;
  if (!t) t = Rebind();
  if (t->FClientHdl.load(std::memory_order_acquire) > 0) return;  // already modified
  TTdbClientStorage* c = FClientStorage;
  std::lock_guard lock(c->FPageManager->FCriticalSection);
  const int32_t state = t->FClientHdl.load(std::memory_order_relaxed);
  // Dropped (invalidated, undone or cut off) since the caller took its
  // address: what was written there would be lost without a word.
  if (state == TTdbStoragePage::kInvalid)
    Fail(TdbFormat(u"Changing page %d of storage \"%s\"", {FPageNo, c->FName}),
         u"The page was dropped from the cache while it was being changed");
  // Another thread marked it modified in the meantime; its mark stands.
  if (state != TTdbStoragePage::kClean) return;
  t->FClientHdl.store(c->ModifiedState(), std::memory_order_release);
  c->FPageManager->LinkModified(c->FPageManager->Storage(c->FStorageHdl), *t);
}

}  // namespace tdb
