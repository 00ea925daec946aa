// Item editing against a real server in this process with a simulated controller on a socat
// pty as COM5: a pool part that was edited and dropped on its online twin arrives in the
// controller's memory byte for byte; a pool part dropped on another online part lands in that
// part's slot and nowhere else; a new controller sent to the port writes its header records; a
// controller replacing the port's own through the duplicate-name question is sent, asked once.
#include "ServerRig.h"

#include "core/CK7ToolApp.h"
#include "core/K7MessageBox.h"
#include "core/K7SmallDialogs.h"
#include "devicecomm/ComReport.h"
#include "devicecomm/DeviceImage.h"
#include "devicetree/TreeClipboard.h"
#include "devicetree/TreeOps.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "server/K7ToolClient.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/DeviceTreeModel.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using k7test::ReadController;
using k7test::ServerInProcess;

std::vector<TreeHandle> Parts(const CTreeMgr& t, TreeHandle device) {
  std::vector<TreeHandle> out;
  for (TreeHandle h = t.GetNextItem(TREE_NONE, device); h != TREE_NONE; h = t.GetNextItem(h, device))
    if (t.GetItemFlags(h) & TreeFlag::kPart) out.push_back(h);
  return out;
}

int AnswerYes(const QString&, unsigned) { return kIdYes; }

// The simulator's parts are byte patterns without material data, which the channel refuses to
// write (result 17). A MIG part in the current form with material data and a gas name goes out
// unchanged.
void MakeWritable(PartItem& item) {
  auto r = item.Record();
  r[14] = 1;
  r[175] = 0xC0;
  r[159] = 0x8A;
  std::memcpy(r.data() + 128, "CO2     ", 8);
}

}  // namespace

TEST(ContainerTreeOpsEndToEnd, EditedPartDroppedPartAndNewControllerReachTheController) {
  K7_REQUIRE_TOOL("socat");
  k7test::ScopedK7Env env;
  ServerInProcess local(0x0100007F);
  ASSERT_TRUE(local.net->IsListening());
  CreateGlobalClient();
  SetMessageBoxHandler(AnswerYes);

  k7sim::CPtyPair pair;
  QString why;
  ASSERT_TRUE(pair.Start(&why)) << why.toStdString();
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  auto simBlock = [&](int bank, int type) {
    auto lock = sim.Locked();
    const auto* b = sim.Device().Find(bank, type);
    return b ? QByteArray(reinterpret_cast<const char*>(b->data()), 256) : QByteArray();
  };

  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c.resize(900, 600);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    CTreeOps& ops = c.Ops();
    const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
    ASSERT_NE(host, TREE_NONE);
    TreeHandle port = TREE_NONE, online = TREE_NONE;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c.Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (online = ReadController(t, port)) != TREE_NONE; }, 120000));

    // The controller's twin in the pool.
    const TreeHandle pool = c.Data().FindTopNode(kKindDevicePool);
    ASSERT_EQ(c.DropAction(online, pool, true), kDropCopy);
    c.Drop(online, pool, true);
    const TreeHandle twin = ReadController(t, pool);
    ASSERT_NE(twin, TREE_NONE);
    const std::vector<TreeHandle> poolParts = Parts(t, twin);
    ASSERT_GE(poolParts.size(), 2u);

    // 1. A pool part edited, then dropped on its online twin: the controller holds the record.
    const TreeHandle edited = poolParts[0];
    PartItem item;
    ASSERT_TRUE(c.Data().GetPartItem(edited, &item));
    MakeWritable(item);
    std::memcpy(item.Record().data() + 176, "EDITED IN THE POOL  ", 20);
    item.Record()[120] ^= 0x55;
    ASSERT_TRUE(ops.UpdatePartItem(edited, item, t.GetItemFlags(edited)));
    const TreeHandle counterpart = ops.FindCounterpart(edited);
    ASSERT_NE(counterpart, TREE_NONE);
    unsigned p = 0, g = 0, b = 0;
    ASSERT_TRUE(c.Data().GetPartPosition(counterpart, &p, &g, &b));
    ASSERT_EQ(c.DropAction(edited, counterpart, false), kDropReplace);
    c.Drop(edited, counterpart, false);
    // A replacing drop names the part for its slot (the description lines from byte 196 on);
    // everything before them is the edited record, and the whole record goes to the controller.
    PartItem replaced;
    ASSERT_TRUE(c.Data().GetPartItem(counterpart, &replaced));
    EXPECT_EQ(std::memcmp(replaced.Record().data(), item.Record().data(), 196), 0);
    const QByteArray expected(reinterpret_cast<const char*>(replaced.Record().data()), 256);
    EXPECT_TRUE(QTest::qWaitFor([&] { return simBlock(int(g), 32 + int(p)) == expected; }, 60000))
        << "slot " << g << "/" << p;

    // 2. Another pool part dropped on a different online part lands in that part's slot only.
    const TreeHandle source = poolParts[1];
    PartItem moved;
    ASSERT_TRUE(c.Data().GetPartItem(source, &moved));
    unsigned sp = 0, sg = 0, sb = 0;
    ASSERT_TRUE(c.Data().GetPartPosition(source, &sp, &sg, &sb));
    const QByteArray sourceSlotBefore = simBlock(int(sg), 32 + int(sp));
    MakeWritable(moved);
    ASSERT_TRUE(ops.UpdatePartItem(source, moved, t.GetItemFlags(source)));
    TreeHandle target = TREE_NONE;
    unsigned tp = 0, tg = 0, tb = 0;
    // A slot other than the source's own and the edited part's.
    for (TreeHandle h : Parts(t, online)) {
      if (!c.Data().GetPartPosition(h, &tp, &tg, &tb)) continue;
      if ((tb == sb && tg == sg && tp == sp) || (tb == b && tg == g && tp == p)) continue;
      target = h;
      break;
    }
    ASSERT_NE(target, TREE_NONE);
    ASSERT_EQ(c.DropAction(source, target, false), kDropReplace);
    c.Drop(source, target, false);
    PartItem landed;
    ASSERT_TRUE(c.Data().GetPartItem(target, &landed));
    EXPECT_EQ(std::memcmp(landed.Record().data(), moved.Record().data(), 196), 0);
    const QByteArray movedBytes(reinterpret_cast<const char*>(landed.Record().data()), 256);
    EXPECT_TRUE(QTest::qWaitFor([&] { return simBlock(int(tg), 32 + int(tp)) == movedBytes; }, 60000))
        << "slot " << tg << "/" << tp;
    EXPECT_EQ(simBlock(int(sg), 32 + int(sp)), sourceSlotBefore);
    EXPECT_EQ(simBlock(int(g), 32 + int(p)), expected);

    // 3. A new controller with one part, sent to the port: its headers reach the controller.
    const TreeHandle fresh = ops.NewDevice(pool, false);
    ASSERT_NE(fresh, TREE_NONE);
    ASSERT_TRUE(c.Clipboard().Copy(edited));
    ASSERT_TRUE(c.Clipboard().Paste(t.GetChildItem(fresh)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (online = ReadController(t, port)) != TREE_NONE; }, 60000));
    TreeHandle written = TREE_NONE;
    ASSERT_NE(ops.SendDeviceToPort(online, fresh, &written), 0u);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          const QByteArray header = simBlock(0, 32);
          return header.mid(129, 7) == QByteArray("unknown");
        },
        120000));

    // 4. A controller that lands beside the port's own under its name, answered with Replace:
    // it is written over the port's controller and the question is not asked again about the
    // node that went with the send.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (online = ReadController(t, port)) != TREE_NONE; }, 60000));
    std::vector<std::uint8_t> image(DeviceImage::kSize);
    const std::span<std::uint8_t, DeviceImage::kSize> view(image.data(), DeviceImage::kSize);
    // The new controller of case 3 (its one part is writable), under another name.
    ASSERT_TRUE(c.BuildDeviceImage(fresh, view));
    std::memcpy(image.data() + DeviceImage::BlockOffset(0, 0, 0) + 129, "REPLACED THROUGH THE PORT     ", 30);
    const TreeHandle dup = c.Data().InsertDeviceImage(view, port, kKindPorts, 0x38000000, 0x38000000, 0, 0);
    ASSERT_NE(dup, TREE_NONE);
    c.Data().SetLabel(dup, c.Data().Label(online));
    int asked = 0;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      if (auto* ask = qobject_cast<CAskRenDlg*>(QApplication::activeModalWidget())) {
        ++asked;
        ask->done(CAskRenDlg::kReplace);
      }
    });
    answer.start(20);
    EXPECT_EQ(c.ResolveDuplicateName(dup), 0);
    answer.stop();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(t.IsValid(dup));
    EXPECT_TRUE(QTest::qWaitFor([&] { return simBlock(0, 32).mid(129, 26) == "REPLACED THROUGH THE PORT "; }, 120000))
        << simBlock(0, 32).mid(129, 30).toStdString();
    c.ClosePane();
  }
  SetMessageBoxHandler(nullptr);
  sim.Stop();
  DestroyGlobalClient();
}
