// The alarm list of a controller as the item view of its alarm item, and deleting alarms from
// it.
#include "views/CK7Container.h"

#include "core/ByteOrder.h"
#include "core/K7AppLog.h"
#include "core/K7Draw.h"
#include "core/K7Commands.h"
#include "core/K7StatusBar.h"
#include "core/K7Utilities.h"
#include "views/CAlarmWnd.h"

#include <QByteArray>

#include <algorithm>
#include <set>

namespace {

constexpr unsigned kIdsAlarmsDeleted = 63029;
constexpr unsigned kIdsReadOnly = 62045;
constexpr std::size_t kCountAt = 30;

bool IsAlarmNode(std::uint32_t flags) { return (flags & 0xFE00) == TreeFlag::kAlarmNode; }

}  // namespace

CAlarmWnd* CK7Container::AlarmView() const {
  return m_viewKind == ViewKind::Alarm ? static_cast<CAlarmWnd*>(m_view.data()) : nullptr;
}

bool CK7Container::ShowAlarmView(TreeHandle node) {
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

int CK7Container::AlarmEntryCount(TreeHandle node) const {
  if (node == TREE_NONE || !IsAlarmNode(m_data->Tree().GetItemFlags(node))) return 0;
  if (AlarmView() && m_shown == node) {
    const int selected = GetSelectedAlarms();
    if (selected > 0) return selected;
    return AlarmView()->RowCount();
  }
  const auto list = m_data->Tree().PayloadView(node);
  if (list.size() < CAlarmWnd::kListHead) return 0;
  const std::uint64_t room = (list.size() - CAlarmWnd::kListHead) / CAlarmWnd::kEntrySize;
  return int(std::min<std::uint64_t>(GetU32(list.data() + kCountAt), room));
}

void CK7Container::DeleteAlarmEntries(TreeHandle node) {
  if (GetReadOnlyMode()) {
    StatusBarErrorFlash(0, kIdsReadOnly);
    return;
  }
  if (node == TREE_NONE || !IsAlarmNode(m_data->Tree().GetItemFlags(node))) return;
  StoreEditedItem();
  std::vector<std::uint32_t> selected;
  if (m_shown == node) GetSelectedAlarms(&selected);
  const auto old = m_data->Tree().PayloadView(node);
  std::vector<std::uint8_t> list;
  if (selected.empty() || old.size() < CAlarmWnd::kListHead) {
    // Without a selection the whole list goes: the head and one empty entry slot, count 0.
    list.assign(CAlarmWnd::kListHead + CAlarmWnd::kEntrySize, 0);
    if (old.size() >= 30) std::copy(old.begin(), old.begin() + 30, list.begin());
  } else {
    const std::uint64_t room = (old.size() - CAlarmWnd::kListHead) / CAlarmWnd::kEntrySize;
    const std::uint32_t count = std::uint32_t(std::min<std::uint64_t>(GetU32(old.data() + kCountAt), room));
    const std::set<std::uint32_t> drop(selected.begin(), selected.end());
    list.assign(old.begin(), old.begin() + CAlarmWnd::kListHead);
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (drop.count(i)) continue;
      const auto* e = old.data() + CAlarmWnd::kListHead + std::size_t(i) * CAlarmWnd::kEntrySize;
      list.insert(list.end(), e, e + CAlarmWnd::kEntrySize);
      ++kept;
    }
    PutU32(list.data() + kCountAt, kept);
  }
  m_data->Tree().SetItem(node, m_data->Tree().GetItemFlags(node), list);
  K7AppLog().WriteLogMessage(LogType::Msg, kIdsAlarmsDeleted, m_data->GetItemPath(node));
  if (m_tree && m_tree->SelectedNode() == node) ShowAlarmView(node);
  K7Commands().RequestUpdate();
}
