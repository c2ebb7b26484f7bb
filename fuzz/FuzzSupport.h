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

}  // namespace fuzz
