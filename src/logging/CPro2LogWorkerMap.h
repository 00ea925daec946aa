#pragma once
// CPro2LogWorkerMap: the log workers of one client object, one per channel, keyed by
// (server address, port, COM). A worker lives while a handler is attached to it; the map
// owns its workers.
//
// Workers are deleted outside the map lock: deleting one joins its keep-alive thread, which
// may be waiting for an answer that only the client's reply reader can deliver, and that
// reader routes messages through this map. Workers found idle while routing (on the reply
// reader) are only asked to stop and are deleted by the next attach, detach or the map's end.
#include "logging/CPro2LogWorker.h"

#include <functional>
#include <map>

class CPro2LogWorkerMap final : public IPro2LogWorkerMap {
 public:
  explicit CPro2LogWorkerMap(CPro2LogWorkerTimings timings = {}) : m_timings(timings) {}
  ~CPro2LogWorkerMap() override;
  CPro2LogWorkerMap(const CPro2LogWorkerMap&) = delete;
  CPro2LogWorkerMap& operator=(const CPro2LogWorkerMap&) = delete;

  IPro2LogWorker* AttachHandler(const std::shared_ptr<IPro2LogHandler>& handler) override;
  bool DetachHandler(const IPro2LogHandler* handler, bool close) override;
  bool RouteMessage(uint16_t com, uint16_t port, uint32_t address, QByteArray& message) override;
  void MoveTo(IPro2LogWorkerMap& other) override;

  size_t WorkerCount() const;
  // Calls fn for every worker under the map's lock (fn must not attach or detach).
  void ForEachWorker(const std::function<void(CPro2LogWorker&)>& fn) const;
  CPro2LogWorker* FindWorker(uint32_t address, uint16_t port, uint16_t com) const;

 private:
  void DeleteRetired();

  const CPro2LogWorkerTimings m_timings;
  mutable std::mutex m_lock;
  std::map<uint64_t, std::unique_ptr<CPro2LogWorker>> m_workers;
  std::vector<std::unique_ptr<CPro2LogWorker>> m_retired;  // stopping, to be deleted
};
