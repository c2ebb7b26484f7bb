#pragma once
// The per-session services object: the settings every layer below a session
// reads, the file systems through which the session reaches table and lock
// files, the session's last error, its log and the table-password callback.
//
// A services object IS the session's last-error record, so every engine object
// that records its failures through a TTdbLastErrorRecord* can be handed the
// services object of its session.
//
// Ownership: the lock file system is owned. The data and operating-system file
// systems are references taken from the page manager's registry; the session
// gives them back (TTdbLocalSession::CloseServices) before it frees this object.
//
// Thread safety: none. A services object serves the one client thread of its
// session at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"

namespace tdb {

enum TTdbDatabaseType : int16_t { dbtDbDirectory = 0, dbtSingleFile = 1 };

enum TTdbIsolationLevel : int16_t {
  tilNone = 0,
  tilReadCommited = 1,
  tilRepeatableRead = 2,
  tilSerializable = 3
};

// Asks the client for the password of TableName: 0 when a password (at most
// 255 characters and a zero) was written into Password, a buffer of 256
// characters, and the open is to be tried again; anything else gives up.
using PasswordCallback = int16_t (*)(int16_t SessHdl, const char16_t* TableName,
                                     char16_t* Password);

// Highest log level; SetLogLevel holds values to 0..kTdbMaxLogLevel.
constexpr int16_t kTdbMaxLogLevel = 4;
// Log files kept per station: "TdbLog<station>_01.txt" (newest) .. "_05.txt".
constexpr int kTdbLogGenerations = 5;

class TTdbServices : public TTdbLastErrorRecord {
 public:
  // Settings at their initial values; FStation is 0 until the session draws
  // one. Recorded errors (except reason 19) are written to the log at level 2.
  explicit TTdbServices(int16_t SessionHdl);
  // Closes the log. The session has given back the file systems by now.
  ~TTdbServices();
  TTdbServices(const TTdbServices&) = delete;
  TTdbServices& operator=(const TTdbServices&) = delete;

  int16_t FSessionHdl;
  bool FCaseSensitive = false;     // column names compared with case
  char16_t FDecimalChar = u',';    // decimal separator of the expression languages
  bool FAutoCreateIndexes = true;  // indexes made when a query needs them
  std::u16string FPrivateDir;      // log and temporary files; ends with a separator once set
  uint32_t FStation = 0;           // station number written into lock files
  std::u16string FIDName;          // station name written into lock files
  std::u16string FGetCD;           // read-only directories
  std::u16string FNetDrv;          // network directories
  TTdbIsolationLevel FIsolationLevel = tilNone;
  TTdbDatabaseType FDataBaseType = dbtDbDirectory;
  // Where the table files live; set exactly while a database is open.
  TdwFileSystem* FDataFileSystem = nullptr;
  // Where lock files live; owned.
  std::unique_ptr<TdwFileSystem> FLockFileSystem;
  // Operating-system files reached by path.
  TdwFileSystem* FOSFileSystem = nullptr;
  int32_t FLockingTimeout = 0;  // ms a lock or edit request waits
  PasswordCallback FPasswordCallback = nullptr;
  int32_t DefBlobBlockSize = 512;  // block size of new blob and memo files
  int32_t DefIndPageSize = 4096;   // stored only; index files compute their own

  // Sets the log level, held to 0..4. Going from 0 to a positive level opens
  // the log: the station's files in the private directory move one number up
  // (number 5 is deleted), number 1 is created empty and "Tdb log file opened"
  // is written. When it cannot be created, reason 3 is recorded with its name
  // and the level stays 0. Going from a positive level to 0 writes "Tdb log
  // file closed" and closes the file. Other changes only store the level.
  void SetLogLevel(int16_t Value);
  int16_t LogLevel() const { return FLogLevel; }
  // Name of log file number Sequence (1..5) of this station, with the
  // private directory.
  std::u16string LogFileName(int Sequence) const;

  // Writes one line when the log is open and Level <= the log level: the date
  // and time right-aligned in 12 columns, Level in 2, SubSystem in 20, then
  // MsgText and CR LF. Each line reaches the file at once. Text is written in the ANSI
  // code page; a failed write is dropped (logging never fails an operation).
  void LogMessage(int16_t Level, const std::u16string& SubSystem, const std::u16string& MsgText);

 private:
  void CloseLogFile();

  int32_t FLogFile = -1;  // platform file handle, -1 while closed
  int64_t FLogPos = 0;    // end of what was written
  int16_t FLogLevel = 0;
};

}  // namespace tdb
