/*
 * Queues the log messages of one channel and hands them out on a delivery thread, first to the
 * attached handlers and then to a window handler that fills a ring of recent entries. The same
 * thread watches for silence: while nothing is being received it has a second thread renew the
 * subscription, and after a long gap it unsubscribes and reports the line as cut. Queue, handlers
 * and ring have their own locks. The ring lock is taken while the handler lock is held, so never
 * the other way round.
 */
#include "logging/CPro2LogWorker.h"

#include "devicecomm/Pro2LogMessage.h"
#include "logging/CPro2LogFileHandler.h"
#include "server/IpcPacket.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/RmteRecords.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(lcLogWorker, "logging.worker")

namespace {
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
}  // namespace

CPro2LogWorker::CPro2LogWorker(uint32_t address, uint16_t port, uint16_t com, CPro2LogWorkerTimings timings)
    : m_address(address), m_port(port), m_com(com), m_timings(timings), m_random(std::random_device{}()) {
  // Until the server tells, the device is nameless: kind 'n', zero name, firmware and serial.
  m_deviceInfo = QByteArray(kPro2DeviceInfoLength, 0);
  m_deviceInfo[0] = 'n';
  const uint64_t now = FileTimeNow();
  PutU64(reinterpret_cast<uint8_t*>(m_deviceInfo.data()) + 38, now);
  m_ring.assign(kRingSize * kRingEntrySize, 0);
  // Kept apart from m_handlers, so HasHandlers does not count it and TakeHandlers does not remove
  // it.
  m_wndHandler = std::make_shared<CPro2WndLogHandler>([this](const QByteArray& e) { AddRingEntry(e); });
  m_wndHandler->Init(address, port, com);
  // The threads start last, because they use the ring, the device info and the window handler from
  // their first moment.
  m_keepAliveThread = std::thread([this] { KeepAliveLoop(); });
  m_deliveryThread = std::thread([this] { DeliveryLoop(); });
}

CPro2LogWorker::~CPro2LogWorker() {
  RequestStop();
  // Both threads must have ended before the members they use go away. A join may have to wait for
  // a remote command under way.
  if (m_keepAliveThread.joinable()) m_keepAliveThread.join();
  if (m_deliveryThread.joinable()) m_deliveryThread.join();
  {
    std::lock_guard l(m_queueLock);
    m_queue.clear();
  }
  for (const auto& h : TakeHandlers())
    if (IsValidLogHandler(h.get())) h->Close();
  m_wndHandler->Close();
  // The same eight bytes that begin the channel info: com, port, address.
  QByteArray key(8, 0);
  auto* k = reinterpret_cast<uint8_t*>(key.data());
  PutU16(k, m_com);
  PutU16(k + 2, m_port);
  PutU32(k + 4, m_address);
  PostDelLogList(key);  // the server log window drops the channel's tab
}

void CPro2LogWorker::AddRingEntry(const QByteArray& entry) {
  {
    std::lock_guard l(m_ringLock);
    const size_t n = std::min<size_t>(size_t(entry.size()), kRingEntrySize);
    // The head is the slot to be written next and, once the ring has wrapped, also the oldest
    // entry. Longer entries are cut to the slot and shorter ones are padded with zeros.
    uint8_t* slot = m_ring.data() + m_ringHead * kRingEntrySize;
    std::memset(slot, 0, kRingEntrySize);
    std::memcpy(slot, entry.constData(), n);
    m_ringHead = (m_ringHead + 1) % kRingSize;
  }
  // Posted after the ring lock is released, so the receiver can read the ring without waiting on
  // this call. The entry goes out uncut.
  PostLogListMessage(entry);
}

std::vector<QByteArray> CPro2LogWorker::RingEntries() const {
  std::lock_guard l(m_ringLock);
  std::vector<QByteArray> out;
  // Eight leading zero bytes mark an unused slot, which is how the constructor fills the ring.
  auto empty = [&](size_t i) {
    const uint8_t* p = m_ring.data() + i * kRingEntrySize;
    return std::all_of(p, p + 8, [](uint8_t b) { return b == 0; });
  };
  // Not wrapped yet: the oldest is entry 0; wrapped: the one at the head.
  const size_t first = empty(m_ringHead) ? 0 : m_ringHead;
  for (size_t k = 0; k < kRingSize; ++k) {
    const size_t i = (first + k) % kRingSize;
    // Ends the walk at the head when it began at entry 0. In a wrapped ring it began at the head
    // and the count ends it.
    if (k > 0 && i == m_ringHead) break;
    if (empty(i)) continue;
    out.emplace_back(reinterpret_cast<const char*>(m_ring.data() + i * kRingEntrySize), qsizetype(kRingEntrySize));
  }
  return out;
}

QByteArray CPro2LogWorker::GetChannelInfo() const {
  QByteArray info(40, 0);
  auto* p = reinterpret_cast<uint8_t*>(info.data());
  PutU16(p, m_com);
  PutU16(p + 2, m_port);
  PutU32(p + 4, m_address);
  const QByteArray device = DeviceInfo();
  // Skips the kind byte and copies 31 bytes to positions 8 to 38, so the last byte stays zero.
  std::memcpy(p + 8, device.constData() + 1, 31);
  return info;
}

size_t CPro2LogWorker::QueueLength() const {
  std::lock_guard l(m_queueLock);
  return m_queue.size();
}

void CPro2LogWorker::CheckOverload(const QByteArray& m) {
  // Where each kind carries its FILETIME.
  qsizetype at = -1;
  switch (m.isEmpty() ? 0 : m[0]) {
    case 'a':
    case 'l': at = 5; break;
    case 'c':
    case 'm': at = 9; break;
    case 'n': at = 38; break;
    case 't': at = 259; break;
    default: return;
  }
  if (m.size() < at + 8) return;
  const uint64_t now = FileTimeNow();
  const uint64_t then = GetU64(m, at);
  // FILETIME counts 100 ns steps, so 10000 of them are a millisecond. A time ahead of this clock
  // counts as no delay.
  const int64_t delayMs = now > then ? int64_t((now - then) / 10000) : 0;
  const size_t waiting = QueueLength();
  // A message 2 seconds late with 500 waiting is no overload; one 12 seconds late is, as soon as
  // 11 are waiting.
  if (!((delayMs <= 10000 && waiting > 1024) || (delayMs > 10000 && waiting > 10))) return;
  CPro2LogHandler::Record r{};
  PutU64(r.data(), now);
  r[8] = CPro2WndLogHandler::kOverload;
  r[15] = uint8_t(m_com);
  m_overloads.fetch_add(1);
  // Goes to the ring alone; attached handlers do not see overload entries.
  AddRingEntry(MakeWndLogEntry(m_com, m_port, m_address, r, nullptr, uint32_t(waiting), uint32_t(delayMs)));
}

// Each flag is set under the lock its thread waits with, so a thread just about to sleep cannot
// miss the wake-up. Messages still queued are not delivered.
void CPro2LogWorker::RequestStop() {
  {
    std::lock_guard l(m_queueLock);
    m_stop = true;
  }
  m_deliveryWake.notify_all();
  {
    std::lock_guard l(m_keepAliveLock);
    m_keepAliveStop = true;
  }
  m_keepAliveWake.notify_all();
}

bool CPro2LogWorker::AddHandler(const std::shared_ptr<CPro2LogHandler>& handler) {
  if (!IsValidLogHandler(handler.get())) return false;
  std::lock_guard l(m_handlerLock);
  // Adding a handler twice succeeds without a second entry, so it gets each message once.
  if (std::find(m_handlers.begin(), m_handlers.end(), handler) != m_handlers.end()) return true;
  // A handler attached later learns at once whom it listens to.
  handler->HandleMessage(m_deviceInfo);
  // A file handler that cannot create its file tells the log window through this ring.
  if (auto* file = dynamic_cast<CPro2LogFileHandler*>(handler.get()))
    file->SetRingSink([this](const QByteArray& e) { AddRingEntry(e); });
  // Listed under the same lock as the greeting above, so no delivered message can reach the
  // handler before the device info.
  m_handlers.push_back(handler);
  return true;
}

bool CPro2LogWorker::RemoveHandler(const IPro2LogHandler* handler, bool close) {
  std::shared_ptr<CPro2LogHandler> found;
  {
    std::lock_guard l(m_handlerLock);
    const auto it = std::find_if(m_handlers.begin(), m_handlers.end(),
                                 [&](const auto& h) { return static_cast<const IPro2LogHandler*>(h.get()) == handler; });
    if (it == m_handlers.end()) return false;
    // This reference outlives the locked block, so the handler is alive for Close and, if this was
    // the last owner, is destroyed after the lock is released.
    found = *it;
    m_handlers.erase(it);
    // The sink captures this worker, and the handler may outlive its stay here.
    if (auto* file = dynamic_cast<CPro2LogFileHandler*>(found.get())) file->SetRingSink(nullptr);
    // Closed under the handler lock: no message is being handed to it meanwhile.
    if (close) found->Close();
  }
  return true;
}

bool CPro2LogWorker::HasHandlers() const {
  std::lock_guard l(m_handlerLock);
  return !m_handlers.empty();
}

std::vector<std::shared_ptr<CPro2LogHandler>> CPro2LogWorker::TakeHandlers() {
  std::lock_guard l(m_handlerLock);
  for (const auto& h : m_handlers)
    if (auto* file = dynamic_cast<CPro2LogFileHandler*>(h.get())) file->SetRingSink(nullptr);
  return std::exchange(m_handlers, {});
}

QByteArray CPro2LogWorker::DeviceInfo() const {
  std::lock_guard l(m_handlerLock);
  return m_deviceInfo;
}

// Returns false once a stop was requested; the message is then dropped.
bool CPro2LogWorker::QueueMessage(QByteArray message) {
  {
    std::lock_guard l(m_queueLock);
    if (m_stop) return false;
    m_queue.push_back(std::move(message));
  }
  m_deliveryWake.notify_one();
  return true;
}

QByteArray CPro2LogWorker::SubscriptionRecord(uint32_t command) const {
  QByteArray r(kPro2LogSubscribeSize, 0);
  PutU32(reinterpret_cast<uint8_t*>(r.data()), command);
  PutU32(reinterpret_cast<uint8_t*>(r.data()) + 4, m_com);
  return r;
}

// Does nothing without a client; the delivery loop asks again at the next interval.
void CPro2LogWorker::Subscribe() const {
  if (const auto client = GetGlobalClient())
    client->RemoteCommand(m_address, m_port, SubscriptionRecord(RMTE_CMD_ADDPRO2LOG), kPro2LogSubscribeSize,
                          kSubscribeTimeoutMs);
}

void CPro2LogWorker::Unsubscribe() const {
  if (const auto client = GetGlobalClient())
    client->RemoteCommand(m_address, m_port, SubscriptionRecord(RMTE_CMD_REMOVEPRO2LOG), 0, kUnsubscribeTimeoutMs);
}

void CPro2LogWorker::KeepAliveLoop() {
  std::unique_lock l(m_keepAliveLock);
  for (;;) {
    m_keepAliveWake.wait(l, [this] { return m_keepAliveDue || m_keepAliveStop; });
    if (m_keepAliveStop) return;
    // The lock is released during the remote command, so neither the delivery loop nor RequestStop
    // has to wait for it.
    l.unlock();
    Subscribe();
    l.lock();
    // Cleared only after the call, so requests made meanwhile are merged into the one just
    // finished.
    m_keepAliveDue = false;
  }
}

int CPro2LogWorker::RandomMs(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_random); }

void CPro2LogWorker::Deliver(const QByteArray& message) {
  // Held for the whole hand-out, so once RemoveHandler returns its handler gets no further
  // message.
  std::lock_guard l(m_handlerLock);
  std::erase_if(m_handlers, [](const auto& h) { return !IsValidLogHandler(h.get()); });
  const bool device = message.startsWith('n') && message.size() >= kPro2DeviceInfoLength;
  // Stored before the hand-out, so later handlers are greeted with it; anything beyond the fixed
  // length is cut off.
  if (device) m_deviceInfo = message.left(kPro2DeviceInfoLength);
  for (const auto& h : m_handlers) h->HandleMessage(message);
  m_wndHandler->HandleMessage(message);
  if (device) {
    QByteArray info(40, 0);
    auto* p = reinterpret_cast<uint8_t*>(info.data());
    PutU16(p, m_com);
    PutU16(p + 2, m_port);
    PutU32(p + 4, m_address);
    std::memcpy(p + 8, m_deviceInfo.constData() + 1, 31);
    PostLogListName(info);
  }
}

// Takes the same path as a received message but leaves the time of the last one alone, so it does
// not put off the cut.
void CPro2LogWorker::DeliverSilence(int32_t status) {
  Deliver(MakePro2StatusRecord(status, 0, FileTimeNow()));
}

void CPro2LogWorker::DeliveryLoop() {
  bool receiving = false;
  auto lastMessage = Clock::now();
  auto lastActivity = Clock::now();
  auto keepAliveDue = Clock::now();  // the first subscription at once
  auto overloadDue = Clock::now() + Ms(1000);
  for (;;) {
    if (!receiving && Clock::now() >= keepAliveDue) {
      {
        std::lock_guard k(m_keepAliveLock);
        m_keepAliveDue = true;
      }
      m_keepAliveWake.notify_one();
      // The random interval keeps several channels from subscribing in step.
      keepAliveDue = Clock::now() + Ms(RandomMs(m_timings.keepAliveMinMs, m_timings.keepAliveMaxMs));
    }
    QByteArray message;
    bool have = false;
    {
      std::unique_lock l(m_queueLock);
      // Returns after passMs even without a message, so that subscription and silence are checked
      // regularly.
      if (m_queue.empty()) m_deliveryWake.wait_for(l, Ms(m_timings.passMs), [this] { return m_stop || !m_queue.empty(); });
      if (m_stop) return;
      if (!m_queue.empty()) {
        message = std::move(m_queue.front());
        m_queue.pop_front();
        have = true;
      }
    }
    const auto now = Clock::now();
    if (have) {
      receiving = true;
      lastMessage = now;
      Deliver(message);
      m_delivered.fetch_add(1);
      if (message.startsWith('c') && message.size() >= 5 && GetU32(message, 1) == uint32_t(kPro2SyncFinished))
        overloadDue = Clock::now() + Ms(10000);  // the synchronisation's backlog is no overload
      if (Clock::now() >= overloadDue) CheckOverload(message);
      // Taken after delivery, so time spent in slow handlers does not count as silence.
      lastActivity = Clock::now();
      m_busyNs.fetch_add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(lastActivity - now).count()));
      continue;
    }
    if (now - lastActivity < Ms(m_timings.silenceMs)) continue;
    // With silenceMs 5000 and cutMs 12000, the reports at about 5 and 10 seconds say disturbed and
    // the one at 15 says cut. Cut is then repeated every 5 seconds until a message arrives.
    if (receiving && now - lastMessage > Ms(m_timings.cutMs)) {
      receiving = false;
      keepAliveDue = now + Ms(RandomMs(m_timings.resubscribeMinMs, m_timings.resubscribeMaxMs));
      qCDebug(lcLogWorker) << "COM" << m_com << "silent: unsubscribing";
      Unsubscribe();
    }
    // Read afresh because Unsubscribe runs on this thread and may have used up its timeout.
    lastActivity = Clock::now();
    // Still receiving: the line is disturbed; no longer: the communication was cut.
    DeliverSilence(receiving ? kPro2Disturbed : kPro2Cut);
  }
}
