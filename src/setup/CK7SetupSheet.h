#pragma once
// The installer's wizard: welcome, replace or remove an earlier installation, install folder
// with the disk space it needs and has, file copy with progress, done. The engine's long work
// (removing the earlier installation, installing) runs on a worker thread; the pages only
// show its progress and result, and no button works while it runs.
#include "setup/CK7SetupEngine.h"

#include <QWizard>
#include <QWizardPage>

#include <functional>
#include <thread>

class QLabel;
class QLineEdit;
class QProgressBar;
class QRadioButton;

namespace k7setup {

// Answers of the box that asks after a failed removal.
enum class RemoveFailedAnswer { kAbort, kRetry, kIgnore };

class CK7SetupSheet : public QWizard {
  Q_OBJECT
 public:
  enum PageId { kWelcomePage = 0, kAskReplacePage = 1, kSelectDirPage = 2, kCopyPage = 3, kFinishPage = 4 };

  explicit CK7SetupSheet(IK7SetupEngine* engine, QWidget* parent = nullptr);
  ~CK7SetupSheet() override;

  IK7SetupEngine* Engine() const { return m_engine; }
  QString InstallFolder() const { return m_folder; }
  void SetInstallFolder(const QString& folder) { m_folder = folder; }
  int InstallResult() const { return m_result; }
  QStringList InstallFailures() const { return m_failures; }
  void SetInstallOutcome(int result, const QStringList& failures) {
    m_result = result;
    m_failures = failures;
  }
  bool Busy() const { return m_busy; }

  // Runs `work` on a worker thread with every button off, then `done` with its result on the
  // GUI thread.
  void RunInBackground(std::function<int()> work, std::function<void(int)> done);

  // The boxes the wizard shows (the seam tests answer): "not enough space" and "could not
  // remove" (Abort / Retry / Ignore).
  using SpaceMessageFn = std::function<void(const QString&)>;
  using RemoveFailedFn = std::function<RemoveFailedAnswer(const QString&)>;
  void SetMessageHandlers(SpaceMessageFn space, RemoveFailedFn removeFailed);
  void ShowNoSpace();
  RemoveFailedAnswer AskRemoveFailed();

  void reject() override;

 private:
  void JoinWorker();
  void SetButtonsEnabled(bool on);

  IK7SetupEngine* m_engine;
  QString m_folder;
  int m_result = kInstallStopped;
  QStringList m_failures;
  bool m_busy = false;
  std::thread m_worker;
  SpaceMessageFn m_spaceMessage;
  RemoveFailedFn m_removeFailed;
};

class CWelcomePage : public QWizardPage {
  Q_OBJECT
 public:
  explicit CWelcomePage(CK7SetupSheet* sheet);
};

class CAskReplacePage : public QWizardPage {
  Q_OBJECT
 public:
  explicit CAskReplacePage(CK7SetupSheet* sheet);
  void initializePage() override;
  int nextId() const override;
  bool validatePage() override;
  bool RemoveChosen() const;

 private:
  void RunRemoval(bool quiet);

  CK7SetupSheet* m_sheet;
  QLabel* m_installed;
  QRadioButton* m_replace;
  QRadioButton* m_remove;
  bool m_removed = false;
};

class CSelectDirPage : public QWizardPage {
  Q_OBJECT
 public:
  explicit CSelectDirPage(CK7SetupSheet* sheet);
  void initializePage() override;
  bool validatePage() override;

 private:
  void UpdateSpace();
  void Browse();

  CK7SetupSheet* m_sheet;
  QLineEdit* m_folder;
  QLabel* m_space;
};

class CCopyPage : public QWizardPage {
  Q_OBJECT
 public:
  explicit CCopyPage(CK7SetupSheet* sheet);
  void initializePage() override;
  bool isComplete() const override { return m_done; }

 private:
  CK7SetupSheet* m_sheet;
  QProgressBar* m_progress;
  QLabel* m_file;
  bool m_done = false;
};

class CFinishPage : public QWizardPage {
  Q_OBJECT
 public:
  explicit CFinishPage(CK7SetupSheet* sheet);
  void initializePage() override;

 private:
  CK7SetupSheet* m_sheet;
  QLabel* m_text;
};

}  // namespace k7setup
