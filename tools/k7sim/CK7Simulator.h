#pragma once
// A simulated controller on the far end of a serial line. It speaks the device side of one
// protocol kind:
//   1  K7 AMP that answers fast (second acknowledge after a write)   legacy byte handshake
//   2  K7 AMP                                                        legacy byte handshake
//   3  K7 Booster                                                    legacy byte handshake
//   4  network interface with the memory of 16 stations              tagged 265-byte frames
//   5  Rududori2 controller                                          telegrams
//   6  Rududori2 controller that can log live                        telegrams
//   7  device behind the USB-serial adapter                          4-byte command, 257 bytes
// The legacy kinds need modem lines, so they run on the in-process test line only.
// The simulator paces its output at the line's speed (a pty has none), counts what it
// received and can be told to misbehave (CK7SimFaults).
#include "k7sim/CK7SimDevice.h"
#include "platform/SerialLine.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace k7sim {

// Misbehaviour. Counts say for how many requests a fault holds; -1 means for all of them.
struct CK7SimFaults {
  int noAnswer = 0;         // requests that get no answer at all ("fail the first attempt": 1)
  int badSum = 0;           // answers sent with a wrong check sum
  int noise = 0;            // answers preceded by noiseBytes bytes of line noise
  int noiseBytes = 3;
  int refusal = 0;          // refusal code: legacy command answer, "PRS2" error code, adapter
  int refusalCount = 0;     //   acknowledge (anything but 6); for how many commands
  int wakeFirst = 0;        // legacy: first wake-up byte instead of 6 (31: battery low)
  int delayMs = 0;          // pause before every answer
  int slowByteMicros = 0;   // extra time between answer bytes
  bool silent = false;      // never send anything
  int badSecondAck = 0;     // fast AMP: writes whose second acknowledge is not 6
  int forcedSum = -1;       // legacy: sum byte sent after every block instead of the sum
  QString ignore;           // requests with this description get no answer ("PRI2 2")
};

struct CK7SimConfig {
  int kind = 5;
  int baud = 0;              // pacing speed; 0 the kind's own speed, -1 no pacing
  bool loggingCapable = true;  // kinds 5/6: what "PRI2" 2 reports (kind 6 forces it on)
  int programs = 1;            // 1, or 16: status byte 150 bit 1 and banks 64-127 (CK7SimDevice)
  bool pattern = false;        // byte patterns instead of a controller in use (stress tests)
  bool paceRequests = false;   // answers wait for the request's own wire time too (benchmarks)
  // Kind 4: bit s set = station s (node s / 2, channel s % 2) is attached; the frames of an
  // absent station get no answer.
  std::uint16_t stations = 0xFFFF;
};

struct CK7SimRecord {
  std::int64_t atMs;   // steady-clock milliseconds since the simulator started
  QByteArray bytes;    // one complete request as received
  QString what;        // short description ("PRE2 bank 0 type 24")
};

class CK7Simulator {
 public:
  explicit CK7Simulator(CK7SimConfig config);
  ~CK7Simulator();
  CK7Simulator(const CK7Simulator&) = delete;
  CK7Simulator& operator=(const CK7Simulator&) = delete;

  // Configures the line for the kind and starts answering on a thread of its own.
  bool Start(std::unique_ptr<k7::SerialLine> line);
  void Stop();

  const CK7SimConfig& Config() const { return m_config; }

  // The device memory; callers hold the lock while they look or change (Locked()).
  std::unique_lock<std::mutex> Locked() { return std::unique_lock<std::mutex>(m_mutex); }
  CK7SimDevice& Device() { return m_device; }
  // The whole memory now (CK7SimDevice::Memory), taken under the lock.
  QByteArray Memory();
  // Kind 4: the block behind a frame address (7631 is the interface's information block).
  Block& Frame(int address);

  void SetFaults(const CK7SimFaults& faults);
  CK7SimFaults Faults();

  // The controller's key switch: closed sets bit 0 of status byte 0 in every status read.
  void SetKeylockClosed(bool closed);
  bool KeylockClosed();

  // K7 Booster: the next answers to a state command (block type 64), kind byte and sub-code,
  // in order; without queued states it answers 0x11, 0x22 (nothing to report).
  void QueueState(std::uint8_t kind, std::uint8_t subCode);

  // Telegram sent unasked before the next answer (a Rududori2 controller pushes these).
  void QueuePush(const QByteArray& telegram);
  // Rududori2: whether the PC is logged on for live logging ("PRL2" ON until "PRL2LOGOF").
  bool LoggedOn() const { return m_loggedOn; }
  // Rududori2: while logged on, telegrams taken from source are pushed back to back whenever
  // no request is waiting, which is the controller's full rate at the line's speed. source
  // runs on the simulator's thread; an empty result pushes nothing that time.
  void SetPushSource(std::function<QByteArray()> source);

  // What came in, one record per request; the callback (if any) is called on the
  // simulator's thread for each record as it arrives.
  std::vector<CK7SimRecord> Received();
  int RequestCount();
  int BadFrames();
  void OnReceived(std::function<void(const CK7SimRecord&)> callback);

  // Kind 4: the station whose memory a frame address belongs to, or -1 (the interface's own).
  static int StationOfFrame(int frame);

  // Helpers shared by the personalities (and by tests that build frames of their own).
  static std::uint16_t Sum16(const std::uint8_t* p, int n);
  static std::uint8_t Sum8(const std::uint8_t* p, int n);

 private:
  void Run();
  void RunStream();
  void RunLegacy();
  // Handles the bytes gathered in m_rx; returns when more are needed.
  void ParseTagged();
  void ParseRududori2();
  void ParseAdapter();
  bool HandleRududori2(const std::uint8_t* frame, int n);

  void Record(const QByteArray& bytes, const QString& what);
  // Sends an answer at line speed, honouring delay, noise, bad-sum and silence faults.
  // sumAt: offset of the sum's low byte to spoil (-1 none); sum16 tells its width.
  void Answer(QByteArray bytes, int sumAt, bool sum16);
  void SendPaced(const QByteArray& bytes);
  bool TakeFault(int& counter);
  bool TakeRefusal(int* code);
  void NoteReceived(int n);
  std::int64_t NowMs() const;

  // Legacy handshake helpers.
  void LegacyQueueAnswer();
  void LegacyCommandDone();

  CK7SimConfig m_config;
  std::unique_ptr<k7::SerialLine> m_line;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_loggedOn{false};

  std::mutex m_mutex;  // guards everything below
  CK7SimDevice m_device;
  std::map<int, Block> m_frames;
  CK7SimFaults m_faults;
  std::deque<QByteArray> m_pushes;
  std::deque<std::pair<std::uint8_t, std::uint8_t>> m_states;
  std::vector<CK7SimRecord> m_received;
  int m_badFrames = 0;
  std::function<void(const CK7SimRecord&)> m_callback;
  std::function<QByteArray()> m_pushSource;

  // Thread-only state.
  QByteArray m_rx;
  double m_byteMicros = 0;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_rxWireEnd;
  std::chrono::steady_clock::time_point m_txWireEnd;
  // Adapter: a write command waits for its 257 bytes.
  int m_adapterWriteType = -1;

  // Legacy handshake state.
  enum class LegacyState { Idle, Waking, Command, Sending, WriteData };
  LegacyState m_legacy = LegacyState::Idle;
  std::deque<std::uint8_t> m_out;     // bytes sent one per DTR pulse
  QByteArray m_cmd;                   // command or write bytes received
  LegacyState m_afterSend = LegacyState::Idle;
  bool m_halfWake = false;            // fast AMP: the next wake-up's 6 was already sent
  std::chrono::steady_clock::time_point m_halfWakeAt;
};

}  // namespace k7sim
