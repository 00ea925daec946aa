// Undo histories of tree items: the payload carries only an id, copies and pool files carry
// none, deletion frees the history; replacing an item keeps a part in place as one undo step
// of its history, and replaces a controller by its block (with undo) or by a whole copy.
#include "TreeTestSupport.h"

#include "core/ByteOrder.h"
#include "core/K7Draw.h"
#include "devicetree/TreeOps.h"
#include "partdata/PartFormat.h"
#include "partdata/PartRecord.h"
#include "partdata/UnDoReDo.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class UndoOpsHost : public ITreeOpsHost {
 public:
  void FlashError(unsigned id) override { flashes.push_back(id); }
  TreeHandle EditorNode() override { return editorNode; }
  bool EditorRecord(std::array<std::uint8_t, 256>* r) override {
    *r = editorRecord;
    return editorNode != TREE_NONE;
  }
  void EditorLoadRecord(TreeHandle node, std::span<const std::uint8_t, 256> r) override {
    loaded.push_back(node);
    std::memcpy(editorRecord.data(), r.data(), 256);
  }
  void EditorAutoName(unsigned b, unsigned g, unsigned p) override { autoNamed = {b, g, p}; }
  void RenameDuplicate(TreeHandle node) override { renamed.push_back(node); }

  std::vector<unsigned> flashes;
  TreeHandle editorNode = TREE_NONE;
  std::array<std::uint8_t, 256> editorRecord{};
  std::vector<TreeHandle> loaded, renamed;
  std::array<unsigned, 3> autoNamed{};
};

using Image = std::vector<std::uint8_t>;

// A controller with parts 1..parts in group 0 of block 0, value byte 100 = `value`.
Image MakeImage(const char* name, int parts, std::uint8_t value) {
  Image img(DeviceImage::kSize, 0);
  std::memset(img.data() + 129, ' ', 30);
  std::memcpy(img.data() + 129, name, std::strlen(name));
  img[DeviceImage::kStatusOffset + StatusField::kHighestGroup] = 3;
  for (int j = 0; j < parts; ++j) {
    img[DeviceImage::BlockOffset(0, 0, 0) + 97 + j] = 0x80;
    std::uint8_t* rec = img.data() + DeviceImage::BlockOffset(0, 0, j + 1);
    rec[14] = 1;
    rec[15] = 1;
    std::memset(rec + 176, ' ', 20);
    std::memcpy(rec + 176, "SEAM", 4);
    rec[100] = value;
  }
  return img;
}

class ItemUndo : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = std::make_unique<CK7DeviceTree>(&host, DeviceTreePaths::InFolder(env.Root()));
    ASSERT_TRUE(tree->BuildRoots());
    ops = std::make_unique<CTreeOps>(*tree, &opsHost);
  }
  void TearDown() override { SetReadOnlyMode(false); }
  TreeHandle PoolDevice(const char* name, int parts, std::uint8_t value) {
    const Image img = MakeImage(name, parts, value);
    return tree->InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()),
                                   tree->FindTopNode(kKindDevicePool), kKindDevicePool, 0x38000000, 0x38000000, 0, 0);
  }
  std::vector<std::uint8_t> Record(TreeHandle part) {
    PartItem item;
    EXPECT_TRUE(tree->GetPartItem(part, &item, nullptr, nullptr, true));
    return {item.Record().begin(), item.Record().end()};
  }
  std::uint32_t Slot(TreeHandle node, std::size_t at = 0) { return GetU32(tree->Tree().PayloadView(node).data() + at); }
  // Undoes every step of the node's history on a copy of its stored 256-byte record.
  std::vector<std::uint8_t> UndoneRecord(TreeHandle node, std::size_t recordAt = 4) {
    std::unique_ptr<UnDoReDo> h = tree->TakeItemUndo(node);
    EXPECT_TRUE(h);
    if (!h) return {};
    const auto payload = tree->Tree().PayloadView(node);
    std::vector<std::uint8_t> r(payload.begin() + recordAt, payload.begin() + recordAt + 256);
    h->SetBuffer(r.data(), -1);
    while (h->CanUndo()) h->Undo();
    return r;
  }

  k7test::ScopedK7Env env;
  TestTreeHost host;
  UndoOpsHost opsHost;
  std::unique_ptr<CK7DeviceTree> tree;
  std::unique_ptr<CTreeOps> ops;
};

}  // namespace

TEST_F(ItemUndo, HistoriesStayWithTheirItemsAndNeverReachTheFiles) {
  const TreeHandle device = PoolDevice("LINE A", 2, 1);
  const TreeHandle part = ops->FindPartNode(device, 0, 0, 1);
  ASSERT_NE(part, TREE_NONE);
  std::array<std::uint8_t, kMaterialItemSize> material{};
  std::memcpy(material.data(), "STEEL   ", 8);
  const TreeHandle mat =
      tree->InsertNode(0x10080002, material, tree->FindTopNode(kKindMaterials), QStringLiteral("STEEL"), 22);
  for (TreeHandle h : {device, part, mat}) ASSERT_TRUE(tree->SetItemUndo(h, std::make_unique<UnDoReDo>()));
  EXPECT_NE(Slot(device), 0u);
  EXPECT_NE(Slot(part), 0u);
  EXPECT_NE(Slot(mat, 32), 0u);
  EXPECT_NE(Slot(part), Slot(device));
  EXPECT_EQ(tree->ItemUndoCount(), 3u);
  EXPECT_FALSE(tree->SetItemUndo(tree->FindTopNode(kKindPartPool), std::make_unique<UnDoReDo>()));

  // A copy of the payload is a new item without a history.
  const auto payload = tree->Tree().PayloadView(part);
  const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  const TreeHandle copy = tree->InsertNode(0x3800100A, bytes, tree->FindTopNode(kKindPartPool), "copy", 11);
  EXPECT_EQ(Slot(copy), 0u);
  EXPECT_EQ(tree->ItemUndo(copy), nullptr);
  EXPECT_NE(tree->ItemUndo(part), nullptr);

  // Pools saved with histories in the items read back with empty slots.
  ASSERT_TRUE(tree->SaveDevicePool());
  ASSERT_TRUE(tree->SavePartPool());
  CK7DeviceTree again(&host, DeviceTreePaths::InFolder(env.Root()));
  ASSERT_TRUE(again.BuildRoots());
  ASSERT_TRUE(again.LoadDevicePool());
  ASSERT_TRUE(again.LoadPartPool());
  int items = 0;
  const CTreeMgr& t = again.Tree();
  for (TreeHandle h = t.GetNextItem(TREE_NONE, t.GetRootItem()); h != TREE_NONE; h = t.GetNextItem(h, t.GetRootItem())) {
    const std::size_t at = CK7DeviceTree::UndoSlotOffset(t.GetItemFlags(h), t.PayloadView(h).size());
    if (at == CK7DeviceTree::kNoUndoSlot) continue;
    ++items;
    EXPECT_EQ(GetU32(t.PayloadView(h).data() + at), 0u) << again.Label(h).toStdString();
  }
  EXPECT_EQ(items, 4);  // the controller, its two parts, the copied part

  // A record stored without its id no longer names the history; taking it clears the slot.
  PartItem fresh = PartItem::FromRecord(std::span<const std::uint8_t, 256>(Record(part).data(), 256), 0);
  ASSERT_EQ(tree->Tree().SetItem(part, tree->Tree().GetItemFlags(part), fresh.bytes), 1);
  EXPECT_EQ(tree->ItemUndo(part), nullptr);
  EXPECT_TRUE(tree->TakeItemUndo(mat));
  EXPECT_EQ(Slot(mat, 32), 0u);

  // Deleting items frees their histories (the sanitizer build sees a leak otherwise).
  ASSERT_TRUE(tree->SetItemUndo(part, std::make_unique<UnDoReDo>()));
  ASSERT_TRUE(tree->DeleteItem(device));
  EXPECT_EQ(tree->ItemUndoCount(), 0u);
}

// A part replaced by another: the target node stays (place, number), takes the source's record
// named for its slot, and one undo step of its history gives the old record back; the source
// goes when asked. Shown in the editor, the editor takes the record and names it.
TEST_F(ItemUndo, ReplacedPartKeepsItsPlaceAndUndoesInOneStep) {
  const TreeHandle target = PoolDevice("LINE A", 3, 1);
  const TreeHandle source = PoolDevice("LINE B", 3, 7);
  const TreeHandle t2 = ops->FindPartNode(target, 0, 0, 2), s3 = ops->FindPartNode(source, 0, 0, 3);
  const auto old = Record(t2);
  PartRecord expected{};
  std::memcpy(expected.data(), Record(s3).data(), 256);
  ASSERT_TRUE(AutoNamePart(expected, 0, 0, 2, tree->UseGroups()));
  const std::uint32_t position = tree->Tree().GetItemPosition(t2);

  TreeHandle result = TREE_NONE;
  ASSERT_TRUE(ops->ReplaceItem(t2, s3, true, true, false, &result));
  EXPECT_EQ(result, t2);
  EXPECT_FALSE(tree->Tree().IsValid(s3));
  EXPECT_EQ(tree->Tree().GetItemPosition(t2), position);
  EXPECT_EQ(ops->FindPartNode(target, 0, 0, 2), t2);
  const auto now = Record(t2);
  EXPECT_EQ(now[100], 7);
  EXPECT_EQ(std::memcmp(now.data(), expected.data(), 256), 0);  // named for its slot
  EXPECT_EQ(tree->Label(t2), PartLabel(ops->GetItemName(t2), 0, 0, 2, tree->UseGroups()));
  ASSERT_NE(tree->ItemUndo(t2), nullptr);
  EXPECT_EQ(tree->ItemUndo(t2)->StepCount(), 1);
  EXPECT_EQ(UndoneRecord(t2), old);

  // Shown in the editor: the editor takes the record and names it; the source stays.
  const TreeHandle t1 = ops->FindPartNode(target, 0, 0, 1), s1 = ops->FindPartNode(source, 0, 0, 1);
  opsHost.editorNode = t1;
  ASSERT_TRUE(ops->ReplaceItem(t1, s1, true, false, true));
  EXPECT_EQ(opsHost.loaded, std::vector<TreeHandle>{t1});
  EXPECT_EQ(opsHost.editorRecord[100], 7);
  EXPECT_EQ(opsHost.autoNamed, (std::array<unsigned, 3>{0, 0, 1}));
  EXPECT_TRUE(tree->Tree().IsValid(s1));

  // Read-only, a preset target, a part onto a controller: nothing.
  opsHost.editorNode = TREE_NONE;
  EXPECT_FALSE(ops->ReplaceItem(target, s1, false, false, true));
  tree->ChangeItemFlags(t1, TreeFlag::kPreset, 0);
  EXPECT_FALSE(ops->ReplaceItem(t1, s1, false, false, true));
  SetReadOnlyMode(true);
  EXPECT_FALSE(ops->ReplaceItem(t2, s1, false, false, true));
  EXPECT_EQ(opsHost.flashes, std::vector<unsigned>{62045});
}

// A controller replaced with undo keeps its node and takes the source's device block as one
// step; without undo a whole copy of the source takes the target's place in its (sorted)
// folder and the target goes; a duplicate name asks for a rename.
TEST_F(ItemUndo, ReplacedControllerByBlockOrByCopy) {
  const TreeHandle target = PoolDevice("LINE A", 1, 1);
  const TreeHandle source = PoolDevice("LINE B", 2, 5);
  std::array<std::uint8_t, DeviceSummary::kSize> before{};
  ASSERT_TRUE(tree->GetDeviceSummary(target, before, nullptr, nullptr, true));
  ASSERT_TRUE(ops->ReplaceItem(target, source, false, false, true));
  EXPECT_EQ(ops->GetItemName(target), QStringLiteral("LINE B"));
  EXPECT_EQ(tree->Label(target), QStringLiteral("LINE B"));
  EXPECT_EQ(opsHost.renamed, std::vector<TreeHandle>{target});  // two "LINE B" now
  ASSERT_NE(tree->ItemUndo(target), nullptr);
  EXPECT_EQ(tree->ItemUndo(target)->StepCount(), 1);
  const auto undone = UndoneRecord(target);
  EXPECT_TRUE(std::equal(undone.begin(), undone.end(), before.begin() + 4));

  const TreeHandle pool = tree->FindTopNode(kKindDevicePool);
  const TreeHandle other = PoolDevice("LINE C", 3, 9);
  TreeHandle fresh = TREE_NONE;
  ASSERT_TRUE(ops->ReplaceItem(target, other, false, true, false, &fresh));
  EXPECT_FALSE(tree->Tree().IsValid(target));
  EXPECT_FALSE(tree->Tree().IsValid(other));
  ASSERT_TRUE(tree->Tree().IsValid(fresh));
  EXPECT_EQ(tree->Tree().GetParentItem(fresh), pool);
  EXPECT_EQ(tree->Label(fresh), QStringLiteral("LINE C"));
  EXPECT_EQ(Record(ops->FindPartNode(fresh, 0, 0, 3))[100], 9);
  EXPECT_EQ(tree->ItemUndo(fresh), nullptr);
  EXPECT_EQ(tree->Tree().GetChildCount(pool), 2u);
}
