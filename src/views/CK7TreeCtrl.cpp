#include "views/CK7TreeCtrl.h"

#include "core/CK7ToolApp.h"
#include "devicetree/TreeItems.h"
#include "views/DeviceTreeModel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include <utility>

namespace {

TreeHandle MimeNode(const QMimeData* mime) {
  if (!mime || !mime->hasFormat(QString::fromLatin1(CDeviceTreeModel::kNodeMime))) return TREE_NONE;
  bool ok = false;
  const quint32 node = mime->data(QString::fromLatin1(CDeviceTreeModel::kNodeMime)).toUInt(&ok);
  return ok ? TreeHandle(node) : TREE_NONE;
}

Qt::DropAction QtAction(int action, bool ctrl) {
  switch (action) {
    case kDropMove: return Qt::MoveAction;
    case kDropCopy: return Qt::CopyAction;
    case kDropMoveOrCopy: return ctrl ? Qt::CopyAction : Qt::MoveAction;
    case kDropApply:
    case kDropReplace: return Qt::LinkAction;
    default: return Qt::IgnoreAction;
  }
}

}  // namespace

// ---- label editing -------------------------------------------------------------------------------

CTreeLabelDelegate::CTreeLabelDelegate(ITreeCtrlHost* host, int mode, QAbstractItemView* view)
    : QStyledItemDelegate(view), m_host(host), m_mode(mode), m_view(view) {}

QWidget* CTreeLabelDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) const {
  const int length = m_host->LabelEditLength(CDeviceTreeModel::NodeOf(index));
  if (length <= 0) return nullptr;
  QWidget* w = QStyledItemDelegate::createEditor(parent, option, index);
  if (auto* line = qobject_cast<QLineEdit*>(w)) {
    line->setObjectName(QStringLiteral("labelEdit"));
    line->setMaxLength(length);
  }
  return w;
}

void CTreeLabelDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* line = qobject_cast<QLineEdit*>(editor);
  if (!line) return QStyledItemDelegate::setEditorData(editor, index);
  const QString text = m_host->LabelEditText(CDeviceTreeModel::NodeOf(index));
  line->setText(text.isEmpty() ? index.data(Qt::EditRole).toString() : text);
  line->setModified(false);
}

void CTreeLabelDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
  auto* line = qobject_cast<QLineEdit*>(editor);
  if (!line) return;
  QString text = line->text();
  while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
  if (text.isEmpty()) return;  // an emptied label is a cancelled edit
  const TreeHandle node = CDeviceTreeModel::NodeOf(index);
  if (m_host->AcceptLabel(node, text, m_mode)) return;
  // Refused: the same item goes back into label editing once this editor is gone.
  QPointer<QAbstractItemView> view(m_view);
  const QPersistentModelIndex again(index);
  QMetaObject::invokeMethod(
      m_view,
      [view, again] {
        if (view && again.isValid()) view->edit(again);
      },
      Qt::QueuedConnection);
}

// ---- the control ------------------------------------------------------------------------------------

CK7TreeCtrl::CK7TreeCtrl(CDeviceTreeModel* model, ITreeCtrlHost* host, QWidget* parent)
    : QTreeView(parent), m_model(model), m_host(host) {
  setObjectName(QStringLiteral("tree59648"));
  setModel(model);
  setHeaderHidden(true);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  setItemDelegate(new CTreeLabelDelegate(host, kEditInTree, this));
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  setAutoScroll(true);
  setAutoScrollMargin(kScrollMargin);
  setAutoExpandDelay(1000);  // hovering a collapsed folder while dragging opens it
  setIconSize(QSize(16, 16));
  setContextMenuPolicy(Qt::DefaultContextMenu);
  QFont f(QStringLiteral("Verdana"));
  if (CK7ToolApp* app = K7App(); app && app->GetFontSize() > 0) f.setPointSizeF(app->GetFontSize() / 10.0);
  setFont(f);

  m_selectTimer.setSingleShot(true);
  connect(&m_selectTimer, &QTimer::timeout, this, &CK7TreeCtrl::ReportSelection);
  connect(this, &QTreeView::expanded, this, [this](const QModelIndex& i) { UpdateFolderImage(i, true); });
  connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& i) { UpdateFolderImage(i, false); });
}

TreeHandle CK7TreeCtrl::SelectedNode() const { return CDeviceTreeModel::NodeOf(currentIndex()); }

bool CK7TreeCtrl::SelectNode(TreeHandle node) {
  const QModelIndex i = m_model->IndexOf(node);
  if (!i.isValid()) return false;
  setCurrentIndex(i);
  scrollTo(i);
  return true;
}

void CK7TreeCtrl::EditSelected() {
  if (currentIndex().isValid()) edit(currentIndex());
}

bool CK7TreeCtrl::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  const bool opened = QTreeView::edit(index, trigger, event);
  if (!opened || state() != QAbstractItemView::EditingState) return opened;
  if (!m_editOpen) {
    m_editOpen = true;
    m_editNode = CDeviceTreeModel::NodeOf(index);
    Q_EMIT LabelEditStarted(m_editNode);
  }
  // A model reset or a removed row drops the editor without closing it: its end is seen
  // when the widget goes.
  if (QLineEdit* line = LabelEditor()) connect(line, &QObject::destroyed, this, &CK7TreeCtrl::PostEditCheck);
  return opened;
}

void CK7TreeCtrl::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  QTreeView::closeEditor(editor, hint);
  PostEditCheck();
}

void CK7TreeCtrl::PostEditCheck() {
  if (!m_editOpen) return;
  // A refused text posted its reopen before this check: the check runs after it and finds
  // the edit going on again.
  QPointer<CK7TreeCtrl> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self || !self->m_editOpen || self->state() == QAbstractItemView::EditingState) return;
        self->m_editOpen = false;
        Q_EMIT self->LabelEditFinished(std::exchange(self->m_editNode, TREE_NONE));
      },
      Qt::QueuedConnection);
}

QLineEdit* CK7TreeCtrl::LabelEditor() const {
  return IsEditingLabel() ? findChild<QLineEdit*>(QStringLiteral("labelEdit")) : nullptr;
}

void CK7TreeCtrl::ReportSelection() {
  m_selectTimer.stop();
  const TreeHandle node = SelectedNode();
  if (node != TREE_NONE) m_host->OnNodeSelected(node);
}

void CK7TreeCtrl::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTreeView::currentChanged(current, previous);
  // A keyboard move waits a moment so that quick presses report only where they ended.
  m_selectTimer.start(m_keyMove ? kKeySelectDelayMs : 0);
}

void CK7TreeCtrl::keyPressEvent(QKeyEvent* e) {
  if (state() == QAbstractItemView::EditingState) return QTreeView::keyPressEvent(e);
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      ReportSelection();
      return;
    case Qt::Key_Delete:
      if (!(e->modifiers() & Qt::ShiftModifier)) {
        m_host->DeleteSelection();
        return;
      }
      break;
    case Qt::Key_F2:
      EditSelected();
      return;
    default:
      break;
  }
  m_keyMove = true;
  QTreeView::keyPressEvent(e);
  m_keyMove = false;
}

bool CK7TreeCtrl::focusNextPrevChild(bool next) {
  // Tab leaves the tree for the next tab stop of the container.
  return QWidget::focusNextPrevChild(next);
}

void CK7TreeCtrl::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    // The item under the pointer becomes the selection before its menu opens.
    const QModelIndex i = indexAt(e->position().toPoint());
    if (i.isValid() && i != currentIndex()) setCurrentIndex(i);
  }
  QTreeView::mousePressEvent(e);
}

void CK7TreeCtrl::contextMenuEvent(QContextMenuEvent* e) {
  QModelIndex i = currentIndex();
  QPoint pos = e->globalPos();
  if (!i.isValid()) {
    i = indexAt(viewport()->mapFromGlobal(pos));
    if (i.isValid()) setCurrentIndex(i);
  } else {
    // From the keyboard (or outside the item) the menu opens in the middle of the item.
    const QRect r = visualRect(i);
    if (e->reason() == QContextMenuEvent::Keyboard || !r.contains(viewport()->mapFromGlobal(pos)))
      pos = viewport()->mapToGlobal(r.center());
  }
  ReportSelection();
  m_host->ShowContextMenu(pos);
}

void CK7TreeCtrl::startDrag(Qt::DropActions supported) {
  const TreeHandle node = SelectedNode();
  if (node == TREE_NONE || m_host->RefuseDrag(node)) return;
  QTreeView::startDrag(supported);
}

TreeHandle CK7TreeCtrl::DropTarget(QPoint pos) const { return CDeviceTreeModel::NodeOf(indexAt(pos)); }

void CK7TreeCtrl::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls() || MimeNode(e->mimeData()) != TREE_NONE) {
    e->acceptProposedAction();
    return;
  }
  e->ignore();
}

void CK7TreeCtrl::dragMoveEvent(QDragMoveEvent* e) {
  QTreeView::dragMoveEvent(e);  // auto-scroll and auto-expand
  const QPoint pos = e->position().toPoint();
  if (e->mimeData()->hasUrls() && MimeNode(e->mimeData()) == TREE_NONE) {
    e->setDropAction(Qt::CopyAction);
    e->accept();
    return;
  }
  const TreeHandle source = MimeNode(e->mimeData());
  const TreeHandle target = DropTarget(pos);
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const Qt::DropAction a =
      source == TREE_NONE || target == TREE_NONE ? Qt::IgnoreAction : QtAction(m_host->DropAction(source, target, ctrl), ctrl);
  if (a == Qt::IgnoreAction) {
    e->ignore();
    return;
  }
  e->setDropAction(a);
  e->accept();
}

void CK7TreeCtrl::dropEvent(QDropEvent* e) {
  const TreeHandle source = MimeNode(e->mimeData());
  if (source == TREE_NONE && e->mimeData()->hasUrls()) {
    for (const QUrl& url : e->mimeData()->urls())
      if (url.isLocalFile()) m_host->DropFile(url.toLocalFile());
    e->acceptProposedAction();
    return;
  }
  const TreeHandle target = DropTarget(e->position().toPoint());
  if (source == TREE_NONE || target == TREE_NONE) {
    e->ignore();
    return;
  }
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  // The host has done the move or copy on the store and told the model: Qt must not remove
  // the source row again, so the drop reports no action back.
  m_host->Drop(source, target, ctrl);
  e->setDropAction(Qt::IgnoreAction);
  e->accept();
}

void CK7TreeCtrl::UpdateFolderImage(const QModelIndex& index, bool expanded) {
  const TreeHandle node = CDeviceTreeModel::NodeOf(index);
  CK7DeviceTree& data = m_model->Data();
  const int image = data.View(node).image;
  if (image != 12 && image != 13) return;
  const int want = expanded ? 13 : 12;
  if (image == want) return;
  data.SetImage(node, want);
  m_model->NodeChanged(node);
}
