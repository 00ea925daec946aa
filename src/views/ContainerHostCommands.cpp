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
constexpr unsigned kIdsDeleteAlarmsSwitched = 63007;

// The server of a host or port record (the same two fields lead both).
std::uint32_t AddressOf(std::span<const std::uint8_t> rec) {
  return rec.size() >= 6 ? GetU32(rec.data() + HostRecord::kServerOffset) : 0;
}
std::uint16_t PortOf(std::uint8_t const* rec) { return GetU16(rec + HostRecord::kServerPortOffset); }

}  // namespace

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
  if (!GetGlobalClient() || m_hosts->GetHostCount() >= CK7HostPorts::kMaxHosts) return;
  CK7ConnectDlg dlg(this);
  // After a Disconnect of this PC's ports, Connect is the way to list them again.
  const bool localListed = m_hosts->FindHostNode(CK7HostPorts::kLocalAddress, 0) != TREE_NONE;
  dlg.SetOwnServerAllowed(!localListed);
  if (dlg.exec() != QDialog::Accepted) return;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  if (!dlg.GetSelectedServer(&address, &port)) return;
  const TreeHandle host = m_hosts->AddServer(address, port, !localListed && dlg.IsOwnServer(address, port));
  if (host != TREE_NONE && m_tree) m_tree->SelectNode(host);
}

void CK7Container::OnDisconnect() {
  if (!K7Security().CheckAccess(ACCESS_SERVER_CONNECT)) return;
  if (!m_hosts->RemoveHost(m_hosts->GetHostNode(m_tree ? m_tree->SelectedNode() : TREE_NONE))) return;
  if (m_viewKind == ViewKind::Folder) m_folderTimer.start(kFolderRefreshMs);
}

// ---- offline mode and the COM items of a host ---------------------------------------------------

void CK7Container::OnOfflineMode(int id) {
  if (m_hosts->ToggleOffline(m_hosts->GetHostNode(m_tree ? m_tree->SelectedNode() : TREE_NONE), id))
    K7Commands().RequestUpdate();
}

// ---- K7 network ports ------------------------------------------------------------------------------

void CK7Container::OnNetConfig() {
  if (IsReadOnlyRefused()) return;
  const TreeHandle port = m_data->FindAncestorWith(m_tree ? m_tree->SelectedNode() : TREE_NONE, TreeFlag::kComPort);
  const auto rec = m_data->Tree().PayloadView(port);
  CK7ToolApp* app = K7App();
  if (port == TREE_NONE || rec.size() < kPortRecordSize || CConstPortRecord(rec).Kind() != kProtoBooster || !app) return;
  const QString key = CK7HostPorts::ScanKey(rec);
  const QString before = app->GetProfileString(QStringLiteral("K7Network"), key, QString());
  {
    CK7NetCfgDlg dlg(this, m_data->ChannelOf(port), key, QStringLiteral("K7NetworkProfiles"), LoadK7String(kIdsNetConfigTitle));
    dlg.exec();
  }
  // The port may have gone while the dialog was open.
  if (!m_data->Tree().IsValid(port)) return;
  if (app->GetProfileString(QStringLiteral("K7Network"), key, QString()) != before) m_hosts->RescanPort(port, false);
}

void CK7Container::OnNetworkScan() {
  if (IsReadOnlyRefused()) return;
  const TreeHandle port = m_data->FindAncestorWith(m_tree ? m_tree->SelectedNode() : TREE_NONE, TreeFlag::kComPort);
  if (m_hosts->ToggleNetworkScan(port)) K7Commands().RequestUpdate();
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
  auto portRecord = [this, selected] {
    return m_data->Tree().PayloadView(m_data->FindAncestorWith(selected(), TreeFlag::kComPort));
  };

  map.Add(kCmdConnect, kCmdPriorityContainer, this, [this](int) {
    OnConnect();
    return true;
  }, [this](CCmdUI& ui) {
    ui.enabled = GetGlobalClient() != nullptr && m_hosts->GetHostCount() < CK7HostPorts::kMaxHosts;
    return true;
  });
  map.Add(kCmdDisconnect, kCmdPriorityContainer, this, [this](int) {
    OnDisconnect();
    return true;
  }, [this, selected](CCmdUI& ui) {
    ui.enabled = m_hosts->GetHostNode(selected()) != TREE_NONE;
    return true;
  });
  map.Add(kCmdOffline, kCmdLastCom, kCmdPriorityContainer, this, [this](int id) {
    OnOfflineMode(id);
    return true;
  }, [this, selected](CCmdUI& ui) {
    const CK7HostPorts::OfflineItem item = m_hosts->OfflineState(m_hosts->GetHostNode(selected()), ui.id);
    ui.checkable = true;
    ui.enabled = item.enabled;
    ui.checked = item.checked;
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
