#pragma once
// What the fuzz targets share. Header only: each target is one program.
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

}  // namespace fuzz
