#pragma once
// K7Remove: the uninstaller, installed beside K7Tool with the install log stored in the
// archive appended to it. Arguments (switches in any case):
//   /Q            quiet: keeps the user's data, runs no removal programs, asks nothing
//   --root DIR    the installation is a staged tree below DIR
//   <log file>    replay this log instead of the stored one
// It deletes itself through its own log line; a process that is not root starts itself again
// through pkexec (not with --root).
#include "setup/CK7RemoveEngine.h"

#include <QWizard>

#include <thread>

class QLabel;
class QRadioButton;

namespace k7setup {

class CK7RemoveSheet : public QWizard {
  Q_OBJECT
 public:
  CK7RemoveSheet(CK7RemoveEngine* engine, std::vector<LogEntry> log, QWidget* parent = nullptr);
  ~CK7RemoveSheet() override;
  bool validateCurrentPage() override;
  void reject() override;
  int ReplayResult() const { return m_result; }

 private:
  CK7RemoveEngine* m_engine;
  std::vector<LogEntry> m_log;
  QLabel* m_text;
  QRadioButton* m_keep;
  QRadioButton* m_all;
  std::thread m_worker;
  bool m_busy = false;
  bool m_finished = false;
  int m_result = 0;
};

class CK7RemoveApp {
 public:
  // The whole program; exit code 0 when the log was worked through, 1 otherwise.
  static int Run(int argc, char** argv);
};

}  // namespace k7setup
