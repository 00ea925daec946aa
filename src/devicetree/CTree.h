#pragma once
// The node store under the device tree: nodes in one growable array (indexes stay valid as it
// grows by at least kGrowStep nodes, pointers do not, so none leaves this class), a free list used as a stack (last freed,
// first reused) and a map from handle to index. Links are indexes, -1 for none.
//
// Beyond the sibling list every node keeps its parent index and every parent its last child,
// so parent lookups and appends cost O(1) whatever the size of a folder.
#include "core/TreeHandle.h"

#include <cstdint>
#include <vector>

struct TreeItemData;

// Handle → node index: open addressing with linear probing over a power-of-two table, so an
// insertion costs no allocation of its own. Handle 0 marks an empty slot, TREE_NONE a removed
// one; neither is ever a live handle.
class CHandleMap {
 public:
  std::int32_t Find(TreeHandle handle) const;
  void Insert(TreeHandle handle, std::int32_t index);
  void Erase(TreeHandle handle);
  bool Contains(TreeHandle handle) const { return Find(handle) >= 0; }
  std::size_t Size() const { return m_live; }

 private:
  struct Slot {
    TreeHandle handle = 0;
    std::int32_t index = -1;
  };
  static std::size_t Hash(TreeHandle h) { return std::size_t(h) * 0x9E3779B97F4A7C15ull >> 20; }
  void Rehash(std::size_t capacity);

  std::vector<Slot> m_slots;
  std::size_t m_live = 0;
  std::size_t m_used = 0;  // live and removed slots
};

class CTree {
 public:
  // Live handles lie in 1..0xFFFFFFEF; the first node gets 1235.
  static constexpr TreeHandle kFirstCounter = 1234;
  static constexpr TreeHandle kCounterWrap = 0xFFFFFFF0u;
  static constexpr std::uint32_t kGrowStep = 1000;

  CTree();
  virtual ~CTree();
  CTree(const CTree&) = delete;
  CTree& operator=(const CTree&) = delete;

  // Inserts a node carrying `data` below `parent` behind `insertAfter` (a child handle,
  // TREE_FIRST or TREE_LAST). The first node of an empty store becomes the root (parent from
  // TREE_FIRST up and insert-after from TREE_FIRST up). TREE_NONE on failure; a handle
  // number is used up when the failure comes after the counter advanced.
  TreeHandle InsertNode(TreeItemData* data, TreeHandle parent, TreeHandle insertAfter);
  // Unlinks the node at `index` and its whole subtree and frees their slots. The data
  // pointers are not freed here. False for a bad index.
  bool DeleteNode(std::int32_t index);
  // Relinks the node (with its subtree) below `parent` behind `insertAfter`. Refuses the root,
  // a parent inside the node's own subtree and a position that is no child of the parent.
  bool MoveNode(TreeHandle handle, TreeHandle parent, TreeHandle insertAfter);

  std::int32_t FindNode(TreeHandle handle) const;
  bool SetNodeData(TreeHandle handle, TreeItemData* data);
  TreeItemData* GetNodeData(TreeHandle handle) const;
  TreeItemData* GetNodeDataAt(std::int32_t index) const;
  TreeHandle HandleAt(std::int32_t index) const;

  TreeHandle GetRootNode() const;
  TreeHandle GetChildNode(TreeHandle handle) const;
  TreeHandle GetLastChildNode(TreeHandle handle) const;
  TreeHandle GetNextSiblingNode(TreeHandle handle) const;
  TreeHandle GetPrevSiblingNode(TreeHandle handle) const;
  TreeHandle GetParentNode(TreeHandle handle) const;
  // Pre-order successor of `current` (TREE_NONE: start) inside the subtree of `top`.
  TreeHandle GetNextNode(TreeHandle current, TreeHandle top) const;
  std::uint32_t GetNodePosition(TreeHandle handle) const;
  std::uint32_t GetChildCount(TreeHandle handle) const;
  std::uint32_t GetDescendantCount(TreeHandle handle) const;

  std::uint32_t Capacity() const { return std::uint32_t(m_nodes.size()); }
  // Test seam: the counter value the next handle is advanced from.
  void SetHandleCounterForTest(TreeHandle counter) { m_counter = counter; }
  std::size_t LiveCount() const { return m_map.Size(); }

 private:
  struct TreeNode {
    std::int32_t parent = -1;     // every node but the root
    std::int32_t firstChild = -1;
    std::int32_t lastChild = -1;
    std::int32_t next = -1;       // also the free-list link
    std::int32_t prev = -1;
    TreeHandle handle = 0;        // 0 while free
    TreeItemData* data = nullptr;
  };

  bool Grow();
  TreeHandle NextHandle();
  void Unlink(std::int32_t index);
  // Links a detached node below parent index `p` behind child index `after` (-1: first).
  void LinkAfter(std::int32_t index, std::int32_t p, std::int32_t after);
  // Resolves an insert-after value to a child index of `p`: -1 for first, the last child for
  // TREE_LAST; false when it names no child of `p` or is a reserved value.
  bool ResolvePosition(std::int32_t p, TreeHandle insertAfter, std::int32_t* after) const;
  void FreeSubtree(std::int32_t index);

  TreeHandle m_counter = kFirstCounter;
  std::int32_t m_root = -1;
  std::int32_t m_freeHead = -1;
  std::vector<TreeNode> m_nodes;
  CHandleMap m_map;
};
