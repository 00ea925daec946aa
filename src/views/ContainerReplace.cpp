// Replacing items and the undo histories that the part editor borrows from the items it shows.
#include "views/CK7Container.h"

#include "core/K7StatusBar.h"
#include "devicetree/TreeOps.h"
#include "views/ContainerTreeOps.h"
#include "views/CSchweissView.h"
#include "views/DeviceTreeModel.h"

void CK7Container::ParkEditorUndo() {
  CSchweissView* editor = EditorView();
  if (!editor) return;
  std::unique_ptr<UnDoReDo> history = editor->DetachUndo();
  // The history of an item that is gone goes with it.
  if (history && m_shown != TREE_NONE && m_data->Tree().IsValid(m_shown))
    m_data->SetItemUndo(m_shown, std::move(history));
}

bool CK7Container::ReplaceItem(TreeHandle target, TreeHandle source, bool autoName, bool deleteSource, bool withUndo) {
  if (IsReadOnlyRefused()) return false;
  const CTreeMgr& t = m_data->Tree();
  if (!t.IsValid(target) || !t.IsValid(source)) return false;
  // A whole controller is copied from the tree: the editor gives its record back first.
  StoreEditedItem();
  const bool wasSelected = m_tree && m_tree->SelectedNode() == target;
  TreeHandle result = TREE_NONE;
  const bool replaced = m_ops->ReplaceItem(target, source, autoName, deleteSource, withUndo, &result);
  if (replaced && result != target && result != TREE_NONE && m_tree) {
    // A new controller took the target's place: show it where the target was shown.
    if (wasSelected || !m_tree->currentIndex().isValid()) {
      m_tree->SelectNode(result);
      m_tree->ReportSelection();
    }
  }
  if (result != TREE_NONE) m_model->NodeChanged(result);
  m_folderTimer.start(kFolderRefreshMs);
  return replaced;
}

// ---- The editor's side of item editing ---------------------------------------------------------

void ContainerOpsHost::EditorRecordUndoStep() {
  if (CSchweissView* editor = m_c->EditorView(); editor && EditorNode() != TREE_NONE) {
    editor->CloseEditor();  // an open cell edit is committed first
    editor->Model().RecordUndoStep();
  }
}
void ContainerOpsHost::EditorAutoName(unsigned block, unsigned group, unsigned part) {
  if (CSchweissView* editor = m_c->EditorView(); editor && EditorNode() != TREE_NONE)
    editor->AutoName(int(block), int(group), int(part));
}
void ContainerOpsHost::RenameDuplicate(TreeHandle node) {
  // The label edit of a taken name, once the replacement that found it is done.
  m_c->PostRenameRequest(node);
}
