// Results that the port channels' workers hand back to the tree: finished controller tasks
// and measured seams. They arrive as queued calls carrying their data by value; a result for
// a node deleted while the task ran changes nothing.
#include "views/CK7Container.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/CLogFile.h"
#include "core/K7AppLog.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/DeviceImage.h"
#include "devicecomm/DeviceSummary.h"
#include "devicetree/TreeItems.h"
#include "core/K7StatusBar.h"
#include "core/K7SmallDialogs.h"
#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "partdata/SchweissDaten.h"

#include <QScopeGuard>
#include <QGuiApplication>
#include "views/DeviceTreeModel.h"

#include <cstring>

namespace {

constexpr unsigned kIdsReceivedPart = 63034;
constexpr unsigned kIdsTransmittedPart = 63035;
constexpr unsigned kIdsReceivedDevice = 63037;
constexpr unsigned kIdsReceivedAlarms = 63038;
constexpr unsigned kIdsTransmittedDevice = 63040;
constexpr unsigned kIdsTransmittedTable = 63049;
constexpr unsigned kIdsReceivedBackup = 63051;
constexpr unsigned kIdsRestoredBackup = 63052;

constexpr int kImageController = 49;
constexpr int kImagePart = 11;
constexpr int kImageMeasure = 4;
constexpr int kImageAlarm = 66;
constexpr int kImageNoAnswer = 63;

constexpr std::size_t kAlarmCountOffset = 310;
constexpr std::size_t kAlarmEntriesOffset = 314;
constexpr std::size_t kAlarmEntrySize = 12;
constexpr std::size_t kListHead = 34;  // 30-byte device name, u32 count
constexpr std::size_t kSeamHeader = 270;
constexpr std::size_t kSeamCountOffset = 266;

constexpr unsigned kIdsReadFailed = 63090;
constexpr unsigned kIdsWriteFailed = 63091;

bool DeviceResultGivesNoAnswer(unsigned r) { return r == 8 || r == 12 || r == 15 || r == 16; }

// Results of a whole-controller write whose check of every part refused one before the first
// block went out: the controller is as it was.
bool WriteRefusedBeforeAnyWrite(unsigned r) {
  return r == unsigned(ComResult::FirmwareTooOld) || r == unsigned(ComResult::NoMaterialData) ||
         r == unsigned(ComResult::MaterialNeedsFirmware);
}

constexpr unsigned kIdsPartTitle = 62036;  // "G%dP%02d"

}  // namespace

void CK7Container::ReportTaskFailure(const ComTask& task, TreeHandle node) {
  // What failed, on which item and why goes into the Activity Protocol and stays in the status
  // bar's error pane (after the channel's flash) until the next error or a successful read.
  const bool write = IsDeviceWriteTask(task.Code);
  const bool read = IsDeviceReadTask(task.Code);
  if (!read && !write) return;
  const unsigned id = write ? kIdsWriteFailed : kIdsReadFailed;
  const QString path = m_data->GetItemPath(node);
  const QString why = task.Result != 0 ? ComResultText(task.Result) : ComResultText(unsigned(ComResult::TimeOut));
  K7AppLog().WriteLogMessage(LogType::Err, id, path, why);
  SetStatusBarError(0, id, path, why);
}

void CK7Container::OnTaskDone(const ComTask& task) {
  if (DeferWhileTreeBusy([this, task] { TaskDoneNow(task); })) return;
  TaskDoneNow(task);
}

void CK7Container::TaskDoneNow(const ComTask& task) {
  if (task.Code == kTaskSendFerloDataFile) {
    // Ends the stand-by of the main window even when the port went meanwhile.
    OnFerloDataFileSent(task);
    return;
  }
  const TreeHandle node = task.Node;
  CTreeMgr& t = m_data->Tree();
  if (task.Code == kTaskReadDevice) EndProgress(node);
  if (!t.IsValid(node)) return;  // deleted while the task ran
  if (task.Code == kTaskInit) {
    m_hosts->OnPortInitResult(node, task.ProtocolKind);
    return;
  }
  const std::uint32_t flags = t.GetItemFlags(node);
  const bool online = (flags & TreeFlag::kKindMask) == kKindPorts;
  const int typeImage = task.DeviceType ? GetDeviceTypeImage(std::uint32_t(task.DeviceType)) : kImageController;
  const QString fileName = task.Context.typeId() == QMetaType::QString ? task.Context.toString() : QString();
  const bool imageOk = std::size_t(task.Payload.size()) >= DeviceImage::kSize;
  const bool backupMarker =
      imageOk && GetU32(task.PayloadAt(ComTask::kHeaderSize + DeviceImage::kBank8FlagOffset)) != 0;

  if (!task.Ok || task.Result != 0 ||
      (CarriesDeviceImage(task.Code) && !imageOk)) {
    // Failure: no longer busy; an online item is incomplete again.
    ChangeItemFlags(node, online ? TreeFlag::kIncomplete : 0, TreeFlag::kBusy, true);
    const unsigned r = task.Result;
    if (task.Code == kTaskWriteDevice && online && WriteRefusedBeforeAnyWrite(r)) {
      DeviceWriteRefused(node, task);
      return;
    }
    if (!TakeCancelledRead(node, m_data->GetItemPath(node))) ReportTaskFailure(task, node);
    // The pages shown while it was read are no controller: they go with the failed read.
    if (task.Code == kTaskReadDevice && (flags & TreeFlag::kDevice)) DeleteChildItems(node);
    switch (task.Code) {
      case kTaskReadDevice:
      case kTaskWriteDevice:
      case kTaskWriteBlockTable:
      case kTaskSendK7pDataFile:
      case kTaskFirmwareUpdate:
        if (DeviceResultGivesNoAnswer(r)) m_data->SetImage(node, kImageNoAnswer, 0);
        else m_data->SetImage(node, typeImage, 2);
        break;
      case kTaskReadPart:
        if (r == unsigned(ComResult::PartNotValid) && (flags & TreeFlag::kPart)) {
          // The controller has no valid part at this position: only this part goes; its
          // siblings are other parts with reads of their own.
          DeleteItem(node);
          return;
        }
        [[fallthrough]];
      case kTaskWritePart:
        m_data->SetImage(node, (flags & TreeFlag::kDevice) ? typeImage : kImagePart, 2);
        break;
      case kTaskReadAlarms:
        m_data->SetImage(node, kImageAlarm, 2);
        break;
      case kTaskContinuousMeasure:
        m_data->SetImage(node, kImageMeasure);
        break;
      default:
        break;
    }
    return;
  }

  CLogFile& log = K7AppLog();
  switch (task.Code) {
    case kTaskReadDevice:
    case kTaskWriteDevice: {
      const TreeHandle parent = t.GetParentItem(node);
      if (parent == TREE_NONE) return;
      const bool selected = m_tree->SelectedNode() == node;
      const std::uint32_t kind = flags & TreeFlag::kKindMask;
      const std::uint32_t bits = kind == kKindPorts ? 0x10000000u : 0x38000000u;
      QByteArray written;
      auto image = std::span<const std::uint8_t, DeviceImage::kSize>(
          reinterpret_cast<const std::uint8_t*>(task.Payload.constData()), DeviceImage::kSize);
      if (task.Code == kTaskWriteDevice && !backupMarker) {
        // A send leaves the bank-8 header alone: the controller still has the one it was read with.
        constexpr std::size_t kFlagAt = DeviceImage::kBank8FlagOffset - DeviceImage::kStatusOffset;
        const auto origin = m_data->Origin(node);
        if (origin && GetU32(origin->trailer.data() + kFlagAt) == 1) {
          written = task.Payload.left(qsizetype(DeviceImage::kSize));
          std::memcpy(written.data() + DeviceImage::kBank8FlagOffset, origin->trailer.data() + kFlagAt, 4 + kK7BlockSize);
          image = std::span<const std::uint8_t, DeviceImage::kSize>(reinterpret_cast<const std::uint8_t*>(written.constData()),
                                                                    DeviceImage::kSize);
        }
      }
      const TreeHandle fresh = InsertDeviceImage(image, parent, kind, bits, bits);
      // What the controller now holds (the new node's origin): later writes start from it.
      if (fresh == TREE_NONE) return;
      DeleteItem(node);
      SortChildren(fresh);
      m_tree->expand(m_model->IndexOf(fresh));
      if (selected) {
        m_tree->SelectNode(fresh);
        m_tree->ReportSelection();
      }
      const QString path = m_data->GetItemPath(fresh);
      // Rename chosen: a label edit on the new controller once this result is done.
      if (kind != kKindPorts && ResolveDuplicateName(fresh) == 2) PostRenameRequest(fresh);
      // A controller with firmware 0 may hold parts that the old generation's software wrote.
      if (task.Code == kTaskReadDevice && task.Firmware == 0 && HasOldSoftwareParts(image))
        PostOldSoftwareWarning();
      if (task.Code == kTaskReadDevice) {
        if (backupMarker && !fileName.isEmpty()) {
          // A backup read: the image goes into the archive the user named.
          const std::uint32_t err = SaveDeviceImageZip(fileName, std::span<const std::uint8_t>(image));
          if (err == 0) {
            log.WriteLogMessage(LogType::Msg, kIdsReceivedBackup, fileName);
            SetStatusBarInfo(1, kIdsReceivedBackup, fileName);
          } else {
            log.WriteLogMessage(LogType::Err, err);
            SetStatusBarError(1, err);
          }
        } else {
          log.WriteLogMessage(LogType::Msg, kIdsReceivedDevice, path);
          SetStatusBarInfo(1, kIdsReceivedDevice, path);
        }
      } else {
        log.WriteLogMessage(LogType::Msg, backupMarker ? kIdsRestoredBackup : kIdsTransmittedDevice, path);
      }
      break;
    }
    case kTaskWriteBlockTable:
      ChangeItemFlags(node, 0, TreeFlag::kBusy, true);
      m_data->SetImage(node, typeImage);
      log.WriteLogMessage(LogType::Msg, kIdsTransmittedTable, m_data->GetItemPath(node));
      break;
    case kTaskReadPart:
    case kTaskWritePart: {
      if (task.Code == kTaskReadPart) {
        if (!(task.Block[175] & 0x80)) PostOldSoftwareWarning();
        PartItem item;
        if (m_data->GetPartItem(node, &item, nullptr, nullptr, true)) {
          std::memcpy(item.Record().data(), task.Block.data(), 256);
          t.SetItemPayload(node, item.bytes);
        }
      }
      std::uint32_t set = TreeFlag::kDraggable;
      if (task.Code == kTaskReadPart && (flags & TreeFlag::kKindMask) == kKindPartPool) set |= TreeFlag::kDeletable;
      ChangeItemFlags(node, set, TreeFlag::kIncomplete | TreeFlag::kBusy, true);
      m_data->SetImage(node, kImagePart, 0);
      unsigned part = 0, group = 0, block = 0;
      m_data->GetPartPosition(node, &part, &group, &block);
      const unsigned first = m_data->UseGroups() ? block * 4 + group : 0;
      const unsigned second = m_data->UseGroups() ? part : block * 124 + group * 31 + part;
      log.WriteLogMessage(LogType::Msg, task.Code == kTaskReadPart ? kIdsReceivedPart : kIdsTransmittedPart,
                          int(first), int(second), m_data->GetItemPath(node),
                          m_data->GetItemPath(m_data->FindAncestorWith(node, TreeFlag::kDevice)));
      if (task.Code == kTaskReadPart && m_tree->SelectedNode() == node) ReshowSelection();
      PostChangeMarks(node);
      break;
    }
    case kTaskReadAlarms: {
      ChangeItemFlags(node, 0, TreeFlag::kIncomplete | TreeFlag::kBusy, true);
      m_data->SetImage(node, kImageAlarm, 0);
      // A selected alarm item shows its list once the read is in (with or without alarms).
      const auto reshowAlarms = qScopeGuard([this, node] {
        if (m_tree && m_tree->SelectedNode() == node && m_data->Tree().IsValid(node)) ShowAlarmView(node);
      });
      if (task.RecordSize() < kAlarmEntriesOffset) break;
      // The count comes from the controller: never more entries than the block holds.
      const std::size_t room = (task.RecordSize() - kAlarmEntriesOffset) / kAlarmEntrySize;
      const std::uint32_t count =
          std::min<std::uint32_t>({GetU32(task.PayloadAt(kAlarmCountOffset)), kMaxAlarmEntries, std::uint32_t(room)});
      if (count == 0) break;
      const TreeHandle device = m_data->FindAncestorWith(node, TreeFlag::kDevice);
      std::array<std::uint8_t, 30> name{};
      if (!m_data->GetDeviceNameField(device, &name)) break;
      QByteArray list(int(kListHead + count * kAlarmEntrySize), '\0');
      std::memcpy(list.data(), name.data(), name.size());
      PutU32(reinterpret_cast<std::uint8_t*>(list.data()) + 30, count);
      std::memcpy(list.data() + kListHead, task.PayloadAt(kAlarmEntriesOffset), count * kAlarmEntrySize);
      const QString path = m_data->GetItemPath(device);
      log.WriteLogMessage(LogType::Msg, kIdsReceivedAlarms, int(count), path);
      m_data->AppendAlarmRecords(device, list);
      const TreeHandle twin = m_data->FindPoolDeviceByName(TrimmedField(name));
      if (twin != TREE_NONE && twin != device) m_data->AppendAlarmRecords(twin, list);
      break;
    }
    case kTaskContinuousMeasure:
      ChangeItemFlags(node, 0, TreeFlag::kIncomplete | TreeFlag::kBusy, true);
      m_data->SetImage(node, kImageMeasure);
      break;
    case kTaskSendK7pDataFile:
    case kTaskFirmwareUpdate:
      if (task.Code == kTaskFirmwareUpdate) PostFirmwareRestartNote();
      ChangeItemFlags(node, TreeFlag::kIncomplete, TreeFlag::kBusy, true);
      m_data->SetImage(node, typeImage, 2);
      break;
    default:
      ChangeItemFlags(node, 0, TreeFlag::kBusy, true);
      break;
  }
}

QString CK7Container::WriteRefusalReason(const ComTask& task) {
  // Block bytes 0-2: slot, page and bank of the refused part.
  const unsigned part = task.Block[0], group = task.Block[1], block = task.Block[2];
  return QStringLiteral("%1 (%2)").arg(ComResultText(task.Result),
                                       K7Format(LoadK7String(kIdsPartTitle), int(block * 4 + group), int(part)));
}

void CK7Container::DeviceWriteRefused(TreeHandle node, const ComTask& task) {
  const QString path = m_data->GetItemPath(node);
  const QString reason = WriteRefusalReason(task);
  K7AppLog().WriteLogEntry(LogType::Err, QStringLiteral("<%1>: %2").arg(path, reason));
  // The part is shown where it came from: in the controller that was sent.
  const TreeHandle source = task.SourceNode;
  if (source != 0 && m_data->Tree().IsValid(source) && (m_data->Tree().GetItemFlags(source) & TreeFlag::kDevice)) {
    const TreeHandle refused = m_ops->FindPartNode(source, task.Block[2], task.Block[1], task.Block[0]);
    if (refused != TREE_NONE) {
      m_tree->SelectNode(refused);
      m_tree->ReportSelection();
    }
  }
  // Nothing was written: the controller is read again so that its item can be used at once.
  m_data->RequestDeviceRead(node);
  AppMessageBox(this, QStringLiteral("%1\n\n%2").arg(path, reason), kMbOk | kMbIconWarning);
}

bool CK7Container::OnMeasuredSeam(TreeHandle node, const QByteArray& seam) {
  if (std::size_t(seam.size()) < kSeamHeader + 8) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(seam.constData());
  const std::uint32_t count = GetU32(bytes + kSeamCountOffset);
  // The count must fit the block it came in; a short block is dropped.
  if (std::uint64_t(seam.size()) < kSeamHeader + 8ull * std::max<std::uint32_t>(count, 1)) return false;
  if (!m_data->Tree().IsValid(node)) return false;
  const TreeHandle device = m_data->Tree().GetParentItem(node);
  std::array<std::uint8_t, 30> name{};
  if (device == TREE_NONE || !m_data->GetDeviceNameField(device, &name)) return false;
  const std::size_t seamSize = kSeamHeader + 8 * std::size_t(std::max<std::uint32_t>(count, 1));
  QByteArray list(int(kListHead + seamSize), '\0');
  std::memcpy(list.data(), name.data(), name.size());
  PutU32(reinterpret_cast<std::uint8_t*>(list.data()) + 30, 1);
  std::memcpy(list.data() + kListHead, bytes, seamSize);
  if (!m_data->AppendMeasureRecords(device, list)) return false;
  // A selected measurement item shows the new seam at once (also the first of a read).
  if (m_tree && m_tree->SelectedNode() == node) ShowMeasureView(node);
  const unsigned group = bytes[9], part = bytes[8];
  const bool groups = m_data->UseGroups();
  K7AppLog().WriteLogMessage(LogType::Msg, 63039u, int(count), m_data->GetItemPath(device),
                             int(groups ? group : 0), int(groups ? part : group * 31 + part));
  return true;
}

bool CK7Container::OnScanResult(int state, const QByteArray& job) {
  if (std::size_t(job.size()) < kScanJobSize) return false;
  if (DeferWhileTreeBusy([this, state, job] { ScanResultNow(state, job); })) return true;
  return ScanResultNow(state, job);
}

bool CK7Container::ScanResultNow(int state, const QByteArray& job) {
  constexpr std::size_t kJobNode = 4, kJobAddress = 8, kJobHeader = 17, kJobFirmware = 273, kJobDeviceType = 275;
  const auto* j = reinterpret_cast<const std::uint8_t*>(job.constData());
  CTreeMgr& t = m_data->Tree();
  const TreeHandle port = GetU32(j + kJobNode);
  if (!t.IsValid(port) || !(t.GetItemFlags(port) & TreeFlag::kComPort)) return false;
  CPortRecord rec(t.MutablePayload(port));
  if (!rec.IsValid()) return false;
  if (state == kScanOver) {
    rec.SetFlag(PortFlag::kScanning, false);
    return true;
  }
  const bool scanning = rec.Has(PortFlag::kScanning);
  const std::array<std::uint8_t, 3> address = {j[kJobAddress], j[kJobAddress + 1], j[kJobAddress + 2]};
  TreeHandle device = TREE_NONE;
  for (TreeHandle d = t.GetChildItem(port); d != TREE_NONE; d = t.GetNextSiblingItem(d)) {
    std::array<std::uint8_t, 3> a;
    if (m_data->GetDeviceAddress(d, &a) && a[1] == address[1] && (a[2] & 1) == (address[2] & 1)) {
      device = d;
      break;
    }
  }
  if (state == kScanNotFound) {
    if (scanning && device != TREE_NONE) DeleteItem(device);
  } else if (state == kScanIdentified) {
    // The identification block carries the name at offset 129 of its header record.
    const QString received = TrimmedField(std::span<const std::uint8_t>(j + kJobHeader + 129, 30));
    std::array<std::uint8_t, 30> name{};
    if (device == TREE_NONE || !m_data->GetDeviceNameField(device, &name) || TrimmedField(name) != received) {
      std::array<std::uint8_t, DeviceSummary::kSize> summary{};
      std::vector<std::uint8_t> headers(kSummaryHeaderBytes, 0);
      std::memcpy(headers.data(), j + kJobHeader, kK7BlockSize);
      const std::uint16_t firmware = GetU16(j + kJobFirmware);
      const std::uint32_t type = GetU32(j + kJobDeviceType);
      HeaderRecordsToSummary(summary, std::span<std::uint8_t, kSummaryHeaderBytes>(headers.data(), kSummaryHeaderBytes),
                             firmware, type);
      std::memcpy(summary.data() + 7, address.data(), address.size());
      PutU16(summary.data() + DeviceSummary::kFirmwareCodeOffset, firmware);
      PutU32(summary.data() + DeviceSummary::kDeviceTypeOffset, type);
      const TreeHandle fresh = m_data->InsertPortDevice(port, device, GetDeviceTypeImage(type), 0, summary.data() + 4);
      if (fresh == TREE_NONE) return false;
      t.SetItemPayload(fresh, summary);
      m_data->SetLabel(fresh, received);
      ChangeItemFlags(fresh, TreeFlag::kIncomplete, TreeFlag::kBusy, true);
      m_model->NodeInserted(fresh);
      m_data->RequestDeviceRead(fresh);
    }
  } else {
    return false;
  }
  if (scanning) {
    // The scan mask follows what was found: '1' at station x 2 + line for every controller.
    QByteArray mask(512, '0');
    for (TreeHandle d = t.GetChildItem(port); d != TREE_NONE; d = t.GetNextSiblingItem(d)) {
      std::array<std::uint8_t, 3> a;
      if (m_data->GetDeviceAddress(d, &a)) mask[int(a[1]) * 2 + (a[2] & 1)] = '1';
    }
    const CConstPortRecord prec(t.PayloadView(port));
    if (CK7ToolApp* app = K7App())
      app->WriteProfileString(QStringLiteral("K7Network"),
                              QStringLiteral("ScanWhat") +
                                  CK7HostPorts::MakePortKey(prec.Com(), prec.Server(), prec.ServerPort()),
                              QString::fromLatin1(mask));
  }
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
