#include "platform/System.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/Text.h"

namespace plat {

namespace {

constexpr int kAppDataFolder = 0x1A;
constexpr off_t kMaxIniSize = 16 * 1024 * 1024;  // a settings file, not a data file

std::string EnvOrEmpty(const char* Name) {
  const char* v = std::getenv(Name);
  return v == nullptr ? std::string() : std::string(v);
}

// Home folder and login name of the effective user from the password database.
bool PasswdEntry(std::string* Home, std::string* Name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    if (Home != nullptr && pw.pw_dir != nullptr) *Home = pw.pw_dir;
    if (Name != nullptr && pw.pw_name != nullptr) *Name = pw.pw_name;
    return true;
  }
}

bool WriteAll(int Fd, std::string_view Bytes) {
  while (!Bytes.empty()) {
    const ssize_t n = write(Fd, Bytes.data(), Bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ---- INI text ---------------------------------------------------------------

struct IniLine {
  std::string_view Text;  // without its line end
  std::string_view End;   // "\r\n", "\n" or empty (last line without one)
};

std::vector<IniLine> SplitLines(std::string_view Bytes) {
  std::vector<IniLine> lines;
  size_t pos = 0;
  while (pos < Bytes.size()) {
    const size_t nl = Bytes.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({Bytes.substr(pos), {}});
      break;
    }
    size_t textEnd = nl;
    if (textEnd > pos && Bytes[textEnd - 1] == '\r') --textEnd;
    lines.push_back({Bytes.substr(pos, textEnd - pos), Bytes.substr(textEnd, nl + 1 - textEnd)});
    pos = nl + 1;
  }
  return lines;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view Utf8, const std::u16string& Name) {
  const std::u16string a = FromUtf8(Utf8);
  if (a.size() != Name.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != Name[i] &&
        u_foldCase(a[i], U_FOLD_CASE_DEFAULT) != u_foldCase(Name[i], U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return true;
}

bool HasLineBreakOrNul(const std::u16string& s) {
  for (char16_t c : s) {
    if (c == u'\r' || c == u'\n' || c == 0) return true;
  }
  return false;
}

// The new file content with Key=Value set in Section.
std::string SetIniValue(std::string_view Old, const std::u16string& Section,
                        const std::u16string& Key, const std::u16string& Value) {
  const std::vector<IniLine> lines = SplitLines(Old);
  std::string_view style = "\n";
  for (const auto& l : lines) {
    if (!l.End.empty()) {
      style = l.End;
      break;
    }
  }
  // A value may be a path that the system's names make no text of: it gets its own bytes back.
  const std::string entry = ToUtf8(Key) + "=" + NameToNative(Value);

  size_t header = lines.size();  // index of the section's header line
  size_t sectionEnd = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = Trim(lines[i].Text);
    if (i == 0 && t.substr(0, 3) == "\xEF\xBB\xBF") t = Trim(t.substr(3));
    if (t.empty() || t[0] != '[') continue;
    if (header < lines.size()) {
      sectionEnd = i;
      break;
    }
    const size_t close = t.find(']');
    const std::string_view name =
        Trim(t.substr(1, close == std::string_view::npos ? t.npos : close - 1));
    if (SameName(name, Section)) header = i;
  }

  std::string out;
  out.reserve(Old.size() + entry.size() + Section.size() + 16);
  auto append = [&](size_t From, size_t To) {
    for (size_t i = From; i < To; ++i) {
      out.append(lines[i].Text);
      out.append(lines[i].End);
    }
  };

  if (header == lines.size()) {
    // New section at the end, after a blank line when the file has content.
    append(0, lines.size());
    if (!lines.empty()) {
      if (lines.back().End.empty()) out.append(style);
      if (!Trim(lines.back().Text).empty()) out.append(style);
    }
    out += "[" + ToUtf8(Section) + "]";
    out.append(style);
    out += entry;
    out.append(style);
    return out;
  }

  size_t lastContent = header;
  for (size_t i = header + 1; i < sectionEnd; ++i) {
    const std::string_view t = Trim(lines[i].Text);
    if (t.empty()) continue;
    lastContent = i;
    if (t[0] == ';' || t[0] == '#') continue;
    const size_t eq = t.find('=');
    const std::string_view key = Trim(eq == std::string_view::npos ? t : t.substr(0, eq));
    if (SameName(key, Key)) {
      append(0, i);
      out += entry;
      out.append(lines[i].End.empty() ? std::string_view() : lines[i].End);
      append(i + 1, lines.size());
      return out;
    }
  }
  // Add the key after the section's last line that isn't blank.
  append(0, lastContent + 1);
  if (lines[lastContent].End.empty()) out.append(style);
  out += entry;
  out.append(style);
  append(lastContent + 1, lines.size());
  return out;
}

// Reads a regular file of settings size; Exists is false for a missing file.
bool ReadIniFile(const std::string& Path, bool& Exists, std::string& Bytes, struct stat& St) {
  Exists = false;
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT;
  bool ok = fstat(fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_size <= kMaxIniSize;
  if (ok) {
    Exists = true;
    Bytes.clear();
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      Bytes.append(buf, static_cast<size_t>(n));
      if (Bytes.size() > static_cast<size_t>(kMaxIniSize)) {
        ok = false;
        break;
      }
    }
  }
  close(fd);
  return ok;
}

}  // namespace

std::u16string SpecialFolderPath(int FolderId) {
  if (FolderId != kAppDataFolder) return {};
  std::string path = EnvOrEmpty("XDG_CONFIG_HOME");
  if (path.empty() || path[0] != '/') {  // relative values are to be ignored
    std::string home = EnvOrEmpty("HOME");
    if (home.empty() && !PasswdEntry(&home, nullptr)) return {};
    if (home.empty()) return {};
    if (home.back() != '/') home += '/';
    path = home + ".config";
  }
  if (path.back() != '/') path += '/';
  return NameFromNative(path);
}

std::u16string CurrentUserName() {
  std::string name;
  if (PasswdEntry(nullptr, &name) && !name.empty()) return FromUtf8(name);
  // A user without a password-database entry (containers): the login's name.
  name = EnvOrEmpty("USER");
  if (name.empty()) name = EnvOrEmpty("LOGNAME");
  return FromUtf8(name);
}

std::u16string LocalComputerName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return FromUtf8(buf);
}

uint16_t SetProcessErrorMode(uint16_t) { return 0; }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string ProductRunningLockPath() {
  std::string dir = EnvOrEmpty("XDG_RUNTIME_DIR");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir + "Tessaro is running.lock";
}

bool IsProductRunning() {
  // Never creates the file: without it the product can't be holding it.
  // O_NONBLOCK keeps a planted FIFO from blocking the open.
  const std::string path = ProductRunningLockPath();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool running = false;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int rc;
    do {
      rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      flock(fd, LOCK_UN);
    } else {
      running = errno == EWOULDBLOCK;
    }
  }
  close(fd);
  return running;
}

ProductRunningMark::ProductRunningMark() {
  const std::string path = ProductRunningLockPath();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  FHandle = fd;
}

ProductRunningMark::~ProductRunningMark() {
  if (FHandle != kNone) close(static_cast<int>(FHandle));  // gives the lock back
}

bool WriteIniString(const std::u16string& Path, const std::u16string& Section,
                    const std::u16string& Key, const std::u16string& Value) {
  if (Key.empty() || Key.find(u'=') != std::u16string::npos ||
      Section.find(u']') != std::u16string::npos || HasLineBreakOrNul(Section) ||
      HasLineBreakOrNul(Key) || HasLineBreakOrNul(Value) || Path.empty() ||
      Path.find(u'\0') != std::u16string::npos) {
    return false;
  }
  std::string target = NameToNative(Path);

  // Replace the file a link points to, not the link.
  struct stat linkSt {};
  if (lstat(target.c_str(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode)) {
    char* real = realpath(target.c_str(), nullptr);
    if (real == nullptr) return false;
    target = real;
    std::free(real);
  }

  bool exists = false;
  std::string old;
  struct stat st {};
  if (!ReadIniFile(target, exists, old, st)) return false;
  // The rename below would replace a file the user may not write, since the
  // folder allows it: refuse such a file first. One without any write
  // permission is read-only, for the administrator too, as on Windows.
  if (exists &&
      ((st.st_mode & 0222) == 0 || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
    return false;
  }
  const std::string content = SetIniValue(old, Section, Key, Value);

  const size_t slash = target.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  const mode_t mode = exists ? (st.st_mode & 07777) : 0666;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = (folder == "/" ? "/" : folder + "/") + "." + base + ".tmp" + std::to_string(getpid()) +
           "-" + std::to_string(counter++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return false;  // e.g. the folder is missing
  }
  if (fd < 0) return false;

  bool ok = true;
  if (exists) {
    // The umask may have narrowed the mode; the file keeps what it had.
    ok = fchmod(fd, mode) == 0;
    if (ok && (st.st_uid != geteuid() || st.st_gid != getegid())) {
      if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not permitted for an ordinary user: the new file is ours, as on any rewrite.
      }
    }
  }
  ok = ok && WriteAll(fd, content) && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; the data is already on disk.
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

}  // namespace plat
