// The container's commands that create, send, mark and copy items, and its drop replace:
// each goes to the device tree's item editing (CTreeOps) or its clipboard.
#include "views/ContainerTreeOps.h"
#include "core/K7CommandIds.h"
#include "devicecomm/ComProtocolKind.h"

#include "core/CK7ToolApp.h"
#include "core/K7AppLog.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "devicecomm/ComChannel.h"
#include "views/CK7Container.h"
#include "views/CSchweissView.h"
#include "views/DeviceTreeModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>

#include <cstring>

namespace {

// The result is one value of the masked kind field, to be compared with == against a kKind
// constant and not tested with & like the single flags.
std::uint32_t KindOf(std::uint32_t flags) { return flags & TreeFlag::kKindMask; }

}  // namespace

// ---- Host --------------------------------------------------------------------------------------

bool ContainerOpsHost::Ask(const TreeQuestion& q) {
  QString text = q.text;
  // Only Yes counts as consent; every other result of the box is passed on as false.
  return AppMessageBox(m_c, text, kMbYesNo | kMbIconQuestion) == kIdYes;
}
void ContainerOpsHost::FlashError(unsigned id) { StatusBarErrorFlash(0, id); }
void ContainerOpsHost::StatusInfo(unsigned id) { SetStatusBarInfo(0, id); }
TreeHandle ContainerOpsHost::EditorNode() {
  // TREE_NONE stands for any view other than the editor, so a caller that compares the result with
  // a real node gets no match while, say, the surveillance list is open.
  return m_c->CurrentViewKind() == CK7Container::ViewKind::Editor ? m_c->ShownNode() : TREE_NONE;
}
bool ContainerOpsHost::EditorRecord(std::array<std::uint8_t, 256>* record) {
  const TreeHandle node = EditorNode();
  if (node == TREE_NONE) return false;
  // A material entry is the first 32 bytes of the editor's record.
  if (m_c->Data().Tree().GetItemFlags(node) & TreeFlag::kMaterial)
    return m_c->EditorView() && m_c->EditorView()->GetPart(record->data(), 256);
  return m_c->GetEditorRecord(node, record);
}
void ContainerOpsHost::EditorLoadRecord(TreeHandle node, std::span<const std::uint8_t, 256> record) {
  // The record is dropped without a message unless the editor shows this very node; otherwise it
  // would be loaded over the display of a different item.
  if (CSchweissView* editor = m_c->EditorView(); editor && EditorNode() == node) editor->LoadRecordAsStep(record.data());
}
void ContainerOpsHost::ItemChanged(TreeHandle node) { m_c->Model()->NodeChanged(node); }
void ContainerOpsHost::NodeInserted(TreeHandle node) { m_c->Model()->NodeInserted(node); }
void ContainerOpsHost::ChildrenReordered(TreeHandle parent) { m_c->Model()->ChildrenReordered(parent); }
bool ContainerOpsHost::DeleteNode(TreeHandle node) {
  m_c->DeleteItemNow(node);
  return true;
}

// ---- Commands -------------------------------------------------------------------------------------

void CK7Container::RegisterTreeOpsCommands() {
  CCommandMap& map = K7Commands();
  // The selection is looked up at each call, not at registration, so every handler and every
  // enable test works on the item selected at that moment. TREE_NONE also covers a tree that does
  // not exist.
  auto selected = [this] { return m_tree ? m_tree->SelectedNode() : TREE_NONE; };
  // With nothing selected the flags are 0, so each single-flag test on them fails and callers need
  // no separate check.
  auto flagsOf = [this](TreeHandle n) { return n == TREE_NONE ? 0u : m_data->Tree().GetItemFlags(n); };
  auto editing = [this] { return m_tree && m_tree->IsEditingLabel(); };

  // Shared by both new-controller commands, which differ only in k7x. The edited item is stored
  // before the tree changes, and TREE_NONE from NewDevice ends the command without opening a label
  // edit.
  auto newDevice = [this, selected, editing](bool k7x) {
    if (editing()) return;
    StoreEditedItem();
    const TreeHandle node = m_ops->NewDevice(selected(), k7x);
    if (node == TREE_NONE) return;
    // The name the user types decides the place among the siblings.
    EditLabelModal(node, [this, node] {
      // The node may be gone by the time the label edit ends, so its handle is checked again
      // before SortChildren uses it.
      if (m_data->Tree().IsValid(node)) SortChildren(node);
    });
  };
  map.Add(kCmdNewK7, kCmdPriorityContainer, this, [newDevice](int) {
    newDevice(false);
    return true;
  }, [editing](CCmdUI& ui) {
    ui.enabled = !GetReadOnlyMode() && !editing();
    return true;
  });
  map.Add(kCmdNewK7x, kCmdPriorityContainer, this, [newDevice](int) {
    newDevice(true);
    return true;
  }, [editing](CCmdUI& ui) {
    ui.enabled = !GetReadOnlyMode() && !editing();
    return true;
  });
  map.Add(kCmdNewGasAlias, kCmdPriorityContainer, this, [this, selected, editing](int) {
    if (editing()) return true;
    const TreeHandle node = m_ops->NewGasAlias(selected());
    // Unlike a new controller, the alias gets no sort step after its label edit.
    if (node != TREE_NONE) EditLabelModal(node);
    return true;
  }, [selected, flagsOf](CCmdUI& ui) {
    // An open label edit does not disable this command; the handler tests for it and returns
    // early.
    ui.enabled = !GetReadOnlyMode() && (flagsOf(selected()) & TreeFlag::kGasEntry);
    return true;
  });

  // Send: a whole controller that was read completely, or (not read-only) a part.
  auto canSend = [selected, flagsOf] {
    const std::uint32_t f = flagsOf(selected());
    // A controller that is still being read or is busy is refused here, and so is a part that
    // carries either flag. Items outside the ports kind have no way to be sent.
    if (KindOf(f) != kKindPorts || (f & (TreeFlag::kIncomplete | TreeFlag::kBusy))) return false;
    // Read-only mode is not tested for a whole controller, only for a part in the next line.
    if (f & TreeFlag::kDevice) return (f & TreeFlag::kDraggable) != 0;
    return (f & TreeFlag::kPart) && !GetReadOnlyMode();
  };
  map.Add(kCmdSend, kCmdPriorityContainer, this, [this, selected, flagsOf, canSend](int) {
    // The condition is tested again here, so the handler does not rely on the enabled state shown
    // earlier.
    if (!canSend()) return true;
    const TreeHandle node = selected();
    if (flagsOf(node) & TreeFlag::kDevice) {
      m_ops->SendDevice(node);
    } else {
      // A stored change of the shown part has written it already.
      const bool sent = m_ops->Host().EditorNode() == node && m_ops->StoreEditedItem();
      // StoreEditedItem is reached only when the node is the one in the editor. If it returns
      // false, because the node is not shown or no change was stored, the part is sent here; if it
      // returns true, a second send would write the same part twice.
      if (!sent) m_ops->SendPart(node);
    }
    return true;
  }, [canSend](CCmdUI& ui) {
    ui.enabled = canSend();
    return true;
  });

  map.Add(kCmdMarkUnchanged, kCmdPriorityContainer, this, [this, selected](int) {
    m_ops->ClearChangeMarks(selected());
    return true;
  }, [this, selected](CCmdUI& ui) {
    ui.enabled = selected() != TREE_NONE && m_ops->HasChangeMarks(selected());
    return true;
  });

  // Rescan and find-all are the container's own (RegisterCommands).
  for (auto [id, kind] : kPortKindCommands) {
    // Each pair of lambdas gets its own copy of kind, because the loop variable is gone when the
    // command runs.
    map.Add(id, kCmdPriorityContainer, this, [this, selected, kind = kind](int) {
      // The command works from an item below the port as well, since the port is searched upwards
      // from the selection.
      m_hosts->SetPortKind(m_data->FindAncestorWith(selected(), TreeFlag::kComPort), kind);
      return true;
    }, [this, selected, kind = kind](CCmdUI& ui) {
      // Enabled while the port has its channel; ticked at its kind (5 also covers 6).
      const TreeHandle port = m_data->FindAncestorWith(selected(), TreeFlag::kComPort);
      const auto record = m_data->Tree().PayloadView(port);
      ui.enabled = port != TREE_NONE && m_data->ChannelOf(port) != nullptr;
      ui.checkable = true;
      const CConstPortRecord portRecord(record);
      // The size is compared before Kind() is read, so a missing or short payload leaves the entry
      // unticked instead of being read past its end. A port of kind kProtoRududori2Log ticks the
      // kProtoRududori2 entry.
      ui.checked = record.size() == kPortRecordSize &&
                   (portRecord.Kind() == kind || (kind == kProtoRududori2 && portRecord.Kind() == kProtoRududori2Log));
      return true;
    });
  }

  // While a label edit is open, copy, cut and paste are the edit's.
  auto labelEdit = [this] { return m_tree ? m_tree->LabelEditor() : nullptr; };
  map.Add(kCmdCopy, kCmdPriorityContainer, this, [this, selected, labelEdit](int) {
    if (QLineEdit* line = labelEdit()) {
      line->copy();
      return true;
    }
    m_clip->Copy(selected());
    return true;
  }, [this, selected, labelEdit](CCmdUI& ui) {
    const QLineEdit* line = labelEdit();
    // During a label edit the selected text decides, otherwise the selected tree item does.
    ui.enabled = line ? line->hasSelectedText() : m_clip->CanCopy(selected());
    return true;
  });
  map.Add(kCmdCut, kCmdPriorityContainer, this, [this, selected, labelEdit](int) {
    if (QLineEdit* line = labelEdit()) {
      line->cut();
      return true;
    }
    // Pending input in the editor is stored first, so that the cut works on the current content of
    // the item.
    StoreEditedItem();
    m_clip->Cut(selected());
    return true;
  }, [this, selected, labelEdit](CCmdUI& ui) {
    const QLineEdit* line = labelEdit();
    ui.enabled = line ? line->hasSelectedText() : m_clip->CanCut(selected());
    return true;
  });
  map.Add(kCmdPaste, kCmdPriorityContainer, this, [this, selected, labelEdit](int) {
    if (QLineEdit* line = labelEdit()) {
      line->paste();
      return true;
    }
    StoreEditedItem();
    TreeHandle pasted = TREE_NONE;
    // Paste can succeed without naming a new node; then there is nothing to select or rename.
    if (!m_clip->Paste(selected(), &pasted) || pasted == TREE_NONE) return true;
    m_tree->SelectNode(pasted);
    const std::uint32_t f = m_data->Tree().GetItemFlags(pasted);
    // A controller pasted onto a port is written to it at once; anything else keeps no
    // taken name.
    if (!((f & TreeFlag::kDevice) && KindOf(f) == kKindPorts)) PostRenameRequest(pasted);
    return true;
  }, [this, selected, labelEdit](CCmdUI& ui) {
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    // mimeData() can return null, so the pointer is tested before hasText(). Outside a label edit
    // the tree clipboard decides alone.
    ui.enabled = labelEdit() ? mime && mime->hasText() : m_clip->CanPaste(selected());
    return true;
  });
}

bool CK7Container::ReplaceByDrop(TreeHandle source, TreeHandle target) {
  const CTreeMgr& t = m_data->Tree();
  const std::uint32_t sf = t.GetItemFlags(source), tf = t.GetItemFlags(target);
  // A declined question returns true, because the drop has been dealt with; false is kept for a
  // replace or send that failed.
  if (!m_ops->ConfirmReplace(target, source)) return true;
  StoreEditedItem();
  // Both source and target must be controllers, since the flag has to survive the & of both. On a
  // port the source is then sent to the hardware by way of SendDeviceToPort, and the selection
  // moves to the node that call hands back.
  if ((sf & tf & TreeFlag::kDevice) && KindOf(tf) == kKindPorts) {
    TreeHandle fresh = TREE_NONE;
    if (!m_ops->SendDeviceToPort(target, source, &fresh)) return false;
    m_tree->SelectNode(fresh);
    return true;
  }
  // The target keeps its place and number; the content is the source's, named for the slot.
  const QString targetPath = m_data->GetItemPath(target);
  if (!ReplaceItem(target, source, true, false, false)) return false;
  // The target path was taken before ReplaceItem ran, so the log names the item as it was called
  // before the replace.
  K7AppLog().WriteLogMessage(LogType::Msg, 63031u, targetPath, m_data->GetItemPath(source));
  return true;
}
