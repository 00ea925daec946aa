/*
 * Builds the packed live-log records and translates pushed controller telegrams into them. Each
 * Make function starts from a zero-filled record and writes its fields at fixed offsets.
 * HandlePro2PushedTelegram first notes the current part and group in the image, then appends
 * records to the caller's vector, so the image must be the one kept for that controller.
 * Pro2StatusFor separately reduces the link state to a status code and value.
 */
#include "devicecomm/Pro2LogMessage.h"
#include "devicecomm/ComProtocolKind.h"

#include "core/ByteOrder.h"

#include <algorithm>
#include <chrono>

namespace {

// 100 ns units between 1601-01-01 and 1970-01-01 (UTC).
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ULL;

// Writes the low bytes of v, lowest first: 0x0102 in 2 bytes becomes 02 01. The caller must keep
// at + bytes within the record's length.
void Put(Pro2LogMessage& r, int at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) r[at + i] = char(std::uint8_t(v >> (8 * i)));
}

Pro2LogMessage Record(char kind, int length) {
  Pro2LogMessage r(length, '\0');
  r[0] = kind;
  return r;
}

// Notes the part and group the controller works on; queues its program block when asked.
void SelectCurrentPart(ParamImage& image, unsigned part, unsigned group, bool sendProgramInfo,
                       std::uint64_t now, std::vector<Pro2LogMessage>& records) {
  image.SetStatusByte(StatusField::kCurrentPart, std::uint8_t(part));
  image.SetStatusByte(StatusField::kCurrentGroup, std::uint8_t(group));
  if (sendProgramInfo) {
    // Empty for groups 4-7, which a telegram can name but the image has no block for; the status
    // bytes above are set all the same.
    Pro2LogMessage t = MakePro2ProgramRecord(image, group, part, now);
    if (!t.isEmpty()) records.push_back(std::move(t));
  }
}

}  // namespace

std::uint64_t FileTimeNow() {
  const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // One microsecond is ten 100 ns units.
  return kUnixEpochFileTime + std::uint64_t(since1970.count()) * 10ULL;
}

std::uint64_t FileTimeFromController(std::uint32_t controllerSeconds, std::int64_t clockOffset) {
  // The offset is PC seconds minus controller clock, so the sum is PC time in seconds since 1601.
  // With clock 1000 and offset 5 it is 1005 s, or 10050000000 units. The sum is signed because the
  // offset may be negative.
  return std::uint64_t(std::int64_t(controllerSeconds) + clockOffset) * 10000000ULL;
}

Pro2LogMessage MakePro2StatusRecord(std::int32_t code, std::int32_t value, std::uint64_t fileTime) {
  Pro2LogMessage r = Record('c', kPro2StatusLength);
  Put(r, 1, std::uint32_t(code), 4);
  Put(r, 5, std::uint32_t(value), 4);
  Put(r, 9, fileTime, 8);
  return r;
}

Pro2LogMessage MakePro2EventRecord(char kind, std::uint32_t word, std::uint64_t fileTime) {
  // Alarm records use this length too; both kinds share one layout of 13 bytes.
  Pro2LogMessage r = Record(kind, kPro2SeamLength);
  Put(r, 1, word, 4);
  Put(r, 5, fileTime, 8);
  return r;
}

Pro2LogMessage MakePro2MeasureRecord(std::span<const std::uint8_t, 8> messwert,
                                     std::uint64_t fileTime) {
  Pro2LogMessage r = Record('m', kPro2MeasureLength);
  std::copy(messwert.begin(), messwert.end(), r.begin() + 1);
  Put(r, 9, fileTime, 8);
  return r;
}

Pro2LogMessage MakePro2DeviceInfoRecord(const ParamImage& image, std::int32_t firmwareVersion,
                                        std::uint64_t fileTime, bool withDevice) {
  Pro2LogMessage r = Record('n', kPro2DeviceInfoLength);
  if (withDevice) {
    const auto name = image.Block(0, 0).subspan(ImageHeader::kName, ImageHeader::kNameLength);
    // Trailing blanks and zeros are cut. At most 30 bytes are copied to 1-30, so byte 31 stays
    // zero even after a full-length name.
    std::size_t n = name.size();
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == 0)) --n;
    std::copy_n(name.begin(), n, r.begin() + 1);
    // Two bytes are needed because the sum can reach 755; code 152 is stored as 652, and an
    // unknown firmware (0) as 500.
    Put(r, 32, image.StatusByte(StatusField::kFirmwareCode) + 500u, 2);
    Put(r, 34, std::uint32_t(firmwareVersion), 4);
  }
  Put(r, 38, fileTime, 8);
  return r;
}

Pro2LogMessage MakePro2ProgramRecord(const ParamImage& image, unsigned group, unsigned part,
                                     std::uint64_t fileTime) {
  if (group >= ParamImage::kBanks || part >= ParamImage::kBlocksPerBank) return {};
  Pro2LogMessage r = Record('t', kPro2ProgramLength);
  r[1] = char(group);
  r[2] = char(part);
  const auto block = image.Block(group, part);
  std::copy(block.begin(), block.end(), r.begin() + 3);
  Put(r, 259, fileTime, 8);
  return r;
}

std::pair<std::int32_t, std::int32_t> Pro2StatusFor(const Pro2LinkState& s) {
  constexpr std::int64_t kPushFreshMs = 1500;
  constexpr std::int64_t kLineAliveMs = 2000;
  if (s.loggedOn) {
    // A push 1500 ms ago still counts as established, 1501 ms as disturbed. A negative age is
    // reported as 0.
    if (s.msSinceLastPush <= kPushFreshMs)
      return {kPro2Established, std::int32_t(std::max<std::int64_t>(0, s.msSinceLastPush))};
    return {kPro2Disturbed, 0};
  }
  // Without a logon, another protocol kind is reported as cut, however recently bytes arrived.
  if (s.kind != kProtoRududori2) return {kPro2Cut, 0};
  if (s.firmwareCode == 0)
    return {s.msSinceLastByte < kLineAliveMs ? kPro2Disturbed : kPro2Cut, 0};
  // The firmware code is not 0 here, so the second result covers 1-123.
  return {s.firmwareCode >= 124 ? kPro2KeyLockOpen : kPro2NotSupported, 0};
}

void HandlePro2PushedTelegram(std::span<const std::uint8_t> t, ParamImage& image,
                              std::int64_t clockOffset, std::uint64_t now,
                              std::vector<Pro2LogMessage>& records) {
  // The cases below read as far as byte 8, which this length test covers.
  if (t.size() < 12) return;  // "PRT2" pushed blocks (265 bytes) also end up here: dropped
  switch (t[0]) {
    case 'M': {
      // Part in bits 3-7 of telegram byte 5, group in bits 0-1 of byte 8.
      SelectCurrentPart(image, t[5] >> 3, t[8] & 0x03, false, now, records);
      records.push_back(MakePro2MeasureRecord(t.subspan<1, 8>(), now));
      break;
    }
    case 'L': {
      const std::uint8_t code = t[3], value = t[4];
      // Leaves before SelectCurrentPart, so this event does not change the current part either.
      if (code == 5 && value == 2) break;
      const bool programChanged = code == 1 || code == 2;
      // Byte 1 holds the part in bits 0-4 and the group in bits 5-7: 0x45 is part 5 of group 2. A
      // "t" record queued here carries the block as the image holds it now; nothing is read from
      // the controller.
      SelectCurrentPart(image, t[1] & 0x1F, t[1] >> 5, programChanged, now, records);
      // These events give no "l" record, but the part and group have already been noted.
      if (code == kSeamPartChanged || (code == 6 && value == 41)) break;
      records.push_back(
          MakePro2EventRecord('l', GetU32(t.data() + 1), FileTimeFromController(GetU32(t.data() + 5), clockOffset)));
      break;
    }
    case 'F': {
      // The part is noted before the filter, so a telegram that is not logged still updates it.
      // Byte 4 = 0x04 with byte 3 zero is dropped, while 0x05 is logged.
      SelectCurrentPart(image, t[1] & 0x1F, t[1] >> 5, false, now, records);
      // Not logged: byte 3 zero and byte 4 with bit 2 but none of bits 0, 1 and 7.
      if (t[3] == 0 && (t[4] & 0x04) && !(t[4] & 0x83)) break;
      records.push_back(
          MakePro2EventRecord('a', GetU32(t.data() + 1), FileTimeFromController(GetU32(t.data() + 5), clockOffset)));
      break;
    }
    // Other first letters, such as the P of a "PRT2" block, leave the image and the records
    // untouched.
    default:
      break;
  }
}
