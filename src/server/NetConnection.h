#pragma once
// One connection of the packet switch: a process of this PC on the local socket, or a TCP
// connection to or from the server of another PC. Sending never blocks the caller: a packet is
// written at once when the socket takes it, otherwise it waits in the connection's bounded
// queue for the send thread. So a process that stops reading never holds up the others; when
// its queue overflows it is disconnected.
#include "server/IpcPacket.h"
#include "server/NetSockets.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

class CNetSwitch;

class CNetConnection {
 public:
  enum class Kind { kClient, kAccepted, kOutgoing };
  // Packets beyond this many queued bytes end the connection (a peer that does not read).
  static constexpr size_t kMaxQueuedBytes = 8u << 20;

  CNetConnection(CNetSwitch* sw, Kind kind, int fd);
  ~CNetConnection();
  CNetConnection(const CNetConnection&) = delete;
  CNetConnection& operator=(const CNetConnection&) = delete;

  // Builders: a local process (after its CONNECTPIPE), and the two TCP directions.
  void InitLocalClient(uint16_t clientId, long peerUid);
  bool InitSocketAddresses();  // TCP: local and peer address from the socket

  Kind GetKind() const { return m_kind; }
  int Fd() const { return m_fd; }
  uint16_t ClientId() const { return m_local.Id(); }
  long PeerUidValue() const { return m_peerUid; }
  // The account this process has logged on as through the server (PAM), -1 when none. Its
  // rights count for this connection only, beside those of the peer's own uid.
  long LogonUid() const { return m_logonUid.load(); }
  void SetLogonUid(long uid) { m_logonUid = uid; }
  // The switch's rights answers for this connection, valid for one rights-table generation
  // and logon account.
  bool CachedRight(uint64_t generation, long logon, unsigned right, bool* granted) const {
    std::lock_guard l(m_rightsLock);
    if (generation != m_rightsGeneration || logon != m_rightsLogon || (m_rightsChecked & right) != right)
      return false;
    *granted = (m_rightsGranted & right) == right;
    return true;
  }
  void CacheRight(uint64_t generation, long logon, unsigned right, bool granted) const {
    std::lock_guard l(m_rightsLock);
    if (generation != m_rightsGeneration || logon != m_rightsLogon) {
      m_rightsGeneration = generation;
      m_rightsLogon = logon;
      m_rightsChecked = m_rightsGranted = 0;
    }
    m_rightsChecked |= right;
    if (granted) m_rightsGranted |= right;
  }
  SW_ADDR Local() const { return m_local; }
  uint32_t PeerAddress() const { return m_peerAddress; }
  uint16_t PeerPort() const { return m_peerPort; }
  void SetPeer(uint32_t address, uint16_t port) {
    m_peerAddress = address;
    m_peerPort = port;
  }
  uint64_t Key() const { return m_key; }
  void SetKey(uint64_t key) { m_key = key; }

  // Queues one packet. TCP: an unstamped (or this-PC) source gets the connection's local
  // address and port. False when the connection is broken.
  bool Send(const IpcPacketHeader& header, const QByteArray& payload);
  bool Send(const IpcPacket& p) { return Send(p.header, p.payload); }
  // Writes already encoded bytes (used for the CONNECTPIPE answer before the send thread runs).
  bool SendEncoded(QByteArray bytes);

  // Reads the next packet. Keep-alives are consumed here; TCP sources are overwritten with the
  // peer's address and port; a client's source is always its own id on this PC. A keep-alive
  // restarts the wait of `timeoutMs` (-1: none) unless `keepAliveRestarts` is false; then the
  // time-out bounds the whole call.
  CPacketStreamReader::Status ReadPacket(IpcPacket* out, int timeoutMs, bool keepAliveRestarts = true);

  void StartSender();
  // Ends the connection: the reader wakes with "closed", the send thread stops.
  void Shutdown();
  void JoinSender();

  // Answers and subscriptions that a peer server may send back through an outgoing
  // connection: only what a local process asked for is delivered.
  void NoteRequest(const IpcPacketHeader& h, const QByteArray& payload);
  bool AcceptAnswer(const IpcPacketHeader& h);
  bool IsSubscribed(uint16_t clientId, uint16_t com) const;

  std::atomic<int64_t> m_lastReceive{0};
  std::atomic<int64_t> m_lastSend{0};

 private:
  void SendLoop();
  bool QueueBytes(QByteArray bytes);

  CNetSwitch* m_switch;
  Kind m_kind;
  int m_fd;
  SW_ADDR m_local;
  uint32_t m_peerAddress = 0;
  uint16_t m_peerPort = 0;
  uint64_t m_key = 0;
  long m_peerUid = -1;
  std::atomic<long> m_logonUid{-1};
  mutable std::mutex m_rightsLock;
  mutable uint64_t m_rightsGeneration = ~uint64_t(0);
  mutable long m_rightsLogon = -2;
  mutable unsigned m_rightsChecked = 0, m_rightsGranted = 0;
  CPacketStreamReader m_reader;

  std::mutex m_sendLock;
  std::condition_variable m_sendWake;
  std::deque<QByteArray> m_queue;  // encoded packets; the front one may be partly written
  size_t m_frontOffset = 0;
  size_t m_queuedBytes = 0;
  bool m_broken = false;
  std::atomic<bool> m_stop{false};
  std::thread m_sender;
  int64_t m_lastKeepAlive = 0;

  mutable std::mutex m_trackLock;
  struct Outstanding {
    uint16_t packetId;
    int64_t sentMs;
  };
  std::unordered_map<uint64_t, Outstanding> m_outstanding;  // (client id << 32 | slot)
  std::set<uint32_t> m_subscriptions;                       // client id << 16 | COM
  std::set<uint16_t> m_holdRequesters;                      // clients that asked for a hold
};
