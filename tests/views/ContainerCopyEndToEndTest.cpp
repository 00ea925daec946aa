// Faithful copies and restores against a real server in this process with a simulated
// 16-program controller on a socat pty as COM5, each judged by the controller's whole memory
// before and after: a backup taken from the tree and restored to the same controller leaves it
// as it was; a restore the channel refuses changes nothing, says why in a dialog and in the
// Activity Protocol, and the controller is read again; the controller copied into the K7 pool
// (drag, or Copy and Paste) and sent back the same way leaves it byte for byte as it was.
#include "ServerRig.h"

#include "core/CK7ToolApp.h"
#include "core/K7AppLog.h"
#include "core/K7Commands.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/DeviceImage.h"
#include "devicecomm/DeviceSummary.h"
#include "devicetree/TreeClipboard.h"
#include "devicetree/TreeOps.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "server/K7ToolClient.h"
#include "support/SimWritableParts.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CK7TreeCtrl.h"
#include "views/CSchweissView.h"
#include "views/ContainerFileCommands.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <sstream>

namespace {

using k7test::ReadController;
using k7test::ServerInProcess;

// The controller's memory: every block of its banks, by bank and block type.
using SimMemory = std::map<std::pair<int, int>, k7sim::Block>;

SimMemory MemoryOf(k7sim::CK7Simulator& sim) {
  auto lock = sim.Locked();
  SimMemory m;
  for (int bank = 0; bank < 128; ++bank)
    for (int type = 32; type < 64; ++type)
      if (const k7sim::Block* b = sim.Device().Find(bank, type)) m[{bank, type}] = *b;
  return m;
}

// "" when equal, else the blocks that differ with their first differing byte.
std::string Differences(const SimMemory& before, const SimMemory& after) {
  std::ostringstream out;
  int n = 0;
  for (const auto& [key, block] : before) {
    const auto it = after.find(key);
    if (it == after.end() || it->second == block) continue;
    if (n++ >= 12) continue;
    out << "bank " << key.first << " type " << key.second << ":";
    int shown = 0;
    for (int at = 0; at < 256; ++at)
      if (block[at] != it->second[at] && shown++ < 8)
        out << " " << at << ": " << int(block[at]) << "->" << int(it->second[at]);
    out << (shown > 8 ? " ...\n" : "\n");
  }
  if (n > 12) out << "... " << n << " blocks in all\n";
  return out.str();
}

// Message boxes: what they said; questions are answered Yes.
QStringList g_boxes;
int RecordBox(const QString& text, unsigned style) {
  g_boxes << text;
  return (style & 0xF) == kMbYesNo || (style & 0xF) == kMbYesNoCancel ? kIdYes : kIdOk;
}

// Log lines written since `from`.
QStringList LogSince(std::uint32_t from) {
  QStringList lines;
  if (!K7AppLog().SeekLine(from)) return lines;
  QString line;
  while (K7AppLog().ReadLine(line)) lines << line;
  return lines;
}

// The simulator's headers are byte patterns in places that a device read puts right (the
// masks of unused slots, the current-form mark, the reserved bytes and the version texts of
// program 0): a controller holds them in that form already, so a read changes nothing there.
void MakeHeadersPlain(k7sim::CK7Simulator& sim) {
  auto lock = sim.Locked();
  for (int e = 0; e < 16; ++e) {
    k7sim::Block& h0 = *sim.Device().Find(k7sim::CK7SimDevice::ProgramBank(e, 0), 32);
    std::fill(h0.begin() + 159, h0.begin() + 175, std::uint8_t(0));
    for (int g = 0; g < 4; ++g) (*sim.Device().Find(k7sim::CK7SimDevice::ProgramBank(e, g), 32))[175] |= 0x80;
    if (e != 0) continue;
    std::fill(h0.begin() + 88, h0.begin() + 96, std::uint8_t(0));
    k7sim::Block& h1 = *sim.Device().Find(k7sim::CK7SimDevice::ProgramBank(0, 1), 32);
    for (int at : {236, 246}) {
      std::fill(h1.begin() + at, h1.begin() + at + 10, std::uint8_t(0));
      std::memcpy(h1.data() + at, "2.1.0.0", 7);  // a current version: no old parts to adjust
    }
  }
}

class ContainerCopyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    K7_REQUIRE_TOOL("socat");
    g_boxes.clear();
    SetMessageBoxHandler(&RecordBox);
    local = std::make_unique<ServerInProcess>(0x0100007F);
    ASSERT_TRUE(local->net->IsListening());
    CreateGlobalClient();
    ASSERT_TRUE(K7AppLog().Open(env.Root() + QStringLiteral("/K7Tool.Log")));
    QString why;
    ASSERT_TRUE(pair.Start(&why)) << why.toStdString();
    k7sim::CK7SimConfig config = k7test::Kind5Controller();
    config.programs = 16;
    sim = std::make_unique<k7sim::CK7Simulator>(config);
  }
  void TearDown() override {
    CContainerFileCommands::SetFileDialogHook(nullptr);
    if (c) c->ClosePane();
    c.reset();
    K7AppLog().Close();
    SetMessageBoxHandler(nullptr);
    if (sim) sim->Stop();
    DestroyGlobalClient();
  }

  // Starts the simulator and the tree window; waits until the controller is read.
  void Open() {
    ASSERT_TRUE(k7test::StartOnCom(*sim, pair));
    ASSERT_NO_FATAL_FAILURE(OpenWindow());
    EXPECT_EQ(Writes(), 0u) << "nothing was asked to be written yet";
  }
  // The tree window (again, after a restart): it reads the pool and the controller.
  void OpenWindow() {
    c = std::make_unique<CK7Container>(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c->resize(900, 600);
    c->show();
    // The pool is shown, not the controller: these tests look at copies and restores, not at
    // what the editor does with a controller it shows.
    Select(c->Data().FindTopNode(kKindDevicePool));
    const TreeHandle host = c->Hosts().FindHostNode(0xFFFFFFFFu, 0);
    ASSERT_NE(host, TREE_NONE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c->Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
    ASSERT_NE(WaitForOnline(), TREE_NONE);
  }
  // Waits for a log line holding `text` after line `from`.
  bool WaitForLog(std::uint32_t from, const QString& text) {
    return QTest::qWaitFor([&] { return LogSince(from).join('\n').contains(text); }, 180000);
  }
  std::uint32_t Writes() {
    auto lock = sim->Locked();
    return std::uint32_t(sim->Device().writes);
  }
  // Parts of two controllers, slot by slot: "" when every used slot holds the same record.
  std::string PartDifferences(TreeHandle a, TreeHandle b) {
    std::ostringstream out;
    for (unsigned blk = 0; blk < 16; ++blk)
      for (unsigned g = 0; g < 4; ++g)
        for (unsigned p = 1; p <= 31; ++p) {
          PartItem x, y;
          const bool hasX = c->Ops().FindPartNode(a, blk, g, p, &x) != TREE_NONE;
          const bool hasY = c->Ops().FindPartNode(b, blk, g, p, &y) != TREE_NONE;
          if (hasX != hasY || (hasX && std::memcmp(x.Record().data(), y.Record().data(), 256) != 0))
            out << "block " << blk << " group " << g << " part " << p << (hasX == hasY ? " differs\n" : " missing\n");
        }
    return out.str();
  }
  TreeHandle WaitForOnline() {
    TreeHandle online = TREE_NONE;
    (void)QTest::qWaitFor([&] { return (online = ReadController(c->Data().Tree(), port)) != TREE_NONE; }, 180000);
    return online;
  }
  void Select(TreeHandle node) {
    c->Tree()->SelectNode(node);
    c->Tree()->ReportSelection();
  }
  // Runs a file command on `node` (selected, not shown in the editor) with its file dialog
  // answered by `file`.
  void RunFileCommand(int id, TreeHandle node, const QString& file) {
    c->Tree()->SelectNode(node);
    CContainerFileCommands::SetFileDialogHook([file](QFileDialog&) { return QStringList{file}; });
    K7Commands().Execute(id);
    CContainerFileCommands::SetFileDialogHook(nullptr);
    Select(c->Data().FindTopNode(kKindDevicePool));
  }

  k7test::ScopedK7Env env;
  std::unique_ptr<ServerInProcess> local;
  k7sim::CPtyPair pair;
  std::unique_ptr<k7sim::CK7Simulator> sim;
  std::unique_ptr<CK7Container> c;
  TreeHandle port = TREE_NONE;
};

}  // namespace

TEST_F(ContainerCopyEndToEnd, BackupRestoredToItsControllerLeavesItAsItWas) {
  k7test::MakePartsWritable(*sim);
  MakeHeadersPlain(*sim);
  ASSERT_NO_FATAL_FAILURE(Open());
  const QString file = env.Root() + QStringLiteral("/line7.k7b");
  RunFileCommand(kCmdBackup, ReadController(c->Data().Tree(), port), file);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(file); }, 180000));
  TreeHandle online = WaitForOnline();
  ASSERT_NE(online, TREE_NONE);
  EXPECT_EQ(Writes(), 0u) << "a backup only reads";
  const SimMemory before = MemoryOf(*sim);
  const int writesBefore = [&] { auto l = sim->Locked(); return sim->Device().writes; }();

  const std::uint32_t lines = K7AppLog().GetLineCount();
  RunFileCommand(kCmdRestore, online, file);
  ASSERT_TRUE(QTest::qWaitFor([&] { return LogSince(lines).join('\n').contains(QLatin1String("0050 - ")); }, 180000))
      << LogSince(lines).join('\n').toStdString();
  online = WaitForOnline();
  ASSERT_NE(online, TREE_NONE);
  EXPECT_TRUE(g_boxes.isEmpty()) << g_boxes.join('\n').toStdString();
  EXPECT_GT([&] { auto l = sim->Locked(); return sim->Device().writes; }(), writesBefore);
  EXPECT_EQ(Differences(before, MemoryOf(*sim)), "");
}

TEST_F(ContainerCopyEndToEnd, RefusedRestoreSaysWhyChangesNothingAndReadsTheControllerAgain) {
  k7test::MakePartsWritable(*sim);
  {
    // A softWELD part (kind 8) in program 1, group 0, slot 1, on firmware 624: the controller's
    // check refuses it (it needs 652), and with it the whole restore.
    auto lock = sim->Locked();
    sim->Device().Status()[k7sim::kStatusFirmware] = 124;
    const int bank = k7sim::CK7SimDevice::ProgramBank(1, 0);
    k7sim::Block& header = *sim->Device().Find(bank, 32);
    ASSERT_TRUE(header[97] & 0x80);
    k7sim::Block& part = *sim->Device().Find(bank, 33);
    part[14] = 8;
    header[97] = std::uint8_t(0x80 | (part[15] & 7) << 4 | 8);
  }
  MakeHeadersPlain(*sim);
  ASSERT_NO_FATAL_FAILURE(Open());
  const QString file = env.Root() + QStringLiteral("/softweld.k7b");
  RunFileCommand(kCmdBackup, ReadController(c->Data().Tree(), port), file);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(file); }, 180000));
  TreeHandle online = WaitForOnline();
  ASSERT_NE(online, TREE_NONE);
  const SimMemory before = MemoryOf(*sim);
  const std::uint32_t writes = Writes();

  const std::uint32_t lines = K7AppLog().GetLineCount();
  RunFileCommand(kCmdRestore, online, file);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !g_boxes.isEmpty(); }, 180000));
  const QString reason = ComResultText(unsigned(ComResult::FirmwareTooOld));
  EXPECT_TRUE(g_boxes.last().contains(reason + QStringLiteral(" (G4P01)"))) << g_boxes.last().toStdString();
  const QStringList log = LogSince(lines);
  EXPECT_EQ(log.filter(QStringLiteral("ERR")).filter(reason).size(), 1) << log.join('\n').toStdString();
  // The controller is read again and usable: groups with their parts.
  online = WaitForOnline();
  ASSERT_NE(online, TREE_NONE);
  EXPECT_TRUE(c->Data().Tree().GetItemFlags(online) & TreeFlag::kDraggable);
  EXPECT_NE(c->Ops().FindPartNode(online, 1, 0, 1), TREE_NONE);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(Differences(before, MemoryOf(*sim)), "");
}

TEST_F(ContainerCopyEndToEnd, ControllerToPoolAndBackIsByteEqualByDragAndByClipboard) {
  k7test::MakePartsWritable(*sim);
  MakeHeadersPlain(*sim);
  ASSERT_NO_FATAL_FAILURE(Open());
  const CTreeMgr& t = c->Data().Tree();
  const TreeHandle pool = c->Data().FindTopNode(kKindDevicePool);
  const SimMemory before = MemoryOf(*sim);
  TreeHandle online = ReadController(t, port);
  std::array<std::uint8_t, DeviceSummary::kSize> onlineSummary;
  ASSERT_TRUE(c->Data().GetDeviceSummary(online, onlineSummary, nullptr, nullptr, true));
  // The copy's summary equals the controller's but for the change masks and the firmware code:
  // a pool controller has firmware byte 100 (code 600), as its file keeps no status block.
  auto sameSummary = [&](TreeHandle copy) {
    std::array<std::uint8_t, DeviceSummary::kSize> s;
    if (!c->Data().GetDeviceSummary(copy, s, nullptr, nullptr, true)) return std::string("no summary");
    std::ostringstream out;
    for (std::size_t i = 4; i < DeviceSummary::kSize; ++i) {
      if ((i >= 260 && i < 516) || i == DeviceSummary::kFirmwareCodeOffset || i == DeviceSummary::kFirmwareCodeOffset + 1)
        continue;
      if (s[i] != onlineSummary[i]) out << "summary byte " << i << ": " << int(onlineSummary[i]) << " -> " << int(s[i]) << "\n";
    }
    return out.str();
  };

  for (const bool clipboard : {true, false}) {
    SCOPED_TRACE(clipboard ? "copy and paste" : "drag and drop");
    // Into the pool.
    TreeHandle twin = TREE_NONE;
    if (clipboard) {
      ASSERT_TRUE(c->Clipboard().Copy(online));
      ASSERT_TRUE(c->Clipboard().Paste(pool, &twin));
    } else {
      ASSERT_EQ(c->DropAction(online, pool, false), kDropCopy);
      c->Drop(online, pool, false);
      twin = ReadController(t, pool);
    }
    ASSERT_NE(twin, TREE_NONE);
    EXPECT_EQ(PartDifferences(online, twin), "");
    EXPECT_EQ(sameSummary(twin), "");
    // Back onto the controller.
    const std::uint32_t lines = K7AppLog().GetLineCount();
    const std::uint32_t writes = Writes();
    if (clipboard) {
      ASSERT_TRUE(c->Clipboard().Copy(twin));
      ASSERT_TRUE(c->Clipboard().Paste(online));
    } else {
      ASSERT_EQ(c->DropAction(twin, online, false), kDropReplace);
      c->Drop(twin, online, false);
    }
    ASSERT_TRUE(WaitForLog(lines, QStringLiteral("0040 - "))) << LogSince(lines).join('\n').toStdString();
    online = WaitForOnline();
    ASSERT_NE(online, TREE_NONE);
    EXPECT_GT(Writes(), writes);
    EXPECT_EQ(Differences(before, MemoryOf(*sim)), "");
    EXPECT_EQ(PartDifferences(online, twin), "");
    c->DeleteItem(twin);
  }
}

// The pool copy is kept in K7Pool.Bin: after a restart it still equals the controller, so the
// controller shown in the editor has no cell framed as differing from it, and sent back it
// leaves the controller byte for byte as it was.
TEST_F(ContainerCopyEndToEnd, PoolCopyEqualsTheControllerAfterARestart) {
  k7test::MakePartsWritable(*sim);
  MakeHeadersPlain(*sim);
  {
    auto lock = sim->Locked();
    const k7sim::Block* ext = sim->Device().Find(8, 32);
    ASSERT_TRUE(ext && ((*ext)[0] || (*ext)[5] || (*ext)[10])) << "the controller's extended settings are not all zero";
  }
  ASSERT_NO_FATAL_FAILURE(Open());
  const SimMemory before = MemoryOf(*sim);

  for (const bool clipboard : {true, false}) {
    SCOPED_TRACE(clipboard ? "copy and paste" : "drag and drop");
    TreeHandle online = ReadController(c->Data().Tree(), port);
    const TreeHandle pool = c->Data().FindTopNode(kKindDevicePool);
    if (clipboard) {
      ASSERT_TRUE(c->Clipboard().Copy(online));
      ASSERT_TRUE(c->Clipboard().Paste(pool));
    } else {
      c->Drop(online, pool, false);
    }
    std::array<std::uint8_t, DeviceSummary::kSize> copied;
    ASSERT_TRUE(c->Data().GetDeviceSummary(ReadController(c->Data().Tree(), pool), copied, nullptr, nullptr, true));

    // Restart: the pool is saved as the window closes and read by the next one.
    c->ClosePane();
    c.reset();
    ASSERT_NO_FATAL_FAILURE(OpenWindow());
    online = ReadController(c->Data().Tree(), port);
    const TreeHandle twin = ReadController(c->Data().Tree(), c->Data().FindTopNode(kKindDevicePool));
    ASSERT_NE(twin, TREE_NONE);
    std::array<std::uint8_t, DeviceSummary::kSize> reloaded;
    ASSERT_TRUE(c->Data().GetDeviceSummary(twin, reloaded, nullptr, nullptr, true));
    for (std::size_t i = 4; i < DeviceSummary::kSize; ++i)
      EXPECT_EQ(int(reloaded[i]), int(copied[i])) << "summary byte " << i << " after the restart";
    EXPECT_EQ(PartDifferences(online, twin), "");

    // No red frames on the controller shown beside its pool copy.
    Select(online);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->ShownNode() == online && c->EditorView(); }, 30000));
    SchweissDaten& shown = c->EditorView()->Model();
    ASSERT_EQ(shown.Kind(), 248);
    ASSERT_TRUE(shown.HasOriginal());
    QStringList framed;
    for (int row = 0; row < shown.RowCount(); ++row)
      if (shown.GetCellFlags(row) & kCellDiffersReference)
        framed << QStringLiteral("%1 (byte %2)").arg(shown.FormatValue(row)).arg(shown.Row(row).offset);
    EXPECT_TRUE(framed.isEmpty()) << framed.join(", ").toStdString();
    Select(c->Data().FindTopNode(kKindDevicePool));

    // Back onto the controller.
    const std::uint32_t lines = K7AppLog().GetLineCount();
    if (clipboard) {
      ASSERT_TRUE(c->Clipboard().Copy(twin));
      ASSERT_TRUE(c->Clipboard().Paste(online));
    } else {
      c->Drop(twin, online, false);
    }
    ASSERT_TRUE(WaitForLog(lines, QStringLiteral("0040 - "))) << LogSince(lines).join('\n').toStdString();
    ASSERT_NE(WaitForOnline(), TREE_NONE);
    EXPECT_EQ(Differences(before, MemoryOf(*sim)), "");
    c->DeleteItem(twin);
  }
}
