// Hosts and ports of the device tree: this PC's server and the other servers the user added,
// each with one node per COM port its server reports. A status thread per host asks the
// server (through the process's client) for its COM ports and hands the answer back to the
// GUI thread by value; each shown port gets its channel, which is initialised, and a port
// that holds one controller has it read.
#include "views/CK7Container.h"
#include "devicecomm/ComProtocolKind.h"
#include "views/ContainerFileCommands.h"

#include "core/ByteOrder.h"
#include "core/CIniFile.h"
#include "core/CK7ToolApp.h"
#include "core/CProgramSecurity.h"
#include "core/K7AppLog.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "devicecomm/ComChannel.h"
#include "server/ComChannelFactory.h"
#include "server/K7ToolClient.h"
#include "views/DeviceTreeModel.h"

#include <QDateTime>
#include <QHostAddress>
#include <QtEndian>

#include <atomic>
#include <cstring>

namespace {

constexpr unsigned kIdsPorts = 61248;
constexpr unsigned kIdsPortLogging = 62096;
constexpr unsigned kIdsConnectedTo = 62051;
constexpr unsigned kIdsInitFailed = 63002;
constexpr unsigned kIdsInitialized = 63003;
constexpr std::uint16_t kDefaultServerPort = 5551;
constexpr std::uint32_t kPortNodeFlags = 0x0004000E;
constexpr int kImagePort = 2;
constexpr int kImageServer = 24;
constexpr int kImageController = 49;
constexpr std::uint8_t kListPresent = 0x02;  // in the server's COM list
constexpr std::uint8_t kListLogging = 0x04;
constexpr int kPortSettingDefault = 41;
constexpr std::uint32_t kLocalAddress = 0xFFFFFFFFu;

// The server of a host or port record (the same two fields lead both).
std::uint32_t HostAddress(std::span<const std::uint8_t> rec) {
  return rec.size() >= 4 ? GetU32(rec.data() + HostRecord::kServerOffset) : 0;
}
std::uint16_t HostPort(std::span<const std::uint8_t> rec) {
  return rec.size() >= 6 ? GetU16(rec.data() + HostRecord::kServerPortOffset) : 0;
}

QString DottedAddress(std::uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&networkOrder);
  return QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
}

}  // namespace

// What a status thread hands back, by value.
struct CK7Container::HostStatus {
  TreeHandle host = TREE_NONE;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool ok = false;
  bool poll = false;
  bool markNew = false;
  bool tookHold = false;  // the thread took a hold that nobody released yet
  qint64 serial = 0;      // which request of the host this answers
  QByteArray serverName;
  QByteArray holderName;  // the client that holds the server when the hold was refused
  std::array<std::uint8_t, 100> coms{};
  std::uint16_t listenPort = 0;  // this PC's server: the TCP port it listens on, 0 unknown
};

QString CK7Container::MakePortKey(unsigned com, std::uint32_t address, std::uint16_t port) {
  if (address == kLocalAddress) return QStringLiteral("COM%1").arg(com);
  return QStringLiteral("COM%1@%2:%3").arg(com).arg(DottedAddress(address)).arg(port);
}

int CK7Container::GetHostCount() const {
  const CTreeMgr& t = m_data->Tree();
  int n = 0;
  for (TreeHandle h = t.GetChildItem(t.GetRootItem());
       h != TREE_NONE && (t.GetItemFlags(h) & ~TreeFlag::kBusy) == kHostNodeFlags; h = t.GetNextSiblingItem(h))
    ++n;
  return n;
}

TreeHandle CK7Container::FindHostNode(std::uint32_t address, std::uint16_t port) const {
  const CTreeMgr& t = m_data->Tree();
  for (TreeHandle h = t.GetChildItem(t.GetRootItem()); h != TREE_NONE; h = t.GetNextSiblingItem(h)) {
    // A host's state bit 2 (a refresh running) does not make it another host.
    if ((t.GetItemFlags(h) & ~TreeFlag::kBusy) != kHostNodeFlags) continue;
    const auto rec = t.PayloadView(h);
    if (HostAddress(rec) == address && HostPort(rec) == port) return h;
  }
  return TREE_NONE;
}

TreeHandle CK7Container::FindPortNode(TreeHandle host, unsigned com) const {
  const CTreeMgr& t = m_data->Tree();
  for (TreeHandle p = t.GetChildItem(host); p != TREE_NONE; p = t.GetNextSiblingItem(p)) {
    const auto rec = t.PayloadView(p);
    if ((t.GetItemFlags(p) & TreeFlag::kComPort) && rec.size() >= PortRecord::kComOffset + 2 && CConstPortRecord(rec).Com() == com) return p;
  }
  return TREE_NONE;
}

TreeHandle CK7Container::AddHost(std::uint32_t address, std::uint16_t port) {
  if (address == 0) return TREE_NONE;
  if (address == qToBigEndian<std::uint32_t>(0x7F000001u)) address = kLocalAddress;
  if (address == kLocalAddress) port = 0;
  TreeHandle host = FindHostNode(address, port);
  if (host == TREE_NONE) {
    if (GetHostCount() >= kMaxHosts) return TREE_NONE;
    std::vector<std::uint8_t> rec(kHostRecordSize, 0);
    PutU32(rec.data() + HostRecord::kServerOffset, address);
    PutU16(rec.data() + HostRecord::kServerPortOffset, port);
    const bool local = address == kLocalAddress;
    const QString label = local ? LoadK7String(kIdsPorts) : QStringLiteral("%1:%2").arg(DottedAddress(address)).arg(port);
    host = InsertNode(kHostNodeFlags, rec, m_data->Tree().GetRootItem(), label, local ? kImagePort : kImageServer,
                      TREE_FIRST);
    if (host == TREE_NONE) return host;
    SortChildren(host);
  }
  RefreshHost(host, false);
  return host;
}

void CK7Container::RefreshHost(TreeHandle host, bool markNew) {
  if (m_data->Tree().PayloadView(host).size() != kHostRecordSize || m_hostBusy.count(host)) return;
  ReleasePortChannels(host);
  DeleteChildItems(host);
  m_data->SetImage(host, m_data->View(host).image, 2);
  StartHostThread(host, false, markNew);
}

void CK7Container::StartHostThread(TreeHandle host, bool poll, bool markNew) {
  const auto rec = m_data->Tree().PayloadView(host);
  HostStatus req;
  req.host = host;
  req.address = HostAddress(rec);
  req.port = HostPort(rec);
  req.poll = poll;
  req.markNew = markNew;
  const bool held = rec.size() > HostRecord::kHeldOffset && rec[HostRecord::kHeldOffset] != 0;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // A host deleted while its thread runs, or refreshed again, leaves its answer unmatched.
  static qint64 serials = 0;
  req.serial = ++serials;
  m_hostBusy[host] = req.serial;
  m_hostTick[host] = now;
  // The questions wait for the server's answers: off the GUI thread, answered by value.
  RunOffGuiThread<HostStatus>(m_liveToken, [req, held] {
    HostStatus out = req;
    try {
      std::shared_ptr<CK7ToolClient> client = GetGlobalClient();
      if (client) {
        QByteArray holder;
        std::uint16_t port = out.port;
        bool ok = held || client->ConnectServer(out.address, &port, &holder);
        if (!ok) out.holderName = holder;
        if (ok && out.address != kLocalAddress) {
          ServerInfo info;
          ok = client->GetServerInfo(DottedAddress(out.address).toLatin1(), out.port, &info, 10000);
          if (ok) out.serverName = info.block.computerName;
        }
        if (ok && out.address == kLocalAddress && !out.poll) {
          // Reached through the local connection (port 0); its titles show its TCP port.
          ServerInfo self;
          if (client->GetServerInfo(QByteArrayLiteral("0.0.0.0"), 0, &self, 5000)) out.listenPort = self.port;
        }
        if (ok) ok = client->GetServerComPorts(out.address, out.port, out.coms.data());
        if (!ok && !held) client->DisconnectServer(out.address, out.port);
        out.ok = ok;
        out.tookHold = ok && !held;
      }
    } catch (...) {
      // A call that fails still answers, so that its host is not stuck.
      out.ok = false;
    }
    return out;
  }, [this](HostStatus out) { OnServerComPorts(out); }, [](HostStatus out) {
    // The container went (or closed) meanwhile: a hold taken for it is given back.
    if (!out.tookHold) return;
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) client->DisconnectServer(out.address, out.port);
  });
}

void CK7Container::OnServerComPorts(const HostStatus& status) {
  // The port list changes the tree: it waits while a walk or a label edit goes on.
  if (DeferWhileTreeBusy([this, status] { ServerComPortsNow(status); })) return;
  ServerComPortsNow(status);
}

void CK7Container::ServerComPortsNow(const HostStatus& status) {
  const auto busy = m_hostBusy.find(status.host);
  const bool current = busy != m_hostBusy.end() && busy->second == status.serial &&
                       m_data->Tree().PayloadView(status.host).size() == kHostRecordSize;
  if (!current) {
    // The host went (Disconnect) or asked again while this thread ran: a hold it took for
    // nobody is given back.
    if (status.tookHold) ReleaseServerHold(status.address, status.port);
    return;
  }
  m_hostBusy.erase(busy);
  m_hostTick[status.host] = QDateTime::currentMSecsSinceEpoch();
  auto rec = m_data->Tree().MutablePayload(status.host);
  const bool local = status.address == kLocalAddress;
  m_data->SetImage(status.host, m_data->View(status.host).image, status.ok ? 0 : 2);
  if (!status.ok) {
    // Not reached, refused or held by someone else: no ports, and the label says which.
    rec[HostRecord::kHeldOffset] = 0;
    ReleasePortChannels(status.host);
    DeleteChildItems(status.host);
    if (!local && !status.poll) {
      QString label = QStringLiteral("%1:%2").arg(DottedAddress(status.address)).arg(status.port);
      if (!status.holderName.isEmpty())
        label += QStringLiteral(" %1 %2").arg(LoadK7String(kIdsConnectedTo), QString::fromLocal8Bit(status.holderName));
      m_data->SetLabel(status.host, label);
      m_model->NodeChanged(status.host);
    }
    return;
  }
  if (!rec[HostRecord::kHeldOffset] && !local && !status.serverName.isEmpty()) {
    std::memset(rec.data() + HostRecord::kNameOffset, 0, HostRecord::kNameSize);
    std::memcpy(rec.data() + HostRecord::kNameOffset, status.serverName.constData(), std::min<qsizetype>(HostRecord::kNameSize - 1, status.serverName.size()));
    const QString name = QString::fromLocal8Bit(status.serverName);
    m_data->SetLabel(status.host, status.port == kDefaultServerPort
                                      ? QStringLiteral("%1 (%2)").arg(name, DottedAddress(status.address))
                                      : QStringLiteral("%1 (%2:%3)").arg(name, DottedAddress(status.address)).arg(status.port));
    m_model->NodeChanged(status.host);
    SortChildren(status.host);
    rec = m_data->Tree().MutablePayload(status.host);
  }
  rec[HostRecord::kHeldOffset] = 1;
  if (local && status.listenPort != 0) m_localServerPort = status.listenPort;
  CK7ToolApp* app = K7App();
  const std::uint32_t address = HostAddress(rec);
  const std::uint16_t port = HostPort(rec);
  for (unsigned com = 1; com < 100; ++com) {
    std::uint8_t& st = m_data->Tree().MutablePayload(status.host)[HostRecord::kPortStateOffset + com];
    const std::uint8_t listed = status.coms[com];
    st = std::uint8_t((st & ~(HostPortState::kExists | HostPortState::kLogging)) | ((listed & kListPresent) ? HostPortState::kExists : 0) |
                      ((listed & kListLogging) ? HostPortState::kLogging : 0));
    if (!(listed & kListPresent)) continue;
    const int setting =
        app ? app->GetProfileInt(QStringLiteral("Ports"), MakePortKey(com, address, port), kPortSettingDefault)
            : kPortSettingDefault;
    if (!(setting & 1) && !status.markNew) continue;
    if (status.poll && FindPortNode(status.host, com) != TREE_NONE) continue;
    UpdatePortNode(status.host, com, status.markNew);
  }
  m_tree->expand(m_model->IndexOf(status.host));
  if (m_viewKind == ViewKind::Folder) m_folderTimer.start(kFolderRefreshMs);
}

TreeHandle CK7Container::UpdatePortNode(TreeHandle host, unsigned com, bool markNew) {
  TreeHandle node = FindPortNode(host, com);
  const auto hrec = m_data->Tree().PayloadView(host);
  const std::uint32_t address = HostAddress(hrec);
  const std::uint16_t port = HostPort(hrec);
  if (node == TREE_NONE) {
    std::vector<std::uint8_t> rec(kPortRecordSize, 0);
    PutU32(rec.data() + PortRecord::kServerOffset, address);
    PutU16(rec.data() + PortRecord::kServerPortOffset, port);
    PutU16(rec.data() + PortRecord::kComOffset, std::uint16_t(com));
    // Port flags from the settings value: bits 2-3 are flags 0-1, bits 4-5 flags 3-4.
    CK7ToolApp* app = K7App();
    const int v = app ? app->GetProfileInt(QStringLiteral("Ports"), MakePortKey(com, address, port), kPortSettingDefault)
                      : kPortSettingDefault;
    std::uint8_t flags = std::uint8_t(((v >> 2) & 0x03) | (((v >> 4) & 0x03) << 3));
    if (!(v & 0x08)) flags &= ~0x10;
    if ((flags & 0x18) == 0x18) flags &= ~0x08;
    rec[PortRecord::kFlagsOffset] = flags;
    node = InsertNode(kPortNodeFlags, rec, host, QStringLiteral("COM%1").arg(com), kImagePort);
    if (node == TREE_NONE) return node;
    SortChildren(node);
    auto hostRec = m_data->Tree().MutablePayload(host);
    if (hostRec.size() == kHostRecordSize) hostRec[HostRecord::kPortStateOffset + com] |= HostPortState::kShown;
  }
  (void)markNew;
  RescanPort(node, markNew);
  return node;
}

std::uint16_t CK7Container::TitlePort(std::uint32_t address, std::uint16_t port) const {
  if (address != kLocalAddress || port != 0) return port;
  if (m_localServerPort != 0) return m_localServerPort;
  // Not answered yet: the port this PC's server takes from its settings at start.
  bool ok = false;
  const int configured =
      CIniFile(ServerSettingsPath()).ReadString(u"Network", u"Port").value_or(QString()).trimmed().toInt(&ok);
  return ok && configured > 0 && configured <= 0xFFFF ? std::uint16_t(configured) : kDefaultServerPort;
}

int CK7Container::RescanPort(TreeHandle node, bool) {
  const TreeHandle port = m_data->FindAncestorWith(node, TreeFlag::kComPort);
  if (port == TREE_NONE) return -1;
  auto rec = m_data->Tree().PayloadView(port);
  if (rec.size() < kPortRecordSize) return -1;
  const std::uint32_t address = HostAddress(rec);
  const std::uint16_t serverPort = HostPort(rec);
  const unsigned com = CConstPortRecord(rec).Com();
  ReleasePortChannels(port);
  DeleteChildItems(port);
  std::unique_ptr<ComChannel> channel = CreateComChannel(address, serverPort, com, nullptr, TitlePort(address, serverPort));
  if (!channel) return 0;
  connect(channel.get(), &ComChannel::TaskDone, this, [this](ComTask task) { OnTaskDone(task); }, Qt::QueuedConnection);
  ConnectChannelProgress(channel.get());
  connect(channel.get(), &ComChannel::SeamData, this,
          [this](std::uint32_t node, QByteArray seam) { OnMeasuredSeam(node, seam); }, Qt::QueuedConnection);
  connect(channel.get(), &ComChannel::ScanResult, this, [this](int state, QByteArray job) { OnScanResult(state, job); },
          Qt::QueuedConnection);
  connect(channel.get(), &ComChannel::AlarmData, this, [this](ComTask record) { OnWatchEvents(record); },
          Qt::QueuedConnection);
  CK7ToolApp* app = K7App();
  const int kind = app ? app->GetProfileInt(QStringLiteral("Ports"), MakePortKey(com, address, serverPort) + QStringLiteral("K7Type"), 0)
                       : 0;
  // Shown from now on, with the flags it has.
  StorePortSettings(com, address, serverPort, true, rec.data() + PortRecord::kFlagsOffset);
  m_data->SetImage(port, kImagePort, 3);  // a ping runs
  m_data->SetChannel(port, channel.get());
  const QString line = MakePortKey(com, address, serverPort);
  if (m_retiringLines.count(line)) {
    // The line's previous channel still closes it: the ping starts once it has.
    m_waitingInits.emplace(line, WaitingInit{port, channel.get(), com, kind});
    m_portChannels[port] = std::move(channel);
    return 1;
  }
  const bool queued = channel->QueueInit(com, kind, true, port, 0);
  m_portChannels[port] = std::move(channel);
  if (!queued) OnPortInitResult(port, 0);
  return 1;
}

void CK7Container::OnPortInitResult(TreeHandle port, int kind) {
  auto rec = m_data->Tree().MutablePayload(port);
  if (rec.size() < kPortRecordSize) return;
  CPortRecord(rec).SetKind(kind);
  const unsigned com = CConstPortRecord(rec).Com();
  if (kind == kProtoNone) {
    m_data->SetImage(port, kImagePort, 2);  // no answer
    K7AppLog().WriteLogMessage(LogType::Msg, kIdsInitFailed, int(com));
    return;
  }
  m_data->SetImage(port, kImagePort, 0);
  if (CK7ToolApp* app = K7App())
    app->WriteProfileInt(QStringLiteral("Ports"), MakePortKey(com, HostAddress(rec), HostPort(rec)) + QStringLiteral("K7Type"), kind);
  K7AppLog().WriteLogMessage(LogType::Msg, kIdsInitialized, int(com));
  if (kind == kProtoBooster || kind == kProtoNetwork) {
    // The stations come from the port's address mask, and the scan confirms them.
    InsertNetworkStations(port, kind);
    return;
  }
  // One controller on the port: an empty node that the read fills.
  const TreeHandle device = m_data->InsertPortDevice(port, 0, kImageController, 2);
  if (device == TREE_NONE) return;
  m_data->Tree().SetItemFlags(device, m_data->Tree().GetItemFlags(device) | TreeFlag::kIncomplete);
  m_model->NodeInserted(device);
  m_tree->expand(m_model->IndexOf(port));
  m_data->RequestDeviceRead(device);
}

void CK7Container::ReleasePortChannels(TreeHandle top) {
  const CTreeMgr& t = m_data->Tree();
  for (TreeHandle h = top; h != TREE_NONE; h = t.GetNextItem(h, top)) {
    auto it = m_portChannels.find(h);
    if (it != m_portChannels.end()) {
      m_data->SetChannel(h, nullptr);
      std::unique_ptr<ComChannel> channel = std::move(it->second);
      m_portChannels.erase(it);
      const auto rec = t.PayloadView(h);
      const QString line =
          rec.size() >= kPortRecordSize ? MakePortKey(CConstPortRecord(rec).Com(), HostAddress(rec), HostPort(rec)) : QString();
      RetireChannel(std::move(channel), line);
    }
    if (h == top && t.GetChildItem(top) == TREE_NONE) break;
  }
}

void CK7Container::RetireChannel(std::unique_ptr<ComChannel> channel, const QString& portKey) {
  // Results it still sends go nowhere (those already posted find their nodes gone or are
  // matched by id); what waits for it continues (CheckChannelWaits finds it gone).
  QObject::disconnect(channel.get(), nullptr, this, nullptr);
  // Its worker ends within one transfer, which may take seconds on a port that does not
  // answer: the shutdown joins it off the GUI thread, and the channel goes there, so it
  // leaves the GUI thread's event handling first.
  channel->moveToThread(nullptr);
  if (!portKey.isEmpty()) ++m_retiringLines[portKey];
  RunOffGuiThread<bool>(
      m_liveToken,
      [channel = std::shared_ptr<ComChannel>(std::move(channel))] {
        channel->Shutdown();
        return true;
      },
      [this, portKey](bool) { OnChannelRetired(portKey); });
  if (!m_channelWaits.empty()) m_channelTimer.start(0);
}

void CK7Container::OnChannelRetired(const QString& portKey) {
  const auto retiring = m_retiringLines.find(portKey);
  if (retiring == m_retiringLines.end() || --retiring->second > 0) return;
  m_retiringLines.erase(retiring);
  // The line is closed: the channels that waited for it ping it now, unless their port went
  // or got another channel meanwhile.
  std::vector<WaitingInit> waiting;
  const auto [from, to] = m_waitingInits.equal_range(portKey);
  for (auto it = from; it != to; ++it) waiting.push_back(it->second);
  m_waitingInits.erase(from, to);
  for (const WaitingInit& w : waiting) {
    const auto it = m_portChannels.find(w.port);
    if (it == m_portChannels.end() || it->second.get() != w.channel || !m_data->Tree().IsValid(w.port)) continue;
    if (!it->second->QueueInit(w.com, w.kind, true, w.port, 0)) OnPortInitResult(w.port, 0);
  }
}

bool CK7Container::HasLocalFerloPort() const {
  const TreeHandle host = FindHostNode(kLocalAddress, 0);
  const CTreeMgr& t = m_data->Tree();
  for (TreeHandle p = t.GetChildItem(host); host != TREE_NONE && p != TREE_NONE; p = t.GetNextSiblingItem(p)) {
    const auto rec = t.PayloadView(p);
    if (rec.size() >= kPortRecordSize && CConstPortRecord(rec).Kind() == kProtoNetwork) return true;
  }
  return false;
}

bool CK7Container::IsPortLogging(TreeHandle node) {
  const TreeHandle port = m_data->FindAncestorWith(node, TreeFlag::kComPort);
  if (port == TREE_NONE) return false;
  const TreeHandle host = m_data->Tree().GetParentItem(port);
  const auto hrec = m_data->Tree().PayloadView(host);
  const auto prec = m_data->Tree().PayloadView(port);
  if (hrec.size() != kHostRecordSize || prec.size() < kPortRecordSize) return false;
  const unsigned com = CConstPortRecord(prec).Com();
  if (com >= 100 || !(hrec[HostRecord::kPortStateOffset + com] & HostPortState::kLogging)) return false;
  StatusBarErrorFlash(0, kIdsPortLogging, int(com));
  return true;
}

void CK7Container::ReconnectClient() {
  std::shared_ptr<CK7ToolClient> client = GetGlobalClient();
  if (!client || client->IsConnected() || m_reconnecting->exchange(true)) return;
  // Connecting waits for the server's answer: never on the GUI thread.
  RunOffGuiThread([client, running = m_reconnecting] {
    try {
      client->ConnectPipe();
    } catch (...) {
    }
    running->store(false);
  });
}
