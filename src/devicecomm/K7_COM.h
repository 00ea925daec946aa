#pragma once
// K7_COM: the server-side driver of one serial port (COM1-COM99) with a welding controller,
// or a network of controllers behind one interface, on it. It opens the port in one of seven
// protocol kinds, finds out which kind the device speaks, and reads and writes 256-byte
// blocks with that kind's framing:
//   1, 2  K7 AMP (1: answers fast)   legacy byte handshake, 38400 baud
//   3     K7 Booster                 legacy byte handshake, 38400 baud
//   4     network interface          tagged 265-byte frames, 115200 baud
//   5, 6  Rududori2 controller       telegrams, 9600 baud (6: can log live)
//   7     device behind the USB-serial adapter: 4-byte command, 257-byte block, 38400 baud
// Every operation leaves a ComResult byte in Result(). One object per port; block
// operations of several threads are serialised by the general lock.
#include "core/CExecutionLock.h"
#include "devicecomm/BlockAddress.h"
#include "devicecomm/ComProtocolKind.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/ParamImage.h"
#include "platform/SerialLine.h"

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

// Which USB-serial adapters count as "the adapter" whose ports start detection with kind 7:
// kernel driver names and/or USB "vid:pid" pairs (lower-case hex), matched in sysfs, and COM
// numbers named as adapter ports outright (a port server or a pty shows no USB device).
struct CUsbAdapterMatch {
  QStringList drivers;
  QStringList vidPids;
  QList<unsigned> comNumbers;
  QString sysfsRoot = QStringLiteral("/sys");  // tests point this at a fake tree
};

class K7_COM {
 public:
  static constexpr int kBufferSize = 269;

  explicit K7_COM(unsigned comNumber);
  virtual ~K7_COM();
  K7_COM(const K7_COM&) = delete;
  K7_COM& operator=(const K7_COM&) = delete;

  // Device path of the port; by default the path the COM number maps to
  // (DefaultComDevicePath). The server sets the one its settings name.
  void SetDevicePath(const QString& path) { m_devicePath = path; }
  QString DevicePath() const;

  // Detects the device and returns its kind (1-7), or 0 when nothing answered (the port is
  // then closed again). Result() is 0 afterwards in every case.
  int InitCom(int requestedKind);
  // Closes the port (kept open while live logging runs, unless forced or stopped first).
  void CloseCom(bool stopLogging, bool force);

  // One 256-byte block. out/data may be null (a null write succeeds without a transfer).
  // direct matters for Rududori2 only: false lets running live logging answer from the image.
  bool ReadK7Block(BlockAddress address, std::uint8_t timeoutHigh, std::uint8_t* out, bool direct);
  // A kind-4 status block is not sent: its clock words are turned back to the station's
  // clock in the caller's block, hence the mutable data.
  bool WriteK7Block(BlockAddress address, std::uint8_t timeoutHigh, std::uint8_t* data,
                    bool direct);
  // Makes the bank of the address current on the device before a header or part block
  // (types 32-63) is accessed. address: low 32 bits of a BlockAddress, typeAndTimeout: high.
  bool SelectBlockBank(std::uint32_t address, std::uint32_t typeAndTimeout, std::uint8_t timeoutHigh);
  // Kind 3 only: the two state bytes of a K7 Booster; out (14 bytes, may be null) gets them,
  // four zero bytes and the FILETIME of the answer.
  bool GetK7State(BlockAddress address, std::uint8_t timeoutHigh, std::uint8_t* out);

  std::uint8_t Result() const { return m_result; }
  // Kinds 1-3: the longest quiet time after the last line activity that the last try of a
  // command waited for before it went out, in ms: 255 (settle or long pause), 5 (spacing after a completed
  // transfer) or 0 (none due).
  std::uint32_t LastCommandPauseMs() const { return m_lastCommandPauseMs; }
  int Kind() const { return m_kind; }
  int DeviceType() const { return m_deviceType; }
  unsigned ComNumber() const { return m_comNumber; }
  bool IsOpen() const { return m_line != nullptr; }
  int FirmwareVersion() const { return m_firmwareVersion; }
  std::int64_t ClockOffset() const { return m_clockOffset; }
  const ParamImage& Image() const { return m_image; }
  // The information block a kind-4 interface reported during detection (64 words).
  const std::array<std::uint8_t, 256>& NetworkInfo() const { return m_networkInfo; }

  static void SetUsbAdapterMatch(const CUsbAdapterMatch& match);
  // True when the device path belongs to a USB-serial adapter that the match names, or when
  // the match names the COM number (0: none) as an adapter port.
  static bool IsUsbAdapterPort(const QString& devicePath, unsigned comNumber = 0);

  // Rududori2 check classes of a received byte run (see ClassifyRududori2Frame).
  enum FrameClass { kNotATelegram = 0, kNeedMore = 1, kAnswerPart = 2, kAnswer = 3,
                    kPushedPart = 4, kPushed = 5 };
  static int ClassifyRududori2Frame(const std::uint8_t* bytes, int n, int firmwareCode);
  // Frame address of a tagged (kind-4) block: >= 0 the address (bit 15 set for a write),
  // -1 no frame (type 0: zeros on read, nothing to write), or -(ComResult) - 1000.
  static int MapTaggedAddress(BlockAddress address, unsigned currentBank);

 protected:
  bool OpenComPort();

  // Transfer frame.
  bool BeginTransfer(std::uint32_t timeoutMs);
  void EndTransfer();
  void StoreBlockInImage(const std::uint8_t* block, std::uint8_t typeByte);
  bool ReadBlockFromImage(std::uint8_t* out, std::uint8_t typeByte);

  // Line primitives.
  bool WaitForCts(std::uint32_t timeoutMs, bool state);
  bool WriteExact(int n);
  bool ReadExact(int n, std::uint32_t deadlineMs);

  // Legacy byte handshake (kinds 1-3).
  void PauseBeforeCommand();
  bool SendLegacyCommand(std::uint32_t address, std::uint32_t typeAndTimeout);
  bool SendByteHandshake();
  bool ReadHandshakeByte(int readConstantMs);
  bool ReadAnswerByte() { return ReadHandshakeByte(61); }
  bool LegacyRead(BlockAddress address, std::uint32_t deadlineMs, std::uint8_t* out);
  bool LegacyWrite(BlockAddress address, std::uint32_t deadlineMs, const std::uint8_t* data);
  bool LegacyState(BlockAddress address, std::uint8_t* out);

  // Tagged frames (kind 4).
  std::uint16_t BuildTaggedFrame(int frameAddress, const std::uint8_t* data);
  bool ExchangeTaggedFrame(const std::uint8_t* tx, int txLength, std::uint8_t* rx, int rxLength);
  bool TaggedSelfTest();
  bool TaggedRead(BlockAddress address, std::uint8_t* out);
  bool TaggedWrite(BlockAddress address, std::uint8_t* data);
  bool ReadTaggedBlock(int frameAddress);

  // Adapter protocol (kind 7).
  bool AdapterRead(BlockAddress address, std::uint32_t deadlineMs, std::uint8_t* out);
  bool AdapterWrite(BlockAddress address, std::uint32_t deadlineMs, const std::uint8_t* data);

  // Rududori2 (kinds 5, 6).
  bool SendRududori2Packet(std::uint8_t* request, int requestLength, std::uint8_t* answer,
                           int answerLength, std::uint32_t timeoutMs);
  bool ReceiveRududori2(std::uint8_t* answer, int answerLength, std::uint32_t timeoutMs,
                        const std::uint8_t* request = nullptr);
  bool Rududori2Logon();
  bool ReadStatusBlock(std::uint32_t timeoutMs);
  bool ReadBankBlock(int bank, int part, std::uint32_t timeoutMs);
  bool WriteBankBlock(int bank, int part, std::uint32_t timeoutMs, const std::uint8_t* data);
  bool Rududori2Read(BlockAddress address, std::uint32_t timeoutMs, std::uint32_t startTick,
                     std::uint8_t* out, bool direct);
  bool Rududori2Write(BlockAddress address, std::uint32_t timeoutMs, std::uint32_t startTick,
                      const std::uint8_t* data, bool direct);
  // While logging runs and a client request waited long for the general lock: waits in
  // 55 ms steps (releasing the lock) for the image to become usable. False: result set.
  bool WaitForLoggedImage(std::uint32_t timeoutMs, std::uint32_t startTick);

  // Live logging hooks; the live-logging code overrides them.
  virtual bool LoggingThreadRunning() const { return false; }
  // True when there was nothing to stop or the controller confirmed its log-off.
  virtual bool StopPro2Logging() { return true; }
  // The controller name in the bank-0 header changed (a new "n" record is due).
  virtual void DeviceNameChanged() {}
  // A complete pushed telegram while the controller is logged on.
  virtual void HandlePushedTelegram(const std::uint8_t* telegram, int length) {
    (void)telegram;
    (void)length;
  }

  void SetResult(ComResult r) { m_result = static_cast<std::uint8_t>(r); }
  void SetResult(int r) { m_result = static_cast<std::uint8_t>(r); }
  void ApplyReadTimeouts(int intervalMs, int totalConstantMs);

  // State (see the class comment). Time stamps are K7TickCount() milliseconds.
  bool m_detecting = false;
  CExecutionLock m_generalLock;
  std::uint32_t m_transferToken = 0;
  bool m_priorityRaised = false;
  int m_savedPolicy = 0;
  int m_savedPriority = 0;
  unsigned m_comNumber;
  QString m_devicePath;
  std::unique_ptr<k7::SerialLine> m_line;
  // Written by whichever thread runs an operation, also by one whose general lock timed out
  // while another transfer runs: atomic, so that such a collision is no data race.
  std::atomic<std::uint8_t> m_result{0};
  std::uint8_t m_hint = 0;
  int m_fill = 0;
  std::array<std::uint8_t, kBufferSize> m_buf{};
  std::uint32_t m_lastActivity = 0;
  std::uint32_t m_lastTransfer = 0;
  std::uint64_t m_lastBankAddress = 0;
  std::uint8_t m_lastBankTimeoutHigh = 0;
  std::uint32_t m_lastWrite = 0;
  int m_writeConstant = 0;
  int m_readConstant = 0;
  int m_readInterval = 0;
  int m_multiplier = 1;
  bool m_settlePending = false;
  std::uint32_t m_lastCommandPauseMs = 0;
  bool m_longPausePending = false;
  int m_kind = 0;
  int m_deviceType = 0;
  std::array<std::uint8_t, 256> m_networkInfo{};
  bool m_extraAck = false;
  CExecutionLock m_portLock;
  int m_firmwareVersion = 0;
  std::uint32_t m_lastPush = 0;
  std::uint32_t m_lastReceive = 0;
  bool m_otherAnswerSeen = false;  // an exchange got a complete answer that was not its own
  std::atomic<bool> m_loggedOn{false};
  std::atomic<bool> m_synchronising{false};
  std::int64_t m_clockOffset = 0;
  ParamImage m_image;
};
