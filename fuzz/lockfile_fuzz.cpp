// Feeds arbitrary bytes to a login (header and slots of a lock file, with the
// lock operations that read every slot), to the move file beside it, and to
// the backwards reading of a transaction log. Errors are fine; crashes, hangs
// and reads outside the file are not.
//
// Input: byte 0 chooses the transaction log (bit 7) or the lock file. For the
// lock file, bytes 1..2 (little-endian) give how many of the following bytes
// are the lock file; the rest is the move file, of which the share given by
// byte 3 lies there before the login and the remainder is appended after it,
// as another session would, so that the replay reads it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbLocks.h"
#include "engine/storage/TdbRedoLog.h"
#include "engine/storage/dwBytes.h"
#include "platform/Clock.h"

using namespace tdb;

namespace {

// The process's working folder, removed again when the process ends.
class TScratch {
 public:
  TScratch() {
    FDir = (std::filesystem::temp_directory_path() /
            ("lockfile_fuzz-" + std::to_string(plat::CurrentProcessId())))
               .string();
    std::filesystem::create_directories(FDir);
  }
  ~TScratch() {
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  const std::string& Dir() const { return FDir; }

 private:
  std::string FDir;
};

const std::string& Dir() {
  static const TScratch scratch;
  return scratch.Dir();
}

// Removes an input's files, whatever the input left.
class TInputFiles {
 public:
  TInputFiles() = default;
  ~TInputFiles() {
    std::error_code ec;
    for (const char* ext : {".net", ".mov", ".tra"})
      std::filesystem::remove(Dir() + "/t" + ext, ec);
  }
  TInputFiles(const TInputFiles&) = delete;
  TInputFiles& operator=(const TInputFiles&) = delete;
};

std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

void Write(const std::string& Path, const uint8_t* Data, size_t Size, bool Append = false) {
  std::ofstream(Path, std::ios::binary | (Append ? std::ios::app : std::ios::trunc))
      .write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
}

void LockFile(const uint8_t* Data, size_t Size) {
  if (Size < 3) return;
  const size_t netLen = std::min<size_t>(ReadLE16(Data), Size - 3);
  const uint8_t beforeShare = Data[2];
  Data += 3;
  Size -= 3;
  // A header shorter than 30 bytes is waited for (a creator may be writing it);
  // pad so that every input is read at once.
  std::vector<uint8_t> b(Data, Data + netLen);
  if (b.size() < 30) b.resize(30);
  if ((b[0] & 1) == 0) {
    WriteLE32(b.data(), kLockFileTag);
    WriteLE16(b.data() + 4, kLockFileVersion);
  }
  const uint8_t* mov = Data + netLen;
  const size_t movLen = Size - netLen;
  const size_t movBefore = movLen * beforeShare / 255;

  TInputFiles files;
  const std::string base = Dir() + "/t";
  Write(base + ".net", b.data(), b.size());
  Write(base + ".mov", mov, movBefore);
  TdwOSFileSystem fs;
  try {
    TTdbLockFile f(&fs, 42, u"fuzz");
    f.LogIn(U16(base), 2, false);
    Write(base + ".mov", mov + movBefore, movLen - movBefore, true);
    TTdbTableUsage u;
    f.GetLockInfo(u);
    f.LockTable(tltNone, tltWrite, true);
    f.LockRecord(1 + (b[1] & 7));
    f.SwitchRecordLock(1 + (b[1] & 7), 9);
    f.UnlockTable(tltWrite, tltNone);
    f.CheckUpdate();
    // Every whole entry appended after the login is replayed once, in order.
    int32_t from, to;
    size_t replayed = 0;
    while (f.ReadRecordMove(from, to)) {
      if (++replayed > (movLen - movBefore) / 8 + 1) __builtin_trap();
    }
    f.AddRecordMove(1 + (b[2] & 7), 2);
    if (f.ReadRecordMove(from, to)) __builtin_trap();  // never its own move
    f.LogOut();
  } catch (const Exception&) {
  }
}

void RedoLog(const uint8_t* Data, size_t Size) {
  if (Size < 1) return;
  const int32_t recSize = Data[0] & 15;
  std::vector<uint8_t> b(Data + 1, Data + Size);
  if (b.size() >= 8) WriteLE32(b.data(), kRedoLogTag);
  TInputFiles files;
  Write(Dir() + "/t.tra", b.data(), b.size());
  TdwOSFileSystem fs;
  TTdbRedoLog log(&fs, U16(Dir() + "/t.dat"), 2, false, recSize);
  if (log.Open() == 0) {
    int64_t last = log.Position();
    while (log.ReadPriorAction()) {
      if (log.Position() >= last) __builtin_trap();  // must step backwards
      last = log.Position();
    }
  }
  log.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  if (Data[0] & 0x80)
    RedoLog(Data + 1, Size - 1);
  else
    LockFile(Data + 1, Size - 1);
  return 0;
}
