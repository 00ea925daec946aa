// The node store: handles, positions, the delete order and re-entry, payload replacement, and
// a long random run of inserts, moves and deletes checked against a plain reference tree.
#include "devicetree/CTreeMgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(std::uint8_t(b));
  return out;
}

// Follows the first-child link and then the sibling links up to TREE_NONE, so a comparison with
// the result checks both the links and the order of the direct children.
std::vector<TreeHandle> Children(const CTreeMgr& t, TreeHandle h) {
  std::vector<TreeHandle> out;
  for (TreeHandle c = t.GetChildItem(h); c != TREE_NONE; c = t.GetNextSiblingItem(c)) out.push_back(c);
  return out;
}

}  // namespace

TEST(CTreeMgr, RootHandlesAndPositions) {
  // The first node becomes the root with handle 1235; later TREE_ROOT inserts go below it.
  {
    CTreeMgr t;
    EXPECT_EQ(t.InsertItem(1, {}, TREE_ROOT, 1234), TREE_NONE) << "explicit position into an empty store";
  }
  CTreeMgr t;
  const TreeHandle root = t.InsertItem(0x8000000F, {}, TREE_ROOT, TREE_FIRST);
  EXPECT_EQ(root, 1235u);
  const TreeHandle a = t.InsertItem(1, {}, TREE_ROOT, TREE_LAST);
  EXPECT_EQ(t.GetParentItem(a), root);
  EXPECT_EQ(t.GetNextSiblingItem(root), TREE_NONE);
  const TreeHandle b = t.InsertItem(2, {}, root, root);  // insert-after == parent: append
  EXPECT_EQ(Children(t, root), (std::vector<TreeHandle>{a, b}));
  // A position that is no child of the parent fails and uses a handle number up.
  EXPECT_EQ(t.InsertItem(3, {}, a, b), TREE_NONE);
  const TreeHandle c = t.InsertItem(3, {}, root, TREE_FIRST);
  // The handles so far are root 1235, a 1236 and b 1237. The failed insert used up 1238, so c gets
  // 1239, which is b + 2.
  EXPECT_EQ(c, b + 2);
  EXPECT_EQ(Children(t, root), (std::vector<TreeHandle>{c, a, b}));
  for (TreeHandle h : {a, b, c}) EXPECT_EQ(t.GetParentItem(h), root);
  // Positions count from 1 in sibling order, which leaves 0 free as the answer for a handle that
  // is not in the store.
  EXPECT_EQ(t.GetItemPosition(c), 1u);
  EXPECT_EQ(t.GetItemPosition(b), 3u);
  EXPECT_EQ(t.GetItemPosition(4711), 0u);
  EXPECT_EQ(t.GetParentItem(root), TREE_NONE);
  // TREE_ROOT is accepted as a parent but not as a position.
  EXPECT_EQ(t.InsertItem(3, {}, root, TREE_ROOT), TREE_NONE) << "reserved insert-after value";
  // Deleting the first child keeps the parent reachable from the others.
  EXPECT_TRUE(t.DeleteItem(c));
  EXPECT_EQ(t.GetParentItem(b), root);
  // With c gone, a moves up from position 2 to 1.
  EXPECT_EQ(t.GetItemPosition(a), 1u);
}

TEST(CTreeMgr, GrowthAndSlotReuseIssueNewHandles) {
  CTreeMgr t;
  const TreeHandle root = t.InsertItem(0, {}, TREE_ROOT, TREE_LAST);
  std::vector<TreeHandle> hs;
  for (int i = 0; i < 1000; ++i) hs.push_back(t.InsertItem(0, {}, root, TREE_LAST));
  EXPECT_EQ(t.Tree().Capacity(), 2000u);
  const std::int32_t slot = t.Tree().FindNode(hs[500]);
  ASSERT_TRUE(t.DeleteItem(hs[500]));
  const TreeHandle again = t.InsertItem(0, {}, root, TREE_LAST);
  // The new node takes the freed slot but gets a handle of its own. A caller still holding the old
  // handle therefore finds nothing, instead of reaching the node that now lives in that slot.
  EXPECT_EQ(t.Tree().FindNode(again), slot);
  EXPECT_NE(again, hs[500]);
  EXPECT_FALSE(t.IsValid(hs[500]));
  EXPECT_EQ(t.GetItemFlags(hs[500]), 0u);
  // One of 1,000 children was deleted and one added. All of them hang directly below the root, so
  // the child and descendant counts agree.
  EXPECT_EQ(t.GetChildCount(root), 1000u);
  EXPECT_EQ(t.GetDescendantCount(root), 1000u);
}

TEST(CTreeMgr, HandlesWrapWithoutReissuingLiveOnes) {
  // The counter restarts at 1 after 0xFFFFFFEF; after the wrap, handles still alive are
  // skipped.
  CTreeMgr t;
  const TreeHandle root = t.InsertItem(0, {}, TREE_ROOT, TREE_LAST);
  const TreeHandle second = t.InsertItem(0, {}, root, TREE_LAST);
  // The counter holds the last handle issued, so 0xFFFFFFEE makes the next one 0xFFFFFFEF, the
  // highest before the restart at 1.
  t.TreeForTest().SetHandleCounterForTest(0xFFFFFFEE);
  EXPECT_EQ(t.InsertItem(0, {}, root, TREE_LAST), 0xFFFFFFEFu);
  EXPECT_EQ(t.InsertItem(0, {}, root, TREE_LAST), 1u);
  // The counter is now 1234, so the next candidates are 1235 (root) and 1236 (second). Both are
  // alive and skipped, and the new node gets 1237.
  t.TreeForTest().SetHandleCounterForTest(root - 1);
  const TreeHandle next = t.InsertItem(0, {}, root, TREE_LAST);
  EXPECT_EQ(next, second + 1);
  EXPECT_EQ(t.GetChildCount(root), 4u);
}

TEST(CTreeMgr, PayloadAccessAndReplacement) {
  CTreeMgr t;
  const TreeHandle root = t.InsertItem(0, {}, TREE_ROOT, TREE_LAST);
  const auto p = Bytes({1, 2, 3, 4});
  const TreeHandle n = t.InsertItem(0x1000, p, root, TREE_LAST);
  std::uint32_t len = 0, flags = 0;
  // Without a buffer the call only reports the length and flags, so a caller can size its buffer
  // first.
  EXPECT_EQ(t.GetItemPayload(n, nullptr, &len, &flags), 0u);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(flags, 0x1000u);
  std::uint8_t buf[4] = {9, 9, 9, 9};
  // A length of 3 is too small for the 4-byte payload. The call fails with 87 and leaves both the
  // length and the buffer as they were.
  len = 3;
  EXPECT_EQ(t.GetItemPayload(n, buf, &len), 87u);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(t.GetItemPayload(n, nullptr, nullptr), 87u);
  EXPECT_EQ(t.GetItemPayload(TREE_NONE, nullptr, &len), 87u);

  // Same length: in place, view item and state kept. Other length: view item kept, state 0.
  t.SetViewItem(n, 77);
  t.SetItem(n, 0x1001, Bytes({5, 6, 7, 8}));
  EXPECT_EQ(t.GetViewItem(n), 77u);
  EXPECT_EQ(t.PayloadView(n)[0], 5);
  EXPECT_EQ(t.SetItem(n, 0x1002, Bytes({1, 2})), 1);
  EXPECT_EQ(t.GetViewItem(n), 77u);
  EXPECT_EQ(t.GetItemFlags(n), 0x1002u);
  EXPECT_EQ(t.PayloadView(n).size(), 2u);
  // SetItemPayload refuses data shorter than the current payload, here 1 byte against 2, while the
  // 3 bytes that follow are accepted.
  EXPECT_FALSE(t.SetItemPayload(n, Bytes({1})));
  EXPECT_TRUE(t.SetItemPayload(n, Bytes({3, 4, 5})));
  EXPECT_EQ(t.PayloadView(n)[1], 4);
  EXPECT_EQ(t.SetItem(n, 0, {}, false), 1);
  EXPECT_FALSE(t.HasData(n));
  // After the payload was removed, SetItem returns 0 instead of the 1 it gave for the replacements
  // above.
  EXPECT_EQ(t.SetItem(n, 0, Bytes({1})), 0);
}

TEST(CTreeMgr, DeleteRunsCallbacksDeepestFirstAndRefusesReentry) {
  // Callbacks run children before parents; a callback that deletes the node being deleted
  // gets false and changes nothing; nodes without payload get no callback.
  CTreeMgr t;
  const TreeHandle root = t.InsertItem(0, {}, TREE_ROOT, TREE_LAST);
  const TreeHandle a = t.InsertItem(1, Bytes({1}), root, TREE_LAST);
  const TreeHandle b = t.InsertItem(2, Bytes({2}), a, TREE_LAST);
  const TreeHandle c = t.InsertItem(3, Bytes({3}), b, TREE_LAST);
  const TreeHandle empty = t.InsertItem(4, {}, a, TREE_LAST);
  std::vector<TreeHandle> order;
  // Starts as true, so only a refused inner delete can turn it false.
  bool inner = true;
  ASSERT_TRUE(t.DeleteItem(a, [&](TreeHandle h, std::uint32_t flags, std::span<std::uint8_t> payload) {
    order.push_back(h);
    // Each node was created with its flags value as its only payload byte, so this shows that the
    // callback gets the data belonging to its own node.
    EXPECT_EQ(payload[0], flags);
    EXPECT_TRUE(t.IsValid(h));
    if (h == b) inner = t.DeleteItem(b);
  }));
  EXPECT_EQ(order, (std::vector<TreeHandle>{c, b, a}));
  EXPECT_FALSE(inner);
  for (TreeHandle h : {a, b, c, empty}) EXPECT_FALSE(t.IsValid(h));
  EXPECT_EQ(t.GetChildCount(root), 0u);
}

// Reference tree: the parent of each handle and the ordered children of each handle.
struct RefTree {
  // The root has no entry here. IsBelow ends its climb on that, and Erase must not be called for
  // the root.
  std::map<TreeHandle, TreeHandle> parent;
  std::map<TreeHandle, std::vector<TreeHandle>> kids;
  std::map<TreeHandle, std::uint8_t> tag;

  void Add(TreeHandle h, TreeHandle p, std::size_t pos, std::uint8_t v) {
    parent[h] = p;
    // Creates an empty child list, because PreOrder reads the lists with at(), which throws for a
    // missing key.
    kids[h];
    auto& k = kids[p];
    k.insert(k.begin() + std::ptrdiff_t(pos), h);
    tag[h] = v;
  }
  void Erase(TreeHandle h) {
    // Iterates over a copy, since each nested Erase removes its handle from this very list.
    for (TreeHandle c : std::vector<TreeHandle>(kids[h])) Erase(c);
    auto& k = kids[parent[h]];
    k.erase(std::find(k.begin(), k.end(), h));
    kids.erase(h);
    parent.erase(h);
    tag.erase(h);
  }
  // A node counts as below itself. The loop climbs through the parents, and the last line compares
  // the root, which has no parent entry and so is not tested inside the loop.
  bool IsBelow(TreeHandle h, TreeHandle top) const {
    for (; parent.count(h); h = parent.at(h))
      if (h == top) return true;
    return h == top;
  }
  // Lists the nodes below h but not h itself, so callers that need it add it themselves.
  void PreOrder(TreeHandle h, std::vector<TreeHandle>* out) const {
    for (TreeHandle c : kids.at(h)) {
      out->push_back(c);
      PreOrder(c, out);
    }
  }
};

TEST(CTreeMgr, RandomOperationsMatchReferenceTree) {
  // 20,000 random inserts (first, last, after a sibling), moves and subtree deletes; after
  // each step the touched nodes agree with a plain reference tree, and every 500 steps the
  // whole tree does (pre-order walk, parents, positions, payloads).
  std::mt19937 rng(20261218);
  CTreeMgr t;
  RefTree ref;
  const TreeHandle root = t.InsertItem(0, {}, TREE_ROOT, TREE_LAST);
  ref.kids[root];
  std::vector<TreeHandle> live{root};
  // The root is never deleted and stays in the list, so the modulus is never 0.
  auto pick = [&] { return live[rng() % live.size()]; };
  auto check = [&](TreeHandle h) {
    if (h == root) return;
    const TreeHandle p = ref.parent.at(h);
    ASSERT_EQ(t.GetParentItem(h), p);
    const auto& k = ref.kids.at(p);
    const auto pos = std::size_t(std::find(k.begin(), k.end(), h) - k.begin());
    // The reference position counts from 0 and the store's from 1.
    ASSERT_EQ(t.GetItemPosition(h), pos + 1);
    ASSERT_EQ(t.GetNextSiblingItem(h), pos + 1 < k.size() ? k[pos + 1] : TREE_NONE);
    ASSERT_EQ(t.GetLastChildItem(p), k.back());
    ASSERT_EQ(t.PayloadView(h).size(), 1u);
    ASSERT_EQ(t.PayloadView(h)[0], ref.tag.at(h));
  };
  for (int step = 0; step < 20000; ++step) {
    // Values 0 to 5 insert, 6 and 7 move, 8 and 9 delete. Inserts outweigh deletes so that the
    // tree grows, and with fewer than three nodes every step inserts.
    const unsigned op = rng() % 10;
    if (op < 6 || live.size() < 3) {
      const TreeHandle p = pick();
      const auto& k = ref.kids[p];
      const unsigned where = rng() % 3;
      TreeHandle after = where == 0 ? TREE_FIRST : TREE_LAST;
      std::size_t pos = where == 0 ? 0 : k.size();
      // A childless parent has no sibling to insert after, so it keeps TREE_LAST. With children x,
      // y, z and a drawn index of 1, the new node goes after y and its reference index becomes 2,
      // between y and z.
      if (where == 2 && !k.empty()) {
        pos = rng() % k.size();
        after = k[pos];
        ++pos;
      }
      const std::uint8_t v = std::uint8_t(rng());
      const TreeHandle h = t.InsertItem(0x1000, std::span<const std::uint8_t>(&v, 1), p, after);
      ASSERT_NE(h, TREE_NONE);
      ASSERT_EQ(ref.parent.count(h), 0u) << "handle reissued";
      ref.Add(h, p, pos, v);
      live.push_back(h);
      check(h);
    } else if (op < 8) {
      const TreeHandle h = pick();
      const TreeHandle p = pick();
      const bool ok = t.MoveItem(h, p, TREE_FIRST);
      // The root cannot move, and no node can go below itself or one of its descendants, as that
      // would cut the subtree off in a loop.
      ASSERT_EQ(ok, h != root && !ref.IsBelow(p, h));
      if (ok) {
        const std::uint8_t v = ref.tag[h];
        auto& old = ref.kids[ref.parent[h]];
        // The old entry goes first because p may already be the parent of h. Both references then
        // name the same list, and h simply moves to its front.
        old.erase(std::find(old.begin(), old.end(), h));
        auto& k = ref.kids[p];
        k.insert(k.begin(), h);
        ref.parent[h] = p;
        ref.tag[h] = v;
        check(h);
      }
    } else {
      const TreeHandle h = pick();
      if (h == root) continue;
      // Read before ref.Erase drops the parent entry, as the remaining siblings are checked
      // through it below.
      const TreeHandle p = ref.parent[h];
      std::vector<TreeHandle> gone{h};
      ref.PreOrder(h, &gone);
      std::size_t calls = 0;
      ASSERT_TRUE(t.DeleteItem(h, [&](TreeHandle, std::uint32_t, std::span<std::uint8_t>) { ++calls; }));
      // Every node except the root carries one payload byte, so each deleted node gives exactly
      // one callback.
      ASSERT_EQ(calls, gone.size());
      ref.Erase(h);
      for (TreeHandle g : gone) {
        ASSERT_FALSE(t.IsValid(g));
        live.erase(std::find(live.begin(), live.end(), g));
      }
      // The delete relinked the siblings left behind, so their positions and links are checked
      // again.
      for (TreeHandle c : ref.kids[p]) check(c);
    }
    if (step % 500 == 0) {
      std::vector<TreeHandle> want, got;
      ref.PreOrder(root, &want);
      // Starting from TREE_NONE, the walk yields the nodes below the root without the root itself,
      // which matches what PreOrder collects.
      for (TreeHandle h = t.GetNextItem(TREE_NONE, root); h != TREE_NONE; h = t.GetNextItem(h, root))
        got.push_back(h);
      ASSERT_EQ(got, want);
      for (TreeHandle h : want) check(h);
      // Here the root does count, in the store as well as in the live list.
      ASSERT_EQ(t.ItemCount(), live.size());
    }
  }
}
