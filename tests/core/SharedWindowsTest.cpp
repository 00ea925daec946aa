// The application log window, the skin button, the dialog resizer, the small dialogs, the
// About box and the splash window.
#include "core/CAboutDlg.h"
#include "core/CGeometryWnd.h"
#include "core/CLogFile.h"
#include "core/CLogWnd.h"
#include "core/CxSkinButton.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7SmallControls.h"
#include "core/K7SmallDialogs.h"
#include "core/XSplashDlg.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

// CountingBox answers in place of the real message box, so no test waits for a click: g_boxes
// tells how often a question was asked, g_answer is the reply it gets.
int g_boxes = 0;
int g_answer = kIdNo;
int CountingBox(const QString&, unsigned) {
  ++g_boxes;
  return g_answer;
}

// A strip of six 10 x 8 images; the mask (image 5) is white but for a 4 x 2 block at (3, 2).
QPixmap MakeStrip(bool emptyMask = false) {
  QImage img(60, 8, QImage::Format_RGB32);
  for (int i = 0; i < 6; ++i) {
    QPainter p(&img);
    // The red value grows by 40 per image, so images 0 to 4 differ; image 5 starts at x = 50,
    // which puts the block drawn at x = 53 at x = 3 of the mask.
    p.fillRect(QRect(i * 10, 0, 10, 8), i == 5 ? Qt::white : QColor(i * 40, 0, 0));
    if (i == 5 && !emptyMask) p.fillRect(QRect(53, 2, 4, 2), Qt::black);
  }
  return QPixmap::fromImage(img);
}

}  // namespace

// The log window reads the log's lines; Cut copies them and empties the log only after the
// user agreed, and never in read-only mode.
TEST(LogWnd, CutAsksAndIsRefusedInReadOnlyMode) {
  k7test::ScopedK7Env env;
  CLogFile log;
  ASSERT_TRUE(log.Open(env.DataDir() + QStringLiteral("/K7Tool.Log")));
  log.WriteLogText(LogType::Msg, QStringLiteral("first"));
  log.WriteLogText(LogType::Err, QStringLiteral("second\t"));
  CLogWnd wnd(nullptr, &log);
  EXPECT_EQ(wnd.GetHeaderText(), QStringLiteral("Date\tTime\tUser\tType\tMessage"));
  ASSERT_EQ(wnd.GetLineCount(), 2);
  QStringList rows;
  ASSERT_TRUE(wnd.GetLines(1, 1, rows));
  EXPECT_TRUE(rows.front().endsWith(QStringLiteral("[ERR]\tsecond"))) << rows.front().toStdString();

  // Set before the first cut and reset at the end, since the handler and the read-only mode
  // outlive this test's objects.
  SetMessageBoxHandler(&CountingBox);
  SetReadOnlyMode(true);
  g_boxes = 0;
  // In read-only mode the cut works as a copy: the clipboard gets the text, no question appears
  // and both lines stay.
  wnd.OnEditCut();
  EXPECT_EQ(g_boxes, 0);
  EXPECT_EQ(wnd.GetLineCount(), 2);
  EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("second")));
  SetReadOnlyMode(false);
  g_answer = kIdNo;
  wnd.OnEditCut();
  EXPECT_EQ(g_boxes, 1);
  EXPECT_EQ(wnd.GetLineCount(), 2);
  g_answer = kIdYes;
  wnd.OnEditCut();
  ASSERT_EQ(wnd.GetLineCount(), 1);  // only the note of the deletion stays
  rows.clear();
  ASSERT_TRUE(wnd.GetLines(0, 1, rows));
  EXPECT_TRUE(rows.front().contains(QStringLiteral("(2 Items)"))) << rows.front().toStdString();
  SetMessageBoxHandler(nullptr);
}

TEST(SkinButton, ShapeLooksAndKinds) {
  CxSkinButton push;
  push.SetBitmapStrip(MakeStrip());
  EXPECT_EQ(push.size(), QSize(10, 8));
  EXPECT_EQ(push.mask(), QRegion(QRect(3, 2, 4, 2)));
  EXPECT_EQ(CxSkinButton::RegionFromMask(MakeStrip(true).copy(50, 0, 10, 8).toImage()), QRegion());
  push.setChecked(true);  // a push button never latches
  EXPECT_FALSE(push.isChecked());
  // The image index follows the state: 0 at rest, 2 for a checked button, 4 for a disabled one. It
  // is known even without a strip, as the radio button below shows.
  EXPECT_EQ(push.CurrentImage(), 0);
  push.setEnabled(false);
  EXPECT_EQ(push.CurrentImage(), 4);

  QWidget group;
  auto* a = new CxSkinButton(&group, CxSkinButton::kRadioButton);
  auto* b = new CxSkinButton(&group, CxSkinButton::kRadioButton);
  a->setChecked(true);
  b->setChecked(true);
  EXPECT_FALSE(a->isChecked());
  EXPECT_TRUE(b->isChecked());
  EXPECT_EQ(b->CurrentImage(), 2);
  CxSkinButton check(nullptr, CxSkinButton::kCheckBox);
  check.click();
  EXPECT_TRUE(check.isChecked());
  check.click();
  EXPECT_FALSE(check.isChecked());
}

TEST(DialogResizer, ConstraintsMoveAndStretchButNeverShrink) {
  using namespace Geometry;
  // The constraint holds the flags, then the factors for x, y, width and height. The dialog grows
  // by 60 x 30, so a width factor of 1 gives 30 + 60 = 90, and half the height growth moves y to
  // 20 + 15 = 35. Centred moves by half of both, to (40, 35). Proportional scales the width
  // itself: 30 * 260 / 200 = 39.
  struct Case {
    const char* name;
    CConstraint c;
    QRect expected;  // initial (10, 20, 30x40) in a 200x100 dialog grown to 260x130
  } cases[] = {
      {"none", {0x000F, 0, 0, 0, 0}, QRect(10, 20, 30, 40)},
      {"widen", {0x000F, 0, 0, 1, 0}, QRect(10, 20, 90, 40)},
      {"grow both", {0x000F, 0, 0, 1, 1}, QRect(10, 20, 90, 70)},
      {"follow right", {0x000F, 1, 0, 0, 0}, QRect(70, 20, 30, 40)},
      {"half down", {0x0008, 0, 0.5f, 0, 0}, QRect(10, 35, 30, 40)},
      {"centred", {0x0030, 0, 0, 0, 0}, QRect(40, 35, 30, 40)},
      {"proportional width", {0x0100, 0, 0, 0, 0}, QRect(10, 20, 39, 40)},
  };
  for (const Case& c : cases) {
    CBindCtlToConstraint b{nullptr, QRect(10, 20, 30, 40), c.c};
    EXPECT_EQ(ResizeRect(b, 260, 130, 200, 100), c.expected) << c.name;
    // Smaller than designed: nothing moves left/up or shrinks.
    const QRect small = ResizeRect(b, 150, 80, 200, 100);
    // The dialog is 50 narrower here. Without the lower limit, follow right would end at x = 10 -
    // 50 = -40 and proportional width at 30 * 150 / 200, about 22.
    EXPECT_GE(small.left(), 10) << c.name;
    EXPECT_GE(small.width(), 30) << c.name;
  }
  CConstraint p;
  ASSERT_TRUE(CConstraint::Parse(QStringLiteral("X[0.5]+CY"), &p));
  EXPECT_EQ(p.flags, 0x0006);
  EXPECT_FLOAT_EQ(p.fX, 0.5f);
  EXPECT_FALSE(CConstraint::Parse(QStringLiteral("CZ"), &p));

  CGeometryWnd<QDialog> dlg;
  // Set before the bindings and show(), because this size becomes the design size against which
  // later growth is measured, and the minimum size as well.
  dlg.resize(200, 100);
  auto* edit = new QLineEdit(&dlg);
  edit->setGeometry(10, 20, 30, 20);
  dlg.AddBinding(edit, {0x000F, 0, 0, 1, 0});
  dlg.AddBinding(edit, {0x000F, 1, 0, 0, 0});  // replaces the constraint, keeps the place
  EXPECT_EQ(dlg.Bindings().size(), 1u);
  dlg.show();
  EXPECT_EQ(dlg.DesignSize(), QSize(200, 100));
  EXPECT_EQ(dlg.minimumSize(), QSize(200, 100));
  dlg.resize(250, 100);
  // The dialog grew by 50, so x is 10 + 50 = 60 with the width still 30. The first constraint
  // would have left x at 10 and widened the control to 80.
  EXPECT_EQ(edit->geometry(), QRect(60, 20, 30, 20));
}

TEST(SmallDialogs, LimitsTextsAndResults) {
  CPasswordDlg pwd;
  pwd.Edit()->setText(QStringLiteral("1234567"));
  EXPECT_EQ(pwd.Password(), QStringLiteral("123456"));
  EXPECT_EQ(pwd.Edit()->echoMode(), QLineEdit::Password);
  CPresetNameDlg preset(nullptr, QString(120, QLatin1Char('n')));
  EXPECT_EQ(preset.Name().size(), 100);

  // A name containing %s must come through unchanged, which it would not if it were used as a
  // format string.
  CAskRenDlg ask(nullptr, QStringLiteral("Part 100%s"));
  EXPECT_TRUE(ask.Text().startsWith(QStringLiteral("Part 100%s\n\n")));
  ask.findChild<QPushButton*>(QStringLiteral("button34699"))->click();
  EXPECT_EQ(ask.result(), CAskRenDlg::kReplace);

  CPrnWaitDlg prn;
  prn.show();
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(&prn, &esc);
  // Esc raises the abort flag but does not close the dialog, as it would a plain QDialog.
  EXPECT_TRUE(prn.IsAborted());
  EXPECT_TRUE(prn.isVisible());
}

TEST(SmallDialogs, AboutBoxAndSplashCarryTheVersion) {
  CAboutDlg about;
  EXPECT_TRUE(about.TitleText().startsWith(QStringLiteral("K7Tool ")));
  EXPECT_FALSE(about.TitleText().contains(QLatin1Char('%')));
  ShowSplash(XSplashDlg::kShutdownTemplate);
  XSplashDlg* first = CurrentSplash();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->MessageText().startsWith(QStringLiteral("K7Tool Shutdown.")));
  first->close();  // the user cannot close it
  EXPECT_TRUE(first->isVisible());
  // From here the test asks CurrentSplash() again, because first has been replaced and may no
  // longer exist.
  ShowSplash(XSplashDlg::kStartTemplate);  // replaces the first
  ASSERT_NE(CurrentSplash(), nullptr);
  EXPECT_TRUE(CurrentSplash()->DetailText().contains(QStringLiteral("prepares to start")));
  HideSplash();
  EXPECT_EQ(CurrentSplash(), nullptr);
}

// Tab in a combo box that is the last control of its panel goes on to the control after the
// panel; Esc reaches the parent as a key of its own.
TEST(SmallControls, TabLeavesThePanelAndEscGoesToTheParent) {
  QWidget window;
  auto* before = new QLineEdit(&window);
  auto* panel = new QWidget(&window);
  auto* inner = new QLineEdit(panel);
  auto* combo = new CMyComboBox(panel);
  combo->setFocusPolicy(Qt::StrongFocus);
  auto* after = new QLineEdit(&window);
  QWidget::setTabOrder(before, inner);
  QWidget::setTabOrder(inner, combo);
  QWidget::setTabOrder(combo, after);
  window.show();
  window.activateWindow();
  // Activation can arrive as an event, so the queue runs before the focus check; without focus the
  // Tab test would prove nothing.
  combo->setFocus();
  QCoreApplication::processEvents();
  if (!combo->hasFocus()) GTEST_SKIP() << "the platform gives no keyboard focus";
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QCoreApplication::sendEvent(combo, &tab);
  EXPECT_TRUE(after->hasFocus());

  struct EscCounter : QObject {
    int escapes = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) ++escapes;
      return false;
    }
  } counter;
  panel->installEventFilter(&counter);
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(combo, &esc);
  // Runs the queue too, so an Esc that was posted rather than sent is counted as well.
  QCoreApplication::processEvents();
  EXPECT_EQ(counter.escapes, 1);
}
