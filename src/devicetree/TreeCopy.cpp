// Copies and moves of items inside the device tree (a drop, a part into a controller) and the
// number a new part takes among its siblings.
#include "devicetree/TreeOps.h"

#include "devicetree/TreeItems.h"
#include "partdata/PartFormat.h"
#include "partdata/PartRecord.h"
#include "partdata/UnDoReDo.h"

#include <cstring>
#include <memory>
#include <optional>

namespace {

// A copy belongs to its new branch: that branch's kind, and no preset or state marks.
std::uint32_t CopiedFlags(std::uint32_t source, std::uint32_t target) {
  return (source & ~(TreeFlag::kKindMask | TreeFlag::kPreset | TreeFlag::kIncomplete | TreeFlag::kBusy)) |
         (target & TreeFlag::kKindMask);
}

}  // namespace

// Looks for the first gap in the numbering by comparing each sibling's stored index with a running
// counter. With siblings 0, 1, 3 the third one fails the test at counter 2, so the part gets index
// 2 and the handle of sibling 1 is returned to insert after. A gap at the very start gives
// TREE_FIRST, and without a gap the part goes behind the last one. A null part asks for the
// position alone and skips the numbering.
TreeHandle CTreeOps::FindPartInsertPosition(TreeHandle parent, TreeHandle insertAfter, PartItem* part) const {
  const CTreeMgr& t = m_tree.Tree();
  const bool atEnd = insertAfter == parent || insertAfter == TREE_LAST;
  TreeHandle position = atEnd ? TREE_LAST : insertAfter;
  TreeHandle candidate = atEnd ? t.GetChildItem(parent) : t.GetNextSiblingItem(insertAfter);
  // With no part to count from, numbering starts at 0 and the requested position stands.
  if (candidate == TREE_NONE || !(t.GetItemFlags(candidate) & TreeFlag::kPart)) {
    if (part) part->bytes[PartItem::kIndexOffset] = 0;
    return position;
  }
  if (!part) return position;
  std::uint8_t counter = 0;
  TreeHandle before = TREE_NONE;
  for (TreeHandle c = candidate; c != TREE_NONE; c = t.GetNextSiblingItem(c), ++counter) {
    PartItem item;
    // An item whose data cannot be read is treated like a gap, so the new part goes in front of
    // it.
    if (!m_tree.GetPartItem(c, &item, nullptr, nullptr, true) || item.Index() != counter) {
      part->bytes[PartItem::kIndexOffset] = counter;
      return c == candidate ? TREE_FIRST : before;
    }
    before = c;
  }
  part->bytes[PartItem::kIndexOffset] = counter;
  return before;
}

// Copies the node, then its children recursively, with the target's kind on each new node. When
// the top node cannot be inserted the result is TREE_NONE; a child that fails is left out with its
// own subtree while its siblings are still copied. The host hears of the top node only, once the
// whole branch stands.
TreeHandle CTreeOps::CopySubtree(TreeHandle source, TreeHandle target) {
  CTreeMgr& t = m_tree.Tree();
  // A part going into a controller takes a free number there.
  if ((t.GetItemFlags(source) & TreeFlag::kPart) && (t.GetItemFlags(target) & (TreeFlag::kGroup | TreeFlag::kDevice)))
    return CopyPartInto(source, target);
  const std::uint32_t targetFlags = t.GetItemFlags(target);
  TreeBusyGuard busy(*this);
  std::function<TreeHandle(TreeHandle, TreeHandle)> copy = [&](TreeHandle src, TreeHandle parent) -> TreeHandle {
    const auto payload = t.PayloadView(src);
    // An own copy of the bytes, so that the insert does not read from a view into the tree it is
    // changing.
    const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    const NodeView v = m_tree.View(src);
    const TreeHandle h = m_tree.InsertNode(CopiedFlags(t.GetItemFlags(src), targetFlags), bytes, parent, v.label, v.image);
    if (h == TREE_NONE) return h;
    // A copied controller keeps what its source's image held beyond the summary.
    m_tree.SetOrigin(h, v.origin);
    for (TreeHandle c = t.GetChildItem(src); c != TREE_NONE; c = t.GetNextSiblingItem(c)) copy(c, h);
    return h;
  };
  const TreeHandle fresh = copy(source, target);
  if (fresh != TREE_NONE) {
    m_host->NodeInserted(fresh);
    m_tree.SortChildren(fresh);
    m_host->ChildrenReordered(t.GetParentItem(fresh));
  }
  return fresh;
}

// Puts a part into a group; a controller as target stands for its first group with at most 30
// descendants, so there is room for a 31st part. TREE_NONE means no room or an unreadable source.
TreeHandle CTreeOps::CopyPartInto(TreeHandle source, TreeHandle target) {
  CTreeMgr& t = m_tree.Tree();
  if (t.GetItemFlags(target) & TreeFlag::kDevice) {
    TreeHandle group = TREE_NONE;
    for (TreeHandle c = t.GetChildItem(target); c != TREE_NONE && group == TREE_NONE; c = t.GetNextSiblingItem(c))
      if ((t.GetItemFlags(c) & TreeFlag::kGroup) && t.GetDescendantCount(c) <= 30) group = c;
    if (group == TREE_NONE) return TREE_NONE;
    target = group;
  }
  PartItem item;
  if (t.GetChildCount(target) >= 31 || !m_tree.GetPartItem(source, &item, nullptr, nullptr, true)) return TREE_NONE;
  // The copy has no undo history of its own yet.
  std::memset(item.bytes.data(), 0, 4);
  // Writes the free index into the item as well as giving the place, so it has to come before the
  // insert that stores these bytes.
  const TreeHandle after = FindPartInsertPosition(target, TREE_LAST, &item);
  // Held in an optional so the guard can end before the host is told of the new node.
  std::optional<TreeBusyGuard> hold(std::in_place, *this);
  const TreeHandle fresh = m_tree.InsertNode(CopiedFlags(t.GetItemFlags(source), t.GetItemFlags(target)), item.bytes,
                                             target, PartRecordName(item.Record()), m_tree.View(source).image, after);
  unsigned part = 0, group = 0, block = 0;
  // Block, group and part number can be asked only once the node is in the tree, so naming for the
  // slot follows the insert.
  if (fresh != TREE_NONE && m_tree.GetPartPosition(fresh, &part, &group, &block) && part != 0) {
    PartRecord record = PartRecord::FromBytes(std::span<const std::uint8_t>(item.Record()));
    // The copy's own history starts with the copied record; naming it for its slot is its
    // first step, so Undo gives back the source's names.
    auto history = std::make_unique<UnDoReDo>();
    history->SetBuffer(record.data(), 256);
    AutoNamePart(record, int(block), int(group), int(part), m_tree.UseGroups());
    history->RecordChange();
    // The insert stored the record with the source's names, so the renamed record is copied back
    // into the item and the payload is set a second time.
    std::memcpy(item.Record().data(), record.data(), 256);
    t.SetItemPayload(fresh, item.bytes);
    m_tree.SetItemUndo(fresh, std::move(history));
    m_tree.SetLabel(fresh, PartLabel(PartRecordName(item.Record()), block, group, part, m_tree.UseGroups()));
  }
  hold.reset();
  if (fresh != TREE_NONE) m_host->NodeInserted(fresh);
  return fresh;
}

int CTreeOps::DropActionOf(TreeHandle source, TreeHandle target, bool ctrl) const {
  const CTreeMgr& t = m_tree.Tree();
  if (!t.IsValid(source) || !t.IsValid(target)) return TreeDrop::kRefused;
  const std::uint32_t sf = t.GetItemFlags(source), tf = t.GetItemFlags(target);
  if (!(sf & TreeFlag::kDraggable)) return TreeDrop::kRefused;
  int action = GetDropAction(sf, tf, t.GetChildCount(target));
  const TreeHandle parent = t.GetParentItem(source);
  const std::uint32_t holders = TreeFlag::kDevice | TreeFlag::kGroup;
  // A copy turns into a move only within one branch kind, towards a new parent and without Ctrl.
  // If the old parent or the target is a controller or group it stays a copy, so dragging a part
  // out of a controller does not remove it there.
  if (action == TreeDrop::kCopy && (sf & TreeFlag::kKindMask) == (tf & TreeFlag::kKindMask) && parent != target &&
      !(t.GetItemFlags(parent) & holders) && !(tf & holders) && !ctrl)
    action = TreeDrop::kMove;
  if (action == TreeDrop::kMove) {
    // Not onto itself or into its own subtree.
    for (TreeHandle h = target; h != TREE_NONE; h = t.GetParentItem(h))
      if (h == source) return TreeDrop::kRefused;
  }
  return action;
}

void CTreeOps::AdoptBranchKind(TreeHandle node, std::uint32_t kind) {
  CTreeMgr& t = m_tree.Tree();
  for (TreeHandle h = node; h != TREE_NONE; h = t.GetNextItem(h, node)) {
    const std::uint32_t f = t.GetItemFlags(h);
    // The kind bits are replaced and the others kept; an item without flags is left alone.
    if (f) t.SetItemFlags(h, (f & ~TreeFlag::kKindMask) | kind);
    // A node without children is the whole subtree, so the walk ends here.
    if (h == node && t.GetChildItem(node) == TREE_NONE) break;
  }
}
