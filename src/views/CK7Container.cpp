#include "views/CK7Container.h"

#include "core/CK7ToolApp.h"
#include "core/CLogWnd.h"
#include "core/CWaitDlg.h"
#include "core/K7AppLog.h"
#include "core/K7CommandIds.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "devicecomm/ComChannel.h"
#include "devicetree/TreeImport.h"
#include "partdata/PartRecord.h"
#include "views/CFolderView.h"
#include "views/CMeasureWnd.h"
#include "views/ContainerFileCommands.h"
#include "views/ContainerTreeOps.h"
#include "views/CSchweissView.h"
#include "views/CAlarmWnd.h"
#include "views/CWatchWnd.h"
#include "views/ContextMenuBuilder.h"
#include "views/DeviceTreeModel.h"
#include "views/MainFrameCommands.h"
#include "views/MessValues.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QShowEvent>

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned kIdsConfirmDelete = 45001;
constexpr unsigned kIdsMoveToBin = 45003;
constexpr unsigned kIdsFinallyDelete = 45005;
constexpr unsigned kIdsDuplicateName = 62000;
constexpr unsigned kIdsReadOnly = 62045;
constexpr unsigned kIdsDeleted = 63030;
constexpr unsigned kIdsCopied = 63032;
constexpr unsigned kIdsNotLoaded = 34785;
constexpr unsigned kIdsNewFolder = 40008;
constexpr unsigned kIdsUnknownPartKind = 64716;
constexpr unsigned kIdsNameNewFolder = 62071;


std::uint32_t Kind(std::uint32_t flags) { return flags & TreeFlag::kKindMask; }

bool IsPoolOrOnline(std::uint32_t kind) {
  return kind == kKindPartPool || kind == kKindDevicePool || kind == kKindPorts;
}

}  // namespace

CK7Container::CK7Container(QWidget* parent, DeviceTreePaths paths, bool load)
    : QWidget(parent), m_data(std::make_unique<CK7DeviceTree>(this, std::move(paths))) {
  setObjectName(QStringLiteral("container59648"));
  setCursor(Qt::SizeHorCursor);  // the gap between tree and view is the splitter bar
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(false);
  if (CK7ToolApp* app = K7App())
    m_data->SetDeleteAlarmsAfterRead(app->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7ErrorAutoDelete"), 0) != 0);

  m_model = new CDeviceTreeModel(m_data.get(), this);
  // Item editing holds the one busy guard of the tree: it stands before anything is loaded.
  m_opsHost = std::make_unique<ContainerOpsHost>(this);
  m_ops = std::make_unique<CTreeOps>(*m_data, m_opsHost.get());
  m_clip = std::make_unique<CTreeClipboard>(*m_ops);
  m_hosts = std::make_unique<CK7HostPorts>(*m_data, *m_ops, this);
  BuildTreeTop(load);
  m_tree = new CK7TreeCtrl(m_model, this, this);
  connect(m_tree, &CK7TreeCtrl::LabelEditStarted, this, &CK7Container::OnLabelEditStarted);
  connect(m_tree, &CK7TreeCtrl::LabelEditFinished, this, &CK7Container::OnLabelEditFinished);
  m_tree->setCursor(Qt::ArrowCursor);
  m_tree->expand(m_model->IndexOf(m_data->Tree().GetRootItem()));
  for (TreeHandle h = m_data->Tree().GetChildItem(m_data->Tree().GetRootItem()); h != TREE_NONE;
       h = m_data->Tree().GetNextSiblingItem(h))
    if (m_data->Tree().GetItemFlags(h) == kHostNodeFlags) m_tree->expand(m_model->IndexOf(h));

  ShowFolderView();
  // The item selected at the last close, else the root.
  TreeHandle start = TREE_NONE;
  if (CK7ToolApp* app = K7App())
    start = m_ops->FindNodeByPath(app->GetProfileString(QStringLiteral("Setup"), QStringLiteral("LastSelectedItemName"), QString()));
  if (start == TREE_NONE) start = m_data->Tree().GetRootItem();
  m_tree->SelectNode(start);
  m_tree->ReportSelection();
  m_tree->setFocus();

  m_folderTimer.setSingleShot(true);
  connect(&m_folderTimer, &QTimer::timeout, this, [this] {
    if (m_viewKind == ViewKind::Folder) ShowFolderView();
  });
  m_hosts->StartPolling();
  RegisterCommands();
  RegisterTreeOpsCommands();
  RegisterItemEditingCommands();
  RegisterHostCommands();
  RegisterMeasuringCommands();
  RegisterRequestCommands();
}

CK7Container::~CK7Container() {
  // What waits for the tree is dropped, not run, while the window goes.
  m_ops->DropDeferred();
  m_labelHold.reset();
  m_ops->DropArrivals();
  // Polls and channel waits end; every channel is retired.
  m_hosts.reset();
  m_channelWaitDlg.reset();
  delete m_view;
  // The views go before the model and the data they show.
  delete m_tree;
  m_tree = nullptr;
}

// ---- building ----------------------------------------------------------------------------------------

void CK7Container::BuildTreeTop(bool load) {
  CK7DeviceTree& d = *m_data;
  d.BuildRoots();
  CK7ToolApp* app = K7App();
  const bool local = !app || app->GetProfileInt(QStringLiteral("Ports"), QStringLiteral("local"), 1) != 0;
  if (local) m_hosts->InsertLocalHost();
  if (load) d.LoadAll();
  m_model->ResetAll();
  // The servers: this PC's first, then the ones the user added.
  if (load) m_hosts->LoadHosts(local);
}

void CK7Container::RegisterCommands() {
  CCommandMap& map = K7Commands();
  AttachContainerFileCommands(this);
  map.Add(kCmdDelete, kCmdPriorityContainer, this, [this](int) {
    CmdDelete();
    return true;
  }, [this](CCmdUI& ui) {
    const TreeHandle n = m_tree->SelectedNode();
    // Without the edit barrier (read-only mode, or an item that may not be deleted) only list
    // entries can go.
    ui.enabled = n != TREE_NONE && ((!GetReadOnlyMode() && (m_data->Tree().GetItemFlags(n) & TreeFlag::kDeletable)) ||
                                    (Kind(m_data->Tree().GetItemFlags(n)) == kKindSurveillance && SurveillanceEntryCount(n) > 0) ||
                                    (!GetReadOnlyMode() && AlarmEntryCount(n) > 0));
    return true;
  });
  map.Add(kCmdNewFolder, kCmdPriorityContainer, this, [this](int) {
    CmdNewFolder();
    return true;
  }, [this](CCmdUI& ui) {
    const TreeHandle n = m_tree->SelectedNode();
    ui.enabled = !GetReadOnlyMode() && n != TREE_NONE &&
                 (m_data->Tree().GetItemFlags(n) & (TreeFlag::kDeviceFolder | TreeFlag::kPartFolder));
    return true;
  });
  // Rescan a port (F5) and find all controllers of a host (Shift+F5): need a held host.
  auto heldHost = [this](CCmdUI& ui) {
    ui.enabled = m_hosts->IsHeld(m_hosts->GetHostNode(m_tree->SelectedNode()));
    return true;
  };
  map.Add(kCmdRefresh, kCmdPriorityContainer, this, [this](int) {
    m_hosts->RescanPort(m_tree->SelectedNode(), false);
    return true;
  }, [this, heldHost](CCmdUI& ui) {
    heldHost(ui);
    ui.enabled = ui.enabled && m_data->FindAncestorWith(m_tree->SelectedNode(), TreeFlag::kComPort) != TREE_NONE;
    return true;
  });
  map.Add(kCmdRefreshAll, kCmdPriorityContainer, this, [this](int) {
    const TreeHandle host = m_hosts->GetHostNode(m_tree->SelectedNode());
    if (host != TREE_NONE) m_hosts->RefreshHost(host, true);
    return true;
  }, heldHost);
  map.Add(kCmdReceive, kCmdPriorityContainer, this, [this](int) {
    CmdReceive();
    return true;
  }, [this](CCmdUI& ui) {
    const TreeHandle n = m_tree->SelectedNode();
    const std::uint32_t f = n == TREE_NONE ? 0 : m_data->Tree().GetItemFlags(n);
    ui.enabled = Kind(f) == kKindPorts &&
                 (f & (TreeFlag::kDevice | TreeFlag::kPart | TreeFlag::kAlarmNode | TreeFlag::kMeasureNode)) &&
                 !(f & TreeFlag::kBusy);
    return true;
  });
}

// ---- layout and the splitter --------------------------------------------------------------------------

int CK7Container::ClampSplitter(int x, int width) {
  if (x > width - kMinPane) x = width - kMinPane;
  if (x < kMinPane) x = kMinPane;
  return x;
}

void CK7Container::SetSplitterPos(int x) {
  m_splitter = ClampSplitter(x, width());
  Layout();
}

void CK7Container::Layout() {
  const int w = width(), h = height();
  int pos = m_splitter;
  if (pos < 0) {
    // Wide enough for the names the tree shows at first (long in some languages), up to a
    // third of the width; the tree scrolls sideways beyond that.
    const int names = m_tree ? m_tree->NamesWidth() : 0;
    const int def = std::max({kDefaultSplitter, w / 4, std::min(names, w / 3)});
    pos = K7App() ? K7App()->GetProfileInt(QStringLiteral("MAIN_WINDOW"), QStringLiteral("SPLITTER"), def) : def;
    // The first layout at the window's real size fixes the position.
    if (isVisible()) m_splitter = pos;
  }
  const int tree = ClampSplitter(pos, w);
  if (m_tree) m_tree->setGeometry(0, 0, tree, h);
  const int right = std::max(0, w - tree - kGap);
  int viewHeight = h;
  if (m_bottomPanel) {
    // The panel takes the lowest rows of the right column, the item view what is left above
    // it less a gap.
    const int panel = std::min(kBottomPanelHeight, h);
    m_bottomPanel->setGeometry(tree + kGap, h - panel, right, panel);
    viewHeight = std::max(0, h - panel - kGap);
  }
  if (m_view) m_view->setGeometry(tree + kGap, 0, right, viewHeight);
}

void CK7Container::resizeEvent(QResizeEvent*) { Layout(); }

void CK7Container::showEvent(QShowEvent*) { Layout(); }

void CK7Container::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().button());
}

void CK7Container::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  // The tree's edge keeps its distance to the pointer while the gap is dragged.
  m_dragX = int(e->position().x()) - (m_tree ? m_tree->width() : 0);
  m_dragging = true;
  grabMouse();
}

void CK7Container::mouseMoveEvent(QMouseEvent* e) {
  if (!m_dragging) return;
  m_splitter = ClampSplitter(int(e->position().x()) - m_dragX, width());
  Layout();
}

void CK7Container::mouseReleaseEvent(QMouseEvent* e) {
  if (!m_dragging) return QWidget::mouseReleaseEvent(e);
  releaseMouse();
  m_dragging = false;
  if (m_tree) m_splitter = m_tree->width();
}

void CK7Container::focusInEvent(QFocusEvent*) {
  if (m_tree) m_tree->setFocus();
}

// ---- item views ------------------------------------------------------------------------------------------

CFolderView* CK7Container::FolderView() const {
  return m_viewKind == ViewKind::Folder ? static_cast<CFolderView*>(m_view.data()) : nullptr;
}

CSchweissView* CK7Container::EditorView() const {
  return m_viewKind == ViewKind::Editor ? static_cast<CSchweissView*>(m_view.data()) : nullptr;
}

bool CK7Container::EnsureView(ViewKind kind) {
  if (m_view && m_viewKind == kind) return true;
  delete m_view;
  m_viewKind = ViewKind::None;
  QWidget* w = nullptr;
  switch (kind) {
    case ViewKind::Folder:
      w = new CFolderView(m_model, this, this);
      break;
    case ViewKind::Editor: {
      auto* v = new CSchweissView(this, this);
      v->setObjectName(QStringLiteral("view59650"));
      // Undo, Redo and Apply follow every stored cell edit.
      connect(v, &CSchweissView::CellCommitted, this, [] { K7Commands().RequestUpdate(); });
      w = v;
      break;
    }
    case ViewKind::Log:
      w = new CLogWnd(this);
      w->setObjectName(QStringLiteral("view59654"));
      break;
    case ViewKind::Watch:
      w = new CWatchWnd(this);
      break;
    case ViewKind::Alarm:
      w = new CAlarmWnd(this);
      break;
    case ViewKind::Measure:
      w = new CMeasureWnd(CMeasureWnd::Form::Child, this);
      w->setObjectName(QStringLiteral("measureWnd"));
      break;
    case ViewKind::None:
      break;
  }
  m_view = w;
  if (!w) return false;
  m_viewKind = kind;
  w->setCursor(Qt::ArrowCursor);
  Layout();
  w->show();
  return true;
}

bool CK7Container::StoreEditedItem(bool recordUndo) {
  if (!EditorView() || m_shown == TREE_NONE || !m_data->Tree().IsValid(m_shown)) return false;
  return m_ops->StoreEditedItem(recordUndo);
}

bool CK7Container::ShowFolderView() {
  StoreEditedItem();
  ParkEditorUndo();
  if (!EnsureView(ViewKind::Folder)) return false;
  const TreeHandle sel = m_tree ? m_tree->SelectedNode() : TREE_NONE;
  FolderView()->ShowNode(sel);
  m_shown = TREE_NONE;
  if (m_tree && (sel == TREE_NONE || m_data->Tree().GetChildItem(sel) == TREE_NONE)) m_tree->setFocus();
  return true;
}

bool CK7Container::ShowItemEditor(TreeHandle node, std::uint32_t flags) {
  const std::uint32_t kind = flags & 0xFE00;
  if (kind != TreeFlag::kPart && kind != TreeFlag::kDevice) return ShowFolderView();
  StoreEditedItem();
  ParkEditorUndo();
  if (!EnsureView(ViewKind::Editor)) return false;
  CSchweissView* editor = EditorView();
  if (kind == TreeFlag::kPart) {
    PartItem item;
    if (!m_data->GetPartItem(node, &item, nullptr, nullptr, true)) return ShowFolderView();
    editor->SetPart(item.Record().data());
    // A record whose process this program does not know shows as the empty part: say why
    // instead of leaving a blank editor.
    const int partKind = item.Record()[kOffKind];
    if (partKind > kKindRpvZ && partKind != kKindDeviceData && partKind != kKindMaterial && partKind != kKindEmpty)
      StatusBarErrorFlash(0, kIdsUnknownPartKind, m_data->Label(node), int(partKind));
    ComChannel* channel = m_data->ChannelOf(m_data->FindAncestorWith(node, TreeFlag::kComPort));
    editor->SetReadOnly((channel && channel->IsContinuousMeasuring()) || (flags & TreeFlag::kPreset));
  } else {
    std::array<std::uint8_t, DeviceSummary::kSize> summary{};
    if (!m_data->GetDeviceSummary(node, summary, nullptr, nullptr, true)) return ShowFolderView();
    editor->SetDeviceData(summary.data() + 4);
    editor->SetReadOnly(flags & TreeFlag::kPreset);
  }
  // A record that is still the one the history was parked with is no step: what the editor
  // adjusts on this load (another read-only state, the stamp of a store) is its own.
  bool unchanged = false;
  std::unique_ptr<UnDoReDo> history = m_data->TakeItemUndo(node, &unchanged);
  editor->AttachUndo(std::move(history), !unchanged);
  m_shown = node;
  RefreshItemView();
  return true;
}

bool CK7Container::ShowMaterialView(TreeHandle node, std::uint32_t flags) {
  StoreEditedItem();
  ParkEditorUndo();
  std::array<std::uint8_t, kMaterialItemSize> entry{};
  if (!m_data->GetMaterialItem(node, entry, nullptr, nullptr, true)) return ShowFolderView();
  if (!EnsureView(ViewKind::Editor)) return false;
  EditorView()->SetMaterialData(entry.data(), int(m_data->Tree().GetItemPosition(node)));
  EditorView()->SetReadOnly(flags & TreeFlag::kPreset);
  bool unchanged = false;
  std::unique_ptr<UnDoReDo> history = m_data->TakeItemUndo(node, &unchanged);
  EditorView()->AttachUndo(std::move(history), !unchanged);
  m_shown = node;
  return false;
}

bool CK7Container::ShowMeasureView(TreeHandle node) {
  StoreEditedItem();
  ParkEditorUndo();
  const auto list = m_data->Tree().PayloadView(node);
  const QByteArrayView bytes(reinterpret_cast<const char*>(list.data()), qsizetype(list.size()));
  if (mess::SeamCountInList(bytes) == 0) return ShowFolderView();
  if (!EnsureView(ViewKind::Measure)) return false;
  MeasureView()->SetMeasureList(bytes);
  m_shown = TREE_NONE;
  return true;
}

CMeasureWnd* CK7Container::MeasureView() const {
  return m_viewKind == ViewKind::Measure ? static_cast<CMeasureWnd*>(m_view.data()) : nullptr;
}

bool CK7Container::ShowLogView(TreeHandle node, std::uint32_t) {
  StoreEditedItem();
  ParkEditorUndo();
  if (!EnsureView(ViewKind::Log)) return false;
  m_shown = node;
  return true;
}

void CK7Container::OnNodeSelected(TreeHandle node) {
  if (!m_data->Tree().IsValid(node)) return;
  const std::uint32_t flags = m_data->Tree().GetItemFlags(node);
  const std::uint32_t kind = Kind(flags);
  if (kind == kKindMaterials) {
    if (flags & TreeFlag::kMaterial) ShowMaterialView(node, flags);
    else ShowFolderView();
  } else if (IsPoolOrOnline(kind)) {
    const std::uint32_t state = flags & (TreeFlag::kIncomplete | TreeFlag::kBusy);
    if (state == TreeFlag::kIncomplete) {
      // Not completely read and nothing queued: fetch what is missing from the controller.
      ShowFolderView();
      m_data->RequestRead(node);
    } else if (state) {
      ShowFolderView();
    } else {
      if (flags & TreeFlag::kAlarmNode) ShowAlarmView(node);
      else if (flags & TreeFlag::kMeasureNode) ShowMeasureView(node);
      else ShowItemEditor(node, flags);
    }
  } else if (kind == kKindActivity) {
    ShowLogView(node, flags);
  } else if (kind == kKindSurveillance) {
    ShowSurveillanceLog(node);
  } else {
    ShowFolderView();
  }
  Q_EMIT SelectionShown(node);
  K7Commands().RequestUpdate();
}

void CK7Container::ReshowSelection() {
  if (m_tree) m_tree->ReportSelection();
}

// ---- tree services ---------------------------------------------------------------------------------------

TreeHandle CK7Container::InsertNode(std::uint32_t flags, std::span<const std::uint8_t> payload, TreeHandle parent,
                                    const QString& label, int image, TreeHandle insertAfter) {
  const TreeHandle h = m_data->InsertNode(flags, payload, parent, label, image, insertAfter);
  if (h != TREE_NONE) m_model->NodeInserted(h);
  return h;
}

TreeHandle CK7Container::InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize> image, TreeHandle parent,
                                           std::uint32_t kind, std::uint32_t deviceFlags, std::uint32_t partFlags) {
  // The whole subtree is built in the store first and announced once: no view work per node.
  TreeHandle h = TREE_NONE;
  {
    TreeBusyGuard busy(*m_ops);
    h = m_data->InsertDeviceImage(image, parent, kind, deviceFlags, partFlags, 0, 0);
    if (h != TREE_NONE) m_model->NodeInserted(h);
  }
  return h;
}

TreeHandle CK7Container::InsertFolder(TreeHandle parent, const QString& name) {
  const TreeHandle h = m_data->InsertFolder(parent, name, false);
  if (h == TREE_NONE) return h;
  m_model->NodeInserted(h);
  SortChildren(h);
  return h;
}

void CK7Container::SortChildren(TreeHandle node) {
  const TreeHandle parent = m_data->Tree().GetParentItem(node);
  m_data->SortChildren(node);
  m_model->ChildrenReordered(parent == TREE_NONE ? node : parent);
}

bool CK7Container::DeleteItem(TreeHandle node) {
  if (node == TREE_NONE || !m_data->Tree().IsValid(node)) return false;
  // While the tree is busy (a walk, a deletion, a label edit) the node goes when it is free.
  if (m_ops->Busy()) return m_ops->DeleteItem(node);
  return DeleteItemNow(node);
}

bool CK7Container::DeleteItemNow(TreeHandle node) {
  if (node == TREE_NONE || !m_data->Tree().IsValid(node)) return false;
  const TreeHandle selected = m_tree ? m_tree->SelectedNode() : TREE_NONE;
  bool shownGoes = false;
  for (TreeHandle h = node; h != TREE_NONE; h = m_data->Tree().GetParentItem(h))
    if (h == m_shown) shownGoes = true;
  if (shownGoes || node == selected) {
    m_shown = TREE_NONE;
    // The editor must not hand its record back into a node that is going.
    if (m_viewKind != ViewKind::Folder) {
      delete m_view;
      m_viewKind = ViewKind::None;
    }
  }
  const TreeHandle parent = m_data->Tree().GetParentItem(node);
  // A port that goes shuts its channel down first.
  m_hosts->ReleasePortChannels(node);
  bool ok = false;
  {
    TreeBusyGuard busy(*m_ops);
    m_model->BeginRemoveNode(node);
    ok = m_data->DeleteItem(node);
    m_model->EndRemoveNode();
  }
  if (m_viewKind == ViewKind::None || node == selected || (m_viewKind == ViewKind::Folder && FolderView()->ShownNode() == node)) {
    if (parent != TREE_NONE && m_tree) m_tree->SelectNode(parent);
    ShowFolderView();
  }
  return ok;
}

bool CK7Container::DeleteChildItems(TreeHandle node) {
  bool ok = true;
  for (TreeHandle c = m_data->Tree().GetChildItem(node); c != TREE_NONE;) {
    const TreeHandle next = m_data->Tree().GetNextSiblingItem(c);
    ok = DeleteItem(c) && ok;
    c = next;
  }
  return ok;
}

std::uint32_t CK7Container::ChangeItemFlags(TreeHandle node, std::uint32_t set, std::uint32_t clear, bool quiet) {
  const std::uint32_t old = m_data->Tree().GetItemFlags(node);
  const std::uint32_t flags = m_data->ChangeItemFlags(node, set, clear);
  if (!flags) return 0;
  m_model->NodeChanged(node);
  const std::uint32_t stateBits = TreeFlag::kIncomplete | TreeFlag::kBusy;
  if (!quiet && ((old ^ flags) & stateBits) && m_tree && m_tree->SelectedNode() == node) m_tree->ReportSelection();
  return flags;
}

void CK7Container::WhenChannelIdle(ComChannel* channel, std::function<void()> then) {
  m_hosts->WhenChannelIdle(channel, std::move(then));
}

// ---- label edits -------------------------------------------------------------------------------------------

bool CK7Container::IsReadOnlyRefused() {
  if (!GetReadOnlyMode()) return false;
  StatusBarErrorFlash(0, kIdsReadOnly);
  return true;
}

int CK7Container::LabelEditLength(TreeHandle node) {
  return GetReadOnlyMode() ? 0 : MaxLabelLength(m_data->Tree().GetItemFlags(node));
}

QString CK7Container::LabelEditText(TreeHandle node) { return m_ops->StrippedLabel(node); }

bool CK7Container::AcceptLabel(TreeHandle node, const QString& typed, int mode) {
  if (IsReadOnlyRefused()) return false;
  QString text = typed;
  const CTreeOps::Renamed renamed = m_ops->RenameItem(node, &text);
  if (renamed == CTreeOps::Renamed::Taken) StatusBarErrorFlash(0, kIdsDuplicateName);
  if (renamed != CTreeOps::Renamed::Done) return false;
  // The editor showing the item takes the name too, so that its record does not bring the
  // old name back.
  if (node == m_shown && EditorView() &&
      (m_data->Tree().GetItemFlags(node) & (TreeFlag::kPart | TreeFlag::kDevice | TreeFlag::kMaterial)))
    EditorView()->SetPartName(text.toLatin1());
  m_model->NodeChanged(node);
  SortChildren(node);
  RefreshItemView();
  if (mode == kEditInFolder) m_folderTimer.start(kFolderRefreshMs);
  return true;
}

// ---- drag and drop -----------------------------------------------------------------------------------------

bool CK7Container::RefuseDrag(TreeHandle node) {
  if (IsReadOnlyRefused()) return true;
  const std::uint32_t f = m_data->Tree().GetItemFlags(node);
  if (f & TreeFlag::kDraggable) return false;
  if (Kind(f) == kKindPorts && (f & (TreeFlag::kDevice | TreeFlag::kPart))) StatusBarErrorFlash(0, kIdsNotLoaded);
  return true;
}

int CK7Container::DropAction(TreeHandle source, TreeHandle target, bool ctrl) {
  if (IsReadOnlyRefused()) return kDropRefused;
  return m_ops->DropActionOf(source, target, ctrl);
}

void CK7Container::Drop(TreeHandle source, TreeHandle target, bool ctrl) {
  int action = DropAction(source, target, ctrl);
  // A controller dragged to another folder is copied there, whatever the drop effect: its
  // source stays in place. Into the recycle bin it moves.
  if (action == kDropMove && (m_data->Tree().GetItemFlags(source) & TreeFlag::kDevice) &&
      Kind(m_data->Tree().GetItemFlags(target)) != kKindRecycleBin)
    action = kDropCopy;
  if (action == kDropMoveOrCopy) action = ctrl ? kDropCopy : kDropMove;
  const QString sourcePath = m_data->GetItemPath(source);
  switch (action) {
    case kDropMove:
      if (Kind(m_data->Tree().GetItemFlags(target)) == kKindRecycleBin &&
          AppMessageBox(this, K7Format(LoadK7String(kIdsMoveToBin), sourcePath), kMbYesNo | kMbIconQuestion) != kIdYes)
        return;
      StoreEditedItem();
      if (m_model->MoveNode(source, target, TREE_LAST)) {
        m_ops->AdoptBranchKind(source, Kind(m_data->Tree().GetItemFlags(target)));
        SortChildren(source);
        m_tree->SelectNode(source);
      }
      break;
    case kDropCopy: {
      StoreEditedItem();
      const TreeHandle sourceParent = m_data->Tree().GetParentItem(source);
      const TreeHandle fresh = m_ops->CopySubtree(source, target);
      if (fresh != TREE_NONE) FinishDroppedCopy(fresh, sourcePath, sourceParent == target);
      break;
    }
    case kDropReplace:
      if (!ReplaceByDrop(source, target)) QApplication::beep();
      break;
    case kDropApply:
      ApplyByDrop(source, target);
      break;
    default:
      QApplication::beep();
      break;
  }
  m_folderTimer.start(kFolderRefreshMs);
}

void CK7Container::DropFile(const QString& path) {
  Q_EMIT FileDropped(path);
  // A file dropped from the desktop is imported as if chosen in the import dialog.
  if (auto* files = findChild<CContainerFileCommands*>(QString(), Qt::FindDirectChildrenOnly)) files->ImportFiles({path});
}

// ---- menus and commands --------------------------------------------------------------------------------------

void CK7Container::ShowContextMenu(QPoint globalPos) {
  using mainframe::TreeMenu;
  const TreeHandle node = m_tree->SelectedNode();
  if (node == TREE_NONE) return;
  const std::uint32_t f = m_data->Tree().GetItemFlags(node);
  const TreeHandle port = m_data->FindAncestorWith(node, TreeFlag::kComPort);
  const auto portRec = m_data->Tree().PayloadView(port);
  const int portKind = port != TREE_NONE && portRec.size() >= kPortRecordSize ? CConstPortRecord(portRec).Kind() : -1;
  std::vector<std::pair<int, QString>> comPorts;
  TreeMenu kind = TreeMenu::Other;
  if ((f & ~TreeFlag::kBusy) == kHostNodeFlags) {
    const auto rec = m_data->Tree().PayloadView(node);
    if (rec.size() != kHostRecordSize) return;
    kind = TreeMenu::Host;
    // One item per COM port the host's server has.
    for (unsigned com = 1; com < 100; ++com)
      if (rec[HostRecord::kPortStateOffset + com] & HostPortState::kExists)
        comPorts.emplace_back(kCmdOffline + int(com),
                              CK7HostPorts::MakePortKey(com, GetU32(rec.data() + HostRecord::kServerOffset),
                                          GetU16(rec.data() + HostRecord::kServerPortOffset)));
  } else if (Kind(f) == kKindPorts) {
    kind = node == port ? TreeMenu::Port : (f & TreeFlag::kDevice) ? TreeMenu::OnlineDevice : TreeMenu::Online;
  } else if (f & TreeFlag::kDevice) {
    kind = TreeMenu::Device;
  } else if (f & TreeFlag::kPart) {
    kind = TreeMenu::Part;
  } else if (f & TreeFlag::kDeviceFolder) {
    kind = TreeMenu::DeviceFolder;
  } else if (f & TreeFlag::kPartFolder) {
    kind = TreeMenu::PartFolder;
  }
  delete m_menu;
  m_menu = new QMenu(this);
  m_menu->setObjectName(QStringLiteral("contextMenu"));
  K7Commands().RequestUpdate();
  FillContextMenu(m_menu, mainframe::ContextMenu(kind), portKind, comPorts);
  if (!m_menu->isEmpty()) m_menu->popup(globalPos);
}

void CK7Container::DeleteSelection() { K7Commands().Execute(kCmdDelete); }

void CK7Container::CmdDelete() {
  if (IsReadOnlyRefused()) return;
  const TreeHandle node = m_tree->SelectedNode();
  const std::uint32_t f = m_data->Tree().GetItemFlags(node);
  if (node != TREE_NONE && Kind(f) == kKindSurveillance) {
    DeleteSurveillanceEntries(node);
    return;
  }
  if (node != TREE_NONE && (f & 0xFE00) == TreeFlag::kAlarmNode) {
    DeleteAlarmEntries(node);
    return;
  }
  if (node == TREE_NONE || !(f & TreeFlag::kDeletable)) return;
  const QString path = m_data->GetItemPath(node);
  const TreeHandle bin = m_data->FindTopNode(kKindRecycleBin);
  if (Kind(f) == kKindRecycleBin || bin == TREE_NONE) {
    if (AppMessageBox(this, K7Format(LoadK7String(kIdsFinallyDelete), path), kMbYesNo | kMbIconQuestion) != kIdYes)
      return;
    if (DeleteItem(node)) K7AppLog().WriteLogMessage(LogType::Msg, kIdsDeleted, path);
    return;
  }
  // Deleting outside the bin moves the item into it.
  if (AppMessageBox(this, K7Format(LoadK7String(kIdsMoveToBin), path), kMbYesNo | kMbIconQuestion) != kIdYes) return;
  if (DropAction(node, bin, false) == kDropMove) Drop(node, bin, false);
}

void CK7Container::CmdNewFolder() {
  if (IsReadOnlyRefused()) return;
  const TreeHandle node = m_tree->SelectedNode();
  if (node == TREE_NONE) return;
  // A unique name among the new siblings: "New folder0001", "New folder0002", ...
  const QString name = UniqueChildName(*m_data, node, LoadK7String(kIdsNewFolder));
  StatusBarErrorFlash(0, kIdsNameNewFolder);
  const TreeHandle h = InsertFolder(node, name);
  if (h == TREE_NONE) {
    StopStatusBarErrorFlash();
    return;
  }
  EditLabelModal(h, [] { StopStatusBarErrorFlash(); });
}

void CK7Container::CmdReceive() { m_data->RequestRead(m_tree->SelectedNode()); }

void CK7Container::OpenNode(TreeHandle node) {
  if (!m_data->Tree().IsValid(node)) return;
  m_tree->expand(m_model->IndexOf(m_data->Tree().GetParentItem(node)));
  m_tree->expand(m_model->IndexOf(node));
  m_tree->SelectNode(node);
  m_tree->ReportSelection();
}

void CK7Container::GoUp(TreeHandle node) {
  const TreeHandle parent = m_data->Tree().GetParentItem(node);
  const TreeHandle grand = parent == TREE_NONE ? TREE_NONE : m_data->Tree().GetParentItem(parent);
  if (grand == TREE_NONE) return;
  m_tree->SelectNode(grand);
  m_tree->ReportSelection();
}

// ---- the host side of the data ------------------------------------------------------------------------------

bool CK7Container::GetEditorRecord(TreeHandle node, std::array<std::uint8_t, 256>* record) {
  CSchweissView* editor = EditorView();
  if (!editor || node != m_shown || node == TREE_NONE) return false;
  if (!(m_data->Tree().GetItemFlags(node) & (TreeFlag::kPart | TreeFlag::kDevice))) return false;
  return editor->GetPart(record->data(), 256);
}

void CK7Container::WriteLog(LogType type, const QString& text) { K7AppLog().WriteLogEntry(type, text); }

TreeHandle CK7Container::SelectedItem() { return m_tree ? m_tree->SelectedNode() : TREE_NONE; }

void CK7Container::ItemImageChanged(TreeHandle node) { m_model->NodeChanged(node); }

// ---- the view of hosts and ports ------------------------------------------------------------------------------

void CK7Container::NodeInserted(TreeHandle node) { m_model->NodeInserted(node); }
void CK7Container::NodeChanged(TreeHandle node) { m_model->NodeChanged(node); }
void CK7Container::ChildrenReordered(TreeHandle parent) { m_model->ChildrenReordered(parent); }
void CK7Container::ExpandNode(TreeHandle node) {
  if (m_tree) m_tree->expand(m_model->IndexOf(node));
}
bool CK7Container::DeleteNode(TreeHandle node) {
  DeleteItem(node);
  return true;
}
void CK7Container::PortsListed() {
  if (m_viewKind == ViewKind::Folder) m_folderTimer.start(kFolderRefreshMs);
}
void CK7Container::ChannelCreated(ComChannel* channel) {
  connect(channel, &ComChannel::TaskDone, this, [this](ComTask task) { OnTaskDone(task); }, Qt::QueuedConnection);
  ConnectChannelProgress(channel);
  connect(channel, &ComChannel::SeamData, this,
          [this](std::uint32_t node, QByteArray seam) { OnMeasuredSeam(node, seam); }, Qt::QueuedConnection);
  connect(channel, &ComChannel::ScanResult, this, [this](int state, QByteArray job) { OnScanResult(state, job); },
          Qt::QueuedConnection);
  connect(channel, &ComChannel::AlarmData, this, [this](ComTask record) { OnWatchEvents(record); },
          Qt::QueuedConnection);
}
void CK7Container::ChannelRetired(ComChannel* channel) { QObject::disconnect(channel, nullptr, this, nullptr); }
void CK7Container::ShowStandBy(bool on) {
  if (on) m_channelWaitDlg = std::make_unique<CWaitDlg>(window());
  else m_channelWaitDlg.reset();
}

void CK7Container::ItemReplaced(TreeHandle old, TreeHandle fresh) {
  // The store already swapped the nodes: the views are told all at once.
  const bool wasSelected = m_tree && m_tree->SelectedNode() == old;
  if (m_shown == old) m_shown = TREE_NONE;
  // Branches that were open stay open across the reset.
  std::vector<TreeHandle> open;
  const CTreeMgr& t = m_data->Tree();
  for (TreeHandle h = t.GetRootItem(); h != TREE_NONE; h = t.GetNextItem(h, t.GetRootItem())) {
    if (m_tree && m_tree->isExpanded(m_model->IndexOf(h))) open.push_back(h);
    if (t.GetChildItem(t.GetRootItem()) == TREE_NONE) break;
  }
  m_model->ResetAll();
  for (TreeHandle h : open) m_tree->expand(m_model->IndexOf(h));
  if (wasSelected || (m_tree && !m_tree->currentIndex().isValid())) {
    m_tree->SelectNode(fresh);
    m_tree->ReportSelection();
  }
}

bool CK7Container::RenameSelectedItem(const QString& name) {
  const TreeHandle node = m_shown != TREE_NONE ? m_shown : SelectedItem();
  if (node == TREE_NONE) return false;
  // A name typed in the editor shows in the folder view too, once its refresh timer runs.
  return AcceptLabel(node, name.trimmed(), kEditInFolder);
}

std::optional<std::vector<GasRecord>> CK7Container::GasList() { return m_data->GasRecords(); }

bool CK7Container::StoreRecord(const PartRecord&) {
  const TreeHandle shown = m_shown;
  if (shown != TREE_NONE && m_data->Tree().IsValid(shown) &&
      (m_data->Tree().GetItemFlags(shown) & (TreeFlag::kPart | TreeFlag::kDevice)))
    return CopyToCounterpart();
  // A material entry goes back into its own item.
  StoreEditedItem();
  return shown != TREE_NONE;
}

bool CK7Container::IsNameUnique(const QString& name) {
  const TreeHandle node = m_shown != TREE_NONE ? m_shown : SelectedItem();
  if (node == TREE_NONE || m_ops->SiblingNamed(node, name) == TREE_NONE) return true;
  StatusBarErrorFlash(0, kIdsDuplicateName);
  return false;
}

// ---- timers and shut-down -----------------------------------------------------------------------------------

bool CK7Container::ReadyToClose(std::function<void()> resume) {
  if (m_closed || m_closeWaits) return !m_closeWaits;
  // Reads and writes still queued end (the running one at its next block) and background
  // work is cancelled; the channels get idle before the tree is saved, and the frame closes
  // then.
  m_hosts->CancelAllChannelWork();
  if (!AnyComChannelBusy()) return true;
  m_closeWaits = true;
  m_hosts->StopPolling();
  WhenChannelIdle(nullptr, [this, resume = std::move(resume)] {
    m_closeWaits = false;
    // From the event loop: the frame closes outside the hold of the tree.
    QMetaObject::invokeMethod(this, resume, Qt::QueuedConnection);
  });
  return false;
}

void CK7Container::ClosePane() {
  if (m_closed) return;
  m_closed = true;
  // Host answers that are still under way are dropped; nothing waits for them.
  m_hosts->Close();
  // Reads and writes still queued end now (the running one at its next block), so that
  // closing does not wait for a whole controller to be read; background work ends too.
  m_hosts->CancelAllChannelWork();
  (void)AnyComChannelBusy();
  // The editor gives its record back before anything is written.
  if (m_tree) m_tree->SelectNode(m_tree->SelectedNode());
  ShowFolderView();
  const DeviceTreePaths& paths = m_data->Paths();
  const bool legacy = QFile::exists(paths.alarms) || QFile::exists(paths.measures);
  m_data->SaveAll();
  // The legacy alarm and measurement files go only once their lists are safely in the pool.
  if (legacy && m_data->SaveDevicePool()) {
    m_data->DeleteAlarmMessagesFile();
    m_data->DeleteMeasureDataFile();
  }
}

void RegisterDeviceTreeScreenshots();
void RegisterHostCommandScreenshots();

void RegisterDeviceTreePane() {
  RegisterDeviceTreeScreenshots();
  RegisterHostCommandScreenshots();
  SetMainPaneFactory([](QWidget* parent) -> std::unique_ptr<IK7MainPane> {
    // The frame deletes the pane (the container) before its own children go.
    return std::unique_ptr<IK7MainPane>(new CK7Container(parent));
  });
}
