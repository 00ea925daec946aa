#pragma once
// The device tree's left pane: a QTreeView over the device tree model. It holds no data of its
// own; every decision about data goes to its host (the container), one call per request of
// the tree: selection, label edits, drags and drops, dropped files, the context menu and the
// folder view's navigation.
#include "devicetree/CTree.h"

#include <QPersistentModelIndex>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QStyledItemDelegate>
#include <QTreeView>

class CDeviceTreeModel;
class QDrag;
class QLineEdit;

// Drop actions a host answers for a (source, target) pair.
enum TreeDropAction : int {
  kDropRefused = 0,
  kDropMove = 1,
  kDropCopy = 2,
  kDropMoveOrCopy = 3,  // a move, or a copy while Ctrl is held
  kDropApply = 4,       // apply a material or gas to the target part
  kDropReplace = 5,     // replace the target by the source
};

// Where a label edit happened (the label edit's mode).
inline constexpr int kEditInTree = 1;
inline constexpr int kEditInFolder = 2;

class ITreeCtrlHost {
 public:
  virtual ~ITreeCtrlHost() = default;
  // The selection settled on `node`: show its view.
  virtual void OnNodeSelected(TreeHandle node) = 0;
  // A label edit begins: the longest text allowed, 0 forbids the edit.
  virtual int LabelEditLength(TreeHandle node) = 0;
  // The text to edit (the label without display prefixes); empty: the label as shown.
  virtual QString LabelEditText(TreeHandle /*node*/) { return {}; }
  // A label edit ends with `text`: true takes it (the label then shows what the host set).
  virtual bool AcceptLabel(TreeHandle node, const QString& text, int mode) = 0;
  // A drag of `node` is about to begin: true refuses it.
  virtual bool RefuseDrag(TreeHandle node) = 0;
  // What dropping `source` on `target` would do (TreeDropAction), with Ctrl held or not.
  virtual int DropAction(TreeHandle source, TreeHandle target, bool ctrl) = 0;
  // The drop itself: the host performs the action the pair answers.
  virtual void Drop(TreeHandle source, TreeHandle target, bool ctrl) = 0;
  // A file from the desktop was dropped on the tree.
  virtual void DropFile(const QString& path) = 0;
  // The context menu of the selection at `globalPos`.
  virtual void ShowContextMenu(QPoint globalPos) = 0;
  // The Delete key on the selection.
  virtual void DeleteSelection() = 0;
  // The folder view's navigation: open (expand, select) `node`, or go up from it.
  virtual void OpenNode(TreeHandle node) = 0;
  virtual void GoUp(TreeHandle node) = 0;
};

// Label editing in the tree and the folder view: the host limits the length, supplies the text
// to edit and accepts or refuses the result; a refused text reopens the editor on the item.
class CTreeLabelDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  CTreeLabelDelegate(ITreeCtrlHost* host, int mode, QAbstractItemView* view);
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

 private:
  ITreeCtrlHost* m_host;
  int m_mode;
  QAbstractItemView* m_view;
};

class CK7TreeCtrl : public QTreeView {
  Q_OBJECT

 public:
  // Delay of the selection report after a keyboard move: quick presses report the last one.
  static constexpr int kKeySelectDelayMs = 55;
  static constexpr int kScrollMargin = 16;
  // While dragging: one line of scrolling per interval with the pointer at the top or bottom
  // edge; a collapsed item under a resting pointer opens after the delay.
  static constexpr int kAutoScrollMs = 55;
  static constexpr int kAutoExpandMs = 1000;

  // Badges the drag cursor carries at its lower right, by what the drop would do.
  enum DragBadge : int {
    kBadgeNone = 0,
    kBadgeApply = 2004,    // an arrow: a material or gas goes into the target part
    kBadgeCopy = 2005,     // a plus
    kBadgeReplace = 2006,  // a curved arrow: the source takes the target's place
  };
  // The cursor over a target whose drop action (TreeDropAction) is `action`: whether a drop
  // is possible (else the "no" cursor) and the badge on the arrow.
  struct DragCursor {
    bool allowed = false;
    int badge = kBadgeNone;
  };
  static DragCursor DragCursorFor(int action, bool ctrl);
  // The arrow cursor (hot spot at 0,0) with `badge` drawn at its lower right.
  static QPixmap DragCursorPixmap(int badge);

  CK7TreeCtrl(CDeviceTreeModel* model, ITreeCtrlHost* host, QWidget* parent = nullptr);
  ~CK7TreeCtrl() override;

  CDeviceTreeModel* TreeModel() const { return m_model; }
  TreeHandle SelectedNode() const;
  // The pane width the names shown now need without scrolling sideways, frame included.
  int NamesWidth() const { return sizeHintForColumn(0) + 2 * frameWidth(); }
  // Selects (and shows) the node's item; the report to the host follows as after a click.
  bool SelectNode(TreeHandle node);
  // Starts a label edit of the selected item.
  void EditSelected();
  using QTreeView::edit;
  // Reports the current selection to the host at once (Enter, timer).
  void ReportSelection();
  bool IsEditingLabel() const { return state() == QAbstractItemView::EditingState; }
  // The badge the drag cursor showed last (-1: the "no" cursor), and the item drawn as the
  // drop target (TREE_NONE: none).
  int CurrentDragBadge() const { return m_dragBadge; }
  TreeHandle DropHighlight() const;
  // Draws `index` as the drop target (an invalid index clears it).
  void SetDropHighlight(const QModelIndex& index);
  bool AutoScrolling() const { return m_scrollTimer.isActive(); }
  bool AutoExpanding() const { return m_expandTimer.isActive(); }
  // The line edit of the label edit going on, null when none.
  QLineEdit* LabelEditor() const;

 Q_SIGNALS:
  // A label edit opened on the node's item; it finishes once its editor is gone and no
  // refused text reopened it (a refusal keeps one edit going).
  void LabelEditStarted(TreeHandle node);
  void LabelEditFinished(TreeHandle node);

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void startDrag(Qt::DropActions supported) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  bool focusNextPrevChild(bool next) override;

 private:
  // The node a drop at `pos` (viewport coordinates) would go to.
  TreeHandle DropTarget(QPoint pos) const;
  // Folder images follow the expansion (12 closed, 13 open).
  void UpdateFolderImage(const QModelIndex& index, bool expanded);
  // Reports the end of the label edit from the event loop, unless an editor is open again.
  void PostEditCheck();

  CDeviceTreeModel* m_model;
  ITreeCtrlHost* m_host;
  // Starts or stops the auto-scroll and auto-expand timers for the pointer at `pos`.
  void UpdateDragTimers(QPoint pos);
  void OnAutoScroll();
  void OnAutoExpand();
  void EndDragFeedback();

  QTimer m_selectTimer;
  bool m_keyMove = false;
  TreeHandle m_editNode = TREE_NONE;  // the item of the label edit going on
  bool m_editOpen = false;
  // The label editor's end, watched from edit(): cut when this control goes, because the
  // editor (a child) is destroyed after this class's part of the object.
  QMetaObject::Connection m_editorGone;
  QPointer<QDrag> m_drag;          // the drag this control started, while it runs
  QPersistentModelIndex m_dropHighlight;
  QPoint m_dragPos;                // the pointer at the last drag move (viewport coordinates)
  int m_dragBadge = -1;
  QTimer m_scrollTimer;
  QTimer m_expandTimer;
};
