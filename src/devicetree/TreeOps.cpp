// Item editing of the device tree: names, stored edits with change marks, writes to ports,
// lookups, new items and deletion (see TreeOps.h for the re-entrancy rule).
#include "devicetree/TreeOps.h"
#include "devicetree/HostPortRecords.h"
#include "devicecomm/ComProtocolKind.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/Cp1252.h"
#include "core/K7Draw.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ParamImage.h"
#include "partdata/SchweissDaten.h"

#include <QDateTime>
#include <QMetaObject>
#include <QtEndian>

#include <cstring>

namespace {

// String ids for LoadK7String, FlashError and StatusInfo; the numbers must match the string table,
// since a wrong id compiles and only shows the wrong text.
constexpr unsigned kIdsReadOnly = 62045;
constexpr unsigned kIdsNoPart1 = 60128;
constexpr unsigned kIdsCompanionOnPort = 62028;
constexpr unsigned kIdsCompanionInPool = 62029;
constexpr unsigned kIdsUnknown = 61253;
constexpr unsigned kIdsNewGas = 61258;
constexpr unsigned kIdsMeasuring = 62001;
constexpr unsigned kIdsAlarms = 62002;

// Image numbers index the tree's picture list. The two overlays rank in ShowMarks: a changed mark
// (3) hides the state mark (2), which hides none (0).
constexpr int kImageSending = 62;
constexpr int kImageNewDevice = 49;
constexpr int kImageFolder = 12;
constexpr int kImageMeasure = 4;
constexpr int kImageAlarm = 66;
constexpr int kImageGas = 18;
constexpr int kOverlayState = 2;
constexpr int kOverlayChanged = 3;

// A summary starts with a 4-byte slot and the 256-byte device block, so the change masks begin at
// 4 + 256 = 260. They fill the next 256 bytes: 64 groups of one u32 each, offsets 260-515.
constexpr std::size_t kMasksOffset = 260;
// Either bit means the item's record may not match the controller, so lookups treat such an item
// as absent and edits of it are stored without being sent.
constexpr std::uint32_t kStateBits = TreeFlag::kIncomplete | TreeFlag::kBusy;
constexpr std::uint32_t kMayDrag = TreeFlag::kDraggable;

std::uint32_t Kind(std::uint32_t flags) { return flags & TreeFlag::kKindMask; }

// Block 1, group 2 gives 260 + 16 + 8 = 284; the last group (15, 3) gives 512. In the u32 found
// there bit p stands for part p, with p from 1 to 31, so bit 0 is not used by the marks. Larger
// blocks or groups would reach past the masks.
std::size_t MaskOffset(unsigned block, unsigned group) { return kMasksOffset + 16 * block + 4 * group; }

QString Trimmed(std::span<const std::uint8_t> field) { return TrimmedField(field); }

}  // namespace

// ---- Host defaults -----------------------------------------------------------------------------

// The account the program runs as, from the system; a session may have no USER at all.
QString ITreeOpsHost::UserName() { return GetLocalUserName(); }
std::uint32_t ITreeOpsHost::PackedNow() { return GetPackedDateTime(); }

// ---- Re-entrancy -------------------------------------------------------------------------------

TreeBusyGuard::TreeBusyGuard(CTreeOps& ops) : m_ops(ops) { ++m_ops.m_busy; }
// Ending the outermost guard is what runs the deferred work, so a guard's closing brace can delete
// nodes: handles held across it need a new validity check.
TreeBusyGuard::~TreeBusyGuard() { m_ops.Leave(); }

// Without a host the object's own default host is used, so m_host is never null and the methods
// call it unchecked.
CTreeOps::CTreeOps(CK7DeviceTree& tree, ITreeOpsHost* host) : m_tree(tree), m_host(host ? host : &m_defaultHost) {}

// Ends one guard. An inner guard only counts down; the outermost keeps the count at 1 while it
// drains the queue, so guards opened by the deferred work go to 2 and back and never start a
// second drain.
void CTreeOps::Leave() {
  if (m_busy > 1) {
    --m_busy;
    return;
  }
  // Deferred work runs still guarded, so what it defers in turn joins the queue; the queue is
  // emptied before the tree becomes idle.
  while (!m_deferred.empty()) {
    // The queue is swapped out before it runs because the work may push to m_deferred, which would
    // invalidate an iteration over it. Whatever was pushed is taken by the next round of the outer
    // loop, in order.
    std::vector<std::function<void()>> work;
    work.swap(m_deferred);
    for (auto& w : work) w();
  }
  m_busy = 0;
}

// Runs the work at once when the tree is idle, but under a guard of its own, so that deletions and
// further work requested inside it wait until it has returned. When busy, it is queued for Leave.
void CTreeOps::RunWhenIdle(std::function<void()> work) {
  if (Busy()) {
    m_deferred.push_back(std::move(work));
    return;
  }
  TreeBusyGuard guard(*this);
  work();
}

// False means nothing was queued and the caller does the work itself, now. True means the work was
// taken over and runs later from the event loop, behind the arrivals already waiting.
bool CTreeOps::DeferArrival(std::function<void()> work) {
  // Earlier arrivals that still wait (or run) keep their turn.
  if (!Busy() && m_arrivals.empty() && !m_runningArrivals) return false;
  m_arrivals.push_back(std::move(work));
  ScheduleArrivals();
  return true;
}

// Makes sure a run of the waiting arrivals is on its way. It may be called any number of times:
// m_arrivalsArmed keeps a busy tree from collecting several wake-ups, and m_arrivalsPosted does
// the same for the event queue.
void CTreeOps::ScheduleArrivals() {
  if (m_arrivals.empty()) return;
  if (Busy()) {
    // The guard's end posts the run (its deferred work runs while the tree still counts as
    // busy: it only posts).
    if (m_arrivalsArmed) return;
    m_arrivalsArmed = true;
    RunWhenIdle([this] {
      m_arrivalsArmed = false;
      PostArrivals();
    });
    return;
  }
  PostArrivals();
}

// The run is queued, not called, because the caller may still be inside a guard's drain or an
// arrival. With m_poster as the context object, Qt drops the call if that object is destroyed
// first.
void CTreeOps::PostArrivals() {
  if (m_arrivalsPosted) return;
  m_arrivalsPosted = true;
  QMetaObject::invokeMethod(&m_poster, [this] { RunArrivals(); }, Qt::QueuedConnection);
}

void CTreeOps::RunArrivals() {
  // Cleared before anything else so that an arrival queued during this run can post another one.
  m_arrivalsPosted = false;
  // An arrival that opens a dialog lets others come in: they join the queue behind it.
  if (m_runningArrivals) return;
  m_runningArrivals = true;
  // Busy is asked again before each arrival, since the one before may have left the tree busy. The
  // entry is moved out and popped before it is called, because the call may append to m_arrivals.
  while (!m_arrivals.empty() && !Busy()) {
    std::function<void()> next = std::move(m_arrivals.front());
    m_arrivals.pop_front();
    next();
  }
  m_runningArrivals = false;
  // An arrival may have made the tree busy (a label edit): the rest waits for its end.
  ScheduleArrivals();
}

// True means the deletion is done or queued, not that the node is already gone: under a guard the
// node stays in the tree until the outermost guard ends. The root and stale handles are refused.
bool CTreeOps::DeleteItem(TreeHandle node) {
  CTreeMgr& t = m_tree.Tree();
  if (!t.IsValid(node) || node == t.GetRootItem()) return false;
  if (Busy()) {
    // The handle is checked again when the deletion runs: the node may be gone by then, and a
    // reused slot gets another handle.
    m_deferred.push_back([this, node] {
      if (m_tree.Tree().IsValid(node)) DeleteNow(node);
    });
    return true;
  }
  TreeBusyGuard guard(*this);
  DeleteNow(node);
  return true;
}

// Tells the host about a new node and passes the handle through, so it can wrap an insert call. A
// failed insert (TREE_NONE) is not reported.
TreeHandle CTreeOps::Inserted(TreeHandle node) {
  if (node != TREE_NONE) m_host->NodeInserted(node);
  return node;
}

// Sorting moves existing nodes, so the host is told afterwards and finds the final order.
void CTreeOps::Sorted(TreeHandle parent) {
  m_tree.SortChildren(parent);
  m_host->ChildrenReordered(parent);
}

// The caller must hold a guard. A host that answers true from DeleteNode has dealt with the node
// itself, and nothing more is done here.
void CTreeOps::DeleteNow(TreeHandle node) {
  if (m_host->DeleteNode(node)) return;
  CTreeMgr& t = m_tree.Tree();
  // What the nodes own is released first, children before parents, while the subtree still
  // stands; the host's callbacks may post work, which waits for the guard.
  std::vector<TreeHandle> nodes;
  for (TreeHandle h = t.GetNextItem(TREE_NONE, node); h != TREE_NONE; h = t.GetNextItem(h, node)) nodes.push_back(h);
  nodes.push_back(node);
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const std::uint32_t flags = t.GetItemFlags(*it);
    if (flags == kHostNodeFlags) m_host->ReleaseHost(*it);
    if (flags & TreeFlag::kComPort) {
      if (ComChannel* channel = m_tree.ChannelOf(*it)) m_host->ReleaseChannel(*it, channel);
    }
  }
  // The tree drops the subtree last, because the release calls above still need its handles, flags
  // and channels.
  m_tree.DeleteItem(node);
}

// For commands the user starts: it answers true and shows the message. The storing and sending
// methods test GetReadOnlyMode directly instead and fail without a message.
bool CTreeOps::ReadOnlyRefused() {
  if (!GetReadOnlyMode()) return false;
  m_host->FlashError(kIdsReadOnly);
  return true;
}

// ---- Names ---------------------------------------------------------------------------------------

QString CTreeOps::GetItemName(TreeHandle node) const {
  // The stored name, as opposed to the label: a part labelled "05: Bolt" answers "Bolt". The
  // payload size is checked before a field is cut out of it, and an item with another size, or of
  // another kind, answers its label.
  const CTreeMgr& t = m_tree.Tree();
  const std::uint32_t flags = t.GetItemFlags(node);
  const auto payload = t.PayloadView(node);
  if ((flags & TreeFlag::kDevice) && payload.size() == DeviceSummary::kSize)
    return Trimmed(payload.subspan(DeviceSummary::kNameOffset, DeviceSummary::kNameSize));
  if ((flags & TreeFlag::kPart) && payload.size() == PartItem::kSize) return Trimmed(payload.subspan(PartItem::kNameOffset, 20));
  if ((flags & TreeFlag::kMaterial) && payload.size() == kMaterialItemSize) return Trimmed(payload.subspan(0, 8));
  return m_tree.Label(node);
}

namespace {
// Puts a and b into the first and second "%s" of a string. The search for the second starts behind
// the inserted a, so a name that itself contains "%s" is left alone. A text with one placeholder
// drops b, and a text with none comes back unchanged.
QString Format2(unsigned id, const QString& a, const QString& b) {
  QString text = LoadK7String(id);
  const qsizetype first = text.indexOf(QStringLiteral("%s"));
  if (first < 0) return text;
  text.replace(first, 2, a);
  const qsizetype second = text.indexOf(QStringLiteral("%s"), first + a.size());
  if (second >= 0) text.replace(second, 2, b);
  return text;
}
}  // namespace

// The four renames share their frame: refused read-only, a name needed, the item of the
// right kind, the log line first. `field` is where the name lives in the payload.
static bool RenameField(CK7DeviceTree& tree, ITreeOpsHost* host, TreeHandle node, const QString& name,
                        std::uint32_t bit, unsigned logId, std::size_t payloadSize, std::size_t offset,
                        std::size_t width, bool editorKind) {
  if (GetReadOnlyMode()) {
    host->FlashError(kIdsReadOnly);
    return false;
  }
  CTreeMgr& t = tree.Tree();
  if (name.isEmpty() || !(t.GetItemFlags(node) & bit)) return false;
  // The line is written before the name changes, so the path in it is built from the item as it
  // was.
  tree.Host().WriteLog(LogType::Msg, Format2(logId, tree.GetItemPath(node), name));
  if (width == 0) return true;  // a gas alias: its name is the label
  const QByteArray narrow = ToCp1252(name).left(qsizetype(width));
  // While the editor shows this item it holds the working copy of the record, so the name goes
  // there and the payload is not touched. If the editor does not take it, the payload is written
  // below.
  if (editorKind && host->EditorNode() == node && host->EditorTakeName(node, narrow)) return true;
  const auto payload = t.MutablePayload(node);
  // Only a payload of the expected size is written, since offset and width are meaningful in that
  // layout alone.
  if (payload.size() != payloadSize) return false;
  PutNameField(payload.subspan(offset, width), name);
  host->ItemChanged(node);
  return true;
}

// A part or controller below a port is renamed like any other change of it: stored with its
// stamp and written to the controller (writing the name field alone would leave the item equal
// to the editor's record, and the store that follows would send nothing).
bool CTreeOps::RenamePortItem(TreeHandle node, const QString& name) {
  // False does not mean the rename failed but that this path does not apply; the callers then go
  // on to RenameField. That covers items outside the ports, items still busy or incomplete, and
  // read-only mode, where RenameField shows the message.
  CTreeMgr& t = m_tree.Tree();
  const std::uint32_t flags = t.GetItemFlags(node);
  if (Kind(flags) != kKindPorts || (flags & kStateBits) || GetReadOnlyMode() || name.isEmpty()) return false;
  // The device test comes first in effect: an item carrying both bits is handled as a controller
  // below.
  if ((flags & TreeFlag::kPart) && !(flags & TreeFlag::kDevice)) {
    PartItem item;
    if (!m_tree.GetPartItem(node, &item, nullptr, nullptr, true)) return false;
    m_tree.Host().WriteLog(LogType::Msg, Format2(63023, m_tree.GetItemPath(node), name));
    PutNameField(item.Record().subspan(176, 20), name);
    // UpdatePartItem compares with the record in the tree, stores, stamps the controller and
    // queues the writes. The result is not needed, because an unchanged name is a successful
    // rename too.
    UpdatePartItem(node, item, flags);
    m_host->ItemChanged(node);
    return true;
  }
  if (flags & TreeFlag::kDevice) {
    std::array<std::uint8_t, DeviceSummary::kSize> summary;
    if (!m_tree.GetDeviceSummary(node, summary, nullptr, nullptr, true)) return false;
    m_tree.Host().WriteLog(LogType::Msg, Format2(63022, m_tree.GetItemPath(node), name));
    PutNameField(std::span<std::uint8_t>(summary).subspan(DeviceSummary::kNameOffset, DeviceSummary::kNameSize), name);
    UpdateDeviceItem(node, summary, flags);
    m_host->ItemChanged(node);
    return true;
  }
  return false;
}

bool CTreeOps::RenameDevice(TreeHandle node, const QString& name) {
  // The port path goes first because it stores and sends. Only when it declines is the name field
  // written in place, without a stamp or a write to a controller.
  if (RenamePortItem(node, name)) return true;
  return RenameField(m_tree, m_host, node, name, TreeFlag::kDevice, 63022, DeviceSummary::kSize,
                     DeviceSummary::kNameOffset, DeviceSummary::kNameSize, true);
}
bool CTreeOps::RenamePart(TreeHandle node, const QString& name) {
  if (RenamePortItem(node, name)) return true;
  return RenameField(m_tree, m_host, node, name, TreeFlag::kPart, 63023, PartItem::kSize, PartItem::kNameOffset, 20,
                     true);
}
bool CTreeOps::RenameMaterial(TreeHandle node, const QString& name) {
  return RenameField(m_tree, m_host, node, name, TreeFlag::kMaterial, 63024, kMaterialItemSize, 0, 8, true);
}
// Width 0 makes RenameField stop after the checks and the log line; the caller sets the label,
// which is where an alias keeps its name.
bool CTreeOps::RenameGas(TreeHandle node, const QString& name) {
  return RenameField(m_tree, m_host, node, name, TreeFlag::kGasAlias, 63025, 0, 0, 0, false);
}

// With `name` the question is whether the item could take that name, without it whether its
// present name is unique. The item itself does not count, case is ignored, and `clash` is set only
// when the answer is false.
bool CTreeOps::IsNameUnique(TreeHandle node, const QString* name, TreeHandle* clash) const {
  const CTreeMgr& t = m_tree.Tree();
  const QString own = name ? *name : GetItemName(node);
  const std::uint32_t flags = t.GetItemFlags(node);
  const TreeHandle parent = t.GetParentItem(node);
  auto same = [&](TreeHandle other) {
    if (other == node || GetItemName(other).compare(own, Qt::CaseInsensitive) != 0) return false;
    if (clash) *clash = other;
    return true;
  };
  // Fixed and root nodes have bit 30 or 31 set and so compare as kFixed or above: an alias
  // (0x38020003) is looked up in the whole list, the gas top node (0xC0000003) only among its
  // siblings.
  if (Kind(flags) == kKindGases && flags < TreeFlag::kFixed) {
    // Gas names are unique in the whole gas list.
    const TreeHandle list = m_tree.FindTopNode(kKindGases);
    for (TreeHandle h = t.GetNextItem(TREE_NONE, list); h != TREE_NONE; h = t.GetNextItem(h, list))
      if (same(h)) return false;
    return true;
  }
  // Parts in a group are told apart by their number, so they may share a name.
  if (parent == TREE_NONE || (t.GetItemFlags(parent) & TreeFlag::kGroup)) return true;
  for (TreeHandle c = t.GetChildItem(parent); c != TREE_NONE; c = t.GetNextSiblingItem(c))
    if (same(c)) return false;
  return true;
}

// ---- Storing records -------------------------------------------------------------------------------

void CTreeOps::StampSummary(std::span<std::uint8_t, DeviceSummary::kSize> summary) {
  StampDeviceBlock(std::span<std::uint8_t, 256>(summary.data() + DeviceSummary::kDeviceDataOffset, 256),
                   m_host->PackedNow(), m_host->UserName(), GetProgramVersionNumber());
}

// Takes the editor's record back into the tree item it shows. True means the item changed; false
// covers an unchanged record, read-only mode, presets and an editor that shows nothing. The undo
// step is recorded before the comparison, so it happens even if nothing is stored.
bool CTreeOps::StoreEditedItem(bool recordUndo) {
  const TreeHandle node = m_host->EditorNode();
  CTreeMgr& t = m_tree.Tree();
  std::array<std::uint8_t, 256> record;
  if (node == TREE_NONE || !t.IsValid(node) || !m_host->EditorRecord(&record)) return false;
  const std::uint32_t flags = t.GetItemFlags(node);
  if (flags & TreeFlag::kPreset) return false;
  if (flags & TreeFlag::kMaterial) {
    // The 32-byte record goes back in place (the undo slot after it stays); the application's
    // material table follows the material list.
    if (recordUndo) m_host->EditorRecordUndoStep();
    const auto payload = t.MutablePayload(node);
    if (payload.size() != kMaterialItemSize) return false;
    if (std::memcmp(payload.data(), record.data(), 32) == 0 || GetReadOnlyMode()) return false;
    std::memcpy(payload.data(), record.data(), 32);
    m_tree.Host().WriteLog(LogType::Msg, LoadK7String(63020).replace(QStringLiteral("%s"), m_tree.GetItemPath(node)));
    m_host->ItemChanged(node);
    if (CK7ToolApp* app = K7App()) {
      // The table is a u32 count followed by 32-byte records, so three materials give 4 + 96 = 100
      // bytes. The count is filled in at the end because entries of another kind or size are
      // skipped.
      QByteArray table(4, '\0');
      std::uint32_t count = 0;
      const TreeHandle list = t.GetParentItem(node);
      for (TreeHandle c = t.GetChildItem(list); c != TREE_NONE; c = t.GetNextSiblingItem(c)) {
        const auto entry = t.PayloadView(c);
        if (!(t.GetItemFlags(c) & TreeFlag::kMaterial) || entry.size() != kMaterialItemSize) continue;
        table.append(reinterpret_cast<const char*>(entry.data()), 32);
        ++count;
      }
      PutU32(reinterpret_cast<std::uint8_t*>(table.data()), count);
      app->SetMaterialTable(table);
    }
    return true;
  }
  if (flags & TreeFlag::kPart) {
    // The editor holds the item's history while it shows the item: what it has not recorded
    // yet becomes a step, so the history ends at the stored record.
    if (recordUndo) m_host->EditorRecordUndoStep();
    PartItem item;
    if (!m_tree.GetPartItem(node, &item, nullptr, nullptr, true)) return false;
    if (std::memcmp(item.Record().data(), record.data(), 256) == 0 || GetReadOnlyMode()) return false;
    m_tree.Host().WriteLog(LogType::Msg, LoadK7String(63021).replace(QStringLiteral("%s"), m_tree.GetItemPath(node)));
    // Only the 256 record bytes are replaced; the undo slot before them and the index byte behind
    // them stay those of the tree item.
    std::memcpy(item.Record().data(), record.data(), 256);
    return UpdatePartItem(node, item, flags);
  }
  if (flags & TreeFlag::kDevice) {
    if (recordUndo) m_host->EditorRecordUndoStep();
    std::array<std::uint8_t, DeviceSummary::kSize> summary;
    if (!m_tree.GetDeviceSummary(node, summary, nullptr, nullptr, true)) return false;
    // Only the device block is compared and replaced. The change masks and the rest of the summary
    // come from the tree, because the editor does not hold them.
    if (std::memcmp(summary.data() + DeviceSummary::kDeviceDataOffset, record.data(), 256) == 0 || GetReadOnlyMode())
      return false;
    m_tree.Host().WriteLog(LogType::Msg, LoadK7String(63021).replace(QStringLiteral("%s"), m_tree.GetItemPath(node)));
    std::memcpy(summary.data() + DeviceSummary::kDeviceDataOffset, record.data(), 256);
    return UpdateDeviceItem(node, summary, flags);
  }
  return false;
}

// Stores a part and carries the change on to its controller. True means the bytes differed and
// were stored; whether a write was queued is not reported. `flags` replaces the item's flags and
// also decides whether it counts as online.
bool CTreeOps::UpdatePartItem(TreeHandle node, const PartItem& item, std::uint32_t flags) {
  if (GetReadOnlyMode() || !(flags & TreeFlag::kPart)) return false;
  TreeBusyGuard guard(*this);
  CTreeMgr& t = m_tree.Tree();
  PartItem old;
  if (!m_tree.GetPartItem(node, &old, nullptr, nullptr, true)) return false;
  // The item is stored before the comparison decides anything, so new flags take effect even with
  // equal bytes. SendPart below reads the record from the tree again and would send the old one if
  // it ran earlier.
  if (!t.SetItem(node, flags, item.bytes)) return false;
  if (old.bytes == item.bytes) return false;
  const bool online = Kind(flags) == kKindPorts && !(flags & TreeFlag::kBusy) && !(flags & TreeFlag::kDevice);
  // The part is queued ahead of the headers, so the controller gets the record before the header
  // that describes it.
  if (online) SendPart(node);

  const TreeHandle device = m_tree.FindAncestorWith(node, TreeFlag::kDevice);
  unsigned part = 0, group = 0, block = 0;
  std::array<std::uint8_t, DeviceSummary::kSize> summary;
  // A part that is not below a controller has no header, mask or stamp to keep in step, so storing
  // the record was all there was to do.
  if (device == TREE_NONE || !m_tree.GetPartPosition(node, &part, &group, &block) || part == 0 ||
      !m_tree.GetDeviceSummary(device, summary, nullptr, nullptr, true))
    return true;
  StampSummary(summary);
  const auto rec = item.Record();
  // The presence byte repeats two fields of the record: the low 4 bits of byte 14 and the low 3
  // bits of byte 15 shifted up by 4. With 0x12 and 0x0B that is 0x02 | 0x30 = 0x32, plus the
  // in-use bit.
  summary[DeviceSummary::PresenceOffset(block, group, part)] =
      std::uint8_t(DeviceSummary::kPartInUse | (rec[14] & 0x0F) | ((rec[15] & 7) << 4));
  // Part 5 sets bit 0x20 in its group's mask. The mark is set first without looking at the
  // counterpart; MarkChangedParts below clears it again if the counterpart holds an equal part,
  // and leaves it when there is nothing to compare with.
  PutU32(summary.data() + MaskOffset(block, group), GetU32(summary.data() + MaskOffset(block, group)) | (1u << part));
  t.SetItem(device, t.GetItemFlags(device), summary);
  MarkChangedParts(device);
  // The stamp, the presence byte and the change mark of the part go to the controller's
  // headers (only the records they changed).
  if (Kind(flags) == kKindPorts && !(flags & kStateBits)) SendDeviceHeaders(device);
  return true;
}

// Stores a controller's summary, and stamps and sends it only when the device block changed. True
// means the block changed, so a call that alters only masks or flags stores them and still answers
// false.
bool CTreeOps::UpdateDeviceItem(TreeHandle node, std::span<const std::uint8_t, DeviceSummary::kSize> summary,
                                std::uint32_t flags) {
  if (GetReadOnlyMode() || !(flags & TreeFlag::kDevice)) return false;
  TreeBusyGuard guard(*this);
  CTreeMgr& t = m_tree.Tree();
  std::array<std::uint8_t, DeviceSummary::kSize> old, fresh;
  if (!m_tree.GetDeviceSummary(node, old, nullptr, nullptr, true)) return false;
  std::memcpy(fresh.data(), summary.data(), fresh.size());
  // Offsets 4-259 are compared before the stamp is applied; a fresh stamp would otherwise make
  // every call look like a change.
  const bool changed = std::memcmp(old.data() + 4, fresh.data() + 4, 256) != 0;
  if (changed) StampSummary(fresh);
  // An edited preset becomes an ordinary controller, and the bit has to go from its groups and
  // parts as well, since StoreEditedItem refuses any item that still carries it.
  if (flags & TreeFlag::kPreset) {
    flags &= ~TreeFlag::kPreset;
    for (TreeHandle h = t.GetNextItem(TREE_NONE, node); h != TREE_NONE; h = t.GetNextItem(h, node))
      t.SetItemFlags(h, t.GetItemFlags(h) & ~TreeFlag::kPreset);
  }
  if (!t.SetItem(node, flags, fresh)) return false;
  if (changed && Kind(flags) == kKindPorts && !(flags & TreeFlag::kBusy)) SendDeviceHeaders(node);
  return changed;
}

// For records that come from elsewhere than the editor. If the editor shows the item, the tree is
// left as it is until the editor stores, so true here does not mean the tree item has changed yet.
bool CTreeOps::ApplyPartItem(TreeHandle node, const PartItem& item, std::uint32_t flags) {
  if (m_host->EditorNode() == node) {
    // The editor keeps the old record as one undo step and stores it when it is left.
    m_host->EditorLoadRecord(node, item.Record());
    return true;
  }
  return UpdatePartItem(node, item, flags);
}

bool CTreeOps::ApplyDeviceSummary(TreeHandle node, std::span<const std::uint8_t, DeviceSummary::kSize> summary,
                                  std::uint32_t flags) {
  CTreeMgr& t = m_tree.Tree();
  // A new change mask leaves the device block alone: no undo step, no reload of the editor.
  std::array<std::uint8_t, 256> shown;
  // The editor is reloaded only if it shows this controller and its 256 bytes differ from the new
  // block, or if it cannot give its record at all.
  if (m_host->EditorNode() == node && !(m_host->EditorRecord(&shown) && std::memcmp(shown.data(), summary.data() + 4, 256) == 0))
    m_host->EditorLoadRecord(node, std::span<const std::uint8_t, 256>(summary.data() + 4, 256));
  if (!t.SetItem(node, flags, summary)) return false;
  // Sent without comparing here; where the controller's own headers are known, SendDeviceHeaders
  // finds the records that differ and sends nothing if there are none.
  if (Kind(flags) == kKindPorts && (flags & TreeFlag::kDevice)) SendDeviceHeaders(node);
  return true;
}

// Brings the overlays of a controller, its groups and its parts in line with the masks in
// `summary`. A group is marked when one of its parts is, the controller when one of its groups is.
// Nodes whose overlay is already right are not touched, so the host repaints only what changed.
void CTreeOps::ShowMarks(TreeHandle device, std::span<const std::uint8_t, DeviceSummary::kSize> summary) {
  CTreeMgr& t = m_tree.Tree();
  bool anyGroup = false;
  for (TreeHandle g = t.GetChildItem(device); g != TREE_NONE; g = t.GetNextSiblingItem(g)) {
    if (!(t.GetItemFlags(g) & TreeFlag::kGroup)) continue;
    const auto gv = t.PayloadView(g);
    if (gv.size() != kGroupItemSize) continue;
    const std::uint32_t value = GetU32(gv.data());
    // Group value 6 is block 1, group 2. Values from 64 up have no mask and count as unmarked
    // instead of reading past the 256 bytes.
    const std::uint32_t mask = value < 64 ? GetU32(summary.data() + MaskOffset(value >> 2, value & 3)) : 0;
    bool groupChanged = false;
    for (TreeHandle p = t.GetChildItem(g); p != TREE_NONE; p = t.GetNextSiblingItem(p)) {
      const std::uint32_t pf = t.GetItemFlags(p);
      // A part in transfer keeps the picture the transfer gave it and does not mark its group.
      if (pf & TreeFlag::kBusy) continue;
      const auto pv = t.PayloadView(p);
      // The payload holds a zero-based index (0-30) and the masks use numbers from 1, so index 4
      // is part 5. 0 stands for a payload that is not a part.
      const unsigned part = pv.size() == PartItem::kSize ? pv[PartItem::kIndexOffset] + 1u : 0u;
      int overlay = 0;
      if (part && (mask & (1u << part))) {
        overlay = kOverlayChanged;
        groupChanged = true;
      } else if (pf & kStateBits) {
        overlay = kOverlayState;
      }
      if (m_tree.View(p).overlay != overlay) {
        m_tree.SetImage(p, m_tree.View(p).image, overlay);
        m_host->ItemChanged(p);
      }
    }
    anyGroup |= groupChanged;
    const int go = groupChanged ? kOverlayChanged : 0;
    if (m_tree.View(g).overlay != go) {
      m_tree.SetImage(g, m_tree.View(g).image, go);
      m_host->ItemChanged(g);
    }
  }
  const int dov = anyGroup ? kOverlayChanged : (t.GetItemFlags(device) & kStateBits) ? kOverlayState : 0;
  if (m_tree.View(device).overlay != dov) {
    m_tree.SetImage(device, m_tree.View(device).image, dov);
    m_host->ItemChanged(device);
  }
}

bool CTreeOps::WriteMasks(TreeHandle device, std::span<std::uint8_t, DeviceSummary::kSize> summary) {
  CTreeMgr& t = m_tree.Tree();
  std::uint32_t flags = t.GetItemFlags(device);
  if (Kind(flags) == kKindPorts && !(flags & kStateBits)) flags |= kMayDrag;
  // Change marks are the tree's own bookkeeping: they are stored, and reach a controller only
  // with the next write the user asks for (comparing with the pool, loading or browsing must
  // never write to a controller).
  std::array<std::uint8_t, 256> shown;
  if (m_host->EditorNode() == device &&
      !(m_host->EditorRecord(&shown) && std::memcmp(shown.data(), summary.data() + 4, 256) == 0))
    m_host->EditorLoadRecord(device, std::span<const std::uint8_t, 256>(summary.data() + 4, 256));
  return t.SetItem(device, flags, summary);
}

// Compares a controller with its namesake in the pool or on a port, part by part, and updates
// marks and overlays on both. `node` may be the controller or anything below it. True means this
// controller's masks changed and were stored; a change on the other side alone is not reported.
bool CTreeOps::MarkChangedParts(TreeHandle node) {
  CTreeMgr& t = m_tree.Tree();
  const TreeHandle device = m_tree.FindAncestorWith(node, TreeFlag::kDevice);
  if (device == TREE_NONE || (t.GetItemFlags(device) & TreeFlag::kPreset)) return false;
  TreeBusyGuard guard(*this);
  std::array<std::uint8_t, DeviceSummary::kSize> mine, theirs;
  if (!m_tree.GetDeviceSummary(device, mine, nullptr, nullptr, true)) return false;
  const auto before = mine;
  TreeHandle twin = FindCounterpart(device);
  // A preset, or a controller being read or written, is no basis for a comparison. The marks then
  // stay as stored, and only the overlays are refreshed from them.
  if (twin != TREE_NONE && (t.GetItemFlags(twin) & (TreeFlag::kPreset | kStateBits))) twin = TREE_NONE;
  if (twin != TREE_NONE && !m_tree.GetDeviceSummary(twin, theirs, nullptr, nullptr, true)) twin = TREE_NONE;
  std::array<std::uint8_t, DeviceSummary::kSize> theirsBefore{};
  if (twin != TREE_NONE) theirsBefore = theirs;

  if (twin != TREE_NONE) {
    for (unsigned b = 0; b < 16; ++b)
      for (unsigned g = 0; g < 4; ++g)
        for (unsigned p = 1; p <= 31; ++p) {
          PartItem a, c;
          // A part that either side lacks, or that is busy or incomplete, cannot be compared and
          // keeps its mark. All 16 × 4 × 31 = 1984 positions are tried, so controllers with one
          // block need no special case.
          if (FindPartNode(device, b, g, p, &a) == TREE_NONE || FindPartNode(twin, b, g, p, &c) == TREE_NONE) continue;
          const bool differ = ComparePartRecords(a.Record().data(), c.Record().data());
          // The same bit goes into both masks, so the two controllers always agree on each part
          // that was compared.
          for (auto* s : {&mine, &theirs}) {
            std::uint32_t m = GetU32(s->data() + MaskOffset(b, g));
            m = differ ? m | (1u << p) : m & ~(1u << p);
            PutU32(s->data() + MaskOffset(b, g), m);
          }
        }
  }
  ShowMarks(device, mine);
  bool stored = false;
  if (std::memcmp(before.data() + kMasksOffset, mine.data() + kMasksOffset, 256) != 0)
    stored = WriteMasks(device, mine);
  if (twin != TREE_NONE) {
    ShowMarks(twin, theirs);
    // Masks are written only when they changed, which spares the tree and the editor needless
    // updates.
    if (std::memcmp(theirsBefore.data() + kMasksOffset, theirs.data() + kMasksOffset, 256) != 0)
      WriteMasks(twin, theirs);
  }
  return stored;
}

bool CTreeOps::ClearChangeMarks(TreeHandle node) {
  CTreeMgr& t = m_tree.Tree();
  TreeBusyGuard guard(*this);
  // The controllers are collected before the first one is changed, so the walk does not run over a
  // tree that is being updated. Those below a port are left out.
  std::vector<TreeHandle> devices;
  auto consider = [&](TreeHandle h) {
    const std::uint32_t f = t.GetItemFlags(h);
    if ((f & TreeFlag::kDevice) && Kind(f) != kKindPorts) devices.push_back(h);
  };
  consider(node);
  for (TreeHandle h = t.GetNextItem(TREE_NONE, node); h != TREE_NONE; h = t.GetNextItem(h, node)) consider(h);
  for (TreeHandle d : devices) {
    std::array<std::uint8_t, DeviceSummary::kSize> s;
    // Controllers handled before a failure stay cleared; there is no rollback.
    if (!m_tree.GetDeviceSummary(d, s, nullptr, nullptr, true)) return false;
    std::memset(s.data() + kMasksOffset, 0, 256);
    t.SetItem(d, t.GetItemFlags(d), s);
    // With the masks at zero the comparison starts afresh: marks of parts that still differ from
    // the counterpart come back, and the others stay gone.
    MarkChangedParts(d);
  }
  return true;
}

// True if the node or anything below it is a controller with a nonzero mask byte. It reads the
// stored masks and makes no comparison, so it is as current as the last MarkChangedParts.
bool CTreeOps::HasChangeMarks(TreeHandle node) const {
  const CTreeMgr& t = m_tree.Tree();
  auto marked = [&](TreeHandle h) {
    const auto p = t.PayloadView(h);
    if (!(t.GetItemFlags(h) & TreeFlag::kDevice) || p.size() != DeviceSummary::kSize) return false;
    for (std::size_t i = kMasksOffset; i < kMasksOffset + 256; ++i)
      if (p[i]) return true;
    return false;
  };
  if (marked(node)) return true;
  for (TreeHandle h = t.GetNextItem(TREE_NONE, node); h != TREE_NONE; h = t.GetNextItem(h, node))
    if (marked(h)) return true;
  return false;
}

// ---- Lookups -------------------------------------------------------------------------------------------

bool CTreeOps::CounterpartRecord(TreeHandle node, std::array<std::uint8_t, 256>* record) const {
  // For a part this gives the matching part's record. For a controller, and for a group or list
  // below it, FindCounterpart answers the other controller, whose device block is copied instead.
  // `record` is untouched when the answer is false.
  const TreeHandle twin = FindCounterpart(node);
  if (twin == TREE_NONE) return false;
  PartItem item;
  std::array<std::uint8_t, DeviceSummary::kSize> summary{};
  if (m_tree.GetPartItem(twin, &item, nullptr, nullptr, true)) {
    std::copy(item.Record().begin(), item.Record().end(), record->begin());
    return true;
  }
  if (!m_tree.GetDeviceSummary(twin, summary, nullptr, nullptr, true)) return false;
  std::copy_n(summary.begin() + DeviceSummary::kDeviceDataOffset, 256, record->begin());
  return true;
}

// Joins the stored names from below the root down to the node with backslashes, quoting those that
// contain a blank: Pool\"Press 1"\Group1. FindItemByPath reads this form back.
QString CTreeOps::GetItemPathName(TreeHandle node) const {
  const CTreeMgr& t = m_tree.Tree();
  QStringList pieces;
  for (TreeHandle h = node; h != TREE_NONE && h != t.GetRootItem(); h = t.GetParentItem(h)) {
    QString piece = GetItemName(h);
    if (piece.contains(QLatin1Char(' '))) piece = QLatin1Char('"') + piece + QLatin1Char('"');
    pieces.prepend(piece);
  }
  return pieces.join(QLatin1Char('\\'));
}

// Walks down one name at a time and answers the deepest node reached: if the third of four names
// is not found, the second node is returned. A caller that needs the exact item must check that.
// TREE_NONE comes back only if the first name already fails or the path is empty.
TreeHandle CTreeOps::FindItemByPath(const QString& path) const {
  const CTreeMgr& t = m_tree.Tree();
  TreeHandle parent = t.GetRootItem();
  TreeHandle match = TREE_NONE;
  for (QString piece : path.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
    // Quotes serve only to group a name with blanks, so they are removed before the comparison.
    piece.remove(QLatin1Char('"'));
    TreeHandle found = TREE_NONE;
    for (TreeHandle c = t.GetChildItem(parent); c != TREE_NONE; c = t.GetNextSiblingItem(c))
      if (GetItemName(c).compare(piece, Qt::CaseInsensitive) == 0) {
        found = c;
        break;
      }
    if (found == TREE_NONE) break;
    match = parent = found;
  }
  return match;
}

TreeHandle CTreeOps::FindPartNode(TreeHandle device, unsigned block, unsigned group, unsigned part,
                                  PartItem* out) const {
  const CTreeMgr& t = m_tree.Tree();
  for (TreeHandle g = t.GetChildItem(device); g != TREE_NONE; g = t.GetNextSiblingItem(g)) {
    if (!(t.GetItemFlags(g) & TreeFlag::kGroup)) continue;  // the lists may sort first
    const auto gv = t.PayloadView(g);
    if (gv.size() != kGroupItemSize || GetU32(gv.data()) != block * 4 + group) continue;
    for (TreeHandle p = t.GetChildItem(g); p != TREE_NONE; p = t.GetNextSiblingItem(p)) {
      const auto pv = t.PayloadView(p);
      if (pv.size() != PartItem::kSize || pv[PartItem::kIndexOffset] + 1u != part) continue;
      // A part whose record is not settled counts as missing, so that it is neither compared nor
      // used as a counterpart.
      if (t.GetItemFlags(p) & kStateBits) return TREE_NONE;
      if (out) std::memcpy(out->bytes.data(), pv.data(), PartItem::kSize);
      return p;
    }
    // The group was found and lacks the part, and group values do not repeat under a controller,
    // so the remaining siblings are not searched.
    return TREE_NONE;
  }
  return TREE_NONE;
}

TreeHandle CTreeOps::FindDeviceIn(TreeHandle folder, const QString& name) const {
  // Depth-first search in sibling order; the first match wins. It goes down through folders, hosts
  // and ports but not into controllers.
  const CTreeMgr& t = m_tree.Tree();
  for (TreeHandle c = t.GetChildItem(folder); c != TREE_NONE; c = t.GetNextSiblingItem(c)) {
    const std::uint32_t f = t.GetItemFlags(c);
    if ((f & TreeFlag::kDevice) && GetItemName(c).compare(name, Qt::CaseInsensitive) == 0) return c;
    if (f & (TreeFlag::kDeviceFolder | TreeFlag::kComPort) || f == kHostNodeFlags) {
      const TreeHandle h = FindDeviceIn(c, name);
      if (h != TREE_NONE) return h;
    }
  }
  return TREE_NONE;
}

TreeHandle CTreeOps::FindDeviceByName(TreeHandle folder, const QString& name) const {
  // Both TREE_NONE and 0 stand for the whole device pool.
  return FindDeviceIn(folder == TREE_NONE || folder == 0 ? m_tree.FindTopNode(kKindDevicePool) : folder, name);
}

// The same controller on the other side, found by name: for one below a port its namesake in the
// pool, for one in the pool its namesake on a port. A part leads to the part at the same block,
// group and number. Each success also shows a status text, although the method is const.
TreeHandle CTreeOps::FindCounterpart(TreeHandle node) const {
  const CTreeMgr& t = m_tree.Tree();
  const TreeHandle device = m_tree.FindAncestorWith(node, TreeFlag::kDevice);
  if (device == TREE_NONE) return TREE_NONE;
  const std::uint32_t kind = Kind(t.GetItemFlags(device));
  const QString name = GetItemName(device);
  TreeHandle other = TREE_NONE;
  if (kind == kKindPorts && t.GetItemFlags(device) < TreeFlag::kFixed) {
    other = FindDeviceIn(m_tree.FindTopNode(kKindDevicePool), name);
  } else if (kind == kKindDevicePool) {
    // Hosts (and their ports) are top nodes of the ports kind.
    for (TreeHandle h = t.GetChildItem(t.GetRootItem()); h != TREE_NONE && other == TREE_NONE;
         h = t.GetNextSiblingItem(h))
      if (Kind(t.GetItemFlags(h)) == kKindPorts) other = FindDeviceIn(h, name);
  }
  if (other == TREE_NONE) return TREE_NONE;
  const std::uint32_t nf = t.GetItemFlags(node);
  if (nf & TreeFlag::kPart) {
    unsigned part = 0, group = 0, block = 0;
    if (!m_tree.GetPartPosition(node, &part, &group, &block) || part == 0) return TREE_NONE;
    other = FindPartNode(other, block, group, part);
    if (other == TREE_NONE) return TREE_NONE;
  }
  if (t.GetItemFlags(other) & kStateBits) return TREE_NONE;
  m_host->StatusInfo(Kind(t.GetItemFlags(other)) == kKindPorts ? kIdsCompanionOnPort : kIdsCompanionInPool);
  return other;
}

// ---- Questions --------------------------------------------------------------------------------------------

bool CTreeOps::ConfirmDelete(TreeHandle node, unsigned long count) {
  const CTreeMgr& t = m_tree.Tree();
  const TreeHandle parent = t.GetParentItem(node);
  // Items already in the recycle bin, and the bin itself, cannot be moved there again, so the
  // question must say that this deletion is final.
  const bool finalDelete = parent == TREE_NONE || Kind(t.GetItemFlags(parent)) == kKindRecycleBin ||
                           Kind(t.GetItemFlags(node)) == kKindRecycleBin;
  // A count of 0 asks for the number of descendants to be worked out here; a caller deleting
  // several items passes its own.
  if (count == 0 && t.GetChildItem(node) != TREE_NONE) count = t.GetDescendantCount(node);
  return m_host->Ask(DeleteQuestion(m_tree.Label(node), count, finalDelete));
}

bool CTreeOps::ConfirmReplace(TreeHandle target, TreeHandle source) {
  return m_host->Ask(ReplaceQuestion(GetItemPathName(target), GetItemPathName(source)));
}

// ---- Writing to a port ---------------------------------------------------------------------------------

bool CTreeOps::PortOf(TreeHandle node, TreeHandle* port, ComChannel** channel,
                      std::array<std::uint8_t, 3>* address) const {
  // Finds the port above the node, its open channel and the controller's address. All three must
  // exist; on false the outputs may be partly filled and must not be used.
  const CTreeMgr& t = m_tree.Tree();
  *port = m_tree.FindAncestorWith(node, TreeFlag::kComPort);
  const auto record = t.PayloadView(*port);
  if (record.size() != PortRecord::kSize) return false;
  *channel = m_tree.ChannelOf(*port);
  if (!*channel || !m_tree.GetDeviceAddress(m_tree.FindAncestorWith(node, TreeFlag::kDevice), address)) return false;
  const std::uint8_t kind = CConstPortRecord(record).Kind();
  // On a port without stations the address bytes kept in the tree have no meaning on the line, so
  // zeros are sent.
  if (!ServesStations(kind)) *address = {0, 0, 0};
  return true;
}

// Queues one part record for its controller and answers the job id, or 0 if nothing was queued.
// Failures are silent, since the change stays stored in the tree either way.
std::uint32_t CTreeOps::SendPart(TreeHandle node, unsigned block, unsigned group, unsigned part) {
  if (GetReadOnlyMode()) return 0;
  TreeHandle port;
  ComChannel* channel = nullptr;
  std::array<std::uint8_t, 3> address;
  PartItem item;
  if (!m_tree.GetPartItem(node, &item, nullptr, nullptr, true) || !PortOf(node, &port, &channel, &address)) return 0;
  // Part 0 asks for the item's own position to be used. Passing block, group and part writes the
  // record to another place on the same controller.
  if (part == 0 && (!m_tree.GetPartPosition(node, &part, &group, &block) || part == 0)) return 0;
  // While the port is logging, nothing is queued on it.
  if (m_tree.Host().IsPortLogging(port)) return 0;
  const std::uint32_t id =
      channel->QueueWritePart(item.Record().data(), int(block), int(group), int(part), address.data(), true, node);
  if (id == 0) return 0;
  m_tree.ChangeItemFlags(node, 0, TreeFlag::kDeletable);
  m_tree.SetImage(node, kImageSending);
  m_host->ItemChanged(node);
  return id;
}

// Sends the header records that hold the summary's fields, as the tree has them now, so the
// summary must be stored first. 0 means nothing was queued, which is also the normal answer when
// no record differs.
std::uint32_t CTreeOps::SendDeviceHeaders(TreeHandle device) {
  if (GetReadOnlyMode()) return 0;
  TreeHandle port;
  ComChannel* channel = nullptr;
  std::array<std::uint8_t, 3> address;
  std::array<std::uint8_t, DeviceSummary::kSize> summary;
  if (!m_tree.GetDeviceSummary(device, summary, nullptr, nullptr, true) || !PortOf(device, &port, &channel, &address))
    return 0;
  if (m_tree.Host().IsPortLogging(port)) return 0;
  QByteArray headers(qsizetype(kSummaryHeaderBytes), '\0');
  const std::span<std::uint8_t, kSummaryHeaderBytes> out(reinterpret_cast<std::uint8_t*>(headers.data()),
                                                         kSummaryHeaderBytes);
  // One bit per header record, 4 × block + group, all 64 set to begin with. Block 1, group 2 is
  // bit 6.
  std::uint64_t records = ~std::uint64_t(0);
  const auto origin = m_tree.Origin(device);
  if (origin) {
    // The controller's own header records with only what the summary changed since the tree
    // made its summary of them: fields the summary does not carry stay as they are, and only
    // the records that differ are written.
    records = MergeHeaderRecords(
        std::span<const std::uint8_t, kSummaryHeaderBytes>(origin->headers.data(), kSummaryHeaderBytes),
        origin->summary, summary, out);
    if (records == 0) return 0;
  } else {
    // Nothing is known of what the controller holds, so all 64 records are built from the summary
    // alone and written.
    SummaryToHeaderRecords(summary, out, std::uint32_t(QDateTime::currentMSecsSinceEpoch()));
  }
  const std::uint32_t id = channel->QueueWriteBlockTable(headers, address.data(), true, device, QVariant(), records);
  if (id == 0) return 0;
  // Noted only after the channel took the job, so that the next merge starts from what was sent.
  // Noting a refused write would make the next call believe the change had already gone out.
  if (origin) m_tree.NoteHeadersWritten(device, out, records, summary);
  m_tree.SetImage(device, kImageSending);
  m_host->ItemChanged(device);
  return id;
}

// A controller sent from the tree leaves the bank-8 header on the controller as it is: the
// image may carry the header of the controller it was copied from, whose settings are not the
// target's, and the header's flag marks a restore from a backup.
static void KeepBank8Header(QByteArray& image) {
  PutU32(reinterpret_cast<std::uint8_t*>(image.data()) + DeviceImage::kBank8FlagOffset, 0);
}

// Writes a controller's whole image back to itself. Unlike the part and header writes, the user
// starts this one directly, so read-only mode shows its message.
std::uint32_t CTreeOps::SendDevice(TreeHandle device) {
  if (ReadOnlyRefused()) return 0;
  TreeHandle port;
  ComChannel* channel = nullptr;
  std::array<std::uint8_t, 3> address;
  if (!PortOf(device, &port, &channel, &address) || m_tree.Host().IsPortLogging(port)) return 0;
  QByteArray bytes(qsizetype(DeviceImage::kSize), '\0');
  if (!m_tree.BuildDeviceImage(device, std::span<std::uint8_t, DeviceImage::kSize>(
                                           reinterpret_cast<std::uint8_t*>(bytes.data()), DeviceImage::kSize)))
    return 0;
  KeepBank8Header(bytes);
  const std::uint32_t id = channel->QueueWriteDevice(bytes, address.data(), true, device, device);
  if (id == 0) return 0;
  // Busy until the transfer ends: it cannot be deleted or dragged meanwhile, and FindCounterpart
  // no longer offers it.
  m_tree.ChangeItemFlags(device, TreeFlag::kBusy, TreeFlag::kDeletable | TreeFlag::kDraggable);
  m_tree.SetImage(device, kImageSending);
  m_host->ItemChanged(device);
  return id;
}

// Looks at the presence bytes 97-127 of each header record, one for each of the 31 parts of a
// group. Without the sixteen-programs bit only block 0 is searched, since the other blocks are not
// in use.
bool ImageHasParts(std::span<const std::uint8_t, DeviceImage::kSize> image) {
  const bool k7x = image[DeviceImage::kFeatureFlagsOffset] & DeviceImage::kSixteenProgramsBit;
  for (unsigned b = 0; b < (k7x ? 16u : 1u); ++b)
    for (unsigned g = 0; g < 4; ++g)
      for (unsigned j = 0; j < 31; ++j)
        if (image[DeviceImage::BlockOffset(b, g, 0) + 97 + j]) return true;
  return false;
}

// Network fields of a controller: summary offsets → image offsets in header 2 of block 0.
static void CarryNetworkFields(std::span<std::uint8_t, DeviceImage::kSize> image,
                               std::span<const std::uint8_t, DeviceSummary::kSize> s) {
  // Only the interfaces of types 55, 57 and 121 keep these fields there; on any other
  // controller the summary holds zeros for them, and the header bytes are the controller's own.
  const std::uint32_t type = GetU32(s.data() + DeviceSummary::kDeviceTypeOffset);
  if (type != 55 && type != 57 && type != 121) return;
  std::memcpy(image.data() + 0x4003, s.data() + 243, 4);
  std::memcpy(image.data() + 0x4007, s.data() + 247, 2);
  std::memcpy(image.data() + 0x4009, s.data() + 249, 4);
  // The summary keeps this number little-endian and the image keeps it big-endian: 0x1234 is read
  // from 34 12 and written as 12 34. Only the low 16 bits are taken.
  qToBigEndian(std::uint16_t(GetU32(s.data() + 253) & 0xFFFF), image.data() + 0x400D);
}

// Makes an image take on the identity held in a summary: address, network fields, type and
// firmware code. Its parts are left as they are.
void CarryDeviceIdentity(std::span<std::uint8_t, DeviceImage::kSize> image,
                         std::span<const std::uint8_t, DeviceSummary::kSize> s) {
  std::memcpy(image.data() + 4, s.data() + 7, 3);
  CarryNetworkFields(image, s);
  const std::uint8_t type = s[DeviceSummary::kDeviceTypeOffset];
  image[0x80080] = type;
  image[0x80076] = type == '4' ? 0 : 3;
  const int code = GetU16(s.data() + DeviceSummary::kFirmwareCodeOffset);
  // The image has one byte for the code, offset by 500: 617 becomes 117. Codes below 500 become 0
  // and those above 755 become 255, so no value wraps round.
  image[0x800B7] = code < 500 ? 0 : code > 755 ? 255 : std::uint8_t(code - 500);
}

// Replaces the controller `target` on a port by the contents of `source`. The image and block come
// from the source, while address and network fields stay the target's, so the controller remains
// reachable. A new node takes the target's place and is returned in `fresh`; on 0 the target is
// still there.
std::uint32_t CTreeOps::SendDeviceToPort(TreeHandle target, TreeHandle source, TreeHandle* fresh) {
  if (ReadOnlyRefused()) return 0;
  TreeHandle port;
  ComChannel* channel = nullptr;
  std::array<std::uint8_t, 3> address;
  std::array<std::uint8_t, DeviceSummary::kSize> targetSummary, sourceSummary;
  if (!PortOf(target, &port, &channel, &address) || !m_tree.GetDeviceSummary(target, targetSummary, nullptr, nullptr, true) ||
      !m_tree.GetDeviceSummary(source, sourceSummary, nullptr, nullptr, true))
    return 0;
  QByteArray bytes(qsizetype(DeviceImage::kSize), '\0');
  const std::span<std::uint8_t, DeviceImage::kSize> image(reinterpret_cast<std::uint8_t*>(bytes.data()),
                                                          DeviceImage::kSize);
  if (!m_tree.BuildDeviceImage(source, image) || m_tree.Host().IsPortLogging(port)) return 0;
  // An image without parts would leave the controller empty, so it is refused with a message
  // before anything in the tree changes.
  if (!ImageHasParts(image)) {
    m_host->FlashError(kIdsNoPart1);
    return 0;
  }
  CarryNetworkFields(image, targetSummary);
  const auto kindRecord = m_tree.Tree().PayloadView(port);
  const std::uint8_t portKind = CConstPortRecord(kindRecord).Kind();
  std::array<std::uint8_t, 256> block;
  std::memcpy(block.data(), sourceSummary.data() + 4, 256);
  if (ServesStations(portKind)) {
    // The address is held twice, in the image sent and in the block shown by the new node; both
    // must carry the target's, or later writes would go to the source's address.
    std::memcpy(image.data() + 4, targetSummary.data() + 7, 3);
    std::memcpy(block.data() + 3, targetSummary.data() + 7, 3);
  } else {
    std::memset(image.data() + 4, 0, 3);
    std::memset(block.data() + 3, 0, 3);
  }
  TreeBusyGuard guard(*this);
  const TreeHandle parent = m_tree.Tree().GetParentItem(target);
  const std::uint32_t targetFlags = m_tree.Tree().GetItemFlags(target);
  // The new node is made first and the old one goes only when the channel took the write.
  const TreeHandle node = Inserted(m_tree.InsertPortDevice(parent, 0, kImageSending, 0, block.data()));
  if (node == TREE_NONE) return 0;
  m_host->ChildrenReordered(parent);
  m_tree.Tree().SetItemFlags(node, targetFlags);
  // What the controller's image held beyond its parts stays known while the write runs (the
  // image that comes back has no bank-8 header).
  m_tree.SetOrigin(node, m_tree.Origin(target));
  KeepBank8Header(bytes);
  const std::uint32_t id = channel->QueueWriteDevice(bytes, address.data(), true, node, source);
  if (id == 0) {
    // The guard above is still held, so this deletion, like that of the target below, is only
    // queued and runs when the outermost guard ends.
    DeleteItem(node);
    return 0;
  }
  DeleteItem(target);
  m_tree.ChangeItemFlags(node, TreeFlag::kBusy, TreeFlag::kDeletable | TreeFlag::kDraggable);
  // Called while the target still stands, because its deletion waits for the guard; the host can
  // therefore still look at both nodes when it moves its references over.
  m_tree.Host().ItemReplaced(target, node);
  m_host->ItemChanged(node);
  if (fresh) *fresh = node;
  return id;
}

// ---- New items ----------------------------------------------------------------------------------------

std::array<std::uint8_t, DeviceSummary::kSize> NewDeviceSummary(std::uint32_t packedNow, const QString& user) {
  std::array<std::uint8_t, DeviceSummary::kSize> s{};
  std::uint8_t* b = s.data() + DeviceSummary::kDeviceDataOffset;
  PutNameField(std::span<std::uint8_t>(b + 15, 30), LoadK7String(kIdsUnknown));
  StampDeviceBlock(std::span<std::uint8_t, 256>(b, 256), packedNow, user, GetProgramVersionNumber());
  // These copies must follow the stamp, whose user, program number and date they duplicate. Later
  // stamps write only 11, 195 and 235, so the copies at 165, 233 and 7 keep the values from when
  // the summary was made.
  std::memcpy(b + 165, b + 195, 30);
  std::memcpy(b + 233, b + 235, 2);
  std::memcpy(b + 7, b + 11, 4);
  b[0] = 3;
  const CK7ToolApp* app = K7App();
  b[1] = app && app->CurrentLanguage().compare(QStringLiteral("deutsch"), Qt::CaseInsensitive) == 0 ? 0 : 1;
  b[2] = 1;
  b[5] = 0x80;
  b[255] = 1;
  const char* texts[4] = {"MULTIPROCESS-K7     ", "K7Tool 2000-2026    ", "....................",
                          "K7Tool project 2026 "};
  // Each text is exactly 20 characters with its padding, and the terminating zero is not copied; a
  // shorter text would make the copy read past its end.
  for (int i = 0; i < 4; ++i) std::memcpy(s.data() + 2500 + 20 * i, texts[i], 20);
  return s;
}

TreeHandle CTreeOps::NewDevice(TreeHandle selection, bool k7x) {
  if (ReadOnlyRefused()) return TREE_NONE;
  CTreeMgr& t = m_tree.Tree();
  TreeBusyGuard guard(*this);
  const std::uint32_t sf = t.GetItemFlags(selection);
  // A folder in the device pool receives the new controller; with any other selection it goes to
  // the top of the pool.
  const TreeHandle parent = (sf & TreeFlag::kDeviceFolder) && Kind(sf) == kKindDevicePool
                                ? selection
                                : m_tree.FindTopNode(kKindDevicePool);
  const auto summary = NewDeviceSummary(m_host->PackedNow(), m_host->UserName());
  const TreeHandle device =
      m_tree.InsertNode(0x3800400B, summary, parent, LoadK7String(kIdsUnknown), kImageNewDevice);
  if (device == TREE_NONE) return TREE_NONE;
  const unsigned blocks = k7x ? 16 : 1;
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned g = 0; g < 4; ++g) {
      std::array<std::uint8_t, 4> value;
      PutU32(value.data(), b * 4 + g);
      if (m_tree.InsertNode(0x200B, value, device, GroupLabel(b, g, m_tree.UseGroups()), kImageFolder) == TREE_NONE) {
        // The host has not heard of the node yet, so the tree alone removes it, together with the
        // groups already made. The host is told once, when the controller is complete.
        m_tree.DeleteItem(device);  // not shown yet
        return TREE_NONE;
      }
    }
  if (m_tree.InsertNode(0x80B, {}, device, LoadK7String(kIdsMeasuring), kImageMeasure) == TREE_NONE ||
      m_tree.InsertNode(0x40B, {}, device, LoadK7String(kIdsAlarms), kImageAlarm) == TREE_NONE) {
    m_tree.DeleteItem(device);
    return TREE_NONE;
  }
  Inserted(device);
  Sorted(parent);
  return device;
}

TreeHandle CTreeOps::NewGasAlias(TreeHandle selection) {
  if (ReadOnlyRefused()) return TREE_NONE;
  CTreeMgr& t = m_tree.Tree();
  if (!(t.GetItemFlags(selection) & TreeFlag::kGasEntry)) return TREE_NONE;
  const auto payload = t.PayloadView(selection);
  if (payload.size() != kGasItemSize) return TREE_NONE;
  // The code is copied out of the selected entry before the insert, so no view into the tree's
  // storage is held while the tree grows.
  const std::array<std::uint8_t, kGasItemSize> code{payload[0], payload[1], payload[2], payload[3]};
  // The alias hangs below its gas entry with the same code and can be renamed, dragged and
  // deleted, which 0x38020003 states along with kind 3.
  return Inserted(m_tree.InsertNode(0x38020003, code, selection, LoadK7String(kIdsNewGas), kImageGas));
}
