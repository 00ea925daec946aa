/*
 * Carries out the container's file commands: backup, restore, firmware update, data files, import,
 * export, pictures and printing. The constructor registers handlers in the command map; a handler
 * takes the selected or shown item, checks it, gets a path through RunDialog and then reads,
 * writes or queues work. Device transfers are only queued on a port's channel and finish later, so
 * their outcome is not in a handler's return value. Dialog folders and filter positions are kept
 * in the "Setup" profile section. A firmware update for a controller on another PC continues in a
 * callback, with m_keylock marking it as running.
 */
#include "views/ContainerFileCommands.h"
#include "devicecomm/ComProtocolKind.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/CWaitDlg.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComTask.h"
#include "devicecomm/ParamImage.h"
#include "devicetree/DeviceFileChecks.h"
#include "devicetree/DeviceFileCommands.h"
#include "devicetree/ReportWriter.h"
#include "devicetree/TreeExport.h"
#include "devicetree/TreeImport.h"
#include "devicetree/TreeItems.h"
#include "partdata/PartFormat.h"
#include "views/CK7Container.h"
#include "views/CAlarmWnd.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"
#include "views/CSchweissView.h"
#include "views/CWatchWnd.h"
#include "views/KeylockWait.h"
#include "views/DeviceFileDialogs.h"
#include "views/ExportFileNames.h"
#include "views/MeasureReport.h"
#include "views/PrintScaledPage.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTextStream>
#include <QTimer>
#include <QDir>
#include <QFileInfo>
#include <QPainter>

namespace {

// String resource ids. The filter ids name '|'-separated texts that NameFiltersFromText turns into
// dialog filters; the order of the entries matters, as several commands use the chosen position as
// the export type.
constexpr unsigned kIdsBinaryFilter = 62038;
constexpr unsigned kIdsReportFilter = 62039;
constexpr unsigned kIdsImportFilter = 62037;
constexpr unsigned kIdsExportFailed = 62066;
constexpr unsigned kIdsGraphicsFilter = 62026;
constexpr unsigned kIdsImportFailed = 62067;
constexpr unsigned kIdsNewFolderName = 62071;
constexpr unsigned kIdsBinaryExtension = 62057;

// One hook is shared by all instances. The function-local static is constructed on first use, so
// it can be set before a container exists.
CContainerFileCommands::FileDialogHook& Hook() {
  static CContainerFileCommands::FileDialogHook hook;
  return hook;
}

QString Setting(const char* key) {
  return K7App()->GetProfileString(QStringLiteral("Setup"), QLatin1String(key), QString());
}
void StoreSetting(const char* key, const QString& value) {
  K7App()->WriteProfileString(QStringLiteral("Setup"), QLatin1String(key), value);
}
// A dialog's start folder: the folder used last, else the user's documents.
QString StartFolder(const char* key) { return DialogStartFolder(Setting(key)); }
// Only the folder is stored, never the file name, because the value comes back as the start folder
// of the next dialog.
void StoreFolderOf(const char* key, const QString& file) { StoreSetting(key, QFileInfo(file).absolutePath()); }

void Message(QWidget* owner, unsigned id) { AppMessageBoxRes(owner, id, kMbOk | kMbIconWarning); }

constexpr unsigned kIdsReadOnly = 62045;
// The part table's font size on a printed page (tenths of a pixel of the page's layout).
constexpr int kPrintFontSize = 120;
constexpr std::uint32_t kLocalServer = 0xFFFFFFFFu;  // the server address of this PC's ports

// Commands that change a controller or the tree refuse in read-only mode with a status flash.
bool ReadOnlyRefused() {
  if (!GetReadOnlyMode()) return false;
  StatusBarErrorFlash(0, kIdsReadOnly);
  return true;
}

// A save dialog on filter `index` (1-based; out of range: the first), whose proposed name and
// default extension follow the selected filter.
void PrepareSave(QFileDialog& d, const QString& filterText, const QString& startFolder, const QString& proposed,
                 int index = 1) {
  d.setOption(QFileDialog::DontUseNativeDialog, true);
  d.setAcceptMode(QFileDialog::AcceptSave);
  d.setFileMode(QFileDialog::AnyFile);
  const QStringList filters = NameFiltersFromText(filterText);
  d.setNameFilters(filters);
  // Filter positions come from stored settings and may no longer fit the list: position 9 with
  // three filters becomes 1. The list itself counts from 0, so position 2 selects filters[1].
  if (index < 1 || index > filters.size()) index = 1;
  if (!filters.isEmpty()) d.selectNameFilter(filters[index - 1]);
  FollowFilterExtension(d);
  d.setDirectory(startFolder);
  // The wildcard "*.*", which OnExport proposes when a label leaves no usable name, goes in
  // unchanged; any other name is first fitted to the selected filter by PathForFilter.
  if (!proposed.isEmpty() && proposed != QLatin1String("*.*")) d.selectFile(PathForFilter(proposed, filters, index));
  else if (!proposed.isEmpty()) d.selectFile(proposed);
}

int FilterIndex(const QFileDialog& d) {
  // Positions count from 1 like the stored settings. A filter that is not in the list gives
  // indexOf -1 and so 0, which is why callers raise the result to at least 1.
  return int(d.nameFilters().indexOf(d.selectedNameFilter())) + 1;
}

// The file a save dialog chose, named by the type chosen in it.
QString ChosenFile(const QFileDialog& d, const QStringList& files) {
  // Callers return on an empty list before they come here. The position is read from the dialog
  // after it ran, so the extension follows the type finally selected, not the one proposed.
  return PathForFilter(files.value(0), d.nameFilters(), std::max(1, FilterIndex(d)));
}

}  // namespace

// An empty function takes the hook away again: RunDialog then shows the real dialogs.
void CContainerFileCommands::SetFileDialogHook(FileDialogHook hook) { Hook() = std::move(hook); }

// The container becomes the QObject parent, so it deletes this object with itself and m_container
// stays usable for the handlers' whole life.
CContainerFileCommands::CContainerFileCommands(CK7Container* container) : QObject(container), m_container(container) {
  CCommandMap& map = K7Commands();
  // Ties a command id to a handler and to the test that enables its menu entry. The handler's bool
  // is dropped: the map is told true whether the command succeeded, was cancelled or was refused.
  auto add = [&](int id, bool (CContainerFileCommands::*handler)(), std::function<bool()> enabled) {
    map.Add(id, kCmdPriorityContainer, this, [this, handler](int) {
      (this->*handler)();
      return true;
    }, [enabled](CCmdUI& ui) {
      ui.enabled = enabled();
      return true;
    });
  };
  // The enabling tests keep this reference, so the container must hold on to the same tree object
  // and not replace it while the commands are registered.
  CK7DeviceTree& data = container->Data();
  // The enabling tests only steer the display. The handlers repeat the checks they depend on,
  // since the selection may differ by the time a command runs.
  add(kCmdBackup, &CContainerFileCommands::OnBackup, [this, &data] { return CanBackupOrRestore(data, Selected()); });
  add(kCmdRestore, &CContainerFileCommands::OnRestore, [this, &data] { return CanBackupOrRestore(data, Selected()); });
  add(kCmdFirmwareUpdate, &CContainerFileCommands::OnFirmwareUpdate,
      [this, &data] { return CanFirmwareUpdate(data, Selected()); });
  add(kCmdSendDataFile, &CContainerFileCommands::OnSendDataFile, [this, &data] { return CanSendDataFile(data, Selected()); });
  add(kCmdFerloInfo, &CContainerFileCommands::OnViewFerloFileInfo, [] { return true; });
  add(kCmdImport, &CContainerFileCommands::ImportDialog, [] { return !GetReadOnlyMode(); });
  add(kCmdExport, &CContainerFileCommands::OnExport, [this] { return Selected() != TREE_NONE; });
  add(kCmdPrint, &CContainerFileCommands::OnPrint, [this] { return Printable(); });
  // Same condition as at the start of OnSaveGraphics; change both together, or the entry is
  // enabled for a command that does nothing.
  add(kCmdSaveGraphics, &CContainerFileCommands::OnSaveGraphics, [this] {
    const CSchweissView* editor = m_container->EditorView();
    const CMeasureWnd* measure = m_container->MeasureView();
    return (editor && editor->CanSaveGraphics()) || (measure && measure->HasData());
  });
}

// Defined where KeylockWait.h is included, because deleting the object held by m_keylock needs its
// complete type.
CContainerFileCommands::~CContainerFileCommands() = default;

TreeHandle CContainerFileCommands::Selected() const {
  // Without a tree view there is no selection, and the checks that follow get TREE_NONE.
  return m_container->Tree() ? m_container->Tree()->SelectedNode() : TREE_NONE;
}

// All file dialogs of these commands pass through here. An empty list means cancelled, whether it
// comes from the hook or from the dialog; with a hook set, the dialog is never executed.
QStringList CContainerFileCommands::RunDialog(QFileDialog& dialog) {
  if (Hook()) return Hook()(dialog);
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

// Asks for the target file first and then queues the read from the device. A cancelled dialog
// returns true, as it is no failure; false means refused or not queued.
bool CContainerFileCommands::OnBackup() {
  if (ReadOnlyRefused()) return false;
  CK7DeviceTree& data = m_container->Data();
  const TreeHandle node = Selected();
  if (!CanBackupOrRestore(data, node)) return false;
  QFileDialog d(m_container);
  // A new file is the usual case: the dialog asks before overwriting, it does not require one.
  PrepareSave(d, LoadK7String(kIdsBinaryFilter), StartFolder("LastLangSavePath"),
              QFileInfo(DefaultBackupFileName(data, node, QString())).fileName());
  const QStringList files = RunDialog(d);
  if (files.isEmpty()) return true;
  const QString file = ChosenFile(d, files);
  StoreFolderOf("LastLangSavePath", file);
  // Nothing has been written yet at this point. The archive is created by TakeBackupResult when
  // the finished task is handed to it.
  return QueueBackup(data, node, file) != 0;
}

// Second half of OnBackup: takes the target path from the task's context and the device's data
// from its payload. It is given the container as an argument and uses no state of the command
// object.
void CContainerFileCommands::TakeBackupResult(CK7Container& container, const ComTask& task) {
  const QString file = task.Context.toString();
  // A task without a path, or one that failed or returned a nonzero result, writes no archive and
  // shows no message here.
  if (file.isEmpty() || !task.Ok || task.Result != 0) return;
  // The return value is a message id, with 0 for success, so it can go straight to Message.
  const std::uint32_t message = WriteBackupArchive(container.Data(), file, task.Payload);
  if (message != 0) Message(&container, message);
}

// Loads and checks the chosen file completely before anything is queued, so an unusable file ends
// in a message and the device is not touched.
bool CContainerFileCommands::OnRestore() {
  if (ReadOnlyRefused()) return false;
  CK7DeviceTree& data = m_container->Data();
  const TreeHandle node = Selected();
  OnlineDevice dev;
  // The device record is needed as well as the permission check, because its port is tested for
  // logging further down.
  if (!CanBackupOrRestore(data, node) || !GetOnlineDevice(data, node, &dev)) return false;
  QFileDialog d(m_container);
  d.setOption(QFileDialog::DontUseNativeDialog, true);
  d.setFileMode(QFileDialog::ExistingFile);
  d.setNameFilters(NameFiltersFromText(LoadK7String(kIdsBinaryFilter)));
  d.setDirectory(StartFolder("LastLangSavePath"));
  const QStringList files = RunDialog(d);
  if (files.isEmpty()) return true;
  StoreFolderOf("LastLangSavePath", files.first());
  const DeviceFileLoad load = LoadRestoreImage(files.first());
  if (!load.Ok()) {
    Message(m_container, load.messageId);
    return false;
  }
  // A port that is being logged takes no restore. The test comes after the dialog, so it sees the
  // state at the moment of queuing rather than when the command was chosen.
  if (m_container->IsPortLogging(dev.port)) return false;
  return QueueRestore(data, node, load.data) != 0;
}

// Runs in one or two stages. For a port of this PC, FinishFirmwareUpdate is called directly; for a
// port on another PC's server, the keylock wait comes first and its callback calls it. In the
// second case true only means that the wait has started.
bool CContainerFileCommands::OnFirmwareUpdate() {
  if (ReadOnlyRefused()) return false;
  CK7DeviceTree& data = m_container->Data();
  const TreeHandle node = Selected();
  OnlineDevice dev;
  // A set m_keylock means an earlier update is still waiting for its keylock, and a second one is
  // refused until that has ended.
  if (m_keylock || !CanFirmwareUpdate(data, node) || !GetOnlineDevice(data, node, &dev)) return false;
  CFirmwareFileDialog d(m_container);
  d.setDirectory(StartFolder("LastLangSavePath"));
  const QStringList files = RunDialog(d);
  if (files.isEmpty()) return true;
  const QString file = files.first();
  // Read now and passed on by value, since the dialog is a local object and is gone when a keylock
  // callback arrives.
  const bool weldNumber = d.WeldNumber();
  const CConstPortRecord port(data.Tree().PayloadView(dev.port));
  // The last argument is false because the port was not taken away from its channel on this path.
  // A payload that gives no valid port record takes this path too.
  if (!port.IsValid() || port.Server() == kLocalServer) return FinishFirmwareUpdate(node, file, weldNumber, false);

  // A controller on another PC's server: someone must turn its keylock first.
  const std::uint32_t com = port.Com();
  // The callback holds copies of the node, file name, flag and port data, because this method can
  // have returned long before the keylock is turned. The node may be outdated by then, so
  // FinishFirmwareUpdate checks it again.
  m_keylock = std::make_unique<CKeylockWait>(
      port.Server(), port.ServerPort(), com, dev.portKind, m_container,
      [this, node, file, weldNumber, portNode = dev.port, com, kind = dev.portKind](CKeylockWait::Outcome outcome,
                                                                                    unsigned) {
        // The callback runs inside the wait object's slot: it goes once that returned.
        m_keylock.release()->deleteLater();
        // Passed is the one outcome that goes on to the update. With any other, or when
        // FinishFirmwareUpdate returns false, control falls through to the reopening of the port.
        const bool passed = outcome == CKeylockWait::Outcome::Passed;
        if (passed && FinishFirmwareUpdate(node, file, weldNumber, true)) return;
        // Nothing queued: the port's channel still needs its port opened again.
        if (ComChannel* channel = m_container->Data().ChannelOf(portNode))
          channel->QueueInit(com, kind, true, TREE_NONE, 0);
      },
      this);
  if (m_keylock->Start()) return true;
  // If the wait did not start, it must be dropped here, or the m_keylock test above would refuse
  // every later update.
  m_keylock.reset();
  return false;
}

// Common last stage of both paths: checks the item afresh, loads the images for the device type
// found now, and queues them. With reopenPort set, the task that opens the port is queued ahead of
// the update.
bool CContainerFileCommands::FinishFirmwareUpdate(TreeHandle node, const QString& file, bool weldNumber,
                                                  bool reopenPort) {
  CK7DeviceTree& data = m_container->Data();
  OnlineDevice dev;
  // The item may have gone or changed while the keylock procedure ran.
  if (!CanFirmwareUpdate(data, node) || !GetOnlineDevice(data, node, &dev)) return false;
  StoreFolderOf("LastLangSavePath", file);
  // The file is read only now, after a possible keylock wait, so it has to be still in place when
  // the wait ends.
  const DeviceFileLoad load = LoadFirmwareImages(file, weldNumber, dev.deviceType);
  if (!load.Ok()) {
    Message(m_container, load.messageId);
    return false;
  }
  if (reopenPort) {
    // The port is looked up again through the fresh device record. A payload of fewer than 19
    // bytes, or a port without a channel, queues no open; the update is still handed to
    // QueueFirmwareUpdate, whose result decides.
    const auto port = data.Tree().PayloadView(dev.port);
    ComChannel* channel = data.ChannelOf(dev.port);
    // The task names no item: the result of the open is not shown anywhere.
    if (channel && port.size() >= 19) channel->QueueInit(CConstPortRecord(port).Com(), dev.portKind, true, TREE_NONE, 0);
  }
  return QueueFirmwareUpdate(data, node, load.data, load.data2) != 0;
}

// Serves two kinds of target with one command: a Ferlo port, or a single online device. The kind
// decides the dialog's mode, the loader and the way of sending.
bool CContainerFileCommands::OnSendDataFile() {
  if (ReadOnlyRefused()) return false;
  CK7DeviceTree& data = m_container->Data();
  const TreeHandle selected = Selected();
  if (!CanSendDataFile(data, selected)) return false;
  const TreeHandle ferlo = FerloPortOf(data, selected);
  const bool ferloPort = ferlo != TREE_NONE;
  // For the Ferlo case the target is the port found from the selection, not the selected item
  // itself.
  const TreeHandle node = ferloPort ? ferlo : selected;
  OnlineDevice dev;
  // Only the device case needs an online record. For a Ferlo port dev keeps its initial values,
  // which are handed to the dialog but not to the Ferlo loader.
  if (!ferloPort && !GetOnlineDevice(data, node, &dev)) return false;
  // The second argument is the dialog's mode: 0 for a Ferlo port and 2 for a device here, 1 in
  // OnViewFerloFileInfo.
  CDataFileDialog d(m_container, ferloPort ? 0 : 2, dev.firmwareCode, dev.deviceType);
  d.setDirectory(StartFolder("LastLangSavePath"));
  const QStringList files = RunDialog(d);
  if (files.isEmpty()) return true;
  StoreFolderOf("LastLangSavePath", files.first());
  const DeviceFileLoad load =
      ferloPort ? LoadFerloDataFile(files.first()) : LoadK7pDataFile(files.first(), dev.firmwareCode, dev.deviceType);
  if (!load.Ok()) {
    Message(m_container, load.messageId);
    return false;
  }
  if (ferloPort) return SendFerloDataFile(node, load.data);
  return QueueK7pDataFile(data, node, load.data) != 0;
}

// Swaps the main window for a stand-by dialog and queues the transfer. The dialog travels with the
// task as a guarded pointer, so whoever handles the finished task can tell if it is already gone.
bool CContainerFileCommands::SendFerloDataFile(TreeHandle port, const QByteArray& file) {
  CK7DeviceTree& data = m_container->Data();
  QPointer<ComChannel> channel = data.ChannelOf(port);
  if (!channel) return false;
  // The transfer takes minutes: the main window gives way to the stand-by dialog, which shows
  // the channel's progress texts while it is the status target. The finished task brings the
  // dialog back to the container (CK7Container::OnFerloDataFileSent), which ends the stand-by.
  QPointer<QWidget> frame = m_container->window();
  frame->hide();
  // The dialog has no parent that would delete it. Every way out of the transfer has to do so, and
  // has to show the main window again.
  auto* wait = new CWaitDlg(nullptr);
  wait->setObjectName(QStringLiteral("ferloWait"));
  // Undoes the swap when queuing fails or the channel is destroyed. The window is held by a
  // QPointer because it may go first. The dialog is the context object of the connection below, so
  // once it is deleted after a normal end, Qt drops the connection and this does not run on a dead
  // pointer.
  auto finish = [frame, wait]() {
    delete wait;
    if (frame) frame->show();
  };
  // A zero result means no task exists that could end the stand-by later, so the window must come
  // back at once.
  if (QueueFerloDataFile(data, port, file, QVariant::fromValue(QPointer<QObject>(wait))) == 0) {
    finish();
    return false;
  }
  // A port that goes away with its channel ends no task: the window comes back here.
  connect(channel, &QObject::destroyed, wait, finish);
  return true;
}

// The dialog itself is the whole command: its result is ignored, no file is sent and the folder is
// not stored. It needs neither a selection nor write permission, hence the entry that is enabled
// at all times.
bool CContainerFileCommands::OnViewFerloFileInfo() {
  CDataFileDialog d(nullptr, 1);
  d.setDirectory(StartFolder("LastLangSavePath"));
  RunDialog(d);
  return true;
}

bool CContainerFileCommands::ImportDialog() {
  // Refuses without the status flash; ImportFiles, which can be called with a file list directly,
  // makes its own test and does flash.
  if (GetReadOnlyMode()) return false;
  QFileDialog d(m_container);
  d.setOption(QFileDialog::DontUseNativeDialog, true);
  d.setFileMode(QFileDialog::ExistingFiles);
  const QStringList filters = NameFiltersFromText(LoadK7String(kIdsImportFilter));
  d.setNameFilters(filters);
  // A stored position outside the list is ignored here and the dialog keeps its own first choice.
  const int index = K7App()->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("BinaryFilterIndex"), 1);
  if (index >= 1 && index <= filters.size()) d.selectNameFilter(filters[index - 1]);
  d.setDirectory(StartFolder("LastImportPath"));
  const QStringList files = RunDialog(d);
  if (files.isEmpty()) return true;
  K7App()->WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("BinaryFilterIndex"), std::max(1, FilterIndex(d)));
  // Importing a legacy database leaves the remembered folder as it was. The kind is judged by the
  // first file, while the folder comes from the last.
  if (!IsLegacyDatabase(files.first())) StoreFolderOf("LastImportPath", files.last());
  return ImportFiles(files);
}

// Imports the files, then brings the view up to date, selects the last item and reports a failure,
// in that order. An empty list counts as success.
bool CContainerFileCommands::ImportFiles(const QStringList& files) {
  if (files.isEmpty()) return true;
  if (ReadOnlyRefused()) return false;
  ImportRun run;
  {
    // Lives only in this block: the wait state must be over before the tree below takes the focus
    // and opens an editor for the name.
    CWaitDisableMainWnd wait;
    // A device or part that bears a sibling's name: the user renames it, drops it or lets it
    // replace the sibling (which then holds its content).
    run = ImportFileList(m_container->Data(), files, [this](TreeHandle node) {
      // The new item was put into the store without the model knowing, so the view is told of it
      // before the user is asked about its name. The answer goes back to ImportFileList.
      m_container->ItemReplaced(TREE_NONE, node);
      return m_container->ResolveDuplicateName(node);
    });
    if (run.messageId != 0) Message(m_container, run.messageId);
  }
  // The store changed below the model: the view is told all at once.
  m_container->ItemReplaced(TREE_NONE, run.last);
  // Tested without regard to run.ok, so an item that did arrive is selected even if the run as a
  // whole failed.
  if (run.last != TREE_NONE && m_container->Tree()) {
    m_container->Tree()->SelectNode(run.last);
    m_container->Tree()->ReportSelection();
    // An item flagged for renaming opens its name for editing through EditSelected. Imported pools
    // and legacy databases also go into editing, but with the new-folder text in the status bar.
    if (run.renameLast) {
      m_container->Tree()->setFocus();
      m_container->Tree()->EditSelected();
    } else if (run.lastKind == ImportedKind::DevicePool || run.lastKind == ImportedKind::PartPool ||
               run.lastKind == ImportedKind::LegacyDatabase) {
      StatusBarErrorFlash(0, kIdsNewFolderName);
      m_container->Tree()->setFocus();
      m_container->Tree()->edit(m_container->Tree()->currentIndex());
      StopStatusBarErrorFlash();
    }
  }
  // A failed legacy database import gets no message from this place; for other files the general
  // text is extended by the path and the reason when the run names a failed file.
  if (!run.ok && !IsLegacyDatabase(files.first())) {
    // Say which file and what is wrong with it, not only that the import failed.
    QString text = LoadK7String(kIdsImportFailed);
    if (!run.failed.isEmpty())
      text += QStringLiteral("\n\n") + QDir::toNativeSeparators(run.failed) + QStringLiteral("\n") +
              LoadK7String(ImportFailureReason(run.failed));
    AppMessageBox(m_container, text, kMbOk | kMbIconWarning);
  }
  return run.ok;
}

namespace {

// The report section of a list window: its own three exports.
template <class List>
ReportSection ListSection(List* list) {
  ReportSection body;
  body.html = [list] {
    QString html;
    QTextStream out(&html);
    list->ExportHtml(out);
    out.flush();
    return html;
  };
  body.text = [list](QTextStream& out, const QString& prefix) { list->ExportText(out, prefix); };
  body.csv = [list](QTextStream& out, const QString& prefix) { list->ExportCsv(out, prefix); };
  return body;
}

}  // namespace

// Builds the report for a measurement item, an alarm list or, as the remaining case, the
// surveillance log, and writes it as type 1 HTML, 2 text, otherwise CSV. Content comes from the
// windows, so the report matches what they show.
bool CContainerFileCommands::WriteListReport(TreeHandle node, const QString& path, int type) {
  CK7DeviceTree& data = m_container->Data();
  const std::uint32_t f = data.Tree().GetItemFlags(node);
  ReportSection body;
  // Owners of windows made just for this report. They are declared outside the branches because
  // the section's functions use them as late as the return statement.
  std::unique_ptr<CWatchWnd> ownWatch;
  std::unique_ptr<CAlarmWnd> ownAlarms;
  std::unique_ptr<CMeasureWnd> ownMeasures;
  ReportContent report;
  // The bits under 0xFE00 are compared as one value and not tested singly, so an item with a
  // further bit set in that range does not match.
  if ((f & 0xFE00) == TreeFlag::kMeasureNode) {
    // The seams as the measurement window shows them (a window of its own when the item is
    // not shown), under the header of the controller with the part of the chosen seam.
    CMeasureWnd* wnd = m_container->MeasureView();
    if (!wnd) {
      ownMeasures = std::make_unique<CMeasureWnd>(CMeasureWnd::Form::Child);
      const auto bytes = data.Tree().PayloadView(node);
      ownMeasures->SetMeasureList(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
      wnd = ownMeasures.get();
    }
    report.header = DeviceReportHeader(data, node, MeasurePartPosition(*wnd));
    // Without data the report still gets its header, title and closing line, just no sections.
    if (wnd->HasData()) report.sections = MeasureReportSections(*wnd);
  } else if ((f & 0xFE00) == TreeFlag::kAlarmNode) {
    // The alarms as the list shows them (a list of its own when the item is not shown), under
    // the header of the controller they belong to.
    CAlarmWnd* list = m_container->ShownNode() == node ? m_container->AlarmView() : nullptr;
    if (!list) {
      ownAlarms = std::make_unique<CAlarmWnd>();
      const auto bytes = data.Tree().PayloadView(node);
      ownAlarms->SetAlarms(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
      list = ownAlarms.get();
    }
    report.header = DeviceReportHeader(data, node, ReportPartPosition{});
    body = ListSection(list);
  } else {
    // The surveillance log belongs to no controller, so it has no header block.
    CWatchWnd* list = m_container->WatchView();
    if (!list) {
      ownWatch = std::make_unique<CWatchWnd>();
      list = ownWatch.get();
    }
    body = ListSection(list);
  }
  // Title, date and time, the list as the one section, the closing line.
  report.caption = m_container->window() ? m_container->window()->windowTitle() : QString();
  // Needs the caption and the header, so it comes after both are filled in.
  report.title = ReportTitle(report.caption, report.header, data.Label(node));
  const std::uint32_t now = GetPackedDateTime();
  report.date = FormatPackedDate(now);
  report.time = FormatPackedDateTime(now, QStringLiteral("%H:%M:%S"));
  // For a measurement item body stays empty and its sections were set above; only the two list
  // cases add one here.
  if (body.html) report.sections.push_back(std::move(body));
  return type == 1 ? WriteReportHtml(path, report) : type == 2 ? WriteReportText(path, report) : WriteReportCsv(path, report);
}

// Appends one filter for each picture format the part view can export. "png" becomes "PNG
// (*.png)|*.png|", and "jpeg" gets both of its usual extensions. The order must stay that of
// ExportImageFormats, since SaveGraphicsTo turns the position into an export type.
QStringList CContainerFileCommands::GraphicsFilters() {
  QString text = LoadK7String(kIdsGraphicsFilter);
  // Takes off the closing character so that more entries can follow; it is added again in the
  // return statement.
  text.chop(1);
  for (const QString& f : CSchweissView::ExportImageFormats()) {
    const QString ext = f == QLatin1String("jpeg") ? QStringLiteral("*.jpg *.jpeg") : QStringLiteral("*.") + f;
    text += QStringLiteral("%1 (%2)|%2|").arg(f.toUpper(), ext);
  }
  return NameFiltersFromText(text + QLatin1Char('|'));
}

// Picks the view to draw from: an open editor goes first, then the measurement window's part or
// value tab. The index counts from 1, so filter 2 is type 6 for a part table and type 5 for the
// diagram.
bool CContainerFileCommands::SaveGraphicsTo(const QString& path, int index, QString* error) {
  // The views' own export types: the part table's pictures start at 5 (BMP), the diagram's
  // at 4, in the same order as here.
  if (CSchweissView* editor = m_container->EditorView()) return editor->ExportToFile(path, index + 4, error);
  CMeasureWnd* measure = m_container->MeasureView();
  if (!measure || !measure->HasData()) return false;
  // Tab 1 holds the part picture, which uses the part table's numbering; the other tabs export the
  // diagram, with the part's name as its title.
  if (measure->Tabs()->currentIndex() == 1) return measure->PartView()->ExportToFile(path, index + 4, error);
  QString title;
  measure->GetPartName(&title);
  return measure->ValueView()->ExportToFile(path, index + 3, title, error);
}

bool CContainerFileCommands::OnSaveGraphics() {
  CSchweissView* editor = m_container->EditorView();
  CMeasureWnd* measure = m_container->MeasureView();
  if (!(editor && editor->CanSaveGraphics()) && !(measure && measure->HasData())) return false;
  QString name;
  // A measured part gives the file its name; if there is none, the label of the shown item is
  // used. MakeValidFileName comes afterwards because either text can contain characters a file
  // name may not.
  if (!measure || !measure->GetPartName(&name) || name.isEmpty()) name = m_container->Data().Label(m_container->ShownNode());
  MakeValidFileName(name);
  const QStringList filters = GraphicsFilters();
  QFileDialog d(m_container);
  PrepareSave(d, QString(), StartFolder("LastSavePath"), QString());
  d.setNameFilters(filters);
  int index = K7App()->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("GrafixFilterIndex"), 1);
  // The number of picture formats can differ from when the setting was stored, so a position
  // beyond the list falls back to the first filter.
  if (index < 1 || index > filters.size()) index = 1;
  d.selectNameFilter(filters[index - 1]);
  FollowFilterExtension(d);
  if (!name.isEmpty()) d.selectFile(PathForFilter(name, filters, index));
  const QStringList chosen = RunDialog(d);
  if (chosen.isEmpty()) return true;
  const QString file = ChosenFile(d, chosen);
  // Read again after the dialog, as the user may have changed the type. This value is stored and
  // also decides the format written.
  index = std::max(1, FilterIndex(d));
  StoreFolderOf("LastSavePath", file);
  K7App()->WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("GrafixFilterIndex"), index);
  bool ok = false;
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  ok = SaveGraphicsTo(file, index);
  QGuiApplication::restoreOverrideCursor();
  // A picture that could not be written is said, not passed over.
  if (!ok) Message(m_container, kIdsExportFailed);
  return ok;
}

// Chooses dialog and writer by the kind of the selected item. The order of the branches matters: a
// part open in the editor must be caught before the general binary branch, which accepts parts as
// well.
bool CContainerFileCommands::OnExport() {
  CK7DeviceTree& data = m_container->Data();
  const TreeHandle node = Selected();
  const std::uint32_t f = data.Tree().GetItemFlags(node);
  // Nothing selected or a preset item ends quietly with true, without the failure message.
  if (node == TREE_NONE || (f & TreeFlag::kPreset)) return true;
  QString name = data.Label(node);
  name.remove(QLatin1Char('"'));
  MakeValidFileName(name);
  const QString proposed = name.isEmpty() ? QStringLiteral("*.*") : name + QLatin1Char('.') + LoadK7String(kIdsBinaryExtension);
  bool ok = false;
  const bool alarmList = (f & 0xFE00) == TreeFlag::kAlarmNode;
  const bool measureList = (f & 0xFE00) == TreeFlag::kMeasureNode;
  if ((f & TreeFlag::kKindMask) == kKindSurveillance || alarmList || measureList) {
    // A list report (the surveillance log, an alarm list or the seams of a measurement item as
    // their windows show them): HTML, text or CSV.
    QFileDialog d(m_container);
    name = data.Label(node);
    name.remove(QLatin1Char('"'));
    MakeValidFileName(name);
    PrepareSave(d, LoadK7String(kIdsReportFilter), StartFolder("LastExportPath"), name,
                K7App()->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("TextFilterIndex"), 1));
    const QStringList chosen = RunDialog(d);
    if (chosen.isEmpty()) return true;
    const QStringList files{ChosenFile(d, chosen)};
    // Position 0, a filter not found in the list, becomes 1. The result is the type number
    // WriteListReport expects, so the filter text has to list HTML, text and CSV in that order.
    const int type = std::clamp(FilterIndex(d), 1, 3);
    StoreFolderOf("LastExportPath", files.first());
    K7App()->WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("TextFilterIndex"), type);
    // Created after the dialog has closed, so that the main window is disabled only while the
    // report is being written.
    CWaitDisableMainWnd wait;
    ok = WriteListReport(node, files.first(), type);
  } else if (f & TreeFlag::kDevice) {
    QString filter = LoadK7String(kIdsBinaryFilter);
    // Joins the binary and the report filters into one text; the first loses its closing
    // character, or the list would end before the report types.
    filter.chop(1);
    filter += LoadK7String(kIdsReportFilter);
    QFileDialog d(m_container);
    PrepareSave(d, filter, StartFolder("LastExportPath"), proposed,
                K7App()->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("StdFilterIndex"), 1));
    const QStringList chosen = RunDialog(d);
    if (chosen.isEmpty()) return true;
    const QStringList files{ChosenFile(d, chosen)};
    const int type = std::clamp(FilterIndex(d), 1, 4);
    StoreFolderOf("LastExportPath", files.first());
    K7App()->WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("StdFilterIndex"), type);
    CWaitDisableMainWnd wait;
    // The filter position is cast directly to ExportFormat, so the enumeration must follow the
    // joined filter text: binary first, then the report types.
    ok = ExportDeviceData(data, node, files.first(), ExportFormat(type));
  } else if ((f & TreeFlag::kPart) && m_container->EditorView() && m_container->ShownNode() == node) {
    // The editor runs its own export from dialog to result, so the failure message at the end of
    // this method is not shown for it.
    return m_container->EditorView()->Export();
  } else if (f & (TreeFlag::kDeviceFolder | TreeFlag::kPartFolder | TreeFlag::kPart) ||
             node == data.FindTopNode(kKindGases)) {
    QFileDialog d(m_container);
    PrepareSave(d, LoadK7String(kIdsBinaryFilter), StartFolder("LastExportPath"), proposed);
    const QStringList chosen = RunDialog(d);
    if (chosen.isEmpty()) return true;
    const QString file = ChosenFile(d, chosen);
    StoreFolderOf("LastExportPath", file);
    ok = ExportBinary(data, node, file);
  }
  // An item that fits none of the branches arrives here with ok still false and gets the same
  // message as a failed write.
  if (!ok) Message(m_container, kIdsExportFailed);
  return ok;
}

// Draws title, controller header and then the measurement or part table from top to bottom, with y
// as the running position. It returns the extent used in unscaled layout units and leaves the
// painter's state as it found it.
QSize CContainerFileCommands::DrawPrintPage(QPainter& painter) {
  CK7DeviceTree& data = m_container->Data();
  // A measurement window shows the selected "Measuring values" item.
  CMeasureWnd* measure = m_container->MeasureView();
  // With a measurement window open the page is about the selected item; otherwise it is about the
  // item the container shows.
  const TreeHandle shown = measure ? Selected() : m_container->ShownNode();
  const ReportHeader header =
      DeviceReportHeader(data, shown, measure ? MeasurePartPosition(*measure) : PartPositionOf(data, shown));
  QString title = data.Label(shown);
  if (header.present) title = header.deviceName + QStringLiteral(" - ") + title;

  // Pixel-sized fonts, like the part table's (120 = 12 pixels): the whole page is laid out in
  // one unit and scaled to the paper together. Point sizes would grow with the printer's
  // resolution and shrink the table to a corner of the page.
  const QFont pageFont = CreateFaceFontHandle(kPrintFontSize * 4 / 3, QStringLiteral("Verdana"), false);
  const QFont titleFont = CreateFaceFontHandle(kPrintFontSize * 5 / 3, QStringLiteral("Verdana"), false);
  painter.save();
  painter.setFont(titleFont);
  const QFontMetrics tm(titleFont, painter.device());
  // drawText places the baseline at the given point, so the ascent is added to make the top of the
  // letters start at 0.
  painter.drawText(QPoint(0, tm.ascent()), title);
  int width = tm.horizontalAdvance(title);
  // Leaves one empty title line before what follows: a title height of 24 puts the header at 48.
  int y = 2 * tm.height();
  painter.setFont(pageFont);
  const QFontMetrics fm(pageFont, painter.device());
  const int h = fm.height();
  if (header.present) {
    const auto rows = header.Rows();
    // Both columns are measured before drawing, since the values start to the right of the widest
    // label.
    int labelWidth = 0, valueWidth = 0;
    for (const auto& r : rows) {
      labelWidth = std::max(labelWidth, fm.horizontalAdvance(r.first));
      valueWidth = std::max(valueWidth, fm.horizontalAdvance(r.second));
    }
    // Line slot for each header row, with an empty line after the fourth and the seventh. With h =
    // 20, row 4 sits in slot 5, 100 below y. A further header row needs an entry here and a larger
    // advance below.
    const int lines[10] = {0, 1, 2, 3, 5, 6, 7, 9, 10, 11};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int at = y + lines[i] * h + fm.ascent();
      painter.drawText(QPoint(10, at), rows[i].first);
      painter.drawText(QPoint(10 + labelWidth + 5, at), rows[i].second);
    }
    // Values start at labelWidth + 15, so the total of 25 leaves 10 free on the right, equal to
    // the left margin.
    width = std::max(width, labelWidth + valueWidth + 10 + 15);
    // The last slot is 11, so the block takes twelve lines.
    y += 12 * h;
  }
  if (measure && measure->HasData()) {
    const QRect window = painter.window();
    // The measurement part draws from its own zero point. The shift is undone right after it, and
    // its height is added to y instead.
    painter.save();
    painter.translate(0, y);
    const QSize drawn = DrawMeasurePage(painter, *measure, h, window.width() + window.x(), kPrintFontSize);
    painter.restore();
    y += drawn.height();
    width = std::max(width, drawn.width());
  } else if (CSchweissView* editor = m_container->EditorView()) {
    int indent = 0;
    if (y != 0) {
      y += h;
      // Lines the table up with the header rows, which also start at 10; the same amount goes into
      // the width.
      indent = 10;
    }
    // This shift is not undone on its own; the final restore() takes it back together with the
    // fonts.
    painter.translate(indent, y);
    const QSize part = editor->Render(painter, kPrintFontSize);
    y += part.height();
    width = std::max(width, part.width() + indent);
  }
  painter.restore();
  return QSize(width, y);
}

// An open measurement window decides alone, even if another item is shown; without one, any shown
// item can be printed.
bool CContainerFileCommands::Printable() const {
  if (CMeasureWnd* measure = m_container->MeasureView()) return measure->CanPrint();
  return m_container->ShownNode() != TREE_NONE;
}

bool CContainerFileCommands::OnPrint() {
  if (!Printable()) return false;
  return PrintScaledPage([this](QPainter& p) { return DrawPrintPage(p); }, m_container);
}

// Prints to a given printer and passes errors to the caller, drawing with the same DrawPrintPage
// as OnPrint, so both give the same page.
bool CContainerFileCommands::PrintTo(QPrinter& printer, QString* error) {
  if (!Printable()) return false;
  return PrintScaledPageTo(printer, [this](QPainter& p) { return DrawPrintPage(p); }, m_container, error);
}

// The pointer is not kept because the constructor makes the container the parent, which deletes
// the object.
void AttachContainerFileCommands(CK7Container* container) { new CContainerFileCommands(container); }

