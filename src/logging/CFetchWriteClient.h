#pragma once
// CFetchWriteClient: reads a part number from a SIMATIC S5/S7 PLC with a FETCH frame and writes
// it back with a WRITE frame ("S5" header, 16 bytes, then data), over TCP, one connection per
// direction. Connections are made on demand and kept; a broken one is closed and reopened by
// the next operation, at most once per 5000 ms per direction unless the last operation of that
// direction succeeded.
//
// Every answer is read completely (header, then the data it must carry) within the caller's
// time-out; an operation that fails after its request was sent closes that direction's
// socket, so a late answer is never taken for the next request. Sends use MSG_NOSIGNAL: a PLC
// that resets its connection cannot end the process.
//
// One client is shared, with a reference count, by every log job with the same address and
// ports; the lock serialises FETCH, WRITE and destruction.
#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

// The job's PLC settings, 19 bytes packed as they travel in requests 0xA032/0xA033:
//  0 fetch switch, 1 u32 address (first octet in the most significant byte), 5 u16 FETCH port,
//  7 FETCH area 0..6, 8 FETCH data block, 9 u16 FETCH start, 11 u16 WRITE port, 13 WRITE area,
//  14 WRITE data block, 15 u16 WRITE start, 17 u16 byte count. Little-endian.
struct SpsSettings {
  static constexpr size_t kSize = 19;
  static constexpr uint8_t kMaxArea = 6;
  static constexpr uint16_t kMaxBytes = 2048;

  uint8_t fetchPartNumber = 0;
  uint32_t address = 0;
  uint16_t fetchPort = 0;
  uint8_t fetchArea = 0;
  uint8_t fetchDb = 1;
  uint16_t fetchStart = 0;
  uint16_t writePort = 0;
  uint8_t writeArea = 0;
  uint8_t writeDb = 1;
  uint16_t writeStart = 0;
  uint16_t byteCount = 1;

  std::array<uint8_t, kSize> Encode() const;
  static SpsSettings Decode(const uint8_t* p);
  // Areas within 0..6 and a byte count within 1..2048.
  bool IsValid() const;
  bool operator==(const SpsSettings&) const = default;
};

// The address of the settings (first octet most significant) as dotted text.
QString SpsAddressText(uint32_t address);

// The IPv4 address of a host text in network order as it travels (127.0.0.1 is 0x0100007F):
// dotted text directly, "255.255.255.255" the all-ones value, else the first address of a name
// lookup; "localhost" gives 127.0.0.1 when the lookup fails; all ones when nothing resolves.
// An empty text means this computer.
uint32_t ResolveHostAddress(const QString& host);

class CFetchWriteClient {
 public:
  enum Status : uint32_t {
    kOk = 0,
    kDisabled = 1,
    kStartupFailed = 2,
    kSocketFailed = 3,
    kConnectFailed = 4,
    kWaitFailed = 5,
    kNotConnected = 6,
    kSendFailed = 7,
    kReceiveFailed = 8,
    kInvalidPacket = 9,
  };
  static constexpr int kReconnectMs = 5000;
  static constexpr size_t kBufferSize = 2048;
  static constexpr int kTimedOutError = 110;  // ETIMEDOUT: the error of a time-out

  explicit CFetchWriteClient(const SpsSettings& settings);
  ~CFetchWriteClient();
  CFetchWriteClient(const CFetchWriteClient&) = delete;
  CFetchWriteClient& operator=(const CFetchWriteClient&) = delete;

  // The least time between two connect attempts of one direction (tests shorten it).
  void SetReconnectInterval(int ms) { m_reconnectMs = ms; }

  uint32_t Address() const { return m_address; }
  uint16_t FetchPort() const { return m_fetchPort; }
  uint16_t WritePort() const { return m_writePort; }

  // Reads the configured bytes into the 2048-byte buffer. The configured byte count on
  // success, -1 on failure (see GetStatus).
  int32_t Fetch(uint8_t* buffer, int timeoutMs, const SpsSettings& settings);
  // Writes the configured bytes of the buffer.
  bool Write(const uint8_t* buffer, int timeoutMs, const SpsSettings& settings);

  // Status code + error × 2^32 of the last step.
  uint64_t GetStatus() const;
  static QString StatusText(uint64_t status);

  // The shared count, changed by the job list.
  std::atomic<int> m_references{0};

 private:
  using Clock = std::chrono::steady_clock;
  enum Direction { kFetch = 0, kWrite = 1 };
  bool Connect(Direction d, Clock::time_point deadline, const SpsSettings& settings);
  void Disconnect(Direction d);
  void SetStatus(uint32_t code, int error = 0);
  // Sets a status with an error; errors that mean the connection is gone also close it.
  void Fail(Direction d, uint32_t code, int error);
  bool SendAll(Direction d, const uint8_t* data, size_t size, Clock::time_point deadline);
  bool ReceiveAll(Direction d, uint8_t* data, size_t size, Clock::time_point deadline);
  int32_t Exchange(Direction d, const QByteArray& request, uint8_t answerOp, uint8_t* data,
                   size_t dataBytes, Clock::time_point deadline, const SpsSettings& settings);

  std::timed_mutex m_lock;
  std::array<int, 2> m_fd{-1, -1};
  const uint32_t m_address;
  const uint16_t m_fetchPort;
  const uint16_t m_writePort;
  std::atomic<uint64_t> m_status{0};
  std::array<Clock::time_point, 2> m_lastConnect;
  std::atomic<int> m_reconnectMs{kReconnectMs};
};
