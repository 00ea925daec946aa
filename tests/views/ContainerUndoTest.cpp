// The undo history of tree items in the device tree window: it follows the item in and out of
// the part editor, a record applied onto the shown part is one step, the counterpart replaced
// from the editor and a part replaced by an import can be undone on the replaced item, and
// deleting items frees their histories.
#include "ContainerRig.h"

#include "core/ByteOrder.h"
#include "core/K7Commands.h"
#include "core/K7MessageBox.h"
#include "core/K7Utilities.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/TreeImport.h"
#include "devicetree/TreeOps.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CSchweissView.h"
#include "views/ContainerFileCommands.h"
#include "views/DeviceTreeModel.h"
#include "views/MainFrameCommands.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Record = std::vector<std::uint8_t>;
using k7test::MakeController;
using k7test::PutText;
using k7test::View;

int g_boxAnswer = kIdYes;
int AnswerBox(const QString&, unsigned) { return g_boxAnswer; }

// The pool's controller has three parts; the first two are at hand.
class ContainerUndo : public k7test::ContainerRig {
 protected:
  ContainerUndo() : ContainerRig(3, &AnswerBox) {}
  void SetUp() override {
    g_boxAnswer = kIdYes;
    ContainerRig::SetUp();
    if (HasFatalFailure()) return;
    part1 = c->Ops().FindPartNode(device, 0, 0, 1);
    part2 = c->Ops().FindPartNode(device, 0, 0, 2);
    ASSERT_NE(part1, TREE_NONE);
    ASSERT_NE(part2, TREE_NONE);
  }
  void TearDown() override {
    CContainerFileCommands::SetFileDialogHook(nullptr);
    ContainerRig::TearDown();
  }
  Record Stored(TreeHandle node) {
    PartItem item;
    EXPECT_TRUE(c->Data().GetPartItem(node, &item, nullptr, nullptr, true));
    return Record(item.Record().begin(), item.Record().end());
  }
  Record Shown() {
    Record r(256);
    EXPECT_TRUE(c->EditorView()->GetPart(r.data(), 256));
    return r;
  }
  std::uint32_t UndoSlot(TreeHandle node) { return GetU32(c->Data().Tree().PayloadView(node).data()); }

  TreeHandle part1 = TREE_NONE, part2 = TREE_NONE;
};

}  // namespace

// An edit of part 1, a visit to part 2 and back: the edit is stored, and undo in the editor
// brings the old record back, which is stored when the editor leaves. Deleting the controller
// frees the histories of its parts.
TEST_F(ContainerUndo, HistoryFollowsTheItemThroughTheEditor) {
  Select(part1);
  const Record before = Shown();
  ASSERT_TRUE(c->EditorView()->SetPartName("CHANGED"));
  ASSERT_TRUE(c->EditorView()->CanUndo());

  Select(part2);
  EXPECT_NE(Stored(part1), before);
  EXPECT_NE(UndoSlot(part1), 0u);  // parked in the item
  EXPECT_FALSE(c->EditorView()->CanUndo());

  Select(part1);
  EXPECT_EQ(UndoSlot(part1), 0u);  // the editor holds it
  ASSERT_TRUE(c->EditorView()->CanUndo());
  c->EditorView()->Undo();
  EXPECT_EQ(Shown(), before);
  EXPECT_TRUE(c->EditorView()->CanRedo());
  Select(part2);
  EXPECT_EQ(Stored(part1), before);

  EXPECT_GE(c->Data().ItemUndoCount(), 1u);
  Select(pool);
  ASSERT_TRUE(c->DeleteItem(device));
  EXPECT_EQ(c->Data().ItemUndoCount(), 0u);
}

// A record applied onto the part the editor shows (paste, received data) is one undo step; the
// steps made before it stay.
TEST_F(ContainerUndo, RecordAppliedOntoTheShownPartIsOneStep) {
  Select(part1);
  const Record original = Shown();
  ASSERT_TRUE(c->EditorView()->SetPartName("FIRST EDIT"));
  const Record edited = Shown();
  PartItem other;
  ASSERT_TRUE(c->Data().GetPartItem(part2, &other, nullptr, nullptr, true));
  PutText(other.Record().data() + 176, "APPLIED", 20);  // a redo to a sibling's name is refused
  ASSERT_TRUE(c->Ops().ApplyPartItem(part1, other, c->Data().Tree().GetItemFlags(part1)));
  EXPECT_EQ(c->ShownNode(), part1);
  const Record applied = Shown();
  EXPECT_EQ(Record(applied.begin() + 176, applied.begin() + 196), Record(other.Record().begin() + 176, other.Record().begin() + 196));

  c->EditorView()->Undo();
  EXPECT_EQ(Shown(), edited);
  c->EditorView()->Undo();
  EXPECT_EQ(Shown(), original);
  EXPECT_FALSE(c->EditorView()->CanUndo());
  c->EditorView()->Redo();
  c->EditorView()->Redo();
  EXPECT_EQ(Shown(), applied);
}

// The editor stores a part read from a controller into the same part of the pool controller:
// the pool part's own history takes the replacement, so undo on it gives the old record.
TEST_F(ContainerUndo, CounterpartReplacementIsUndoneOnTheCounterpart) {
  const CTreeMgr& t = c->Data().Tree();
  std::vector<std::uint8_t> record(19, 0);
  record[6] = 1;
  record[10] = 3;
  const TreeHandle port = c->InsertNode(0x0004000E, record, t.GetRootItem(), QStringLiteral("COM3"), 2);
  const TreeHandle online =
      c->InsertDeviceImage(View(MakeController("WELDER ONE", 2, "Read from K7")), port, kKindPorts, 0x18000000, 0x18000000);
  ASSERT_NE(online, TREE_NONE);
  const TreeHandle read = c->Ops().FindPartNode(online, 0, 0, 1);
  const Record old = Stored(part1);

  Select(read);
  ASSERT_TRUE(c->StoreRecord(PartRecord{}));
  EXPECT_EQ(Stored(part1), Stored(read));
  EXPECT_TRUE(c->Data().Label(part1).contains(QStringLiteral("Read from K7")));
  EXPECT_EQ(c->Ops().FindPartNode(device, 0, 0, 1), part1);  // replaced in place

  Select(part1);
  ASSERT_TRUE(c->EditorView()->CanUndo());
  while (c->EditorView()->CanUndo()) c->EditorView()->Undo();
  EXPECT_EQ(Shown(), old);
}

// An imported part whose name a pool part bears, and the user lets it replace that part: the
// pool part stays where it is with the imported record, as one step of its history; the
// imported node is gone.
TEST_F(ContainerUndo, ImportedPartReplacesThePoolPartAsOneUndoStep) {
  const TreeHandle parts = c->Data().FindTopNode(kKindPartPool);
  Record a(256, 0);
  a[14] = 1;
  a[15] = 1;
  PutText(a.data() + 176, "WIRE 1", 20);
  const TreeHandle existing = c->Data().AddPartToPool(std::span<const std::uint8_t, 256>(a.data(), 256));
  ASSERT_NE(existing, TREE_NONE);
  c->Model()->ResetAll();
  const Record old = Stored(existing);
  Record b = a;
  b[15] = 2;
  b[100] = 9;
  const QString file = env.Root() + QStringLiteral("/wire.k7b");
  ASSERT_TRUE(WriteTaggedFile(file, QByteArrayView(reinterpret_cast<const char*>(b.data()), 256), kTagPart));

  CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) { return QStringList{file}; });
  QString asked;
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    asked = box->objectName();
    box->findChild<QPushButton*>(QStringLiteral("button34699"))->click();  // Replace
  });
  ASSERT_TRUE(K7Commands().Execute(kCmdImport));
  EXPECT_EQ(asked, QStringLiteral("dialog3003"));
  EXPECT_EQ(c->Data().Tree().GetChildCount(parts), 1u);
  ASSERT_TRUE(c->Data().Tree().IsValid(existing));
  EXPECT_NE(Stored(existing), old);
  EXPECT_EQ(Stored(existing)[100], 9);
  ASSERT_NE(c->Data().ItemUndo(existing), nullptr);

  Select(existing);
  ASSERT_TRUE(c->EditorView()->CanUndo());
  while (c->EditorView()->CanUndo()) c->EditorView()->Undo();
  EXPECT_EQ(Shown(), old);
}

// Undo and Redo as commands (Edit menu, toolbar, Ctrl+Z) for the pool's part and controller:
// disabled right after loading, enabled by one edit, one step per edit, and what they undo is
// stored back into the tree item when the editor leaves it.
TEST_F(ContainerUndo, CommandsStepTheShownItemsHistory) {
  const struct {
    const char* name;
    TreeHandle node;
  } rows[] = {{"pool part", part1}, {"pool controller", device}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Select(row.node);
    ASSERT_NE(c->EditorView(), nullptr);
    EXPECT_FALSE(K7Commands().Update(kCmdUndo).enabled);
    EXPECT_FALSE(K7Commands().Update(kCmdRedo).enabled);
    const Record before = Shown();
    ASSERT_TRUE(c->EditorView()->SetPartName("FIRST"));
    const Record first = Shown();
    ASSERT_TRUE(c->EditorView()->SetPartName("SECOND"));
    EXPECT_TRUE(K7Commands().Update(kCmdUndo).enabled);

    ASSERT_TRUE(K7Commands().Execute(kCmdUndo));
    EXPECT_EQ(Shown(), first) << "one step per edit";
    EXPECT_TRUE(K7Commands().Update(kCmdRedo).enabled);
    ASSERT_TRUE(K7Commands().Execute(kCmdUndo));
    EXPECT_EQ(Shown(), before);
    EXPECT_FALSE(K7Commands().Update(kCmdUndo).enabled);
    ASSERT_TRUE(K7Commands().Execute(kCmdRedo));
    EXPECT_EQ(Shown(), first);

    // In read-only mode neither changes anything.
    SetReadOnlyMode(true);
    EXPECT_FALSE(K7Commands().Update(kCmdUndo).enabled);
    SetReadOnlyMode(false);
    Select(pool);
    if (row.node == part1) {
      EXPECT_EQ(Stored(part1), first) << "the redone edit is stored when the editor leaves";
    }
  }
}

// Showing an item again whose record did not change adds no step: not when Read Only was
// switched off meanwhile (the writable editor adjusts the record it shows), and not for another
// part visited after an edited one (its own history stays empty).
TEST_F(ContainerUndo, NothingToUndoWhenTheRecordDidNotChange) {
  SetReadOnlyMode(true);
  Select(part1);
  Select(part2);
  Select(part1);
  SetReadOnlyMode(false);
  c->ReshowSelection();
  ASSERT_NE(c->EditorView(), nullptr);
  EXPECT_FALSE(K7Commands().Update(kCmdUndo).enabled) << "Read Only switched off";

  ASSERT_TRUE(c->EditorView()->SetPartName("EDITED"));
  Select(part2);
  EXPECT_FALSE(K7Commands().Update(kCmdUndo).enabled) << "the other part";
  Select(part1);
  EXPECT_TRUE(K7Commands().Update(kCmdUndo).enabled) << "the edited part keeps its step";
  ASSERT_TRUE(K7Commands().Execute(kCmdUndo));
  EXPECT_FALSE(K7Commands().Update(kCmdUndo).enabled) << "one edit, one step";
}
