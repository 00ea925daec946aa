// The alarm list of a controller as the item view of its alarm item, and deleting alarms from
// it.
#include "views/CK7Container.h"

#include "core/K7AppLog.h"
#include "core/K7Draw.h"
#include "core/K7Commands.h"
#include "core/K7StatusBar.h"
#include "core/K7Utilities.h"
#include "devicetree/TreeRules.h"
#include "views/CAlarmWnd.h"

#include <QByteArray>

namespace {

constexpr unsigned kIdsAlarmsDeleted = 63029;
constexpr unsigned kIdsReadOnly = 62045;

// Compares bits 9 to 15 as a whole, so a node with a further bit set in that range is no alarm
// item; the other bits are ignored.
bool IsAlarmNode(std::uint32_t flags) { return (flags & 0xFE00) == TreeFlag::kAlarmNode; }

}  // namespace

CAlarmWnd* CK7Container::AlarmView() const {
  return m_viewKind == ViewKind::Alarm ? static_cast<CAlarmWnd*>(m_view.data()) : nullptr;
}

bool CK7Container::ShowAlarmView(TreeHandle node) {
  // Pending edits are stored while m_shown still names the edited item; it changes only after the
  // alarm view has been filled.
  StoreEditedItem();
  ParkEditorUndo();
  if (!EnsureView(ViewKind::Alarm)) return false;
  CAlarmWnd* view = AlarmView();
  view->ClearList();
  const auto list = m_data->Tree().PayloadView(node);
  view->SetAlarms(QByteArrayView(reinterpret_cast<const char*>(list.data()), qsizetype(list.size())));
  m_shown = node;
  return true;
}

// Returns -1 without an alarm view, leaving rows untouched, and 0 when nothing is selected.
int CK7Container::GetSelectedAlarms(std::vector<std::uint32_t>* rows) const {
  CAlarmWnd* view = AlarmView();
  if (!view) return -1;
  const int count = view->GetSelectedCount();
  if (rows) {
    rows->clear();
    if (count > 0) *rows = view->SelectedRows();
  }
  return count;
}

// Mirrors what DeleteAlarmEntries would remove: with 3 of 12 shown rows selected it gives 3, with
// none selected 12. A node that is not on show is counted from its stored list.
int CK7Container::AlarmEntryCount(TreeHandle node) const {
  if (node == TREE_NONE || !IsAlarmNode(m_data->Tree().GetItemFlags(node))) return 0;
  if (AlarmView() && m_shown == node) {
    const int selected = GetSelectedAlarms();
    if (selected > 0) return selected;
    return AlarmView()->RowCount();
  }
  return int(AlarmListCount(m_data->Tree().PayloadView(node)));
}

void CK7Container::DeleteAlarmEntries(TreeHandle node) {
  if (GetReadOnlyMode()) {
    StatusBarErrorFlash(0, kIdsReadOnly);
    return;
  }
  if (node == TREE_NONE || !IsAlarmNode(m_data->Tree().GetItemFlags(node))) return;
  StoreEditedItem();
  // The selected rows of the shown list go; without a selection the whole list goes.
  std::vector<std::uint32_t> selected;
  // Row numbers of the view apply only to the node it shows; for another node the selection stays
  // empty.
  if (m_shown == node) GetSelectedAlarms(&selected);
  const std::vector<std::uint8_t> list = AlarmListWithout(m_data->Tree().PayloadView(node), selected);
  m_data->Tree().SetItem(node, m_data->Tree().GetItemFlags(node), list);
  K7AppLog().WriteLogMessage(LogType::Msg, kIdsAlarmsDeleted, m_data->GetItemPath(node));
  // The view still holds the old rows, so it is filled again from the shortened list.
  if (m_tree && m_tree->SelectedNode() == node) ShowAlarmView(node);
  K7Commands().RequestUpdate();
}
