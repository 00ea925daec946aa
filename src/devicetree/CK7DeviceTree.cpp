/*
 * Keeps the data side of the device tree: nodes live in m_tree, and their label, image, overlay
 * and origin live in m_views under the same slot index. InsertNode and DeleteItem keep the two in
 * step together with the undo histories and port channels, so nodes should be added and removed
 * through them. A controller image is split by InsertDeviceImage into a summary node, group nodes,
 * part nodes and two list nodes, and BuildDeviceImage joins them again, using the stored
 * DeviceOrigin for bytes the nodes do not hold. The record readers prefer an open editor's live
 * copy over the stored payload. BuildRoots has to run first, because the pool and gas methods look
 * up their fixed top node and give up without it.
 */
#include "devicetree/CK7DeviceTree.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/Cp1252.h"
#include "core/K7Strings.h"
#include "platform/K7Paths.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// The three kIds values are string ids for LoadK7String; the kImage values below are image indexes
// stored in NodeView::image.
constexpr unsigned kIdsUnknown = 61253;
constexpr unsigned kIdsMeasuring = 62001;
constexpr unsigned kIdsAlarms = 62002;
constexpr int kImageFolder = 12;
constexpr int kImagePart = 11;
constexpr int kImageMeasure = 4;
constexpr int kImageAlarm = 66;
constexpr int kImageGas = 18;
constexpr std::size_t kListHead = 34;  // 30-byte device name, u32 count

// The span does not own the bytes, so it may be used only while the buffer behind the view lives
// and is unchanged.
std::span<const std::uint8_t> AsBytes(QByteArrayView v) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), std::size_t(v.size()));
}

// The folder presets ship in: <prefix>/share/k7tool beside <prefix>/bin, else the program
// folder itself (a run from the build tree).
QString PresetFolder() {
  // For a program in /opt/x/bin this gives /opt/x/share/k7tool.
  const QString program = k7::ProgramFolder();
  const QString share = QDir(program).absoluteFilePath(QStringLiteral("../share/k7tool"));
  // Both tests must hold: a folder named bin without the share folder beside it still reads its
  // presets from the program folder.
  if (QFileInfo(program).fileName() == QLatin1String("bin") && QFileInfo(share).isDir())
    return QDir::cleanPath(share);
  return program;
}

}  // namespace

// The two presets always come from the preset folder. The other paths come from GetDataFilePath,
// most of them with a "Paths" key; alarms and measures pass an empty section and key.
DeviceTreePaths DeviceTreePaths::Default() {
  DeviceTreePaths p;
  const QString presets = PresetFolder();
  p.devicePreset = presets + QStringLiteral("/K7Preset.BIN");
  p.partPreset = presets + QStringLiteral("/PtPreset.BIN");
  p.devicePool = CK7ToolApp::GetDataFilePath(QStringLiteral("Paths"), QStringLiteral("K7Pool"), QStringLiteral("K7Pool.Bin"));
  p.partPool = CK7ToolApp::GetDataFilePath(QStringLiteral("Paths"), QStringLiteral("PartPool"), QStringLiteral("PartPool.Bin"));
  // The default gas table ships with the program but may be replaced by the user's copy.
  p.defaultGases = CK7ToolApp::GetDataFilePath(QStringLiteral("Paths"), QStringLiteral("K7DefGases"), QStringLiteral("K7DefGas.BIN"));
  // The shipped table is taken only when the data folder has none and the shipped one exists. If
  // both are missing, the data folder path stays, so a failed load names the place where a user's
  // copy would belong.
  if (!QFileInfo::exists(p.defaultGases) && QFileInfo::exists(presets + QStringLiteral("/K7DefGas.BIN")))
    p.defaultGases = presets + QStringLiteral("/K7DefGas.BIN");
  p.gasTable = CK7ToolApp::GetDataFilePath(QStringLiteral("Paths"), QStringLiteral("Gas"), QStringLiteral("K7GasTab.Bin"));
  p.alarms = CK7ToolApp::GetDataFilePath(QString(), QString(), QStringLiteral("Errors.Bin"));
  p.measures = CK7ToolApp::GetDataFilePath(QString(), QString(), QStringLiteral("Messwert.Bin"));
  return p;
}

// Uses the same file names as Default, but reads no profile and tests no file for existence, so
// the result depends on the folder alone.
DeviceTreePaths DeviceTreePaths::InFolder(const QString& folder) {
  DeviceTreePaths p;
  auto f = [&](const char* name) { return folder + QLatin1Char('/') + QLatin1String(name); };
  p.devicePreset = f("K7Preset.BIN");
  p.devicePool = f("K7Pool.Bin");
  p.partPreset = f("PtPreset.BIN");
  p.partPool = f("PartPool.Bin");
  p.defaultGases = f("K7DefGas.BIN");
  p.gasTable = f("K7GasTab.Bin");
  p.alarms = f("Errors.Bin");
  p.measures = f("Messwert.Bin");
  return p;
}

// Without a host the tree points at its own m_defaultHost. That pointer stays valid because the
// class cannot be copied; a host passed in is not owned and must outlive the tree. The gas table
// starts as the built-in one, so DefaultGasTable is usable before any file is loaded.
CK7DeviceTree::CK7DeviceTree(IDeviceTreeHost* host, DeviceTreePaths paths)
    : m_host(host ? host : &m_defaultHost), m_paths(std::move(paths)), m_defaultGases(BuiltInGasTable()) {
  m_useGroups = K7App()->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), 1) != 0;
  m_deleteAlarms = K7App()->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7ErrorAutoDelete"), 0) != 0;
  // The cast drops the high bits, so the value wraps after about 49.7 days. It serves as a
  // changing stamp for rebuilt headers, not as a time to compare.
  m_tick = [] {
    return std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
  };
}

CK7DeviceTree::~CK7DeviceTree() = default;

// ---- Nodes ------------------------------------------------------------------------------------

NodeView* CK7DeviceTree::ViewOf(TreeHandle node) {
  // Slots are added on demand, so a node that has no view yet gets a default one here. The
  // returned pointer is good only until m_views grows again: fetch it anew after each insertion
  // instead of keeping it.
  const std::int32_t i = m_tree.Tree().FindNode(node);
  if (i < 0) return nullptr;
  if (std::size_t(i) >= m_views.size()) m_views.resize(m_tree.Tree().Capacity());
  return &m_views[std::size_t(i)];
}

// Returns a copy, and a default view (image -1, no origin) for a dead handle or a slot that has no
// view yet. Being const, it cannot grow m_views as ViewOf does.
NodeView CK7DeviceTree::View(TreeHandle node) const {
  const std::int32_t i = m_tree.Tree().FindNode(node);
  return i < 0 || std::size_t(i) >= m_views.size() ? NodeView{} : m_views[std::size_t(i)];
}

// Reads the label alone, which spares path building and sorting the copy of a whole NodeView with
// its shared origin.
QString CK7DeviceTree::Label(TreeHandle node) const {
  const std::int32_t i = m_tree.Tree().FindNode(node);
  return i < 0 || std::size_t(i) >= m_views.size() ? QString() : m_views[std::size_t(i)].label;
}

void CK7DeviceTree::SetOrigin(TreeHandle node, std::shared_ptr<const DeviceOrigin> origin) {
  if (NodeView* v = ViewOf(node)) v->origin = std::move(origin);
}

void CK7DeviceTree::SetLabel(TreeHandle node, const QString& label) {
  if (NodeView* v = ViewOf(node)) v->label = label;
}

TreeHandle CK7DeviceTree::InsertNode(std::uint32_t flags, std::span<const std::uint8_t> payload, TreeHandle parent,
                                     const QString& label, int image, TreeHandle insertAfter) {
  // The node is stored first because its slot index, which the view needs, exists only afterwards.
  // On failure nothing has been added to m_views.
  const TreeHandle h = m_tree.InsertItem(flags, payload, parent, insertAfter);
  if (h != TREE_NONE) {
    // A copied payload brings the undo id of its source: the new item has no history.
    const std::size_t slot = UndoSlotOffset(flags, payload.size());
    // Left in place, the copied id would claim a history that m_undo does not hold for this
    // handle.
    if (slot != kNoUndoSlot) PutU32(m_tree.MutablePayload(h).data() + slot, 0);
    const std::size_t i = std::size_t(m_tree.Tree().FindNode(h));
    if (i >= m_views.size()) m_views.resize(m_tree.Tree().Capacity());
    // Overwriting the whole view also drops the origin and overlay of the node that used this slot
    // before. A copied controller therefore needs SetOrigin after its insertion.
    m_views[i] = NodeView{label, image, 0};
  }
  return h;
}

bool CK7DeviceTree::BuildRoots() {
  // A second call does nothing once a root exists, so the top nodes are not doubled.
  if (m_tree.GetRootItem() != TREE_NONE) return true;
  const TreeHandle root = InsertNode(kRootSpec.flags, {}, TREE_ROOT, LoadK7String(kRootSpec.labelId), kRootSpec.image);
  if (root == TREE_NONE) return false;
  for (const TopNodeSpec& s : kTopNodeSpecs)
    if (InsertNode(s.flags, {}, root, LoadK7String(s.labelId), s.image) == TREE_NONE) return false;
  return true;
}

// Compares the kind bits alone and looks only at direct children of the root, so deeper nodes,
// which carry the same kind as their top node, are not found by mistake.
TreeHandle CK7DeviceTree::FindTopNode(std::uint32_t kind) const {
  for (TreeHandle c = m_tree.GetChildItem(m_tree.GetRootItem()); c != TREE_NONE; c = m_tree.GetNextSiblingItem(c))
    if ((m_tree.GetItemFlags(c) & TreeFlag::kKindMask) == kind) return c;
  return TREE_NONE;
}

// A negative overlay leaves the present one as it is. The host is told after the view has changed,
// so it reads the new values when it redraws.
void CK7DeviceTree::SetImage(TreeHandle node, int image, int overlay) {
  NodeView* v = ViewOf(node);
  if (!v) return;
  v->image = image;
  if (overlay >= 0) v->overlay = overlay;
  m_host->ItemImageChanged(node);
}

bool CK7DeviceTree::DeleteItem(TreeHandle node) {
  // The handles are collected before the deletion, since the subtree can no longer be walked
  // afterwards.
  std::vector<TreeHandle> gone{node};
  for (TreeHandle h = m_tree.GetNextItem(TREE_NONE, node); h != TREE_NONE; h = m_tree.GetNextItem(h, node))
    gone.push_back(h);
  // The histories of the deleted items go with them.
  const bool ok = m_tree.DeleteItem(node, [this](TreeHandle h, std::uint32_t, std::span<std::uint8_t>) {
    m_undo.erase(h);
  });
  // A freed slot keeps its old view until the slot is reused (InsertNode overwrites it); a dead
  // handle finds no slot, so the old view is never seen.
  for (TreeHandle h : gone)
    if (!m_tree.IsValid(h)) m_channels.remove(h);
  return ok;
}

bool CK7DeviceTree::DeleteChildItems(TreeHandle node) {
  TreeHandle c = m_tree.GetChildItem(node);
  while (c != TREE_NONE) {
    // The next sibling is fetched before the deletion, because a deleted handle leads nowhere. The
    // loop stops at the first failure, and the children after it stay.
    const TreeHandle next = m_tree.GetNextSiblingItem(c);
    if (!DeleteItem(c)) return false;
    c = next;
  }
  return true;
}

std::uint32_t CK7DeviceTree::ChangeItemFlags(TreeHandle node, std::uint32_t set, std::uint32_t clear) {
  if (!m_tree.HasData(node)) return 0;
  // `set` wins where both masks name a bit: old 0x0F with set 0x04 and clear 0x06 gives 0x04 |
  // 0x09 = 0x0D.
  const std::uint32_t flags = set | (m_tree.GetItemFlags(node) & ~clear);
  m_tree.SetItemFlags(node, flags);
  return flags;
}

// The payload lengths are tested before any byte is read, so a node whose payload does not fit its
// flags is sorted by flags and label alone.
TreeSortKey CK7DeviceTree::SortKey(TreeHandle node) const {
  TreeSortKey key;
  key.flags = m_tree.GetItemFlags(node);
  key.label = Label(node);
  const auto payload = m_tree.PayloadView(node);
  // The port number is a u32 at offset 6, hence the need for at least 10 bytes.
  if ((key.flags & TreeFlag::kComPort) && payload.size() >= 10) key.comNumber = GetU32(payload.data() + 6);
  if ((key.flags & TreeFlag::kDevice) && payload.size() == DeviceSummary::kSize)
    key.stationLine = payload[8] * 2u + (payload[9] & 1u);
  if ((key.flags & TreeFlag::kGroup) && payload.size() == 4) key.groupNumber = GetU32(payload.data());
  return key;
}

void CK7DeviceTree::SortChildren(TreeHandle node) {
  // The keys are built once per child, before anything moves, so the comparison does not have to
  // read the tree again.
  std::vector<std::pair<TreeSortKey, TreeHandle>> kids;
  for (TreeHandle c = m_tree.GetChildItem(node); c != TREE_NONE; c = m_tree.GetNextSiblingItem(c))
    kids.emplace_back(SortKey(c), c);
  if (kids.size() < 2) return;
  // A stable sort keeps children with equal keys in their present order, so sorting again does not
  // shuffle them.
  std::stable_sort(kids.begin(), kids.end(),
                   [](const auto& a, const auto& b) { return CompareTreeItems(a.first, b.first) < 0; });
  TreeHandle after = TREE_FIRST;
  for (const auto& k : kids) {
    // Only a child whose predecessor is wrong is moved. With B, A, C in the tree, A is moved to
    // the front; B then follows A and C follows B, so neither is touched.
    if (m_tree.GetPrevSiblingItem(k.second) != (after == TREE_FIRST ? TREE_NONE : after))
      m_tree.MoveItem(k.second, node, after);
    after = k.second;
  }
}

QString CK7DeviceTree::GetItemPath(TreeHandle node) const {
  QStringList pieces;
  for (TreeHandle h = node; h != TREE_NONE; h = m_tree.GetParentItem(h)) {
    // The fixed top node and the root end the walk and do not appear in the path.
    if (m_tree.GetItemFlags(h) >= TreeFlag::kFixed) break;
    QString piece = Label(h);
    // Quotes inside a label are removed first, so that the quotes added around a label with a
    // space stay unambiguous. A folder Hall 2 holding M"1 gives "Hall 2"\M1.
    piece.remove(QLatin1Char('"'));
    if (piece.contains(QLatin1Char(' '))) piece = QLatin1Char('"') + piece + QLatin1Char('"');
    pieces.prepend(piece);
  }
  return pieces.join(QLatin1Char('\\'));
}

TreeHandle CK7DeviceTree::InsertFolder(TreeHandle parent, const QString& name, bool sort) {
  // The folder inherits its parent's low 27 bits, its kind among them, but not its state in the
  // top bits: a parent with 0x8001000A gives 0x0001000A | 0x38000000 = 0x3801000A.
  const std::uint32_t flags = (m_tree.GetItemFlags(parent) & ~0xF8000000u) | 0x38000000u;
  const TreeHandle h = InsertNode(flags, {}, parent, name, kImageFolder);
  if (h != TREE_NONE && sort) SortChildren(parent);
  return h;
}

// ---- Records ----------------------------------------------------------------------------------

bool CK7DeviceTree::GetPartItem(TreeHandle node, PartItem* out, std::uint32_t* flags, bool* changed, bool raw) const {
  // Cleared before the first test, so a caller that ignores the result never sees a stale value.
  // *out and *flags are written only once the node has passed the checks.
  if (changed) *changed = false;
  if (!out || node == TREE_NONE) return false;
  const auto payload = m_tree.PayloadView(node);
  const std::uint32_t f = m_tree.GetItemFlags(node);
  if (payload.size() != PartItem::kSize || (!raw && !(f & TreeFlag::kPart))) return false;
  std::copy(payload.begin(), payload.end(), out->bytes.begin());
  if (flags) *flags = f;
  std::array<std::uint8_t, 256> live;
  // Byte 14 tells what kind of record the editor holds: up to 9 for a part, 248 for a controller,
  // 249 for a material. A record of another kind is ignored and the stored one stands.
  if (!raw && m_host->GetEditorRecord(node, &live) && live[14] <= 9) {
    // The 256-byte record starts at offset 4. The bytes before it hold the undo id, which the
    // editor does not know, and keep their stored values. The comparison must come before the copy
    // that overwrites the stored record.
    const bool differs = !std::equal(live.begin(), live.end(), out->bytes.begin() + 4);
    std::copy(live.begin(), live.end(), out->bytes.begin() + 4);
    if (changed) *changed = differs;
  }
  return true;
}

// Works as GetPartItem does, with the controller's device block at offset 4 as the part the editor
// can replace. The presence bytes and the rest of the summary always come from the payload.
bool CK7DeviceTree::GetDeviceSummary(TreeHandle node, std::span<std::uint8_t, DeviceSummary::kSize> out,
                                     std::uint32_t* flags, bool* changed, bool raw) const {
  if (changed) *changed = false;
  if (node == TREE_NONE) return false;
  const auto payload = m_tree.PayloadView(node);
  const std::uint32_t f = m_tree.GetItemFlags(node);
  if (payload.size() != DeviceSummary::kSize || (!raw && !(f & TreeFlag::kDevice))) return false;
  std::copy(payload.begin(), payload.end(), out.begin());
  if (flags) *flags = f;
  std::array<std::uint8_t, 256> live;
  if (!raw && m_host->GetEditorRecord(node, &live) && live[14] == 248) {
    const bool differs = !std::equal(live.begin(), live.end(), out.begin() + 4);
    std::copy(live.begin(), live.end(), out.begin() + 4);
    if (changed) *changed = differs;
  }
  return true;
}

// A material is 32 bytes at offset 0 with its undo id behind them, unlike parts and controllers.
// Only the first 32 bytes of the editor's 256 are compared and taken; the rest is padding.
bool CK7DeviceTree::GetMaterialItem(TreeHandle node, std::span<std::uint8_t, kMaterialItemSize> out,
                                    std::uint32_t* flags, bool* changed, bool raw) const {
  if (changed) *changed = false;
  if (node == TREE_NONE) return false;
  const auto payload = m_tree.PayloadView(node);
  const std::uint32_t f = m_tree.GetItemFlags(node);
  if (payload.size() != kMaterialItemSize || (!raw && !(f & TreeFlag::kMaterial))) return false;
  std::copy(payload.begin(), payload.end(), out.begin());
  if (flags) *flags = f;
  std::array<std::uint8_t, 256> live;
  if (!raw && m_host->GetEditorRecord(node, &live) && live[14] == 249) {
    const bool differs = !std::equal(live.begin(), live.begin() + 32, out.begin());
    std::copy(live.begin(), live.begin() + 32, out.begin());
    if (changed) *changed = differs;
  }
  return true;
}

bool CK7DeviceTree::GetGasItem(TreeHandle node, std::array<std::uint8_t, kGasRecordSize>* out) const {
  // The kFixed test shuts out the gas list's own top node, which has the same kind as its entries.
  const std::uint32_t f = m_tree.GetItemFlags(node);
  const auto payload = m_tree.PayloadView(node);
  if (!out || (f & TreeFlag::kKindMask) != kKindGases || f >= TreeFlag::kFixed || payload.empty()) return false;
  // The name is cut after conversion, so the limit is 8 bytes of the 8-bit text and the copy
  // cannot reach the code byte at index 8. Shorter names keep the spaces from the fill.
  const QByteArray name = ToCp1252(Label(node)).left(8);
  out->fill(' ');
  std::memcpy(out->data(), name.constData(), std::size_t(name.size()));
  (*out)[8] = payload[0];
  return true;
}

bool CK7DeviceTree::GetDeviceAddress(TreeHandle node, std::array<std::uint8_t, 3>* out) const {
  // Goes by the payload length alone, without a flag test and without the editor's copy: the
  // address is the stored one even while the controller is being edited.
  const auto payload = m_tree.PayloadView(node);
  if (!out || payload.size() != DeviceSummary::kSize) return false;
  std::copy_n(payload.begin() + 7, 3, out->begin());
  return true;
}

bool CK7DeviceTree::GetDeviceNameField(TreeHandle node, std::array<std::uint8_t, 30>* out) const {
  const auto payload = m_tree.PayloadView(node);
  if (!out || payload.size() != DeviceSummary::kSize) return false;
  std::copy_n(payload.begin() + DeviceSummary::kNameOffset, 30, out->begin());
  return true;
}

TreeHandle CK7DeviceTree::FindAncestorWith(TreeHandle node, std::uint32_t bit) const {
  for (TreeHandle h = node; h != TREE_NONE; h = m_tree.GetParentItem(h))
    if (m_tree.GetItemFlags(h) & bit) return h;
  return TREE_NONE;
}

bool CK7DeviceTree::GetPartPosition(TreeHandle node, unsigned* part, unsigned* group, unsigned* block) const {
  const auto payload = m_tree.PayloadView(node);
  // The three pointers are written without a test and must not be null. They stay untouched when
  // the node is no part.
  if (payload.size() != PartItem::kSize) return false;
  const TreeHandle parent = m_tree.GetParentItem(node);
  const auto gv = m_tree.PayloadView(parent);
  // A part outside a group, for instance in the part pool, is no error: it reports 0, 0, 0 and
  // true, and part 0 tells the caller that there is no position.
  if (!(m_tree.GetItemFlags(parent) & TreeFlag::kGroup) || gv.size() != kGroupItemSize) {
    *part = 0;
    *group = 0;
    *block = 0;
    return true;
  }
  // The group value is block x 4 + group, so 22 gives group 2 and block 5. The stored part index
  // counts from 0, the reported number from 1.
  const std::uint32_t value = GetU32(gv.data());
  *part = payload[PartItem::kIndexOffset] + 1u;
  *group = value & 3;
  *block = value >> 2;
  return true;
}

TreeHandle CK7DeviceTree::FindListNode(TreeHandle device, std::uint32_t bit) const {
  for (TreeHandle c = m_tree.GetChildItem(device); c != TREE_NONE; c = m_tree.GetNextSiblingItem(c))
    if (m_tree.GetItemFlags(c) & bit) return c;
  return TREE_NONE;
}

TreeHandle CK7DeviceTree::FindPoolDeviceByName(const QString& name) const {
  const TreeHandle top = FindTopNode(kKindDevicePool);
  if (top == TREE_NONE) return TREE_NONE;
  // Walks the whole subtree, so controllers inside folders are found too. The first match in tree
  // order wins when names occur twice. Only the stored name is trimmed, so `name` must come
  // without padding.
  for (TreeHandle h = m_tree.GetNextItem(TREE_NONE, top); h != TREE_NONE; h = m_tree.GetNextItem(h, top)) {
    if (!(m_tree.GetItemFlags(h) & TreeFlag::kDevice)) continue;
    const auto p = m_tree.PayloadView(h);
    if (p.size() == DeviceSummary::kSize &&
        TrimmedField(p.subspan(DeviceSummary::kNameOffset, 30)).compare(name, Qt::CaseInsensitive) == 0)
      return h;
  }
  return TREE_NONE;
}

// ---- Controllers ------------------------------------------------------------------------------

TreeHandle CK7DeviceTree::InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize> source, TreeHandle parent,
                                            std::uint32_t kind, std::uint32_t deviceFlags, std::uint32_t partFlags,
                                            std::uint32_t measureFlags, std::uint32_t alarmFlags,
                                            TreeHandle insertAfter) {
  // The summary is made first, because the label, the presence tests and the adjustment of old
  // parts all work on it.
  std::array<std::uint8_t, DeviceSummary::kSize> summary;
  MakeDeviceSummary(summary, source);
  const std::uint8_t* status = source.data() + DeviceImage::kStatusOffset;
  const bool k7x = (status[StatusField::kFeatureFlags] & DeviceImage::kSixteenProgramsBit) != 0;
  const unsigned blocks = k7x ? 16 : 1;
  // Only a controller below a port without the sixteen-program bit may get fewer groups: a
  // highest-group byte of 1 gives 2 groups, and a byte of 7 is capped at 4. Elsewhere there are
  // always four, so parts can be placed in any group.
  const unsigned groups = kind == kKindPorts && !k7x ? std::min(status[StatusField::kHighestGroup] + 1u, 4u) : 4u;
  // Presets are never adjusted; level 0 switches the adjustment off in the part loop.
  const int adjustLevel = deviceFlags & TreeFlag::kPreset ? 0 : OldPartAdjustment(summary);

  const TreeHandle device =
      InsertNode(kind | deviceFlags | TreeFlag::kDevice, summary, parent,
                 TrimmedField(std::span<const std::uint8_t>(summary).subspan(DeviceSummary::kNameOffset, 30)),
                 GetDeviceLetterImage(status[253]), insertAfter);
  if (device == TREE_NONE) return TREE_NONE;
  if (deviceFlags & TreeFlag::kIncomplete) ViewOf(device)->overlay = 2;
  {
    // The origin covers the headers of all programs, even when only one block of group nodes is
    // built, so the unused ones survive a rebuild. Program 2, group 3 lies at (4 x 2 + 3) x 256 =
    // 2816.
    auto origin = std::make_shared<DeviceOrigin>();
    origin->headers.resize(kSummaryHeaderBytes);
    for (unsigned b = 0; b < DeviceImage::kPrograms; ++b)
      for (unsigned g = 0; g < 4; ++g)
        std::memcpy(origin->headers.data() + (4 * b + g) * kK7BlockSize, source.data() + DeviceImage::BlockOffset(b, g, 0),
                    kK7BlockSize);
    // Copied before the part loop can change the summary. The marks of an adjustment thus count as
    // changes against the origin and are merged into the headers by BuildDeviceImage.
    origin->summary = summary;
    std::memcpy(origin->trailer.data(), source.data() + DeviceImage::kStatusOffset, origin->trailer.size());
    ViewOf(device)->origin = std::move(origin);
  }

  // Parts are taken from the image; the old-firmware adjustment works on a copy of each record
  // and its marks go into the summary, which is stored again at the end.
  bool ok = true;
  bool adjusted = false;
  for (unsigned b = 0; b < blocks && ok; ++b) {
    for (unsigned g = 0; g < groups && ok; ++g) {
      std::uint8_t value[4];
      PutU32(value, b * 4 + g);
      const TreeHandle group = InsertNode(kind | TreeFlag::kGroup, value, device, GroupLabel(b, g, m_useGroups), kImageFolder);
      if (group == TREE_NONE) {
        ok = false;
        break;
      }
      for (unsigned j = 0; j < 31; ++j) {
        // Slots not marked in use get no node, whatever bytes the image holds there. Record 0 of a
        // group is its header, so part index j lies in record j + 1.
        if (!(summary[DeviceSummary::PresenceOffset(b, g, j + 1)] & DeviceSummary::kPartInUse)) continue;
        PartItem item = PartItem::FromRecord(
            std::span<const std::uint8_t, 256>(source.data() + DeviceImage::BlockOffset(b, g, j + 1), 256), std::uint8_t(j));
        // Changes the copied record and the local summary together. It has to run before
        // InsertNode, which stores the record and takes the label from it.
        if (adjustLevel && AdjustOldPartRecord(summary, item.Record(), b, g, j + 1, adjustLevel)) adjusted = true;
        const TreeHandle part = InsertNode(kind | partFlags | TreeFlag::kPart, item.bytes, group,
                                           PartLabel(PartRecordName(item.Record()), b, g, j + 1, m_useGroups), kImagePart);
        if (part == TREE_NONE) {
          ok = false;
          break;
        }
        if (partFlags & TreeFlag::kIncomplete) ViewOf(part)->overlay = 2;
      }
    }
  }
  TreeHandle lists[2] = {TREE_NONE, TREE_NONE};
  if (ok) {
    // Both list nodes start with an empty payload, which AppendList treats as no list yet.
    lists[0] = InsertNode(kind | measureFlags | TreeFlag::kMeasureNode, {}, device, LoadK7String(kIdsMeasuring), kImageMeasure);
    lists[1] = InsertNode(kind | alarmFlags | TreeFlag::kAlarmNode, {}, device, LoadK7String(kIdsAlarms), kImageAlarm);
    ok = lists[0] != TREE_NONE && lists[1] != TREE_NONE;
  }
  if (!ok) {
    // Nothing of a half-built controller stays in the tree.
    DeleteItem(device);
    return TREE_NONE;
  }
  if (measureFlags & TreeFlag::kIncomplete) ViewOf(lists[0])->overlay = 2;
  if (alarmFlags & TreeFlag::kIncomplete) ViewOf(lists[1])->overlay = 2;
  // The device node was stored with the unadjusted summary, so the changed one must replace it.
  if (adjusted) {
    m_tree.SetItemPayload(device, summary);
    ++m_adjustedDevices;
  }
  // The final sort decides the place among the siblings; insertAfter matters only between nodes
  // with equal keys.
  SortChildren(parent);
  return device;
}

TreeHandle CK7DeviceTree::InsertPortDevice(TreeHandle parent, TreeHandle replace, int image, int overlay,
                                           const std::uint8_t* deviceBlock) {
  // Both 0 and TREE_NONE mean that nothing is replaced. The old node takes its subtree and undo
  // histories with it, so its handle is dead afterwards.
  if (replace != 0 && replace != TREE_NONE) DeleteItem(replace);
  std::array<std::uint8_t, DeviceSummary::kSize> summary{};
  // deviceBlock must point to 256 readable bytes. The new node gets no origin and no children.
  if (deviceBlock) std::memcpy(summary.data() + 4, deviceBlock, 256);
  QString label = TrimmedField(std::span<const std::uint8_t>(summary).subspan(DeviceSummary::kNameOffset, 30));
  if (label.isEmpty()) label = LoadK7String(kIdsUnknown);
  const TreeHandle h = InsertNode(0x0200400E, summary, parent, label, image);
  if (h == TREE_NONE) return h;
  ViewOf(h)->overlay = overlay;
  SortChildren(parent);
  return h;
}

void CK7DeviceTree::NoteHeadersWritten(TreeHandle device, std::span<const std::uint8_t, kSummaryHeaderBytes> headers,
                                       std::uint64_t records, std::span<const std::uint8_t, DeviceSummary::kSize> summary) {
  // Without an origin there is nothing to bring up to date, and the call has no effect.
  const auto old = Origin(device);
  if (!old) return;
  // Copies of the controller share the old origin: it is replaced, never changed in place.
  auto fresh = std::make_shared<DeviceOrigin>(*old);
  // Bit 6 stands for program 1, group 2, whose record lies at 6 x 256 = 1536. Records whose bit is
  // clear keep the old origin's bytes, since they were not written.
  for (unsigned r = 0; r < 64; ++r)
    if (records >> r & 1)
      std::memcpy(fresh->headers.data() + r * kK7BlockSize, headers.data() + r * kK7BlockSize, kK7BlockSize);
  // The summary is replaced whole, not per record, because the next merge looks for changes
  // relative to it.
  std::copy(summary.begin(), summary.end(), fresh->summary.begin());
  SetOrigin(device, std::move(fresh));
}

bool CK7DeviceTree::BuildDeviceImage(TreeHandle device, std::span<std::uint8_t, DeviceImage::kSize> image) const {
  // The image is zeroed before any check, so the caller's buffer is overwritten even when the
  // result is false.
  std::fill(image.begin(), image.end(), std::uint8_t(0));
  std::array<std::uint8_t, DeviceSummary::kSize> summary;
  std::uint32_t flags = 0;
  // Read through GetDeviceSummary without `raw`, so unsaved changes in an open editor go into the
  // image. The same holds for the parts below.
  if (!GetDeviceSummary(device, summary, &flags) || (flags & TreeFlag::kIncomplete)) return false;
  const std::int32_t slot = m_tree.Tree().FindNode(device);
  const DeviceOrigin* origin =
      slot >= 0 && std::size_t(slot) < m_views.size() ? m_views[std::size_t(slot)].origin.get() : nullptr;
  const std::uint32_t tick = m_tick();
  std::vector<std::uint8_t> headers(kSummaryHeaderBytes);
  const std::span<std::uint8_t, kSummaryHeaderBytes> headerSpan(headers.data(), kSummaryHeaderBytes);
  // Makes all 64 records from the summary alone. They are the final result without an origin, and
  // the fallback for records the origin held as zeros.
  SummaryToHeaderRecords(summary, headerSpan, tick);
  if (origin) {
    // The origin's records with what the summary changed since (merged as a header write
    // merges them); every other byte stays as the controller's image had it. A record the
    // image held as zeros alone was never written there (a controller's header always carries
    // its marks): it is made whole from the summary, so that every group has its header.
    std::vector<std::uint8_t> merged(kSummaryHeaderBytes);
    MergeHeaderRecords(std::span<const std::uint8_t, kSummaryHeaderBytes>(origin->headers.data(), kSummaryHeaderBytes),
                       origin->summary, summary, std::span<std::uint8_t, kSummaryHeaderBytes>(merged.data(), kSummaryHeaderBytes));
    for (std::size_t r = 0; r < kSummaryHeaderBytes; r += kK7BlockSize) {
      const auto* from = origin->headers.data() + r;
      if (std::all_of(from, from + kK7BlockSize, [](std::uint8_t b) { return b == 0; })) continue;
      std::memcpy(headers.data() + r, merged.data() + r, kK7BlockSize);
    }
  }
  // Every group's header record goes into its header area; the presence bytes come from the
  // parts that are really there (an unused slot keeps what its origin held without bit 7).
  for (unsigned b = 0; b < 16; ++b)
    for (unsigned g = 0; g < 4; ++g) {
      std::uint8_t* dst = image.data() + DeviceImage::BlockOffset(b, g, 0);
      std::memcpy(dst, headers.data() + (4 * b + g) * kK7BlockSize, kK7BlockSize);
      // Bytes 97 to 127 are the presence bytes of part indexes 0 to 30. Those marked in use are
      // cleared here and set again only for parts found in the tree, so a deleted part does not
      // linger in the header.
      for (std::size_t j = 97; j < 128; ++j)
        if (!origin || (dst[j] & DeviceSummary::kPartInUse)) dst[j] = 0;
    }
  if (origin) std::memcpy(image.data() + DeviceImage::kStatusOffset, origin->trailer.data(), origin->trailer.size());
  // Must follow the trailer copy, which brings back the origin's flag. The bit is then derived
  // from the group nodes instead.
  image[DeviceImage::kFeatureFlagsOffset] &= std::uint8_t(~DeviceImage::kSixteenProgramsBit);
  // A part goes where its group node's value (block x 4 + group) puts it, whatever the order
  // of the controller's children in the tree.
  for (TreeHandle c = m_tree.GetChildItem(device); c != TREE_NONE; c = m_tree.GetNextSiblingItem(c)) {
    if (!(m_tree.GetItemFlags(c) & TreeFlag::kGroup)) continue;
    const auto value = m_tree.PayloadView(c);
    // Values from 64 up would point past the last program, so such a group and its parts are left
    // out.
    if (value.size() != kGroupItemSize || GetU32(value.data()) >= 4 * DeviceImage::kPrograms) continue;
    const unsigned block = GetU32(value.data()) / 4, group = GetU32(value.data()) % 4;
    // A group node in block 1 or higher is enough to set the bit, even when it holds no part.
    if (block > 0) image[DeviceImage::kFeatureFlagsOffset] |= DeviceImage::kSixteenProgramsBit;
    for (TreeHandle p = m_tree.GetChildItem(c); p != TREE_NONE; p = m_tree.GetNextSiblingItem(p)) {
      PartItem item;
      std::uint32_t pf = 0;
      if (!GetPartItem(p, &item, &pf)) continue;
      // A single incomplete part fails the whole image; the caller must not use what has been
      // filled in by then.
      if (pf & TreeFlag::kIncomplete) return false;
      const unsigned part = item.Index();
      // Index 30 is the last that fits, in record 31 of the group. A larger one would run into the
      // next group, so the part is skipped.
      if (part > 30) continue;
      const auto rec = item.Record();
      std::memcpy(image.data() + DeviceImage::BlockOffset(block, group, part + 1), rec.data(), 256);
      // Bit 7 marks the slot as used, bits 4 to 6 take the low three bits of record byte 15, and
      // bits 0 to 3 the low half of byte 14: values 3 and 2 give 0x80 | 0x30 | 0x02 = 0xB2.
      image[DeviceImage::BlockOffset(block, group, 0) + 97 + part] =
          std::uint8_t(0x80 | ((rec[15] & 7) << 4) | (rec[14] & 0x0F));
    }
  }
  // Set after the trailer copy, so the firmware code the origin held does not reach the built
  // image.
  image[DeviceImage::kStatusOffset + StatusField::kFirmwareCode] = 100;
  return true;
}

// The new item takes its kind from the pool node and stores a copy of the record. It has no group
// above it, so GetPartPosition reports part 0 for it.
TreeHandle CK7DeviceTree::AddPartToPool(std::span<const std::uint8_t, 256> record) {
  const TreeHandle pool = FindTopNode(kKindPartPool);
  if (pool == TREE_NONE) return TREE_NONE;
  const PartItem item = PartItem::FromRecord(record);
  const TreeHandle h = InsertNode((m_tree.GetItemFlags(pool) & TreeFlag::kKindMask) | 0x38001000u, item.bytes, pool,
                                  PartRecordName(record), kImagePart);
  if (h != TREE_NONE) SortChildren(pool);
  return h;
}

// ---- Alarm and measurement lists ---------------------------------------------------------------

bool CK7DeviceTree::AppendList(TreeHandle device, std::uint32_t bit, QByteArrayView list, bool measure) {
  const TreeHandle node = FindListNode(device, bit);
  // Only what the list's count describes is kept: bytes behind it would put the next list's
  // entries where the count does not reach.
  const std::size_t size = DescribedListSize(AsBytes(list), measure);
  // A list shorter than its 34-byte head is refused, and the stored list stays as it was.
  if (node == TREE_NONE || size < kListHead) return false;
  const auto add = AsBytes(list).first(size);
  const auto payload = m_tree.PayloadView(node);
  const auto old = payload.first(DescribedListSize(payload, measure));
  // An empty or too short payload has no usable head, so the new list is stored whole, with its
  // own device name and count.
  if (old.size() < kListHead) return m_tree.SetItem(node, m_tree.GetItemFlags(node), add) == 1;
  // The merged list is built in a buffer of its own, because `old` looks into the payload that
  // SetItem replaces.
  std::vector<std::uint8_t> merged(old.begin(), old.end());
  // Only the entries are appended; the new list's head is dropped and the stored device name
  // stays.
  merged.insert(merged.end(), add.begin() + kListHead, add.end());
  // The count must match the entries, because the next append cuts the list to what the count
  // describes: 3 stored and 2 added entries give 5.
  PutU32(merged.data() + 30, GetU32(old.data() + 30) + GetU32(add.data() + 30));
  return m_tree.SetItem(node, m_tree.GetItemFlags(node), merged) == 1;
}

bool CK7DeviceTree::AppendAlarmRecords(TreeHandle device, QByteArrayView list) {
  return AppendList(device, TreeFlag::kAlarmNode, list, false);
}

bool CK7DeviceTree::AppendMeasureRecords(TreeHandle device, QByteArrayView list) {
  return AppendList(device, TreeFlag::kMeasureNode, list, true);
}

// Empties the payload but keeps the list node, which AppendList needs to find again.
void CK7DeviceTree::ClearAlarmRecords(TreeHandle device) {
  const TreeHandle node = FindListNode(device, TreeFlag::kAlarmNode);
  if (node != TREE_NONE) m_tree.SetItem(node, m_tree.GetItemFlags(node), {});
}

void CK7DeviceTree::ClearMeasureRecords(TreeHandle device) {
  const TreeHandle node = FindListNode(device, TreeFlag::kMeasureNode);
  if (node != TREE_NONE) m_tree.SetItem(node, m_tree.GetItemFlags(node), {});
}

// ---- Gases ------------------------------------------------------------------------------------

void CK7DeviceTree::BuildGasList() {
  for (unsigned i = 0; i < 9; ++i) {
    std::array<std::uint8_t, kGasRecordSize> entry;
    // The table starts with 8 code bytes, followed by nine names of 8 bytes each. Entry 2 has its
    // name at 8 + 16 = 24 and its code in byte 2.
    std::memcpy(entry.data(), m_defaultGases.data() + 8 + 8 * i, 8);
    // The ninth name has no code byte in the table, as byte 8 already belongs to the first name;
    // it gets the fixed code 255.
    entry[8] = i < 8 ? m_defaultGases[i] : 255;
    InsertGasEntry(entry, true);
  }
}

// TREE_NONE can also mean that the entry is already there, so a caller should not take it for a
// failure. Names are compared without regard to case.
TreeHandle CK7DeviceTree::InsertGasEntry(std::span<const std::uint8_t, kGasRecordSize> entry, bool isDefault) {
  const TreeHandle gases = FindTopNode(kKindGases);
  if (gases == TREE_NONE) return TREE_NONE;
  const QString name = TrimmedField(entry.first(8));
  const std::uint8_t code = entry[8];
  TreeHandle parent = gases;
  std::uint32_t flags = isDefault ? 0x10010003u : 0x18030003u;
  // Only gases directly below the list are searched for the code, so aliases stay one level deep.
  // An alias gets the same flags whether or not isDefault is set.
  for (TreeHandle c = m_tree.GetChildItem(gases); c != TREE_NONE; c = m_tree.GetNextSiblingItem(c)) {
    const auto p = m_tree.PayloadView(c);
    if (p.empty() || p[0] != code) continue;
    if (Label(c).compare(name, Qt::CaseInsensitive) == 0) return TREE_NONE;
    parent = c;
    flags = 0x38020003u;
    break;
  }
  // Looks for the name among the future siblings. For a new gas this also refuses a name already
  // used by a gas with another code; for an alias it refuses a second one of that name under the
  // same gas.
  for (TreeHandle c = m_tree.GetChildItem(parent); c != TREE_NONE; c = m_tree.GetNextSiblingItem(c))
    if (Label(c).compare(name, Qt::CaseInsensitive) == 0) return TREE_NONE;
  std::uint8_t value[4] = {code, 0, 0, 0};
  return InsertNode(flags, value, parent, name, kImageGas);
}

QByteArray CK7DeviceTree::GetGasAliasTable() const {
  const TreeHandle gases = FindTopNode(kKindGases);
  // The first four bytes are kept free for the count, which is known only after the walk.
  QByteArray out(4, '\0');
  if (gases == TREE_NONE) return {};
  for (TreeHandle h = m_tree.GetNextItem(TREE_NONE, gases); h != TREE_NONE; h = m_tree.GetNextItem(h, gases)) {
    std::array<std::uint8_t, kGasRecordSize> rec;
    if (!GetGasItem(h, &rec)) {
      // One unreadable node must not cost the user every other alias: it alone is left out.
      m_host->WriteLog(LogType::Wrn, QStringLiteral("Gas list entry \"%1\" has no gas code; not saved").arg(Label(h)));
      continue;
    }
    out.append(reinterpret_cast<const char*>(rec.data()), qsizetype(rec.size()));
  }
  if (out.size() == 4) return {};
  // The count is in bytes, not records, and leaves out its own four: three entries give 27 in a
  // table of 31 bytes.
  PutU32(reinterpret_cast<std::uint8_t*>(out.data()), std::uint32_t(out.size() - 4));
  return out;
}

std::optional<std::vector<GasRecord>> CK7DeviceTree::GasRecords() const {
  // Builds the table anew on each call, so it reflects the present tree, and nodes without a gas
  // code are logged again.
  const QByteArray table = GetGasAliasTable();
  if (table.size() < 4) return std::nullopt;
  std::vector<GasRecord> out;
  // Steps over the count and reads whole records only: a table of 31 bytes is read at 4, 13 and
  // 22.
  for (qsizetype at = 4; at + 9 <= table.size(); at += 9)
    out.emplace_back(QByteArrayView(table.constData() + at, 8), std::uint8_t(table[at + 8]));
  return out;
}

void CK7DeviceTree::LogText(LogType type, unsigned id) { m_host->WriteLog(type, LoadK7String(id)); }
