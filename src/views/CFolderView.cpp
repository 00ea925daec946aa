/*
 * Shows one node's children as icons by pointing a list view at that node in the shared tree
 * model. ShowNode switches the list between the tree model and an empty one, sets the root index,
 * fits the grid to the names and makes the first child current. The selection and item queries
 * then read the list's current and root index. Keys and menu requests on the list become calls to
 * the host, which does the work.
 */
#include "views/CFolderView.h"

#include "core/CK7ToolApp.h"
#include "views/CK7TreeCtrl.h"
#include "views/DeviceTreeModel.h"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <algorithm>

CFolderCtrl::CFolderCtrl(ITreeCtrlHost* host, QWidget* parent) : QListView(parent), m_host(host) {
  setObjectName(QStringLiteral("list107"));
  setViewMode(QListView::IconMode);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setWrapping(true);
  setWordWrap(true);
  setIconSize(QSize(32, 32));
  setGridSize(QSize(kMinGridWidth, kGridHeight));
  setSpacing(4);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  // A view does not take ownership of its delegate; the parent given here frees it.
  setItemDelegate(new CTreeLabelDelegate(host, kEditInFolder, this));
  setDragEnabled(false);
  QFont f(QStringLiteral("Verdana"));
  // The setting is in tenths of a point: 85 gives 8.5 points. Without an application object or a
  // positive size, the font keeps its default size.
  if (CK7ToolApp* app = K7App(); app && app->GetFontSize() > 0) f.setPointSizeF(app->GetFontSize() / 10.0);
  setFont(f);
  connect(this, &QListView::activated, this,
          [this](const QModelIndex& i) { m_host->OpenNode(CDeviceTreeModel::NodeOf(i)); });
}

void CFolderCtrl::keyPressEvent(QKeyEvent* e) {
  // While a name is being edited, Backspace, Delete and Enter must not reach the commands below.
  if (state() == QAbstractItemView::EditingState) return QListView::keyPressEvent(e);
  const TreeHandle node = CDeviceTreeModel::NodeOf(currentIndex());
  const bool selected = node != TREE_NONE && selectionModel()->isSelected(currentIndex());
  if (selected) {
    switch (e->key()) {
      case Qt::Key_Backspace:
        m_host->GoUp(node);
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        // Returning here keeps the base class from also emitting activated for the same key, which
        // would open the node a second time.
        m_host->OpenNode(node);
        return;
      case Qt::Key_F2:
        edit(currentIndex());
        return;
      default:
        break;
    }
  }
  if (e->key() == Qt::Key_Delete && selected) {
    m_host->DeleteSelection();
    return;
  }
  QListView::keyPressEvent(e);
}

void CFolderCtrl::contextMenuEvent(QContextMenuEvent* e) {
  QModelIndex i = currentIndex();
  QPoint pos = e->globalPos();
  // With a selected icon the menu belongs to that icon, so a keyboard request or a pointer outside
  // its rectangle moves the menu to its centre. With nothing selected, the icon under the pointer
  // becomes current first.
  if (i.isValid() && selectionModel()->isSelected(i)) {
    const QRect r = visualRect(i);
    if (e->reason() == QContextMenuEvent::Keyboard || !r.contains(viewport()->mapFromGlobal(pos)))
      pos = viewport()->mapToGlobal(r.center());
  } else {
    i = indexAt(viewport()->mapFromGlobal(pos));
    if (i.isValid()) setCurrentIndex(i);
  }
  m_host->ShowContextMenu(pos);
}

CFolderView::CFolderView(CDeviceTreeModel* model, ITreeCtrlHost* host, QWidget* parent)
    : QWidget(parent), m_model(model), m_list(new CFolderCtrl(host, this)) {
  setObjectName(QStringLiteral("view59649"));
  setFocusPolicy(Qt::StrongFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_list);
  ShowNode(TREE_NONE);
}

void CFolderView::ShowNode(TreeHandle node) {
  m_node = node;
  const QModelIndex root = m_model->IndexOf(node);
  if (!root.isValid()) {
    // An unknown node counts as none from here on, so ShownNode and ItemCount agree with the empty
    // list.
    m_node = TREE_NONE;
    m_list->setModel(&m_empty);
    return;
  }
  // The model must be set before the root, because a root index has to belong to the view's
  // current model. Setting a model also resets root and selection, so it is skipped when the model
  // is already in place.
  if (m_list->model() != m_model) m_list->setModel(m_model);
  m_list->setRootIndex(root);
  // Needs the new root index, since it measures the names below it.
  FitGridToNames();
  if (m_model->rowCount(root) > 0) m_list->setCurrentIndex(m_model->index(0, 0, root));
}

void CFolderView::FitGridToNames() {
  // A name breaks only between words, so the grid is as wide as the longest word of the shown
  // names (a translated "Surveillance LOG" is one long word in several languages), bounded so
  // that one long part name cannot spread the icons over the whole pane.
  const QModelIndex root = m_list->rootIndex();
  const QFontMetrics fm(m_list->font());
  int widest = 0;
  for (int r = 0, n = m_model->rowCount(root); r < n; ++r) {
    const QString name = m_model->index(r, 0, root).data(Qt::DisplayRole).toString();
    for (const QString& word : name.split(QLatin1Char(' '), Qt::SkipEmptyParts))
      widest = std::max(widest, fm.horizontalAdvance(word));
  }
  // With a spacing of 4 and an average character width of 8, the margins are 16 + 16 = 32. A
  // longest word of 150 pixels then gives a grid of 182; one of 60 gives 92, raised to 124; one of
  // 300 gives 332, cut to 260.
  const int margins = 4 * m_list->spacing() + 2 * fm.averageCharWidth();
  const int width = std::clamp(widest + margins, CFolderCtrl::kMinGridWidth, CFolderCtrl::kMaxGridWidth);
  m_list->setGridSize(QSize(width, CFolderCtrl::kGridHeight));
}

// The current icon counts only if it is selected too, since a list can have a current item without
// a selection.
TreeHandle CFolderView::GetSelectedNode() const {
  const QModelIndex i = m_list->currentIndex();
  return i.isValid() && m_list->selectionModel()->isSelected(i) ? CDeviceTreeModel::NodeOf(i) : TREE_NONE;
}

// The row is given only for a direct child of the shown node; a deeper descendant gives -1.
int CFolderView::FindNodeItem(TreeHandle node) const {
  const QModelIndex i = m_model->IndexOf(node);
  return i.isValid() && i.parent() == m_list->rootIndex() ? i.row() : -1;
}

// The check on m_node is needed because an invalid root index would make the tree model count its
// own top level instead of giving 0.
int CFolderView::ItemCount() const { return m_node == TREE_NONE ? 0 : m_model->rowCount(m_list->rootIndex()); }

void CFolderView::focusInEvent(QFocusEvent* e) {
  // An empty list leaves the focus where it was.
  if (ItemCount() > 0) m_list->setFocus(e->reason());
  else QWidget::focusInEvent(e);
}
