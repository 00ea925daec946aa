/*
 * Translates between the byte layouts of a controller's data and gives the tree its labels, images
 * and sort order. A device summary is spread over header records, and a merge built on the same
 * conversion carries edits into records read from a controller without touching other bytes. A
 * parameter image is rearranged into a device image. Further helpers bring old part records up to
 * date, stamp a device block and measure lists by their own counts. All of them work on the
 * buffers and values passed in and keep no state between calls.
 */
#include "devicetree/TreeItems.h"

#include "core/ByteOrder.h"
#include "core/Cp1252.h"
#include "core/K7Strings.h"
#include "devicecomm/DeviceRepair.h"
#include "partdata/PartFormat.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kHeadersPerBlock = 4 * kK7BlockSize;
constexpr std::size_t kPresenceAt = 97;  // header bytes 97-127: presence of parts 1-31

// Decides whether the third header record of the first block carries the summary's bytes from 243
// on or zeros.
bool HasNetworkFields(std::uint32_t type) { return type == 55 || type == 57 || type == 121; }

void Put(std::uint8_t* header, std::size_t first, const std::uint8_t* summary, std::size_t from, std::size_t n) {
  std::memcpy(header + first, summary + from, n);
}

}  // namespace

PartItem PartItem::FromRecord(std::span<const std::uint8_t, 256> record, std::uint8_t index) {
  PartItem item;
  std::copy(record.begin(), record.end(), item.bytes.begin() + kRecordOffset);
  item.bytes[kIndexOffset] = index;
  return item;
}

std::array<std::uint8_t, kGasTableSize> BuiltInGasTable() {
  std::array<std::uint8_t, kGasTableSize> t{};
  const std::uint8_t codes[8] = {0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0C, 0x10};
  std::memcpy(t.data(), codes, 8);
  // Blanks are part of the fixed layout: exactly 72 characters are copied, and one more or less
  // would shift all that follow.
  std::memcpy(t.data() + 8, "99.999ArAr+O    Ar+O+CO2Ar+CO2+OAr<9%CO2Ar>9%CO2Ar+He+  CO2     100%He  ", 72);
  return t;
}

// A three-way merge by byte. The old and the new summary are both turned into header records, and
// a byte is replaced only where these two differ and the controller still holds the old value.
// With old 5 and new 7, a read 5 becomes 7 but a read 6 stays 6. The result has one bit for each
// record that changed, so a byte in the third record sets bit 2 and only such records need
// writing.
std::uint64_t MergeHeaderRecords(std::span<const std::uint8_t, kSummaryHeaderBytes> asRead,
                                 std::span<const std::uint8_t, DeviceSummary::kSize> base,
                                 std::span<const std::uint8_t, DeviceSummary::kSize> summary,
                                 std::span<std::uint8_t, kSummaryHeaderBytes> out) {
  std::vector<std::uint8_t> was(kSummaryHeaderBytes), now(kSummaryHeaderBytes);
  // Both conversions use the same tick, so the time bytes never look like an edit.
  SummaryToHeaderRecords(base, std::span<std::uint8_t, kSummaryHeaderBytes>(was.data(), kSummaryHeaderBytes), 0);
  SummaryToHeaderRecords(summary, std::span<std::uint8_t, kSummaryHeaderBytes>(now.data(), kSummaryHeaderBytes), 0);
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < kSummaryHeaderBytes; ++i) {
    out[i] = was[i] != now[i] && asRead[i] == was[i] ? now[i] : asRead[i];
    if (out[i] != asRead[i]) changed |= std::uint64_t(1) << (i / kK7BlockSize);
  }
  return changed;
}

// Each block gets four records, one per group. The first is built in full and copied to the other
// three, which then receive their own presence bytes. Extra device fields go into the second and
// third record of block 0 only.
void SummaryToHeaderRecords(std::span<const std::uint8_t, DeviceSummary::kSize> summary,
                            std::span<std::uint8_t, kSummaryHeaderBytes> headers, std::uint32_t tickMs) {
  const std::uint8_t* s = summary.data();
  const std::uint32_t type = GetU32(s + DeviceSummary::kDeviceTypeOffset);
  const auto gas = BuiltInGasTable();
  for (std::size_t b = 0; b < DeviceImage::kPrograms; ++b) {
    std::uint8_t* h0 = headers.data() + b * kHeadersPerBlock;
    std::memset(h0, 0, kHeadersPerBlock);
    h0[175] = 0x80;
    if (b == 0) {
      std::memcpy(h0 + 8, gas.data(), gas.size());
      Put(h0, 176, s, 2500, 80);
      h0[0] = s[4];
      h0[1] = s[259];
      Put(h0, 2, s, 5, 5);
      h0[128] = s[10];
      Put(h0, 129, s, DeviceSummary::kNameOffset, 30);
    }
    Put(h0, 159, s, 260 + 16 * b, 16);
    Put(h0, kPresenceAt, s, DeviceSummary::kPresenceOffset + 124 * b, 31);
    std::memset(h0 + 88, 0, 8);
    for (std::size_t g = 1; g < 4; ++g) {
      std::uint8_t* h = h0 + g * kK7BlockSize;
      // Common fields must be in the first record before this copy, and fields of a single record
      // must be written after it, or the copy would wipe them out.
      std::memcpy(h, h0, kK7BlockSize);
      // Presence bytes lie in the summary by block and group: block 2, group 1 starts 2 * 124 + 31
      // = 279 bytes into them.
      Put(h, kPresenceAt, s, DeviceSummary::kPresenceOffset + 124 * b + 31 * g, 31);
    }
    if (b == 0) {
      std::uint8_t* h1 = h0 + kK7BlockSize;
      Put(h1, 93, s, 11, 4);
      Put(h1, 159, s, 15, 4);
      Put(h1, 3, s, 49, 18);
      Put(h1, 163, s, 67, 12);
      Put(h1, 33, s, 79, 30);
      Put(h1, 63, s, 109, 30);
      Put(h1, 129, s, 139, 30);
      Put(h1, 176, s, 169, 30);
      Put(h1, 206, s, 199, 30);
      for (auto [at, from] : {std::pair<std::size_t, std::size_t>{236, DeviceSummary::kVersion1Offset},
                              {246, DeviceSummary::kVersion2Offset}}) {
        // Cut to the 10 bytes of the field, with zeros behind a shorter text. A text of full
        // length has no closing zero.
        const QByteArray text = FormatVersionDigits(GetU16(s + from)).left(10);
        std::memset(h1 + at, 0, 10);
        std::memcpy(h1 + at, text.constData(), std::size_t(text.size()));
      }
      std::uint8_t* h2 = h0 + 2 * kK7BlockSize;
      if (HasNetworkFields(type)) {
        Put(h2, 3, s, 243, 6);
        Put(h2, 9, s, 249, 4);
        const std::uint16_t port = GetU16(s + 253);
        // The port is stored high byte first: 4000 is 0x0FA0 and gives 0x0F, then 0xA0.
        h2[13] = std::uint8_t(port >> 8);
        h2[14] = std::uint8_t(port);
      } else {
        // The copy of the first record left other data here, including the start of the gas table,
        // which would otherwise stand in place of the network fields.
        std::memset(h2 + 3, 0, 12);
      }
    }
    // Set after the copies, so only the first record of each block carries the time. A tick of
    // 0x123456 puts 0x34 in byte 7 and 0x12 in byte 96; the lowest byte is dropped.
    h0[7] = std::uint8_t(tickMs >> 8);
    h0[96] = std::uint8_t(tickMs >> 16);
  }
}

// Only the four areas below are written. The rest of the image keeps what the caller had in it, so
// a fresh image should be zeroed first, as ImportParamImage does.
void ParamImageToDeviceImage(std::span<const std::uint8_t, kBackupParamImageSize> param,
                             std::span<std::uint8_t, DeviceImage::kSize> image) {
  std::memcpy(image.data(), param.data(), DeviceImage::kProgramSize);
  std::memcpy(image.data() + DeviceImage::kStatusOffset, param.data() + 32768, 256);
  std::memcpy(image.data() + DeviceImage::kBank8FlagOffset, param.data() + 33024, 4);
  std::memcpy(image.data() + DeviceImage::kBank8HeaderOffset, param.data() + 33028, 256);
}

// The code is stored in one byte less 500, so 100 reads as 600. 0 and 255 count as not set and
// give 0, as does an offset beyond the file.
int GetFileFirmwareCode(std::span<const std::uint8_t> file, std::size_t offset) {
  if (offset >= file.size()) return 0;
  const std::uint8_t f = file[offset];
  return f == 0 || f == 255 ? 0 : f + 500;
}

// Needs six digits in a row at 506 or, failing that, at 12, and returns the first two as a number:
// "190523" gives 19. The six digits guard against taking stray bytes for a number; 0 stands for
// none found.
int ReadTwoDigitNumber(std::span<const std::uint8_t> buffer) {
  auto digits = [&](std::size_t at) {
    if (buffer.size() < at + 6) return false;
    return std::all_of(buffer.begin() + std::ptrdiff_t(at), buffer.begin() + std::ptrdiff_t(at + 6),
                       [](std::uint8_t c) { return c >= '0' && c <= '9'; });
  };
  for (std::size_t at : {std::size_t(506), std::size_t(12)})
    if (digits(at)) return (buffer[at] - '0') * 10 + (buffer[at + 1] - '0');
  return 0;
}

// Gives the level AdjustOldPartRecord works with. Code 617 with version 2023 gives 2, with version
// 2041 it gives 1; code 618 or version 2042 gives 0, nothing to adjust. Both limits must hold for
// a record to be touched.
int OldPartAdjustment(std::span<const std::uint8_t, DeviceSummary::kSize> summary) {
  const int code = GetU16(summary.data() + DeviceSummary::kFirmwareCodeOffset);
  const int version = NormalizeVersionNumber(GetU16(summary.data() + DeviceSummary::kVersion2Offset));
  if (code > 617 || version > 2041) return 0;
  return version <= 2023 ? 2 : 1;
}

bool AdjustOldPartRecord(std::span<std::uint8_t, DeviceSummary::kSize> summary, std::span<std::uint8_t, 256> record,
                         unsigned block, unsigned group, unsigned partNumber) {
  return AdjustOldPartRecord(summary, record, block, group, partNumber, OldPartAdjustment(summary));
}

// Clears byte 64 and, at level 2, sets bytes 65 to 70 to 5. Level 0, a position out of range and
// the kinds 3, 6 and 7 leave everything as it is. True means that the record was really changed,
// so a second call on the same record returns false.
bool AdjustOldPartRecord(std::span<std::uint8_t, DeviceSummary::kSize> summary, std::span<std::uint8_t, 256> record,
                         unsigned block, unsigned group, unsigned partNumber, int level) {
  if (level == 0 || block >= 16 || group >= 4 || partNumber < 1 || partNumber > 31) return false;
  const std::uint8_t kind = record[14];
  if (kind == 3 || kind == 6 || kind == 7) return false;
  // Each group has a 32-bit mask: block 2, group 3 lies at 260 + 32 + 12 = 304. Part n uses bit n,
  // so bit 0 stays free and part 31 takes the top bit. These are the bytes SummaryToHeaderRecords
  // puts at header byte 159.
  std::uint8_t* mask = summary.data() + 260 + 16 * block + 4 * group;
  const std::uint32_t bit = 1u << partNumber;
  bool changed = false;
  if (record[64] != 0) {
    record[64] = 0;
    changed = true;
  }
  if (level == 2) {
    for (std::size_t i = 65; i <= 70; ++i) {
      if (record[i] != 5) {
        record[i] = 5;
        changed = true;
      }
    }
  }
  if (changed) PutU32(mask, GetU32(mask) | bit);
  return changed;
}

void StampDeviceBlock(std::span<std::uint8_t, 256> block, std::uint32_t packedTime, const QString& user,
                      int programVersion) {
  PutU32(block.data() + 11, packedTime);
  // The name field is exactly 30 bytes, padded with blanks and without a closing zero; a longer
  // name is cut.
  const QByteArray name = ToCp1252(user).left(30);
  std::memset(block.data() + 195, ' ', 30);
  std::memcpy(block.data() + 195, name.constData(), std::size_t(name.size()));
  PutU16(block.data() + 235, std::uint16_t(programVersion));
}

int GetDeviceTypeImage(std::uint32_t deviceType) {
  if (deviceType == 49) return 29;
  if (deviceType >= 52 && deviceType <= 55) return 49;
  if (deviceType == 56) return 34;
  return 54;
}

int GetDeviceLetterImage(std::uint8_t letter) {
  switch (letter) {
    case 'B':
    case 'y':
      return 54;
    case 'v':
    case 'w':
      return 49;
    case 'x':
      return 34;
    default:
      return 39;
  }
}

QString PartLabel(const QString& name, unsigned block, unsigned group, unsigned part, bool useGroups) {
  // "%02u: " or "%04u: " in front of the name, built by hand: a controller has up to 1,984
  // parts and formatting is the larger part of labelling them.
  const unsigned number = useGroups ? part : block * 124 + group * 31 + part;
  const int digits = useGroups ? 2 : 4;
  QString label;
  label.reserve(digits + 2 + name.size());
  char buf[8];
  unsigned n = number;
  for (int i = digits - 1; i >= 0; --i, n /= 10) buf[i] = char('0' + n % 10);
  // A remainder means the number has more digits than the label has places, such as 100 with
  // groups on. The formatted version then widens instead of losing the leading digit.
  if (n != 0) return QString::asprintf(useGroups ? "%02u: " : "%04u: ", number) + name;
  label.append(QLatin1String(buf, digits));
  label.append(QLatin1String(": "));
  label.append(name);
  return label;
}

// Block 1, group 2 is group 6. With groups off the label names its range of seams, from 6 * 31 + 1
// = 187 to 7 * 31 = 217.
QString GroupLabel(unsigned block, unsigned group, bool useGroups) {
  const unsigned g = block * 4 + group;
  if (useGroups) return LoadK7String(61254).replace(QLatin1String("%d"), QString::number(g));
  const QString first = LoadK7String(62130).replace(QLatin1String("%04d"),
                                                   QString::asprintf("%04u", g * 31 + 1));
  return first + QString::asprintf(" - %04u", (g + 1) * 31);
}

QString BlockLabel(unsigned block) {
  return LoadK7String(62132).replace(QLatin1String("%02d"), QString::asprintf("%02u", block));
}

QString TrimmedField(std::span<const std::uint8_t> field) {
  // A zero inside the field ends the text; blanks before it are padding.
  const auto* p = reinterpret_cast<const char*>(field.data());
  std::size_t n = std::size_t(std::find(p, p + field.size(), '\0') - p);
  while (n > 0 && p[n - 1] == ' ') --n;
  return FromCp1252(QByteArrayView(p, qsizetype(n)));
}

// Works out how long a list is by its own count, and returns 0 when the data is shorter than that.
// The sums are 64-bit, so a huge count cannot wrap round and pass the test.
std::size_t DescribedListSize(std::span<const std::uint8_t> list, bool measure) {
  constexpr std::uint64_t kHead = 34, kAlarm = 12, kSeamHead = 270, kSeamCountAt = 266;
  const std::uint64_t n = list.size();
  if (n < kHead) return 0;
  const std::uint32_t count = GetU32(list.data() + 30);
  if (!measure) {
    // Entries of fixed size: a count of 3 gives 34 + 3 * 12 = 70 bytes.
    const std::uint64_t size = kHead + kAlarm * count;
    return size <= n ? std::size_t(size) : 0;
  }
  std::uint64_t off = kHead;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The entry's head must lie within the data before its count at 266 may be read.
    if (off + kSeamHead > n) return 0;
    // An entry without values still takes up one 8-byte place, so the shortest is 278 bytes.
    off += kSeamHead + 8ull * std::max<std::uint32_t>(GetU32(list.data() + off + kSeamCountAt), 1);
    if (off > n) return 0;
  }
  return std::size_t(off);
}

QString PartRecordName(std::span<const std::uint8_t, 256> record) { return TrimmedField(record.subspan(176, 20)); }

// The first criterion that differs decides, and a negative result puts a in front. Branch kind
// comes first, then presets and folders, then port, station line and group number, and the label
// only as the last resort. Labels that differ just in case compare as equal.
int CompareTreeItems(const TreeSortKey& a, const TreeSortKey& b) {
  using namespace TreeFlag;
  const std::uint32_t ka = a.flags & kKindMask, kb = b.flags & kKindMask;
  if (ka != kb) return ka > kb ? -1 : 1;
  for (std::uint32_t bit : {kPreset, kDeviceFolder, kPartFolder}) {
    if ((a.flags & bit) != (b.flags & bit)) return (a.flags & bit) ? -1 : 1;
  }
  if ((a.flags & kComPort) && a.comNumber != b.comNumber) return a.comNumber < b.comNumber ? -1 : 1;
  if (ka == kKindPorts && (a.flags & kDevice) && (b.flags & kDevice) && a.stationLine != b.stationLine)
    return a.stationLine < b.stationLine ? -1 : 1;
  // A negative number means the item has no group number, so the rule applies only when both have
  // one.
  if (a.groupNumber >= 0 && b.groupNumber >= 0 && a.groupNumber != b.groupNumber)
    return a.groupNumber < b.groupNumber ? -1 : 1;
  for (std::uint32_t bit : {kPart, kMeasureNode}) {
    if ((a.flags & bit) != (b.flags & bit)) return (a.flags & bit) ? -1 : 1;
  }
  return a.label.compare(b.label, Qt::CaseInsensitive);
}
