// Storing what the part editor shows into the item's counterpart: the same-named controller's
// part in the other branch (the controller pool for a part read from a port, the port for a
// pool part).
#include "views/CK7Container.h"

#include "core/K7AppLog.h"
#include "core/K7Draw.h"
#include "core/K7StatusBar.h"
#include "devicetree/TreeItems.h"
#include "devicetree/TreeOps.h"
#include "views/CSchweissView.h"
#include "views/DeviceTreeModel.h"

#include <cstring>

namespace {
constexpr unsigned kIdsReplaced = 63031;  // "<target> has been replaced with <source>"
}

bool CK7Container::CopyToCounterpart() {
  CTreeMgr& t = m_data->Tree();
  const TreeHandle shown = m_shown;
  if (shown == TREE_NONE || !t.IsValid(shown) || !EditorView()) return false;
  const std::uint32_t flags = t.GetItemFlags(shown);
  if (flags & TreeFlag::kDevice) {
    // The controller takes the editor's device block and is shown again. The editor is
    // reloaded in place: it is the one asking, so it must outlive this call.
    StoreEditedItem();
    ShowItemEditor(shown, t.GetItemFlags(shown));
    return true;
  }
  if (!(flags & TreeFlag::kPart)) return false;

  StoreEditedItem();
  const TreeHandle twin = m_ops->FindCounterpart(shown);
  if (twin == TREE_NONE || !t.IsValid(twin)) return false;
  if (GetReadOnlyMode()) {
    StatusBarErrorFlash(0, 62045);
    return false;
  }
  if (t.GetItemFlags(twin) & TreeFlag::kPreset) return false;
  if (!m_ops->ConfirmReplace(twin, shown)) return false;

  // The twin keeps its place, number and name scope; the record is the shown part's, as one
  // step of the twin's undo history.
  if (!ReplaceItem(twin, shown, false, false, true) || !t.IsValid(twin)) return false;
  K7AppLog().WriteLogMessage(LogType::Msg, kIdsReplaced, m_data->GetItemPath(twin), m_data->GetItemPath(shown));
  if (t.IsValid(shown)) m_ops->MarkChangedParts(shown);
  return true;
}
