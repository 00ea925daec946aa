#pragma once
// CNetSwitch: the core of the server process. It owns every connection of the server (the
// processes of this PC on the local socket, TCP connections to and from the servers of other
// PCs, the UDP announcements) and routes each packet by its destination address. Packets for
// the PC's own ports go to the server object through IServerObject; requests addressed to
// the server itself (id 0xFFFE) are answered here.
//
// Threads: the local-socket acceptor, the TCP listener, the UDP listener, three work-queue
// threads (server list, log list, log configuration), one connect thread per pending connect,
// the self-connection thread, and per connection a reader and a send thread.
#include "core/K7Thread.h"
#include "server/IpcPacket.h"
#include "server/NetHostFilter.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class CNetSwitch;

// The server object that executes commands for this PC's ports. The switch delivers to it, on
// one thread and in arrival order, every packet whose destination is a port of this PC and the
// control packets that concern it; it answers through CNetSwitch::FromServerObject.
class IServerObject {
 public:
  virtual ~IServerObject() = default;
  virtual void DeliverPacket(IpcPacket packet) = 0;
  // The client that holds the server (all zero when none) and its name.
  virtual SW_ADDR HolderAddress() const = 0;
  virtual QByteArray HolderName() const = 0;
};

// The server's log jobs as the switch reads and drives them. The default (no logging
// subsystem attached) has no jobs and logging switched off.
class ILogJobList {
 public:
  virtual ~ILogJobList() = default;
  virtual bool IsLoggingOn() const { return false; }
  virtual bool IsBusy() const { return false; }
  virtual bool StartLoggingAsync() { return false; }
  virtual bool StopLoggingAsync() { return false; }
  virtual int JobCount() const { return 0; }
  virtual QByteArray JobName(int /*index*/) const { return {}; }  // narrow
  virtual bool JobIncluded(int /*index*/) const { return false; }
  virtual bool SetJobIncluded(int /*index*/, bool /*on*/) { return false; }
  virtual void Save() {}
  virtual void Shutdown() {}
  // Job-list requests (0xA017-0xA043 other than the switching ones): true when *answer is
  // to be sent back. Runs on the log-configuration thread only.
  virtual bool HandleLogConfigRequest(const IpcPacket& /*request*/, QByteArray* /*answer*/) {
    return false;
  }
};

struct NetSwitchOptions {
  uint16_t port = 5551;         // TCP and UDP port ("Network"/"Port")
  uint32_t bindAddress = 0;     // wire form; 0 = every interface
  QString socketPath;           // empty: ServerSocketPath()
  bool enableTcp = true;
  bool enableUdp = true;
  // Connection timing in ms: a keep-alive after this much quiet, and the end of a connection
  // that received nothing for this long (the protocol's values; tests shorten them).
  int64_t keepAliveMs = 4900;
  int64_t silenceLimitMs = 15000;
  // Hosts that may talk to this server over TCP and UDP ("Network"/"AllowedHosts", see
  // CNetHostFilter); empty: every host (the server process passes its setting's default).
  QString allowedHosts;
};

// The setting the server process starts its switch with: "Network"/"Port", "ListenAddress"
// (one address of this PC, default every interface) and "AllowedHosts" (default "local").
NetSwitchOptions NetSwitchOptionsFromSettings(uint16_t port);

class CNetConnection;
class CPendingConnect;
class CDeviceLinks;

class CNetSwitch {
 public:
  static constexpr int kMaxGroupMembers = 200;
  // Places one party may hold, so that nobody fills a table for everyone: local processes
  // and sockets still in their handshake per uid (root and the server's own account are not
  // counted: they are the server), TCP connections per peer address, queued server-list
  // requests and waiting logons per uid.
  static constexpr int kMaxClientsPerUid = 32;
  static constexpr int kMaxHandshakesPerUid = 8;
  static constexpr int kMaxAcceptedPerAddress = 16;
  static constexpr int kMaxServerListRequestsPerUid = 2;
  static constexpr int kMaxServerListRequests = 32;
  static constexpr int kMaxLogonsPerUid = 2;

  explicit CNetSwitch(const NetSwitchOptions& options);
  ~CNetSwitch();
  CNetSwitch(const CNetSwitch&) = delete;
  CNetSwitch& operator=(const CNetSwitch&) = delete;

  // False when the local socket could not be created (another server runs, or no access).
  bool IsListening() const { return m_unixFd >= 0; }
  uint16_t Port() const { return m_options.port; }
  int64_t KeepAliveMs() const { return m_options.keepAliveMs; }
  int64_t SilenceLimitMs() const { return m_options.silenceLimitMs; }
  // The TCP port actually bound (differs from Port() only when Port() was 0).
  uint16_t BoundTcpPort() const { return m_boundTcpPort; }
  QString SocketPath() const { return m_socketPath; }

  // Seams for the layers above. Set them before clients connect.
  void SetServerObject(IServerObject* server);
  void SetLogJobList(ILogJobList* jobs);
  // Decides whether the peer uid may switch logging (right 0x10) or end all processes.
  void SetAccessCheck(std::function<bool(long uid, unsigned right)> check);
  // The process-wide server's own account holds every right on the socket (its log jobs and
  // automation objects connect as it); set by CreateNetSwitch, off for switches of tests.
  void SetOwnAccountActsForServer(bool on) { m_ownAccountActsForServer = on; }
  // Called for PACKET_ID_SECURITY_UPD before the notice goes on to every process.
  void SetSecurityReload(std::function<void()> reload);
  // Answers PACKET_ID_AUTOBACKUP_GET and _SET (`allowed`: the peer holds "Change log settings").
  // Without a handler these requests get no answer. May be set while clients are connected.
  using AutoBackupRequests = QByteArray (*)(uint16_t packetId, const QByteArray& payload, bool allowed);
  void SetAutoBackupRequests(AutoBackupRequests handler) { m_autoBackupRequests = handler; }

  // Sends a packet towards its destination.
  void Route(IpcPacket packet);
  // Delivers to the process of this PC whose id is in the destination word.
  bool SendToLocalClient(IpcPacket packet);
  // One packet to every process of this PC (destination 0 / 0xFFFFFFFF, slot 0).
  bool SendToAllClients(uint16_t packetId, const QByteArray& payload);
  bool BroadcastSecurityUpd() { return SendToAllClients(PACKET_ID_SECURITY_UPD, {}); }
  // A packet written by the server object (answers, log fan-out).
  void FromServerObject(IpcPacket packet);
  // Queues a log-list packet (log-window entries of the log workers).
  bool QueuePacket(IpcPacket packet);

  // The server list. Entry 0 is this server once a GETSERVERS ran.
  bool UpdateServerList(uint32_t address, uint16_t port, const ServerInfoBlock& block);
  void RefreshOwnServerEntry();
  std::vector<ServerInfo> ServerListCopy() const;
  ServerInfoBlock BuildServerInfo() const;
  QByteArray EncodeServerList() const;

  bool SendDatagram(uint32_t address, uint16_t port, const QByteArray& bytes);
  // The links with network units (UDP device frames).
  CDeviceLinks& DeviceLinks() { return *m_devices; }
  // A request of a network unit for this PC's ports.
  void DeliverToServerObject(IpcPacket packet) { ToSelf(std::move(packet)); }
  bool SendInfoDatagram(uint32_t address, uint16_t port, uint16_t packetId);

  // Counts for tests and the benchmark.
  int ClientCount() const;
  int OutgoingCount() const;
  int AcceptedCount() const;
  int QueuedServerListRequests() const;
  uint64_t RoutedPackets() const { return m_routed.load(); }
  uint64_t InfoAnswers() const { return m_infoAnswers.load(); }
  const CNetHostFilter& HostFilter() const { return *m_hostFilter; }

  // Used by connections.
  void OnConnectionEnded(const std::shared_ptr<CNetConnection>& c);
  void HandleFromClient(CNetConnection* c, IpcPacket packet);
  void HandleFromAccepted(CNetConnection* c, IpcPacket packet);
  void HandleFromOutgoing(CNetConnection* c, IpcPacket packet);
  void ThreadStarted();
  void ThreadEnded();

 private:
  struct Group {
    mutable std::shared_mutex lock;
    std::unordered_map<uint64_t, std::shared_ptr<CNetConnection>> map;
    std::vector<std::shared_ptr<CNetConnection>> order;  // insertion order
    std::shared_ptr<CNetConnection> Find(uint64_t key) const;
    bool Add(const std::shared_ptr<CNetConnection>& c, uint64_t key, size_t limit);
    bool Remove(const CNetConnection* c);
    std::vector<std::shared_ptr<CNetConnection>> All() const;
    size_t Size() const;
  };

  struct WorkItem {
    IpcPacket packet;
    bool counted = false;  // the requester's place in the queue's bound is to be given back
    long uid = -1;
  };
  struct WorkQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<WorkItem> items;
    std::thread thread;
  };
  // Places counted per key (uid or address) with an overall cap; all under one lock.
  struct PlaceCounter {
    std::mutex lock;
    std::unordered_map<long, int> perKey;
    int total = 0;
    bool Take(long key, int perKeyLimit, int totalLimit);
    void Give(long key);
  };

  void UnixAcceptLoop();
  // handshakeDone runs once the socket's handshake place is free again.
  void HandshakeAndServeClient(int fd, const std::function<void()>& handshakeDone);
  void TcpListenLoop();
  void UdpListenLoop();
  void SelfLoop();
  void WorkLoop(WorkQueue* q, void (CNetSwitch::*handler)(IpcPacket&));
  void ConnectPendingLoop(std::shared_ptr<CPendingConnect> p);

  void HandleLocalRequest(CNetConnection* c, IpcPacket& packet);
  void HandleGetInfo(CNetConnection* c, IpcPacket& packet);
  void HandleServerListRequest(IpcPacket& packet);
  void HandleLogListPacket(IpcPacket& packet);
  void HandleLogConfigPacket(IpcPacket& packet);
  void ToSelf(IpcPacket packet);
  void DefaultServerObject(IpcPacket& packet);
  void SplitLogMessage(IpcPacket& packet, bool fromOtherPc);
  void Enqueue(WorkQueue* q, IpcPacket packet);
  void EnqueueCounted(WorkQueue* q, IpcPacket packet, long uid);
  bool IsServerAccount(long uid) const;
  void AnswerInfoRequest(uint16_t port);
  uint16_t NextClientId();
  bool IsLogConfigFree() const;
  uint64_t ClientKey(uint16_t id) const { return uint64_t(id) << 32; }
  static uint64_t PeerKey(uint16_t port, uint32_t address) {
    return (uint64_t(uint32_t(port) << 16) << 32) | address;
  }
  bool AllowedRight(long uid, unsigned right) const;

 public:
  // The one server-side rights check of a request from a local process: true when the peer's
  // own uid (SO_PEERCRED) or the account its connection has logged on as holds the right
  // (AccessRight bits of core/CProgramSecurity.h). Every guarded request is checked here.
  bool AllowedFor(const CNetConnection* c, unsigned right) const;

 private:

  NetSwitchOptions m_options;
  QString m_socketPath;
  uint16_t m_boundTcpPort = 0;
  std::atomic<bool> m_stopping{false};

  int m_unixFd = -1;
  int m_tcpFd = -1;
  int m_udpFd = -1;
  std::thread m_unixThread, m_tcpThread, m_udpThread, m_selfThread;

  Group m_outgoing, m_accepted, m_clients;
  std::mutex m_pendingLock;  // guards m_pending and orders a connect's queued packets
  std::unordered_map<uint64_t, std::shared_ptr<CPendingConnect>> m_pending;
  std::atomic<int> m_handshakes{0};
  PlaceCounter m_handshakePlaces, m_serverListPlaces, m_logonPlaces;
  std::unique_ptr<const CNetHostFilter> m_hostFilter;
  std::mutex m_infoLock;  // the rate of answers to GETINFO datagrams
  int64_t m_infoWindow = 0;
  std::vector<uint16_t> m_infoAnswered;  // ports answered in the current window
  std::atomic<uint64_t> m_infoAnswers{0};
  std::atomic<uint64_t> m_rightsGeneration{0};  // counts reloads of the rights table
  std::atomic<bool> m_ownAccountActsForServer{false};

  mutable std::mutex m_serverListLock;
  std::vector<ServerInfo> m_serverList;

  WorkQueue m_selfQueue, m_serverListQueue, m_logListQueue, m_logConfigQueue;

  std::atomic<IServerObject*> m_server{nullptr};
  ILogJobList m_noJobs;
  std::atomic<ILogJobList*> m_jobs{&m_noJobs};
  std::function<bool(long, unsigned)> m_accessCheck;
  std::function<void()> m_securityReload;
  std::atomic<AutoBackupRequests> m_autoBackupRequests{nullptr};

  mutable std::mutex m_logCfgLock;
  SW_ADDR m_logCfgOwner;
  std::vector<uint16_t> m_logWindowSubscribers;  // log-list thread only

  std::mutex m_idLock;
  uint16_t m_lastClientId = 0;

  std::mutex m_threadsLock;
  std::condition_variable m_threadsDone;
  int m_liveThreads = 0;  // connection threads and senders that have not ended yet
  // Connection readers, handshakes, connects and logons; counted in m_liveThreads as well.
  CThreadGroup m_connectionThreads;
  bool StartConnectionThread(std::function<void()> fn);

  std::atomic<uint64_t> m_routed{0};
  std::unique_ptr<CDeviceLinks> m_devices;
};

// The process-wide switch of the server process.
CNetSwitch* GetNetSwitch();
// Creates the global switch unless one exists; false when it could not listen locally.
bool CreateNetSwitch(const NetSwitchOptions& options);
bool CreateNetSwitch(uint16_t port);
void DestroyNetSwitch();
// Queues a log-list packet on the global switch; false without a switch.
bool PostToNetSwitch(uint16_t packetId, const QByteArray& payload);
bool PostLogListMessage(const QByteArray& entry52);
bool PostLogListName(const QByteArray& info40);
bool PostDelLogList(const QByteArray& key8);
// What a process that opens the server log window gets first: per log worker of this process
// its LOGLISTNAME and then its ring as LOGLISTMESSAGEs, oldest first (packet id, payload).
// Set by the logging layer; without it a new window starts empty.
void SetLogWindowBacklog(std::function<std::vector<std::pair<uint16_t, QByteArray>>()> backlog);
bool BroadcastSecurityUpd();
