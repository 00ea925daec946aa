#include "platform/SerialLineTermios.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace k7 {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

speed_t SpeedCode(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return 0;
  }
}

}  // namespace

std::unique_ptr<SerialLine> CTermiosSerialLine::Open(const QString& path,
                                                     SerialOpenError* error) {
  const QByteArray name = QFile::encodeName(path);
  // Non-blocking: the open must not wait for carrier, and every wait below goes through poll.
  const int fd = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT || errno == ENXIO || errno == ENODEV ? SerialOpenError::NotFound
             : errno == EBUSY                                     ? SerialOpenError::Busy
                                                                  : SerialOpenError::Failed;
    return nullptr;
  }
  if (!::isatty(fd)) {
    ::close(fd);
    *error = SerialOpenError::NotSerial;
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    *error = SerialOpenError::Busy;
    return nullptr;
  }
  ::ioctl(fd, TIOCEXCL);
  std::unique_ptr<CTermiosSerialLine> line(new CTermiosSerialLine(path, fd));
  int bits = 0;
  line->m_hasModemLines = ::ioctl(fd, TIOCMGET, &bits) == 0;
  // A USB-serial adapter holds received bytes back until its buffer fills or its latency
  // timer runs out (16 ms by default on common chips). Every exchange of the controllers ends
  // on a short answer (an acknowledge, a 12-byte telegram) and the byte handshakes allow 2 to
  // 61 ms per byte, so ask the driver to pass bytes on at once. Lines without the setting
  // (a pty, drivers that do not keep it) refuse or ignore it; the flag is put back on close.
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
    ss.flags |= ASYNC_LOW_LATENCY;
    line->m_lowLatencySet = ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
  }
  *error = SerialOpenError::None;
  return line;
}

CTermiosSerialLine::~CTermiosSerialLine() { Close(); }

void CTermiosSerialLine::Close() {
  if (m_fd < 0) return;
  serial_struct ss{};
  if (m_lowLatencySet && ::ioctl(m_fd, TIOCGSERIAL, &ss) == 0) {
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ::ioctl(m_fd, TIOCSSERIAL, &ss);
  }
  ::ioctl(m_fd, TIOCNXCL);
  ::close(m_fd);  // drops the flock as well
  m_fd = -1;
}

bool CTermiosSerialLine::Configure(const SerialSettings& s) {
  if (m_fd < 0) return false;
  const speed_t speed = SpeedCode(s.baud);
  if (speed == 0) return false;
  termios t{};
  if (::tcgetattr(m_fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CSTOPB | CREAD | CLOCAL;
  // Linux has one switch for both directions of hardware flow control.
  if (s.ctsOutputFlow || s.rtsHandshake) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNBRK | BRKINT | PARMRK);
  t.c_iflag |= IGNPAR;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
  if (::tcsetattr(m_fd, TCSANOW, &t) != 0) return false;
  m_settings = s;
  SetDtr(s.dtr);
  if (!s.rtsHandshake) SetRts(s.rts);
  return true;
}

int CTermiosSerialLine::Write(const std::uint8_t* data, int n, int timeoutMs) {
  if (m_fd < 0) return -1;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int done = 0;
  while (done < n) {
    const ssize_t w = ::write(m_fd, data + done, static_cast<size_t>(n - done));
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return done > 0 ? done : -1;
    const int left = MsLeft(end);
    if (left <= 0) break;
    pollfd p{m_fd, POLLOUT, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return done > 0 ? done : -1;
    if (p.revents & (POLLERR | POLLNVAL)) return done > 0 ? done : -1;
  }
  return done;
}

int CTermiosSerialLine::Read(std::uint8_t* data, int n, int totalTimeoutMs, int intervalMs) {
  if (m_fd < 0) return -1;
  const auto end = Clock::now() + std::chrono::milliseconds(totalTimeoutMs);
  int got = 0;
  while (got < n) {
    const ssize_t r = ::read(m_fd, data + got, static_cast<size_t>(n - got));
    if (r > 0) {
      got += static_cast<int>(r);
      continue;
    }
    // A pty whose other side is not open reads EIO: treat it as a silent line.
    if (r < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return got > 0 ? got : -1;
    int wait = MsLeft(end);
    if (got > 0 && intervalMs > 0 && intervalMs < wait) wait = intervalMs;
    if (wait <= 0) break;
    pollfd p{m_fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, wait);
    if (pr < 0 && errno != EINTR) return got > 0 ? got : -1;
    if (pr == 0) {
      if (got > 0 && intervalMs > 0) break;  // the gap between bytes was too long
      continue;
    }
    if (p.revents & POLLNVAL) return got > 0 ? got : -1;
    if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) {
      // Peer of a pty gone: nothing will come; wait out the time like a silent line.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
    }
  }
  return got;
}

int CTermiosSerialLine::BytesAvailable() {
  int n = 0;
  if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &n) != 0) return 0;
  return n;
}

void CTermiosSerialLine::Purge(bool in, bool out) {
  if (m_fd < 0 || (!in && !out)) return;
  ::tcflush(m_fd, in && out ? TCIOFLUSH : in ? TCIFLUSH : TCOFLUSH);
}

bool CTermiosSerialLine::Drain(int timeoutMs) {
  if (m_fd < 0) return false;
  // tcdrain() cannot time out; watch the output queue instead.
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int pending = 0;
    if (::ioctl(m_fd, TIOCOUTQ, &pending) != 0 || pending <= 0) return true;
    if (MsLeft(end) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool CTermiosSerialLine::SetModemBit(int bit, bool on) {
  if (m_fd < 0) return false;
  if (!m_hasModemLines) return true;  // nothing to drive on a pty
  return ::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool CTermiosSerialLine::SetDtr(bool on) { return SetModemBit(TIOCM_DTR, on); }
bool CTermiosSerialLine::SetRts(bool on) { return SetModemBit(TIOCM_RTS, on); }

int CTermiosSerialLine::ModemBits() {
  if (m_fd < 0) return 0;
  int bits = 0;
  if (!m_hasModemLines || ::ioctl(m_fd, TIOCMGET, &bits) != 0) return TIOCM_CTS | TIOCM_DSR;
  return bits;
}

bool CTermiosSerialLine::Cts() { return (ModemBits() & TIOCM_CTS) != 0; }
bool CTermiosSerialLine::Dsr() { return (ModemBits() & TIOCM_DSR) != 0; }

bool CTermiosSerialLine::WaitForModemLine(bool dsr, bool state, int timeoutMs) {
  // TIOCMIWAIT cannot time out and is missing on ptys and many USB adapters, so the lines are
  // sampled every millisecond; the handshakes that use this allow 2 to 31 ms per edge.
  const int bit = dsr ? TIOCM_DSR : TIOCM_CTS;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Where the driver counts transitions, a change seen here means the line has been in the
  // wanted state, even when it left it again between two samples.
  unsigned cts0 = 0, dsr0 = 0;
  const bool counted = ModemTransitions(&cts0, &dsr0);
  for (;;) {
    if (((ModemBits() & bit) != 0) == state) return true;
    unsigned cts = 0, dsr1 = 0;
    if (counted && ModemTransitions(&cts, &dsr1) && (dsr ? dsr1 != dsr0 : cts != cts0)) return true;
    if (m_fd < 0 || MsLeft(end) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

bool CTermiosSerialLine::ModemTransitions(unsigned* cts, unsigned* dsr) {
  serial_icounter_struct counts{};
  if (m_fd < 0 || !m_hasModemLines || ::ioctl(m_fd, TIOCGICOUNT, &counts) != 0) return false;
  if (cts) *cts = static_cast<unsigned>(counts.cts);
  if (dsr) *dsr = static_cast<unsigned>(counts.dsr);
  return true;
}

bool CTermiosSerialLine::WaitForEvent(int timeoutMs) {
  // Received bytes wake poll() at once; modem lines are sampled every millisecond.
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const int lines = ModemBits() & (TIOCM_CTS | TIOCM_DSR);
  for (;;) {
    if (m_fd < 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, std::min(1, MsLeft(end))) > 0) {
      if (p.revents & POLLIN) return true;
      // A pty without its other side reports a hang-up at once: do not spin on it.
      if (p.revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if ((ModemBits() & (TIOCM_CTS | TIOCM_DSR)) != lines) return true;
    if (MsLeft(end) <= 0) return false;
  }
}

}  // namespace k7
