/*
 * Passes records from the threads that queue them to one delivery thread through a bounded deque.
 * QueueRecord appends under m_lock and sets m_pending; DeliveryLoop wakes, takes one record at a
 * time and calls the owner with the lock released. StopDelivery must come before another
 * StartDelivery and before the owner goes.
 */
#include "devicecomm/CPro2RecordQueue.h"

#include "devicecomm/ImageLog.h"

#include <chrono>

using namespace std::chrono_literals;

CPro2RecordQueue::CPro2RecordQueue(std::size_t capacity) : m_capacity(capacity) {}

CPro2RecordQueue::~CPro2RecordQueue() { StopDelivery(); }

bool CPro2RecordQueue::QueueRecord(const Pro2LogMessage& record) {
  {
    CLockedCode hold(&m_lock, kQueueLockMs);
    if (hold.IsLocked() && m_records.size() < m_capacity) {
      m_records.push_back(record);
      // Released before the event is set, so the woken thread does not run into a lock still held
      // here.
      hold.Unlock();
      m_pending.Set();
      return true;
    }
  }
  // Only the first loss is logged; later ones just raise the counter.
  if (m_dropped.fetch_add(1) == 0) qCWarning(lcK7Images) << "live-log queue full, records dropped";
  return false;
}

bool CPro2RecordQueue::StartDelivery(CPro2LogOwner* owner, std::function<void()> noClient) {
  if (m_thread.Get()) return false;
  m_owner = owner;
  m_noClient = std::move(noClient);
  CThreadRef thread = StartThread([this](CWorkerThread& self) { return DeliveryLoop(self); },
                                  QStringLiteral("Pro2 delivery"));
  if (!thread) return false;
  thread->SetWakeUp([this] { m_pending.Set(); });
  m_thread.Set(std::move(thread));
  return true;
}

void CPro2RecordQueue::StopDelivery() {
  // Joined: the owner the thread delivers to may go right after this.
  WaitThreadEnd(m_thread, kStopThreadTimeoutMs);
  Clear();
}

std::size_t CPro2RecordQueue::Size() {
  CLockedCode hold(&m_lock, kQueueLockMs);
  return m_records.size();
}

void CPro2RecordQueue::Clear() {
  CLockedCode hold(&m_lock, kQueueLockMs);
  if (hold.IsLocked()) m_records.clear();
}

bool CPro2RecordQueue::TakeFirst(Pro2LogMessage* record) {
  CLockedCode hold(&m_lock, kQueueLockMs);
  if (!hold.IsLocked() || m_records.empty()) return false;
  *record = std::move(m_records.front());
  m_records.pop_front();
  return true;
}

unsigned CPro2RecordQueue::DeliveryLoop(CWorkerThread& self) {
  bool noClientReported = false;
  while (!self.StopRequested()) {
    // Queued records set m_pending; the 250 ms wait only bounds a missed wake-up.
    m_pending.WaitFor(250ms);
    Pro2LogMessage record;
    // Drains the queue, because several sets of an auto-reset event can merge into one wake-up.
    while (!self.StopRequested() && TakeFirst(&record)) {
      if (m_owner && !m_owner->SendPro2LogMessage(record) && !noClientReported) {
        noClientReported = true;
        if (m_noClient) m_noClient();
      }
    }
  }
  return 0;
}
