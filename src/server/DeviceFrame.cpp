/*
 * Builds, measures and checks the datagrams exchanged with a device, and turns its log pushes into
 * log records. A table keyed by op code gives the frame length for each direction, and both the
 * length lookup and the datagram check rest on it. A new frame starts zero-filled; the caller adds
 * its contents and seals it last, because the seal covers every byte before the final one. The log
 * parser does not verify the checksum itself, so the datagram check belongs before it.
 */
#include "server/DeviceFrame.h"

#include "core/ByteOrder.h"

#include <QList>

#include <cstring>

namespace {

// Status code of the "c" record that reports changed parameters on a unit port.
constexpr int32_t kDeviceParametersChangedCode = 13;

// Length by op code for the opener's (request) and the other side's (answer) frames; 0: none.
struct LengthRow {
  int request;
  // -1 marks an answer without a fixed length; it has to be measured from its contents.
  int answer;
  bool sequenced;
};

// Single op codes are matched first, then whole families by their high nibble, so 0x35 takes the
// 0x30 row. For 0, 6, 7 and 0xC0 upwards it returns false and leaves *row unset.
bool RowFor(uint8_t op, LengthRow* row) {
  switch (op) {
    case 1: *row = {11, 11, true}; return true;
    case 2: *row = {5, 5, false}; return true;
    case 3: *row = {5, 5, false}; return true;
    case 4: *row = {5, 103, false}; return true;
    case 5: *row = {25, 25, false}; return true;
    case 8: *row = {71, 7, true}; return true;
    case 9: *row = {5, 5, false}; return true;
    case 10: *row = {5, 5, false}; return true;
    case 11: *row = {5, 9, true}; return true;
    case 12: *row = {535, 535, true}; return true;
    case 13: *row = {71, 1457, true}; return true;
    case 14: *row = {17, 37, false}; return true;
    case 15: *row = {1457, 71, false}; return true;
    default: break;
  }
  switch (op & 0xF0) {
    case 0x10: *row = {7, 7, true}; return true;
    case 0x20: *row = {7, 9, false}; return true;
    case 0x30: *row = {9, 267, true}; return true;
    case 0x40: *row = {265, 11, true}; return true;
    case 0x50: *row = {5, 43, true}; return true;
    case 0x60: *row = {5, 7, true}; return true;
    case 0x70: *row = {5, 7, true}; return true;
    case 0x80: *row = {5, 37, true}; return true;
    case 0x90: *row = {5, -1, false}; return true;  // answer: the push fills the datagram
    case 0xA0: *row = {5, 69, true}; return true;
    case 0xB0: *row = {1457, 1457, true}; return true;
    default: return false;
  }
}

}  // namespace

// The sum starts at 3 and keeps the low 8 bits: bytes 0xFF and 0x02 add up to 0x104 and give 0x04.
uint8_t DeviceChecksum(const uint8_t* data, size_t count) {
  unsigned c = 3;
  for (size_t i = 0; i < count; ++i) c += data[i];
  return uint8_t(c);
}

// A fixed length comes straight from the table and may exceed `available`, so the caller must
// compare the two.
int DeviceFrameLength(const uint8_t* frame, size_t available) {
  if (available < size_t(kDevShortSize)) return -1;
  LengthRow row;
  if (!RowFor(frame[3], &row)) return -1;
  if (IsDeviceRequestFrame(frame)) return row.request;
  if (row.answer >= 0) return row.answer;
  // A log push: the sub-records tile the bytes between the head and the checksum. A length
  // byte is trusted only as far as the datagram reaches, never by a byte that happens to equal
  // a running checksum.
  if (available > size_t(4 + kDeviceLogPayloadMax + 1)) return -1;
  // With 17 bytes, `end` is 16: sub-records of 6 and 6 run 4, 10, 16 and fit, while 6 and 7 would
  // reach 17 and are refused.
  size_t at = 4;
  const size_t end = available - 1;
  while (at < end) {
    const uint8_t len = frame[at];
    if (len < 2 || at + len > end) return -1;
    at += len;
  }
  return int(available);
}

bool IsSequencedDeviceOp(uint8_t op) {
  LengthRow row;
  return RowFor(op, &row) && row.sequenced;
}

bool CheckDeviceFrame(QByteArrayView datagram) {
  const auto* f = reinterpret_cast<const uint8_t*>(datagram.data());
  const size_t n = size_t(datagram.size());
  const int len = DeviceFrameLength(f, n);
  if (len < 0 || size_t(len) != n) return false;
  return DeviceChecksum(f, n - 1) == f[n - 1];
}

// Call it after the last change to the frame; any later edit leaves the checksum stale.
void SealDeviceFrame(QByteArray& frame) {
  if (frame.isEmpty()) return;
  auto* f = reinterpret_cast<uint8_t*>(frame.data());
  f[frame.size() - 1] = char(DeviceChecksum(f, size_t(frame.size() - 1)));
}

// `size` must be at least 4 for the head bytes, and is not compared with the op's table row.
QByteArray NewDeviceFrame(uint8_t op, int size, bool request) {
  QByteArray f(size, 0);
  f[0] = char(kDeviceUnsequenced);
  f[2] = char(request ? kDeviceRequestBit : 0);
  f[3] = char(op);
  return f;
}

QByteArray DeviceVersionText(uint16_t number) {
  return QByteArray::number(number / 1000) + '.' + QByteArray::number(number / 100 % 10) + '.' +
         QByteArray::number(number / 10 % 10) + '.' + QByteArray::number(number % 10);
}

uint16_t DeviceVersionNumber(QByteArrayView text) {
  const QList<QByteArray> parts = text.toByteArray().split('.');
  static constexpr int kWeights[4] = {1000, 100, 10, 1};
  // The first component can be any length of digits: each is checked against what still fits
  // in 16 bits before it is weighted, so no sum can overflow.
  uint32_t n = 0;
  // Missing components count as 0, so "1.2" gives 1200; those after the fourth are ignored.
  for (int i = 0; i < parts.size() && i < 4; ++i) {
    bool ok = false;
    const uint32_t v = parts[i].toUInt(&ok);
    if (!ok || (i > 0 && v > 9) || v > 0xFFFFu / uint32_t(kWeights[i])) return 0;
    n += v * uint32_t(kWeights[i]);
  }
  return n <= 0xFFFF ? uint16_t(n) : 0;
}

std::vector<Pro2LogMessage> ParseDeviceLogFrame(QByteArrayView frame, uint64_t now,
                                               bool* parametersChanged) {
  std::vector<Pro2LogMessage> out;
  if (parametersChanged) *parametersChanged = false;
  const auto* f = reinterpret_cast<const uint8_t*>(frame.data());
  const size_t n = size_t(frame.size());
  if (n <= size_t(kDevShortSize)) {
    out.push_back(MakePro2StatusRecord(kPro2Established, 0, now));
    return out;
  }
  const size_t end = n - 1;
  for (size_t at = 4; at < end;) {
    const size_t len = f[at];
    // This break ends the whole parse but keeps the records gathered so far; those inside the
    // switch skip just one sub-record, as `at` has already moved on.
    if (len < 2 || at + len > end) break;
    const uint8_t* s = f + at;
    at += len;
    switch (s[1]) {
      case 'F': {
        if (len < 6) break;
        const uint16_t status = GetU16(s + 4);
        // Bits 11 to 14 are not looked at: 0x0C00 is dropped like 0x0400, while 0x0401 and 0 are
        // reported.
        if ((status & 0x0400) && !(status & 0x83FF)) break;  // only the "no news" bit
        out.push_back(MakePro2EventRecord('a', GetU32(s + 2), now));
        break;
      }
      case 'L': {
        if (len < 6) break;
        const uint8_t event = s[4], value = s[5];
        // A part change never becomes an 'l' record: value 1 turns into the status record and sets
        // the flag, other values are dropped.
        if (event == kSeamPartChanged) {
          if (value == 1) {
            out.push_back(MakePro2StatusRecord(kDeviceParametersChangedCode, 0, now));
            if (parametersChanged) *parametersChanged = true;
          }
          break;
        }
        if (event == 6 && value == 41) break;
        out.push_back(MakePro2EventRecord('l', GetU32(s + 2), now));
        break;
      }
      case 'M': {
        if (len < 10) break;
        out.push_back(MakePro2MeasureRecord(std::span<const uint8_t, 8>(s + 2, 8), now));
        break;
      }
      default: break;
    }
  }
  return out;
}
