// Opens arbitrary bytes as a memo or blob file and reads, writes and checks
// it. Nothing may crash, hang or allocate without bound; a value written into
// a file that is not marked damaged must read back unchanged, also after
// another client changes the page size under pending changes and after a
// flush and a new opening; and nothing may reach the disk before Flush.
//
// Input: byte 0 chooses the file (bit 0 memo, bit 1 level 4 instead of 6,
// bit 2 enciphered), in bits 3..4, the tile size of the file system
// (8192, 2048, 1024 or 512), so that a small file spans many tiles, and in
// bit 5 whether the file system says it scatters reads in one call. Byte 1:
// bits 0..3 how often the file repeats the rest of the input after it (up to
// 1 MiB in all), bits 4..6 the page size the other client sets. Byte 2: the
// large value's size in 256-byte steps (1..128). The rest is the file.
//
// Larger inputs reach more blocks: run with -max_len=32768 -len_control=20.
// Inputs that once went wrong are in fuzz/regressions/blobfile/; run them as
// `blobfile_fuzz fuzz/regressions/blobfile/*`.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/TdbBlobFile.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

// OS files with a tile size of the fuzzer's choice. It reads slices one by
// one, which the readers must not tell from one scattered read.
class TiledFileSystem : public TdwOSFileSystem {
 public:
  using TdwOSFileSystem::TdwOSFileSystem;
  int32_t FTileSize = 8192;
  bool FScatters = false;
  int32_t GetPageSize() override { return FTileSize; }
  bool ScattersInOneCall() override { return FScatters; }
};

struct Env {
  fuzz::ProcessFolder Folder{"blobfile_fuzz_"};
  const std::string& Dir = Folder.Path;
  std::unique_ptr<TiledFileSystem> FS;
  TTdbPageManager PM;
  TTdbFastEncryption Cipher{0x5EED1234};

  Env() {
    FS = std::make_unique<TiledFileSystem>(plat::FromUtf8(Dir));
    PM.RegisterClient(1, 4096);
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

// Block numbers worth trying: the first few blocks and whatever the blocks
// themselves name.
std::vector<int32_t> Starts(TTdbBlockedBinaryFile& F) {
  // A header may name the largest block number: the one after it wraps to the smallest.
  const int32_t last = F.LastBlock();
  const int32_t beyond = static_cast<int32_t>(static_cast<uint32_t>(last) + 1u);
  std::vector<int32_t> starts = {0, -1, 1, 2, last, beyond, F.NextBlock()};
  std::vector<TBlobBlockListItem> list;
  int32_t count = 0, firstFree = 0;
  if (F.CreateBlockList(list, count, firstFree) >= 0) {
    for (int32_t n = 1; n <= count && n <= 24; ++n) {
      starts.push_back(n);
      starts.push_back(list[static_cast<size_t>(n)].NextBlockNo);
    }
  }
  return starts;
}

void ReadAll(TTdbBlockedBinaryFile& F, const std::vector<int32_t>& Starts) {
  std::string s;
  if (auto* blob = dynamic_cast<TTdbBlobFile*>(&F)) {
    for (const int32_t b : Starts) {
      const int16_t r = blob->ReadString(b, s);
      const int32_t len = blob->CalcBlobLength(b);
      if (r == 0 && len >= 0) Require(static_cast<int32_t>(s.size()) == len);
      blob->ReadBlobType(b);
    }
  } else if (auto* memo = dynamic_cast<TTdbMemoFile*>(&F)) {
    for (const int32_t b : Starts) {
      const int16_t r = memo->ReadString(b, s);
      const int32_t len = memo->CalcMemoLength(b);
      if (r == 0 && len >= 0) Require(static_cast<int32_t>(s.size()) == len);
      std::string limited;
      if (memo->ReadMemo(b, limited, 7, true) == 0) Require(limited.size() <= 7);
    }
  }
}

// Reads the value at Block and checks it (no line ends in Value, so a memo
// converts nothing).
void Verify(TTdbBlockedBinaryFile& F, int32_t Block, const std::string& Value) {
  std::string back;
  if (auto* blob = dynamic_cast<TTdbBlobFile*>(&F))
    Require(blob->ReadString(Block, back) == 0);
  else if (auto* memo = dynamic_cast<TTdbMemoFile*>(&F))
    Require(memo->ReadString(Block, back) == 0);
  Require(back == Value);
}

// Writes a value and checks that it reads back: its first block, or 0 when
// the write failed or the file is damaged.
int32_t WriteAndVerify(TTdbBlockedBinaryFile& F, int32_t Old, const std::string& Value) {
  int32_t b = 0;
  if (auto* blob = dynamic_cast<TTdbBlobFile*>(&F))
    b = blob->WriteString(Old, Value);
  else if (auto* memo = dynamic_cast<TTdbMemoFile*>(&F))
    b = memo->WriteString(Old, Value);
  if (b <= 0 || F.Damaged()) return 0;
  Verify(F, b, Value);
  return b;
}

std::string ReadFile(const std::string& Path) {
  std::string s;
  std::FILE* f = std::fopen(Path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

std::unique_ptr<TTdbBlockedBinaryFile> MakeFile(Env& E, bool IsMemo, int16_t Level,
                                                TTdbEncryption* Enc) {
  if (IsMemo) return std::make_unique<TTdbMemoFile>(E.FS.get(), u"f.tdbm", Level, Enc, 1, &E.PM);
  return std::make_unique<TTdbBlobFile>(E.FS.get(), u"f.tdbb", Level, Enc, 512, 1, &E.PM);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  Env& env = TheEnv();
  const uint8_t flags = Data[0];
  const bool isMemo = (flags & 1) != 0;
  const int16_t level = (flags & 2) != 0 ? 4 : 6;
  TTdbEncryption* enc = (flags & 4) != 0 ? &env.Cipher : nullptr;
  static constexpr int32_t kTiles[] = {8192, 2048, 1024, 512};
  env.FS->FTileSize = kTiles[(flags >> 3) & 3];
  env.FS->FScatters = (flags & 0x20) != 0;
  static constexpr int32_t kPageSizes[] = {256, 512, 1024, 4096, 8192, 12288, 16384, 65536};
  const int32_t otherPageSize = kPageSizes[(Data[1] >> 4) & 7];
  const std::string large((Data[2] & 0x7F) * 256 + 256, 'L');

  const std::string path = env.Dir + (isMemo ? "/f.tdbm" : "/f.tdbb");
  const std::string body(reinterpret_cast<const char*>(Data) + 3, Size - 3);
  std::string content = body;
  for (int n = Data[1] & 15; n > 0 && content.size() + body.size() <= (1u << 20); --n)
    content += body;
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  // Reads go through objects of their own: each object keeps its own damage
  // mark, and a mark would stop the writer's writes.
  const auto reader = [&] {
    std::unique_ptr<TTdbBlockedBinaryFile> r = MakeFile(env, isMemo, level, enc);
    if (r->Open(true, false) != 0) r.reset();
    return r;
  };
  std::vector<int32_t> starts;
  {
    auto r = reader();
    if (!r) return 0;
    starts = Starts(*r);
    ReadAll(*r, starts);
    r->Check({starts.begin() + 2, starts.end()});
  }
  std::unique_ptr<TTdbBlockedBinaryFile> file = MakeFile(env, isMemo, level, enc);
  if (file->Open(false, false) != 0) return 0;

  // New values on the free list as the file has it.
  const std::string small = "value";
  WriteAndVerify(*file, 0, small);
  const int32_t kept = WriteAndVerify(*file, 0, large);

  // Another client of the file changes the page size and back while the
  // changes are pending: they stay, in memory only.
  {
    TTdbClientStorage other(env.PM, env.FS.get(), isMemo ? u"f.tdbm" : u"f.tdbb", 2);
    other.Open(false, false);
    const int32_t pageSize = other.PageSize();
    try {
      other.SetPageSize(otherPageSize);
    } catch (const ETdbPageManager&) {
      // A page size that does not fit the tile size is refused; nothing changes.
    }
    other.SetPageSize(pageSize);
    if (kept > 0 && !file->Damaged()) Verify(*file, kept, large);
  }
  file->Undo();
  Require(ReadFile(path) == content);

  // What a flush writes reads back through a new opening.
  int32_t saved = WriteAndVerify(*file, 0, large);
  file->Flush();
  // Read again from the file (a large plain value past the cache), then
  // rewritten: the chain just read is freed without a walk.
  if (saved > 0 && file->Update() == 0) {
    Verify(*file, saved, large);
    const std::string other(large.size() + 300, 'M');
    if (const int32_t b = WriteAndVerify(*file, saved, other); b > 0) {
      file->Flush();
      saved = WriteAndVerify(*file, b, large);
      file->Flush();
    } else {
      saved = 0;
    }
  }

  // Writes over chains the file names (which may find it damaged), seen by
  // another session before they are undone.
  for (size_t i = 2; i < starts.size() && i < 6; ++i) WriteAndVerify(*file, starts[i], large);
  file->FreeChain(1);
  WriteAndVerify(*file, 0, small);
  if (auto r = reader()) ReadAll(*r, Starts(*r));
  file->Undo();
  file->Close();

  file = MakeFile(env, isMemo, level, enc);
  if (file->Open(true, false) != 0) {
    Require(saved == 0);
    return 0;
  }
  if (saved > 0) Verify(*file, saved, large);
  // Last: chains that are no chains mark the file damaged, which stops writes.
  const std::vector<int32_t> after = Starts(*file);
  file->Check({after.begin() + 2, after.end()});
  ReadAll(*file, after);
  file->Close();
  return 0;
}
