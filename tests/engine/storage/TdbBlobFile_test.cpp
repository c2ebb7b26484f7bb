#include "engine/storage/TdbBlobFile.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

std::string Pattern(size_t Size, uint32_t Seed = 1) {
  std::string s(Size, '\0');
  uint32_t x = Seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class BlobFileTest : public ::testing::Test {
 protected:
  tdbtest::TempDir Dir;
  TTdbPageManager PM;
  TdwOSFileSystem FS{plat::FromUtf8(Dir.Str())};

  BlobFileTest() { PM.RegisterClient(1, 40960); }

  std::unique_ptr<TTdbBlobFile> Blob(int16_t Level = 6, TTdbEncryption* Enc = nullptr,
                                     int32_t BlockSize = 512, int16_t Session = 1) {
    return std::make_unique<TTdbBlobFile>(&FS, u"t.tdbb", Level, Enc, BlockSize, Session, &PM);
  }
  std::unique_ptr<TTdbMemoFile> Memo(int16_t Level = 6, TTdbEncryption* Enc = nullptr) {
    return std::make_unique<TTdbMemoFile>(&FS, u"t.tdbm", Level, Enc, 1, &PM);
  }
  // A new file of the kind, closed again.
  std::unique_ptr<TTdbBlobFile> NewBlob(int16_t Level = 6, TTdbEncryption* Enc = nullptr) {
    auto f = Blob(Level, Enc);
    EXPECT_EQ(f->NewFile(), 0);
    return f;
  }
  std::string Raw(const std::string& Name) { return tdbtest::ReadFileBytes(Dir.File(Name)); }
  static int32_t RawInt(const std::string& Bytes, size_t Pos) {
    return ReadLEI32(reinterpret_cast<const uint8_t*>(Bytes.data()) + Pos);
  }
  void Patch(const std::string& Name, size_t Pos, int32_t Value) {
    std::fstream f(Dir.File(Name), std::ios::in | std::ios::out | std::ios::binary);
    uint8_t b[4];
    WriteLE32(b, static_cast<uint32_t>(Value));
    f.seekp(static_cast<std::streamoff>(Pos));
    f.write(reinterpret_cast<const char*>(b), 4);
  }
  // Flushes and closes, so that the raw file shows what was written.
  static void Done(TTdbBlockedBinaryFile& F) {
    F.Flush();
    F.Close();
  }
};

// ---------------------------------------------------------------------------
// Layout

TEST_F(BlobFileTest, NewBlobFileIsOneTileWithPlainHeader) {
  auto f = NewBlob();
  Done(*f);
  const std::string raw = Raw("t.tdbb");
  ASSERT_EQ(raw.size(), 8192u);
  EXPECT_EQ(RawInt(raw, 0), 1);
  EXPECT_EQ(RawInt(raw, 4), 0);
  EXPECT_EQ(RawInt(raw, 8), 512);
  ASSERT_EQ(f->Open(false, false), 0);
  EXPECT_EQ(f->NextBlock(), 1);
  EXPECT_EQ(f->LastBlock(), 0);
  EXPECT_EQ(f->BlockSize(), 512);
  EXPECT_FALSE(f->Damaged());
}

TEST_F(BlobFileTest, OpenTakesTheFilesBlockSize) {
  auto f = Blob(6, nullptr, 1024);
  ASSERT_EQ(f->NewFile(), 0);
  const std::string v = Pattern(3000);
  ASSERT_EQ(f->WriteString(0, v), 1);
  Done(*f);
  auto g = Blob(6, nullptr, 512);  // the file's own size wins
  ASSERT_EQ(g->Open(true, false), 0);
  EXPECT_EQ(g->BlockSize(), 1024);
  std::string back;
  ASSERT_EQ(g->ReadString(1, back), 0);
  EXPECT_EQ(back, v);
  // A stored 0 stands for 4096.
  g->Close();
  Patch("t.tdbb", 8, 0);
  ASSERT_EQ(g->Open(true, false), 0);
  EXPECT_EQ(g->BlockSize(), 4096);
}

TEST_F(BlobFileTest, ThousandByteBlobTakesBlocksOneAndTwo) {
  auto f = NewBlob();
  const std::string v = Pattern(1000);
  ASSERT_EQ(f->WriteString(0, v), 1);
  EXPECT_EQ(f->LastBlock(), 2);
  EXPECT_EQ(f->NextBlock(), 3);
  EXPECT_EQ(f->CalcBlobLength(1), 1000);
  EXPECT_EQ(f->ReadBlobType(1), ReadLE16(reinterpret_cast<const uint8_t*>(v.data())));
  Done(*f);

  const std::string raw = Raw("t.tdbb");
  EXPECT_EQ(RawInt(raw, 0), 3);
  EXPECT_EQ(RawInt(raw, 4), 2);
  EXPECT_EQ(RawInt(raw, 512), 2);         // block 1: next
  EXPECT_EQ(RawInt(raw, 512 + 4), 1000);  // block 1: size
  EXPECT_EQ(raw.substr(512 + 8, 504), v.substr(0, 504));
  EXPECT_EQ(RawInt(raw, 1024), -1);  // block 2 is the last
  EXPECT_EQ(raw.substr(1024 + 4, 496), v.substr(504));

  ASSERT_EQ(f->Open(false, false), 0);
  std::string back;
  ASSERT_EQ(f->ReadString(1, back), 0);
  EXPECT_EQ(back, v);
}

TEST_F(BlobFileTest, RewritesFollowTheFreeListBeforeGrowing) {
  // Each step writes a value over the chain of an earlier step and checks
  // where the new chain lies and how far the file has grown.
  struct Step {
    int Over;  // index of the earlier step whose chain is replaced, -1 none
    size_t Size;
    std::vector<int32_t> Chain;
    int32_t LastBlock;
  };
  const std::vector<Step> steps = {
      {-1, 1000, {1, 2}, 2},        // 504 + 496
      {0, 1000, {1, 2}, 2},         // freed and reused in place
      {1, 2000, {1, 2, 3, 4}, 4},   // free list first, then appended
      {2, 10, {1}, 4},              // frees 1..4, takes 1
      {-1, 2000, {2, 3, 4, 5}, 5},  // the rest of the free list, then one more
      {-1, 0, {}, 5},               // empty value: no block
  };
  auto f = NewBlob();
  std::vector<int32_t> first(steps.size(), 0);
  std::vector<std::string> values(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    values[i] = Pattern(s.Size, static_cast<uint32_t>(i + 7));
    const int32_t old = s.Over >= 0 ? first[static_cast<size_t>(s.Over)] : 0;
    first[i] = f->WriteString(old, values[i]);
    ASSERT_EQ(first[i], s.Chain.empty() ? 0 : s.Chain[0]) << "step " << i;
    EXPECT_EQ(f->LastBlock(), s.LastBlock) << "step " << i;
  }
  Done(*f);
  // The chains on disk, and the values still readable.
  const std::string raw = Raw("t.tdbb");
  for (const size_t i : {size_t(3), size_t(4)}) {
    const auto& chain = steps[i].Chain;
    for (size_t k = 0; k < chain.size(); ++k)
      EXPECT_EQ(RawInt(raw, size_t(chain[k]) * 512), k + 1 < chain.size() ? chain[k + 1] : -1)
          << "step " << i << " block " << chain[k];
  }
  ASSERT_EQ(f->Open(false, false), 0);
  for (const size_t i : {size_t(3), size_t(4)}) {
    std::string back;
    ASSERT_EQ(f->ReadString(first[i], back), 0);
    EXPECT_EQ(back, values[i]) << "step " << i;
  }
}

TEST_F(BlobFileTest, EmptyValueLeavesTheFileUnchanged) {
  auto f = NewBlob();
  ASSERT_EQ(f->WriteData(0, nullptr, 0), 0);
  Done(*f);
  const std::string raw = Raw("t.tdbb");
  EXPECT_EQ(RawInt(raw, 0), 1);
  EXPECT_EQ(RawInt(raw, 4), 0);
  ASSERT_EQ(f->Open(false, false), 0);
  std::string back = "x";
  EXPECT_EQ(f->ReadString(0, back), 0);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(f->CalcBlobLength(0), 0);
  EXPECT_EQ(f->ReadBlobType(0), 0);
}

TEST_F(BlobFileTest, BoundarySizesRoundTrip) {
  // Values that end exactly at a block's end, and one byte either side.
  auto f = NewBlob();
  std::vector<std::pair<int32_t, std::string>> written;
  for (const size_t size : {1, 2, 503, 504, 505, 1000, 1001, 5000}) {
    const std::string v = Pattern(size, static_cast<uint32_t>(size));
    const int32_t b = f->WriteString(0, v);
    ASSERT_GT(b, 0) << size;
    written.emplace_back(b, v);
  }
  Done(*f);
  ASSERT_EQ(f->Open(true, false), 0);
  for (const auto& [b, v] : written) {
    std::string back;
    ASSERT_EQ(f->ReadString(b, back), 0);
    EXPECT_EQ(back, v) << v.size();
    EXPECT_EQ(f->CalcBlobLength(b), static_cast<int32_t>(v.size()));
  }
  EXPECT_EQ(f->ReadBlobType(written[0].first), 0);  // shorter than 2 bytes
}

// OS files with a tile size of the test's choice, so that small values
// already span many tiles.
class TiledFileSystem : public TdwOSFileSystem {
 public:
  using TdwOSFileSystem::TdwOSFileSystem;
  int32_t FTileSize = 8192;
  int32_t GetPageSize() override { return FTileSize; }
};

// Values are moved into and out of the cache a run of blocks at a time. Every
// byte of the file must still be where the block layout puts it: a model of
// the free list predicts each chain, and the raw file (deciphered block by
// block) is compared with it, for block sizes that divide, straddle and
// exceed the tile, and for chains that reuse part of a freed chain, then the
// older free list, then grow the file.
TEST_F(BlobFileTest, RunsOfBlocksKeepTheLayoutOfSingleBlocks) {
  struct Op {
    int Slot;
    int64_t Size;  // bytes; -1 frees the slot's chain
  };
  TTdbFastEncryption cipher(0x0BADCAFE);
  for (const int32_t tile : {8192, 512}) {
    for (const int32_t bs : {12, 100, 512, 1000, 3072, 8192, 12288}) {
      if (tile == 512 && bs > 3072) continue;  // a tile of 512 needs no more
      for (TTdbEncryption* enc :
           {static_cast<TTdbEncryption*>(nullptr), static_cast<TTdbEncryption*>(&cipher)}) {
        SCOPED_TRACE("tile " + std::to_string(tile) + " block " + std::to_string(bs) +
                     (enc ? " enciphered" : " plain"));
        const int64_t T = tile, B = bs;
        const std::vector<Op> ops = {
            {0, 3 * T + 17}, {1, B - 8}, {2, 2 * T}, {3, B - 7},
            {1, -1},         {0, 4 * T},  // A's chain, then B's, then new blocks
            {2, 5},                       // one block of C's chain; the rest joins the free list
            {3, 3 * B},      {4, T + B}, {2, -1},    {0, 1},
            {1, 7 * B + 3},  {4, 0},     {3, 6 * T},
        };
        TiledFileSystem fs(plat::FromUtf8(Dir.Str()));
        fs.FTileSize = tile;
        const std::u16string name = u"runs" + plat::FromUtf8(std::to_string(bs)) + u".tdbb";
        TTdbBlobFile f(&fs, name, 6, enc, bs, 1, &PM);
        ASSERT_EQ(f.NewFile(), 0);

        // The model: chains by slot, the free list from its head, LastBlock.
        std::vector<std::vector<int32_t>> chains(5);
        std::vector<std::string> values(5);
        std::deque<int32_t> freeList;
        int32_t last = 0;
        const auto freeChain = [&](int Slot) {
          auto& c = chains[static_cast<size_t>(Slot)];
          freeList.insert(freeList.begin(), c.begin(), c.end());
          c.clear();
          values[static_cast<size_t>(Slot)].clear();
        };
        for (size_t i = 0; i < ops.size(); ++i) {
          const Op& op = ops[i];
          auto& chain = chains[static_cast<size_t>(op.Slot)];
          const int32_t old = chain.empty() ? 0 : chain[0];
          if (op.Size < 0) {
            ASSERT_EQ(f.FreeChain(old), 0) << "op " << i;
            freeChain(op.Slot);
            continue;
          }
          const std::string v = Pattern(static_cast<size_t>(op.Size), static_cast<uint32_t>(i));
          const int32_t got = f.WriteString(old, v);
          if (old > 0) freeChain(op.Slot);
          int64_t blocks = v.empty() ? 0
                           : v.size() <= size_t(B - 8)
                               ? 1
                               : 2 + (int64_t(v.size()) - (B - 8) - 1) / (B - 4);
          for (; blocks > 0; --blocks) {
            if (!freeList.empty()) {
              chain.push_back(freeList.front());
              freeList.pop_front();
            } else {
              chain.push_back(++last);
            }
          }
          values[static_cast<size_t>(op.Slot)] = v;
          ASSERT_EQ(got, chain.empty() ? 0 : chain[0]) << "op " << i;
          ASSERT_EQ(f.LastBlock(), last) << "op " << i;
        }
        std::vector<int32_t> starts;
        for (const auto& c : chains) starts.push_back(c.empty() ? 0 : c[0]);
        EXPECT_EQ(f.Check(starts), 0);
        Done(f);

        const std::string raw = Raw(plat::ToUtf8(name));
        ASSERT_EQ(int64_t(raw.size()), (int64_t(last + 1) * B + T - 1) / T * T);
        const int32_t head = freeList.empty() ? last + 1 : freeList.front();
        EXPECT_EQ(RawInt(raw, 0), head);
        EXPECT_EQ(RawInt(raw, 4), last);
        EXPECT_EQ(RawInt(raw, 8), bs);
        // Block n as stored, deciphered.
        const auto block = [&](int32_t N) {
          std::string b = raw.substr(size_t(N) * size_t(B), size_t(B));
          if (enc) enc->DecryptBlock(reinterpret_cast<uint8_t*>(b.data()), b.size());
          return b;
        };
        for (size_t k = 0; k < freeList.size(); ++k)
          ASSERT_EQ(RawInt(block(freeList[k]), 0),
                    k + 1 < freeList.size() ? freeList[k + 1] : last + 1)
              << "free block " << freeList[k];
        for (size_t slot = 0; slot < chains.size(); ++slot) {
          const auto& c = chains[slot];
          const std::string& v = values[slot];
          size_t pos = 0;
          for (size_t k = 0; k < c.size(); ++k) {
            const std::string b = block(c[k]);
            ASSERT_EQ(RawInt(b, 0), k + 1 < c.size() ? c[k + 1] : -1) << "block " << c[k];
            size_t off = 4;
            if (k == 0) {
              ASSERT_EQ(RawInt(b, 4), int32_t(v.size()));
              off = 8;
            }
            const size_t take = std::min(v.size() - pos, b.size() - off);
            ASSERT_EQ(b.substr(off, take), v.substr(pos, take)) << "block " << c[k];
            ASSERT_EQ(b.substr(off + take), std::string(b.size() - off - take, '\0'))
                << "block " << c[k];
            pos += take;
          }
          ASSERT_EQ(pos, v.size()) << "slot " << slot;
        }
        ASSERT_EQ(f.Open(true, false), 0);
        for (size_t slot = 0; slot < chains.size(); ++slot) {
          std::string back;
          ASSERT_EQ(f.ReadString(starts[slot], back), 0);
          EXPECT_EQ(back, values[slot]) << "slot " << slot;
        }
        f.Close();
      }
    }
  }
}

// One write (Size >= 0) or freeing (Size < 0) of a slot's value.
struct SlotOp {
  int Slot;
  int64_t Size;
};

// Runs Ops on F (new), each value made by Make(size, seed); with Cold every
// slot's value is first read back from the file with the cache dropped.
// Checks the values and the file, and returns the file's bytes.
template <class File, class MakeValue>
std::string RunSlotOps(File& F, const std::vector<SlotOp>& Ops, bool Cold, MakeValue Make,
                       const std::string& Path) {
  EXPECT_EQ(F.NewFile(), 0);
  std::vector<int32_t> starts(4, 0);
  std::vector<std::string> values(4);
  std::string back;
  for (size_t i = 0; i < Ops.size(); ++i) {
    SCOPED_TRACE("op " + std::to_string(i));
    const size_t slot = static_cast<size_t>(Ops[i].Slot);
    if (Cold) {
      F.Flush();
      EXPECT_EQ(F.Update(), 0);
      EXPECT_EQ(F.ReadString(starts[slot], back), 0);
      EXPECT_TRUE(back == values[slot]);
    }
    if (Ops[i].Size < 0) {
      EXPECT_EQ(F.FreeChain(starts[slot]), 0);
      starts[slot] = 0;
      values[slot].clear();
      continue;
    }
    values[slot] = Make(static_cast<size_t>(Ops[i].Size), static_cast<uint32_t>(i + 1));
    starts[slot] = F.WriteString(starts[slot], values[slot]);
    EXPECT_GE(starts[slot], 0);
  }
  EXPECT_EQ(F.Check(starts), 0);
  F.Flush();
  EXPECT_EQ(F.Update(), 0);
  for (size_t slot = 0; slot < starts.size(); ++slot) {
    EXPECT_EQ(F.ReadString(starts[slot], back), 0);
    EXPECT_TRUE(back == values[slot]) << "slot " << slot;
  }
  F.Close();
  return tdbtest::ReadFileBytes(Path);
}

// Large plain values are read past the cache, and a chain just read whole is
// freed without walking it and rewritten into tiles that are not read first.
// None of that may change a byte: the same operations with every value read
// from a cold cache before it is rewritten or freed must leave the same file
// as with a warm one, for block sizes below, at and above the tile.
TEST_F(BlobFileTest, ColdReadsAndRewritesLeaveTheFileAsWarmOnesDo) {
  const std::vector<SlotOp> ops = {
      {0, 300000}, {1, 120000}, {2, 5000},   {0, 310000},  // over its own chain, then grows
      {1, -1},     {2, 90000},  {3, 70000},                // B's chain, then A's old free blocks
      {0, 80000},                                          // part of A's; the rest joins the list
      {3, 400000}, {2, 0},      {1, 200000}, {0, -1},     {3, 100000},
  };
  for (const int32_t bs : {100, 512, 4096, 12288}) {
    SCOPED_TRACE("block " + std::to_string(bs));
    std::string files[2];
    for (const bool cold : {false, true}) {
      const std::string name = "cold" + std::to_string(bs) + (cold ? "c" : "w") + ".tdbb";
      TTdbBlobFile f(&FS, plat::FromUtf8(name), 6, nullptr, bs, 1, &PM);
      files[cold] = RunSlotOps(
          f, ops, cold, [](size_t Size, uint32_t Seed) { return Pattern(Size, Seed); },
          Dir.File(name));
    }
    EXPECT_TRUE(files[0] == files[1]);
  }
}

// The same for memo texts, which are read past the cache in growing pieces
// once a text has run long.
TEST_F(BlobFileTest, ColdMemoReadsAndRewritesLeaveTheFileAsWarmOnesDo) {
  const auto text = [](size_t Size, uint32_t Seed) {
    std::string t = Pattern(Size, Seed);
    for (auto& c : t) c = static_cast<char>('a' + static_cast<uint8_t>(c) % 26);
    for (size_t i = 97; i + 1 < t.size(); i += 97 + Seed % 5) {
      t[i] = '\r';
      t[i + 1] = '\n';
    }
    return t;
  };
  const std::vector<SlotOp> ops = {{0, 300000}, {1, 90000}, {0, 330000}, {1, -1},
                                   {2, 200000}, {0, 70000}, {2, 500000}};
  std::string files[2];
  for (const bool cold : {false, true}) {
    const std::string name = cold ? "coldc.tdbm" : "coldw.tdbm";
    TTdbMemoFile f(&FS, plat::FromUtf8(name), 6, nullptr, 1, &PM);
    files[cold] = RunSlotOps(f, ops, cold, text, Dir.File(name));
  }
  EXPECT_TRUE(files[0] == files[1]);
}

// Another client of the file may change a value between a read past the
// cache and the next rewrite: its unsaved change is read through the cache,
// and a chain it changed is walked again, not freed as it was read.
TEST_F(BlobFileTest, ValuesReadPastTheCacheFollowAnotherClientsChanges) {
  auto a = NewBlob();
  auto b = Blob(6, nullptr, 512, 2);
  ASSERT_EQ(b->Open(false, false), 0);
  const std::string v1 = Pattern(200000, 1), v2 = Pattern(200000, 2), v3 = Pattern(150000, 3);
  int32_t first = a->WriteString(0, v1);
  a->Flush();
  std::string back;
  ASSERT_EQ(b->Update(), 0);
  ASSERT_EQ(b->ReadString(first, back), 0);  // past the cache
  ASSERT_EQ(back, v1);

  // a rewrites the value over the same chain and has not saved it yet.
  ASSERT_EQ(a->WriteString(first, v2), first);
  ASSERT_EQ(b->ReadString(first, back), 0);
  EXPECT_EQ(back, v2);

  // Saved, and read past the cache again by b; then a writes a shorter value
  // over it: the chain b learnt now ends earlier.
  a->Flush();
  ASSERT_EQ(b->Update(), 0);
  ASSERT_EQ(b->ReadString(first, back), 0);
  ASSERT_EQ(a->WriteString(first, v3), first);
  a->Flush();
  ASSERT_EQ(b->Update(), 0);          // as a table does when the file changed
  first = b->WriteString(first, v1);  // frees the chain as a left it
  ASSERT_GT(first, 0);
  EXPECT_EQ(b->Check({first}), 0);
  b->Flush();
  ASSERT_EQ(a->Update(), 0);
  ASSERT_EQ(a->ReadString(first, back), 0);
  EXPECT_EQ(back, v1);
  EXPECT_EQ(a->Check({first}), 0);
}

// ---------------------------------------------------------------------------
// Memo

TEST_F(BlobFileTest, MemoOfFullBlockPutsTerminatorIntoASecondBlock) {
  auto m = Memo();
  ASSERT_EQ(m->NewFile(), 0);
  const std::string full(252, 'x');
  EXPECT_EQ(m->WriteString(0, full), 1);
  EXPECT_EQ(m->LastBlock(), 2);
  const std::string shorter(251, 'y');
  EXPECT_EQ(m->WriteString(0, shorter), 3);
  EXPECT_EQ(m->LastBlock(), 3);
  // The stored size decides: a pair 13 10 takes one byte.
  const std::string fullStored = std::string(250, 'z') + "\r\nz";
  EXPECT_EQ(m->WriteString(0, fullStored), 4);
  EXPECT_EQ(m->LastBlock(), 5);
  const std::string shorterStored = std::string(250, 'w') + "\r\n";
  EXPECT_EQ(m->WriteString(0, shorterStored), 6);
  EXPECT_EQ(m->LastBlock(), 6);
  for (const auto& [b, text] : {std::pair{4, fullStored}, std::pair{6, shorterStored}}) {
    std::string back;
    ASSERT_EQ(m->ReadString(b, back), 0);
    EXPECT_EQ(back, text);
  }
  Done(*m);
  const std::string raw = Raw("t.tdbm");
  EXPECT_EQ(RawInt(raw, 8), 256);
  EXPECT_EQ(RawInt(raw, 256), 2);
  EXPECT_EQ(raw.substr(256 + 4, 252), full);
  EXPECT_EQ(RawInt(raw, 512), -1);
  EXPECT_EQ(raw[512 + 4], '\0');
  EXPECT_EQ(RawInt(raw, 768), -1);
  EXPECT_EQ(raw[768 + 4 + 251], '\0');
  ASSERT_EQ(m->Open(false, false), 0);
  std::string back;
  ASSERT_EQ(m->ReadString(1, back), 0);
  EXPECT_EQ(back, full);
  EXPECT_EQ(m->CalcMemoLength(1), 252);
}

TEST_F(BlobFileTest, MemoLineEndsAreStoredAsOneByte) {
  const struct {
    std::string Text, Stored, Read, Suppressed;
  } cases[] = {
      {"a\r\nb", "a\rb", "a\r\nb", "a b"}, {"a\nb", "a\rb", "a\r\nb", "a b"},
      {"a\rb", "a\rb", "a\r\nb", "a b"},   {"\r\n\r\n", "\r\r", "\r\n\r\n", "  "},
      {"\n\r", "\r\r", "\r\n\r\n", "  "},  {"x\r", "x\r", "x\r\n", "x "},
  };
  auto m = Memo();
  ASSERT_EQ(m->NewFile(), 0);
  // Shared, so that the file can be read raw while open (also on Windows).
  m->Close();
  ASSERT_EQ(m->Open(false, false), 0);
  for (const auto& c : cases) {
    const int32_t b = m->WriteString(0, c.Text);
    ASSERT_GT(b, 0);
    m->Flush();
    const std::string raw = Raw("t.tdbm");
    EXPECT_EQ(raw.substr(size_t(b) * 256 + 4, c.Stored.size() + 1), c.Stored + '\0')
        << "text " << testing::PrintToString(c.Text);
    std::string back;
    ASSERT_EQ(m->ReadString(b, back), 0);
    EXPECT_EQ(back, c.Read);
    ASSERT_EQ(m->ReadMemo(b, back, -1, true), 0);
    EXPECT_EQ(back, c.Suppressed);
    EXPECT_EQ(m->CalcMemoLength(b), static_cast<int32_t>(c.Read.size()));
  }
}

TEST_F(BlobFileTest, MemoReadStopsAtTheLimitWithoutHalfALineEnd) {
  const struct {
    int32_t MaxLen;
    bool Suppress;
    std::string Expected;
  } cases[] = {
      {0, false, ""},       {1, false, "a"},         {2, false, "a"}, {3, false, "a\r\n"},
      {4, false, "a\r\nb"}, {100, false, "a\r\nbc"}, {2, true, "a "}, {-1, true, "a bc"},
  };
  auto m = Memo();
  ASSERT_EQ(m->NewFile(), 0);
  const int32_t b = m->WriteString(0, "a\r\nbc");
  for (const auto& c : cases) {
    std::string back;
    ASSERT_EQ(m->ReadMemo(b, back, c.MaxLen, c.Suppress), 0);
    EXPECT_EQ(back, c.Expected) << "MaxLen " << c.MaxLen << " suppress " << c.Suppress;
  }
}

TEST_F(BlobFileTest, MemoReadsAcrossBlocksCutLikeTheWholeText) {
  // Line ends at and around the 252-byte block boundaries; every limit must
  // give the longest prefix of the expanded text that splits no line end.
  std::string text(900, 'x');
  for (const size_t at : {0, 250, 251, 252, 253, 503, 504, 600, 899}) text[at] = '\r';
  for (const size_t at : {100, 255, 505, 756}) text[at] = '\n';
  auto m = Memo();
  ASSERT_EQ(m->NewFile(), 0);
  const int32_t b = m->WriteString(0, text);
  ASSERT_GT(b, 0);
  // As stored: 13 10 and a lone 10 become one 13.
  std::string stored;
  for (size_t i = 0; i < text.size(); ++i) {
    stored += text[i] == '\n' ? '\r' : text[i];
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  for (const bool suppress : {false, true}) {
    std::vector<std::string> tokens;  // one per stored byte
    for (const char c : stored)
      tokens.push_back(c == '\r' ? (suppress ? " " : "\r\n") : std::string(1, c));
    std::string whole;
    for (const auto& t : tokens) whole += t;
    std::string back;
    ASSERT_EQ(m->ReadMemo(b, back, -1, suppress), 0);
    ASSERT_EQ(back, whole);
    if (!suppress) {
      EXPECT_EQ(m->CalcMemoLength(b), static_cast<int32_t>(whole.size()));
    }
    for (int32_t limit = 0; limit <= static_cast<int32_t>(whole.size()) + 2; ++limit) {
      std::string expected;
      for (const auto& t : tokens) {
        if (expected.size() + t.size() > size_t(limit)) break;
        expected += t;
      }
      ASSERT_EQ(m->ReadMemo(b, back, limit, suppress), 0);
      ASSERT_EQ(back, expected) << "limit " << limit << " suppress " << suppress;
    }
  }
}

TEST_F(BlobFileTest, MemoEndsAtByte26AndIgnoresTopBitsOfLinks) {
  // Older writers kept flags in the top four bits of a memo link.
  auto m = Memo(4);
  ASSERT_EQ(m->NewFile(), 0);
  const std::string text = std::string(252, 'p') + "tail";
  ASSERT_EQ(m->WriteString(0, text), 1);
  Done(*m);
  Patch("t.tdbm", 256, static_cast<int32_t>(0x30000002));
  ASSERT_EQ(m->Open(false, false), 0);
  std::string back;
  ASSERT_EQ(m->ReadString(1, back), 0);
  EXPECT_EQ(back, text);
  m->Close();
  Patch("t.tdbm", 512 + 4 + 2, 26);  // "ta" then byte 26
  ASSERT_EQ(m->Open(false, false), 0);
  ASSERT_EQ(m->ReadString(1, back), 0);
  EXPECT_EQ(back, std::string(252, 'p') + "ta");
}

// The stored form of a text and the text read back from it, byte by byte.
std::string StoredForm(const std::string& Text) {
  std::string s;
  for (size_t i = 0; i < Text.size(); ++i)
    if (Text[i] != '\n')
      s += Text[i];
    else if (i == 0 || Text[i - 1] != '\r')
      s += '\r';
  return s;
}
std::string ReadForm(const std::string& Stored, bool Suppress) {
  std::string r;
  for (const char c : Stored) {
    if (c == 0 || c == 26) break;
    if (c == '\n' || (c == '\r' && Suppress))
      r += ' ';
    else
      r += c == '\r' ? std::string("\r\n") : std::string(1, c);
  }
  return r;
}

// The stored bytes themselves: the text goes into its blocks as it is
// stored, 252 bytes a block, with line ends, pairs cut by a block's end and
// runs of line ends at every place around the first block boundaries, and
// the terminator in the last block (a block of its own after a full one).
TEST_F(BlobFileTest, MemoBlocksHoldTheStoredTextWhereverLineEndsFall) {
  const std::string marks[] = {"\r\n", "\n", "\r", "\n\n", "\r\n\r\n", "\n\r"};
  for (const auto& mark : marks) {
    for (size_t at = 230; at < 530; at += at == 275 ? 205 : 3) {  // around both boundaries
      for (const size_t size : {at + mark.size() + 1, size_t(760)}) {
        std::string text(size, 'x');
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
        text.replace(at, mark.size(), mark);
        if (at > 40) text[at - 40] = '\n';
        auto m = Memo();
        ASSERT_EQ(m->NewFile(), 0);
        ASSERT_EQ(m->WriteString(0, text), 1);
        Done(*m);
        const std::string raw = Raw("t.tdbm");
        const std::string stored = StoredForm(text);
        const size_t blocks = stored.size() / 252 + 1;
        ASSERT_GE(raw.size(), (blocks + 1) * 256);
        for (size_t k = 0; k < blocks; ++k) {
          const std::string b = raw.substr((k + 1) * 256, 256);
          ASSERT_EQ(RawInt(b, 0), k + 1 < blocks ? int32_t(k + 2) : -1)
              << testing::PrintToString(mark) << " at " << at << " block " << k;
          std::string want = stored.substr(std::min(stored.size(), k * 252), 252);
          want.resize(252, '\0');
          ASSERT_EQ(b.substr(4), want)
              << testing::PrintToString(mark) << " at " << at << " size " << size << " block " << k;
        }
      }
    }
  }
}

TEST_F(BlobFileTest, MemoLineEndsAndTerminatorsCountWhereverTheyLie) {
  // Texts are scanned many bytes at a time: each of these lands at every
  // place of a block (block ends included) and next to the block boundary.
  const std::string marks[] = {"\r",   "\n", "\r\n", "\n\r", std::string(1, '\0'),
                               "\x1a", "\t", "\x1f", " "};
  auto m = Memo();
  ASSERT_EQ(m->NewFile(), 0);
  std::string back;
  for (const auto& mark : marks) {
    for (size_t at = 0; at < 300; ++at) {
      std::string text = Pattern(520, static_cast<uint32_t>(at));
      for (auto& c : text) c = static_cast<char>('A' + static_cast<uint8_t>(c) % 26);
      text.replace(at, mark.size(), mark);
      text[at + 17] = '\r';  // a second line end in the same stretch
      const int32_t b = m->WriteString(0, text);
      ASSERT_GT(b, 0);
      const std::string stored = StoredForm(text);
      for (const bool suppress : {false, true}) {
        back.assign(3000, 'Z');  // a reused buffer: nothing of it may stay
        ASSERT_EQ(m->ReadMemo(b, back, -1, suppress), 0);
        ASSERT_EQ(back, ReadForm(stored, suppress))
            << "mark " << testing::PrintToString(mark) << " at " << at << " suppress " << suppress;
      }
      EXPECT_EQ(m->CalcMemoLength(b), static_cast<int32_t>(ReadForm(stored, false).size()));
      ASSERT_EQ(m->FreeChain(b), 0);
    }
  }
  // A byte 10 as another program may have stored it reads as one space.
  for (const size_t at : {0, 15, 16, 235, 236, 240, 250, 251, 252, 253, 267, 268}) {
    m = Memo();
    ASSERT_EQ(m->NewFile(), 0);
    std::string text(400, 'k');
    text[at] = '\r';
    ASSERT_EQ(m->WriteString(0, text), 1);
    Done(*m);
    {
      std::fstream f(Dir.File("t.tdbm"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(256 + 4 + at + at / 252 * 4));
      f.put('\n');
    }
    ASSERT_EQ(m->Open(false, false), 0);
    text[at] = '\n';
    ASSERT_EQ(m->ReadString(1, back), 0);
    EXPECT_EQ(back, ReadForm(text, false)) << "at " << at;
  }
}

// ---------------------------------------------------------------------------
// Freeing by level

TEST_F(BlobFileTest, FreeChainFindsTheLastBlockByLevel) {
  // The last block of each chain holds a stray link instead of -1. Levels 5
  // and 6 follow links and so meet it; older levels end the chain by the
  // blob's size or the memo's terminator and free it.
  const struct {
    int16_t Level;
    bool IsMemo;
    bool Freed;
  } cases[] = {
      {4, false, true},
      {4, true, true},
      {5, false, false},
      {6, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.Level << (c.IsMemo ? " memo" : " blob"));
    std::unique_ptr<TTdbBlockedBinaryFile> f;
    std::string name;
    if (c.IsMemo) {
      auto m = Memo(c.Level);
      ASSERT_EQ(m->NewFile(), 0);
      ASSERT_EQ(m->WriteString(0, std::string(300, 'm')), 1);
      f = std::move(m);
      name = "t.tdbm";
    } else {
      auto b = Blob(c.Level);
      ASSERT_EQ(b->NewFile(), 0);
      ASSERT_EQ(b->WriteString(0, Pattern(1000)), 1);
      f = std::move(b);
      name = "t.tdbb";
    }
    const int32_t bs = f->BlockSize();
    Done(*f);
    Patch(name, size_t(2) * bs, 77);
    ASSERT_EQ(f->Open(false, false), 0);
    if (c.Freed) {
      EXPECT_EQ(f->FreeChain(1), 0);
      EXPECT_EQ(f->NextBlock(), 1);
      EXPECT_FALSE(f->Damaged());
    } else {
      EXPECT_EQ(f->FreeChain(1), f->DamageError());
      EXPECT_TRUE(f->Damaged());
    }
    f->Close();
  }
}

TEST_F(BlobFileTest, FreeingAChainTwiceIsDamageNotACircle) {
  for (const int16_t level : {4, 6}) {
    auto f = Blob(level);
    ASSERT_EQ(f->NewFile(), 0);
    ASSERT_EQ(f->WriteString(0, Pattern(1000)), 1);
    ASSERT_EQ(f->WriteString(0, Pattern(100)), 3);
    ASSERT_EQ(f->FreeChain(1), 0);
    EXPECT_EQ(f->FreeChain(1), -113) << "level " << level;
    f->Close();
  }
}

// ---------------------------------------------------------------------------
// Encryption

TEST_F(BlobFileTest, EveryBlockButTheHeaderIsOneEncipheredUnit) {
  TTdbFastEncryption fast(0x12345678);
  TTdbBlowfishEncryption blowfish(u"geheim");
  TTdbEncryption* ciphers[] = {&fast, &blowfish};
  for (TTdbEncryption* enc : ciphers) {
    const std::string v = Pattern(1000, 3);
    {
      auto f = NewBlob(6, enc);
      ASSERT_EQ(f->WriteString(0, v), 1);
      Done(*f);
    }
    const std::string raw = Raw("t.tdbb");
    EXPECT_EQ(RawInt(raw, 0), 3);  // header plain
    EXPECT_EQ(RawInt(raw, 8), 512);
    std::string b1 = raw.substr(512, 512);
    EXPECT_NE(b1.substr(8), v.substr(0, 504));
    enc->DecryptBlock(reinterpret_cast<uint8_t*>(b1.data()), 512);
    EXPECT_EQ(RawInt(b1, 0), 2);
    EXPECT_EQ(RawInt(b1, 4), 1000);
    EXPECT_EQ(b1.substr(8), v.substr(0, 504));

    auto f = Blob(6, enc);
    ASSERT_EQ(f->Open(false, false), 0);
    std::string back;
    ASSERT_EQ(f->ReadString(1, back), 0);
    EXPECT_EQ(back, v);
    // Rewriting reads the enciphered free list correctly.
    ASSERT_EQ(f->WriteString(1, v), 1);
    EXPECT_EQ(f->LastBlock(), 2);
  }
  // A memo block as well.
  auto m = Memo(6, &fast);
  ASSERT_EQ(m->NewFile(), 0);
  ASSERT_EQ(m->WriteString(0, "a\r\nb"), 1);
  Done(*m);
  std::string b1 = Raw("t.tdbm").substr(256, 256);
  fast.DecryptBlock(reinterpret_cast<uint8_t*>(b1.data()), 256);
  EXPECT_EQ(b1.substr(0, 8), std::string("\xff\xff\xff\xff"
                                         "a\rb\0",
                                         8));
}

// ---------------------------------------------------------------------------
// Damage

// Patches applied to a blob file holding one 2000-byte value in blocks 1..4
// (LastBlock 4, free list empty), then what reading and writing give.
struct DamageCase {
  const char* Name;
  std::vector<std::pair<size_t, int32_t>> Patches;
  bool DamagedAtOpen;
};

TEST_F(BlobFileTest, BrokenBlobStructureIsReportedAsDamage) {
  const DamageCase cases[] = {
      {"cycle in the chain", {{3 * 512, 2}}, false},
      {"link past the end", {{2 * 512, 999}}, false},
      {"link to the header", {{2 * 512, 0}}, false},
      {"size larger than the file", {{512 + 4, 1000000000}}, false},
      {"negative size", {{512 + 4, -5}}, false},
      {"next free block beyond the file", {{0, 100}}, true},
      {"next free block 0", {{0, 0}}, true},
      {"negative last block", {{4, -1}}, true},
      {"block size below the header", {{8, 5}}, true},
      {"block size too large", {{8, 70000}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      auto f = NewBlob();
      ASSERT_EQ(f->WriteString(0, Pattern(2000)), 1);
      Done(*f);
    }
    for (const auto& [pos, value] : c.Patches) Patch("t.tdbb", pos, value);
    auto f = Blob();
    ASSERT_EQ(f->Open(false, false), 0);
    EXPECT_EQ(f->Damaged(), c.DamagedAtOpen);
    std::string back;
    if (!c.DamagedAtOpen) {
      EXPECT_EQ(f->ReadString(1, back), -113);
      EXPECT_TRUE(back.empty());
      EXPECT_TRUE(f->Damaged());
    }
    // Once damaged, every write is refused.
    EXPECT_EQ(f->WriteString(0, "x"), -113);
    EXPECT_EQ(f->FreeChain(1), -113);
  }
}

TEST_F(BlobFileTest, BrokenMemoChainIsReportedAsDamage) {
  const struct {
    const char* Name;
    size_t Pos;
    int32_t Value;
  } cases[] = {
      {"cycle without terminator", 2 * 256, 1},
      {"link past the end", 2 * 256, 5000},
      {"link to the header", 1 * 256, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      auto m = Memo();
      ASSERT_EQ(m->NewFile(), 0);
      ASSERT_EQ(m->WriteString(0, std::string(600, 'q')), 1);  // blocks 1..3
      Done(*m);
    }
    // Overwrite the terminator block's text so the chain has no end.
    {
      std::fstream f(Dir.File("t.tdbm"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(3 * 256 + 4);
      const std::string q(252, 'q');
      f.write(q.data(), 252);
    }
    Patch("t.tdbm", 3 * 256, 1);
    Patch("t.tdbm", c.Pos, c.Value);
    auto m = Memo();
    ASSERT_EQ(m->Open(false, false), 0);
    std::string back;
    EXPECT_EQ(m->ReadString(1, back), -112);
    EXPECT_EQ(m->CalcMemoLength(1), -112);
    EXPECT_TRUE(m->Damaged());
    EXPECT_EQ(m->WriteString(0, "x"), -112);
  }
}

TEST_F(BlobFileTest, BrokenFreeListStopsAWriteAsDamage) {
  // Blocks 1..4 freed, then the free list is bent: into a circle, out of the
  // file, or back to the header.
  const struct {
    const char* Name;
    size_t Pos;
    int32_t Value;
  } cases[] = {
      {"circle", 3 * 512, 1},
      {"past the end", 2 * 512, 4000},
      {"to the header", 2 * 512, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      auto f = NewBlob();
      ASSERT_EQ(f->WriteString(0, Pattern(2000)), 1);
      ASSERT_EQ(f->FreeChain(1), 0);
      Done(*f);
    }
    Patch("t.tdbb", c.Pos, c.Value);
    auto f = Blob();
    ASSERT_EQ(f->Open(false, false), 0);
    EXPECT_EQ(f->WriteString(0, Pattern(5000)), -113);
    EXPECT_TRUE(f->Damaged());
    // The write never ran on into the header.
    f->Flush();
    const std::string raw = Raw("t.tdbb");
    EXPECT_EQ(RawInt(raw, 4), 4);
    EXPECT_EQ(RawInt(raw, 8), 512);
  }
}

TEST_F(BlobFileTest, CheckFindsBlocksInAChainAndTheFreeList) {
  auto f = NewBlob();
  const int32_t a = f->WriteString(0, Pattern(1000));  // 1, 2
  const int32_t b = f->WriteString(0, Pattern(1000));  // 3, 4
  const int32_t c = f->WriteString(0, Pattern(100));   // 5
  ASSERT_EQ(f->FreeChain(b), 0);
  EXPECT_EQ(f->Check({a, c}), 0);
  EXPECT_EQ(f->Check({a, b, c}), -113);  // b's blocks are free
  EXPECT_TRUE(f->Damaged());
  f->Close();

  auto g = NewBlob();
  const int32_t x = g->WriteString(0, Pattern(1000));
  EXPECT_EQ(g->Check({x, x}), -113);  // one chain twice
}

TEST_F(BlobFileTest, WriteBeyondTheLargestBlockNumberIsRefused) {
  {
    auto f = NewBlob();
    Done(*f);
  }
  Patch("t.tdbb", 0, -1);  // free list empty
  Patch("t.tdbb", 4, kTdbMaxBlockNo);
  auto f = Blob();
  ASSERT_EQ(f->Open(false, false), 0);
  EXPECT_EQ(f->WriteString(0, "x"), -156);
  std::vector<TBlobBlockListItem> list;
  int32_t count = 0, firstFree = 0;
  EXPECT_EQ(f->CreateBlockList(list, count, firstFree), 1);  // shorter than the header says
  EXPECT_EQ(count, 15);
}

// A header whose LastBlock lies far beyond the file's end would have the
// next value appended there, and the file grow by the gap at the flush.
TEST_F(BlobFileTest, LastBlockBeyondTheFileIsDamageNotGrowth) {
  for (const bool memo : {false, true}) {
    SCOPED_TRACE(memo ? "memo" : "blob");
    const std::string name = memo ? "t.tdbm" : "t.tdbb";
    std::unique_ptr<TTdbBlockedBinaryFile> f;
    if (memo)
      f = Memo();
    else
      f = Blob();
    ASSERT_EQ(f->NewFile(), 0);
    f->Close();
    Patch(name, 0, -1);  // free list empty: the next block is appended
    Patch(name, 4, 100000);
    ASSERT_EQ(f->Open(false, false), 0);
    const int32_t r = memo ? static_cast<TTdbMemoFile&>(*f).WriteString(0, "x")
                           : static_cast<TTdbBlobFile&>(*f).WriteString(0, "x");
    EXPECT_EQ(r, f->DamageError());
    EXPECT_TRUE(f->Damaged());
    Done(*f);
    EXPECT_EQ(Raw(name).size(), 8192u);
  }
}

// A file cut short (a copy that stopped, a full disk) reads as zeros past its
// end in the cache: those zeros must not pass for a header or for a value's
// last blocks.
TEST_F(BlobFileTest, BlobFileCutShortFailsInsteadOfReadingZeros) {
  TTdbFastEncryption cipher(0x0BADCAFE);
  const std::string small = Pattern(300, 7);
  // Large enough that a plain read takes its blocks past the cache.
  const std::string large = Pattern(300000, 9);
  for (TTdbEncryption* enc :
       {static_cast<TTdbEncryption*>(nullptr), static_cast<TTdbEncryption*>(&cipher)}) {
    SCOPED_TRACE(enc ? "enciphered" : "plain");
    const auto write = [&] {
      auto f = NewBlob(6, enc);
      ASSERT_EQ(f->WriteString(0, small), 1);
      ASSERT_EQ(f->WriteString(0, large), 2);
      Done(*f);
    };
    const auto cut = [&](int64_t Size) {
      std::filesystem::resize_file(tdbtest::PathOf(Dir.File("t.tdbb")),
                                   static_cast<uintmax_t>(Size));
    };
    // Not even the header block.
    for (const int64_t size : {8, 300, 511}) {
      SCOPED_TRACE("cut to " + std::to_string(size));
      write();
      cut(size);
      auto f = Blob(6, enc);
      EXPECT_EQ(f->Open(false, false), -2);
      EXPECT_FALSE(f->IsOpen());
    }
    // Inside the large value's chain (on a block's border, in a block, in its
    // first block, in its last block): the small value before it still reads.
    const int64_t lastBlock = 2 + (static_cast<int64_t>(large.size()) - 504 + 507) / 508;
    for (const int64_t size : {int64_t{150 * 512}, int64_t{150 * 512 + 100}, int64_t{2 * 512 + 8},
                               (lastBlock + 1) * 512 - 4}) {
      SCOPED_TRACE("cut to " + std::to_string(size));
      write();
      cut(size);
      auto f = Blob(6, enc);
      ASSERT_EQ(f->Open(false, false), 0);
      std::string back = "stale";
      EXPECT_EQ(f->ReadString(1, back), 0);
      EXPECT_EQ(back, small);
      EXPECT_EQ(f->ReadString(2, back), -113) << "read " << back.size() << " bytes";
      EXPECT_TRUE(back.empty());
      EXPECT_TRUE(f->Damaged());
      EXPECT_EQ(f->WriteString(0, "x"), -113);
    }
  }
}

// ---------------------------------------------------------------------------
// Block list, state and sharing

TEST_F(BlobFileTest, BlockListDescribesEveryBlock) {
  auto f = NewBlob();
  ASSERT_EQ(f->WriteString(0, Pattern(1000)), 1);
  ASSERT_EQ(f->WriteString(0, Pattern(10)), 3);
  ASSERT_EQ(f->FreeChain(3), 0);
  Done(*f);
  ASSERT_EQ(f->Open(true, false), 0);
  std::vector<TBlobBlockListItem> list;
  int32_t count = 0, firstFree = 0;
  ASSERT_EQ(f->CreateBlockList(list, count, firstFree), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(firstFree, 3);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].NextBlockNo, 2);
  EXPECT_EQ(list[1].BlobSize, 1000);
  EXPECT_FALSE(list[1].IsLast);
  EXPECT_EQ(list[2].NextBlockNo, -1);
  EXPECT_TRUE(list[2].IsLast);
  EXPECT_EQ(list[3].NextBlockNo, 4);  // free, pointing past LastBlock

  auto m = Memo();
  ASSERT_EQ(m->NewFile(), 0);
  ASSERT_EQ(m->WriteString(0, std::string(300, 'z')), 1);
  ASSERT_EQ(m->CreateBlockList(list, count, firstFree), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[1].BlobSize, -1);
  EXPECT_FALSE(list[1].IsLast);
  EXPECT_TRUE(list[2].IsLast);
}

TEST_F(BlobFileTest, UndoForgetsAndEmptyStartsOver) {
  auto f = NewBlob();
  // Shared, so that the file can be read raw while open (also on Windows).
  f->Close();
  ASSERT_EQ(f->Open(false, false), 0);
  ASSERT_EQ(f->WriteString(0, Pattern(1000)), 1);
  ASSERT_EQ(f->Undo(), 0);
  EXPECT_EQ(f->LastBlock(), 0);
  EXPECT_EQ(f->NextBlock(), 1);
  ASSERT_EQ(f->WriteString(0, Pattern(20000)), 1);
  f->Flush();
  ASSERT_GT(Raw("t.tdbb").size(), 8192u);
  ASSERT_EQ(f->Empty(), 0);
  f->Flush();
  EXPECT_EQ(Raw("t.tdbb").size(), 8192u);
  EXPECT_EQ(f->WriteString(0, "abc"), 1);
  EXPECT_EQ(f->LastBlock(), 1);
}

TEST_F(BlobFileTest, ReadOnlyFileRefusesWrites) {
  { auto f = NewBlob(); }
  auto f = Blob();
  ASSERT_EQ(f->Open(true, false), 0);
  EXPECT_EQ(f->WriteString(0, "abc"), -3);
  EXPECT_EQ(f->Empty(), -3);
  EXPECT_FALSE(f->Damaged());
}

TEST_F(BlobFileTest, MissingFileFailsToOpen) {
  auto f = Blob();
  EXPECT_EQ(f->Open(false, false), -2);
  EXPECT_FALSE(f->IsOpen());
  auto bad = Blob(6, nullptr, 8);
  EXPECT_EQ(bad->NewFile(), -3);
}

TEST_F(BlobFileTest, SessionsSeeEachOthersValuesAfterUpdate) {
  auto a = NewBlob(6, nullptr);
  auto b = Blob(6, nullptr, 512, 2);
  ASSERT_EQ(b->Open(false, false), 0);
  const std::string va = Pattern(700, 1), vb = Pattern(700, 2);
  ASSERT_EQ(a->WriteString(0, va), 1);
  a->Flush();
  ASSERT_EQ(b->Update(), 0);
  const int32_t nb = b->WriteString(0, vb);
  EXPECT_EQ(nb, 3);  // not over a's blocks
  std::string back;
  ASSERT_EQ(b->ReadString(1, back), 0);
  EXPECT_EQ(back, va);
  ASSERT_EQ(b->ReadString(nb, back), 0);
  EXPECT_EQ(back, vb);
}

TEST_F(BlobFileTest, MemoKeepsItsBlockSizeBesideAnotherClientOfTheFile) {
  {
    auto m = Memo();
    ASSERT_EQ(m->NewFile(), 0);
    ASSERT_EQ(m->WriteString(0, std::string(300, 'k')), 1);
    Done(*m);
  }
  // A client that opened the file first with the tile size as page size.
  TTdbClientStorage other(PM, &FS, u"t.tdbm", 2);
  other.Open(true, false);
  auto m = Memo();
  ASSERT_EQ(m->Open(true, false), 0);
  std::string back;
  ASSERT_EQ(m->ReadString(1, back), 0);
  EXPECT_EQ(back, std::string(300, 'k'));
}

TEST_F(BlobFileTest, CopyFromTakesTheValueIntoANewChain) {
  auto src = NewBlob();
  const std::string v = Pattern(1200);
  ASSERT_EQ(src->WriteString(0, v), 1);
  TTdbBlobFile dst(&FS, u"u.tdbb", 6, nullptr, 256, 1, &PM);
  ASSERT_EQ(dst.NewFile(), 0);
  ASSERT_EQ(dst.WriteString(0, "first"), 1);
  const int32_t n = dst.CopyFrom(*src, 1);
  EXPECT_EQ(n, 2);
  std::string back;
  ASSERT_EQ(dst.ReadString(n, back), 0);
  EXPECT_EQ(back, v);

  auto m = Memo();
  ASSERT_EQ(m->NewFile(), 0);
  ASSERT_EQ(m->WriteString(0, "x\r\ny"), 1);
  TTdbMemoFile m2(&FS, u"u.tdbm", 6, nullptr, 1, &PM);
  ASSERT_EQ(m2.NewFile(), 0);
  ASSERT_EQ(m2.CopyFrom(*m, 1), 1);
  ASSERT_EQ(m2.ReadString(1, back), 0);
  EXPECT_EQ(back, "x\r\ny");
  EXPECT_EQ(m2.CopyFrom(*src, 1), -3);  // not a memo file
}

TEST(BlobFileNames, ExtensionsByLevel) {
  EXPECT_EQ(std::u16string(TTdbMemoFile::FileExtension(5)), u".mmo");
  EXPECT_EQ(std::u16string(TTdbMemoFile::FileExtension(6)), u".tdbm");
  EXPECT_EQ(std::u16string(TTdbBlobFile::FileExtension(2)), u".blb");
  EXPECT_EQ(std::u16string(TTdbBlobFile::FileExtension(6)), u".tdbb");
}

TEST(ChainGuard, MeetsEveryCircleWithinTheBound) {
  // Walks of a lead-in then a circle; the guard must stop each one, and must
  // let a straight walk of the full bound through.
  for (int lead = 0; lead < 20; ++lead) {
    for (int circle = 1; circle < 40; ++circle) {
      TTdbChainGuard g(1000);
      int steps = 0;
      for (int i = 0;; ++i) {
        const int32_t block = i < lead ? 1000 + i : 1 + (i - lead) % circle;
        if (!g.Visit(block)) break;
        ASSERT_LT(++steps, 4 * (lead + circle) + 4) << lead << "/" << circle;
      }
    }
  }
  TTdbChainGuard straight(50);
  for (int32_t b = 1; b <= 50; ++b) ASSERT_TRUE(straight.Visit(b));
  EXPECT_FALSE(straight.Visit(51));
}

}  // namespace
