// ComChannel: block transfers, the dispatch of task codes, the Init task and the texts.
#include "devicecomm/ComChannel.h"

#include "core/CDeadline.h"
#include "core/K7Format.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComReport.h"
#include "devicecomm/ComResult.h"

#include <chrono>

namespace {

constexpr int kTransferAttempts = 5;
constexpr unsigned kSlotFirst = 0x20, kSlotLast = 0x3F;

// Banks 0 to 3 are plain pages and 64 to 127 are pages 0 to 3 of sixteen banks. Others, such as 8
// or the bytes from 128 on, are transferred without a text.
bool ShowsBlockText(unsigned bank) { return bank <= 3 || (bank >= 64 && bank <= 127); }

}  // namespace

// Derives both values from status byte 183. 30 gives firmware 530 and type '6', 130 gives 630 and
// the type in status byte 128, and 255 gives 999 and 'A'. With 0 the firmware is 0, and status
// byte 118 decides between '4' and '5'. Either output pointer may be null.
void GetDeviceKind(const uint8_t* status, int16_t* firmware, int32_t* deviceType) {
  const uint8_t b = status[183];
  int16_t fw = 0;
  int32_t type = '5';
  if (b == 255) {
    fw = 999;
    type = 'A';
  } else if (b != 0) {
    fw = int16_t(500 + b);
    type = fw >= 630 ? int32_t(status[128]) : int32_t('6');
  } else if (status[118] == 0) {
    type = '4';
  }
  if (firmware) *firmware = fw;
  if (deviceType) *deviceType = type;
}

// Codes 0, 2, 6 and 13 let TransferBlock go on trying, and the others end it early.
bool IsFatalComResult(unsigned code) { return !(code == 0 || code == 2 || code == 6 || code == 13); }

uint8_t ComBankByte(unsigned type, unsigned bank, unsigned page, bool sixteenBanks) {
  type &= 0x7F;
  if (type >= kSlotFirst && type <= kSlotLast && sixteenBanks && page < 8) {
    // Pages 4 to 7 use 124 because the page number itself adds at least 4, so they start at 128,
    // right behind bank 15, page 3 at 127. Bank 2, page 1 gives 73 and bank 2, page 5 gives 137.
    const unsigned base = page < 4 ? 64 : 124;
    return uint8_t(base + 4 * bank + page);
  }
  return uint8_t(page);
}

// ---------------------------------------------------------------------------------------------
// Texts

void ComChannel::ReportInfoText(int flag, const QString& text) {
  if (text.isEmpty()) return;
  if (auto target = ComStatusTarget()) target->SetStatusBarInfoText(m_title + text, flag);
}

void ComChannel::ReportError(int flag, const QString& text) {
  if (auto target = ComStatusTarget()) target->StatusBarErrorFlashText(m_title + text, flag);
}

// ---------------------------------------------------------------------------------------------
// Transfers

bool ComChannel::TransferBlock(uint64_t address, uint8_t high, uint8_t* block, bool quiet, bool headerFlags) {
  const unsigned typeByte = unsigned(address >> 32) & 0xFF;
  const unsigned bank = unsigned(address >> 24) & 0xFF;
  const bool write = typeByte & 0x80;
  const unsigned type = typeByte & 0x7F;
  if (!quiet && ShowsBlockText(bank)) {
    const QString name = BlockName(type, bank >= 64 ? bank - 64 : bank);
    ReportInfoText(1, K7Format(LoadResString(write ? 61260 : 61259), name));
  }
  if (headerFlags && write && type == kSlotFirst && ShowsBlockText(bank)) {
    // A page header written by this program carries the current-form flag; the header of
    // bank byte 0 also drops the page-mask bit of its own slot 0.
    block[175] |= 0x80;
    // These are the four page masks that SetMaskBit works on, and bit 0 of each stands for slot 0,
    // the header, which is not a part.
    if (bank == 0)
      for (int at : {159, 163, 167, 171}) block[at] &= 0xFE;
  }
  for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
    // The exchange uses the abort request up, so one request ends one transfer. LastResult is not
    // set on this path and still holds what the port had before.
    if (m_abort.exchange(0) != 0) return false;
    if (m_stop.IsSet()) return false;
    const bool ok = write ? m_port->WriteK7Block(address, high, block) : m_port->ReadK7Block(address, high, block);
    if (ok) return true;
    // The first failure is retried whatever its code. From the second attempt on, a fatal code
    // ends the loop.
    if (attempt > 0 && IsFatalComResult(m_port->LastResult())) return false;
  }
  return false;
}

bool ComChannel::TransferTaskBlock(unsigned type, unsigned bank, unsigned page, ComTask& task, uint32_t& deadline) {
  // This depends on the status block the port holds, so the status must have been read before
  // slots are addressed on a sixteen-bank controller.
  const bool sixteen = (m_port->StatusBlock()[150] & 0x02) != 0;
  const uint8_t bankByte = ComBankByte(type, bank, page, sixteen);
  const uint32_t start = K7TickCount();
  // A deadline already passed leaves no time: the transfer fails as timed out instead of
  // taking the wrapped difference (about 49 days) as its time-out.
  const int32_t left = int32_t(deadline - start);
  // The signed difference also works across the tick counter's wrap: a start of 0xFFFFFFF0 and a
  // deadline of 0x10 leave 32 ms.
  if (left <= 0) {
    task.Ok = 0;
    task.Result = uint8_t(ComResult::TimeOut);
    task.Done = 1;
    return false;
  }
  const uint32_t t = uint32_t(left);
  // From the lowest byte up: network, distributor, channel, bank byte, type, then the low 24 bits
  // of the time-out. The time-out's top byte does not fit and is passed separately.
  const uint64_t address = uint64_t(task.Network) | uint64_t(task.Distributor) << 8 | uint64_t(task.Channel) << 16 |
                           uint64_t(bankByte) << 24 | uint64_t(type & 0xFF) << 32 | uint64_t(t & 0xFFFFFF) << 40;
  const bool ok = TransferBlock(address, uint8_t(t >> 24), task.Block.data(), false);
  task.Ok = ok ? 1 : 0;
  // A successful transfer leaves Result alone, so handlers that need 0 there set it themselves.
  if (!ok) task.Result = uint8_t(m_port->LastResult());
  // Gives back the time this transfer took, so the next block starts with about the same
  // allowance.
  deadline += K7TickCount() - start;
  task.Done = 1;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void ComChannel::RunTask(ComTask& header) {
  const uint16_t code = header.Code;
  if (IsWholeDeviceTask(code)) NoteDeviceAddressed(header);
  // Done before the handler runs, so the identity is dropped even if the write then fails or stops
  // half-way.
  if (code == kTaskWriteDevice || code == kTaskWriteBlockTable) {
    ResetSurveillanceIdentity();
  } else if (code == kTaskWritePart) {
    // For a single part this matters only at bank 0, page 0, slot 0, the controller's first page
    // header, so the three position bytes must all be 0.
    ComTask copy;
    if (GetTaskCopy(header.Id, &copy) && copy.Payload.size() >= 3 && copy.Payload.at(0) == 0 &&
        copy.Payload.at(1) == 0 && copy.Payload.at(2) == 0)
      ResetSurveillanceIdentity();
  }
  switch (code) {
    case kTaskInit:
      TaskInit(header);
      break;
    case kTaskReadPart:
    case kTaskWritePart:
      TaskPart(header);
      break;
    case kTaskReadDevice:
      TaskReadDevice(header);
      break;
    case kTaskWriteDevice:
      TaskWriteK7(header);
      break;
    case kTaskWriteBlockTable:
      TaskWriteBlockTable(header);
      break;
    case kTaskReadAlarms:
      TaskReadAlarms(header);
      break;
    case kTaskContinuousMeasure:
      TaskContinuousMeasure(header);
      break;
    case kTaskSurveillance:
      TaskSurveillance(header);
      break;
    case kTaskEndSurveillance:
      TaskEndSurveillance(header);
      break;
    case kTaskFirmwareUpdate:
    case kTaskSendK7pDataFile:
      TaskFileTransfer(header);
      break;
    case kTaskSendFerloDataFile:
      TaskFerloDataFile(header);
      break;
    default:
      header.Ok = 0;
      header.Result = uint8_t(ComResult::NotSupported);
      header.Done = 1;
      break;
  }
}

void ComChannel::TaskInit(ComTask& header) {
  ReportInfoText(0, K7Format(LoadResString(65280), int(header.Block[0])));  // "Init COM%d"
  // InitCom returns the protocol kind it settled on, and 0 counts as failure.
  header.ProtocolKind = std::uint8_t(m_port->InitCom(header.Block[1]));
  header.Ok = header.ProtocolKind != 0 ? 1 : 0;
  header.Result = 0;
  header.Done = 1;
}
