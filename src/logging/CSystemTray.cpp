/*
 * Polls the local server in a loop and turns each answer into a tray icon, a tip and the state of
 * a context menu. Tick() asks on another thread and hands the result to ApplyPoll(), which stores
 * it in m_state and m_pipeOpen; only then is the single-shot timer started again, so polls do not
 * overlap. PrepareMenu() works from these stored values instead of asking afresh. RunCommand()
 * handles starting, stopping and quitting itself and passes other commands to the shared command
 * table. RegisterServerTrayServices() makes the window available through the application's service
 * table.
 */
#include "logging/CSystemTray.h"
#include "core/K7CommandIds.h"

#include "core/CK7ToolApp.h"
#include "core/K7AppCommands.h"
#include "core/K7AppServices.h"
#include "core/K7Commands.h"
#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7ScreenshotWindows.h"
#include "core/K7ServerControl.h"
#include "core/K7Strings.h"
#include "core/K7Thread.h"
#include "logging/CPro2WndLogDlg.h"
#include "server/IpcPacket.h"
#include "server/K7LogJobCommands.h"
#include "server/K7ToolClient.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QSystemTrayIcon>

#include <cstdio>
#include <exception>


namespace {

constexpr unsigned kIdsTrayTitle = 64403, kIdsNoTray = 64404, kIdsRemoteHolder = 64405;
constexpr unsigned kIdsBothHeld = 61299, kIdsLocalHeld = 61300, kIdsRemoteHeld = 61287, kIdsNoConnection = 61288;
constexpr unsigned kIdsReallyStop = 61290;

// A QPointer turns null when the window is deleted, so closeTrayWindow may run at any time after
// that and do nothing.
QPointer<CSystemTray> g_tray;  // the tray mode's window

// Indexes into ServerState, so the values must follow the byte order of the server's answer. The
// code treats any nonzero byte as set.
enum StateByte { kLoggingOn = 0, kBusy = 1, kConfigChanging = 2, kHeldLocal = 3, kHeldRemote = 4 };

// Relies on the object name "cmd_<id>" given when the item was made. findChild() searches
// recursively, so items in submenus are found too; the result is null when no item has that id.
QAction* FindCommand(QMenu* menu, int id) {
  return menu->findChild<QAction*>(QStringLiteral("cmd_%1").arg(id));
}

}  // namespace

// BuildMenu() comes before the icon because setContextMenu() needs m_menu. The icon is only
// prepared here; the first Tick(), 200 ms later, puts it into the tray. m_tip starts out equal to
// the icon's tooltip, since SetDisplay() compares against it to detect a change.
CSystemTray::CSystemTray(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("CSystemTray"));
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  resize(10, 10);
  BuildMenu();
  m_tip = LoadK7String(kIdsTrayTitle);
  m_icon = new QSystemTrayIcon(TrayIcon(kIconInitial), this);
  m_icon->setToolTip(m_tip);
  m_icon->setContextMenu(m_menu);
  connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) { OnActivated(int(r)); });
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, &CSystemTray::Tick);
  m_timer.start(200);
}

CSystemTray::~CSystemTray() { RemoveIcon(); }

void CSystemTray::RemoveIcon() {
  if (m_icon) m_icon->hide();
}

bool CSystemTray::IconShown() const { return m_icon && m_icon->isVisible(); }

// ---- Icons and tips ----------------------------------------------------------------------------

int CSystemTray::IconFor(const ServerState& s) {
  // A hold outranks logging: {1,0,0,1,0} gives kIconLocal although logging is on, and kIconLogging
  // appears only when both held bytes are 0, as in {1,0,0,0,0}.
  const bool local = s[kHeldLocal] != 0, remote = s[kHeldRemote] != 0;
  if (local) return remote ? kIconLocalRemote : kIconLocal;
  if (remote) return kIconRemote;
  return s[kLoggingOn] ? kIconLogging : kIconInitial;
}

// Follows the same precedence as IconFor(), but logging has no tip of its own: with nothing held
// the text is the one ApplyPoll() also uses when there is no server, and only the icon differs. An
// empty holder name is replaced by a general text.
QString CSystemTray::TipFor(const ServerState& s, const QString& holder) {
  const bool local = s[kHeldLocal] != 0, remote = s[kHeldRemote] != 0;
  if (local) return LoadK7String(remote ? kIdsBothHeld : kIdsLocalHeld);
  if (remote) return K7Format(LoadK7String(kIdsRemoteHeld), holder.isEmpty() ? LoadK7String(kIdsRemoteHolder) : holder);
  return LoadK7String(kIdsNoConnection);
}

QIcon CSystemTray::TrayIcon(int id) {
  // A server box with a status badge: grey idle, green held here, orange held from another
  // PC, blue logging, red no server.
  const QColor grey(150, 150, 150), green(40, 160, 70), orange(235, 140, 30), blue(38, 104, 190), red(200, 40, 40);
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // All coordinates below are on a 32 x 32 grid and scaled to the pixmap. At size 16 the factor
    // is 0.5, so the badge at 15 with width 16 covers pixels 7.5 to 15.5.
    p.scale(size / 32.0, size / 32.0);
    const bool dead = id == kIconNoServer;
    p.setPen(QPen(QColor(40, 44, 52), 1.5));
    p.setBrush(dead ? QColor(190, 190, 190) : QColor(120, 130, 145));
    p.drawRoundedRect(QRectF(3, 3, 22, 26), 3, 3);
    p.setPen(QPen(dead ? QColor(150, 150, 150) : QColor(220, 226, 235), 2.5));
    for (int y : {9, 15, 21}) p.drawLine(QPointF(7, y), QPointF(21, y));
    auto badge = [&](const QColor& c, const QRectF& r) {
      p.setPen(QPen(Qt::white, 1.5));
      p.setBrush(c);
      p.drawEllipse(r);
    };
    const QRectF full(15, 15, 16, 16);
    switch (id) {
      case kIconLocal: badge(green, full); break;
      case kIconRemote: badge(orange, full); break;
      case kIconLocalRemote:
        badge(orange, full);
        // Drawn after the orange badge and smaller, so both colours stay visible.
        badge(green, QRectF(17, 17, 9, 9));
        break;
      case kIconLogging:
        badge(blue, full);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(20, 20, 6, 6));
        break;
      case kIconNoServer:
        badge(red, full);
        p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(19.5, 19.5), QPointF(26.5, 26.5));
        p.drawLine(QPointF(26.5, 19.5), QPointF(19.5, 26.5));
        break;
      default: badge(grey, full); break;
    }
    // The painter must finish before the image it draws on is converted.
    p.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

// Called after each answered poll, so unchanged values return early; otherwise the icon would be
// redrawn and DisplayChanged emitted every second. The members are updated before the signal, so a
// receiver reading IconIdShown() or Tip() gets the new values.
void CSystemTray::SetDisplay(int iconId, const QString& tip) {
  if (iconId == m_iconId && tip == m_tip) return;
  if (iconId != m_iconId) m_icon->setIcon(TrayIcon(iconId));
  if (tip != m_tip) m_icon->setToolTip(tip);
  m_iconId = iconId;
  m_tip = tip;
  Q_EMIT DisplayChanged(iconId, tip);
}

// ---- State poll --------------------------------------------------------------------------------

void CSystemTray::Tick() {
  if (!IconShown()) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      if (!m_noTrayReported) {
        m_noTrayReported = true;
        std::fprintf(stderr, "%s\n", LoadK7String(kIdsNoTray).toLocal8Bit().constData());
        std::fflush(stderr);
      }
      m_timer.start(kRetryMs);
      return;
    }
    m_icon->show();
    Q_EMIT IconAdded();
  }
  if (m_polling) return;
  m_polling = true;
  RunOffGuiThread<PollResult>(
      m_token,
      [] {
        PollResult r;
        // Whatever happens here, an answer comes back: the next poll depends on it.
        try {
          // Without a client the default result goes back, with answered and pipeOpen both false,
          // which ApplyPoll() treats as no server.
          const auto client = GetGlobalClient();
          if (!client) return r;
          uint8_t state[kServerStateSize] = {};
          r.answered = client->GetServerState(state);  // connects the pipe when it is not
          std::copy(state, state + kServerStateSize, r.state.begin());
          // Who holds the server from another PC: this PC's server names its holder.
          ServerInfo info;
          if (r.answered && r.state[kHeldRemote] && client->GetServerInfo("0.0.0.0", 0, &info, 1000))
            r.holder = QString::fromLocal8Bit(info.block.holderName);
          r.pipeOpen = client->IsConnected();
        } catch (const std::exception&) {
          // Resets fields that were filled before the exception, so a half-finished answer is not
          // taken for a valid one.
          r = PollResult{};
        }
        return r;
      },
      [this](PollResult r) {
        m_polling = false;
        ApplyPoll(r);
        m_timer.start(kPollMs);
      });
}

// Distinguishes three cases: an answer updates state and display, a missing answer on an open pipe
// changes only m_pipeOpen, and a closed pipe shows the icon for no server.
void CSystemTray::ApplyPoll(const PollResult& r) {
  m_pipeOpen = r.pipeOpen;
  if (r.answered) {
    m_state = r.state;
    SetDisplay(IconFor(m_state), TipFor(m_state, r.holder));
    return;
  }
  if (r.pipeOpen) return;  // no answer this time: the display stays
  // No server: the log options dialog has nothing left to configure.
  if (const auto& close = K7AppServices().closeLogOptionsDialog) close();
  // Only these two bytes are cleared; the held and configuration bytes keep the values of the last
  // answer.
  m_state[kLoggingOn] = 0;
  m_state[kBusy] = 0;
  SetDisplay(kIconNoServer, LoadK7String(kIdsNoConnection));
}

// ---- Menu --------------------------------------------------------------------------------------

void CSystemTray::BuildMenu() {
  // Each item runs its command through RunCommand; the job items that FillLogJobsMenu adds
  // bring their own connection.
  auto AddCommand = [this](QMenu* menu, int id, unsigned textId) {
    QAction* a = menu->addAction(LoadK7String(textId));
    // FindCommand() and PrepareMenu() identify items by this name, so its format must stay the
    // same in all of them.
    a->setObjectName(QStringLiteral("cmd_%1").arg(id));
    connect(a, &QAction::triggered, this, [this, id] { RunCommand(id); });
    return a;
  };
  m_menu = new QMenu(this);
  m_menu->setObjectName(QStringLiteral("trayMenu"));
  AddCommand(m_menu, kCmdStartGui, 64410);
  m_menu->addSeparator();
  m_languages = m_menu->addMenu(LoadK7String(64411));
  m_languages->setObjectName(QStringLiteral("menuLanguage"));
  QMenu* display = m_menu->addMenu(LoadK7String(64412));
  display->setObjectName(QStringLiteral("menuDisplay"));
  AddCommand(display, kCmdFilesAndGroups, 64413);
  AddCommand(display, kCmdSeamNumber, 64414);
  m_menu->addSeparator();
  AddCommand(m_menu, kCmdLogging, 64415);
  m_jobs = m_menu->addMenu(LoadK7String(64416));
  m_jobs->setObjectName(QStringLiteral("menuLogJobs"));
  AddCommand(m_jobs, kCmdNoLogJobs, 64417);
  AddCommand(m_jobs, kCmdAllLogJobs, 64418);
  AddCommand(m_menu, kCmdLogOptions, 64419);
  AddCommand(m_menu, kCmdLogWindow, 64420);
  AddCommand(m_menu, kCmdViewLogs, 64421);
  m_menu->addSeparator();
  AddCommand(m_menu, kCmdRestartServer, 64422);
  AddCommand(m_menu, kCmdStopServer, 64423);
  m_menu->addSeparator();
  AddCommand(m_menu, kCmdSecurity, 64424);
  AddCommand(m_menu, kCmdAbout, 64425);
  m_menu->addSeparator();
  AddCommand(m_menu, kCmdExit, 64426);
  // Item states are worked out each time the menu opens, not with each poll.
  connect(m_menu, &QMenu::aboutToShow, this, &CSystemTray::PrepareMenu);
}

// Rebuilds the submenu on every PrepareMenu(). The old items are taken out at once because
// deleteLater() destroys them only when control returns to the event loop, and until then they
// would show beside the new ones.
void CSystemTray::FillLanguages() {
  for (QAction* a : m_languages->actions()) {
    m_languages->removeAction(a);
    a->deleteLater();
  }
  const QStringList names = K7LanguageNames();
  // Ids start at kCmdLanguageFirst + 1, so the bound makes the last possible id exactly
  // kCmdLanguageLast; further names get no item.
  for (int i = 0; i < names.size() && i < kCmdLanguageLast - kCmdLanguageFirst; ++i) {
    const int id = kCmdLanguageFirst + 1 + i;
    QAction* a = m_languages->addAction(names[i]);
    a->setObjectName(QStringLiteral("cmd_%1").arg(id));
    connect(a, &QAction::triggered, this, [this, id] { RunCommand(id); });
  }
}

// While the GUI runs, the default is the log window or the log view, depending on logging. Without
// the GUI, logging still selects the log window; otherwise the previous default stays, which is
// kCmdStartGui at first.
void CSystemTray::ChooseDefault() {
  const bool logging = m_state[kLoggingOn] != 0;
  if (IsInstanceRunning(QString::fromLatin1(kGuiInstanceName)))
    m_defaultCommand = logging ? kCmdLogWindow : kCmdViewLogs;
  else if (logging)
    m_defaultCommand = kCmdLogWindow;
}

void CSystemTray::PrepareMenu() {
  ChooseDefault();
  FillLanguages();
  const bool changing = m_state[kConfigChanging] != 0, busy = m_state[kBusy] != 0;
  // Job items appear when the server's answer comes; the rest is known now.
  if (!busy) FillLogJobsMenu(m_jobs);
  // The search is recursive and so includes the submenus; items whose name lacks the "cmd_" prefix
  // are left alone.
  const QList<QAction*> all = m_menu->findChildren<QAction*>();
  for (QAction* a : all) {
    const QString name = a->objectName();
    if (!name.startsWith(QLatin1String("cmd_"))) continue;
    const int id = name.mid(4).toInt();
    // RunCommand() handles these four without the command table, so the table is not asked about
    // them. Enabling them here also undoes what an earlier call disabled.
    if (id == kCmdStartGui || id == kCmdRestartServer || id == kCmdStopServer || id == kCmdExit) {
      a->setEnabled(true);
      continue;
    }
    const CCmdUI ui = K7Commands().Update(id);
    a->setEnabled(ui.enabled);
    a->setCheckable(ui.checkable);
    a->setChecked(ui.checked);
  }
  // Can only narrow: an item the command table disabled stays disabled even when passed true. The
  // loop above must therefore run first to set a fresh starting point.
  auto set = [&](int id, bool enabled) {
    if (QAction* a = FindCommand(m_menu, id)) a->setEnabled(enabled && a->isEnabled());
  };
  set(kCmdStartGui, !IsInstanceRunning(QString::fromLatin1(kGuiInstanceName)));
  if (QAction* logging = FindCommand(m_menu, kCmdLogging)) {
    logging->setCheckable(true);
    // The server's last answer decides the check mark, replacing what the command table set in the
    // loop above.
    logging->setChecked(m_state[kLoggingOn] != 0);
  }
  if (QAction* options = FindCommand(m_menu, kCmdLogOptions)) {
    options->setCheckable(true);
    options->setChecked(changing);
  }
  for (int id : {kCmdLogging, kCmdNoLogJobs, kCmdAllLogJobs, kCmdLogOptions}) set(id, !changing && !busy);
  if (!m_pipeOpen)
    for (int id : {kCmdLogging, kCmdNoLogJobs, kCmdAllLogJobs, kCmdLogOptions, kCmdSecurity, kCmdStopServer})
      set(id, false);
  QAction* def = FindCommand(m_menu, m_defaultCommand);
  m_menu->setDefaultAction(def);
}

// The menu may not have been opened since the state changed, so a double-click refreshes the
// default and the enabled flags first. A disabled default command is not run.
void CSystemTray::OnActivated(int reason) {
  if (reason != QSystemTrayIcon::DoubleClick) return;
  PrepareMenu();
  QAction* def = FindCommand(m_menu, m_defaultCommand);
  if (def && def->isEnabled()) RunCommand(m_defaultCommand);
}

// Asks first if the last poll showed a hold or active logging, and any reply but Yes cancels. The
// work is done by a separate, detached process, so the tray keeps running and learns the outcome
// from its later polls.
void CSystemTray::StopOrRestart(bool restart) {
  const bool held = m_state[kHeldLocal] || m_state[kHeldRemote] || m_state[kLoggingOn];
  if (held && AppMessageBoxRes(nullptr, kIdsReallyStop, kMbYesNo | kMbIconQuestion) != kIdYes) return;
  QProcess::startDetached(K7ProgramPath(), {restart ? QStringLiteral("/RESTART") : QStringLiteral("/STOP")});
}

void CSystemTray::RunCommand(int id) {
  switch (id) {
    case kCmdStopServer: StopOrRestart(false); return;
    case kCmdRestartServer: StopOrRestart(true); return;
    case kCmdStartGui: QProcess::startDetached(K7ProgramPath(), {}); return;
    case kCmdExit: QCoreApplication::quit(); return;
    default: K7Commands().Execute(id);
  }
}

// ---- Services ----------------------------------------------------------------------------------

void RegisterServerTrayServices() {
  RegisterServerLogWindowServices();
  CK7AppServices& s = K7AppServices();
  // The window gets no parent and nothing here deletes it, so its lifetime is up to the caller.
  s.createTrayWindow = []() -> QWidget* {
    RegisterAppCommands();
    RegisterLogJobCommands();
    auto* tray = new CSystemTray;
    g_tray = tray;
    // Test hook: K7TOOL_REPORT_TRAY=1 prints a line when the icon enters the tray and whenever
    // the icon or the tip changes.
    if (qEnvironmentVariableIsSet("K7TOOL_REPORT_TRAY")) {
      QObject::connect(tray, &CSystemTray::IconAdded, tray, [] {
        std::printf("K7Tool tray icon shown\n");
        std::fflush(stdout);
      });
      QObject::connect(tray, &CSystemTray::DisplayChanged, tray, [](int icon, const QString& tip) {
        std::printf("K7Tool tray icon\t%d\t%s\n", icon, tip.toUtf8().constData());
        std::fflush(stdout);
      });
    }
    return tray;
  };
  s.closeTrayWindow = [] {
    // Only hides the icon; the window itself lives on.
    if (g_tray) g_tray->RemoveIcon();
  };
  s.openServerLogWindow = [] { OpenPro2WndLogDlg(); };
  s.closeServerLogWindow = [] { return ClosePro2WndLogDlg(); };
  // The menu as it pops up, over a stand-in of the tray area.
  RegisterScreenshotWindow(QStringLiteral("traymenu"), [](QWidget*) -> QWidget* {
    RegisterAppCommands();
    RegisterLogJobCommands();
    auto* tray = new CSystemTray;
    CSystemTray::PollResult r;
    r.answered = r.pipeOpen = true;
    // Logging on and nothing held, which selects kIconLogging. Feeding the result straight to
    // ApplyPoll() gives the picture a fixed state without waiting for a poll.
    r.state = {1, 0, 0, 0, 0};
    tray->ApplyPoll(r);
    tray->PrepareMenu();
    QMenu* menu = tray->Menu();
    menu->popup(QPoint(900, 300));
    return menu;
  });
}
