#include "devicetree/TaskResults.h"

#include "core/ByteOrder.h"
#include "core/K7Format.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/ComTask.h"
#include "devicecomm/DeviceSummary.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/HostPortRecords.h"
#include "devicetree/TreeItems.h"
#include "devicetree/TreeOps.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned kIdsReceivedPart = 63034;
constexpr unsigned kIdsTransmittedPart = 63035;
constexpr unsigned kIdsReceivedDevice = 63037;
constexpr unsigned kIdsReceivedAlarms = 63038;
constexpr unsigned kIdsReceivedMeasures = 63039;
constexpr unsigned kIdsTransmittedDevice = 63040;
constexpr unsigned kIdsTransmittedTable = 63049;
constexpr unsigned kIdsReceivedBackup = 63051;
constexpr unsigned kIdsRestoredBackup = 63052;
constexpr unsigned kIdsReadFailed = 63090;
constexpr unsigned kIdsWriteFailed = 63091;
constexpr unsigned kIdsPartTitle = 62036;  // "G%dP%02d"

constexpr int kImageController = 49;
constexpr int kImagePart = 11;
constexpr int kImageFolder = 12;
constexpr int kImageMeasure = 4;
constexpr int kImageAlarm = 66;
constexpr int kImageNoAnswer = 63;

constexpr std::size_t kAlarmCountOffset = 310;
constexpr std::size_t kAlarmEntriesOffset = 314;
constexpr std::size_t kAlarmEntrySize = 12;
constexpr std::uint32_t kMaxAlarmEntries = 64;
constexpr std::size_t kListHead = 34;  // 30-byte device name, u32 count
constexpr std::size_t kSeamHeader = 270;
constexpr std::size_t kSeamCountOffset = 266;
constexpr std::size_t kNameInHeader = 129;
constexpr std::size_t kNameLength = 30;

// The part record of the current program generation carries bit 7 in byte 175.
constexpr std::size_t kGenerationByte = 175;
constexpr std::uint8_t kGenerationMark = 0x80;
constexpr std::uint8_t kPresent = 0x80;     // presence byte: the slot holds a part
constexpr std::size_t kPresenceBytes = 97;  // in a group's header record, one per part 0-30

bool DeviceResultGivesNoAnswer(unsigned r) { return r == 8 || r == 12 || r == 15 || r == 16; }

// Results of a whole-controller write whose check of every part refused one before the first
// block went out: the controller is as it was.
bool WriteRefusedBeforeAnyWrite(unsigned r) {
  return r == unsigned(ComResult::FirmwareTooOld) || r == unsigned(ComResult::NoMaterialData) ||
         r == unsigned(ComResult::MaterialNeedsFirmware);
}

TreeAction Do(TreeAction::Kind kind, TreeHandle node = TREE_NONE) {
  TreeAction a;
  a.kind = kind;
  a.node = node;
  return a;
}

TreeAction LogEntry(LogType type, const QString& text) {
  TreeAction a = Do(TreeAction::Kind::Log);
  a.type = type;
  a.text = text;
  return a;
}

// A logged message of the string table; `pane` >= 0 shows it in the status bar as well
// (an error stays in the error pane without flashing).
template <class... Args>
TreeAction LogLine(LogType type, int pane, TreeAction::Status status, unsigned id, const Args&... args) {
  const QString format = LoadK7String(id);
  TreeAction a = LogEntry(type, K7Format(format, args...));
  if (pane >= 0 && !format.isEmpty()) {
    a.status = status;
    a.pane = (status == TreeAction::Status::Error ? unsigned(pane) | kStatusNoFlash : unsigned(pane)) & 0xFF;
  }
  return a;
}

template <class... Args>
TreeAction Message(unsigned id, const Args&... args) {
  return LogLine(LogType::Msg, -1, TreeAction::Status::None, id, args...);
}

// The tree side of the window's edits: every change is announced to the view.
struct Editor {
  CTreeOps& ops;
  CK7DeviceTree& data = ops.Tree();
  CTreeMgr& t = data.Tree();

  void Flags(TreeHandle node, std::uint32_t set, std::uint32_t clear) {
    if (data.ChangeItemFlags(node, set, clear)) ops.Host().ItemChanged(node);
  }
  void DeleteChildren(TreeHandle node) {
    for (TreeHandle c = t.GetChildItem(node); c != TREE_NONE;) {
      const TreeHandle next = t.GetNextSiblingItem(c);
      ops.DeleteItem(c);
      c = next;
    }
  }
  // Sorts the node's siblings (the node's own children when it is the root).
  void SortAround(TreeHandle node) {
    const TreeHandle parent = t.GetParentItem(node);
    data.SortChildren(node);
    ops.Host().ChildrenReordered(parent == TREE_NONE ? node : parent);
  }
  // The whole subtree is built in the store first and announced once.
  TreeHandle InsertImage(std::span<const std::uint8_t, DeviceImage::kSize> image, TreeHandle parent,
                         std::uint32_t kind, std::uint32_t bits) {
    TreeBusyGuard busy(ops);
    const TreeHandle h = data.InsertDeviceImage(image, parent, kind, bits, bits, 0, 0);
    if (h != TREE_NONE) ops.Host().NodeInserted(h);
    return h;
  }
};

void TaskFailed(Editor& e, const ComTask& task, TreeHandle node, TreeActions& out) {
  const std::uint32_t flags = e.t.GetItemFlags(node);
  const bool online = (flags & TreeFlag::kKindMask) == kKindPorts;
  const int typeImage = task.DeviceType ? GetDeviceTypeImage(std::uint32_t(task.DeviceType)) : kImageController;
  const unsigned r = task.Result;
  // No longer busy; an online item is incomplete again.
  e.Flags(node, online ? TreeFlag::kIncomplete : 0, TreeFlag::kBusy);
  const QString path = e.data.GetItemPath(node);
  if (task.Code == kTaskWriteDevice && online && WriteRefusedBeforeAnyWrite(r)) {
    const QString reason = WriteRefusalReason(task);
    out.push_back(LogEntry(LogType::Err, QStringLiteral("<%1>: %2").arg(path, reason)));
    // The part is shown where it came from: in the controller that was sent.
    const TreeHandle source = task.SourceNode;
    if (source != 0 && e.t.IsValid(source) && (e.t.GetItemFlags(source) & TreeFlag::kDevice)) {
      const TreeHandle refused = e.ops.FindPartNode(source, task.Block[2], task.Block[1], task.Block[0]);
      if (refused != TREE_NONE) out.push_back(Do(TreeAction::Kind::Select, refused));
    }
    // Nothing was written: the controller is read again so that its item can be used at once.
    e.data.RequestDeviceRead(node);
    TreeAction warn = Do(TreeAction::Kind::Warn, node);
    warn.text = QStringLiteral("%1\n\n%2").arg(path, reason);
    out.push_back(warn);
    return;
  }
  // What failed, on which item and why: the Activity Protocol and the status bar's error pane
  // (after the channel's flash) until the next error or a successful read.
  TreeAction failed = Do(TreeAction::Kind::Failed, node);
  if (IsDeviceReadTask(task.Code) || IsDeviceWriteTask(task.Code)) {
    const unsigned id = IsDeviceWriteTask(task.Code) ? kIdsWriteFailed : kIdsReadFailed;
    const QString why = ComResultText(r != 0 ? r : unsigned(ComResult::TimeOut));
    const TreeAction line = LogLine(LogType::Err, 0, TreeAction::Status::Error, id, path, why);
    failed.text = line.text;
    failed.type = line.type;
    failed.status = line.status;
    failed.pane = line.pane;
  }
  failed.detail = path;
  out.push_back(failed);
  // The pages shown while it was read are no controller: they go with the failed read.
  if (task.Code == kTaskReadDevice && (flags & TreeFlag::kDevice)) e.DeleteChildren(node);
  switch (task.Code) {
    case kTaskReadDevice:
    case kTaskWriteDevice:
    case kTaskWriteBlockTable:
    case kTaskSendK7pDataFile:
    case kTaskFirmwareUpdate:
      if (DeviceResultGivesNoAnswer(r)) e.data.SetImage(node, kImageNoAnswer, 0);
      else e.data.SetImage(node, typeImage, 2);
      break;
    case kTaskReadPart:
      if (r == unsigned(ComResult::PartNotValid) && (flags & TreeFlag::kPart)) {
        // The controller has no valid part at this position: only this part goes; its
        // siblings are other parts with reads of their own.
        e.ops.DeleteItem(node);
        return;
      }
      [[fallthrough]];
    case kTaskWritePart:
      e.data.SetImage(node, (flags & TreeFlag::kDevice) ? typeImage : kImagePart, 2);
      break;
    case kTaskReadAlarms:
      e.data.SetImage(node, kImageAlarm, 2);
      break;
    case kTaskContinuousMeasure:
      e.data.SetImage(node, kImageMeasure);
      break;
    default:
      break;
  }
}

// A whole controller read or written: it is inserted again from the image, in place of the
// old node, and becomes what the controller holds (the new node's origin).
void DeviceDone(Editor& e, const ComTask& task, TreeHandle node, TreeHandle selected, TreeActions& out) {
  const TreeHandle parent = e.t.GetParentItem(node);
  if (parent == TREE_NONE) return;
  const std::uint32_t kind = e.t.GetItemFlags(node) & TreeFlag::kKindMask;
  const std::uint32_t bits = kind == kKindPorts ? 0x10000000u : 0x38000000u;
  const bool backupMarker = GetU32(task.PayloadAt(ComTask::kHeaderSize + DeviceImage::kBank8FlagOffset)) != 0;
  QByteArray written;
  auto image = std::span<const std::uint8_t, DeviceImage::kSize>(
      reinterpret_cast<const std::uint8_t*>(task.Payload.constData()), DeviceImage::kSize);
  if (task.Code == kTaskWriteDevice && !backupMarker) {
    // A send leaves the bank-8 header alone: the controller still has the one it was read with.
    constexpr std::size_t kFlagAt = DeviceImage::kBank8FlagOffset - DeviceImage::kStatusOffset;
    const auto origin = e.data.Origin(node);
    if (origin && GetU32(origin->trailer.data() + kFlagAt) == 1) {
      written = task.Payload.left(qsizetype(DeviceImage::kSize));
      std::memcpy(written.data() + DeviceImage::kBank8FlagOffset, origin->trailer.data() + kFlagAt, 4 + kK7BlockSize);
      image = std::span<const std::uint8_t, DeviceImage::kSize>(reinterpret_cast<const std::uint8_t*>(written.constData()),
                                                                DeviceImage::kSize);
    }
  }
  const TreeHandle fresh = e.InsertImage(image, parent, kind, bits);
  if (fresh == TREE_NONE) return;
  e.ops.DeleteItem(node);
  e.SortAround(fresh);
  out.push_back(Do(TreeAction::Kind::Expand, fresh));
  if (selected == node) out.push_back(Do(TreeAction::Kind::Select, fresh));
  const QString path = e.data.GetItemPath(fresh);
  if (kind != kKindPorts) out.push_back(Do(TreeAction::Kind::ResolveName, fresh));
  // A controller with firmware 0 may hold parts that the old generation's software wrote.
  if (task.Code == kTaskReadDevice && task.Firmware == 0 && HasOldSoftwareParts(image))
    out.push_back(Do(TreeAction::Kind::OldSoftwareWarning, fresh));
  if (task.Code == kTaskWriteDevice) {
    out.push_back(Message(backupMarker ? kIdsRestoredBackup : kIdsTransmittedDevice, path));
    return;
  }
  const QString fileName = task.Context.typeId() == QMetaType::QString ? task.Context.toString() : QString();
  if (!backupMarker || fileName.isEmpty()) {
    out.push_back(LogLine(LogType::Msg, 1, TreeAction::Status::Info, kIdsReceivedDevice, path));
    return;
  }
  // A backup read: the image goes into the archive the user named.
  const std::uint32_t err = SaveDeviceImageZip(fileName, std::span<const std::uint8_t>(image));
  if (err == 0) out.push_back(LogLine(LogType::Msg, 1, TreeAction::Status::Info, kIdsReceivedBackup, fileName));
  else out.push_back(LogLine(LogType::Err, 1, TreeAction::Status::Error, err));
}

void PartDone(Editor& e, const ComTask& task, TreeHandle node, TreeActions& out) {
  const std::uint32_t flags = e.t.GetItemFlags(node);
  if (task.Code == kTaskReadPart) {
    if (!(task.Block[kGenerationByte] & kGenerationMark)) out.push_back(Do(TreeAction::Kind::OldSoftwareWarning, node));
    PartItem item;
    if (e.data.GetPartItem(node, &item, nullptr, nullptr, true)) {
      std::memcpy(item.Record().data(), task.Block.data(), 256);
      e.t.SetItemPayload(node, item.bytes);
    }
  }
  std::uint32_t set = TreeFlag::kDraggable;
  if (task.Code == kTaskReadPart && (flags & TreeFlag::kKindMask) == kKindPartPool) set |= TreeFlag::kDeletable;
  e.Flags(node, set, TreeFlag::kIncomplete | TreeFlag::kBusy);
  e.data.SetImage(node, kImagePart, 0);
  unsigned part = 0, group = 0, block = 0;
  e.data.GetPartPosition(node, &part, &group, &block);
  const bool groups = e.data.UseGroups();
  const unsigned first = groups ? block * 4 + group : 0;
  const unsigned second = groups ? part : block * 124 + group * 31 + part;
  out.push_back(Message(task.Code == kTaskReadPart ? kIdsReceivedPart : kIdsTransmittedPart, int(first), int(second),
                        e.data.GetItemPath(node), e.data.GetItemPath(e.data.FindAncestorWith(node, TreeFlag::kDevice))));
  if (task.Code == kTaskReadPart) out.push_back(Do(TreeAction::Kind::ReshowIfSelected, node));
  out.push_back(Do(TreeAction::Kind::MarkChanges, node));
}

void AlarmsDone(Editor& e, const ComTask& task, TreeHandle node, TreeActions& out) {
  e.Flags(node, 0, TreeFlag::kIncomplete | TreeFlag::kBusy);
  e.data.SetImage(node, kImageAlarm, 0);
  if (task.RecordSize() < kAlarmEntriesOffset) return;
  // The count comes from the controller: never more entries than the block holds.
  const std::size_t room = (task.RecordSize() - kAlarmEntriesOffset) / kAlarmEntrySize;
  const std::uint32_t count =
      std::min<std::uint32_t>({GetU32(task.PayloadAt(kAlarmCountOffset)), kMaxAlarmEntries, std::uint32_t(room)});
  if (count == 0) return;
  const TreeHandle device = e.data.FindAncestorWith(node, TreeFlag::kDevice);
  std::array<std::uint8_t, 30> name{};
  if (!e.data.GetDeviceNameField(device, &name)) return;
  QByteArray list(int(kListHead + count * kAlarmEntrySize), '\0');
  std::memcpy(list.data(), name.data(), name.size());
  PutU32(reinterpret_cast<std::uint8_t*>(list.data()) + 30, count);
  std::memcpy(list.data() + kListHead, task.PayloadAt(kAlarmEntriesOffset), count * kAlarmEntrySize);
  out.push_back(Message(kIdsReceivedAlarms, int(count), e.data.GetItemPath(device)));
  e.data.AppendAlarmRecords(device, list);
  const TreeHandle twin = e.data.FindPoolDeviceByName(TrimmedField(name));
  if (twin != TREE_NONE && twin != device) e.data.AppendAlarmRecords(twin, list);
}

}  // namespace

TreeActions ApplyTaskResult(CTreeOps& ops, const ComTask& task, TreeHandle selected) {
  Editor e{ops};
  TreeActions out;
  const TreeHandle node = task.Node;
  if (task.Code == kTaskSendFerloDataFile) {
    // The stand-by ends even when the port went meanwhile; the port is scanned again, since
    // the Ferlo unit restarts with its new data.
    if (e.t.IsValid(node)) {
      e.Flags(node, 0, TreeFlag::kBusy);
      out.push_back(Do(TreeAction::Kind::Rescan, node));
    }
    out.push_back(Do(TreeAction::Kind::FerloSent, node));
    return out;
  }
  if (!e.t.IsValid(node)) return out;  // deleted while the task ran
  if (task.Code == kTaskInit) {
    TreeAction a = Do(TreeAction::Kind::PortInitialised, node);
    a.value = task.ProtocolKind;
    out.push_back(a);
    return out;
  }
  const bool imageOk = std::size_t(task.Payload.size()) >= DeviceImage::kSize;
  if (!task.Ok || task.Result != 0 || (CarriesDeviceImage(task.Code) && !imageOk)) {
    TaskFailed(e, task, node, out);
    return out;
  }
  const int typeImage = task.DeviceType ? GetDeviceTypeImage(std::uint32_t(task.DeviceType)) : kImageController;
  switch (task.Code) {
    case kTaskReadDevice:
    case kTaskWriteDevice:
      DeviceDone(e, task, node, selected, out);
      break;
    case kTaskWriteBlockTable:
      e.Flags(node, 0, TreeFlag::kBusy);
      e.data.SetImage(node, typeImage);
      out.push_back(Message(kIdsTransmittedTable, e.data.GetItemPath(node)));
      break;
    case kTaskReadPart:
    case kTaskWritePart:
      PartDone(e, task, node, out);
      break;
    case kTaskReadAlarms:
      AlarmsDone(e, task, node, out);
      // A selected alarm item shows its list once the read is in (with or without alarms).
      out.push_back(Do(TreeAction::Kind::ShowAlarmsIfSelected, node));
      break;
    case kTaskContinuousMeasure:
      e.Flags(node, 0, TreeFlag::kIncomplete | TreeFlag::kBusy);
      e.data.SetImage(node, kImageMeasure);
      break;
    case kTaskSendK7pDataFile:
    case kTaskFirmwareUpdate:
      if (task.Code == kTaskFirmwareUpdate) out.push_back(Do(TreeAction::Kind::FirmwareRestartNote, node));
      e.Flags(node, TreeFlag::kIncomplete, TreeFlag::kBusy);
      e.data.SetImage(node, typeImage, 2);
      break;
    default:
      e.Flags(node, 0, TreeFlag::kBusy);
      break;
  }
  return out;
}

bool ApplyScanResult(CTreeOps& ops, int state, const QByteArray& job, TreeActions* out) {
  constexpr std::size_t kJobNode = 4, kJobAddress = 8, kJobHeader = 17, kJobFirmware = 273, kJobDeviceType = 275;
  if (std::size_t(job.size()) < kScanJobSize) return false;
  Editor e{ops};
  const auto* j = reinterpret_cast<const std::uint8_t*>(job.constData());
  const TreeHandle port = GetU32(j + kJobNode);
  if (!e.t.IsValid(port) || !(e.t.GetItemFlags(port) & TreeFlag::kComPort)) return false;
  CPortRecord rec(e.t.MutablePayload(port));
  if (!rec.IsValid()) return false;
  if (state == kScanOver) {
    rec.SetFlag(PortFlag::kScanning, false);
    return true;
  }
  const bool scanning = rec.Has(PortFlag::kScanning);
  const std::array<std::uint8_t, 3> address = {j[kJobAddress], j[kJobAddress + 1], j[kJobAddress + 2]};
  TreeHandle device = TREE_NONE;
  for (TreeHandle d = e.t.GetChildItem(port); d != TREE_NONE; d = e.t.GetNextSiblingItem(d)) {
    std::array<std::uint8_t, 3> a;
    if (e.data.GetDeviceAddress(d, &a) && a[1] == address[1] && (a[2] & 1) == (address[2] & 1)) {
      device = d;
      break;
    }
  }
  if (state == kScanNotFound) {
    if (scanning && device != TREE_NONE) ops.DeleteItem(device);
  } else if (state == kScanIdentified) {
    // The identification block carries the name at offset 129 of its header record.
    const QString received = TrimmedField(std::span<const std::uint8_t>(j + kJobHeader + kNameInHeader, kNameLength));
    std::array<std::uint8_t, 30> name{};
    if (device == TREE_NONE || !e.data.GetDeviceNameField(device, &name) || TrimmedField(name) != received) {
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
      const TreeHandle fresh = e.data.InsertPortDevice(port, device, GetDeviceTypeImage(type), 0, summary.data() + 4);
      if (fresh == TREE_NONE) return false;
      e.t.SetItemPayload(fresh, summary);
      e.data.SetLabel(fresh, received);
      e.Flags(fresh, TreeFlag::kIncomplete, TreeFlag::kBusy);
      ops.Host().NodeInserted(fresh);
      e.data.RequestDeviceRead(fresh);
    }
  } else {
    return false;
  }
  if (scanning) {
    // The scan mask follows what was found: '1' at station x 2 + line for every controller.
    QByteArray mask(512, '0');
    for (TreeHandle d = e.t.GetChildItem(port); d != TREE_NONE; d = e.t.GetNextSiblingItem(d)) {
      std::array<std::uint8_t, 3> a;
      if (e.data.GetDeviceAddress(d, &a)) mask[int(a[1]) * 2 + (a[2] & 1)] = '1';
    }
    TreeAction store = Do(TreeAction::Kind::StoreScanMask, port);
    store.text = QString::fromLatin1(mask);
    out->push_back(store);
  }
  return true;
}

bool ApplyMeasuredSeam(CK7DeviceTree& tree, TreeHandle node, const QByteArray& seam, TreeActions* out) {
  if (std::size_t(seam.size()) < kSeamHeader + 8) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(seam.constData());
  const std::uint32_t count = GetU32(bytes + kSeamCountOffset);
  // The count must fit the block it came in; a short block is dropped.
  const std::size_t seamSize = kSeamHeader + 8 * std::size_t(std::max<std::uint32_t>(count, 1));
  if (std::uint64_t(seam.size()) < seamSize) return false;
  if (!tree.Tree().IsValid(node)) return false;
  const TreeHandle device = tree.Tree().GetParentItem(node);
  std::array<std::uint8_t, 30> name{};
  if (device == TREE_NONE || !tree.GetDeviceNameField(device, &name)) return false;
  QByteArray list(int(kListHead + seamSize), '\0');
  std::memcpy(list.data(), name.data(), name.size());
  PutU32(reinterpret_cast<std::uint8_t*>(list.data()) + 30, 1);
  std::memcpy(list.data() + kListHead, bytes, seamSize);
  if (!tree.AppendMeasureRecords(device, list)) return false;
  // A selected measurement item shows the new seam at once (also the first of a read).
  out->push_back(Do(TreeAction::Kind::ShowMeasuresIfSelected, node));
  const unsigned group = bytes[9], part = bytes[8];
  const bool groups = tree.UseGroups();
  out->push_back(Message(kIdsReceivedMeasures, int(count), tree.GetItemPath(device), int(groups ? group : 0),
                         int(groups ? part : group * 31 + part)));
  return true;
}

bool ApplyDeviceHeader(CTreeOps& ops, TreeHandle node, const QByteArray& header) {
  // The controller stays busy (nothing can be dragged, sent or edited) until the whole of it is in.
  CK7DeviceTree& data = ops.Tree();
  if (header.size() < qsizetype(kNameInHeader + kNameLength) || !data.Tree().IsValid(node)) return false;
  if (!(data.Tree().GetItemFlags(node) & TreeFlag::kDevice)) return false;
  const QString name = TrimmedField(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(header.constData()) + kNameInHeader, kNameLength));
  if (name.isEmpty() || name == data.Label(node)) return false;
  data.SetLabel(node, name);
  ops.Host().ItemChanged(node);
  return true;
}

TreeHandle ApplyDevicePage(CTreeOps& ops, TreeHandle node, int program, int group, const QByteArray& blocks) {
  // Nothing of the page can be edited, dragged or sent, and the whole controller takes its
  // place when it is in (a failed read takes the pages away again).
  CK7DeviceTree& data = ops.Tree();
  CTreeMgr& t = data.Tree();
  if (blocks.size() != 32 * 256 || program < 0 || program > 15 || group < 0 || group > 3) return TREE_NONE;
  if (!t.IsValid(node) ||
      (t.GetItemFlags(node) & (TreeFlag::kDevice | TreeFlag::kBusy)) != (TreeFlag::kDevice | TreeFlag::kBusy))
    return TREE_NONE;
  if (ops.Busy()) return TREE_NONE;  // a walk or a label edit: this page shows with the whole controller
  const std::uint32_t kind = t.GetItemFlags(node) & TreeFlag::kKindMask;
  const auto* page = reinterpret_cast<const std::uint8_t*>(blocks.constData());
  const bool useGroups = data.UseGroups();
  std::uint8_t value[4] = {std::uint8_t(program * 4 + group), 0, 0, 0};
  const TreeHandle g = data.InsertNode(kind | TreeFlag::kGroup | TreeFlag::kBusy, value, node,
                                       GroupLabel(unsigned(program), unsigned(group), useGroups), kImageFolder);
  if (g == TREE_NONE) return TREE_NONE;
  for (unsigned j = 1; j < 32; ++j) {
    if (!(page[kPresenceBytes - 1 + j] & kPresent)) continue;
    const auto record = std::span<const std::uint8_t, 256>(page + 256 * j, 256);
    const PartItem item = PartItem::FromRecord(record, std::uint8_t(j - 1));
    data.InsertNode(kind | TreeFlag::kPart | TreeFlag::kBusy, item.bytes, g,
                    PartLabel(PartRecordName(record), unsigned(program), unsigned(group), j, useGroups), kImagePart);
  }
  ops.Host().NodeInserted(g);
  return g;
}

bool HasOldSoftwareParts(std::span<const std::uint8_t, DeviceImage::kSize> image) {
  // Group g of block 0: header record in slot 0, part p (0-30) in slot p + 1.
  for (unsigned g = 0; g < 4; ++g)
    for (unsigned p = 0; p < 31; ++p) {
      if (!(image[DeviceImage::BlockOffset(0, g, 0) + kPresenceBytes + p] & kPresent)) continue;
      if (!(image[DeviceImage::BlockOffset(0, g, p + 1) + kGenerationByte] & kGenerationMark)) return true;
    }
  return false;
}

QString WriteRefusalReason(const ComTask& task) {
  // Block bytes 0-2: slot, page and bank of the refused part.
  const unsigned part = task.Block[0], group = task.Block[1], block = task.Block[2];
  return QStringLiteral("%1 (%2)").arg(ComResultText(task.Result),
                                       K7Format(LoadK7String(kIdsPartTitle), int(block * 4 + group), int(part)));
}
