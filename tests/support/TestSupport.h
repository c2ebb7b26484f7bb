#pragma once
// Test support: temporary folders and child processes of the test binary.
//
// A test that needs real processes registers a child entry with TDB_CHILD and
// starts it with SpawnChild; the child runs the entry instead of the tests and
// exits with its result.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace tdbtest {

// A path from UTF-8 text and back, on every system (a plain std::string
// would be taken in the ANSI code page on Windows).
std::filesystem::path PathOf(const std::string& Utf8Path);
std::string Utf8(const std::filesystem::path& Path);

// A fresh folder below the system's temporary folder, removed with everything
// in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  // The folder's path, UTF-8.
  std::string Str() const { return Utf8(FPath); }
  // Path of Name (UTF-8, "/" between folders) inside the folder, UTF-8 with
  // the system's separators.
  std::string File(const std::string& Name) const {
    return Utf8((FPath / PathOf(Name)).make_preferred());
  }

 private:
  std::filesystem::path FPath;
};

// Makes Link a symbolic link to Target (UTF-8 paths; Directory when the
// target is a folder). False when the system won't let this user make links,
// or cannot make them (Wine); tests then skip with kNoSymlinks.
bool MakeSymlink(const std::string& Target, const std::string& Link, bool Directory);
inline constexpr const char* kNoSymlinks =
    "this system makes no symbolic links (Wine 8 only pretends to), or not for this user";

using ChildMain = std::function<int(const std::vector<std::string>& Args)>;

// Registers a child entry; used through TDB_CHILD.
bool RegisterChild(const std::string& Name, ChildMain Main);

// Starts this test binary as a child running the entry Name with Args.
plat::ChildProcess SpawnChild(const std::string& Name, const std::vector<std::string>& Args = {});

// Writes Bytes to Path, replacing it.
void WriteFileBytes(const std::string& Path, const std::string& Bytes);
// Reads the whole file (empty when missing).
std::string ReadFileBytes(const std::string& Path);

// What a run of one of the project's command-line tools gave.
struct ToolRun {
  int Exit;  // -1 when the tool could not be started
  std::string Out, Err;
};

// Runs the built tool Name (from the build's tools folder, beside this test
// binary's folder) with Args, its output caught in files inside Dir.
bool BuiltToolExists(const std::string& Name);
ToolRun RunBuiltTool(const std::string& Name, const std::string& Dir,
                     const std::vector<std::string>& Args);

}  // namespace tdbtest

#define TDB_CHILD_CAT2(a, b) a##b
#define TDB_CHILD_CAT(a, b) TDB_CHILD_CAT2(a, b)
// Defines a child entry: TDB_CHILD(holdlock) { ...; return 0; } with `args` in scope.
#define TDB_CHILD(Name)                                                            \
  static int TDB_CHILD_CAT(tdbChild_, Name)(const std::vector<std::string>& args); \
  static const bool TDB_CHILD_CAT(tdbChildReg_, Name) =                            \
      ::tdbtest::RegisterChild(#Name, TDB_CHILD_CAT(tdbChild_, Name));             \
  static int TDB_CHILD_CAT(tdbChild_, Name)([[maybe_unused]] const std::vector<std::string>& args)
