#pragma once
// The device tree's content, independent of the window that shows it: one node per port,
// server, controller, folder, part, material, gas and log entry, each with a TreeItemData
// (flags word, view item, state, payload). What flags and payloads mean belongs to the item
// records (TreeItems.h); here they are opaque. GUI thread only: the store has no lock.
#include "devicetree/CTree.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

// Set while or after a node's delete callback runs; all other state bits are 0.
inline constexpr std::uint32_t ITEM_STATE_DELETING = 0x04000000u;

// One heap block per node: a 16-byte head (total length, flags, view item, state) followed by
// the payload, as one allocation.
struct TreeItemData {
  std::uint32_t size = 16;     // 16 + payload length
  std::uint32_t flags = 0;
  std::uint32_t viewItem = 0;  // the view's item for the node, 0 when none
  std::uint32_t state = 0;

  std::size_t PayloadSize() const { return size - 16; }
  std::uint8_t* Payload() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* Payload() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
  std::span<std::uint8_t> PayloadSpan() { return {Payload(), PayloadSize()}; }
  std::span<const std::uint8_t> PayloadSpan() const { return {Payload(), PayloadSize()}; }

  // A new block with view item and state 0; null when it cannot be allocated.
  static TreeItemData* Create(std::uint32_t flags, std::span<const std::uint8_t> payload);
  static void Destroy(TreeItemData* data);
};
static_assert(sizeof(TreeItemData) == 16);

// Called for each node of a deleted subtree that has a payload, children before parents and
// siblings in order, while the node and its ancestors are still in the tree.
using NodeDeleteCallback =
    std::function<void(TreeHandle handle, std::uint32_t flags, std::span<std::uint8_t> payload)>;

class CTreeMgr {
 public:
  static constexpr std::uint32_t kErrorInvalidParameter = 87;

  CTreeMgr() = default;
  virtual ~CTreeMgr();
  CTreeMgr(const CTreeMgr&) = delete;
  CTreeMgr& operator=(const CTreeMgr&) = delete;

  // New handle or TREE_NONE. An insert-after equal to the parent means TREE_LAST.
  TreeHandle InsertItem(std::uint32_t flags, std::span<const std::uint8_t> payload, TreeHandle parent,
                        TreeHandle insertAfter = TREE_LAST);
  // Replaces flags and payload. A payload of the same length is copied in place (view item and
  // state stay); another length gets a new block that keeps the view item (state 0), built
  // before the old one is given up, so a failed allocation leaves the node as it was. 1 done,
  // 0 when the node has no data or no block can be had. hasPayload false leaves the node
  // without data.
  int SetItem(TreeHandle handle, std::uint32_t flags, std::span<const std::uint8_t> payload,
              bool hasPayload = true);
  // Deletes the node with its subtree, running the callback for each node with a payload.
  bool DeleteItem(TreeHandle handle, const NodeDeleteCallback& callback = {});
  bool DeleteChildItems(TreeHandle handle, const NodeDeleteCallback& callback = {});
  // Moves a node with its subtree (see CTree::MoveNode).
  bool MoveItem(TreeHandle handle, TreeHandle parent, TreeHandle insertAfter = TREE_LAST);

  // 0 done; 87 for a bad handle, no data, no length or a buffer smaller than the payload (then
  // nothing is copied and *length stays). A null buffer only reports length and flags.
  std::uint32_t GetItemPayload(TreeHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                               std::uint32_t* flags = nullptr) const;
  // The payload itself (empty for no node or no data); valid until the node changes.
  std::span<const std::uint8_t> PayloadView(TreeHandle handle) const;
  std::span<std::uint8_t> MutablePayload(TreeHandle handle);
  // Overwrites the payload in place with as many bytes as it holds; false when the node has
  // no data or the source is shorter than the payload.
  bool SetItemPayload(TreeHandle handle, std::span<const std::uint8_t> source);
  std::uint32_t QueryItemFlags(TreeHandle handle, std::uint32_t* flags) const;
  std::uint32_t GetItemFlags(TreeHandle handle) const;
  bool SetItemFlags(TreeHandle handle, std::uint32_t flags);
  std::uint32_t GetViewItem(TreeHandle handle) const;
  bool SetViewItem(TreeHandle handle, std::uint32_t item);
  bool HasData(TreeHandle handle) const { return m_tree.GetNodeData(handle) != nullptr; }

  TreeHandle GetRootItem() const { return m_tree.GetRootNode(); }
  TreeHandle GetChildItem(TreeHandle h) const { return m_tree.GetChildNode(h); }
  TreeHandle GetLastChildItem(TreeHandle h) const { return m_tree.GetLastChildNode(h); }
  TreeHandle GetNextSiblingItem(TreeHandle h) const { return m_tree.GetNextSiblingNode(h); }
  TreeHandle GetPrevSiblingItem(TreeHandle h) const { return m_tree.GetPrevSiblingNode(h); }
  TreeHandle GetParentItem(TreeHandle h) const { return m_tree.GetParentNode(h); }
  TreeHandle GetNextItem(TreeHandle current, TreeHandle top) const { return m_tree.GetNextNode(current, top); }
  std::uint32_t GetItemPosition(TreeHandle h) const { return m_tree.GetNodePosition(h); }
  std::uint32_t GetChildCount(TreeHandle h) const { return m_tree.GetChildCount(h); }
  std::uint32_t GetDescendantCount(TreeHandle h) const { return m_tree.GetDescendantCount(h); }
  bool IsValid(TreeHandle h) const { return m_tree.FindNode(h) >= 0; }
  std::size_t ItemCount() const { return m_tree.LiveCount(); }
  const CTree& Tree() const { return m_tree; }
  CTree& TreeForTest() { return m_tree; }

 private:
  bool DeleteCallbackStep(TreeHandle handle, const NodeDeleteCallback& callback);

  CTree m_tree;
};
