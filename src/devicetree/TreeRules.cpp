/*
 * Decides what the device tree's commands may do, working only on flag words, option bits and byte
 * lists handed in, and keeping no state between calls. The low bits of a flag word give the kind
 * of branch an item lives in, the higher ones its type and abilities; drop, copy and label rules
 * look at the kind first and then at the type. The alarm functions share one layout, and the count
 * is bounded before entries are copied. Question texts come from the string table, with their
 * placeholders filled in here.
 */
#include "devicetree/TreeRules.h"

#include "core/ByteOrder.h"
#include "core/Cp1252.h"
#include "core/K7CommandIds.h"
#include "core/K7Strings.h"
#include "devicetree/HostPortRecords.h"
#include "devicetree/TreeItems.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

constexpr std::uint32_t kKind = TreeFlag::kKindMask;
constexpr std::size_t kAlarmCountAt = 30;  // after the controller's name
constexpr std::uint32_t kStateBits = TreeFlag::kIncomplete | TreeFlag::kBusy;

bool Has(std::uint32_t flags, std::uint32_t bit) { return (flags & bit) != 0; }

// A gas (kind 3 item) or a material may be applied to a part; only items of a branch, not
// the fixed top nodes.
bool Applicable(std::uint32_t source) {
  // The comparison covers the whole word, so kFixed or any higher bit set in the source refuses
  // it.
  return source < TreeFlag::kFixed && (Has(source, TreeFlag::kMaterial) || (source & kKind) == kKindGases);
}

QString Format1(unsigned id, const QString& arg) { return LoadK7String(id).replace(QStringLiteral("%s"), arg); }

}  // namespace

std::uint32_t DeriveCopyFlags(std::uint32_t source, std::uint32_t target) {
  const std::uint32_t kind = target & kKind;
  // A binned copy loses bit 0x20000000, which the pools' editable copies get, but gains the other
  // two bits of 0x38000000.
  if (kind == kKindRecycleBin) return (source & 0xDF7FFFF0u) | 0x18000000u | kKindRecycleBin;
  const std::uint32_t s = source & 0xFF7FFFF0u;
  const std::uint32_t type = source & 0xFE00u;
  // Equality, not a bit test: a source with two bits set within 0xFE00 does not count as editable
  // and just keeps its own upper flags. For example, 0x1200 matches neither pool, while 0x1000
  // matches both.
  const bool editable = (kind == kKindPartPool && (type == 0x200 || type == 0x1000 || type == 0x4000)) ||
                        (kind == kKindDevicePool && (type == 0x1000 || type == 0x4000 || type == 0x8000));
  return editable ? s | 0x38000000u | kind : s | kind;
}

int GetDropAction(std::uint32_t f, std::uint32_t g, std::uint32_t targetChildren) {
  if (g == 0 || Has(g, TreeFlag::kPreset)) return TreeDrop::kRefused;
  const std::uint32_t kind = g & kKind;
  // Dragging out of the recycle bin takes the item along; from anywhere else the source stays.
  const int moveOrCopy = (f & kKind) == kKindRecycleBin ? TreeDrop::kMove : TreeDrop::kCopy;
  if (kind == kKindRecycleBin)
    return Has(f, TreeFlag::kDeletable) && (f & kKind) != kKindRecycleBin ? TreeDrop::kMove : TreeDrop::kRefused;
  if (kind == kKindPartPool && Has(g, TreeFlag::kPartFolder) && (Has(f, TreeFlag::kPart) || Has(f, TreeFlag::kPartFolder)))
    return moveOrCopy;
  // The group limit is checked before the insertion: 30 children still accept a part, 31 do not.
  if (kind == kKindDevicePool &&
      ((Has(g, TreeFlag::kDeviceFolder) && (Has(f, TreeFlag::kDeviceFolder) || Has(f, TreeFlag::kDevice))) ||
       (Has(g, TreeFlag::kGroup) && Has(f, TreeFlag::kPart) && targetChildren <= 30)))
    return moveOrCopy;
  if (kind == kKindPorts) {
    // ANDing both words demands a shared type, so a controller replaces a controller and a part a
    // part, never one the other.
    if ((f & g & (TreeFlag::kDevice | TreeFlag::kPart)) != 0) return TreeDrop::kReplace;
    // An incomplete or busy part refuses a gas or material only below a port; the pools further
    // down do not check these bits.
    if (Has(g, TreeFlag::kPart) && Applicable(f)) return (g & kStateBits) ? TreeDrop::kRefused : TreeDrop::kApply;
    return TreeDrop::kRefused;
  }
  if (kind == kKindPartPool || kind == kKindDevicePool) {
    if (Has(f & g, TreeFlag::kPart)) return TreeDrop::kReplace;
    if (Has(g, TreeFlag::kPart) && Applicable(f)) return TreeDrop::kApply;
  }
  return TreeDrop::kRefused;
}

TreeQuestion DeleteQuestion(const QString& label, unsigned long count, bool finalDelete) {
  if (count > 0) {
    QString text = LoadK7String(finalDelete ? 45004 : 45002);
    text.replace(QStringLiteral("%lu"), QString::number(count));
    return {LoadK7String(45000), text};
  }
  QString name = label;
  if (name.size() > 44) name = name.left(44) + QStringLiteral("...");
  return {LoadK7String(45001), Format1(finalDelete ? 45005 : 45003, name)};
}

TreeQuestion ReplaceQuestion(const QString& targetPath, const QString& sourcePath) {
  QString text = LoadK7String(62063);
  const qsizetype first = text.indexOf(QStringLiteral("%s"));
  if (first >= 0) {
    text.replace(first, 2, targetPath);
    // The search resumes behind the inserted path, so a "%s" inside the target's path is not
    // mistaken for the second placeholder.
    const qsizetype second = text.indexOf(QStringLiteral("%s"), first + targetPath.size());
    if (second >= 0) text.replace(second, 2, sourcePath);
  }
  return {LoadK7String(62064), text};
}

bool PutNameField(std::span<std::uint8_t> field, const QString& name) {
  // An empty name leaves the field untouched. Otherwise no terminator is written: "AB" in an
  // 8-byte field is followed by six blanks.
  if (name.isEmpty()) return false;
  const QByteArray narrow = ToCp1252(name);
  std::fill(field.begin(), field.end(), std::uint8_t(' '));
  std::memcpy(field.data(), narrow.constData(), std::min(field.size(), std::size_t(narrow.size())));
  return true;
}

int MaxLabelLength(std::uint32_t flags) {
  if (!(flags & TreeFlag::kEditable)) return 0;
  const std::uint32_t kind = flags & kKind;
  if (kind == kKindMaterials || kind == kKindGases) return 8;  // the 8-character name fields
  if (kind == kKindPartPool || kind == kKindDevicePool || kind == kKindPorts) {
    if (flags & (TreeFlag::kDeviceFolder | TreeFlag::kPartFolder)) return 255;
    if (flags & TreeFlag::kDevice) return 30;  // the controller's name field
    return 20;                                 // a part's name field
  }
  return 1000;
}

std::uint8_t ToggledPortOptions(int command, std::uint8_t bits) {
  const bool detailed = bits & PortFlag::kDetailedLogging;
  switch (command) {
    case kCmdDetailedLogging:
      // Without detailed logging there are no seam ends to read at.
      bits = detailed ? std::uint8_t(bits & ~(PortFlag::kDetailedLogging | PortFlag::kReadOnSeamEnd))
                      : std::uint8_t(bits | PortFlag::kDetailedLogging);
      break;
    case kCmdReadOnSeamEnd:
      bits ^= PortFlag::kReadOnSeamEnd;
      // Without detailed logging the bit just toggled falls off again, before the exclusion below
      // could clear read on alarm for nothing.
      if (!detailed) bits &= std::uint8_t(~PortFlag::kReadOnSeamEnd);
      if ((bits & PortFlag::kReadOnAlarm) && (bits & PortFlag::kReadOnSeamEnd)) bits &= std::uint8_t(~PortFlag::kReadOnAlarm);
      break;
    case kCmdReadOnAlarm:
      bits ^= PortFlag::kReadOnAlarm;
      if (!detailed) bits &= std::uint8_t(~PortFlag::kReadOnSeamEnd);
      // The two read triggers exclude each other and the one just switched on wins: with detailed
      // logging and seam end set, this command leaves detailed logging and alarm.
      if ((bits & PortFlag::kReadOnAlarm) && (bits & PortFlag::kReadOnSeamEnd)) bits &= std::uint8_t(~PortFlag::kReadOnSeamEnd);
      break;
    default:
      break;
  }
  return bits;
}

std::uint8_t PollOptionsOf(std::uint8_t bits) {
  // Bit 1 is set in every result and seam end adds 4, hence 5; the other two options keep their
  // own bit positions.
  return std::uint8_t(((bits & PortFlag::kReadOnSeamEnd) ? 5 : 1) | (bits & (PortFlag::kDetailedLogging | PortFlag::kReadOnAlarm)));
}

std::uint32_t AlarmListCount(std::span<const std::uint8_t> list) {
  if (list.size() < AlarmListFormat::kHead) return 0;
  // Division drops a partial last entry: 58 bytes leave room for (58 - 34) / 12 = 2, so a stored
  // count of 5 yields 2.
  const std::uint64_t room = (list.size() - AlarmListFormat::kHead) / AlarmListFormat::kEntrySize;
  return std::uint32_t(std::min<std::uint64_t>(GetU32(list.data() + kAlarmCountAt), room));
}

std::vector<std::uint8_t> AlarmListWithout(std::span<const std::uint8_t> old, const std::vector<std::uint32_t>& rows) {
  std::vector<std::uint8_t> list;
  if (rows.empty() || old.size() < AlarmListFormat::kHead) {
    list.assign(AlarmListFormat::kHead + AlarmListFormat::kEntrySize, 0);
    if (old.size() >= kAlarmCountAt) std::copy(old.begin(), old.begin() + kAlarmCountAt, list.begin());
    return list;
  }
  const std::uint32_t count = AlarmListCount(old);
  // The set makes repeated rows harmless, and rows beyond the count match nothing. With three
  // entries and rows 1, 1, 7, entries 0 and 2 remain in 58 bytes.
  const std::set<std::uint32_t> drop(rows.begin(), rows.end());
  list.assign(old.begin(), old.begin() + AlarmListFormat::kHead);
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (drop.count(i)) continue;
    const auto* e = old.data() + AlarmListFormat::kHead + std::size_t(i) * AlarmListFormat::kEntrySize;
    list.insert(list.end(), e, e + AlarmListFormat::kEntrySize);
    ++kept;
  }
  // The copied head still holds the old count, so it must be rewritten to match the entries kept.
  PutU32(list.data() + kAlarmCountAt, kept);
  return list;
}
