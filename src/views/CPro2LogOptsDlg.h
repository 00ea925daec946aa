#pragma once
// "K7p Log Options": the local server's log jobs with their servers and logged COM ports
// below "this PC", and the settings of the selected job. A click on an icon (or the space
// key) switches logging as a whole or a job on or off; Add and Edit open the job dialog, Remove
// deletes a job. The dialog holds the server's edit right of the log configuration while it
// is open and gives it back when it closes; every request runs off the GUI thread.
//
// Command 34895 opens it (one at a time); CloseLogOptionsDialog closes it with its job and
// PLC dialogs.
#include "views/LogCfgSession.h"

#include <QDialog>

#include <memory>

class CPro2LogJobOptsDlg;
class CPro2LogTreeCtrl;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidgetItem;

class CPro2LogOptsDlg : public QDialog {
  Q_OBJECT
 public:
  // `session` null: a picture showing `shown`, no requests.
  explicit CPro2LogOptsDlg(std::shared_ptr<CLogCfgSession> session, QWidget* parent = nullptr,
                           const LogCfgSnapshot* shown = nullptr);
  ~CPro2LogOptsDlg() override;

  CPro2LogTreeCtrl* Tree() const { return m_tree; }
  bool Busy() const { return m_runner.Busy(); }
  const LogCfgSnapshot& Snapshot() const { return m_snapshot; }
  // The job dialog while it is open, else null.
  CPro2LogJobOptsDlg* JobDialog() const;

  void Refill();
  void AddJob();
  void EditJob();
  void RemoveJob();
  void Toggle(QTreeWidgetItem* item);

 Q_SIGNALS:
  void Filled();
  void JobDialogOpened(CPro2LogJobOptsDlg* dlg);

 protected:
  void closeEvent(QCloseEvent* e) override;
  void done(int r) override;

 private:
  void Fill(const LogCfgSnapshot& s);
  void ShowJob();
  void OpenJob(uint32_t handle);
  void SetBusy(bool busy);
  int SelectedJobIndex() const;

  LogCfgSnapshot m_snapshot;
  CPro2LogTreeCtrl* m_tree;
  QLineEdit* m_folder;
  QLineEdit* m_spec;
  QCheckBox* m_fetch;
  QLineEdit* m_address;
  QLineEdit* m_fetchPort;
  QLineEdit* m_writePort;
  QLineEdit* m_fetchArea;
  QLineEdit* m_fetchDb;
  QLineEdit* m_fetchStart;
  QLineEdit* m_length;
  QLineEdit* m_writeArea;
  QLineEdit* m_writeDb;
  QLineEdit* m_writeStart;
  QCheckBox* m_separate;
  QPushButton* m_add;
  QPushButton* m_edit;
  QPushButton* m_remove;
  QPushButton* m_close;
  QLabel* m_hint;
  QPointer<CPro2LogJobOptsDlg> m_jobDialog;
  bool m_filling = false;
  uint32_t m_selectHandle = 0;
  CLogCfgRunner m_runner;
};

// Command 34895: asks for the edit right off the GUI thread and opens the dialog when it was
// granted (nothing without it). Raises the open dialog instead of opening a second one.
void ShowLogOptionsDialog();
// The open dialog, or null.
CPro2LogOptsDlg* LogOptionsDialog();
// Closes the PLC and job dialogs, then the log options dialog; the edit right is given back.
void CloseLogOptionsDialog();
// Attaches command 34895 with its update rule, the close service and the screenshot windows.
void RegisterLogOptionsCommand();
