// Item editing: the copy-flag, drop, question and name rules; stored edits with their change
// marks against the counterpart; writes to a port through a real channel (its port a fake
// held at a gate, so the queued tasks can be looked at); new controllers; deletion while the
// tree is busy; the clipboard; the file digest and the process runner.
#include "TreeTestSupport.h"

#include "core/ByteOrder.h"
#include "core/CFileObject.h"
#include "core/K7CommandIds.h"
#include "core/K7Draw.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/FakeComPort.h"
#include "devicecomm/ParamImage.h"
#include "devicetree/TreeClipboard.h"
#include "devicetree/TreeImport.h"
#include "devicetree/TreeUtilities.h"
#include "partdata/PartClipboard.h"
#include "partdata/SchweissDaten.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QEventLoop>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// ---- Rules ------------------------------------------------------------------------------------

TEST(TreeRules, CopyFlags) {
  struct Case {
    std::uint32_t source, target, expected;
  };
  const Case cases[] = {
      {0x3800100B, 0xC000020A, 0x3800100A},  // pool part into the part pool: editable copy
      {0x3800100B, 0xC0000001, 0x18001001},  // into the recycle bin: deletable, draggable, not editable
      {0x3880100A, 0xC0000001, 0x18001001},  // preset bit cleared on the way
      {0x3800100B, 0x0200400E, 0x3800100E},  // onto a port: kind only
      {0x3800020A, 0xC000800B, 0x3800020B},  // a part folder is no device-pool type
      {0x1080400B, 0xC000800B, 0x3800400B},  // a preset controller becomes an editable one
      {0x0000800B, 0xC000020A, 0x0000800A},  // a controller folder is no part-pool type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QString::number(c.source, 16).toStdString() + " -> " + QString::number(c.target, 16).toStdString());
    EXPECT_EQ(DeriveCopyFlags(c.source, c.target), c.expected);
  }
}

TEST(TreeRules, DropActions) {
  struct Case {
    std::uint32_t source, target, children;
    int expected;
  };
  const Case cases[] = {
      {0x3800100B, 0xC0000001, 0, TreeDrop::kMove},     // deletable onto the recycle bin
      {0x18001001, 0xC0000001, 0, TreeDrop::kRefused},  // already in the recycle bin
      {0x3000100B, 0xC0000001, 0, TreeDrop::kRefused},  // not deletable
      {0x3800100B, 0, 0, TreeDrop::kRefused},           // target without flags
      {0x3800100A, 0x1080100A, 0, TreeDrop::kRefused},  // preset target
      {0x3800100B, 0xC000020A, 0, TreeDrop::kCopy},     // part into the part pool
      {0x18001001, 0xC000020A, 0, TreeDrop::kMove},     // out of the recycle bin
      {0x3800400E, 0xC000800B, 0, TreeDrop::kCopy},     // port controller into the device pool
      {0x3800100A, 0x0000200B, 30, TreeDrop::kCopy},    // part into a group with room
      {0x3800100A, 0x0000200B, 31, TreeDrop::kRefused}, // full group
      {0x3800100A, 0x3800100E, 0, TreeDrop::kReplace},  // part onto an online part
      {0x3800400B, 0x0200400E, 0, TreeDrop::kReplace},  // controller onto an online controller
      {0x38020003, 0x3800100E, 0, TreeDrop::kApply},    // gas onto an online part
      {0x38020003, 0x3900100E, 0, TreeDrop::kRefused},  // ... unless it is busy or incomplete
      {0x3800100A, 0x3900100E, 0, TreeDrop::kReplace},  // replace has no state test
      {0x38080002, 0x3800100B, 0, TreeDrop::kApply},    // material onto a pool part
      {0x38020003, 0x3900100B, 0, TreeDrop::kApply},    // pool parts: no state test
      {0xC0000003, 0x3800100B, 0, TreeDrop::kRefused},  // the gas list itself
      {0x3800100A, 0x3800100B, 0, TreeDrop::kReplace},  // part onto a pool part
      {0x3800100A, 0xC000000C, 0, TreeDrop::kRefused},  // activity log
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QString::number(c.source, 16).toStdString() + " on " + QString::number(c.target, 16).toStdString());
    EXPECT_EQ(GetDropAction(c.source, c.target, c.children), c.expected);
  }
}

TEST(TreeRules, Questions) {
  const QString longLabel(50, QLatin1Char('x'));
  const TreeQuestion move = DeleteQuestion(longLabel, 0, false);
  EXPECT_EQ(move.title, QStringLiteral("Confirm element deletion"));
  EXPECT_EQ(move.text, QStringLiteral("Do you want to move %1... to the recycle bin?").arg(QString(44, QLatin1Char('x'))));
  EXPECT_EQ(DeleteQuestion(QStringLiteral("Seam 1"), 0, true).text, QStringLiteral("Do you want to finally delete Seam 1?"));
  const TreeQuestion many = DeleteQuestion(QStringLiteral("x"), 3, false);
  EXPECT_EQ(many.title, QStringLiteral("Confirm deletion of multiple elements"));
  EXPECT_EQ(many.text, QStringLiteral("Do you want to move these 3 elements to the recycle bin?"));
  EXPECT_EQ(DeleteQuestion(QStringLiteral("x"), 7, true).text, QStringLiteral("Do you want to finally delete these 7 elements?"));
  // A path holding "%s" is not taken for the second placeholder.
  EXPECT_EQ(ReplaceQuestion(QStringLiteral("A%s"), QStringLiteral("B")).text,
            QStringLiteral("Do you want to replace\n\nA%s\n\n\twith\n\nB?"));
}

// ---- Tree fixture ----------------------------------------------------------------------------------

// The option bits after each toggle, and the poll options they give the channel.
TEST(TreeRules, PortOptionTogglesFollowTheirRules) {
  struct Case {
    int command;
    std::uint8_t before, after;
    const char* what;
  } cases[] = {
      {kCmdDetailedLogging, 0x00, 0x02, "detailed logging on"},
      {kCmdDetailedLogging, 0x12, 0x00, "detailed logging off takes the seam-end reading along"},
      {kCmdDetailedLogging, 0x0B, 0x09, "off keeps the alarm reading and the running surveillance"},
      {kCmdReadOnSeamEnd, 0x00, 0x00, "seam-end reading stays off without detailed logging"},
      {kCmdReadOnSeamEnd, 0x02, 0x12, "seam-end reading on"},
      {kCmdReadOnSeamEnd, 0x0A, 0x12, "seam-end reading on turns the alarm reading off"},
      {kCmdReadOnSeamEnd, 0x12, 0x02, "seam-end reading off"},
      {kCmdReadOnAlarm, 0x00, 0x08, "alarm reading on"},
      {kCmdReadOnAlarm, 0x12, 0x0A, "alarm reading on turns the seam-end reading off"},
      {kCmdReadOnAlarm, 0x08, 0x00, "alarm reading off"},
      {kCmdReadOnAlarm, 0x10, 0x08, "without detailed logging a seam-end bit goes"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(ToggledPortOptions(k.command, k.before), k.after) << k.what;
  struct Poll {
    std::uint8_t bits, poll;
  } polls[] = {{0x00, 1}, {0x01, 1}, {0x02, 3}, {0x08, 9}, {0x12, 7}, {0x1B, 15}, {0x04, 1}};
  for (const Poll& p : polls) EXPECT_EQ(PollOptionsOf(p.bits), p.poll) << int(p.bits);
}

// An alarm list keeps its head: the selected rows go and the count follows them; without rows
// only the controller's name stays, with one empty slot; a count larger than the bytes there
// is bounded by them, and a list too short for its head counts nothing.
TEST(TreeRules, AlarmListsDropEntries) {
  std::vector<std::uint8_t> list(AlarmListFormat::kHead, 0);
  std::memcpy(list.data(), "ROBOT", 5);
  PutU32(list.data() + 30, 4);
  for (std::uint8_t i = 0; i < 4; ++i) list.insert(list.end(), AlarmListFormat::kEntrySize, std::uint8_t(i + 1));
  EXPECT_EQ(AlarmListCount(list), 4u);

  const std::vector<std::uint8_t> kept = AlarmListWithout(list, {0, 2, 9});
  ASSERT_EQ(kept.size(), AlarmListFormat::kHead + 2 * AlarmListFormat::kEntrySize);
  EXPECT_EQ(AlarmListCount(kept), 2u);
  EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + 30, list.begin()));
  EXPECT_EQ(kept[AlarmListFormat::kHead], 2);
  EXPECT_EQ(kept[AlarmListFormat::kHead + AlarmListFormat::kEntrySize], 4);

  const std::vector<std::uint8_t> none = AlarmListWithout(list, {});
  ASSERT_EQ(none.size(), AlarmListFormat::kHead + AlarmListFormat::kEntrySize);
  EXPECT_EQ(std::memcmp(none.data(), "ROBOT", 5), 0);
  EXPECT_EQ(AlarmListCount(none), 0u);
  EXPECT_TRUE(std::all_of(none.begin() + 30, none.end(), [](std::uint8_t b) { return b == 0; }));

  PutU32(list.data() + 30, 99);
  EXPECT_EQ(AlarmListCount(list), 4u);
  EXPECT_EQ(AlarmListWithout(list, {3}).size(), AlarmListFormat::kHead + 3 * AlarmListFormat::kEntrySize);
  EXPECT_EQ(AlarmListCount(std::vector<std::uint8_t>(20, 1)), 0u);
}

class OpsHost : public ITreeOpsHost {
 public:
  bool Ask(const TreeQuestion& q) override {
    asked << q.text;
    return yes;
  }
  void FlashError(unsigned id) override { flashes.push_back(id); }
  TreeHandle EditorNode() override { return editorNode; }
  bool EditorTakeName(TreeHandle, const QByteArray& name) override {
    editorName = name;
    return true;
  }
  bool EditorRecord(std::array<std::uint8_t, 256>* r) override {
    *r = editorRecord;
    return editorNode != TREE_NONE;
  }
  void EditorLoadRecord(TreeHandle node, std::span<const std::uint8_t, 256>) override { loaded.push_back(node); }
  void ReleaseChannel(TreeHandle port, ComChannel*) override {
    released.push_back(port);
    if (onRelease) onRelease();
  }
  QString UserName() override { return QStringLiteral("tester"); }
  std::uint32_t PackedNow() override { return 0x7EA3C000; }

  QStringList asked;
  bool yes = true;
  std::vector<unsigned> flashes;
  TreeHandle editorNode = TREE_NONE;
  QByteArray editorName;
  std::array<std::uint8_t, 256> editorRecord{};
  std::vector<TreeHandle> loaded, released;
  std::function<void()> onRelease;
};

using Image = std::vector<std::uint8_t>;
std::span<const std::uint8_t, DeviceImage::kSize> View(const Image& i) {
  return std::span<const std::uint8_t, DeviceImage::kSize>(i.data(), DeviceImage::kSize);
}

// A controller image: name, address (network 1, station 5, line 1) and parts (block, group,
// part index, name byte).
Image MakeImage(const char* name, std::initializer_list<std::tuple<unsigned, unsigned, unsigned>> parts) {
  Image img(DeviceImage::kSize, 0);
  img[4] = 1, img[5] = 5, img[6] = 1;
  std::memset(img.data() + 129, ' ', 30);
  std::memcpy(img.data() + 129, name, std::strlen(name));
  img[DeviceImage::kStatusOffset + StatusField::kHighestGroup] = 3;
  for (auto [b, g, j] : parts) {
    img[DeviceImage::BlockOffset(b, g, 0) + 97 + j] = 0x80;
    std::uint8_t* rec = img.data() + DeviceImage::BlockOffset(b, g, j + 1);
    rec[14] = 1;
    rec[15] = 1;
    std::memset(rec + 176, ' ', 20);
    std::memcpy(rec + 176, "SEAM", 4);
    rec[100] = std::uint8_t(j + 1);
  }
  return img;
}

class TreeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = std::make_unique<CK7DeviceTree>(&host, DeviceTreePaths::InFolder(env.Root()));
    ASSERT_TRUE(tree->BuildRoots());
    ops = std::make_unique<CTreeOps>(*tree, &opsHost);
    auto fake = std::make_unique<CFakeComPort>();
    port = fake.get();
    port->CloseGate();
    channel = std::make_unique<ComChannel>(0xFFFFFFFFu, 0, 1, std::move(fake));
    ASSERT_TRUE(channel->QueueInit(1, 0, false, 0, 0));
    port->WaitArrived(1);
  }
  void TearDown() override {
    if (port) port->OpenGate();
    if (channel) channel->Shutdown();
    SetReadOnlyMode(false);
  }
  const CTreeMgr& T() const { return tree->Tree(); }
  TreeHandle PoolDevice(const char* name, std::initializer_list<std::tuple<unsigned, unsigned, unsigned>> parts) {
    return tree->InsertDeviceImage(View(MakeImage(name, parts)), tree->FindTopNode(kKindDevicePool), kKindDevicePool,
                                   0x38000000, 0x38000000, 0, 0);
  }
  // A port node of that kind with a controller below it (complete, may be dragged).
  TreeHandle PortDevice(const char* name, std::initializer_list<std::tuple<unsigned, unsigned, unsigned>> parts,
                        std::uint8_t kind = 3) {
    std::vector<std::uint8_t> record(19, 0);
    record[6] = 1;
    record[10] = kind;
    portNode = tree->InsertNode(0x0004000E, record, T().GetRootItem(), "COM1", 2);
    tree->SetChannel(portNode, channel.get());
    return tree->InsertDeviceImage(View(MakeImage(name, parts)), portNode, kKindPorts, 0x18000000, 0x18000000, 0, 0);
  }
  TreeHandle Part(TreeHandle device, unsigned b, unsigned g, unsigned p) { return ops->FindPartNode(device, b, g, p); }
  std::array<std::uint8_t, DeviceSummary::kSize> Summary(TreeHandle device) {
    std::array<std::uint8_t, DeviceSummary::kSize> s{};
    EXPECT_TRUE(tree->GetDeviceSummary(device, s, nullptr, nullptr, true));
    return s;
  }
  ComTask Task(std::uint32_t id) {
    ComTask t;
    EXPECT_TRUE(channel->GetTaskCopy(id, &t));
    return t;
  }

  k7test::ScopedK7Env env;
  TestTreeHost host;
  OpsHost opsHost;
  std::unique_ptr<CK7DeviceTree> tree;
  std::unique_ptr<CTreeOps> ops;
  CFakeComPort* port = nullptr;
  std::unique_ptr<ComChannel> channel;
  TreeHandle portNode = TREE_NONE;
};

TEST_F(TreeOps, NameScopesAndRenames) {
  const TreeHandle pool = tree->FindTopNode(kKindDevicePool);
  const TreeHandle a = tree->InsertFolder(pool, "Hall");
  const TreeHandle b = tree->InsertFolder(pool, "other");
  TreeHandle clash = TREE_NONE;
  const QString hall = QStringLiteral("HALL");
  EXPECT_FALSE(ops->IsNameUnique(b, &hall, &clash));
  EXPECT_EQ(clash, a);
  EXPECT_TRUE(ops->IsNameUnique(a));

  // Two parts of one name in a group are fine.
  const TreeHandle dev = PoolDevice("LINE A", {{0, 0, 0}, {0, 0, 1}});
  EXPECT_TRUE(ops->IsNameUnique(Part(dev, 0, 0, 1)));

  // Gas names are unique in the whole gas list, not only among siblings.
  tree->BuildGasList();
  const TreeHandle gases = tree->FindTopNode(kKindGases);
  const TreeHandle firstGas = T().GetChildItem(gases);
  const TreeHandle alias = ops->NewGasAlias(firstGas);
  ASSERT_NE(alias, TREE_NONE);
  const QString otherGas = ops->GetItemName(T().GetNextSiblingItem(firstGas));
  EXPECT_FALSE(ops->IsNameUnique(alias, &otherGas));

  // A 40-character controller name keeps its first 30; the log line comes first.
  const QString forty = QStringLiteral("0123456789").repeated(4);
  ASSERT_TRUE(ops->RenameDevice(dev, forty));
  EXPECT_EQ(ops->GetItemName(dev), forty.left(30));
  EXPECT_TRUE(host.log.last().contains(QStringLiteral("0022 - K7 <\"LINE A\"> has been renamed to <%1>").arg(forty)));
  // Shown in the editor, the editor takes the (narrow, cut) name.
  const TreeHandle part = Part(dev, 0, 0, 1);
  opsHost.editorNode = part;
  ASSERT_TRUE(ops->RenamePart(part, QStringLiteral("Ärmel-Naht mit sehr langem Namen")));
  EXPECT_EQ(opsHost.editorName, QByteArray("\xC4rmel-Naht mit sehr "));
  EXPECT_EQ(ops->GetItemName(part), QStringLiteral("SEAM"));

  SetReadOnlyMode(true);
  EXPECT_FALSE(ops->RenameDevice(dev, QStringLiteral("x")));
  EXPECT_EQ(opsHost.flashes, std::vector<unsigned>{62045});
}

TEST_F(TreeOps, EditedPoolPartMarksBothTwins) {
  const TreeHandle online = PortDevice("TWIN", {{0, 1, 2}});
  const TreeHandle pooled = PoolDevice("twin", {{0, 1, 2}});
  const TreeHandle pp = Part(pooled, 0, 1, 3), op = Part(online, 0, 1, 3);
  ASSERT_NE(pp, TREE_NONE);
  ASSERT_NE(op, TREE_NONE);
  EXPECT_EQ(ops->FindCounterpart(pp), op);
  EXPECT_EQ(ops->FindCounterpart(op), pp);

  // The editor changes a value of the pool part; storing it stamps the pool controller and marks
  // the part, its group and both controllers.
  opsHost.editorNode = pp;
  PartItem item;
  ASSERT_TRUE(tree->GetPartItem(pp, &item));
  std::memcpy(opsHost.editorRecord.data(), item.Record().data(), 256);
  opsHost.editorRecord[100] = 77;
  opsHost.editorRecord[15] = 2;
  ASSERT_TRUE(ops->StoreEditedItem());
  const auto s = Summary(pooled);
  EXPECT_EQ(s[DeviceSummary::PresenceOffset(0, 1, 3)], 0x80 | 1 | (2 << 4));
  EXPECT_EQ(GetU32(s.data() + 260 + 4), 1u << 3);
  EXPECT_EQ(GetU32(Summary(online).data() + 260 + 4), 1u << 3);
  EXPECT_EQ(GetU32(s.data() + 4 + 11), 0x7EA3C000u);
  for (TreeHandle h : {pp, T().GetParentItem(pp), pooled, op, T().GetParentItem(op), online})
    EXPECT_EQ(tree->View(h).overlay, 3) << h;

  // Back to the same values: the marks go.
  std::memcpy(opsHost.editorRecord.data(), item.Record().data(), 256);
  ASSERT_TRUE(ops->StoreEditedItem());
  EXPECT_EQ(GetU32(Summary(pooled).data() + 260 + 4), 0u);
  for (TreeHandle h : {pp, T().GetParentItem(pp), pooled, op}) EXPECT_EQ(tree->View(h).overlay, 0) << h;
  EXPECT_FALSE(ops->HasChangeMarks(tree->FindTopNode(kKindDevicePool)));
}

TEST_F(TreeOps, OnlinePartEditIsWrittenToItsSlot) {
  const TreeHandle online = PortDevice("TWIN", {{0, 1, 2}}, 3);
  const TreeHandle op = Part(online, 0, 1, 3);
  PartItem item;
  ASSERT_TRUE(tree->GetPartItem(op, &item));
  item.Record()[100] = 42;
  const std::uint32_t before = channel->NextTaskId();
  ASSERT_TRUE(ops->UpdatePartItem(op, item, T().GetItemFlags(op)));
  // The part write comes first; the changed summary then writes the header table.
  const ComTask w = Task(before + 1);
  EXPECT_EQ(w.Code, kTaskWritePart);
  EXPECT_EQ(w.Node, op);
  EXPECT_EQ(*w.PayloadAt(ComTaskField::kPartBank), 0);
  EXPECT_EQ(*w.PayloadAt(ComTaskField::kPartPage), 1);
  EXPECT_EQ(*w.PayloadAt(ComTaskField::kPartSlot), 3);
  EXPECT_EQ(std::memcmp(w.Block.data(), item.Record().data(), 256), 0);
  EXPECT_EQ(w.Network, 1);
  EXPECT_EQ(w.Distributor, 5);
  EXPECT_EQ(Task(before + 2).Code, kTaskWriteBlockTable);
  EXPECT_EQ(tree->View(op).image, 62);
  EXPECT_EQ(T().GetItemFlags(op) & TreeFlag::kDeletable, 0u);

  // A port the server logs on, or read-only mode: nothing is queued, nothing changes.
  host.logging = true;
  EXPECT_EQ(ops->SendPart(op), 0u);
  host.logging = false;
  SetReadOnlyMode(true);
  EXPECT_FALSE(ops->UpdatePartItem(op, item, T().GetItemFlags(op)));
  EXPECT_EQ(ops->SendDeviceHeaders(online), 0u);
}

TEST_F(TreeOps, WholeControllerSentToAPort) {
  const TreeHandle online = PortDevice("OLD", {}, 3);
  const TreeHandle empty = PoolDevice("EMPTY", {});
  EXPECT_EQ(ops->SendDeviceToPort(online, empty), 0u);
  EXPECT_EQ(opsHost.flashes, std::vector<unsigned>{60128});
  EXPECT_TRUE(T().IsValid(online));

  const TreeHandle source = PoolDevice("NEW", {{0, 0, 0}, {0, 2, 4}});
  TreeHandle fresh = TREE_NONE;
  const std::uint32_t id = ops->SendDeviceToPort(online, source, &fresh);
  ASSERT_NE(id, 0u);
  EXPECT_FALSE(T().IsValid(online));
  EXPECT_EQ(T().GetParentItem(fresh), portNode);
  EXPECT_EQ(tree->Label(fresh), QStringLiteral("NEW"));
  EXPECT_NE(T().GetItemFlags(fresh) & TreeFlag::kBusy, 0u);
  EXPECT_EQ(T().GetItemFlags(fresh) & (TreeFlag::kDeletable | TreeFlag::kDraggable), 0u);
  const ComTask t = Task(id);
  EXPECT_EQ(t.Code, kTaskWriteDevice);
  EXPECT_EQ(t.Node, fresh);
  EXPECT_EQ(t.SourceNode, source);
  const std::uint8_t* image = t.PayloadAt(ComTaskField::kDeviceImage);
  // The target's station address goes into the image (network port kind).
  EXPECT_EQ(image[4], 1);
  EXPECT_EQ(image[5], 5);
  EXPECT_EQ(image[6], 1);
  EXPECT_EQ(image[DeviceImage::BlockOffset(0, 2, 0) + 97 + 4] & 0x80, 0x80);

  // A refused queue leaves the tree as it was.
  port->OpenGate();
  channel->Shutdown();
  const std::size_t count = T().ItemCount();
  EXPECT_EQ(ops->SendDeviceToPort(fresh, source), 0u);
  EXPECT_EQ(T().ItemCount(), count);
  EXPECT_TRUE(T().IsValid(fresh));
}

TEST_F(TreeOps, NewControllers) {
  const TreeHandle dev = PoolDevice("A", {{0, 0, 0}});
  const TreeHandle pool = tree->FindTopNode(kKindDevicePool);
  // A part selected: the new K7 goes into the pool root, not beside the part.
  const TreeHandle k7 = ops->NewDevice(Part(dev, 0, 0, 1), false);
  ASSERT_NE(k7, TREE_NONE);
  EXPECT_EQ(T().GetParentItem(k7), pool);
  EXPECT_EQ(T().GetItemFlags(k7), 0x3800400Bu);
  EXPECT_EQ(T().GetChildCount(k7), 6u);
  const auto s = Summary(k7);
  EXPECT_EQ(ops->GetItemName(k7), QStringLiteral("unknown"));
  EXPECT_EQ(s[4], 3);
  EXPECT_EQ(s[4 + 255], 1);
  EXPECT_EQ(std::memcmp(s.data() + 4 + 165, s.data() + 4 + 195, 30), 0);
  EXPECT_EQ(GetU32(s.data() + 4 + 7), 0x7EA3C000u);
  EXPECT_EQ(std::memcmp(s.data() + 2500, "MULTIPROCESS-K7     ", 20), 0);

  const TreeHandle folder = tree->InsertFolder(pool, "Hall");
  const TreeHandle k7x = ops->NewDevice(folder, true);
  EXPECT_EQ(T().GetParentItem(k7x), folder);
  EXPECT_EQ(T().GetChildCount(k7x), 66u);
  // Its image holds every group; no part yet.
  std::vector<std::uint8_t> img(DeviceImage::kSize);
  EXPECT_TRUE(tree->BuildDeviceImage(k7x, std::span<std::uint8_t, DeviceImage::kSize>(img.data(), img.size())));
  EXPECT_FALSE(ImageHasParts(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size())));
}

TEST_F(TreeOps, DeletionWhileBusyWaitsForTheWalk) {
  const TreeHandle online = PortDevice("ONLINE", {{0, 0, 0}, {0, 1, 0}});
  const TreeHandle part = Part(online, 0, 1, 1);
  const TreeHandle pooled = PoolDevice("POOLED", {{0, 0, 0}});
  const TreeHandle poolPart = Part(pooled, 0, 0, 1);
  // While the port's subtree is being deleted its channel is given up, and a task result for a
  // part below it comes in: it asks to delete the part and to store a new record into it, and a
  // second result deletes another controller. All of it waits until the deletion is done;
  // then the part's handle is dead and nothing is written anywhere.
  std::vector<std::string> order;
  opsHost.onRelease = [&] {
    order.push_back("release");
    EXPECT_TRUE(ops->Busy());
    EXPECT_TRUE(ops->DeleteItem(part));
    ops->RunWhenIdle([&] {
      order.push_back("result");
      PartItem item;
      EXPECT_FALSE(tree->GetPartItem(part, &item));
      item.Record()[100] = 1;
      EXPECT_FALSE(ops->UpdatePartItem(part, item, 0x3800100E));
      EXPECT_TRUE(ops->DeleteItem(pooled));
      EXPECT_TRUE(T().IsValid(pooled));  // deferred again: the queue is still being run
    });
  };
  const std::size_t before = T().ItemCount();
  const std::size_t subtree = 1 + T().GetDescendantCount(portNode) + 1 + T().GetDescendantCount(pooled);
  ASSERT_TRUE(ops->DeleteItem(portNode));
  EXPECT_FALSE(ops->Busy());
  EXPECT_EQ(order, (std::vector<std::string>{"release", "result"}));
  EXPECT_EQ(opsHost.released, std::vector<TreeHandle>{portNode});
  EXPECT_FALSE(T().IsValid(part));
  EXPECT_FALSE(T().IsValid(pooled));
  EXPECT_FALSE(T().IsValid(poolPart));
  EXPECT_EQ(T().ItemCount(), before - subtree);
  EXPECT_EQ(tree->ChannelOf(portNode), nullptr);
}

TEST_F(TreeOps, PathsCounterpartsAndQuestions) {
  const TreeHandle pool = tree->FindTopNode(kKindDevicePool);
  const TreeHandle folder = tree->InsertFolder(pool, "Hall 2");
  const TreeHandle dev = tree->InsertDeviceImage(View(MakeImage("Robot 7", {{0, 3, 0}})), folder, kKindDevicePool,
                                                 0x38000000, 0x38000000, 0, 0);
  const TreeHandle part = Part(dev, 0, 3, 1);
  const QString path = ops->GetItemPathName(part);
  EXPECT_TRUE(path.endsWith(QStringLiteral("\"Hall 2\"\\\"Robot 7\"\\Group3\\SEAM"))) << path.toStdString();
  EXPECT_EQ(ops->FindItemByPath(path.toUpper()), part);
  EXPECT_EQ(ops->FindItemByPath(QString()), TREE_NONE);
  EXPECT_EQ(ops->FindDeviceByName(0, QStringLiteral("robot 7")), dev);
  EXPECT_EQ(ops->FindCounterpart(part), TREE_NONE);

  opsHost.yes = false;
  EXPECT_FALSE(ops->ConfirmDelete(part, 0));
  EXPECT_EQ(opsHost.asked.last(), QStringLiteral("Do you want to move 01: SEAM to the recycle bin?"));
  ops->ConfirmDelete(dev, 0);
  EXPECT_EQ(opsHost.asked.last(),
            QStringLiteral("Do you want to move these %1 elements to the recycle bin?").arg(T().GetDescendantCount(dev)));
  const TreeHandle bin = tree->FindTopNode(kKindRecycleBin);
  const TreeHandle binned = tree->InsertFolder(bin, "old stuff");
  ops->ConfirmDelete(binned, 0);
  EXPECT_EQ(opsHost.asked.last(), QStringLiteral("Do you want to finally delete old stuff?"));
}

// ---- Clipboard -------------------------------------------------------------------------------------

TEST_F(TreeOps, ClipboardCopiesAndReplacesControllersAndParts) {
  const TreeHandle pool = tree->FindTopNode(kKindDevicePool);
  const TreeHandle source = PoolDevice("SOURCE", {{0, 0, 0}, {0, 1, 4}});
  CTreeClipboard clip(*ops);
  ASSERT_TRUE(clip.CanCopy(source));
  ASSERT_TRUE(clip.Copy(source));
  ASSERT_TRUE(ClipboardHasDevice());
  // Onto a folder: a copy with all its parts.
  const TreeHandle folder = tree->InsertFolder(pool, "Hall");
  EXPECT_TRUE(clip.CanPaste(folder));
  TreeHandle pasted = TREE_NONE;
  ASSERT_TRUE(clip.Paste(folder, &pasted));
  EXPECT_EQ(T().GetParentItem(pasted), folder);
  EXPECT_EQ(ops->GetItemName(pasted), QStringLiteral("SOURCE"));
  EXPECT_NE(Part(pasted, 0, 1, 5), TREE_NONE);
  EXPECT_TRUE(host.log.last().contains(QStringLiteral("0032 - <SOURCE> has been copied to <")));

  // A part onto a group takes the first free number; onto a part it takes that part's number.
  const TreeHandle part = Part(source, 0, 1, 5);
  ASSERT_TRUE(clip.Copy(part));
  EXPECT_FALSE(ClipboardHasDevice());
  const TreeHandle group0 = T().GetParentItem(Part(source, 0, 0, 1));
  ASSERT_TRUE(clip.Paste(group0, &pasted));
  unsigned p = 0, g = 0, b = 0;
  ASSERT_TRUE(tree->GetPartPosition(pasted, &p, &g, &b));
  EXPECT_EQ(p, 2u);
  EXPECT_EQ(g, 0u);
  const TreeHandle one = Part(source, 0, 0, 1);
  ASSERT_TRUE(clip.Paste(one, &pasted));
  EXPECT_FALSE(T().IsValid(one));
  ASSERT_TRUE(tree->GetPartPosition(pasted, &p, &g, &b));
  EXPECT_EQ(p, 1u);
  PartItem item;
  ASSERT_TRUE(tree->GetPartItem(pasted, &item));
  EXPECT_EQ(item.Record()[100], 5);  // the copied record, under its new number's name

  // Not onto a gas alias; a short block from someone else is refused.
  tree->BuildGasList();
  EXPECT_FALSE(clip.CanPaste(T().GetChildItem(tree->FindTopNode(kKindGases))));
  auto* data = new QMimeData;
  data->setData(QLatin1String(kDeviceClipboardFormat), QByteArray(1000, '\1'));
  QGuiApplication::clipboard()->setMimeData(data);
  const std::size_t count = T().ItemCount();
  EXPECT_FALSE(clip.Paste(folder));
  EXPECT_EQ(T().ItemCount(), count);
}

TEST_F(TreeOps, OnlinePasteAsksBeforeWriting) {
  const TreeHandle online = PortDevice("ONLINE", {{0, 0, 0}});
  const TreeHandle pooled = PoolDevice("POOLED", {{0, 0, 0}});
  CTreeClipboard clip(*ops);
  ASSERT_TRUE(clip.Copy(Part(pooled, 0, 0, 1)));
  const TreeHandle target = Part(online, 0, 0, 1);
  host.yes = false;
  const std::uint32_t next = channel->NextTaskId();
  EXPECT_FALSE(clip.Paste(target));
  EXPECT_TRUE(T().IsValid(target));
  EXPECT_EQ(host.questions, std::vector<unsigned>{kIdsPasteOnline});
  host.yes = true;
  TreeHandle pasted = TREE_NONE;
  ASSERT_TRUE(clip.Paste(target, &pasted));
  ComTask t;
  ASSERT_TRUE(channel->GetTaskCopy(next + 1, &t));
  EXPECT_EQ(t.Code, kTaskWritePart);
  EXPECT_EQ(t.Node, pasted);
  EXPECT_EQ(*t.PayloadAt(ComTaskField::kPartSlot), 1);

  // A controller pasted onto the online one replaces it, keeps its address and is written whole.
  Image source = MakeImage("SOURCE", {{0, 0, 0}, {0, 1, 4}});
  source[4] = 7, source[5] = 7, source[6] = 0;
  const TreeHandle src =
      tree->InsertDeviceImage(View(source), tree->FindTopNode(kKindDevicePool), kKindDevicePool, 0x38000000, 0x38000000, 0, 0);
  ASSERT_TRUE(clip.Copy(src));
  ASSERT_TRUE(clip.Paste(online, &pasted));
  EXPECT_FALSE(T().IsValid(online));
  EXPECT_EQ(T().GetParentItem(pasted), portNode);
  std::array<std::uint8_t, 3> address;
  ASSERT_TRUE(tree->GetDeviceAddress(pasted, &address));
  EXPECT_EQ(address, (std::array<std::uint8_t, 3>{1, 5, 1}));
  EXPECT_TRUE(host.log.last().contains(QStringLiteral("has been replaced with <SOURCE>")));
  ASSERT_TRUE(channel->GetTaskCopy(next + 3, &t));
  EXPECT_EQ(t.Code, kTaskWriteDevice);
  EXPECT_EQ(t.Node, pasted);
  EXPECT_EQ(t.PayloadAt(ComTaskField::kDeviceImage)[5], 5);
}

// ---- Utilities -------------------------------------------------------------------------------------

// Label rules: how long a label edit may be per kind of item, the name behind a part's number,
// names taken by a sibling (case and blanks do not count), a rename that puts the part's number
// back in front, and numbered names of new folders.
TEST_F(TreeOps, LabelsAndRenames) {
  struct Length {
    std::uint32_t flags;
    int max;
  };
  const Length lengths[] = {
      {0x3800100B, 20},   // pool part: its name field
      {0x3800400E, 30},   // controller on a port: its name field
      {0x3800020A, 255},  // part folder
      {0x38080002, 8},    // material
      {0x38020003, 8},    // gas alias
      {0x2000000C, 1000}, // any other editable item
      {0x1800100B, 0},    // not editable
  };
  for (const Length& l : lengths) EXPECT_EQ(MaxLabelLength(l.flags), l.max) << std::hex << l.flags;

  const TreeHandle dev = PoolDevice("NAMES", {{0, 0, 0}, {0, 0, 1}});
  const TreeHandle p1 = Part(dev, 0, 0, 1), p2 = Part(dev, 0, 0, 2);
  EXPECT_EQ(ops->StrippedLabel(p1), QStringLiteral("SEAM"));
  EXPECT_EQ(ops->SiblingNamed(p1, QStringLiteral(" seam ")), p2);
  EXPECT_EQ(ops->SiblingNamed(p1, QStringLiteral("SEAM 2")), TREE_NONE);
  QString text = QStringLiteral("seam  ");
  EXPECT_EQ(ops->RenameItem(p1, &text), CTreeOps::Renamed::Taken);
  text = QStringLiteral("   ");
  EXPECT_EQ(ops->RenameItem(p1, &text), CTreeOps::Renamed::Refused);
  text = QStringLiteral("Root pass  ");
  ASSERT_EQ(ops->RenameItem(p1, &text), CTreeOps::Renamed::Done);
  EXPECT_EQ(text, QStringLiteral("Root pass"));
  unsigned part = 0, group = 0, block = 0;
  ASSERT_TRUE(tree->GetPartPosition(p1, &part, &group, &block));
  EXPECT_EQ(tree->Label(p1), PartLabel(QStringLiteral("Root pass"), block, group, part, tree->UseGroups()));
  EXPECT_EQ(ops->GetItemName(p1), QStringLiteral("Root pass"));
  EXPECT_EQ(ops->FindNodeByPath(tree->GetItemPath(p1)), p1);
  EXPECT_EQ(ops->FindNodeByPath(QString()), TREE_NONE);

  const TreeHandle parts = tree->FindTopNode(kKindPartPool);
  EXPECT_EQ(UniqueChildName(*tree, parts, QStringLiteral("New folder")), QStringLiteral("New folder"));
  tree->InsertFolder(parts, QStringLiteral("New folder"));
  tree->InsertFolder(parts, QStringLiteral("NEW FOLDER0001"));
  EXPECT_EQ(UniqueChildName(*tree, parts, QStringLiteral("New folder")), QStringLiteral("New folder0002"));
}

// Work that arrives while the tree is busy waits for the guard's end and then runs from the
// event loop, not inside the guard's end, in order of arrival; what arrives while earlier work
// still waits queues behind it; an arrival that holds the tree busy again holds back the rest.
TEST_F(TreeOps, ArrivalsWaitForTheTreeAndRunInOrder) {
  auto runPosted = [] {
    QEventLoop loop;
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    loop.exec();
  };
  std::vector<int> ran;
  EXPECT_FALSE(ops->DeferArrival([&] { ran.push_back(0); }));  // a free tree: the caller runs it
  std::optional<TreeBusyGuard> hold(std::in_place, *ops);
  std::optional<TreeBusyGuard> again;
  EXPECT_TRUE(ops->DeferArrival([&] { ran.push_back(1); }));
  EXPECT_TRUE(ops->DeferArrival([&] {
    ran.push_back(2);
    again.emplace(*ops);
  }));
  EXPECT_TRUE(ops->DeferArrival([&] { ran.push_back(3); }));
  hold.reset();
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(ops->DeferArrival([&] { ran.push_back(4); }));
  runPosted();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  again.reset();
  runPosted();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(ops->DeferArrival([] {}));
}

// Between plain folders of one branch a drop moves (with Ctrl it copies); a part dropped into
// a controller's group is copied; nothing moves into its own subtree; a moved branch takes the
// kind of its new place, every node of it.
TEST_F(TreeOps, DropsMoveWithinABranchAndAdoptTheKind) {
  const TreeHandle pool = tree->FindTopNode(kKindDevicePool);
  const TreeHandle a = tree->InsertFolder(pool, QStringLiteral("Hall A"));
  const TreeHandle inner = tree->InsertFolder(a, QStringLiteral("Line 1"));
  const TreeHandle b = tree->InsertFolder(pool, QStringLiteral("Hall B"));
  EXPECT_EQ(ops->DropActionOf(inner, b, false), TreeDrop::kMove);
  EXPECT_EQ(ops->DropActionOf(inner, b, true), TreeDrop::kCopy);
  EXPECT_EQ(ops->DropActionOf(a, inner, false), TreeDrop::kRefused);
  const TreeHandle part = Part(PoolDevice("SOURCE", {{0, 0, 0}}), 0, 0, 1);
  const TreeHandle group = T().GetParentItem(Part(PoolDevice("TARGET", {{0, 0, 0}}), 0, 0, 1));
  EXPECT_EQ(ops->DropActionOf(part, group, false), TreeDrop::kCopy);

  ops->AdoptBranchKind(a, kKindPartPool);
  EXPECT_EQ(T().GetItemFlags(a) & TreeFlag::kKindMask, std::uint32_t(kKindPartPool));
  EXPECT_EQ(T().GetItemFlags(inner) & TreeFlag::kKindMask, std::uint32_t(kKindPartPool));
  EXPECT_EQ(T().GetItemFlags(b) & TreeFlag::kKindMask, std::uint32_t(kKindDevicePool));
}

// A new part takes the first free number of its group and goes behind the part before the
// gap; a group without a gap gets the next number at the end; a folder without parts gives 0.
TEST_F(TreeOps, PartInsertPositionFillsTheFirstGap) {
  const TreeHandle dev = PoolDevice("GAPS", {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}});
  const TreeHandle first = Part(dev, 0, 0, 1);
  const TreeHandle group = T().GetParentItem(first);
  PartItem item;
  ASSERT_EQ(ops->FindPartInsertPosition(group, TREE_LAST, &item), T().GetLastChildItem(group));
  EXPECT_EQ(item.Index(), 5);  // parts 0-4 are there

  const TreeHandle third = T().GetNextSiblingItem(T().GetNextSiblingItem(first));
  const TreeHandle second = T().GetPrevSiblingItem(third);
  ASSERT_TRUE(ops->DeleteItem(third));
  EXPECT_EQ(ops->FindPartInsertPosition(group, group, &item), second);
  EXPECT_EQ(item.Index(), 2);

  ASSERT_TRUE(ops->DeleteItem(first));
  EXPECT_EQ(ops->FindPartInsertPosition(group, TREE_LAST, &item), TREE_FIRST);
  EXPECT_EQ(item.Index(), 0);

  const TreeHandle empty = tree->InsertFolder(tree->FindTopNode(kKindPartPool), QStringLiteral("Empty"));
  EXPECT_EQ(ops->FindPartInsertPosition(empty, TREE_LAST, &item), TREE_LAST);
  EXPECT_EQ(item.Index(), 0);
}

// A copy joins its new branch with its whole subtree (the branch's kind, no preset mark, the
// source's origin); a part copied onto a controller fills the gap in its first group's
// numbers, is named for that slot and starts a history of its own.
TEST_F(TreeOps, CopiesJoinTheTargetBranch) {
  const TreeHandle source = PoolDevice("SOURCE", {{0, 0, 0}, {0, 0, 2}});
  tree->ChangeItemFlags(source, TreeFlag::kPreset, 0);
  const TreeHandle bin = tree->FindTopNode(kKindRecycleBin);
  const TreeHandle copy = ops->CopySubtree(source, bin);
  ASSERT_NE(copy, TREE_NONE);
  EXPECT_EQ(T().GetParentItem(copy), bin);
  EXPECT_EQ(T().GetItemFlags(copy) & TreeFlag::kKindMask, std::uint32_t(kKindRecycleBin));
  EXPECT_EQ(T().GetItemFlags(copy) & TreeFlag::kPreset, 0u);
  EXPECT_EQ(T().GetDescendantCount(copy), T().GetDescendantCount(source));
  EXPECT_EQ(tree->Origin(copy), tree->Origin(source));

  const TreeHandle target = PoolDevice("TARGET", {{0, 0, 0}, {0, 0, 2}});
  const TreeHandle part = ops->CopySubtree(Part(source, 0, 0, 3), target);
  ASSERT_NE(part, TREE_NONE);
  EXPECT_EQ(T().GetParentItem(part), T().GetParentItem(Part(target, 0, 0, 1)));
  PartItem item;
  ASSERT_TRUE(tree->GetPartItem(part, &item));
  EXPECT_EQ(item.Index(), 1);  // between parts 0 and 2
  unsigned p = 0, g = 0, b = 0;
  ASSERT_TRUE(tree->GetPartPosition(part, &p, &g, &b));
  EXPECT_EQ(tree->Label(part), PartLabel(PartRecordName(item.Record()), b, g, p, tree->UseGroups()));
  bool unchanged = false;
  EXPECT_NE(tree->TakeItemUndo(part, &unchanged), nullptr);
}

// Normalising a controller reaches its device block and every part below it, and nothing
// outside the subtree; progress counts the controller and its parts.
TEST_F(TreeOps, NormalizeSubtreeReachesEveryPartOfTheSubtree) {
  CTreeMgr& t = tree->Tree();
  const TreeHandle device = PoolDevice("WELDER ONE", {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}});
  const TreeHandle other = PoolDevice("WELDER TWO", {{0, 0, 0}});
  auto spoil = [&](TreeHandle top) {
    for (TreeHandle h = t.GetNextItem(TREE_NONE, top); h != TREE_NONE; h = t.GetNextItem(h, top))
      if (t.GetItemFlags(h) & TreeFlag::kPart) std::memset(t.MutablePayload(h).data() + PartItem::kRecordOffset + 16, 0xFF, 160);
  };
  spoil(device);
  spoil(other);
  const TreeHandle firstPart = Part(device, 0, 0, 1);
  std::vector<std::uint8_t> expected(256, 0);
  std::memcpy(expected.data(), t.PayloadView(firstPart).data() + PartItem::kRecordOffset, 16);
  std::memset(expected.data() + 16, 0xFF, 160);
  std::memcpy(expected.data() + 176, t.PayloadView(firstPart).data() + PartItem::kNameOffset, 80);
  NormalizePart(expected.data());
  ASSERT_TRUE(std::any_of(expected.begin() + 16, expected.begin() + 176, [](std::uint8_t b) { return b != 0xFF; }))
      << "the spoilt record must be one that normalising changes";

  int calls = 0, lastDone = 0, lastTotal = 0;
  NormalizeSubtree(*tree, device, [&](int done, int total) {
    ++calls;
    lastDone = done;
    lastTotal = total;
  });
  EXPECT_EQ(lastTotal, 4);  // the controller and its three parts
  EXPECT_EQ(calls, lastTotal);
  EXPECT_EQ(lastDone, lastTotal);
  int parts = 0;
  for (TreeHandle h = t.GetNextItem(TREE_NONE, device); h != TREE_NONE; h = t.GetNextItem(h, device)) {
    if (!(t.GetItemFlags(h) & TreeFlag::kPart)) continue;
    ++parts;
    const auto rec = t.PayloadView(h).subspan(PartItem::kRecordOffset, 176);
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), expected.begin()));
  }
  EXPECT_EQ(parts, 3);
  const auto untouched = t.PayloadView(Part(other, 0, 0, 1)).subspan(PartItem::kRecordOffset + 16, 160);
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(TreeUtilities, FileMd5ReadsToTheEnd) {
  k7test::ScopedK7Env env;
  const QString path = env.Root() + QStringLiteral("/data.bin");
  QByteArray bytes(65537, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  f.close();
  CFileObject file(path, CFileObject::kGenericRead, CFileObject::kShareRead, CFileObject::kOpenExisting);
  EXPECT_EQ(GetFileMd5(file), QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()));
  // From the current position on.
  file.Seek(1, CFileObject::kBegin);
  EXPECT_EQ(GetFileMd5(file), QString::fromLatin1(QCryptographicHash::hash(bytes.mid(1), QCryptographicHash::Md5).toHex()));
}

}  // namespace
