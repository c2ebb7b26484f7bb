#pragma once
// User, machine and settings-file operations of the finder.
#include <cstdint>
#include <string>

namespace plat {

// The current user's folder for a shell special-folder id, with a trailing
// separator; empty when unknown. Only 0x1A (roaming application data) is
// supported on POSIX: $XDG_CONFIG_HOME, else ~/.config.
std::u16string SpecialFolderPath(int FolderId);

// Login name of the current user; empty when unknown.
std::u16string CurrentUserName();

// Name of this computer; empty when unknown.
std::u16string LocalComputerName();

// True when the standard error stream is a terminal (progress lines go there).
bool StandardErrorIsTerminal();

// Sets the process error mode and returns the previous one (no-op on POSIX, returns 0).
uint16_t SetProcessErrorMode(uint16_t Mode);

// True when the product is running: Windows, the named mutex "Tessaro is running"
// already existed; POSIX, another process holds an exclusive flock on
// "Tessaro is running.lock" in $XDG_RUNTIME_DIR (else /tmp). The probe is
// given back at once.
bool IsProductRunning();

// POSIX: the path of the product's running-lock file (for tests and the product side).
std::string ProductRunningLockPath();

// The product's side of the probe, for the product and for tests standing in
// for it: holds the named mutex (Windows) or the exclusive flock on the lock
// file, which it creates when missing (POSIX), until destroyed. Held() is false
// when it could not be taken (another holder, or no place for the file).
class ProductRunningMark {
 public:
  ProductRunningMark();
  ~ProductRunningMark();
  ProductRunningMark(const ProductRunningMark&) = delete;
  ProductRunningMark& operator=(const ProductRunningMark&) = delete;
  bool Held() const { return FHandle != kNone; }

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t FHandle = kNone;  // file descriptor or mutex handle
};

// Writes Key=Value into [Section] of the INI file at Path: replaces the key
// (section and key names compared case-insensitively) or adds it (and the
// section), keeps every other line as it was, creates the file but never the
// folder. Written through a temporary file renamed over the old one, so a crash
// never leaves half a file. False on any failure; the old file stays intact.
// A file the user may not write is refused and left as it is: on POSIX, one
// without write permission for the effective user, or without any write
// permission at all (read-only, which binds the administrator too); on
// Windows, one with the read-only attribute.
// Refused (false) when Key is empty or holds '=', Section holds ']', or any of
// them holds a line break or NUL: such text would split into other lines.
// POSIX: the file is UTF-8, but for a Value (or Path) that holds the bytes
// of a file name that are no UTF-8 (see NameFromNative): those bytes are
// written as they are, so the value names the same folder; new lines take
// the file's line ends (CRLF or LF,
// LF for a new file); the file's permissions are kept; a link is followed.
bool WriteIniString(const std::u16string& Path, const std::u16string& Section,
                    const std::u16string& Key, const std::u16string& Value);

}  // namespace plat
