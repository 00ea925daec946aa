#pragma once
// The right pane for folders, roots, hosts and ports: the children of the selected tree node
// as icons, on the tree's own model (its root index is the node). Enter or a double click opens
// an icon in the tree, Backspace goes up, F2 renames, Delete deletes; everything about data is
// asked of the same host as the tree's.
#include "devicetree/CTree.h"

#include <QListView>
#include <QStringListModel>
#include <QWidget>

class CDeviceTreeModel;
class ITreeCtrlHost;

class CFolderCtrl : public QListView {
  Q_OBJECT

 public:
  // Icon grid in pixels: two lines of text under a 32-pixel icon; the width follows the names.
  static constexpr int kMinGridWidth = 124, kMaxGridWidth = 260, kGridHeight = 80;

  CFolderCtrl(ITreeCtrlHost* host, QWidget* parent);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  ITreeCtrlHost* m_host;
};

class CFolderView : public QWidget {
  Q_OBJECT

 public:
  CFolderView(CDeviceTreeModel* model, ITreeCtrlHost* host, QWidget* parent = nullptr);

  // Shows the children of `node` (TREE_NONE: nothing).
  void ShowNode(TreeHandle node);
  TreeHandle ShownNode() const { return m_node; }
  // The node of the selected icon, TREE_NONE when none.
  TreeHandle GetSelectedNode() const;
  int FindNodeItem(TreeHandle node) const;
  int ItemCount() const;
  CFolderCtrl* List() const { return m_list; }

 protected:
  void focusInEvent(QFocusEvent* e) override;

 private:
  void FitGridToNames();

  CDeviceTreeModel* m_model;
  CFolderCtrl* m_list;
  QStringListModel m_empty;  // shown while no node is
  TreeHandle m_node = TREE_NONE;
};
