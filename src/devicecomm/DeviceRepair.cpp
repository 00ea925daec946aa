#include "devicecomm/DeviceRepair.h"

#include "partdata/PartFormat.h"
#include "partdata/PartMaterials.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kMarkerOffset = 21;  // "9Ar": the tail of the first gas name
constexpr std::size_t kGasTableOffset = 8;
constexpr std::size_t kLayoutByte = 175;    // 0x80: parts in the current form
constexpr std::size_t kRangeByte = 1;

bool HasMarker(K7HeaderSpan h) { return std::memcmp(h.data() + kMarkerOffset, "9Ar", 3) == 0; }
void PutMarker(K7HeaderSpan h) { std::memcpy(h.data() + kMarkerOffset, "9Ar", 3); }

void Clear(K7HeaderSpan h, std::size_t first, std::size_t last) {
  std::fill(h.begin() + first, h.begin() + last + 1, std::uint8_t(0));
}

}  // namespace

std::array<std::uint8_t, kDefaultGasTableSize> DefaultGasTable() {
  std::array<std::uint8_t, kDefaultGasTableSize> t{};
  std::memcpy(t.data(), kGasCodes, kGasCodeCount);
  for (int i = 0; i < kGasNameCount; ++i) std::memcpy(t.data() + kGasCodeCount + 8 * i, kGasNames[i], 8);
  return t;
}

int RepairDeviceBlocks(K7HeaderSpan h0, K7HeaderSpan h1, K7HeaderSpan h2, K7HeaderSpan h3,
                       std::uint8_t network, std::uint8_t distributor, std::uint8_t channel) {
  const int firmware = DetectFirmwareVersion(h0.data(), h1.data());
  if (firmware == 0) return -1;
  int result = 0;
  const K7HeaderSpan all[] = {h0, h1, h2, h3};

  if (!HasMarker(h0)) {
    const auto gas = DefaultGasTable();
    std::copy(gas.begin(), gas.end(), h0.begin() + kGasTableOffset);
    PutMarker(h1);
    PutMarker(h2);
    PutMarker(h3);
    Clear(h0, 159, 174);  // the adjusted-part masks mean nothing in the old form
    for (K7HeaderSpan h : all) h[kLayoutByte] = 0x80;
    result |= kRepairGasTable;
  }

  if (network != 0) {
    h0[4] = network;
    h0[5] = distributor;
    h0[6] = channel;
  } else {
    h0[4] = h0[5] = h0[6] = 0;
  }
  if (h0[3] == 0) h0[3] = 1;

  // Some firmware wrote header 0 over header 1: its text fields then hold gas data.
  if (std::memcmp(h1.data() + kGasTableOffset, kGasCodes, kGasCodeCount) == 0) {
    Clear(h1, 3, 20);
    Clear(h1, 33, 96);
    Clear(h1, 129, 174);
    Clear(h1, 176, 235);
    result |= kRepairHeader1Cleared;
  }
  if (!HasMarker(h1)) {
    // Bytes 21-32 carry the tail of the first text; keep it where the current form has it.
    std::memmove(h1.data() + 163, h1.data() + kMarkerOffset, 12);
    PutMarker(h1);
    result |= kRepairHeader1Marker;
  }
  if (firmware < 1300) {
    Clear(h0, 88, 95);
    result |= kRepairReserved;
  }
  for (K7HeaderSpan h : all) {
    if (h[kRangeByte] < 1 || h[kRangeByte] > 31) {
      h[kRangeByte] = 1;
      result |= kRepairRange;
    }
  }
  return result;
}
