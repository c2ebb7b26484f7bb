// Opens damaged index files through page 0, walks them, finds in them and
// changes them once. Nothing may crash, hang or allocate without bound; a
// damaged file must end in an error result.
//
// Input: byte 0 chooses the seed index (bits 0-1: level 6 B+ tree on a
// string, level 6 B-tree on a number, level 5 B-tree on string and number,
// level 3 file without magic) and how the rest is used: with bit 6 set the
// rest is the whole file; otherwise it is a list of 3-byte patches (16-bit
// offset, byte to add) applied to the seed, whose pages are 512 bytes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/TdbIndexFile.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

struct Seed {
  int16_t Level;
  const char16_t* Spec;
};
const Seed kSeeds[] = {{6, u"Name"}, {6, u"Nr"}, {5, u"Name, -Nr"}, {3, u"Nr, Name"}};

struct Env {
  fuzz::ProcessFolder Folder{"indexfile_fuzz_"};
  const std::string& Dir = Folder.Path;
  std::unique_ptr<TdwOSFileSystem> FS;
  TTdbPageManager PM;
  std::map<int16_t, TTdbColumnDefs> Cols;

  Env() {
    FS = std::make_unique<TdwOSFileSystem>(plat::FromUtf8(Dir));
    PM.RegisterClient(1, 8192);
    for (int16_t level : {3, 5, 6}) {
      TTdbColumnDefs& c = Cols[level];
      c.Add(CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctLongInt, false, level), 0));
      c.Add(CreateStringColumnDef(u"Name", tctString, 20, true, u"", level, cdoNullable));
    }
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

std::unique_ptr<TTdbIndexFile> Make(int16_t Level, const std::u16string& File) {
  Env& env = TheEnv();
  auto f = std::make_unique<TTdbIndexFile>(
      nullptr, Level, std::make_unique<TTdbClientStorage>(env.PM, env.FS.get(), File, 1));
  f->SetName(u"Idx");
  f->SetTableColumns(&env.Cols[Level]);
  return f;
}

const std::string& SeedFile(int Kind) {
  static std::map<int, std::string> seeds;
  auto it = seeds.find(Kind);
  if (it != seeds.end()) return it->second;
  Env& env = TheEnv();
  const Seed& s = kSeeds[Kind];
  {
    TTdbColumnDefs& cols = env.Cols[s.Level];
    TTdbIndexDefContext ctx;
    ctx.Columns = &cols;
    ctx.TableLevel = s.Level;
    std::unique_ptr<TTdbSortDef> def;
    CalcIndexDefinition(ctx, s.Spec, false, def);
    auto f = Make(s.Level, u"seed.tdbi");
    f->SetIndexDefinition(*def);
    f->NewStorage(s.Level, 512);
    std::vector<uint8_t> rec(static_cast<size_t>(cols.GetRecordSize()));
    for (int32_t i = 1; i <= 300; ++i) {
      std::fill(rec.begin(), rec.end(), 0);
      TTdbDataValue v;
      cols[0]->SetReference(v, rec.data());
      cols[0]->DataType->SetInteger(v, (i * 7919) % 211);
      cols[1]->SetReference(v, rec.data());
      if (i % 11)
        cols[1]->DataType->SetWideString(v,
                                         std::u16string(static_cast<size_t>(i % 17), u'a' + i % 5));
      else
        cols[1]->DataType->SetNull(v);
      uint8_t* e = f->GetWorkInfo(0);
      const int16_t len = CalcIndexInfo(rec.data(), *f->Layout(), i, e);
      f->Add_Index(e, 4 + len);
    }
    f->Close();
  }
  return seeds[Kind] = fuzz::ReadAll(env.Dir + "/seed.tdbi");
}

void Exercise(TTdbIndexFile& F) {
  if (F.Open() < 0) return;
  F.ItemCount();
  std::vector<uint8_t> key = F.CreateLongIndexInfo(), prev = key;
  const TTdbKeyLayout* k = F.Layout();
  try {
    int steps = 0;
    bool first = true;
    for (int16_t r = F.Erster_Index(key.data()); r == 0 && steps < 5000;
         r = F.Naechster_Index(key.data()), ++steps) {
      bool unique = true;
      if (!first && k && !IndexLess(prev.data(), key.data(), *k, 0, unique)) break;
      first = false;
      F.EntrySize(key.data());
      prev = key;
    }
    steps = 0;
    for (int16_t r = F.Letzter_Index(key.data()); r == 0 && steps < 50;
         r = F.Vorheriger_Index(key.data()), ++steps) {
    }
    F.Suche_Index(prev.data());
    uint8_t* e = F.GetWorkInfo(1);
    if (e) {
      std::copy(prev.begin(), prev.end(), e);
      SetDateiVerweis(e, 77777);
      F.Add_Index(e, F.EntrySize(e));
      F.Loesche_Index(prev.data());
      F.Flush();
    }
  } catch (const Exception&) {
  }
  F.Close(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > 200000) return 0;
  const int kind = Data[0] & 3;
  std::string file;
  if (Data[0] & 0x40) {
    file.assign(reinterpret_cast<const char*>(Data + 1), Size - 1);
  } else {
    file = SeedFile(kind);
    for (size_t i = 1; i + 3 <= Size; i += 3) {
      const size_t at = (Data[i] | (Data[i + 1] << 8)) % file.size();
      file[at] = static_cast<char>(file[at] + Data[i + 2]);
    }
  }
  Env& env = TheEnv();
  const std::string path = env.Dir + "/in.tdbi";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  auto index = Make(kSeeds[kind].Level, u"in.tdbi");
  Exercise(*index);
  return 0;
}
