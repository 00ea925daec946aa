#pragma once
// The log browser: a window of its own (the "/LOGVIEW [path]" run mode) with a folder tree and
// the files of the chosen folder above, and below them the selected file's header (device,
// program version, firmware, COM port, date) and its records in a CPro2LogWnd that keeps
// following the file while the server writes it. Files that are no log files leave the
// preview empty; nothing is ever opened for writing. Only Cancel or closing the window ends it.
#include <QDialog>
#include <QString>

class CPro2LogWnd;
class QFileSystemModel;
class QLabel;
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

  // Closing keeps the window's placement ("Setup"/"LogBrowserPos") for the next start.
  void done(int result) override;

 private:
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
};

// Installs the "/LOGVIEW" run mode, the browser's and the log list's screenshot windows.
void RegisterLogBrowserServices();
