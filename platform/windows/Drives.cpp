#include "platform/Drives.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace plat {

namespace {

LocalDateTime ToLocal(const FILETIME& Utc) {
  LocalDateTime out;
  SYSTEMTIME utc{}, local{};
  // SystemTimeToTzSpecificLocalTime applies the daylight rules of that date,
  // unlike FileTimeToLocalFileTime, which uses today's offset.
  if (!FileTimeToSystemTime(&Utc, &utc)) return out;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return out;
  out.Year = local.wYear;
  out.Month = local.wMonth;
  out.Day = local.wDay;
  out.Hour = local.wHour;
  out.Minute = local.wMinute;
  out.Second = local.wSecond;
  return out;
}

bool IsLink(const WIN32_FIND_DATAW& Data) {
  return (Data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsReparseTagNameSurrogate(Data.dwReserved0);
}

void FillEntry(const WIN32_FIND_DATAW& Data, DirEntry& Out) {
  Out.Name.assign(reinterpret_cast<const char16_t*>(Data.cFileName));
  Out.Attributes = Data.dwFileAttributes;
  // A symbolic link or junction is reported as the link itself, never as a
  // directory (a walk follows it through ListForWalk only, which guards
  // against loops). Other reparse points (cloud placeholders, deduplicated
  // files) stay what they are.
  if (IsLink(Data)) Out.Attributes &= ~static_cast<uint32_t>(FILE_ATTRIBUTE_DIRECTORY);
  Out.LastWrite = ToLocal(Data.ftLastWriteTime);
  Out.DeviceId = 0;
}

std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// A path beyond MAX_PATH reaches the system only in its extended form, which
// takes it as it is: made absolute, with backslashes only. Shorter paths stay
// as they are.
std::wstring Extended(const std::wstring& Path) {
  if (Path.size() < MAX_PATH - 12) return Path;
  if (Path.rfind(L"\\\\?\\", 0) == 0 || Path.rfind(L"\\\\.\\", 0) == 0) return Path;
  DWORD n = GetFullPathNameW(Path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(Path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return Path;
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring Join(const std::u16string& Folder, const std::u16string& Name) {
  std::wstring path = Wide(Folder);
  if (path.empty() || path.back() != L'\\') path += L'\\';
  path += Wide(Name);
  return Extended(path);
}

class OsDriveSystem final : public DriveSystem {
 public:
  std::vector<DriveRoot> Roots() override {
    std::vector<DriveRoot> roots;
    for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
      const wchar_t root[4] = {letter, L':', L'\\', 0};
      DriveRoot r;
      r.Path = {static_cast<char16_t>(letter), u':'};
      r.Type = static_cast<DriveType>(GetDriveTypeW(root));
      roots.push_back(std::move(r));
    }
    return roots;
  }

  bool FindEntry(const std::u16string& Folder, const std::u16string& Name, DirEntry& Out) override {
    WIN32_FIND_DATAW data{};
    const HANDLE h = FindFirstFileExW(Join(Folder, Name).c_str(), FindExInfoBasic, &data,
                                      FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    FillEntry(data, Out);
    return true;
  }

  bool List(const std::u16string& Folder,
            const std::function<bool(const DirEntry&)>& Visit) override {
    DirEntry entry;
    return ListRaw(Folder, [&](const WIN32_FIND_DATAW& Data) {
      FillEntry(Data, entry);
      return Visit(entry);
    });
  }

  bool ListForWalk(const std::u16string& Folder,
                   const std::function<bool(const DirEntry&)>& Visit) override {
    DirEntry entry;
    return ListRaw(Folder, [&](const WIN32_FIND_DATAW& Data) {
      FillEntry(Data, entry);
      if (entry.Name == u"." || entry.Name == u"..") return true;
      // A link to a folder is a way on for the walk.
      if (IsLink(Data) && (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        entry.Attributes |= kAttrDirectory | kAttrReparsePoint;
      return Visit(entry);
    });
  }

  bool FolderId(const std::u16string& Path, FolderIdentity& Out) override {
    // Opening follows links and junctions to the folder they name.
    const HANDLE h = CreateFileW(Extended(Wide(Path)).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0 &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(h);
    if (!ok) return false;
    Out.Volume = info.dwVolumeSerialNumber;
    Out.File = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
  }

  char16_t Separator() const override { return u'\\'; }

 private:
  static bool ListRaw(const std::u16string& Folder,
                      const std::function<bool(const WIN32_FIND_DATAW&)>& Visit) {
    WIN32_FIND_DATAW data{};
    const HANDLE h = FindFirstFileExW(Join(Folder, u"*.*").c_str(), FindExInfoBasic, &data,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    // A drive root without any entry has no "." either: it is empty, not unreadable.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    bool ok = true;
    for (;;) {
      if (!Visit(data)) break;
      if (!FindNextFileW(h, &data)) {
        ok = GetLastError() == ERROR_NO_MORE_FILES;
        break;
      }
    }
    FindClose(h);
    return ok;
  }
};

}  // namespace

DriveType DriveTypeOfMount(const std::string&, bool) { return DriveType::Unknown; }

std::vector<MountInfoEntry> ParseMountInfo(std::string_view) { return {}; }

std::vector<DriveRoot> DriveRootsFromMountInfo(std::string_view, const MountProbe&) { return {}; }

std::unique_ptr<DriveSystem> CreateOsDriveSystem() { return std::make_unique<OsDriveSystem>(); }

}  // namespace plat
