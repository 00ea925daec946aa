#include "views/CK7TreeCtrl.h"

#include "core/CK7ToolApp.h"
#include "devicetree/TreeItems.h"
#include "views/DeviceTreeModel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QUrl>

#include <utility>
#include <map>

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
  // The drop target is drawn highlighted instead; scrolling at the edges and opening folders
  // while dragging are this control's own (steady single lines; an open folder stays open).
  setDropIndicatorShown(false);
  setDragDropMode(QAbstractItemView::DragDrop);
  setAutoScroll(false);
  setAutoExpandDelay(-1);
  setIconSize(QSize(16, 16));
  // A name longer than the pane scrolls sideways instead of being cut short: the one column is
  // as wide as its widest shown name and never narrower than the pane (see resizeEvent).
  setTextElideMode(Qt::ElideNone);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  QFont f(QStringLiteral("Verdana"));
  if (CK7ToolApp* app = K7App(); app && app->GetFontSize() > 0) f.setPointSizeF(app->GetFontSize() / 10.0);
  setFont(f);

  m_selectTimer.setSingleShot(true);
  connect(&m_selectTimer, &QTimer::timeout, this, &CK7TreeCtrl::ReportSelection);
  m_scrollTimer.setInterval(kAutoScrollMs);
  connect(&m_scrollTimer, &QTimer::timeout, this, &CK7TreeCtrl::OnAutoScroll);
  m_expandTimer.setSingleShot(true);
  m_expandTimer.setInterval(kAutoExpandMs);
  connect(&m_expandTimer, &QTimer::timeout, this, &CK7TreeCtrl::OnAutoExpand);
  connect(this, &QTreeView::expanded, this, [this](const QModelIndex& i) { UpdateFolderImage(i, true); });
  connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& i) { UpdateFolderImage(i, false); });
}

CK7TreeCtrl::~CK7TreeCtrl() { disconnect(m_editorGone); }

void CK7TreeCtrl::resizeEvent(QResizeEvent* e) {
  header()->setMinimumSectionSize(viewport()->width());
  QTreeView::resizeEvent(e);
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
  if (QLineEdit* line = LabelEditor()) {
    disconnect(m_editorGone);
    m_editorGone = connect(line, &QObject::destroyed, this, &CK7TreeCtrl::PostEditCheck);
  }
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

// ---- dragging ------------------------------------------------------------------------------------------

CK7TreeCtrl::DragCursor CK7TreeCtrl::DragCursorFor(int action, bool ctrl) {
  switch (action) {
    case kDropMove: return {true, kBadgeNone};
    case kDropMoveOrCopy: return {true, ctrl ? kBadgeCopy : kBadgeNone};
    case kDropCopy: return {true, kBadgeCopy};
    case kDropApply: return {true, kBadgeApply};
    case kDropReplace: return {true, kBadgeReplace};
    default: return {false, kBadgeNone};
  }
}

namespace {

// An 11 x 11 badge: a white square with a black frame and the glyph in black.
void DrawBadge(QPainter& p, QPoint at, int badge) {
  p.save();
  p.translate(at);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.fillRect(0, 0, 11, 11, Qt::white);
  p.setPen(QPen(Qt::black, 1));
  p.drawRect(0, 0, 10, 10);
  switch (badge) {
    case CK7TreeCtrl::kBadgeCopy:
      p.drawLine(3, 5, 7, 5);
      p.drawLine(5, 3, 5, 7);
      break;
    case CK7TreeCtrl::kBadgeApply:
      // A short arrow to the lower right.
      p.drawLine(3, 3, 7, 7);
      p.drawLine(7, 4, 7, 7);
      p.drawLine(4, 7, 7, 7);
      break;
    case CK7TreeCtrl::kBadgeReplace:
      // An arrow bending round from the top back to the left.
      p.drawLine(3, 3, 6, 3);
      p.drawLine(7, 4, 7, 6);
      p.drawLine(6, 7, 3, 7);
      p.drawLine(4, 6, 4, 8);
      p.drawPoint(3, 7);
      break;
    default:
      break;
  }
  p.restore();
}

}  // namespace

QPixmap CK7TreeCtrl::DragCursorPixmap(int badge) {
  // One pixmap per badge for the program's life: the drag keeps its cursor while the pixmap
  // stays the same.
  static auto* cache = new std::map<int, QPixmap>;  // kept past the application's end
  auto it = cache->find(badge);
  if (it != cache->end()) return it->second;
  QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  // The arrow with its tip at the hot spot (0, 0).
  const QPoint arrow[] = {{0, 0}, {0, 16}, {4, 12}, {7, 18}, {9, 17}, {6, 11}, {11, 11}};
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::white);
  p.drawPolygon(arrow, int(std::size(arrow)));
  if (badge != kBadgeNone) DrawBadge(p, QPoint(12, 17), badge);
  p.end();
  return (*cache)[badge] = QPixmap::fromImage(img);
}

void CK7TreeCtrl::startDrag(Qt::DropActions supported) {
  const TreeHandle node = SelectedNode();
  if (node == TREE_NONE || m_host->RefuseDrag(node)) return;
  const QModelIndex source = currentIndex();
  QMimeData* mime = model()->mimeData({source});
  if (!mime) return;
  auto* drag = new QDrag(this);
  drag->setMimeData(mime);
  // The source item's image and text follow the pointer.
  const QRect r = visualRect(source);
  if (r.isValid()) {
    drag->setPixmap(viewport()->grab(r));
    drag->setHotSpot(viewport()->mapFromGlobal(QCursor::pos()) - r.topLeft());
  }
  drag->setDragCursor(DragCursorPixmap(kBadgeNone), Qt::MoveAction);
  drag->setDragCursor(DragCursorPixmap(kBadgeCopy), Qt::CopyAction);
  drag->setDragCursor(DragCursorPixmap(kBadgeApply), Qt::LinkAction);  // per target: apply or replace
  m_drag = drag;
  drag->exec(supported, Qt::MoveAction);
  EndDragFeedback();
}

TreeHandle CK7TreeCtrl::DropTarget(QPoint pos) const { return CDeviceTreeModel::NodeOf(indexAt(pos)); }

TreeHandle CK7TreeCtrl::DropHighlight() const { return CDeviceTreeModel::NodeOf(m_dropHighlight); }

void CK7TreeCtrl::SetDropHighlight(const QModelIndex& index) {
  if (QModelIndex(m_dropHighlight) == index) return;
  const QModelIndex old = m_dropHighlight;
  m_dropHighlight = index;
  if (old.isValid()) viewport()->update(visualRect(old));
  if (index.isValid()) viewport()->update(visualRect(index));
}

void CK7TreeCtrl::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (!m_dropHighlight.isValid() || index != QModelIndex(m_dropHighlight)) return QTreeView::drawRow(painter, option, index);
  QStyleOptionViewItem o(option);
  o.state |= QStyle::State_Selected;
  QTreeView::drawRow(painter, o, index);
}

void CK7TreeCtrl::UpdateDragTimers(QPoint pos) {
  const int h = viewport()->height();
  if (pos.y() < kScrollMargin || pos.y() >= h - kScrollMargin) {
    m_expandTimer.stop();
    if (!m_scrollTimer.isActive()) m_scrollTimer.start();
    return;
  }
  m_scrollTimer.stop();
  const QModelIndex i = m_dropHighlight;
  // Each move over a collapsed folder starts the wait again: it opens under a resting pointer.
  if (i.isValid() && model()->hasChildren(i) && !isExpanded(i)) m_expandTimer.start();
  else m_expandTimer.stop();
}

void CK7TreeCtrl::OnAutoScroll() {
  const int h = viewport()->height();
  const bool up = m_dragPos.y() < kScrollMargin, down = m_dragPos.y() >= h - kScrollMargin;
  QScrollBar* bar = verticalScrollBar();
  const int before = bar->value();
  if (up || down) bar->triggerAction(up ? QAbstractSlider::SliderSingleStepSub : QAbstractSlider::SliderSingleStepAdd);
  if (bar->value() == before) {
    m_scrollTimer.stop();
    return;
  }
  SetDropHighlight(indexAt(m_dragPos));
}

void CK7TreeCtrl::OnAutoExpand() {
  const QModelIndex i = indexAt(m_dragPos);
  if (i.isValid() && model()->hasChildren(i) && !isExpanded(i)) expand(i);
}

void CK7TreeCtrl::EndDragFeedback() {
  m_scrollTimer.stop();
  m_expandTimer.stop();
  SetDropHighlight(QModelIndex());
  m_dragBadge = -1;
}

void CK7TreeCtrl::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls() || MimeNode(e->mimeData()) != TREE_NONE) {
    e->acceptProposedAction();
    return;
  }
  e->ignore();
}

void CK7TreeCtrl::dragLeaveEvent(QDragLeaveEvent* e) {
  EndDragFeedback();
  QTreeView::dragLeaveEvent(e);
}

void CK7TreeCtrl::dragMoveEvent(QDragMoveEvent* e) {
  const QPoint pos = e->position().toPoint();
  m_dragPos = pos;
  if (e->mimeData()->hasUrls() && MimeNode(e->mimeData()) == TREE_NONE) {
    e->setDropAction(Qt::CopyAction);
    e->accept();
    return;
  }
  const TreeHandle source = MimeNode(e->mimeData());
  const QModelIndex hit = indexAt(pos);
  if (hit.isValid()) SetDropHighlight(hit);
  UpdateDragTimers(pos);
  // Over no item the drop target stays the last one highlighted.
  const TreeHandle target = DropHighlight();
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const int action = source == TREE_NONE || target == TREE_NONE ? kDropRefused : m_host->DropAction(source, target, ctrl);
  const DragCursor cursor = DragCursorFor(action, ctrl);
  const Qt::DropAction a = cursor.allowed ? QtAction(action, ctrl) : Qt::IgnoreAction;
  m_dragBadge = a == Qt::IgnoreAction ? -1 : cursor.badge;
  if (a == Qt::IgnoreAction) {
    e->ignore();
    return;
  }
  // Apply and replace are both a link to Qt: the cursor of the link carries this target's badge.
  if (m_drag && a == Qt::LinkAction) m_drag->setDragCursor(DragCursorPixmap(cursor.badge), Qt::LinkAction);
  e->setDropAction(a);
  e->accept();
}

void CK7TreeCtrl::dropEvent(QDropEvent* e) {
  const TreeHandle highlighted = DropHighlight();
  EndDragFeedback();
  const TreeHandle source = MimeNode(e->mimeData());
  if (source == TREE_NONE && e->mimeData()->hasUrls()) {
    for (const QUrl& url : e->mimeData()->urls())
      if (url.isLocalFile()) m_host->DropFile(url.toLocalFile());
    e->acceptProposedAction();
    return;
  }
  TreeHandle target = DropTarget(e->position().toPoint());
  if (target == TREE_NONE) target = highlighted;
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
