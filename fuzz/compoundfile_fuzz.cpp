// Opens arbitrary bytes as a container, walks every directory, reads, grows,
// cuts, creates and deletes files in it, closes it and checks it. Nothing
// may crash, hang or allocate without bound; a damaged container ends in
// errors.
//
// Input: byte 0 bit 0 set lays the rest of the input over a valid container
// (with files, a subdirectory and a freed tile) at the offset in bytes 1..2
// times 4, so that the header passes and the damage lies deeper; clear, the
// rest of the input is the file as it stands.
//
// An input that goes wrong is kept in fuzz/regressions/compoundfile/ and run
// as `compoundfile_fuzz fuzz/regressions/compoundfile/*`.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwCompoundFile.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

struct Env {
  fuzz::ProcessFolder Folder{"compoundfile_fuzz_"};
  std::string Path = Folder.Path + "/c.tdbd";
  std::string Template;

  Env() {
    // The valid container the inputs are laid over.
    TdwCompoundFileIntf c(plat::FromUtf8(Path));
    c.NewFile();
    c.Open();
    c.CreateDir(u"\\sub");
    const std::string big(3 * 8192 + 77, 'b');
    for (const char16_t* n : {u"\\a.dat", u"\\sub\\b.idx", u"\\gone.dat", u"\\c.blb"}) {
      const int32_t h = c.CreateFile(n);
      c.FileWrite(h, 0, big.data(), static_cast<int32_t>(big.size()));
      c.CloseFile(h);
    }
    c.DeleteFile(u"\\gone.dat");
    c.Close();
    Template = fuzz::ReadAll(Path);
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

void Walk(TdwCompoundFileIntf& C) {
  std::vector<std::u16string> dirs = {u""};
  std::vector<char> buf(8192);
  int files = 0;
  for (size_t d = 0; d < dirs.size() && d < 16; ++d) {
    TdwFindFileRec f;
    if (!C.FindFirstFile(dirs[d] + u"\\*", kFaDirectory, f)) continue;
    int n = 0;
    do {
      const std::u16string p = dirs[d] + u"\\" + f.Name;
      if (f.Attr & kFaDirectory) {
        dirs.push_back(p);
        continue;
      }
      const int32_t h = C.OpenFile(p, kOpenReadWrite);
      if (h < 0) continue;
      try {
        const int64_t size = C.GetFileSize(h);
        for (int64_t pos = 0; pos < size && pos < (1 << 20); pos += 8192)
          if (C.FileRead(h, pos, buf.data(), 8192) < 0) break;
        // Several tiles in one call: neighbouring tiles are read together.
        std::vector<char> run(3 * 8192);
        const TdwReadSlice slices[] = {{run.data(), 8192}, {run.data() + 8192, 2 * 8192}};
        C.FileReadV(h, 0, slices, 2);
        C.FileWrite(h, size, "tail", 4);
        if ((++files & 1) != 0) C.SetFileSize(h, size / 2);
      } catch (const Exception&) {
      }
      C.CloseFile(h);
      if (files == 3) C.DeleteFile(p);
    } while (++n < 64 && C.FindNextFile(f));
    C.FindFileClose(f);
  }
  const int32_t h = C.CreateFile(u"\\new.dat");
  if (h >= 0) {
    C.FileWrite(h, 0, buf.data(), 8192);
    C.FileWrite(h, 8192, "x", 1);
    const TdwWriteSlice slices[] = {{buf.data(), 8191}, {buf.data(), 8192}};
    C.FileWriteV(h, 8193, slices, 2);
    C.CloseFile(h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  Env& env = TheEnv();
  std::string file;
  if ((Data[0] & 1) != 0) {
    file = env.Template;
    const size_t at = (static_cast<size_t>(Data[1]) | (static_cast<size_t>(Data[2]) << 8)) * 4;
    const std::string body(reinterpret_cast<const char*>(Data) + 3, Size - 3);
    if (at < file.size()) file.replace(at, std::min(body.size(), file.size() - at), body);
  } else {
    file.assign(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  }
  if (std::FILE* f = std::fopen(env.Path.c_str(), "wb")) {
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  } else {
    return 0;
  }
  const std::u16string path = plat::FromUtf8(env.Path);
  {
    TdwCompoundFileIntf c(path);
    try {
      c.Open();
      Walk(c);
      c.Close();
    } catch (const Exception&) {
    }
  }
  try {
    TdwCompoundFileIntf c(path);
    c.PerformCheck(nullptr);
  } catch (const Exception&) {
  }
  return 0;
}
