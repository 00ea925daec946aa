#pragma once
// "Select a computer for K7Tool": the K7Tool servers the local server found on the network,
// plus servers the user adds by name or address, in one list; Connect ends with the chosen
// one. Every question goes to the process's client off the GUI thread (RunOffGuiThread), so a
// server that does not answer never freezes the dialog; answers come back as queued calls.
#include "core/K7OffGuiCall.h"
#include "server/IpcPacket.h"

#include <QDialog>

#include <memory>
#include <vector>

class QLineEdit;
class QPushButton;
class QTreeWidget;

class CK7ConnectDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxServers = 200;
  static constexpr std::uint16_t kDefaultPort = 5551;

  explicit CK7ConnectDlg(QWidget* parent = nullptr);
  ~CK7ConnectDlg() override;

  // The chosen server: IPv4 address in network order (0xFFFFFFFF this PC's server) and port.
  // Valid after the dialog was accepted.
  bool GetSelectedServer(std::uint32_t* address, std::uint16_t* port) const;

  // Asks the local server for the servers it knows and lists them with the added ones.
  void Refresh();
  // Asks for the server in the host and port fields; listed when it answers.
  void Add();
  void Beep();
  // True while a request runs.
  bool Busy() const { return m_pending > 0; }
  QTreeWidget* List() const { return m_list; }
  // This PC's own server (its TCP port as the local server names it, on a loopback address or
  // an address of this PC): it is in the tree already and is never added as another PC's.
  bool IsOwnServer(std::uint32_t address, std::uint16_t port) const;
  // Lists this PC's own server too and lets it be chosen (a log job logs from it as well).
  void SetOwnServerAllowed(bool allowed) { m_ownAllowed = allowed; }

  void accept() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Fill(const std::vector<ServerInfo>& found);
  void Added(const ServerInfo& info, const QString& host, int port, bool ok);
  template <class Work>
  void RunRequest(Work work);

  QTreeWidget* m_list;
  QLineEdit* m_host;
  QLineEdit* m_port;
  QPushButton* m_add;
  QPushButton* m_connect;
  std::vector<ServerInfo> m_found;  // what the list shows, in its order
  std::vector<ServerInfo> m_added;  // added by hand in this dialog
  int m_selection = -1;
  std::uint16_t m_ownPort = 0;  // the local server's TCP port, 0 until it answered
  int m_pending = 0;
  bool m_ownAllowed = false;
  ServerInfo m_own;  // this PC's server as it answered about itself
  CLiveToken m_liveToken;  // answers reach the dialog only while it exists
};
