// The command map: routing by priority, handlers attached later, entries that die with their
// owner, and the focused list window's own Copy, Cut and Delete.
#include "core/CListWnd.h"
#include "core/K7Commands.h"
#include "core/K7SmallControls.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>

#include <gtest/gtest.h>

#include <memory>

namespace {
constexpr int kId = 64001;  // an id no window of the program uses

class TwoRows : public CListWnd {
 public:
  QString GetHeaderText() override { return QStringLiteral("A"); }
  int GetLineCount() override { return 2; }
  bool GetLines(int first, int count, QStringList& rows) override {
    for (int i = first; i < first + count && i < 2; ++i) rows << QStringLiteral("row%1").arg(i);
    return true;
  }
};
}  // namespace

TEST(CommandMap, RoutesByPriorityAndFallsThrough) {
  CCommandMap m;
  EXPECT_FALSE(m.Update(kId).enabled);  // no handler: disabled
  EXPECT_FALSE(m.Execute(kId));
  std::vector<int> order;
  bool containerTakes = false;
  m.Add(kId, kCmdPriorityApp, nullptr, [&](int) { order.push_back(1); return true; });
  m.Add(kId, kCmdPriorityContainer, nullptr, [&](int) { order.push_back(3); return containerTakes; });
  m.Add(kId, kCmdPriorityFrame, nullptr, [&](int) { order.push_back(2); return false; });
  EXPECT_TRUE(m.Execute(kId));
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  order.clear();
  containerTakes = true;
  EXPECT_TRUE(m.Execute(kId));
  EXPECT_EQ(order, (std::vector<int>{3}));
  EXPECT_TRUE(m.Update(kId).enabled);  // handled, no rule: enabled
}

TEST(CommandMap, RulesRangesAndOwners) {
  CCommandMap m;
  auto owner = std::make_unique<QObject>();
  int ran = 0;
  m.Add(kId, kId + 9, kCmdPriorityFrame, owner.get(), [&](int id) { ran = id; return true; },
        [](CCmdUI& ui) {
          ui.checkable = true;
          ui.checked = (ui.id - kId) % 2 == 0;
          ui.enabled = ui.id != kId + 5;
          return true;
        });
  EXPECT_TRUE(m.Execute(kId + 3));
  EXPECT_EQ(ran, kId + 3);
  EXPECT_TRUE(m.Update(kId + 4).checked);
  EXPECT_FALSE(m.Update(kId + 3).checked);
  EXPECT_FALSE(m.Update(kId + 5).enabled);
  EXPECT_FALSE(m.HasHandler(kId + 10));
  owner.reset();  // the entry goes with its owner
  EXPECT_FALSE(m.HasHandler(kId + 3));
  EXPECT_FALSE(m.Update(kId + 3).enabled);
}

// A focused list answers the Edit commands itself; when it loses the focus they go back to
// whoever else handles them.
TEST(CommandMap, FocusedListHandlesCopyFromTheMenu) {
  QWidget window;
  auto* list = new TwoRows;
  list->setParent(&window);
  auto* other = new CMyTabCtrl(&window);
  window.show();
  window.activateWindow();
  list->setFocus();
  QCoreApplication::processEvents();
  if (!list->hasFocus()) GTEST_SKIP() << "the platform gives no keyboard focus";
  QApplication::clipboard()->clear();
  EXPECT_TRUE(K7Commands().Update(57634).enabled);
  EXPECT_TRUE(K7Commands().Execute(57634));
  EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("row1")));
  other->setFocus();
  QCoreApplication::processEvents();
  EXPECT_FALSE(K7Commands().HasHandler(57634));

  // Delete in the small controls runs the main window's Delete command.
  int deletes = 0;
  const int token = K7Commands().Add(34843, kCmdPriorityContainer, nullptr, [&](int) {
    ++deletes;
    return true;
  });
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QCoreApplication::sendEvent(other, &del);
  EXPECT_EQ(deletes, 1);
  K7Commands().Remove(token);
}
