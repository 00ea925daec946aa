#pragma once
// Services that the application object needs from higher layers (main frame, tray, client,
// server, log jobs, backup, automation, application log, language modules). The core cannot
// call up, so each subsystem fills its entries from the program's start-up (src/app) before
// CK7ToolApp::Main runs. An empty entry means the service is absent from this build; the
// application object then does what the comments say.
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

class QWidget;

struct CK7AppServices {
  // Language module (loaded before the command line is evaluated). Absent: built-in English.
  std::function<void()> loadLanguageLibrary;
  std::function<void()> unloadLanguageLibrary;

  // Application log. Absent: nothing is logged.
  std::function<bool(const QString& path)> openLog;
  std::function<void(const QString& type, const QString& text)> writeLog;
  std::function<void()> closeLog;

  // The process's global client object. createClient answers false on failure. Absent: the
  // build has no client; modes that need one go on without it.
  std::function<bool()> createClient;
  std::function<void()> deleteClient;
  // Switches the server's log jobs on or off; 1 = done, 0 = failed. Absent: failed.
  std::function<int(bool on)> setPro2Logging;

  // Builds and shows the GUI's main frame; null on failure. Absent: a placeholder window.
  std::function<QWidget*()> createMainFrame;

  // Tray monitor window. Absent: tray mode ends at once.
  std::function<QWidget*()> createTrayWindow;
  std::function<void()> closeTrayWindow;
  // The server log window beside the tray (closeServerLogWindow answers whether it was
  // open, which the tray remembers in "Setup"/"Pro2WndLogWndVis"), and the log options
  // dialog, closed with the tray. Absent: nothing to open or close.
  std::function<void()> openServerLogWindow;
  std::function<bool()> closeServerLogWindow;
  std::function<void()> closeLogOptionsDialog;

  // Server in this process: startServer gets the "Network"/"Port" setting and answers false
  // when the server cannot run; stopServer tears it down. Absent: the server only holds its
  // lock (other processes see it running).
  std::function<bool(quint16 port)> startServer;
  std::function<void()> stopServer;

  // Controls a server of this computer from another process. Absent: the built-in way
  // (a detached "K7Tool /SERVICE" process, stopped through the pid in its lock file).
  std::function<bool()> installAndStartServer;
  std::function<bool()> stopRunningServer;
  std::function<void()> deleteServerService;

  // "/BACKUP": the string id of the failure text, 0 on success; a failure that names
  // something (the client holding the server) also fills *text with the finished message.
  // Absent: not available.
  std::function<unsigned(const QString& address, const QString& fileName, QString* text)> backupCommand;

  // User rights: true when the current user holds the right (an access-right bit such as
  // 0x02 "Change Write Protection"); may ask for a logon. Absent: every right is granted.
  std::function<bool(unsigned right)> checkAccess;
  // Names of the languages the program can switch to, in menu order (the language menu's
  // items 33001 and on). Absent: "English" alone.
  std::function<QStringList()> languageNames;
  // Opens the manual of the current language at a section ("3", "3.6"). Absent: a status
  // message says that no manual is installed.
  std::function<void(const QString& section)> openManualSection;
  // The home-page address of the current language. Absent: the built-in one.
  std::function<QString()> homePageAddress;

  // "/LOGVIEW": runs the log browser modally on the file (empty: none). Absent: not available.
  std::function<void(const QString& file)> runLogBrowser;
};

// The one table of the process.
CK7AppServices& K7AppServices();
