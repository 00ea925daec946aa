/*
 * Files controller blocks into a ParamImage and answers block requests from it, choosing the place
 * by the type byte without its write bit and by the image's current bank. The caller must
 * therefore set that bank before storing or reading a header or part block. Storing a status block
 * that was read also yields the clock offset, from which later status reads compute a running
 * clock. The comparison functions tell whether cached data still matches fresh blocks.
 */
#include "devicecomm/ParamImage.h"

#include "core/ByteOrder.h"

#include <algorithm>
#include <ranges>
#include <utility>

namespace {

// Identifying byte ranges [first, last] of the bank-0 and bank-1 header blocks.
constexpr std::pair<std::size_t, std::size_t> kBank0Identity[] = {
    {7, 7}, {96, 96}, {97, 127}, {129, 158}, {159, 174}};
// Bytes 0-2, 21-32, 128 and 175 are in no range, so a difference there still counts as the same
// image.
constexpr std::pair<std::size_t, std::size_t> kBank1Identity[] = {
    {3, 20},   {33, 62},   {63, 92},   {93, 96},   {97, 127},
    {129, 158}, {159, 174}, {176, 205}, {206, 235}, {236, 255}};

template <std::size_t N>
bool SameRanges(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                const std::pair<std::size_t, std::size_t> (&ranges)[N]) {
  for (const auto& [first, last] : ranges) {
    // The last index is inclusive, hence the + 1: {7, 7} compares one byte. Nothing checks bounds,
    // so both spans must reach past the highest index.
    if (!std::equal(a.begin() + first, a.begin() + last + 1, b.begin() + first)) return false;
  }
  return true;
}

}  // namespace

std::uint32_t ParamImage::U32At(std::size_t offset) const { return GetU32(bytes.data() + offset); }

void ParamImage::SetU32At(std::size_t offset, std::uint32_t value) { PutU32(bytes.data() + offset, value); }

bool IsSameParamImage(const ParamImage& image, const ParamImage& other) {
  return SameRanges(image.Block(0, 0), other.Block(0, 0), kBank0Identity) &&
         SameRanges(image.Block(1, 0), other.Block(1, 0), kBank1Identity);
}

// Bits from the lowest: minute 6, hour 5, day 5, month 4, year 12; seconds are dropped. The year
// is clamped to fit its 12 bits. Later times give larger numbers, and an invalid time gives 63 +
// (31 << 6) = 2047, below every valid one.
std::uint32_t PackDateTime(const QDateTime& local) {
  std::uint32_t minute = 63, hour = 31, day = 0, month = 0, year = 0;
  if (local.isValid()) {
    const QDate d = local.date();
    const QTime t = local.time();
    minute = std::uint32_t(t.minute());
    hour = std::uint32_t(t.hour());
    day = std::uint32_t(d.day());
    month = std::uint32_t(d.month());
    year = std::uint32_t(std::clamp(d.year(), 0, 4095));
  }
  return minute | hour << 6 | day << 11 | month << 16 | year << 20;
}

std::uint32_t GetPackedDateTime() { return PackDateTime(QDateTime::currentDateTime()); }

int DeviceTypeFromStatusBlock(std::span<const std::uint8_t, kK7BlockSize> status) {
  const std::uint8_t firmware = status[StatusField::kFirmwareCode];
  // 255 must be tested first, because the test for codes above 129 would catch it too.
  if (firmware == 255) return 65;
  if (firmware >= 1 && firmware <= 129) return 54;
  if (firmware > 129) return status[StatusField::kDeviceTypeCode];
  return status[StatusField::kHighestGroup] == 0 ? 52 : 53;
}

namespace {

constexpr std::uint8_t kTypeStatus = 24;
constexpr std::uint8_t kTypeHeader = 32;
constexpr std::uint8_t kTypeLastPart = 63;
constexpr std::uint8_t kBank8 = 8;

}  // namespace

ImageStore StoreBlockInParamImage(ParamImage& image, std::span<const std::uint8_t, kK7BlockSize> block,
                                  std::uint8_t typeByte, std::int64_t* clockOffset,
                                  std::int64_t pcSeconds) {
  const std::uint8_t type = typeByte & 0x7F;
  const std::uint8_t bank = image.StatusByte(StatusField::kCurrentBank);
  if (type == kTypeStatus) {
    std::copy(block.begin(), block.end(), image.Status().begin());
    // Only a block that was read (24) sets the offset; a written one (24 with bit 7 set) leaves it
    // alone. With PC time 1000 and controller clock 400 the offset is 600, so a read at PC time
    // 1010 reports 410.
    if (typeByte == kTypeStatus && clockOffset)
      *clockOffset = pcSeconds - std::int64_t(GetU32(block.data() + StatusField::kClock));
    return ImageStore::Kept;
  }
  // Type 33 is part 1 and type 63 is part 31; part 0, the header, has its own rules below.
  if (type > kTypeHeader && type <= kTypeLastPart) {
    if (bank >= ParamImage::kBanks) return ImageStore::NotKept;
    std::copy(block.begin(), block.end(), image.Block(bank, type - kTypeHeader).begin());
    return ImageStore::Kept;
  }
  if (type == kTypeHeader) {
    if (bank == kBank8) {
      std::copy(block.begin(), block.end(), image.Bank8Header().begin());
      image.SetBank8Flag(1);
      return ImageStore::Kept;
    }
    if (bank >= ParamImage::kBanks) return ImageStore::NotKept;
    auto header = image.Block(bank, 0);
    const auto name = [](auto b) { return b.subspan(ImageHeader::kName, ImageHeader::kNameLength); };
    // Must be evaluated before the copy below, which overwrites the old name.
    const bool nameChanged =
        bank == 0 && !std::ranges::equal(name(std::span<const std::uint8_t>(header)),
                                         name(std::span<const std::uint8_t>(block)));
    std::copy(block.begin(), block.end(), header.begin());
    return nameChanged ? ImageStore::KeptNameChanged : ImageStore::Kept;
  }
  return ImageStore::NotKept;
}

bool ReadBlockFromParamImage(const ParamImage& image, std::span<std::uint8_t, kK7BlockSize> out,
                             std::uint8_t typeByte, bool liveLogging, std::int64_t clockOffset,
                             std::int64_t pcSeconds) {
  const std::uint8_t type = typeByte & 0x7F;
  const std::uint8_t bank = image.StatusByte(StatusField::kCurrentBank);
  if (type == kTypeStatus) {
    std::ranges::copy(image.Status(), out.begin());
    const auto now = std::uint32_t(pcSeconds - clockOffset);
    PutU32(out.data() + StatusField::kClock, now);
    PutU32(out.data() + StatusField::kClock2, now);
    // A firmware code of 0 makes the result false, although out has been filled by then.
    return image.StatusByte(StatusField::kFirmwareCode) != 0;
  }
  if (!liveLogging) return false;
  // StoreBlockInParamImage keeps none of these types, so they are answered with zeros.
  if ((type >= 8 && type <= 15) || type == 25 || type == 26) {
    std::ranges::fill(out, 0);
    return true;
  }
  if (type >= kTypeHeader && type <= kTypeLastPart && bank < ParamImage::kBanks) {
    std::ranges::copy(image.Block(bank, type - kTypeHeader), out.begin());
    return true;
  }
  if (type == kTypeHeader && bank == kBank8 && image.Bank8Flag() != 0) {
    std::ranges::copy(image.Bank8Header(), out.begin());
    return true;
  }
  return false;
}

std::int64_t PcSecondsSince1601() {
  // 11644473600 s lie between 1601-01-01 and 1970-01-01 (UTC).
  return QDateTime::currentSecsSinceEpoch() + 11644473600LL;
}

bool IsPartBlockChanged(std::span<const std::uint8_t, kK7BlockSize> fresh,
                        std::span<const std::uint8_t, kK7BlockSize> cached) {
  if (std::ranges::equal(fresh, cached)) return false;
  constexpr std::size_t kKind = 14, kProgram = 15;
  // Differences are tolerated only if byte 15 is 1 in both blocks and the kinds agree.
  if (fresh[kProgram] != 1 || cached[kProgram] != 1 || fresh[kKind] != cached[kKind]) return true;
  std::array<std::uint8_t, kK7BlockSize> copy;
  std::ranges::copy(fresh, copy.begin());
  // Taking the cached value hides a difference in that byte: for kind 2 bytes 17 and 25 may
  // differ, for kind 3 bytes 17 and 129, but not 25.
  copy[17] = cached[17];
  const std::uint8_t kind = fresh[kKind];
  if (kind <= 2) copy[25] = cached[25];
  if (kind == 3 || kind == 6 || kind == 7) copy[129] = cached[129];
  return !std::ranges::equal(copy, cached);
}
