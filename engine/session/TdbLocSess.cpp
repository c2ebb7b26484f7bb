/*
 * Opens, creates, deletes and closes the databases of a local session. OpenDb resolves the
 * catalog's location to a single-file container or a directory, installs the data, lock and
 * operating-system file systems into the session's services, and then opens the catalog. Data and
 * operating-system file systems come from the process-wide page manager, which shares them by
 * location, while the lock file system belongs to the session alone. Each failure after file
 * systems were taken goes through CloseServices, which gives them back. CreateDatabase and
 * DeleteDatabase wrap their work in OpenDb and CloseDb, so neither leaves a database open.
 */
#include "engine/session/TdbLocSess.h"

#include <vector>

#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwCompoundFile.h"
#include "engine/storage/dwNfsFileSystem.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace tdb {

// Content of the control file that SetDirectoryFileSystems writes into a directory database's
// folder.
const std::string_view kTdbControlFileText =
    "Tdb database control file for directory-based database";

namespace {

// First word of a single-file container.
constexpr uint32_t kContainerMagic = 971273601;

// A forward slash counts as a delimiter on every platform, in addition to the platform's own
// separator.
bool IsDelimiter(char16_t C) { return C == u'/' || C == plat::PathSeparator(); }
// Drive letters are assumed exactly where the separator is a backslash.
bool HasDrives() { return plat::PathSeparator() == u'\\'; }
bool IsPathBreak(char16_t C) { return IsDelimiter(C) || (HasDrives() && C == u':'); }

// Position of the last delimiter (or drive colon), npos when none.
size_t LastBreak(const std::u16string& Path) {
  // Scans backwards. For example, with drives, "C:\db\x.tdbd" gives the backslash before x, and
  // "C:x" gives 1.
  for (size_t i = Path.size(); i > 0; --i)
    if (IsPathBreak(Path[i - 1])) return i - 1;
  return std::u16string::npos;
}

std::u16string Trimmed(const std::u16string& S) {
  // Every character at or below the space is trimmed, control characters included.
  size_t b = 0, e = S.size();
  while (b < e && S[b] <= u' ') ++b;
  while (e > b && S[e - 1] <= u' ') --e;
  return S.substr(b, e - b);
}

// The extension of the last path component, with its dot; empty when none.
std::u16string ExtensionOf(const std::u16string& Path) {
  const size_t brk = LastBreak(Path);
  const size_t from = brk == std::u16string::npos ? 0 : brk + 1;
  // A dot before the last break belongs to a folder name, so "d.b/x" has no extension.
  const size_t dot = Path.rfind(u'.');
  if (dot == std::u16string::npos || dot < from) return u"";
  return Path.substr(dot);
}

// The directory of a file path, without a trailing delimiter except for a
// root ("/", "C:\").
std::u16string DirectoryOf(const std::u16string& Path) {
  // For example, "/x" gives "/", "C:\x" gives "C:\", "C:x" gives "C:", "a/b/x" gives "a/b", and a
  // bare name gives empty.
  const size_t brk = LastBreak(Path);
  if (brk == std::u16string::npos) return u"";
  if (brk == 0) return Path.substr(0, 1);
  if (Path[brk] == u':' || (brk > 0 && Path[brk - 1] == u':')) return Path.substr(0, brk + 1);
  return Path.substr(0, brk);
}

// The last component of a directory path, trailing delimiters ignored.
std::u16string FolderName(std::u16string Dir) {
  while (!Dir.empty() && IsDelimiter(Dir.back())) Dir.pop_back();
  // For example, "/data/shop/" gives "shop", while roots such as "/" or "C:\" give empty.
  const size_t brk = LastBreak(Dir);
  return brk == std::u16string::npos ? Dir : Dir.substr(brk + 1);
}

std::u16string WithDelimiter(std::u16string Dir) {
  // An empty directory stays empty instead of becoming a bare separator.
  if (!Dir.empty() && !IsDelimiter(Dir.back())) Dir += plat::PathSeparator();
  return Dir;
}

bool IsContainerFile(const std::u16string& Path) {
  // A file that cannot be opened for reading is treated as no container.
  const int32_t h = plat::OpenFile(Path, plat::FileAccess::Read, plat::FileShare::DenyNone);
  if (h < 0) return false;
  uint8_t b[4] = {};
  const bool whole = plat::ReadAt(h, 0, b, 4) == 4;
  plat::CloseFile(h);
  // Assembled little-endian whatever the host order. A short read leaves zeros and is rejected by
  // the whole check.
  const uint32_t magic = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return whole && magic == kContainerMagic;
}

// Text up to the first zero, at most Max characters.
std::u16string ReadFixed(const char16_t* Chars, size_t Max) {
  // Stops at Max even without a zero, so a completely filled field is not read past its end.
  size_t n = 0;
  while (n < Max && Chars[n] != 0) ++n;
  return std::u16string(Chars, n);
}

}  // namespace

void CheckDatabaseLocation(const std::u16string& Location) {
  // The check uses the trimmed text, but the exception reports the location as given.
  const std::u16string loc = Trimmed(Location);
  // An empty location is allowed; OpenDb treats it as a directory.
  if (loc.empty()) return;
  const size_t brk = LastBreak(loc);
  // A location counts as absolute when it has a break and starts with a delimiter, with a drive
  // letter and colon, or is a server location. So "db" and "data/db" throw 191, while "/data/db"
  // and "C:db" pass.
  const bool absolute = brk != std::u16string::npos &&
                        (IsDelimiter(loc[0]) ||
                         (HasDrives() && loc.size() >= 2 && loc[1] == u':') || IsNfsLocation(loc));
  if (!absolute) throw ETdbEngine(191, Location);
}

// Every call throws reason 187, so a managed CreateDatabase through the base catalog records it
// and returns -54.
void TTdbCatalogBase::CreateSystemTables(TTdbEncryptionMethod, const std::u16string&) {
  throw ETdbEngine(187, u"managed databases");
}

// Uninitialize closes any open database before services and catalog go.
TTdbLocalSession::~TTdbLocalSession() { Uninitialize(); }

std::unique_ptr<TTdbCatalogBase> TTdbLocalSession::CreateCatalog() {
  return std::make_unique<TTdbCatalogBase>(*FServices);
}

// Services are made first because the catalog is built on them.
int16_t TTdbLocalSession::Initialize(int16_t SessionHdl) {
  FConnectionId = -1;
  FHandle = SessionHdl;
  FServices = std::make_unique<TTdbServices>(SessionHdl);
  while (FServices->FStation == 0) FServices->FStation = plat::RandomBelow(2147483647u);
  // The station number in decimal becomes the ID name, and the same number becomes the connection
  // id.
  FServices->FIDName = TdbFormat(u"%u", {FServices->FStation});
  FConnectionId = static_cast<int32_t>(FServices->FStation);
  FServices->SetLogLevel(0);
  FCatalog = CreateCatalog();
  return 0;
}

void TTdbLocalSession::Uninitialize() {
  // Null services also mean Uninitialize already ran, so a second call does nothing.
  if (!FServices) return;
  CloseDb();
  FCatalog.reset();
  FServices.reset();
}

void TTdbLocalSession::SetNetParams(const TTdbNetParams& Params) {
  // The fixed fields are read up to their first zero, capped at 41 or 256 characters.
  TTdbServices& sv = *FServices;
  sv.FStation = Params.StationNo;
  FConnectionId = static_cast<int32_t>(Params.StationNo);
  sv.FIDName = ReadFixed(Params.StationName, 41);
  sv.FGetCD = ReadFixed(Params.ReadOnlyDirs, 256);
  sv.FNetDrv = ReadFixed(Params.NetDirs, 256);
  const std::u16string priv = ReadFixed(Params.PrivateDir, 256);
  // An empty private directory falls back to the temporary path; a given one gets a trailing
  // delimiter.
  sv.FPrivateDir = priv.empty() ? plat::TempPath() : WithDelimiter(priv);
  // Best effort: an existing or uncreatable directory is no failure here.
  if (!priv.empty()) plat::CreateDirectory(priv);
}

int16_t TTdbLocalSession::OpenDb() {
  TTdbServices& sv = *FServices;
  TTdbCatalogBase& cat = *FCatalog;
  std::u16string loc = cat.FLocation;
  bool singleFile = false;

  // A folder on a server is a directory database; its file system tells
  // whether it exists.
  const uint32_t attr =
      loc.empty() || IsNfsLocation(loc) ? plat::kFileAttrDirectory : plat::FileAttributes(loc);
  // A missing path with an extension fails with reason 37, and one without gets ".tdbd" and opens
  // as a container. An existing file opens as a container when its first word matches, otherwise
  // its directory opens. Directories, empty and server locations open as directories.
  if (attr == plat::kFileAttrInvalid) {
    if (!ExtensionOf(loc).empty()) return sv.SetLastError(37, loc);
    loc += u".tdbd";
    singleFile = true;
  } else if ((attr & plat::kFileAttrDirectory) == 0) {
    if (IsContainerFile(loc))
      singleFile = true;
    else
      loc = DirectoryOf(loc);  // any file of a directory database opens the directory
  }
  // The resolved path is written back, so after opening "/data/shop" the catalog holds
  // "/data/shop.tdbd".
  cat.FLocation = loc;

  if (singleFile) {
    // CloseServices gives back whatever file systems were already taken before the failure.
    if (const int16_t r = SetContainerFileSystems(); r < 0) {
      CloseServices();
      return r;
    }
  } else {
    SetDirectoryFileSystems();
    if (!sv.FDataFileSystem) {
      CloseServices();
      return sv.SetLastError(37, loc);
    }
  }

  int16_t result = 0;
  // An engine exception is recorded and becomes a negative reason. Any other exception first
  // releases the file systems, then propagates.
  try {
    cat.OpenCatalog();
  } catch (const ETdbEngine& e) {
    sv.SetLastError(e);
    result = static_cast<int16_t>(-e.FCode);
  } catch (...) {
    CloseServices();
    throw;
  }
  if (result < 0) CloseServices();
  return result;
}

int16_t TTdbLocalSession::SetContainerFileSystems() {
  TTdbServices& sv = *FServices;
  const TTdbCatalogBase& cat = *FCatalog;
  const std::u16string& loc = cat.FLocation;
  TTdbPageManager& pm = TTdbPageManager::Instance();
  // Container sessions register their operating-system file system under the empty location, so
  // they all share one.
  sv.FOSFileSystem = pm.GetOrAddFileSystem(u"", [] { return std::make_unique<TdwOSFileSystem>(); });
  if (!sv.FOSFileSystem) return sv.SetLastError(37, loc);
  // Sessions of one process share an open container.
  TdwFileSystem* fs = pm.GetFileSystem(loc);
  // An exclusive open fails with reason 130 when this process already has the container open; the
  // reference just obtained is released first.
  if (fs != nullptr && cat.FExclusive) {
    pm.ReleaseFileSystem(fs);
    return sv.SetLastError(130, loc);
  }
  if (fs == nullptr) {
    auto container = std::make_unique<TdwCompoundFileIntf>(loc, cat.FReadOnly, cat.FExclusive);
    try {
      container->Open();
    } catch (const Exception&) {
      // A container that fails to open is freed on return and reported as reason 37.
      return sv.SetLastError(37, loc);
    }
    std::unique_ptr<TdwFileSystem> made = std::move(container);
    // The open container is handed to the registry, which then shares it with later sessions of
    // the same location.
    fs = pm.GetOrAddFileSystem(loc, [&made] { return std::move(made); });
    if (fs == nullptr) return sv.SetLastError(37, loc);
  }
  sv.FDataFileSystem = fs;
  sv.FDataBaseType = dbtSingleFile;
  // The lock files stay outside, beside the container.
  sv.FLockFileSystem = std::make_unique<TdwOSFileSystem>(DirectoryOf(loc));
  return 0;
}

void TTdbLocalSession::SetDirectoryFileSystems() {
  TTdbServices& sv = *FServices;
  const std::u16string& loc = FCatalog->FLocation;
  TTdbPageManager& pm = TTdbPageManager::Instance();

  // Found or added in one step: a session of another thread that releases
  // the last reference meanwhile would otherwise free the one just added.
  const bool remote = IsNfsLocation(loc);
  // Server locations get a network file system; all others get an operating-system file system
  // rooted at the location.
  sv.FOSFileSystem = pm.GetOrAddFileSystem(loc, [&loc, remote]() -> std::unique_ptr<TdwFileSystem> {
    if (remote) return MakeNfsFileSystem(loc);
    return std::make_unique<TdwOSFileSystem>(loc);
  });
  if (!sv.FOSFileSystem) return;
  // Looked up again instead of reusing the pointer above, so a file system registered in its place
  // serves the data.
  sv.FDataFileSystem = pm.GetFileSystem(loc);
  if (!sv.FDataFileSystem) return;
  sv.FDataBaseType = dbtDbDirectory;
  // Of the kind registered for the location, so that a file system put in
  // its place (a write-protected medium, say) holds the lock files too.
  sv.FLockFileSystem = sv.FDataFileSystem->NewSibling();
  if (!sv.FLockFileSystem) sv.FLockFileSystem = std::make_unique<TdwOSFileSystem>(loc);

  const std::u16string folder = FolderName(loc);
  if (folder.empty()) return;  // a root has no name to give the control file
  // For example, "/data/shop" gets the control file "/data/shop/shop.tdbd".
  const std::u16string control = WithDelimiter(loc) + folder + u".tdbd";
  const bool missing = remote ? !sv.FOSFileSystem->FileExists(control)
                              : plat::FileAttributes(control) == plat::kFileAttrInvalid;
  if (missing) {
    // A read-only folder keeps the database openable: the result is ignored.
    sv.FOSFileSystem->CreateNewFile(control, kTdbControlFileText.data(),
                                    static_cast<int32_t>(kTdbControlFileText.size()));
  }
}

int16_t TTdbLocalSession::CreateDatabase(TTdbDatabaseType DatabaseType,
                                         const std::u16string& DatabaseName,
                                         TTdbManagementLevel ManagementLevel,
                                         TTdbEncryptionMethod EncryptionMethod,
                                         const std::u16string& Key) {
  if (GetIsOpen()) throw Exception(u"Session must not be open to create a new database.");
  TTdbServices& sv = *FServices;
  std::u16string name = DatabaseName;
  // A name without extension gets ".tdbd". An existing file, or a folder that cannot be made,
  // gives -54 without recording a reason.
  if (DatabaseType == dbtSingleFile) {
    if (ExtensionOf(name).empty()) name += u".tdbd";
    if (plat::FileAttributes(name) != plat::kFileAttrInvalid) return -54;
    TdwOSFileSystem os;
    if (!os.ForcePath(DirectoryOf(name))) return -54;
    try {
      TdwCompoundFileIntf(name).NewFile();
    } catch (const Exception&) {
      sv.SetLastError(37, name);
      return -54;
    }
  } else {
    TdwOSFileSystem os;
    // A directory database is its folder; ForcePath making it is all an unmanaged directory
    // database needs.
    if (!os.ForcePath(name)) return -54;
  }
  // Unmanaged databases are complete once the file or folder exists; only managed ones get system
  // tables.
  if (ManagementLevel != tmlManaged) return 0;

  // Opened shared and writable so that the system tables can be written.
  FCatalog->FLocation = name;
  FCatalog->FKey = Key;
  FCatalog->FExclusive = false;
  FCatalog->FReadOnly = false;
  if (OpenDb() < 0) return -54;
  int16_t result = 0;
  try {
    FCatalog->CreateSystemTables(EncryptionMethod, Key);
  } catch (const ETdbEngine& e) {
    sv.SetLastError(e);
    result = -54;
  }
  // Closed whether or not the tables were created, so the session ends with no database open.
  CloseDb();
  return result;
}

int16_t TTdbLocalSession::DeleteDatabase(const std::u16string& DatabasePath,
                                         const std::u16string& Key) {
  if (GetIsOpen()) CloseDb();
  TTdbCatalogBase& cat = *FCatalog;
  cat.FLocation = DatabasePath;
  cat.FKey = Key;
  // Opened exclusively, so a container that another session of the process holds makes the open
  // fail with reason 130.
  cat.FExclusive = true;
  cat.FReadOnly = false;
  cat.FDeepFlush = false;
  cat.FSharedReadOnly = false;
  if (const int16_t r = OpenDb(); r < 0) return r;
  const int16_t deleted = cat.DeleteAllTables();
  const bool container = FServices->FDataBaseType == dbtSingleFile;
  // Type and location are read before closing, since CloseDb gives back the file systems.
  const std::u16string loc = cat.FLocation;
  CloseDb();
  // A failed table deletion stops here, before any file is removed.
  if (deleted < 0) return deleted;
  if (container) {
    if (plat::FileAttributes(loc) != plat::kFileAttrInvalid && !plat::DeleteFile(loc))
      throw Exception(TdbFormat(u"Cannot delete file \"%s\".", {loc}));
    return 0;
  }
  // Never empty a folder named by a relative path, a root or nothing at all.
  std::u16string dir = loc;
  // Strips trailing delimiters but keeps a root, so "/data/shop//" becomes "/data/shop" while
  // "C:\" stays.
  while (dir.size() > 1 && IsDelimiter(dir.back()) && !(dir.size() == 3 && dir[1] == u':'))
    dir.pop_back();
  const bool absolute =
      !dir.empty() && (IsDelimiter(dir[0]) || (HasDrives() && dir.size() >= 2 && dir[1] == u':'));
  const bool root = dir.size() <= 1 || (HasDrives() && dir.size() <= 3 && dir[1] == u':');
  if (!absolute || root) return 0;
  const uint32_t attr = plat::FileAttributes(dir);
  if (attr == plat::kFileAttrInvalid || (attr & plat::kFileAttrDirectory) == 0) return 0;
  const std::u16string prefix = WithDelimiter(dir);
  std::vector<std::u16string> files;
  // Only plain files directly in the folder are collected; subfolders, hidden and system files
  // stay, and so does the folder.
  if (auto search = plat::StartFileSearch(prefix + u"*.*")) {
    plat::FoundFile f;
    while (search->Next(f)) {
      if (f.Name == u"." || f.Name == u"..") continue;
      const uint32_t skip =
          plat::kFileAttrDirectory | plat::kFileAttrHidden | plat::kFileAttrSystem;
      if ((f.Attributes & skip) != 0) continue;
      files.push_back(prefix + f.Name);
    }
  }
  for (const auto& f : files) {
    // Attributes are cleared first so that read-only files can be deleted. The first file that
    // still fails throws, and later files stay.
    plat::SetFileAttributes(f, 0);
    if (!plat::DeleteFile(f)) throw Exception(TdbFormat(u"Cannot delete file \"%s\".", {f}));
  }
  return 0;
}

int16_t TTdbLocalSession::CloseDb() {
  // Without services nothing can be open, so this returns 0 at once.
  if (!FServices) return 0;
  if (FCatalog) FCatalog->CloseCatalog();
  CloseServices();
  return 0;
}

void TTdbLocalSession::CloseServices() {
  TTdbServices& sv = *FServices;
  TTdbPageManager& pm = TTdbPageManager::Instance();
  // Each pointer is cleared before its release, so a repeated call finds nothing to give back
  // twice.
  if (sv.FDataFileSystem) {
    TdwFileSystem* fs = sv.FDataFileSystem;
    sv.FDataFileSystem = nullptr;
    pm.ReleaseFileSystem(fs);
  }
  if (sv.FLockFileSystem) {
    sv.FLockFileSystem->Close();
    sv.FLockFileSystem.reset();
  }
  // The operating-system file system may be shared with other sessions: the
  // registry closes it when the last reference is given back.
  if (sv.FOSFileSystem) {
    TdwFileSystem* fs = sv.FOSFileSystem;
    sv.FOSFileSystem = nullptr;
    pm.ReleaseFileSystem(fs);
  }
}

}  // namespace tdb
