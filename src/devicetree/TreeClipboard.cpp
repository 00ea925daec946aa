/*
 * Moves controllers and parts between the device tree and the system clipboard. Clipboard data has
 * no tree node, so constant pool flags stand in for its source, and the drop rules decide from
 * them whether a paste copies, replaces or is refused; the enabling check asks the same rules. A
 * paste validates first, asks the user when the target is on a port, and only then changes the
 * tree. It inserts the new node before it deletes a replaced one, so a failed insert loses
 * nothing. Nodes of the port kind are finally sent to the machine.
 */
#include "devicetree/TreeClipboard.h"

#include "core/K7Draw.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicecomm/ParamImage.h"
#include "partdata/PartClipboard.h"
#include "partdata/PartFormat.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <cstring>

// Data is stored and looked up under this exact name, so changing it cuts off exchange with any
// program that still uses the old one.
const char kDeviceClipboardFormat[] = "K7TOOL_K7X_CLIPBOARD_FORMAT";

namespace {

constexpr unsigned kIdsReadOnly = 62045;
// The source flags a clipboard controller or part is given in GetDropAction and DeriveCopyFlags,
// in place of those of a real node.
constexpr std::uint32_t kPoolDeviceFlags = 0x400B;
constexpr std::uint32_t kPoolPartFlags = 0x100A;
constexpr std::uint32_t kStateBits = TreeFlag::kIncomplete | TreeFlag::kBusy;
constexpr std::uint32_t kPartOrDevice = TreeFlag::kPart | TreeFlag::kDevice;
constexpr int kImagePart = 11;

// Null without a GUI application, for instance under a plain QCoreApplication, where
// QGuiApplication's clipboard must not be used. Callers take null as an empty clipboard.
QClipboard* Clipboard() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

// Gives the bytes only when their size matches exactly, so callers may view them as a fixed-size
// span without another check. A 255-byte part record, for example, yields nullopt just as a
// missing format does.
std::optional<QByteArray> Exact(const char* format, qsizetype size) {
  QClipboard* cb = Clipboard();
  const QMimeData* data = cb ? cb->mimeData() : nullptr;
  if (!data || !data->hasFormat(QLatin1String(format))) return std::nullopt;
  QByteArray bytes = data->data(QLatin1String(format));
  if (bytes.size() != size) return std::nullopt;
  return bytes;
}

// Looks at the format alone, not the size. Paste can therefore be enabled for data that Exact then
// rejects, and Paste reports that in the status bar.
bool Has(const char* format) {
  QClipboard* cb = Clipboard();
  const QMimeData* data = cb ? cb->mimeData() : nullptr;
  return data && data->hasFormat(QLatin1String(format));
}

std::uint32_t Kind(std::uint32_t flags) { return flags & TreeFlag::kKindMask; }

}  // namespace

bool PutDeviceOnClipboard(const QByteArray& image) {
  QClipboard* cb = Clipboard();
  if (!cb || image.size() != qsizetype(DeviceImage::kSize)) return false;
  // setMimeData takes ownership of this object, so it is not deleted here.
  auto* data = new QMimeData;
  data->setData(QLatin1String(kDeviceClipboardFormat), image);
  cb->setMimeData(data);
  return true;
}

std::optional<QByteArray> DeviceFromClipboard() { return Exact(kDeviceClipboardFormat, qsizetype(DeviceImage::kSize)); }
bool ClipboardHasDevice() { return Has(kDeviceClipboardFormat); }
std::optional<QByteArray> ExactPartFromClipboard() { return Exact(kPartClipboardFormat, 256); }

// ---- Enabling ----------------------------------------------------------------------------------------

bool CTreeClipboard::CanCopy(TreeHandle selection) const {
  const std::uint32_t f = m_ops.Tree().Tree().GetItemFlags(selection);
  // Either flag is enough for copying, while CanCut insists on kDeletable: an item that can be
  // dragged but not deleted may be copied and not cut.
  return !GetReadOnlyMode() && (f & kPartOrDevice) && (f & (TreeFlag::kDeletable | TreeFlag::kDraggable));
}

bool CTreeClipboard::CanCut(TreeHandle selection) const {
  const std::uint32_t f = m_ops.Tree().Tree().GetItemFlags(selection);
  return !GetReadOnlyMode() && (f & kPartOrDevice) && (f & TreeFlag::kDeletable);
}

bool CTreeClipboard::CanPaste(TreeHandle selection) const {
  const CTreeMgr& t = m_ops.Tree().Tree();
  if (GetReadOnlyMode() || !t.IsValid(selection)) return false;
  const std::uint32_t g = t.GetItemFlags(selection);
  const std::uint32_t n = t.GetChildCount(selection);
  int action = -1;
  // A controller goes before a part, in the same order as in Paste, so both judge the same data.
  if (ClipboardHasDevice())
    action = GetDropAction(kPoolDeviceFlags, g, n);
  else if (ClipboardHasPart())
    action = GetDropAction(kPoolPartFlags, g, n);
  return action == TreeDrop::kCopy || action == TreeDrop::kReplace;
}

// ---- Copy and cut --------------------------------------------------------------------------------------

bool CTreeClipboard::Copy(TreeHandle selection) {
  CK7DeviceTree& tree = m_ops.Tree();
  if (GetReadOnlyMode()) {
    tree.Host().FlashStatus(kIdsReadOnly, 0);
    return false;
  }
  const std::uint32_t f = tree.Tree().GetItemFlags(selection);
  if (!(f & (TreeFlag::kDeletable | TreeFlag::kDraggable))) return false;
  if (f & TreeFlag::kDevice) {
    // The image is built completely before the clipboard is touched; if that fails, the previous
    // clipboard content stays.
    QByteArray image(qsizetype(DeviceImage::kSize), '\0');
    if (!tree.BuildDeviceImage(selection, std::span<std::uint8_t, DeviceImage::kSize>(
                                              reinterpret_cast<std::uint8_t*>(image.data()), DeviceImage::kSize)))
      return false;
    return PutDeviceOnClipboard(image);
  }
  if (f & TreeFlag::kPart) {
    PartItem item;
    if (!tree.GetPartItem(selection, &item)) return false;
    // Just the 256-byte record travels. The part index stays behind, since a paste into a group
    // chooses one that fits the target.
    return PutPartOnClipboard(QByteArray(reinterpret_cast<const char*>(item.Record().data()), 256));
  }
  return false;
}

bool CTreeClipboard::Cut(TreeHandle selection) {
  if (GetReadOnlyMode()) {
    m_ops.Tree().Host().FlashStatus(kIdsReadOnly, 0);
    return false;
  }
  // The deletable test comes before Copy because Copy also accepts items that are merely draggable
  // and would overwrite the clipboard for a cut that cannot finish. The item is deleted only once
  // its copy is on the clipboard.
  if (!(m_ops.Tree().Tree().GetItemFlags(selection) & TreeFlag::kDeletable) || !Copy(selection)) return false;
  return m_ops.DeleteItem(selection);
}

// ---- Paste --------------------------------------------------------------------------------------------

bool CTreeClipboard::AskOnline(TreeHandle target) {
  // A paste onto a controller on a port writes to the machine at once: the user says so first.
  return Kind(m_ops.Tree().Tree().GetItemFlags(target)) != kKindPorts || m_ops.Tree().Host().AskYesNo(kIdsPasteOnline);
}

bool CTreeClipboard::Paste(TreeHandle selection, TreeHandle* pasted) {
  CK7DeviceTree& tree = m_ops.Tree();
  if (GetReadOnlyMode()) {
    tree.Host().FlashStatus(kIdsReadOnly, 0);
    return false;
  }
  if (!tree.Tree().IsValid(selection)) return false;
  // Once the controller format is present the part format is not tried, even if the controller
  // data has the wrong size.
  if (ClipboardHasDevice()) {
    const auto image = DeviceFromClipboard();
    if (!image) {
      tree.Host().FlashStatus(kIdsClipboardBad, 0);
      return false;
    }
    return PasteDevice(selection, *image, pasted);
  }
  if (ClipboardHasPart()) {
    const auto record = ExactPartFromClipboard();
    if (!record) {
      tree.Host().FlashStatus(kIdsClipboardBad, 0);
      return false;
    }
    return PastePart(selection, *record, pasted);
  }
  return false;
}

// Takes the bytes by value because the image is patched in place before it is inserted.
bool CTreeClipboard::PasteDevice(TreeHandle selection, QByteArray bytes, TreeHandle* pasted) {
  CK7DeviceTree& tree = m_ops.Tree();
  CTreeMgr& t = tree.Tree();
  const std::span<std::uint8_t, DeviceImage::kSize> image(reinterpret_cast<std::uint8_t*>(bytes.data()),
                                                          DeviceImage::kSize);
  image[DeviceImage::kStatusOffset + StatusField::kFirmwareCode] = 100;
  const std::uint32_t g = t.GetItemFlags(selection);
  std::uint32_t flags = DeriveCopyFlags(kPoolDeviceFlags, g);
  TreeHandle parent = selection, after = TREE_LAST;
  const int action = GetDropAction(kPoolDeviceFlags, g, t.GetChildCount(selection));
  if (action == TreeDrop::kReplace) {
    // The replaced controller's summary is fetched while its node still exists; its identity goes
    // into the pasted image, and the new node takes over its parent, position and flags.
    std::array<std::uint8_t, DeviceSummary::kSize> replaced;
    if (!(g & TreeFlag::kDevice) || !tree.GetDeviceSummary(selection, replaced, nullptr, nullptr, true)) return false;
    parent = t.GetParentItem(selection);
    after = selection;
    flags = g;
    CarryDeviceIdentity(image, replaced);
    if (Kind(g) == kKindPorts) {
      // A controller on a port keeps its own bank-8 header (see the send).
      const auto origin = tree.Origin(selection);
      // The saved trailer is indexed from the status offset, so the image offset of the bank-8
      // flag is rebased by that amount.
      constexpr std::size_t kFlagAt = DeviceImage::kBank8FlagOffset - DeviceImage::kStatusOffset;
      // Copies the four flag bytes and the block behind them. Without a known origin just the four
      // flag bytes are cleared.
      if (origin)
        std::memcpy(image.data() + DeviceImage::kBank8FlagOffset, origin->trailer.data() + kFlagAt, 4 + kK7BlockSize);
      else
        std::fill_n(image.data() + DeviceImage::kBank8FlagOffset, 4, std::uint8_t(0));
    }
  } else if (action != TreeDrop::kCopy) {
    return false;
  }
  // Asked before the first change to the tree, so a "no" leaves everything as it was.
  if (!AskOnline(selection)) return false;

  TreeBusyGuard guard(m_ops);
  const std::uint32_t kind = Kind(flags);
  // Drops the state bits, the kind (passed separately) and bits 9 to 23, but keeps bits 28 and 29
  // whatever the masks hold. Of 0x400B, for example, the 0x4000 goes.
  const std::uint32_t own = (flags & ~(kStateBits | TreeFlag::kKindMask | 0xFE00u | 0xFF0000u)) | (flags & 0x30000000u);
  const TreeHandle node = tree.InsertDeviceImage(image, parent, kind, own, own, own, own, after);
  if (node == TREE_NONE) return false;
  m_ops.Host().NodeInserted(node);
  const QString source = tree.Label(node);
  if (action == TreeDrop::kReplace) {
    // The path of the replaced node must be read before DeleteItem removes it.
    tree.Host().WriteLog(LogType::Msg, FormatResString(63031, m_ops.GetItemPathName(selection), source));
    m_ops.DeleteItem(selection);
  } else {
    tree.Host().WriteLog(LogType::Msg, FormatResString(63032, source, m_ops.GetItemPathName(parent)));
  }
  tree.SortChildren(parent);
  m_ops.Host().ChildrenReordered(parent);
  if (kind == kKindPorts) m_ops.SendDevice(node);
  if (pasted) *pasted = node;
  return true;
}

bool CTreeClipboard::PastePart(TreeHandle selection, const QByteArray& record, TreeHandle* pasted) {
  CK7DeviceTree& tree = m_ops.Tree();
  CTreeMgr& t = tree.Tree();
  PartItem item = PartItem::FromRecord(
      std::span<const std::uint8_t, 256>(reinterpret_cast<const std::uint8_t*>(record.constData()), 256), 0);
  const std::uint32_t g = t.GetItemFlags(selection);
  std::uint32_t flags = DeriveCopyFlags(kPoolPartFlags, g) & ~kStateBits;
  TreeHandle parent = selection, after = TREE_LAST;
  const int action = GetDropAction(kPoolPartFlags, g, t.GetChildCount(selection));
  if (action == TreeDrop::kReplace) {
    // The old payload must be a whole part item, because its index byte is read below; the new
    // part keeps that index and so the old part's number.
    const auto old = t.PayloadView(selection);
    if (old.size() != PartItem::kSize) return false;
    parent = t.GetParentItem(selection);
    after = selection;
    flags = g;
    item.bytes[PartItem::kIndexOffset] = old[PartItem::kIndexOffset];
  } else if (action == TreeDrop::kCopy) {
    if (g & TreeFlag::kDevice) {
      // Into a controller: its first group that has room.
      parent = TREE_NONE;
      for (TreeHandle c = t.GetChildItem(selection); c != TREE_NONE; c = t.GetNextSiblingItem(c))
        if ((t.GetItemFlags(c) & TreeFlag::kGroup) && t.GetDescendantCount(c) <= 30) {
          parent = c;
          break;
        }
      if (parent == TREE_NONE) return false;
    }
    if (t.GetItemFlags(parent) & TreeFlag::kGroup) {
      // The first free part number of the group.
      std::uint32_t used = 0;
      for (TreeHandle c = t.GetChildItem(parent); c != TREE_NONE; c = t.GetNextSiblingItem(c)) {
        const auto pv = t.PayloadView(c);
        // One bit for each index in use. The limit of 31 also keeps the shift inside the 32-bit
        // mask. With indexes 0, 1 and 3 taken, `used` is 11 and the search below stops at 2.
        if (pv.size() == PartItem::kSize && pv[PartItem::kIndexOffset] < 31) used |= 1u << pv[PartItem::kIndexOffset];
      }
      unsigned index = 0;
      while (index < 31 && (used & (1u << index))) ++index;
      // All 31 numbers are taken: refused before the user is asked or a node inserted.
      if (index == 31) return false;
      item.bytes[PartItem::kIndexOffset] = std::uint8_t(index);
    }
  } else {
    return false;
  }
  if (!AskOnline(selection)) return false;

  TreeBusyGuard guard(m_ops);
  const TreeHandle node =
      tree.InsertNode(flags, item.bytes, parent, PartRecordName(item.Record()), kImagePart, after);
  if (node == TREE_NONE) return false;
  m_ops.Host().NodeInserted(node);
  unsigned part = 0, group = 0, block = 0;
  // The automatic name depends on block, group and part number, which are known only once the node
  // is in the tree. It is written to `item` and the label, not to the node's payload; the
  // comparison at the end notices the difference and stores it.
  if (tree.GetPartPosition(node, &part, &group, &block) && part != 0) {
    PartRecord rec;
    std::memcpy(rec.data(), item.Record().data(), 256);
    AutoNamePart(rec, int(block), int(group), int(part), tree.UseGroups());
    std::memcpy(item.Record().data(), rec.data(), 256);
    tree.SetLabel(node, PartLabel(PartRecordName(item.Record()), block, group, part, tree.UseGroups()));
    m_ops.Host().ItemChanged(node);
  }
  if (t.GetItemFlags(parent) & (TreeFlag::kDeviceFolder | TreeFlag::kDevice | TreeFlag::kPartFolder)) {
    tree.SortChildren(parent);
    m_ops.Host().ChildrenReordered(parent);
  }
  if (action == TreeDrop::kReplace) {
    tree.Host().WriteLog(LogType::Msg, FormatResString(63031, m_ops.GetItemPathName(selection), tree.Label(node)));
    m_ops.DeleteItem(selection);
  } else {
    tree.Host().WriteLog(LogType::Msg, FormatResString(63032, tree.Label(node), m_ops.GetItemPathName(parent)));
  }
  // Stored through the edit path: stamps the controller, marks and (online) writes the part.
  PartItem stored;
  // Reads back what the node holds now. The first four bytes are cleared in this copy so that
  // their stored value does not count as a difference.
  tree.GetPartItem(node, &stored, nullptr, nullptr, true);
  stored.bytes[0] = stored.bytes[1] = stored.bytes[2] = stored.bytes[3] = 0;
  // Changed bytes, such as a new automatic name, go through UpdatePartItem. When nothing differs,
  // a part on a port still has to reach the machine, so it is sent explicitly.
  if (std::memcmp(stored.bytes.data(), item.bytes.data(), PartItem::kSize) != 0)
    m_ops.UpdatePartItem(node, item, t.GetItemFlags(node));
  else if (Kind(flags) == kKindPorts)
    m_ops.SendPart(node);
  if (pasted) *pasted = node;
  return true;
}
