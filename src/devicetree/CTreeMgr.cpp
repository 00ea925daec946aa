/*
 * Keeps one heap block of flags, view item, state and payload per node and leaves the links
 * between nodes to the CTree member. The tree holds bare pointers and frees none of them, so each
 * path here that replaces, clears or deletes a node's data also destroys the block. Deletion works
 * from the leaves up: a node's children go first, then its callback runs and its block is
 * released, and only then is the node unlinked.
 */
#include "devicetree/CTreeMgr.h"

#include <algorithm>
#include <cstring>
#include <new>

TreeItemData* TreeItemData::Create(std::uint32_t flags, std::span<const std::uint8_t> payload) {
  // The 32-bit size also counts the 16-byte head, so the longest payload is 0xFFFFFFEF bytes; one
  // byte more would wrap the size to 0.
  if (payload.size() > 0xFFFFFFFFu - 16) return nullptr;
  void* block = ::operator new(sizeof(TreeItemData) + payload.size(), std::nothrow);
  if (!block) return nullptr;
  auto* data = new (block) TreeItemData;
  data->size = std::uint32_t(16 + payload.size());
  data->flags = flags;
  if (!payload.empty()) std::memcpy(data->Payload(), payload.data(), payload.size());
  return data;
}

void TreeItemData::Destroy(TreeItemData* data) {
  if (!data) return;
  // The block came from a raw operator new with extra bytes behind the head, so it is taken down
  // in the same two steps.
  data->~TreeItemData();
  ::operator delete(data);
}

CTreeMgr::~CTreeMgr() {
  for (std::uint32_t i = 0; i < m_tree.Capacity(); ++i) TreeItemData::Destroy(m_tree.GetNodeDataAt(std::int32_t(i)));
}

TreeHandle CTreeMgr::InsertItem(std::uint32_t flags, std::span<const std::uint8_t> payload, TreeHandle parent,
                                TreeHandle insertAfter) {
  if (insertAfter == parent) insertAfter = TREE_LAST;
  TreeItemData* data = TreeItemData::Create(flags, payload);
  if (!data) return TREE_NONE;
  const TreeHandle h = m_tree.InsertNode(data, parent, insertAfter);
  // A failed insertion leaves the block with no node to hold it, so it is released here.
  if (h == TREE_NONE) TreeItemData::Destroy(data);
  return h;
}

int CTreeMgr::SetItem(TreeHandle handle, std::uint32_t flags, std::span<const std::uint8_t> payload,
                      bool hasPayload) {
  TreeItemData* old = m_tree.GetNodeData(handle);
  if (!old) return 0;
  if (hasPayload && payload.size() == old->PayloadSize()) {
    // The source may be a view of this very payload, as PayloadView hands out, so the ranges may
    // overlap.
    if (!payload.empty()) std::memmove(old->Payload(), payload.data(), payload.size());
    old->flags = flags;
    return 1;
  }
  if (!hasPayload) {
    // The pointer is cleared before the block goes, so the tree never refers to freed memory. A
    // later SetItem on this node returns 0, as there is no old block.
    m_tree.SetNodeData(handle, nullptr);
    TreeItemData::Destroy(old);
    return 1;
  }
  // The new block is built first: when that fails the node keeps its old data.
  TreeItemData* data = TreeItemData::Create(flags, payload);
  if (!data) return 0;
  data->viewItem = old->viewItem;
  m_tree.SetNodeData(handle, data);
  // This comes last because the payload argument may point into the old block, which Create has
  // copied by now.
  TreeItemData::Destroy(old);
  return 1;
}

bool CTreeMgr::DeleteCallbackStep(TreeHandle handle, const NodeDeleteCallback& callback) {
  TreeItemData* data = m_tree.GetNodeData(handle);
  if (!data) return true;
  // A node whose callback is running is never given up by a nested deletion (with or without
  // a callback of its own): that call gets false and changes nothing.
  if (data->state & ITEM_STATE_DELETING) return false;
  // A node with an empty payload, or a deletion without a callback, skips the mark and just loses
  // its block.
  if (data->PayloadSize() != 0 && callback) {
    data->state |= ITEM_STATE_DELETING;
    callback(handle, data->flags, data->PayloadSpan());
    data = m_tree.GetNodeData(handle);  // the callback may have replaced the block
  }
  m_tree.SetNodeData(handle, nullptr);
  TreeItemData::Destroy(data);
  return true;
}

// Goes depth first: with children A (which has a child A1) and B, the order is A1, A, B. The node
// itself stays. A refusal stops the walk, and nodes deleted up to then stay deleted.
bool CTreeMgr::DeleteChildItems(TreeHandle handle, const NodeDeleteCallback& callback) {
  if (!IsValid(handle)) return false;
  TreeHandle child = m_tree.GetChildNode(handle);
  while (child != TREE_NONE) {
    if (!DeleteChildItems(child, callback)) return false;
    if (!DeleteCallbackStep(child, callback)) return false;
    // Read after the callback, which may have changed the sibling list, and before DeleteNode,
    // which gives up this node's links.
    const TreeHandle next = m_tree.GetNextSiblingNode(child);
    if (!m_tree.DeleteNode(m_tree.FindNode(child))) return false;
    child = next;
  }
  return true;
}

bool CTreeMgr::DeleteItem(TreeHandle handle, const NodeDeleteCallback& callback) {
  if (!DeleteChildItems(handle, callback)) return false;
  if (!DeleteCallbackStep(handle, callback)) return false;
  return m_tree.DeleteNode(m_tree.FindNode(handle));
}

bool CTreeMgr::MoveItem(TreeHandle handle, TreeHandle parent, TreeHandle insertAfter) {
  if (insertAfter == parent) insertAfter = TREE_LAST;
  return m_tree.MoveNode(handle, parent, insertAfter);
}

std::uint32_t CTreeMgr::GetItemPayload(TreeHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                                       std::uint32_t* flags) const {
  if (!length || handle == TREE_NONE) return kErrorInvalidParameter;
  const TreeItemData* data = m_tree.GetNodeData(handle);
  if (!data) return kErrorInvalidParameter;
  // With a 64-byte payload, *length 100 comes back as 64, while 40 gives 87 and stays 40.
  if (buffer) {
    if (*length < data->PayloadSize()) return kErrorInvalidParameter;
    std::memcpy(buffer, data->Payload(), data->PayloadSize());
  }
  *length = std::uint32_t(data->PayloadSize());
  if (flags) *flags = data->flags;
  return 0;
}

std::span<const std::uint8_t> CTreeMgr::PayloadView(TreeHandle handle) const {
  const TreeItemData* data = m_tree.GetNodeData(handle);
  if (!data) return {};
  return data->PayloadSpan();
}

std::span<std::uint8_t> CTreeMgr::MutablePayload(TreeHandle handle) {
  TreeItemData* data = m_tree.GetNodeData(handle);
  if (!data) return {};
  return data->PayloadSpan();
}

bool CTreeMgr::SetItemPayload(TreeHandle handle, std::span<const std::uint8_t> source) {
  TreeItemData* data = m_tree.GetNodeData(handle);
  // A longer source is fine: of 20 bytes for a 16-byte payload the first 16 are taken.
  if (!data || source.size() < data->PayloadSize()) return false;
  if (data->PayloadSize() != 0) std::memmove(data->Payload(), source.data(), data->PayloadSize());
  return true;
}

std::uint32_t CTreeMgr::QueryItemFlags(TreeHandle handle, std::uint32_t* flags) const {
  const TreeItemData* data = m_tree.GetNodeData(handle);
  if (!flags || !data) return kErrorInvalidParameter;
  *flags = data->flags;
  return 0;
}

// A result of 0 can mean no node, no data or flags of 0; QueryItemFlags tells these apart.
std::uint32_t CTreeMgr::GetItemFlags(TreeHandle handle) const {
  const TreeItemData* data = m_tree.GetNodeData(handle);
  return data ? data->flags : 0;
}

bool CTreeMgr::SetItemFlags(TreeHandle handle, std::uint32_t flags) {
  TreeItemData* data = m_tree.GetNodeData(handle);
  if (!data) return false;
  data->flags = flags;
  return true;
}

std::uint32_t CTreeMgr::GetViewItem(TreeHandle handle) const {
  const TreeItemData* data = m_tree.GetNodeData(handle);
  return data ? data->viewItem : 0;
}

bool CTreeMgr::SetViewItem(TreeHandle handle, std::uint32_t item) {
  TreeItemData* data = m_tree.GetNodeData(handle);
  if (!data) return false;
  data->viewItem = item;
  return true;
}
