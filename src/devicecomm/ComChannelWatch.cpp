// ComChannel: continuous measuring (0x8007) and surveillance (0x8008, ended by 0x8009).
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComProtocolKind.h"

#include "core/ByteOrder.h"
#include "core/CDeadline.h"
#include "core/K7Format.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/Pro2LogMessage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr uint32_t kWatchTransferMs = 2000;
constexpr uint32_t kCycleMs = 4120;      // a cycle this long starts the next one at once
// The rest is taken in slices of 55 ms until this mark is passed. A cycle of 4000 ms rests twice,
// to 4055 and then 4110.
constexpr uint32_t kCycleRestMs = 4065;  // otherwise the cycle is rounded up to this
constexpr uint32_t kRestSliceMs = 55;
constexpr uint32_t kMinPollGapMs = 22;
// The seam head is the time (8 bytes), part, group, the 256-byte part block at 10 and the sample
// count at 266. The samples follow from 270, eight bytes each.
constexpr size_t kSeamHeader = 270;
constexpr size_t kSeamCountAt = 266;
// A seam head names its own sample count; more than this many is not taken on trust.
constexpr uint32_t kMaxSeamSamples = 0x10000;

constexpr unsigned kStatusType = 0x18, kErrorPage0 = 0x19, kErrorPage1 = 0x1A, kSlot0 = 0x20, kWrite = 0x80;

// Eight zero bytes mark the end of the measured values.
bool ZeroSample(const uint8_t* s) {
  for (int i = 0; i < 8; ++i)
    if (s[i]) return false;
  return true;
}

// The same layout as in TransferTaskBlock. The watch time-out of 2000 fits into the 24 bits, so
// callers pass 0 for the high byte.
uint64_t Address(uint8_t network, uint8_t distributor, uint8_t channel, uint8_t bank, uint8_t type,
                 uint32_t timeout) {
  return uint64_t(network) | uint64_t(distributor) << 8 | uint64_t(channel) << 16 | uint64_t(bank) << 24 |
         uint64_t(type) << 32 | uint64_t(timeout & 0xFFFFFF) << 40;
}

}  // namespace

// Drops the options the device or connection cannot serve: all-seam events need firmware 618 or
// higher, and seam data needs a logging protocol.
uint8_t FilterPollOptions(uint8_t options, int firmware, int protocolKind) {
  if (firmware <= 617) options &= uint8_t(~kComPollAllSeamEvents);
  if (!IsLoggingKind(protocolKind)) options &= uint8_t(~kComPollSeamData);
  return options;
}

// ---------------------------------------------------------------------------------------------
// Continuous measuring

void ComChannel::TaskContinuousMeasure(ComTask& header) {
  header.Done = 1;
  // Measured data leaves through the SeamData signal and not in the task, so a caller that did not
  // ask for notification is turned away.
  if (!header.Notify) {
    header.Result = uint8_t(ComResult::NotSupported);
    return;
  }
  uint32_t deadline = K7TickCount() + kWatchTransferMs;
  if (!TransferTaskBlock(kStatusType, 0, 0, header, deadline)) return;
  std::array<uint8_t, 256> status = header.Block;
  GetDeviceKind(status.data(), &header.Firmware, &header.DeviceType);

  QByteArray seam(int(kSeamHeader), '\0');
  uint32_t count = 0;
  uint8_t seamPart = 0xFF, seamGroup = 0xFF;
  // Sends the seam collected so far, cut to its real length because the buffer grows ahead of
  // need. With no samples nothing is sent.
  auto post = [&] {
    if (count == 0) return;
    PutU32(reinterpret_cast<uint8_t*>(seam.data()) + kSeamCountAt, count);
    Q_EMIT SeamData(header.Node, seam.left(int(kSeamHeader + 8 * count)));
  };

  for (;;) {
    const uint32_t cycleStart = K7TickCount();
    bool ok = true;
    // These controllers do not put the whole part and page into each sample. The gaps are filled
    // from the status, which must therefore be fresh in each cycle.
    if (status[183] < 100) {
      deadline = K7TickCount() + kWatchTransferMs;
      ok = TransferTaskBlock(kStatusType, 0, 0, header, deadline);
      if (ok) status = header.Block;
    }
    uint8_t values[2048] = {};
    int pages = 0;
    // Reads up to eight pages of 32 samples and stops after the first page with a zero sample. If
    // a transfer fails, `ok` also keeps the loop below from using the pages already read in this
    // cycle.
    for (int page = 0; ok && page < 8; ++page) {
      deadline = K7TickCount() + kWatchTransferMs;
      if (!TransferTaskBlock(8 + unsigned(page), 0, 0, header, deadline)) {
        ok = false;
        break;
      }
      std::memcpy(values + 256 * page, header.Block.data(), 256);
      ++pages;
      bool zero = false;
      for (int s = 0; s < 32 && !zero; ++s) zero = ZeroSample(header.Block.data() + 8 * s);
      if (zero) break;
    }
    for (int s = 0; ok && s < pages * 32; ++s) {
      uint8_t* v = values + 8 * s;
      if (ZeroSample(v)) break;
      if (status[183] < 100) v[7] = uint8_t((v[7] & ~3) | (status[115] & 3));
      // A value below 8 means that the upper five bits, the part number, are empty. A status byte
      // 82 of 12 puts 96 there, which reads back as part 12.
      if (v[4] < 8) v[4] = uint8_t((v[4] & 7) | (status[82] << 3));
      const uint8_t part = v[4] >> 3, group = v[7] & 3;
      // A change of part or group closes the running seam and opens a new one. The start value
      // 0xFF fits no part (0 to 31) or group (0 to 3), so the first sample opens a seam. Otherwise
      // a seam continues across cycles.
      if (part != seamPart || group != seamGroup) {
        post();
        count = 0;
        seam.fill('\0', int(kSeamHeader));
        seamPart = part;
        seamGroup = group;
        uint8_t* h = reinterpret_cast<uint8_t*>(seam.data());
        PutU64(h, FileTimeNow());
        h[8] = part;
        h[9] = group;
        unsigned bank = 0;
        // A sample does not name its bank, so on a sixteen-bank controller the bank is taken from
        // byte 12 of the block at page 8. `v` points into `values` and survives these transfers,
        // which overwrite header.Block.
        if (status[150] & 0x02) {
          deadline = K7TickCount() + kWatchTransferMs;
          if (!TransferTaskBlock(kSlot0, 0, 8, header, deadline)) {
            ok = false;
            break;
          }
          bank = header.Block[12];
        }
        deadline = K7TickCount() + kWatchTransferMs;
        if (!TransferTaskBlock(kSlot0 + part, bank, group, header, deadline)) {
          ok = false;
          break;
        }
        std::memcpy(h + 10, header.Block.data(), 256);
      }
      // Room is added for 256 samples at a time, so most samples need no resize.
      if (seam.size() < qsizetype(kSeamHeader + 8 * (count + 1))) seam.resize(qsizetype(kSeamHeader + 8 * (count + 256)));
      std::memcpy(seam.data() + kSeamHeader + 8 * count, v, 8);
      ++count;
    }
    // The only way out of the loop: a failed transfer, measuring switched off or the channel
    // stopping. The samples collected so far are still sent.
    if (!ok || !m_measuring.load() || m_stop.IsSet()) {
      post();
      return;
    }
    if (K7TickCount() - cycleStart >= kCycleMs) continue;
    // This task keeps the worker busy for as long as measuring runs, so waiting tasks are answered
    // here and the scan step is run from here too.
    RejectOtherTasks(header.Id);
    ScanStep();
    while (m_measuring.load() && K7TickCount() - cycleStart < kCycleRestMs) {
      if (m_stop.WaitFor(std::chrono::milliseconds(kRestSliceMs)) != WaitStatus::TimedOut) break;
    }
  }
}

// Every other task still waiting is ended with ComResult 18 while measuring runs.
void ComChannel::RejectOtherTasks(uint32_t keepId) {
  // Ends one task per pass. The lock is released before CompleteTask is called, and the search
  // then starts again because the queue may have changed meanwhile.
  for (;;) {
    uint32_t id = 0;
    {
      const uint32_t token = m_queueLock.Lock(500);
      // If the lock cannot be had within 500 ms the rest is left for the next measuring cycle.
      if (!token) return;
      for (ComTask& t : m_queue) {
        if (t.Id == keepId || t.Done != 0 || t.InProgress) continue;
        t.Ok = 0;
        t.Result = uint8_t(ComResult::MeasuringInProgress);
        t.Done = 1;
        id = t.Id;
        break;
      }
      m_queueLock.Unlock(token);
    }
    // An id of 0 means that no waiting task was found.
    if (id == 0) return;
    ReportError(1, ComResultText(uint8_t(ComResult::MeasuringInProgress)));
    CompleteTask(id);
  }
}

// ---------------------------------------------------------------------------------------------
// Surveillance

void ComChannel::TaskSurveillance(ComTask& header) {
  // Each call handles one device and leaves Done at 0, so the worker comes back for the next one.
  // The state between calls lives in the task's payload, and each device has its own name,
  // options, firmware and type there.
  const uint32_t token = m_watchLock.Lock(100);
  if (!token) {
    header.Done = 0;  // untouched: the worker comes back to it
    return;
  }
  // Releases the lock on each of the returns below.
  struct Release {
    CExecutionLock& l;
    uint32_t t;
    ~Release() { l.Unlock(t); }
  } release{m_watchLock, token};

  ComTask copy;
  if (!GetTaskCopy(header.Id, &copy) || copy.Payload.size() < qsizetype(kSurveillanceTaskSize - ComTask::kHeaderSize)) {
    header.Result = 0;
    header.Done = 1;
    return;
  }
  namespace F = ComTaskField;
  const int kind = m_port->ProtocolKind();
  const bool logging = IsLoggingKind(kind);
  unsigned index = GetU16(copy.PayloadAt(F::kWatchIndex)) % 512;
  const uint8_t* mask = copy.PayloadAt(F::kWatchMask);
  uint8_t network = 0, distributor = 0, channel = 0;
  // Looks for the next index marked '1', starting at the stored one and wrapping. From 510 with
  // only index 3 marked, n is 5 and the result is 515 % 512 = 3. A logging connection has a single
  // device, so its address stays 0.
  if (!logging) {
    unsigned n = 0;
    while (n < 512 && mask[(index + n) % 512] != '1') ++n;
    if (n == 512) {
      header.Result = uint8_t(ComResult::NotSupported);
      header.Done = 1;
      return;
    }
    index = (index + n) % 512;
    network = 1;
    // Two channels share a distributor: index 7 is distributor 3, channel 0x81.
    distributor = uint8_t(index >> 1);
    channel = uint8_t(0x80 | (index & 1));
  }
  PutU16(copy.PayloadAt(F::kWatchIndex), uint16_t(index));
  // Each device has 31 bytes for its name. An empty name doubles as the mark that the device is
  // not identified yet.
  char* name = reinterpret_cast<char*>(copy.PayloadAt(F::kWatchName + 31 * index));
  uint8_t* options = copy.PayloadAt(F::kWatchOptions + index);
  auto nameText = [&] { return QString::fromLatin1(name, int(strnlen(name, 31))); };
  // Builds an event in the layout GetK7State's items are read with below: kind at 0, value at 2,
  // time at 6.
  auto report = [&](uint8_t eventKind, uint32_t value, uint8_t result) {
    uint8_t* e = copy.PayloadAt(F::kWatchEvent);
    e[0] = eventKind;
    e[1] = 0;
    PutU32(e + 2, value);
    PutU64(e + 6, FileTimeNow());
    copy.Result = result;
    Q_EMIT AlarmData(copy);
  };
  // Bypasses TransferTaskBlock, so the task's Ok, Result and Done are not touched and each
  // transfer has its own fixed time-out.
  auto transfer = [&](uint8_t bank, uint8_t type, uint8_t* block) {
    return TransferBlock(Address(network, distributor, channel, bank, type, kWatchTransferMs), 0, block, true);
  };

  if (name[0])
    ReportInfoText(0, K7Format(LoadResString(62041), nameText()));
  else
    ReportInfoText(1, K7Format(LoadResString(62042), int(index >> 1), int(index & 1)));

  bool known = name[0] != 0;
  bool failed = false;
  const uint8_t wanted = FilterPollOptions(m_pollOptions.load(), int16_t(GetU16(copy.PayloadAt(F::kWatchFirmware + 2 * index))), kind);
  // A known device comes here again when the poll options were changed, so that the new ones reach
  // it.
  if (!known || wanted != *options) {
    // Identify the device and switch its surveillance on.
    uint8_t status[256];
    uint8_t head[256];
    failed = !transfer(0, kStatusType, status);
    uint8_t filtered = 0;
    if (!failed) {
      int16_t fw = 0;
      int32_t type = 0;
      GetDeviceKind(status, &fw, &type);
      PutU16(copy.PayloadAt(F::kWatchFirmware + 2 * index), uint16_t(fw));
      PutU32(copy.PayloadAt(F::kWatchType + 4 * index), uint32_t(type));
      // Filtered again with the firmware just read, since the stored one may be missing or belong
      // to another device.
      filtered = FilterPollOptions(m_pollOptions.load(), fw, kind);
      // A new device always gets the status write, with byte 193 set. A known one gets it only to
      // clear what is set in these two bytes.
      if (!known || status[192] || status[193]) {
        status[192] = 0;
        status[193] = known ? 0 : 1;
        failed = !transfer(0, kStatusType | kWrite, status);
      }
    }
    if (!failed) failed = !transfer(0, kSlot0, head);
    if (!failed) {
      // The time-out goes in with its low byte first: 2000 is 0x7D0, so 0xD0 and then 0x07.
      const uint8_t address9[9] = {network, distributor, channel, 0, kSlot0,
                                   uint8_t(kWatchTransferMs), uint8_t(kWatchTransferMs >> 8), 0, 0};
      ScanStep(address9, head, int16_t(GetU16(copy.PayloadAt(F::kWatchFirmware + 2 * index))),
               int32_t(GetU32(copy.PayloadAt(F::kWatchType + 4 * index))));
      std::memset(name, 0, 31);
      // Trailing blanks and zeros are cut from the 30 characters at 129. The 31st byte stays 0 and
      // ends the name.
      int n = 30;
      while (n > 0 && (head[129 + n - 1] == ' ' || head[129 + n - 1] == 0)) --n;
      std::memcpy(name, head + 129, size_t(n));
      if (n == 0) name[0] = '?';  // identified, but nameless
      if (logging) {
        if (filtered != *options) failed = !m_port->StartLogPolling(filtered);
      } else {
        const uint8_t before = head[128];
        // The header is written only when needed: bit 0 is not set, the device is new or the
        // all-seam option changed.
        const bool skip = (before & 1) && known && ((filtered ^ *options) & kComPollAllSeamEvents) == 0;
        if (!skip) {
          // Bit 4 is cleared before the option is ORed in, and bit 0 is set in any case.
          // TaskEndSurveillance takes both bits back with 0x11.
          head[128] = uint8_t((before & 0xEF) | ((filtered & kComPollAllSeamEvents) << 3) | 1);
          failed = !transfer(0, kSlot0 | kWrite, head);
        }
      }
    }
    if (failed) {
      // An empty name makes the next visit identify the device from the start. The options are
      // stored only on success for the same reason.
      name[0] = 0;
    } else {
      *options = filtered;
      report(known ? 5 : 1, 0, 0);
      known = true;
    }
  }

  if (!failed) {
    // Poll the device's state.
    const uint32_t last = GetU32(copy.PayloadAt(F::kWatchLastPoll));
    const uint32_t since = K7TickCount() - last;
    // Keeps polls of one device at least 22 ms apart: after 15 ms it waits 7 more. A stored tick
    // of 0 means not polled yet.
    if (last != 0 && since < kMinPollGapMs) std::this_thread::sleep_for(std::chrono::milliseconds(kMinPollGapMs - since));
    PutU32(copy.PayloadAt(F::kWatchLastPoll), K7TickCount());
    PutU32(copy.PayloadAt(F::kWatchAlarmCount), 0);
    PutU32(copy.PayloadAt(F::kWatchSampleCount), 0);
    // Counts and appended samples of an earlier poll must not show up in this event. The cut comes
    // before `item` is taken from the payload.
    copy.Payload.truncate(qsizetype(kSurveillanceTaskSize - ComTask::kHeaderSize));
    uint8_t* item = copy.PayloadAt(F::kWatchEvent);
    if (m_port->GetK7State(Address(network, distributor, channel, 0, 64, kWatchTransferMs), 0, item) == 0) {
      failed = true;
    } else {
      const int32_t type = int32_t(GetU32(copy.PayloadAt(F::kWatchType + 4 * index)));
      if (type == '4') item[1] = 0;
      const uint8_t ev = item[0];
      const uint64_t itemTime = GetU64(item + 6);
      bool reported = false;
      // The list has room for 64 alarms of twelve bytes, and further ones are dropped.
      auto addAlarm = [&](uint64_t time, uint32_t code) {
        const uint32_t n = GetU32(copy.PayloadAt(F::kWatchAlarmCount));
        if (n >= 64) return;
        PutU64(copy.PayloadAt(F::kWatchAlarms + 12 * n), time);
        PutU32(copy.PayloadAt(F::kWatchAlarms + 12 * n + 8), code);
        PutU32(copy.PayloadAt(F::kWatchAlarmCount), n + 1);
      };
      const int16_t fw = int16_t(GetU16(copy.PayloadAt(F::kWatchFirmware + 2 * index)));
      // Here the event brings its single alarm code along. For event 24 on other connections the
      // codes have to be fetched from the error pages.
      if (ev == 25 || (ev == 24 && logging)) {
        addAlarm(itemTime, GetU32(item + 2));
        reported = true;
      } else if (ev == 24) {
        ReportInfoText(1, K7Format(LoadResString(62043), nameText()));
        uint8_t status[256] = {};
        uint8_t codes[256] = {};
        uint8_t stamps[256] = {};
        // The first failed transfer skips the others. The stamps are read only when the firmware
        // is not 0.
        failed = !transfer(0, kStatusType, status) || !transfer(0, kErrorPage0, codes) ||
                 (fw != 0 && !transfer(0, kErrorPage1, stamps));
        uint32_t lastCode = 0;
        for (int i = 0; !failed && i < 64; ++i) {
          uint32_t code = GetU32(codes + 4 * i);
          if (code == 0) break;
          uint64_t time = itemTime;
          if (fw != 0) {
            // As in TaskReadAlarms, but counted from the time of the event instead of the current
            // time.
            const int64_t delta = int64_t(int32_t(GetU32(stamps + 4 * i) - GetU32(status + 184)));
            time = uint64_t(int64_t(itemTime) + delta * 10000000);
          } else {
            code = (code & ~0xE0u) | (uint32_t(status[115] << 5) & 0xE0u);
          }
          addAlarm(time, code);
          lastCode = code;
        }
        reported = !failed && GetU32(copy.PayloadAt(F::kWatchAlarmCount)) > 0;
        if (reported && (m_pollOptions.load() & kComPollOnAlarm) && ((lastCode >> 16) & 0x80A1)) {
          // The seam the alarm belongs to: its part and up to eight pages of values.
          uint8_t part[256];
          // The code holds the part's position. 0x12045 gives slot 5, page 2 and bank 2, which is
          // bank byte 74 on a sixteen-bank controller.
          const unsigned slot = lastCode & 0x1F, page = (lastCode >> 5) & 7, bank = (lastCode >> 12) & 0xF;
          const uint8_t bankByte = ComBankByte(kSlot0 + slot, bank, page, status[150] & 2);
          if (transfer(bankByte, uint8_t(kSlot0 + slot), part)) {
            std::memcpy(copy.PayloadAt(F::kWatchPart), part, 256);
            uint32_t samples = 0;
            for (int p = 0; p < 8; ++p) {
              uint8_t values[256];
              if (!transfer(0, uint8_t(8 + p), values)) break;
              // The append can move the payload in memory, so `name`, `options` and `item` must
              // not be used after it. Later accesses ask PayloadAt again.
              copy.Payload.append(reinterpret_cast<const char*>(values), 256);
              samples += 32;
              // A page whose last sample is zero is the final one. It still counts as 32 samples,
              // zeros included.
              if (ZeroSample(values + 248)) break;
            }
            PutU32(copy.PayloadAt(F::kWatchSampleCount), samples);
          }
          if (status[193] == 0) {
            status[192] = 0;
            status[193] = 1;
            (void)transfer(0, kStatusType | kWrite, status);
          }
        }
      } else if (ev == 26) {
        const uint32_t n = std::min(GetU32(item + 2), kMaxSeamSamples);
        // Room for the part (256 bytes), the count (4) and eight bytes per sample, with at least
        // one sample.
        std::vector<uint8_t> buffer(260 + 8 * size_t(std::max<uint32_t>(n, 1)));
        if (m_port->PollSeamBlock(buffer)) {
          // Limited to n, the number the buffer was sized for, so a larger count in the data
          // cannot make the append read past the end.
          const uint32_t got = std::min(GetU32(buffer.data() + 256), n);
          std::memcpy(copy.PayloadAt(F::kWatchPart), buffer.data(), 256);
          PutU32(copy.PayloadAt(F::kWatchSampleCount), got);
          copy.Payload.append(reinterpret_cast<const char*>(buffer.data() + 260), qsizetype(8 * got));
        }
        // Reported even if the poll failed. The sample count is then still the 0 set above.
        reported = true;
      } else if (ev <= 11 || (ev >= 0x80 && ev <= 0x9F) || (ev >= 0xC0 && ev <= 0xDF)) {
        reported = true;
      }
      if (ev == 1 || (ev >= 6 && ev <= 11)) {
        std::array<char, 32> logName{};
        // Done before the signal below, so the event already carries the new name.
        if (m_port->GetLogDeviceName(logName) && logName[0]) std::memcpy(name, logName.data(), 31);
      }
      if (reported && !failed) {
        copy.Result = 0;
        Q_EMIT AlarmData(copy);
      }
    }
  }

  if (failed) {
    const uint32_t r = m_port->LastResult();
    // With these results the device stays identified and is simply tried again. Any other result
    // sends event 0 and clears the name, so the next visit identifies it anew.
    const bool staysKnown = r == 1 || r == 2 || r == 3 || r == 4 || r == 9 || r == 10 || r == 13;
    if (known && !staysKnown) {
      report(0, 0, uint8_t(r));
      name[0] = 0;
    }
  }
  // Moves on by one, so the marked devices take turns.
  if (!logging) PutU16(copy.PayloadAt(F::kWatchIndex), uint16_t((index + 1) % 512));
  // The samples went out with the signal. The stored task goes back to its fixed size.
  copy.Payload.truncate(qsizetype(kSurveillanceTaskSize - ComTask::kHeaderSize));
  copy.Result = 0;
  copy.Done = 0;
  PutTaskBack(copy);
  header.Done = 0;
}

// Signs off one device per call, going by the same mask and index as TaskSurveillance. The task is
// done when no '1' is left in the mask.
void ComChannel::TaskEndSurveillance(ComTask& header) {
  ComTask copy;
  if (!GetTaskCopy(header.Id, &copy) || copy.Payload.size() < qsizetype(kSurveillanceTaskSize - ComTask::kHeaderSize)) {
    header.Result = 0;
    header.Done = 1;
    return;
  }
  namespace F = ComTaskField;
  const int kind = m_port->ProtocolKind();
  const bool logging = IsLoggingKind(kind);
  unsigned index = GetU16(copy.PayloadAt(F::kWatchIndex)) % 512;
  uint8_t* mask = copy.PayloadAt(F::kWatchMask);
  unsigned n = 0;
  while (n < 512 && mask[(index + n) % 512] != '1') ++n;
  if (n == 512) {
    header.Ok = 1;
    header.Result = 0;
    header.Done = 1;
    return;
  }
  index = (index + n) % 512;
  char* name = reinterpret_cast<char*>(copy.PayloadAt(F::kWatchName + 31 * index));
  const uint8_t network = logging ? 0 : 1, distributor = logging ? 0 : uint8_t(index >> 1),
                channel = logging ? 0 : uint8_t(0x80 | (index & 1));
  auto transfer = [&](uint8_t type, uint8_t* block) {
    return TransferBlock(Address(network, distributor, channel, 0, type, kWatchTransferMs), 0, block, true);
  };
  copy.Result = 0;
  if (!name[0]) {
    // An unidentified device was not successfully switched to surveillance, so it is only taken
    // off the mask.
    mask[index] = '0';
  } else {
    ReportInfoText(1, K7Format(LoadResString(62044), QString::fromLatin1(name, int(strnlen(name, 31)))));
    bool ok = true;
    if (logging) {
      m_port->StopLogPolling();
    } else {
      uint8_t status[256], head[256];
      ok = transfer(kStatusType, status);
      // Both writes are made only if there is something to clear, which spares the device needless
      // changes.
      if (ok && status[192]) {
        status[192] = status[193] = 0;
        ok = transfer(kStatusType | kWrite, status);
      }
      if (ok) ok = transfer(kSlot0, head);
      if (ok && (head[128] & 0x11)) {
        head[128] &= uint8_t(~0x11);
        ok = transfer(kSlot0 | kWrite, head);
      }
    }
    if (ok) {
      uint8_t* e = copy.PayloadAt(F::kWatchEvent);
      e[0] = 2;
      e[1] = 0;
      PutU32(e + 2, 0);
      PutU64(e + 6, FileTimeNow());
      // The index is stored before the signal so that the receiver can tell which device event 2
      // belongs to.
      PutU16(copy.PayloadAt(F::kWatchIndex), uint16_t(index));
      Q_EMIT AlarmData(copy);
      mask[index] = '0';
    } else {
      // The mask keeps its '1', so the device is tried again on a later round. A fatal result ends
      // the whole task instead.
      copy.Result = uint8_t(m_port->LastResult());
      if (IsFatalComResult(copy.Result)) copy.Done = 1;
    }
  }
  // A logging connection has one device, so a single pass ends the task whatever the outcome.
  if (logging) copy.Done = 1;
  PutU16(copy.PayloadAt(F::kWatchIndex), uint16_t((index + 1) % 512));
  const uint32_t done = copy.Done;
  if (!PutTaskBack(copy)) {
    header.Result = 0;
    header.Done = 1;
    return;
  }
  header.Result = copy.Result;
  header.Done = done;
  // Ok gets its value only once the task has ended, because until then the worker goes on calling
  // it.
  if (done) header.Ok = copy.Result == 0 ? 1 : 0;
}
