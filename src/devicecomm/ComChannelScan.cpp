// ComChannel: the background network scan, one address per idle turn of the worker.
//
// Scan job (279 bytes, under the scan lock; the payload of ScanResult):
//   0   u32  1 while a job is armed, 0 = none
//   4   u32  caller's value
//   8   9 bytes: network, distributor, channel (bit 0, bit 7 set), bank 0, block type 0x20,
//        u32 time-out 2000 ms (bytes 13-16)
//   17  page header (slot 0, bank 0) of the identified controller
//   273 i16 firmware, 275 i32 device-type character
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComProtocolKind.h"

#include "core/ByteOrder.h"
#include "core/K7AppServices.h"
#include "core/K7Draw.h"
#include "core/K7Format.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComResult.h"

#include <cstring>

namespace {

constexpr uint32_t kScanLockMs = 500;
constexpr uint32_t kScanTimeoutMs = 2000;
constexpr int kJobArmed = 0, kJobValue = 4, kJobAddress = 8, kJobNetwork = 8, kJobDistributor = 9,
              kJobChannel = 10, kJobBank = 11, kJobType = 12, kJobTimeout = 13, kJobHeader = 17,
              kJobFirmware = 273, kJobDeviceType = 275;
constexpr int kAddressBytes = 9;

struct ScanGuard {
  CExecutionLock& lock;
  uint32_t token;
  ScanGuard(CExecutionLock& l, uint32_t timeoutMs) : lock(l), token(l.Lock(timeoutMs)) {}
  ~ScanGuard() {
    if (token) lock.Unlock(token);
  }
  explicit operator bool() const { return token != 0; }
};

using Job = std::array<uint8_t, kScanJobSize>;

QByteArray JobBytes(const Job& job) { return QByteArray(reinterpret_cast<const char*>(job.data()), int(job.size())); }

uint64_t JobAddress(const Job& job, uint8_t type) {
  uint64_t a = 0;
  for (int i = 0; i < 8; ++i) a |= uint64_t(job[kJobAddress + i]) << (8 * i);
  a &= ~(uint64_t(0xFFFF) << 24);  // bank and type
  return a | uint64_t(type) << 32;
}

}  // namespace

bool ConfirmDeviceAddress(uint8_t* header, const uint8_t* found) {
  if (found[0] == 0 || (header[4] == found[0] && header[5] == found[1] && header[6] == found[2])) return false;
  const uint8_t old[3] = {header[4], header[5], header[6]};
  header[4] = found[0];
  header[5] = found[1];
  header[6] = found[2];
  if (GetReadOnlyMode()) return false;
  if (const auto& writeLog = K7AppServices().writeLog)
    writeLog(QStringLiteral("MSG"), K7Format(LoadResString(63033), int(old[0]), int(old[1]), int(old[2] & 1),
                                                  int(found[0]), int(found[1]), int(found[2] & 1)));
  return true;
}

void ComChannel::StartNetworkScan(int network, const QString& mask, uint32_t value) {
  QByteArray m(512, '0');
  if (mask.size() >= 512)
    for (int i = 0; i < 512; ++i) m[i] = mask.at(i).toLatin1();
  if (network != 0 && !m.contains('1')) return;
  {
    ScanGuard g(m_scanLock, CExecutionLock::kInfinite);
    m_scanMask = m;
    m_scanJob.fill(0);
    PutU32(m_scanJob.data() + kJobArmed, 1);
    PutU32(m_scanJob.data() + kJobValue, value);
    m_scanJob[kJobNetwork] = uint8_t(network);
    m_scanJob[kJobDistributor] = 0;
    m_scanJob[kJobChannel] = 0x80;
    m_scanJob[kJobBank] = 0;
    m_scanJob[kJobType] = 0x20;
    PutU32(m_scanJob.data() + kJobTimeout, kScanTimeoutMs);
  }
  m_wake.Set();
}

void ComChannel::StopNetworkScan() {
  ScanGuard g(m_scanLock, CExecutionLock::kInfinite);
  m_scanJob.fill(0);
}

bool ComChannel::IsScanArmed() {
  ScanGuard g(m_scanLock, CExecutionLock::kInfinite);
  return GetU32(m_scanJob.data() + kJobArmed) != 0;
}

void ComChannel::NoteDeviceAddressed(const ComTask& task) {
  if (task.Network == 0) return;
  ScanGuard g(m_scanLock, kScanLockMs);
  if (!g || GetU32(m_scanJob.data() + kJobArmed) == 0) return;
  const unsigned index = task.AddressIndex();
  if (index < 512) m_scanMask[index] = '0';
}

int ComChannel::IdentifyDevice(std::array<uint8_t, kScanJobSize>& job) {
  if (job[kJobNetwork] != 0)
    ReportInfoText(1, K7Format(LoadResString(61274), int(job[kJobDistributor]), int(job[kJobChannel] & 1)));
  uint8_t status[256] = {};
  if (!TransferBlock(JobAddress(job, 0x18), job[kJobTimeout + 3], status, true)) return 0;
  if (m_stop.IsSet()) return 2;
  int16_t fw = 0;
  int32_t type = 0;
  GetDeviceKind(status, &fw, &type);
  PutU16(job.data() + kJobFirmware, uint16_t(fw));
  PutU32(job.data() + kJobDeviceType, uint32_t(type));
  return TransferBlock(JobAddress(job, 0x20), job[kJobTimeout + 3], job.data() + kJobHeader, true) ? 1 : 0;
}

bool ComChannel::ScanStep(const uint8_t* address9, uint8_t* block, int firmware, int deviceType) {
  Job job;
  QByteArray mask;
  {
    ScanGuard g(m_scanLock, kScanLockMs);
    if (!g) return false;
    job = m_scanJob;
    mask = m_scanMask;
  }
  if (GetU32(job.data() + kJobArmed) == 0) return false;
  if (address9) std::memcpy(job.data() + kJobAddress, address9, kAddressBytes);
  const uint32_t armedValue = GetU32(job.data() + kJobValue);

  // Writes the job's current address back while the same job is still armed (a stop or a new
  // job in between wins).
  auto storeAddress = [&](uint8_t distributor, uint8_t channel) {
    ScanGuard g(m_scanLock, kScanLockMs);
    if (!g || GetU32(m_scanJob.data() + kJobArmed) == 0 || GetU32(m_scanJob.data() + kJobValue) != armedValue)
      return;
    m_scanJob[kJobDistributor] = distributor;
    m_scanJob[kJobChannel] = channel;
  };
  auto setMask = [&](unsigned index, char c) {
    ScanGuard g(m_scanLock, kScanLockMs);
    if (g && index < 512) m_scanMask[index] = c;
  };
  auto finish = [&]() {
    StopNetworkScan();
    job[kJobNetwork] = 0;
    job[kJobDistributor] = 0;
    Q_EMIT ScanResult(kScanOver, JobBytes(job));
  };

  const bool network = job[kJobNetwork] != 0;
  unsigned index = unsigned(job[kJobDistributor]) * 2 + (job[kJobChannel] & 1);
  if (network) {
    if (address9 && mask.at(index) == '0') return false;
    unsigned found = index;
    bool any = false;
    for (unsigned n = 0; n < 512; ++n) {
      const unsigned i = (index + n) % 512;
      if (mask.at(i) != '0') {
        found = i;
        any = true;
        break;
      }
    }
    if (!any) {
      finish();
      return false;
    }
    index = found;
    job[kJobDistributor] = uint8_t(index >> 1);
    job[kJobChannel] = uint8_t(0x80 | (index & 1));
    storeAddress(job[kJobDistributor], job[kJobChannel]);
  }

  // A port of protocol kind 5, 6 or 7 carries one controller and no stations: it answers every
  // station address itself, so a station scan there would "find" it 512 times. Each address is
  // given up unasked.
  const int kind = m_port->ProtocolKind();
  const bool noStations = network && IsSingleControllerKind(kind);

  bool identified = false;
  uint32_t result = 0;
  if (noStations) {
    identified = false;
  } else if (address9 && block) {
    std::memcpy(job.data() + kJobHeader, block, 256);
    PutU16(job.data() + kJobFirmware, uint16_t(firmware));
    PutU32(job.data() + kJobDeviceType, uint32_t(deviceType));
    identified = true;
  } else {
    const int r = IdentifyDevice(job);
    if (r == 2) return true;
    identified = r == 1;
    result = m_port->LastResult();
  }

  if (!identified && (result == 2 || result == 6 || result == 13)) {
    // Worth another try: the address is tried three times in all before it is given up.
    const char c = mask.at(index);
    setMask(index, c == '1' ? '2' : c == '2' ? '3' : '0');
  } else {
    if (result == 12 || result == 19) ReportError(1, ComResultText(result));
    setMask(index, '0');
    if (identified) {
      uint8_t* header = job.data() + kJobHeader;
      const uint8_t foundAddress[3] = {job[kJobNetwork], job[kJobDistributor], job[kJobChannel]};
      if (ConfirmDeviceAddress(header, foundAddress)) {
        if (block) {
          header[128] &= 0xFE;
          std::memcpy(block, header, 256);
        } else {
          // Only the address bytes change: the header goes back as it was read, without the
          // flags a program's own header write adds.
          uint8_t copy[256];
          std::memcpy(copy, header, 256);
          if (!TransferBlock(JobAddress(job, 0xA0), job[kJobTimeout + 3], copy, true, false)) {
            ReportError(1, ComResultText(m_port->LastResult()));
            return true;
          }
        }
      }
    }
    Q_EMIT ScanResult(identified ? kScanIdentified : kScanNotFound, JobBytes(job));
  }

  if (!network) {
    finish();
    return true;
  }
  const unsigned next = index + 1;
  storeAddress(uint8_t((next >> 1) % 256), uint8_t(0x80 | (next & 1)));
  return true;
}
