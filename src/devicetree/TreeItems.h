#pragma once
// The records the device tree's nodes carry: the flags word, the fixed top nodes, the part
// item, the group value, material and gas payloads, and the converters between a controller's
// whole image and its DeviceSummary (MakeDeviceSummary and HeaderRecordsToSummary live with the
// image code in devicecomm, where the backup listing uses them too). Labels and the sibling
// order are here as well. All records are little-endian.
#include "devicecomm/DeviceImage.h"
#include "devicecomm/DeviceSummary.h"
#include "devicetree/CTree.h"

#include <QString>

#include <array>
#include <cstdint>
#include <span>

// ---- Flags word ---------------------------------------------------------------------------
namespace TreeFlag {
constexpr std::uint32_t kKindMask = 0x0000000F;  // kind of the top node of the item's branch
constexpr std::uint32_t kPartFolder = 0x00000200;
constexpr std::uint32_t kAlarmNode = 0x00000400;
constexpr std::uint32_t kMeasureNode = 0x00000800;
constexpr std::uint32_t kPart = 0x00001000;       // payload: PartItem
constexpr std::uint32_t kGroup = 0x00002000;      // payload: u32 group value
constexpr std::uint32_t kDevice = 0x00004000;     // payload: DeviceSummary
constexpr std::uint32_t kDeviceFolder = 0x00008000;
constexpr std::uint32_t kGasEntry = 0x00010000;
constexpr std::uint32_t kGasAlias = 0x00020000;
constexpr std::uint32_t kComPort = 0x00040000;
constexpr std::uint32_t kMaterial = 0x00080000;
constexpr std::uint32_t kPreset = 0x00800000;
// Not all read: an online item whose read failed or has not finished (overlay 2 when created).
constexpr std::uint32_t kIncomplete = 0x01000000;
// A transfer or host poll is running on the item; commands on it wait.
constexpr std::uint32_t kBusy = 0x02000000;
constexpr std::uint32_t kDeletable = 0x08000000;
constexpr std::uint32_t kDraggable = 0x10000000;
constexpr std::uint32_t kEditable = 0x20000000;
constexpr std::uint32_t kFixed = 0x40000000;
constexpr std::uint32_t kRootNode = 0x80000000;
}  // namespace TreeFlag

// Kinds of the fixed top nodes (bits 0-3 of every item below them).
enum TreeKind : std::uint32_t {
  kKindRecycleBin = 1,
  kKindMaterials = 2,
  kKindGases = 3,
  kKindPartPool = 10,
  kKindDevicePool = 11,
  kKindActivity = 12,
  kKindSurveillance = 13,
  kKindPorts = 14,
  kKindRoot = 15,
};

struct TopNodeSpec {
  std::uint32_t flags;
  unsigned labelId;
  int image;
};
// The fixed nodes below the root in the order they are made (port hosts are made per host).
inline constexpr TopNodeSpec kRootSpec{0x8000000F, 61245, 21};
inline constexpr TopNodeSpec kTopNodeSpecs[] = {
    {0xC000000D, 61280, 66}, {0xC000000C, 61281, 28}, {0xC000800B, 61262, 12},
    {0xC000020A, 61246, 12}, {0xC0000002, 61257, 23}, {0xC0000003, 61256, 19},
    {0xC0000001, 61250, 64},
};
inline constexpr std::uint32_t kHostNodeFlags = 0xC000000E;

// ---- Payloads -----------------------------------------------------------------------------
// 261 bytes: u32 undo slot (0 on disk and in new items), the 256-byte PartRecord, the part's
// index in its group (0-30).
struct PartItem {
  static constexpr std::size_t kSize = 261;
  static constexpr std::size_t kRecordOffset = 4;
  static constexpr std::size_t kIndexOffset = 260;
  static constexpr std::size_t kNameOffset = kRecordOffset + 176;

  std::array<std::uint8_t, kSize> bytes{};

  static PartItem FromRecord(std::span<const std::uint8_t, 256> record, std::uint8_t index = 0);
  std::span<std::uint8_t, 256> Record() { return std::span<std::uint8_t, 256>(bytes.data() + 4, 256); }
  std::span<const std::uint8_t, 256> Record() const {
    return std::span<const std::uint8_t, 256>(bytes.data() + 4, 256);
  }
  std::uint8_t Index() const { return bytes[kIndexOffset]; }
};

// Material entry payload: the 32-byte material record, then a u32 undo slot.
inline constexpr std::size_t kMaterialItemSize = 36;
// Gas-list entry payload: u32 whose low byte is the gas code; the name is the label.
inline constexpr std::size_t kGasItemSize = 4;
// 9-byte gas record: 8-character blank-padded name, code byte.
inline constexpr std::size_t kGasRecordSize = 9;
// Group value: u32 = block × 4 + group.
inline constexpr std::size_t kGroupItemSize = 4;

// The default gas table: eight code bytes, nine 8-character names.
inline constexpr std::size_t kGasTableSize = 80;
std::array<std::uint8_t, kGasTableSize> BuiltInGasTable();

// ---- Converters ---------------------------------------------------------------------------
// Writes the summary's fields back into 16 × 4 header records of 256 bytes (record 4b + g is
// group g of block b). `tickMs` supplies header-0 bytes 7 and 96 (bits 8-15 and 16-23).
void SummaryToHeaderRecords(std::span<const std::uint8_t, DeviceSummary::kSize> summary,
                            std::span<std::uint8_t, kSummaryHeaderBytes> headers, std::uint32_t tickMs);

// The header records to write for `summary` to a controller whose header records are
// `asRead` and whose summary the tree made of them is `base`: a byte takes the summary's value
// only where the header forms of `base` and `summary` (SummaryToHeaderRecords, same tick)
// differ and the controller holds the `base` form there; every other byte stays as the
// controller has it (a copy of a field the controller does not keep in that record, such as
// the name in the headers of groups 2 and 3, is not put there). Answers one bit per record
// (4b + g) that differs from `asRead`.
std::uint64_t MergeHeaderRecords(std::span<const std::uint8_t, kSummaryHeaderBytes> asRead,
                                 std::span<const std::uint8_t, DeviceSummary::kSize> base,
                                 std::span<const std::uint8_t, DeviceSummary::kSize> summary,
                                 std::span<std::uint8_t, kSummaryHeaderBytes> out);

// Block 0, device block, extension flag and extension block of a DeviceImage from a
// ParamImage laid out as block 0, device block, u32 flag, extension block (33,284 bytes);
// blocks 1-15 are left as they are.
inline constexpr std::size_t kBackupParamImageSize = 33284;
void ParamImageToDeviceImage(std::span<const std::uint8_t, kBackupParamImageSize> param,
                             std::span<std::uint8_t, DeviceImage::kSize> image);

// Firmware code of a file held in memory: the byte at `offset` + 500, 0 when it is 0 or 255
// or lies outside the file. Offsets: device data file, 64 KB and larger package.
inline constexpr std::size_t kFirmwareAtDataFile = 0x5FF;
inline constexpr std::size_t kFirmwareAtPackage64 = 0x405FF;
inline constexpr std::size_t kFirmwareAtPackage = 0x505FF;
int GetFileFirmwareCode(std::span<const std::uint8_t> file, std::size_t offset = kFirmwareAtDataFile);

// The two digits at 506 when 506-511 are six digits, else at 12 when 12-17 are, else 0.
int ReadTwoDigitNumber(std::span<const std::uint8_t> buffer);

// Old-firmware adjustment of one part record (kinds other than 3, 6, 7) of a controller with
// firmware code ≤ 617 and reduced program version ≤ 2041: byte 64 moves into the group's
// adjusted-part mask; up to version 2023 bytes 65-70 are set to 5 as well. True when the
// record changed.
bool AdjustOldPartRecord(std::span<std::uint8_t, DeviceSummary::kSize> summary, std::span<std::uint8_t, 256> record,
                         unsigned block, unsigned group, unsigned partNumber);
// What the adjustment does for a controller: 0 nothing, 1 byte 64 only, 2 bytes 64-70.
int OldPartAdjustment(std::span<const std::uint8_t, DeviceSummary::kSize> summary);
// The same with the controller's level worked out once.
bool AdjustOldPartRecord(std::span<std::uint8_t, DeviceSummary::kSize> summary, std::span<std::uint8_t, 256> record,
                         unsigned block, unsigned group, unsigned partNumber, int level);

// Stamps a changed device block (the summary's offsets 4-259): packed date at 11, user name
// (at most 30 characters, blank padded) at 195, program version number at 235.
void StampDeviceBlock(std::span<std::uint8_t, 256> block, std::uint32_t packedTime, const QString& user,
                      int programVersion);

// Tree image of a device type code: 29 for 49, 49 for 52-55, 34 for 56, 54 otherwise.
int GetDeviceTypeImage(std::uint32_t deviceType);
// Tree image of a controller by device-block byte 253.
int GetDeviceLetterImage(std::uint8_t letter);

// ---- Labels -------------------------------------------------------------------------------
// "%02d: name" (groups on) or "%04d: name" with block × 124 + group × 31 + part.
QString PartLabel(const QString& name, unsigned block, unsigned group, unsigned part, bool useGroups);
// "Group%d" with block × 4 + group, or "Seam %04d - %04d".
QString GroupLabel(unsigned block, unsigned group, bool useGroups);
QString BlockLabel(unsigned block);
// A record's 20 name characters with trailing blanks and zeros cut.
QString PartRecordName(std::span<const std::uint8_t, 256> record);
// A name field up to its first zero byte, with trailing blanks cut: what a name field reads
// as is what it is written back as (blank padded), and reads as again.
QString TrimmedField(std::span<const std::uint8_t> field);

// ---- Alarm and measurement lists ------------------------------------------------------------
// The bytes a list ({30-byte device name, u32 count, entries}) describes: 34 + 12 x count for
// alarms; for measurements 34 plus each seam's 270 + 8 x max(values, 1) bytes. 0 when `list`
// is shorter than that.
std::size_t DescribedListSize(std::span<const std::uint8_t> list, bool measure);

// ---- Sibling order ------------------------------------------------------------------------
struct TreeSortKey {
  std::uint32_t flags = 0;
  QString label;
  std::uint32_t comNumber = 0;    // port nodes: the u16 at offset 6 of the port record
  std::uint32_t stationLine = 0;  // controllers under a port: station × 2 + (line & 1)
  std::int64_t groupNumber = -1;  // groups: their u32 group value (block × 4 + group); -1 none
};
// Negative when a sorts before b, by the first rule that differs: higher kind, preset,
// controller folder, part folder, COM number, station and line, group number (Group 2 before
// Group 10), part, measurement node, label without regard to case.
int CompareTreeItems(const TreeSortKey& a, const TreeSortKey& b);
