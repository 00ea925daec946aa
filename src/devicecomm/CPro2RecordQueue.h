#pragma once
// The live-log record queue of one port and the thread that delivers it. The live-logging
// thread produces records; the delivery thread hands them, in order and outside the queue
// lock, to the port's owner, so reception never waits for the clients' connections.
#include "core/CExecutionLock.h"
#include "core/CSyncEvent.h"
#include "core/K7Thread.h"
#include "devicecomm/Pro2LogMessage.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>

// The receiver of a port's live-log records: the port worker of the server, which sends each
// record to every subscribed client.
class CPro2LogOwner {
 public:
  virtual ~CPro2LogOwner() = default;
  // Sends one record. False when no client is registered any more (logging then ends).
  virtual bool SendPro2LogMessage(const Pro2LogMessage& record) = 0;
};

class CPro2RecordQueue {
 public:
  // At 9600 baud a controller pushes at most about 80 telegrams a second: 4096 records are
  // close to a minute of backlog and at most about 1 MB.
  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr std::uint32_t kQueueLockMs = 2500;

  explicit CPro2RecordQueue(std::size_t capacity = kDefaultCapacity);
  ~CPro2RecordQueue();  // stops the delivery and frees what is still queued
  CPro2RecordQueue(const CPro2RecordQueue&) = delete;
  CPro2RecordQueue& operator=(const CPro2RecordQueue&) = delete;

  // Appends the record. False, and the record is dropped, when the queue is full or its lock
  // is not had within kQueueLockMs.
  bool QueueRecord(const Pro2LogMessage& record);

  // Starts the delivery thread (true when it runs). noClient is called on that thread, once,
  // when the owner reports that nobody listens any more.
  bool StartDelivery(CPro2LogOwner* owner, std::function<void()> noClient);
  // Stops the delivery thread (cooperatively; joined, a slow end is logged) and frees the records
  // that were not delivered.
  void StopDelivery();
  bool IsDelivering() const { return m_thread.Get() != nullptr; }

  std::size_t Size();
  std::uint64_t Dropped() const { return m_dropped.load(); }
  void Clear();

 private:
  unsigned DeliveryLoop(CWorkerThread& self);
  bool TakeFirst(Pro2LogMessage* record);

  const std::size_t m_capacity;
  CExecutionLock m_lock;  // guards m_records
  std::deque<Pro2LogMessage> m_records;
  CSyncEvent m_pending{false, false};  // auto reset: records were queued
  CThreadHolder m_thread;
  CPro2LogOwner* m_owner = nullptr;
  std::function<void()> m_noClient;
  std::atomic<std::uint64_t> m_dropped{0};
};
