#include "engine/session/TdbSession.h"

#include "engine/storage/TdbPageMan.h"

namespace tdb {

int16_t TTdbRemoteSession::Initialize(int16_t) {
  return -108;  // no server transport in this build
}

TSessionList& TSessionList::Instance() {
  // Sessions give their file systems back to the page manager when the table
  // dies at process end, so the page manager must be built first (and is then
  // destroyed last).
  TTdbPageManager::Instance();
  static TSessionList list;
  return list;
}

TSessionList::~TSessionList() {
  for (auto& s : FSessions)
    if (s) s->Uninitialize();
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
