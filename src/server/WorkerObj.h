#pragma once
// CWorkerObj: executes, on the server, the requests for one packet id: one worker per COM port
// (0x0200 + COM number) and one for PACKET_ID_FILE (the port list and the beep). Each worker
// runs its requests one after the other on a thread of its own, so a slow serial transfer on
// one port never delays another port or the server's reader. A COM worker also owns the port's
// live logging: the sorted list of subscribed clients and the fan-out of every record.
//
// Every payload is checked against the exact size of its command before a field is read or
// written; a packet of the wrong size is dropped.
#include "devicecomm/CPro2RecordQueue.h"
#include "server/ComPortDriver.h"
#include "server/IpcPacket.h"
#include "server/RmteRecords.h"

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CK7ToolServer;


class CWorkerObj : public CPro2LogOwner {
 public:
  // Bounds the packets waiting for a busy port; a client that floods one port loses packets
  // (its requests time out) instead of growing the server without limit.
  static constexpr size_t kMaxQueuedPackets = 1024;

  CWorkerObj(uint16_t packetId, CK7ToolServer* server);
  ~CWorkerObj() override;  // ends the request thread (closing the port), frees the queue
  CWorkerObj(const CWorkerObj&) = delete;
  CWorkerObj& operator=(const CWorkerObj&) = delete;

  uint16_t PacketId() const { return m_packetId; }
  unsigned ComNumber() const { return m_packetId - PACKET_ID_COM; }
  bool IsComWorker() const { return m_packetId > PACKET_ID_COM && m_packetId <= PACKET_ID_COM_LAST; }

  // Hands a packet over; fromHolder says whether its sender held the server when it arrived.
  bool QueuePacket(IpcPacket packet, bool fromHolder);

  // Log subscribers, kept sorted by address, then by the first u32; no two equal.
  bool AddLogClient(const SW_ADDR& client);
  bool RemoveLogClient(const SW_ADDR& client);
  std::vector<SW_ADDR> LogClients() const;

  // CPro2LogOwner: one record to every subscriber in one fan-out packet.
  bool SendPro2LogMessage(const Pro2LogMessage& record) override;

  // State for the port list (any thread).
  bool PortOpen() const { return m_portOpen.load(); }
  bool PortLogging() const { return m_portLogging.load(); }

 private:
  struct Queued {
    IpcPacket packet;
    bool fromHolder = false;
  };
  void RequestLoop();
  void HandleCom(IpcPacket& packet, bool fromHolder);
  void HandleFile(IpcPacket& packet);
  void RefreshState();

  const uint16_t m_packetId;
  CK7ToolServer* const m_server;
  std::unique_ptr<IComPortDriver> m_port;  // request thread only (and the logging hooks)

  mutable std::mutex m_lock;  // guards the queue and the subscribers
  std::condition_variable m_wake;
  std::deque<Queued> m_queue;
  bool m_stop = false;
  std::vector<SW_ADDR> m_subscribers;

  std::atomic<bool> m_portOpen{false};
  std::atomic<bool> m_portLogging{false};
  std::thread m_thread;
};
