// The main window on the offscreen platform: its accelerators, toolbar, size limit, update
// pass, read-only toggle and saved settings.
#include "core/CK7ToolApp.h"
#include "core/CListWnd.h"
#include "core/CStatBar.h"
#include "core/K7AppServices.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "server/WindowPlacement.h"
#include "support/TestSupport.h"
#include "views/CMainFrame.h"
#include "views/MainFrameCommands.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QWheelEvent>
#include <QStyle>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace mainframe;

namespace {

// A pane without lists of its own, so that the frame's accelerators are not taken by them.
class PlainPane : public IK7MainPane {
 public:
  explicit PlainPane(QWidget* parent) : m_widget(new QWidget(parent)) { m_widget->setFocusPolicy(Qt::StrongFocus); }
  QWidget* PaneWidget() override { return m_widget; }
  void ClosePane() override { ++closed; }
  void ReshowSelection() override { ++reshown; }
  bool HasLocalFerloPort() const override { return ferlo; }
  static inline int closed = 0, reshown = 0;
  static inline bool ferlo = false;

 private:
  QWidget* m_widget;
};

class MainFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetReadOnlyMode(false);
    SetMainPaneFactory([](QWidget* parent) { return std::make_unique<PlainPane>(parent); });
    frame = std::make_unique<CMainFrame>();
    frame->show();
    frame->PlaceAtStart();
    QCoreApplication::processEvents();
  }
  void TearDown() override {
    frame.reset();
    SetMainPaneFactory(nullptr);
    K7AppServices().checkAccess = nullptr;
    SetMessageBoxHandler(nullptr);
    SetReadOnlyMode(false);
  }
  k7test::ScopedK7Env env;
  std::unique_ptr<CMainFrame> frame;
};

int g_lastBox = 0;
int RecordBox(const QString& text, unsigned) {
  g_lastBox = text.contains(QLatin1String("Invalid Password")) ? 40010 : -1;
  return kIdOk;
}

}  // namespace

// Every accelerator of table 1000 reaches its command id when its keys are pressed.
TEST_F(MainFrameTest, AcceleratorsRunTheirCommands) {
  std::vector<int> ran;
  std::map<int, int> tokens;
  for (const auto& [key, id] : Accelerators())
    if (!tokens.count(id))
      tokens[id] = K7Commands().Add(id, kCmdPriorityContainer, frame.get(), [&ran](int cmd) {
        ran.push_back(cmd);
        return true;
      });
  frame->RunUpdatePass();
  frame->activateWindow();
  frame->Pane()->PaneWidget()->setFocus();
  for (const auto& [key, id] : Accelerators()) {
    ran.clear();
    const QKeyCombination combo = key[0];
    QTest::keyClick(frame.get(), combo.key(), combo.keyboardModifiers());
    ASSERT_EQ(ran.size(), 1u) << key.toString().toStdString();
    EXPECT_EQ(ran[0], id) << key.toString().toStdString();
  }
  for (const auto& [id, token] : tokens) K7Commands().Remove(token);
}

TEST_F(MainFrameTest, ToolBarHasFifteenButtonsWithTextUnderImages) {
  QToolBar* bar = frame->ToolBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
  int buttons = 0;
  std::vector<int> order;
  for (QAction* a : bar->actions()) {
    if (a->isSeparator()) continue;
    ++buttons;
    QWidget* w = bar->widgetForAction(a);
    auto* button = qobject_cast<QToolButton*>(w);
    ASSERT_NE(button, nullptr);
    QAction* shown = button->defaultAction();
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->icon().isNull()) << shown->objectName().toStdString();
    EXPECT_FALSE(shown->text().isEmpty()) << shown->objectName().toStdString();
    order.push_back(shown->objectName().mid(3).toInt());
  }
  EXPECT_EQ(buttons, 15);
  const std::vector<int> expected = {kCmdReceive, kCmdSend,  kCmdPrint,      kCmdCopy,     kCmdCut,
                                     kCmdPaste,   kCmdDelete, kCmdNewElement, kCmdUndo,     kCmdRedo,
                                     kCmdAutoName, kCmdFontPlus, kCmdFontMinus, kCmdApply, kCmdContinuous};
  EXPECT_EQ(order, expected);
  // "New" carries the drop-down of the "&New" popup.
  auto* newButton = frame->findChild<QToolButton*>(QStringLiteral("tbbutton_34834"));
  ASSERT_NE(newButton, nullptr);
  EXPECT_EQ(newButton->menu(), frame->NewPopup());
}

TEST_F(MainFrameTest, ResizeBelowTheMinimumIsRefused) {
  frame->resize(300, 200);
  QCoreApplication::processEvents();
  EXPECT_GE(frame->width(), 600);
  EXPECT_GE(frame->height(), 400);
  frame->resize(700, 500);
  QCoreApplication::processEvents();
  EXPECT_EQ(frame->size(), QSize(700, 500));
}

// Commands without a handler stand disabled; a handler attached later (another library)
// enables them; update rules check and disable by state.
TEST_F(MainFrameTest, UpdatePassEnablesAndChecksPerState) {
  QAction* receive = frame->CommandAction(kCmdReceive);
  QAction* readOnly = frame->CommandAction(kCmdReadOnly);
  QAction* newElement = frame->CommandAction(kCmdNewElement);
  ASSERT_TRUE(receive && readOnly && newElement);
  frame->RunUpdatePass();
  EXPECT_FALSE(receive->isEnabled());
  EXPECT_FALSE(frame->ToolAction(kCmdReceive)->isEnabled());

  bool connected = false;
  const int token = K7Commands().Add(
      kCmdReceive, kCmdPriorityContainer, nullptr, [](int) { return true; },
      [&connected](CCmdUI& ui) {
        ui.enabled = connected && !GetReadOnlyMode();
        return true;
      });
  frame->RunUpdatePass();
  EXPECT_FALSE(receive->isEnabled());
  connected = true;
  frame->RunUpdatePass();
  EXPECT_TRUE(receive->isEnabled());
  EXPECT_TRUE(frame->ToolAction(kCmdReceive)->isEnabled());

  SetReadOnlyMode(true);
  frame->RunUpdatePass();
  EXPECT_FALSE(receive->isEnabled());
  EXPECT_TRUE(readOnly->isEnabled());
  EXPECT_TRUE(readOnly->isChecked());
  EXPECT_FALSE(newElement->isEnabled());
  SetReadOnlyMode(false);
  frame->RunUpdatePass();
  EXPECT_FALSE(readOnly->isChecked());
  EXPECT_TRUE(newElement->isEnabled());
  K7Commands().Remove(token);
  frame->RunUpdatePass();
  EXPECT_FALSE(receive->isEnabled());
}

// The toggle asks for "Change Write Protection" in both directions; a refusal keeps the mode
// and shows message 40010.
TEST_F(MainFrameTest, ReadOnlyToggleNeedsTheRightBothWays) {
  std::vector<unsigned> asked;
  bool grant = true;
  K7AppServices().checkAccess = [&](unsigned right) {
    asked.push_back(right);
    return grant;
  };
  SetMessageBoxHandler(&RecordBox);
  PlainPane::reshown = 0;
  K7Commands().Execute(kCmdReadOnly);
  EXPECT_TRUE(GetReadOnlyMode());
  K7Commands().Execute(kCmdReadOnly);
  EXPECT_FALSE(GetReadOnlyMode());
  EXPECT_EQ(PlainPane::reshown, 2);  // the selected item is shown again under the new mode
  EXPECT_EQ(asked, (std::vector<unsigned>{0x02, 0x02}));
  grant = false;
  g_lastBox = 0;
  K7Commands().Execute(kCmdReadOnly);
  EXPECT_FALSE(GetReadOnlyMode());
  EXPECT_EQ(g_lastBox, 40010);
  SetReadOnlyMode(true);
  g_lastBox = 0;
  K7Commands().Execute(kCmdReadOnly);
  EXPECT_TRUE(GetReadOnlyMode());
  EXPECT_EQ(g_lastBox, 40010);
}

// Closing saves placement, bar visibility and the read-only mode in "MAIN_WINDOW"; the next
// frame restores them.
TEST_F(MainFrameTest, CloseSavesPlacementAndBars) {
  frame->setGeometry(QRect(40, 50, 720, 510));
  frame->ToolBar()->hide();
  SetReadOnlyMode(true);
  PlainPane::closed = 0;
  frame->close();
  frame->close();
  EXPECT_EQ(PlainPane::closed, 1);  // the pane saves its data once
  const QString section = QStringLiteral("MAIN_WINDOW");
  EXPECT_EQ(K7App()->GetProfileInt(section, QStringLiteral("ShowToolBar"), -1), 0);
  EXPECT_EQ(K7App()->GetProfileInt(section, QStringLiteral("ShowStatusBar"), -1), 1);
  EXPECT_EQ(K7App()->GetProfileInt(section, QStringLiteral("ReadOnly"), -1), 1);
  QByteArray pos;
  ASSERT_TRUE(K7App()->GetProfileBinary(section, QStringLiteral("WindowPos"), &pos));
  WindowPlacementRecord rec;
  ASSERT_TRUE(WindowPlacementRecord::Decode(pos, &rec));
  EXPECT_EQ(rec.normal.size(), QSize(720, 510));

  CMainFrame second;
  second.show();
  second.PlaceAtStart();
  EXPECT_TRUE(second.ToolBar()->isHidden());
  EXPECT_FALSE(second.StatusBar()->isHidden());
  EXPECT_EQ(second.size(), QSize(720, 510));
}

// The menu bar holds the five menus of menu 1000 and the language list the app knows.
TEST_F(MainFrameTest, MenusAndLanguageList) {
  for (int i = 0; i < 5; ++i) ASSERT_NE(frame->TopMenu(i), nullptr);
  EXPECT_EQ(frame->TopMenu(0)->title(), QStringLiteral("&File"));
  EXPECT_EQ(frame->TopMenu(4)->title(), QStringLiteral("&?"));
  auto* languages = frame->findChild<QMenu*>(QStringLiteral("menuLanguage"));
  ASSERT_NE(languages, nullptr);
  ASSERT_EQ(languages->actions().size(), 1);
  QAction* english = languages->actions().front();
  EXPECT_EQ(english->objectName(), QStringLiteral("cmd_33001"));
  EXPECT_EQ(english->text(), QStringLiteral("English"));
  frame->RunUpdatePass();
  EXPECT_TRUE(english->isChecked());
}

namespace {
// Records the addresses the desktop was asked to open.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  void Open(const QUrl& url) { opened << url; }
};
}  // namespace

// The home-page command opens web addresses only; a language module's text cannot start a
// local file or program.
TEST_F(MainFrameTest, HomePageOpensOnlyWebAddresses) {
  UrlRecorder rec;
  for (const char* scheme : {"http", "https", "file", "ftp"})
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &rec, "Open");
  QString address = QStringLiteral("https://example.org/k7tool");
  K7AppServices().homePageAddress = [&] { return address; };
  K7Commands().Execute(kCmdHomePage);
  address = QStringLiteral("file:///etc/passwd");
  K7Commands().Execute(kCmdHomePage);
  address = QStringLiteral("/usr/bin/xterm");
  K7Commands().Execute(kCmdHomePage);
  address = QStringLiteral("ftp://example.org/");
  K7Commands().Execute(kCmdHomePage);
  K7AppServices().homePageAddress = nullptr;
  for (const char* scheme : {"http", "https", "file", "ftp"})
    QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  EXPECT_EQ(rec.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/k7tool"))});
}

// Font++ and Font-- change the application font and rebuild the toolbar with it.
TEST_F(MainFrameTest, FontZoomRebuildsTheToolBar) {
  const int before = K7App()->GetFontSize();
  K7Commands().Execute(kCmdFontPlus);
  const int after = K7App()->GetFontSize();
  EXPECT_EQ(after, std::min(before + 10, 240));
  EXPECT_EQ(frame->ToolBar()->font().pixelSize(), after / 10);
  K7App()->SetFontSize(before);
}

// Without a saved placement the frame fills its screen's work area less one icon size on every
// side.
TEST_F(MainFrameTest, DefaultPlacementIsOneIconInsideTheWorkArea) {
  QRect area;
  ASSERT_TRUE(GetWindowWorkArea(frame.get(), &area));
  const int icon = frame->style()->pixelMetric(QStyle::PM_LargeIconSize);
  EXPECT_EQ(frame->frameGeometry(), area.adjusted(icon, icon, -icon, -icon));
}

// The repair-shop command shows in the Help menu only while the tree has a local Ferlo port,
// and never twice.
TEST_F(MainFrameTest, RepairShopItemFollowsTheFerloPort) {
  QMenu* help = frame->TopMenu(4);
  auto count = [&] {
    int n = 0;
    for (QAction* a : help->actions()) n += a->objectName() == QLatin1String("cmd_34018");
    return n;
  };
  PlainPane::ferlo = false;
  Q_EMIT help->aboutToShow();
  EXPECT_EQ(count(), 0);
  PlainPane::ferlo = true;
  Q_EMIT help->aboutToShow();
  Q_EMIT help->aboutToShow();
  EXPECT_EQ(count(), 1);
  const auto actions = help->actions();
  const auto at = std::find_if(actions.begin(), actions.end(),
                               [](QAction* a) { return a->objectName() == QLatin1String("cmd_34018"); });
  ASSERT_NE(at, actions.end());
  EXPECT_EQ((*(at + 1))->objectName(), QStringLiteral("cmd_34886"));  // before "Check for updates"
  PlainPane::ferlo = false;
  Q_EMIT help->aboutToShow();
  EXPECT_EQ(count(), 0);
}

namespace {
class LongList : public CListWnd {
 public:
  using CListWnd::CListWnd;
  int GetLineCount() override { return 1000; }
  bool GetLines(int first, int count, QStringList& rows) override {
    for (int i = first; i < first + count && i < 1000; ++i) rows << QString::number(i);
    return true;
  }
};
class ListPane : public IK7MainPane {
 public:
  explicit ListPane(QWidget* parent) : list(new LongList(parent)) {}
  QWidget* PaneWidget() override { return list; }
  LongList* list;
};
}  // namespace

// A wheel turn that reaches the frame (no window under the mouse took it) scrolls the focused
// list. (Qt passes an unhandled turn of the mouse up to the frame; a test's own event is not
// passed up, so it is sent to the frame here.)
TEST(MainFrameWheel, WheelNobodyTookScrollsTheFocusedList) {
  k7test::ScopedK7Env env;
  ListPane* pane = nullptr;
  SetMainPaneFactory([&pane](QWidget* parent) {
    auto p = std::make_unique<ListPane>(parent);
    pane = p.get();
    return p;
  });
  CMainFrame frame;
  SetMainPaneFactory(nullptr);
  frame.show();
  frame.PlaceAtStart();
  frame.activateWindow();
  ASSERT_NE(pane, nullptr);
  pane->list->setFocus();
  QCoreApplication::processEvents();
  if (!pane->list->hasFocus()) GTEST_SKIP() << "the platform gives no keyboard focus";
  pane->list->UpdateScrollBars();
  pane->list->verticalScrollBar()->setValue(0);
  QWidget* bar = frame.ToolBar();
  const QPointF at(bar->mapToGlobal(QPoint(5, 5)));
  QWheelEvent wheel(QPointF(5, 5), at, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&frame, &wheel);
  EXPECT_GT(pane->list->verticalScrollBar()->value(), 0);
}

#include "MainFrameTest.moc"

// Every command in the menus and on the toolbar has a status-bar prompt; a greyed one says
// why (read only mode for a command that changes something, a command nobody handles in this
// window), also as the tool tip that the menus show. Read only mode, the default, shows its
// sign in the status bar for as long as it is on.
TEST_F(MainFrameTest, EveryCommandHasAStatusTipAndGreyedOnesSayWhy) {
  SetReadOnlyMode(true);
  frame->RunUpdatePass();
  ASSERT_TRUE(frame->ReadOnlySign());
  EXPECT_FALSE(frame->ReadOnlySign()->isHidden());
  EXPECT_EQ(frame->ReadOnlySign()->text(), LoadK7String(64710));

  std::vector<QAction*> actions;
  std::function<void(QMenu*)> walk = [&](QMenu* menu) {
    for (QAction* a : menu->actions()) {
      if (a->menu()) walk(a->menu());
      else if (a->objectName().startsWith(QLatin1String("cmd_"))) actions.push_back(a);
    }
  };
  for (int i = 0; frame->TopMenu(i); ++i) walk(frame->TopMenu(i));
  for (QAction* a : frame->ToolBar()->actions())
    if (a->objectName().startsWith(QLatin1String("tb_"))) actions.push_back(a);
  ASSERT_GT(actions.size(), 40u);
  int greyed = 0;
  for (QAction* a : actions) {
    const QString name = a->objectName();
    EXPECT_FALSE(a->statusTip().trimmed().isEmpty()) << name.toStdString() << " has no status tip";
    if (a->isEnabled()) continue;
    ++greyed;
    EXPECT_TRUE(a->statusTip().contains(LoadK7String(64720)) || a->statusTip().contains(LoadK7String(64721)) ||
                a->statusTip().contains(QLatin1String("Not available")))
        << name.toStdString() << " greyed without a reason: " << a->statusTip().toStdString();
    EXPECT_TRUE(a->toolTip().contains(a->statusTip())) << name.toStdString();
  }
  EXPECT_GT(greyed, 0);
  // The frame's own "New" is greyed by read only mode and says so.
  EXPECT_TRUE(frame->CommandAction(kCmdNewElement)->statusTip().endsWith(LoadK7String(64720)));
  // The prompt of the item under the pointer shows in the status bar.
  frame->CommandAction(kCmdNewElement)->showStatusText(frame.get());
  EXPECT_EQ(frame->StatusBar()->currentMessage(), frame->CommandAction(kCmdNewElement)->statusTip());

  SetReadOnlyMode(false);
  frame->RunUpdatePass();
  EXPECT_TRUE(frame->ReadOnlySign()->isHidden());
  EXPECT_TRUE(frame->CommandAction(kCmdNewElement)->isEnabled());
  EXPECT_EQ(frame->CommandAction(kCmdNewElement)->statusTip(), LoadK7String(kCmdNewElement));
}

namespace {
QStringList g_texts;
int KeepText(const QString& text, unsigned) {
  g_texts << text;
  return kIdOk;
}
}  // namespace

// Without a browser (no handler for the address and no xdg-open) the home-page command says
// so, with the address to open by hand.
TEST_F(MainFrameTest, HomePageWithoutBrowserSaysSo) {
  if (!k7test::FindTool(QStringLiteral("xdg-open")).isEmpty()) GTEST_SKIP() << "xdg-open would start a browser";
  g_texts.clear();
  SetMessageBoxHandler(&KeepText);
  K7AppServices().homePageAddress = [] { return QStringLiteral("https://example.org/k7tool"); };
  K7Commands().Execute(kCmdHomePage);
  K7AppServices().homePageAddress = nullptr;
  ASSERT_EQ(g_texts.size(), 1);
  EXPECT_TRUE(g_texts.first().contains(QLatin1String("https://example.org/k7tool"))) << g_texts.first().toStdString();
}
