#include "devicecomm/ParamImage.h"

#include <algorithm>
#include <utility>

namespace {

// Identifying byte ranges [first, last] of the bank-0 and bank-1 header blocks.
constexpr std::pair<std::size_t, std::size_t> kBank0Identity[] = {
    {7, 7}, {96, 96}, {97, 127}, {129, 158}, {159, 174}};
constexpr std::pair<std::size_t, std::size_t> kBank1Identity[] = {
    {3, 20},   {33, 62},   {63, 92},   {93, 96},   {97, 127},
    {129, 158}, {159, 174}, {176, 205}, {206, 235}, {236, 255}};

template <std::size_t N>
bool SameRanges(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                const std::pair<std::size_t, std::size_t> (&ranges)[N]) {
  for (const auto& [first, last] : ranges) {
    if (!std::equal(a.begin() + first, a.begin() + last + 1, b.begin() + first)) return false;
  }
  return true;
}

}  // namespace

std::uint32_t ParamImage::U32At(std::size_t offset) const {
  return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
         std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

void ParamImage::SetU32At(std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = std::uint8_t(value >> (8 * i));
}

bool IsSameParamImage(const ParamImage& image, const ParamImage& other) {
  return SameRanges(image.Block(0, 0), other.Block(0, 0), kBank0Identity) &&
         SameRanges(image.Block(1, 0), other.Block(1, 0), kBank1Identity);
}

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
