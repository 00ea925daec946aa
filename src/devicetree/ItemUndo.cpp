// The undo histories that parts, controllers and material entries of the device tree own (see
// CK7DeviceTree.h): the payload slot holds an id, the history itself stays in the tree.
#include "devicetree/CK7DeviceTree.h"

#include "core/ByteOrder.h"

#include <algorithm>

std::size_t CK7DeviceTree::UndoSlotOffset(std::uint32_t flags, std::size_t payloadSize) {
  if ((flags & TreeFlag::kPart) && payloadSize == PartItem::kSize) return 0;
  if ((flags & TreeFlag::kDevice) && payloadSize == DeviceSummary::kSize) return 0;
  if ((flags & TreeFlag::kMaterial) && payloadSize == kMaterialItemSize) return 32;
  return kNoUndoSlot;
}

UnDoReDo* CK7DeviceTree::ItemUndo(TreeHandle node) const {
  const auto it = m_undo.find(node);
  if (it == m_undo.end()) return nullptr;
  // A payload that was rewritten without its id (a record stored from a copy) no longer
  // names the history.
  const auto payload = m_tree.PayloadView(node);
  const std::size_t slot = UndoSlotOffset(m_tree.GetItemFlags(node), payload.size());
  if (slot == kNoUndoSlot || GetU32(payload.data() + slot) != it->second.id) return nullptr;
  return it->second.history.get();
}

namespace {
// The record an item's history works on, within its payload (empty: none).
std::span<const std::uint8_t> HistoryRecord(std::uint32_t flags, std::span<const std::uint8_t> payload) {
  if ((flags & TreeFlag::kPart) && payload.size() == PartItem::kSize) return payload.subspan(PartItem::kRecordOffset, 256);
  if ((flags & TreeFlag::kDevice) && payload.size() == DeviceSummary::kSize)
    return payload.subspan(DeviceSummary::kDeviceDataOffset, 256);
  if ((flags & TreeFlag::kMaterial) && payload.size() == kMaterialItemSize) return payload.subspan(0, 32);
  return {};
}
}  // namespace

std::unique_ptr<UnDoReDo> CK7DeviceTree::TakeItemUndo(TreeHandle node, bool* unchanged) {
  std::unique_ptr<UnDoReDo> history;
  if (unchanged) *unchanged = false;
  if (ItemUndo(node)) {
    ItemUndoEntry& entry = m_undo[node];
    history = std::move(entry.history);
    const auto record = HistoryRecord(m_tree.GetItemFlags(node), m_tree.PayloadView(node));
    if (unchanged)
      *unchanged = !record.empty() && std::equal(record.begin(), record.end(), entry.parked.begin(), entry.parked.end());
  }
  m_undo.erase(node);
  auto payload = m_tree.MutablePayload(node);
  const std::size_t slot = UndoSlotOffset(m_tree.GetItemFlags(node), payload.size());
  if (slot != kNoUndoSlot) PutU32(payload.data() + slot, 0);
  return history;
}

bool CK7DeviceTree::SetItemUndo(TreeHandle node, std::unique_ptr<UnDoReDo> history) {
  auto payload = m_tree.MutablePayload(node);
  const std::size_t slot = UndoSlotOffset(m_tree.GetItemFlags(node), payload.size());
  if (slot == kNoUndoSlot) return false;
  if (!history) {
    m_undo.erase(node);
    PutU32(payload.data() + slot, 0);
    return true;
  }
  // A parked history watches no buffer: the record it was made on may be gone. Whoever takes
  // it out points it at the record it works on (SetBuffer with a negative length).
  history->SetBuffer(nullptr, -1);
  if (++m_lastUndoId == 0) ++m_lastUndoId;  // 0 means none
  const auto record = HistoryRecord(m_tree.GetItemFlags(node), m_tree.PayloadView(node));
  m_undo[node] = ItemUndoEntry{m_lastUndoId, std::move(history), std::vector<std::uint8_t>(record.begin(), record.end())};
  PutU32(payload.data() + slot, m_lastUndoId);
  return true;
}
