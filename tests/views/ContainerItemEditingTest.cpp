// Label edits the container opens itself, offscreen: a taken name after a paste or a read opens
// one edit, and what arrives meanwhile waits for its end; a new folder opens the edit and the
// typed name lands; Apply and Auto name follow the item view and the read-only mode.
#include "ContainerRig.h"

#include "core/CK7ToolApp.h"
#include "core/K7CommandIds.h"
#include "core/K7Commands.h"
#include "core/K7MessageBox.h"
#include "devicecomm/ComTask.h"
#include "devicecomm/DeviceImage.h"
#include "devicecomm/DeviceSummary.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/TreeItems.h"
#include "devicetree/TreeOps.h"
#include "partdata/SchweissDaten.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CSchweissView.h"
#include "views/DeviceTreeModel.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using Image = k7test::ControllerImage;
using k7test::MakeController;
using k7test::PutText;
using k7test::View;

int AnswerYes(const QString&, unsigned) { return kIdYes; }


// The pool's controller has three parts; a test that turns the read-only mode on leaves it off.
class ContainerItemEditing : public k7test::ContainerRig {
 protected:
  ContainerItemEditing() : ContainerRig(3, &AnswerYes) {}
  void TearDown() override {
    ContainerRig::TearDown();
    SetReadOnlyMode(false);
  }
  const CTreeMgr& T() { return c->Data().Tree(); }
  QLineEdit* LabelEdit() { return c->Tree()->findChild<QLineEdit*>(QStringLiteral("labelEdit")); }
  // Types `text` into the open label edit and waits until the edit is over.
  void TypeLabel(const QString& text) {
    QLineEdit* line = LabelEdit();
    ASSERT_NE(line, nullptr);
    line->setText(text);
    QTest::keyClick(line, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->IsLabelEditOpen(); }));
  }
};

ComTask Finished(std::uint16_t code, TreeHandle node, std::size_t payload) {
  ComTask t;
  t.Code = code;
  t.Node = node;
  t.Ok = 1;
  t.Result = 0;
  t.Payload = QByteArray(int(payload), '\0');
  return t;
}

}  // namespace

// A controller pasted into the pool, or read into the pool (the user chose Rename), bears a
// taken name: one label edit opens on it. While it is open a task result and a deletion wait;
// a typed duplicate keeps the same edit going; once a free name is taken both are applied and
// the new name is the item's.
TEST_F(ContainerItemEditing, TakenNameOpensOneLabelEditAndWhatArrivesWaitsForIt) {
  for (const char* how : {"paste", "read"}) {
    SCOPED_TRACE(how);
    const TreeHandle other =
        c->InsertDeviceImage(View(MakeController("WELDER TWO", 1)), pool, kKindDevicePool, 0x38000000, 0x38000000);
    ASSERT_NE(other, TREE_NONE);
    QSignalSpy started(c->Tree(), &CK7TreeCtrl::LabelEditStarted);
    if (std::strcmp(how, "paste") == 0) {
      Select(device);
      ASSERT_TRUE(K7Commands().Execute(kCmdCopy));
      Select(pool);
      ASSERT_TRUE(K7Commands().Update(kCmdPaste).enabled);
      ASSERT_TRUE(K7Commands().Execute(kCmdPaste));
    } else {
      // The read brings a controller named like the first: the user chooses Rename.
      ComTask read = Finished(kTaskReadDevice, other, DeviceImage::kSize);
      const Image img = MakeController("WELDER ONE", 2);
      std::memcpy(read.Payload.data(), img.data(), img.size());
      QTimer::singleShot(0, [] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        box->findChild<QPushButton*>(QStringLiteral("button1"))->click();
      });
      c->OnTaskDone(read);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->IsLabelEditOpen(); }));
    const TreeHandle fresh = c->Tree()->SelectedNode();
    ASSERT_NE(fresh, device);
    ASSERT_EQ(c->Ops().GetItemName(fresh), QStringLiteral("WELDER ONE"));
    EXPECT_TRUE(c->TreeBusy());

    // A header write of the first controller finishes, and its third part is deleted.
    c->ChangeItemFlags(device, TreeFlag::kBusy, 0, true);
    c->OnTaskDone(Finished(kTaskWriteBlockTable, device, 0));
    const TreeHandle part = FirstWith(device, TreeFlag::kPart);
    EXPECT_TRUE(c->DeleteItem(part));
    QCoreApplication::processEvents();
    EXPECT_TRUE(T().GetItemFlags(device) & TreeFlag::kBusy) << "the result waits for the edit";
    EXPECT_TRUE(T().IsValid(part)) << "the deletion waits for the edit";
    EXPECT_TRUE(c->IsLabelEditOpen());

    // A duplicate typed first is refused and the same edit goes on.
    QPointer<QLineEdit> first = LabelEdit();
    ASSERT_TRUE(first);
    first->setText(QStringLiteral("welder one"));
    QTest::keyClick(first, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first && c->Tree()->IsEditingLabel(); }));
    EXPECT_TRUE(c->IsLabelEditOpen());
    const QString name = QStringLiteral("WELDER %1").arg(QString::fromLatin1(how).toUpper());
    TypeLabel(name);
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(c->Ops().GetItemName(fresh), name);
    EXPECT_EQ(c->Data().Label(fresh), name);
    EXPECT_EQ(c->Tree()->SelectedNode(), fresh);
    EXPECT_FALSE(T().IsValid(part));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(T().GetItemFlags(device) & TreeFlag::kBusy); }));
    EXPECT_FALSE(c->TreeBusy());
    // A name that is free opens nothing.
    c->PostRenameRequest(fresh);
    QCoreApplication::processEvents();
    EXPECT_FALSE(c->IsLabelEditOpen());
    EXPECT_EQ(started.count(), 1);
  }
}

// New folder: the folder comes with a label edit, a paste goes into that edit, and the name is
// the folder's; an item that may not be renamed opens no edit and the caller goes on.
TEST_F(ContainerItemEditing, NewFolderTakesTheTypedName) {
  Select(pool);
  ASSERT_TRUE(K7Commands().Update(kCmdNewFolder).enabled);
  ASSERT_TRUE(K7Commands().Execute(kCmdNewFolder));
  ASSERT_TRUE(c->IsLabelEditOpen());
  const TreeHandle folder = c->Tree()->SelectedNode();
  ASSERT_NE(folder, pool);
  EXPECT_EQ(T().GetParentItem(folder), pool);
  EXPECT_EQ(LabelEdit()->text(), QStringLiteral("new Folder"));
  // Paste goes into the open edit, not into the tree.
  QGuiApplication::clipboard()->setText(QStringLiteral("Hall 3"));
  const std::size_t items = T().ItemCount();
  LabelEdit()->selectAll();
  EXPECT_TRUE(K7Commands().Update(kCmdPaste).enabled);
  ASSERT_TRUE(K7Commands().Execute(kCmdPaste));
  EXPECT_EQ(T().ItemCount(), items);
  EXPECT_EQ(LabelEdit()->text(), QStringLiteral("Hall 3"));
  QTest::keyClick(LabelEdit(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->IsLabelEditOpen(); }));
  EXPECT_EQ(c->Data().Label(folder), QStringLiteral("Hall 3"));
  EXPECT_EQ(c->Tree()->SelectedNode(), folder);

  // An edit whose editor goes with a reset of the model ends as well: the tree is free again.
  c->Tree()->EditSelected();
  ASSERT_TRUE(c->IsLabelEditOpen());
  c->Model()->ResetAll();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->IsLabelEditOpen(); }));
  EXPECT_FALSE(c->TreeBusy());

  bool went_on = false;
  EXPECT_FALSE(c->EditLabelModal(c->Data().FindTopNode(kKindActivity), [&] { went_on = true; }));
  EXPECT_TRUE(went_on);
  EXPECT_FALSE(c->TreeBusy());
}

// Apply and Auto name by item view, kind, preset and read-only mode.
TEST_F(ContainerItemEditing, ApplyAndAutoNameFollowTheView) {
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  const TreeHandle preset =
      c->InsertDeviceImage(View(MakeController("PRESET", 1)), pool, kKindDevicePool, 0x38800000, 0x38800000);
  const TreeHandle presetPart = FirstWith(preset, TreeFlag::kPart);
  struct Case {
    const char* name;
    std::function<void()> setup;
    int command;
    bool enabled;
    std::function<void()> check;  // after the command ran
  };
  std::array<std::uint8_t, 256> before{};
  auto record = [&] {
    std::array<std::uint8_t, 256> r{};
    EXPECT_TRUE(c->EditorView()->GetPart(r.data(), 256));
    return r;
  };
  const Case cases[] = {
      {"apply, folder view", [&] { Select(pool); }, kCmdApply, false, {}},
      {"apply, part unchanged", [&] { Select(part); }, kCmdApply, false, {}},
      {"apply, device block renamed in the editor",
       [&] {
         Select(device);
         ASSERT_TRUE(c->EditorView()->SetPartName("WELDER ONE B"));
       },
       kCmdApply, true,
       [&] {
         EXPECT_EQ(c->Ops().GetItemName(device), QStringLiteral("WELDER ONE B"));
         EXPECT_FALSE(c->EditorView()->IsModified());
       }},
      {"auto name, part", [&] { Select(part); before = record(); }, kCmdAutoName, true,
       [&] {
         const auto after = record();
         EXPECT_NE(std::memcmp(after.data() + 196, before.data() + 196, 60), 0) << "the three text lines";
         EXPECT_EQ(std::memcmp(after.data() + 176, before.data() + 176, 20), 0) << "the name stays";
       }},
      {"auto name, device block", [&] { Select(device); }, kCmdAutoName, false, {}},
      {"auto name, preset part", [&] { Select(presetPart); }, kCmdAutoName, false, {}},
      {"auto name, read-only",
       [&] {
         Select(part);
         before = record();
         SetReadOnlyMode(true);
       },
       kCmdAutoName, false, [&] { EXPECT_EQ(record(), before); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetReadOnlyMode(false);
    k.setup();
    EXPECT_EQ(K7Commands().Update(k.command).enabled, k.enabled);
    K7Commands().Execute(k.command);
    if (k.check) k.check();
  }
}

// A material changed in the editor goes back into its item when the selection moves on, and
// the application's material table is made again from the material list.
TEST_F(ContainerItemEditing, EditedMaterialIsStoredWithTheTable) {
  const TreeHandle materials = c->Data().FindTopNode(kKindMaterials);
  ASSERT_NE(materials, TREE_NONE);
  std::vector<std::uint8_t> entry(kMaterialItemSize, 0);
  PutText(entry.data(), "ST 37", 8);
  const TreeHandle material =
      c->InsertNode(0x38080002, entry, materials, QStringLiteral("ST 37"), 20);
  ASSERT_NE(material, TREE_NONE);
  Select(material);
  ASSERT_EQ(c->ShownNode(), material);
  ASSERT_TRUE(c->EditorView()->SetPartName("ALU 5"));
  Select(pool);
  EXPECT_EQ(c->Ops().GetItemName(material), QStringLiteral("ALU 5"));
  const QByteArray table = K7App()->GetMaterialTable();
  ASSERT_GE(table.size(), 4 + 32);
  EXPECT_EQ(qFromLittleEndian<std::uint32_t>(table.constData()), 1u);
  EXPECT_TRUE(table.mid(4, 8).startsWith("ALU 5")) << table.mid(4, 8).toStdString();
}
