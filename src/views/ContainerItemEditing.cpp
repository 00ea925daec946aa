// Label edits that the container opens itself (new items, names that clash after a paste, a
// copy or a read), and the part editor's Apply, Undo, Redo and Auto name commands.
//
// Nothing here pumps events. A label edit is opened and the container returns to the event
// loop; the tree stays busy (CTreeOps's guard) until the editor is gone, so a task result, a
// host poll or a deletion that comes meanwhile waits (CTreeOps::DeferArrival) and is applied
// after it, in order.
#include "views/CK7Container.h"

#include "core/CK7ToolApp.h"
#include "core/K7CommandIds.h"
#include "core/K7Commands.h"
#include "core/K7StatusBar.h"
#include "devicecomm/DeviceSummary.h"
#include "devicetree/TreeItems.h"
#include "devicetree/TreeOps.h"
#include "partdata/SchweissDaten.h"
#include "views/CSchweissView.h"
#include "views/DeviceTreeModel.h"

#include <QApplication>
#include <QLineEdit>
#include <QMetaObject>

#include <cstring>

#include <array>
#include <utility>

namespace {

constexpr unsigned kIdsReadOnly = 62045;
// Editor kinds that are no part: a controller's device block and a material entry.
constexpr int kEditorDeviceKind = 248;
constexpr int kEditorMaterialKind = 249;

}  // namespace

// ---- the busy tree and what waits for it --------------------------------------------------------

bool CK7Container::TreeBusy() const { return m_ops->Busy(); }

bool CK7Container::DeferWhileTreeBusy(std::function<void()> work) { return m_ops->DeferArrival(std::move(work)); }

void CK7Container::RunWhenTreeFree(std::function<void()> work) {
  if (!work) return;
  if (!DeferWhileTreeBusy(work)) work();
}

// ---- label edits -----------------------------------------------------------------------------------

void CK7Container::OnLabelEditStarted(TreeHandle) {
  if (!m_labelHold) m_labelHold.emplace(*m_ops);
}

void CK7Container::OnLabelEditFinished(TreeHandle) {
  if (!m_labelHold) return;
  const TreeHandle node = std::exchange(m_labelModalNode, TREE_NONE);
  std::function<void()> then = std::exchange(m_labelThen, {});
  if (node != TREE_NONE && m_data->Tree().IsValid(node)) m_tree->SelectNode(node);
  if (then) then();
  // What waited for the edit runs now (deletions) or from the event loop (results).
  m_labelHold.reset();
}

bool CK7Container::EditLabelModal(TreeHandle node, std::function<void()> then) {
  const CTreeMgr& t = m_data->Tree();
  auto refuse = [&then] {
    if (then) then();
    return false;
  };
  if (!m_tree || !t.IsValid(node) || m_tree->IsEditingLabel() || m_labelHold) return refuse();
  const QModelIndex index = m_model->IndexOf(node);
  // An item that may not be renamed (read-only, fixed items) opens no edit.
  if (!index.isValid() || LabelEditLength(node) <= 0) {
    if (index.isValid()) m_tree->SelectNode(node);
    return refuse();
  }
  m_tree->setFocus();
  for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) m_tree->expand(up);
  m_tree->SelectNode(node);
  m_tree->edit(index);
  if (!m_tree->IsEditingLabel() || !m_labelHold) {
    // No edit (read-only, or an item that may not be renamed): the caller goes on at once.
    if (node != TREE_NONE && t.IsValid(node)) m_tree->SelectNode(node);
    return refuse();
  }
  m_labelModalNode = node;
  m_labelThen = std::move(then);
  return true;
}

bool CK7Container::EnsureUniqueName(TreeHandle node, std::function<void()> then) {
  if (!m_data->Tree().IsValid(node) || m_ops->IsNameUnique(node)) {
    if (then) then();
    return true;
  }
  if (m_tree->IsEditingLabel() || m_labelHold) {
    if (then) then();
    return false;
  }
  EditLabelModal(node, std::move(then));
  return false;
}

void CK7Container::PostRenameRequest(TreeHandle node) {
  PostWhenTreeFree([this, node] {
    if (m_data->Tree().IsValid(node)) EnsureUniqueName(node, [this] { RefreshItemView(); });
  });
}

void CK7Container::RefreshItemView() {
  CSchweissView* editor = EditorView();
  const CTreeMgr& t = m_data->Tree();
  if (!editor || m_viewKind != ViewKind::Editor || m_shown == TREE_NONE || !t.IsValid(m_shown)) return;
  if (!(t.GetItemFlags(m_shown) & (TreeFlag::kPart | TreeFlag::kDevice))) return;
  std::array<std::uint8_t, 256> original{};
  if (m_ops->CounterpartRecord(m_shown, &original)) editor->SetOriginal(original.data());
  else editor->FreeOriginal();
}

// ---- Apply and Auto name ----------------------------------------------------------------------------

void CK7Container::RegisterItemEditingCommands() {
  CCommandMap& map = K7Commands();
  // The part editor as item view, showing a node that is still there.
  auto editor = [this]() -> CSchweissView* {
    if (m_viewKind != ViewKind::Editor || m_shown == TREE_NONE || !m_data->Tree().IsValid(m_shown)) return nullptr;
    return EditorView();
  };
  map.Add(kCmdApply, kCmdPriorityContainer, this, [this, editor](int) {
    if (CSchweissView* view = editor(); view && view->IsModified()) view->ApplyChanges();
    else if (MeasureView()) ApplyMeasures();
    return true;
  }, [this, editor](CCmdUI& ui) {
    const CSchweissView* view = editor();
    ui.enabled = view ? view->IsModified() : CanApplyMeasures();
    return true;
  });

  // Undo and Redo: an open label edit takes them; otherwise they step the history of the item
  // the part editor shows (part, controller or material), one step per user action.
  auto labelEdit = [this] { return m_tree ? m_tree->LabelEditor() : nullptr; };
  map.Add(kCmdUndo, kCmdPriorityContainer, this, [this, editor, labelEdit](int) {
    if (QLineEdit* line = labelEdit()) {
      line->undo();
      return true;
    }
    if (editor()) StepEditorHistory(false);
    return true;
  }, [editor, labelEdit](CCmdUI& ui) {
    const QLineEdit* line = labelEdit();
    const CSchweissView* view = editor();
    ui.enabled = line ? line->isUndoAvailable() : view && !GetReadOnlyMode() && view->CanUndo();
    return true;
  });
  map.Add(kCmdRedo, kCmdPriorityContainer, this, [this, editor, labelEdit](int) {
    if (QLineEdit* line = labelEdit()) {
      line->redo();
      return true;
    }
    if (editor()) StepEditorHistory(true);
    return true;
  }, [editor, labelEdit](CCmdUI& ui) {
    const QLineEdit* line = labelEdit();
    const CSchweissView* view = editor();
    ui.enabled = line ? line->isRedoAvailable() : view && !GetReadOnlyMode() && view->CanRedo();
    return true;
  });

  // With the keyboard focus in the part editor, Copy, Cut and Paste are the editor's (its
  // cell edit's text, or the whole part through the part clipboard format); elsewhere the
  // tree's.
  auto focusedEditor = [this, editor]() -> CSchweissView* {
    CSchweissView* view = editor();
    QWidget* focus = QApplication::focusWidget();
    return view && focus && (focus == view || view->isAncestorOf(focus)) ? view : nullptr;
  };
  struct ViewCommand {
    int id;
    void (CSchweissView::*run)();
    bool (CSchweissView::*can)() const;
  };
  for (const ViewCommand& c : {ViewCommand{kCmdCopy, &CSchweissView::Copy, &CSchweissView::CanCopy},
                               ViewCommand{kCmdCut, &CSchweissView::Cut, &CSchweissView::CanCut},
                               ViewCommand{kCmdPaste, &CSchweissView::Paste, &CSchweissView::CanPaste}}) {
    map.Add(c.id, kCmdPriorityFocus, this, [this, focusedEditor, c](int) {
      CSchweissView* view = focusedEditor();
      if (!view) return false;
      if (c.id == kCmdPaste && !view->Editor() && GetReadOnlyMode()) {
        StatusBarErrorFlash(0, kIdsReadOnly);
        return true;
      }
      (view->*c.run)();
      K7Commands().RequestUpdate();
      return true;
    }, [focusedEditor, c](CCmdUI& ui) {
      const CSchweissView* view = focusedEditor();
      if (!view) return false;
      ui.enabled = (view->*c.can)();
      return true;
    });
  }

  // A part (not a controller's device block, not a material) that is no preset.
  auto nameable = [this, editor] {
    const CSchweissView* view = editor();
    return view && !(m_data->Tree().GetItemFlags(m_shown) & TreeFlag::kPreset) &&
           view->Kind() != kEditorDeviceKind && view->Kind() != kEditorMaterialKind;
  };
  map.Add(kCmdAutoName, kCmdPriorityContainer, this, [this, editor, nameable](int) {
    if (GetReadOnlyMode()) {
      StatusBarErrorFlash(0, kIdsReadOnly);
      return true;
    }
    if (!nameable()) return true;
    unsigned part = 0, group = 0, block = 0;
    if (!m_data->GetPartPosition(m_shown, &part, &group, &block)) return true;
    editor()->AutoName(int(block), int(group), int(part));
    return true;
  }, [nameable](CCmdUI& ui) {
    ui.enabled = !GetReadOnlyMode() && nameable();
    return true;
  });
}

// ---- Undo and Redo of the shown item ---------------------------------------------------------------

void CK7Container::StepEditorHistory(bool redo) {
  CSchweissView* view = EditorView();
  if (!view || GetReadOnlyMode()) return;
  // An open cell edit with its own text history takes Undo itself.
  if (!redo && view->Editor() && view->Editor()->CanUndo()) {
    view->Undo();
    K7Commands().RequestUpdate();
    return;
  }
  // The step goes into the tree item at once, and for an item on a port to the controller
  // (only what differs from the item is written): an undo after Apply, or after the item was
  // left and shown again, puts the controller back as it was.
  // (A step that changes the name renames the item on its way, which stores and writes it.)
  view->CloseEditor();
  if (redo) view->Redo();
  else view->Undo();
  StoreEditedItem(false);
  RefreshItemView();
  K7Commands().RequestUpdate();
}
