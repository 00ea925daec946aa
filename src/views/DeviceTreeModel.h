#pragma once
// The device tree as a Qt item model: one model row per node of the store, the node handle as
// the index's internal id, the label, the icon (with its overlay) and the flags of the node.
// The store itself has no notifications: whoever changes its shape tells the model
// (NodeInserted after an insert, Begin/EndRemoveNode around a delete, NodeMoved) so that the
// views stay in step without a reset. GUI thread only.
#include "devicetree/CK7DeviceTree.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QIcon>

class CDeviceTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  static constexpr int kNodeRole = Qt::UserRole + 1;   // TreeHandle
  static constexpr int kFlagsRole = Qt::UserRole + 2;  // node flags
  static constexpr int kImageRole = Qt::UserRole + 3;  // image index of the strip
  static constexpr const char* kNodeMime = "application/x-k7tool-tree-node";

  explicit CDeviceTreeModel(CK7DeviceTree* data, QObject* parent = nullptr);

  CK7DeviceTree& Data() { return *m_data; }
  QModelIndex IndexOf(TreeHandle node) const;
  static TreeHandle NodeOf(const QModelIndex& index);

  // ---- what the owner of the store reports ----
  // `node` (with whatever subtree it already has) is now in the store.
  void NodeInserted(TreeHandle node);
  // `node` and its subtree are about to go / have gone.
  void BeginRemoveNode(TreeHandle node);
  void EndRemoveNode();
  // Children of `parent` are about to go / have gone (all of them).
  void BeginRemoveChildren(TreeHandle parent);
  // Moves a node within the store (CTreeMgr::MoveItem) with the model told; false when the
  // store refused.
  bool MoveNode(TreeHandle node, TreeHandle parent, TreeHandle insertAfter);
  // The node's label, image or flags changed.
  void NodeChanged(TreeHandle node);
  // Children of `parent` were reordered (sorting).
  void ChildrenReordered(TreeHandle parent);
  // Everything may have changed (after loading the pools).
  void ResetAll();

  // The strip icon of an image with an overlay (0: none; 1, 2, 3 the tree's overlays).
  static QIcon NodeIcon(int image, int overlay);

  // ---- QAbstractItemModel ----
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDropActions() const override;
  Qt::DropActions supportedDragActions() const override;

 private:
  int RowOf(TreeHandle node) const;
  CK7DeviceTree* m_data;
  bool m_removing = false;
};
