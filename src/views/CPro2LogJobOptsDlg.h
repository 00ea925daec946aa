#pragma once
// "K7p Log Job Options": one log job of the local server: its servers and their COM ports,
// the log folder, the file-name spec with an example of the name it makes, separate seam
// files and the PLC part number. The job's name, ports and settings go to the server on OK
// (and before a server is added or deleted); switching the job on or off goes at once. Every
// request runs off the GUI thread while the dialog shows that it is busy.
#include "views/LogCfgSession.h"

#include <QDialog>

#include <functional>
#include <memory>

class CPro2LogTreeCtrl;
class CSPSOptDlg;
class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimeEdit;
class QTreeWidgetItem;

class CPro2LogJobOptsDlg : public QDialog {
  Q_OBJECT
 public:
  // `session` null: a picture of the dialog showing `shown`, no requests.
  CPro2LogJobOptsDlg(std::shared_ptr<CLogCfgSession> session, uint32_t handle, QWidget* parent = nullptr,
                     const LogJobInfo* shown = nullptr);
  ~CPro2LogJobOptsDlg() override;

  CPro2LogTreeCtrl* Tree() const { return m_tree; }
  bool Busy() const { return m_runner.Busy(); }
  // The example file name that the file-name pattern gives.
  QString Example() const;

  // Reads the job again and fills the dialog.
  void Refill();
  // Sends name, ports, folder, spec, separate seams and the PLC switch; `then(ok)` after.
  void Apply(std::function<void(bool ok)> then = {});
  void ProbePorts();
  void AddServer();
  void DeleteServer();
  void BrowseFolder();
  // Opens the PLC options of this job (non-modal to the program, modal to this dialog).
  CSPSOptDlg* OpenPlcOptions();

  void accept() override;

 Q_SIGNALS:
  void Filled();
  void Applied(bool ok);
  void ProbeDone();

 private:
  void Fill(const LogJobInfo& job);
  void Toggle(QTreeWidgetItem* item);
  void UpdateExample();
  void UpdateButtons();
  void SetBusy(bool busy);
  void ProbeNext(std::vector<QTreeWidgetItem*> items, size_t at);

  uint32_t m_handle;
  LogJobInfo m_job;
  CPro2LogTreeCtrl* m_tree;
  QPushButton* m_probe;
  QPushButton* m_addServer;
  QPushButton* m_delete;
  QLineEdit* m_folder;
  QPushButton* m_browse;
  QLineEdit* m_spec;
  QPlainTextEdit* m_example;  // wraps anywhere: the whole name stays visible
  QCheckBox* m_fetch;
  QPushButton* m_options;
  QCheckBox* m_separate;
  QLineEdit* m_exServer;
  QLineEdit* m_exAddress;
  QLineEdit* m_exPort;
  QLineEdit* m_exDevice;
  QLineEdit* m_exPart;
  QDateEdit* m_exDate;
  QTimeEdit* m_exTime;
  QSpinBox* m_exCom;
  QPushButton* m_ok;
  QLabel* m_hint;
  CLogCfgRunner m_runner;
  unsigned m_probeGeneration = 0;
};
