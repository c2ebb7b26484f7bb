#include "engine/storage/TdbBlobFile.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"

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

bool IsMemoEnd(uint8_t c) { return c == 0 || c == 26; }

// A walk bounded by a value's size ends even when it runs in a circle, so a
// circle shows only as a block met twice.
bool HasRepeat(std::vector<int32_t>& Blocks) {
  std::sort(Blocks.begin(), Blocks.end());
  return std::adjacent_find(Blocks.begin(), Blocks.end()) != Blocks.end();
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
    FWorkBlock.assign(FBlockSize, 0);
    FTempBlock.assign(FBlockSize, 0);
    FCipherBlock.assign(FBlockSize, 0);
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
    ReadHeader(true);
    FWorkBlock.assign(FBlockSize, 0);
    FTempBlock.assign(FBlockSize, 0);
    FCipherBlock.assign(FBlockSize, 0);
    return 0;
  } catch (const std::exception&) {
    Close();
    return kOpenFailed;
  }
}

void TTdbBlockedBinaryFile::ReadHeader(bool WithBlockSize) {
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
  if (WithBlockSize && FStorage->PageSize() != FBlockSize) {
    // Another client of the file in this process may have imposed its page size.
    FPage->UnloadPage();
    FStorage->SetPageSize(FBlockSize);
  }
  FNextBlock = next;
  FLastBlock = last;
  const int64_t wholeBlocks = FStorage->Size() / FBlockSize;
  // NextBlock 0 would make block 0 (the header) the next free block.
  if (next == 0 || next > wholeBlocks || last < 0) FDamaged = true;
}

void TTdbBlockedBinaryFile::Close() {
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
    FStorage->Undo();
    ReadHeader(false);
    return 0;
  } catch (const std::exception&) {
    return kOpenFailed;
  }
}

int16_t TTdbBlockedBinaryFile::Update() {
  if (!IsOpen()) return kOpenFailed;
  try {
    FStorage->Invalidate();
    ReadHeader(false);
    return 0;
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

void TTdbBlockedBinaryFile::ReadBlock(int32_t BlockNo, uint8_t* Buffer) {
  FPage->LoadPage(BlockNo);
  FPage->CopyTo(0, Buffer, 0, FBlockSize);
  if (FEncryption) FEncryption->DecryptBlock(Buffer, static_cast<size_t>(FBlockSize));
}

void TTdbBlockedBinaryFile::WriteBlock(int32_t BlockNo, const uint8_t* Buffer) {
  FPage->InitPage(BlockNo);
  if (FEncryption) {
    std::memcpy(FCipherBlock.data(), Buffer, static_cast<size_t>(FBlockSize));
    FEncryption->EncryptBlock(FCipherBlock.data(), static_cast<size_t>(FBlockSize));
    Buffer = FCipherBlock.data();
  }
  FPage->CopyFrom(Buffer, 0, 0, FBlockSize);
}

int32_t TTdbBlockedBinaryFile::ReadLink(int32_t BlockNo) {
  if (FEncryption == nullptr) {
    FPage->LoadPage(BlockNo);
    return FPage->ReadInt32(kNextOffset);
  }
  ReadBlock(BlockNo, FTempBlock.data());
  return ReadLEI32(FTempBlock.data() + kNextOffset);
}

void TTdbBlockedBinaryFile::WriteLink(int32_t BlockNo, int32_t Value) {
  if (FEncryption == nullptr) {
    FPage->LoadPage(BlockNo);
    FPage->WriteInt32(kNextOffset, Value);
    return;
  }
  ReadBlock(BlockNo, FTempBlock.data());
  WriteLE32(FTempBlock.data() + kNextOffset, static_cast<uint32_t>(Value));
  WriteBlock(BlockNo, FTempBlock.data());
}

int32_t TTdbBlockedBinaryFile::LinkLimit() {
  const int64_t pages = FStorage->PageCount();
  return static_cast<int32_t>(std::min<int64_t>(FLastBlock, pages - 1));
}

int16_t TTdbBlockedBinaryFile::MarkDamaged() {
  FDamaged = true;
  return DamageError();
}

int64_t TTdbBlockedBinaryFile::BlobBlocks(int64_t Size) const {
  const int64_t first = FBlockSize - kFirstDataOffset;
  if (Size <= first) return 1;
  const int64_t further = FBlockSize - kDataOffset;
  return 1 + (Size - first + further - 1) / further;
}

int32_t TTdbBlockedBinaryFile::AllocateAndWriteBlock(uint8_t* Block, bool IsLast) {
  if (FNextBlock > kTdbMaxBlockNo || FLastBlock >= kTdbMaxBlockNo) return -kTdbBlobStorageFull;
  if (FNextBlock < 0 || FNextBlock > FLastBlock) {
    // Free list empty: append. A block that is not the last points where the
    // next appended block will go.
    // The file holds blocks up to LastBlock; a header that claims more would
    // have the file grow by the gap at the next flush.
    if (FLastBlock >= FStorage->PageCount()) return MarkDamaged();
    const int32_t n = FLastBlock + 1;
    WriteLE32(Block + kNextOffset, static_cast<uint32_t>(IsLast ? -1 : FLastBlock + 2));
    WriteBlock(n, Block);
    FLastBlock = n;
    FNextBlock = n + 1;
    return n;
  }
  const int32_t n = FNextBlock;
  // A free block outside the file, or one this value already took (the free
  // list runs in a circle), would overwrite data.
  if (n < 1 || n > FWriteLimit || !FTakenBlocks.insert(n).second) {
    FNextBlock = FLastBlock + 1;
    return MarkDamaged();
  }
  int32_t nextFree;
  if (FFreedPos < FFreedLinks.size() && FFreedLinks[FFreedPos].first == n) {
    // The chain just freed heads the free list: its links are known.
    nextFree = FFreedLinks[FFreedPos++].second;
  } else {
    nextFree = ReadLink(n);
  }
  if (nextFree < 1 || nextFree > FLastBlock + 1) {
    FNextBlock = FLastBlock + 1;
    return MarkDamaged();
  }
  WriteLE32(Block + kNextOffset, static_cast<uint32_t>(IsLast ? -1 : nextFree));
  WriteBlock(n, Block);
  FNextBlock = nextFree;
  return n;
}

int32_t TTdbBlockedBinaryFile::FindLastBlock(int32_t First) {
  const int32_t limit = LinkLimit();
  if (First < 1 || First > limit) return MarkDamaged();
  if (FVersion < 5) return FindLastBlockOld(First);
  TTdbChainGuard guard(limit);
  int32_t b = First;
  for (;;) {
    // Meeting the head of the free list means the chain is free already:
    // freeing it again would tie the free list into a circle.
    if (!guard.Visit(b) || b == FNextBlock) return MarkDamaged();
    const int32_t raw = ReadLink(b);
    if (raw == -1) return b;
    const int32_t next = LinkOf(raw);
    if (next < 1 || next > limit) return MarkDamaged();
    FFreedLinks.emplace_back(b, next);
    b = next;
  }
}

int16_t TTdbBlockedBinaryFile::FreeChain(int32_t First) {
  if (FDamaged) return DamageError();
  if (!IsOpen() || FReadOnly) return kWriteFailed;
  try {
    FFreedLinks.clear();
    FFreedPos = 0;
    const int32_t last = FindLastBlock(First);
    if (last < 0) {
      FFreedLinks.clear();
      return static_cast<int16_t>(last);
    }
    WriteLink(last, FNextBlock);
    FFreedLinks.emplace_back(last, FNextBlock);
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
  FFreedLinks.clear();
  FFreedPos = 0;
  try {
    FWriteLimit = LinkLimit();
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
  try {
    const int64_t wholeBlocks = FStorage->Size() / FBlockSize;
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
  try {
    const int64_t wholeBlocks = FStorage->Size() / FBlockSize;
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

// ---------------------------------------------------------------------------
// TTdbMemoFile

TTdbMemoFile::TTdbMemoFile(TdwFileSystem* FileSystem, std::u16string FileName, int16_t Version,
                           TTdbEncryption* Encryption, int16_t ClientHdl,
                           TTdbPageManager* PageManager)
    : TTdbBlockedBinaryFile(FileSystem, std::move(FileName), Version, Encryption, true,
                            kTdbMemoBlockSize, ClientHdl, PageManager) {}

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
    FFreedLinks.emplace_back(b, next);
    b = next;
  }
}

int16_t TTdbMemoFile::ReadRaw(int32_t BlockIdx, std::string& Raw, int64_t MaxBytes) {
  Raw.clear();
  if (BlockIdx == 0) return 0;
  if (!IsOpen()) return kOpenFailed;
  try {
    const int32_t limit = LinkLimit();
    if (BlockIdx < 1 || BlockIdx > limit) return MarkDamaged();
    const int32_t textSize = FBlockSize - kDataOffset;
    TTdbChainGuard guard(limit);
    int32_t b = BlockIdx;
    for (;;) {
      if (!guard.Visit(b)) {
        Raw.clear();
        return MarkDamaged();
      }
      ReadBlock(b, FWorkBlock.data());
      const uint8_t* text = FWorkBlock.data() + kDataOffset;
      for (int32_t i = 0; i < textSize; ++i) {
        if (IsMemoEnd(text[i])) return 0;
        if (MaxBytes >= 0 && static_cast<int64_t>(Raw.size()) >= MaxBytes) return 0;
        Raw.push_back(static_cast<char>(text[i]));
      }
      const int32_t next = LinkOf(ReadLEI32(FWorkBlock.data() + kNextOffset));
      if (next < 1 || next > limit) {
        Raw.clear();
        return MarkDamaged();
      }
      b = next;
    }
  } catch (const std::exception&) {
    Raw.clear();
    return kOpenFailed;
  }
}

int16_t TTdbMemoFile::ReadMemo(int32_t BlockIdx, std::string& Memo, int32_t MaxLen,
                               bool SupressCrLf) {
  Memo.clear();
  std::string raw;
  // Every stored byte gives at least one character.
  const int16_t r = ReadRaw(BlockIdx, raw, MaxLen < 0 ? -1 : MaxLen);
  if (r < 0) return r;
  const size_t limit = MaxLen < 0 ? std::numeric_limits<size_t>::max() : size_t(MaxLen);
  Memo.reserve(std::min(limit, raw.size() + raw.size() / 8));
  for (const char c : raw) {
    if (Memo.size() >= limit) break;
    if (c == '\r') {
      if (SupressCrLf) {
        Memo.push_back(' ');
      } else {
        if (Memo.size() + 2 > limit) break;  // never half a line end
        Memo.append("\r\n");
      }
    } else if (c == '\n') {
      Memo.push_back(' ');
    } else {
      Memo.push_back(c);
    }
  }
  return 0;
}

int16_t TTdbMemoFile::ReadString(int32_t BlockIdx, std::string& S) {
  return ReadMemo(BlockIdx, S, -1, false);
}

int32_t TTdbMemoFile::CalcMemoLength(int32_t BlockIdx) {
  std::string raw;
  const int16_t r = ReadRaw(BlockIdx, raw, -1);
  if (r < 0) return r;
  return static_cast<int32_t>(raw.size() + std::count(raw.begin(), raw.end(), '\r'));
}

int32_t TTdbMemoFile::WriteRaw(const std::string& Raw) {
  if (Raw.empty()) return 0;
  try {
    const size_t textSize = static_cast<size_t>(FBlockSize - kDataOffset);
    uint8_t* w = FWorkBlock.data();
    int32_t first = 0;
    size_t pos = 0;
    for (;;) {
      const size_t take = std::min(textSize, Raw.size() - pos);
      std::memcpy(w + kDataOffset, Raw.data() + pos, take);
      // The rest of the block, terminator included, is zero.
      std::memset(w + kDataOffset + take, 0, textSize - take);
      pos += take;
      // A full block leaves no room for the terminator: it goes into the next one.
      const bool last = take < textSize;
      const int32_t n = AllocateAndWriteBlock(w, last);
      if (n < 0) {
        WriteHeader();
        return n;
      }
      if (first == 0) first = n;
      if (last) break;
    }
    WriteHeader();
    return first;
  } catch (const std::exception&) {
    return kWriteFailed;
  }
}

int32_t TTdbMemoFile::WriteString(int32_t BlockIdx, const std::string& S) {
  std::string raw;
  raw.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    const char c = S[i];
    if (c == '\r') {
      raw.push_back('\r');
      if (i + 1 < S.size() && S[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      raw.push_back('\r');
    } else {
      raw.push_back(c);
    }
  }
  const int16_t r = BeginWrite(BlockIdx);
  if (r < 0) return r;
  return WriteRaw(raw);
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
  return WriteRaw(raw);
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
  std::vector<int32_t> chain;
  chain.reserve(static_cast<size_t>(blocks));
  int32_t b = First;
  for (int64_t k = 1;; ++k) {
    if (b == FNextBlock) return MarkDamaged();
    chain.push_back(b);
    if (k == blocks) break;
    const int32_t next = k == 1 ? ReadLEI32(FTempBlock.data() + kNextOffset) : ReadLink(b);
    if (next < 1 || next > limit) return MarkDamaged();
    FFreedLinks.emplace_back(b, next);
    b = next;
  }
  if (HasRepeat(chain)) return MarkDamaged();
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

int16_t TTdbBlobFile::ReadString(int32_t BlockIdx, std::string& S) {
  S.clear();
  if (BlockIdx == 0) return 0;
  if (!IsOpen()) return kOpenFailed;
  try {
    const int32_t size = ReadFirst(BlockIdx);
    if (size < 0) return static_cast<int16_t>(size);
    S.resize(static_cast<size_t>(size));
    const int32_t limit = LinkLimit();
    std::vector<int32_t> chain;
    chain.reserve(static_cast<size_t>(BlobBlocks(size)));
    chain.push_back(BlockIdx);
    size_t done = std::min<size_t>(S.size(), static_cast<size_t>(FBlockSize - kFirstDataOffset));
    std::memcpy(S.data(), FWorkBlock.data() + kFirstDataOffset, done);
    while (done < S.size()) {
      const int32_t next = ReadLEI32(FWorkBlock.data() + kNextOffset);
      if (next < 1 || next > limit) {
        S.clear();
        return MarkDamaged();
      }
      chain.push_back(next);
      ReadBlock(next, FWorkBlock.data());
      const size_t take =
          std::min<size_t>(S.size() - done, static_cast<size_t>(FBlockSize - kDataOffset));
      std::memcpy(S.data() + done, FWorkBlock.data() + kDataOffset, take);
      done += take;
    }
    if (HasRepeat(chain)) {
      S.clear();
      return MarkDamaged();
    }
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
    uint8_t* w = FWorkBlock.data();
    size_t rest = static_cast<size_t>(Size);
    int32_t first = 0;
    for (;;) {
      const size_t offset = first == 0 ? kFirstDataOffset : kDataOffset;
      const size_t room = static_cast<size_t>(FBlockSize) - offset;
      if (first == 0) WriteLE32(w + kSizeOffset, static_cast<uint32_t>(Size));
      const size_t take = std::min(rest, room);
      std::memcpy(w + offset, p, take);
      std::memset(w + offset + take, 0, room - take);
      p += take;
      rest -= take;
      const int32_t n = AllocateAndWriteBlock(w, rest == 0);
      if (n < 0) {
        WriteHeader();
        return n;
      }
      if (first == 0) first = n;
      if (rest == 0) break;
    }
    WriteHeader();
    return first;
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
