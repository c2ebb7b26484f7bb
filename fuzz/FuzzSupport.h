#pragma once
// What the fuzz targets share. Header only: each target is one program.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/Clock.h"

namespace fuzz {

// A folder of this process's own, named Prefix and the process id, in memory
// where the system offers /dev/shm so that millions of runs spare the disk.
// Removed with everything in it when the object goes.
struct ProcessFolder {
  const std::string Path;

  explicit ProcessFolder(const std::string& Prefix) : Path(Make(Prefix)) {}
  ~ProcessFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  ProcessFolder(const ProcessFolder&) = delete;
  ProcessFolder& operator=(const ProcessFolder&) = delete;

 private:
  static std::string Make(const std::string& Prefix) {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    const std::string dir = (base / (Prefix + std::to_string(plat::CurrentProcessId()))).string();
    std::filesystem::create_directories(dir);
    return dir;
  }
};

// The whole file at Path as bytes; empty when it cannot be read.
inline std::string ReadAll(const std::string& Path) {
  std::string s;
  if (std::FILE* f = std::fopen(Path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// Writes Bytes as the whole file at Path; nothing when it cannot be created.
inline void WriteAll(const std::string& Path, const std::string& Bytes) {
  if (std::FILE* f = std::fopen(Path.c_str(), "wb")) {
    if (!Bytes.empty()) std::fwrite(Bytes.data(), 1, Bytes.size(), f);
    std::fclose(f);
  }
}

// Stops at a broken invariant and says at which line of the target.
inline void Require(bool Condition, int Line) {
  if (Condition) return;
  std::fprintf(stderr, "invariant broken at line %d\n", Line);
  __builtin_trap();
}

}  // namespace fuzz

#define FUZZ_REQUIRE(Condition) fuzz::Require((Condition), __LINE__)
