// Recovers arbitrary bytes as the page journal a dead transaction left
// beside a table. Nothing may crash, hang or allocate without bound; a file
// outside the journal's folder is never touched; a journal that is refused
// (-1) changes no file and stays; one that is applied (1) is gone.
//
// Input: byte 0 chooses the mode. Bit 0 clear: the rest is the journal file
// (bit 1 puts the magic before it). Bit 0 set: the rest is a list of entries
// that the target lays out with valid checksums, each: name (byte: one of
// kNames, some of them outside the folder), offset (2 bytes), size before
// (byte 0: the file's size now, else 2 bytes), length (byte) and the bytes;
// bit 1 then tears the last entry. When every name is a file of the table
// and the journal can fill what it grows the files by, Recover must apply it
// and leave each file equal to the model: entries applied last to first,
// each file cut to the size before of its first entry.
//
// Seeds: run once with TDB_PAGEJOURNAL_SEEDS=<dir> to write journals that
// the writer itself leaves after writes and cuts. Inputs that once went wrong
// are in fuzz/regressions/pagejournal/.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbPageJournal.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

// The files of the table in "db" and, outside it, files no journal of the
// table may change.
const char* const kTableFiles[] = {"t.tdbt", "t.tdbm"};
const char* const kOutside[] = {"victim", "other/t.tdbt"};

struct Env {
  fuzz::ProcessFolder Folder{"pagejournal_fuzz_"};
  const std::string& Root = Folder.Path;
  TdwOSFileSystem Fs;
  std::vector<std::u16string> Names;  // by name byte

  Env() {
    std::filesystem::create_directories(Root + "/db");
    std::filesystem::create_directories(Root + "/other");
    const std::string db = Root + "/db/";
    for (const char* n : kTableFiles) Names.push_back(plat::FromUtf8(db + n));
    for (const char* n :
         {"../victim", "../other/t.tdbt", "./t.tdbt", "t.tdbt-journal", "missing", ".."})
      Names.push_back(plat::FromUtf8(db + n));
    Names.push_back(plat::FromUtf8(Root + "/victim"));
    Names.push_back(u"t.tdbt");
    Names.push_back(plat::FromUtf8(db + "t.tdbt") + std::u16string(1, u'\0') + u"/../../victim");
  }
  std::string Journal() const { return Root + "/db/t.tdbt-journal"; }
  std::string Table(int I) const { return Root + "/db/" + kTableFiles[I]; }
  std::string Outside(int I) const { return Root + "/" + kOutside[I]; }
};

Env& TheEnv() {
  static Env env;
  return env;
}

// The table file a name byte names, -1 for any other name.
int FileOf(int Name) { return Name < 2 ? Name : Name == 4 ? 0 : -1; }

std::string Initial(int File) { return std::string(File == 0 ? 5000 : 700, File == 0 ? 'd' : 'm'); }

struct Planned {
  int Name;
  int64_t Offset, SizeBefore;
  std::string Bytes;
};

// The entries of a structured input.
std::vector<Planned> Plan(const uint8_t* P, size_t N, size_t NameCount) {
  std::vector<Planned> out;
  size_t at = 0;
  while (N - at >= 5 && out.size() < 64) {
    Planned e;
    e.Name = P[at] % static_cast<int>(NameCount);
    e.Offset = P[at + 1] | (P[at + 2] << 8);
    at += 3;
    if (P[at] == 0) {
      e.SizeBefore = -1;  // the file's size now
      at += 1;
    } else if (N - at >= 3) {
      e.SizeBefore = P[at + 1] | (P[at + 2] << 8);
      at += 3;
    } else {
      break;
    }
    if (at >= N) break;
    const size_t len = std::min<size_t>(P[at], N - at - 1);
    e.Bytes.assign(reinterpret_cast<const char*>(P) + at + 1, len);
    at += 1 + len;
    out.push_back(std::move(e));
  }
  return out;
}

void WriteSeeds(const char* Dir) {
  Env& env = TheEnv();
  std::filesystem::create_directories(Dir);
  for (int variant = 0; variant < 3; ++variant) {
    for (int i = 0; i < 2; ++i) fuzz::WriteAll(env.Table(i), Initial(i));
    {
      TTdbPageJournal j(env.Fs);
      if (!j.Begin(plat::FromUtf8(env.Journal()))) return;
      const int32_t d = j.OpenFile(plat::FromUtf8(env.Table(0)), kOpenReadWrite | kShareDenyNone);
      const int32_t m = j.OpenFile(plat::FromUtf8(env.Table(1)), kOpenReadWrite | kShareDenyNone);
      const std::string x(300 + 2000 * variant, 'x');
      const auto c = static_cast<int32_t>(x.size());
      j.FileWrite(d, 100 + 4000 * variant, x.data(), c);
      if (variant > 0) j.SetFileSize(m, 10 * variant);
      if (variant > 1) j.FileWrite(m, 650, x.data(), 100);
      j.CloseFile(d);
      j.CloseFile(m);
      const std::string journal = fuzz::ReadAll(env.Journal());
      fuzz::WriteAll(std::string(Dir) + "/written" + std::to_string(variant),
                     std::string(1, '\0') + journal);
    }
  }
  // Structured: a size entry and an image per file, then one named outside.
  const std::string s = std::string("\x01", 1) + std::string("\x00\x00\x00\x00\x00", 5) +
                        std::string(
                            "\x00\x10\x00\x00\x04"
                            "abcd",
                            9) +
                        std::string(
                            "\x01\x00\x00\x00\x02"
                            "mm",
                            7);
  fuzz::WriteAll(std::string(Dir) + "/structured", s);
  fuzz::WriteAll(std::string(Dir) + "/structured-outside", s + std::string("\x06\x00\x00\x00\x01"
                                                                           "v",
                                                                           6));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("TDB_PAGEJOURNAL_SEEDS")) WriteSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  Env& env = TheEnv();
  const uint8_t mode = Data[0];
  std::string before[2], outside[2];
  for (int i = 0; i < 2; ++i) {
    before[i] = Initial(i);
    fuzz::WriteAll(env.Table(i), before[i]);
    outside[i] = "outside " + std::to_string(i);
    fuzz::WriteAll(env.Outside(i), outside[i]);
  }
  std::filesystem::remove(env.Root + "/db/missing");

  std::string journal;
  std::vector<Planned> plan;
  bool wellFormed = false;
  if ((mode & 1) == 0) {
    journal.assign(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    if ((mode & 2) != 0) journal.insert(0, TTdbPageJournal::kMagic);
  } else {
    plan = Plan(Data + 1, Size - 1, env.Names.size());
    journal = TTdbPageJournal::kMagic;
    wellFormed = true;
    for (size_t i = 0; i < plan.size(); ++i) {
      Planned& e = plan[i];
      if (FileOf(e.Name) >= 0 && e.SizeBefore < 0)
        e.SizeBefore = static_cast<int64_t>(before[FileOf(e.Name)].size());
      if (e.SizeBefore < 0) e.SizeBefore = 0;
      const std::string laid = TTdbPageJournal::LayOutEntry(env.Names[static_cast<size_t>(e.Name)],
                                                            e.Offset, e.SizeBefore, e.Bytes);
      const bool torn = (mode & 2) != 0 && i + 1 == plan.size();
      journal += torn ? laid.substr(0, laid.size() / 2) : laid;
      if (torn) plan.pop_back();
    }
    // What the journal can put back: only the table's files, and no file
    // grown by more than its images.
    std::map<int, int64_t> grow, bytes;
    for (const Planned& e : plan) {
      const int file = FileOf(e.Name);
      wellFormed = wellFormed && file >= 0;
      grow.try_emplace(file, e.SizeBefore);
      bytes[file] += static_cast<int64_t>(e.Bytes.size());
    }
    for (const auto& [file, size] : grow)
      if (file >= 0)
        wellFormed = wellFormed && size - static_cast<int64_t>(before[file].size()) <= bytes[file];
  }
  fuzz::WriteAll(env.Journal(), journal);

  const int r = TTdbPageJournal::Recover(env.Fs, plat::FromUtf8(env.Journal()));

  for (int i = 0; i < 2; ++i) FUZZ_REQUIRE(fuzz::ReadAll(env.Outside(i)) == outside[i]);
  FUZZ_REQUIRE(!std::filesystem::exists(env.Root + "/db/missing"));
  if (r < 0) {
    FUZZ_REQUIRE(fuzz::ReadAll(env.Journal()) == journal);
    for (int i = 0; i < 2; ++i) FUZZ_REQUIRE(fuzz::ReadAll(env.Table(i)) == before[i]);
  } else {
    FUZZ_REQUIRE(r == 1);
    FUZZ_REQUIRE(!std::filesystem::exists(env.Journal()));
  }
  if (wellFormed) {
    FUZZ_REQUIRE(r == 1);
    std::string model[2] = {before[0], before[1]};
    std::map<int, int64_t> final;
    for (const Planned& e : plan) final.try_emplace(FileOf(e.Name), e.SizeBefore);
    // Bytes beyond a file's size before are cut anyway; a file is only ever
    // cut to that size, never grown by it.
    for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
      const int file = FileOf(it->Name);
      std::string& m = model[file];
      const size_t end = std::min<size_t>(it->Offset + it->Bytes.size(), final[file]);
      if (end <= static_cast<size_t>(it->Offset)) continue;
      if (m.size() < end) m.resize(end, '\0');
      m.replace(static_cast<size_t>(it->Offset), end - it->Offset, it->Bytes, 0, end - it->Offset);
    }
    for (const auto& [file, size] : final)
      if (model[file].size() > static_cast<size_t>(size))
        model[file].resize(static_cast<size_t>(size));
    for (int i = 0; i < 2; ++i) FUZZ_REQUIRE(fuzz::ReadAll(env.Table(i)) == model[i]);
  }
  return 0;
}
