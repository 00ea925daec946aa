// The container's commands for hosts and ports: connecting a server and disconnecting a host,
// offline mode and the COM items of a host's context menu, the address mask of a K7 network
// port and its scan, and the delete-alarms setting. A host's status thread is never waited
// for here: its answer comes back as a queued call and finds out by itself that its host went.
#include "views/CK7Container.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/CProgramSecurity.h"
#include "core/K7AppLog.h"
#include "core/K7CommandIds.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "devicecomm/ComChannel.h"
#include "server/K7ToolClient.h"
#include "views/CK7ConnectDlg.h"
#include "views/CK7NetCfgDlg.h"
#include "views/DeviceTreeModel.h"

#include <QAction>

#include <cstring>

namespace {

constexpr unsigned kIdsNetConfigTitle = 62073;
constexpr unsigned kIdsNoStation = 60151;
constexpr unsigned kIdsDeleteAlarmsSwitched = 63007;

constexpr int kPortRemovedSetting = 40;
constexpr int kImageStation = 63;

// The server of a host or port record (the same two fields lead both).
std::uint32_t AddressOf(std::span<const std::uint8_t> rec) {
  return rec.size() >= 6 ? GetU32(rec.data() + HostRecord::kServerOffset) : 0;
}
std::uint16_t PortOf(std::uint8_t const* rec) { return GetU16(rec + HostRecord::kServerPortOffset); }

QString ScanKey(std::span<const std::uint8_t> port) {
  return QStringLiteral("ScanWhat") +
         CK7Container::MakePortKey(CConstPortRecord(port).Com(), AddressOf(port), PortOf(port.data()));
}

}  // namespace

void CK7Container::StorePortSettings(unsigned com, std::uint32_t address, std::uint16_t port, bool shown,
                                     const std::uint8_t* flags) {
  CK7ToolApp* app = K7App();
  if (!app) return;
  int value = kPortRemovedSetting;
  if (shown) {
    // Value bit 0 shown; bits 2-3 port flags 0-1 (surveillance); bits 4-5 port flags 3-4.
    const int c = flags ? *flags : 0;
    value = 1 | ((c & 0x03) << 2) | ((c & 0x18) << 1);
  }
  app->WriteProfileInt(QStringLiteral("Ports"), MakePortKey(com, address, port), value);
}

TreeHandle CK7Container::GetHostNode(TreeHandle node) const {
  const CTreeMgr& t = m_data->Tree();
  for (TreeHandle h = node; h != TREE_NONE && t.IsValid(h); h = t.GetParentItem(h))
    if ((t.GetItemFlags(h) & ~TreeFlag::kBusy) == kHostNodeFlags) return h;
  return TREE_NONE;
}

bool CK7Container::AskYesNo(unsigned stringId) {
  return AppMessageBoxRes(this, stringId, kMbYesNo | kMbIconQuestion | kMbDefButton2) == kIdYes;
}

// ---- connect and disconnect ------------------------------------------------------------------

void CK7Container::OnConnect() {
  // A refused right has already told the user (the logon offer); nothing more here.
  if (!K7Security().CheckAccess(ACCESS_SERVER_CONNECT)) return;
  AddServer();
}

void CK7Container::AddServer() {
  if (!GetGlobalClient() || GetHostCount() >= kMaxHosts) return;
  CK7ConnectDlg dlg(this);
  // After a Disconnect of this PC's ports, Connect is the way to list them again.
  const bool localListed = FindHostNode(0xFFFFFFFFu, 0) != TREE_NONE;
  dlg.SetOwnServerAllowed(!localListed);
  if (dlg.exec() != QDialog::Accepted) return;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  if (!dlg.GetSelectedServer(&address, &port)) return;
  TreeHandle host = TREE_NONE;
  if (!localListed && dlg.IsOwnServer(address, port)) {
    host = InsertLocalHost();
    m_model->ResetAll();
    RefreshHost(host, false);
  } else {
    host = AddHost(address, port);
  }
  if (host != TREE_NONE && m_tree) m_tree->SelectNode(host);
}

void CK7Container::OnDisconnect() {
  if (!K7Security().CheckAccess(ACCESS_SERVER_CONNECT)) return;
  const TreeHandle host = GetHostNode(m_tree ? m_tree->SelectedNode() : TREE_NONE);
  const auto rec = m_data->Tree().PayloadView(host);
  if (host == TREE_NONE || rec.size() != kHostRecordSize) return;
  const std::uint32_t address = AddressOf(rec);
  const std::uint16_t port = PortOf(rec.data());
  const bool held = rec[HostRecord::kHeldOffset] != 0;
  // A status request that still runs answers into nothing; it gives back a hold it took.
  m_hostBusy.erase(host);
  m_hostTick.erase(host);
  DeleteItem(host);
  if (held) ReleaseServerHold(address, port);
  if (m_viewKind == ViewKind::Folder) m_folderTimer.start(kFolderRefreshMs);
}

void CK7Container::ReleaseServerHold(std::uint32_t address, std::uint16_t port) {
  // Releasing waits for the server's answer: off the GUI thread; nothing comes back.
  RunOffGuiThread([address, port] {
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) client->DisconnectServer(address, port);
  });
}

// ---- offline mode and the COM items of a host ---------------------------------------------------

void CK7Container::OnOfflineMode(int id) {
  const TreeHandle host = GetHostNode(m_tree ? m_tree->SelectedNode() : TREE_NONE);
  CTreeMgr& t = m_data->Tree();
  if (host == TREE_NONE || t.PayloadView(host).size() != kHostRecordSize) return;
  const std::uint32_t address = AddressOf(t.PayloadView(host));
  const std::uint16_t serverPort = PortOf(t.PayloadView(host).data());
  auto takeOff = [&](TreeHandle node, unsigned com) {
    StorePortSettings(com, address, serverPort, false, nullptr);
    t.MutablePayload(host)[HostRecord::kPortStateOffset + com] &= std::uint8_t(~HostPortState::kShown);
    if (node != TREE_NONE) DeleteItem(node);
    StorePortSettings(com, address, serverPort, false, nullptr);
  };
  if (id == kCmdOffline) {
    std::vector<std::pair<TreeHandle, unsigned>> ports;
    for (TreeHandle p = t.GetChildItem(host); p != TREE_NONE; p = t.GetNextSiblingItem(p)) {
      const auto rec = t.PayloadView(p);
      if ((t.GetItemFlags(p) & TreeFlag::kComPort) && rec.size() >= kPortRecordSize) ports.push_back({p, CConstPortRecord(rec).Com()});
    }
    for (auto [node, com] : ports)
      if (com > 0 && com < 100) takeOff(node, com);
    auto rec = t.MutablePayload(host);
    for (unsigned com = 1; com < 100; ++com) rec[HostRecord::kPortStateOffset + com] &= std::uint8_t(~HostPortState::kShown);
    K7Commands().RequestUpdate();
    return;
  }
  const unsigned com = unsigned(id - kCmdOffline);
  if (com < 1 || com > 99) return;
  const std::uint8_t state = t.PayloadView(host)[HostRecord::kPortStateOffset + com];
  if (!(state & HostPortState::kExists)) return;
  if (!(state & HostPortState::kShown)) {
    UpdatePortNode(host, com, false);
    t.MutablePayload(host)[HostRecord::kPortStateOffset + com] |= HostPortState::kShown;
    m_tree->expand(m_model->IndexOf(host));
  } else {
    takeOff(FindPortNode(host, com), com);
  }
  K7Commands().RequestUpdate();
}

// ---- K7 network ports ------------------------------------------------------------------------------

void CK7Container::InsertNetworkStations(TreeHandle port, int kind) {
  CTreeMgr& t = m_data->Tree();
  const auto rec = t.PayloadView(port);
  if (rec.size() < kPortRecordSize) return;
  // Index = station x 2 + line: a '1' followed by 511 '0' by default; a K7 network takes its
  // mask from the settings, a Ferlo port the first eight addresses.
  QByteArray mask(512, '0');
  mask[0] = '1';
  if (kind == kProtoBooster) {
    const QString stored = K7App() ? K7App()->GetProfileString(QStringLiteral("K7Network"), ScanKey(rec), QString()) : QString();
    mask = stored.toLatin1().left(512);
    mask.append(QByteArray(512 - mask.size(), '0'));
  } else if (kind == kProtoNetwork) {
    for (int i = 0; i < 8; ++i) mask[i] = '1';
  }
  if (!mask.contains('1')) {
    StatusBarErrorFlash(0, kIdsNoStation);
    return;
  }
  for (int i = 0; i < 512; ++i) {
    if (mask.at(i) != '1') continue;
    std::array<std::uint8_t, 256> block{};
    block[3] = 1;
    block[4] = std::uint8_t(i / 2);
    block[5] = std::uint8_t(0x80 | (i & 1));
    std::memset(block.data() + 15, ' ', 30);
    const QByteArray name = QStringLiteral("[%1,%2]").arg(i / 2, 3, 10, QLatin1Char('0')).arg(i & 1).toLatin1();
    std::memcpy(block.data() + 15, name.constData(), std::size_t(name.size()));
    const TreeHandle device = m_data->InsertPortDevice(port, 0, kImageStation, 0, block.data());
    if (device == TREE_NONE) continue;
    t.SetItemFlags(device, t.GetItemFlags(device) | TreeFlag::kIncomplete);
    m_model->NodeInserted(device);
  }
  if (m_tree) m_tree->expand(m_model->IndexOf(port));
  if (ComChannel* channel = m_data->ChannelOf(port)) channel->StartNetworkScan(1, QString::fromLatin1(mask), port);
}

void CK7Container::OnNetConfig() {
  if (IsReadOnlyRefused()) return;
  const TreeHandle port = m_data->FindAncestorWith(m_tree ? m_tree->SelectedNode() : TREE_NONE, TreeFlag::kComPort);
  const auto rec = m_data->Tree().PayloadView(port);
  CK7ToolApp* app = K7App();
  if (port == TREE_NONE || rec.size() < kPortRecordSize || CConstPortRecord(rec).Kind() != kProtoBooster || !app) return;
  const QString key = ScanKey(rec);
  const QString before = app->GetProfileString(QStringLiteral("K7Network"), key, QString());
  {
    CK7NetCfgDlg dlg(this, m_data->ChannelOf(port), key, QStringLiteral("K7NetworkProfiles"), LoadK7String(kIdsNetConfigTitle));
    dlg.exec();
  }
  // The port may have gone while the dialog was open.
  if (!m_data->Tree().IsValid(port)) return;
  if (app->GetProfileString(QStringLiteral("K7Network"), key, QString()) != before) RescanPort(port, false);
}

void CK7Container::OnNetworkScan() {
  if (IsReadOnlyRefused()) return;
  const TreeHandle port = m_data->FindAncestorWith(m_tree ? m_tree->SelectedNode() : TREE_NONE, TreeFlag::kComPort);
  CPortRecord rec(m_data->Tree().MutablePayload(port));
  if (port == TREE_NONE || !rec.IsValid() || rec.Kind() != kProtoBooster) return;
  ComChannel* channel = m_data->ChannelOf(port);
  if (rec.Has(PortFlag::kScanning)) {
    rec.SetFlag(PortFlag::kScanning, false);
    if (channel) channel->StopNetworkScan();
  } else {
    rec.SetFlag(PortFlag::kScanning, true);
    if (channel) channel->StartNetworkScan(1, QString(512, QLatin1Char('1')), port);
  }
  K7Commands().RequestUpdate();
}

void CK7Container::OnDeleteAlarmsToggle() {
  if (IsReadOnlyRefused()) return;
  const bool on = !m_data->DeleteAlarmsAfterRead();
  m_data->SetDeleteAlarmsAfterRead(on);
  K7AppLog().WriteLogMessage(LogType::Wrn, kIdsDeleteAlarmsSwitched, on ? 1 : 0);
  K7Commands().RequestUpdate();
}

// ---- menus and the command table ----------------------------------------------------------------

void CK7Container::RegisterHostCommands() {
  CCommandMap& map = K7Commands();
  auto selected = [this] { return m_tree ? m_tree->SelectedNode() : TREE_NONE; };
  auto hostRecord = [this, selected] { return m_data->Tree().PayloadView(GetHostNode(selected())); };
  auto portRecord = [this, selected] {
    return m_data->Tree().PayloadView(m_data->FindAncestorWith(selected(), TreeFlag::kComPort));
  };

  map.Add(kCmdConnect, kCmdPriorityContainer, this, [this](int) {
    OnConnect();
    return true;
  }, [this](CCmdUI& ui) {
    ui.enabled = GetGlobalClient() != nullptr && GetHostCount() < kMaxHosts;
    return true;
  });
  map.Add(kCmdDisconnect, kCmdPriorityContainer, this, [this](int) {
    OnDisconnect();
    return true;
  }, [this, selected](CCmdUI& ui) {
    ui.enabled = GetHostNode(selected()) != TREE_NONE;
    return true;
  });
  map.Add(kCmdOffline, kCmdLastCom, kCmdPriorityContainer, this, [this](int id) {
    OnOfflineMode(id);
    return true;
  }, [hostRecord](CCmdUI& ui) {
    const auto rec = hostRecord();
    const bool held = rec.size() == kHostRecordSize && rec[HostRecord::kHeldOffset] != 0;
    ui.checkable = true;
    if (ui.id == kCmdOffline) {
      // Ticked while the host shows no port.
      bool shows = false;
      for (unsigned com = 1; held && com < 100; ++com) shows = shows || (rec[HostRecord::kPortStateOffset + com] & HostPortState::kShown);
      ui.enabled = held;
      ui.checked = held && !shows;
      return true;
    }
    const unsigned com = unsigned(ui.id - kCmdOffline);
    ui.enabled = held && com < 100 && (rec[HostRecord::kPortStateOffset + com] & HostPortState::kExists);
    ui.checked = ui.enabled && (rec[HostRecord::kPortStateOffset + com] & HostPortState::kShown);
    return true;
  });
  map.Add(kCmdNetConfig, kCmdPriorityContainer, this, [this](int) {
    OnNetConfig();
    return true;
  }, [portRecord](CCmdUI& ui) {
    const auto rec = portRecord();
    ui.enabled = !GetReadOnlyMode() && rec.size() >= kPortRecordSize && CConstPortRecord(rec).Kind() == kProtoBooster;
    return true;
  });
  map.Add(kCmdNetworkScan, kCmdPriorityContainer, this, [this](int) {
    OnNetworkScan();
    return true;
  }, [portRecord](CCmdUI& ui) {
    const auto rec = portRecord();
    ui.enabled = !GetReadOnlyMode() && rec.size() >= kPortRecordSize && CConstPortRecord(rec).Kind() == kProtoBooster;
    ui.checkable = true;
    ui.checked = rec.size() >= kPortRecordSize && CConstPortRecord(rec).Has(PortFlag::kScanning);
    return true;
  });
  map.Add(kCmdDeleteAlarms, kCmdPriorityContainer, this, [this](int) {
    OnDeleteAlarmsToggle();
    return true;
  }, [this](CCmdUI& ui) {
    ui.enabled = !GetReadOnlyMode();
    ui.checkable = true;
    ui.checked = ui.enabled && m_data->DeleteAlarmsAfterRead();
    return true;
  });
}
