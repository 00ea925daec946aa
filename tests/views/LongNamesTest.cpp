// Names longer than their place (translated node names, long controller names) are shown whole:
// the tree scrolls sideways instead of cutting a name short, and the folder view's icon grid
// widens to the longest word of the names it shows.
#include "ContainerRig.h"

#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "views/CFolderView.h"
#include "views/CK7Container.h"
#include "views/CK7TreeCtrl.h"
#include "views/DeviceTreeModel.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace {

int AnswerYes(const QString&, unsigned) { return kIdYes; }

// "Surveillance LOG" as a language may have it: a name the 250-pixel tree pane is too narrow for.
class LongSurveillanceName : public IK7StringSource {
 public:
  bool Lookup(unsigned id, QString* text) const override {
    if (id != 61280) return false;
    *text = QStringLiteral("Überwachungsprotokolle K7");
    return true;
  }
};

class LongNamesTest : public k7test::ContainerRig {
 protected:
  LongNamesTest() : ContainerRig(1, &AnswerYes) {}
};

}  // namespace

TEST_F(LongNamesTest, TreeScrollsSidewaysAndFolderGridWidens) {
  // One word of 20 capitals: wider than the default icon grid, and with its depth in the tree
  // wider than the 250-pixel tree pane.
  const TreeHandle wide = c->InsertDeviceImage(k7test::View(k7test::MakeController("WELDINGCELLCONTROLER", 1)),
                                               pool, kKindDevicePool, 0x38000000, 0x38000000);
  ASSERT_NE(wide, TREE_NONE);
  CK7TreeCtrl* tree = c->Tree();
  const QModelIndex i = c->Model()->IndexOf(wide);
  const QString label = i.data(Qt::DisplayRole).toString();
  ASSERT_TRUE(label.contains(QStringLiteral("WELDINGCELLCONTROLER"))) << label.toStdString();
  tree->scrollTo(i);
  QCoreApplication::processEvents();
  const QRect cell = tree->visualRect(i);
  ASSERT_TRUE(cell.isValid());
  EXPECT_GT(cell.right(), tree->viewport()->width()) << "the name does not reach past the pane";
  EXPECT_GE(cell.width(), tree->sizeHintForIndex(i).width());
  EXPECT_GT(tree->horizontalScrollBar()->maximum(), 0);
  // Short names still select across the whole pane.
  EXPECT_GE(tree->header()->sectionSize(0), tree->viewport()->width());

  Select(pool);
  ASSERT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Folder);
  CFolderCtrl* icons = c->FolderView()->List();
  const int wideGrid = icons->gridSize().width();
  EXPECT_GT(wideGrid, QFontMetrics(icons->font()).horizontalAdvance(label));
  EXPECT_LE(wideGrid, CFolderCtrl::kMaxGridWidth);

  // A folder of shorter names narrows the grid again.
  Select(c->Data().Tree().GetRootItem());
  ASSERT_EQ(c->CurrentViewKind(), CK7Container::ViewKind::Folder);
  EXPECT_LT(icons->gridSize().width(), wideGrid);
}

// The tree pane opens wide enough for the names it shows at first, within a third of the width.
TEST_F(LongNamesTest, TreePaneOpensWideEnoughForTheTopNames) {
  LongSurveillanceName names;
  SetK7StringSource(&names);
  {
    CK7Container window(nullptr, DeviceTreePaths::InFolder(env.Root()), false);
    window.resize(1000, 600);
    window.show();
    QCoreApplication::processEvents();
    EXPECT_GT(window.SplitterPos(), CK7Container::kDefaultSplitter);
    EXPECT_LE(window.SplitterPos(), 1000 / 3);
    EXPECT_EQ(window.Tree()->horizontalScrollBar()->maximum(), 0);
  }
  SetK7StringSource(nullptr);
  EXPECT_EQ(c->SplitterPos(), CK7Container::kDefaultSplitter);  // the English names fit in 250
}
