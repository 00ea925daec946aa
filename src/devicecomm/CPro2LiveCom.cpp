/*
 * Keeps a Rududori2 controller logged on from one background thread and turns what it sends into
 * queued records. StartPro2Logging reopens the port and starts the thread. Each pass of
 * LiveLogLoop logs on if needed, receives, checks for silence and, about once a second, queues the
 * link state. A logon counts only after SyncParamImage has filled m_image, from the cache file or
 * block by block. The loop ends through m_stopEvent, set by StopPro2Logging, by the thread's
 * wake-up or by the delivery thread when no client is left.
 */
#include "devicecomm/CPro2LiveCom.h"

#include "core/CDeadline.h"
#include "devicecomm/ImageLog.h"
#include "devicecomm/ParamCache.h"

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace std::chrono_literals;

namespace {

// Bytes in a logon or logoff telegram and in its answer; the closing ';' of an answer is at index
// 11.
constexpr int kShortTelegram = 12;
constexpr std::uint32_t kBlockReadMs = 1000;
constexpr std::uint32_t kHeaderWriteMs = 100;
constexpr std::uint32_t kLoggedOffAfterMs = 2000;
constexpr std::uint32_t kStatusEveryMs = 1000;

// Restores a flag when the scope ends.
class CFlagScope {
 public:
  // exchange sets the flag and fetches its old value in one step, so a nested scope puts back true
  // and the outer one stays in force.
  explicit CFlagScope(std::atomic<bool>& flag) : m_flag(flag), m_old(flag.exchange(true)) {}
  ~CFlagScope() { m_flag = m_old; }

 private:
  std::atomic<bool>& m_flag;
  bool m_old;
};

}  // namespace

CPro2LiveCom::CPro2LiveCom(unsigned comNumber) : K7_COM(comNumber) {}

// The thread is ended before the derived part goes, because it uses the members and overrides of
// this class.
CPro2LiveCom::~CPro2LiveCom() {
  StopPro2Logging();
  CloseCom(false, true);
}

bool CPro2LiveCom::LoggingThreadRunning() const {
  const CThreadRef t = m_liveThread.Get();
  return t && !t->IsFinished();
}

bool CPro2LiveCom::StartPro2Logging(CPro2LogOwner* owner) {
  if (LoggingThreadRunning()) return owner == m_owner.load();
  WaitThreadEnd(m_liveThread, kStopThreadTimeoutMs);  // a thread that ended by itself
  CloseCom(false, false);
  m_kind = kProtoRududori2;
  if (!OpenComPort()) return false;
  // The event is manual-reset: a stop from an earlier run stays set and would end the new loop at
  // its first wait.
  m_stopEvent.Reset();
  // Set before the thread starts, since LiveLogThreadProc hands it to the delivery thread at once.
  m_owner = owner;
  CThreadRef thread = StartThread([this](CWorkerThread& self) { return LiveLogThreadProc(self); },
                                  QStringLiteral("Pro2 live log COM%1").arg(m_comNumber));
  if (!thread) {
    m_owner = nullptr;
    return false;
  }
  thread->SetWakeUp([this] { m_stopEvent.Set(); });
  m_liveThread.Set(std::move(thread));
  return true;
}

bool CPro2LiveCom::StopPro2Logging() {
  if (!m_liveThread.Get()) return true;
  // The logoff goes out only after the thread has ended, so the loop can neither log on again
  // behind it nor take its answer.
  m_stopEvent.Set();
  WaitThreadEnd(m_liveThread, kStopThreadTimeoutMs);
  m_loggedOn = false;
  if (!m_line) return false;
  std::uint8_t buf[kShortTelegram] = {};
  std::memcpy(buf, "PRL2LOGOF", 9);
  return SendRududori2Packet(buf, kShortTelegram, buf, kShortTelegram, 500) &&
         std::memcmp(buf, "PRL2LOGOF", 9) == 0 && buf[11] == ';';
}

bool CPro2LiveCom::StopRequested() const {
  const CWorkerThread* self = CWorkerThread::Current();
  return m_stopEvent.IsSet() || (self && self->StopRequested());
}

bool CPro2LiveCom::QueueRecord(const Pro2LogMessage& record) { return m_queue.QueueRecord(record); }

void CPro2LiveCom::QueueStatus(std::int32_t code, std::int32_t value) {
  QueueRecord(MakePro2StatusRecord(code, value, FileTimeNow()));
}

Pro2LogMessage CPro2LiveCom::MakeDeviceInfoRecord() {
  return MakePro2DeviceInfoRecord(m_image, m_firmwareVersion, FileTimeNow(),
                                  m_image.StatusByte(StatusField::kHighestGroup) != 0);
}

bool CPro2LiveCom::IsPro2Logable(QByteArray* name) {
  // While logged on, the header already in m_image serves; otherwise the controller must log on as
  // the kind that can log and its bank 0 header is read first.
  if (!m_loggedOn) {
    if (!Rududori2Logon() || m_kind != kProtoRududori2Log || !ReadBankBlock(0, 0, kBlockReadMs)) return false;
  }
  const auto field = m_image.Block(0, 0).subspan(ImageHeader::kName, ImageHeader::kNameLength);
  QByteArray text(reinterpret_cast<const char*>(field.data()), qsizetype(field.size()));
  const qsizetype end = text.indexOf('\0');
  if (end >= 0) text.truncate(end);
  while (text.endsWith(' ')) text.chop(1);
  if (name) *name = text;
  return true;
}

void CPro2LiveCom::HandlePushedTelegram(const std::uint8_t* telegram, int length) {
  std::vector<Pro2LogMessage> records;
  HandlePro2PushedTelegram(std::span<const std::uint8_t>(telegram, std::size_t(length)), m_image,
                           m_clockOffset, FileTimeNow(), records);
  for (const auto& r : records) QueueRecord(r);
}

void CPro2LiveCom::DeviceNameChanged() {
  if (LoggingThreadRunning()) QueueRecord(MakeDeviceInfoRecord());
}

// ---- the live-logging thread ------------------------------------------------------------

unsigned CPro2LiveCom::LiveLogThreadProc(CWorkerThread& self) {
  // The callback runs on the delivery thread and only signals: StopDelivery joins that thread,
  // which cannot join itself.
  m_queue.StartDelivery(m_owner.load(), [this] { m_stopEvent.Set(); });
  LiveLogLoop(self);
  m_queue.StopDelivery();
  m_loggedOn = false;
  m_owner = nullptr;
  return 0;
}

bool CPro2LiveCom::SendLogOn() {
  std::uint8_t buf[kShortTelegram] = {'P', 'R', 'L', '2', 'O', 'N', 0x00, 0x1C, 0x00};
  return SendRududori2Packet(buf, kShortTelegram, buf, kShortTelegram, 500) &&
         std::memcmp(buf, "PRL2LOGON", 9) == 0 && buf[11] == ';';
}

void CPro2LiveCom::LiveLogLoop(CWorkerThread& self) {
  std::uint32_t lastStatus = K7TickCount();
  for (;;) {
    // The pause between receives, or between logon attempts, is also the stop check: any result
    // but a time-out ends the loop.
    const auto wait = m_loggedOn ? 10ms : 250ms;
    if (m_stopEvent.WaitFor(wait) != WaitStatus::TimedOut || self.StopRequested()) break;

    if (!m_loggedOn) {
      // SendLogOn comes last, when the image that pushed telegrams are handled with is filled. A
      // failure at any step leaves m_loggedOn false, and the whole chain is tried again on a later
      // pass.
      if (Rududori2Logon() && m_kind == kProtoRududori2Log && SyncParamImage() && !StopRequested() &&
          SendLogOn()) {
        m_lastPush = m_lastActivity;
        m_loggedOn = true;
        QueueRecord(MakePro2DeviceInfoRecord(m_image, m_firmwareVersion, FileTimeNow()));
      }
    }
    bool received = false;
    if (m_loggedOn) {
      CLockedCode port(&m_portLock, 1000);
      if (port.IsLocked() && m_line && m_line->Cts()) received = ReceiveRududori2(nullptr, 0, 500);
    }
    const std::uint32_t now = K7TickCount();
    if (!received && now - m_lastReceive >= kLoggedOffAfterMs) {
      // Silent: logged off; the next logon synchronises the image again.
      m_loggedOn = false;
      m_image.Clear();
    }
    // Unsigned subtraction survives the wrap of the tick count: 0x00000010 - 0xFFFFFFF0 gives 32.
    if (now - lastStatus >= kStatusEveryMs) {
      Pro2LinkState state;
      state.loggedOn = m_loggedOn;
      state.kind = unsigned(m_kind);
      state.firmwareCode = m_image.StatusByte(StatusField::kFirmwareCode);
      state.msSinceLastPush = std::int64_t(now - m_lastPush);
      state.msSinceLastByte = std::int64_t(now - m_lastReceive);
      const auto [code, value] = Pro2StatusFor(state);
      QueueStatus(code, value);
      lastStatus = now;
    }
  }
}

// ---- the parameter image and its cache -------------------------------------------------

int CPro2LiveCom::LoadParamCache(ParamImage* copyOut) {
  const auto cached = ReadParamCacheFile(ParamCachePath(m_comNumber));
  if (!cached) return 0;
  // Copied before the comparison, because the caller needs the old parts exactly when the identity
  // differs (result 1).
  if (copyOut) *copyOut = *cached;
  if (!IsSameParamImage(*cached, m_image)) return 1;
  m_image = *cached;
  return 2;
}

bool CPro2LiveCom::WriteParamCache() {
  return WriteParamCacheFile(ParamCachePath(m_comNumber), m_image);
}

// Every stop request or failed read of a header or part returns before WriteParamCache, so a
// half-read image does not reach the cache file. The headers of banks 0 and 1 must be read before
// LoadParamCache, which compares them with the file.
bool CPro2LiveCom::SyncParamImage() {
  CFlagScope synchronising(m_synchronising);
  if (!ReadBankBlock(0, 0, kBlockReadMs)) return false;
  QueueStatus(kPro2SyncStarted, 0);
  if (StopRequested() || !ReadBankBlock(1, 0, kBlockReadMs)) return false;
  QueueStatus(kPro2Synchronising, 1);
  if (StopRequested()) return false;

  ParamImage cache;
  const int loaded = LoadParamCache(&cache);
  if (loaded == 2) {
    QueueStatus(kPro2SyncFinished, 0);
    QueueStatus(kPro2Established, 0);
    return true;
  }
  if (StopRequested() || !ReadStatusBlock(kBlockReadMs)) return false;
  QueueStatus(kPro2Synchronising, 2);
  for (int bank = 2; bank <= 3; ++bank) {
    if (StopRequested() || !ReadBankBlock(bank, 0, kBlockReadMs)) return false;
    QueueStatus(kPro2Synchronising, bank + 1);
  }

  auto inUse = [this](unsigned bank, unsigned part) {
    return (m_image.Block(bank, 0)[ImageHeader::kInUse + part - 1] & 0x80) != 0;
  };
  // Starting at 1 avoids a division by zero and keeps the percentage below 100 until the end. With
  // 19 parts in use total is 20: the first part reports 95 / 20 + 5 = 9, the last 1805 / 20 + 5 =
  // 95.
  int total = 1;
  for (unsigned bank = 0; bank < ParamImage::kBanks; ++bank)
    for (unsigned part = 1; part < ParamImage::kBlocksPerBank; ++part) total += inUse(bank, part);
  int done = 0;
  for (unsigned bank = 0; bank < ParamImage::kBanks; ++bank) {
    for (unsigned part = 1; part < ParamImage::kBlocksPerBank; ++part) {
      if (!inUse(bank, part)) continue;
      if (StopRequested() || !ReadBankBlock(int(bank), int(part), kBlockReadMs)) return false;
      ++done;
      QueueStatus(kPro2Synchronising, done * 95 / total + 5);
      if (loaded == 1 && IsPartBlockChanged(m_image.Block(bank, part), cache.Block(bank, part))) {
        // The low half numbers the part across banks, 32 to a bank: part 5 of bank 2 gives 69. The
        // high half holds the reason.
        const std::uint32_t word = (part + bank * 32) | std::uint32_t(kSeamPartChanged) << 16;
        QueueRecord(MakePro2EventRecord('l', word, FileTimeNow()));
      }
    }
  }
  if (StopRequested()) return false;
  // A failed read of the extra bank does not end the synchronisation; it only leaves the flag at
  // 0.
  m_image.SetBank8Flag(ReadBankBlock(8, 0, kBlockReadMs) ? 1 : 0);

  if (StopRequested()) return false;
  auto header0 = m_image.Block(0, 0);
  const auto words = header0.subspan(ImageHeader::kSyncWords, 16);
  // When the bytes are all zero already, neither header is written to the controller.
  if (std::ranges::any_of(words, [](std::uint8_t b) { return b != 0; })) {
    std::ranges::fill(words, 0);
    std::array<std::uint8_t, kK7BlockSize> block;
    std::ranges::copy(header0, block.begin());
    WriteBankBlock(0, 0, kHeaderWriteMs, block.data());
    auto header1 = m_image.Block(1, 0);
    m_image.SetU32At(ParamImage::BlockOffset(1, 0) + ImageHeader::kSyncWords, GetPackedDateTime());
    std::ranges::copy(header1, block.begin());
    WriteBankBlock(1, 0, kHeaderWriteMs, block.data());
  }
  QueueStatus(kPro2Synchronising, 100);
  if (!WriteParamCache()) qCWarning(lcK7Images) << "cannot write the parameter cache of COM" << m_comNumber;
  QueueStatus(kPro2SyncFinished, 0);
  QueueStatus(kPro2Established, 0);
  return true;
}
