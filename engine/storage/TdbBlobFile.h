#pragma once
// Memo and blob files: values of memo and blob columns, kept outside the
// records in chains of fixed-size blocks.
//
// Block n occupies bytes n * B .. (n + 1) * B - 1 of the file (B the block
// size). Block 0 is the header: NextBlock (first free block; a value above
// LastBlock means none), LastBlock (highest block in use) and BlockSize, all
// 32-bit little-endian and always plain. Every other block belongs to one
// chain or to the free list and starts with the 32-bit number of the next
// block of its chain (-1 in the last block). Blob chains: the first block
// holds the value's size at offset 4 and data from offset 8, further blocks
// data from offset 4. Memo chains: 252 text bytes per 256-byte block from
// offset 4, ended by a byte 0 (or 26). A record's column holds the number of
// the chain's first block, 0 for an empty value.
//
// Every block but the header is enciphered as one unit of B bytes with the
// table's cipher object on its way to and from the file.
//
// Writing a value frees its old chain first and places the new one on the
// free list as it stands, then on blocks appended to the file; the caller
// stores the returned first block in the record. Everything goes through the
// page manager: nothing reaches the disk before Flush, and Undo forgets it.
//
// Damage: a chain or free-list link outside the file, a cycle, a size larger
// than the file can hold, an unusable header, or a LastBlock beyond the
// file's end (found when a block would be appended after it) marks the file
// damaged. A
// damaged file refuses every write with its damage error (-112 memo, -113
// blob) until the table is repaired; reads are still tried and stop with the
// damage error where the structure breaks. Every walk over blocks is bounded
// by the number of blocks in the file. Other failures: -2 open or read, -3
// create or write, -156 the file would exceed 0x0FFFFFFF blocks.
//
// Thread safety: one object is used by one thread at a time. Objects of
// several sessions of one process may share the file (and its cache); each
// keeps its own copy of the header and re-reads it in Update.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tdb {

class TdwFileSystem;
class TTdbEncryption;
class TTdbPageManager;
class TTdbClientStorage;
class TTdbStoragePageSite;

// Reasons of the damage errors.
constexpr int16_t kTdbMemoDamaged = 112;
constexpr int16_t kTdbBlobDamaged = 113;
constexpr int16_t kTdbBlobStorageFull = 156;
// Block numbers have 28 bits.
constexpr int32_t kTdbMaxBlockNo = 0x0FFFFFFF;
// Largest block size a header may state.
constexpr int32_t kTdbMaxBlobBlockSize = 65768;
// Smallest block size that holds the header's fields.
constexpr int32_t kTdbMinBlobBlockSize = 12;
constexpr int32_t kTdbMemoBlockSize = 256;
constexpr int32_t kTdbDefaultBlobBlockSize = 512;

// One block of the file as the table's repair sees it.
struct TBlobBlockListItem {
  int32_t BlobSize = 0;     // blob: the size field (offset 4); memo: -1
  int32_t NextBlockNo = 0;  // the block's NextBlock
  int32_t RecordNo = 0;     // filled by the repair
  int32_t FieldNo = 0;      // filled by the repair
  bool IsLast = false;      // memo: holds a terminator; blob: NextBlock is -1
};

// The design both files share: header, chains and free list.
class TTdbBlockedBinaryFile {
 public:
  virtual ~TTdbBlockedBinaryFile();
  TTdbBlockedBinaryFile(const TTdbBlockedBinaryFile&) = delete;
  TTdbBlockedBinaryFile& operator=(const TTdbBlockedBinaryFile&) = delete;

  // Creates (or truncates) the file with a header of NextBlock 1, LastBlock 0
  // and the block size, and writes it to disk. 0, or -3 on any failure.
  int16_t NewFile();
  // Opens the file and reads its header. A stored blob block size of 0 means
  // 4096; one outside 12..65768, a NextBlock of 0 or beyond the blocks of the
  // file, or a negative LastBlock marks the file damaged (it still opens).
  // 0, or -2 with the storage closed.
  int16_t Open(bool ReadOnly, bool Exclusive);
  // Unsaved changes are lost when this is the file's last client.
  void Close();
  bool IsOpen() const;
  // Writes the changes of every client of the file. Raises ETdbPageManager
  // when a write fails.
  void Flush();
  // Forgets unsaved changes and reads the header again. 0, or -2.
  int16_t Undo();
  // Forgets the cache (another process changed the file) and reads the
  // header again. 0, or -2.
  int16_t Update();
  // Reopens the file handle so that size and time show on other machines.
  // Raises ETdbPageManager on failure.
  void UpdateDir();
  // Drops every value: header NextBlock 1, LastBlock 0, the file cut to one
  // page at the next Flush. Clears the damage mark. 0, or -3.
  int16_t Empty();

  // Adds the chain starting at First to the free list. 0, the damage error
  // (damaged file, a link outside the file, a cycle, the chain already
  // free), or -3 when a block cannot be written.
  int16_t FreeChain(int32_t First);

  // Copies the value at BlockIdx of Source (a file of the same kind) here as
  // a new chain. The new first block, 0 for an empty value, or a negative
  // error (Source's read error, or this file's write error).
  virtual int32_t CopyFrom(TTdbBlockedBinaryFile& Source, int32_t BlockIdx) = 0;

  // Raw block data for the table's repair. CountBlocks: the whole blocks of
  // the file minus 1, or LastBlock when smaller; FirstFreeBlock: NextBlock.
  // BlockList gets CountBlocks + 1 entries, entry n describing block n (entry
  // 0 stays empty). 1 when the file holds fewer blocks than LastBlock says,
  // 0 otherwise, -2 when a block cannot be read.
  int16_t CreateBlockList(std::vector<TBlobBlockListItem>& BlockList, int32_t& CountBlocks,
                          int32_t& FirstFreeBlock);
  // Checks the structure against the chains whose first blocks are given:
  // LastBlock within the file, the free list ends above LastBlock without a
  // cycle, and each chain stays inside the file and shares no block with the
  // free list or another chain. Blocks in neither are tolerated. 0, or the
  // damage error with the file marked damaged; -2 when a block cannot be read.
  int16_t Check(const std::vector<int32_t>& ChainStarts);
  // For the table's repair: every block 1..LastBlock that InUse does not mark
  // (InUse[n] for block n) joins the free list, in ascending order, after a
  // LastBlock beyond the file's whole blocks is lowered to them. Clears the
  // damage mark. 0; the damage error when the stored block size cannot be
  // trusted; -3 when a block cannot be written.
  int16_t RebuildFreeList(const std::vector<bool>& InUse);

  bool Damaged() const { return FDamaged; }
  // -112 for the memo file, -113 for the blob file.
  virtual int16_t DamageError() const = 0;
  int32_t BlockSize() const { return FBlockSize; }
  int32_t NextBlock() const { return FNextBlock; }
  int32_t LastBlock() const { return FLastBlock; }
  int16_t Version() const { return FVersion; }
  const std::u16string& FileName() const { return FFileName; }

 protected:
  // FileSystem, Encryption and PageManager are not owned and must outlive the
  // object; Encryption null means plain blocks, PageManager null the
  // process's page manager. ClientHdl is the session handle.
  TTdbBlockedBinaryFile(TdwFileSystem* FileSystem, std::u16string FileName, int16_t Version,
                        TTdbEncryption* Encryption, bool FixedBlockSize, int32_t BlockSize,
                        int16_t ClientHdl, TTdbPageManager* PageManager);

  // Where the next block of a chain being written goes.
  struct TPlacedBlock {
    int32_t Block = 0;      // its number
    int32_t Link = 0;       // the NextBlock it holds
    int32_t NextFree = 0;   // NextBlock of the header once it is written
    bool Appended = false;  // placed past LastBlock
  };
  // Chooses the next free block, else a new block at the end; changes no
  // header field yet. The block number, or a negative error.
  int32_t PlaceBlock(bool IsLast, TPlacedBlock& Placed);
  // The cached bytes of the placed block, to be filled with the plain block
  // and then sealed. Ahead: blocks of the value still to be written, this
  // one included (appended ones follow one another).
  uint8_t* BlockForWrite(const TPlacedBlock& Placed, int64_t Ahead);
  // Writes a chain of Blocks blocks (at least 1) where PlaceBlock would put
  // them one by one, then the header. Blocks that follow one another in the
  // bound run (appended ones, or the chain just freed) are filled in one
  // loop. Fill(Block, K) writes the plain bytes from offset 4 to the end of
  // the chain's K-th block, called for K = 0, 1, ... in turn. The new first
  // block, or a negative error. Raises when a block cannot be bound.
  template <class Fill>
  int32_t WriteBlocks(int64_t Blocks, Fill&& F);
  // Enciphers the plain block just written at Address in place and marks it
  // changed; with Placed, the header fields then take the block.
  void SealBlock(uint8_t* Address);
  void SealBlock(uint8_t* Address, const TPlacedBlock& Placed);
  // Block BlockNo deciphered: its cached bytes when the file is plain, else
  // a deciphered copy in FWorkBlock. Valid until the next block access.
  // Ahead: blocks of the chain about to be read from this one on (see BlockAt).
  const uint8_t* ViewBlock(int32_t BlockNo, int64_t Ahead = 1);
  // The cached bytes of block BlockNo as stored (enciphered), through the run
  // of consecutive blocks that share its tile: one call into the page manager
  // per run, not per block. Create: the block may lie beyond the file's end,
  // and Ahead blocks from it on are about to be written (the file grows to
  // them); else Ahead blocks from it on are about to be read, and a read
  // from the file fetches them in one request. Valid until the next call;
  // writes must be followed by SealBlock.
  // Overwrite: blocks from this one on that the caller writes whole before
  // the next call; their tiles need not be read.
  uint8_t* BlockAt(int32_t BlockNo, bool Create = false, int64_t Ahead = 1, int64_t Overwrite = 0) {
    // Most calls land in the bound run: no call into the page manager.
    if (BlockNo >= FRunFirst && BlockNo - FRunFirst < FRunCount && (!Create || FRunCreate))
      return FRunBase + static_cast<size_t>(BlockNo - FRunFirst) * FBlockSize;
    return BindBlock(BlockNo, Create, Ahead, Overwrite);
  }
  // Binds the run that starts at BlockNo and returns its address (BlockAt).
  uint8_t* BindBlock(int32_t BlockNo, bool Create, int64_t Ahead, int64_t Overwrite = 0);
  // Drops the bound run, so that the next BlockAt binds again.
  void ForgetRun();
  // Starts writing a value: the damage error, -3 when the file is closed or
  // read-only, else frees the old chain (BlockIdx above 0) and returns its result.
  int16_t BeginWrite(int32_t BlockIdx);
  // Writes the header fields into block 0.
  void WriteHeader();
  // Reads block BlockNo into Buffer (B bytes) and deciphers it. Raises on failure.
  void ReadBlock(int32_t BlockNo, uint8_t* Buffer);
  // The NextBlock field of a block (reads the whole block only when enciphered).
  int32_t ReadLink(int32_t BlockNo);
  // Sets the NextBlock field of a block.
  void WriteLink(int32_t BlockNo, int32_t Value);
  // Highest block number a link may name: LastBlock, or less when the file
  // is shorter. Each operation asks first; the next block access binds anew.
  int32_t LinkLimit();
  // Blocks that lie wholly inside the file's data, the header included.
  int64_t WholeBlocks();
  // Marks the file damaged and returns the damage error.
  int16_t MarkDamaged();
  // Bytes of a value still to read from which it goes past the cache.
  int64_t PastCacheMinBytes() const;
  // Remembers the chain First .. Last, read block after block while the
  // storage stood at Generation, when it ends there (LastLink -1) and the
  // level ends chains so: a rewrite then frees it without a walk.
  void KnowChain(int32_t First, int32_t Last, int32_t LastLink, uint64_t Generation);
  // The last block of the chain at First, or the damage error. Chains of
  // levels 5 and 6 end at NextBlock -1; older files use the level rules of
  // the subclass.
  int32_t FindLastBlock(int32_t First);
  // Level 1..4 end of a chain; returns the last block or the damage error.
  virtual int32_t FindLastBlockOld(int32_t First) = 0;
  // The chain's next block from a block's NextBlock field (memo links have 28 bits).
  int32_t LinkOf(int32_t NextField) const { return NextField & FLinkMask; }
  // True when the block (deciphered) is the last of its chain by content.
  virtual bool HoldsEnd(const uint8_t* Block) const = 0;
  // Blocks of the chain at First (read from its first block) for Check; -1
  // when the chain ends by content instead.
  virtual int64_t ChainBlocks(const uint8_t* FirstBlock) const = 0;

  // Blocks the chain of a blob value of Size bytes takes.
  int64_t BlobBlocks(int64_t Size) const;
  // The size field of a block for the repair's list (-1 for memo blocks).
  virtual int32_t SizeField(const uint8_t* Block) const = 0;

  TdwFileSystem* FFileSystem;
  TTdbPageManager* FPageManager;
  int16_t FClientHdl;
  std::u16string FFileName;
  std::unique_ptr<TTdbClientStorage> FStorage;
  std::unique_ptr<TTdbStoragePageSite> FPage;  // the header
  // Blocks FRunFirst .. FRunFirst + FRunCount - 1 lie one after another in
  // the tile FRun is bound to (FRunCreate: bound as written blocks).
  std::unique_ptr<TTdbStoragePageSite> FRun;
  int32_t FRunFirst = 0;
  int32_t FRunCount = 0;
  bool FRunCreate = false;
  uint8_t* FRunBase = nullptr;  // block FRunFirst
  TTdbEncryption* FEncryption;  // not owned
  int32_t FLinkMask = -1;       // the bits of NextBlock that name the next block
  bool FFixedBlockSize;
  int32_t FBlockSize;
  int16_t FVersion;
  int32_t FNextBlock = 1;
  int32_t FLastBlock = 0;
  bool FDamaged = false;
  bool FReadOnly = false;
  std::vector<uint8_t> FWorkBlock;
  std::vector<uint8_t> FTempBlock;
  // Free blocks taken by the value being written: a free list that leads
  // back to one of them has a cycle. Blocks of the chain just freed join
  // only once the write reads on into the older free list (they are known
  // to be distinct and apart from it until then).
  std::unordered_set<int32_t> FTakenBlocks;
  bool FTakenComplete = false;
  // Page count as last asked during the current write.
  int32_t FWritePages = 0;
  // The chain freed by the current write, in chain order, as runs of
  // blocks that follow one another (First links to First + 1 and so on, the
  // run's last block to Next), and how far the write has taken it: the chain
  // heads the free list, so the write needs not read those blocks again.
  struct TFreedRun {
    int32_t First = 0;
    int32_t Count = 0;
    int32_t Next = 0;
  };
  std::vector<TFreedRun> FFreedRuns;
  // A chain read whole, as blocks First .. Last one after another with the
  // last one's link -1, while the storage stood at Generation: freeing it
  // needs no walk while nothing has changed since.
  struct TKnownChain {
    int32_t First = 0, Last = 0;
    uint64_t Generation = 0;
  };
  TKnownChain FKnownChain;
  size_t FFreedPos = 0;     // the run being taken
  int32_t FFreedTaken = 0;  // blocks of it taken
  // Records that blocks Block .. Block + Count - 1 of the chain being freed
  // link to Next, Next + 1, ... in turn: the last of them to Next.
  void AddFreed(int32_t Block, int32_t Next, int32_t Count = 1) {
    if (!FFreedRuns.empty()) {
      TFreedRun& r = FFreedRuns.back();
      if (r.Next == Block && r.First + r.Count == Block) {
        r.Count += Count;
        r.Next = Next;
        return;
      }
    }
    FFreedRuns.push_back({Block, Count, Next});
  }
  // The next block of the freed chain the write would take and its link;
  // false when the chain is used up.
  bool FreedHead(int32_t& Block, int32_t& Link) const {
    if (FFreedPos >= FFreedRuns.size()) return false;
    const TFreedRun& r = FFreedRuns[FFreedPos];
    Block = r.First + FFreedTaken;
    Link = FFreedTaken + 1 < r.Count ? Block + 1 : r.Next;
    return true;
  }
  // Takes Count blocks of the freed chain (at most the rest of the current run).
  void TakeFreed(int32_t Count) {
    FFreedTaken += Count;
    if (FFreedTaken >= FFreedRuns[FFreedPos].Count) {
      ++FFreedPos;
      FFreedTaken = 0;
    }
  }
  void ClearFreed() {
    FFreedRuns.clear();
    FFreedPos = 0;
    FFreedTaken = 0;
  }
  // LinkLimit when the current write began (free blocks never lie beyond it).
  int32_t FWriteLimit = 0;

 private:
  // Reads NextBlock and LastBlock (and, at open, BlockSize) from block 0 and
  // checks them against the file. False when the file is too short to hold
  // the header block (with a block size it cannot trust: its fields).
  bool ReadHeader(bool WithBlockSize);
};

// Walk guard: refuses a walk longer than the file's blocks and detects a
// block met again (Brent's cycle detection, constant memory).
class TTdbChainGuard {
 public:
  explicit TTdbChainGuard(int64_t MaxSteps) : FMaxSteps(MaxSteps) {}
  // False when the walk repeats a block or grows beyond MaxSteps blocks.
  bool Visit(int32_t Block);
  // Counts Steps more blocks walked without visiting them one by one: for
  // blocks that follow one another, which cannot close a cycle among
  // themselves; the visits at the jumps between them still find one. False
  // when the walk grows beyond MaxSteps blocks.
  bool Pass(int64_t Steps) { return (FSteps += Steps) <= FMaxSteps; }

 private:
  int64_t FMaxSteps;
  int64_t FSteps = 0;
  int64_t FPower = 1;
  int64_t FLam = 0;
  int64_t FTortoise = -1;  // block numbers are never negative here
};

// The memo file: 8-bit text in 256-byte blocks. Line ends are stored as a
// single byte 13 and read back as 13 10.
class TTdbMemoFile : public TTdbBlockedBinaryFile {
 public:
  TTdbMemoFile(TdwFileSystem* FileSystem, std::u16string FileName, int16_t Version,
               TTdbEncryption* Encryption, int16_t ClientHdl = 1,
               TTdbPageManager* PageManager = nullptr);

  // ".mmo" below level 6, ".tdbm" at level 6.
  static const char16_t* FileExtension(int16_t Level);

  // Stores S (ANSI bytes): 13 10 and a lone 10 become 13. Frees the chain at
  // BlockIdx first. The new first block, 0 for an empty text, or a negative error.
  int32_t WriteString(int32_t BlockIdx, const std::string& S);
  // The whole text with 13 read back as 13 10. 0 or a negative error.
  int16_t ReadString(int32_t BlockIdx, std::string& S);
  // At most MaxLen characters (below 0: all). A stored 13 becomes 13 10, or
  // one space with SupressCrLf; a stored 10 becomes a space. A pair that would
  // cross MaxLen is left out. 0 or a negative error.
  int16_t ReadMemo(int32_t BlockIdx, std::string& Memo, int32_t MaxLen, bool SupressCrLf);
  // The length ReadString gives; 0 for BlockIdx 0; or a negative error.
  int32_t CalcMemoLength(int32_t BlockIdx);

  int32_t CopyFrom(TTdbBlockedBinaryFile& Source, int32_t BlockIdx) override;
  int16_t DamageError() const override { return -kTdbMemoDamaged; }

 protected:
  int32_t FindLastBlockOld(int32_t First) override;
  bool HoldsEnd(const uint8_t* Block) const override;
  int64_t ChainBlocks(const uint8_t*) const override { return -1; }
  int32_t SizeField(const uint8_t*) const override { return -1; }

 private:
  // Walks the chain at BlockIdx in runs of blocks that lie one after another
  // in memory, each linking to the next: F(const uint8_t* Run, int32_t Count)
  // gets Count whole blocks (deciphered) in chain order and returns Count to
  // go on, or the index of the block in which it stopped (at the terminator,
  // or when it has enough). A long text is read past the cache, in pieces
  // that grow with what was read. 0 (also when stopped), or a negative error.
  template <class Take>
  int16_t WalkRuns(int32_t BlockIdx, Take&& F);
  // As WalkRuns, giving F(const char* Text, size_t Count) the stored text
  // of each block up to the terminator; false from F stops the walk.
  template <class Take>
  int16_t WalkText(int32_t BlockIdx, Take&& F);
  // The stored bytes up to the terminator, at most MaxBytes (below 0: all).
  int16_t ReadRaw(int32_t BlockIdx, std::string& Raw, int64_t MaxBytes);
  int32_t WriteRaw(const char* Raw, size_t Size);
  // The stored form of the text being written (reused from write to write).
  std::string FStored;
  // Blocks read past the cache (reused from read to read).
  std::vector<uint8_t> FPastBlocks;
};

// The blob file: binary values (and UTF-16 memo texts) in blocks of the size
// chosen at creation, 512 by default.
class TTdbBlobFile : public TTdbBlockedBinaryFile {
 public:
  // BlockSize is used by NewFile; Open takes the file's own.
  TTdbBlobFile(TdwFileSystem* FileSystem, std::u16string FileName, int16_t Version,
               TTdbEncryption* Encryption, int32_t BlockSize = kTdbDefaultBlobBlockSize,
               int16_t ClientHdl = 1, TTdbPageManager* PageManager = nullptr);

  // ".blb" below level 6, ".tdbb" at level 6.
  static const char16_t* FileExtension(int16_t Level);

  // Stores Size bytes of Data after freeing the chain at BlockIdx. The new
  // first block, 0 for Size 0, or a negative error.
  int32_t WriteData(int32_t BlockIdx, const void* Data, int32_t Size);
  int32_t WriteString(int32_t BlockIdx, const std::string& S);
  // The value's bytes. 0 or a negative error.
  int16_t ReadString(int32_t BlockIdx, std::string& S);
  // The value's size; 0 for BlockIdx 0; or a negative error.
  int32_t CalcBlobLength(int32_t BlockIdx);
  // The first two bytes as a little-endian 16-bit value, 0 for a value
  // shorter than 2 bytes; or a negative error.
  int32_t ReadBlobType(int32_t BlockIdx);

  int32_t CopyFrom(TTdbBlockedBinaryFile& Source, int32_t BlockIdx) override;
  int16_t DamageError() const override { return -kTdbBlobDamaged; }

 protected:
  int32_t FindLastBlockOld(int32_t First) override;
  bool HoldsEnd(const uint8_t* Block) const override;
  int64_t ChainBlocks(const uint8_t* FirstBlock) const override;
  int32_t SizeField(const uint8_t* Block) const override;

 private:
  // Reads and checks the first block of the chain at BlockIdx into FWorkBlock
  // and gives the value's size, or the damage error.
  int32_t ReadFirst(int32_t BlockIdx);
  // Reads the blocks from Next on that the value still needs (as far as
  // Limit) straight from the file into S, when the cache holds none of them,
  // and takes them while they follow one another: their bytes then lie in S
  // from Pos on. S must have room for 4 + Blocks * block size bytes from
  // Pos - 4 on. The blocks taken (Pos and Link, the last one's link,
  // advanced), or 0 when the cache holds any of them (nothing read).
  int32_t ReadRunPastCache(int32_t Next, int32_t Limit, std::string& S, size_t Size, size_t& Pos,
                           int32_t& Link);
};

}  // namespace tdb
