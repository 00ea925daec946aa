// What reaches a controller, and only that: the device tree against a real server in this
// process, with a simulated controller in use (named parts, every value in range) on a socat
// pty as COM5 and Read Only switched off. Each case compares the controller's whole memory
// before and after. Opening, browsing (selecting parts and the controller, the context menu,
// starting a drag) and switching Read Only write nothing, and after a restart nothing says the
// pool's controller was changed; a one-cell edit changes that cell and the bytes the program
// stamps into the group headers, while a value that loading adjusted stays as the controller
// had it; Send of the controller writes back what it holds; a dropped and a pasted part land
// in their slot alone.
#include "ServerRig.h"

#include "core/CK7ToolApp.h"
#include "core/CLogFile.h"
#include "core/K7AppLog.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComReport.h"
#include "devicetree/TreeClipboard.h"
#include "devicetree/TreeOps.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "partdata/ParamTables.h"
#include "partdata/SchweissDaten.h"
#include "server/K7ToolClient.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CK7TreeCtrl.h"
#include "views/CSchweissView.h"
#include "views/DeviceTreeModel.h"
#include "views/MainFrameCommands.h"

#include <QApplication>
#include <QScopeGuard>
#include <QMenu>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

using k7sim::CK7SimChange;
using k7test::ReadController;
using k7test::ServerInProcess;

int AnswerYes(const QString&, unsigned) { return kIdYes; }

std::vector<TreeHandle> Parts(const CTreeMgr& t, TreeHandle device) {
  std::vector<TreeHandle> out;
  for (TreeHandle h = t.GetNextItem(TREE_NONE, device); h != TREE_NONE; h = t.GetNextItem(h, device))
    if (t.GetItemFlags(h) & TreeFlag::kPart) out.push_back(h);
  return out;
}

// Requests that write (a "PRS2" telegram) among what the simulator received.
int Writes(k7sim::CK7Simulator& sim) {
  int n = 0;
  for (const k7sim::CK7SimRecord& r : sim.Received())
    if (r.what.startsWith(QStringLiteral("PRS2"))) ++n;
  return n;
}

// A byte range of one block that a write may change.
struct Allowed {
  int bank, type, from, to;  // bytes from-to inclusive
};

// The changes between two images, each checked against the allowed ranges.
::testing::AssertionResult OnlyAllowed(const QByteArray& before, const QByteArray& after,
                                       const std::vector<Allowed>& allowed) {
  const std::vector<CK7SimChange> changes = k7sim::DiffMemory(before, after);
  for (const CK7SimChange& c : changes) {
    bool ok = false;
    for (const Allowed& a : allowed)
      ok = ok || (c.bank == a.bank && c.type == a.type && c.offset >= a.from && c.offset + c.length - 1 <= a.to);
    if (!ok)
      return ::testing::AssertionFailure() << "unexpected change: " << k7sim::DescribeChanges({c}).toStdString()
                                           << " (all: " << k7sim::DescribeChanges(changes).toStdString() << ")";
  }
  return ::testing::AssertionSuccess() << k7sim::DescribeChanges(changes).toStdString();
}

// The bytes the program stamps into the group headers when a part of group `group` changes:
// the part's change mark (four mask bytes per group in the first header, which the header
// form repeats in the third and fourth), and in the second header the date of the change,
// the user and the program version.
std::vector<Allowed> HeaderStamps(int group) {
  const int mark = 159 + 4 * group;
  return {{0, 32, mark, mark + 3}, {2, 32, mark, mark + 3}, {3, 32, mark, mark + 3},
          {1, 32, 159, 162},       {1, 32, 206, 235},       {1, 32, 246, 255}};
}

class ContainerWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    K7_REQUIRE_TOOL("socat");
    SetReadOnlyMode(false);
    SetMessageBoxHandler(AnswerYes);
    ASSERT_TRUE(local.net->IsListening());
    CreateGlobalClient();
    QString why;
    ASSERT_TRUE(pair.Start(&why)) << why.toStdString();
  }
  void TearDown() override {
    c.reset();
    sim.reset();
    DestroyGlobalClient();
    SetMessageBoxHandler(nullptr);
    SetReadOnlyMode(false);
  }

  // Starts the simulator (after `prepare` changed its memory) and a container that reads it.
  void Open(const std::function<void(k7sim::CK7SimDevice&)>& prepare = {}) {
    sim = std::make_unique<k7sim::CK7Simulator>(k7test::Kind5Controller());
    if (prepare) {
      auto lock = sim->Locked();
      prepare(sim->Device());
    }
    ASSERT_TRUE(k7test::StartOnCom(*sim, pair));
    initial = sim->Memory();
    OpenContainer();
  }
  void OpenContainer() {
    c = std::make_unique<CK7Container>(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c->resize(900, 600);
    c->show();
    const TreeHandle host = c->Hosts().FindHostNode(0xFFFFFFFFu, 0);
    ASSERT_NE(host, TREE_NONE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c->Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (online = ReadController(Tree(), port)) != TREE_NONE; }, 120000));
  }
  const CTreeMgr& Tree() const { return c->Data().Tree(); }
  void Select(TreeHandle node) {
    ASSERT_TRUE(c->Tree()->SelectNode(node));
    c->Tree()->ReportSelection();
    QApplication::processEvents();
  }
  // Waits until the port's channel has done everything queued (writes included).
  // A finished task's result may queue the next one (change marks, a header write), so the
  // wait repeats until the results have come in and nothing more is queued.
  void Settle() {
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(QTest::qWaitFor([] { return !AnyComChannelBusy(); }, 60000));
      QCoreApplication::sendPostedEvents();
      QApplication::processEvents();
    }
  }
  // The slot (group, part) of a part node.
  std::pair<int, int> Slot(TreeHandle node) {
    unsigned p = 0, g = 0, b = 0;
    EXPECT_TRUE(c->Data().GetPartPosition(node, &p, &g, &b));
    return {int(g), int(p)};
  }

  k7test::ScopedK7Env env;
  ServerInProcess local{0x0100007F};
  k7sim::CPtyPair pair;
  std::unique_ptr<k7sim::CK7Simulator> sim;
  std::unique_ptr<CK7Container> c;
  QByteArray initial;
  TreeHandle port = TREE_NONE, online = TREE_NONE;
};

// The first visible, editable range cell of the shown part whose value is `v` after load, and
// whose neighbours in the record are no other cell's: a cell the test can change alone.
int EditableRangeRow(SchweissDaten& m, int skipOffset = -1) {
  for (int i = 0; i < m.RowCount(); ++i) {
    const ParamDesc& row = m.Row(i);
    if (!(row.flags & kPfValue) || row.offset == kNoOffset || row.offset == skipOffset) continue;
    if (row.type != kPtCount && row.type != kPtStep2 && row.type != kPtTenths && row.type != kPtPercent) continue;
    if (row.arg2 <= row.arg1 + 2) continue;
    const std::uint32_t f = m.GetCellFlags(i);
    if ((f & kCellShown) && (f & kCellEditable) && !(f & kCellDimmed)) return i;
  }
  return -1;
}

}  // namespace

// Opening the controller, selecting every part and the controller, its context menu, starting
// a drag and switching Read Only on and off write nothing; Apply stays off for the controller;
// a restart of the tree with the controller in the pool says nothing about a change.
TEST_F(ContainerWrites, OpeningBrowsingAndReadOnlyWriteNothing) {
  ASSERT_TRUE(K7AppLog().Open(env.Root() + QStringLiteral("/K7Tool.Log")));
  Open();
  if (HasFatalFailure()) return;
  const std::uint32_t firstLine = K7AppLog().GetLineCount();

  Select(online);
  ASSERT_NE(c->EditorView(), nullptr);
  EXPECT_FALSE(c->EditorView()->IsModified());
  EXPECT_FALSE(K7Commands().Update(kCmdApply).enabled);
  for (TreeHandle p : Parts(Tree(), online)) Select(p);
  Select(online);
  EXPECT_FALSE(K7Commands().Update(kCmdApply).enabled);

  // The context menu of the controller, opened (its commands' update rules run) and closed.
  c->ShowContextMenu(c->mapToGlobal(QPoint(40, 40)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return c->ContextMenu() && c->ContextMenu()->isVisible(); }, 10000));
  QApplication::processEvents();
  c->ContextMenu()->close();
  // A drag starts: the tree asks whether it may and packs the item.
  EXPECT_FALSE(c->RefuseDrag(online));
  delete c->Model()->mimeData({c->Model()->IndexOf(online)});

  // Read Only on, browse, and off again.
  SetReadOnlyMode(true);
  c->ReshowSelection();
  Select(Parts(Tree(), online).front());
  SetReadOnlyMode(false);
  c->ReshowSelection();
  Select(online);
  Settle();

  // Into the pool (the user's copy: the controller is only read for it), and a restart.
  const TreeHandle pool = c->Data().FindTopNode(kKindDevicePool);
  c->Drop(online, pool, true);
  const TreeHandle twin = ReadController(Tree(), pool);
  ASSERT_NE(twin, TREE_NONE);
  Select(twin);
  for (TreeHandle p : Parts(Tree(), twin)) Select(p);
  Select(online);
  Settle();
  EXPECT_EQ(Writes(*sim), 0);
  EXPECT_TRUE(OnlyAllowed(initial, sim->Memory(), {}));

  c->ClosePane();
  c.reset();
  OpenContainer();
  if (HasFatalFailure()) return;
  const TreeHandle twinAgain = ReadController(Tree(), c->Data().FindTopNode(kKindDevicePool));
  ASSERT_NE(twinAgain, TREE_NONE);
  Select(twinAgain);
  EXPECT_FALSE(K7Commands().Update(kCmdApply).enabled);
  Select(Parts(Tree(), twinAgain).front());
  Select(online);
  Settle();
  EXPECT_EQ(Writes(*sim), 0);
  EXPECT_TRUE(OnlyAllowed(initial, sim->Memory(), {}));

  // Nothing in the log says that anything was changed.
  QString line;
  ASSERT_TRUE(K7AppLog().SeekLine(firstLine));
  while (K7AppLog().ReadLine(line)) EXPECT_FALSE(line.contains(QStringLiteral("has been changed"))) << line.toStdString();
  c->ClosePane();
}

// One cell of a part edited in the editor and the part left: the controller gets that cell's
// byte, and the group headers get the stamps; a value out of its range that loading adjusted
// for the view (marked so in the editor) keeps the controller's value.
TEST_F(ContainerWrites, OneCellEditChangesThatCellAndTheStamps) {
  // A session without USER (a service, a cron job): the stamp names the account all the same.
  const QByteArray user = qgetenv("USER");
  qunsetenv("USER");
  const auto restoreUser = qScopeGuard([&] { qputenv("USER", user); });
  // Part 2 of group 1 holds a value above its range: a controller whose firmware stored it.
  int wornOffset = -1, wornValue = 0;
  Open([&](k7sim::CK7SimDevice& dev) {
    k7sim::Block& part = *dev.Find(1, 34);
    SchweissDaten shown;
    shown.SetPart(part.data());
    for (int i = 0; i < shown.RowCount() && wornOffset < 0; ++i) {
      const ParamDesc& row = shown.Row(i);
      const std::uint32_t f = shown.GetCellFlags(i);
      if (row.type == kPtCount && (row.flags & kPfValue) && row.offset != kNoOffset && row.arg2 < 200 &&
          (f & kCellShown) && (f & kCellEditable) && !(f & kCellDimmed)) {
        wornOffset = row.offset;
        wornValue = 242;
      }
    }
    if (wornOffset >= 0) part[std::size_t(wornOffset)] = std::uint8_t(wornValue);
  });
  if (HasFatalFailure()) return;
  ASSERT_GE(wornOffset, 0);
  TreeHandle worn = TREE_NONE;
  for (TreeHandle p : Parts(Tree(), online))
    if (Slot(p) == std::make_pair(1, 2)) worn = p;
  ASSERT_NE(worn, TREE_NONE);

  Select(worn);
  CSchweissView* view = c->EditorView();
  ASSERT_NE(view, nullptr);
  SchweissDaten& m = view->Model();
  // Shown adjusted and marked, stored as read.
  EXPECT_NE(m.Record()[std::size_t(wornOffset)], wornValue);
  bool marked = false;
  for (int i = 0; i < m.RowCount(); ++i)
    if (m.Row(i).offset == wornOffset && (m.GetCellFlags(i) & kCellAdjusted)) marked = true;
  EXPECT_TRUE(marked);
  EXPECT_FALSE(view->IsModified());

  const int row = EditableRangeRow(m, wornOffset);
  ASSERT_GE(row, 0);
  const int o = m.Row(row).offset;
  const std::uint8_t old = m.Record()[std::size_t(o)];
  const std::uint8_t fresh = std::uint8_t(old > m.Row(row).arg1 ? old - 1 : old + 1);
  m.SaveEditBackup();
  m.MutableRecord()[std::size_t(o)] = fresh;
  m.OnCellChanged(row);
  ASSERT_EQ(m.Record()[std::size_t(o)], fresh);

  // Leaving the part sends it.
  Select(online);
  Settle();
  const QByteArray after = sim->Memory();
  std::vector<Allowed> allowed = HeaderStamps(1);
  allowed.push_back({1, 34, o, o});
  EXPECT_TRUE(OnlyAllowed(initial, after, allowed));
  {
    auto lock = sim->Locked();
    const k7sim::Block& part = *sim->Device().Find(1, 34);
    EXPECT_EQ(part[std::size_t(o)], fresh);
    EXPECT_EQ(part[std::size_t(wornOffset)], wornValue);
    const k7sim::Block& header = *sim->Device().Find(1, 32);
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(header.data()) + 206, 30),
              QByteArray(account->pw_name).left(30).leftJustified(30, ' '));
  }
  c->ClosePane();
}

// Send of the controller as it was read writes it back unchanged; a part of the pool dropped
// on an online part lands in that slot; a part copied and pasted on another lands in its slot.
// Each changes that slot (and the header stamps) and nothing else.
TEST_F(ContainerWrites, SendDropAndPasteChangeTheirSlotsOnly) {
  Open();
  if (HasFatalFailure()) return;
  CTreeOps& ops = c->Ops();

  // Send of the controller as the tree holds it.
  ASSERT_NE(ops.SendDevice(online), 0u);
  Settle();
  ASSERT_TRUE(QTest::qWaitFor([&] { return (online = ReadController(Tree(), port)) != TREE_NONE; }, 60000));
  EXPECT_GT(Writes(*sim), 0);
  EXPECT_TRUE(OnlyAllowed(initial, sim->Memory(), {}));

  // A pool copy of the controller; its part 1-3 dropped on the online part 2-1.
  const TreeHandle pool = c->Data().FindTopNode(kKindDevicePool);
  c->Drop(online, pool, true);
  const TreeHandle twin = ReadController(Tree(), pool);
  ASSERT_NE(twin, TREE_NONE);
  TreeHandle source = TREE_NONE, target = TREE_NONE;
  for (TreeHandle p : Parts(Tree(), twin))
    if (Slot(p) == std::make_pair(1, 3)) source = p;
  for (TreeHandle p : Parts(Tree(), online))
    if (Slot(p) == std::make_pair(2, 1)) target = p;
  ASSERT_NE(source, TREE_NONE);
  ASSERT_NE(target, TREE_NONE);
  const QByteArray beforeDrop = sim->Memory();
  ASSERT_EQ(c->DropAction(source, target, false), kDropReplace);
  c->Drop(source, target, false);
  Settle();
  PartItem landed;
  ASSERT_TRUE(c->Data().GetPartItem(target, &landed));
  // The slot's block, and its presence byte (kind and mode of the part that lands there).
  std::vector<Allowed> allowed = HeaderStamps(2);
  allowed.push_back({2, 33, 0, 255});
  allowed.push_back({2, 32, 97, 97});
  const QByteArray afterDrop = sim->Memory();
  EXPECT_TRUE(OnlyAllowed(beforeDrop, afterDrop, allowed));
  {
    auto lock = sim->Locked();
    EXPECT_EQ(std::memcmp(sim->Device().Find(2, 33)->data(), landed.Record().data(), 256), 0);
  }

  // Online part 0-1 copied and pasted on online part 3-2.
  TreeHandle copied = TREE_NONE, pasted = TREE_NONE;
  for (TreeHandle p : Parts(Tree(), online)) {
    if (Slot(p) == std::make_pair(0, 1)) copied = p;
    if (Slot(p) == std::make_pair(3, 2)) pasted = p;
  }
  ASSERT_NE(copied, TREE_NONE);
  ASSERT_NE(pasted, TREE_NONE);
  ASSERT_TRUE(c->Clipboard().Copy(copied));
  TreeHandle landedPaste = TREE_NONE;
  ASSERT_TRUE(c->Clipboard().Paste(pasted, &landedPaste));
  Settle();
  PartItem now;
  ASSERT_TRUE(c->Data().GetPartItem(landedPaste, &now));
  EXPECT_EQ(Slot(landedPaste), std::make_pair(3, 2));
  allowed = HeaderStamps(3);
  allowed.push_back({3, 34, 0, 255});
  allowed.push_back({3, 32, 98, 98});
  EXPECT_TRUE(OnlyAllowed(afterDrop, sim->Memory(), allowed));
  {
    auto lock = sim->Locked();
    EXPECT_EQ(std::memcmp(sim->Device().Find(3, 34)->data(), now.Record().data(), 256), 0);
    // The pasted part is the copied one up to its text lines (which name its new slot).
    EXPECT_EQ(std::memcmp(sim->Device().Find(3, 34)->data(), sim->Device().Find(0, 33)->data(), 176), 0);
  }
  c->ClosePane();
}
