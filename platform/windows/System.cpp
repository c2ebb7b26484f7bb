#include "platform/System.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shlobj.h>

namespace plat {

namespace {

constexpr wchar_t kMutexName[] = L"Tessaro is running";

std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
std::u16string Narrow16(const wchar_t* s, size_t n) { return std::u16string(s, s + n); }

bool HasLineBreakOrNul(const std::u16string& s) {
  for (char16_t c : s) {
    if (c == u'\r' || c == u'\n' || c == 0) return true;
  }
  return false;
}

}  // namespace

std::u16string SpecialFolderPath(int FolderId) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, FolderId, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  std::u16string out = Narrow16(path, wcslen(path));
  if (out.empty()) return {};
  if (out.back() != u'\\') out += u'\\';
  return out;
}

std::u16string CurrentUserName() {
  wchar_t name[257] = {};  // UNLEN + 1
  DWORD size = 257;
  if (!GetUserNameW(name, &size) || size == 0) return {};
  return Narrow16(name, size - 1);  // size counts the terminating zero
}

std::u16string LocalComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return {};
  return Narrow16(name, size);  // size excludes the terminating zero
}

uint16_t SetProcessErrorMode(uint16_t Mode) { return static_cast<uint16_t>(SetErrorMode(Mode)); }

std::string ProductRunningLockPath() { return {}; }

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool IsProductRunning() {
  // Only opens an existing mutex: creating it, even for a moment, would make
  // a product starting at that moment believe that it runs already.
  const HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, kMutexName);
  if (h != nullptr) {
    CloseHandle(h);
    return true;
  }
  // A mutex of the product that we may not open also tells that it runs.
  return GetLastError() == ERROR_ACCESS_DENIED;
}

ProductRunningMark::ProductRunningMark() {
  const HANDLE h = CreateMutexW(nullptr, TRUE, kMutexName);
  if (h == nullptr) return;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return;
  }
  FHandle = reinterpret_cast<intptr_t>(h);
}

ProductRunningMark::~ProductRunningMark() {
  if (FHandle == kNone) return;
  const HANDLE h = reinterpret_cast<HANDLE>(FHandle);
  ReleaseMutex(h);
  CloseHandle(h);
}

bool WriteIniString(const std::u16string& Path, const std::u16string& Section,
                    const std::u16string& Key, const std::u16string& Value) {
  if (Key.empty() || Key.find(u'=') != std::u16string::npos ||
      Section.find(u']') != std::u16string::npos || HasLineBreakOrNul(Section) ||
      HasLineBreakOrNul(Key) || HasLineBreakOrNul(Value) || Path.empty()) {
    return false;
  }
  const std::wstring path = Wide(Path);
  // A read-only file stays as it is, as on POSIX; Wine's writer would
  // replace it all the same.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) {
    return false;
  }
  if (!WritePrivateProfileStringW(Wide(Section).c_str(), Wide(Key).c_str(), Wide(Value).c_str(),
                                  path.c_str())) {
    return false;
  }
  // Flushes the system's cached copy of the file to disk.
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, path.c_str());
  return true;
}

}  // namespace plat
