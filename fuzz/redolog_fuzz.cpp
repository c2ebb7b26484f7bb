// Reads arbitrary bytes back as a table's transaction log, and writes logs
// and reads them back. Nothing may crash, hang or allocate beyond the file;
// reading backwards ends after at most one step per 5 bytes, each step moves
// the position back, a record entry brings a before-image of the record size
// and blobs only of field numbers that exist; CheckEntries agrees with a
// read to the start.
//
// Input: byte 0 chooses the mode, byte 1 the record size (0..63).
// Bit 0 of byte 0 clear: the rest is the log file (bit 1 puts the header
// before it). Bit 0 set: the rest is a list of changes that the target logs
// (with entries held in memory when bit 1 is set) and then reads back, entry
// for entry, through a new opening: each change is a kind byte (insert,
// update, delete), a record number (2 bytes), for update and delete the
// record's image and a blob count (0..3) with, per blob, a field number (0: a
// free entry), a wide flag, a length and the bytes.
//
// Seeds: run once with TDB_REDOLOG_SEEDS=<dir> to write logs of every entry
// kind. Inputs that once went wrong are in fuzz/regressions/redolog/.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/TdbRedoLog.h"
#include "engine/storage/dwFileSystem.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

struct Env {
  fuzz::ProcessFolder Folder{"redolog_fuzz_"};
  TdwOSFileSystem Fs;
  std::u16string Table = plat::FromUtf8(Folder.Path + "/t.tdbt");
  std::string Log = Folder.Path + "/t.tdbr";
};

Env& TheEnv() {
  static Env env;
  return env;
}

struct Change {
  TTdbTableActionKind Kind;
  int32_t RecordNo;
  std::vector<uint8_t> Image;
  TTdbBlobDataList Blobs;
};

std::vector<Change> Plan(const uint8_t* P, size_t N, int32_t RecordSize) {
  std::vector<Change> out;
  size_t at = 0;
  while (N - at >= 3 && out.size() < 256) {
    Change c;
    c.Kind = static_cast<TTdbTableActionKind>(P[at] % 3);
    c.RecordNo = P[at + 1] | (P[at + 2] << 8);
    at += 3;
    if (c.Kind != takInsert) {
      if (N - at < static_cast<size_t>(RecordSize) + 1) break;
      c.Image.assign(P + at, P + at + RecordSize);
      at += static_cast<size_t>(RecordSize);
      const int count = P[at++] % 4;
      for (int i = 0; i < count && N - at >= 3; ++i) {
        TTdbBlobData b;
        b.FieldNo = P[at] % 8;
        const bool wide = (P[at + 1] & 1) != 0;
        const size_t len = std::min<size_t>(P[at + 2], N - at - 3);
        const uint8_t* d = P + at + 3;
        if (wide) {
          for (size_t k = 0; k + 1 < len; k += 2)
            b.WideData += static_cast<char16_t>(d[k] | (d[k + 1] << 8));
        } else {
          b.AnsiData.assign(reinterpret_cast<const char*>(d), len);
        }
        at += 3 + len;
        c.Blobs.push_back(std::move(b));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Reads the log back to its start and checks every step: the number of
// record entries read, -1 when the log was damaged.
int ReadBack(TTdbRedoLog& Log, int32_t RecordSize, int64_t FileSize,
             const std::vector<Change>* Expected) {
  const bool whole = Log.CheckEntries();
  FUZZ_REQUIRE(Log.Position() == FileSize);
  int64_t pos = Log.Position();
  int steps = 0;
  while (Log.ReadPriorAction()) {
    FUZZ_REQUIRE(Log.Position() < pos && Log.Position() >= kRedoLogHeaderSize);
    FUZZ_REQUIRE(++steps <= FileSize / 5);
    pos = Log.Position();
    FUZZ_REQUIRE(Log.FLastActionRecBuffer.size() == static_cast<size_t>(RecordSize));
    for (size_t f = 0; f < Log.FLastActionBlobs.size(); ++f) {
      const TTdbBlobData& b = Log.FLastActionBlobs[f];
      FUZZ_REQUIRE(b.FieldNo == 0 || b.FieldNo == static_cast<int32_t>(f));
    }
    if (Expected == nullptr) continue;
    FUZZ_REQUIRE(static_cast<size_t>(steps) <= Expected->size());
    const Change& c = (*Expected)[Expected->size() - static_cast<size_t>(steps)];
    FUZZ_REQUIRE(Log.FLastActionKind == c.Kind && Log.FLastActionRecordNo == c.RecordNo);
    if (c.Kind != takInsert) FUZZ_REQUIRE(Log.FLastActionRecBuffer == c.Image);
    // The first value given for a field is the one read back; an empty wide
    // text is logged as an empty blob.
    std::map<int32_t, const TTdbBlobData*> first;
    for (const TTdbBlobData& b : c.Blobs)
      if (b.FieldNo > 0) first.try_emplace(b.FieldNo, &b);
    size_t seen = 0;
    for (const TTdbBlobData& b : Log.FLastActionBlobs) {
      if (b.FieldNo <= 0) continue;
      ++seen;
      const auto it = first.find(b.FieldNo);
      FUZZ_REQUIRE(it != first.end());
      if (!it->second->WideData.empty())
        FUZZ_REQUIRE(b.WideData == it->second->WideData && b.AnsiData.empty());
      else
        FUZZ_REQUIRE(b.AnsiData == it->second->AnsiData && b.WideData.empty());
    }
    FUZZ_REQUIRE(seen == first.size());
  }
  FUZZ_REQUIRE(whole == !Log.Damaged());
  return Log.Damaged() ? -1 : steps;
}

void WriteSeeds(const char* Dir) {
  std::filesystem::create_directories(Dir);
  const std::string changes[] = {
      std::string("\x00\x05\x00", 3),
      std::string("\x01\x03\x00"
                  "abcd"
                  "\x02"
                  "\x02\x00\x03"
                  "xyz"
                  "\x03\x01\x04"
                  "\xe4\x00\xac\x20",
                  20),
      std::string("\x02\x07\x00"
                  "wxyz"
                  "\x01"
                  "\x01\x00\x00",
                  11),
  };
  std::string all;
  for (const std::string& c : changes) all += c;
  fuzz::WriteAll(std::string(Dir) + "/changes", std::string("\x01\x04", 2) + all);
  fuzz::WriteAll(std::string(Dir) + "/changes-held", std::string("\x03\x04", 2) + all);
  // The same as a file: logged, then taken as it lies on the disk.
  Env& env = TheEnv();
  const std::vector<Change> plan =
      Plan(reinterpret_cast<const uint8_t*>(all.data()), all.size(), 4);
  TTdbRedoLog log(&env.Fs, env.Table, 6, false, 4);
  if (log.NewFile() < 0) return;
  for (const Change& c : plan) {
    if (c.Kind == takInsert) log.LogInsert(c.RecordNo);
    if (c.Kind == takUpdate) log.LogUpdate(c.RecordNo, c.Image.data(), c.Blobs);
    if (c.Kind == takDelete) log.LogDelete(c.RecordNo, c.Image.data(), c.Blobs);
  }
  log.Close();
  fuzz::WriteAll(std::string(Dir) + "/file", std::string("\x00\x04", 2) + fuzz::ReadAll(env.Log));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("TDB_REDOLOG_SEEDS")) WriteSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  Env& env = TheEnv();
  const uint8_t mode = Data[0];
  const int32_t recordSize = Data[1] % 64;
  if ((mode & 1) == 0) {
    std::string file(reinterpret_cast<const char*>(Data) + 2, Size - 2);
    if ((mode & 2) != 0) file.insert(0, std::string("\xB0\xC0\xD0\xE0\0\0\0\0", 8));
    fuzz::WriteAll(env.Log, file);
    TTdbRedoLog log(&env.Fs, env.Table, 6, false, recordSize);
    if (log.Open() == 0) ReadBack(log, recordSize, static_cast<int64_t>(file.size()), nullptr);
    log.Close();
    return 0;
  }
  const std::vector<Change> plan = Plan(Data + 2, Size - 2, recordSize);
  {
    TTdbRedoLog log(&env.Fs, env.Table, 6, false, recordSize);
    FUZZ_REQUIRE(log.NewFile() == 0);
    log.SetHoldEntries((mode & 2) != 0);
    for (const Change& c : plan) {
      int16_t r = 0;
      if (c.Kind == takInsert) r = log.LogInsert(c.RecordNo);
      if (c.Kind == takUpdate) r = log.LogUpdate(c.RecordNo, c.Image.data(), c.Blobs);
      if (c.Kind == takDelete) r = log.LogDelete(c.RecordNo, c.Image.data(), c.Blobs);
      FUZZ_REQUIRE(r == 0);
    }
    // Read back by the writer itself, held entries included.
    if ((mode & 4) != 0) {
      const int64_t end = log.Position();
      FUZZ_REQUIRE(ReadBack(log, recordSize, end, &plan) == static_cast<int>(plan.size()));
    }
    log.Close();
  }
  TTdbRedoLog log(&env.Fs, env.Table, 6, false, recordSize);
  FUZZ_REQUIRE(log.Open() == 0);
  const int64_t size = static_cast<int64_t>(fuzz::ReadAll(env.Log).size());
  FUZZ_REQUIRE(ReadBack(log, recordSize, size, &plan) == static_cast<int>(plan.size()));
  log.Close();
  return 0;
}
