// Results that the port channels' workers hand back to the tree: finished controller tasks,
// network-scan answers and measured seams. They arrive as queued calls carrying their data by
// value; the device tree applies them (TaskResults.h) and this window does what they ask of it.
#include "views/CK7Container.h"

#include "core/CK7ToolApp.h"
#include "core/K7AppLog.h"
#include "core/K7MessageBox.h"
#include "core/K7SmallDialogs.h"
#include "core/K7StatusBar.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/DeviceSummary.h"
#include "devicetree/TaskResults.h"
#include "devicetree/TreeItems.h"
#include "partdata/SchweissDaten.h"
#include "views/DeviceTreeModel.h"

#include <QGuiApplication>
#include <QMetaObject>

void CK7Container::OnTaskDone(const ComTask& task) {
  if (DeferWhileTreeBusy([this, task] { TaskDoneNow(task); })) return;
  TaskDoneNow(task);
}

void CK7Container::TaskDoneNow(const ComTask& task) {
  if (task.Code == kTaskReadDevice) EndProgress(task.Node);
  RunTreeActions(ApplyTaskResult(*m_ops, task, m_tree->SelectedNode()), &task);
}

void CK7Container::RunTreeActions(const TreeActions& actions, const ComTask* task) {
  const auto log = [](const TreeAction& a) {
    K7AppLog().WriteLogEntry(a.type, a.text);
    if (a.status != TreeAction::Status::None)
      PostStatusText(a.status == TreeAction::Status::Error ? CStatusTextEvent::kError : CStatusTextEvent::kInfo, a.pane,
                     a.text);
  };
  const auto selected = [this](TreeHandle node) { return m_tree && m_tree->SelectedNode() == node; };
  for (const TreeAction& a : actions) {
    switch (a.kind) {
      using K = TreeAction::Kind;
      case K::Log:
        log(a);
        break;
      case K::Failed:
        if (!TakeCancelledRead(a.node, a.detail) && !a.text.isEmpty()) log(a);
        break;
      case K::Select:
        m_tree->SelectNode(a.node);
        m_tree->ReportSelection();
        break;
      case K::Expand:
        m_tree->expand(m_model->IndexOf(a.node));
        break;
      case K::ResolveName:
        // Rename chosen: a label edit on the new item once this result is done.
        if (ResolveDuplicateName(a.node) == 2) PostRenameRequest(a.node);
        break;
      case K::ReshowIfSelected:
        if (selected(a.node)) ReshowSelection();
        break;
      case K::ShowAlarmsIfSelected:
        if (selected(a.node) && m_data->Tree().IsValid(a.node)) ShowAlarmView(a.node);
        break;
      case K::ShowMeasuresIfSelected:
        if (selected(a.node)) ShowMeasureView(a.node);
        break;
      case K::MarkChanges:
        PostChangeMarks(a.node);
        break;
      case K::OldSoftwareWarning:
        PostOldSoftwareWarning();
        break;
      case K::FirmwareRestartNote:
        PostFirmwareRestartNote();
        break;
      case K::Warn:
        AppMessageBox(this, a.text, kMbOk | kMbIconWarning);
        break;
      case K::PortInitialised:
        m_hosts->OnPortInitResult(a.node, a.value);
        break;
      case K::Rescan:
        QMetaObject::invokeMethod(
            this, [this, port = a.node] { if (m_data->Tree().IsValid(port)) m_hosts->RescanPort(port, false); },
            Qt::QueuedConnection);
        break;
      case K::FerloSent:
        // The stand-by dialog goes and the main window comes back; the file went with the task.
        if (QWidget* frame = window()) frame->show();
        if (task && task->Context.canConvert<QPointer<QObject>>()) delete task->Context.value<QPointer<QObject>>().data();
        break;
      case K::StoreScanMask:
        if (CK7ToolApp* app = K7App()) {
          const CConstPortRecord port(m_data->Tree().PayloadView(a.node));
          app->WriteProfileString(QStringLiteral("K7Network"),
                                  QStringLiteral("ScanWhat") + CK7HostPorts::MakePortKey(port.Com(), port.Server(), port.ServerPort()),
                                  a.text);
        }
        break;
    }
  }
}

bool CK7Container::OnMeasuredSeam(TreeHandle node, const QByteArray& seam) {
  TreeActions actions;
  if (!ApplyMeasuredSeam(*m_data, node, seam, &actions)) return false;
  RunTreeActions(actions);
  return true;
}

bool CK7Container::OnScanResult(int state, const QByteArray& job) {
  if (std::size_t(job.size()) < kScanJobSize) return false;
  if (DeferWhileTreeBusy([this, state, job] { ScanResultNow(state, job); })) return true;
  return ScanResultNow(state, job);
}

bool CK7Container::ScanResultNow(int state, const QByteArray& job) {
  TreeActions actions;
  if (!ApplyScanResult(*m_ops, state, job, &actions)) return false;
  RunTreeActions(actions);
  return true;
}

bool CK7Container::BuildDeviceImage(TreeHandle device, std::span<std::uint8_t, DeviceImage::kSize> image) {
  std::fill(image.begin(), image.end(), std::uint8_t(0));
  // The editor gives its record back when it shows the controller or one of its parts.
  const CTreeMgr& t = m_data->Tree();
  for (TreeHandle h = m_shown; h != TREE_NONE && m_shown != TREE_NONE; h = t.GetParentItem(h)) {
    if (h != device) continue;
    const TreeHandle shown = m_shown;
    StoreEditedItem();
    if (m_tree->SelectedNode() == shown) ReshowSelection();
    break;
  }
  return m_data->BuildDeviceImage(device, image);
}

int CK7Container::ResolveDuplicateName(TreeHandle node) {
  const CTreeMgr& t = m_data->Tree();
  const TreeHandle parent = t.GetParentItem(node);
  const QString name = m_ops->StrippedLabel(node).trimmed();
  const TreeHandle twin = m_ops->SiblingNamed(node, name);
  if (twin == TREE_NONE) return 1;
  const TreeHandle selected = m_tree->SelectedNode();
  for (;;) {
    CAskRenDlg dlg(this, name);
    const int answer = dlg.exec();
    if (answer == CAskRenDlg::kRename) return 2;
    if (answer == CAskRenDlg::kCancel) {
      DeleteItem(node);
    } else if (answer == CAskRenDlg::kReplace) {
      const QString oldPath = m_data->GetItemPath(twin), newPath = m_data->GetItemPath(node);
      // A part or controller takes the new one's content in its place (a part keeps its
      // number); another item is deleted and the new node sorts into its place.
      const bool sameKind = t.GetItemFlags(twin) & t.GetItemFlags(node) & (TreeFlag::kPart | TreeFlag::kDevice);
      if (sameKind ? !ReplaceItem(twin, node, true, true, false) : !DeleteItem(twin)) {
        // A controller on a port is written over through the port and the new node went with
        // the send: nothing is left to ask about.
        if (!t.IsValid(node)) return 0;
        continue;
      }
      if (!sameKind) SortChildren(parent);
      K7AppLog().WriteLogMessage(LogType::Msg, 63031u, oldPath, newPath);
    } else {
      return 1;
    }
    if (selected != TREE_NONE && t.IsValid(selected)) {
      m_tree->SelectNode(selected);
      m_tree->ReportSelection();
    } else if (selected == twin && t.IsValid(node)) {
      m_tree->SelectNode(node);
      m_tree->ReportSelection();
    }
    return 0;
  }
}
