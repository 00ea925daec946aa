/*
 * Condenses the image of a whole controller into a fixed 2580-byte record. MakeDeviceSummary works
 * out the firmware code and device type from the status block, gathers the group headers of all
 * programs and hands them to HeaderRecordsToSummary, which repairs them and copies their fields to
 * fixed offsets. Controller-wide fields come from program 0, while the masks and presence bytes
 * are taken for every program. The bank-8 extension bytes are added last. The repair changes the
 * headers in place, so the header step needs a buffer its caller can give up.
 */
#include "devicecomm/DeviceSummary.h"

#include "core/ByteOrder.h"
#include "core/Cp1252.h"
#include "core/K7Strings.h"
#include "devicecomm/DeviceRepair.h"
#include "partdata/PartFormat.h"
#include "partdata/PartMaterials.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned kStringUnknown = 61253;

constexpr std::size_t kHeadersPerProgram = 4 * kK7BlockSize;
constexpr std::size_t kPresenceBytes = 31;     // header bytes 97-127: parts 1-31
constexpr std::size_t kPresenceHeaderOffset = 97;
constexpr std::size_t kProgramPresenceStride = 4 * kPresenceBytes;  // 124
constexpr std::size_t kMasksOffset = 260;       // 16 bytes per program
constexpr std::size_t kFieldsOffset = 2500;     // header 0 bytes 176-255 of program 0
constexpr std::size_t kExtensionOffset = 229;

// Device types whose group-2 header holds a network interface's MAC, address and port.
bool HasNetworkFields(std::uint32_t type) { return type == 55 || type == 57 || type == 121; }

// Copies header bytes first..last (inclusive) to the summary at `to`.
void Take(std::uint8_t* summary, std::size_t to, const std::uint8_t* header, std::size_t first,
          std::size_t last) {
  // Both ends count, hence the + 1: 176 to 255 copies 80 bytes.
  std::memcpy(summary + to, header + first, last - first + 1);
}

}  // namespace

void HeaderRecordsToSummary(std::span<std::uint8_t, DeviceSummary::kSize> summary,
                            std::span<std::uint8_t, kSummaryHeaderBytes> headers,
                            std::uint16_t firmwareCode, std::uint32_t deviceType) {
  std::uint8_t* s = summary.data();
  PutU16(s + DeviceSummary::kFirmwareCodeOffset, firmwareCode);
  PutU32(s + DeviceSummary::kDeviceTypeOffset, deviceType);

  for (std::size_t b = 0; b < DeviceImage::kPrograms; ++b) {
    std::uint8_t* h[4];
    for (std::size_t g = 0; g < 4; ++g) h[g] = headers.data() + b * kHeadersPerProgram + g * kK7BlockSize;
    auto span = [](std::uint8_t* p) { return K7HeaderSpan(p, kK7BlockSize); };
    // Header 0 carries the controller's own address; the repair only normalises it.
    RepairDeviceBlocks(span(h[0]), span(h[1]), span(h[2]), span(h[3]), h[0][4], h[0][5], h[0][6]);

    // Program 1 starts at 516 + 124 = 640, and program 15 ends just before 2500, where the four
    // fields begin.
    const std::size_t presence = DeviceSummary::kPresenceOffset + b * kProgramPresenceStride;
    // Header 0: identification, name and the four fields of the controller (program 0 only);
    // adjusted-part masks and presence of group 0 (every program).
    if (b == 0) {
      Take(s, kFieldsOffset, h[0], 176, 255);
      // Header byte 1 is kept apart at 259, so bytes 2-6 land at 5-9 and the network byte, header
      // byte 4, at 7.
      s[4] = h[0][0];
      s[259] = h[0][1];
      Take(s, 5, h[0], 2, 6);
      s[10] = h[0][128];
      Take(s, DeviceSummary::kNameOffset, h[0], 129, 158);
    }
    Take(s, kMasksOffset + 16 * b, h[0], 159, 174);
    Take(s, presence, h[0], kPresenceHeaderOffset, 127);

    // Header 1: texts and versions (program 0 only), presence of group 1.
    if (b == 0) {
      // A repair that ran leaves header 1 with the marker and without the gas codes. The other
      // branch is therefore for headers the repair gave up on, whose texts cannot be relied on.
      const bool marked = std::memcmp(h[1] + 21, "9Ar", 3) == 0;
      const bool gasCodes = std::memcmp(h[1] + 8, kGasCodes, kGasCodeCount) == 0;
      if (marked && !gasCodes) {
        Take(s, 11, h[1], 93, 96);
        Take(s, 15, h[1], 159, 162);
        Take(s, DeviceSummary::kTextOffsets[0], h[1], 3, 20);
        // The first text is stored in two pieces around the marker: 18 bytes at 3-20 and 12 at
        // 163-174 make up its 30.
        Take(s, DeviceSummary::kTextOffsets[0] + 18, h[1], 163, 174);
        Take(s, DeviceSummary::kTextOffsets[1], h[1], 33, 62);
        Take(s, DeviceSummary::kTextOffsets[2], h[1], 63, 92);
        Take(s, DeviceSummary::kTextOffsets[3], h[1], 129, 158);
        Take(s, DeviceSummary::kTextOffsets[4], h[1], 176, 205);
        Take(s, DeviceSummary::kTextOffsets[5], h[1], 206, 235);
        auto version = [&](std::size_t at) {
          return std::uint16_t(ParseVersionText(QByteArrayView(reinterpret_cast<const char*>(h[1] + at), 10)));
        };
        PutU16(s + DeviceSummary::kVersion1Offset, version(236));
        PutU16(s + DeviceSummary::kVersion2Offset, version(246));
      } else {
        // Cut to 30 bytes so that the copy below cannot run into the next text; the blanks set
        // first pad a shorter one.
        const QByteArray unknown = ToCp1252(LoadK7String(kStringUnknown)).left(DeviceSummary::kTextSize);
        for (std::size_t at : DeviceSummary::kTextOffsets) {
          std::memset(s + at, ' ', DeviceSummary::kTextSize);
          std::memcpy(s + at, unknown.constData(), std::size_t(unknown.size()));
        }
        std::memset(s + 11, 0, 8);
        std::memset(s + DeviceSummary::kVersion1Offset, 0, 4);
      }
    }
    Take(s, presence + kPresenceBytes, h[1], kPresenceHeaderOffset, 127);

    // Header 2: network interface fields (program 0 only), presence of group 2.
    if (b == 0) {
      if (HasNetworkFields(deviceType)) {
        Take(s, 243, h[2], 3, 8);
        Take(s, 249, h[2], 9, 12);
        // The header has the port's high byte first: 0x1F and 0x90 give 0x1F90, port 8080.
        PutU16(s + 253, std::uint16_t(h[2][13] << 8 | h[2][14]));
      } else {
        std::memset(s + 243, 0, 12);
      }
    }
    Take(s, presence + 2 * kPresenceBytes, h[2], kPresenceHeaderOffset, 127);
    Take(s, presence + 3 * kPresenceBytes, h[3], kPresenceHeaderOffset, 127);
  }
}

void MakeDeviceSummary(std::span<std::uint8_t, DeviceSummary::kSize> summary,
                       std::span<const std::uint8_t, DeviceImage::kSize> image) {
  // Not every byte is written later: without a bank-8 header the six extension bytes keep this 0.
  std::fill(summary.begin(), summary.end(), std::uint8_t(0));
  const std::uint8_t* status = image.data() + DeviceImage::kStatusOffset;
  // A byte of 100 gives code 600 and type 54, while 130 gives code 630 and the type named in the
  // status block. 255 is tested first, as it would otherwise fall under the rule for 130 and above
  // and give 755.
  const std::uint8_t f = status[StatusField::kFirmwareCode];
  std::uint16_t code = 0;
  std::uint32_t type = 0;
  if (f == 255) {
    code = 999;
    type = 65;
  } else if (f != 0) {
    code = std::uint16_t(f + 500);
    type = f >= 130 ? status[StatusField::kDeviceTypeCode] : 54;
  } else {
    type = status[StatusField::kHighestGroup] != 0 ? 53 : 52;
  }

  // The image is read-only and the repair writes to the headers, so it works on this copy.
  std::vector<std::uint8_t> headers(kSummaryHeaderBytes);
  for (unsigned b = 0; b < DeviceImage::kPrograms; ++b)
    for (unsigned g = 0; g < 4; ++g)
      std::memcpy(headers.data() + (4 * b + g) * kK7BlockSize, image.data() + DeviceImage::BlockOffset(b, g, 0),
                  kK7BlockSize);
  HeaderRecordsToSummary(summary, std::span<std::uint8_t, kSummaryHeaderBytes>(headers.data(), kSummaryHeaderBytes),
                         code, type);

  const std::uint8_t* flag = image.data() + DeviceImage::kBank8FlagOffset;
  if (flag[0] | flag[1] | flag[2] | flag[3]) {
    const std::uint8_t* ext = image.data() + DeviceImage::kBank8HeaderOffset;
    // Header bytes 1-4 and 9 are skipped, which packs the six wanted ones into 229-234.
    const std::size_t from[6] = {0, 5, 6, 7, 8, 10};
    for (std::size_t i = 0; i < 6; ++i) summary[kExtensionOffset + i] = ext[from[i]];
  }
}
