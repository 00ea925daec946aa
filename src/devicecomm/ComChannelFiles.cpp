// ComChannel: whole files sent block by block (firmware 0x080D, K7p data file 0x800A, Ferlo
// data file 0x800B). A control block tells the device whether the data is complete: it is
// cleared before the first data block and set again only after the last one succeeded.
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComProtocolKind.h"

#include "core/CDeadline.h"
#include "core/K7Format.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComReport.h"
#include "devicecomm/ComResult.h"

#include <cstring>

namespace {

constexpr unsigned kWrite = 0x80;
constexpr int kFerloBlocks = 8192;

struct ControlRow {
  unsigned type;      // block type (slot)
  unsigned bank;      // bank byte
  int at;             // ready field offset
  uint8_t ready[2];   // ready value
};
// Devices of type '1', '7' and '8' keep the control block in bank 32, slot 3; others in
// bank 8, slot 0.
constexpr ControlRow kNewControl{0x23, 32, 62, {0x55, 0xAA}};
constexpr ControlRow kOldControl{0x20, 8, 3, {0xAA, 0x55}};

void Pane0(const QString& text, int flag) {
  if (auto target = ComStatusTarget()) target->SetStatusBarError(text, flag);
}

}  // namespace

bool ComChannel::SendDataFile(ComTask& task, const uint8_t* data, unsigned firstBlock, unsigned firstBank,
                              unsigned firstSlot, unsigned count, int requiredType, const uint8_t* compare,
                              double from, double to) {
  Pane0(LoadResString(61302), 1);
  auto end = [&] {
    Pane0(LoadResString(61303), 1);
    return false;
  };
  if (!ReadTaskStatus(task, nullptr)) return end();
  if (requiredType != 0 && requiredType != task.DeviceType) {
    task.Ok = 0;
    task.Result = uint8_t(ComResult::NotSupported);
    task.Done = 1;
    return end();
  }
  const ControlRow row =
      (requiredType == '1' || requiredType == '7' || requiredType == '8') ? kNewControl : kOldControl;
  uint32_t& deadline = task.TimeOut;
  auto progress = [&](unsigned step) {
    const double percent = from + (to - from) * double(step) / double(count + 4);
    Pane0(K7Format(LoadResString(61284), percent), 0);
  };

  progress(0);
  if (!TransferTaskBlock(row.type, 0, row.bank, task, deadline)) return end();
  std::array<uint8_t, 256> control = task.Block;
  control[row.at] = control[row.at + 1] = 0;
  task.Block = control;
  if (!TransferTaskBlock(row.type | kWrite, 0, row.bank, task, deadline)) return end();
  progress(1);

  for (unsigned k = 0; k < count; ++k) {
    const unsigned slotRun = firstSlot + k;
    const unsigned bank = firstBank + slotRun / 32;
    const unsigned slot = slotRun % 32;
    const uint8_t* block = data + size_t(firstBlock + k) * 256;
    if (compare && std::memcmp(block, compare + size_t(firstBlock + k) * 256, 256) == 0) continue;
    std::memcpy(task.Block.data(), block, 256);
    if (bank == row.bank && 0x20 + slot == row.type) {
      // The control block is part of the file: it goes out not ready, and ready at the end.
      task.Block[row.at] = task.Block[row.at + 1] = 0;
      control = task.Block;
    }
    if (!TransferTaskBlock((0x20 + slot) | kWrite, 0, bank, task, deadline)) return end();
    progress(2 + k);
  }
  control[row.at] = row.ready[0];
  control[row.at + 1] = row.ready[1];
  task.Block = control;
  if (!TransferTaskBlock(row.type | kWrite, 0, row.bank, task, deadline)) return end();
  Pane0(K7Format(LoadResString(61284), to), 0);
  return true;
}

void ComChannel::TaskFileTransfer(ComTask& header) {
  ComTask copy;
  if (!GetTaskCopy(header.Id, &copy)) {
    header.Result = 0;
    header.Done = 1;
    return;
  }
  copy.TimeOut = header.TimeOut;
  const auto* payload = reinterpret_cast<const uint8_t*>(copy.Payload.constData());
  bool ok = false;
  if (header.Code == kTaskFirmwareUpdate && copy.Payload.size() >= qsizetype(kFirmwareTaskSize - ComTask::kHeaderSize)) {
    const QByteArray data = copy.Payload;  // the handler writes task fields, the images stay
    const auto* d = reinterpret_cast<const uint8_t*>(data.constData());
    ok = SendDataFile(copy, d + (ComTaskField::kFirmwareImage1 - ComTask::kHeaderSize), 0, 32, 0, 504, '7', nullptr, 0,
                      67) &&
         SendDataFile(copy, d + (ComTaskField::kFirmwareImage2 - ComTask::kHeaderSize), 14, 8, 4, 242, 0, nullptr,
                      68, 100);
    if (ok) Pane0(LoadResString(61303), 1);
  } else if (header.Code == kTaskSendK7pDataFile && copy.Payload.size() >= qsizetype(kK7pFileSize)) {
    ok = SendDataFile(copy, payload, 14, 8, 4, 242, 0, nullptr, 0, 100);
    if (ok) Pane0(LoadResString(61303), 1);
  } else {
    copy.Ok = 0;
    copy.Result = uint8_t(ComResult::NotSupported);
  }
  copy.Done = 1;
  if (!PutTaskBack(copy, false) && ok) copy.Result = 0;
  const uint32_t deadline = header.TimeOut;
  header = copy;
  header.Payload.clear();
  header.TimeOut = deadline;
}

void ComChannel::TaskFerloDataFile(ComTask& header) {
  ComTask copy;
  if (!GetTaskCopy(header.Id, &copy) || copy.Payload.size() < qsizetype(kFerloFileSize)) {
    header.Result = 0;
    header.Done = 1;
    return;
  }
  // Only a port that reaches network devices can address the Ferlo device (network 2); a
  // port with one attached controller would take all 8192 blocks as its welding data.
  const int kind = m_port->ProtocolKind();
  if (IsSingleControllerKind(kind)) {
    header.Ok = 0;
    header.Result = uint8_t(ComResult::NotSupported);
    header.Done = 1;
    return;
  }
  const QByteArray data = copy.Payload;
  copy.Payload.clear();  // the header goes back; the file stays with the queued task
  copy.TimeOut = header.TimeOut;
  Pane0(LoadResString(61304), 1);
  copy.Network = 2;
  bool ok = true;
  for (int i = 0; i < kFerloBlocks; ++i) {
    std::memcpy(copy.Block.data(), data.constData() + size_t(i) * 256, 256);
    Pane0(K7Format(LoadResString(61291), double(i) * 100.0 / kFerloBlocks), 0);
    copy.Distributor = uint8_t(i);
    copy.Channel = uint8_t(i >> 8);
    if (!TransferTaskBlock(kWrite, 0, 255, copy, copy.TimeOut)) {
      ok = false;
      break;
    }
  }
  if (ok) {
    Pane0(K7Format(LoadResString(61291), 100.0), 0);
    if (!PutTaskBack(copy, false)) copy.Result = 0;
  }
  Pane0(LoadResString(61306), 1);
  copy.Done = 1;
  const uint32_t deadline = header.TimeOut;
  header = copy;
  header.TimeOut = deadline;
}
