// Replacing one item of the device tree by another: the duplicate-name choice of an import or a
// paste, a replacing drop, and the editor storing into an item's counterpart.
#include "devicetree/TreeOps.h"

#include "core/ByteOrder.h"
#include "partdata/PartFormat.h"
#include "partdata/PartRecord.h"
#include "partdata/UnDoReDo.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t kCopyFlags = 0x38000000;  // deletable, draggable, editable

// Makes the history watch `record` as it stands now: a new history takes its snapshot, a kept
// one first records what changed since it was parked (a change stored without the editor).
std::unique_ptr<UnDoReDo> WatchRecord(std::unique_ptr<UnDoReDo> history, std::uint8_t* record) {
  if (!history) {
    history = std::make_unique<UnDoReDo>();
    history->SetBuffer(record, 256);
  } else {
    history->SetBuffer(record, -1);
    history->RecordChange();
  }
  return history;
}

}  // namespace

bool CTreeOps::ReplaceItem(TreeHandle target, TreeHandle source, bool autoName, bool deleteSource, bool withUndo,
                           TreeHandle* result) {
  if (result) *result = TREE_NONE;
  if (ReadOnlyRefused()) return false;
  CTreeMgr& t = m_tree.Tree();
  const std::uint32_t tf = t.GetItemFlags(target), sf = t.GetItemFlags(source);
  if (!tf || !sf || (tf & TreeFlag::kPreset) || target == source) return false;
  const bool shown = m_host->EditorNode() == target;

  // The name of the replaced item (the editor's live one when it shows it) and its check.
  auto liveName = [&](TreeHandle node) {
    if (shown && (t.GetItemFlags(node) & TreeFlag::kPart)) {
      PartItem live;
      if (m_tree.GetPartItem(node, &live)) return TrimmedField(live.Record().subspan(176, 20));
    } else if (shown && (t.GetItemFlags(node) & TreeFlag::kDevice)) {
      std::array<std::uint8_t, DeviceSummary::kSize> live;
      if (m_tree.GetDeviceSummary(node, live))
        return TrimmedField(std::span<const std::uint8_t>(live).subspan(DeviceSummary::kNameOffset, DeviceSummary::kNameSize));
    }
    return GetItemName(node);
  };
  auto checkName = [&](TreeHandle node, const QString& name) {
    if (!IsNameUnique(node, &name)) m_host->RenameDuplicate(node);
  };

  if (sf & TreeFlag::kDevice) {
    if (!(tf & TreeFlag::kDevice)) return false;
    if ((tf & TreeFlag::kKindMask) == kKindPorts) {
      // The port controller changes when the write has finished.
      if (SendDeviceToPort(target, source, result) && deleteSource) DeleteItem(source);
      return false;
    }
    std::array<std::uint8_t, DeviceSummary::kSize> from, to;
    if (withUndo && shown) {
      if (!m_tree.GetDeviceSummary(source, from, nullptr, nullptr, true)) return false;
      if (deleteSource) DeleteItem(source);
      m_host->EditorLoadRecord(target, std::span<const std::uint8_t, 256>(from.data() + 4, 256));
      checkName(target, liveName(target));
      if (result) *result = target;
      return true;
    }
    if (withUndo) {
      std::unique_ptr<UnDoReDo> history = m_tree.TakeItemUndo(target);
      if (!m_tree.GetDeviceSummary(source, from, nullptr, nullptr, true) ||
          !m_tree.GetDeviceSummary(target, to, nullptr, nullptr, true)) {
        m_tree.SetItemUndo(target, std::move(history));
        return false;
      }
      if (deleteSource) DeleteItem(source);
      std::array<std::uint8_t, 256> block;
      std::memcpy(block.data(), to.data() + 4, 256);
      history = WatchRecord(std::move(history), block.data());
      std::memcpy(to.data() + 4, from.data() + 4, 256);
      UpdateDeviceItem(target, to, tf);
      // The stored block carries the change stamp: replacement and stamp are one step.
      if (m_tree.GetDeviceSummary(target, to, nullptr, nullptr, true)) std::memcpy(block.data(), to.data() + 4, 256);
      history->RecordChange();
      m_tree.SetItemUndo(target, std::move(history));
      const QString name = liveName(target);
      m_tree.SetLabel(target, name);
      m_host->ItemChanged(target);
      checkName(target, name);
      if (result) *result = target;
      return true;
    }
    // A copy of the whole source controller, with its lists, goes right after the target,
    // which then goes.
    std::vector<std::uint8_t> image(DeviceImage::kSize);
    const std::span<std::uint8_t, DeviceImage::kSize> view(image.data(), DeviceImage::kSize);
    if (!m_tree.BuildDeviceImage(source, view)) return false;
    const TreeHandle parent = t.GetParentItem(target);
    const TreeHandle fresh = m_tree.InsertDeviceImage(view, parent, tf & TreeFlag::kKindMask, kCopyFlags, kCopyFlags,
                                                      0, 0, target);
    if (fresh == TREE_NONE) return false;
    for (const std::uint32_t bit : {TreeFlag::kAlarmNode, TreeFlag::kMeasureNode}) {
      const auto list = t.PayloadView(m_tree.FindListNode(source, bit));
      if (list.size() < 34 || GetU32(list.data() + 30) == 0) continue;
      const QByteArrayView bytes(reinterpret_cast<const char*>(list.data()), qsizetype(list.size()));
      if (bit == TreeFlag::kAlarmNode) m_tree.AppendAlarmRecords(fresh, bytes);
      else m_tree.AppendMeasureRecords(fresh, bytes);
    }
    m_tree.SetLabel(fresh, GetItemName(fresh));
    Inserted(fresh);
    m_host->ChildrenReordered(parent);
    if (deleteSource) DeleteItem(source);
    DeleteItem(target);
    checkName(fresh, GetItemName(fresh));
    if (result) *result = fresh;
    return true;
  }

  if (!(sf & TreeFlag::kPart) || !(tf & TreeFlag::kPart)) return false;
  unsigned part = 0, group = 0, block = 0;
  const bool numbered = m_tree.GetPartPosition(target, &part, &group, &block) && part > 0;
  PartItem from, to;
  if (shown) {
    if (!m_tree.GetPartItem(source, &from, nullptr, nullptr, true)) return false;
    if (deleteSource) DeleteItem(source);
    m_host->EditorLoadRecord(target, from.Record());
    if (autoName && numbered) m_host->EditorAutoName(block, group, part);
  } else {
    std::unique_ptr<UnDoReDo> history = m_tree.TakeItemUndo(target);
    if (!m_tree.GetPartItem(source, &from, nullptr, nullptr, true) ||
        !m_tree.GetPartItem(target, &to, nullptr, nullptr, true)) {
      m_tree.SetItemUndo(target, std::move(history));
      return false;
    }
    if (deleteSource) DeleteItem(source);
    // Record and name are replaced together: one step.
    PartRecord record;
    std::memcpy(record.data(), to.Record().data(), 256);
    history = WatchRecord(std::move(history), record.data());
    std::memcpy(record.data(), from.Record().data(), 256);
    if (autoName && numbered) AutoNamePart(record, int(block), int(group), int(part), m_tree.UseGroups());
    history->RecordChange();
    std::memcpy(to.Record().data(), record.data(), 256);
    UpdatePartItem(target, to, t.GetItemFlags(target));
    m_tree.SetItemUndo(target, std::move(history));
  }
  if (!t.IsValid(target)) return false;
  const QString name = liveName(target);
  m_tree.SetLabel(target, numbered ? PartLabel(name, block, group, part, m_tree.UseGroups()) : name);
  m_host->ItemChanged(target);
  checkName(target, name);
  if (result) *result = target;
  return true;
}
