/*
 * Keeps the upper levels of a device tree: servers under the root, COM ports under a server, and
 * one communication channel per open port. A host refresh or poll asks the server off the GUI
 * thread, and the answer returns by value to ServerComPortsNow, which drops it unless its serial
 * still matches. Listed ports become nodes, RescanPort gives them a channel and a ping, and
 * OnPortInitResult adds the stations or controller found. Channels must be released before their
 * nodes go, because the release reads the port record. Slow shutdowns also run off the GUI thread,
 * and a new channel waits until its line is closed.
 */
#include "devicetree/CK7HostPorts.h"

#include "core/ByteOrder.h"
#include "core/CIniFile.h"
#include "core/CK7ToolApp.h"
#include "core/CProgramSecurity.h"
#include "core/K7AppLog.h"
#include "core/K7CommandIds.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComProtocolKind.h"
#include "server/ComChannelFactory.h"
#include "server/K7ToolClient.h"

#include <QDateTime>
#include <QHostAddress>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned kIdsPorts = 61248;
constexpr unsigned kIdsPortLogging = 62096;
constexpr unsigned kIdsConnectedTo = 62051;
constexpr unsigned kIdsNoStation = 60151;
constexpr unsigned kIdsInitFailed = 63002;
constexpr unsigned kIdsInitialized = 63003;
constexpr std::uint16_t kDefaultServerPort = 5551;
constexpr std::uint32_t kPortNodeFlags = 0x0004000E;
constexpr int kImagePort = 2;
constexpr int kImageServer = 24;
constexpr int kImageController = 49;
constexpr int kImageStation = 63;
constexpr std::uint8_t kListPresent = 0x02;  // in the server's COM list
constexpr std::uint8_t kListLogging = 0x04;
// 41 is binary 101001: bit 0 says shown, bit 3 gives port flag 1 and bit 5 gives port flag 4. A
// port without a stored setting is therefore shown.
constexpr int kPortSettingDefault = 41;
// The default with bit 0 cleared. A port shown again after its removal starts from the default
// flags, not from those it had before.
constexpr int kPortRemovedSetting = 40;
constexpr int kStandByAfterMs = 1000;
constexpr int kChannelCheckMs = 55;

// The server of a host or port record (the same two fields lead both).
std::uint32_t HostAddress(std::span<const std::uint8_t> rec) {
  // The address stays in network byte order, as AddHost stored it. A record that is too short
  // gives 0, an address AddHost refuses.
  return rec.size() >= 4 ? GetU32(rec.data() + HostRecord::kServerOffset) : 0;
}
std::uint16_t HostPort(std::span<const std::uint8_t> rec) {
  return rec.size() >= 6 ? GetU16(rec.data() + HostRecord::kServerPortOffset) : 0;
}

// Reads the bytes in memory order, so the first octet comes first whatever the byte order of the
// machine. The argument must be in network order.
QString DottedAddress(std::uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&networkOrder);
  return QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
}

int PortSetting(const QString& key, int fallback) {
  CK7ToolApp* app = K7App();
  return app ? app->GetProfileInt(QStringLiteral("Ports"), key, fallback) : fallback;
}

}  // namespace

// What a status thread hands back, by value.
struct CK7HostPorts::HostStatus {
  // Serves as a key into m_hostBusy together with the serial; the node may be gone by the time the
  // answer arrives.
  TreeHandle host = TREE_NONE;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool ok = false;
  // A poll keeps the port nodes that exist and leaves the label alone on failure; a refresh has
  // already dropped the nodes.
  bool poll = false;
  // Lists ports even when their stored setting says removed.
  bool markNew = false;
  bool tookHold = false;  // the thread took a hold that nobody released yet
  qint64 serial = 0;      // which request of the host this answers
  QByteArray serverName;
  QByteArray holderName;  // the client that holds the server when the hold was refused
  // Indexed by COM number, with index 0 ignored; the bytes carry the kList bits.
  std::array<std::uint8_t, 100> coms{};
  std::uint16_t listenPort = 0;  // this PC's server: the TCP port it listens on, 0 unknown
};

// A null view is replaced by the built-in default one, so calls through m_view need no check. Both
// timers are single shot and are restarted by their handlers, so a slow pass cannot pile up ticks.
CK7HostPorts::CK7HostPorts(CK7DeviceTree& data, CTreeOps& ops, IHostPortsView* view)
    : m_data(data), m_ops(ops), m_view(view ? view : &m_defaultView) {
  m_hostTimer.setSingleShot(true);
  connect(&m_hostTimer, &QTimer::timeout, this, &CK7HostPorts::OnHostTimer);
  m_channelTimer.setSingleShot(true);
  connect(&m_channelTimer, &QTimer::timeout, this, &CK7HostPorts::CheckChannelWaits);
}

CK7HostPorts::~CK7HostPorts() {
  m_hostTimer.stop();
  m_channelTimer.stop();
  // Pending continuations are dropped without running. The list must be empty before the channels
  // are released, or RetireChannel would start the timer again.
  m_channelWaits.clear();
  if (m_standBy) m_view->ShowStandBy(false);
  m_channelHold.reset();
  ReleasePortChannels(m_data.Tree().GetRootItem());
}

// ---- the tree, announced to the view ------------------------------------------------------------

TreeHandle CK7HostPorts::InsertNode(std::uint32_t flags, std::span<const std::uint8_t> payload, TreeHandle parent,
                                    const QString& label, int image, TreeHandle insertAfter) {
  const TreeHandle h = m_data.InsertNode(flags, payload, parent, label, image, insertAfter);
  if (h != TREE_NONE) m_view->NodeInserted(h);
  return h;
}

void CK7HostPorts::SortChildren(TreeHandle node) {
  // The view is told about the parent because callers pass the node they have just inserted or
  // relabelled, whose siblings are what moves.
  const TreeHandle parent = m_data.Tree().GetParentItem(node);
  m_data.SortChildren(node);
  m_view->ChildrenReordered(parent == TREE_NONE ? node : parent);
}

void CK7HostPorts::DeleteNode(TreeHandle node) {
  // A view that answers true has taken over the whole deletion. Otherwise the channels below the
  // node are released first, while their port records can still be read.
  if (m_view->DeleteNode(node)) return;
  ReleasePortChannels(node);
  m_ops.DeleteItem(node);
}

void CK7HostPorts::DeleteChildItems(TreeHandle node) {
  for (TreeHandle c = m_data.Tree().GetChildItem(node); c != TREE_NONE;) {
    // The sibling is fetched before the deletion, since the deleted node can no longer lead to it.
    const TreeHandle next = m_data.Tree().GetNextSiblingItem(c);
    DeleteNode(c);
    c = next;
  }
}

// ---- settings keys -------------------------------------------------------------------------------------

QString CK7HostPorts::MakePortKey(unsigned com, std::uint32_t address, std::uint16_t port) {
  if (address == kLocalAddress) return QStringLiteral("COM%1").arg(com);
  return QStringLiteral("COM%1@%2:%3").arg(com).arg(DottedAddress(address)).arg(port);
}

void CK7HostPorts::StorePortSettings(unsigned com, std::uint32_t address, std::uint16_t port, bool shown,
                                     const std::uint8_t* flags) {
  CK7ToolApp* app = K7App();
  if (!app) return;
  int value = kPortRemovedSetting;
  if (shown) {
    // Value bit 0 shown; bits 2-3 port flags 0-1 (surveillance); bits 4-5 port flags 3-4.
    const int c = flags ? *flags : 0;
    // Flags 0x12 give 1 | (2 << 2) | (0x10 << 1) = 1 + 8 + 32 = 41, the default setting.
    // UpdatePortNode does the reverse, so the two bit layouts must change together.
    value = 1 | ((c & 0x03) << 2) | ((c & 0x18) << 1);
  }
  app->WriteProfileInt(QStringLiteral("Ports"), MakePortKey(com, address, port), value);
}

QString CK7HostPorts::ScanKey(std::span<const std::uint8_t> port) {
  return QStringLiteral("ScanWhat") + MakePortKey(CConstPortRecord(port).Com(), HostAddress(port), HostPort(port));
}

// ---- hosts ---------------------------------------------------------------------------------------------

int CK7HostPorts::GetHostCount() const {
  const CTreeMgr& t = m_data.Tree();
  int n = 0;
  // The count ends at the first root child that is not a host, so it relies on the hosts standing
  // together at the front; FindHostNode skips such nodes instead. The busy bit is masked out so
  // that a refreshing host still counts.
  for (TreeHandle h = t.GetChildItem(t.GetRootItem());
       h != TREE_NONE && (t.GetItemFlags(h) & ~TreeFlag::kBusy) == kHostNodeFlags; h = t.GetNextSiblingItem(h))
    ++n;
  return n;
}

// The address is in network order, and this PC is looked up as kLocalAddress with port 0, the form
// AddHost reduces it to.
TreeHandle CK7HostPorts::FindHostNode(std::uint32_t address, std::uint16_t port) const {
  const CTreeMgr& t = m_data.Tree();
  for (TreeHandle h = t.GetChildItem(t.GetRootItem()); h != TREE_NONE; h = t.GetNextSiblingItem(h)) {
    // A host's state bit 2 (a refresh running) does not make it another host.
    if ((t.GetItemFlags(h) & ~TreeFlag::kBusy) != kHostNodeFlags) continue;
    const auto rec = t.PayloadView(h);
    if (HostAddress(rec) == address && HostPort(rec) == port) return h;
  }
  return TREE_NONE;
}

TreeHandle CK7HostPorts::FindPortNode(TreeHandle host, unsigned com) const {
  const CTreeMgr& t = m_data.Tree();
  for (TreeHandle p = t.GetChildItem(host); p != TREE_NONE; p = t.GetNextSiblingItem(p)) {
    const auto rec = t.PayloadView(p);
    // The size is checked before the COM number is read, since the number takes two bytes at
    // kComOffset.
    if ((t.GetItemFlags(p) & TreeFlag::kComPort) && rec.size() >= PortRecord::kComOffset + 2 &&
        CConstPortRecord(rec).Com() == com)
      return p;
  }
  return TREE_NONE;
}

TreeHandle CK7HostPorts::GetHostNode(TreeHandle node) const {
  const CTreeMgr& t = m_data.Tree();
  // The walk begins with the node itself, so a host node is its own answer.
  for (TreeHandle h = node; h != TREE_NONE && t.IsValid(h); h = t.GetParentItem(h))
    if ((t.GetItemFlags(h) & ~TreeFlag::kBusy) == kHostNodeFlags) return h;
  return TREE_NONE;
}

bool CK7HostPorts::IsHeld(TreeHandle host) const {
  const auto rec = m_data.Tree().PayloadView(host);
  // The held byte is set when a server has delivered its port list and cleared when a status
  // request fails. A record of another size counts as not held.
  return rec.size() == HostRecord::kSize && rec[HostRecord::kHeldOffset] != 0;
}

TreeHandle CK7HostPorts::InsertLocalHost() {
  // The leading address bytes are all 0xFF; the port, the held byte and the port states stay zero.
  // No search for an existing node is made here, unlike in AddHost.
  std::vector<std::uint8_t> host(HostRecord::kSize, 0);
  std::memset(host.data(), 0xFF, 4);
  return InsertNode(kHostNodeFlags, host, m_data.Tree().GetRootItem(), LoadK7String(kIdsPorts), kImagePort,
                    TREE_FIRST);
}

void CK7HostPorts::LoadHosts(bool local) {
  CK7ToolApp* app = K7App();
  for (int i = 0; app && i < kMaxHosts; ++i) {
    const QString entry = app->GetProfileString(QStringLiteral("Ports"), QStringLiteral("HOST%1").arg(i), QString());
    // Entries are numbered without gaps from HOST0: the first empty one ends the list, while one
    // that is not an IPv4 address is merely skipped.
    if (entry.isEmpty()) break;
    const int colon = entry.indexOf(QLatin1Char(':'));
    const QHostAddress address(colon < 0 ? entry : entry.left(colon));
    if (address.protocol() != QAbstractSocket::IPv4Protocol) continue;
    AddHost(qToBigEndian<std::uint32_t>(address.toIPv4Address()), std::uint16_t(colon < 0 ? 0 : entry.mid(colon + 1).toUInt()));
  }
  if (local) RefreshHost(FindHostNode(kLocalAddress, 0), false);
}

// Returns the node of the server, inserting it if needed, and starts a refresh in both cases.
// TREE_NONE means address 0, a full list or a failed insertion.
TreeHandle CK7HostPorts::AddHost(std::uint32_t address, std::uint16_t port) {
  if (address == 0) return TREE_NONE;
  if (address == qToBigEndian<std::uint32_t>(0x7F000001u)) address = kLocalAddress;
  if (address == kLocalAddress) port = 0;
  TreeHandle host = FindHostNode(address, port);
  if (host == TREE_NONE) {
    // The limit applies to new hosts; one that is already listed is still refreshed when the list
    // is full.
    if (GetHostCount() >= kMaxHosts) return TREE_NONE;
    std::vector<std::uint8_t> rec(HostRecord::kSize, 0);
    PutU32(rec.data() + HostRecord::kServerOffset, address);
    PutU16(rec.data() + HostRecord::kServerPortOffset, port);
    const bool local = address == kLocalAddress;
    const QString label = local ? LoadK7String(kIdsPorts) : QStringLiteral("%1:%2").arg(DottedAddress(address)).arg(port);
    host = InsertNode(kHostNodeFlags, rec, m_data.Tree().GetRootItem(), label, local ? kImagePort : kImageServer,
                      TREE_FIRST);
    if (host == TREE_NONE) return host;
    SortChildren(host);
  }
  RefreshHost(host, false);
  return host;
}

TreeHandle CK7HostPorts::AddServer(std::uint32_t address, std::uint16_t port, bool ownServer) {
  if (!ownServer) return AddHost(address, port);
  const TreeHandle host = InsertLocalHost();
  RefreshHost(host, false);
  return host;
}

void CK7HostPorts::RefreshHost(TreeHandle host, bool markNew) {
  // A host whose request is still running is left alone, so repeated refreshes do not stack up
  // threads. The size check also turns away nodes that are not hosts.
  if (m_data.Tree().PayloadView(host).size() != HostRecord::kSize || m_hostBusy.count(host)) return;
  // The channels go first because their line keys come from the port records, and because the view
  // may take over the deletions that follow.
  ReleasePortChannels(host);
  DeleteChildItems(host);
  // State 2 is also the image of a host that failed; it stays until ServerComPortsNow sets state 0
  // on success.
  m_data.SetImage(host, m_data.View(host).image, 2);
  StartHostThread(host, false, markNew);
}

bool CK7HostPorts::RemoveHost(TreeHandle host) {
  const auto rec = m_data.Tree().PayloadView(host);
  if (host == TREE_NONE || rec.size() != HostRecord::kSize) return false;
  // Address, port and held byte are copied out now, since the record goes with the node and the
  // release needs them afterwards.
  const std::uint32_t address = HostAddress(rec);
  const std::uint16_t port = HostPort(rec);
  const bool held = rec[HostRecord::kHeldOffset] != 0;
  // A status request that still runs answers into nothing; it gives back a hold it took.
  m_hostBusy.erase(host);
  m_hostTick.erase(host);
  DeleteNode(host);
  if (held) ReleaseServerHold(address, port);
  return true;
}

void CK7HostPorts::ReleaseServerHold(std::uint32_t address, std::uint16_t port) {
  // Releasing waits for the server's answer: off the GUI thread; nothing comes back.
  RunOffGuiThread([address, port] {
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) client->DisconnectServer(address, port);
  });
}

// kCmdOffline itself takes all ports off, and kCmdOffline + n toggles COM n. False means that the
// node is no host or the command names no existing port.
bool CK7HostPorts::ToggleOffline(TreeHandle host, int command) {
  CTreeMgr& t = m_data.Tree();
  if (host == TREE_NONE || t.PayloadView(host).size() != HostRecord::kSize) return false;
  const std::uint32_t address = HostAddress(t.PayloadView(host));
  const std::uint16_t serverPort = HostPort(t.PayloadView(host));
  auto takeOff = [&](TreeHandle node, unsigned com) {
    StorePortSettings(com, address, serverPort, false, nullptr);
    // The record is fetched by handle here instead of being kept in a view, because deletions
    // happen between the calls.
    t.MutablePayload(host)[HostRecord::kPortStateOffset + com] &= std::uint8_t(~HostPortState::kShown);
    if (node != TREE_NONE) DeleteNode(node);
    StorePortSettings(com, address, serverPort, false, nullptr);
  };
  if (command == kCmdOffline) {
    // The ports are collected before the first one is deleted, since deleting while walking would
    // break the sibling chain.
    std::vector<std::pair<TreeHandle, unsigned>> ports;
    for (TreeHandle p = t.GetChildItem(host); p != TREE_NONE; p = t.GetNextSiblingItem(p)) {
      const auto rec = t.PayloadView(p);
      if ((t.GetItemFlags(p) & TreeFlag::kComPort) && rec.size() >= PortRecord::kSize)
        ports.push_back({p, CConstPortRecord(rec).Com()});
    }
    for (auto [node, com] : ports)
      if (com > 0 && com < 100) takeOff(node, com);
    auto rec = t.MutablePayload(host);
    // Clears the shown bit also for ports that had no node, so that OfflineState then finds none
    // shown.
    for (unsigned com = 1; com < 100; ++com)
      rec[HostRecord::kPortStateOffset + com] &= std::uint8_t(~HostPortState::kShown);
    return true;
  }
  // A command below kCmdOffline wraps to a huge unsigned number, which the range check turns away.
  const unsigned com = unsigned(command - kCmdOffline);
  if (com < 1 || com > 99) return false;
  const std::uint8_t state = t.PayloadView(host)[HostRecord::kPortStateOffset + com];
  if (!(state & HostPortState::kExists)) return false;
  if (!(state & HostPortState::kShown)) {
    UpdatePortNode(host, com, false);
    // UpdatePortNode sets this bit when it inserts a node; setting it here covers a node that was
    // already in the tree.
    t.MutablePayload(host)[HostRecord::kPortStateOffset + com] |= HostPortState::kShown;
    m_view->ExpandNode(host);
  } else {
    takeOff(FindPortNode(host, com), com);
  }
  return true;
}

// The two commands use the second value in opposite senses: for the whole host it is true when no
// port is shown, for a single COM when that port is shown. An empty result means that the command
// does not apply, as with a host that is not held.
CK7HostPorts::OfflineItem CK7HostPorts::OfflineState(TreeHandle host, int command) const {
  if (!IsHeld(host)) return {};
  const auto rec = m_data.Tree().PayloadView(host);
  auto state = [&rec](unsigned com) { return rec[HostRecord::kPortStateOffset + com]; };
  if (command == kCmdOffline) {
    bool shows = false;
    for (unsigned com = 1; com < 100; ++com) shows = shows || (state(com) & HostPortState::kShown);
    return {true, !shows};
  }
  const unsigned com = unsigned(command - kCmdOffline);
  if (com >= 100 || !(state(com) & HostPortState::kExists)) return {};
  return {true, (state(com) & HostPortState::kShown) != 0};
}

bool CK7HostPorts::HasLocalFerloPort() const {
  const TreeHandle host = FindHostNode(kLocalAddress, 0);
  const CTreeMgr& t = m_data.Tree();
  for (TreeHandle p = t.GetChildItem(host); host != TREE_NONE && p != TREE_NONE; p = t.GetNextSiblingItem(p)) {
    const auto rec = t.PayloadView(p);
    // The kind in the record is what OnPortInitResult last stored; a newly inserted port has zero
    // there until its first ping is answered.
    if (rec.size() >= PortRecord::kSize && CConstPortRecord(rec).Kind() == kProtoNetwork) return true;
  }
  return false;
}

// Accepts the port or a node below it. Besides answering, it flashes a status bar message when the
// port is logging, so it is not a silent query. The logging bit comes from the server's list and
// is as old as the last status answer.
bool CK7HostPorts::IsPortLogging(TreeHandle node) const {
  const TreeHandle port = m_data.FindAncestorWith(node, TreeFlag::kComPort);
  if (port == TREE_NONE) return false;
  const TreeHandle host = m_data.Tree().GetParentItem(port);
  const auto hrec = m_data.Tree().PayloadView(host);
  const auto prec = m_data.Tree().PayloadView(port);
  if (hrec.size() != HostRecord::kSize || prec.size() < PortRecord::kSize) return false;
  const unsigned com = CConstPortRecord(prec).Com();
  if (com >= 100 || !(hrec[HostRecord::kPortStateOffset + com] & HostPortState::kLogging)) return false;
  StatusBarErrorFlash(0, kIdsPortLogging, int(com));
  return true;
}

// ---- host status -------------------------------------------------------------------------------------

void CK7HostPorts::OnHostTimer() {
  // A poll drops and adds port nodes: while the tree is busy it waits for the next tick.
  if (m_ops.Busy()) {
    m_hostTimer.start(kHostTimerMs);
    return;
  }
  ReconnectClient();
  // Held hosts' port lists are asked again every few seconds; a new port shows up by itself.
  const CTreeMgr& t = m_data.Tree();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  for (TreeHandle h = t.GetChildItem(t.GetRootItem()); h != TREE_NONE; h = t.GetNextSiblingItem(h)) {
    if ((t.GetItemFlags(h) & ~TreeFlag::kBusy) != kHostNodeFlags || m_hostBusy.count(h)) continue;
    // A host without an entry gets 0 from the map, so it is due on the first pass. StartHostThread
    // and ServerComPortsNow both set the tick, which makes the interval run from the end of a
    // request.
    if (now - m_hostTick[h] < kHostPollMs) continue;
    // A held host is polled with its nodes left in place. One that is not held gets a full
    // refresh, which tries to connect again; that deletes its children but not the host, so the
    // walk can go on from it.
    if (IsHeld(h)) StartHostThread(h, true, false);
    else RefreshHost(h, false);
  }
  m_hostTimer.start(kHostTimerMs);
}

void CK7HostPorts::Close() {
  m_hostTimer.stop();
  // Renewing the token cuts requests under way off from this object; a status answer then goes to
  // the callback that gives back its hold.
  m_liveToken.Renew();
}

void CK7HostPorts::ReconnectClient() {
  std::shared_ptr<CK7ToolClient> client = GetGlobalClient();
  // The order of the tests matters: the flag is raised last, when an attempt really follows.
  // Raised earlier, it would stay set after an early return and block later attempts.
  if (!client || client->IsConnected() || m_reconnecting->exchange(true)) return;
  // Connecting waits for the server's answer: never on the GUI thread.
  RunOffGuiThread([client, running = m_reconnecting] {
    try {
      client->ConnectPipe();
    } catch (...) {
    }
    // Reached after a failed attempt too, because exceptions are swallowed above; otherwise one
    // failure would end all reconnecting.
    running->store(false);
  });
}

// Copies what the thread needs out of the tree, since the thread must not touch the record. The
// host counts as busy until ServerComPortsNow accepts the answer with this serial.
void CK7HostPorts::StartHostThread(TreeHandle host, bool poll, bool markNew) {
  const auto rec = m_data.Tree().PayloadView(host);
  HostStatus req;
  req.host = host;
  req.address = HostAddress(rec);
  req.port = HostPort(rec);
  req.poll = poll;
  req.markNew = markNew;
  const bool held = rec.size() > HostRecord::kHeldOffset && rec[HostRecord::kHeldOffset] != 0;
  // A host deleted while its thread runs, or refreshed again, leaves its answer unmatched.
  static qint64 serials = 0;
  req.serial = ++serials;
  m_hostBusy[host] = req.serial;
  m_hostTick[host] = QDateTime::currentMSecsSinceEpoch();
  // The questions wait for the server's answers: off the GUI thread, answered by value.
  RunOffGuiThread<HostStatus>(m_liveToken, [req, held] {
    HostStatus out = req;
    try {
      std::shared_ptr<CK7ToolClient> client = GetGlobalClient();
      if (client) {
        QByteArray holder;
        std::uint16_t port = out.port;
        // A host that is already held is not connected a second time. The call gets a copy of the
        // port, so the port in the answer remains the one the host is listed under.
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
          // A failure here leaves ok unchanged: the listening port serves the titles, and
          // TitlePort has other sources for it.
          if (client->GetServerInfo(QByteArrayLiteral("0.0.0.0"), 0, &self, 5000)) out.listenPort = self.port;
        }
        if (ok) ok = client->GetServerComPorts(out.address, out.port, out.coms.data());
        // A connection made in this request is given up when a later question fails. An existing
        // hold is left alone, since this request did not take it.
        if (!ok && !held) client->DisconnectServer(out.address, out.port);
        out.ok = ok;
        // Marks a hold that the receiver must either record in the host or give back.
        out.tookHold = ok && !held;
      }
    } catch (...) {
      // A call that fails still answers, so that its host is not stuck.
      out.ok = false;
    }
    return out;
  }, [this](HostStatus out) {
    // The port list changes the tree: it waits while a walk or a label edit goes on.
    m_view->RunWhenTreeFree([this, out] { ServerComPortsNow(out); });
  }, [](HostStatus out) {
    // The owner went (or closed) meanwhile: a hold taken for it is given back.
    if (!out.tookHold) return;
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) client->DisconnectServer(out.address, out.port);
  });
}

void CK7HostPorts::ServerComPortsNow(const HostStatus& status) {
  const auto busy = m_hostBusy.find(status.host);
  // The host must still be waiting for exactly this serial, and its node must still carry a host
  // record.
  const bool current = busy != m_hostBusy.end() && busy->second == status.serial &&
                       m_data.Tree().PayloadView(status.host).size() == HostRecord::kSize;
  if (!current) {
    // The host went (Disconnect) or asked again while this thread ran: a hold it took for
    // nobody is given back.
    if (status.tookHold) ReleaseServerHold(status.address, status.port);
    return;
  }
  m_hostBusy.erase(busy);
  m_hostTick[status.host] = QDateTime::currentMSecsSinceEpoch();
  auto rec = m_data.Tree().MutablePayload(status.host);
  const bool local = status.address == kLocalAddress;
  m_data.SetImage(status.host, m_data.View(status.host).image, status.ok ? 0 : 2);
  if (!status.ok) {
    // Not reached, refused or held by someone else: no ports, and the label says which.
    rec[HostRecord::kHeldOffset] = 0;
    ReleasePortChannels(status.host);
    DeleteChildItems(status.host);
    // A failed poll leaves the label as it is, and the local host keeps its fixed one.
    if (!local && !status.poll) {
      QString label = QStringLiteral("%1:%2").arg(DottedAddress(status.address)).arg(status.port);
      if (!status.holderName.isEmpty())
        label += QStringLiteral(" %1 %2").arg(LoadK7String(kIdsConnectedTo), QString::fromLocal8Bit(status.holderName));
      m_data.SetLabel(status.host, label);
      m_view->NodeChanged(status.host);
    }
    return;
  }
  // The held byte is still 0 on the first success after a failure or a new start, so polls of a
  // held host neither rewrite the label nor sort again.
  if (!rec[HostRecord::kHeldOffset] && !local && !status.serverName.isEmpty()) {
    std::memset(rec.data() + HostRecord::kNameOffset, 0, HostRecord::kNameSize);
    // One byte less than the field is copied, so the zero fill above leaves a terminator even
    // after a long name.
    std::memcpy(rec.data() + HostRecord::kNameOffset, status.serverName.constData(),
                std::min<qsizetype>(HostRecord::kNameSize - 1, status.serverName.size()));
    const QString name = QString::fromLocal8Bit(status.serverName);
    m_data.SetLabel(status.host, status.port == kDefaultServerPort
                                     ? QStringLiteral("%1 (%2)").arg(name, DottedAddress(status.address))
                                     : QStringLiteral("%1 (%2:%3)").arg(name, DottedAddress(status.address)).arg(status.port));
    m_view->NodeChanged(status.host);
    SortChildren(status.host);
    // The view of the record is taken again because the label change and the sort worked on the
    // tree in between.
    rec = m_data.Tree().MutablePayload(status.host);
  }
  rec[HostRecord::kHeldOffset] = 1;
  if (local && status.listenPort != 0) m_localServerPort = status.listenPort;
  const std::uint32_t address = HostAddress(rec);
  const std::uint16_t port = HostPort(rec);
  for (unsigned com = 1; com < 100; ++com) {
    std::uint8_t& st = m_data.Tree().MutablePayload(status.host)[HostRecord::kPortStateOffset + com];
    const std::uint8_t listed = status.coms[com];
    // Exists and logging follow the server, while the other bits, such as shown, survive. A listed
    // byte of 0x06 sets both; 0 clears both, yet a node already in the tree is not deleted here.
    st = std::uint8_t((st & ~(HostPortState::kExists | HostPortState::kLogging)) |
                      ((listed & kListPresent) ? HostPortState::kExists : 0) |
                      ((listed & kListLogging) ? HostPortState::kLogging : 0));
    if (!(listed & kListPresent)) continue;
    const int setting = PortSetting(MakePortKey(com, address, port), kPortSettingDefault);
    // An even setting such as 40 marks a port that was taken off; it stays hidden unless markNew
    // asks for it.
    if (!(setting & 1) && !status.markNew) continue;
    // Without this test a poll would rescan a working port every few seconds, dropping its channel
    // and device nodes.
    if (status.poll && FindPortNode(status.host, com) != TREE_NONE) continue;
    UpdatePortNode(status.host, com, status.markNew);
  }
  m_view->ExpandNode(status.host);
  m_view->PortsListed();
}

// ---- ports -----------------------------------------------------------------------------------------------

TreeHandle CK7HostPorts::UpdatePortNode(TreeHandle host, unsigned com, bool markNew) {
  TreeHandle node = FindPortNode(host, com);
  const auto hrec = m_data.Tree().PayloadView(host);
  const std::uint32_t address = HostAddress(hrec);
  const std::uint16_t port = HostPort(hrec);
  if (node == TREE_NONE) {
    std::vector<std::uint8_t> rec(PortRecord::kSize, 0);
    PutU32(rec.data() + PortRecord::kServerOffset, address);
    PutU16(rec.data() + PortRecord::kServerPortOffset, port);
    PutU16(rec.data() + PortRecord::kComOffset, std::uint16_t(com));
    // Port flags from the settings value: bits 2-3 are flags 0-1, bits 4-5 flags 3-4.
    const int v = PortSetting(MakePortKey(com, address, port), kPortSettingDefault);
    // For setting 41, (41 >> 2) & 3 is 2 and ((41 >> 4) & 3) << 3 is 0x10, which together give
    // flags 0x12.
    std::uint8_t flags = std::uint8_t(((v >> 2) & 0x03) | (((v >> 4) & 0x03) << 3));
    // Setting bit 3 is port flag 1, and flag 4 is kept only along with it: setting 33 ends with
    // flags 0.
    if (!(v & 0x08)) flags &= ~0x10;
    // Flags 3 and 4 exclude each other and flag 4 wins: setting 57 first gives 0x1A, then 0x12.
    if ((flags & 0x18) == 0x18) flags &= ~0x08;
    rec[PortRecord::kFlagsOffset] = flags;
    node = InsertNode(kPortNodeFlags, rec, host, QStringLiteral("COM%1").arg(com), kImagePort);
    if (node == TREE_NONE) return node;
    SortChildren(node);
    // The host record is fetched again after the insertion and the sort, which worked on the tree.
    auto hostRec = m_data.Tree().MutablePayload(host);
    if (hostRec.size() == HostRecord::kSize) hostRec[HostRecord::kPortStateOffset + com] |= HostPortState::kShown;
  }
  RescanPort(node, markNew);
  return node;
}

std::uint16_t CK7HostPorts::TitlePort(std::uint32_t address, std::uint16_t port) const {
  // The local host is listed with port 0, which would say nothing in a title; other hosts show the
  // port they are listed under.
  if (address != kLocalAddress || port != 0) return port;
  if (m_localServerPort != 0) return m_localServerPort;
  // Not answered yet: the port this PC's server takes from its settings at start.
  bool ok = false;
  const int configured =
      CIniFile(ServerSettingsPath()).ReadString(u"Network", u"Port").value_or(QString()).trimmed().toInt(&ok);
  // Text that is missing, not a number or out of range, such as 70000, falls back to 5551.
  return ok && configured > 0 && configured <= 0xFFFF ? std::uint16_t(configured) : kDefaultServerPort;
}

// Replaces the channel of the port that the node belongs to and drops all device nodes below it,
// including the node passed in if it is one of them. Returns -1 without a valid port, 0 when no
// channel could be made, and 1 when a ping is queued, waiting or refused.
int CK7HostPorts::RescanPort(TreeHandle node, bool) {
  const TreeHandle port = m_data.FindAncestorWith(node, TreeFlag::kComPort);
  if (port == TREE_NONE) return -1;
  auto rec = m_data.Tree().PayloadView(port);
  if (rec.size() < PortRecord::kSize) return -1;
  const std::uint32_t address = HostAddress(rec);
  const std::uint16_t serverPort = HostPort(rec);
  const unsigned com = CConstPortRecord(rec).Com();
  ReleasePortChannels(port);
  DeleteChildItems(port);
  std::unique_ptr<ComChannel> channel = CreateComChannel(address, serverPort, com, nullptr, TitlePort(address, serverPort));
  if (!channel) return 0;
  // The view gets the channel before a ping is queued, so whatever it attaches is in place for the
  // first result.
  m_view->ChannelCreated(channel.get());
  const QString line = MakePortKey(com, address, serverPort);
  // The kind found by the last successful ping or chosen in SetPortKind, or 0 if there is none
  // yet; it is handed on to the new ping.
  const int kind = PortSetting(line + QStringLiteral("K7Type"), 0);
  // Shown from now on, with the flags it has.
  StorePortSettings(com, address, serverPort, true, rec.data() + PortRecord::kFlagsOffset);
  m_data.SetImage(port, kImagePort, 3);  // a ping runs
  m_data.SetChannel(port, channel.get());
  if (m_retiringLines.count(line)) {
    // The line's previous channel still closes it: the ping starts once it has.
    m_waitingInits.emplace(line, WaitingInit{port, channel.get(), com, kind});
    m_portChannels[port] = std::move(channel);
    return 1;
  }
  const bool queued = channel->QueueInit(com, kind, true, port, 0);
  m_portChannels[port] = std::move(channel);
  // A refused ping sends no result, so it is reported as kind 0 here; otherwise the port would go
  // on showing a running ping. This waits until the channel is stored under its port.
  if (!queued) OnPortInitResult(port, 0);
  return 1;
}

void CK7HostPorts::OnPortInitResult(TreeHandle port, int kind) {
  auto rec = m_data.Tree().MutablePayload(port);
  // A result for a port that has gone finds no record and is dropped.
  if (rec.size() < PortRecord::kSize) return;
  CPortRecord(rec).SetKind(kind);
  const unsigned com = CConstPortRecord(rec).Com();
  if (kind == kProtoNone) {
    m_data.SetImage(port, kImagePort, 2);  // no answer
    K7AppLog().WriteLogMessage(LogType::Msg, kIdsInitFailed, int(com));
    return;
  }
  m_data.SetImage(port, kImagePort, 0);
  // Stored after a successful ping, so a port that is silent for once keeps the kind known from
  // before.
  if (CK7ToolApp* app = K7App())
    app->WriteProfileInt(QStringLiteral("Ports"), MakePortKey(com, HostAddress(rec), HostPort(rec)) + QStringLiteral("K7Type"), kind);
  K7AppLog().WriteLogMessage(LogType::Msg, kIdsInitialized, int(com));
  if (kind == kProtoBooster || kind == kProtoNetwork) {
    // The stations come from the port's address mask, and the scan confirms them.
    InsertNetworkStations(port, kind);
    return;
  }
  // One controller on the port: an empty node that the read fills.
  const TreeHandle device = m_data.InsertPortDevice(port, 0, kImageController, 2);
  if (device == TREE_NONE) return;
  // The node goes in marked incomplete, and the read is requested last, when the view already
  // knows and shows it.
  m_data.Tree().SetItemFlags(device, m_data.Tree().GetItemFlags(device) | TreeFlag::kIncomplete);
  m_view->NodeInserted(device);
  m_view->ExpandNode(port);
  m_data.RequestDeviceRead(device);
}

bool CK7HostPorts::SetPortKind(TreeHandle port, int kind) {
  const auto rec = m_data.Tree().PayloadView(port);
  CK7ToolApp* app = K7App();
  if (rec.size() != PortRecord::kSize || !app) return false;
  const CConstPortRecord fields(rec);
  // RescanPort reads the kind back from this setting, so it must be written first.
  app->WriteProfileInt(QStringLiteral("Ports"),
                       MakePortKey(fields.Com(), fields.Server(), fields.ServerPort()) + QStringLiteral("K7Type"), kind);
  RescanPort(port, false);
  return true;
}

void CK7HostPorts::InsertNetworkStations(TreeHandle port, int kind) {
  CTreeMgr& t = m_data.Tree();
  const auto rec = t.PayloadView(port);
  if (rec.size() < PortRecord::kSize) return;
  // Index = station x 2 + line: a '1' followed by 511 '0' by default; a K7 network takes its
  // mask from the settings, a Ferlo port the first eight addresses.
  QByteArray mask(512, '0');
  mask[0] = '1';
  if (kind == kProtoBooster) {
    const QString stored = K7App() ? K7App()->GetProfileString(QStringLiteral("K7Network"), ScanKey(rec), QString()) : QString();
    // The stored mask is cut or padded to exactly 512 characters: "0011" selects station 1 on both
    // lines and nothing else. No stored mask gives all zeros and ends in the message below.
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
    // The name field is 30 bytes padded with spaces; the seven characters of the name overwrite
    // its start.
    std::memset(block.data() + 15, ' ', 30);
    const QByteArray name = QStringLiteral("[%1,%2]").arg(i / 2, 3, 10, QLatin1Char('0')).arg(i & 1).toLatin1();
    std::memcpy(block.data() + 15, name.constData(), std::size_t(name.size()));
    const TreeHandle device = m_data.InsertPortDevice(port, 0, kImageStation, 0, block.data());
    if (device == TREE_NONE) continue;
    t.SetItemFlags(device, t.GetItemFlags(device) | TreeFlag::kIncomplete);
    m_view->NodeInserted(device);
  }
  m_view->ExpandNode(port);
  // Started after the loop, so the stations it is to confirm already have their nodes. The scan
  // gets the same mask that the nodes were made from.
  if (ComChannel* channel = m_data.ChannelOf(port)) channel->StartNetworkScan(1, QString::fromLatin1(mask), port);
}

// Works on ports of kind kProtoBooster. The flag in the record changes even without a channel, and
// true means that it was toggled, not that a scan runs.
bool CK7HostPorts::ToggleNetworkScan(TreeHandle port) {
  CPortRecord rec(m_data.Tree().MutablePayload(port));
  if (port == TREE_NONE || !rec.IsValid() || rec.Kind() != kProtoBooster) return false;
  ComChannel* channel = m_data.ChannelOf(port);
  if (rec.Has(PortFlag::kScanning)) {
    rec.SetFlag(PortFlag::kScanning, false);
    if (channel) channel->StopNetworkScan();
  } else {
    rec.SetFlag(PortFlag::kScanning, true);
    // Unlike the scan after a ping, this one covers all 512 positions and not just the stored
    // mask.
    if (channel) channel->StartNetworkScan(1, QString(512, QLatin1Char('1')), port);
  }
  return true;
}

// ---- channels -------------------------------------------------------------------------------------------

void CK7HostPorts::ReleasePortChannels(TreeHandle top) {
  const CTreeMgr& t = m_data.Tree();
  // Visits top and everything below it, so a port, a host or the root can be passed; TREE_NONE
  // does nothing.
  for (TreeHandle h = top; h != TREE_NONE; h = t.GetNextItem(h, top)) {
    auto it = m_portChannels.find(h);
    if (it != m_portChannels.end()) {
      m_data.SetChannel(h, nullptr);
      // The channel leaves the node and the map before it is retired, so CheckChannelWaits, and
      // whatever the view does in ChannelRetired, no longer find it as live.
      std::unique_ptr<ComChannel> channel = std::move(it->second);
      m_portChannels.erase(it);
      const auto rec = t.PayloadView(h);
      const QString line = rec.size() >= PortRecord::kSize
                               ? MakePortKey(CConstPortRecord(rec).Com(), HostAddress(rec), HostPort(rec))
                               : QString();
      RetireChannel(std::move(channel), line);
    }
    // A top without children ends the walk here, before GetNextItem is asked for a successor
    // outside the subtree.
    if (h == top && t.GetChildItem(top) == TREE_NONE) break;
  }
}

void CK7HostPorts::RetireChannel(std::unique_ptr<ComChannel> channel, const QString& portKey) {
  // Results it still sends go nowhere (those already posted find their nodes gone or are
  // matched by id); what waits for it continues (CheckChannelWaits finds it gone).
  m_view->ChannelRetired(channel.get());
  QObject::disconnect(channel.get(), nullptr, this, nullptr);
  // Its worker ends within one transfer, which may take seconds on a port that does not
  // answer: the shutdown joins it off the GUI thread, and the channel goes there, so it
  // leaves the GUI thread's event handling first.
  channel->moveToThread(nullptr);
  // A count instead of a flag, because a second channel of the same line can be retired while the
  // first is still closing.
  if (!portKey.isEmpty()) ++m_retiringLines[portKey];
  RunOffGuiThread<bool>(
      m_liveToken,
      [channel = std::shared_ptr<ComChannel>(std::move(channel))] {
        channel->Shutdown();
        return true;
      },
      [this, portKey](bool) { OnChannelRetired(portKey); });
  // A wait may have been for this channel. The check comes through the timer, so it runs after the
  // current release or deletion and not in the middle of it.
  if (!m_channelWaits.empty()) m_channelTimer.start(0);
}

void CK7HostPorts::OnChannelRetired(const QString& portKey) {
  const auto retiring = m_retiringLines.find(portKey);
  // With two channels closing on one line, the first brings the count to 1 and returns; the second
  // brings it to 0 and lets the waiting pings start.
  if (retiring == m_retiringLines.end() || --retiring->second > 0) return;
  m_retiringLines.erase(retiring);
  // The line is closed: the channels that waited for it ping it now, unless their port went
  // or got another channel meanwhile.
  std::vector<WaitingInit> waiting;
  const auto [from, to] = m_waitingInits.equal_range(portKey);
  // The entries are copied out and erased first, because a failed ping is handled inside the loop
  // below and may reach code that changes the map.
  for (auto it = from; it != to; ++it) waiting.push_back(it->second);
  m_waitingInits.erase(from, to);
  for (const WaitingInit& w : waiting) {
    const auto it = m_portChannels.find(w.port);
    // If a port was rescanned twice while its line was closing, there are two entries for it; the
    // first names a channel that has been replaced and is skipped, so the port is pinged once.
    if (it == m_portChannels.end() || it->second.get() != w.channel || !m_data.Tree().IsValid(w.port)) continue;
    if (!it->second->QueueInit(w.com, w.kind, true, w.port, 0)) OnPortInitResult(w.port, 0);
  }
}

void CK7HostPorts::CancelAllChannelWork() {
  for (auto& [node, channel] : m_portChannels) channel->CancelAllTasks();
}

// Runs the continuation once the channel, or with a null channel all channels, is idle. That can
// happen before this call returns, so the caller must not count on a delay. Continuations run in
// the order they were queued.
void CK7HostPorts::WhenChannelIdle(ComChannel* channel, std::function<void()> then) {
  if (!then) return;
  // The stand-by delay counts from the first wait of a queue; later ones that join do not restart
  // it.
  if (m_channelWaits.empty()) m_channelWaitStart = QDateTime::currentMSecsSinceEpoch();
  m_channelWaits.push_back({channel, std::move(then)});
  // The tree stays as the continuation expects it: results, polls and deletions that come
  // meanwhile wait for the hold's end.
  if (!m_channelHold) m_channelHold.emplace(m_ops);
  CheckChannelWaits();
}

void CK7HostPorts::CheckChannelWaits() {
  // A channel that went meanwhile (its port was deleted) has nothing left to wait for.
  auto live = [this](ComChannel* c) {
    // Compares pointers without using them, since the channel that was waited for may already be
    // gone.
    return std::any_of(m_portChannels.begin(), m_portChannels.end(), [c](const auto& e) { return e.second.get() == c; });
  };
  while (!m_channelWaits.empty()) {
    ComChannel* channel = m_channelWaits.front().channel;
    // Asking cancels the background work (surveillance, scan, measuring) each time.
    const bool busy = channel ? live(channel) && channel->CancelBackgroundTasks() : AnyComChannelBusy();
    if (busy) {
      // With checks 55 ms apart, stand-by appears at about the nineteenth (19 x 55 = 1045), so
      // short waits show nothing.
      if (!m_standBy && QDateTime::currentMSecsSinceEpoch() - m_channelWaitStart >= kStandByAfterMs) {
        m_standBy = true;
        m_view->ShowStandBy(true);
      }
      m_channelTimer.start(kChannelCheckMs);
      // A busy front entry holds back those behind it, even if their channels are idle; this keeps
      // the order.
      return;
    }
    // Taken out of the queue before it runs, because the continuation may call WhenChannelIdle,
    // which adds to the queue and enters this function again.
    std::function<void()> then = std::move(m_channelWaits.front().then);
    m_channelWaits.pop_front();
    then();
  }
  if (m_standBy) {
    m_standBy = false;
    m_view->ShowStandBy(false);
  }
  // What waited for the tree runs now (deletions) or from the event loop (results).
  m_channelHold.reset();
}
