/*
 * Lets the user pick a server from a list built out of network answers and entries added by hand.
 * Refresh, Add and Beep pass their work to RunRequest, which runs it on a worker and brings back a
 * closure that is applied to the dialog on the GUI thread. Refresh ends in Fill, and a successful
 * Add goes through Added into another Refresh. The rows mirror m_found index by index, and accept
 * stores the chosen index in m_selection for GetSelectedServer. Each Fill replaces m_found and
 * clears that index, so a selection holds only until the next answer.
 */
#include "views/CK7ConnectDlg.h"

#include "core/K7MessageBox.h"
#include "core/K7Format.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "server/K7ToolClient.h"
#include "server/NetSockets.h"
#include "server/ServerList.h"
#include "server/WindowPlacement.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostAddress>
#include <QHostInfo>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtEndian>

#include <algorithm>

namespace {

constexpr unsigned kIdsServer = 62050;
constexpr unsigned kIdsConnectedTo = 62051;
constexpr unsigned kIdsVersion = 62061;
constexpr unsigned kIdsAddress = 62062;
constexpr unsigned kIdsPort = 62097;
constexpr unsigned kIdsNotFound = 61310;
constexpr unsigned kIdsOwnServer = 64715;
constexpr unsigned kIdsTitle = 65400, kIdsAdd = 65401, kIdsConnect = 65402, kIdsCancel = 65403, kIdsBeep = 65404,
                   kIdsRefresh = 65405, kIdsAddLabel = 65406, kIdsPortLabel = 65407;
constexpr std::uint32_t kLocalAddress = 0xFFFFFFFFu;
constexpr std::uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order, as stored

QString Text(const QByteArray& narrow) { return QString::fromLocal8Bit(narrow); }

// 127.0.0.1 stands for this PC's server.
std::uint32_t Canonical(std::uint32_t address) { return address == kLoopback ? kLocalAddress : address; }

// A dotted address or a host name, in network order; 0 when it cannot be resolved. Blocks on
// name resolution: worker threads only.
std::uint32_t Resolve(const QString& host) {
  // A literal address needs no lookup. For a name, the first IPv4 result is taken.
  QHostAddress a;
  if (!a.setAddress(host)) {
    const QHostInfo info = QHostInfo::fromName(host);
    for (const QHostAddress& c : info.addresses())
      if (c.protocol() == QAbstractSocket::IPv4Protocol) {
        a = c;
        break;
      }
  }
  // Covers a failed lookup, a name with only IPv6 addresses and a typed IPv6 address.
  if (a.protocol() != QAbstractSocket::IPv4Protocol) return 0;
  return qToBigEndian<std::uint32_t>(a.toIPv4Address());
}

}  // namespace

CK7ConnectDlg::CK7ConnectDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog1107"));
  setWindowTitle(LoadK7String(kIdsTitle));
  setSizeGripEnabled(true);

  m_list = new QTreeWidget(this);
  m_list->setObjectName(QStringLiteral("list1033"));
  m_list->setRootIsDecorated(false);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setHeaderLabels({LoadK7String(kIdsServer), LoadK7String(kIdsVersion), LoadK7String(kIdsAddress),
                           LoadK7String(kIdsPort), LoadK7String(kIdsConnectedTo)});
  m_host = new QLineEdit(this);
  m_host->setObjectName(QStringLiteral("edit1068"));
  m_port = new QLineEdit(QString::number(kDefaultPort), this);
  m_port->setObjectName(QStringLiteral("edit1069"));
  m_port->setValidator(new QIntValidator(0, 65535, m_port));
  m_port->setMaximumWidth(70);
  m_add = new QPushButton(LoadK7String(kIdsAdd), this);
  m_add->setObjectName(QStringLiteral("button504"));
  m_connect = new QPushButton(LoadK7String(kIdsConnect), this);
  m_connect->setObjectName(QStringLiteral("button1"));
  m_connect->setDefault(true);
  auto* cancel = new QPushButton(LoadK7String(kIdsCancel), this);
  cancel->setObjectName(QStringLiteral("button2"));
  auto* beep = new QPushButton(LoadK7String(kIdsBeep), this);
  beep->setObjectName(QStringLiteral("button501"));
  auto* refresh = new QPushButton(LoadK7String(kIdsRefresh), this);
  refresh->setObjectName(QStringLiteral("button502"));

  // The list grows with the dialog; Connect and Cancel stay at the right edge, the rest of the
  // buttons and the port at the bottom right, the host field at the bottom and grows in width.
  auto* grid = new QGridLayout(this);
  grid->addWidget(m_list, 0, 0, 3, 3);
  auto* right = new QVBoxLayout;
  right->addWidget(m_connect);
  right->addWidget(cancel);
  right->addStretch(1);
  right->addWidget(beep);
  right->addWidget(refresh);
  grid->addLayout(right, 0, 3, 3, 1);
  auto* hostLabel = new QLabel(LoadK7String(kIdsAddLabel), this);
  hostLabel->setObjectName(QStringLiteral("label1090"));
  auto* portLabel = new QLabel(LoadK7String(kIdsPortLabel), this);
  portLabel->setObjectName(QStringLiteral("label1092"));
  grid->addWidget(hostLabel, 3, 0);
  grid->addWidget(portLabel, 3, 1);
  grid->addWidget(m_host, 4, 0);
  grid->addWidget(m_port, 4, 1);
  grid->addWidget(m_add, 4, 3);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(1, 1);
  resize(560, 260);

  connect(m_add, &QPushButton::clicked, this, &CK7ConnectDlg::Add);
  connect(beep, &QPushButton::clicked, this, &CK7ConnectDlg::Beep);
  connect(refresh, &QPushButton::clicked, this, &CK7ConnectDlg::Refresh);
  connect(m_connect, &QPushButton::clicked, this, &CK7ConnectDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Goes through accept, so a double click passes the same checks as the Connect button.
  connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (item && item == m_list->currentItem()) accept();
  });
  // While the host or port field has the focus, Enter adds instead of connecting.
  m_host->installEventFilter(this);
  m_port->installEventFilter(this);

  RestoreWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("K7ConnectDlgPos"));
  // The list stays empty until the answer arrives. As that is a queued call, SetOwnServerAllowed
  // called right after construction still applies to this first Fill.
  Refresh();
  m_list->setFocus();
}

CK7ConnectDlg::~CK7ConnectDlg() {
  SaveWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("K7ConnectDlgPos"));
}

bool CK7ConnectDlg::eventFilter(QObject* watched, QEvent* event) {
  // Moving from the host to the port field sends FocusOut first and FocusIn second, so Connect is
  // the default only for a moment and Add ends up as the default again.
  if ((watched == m_host || watched == m_port) && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    const bool in = event->type() == QEvent::FocusIn;
    m_add->setDefault(in);
    m_connect->setDefault(!in);
  }
  return QDialog::eventFilter(watched, event);
}

template <class Work>
void CK7ConnectDlg::RunRequest(Work work) {
  // The request waits for the server's answer off the GUI thread; the result is handed to
  // the dialog only while it still exists.
  using Deliver = std::function<void(CK7ConnectDlg&)>;
  // Counted up on the GUI thread before the work starts and down when its result arrives, so
  // m_pending needs no lock. Several requests may overlap.
  ++m_pending;
  // The work runs on another thread: it must capture its input by value and leave the dialog
  // alone. What it wants to change there belongs in the closure it returns. That closure is kept
  // in a std::function, so it must be copyable.
  RunOffGuiThread<Deliver>(m_liveToken, [work]() mutable { return Deliver(work()); }, [this](Deliver deliver) {
    // Counted down before the result is applied, because that step may start a new request, as
    // Added does through Refresh.
    --m_pending;
    deliver(*this);
  });
}

void CK7ConnectDlg::Refresh() {
  RunRequest([] {
    std::vector<ServerInfo> servers;
    std::uint16_t ownPort = 0;
    ServerInfo self;
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) {
      try {
        // Failure leaves an empty list rather than a partial one. Fill still runs then, so servers
        // added by hand stay listed.
        if (!client->GetServerList(&servers)) servers.clear();
        // Address 0 asks the local server about itself: its answer carries its TCP port.
        if (client->GetServerInfo(QByteArrayLiteral("0.0.0.0"), 0, &self, 5000)) ownPort = self.port;
      } catch (...) {
        servers.clear();
      }
    }
    return [servers, ownPort, self](CK7ConnectDlg& dlg) {
      // Without an answer the port and data from an earlier one are kept, so a failed refresh does
      // not make the dialog forget which server is its own.
      if (ownPort != 0) {
        dlg.m_ownPort = ownPort;
        dlg.m_own = self;
        // The marker replaces whatever address the server gave, so the entry stands for this PC
        // whichever network address it has.
        dlg.m_own.address = kLocalAddress;
      }
      dlg.Fill(servers);
    };
  });
}

bool CK7ConnectDlg::IsOwnServer(std::uint32_t address, std::uint16_t port) const {
  if (m_ownPort == 0 || port != m_ownPort) return false;
  // Every 127.x.x.x address reaches this PC.
  if (address == kLocalAddress || (qFromBigEndian(address) >> 24) == 127) return true;
  // Read anew on each call that gets this far, so a change of the PC's addresses while the dialog
  // is open is noticed.
  const LocalAddresses own = ReadLocalAddresses();
  return std::find(own.addresses.begin(), own.addresses.end(), address) != own.addresses.end();
}

void CK7ConnectDlg::Fill(const std::vector<ServerInfo>& servers) {
  std::vector<ServerInfo> found = servers;
  // This PC's own server is in the tree already.
  std::erase_if(found, [this](const ServerInfo& s) { return IsOwnServer(s.address, s.port); });
  // Put back as a single entry under the local marker, after the copies found under other
  // addresses were removed above.
  if (m_ownAllowed && m_ownPort != 0) found.insert(found.begin(), m_own);
  RemoveDuplicates(found);
  RemoveDuplicates(m_added);
  RemoveDuplicates(found, m_added);
  for (const ServerInfo& a : m_added)
    if (found.size() < std::size_t(kMaxServers)) found.push_back(a);
  // Stable, so entries that compare equal keep their order, with found servers ahead of those
  // added by hand.
  std::stable_sort(found.begin(), found.end(), CompareServerInfo);
  // Must hold the same entries in the same order as the rows built below: Beep and accept use the
  // row number as an index into it. Sorting the widget by itself would break that.
  m_found = found;
  // An index into the previous list could now name another server.
  m_selection = -1;
  m_list->clear();
  for (const ServerInfo& s : m_found) {
    auto* row = new QTreeWidgetItem(m_list);
    row->setText(0, Text(s.block.computerName));
    row->setText(1, Text(s.block.version));
    row->setText(2, IpAddressToText(s.address));
    row->setText(3, QString::number(s.port));
    row->setText(4, Text(s.block.holderName));
  }
  for (int c = 0; c < 5; ++c) m_list->resizeColumnToContents(c);
  // With a row current, Connect works at once. The row that was current before the refresh is not
  // restored.
  if (m_list->topLevelItemCount() > 0) m_list->setCurrentItem(m_list->topLevelItem(0));
}

void CK7ConnectDlg::Add() {
  // A full list of added servers ends the call without a message or a request.
  if (m_added.size() >= std::size_t(kMaxServers)) return;
  const QString host = m_host->text().trimmed();
  const int port = m_port->text().toInt();
  if (host.isEmpty()) return;
  // Host and port are read from the fields beforehand and captured by value, since widgets may be
  // used only on the GUI thread.
  RunRequest([host, port] {
    ServerInfo info;
    bool ok = false;
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) {
      try {
        ok = client->GetServerInfo(host.toLocal8Bit(), std::uint16_t(port), &info, 10000);
      } catch (...) {
        ok = false;
      }
      // A server that does not name its own address is kept under the one asked for.
      if (ok && info.address == 0) info.address = Resolve(host);
      if (ok && info.port == 0) info.port = std::uint16_t(port);
    }
    return [info, host, port, ok](CK7ConnectDlg& dlg) { dlg.Added(info, host, port, ok); };
  });
}

void CK7ConnectDlg::Added(const ServerInfo& info, const QString& host, int port, bool ok) {
  // An answer whose address could not be determined is reported like no answer, because the entry
  // could not be connected to later.
  if (!ok || info.address == 0) {
    AppMessageBox(this, K7Format(LoadK7String(kIdsNotFound), host, port), kMbOk | kMbIconError);
    return;
  }
  if (!m_ownAllowed && IsOwnServer(info.address, info.port)) {
    AppMessageBox(this, K7Format(LoadK7String(kIdsOwnServer), host, int(info.port)), kMbOk | kMbIconInformation);
    return;
  }
  // The limit is checked again because several Add requests can be under way at once, each having
  // passed the check before any result was stored.
  if (m_added.size() < std::size_t(kMaxServers)) m_added.push_back(info);
  // Asks for the found servers again as well; the new entry shows when that answer reaches Fill.
  Refresh();
}

void CK7ConnectDlg::Beep() {
  QTreeWidgetItem* row = m_list->currentItem();
  const int index = row ? m_list->indexOfTopLevelItem(row) : -1;
  if (index < 0 || index >= int(m_found.size())) return;
  // A copy, because Fill may replace m_found while the worker still runs.
  const ServerInfo s = m_found[std::size_t(index)];
  RunRequest([s] {
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) {
      try {
        client->Beep(Canonical(s.address), s.port);
      } catch (...) {
      }
    }
    // Nothing to apply, but the closure is still needed: its delivery is what counts m_pending
    // down.
    return [](CK7ConnectDlg&) {};
  });
}

void CK7ConnectDlg::accept() {
  // Enter in one of the two fields means adding, so the dialog stays open.
  if (m_host->hasFocus() || m_port->hasFocus()) {
    Add();
    return;
  }
  QTreeWidgetItem* row = m_list->currentItem();
  const int index = row ? m_list->indexOfTopLevelItem(row) : -1;
  if (index < 0 || index >= int(m_found.size())) {
    // With no row to choose, Connect closes the dialog as Cancel does.
    reject();
    return;
  }
  const ServerInfo& chosen = m_found[std::size_t(index)];
  // Fill drops the own server only from the found ones. One added by hand before m_ownPort was
  // known can still be in the list, so it is refused here.
  if (!m_ownAllowed && IsOwnServer(chosen.address, chosen.port)) {
    AppMessageBox(this, K7Format(LoadK7String(kIdsOwnServer), IpAddressToText(chosen.address), int(chosen.port)),
                  kMbOk | kMbIconInformation);
    return;
  }
  // Set only after the checks above, so after a cancelled dialog GetSelectedServer returns false.
  m_selection = index;
  QDialog::accept();
}

bool CK7ConnectDlg::GetSelectedServer(std::uint32_t* address, std::uint16_t* port) const {
  if (m_selection < 0 || m_selection >= int(m_found.size())) return false;
  *address = Canonical(m_found[std::size_t(m_selection)].address);
  *port = m_found[std::size_t(m_selection)].port;
  return true;
}
