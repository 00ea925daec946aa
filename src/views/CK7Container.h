#pragma once
// The main window's central pane: the device tree on the left, one item view on the right (the
// folder view, the part/device editor or the application log), a splitter gap between them
// that the user drags. It owns the device tree's data (CK7DeviceTree), its hosts and ports
// (CK7HostPorts, whose view it is) and its item model, answers every request of the tree
// control and the folder view, and saves everything when the main window closes. GUI thread only; what comes from workers arrives as queued calls.
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/CK7HostPorts.h"
#include "devicetree/HostPortRecords.h"
#include "devicetree/TreeOps.h"
#include "core/K7CommandIds.h"
#include "core/K7OffGuiCall.h"
#include "devicecomm/ComProtocolKind.h"
#include "views/CK7TreeCtrl.h"
#include "views/IK7MainPane.h"
#include "views/ISchweissViewHost.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

class CDeviceTreeModel;
class ComChannel;
class CTreeOps;
class CTreeClipboard;
class ContainerOpsHost;
struct ComTask;
class CFolderView;
class CSchweissView;
class CWatchWnd;
class CAlarmWnd;
class CMeasureWnd;
class CWaitDlg;
class QMenu;

// The protocol kinds a port's context menu offers, by command, in menu order.
inline constexpr std::pair<int, int> kPortKindCommands[] = {
    {kCmdPortK7AmpFast, kProtoK7AmpFast}, {kCmdPortK7Amp, kProtoK7Amp},         {kCmdPortBooster, kProtoBooster},
    {kCmdPortNetwork, kProtoNetwork},     {kCmdPortRududori2, kProtoRududori2}, {kCmdPortAdapter, kProtoAdapter}};

class CK7Container : public QWidget,
                     public IK7MainPane,
                     public IDeviceTreeHost,
                     public IHostPortsView,
                     public ITreeCtrlHost,
                     public ISchweissViewHost {
  Q_OBJECT

 public:
  // Gap between tree and view (the splitter bar), and the narrowest either side may get.
  static constexpr int kGap = 4;
  static constexpr int kMinPane = kGap + 2 * 2 + 100;
  static constexpr int kDefaultSplitter = 250;
  static constexpr int kFolderRefreshMs = 500;

  enum class ViewKind { None, Folder, Editor, Log, Watch, Measure, Alarm };

  // `load` false builds only the fixed top nodes (tests that fill the tree themselves).
  explicit CK7Container(QWidget* parent = nullptr, DeviceTreePaths paths = DeviceTreePaths::Default(),
                        bool load = true);
  ~CK7Container() override;

  CK7DeviceTree& Data() { return *m_data; }
  CDeviceTreeModel* Model() const { return m_model; }
  CK7TreeCtrl* Tree() const { return m_tree; }
  QWidget* ItemView() const { return m_view; }
  ViewKind CurrentViewKind() const { return m_viewKind; }
  CFolderView* FolderView() const;
  CSchweissView* EditorView() const;
  TreeHandle ShownNode() const { return m_shown; }
  int SplitterPos() const { return m_splitter; }
  // Moves the splitter to tree width `x` (clamped) and lays out again.
  void SetSplitterPos(int x);
  // Tree width `x` clamped to what a client of `width` pixels allows.
  static int ClampSplitter(int x, int width);

  // ---- views ----
  bool ShowFolderView();
  bool ShowItemEditor(TreeHandle node, std::uint32_t flags);
  bool ShowMaterialView(TreeHandle node, std::uint32_t flags);
  bool ShowLogView(TreeHandle node, std::uint32_t flags);
  // The measurement window (child form) with the seams of a "Measuring values" item; the
  // folder view when the item holds no seams.
  bool ShowMeasureView(TreeHandle node);
  CMeasureWnd* MeasureView() const;
  // Apply with the measurement window shown: the seams of the online controller move to its
  // twin in the K7 pool (the focused window's seam alone, else all of them).
  bool ApplyMeasures();
  bool CanApplyMeasures() const;
  // Takes the editor's record back into the shown node (through CTreeOps, so a changed part
  // or controller is stamped, marked and, on a port, written); true when it changed.
  bool StoreEditedItem(bool recordUndo = true);
  // The editor asks to store its data: a shown controller takes the editor's device block and
  // is shown again; a shown part, once the user agrees, replaces its counterpart in the other
  // branch (pool or port). False when nothing was stored there.
  bool CopyToCounterpart();
  // The editor's undo history goes back to the item it showed (the view is about to show
  // another item or go); ShowItemEditor and ShowMaterialView hand an item's history to it.
  void ParkEditorUndo();
  // Puts the source's content in the place of the target (CTreeOps::ReplaceItem), then shows
  // the result; false in read-only mode (flashed) or when nothing was replaced.
  bool ReplaceItem(TreeHandle target, TreeHandle source, bool autoName, bool deleteSource, bool withUndo);

  // ---- tree services ----
  TreeHandle InsertNode(std::uint32_t flags, std::span<const std::uint8_t> payload, TreeHandle parent,
                        const QString& label, int image, TreeHandle insertAfter = TREE_LAST);
  TreeHandle InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize> image, TreeHandle parent,
                               std::uint32_t kind, std::uint32_t deviceFlags, std::uint32_t partFlags);
  TreeHandle InsertFolder(TreeHandle parent, const QString& name);
  // Deletes the node with its subtree; while the tree is busy (a walk, a label edit) the
  // deletion waits for its end.
  bool DeleteItem(TreeHandle node);
  bool DeleteChildItems(TreeHandle node);
  std::uint32_t ChangeItemFlags(TreeHandle node, std::uint32_t set, std::uint32_t clear, bool quiet = false);
  void SortChildren(TreeHandle node);
  // Waits for an idle channel (CK7HostPorts::WhenChannelIdle).
  void WhenChannelIdle(ComChannel* channel, std::function<void()> then) override;

  // After a copy, paste, drop or received controller: when a sibling has the node's name the
  // user chooses. 1 unique (or kept), 2 rename chosen (the caller starts a label edit), 0 the
  // new node was dropped (cancel) or took the sibling's place (replace).
  int ResolveDuplicateName(TreeHandle node);
  // The controller and its parts as one image, after the editor gave its data back; false
  // when the controller or one of its parts is incomplete.
  bool BuildDeviceImage(TreeHandle device, std::span<std::uint8_t, DeviceImage::kSize> image);

  // Runs `work` now, or once the tree is free (no walk, deletion or label edit going on),
  // from the event loop and in the order of arrival.
  void RunWhenTreeFree(std::function<void()> work) override;
  bool TreeBusy() const;

  // ---- hosts and ports: records, channels and polling live in CK7HostPorts ----
  CK7HostPorts& Hosts() { return *m_hosts; }
  static constexpr std::size_t kHostRecordSize = HostRecord::kSize;
  static constexpr std::size_t kPortRecordSize = PortRecord::kSize;
  bool HasLocalFerloPort() const override { return m_hosts->HasLocalFerloPort(); }
  bool IsPortLogging(TreeHandle node) override { return m_hosts->IsPortLogging(node); }
  // A finished task of a port's channel.
  void OnTaskDone(const ComTask& task);
  // Progress reports and early headers of the channel's reads reach the container.
  void ConnectChannelProgress(ComChannel* channel);
  // Cancel of the progress box: the read it shows stops at its next block.
  void CancelShownRead();
  // The progress box of long reads (null until the first one).
  QWidget* ProgressBox() const { return m_progressBox; }
  // A measured seam (Pro2SeamBlock) for the measurement node `node`; false when dropped.
  bool OnMeasuredSeam(TreeHandle node, const QByteArray& seam);
  // A network-scan result of a port's channel (`state`: kScanIdentified, kScanNotFound or
  // kScanOver) with the 279-byte scan job; false when the job is dropped.
  bool OnScanResult(int state, const QByteArray& job);
  // The device list of a finished alarm read: at most 64 entries are taken, whatever the
  // count in the block says.
  static constexpr std::uint32_t kMaxAlarmEntries = 64;

  // ---- alarm lists (ContainerAlarms.cpp) ----
  // The alarm window with the alarms of an alarm item.
  bool ShowAlarmView(TreeHandle node);
  CAlarmWnd* AlarmView() const;
  // -1 when the item view is not the alarm list, else the number of its selected rows (with
  // the rows' indices in `rows` when given).
  int GetSelectedAlarms(std::vector<std::uint32_t>* rows = nullptr) const;
  // How many entries a delete on the alarm item concerns: the open list's selection, or the
  // entries of the item's list.
  int AlarmEntryCount(TreeHandle node) const;
  // Deletes the selected alarms of the shown list (all of them without a selection).
  void DeleteAlarmEntries(TreeHandle node);
  // ---- live-data commands of a port (ContainerMeasuring.cpp) ----
  void OnContinuousMeasuring();
  void OnSurveillance();
  void OnSurveillanceConfig();
  // 34881 detailed logging, 34890 read at the end of a seam, 34891 read on alarm.
  void OnPortOption(int command);
  // ---- surveillance (ContainerWatch.cpp) ----
  // A surveillance report of a port's channel: its events go into the surveillance log; false
  // when the record is refused (shorter than its counts say, station out of range).
  bool OnWatchEvents(const ComTask& task);
  // The surveillance list as item view for `node` (the surveillance-log item).
  bool ShowSurveillanceLog(TreeHandle node);
  CWatchWnd* WatchView() const;
  // Switches the surveillance of the port above `node`: false when there is no port or
  // channel, or when no station is selected for surveillance (then the status bar says so).
  bool StartSurveillance(TreeHandle node);
  bool StopSurveillance(TreeHandle node);
  // The surveillance item's list: how many entries a delete concerns, and the delete.
  int SurveillanceEntryCount(TreeHandle node);
  void DeleteSurveillanceEntries(TreeHandle node);
  // ---- host and port commands (ContainerHostCommands.cpp) ----
  // Connect (needs the right to connect to servers): a server chosen in the selection dialog
  // becomes a host. Disconnect: the host above the selection goes with its ports.
  void OnConnect();
  void OnDisconnect();
  void AddServer();
  // 34900: every port of the selection's host is taken off the tree; 34900 + c: COM c of the
  // host is shown or taken off.
  void OnOfflineMode(int id);
  void OnNetConfig();
  void OnNetworkScan();
  void OnDeleteAlarmsToggle();
  bool AskYesNo(unsigned stringId) override;
  // ---- requests the container posts itself, the bottom panel (ContainerRequests.cpp) ----
  // Each runs once the current event is done (and after a tree walk in progress); one for a
  // node that is gone by then, or of a container that is gone, does nothing.
  void PostWhenTreeFree(std::function<void()> work);
  // The node's data changed: its change marks and overlays.
  void PostChangeMarks(TreeHandle node);
  // Data made by the old-generation software came in. Warnings that come while one waits or
  // is shown are one warning.
  void PostOldSoftwareWarning();
  // The new firmware runs once the controller restarts.
  void PostFirmwareRestartNote();
  // Whether a part present in one of the first four groups of the image carries a record
  // without the current generation's mark (bit 7 of byte 175).
  static bool HasOldSoftwareParts(std::span<const std::uint8_t, DeviceImage::kSize> image);
  // A material or gas dropped on a part goes into the part (the editor's when it shows the
  // part); false when refused.
  bool ApplyByDrop(TreeHandle source, TreeHandle target);
  // After a dropped copy: the log, the name check (a copy into its own folder is renamed), the
  // change marks and the selection.
  void FinishDroppedCopy(TreeHandle fresh, const QString& sourcePath, bool sameFolder);
  // The end of a Ferlo data-file transfer (task 0x800B), whatever its result.
  void OnFerloDataFileSent(const ComTask& task);
  // Command 1608: adds or removes the empty panel below the item view.
  static constexpr int kBottomPanelHeight = 150;
  void OnToggleBottomPanel();
  QWidget* BottomPanel() const { return m_bottomPanel; }

  // ---- IK7MainPane ----
  QWidget* PaneWidget() override { return this; }
  bool ReadyToClose(std::function<void()> resume) override;
  void ClosePane() override;
  void ReshowSelection() override;

  // ---- ITreeCtrlHost ----
  void OnNodeSelected(TreeHandle node) override;
  int LabelEditLength(TreeHandle node) override;
  QString LabelEditText(TreeHandle node) override;
  bool AcceptLabel(TreeHandle node, const QString& text, int mode) override;
  bool RefuseDrag(TreeHandle node) override;
  int DropAction(TreeHandle source, TreeHandle target, bool ctrl) override;
  void Drop(TreeHandle source, TreeHandle target, bool ctrl) override;
  void DropFile(const QString& path) override;
  void ShowContextMenu(QPoint globalPos) override;
  void DeleteSelection() override;
  void OpenNode(TreeHandle node) override;
  void GoUp(TreeHandle node) override;

  // ---- IDeviceTreeHost ----
  bool GetEditorRecord(TreeHandle node, std::array<std::uint8_t, 256>* record) override;
  void WriteLog(LogType type, const QString& text) override;
  TreeHandle SelectedItem() override;
  int SplitterPosition() override { return m_splitter; }
  void ItemImageChanged(TreeHandle node) override;
  void ItemReplaced(TreeHandle old, TreeHandle fresh) override;

  // ---- IHostPortsView ----
  void NodeInserted(TreeHandle node) override;
  void NodeChanged(TreeHandle node) override;
  void ChildrenReordered(TreeHandle parent) override;
  void ExpandNode(TreeHandle node) override;
  bool DeleteNode(TreeHandle node) override;
  void PortsListed() override;
  void ChannelCreated(ComChannel* channel) override;
  void ChannelRetired(ComChannel* channel) override;
  void ShowStandBy(bool on) override;

  // ---- ISchweissViewHost ----
  bool RenameSelectedItem(const QString& name) override;
  std::optional<std::vector<GasRecord>> GasList() override;
  bool StoreRecord(const PartRecord& record) override;
  bool IsNameUnique(const QString& name) override;

  QMenu* ContextMenu() const { return m_menu; }

  // ---- item editing (ContainerItemEditing.cpp) ----
  // Opens label editing on the node's item (focused, visible, selected) and returns at once;
  // when the editor is gone the item is selected again and `then` runs. While the edit is
  // open the tree is busy: task results, host polls and deletions wait for its end. False
  // (and `then` runs now) when no edit could be opened or one is open already.
  bool EditLabelModal(TreeHandle node, std::function<void()> then = {});
  bool IsLabelEditOpen() const { return m_labelHold.has_value(); }
  // When the node's name is not unique in its scope and no label edit is open, opens one on
  // it; true when the name is unique.
  bool EnsureUniqueName(TreeHandle node, std::function<void()> then = {});
  // Posts the rename request of a new node (a copy, paste or read that may bear a taken
  // name): EnsureUniqueName, then RefreshItemView.
  void PostRenameRequest(TreeHandle node);
  // The editor's comparison copy becomes the shown node's counterpart (none: dropped).
  void RefreshItemView();
  // Item editing, writes to ports and the clipboard of tree items (ContainerTreeOps.cpp).
  CTreeOps& Ops() { return *m_ops; }
  CTreeClipboard& Clipboard() { return *m_clip; }

 Q_SIGNALS:
  // A request the tree sent that this container leaves to another part of the program.
  void FileDropped(const QString& path);
  void SelectionShown(TreeHandle node);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;

 private:
  void BuildTreeTop(bool load);
  void RegisterCommands();
  void Layout();
  // Replaces the item view by one of `kind` unless it is one already; false when none.
  bool EnsureView(ViewKind kind);
  void RegisterHostCommands();
  void RegisterMeasuringCommands();
  bool IsReadOnlyRefused();
  void CmdDelete();
  void CmdNewFolder();
  void CmdReceive();
  void RegisterTreeOpsCommands();
  bool ReplaceByDrop(TreeHandle source, TreeHandle target);
  friend class ContainerOpsHost;

  std::unique_ptr<CK7DeviceTree> m_data;
  CDeviceTreeModel* m_model = nullptr;
  CK7TreeCtrl* m_tree = nullptr;
  QPointer<QWidget> m_view;
  ViewKind m_viewKind = ViewKind::None;
  QMenu* m_menu = nullptr;
  TreeHandle m_shown = TREE_NONE;
  int m_splitter = -1;
  int m_dragX = 0;  // pointer x less the tree width while the gap is dragged
  bool m_dragging = false;
  bool m_closed = false;
  QTimer m_folderTimer;   // refreshes the folder view after renames and copies
  std::unique_ptr<ContainerOpsHost> m_opsHost;
  std::unique_ptr<CTreeOps> m_ops;
  std::unique_ptr<CTreeClipboard> m_clip;
  std::unique_ptr<CK7HostPorts> m_hosts;  // after m_ops: its channel hold ends first

  // Item editing (ContainerItemEditing.cpp). Declared after m_ops: the hold ends first.
  void RegisterItemEditingCommands();
  // Undo (redo) of the item the part editor shows, stored into the item (and its controller).
  void StepEditorHistory(bool redo);
  void OnLabelEditStarted(TreeHandle node);
  void OnLabelEditFinished(TreeHandle node);
  // True when `work` was queued because the tree is busy (or earlier arrivals still wait).
  bool DeferWhileTreeBusy(std::function<void()> work);
  bool DeleteItemNow(TreeHandle node);
  void TaskDoneNow(const ComTask& task);
  // A failed read or write: an Activity Protocol entry and the status bar's error pane.
  void ReportTaskFailure(const ComTask& task, TreeHandle node);
  // A whole-controller write refused before its first block: logged, the refused part shown,
  // the controller read again, and the reason in a message box.
  void DeviceWriteRefused(TreeHandle node, const ComTask& task);

 public:
  // The reason of such a refusal: the result's text and the part's title ("G4P01").
  static QString WriteRefusalReason(const ComTask& task);

 private:
  bool ScanResultNow(int state, const QByteArray& job);
  std::optional<TreeBusyGuard> m_labelHold;  // held while a label edit of the tree is open
  std::function<void()> m_labelThen;
  TreeHandle m_labelModalNode = TREE_NONE;
  bool m_closeWaits = false;  // ReadyToClose waits for the channels
  std::unique_ptr<CWaitDlg> m_channelWaitDlg;  // "Please stand by..." while a channel is waited for
  void RegisterRequestCommands();
  QPointer<QWidget> m_bottomPanel;

  // Progress of long reads (ContainerProgress.cpp).
  struct RunningRead {
    QPointer<ComChannel> channel;
    std::uint32_t taskId = 0;
  };
  void OnTaskProgress(QPointer<ComChannel> channel, std::uint32_t taskId, TreeHandle node, int percent,
                      const QString& what);
  void OnDeviceHeaderRead(TreeHandle node, const QByteArray& header);
  void OnDevicePageRead(TreeHandle node, int program, int group, const QByteArray& blocks);
  void EnsureProgressBox();
  // The read of `node` is over (done, failed or cancelled): its progress goes.
  void EndProgress(TreeHandle node);
  // True (and the cancel logged) when the user cancelled the read of `node`.
  bool TakeCancelledRead(TreeHandle node, const QString& path);
  std::map<TreeHandle, RunningRead> m_reads;
  std::set<TreeHandle> m_cancelledReads;
  TreeHandle m_progressNode = TREE_NONE;
  QPointer<QWidget> m_progressBox;
  class QLabel* m_progressText = nullptr;
  class QProgressBar* m_progressBar = nullptr;
  bool m_oldSoftwarePending = false;
};

// Makes the main frame build its central pane as a CK7Container.
void RegisterDeviceTreePane();
