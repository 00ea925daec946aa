#pragma once
// A fake network unit for the tests: a box with up to 16 serial ports on the network that
// speaks device frames over UDP. Behind each port sits a simulated controller (k7sim's device
// memory). The unit answers the link a server opens (open, acknowledgements, keep-alive, hold,
// port list, port commands, block reads and writes, live-log subscriptions), answers discovery,
// pushes live-log frames until they are acknowledged, and can open a link itself.
//
// It shares no code with the switch: the frame rules are written here again from the frame
// format, so that a fault on one side shows against the other.
//
// Faults under the test's control, drawn from a seeded generator: loss of incoming and outgoing
// datagrams, duplicated and reordered outgoing datagrams.
#include "k7sim/CK7SimDevice.h"

#include <QByteArray>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace k7unit {

struct CK7UnitFaults {
  double lossIn = 0;      // probability that a received datagram is ignored
  double lossOut = 0;     // probability that a datagram the unit sends is lost
  double duplicate = 0;   // ... is sent twice
  double reorder = 0;     // ... is held back and sent after the next one
  std::uint32_t seed = 1;
};

struct CK7UnitConfig {
  QByteArray name = "K7Unit";
  std::uint16_t version = 2351;     // "2.3.5.1"
  std::uint16_t presentPorts = 0xFFFF;
  std::uint8_t protocolKind = 6;    // what INIT_COM finds on a port
  bool sixteenBanks = false;        // controllers with the program banks 64-127
  int resendMs = 300;
  int maxSends = 10;
  bool grantHold = true;
  bool answerLinkDiscovery = true;  // false: discovery requests on the link wait for the test
  QByteArray controllerName = "SIM CONTROLLER";
  std::uint16_t firmwareCode = 130;   // ADDPRO2LOG answer, u16
  std::uint32_t firmwareVersion = 7;  // ADDPRO2LOG answer, u32
};

// What the unit saw, for the tests.
struct CK7UnitCounts {
  int openRequests = 0;
  int closes = 0;            // close frames received
  int acks = 0;              // acknowledgement frames received
  int keepAlives = 0;        // op 10 received
  int duplicates = 0;        // sequenced requests received again after they were handled
  int blockReads = 0;        // block reads executed (each request once)
  int blockWrites = 0;
  int discoveryAnswers = 0;  // sent
  int badFrames = 0;
  int pushAcks = 0;
  std::array<int, 256> ops{};  // requests handled, by op code
};

class CK7Unit {
 public:
  explicit CK7Unit(CK7UnitConfig config = {});
  ~CK7Unit();
  CK7Unit(const CK7Unit&) = delete;
  CK7Unit& operator=(const CK7Unit&) = delete;

  // Binds a UDP socket on the loopback address given and a port the system picks. The default
  // 127.0.0.2 keeps the unit apart from a server on 127.0.0.1. False when it cannot.
  // port 0: one the system picks (a unit that stands in for one on the protocol's port
  // binds the server's port on its own address).
  bool Start(const char* address = "127.0.0.2", std::uint16_t port = 0);
  void Stop();
  std::uint16_t Port() const { return m_port; }
  std::uint32_t Address() const { return m_address; }  // wire order
  static std::uint32_t WireAddress(const char* dotted);

  void SetFaults(const CK7UnitFaults& faults);
  // The controller behind port p (0..15); lock with Locked() while the unit runs.
  k7sim::CK7SimDevice& Device(int port) { return *m_devices[size_t(port)]; }
  std::unique_lock<std::mutex> Locked() { return std::unique_lock<std::mutex>(m_lock); }

  // Pushes live-log sub-records (each led by its length byte) on port p; resent until the
  // server acknowledges them. False when nobody subscribed to the port.
  bool Push(int port, const QByteArray& subRecords);
  int PendingPushes();
  // Sends the unit's close frame to the server of the current link.
  void CloseLink();
  // The unit opens a link to a server, and sends requests on it (the unit as opener).
  void OpenLinkTo(std::uint32_t address, std::uint16_t port);
  bool LinkUp();
  // Queues a request frame (op and fields from byte 3 on, checksum byte included in the size)
  // on the unit's own link; its answers are collected.
  void SendRequest(QByteArray frame);
  std::vector<QByteArray> Answers();
  // A discovery request to address:port (broadcast asks for broadcast answers).
  void SendDiscovery(std::uint32_t address, std::uint16_t port, bool broadcastAnswer);
  std::vector<QByteArray> DiscoveryAnswers();
  // Slots of the discovery requests received on the link (each slot once).
  std::vector<int> LinkDiscoverySlots();
  // One discovery answer on the link, paired with the given slot.
  void SendLinkDiscoveryAnswer(int slot);
  // Raw bytes to a server, as a hostile peer would send them.
  void SendRaw(std::uint32_t address, std::uint16_t port, const QByteArray& bytes);

  CK7UnitCounts Counts();
  // Block reads in the order executed: (port, bank byte, type).
  std::vector<std::array<int, 3>> ReadLog();
  bool Logging(int port);
  // Waits (up to timeoutMs) until pred holds; pred runs under the unit's lock.
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs);

  static std::uint8_t Checksum(const std::uint8_t* p, std::size_t n);
  // One live-log sub-record: its length byte, the kind letter ('F', 'L', 'M'), the bytes.
  static QByteArray SubRecord(char kind, std::initializer_list<std::uint8_t> bytes);

 private:
  struct Pending {
    QByteArray frame;
    std::int64_t lastSent = 0;
    int sends = 0;
  };
  struct PushState {
    bool logging = false;
    std::uint8_t sequence = 0;
    std::deque<QByteArray> queue;  // pushes not yet acknowledged, oldest first
    std::int64_t lastSent = 0;
  };

  void Run();
  void OnDatagram(std::uint32_t address, std::uint16_t port, QByteArray d);
  void HandleRequest(const QByteArray& f);
  void HandleAnswer(const QByteArray& f);
  QByteArray Execute(const QByteArray& f);
  void QueueFrame(QByteArray frame);  // sequenced answers and requests of the unit
  void SendFrame(QByteArray frame);   // sets the acknowledgement, seals, sends
  void SendTo(std::uint32_t address, std::uint16_t port, const QByteArray& bytes);
  void Emit(std::uint32_t address, std::uint16_t port, const QByteArray& bytes);
  void Tick(std::int64_t now);
  QByteArray DiscoveryFrame(std::uint8_t slot);
  bool Chance(double p);

  CK7UnitConfig m_config;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::array<std::unique_ptr<k7sim::CK7SimDevice>, 16> m_devices;
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::uint32_t m_address = 0;
  std::vector<int> m_linkDiscoverySlots;
  std::thread m_thread;
  bool m_stop = false;

  CK7UnitFaults m_faults;
  std::mt19937 m_random{1};
  struct Held {
    std::uint32_t address;
    std::uint16_t port;
    QByteArray bytes;
  };
  std::vector<Held> m_held;

  // The link: the server's address and port; the unit answers (opener false) or asks.
  bool m_linkUp = false;
  bool m_opener = false;
  std::uint32_t m_peerAddress = 0;
  std::uint16_t m_peerPort = 0;
  std::uint8_t m_openSequence = 0xFF;
  std::uint8_t m_expected = 0;
  std::uint8_t m_nextSend = 0;
  std::uint8_t m_nextSlot = 1;
  std::deque<Pending> m_pending;
  std::map<std::uint8_t, QByteArray> m_ahead;
  std::array<PushState, 16> m_push;
  std::vector<QByteArray> m_answers;
  std::vector<QByteArray> m_discoveryAnswers;
  CK7UnitCounts m_counts;
  std::vector<std::array<int, 3>> m_readLog;
};

}  // namespace k7unit
