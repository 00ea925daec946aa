#pragma once
// Handle of a node of the device tree. It sits this low because the layers below the tree
// carry it opaquely (a queued ComTask names the node its result is for) without knowing the
// node store.
#include <cstdint>

using TreeHandle = std::uint32_t;

// No node; the failure result of every operation that answers a handle.
inline constexpr TreeHandle TREE_NONE = 0xFFFFFFFFu;
// Insert-after positions.
inline constexpr TreeHandle TREE_FIRST = 0xFFFFFFF0u;
inline constexpr TreeHandle TREE_LAST = 0xFFFFFFF1u;
// As a parent, any value from TREE_FIRST up means the root; callers pass TREE_ROOT.
inline constexpr TreeHandle TREE_ROOT = 0xFFFFFFF2u;
