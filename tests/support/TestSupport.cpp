/*
 * Implements the test helpers: a registry of child entries that main consults when the binary is
 * restarted with --tdb-child NAME, per-test temporary folders, UTF-8 path conversion, whole-file
 * reads and writes, and runs of the built tools with their output caught in files. SpawnChild
 * restarts this binary with the flag and the entry's name put before its arguments. An entry must
 * be registered before main looks up its name, which TDB_CHILD ensures by calling RegisterChild
 * from a static initializer.
 */
#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Program.h"
#include "platform/Text.h"

namespace tdbtest {

// A function-local static, so registrations from other files' static initializers find the map
// constructed whatever the order in which files are initialized.
std::map<std::string, ChildMain>& ChildRegistry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

// Returns true so that it can initialize a static bool; registering a name twice keeps the later
// entry.
bool RegisterChild(const std::string& Name, ChildMain Main) {
  ChildRegistry()[Name] = std::move(Main);
  return true;
}

// main looks for "--tdb-child" at argument 1 and the entry's name at argument 2, and hands the
// entry only the rest.
plat::ChildProcess SpawnChild(const std::string& Name, const std::vector<std::string>& Args) {
  std::vector<std::string> all{"--tdb-child", Name};
  all.insert(all.end(), Args.begin(), Args.end());
  return plat::SpawnSelf(all);
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  // Process id, per-process counter and random number keep parallel test processes and several
  // folders in one process apart; create_directory gives false when the folder already exists, and
  // the loop then tries the next name.
  for (;;) {
    std::ostringstream name;
    name << "tdbtest-" << plat::CurrentProcessId() << "-" << counter++ << "-"
         << plat::RandomBelow(1000000);
    FPath = base / name.str();
    if (std::filesystem::create_directory(FPath)) break;
  }
}

// Only error_code overloads are used, so the destructor does not throw; failures are ignored.
TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that a test may have taken away, then remove.
  for (auto it = std::filesystem::recursive_directory_iterator(
           FPath, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Giving the owner every right again lets remove_all delete folders and files whose
    // permissions a test took away.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(FPath, ec);
}

// Taking the bytes as u8string makes the path UTF-8 rather than the ANSI code page.
std::filesystem::path PathOf(const std::string& Utf8Path) {
  return std::filesystem::path(std::u8string(Utf8Path.begin(), Utf8Path.end()));
}

std::string Utf8(const std::filesystem::path& Path) {
  const std::u8string s = Path.u8string();
  return std::string(s.begin(), s.end());
}

bool MakeSymlink(const std::string& Target, const std::string& Link, bool Directory) {
  const std::u16string link = plat::FromUtf8(Link);
  if (!plat::CreateSymbolicLink(plat::FromUtf8(Target), link, Directory)) return false;
  // Wine's CreateSymbolicLinkW reports success and makes nothing.
  return plat::FileAttributes(link) != plat::kFileAttrInvalid || !plat::RunsOnWindows();
}

// Binary mode and the explicit size keep zero bytes and line endings unchanged.
void WriteFileBytes(const std::string& Path, const std::string& Bytes) {
  std::ofstream out(PathOf(Path), std::ios::binary | std::ios::trunc);
  out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

std::string ReadFileBytes(const std::string& Path) {
  std::ifstream in(PathOf(Path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tools folder sits beside the folder that holds this test binary, and the tool has the
// platform's program file name.
static std::filesystem::path BuiltTool(const std::string& Name) {
  return std::filesystem::path(plat::SelfExecutablePath()).parent_path().parent_path() / "tools" /
         plat::ProgramFileName(Name);
}

bool BuiltToolExists(const std::string& Name) { return std::filesystem::exists(BuiltTool(Name)); }

ToolRun RunBuiltTool(const std::string& Name, const std::string& Dir,
                     const std::vector<std::string>& Args) {
  const std::filesystem::path tool = BuiltTool(Name);
  const std::string out = (std::filesystem::path(Dir) / "tool-out.txt.x").string();
  const std::string err = (std::filesystem::path(Dir) / "tool-err.txt.x").string();
  const int exit = plat::RunProgram(tool.string(), Args, out, err);
  // Exit is -1 when the tool could not be started; both outputs are read before their files are
  // removed.
  ToolRun r{exit, ReadFileBytes(out), ReadFileBytes(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

}  // namespace tdbtest
