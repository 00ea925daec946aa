#include "k7sim/CK7Simulator.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>
#include <sched.h>

namespace k7sim {
namespace {

using Clock = std::chrono::steady_clock;

int KindBaud(int kind) {
  switch (kind) {
    case 4: return 115200;
    case 5:
    case 6: return 9600;
    default: return 38400;
  }
}

QByteArray Bytes(const Block& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), 256);
}

std::uint8_t U8(const QByteArray& a, int i) { return static_cast<std::uint8_t>(a[i]); }

// A legacy device drops a half-done exchange after this much quiet; the PC waits 255 ms
// before it starts again after a failure.
constexpr int kLegacyAbandonMs = 150;
// A fast K7 AMP keeps the acknowledge it sent after a write for the next wake-up this long
// (shorter than the PC's 32 ms, so that near the limit the PC meets a full wake-up, which it
// also accepts).
constexpr int kHalfWakeMs = 20;

}  // namespace

CK7Simulator::CK7Simulator(CK7SimConfig config) : m_config(config), m_device(config.programs, config.pattern) {
  if (m_config.kind == 6) m_config.loggingCapable = true;
  Block& s = m_device.Status();
  switch (m_config.kind) {
    case 1:  // a fast K7 AMP with recent firmware
      s[kStatusFirmware] = 124;
      break;
    case 2:  // an older, slower K7 AMP: its block reads take longer than 300 ms
      s[kStatusFirmware] = 100;
      m_faults.slowByteMicros = 1500;
      break;
    case 3:  // K7 Booster: no firmware code
      s[kStatusFirmware] = 0;
      break;
    case 4:
      break;
    case 7:  // newer device reporting its type code (one that may have 16 programs)
      s[kStatusFirmware] = 150;
      s[kStatusDeviceType] = 66;
      break;
    default:
      s[kStatusFirmware] = 124;
      break;
  }
}

CK7Simulator::~CK7Simulator() { Stop(); }

std::uint16_t CK7Simulator::Sum16(const std::uint8_t* p, int n) {
  std::uint16_t s = 0;
  for (int i = 0; i < n; ++i) s = static_cast<std::uint16_t>(s + p[i]);
  return s;
}

std::uint8_t CK7Simulator::Sum8(const std::uint8_t* p, int n) {
  std::uint8_t s = 0;
  for (int i = 0; i < n; ++i) s = static_cast<std::uint8_t>(s + p[i]);
  return s;
}

bool CK7Simulator::Start(std::unique_ptr<k7::SerialLine> line) {
  if (!line || m_thread.joinable()) return false;
  k7::SerialSettings s;
  s.baud = KindBaud(m_config.kind);
  // Legacy devices show readiness on CTS themselves; the others keep it up.
  s.rts = m_config.kind > 3;
  s.dtr = true;
  if (!line->Configure(s)) return false;
  m_line = std::move(line);
  const int pace = m_config.baud == 0 ? s.baud : m_config.baud;
  m_byteMicros = pace > 0 ? k7::SerialByteMicros(pace) : 0.0;
  m_start = Clock::now();
  m_rxWireEnd = m_txWireEnd = m_start;
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
  return true;
}

void CK7Simulator::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_line) m_line->Close();
  m_line.reset();
}

Block& CK7Simulator::Frame(int address) {
  auto it = m_frames.find(address);
  if (it != m_frames.end()) return it->second;
  Block b;
  for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(address * 5 + i);
  if (address == 7631) {
    // Information block: word 16 the interface's clock, word s that of station s.
    b.fill(0);
    PutU32(&b[16 * 4], 100000);
    for (int st = 0; st < 16; ++st) PutU32(&b[st * 4], 100000 - 10 * st);
  }
  return m_frames[address] = b;
}

QByteArray CK7Simulator::Memory() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_device.Memory();
}

void CK7Simulator::SetFaults(const CK7SimFaults& faults) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_faults = faults;
}

CK7SimFaults CK7Simulator::Faults() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_faults;
}

void CK7Simulator::SetKeylockClosed(bool closed) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_device.keylockClosed = closed;
}

bool CK7Simulator::KeylockClosed() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_device.keylockClosed;
}

int CK7Simulator::StationOfFrame(int frame) {
  // Slots: 32 * (4s + bank + 63) + type; status and error pages: 3 * (s + 2536) + type;
  // measured values: 8 * (s + 959) + type.
  if (frame >= 2048 && frame < 4096) return (frame / 32 - 64) / 4;
  if (frame >= 7632 && frame < 7680) return frame / 3 - 2544;
  if (frame >= 7680 && frame < 7808) return frame / 8 - 960;
  return -1;
}

void CK7Simulator::QueueState(std::uint8_t kind, std::uint8_t subCode) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_states.emplace_back(kind, subCode);
}

void CK7Simulator::QueuePush(const QByteArray& telegram) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_pushes.push_back(telegram);
}

void CK7Simulator::SetPushSource(std::function<QByteArray()> source) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_pushSource = std::move(source);
}

std::vector<CK7SimRecord> CK7Simulator::Received() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_received;
}

int CK7Simulator::RequestCount() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return static_cast<int>(m_received.size());
}

int CK7Simulator::BadFrames() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_badFrames;
}

void CK7Simulator::OnReceived(std::function<void(const CK7SimRecord&)> callback) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_callback = std::move(callback);
}

std::int64_t CK7Simulator::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
}

void CK7Simulator::Record(const QByteArray& bytes, const QString& what) {
  std::function<void(const CK7SimRecord&)> cb;
  CK7SimRecord r{NowMs(), bytes, what};
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_received.push_back(r);
    cb = m_callback;
  }
  if (cb) cb(r);
}

bool CK7Simulator::TakeFault(int& counter) {
  if (counter == 0) return false;
  if (counter > 0) --counter;
  return true;
}

bool CK7Simulator::TakeRefusal(int* code) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_faults.refusal == 0 || !TakeFault(m_faults.refusalCount)) return false;
  *code = m_faults.refusal;
  return true;
}

void CK7Simulator::NoteReceived(int n) {
  // A pty hands the request over at once. On a real line the PC's write would not complete
  // before the last byte left, so the request's wire time is spent on the PC's side and the
  // answer may start now. With paceRequests the bytes are taken to arrive at the pacing
  // speed instead, so that the answer starts no earlier than on a real line.
  const auto now = Clock::now();
  if (m_config.paceRequests && m_byteMicros > 0) {
    m_rxWireEnd = std::max(now, m_rxWireEnd) +
                  std::chrono::microseconds(static_cast<long>(n * m_byteMicros));
  } else {
    m_rxWireEnd = now;
  }
}

void CK7Simulator::SendPaced(const QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  int extra = 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    extra = m_faults.slowByteMicros;
  }
  const double step = m_byteMicros + extra;
  const auto start = std::max({Clock::now(), m_rxWireEnd, m_txWireEnd});
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
  const int n = static_cast<int>(bytes.size());
  int sent = 0;
  while (sent < n && !m_stop) {
    const double elapsed =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    int due = step > 0 ? std::min(n, static_cast<int>(elapsed / step) + 1) : n;
    if (due > sent) {
      const int w = m_line->Write(p + sent, due - sent, 1000);
      if (w <= 0) return;
      sent += w;
      continue;
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds(
                                              static_cast<long>(sent * step)));
  }
  m_txWireEnd = start + std::chrono::microseconds(static_cast<long>(n * step));
}

void CK7Simulator::Answer(QByteArray bytes, int sumAt, bool sum16) {
  CK7SimFaults f;
  QByteArray pushes;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_faults.silent) return;
    if (sumAt >= 0 && TakeFault(m_faults.badSum)) {
      bytes[sumAt] = static_cast<char>(U8(bytes, sumAt) ^ 0x5A);
      if (sum16) bytes[sumAt + 1] = static_cast<char>(U8(bytes, sumAt + 1) ^ 0x01);
    }
    if (TakeFault(m_faults.noise)) {
      // Bytes that start no frame of any kind.
      for (int i = 0; i < m_faults.noiseBytes; ++i)
        pushes.append(static_cast<char>(i % 2 ? 0xA5 : 0x00));
    }
    while (!m_pushes.empty()) {
      pushes.append(m_pushes.front());
      m_pushes.pop_front();
    }
    f = m_faults;
  }
  if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
  SendPaced(pushes + bytes);
}

void CK7Simulator::Run() {
  // A real controller answers within microseconds and keeps its bytes coming; the PC allows
  // only milliseconds between them. On a busy machine a thread of normal priority can miss
  // that, so take a real-time scheduling class where the system permits it.
  sched_param rt{};
  rt.sched_priority = sched_get_priority_min(SCHED_RR);
  pthread_setschedparam(pthread_self(), SCHED_RR, &rt);
  if (m_config.kind >= 1 && m_config.kind <= 3)
    RunLegacy();
  else
    RunStream();
}

void CK7Simulator::RunStream() {
  std::uint8_t buf[600];
  while (!m_stop) {
    std::function<QByteArray()> source;
    if (m_loggedOn) {
      std::lock_guard<std::mutex> guard(m_mutex);
      source = m_pushSource;
    }
    // Take what has come as soon as it is there: waiting for a gap would add latency that
    // a real controller does not have. While pushing, the line is looked at every
    // millisecond between telegrams.
    if (!m_line->WaitForEvent(source ? 1 : 20)) {
      if (source) {
        const QByteArray telegram = source();
        if (!telegram.isEmpty()) SendPaced(telegram);
      }
      continue;
    }
    const int avail = std::clamp(m_line->BytesAvailable(), 1, int(sizeof buf));
    const int n = m_line->Read(buf, avail, 0, 0);
    if (n < 0) break;
    if (n == 0) continue;
    NoteReceived(n);
    m_rx.append(reinterpret_cast<const char*>(buf), n);
    switch (m_config.kind) {
      case 4: ParseTagged(); break;
      case 5:
      case 6: ParseRududori2(); break;
      case 7: ParseAdapter(); break;
      default: m_rx.clear(); break;
    }
  }
}

// ---- kind 4: tagged frames ------------------------------------------------------------

void CK7Simulator::ParseTagged() {
  static const QByteArray kTag("VORN");
  for (;;) {
    const int at = static_cast<int>(m_rx.indexOf(kTag));
    if (at != 0) {
      // Drop what cannot start a frame; keep a tail that may be the tag's beginning.
      const int drop = at > 0 ? at : std::max<int>(0, static_cast<int>(m_rx.size()) - 3);
      if (drop > 0) {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_badFrames;
      }
      m_rx.remove(0, drop);
      if (at < 0) return;
    }
    if (m_rx.size() < 6) return;
    const int address = U8(m_rx, 4) << 8 | U8(m_rx, 5);
    const bool write = (address & 0x8000) != 0;
    const int need = write ? 265 : 6;
    if (m_rx.size() < need) return;
    const QByteArray frame = m_rx.left(need);
    m_rx.remove(0, need);
    const auto* f = reinterpret_cast<const std::uint8_t*>(frame.constData());
    Record(frame, QStringLiteral("%1 %2").arg(write ? QStringLiteral("VORN write")
                                                    : QStringLiteral("VORN read"))
                      .arg(address & 0x7FFF));
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (TakeFault(m_faults.noAnswer)) continue;
    }
    const int station = StationOfFrame(address & 0x7FFF);
    if (station >= 0 && !(m_config.stations >> station & 1)) continue;  // nobody there
    if (!write) {
      QByteArray ans;
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        ans = Bytes(Frame(address));
      }
      std::uint16_t sum = static_cast<std::uint16_t>(
          Sum16(f, 6) + Sum16(reinterpret_cast<const std::uint8_t*>(ans.constData()), 256));
      ans.append(static_cast<char>(sum & 0xFF));
      ans.append(static_cast<char>(sum >> 8));
      ans.append(char(0x07));
      Answer(ans, 256, true);
    } else {
      const std::uint16_t sum = Sum16(f, 262);
      const std::uint16_t got = static_cast<std::uint16_t>(f[262] | f[263] << 8);
      std::uint8_t status = sum == got ? 6 : 0;
      int code = 0;
      if (status == 6 && TakeRefusal(&code)) status = static_cast<std::uint8_t>(code);
      if (status == 6) {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::memcpy(Frame(address & 0x7FFF).data(), f + 6, 256);
        ++m_device.writes;
      }
      QByteArray ans;
      ans.append(static_cast<char>(sum & 0xFF));
      ans.append(static_cast<char>(sum >> 8));
      ans.append(static_cast<char>(status));
      Answer(ans, 0, true);
    }
  }
}

// ---- kinds 5 and 6: Rududori2 ------------------------------------------------------------

void CK7Simulator::ParseRududori2() {
  while (!m_rx.isEmpty()) {
    if (m_rx[0] != 'P') {
      m_rx.remove(0, 1);
      std::lock_guard<std::mutex> guard(m_mutex);
      ++m_badFrames;
      continue;
    }
    if (m_rx.size() < 4) return;
    const int need = m_rx.startsWith("PRS2") ? 265 : 12;
    if (m_rx.size() < need) return;
    const auto* f = reinterpret_cast<const std::uint8_t*>(m_rx.constData());
    const std::uint16_t sum = Sum16(f, need - 3);
    if ((f[need - 3] | f[need - 2] << 8) != sum || f[need - 1] != ';') {
      // Not a request: resynchronise on the next "P".
      m_rx.remove(0, 1);
      std::lock_guard<std::mutex> guard(m_mutex);
      ++m_badFrames;
      continue;
    }
    const QByteArray frame = m_rx.left(need);
    m_rx.remove(0, need);
    HandleRududori2(reinterpret_cast<const std::uint8_t*>(frame.constData()), need);
  }
}

bool CK7Simulator::HandleRududori2(const std::uint8_t* f, int n) {
  const QByteArray frame(reinterpret_cast<const char*>(f), n);
  const QByteArray tag = frame.left(4);
  QString what = QString::fromLatin1(tag);
  if (tag == "PRE2" || tag == "PRS2")
    what += QStringLiteral(" bank %1 type %2").arg(f[4]).arg(f[5] & 0x7F);
  else if (tag == "PRI2")
    what += QStringLiteral(" %1").arg(f[4]);
  else if (tag == "PRL2")
    what += QString::fromLatin1(frame.mid(4, 5)).left(3).trimmed();
  Record(frame, what);
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (TakeFault(m_faults.noAnswer) || (!m_faults.ignore.isEmpty() && m_faults.ignore == what))
      return false;
  }
  auto finish = [this](QByteArray ans) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(ans.constData());
    const std::uint16_t s = Sum16(p, static_cast<int>(ans.size()));
    ans.append(static_cast<char>(s & 0xFF));
    ans.append(static_cast<char>(s >> 8));
    ans.append(';');
    Answer(ans, static_cast<int>(ans.size()) - 3, true);
  };
  QByteArray ans;
  if (tag == "PRU2") {
    std::uint8_t clock[4];
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      PutU32(clock, m_device.ClockSeconds());
    }
    ans = "PRU2" + QByteArray(reinterpret_cast<const char*>(clock), 4) + QByteArray(1, '\0');
    finish(ans);
  } else if (tag == "PRL2") {
    if (frame.mid(4, 5) == "LOGOF") {
      m_loggedOn = false;
      finish(frame.left(9));
    } else if (frame.mid(4, 5) == QByteArray("ON\0\x1C\0", 5)) {
      m_loggedOn = true;
      finish(QByteArray("PRL2LOGON"));
    }
  } else if (tag == "PRI2") {
    int fw = 0;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      fw = m_device.Status()[kStatusFirmware];
    }
    ans = QByteArray(9, '\0');
    ans[0] = 'P';
    ans[1] = static_cast<char>(f[4]);
    if (f[4] == 1) {
      const int version = fw + 500;  // 124 -> 624, "6.24"
      ans[3] = static_cast<char>(version / 1000 % 10);
      ans[4] = static_cast<char>(version / 100 % 10);
      ans[5] = static_cast<char>(version / 10 % 10);
      ans[6] = static_cast<char>(version % 10);
    } else if (f[4] == 2) {
      if (m_config.loggingCapable) {
        if (fw > 123) ans[7] = 1; else ans[8] = 3;
      }
    } else {
      return false;
    }
    finish(ans);
  } else if (tag == "PRE2") {
    const int bank = f[4], type = f[5] & 0x7F;
    Block b{};
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (type >= 32 && type < 64) m_device.Status()[kStatusBank] = static_cast<std::uint8_t>(bank);
      if (type == 24) {
        b = m_device.StatusForRead();
      } else if (const Block* found = m_device.Find(bank, type)) {
        b = *found;
      }
    }
    ans = "PRE2" + QByteArray(1, static_cast<char>(bank)) + QByteArray(1, static_cast<char>(type)) + Bytes(b);
    finish(ans);
  } else if (tag == "PRS2") {
    const int bank = f[4], type = f[5] & 0x7F;
    int code = 0;
    if (!TakeRefusal(&code)) {
      std::lock_guard<std::mutex> guard(m_mutex);
      Block* target = type == 24 ? &m_device.Status() : m_device.Find(bank, type);
      if (!target) {
        code = 2;
      } else {
        std::memcpy(target->data(), f + 6, 256);
        ++m_device.writes;
      }
    }
    ans = "PRS2" + QByteArray(1, static_cast<char>(bank)) +
          QByteArray(1, static_cast<char>(type | 0x80));
    ans += code == 0 ? QByteArray("BOK") : QByteArray(2, '\0') + QByteArray(1, static_cast<char>(code));
    finish(ans);
  }
  return true;
}

// ---- kind 7: adapter block protocol ----------------------------------------------------

void CK7Simulator::ParseAdapter() {
  for (;;) {
    if (m_adapterWriteType < 0) {
      if (m_rx.size() < 4) return;
      const QByteArray cmd = m_rx.left(4);
      m_rx.remove(0, 4);
      const int type = U8(cmd, 3);
      Record(cmd, QStringLiteral("%1 type %2").arg(type & 0x80 ? QStringLiteral("write")
                                                               : QStringLiteral("read"))
                      .arg(type & 0x7F));
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (TakeFault(m_faults.noAnswer)) continue;
      }
      int code = 0;
      if (TakeRefusal(&code)) {
        Answer(QByteArray(1, static_cast<char>(code)), -1, false);
        continue;
      }
      if (type & 0x80) {
        m_adapterWriteType = type & 0x7F;
        Answer(QByteArray(1, char(6)), -1, false);
        continue;
      }
      Block b{};
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        if ((type & 0x7F) == 24) {
          b = m_device.StatusForRead();
        } else if (const Block* found = m_device.Find(m_device.CurrentBank(), type)) {
          b = *found;
        }
      }
      QByteArray ans = QByteArray(1, char(6)) + Bytes(b);
      ans.append(static_cast<char>(Sum8(b.data(), 256)));
      Answer(ans, 257, false);
    } else {
      if (m_rx.size() < 257) return;
      const QByteArray data = m_rx.left(257);
      m_rx.remove(0, 257);
      const int type = m_adapterWriteType;
      m_adapterWriteType = -1;
      Record(data, QStringLiteral("data type %1").arg(type));
      const auto* p = reinterpret_cast<const std::uint8_t*>(data.constData());
      std::uint8_t ack = Sum8(p, 256) == p[256] ? 6 : 21;
      if (ack == 6) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (Block* target = m_device.Find(m_device.CurrentBank(), type)) {
          std::memcpy(target->data(), p, 256);
          ++m_device.writes;
        }
      }
      Answer(QByteArray(1, static_cast<char>(ack)), -1, false);
    }
  }
}

// ---- kinds 1 to 3: legacy byte handshake ----------------------------------------------
//
// The device raises CTS when it is ready for a byte from the PC and drops it as soon as one
// came; it sends one byte for each DTR pulse of the PC. An idle device keeps CTS down and
// answers a DTR pulse with its wake-up bytes 6 and 10 (K7 AMP) or 6 and "n" (K7 Booster).

void CK7Simulator::LegacyQueueAnswer() {
  // m_cmd holds the four command bytes: network, node, channel byte, block type.
  const int network = U8(m_cmd, 0);
  const int type = U8(m_cmd, 3);
  const bool write = (type & 0x80) != 0;
  const int kind = m_config.kind;
  Record(m_cmd, QStringLiteral("cmd net %1 node %2 chan %3 type %4%5")
                    .arg(network).arg(U8(m_cmd, 1)).arg(U8(m_cmd, 2)).arg(type & 0x7F)
                    .arg(write ? QStringLiteral(" write") : QString()));
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_faults.silent || TakeFault(m_faults.noAnswer)) {
      m_legacy = LegacyState::Idle;
      return;
    }
  }
  int answer = 6;
  if (kind == 3 && network == 0) answer = 23;  // a Booster serves network stations only
  int code = 0;
  if (answer == 6 && TakeRefusal(&code)) answer = code;
  m_out.clear();
  m_out.push_back(static_cast<std::uint8_t>(answer));
  if (answer != 6) {
    if (kind != 1 && (answer == 21 || (answer >= 23 && answer <= 27))) {
      m_out.push_back(0);
      m_out.push_back(0);
    }
    m_afterSend = LegacyState::Idle;
    m_legacy = LegacyState::Sending;
    return;
  }
  if (write) {
    m_afterSend = LegacyState::WriteData;
    m_cmd.clear();
    m_cmd.append(static_cast<char>(type));
  } else if ((type & 0x7F) == 64) {
    std::pair<std::uint8_t, std::uint8_t> state{0x11, 0x22};  // two state bytes of a Booster
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (!m_states.empty()) {
        state = m_states.front();
        m_states.pop_front();
      }
    }
    m_out.push_back(state.first);
    m_out.push_back(state.second);
    m_afterSend = LegacyState::Idle;
  } else {
    Block b{};
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if ((type & 0x7F) == 24)
        b = m_device.StatusForRead();
      else if (const Block* found = m_device.Find(m_device.CurrentBank(), type))
        b = *found;
      std::uint8_t sum = Sum8(b.data(), 256);
      if (TakeFault(m_faults.badSum)) sum = static_cast<std::uint8_t>(sum ^ 0x5A);
      if (m_faults.forcedSum >= 0) sum = static_cast<std::uint8_t>(m_faults.forcedSum);
      for (std::uint8_t c : b) m_out.push_back(c);
      m_out.push_back(sum);
    }
    m_afterSend = LegacyState::Idle;
  }
  m_legacy = LegacyState::Sending;
}

void CK7Simulator::LegacyCommandDone() {
  // m_cmd: the type byte, then 256 data bytes and their sum.
  const int type = U8(m_cmd, 0) & 0x7F;
  const auto* p = reinterpret_cast<const std::uint8_t*>(m_cmd.constData()) + 1;
  Record(m_cmd.mid(1), QStringLiteral("data type %1").arg(type));
  std::uint8_t ack = 6;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Sum8(p, 256) != p[256]) {
      ack = 30;
    } else if (type == 24 && p[kStatusBank] == 8 && m_config.kind == 2) {
      ack = 30;  // this older AMP has no bank 8 and refuses the switch
    } else if (Block* target = m_device.Find(m_device.CurrentBank(), type)) {
      std::memcpy(target->data(), p, 256);
      ++m_device.writes;
    }
  }
  m_out.clear();
  m_out.push_back(ack);
  // A fast AMP acknowledges twice; the second 6 is already the next wake-up's first byte.
  if (ack == 6 && m_config.kind == 1) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_out.push_back(TakeFault(m_faults.badSecondAck) ? 21 : 6);
  }
  m_afterSend = LegacyState::Idle;
  m_legacy = LegacyState::Sending;
}

void CK7Simulator::RunLegacy() {
  m_line->SetRts(false);
  unsigned lastDsrCount = 0;
  m_line->ModemTransitions(nullptr, &lastDsrCount);
  bool pulse = false;
  auto lastEvent = Clock::now();
  auto sinceMs = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  while (!m_stop) {
    m_line->WaitForEvent(2);
    std::uint8_t b = 0;
    int r = 0;
    while ((r = m_line->Read(&b, 1, 0, 0)) == 1) {
      lastEvent = Clock::now();
      if (m_legacy == LegacyState::Command || m_legacy == LegacyState::WriteData) {
        m_line->SetRts(false);  // got it: the PC waits for this drop before the next byte
        m_cmd.append(static_cast<char>(b));
        if (m_legacy == LegacyState::Command && m_cmd.size() == 4) {
          LegacyQueueAnswer();
        } else if (m_legacy == LegacyState::WriteData && m_cmd.size() == 258) {
          LegacyCommandDone();
        } else {
          // A slow device also takes its time over every byte it receives.
          const int slow = Faults().slowByteMicros;
          if (slow > 0) std::this_thread::sleep_for(std::chrono::microseconds(slow));
          m_line->SetRts(true);
        }
      }
    }
    if (r < 0) break;
    // DTR starts low and every change is counted, so an odd count means "up" and the number
    // of rising edges since the last look follows from the two counts alone (reading the
    // level separately could miss a pulse that fell and rose in between).
    unsigned count = lastDsrCount;
    m_line->ModemTransitions(nullptr, &count);
    if ((count + 1) / 2 > (lastDsrCount + 1) / 2) pulse = true;
    lastDsrCount = count;
    if (!pulse) {
      // A half-done exchange is dropped after a quiet spell.
      if (m_legacy != LegacyState::Idle && sinceMs(lastEvent) > kLegacyAbandonMs) {
        m_line->SetRts(false);
        m_out.clear();
        m_legacy = LegacyState::Idle;
      }
      if (m_halfWake && sinceMs(m_halfWakeAt) > kHalfWakeMs) m_halfWake = false;
      continue;
    }
    pulse = false;
    lastEvent = Clock::now();
    CK7SimFaults f = Faults();
    if (f.silent) continue;
    if (m_halfWake && sinceMs(m_halfWakeAt) > kHalfWakeMs) m_halfWake = false;
    if (m_legacy != LegacyState::Waking && m_legacy != LegacyState::Sending) {
      // A pulse with nothing to send starts a new exchange: the wake-up.
      m_line->SetRts(false);
      m_out.clear();
      if (m_halfWake) {
        m_out.push_back(10);
      } else {
        m_out.push_back(static_cast<std::uint8_t>(f.wakeFirst ? f.wakeFirst : 6));
        m_out.push_back(m_config.kind == 3 ? 'n' : 10);
      }
      m_halfWake = false;
      m_legacy = LegacyState::Waking;
    }
    if (m_out.empty()) continue;
    if (f.slowByteMicros > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(f.slowByteMicros));
    const std::uint8_t c = m_out.front();
    m_out.pop_front();
    m_line->Write(&c, 1, 100);
    if (!m_out.empty()) continue;
    if (m_legacy == LegacyState::Waking) {
      m_cmd.clear();
      m_legacy = LegacyState::Command;
      m_line->SetRts(true);
    } else if (m_afterSend == LegacyState::WriteData) {
      m_legacy = LegacyState::WriteData;
      m_line->SetRts(true);
    } else {
      m_legacy = LegacyState::Idle;
      if (m_config.kind == 1 && c == 6 && m_cmd.size() == 258) {
        m_halfWake = true;
        m_halfWakeAt = Clock::now();
      }
    }
  }
  m_line->SetRts(false);
}

}  // namespace k7sim
