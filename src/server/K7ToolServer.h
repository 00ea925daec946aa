#pragma once
// CK7ToolServer: the part of the server process that owns this PC's ports. The packet switch
// hands it, on one thread and in arrival order, every packet for a port of this PC (COM
// 0x0201-0x0263, FILE 0x0100) and the control packets of the hold. It decides which client
// holds the server, gives each packet id its own CWorkerObj (made on first use) and sends the
// answers back through the switch.
//
// The hold: at most one client holds the server; only the holder may open, close and write
// ports (the workers answer others with ComResult 20). A holder that sends nothing for
// 15,000 ms loses the hold as soon as a packet of another client arrives.
#include "server/ComPortDriver.h"
#include "server/ComPortList.h"
#include "server/K7ToolNet.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

class CWorkerObj;

// ConnectClientRecord (142 bytes): name[128], u32 kind at 128 (2 = a client that wants to
// hold), u32 address at 132 and u16 port at 136 by which the client reached the server (out),
// u32 granted at 138 (out).
constexpr uint32_t kConnectClientKindHold = 2;

class CK7ToolServer : public IServerObject {
 public:
  static constexpr int64_t kHoldSilenceMs = 15000;

  using AnswerSink = std::function<void(IpcPacket)>;
  using Clock = std::function<int64_t()>;  // milliseconds, monotonic

  explicit CK7ToolServer(AnswerSink sink);
  ~CK7ToolServer() override;
  CK7ToolServer(const CK7ToolServer&) = delete;
  CK7ToolServer& operator=(const CK7ToolServer&) = delete;

  // Seams; set before the first packet.
  void SetClock(Clock clock) { m_clock = std::move(clock); }
  void SetDriverFactory(ComPortDriverFactory factory) { m_factory = std::move(factory); }

  // IServerObject (called by the switch).
  void DeliverPacket(IpcPacket packet) override;
  SW_ADDR HolderAddress() const override;
  QByteArray HolderName() const override;

  // Answers leave through here (workers call it from their threads).
  void QueueAnswer(IpcPacket packet);
  // The request's header with the two addresses exchanged, and the payload.
  void Answer(const IpcPacketHeader& request, QByteArray payload);

  // Ends every worker (their ports close). Packets that arrive afterwards are dropped.
  void Close();

  // The port-list answer: the probe of every COM number, with the ports that a worker of
  // this server has open marked usable and those that log marked 0x04.
  ComPortFlags GetComPorts();

  int WorkerCount() const;
  std::unique_ptr<IComPortDriver> MakeDriver(unsigned com);

 private:
  bool IsHolderLocked(const SW_ADDR& src) const;
  void DropHoldLocked();
  void HandleConnectClient(IpcPacket& packet, bool fromHolder);
  void DispatchToWorker(IpcPacket packet, bool fromHolder);
  void BroadcastToWorkers(const IpcPacket& packet);
  void DeleteAllWorkers();
  int64_t Now() const;

  AnswerSink m_sink;
  Clock m_clock;
  ComPortDriverFactory m_factory;
  std::atomic<bool> m_closed{false};

  mutable std::mutex m_holderLock;  // guards the three holder fields
  SW_ADDR m_holder;                 // all zero: not held
  QByteArray m_holderName;
  int64_t m_holderLastMs = 0;

  mutable std::shared_mutex m_workerLock;  // guards the worker map
  std::unordered_map<uint16_t, std::unique_ptr<CWorkerObj>> m_workers;
  std::vector<uint16_t> m_workerOrder;  // creation order
};

// Attaches a server object to the process's packet switch (after CreateNetSwitch). Detaching
// closes it (its workers end), then runs destroySwitch, then frees the object.
bool AttachServerObject();
void DetachServerObject(const std::function<void()>& destroySwitch);
// The attached server object (null when none); for the service glue and tests.
CK7ToolServer* GetServerObject();
// The factory that newly attached server objects use (K7_COM through its adapter).
void SetDefaultDriverFactory(ComPortDriverFactory factory);
