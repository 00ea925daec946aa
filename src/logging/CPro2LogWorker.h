#pragma once
// CPro2LogWorker: the live log of one channel (one COM port of one server) in this process.
// It subscribes at the server that owns the port (RMTE_CMD_ADDPRO2LOG, each time its
// keep-alive is due), queues the messages that arrive and hands them, on its delivery thread,
// to every handler attached to it. When the data stop it tells its handlers (status 9 after
// 3 s of silence, status 6 and an unsubscription after about 6 s) and subscribes again 1-2 s
// later, then every 5-10 s until data flow again.
//
// Lock order: the map's lock, then the handler lock; the queue lock is taken alone.
#include "logging/CPro2LogHandler.h"
#include "logging/CPro2WndLogHandler.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

// The silence rules, in ms; tests shorten them.
struct CPro2LogWorkerTimings {
  int silenceMs = 3000;          // no message for this long: tell the handlers
  int cutMs = 3999;              // no message for longer: unsubscribe, status 6
  int resubscribeMinMs = 1000;   // first subscription after a cut, at random in [min, max]
  int resubscribeMaxMs = 1999;
  int keepAliveMinMs = 5000;     // later subscriptions while no data flow
  int keepAliveMaxMs = 9999;
  int passMs = 250;              // longest wait of the delivery thread per pass
};

class CPro2LogWorker final : public IPro2LogWorker {
 public:
  static constexpr int kSubscribeTimeoutMs = 5000;
  static constexpr int kUnsubscribeTimeoutMs = 10000;

  CPro2LogWorker(uint32_t address, uint16_t port, uint16_t com, CPro2LogWorkerTimings timings = {});
  // Stops both threads, then closes every handler still attached.
  ~CPro2LogWorker() override;
  CPro2LogWorker(const CPro2LogWorker&) = delete;
  CPro2LogWorker& operator=(const CPro2LogWorker&) = delete;

  // Key of a channel: server address in the high half, port << 16 | COM in the low half.
  static uint64_t MakeKey(uint32_t address, uint16_t port, uint16_t com) {
    return uint64_t(address) << 32 | uint32_t(port) << 16 | com;
  }
  uint64_t Key() const { return MakeKey(m_address, m_port, m_com); }

  uint32_t ServerAddress() const override { return m_address; }
  uint16_t ServerPort() const override { return m_port; }
  uint16_t ComNumber() const override { return m_com; }

  // Attaches a valid handler, first handing it the channel's last device information. True
  // when the handler is attached (now or before).
  bool AddHandler(const std::shared_ptr<CPro2LogHandler>& handler);
  // Detaches the handler, closing it when asked. True when it was attached.
  bool RemoveHandler(const IPro2LogHandler* handler, bool close);
  bool HasHandlers() const;
  std::vector<std::shared_ptr<CPro2LogHandler>> TakeHandlers();
  // Queues a message for delivery (taken over). False once the worker is stopping.
  bool QueueMessage(QByteArray message);
  // The last device information ('n', 46 bytes).
  QByteArray DeviceInfo() const;
  // The server log window's ring: the last kRingSize entries of 52 bytes. AddRingEntry stores
  // one and posts it to the window; RingEntries hands them out oldest first.
  static constexpr size_t kRingSize = 1024;
  static constexpr size_t kRingEntrySize = 52;
  void AddRingEntry(const QByteArray& entry);
  std::vector<QByteArray> RingEntries() const;
  // Pro2ChannelInfo (40 bytes): u16 COM, u16 port, u32 server address, device name (32).
  QByteArray GetChannelInfo() const;
  // Overload warnings (ring entries of type 242) written so far.
  uint32_t OverloadWarnings() const { return m_overloads.load(); }
  size_t QueueLength() const;
  // Time the delivery thread spent handing messages to handlers, in ns, and how many it handed.
  uint64_t BusyNs() const { return m_busyNs.load(); }
  uint64_t Delivered() const { return m_delivered.load(); }

  // Asks both threads to end without waiting for them.
  void RequestStop();
  // Sends RMTE_CMD_REMOVEPRO2LOG for the channel (not awaited).
  void Unsubscribe() const;

 private:
  void KeepAliveLoop();
  void DeliveryLoop();
  void Subscribe() const;
  void Deliver(const QByteArray& message);
  void DeliverSilence(int32_t status);
  void CheckOverload(const QByteArray& message);
  int RandomMs(int lo, int hi);
  QByteArray SubscriptionRecord(uint32_t command) const;

  const uint32_t m_address;
  const uint16_t m_port;
  const uint16_t m_com;
  const CPro2LogWorkerTimings m_timings;

  mutable std::mutex m_queueLock;
  std::condition_variable m_deliveryWake;
  std::deque<QByteArray> m_queue;
  bool m_stop = false;  // under m_queueLock

  std::mutex m_keepAliveLock;
  std::condition_variable m_keepAliveWake;
  bool m_keepAliveDue = false;  // under m_keepAliveLock
  bool m_keepAliveStop = false;

  mutable std::mutex m_handlerLock;
  std::vector<std::shared_ptr<CPro2LogHandler>> m_handlers;
  QByteArray m_deviceInfo;  // under m_handlerLock

  std::shared_ptr<CPro2WndLogHandler> m_wndHandler;  // fed after the attached handlers

  mutable std::mutex m_ringLock;
  std::vector<uint8_t> m_ring;  // kRingSize × kRingEntrySize
  size_t m_ringHead = 0;
  std::atomic<uint32_t> m_overloads{0};
  std::atomic<uint64_t> m_busyNs{0};
  std::atomic<uint64_t> m_delivered{0};

  std::mt19937 m_random;
  std::thread m_keepAliveThread;
  std::thread m_deliveryThread;
};
