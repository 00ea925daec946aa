/*
 * Packs and checks the PLC settings, resolves host names and carries out FETCH and WRITE as one
 * request and one answer over non-blocking sockets. Fetch and Write turn their time-out into a
 * deadline, take m_lock, build a frame and hand it to Exchange, which connects if needed and then
 * calls SendAll and ReceiveAll. The same deadline runs through these steps, so time spent waiting
 * for the lock is missing for the network. After construction the sockets and connect times change
 * under m_lock, while the status is atomic and can be read during an operation.
 */
#include "logging/CFetchWriteClient.h"

#include "core/ByteOrder.h"
#include "core/K7Utilities.h"

#include <QLoggingCategory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcPlc, "logging.plc")

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFrameHeader = 16;
constexpr uint8_t kOpWrite = 0x03, kOpWriteAnswer = 0x04, kOpFetch = 0x05, kOpFetchAnswer = 0x06;

// Never negative, because poll takes a negative time-out as "wait for ever". The cast cuts off
// fractions: with 0.9 ms left the result is 0 and poll only looks without waiting.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(std::min<int64_t>(left, 0x7FFFFFFF)) : 0;
}

// Organisation ids whose length field counts 16-bit words.
bool WordArea(uint8_t org) { return org == 1 || org == 6 || org == 7; }

// Waits for the events; 1 ready, 0 time-out, -1 error (errno).
int WaitFd(int fd, short events, Clock::time_point deadline) {
  // After a signal the loop waits again with the time then left, so interruptions cannot stretch
  // the deadline. A result of 1 can also mean POLLERR or POLLHUP; the socket call that follows
  // reports the actual error.
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return 1;
  }
}

QByteArray FrameHeader(uint8_t op, uint8_t area, uint8_t db, uint16_t start, uint16_t length) {
  QByteArray h(qsizetype(kFrameHeader), 0);
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  // The frame counts areas from 1, the settings from 0: areas 0, 5 and 6 become 1, 6 and 7, the
  // ones WordArea accepts.
  const uint8_t org = uint8_t(area + 1);
  const uint8_t fixed[8] = {'S', '5', 0x10, 0x01, 0x03, op, 0x03, 0x08};
  std::memcpy(p, fixed, 8);
  p[8] = org;
  // The data block number is sent for area 0 alone; the other areas carry 0 here whatever the
  // settings hold.
  p[9] = area == 0 ? db : 0;
  // Start and length go high byte first, unlike the packed settings: a start of 300 (0x012C) is
  // sent as 0x01, 0x2C.
  p[10] = uint8_t(start >> 8);
  p[11] = uint8_t(start);
  p[12] = uint8_t(length >> 8);
  p[13] = uint8_t(length);
  p[14] = 0xFF;
  p[15] = 0x02;
  return h;
}

}  // namespace

// ---- SpsSettings -----------------------------------------------------------------------------

std::array<uint8_t, SpsSettings::kSize> SpsSettings::Encode() const {
  // Written field by field, since the struct in memory has padding and the packed form has none.
  // Decode must use the same offsets.
  std::array<uint8_t, kSize> b{};
  b[0] = fetchPartNumber;
  PutU32(b.data() + 1, address);
  PutU16(b.data() + 5, fetchPort);
  b[7] = fetchArea;
  b[8] = fetchDb;
  PutU16(b.data() + 9, fetchStart);
  PutU16(b.data() + 11, writePort);
  b[13] = writeArea;
  b[14] = writeDb;
  PutU16(b.data() + 15, writeStart);
  PutU16(b.data() + 17, byteCount);
  return b;
}

// Reads 19 bytes without a length check, so the caller must provide them. The values are taken as
// they are; IsValid judges them afterwards.
SpsSettings SpsSettings::Decode(const uint8_t* p) {
  SpsSettings s;
  s.fetchPartNumber = p[0];
  s.address = GetU32(p + 1);
  s.fetchPort = GetU16(p + 5);
  s.fetchArea = p[7];
  s.fetchDb = p[8];
  s.fetchStart = GetU16(p + 9);
  s.writePort = GetU16(p + 11);
  s.writeArea = p[13];
  s.writeDb = p[14];
  s.writeStart = GetU16(p + 15);
  s.byteCount = GetU16(p + 17);
  return s;
}

// Fetch and Write test the area themselves and cap a large count, but a count of 0 is refused here
// alone.
bool SpsSettings::IsValid() const {
  return fetchArea <= kMaxArea && writeArea <= kMaxArea && byteCount >= 1 && byteCount <= kMaxBytes;
}

QString SpsAddressText(uint32_t a) {
  return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 0xFF).arg((a >> 8) & 0xFF).arg(a & 0xFF);
}

uint32_t ResolveHostAddress(const QString& hostText) {
  QByteArray host = hostText.trimmed().toUtf8();
  if (host.isEmpty()) host = GetLocalComputerName().toUtf8();
  in_addr a{};
  // Dotted text is tried first, so it never costs a name lookup.
  if (::inet_pton(AF_INET, host.constData(), &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.constData(), nullptr, &hints, &res) == 0 && res) {
    // The hints ask for AF_INET, which makes this cast valid. The value is copied out before the
    // list is freed.
    const uint32_t v = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return v;
  }
  if (host.compare("localhost", Qt::CaseInsensitive) == 0) return htonl(INADDR_LOOPBACK);
  return 0xFFFFFFFFu;
}

// ---- CFetchWriteClient -----------------------------------------------------------------------

CFetchWriteClient::CFetchWriteClient(const SpsSettings& s)
    : m_address(s.address), m_fetchPort(s.fetchPort), m_writePort(s.writePort) {
  m_lastConnect = {Clock::time_point{}, Clock::time_point{}};  // the first connect may follow at once
}

CFetchWriteClient::~CFetchWriteClient() {
  std::lock_guard l(m_lock);
  Disconnect(kFetch);
  Disconnect(kWrite);
}

uint64_t CFetchWriteClient::GetStatus() const { return m_status.load(); }

// Code and error share one 64-bit store, so a reader without the lock never sees the code of one
// step with the error of another. Code 4 with error 110 becomes 0x6E00000004.
void CFetchWriteClient::SetStatus(uint32_t code, int error) { m_status = uint64_t(code) | uint64_t(uint32_t(error)) << 32; }

void CFetchWriteClient::Fail(Direction d, uint32_t code, int error) {
  // An error of 0 comes from a wait that ran out, as WaitFd leaves no errno then.
  SetStatus(code, error == 0 ? kTimedOutError : error);
  // Whatever the PLC still sends on this connection belongs to the failed request.
  Disconnect(d);
}

void CFetchWriteClient::Disconnect(Direction d) {
  if (m_fd[d] < 0) return;
  ::shutdown(m_fd[d], SHUT_RDWR);
  ::close(m_fd[d]);
  // The -1 makes a second call do nothing and tells Exchange to connect anew.
  m_fd[d] = -1;
}

QString CFetchWriteClient::StatusText(uint64_t status) {
  const uint32_t code = uint32_t(status);
  const int error = int(status >> 32);
  QString text = LoadResString(22000 + code);
  const bool withError = code == kStartupFailed || code == kSocketFailed || code == kConnectFailed ||
                         code == kWaitFailed || code == kSendFailed || code == kReceiveFailed;
  if (withError && error != 0) text += FormatErrorText(error);
  return text;
}

// Called when the direction has no socket. Address and ports come from the constructor; the
// settings passed in supply just the switch, which blocks new connections for WRITE as well as
// FETCH. m_fd is set only on success.
bool CFetchWriteClient::Connect(Direction d, Clock::time_point deadline, const SpsSettings& settings) {
  if (!settings.fetchPartNumber) {
    SetStatus(kDisabled);
    return false;
  }
  const auto now = Clock::now();
  // With 5000 ms set and a try at 0 ms, a call at 3000 ms fails at once. The status then has error
  // 0, so StatusText adds no error text.
  if (now - m_lastConnect[d] < std::chrono::milliseconds(m_reconnectMs.load())) {
    SetStatus(kConnectFailed);  // a new try within 5000 ms of the last one
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetStatus(kSocketFailed, errno);
    return false;
  }
  // Noted before the outcome is known, so a failed connect starts the interval too. A failing
  // socket() has returned earlier and does not.
  m_lastConnect[d] = now;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(d == kFetch ? m_fetchPort : m_writePort);
  to.sin_addr.s_addr = htonl(m_address);  // the settings keep the first octet most significant
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    // errno is read before close, which may overwrite it.
    SetStatus(kConnectFailed, errno);
    ::close(fd);
    return false;
  }
  // A non-blocking connect has ended when the socket turns writable, whether it worked or not;
  // SO_ERROR below tells which.
  const int r = WaitFd(fd, POLLOUT, deadline);
  int error = r == 0 ? kTimedOutError : r < 0 ? errno : 0;
  if (r > 0) {
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  }
  if (error != 0) {
    SetStatus(kConnectFailed, error);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return false;
  }
  // Without this the kernel may hold back a small frame until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  m_fd[d] = fd;
  SetStatus(kOk);
  return true;
}

bool CFetchWriteClient::SendAll(Direction d, const uint8_t* data, size_t size, Clock::time_point deadline) {
  // send may take just a part, so the loop goes on behind the bytes already accepted until the
  // deadline.
  size_t done = 0;
  while (done < size) {
    const int r = WaitFd(m_fd[d], POLLOUT, deadline);
    if (r <= 0) {
      Fail(d, kWaitFailed, r < 0 ? errno : 0);
      return false;
    }
    const ssize_t n = ::send(m_fd[d], data + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      Fail(d, kSendFailed, errno);
      return false;
    }
    done += size_t(n);
  }
  return true;
}

bool CFetchWriteClient::ReceiveAll(Direction d, uint8_t* data, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    const int r = WaitFd(m_fd[d], POLLIN, deadline);
    if (r <= 0) {
      // No (complete) answer in time.
      Fail(d, kSendFailed, r < 0 ? errno : 0);
      return false;
    }
    const ssize_t n = ::recv(m_fd[d], data + done, size - done, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      Fail(d, kReceiveFailed, errno);
      return false;
    }
    if (n == 0) {  // the PLC closed the connection inside the answer
      Fail(d, kReceiveFailed, ECONNRESET);
      return false;
    }
    done += size_t(n);
  }
  return true;
}

int32_t CFetchWriteClient::Exchange(Direction d, const QByteArray& request, uint8_t answerOp, uint8_t* data,
                                    size_t dataBytes, Clock::time_point deadline, const SpsSettings& settings) {
  // A second attempt follows only when the first used a kept connection, which the PLC may have
  // closed meanwhile. By then the socket is closed, so the second runs on a fresh connection and
  // its failure is final.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = m_fd[d] >= 0;
    if (reused) {
      // Anything readable on an idle connection (an end, a reset, stray bytes) makes it unusable.
      pollfd p{m_fd[d], POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) {
        Disconnect(d);
        reused = false;
      }
    }
    if (m_fd[d] < 0 && !Connect(d, deadline, settings)) return -1;
    if (!SendAll(d, reinterpret_cast<const uint8_t*>(request.constData()), size_t(request.size()), deadline)) {
      if (reused && MsLeft(deadline) > 0) continue;  // the PLC dropped the idle connection
      return -1;
    }
    uint8_t head[kFrameHeader];
    if (!ReceiveAll(d, head, kFrameHeader, deadline)) {
      // A close or reset before the complete header is retried, a time-out is not. The request
      // goes out again unchanged, so it must bear being carried out twice.
      if (reused && uint32_t(m_status.load()) == kReceiveFailed && MsLeft(deadline) > 0) continue;
      return -1;
    }
    // The first 11 of the 16 bytes must match. Byte 8 is the error byte, so an answer with a
    // non-zero one ends here too; the last five are not looked at.
    const uint8_t expect[11] = {'S', '5', 0x10, 0x01, 0x03, answerOp, 0x0F, 0x03, 0x00, 0xFF, 0x07};
    if (std::memcmp(head, expect, sizeof expect) != 0) {
      qCWarning(lcPlc) << "invalid answer header, error byte" << head[8];
      SetStatus(kInvalidPacket);
      Disconnect(d);
      return -1;
    }
    if (dataBytes > 0 && !ReceiveAll(d, data, dataBytes, deadline)) return -1;
    SetStatus(kOk);
    // After a success the next connect of this direction may follow at once.
    m_lastConnect[d] = Clock::time_point{};  // long ago
    return 0;
  }
  return -1;
}

int32_t CFetchWriteClient::Fetch(uint8_t* buffer, int timeoutMs, const SpsSettings& s) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  std::unique_lock l(m_lock, std::defer_lock);
  // When the lock is not free in time, the status is left as the other operation set it.
  if (!l.try_lock_until(deadline)) return -1;
  if (s.fetchArea > SpsSettings::kMaxArea) {
    SetStatus(kSendFailed, EINVAL);
    return -1;
  }
  const uint16_t count = std::min<uint16_t>(s.byteCount, SpsSettings::kMaxBytes);
  const uint8_t org = uint8_t(s.fetchArea + 1);
  // Five bytes from area 0 need 3 words, so 6 bytes are received, 5 are copied and 5 is returned.
  const uint16_t length = WordArea(org) ? uint16_t((count + 1) / 2) : count;
  const size_t answerBytes = WordArea(org) ? size_t(length) * 2 : count;
  // Received here first, so the caller's buffer stays untouched on failure and gets no padding
  // byte.
  std::array<uint8_t, kBufferSize + 2> answer{};
  if (Exchange(kFetch, FrameHeader(kOpFetch, s.fetchArea, s.fetchDb, s.fetchStart, length), kOpFetchAnswer,
               answer.data(), answerBytes, deadline, s) != 0)
    return -1;
  std::memcpy(buffer, answer.data(), std::min<size_t>(count, kBufferSize));
  return count;
}

bool CFetchWriteClient::Write(const uint8_t* buffer, int timeoutMs, const SpsSettings& s) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  std::unique_lock l(m_lock, std::defer_lock);
  if (!l.try_lock_until(deadline)) return false;
  if (s.writeArea > SpsSettings::kMaxArea) {
    SetStatus(kSendFailed, EINVAL);
    return false;
  }
  uint16_t count = std::min<uint16_t>(s.byteCount, SpsSettings::kMaxBytes);
  const uint8_t org = uint8_t(s.writeArea + 1);
  uint16_t length = count;
  if (WordArea(org)) {
    // A count of 5 becomes 6 bytes and 3 words, so buffer[5] is sent as well and must be readable.
    count = uint16_t((count + 1) & ~1);  // whole words; 2048 stays within the buffer
    length = uint16_t(count / 2);
  }
  QByteArray request = FrameHeader(kOpWrite, s.writeArea, s.writeDb, s.writeStart, length);
  request.append(reinterpret_cast<const char*>(buffer), count);
  // A WRITE answer is a header without data, hence no buffer and 0 bytes.
  return Exchange(kWrite, request, kOpWriteAnswer, nullptr, 0, deadline, s) == 0;
}
