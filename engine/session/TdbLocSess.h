#pragma once
// The local session: a session whose database is opened by this process, a
// directory of table files or a single container file.
//
// Opening a database decides its kind, takes the operating-system and data
// file systems from the page manager's registry, makes the lock file system,
// writes the directory's control file when it is missing and then opens the
// catalog. The database is open exactly while the services hold a data file
// system. Closing closes the catalog and gives the file systems back.
//
// Single-file databases: this build has no container. A location naming a
// container file fails with reason 187 (the feature is not supported).
//
// Thread safety: none; a client uses one session from one thread at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/session/TdbServices.h"
#include "engine/session/TdbSession.h"
#include "engine/storage/dwCrypt.h"

namespace tdb {

// The network parameters a client passes to TdbSessSetNetParams, in the
// in-memory layout of the handle interface (1628 bytes, wide characters of 2
// bytes, texts zero-terminated within their arrays).
struct TTdbNetParams {
  char16_t NetDirs[256];
  char16_t PrivateDir[256];
  uint32_t StationNo;
  char16_t StationName[41];  // read up to the first zero, at most 41 characters
  char16_t ReadOnlyDirs[257];
  int32_t ServerTimeout;  // ms a remote session waits for the server
};
static_assert(sizeof(TTdbNetParams) == 1628);

// OpenAttributes bits of TdbSessOpenDb.
constexpr uint16_t kTdbOpenReadOnly = 1;
constexpr uint16_t kTdbOpenExclusive = 2;
constexpr uint16_t kTdbOpenDeepFlush = 4;
constexpr uint16_t kTdbOpenSharedReadOnly = 8;

// Management level of a new database: a managed one keeps its tables and
// columns in the system tables sys_UserTables and sys_UserColumns.
enum TTdbManagementLevel : int16_t { tmlUnmanaged = 0, tmlManaged = 1 };

// What TdbSessGetDbInfo reports of a database.
struct TTdbDatabaseInfo {
  int16_t ManagementLevel = tmlUnmanaged;  // TTdbManagementLevel
  int16_t EncryptionMethod = temNone;      // TTdbEncryptionMethod
};

// Default cache size of a database, KiB.
constexpr int32_t kTdbDefaultCacheSizeKB = 40960;

// The text of a directory database's control file (54 bytes, no terminator).
extern const std::string_view kTdbControlFileText;

// The part of the catalog of open tables that the session drives: where and
// how the database is opened, and the two moments at which the catalog takes
// over. The catalog of open tables derives from it; until then a session
// opens its database with this base, which keeps no tables.
class TTdbCatalogBase {
 public:
  explicit TTdbCatalogBase(TTdbServices& Services) : FServices(Services) {}
  virtual ~TTdbCatalogBase() = default;
  TTdbCatalogBase(const TTdbCatalogBase&) = delete;
  TTdbCatalogBase& operator=(const TTdbCatalogBase&) = delete;

  std::u16string FLocation;  // the database's location as last set
  std::u16string FKey;       // database password given to the open
  bool FReadOnly = false;
  bool FExclusive = false;
  bool FDeepFlush = false;
  bool FSharedReadOnly = false;
  int32_t FCacheSize = kTdbDefaultCacheSizeKB;  // KiB

  // Called by OpenDb once the session's file systems are set: opens what an
  // open database keeps (system tables, cache registration, background
  // unlocking). Raises ETdbEngine on failure; the session then gives its file
  // systems back. The base keeps nothing and does nothing.
  virtual void OpenCatalog() {}
  // Called by CloseDb before the file systems are given back: closes every
  // table of the database. Never throws. The base has nothing to close.
  virtual void CloseCatalog() noexcept {}
  // Called by CreateDatabase on the open new database of a managed one:
  // creates the system tables sys_UserTables and sys_UserColumns with the
  // method and key. Raises ETdbEngine on failure. The base creates no tables
  // and raises reason 187 (not supported).
  virtual void CreateSystemTables(TTdbEncryptionMethod EncryptionMethod, const std::u16string& Key);
  // Management level and encryption method of the database (unmanaged and
  // none also while closed). The base keeps no system tables.
  virtual TTdbDatabaseInfo GetDbInfo() const { return {}; }
  // Called by DeleteDatabase on the open database: opens every table and
  // deletes them all with their files. 0 or minus a reason (the failure of
  // the last deletion). The base keeps no tables: 0.
  virtual int16_t DeleteAllTables() { return 0; }

 protected:
  TTdbServices& FServices;
};

class TTdbLocalSession : public TTdbSession {
 public:
  TTdbLocalSession() = default;
  ~TTdbLocalSession() override;

  int16_t FHandle = 0;
  std::unique_ptr<TTdbServices> FServices;    // owned; set by Initialize
  std::unique_ptr<TTdbCatalogBase> FCatalog;  // owned; set by Initialize

  // FConnectionId and FHandle set, new services at their initial values with a
  // nonzero random station whose decimal text is the station name, log level
  // 0, then the catalog. Result 0.
  int16_t Initialize(int16_t SessionHdl) override;
  // CloseDb, then frees catalog and services.
  void Uninitialize() override;
  bool GetIsOpen() override { return FServices && FServices->FDataFileSystem != nullptr; }

  // Takes the station, names and directories of Params (see TTdbNetParams).
  // The private directory becomes the record's value with a separator added,
  // or the temporary directory when empty; the directory the record names is
  // created when possible (a failure is ignored).
  void SetNetParams(const TTdbNetParams& Params);

  // Opens the database at the catalog's location (see the header comment):
  // 0, or minus a reason recorded in the services. A missing location with an
  // extension fails with reason 37 for it, one without an extension is taken
  // as a container "<location>.tdbd" and fails with reason 37 for that path;
  // nothing is created then. Any failure gives the file systems back.
  int16_t OpenDb();
  // Closes the catalog and gives the file systems back. Result 0.
  int16_t CloseDb();
  // Creates an empty database; the session's database must not be open
  // (else Exception "Session must not be open to create a new database.").
  // A directory database is its directory, made with every missing parent
  // (an existing one is fine). A single-file database (the name gets .tdbd
  // when it has no extension) fails with -54 when the name exists; otherwise
  // its folder is made and an empty container created there (-54 when not).
  // A managed database is then opened, given its system tables and closed.
  // 0 or -54; an ETdbEngine on the way is recorded and gives -54.
  int16_t CreateDatabase(TTdbDatabaseType DatabaseType, const std::u16string& DatabaseName,
                         TTdbManagementLevel ManagementLevel, TTdbEncryptionMethod EncryptionMethod,
                         const std::u16string& Key);
  // Deletes the database at DatabasePath: opens it exclusively with Key,
  // deletes every table (DeleteAllTables), closes it and deletes the
  // remaining files directly in its folder (hidden and system files, folders
  // and the folder itself stay). A path that is empty, relative, a root or no
  // existing folder deletes no file. 0 or minus a reason; a file that cannot
  // be deleted raises Exception "Cannot delete file "<name>".". A database
  // still open in the session is closed first.
  int16_t DeleteDatabase(const std::u16string& DatabasePath, const std::u16string& Key);
  // Gives back the data file system, frees the lock file system and gives
  // back the operating-system file system; each becomes none.
  void CloseServices();

 protected:
  // The catalog a session works with. The catalog of open tables replaces
  // this base here.
  virtual std::unique_ptr<TTdbCatalogBase> CreateCatalog();

 private:
  // Data and lock file systems of a directory database at FCatalog->FLocation.
  void SetDirectoryFileSystems();
  // The container at the location as the data file system, the lock files
  // beside it: 0, or minus reason 37 (cannot open) or 130 (exclusive while
  // this process has it open).
  int16_t SetContainerFileSystems();
};

// Throws ETdbEngine 191 when the trimmed Location is not empty and its
// directory part is relative (a bare name has an empty, relative one).
void CheckDatabaseLocation(const std::u16string& Location);

}  // namespace tdb
