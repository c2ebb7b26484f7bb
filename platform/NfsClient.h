#pragma once
// A user-space NFSv4 client: one connection to one folder of a server, with
// files, directories and byte-range locks that the server enforces between
// all its clients.
//
// Every connection is a client of its own on the server (its own name, its
// own lease, its own lock owner), so locks taken through two connections
// conflict, also inside one process. A lease lapses when the connection sends
// nothing that carries its state for one lease time; Renew sends such a call.
//
// Errors: calls return false, -1 or null and set the thread's LastFileError
// (Files.h) to a Windows number: 2 not found, 3 path not found, 5 access
// denied, 80 exists, 112 disk full, 145 not empty, 1117 everything the
// network or the server's state can cause (timeout, broken link, lost lease).
// NfsLastError gives the client's own text of the last failure.
//
// Thread safety: a connection serves one thread at a time; different
// connections are independent.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// False when this build has no NFS client; every Mount then fails.
bool NfsAvailable();

// The calling thread's text of the last failed NFS call.
std::string NfsLastError();

struct NfsStat {
  uint64_t Size = 0;
  uint64_t Inode = 0;
  uint64_t LinkCount = 0;
  bool Directory = false;
  uint32_t PackedTime = 0;  // last write, local time, as PackDateTime
};

struct NfsDirEntry {
  std::string Name;
  NfsStat Stat;
};

class NfsFile;

class NfsConnection {
 public:
  // Mounts Path (absolute in the server's NFSv4 namespace) of Server as a
  // client called ClientName, which must be unique among all clients of the
  // server; each call waits at most TimeoutMs. Null on failure.
  static std::unique_ptr<NfsConnection> Mount(const std::string& Server, const std::string& Path,
                                              const std::string& ClientName, int32_t TimeoutMs);
  ~NfsConnection();
  NfsConnection(const NfsConnection&) = delete;
  NfsConnection& operator=(const NfsConnection&) = delete;

  // Paths below are relative to the mounted folder and begin with "/".
  // Create: make the file when missing; Exclusive: fail (80) when it exists;
  // Truncate: cut it to nothing. ForLocks: the file will be locked; a
  // connection that locks a file opens no other file afterwards (the
  // server's answers to later opens would be refused).
  NfsFile* Open(const std::string& Path, bool Write, bool Create, bool Exclusive, bool Truncate,
                bool ForLocks = false);
  // Gives back the file (and with it its open state on the server).
  void Close(NfsFile* File);
  // The count transferred (short only at the end of the file), or -1.
  int64_t Read(NfsFile* File, uint64_t Pos, void* Data, uint64_t Count);
  int64_t Write(NfsFile* File, uint64_t Pos, const void* Data, uint64_t Count);
  bool Stat(NfsFile* File, NfsStat& Out);
  bool Stat(const std::string& Path, NfsStat& Out);
  bool Truncate(NfsFile* File, uint64_t Size);
  bool Sync(NfsFile* File);
  // An exclusive lock of Count bytes from Start: 1 granted, 0 held by
  // another client (LastFileError 33), -1 failure.
  int32_t Lock(NfsFile* File, uint64_t Start, uint64_t Count);
  bool Unlock(NfsFile* File, uint64_t Start, uint64_t Count);
  // A call that carries the file's state, so the server renews the lease.
  bool Renew(NfsFile* File);

  bool MakeDirectory(const std::string& Path);
  bool RemoveDirectory(const std::string& Path);
  bool Remove(const std::string& Path);
  bool Rename(const std::string& From, const std::string& To);
  // Every entry but "." and "..".
  bool List(const std::string& Path, std::vector<NfsDirEntry>& Out);

 private:
  NfsConnection() = default;
  struct TState;
  std::unique_ptr<TState> FState;
};

}  // namespace plat
