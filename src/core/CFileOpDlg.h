#pragma once
// "Warning: File operation failed": asks the user how to go on after a CFileException in a
// load or save. Results are part of the interface: 2 Retry, 1 Ignore (also Esc and the
// close box), 3 Backup (load the ".bak" copy), -1 when the dialog cannot be shown; choosing
// "&close K7Tool" and confirming ends the program, so that choice is never returned.
//
// Without a display (no widget application, the offscreen or minimal platform, or a thread
// other than the GUI thread) the message goes to standard error and the answer is -1: go on
// without the file, which is what callers do for every answer but Retry and Backup.
#include <QDialog>

#include <functional>

#include "core/CFileObject.h"

class QLabel;
class QPushButton;

class CFileOpDlg : public QDialog {
  Q_OBJECT

 public:
  enum Mode { kSave = 0, kLoad = 1 };
  // Dialog results (button ids).
  enum Choice { kCloseProgram = 0, kIgnore = 1, kRetry = 2, kBackup = 3 };
  static constexpr int kNoDialog = -1;

  CFileOpDlg(Mode mode, const CFileException& error, QWidget* parent = nullptr);

  Mode GetMode() const { return m_mode; }
  const QString& GetFileName() const { return m_fileName; }
  // The text shown: what failed, the error, the backup hint and the question.
  const QString& GetMessage() const { return m_message; }
  bool IsBackupOffered() const { return m_backupOffered; }
  // Buttons by their choice id (kRetry, kIgnore, kBackup, kCloseProgram).
  QPushButton* GetButton(Choice choice) const;

  void reject() override;  // Esc and the close box answer Ignore

 private:
  Mode m_mode;
  QString m_fileName;
  QString m_errorText;
  QString m_message;
  bool m_backupOffered = false;
  QPushButton* m_retry;
  QPushButton* m_ignore;
  QPushButton* m_backup;
  QPushButton* m_close;
};

int AskFileLoadError(const CFileException& error, QWidget* parent, bool quietWhenMissing);
// Deletes the partly written file named in the exception first.
int AskFileSaveError(const CFileException& error, QWidget* parent);

// Seam for tests and scripted runs: `answer` answers the dialog (it may inspect it) in place
// of the user; `confirmClose`, when given, answers the "close K7Tool?" question, which is
// otherwise a program message box (SetMessageBoxHandler reaches it). Empty functions restore
// the real dialogs.
void SetFileOpDlgHandler(std::function<int(CFileOpDlg&)> answer,
                         std::function<bool()> confirmClose = {});
