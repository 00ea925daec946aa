#pragma once
// The operations that change single items of the device tree and keep them consistent:
// renaming, name uniqueness, storing edited records with their change marks against the
// counterpart in the other branch, writing parts, header tables and whole controllers to a
// port, lookups, new items and deletion. The container window owns one beside its
// CK7DeviceTree and implements ITreeOpsHost.
//
// Re-entrancy: nothing here lets events run. While an operation walks or deletes nodes (or
// the window has a label edit open) the tree is busy (TreeBusyGuard); a deletion or a posted piece of work (a task result, a timer)
// that comes in meanwhile is kept and runs when the outermost guard ends, so no walk sees a
// node vanish under it. GUI thread only.
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/TreeRules.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

class ITreeOpsHost {
 public:
  virtual ~ITreeOpsHost() = default;
  // A Yes/No question; true for Yes.
  virtual bool Ask(const TreeQuestion& /*question*/) { return false; }
  // Status-bar error flash and information text (string ids).
  virtual void FlashError(unsigned /*stringId*/) {}
  virtual void StatusInfo(unsigned /*stringId*/) {}
  // The node the part editor shows (TREE_NONE: none or not the part editor).
  virtual TreeHandle EditorNode() { return TREE_NONE; }
  // The editor takes a new name for its node (so its undo covers it); false when it cannot.
  virtual bool EditorTakeName(TreeHandle /*node*/, const QByteArray& /*narrowName*/) { return false; }
  // The editor's record of its node (256 bytes); false when it has none.
  virtual bool EditorRecord(std::array<std::uint8_t, 256>* /*record*/) { return false; }
  // Loads a record into the editor (which shows `node`) as one undo step: the history of the
  // shown item keeps its earlier steps.
  virtual void EditorLoadRecord(TreeHandle /*node*/, std::span<const std::uint8_t, 256> /*record*/) {}
  // The node's image or overlay changed, or its label.
  virtual void ItemChanged(TreeHandle /*node*/) {}
  // The view of the tree follows: a new node (with the subtree made below it), a parent whose
  // children were sorted again.
  virtual void NodeInserted(TreeHandle /*node*/) {}
  virtual void ChildrenReordered(TreeHandle /*parent*/) {}
  // Deletes the node with its subtree through the window (its views and channels go with
  // it); false leaves the deletion to CTreeOps.
  virtual bool DeleteNode(TreeHandle /*node*/) { return false; }
  // A host node goes: its server connection is released (without waiting on the GUI).
  virtual void ReleaseHost(TreeHandle /*hostNode*/) {}
  // A port node goes: the window gives up the port's channel (it owns it).
  virtual void ReleaseChannel(TreeHandle /*portNode*/, ComChannel* /*channel*/) {}
  // Stamp of a changed device block.
  virtual QString UserName();
  virtual std::uint32_t PackedNow();
  // ---- Undo of the editor's item ----
  // The editor's changes since its last undo step become a step of their own.
  virtual void EditorRecordUndoStep() {}
  // The editor names its part for the slot (one undo step).
  virtual void EditorAutoName(unsigned /*block*/, unsigned /*group*/, unsigned /*part*/) {}
  // A replaced item's name is no longer unique among its siblings: let the user rename it.
  virtual void RenameDuplicate(TreeHandle /*node*/) {}
};

class CTreeOps;

// Holds the tree busy for its scope; work deferred meanwhile runs when the last guard ends.
class TreeBusyGuard {
 public:
  explicit TreeBusyGuard(CTreeOps& ops);
  ~TreeBusyGuard();
  TreeBusyGuard(const TreeBusyGuard&) = delete;
  TreeBusyGuard& operator=(const TreeBusyGuard&) = delete;

 private:
  CTreeOps& m_ops;
};

class CTreeOps {
 public:
  CTreeOps(CK7DeviceTree& tree, ITreeOpsHost* host);
  CK7DeviceTree& Tree() { return m_tree; }
  ITreeOpsHost& Host() { return *m_host; }

  // ---- Re-entrancy ---------------------------------------------------------------------
  bool Busy() const { return m_busy > 0; }
  // Runs `work` now, or when the tree is no longer busy.
  void RunWhenIdle(std::function<void()> work);
  // Forgets what waits for the tree (its owner is going away).
  void DropDeferred() { m_deferred.clear(); }
  // Work that arrives from outside (a task result, a host poll) while the tree is busy, or
  // while earlier arrivals still wait or run, is queued: it runs later from the event loop, in
  // order of arrival, once the tree is free, never inside the code that held the tree. False
  // when nothing waits: the caller runs it now.
  bool DeferArrival(std::function<void()> work);
  void DropArrivals() { m_arrivals.clear(); }
  // Deletes the node with its subtree (releasing channels and server connections of ports and
  // hosts in it), or marks it and deletes it when the tree is no longer busy.
  bool DeleteItem(TreeHandle node);

  // ---- Names ---------------------------------------------------------------------------
  // The item's name: controller and part name fields, material name, else its label.
  QString GetItemName(TreeHandle node) const;
  bool RenameDevice(TreeHandle node, const QString& name);
  bool RenamePart(TreeHandle node, const QString& name);
  bool RenameMaterial(TreeHandle node, const QString& name);
  bool RenameGas(TreeHandle node, const QString& name);
  // Unique among the node's name scope (no case); `name` null: the item's own. *clash gets the
  // other item.
  bool IsNameUnique(TreeHandle node, const QString* name = nullptr, TreeHandle* clash = nullptr) const;

  // ---- Storing records -------------------------------------------------------------------
  // Takes the editor's record back into the node it shows; true when it changed.
  // `recordUndo`: the change becomes a step of the item's own undo history (false when the
  // editor has recorded it already, or the caller puts it into the history itself).
  bool StoreEditedItem(bool recordUndo = true);
  bool UpdatePartItem(TreeHandle node, const PartItem& item, std::uint32_t flags);
  bool UpdateDeviceItem(TreeHandle node, std::span<const std::uint8_t, DeviceSummary::kSize> summary,
                        std::uint32_t flags);
  bool ApplyPartItem(TreeHandle node, const PartItem& item, std::uint32_t flags);
  bool ApplyDeviceSummary(TreeHandle node, std::span<const std::uint8_t, DeviceSummary::kSize> summary,
                          std::uint32_t flags);
  // Puts the source's content in the place of the target (TreeReplace.cpp). A part keeps the
  // target node (its position and number) and takes the source's record as one undo step of
  // the target's history, named for its slot with `autoName`; a controller takes the source's
  // device block as one undo step `withUndo`, else a copy of the whole source controller takes
  // the target's place; a port controller is written with the source instead (false: it changes
  // when the write is done). The source is deleted with `deleteSource`. *result gets the node
  // that holds the content afterwards.
  bool ReplaceItem(TreeHandle target, TreeHandle source, bool autoName, bool deleteSource, bool withUndo,
                   TreeHandle* result = nullptr);
  // Change marks against the counterpart; true when the summary was stored.
  bool MarkChangedParts(TreeHandle node);
  // Clears the change masks of every controller (not online) in the subtree.
  bool ClearChangeMarks(TreeHandle node);
  bool HasChangeMarks(TreeHandle node) const;

  // ---- Lookups -------------------------------------------------------------------------------
  // The record of the node's counterpart as the editor compares with it: a part's record or a
  // controller's device block; false when there is no counterpart or it has neither.
  bool CounterpartRecord(TreeHandle node, std::array<std::uint8_t, 256>* record) const;
  QString GetItemPathName(TreeHandle node) const;
  TreeHandle FindItemByPath(const QString& path) const;
  TreeHandle FindCounterpart(TreeHandle node) const;
  TreeHandle FindPartNode(TreeHandle device, unsigned block, unsigned group, unsigned part,
                          PartItem* out = nullptr) const;
  TreeHandle FindDeviceByName(TreeHandle folder, const QString& name) const;

  // ---- Deletion and questions --------------------------------------------------------------
  bool ConfirmDelete(TreeHandle node, unsigned long count);
  bool ConfirmReplace(TreeHandle target, TreeHandle source);

  // ---- Writing to a port ---------------------------------------------------------------------
  // The task id, 0 when nothing was queued (the tree is then unchanged).
  std::uint32_t SendPart(TreeHandle node, unsigned block = 0, unsigned group = 0, unsigned part = 0);
  std::uint32_t SendDeviceHeaders(TreeHandle device);
  // Writes a controller below a port whole, as it stands in the tree: its image is built on
  // what the controller holds (its origin), so the write leaves the rest as it is.
  std::uint32_t SendDevice(TreeHandle device);
  // Replaces the port controller `target` by `source` of the pool and writes it; the new
  // node through *fresh.
  std::uint32_t SendDeviceToPort(TreeHandle target, TreeHandle source, TreeHandle* fresh = nullptr);

  // ---- Labels (TreeLabels.cpp) -------------------------------------------------------------
  // The label without the number a part shows in front ("07: " or "0124: ").
  QString StrippedLabel(TreeHandle node) const;
  // The first other child of the node's parent whose stripped label is `name` (blanks around
  // it and case do not count); TREE_NONE when none.
  TreeHandle SiblingNamed(TreeHandle node, const QString& name) const;
  // The node gets the typed name (trailing blanks dropped, *text so changed): the item's own
  // name field (and the log line) and its label, a part's with its number in front. Taken when
  // a sibling shows the name or another item of its scope bears it; the view sorts and redraws.
  enum class Renamed { Refused, Taken, Done };
  Renamed RenameItem(TreeHandle node, QString* text);
  // The node whose path (CK7DeviceTree::GetItemPath) is `path`, TREE_NONE when none.
  TreeHandle FindNodeByPath(const QString& path) const;

  // ---- Copies and moves (TreeCopy.cpp) -------------------------------------------------------
  // What dropping `source` on `target` does (TreeDrop): GetDropAction for a draggable source,
  // where a copy between plain folders of one branch is a move unless `ctrl` is held, and no
  // move goes into the source's own subtree.
  int DropActionOf(TreeHandle source, TreeHandle target, bool ctrl) const;
  // A moved branch takes the kind of its new place: every node of the subtree gets `kind`.
  void AdoptBranchKind(TreeHandle node, std::uint32_t kind);
  // Where a new part goes below `parent` after `insertAfter` (the parent itself or TREE_LAST:
  // at the end), and its number (into *part): the first gap in the numbers of the parts from
  // the first candidate on. Without a part item the position is returned unchanged.
  TreeHandle FindPartInsertPosition(TreeHandle parent, TreeHandle insertAfter, PartItem* part) const;
  // Deep copy of `source` with its subtree as the last child of `target`, in the target's
  // branch (its kind, no preset or state marks); a part going into a controller or group takes
  // a free number there (CopyPartInto). The new node, TREE_NONE when there is no room.
  TreeHandle CopySubtree(TreeHandle source, TreeHandle target);
  // A copy of the part as the next free number of the group (a controller: its first group
  // with room), named for its slot; its undo history starts with the copied record.
  TreeHandle CopyPartInto(TreeHandle part, TreeHandle target);

  // ---- New items -----------------------------------------------------------------------------
  // A new controller (K7, or K7x with 16 blocks) below the selection when it is a controller
  // folder, else below the controller pool.
  TreeHandle NewDevice(TreeHandle selection, bool k7x);
  TreeHandle NewGasAlias(TreeHandle selection);

 private:
  friend class TreeBusyGuard;
  void Leave();
  void DeleteNow(TreeHandle node);
  TreeHandle Inserted(TreeHandle node);
  void Sorted(TreeHandle parent);
  bool ReadOnlyRefused();
  bool RenamePortItem(TreeHandle node, const QString& name);
  bool PortOf(TreeHandle node, TreeHandle* port, ComChannel** channel, std::array<std::uint8_t, 3>* address) const;
  void StampSummary(std::span<std::uint8_t, DeviceSummary::kSize> summary);
  void ShowMarks(TreeHandle device, std::span<const std::uint8_t, DeviceSummary::kSize> summary);
  bool WriteMasks(TreeHandle device, std::span<std::uint8_t, DeviceSummary::kSize> summary);
  TreeHandle FindDeviceIn(TreeHandle folder, const QString& name) const;

  void ScheduleArrivals();
  void PostArrivals();
  void RunArrivals();

  CK7DeviceTree& m_tree;
  ITreeOpsHost* m_host;
  ITreeOpsHost m_defaultHost;
  int m_busy = 0;
  std::vector<std::function<void()>> m_deferred;
  std::deque<std::function<void()>> m_arrivals;  // arrivals that wait for the tree
  bool m_arrivalsArmed = false;   // a run is asked for when the tree becomes free
  bool m_arrivalsPosted = false;  // a run is posted to the event loop
  bool m_runningArrivals = false;
  QObject m_poster;  // posted runs end with it
};

// Copies the identity of the replaced controller (address, network fields, device type and
// firmware) from its summary into a DeviceImage that takes its place.
void CarryDeviceIdentity(std::span<std::uint8_t, DeviceImage::kSize> image,
                         std::span<const std::uint8_t, DeviceSummary::kSize> replaced);
// Whether the image holds at least one part (presence bytes of parts 1-31).
bool ImageHasParts(std::span<const std::uint8_t, DeviceImage::kSize> image);
// The default summary of a new controller named "unknown".
std::array<std::uint8_t, DeviceSummary::kSize> NewDeviceSummary(std::uint32_t packedNow, const QString& user);
