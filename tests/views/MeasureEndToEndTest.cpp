// The measurement window against a real server in this process (packet switch, server object,
// serial driver) with a simulated controller on a socat pty mapped as COM5: "Measuring values"
// of the controller, received, shows the seams the controller recorded, drawn with curves,
// program stripe and value boxes; a curve toggle, a mode cycle and a cut work by keyboard and
// mouse and change only the window's copy; Apply moves the seams to the controller's twin in
// the K7 pool.
#include "ContainerRig.h"
#include "ServerRig.h"
#include "ViewFixtures.h"

#include "core/CK7ToolApp.h"
#include "core/K7CommandIds.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "server/K7ToolClient.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CK7TreeCtrl.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"
#include "views/MessValues.h"

#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

namespace {


// Pixels of curve `c` inside `rect` of the view's viewport as it is painted: its palette
// colour laid over the white plot at the curves' opacity (204 of 255), give or take the
// edges' smoothing.
int CurvePixels(CMessView* view, int c, QRect rect) {
  const QImage shot = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QColor pal = K7ColorToQColor(GetPaletteColor(4 + c, false));
  auto over = [](int v) { return (v * 204 + 255 * 51) / 255; };
  const int r = over(pal.red()), g = over(pal.green()), b = over(pal.blue());
  rect = rect.translated(view->ContentOffset()).intersected(shot.rect());
  int n = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QRgb px = shot.pixel(x, y);
      if (std::abs(qRed(px) - r) < 12 && std::abs(qGreen(px) - g) < 12 && std::abs(qBlue(px) - b) < 12) ++n;
    }
  return n;
}

int SeamsIn(const CTreeMgr& t, TreeHandle node) {
  const auto p = t.PayloadView(node);
  return mess::SeamCountInList(QByteArrayView(reinterpret_cast<const char*>(p.data()), qsizetype(p.size())));
}

}  // namespace

TEST(MeasureEndToEnd, MeasuringValuesShowTheSeamsTheControllerSent) {
  K7_REQUIRE_TOOL("socat");
  k7test::ScopedK7Env env;
  k7test::ServerInProcess local(0x0100007F, QString());
  ASSERT_TRUE(local.net->IsListening());
  CreateGlobalClient();
  k7sim::CPtyPair pair;
  QString why;
  ASSERT_TRUE(pair.Start(&why)) << why.toStdString();
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  K7App()->SetMetricUnits(true);
  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c.resize(1280, 800);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
    TreeHandle port = TREE_NONE, device = TREE_NONE;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c.Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (device = k7test::ReadController(t, port)) != TREE_NONE; }, 120000));
    // The controller's twin in the K7 pool, before any seam was read.
    const TreeHandle pool = c.Data().FindTopNode(kKindDevicePool);
    ASSERT_EQ(c.DropAction(device, pool, false), kDropCopy);
    c.Drop(device, pool, false);
    const TreeHandle twin = k7test::ReadController(t, pool);
    ASSERT_NE(twin, TREE_NONE);
    const TreeHandle twinMeasures = k7test::FirstWith(t, twin, TreeFlag::kMeasureNode);
    EXPECT_EQ(SeamsIn(t, twinMeasures), 0);

    // "Measuring values" and Receive: the three seams the controller recorded, the last shown.
    const TreeHandle measures = k7test::FirstWith(t, device, TreeFlag::kMeasureNode);
    ASSERT_NE(measures, TREE_NONE);
    c.Tree()->SelectNode(measures);
    c.Tree()->ReportSelection();
    ASSERT_TRUE(K7Commands().Update(kCmdReceive).enabled);
    ASSERT_TRUE(K7Commands().Execute(kCmdReceive));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.MeasureView() && c.MeasureView()->SeamCount() == 3; }, 60000));
    CMeasureWnd* wnd = c.MeasureView();
    EXPECT_EQ(wnd->SeamCombo()->count(), 3);
    EXPECT_EQ(wnd->SeamCombo()->currentIndex(), 2);
    EXPECT_TRUE(wnd->SeamCombo()->currentText().endsWith(QStringLiteral("| Group:00 Teil:03")))
        << wnd->SeamCombo()->currentText().toStdString();
    CMessView* view = wnd->ValueView();
    ASSERT_EQ(view->Seam().Count(), 80);
    Pump();

    // Drawn: the current curve (channel 1) in the plot.
    const QRect plot = view->PlotRect();
    EXPECT_GT(CurvePixels(view, 1, plot), 20);
    view->MoveCursorToSample(40);
    Pump();
    EXPECT_EQ(view->CursorSample(), 40);

    // Keyboard: Down to the current's box, Space switches its curve off and on.
    view->setFocus(Qt::TabFocusReason);
    Pump();
    SendKey(view, Qt::Key_Down);
    ASSERT_EQ(view->FocusedBox(), 1);
    SendKey(view, Qt::Key_Space, QStringLiteral(" "));
    Pump();
    EXPECT_FALSE(view->CurveOn(1));
    EXPECT_EQ(CurvePixels(view, 1, plot), 0);
    // Mouse: its box's colour square switches it on again.
    const QRect box = view->BoxRect(1);
    ClickAt(view->viewport(), QPoint(box.left() + 5, box.center().y()) + view->ContentOffset());
    Pump();
    EXPECT_TRUE(view->CurveOn(1));
    EXPECT_GT(CurvePixels(view, 1, plot), 20);
    // Mouse: a click in the chart cycles the drawing mode.
    const int mode = CMessView::DrawMode();
    ClickAt(view->viewport(), plot.center() + view->ContentOffset());
    EXPECT_EQ(CMessView::DrawMode(), (mode + 1) % 3);

    // The mouse over sample 10, Ctrl+Left: samples 0-9 go from the window's copy only.
    const std::size_t stored = t.PayloadView(measures).size();
    QMouseEvent move(QEvent::MouseMove,
                     QPointF(QPoint(plot.left() + 10 * view->StepX() + 1, plot.top() + 5) + view->ContentOffset()),
                     QPointF(), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &move);
    ASSERT_EQ(view->CursorSample(), 10);
    SendKey(view, Qt::Key_Left, QString(), Qt::ControlModifier);
    Pump();
    EXPECT_EQ(c.MeasureView()->ValueView()->Seam().Count(), 70);
    EXPECT_EQ(t.PayloadView(measures).size(), stored);

    // Apply with the focus outside the window: every seam moves to the pool's twin.
    c.Tree()->setFocus();
    Pump();
    ASSERT_TRUE(K7Commands().Update(kCmdApply).enabled);
    ASSERT_TRUE(K7Commands().Execute(kCmdApply));
    EXPECT_EQ(SeamsIn(t, twinMeasures), 3);
    EXPECT_EQ(SeamsIn(t, measures), 0);
    c.ClosePane();
  }
  sim.Stop();
  DestroyGlobalClient();
}
