#include "devicetree/TreeRules.h"

#include "core/Cp1252.h"
#include "core/K7Strings.h"
#include "devicetree/TreeItems.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t kKind = TreeFlag::kKindMask;
constexpr std::uint32_t kStateBits = TreeFlag::kIncomplete | TreeFlag::kBusy;

bool Has(std::uint32_t flags, std::uint32_t bit) { return (flags & bit) != 0; }

// A gas (kind 3 item) or a material may be applied to a part; only items of a branch, not
// the fixed top nodes.
bool Applicable(std::uint32_t source) {
  return source < TreeFlag::kFixed && (Has(source, TreeFlag::kMaterial) || (source & kKind) == kKindGases);
}

QString Format1(unsigned id, const QString& arg) { return LoadK7String(id).replace(QStringLiteral("%s"), arg); }

}  // namespace

std::uint32_t DeriveCopyFlags(std::uint32_t source, std::uint32_t target) {
  const std::uint32_t kind = target & kKind;
  if (kind == kKindRecycleBin) return (source & 0xDF7FFFF0u) | 0x18000000u | kKindRecycleBin;
  const std::uint32_t s = source & 0xFF7FFFF0u;
  const std::uint32_t type = source & 0xFE00u;
  const bool editable = (kind == kKindPartPool && (type == 0x200 || type == 0x1000 || type == 0x4000)) ||
                        (kind == kKindDevicePool && (type == 0x1000 || type == 0x4000 || type == 0x8000));
  return editable ? s | 0x38000000u | kind : s | kind;
}

int GetDropAction(std::uint32_t f, std::uint32_t g, std::uint32_t targetChildren) {
  if (g == 0 || Has(g, TreeFlag::kPreset)) return TreeDrop::kRefused;
  const std::uint32_t kind = g & kKind;
  const int moveOrCopy = (f & kKind) == kKindRecycleBin ? TreeDrop::kMove : TreeDrop::kCopy;
  if (kind == kKindRecycleBin)
    return Has(f, TreeFlag::kDeletable) && (f & kKind) != kKindRecycleBin ? TreeDrop::kMove : TreeDrop::kRefused;
  if (kind == kKindPartPool && Has(g, TreeFlag::kPartFolder) && (Has(f, TreeFlag::kPart) || Has(f, TreeFlag::kPartFolder)))
    return moveOrCopy;
  if (kind == kKindDevicePool &&
      ((Has(g, TreeFlag::kDeviceFolder) && (Has(f, TreeFlag::kDeviceFolder) || Has(f, TreeFlag::kDevice))) ||
       (Has(g, TreeFlag::kGroup) && Has(f, TreeFlag::kPart) && targetChildren <= 30)))
    return moveOrCopy;
  if (kind == kKindPorts) {
    if ((f & g & (TreeFlag::kDevice | TreeFlag::kPart)) != 0) return TreeDrop::kReplace;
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
    const qsizetype second = text.indexOf(QStringLiteral("%s"), first + targetPath.size());
    if (second >= 0) text.replace(second, 2, sourcePath);
  }
  return {LoadK7String(62064), text};
}

bool PutNameField(std::span<std::uint8_t> field, const QString& name) {
  if (name.isEmpty()) return false;
  const QByteArray narrow = ToCp1252(name);
  std::fill(field.begin(), field.end(), std::uint8_t(' '));
  std::memcpy(field.data(), narrow.constData(), std::min(field.size(), std::size_t(narrow.size())));
  return true;
}
