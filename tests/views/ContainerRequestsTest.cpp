// Requests the device tree window posts itself from task results (old-software warning,
// firmware restart notice, rename of a duplicate controller), the end of a Ferlo transfer,
// the drag cursor's badges and edge scrolling, and the bottom panel.
#include "ContainerRig.h"

#include "core/CWaitDlg.h"
#include "core/K7AppServices.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7SmallDialogs.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComTask.h"
#include "devicecomm/DeviceImage.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/DeviceFileCommands.h"
#include "devicetree/TreeExport.h"
#include "devicetree/TreeItems.h"
#include "partdata/UnDoReDo.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CSchweissView.h"
#include "views/DeviceTreeModel.h"

#include <QApplication>
#include <QDragMoveEvent>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

namespace {

using Image = std::vector<std::uint8_t>;

void PutText(std::uint8_t* p, const char* text, std::size_t width) {
  std::memset(p, ' ', width);
  std::memcpy(p, text, std::strlen(text));
}

// A controller with `parts` parts in each of the groups listed; `oldParts` of the first group
// lack the current generation's mark (bit 7 of byte 175).
Image MakeController(const char* name, std::initializer_list<unsigned> groups, int parts, int oldParts = 0) {
  Image img(DeviceImage::kSize, 0);
  PutText(img.data() + DeviceImage::BlockOffset(0, 0, 0) + 129, name, 30);
  bool first = true;
  for (unsigned g : groups) {
    for (int j = 0; j < parts; ++j) {
      img[DeviceImage::BlockOffset(0, g, 0) + 97 + j] = 0x80;
      std::uint8_t* rec = img.data() + DeviceImage::BlockOffset(0, g, j + 1);
      rec[14] = 1;
      rec[15] = 1;
      rec[175] = (first && j < oldParts) ? 0x01 : 0x81;
      const QByteArray pname = QStringLiteral("Part %1").arg(j + 1).toLatin1();
      PutText(rec + 176, pname.constData(), 20);
    }
    first = false;
  }
  return img;
}

std::span<const std::uint8_t, DeviceImage::kSize> View(const Image& i) {
  return std::span<const std::uint8_t, DeviceImage::kSize>(i.data(), DeviceImage::kSize);
}

ComTask Finished(std::uint16_t code, TreeHandle node, bool ok, std::size_t payload) {
  ComTask t;
  t.Code = code;
  t.Node = node;
  t.Ok = ok ? 1 : 0;
  t.Payload = QByteArray(int(payload), '\0');
  return t;
}

ComTask DeviceRead(TreeHandle node, const Image& img, std::int16_t firmware) {
  ComTask t = Finished(kTaskReadDevice, node, true, DeviceImage::kSize);
  std::memcpy(t.Payload.data(), img.data(), img.size());
  t.Firmware = firmware;
  return t;
}

int g_answer = kIdYes;
QStringList g_boxes;
int AnswerBox(const QString& text, unsigned) {
  g_boxes << text;
  return g_answer;
}

int Boxes(const char* start) {
  int n = 0;
  for (const QString& b : g_boxes) n += b.startsWith(QLatin1String(start));
  return n;
}

constexpr const char* kOldSoftware = "WARNING!\n\nYou received data made by K7g-Software.";
constexpr const char* kRestart = "To run the new Firmware you must\nturn the D7ar off and then on!";

class ContainerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetReadOnlyMode(false);
    SetMessageBoxHandler(&AnswerBox);
    g_boxes.clear();
    g_answer = kIdYes;
    m_manual = K7AppServices().openManualSection;
    K7AppServices().openManualSection = [this](const QString& section) { manual << section; };
    c = std::make_unique<CK7Container>(&frame, DeviceTreePaths::InFolder(env.Root()), false);
    frame.resize(1000, 600);
    c->resize(1000, 600);
    frame.show();
    QCoreApplication::processEvents();
    pool = c->Data().FindTopNode(kKindDevicePool);
    device = c->InsertDeviceImage(View(MakeController("WELDER ONE", {0}, 5)), pool, kKindDevicePool, 0x38000000,
                                  0x38000000);
    ASSERT_NE(device, TREE_NONE);
  }
  void TearDown() override {
    c.reset();
    K7AppServices().openManualSection = m_manual;
    SetMessageBoxHandler(nullptr);
  }
  TreeHandle FirstWith(TreeHandle top, std::uint32_t flag) { return k7test::FirstWith(c->Data().Tree(), top, flag); }
  TreeHandle Named(TreeHandle parent, const QString& label) {
    const CTreeMgr& t = c->Data().Tree();
    for (TreeHandle h = t.GetChildItem(parent); h != TREE_NONE; h = t.GetNextSiblingItem(h))
      if (c->Data().Label(h) == label) return h;
    return TREE_NONE;
  }
  // A port of this PC below the root, without a channel.
  TreeHandle AddPort(unsigned com, std::uint8_t kind) {
    std::vector<std::uint8_t> record(19, 0);
    std::memset(record.data(), 0xFF, 4);  // this PC's server
    record[6] = std::uint8_t(com);
    record[10] = kind;
    const TreeHandle port = c->InsertNode(0x0004000E, record, c->Data().Tree().GetRootItem(),
                                          QStringLiteral("COM%1").arg(com), 2);
    c->Model()->ResetAll();
    return port;
  }
  static void Pump() {
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
  }

  k7test::ScopedK7Env env;
  QWidget frame;
  std::unique_ptr<CK7Container> c;
  TreeHandle pool = TREE_NONE, device = TREE_NONE;
  QStringList manual;
  std::function<void(const QString&)> m_manual;
};

}  // namespace

// A device read from a controller with firmware 0 warns once, however many of its parts the
// old software wrote; Yes opens the manual's section 5.2. (Which images warn: devicetree's
// TaskResults tests.)
TEST_F(ContainerRequestsTest, OldSoftwareDataWarnsOncePerDeviceRead) {
  struct Case {
    const char* name;
    Image image;
    std::int16_t firmware;
    int answer;
    int boxes;
    QStringList manual;
  };
  const Case cases[] = {
      {"several old parts", MakeController("OLD", {0, 2}, 6, 4), 0, kIdYes, 1, {QStringLiteral("5.2")}},
      {"answered No", MakeController("OLD", {0}, 3, 3), 0, kIdNo, 1, {}},
      {"all marked", MakeController("NEW", {0, 1, 2, 3}, 31), 0, kIdYes, 0, {}},
  };
  for (const Case& k : cases) {
    g_boxes.clear();
    manual.clear();
    g_answer = k.answer;
    const TreeHandle node = FirstWith(pool, TreeFlag::kDevice);
    c->OnTaskDone(DeviceRead(node, k.image, k.firmware));
    Pump();
    EXPECT_EQ(Boxes(kOldSoftware), k.boxes) << k.name;
    EXPECT_EQ(manual, k.manual) << k.name;
  }
}

// A part read whose record lacks the mark warns; reads that come while a warning waits make no
// second one; a marked record warns nothing.
TEST_F(ContainerRequestsTest, OldSoftwarePartReadsWarnOnce) {
  g_answer = kIdNo;
  const TreeHandle first = FirstWith(device, TreeFlag::kPart);
  const TreeHandle second = c->Data().Tree().GetNextSiblingItem(first);
  ComTask read = Finished(kTaskReadPart, first, true, 3);
  read.Block[14] = 1;
  read.Block[175] = 0x01;
  c->OnTaskDone(read);
  read.Node = second;
  c->OnTaskDone(read);
  Pump();
  EXPECT_EQ(Boxes(kOldSoftware), 1);
  read.Block[175] = 0x81;
  c->OnTaskDone(read);
  Pump();
  EXPECT_EQ(Boxes(kOldSoftware), 1);
  EXPECT_EQ(c->Data().Tree().GetItemFlags(second) & TreeFlag::kBusy, 0u);
}

// A finished firmware update tells the user to restart the controller; a failed one does not.
TEST_F(ContainerRequestsTest, FirmwareUpdateTellsToRestart) {
  const TreeHandle port = AddPort(7, 7);
  const TreeHandle online =
      c->InsertDeviceImage(View(MakeController("D7AR", {0}, 1)), port, kKindPorts, 0x10000000, 0x10000000);
  c->OnTaskDone(Finished(kTaskFirmwareUpdate, online, false, 0));
  Pump();
  EXPECT_EQ(Boxes(kRestart), 0);
  c->OnTaskDone(Finished(kTaskFirmwareUpdate, online, true, 0));
  Pump();
  EXPECT_EQ(Boxes(kRestart), 1);
  EXPECT_TRUE(c->Data().Tree().GetItemFlags(online) & TreeFlag::kIncomplete);
}

// A controller read into the pool lands as a pool controller (kind 11, may be deleted, dragged
// and renamed); one read on a port stays online and may only be dragged. A pool controller
// whose name another one bears, when the user chooses Rename, gets a label edit.
TEST_F(ContainerRequestsTest, DeviceReadsLandByBranchAndDuplicatesGetRenamed) {
  const TreeHandle port = AddPort(5, 5);
  const TreeHandle online =
      c->InsertDeviceImage(View(MakeController("ONLINE", {0}, 1)), port, kKindPorts, 0x10000000, 0x10000000);
  const TreeHandle other =
      c->InsertDeviceImage(View(MakeController("OTHER", {0}, 1)), pool, kKindDevicePool, 0x38000000, 0x38000000);
  struct Case {
    TreeHandle node;
    TreeHandle parent;
    const char* name;
    std::uint32_t kind;
    std::uint32_t bits;
    bool edit;
  } cases[] = {
      {online, port, "ONLINE", kKindPorts, 0x10000000, false},
      {other, pool, "WELDER ONE", kKindDevicePool, 0x38000000, true},
  };
  for (const Case& k : cases) {
    // The identical-name question, once it is up, is answered Rename.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&answer] {
      if (auto* ask = qobject_cast<CAskRenDlg*>(QApplication::activeModalWidget())) {
        answer.stop();
        ask->done(CAskRenDlg::kRename);
      }
    });
    answer.start(5);
    c->OnTaskDone(DeviceRead(k.node, MakeController(k.name, {0}, 2), 320));
    answer.stop();
    EXPECT_FALSE(c->Data().Tree().IsValid(k.node)) << k.name;
    TreeHandle fresh = TREE_NONE;
    const CTreeMgr& t = c->Data().Tree();
    for (TreeHandle h = t.GetChildItem(k.parent); h != TREE_NONE; h = t.GetNextSiblingItem(h))
      if (h != device && c->Data().Label(h) == QLatin1String(k.name)) fresh = h;
    ASSERT_NE(fresh, TREE_NONE) << k.name;
    const std::uint32_t f = t.GetItemFlags(fresh);
    EXPECT_EQ(f & TreeFlag::kKindMask, k.kind) << k.name;
    EXPECT_EQ(f & 0x38000000u, k.bits) << k.name;
    Pump();
    EXPECT_EQ(c->Tree()->IsEditingLabel(), k.edit) << k.name;
    if (k.edit) {
      EXPECT_EQ(c->Tree()->currentIndex(), c->Model()->IndexOf(fresh));
    }
    QWidget* editor = c->Tree()->findChild<QWidget*>(QStringLiteral("labelEdit"));
    if (editor) QTest::keyClick(editor, Qt::Key_Escape);
    Pump();
  }
}

// The end of a Ferlo transfer (whatever its result) closes the stand-by dialog, shows the main
// window again and scans the port again: its old items go and it gets a new channel.
TEST_F(ContainerRequestsTest, FerloTransferEndClosesTheStandByAndRescans) {
  const TreeHandle ferlo = AddPort(9, kFerloPortKind);
  const TreeHandle stale =
      c->InsertDeviceImage(View(MakeController("FERLO", {0}, 1)), ferlo, kKindPorts, 0x10000000, 0x10000000);
  ASSERT_EQ(c->Data().ChannelOf(ferlo), nullptr);
  frame.hide();
  QPointer<CWaitDlg> wait = new CWaitDlg(nullptr);
  ComTask done = Finished(kTaskSendFerloDataFile, ferlo, false, kFerloFileSize);
  done.Context = QVariant::fromValue(QPointer<QObject>(wait.data()));
  c->OnTaskDone(done);
  EXPECT_TRUE(wait.isNull());
  EXPECT_TRUE(frame.isVisible());
  Pump();
  EXPECT_FALSE(c->Data().Tree().IsValid(stale));
  EXPECT_NE(c->Data().ChannelOf(ferlo), nullptr);
}

// What the drag cursor shows, by the drop action the container answers.
TEST(TreeDragCursor, BadgeFollowsTheDropAction) {
  struct Case {
    int action;
    bool ctrl;
    bool allowed;
    int badge;
  } cases[] = {
      {kDropRefused, false, false, 0},
      {kDropMove, false, true, 0},
      {kDropMove, true, true, 0},
      {kDropCopy, false, true, CK7TreeCtrl::kBadgeCopy},
      {kDropMoveOrCopy, false, true, 0},
      {kDropMoveOrCopy, true, true, CK7TreeCtrl::kBadgeCopy},
      {kDropApply, false, true, CK7TreeCtrl::kBadgeApply},
      {kDropReplace, false, true, CK7TreeCtrl::kBadgeReplace},
      {6, false, false, 0},
      {-1, true, false, 0},
  };
  for (const Case& k : cases) {
    const CK7TreeCtrl::DragCursor d = CK7TreeCtrl::DragCursorFor(k.action, k.ctrl);
    EXPECT_EQ(d.allowed, k.allowed) << k.action << " ctrl " << k.ctrl;
    EXPECT_EQ(d.badge, k.badge) << k.action << " ctrl " << k.ctrl;
  }
  // Each badge has a cursor of its own, and it stays the same pixmap for the drag.
  const QImage arrow = CK7TreeCtrl::DragCursorPixmap(0).toImage();
  for (int badge : {2004, 2005, 2006}) {
    EXPECT_NE(CK7TreeCtrl::DragCursorPixmap(badge).toImage(), arrow) << badge;
    EXPECT_EQ(CK7TreeCtrl::DragCursorPixmap(badge).cacheKey(), CK7TreeCtrl::DragCursorPixmap(badge).cacheKey());
  }
  EXPECT_NE(CK7TreeCtrl::DragCursorPixmap(2004).toImage(), CK7TreeCtrl::DragCursorPixmap(2006).toImage());
  if (qEnvironmentVariableIsSet("K7_SCREENSHOTS")) {
    // The four cursors side by side, four times their size, on a light ground.
    QImage strip(4 * 32 * 4, 32 * 4, QImage::Format_RGB32);
    strip.fill(QColor(230, 230, 230));
    QPainter p(&strip);
    int x = 0;
    for (int badge : {0, 2005, 2004, 2006}) {
      p.drawPixmap(QRect(x, 0, 128, 128), CK7TreeCtrl::DragCursorPixmap(badge));
      x += 128;
    }
    p.end();
    strip.save(qEnvironmentVariable("K7_SCREENSHOTS") + QStringLiteral("/tree-drag-cursors.png"));
  }
}

// Dragging over the tree highlights the item under the pointer and shows the badge of what a
// drop there would do: a part onto another part replaces it, a gas onto a part applies it, a
// part onto a group is copied, a controller onto another folder of the pool moves (copied with
// Ctrl), a part onto the material list is refused.
TEST_F(ContainerRequestsTest, DragShowsTheBadgeOfTheTarget) {
  CK7DeviceTree& d = c->Data();
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  const TreeHandle part2 = d.Tree().GetNextSiblingItem(part);
  const TreeHandle group = d.Tree().GetParentItem(part);
  const TreeHandle folder = c->InsertFolder(pool, QStringLiteral("Hall 2"));
  std::array<std::uint8_t, kGasRecordSize> gasEntry{};
  std::memcpy(gasEntry.data(), "ARGON   ", 8);
  gasEntry[8] = 7;
  const TreeHandle gas = d.InsertGasEntry(gasEntry, false);
  ASSERT_NE(gas, TREE_NONE);
  c->Model()->ResetAll();
  CK7TreeCtrl* tree = c->Tree();
  tree->expandAll();
  struct Case {
    const char* what;
    TreeHandle source;
    TreeHandle target;
    Qt::KeyboardModifiers mods;
    int badge;
  } cases[] = {
      {"part on part", part, part2, Qt::NoModifier, CK7TreeCtrl::kBadgeReplace},
      {"gas on part", gas, part2, Qt::NoModifier, CK7TreeCtrl::kBadgeApply},
      {"part on its group", part, group, Qt::NoModifier, CK7TreeCtrl::kBadgeCopy},
      {"device on folder", device, folder, Qt::NoModifier, CK7TreeCtrl::kBadgeNone},
      {"device on folder, Ctrl", device, folder, Qt::ControlModifier, CK7TreeCtrl::kBadgeCopy},
      {"part on the material list", part, d.FindTopNode(kKindMaterials), Qt::NoModifier, -1},
  };
  for (const Case& k : cases) {
    std::unique_ptr<QMimeData> mime(c->Model()->mimeData({c->Model()->IndexOf(k.source)}));
    const QModelIndex i = c->Model()->IndexOf(k.target);
    tree->scrollTo(i);
    const QPoint at = tree->visualRect(i).center();
    // Moves go where the drag entered.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, mime.get(), Qt::LeftButton, k.mods);
    QCoreApplication::sendEvent(tree->viewport(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, mime.get(), Qt::LeftButton, k.mods);
    QCoreApplication::sendEvent(tree->viewport(), &move);
    EXPECT_EQ(tree->DropHighlight(), k.target) << k.what;
    EXPECT_EQ(tree->CurrentDragBadge(), k.badge) << k.what;
    EXPECT_EQ(move.isAccepted(), k.badge >= 0) << k.what;
    if (qEnvironmentVariableIsSet("K7_SCREENSHOTS") && k.badge == CK7TreeCtrl::kBadgeApply) {
      // The window as the user sees it during the drag: the target highlighted, the cursor
      // with its badge at the pointer.
      QImage shot = frame.grab().toImage();
      QPainter p(&shot);
      p.drawPixmap(tree->viewport()->mapTo(&frame, at), CK7TreeCtrl::DragCursorPixmap(k.badge));
      p.end();
      shot.save(qEnvironmentVariable("K7_SCREENSHOTS") + QStringLiteral("/tree-drag-apply.png"));
    }
  }
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(tree->viewport(), &leave);
  EXPECT_EQ(tree->DropHighlight(), TREE_NONE);
  EXPECT_EQ(tree->CurrentDragBadge(), -1);
}

// A drag resting near the top edge scrolls up one line at a time until the top is reached; a
// drag resting on a collapsed controller opens it, and an open one is left open.
TEST_F(ContainerRequestsTest, DragScrollsAtTheEdgeAndOpensFolders) {
  for (int i = 0; i < 4; ++i)
    c->InsertDeviceImage(View(MakeController(QStringLiteral("K7 %1").arg(i).toLatin1().constData(), {0}, 3)), pool,
                         kKindDevicePool, 0x38000000, 0x38000000);
  c->Model()->ResetAll();
  CK7TreeCtrl* tree = c->Tree();
  tree->expandAll();
  tree->scrollToBottom();
  QScrollBar* bar = tree->verticalScrollBar();
  ASSERT_GT(bar->value(), 2);
  std::unique_ptr<QMimeData> mime(c->Model()->mimeData({c->Model()->IndexOf(FirstWith(device, TreeFlag::kPart))}));
  QDragEnterEvent enter(QPoint(40, 40), Qt::CopyAction | Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(tree->viewport(), &enter);
  auto moveTo = [&](QPoint at) {
    QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree->viewport(), &move);
  };
  moveTo(QPoint(40, 10));
  EXPECT_TRUE(tree->AutoScrolling());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !tree->AutoScrolling(); }, 20000));
  EXPECT_EQ(bar->value(), 0);

  tree->collapseAll();
  tree->expand(c->Model()->IndexOf(c->Data().Tree().GetRootItem()));
  tree->expand(c->Model()->IndexOf(pool));
  const QModelIndex closed = c->Model()->IndexOf(device);
  tree->scrollTo(closed);
  moveTo(tree->visualRect(closed).center());
  EXPECT_FALSE(tree->AutoScrolling());
  EXPECT_TRUE(tree->AutoExpanding());
  ASSERT_TRUE(QTest::qWaitFor([&] { return tree->isExpanded(closed); }, 20000));
  moveTo(tree->visualRect(closed).center());
  EXPECT_FALSE(tree->AutoExpanding());
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(tree->viewport(), &leave);
}

// Command 1608 adds the white panel below the item view (150 pixels, the view above it less a
// gap) and removes it again.
TEST_F(ContainerRequestsTest, BottomPanelTogglesBelowTheItemView) {
  QWidget* view = c->ItemView();
  ASSERT_NE(view, nullptr);
  const QRect full = view->geometry();
  ASSERT_TRUE(K7Commands().Execute(1608));
  QWidget* panel = c->BottomPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->objectName(), QStringLiteral("panel59775"));
  EXPECT_EQ(panel->geometry(), QRect(full.left(), c->height() - 150, full.width(), 150));
  EXPECT_EQ(view->geometry(), QRect(full.left(), 0, full.width(), c->height() - 150 - CK7Container::kGap));
  c->SetSplitterPos(400);
  EXPECT_EQ(panel->geometry().left(), view->geometry().left());
  EXPECT_EQ(panel->geometry().right(), view->geometry().right());
  if (qEnvironmentVariableIsSet("K7_SCREENSHOTS"))
    frame.grab().save(qEnvironmentVariable("K7_SCREENSHOTS") + QStringLiteral("/tree-bottom-panel.png"));
  ASSERT_TRUE(K7Commands().Execute(1608));
  EXPECT_EQ(c->BottomPanel(), nullptr);
  EXPECT_EQ(view->geometry().height(), c->height());
}

// A gas dropped on a part that is not shown goes into the part's record; read-only mode
// refuses it. A part file dropped from the desktop is imported into the parts pool, not in
// read-only mode.
TEST_F(ContainerRequestsTest, DroppedGasesAndFilesGoIntoTheTree) {
  CK7DeviceTree& d = c->Data();
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  const TreeHandle target = d.Tree().GetNextSiblingItem(part);
  auto gasNamed = [&](const char* name, std::uint8_t code) {
    std::array<std::uint8_t, kGasRecordSize> entry{};
    std::memset(entry.data(), ' ', 8);
    std::memcpy(entry.data(), name, std::strlen(name));
    entry[8] = code;
    return d.InsertGasEntry(entry, false);
  };
  const TreeHandle argon = gasNamed("ARGON", 7), co2 = gasNamed("CO2", 16);
  c->Model()->ResetAll();
  CK7TreeCtrl* tree = c->Tree();
  tree->expandAll();
  auto drop = [&](QMimeData* mime, TreeHandle onto) {
    const QModelIndex i = c->Model()->IndexOf(onto);
    tree->scrollTo(i);
    const QPoint at = tree->visualRect(i).center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree->viewport(), &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, mime, Qt::LeftButton,
                       Qt::NoModifier);
    QCoreApplication::sendEvent(tree->viewport(), &dropped);
    delete mime;
  };
  auto gasOf = [&] {
    PartItem item;
    EXPECT_TRUE(d.GetPartItem(target, &item, nullptr, nullptr, true));
    return QByteArray(reinterpret_cast<const char*>(item.Record().data()) + 128, 8);
  };
  drop(c->Model()->mimeData({c->Model()->IndexOf(argon)}), target);
  EXPECT_EQ(gasOf(), QByteArray("ARGON   "));
  SetReadOnlyMode(true);
  drop(c->Model()->mimeData({c->Model()->IndexOf(co2)}), target);
  EXPECT_EQ(gasOf(), QByteArray("ARGON   "));

  const QString file = env.Root() + QStringLiteral("/part.k7x");
  ASSERT_TRUE(ExportBinary(d, part, file));
  const TreeHandle parts = d.FindTopNode(kKindPartPool);
  const std::uint32_t before = d.Tree().GetDescendantCount(parts);
  auto urls = [&] {
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(file)});
    return mime;
  };
  drop(urls(), pool);
  EXPECT_EQ(d.Tree().GetDescendantCount(parts), before);
  SetReadOnlyMode(false);
  drop(urls(), pool);
  EXPECT_GT(d.Tree().GetDescendantCount(parts), before);
  EXPECT_EQ(Boxes("Import failed!"), 0);
}

// A controller dragged to another folder of the pool is copied there and stays where it was,
// though the cursor showed a move; into the recycle bin it moves.
TEST_F(ContainerRequestsTest, DraggedControllersAreCopied) {
  const TreeHandle folder = c->InsertFolder(pool, QStringLiteral("Line 3"));
  ASSERT_EQ(c->DropAction(device, folder, false), kDropMove);
  c->Drop(device, folder, false);
  const CTreeMgr& t = c->Data().Tree();
  ASSERT_TRUE(t.IsValid(device));
  EXPECT_EQ(t.GetParentItem(device), pool);
  const TreeHandle copy = t.GetChildItem(folder);
  ASSERT_NE(copy, TREE_NONE);
  EXPECT_EQ(c->Data().Label(copy), c->Data().Label(device));
  const TreeHandle bin = c->Data().FindTopNode(kKindRecycleBin);
  g_answer = kIdYes;
  c->Drop(copy, bin, false);
  EXPECT_EQ(t.GetParentItem(copy), bin);
  EXPECT_EQ(t.GetChildItem(folder), TREE_NONE);
}

// A part copied into its own group takes the next free number there (so the controller's
// image keeps every part); a controller copied into its own folder is renamed by a label
// edit; one copied next to a same-named controller goes when the user cancels.
TEST_F(ContainerRequestsTest, DroppedCopiesAreNumberedOrRenamed) {
  CK7DeviceTree& d = c->Data();
  const CTreeMgr& t = d.Tree();
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  const TreeHandle group = t.GetParentItem(part);
  ASSERT_EQ(c->DropAction(part, group, false), kDropCopy);
  c->Drop(part, group, false);
  ASSERT_EQ(t.GetChildCount(group), 6u);
  PartItem copy;
  const TreeHandle last = c->Tree()->SelectedNode();
  ASSERT_TRUE(d.GetPartItem(last, &copy, nullptr, nullptr, true));
  EXPECT_EQ(copy.Index(), 5);
  EXPECT_TRUE(d.Label(last).startsWith(QLatin1String("06: "))) << d.Label(last).toStdString();
  {
    // The copy's own history: naming it for its slot is one step; undone, the source's texts
    // come back.
    PartItem original;
    ASSERT_TRUE(d.GetPartItem(part, &original, nullptr, nullptr, true));
    std::unique_ptr<UnDoReDo> history = d.TakeItemUndo(last);
    ASSERT_NE(history, nullptr);
    std::array<std::uint8_t, 256> record;
    std::memcpy(record.data(), copy.Record().data(), 256);
    history->SetBuffer(record.data(), -1);
    ASSERT_TRUE(history->Undo());
    EXPECT_EQ(std::memcmp(record.data() + 196, original.Record().data() + 196, 60), 0);
  }
  Image image(DeviceImage::kSize);
  ASSERT_TRUE(c->BuildDeviceImage(device, std::span<std::uint8_t, DeviceImage::kSize>(image.data(), image.size())));
  int present = 0;
  for (int p = 0; p < 31; ++p) present += (image[DeviceImage::BlockOffset(0, 0, 0) + 97 + p] & 0x80) != 0;
  EXPECT_EQ(present, 6);
  Pump();
  EXPECT_FALSE(c->Tree()->IsEditingLabel());

  c->Drop(device, pool, true);
  Pump();
  ASSERT_TRUE(c->Tree()->IsEditingLabel());
  const TreeHandle renamed = c->Tree()->SelectedNode();
  EXPECT_NE(renamed, device);
  EXPECT_EQ(d.Label(renamed), d.Label(device));
  if (QWidget* editor = c->Tree()->findChild<QWidget*>(QStringLiteral("labelEdit"))) QTest::keyClick(editor, Qt::Key_Escape);
  Pump();

  const TreeHandle folder = c->InsertFolder(pool, QStringLiteral("Line 4"));
  c->Drop(device, folder, false);
  const TreeHandle first = t.GetChildItem(folder);
  ASSERT_NE(first, TREE_NONE);
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&answer] {
    if (auto* ask = qobject_cast<CAskRenDlg*>(QApplication::activeModalWidget())) {
      answer.stop();
      ask->done(CAskRenDlg::kCancel);
    }
  });
  answer.start(5);
  c->Drop(device, folder, false);
  answer.stop();
  EXPECT_EQ(t.GetChildCount(folder), 1u);
  EXPECT_EQ(t.GetChildItem(folder), first);
}

// A pool part shown in the editor gets the same controller's part on a port as its comparison
// copy; a part without a counterpart gets none.
TEST_F(ContainerRequestsTest, EditorComparesWithTheCounterpart) {
  Image online = MakeController("WELDER ONE", {0}, 5);
  online[DeviceImage::BlockOffset(0, 0, 1) + 20] = 99;
  const TreeHandle port = AddPort(5, 5);
  ASSERT_NE(c->InsertDeviceImage(View(online), port, kKindPorts, 0x10000000, 0x10000000), TREE_NONE);
  const TreeHandle lonely =
      c->InsertDeviceImage(View(MakeController("LONELY", {0}, 1)), pool, kKindDevicePool, 0x38000000, 0x38000000);
  c->Model()->ResetAll();
  struct Case {
    TreeHandle part;
    bool compared;
  } cases[] = {{FirstWith(device, TreeFlag::kPart), true}, {FirstWith(lonely, TreeFlag::kPart), false}};
  for (const Case& k : cases) {
    c->Tree()->SelectNode(k.part);
    c->Tree()->ReportSelection();
    ASSERT_NE(c->EditorView(), nullptr);
    std::array<std::uint8_t, 256> original{};
    EXPECT_EQ(c->EditorView()->FreeOriginal(original.data()), k.compared);
    if (k.compared) {
      EXPECT_EQ(original[20], 99);
    }
  }
}
