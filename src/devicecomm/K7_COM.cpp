// K7_COM: port settings per kind, detection, closing, the transfer frame shared by every
// block operation, bank selection and the line primitives.
#include "devicecomm/K7_COM.h"

#include "core/CDeadline.h"
#include "devicecomm/K7ComLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace {

// Line settings and time-outs of one protocol kind. A constant is the fixed part of a time-out, to
// which m_multiplier ms per byte are added: writing 256 bytes at 38400 baud may take 61 + 256 =
// 317 ms.
struct KindSettings {
  int baud;
  bool ctsFlow;
  bool rtsHandshake;
  bool dtr;
  int writeConstant;   // ms
  int readInterval;    // ms between bytes
  int readConstant;    // ms, total constant of a read
};

// All kinds: 8 data bits, no parity, 2 stop bits, raw.
KindSettings SettingsOfKind(int kind) {
  // A kind without a case of its own, kProtoNone included, gets the 38400 baud settings without
  // flow control.
  switch (kind) {
    case kProtoNetwork: return {115200, false, false, false, 61, 31, 310};
    case kProtoRududori2:
    case kProtoRududori2Log: return {9600, true, false, true, 55, 255, 255};
    case kProtoAdapter: return {38400, true, true, false, 61, 31, 31};
    default: return {38400, false, false, false, 61, 31, 31};
  }
}


// Guards g_adapterMatch, which all K7_COM objects share.
std::mutex g_adapterMutex;
CUsbAdapterMatch g_adapterMatch;

}  // namespace

// The last transfer is dated 5000 ms back so that SelectBlockBank soon finds the kept status block
// too old and reads a real one before it compares banks.
K7_COM::K7_COM(unsigned comNumber) : m_comNumber(comNumber) {
  const std::uint32_t now = K7TickCount();
  m_lastActivity = m_lastWrite = m_lastPush = m_lastReceive = now;
  m_lastTransfer = now - 5000;
}

K7_COM::~K7_COM() { CloseCom(true, false); }

// A path set explicitly wins over the one derived from the COM number.
QString K7_COM::DevicePath() const {
  return m_devicePath.isEmpty() ? k7::DefaultComDevicePath(m_comNumber) : m_devicePath;
}

// ---- opening, detection, closing ---------------------------------------------------------

bool K7_COM::OpenComPort() {
  // A line that is already open is kept and only set up again, which lets InitCom go from probe to
  // probe without reopening. The settings follow m_kind, so callers set it first.
  if (!m_line) {
    k7::SerialOpenError error = k7::SerialOpenError::None;
    m_line = k7::OpenSerialLine(DevicePath(), &error);
    if (!m_line) {
      // A port in use by another program keeps the kind; anything else forgets it.
      if (error != k7::SerialOpenError::Busy) m_kind = kProtoNone;
      qCDebug(lcK7Com) << "cannot open" << DevicePath() << int(error);
      return false;
    }
  }
  const KindSettings k = SettingsOfKind(m_kind);
  k7::SerialSettings s;
  s.baud = k.baud;
  s.ctsOutputFlow = k.ctsFlow;
  s.rtsHandshake = k.rtsHandshake;
  s.dtr = k.dtr;
  s.rts = false;
  if (!m_line->Configure(s)) {
    // Closing also resets m_kind, unless a running logging thread keeps the port.
    CloseCom(false, false);
    return false;
  }
  // Both multipliers are (baud + 9999) / baud ms per byte: 1 at 38400 and 115200, 2 at 9600.
  m_multiplier = (k.baud + 9999) / k.baud;
  m_writeConstant = k.writeConstant;
  m_readInterval = k.readInterval;
  m_readConstant = k.readConstant;
  m_extraAck = false;
  m_lastActivity = K7TickCount();
  // Bytes left over from before the new settings must not be taken for the answer to the next
  // request.
  m_line->Purge(true, true);
  return true;
}

// Changes the waits ReadExact uses; the next OpenComPort replaces both with the kind's own values.
void K7_COM::ApplyReadTimeouts(int intervalMs, int totalConstantMs) {
  m_readInterval = intervalMs;
  m_readConstant = totalConstantMs;
}

// Without force, a logging thread that is still running keeps the port: the call then returns with
// line, kind and time-outs unchanged. stopLogging asks it to end first. With force the line is
// closed regardless. Closing a port that is not open is allowed and still clears the kind.
void K7_COM::CloseCom(bool stopLogging, bool force) {
  if (!force) {
    if (stopLogging) StopPro2Logging();
    if (LoggingThreadRunning()) return;
  }
  if (m_line) {
    m_line->Purge(true, true);
    m_line->SetDtr(false);
    m_line->Close();
    m_line.reset();
  }
  m_writeConstant = m_readConstant = 0;
  m_kind = kProtoNone;
}

void K7_COM::SetUsbAdapterMatch(const CUsbAdapterMatch& match) {
  std::lock_guard<std::mutex> guard(g_adapterMutex);
  g_adapterMatch = match;
}

// Goes from the cheapest test to the costliest: listed COM number, kernel driver, USB ids. The
// shared match is copied under the lock, so the file system lookups run without holding it.
bool K7_COM::IsUsbAdapterPort(const QString& devicePath, unsigned comNumber) {
  CUsbAdapterMatch m;
  {
    std::lock_guard<std::mutex> guard(g_adapterMutex);
    m = g_adapterMatch;
  }
  // Number 0 never matches by number; such a port can still match by driver or id.
  if (comNumber != 0 && m.comNumbers.contains(comNumber)) return true;
  if (m.drivers.isEmpty() && m.vidPids.isEmpty()) return false;
  // /dev/ttyUSB0 (or a link to it) -> /sys/class/tty/ttyUSB0/device: the USB interface; its
  // driver link names the kernel driver, and a parent folder holds idVendor/idProduct.
  const QFileInfo dev(devicePath);
  // sysfs knows only the kernel's name, so a link is followed to its target first.
  const QString name = QFileInfo(dev.isSymLink() ? dev.canonicalFilePath() : devicePath).fileName();
  if (name.isEmpty()) return false;
  const QString device = m.sysfsRoot + QStringLiteral("/class/tty/") + name + QStringLiteral("/device");
  if (!QFileInfo::exists(device)) return false;
  // If the driver link is missing, the canonical path and thus the name are empty, and the search
  // goes on with the ids.
  const QString driver = QFileInfo(QFileInfo(device + QStringLiteral("/driver")).canonicalFilePath()).fileName();
  if (!driver.isEmpty() && m.drivers.contains(driver)) return true;
  // Looks in the interface's own folder and then in up to three parents. The first folder holding
  // both files decides. The id is built in lower case, so entries of vidPids must look like
  // 1a2b:3c4d to match.
  QDir dir(QFileInfo(device).canonicalFilePath());
  for (int up = 0; up < 4 && !dir.isRoot(); ++up) {
    QFile vid(dir.filePath(QStringLiteral("idVendor"))), pid(dir.filePath(QStringLiteral("idProduct")));
    if (vid.open(QIODevice::ReadOnly) && pid.open(QIODevice::ReadOnly)) {
      const QString id = QString::fromLatin1(vid.readAll().trimmed() + ':' + pid.readAll().trimmed()).toLower();
      return m.vidPids.contains(id);
    }
    if (!dir.cdUp()) break;
  }
  return false;
}

// Finds the protocol by trial: each probe sets m_kind, sets up the line for it and waits for a
// fitting answer, and the first success ends the search. If no probe succeeds, the line is closed.
// m_result and m_hint help to judge a probe and are cleared on leaving, so that a failed probe
// does not look like the outcome.
int K7_COM::InitCom(int requestedKind) {
  m_detecting = true;
  // The line is in use by the logging thread, so nothing is probed. The kind counts only once the
  // log is connected or synchronising.
  if (LoggingThreadRunning()) {
    const int kind = (m_loggedOn || m_synchronising) ? m_kind : int(kProtoNone);
    m_result = 0;
    m_hint = 0;
    m_detecting = false;
    return kind;
  }
  // Probe order: the requested kind (or the adapter's kind 7), then 2, 3, 4, 5, 6, 7 without
  // the requested kind. 1 and 2 are one probe, so are 5 and 6.
  int order[8];
  int count = 0;
  const int first = IsUsbAdapterPort(DevicePath(), m_comNumber) ? int(kProtoAdapter) : requestedKind;
  // A request of 0 adds nothing here. On a port that is not an adapter, a request of 4 gives the
  // order 4, 2, 3, 5, 6, 7. At most seven entries arise, so order cannot overflow.
  if (first >= kProtoK7AmpFast && first <= kProtoAdapter) order[count++] = first;
  for (int k = kProtoK7Amp; k <= kProtoAdapter; ++k)
    if (k != requestedKind) order[count++] = k;

  int found = kProtoNone;
  // A break inside the switch ends only the current probe; the loop goes on while found is still
  // zero.
  for (int i = 0; i < count && !found; ++i) {
    // Cleared so that a type left by an earlier probe cannot decide this one.
    m_deviceType = 0;
    const int k = order[i];
    std::uint8_t scratch[256];
    switch (k) {
      case kProtoK7AmpFast:
      case kProtoK7Amp: {
        m_kind = kProtoK7Amp;
        if (!OpenComPort()) break;
        m_settlePending = true;
        const BlockAddress status = MakeBlockAddress(0, 0, 0, 0, BlockType::kStatus, 1565);
        bool ok = false;
        std::uint32_t took = 0;
        // The time is measured anew for each attempt, so a failed first try does not make the
        // answer look slow.
        for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
          const std::uint32_t t0 = K7TickCount();
          ok = ReadK7Block(status, 0, scratch, true);
          took = K7TickCount() - t0;
        }
        if (!ok) {
          // A failed read can still identify the partner, by its result code or by the hint it
          // left.
          if (m_result == 16) {
            found = m_kind = kProtoK7Amp;
          } else if (m_hint == 8) {
            found = m_kind = kProtoBooster;
            m_lastBankAddress = 0;
          }
          break;
        }
        if (m_deviceType == 52) {
          found = m_kind = kProtoK7Amp;
        } else if (took > 300) {
          scratch[StatusField::kCurrentBank] = 8;
          if (WriteK7Block(status, 0, scratch, true)) {
            found = m_kind = kProtoK7AmpFast;
          } else if (m_result == 6) {
            found = m_kind = kProtoK7Amp;
          }
        } else {
          found = m_kind = kProtoK7AmpFast;
        }
        break;
      }
      case kProtoBooster: {
        m_kind = kProtoBooster;
        if (!OpenComPort()) break;
        m_settlePending = true;
        const BlockAddress a = MakeBlockAddress(1, 0, 0, 0, BlockType::kStatus, 1510, true);
        // The 64-bit address goes out as two halves: the low word, then the word with type and
        // time-out.
        if (SendLegacyCommand(std::uint32_t(a), std::uint32_t(a >> 32)) || m_result == 16) found = kProtoBooster;
        m_lastBankAddress = 0;
        break;
      }
      case kProtoNetwork:
        m_kind = kProtoNetwork;
        if (!OpenComPort()) break;
        if (TaggedSelfTest()) {
          found = kProtoNetwork;
          m_deviceType = 65;
        }
        break;
      case kProtoRududori2:
      case kProtoRududori2Log:
        // One logon serves both kinds, so the answer is taken from m_kind and not from k.
        if (Rududori2Logon()) found = m_kind;
        break;
      case kProtoAdapter: {
        m_kind = kProtoAdapter;
        if (!OpenComPort()) break;
        m_settlePending = true;
        const BlockAddress status = MakeBlockAddress(0, 0, 0, 0, BlockType::kStatus, 1255);
        // A successful read is not enough here; the device type must also be one of these four.
        if (ReadK7Block(status, 0, scratch, true) &&
            (m_deviceType == 66 || m_deviceType == 55 || m_deviceType == 56 || m_deviceType == 49))
          found = kProtoAdapter;
        break;
      }
      default:
        break;
    }
    qCDebug(lcK7Com) << "COM" << m_comNumber << "probe" << k << (found ? "found" : "failed")
                     << "result" << m_result;
  }
  if (!found) {
    m_kind = kProtoNone;
    CloseCom(false, false);
  } else {
    m_kind = found;
  }
  m_result = 0;
  m_hint = 0;
  m_detecting = false;
  return found;
}

// ---- transfer frame ------------------------------------------------------------------

bool K7_COM::BeginTransfer(std::uint32_t timeoutMs) {
  // Each call that returns true must be followed by one EndTransfer on the same thread, since the
  // lock token and the saved scheduling class are kept in members. After false nothing is held,
  // and EndTransfer must not be called.
  if (!m_line) {
    SetResult(ComResult::NotInitialized);
    return false;
  }
  const std::uint32_t token = m_generalLock.Lock(timeoutMs);
  if (token == 0) {
    // Another thread holds the port for longer than this operation may wait. Report it as
    // a time-out: the result field still belongs to the other thread's transfer.
    SetResult(ComResult::TimeOut);
    return false;
  }
  m_transferToken = token;
  if (m_kind <= kProtoBooster) {
    // The byte handshake must follow CTS within milliseconds: raise this thread's
    // scheduling class for the transfer where the system permits it, else go on as is.
    sched_param p{};
    // The lowest round-robin priority already goes ahead of normally scheduled threads.
    // m_priorityRaised records whether EndTransfer has anything to undo.
    if (pthread_getschedparam(pthread_self(), &m_savedPolicy, &p) == 0) {
      m_savedPriority = p.sched_priority;
      sched_param rt{};
      rt.sched_priority = sched_get_priority_min(SCHED_RR);
      m_priorityRaised = pthread_setschedparam(pthread_self(), SCHED_RR, &rt) == 0;
    }
  }
  return true;
}

void K7_COM::EndTransfer() {
  // The scheduling class is restored before unlocking, because the next holder of the lock may
  // overwrite the saved values.
  if (m_priorityRaised) {
    sched_param p{};
    p.sched_priority = m_savedPriority;
    pthread_setschedparam(pthread_self(), m_savedPolicy, &p);
    m_priorityRaised = false;
  }
  const std::uint32_t token = m_transferToken;
  // The token is kept until Unlock answers true.
  if (m_generalLock.Unlock(token)) m_transferToken = 0;
}

// The time-out runs from the call, so waiting for the port uses up part of it: of 1500 ms with 400
// spent on the lock, LegacyRead gets about 1100. The Rududori2 calls take the whole time-out with
// the start time instead.
bool K7_COM::ReadK7Block(BlockAddress address, std::uint8_t timeoutHigh, std::uint8_t* out,
                         bool direct) {
  const std::uint32_t start = K7TickCount();
  const std::uint32_t timeout = BlockTimeout(address, timeoutHigh);
  CDeadline deadline(timeout, start);
  if (!BeginTransfer(deadline.Remaining())) return false;
  if (BlockNetwork(address) == 2) address &= ~BlockAddress(kBlockStructuredFlag);
  // The type byte sits in bits 32-39 of the address. Clearing its write bit makes an address last
  // used for writing fit for reading; WriteK7Block sets the bit.
  address &= ~(BlockAddress(BlockType::kWriteBit) << 32);
  bool ok = false;
  switch (m_kind) {
    case kProtoK7AmpFast:
    case kProtoK7Amp:
    case kProtoBooster: ok = LegacyRead(address, deadline.Remaining(), out); break;
    case kProtoNetwork: ok = TaggedRead(address, out); break;
    case kProtoRududori2:
    case kProtoRududori2Log: ok = Rududori2Read(address, timeout, start, out, direct); break;
    case kProtoAdapter: ok = AdapterRead(address, deadline.Remaining(), out); break;
    default: SetResult(ComResult::NotSupported); break;
  }
  EndTransfer();
  return ok;
}

bool K7_COM::WriteK7Block(BlockAddress address, std::uint8_t timeoutHigh, std::uint8_t* data,
                          bool direct) {
  // Without data there is nothing to do: the call succeeds without touching the line or the
  // result.
  if (!data) return true;
  const std::uint32_t start = K7TickCount();
  const std::uint32_t timeout = BlockTimeout(address, timeoutHigh);
  CDeadline deadline(timeout, start);
  if (!BeginTransfer(deadline.Remaining())) return false;
  if (BlockNetwork(address) == 2) address &= ~BlockAddress(kBlockStructuredFlag);
  address |= BlockAddress(BlockType::kWriteBit) << 32;
  bool ok = false;
  switch (m_kind) {
    case kProtoK7AmpFast:
    case kProtoK7Amp:
    case kProtoBooster: ok = LegacyWrite(address, deadline.Remaining(), data); break;
    case kProtoNetwork: ok = TaggedWrite(address, data); break;
    case kProtoRududori2:
    case kProtoRududori2Log: ok = Rududori2Write(address, timeout, start, data, direct); break;
    case kProtoAdapter: ok = AdapterWrite(address, deadline.Remaining(), data); break;
    default: SetResult(ComResult::NotSupported); break;
  }
  EndTransfer();
  return ok;
}

bool K7_COM::GetK7State(BlockAddress address, std::uint8_t timeoutHigh, std::uint8_t* out) {
  // Only a Booster answers state requests, and only for an address with a network. The result
  // tells a closed port from an unsuitable kind or address.
  if (m_kind != kProtoBooster || BlockNetwork(address) == 0) {
    SetResult(m_line ? ComResult::NotSupported : ComResult::NotInitialized);
    return false;
  }
  CDeadline deadline(BlockTimeout(address, timeoutHigh));
  if (!BeginTransfer(deadline.Remaining())) return false;
  const bool ok = LegacyState(address, out);
  EndTransfer();
  return ok;
}

// Makes the bank named in the address the controller's current one. The bank is a byte of the
// status block, so a change means writing that block back: with bank 3 kept and 5 wanted, the byte
// is set to 5 and the block written; with 5 kept, nothing is written.
bool K7_COM::SelectBlockBank(std::uint32_t address, std::uint32_t typeAndTimeout,
                             std::uint8_t timeoutHigh) {
  const BlockAddress full = BlockAddress(typeAndTimeout) << 32 | address;
  const unsigned type = BlockTypeOf(full);
  const unsigned bank = BlockBank(full);
  // Other block types do not depend on the bank. The status block's type, 24, is among them, so
  // the transfers below need no bank selection of their own.
  if (type < 32 || type > 63 || bank == kBankKeep) return true;
  bool forceRead = false;
  switch (m_kind) {
    case kProtoK7AmpFast:
    case kProtoK7Amp:
    case kProtoAdapter: break;
    case kProtoBooster: {
      // Behind a Booster the kept status block may belong to another station, so a change of node
      // or channel forces a fresh read.
      const BlockAddress last = m_lastBankAddress;
      forceRead = BlockNode(last) != BlockNode(full) || BlockChannel(last) != BlockChannel(full);
      break;
    }
    case kProtoNetwork: return true;
    case kProtoRududori2:
    case kProtoRududori2Log:
      // The telegrams carry the bank themselves.
      m_image.SetStatusByte(StatusField::kCurrentBank, static_cast<std::uint8_t>(bank));
      return true;
    default:
      SetResult(m_line ? ComResult::NotSupported : ComResult::NotInitialized);
      return false;
  }
  // Keeps the low 24 address bits and the time-out in bits 40-63, and puts the wanted bank into
  // bits 24-31 and the status type into bits 32-39.
  BlockAddress status = (full & 0x00FFFFFFull) | (full & (0xFFFFFFull << 40)) |
                        BlockAddress(BlockType::kStatus) << 32 | BlockAddress(bank) << 24;
  // After more than 5000 ms without a transfer the kept status block is no longer relied on.
  if (forceRead || K7TickCount() - m_lastTransfer > 5000) {
    std::uint8_t current[256];
    if (!ReadK7Block(status, timeoutHigh, current, true)) return false;
    // Copied here because StoreBlockInImage keeps no blocks for a Booster, while the comparison
    // below needs this one.
    std::memcpy(m_image.Status().data(), current, 256);
  }
  if (m_image.StatusByte(StatusField::kCurrentBank) != bank) {
    // WriteK7Block takes a writable buffer, so it gets a copy and the image's own block stays as
    // set.
    std::uint8_t block[256];
    m_image.SetStatusByte(StatusField::kCurrentBank, static_cast<std::uint8_t>(bank));
    std::memcpy(block, m_image.Status().data(), 256);
    if (!WriteK7Block(status, timeoutHigh, block, true)) return false;
    status |= BlockAddress(BlockType::kWriteBit) << 32;
  }
  m_lastBankAddress = status;
  m_lastBankTimeoutHigh = timeoutHigh;
  return true;
}

// ---- the parameter image -----------------------------------------------------------------

void K7_COM::StoreBlockInImage(const std::uint8_t* block, std::uint8_t typeByte) {
  const std::span<const std::uint8_t, kK7BlockSize> b(block, kK7BlockSize);
  // Done before the return below, so the device type is also known for kinds whose blocks are not
  // kept; InitCom relies on it.
  if (typeByte == BlockType::kStatus) m_deviceType = DeviceTypeFromStatusBlock(b);
  // A Booster and a network interface speak for many stations: their blocks are not kept.
  if (ServesStations(m_kind)) return;
  if (StoreBlockInParamImage(m_image, b, typeByte, &m_clockOffset, PcSecondsSince1601()) ==
      ImageStore::KeptNameChanged)
    DeviceNameChanged();
}

bool K7_COM::ReadBlockFromImage(std::uint8_t* out, std::uint8_t typeByte) {
  // The counterpart of StoreBlockInImage: where no blocks are kept, the image has nothing to
  // answer with.
  if (ServesStations(m_kind)) return false;
  return ReadBlockFromParamImage(m_image, std::span<std::uint8_t, kK7BlockSize>(out, kK7BlockSize),
                                 typeByte, LoggingThreadRunning(), m_clockOffset,
                                 PcSecondsSince1601());
}

// ---- line primitives -------------------------------------------------------------------

bool K7_COM::WaitForCts(std::uint32_t timeoutMs, bool state) {
  if (m_line && m_line->WaitForModemLine(false, state, static_cast<int>(timeoutMs))) return true;
  SetResult(ComResult::PortTimeOut);
  return false;
}

bool K7_COM::WriteExact(int n) {
  // Sends n bytes from position m_fill, which is left unchanged. At 9600 baud 256 bytes may take
  // 55 + 2 * 256 = 567 ms. A partial write and a missing line both count as a time-out.
  const int timeout = m_writeConstant + m_multiplier * n;
  const int w = m_line ? m_line->Write(m_buf.data() + m_fill, n, timeout) : -1;
  if (w != n) {
    SetResult(ComResult::TimeOut);
    return false;
  }
  return true;
}

bool K7_COM::ReadExact(int n, std::uint32_t deadlineMs) {
  // Collects n bytes at m_fill, which is left unchanged, over as many reads as needed. A read that
  // brings nothing ends the loop early; on failure the bytes received so far remain in m_buf.
  CDeadline deadline(deadlineMs);
  int got = 0;
  while (got < n) {
    const std::uint32_t left = deadline.Remaining();
    if (left == 0 || !m_line) break;
    // The wait shrinks with the bytes still missing and never exceeds the deadline: 256 missing at
    // 38400 baud allow 31 + 256 = 287 ms, but only 200 if no more is left.
    int wait = m_readConstant + m_multiplier * (n - got);
    if (std::uint32_t(wait) > left) wait = static_cast<int>(left);
    const int r = m_line->Read(m_buf.data() + m_fill + got, n - got, wait, m_readInterval);
    if (r <= 0) break;
    got += r;
  }
  if (got == n) return true;
  SetResult(ComResult::TimeOut);
  return false;
}
