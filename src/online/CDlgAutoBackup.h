#pragma once
// "Automatic Backup" (dialog 1160, command 34019): when and how often the server backs up the
// controllers of the selected servers, and where the files go. The settings belong to the
// server: the dialog reads them with PACKET_ID_AUTOBACKUP_GET and OK sends the change with
// PACKET_ID_AUTOBACKUP_SET, which the server stores for a user with "Change log settings".
// Every request runs off the GUI thread; answers come back as queued calls.
#include "core/K7OffGuiCall.h"
#include "online/AutoBackup.h"
#include "server/IpcPacket.h"

#include <QDialog>

#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimeEdit;
class QTreeWidget;

class CDlgAutoBackup : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgAutoBackup(QWidget* parent = nullptr);
  ~CDlgAutoBackup() override;

  // True while a request to the server runs.
  bool Busy() const { return m_pending > 0; }
  // True once the server's settings arrived (OK stays disabled until then).
  bool Loaded() const { return m_loaded; }
  QTreeWidget* List() const { return m_list; }

  void RefreshServerList();
  void AddServer();
  void DeleteServer();
  void UpdateEnableState();
  void UpdateExpandedPath();

  // The values OK would send, and the ticked rows as "AutoBackupIPs" (for tests and OK).
  AutoBackupValues CollectValues(bool* noneTicked) const;

  void accept() override;

  // What the server's answers put in: its settings (and its folder), and the server list
  // (`fetched` false when the list could not be had; the servers added by hand are shown all
  // the same).
  void ApplyValues(const AutoBackupValues& v, const QString& serverFolder);
  void FillList(const std::vector<ServerInfo>& found, bool fetched);

 private:
  template <class Work>
  void RunRequest(Work work);
  void ApplySavedSelection();
  void UpdateDeleteButton();
  void ShowListMenu(const QPoint& at);
  void BrowseFolder();
  void Stored(uint32_t result, bool answered);

  QCheckBox* m_enable;
  QDateEdit* m_date;
  QTimeEdit* m_time;
  QSpinBox* m_frequency;
  QComboBox* m_period;
  QLineEdit* m_addAddress;
  QLineEdit* m_addPort;
  QPushButton* m_add;
  QPushButton* m_delete;
  QTreeWidget* m_list;
  QPushButton* m_refresh;
  QLineEdit* m_path;
  QPushButton* m_browse;
  QLineEdit* m_spec;
  QLineEdit* m_preview;
  QLineEdit* m_exName;
  QLineEdit* m_exAddress;
  QLineEdit* m_exPort;
  QDateEdit* m_exDate;
  QTimeEdit* m_exTime;
  QLabel* m_hint;
  QPushButton* m_ok;

  std::vector<ServerInfo> m_shown;  // what the list shows, in its order
  std::vector<ServerInfo> m_added;  // servers added by hand
  QString m_savedSelection;         // "AutoBackupIPs" as the server had it
  QString m_serverFolder;
  bool m_loaded = false;
  int m_pending = 0;
  CLiveToken m_liveToken;  // answers reach the dialog only while it exists
};

// Attaches command 34019 to the dialog (modal, no owner window).
void RegisterAutoBackupCommand();
