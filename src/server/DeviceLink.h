#pragma once
// Device links: the switch's connections with network units over UDP. To the processes of this
// PC a unit looks like another server whose COM ports are 1-16; a link turns their packets into
// device frames and the unit's frames back into packets, mirrors the unit's ports for the live
// log (CDevicePortMirror), and answers the units' discovery requests.
//
// A link this server opened carries requests of local processes; a link a unit opened carries
// the unit's requests for this PC's ports. Inbound links are accepted only from units that are
// configured (setting "Network"/"Units", or AllowUnit), that answered a discovery request of
// this server, or that this server opened a link to. Configured units have places of their
// own: however many units are discovered, they are never crowded out. A discovery answer
// counts only when it comes from the port this server's discovery went to, within
// kDiscoveryAnswerWindowMs of it; an unasked one admits nobody.
//
// Threads: the UDP listener hands datagrams to HandleDeviceDatagram; each link runs one thread
// that converts, delivers, (re)sends and keeps the link alive. Route is called by any thread.
#include "server/DeviceLinkProtocol.h"
#include "server/DevicePortMirror.h"
#include "server/IpcPacket.h"

#include <QByteArray>
#include <QByteArrayView>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class CNetSwitch;
class CDeviceLinks;

struct DeviceLinkOptions {
  DeviceLinkTiming timing;
  int64_t imageTimeoutMs = 10000;  // an image read without an answer this long starts again
  int64_t openTimeoutMs = 4000;    // an outgoing link must be up within this
};

class CDeviceLink : public IDeviceMirrorHost {
 public:
  static constexpr size_t kMaxQueuedPackets = 256;

  CDeviceLink(CDeviceLinks* owner, CNetSwitch* sw, bool opener, uint32_t peerAddress,
              uint16_t peerPort, const DeviceLinkOptions& options);
  ~CDeviceLink() override;

  // This side opens: queues the open-link request. The unit opens: the link is up at once and
  // queues the open-link answer.
  void InitDeviceOutgoing();
  void InitDeviceInbound(const QByteArray& openRequest);
  void Start();
  // Ends the thread; a link that is up tells the unit with a close frame.
  void Stop(bool sendClose);
  // A checked frame for this link (UDP listener thread).
  void DeliverDeviceFrame(QByteArray frame);
  // A packet for the unit; false when the link ended or its queue is full.
  bool Send(const IpcPacket& packet);
  // Waits until the link is up or the deadline passes.
  bool WaitUp(int64_t deadlineMs);

  bool IsUp() const { return m_up.load(); }
  bool IsOpener() const { return m_opener; }
  bool HasEnded() const { return m_ended.load(); }
  uint64_t Key() const;
  uint32_t PeerAddress() const { return m_peerAddress; }
  uint16_t PeerPort() const { return m_peerPort; }
  // Counts for tests.
  uint64_t Transmissions() const { return m_transmissions.load(); }

  // IDeviceMirrorHost
  bool QueueMirrorFrame(QByteArray frame) override;
  bool SendRecordTo(uint16_t client, int com, const Pro2LogMessage& record) override;
  QString CachePath(int com) const override;
  QByteArray HolderName() const override;

 private:
  void Run();
  void Transmit(int64_t now);
  void HandleFrame(const QByteArray& frame, int64_t now);
  void HandleAnswer(const QByteArray& frame, int64_t now);
  void HandleRequest(const QByteArray& frame, int64_t now);
  void PacketToDeviceFrame(const IpcPacket& packet, int64_t now);
  void PacketToRequestFrame(const IpcPacket& packet, int64_t now);
  void PacketToAnswerFrame(const IpcPacket& packet, int64_t now);
  void AnswerLocal(const IpcPacket& request, const QByteArray& payload, uint16_t packetId = 0);
  SW_ADDR UnitAddress(uint16_t id) const;

  CDeviceLinks* m_owner;
  CNetSwitch* m_switch;
  const bool m_opener;
  const uint32_t m_peerAddress;
  const uint16_t m_peerPort;
  DeviceLinkOptions m_options;
  uint32_t m_localAddress = 0;
  uint16_t m_localPort = 0;

  std::mutex m_lock;  // the receive lock: protocol state, queues, the mirror
  std::condition_variable m_wake;
  CDeviceLinkProtocol m_protocol;
  CDevicePortMirror m_mirror;
  std::mutex m_queueLock;  // only m_sendQueue: Send may run on the link's own thread
  std::deque<IpcPacket> m_sendQueue;
  bool m_kick = false;  // under m_lock: work arrived
  std::deque<QByteArray> m_pushes;  // live-log pushes, handled on the link thread
  bool m_stop = false;
  bool m_sendClose = false;
  std::atomic<bool> m_up{false};
  std::atomic<bool> m_ended{false};
  std::condition_variable m_upWake;
  std::thread m_thread;
  int64_t m_lastReceive;
  int64_t m_lastSend;
  int64_t m_lastAlive;  // the last op 10 keep-alive
  std::atomic<uint64_t> m_transmissions{0};
};

class CDeviceLinks {
 public:
  static constexpr size_t kMaxLinks = 200;
  static constexpr size_t kMaxKnownUnits = 1024;
  static constexpr int kDiscoveryAnswersPerSecond = 50;
  static constexpr int64_t kDiscoveryAnswerWindowMs = 2000;

  explicit CDeviceLinks(CNetSwitch* sw);
  ~CDeviceLinks();

  // Ends every link (up links send their close frame) and joins their threads.
  void Shutdown();
  void SetOptions(const DeviceLinkOptions& options);
  DeviceLinkOptions Options() const;
  // Units that may open links to this server (besides the ones that answered a discovery).
  void AllowUnit(uint32_t address, uint16_t port);

  // Every UDP datagram that is not an info datagram.
  void HandleDeviceDatagram(uint32_t address, uint16_t port, QByteArrayView bytes);
  // A pending connect tries a device link beside TCP: the link sends its open request at once.
  std::shared_ptr<CDeviceLink> BeginOpen(uint32_t address, uint16_t port);
  // The connect is decided: an up link joins the outgoing links and takes the packets that
  // waited; otherwise it is dropped. True when the link was kept.
  bool FinishOpen(const std::shared_ptr<CDeviceLink>& link, bool keep, std::deque<IpcPacket>* waiting);
  // A packet for a unit this server opened a link to (keyed as the switch keys peers); false
  // when there is no such link.
  bool RouteOutgoing(uint64_t key, const IpcPacket& packet);
  // An answer of this server for a unit that opened a link.
  bool RouteInbound(uint64_t key, const IpcPacket& packet);
  // The 5-byte discovery request to every unit on the port. `forThisServer`: the answers that
  // come within kDiscoveryAnswerWindowMs from that port are taken (server list, known units).
  void BroadcastDiscovery(uint16_t port, bool forThisServer = true);

  // Used by links.
  void OnLinkEnded(CDeviceLink* link);
  void NoteDiscovered(uint32_t address, uint16_t port);
  QByteArray DiscoveryAnswer(uint8_t slot, bool request) const;

  int LinkCount() const;
  uint64_t DroppedDatagrams() const { return m_dropped.load(); }
  uint64_t HandledDatagrams() const { return m_handled.load(); }
  static uint64_t KeyOf(uint32_t address, uint16_t port) {
    return (uint64_t(uint32_t(port) << 16) << 32) | address;
  }

 private:
  void Reap();
  void LoadConfiguredUnits();
  bool AnswerDiscovery(uint32_t address, uint16_t port, const uint8_t* f);

  CNetSwitch* m_switch;
  mutable std::mutex m_lock;
  DeviceLinkOptions m_options;
  std::map<uint64_t, std::shared_ptr<CDeviceLink>> m_outgoing, m_inbound, m_opening;
  std::vector<std::shared_ptr<CDeviceLink>> m_ended;
  std::set<uint64_t> m_configured;  // "Network"/"Units" and AllowUnit: no cap
  std::set<uint64_t> m_known;       // discovered or opened by this server: kMaxKnownUnits
  int64_t m_discoveryAskedAt = -1;  // the last discovery this server sent, and its port
  uint16_t m_discoveryPort = 0;
  int64_t m_discoveryWindow = 0;
  int m_discoveryAnswers = 0;
  std::atomic<uint64_t> m_dropped{0};
  std::atomic<uint64_t> m_handled{0};
  std::atomic<bool> m_configLoaded{false};
};
