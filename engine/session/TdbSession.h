#pragma once
// Sessions and the process-wide session table, and the one owner of the
// process's tables of handles (TTdbProcessTables).
//
// A session is one client's connection to one database, named by a handle
// 1..100: handle h is slot h - 1 of the session table. The table owns its
// sessions; an emptied slot is reused by the next session added.
//
// Thread safety: the session table is created on first use and guarded by one
// recursive lock held during every table operation. A session itself takes no
// lock: a client uses one session from one thread at a time.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tdb {

constexpr int kTdbMaxSessions = 100;

// ---------------------------------------------------------------------------
// The process's tables of handles

// The tables of handles, in the order they are torn down at process end: a
// cursor reads the relation it is over and a statement the tables of its
// session, so both go before the sessions, whose catalogs close and free
// their relations and take them out of the relation table, which goes last.
enum class TTdbProcessTableKind { Cursors, Statements, Sessions, Relations };
inline constexpr size_t kTdbProcessTableKinds = 4;

// One of the process's tables of handles. A table class names its kind in
// `static constexpr TTdbProcessTableKind kKind`.
class TTdbProcessTable {
 public:
  virtual ~TTdbProcessTable() = default;
  // Closes and frees everything the table holds; it stays usable, empty.
  virtual void Teardown() noexcept = 0;
};

// The one owner of the process's tables of handles (TSessionList,
// TRelationList, TCursorTable, TStatementList). It is built on the first
// use of any of them and makes each table when it is first asked for. When
// the process's statics are destroyed it tears them down in the order of
// TTdbProcessTableKind, whichever was made first; the tables themselves stay
// (empty), so that a client object destroyed later finds its handles invalid
// instead of freed memory. The page manager, which the sessions give their
// files back to, is built before it and outlives it.
//
// Thread safety: making a table takes the owner's lock; a made table is read
// without it. Teardown expects no other thread to use the tables.
class TTdbProcessTables {
 public:
  static TTdbProcessTables& Instance();

  template <class T>
  T& Get() {
    constexpr size_t k = static_cast<size_t>(T::kKind);
    static_assert(k < kTdbProcessTableKinds);
    if (TTdbProcessTable* t = FTables[k].load(std::memory_order_acquire))
      return static_cast<T&>(*t);
    return static_cast<T&>(Make(k, [] { return std::unique_ptr<TTdbProcessTable>(new T); }));
  }
  // Tears the tables made so far down in the order of their kinds.
  void Teardown() noexcept;

 private:
  TTdbProcessTables() = default;
  TTdbProcessTable& Make(size_t Kind,
                         const std::function<std::unique_ptr<TTdbProcessTable>()>& New);

  std::mutex FLock;
  std::array<std::atomic<TTdbProcessTable*>, kTdbProcessTableKinds> FTables{};  // never freed
};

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

class TSessionList : public TTdbProcessTable {
 public:
  static constexpr TTdbProcessTableKind kKind = TTdbProcessTableKind::Sessions;
  // The process's session table (TTdbProcessTables): at process end every
  // session still in it is uninitialised, after the cursors and statements.
  static TSessionList& Instance();

  TSessionList() = default;
  ~TSessionList() override;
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
  // Uninitialises and frees every session.
  void Teardown() noexcept override;

 private:
  std::recursive_mutex FCriticalSection;
  std::vector<std::unique_ptr<TTdbSession>> FSessions;
};

}  // namespace tdb
