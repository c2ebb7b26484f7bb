// Opens damaged index trees, walks them and changes them a few times. Nothing may
// crash, hang or allocate without bound; failures must be exceptions.
//
// Input: byte 0 chooses the tree (bits 0-1: B-tree version 2, 3 or 6, or the
// B+ tree) and how the rest is used: with bit 6 set the rest is the whole
// file; otherwise the rest is a list of 3-byte patches (16-bit offset, byte
// to add) applied to a valid tree of four levels on 256-byte pages.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/TdbBPlusTree.h"
#include "engine/index/TdbBTree.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwFileSystem.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

bool Less(const void* X, const void* Y, const void*, uint32_t, bool&) {
  return ReadLE32(static_cast<const uint8_t*>(X)) < ReadLE32(static_cast<const uint8_t*>(Y));
}

struct Env {
  fuzz::ProcessFolder Folder{"indextree_fuzz_"};
  const std::string& Dir = Folder.Path;
  std::unique_ptr<TdwOSFileSystem> FS;
  TTdbPageManager PM;

  Env() {
    FS = std::make_unique<TdwOSFileSystem>(plat::FromUtf8(Dir));
    PM.RegisterClient(1, 8192);
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

std::unique_ptr<TTdbTreeBase> MakeTree(int Kind, TTdbClientStorage* S) {
  switch (Kind) {
    case 0:
      return std::make_unique<TTdbBTree>(S, 0, 2, Less);
    case 1:
      return std::make_unique<TTdbBTree>(S, 0, 3, Less);
    case 2:
      return std::make_unique<TTdbBTree>(S, 6, 6, Less);
    default:
      return std::make_unique<TTdbBPlusTree>(S, 6, Less);
  }
}

// 16 bytes, of which the B+ tree stores the first EntrySize(K).
std::vector<uint8_t> Entry(uint32_t K) {
  std::vector<uint8_t> e(16, static_cast<uint8_t>(K));
  WriteLE32(e.data(), K);
  return e;
}
int32_t EntrySize(uint32_t K) { return static_cast<int32_t>(4 + K % 13); }

// A valid tree of the kind, built once.
const std::string& ValidTree(int Kind) {
  static std::map<int, std::string> trees;
  auto it = trees.find(Kind);
  if (it != trees.end()) return it->second;
  Env& env = TheEnv();
  {
    TTdbClientStorage st(env.PM, env.FS.get(), u"seed.idx", 1);
    st.NewStorage();
    auto t = MakeTree(Kind, &st);
    if (auto* b = dynamic_cast<TTdbBTree*>(t.get())) b->SetItemSize(16);
    t->New(256, nullptr);
    for (uint32_t i = 0; i < 400; ++i) {
      const uint32_t k = (i * 7919u) % 1000u;
      t->Insert(Entry(k).data(), EntrySize(k));
    }
    for (uint32_t i = 0; i < 100; ++i) {
      const auto e = Entry((i * 7919u * 3u) % 1000u);
      t->Delete(e.data());
    }
    t->Flush();
    t->Close();
    st.Close();
  }
  return trees[Kind] = fuzz::ReadAll(env.Dir + "/seed.idx");
}

void Exercise(TTdbTreeBase& T) {
  uint8_t buf[512];
  int32_t count = 0, wrong = 0;
  try {
    T.Check(count, wrong);
  } catch (const Exception&) {
  }
  try {
    int steps = 0;
    for (int16_t r = T.FindFirst(buf, sizeof buf); r == 0 && steps < 3000;
         r = T.FindNext(buf, buf, sizeof buf))
      ++steps;
  } catch (const Exception&) {
  }
  try {
    int steps = 0;
    for (int16_t r = T.FindLast(buf, sizeof buf); r == 0 && steps < 3000;
         r = T.FindPrev(buf, buf, sizeof buf))
      ++steps;
  } catch (const Exception&) {
  }
  const auto probe = Entry(500);
  try {
    T.Find(probe.data(), buf, sizeof buf);
    T.CalcItemSequenceNo(probe.data());
  } catch (const Exception&) {
  }
  try {
    T.Insert(probe.data(), EntrySize(500));
    // Its neighbour's place is mostly in the same page: a move within it.
    T.Replace(probe.data(), Entry(501).data(), EntrySize(501));
    T.Delete(Entry(7919u % 1000u).data());
    T.Check(count, wrong);
  } catch (const Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  Env& env = TheEnv();
  const int kind = Data[0] & 3;
  std::string file;
  if (Data[0] & 0x40) {
    file.assign(reinterpret_cast<const char*>(Data + 1), Size - 1);
  } else {
    file = ValidTree(kind);
    for (size_t i = 1; i + 3 <= Size; i += 3) {
      const size_t at = (Data[i] | (Data[i + 1] << 8)) % std::max<size_t>(file.size(), 1);
      file[at] = static_cast<char>(file[at] + Data[i + 2]);
    }
  }
  {
    std::FILE* f = std::fopen((env.Dir + "/f.idx").c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  try {
    TTdbClientStorage st(env.PM, env.FS.get(), u"f.idx", 1);
    st.Open(false, false);
    auto t = MakeTree(kind, &st);
    try {
      t->Open(nullptr);
    } catch (const Exception&) {
      return 0;
    }
    // Page sizes beyond what this target can afford to read are not its subject.
    if (t->PageSize() > 65536) return 0;
    Exercise(*t);
    try {
      t->Flush();
    } catch (const Exception&) {
    }
    t->Close();
  } catch (const Exception&) {
  }
  return 0;
}
