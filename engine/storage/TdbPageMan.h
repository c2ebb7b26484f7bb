#pragma once
// Shared cache of fixed-size tiles under every paged file of the process
// (data, index, blob, memo and full-text files).
//
// A file opened twice in one process is one storage (TTdbStorage) with one
// set of tiles: a change written through one client is visible through every
// other client at once. Which names reach one file the file system says
// (TdwFileSystem::FileKey): where names that differ only in case are two
// files, they are two storages. Other processes keep their own caches and learn of
// changes through the table's lock file; the table then calls Invalidate.
// Nothing reaches the disk before Flush.
//
// Clients see a storage through a TTdbClientStorage, which fixes a page size,
// and read or write one page at a time through a TTdbStoragePageSite. The
// tile size T is the file system's page size (8192 for every file system of
// the engine); files written here grow in whole tiles. Page n begins at byte
// n * P of the file. A page size P that divides T lies inside one tile; a
// page size that is a multiple of T covers P / T consecutive tiles cached as
// one piece of memory; any other page size is cached in groups of
// lcm(P, T) / T tiles (refused when that group exceeds kTdbMaxTilesPerGroup).
//
// Errors: ETdbPageManager (message "<context>: <text>" or a bare text) and
// its kinds ETdbPMStorageNotFound and ETdbPMStorageAccessDenied.
//
// Thread safety: one recursive lock of the page manager guards all of its
// state and is taken by every client operation and by binding a page site.
// The byte accesses of a bound page site take no lock: a tile with a site
// attached is never pooled or freed, only marked invalid, and the site
// rebinds on its next access. One client storage and its page sites are used
// by one thread at a time; writers of the same table are kept apart by the
// table's locks, not here.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"

namespace tdb {

class TdwCryptor;
class TTdbEncryption;
class TTdbPageManager;
class TTdbClientStorage;
class TTdbStoragePageSite;

// The tile size of the engine's file systems.
constexpr int32_t kTdbTileSize = 8192;
// Largest piece of the file cached as one tile (in tiles of the file system).
constexpr int32_t kTdbMaxTilesPerGroup = 256;
// Plain tiles in a row go to or from the file in one vectored request of up
// to this many bytes: neighbouring modified tiles on Flush, and the tiles a
// caller says it is about to read (a single larger group still goes whole).
constexpr int64_t kTdbTransferRunBytes = 4 << 20;
// Enciphered tiles in a row are written through a copy of at most this many bytes.
constexpr int64_t kTdbFlushRunBytes = 1 << 20;
// Most bytes one TTdbClientStorage::ReadPastCache request takes.
constexpr int64_t kTdbPastCacheBytes = 16 << 20;

// Where a page lies in the cache.
struct TTdbPageGeometry {
  int64_t TileNo = 0;      // first tile number of the tile group holding the page
  int32_t MemorySize = 0;  // bytes of that group: tiles per group * tile size
  int32_t TileOffset = 0;  // offset of the page inside the group's memory
};

// Tiles cached as one piece for pages of PageSize on tiles of TileSize: 1 when
// the page size divides the tile size, PageSize / TileSize when it is a
// multiple, else lcm / TileSize. 0 when either size is not positive or the
// group would exceed kTdbMaxTilesPerGroup tiles.
int32_t TdbTilesPerGroup(int32_t PageSize, int32_t TileSize);

// Geometry of page PageNo (>= 0). PageSize and TileSize must give a non-zero
// TdbTilesPerGroup.
TTdbPageGeometry TdbPageGeometry(int32_t PageNo, int32_t PageSize, int32_t TileSize);

// Tile memory starts on a page of the system's memory: the system copies
// whole pages to and from the file faster than pages split across two.
constexpr size_t kTdbTileAlignment = 4096;
struct TTdbTileMemoryDeleter {
  void operator()(uint8_t* Memory) const {
    ::operator delete[](Memory, std::align_val_t(kTdbTileAlignment));
  }
};
using TTdbTileMemory = std::unique_ptr<uint8_t[], TTdbTileMemoryDeleter>;

class TTdbStoragePage;
// Frees a tile's memory and hands its record back to its page manager.
struct TTdbTileDeleter {
  void operator()(TTdbStoragePage* Tile) const;
};
using TTdbTilePtr = std::unique_ptr<TTdbStoragePage, TTdbTileDeleter>;

// One cached tile group of a storage. Internal to the page manager; exposed
// for the page sites' lock-free byte access.
class TTdbStoragePage {
 public:
  static constexpr int32_t kClean = 0;
  static constexpr int32_t kInvalid = -1;

  TTdbPageManager* FPageManager = nullptr;
  TTdbTileMemory FMemory;  // not zero-filled when allocated
  // 0 clean, a positive client handle when modified, -1 invalid (to be re-read).
  std::atomic<int32_t> FClientHdl{kClean};
  int32_t FStorageHdl = 0;
  int64_t FTileNo = 0;
  int32_t FMemorySize = 0;
  int32_t FLocks = 0;  // page sites attached
  // Modified list of the storage (doubly linked so that a dropped tile leaves it at once).
  TTdbStoragePage* FNextModified = nullptr;
  TTdbStoragePage* FPrevModified = nullptr;
  bool FInModifiedList = false;
};

// A file opened through the page manager, shared by all of its clients in the process.
class TTdbStorage {
 public:
  std::u16string FName;                  // file name as the first client gave it
  TdwFileKey FKey;                       // which file it is: the storage of a file is found by it
  TdwFileSystem* FFileSystem = nullptr;  // not owned
  bool FReadOnly = false;
  bool FExclusive = false;
  int32_t FFileHdl = -1;
  std::unique_ptr<TTdbEncryption> FEncryption;  // none for plain storages
  int32_t FTileSize = kTdbTileSize;
  int64_t FTileCount = 0;  // tiles the file is taken to hold
  // Bytes that hold data: the file's size as last taken from it, raised to
  // the end of what was written to it or bound as created since, and cut
  // with the tile count. Beyond it a tile reads as zeros that no one stored.
  int64_t FDataBytes = 0;
  int32_t FPageSize = 0;  // agreed page size; 0 until the first client sets it
  int32_t FRefCounter = 0;
  int32_t FTilesPerGroup = 1;  // of FPageSize
  // FTileCount was set by a client (grown or cut) since it was last taken
  // from the file or written to it. Only then does Flush set the file's size:
  // a client of another table object that merely read the file holds a count
  // that may be stale, and cutting the file to it would drop what another
  // writer stored meanwhile.
  bool FTileCountSet = false;
  // Hash of cached tiles: open addressing with linear probing, a power-of-two
  // number of slots, at most half of them used.
  struct TTdbTileSlot {
    int64_t TileNo = -1;
    TTdbTilePtr Tile;  // null: empty slot
  };
  std::vector<TTdbTileSlot> FCachedPages;
  int64_t FCachedCount = 0;
  TTdbStoragePage* FFirstModifiedPage = nullptr;
  // Misses at consecutive tiles read the following tiles in the same request.
  int64_t FNextSequentialTile = -1;
  int32_t FSequentialRun = 0;
  std::deque<int64_t> FScanTiles;  // tiles of the last read-ahead requests, oldest first
  // Grows whenever tiles are written to the file or dropped, or the page
  // size changes (regrouping comes only with that): what
  // a client learnt of the file at one count holds while the count stands and
  // no tile it concerns is modified.
  uint64_t FGeneration = 0;
  // FGeneration when the handle was opened last: the directory entry shows
  // every write up to it.
  uint64_t FDirGeneration = 0;
};

// A file system registered with the page manager under a name.
class TTdbFileSystemEntry {
 public:
  std::u16string FName;
  std::unique_ptr<TdwFileSystem> FFileSystem;
  int32_t FReferenceCounter = 0;
};

// Receives diagnostics of the page manager: severity (1 information, 2 warning,
// 3 error) and text.
using TTdbPageManagerLog = std::function<void(int Severity, const std::u16string& Text)>;

// The process-wide page manager. Clients normally reach it through
// TTdbClientStorage; tests may create private instances.
class TTdbPageManager {
 public:
  TTdbPageManager();
  ~TTdbPageManager();
  TTdbPageManager(const TTdbPageManager&) = delete;
  TTdbPageManager& operator=(const TTdbPageManager&) = delete;

  // The process's page manager, created on first use; it lives until the
  // process ends.
  static TTdbPageManager& Instance();

  // Adds CacheSizeKB kilobytes to the cache limit (each open database adds its
  // cache size).
  void RegisterClient(int16_t ClientHdl, int32_t CacheSizeKB);
  // Subtracts them (never below 0) and makes room in the cache.
  void UnregisterClient(int16_t ClientHdl, int32_t CacheSizeKB);
  int64_t CacheLimit();
  // Bytes of tile memory allocated, pooled tiles included.
  int64_t CacheSize();
  // Tiles held in the pools (free for reuse).
  int64_t PooledTiles();

  // Registers FileSystem under Name (compared without regard to case) with no
  // reference yet; false, and FileSystem freed, when the name is taken.
  bool AddFileSystem(const std::u16string& Name, std::unique_ptr<TdwFileSystem> FileSystem);
  // The file system registered under Name with one more reference, or null.
  TdwFileSystem* GetFileSystem(const std::u16string& Name);
  // The file system registered under Name with one more reference; when none
  // is, the one Make returns is registered with that reference, in the same
  // step, so that another session releasing the name meanwhile cannot take
  // it away between the two (null when Make gives none).
  TdwFileSystem* GetOrAddFileSystem(const std::u16string& Name,
                                    const std::function<std::unique_ptr<TdwFileSystem>()>& Make);
  // Drops one reference; at zero the file system is closed and freed (kept
  // while a storage still uses it). Raises ETdbPageManager "Releasing file
  // system: File system "<base directory>" not fond" for an unknown one.
  void ReleaseFileSystem(TdwFileSystem* FileSystem);

  void SetLog(TTdbPageManagerLog Log);

  // The storage operations behind TTdbClientStorage. Handles are 1-based
  // positions in the storage list.
  int32_t OpenStorage(TdwFileSystem* FileSystem, const std::u16string& FileName,
                      TdwCryptor* Cryptor, bool Exclusive, bool ReadOnly);
  int32_t CreateStorage(TdwFileSystem* FileSystem, const std::u16string& FileName,
                        TdwCryptor* Cryptor);
  void CloseStorage(int32_t StorageHdl);
  // Open storages (for tests and diagnostics).
  int32_t StorageCount();
  int32_t StorageRefCount(int32_t StorageHdl);

 private:
  friend class TTdbClientStorage;
  friend class TTdbStoragePageSite;
  friend struct TTdbTileDeleter;

  TTdbStorage& Storage(int32_t StorageHdl) {
    if (StorageHdl < 1 || StorageHdl > static_cast<int32_t>(FStorages.size()) ||
        !FStorages[StorageHdl - 1])
      BadStorageHandle(StorageHdl);
    return *FStorages[StorageHdl - 1];
  }
  [[noreturn]] static void BadStorageHandle(int32_t StorageHdl);
  TTdbStoragePage* FindTile(TTdbStorage& S, int64_t TileNo, int32_t MemorySize);
  // The group at TileNo, read when not cached. A miss reads the following
  // uncached groups in the same request when a scan keeps missing, or when
  // the caller is about to read Ahead groups from TileNo on.
  TTdbStoragePage* ReadStorageTile(TTdbClientStorage& Client, int32_t StorageHdl, int32_t TileCount,
                                   int64_t TileNo, bool& Read, int64_t Ahead = 1);
  // The group at TileNo, made when not cached: zero-filled, or left as it is
  // when the caller overwrites it whole (Zero false).
  TTdbStoragePage* NewStorageTile(int32_t StorageHdl, int32_t TileCount, int64_t TileNo,
                                  bool Zero = true);
  // When the cache is full, moves up to Groups clean idle tiles that a scan
  // of S has passed (numbered below TileNo) out of the hash into Tiles,
  // renumbered from TileNo on.
  void RecycleScanTiles(TTdbStorage& S, int32_t TileCount, int64_t TileNo, int64_t Groups,
                        std::vector<TTdbTilePtr>& Tiles);
  void ReloadTile(TTdbStorage& S, TTdbStoragePage& Tile);
  void ReadTileMemory(TTdbStorage& S, TTdbStoragePage& Tile, const char16_t* Context);
  void FinishTileMemory(TTdbStorage& S, uint8_t* Memory, int32_t MemorySize, int32_t BytesRead);
  void UpdateStorageDir(int32_t StorageHdl);
  void FlushStorage(int32_t StorageHdl);
  void UndoStorage(int32_t StorageHdl);
  void InvalidateStorage(int32_t StorageHdl);
  bool ReadPastCache(int32_t StorageHdl, int32_t PageNo, int32_t PageCount,
                     const TdwReadSlice* Slices, int32_t SliceCount);
  bool Unchanged(int32_t StorageHdl, uint64_t Generation, int32_t PageNo, int32_t PageCount);
  // Whether a cached tile group holding any of pages PageNo .. PageNo +
  // PageCount - 1 of S is one for which Holds answers true.
  template <typename Pred>
  bool AnyCachedGroup(TTdbStorage& S, int32_t PageNo, int32_t PageCount, Pred Holds);
  // Drops the cached tiles of S from tile number FromTile on: attached ones
  // are marked invalid, the others are pooled; both leave the modified list.
  void DropTiles(TTdbStorage& S, int64_t FromTile, bool OnlyModified);
  void WriteModifiedTiles(TTdbStorage& S);
  // Caches S in groups of TilesPerGroup tiles from now on. Every new group
  // that holds a change is built in memory from the cached tiles and the
  // file, and stays modified; every old tile is dropped. Nothing is written.
  void RegroupTiles(TTdbStorage& S, int32_t StorageHdl, int32_t TilesPerGroup);

  void EnsureCacheRoom();
  void TrimTilePools();
  void ReleaseIdleTiles();
  TTdbTilePtr TakeTile(int32_t MemorySize);
  void PoolTile(TTdbTilePtr Tile);
  void InsertIntoHash(TTdbStorage& S, TTdbTilePtr Tile);
  TTdbTilePtr RemoveFromHash(TTdbStorage& S, TTdbStoragePage* Tile);
  // Every cached tile of S for which Drop answers true leaves the hash for a pool.
  template <typename Pred>
  void PoolTilesWhere(TTdbStorage& S, Pred Drop);
  void LinkModified(TTdbStorage& S, TTdbStoragePage& Tile);
  void UnlinkModified(TTdbStorage& S, TTdbStoragePage& Tile);
  void Log(int Severity, const std::u16string& Text);

  std::recursive_mutex FCriticalSection;
  // Tile records lie together, apart from the tiles' memory, so that a lookup
  // touches few cache lines; a block lives as long as the page manager.
  std::vector<std::unique_ptr<TTdbStoragePage[]>> FTileRecordBlocks;
  std::vector<TTdbStoragePage*> FFreeTileRecords;
  bool FClosing = false;  // records are no longer handed back
  // After a sweep that could not bring the cache below its limit (every tile
  // unsaved or in use), the next sweep waits until the cache reaches this size.
  int64_t FNoRoomUntil = 0;
  std::vector<std::unique_ptr<TTdbFileSystemEntry>> FFileSystems;
  std::vector<std::unique_ptr<TTdbStorage>> FStorages;  // null: empty slot
  // Pools of free tiles keyed by memory size; the most recently pooled is last.
  std::map<int32_t, std::vector<TTdbTilePtr>> FTileCaches;
  TTdbPageManagerLog FLog;
  int64_t FCacheLimit = 0;
  int64_t FCacheSize = 0;
  std::vector<uint8_t> FCipherBuffer;       // tiles are enciphered here on their way out
  std::vector<TdwWriteSlice> FWriteSlices;  // the plain tiles one flush write takes
  // The modified tiles of a flush by tile number, in file order.
  std::vector<std::pair<int64_t, TTdbStoragePage*>> FFlushTiles;
  std::vector<TdwReadSlice> FReadSlices;  // the tiles one read-ahead request fills
};

// A client's view of one storage with its own page size.
//
// Usage:
//   TTdbClientStorage st(fileSystem, u"x.tdbi", sessionHdl, cryptorOrNull);
//   st.SetPageSize(4096);          // before Open/NewStorage (optional)
//   st.NewStorage();               // or st.Open(ReadOnly, Exclusive)
//   auto site = st.NewPage(0);     // or ReadPage(n) for an existing page
//   site->WriteInt32(0, 42);
//   st.Flush();
//   st.Close();
class TTdbClientStorage {
 public:
  // Uses the process's page manager. FileSystem and Cryptor are not owned and
  // must outlive the client; ClientHdl is the session handle.
  TTdbClientStorage(TdwFileSystem* FileSystem, std::u16string Name, int16_t ClientHdl,
                    TdwCryptor* Cryptor = nullptr);
  TTdbClientStorage(TTdbPageManager& PageManager, TdwFileSystem* FileSystem, std::u16string Name,
                    int16_t ClientHdl, TdwCryptor* Cryptor = nullptr);
  // Closes the client when open (unsaved changes of the last client are lost)
  // and unbinds every page site still made on it.
  ~TTdbClientStorage();
  TTdbClientStorage(const TTdbClientStorage&) = delete;
  TTdbClientStorage& operator=(const TTdbClientStorage&) = delete;

  // Opens the file as a storage, or shares the storage already open on it in
  // this process. Page sizes agree: a storage that has one imposes it;
  // otherwise a page size set beforehand becomes the storage's; otherwise both
  // take the tile size. Raises ETdbPMStorageNotFound "Storage "%s" not found",
  // ETdbPMStorageAccessDenied "Cannot open storage "%s": %s", "Cannot open
  // storage "%s": May not be opened twice if one is exclusive", or "Wrong
  // encryption" (the storage is open with a cipher this client's does not undo).
  void Open(bool ReadOnly, bool Exclusive);
  // Creates (or truncates) the file as a new storage of the client's page
  // size, or the tile size when none was set. Raises ETdbPageManager "Cannot
  // create storage <name>: Error <n>", or ETdbPMStorageAccessDenied when the
  // file is open as a storage in this process.
  void NewStorage();
  // Unbinds the client's page sites and closes the storage when it was the
  // last client; unsaved changes are then lost.
  void Close();
  bool IsOpen() const { return FStorageHdl != 0; }

  // On a closed client: the page size the next Open or NewStorage asks for.
  // On an open one: changes the storage's page size; when the tiles per page
  // change, the cache is regrouped in memory: pending changes stay pending
  // (nothing is written, Undo forgets them), the rest is re-read when needed,
  // and attached sites rebind. Raises ETdbPageManager for an unusable size,
  // or "Loading tile: Cannot read tile from storage" when the file cannot be
  // read to complete a group with a change; the page size then stays.
  void SetPageSize(int32_t PageSize);
  // The agreed page size: the storage's while open (another client may have
  // changed it), else the one set for the next Open or NewStorage.
  int32_t PageSize() const;
  // Sets the storage's tile count to ceil(PageCount * P / T). Pages at or
  // beyond it are dropped with their unsaved changes; the file is cut at the
  // next Flush.
  void SetPageCount(int32_t PageCount);
  // ceil(tile count * T / P).
  int32_t PageCount();
  // Tile count * T.
  int64_t Size();
  // The bytes that hold data (at most Size): the file's length, or more
  // where pages were created or written beyond it. A file that is not a
  // whole number of tiles ends before Size.
  int64_t DataSize();
  bool ReadOnly();
  bool Exclusive();
  // Tiles this client caused to be read from the file.
  int32_t ReadCount() const { return FReadCount; }
  const std::u16string& Name() const { return FName; }
  int32_t StorageHdl() const { return FStorageHdl; }
  int32_t TileSize() const { return FTileSize; }
  TTdbPageManager& PageManager() const { return *FPageManager; }

  // A new page site bound to existing page PageNo (LoadPage).
  std::unique_ptr<TTdbStoragePageSite> ReadPage(int32_t PageNo);
  // A new page site bound to page PageNo, which may lie beyond the end (InitPage).
  std::unique_ptr<TTdbStoragePageSite> NewPage(int32_t PageNo);
  // An unbound page site.
  std::unique_ptr<TTdbStoragePageSite> CreatePageSite();

  // Sets the file's size to the tile count when a client grew or cut it
  // since the size was last taken or written (unless read-only), then writes
  // every modified tile of the storage, those of other clients included,
  // enciphered per tile when the storage has a cipher. Raises ETdbPageManager "Saving
  // tile: Cannot write tile to storage" when a write fails; the tile then
  // stays modified and a later Flush writes it.
  void Flush();
  // Forgets all unsaved changes of the storage and takes the tile count from
  // the file again.
  void Undo();
  // Forgets every cached tile of the storage, so the next access re-reads the file.
  void Invalidate();
  // Reads pages PageNo .. PageNo + PageCount - 1 (PageCount * page size
  // bytes, at most kTdbPastCacheBytes) straight from the file into Buffer, when the
  // storage is plain, the pages lie below the page count and the cache holds
  // none of their tiles, unchanged or modified; bytes beyond the file's end
  // read as zeros, as in a tile. Otherwise false, with nothing read: the caller
  // reads through page sites. A large value so passes by the cache in one
  // request instead of being copied through its tiles, and leaves the cache
  // to smaller things. Raises ETdbPageManager "Loading tile: Cannot read
  // tile from storage" when the read fails.
  bool ReadPastCache(int32_t PageNo, int32_t PageCount, void* Buffer);
  // The same into Slices one after the other (together PageCount * page
  // size bytes), in one request where the file system scatters in one call.
  bool ReadPastCache(int32_t PageNo, int32_t PageCount, const TdwReadSlice* Slices,
                     int32_t SliceCount);
  // Whether the storage's file system reads many small slices about as fast
  // as one read of their bytes.
  bool ScattersInOneCall() const;
  // The storage's count of writes and drops (see Unchanged).
  uint64_t Generation();
  // True when, since Generation was taken, no tile of the storage was
  // written to the file or dropped, the page size stayed, and no tile of pages PageNo ..
  // PageNo + PageCount - 1 holds an unsaved change: what was read of those
  // pages then still stands.
  bool Unchanged(uint64_t Generation, int32_t PageNo, int32_t PageCount);
  // Closes the storage's file handle and opens the file again (makes size and
  // time visible to other machines); nothing to do when the file was neither
  // written nor resized through the storage since it was opened.
  void UpdateDir();

 private:
  friend class TTdbPageManager;
  friend class TTdbStoragePageSite;

  void CheckOpen(const char16_t* Operation) const;
  void AfterOpen(int32_t StorageHdl, bool Created);
  void UnbindSites();
  int32_t ModifiedState() const;

  TTdbPageManager* FPageManager;
  TdwFileSystem* FFileSystem;  // not owned
  TdwCryptor* FCryptor;        // not owned; null for plain files
  int32_t FPageSize = 0;
  int32_t FTilesPerGroup = 1;
  int32_t FTileSize = kTdbTileSize;
  int16_t FPageManClientHdl;
  int32_t FStorageHdl = 0;
  std::u16string FName;
  std::unique_ptr<TTdbStoragePageSite> FWorkPage;
  int32_t FReadCount = 0;
  TTdbStoragePageSite* FFirstSite = nullptr;  // every site made on this client
};

// A cursor on one page of a client storage.
//
// Every read and write checks that the byte range lies inside the page
// (ETdbPageManager otherwise) and first rebinds the site when its tile has
// been invalidated. Writes mark the tile modified. Addresses from GetAddress
// stay valid until the site is rebound, moved or unbound.
class TTdbStoragePageSite {
 public:
  explicit TTdbStoragePageSite(TTdbClientStorage& ClientStorage);
  ~TTdbStoragePageSite();
  TTdbStoragePageSite(const TTdbStoragePageSite&) = delete;
  TTdbStoragePageSite& operator=(const TTdbStoragePageSite&) = delete;

  // Binds to existing page PageNo: 0 <= PageNo < page count, else
  // ETdbPageManager "Loading page %d of storage "%s": Page no is invalid".
  void LoadPage(int32_t PageNo);
  // Binds to page PageNo, creating its tile when it lies beyond the end. The
  // bytes of a page new to the file are zero.
  void InitPage(int32_t PageNo);
  // Binds to page PageNo as LoadPage (Create false) or InitPage (Create true)
  // do, and returns how many pages from PageNo on, at least 1 and at most
  // MaxPages, lie one after another in the bound tile's memory: page
  // PageNo + k starts at GetAddress(0) + k * page size, with the rules of
  // GetAddress. Without Create the run ends at the page count; with Create
  // the storage reaches to the run's end, as if InitPage had bound each page.
  // Lets a caller move a run of pages with one call into the page manager.
  // WillRead: pages from PageNo on that the caller is about to read; when
  // the bound tile must be read, the tiles of those pages come in the same
  // request (up to kTdbTransferRunBytes), not one request per tile.
  // Overwrite: pages from PageNo on that the caller writes whole before it
  // lets go of the site; an uncached group that they cover is not read.
  int32_t BindRun(int32_t PageNo, int32_t MaxPages, bool Create, int64_t WillRead = 1,
                  int64_t Overwrite = 0);
  // Detaches; the site becomes unbound.
  void UnloadPage();
  // Moves the bound page's content to page PageNo (created when beyond the
  // end) and binds the site there.
  void MovePage(int32_t PageNo);
  int32_t PageNo() const { return FPageNo; }
  bool IsBound() const { return FStorageTile != nullptr; }
  int32_t PageSize() const;

  int8_t ReadInt8(int32_t Offset) { return static_cast<int8_t>(*At(Offset, 1)); }
  int16_t ReadInt16(int32_t Offset) { return ReadLEI16(At(Offset, 2)); }
  int32_t ReadInt32(int32_t Offset) { return ReadLEI32(At(Offset, 4)); }
  int64_t ReadInt64(int32_t Offset) { return ReadLEI64(At(Offset, 8)); }
  // A 16-bit character count followed by that many 8-bit (ANSI) or UTF-16LE
  // characters. The pointer forms advance *Offset past what they read or wrote.
  std::string ReadWPAnsiString(int32_t Offset);
  std::string ReadWPAnsiString(int32_t* Offset);
  std::u16string ReadWPWideString(int32_t Offset);
  std::u16string ReadWPWideString(int32_t* Offset);
  // Direct address of page byte Offset (0..page size). Writing through it
  // must be followed by Modify.
  uint8_t* GetAddress(int32_t Offset);
  // Copies Count page bytes from OffsetFrom to Dest + OffsetTo.
  void CopyTo(int32_t OffsetFrom, void* Dest, int32_t OffsetTo, int32_t Count);

  void WriteInt8(int32_t Offset, int8_t Value);
  void WriteInt16(int32_t Offset, int16_t Value);
  void WriteInt32(int32_t Offset, int32_t Value);
  void WriteInt64(int32_t Offset, int64_t Value);
  // Texts longer than 65535 characters or than the page are refused.
  void WriteWPAnsiString(int32_t Offset, const std::string& Value);
  void WriteWPAnsiString(int32_t* Offset, const std::string& Value);
  void WriteWPWideString(int32_t Offset, const std::u16string& Value);
  void WriteWPWideString(int32_t* Offset, const std::u16string& Value);
  // Copies Count bytes from Source + OffsetFrom to page offset OffsetTo.
  void CopyFrom(const void* Source, int32_t OffsetFrom, int32_t OffsetTo, int32_t Count);
  // Copies Count bytes from page offset OffsetFrom of Source to OffsetTo here.
  void CopyFrom(TTdbStoragePageSite& Source, int32_t OffsetFrom, int32_t OffsetTo, int32_t Count);
  // Moves Count bytes inside the page; the ranges may overlap.
  void Copy(int32_t OffsetFrom, int32_t OffsetTo, int32_t Count);
  // Marks the tile modified by this client (a tile already modified stays as
  // it is). Raises ETdbPageManager when the page was dropped (invalidated,
  // undone or cut off) since the address written through was taken.
  void Modify() {
    const TTdbStoragePage* t = FStorageTile;
    if (t && t->FClientHdl.load(std::memory_order_acquire) > 0) return;  // already modified
    MarkModified();
  }

 private:
  friend class TTdbClientStorage;
  friend class TTdbPageManager;

  // The page's bytes at Offset after checking Offset..Offset+Count against the page.
  uint8_t* At(int32_t Offset, int32_t Count) {
    TTdbStoragePage* t = FStorageTile;
    if (t == nullptr || t->FClientHdl.load(std::memory_order_acquire) == TTdbStoragePage::kInvalid)
      t = Rebind();
    if (Offset < 0 || Count < 0 || static_cast<int64_t>(Offset) + Count > FPageSize)
      RangeError(Offset, Count);
    return t->FMemory.get() + FTileOffset + Offset;
  }
  TTdbStoragePage* Rebind();
  void MarkModified();
  [[noreturn]] void RangeError(int32_t Offset, int32_t Count) const;
  [[noreturn]] void TextTooLong() const;
  // CheckRange: the page must lie below the page count (LoadPage).
  // AheadPages: pages from PageNo on about to be read (see BindRun).
  // OverwritePages: pages from PageNo on that the caller writes whole (see BindRun).
  void BindTile(int32_t PageNo, bool Create, bool CheckRange = false, int64_t AheadPages = 1,
                int64_t OverwritePages = 0);
  void Detach();
  void Unlink();

  TTdbClientStorage* FClientStorage;
  int32_t FPageNo = -1;
  int32_t FTileOffset = 0;
  int32_t FPageSize = 0;  // page size when bound
  bool FCreate = false;   // how the site was bound, for rebinding
  TTdbStoragePage* FStorageTile = nullptr;
  TTdbStoragePageSite* FPrevSite = nullptr;
  TTdbStoragePageSite* FNextSite = nullptr;
};

}  // namespace tdb
