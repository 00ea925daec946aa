// The device tree window offscreen: the item view follows the selection, the splitter keeps
// its limits, quick arrow presses report one selection, drops and dropped files reach the
// container, a refused rename reopens the editor, and closing saves the pool.
#include "ContainerRig.h"

#include "core/CK7ToolApp.h"
#include "core/CStatBar.h"
#include "core/K7Format.h"
#include "core/K7Strings.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/ComTask.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/DeviceSummary.h"
#include "partdata/SchweissDaten.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/TreeOps.h"
#include "support/TestSupport.h"
#include "views/CFolderView.h"
#include "views/CK7Container.h"
#include "views/CSchweissView.h"
#include "views/DeviceTreeModel.h"

#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using Image = k7test::ControllerImage;
using k7test::MakeController;
using k7test::PutText;
using k7test::View;

int g_boxAnswer = kIdYes;
QStringList g_boxes;
int AnswerBox(const QString& text, unsigned) {
  g_boxes << text;
  return g_boxAnswer;
}

// The pool's controller has five parts.
class ContainerTest : public k7test::ContainerRig {
 protected:
  ContainerTest() : ContainerRig(5, &AnswerBox) {}
  void SetUp() override {
    g_boxes.clear();
    g_boxAnswer = kIdYes;
    ContainerRig::SetUp();
  }
  // Takes the data over, as a drag does.
  void DropOn(QMimeData* mime, TreeHandle target, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const std::unique_ptr<QMimeData> owned(mime);
    CK7TreeCtrl* tree = c->Tree();
    const QModelIndex i = c->Model()->IndexOf(target);
    tree->scrollTo(i);
    const QPoint at = tree->visualRect(i).center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, mods);
    QCoreApplication::sendEvent(tree->viewport(), &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, mods);
    QCoreApplication::sendEvent(tree->viewport(), &drop);
  }
  QMimeData* NodeMime(TreeHandle node) {
    return c->Model()->mimeData({c->Model()->IndexOf(node)});
  }
};

}  // namespace

// Part, folder, part, part, device, log: each selection brings the view of its kind; two
// parts in a row keep one editor that is only reloaded.
TEST_F(ContainerTest, ItemViewFollowsTheSelection) {
  const TreeHandle part1 = FirstWith(device, TreeFlag::kPart);
  ASSERT_NE(part1, TREE_NONE);
  const TreeHandle part2 = c->Data().Tree().GetNextSiblingItem(part1);

  Select(part1);
  ASSERT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Editor);
  EXPECT_EQ(c->ShownNode(), part1);
  EXPECT_TRUE(c->findChild<CSchweissView*>(QStringLiteral("view59650")));
  CSchweissView* editor = c->EditorView();

  Select(pool);
  ASSERT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Folder);
  EXPECT_EQ(c->ShownNode(), TREE_NONE);
  EXPECT_EQ(c->FolderView()->ItemCount(), 1);  // the controller
  EXPECT_EQ(c->FolderView()->FindNodeItem(device), 0);

  Select(part1);
  editor = c->EditorView();
  Select(part2);
  EXPECT_EQ(c->EditorView(), editor);
  EXPECT_EQ(c->ShownNode(), part2);

  Select(device);
  EXPECT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Editor);
  EXPECT_EQ(c->ShownNode(), device);

  Select(c->Data().FindTopNode(kKindActivity));
  EXPECT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Log);
}

// A part whose record names a process this program does not know (kind 15) shows as the
// empty part; the status bar says why instead of leaving a blank editor without a word.
TEST_F(ContainerTest, UnknownPartKindSaysWhyTheEditorIsEmpty) {
  CStatBar bar;  // the status target while it lives
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  ASSERT_NE(part, TREE_NONE);
  auto payload = c->Data().Tree().MutablePayload(part);
  ASSERT_GE(payload.size(), PartItem::kSize);
  payload[PartItem::kRecordOffset + 14] = 15;
  Select(part);
  ASSERT_EQ(c->ShownNode(), part);
  EXPECT_EQ(c->EditorView()->Kind(), 255);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !bar.FlashText().isEmpty(); }, 5000));
  EXPECT_EQ(bar.FlashText(), K7Format(LoadK7String(64716), c->Data().Label(part), 15));
}

// Deleting the shown and selected part leaves the folder view on its parent, nothing shown.
TEST_F(ContainerTest, DeletingTheSelectionShowsTheParentFolder) {
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  const TreeHandle group = c->Data().Tree().GetParentItem(part);
  Select(part);
  // Read-only mode is a barrier for Delete as for the other changing commands.
  EXPECT_TRUE(K7Commands().Update(34843).enabled);
  SetReadOnlyMode(true);
  EXPECT_FALSE(K7Commands().Update(34843).enabled);
  SetReadOnlyMode(false);
  ASSERT_TRUE(c->DeleteItem(part));
  EXPECT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Folder);
  EXPECT_EQ(c->ShownNode(), TREE_NONE);
  EXPECT_EQ(c->Tree()->SelectedNode(), group);
  EXPECT_EQ(c->FolderView()->ShownNode(), group);
  EXPECT_EQ(c->FolderView()->ItemCount(), 4);
  EXPECT_EQ(c->Model()->rowCount(c->Model()->IndexOf(group)), 4);
}

// The tree keeps at least kMinPane pixels, and so does the view; the default is the larger
// of 250 and a quarter of the width; a drag on the gap moves it within the same limits.
TEST_F(ContainerTest, SplitterStaysWithinItsLimits) {
  struct Case {
    int x, width, want;
  } cases[] = {
      {0, 1000, CK7Container::kMinPane},
      {-5, 1000, CK7Container::kMinPane},
      {300, 1000, 300},
      {990, 1000, 1000 - CK7Container::kMinPane},
      {150, 200, CK7Container::kMinPane},  // too narrow for both: the tree keeps its minimum
  };
  for (const Case& k : cases) EXPECT_EQ(CK7Container::ClampSplitter(k.x, k.width), k.want) << k.x << "/" << k.width;

  EXPECT_EQ(c->SplitterPos(), 250);  // no setting, 1000 / 4 < 250
  CK7Container wide(nullptr, DeviceTreePaths::InFolder(env.Root()), false);
  wide.resize(1600, 500);
  wide.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(wide.SplitterPos(), 400);

  // Drag the gap far to the right: the view keeps its minimum.
  const int gapX = c->Tree()->width() + CK7Container::kGap / 2;
  QTest::mousePress(c.get(), Qt::LeftButton, Qt::NoModifier, QPoint(gapX, 100));
  QTest::mouseMove(c.get(), QPoint(2000, 100));
  QTest::mouseRelease(c.get(), Qt::LeftButton, Qt::NoModifier, QPoint(2000, 100));
  EXPECT_EQ(c->Tree()->width(), 1000 - CK7Container::kMinPane);
  EXPECT_EQ(c->ItemView()->geometry().right(), 999);
  EXPECT_EQ(c->SplitterPos(), 1000 - CK7Container::kMinPane);
}

// Five quick arrow presses report one selection, the last; Enter reports at once.
TEST_F(ContainerTest, QuickArrowPressesReportOnce) {
  Select(c->Data().Tree().GetRootItem());
  QSignalSpy shown(c.get(), &CK7Container::SelectionShown);
  c->Tree()->setFocus();
  for (int i = 0; i < 5; ++i) QTest::keyClick(c->Tree(), Qt::Key_Down);
  const TreeHandle last = c->Tree()->SelectedNode();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.count() > 0; }));
  QCoreApplication::processEvents();
  ASSERT_EQ(shown.count(), 1);
  EXPECT_EQ(shown.at(0).at(0).value<TreeHandle>(), last);
  EXPECT_NE(last, c->Data().Tree().GetRootItem());

  QTest::keyClick(c->Tree(), Qt::Key_Return);
  EXPECT_EQ(shown.count(), 2);
}

// A controller dropped on a K7 pool folder is copied into it; a part dropped on the recycle
// bin asks first, and stays when the answer is No; a file dropped from the desktop reaches
// the container with its path.
TEST_F(ContainerTest, DropsReachTheContainer) {
  const TreeHandle folder = c->InsertFolder(pool, QStringLiteral("Line 2"));
  ASSERT_NE(folder, TREE_NONE);
  // Within the pool a drop copies with Ctrl held and moves without.
  EXPECT_EQ(c->DropAction(device, folder, false), kDropMove);
  DropOn(NodeMime(device), folder, Qt::ControlModifier);
  const TreeHandle copy = c->Data().Tree().GetChildItem(folder);
  ASSERT_NE(copy, TREE_NONE);
  EXPECT_TRUE(c->Data().Tree().GetItemFlags(copy) & TreeFlag::kDevice);
  EXPECT_EQ(c->Data().Tree().GetDescendantCount(copy), c->Data().Tree().GetDescendantCount(device));
  EXPECT_EQ(c->Model()->rowCount(c->Model()->IndexOf(folder)), 1);
  EXPECT_TRUE(c->Data().Tree().IsValid(device));

  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  const TreeHandle bin = c->Data().FindTopNode(kKindRecycleBin);
  EXPECT_EQ(c->DropAction(part, bin, false), kDropMove);
  g_boxAnswer = kIdNo;
  DropOn(NodeMime(part), bin);
  ASSERT_EQ(g_boxes.size(), 1);
  EXPECT_EQ(c->Data().Tree().GetChildItem(bin), TREE_NONE);
  g_boxAnswer = kIdYes;
  DropOn(NodeMime(part), bin);
  EXPECT_EQ(c->Data().Tree().GetParentItem(part), bin);
  EXPECT_EQ(c->Data().Tree().GetItemFlags(part) & TreeFlag::kKindMask, std::uint32_t(kKindRecycleBin));
  // Nothing moves into its own subtree.
  EXPECT_EQ(c->DropAction(pool, folder, false), kDropRefused);

  QSignalSpy files(c.get(), &CK7Container::FileDropped);
  auto* mime = new QMimeData;
  mime->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/backup file.k7x"))});
  DropOn(mime, pool);
  ASSERT_EQ(files.count(), 1);
  EXPECT_EQ(files.at(0).at(0).toString(), QStringLiteral("/tmp/backup file.k7x"));
}

// A rename to a sibling's name is refused and the same item goes back into label editing; a
// unique name is taken, with the part's number in front.
TEST_F(ContainerTest, RenameRefusedForDuplicateReopensTheEditor) {
  const TreeHandle part1 = FirstWith(device, TreeFlag::kPart);
  const TreeHandle part2 = c->Data().Tree().GetNextSiblingItem(part1);
  const QString before = c->Data().Label(part2);
  EXPECT_EQ(c->LabelEditText(part2), QStringLiteral("Part 2"));
  EXPECT_EQ(c->LabelEditLength(part2), 20);

  c->Tree()->SelectNode(part2);
  c->Tree()->EditSelected();
  QPointer<QLineEdit> first = c->Tree()->findChild<QLineEdit*>(QStringLiteral("labelEdit"));
  ASSERT_TRUE(first);
  first->setText(QStringLiteral("Part 1"));
  QTest::keyClick(first, Qt::Key_Return);
  // The refused editor goes, and a new one opens on the same item.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !first && c->Tree()->IsEditingLabel(); }));
  EXPECT_EQ(c->Tree()->currentIndex(), c->Model()->IndexOf(part2));
  EXPECT_EQ(c->Data().Label(part2), before);

  QLineEdit* line = c->Tree()->findChild<QLineEdit*>(QStringLiteral("labelEdit"));
  ASSERT_TRUE(line);
  line->setText(QStringLiteral("Root pass"));
  QTest::keyClick(line, Qt::Key_Return);
  // The delegate commits after the key event, from the event loop.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->Tree()->IsEditingLabel(); }));
  EXPECT_EQ(c->Data().Label(part2), QStringLiteral("02: Root pass"));

  SetReadOnlyMode(true);
  EXPECT_EQ(c->LabelEditLength(part2), 0);
  SetReadOnlyMode(false);
}

// Closing saves the pool with the controller and its parts.
TEST_F(ContainerTest, CloseSavesThePool) {
  const DeviceTreePaths paths = DeviceTreePaths::InFolder(env.Root());
  c->ClosePane();
  ASSERT_TRUE(QFile::exists(paths.devicePool));
  CK7DeviceTree back(nullptr, paths);
  back.BuildRoots();
  ASSERT_TRUE(back.LoadDevicePool());
  const TreeHandle restored = back.FindPoolDeviceByName(QStringLiteral("WELDER ONE"));
  ASSERT_NE(restored, TREE_NONE);
  EXPECT_EQ(back.Tree().GetDescendantCount(restored), c->Data().Tree().GetDescendantCount(device));
}

// A network-scan answer on a scanning port: the controller found goes below the port, and the
// port's scan mask is stored under its key.
TEST_F(ContainerTest, ScanResultStoresThePortsScanMask) {
  const TreeHandle host = c->Hosts().FindHostNode(0xFFFFFFFFu, 0);
  ASSERT_NE(host, TREE_NONE);
  std::vector<std::uint8_t> rec(CK7Container::kPortRecordSize, 0);
  qToLittleEndian<std::uint32_t>(0xFFFFFFFFu, rec.data());
  qToLittleEndian<std::uint16_t>(7, rec.data() + 6);
  rec[14] = 0x04;  // scan running
  const TreeHandle port = c->InsertNode(0x0004000E, rec, host, QStringLiteral("COM7"), 2);
  ASSERT_NE(port, TREE_NONE);
  QByteArray job(int(kScanJobSize), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(job.data());
  qToLittleEndian<std::uint32_t>(port, p + 4);
  p[8] = 1;
  p[9] = 3;
  p[10] = 0x81;
  PutText(p + 17 + 129, "NET WELDER", 30);
  EXPECT_FALSE(c->OnScanResult(kScanIdentified, job.left(200)));
  ASSERT_TRUE(c->OnScanResult(kScanIdentified, job));
  ASSERT_NE(c->Data().Tree().GetChildItem(port), TREE_NONE);
  EXPECT_EQ(c->Data().Label(c->Data().Tree().GetChildItem(port)), QStringLiteral("NET WELDER"));
  CK7ToolApp* app = K7App();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->GetProfileString(QStringLiteral("K7Network"), QStringLiteral("ScanWhatCOM7"), QString()).indexOf('1'), 7);
}

// The controller's image holds its parts and every group's header, group 3 included.
TEST_F(ContainerTest, DeviceImageHoldsPartsAndEveryGroupHeader) {
  Select(FirstWith(device, TreeFlag::kPart));
  std::vector<std::uint8_t> image(DeviceImage::kSize, 0xEE);
  ASSERT_TRUE(c->BuildDeviceImage(device, std::span<std::uint8_t, DeviceImage::kSize>(image.data(), DeviceImage::kSize)));
  const Image source = MakeController("WELDER ONE", 5);
  for (int j = 0; j < 5; ++j) {
    EXPECT_EQ(image[DeviceImage::BlockOffset(0, 0, 0) + 97 + j] & 0x80, 0x80);
    EXPECT_EQ(std::memcmp(image.data() + DeviceImage::BlockOffset(0, 0, j + 1) + 176,
                          source.data() + DeviceImage::BlockOffset(0, 0, j + 1) + 176, 20), 0);
  }
  EXPECT_EQ(image[DeviceImage::BlockOffset(0, 0, 0) + 97 + 5], 0);
  for (unsigned g = 0; g < 4; ++g) {
    const std::uint8_t* header = image.data() + DeviceImage::BlockOffset(0, g, 0);
    EXPECT_TRUE(std::any_of(header, header + 256, [](std::uint8_t b) { return b != 0; })) << "group " << g;
  }
  std::uint32_t flags = c->Data().Tree().GetItemFlags(device);
  c->Data().Tree().SetItemFlags(device, flags | TreeFlag::kIncomplete);
  EXPECT_FALSE(c->BuildDeviceImage(device, std::span<std::uint8_t, DeviceImage::kSize>(image.data(), DeviceImage::kSize)));
  c->Data().Tree().SetItemFlags(device, flags);
}

// A copy that bears a sibling's name: Rename leaves both for a label edit, Cancel drops the
// copy, Replace puts a copy of it in the sibling's place (both nodes go); a unique name asks
// nothing.
TEST_F(ContainerTest, DuplicateNameAsksRenameCancelOrReplace) {
  const CTreeMgr& t = c->Data().Tree();
  struct Case {
    const char* button;
    int result;
    bool copyStays, originalStays;
  } cases[] = {{"button1", 2, true, true}, {"button2", 0, false, true}, {"button34699", 0, false, false}};
  for (const Case& k : cases) {
    const TreeHandle original = FirstWith(pool, TreeFlag::kDevice);
    const TreeHandle copy =
        c->InsertDeviceImage(View(MakeController("WELDER ONE", 1)), pool, kKindDevicePool, 0x38000000, 0x38000000);
    ASSERT_NE(copy, TREE_NONE);
    QString asked;
    QTimer::singleShot(0, [&] {
      QWidget* box = QApplication::activeModalWidget();
      ASSERT_NE(box, nullptr);
      asked = box->objectName();
      box->findChild<QPushButton*>(QString::fromLatin1(k.button))->click();
    });
    EXPECT_EQ(c->ResolveDuplicateName(copy), k.result) << k.button;
    EXPECT_EQ(asked, QStringLiteral("dialog3003"));
    EXPECT_EQ(t.IsValid(copy), k.copyStays) << k.button;
    EXPECT_EQ(t.IsValid(original), k.originalStays) << k.button;
    EXPECT_EQ(t.GetChildCount(pool), 1u + (k.copyStays && k.originalStays)) << k.button;
    if (t.IsValid(copy) && t.IsValid(original)) {
      ASSERT_TRUE(c->DeleteItem(copy));
    }
  }
  EXPECT_EQ(c->ResolveDuplicateName(FirstWith(pool, TreeFlag::kDevice)), 1);
}

// The editor storing a part read from a controller replaces the same part of the same-named
// pool controller, but only once the user agreed; a part without a counterpart stores nothing
// elsewhere and asks nothing.
TEST_F(ContainerTest, StoredPartReplacesItsCounterpartAfterTheQuestion) {
  const CTreeMgr& t = c->Data().Tree();
  std::vector<std::uint8_t> record(19, 0);
  record[6] = 1;
  record[10] = 3;
  const TreeHandle port = c->InsertNode(0x0004000E, record, t.GetRootItem(), QStringLiteral("COM3"), 2);
  Image img = MakeController("WELDER ONE", 2);
  PutText(img.data() + DeviceImage::BlockOffset(0, 0, 1) + 176, "Read from K7", 20);
  const TreeHandle online = c->InsertDeviceImage(View(img), port, kKindPorts, 0x18000000, 0x18000000);
  ASSERT_NE(online, TREE_NONE);
  const TreeHandle read = c->Ops().FindPartNode(online, 0, 0, 1);
  const TreeHandle twin = c->Ops().FindPartNode(device, 0, 0, 1);
  ASSERT_NE(read, TREE_NONE);
  ASSERT_NE(twin, TREE_NONE);
  auto recordOf = [&](TreeHandle node) {
    PartItem item;
    EXPECT_TRUE(c->Data().GetPartItem(node, &item, nullptr, nullptr, true));
    return std::vector<std::uint8_t>(item.Record().begin(), item.Record().end());
  };
  const auto pooled = recordOf(twin);
  ASSERT_NE(recordOf(read), pooled);

  Select(read);
  ASSERT_EQ(c->ShownNode(), read);
  const PartRecord edited{};
  for (const int answer : {kIdNo, kIdYes}) {
    g_boxes.clear();
    g_boxAnswer = answer;
    EXPECT_EQ(c->StoreRecord(edited), answer == kIdYes);
    ASSERT_EQ(g_boxes.size(), 1);
    EXPECT_TRUE(g_boxes[0].contains(QStringLiteral("WELDER"))) << g_boxes[0].toStdString();
    EXPECT_EQ(recordOf(twin) == pooled, answer == kIdNo);
  }
  EXPECT_EQ(recordOf(twin), recordOf(read));
  EXPECT_TRUE(c->Data().Label(twin).contains(QStringLiteral("Read from K7"))) << c->Data().Label(twin).toStdString();
  EXPECT_TRUE(t.IsValid(read));

  // The pool's second part has its twin as well; a part of a lone pool controller has none.
  const TreeHandle lone =
      c->InsertDeviceImage(View(MakeController("WELDER TWO", 1)), pool, kKindDevicePool, 0x38000000, 0x38000000);
  Select(FirstWith(lone, TreeFlag::kPart));
  g_boxes.clear();
  EXPECT_FALSE(c->StoreRecord(edited));
  EXPECT_TRUE(g_boxes.isEmpty());
}
