// Opens arbitrary bytes as a memo or blob file and reads, writes and checks
// it. Nothing may crash, hang or allocate without bound, and a value written
// into a file that is not marked damaged must read back unchanged.
//
// Input: byte 0 chooses the file (bit 0 memo, bit 1 level 4 instead of 6,
// bit 2 enciphered); the rest is the file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/TdbBlobFile.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

struct Env {
  std::string Dir;
  std::unique_ptr<TdwOSFileSystem> FS;
  TTdbPageManager PM;
  TTdbFastEncryption Cipher{0x5EED1234};

  Env() {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    Dir = (base / ("blobfile_fuzz_" + std::to_string(plat::CurrentProcessId()))).string();
    std::filesystem::create_directories(Dir);
    FS = std::make_unique<TdwOSFileSystem>(plat::FromUtf8(Dir));
    PM.RegisterClient(1, 4096);
  }
  ~Env() {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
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
  std::vector<int32_t> starts = {0, -1, 1, 2, F.LastBlock(), F.LastBlock() + 1, F.NextBlock()};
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

// Writes a value and checks that it reads back.
void WriteAndVerify(TTdbBlockedBinaryFile& F, int32_t Old, const std::string& Value) {
  std::string back;
  if (auto* blob = dynamic_cast<TTdbBlobFile*>(&F)) {
    const int32_t b = blob->WriteString(Old, Value);
    if (b > 0 && !blob->Damaged()) {
      Require(blob->ReadString(b, back) == 0);
      Require(back == Value);
    }
  } else if (auto* memo = dynamic_cast<TTdbMemoFile*>(&F)) {
    const int32_t b = memo->WriteString(Old, Value);
    if (b > 0 && !memo->Damaged()) {
      Require(memo->ReadString(b, back) == 0);
      Require(back == Value);  // no line ends in Value, so no conversion
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  Env& env = TheEnv();
  const uint8_t flags = Data[0];
  const bool isMemo = (flags & 1) != 0;
  const int16_t level = (flags & 2) != 0 ? 4 : 6;
  TTdbEncryption* enc = (flags & 4) != 0 ? &env.Cipher : nullptr;
  const std::u16string name = isMemo ? u"f.tdbm" : u"f.tdbb";
  {
    std::FILE* f = std::fopen((env.Dir + (isMemo ? "/f.tdbm" : "/f.tdbb")).c_str(), "wb");
    if (f == nullptr) return 0;
    if (Size > 1) std::fwrite(Data + 1, 1, Size - 1, f);
    std::fclose(f);
  }
  std::unique_ptr<TTdbBlockedBinaryFile> file;
  if (isMemo)
    file = std::make_unique<TTdbMemoFile>(env.FS.get(), name, level, enc, 1, &env.PM);
  else
    file = std::make_unique<TTdbBlobFile>(env.FS.get(), name, level, enc, 512, 1, &env.PM);
  if (file->Open(false, false) != 0) return 0;

  const std::vector<int32_t> starts = Starts(*file);
  ReadAll(*file, starts);
  file->Check({starts.begin() + 2, starts.end()});

  // Writes over the free list as the file has it, and over chains it names.
  const std::string small = "value";
  const std::string large(1500, 'L');
  WriteAndVerify(*file, 0, small);
  for (size_t i = 2; i < starts.size() && i < 6; ++i) WriteAndVerify(*file, starts[i], large);
  file->FreeChain(1);
  WriteAndVerify(*file, 0, large);
  ReadAll(*file, starts);
  file->Undo();
  ReadAll(*file, starts);
  file->Close();
  return 0;
}
