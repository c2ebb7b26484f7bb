#pragma once
// How the tools name a single-file database and the files inside it:
// "db.tdbd" is the whole container, "db.tdbd::personen.dat" one table file
// inside it (the name as the container's root directory holds it).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/storage/dwCompoundFile.h"

namespace tdbtools {

// Splits "CONTAINER::INNER"; false (and nothing changed) without "::".
inline bool SplitContainerPath(const std::string& Path, std::string& Container,
                               std::string& Inner) {
  const size_t at = Path.find("::");
  if (at == std::string::npos) return false;
  Container = Path.substr(0, at);
  Inner = Path.substr(at + 2);
  return true;
}

// An existing file that begins with the container's magic number.
inline bool IsContainer(const std::string& Utf8Path) {
  std::error_code ec;
  const std::filesystem::path p(std::u8string(Utf8Path.begin(), Utf8Path.end()));
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  std::ifstream f(p, std::ios::binary);
  unsigned char b[4] = {};
  if (!f.read(reinterpret_cast<char*>(b), 4)) return false;
  const uint32_t magic = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return magic == tdb::kCompoundMagic;
}

// The folder a container lies in (its lock files' folder), "." for a bare name.
inline std::string FolderOf(const std::string& Utf8Path) {
  const std::filesystem::path p(std::u8string(Utf8Path.begin(), Utf8Path.end()));
  const std::u8string parent = std::filesystem::absolute(p).parent_path().u8string();
  return std::string(parent.begin(), parent.end());
}

}  // namespace tdbtools
