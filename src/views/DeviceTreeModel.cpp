#include "views/DeviceTreeModel.h"

#include <QMimeData>
#include <QPainter>
#include <QPixmap>

namespace {

QPixmap StripPixmap(int size, int index) {
  static QHash<int, QPixmap> strips;
  auto it = strips.find(size);
  if (it == strips.end()) it = strips.insert(size, QPixmap(QStringLiteral(":/icons/IMGLIST_%1.png").arg(size)));
  if (it->isNull() || index < 0 || (index + 1) * size > it->width()) return QPixmap();
  return it->copy(index * size, 0, size, size);
}

// Overlay images of the tree: 1 switched off, 2 no answer / incomplete, 3 ping running, and
// kChangeMark, which overlay 3 of a part, group or controller shows: there it is the change
// mark (differs from the counterpart, or changed since it was read), which stays until the
// marks are cleared, and the ping's clock would read as work that never ends.
constexpr int kChangeMark = 4;
int OverlayImage(int overlay) {
  switch (overlay) {
    case 1: return 61;
    case 2: return 16;
    case 3: return 59;
    case kChangeMark: return 60;
    default: return -1;
  }
}

}  // namespace

CDeviceTreeModel::CDeviceTreeModel(CK7DeviceTree* data, QObject* parent) : QAbstractItemModel(parent), m_data(data) {}

QIcon CDeviceTreeModel::NodeIcon(int image, int overlay) {
  static QHash<int, QIcon> cache;
  const int key = image * 8 + (overlay & 7);
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  QIcon icon;
  for (int size : {16, 32, 48}) {
    QPixmap pm = StripPixmap(size, image);
    if (pm.isNull()) continue;
    const QPixmap over = StripPixmap(size, OverlayImage(overlay));
    if (!over.isNull()) {
      QPainter p(&pm);
      p.drawPixmap(0, 0, over);
    }
    icon.addPixmap(pm);
  }
  cache.insert(key, icon);
  return icon;
}

TreeHandle CDeviceTreeModel::NodeOf(const QModelIndex& index) {
  return index.isValid() ? TreeHandle(index.internalId()) : TREE_NONE;
}

int CDeviceTreeModel::RowOf(TreeHandle node) const {
  const CTreeMgr& t = m_data->Tree();
  if (t.GetParentItem(node) == TREE_NONE) return node == t.GetRootItem() ? 0 : -1;
  return int(t.GetItemPosition(node)) - 1;  // positions count from 1
}

QModelIndex CDeviceTreeModel::IndexOf(TreeHandle node) const {
  if (node == TREE_NONE || !m_data->Tree().IsValid(node)) return {};
  const int row = RowOf(node);
  return row < 0 ? QModelIndex() : createIndex(row, 0, quintptr(node));
}

QModelIndex CDeviceTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  const CTreeMgr& t = m_data->Tree();
  if (!parent.isValid()) {
    const TreeHandle root = t.GetRootItem();
    return row == 0 && root != TREE_NONE ? createIndex(0, 0, quintptr(root)) : QModelIndex();
  }
  TreeHandle c = t.GetChildItem(NodeOf(parent));
  for (int i = 0; i < row && c != TREE_NONE; ++i) c = t.GetNextSiblingItem(c);
  return c == TREE_NONE ? QModelIndex() : createIndex(row, 0, quintptr(c));
}

QModelIndex CDeviceTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const TreeHandle p = m_data->Tree().GetParentItem(NodeOf(child));
  return p == TREE_NONE ? QModelIndex() : IndexOf(p);
}

int CDeviceTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  const CTreeMgr& t = m_data->Tree();
  if (!parent.isValid()) return t.GetRootItem() == TREE_NONE ? 0 : 1;
  return int(t.GetChildCount(NodeOf(parent)));
}

int CDeviceTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool CDeviceTreeModel::hasChildren(const QModelIndex& parent) const {
  if (!parent.isValid()) return m_data->Tree().GetRootItem() != TREE_NONE;
  return m_data->Tree().GetChildItem(NodeOf(parent)) != TREE_NONE;
}

QVariant CDeviceTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const TreeHandle node = NodeOf(index);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      return m_data->Label(node);
    case Qt::DecorationRole: {
      const NodeView v = m_data->View(node);
      int image = v.image;
      // The recycle bin shows whether it holds anything.
      if (image == 64 || image == 65) image = m_data->Tree().GetChildItem(node) != TREE_NONE ? 65 : 64;
      const bool marked = v.overlay == 3 && (m_data->Tree().GetItemFlags(node) &
                                             (TreeFlag::kPart | TreeFlag::kGroup | TreeFlag::kDevice));
      return NodeIcon(image, marked ? kChangeMark : v.overlay);
    }
    case kNodeRole:
      return QVariant::fromValue(quint32(node));
    case kFlagsRole:
      return QVariant::fromValue(quint32(m_data->Tree().GetItemFlags(node)));
    case kImageRole:
      return m_data->View(node).image;
    default:
      return {};
  }
}

Qt::ItemFlags CDeviceTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::ItemIsDropEnabled;
  const std::uint32_t f = m_data->Tree().GetItemFlags(NodeOf(index));
  Qt::ItemFlags out = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
  // Whether an edit or a drag may really start is asked of the container when it begins.
  if (f & TreeFlag::kEditable) out |= Qt::ItemIsEditable;
  if (f & TreeFlag::kDraggable) out |= Qt::ItemIsDragEnabled;
  return out;
}

QStringList CDeviceTreeModel::mimeTypes() const {
  return {QString::fromLatin1(kNodeMime), QStringLiteral("text/uri-list")};
}

QMimeData* CDeviceTreeModel::mimeData(const QModelIndexList& indexes) const {
  if (indexes.isEmpty()) return nullptr;
  auto* mime = new QMimeData;
  const quint32 node = NodeOf(indexes.first());
  mime->setData(QString::fromLatin1(kNodeMime), QByteArray::number(node));
  mime->setText(m_data->Label(node));
  return mime;
}

Qt::DropActions CDeviceTreeModel::supportedDropActions() const { return Qt::CopyAction | Qt::MoveAction | Qt::LinkAction; }
Qt::DropActions CDeviceTreeModel::supportedDragActions() const { return Qt::CopyAction | Qt::MoveAction | Qt::LinkAction; }

void CDeviceTreeModel::NodeInserted(TreeHandle node) {
  const CTreeMgr& t = m_data->Tree();
  if (!t.IsValid(node)) return;
  const TreeHandle p = t.GetParentItem(node);
  const int row = RowOf(node);
  // The store already holds the node: rows are announced and confirmed at once; views ask
  // nothing between the two.
  beginInsertRows(p == TREE_NONE ? QModelIndex() : IndexOf(p), row, row);
  endInsertRows();
  if (p != TREE_NONE) {
    const QModelIndex pi = IndexOf(p);
    Q_EMIT dataChanged(pi, pi, {Qt::DecorationRole});
  }
}

void CDeviceTreeModel::BeginRemoveNode(TreeHandle node) {
  const CTreeMgr& t = m_data->Tree();
  if (!t.IsValid(node)) return;
  const TreeHandle p = t.GetParentItem(node);
  const int row = RowOf(node);
  beginRemoveRows(p == TREE_NONE ? QModelIndex() : IndexOf(p), row, row);
  m_removing = true;
}

void CDeviceTreeModel::BeginRemoveChildren(TreeHandle parent) {
  const int n = int(m_data->Tree().GetChildCount(parent));
  if (n == 0) return;
  beginRemoveRows(IndexOf(parent), 0, n - 1);
  m_removing = true;
}

void CDeviceTreeModel::EndRemoveNode() {
  if (!m_removing) return;
  m_removing = false;
  endRemoveRows();
}

bool CDeviceTreeModel::MoveNode(TreeHandle node, TreeHandle parent, TreeHandle insertAfter) {
  CTreeMgr& t = m_data->Tree();
  if (!t.IsValid(node) || !t.IsValid(parent)) return false;
  // Qt's move protocol wants the destination row before the move; a remove and an insert
  // say the same and need no row arithmetic across the move.
  BeginRemoveNode(node);
  // A refused move leaves the node where it was: it is announced back in place.
  const bool ok = t.MoveItem(node, parent, insertAfter);
  EndRemoveNode();
  NodeInserted(node);
  return ok;
}

void CDeviceTreeModel::NodeChanged(TreeHandle node) {
  const QModelIndex i = IndexOf(node);
  if (i.isValid()) Q_EMIT dataChanged(i, i);
}

void CDeviceTreeModel::ChildrenReordered(TreeHandle parent) {
  const QModelIndex pi = IndexOf(parent);
  Q_EMIT layoutAboutToBeChanged({QPersistentModelIndex(pi)});
  // Persistent indexes below the parent follow their nodes to their new rows.
  const QModelIndexList old = persistentIndexList();
  QModelIndexList fresh;
  fresh.reserve(old.size());
  for (const QModelIndex& i : old) fresh << IndexOf(NodeOf(i));
  changePersistentIndexList(old, fresh);
  Q_EMIT layoutChanged({QPersistentModelIndex(pi)});
}

void CDeviceTreeModel::ResetAll() {
  beginResetModel();
  endResetModel();
}
