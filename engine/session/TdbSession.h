#pragma once
// Sessions and the process-wide session table.
//
// A session is one client's connection to one database, named by a handle
// 1..100: handle h is slot h - 1 of the session table. The table owns its
// sessions; an emptied slot is reused by the next session added.
//
// Thread safety: the session table is created on first use and guarded by one
// recursive lock held during every table operation. A session itself takes no
// lock: a client uses one session from one thread at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tdb {

constexpr int kTdbMaxSessions = 100;

class TTdbSession {
 public:
  virtual ~TTdbSession() = default;
  // The session's station number once initialised, -1 before.
  int32_t FConnectionId = -1;

  // Whether a database is open.
  virtual bool GetIsOpen() = 0;
  // Prepares the session under its handle: 0 or a negative TdbError code.
  virtual int16_t Initialize(int16_t SessionHdl) = 0;
  // Closes the database and frees what the session owns. Never throws.
  virtual void Uninitialize() = 0;
};

// A session served by a database server over a named pipe. This build has no
// server transport: Initialize fails with -108, so no remote session ever
// stays in the session table.
class TTdbRemoteSession : public TTdbSession {
 public:
  explicit TTdbRemoteSession(std::u16string Location) : FLocation(std::move(Location)) {}
  bool GetIsOpen() override { return false; }
  int16_t Initialize(int16_t SessionHdl) override;
  void Uninitialize() override {}

  std::u16string FLocation;  // database name, "@", server name
};

class TSessionList {
 public:
  // The process's session table, created on first use; it lives until the
  // process ends, and then uninitialises every session still in it.
  static TSessionList& Instance();

  TSessionList() = default;
  ~TSessionList();
  TSessionList(const TSessionList&) = delete;
  TSessionList& operator=(const TSessionList&) = delete;

  // Puts Session into the first empty slot, or a new slot while fewer than
  // 100 exist: its handle, or -1 (Session freed) when all 100 are occupied.
  int16_t AddSession(std::unique_ptr<TTdbSession> Session);
  // Uninitialises the session of Handle and frees it; nothing for a handle
  // that names no session.
  void DeleteSession(int16_t Handle);
  // The session in Handle's slot; null for an empty slot or a handle out of range.
  // The pointer stays valid until the session is deleted.
  TTdbSession* GetSession(int16_t Handle);
  // 1 <= Handle <= slot count and the slot holds a session.
  bool ExistsSessionHdl(int16_t Handle);
  // The session exists and its database is open.
  bool ValidSessionHdl(int16_t Handle);
  // Slots in the table, occupied or not.
  int SlotCount();

 private:
  std::recursive_mutex FCriticalSection;
  std::vector<std::unique_ptr<TTdbSession>> FSessions;
};

}  // namespace tdb
