// Undo and Redo through the commands (Edit menu, toolbar, Ctrl+Z) against a real server in this
// process with a simulated controller on a socat pty: the commands are enabled by an edit of an
// online part and of the controller, and an undo after the edit was applied to the controller
// writes it back, so the simulator's whole memory equals what it was before the edit (but for
// the stamps that every write puts into the group headers).
#include "ServerRig.h"

#include "core/K7Commands.h"
#include "core/K7MessageBox.h"
#include "core/K7Draw.h"
#include "devicetree/TreeOps.h"
#include "server/K7ToolClient.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CSchweissView.h"
#include "views/MainFrameCommands.h"

#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <span>

namespace {

using k7test::ReadController;
using k7test::ServerInProcess;

// Every block of the simulated controller by (bank, type); the status block without the
// clock and current bank that the controller itself keeps changing.
std::map<int, k7sim::Block> Memory(k7sim::CK7Simulator& sim) {
  std::map<int, k7sim::Block> out;
  auto lock = sim.Locked();
  for (int type : {0, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26}) out[type] = *sim.Device().Find(0, type);
  for (int bank = 0; bank < 128; ++bank)
    for (int type = 32; type < 64; ++type)
      if (const k7sim::Block* b = sim.Device().Find(bank, type)) out[bank * 64 + type] = *b;
  return out;
}

// The bytes every write stamps into the group headers: the change mark of group 0 (first,
// third and fourth header), and in the second header the date, the user and the program
// version. An undo is a write of its own and leaves fresh stamps.
bool IsStamp(int key, int offset) {
  const int bank = key / 64, type = key % 64;
  if (type != 32) return false;
  if (bank == 0 || bank == 2 || bank == 3) return offset >= 159 && offset <= 162;
  if (bank == 1) return (offset >= 159 && offset <= 162) || (offset >= 206 && offset <= 235) || offset >= 246;
  return false;
}

// "bank/type at offset" of every byte that differs, the header stamps aside.
QStringList Differences(const std::map<int, k7sim::Block>& a, const std::map<int, k7sim::Block>& b) {
  QStringList out;
  for (const auto& [key, block] : a) {
    const auto it = b.find(key);
    if (it == b.end()) {
      out << QStringLiteral("%1/%2 gone").arg(key / 64).arg(key % 64);
      continue;
    }
    for (int i = 0; i < 256; ++i)
      if (block[size_t(i)] != it->second[size_t(i)] && !IsStamp(key, i)) out << QStringLiteral("%1/%2 at %3").arg(key / 64).arg(key % 64).arg(i);
  }
  return out;
}

int AnswerYes(const QString&, unsigned) { return kIdYes; }

class UndoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    K7_REQUIRE_TOOL("socat");
    SetMessageBoxHandler(&AnswerYes);
    SetReadOnlyMode(false);
  }
  void TearDown() override {
    SetMessageBoxHandler(nullptr);
    SetReadOnlyMode(true);
  }
  static bool Enabled(int id) { return K7Commands().Update(id).enabled; }
  void UndoRestoresTheController(int row);
};

}  // namespace

// An online part (edited, left, shown again) or the controller's own block (edited in the
// editor, then Apply): Undo enables Redo, restores the controller's memory as it was before the
// edit, and Redo brings the edit back to the controller.
void UndoEndToEnd::UndoRestoresTheController(int rowIndex) {
  k7test::ScopedK7Env env;
  ServerInProcess local(0x0100007F, QString());
  ASSERT_TRUE(local.net->IsListening());
  CreateGlobalClient();
  k7sim::CPtyPair pair;
  QString why;
  ASSERT_TRUE(pair.Start(&why)) << why.toStdString();
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c.resize(900, 600);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
    ASSERT_NE(host, TREE_NONE);
    TreeHandle port = TREE_NONE, device = TREE_NONE;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c.Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (device = ReadController(t, port)) != TREE_NONE; }, 120000));
    const TreeHandle part = c.Ops().FindPartNode(device, 0, 0, 1);
    ASSERT_NE(part, TREE_NONE);

    struct Row {
      const char* name;
      TreeHandle node;
      bool apply;  // Apply stores the edit; otherwise leaving the item does
      bool typed;  // the name is typed into its cell, which renames the item at once
    } rows[] = {{"online part", part, false, false},
                {"controller", device, true, false},
                {"part named in its cell", part, false, true},
                {"controller named in its cell", device, true, true}};
    for (const Row& row : std::span(rows).subspan(std::size_t(rowIndex), 1)) {
      SCOPED_TRACE(row.name);
      c.Tree()->SelectNode(row.node);
      c.Tree()->ReportSelection();
      ASSERT_NE(c.EditorView(), nullptr);
      const bool undoAtLoad = Enabled(kCmdUndo);
      EXPECT_FALSE(Enabled(kCmdRedo));
      const auto before = Memory(sim);

      ASSERT_TRUE(c.EditorView()->SetPartName("UNDONE")) << "the record has a name cell";
      if (row.typed) {
        ASSERT_TRUE(c.RenameSelectedItem(QStringLiteral("UNDONE")));
      }
      EXPECT_TRUE(Enabled(kCmdUndo));
      if (row.apply) {
        ASSERT_TRUE(Enabled(kCmdApply));
        ASSERT_TRUE(K7Commands().Execute(kCmdApply));
      } else {
        c.Tree()->SelectNode(device);
        c.Tree()->ReportSelection();
        c.Tree()->SelectNode(row.node);
        c.Tree()->ReportSelection();
      }
      ASSERT_TRUE(QTest::qWaitFor([&] { return !Differences(before, Memory(sim)).isEmpty(); }, 60000))
          << "the edit reached the controller";
      ASSERT_TRUE(Enabled(kCmdUndo)) << "the history survives Apply and a visit elsewhere";

      ASSERT_TRUE(K7Commands().Execute(kCmdUndo));
      EXPECT_TRUE(Enabled(kCmdRedo));
      ASSERT_TRUE(QTest::qWaitFor([&] { return Differences(before, Memory(sim)).isEmpty(); }, 60000))
          << Differences(before, Memory(sim)).join(", ").toStdString();
      EXPECT_EQ(Enabled(kCmdUndo), undoAtLoad) << "one edit, one step";

      ASSERT_TRUE(K7Commands().Execute(kCmdRedo));
      EXPECT_FALSE(Enabled(kCmdRedo));
      ASSERT_TRUE(QTest::qWaitFor([&] { return !Differences(before, Memory(sim)).isEmpty(); }, 60000))
          << "redo writes the edit again";
      ASSERT_TRUE(K7Commands().Execute(kCmdUndo));
      ASSERT_TRUE(QTest::qWaitFor([&] { return Differences(before, Memory(sim)).isEmpty(); }, 60000));
    }
    c.ClosePane();
  }
  sim.Stop();
  DestroyGlobalClient();
}

// The part's name is edited: the undo renames the item on its way, and the restored name still
// reaches the controller.
TEST_F(UndoEndToEnd, UndoAfterLeavingAPartRestoresTheController) { UndoRestoresTheController(0); }

// The controller's name is applied: its copies in the headers of groups 2 and 3, which this
// controller does not keep there, are never written, so the undo leaves them as they were.
TEST_F(UndoEndToEnd, UndoAfterApplyOfTheControllerRestoresIt) { UndoRestoresTheController(1); }

// The name typed into its cell renames the item at once: the new name, and after Undo the old
// one, still reach the controller.
TEST_F(UndoEndToEnd, NameTypedInThePartReachesTheControllerAndUndoRestoresIt) { UndoRestoresTheController(2); }
TEST_F(UndoEndToEnd, NameTypedInTheControllerReachesItAndUndoRestoresIt) { UndoRestoresTheController(3); }
