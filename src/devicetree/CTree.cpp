/*
 * Keeps a tree in one growing array of nodes that name parent, siblings and children by index,
 * while callers hold handles that a hash map turns into indexes. Unused array slots form a free
 * list through the same link fields: inserting takes its head, growth refills it and deleting a
 * subtree gives its slots back. An insertion or move first resolves its position, then links the
 * node, so a refused request leaves the existing links alone. Data pointers are stored but not
 * deleted here, so their owner must free them.
 */
#include "devicetree/CTree.h"

#include <algorithm>
#include <new>

// Linear probing: handle 0 marks a slot never used and ends the search, TREE_NONE one whose entry
// was removed and is stepped over. The loop ends because Insert keeps at least 30 % of the slots
// at 0.
std::int32_t CHandleMap::Find(TreeHandle handle) const {
  if (m_slots.empty() || handle == 0 || handle == TREE_NONE) return -1;
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t i = Hash(handle) & mask;; i = (i + 1) & mask) {
    const Slot& s = m_slots[i];
    if (s.handle == handle) return s.index;
    if (s.handle == 0) return -1;
  }
}

// Rebuilds the table from its live entries, which drops the removed markers. `capacity` must be a
// power of two, since the probes wrap with `size - 1` as a mask.
void CHandleMap::Rehash(std::size_t capacity) {
  std::vector<Slot> old;
  old.swap(m_slots);
  m_slots.assign(capacity, Slot{});
  m_live = m_used = 0;
  for (const Slot& s : old)
    if (s.handle != 0 && s.handle != TREE_NONE) Insert(s.handle, s.index);
}

// A known handle gets the new index. The table doubles only when over a quarter of it is live;
// otherwise the same size is rebuilt to clear removed slots. With 8192 slots the 5735th used one
// triggers this: 3000 live entries lead to 16384 slots, 1000 stay at 8192.
void CHandleMap::Insert(TreeHandle handle, std::int32_t index) {
  // At most 70 % of the slots in use, removed ones included.
  if ((m_used + 1) * 10 > m_slots.size() * 7) Rehash(std::max<std::size_t>(8192, m_live * 4 > m_slots.size() ? m_slots.size() * 2 : m_slots.size()));
  const std::size_t mask = m_slots.size() - 1;
  std::size_t i = Hash(handle) & mask;
  for (;; i = (i + 1) & mask) {
    if (m_slots[i].handle == handle) {
      m_slots[i].index = index;
      return;
    }
    if (m_slots[i].handle == 0) break;
  }
  m_slots[i] = Slot{handle, index};
  ++m_live;
  ++m_used;
}

void CHandleMap::Erase(TreeHandle handle) {
  if (m_slots.empty() || handle == 0 || handle == TREE_NONE) return;
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t i = Hash(handle) & mask;; i = (i + 1) & mask) {
    Slot& s = m_slots[i];
    if (s.handle == handle) {
      // Setting 0 here would cut the probe chain and hide entries stored beyond this slot. The
      // slot still counts in m_used until the next Rehash.
      s.handle = TREE_NONE;
      s.index = -1;
      --m_live;
      return;
    }
    if (s.handle == 0) return;
  }
}

CTree::CTree() = default;

CTree::~CTree() = default;

bool CTree::Grow() {
  // At least kGrowStep nodes, and half the array once it is large, so that a big tree is not
  // copied again for every thousand nodes. Indexes stay valid either way.
  const std::size_t old = m_nodes.size();
  const std::size_t step = std::max<std::size_t>(kGrowStep, old / 2);
  // Links are signed 32-bit indexes with -1 for none, so the array may not outgrow INT32_MAX.
  if (old + step > std::size_t(INT32_MAX)) return false;
  try {
    m_nodes.resize(old + step);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Highest new index on top of the stack, each node naming the one below; the lowest ends
  // the chain (the list was empty, or growth would not be needed).
  for (std::size_t i = old; i < m_nodes.size(); ++i) {
    TreeNode& n = m_nodes[i];
    n = TreeNode{};
    n.next = i == old ? m_freeHead : std::int32_t(i - 1);
    n.prev = i + 1 < m_nodes.size() ? std::int32_t(i + 1) : -1;
  }
  if (m_freeHead >= 0) m_nodes[std::size_t(m_freeHead)].prev = std::int32_t(old);
  m_freeHead = std::int32_t(m_nodes.size() - 1);
  return true;
}

TreeHandle CTree::NextHandle() {
  // After a wrap, handles still held by live nodes are skipped so that no handle is ever
  // issued twice; with fewer than 2^32 - 17 live nodes one is always free.
  do {
    if (++m_counter >= kCounterWrap) m_counter = 1;
  } while (m_map.Contains(m_counter));
  return m_counter;
}

std::int32_t CTree::FindNode(TreeHandle handle) const {
  return m_map.Find(handle);
}

// Turns `insertAfter` into the index of the sibling to follow, -1 meaning the front. Values below
// TREE_FIRST are real handles and must name a child of `p`. TREE_LAST under a childless parent
// also gives -1, which is the same place.
bool CTree::ResolvePosition(std::int32_t p, TreeHandle insertAfter, std::int32_t* after) const {
  if (insertAfter < TREE_FIRST) {
    const std::int32_t c = FindNode(insertAfter);
    if (c < 0 || m_nodes[std::size_t(c)].parent != p) return false;
    *after = c;
    return true;
  }
  if (insertAfter == TREE_FIRST) {
    *after = -1;
    return true;
  }
  if (insertAfter == TREE_LAST) {
    *after = m_nodes[std::size_t(p)].lastChild;
    return true;
  }
  return false;
}

// The node must be in no sibling list, and `after` must be -1 or a child of `p`. A node without a
// successor becomes the parent's last child.
void CTree::LinkAfter(std::int32_t index, std::int32_t p, std::int32_t after) {
  TreeNode& n = m_nodes[std::size_t(index)];
  TreeNode& parent = m_nodes[std::size_t(p)];
  n.parent = p;
  n.prev = after;
  if (after < 0) {
    n.next = parent.firstChild;
    parent.firstChild = index;
  } else {
    n.next = m_nodes[std::size_t(after)].next;
    m_nodes[std::size_t(after)].next = index;
  }
  if (n.next >= 0)
    m_nodes[std::size_t(n.next)].prev = index;
  else
    parent.lastChild = index;
}

// Takes the node out of its sibling list but keeps its own child links, so its subtree travels
// with it.
void CTree::Unlink(std::int32_t index) {
  TreeNode& n = m_nodes[std::size_t(index)];
  if (n.parent >= 0) {
    TreeNode& parent = m_nodes[std::size_t(n.parent)];
    if (parent.firstChild == index) parent.firstChild = n.next;
    if (parent.lastChild == index) parent.lastChild = n.prev;
  }
  if (n.next >= 0) m_nodes[std::size_t(n.next)].prev = n.prev;
  if (n.prev >= 0) m_nodes[std::size_t(n.prev)].next = n.next;
  n.parent = n.next = n.prev = -1;
}

TreeHandle CTree::InsertNode(TreeItemData* data, TreeHandle parent, TreeHandle insertAfter) {
  // Growing comes before any reference into m_nodes is taken, because the resize can move the
  // array.
  if (m_freeHead < 0 && !Grow()) return TREE_NONE;
  const TreeHandle handle = NextHandle();

  std::int32_t p = -1;
  if (parent < TREE_FIRST) {
    p = FindNode(parent);
    if (p < 0) return TREE_NONE;
  } else if (m_root < 0) {
    // The first node becomes the root and has no siblings, so a real handle to insert after cannot
    // be met. Once a root exists, a special `parent` value means that root.
    if (insertAfter < TREE_FIRST) return TREE_NONE;
  } else {
    p = m_root;
  }
  std::int32_t after = -1;
  if (p >= 0 && !ResolvePosition(p, insertAfter, &after)) return TREE_NONE;

  const std::int32_t index = m_freeHead;
  TreeNode& n = m_nodes[std::size_t(index)];
  // The free list's next link must be read before the slot is reset below.
  m_freeHead = n.next;
  if (m_freeHead >= 0) m_nodes[std::size_t(m_freeHead)].prev = -1;
  n = TreeNode{};
  n.handle = handle;
  n.data = data;
  m_map.Insert(handle, index);
  if (p < 0)
    m_root = index;
  else
    LinkAfter(index, p, after);
  return handle;
}

void CTree::FreeSubtree(std::int32_t index) {
  // Iterative, so a deep chain of folders cannot exhaust the stack.
  std::vector<std::int32_t> stack{index};
  while (!stack.empty()) {
    const std::int32_t i = stack.back();
    stack.pop_back();
    TreeNode& n = m_nodes[std::size_t(i)];
    // The children are collected before the reset wipes the links to them.
    for (std::int32_t c = n.firstChild; c >= 0; c = m_nodes[std::size_t(c)].next) stack.push_back(c);
    m_map.Erase(n.handle);
    n = TreeNode{};
    n.next = m_freeHead;
    if (m_freeHead >= 0) m_nodes[std::size_t(m_freeHead)].prev = i;
    // Freed slots are reused last in, first out, so an index kept across a deletion may soon
    // denote another node; keep the handle instead.
    m_freeHead = i;
  }
}

// Takes an index, not a handle; a slot with handle 0 is free and is refused. Unlinking must come
// first, as FreeSubtree clears the links that the siblings and parent are repaired from.
bool CTree::DeleteNode(std::int32_t index) {
  if (index < 0 || std::size_t(index) >= m_nodes.size() || m_nodes[std::size_t(index)].handle == 0)
    return false;
  Unlink(index);
  if (index == m_root) m_root = -1;
  FreeSubtree(index);
  return true;
}

bool CTree::MoveNode(TreeHandle handle, TreeHandle parent, TreeHandle insertAfter) {
  const std::int32_t index = FindNode(handle);
  if (index < 0 || index == m_root) return false;
  const std::int32_t p = parent < TREE_FIRST ? FindNode(parent) : m_root;
  if (p < 0) return false;
  // Walks up from the new parent: meeting the moved node means it would land inside its own
  // subtree and form a cycle.
  for (std::int32_t a = p; a >= 0; a = m_nodes[std::size_t(a)].parent)
    if (a == index) return false;
  if (insertAfter == handle) return m_nodes[std::size_t(index)].parent == p;  // stays in place
  std::int32_t after = -1;
  if (!ResolvePosition(p, insertAfter, &after)) return false;
  Unlink(index);
  // The last child is read again because it may have been the moved node itself. With children A,
  // B, C and C moved to the end, `after` was C; after unlinking it is B, and C is not linked to
  // itself.
  if (insertAfter == TREE_LAST) after = m_nodes[std::size_t(p)].lastChild;
  LinkAfter(index, p, after);
  return true;
}

bool CTree::SetNodeData(TreeHandle handle, TreeItemData* data) {
  const std::int32_t i = FindNode(handle);
  if (i < 0) return false;
  m_nodes[std::size_t(i)].data = data;
  return true;
}

TreeItemData* CTree::GetNodeData(TreeHandle handle) const {
  const std::int32_t i = FindNode(handle);
  return i < 0 ? nullptr : m_nodes[std::size_t(i)].data;
}

TreeItemData* CTree::GetNodeDataAt(std::int32_t index) const {
  if (index < 0 || std::size_t(index) >= m_nodes.size()) return nullptr;
  return m_nodes[std::size_t(index)].data;
}

// Gives TREE_NONE for -1 and for free slots, so the getters below can pass a link straight in.
TreeHandle CTree::HandleAt(std::int32_t index) const {
  if (index < 0 || std::size_t(index) >= m_nodes.size()) return TREE_NONE;
  const TreeHandle h = m_nodes[std::size_t(index)].handle;
  return h == 0 ? TREE_NONE : h;
}

TreeHandle CTree::GetRootNode() const { return m_root < 0 ? TREE_NONE : m_nodes[std::size_t(m_root)].handle; }

TreeHandle CTree::GetChildNode(TreeHandle handle) const {
  const std::int32_t i = FindNode(handle);
  return i < 0 ? TREE_NONE : HandleAt(m_nodes[std::size_t(i)].firstChild);
}

TreeHandle CTree::GetLastChildNode(TreeHandle handle) const {
  const std::int32_t i = FindNode(handle);
  return i < 0 ? TREE_NONE : HandleAt(m_nodes[std::size_t(i)].lastChild);
}

TreeHandle CTree::GetNextSiblingNode(TreeHandle handle) const {
  const std::int32_t i = FindNode(handle);
  return i < 0 ? TREE_NONE : HandleAt(m_nodes[std::size_t(i)].next);
}

TreeHandle CTree::GetPrevSiblingNode(TreeHandle handle) const {
  const std::int32_t i = FindNode(handle);
  return i < 0 ? TREE_NONE : HandleAt(m_nodes[std::size_t(i)].prev);
}

TreeHandle CTree::GetParentNode(TreeHandle handle) const {
  const std::int32_t i = FindNode(handle);
  return i < 0 ? TREE_NONE : HandleAt(m_nodes[std::size_t(i)].parent);
}

// Preorder walk below `top`, started with TREE_NONE; `top` itself is not returned. For children A
// (with child A1) and B it gives A, A1, B, then TREE_NONE. `current` must lie in that subtree,
// since the climb stops only at `top` or above the root. A deleted `current` ends the walk, so
// fetch the next node before deleting.
TreeHandle CTree::GetNextNode(TreeHandle current, TreeHandle top) const {
  const std::int32_t t = FindNode(top);
  if (t < 0) return TREE_NONE;
  if (current == TREE_NONE) return HandleAt(m_nodes[std::size_t(t)].firstChild);
  std::int32_t i = FindNode(current);
  if (i < 0) return TREE_NONE;
  if (m_nodes[std::size_t(i)].firstChild >= 0) return HandleAt(m_nodes[std::size_t(i)].firstChild);
  while (i >= 0 && i != t) {
    if (m_nodes[std::size_t(i)].next >= 0) return HandleAt(m_nodes[std::size_t(i)].next);
    i = m_nodes[std::size_t(i)].parent;
  }
  return TREE_NONE;
}

// Counts from 1 among the siblings, so the third child gives 3 and 0 means an unknown handle. The
// cost grows with the position.
std::uint32_t CTree::GetNodePosition(TreeHandle handle) const {
  std::int32_t i = FindNode(handle);
  if (i < 0) return 0;
  std::uint32_t pos = 1;
  while ((i = m_nodes[std::size_t(i)].prev) >= 0) ++pos;
  return pos;
}

std::uint32_t CTree::GetChildCount(TreeHandle handle) const {
  const std::int32_t i = FindNode(handle);
  if (i < 0) return 0;
  std::uint32_t n = 0;
  for (std::int32_t c = m_nodes[std::size_t(i)].firstChild; c >= 0; c = m_nodes[std::size_t(c)].next) ++n;
  return n;
}

std::uint32_t CTree::GetDescendantCount(TreeHandle handle) const {
  if (FindNode(handle) < 0) return 0;
  std::uint32_t n = 0;
  for (TreeHandle h = GetNextNode(TREE_NONE, handle); h != TREE_NONE; h = GetNextNode(h, handle)) ++n;
  return n;
}
