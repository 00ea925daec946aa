#pragma once
// CK7ToolClient: the one client end of the server protocol in a process. It owns the
// connection to the local server (the AF_UNIX socket in the runtime folder), a send queue with
// its send thread, a reply-reader thread, 256 request slots on which callers wait, and the
// table of servers this process holds.
//
// The process's current client is kept in an atomically swapped shared pointer: a caller takes
// GetGlobalClient() for the duration of one call and never caches it. When the connection
// breaks, ResetGlobalClient() puts a fresh client in its place; callers still holding the old
// one finish (their requests fail at once) and the old object is freed after the last of them.
#include "core/CExecutionLock.h"
#include "server/IpcPacket.h"
#include "server/NetSockets.h"
#include "server/Pro2LogSeam.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class CK7ToolClient {
 public:
  static constexpr int kSlotCount = 256;
  static constexpr int kMaxHeldServers = 200;
  static constexpr int64_t kAnyAnswerSize = -1;  // out size: take whatever comes
  static constexpr size_t kMaxQueuedBytes = 8u << 20;

  CK7ToolClient();
  ~CK7ToolClient();
  CK7ToolClient(const CK7ToolClient&) = delete;
  CK7ToolClient& operator=(const CK7ToolClient&) = delete;

  // Connects to the local server unless connected. True only when this call connected.
  bool ConnectPipe();
  bool IsConnected() const { return m_fd.load() >= 0; }
  // True when the local server this client is connected to runs as root, as the server's
  // account or as this process's account (SO_PEERCRED): only such a server gets a password.
  bool ServerIsTrusted() const;
  // The id the local server gave this process (0 while not connected).
  uint16_t ClientId() const { return m_clientId.load(); }

  // The request core. address 0 = the local server itself; otherwise the server at
  // (address, port), 0xFFFFFFFF being this PC's. outSize 0 sends without waiting (the result
  // is the payload given); kAnyAnswerSize takes any answer; otherwise only an answer of
  // exactly outSize bytes counts. No value on time-out, NO_DST or a wrong size.
  std::optional<QByteArray> Request(uint32_t address, uint16_t port, uint16_t packetId,
                                    const QByteArray& payload, int64_t outSize, uint32_t timeoutMs);
  std::optional<QByteArray> ServerRequest(uint16_t packetId, const QByteArray& payload,
                                          int64_t outSize, uint32_t timeoutMs);
  std::optional<QByteArray> RemoteCommand(uint32_t address, uint16_t port, const QByteArray& record,
                                          int64_t outSize, uint32_t timeoutMs);
  // As RemoteCommand, but only while this client holds that server.
  std::optional<QByteArray> HeldRemoteCommand(uint32_t address, uint16_t port,
                                              const QByteArray& record, int64_t outSize,
                                              uint32_t timeoutMs);
  static uint16_t PacketIdForCommand(const QByteArray& record);

  // Holding servers. The local server is held as address 0xFFFFFFFF.
  bool ConnectServer(uint32_t address, uint16_t* port, QByteArray* holderName);
  bool DisconnectServer(uint32_t address, uint16_t port);
  bool ForgetServer(uint32_t address, uint16_t port);
  // Gives back every hold of this process (the process ends): each held server is told at
  // once, and the call waits at most flushMs for the notices to leave the process.
  void ReleaseAllHolds(int flushMs);
  int FindServer(uint32_t address, uint16_t port) const;
  int HoldCount(uint32_t address, uint16_t port) const;

  // Requests to the local server.
  bool GetServerState(uint8_t state[kServerStateSize]);
  bool IsPro2LogOn();
  bool GetPro2LogNames(QByteArray* names);  // 12,776 bytes
  bool SetPro2Logging(bool on);
  bool ToggleLogJob(uint32_t index);
  bool SetAllLogJobs(bool on);
  bool GetServerInfo(const QByteArray& host, uint16_t port, ServerInfo* info, uint32_t timeoutMs);
  bool GetServerList(std::vector<ServerInfo>* servers);
  bool SendSecurityUpd();

  // Requests to a server's ports.
  bool GetServerComPorts(uint32_t address, uint16_t port, uint8_t flags[100]);
  bool Beep(uint32_t address, uint16_t port);
  bool IsPro2Logable(uint32_t address, uint16_t port, uint32_t com, QByteArray* name);
  int GetPro2LogEnabled(uint32_t address, uint16_t port, uint32_t com);

  // "computer\user", at most 127 characters.
  static QByteArray GetClientName();

  // Log handlers. The workers that feed them belong to this client (made on first use through
  // the installed log services) and move to the next client when this one is replaced.
  // Attaches a valid handler of the given type to the worker of its channel.
  IPro2LogWorker* AttachLogHandler(const std::shared_ptr<IPro2LogHandler>& handler, int type);
  // Detaches a valid handler of the given type, closing it when asked; false when it was not
  // attached.
  bool RemoveLogHandler(const IPro2LogHandler* handler, int type, bool close);
  // A new poll handler for (address, port, COM) with the Pro2PollOption bits, attached to its
  // worker; null when there are no log services or it could not be attached.
  std::shared_ptr<IPro2PollHandler> AddLogPollHandler(uint32_t address, uint16_t port,
                                                      uint32_t com, uint32_t options);
  bool RemoveLogPollHandler(const IPro2PollHandler* handler);
  // The worker map; null without log services.
  std::shared_ptr<IPro2LogWorkerMap> LogWorkers();
  // Deletes every worker (and so the handlers only they held). Called before the last
  // reference to a client is let go, so that no worker thread ends up freeing it.
  void ShutdownLogWorkers();

 private:
  friend void ResetGlobalClient(const CK7ToolClient* broken);
  struct Slot {
    uint32_t id = 0;  // 0 = free
    bool answered = false;
    IpcPacketHeader header;
    QByteArray payload;
    std::condition_variable wake;
  };
  struct HeldServer {
    uint32_t address = 0;  // 0 = free entry
    uint16_t port = 0;
    uint8_t holds = 0;
  };

  int AllocSlot();
  void ReleaseSlot(int index, uint32_t id);
  bool QueuePacket(const IpcPacketHeader& header, const QByteArray& payload);
  void ReplyLoop();
  void SendLoop();
  void Broken();
  void Dispatch(IpcPacket& packet);

  CExecutionLock m_sendLock;  // one request's slot allocation and queueing, taken with its time-out
  std::mutex m_connectLock;
  std::mutex m_slotLock;
  std::array<Slot, kSlotCount> m_slots;
  mutable std::mutex m_serverLock;
  std::array<HeldServer, kMaxHeldServers> m_held;

  std::atomic<int> m_fd{-1};
  std::unique_ptr<CPacketStreamReader> m_reader;
  std::atomic<uint16_t> m_clientId{0};  // set when the pipe connects, read from any thread
  std::atomic<bool> m_broken{false};
  std::atomic<bool> m_closing{false};
  std::thread m_replyThread;
  std::thread m_sendThread;

  std::mutex m_logMapLock;
  std::shared_ptr<IPro2LogWorkerMap> m_logMap;

  std::mutex m_queueLock;
  std::condition_variable m_queueWake;
  std::deque<QByteArray> m_queue;
  size_t m_frontOffset = 0;
  size_t m_queuedBytes = 0;
};

// The process's client: null when the process has none.
std::shared_ptr<CK7ToolClient> GetGlobalClient();
// Makes a client the global one unless one exists; returns the global client.
std::shared_ptr<CK7ToolClient> CreateGlobalClient();
// Replaces the global client by a fresh one. With `broken` given, only when that client is
// still the global one (so two threads that see the same break make one new client).
void ResetGlobalClient(const CK7ToolClient* broken = nullptr);
void DestroyGlobalClient();

// Process-wide receivers of what the server pushes to a client, set by the layers above.
// Live-log records that no log worker of the client took (COM, port (0 for this PC's
// server), server address (0xFFFFFFFF for this PC's server), payload): true when taken.
void SetLogMessageRouter(std::function<bool(uint16_t, uint16_t, uint32_t, QByteArray&)> router);
// Server log window entries (DELLOGLIST, LOGLISTMESSAGE, LOGLISTNAME).
void SetLogWindowSink(std::function<void(uint16_t packetId, const QByteArray&)> sink);
// The user rights were changed: reload them.
void SetSecurityReloadHandler(std::function<void()> handler);
// PACKET_ID_TERMINATE from the local server; the default ends the process with exit code 0.
void SetTerminateHandler(std::function<void()> handler);
// The client-side rights check of the switching requests (right 0x10); default grants.
void SetClientAccessCheck(std::function<bool(unsigned right)> check);
// Next request id of the process: 1 .. 0xFFFFFFEF, then 1 again.
uint32_t NextRequestId();
