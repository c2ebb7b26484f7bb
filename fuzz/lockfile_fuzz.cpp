// Feeds arbitrary bytes to a login (header and slots of a lock file, with the
// lock operations that read every slot) and to the backwards reading of a
// transaction log. Errors are fine; crashes, hangs and reads outside the file
// are not.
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

const std::string& Dir() {
  static const std::string dir = [] {
    const auto p = std::filesystem::temp_directory_path() /
                   ("lockfile_fuzz-" + std::to_string(plat::CurrentProcessId()));
    std::filesystem::create_directories(p);
    return p.string();
  }();
  return dir;
}

std::u16string U16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

void Write(const std::string& Path, const uint8_t* Data, size_t Size) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
}

void LockFile(const uint8_t* Data, size_t Size) {
  // A header shorter than 30 bytes is waited for (a creator may be writing it);
  // pad so that every input is read at once.
  std::vector<uint8_t> b(Data, Data + Size);
  if (b.size() < 30) b.resize(30);
  if (!b.empty() && (b[0] & 1) == 0) {
    WriteLE32(b.data(), kLockFileTag);
    WriteLE16(b.data() + 4, kLockFileVersion);
  }
  Write(Dir() + "/t.net", b.data(), b.size());
  TdwOSFileSystem fs;
  try {
    TTdbLockFile f(&fs, 42, u"fuzz");
    f.LogIn(U16(Dir() + "/t"), 2, false);
    TTdbTableUsage u;
    f.GetLockInfo(u);
    f.LockTable(tltNone, tltWrite, true);
    f.LockRecord(1 + (b[1] & 7));
    f.SwitchRecordLock(1 + (b[1] & 7), 9);
    f.UnlockTable(tltWrite, tltRead);
    f.CheckUpdate();
    int32_t from, to;
    f.ReadRecordMove(from, to);
    f.LogOut();
  } catch (const Exception&) {
  }
  std::filesystem::remove(Dir() + "/t.net");
  std::filesystem::remove(Dir() + "/t.mov");
}

void RedoLog(const uint8_t* Data, size_t Size) {
  if (Size < 1) return;
  const int32_t recSize = Data[0] & 15;
  std::vector<uint8_t> b(Data + 1, Data + Size);
  if (b.size() >= 8) WriteLE32(b.data(), kRedoLogTag);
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
