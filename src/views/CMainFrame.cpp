/*
 * Builds the main window around a command map: menu entries, shortcuts and toolbar buttons carry
 * just a command id and run it through K7Commands(), while RunUpdatePass asks the same map for the
 * state of their ids and paints it onto the actions. The centre is a pane from a replaceable
 * factory, with a log view as fallback. Construction goes actions, menus, toolbar, since the later
 * steps look up what the earlier ones made. Painting stays off until PlaceAtStart restores the
 * geometry, and closing runs through CloseFrame once, whether it starts from closeEvent or the
 * destructor.
 */
#include "views/CMainFrame.h"

#include "core/CK7ToolApp.h"
#include "core/CLogWnd.h"
#include "core/CStatBar.h"
#include "core/K7AppCommands.h"
#include "core/K7AppServices.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7SettingChange.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "online/CK7ToolUpdDlg.h"
#include "online/CNewsDlg.h"
#include "server/WindowPlacement.h"
#include "views/MainFrameScreenshots.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QCloseEvent>
#include <QDateTime>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMutex>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

using namespace mainframe;

namespace {

constexpr unsigned kIdsInvalidPassword = 40010;
constexpr unsigned kIdsNoManual = 64961;
constexpr unsigned kIdsPaneHint = 64962;
constexpr unsigned kIdsOnlyWebAddresses = 64963;
constexpr unsigned kIdsReadOnlySign = 64710;
constexpr unsigned kIdsNoBrowser = 64713;
constexpr unsigned kIdsRepairShop = 64600;
constexpr unsigned kIdsReadOnlySignTip = 64714;
constexpr unsigned kIdsToolBarTitle = 65080;
// PlaceAtStart reads its settings from this section and SaveSettings writes them there, so the key
// names in the two must stay the same.
const char* const kSection = "MAIN_WINDOW";
const char* const kDefaultHomePage = "https://www.torvane.example/k7tool";

// Guards g_paneFactory; the setter and the getter below both hold it for the whole access.
QMutex g_factoryMutex;
MainPaneFactory g_paneFactory;

// Until the device tree arrives: the application log under a hint.
class CPlaceholderPane : public IK7MainPane {
 public:
  // The parent widget owns m_widget through Qt, so this object keeps a plain pointer and deletes
  // nothing.
  explicit CPlaceholderPane(QWidget* parent) : m_widget(new QWidget(parent)) {
    m_widget->setObjectName(QStringLiteral("pane59648"));
    auto* layout = new QVBoxLayout(m_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* hint = new QLabel(LoadK7String(kIdsPaneHint), m_widget);
    hint->setObjectName(QStringLiteral("paneHint"));
    hint->setWordWrap(true);
    hint->setMargin(8);
    hint->setFrameShape(QFrame::StyledPanel);
    layout->addWidget(hint);
    layout->addWidget(new CLogWnd(m_widget), 1);
  }
  QWidget* PaneWidget() override { return m_widget; }

 private:
  QWidget* m_widget;
};

// The D-Bus face of the frame: another program ends the GUI with Terminate().
class CTerminateObject : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.k7tool.K7Tool")

 public:
  explicit CTerminateObject(QWidget* frame) : QObject(frame), m_frame(frame) {}

 public Q_SLOTS:
  // The close is queued so that the D-Bus call returns before the window starts to go. It passes
  // through closeEvent like a click on the close button, so the pane can still hold it back.
  Q_SCRIPTABLE void Terminate() {
    if (m_frame) QMetaObject::invokeMethod(m_frame, "close", Qt::QueuedConnection);
  }

 private:
  QPointer<QWidget> m_frame;
};

// Cuts one square image out of a horizontal strip. With size 16 and index 29 the copy starts at x
// = 464 and the strip must be at least 480 pixels wide; an index outside the strip gives a null
// pixmap. A strip that fails to load is cached as null too, so it is not looked for again.
QPixmap StripImage(const QString& strip, int size, int index) {
  static QHash<QString, QPixmap> cache;
  const QString path = QStringLiteral(":/icons/%1_%2.png").arg(strip).arg(size);
  auto it = cache.find(path);
  if (it == cache.end()) it = cache.insert(path, QPixmap(path));
  if (it->isNull() || index < 0 || (index + 1) * size > it->width()) return QPixmap();
  return it->copy(index * size, 0, size, size);
}

// Without the normal image the icon stays empty. The grey strip is optional: Qt derives a disabled
// look from the normal image when none was added.
QIcon StripIcon(int size, int index) {
  QIcon icon;
  const QPixmap normal = StripImage(QStringLiteral("IMGLIST"), size, index);
  if (normal.isNull()) return icon;
  icon.addPixmap(normal, QIcon::Normal);
  const QPixmap grey = StripImage(QStringLiteral("IMGLISTGY"), size, index);
  if (!grey.isNull()) icon.addPixmap(grey, QIcon::Disabled);
  return icon;
}

// A toolbar button's tool tip: its command's menu text without the mnemonic, the keys set off.
QString ButtonTip(int id) {
  // A menu text "&Open\tCtrl+O" becomes "Open  Ctrl+O".
  QString tip = CommandText(id);
  tip.remove(QLatin1Char('&'));
  return tip.replace(QLatin1Char('\t'), QStringLiteral("  "));
}

}  // namespace

// Takes effect for frames constructed afterwards, because the constructor asks for the factory
// once and keeps the pane it gets.
void SetMainPaneFactory(MainPaneFactory factory) {
  QMutexLocker lock(&g_factoryMutex);
  g_paneFactory = std::move(factory);
}

// Returns a copy, so the caller runs the factory after the lock is released and a factory may
// itself call these two functions without a deadlock.
MainPaneFactory GetMainPaneFactory() {
  QMutexLocker lock(&g_factoryMutex);
  return g_paneFactory;
}

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("mainframe1000"));
  setWindowTitle(QStringLiteral("K7Tool"));
  setWindowIcon(StripIcon(32, 29));
  setMinimumSize(kMinWidth, kMinHeight);
  InstallK7SettingChangeBroadcast();
  RegisterAppCommands();
  // Frozen until the placement is restored.
  setUpdatesEnabled(false);

  m_statusBar = new CStatBar(this);
  setStatusBar(m_statusBar);
  // Read only mode is the default: the bar says so for as long as it is on.
  m_readOnlySign = new QLabel(LoadK7String(kIdsReadOnlySign), m_statusBar);
  m_readOnlySign->setObjectName(QStringLiteral("readOnlySign"));
  m_readOnlySign->setToolTip(LoadK7String(kIdsReadOnlySignTip));
  m_readOnlySign->setStatusTip(LoadK7String(kIdsReadOnlySignTip));
  m_readOnlySign->setContentsMargins(6, 0, 6, 0);
  m_readOnlySign->setStyleSheet(
      QStringLiteral("QLabel { color: white; background-color: #b03a2e; font-weight: bold; border-radius: 3px; }"));
  m_statusBar->addPermanentWidget(m_readOnlySign);
  m_readOnlySign->setVisible(GetReadOnlyMode());

  const MainPaneFactory factory = GetMainPaneFactory();
  // A factory may return null; the placeholder then fills in, so m_pane is set from here on.
  if (factory) m_pane = factory(this);
  if (!m_pane) m_pane = std::make_unique<CPlaceholderPane>(this);
  setCentralWidget(m_pane->PaneWidget());

  SetStatusBarInfoText(0, QString());
  // The order matters: FillMenu silently skips a command that has no action yet, and BuildToolBar
  // hands m_newPopup, found while the menus are built, to the New button.
  BuildActions();
  BuildMenus();
  BuildToolBar();
  RegisterFrameCommands();
  SetTitleWithVersion(this);
  RegisterDBus();

  // Any number of update requests within one turn of the event loop lead to a single pass. The
  // flag is cleared before the pass runs, so a request raised during the pass queues another one
  // instead of being lost.
  connect(&K7Commands(), &CCommandMap::UpdateRequested, this, [this] {
    if (m_updateQueued) return;
    m_updateQueued = true;
    QTimer::singleShot(0, this, [this] {
      m_updateQueued = false;
      RunUpdatePass();
    });
  });
  RunUpdatePass();
  QTimer::singleShot(kPlacementDelayMs, this, &CMainFrame::PlaceAtStart);
}

CMainFrame::~CMainFrame() {
  // Does nothing after a normal close; a frame deleted without one still closes its pane and saves
  // its settings here.
  CloseFrame();
  // QWidget's destructor still hides the window, and the focus leaving a child list removes
  // that list's commands: the update request it raises must not reach this frame's part of
  // the object, which is gone by then.
  disconnect(&K7Commands(), nullptr, this, nullptr);
}

// ---- Actions, menus, toolbar ------------------------------------------------------------------

void CMainFrame::BuildActions() {
  // Makes one action per command, owned by the frame and found again by id through CommandAction.
  // A command without text shows its number. The object name "cmd_<id>" is more than a label:
  // FillLanguageMenu reads the id back out of it.
  for (const Command& c : Commands()) {
    const QString text = c.Text();
    auto* a = new QAction(text.isEmpty() ? QString::number(c.id) : text, this);
    a->setObjectName(QStringLiteral("cmd_%1").arg(c.id));
    a->setShortcuts(c.keys);
    a->setShortcutContext(Qt::WindowShortcut);
    // A negative image index means the command has no icon.
    if (c.image >= 0) a->setIcon(StripIcon(16, c.image));
    a->setIconVisibleInMenu(false);
    const int id = c.id;
    connect(a, &QAction::triggered, this, [id] { K7Commands().Execute(id); });
    addAction(a);  // accelerators work while the menus are closed
    m_actions[id] = a;
  }
}

// The sign of the id tells the kind of item: 0 is a separator, a positive id a command, a negative
// one a submenu that is filled by recursion.
void CMainFrame::FillMenu(QMenu* menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    if (item.id == 0) {
      menu->addSeparator();
    } else if (item.id > 0) {
      // The menu shares the frame's action and does not own it, so one action can appear in
      // several menus and its state is set in one place.
      if (QAction* a = CommandAction(item.id)) menu->addAction(a);
    } else {
      QMenu* sub = menu->addMenu(LoadK7String(item.textId));
      sub->setObjectName(item.objectName);
      sub->setToolTipsVisible(true);  // a greyed item says why
      FillMenu(sub, item.children);
      connect(sub, &QMenu::aboutToShow, this, &CMainFrame::RunUpdatePass);
      // These two submenus may sit at any depth, so they are recognised by object name while the
      // tree is walked. The pointers stay unset if the menu table lacks the names.
      if (item.objectName == QLatin1String("menuNew")) m_newPopup = sub;
      if (item.objectName == QLatin1String("menuLanguage")) m_languageMenu = sub;
    }
  }
}

void CMainFrame::BuildMenus() {
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("menubar1000"));
  for (const MenuItem& top : MainMenu()) {
    QMenu* menu = bar->addMenu(LoadK7String(top.textId));
    menu->setObjectName(top.objectName);
    menu->setToolTipsVisible(true);  // a greyed item says why
    FillMenu(menu, top.children);
    connect(menu, &QMenu::aboutToShow, this, &CMainFrame::RunUpdatePass);
    m_topMenus.push_back(menu);
    if (top.objectName == QLatin1String("menuHelp")) m_helpMenu = menu;
  }
  if (m_languageMenu)
    connect(m_languageMenu, &QMenu::aboutToShow, this, [this] { FillLanguageMenu(m_languageMenu); });
  // Qt calls slots in the order they were connected, so this runs after the update pass connected
  // in the loop above. A repair action created at that moment has missed the pass, but it starts
  // enabled, which is what its update handler would answer while a Ferlo port is present.
  if (m_helpMenu) connect(m_helpMenu, &QMenu::aboutToShow, this, [this] { AdjustHelpMenu(m_helpMenu); });
  if (m_languageMenu) FillLanguageMenu(m_languageMenu);
}

// Rebuilds the list from scratch at each opening. The loop may remove entries as it goes because
// actions() returns a copy of the list.
void CMainFrame::FillLanguageMenu(QMenu* menu) {
  // Items 33001 + i, one per language the program knows.
  for (QAction* a : menu->actions())
    if (a->objectName() != QStringLiteral("cmd_%1").arg(kCmdLanguageFirst)) {
      menu->removeAction(a);
      // The id follows the four characters of "cmd_", so "cmd_33002" gives 33002. The entry has to
      // leave m_actions before the action is deleted, or the next update pass would use a dangling
      // pointer.
      m_actions.erase(a->objectName().mid(4).toInt());
      a->deleteLater();
    } else {
      // It is taken out of the menu but not deleted: the frame owns it and m_actions still points
      // to it.
      menu->removeAction(a);  // the resources' placeholder gives way to the list
    }
  const QStringList names = K7LanguageNames();
  // The limit keeps the ids inside the reserved range: the highest i allowed gives exactly
  // kCmdLanguageLast, and further names are left out.
  for (int i = 0; i < names.size() && i < kCmdLanguageLast - kCmdLanguageFirst; ++i) {
    const int id = kCmdLanguageFirst + 1 + i;
    auto* a = new QAction(names[i], menu);
    a->setObjectName(QStringLiteral("cmd_%1").arg(id));
    connect(a, &QAction::triggered, this, [id] { K7Commands().Execute(id); });
    menu->addAction(a);
    m_actions[id] = a;
  }
  // The new actions have no state yet, and the pass connected to the menu's opening ran before
  // they existed.
  RunUpdatePass();
}

void CMainFrame::AdjustHelpMenu(QMenu* menu) {
  // The repair-shop command is offered only while the tree has a local Ferlo port, and never
  // twice.
  QAction* repair = CommandAction(kCmdRepairShop);
  // Taking it out first covers both cases: with no port it stays away, and with one it is put back
  // in its place below.
  if (repair) menu->removeAction(repair);
  if (m_pane && m_pane->HasLocalFerloPort()) {
    // Created at the first need and then kept in m_actions, so later openings reuse the same
    // action and the update pass covers it.
    if (!repair) {
      repair = new QAction(LoadK7String(kIdsRepairShop), this);
      repair->setObjectName(QStringLiteral("cmd_%1").arg(kCmdRepairShop));
      connect(repair, &QAction::triggered, this, [] { K7Commands().Execute(kCmdRepairShop); });
      m_actions[kCmdRepairShop] = repair;
    }
    // Goes in just above the update check; if that command has no action, Qt appends the entry at
    // the end.
    menu->insertAction(CommandAction(kCmdCheckUpdates), repair);
  }
}

int CMainFrame::ToolImageSize() const {
  // The image strips come in 16, 22, 32, 48 and 64 pixels; the toolbar follows the font.
  const int font = K7App()->GetFontSize();
  // The font size is in tenths of a point: 100 (10 pt) gives 16 pixels, 110 gives 22 and 170 gives
  // 32.
  return font <= 100 ? 16 : font <= 160 ? 22 : 32;
}

// Runs once from the constructor and again on every setting change event. The second path alters
// the existing toolbar in place, so the pointers in m_toolActions and m_newButton stay valid.
void CMainFrame::BuildToolBar() {
  const int size = ToolImageSize();
  const QFont font = CreateFaceFontHandle(K7App()->GetFontSize(), QStringLiteral("Verdana"), false);
  if (m_toolBar) {
    // A font-size change: the same buttons with the new font and image size.
    m_toolBar->setIconSize(QSize(size, size));
    m_toolBar->setFont(font);
    for (const ToolButton& b : ToolBarButtons())
      if (QAction* a = ToolAction(b.id)) a->setIcon(StripIcon(size, b.image));
    if (m_newButton) {
      m_newButton->setIconSize(QSize(size, size));
      m_newButton->setFont(font);
    }
    return;
  }
  m_toolBar = new QToolBar(this);
  m_toolBar->setObjectName(QStringLiteral("toolbar59392"));
  m_toolBar->setWindowTitle(LoadK7String(kIdsToolBarTitle));
  m_toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  m_toolBar->setAllowedAreas(Qt::AllToolBarAreas);
  addToolBar(Qt::TopToolBarArea, m_toolBar);
  m_toolBar->setIconSize(QSize(size, size));
  m_toolBar->setFont(font);
  for (const ToolButton& b : ToolBarButtons()) {
    if (b.id == 0) {
      m_toolBar->addSeparator();
      continue;
    }
    // Toolbar buttons have actions of their own, apart from those in m_actions, because their text
    // and icon size differ and they must not become checkable.
    auto* a = new QAction(StripIcon(size, b.image), LoadK7String(b.textId), m_toolBar);
    a->setObjectName(QStringLiteral("tb_%1").arg(b.id));
    a->setToolTip(ButtonTip(b.id));
    const int id = b.id;
    if (id == kCmdNewElement) {
      m_newButton = new QToolButton(m_toolBar);
      m_newButton->setObjectName(QStringLiteral("tbbutton_%1").arg(id));
      m_newButton->setDefaultAction(a);
      m_newButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
      m_newButton->setIconSize(QSize(size, size));
      m_newButton->setFont(font);
      // The button has two parts: its face triggers the action, which runs the command and ends in
      // ShowNewPopup, while the arrow opens the same menu directly through Qt.
      m_newButton->setPopupMode(QToolButton::MenuButtonPopup);
      m_newButton->setMenu(m_newPopup);
      m_toolBar->addWidget(m_newButton);
    } else {
      m_toolBar->addAction(a);
    }
    connect(a, &QAction::triggered, this, [id] { K7Commands().Execute(id); });
    m_toolActions[id] = a;
  }
}

QAction* CMainFrame::CommandAction(int id) const {
  const auto it = m_actions.find(id);
  return it == m_actions.end() ? nullptr : it->second;
}

QAction* CMainFrame::ToolAction(int id) const {
  const auto it = m_toolActions.find(id);
  return it == m_toolActions.end() ? nullptr : it->second;
}

QMenu* CMainFrame::TopMenu(int index) const {
  return index >= 0 && index < int(m_topMenus.size()) ? m_topMenus[size_t(index)] : nullptr;
}

// Copies the command map's answers onto the menu and toolbar actions. An update handler called
// from here must not remove entries from m_actions or m_toolActions, since both are being
// iterated.
void CMainFrame::RunUpdatePass() {
  auto apply = [](QAction* a, const CCmdUI& ui) {
    a->setEnabled(ui.enabled);
    // Checkable comes before checked because Qt ignores setChecked on an action that is not
    // checkable. Neither call emits triggered, so showing a state does not run the command.
    a->setCheckable(ui.checkable);
    if (ui.checkable) a->setChecked(ui.checked);
  };
  for (const auto& [id, a] : m_actions) {
    // These two keep the state they were created with.
    if (id == kCmdCancel || id == kCmdLanguageFirst) continue;
    const CCmdUI ui = K7Commands().Update(id);
    apply(a, ui);
    ApplyCommandTips(a, id, ui);
  }
  for (const auto& [id, a] : m_toolActions) {
    CCmdUI ui = K7Commands().Update(id);
    ui.checkable = false;  // toolbar buttons push, they do not latch
    apply(a, ui);
    // The button's tool tip names the command; a greyed one also says why.
    const QString tip = ButtonTip(id);
    const QString status = CommandStatusTip(id, ui);
    a->setStatusTip(status);
    // A disabled button shows its name on the first line and the status text on the second.
    a->setToolTip(ui.enabled ? tip : tip + QLatin1Char('\n') + status);
  }
  if (m_readOnlySign) m_readOnlySign->setVisible(GetReadOnlyMode());
}

// ---- The frame's own commands -----------------------------------------------------------------

void CMainFrame::RegisterFrameCommands() {
  // The first function of an entry runs the command; the second, where given, fills in the state
  // that RunUpdatePass shows.
  CCommandMap& m = K7Commands();
  const int p = kCmdPriorityFrame;
  m.Add(
      kCmdReadOnly, p, this,
      [this](int) {
        ToggleReadOnly();
        return true;
      },
      [](CCmdUI& ui) {
        ui.checkable = true;
        ui.checked = GetReadOnlyMode();
        return true;
      });
  m.Add(
      kCmdToolBar, p, this,
      [this](int) {
        // isHidden tells whether the bar itself was switched off, where isVisible would also be
        // false while the frame is not shown. Passing it to setVisible flips the state.
        m_toolBar->setVisible(m_toolBar->isHidden());
        m_statusBar->LayoutLogWindows();
        return true;
      },
      [this](CCmdUI& ui) {
        ui.checkable = true;
        ui.checked = !m_toolBar->isHidden();
        return true;
      });
  m.Add(
      kCmdStatusBar, p, this,
      [this](int) {
        m_statusBar->setVisible(m_statusBar->isHidden());
        return true;
      },
      [this](CCmdUI& ui) {
        ui.checkable = true;
        ui.checked = !m_statusBar->isHidden();
        return true;
      });
  m.Add(
      kCmdNewElement, p, this,
      [this](int) {
        ShowNewPopup();
        return true;
      },
      [](CCmdUI& ui) {
        ui.enabled = !GetReadOnlyMode();
        return true;
      });
  m.Add(kCmdHelpContents, p, this, [this](int) {
    OpenHelp();
    return true;
  });
  m.Add(kCmdContextHelp, kCmdDefaultHelp, p, this, [this](int) {
    OpenHelp();
    return true;
  });
  m.Add(kCmdHomePage, p, this, [this](int) {
    OpenHomePage();
    return true;
  });
  m.Add(kCmdCheckUpdates, p, this, [](int) {
    StartUpdateCheck();
    return true;
  });
  m.Add(
      kCmdRepairShop, p, this,
      [](int) {
        OpenRepairShopPage();
        return true;
      },
      [this](CCmdUI& ui) {
        ui.enabled = m_pane && m_pane->HasLocalFerloPort();
        return true;
      });
  m.Add(kCmdCancel, p, this, [this](int) {
    // Queued so that the command and the action's signal finish before the window begins to close.
    QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
    return true;
  });
  m.Add(kCmdExit, p, this, [this](int) {
    QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
    return true;
  });
  // Builds a handler with the step bound into it. Sizes are tenths of a point, so 10 and -10
  // change the font by one point.
  auto zoom = [](int step) {
    return [step](int) {
      K7App()->ZoomFont(step, QDateTime::currentMSecsSinceEpoch());
      return true;
    };
  };
  m.Add(kCmdFontPlus, p, this, zoom(10));
  m.Add(kCmdFontMinus, p, this, zoom(-10));
}

void CMainFrame::ToggleReadOnly() {
  // Leaving and entering read-only mode both need the right "Change Write Protection".
  const auto& check = K7AppServices().checkAccess;
  // With no access check installed the change is allowed.
  const bool allowed = !check || check(kAccessWriteProtection);
  if (!allowed) {
    AppMessageBoxRes(this, kIdsInvalidPassword, kMbIconError);
    return;
  }
  // The mode is switched before the pane shows its selection again, so the view is built for the
  // new mode. The update request then brings the menu check mark and the sign in the status bar
  // into line.
  SetReadOnlyMode(!GetReadOnlyMode());
  if (m_pane) m_pane->ReshowSelection();
  K7Commands().RequestUpdate();
}

void CMainFrame::ShowNewPopup() {
  if (!m_newPopup) {
    QApplication::beep();
    return;
  }
  // The menu opens one pixel below the button's lower left corner, or at the pointer when the
  // toolbar has no New button.
  QPoint at = m_newButton ? m_newButton->mapToGlobal(QPoint(0, m_newButton->height() + 1))
                          : QCursor::pos();
  if (m_newButton) m_newButton->setDown(true);
  // exec returns once the menu is closed, so the button looks pressed for exactly as long as the
  // menu is open.
  m_newPopup->exec(at);
  if (m_newButton) m_newButton->setDown(false);
}

void CMainFrame::OpenHelp() {
  if (const auto& open = K7AppServices().openManualSection)
    open(QStringLiteral("3"));
  else
    StatusBarErrorFlash(0, kIdsNoManual);
}

void CMainFrame::OpenHomePage() {
  const auto& page = K7AppServices().homePageAddress;
  const QUrl url(page ? page() : QString::fromLatin1(kDefaultHomePage));
  // Only web addresses: a language module's text must not start a local program or file.
  if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
    StatusBarErrorFlash(0, kIdsOnlyWebAddresses);
    return;
  }
  if (!QDesktopServices::openUrl(url))
    AppMessageBox(this, K7Format(LoadK7String(kIdsNoBrowser), url.toString()), kMbOk | kMbIconWarning);
}

// ---- Placement, closing, settings -------------------------------------------------------------

void CMainFrame::PlaceAtStart() {
  // Placement happens once. The flag also tells SaveSettings that the window's geometry is worth
  // storing.
  if (m_placed) return;
  m_placed = true;
  const QString section = QString::fromLatin1(kSection);
  m_statusBar->setVisible(K7App()->GetProfileInt(section, QStringLiteral("ShowStatusBar"), 1) != 0);
  m_toolBar->setVisible(K7App()->GetProfileInt(section, QStringLiteral("ShowToolBar"), 1) != 0);
  if (!RestoreWindowPlacement(this, section, QStringLiteral("WindowPos"))) {
    QRect area;
    if (GetWindowWorkArea(this, &area)) {
      const int icon = style()->pixelMetric(QStyle::PM_LargeIconSize);
      const QRect frame = area.adjusted(icon, icon, -icon, -icon);
      // The frame's decorations lie outside the client geometry.
      const QMargins deco(geometry().left() - frameGeometry().left(),
                          geometry().top() - frameGeometry().top(),
                          frameGeometry().right() - geometry().right(),
                          frameGeometry().bottom() - geometry().bottom());
      // On a 1920 x 1080 work area at 0,0 with 32-pixel icons the outer frame is 1856 x 1016 at
      // 32,32. With a 30-pixel title bar and no other borders the client area becomes 1856 x 986
      // at 32,62.
      setGeometry(frame.marginsRemoved(deco));
    }
  }
  // Ends the freeze from the constructor and must be reached whether or not a stored placement was
  // found, or the window would never paint.
  setUpdatesEnabled(true);
  update();
  m_statusBar->LayoutLogWindows();
  RunScreenshotHookIfAsked(this);
}

void CMainFrame::SaveSettings() {
  const QString section = QString::fromLatin1(kSection);
  // A frame closed before PlaceAtStart ran still has its initial geometry, which must not
  // overwrite the stored position.
  if (m_placed) SaveWindowPlacement(this, section, QStringLiteral("WindowPos"));
  K7App()->WriteProfileInt(section, QStringLiteral("ShowStatusBar"), !m_statusBar->isHidden());
  K7App()->WriteProfileInt(section, QStringLiteral("ShowToolBar"), !m_toolBar->isHidden());
  K7App()->WriteProfileInt(section, QStringLiteral("ReadOnly"), GetReadOnlyMode() ? 1 : 0);
}

void CMainFrame::CloseFrame() {
  if (m_closing) return;
  // Set before the pane is closed, so a close that comes back in from ClosePane or SaveSettings
  // returns at once.
  m_closing = true;
  if (m_pane) m_pane->ClosePane();
  SaveSettings();
}

void CMainFrame::closeEvent(QCloseEvent* e) {
  QPointer<CMainFrame> self(this);
  // A pane that is not ready answers false and the window stays open. The callback it receives
  // starts the close again later; the QPointer makes that harmless if the frame has gone by then.
  // Once m_closing is set the pane is not asked again.
  if (!m_closing && m_pane && !m_pane->ReadyToClose([self] {
        if (self) self->close();
      })) {
    e->ignore();
    return;
  }
  CloseFrame();
  e->accept();
}

bool CMainFrame::event(QEvent* e) {
  if (e->type() == K7SettingChangeEvent()) {
    BuildToolBar();
    return true;
  }
  if (e->type() == QEvent::Wheel) {
    // A wheel turn that no window under the mouse took scrolls the window with the mouse
    // grab or the keyboard focus when that one scrolls vertically.
    static bool routing = false;
    // The copy sent below travels up through the parents if the scroll area does not take it and
    // can arrive here again. Swallowing it ends what would otherwise be an endless recursion.
    if (routing) return true;
    QWidget* target = QWidget::mouseGrabber();
    auto scrollArea = [](QWidget* w) -> QAbstractScrollArea* {
      for (; w; w = w->parentWidget())
        if (auto* a = qobject_cast<QAbstractScrollArea*>(w)) return a;
      return nullptr;
    };
    QAbstractScrollArea* area = scrollArea(target);
    // The focus widget is tried when the mouse grabber has no scroll area around it, or one whose
    // vertical bar is not showing.
    if (!area || !area->verticalScrollBar()->isVisible()) area = scrollArea(QApplication::focusWidget());
    if (area && area->verticalScrollBar()->isVisible()) {
      routing = true;
      auto* w = static_cast<QWheelEvent*>(e);
      // The position has to be given in the coordinates of the receiving viewport; everything else
      // is passed on unchanged.
      QWheelEvent copy(area->viewport()->mapFromGlobal(w->globalPosition()), w->globalPosition(),
                       w->pixelDelta(), w->angleDelta(), w->buttons(), w->modifiers(), w->phase(),
                       w->inverted());
      QCoreApplication::sendEvent(area->viewport(), &copy);
      routing = false;
    }
    return true;
  }
  if (e->type() == QEvent::ApplicationPaletteChange || e->type() == QEvent::ApplicationFontChange) {
    // The desktop's colours or fonts changed: every window lays itself out again.
    const bool r = QMainWindow::event(e);
    // Posted rather than called, so the broadcast starts after Qt has finished delivering the
    // present event.
    QTimer::singleShot(0, this, [] { BroadcastK7SettingChange(); });
    return r;
  }
  if (e->type() == QEvent::Resize || e->type() == QEvent::Move) {
    const bool r = QMainWindow::event(e);
    // Comes after the base class has handled the event, so the log windows are laid out against
    // the frame's new geometry.
    if (m_statusBar) m_statusBar->LayoutLogWindows();
    return r;
  }
  return QMainWindow::event(e);
}

void CMainFrame::RegisterDBus() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus the program runs on, just without the remote Terminate call.
  if (!bus.isConnected()) return;
  auto* object = new CTerminateObject(this);
  // The object is registered before the service name is claimed, so a caller that sees the name
  // also finds the object. Just the slots marked Q_SCRIPTABLE are exported.
  if (!bus.registerObject(QStringLiteral("/K7Tool"), object, QDBusConnection::ExportScriptableSlots)) {
    delete object;
    return;
  }
  bus.registerService(QStringLiteral("org.k7tool.K7Tool"));
  m_dbusObject = object;
}

#include "CMainFrame.moc"
