/*
 * Keeps one worker for each channel that has handlers and finds it by the same 64-bit key when a
 * handler attaches or detaches and when a message comes in. Map changes are made under m_lock.
 * Workers to be deleted are first moved into a local or into m_retired, so that joining their
 * threads happens after the lock is released.
 */
#include "logging/CPro2LogWorkerMap.h"

CPro2LogWorkerMap::~CPro2LogWorkerMap() {
  std::map<uint64_t, std::unique_ptr<CPro2LogWorker>> workers;
  {
    std::lock_guard l(m_lock);
    workers.swap(m_workers);
  }
  workers.clear();
  DeleteRetired();
}

void CPro2LogWorkerMap::DeleteRetired() {
  std::vector<std::unique_ptr<CPro2LogWorker>> retired;
  {
    std::lock_guard l(m_lock);
    retired.swap(m_retired);
  }
  retired.clear();
}

IPro2LogWorker* CPro2LogWorkerMap::AttachHandler(const std::shared_ptr<IPro2LogHandler>& handler) {
  DeleteRetired();
  const auto h = std::dynamic_pointer_cast<CPro2LogHandler>(handler);
  if (!h || !h->IsValid()) return nullptr;
  const uint64_t key = CPro2LogWorker::MakeKey(h->ServerAddress(), h->ServerPort(), h->ComNumber());
  std::lock_guard l(m_lock);
  // A new key yields an empty slot that is filled under the same lock, so two handlers attaching
  // at once to one channel share one worker.
  auto& worker = m_workers[key];
  if (!worker)
    worker = std::make_unique<CPro2LogWorker>(h->ServerAddress(), h->ServerPort(), h->ComNumber(), m_timings);
  if (!worker->AddHandler(h)) return nullptr;
  return worker.get();
}

bool CPro2LogWorkerMap::DetachHandler(const IPro2LogHandler* handler, bool close) {
  const auto* h = dynamic_cast<const CPro2LogHandler*>(handler);
  if (!h) return false;
  const uint64_t key = CPro2LogWorker::MakeKey(h->ServerAddress(), h->ServerPort(), h->ComNumber());
  std::unique_ptr<CPro2LogWorker> idle;
  bool found = false;
  {
    std::lock_guard l(m_lock);
    const auto it = m_workers.find(key);
    if (it == m_workers.end()) return false;
    found = it->second->RemoveHandler(handler, close);
    if (!it->second->HasHandlers()) {
      idle = std::move(it->second);
      m_workers.erase(it);
    }
  }
  // The worker has left the map, so no message can be routed to it any more. reset() runs its
  // destructor, which waits for both threads, so it comes last and without m_lock.
  if (idle) {
    idle->RequestStop();
    idle->Unsubscribe();
    idle.reset();
  }
  DeleteRetired();
  return found;
}

// Once a worker with handlers is found, the caller's array is emptied, even if QueueMessage()
// refuses it. On the other false returns the message is left untouched.
bool CPro2LogWorkerMap::RouteMessage(uint16_t com, uint16_t port, uint32_t address, QByteArray& message) {
  const uint64_t key = CPro2LogWorker::MakeKey(address, port, com);
  CPro2LogWorker* idle = nullptr;
  {
    std::lock_guard l(m_lock);
    const auto it = m_workers.find(key);
    if (it == m_workers.end()) return false;
    if (it->second->HasHandlers()) return it->second->QueueMessage(std::exchange(message, {}));
    // Nobody listens any more: the worker goes and the server is told.
    idle = it->second.get();
    idle->RequestStop();
    m_retired.push_back(std::move(it->second));
    m_workers.erase(it);
  }
  idle->Unsubscribe();  // queued, not awaited: the reply reader is never held up
  return false;
}

// The two locks are taken one after the other, never together, so two maps moving into each other
// cannot deadlock. Workers for channels new to the target keep running with their handlers.
void CPro2LogWorkerMap::MoveTo(IPro2LogWorkerMap& other) {
  auto* to = dynamic_cast<CPro2LogWorkerMap*>(&other);
  if (!to || to == this) return;
  std::map<uint64_t, std::unique_ptr<CPro2LogWorker>> moving;
  {
    std::lock_guard l(m_lock);
    moving.swap(m_workers);
  }
  std::vector<std::unique_ptr<CPro2LogWorker>> merged;
  {
    std::lock_guard l(to->m_lock);
    for (auto& [key, worker] : moving) {
      auto& slot = to->m_workers[key];
      if (!slot) {
        slot = std::move(worker);
        continue;
      }
      // The other map serves the channel already: its worker takes the handlers.
      for (const auto& h : worker->TakeHandlers()) slot->AddHandler(h);
      merged.push_back(std::move(worker));
    }
  }
  merged.clear();
}

size_t CPro2LogWorkerMap::WorkerCount() const {
  std::lock_guard l(m_lock);
  return m_workers.size();
}

// The pointer stays owned by the map and is good only while the worker remains in it.
CPro2LogWorker* CPro2LogWorkerMap::FindWorker(uint32_t address, uint16_t port, uint16_t com) const {
  std::lock_guard l(m_lock);
  const auto it = m_workers.find(CPro2LogWorker::MakeKey(address, port, com));
  return it == m_workers.end() ? nullptr : it->second.get();
}

void CPro2LogWorkerMap::ForEachWorker(const std::function<void(CPro2LogWorker&)>& fn) const {
  std::lock_guard l(m_lock);
  for (const auto& [key, worker] : m_workers) fn(*worker);
}
