#include "engine/session/TdbSession.h"

#include "engine/storage/TdbPageMan.h"

namespace tdb {

int16_t TTdbRemoteSession::Initialize(int16_t) {
  return -108;  // no server transport in this build
}

// ---------------------------------------------------------------------------
// The process's tables of handles

namespace {

// Tears the process's tables down when the statics are destroyed: it is made
// right after the owner, so it runs before the statics made before the
// engine's first use (their objects may still hold handles) go.
struct TProcessTablesTeardown {
  TTdbProcessTables& Tables;
  ~TProcessTablesTeardown() { Tables.Teardown(); }
};

}  // namespace

TTdbProcessTables& TTdbProcessTables::Instance() {
  // Never freed (only torn down), like the page manager, which must be built
  // first: the sessions give their file systems back to it in the teardown.
  TTdbPageManager::Instance();
  static TTdbProcessTables* tables = new TTdbProcessTables;
  static TProcessTablesTeardown teardown{*tables};
  return *tables;
}

TTdbProcessTable& TTdbProcessTables::Make(
    size_t Kind, const std::function<std::unique_ptr<TTdbProcessTable>()>& New) {
  std::lock_guard<std::mutex> lock(FLock);
  TTdbProcessTable* t = FTables[Kind].load(std::memory_order_acquire);
  if (!t) {
    t = New().release();
    FTables[Kind].store(t, std::memory_order_release);
  }
  return *t;
}

void TTdbProcessTables::Teardown() noexcept {
  for (auto& table : FTables)
    if (TTdbProcessTable* t = table.load(std::memory_order_acquire)) t->Teardown();
}

// ---------------------------------------------------------------------------
// Sessions

TSessionList& TSessionList::Instance() { return TTdbProcessTables::Instance().Get<TSessionList>(); }

TSessionList::~TSessionList() { Teardown(); }

void TSessionList::Teardown() noexcept {
  // Each as TdbSessDelete would: uninitialised while still under its handle.
  for (int16_t h = 1; h <= SlotCount(); ++h) DeleteSession(h);
}

int16_t TSessionList::AddSession(std::unique_ptr<TTdbSession> Session) {
  std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
  for (size_t i = 0; i < FSessions.size(); ++i) {
    if (!FSessions[i]) {
      FSessions[i] = std::move(Session);
      return static_cast<int16_t>(i + 1);
    }
  }
  if (FSessions.size() >= static_cast<size_t>(kTdbMaxSessions)) return -1;
  FSessions.push_back(std::move(Session));
  return static_cast<int16_t>(FSessions.size());
}

void TSessionList::DeleteSession(int16_t Handle) {
  std::unique_ptr<TTdbSession> gone;
  {
    std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
    if (!ExistsSessionHdl(Handle)) return;
    FSessions[Handle - 1]->Uninitialize();
    gone = std::move(FSessions[Handle - 1]);
  }
}

TTdbSession* TSessionList::GetSession(int16_t Handle) {
  std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
  if (Handle < 1 || Handle > static_cast<int>(FSessions.size())) return nullptr;
  return FSessions[Handle - 1].get();
}

bool TSessionList::ExistsSessionHdl(int16_t Handle) {
  std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
  return GetSession(Handle) != nullptr;
}

bool TSessionList::ValidSessionHdl(int16_t Handle) {
  std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
  return ExistsSessionHdl(Handle) && FSessions[Handle - 1]->GetIsOpen();
}

int TSessionList::SlotCount() {
  std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
  return static_cast<int>(FSessions.size());
}

}  // namespace tdb
