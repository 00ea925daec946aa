/*
 * Answers block reads, block writes and logging requests over UDP, with numbered frames that are
 * resent until acknowledged. One thread runs everything that arrives: Run passes each datagram to
 * OnDatagram, which checks it, puts numbered requests in order and hands them to Execute, and the
 * answer leaves through QueueFrame, SendFrame and SendTo. Tick, called on every pass of that loop,
 * resends what is still unacknowledged. The link may be opened by the peer or by OpenLinkTo, and
 * m_opener tells which side's rules apply. Link state, queues, counters and faults are shared with
 * the calling threads under m_lock, which the internal steps expect to be held already.
 */
#include "k7unit/CK7Unit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace k7unit {

namespace {

// Milliseconds of the steady clock, so a change of the system time cannot trigger or delay a
// resend.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The cast keeps bytes above 127 from turning negative where char is signed.
std::uint8_t B(const QByteArray& f, int i) { return std::uint8_t(f[i]); }

// Low byte first: 0x1234 is stored as 34 12. The frame must already be long enough.
void Put16(QByteArray& f, int at, std::uint16_t v) {
  f[at] = char(v);
  f[at + 1] = char(v >> 8);
}
void Put32(QByteArray& f, int at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = char(v >> (8 * i));
}

// Sizes of the opener's requests the unit understands; 0 for the others.
int RequestSize(std::uint8_t op) {
  // Sizes are exact and include the four header bytes and the check sum; OnDatagram counts any
  // other length as a bad frame.
  switch (op) {
    case 1: return 11;
    case 2: case 3: case 4: case 9: case 10: case 11: return 5;
    case 8: return 71;
    default: break;
  }
  // From 0x10 up the low four bits are the port, so only the high four select the size. A block
  // write is 4 header bytes, 4 parameter bytes, 256 data bytes and the sum: 265.
  switch (op & 0xF0) {
    case 0x10: case 0x20: return 7;
    case 0x30: return 9;
    case 0x40: return 265;
    case 0x50: case 0x60: case 0x70: case 0x80: case 0x90: return 5;
    default: return 0;
  }
}

// Ops whose frames are numbered (and kept until acknowledged).
bool Sequenced(std::uint8_t op) {
  switch (op) {
    case 1: case 8: case 11: case 12: case 13: return true;
    case 2: case 3: case 4: case 5: case 9: case 10: case 14: case 15: return false;
    default: break;
  }
  // Family 0x90 is left out because pushes carry a number of their own per port.
  const int family = op & 0xF0;
  return family != 0x20 && family != 0x90;
}

// Lays out the common header: byte 0 the frame number (0xFF for none), byte 1 the acknowledgement,
// byte 2 the slot with the top bit marking a request, byte 3 the op. SendFrame fills byte 1 and
// the check sum in the last byte.
QByteArray Frame(int size, std::uint8_t op, std::uint8_t slotByte) {
  QByteArray f(size, 0);
  f[0] = char(0xFF);
  f[2] = char(slotByte);
  f[3] = char(op);
  return f;
}

}  // namespace

// The sum starts at 3 and keeps the low eight bits: FF 00 80 04 adds up to 390, which gives 0x86.
std::uint8_t CK7Unit::Checksum(const std::uint8_t* p, std::size_t n) {
  unsigned c = 3;
  for (std::size_t i = 0; i < n; ++i) c += p[i];
  return std::uint8_t(c);
}

// The length byte counts itself and the kind, so three data bytes give 5. More than 253 data bytes
// would overflow it.
QByteArray CK7Unit::SubRecord(char kind, std::initializer_list<std::uint8_t> bytes) {
  QByteArray s;
  s.append(char(2 + bytes.size()));
  s.append(kind);
  for (std::uint8_t b : bytes) s.append(char(b));
  return s;
}

// The result is already in network byte order and is copied into sin_addr as it stands; swapping
// it again would break the address comparisons.
std::uint32_t CK7Unit::WireAddress(const char* dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted, &a);
  std::uint32_t w;
  std::memcpy(&w, &a, 4);
  return w;
}

CK7Unit::CK7Unit(CK7UnitConfig config) : m_config(std::move(config)) {
  for (auto& d : m_devices) d = std::make_unique<k7sim::CK7SimDevice>(m_config.sixteenBanks ? 16 : 1);
}

CK7Unit::~CK7Unit() { Stop(); }

bool CK7Unit::Start(const char* address, std::uint16_t port) {
  m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  m_address = WireAddress(address);
  std::memcpy(&a.sin_addr, &m_address, 4);
  // Port 0 lets the system choose one; getsockname then reads back the port really bound.
  socklen_t len = sizeof a;
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(m_fd);
    m_fd = -1;
    return false;
  }
  m_port = ntohs(a.sin_port);
  // Started last, so the thread finds the socket, address and port already set.
  m_thread = std::thread([this] { Run(); });
  return true;
}

void CK7Unit::Stop() {
  {
    std::lock_guard l(m_lock);
    m_stop = true;
  }
  // Joined without the lock, because Run needs it to see m_stop. The socket is closed only
  // afterwards, since the thread may still be polling it.
  if (m_thread.joinable()) m_thread.join();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void CK7Unit::SetFaults(const CK7UnitFaults& faults) {
  std::lock_guard l(m_lock);
  m_faults = faults;
  // Reseeding makes the same seed give the same series of random draws.
  m_random.seed(faults.seed);
}

bool CK7Unit::Chance(double p) {
  // A probability of 0 draws no number, so faults that are switched off do not shift the random
  // series of the others.
  return p > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) < p;
}

void CK7Unit::Run() {
  std::unique_lock l(m_lock);
  while (!m_stop) {
    // The lock is released while waiting and receiving, so that other threads can get in.
    l.unlock();
    pollfd p{m_fd, POLLIN, 0};
    // The 5 ms limit keeps Tick running and m_stop noticed when nothing arrives.
    const int r = ::poll(&p, 1, 5);
    std::uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = -1;
    if (r > 0) n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    l.lock();
    if (n > 0) {
      std::uint32_t address;
      std::memcpy(&address, &from.sin_addr, 4);
      if (!Chance(m_faults.lossIn))
        OnDatagram(address, ntohs(from.sin_port), QByteArray(reinterpret_cast<const char*>(buf), n));
    }
    Tick(Now());
    m_changed.notify_all();
  }
}

void CK7Unit::Tick(std::int64_t now) {
  // Held-back datagrams go out after whatever was sent since.
  for (const Held& h : std::exchange(m_held, {})) Emit(h.address, h.port, h.bytes);
  if (m_peerPort == 0) return;
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    // The first transmission counts as one send. With maxSends 3 a frame is resent twice and then
    // dropped without any notice.
    if (now - it->lastSent >= m_config.resendMs) {
      it->lastSent = now;
      ++it->sends;
      SendFrame(it->frame);
    }
    it = it->sends >= m_config.maxSends ? m_pending.erase(it) : std::next(it);
  }
  // Only the oldest push of each port is in flight; the next waits for its acknowledgement. Unlike
  // the frames above, a push has no limit on its resends.
  for (int p = 0; p < 16; ++p) {
    PushState& s = m_push[size_t(p)];
    if (s.queue.empty() || now - s.lastSent < m_config.resendMs) continue;
    s.lastSent = now;
    SendFrame(s.queue.front());
  }
}

void CK7Unit::Emit(std::uint32_t address, std::uint16_t port, const QByteArray& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, &address, 4);
  ::sendto(m_fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Applies the faults in a fixed order: loss, then holding back, then duplication. Tick releases
// held datagrams through Emit, so they are not subjected to the faults again.
void CK7Unit::SendTo(std::uint32_t address, std::uint16_t port, const QByteArray& bytes) {
  if (Chance(m_faults.lossOut)) return;
  if (Chance(m_faults.reorder)) {
    m_held.push_back(Held{address, port, bytes});
    return;
  }
  Emit(address, port, bytes);
  if (Chance(m_faults.duplicate)) Emit(address, port, bytes);
}

void CK7Unit::SendFrame(QByteArray f) {
  // One less than m_expected, modulo 64, so 0 gives 63. It is stamped at each transmission, so a
  // resent frame carries the current value, and the check sum has to be computed after it.
  f[1] = char((m_expected - 1) & 63);
  f[f.size() - 1] = char(Checksum(reinterpret_cast<const std::uint8_t*>(f.constData()), size_t(f.size() - 1)));
  SendTo(m_peerAddress, m_peerPort, f);
}

void CK7Unit::QueueFrame(QByteArray f) {
  if (Sequenced(B(f, 3))) {
    f[0] = char(m_nextSend);
    m_nextSend = std::uint8_t((m_nextSend + 1) & 63);
    // The stored copy has its number but neither acknowledgement nor sum; each send adds those to
    // a copy.
    m_pending.push_back(Pending{f, Now(), 1});
  }
  SendFrame(f);
}

void CK7Unit::OnDatagram(std::uint32_t address, std::uint16_t port, QByteArray d) {
  const auto* u = reinterpret_cast<const std::uint8_t*>(d.constData());
  if (d.size() < 5 || Checksum(u, size_t(d.size() - 1)) != u[d.size() - 1]) {
    ++m_counts.badFrames;
    return;
  }
  const std::uint8_t op = u[3];
  // The top bit of the slot byte tells requests from answers.
  const bool request = (u[2] & 0x80) != 0;
  if (!request) {
    // Answers: discovery answers from servers, or answers on the unit's own link.
    if (op == 4 && d.size() == 103 && u[2] == 0) {
      // Collected even without a link, since servers may answer a discovery sent before one
      // exists.
      m_discoveryAnswers.push_back(d);
      if (!m_opener) return;
    }
    if (!m_opener || address != m_peerAddress || port != m_peerPort) return;
    HandleAnswer(d);
    return;
  }
  if (RequestSize(op) != d.size()) {
    ++m_counts.badFrames;
    return;
  }
  if (op == 4 && u[0] == 0xFF && u[2] == 0x80) {
    // Discovery outside a link.
    QByteArray a = DiscoveryFrame(0);
    // The sum is set here because this answer bypasses SendFrame, which would put a link
    // acknowledgement in byte 1 and send to the link's peer.
    a[a.size() - 1] = char(Checksum(reinterpret_cast<const std::uint8_t*>(a.constData()), 102));
    ++m_counts.discoveryAnswers;
    SendTo(address, port, a);
    return;
  }
  if (op == 1) {
    ++m_counts.openRequests;
    // The same number from the same peer is a resent open. Starting over would discard the pending
    // answer, which Tick resends anyway.
    if (m_linkUp && address == m_peerAddress && port == m_peerPort && u[0] == m_openSequence) return;
    m_linkUp = true;
    m_opener = false;
    m_peerAddress = address;
    m_peerPort = port;
    m_openSequence = u[0];
    // Counting starts after the open's own number: an open numbered 63 makes 0 the next expected.
    m_expected = std::uint8_t((u[0] + 1) & 63);
    m_pending.clear();
    m_ahead.clear();
    QByteArray a = Frame(11, 1, 0);
    // The answer tells the opener its own address and port as seen from here.
    std::memcpy(a.data() + 4, &address, 4);
    Put16(a, 8, port);
    QueueFrame(a);
    return;
  }
  if (!m_linkUp || m_opener || address != m_peerAddress || port != m_peerPort) return;
  // Acknowledgements compare modulo 64. With ack 2, frame 62 is 4 behind and counts as received,
  // while frame 3 gives 63 and stays pending. Values above 63 acknowledge nothing.
  const std::uint8_t ack = u[1];
  if ((op & 0xF0) == 0x90) {
    // A push acknowledgement: byte 1 is the push's own number, not the link's.
    PushState& s = m_push[op & 15];
    // Only the push at the front is in flight, so a late acknowledgement of an earlier one does
    // not match and changes nothing.
    if (!s.queue.empty() && B(s.queue.front(), 0) == ack) {
      s.queue.pop_front();
      ++m_counts.pushAcks;
      s.lastSent = 0;  // the next one goes out at once
    }
    return;
  }
  // The server's acknowledgement covers the unit's sequenced frames at or before it.
  if (ack <= 63)
    std::erase_if(m_pending, [ack](const Pending& p) { return ((ack - B(p.frame, 0)) & 63) < 32; });
  if (op == 3) {
    ++m_counts.acks;
    return;
  }
  if (op == 2) {
    ++m_counts.closes;
    m_linkUp = false;
    m_pending.clear();
    return;
  }
  // Unnumbered requests run at once, with no check for order or repetition.
  if (u[0] == 0xFF) {
    HandleRequest(d);
    return;
  }
  if (u[0] > 63) {
    ++m_counts.badFrames;
    return;
  }
  // Distance modulo 64: expecting 2, frame 63 is 3 behind and was handled before, while frame 5
  // gives 61, which means 3 ahead. The repeat is not executed again, so a block is not written
  // twice.
  const int behind = (m_expected - u[0]) & 63;
  if (behind >= 1 && behind <= 32) {
    // Handled already: only the acknowledgement went missing.
    ++m_counts.duplicates;
    QByteArray a = Frame(5, 3, 0);
    a[0] = 0;
    SendFrame(a);
    return;
  }
  if (u[0] != m_expected) {
    // Frames that arrive early wait here under their number until the gap is filled; a second copy
    // of the same number is ignored.
    if (m_ahead.size() < 32) m_ahead.emplace(u[0], d);
    return;
  }
  HandleRequest(d);
  m_expected = std::uint8_t((m_expected + 1) & 63);
  // Expecting 5 with 6 and 7 waiting, the arrival of 5 runs all three. The frame is copied before
  // erase destroys the entry.
  for (auto it = m_ahead.find(m_expected); it != m_ahead.end(); it = m_ahead.find(m_expected)) {
    const QByteArray next = it->second;
    m_ahead.erase(it);
    HandleRequest(next);
    m_expected = std::uint8_t((m_expected + 1) & 63);
  }
}

QByteArray CK7Unit::DiscoveryFrame(std::uint8_t slot) {
  QByteArray a = Frame(103, 4, slot);
  a[1] = 0;
  a[4] = 1;
  Put16(a, 6, m_config.version);
  // The name is cut at 29 bytes; the unused rest stays zero.
  std::memcpy(a.data() + 8, m_config.name.constData(), size_t(std::min<qsizetype>(m_config.name.size(), 29)));
  return a;
}

void CK7Unit::HandleRequest(const QByteArray& f) {
  const QByteArray a = Execute(f);
  // An empty result from Execute means that the request gets no answer.
  if (!a.isEmpty()) QueueFrame(a);
}

// Builds the answer with the request's op and slot, so that the opener can match the two. Frame
// number, acknowledgement and sum are added on the way out.
QByteArray CK7Unit::Execute(const QByteArray& f) {
  const std::uint8_t op = B(f, 3), slot = B(f, 2) & 0x7F;
  ++m_counts.ops[op];
  const int p = op & 15;
  switch (op) {
    case 4: {
      // Each slot is remembered once, so that SendLinkDiscoveryAnswer can answer it later when the
      // automatic answer is switched off.
      if (std::find(m_linkDiscoverySlots.begin(), m_linkDiscoverySlots.end(), slot) == m_linkDiscoverySlots.end())
        m_linkDiscoverySlots.push_back(slot);
      if (!m_config.answerLinkDiscovery) return {};
      ++m_counts.discoveryAnswers;
      return DiscoveryFrame(slot);
    }
    case 8: {
      QByteArray a = Frame(7, 8, slot);
      a[4] = m_config.grantHold ? 1 : 0;
      return a;
    }
    case 9: return {};
    case 10:
      ++m_counts.keepAlives;
      return Frame(5, 10, slot);
    case 11: {
      QByteArray a = Frame(9, 11, slot);
      Put16(a, 4, m_config.presentPorts);
      std::uint16_t logging = 0;
      for (int i = 0; i < 16; ++i)
        if (m_push[size_t(i)].logging) logging |= std::uint16_t(1u << i);
      Put16(a, 6, logging);
      return a;
    }
    default: break;
  }
  k7sim::CK7SimDevice& dev = *m_devices[size_t(p)];
  switch (op & 0xF0) {
    case 0x10: {
      QByteArray a = Frame(7, op, slot);
      // A port whose bit in presentPorts is clear reports kind 0.
      a[4] = char(((m_config.presentPorts >> p) & 1) ? m_config.protocolKind : 0);
      return a;
    }
    case 0x20: {
      QByteArray a = Frame(9, op, slot);
      return a;
    }
    case 0x30:
    case 0x40: {
      const bool read = (op & 0xF0) == 0x30;
      const int bankByte = B(f, 6), type = B(f, 7);
      // Bank byte 0xFF selects the device's current bank; the answer and the read log keep the
      // 0xFF as sent.
      const int bank = bankByte == 0xFF ? dev.CurrentBank() : bankByte;
      QByteArray a = Frame(read ? 267 : 11, op, slot);
      std::memcpy(a.data() + 4, f.constData() + 4, 4);
      k7sim::Block* b = dev.Find(bank, type);
      std::uint8_t result = b ? 0 : 1;
      if (read) {
        ++m_counts.blockReads;
        m_readLog.push_back({p, bankByte, type});
        // The mask accepts 0x18 and 0x98 alike. Such a read takes the status block in any bank and
        // succeeds even where Find has no block.
        if ((type & 0x7F) == 0x18) {
          const k7sim::Block s = dev.StatusForRead();
          std::memcpy(a.data() + 8, s.data(), 256);
          result = 0;
        } else if (b) {
          std::memcpy(a.data() + 8, b->data(), 256);
        }
        // For a missing block the result is 1 and the data bytes stay zero.
        a[264] = char(result);
        a[265] = m_config.sixteenBanks ? 1 : 0;
      } else {
        ++m_counts.blockWrites;
        if (b) {
          std::memcpy(b->data(), f.constData() + 8, 256);
          ++dev.writes;
        }
        a[8] = char(result);
      }
      return a;
    }
    case 0x50: {
      QByteArray a = Frame(43, op, slot);
      Put16(a, 4, m_config.firmwareCode);
      Put32(a, 6, m_config.firmwareVersion);
      a[10] = 1;
      std::memcpy(a.data() + 12, m_config.controllerName.constData(),
                  size_t(std::min<qsizetype>(m_config.controllerName.size(), 30)));
      // Starting to log restarts the push numbers at 0 and drops pushes left from an earlier
      // session.
      m_push[size_t(p)].logging = true;
      m_push[size_t(p)].sequence = 0;
      m_push[size_t(p)].queue.clear();
      return a;
    }
    case 0x60: {
      QByteArray a = Frame(7, op, slot);
      // Reports the state before the stop, so a second stop in a row answers 0.
      a[4] = m_push[size_t(p)].logging ? 1 : 0;
      m_push[size_t(p)].logging = false;
      m_push[size_t(p)].queue.clear();
      return a;
    }
    case 0x70: {
      QByteArray a = Frame(7, op, slot);
      a[4] = m_push[size_t(p)].logging ? 1 : 0;
      return a;
    }
    case 0x80: {
      QByteArray a = Frame(37, op, slot);
      a[4] = 1;
      std::memcpy(a.data() + 6, m_config.controllerName.constData(),
                  size_t(std::min<qsizetype>(m_config.controllerName.size(), 30)));
      return a;
    }
    default: return {};
  }
}

// The opener's side of the link: takes the server's answers after OpenLinkTo, acknowledges the
// numbered ones and keeps them for Answers.
void CK7Unit::HandleAnswer(const QByteArray& f) {
  const std::uint8_t op = B(f, 3), seq = B(f, 0), ack = B(f, 1);
  if (ack <= 63)
    std::erase_if(m_pending, [ack](const Pending& p) { return ((ack - B(p.frame, 0)) & 63) < 32; });
  if (op == 3) return;
  if (op == 2) {
    ++m_counts.closes;
    m_linkUp = false;
    return;
  }
  if (op == 1) {
    // Only the first answer to the open sets the count, for example number 7 makes 8 the next
    // expected. A repeated one is merely acknowledged again.
    if (!m_linkUp) {
      m_linkUp = true;
      m_expected = std::uint8_t((seq + 1) & 63);
    }
    QByteArray a = Frame(5, 3, 0x80);
    a[0] = 0;
    SendFrame(a);
    return;
  }
  if (!m_linkUp) return;
  if (seq != 0xFF) {
    // A repeated or early answer is not kept, as this direction has no waiting list. The
    // acknowledgement names the last one taken in order, so an early frame must be sent again.
    if (seq != m_expected) {
      QByteArray a = Frame(5, 3, 0x80);
      a[0] = 0;
      SendFrame(a);
      return;
    }
    m_expected = std::uint8_t((m_expected + 1) & 63);
    QByteArray a = Frame(5, 3, 0x80);
    a[0] = 0;
    SendFrame(a);
  }
  m_answers.push_back(f);
}

// Only queues the telegram; Tick transmits it on the unit's thread. Returns false unless the port
// is logging and the link is up. The port must be 0 to 15.
bool CK7Unit::Push(int port, const QByteArray& subRecords) {
  std::lock_guard l(m_lock);
  PushState& s = m_push[size_t(port)];
  if (!s.logging || !m_linkUp) return false;
  QByteArray f = Frame(5 + int(subRecords.size()), std::uint8_t(0x90 + port), 0);
  f[0] = char(s.sequence);
  s.sequence = std::uint8_t((s.sequence + 1) & 63);
  std::memcpy(f.data() + 4, subRecords.constData(), size_t(subRecords.size()));
  s.queue.push_back(f);
  return true;
}

int CK7Unit::PendingPushes() {
  std::lock_guard l(m_lock);
  int n = 0;
  // Includes pushes already sent but not yet acknowledged.
  for (const PushState& s : m_push) n += int(s.queue.size());
  return n;
}

void CK7Unit::CloseLink() {
  std::lock_guard l(m_lock);
  if (m_peerPort == 0) return;
  // A close is not numbered, so it is sent once and not repeated if lost.
  QByteArray f = Frame(5, 2, m_opener ? 0x80 : 0);
  f[0] = 0;
  SendFrame(f);
  m_linkUp = false;
  m_pending.clear();
}

// Returns without waiting: LinkUp turns true when the answer arrives, and until then Tick resends
// the open. The address is in network byte order, as WireAddress gives it.
void CK7Unit::OpenLinkTo(std::uint32_t address, std::uint16_t port) {
  std::lock_guard l(m_lock);
  m_opener = true;
  m_linkUp = false;
  m_peerAddress = address;
  m_peerPort = port;
  m_pending.clear();
  m_expected = 0;
  QByteArray f = Frame(11, 1, std::uint8_t(0x80 | m_nextSlot));
  // Slots run from 1 to 127 and skip 0, which discovery outside a link uses.
  m_nextSlot = m_nextSlot >= 127 ? 1 : std::uint8_t(m_nextSlot + 1);
  std::memcpy(f.data() + 4, &address, 4);
  Put16(f, 8, port);
  QueueFrame(f);
}

bool CK7Unit::LinkUp() {
  std::lock_guard l(m_lock);
  return m_linkUp;
}

// The caller supplies op, data and a spare last byte for the sum; slot and number are overwritten
// here and in QueueFrame.
void CK7Unit::SendRequest(QByteArray frame) {
  std::lock_guard l(m_lock);
  frame[2] = char(0x80 | m_nextSlot);
  m_nextSlot = m_nextSlot >= 127 ? 1 : std::uint8_t(m_nextSlot + 1);
  frame[0] = char(0xFF);
  QueueFrame(frame);
}

std::vector<QByteArray> CK7Unit::Answers() {
  std::lock_guard l(m_lock);
  return m_answers;
}

void CK7Unit::SendDiscovery(std::uint32_t address, std::uint16_t port, bool broadcastAnswer) {
  // Built by hand because no peer may be known yet and byte 1 is no acknowledgement here. It still
  // passes through SendTo, so the faults apply.
  QByteArray f(5, 0);
  f[0] = char(0xFF);
  f[1] = char(broadcastAnswer ? 0xFF : 0);
  f[2] = char(0x80);
  f[3] = 4;
  f[4] = char(Checksum(reinterpret_cast<const std::uint8_t*>(f.constData()), 4));
  std::lock_guard l(m_lock);
  SendTo(address, port, f);
}

std::vector<int> CK7Unit::LinkDiscoverySlots() {
  std::lock_guard l(m_lock);
  return m_linkDiscoverySlots;
}

void CK7Unit::SendLinkDiscoveryAnswer(int slot) {
  std::lock_guard l(m_lock);
  ++m_counts.discoveryAnswers;
  SendFrame(DiscoveryFrame(std::uint8_t(slot)));
}

std::vector<QByteArray> CK7Unit::DiscoveryAnswers() {
  std::lock_guard l(m_lock);
  return m_discoveryAnswers;
}

void CK7Unit::SendRaw(std::uint32_t address, std::uint16_t port, const QByteArray& bytes) {
  std::lock_guard l(m_lock);
  // Bypasses faults, numbering and check sum, so malformed frames go out exactly as given.
  Emit(address, port, bytes);
}

CK7UnitCounts CK7Unit::Counts() {
  std::lock_guard l(m_lock);
  return m_counts;
}

std::vector<std::array<int, 3>> CK7Unit::ReadLog() {
  std::lock_guard l(m_lock);
  // Each entry holds port, bank byte and block type, in the order in which the reads were
  // executed.
  return m_readLog;
}

bool CK7Unit::Logging(int port) {
  std::lock_guard l(m_lock);
  return m_push[size_t(port)].logging;
}

bool CK7Unit::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  std::unique_lock l(m_lock);
  // The predicate runs on the caller's thread with m_lock held. Run notifies after every pass, so
  // it is checked again every few milliseconds even without traffic; the result is false if it
  // still fails at the timeout.
  return m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace k7unit
