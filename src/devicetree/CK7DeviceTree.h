#pragma once
// The device tree's data without a window: the node store with the fixed top nodes, the item
// records of controllers, parts, materials and gases, the tree texts and images, the pool and
// table files, and the read requests for online controllers. The container window owns one,
// shows its nodes and implements IDeviceTreeHost. GUI thread only.
#include "devicetree/CTreeMgr.h"
#include "devicetree/IDeviceTreeHost.h"
#include "devicetree/TreeItems.h"
#include "partdata/PartMaterials.h"
#include "partdata/UnDoReDo.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

class ComChannel;

// Where the tree's files live. Pools and tables are in the data folder; the presets ship with
// the program (DefaultPaths: <prefix>/share/k7tool, or the program folder for a run from the
// build tree).
struct DeviceTreePaths {
  QString devicePreset, devicePool, partPreset, partPool, defaultGases, gasTable, alarms, measures;
  static DeviceTreePaths Default();
  // Every file in one folder (tests).
  static DeviceTreePaths InFolder(const QString& folder);
};

// What a controller's image held beyond its parts when the controller was inserted: every
// group header as it was, the summary made from them, and the status block, bank-8 flag and
// bank-8 header. Rebuilding the controller's image starts from these, so a copy or a send
// carries every byte nobody changed. For a controller below a port it is the one record of
// what the controller holds: made by every read and whole write (the controller is inserted
// again from the image read or written), and brought up to date by every header write
// (NoteHeadersWritten), so that the next write merges against it.
struct DeviceOrigin {
  std::vector<std::uint8_t> headers;  // kSummaryHeaderBytes: program b, group g at (4b + g) x 256
  std::array<std::uint8_t, DeviceSummary::kSize> summary{};
  std::array<std::uint8_t, DeviceImage::kSize - DeviceImage::kStatusOffset> trailer{};
};

// The view side of a node: its text in the tree, image and overlay; for a controller also
// its origin (reset with the slot when the node store reuses it).
struct NodeView {
  QString label;
  int image = -1;
  int overlay = 0;
  std::shared_ptr<const DeviceOrigin> origin;
};

class CK7DeviceTree {
 public:
  explicit CK7DeviceTree(IDeviceTreeHost* host = nullptr, DeviceTreePaths paths = DeviceTreePaths::Default());
  virtual ~CK7DeviceTree();
  CK7DeviceTree(const CK7DeviceTree&) = delete;
  CK7DeviceTree& operator=(const CK7DeviceTree&) = delete;

  CTreeMgr& Tree() { return m_tree; }
  const CTreeMgr& Tree() const { return m_tree; }
  const DeviceTreePaths& Paths() const { return m_paths; }
  IDeviceTreeHost& Host() { return *m_host; }
  // Millisecond clock whose bits 8-23 go into rebuilt headers (tests fix it).
  void SetTickSource(std::function<std::uint32_t()> tick) { m_tick = std::move(tick); }

  // "Setup"/"K7UseGroups" (read at construction): labels as group and part, or seam numbers.
  bool UseGroups() const { return m_useGroups; }
  void SetUseGroups(bool on) { m_useGroups = on; }
  // "Setup"/"K7ErrorAutoDelete": delete alarms on the controller after reading them.
  bool DeleteAlarmsAfterRead() const { return m_deleteAlarms; }
  void SetDeleteAlarmsAfterRead(bool on) { m_deleteAlarms = on; }

  // ---- Nodes and their view ----------------------------------------------------------------
  // The root and the fixed top nodes (no hosts). False when a node could not be made.
  bool BuildRoots();
  TreeHandle FindTopNode(std::uint32_t kind) const;
  NodeView View(TreeHandle node) const;
  // A controller's origin (null when it has none); a copy of a controller node takes its
  // source's.
  std::shared_ptr<const DeviceOrigin> Origin(TreeHandle node) const { return View(node).origin; }
  void SetOrigin(TreeHandle node, std::shared_ptr<const DeviceOrigin> origin);
  QString Label(TreeHandle node) const;
  void SetLabel(TreeHandle node, const QString& label);
  void SetImage(TreeHandle node, int image, int overlay = -1);
  // Inserts a node with its view (label, image); TREE_NONE on failure.
  TreeHandle InsertNode(std::uint32_t flags, std::span<const std::uint8_t> payload, TreeHandle parent,
                        const QString& label, int image, TreeHandle insertAfter = TREE_LAST);
  // Deletes a node with its subtree and their views.
  bool DeleteItem(TreeHandle node);
  bool DeleteChildItems(TreeHandle node);
  // New flags = set | (old & ~clear); 0 when the node has no data, else the new flags.
  std::uint32_t ChangeItemFlags(TreeHandle node, std::uint32_t set, std::uint32_t clear);
  // Sorts the node's children (CompareTreeItems); with groups off and a node that has no
  // children, its parent's.
  void SortChildren(TreeHandle node);
  // The texts of the node's ancestors below the top node and its own, joined by '\'.
  QString GetItemPath(TreeHandle node) const;

  // A folder as last child: the parent's flags without bits 27-31, with 0x38000000; image 12.
  TreeHandle InsertFolder(TreeHandle parent, const QString& name, bool sort = true);

  // ---- Item records ---------------------------------------------------------------------------
  // Readers: false for a bad handle, another payload length or a node without the flag; `raw`
  // skips the flag test and the editor's live copy. With the live copy, *changed tells whether
  // the editor's record differs from the stored one.
  bool GetPartItem(TreeHandle node, PartItem* out, std::uint32_t* flags = nullptr, bool* changed = nullptr,
                   bool raw = false) const;
  bool GetDeviceSummary(TreeHandle node, std::span<std::uint8_t, DeviceSummary::kSize> out,
                        std::uint32_t* flags = nullptr, bool* changed = nullptr, bool raw = false) const;
  bool GetMaterialItem(TreeHandle node, std::span<std::uint8_t, kMaterialItemSize> out, std::uint32_t* flags = nullptr,
                       bool* changed = nullptr, bool raw = false) const;
  // 8-character name (space padded) and code byte of a gas-list entry.
  bool GetGasItem(TreeHandle node, std::array<std::uint8_t, kGasRecordSize>* out) const;
  // Bytes 7, 8, 9 of the controller's summary (network, station, line).
  bool GetDeviceAddress(TreeHandle node, std::array<std::uint8_t, 3>* out) const;
  // The 30 raw bytes of the controller's name.
  bool GetDeviceNameField(TreeHandle node, std::array<std::uint8_t, 30>* out) const;
  // The nearest node at or above `node` whose flags hold `bit` (TREE_NONE: none).
  TreeHandle FindAncestorWith(TreeHandle node, std::uint32_t bit) const;
  // Part number (1-31, 0 when the parent is no group), group (0-3) and block of a part node.
  bool GetPartPosition(TreeHandle node, unsigned* part, unsigned* group, unsigned* block) const;
  // The controller's first child with the measurement (0x800) or alarm (0x400) flag.
  TreeHandle FindListNode(TreeHandle device, std::uint32_t bit) const;
  // First device below the Devices root whose trimmed name equals `name` (no case).
  TreeHandle FindPoolDeviceByName(const QString& name) const;

  // ---- Controllers ------------------------------------------------------------------------------
  // Inserts a controller from its whole image (see TreeItems.h for the flags); the controller
  // node, or TREE_NONE, in which case nothing of the subtree is left in the tree.
  TreeHandle InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize> image, TreeHandle parent,
                               std::uint32_t kind, std::uint32_t deviceFlags, std::uint32_t partFlags,
                               std::uint32_t measureFlags, std::uint32_t alarmFlags,
                               TreeHandle insertAfter = TREE_LAST);
  // Replaces `replace` (0: none) by an empty controller under the port node: flags 0x0200400E,
  // summary zero but for the device block at offset 4. Returns the new node.
  TreeHandle InsertPortDevice(TreeHandle parent, TreeHandle replace, int image, int overlay,
                              const std::uint8_t* deviceBlock = nullptr);
  // The controller with its parts as one DeviceImage; false when the summary cannot be read or
  // the controller or one of its parts is incomplete (state bit 1).
  bool BuildDeviceImage(TreeHandle device, std::span<std::uint8_t, DeviceImage::kSize> image) const;
  // A header write of the controller below a port was queued: the origin takes the written
  // records (bit 4b + g of `records`) and the summary they were made from. The port's channel
  // writes its tasks in order, so a write queued after this one merges against what this one
  // leaves on the controller; a write that fails marks the controller incomplete, and it is
  // read again before it is trusted.
  void NoteHeadersWritten(TreeHandle device, std::span<const std::uint8_t, kSummaryHeaderBytes> headers,
                          std::uint64_t records, std::span<const std::uint8_t, DeviceSummary::kSize> summary);
  // Appends a part to the part pool (flags 0x3800100A, label its name, image 11), sorted.
  TreeHandle AddPartToPool(std::span<const std::uint8_t, 256> record);

  // Alarm and measurement lists (30-byte head, u32 count at 30, entries from 34).
  bool AppendAlarmRecords(TreeHandle device, QByteArrayView list);
  bool AppendMeasureRecords(TreeHandle device, QByteArrayView list);
  void ClearAlarmRecords(TreeHandle device);
  void ClearMeasureRecords(TreeHandle device);

  // ---- Gases ---------------------------------------------------------------------------------------
  const std::array<std::uint8_t, kGasTableSize>& DefaultGasTable() const { return m_defaultGases; }
  // Makes the default gases from the table (below the gas list, default flags).
  void BuildGasList();
  // Adds a 9-byte gas record: an alias below the gas with the same code, else a gas of its own.
  TreeHandle InsertGasEntry(std::span<const std::uint8_t, kGasRecordSize> entry, bool isDefault);
  // u32 byte count, then one 9-byte record per node below the gas list in pre-order. Empty when
  // the list is empty; nodes that give no record are left out (and logged).
  QByteArray GetGasAliasTable() const;
  // The gas list's records (name, code) as the part editor offers them; none without a list.
  std::optional<std::vector<GasRecord>> GasRecords() const;

  // ---- Files (PoolFiles.cpp, TableFiles.cpp) ---------------------------------------------------
  bool LoadDevicePool();
  bool ReadDevicePool(TreeHandle target, const QString& path, bool askOnError, bool preset);
  bool SaveDevicePool(TreeHandle start = TREE_NONE, const QString& path = QString());
  bool LoadPartPool();
  bool ReadPartPool(TreeHandle target, const QString& path, bool askOnError, bool preset);
  bool SavePartPool(TreeHandle start = TREE_NONE, const QString& path = QString());

  bool LoadDefaultGases();
  bool LoadGasTable();
  bool SaveGasTable();
  bool LoadAlarmMessages();
  bool LoadMeasureData();
  // Delete the legacy file and its ".bak", unless something read from it found no device.
  bool DeleteAlarmMessagesFile();
  bool DeleteMeasureDataFile();
  // Loads everything in the start-up order, logging each failure: default gases, the roots,
  // device pool, legacy alarm and measurement lists, part pool, the gas list and its aliases.
  // (The default materials are made by the item editing code.)
  void LoadAll();
  void SaveAll();

  // ---- Read requests (ReadRequests.cpp) ------------------------------------------------------------
  // The channel of a port node (the container owns them); null when none.
  void SetChannel(TreeHandle portNode, ComChannel* channel) { m_channels[portNode] = channel; }
  ComChannel* ChannelOf(TreeHandle portNode) const { return m_channels.value(portNode); }
  // Each queues one task on the port's channel with the node as the task's Node and marks the item busy
  // (image 7, state bit 2, not deletable or draggable) once the task is queued. The task id,
  // or 0 when nothing was queued (then nothing changed). The result comes back as the
  // channel's TaskDone.
  std::uint32_t RequestDeviceRead(TreeHandle node);
  std::uint32_t RequestAlarmRead(TreeHandle node);
  // A continuous read waits for its channel to be idle (IDeviceTreeHost::WhenChannelIdle):
  // the task id when it was queued at once, kMeasureReadDeferred when it is queued later.
  static constexpr std::uint32_t kMeasureReadDeferred = 0xFFFFFFFFu;
  std::uint32_t RequestMeasureRead(TreeHandle node, bool continuous);
  // Part number 0: the part the node stands for.
  std::uint32_t RequestPartRead(TreeHandle node, unsigned block = 0, unsigned group = 0, unsigned part = 0);
  // The read of what the node is: a controller, a part, an alarm list or a (single) measurement
  // list; 0 for any other node.
  std::uint32_t RequestRead(TreeHandle node);

  // ---- Undo histories of items (ItemUndo.cpp) -------------------------------------------------
  // A part, a controller and a material entry may each own one undo history over its 256-byte
  // record (a controller's device block; a material's 32 bytes padded with 0xFF, as the editor
  // shows it). The payload keeps only a u32 id of it (parts and controllers at offset 0,
  // materials at 32; 0 = none) and the history lives here, keyed by the node: a payload copied
  // into another node, a file or another process carries no pointer, and its id means nothing
  // there. New nodes start without one (InsertNode clears the slot); deleting a node destroys
  // its history.
  static constexpr std::size_t kNoUndoSlot = std::size_t(-1);
  static std::size_t UndoSlotOffset(std::uint32_t flags, std::size_t payloadSize);
  // The node's history, null when it has none.
  UnDoReDo* ItemUndo(TreeHandle node) const;
  // Takes the history out of the node (the caller owns it; the slot becomes 0). *unchanged
  // tells whether the node's record is still the one it was parked with (then what the history
  // finds different in an editor is that editor's own adjustments, no step of the record).
  std::unique_ptr<UnDoReDo> TakeItemUndo(TreeHandle node, bool* unchanged = nullptr);
  // Gives the node a history (null drops its own); false when the node has no slot.
  bool SetItemUndo(TreeHandle node, std::unique_ptr<UnDoReDo> history);
  std::size_t ItemUndoCount() const { return m_undo.size(); }

 private:
  bool ReadPoolFile(TreeHandle target, const QString& path, bool askOnError, bool preset, bool partPool);
  bool ReadPoolOnce(TreeHandle target, const QString& path, bool askOnError, bool preset, bool partPool,
                    std::vector<TreeHandle>* rollback);
  bool WritePool(TreeHandle start, const QString& path, bool partPool);
  TreeSortKey SortKey(TreeHandle node) const;
  bool AppendList(TreeHandle device, std::uint32_t bit, QByteArrayView list, bool measure);
  bool ReadLegacyLists(const QString& path, bool measure);
  void LogText(LogType type, unsigned id);
  bool PortAndAddress(TreeHandle node, TreeHandle* port, std::array<std::uint8_t, 3>* address,
                      ComChannel** channel) const;
  std::uint32_t QueueMeasureRead(TreeHandle node, ComChannel* channel, const std::array<std::uint8_t, 3>& address,
                                 bool continuous);
  void MarkBusy(TreeHandle node, std::uint32_t bits);

  IDeviceTreeHost* m_host;
  IDeviceTreeHost m_defaultHost;
  DeviceTreePaths m_paths;
  CTreeMgr m_tree;
  // The view of each node by its index in the node store (slots are reused with the nodes).
  std::vector<NodeView> m_views;
  NodeView* ViewOf(TreeHandle node);
  QHash<TreeHandle, ComChannel*> m_channels;
  std::array<std::uint8_t, kGasTableSize> m_defaultGases;
  bool m_useGroups = true;
  bool m_deleteAlarms = false;
  bool m_keepAlarmFile = false;
  bool m_keepMeasureFile = false;
  // Controllers whose old parts were adjusted while a file was read (logged once per file).
  int m_adjustedDevices = 0;
  std::function<std::uint32_t()> m_tick;
  struct ItemUndoEntry {
    std::uint32_t id = 0;
    std::unique_ptr<UnDoReDo> history;
    std::vector<std::uint8_t> parked;  // the node's record when the history was parked
  };
  std::unordered_map<TreeHandle, ItemUndoEntry> m_undo;
  std::uint32_t m_lastUndoId = 0;
};
