// Results of the port channels applied to the tree without a window: failed and finished
// tasks by code, the backup archive of a device read, bounded alarm lists, measured seams,
// network-scan answers and the pages of a read in progress, with what each asks of the view.
#include "TreeTestSupport.h"

#include "core/ByteOrder.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/ComTask.h"
#include "devicetree/HostPortRecords.h"
#include "devicetree/TaskResults.h"
#include "devicetree/TreeOps.h"
#include "support/ControllerImages.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstring>

using k7test::MakeController;
using Kind = TreeAction::Kind;

namespace {

ComTask Finished(std::uint16_t code, TreeHandle node, bool ok, std::uint8_t result, std::size_t payload) {
  ComTask t;
  t.Code = code;
  t.Node = node;
  t.Ok = ok ? 1 : 0;
  t.Result = result;
  t.Payload = QByteArray(int(payload), '\0');
  return t;
}

ComTask DeviceRead(TreeHandle node, const k7test::ControllerImage& img, std::int16_t firmware = 320) {
  ComTask t = Finished(kTaskReadDevice, node, true, 0, DeviceImage::kSize);
  std::memcpy(t.Payload.data(), img.data(), img.size());
  t.Firmware = firmware;
  return t;
}

std::vector<Kind> Kinds(const TreeActions& actions) {
  std::vector<Kind> out;
  for (const TreeAction& a : actions) out.push_back(a.kind);
  return out;
}

const TreeAction* Find(const TreeActions& actions, Kind kind) {
  for (const TreeAction& a : actions)
    if (a.kind == kind) return &a;
  return nullptr;
}

// A pool controller "WELDER ONE" with five parts, and ports made on demand.
class TaskResults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree.BuildRoots());
    pool = tree.FindTopNode(kKindDevicePool);
    device = Insert(MakeController("WELDER ONE", 5), pool, kKindDevicePool, 0x38000000);
    ASSERT_NE(device, TREE_NONE);
  }
  TreeHandle Insert(const k7test::ControllerImage& img, TreeHandle parent, std::uint32_t kind, std::uint32_t bits) {
    return tree.InsertDeviceImage(k7test::View(img), parent, kind, bits, bits, 0, 0);
  }
  // A port of this PC below the root (no channel); `scanning` sets its scan bit.
  TreeHandle AddPort(unsigned com, std::uint8_t kind, bool scanning = false) {
    std::vector<std::uint8_t> record(PortRecord::kSize, 0);
    std::memset(record.data(), 0xFF, 4);
    record[6] = std::uint8_t(com);
    record[10] = kind;
    if (scanning) record[14] = 0x04;
    return tree.InsertNode(0x0004000E, record, tree.Tree().GetRootItem(), QStringLiteral("COM%1").arg(com), 2);
  }
  TreeHandle FirstWith(TreeHandle top, std::uint32_t flag) { return k7test::FirstWith(tree.Tree(), top, flag); }
  TreeActions Apply(const ComTask& task, TreeHandle selected = TREE_NONE) { return ApplyTaskResult(ops, task, selected); }
  std::uint32_t ListCount(TreeHandle node) const {
    const auto p = tree.Tree().PayloadView(node);
    return p.size() >= 34 ? GetU32(p.data() + 30) : 0;
  }

  k7test::ScopedK7Env env;
  TestTreeHost host;
  CK7DeviceTree tree{&host, DeviceTreePaths::InFolder(env.Root())};
  CTreeOps ops{tree, nullptr};
  TreeHandle pool = TREE_NONE, device = TREE_NONE;
};

}  // namespace

// A failure leaves the item no longer busy, online items incomplete again, and an image that
// says what happened; reads and writes are logged with their reason, other tasks are not.
TEST_F(TaskResults, FailuresMarkTheItemAndSayWhy) {
  const TreeHandle port = AddPort(5, 5);
  const TreeHandle online = Insert(MakeController("ONLINE", 2), port, kKindPorts, 0x10000000);
  const TreeHandle alarms = tree.FindListNode(online, TreeFlag::kAlarmNode);
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  struct Case {
    const char* what;
    std::uint16_t code;
    TreeHandle node;
    ComResult result;
    int image, overlay;
    bool incomplete;
    const char* log;  // the message's start, null: nothing logged
  } cases[] = {
      {"part read time-out", kTaskReadPart, part, ComResult::TimeOut, 11, 2, false, "0090 - <"},
      {"part write", kTaskWritePart, part, ComResult::BadChecksum, 11, 2, false, "0091 - <"},
      {"device write, no answer", kTaskWriteBlockTable, online, ComResult::NotPoweredOn, 63, 0, true, "0091 - <"},
      {"device write failed", kTaskWriteBlockTable, online, ComResult::WriteFailed, 49, 2, true, "0091 - <"},
      {"alarm read", kTaskReadAlarms, alarms, ComResult::ReadFailed, 66, 2, true, "0090 - <"},
      {"measuring", kTaskContinuousMeasure, alarms, ComResult::MeasuringInProgress, 4, 2, true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    tree.ChangeItemFlags(k.node, TreeFlag::kBusy, TreeFlag::kIncomplete);
    const QString path = tree.GetItemPath(k.node);
    const TreeActions actions = Apply(Finished(k.code, k.node, false, std::uint8_t(k.result), 3));
    ASSERT_TRUE(tree.Tree().IsValid(k.node));
    const std::uint32_t flags = tree.Tree().GetItemFlags(k.node);
    EXPECT_EQ(flags & TreeFlag::kBusy, 0u);
    EXPECT_EQ((flags & TreeFlag::kIncomplete) != 0, k.incomplete);
    EXPECT_EQ(tree.View(k.node).image, k.image);
    EXPECT_EQ(tree.View(k.node).overlay, k.overlay);
    ASSERT_EQ(Kinds(actions), std::vector<Kind>{Kind::Failed});
    EXPECT_EQ(actions[0].detail, path);
    if (!k.log) {
      EXPECT_TRUE(actions[0].text.isEmpty());
      continue;
    }
    EXPECT_EQ(actions[0].text, QLatin1String(k.log) + path + QLatin1String(k.code == kTaskReadPart || k.code == kTaskReadAlarms
                                                                               ? "> could not be read: "
                                                                               : "> could not be written: ") +
                                   ComResultText(unsigned(k.result)));
    EXPECT_EQ(actions[0].type, LogType::Err);
    EXPECT_EQ(actions[0].status, TreeAction::Status::Error);
  }
}

// An invalid part read removes that part only; a result for a node deleted meanwhile changes
// nothing; other failures keep the part. A failed device read takes the pages shown so far.
TEST_F(TaskResults, FailedReadsRemoveOnlyWhatIsNotThere) {
  const CTreeMgr& t = tree.Tree();
  const TreeHandle first = FirstWith(device, TreeFlag::kPart);
  const TreeHandle group = t.GetParentItem(first);
  const TreeHandle second = t.GetNextSiblingItem(first);
  const std::uint32_t before = t.GetChildCount(group);

  Apply(Finished(kTaskReadPart, first, false, std::uint8_t(ComResult::PartNotValid), 3));
  EXPECT_FALSE(t.IsValid(first));
  EXPECT_EQ(t.GetChildCount(group), before - 1);
  EXPECT_TRUE(Apply(Finished(kTaskReadPart, first, false, std::uint8_t(ComResult::PartNotValid), 3)).empty());
  EXPECT_EQ(t.GetChildCount(group), before - 1);
  Apply(Finished(kTaskReadPart, second, false, std::uint8_t(ComResult::TimeOut), 3));
  EXPECT_TRUE(t.IsValid(second));
  EXPECT_EQ(t.GetChildCount(group), before - 1);

  // A whole read without an image fails too: its pages go, the controller stays.
  const TreeHandle port = AddPort(6, 5);
  const TreeHandle online = Insert(MakeController("ONLINE", 3), port, kKindPorts, 0x10000000);
  ASSERT_NE(t.GetChildItem(online), TREE_NONE);
  const TreeActions actions = Apply(Finished(kTaskReadDevice, online, true, 0, 100));
  EXPECT_TRUE(t.IsValid(online));
  EXPECT_EQ(t.GetChildItem(online), TREE_NONE);
  ASSERT_NE(Find(actions, Kind::Failed), nullptr);
  EXPECT_TRUE(Find(actions, Kind::Failed)->text.endsWith(ComResultText(unsigned(ComResult::TimeOut))));
}

// A whole-controller write refused before its first block: the refused part of the controller
// that was sent is selected, the reason is logged and shown, and the port item is kept.
TEST_F(TaskResults, RefusedWriteShowsTheRefusedPart) {
  const TreeHandle port = AddPort(7, 5);
  const TreeHandle online = Insert(MakeController("ONLINE", 2), port, kKindPorts, 0x10000000);
  ComTask task = Finished(kTaskWriteDevice, online, false, std::uint8_t(ComResult::NoMaterialData), DeviceImage::kSize);
  task.SourceNode = device;
  task.Block[0] = 3;  // slot, page, bank of the refused part
  const TreeActions actions = Apply(task);
  const QString reason = ComResultText(unsigned(ComResult::NoMaterialData)) + QStringLiteral(" (G0P03)");
  EXPECT_EQ(WriteRefusalReason(task), reason);
  ASSERT_EQ(Kinds(actions), (std::vector<Kind>{Kind::Log, Kind::Select, Kind::Warn}));
  EXPECT_EQ(actions[0].text, QLatin1Char('<') + tree.GetItemPath(online) + QStringLiteral(">: ") + reason);
  EXPECT_EQ(actions[1].node, ops.FindPartNode(device, 0, 0, 3));
  EXPECT_NE(actions[1].node, TREE_NONE);
  EXPECT_EQ(actions[2].text, tree.GetItemPath(online) + QStringLiteral("\n\n") + reason);
  EXPECT_TRUE(tree.Tree().IsValid(online));
  EXPECT_TRUE(tree.Tree().GetItemFlags(online) & TreeFlag::kIncomplete);
}

// A device read rebuilds the controller in place of the old node. A pool controller gets the
// name check, an online one keeps kind and drag bit only; the selection follows. A backup read
// (marker and file name) writes the archive and says so; without either no file is written.
TEST_F(TaskResults, DeviceReadsReplaceTheItemAndWriteTheBackup) {
  const TreeHandle port = AddPort(5, 5);
  struct Case {
    const char* what;
    bool online, marker, named, selected;
    bool written;
    const char* log;
  } cases[] = {
      {"pool read", false, false, false, true, false, "0037 - Received K7 <"},
      {"backup", true, true, true, false, true, "0049 - Received K7p backup <"},
      {"marker without name", true, true, false, false, false, "0037 - Received K7 <"},
      {"name without marker", true, false, true, false, false, "0037 - Received K7 <"},
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const TreeHandle parent = k.online ? port : pool;
    const TreeHandle node = Insert(MakeController("READ ME", 1), parent, k.online ? kKindPorts : kKindDevicePool,
                                   k.online ? 0x10000000 : 0x38000000);
    ComTask task = DeviceRead(node, MakeController("READ ME", 3));
    if (k.marker) PutU32(task.PayloadAt(ComTask::kHeaderSize + DeviceImage::kBank8FlagOffset), 1);
    const QString file = env.Root() + QStringLiteral("/backup%1.k7b").arg(i++);
    if (k.named) task.Context = file;
    const TreeActions actions = Apply(task, k.selected ? node : TREE_NONE);
    EXPECT_FALSE(tree.Tree().IsValid(node));
    EXPECT_EQ(QFile::exists(file), k.written);
    const TreeAction* expand = Find(actions, Kind::Expand);
    ASSERT_NE(expand, nullptr);
    const TreeHandle fresh = expand->node;
    EXPECT_EQ(tree.Tree().GetParentItem(fresh), parent);
    EXPECT_EQ(tree.Tree().GetChildCount(FirstWith(fresh, TreeFlag::kGroup)), 3u);
    EXPECT_EQ(tree.Tree().GetItemFlags(fresh) & 0x3800000Fu, k.online ? 0x1000000Eu : 0x3800000Bu);
    EXPECT_EQ(Find(actions, Kind::ResolveName) != nullptr, !k.online);
    EXPECT_EQ(Find(actions, Kind::Select) ? Find(actions, Kind::Select)->node : TREE_NONE,
              k.selected ? fresh : TREE_NONE);
    const TreeAction& log = actions.back();
    EXPECT_EQ(log.kind, Kind::Log);
    EXPECT_TRUE(log.text.startsWith(QLatin1String(k.log))) << log.text.toStdString();
    EXPECT_EQ(log.text.contains(file), k.written);
    EXPECT_EQ(log.status, TreeAction::Status::Info);
    if (k.online) tree.DeleteItem(fresh);
  }
}

// Only a read from a controller without a firmware version looks for parts of the old
// software: a present part of the first four groups without the mark. A marked part, and an
// unmarked record in a slot marked empty, warn nothing.
TEST_F(TaskResults, OldSoftwarePartsWarn) {
  auto image = [](int group, int slot, bool present, std::uint8_t mark) {
    k7test::ControllerImage img = MakeController("OLD", 3);
    for (int j = 0; j < 3; ++j) img[DeviceImage::BlockOffset(0, 0, j + 1) + 175] = 0x81;
    if (present) img[DeviceImage::BlockOffset(0, unsigned(group), 0) + 97 + slot] = 0x80;
    img[DeviceImage::BlockOffset(0, unsigned(group), unsigned(slot) + 1) + 175] = mark;
    return img;
  };
  struct Case {
    const char* what;
    k7test::ControllerImage img;
    std::int16_t firmware;
    bool old, warns;
  } cases[] = {
      {"old part in group 0", image(0, 1, true, 0x01), 0, true, true},
      {"old part in group 3", image(3, 30, true, 0x01), 0, true, true},
      {"firmware known", image(0, 1, true, 0x01), 320, true, false},
      {"all marked", image(2, 5, true, 0x81), 0, false, false},
      {"absent part", image(3, 0, false, 0x01), 0, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(HasOldSoftwareParts(k7test::View(k.img)), k.old);
    const TreeHandle node = FirstWith(pool, TreeFlag::kDevice);
    const TreeActions actions = Apply(DeviceRead(node, k.img, k.firmware));
    EXPECT_EQ(Find(actions, Kind::OldSoftwareWarning) != nullptr, k.warns);
  }
}

// A part read stores the record read, is complete and draggable, logs with the part's number
// and asks for a reshow and the change marks; an unmarked record warns of the old software.
TEST_F(TaskResults, PartReadsStoreTheRecord) {
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  tree.ChangeItemFlags(part, TreeFlag::kIncomplete | TreeFlag::kBusy, TreeFlag::kDraggable);
  ComTask read = Finished(kTaskReadPart, part, true, 0, 3);
  read.Block[14] = 1;
  read.Block[175] = 0x01;
  std::memcpy(read.Block.data() + 176, "FROM THE K7         ", 20);
  const TreeActions actions = Apply(read);
  PartItem item;
  ASSERT_TRUE(tree.GetPartItem(part, &item, nullptr, nullptr, true));
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(item.Record().data()) + 176, 11), QByteArray("FROM THE K7"));
  EXPECT_EQ(tree.Tree().GetItemFlags(part) & (TreeFlag::kIncomplete | TreeFlag::kBusy | TreeFlag::kDraggable),
            TreeFlag::kDraggable);
  ASSERT_EQ(Kinds(actions),
            (std::vector<Kind>{Kind::OldSoftwareWarning, Kind::Log, Kind::ReshowIfSelected, Kind::MarkChanges}));
  EXPECT_TRUE(actions[1].text.startsWith(QStringLiteral("0034 - Received group 0, part 1 [")));
  EXPECT_TRUE(actions[1].text.endsWith(QStringLiteral("from K7 <\"WELDER ONE\">"))) << actions[1].text.toStdString();

  read.Block[175] = 0x81;
  read.Code = kTaskWritePart;
  EXPECT_EQ(Kinds(Apply(read)), (std::vector<Kind>{Kind::Log, Kind::MarkChanges}));
}

// An alarm read appends at most 64 entries, and never more than the block holds, whatever
// count the controller sent; a selected alarm item shows its list again either way.
TEST_F(TaskResults, AlarmReadCountIsBounded) {
  const TreeHandle alarms = tree.FindListNode(device, TreeFlag::kAlarmNode);
  ASSERT_NE(alarms, TREE_NONE);
  struct Case {
    std::uint32_t count;
    std::size_t payload;
    std::uint32_t added;
  } cases[] = {{3, 776, 3}, {200, 776, 64}, {0xFFFFFFFFu, 8 + 5 * 12, 5}, {0, 776, 0}};
  std::uint32_t total = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.count);
    ComTask task = Finished(kTaskReadAlarms, alarms, true, 0, k.payload);
    PutU32(task.PayloadAt(ComTaskField::kAlarmCount), k.count);
    const TreeActions actions = Apply(task);
    total += k.added;
    EXPECT_EQ(ListCount(alarms), total);
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back().kind, Kind::ShowAlarmsIfSelected);
    EXPECT_EQ(actions.size(), k.added ? 2u : 1u);
  }
}

// Firmware updates and data files leave the controller to be read again; an update also asks
// for the restart note. A block table written clears the busy mark and logs.
TEST_F(TaskResults, TransfersLeaveTheControllerToBeReadAgain) {
  const TreeHandle port = AddPort(7, 7);
  const TreeHandle online = Insert(MakeController("D7AR", 1), port, kKindPorts, 0x10000000);
  struct Case {
    std::uint16_t code;
    std::vector<Kind> actions;
    bool incomplete;
  } cases[] = {
      {kTaskFirmwareUpdate, {Kind::FirmwareRestartNote}, true},
      {kTaskSendK7pDataFile, {}, true},
      {kTaskWriteBlockTable, {Kind::Log}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    tree.ChangeItemFlags(online, TreeFlag::kBusy, TreeFlag::kIncomplete);
    EXPECT_EQ(Kinds(Apply(Finished(k.code, online, true, 0, 0))), k.actions);
    EXPECT_EQ((tree.Tree().GetItemFlags(online) & TreeFlag::kIncomplete) != 0, k.incomplete);
    EXPECT_EQ(tree.Tree().GetItemFlags(online) & TreeFlag::kBusy, 0u);
  }
}

// A measured seam is appended to the device of the measurement node; a count of 0 is read as
// one value, a block shorter than its count says is dropped.
TEST_F(TaskResults, MeasuredSeamsAreCheckedAgainstTheirCount) {
  const TreeHandle measures = tree.FindListNode(device, TreeFlag::kMeasureNode);
  ASSERT_NE(measures, TREE_NONE);
  auto seam = [](std::uint32_t count, int size) {
    QByteArray b(std::max(size, 270), '\0');
    PutU32(reinterpret_cast<std::uint8_t*>(b.data()) + 266, count);
    b[8] = 2;  // part
    b[9] = 1;  // group
    b.truncate(size);
    return b;
  };
  TreeActions actions;
  EXPECT_TRUE(ApplyMeasuredSeam(tree, measures, seam(0, 278), &actions));
  EXPECT_FALSE(ApplyMeasuredSeam(tree, measures, seam(5, 278), &actions));
  EXPECT_FALSE(ApplyMeasuredSeam(tree, measures, seam(0, 200), &actions));
  EXPECT_TRUE(ApplyMeasuredSeam(tree, measures, seam(5, 310), &actions));
  EXPECT_FALSE(ApplyMeasuredSeam(tree, 0xFFFFFFu, seam(0, 278), &actions));
  EXPECT_EQ(ListCount(measures), 2u);
  ASSERT_EQ(Kinds(actions), (std::vector<Kind>{Kind::ShowMeasuresIfSelected, Kind::Log, Kind::ShowMeasuresIfSelected,
                                               Kind::Log}));
  EXPECT_EQ(actions[3].text.toStdString(), "0039 - Received 5 measure values for <\"WELDER ONE\"> Group 1 Part 2");
}

// Network-scan results on a port: a station that answers gets a controller named from its
// identification block, the same answer again keeps it, a station that no longer answers
// loses it while the scan runs, and the end of the scan clears the port's scan bit. The scan
// mask follows the controllers found.
TEST_F(TaskResults, ScanResultsFollowTheStations) {
  CTreeMgr& t = tree.Tree();
  const TreeHandle port = AddPort(7, 3, true);
  auto job = [port](std::uint8_t station, std::uint8_t line, const char* name) {
    QByteArray j(int(kScanJobSize), '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(j.data());
    PutU32(p + 4, port);
    p[8] = 1;
    p[9] = station;
    p[10] = std::uint8_t(0x80 | line);
    if (name) k7test::PutText(p + 17 + 129, name, 30);
    PutU16(p + 273, 652);
    return j;
  };
  TreeActions actions;
  EXPECT_FALSE(ApplyScanResult(ops, kScanIdentified, job(3, 1, "NET WELDER").left(200), &actions));
  ASSERT_TRUE(ApplyScanResult(ops, kScanIdentified, job(3, 1, "NET WELDER"), &actions));
  const TreeHandle found = t.GetChildItem(port);
  ASSERT_NE(found, TREE_NONE);
  EXPECT_EQ(tree.Label(found), QStringLiteral("NET WELDER"));
  EXPECT_EQ(t.GetItemFlags(found) & (TreeFlag::kIncomplete | TreeFlag::kBusy), TreeFlag::kIncomplete);
  std::array<std::uint8_t, 3> address;
  ASSERT_TRUE(tree.GetDeviceAddress(found, &address));
  EXPECT_EQ(address[1], 3);
  EXPECT_EQ(address[2] & 1, 1);
  ASSERT_EQ(Kinds(actions), std::vector<Kind>{Kind::StoreScanMask});
  EXPECT_EQ(actions[0].node, port);
  EXPECT_EQ(actions[0].text.size(), 512);
  EXPECT_EQ(actions[0].text.indexOf('1'), 7);
  EXPECT_EQ(actions[0].text.count('1'), 1);

  ASSERT_TRUE(ApplyScanResult(ops, kScanIdentified, job(3, 1, "NET WELDER"), &actions));
  EXPECT_EQ(t.GetChildItem(port), found);
  EXPECT_EQ(t.GetChildCount(port), 1u);
  ASSERT_TRUE(ApplyScanResult(ops, kScanIdentified, job(4, 0, "SECOND"), &actions));
  EXPECT_EQ(t.GetChildCount(port), 2u);
  EXPECT_EQ(actions.back().text.count('1'), 2);

  ASSERT_TRUE(ApplyScanResult(ops, kScanNotFound, job(3, 1, nullptr), &actions));
  EXPECT_FALSE(t.IsValid(found));
  EXPECT_EQ(t.GetChildCount(port), 1u);
  EXPECT_EQ(actions.back().text.indexOf('1'), 8);

  actions.clear();
  ASSERT_TRUE(ApplyScanResult(ops, kScanOver, job(0, 0, nullptr), &actions));
  EXPECT_EQ(t.PayloadView(port)[14] & 0x04, 0);
  ASSERT_TRUE(ApplyScanResult(ops, kScanNotFound, job(4, 0, nullptr), &actions));  // no scan running: kept
  EXPECT_EQ(t.GetChildCount(port), 1u);
  EXPECT_TRUE(actions.empty());
}

// While a controller is read, its first page header names it and each page read shows as a
// busy group with the parts present; pages of a controller that is not being read, of an
// impossible program or group, or of the wrong size are not shown.
TEST_F(TaskResults, PagesOfAReadShowAsTheyComeIn) {
  const TreeHandle port = AddPort(5, 5);
  const TreeHandle reading = tree.InsertPortDevice(port, 0, 62, 0);
  tree.ChangeItemFlags(reading, TreeFlag::kBusy, 0);
  const k7test::ControllerImage img = MakeController("EARLY NAME", 4);
  const QByteArray page(reinterpret_cast<const char*>(img.data()) + DeviceImage::BlockOffset(0, 0, 0), 32 * 256);

  EXPECT_TRUE(ApplyDeviceHeader(ops, reading, page.left(256)));
  EXPECT_EQ(tree.Label(reading), QStringLiteral("EARLY NAME"));
  EXPECT_FALSE(ApplyDeviceHeader(ops, reading, page.left(256)));  // unchanged
  EXPECT_FALSE(ApplyDeviceHeader(ops, reading, page.left(100)));

  struct Case {
    const char* what;
    TreeHandle node;
    int program, group;
    int size;
    bool shown;
  } cases[] = {
      {"first page", reading, 0, 0, 32 * 256, true},
      {"program 16", reading, 16, 0, 32 * 256, false},
      {"group 4", reading, 0, 4, 32 * 256, false},
      {"short", reading, 0, 1, 31 * 256, false},
      {"not being read", device, 0, 1, 32 * 256, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::uint32_t before = tree.Tree().GetChildCount(k.node);
    const TreeHandle g = ApplyDevicePage(ops, k.node, k.program, k.group, page.left(k.size));
    EXPECT_EQ(g != TREE_NONE, k.shown);
    EXPECT_EQ(tree.Tree().GetChildCount(k.node), before + (k.shown ? 1 : 0));
    if (!k.shown) continue;
    EXPECT_EQ(tree.Tree().GetChildCount(g), 4u);
    EXPECT_TRUE(tree.Tree().GetItemFlags(g) & TreeFlag::kBusy);
    EXPECT_TRUE(tree.Tree().GetItemFlags(tree.Tree().GetChildItem(g)) & TreeFlag::kBusy);
  }
  // During a walk the page waits for the whole controller.
  TreeBusyGuard walk(ops);
  EXPECT_EQ(ApplyDevicePage(ops, reading, 0, 2, page), TREE_NONE);
}
