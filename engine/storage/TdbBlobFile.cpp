#include "engine/storage/TdbBlobFile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>

#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/LineEnds.h"

namespace tdb {

namespace {

constexpr int16_t kOpenFailed = -2;
constexpr int16_t kWriteFailed = -3;
// A stored block size of 0 stands for this one.
constexpr int32_t kZeroBlockSize = 4096;
// Offsets inside a block.
constexpr int32_t kNextOffset = 0;
constexpr int32_t kSizeOffset = 4;
constexpr int32_t kFirstDataOffset = 8;
constexpr int32_t kDataOffset = 4;
// A plain value reads its blocks past the cache, in one request, when this
// many tiles of it are still to come (a memo: once it has read as many) and
// its blocks are at least this large.
constexpr int64_t kPastCacheMinTiles = 8;
constexpr int32_t kPastCacheMinBlockSize = 64;
// From this block size on, a value read past the cache is scattered by the
// system straight to its place, links apart, instead of moved down after
// the read: below it the system's cost per slice outweighs the move.
constexpr int32_t kScatterMinBlockSize = 1024;
// A memo file keeps its buffer for the stored text up to this size.
constexpr size_t kKeptStoredBytes = 4 << 20;

bool IsMemoEnd(uint8_t c) { return c == 0 || c == 26; }

// The blocks of a walk as runs of consecutive numbers. A walk bounded by a
// value's size ends even when it runs in a circle, so a circle shows only as
// a block met twice; most chains are a few runs, so the check is cheap.
class TBlockRuns {
 public:
  void Add(int32_t Block) {
    if (!FRuns.empty() && FRuns.back().second + 1 == Block)
      ++FRuns.back().second;
    else
      FRuns.emplace_back(Block, Block);
  }
  // Blocks First .. Last, known to follow one another.
  void AddRun(int32_t First, int32_t Last) { FRuns.emplace_back(First, Last); }
  bool HasRepeat() {
    std::sort(FRuns.begin(), FRuns.end());
    for (size_t i = 1; i < FRuns.size(); ++i)
      if (FRuns[i].first <= FRuns[i - 1].second) return true;
    return false;
  }

 private:
  std::vector<std::pair<int32_t, int32_t>> FRuns;  // first and last block
};

// The first of Count bytes at P that ends a memo text (0 or 26), or P + Count.
const uint8_t* FindMemoEnd(const uint8_t* P, size_t Count) {
  const void* zero = std::memchr(P, 0, Count);
  const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - P) : Count;
  const void* eof = std::memchr(P, 26, n);
  return eof ? static_cast<const uint8_t*>(eof) : P + n;
}

// The first byte 13 or 10 from P on (before End), or End. Sixteen bytes are
// compared at a time: one scan finds both, where two searches for one byte
// each would cost a call per line.
const char* NextLineEnd(const char* P, const char* End) {
  if constexpr (std::endian::native == std::endian::little) {
    using V = uint8_t __attribute__((vector_size(16)));
    while (End - P >= 16) {
      V v;
      std::memcpy(&v, P, sizeof v);
      const V m = reinterpret_cast<V>((v == 13) | (v == 10));
      uint64_t lo, hi;
      std::memcpy(&lo, &m, 8);
      std::memcpy(&hi, reinterpret_cast<const char*>(&m) + 8, 8);
      if ((lo | hi) != 0)
        return P + (lo != 0 ? std::countr_zero(lo) : 64 + std::countr_zero(hi)) / 8;
      P += 16;
    }
  }
  for (; P < End; ++P)
    if (*P == '\r' || *P == '\n') return P;
  return End;
}

}  // namespace

// ---------------------------------------------------------------------------
// TTdbChainGuard

bool TTdbChainGuard::Visit(int32_t Block) {
  if (++FSteps > FMaxSteps) return false;
  if (Block == FTortoise) return false;
  // The tortoise jumps to the hare at every power of two: a cycle is met
  // within twice its length once the walk is inside it.
  if (++FLam == FPower) {
    FTortoise = Block;
    FPower *= 2;
    FLam = 0;
  }
  return true;
}

// ---------------------------------------------------------------------------
// TTdbBlockedBinaryFile

TTdbBlockedBinaryFile::TTdbBlockedBinaryFile(TdwFileSystem* FileSystem, std::u16string FileName,
                                             int16_t Version, TTdbEncryption* Encryption,
                                             bool FixedBlockSize, int32_t BlockSize,
                                             int16_t ClientHdl, TTdbPageManager* PageManager)
    : FFileSystem(FileSystem),
      FPageManager(PageManager ? PageManager : &TTdbPageManager::Instance()),
      FClientHdl(ClientHdl),
      FFileName(std::move(FileName)),
      // A cipher object that leaves data as it is needs no buffers or whole-block reads.
      FEncryption(dynamic_cast<TTdbNoEncryption*>(Encryption) ? nullptr : Encryption),
      FFixedBlockSize(FixedBlockSize),
      FBlockSize(BlockSize),
      FVersion(Version) {}

TTdbBlockedBinaryFile::~TTdbBlockedBinaryFile() { Close(); }

bool TTdbBlockedBinaryFile::IsOpen() const { return FStorage && FStorage->IsOpen(); }

int16_t TTdbBlockedBinaryFile::NewFile() {
  Close();
  if (FBlockSize < kTdbMinBlobBlockSize || FBlockSize > kTdbMaxBlobBlockSize) return kWriteFailed;
  try {
    FStorage =
        std::make_unique<TTdbClientStorage>(*FPageManager, FFileSystem, FFileName, FClientHdl);
    FStorage->SetPageSize(FBlockSize);
    FStorage->NewStorage();
    FReadOnly = false;
    FDamaged = false;
    FPage = FStorage->CreatePageSite();
    FRun = FStorage->CreatePageSite();
    ForgetRun();
    FWorkBlock.assign(FBlockSize, 0);
    FTempBlock.assign(FBlockSize, 0);
    FNextBlock = 1;
    FLastBlock = 0;
    FPage->InitPage(0);
    FPage->CopyFrom(FWorkBlock.data(), 0, 0, FBlockSize);
    WriteHeader();
    // A created file that never reached the disk could not be opened again.
    FStorage->Flush();
    return 0;
  } catch (const std::exception&) {
    Close();
    return kWriteFailed;
  }
}

int16_t TTdbBlockedBinaryFile::Open(bool ReadOnly, bool Exclusive) {
  Close();
  try {
    FStorage =
        std::make_unique<TTdbClientStorage>(*FPageManager, FFileSystem, FFileName, FClientHdl);
    if (FFixedBlockSize) FStorage->SetPageSize(FBlockSize);
    FStorage->Open(ReadOnly, Exclusive);
    FReadOnly = ReadOnly;
    FDamaged = false;
    FPage = FStorage->CreatePageSite();
    FRun = FStorage->CreatePageSite();
    ForgetRun();
    if (!ReadHeader(true)) {
      Close();
      return kOpenFailed;
    }
    FWorkBlock.assign(FBlockSize, 0);
    FTempBlock.assign(FBlockSize, 0);
    return 0;
  } catch (const std::exception&) {
    Close();
    return kOpenFailed;
  }
}

bool TTdbBlockedBinaryFile::ReadHeader(bool WithBlockSize) {
  // Past the file's end the page reads as zeros, which would pass for an
  // empty header.
  const int64_t dataBytes = FStorage->DataSize();
  if (dataBytes < kTdbMinBlobBlockSize) return false;
  FPage->LoadPage(0);
  const int32_t next = FPage->ReadInt32(0);
  const int32_t last = FPage->ReadInt32(4);
  if (WithBlockSize && !FFixedBlockSize) {
    int32_t size = FPage->ReadInt32(8);
    if (size == 0) size = kZeroBlockSize;
    if (size < kTdbMinBlobBlockSize || size > kTdbMaxBlobBlockSize) {
      // Reads stay possible (with some block size) so that the repair can
      // look at the file; writes are refused.
      FDamaged = true;
      size = kZeroBlockSize;
    }
    FBlockSize = size;
  }
  // A block size read from a damaged header says nothing about the length
  // the file should have; the repair still gets to look at it.
  const int32_t stored = FPage->ReadInt32(8);
  const bool sizeTrusted = FFixedBlockSize || (stored == 0 ? kZeroBlockSize : stored) == FBlockSize;
  if (sizeTrusted && dataBytes < FBlockSize) return false;
  if (WithBlockSize && FStorage->PageSize() != FBlockSize) {
    // Another client of the file in this process may have imposed its page size.
    FPage->UnloadPage();
    ForgetRun();
    FStorage->SetPageSize(FBlockSize);
  }
  FNextBlock = next;
  FLastBlock = last;
  // NextBlock 0 would make block 0 (the header) the next free block.
  if (next == 0 || next > WholeBlocks() || last < 0) FDamaged = true;
  return true;
}

int64_t TTdbBlockedBinaryFile::WholeBlocks() { return FStorage->DataSize() / FBlockSize; }

void TTdbBlockedBinaryFile::Close() {
  FKnownChain = {};
  FRun.reset();
  FRunCount = 0;
  FPage.reset();
  if (FStorage) {
    try {
      if (FStorage->IsOpen()) FStorage->Close();
    } catch (const std::exception&) {
      // Closing gives the storage back whatever happens; nothing to report.
    }
    FStorage.reset();
  }
  FTakenBlocks.clear();
}

void TTdbBlockedBinaryFile::Flush() {
  if (IsOpen()) FStorage->Flush();
}

int16_t TTdbBlockedBinaryFile::Undo() {
  if (!IsOpen()) return kOpenFailed;
  try {
    ForgetRun();
    FStorage->Undo();
    return ReadHeader(false) ? 0 : kOpenFailed;
  } catch (const std::exception&) {
    return kOpenFailed;
  }
}

int16_t TTdbBlockedBinaryFile::Update() {
  if (!IsOpen()) return kOpenFailed;
  try {
    ForgetRun();
    FStorage->Invalidate();
    return ReadHeader(false) ? 0 : kOpenFailed;
  } catch (const std::exception&) {
    return kOpenFailed;
  }
}

void TTdbBlockedBinaryFile::UpdateDir() {
  if (IsOpen()) FStorage->UpdateDir();
}

int16_t TTdbBlockedBinaryFile::Empty() {
  if (!IsOpen() || FReadOnly) return kWriteFailed;
  try {
    FPage->UnloadPage();
    ForgetRun();
    FStorage->SetPageCount(1);
    FNextBlock = 1;
    FLastBlock = 0;
    WriteHeader();
    FDamaged = false;
    FTakenBlocks.clear();
    return 0;
  } catch (const std::exception&) {
    return kWriteFailed;
  }
}

void TTdbBlockedBinaryFile::WriteHeader() {
  FPage->LoadPage(0);
  FPage->WriteInt32(0, FNextBlock);
  FPage->WriteInt32(4, FLastBlock);
  FPage->WriteInt32(8, FBlockSize);
}

void TTdbBlockedBinaryFile::ForgetRun() {
  FRunFirst = 0;
  FRunCount = 0;
  FRunCreate = false;
  if (FRun) FRun->UnloadPage();
}

uint8_t* TTdbBlockedBinaryFile::BindBlock(int32_t BlockNo, bool Create, int64_t Ahead,
                                          int64_t Overwrite) {
  FRunCount = 0;
  const int64_t most = Create ? Ahead : std::numeric_limits<int32_t>::max();
  FRunCount =
      FRun->BindRun(BlockNo, static_cast<int32_t>(std::clamp<int64_t>(most, 1, kTdbMaxBlockNo)),
                    Create, std::clamp<int64_t>(Ahead, 1, kTdbMaxBlockNo), Overwrite);
  FRunFirst = BlockNo;
  FRunCreate = Create;
  FRunBase = FRun->GetAddress(0);
  return FRunBase;
}

void TTdbBlockedBinaryFile::SealBlock(uint8_t* Address) {
  if (FEncryption) FEncryption->EncryptBlock(Address, static_cast<size_t>(FBlockSize));
  FRun->Modify();
}

void TTdbBlockedBinaryFile::SealBlock(uint8_t* Address, const TPlacedBlock& Placed) {
  SealBlock(Address);
  if (Placed.Appended) {
    FLastBlock = Placed.Block;
    FWritePages = std::max(FWritePages, Placed.Block + 1);  // the file reaches this block now
  }
  FNextBlock = Placed.NextFree;
}

const uint8_t* TTdbBlockedBinaryFile::ViewBlock(int32_t BlockNo, int64_t Ahead) {
  const uint8_t* p = BlockAt(BlockNo, false, Ahead);
  if (FEncryption == nullptr) return p;
  std::memcpy(FWorkBlock.data(), p, static_cast<size_t>(FBlockSize));
  FEncryption->DecryptBlock(FWorkBlock.data(), static_cast<size_t>(FBlockSize));
  return FWorkBlock.data();
}

void TTdbBlockedBinaryFile::ReadBlock(int32_t BlockNo, uint8_t* Buffer) {
  std::memcpy(Buffer, BlockAt(BlockNo), static_cast<size_t>(FBlockSize));
  if (FEncryption) FEncryption->DecryptBlock(Buffer, static_cast<size_t>(FBlockSize));
}

int32_t TTdbBlockedBinaryFile::ReadLink(int32_t BlockNo) {
  if (FEncryption == nullptr) return ReadLEI32(BlockAt(BlockNo) + kNextOffset);
  ReadBlock(BlockNo, FTempBlock.data());
  return ReadLEI32(FTempBlock.data() + kNextOffset);
}

void TTdbBlockedBinaryFile::WriteLink(int32_t BlockNo, int32_t Value) {
  uint8_t* p = BlockAt(BlockNo);
  if (FEncryption) FEncryption->DecryptBlock(p, static_cast<size_t>(FBlockSize));
  WriteLE32(p + kNextOffset, static_cast<uint32_t>(Value));
  SealBlock(p);
}

int32_t TTdbBlockedBinaryFile::LinkLimit() {
  // Every operation starts here: the run an earlier one bound may have been
  // dropped by another client of the file since, so the next access binds again.
  FRunCount = 0;
  // Only blocks wholly inside the file's data: one cut short would read on
  // into zeros that pass for text, a terminator or a link.
  return static_cast<int32_t>(std::min<int64_t>(FLastBlock, WholeBlocks() - 1));
}

int16_t TTdbBlockedBinaryFile::MarkDamaged() {
  FDamaged = true;
  return DamageError();
}

int64_t TTdbBlockedBinaryFile::PastCacheMinBytes() const {
  return kPastCacheMinTiles * FStorage->TileSize();
}

void TTdbBlockedBinaryFile::KnowChain(int32_t First, int32_t Last, int32_t LastLink,
                                      uint64_t Generation) {
  // Blocks read past the cache are not cached: without this the rewrite
  // would read them all again to find the chain's end.
  if (LastLink == -1 && FVersion >= 5) FKnownChain = {First, Last, Generation};
}

int64_t TTdbBlockedBinaryFile::BlobBlocks(int64_t Size) const {
  const int64_t first = FBlockSize - kFirstDataOffset;
  if (Size <= first) return 1;
  const int64_t further = FBlockSize - kDataOffset;
  return 1 + (Size - first + further - 1) / further;
}

int32_t TTdbBlockedBinaryFile::PlaceBlock(bool IsLast, TPlacedBlock& Placed) {
  if (FNextBlock > kTdbMaxBlockNo || FLastBlock >= kTdbMaxBlockNo) return -kTdbBlobStorageFull;
  if (FNextBlock < 0 || FNextBlock > FLastBlock) {
    // Free list empty: append. A block that is not the last points where the
    // next appended block will go.
    // The file holds blocks up to LastBlock; a header that claims more would
    // have the file grow by the gap at the next flush.
    if (FLastBlock >= FWritePages) {
      FWritePages = static_cast<int32_t>(std::min<int64_t>(WholeBlocks(), kTdbMaxBlockNo));
      if (FLastBlock >= FWritePages) return MarkDamaged();
    }
    const int32_t n = FLastBlock + 1;
    Placed = {n, IsLast ? -1 : n + 1, n + 1, true};
    return n;
  }
  const int32_t n = FNextBlock;
  // A free block outside the file, or one this value already took (the free
  // list runs in a circle), would overwrite data.
  if (n < 1 || n > FWriteLimit) {
    FNextBlock = FLastBlock + 1;
    return MarkDamaged();
  }
  int32_t nextFree;
  int32_t freed;
  if (FreedHead(freed, nextFree) && freed == n) {
    // The chain just freed heads the free list: its links are known, and its
    // blocks are distinct and not the older free list's head.
    TakeFreed(1);
  } else {
    if (!FTakenComplete) {
      for (size_t i = 0; i <= FFreedPos && i < FFreedRuns.size(); ++i) {
        const int32_t taken = i < FFreedPos ? FFreedRuns[i].Count : FFreedTaken;
        for (int32_t j = 0; j < taken; ++j) FTakenBlocks.insert(FFreedRuns[i].First + j);
      }
      FTakenComplete = true;
    }
    if (!FTakenBlocks.insert(n).second) {
      FNextBlock = FLastBlock + 1;
      return MarkDamaged();
    }
    nextFree = ReadLink(n);
  }
  if (nextFree < 1 || nextFree > FLastBlock + 1) {
    FNextBlock = FLastBlock + 1;
    return MarkDamaged();
  }
  Placed = {n, IsLast ? -1 : nextFree, nextFree, false};
  return n;
}

uint8_t* TTdbBlockedBinaryFile::BlockForWrite(const TPlacedBlock& Placed, int64_t Ahead) {
  if (!Placed.Appended) return BlockAt(Placed.Block);  // a free block inside the file
  // Appended blocks follow one another up to the value's end (or the largest block number).
  return BlockAt(Placed.Block, true,
                 std::min<int64_t>(Ahead, int64_t{kTdbMaxBlockNo} - Placed.Block + 1));
}

template <class Fill>
int32_t TTdbBlockedBinaryFile::WriteBlocks(int64_t Blocks, Fill&& F) {
  int32_t first = 0;
  for (int64_t k = 0; k < Blocks;) {
    TPlacedBlock placed;
    const int32_t n = PlaceBlock(k + 1 == Blocks, placed);
    if (n < 0) {
      WriteHeader();
      return n;
    }
    uint8_t* w = BlockForWrite(placed, Blocks - k);
    WriteLE32(w + kNextOffset, static_cast<uint32_t>(placed.Link));
    F(w, k);
    SealBlock(w, placed);
    if (first == 0) first = n;
    ++k;
    if (placed.Appended) {
      // The free list is empty now: the next blocks are appended one after
      // another, as far as the bound run reaches (it was bound for them and
      // is already marked changed).
      const int32_t runEnd = FRunFirst + FRunCount;
      int32_t b = n + 1;
      for (; k < Blocks && b < runEnd; ++k, ++b) {
        w += FBlockSize;
        WriteLE32(w + kNextOffset, static_cast<uint32_t>(k + 1 == Blocks ? -1 : b + 1));
        F(w, k);
        if (FEncryption) FEncryption->EncryptBlock(w, static_cast<size_t>(FBlockSize));
      }
      if (b > n + 1) {
        FLastBlock = b - 1;
        FWritePages = std::max(FWritePages, b);
        FNextBlock = b;
      }
      continue;
    }
    // The chain just freed heads the free list: its blocks and links are
    // known. Anything unusual goes back to PlaceBlock, which reports it.
    int32_t b, nextFree;
    while (k < Blocks && FreedHead(b, nextFree) && FLastBlock < kTdbMaxBlockNo) {
      if (b != FNextBlock || b < 1 || b > FWriteLimit || nextFree < 1 || nextFree > FLastBlock + 1)
        break;
      const TFreedRun& run = FFreedRuns[FFreedPos];
      const int64_t inRun = run.Count - FFreedTaken - 1;
      // Blocks from b on that this pass writes whole whatever the links after
      // the run say: a tile they cover is not read first.
      uint8_t* p =
          BlockAt(b, false, 1, std::min<int64_t>({inRun, Blocks - k, FWriteLimit - b + 1}));
      // The blocks of the run that follow this one in the bound tile link to
      // their neighbour: they are filled in one loop.
      const int64_t n = std::min<int64_t>(
          {inRun, int64_t{FRunFirst} + FRunCount - b - 1, Blocks - k - 1, FWriteLimit - b});
      for (int64_t i = 0; i < n; ++i, ++k, p += FBlockSize) {
        WriteLE32(p + kNextOffset, static_cast<uint32_t>(b + i + 1));
        F(p, k);
        if (FEncryption) FEncryption->EncryptBlock(p, static_cast<size_t>(FBlockSize));
      }
      if (n > 0) {
        TakeFreed(static_cast<int32_t>(n));
        b += static_cast<int32_t>(n);
        nextFree = b + 1 < run.First + run.Count ? b + 1 : run.Next;
        FNextBlock = b;
        if (nextFree < 1 || nextFree > FLastBlock + 1) {
          FRun->Modify();
          break;
        }
      }
      TakeFreed(1);
      WriteLE32(p + kNextOffset, static_cast<uint32_t>(k + 1 == Blocks ? -1 : nextFree));
      F(p, k);
      if (FEncryption) FEncryption->EncryptBlock(p, static_cast<size_t>(FBlockSize));
      FRun->Modify();
      FNextBlock = nextFree;
      ++k;
    }
  }
  WriteHeader();
  return first;
}

int32_t TTdbBlockedBinaryFile::FindLastBlock(int32_t First) {
  const int32_t limit = LinkLimit();
  if (First < 1 || First > limit) return MarkDamaged();
  if (FVersion < 5) return FindLastBlockOld(First);
  if (FKnownChain.First == First && FKnownChain.Last <= limit &&
      FStorage->Unchanged(FKnownChain.Generation, First, FKnownChain.Last - First + 1)) {
    // Read whole a moment ago, block after block, and changed by no one since.
    const int32_t last = FKnownChain.Last;
    FKnownChain = {};
    if (FNextBlock >= First && FNextBlock <= last) return MarkDamaged();
    if (last > First) AddFreed(First, last, last - First);
    return last;
  }
  TTdbChainGuard guard(limit);
  int32_t b = First;
  for (;;) {
    // Meeting the head of the free list means the chain is free already:
    // freeing it again would tie the free list into a circle.
    if (!guard.Visit(b) || b == FNextBlock) return MarkDamaged();
    int32_t raw;
    if (FEncryption) {
      raw = ReadLink(b);
    } else {
      // Plain links are read straight from the bound run. Where the chain
      // goes on to the next block of the run, the next link's address does
      // not wait for this one's value: the walk runs at memory speed.
      const uint8_t* p = BlockAt(b);
      const int32_t runEnd = std::min(FRunFirst + FRunCount - 1, limit);
      raw = ReadLEI32(p + kNextOffset);
      if (raw == b + 1 && raw <= runEnd) {
        const int32_t from = b;
        do {
          b = raw;
          p += FBlockSize;
          raw = ReadLEI32(p + kNextOffset);
        } while (raw == b + 1 && raw <= runEnd);
        // Blocks from + 1 .. b follow one another: no cycle closes among
        // them, and the free list's head must not be one of them.
        if (!guard.Pass(b - from) || (FNextBlock > from && FNextBlock <= b)) return MarkDamaged();
        AddFreed(from, b, b - from);
      }
    }
    if (raw == -1) return b;
    const int32_t next = LinkOf(raw);
    if (next < 1 || next > limit) return MarkDamaged();
    AddFreed(b, next);
    b = next;
  }
}

int16_t TTdbBlockedBinaryFile::FreeChain(int32_t First) {
  if (FDamaged) return DamageError();
  if (!IsOpen() || FReadOnly) return kWriteFailed;
  try {
    ClearFreed();
    const int32_t last = FindLastBlock(First);
    if (last < 0) {
      ClearFreed();
      return static_cast<int16_t>(last);
    }
    WriteLink(last, FNextBlock);
    AddFreed(last, FNextBlock);
    FNextBlock = First;
    WriteHeader();
    return 0;
  } catch (const std::exception&) {
    return kWriteFailed;
  }
}

int16_t TTdbBlockedBinaryFile::BeginWrite(int32_t BlockIdx) {
  if (FDamaged) return DamageError();
  if (!IsOpen() || FReadOnly) return kWriteFailed;
  FTakenBlocks.clear();
  FTakenComplete = false;
  ClearFreed();
  try {
    FWriteLimit = LinkLimit();
    FWritePages = static_cast<int32_t>(std::min<int64_t>(WholeBlocks(), kTdbMaxBlockNo));
  } catch (const std::exception&) {
    return kWriteFailed;
  }
  if (BlockIdx > 0) return FreeChain(BlockIdx);
  return 0;
}

int16_t TTdbBlockedBinaryFile::CreateBlockList(std::vector<TBlobBlockListItem>& BlockList,
                                               int32_t& CountBlocks, int32_t& FirstFreeBlock) {
  BlockList.clear();
  CountBlocks = 0;
  FirstFreeBlock = FNextBlock;
  if (!IsOpen()) return kOpenFailed;
  FRunCount = 0;
  try {
    const int64_t wholeBlocks = WholeBlocks();
    const int64_t count = std::max<int64_t>(0, std::min<int64_t>(wholeBlocks - 1, FLastBlock));
    BlockList.assign(static_cast<size_t>(count) + 1, TBlobBlockListItem{});
    for (int32_t n = 1; n <= count; ++n) {
      ReadBlock(n, FTempBlock.data());
      TBlobBlockListItem& item = BlockList[static_cast<size_t>(n)];
      item.NextBlockNo = ReadLEI32(FTempBlock.data() + kNextOffset);
      item.BlobSize = SizeField(FTempBlock.data());
      item.IsLast = HoldsEnd(FTempBlock.data());
    }
    CountBlocks = static_cast<int32_t>(count);
    return count < FLastBlock ? 1 : 0;
  } catch (const std::exception&) {
    BlockList.clear();
    CountBlocks = 0;
    return kOpenFailed;
  }
}

int16_t TTdbBlockedBinaryFile::Check(const std::vector<int32_t>& ChainStarts) {
  if (FDamaged) return DamageError();
  if (!IsOpen()) return kOpenFailed;
  FRunCount = 0;
  try {
    const int64_t wholeBlocks = WholeBlocks();
    if (FLastBlock < 0 || FLastBlock > wholeBlocks - 1) return MarkDamaged();
    // 0 unseen, 1 free, 2 in a chain. Bounded by the blocks the file holds.
    std::vector<uint8_t> seen(static_cast<size_t>(FLastBlock) + 1, 0);
    int32_t b = FNextBlock;
    while (b >= 1 && b <= FLastBlock) {
      if (seen[static_cast<size_t>(b)] != 0) return MarkDamaged();
      seen[static_cast<size_t>(b)] = 1;
      ReadBlock(b, FTempBlock.data());
      b = ReadLEI32(FTempBlock.data() + kNextOffset);
    }
    if (b == 0) return MarkDamaged();
    for (const int32_t first : ChainStarts) {
      if (first == 0) continue;
      if (first < 1 || first > FLastBlock) return MarkDamaged();
      ReadBlock(first, FTempBlock.data());
      const int64_t blocks = ChainBlocks(FTempBlock.data());
      if (blocks > FLastBlock) return MarkDamaged();
      b = first;
      for (int64_t k = 1;; ++k) {
        if (seen[static_cast<size_t>(b)] != 0) return MarkDamaged();
        seen[static_cast<size_t>(b)] = 2;
        if (blocks >= 0 ? k == blocks : HoldsEnd(FTempBlock.data())) break;
        const int32_t next = LinkOf(ReadLEI32(FTempBlock.data() + kNextOffset));
        if (next < 1 || next > FLastBlock) return MarkDamaged();
        b = next;
        ReadBlock(b, FTempBlock.data());
      }
    }
    return 0;
  } catch (const std::exception&) {
    return kOpenFailed;
  }
}

int16_t TTdbBlockedBinaryFile::RebuildFreeList(const std::vector<bool>& InUse) {
  if (!IsOpen() || FReadOnly) return kWriteFailed;
  try {
    ForgetRun();
    FPage->LoadPage(0);
    if (!FFixedBlockSize) {
      // A block size read wrongly would put the links in the middle of blocks.
      const int32_t stored = FPage->ReadInt32(8);
      if ((stored == 0 ? kZeroBlockSize : stored) != FBlockSize) return DamageError();
    }
    const int64_t wholeBlocks = WholeBlocks();
    FLastBlock = static_cast<int32_t>(
        std::clamp<int64_t>(FLastBlock, 0, std::max<int64_t>(wholeBlocks - 1, 0)));
    int32_t next = FLastBlock + 1;  // past LastBlock: the end of the list
    for (int32_t b = FLastBlock; b >= 1; --b) {
      if (static_cast<size_t>(b) < InUse.size() && InUse[static_cast<size_t>(b)]) continue;
      WriteLink(b, next);
      next = b;
    }
    FNextBlock = next;
    WriteHeader();
    FDamaged = false;
    FKnownChain = {};
    FTakenBlocks.clear();
    ClearFreed();
    return 0;
  } catch (const std::exception&) {
    return kWriteFailed;
  }
}

// ---------------------------------------------------------------------------
// TTdbMemoFile

TTdbMemoFile::TTdbMemoFile(TdwFileSystem* FileSystem, std::u16string FileName, int16_t Version,
                           TTdbEncryption* Encryption, int16_t ClientHdl,
                           TTdbPageManager* PageManager)
    : TTdbBlockedBinaryFile(FileSystem, std::move(FileName), Version, Encryption, true,
                            kTdbMemoBlockSize, ClientHdl, PageManager) {
  FLinkMask = kTdbMaxBlockNo;
}

const char16_t* TTdbMemoFile::FileExtension(int16_t Level) {
  return Level >= 6 ? u".tdbm" : u".mmo";
}

bool TTdbMemoFile::HoldsEnd(const uint8_t* Block) const {
  const uint8_t* text = Block + kDataOffset;
  return std::any_of(text, text + (FBlockSize - kDataOffset), IsMemoEnd);
}

int32_t TTdbMemoFile::FindLastBlockOld(int32_t First) {
  const int32_t limit = LinkLimit();
  TTdbChainGuard guard(limit);
  int32_t b = First;
  for (;;) {
    if (!guard.Visit(b) || b == FNextBlock) return MarkDamaged();
    ReadBlock(b, FTempBlock.data());
    if (HoldsEnd(FTempBlock.data())) return b;
    const int32_t next = LinkOf(ReadLEI32(FTempBlock.data() + kNextOffset));
    if (next < 1 || next > limit) return MarkDamaged();
    AddFreed(b, next);
    b = next;
  }
}

template <class Take>
int16_t TTdbMemoFile::WalkRuns(int32_t BlockIdx, Take&& F) {
  if (BlockIdx == 0) return 0;
  if (!IsOpen()) return kOpenFailed;
  try {
    const int32_t limit = LinkLimit();
    if (BlockIdx < 1 || BlockIdx > limit) return MarkDamaged();
    const size_t B = static_cast<size_t>(FBlockSize);
    const bool plain = FEncryption == nullptr;
    const int64_t pastCacheMin = PastCacheMinBytes();
    // Taken before any block is read, so that a change made meanwhile shows;
    // only where the file can hold a text that goes past the cache.
    const uint64_t generation =
        plain && int64_t{limit} * FBlockSize >= pastCacheMin ? FStorage->Generation() : 0;
    TTdbChainGuard guard(limit);
    int64_t walked = 0;
    bool readPast = false, jumped = false;
    int32_t b = BlockIdx;
    for (;;) {
      if (!guard.Visit(b)) return MarkDamaged();
      const uint8_t* run;
      int32_t avail = 1;
      if (!plain) {
        run = ViewBlock(b);
      } else {
        const int64_t piece = std::min<int64_t>(
            {walked, static_cast<int64_t>(FPastBlocks.size() / B), int64_t{limit} - b + 1});
        const bool bound = b >= FRunFirst && b - FRunFirst < FRunCount;
        if (!bound && walked * FBlockSize >= pastCacheMin && piece > 0 &&
            FStorage->ReadPastCache(b, static_cast<int32_t>(piece), FPastBlocks.data())) {
          run = FPastBlocks.data();
          avail = static_cast<int32_t>(piece);
          readPast = true;
        } else {
          run = BlockAt(b);
          avail = std::min(FRunFirst + FRunCount - b, limit - b + 1);
          // Room for the next piece, should the text go on past the cache.
          if (walked * FBlockSize >= pastCacheMin / 2 && FPastBlocks.size() < 2 * walked * B)
            FPastBlocks.resize(std::min<size_t>(2 * walked * B, kKeptStoredBytes / B * B));
        }
      }
      int32_t n = 1;
      while (n < avail && LinkOf(ReadLEI32(run + (n - 1) * B + kNextOffset)) == b + n) ++n;
      if (!guard.Pass(n - 1)) return MarkDamaged();
      walked += n;
      const int32_t stop = F(run, n);
      const int32_t raw =
          ReadLEI32(run + static_cast<size_t>(std::min(stop, n - 1)) * B + kNextOffset);
      if (stop < n) {
        if (readPast && !jumped) KnowChain(BlockIdx, b + stop, raw, generation);
        return 0;
      }
      const int32_t next = LinkOf(raw);
      if (next < 1 || next > limit) return MarkDamaged();
      jumped = jumped || next != b + n;
      b = next;
    }
  } catch (const std::exception&) {
    return kOpenFailed;
  }
}

template <class Take>
int16_t TTdbMemoFile::WalkText(int32_t BlockIdx, Take&& F) {
  const size_t B = static_cast<size_t>(FBlockSize);
  const size_t textSize = B - kDataOffset;
  return WalkRuns(BlockIdx, [&](const uint8_t* Run, int32_t Count) {
    for (int32_t k = 0; k < Count; ++k) {
      const uint8_t* text = Run + static_cast<size_t>(k) * B + kDataOffset;
      const size_t n = static_cast<size_t>(FindMemoEnd(text, textSize) - text);
      if (!F(reinterpret_cast<const char*>(text), n) || n != textSize)
        return k;  // else the terminator
    }
    return Count;
  });
}

int16_t TTdbMemoFile::ReadRaw(int32_t BlockIdx, std::string& Raw, int64_t MaxBytes) {
  Raw.clear();
  const int16_t r = WalkText(BlockIdx, [&](const char* Text, size_t Count) {
    if (MaxBytes >= 0 &&
        static_cast<int64_t>(Count) > MaxBytes - static_cast<int64_t>(Raw.size())) {
      Raw.append(Text, static_cast<size_t>(MaxBytes - static_cast<int64_t>(Raw.size())));
      return false;
    }
    Raw.append(Text, Count);
    return true;
  });
  if (r < 0) Raw.clear();
  return r;
}

namespace {

// Appends the stored text Raw with its line ends expanded: 13 as 13 10 (one
// space with SupressCrLf), 10 as one space. Stops before Limit characters
// would be exceeded, and never after half a line end; false once stopped.
bool AppendExpanded(std::string& Memo, std::string_view Raw, size_t Limit, bool SupressCrLf) {
  const char* p = Raw.data();
  const char* const end = p + Raw.size();
  while (p < end) {
    if (Memo.size() >= Limit) return false;
    // Text up to the next line end as it is.
    const char* stop = NextLineEnd(p, end);
    const size_t span = std::min(static_cast<size_t>(stop - p), Limit - Memo.size());
    Memo.append(p, span);
    p += span;
    if (p == end) break;
    if (Memo.size() >= Limit) return false;
    if (*p++ == '\n' || SupressCrLf) {
      Memo.push_back(' ');
    } else {
      if (Memo.size() + 2 > Limit) return false;  // never half a line end
      Memo.append("\r\n");
    }
  }
  return Memo.size() < Limit;
}

}  // namespace

int16_t TTdbMemoFile::ReadMemo(int32_t BlockIdx, std::string& Memo, int32_t MaxLen,
                               bool SupressCrLf) {
  int16_t r;
  if (MaxLen < 0) {
    // The whole text, expanded block by block straight from the cached
    // blocks into the caller's buffer, which is reused as it is (its size is
    // room to write in) and cut to the text at the end.
    size_t length = 0;
    const size_t B = static_cast<size_t>(FBlockSize);
    const size_t textSize = B - kDataOffset;
    r = WalkRuns(BlockIdx, [&](const uint8_t* Run, int32_t Count) {
      // A few blocks at a time: the room each step needs grows the buffer
      // only a little beyond the text.
      constexpr int32_t kStep = 64;
      for (int32_t k = 0; k < Count; k += kStep) {
        const int32_t blocks = std::min(kStep, Count - k);
        const size_t need = length + plat::ExpandRoom(static_cast<size_t>(blocks) * textSize);
        if (Memo.size() < need) {
          if (Memo.capacity() < need) Memo.reserve(std::max(need, Memo.capacity() / 2 * 3));
          Memo.resize(need);  // fills only what is new
        }
        bool ended;
        length +=
            plat::ExpandLineEnds(Run + static_cast<size_t>(k) * B, static_cast<size_t>(blocks), B,
                                 kDataOffset, Memo.data() + length, SupressCrLf, ended);
        if (ended) {
          // The block that held the terminator.
          int32_t j = k;
          while (j + 1 < k + blocks && !HoldsEnd(Run + static_cast<size_t>(j) * B)) ++j;
          return j;
        }
      }
      return Count;
    });
    if (r == 0) Memo.resize(length);
  } else {
    Memo.clear();
    std::string raw;
    // Every stored byte gives at least one character.
    r = ReadRaw(BlockIdx, raw, MaxLen);
    if (r == 0) {
      Memo.reserve(std::min(static_cast<size_t>(MaxLen), raw.size() + raw.size() / 8));
      AppendExpanded(Memo, raw, static_cast<size_t>(MaxLen), SupressCrLf);
    }
  }
  if (r < 0) Memo.clear();
  return r;
}

int16_t TTdbMemoFile::ReadString(int32_t BlockIdx, std::string& S) {
  return ReadMemo(BlockIdx, S, -1, false);
}

int32_t TTdbMemoFile::CalcMemoLength(int32_t BlockIdx) {
  int64_t length = 0;
  const int16_t r = WalkText(BlockIdx, [&](const char* Text, size_t Count) {
    length += static_cast<int64_t>(Count) + std::count(Text, Text + Count, '\r');
    return true;
  });
  if (r < 0) return r;
  return static_cast<int32_t>(std::min<int64_t>(length, std::numeric_limits<int32_t>::max()));
}

int32_t TTdbMemoFile::WriteRaw(const char* Raw, size_t Size) {
  if (Size == 0) return 0;
  try {
    const size_t textSize = static_cast<size_t>(FBlockSize - kDataOffset);
    size_t pos = 0;
    // A full last block leaves no room for the terminator: it takes one more.
    return WriteBlocks(static_cast<int64_t>(Size / textSize) + 1, [&](uint8_t* W, int64_t) {
      const size_t take = std::min(textSize, Size - pos);
      std::memcpy(W + kDataOffset, Raw + pos, take);
      // The rest of the block, terminator included, is zero.
      std::memset(W + kDataOffset + take, 0, textSize - take);
      pos += take;
    });
  } catch (const std::exception&) {
    return kWriteFailed;
  }
}

int32_t TTdbMemoFile::WriteString(int32_t BlockIdx, const std::string& S) {
  // 13 10 and a lone 10 are stored as 13, like a lone 13. The stored text
  // is made in one scan (its size decides the blocks), then goes into the
  // blocks like a blob's bytes.
  try {
    FStored.resize(plat::StoreRoom(S.size()));
  } catch (const std::exception&) {
    return kWriteFailed;
  }
  const size_t stored = plat::StoreLineEnds(S.data(), S.size(), FStored.data());
  const int16_t r = BeginWrite(BlockIdx);
  int32_t result = r;
  if (r >= 0) result = WriteRaw(FStored.data(), stored);
  // A very long text leaves no buffer of its size behind.
  if (FStored.capacity() > kKeptStoredBytes) std::string().swap(FStored);
  return result;
}

int32_t TTdbMemoFile::CopyFrom(TTdbBlockedBinaryFile& Source, int32_t BlockIdx) {
  auto* source = dynamic_cast<TTdbMemoFile*>(&Source);
  if (source == nullptr) return kWriteFailed;
  // The stored bytes as they are: no line-end round trip.
  std::string raw;
  const int16_t r = source->ReadRaw(BlockIdx, raw, -1);
  if (r < 0) return r;
  const int16_t w = BeginWrite(0);
  if (w < 0) return w;
  return WriteRaw(raw.data(), raw.size());
}

// ---------------------------------------------------------------------------
// TTdbBlobFile

TTdbBlobFile::TTdbBlobFile(TdwFileSystem* FileSystem, std::u16string FileName, int16_t Version,
                           TTdbEncryption* Encryption, int32_t BlockSize, int16_t ClientHdl,
                           TTdbPageManager* PageManager)
    : TTdbBlockedBinaryFile(FileSystem, std::move(FileName), Version, Encryption, false, BlockSize,
                            ClientHdl, PageManager) {}

const char16_t* TTdbBlobFile::FileExtension(int16_t Level) {
  return Level >= 6 ? u".tdbb" : u".blb";
}

bool TTdbBlobFile::HoldsEnd(const uint8_t* Block) const {
  return ReadLEI32(Block + kNextOffset) == -1;
}

int32_t TTdbBlobFile::SizeField(const uint8_t* Block) const {
  return ReadLEI32(Block + kSizeOffset);
}

int64_t TTdbBlobFile::ChainBlocks(const uint8_t* FirstBlock) const {
  const int32_t size = ReadLEI32(FirstBlock + kSizeOffset);
  if (size < 0) return std::numeric_limits<int64_t>::max();
  return BlobBlocks(size);
}

int32_t TTdbBlobFile::FindLastBlockOld(int32_t First) {
  const int32_t limit = LinkLimit();
  ReadBlock(First, FTempBlock.data());
  const int32_t size = ReadLEI32(FTempBlock.data() + kSizeOffset);
  if (size < 0) return MarkDamaged();
  const int64_t blocks = BlobBlocks(size);
  if (blocks > limit) return MarkDamaged();
  TBlockRuns chain;
  int32_t b = First;
  for (int64_t k = 1;; ++k) {
    if (b == FNextBlock) return MarkDamaged();
    chain.Add(b);
    if (k == blocks) break;
    const int32_t next = k == 1 ? ReadLEI32(FTempBlock.data() + kNextOffset) : ReadLink(b);
    if (next < 1 || next > limit) return MarkDamaged();
    AddFreed(b, next);
    b = next;
  }
  if (chain.HasRepeat()) return MarkDamaged();
  return b;
}

int32_t TTdbBlobFile::ReadFirst(int32_t BlockIdx) {
  const int32_t limit = LinkLimit();
  if (BlockIdx < 1 || BlockIdx > limit) return MarkDamaged();
  ReadBlock(BlockIdx, FWorkBlock.data());
  const int32_t size = ReadLEI32(FWorkBlock.data() + kSizeOffset);
  // A size the file's blocks cannot hold is damage, not a reason to allocate.
  if (size < 0 || BlobBlocks(size) > limit) return MarkDamaged();
  return size;
}

int32_t TTdbBlobFile::ReadRunPastCache(int32_t Next, int32_t Limit, std::string& S, size_t Size,
                                       size_t& Pos, int32_t& Link) {
  const size_t B = static_cast<size_t>(FBlockSize);
  const size_t dataSize = B - kDataOffset;
  const int64_t blocks =
      std::min<int64_t>({static_cast<int64_t>((Size - Pos + dataSize - 1) / dataSize),
                         int64_t{Limit} - Next + 1, kTdbPastCacheBytes / FBlockSize});
  char* const out = S.data();
  if (FBlockSize >= kScatterMinBlockSize && FStorage->ScattersInOneCall()) {
    // Each block's bytes land where they belong, its link beside the others.
    std::vector<uint32_t> links(static_cast<size_t>(blocks));
    std::vector<TdwReadSlice> slices(static_cast<size_t>(2 * blocks));
    for (int64_t i = 0; i < blocks; ++i) {
      slices[2 * i] = {&links[i], kDataOffset};
      slices[2 * i + 1] = {out + Pos + i * dataSize, static_cast<int32_t>(dataSize)};
    }
    if (!FStorage->ReadPastCache(Next, static_cast<int32_t>(blocks), slices.data(),
                                 static_cast<int32_t>(slices.size())))
      return 0;
    int32_t taken = 0;
    int32_t link = Next;
    // Each block counts while the one before links to it.
    for (; taken < blocks && Pos < Size && link == Next + taken; ++taken) {
      link = ReadLEI32(reinterpret_cast<const uint8_t*>(&links[taken]));
      Pos += std::min(Size - Pos, dataSize);
    }
    Link = link;
    return taken;
  }
  // The blocks are read where their bytes belong: the first one's link lands
  // on the 4 bytes before Pos, which are put back, and each later block then
  // moves down over the links before it. Each link is read before its block
  // moves, and no move reaches a link still to be read.
  uint8_t* const raw = reinterpret_cast<uint8_t*>(out + Pos - kDataOffset);
  uint8_t kept[kDataOffset];
  std::memcpy(kept, raw, kDataOffset);
  if (!FStorage->ReadPastCache(Next, static_cast<int32_t>(blocks), raw)) return 0;
  int32_t link = ReadLEI32(raw + kNextOffset);
  std::memcpy(raw, kept, kDataOffset);
  Pos += std::min(Size - Pos, dataSize);
  int32_t taken = 1;
  for (; taken < blocks && Pos < Size && link == Next + taken; ++taken) {
    const uint8_t* block = raw + static_cast<size_t>(taken) * B;
    link = ReadLEI32(block + kNextOffset);
    const size_t take = std::min(Size - Pos, dataSize);
    std::memmove(out + Pos, block + kDataOffset, take);
    Pos += take;
  }
  Link = link;
  return taken;
}

int16_t TTdbBlobFile::ReadString(int32_t BlockIdx, std::string& S) {
  if (BlockIdx == 0) {
    S.clear();
    return 0;
  }
  if (!IsOpen()) {
    S.clear();
    return kOpenFailed;
  }
  try {
    const int32_t limit = LinkLimit();
    if (BlockIdx < 1 || BlockIdx > limit) {
      S.clear();
      return MarkDamaged();
    }
    const uint8_t* block = ViewBlock(BlockIdx);
    const int32_t size32 = ReadLEI32(block + kSizeOffset);
    // A size the file's blocks cannot hold is damage, not a reason to allocate.
    if (size32 < 0 || BlobBlocks(size32) > limit) {
      S.clear();
      return MarkDamaged();
    }
    const size_t size = static_cast<size_t>(size32);
    // Blocks still to come: a value stored in a row is read in one request.
    int64_t ahead = BlobBlocks(size32) - 1;
    // A large plain value may be read past the cache, into S itself: S then
    // needs room for its blocks whole.
    const int64_t pastCacheMin = PastCacheMinBytes();
    const bool pastCache = FEncryption == nullptr && FBlockSize >= kPastCacheMinBlockSize &&
                           ahead * FBlockSize >= pastCacheMin;
    // Taken before any block is read: a change made meanwhile shows.
    const uint64_t generation = pastCache ? FStorage->Generation() : 0;
    bool readPast = false;
    // The bytes go straight to their place: a buffer the caller reuses is
    // neither cleared nor filled first.
    S.resize(pastCache ? size + static_cast<size_t>(ahead) * kDataOffset + FBlockSize : size);
    char* const out = S.data();
    size_t pos = std::min(size, static_cast<size_t>(FBlockSize - kFirstDataOffset));
    std::memcpy(out, block + kFirstDataOffset, pos);
    const size_t dataSize = static_cast<size_t>(FBlockSize - kDataOffset);
    TBlockRuns chain;
    int32_t runStart = BlockIdx;
    int32_t b = BlockIdx;
    int32_t link = ReadLEI32(block + kNextOffset);
    while (pos < size) {
      const int32_t next = link;
      if (next < 1 || next > limit) {
        S.clear();
        return MarkDamaged();
      }
      if (next != b + 1) {
        chain.AddRun(runStart, b);
        runStart = next;
      }
      if (FEncryption == nullptr && next == b + 1 && next < FRunFirst + FRunCount) {
        // Plain blocks in a row of the bound run: copied in one tight loop,
        // each link checked before its block is taken.
        const int32_t runEnd = std::min(FRunFirst + FRunCount - 1, limit);
        for (;;) {
          block += FBlockSize;
          b = b + 1;
          const size_t take = std::min(size - pos, dataSize);
          std::memcpy(out + pos, block + kDataOffset, take);
          pos += take;
          --ahead;
          link = ReadLEI32(block + kNextOffset);
          if (pos == size || link != b + 1 || link > runEnd) break;
        }
        continue;
      }
      if (pastCache && ahead * FBlockSize >= pastCacheMin) {
        const int32_t taken = ReadRunPastCache(next, limit, S, size, pos, link);
        if (taken > 0) {
          b = next + taken - 1;
          ahead -= taken;
          readPast = true;
          continue;
        }
      }
      block = ViewBlock(next, ahead);
      --ahead;
      b = next;
      const size_t take = std::min(size - pos, dataSize);
      std::memcpy(out + pos, block + kDataOffset, take);
      pos += take;
      link = ReadLEI32(block + kNextOffset);
    }
    S.resize(size);
    chain.AddRun(runStart, b);
    if (chain.HasRepeat()) {
      S.clear();
      return MarkDamaged();
    }
    if (readPast && runStart == BlockIdx) KnowChain(BlockIdx, b, link, generation);
    return 0;
  } catch (const std::exception&) {
    S.clear();
    return MarkDamaged();
  }
}

int32_t TTdbBlobFile::CalcBlobLength(int32_t BlockIdx) {
  if (BlockIdx == 0) return 0;
  if (!IsOpen()) return kOpenFailed;
  try {
    return ReadFirst(BlockIdx);
  } catch (const std::exception&) {
    return MarkDamaged();
  }
}

int32_t TTdbBlobFile::ReadBlobType(int32_t BlockIdx) {
  if (BlockIdx == 0) return 0;
  if (!IsOpen()) return kOpenFailed;
  try {
    const int32_t size = ReadFirst(BlockIdx);
    if (size < 0) return size;
    if (size < 2) return 0;
    return ReadLE16(FWorkBlock.data() + kFirstDataOffset);
  } catch (const std::exception&) {
    return MarkDamaged();
  }
}

int32_t TTdbBlobFile::WriteData(int32_t BlockIdx, const void* Data, int32_t Size) {
  if (Size < 0 || (Size > 0 && Data == nullptr)) return kWriteFailed;
  const int16_t r = BeginWrite(BlockIdx);
  if (r < 0) return r;
  if (Size == 0) return 0;
  try {
    const auto* p = static_cast<const uint8_t*>(Data);
    size_t rest = static_cast<size_t>(Size);
    // Straight into the cached blocks: no copy in between.
    return WriteBlocks(BlobBlocks(Size), [&](uint8_t* W, int64_t K) {
      size_t offset = kDataOffset;
      if (K == 0) {
        WriteLE32(W + kSizeOffset, static_cast<uint32_t>(Size));
        offset = kFirstDataOffset;
      }
      const size_t room = static_cast<size_t>(FBlockSize) - offset;
      const size_t take = std::min(rest, room);
      std::memcpy(W + offset, p, take);
      if (take < room) std::memset(W + offset + take, 0, room - take);
      p += take;
      rest -= take;
    });
  } catch (const std::exception&) {
    return kWriteFailed;
  }
}

int32_t TTdbBlobFile::WriteString(int32_t BlockIdx, const std::string& S) {
  if (S.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kWriteFailed;
  return WriteData(BlockIdx, S.data(), static_cast<int32_t>(S.size()));
}

int32_t TTdbBlobFile::CopyFrom(TTdbBlockedBinaryFile& Source, int32_t BlockIdx) {
  auto* source = dynamic_cast<TTdbBlobFile*>(&Source);
  if (source == nullptr) return kWriteFailed;
  std::string value;
  const int16_t r = source->ReadString(BlockIdx, value);
  if (r < 0) return r;
  return WriteString(0, value);
}

}  // namespace tdb
