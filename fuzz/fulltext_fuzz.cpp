// Opens damaged full-text index files, checks them, searches them and
// changes them once. Nothing may crash, hang or allocate without bound; a
// damaged file must end in an error (an exception of the engine) or in a
// result.
//
// Input: byte 0 chooses the seed index (bit 0: level 5 instead of 6; bit 1:
// 12 indexed columns instead of 2), whether the entries are built again from
// records after the search (bit 5), and how the rest is used: with bit 6 set
// the rest is the whole file; otherwise it is a list of 3-byte patches
// (16-bit offset, byte to add) applied to the seed. With bit 7 set the last
// 24 bytes are the search expression (Latin-1), else fixed expressions run.
// Inputs that go wrong are kept in fuzz/regressions/fulltext/ and run as
// `fulltext_fuzz fuzz/regressions/fulltext/*`.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/TdbFullTextIndex.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

class Dictionary : public TTdbFullTextDictionary {
 public:
  std::map<std::u16string, int32_t> Words;
  int32_t NextId = 1;
  bool Wide() override { return true; }
  uint32_t LocaleId() override { return 0; }
  TStrCmpOptions Options() override { return scoCaseSensitive; }
  int16_t BeginWrite() override { return 0; }
  void EndWrite() override {}
  int32_t Lookup(const std::u16string& W) override {
    auto it = Words.find(W);
    return it == Words.end() ? 0 : it->second;
  }
  int32_t Append(const std::u16string& W) override { return Words[W] = NextId++; }
  void Scan(const std::u16string& From,
            const std::function<bool(const std::u16string&, int32_t)>& Visit) override {
    for (auto it = Words.lower_bound(From); it != Words.end(); ++it)
      if (!Visit(it->first, it->second)) return;
  }
};

std::u16string Word(int I) { return u"w" + plat::FromUtf8(std::to_string(I)); }

struct Env {
  fuzz::ProcessFolder Folder{"fulltext_fuzz_"};
  std::unique_ptr<TdwOSFileSystem> FS;
  TTdbPageManager PM;
  Dictionary Dict;
  std::string Seeds[4];

  Env() {
    FS = std::make_unique<TdwOSFileSystem>(plat::FromUtf8(Folder.Path));
    PM.RegisterClient(1, 8192);
    for (int i = 0; i < 60; ++i) Dict.Append(Word(i));
    for (int s = 0; s < 4; ++s) {
      const std::u16string file = u"seed" + plat::FromUtf8(std::to_string(s));
      auto ix = Make(file, (s & 1) ? 5 : 6);
      std::vector<int16_t> cols;
      for (int16_t c = 1; c <= ((s & 2) ? 12 : 2); ++c) cols.push_back(c);
      ix->SetColumns(cols);
      ix->SetDictionaryName(u"dict");
      ix->NewFile();
      ix->SetDictionary(&Dict);
      // Enough entries for a tree of two levels.
      for (int32_t r = 1; r <= 150; ++r) {
        TTdbBlobDataList t(2);
        t[0].FieldNo = 1;
        t[1].FieldNo = 2;
        for (int k = 0; k < 6; ++k) t[k % 2].WideData += Word((r * 7 + k * 13) % 60) + u" ";
        ix->InsertStrings(t, r);
      }
      ix->ApplyScan();
      ix->Close();
      Seeds[s] = fuzz::ReadAll(Folder.Path + "/" + plat::ToUtf8(file));
    }
  }
  std::unique_ptr<TTdbFulltextIndex> Make(const std::u16string& File, int16_t Level) {
    return std::make_unique<TTdbFulltextIndex>(
        u"FT", std::make_unique<TTdbClientStorage>(PM, FS.get(), File, 1), Level);
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > 1 << 20) return 0;
  Env& env = TheEnv();
  const uint8_t mode = Data[0];
  std::string file = env.Seeds[mode & 3];
  size_t end = Size;
  std::u16string expr;
  if ((mode & 0x80) && Size > 25) {
    end = Size - 24;
    for (size_t i = end; i < Size; ++i) expr.push_back(Data[i]);
  }
  if (mode & 0x40) {
    file.assign(reinterpret_cast<const char*>(Data + 1), end - 1);
  } else {
    for (size_t i = 1; i + 3 <= end; i += 3) {
      const size_t at = Data[i] | (Data[i + 1] << 8);
      if (at < file.size()) file[at] = static_cast<char>(file[at] + Data[i + 2]);
    }
  }
  fuzz::WriteAll(env.Folder.Path + "/case", file);
  auto ix = env.Make(u"case", 6);
  try {
    ix->Open();
  } catch (const ETdbEngine& e) {
    fuzz::Require(e.FCode == 28, __LINE__);
    fuzz::Require(!ix->IsOpen(), __LINE__);
    return 0;
  }
  ix->SetDictionary(&env.Dict);
  std::vector<TTdbFullTextHit> hits;
  const std::u16string exprs[] = {u"w1", u"w2+w3, -w4", u"w1*", u"-w5", u"w?", expr};
  for (const auto& e : exprs) {
    try {
      ix->Search(e, 0, 200, hits);
      for (size_t i = 1; i < hits.size(); ++i)
        fuzz::Require(hits[i - 1].RecNo < hits[i].RecNo, __LINE__);
    } catch (const Exception&) {
    }
  }
  try {
    int32_t items = 0, wrong = 0;
    ix->CheckTree(items, wrong);
  } catch (const Exception&) {
  }
  if (mode & 0x20) {
    // Built again from records over what the damaged file left.
    try {
      ix->Clear();
      ix->BeginBuild();
      for (int32_t r = 1; r <= 40; ++r) {
        TTdbBlobDataList t(1);
        t[0].FieldNo = 1 + r % 2;
        for (int k = 0; k < 4; ++k) t[0].WideData += Word((r * 11 + k * 7) % 60) + u" ";
        ix->BuildRecord(t, r);
      }
      ix->FinishBuild();
      ix->Search(u"w1*", 0, 200, hits);
    } catch (const Exception&) {
      ix->DiscardBuild();
    }
  }
  try {
    TTdbBlobDataList t(1);
    t[0].FieldNo = 1;
    t[0].WideData = u"w1 w2 w59 neu";
    ix->RemoveStrings(t, 3);
    ix->InsertStrings(t, 151);
    ix->ApplyScan();
    ix->Flush();
  } catch (const Exception&) {
  }
  try {
    ix->Close(false);
  } catch (const Exception&) {
  }
  // Words the change appended are forgotten, so that every run starts alike.
  env.Dict.Words.erase(u"neu");
  env.Dict.NextId = 61;
  return 0;
}
