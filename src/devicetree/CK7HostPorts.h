#pragma once
// The hosts and ports of the device tree: this PC's server and the other servers the user
// added, each with one node per COM port its server reports, and the channel of every shown
// port. Owns the host and port records' life (insertion, status polling, refresh, offline
// mode), the ports' settings values ("Ports" section), the channels (creation, retirement,
// waits for an idle channel) and the stations of K7 network ports. Talks to the window that
// shows the tree only through IHostPortsView. GUI thread only; what comes from the server or a
// retiring channel arrives as a queued call that finds out by itself whether its node is gone.
#include "core/K7OffGuiCall.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/HostPortRecords.h"
#include "devicetree/TreeOps.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

class ComChannel;

// What the hosts and ports need from the window that shows the tree. Every method has a
// harmless default, so a test answers only what it looks at.
class IHostPortsView {
 public:
  virtual ~IHostPortsView() = default;
  // The tree view follows the store: a new node (with its subtree), a node whose label or
  // image changed, a parent whose children were sorted again, a branch to open.
  virtual void NodeInserted(TreeHandle /*node*/) {}
  virtual void NodeChanged(TreeHandle /*node*/) {}
  virtual void ChildrenReordered(TreeHandle /*parent*/) {}
  virtual void ExpandNode(TreeHandle /*node*/) {}
  // Deletes the node with its subtree through the window, which releases the channels below
  // it (ReleasePortChannels) first; false leaves the deletion to the records.
  virtual bool DeleteNode(TreeHandle /*node*/) { return false; }
  // A host's port list came in: a folder view shows it again soon.
  virtual void PortsListed() {}
  // Runs `work` now or, while the tree is busy, once it is free, in the order of arrival.
  virtual void RunWhenTreeFree(std::function<void()> work) { work(); }
  // A port's new channel: the window takes its results. A retired channel's results stop
  // reaching the window at once.
  virtual void ChannelCreated(ComChannel* /*channel*/) {}
  virtual void ChannelRetired(ComChannel* /*channel*/) {}
  // "Please stand by..." while continuations wait for a busy channel longer than a second.
  virtual void ShowStandBy(bool /*on*/) {}
};

class CK7HostPorts : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxHosts = 200;
  static constexpr int kHostTimerMs = 2000;  // reconnect and poll tick
  static constexpr int kHostPollMs = 4000;   // a held host's port list is asked again after this
  static constexpr std::uint32_t kLocalAddress = 0xFFFFFFFFu;  // this PC's host (port 0)

  CK7HostPorts(CK7DeviceTree& data, CTreeOps& ops, IHostPortsView* view);
  // Every channel is retired; answers still under way go nowhere.
  ~CK7HostPorts() override;

  // ---- settings keys ----
  // "COM%i" for this PC's ports, "COM%i@%s:%d" for another server's.
  static QString MakePortKey(unsigned com, std::uint32_t address, std::uint16_t port);
  // The port's settings value: shown with its flags, or removed (40).
  static void StorePortSettings(unsigned com, std::uint32_t address, std::uint16_t port, bool shown,
                                const std::uint8_t* flags);
  // The "K7Network" key of the port record's station mask.
  static QString ScanKey(std::span<const std::uint8_t> portRecord);

  // ---- hosts ----
  // This PC's host (address 0xFFFFFFFF, port 0) first under the root; its ports come later.
  TreeHandle InsertLocalHost();
  // The servers of the settings ("HOST0".. up to an empty one) after this PC's, then this
  // PC's host asks for its ports.
  void LoadHosts(bool local);
  // Adds a host (127.0.0.1 is this PC) or refreshes the one that is listed; the host node.
  TreeHandle AddHost(std::uint32_t address, std::uint16_t port);
  // A server chosen to connect: `ownServer` lists this PC's ports again as this PC's host.
  TreeHandle AddServer(std::uint32_t address, std::uint16_t port, bool ownServer);
  // Drops the host's ports and asks its server again for its COM ports (on a thread).
  void RefreshHost(TreeHandle host, bool markNew);
  // The host goes with its ports; a server hold is given back. False when `host` is none.
  bool RemoveHost(TreeHandle host);
  // kCmdOffline: every port of the host is taken off the tree; kCmdOffline + c: COM c is
  // shown or taken off. False when nothing changed.
  bool ToggleOffline(TreeHandle host, int command);
  // The offline items of a host: enabled while the host is held (a COM item only for a port
  // its server has); kCmdOffline is ticked while the host shows no port, a COM item while its
  // port shows.
  struct OfflineItem {
    bool enabled = false;
    bool checked = false;
  };
  OfflineItem OfflineState(TreeHandle host, int command) const;
  TreeHandle FindHostNode(std::uint32_t address, std::uint16_t port) const;
  TreeHandle FindPortNode(TreeHandle host, unsigned com) const;
  // The host node at or above `node`, TREE_NONE when none.
  TreeHandle GetHostNode(TreeHandle node) const;
  int GetHostCount() const;
  // True while this program holds the host's server (its port list was answered).
  bool IsHeld(TreeHandle host) const;
  // True while the host's status thread runs.
  bool HostRefreshRunning(TreeHandle host) const { return m_hostBusy.count(host) != 0; }
  bool HasLocalFerloPort() const;
  // True (and 62096 flashed) when the server logs on the port above `node`.
  bool IsPortLogging(TreeHandle node) const;

  // ---- ports ----
  // Makes sure the port node exists and initialises it again; the port node.
  TreeHandle UpdatePortNode(TreeHandle host, unsigned com, bool markNew);
  // Initialises the port of `node` again with a new channel; -1 when the node is below no
  // port, 0 when no channel could be made.
  int RescanPort(TreeHandle node, bool markNew);
  // The port's kind is known (0: the port did not open): a one-controller port gets its
  // controller read, a network its stations.
  void OnPortInitResult(TreeHandle port, int kind);
  // The port's protocol kind chosen by hand: kept as its "K7Type" setting, and the port is
  // initialised again with it. False when `port` is no port.
  bool SetPortKind(TreeHandle port, int kind);
  // Puts the stations of a K7 network (kind 3) or Ferlo port (kind 4) from its address mask
  // below the port and starts the channel's scan over them.
  void InsertNetworkStations(TreeHandle port, int kind);
  // Starts or stops the scan of every station address of a K7 network port; false when the
  // port is none or no K7 network.
  bool ToggleNetworkScan(TreeHandle port);

  // ---- channels ----
  // The channels of `top` and every port below it are retired (their nodes keep no channel).
  void ReleasePortChannels(TreeHandle top);
  // Every channel drops its queued tasks and stops the running one at its next block.
  void CancelAllChannelWork();
  // Cancels the background work of `channel` (null: every channel) and runs `then` once it
  // has no queued work: at once when it is idle, else from a timer, the tree held busy
  // meanwhile. Nothing waits.
  void WhenChannelIdle(ComChannel* channel, std::function<void()> then);

  // ---- polling ----
  void StartPolling() { m_hostTimer.start(kHostTimerMs); }
  void StopPolling() { m_hostTimer.stop(); }
  // Polling ends and answers still under way are dropped (the window closes).
  void Close();

 private:
  struct HostStatus;
  struct WaitingInit {
    TreeHandle port = TREE_NONE;
    const ComChannel* channel = nullptr;  // the port's channel when the init was asked for
    unsigned com = 0;
    int kind = 0;
  };
  struct ChannelWait {
    ComChannel* channel;  // null: every channel
    std::function<void()> then;
  };

  TreeHandle InsertNode(std::uint32_t flags, std::span<const std::uint8_t> payload, TreeHandle parent,
                        const QString& label, int image, TreeHandle insertAfter = TREE_LAST);
  void SortChildren(TreeHandle node);
  void DeleteNode(TreeHandle node);
  void DeleteChildItems(TreeHandle node);
  void OnHostTimer();
  // Connects the process's client to the local server again, on a thread, when it lost it.
  void ReconnectClient();
  void StartHostThread(TreeHandle host, bool poll, bool markNew);
  void ServerComPortsNow(const HostStatus& status);
  void ReleaseServerHold(std::uint32_t address, std::uint16_t port);
  // The server port a channel of (address, port) shows in its title: this PC's server, reached
  // with port 0, by the TCP port it listens on.
  std::uint16_t TitlePort(std::uint32_t address, std::uint16_t port) const;
  // The channel's results stop reaching the tree at once; it is shut down (its worker
  // joined, its COM port closed at the server) and freed off the GUI thread. `portKey`
  // (MakePortKey) names the line it used: a new channel on it waits for that close.
  void RetireChannel(std::unique_ptr<ComChannel> channel, const QString& portKey);
  void OnChannelRetired(const QString& portKey);
  void CheckChannelWaits();

  CK7DeviceTree& m_data;
  CTreeOps& m_ops;
  IHostPortsView* m_view;
  IHostPortsView m_defaultView;
  QTimer m_hostTimer;  // reconnects to the server, polls the hosts
  std::map<TreeHandle, std::unique_ptr<ComChannel>> m_portChannels;  // by port node
  // Lines (MakePortKey) whose retired channels are still shutting down -> how many. The
  // server has one port per COM line: a close still on its way would close the port that a
  // new channel opened, so the new channel's initialisation waits for it.
  std::map<QString, int> m_retiringLines;
  std::multimap<QString, WaitingInit> m_waitingInits;  // by line
  std::map<TreeHandle, qint64> m_hostBusy;  // host node -> serial of its running status thread
  std::map<TreeHandle, qint64> m_hostTick;  // host node -> last status request or answer
  std::uint16_t m_localServerPort = 0;      // the TCP port this PC's server answered, 0 not yet
  // Set while a thread reconnects the process's client to the local server.
  std::shared_ptr<std::atomic<bool>> m_reconnecting = std::make_shared<std::atomic<bool>>(false);
  // Continuations that wait for a channel to become idle (WhenChannelIdle), in order.
  std::deque<ChannelWait> m_channelWaits;
  std::optional<TreeBusyGuard> m_channelHold;  // held while continuations wait
  QTimer m_channelTimer;
  qint64 m_channelWaitStart = 0;
  bool m_standBy = false;
  // Answers of calls off the GUI thread (host status, channel shutdowns) reach this object
  // only while this lives.
  CLiveToken m_liveToken;
};
