// Surveillance of the controllers on a port: switching it on and off, the reports the port's
// channel sends while it runs (each becomes records of the surveillance log), and the
// surveillance list as the item view of the surveillance-log item.
#include "views/CK7Container.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/K7AppLog.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7StatusBar.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComChannel.h"
#include "devicetree/TreeRules.h"
#include "views/CWatchWnd.h"
#include "views/WatchFile.h"

namespace {

constexpr unsigned kIdsNoStationSelected = 60150;
constexpr unsigned kIdsSurveillanceStopped = 63042;
constexpr unsigned kIdsSurveillanceStarted = 63043;
constexpr unsigned kIdsDeletedEntries = 63047;
constexpr unsigned kIdsFinallyDeleteMany = 45004;
constexpr unsigned kIdsReadOnly = 62045;


}  // namespace

CWatchWnd* CK7Container::WatchView() const {
  // The cast is unchecked and holds only because m_viewKind is compared first; the kind and the
  // view must be changed together. Callers have to expect null whenever another view is open.
  return m_viewKind == ViewKind::Watch ? static_cast<CWatchWnd*>(m_view.data()) : nullptr;
}

bool CK7Container::ShowSurveillanceLog(TreeHandle node) {
  // Stored before the view is switched, while the editor can still supply its record.
  StoreEditedItem();
  if (!EnsureView(ViewKind::Watch)) return false;
  // Set only once the view exists, so a failed switch leaves the shown node as it was.
  // SurveillanceEntryCount compares against it.
  m_shown = node;
  return true;
}

bool CK7Container::OnWatchEvents(const ComTask& task) {
  std::vector<WatchRecord> records;
  if (!WatchEventRecords(task, records)) return false;
  // WatchEventRecords checked that the values the count names are in the record.
  const std::uint32_t values = GetU32(task.PayloadAt(ComTaskField::kWatchSampleCount));
  const std::uint8_t* part = task.PayloadAt(ComTaskField::kWatchPart);
  // With a count of 0 the sample pointer is null, so the count and the pointer must be read
  // together.
  const std::uint8_t* samples = values ? task.PayloadAt(ComTaskField::kWatchSamples) : nullptr;
  // One report can give several records, and each is logged with the same part and samples.
  for (const WatchRecord& r : records) AppendWatchRecord(r, part, values, samples);
  // The list is refreshed once, after the last record. With another view open the records still go
  // into the log.
  if (CWatchWnd* list = WatchView()) list->UpdateView();
  return true;
}

bool CK7Container::StartSurveillance(TreeHandle node) {
  const TreeHandle port = m_data->FindAncestorWith(node, TreeFlag::kComPort);
  if (port == TREE_NONE) return false;
  // The record works on the payload of the port itself, so SetFlag below changes the tree's data
  // in place.
  CPortRecord rec(m_data->Tree().MutablePayload(port));
  ComChannel* channel = m_data->ChannelOf(port);
  if (!rec.IsValid() || !channel) return false;
  channel->SetPollOptions(PollOptionsOf(rec.Flags()));
  const QString key = CK7HostPorts::MakePortKey(rec.Com(), rec.Server(), rec.ServerPort());
  QString mask = QStringLiteral("1");
  // A logging kind uses the fixed mask 1. For other kinds the mask comes from the profile under
  // WatchWhat followed by the port key, and is empty when there is no entry or no application
  // object.
  if (!IsLoggingKind(rec.Kind())) {
    CK7ToolApp* app = K7App();
    mask = app ? app->GetProfileString(QStringLiteral("K7Network"), QStringLiteral("WatchWhat") + key, QString()) : QString();
  }
  const TreeHandle top = m_data->FindTopNode(kKindSurveillance);
  // A result of 0 means that nothing was queued. The port then keeps its flag as it was, and
  // neither the log nor the stored settings are touched.
  if (channel->QueueSurveillance(true, mask, top == TREE_NONE ? 0 : top) == 0) {
    StatusBarErrorFlash(0, kIdsNoStationSelected);
    return false;
  }
  // The flag has to be set before FlagsByte() is read below, or the port would be stored without
  // it.
  rec.SetFlag(PortFlag::kWatching, true);
  K7AppLog().WriteLogMessage(LogType::Msg, kIdsSurveillanceStarted, key);
  CK7HostPorts::StorePortSettings(rec.Com(), rec.Server(), rec.ServerPort(), true, rec.FlagsByte());
  return true;
}

bool CK7Container::StopSurveillance(TreeHandle node) {
  const TreeHandle port = m_data->FindAncestorWith(node, TreeFlag::kComPort);
  if (port == TREE_NONE) return false;
  CPortRecord rec(m_data->Tree().MutablePayload(port));
  if (!rec.IsValid() || !rec.Has(PortFlag::kWatching)) return false;
  // A port without a channel still gets its flag cleared and its settings stored.
  if (ComChannel* channel = m_data->ChannelOf(port)) channel->CancelSurveillance();
  rec.SetFlag(PortFlag::kWatching, false);
  const QString key = CK7HostPorts::MakePortKey(rec.Com(), rec.Server(), rec.ServerPort());
  K7AppLog().WriteLogMessage(LogType::Msg, kIdsSurveillanceStopped, key);
  CK7HostPorts::StorePortSettings(rec.Com(), rec.Server(), rec.ServerPort(), true, rec.FlagsByte());
  return true;
}

// The list has no row selection of its own: a delete concerns every record it shows.
int CK7Container::SurveillanceEntryCount(TreeHandle node) {
  CWatchWnd* list = WatchView();
  // The count is 0 while the list is closed or shows another node, so a caller cannot act on
  // records that are not on screen.
  return list && m_shown == node ? list->GetLineCount() : 0;
}

void CK7Container::DeleteSurveillanceEntries(TreeHandle node) {
  if (GetReadOnlyMode()) {
    StatusBarErrorFlash(0, kIdsReadOnly);
    return;
  }
  CWatchWnd* list = WatchView();
  const int count = SurveillanceEntryCount(node);
  // This comes before the question, so the user is not asked about zero entries.
  if (!list || count <= 0) return;
  if (AppMessageBox(this, FormatResString(kIdsFinallyDeleteMany, qulonglong(count)), kMbYesNo | kMbIconQuestion) !=
      kIdYes)
    return;
  K7AppLog().WriteLogMessage(LogType::Msg, kIdsDeletedEntries, count, m_data->GetItemPath(node));
  list->Reload();
}
