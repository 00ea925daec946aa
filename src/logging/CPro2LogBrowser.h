#pragma once
// The log browser: a window of its own (the "/LOGVIEW [path]" run mode) with a folder tree and
// the files of the chosen folder above, and below them the selected file's header (device,
// program version, firmware, COM port, date) and its records in a CPro2LogWnd that keeps
// following the file while the server writes it. Files that are no log files leave the
// preview empty; nothing is ever opened for writing. Only Cancel or closing the window ends it.
// A lost connection to the local server is made again once a second.
#include "core/K7OffGuiCall.h"

#include <QDialog>
#include <QString>
#include <QTimer>

#include <functional>

class CPro2LogWnd;
class QFileSystemModel;
class QLabel;
class QMenu;
class QContextMenuEvent;
class QListView;
class QTreeView;

class CPro2LogBrowser : public QDialog {
  Q_OBJECT

 public:
  // `path`: a folder to start in, or a log file to select and show; empty: the last folder
  // ("Paths"/"Pro2LogBrowserPath"), else the program's folder.
  explicit CPro2LogBrowser(const QString& path = QString(), QWidget* parent = nullptr);
  ~CPro2LogBrowser() override;

  // Shows a file in the preview (the file list's selection calls it). Selecting the file
  // already shown does not read it again. True when it is a log file.
  bool ShowFile(const QString& path);
  const QString& ShownPath() const { return m_shown; }
  QString CurrentFolder() const { return m_folder; }
  CPro2LogWnd* LogList() const { return m_list; }
  // The preview's texts: device, program version, firmware "6.05", COM port, date.
  QStringList PreviewTexts() const;

  // Firmware × 100 as shown everywhere: 605 -> "6.05", 624 -> "6.24".
  static QString FirmwareText(unsigned hundredths);

  // The context menu: "&Language" (one item per language) and "Group/File Display" ("Files
  // and Groups", "Seam Number"). Choosing another language or seam identification stores it
  // and restarts the browser with the same arguments. Items are named lang_<n>, groups, seams.
  QMenu* CreateContextMenu(QWidget* parent);
  // What a restart does (default: start this program again with this process's arguments,
  // then close). Tests replace it.
  void SetRestartHandler(std::function<void()> restart) { m_restart = std::move(restart); }

  // Closing keeps the window's placement ("Setup"/"LogBrowserPos") for the next start.
  void done(int result) override;

 private:
  void contextMenuEvent(QContextMenuEvent* e) override;
  void Restart();
  void SetFolder(const QString& folder);
  void ClearPreview();
  void SelectInitialFile();

  QString m_folder;
  QString m_initialFile;  // to select in the file list once the folder is loaded
  QString m_shown;
  QFileSystemModel* m_dirs = nullptr;
  QFileSystemModel* m_files = nullptr;
  QTreeView* m_tree = nullptr;
  QListView* m_fileList = nullptr;
  QLabel* m_fields[5] = {};
  CPro2LogWnd* m_list = nullptr;
  std::function<void()> m_restart;
  // Once a second: a client that lost its pipe to the local server connects again, off the
  // GUI thread (a connect waits for the server's answer).
  QTimer m_reconnectTimer;
  bool m_reconnecting = false;
  CLiveToken m_token;
};

// Installs the "/LOGVIEW" run mode, the browser's and the log list's screenshot windows.
void RegisterLogBrowserServices();
