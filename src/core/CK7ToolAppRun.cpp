// Start-up, run modes and shutdown of the application object.
#include "core/CK7ToolApp.h"
#include "core/K7OffGuiCall.h"

#include "core/K7AppServices.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7ServerControl.h"
#include "core/K7Strings.h"
#include "core/CProgramSecurity.h"
#include "platform/CNamedLock.h"
#include "platform/K7Paths.h"
#include "platform/SafeFiles.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

Q_LOGGING_CATEGORY(lcCoreApp, "core.app")

namespace {

constexpr unsigned kNotAvailable = 64900;
constexpr unsigned kServerNotStopped = 64901;
constexpr unsigned kServerNotStarted = 64902;
constexpr unsigned kNeedsDisplay = 64903;
constexpr unsigned kBackupUsage = 63059;
constexpr unsigned kRestartQuestion = 62068;

int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// SIGTERM, SIGINT and SIGHUP end the event loop so that the mode shuts down in order.
void InstallStopSignals() {
  if (g_signalPipe[0] >= 0) return;
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read,
                                       QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char buf[16];
    while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

bool CanShowWidgets() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
         !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// The window systems the session names, in the order Qt itself would pick them (Wayland first
// only in a Wayland session that is not GNOME's), then "offscreen": a display that cannot be
// reached is left for the next instead of ending the process. Empty when the user chose the
// platform (QT_QPA_PLATFORM, -platform) or the session names no display.
QByteArray PlatformFallbackList(const std::vector<char*>& argv) {
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return {};
  for (const char* a : argv)
    if (a && (std::strcmp(a, "-platform") == 0 || std::strcmp(a, "--platform") == 0)) return {};
  const bool gnome = qgetenv("XDG_CURRENT_DESKTOP").toLower().contains("gnome") ||
                     qgetenv("XDG_SESSION_DESKTOP").toLower().contains("gnome");
  const bool waylandFirst = qgetenv("XDG_SESSION_TYPE") == "wayland" && !gnome;
  const QByteArray wayland = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? "" : "wayland;";
  const QByteArray x11 = qEnvironmentVariableIsEmpty("DISPLAY") ? "" : "xcb;";
  const QByteArray list = waylandFirst ? wayland + x11 : x11 + wayland;
  return list.isEmpty() ? list : list + "offscreen";
}

void PrintError(unsigned id) {
  std::fprintf(stderr, "K7Tool: %s\n", LoadK7String(id).toLocal8Bit().constData());
}

}  // namespace

CK7AppServices& K7AppServices() {
  static CK7AppServices services;
  return services;
}

int CK7ToolApp::Main(int argc, char** argv) {
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  const K7CommandLine cl = ParseK7CommandLine(args);
  using A = K7CommandLine::Action;
  const bool needsWidgets = cl.action == A::Gui || cl.action == A::Tray || cl.action == A::LogView;
  const bool canWidgets = CanShowWidgets();
  if (needsWidgets && !canWidgets) {
    PrintError(kNeedsDisplay);
    return 1;
  }
  // The server never opens a window; a command job shows its message box when it can. A
  // backup without a display still needs fonts for its listings: it runs on the offscreen
  // platform (its messages then go to stderr). The arguments outlive the application object.
  // The server draws too (its automation objects render parts as tables and bitmaps, which
  // needs fonts and so a GUI application object): it runs a QGuiApplication on the offscreen
  // platform, always, so that it never talks to a display whatever $DISPLAY says.
  static char platformArg[] = "-platform", offscreenArg[] = "offscreen";
  static QByteArray fallbackArg;
  std::vector<char*> qtArgv(argv, argv + argc);
  const bool service = cl.action == A::Service;
  const bool offscreen = (cl.action == A::Backup && !canWidgets) || service;
  bool fallback = false;
  if (offscreen) {
    qtArgv.insert(qtArgv.end(), {platformArg, offscreenArg});
  } else if (canWidgets && !(fallbackArg = PlatformFallbackList(qtArgv)).isEmpty()) {
    // A command job then reports on stderr; a window mode says that it needs a display.
    qtArgv.insert(qtArgv.end(), {platformArg, fallbackArg.data()});
    fallback = true;
  }
  int qtArgc = int(qtArgv.size());
  qtArgv.push_back(nullptr);
  std::unique_ptr<QCoreApplication> qapp;
  if (service)
    qapp = std::make_unique<QGuiApplication>(qtArgc, qtArgv.data());
  else if (canWidgets || offscreen)
    qapp = std::make_unique<QApplication>(qtArgc, qtArgv.data());
  else
    qapp = std::make_unique<QCoreApplication>(qtArgc, qtArgv.data());
  QCoreApplication::setApplicationName(QStringLiteral("K7Tool"));
  QCoreApplication::setApplicationVersion(QStringLiteral(K7TOOL_VERSION_TEXT));
  if (fallback && needsWidgets && QGuiApplication::platformName() == QLatin1String("offscreen")) {
    PrintError(kNeedsDisplay);
    return 1;
  }
  CK7ToolApp app;
  return app.Run(cl);
}

int CK7ToolApp::Run(const K7CommandLine& cl) {
  if (const auto& load = K7AppServices().loadLanguageLibrary) {
    load();
    m_languageLoaded = true;
  }
  if (qEnvironmentVariableIsSet("K7TOOL_PSEUDO_TEXTS")) InstallPseudoK7Strings();

  m_metricUnits = QLocale::system().measurementSystem() == QLocale::MetricSystem;
  m_separateMeasures = GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7SeperateMeasures"), 1) != 0;
  m_metricUnits =
      GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseMetricMeasures"), m_metricUnits) != 0;
  m_requestedTreeDisplay = GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), 1) != 0;
  m_treeDisplay = m_requestedTreeDisplay;
  m_fontSize = GetProfileInt(QStringLiteral("MAIN_WINDOW"), QStringLiteral("FONT_SIZE"), 120);

  using A = K7CommandLine::Action;
  int rc = 0;
  switch (cl.action) {
    case A::Gui: rc = RunGui(); break;
    case A::Service: rc = RunServer(); break;
    case A::Tray: rc = RunTray(); break;
    default: rc = RunCommandJob(cl); break;
  }
  Shutdown();  // runs once; the modes may have run it already
  return rc;
}

int CK7ToolApp::RunCommandJob(const K7CommandLine& cl) {
  m_mode = Mode::CommandJob;
  CK7AppServices& s = K7AppServices();
  using A = K7CommandLine::Action;
  int exitCode = 0;
  switch (cl.action) {
    case A::Backup:
      if (!cl.hasFirst) {
        AppMessageBoxRes(nullptr, kBackupUsage, kMbIconError);
        exitCode = 1;
      } else if (!s.backupCommand) {
        AppMessageBoxRes(nullptr, kNotAvailable, kMbIconError);
        exitCode = 1;
      } else {
        QString text;
        if (const unsigned failure = s.backupCommand(cl.first, cl.second, &text)) {
          if (text.isEmpty()) AppMessageBoxRes(nullptr, failure, kMbIconError);
          else AppMessageBox(nullptr, text, kMbIconError);
          exitCode = 1;
        }
      }
      break;
    case A::Pro2LogOn:
    case A::Pro2LogOff: {
      const bool on = cl.action == A::Pro2LogOn;
      const unsigned base = on ? 62118 : 62119;  // + 2: the success text
      int result = 0;
      if (s.createClient && s.createClient()) {
        m_clientCreated = true;
        result = s.setPro2Logging ? (s.setPro2Logging(on) ? 1 : 0) : 0;
      }
      AppMessageBoxRes(nullptr, base + 2 * unsigned(result), result ? kMbOk : kMbIconError);
      exitCode = result ? 0 : 1;
      break;
    }
    case A::LogView:
      if (s.createClient && !s.createClient()) {
        exitCode = 1;
      } else if (!s.runLogBrowser) {
        m_clientCreated = bool(s.createClient);
        AppMessageBoxRes(nullptr, kNotAvailable, kMbIconError);
        exitCode = 1;
      } else {
        m_clientCreated = bool(s.createClient);
        try {
          s.runLogBrowser(cl.hasFirst ? cl.first : QString());
        } catch (const std::exception& e) {
          qCWarning(lcCoreApp) << "log browser:" << e.what();
        }
      }
      break;
    case A::Stop:
    case A::Delete:
    case A::Restart: {
      if (!StopRunningServer()) {
        AppMessageBoxRes(nullptr, kServerNotStopped, kMbIconError);
        exitCode = 1;
        break;
      }
      if (cl.action == A::Delete && s.deleteServerService) s.deleteServerService();
      if (cl.action != A::Restart) break;
      [[fallthrough]];
    }
    case A::Start:
      // A server that is still ending gets up to 15 s; one that keeps running is running.
      if (!WaitForServerState(false, 15) && cl.action == A::Start) break;
      if (IsServerRunning()) {
        AppMessageBoxRes(nullptr, kServerNotStopped, kMbIconError);
        exitCode = 1;
      } else if (!InstallAndStartServer() || !WaitForServerState(true, 15, 200)) {
        AppMessageBoxRes(nullptr, kServerNotStarted, kMbIconError);
        exitCode = 1;
      }
      break;
    default: break;
  }
  Shutdown();
  return exitCode;
}

int CK7ToolApp::RunServer() {
  // The server's files live in the server's folder, which only its account may write: a folder
  // that others may change would let them place links and files the server then trusts. The
  // settings file is "SYSTEM.ini" whatever account runs the server.
  k7::UseServerDataFolder(true);
  const QString folder = k7::ServerDataFolder();
  if (!k7::OpenPrivateFolder(folder).Valid()) {
    std::fprintf(stderr, "K7Tool server: its folder %s must be a folder that only the server's account can write\n",
                 QFile::encodeName(folder).constData());
    PrintError(kServerNotStarted);
    return 1;
  }
  SetProfilePath(ServerSettingsPath());
  auto lock = std::make_unique<k7::CNamedLock>(QString::fromLatin1(kServerLockName),
                                           k7::LockScope::Computer);
  if (!lock->TryLock()) {
    if (lock->LastError() != EWOULDBLOCK) {
      PrintError(kServerNotStarted);
      return 1;
    }
    return 0;  // a server runs already
  }
  m_instanceLock = std::move(lock);
  m_mode = Mode::Server;
  InstallStopSignals();
  CK7AppServices& s = K7AppServices();
  if (s.createClient) {
    if (!s.createClient()) {
      PrintError(kServerNotStarted);
      Shutdown();
      return 1;
    }
    m_clientCreated = true;
  }
  const int port = GetProfileInt(QStringLiteral("Network"), QStringLiteral("Port"), 5551);
  if (s.startServer) {
    if (port <= 0 || port > 65535 || !s.startServer(quint16(port))) {
      PrintError(kServerNotStarted);
      Shutdown();
      return 1;
    }
    m_serverStarted = true;
  }
  {
    QMutexLocker lockName(&m_mutex);
    m_currentLanguage = QStringLiteral("english");  // the server works in English
  }
  std::printf("K7Tool server ready (pid %ld, port %d)\n", long(::getpid()), port);
  std::fflush(stdout);
  const int rc = RunEventLoop();
  Shutdown();
  return rc;
}

int CK7ToolApp::RunGui() {
  CK7AppServices& s = K7AppServices();
  if (!IsServerRunning()) {
    InstallAndStartServer();
    WaitForServerState(true, 11);
  }
  if (s.openLog)
    m_logOpen = s.openLog(GetDataFilePath(QStringLiteral("Paths"), QStringLiteral("LogFile"),
                                          QStringLiteral("K7Tool.Log")));
  WriteLog(QStringLiteral("INIT"), QString());
  auto lock = std::make_unique<k7::CNamedLock>(QString::fromLatin1(kGuiLockName));
  if (!lock->TryLock()) {
    Shutdown();
    return 0;  // a GUI of this user runs already: end silently
  }
  m_instanceLock = std::move(lock);
  m_mode = Mode::Gui;
  InstallStopSignals();
  if (s.createClient) {
    if (!s.createClient()) {
      Shutdown();
      return 1;
    }
    m_clientCreated = true;
  }
  WriteLog(QStringLiteral("MSG"), QStringLiteral("Program started"));
  SetReadOnlyMode(GetProfileInt(QStringLiteral("MAIN_WINDOW"), QStringLiteral("ReadOnly"), 1) != 0);
  if (!CreateMainFrame()) {
    Shutdown();
    return 1;
  }
  QGuiApplication::setQuitOnLastWindowClosed(true);
  const int rc = RunEventLoop();
  Shutdown();
  return rc;
}

int CK7ToolApp::RunTray() {
  auto lock = std::make_unique<k7::CNamedLock>(QString::fromLatin1(kTrayLockName));
  if (!lock->TryLock()) return 0;  // a tray monitor runs already
  m_instanceLock = std::move(lock);
  m_mode = Mode::Tray;
  CK7AppServices& s = K7AppServices();
  if (s.createClient) {
    if (!s.createClient()) {
      Shutdown();
      return 1;
    }
    m_clientCreated = true;
  }
  if (!CreateTrayWindow()) {
    Shutdown();
    return 0;  // no tray window in this build: nothing to run
  }
  InstallStopSignals();
  QGuiApplication::setQuitOnLastWindowClosed(false);
  const int rc = RunEventLoop();
  Shutdown();
  return rc;
}

int CK7ToolApp::RunEventLoop() { return QCoreApplication::exec(); }

void CK7ToolApp::WriteLog(const QString& type, const QString& text) {
  if (m_logOpen && K7AppServices().writeLog) K7AppServices().writeLog(type, text);
}

void CK7ToolApp::Shutdown() {
  int expected = 0;
  if (!m_shutdownState.compare_exchange_strong(expected, 1)) return;
  CK7AppServices& s = K7AppServices();
  CloseTrayWindow();
  if (m_serverStarted && s.stopServer) s.stopServer();
  m_serverStarted = false;
  if (m_clientCreated && s.deleteClient) s.deleteClient();
  m_clientCreated = false;
  if (m_mode == Mode::Gui) {
    // Only the GUI saves the display settings.
    WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("K7SeperateMeasures"), m_separateMeasures);
    WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseMetricMeasures"), m_metricUnits);
    WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), m_treeDisplay.load());
  }
  if (m_logOpen) {
    WriteLog(QStringLiteral("MSG"), QStringLiteral("Program completed"));
    WriteLog(QStringLiteral("DONE"), QString());
    if (s.closeLog) s.closeLog();
    m_logOpen = false;
  }
  if (m_mainWindow) delete m_mainWindow.data();
  // The windows' calls off the GUI thread (status requests, channels that shut down) end
  // here, while everything they use is still there; the event loop has ended already.
  JoinOffGuiCalls(true);
  if (m_languageLoaded && s.unloadLanguageLibrary) s.unloadLanguageLibrary();
  m_languageLoaded = false;
  m_shutdownState = -1;
}

// ---- Windows -----------------------------------------------------------------------------

bool CK7ToolApp::CreateMainFrame() {
  CK7AppServices& s = K7AppServices();
  if (m_mainWindow) {
    QWidget* old = m_mainWindow;
    m_mainWindow = nullptr;
    // Deleting the old frame while a new one takes its place must not end the application.
    const bool quitOnLast = QGuiApplication::quitOnLastWindowClosed();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    old->close();
    delete old;
    QGuiApplication::setQuitOnLastWindowClosed(quitOnLast);
    if (s.unloadLanguageLibrary) s.unloadLanguageLibrary();
    if (s.loadLanguageLibrary) s.loadLanguageLibrary();
  }
  m_requestedLanguage = CurrentLanguage();
  QWidget* frame = nullptr;
  if (s.createMainFrame) {
    frame = s.createMainFrame();
    if (!frame) return false;
  } else {
    // Until the views arrive: an empty main window.
    auto* w = new QMainWindow;
    w->setWindowTitle(QStringLiteral("K7Tool"));
    auto* label = new QLabel(QStringLiteral("K7Tool"), w);
    label->setAlignment(Qt::AlignCenter);
    w->setCentralWidget(label);
    w->resize(800, 600);
    frame = w;
  }
  frame->setAttribute(Qt::WA_DeleteOnClose, false);
  m_mainWindow = frame;
  frame->show();
  return true;
}

bool CK7ToolApp::CreateTrayWindow() {
  CK7AppServices& s = K7AppServices();
  if (!s.createTrayWindow) return false;
  if (s.openServerLogWindow &&
      GetProfileInt(QStringLiteral("Setup"), QStringLiteral("Pro2WndLogWndVis"), 0) != 0)
    s.openServerLogWindow();
  QWidget* tray = s.createTrayWindow();
  if (!tray) return false;
  m_trayWindow = tray;
  m_mainWindow = tray;
  return true;
}

void CK7ToolApp::CloseTrayWindow() {
  if (!m_trayWindow) return;
  CK7AppServices& s = K7AppServices();
  if (s.closeLogOptionsDialog) s.closeLogOptionsDialog();
  if (s.closeServerLogWindow)
    WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("Pro2WndLogWndVis"), s.closeServerLogWindow());
  if (s.closeTrayWindow) s.closeTrayWindow();
  if (m_mainWindow == m_trayWindow) m_mainWindow = nullptr;
  delete m_trayWindow.data();
  m_trayWindow = nullptr;
}

// ---- Display settings ----------------------------------------------------------------------

void CK7ToolApp::SetFontSize(int size) {
  m_fontSize = size;
  WriteProfileInt(QStringLiteral("MAIN_WINDOW"), QStringLiteral("FONT_SIZE"), size);
}

bool CK7ToolApp::ZoomFont(int step, qint64 nowMs) {
  if (nowMs - m_lastZoomMs <= 300) return false;
  m_lastZoomMs = nowMs;
  const int size = qBound(80, m_fontSize + step, 240);
  if (size == m_fontSize) return false;
  SetFontSize(size);
  BroadcastSettingsChange();
  return true;
}

void CK7ToolApp::AddSettingsChangeListener(SettingsChangeListener listener) {
  m_settingsListeners.push_back(std::move(listener));
}

void CK7ToolApp::BroadcastSettingsChange() {
  for (const auto& l : m_settingsListeners) l();
}

QString CK7ToolApp::CurrentLanguage() const {
  QMutexLocker lock(&m_mutex);
  return m_currentLanguage;
}

void CK7ToolApp::RequestLanguage(const QString& name) {
  m_requestedLanguage = name;
  if (!m_idleQueued && QCoreApplication::instance()) {
    m_idleQueued = true;
    // Bound to a member object, so a queued call dies with the application object.
    QTimer::singleShot(0, &m_idleContext, [this] { m_idleQueued = false; ApplyPendingChanges(); });
  }
}

void CK7ToolApp::RequestTreeDisplay(bool filesAndGroups) {
  m_requestedTreeDisplay = filesAndGroups;
  RequestLanguage(m_requestedLanguage);
}

void CK7ToolApp::ApplyPendingChanges() {
  if (!m_mainWindow || !m_idleGate) return;
  m_idleGate = false;
  const bool tray = m_mainWindow == m_trayWindow;
  const QString current = CurrentLanguage();
  const bool languageChange =
      !m_requestedLanguage.isEmpty() && m_requestedLanguage.compare(current, Qt::CaseInsensitive) != 0;
  const bool displayChange = !languageChange && m_requestedTreeDisplay != m_treeDisplay.load();
  if (languageChange || displayChange) {
    const bool apply = tray || AppMessageBoxRes(m_mainWindow, kRestartQuestion,
                                                kMbYesNo | kMbIconQuestion) == kIdYes;
    if (!apply) {
      m_requestedLanguage = current;
      m_requestedTreeDisplay = m_treeDisplay;
    } else {
      if (languageChange) {
        {
          QMutexLocker lock(&m_mutex);
          m_currentLanguage = m_requestedLanguage;
        }
        WriteProfileString(QStringLiteral("MAIN_WINDOW"), QStringLiteral("language"), m_requestedLanguage);
      } else {
        m_treeDisplay = m_requestedTreeDisplay;
        WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), m_treeDisplay.load());
      }
      if (tray) {
        CloseTrayWindow();
        CK7AppServices& s = K7AppServices();
        if (s.unloadLanguageLibrary) s.unloadLanguageLibrary();
        if (s.loadLanguageLibrary) s.loadLanguageLibrary();
        CreateTrayWindow();
        m_requestedLanguage = CurrentLanguage();
      } else if (!CreateMainFrame()) {
        std::exit(-1);
      }
    }
  }
  m_idleGate = true;
}

