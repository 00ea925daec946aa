#pragma once
// ComTask: one piece of device work queued on a port's ComChannel, and the record that comes
// back when it is finished. The header fields are plain members; what follows the 306-byte
// header of the task record (the payload: a part address, a device image, an alarm list, a
// surveillance record, a file) is kept byte for byte in `Payload`, so payload offsets are the
// record offsets minus kHeaderSize. The task owns everything it carries: copies share the
// payload's bytes until one of them writes (QByteArray), and nothing in it points at the
// caller's memory.
#include "core/CSyncEvent.h"
#include "core/TreeHandle.h"

#include <QByteArray>
#include <QMetaType>
#include <QVariant>

#include <array>
#include <cstdint>
#include <memory>

// Task codes. The value is what the worker dispatches on and what a finished task reports.
enum ComTaskCode : std::uint16_t {
  kTaskInit = 255,                 // open the port and find the protocol kind
  kTaskReadDevice = 0x8000,        // whole controller into a DeviceImage
  kTaskWriteDevice = 0x8001,       // whole controller from a DeviceImage
  kTaskWriteBlockTable = 0x8003,   // page headers of every bank
  kTaskReadPart = 0x8004,
  kTaskWritePart = 0x8005,
  kTaskReadAlarms = 0x8006,
  kTaskContinuousMeasure = 0x8007,
  kTaskSurveillance = 0x8008,
  kTaskEndSurveillance = 0x8009,   // a surveillance turned off by CancelSurveillance
  kTaskSendK7pDataFile = 0x800A,
  kTaskSendFerloDataFile = 0x800B,
  kTaskFirmwareUpdate = 0x080D,
};

// One part of a page; its bank, page and slot lead the payload.
constexpr bool IsPartTask(unsigned code) { return code == kTaskReadPart || code == kTaskWritePart; }
// The payload is a whole controller's DeviceImage.
constexpr bool CarriesDeviceImage(unsigned code) { return code == kTaskReadDevice || code == kTaskWriteDevice; }
// Work on a whole controller (its image or its page headers) at the task's address.
constexpr bool IsWholeDeviceTask(unsigned code) { return CarriesDeviceImage(code) || code == kTaskWriteBlockTable; }
// Tasks that change what a controller holds, and tasks that read it into the tree.
constexpr bool IsDeviceWriteTask(unsigned code) {
  return code == kTaskWriteDevice || code == kTaskWritePart || code == kTaskWriteBlockTable ||
         code == kTaskSendK7pDataFile || code == kTaskFirmwareUpdate;
}
constexpr bool IsDeviceReadTask(unsigned code) {
  return code == kTaskReadDevice || code == kTaskReadPart || code == kTaskReadAlarms;
}

struct ComTask {
  // Size of the header of the task record; payload offsets count from here.
  static constexpr std::size_t kHeaderSize = 306;
  // Time-out value meaning "none" (codes 0x8007 and 0x8008); queued as kLongestTimeout.
  static constexpr std::uint32_t kNoTimeout = 0xFFFFFFFFu;
  static constexpr std::uint32_t kLongestTimeout = 0x0FFFFFFFu;

  std::uint32_t Id = 0;          // sequence id of the task, never 0
  std::uint8_t Priority = 0;     // a larger value runs earlier
  // As queued: the time-out in ms. In the worker's copy: the deadline as a K7TickCount value
  // (compared by signed difference, so it holds across the 32-bit wrap).
  std::uint32_t TimeOut = 0;
  // Set when the task finishes (or is dropped by a newer equal task) for a caller that waits
  // instead of taking the completion signal. Null for notified tasks.
  std::shared_ptr<CSyncEvent> DoneEvent;
  // True: the finished task is delivered by value through ComChannel::TaskDone.
  bool Notify = false;
  std::uint16_t Code = 0;
  std::uint8_t Ok = 0;           // 1 when the last block transfer succeeded (Init: a kind was found)
  std::uint8_t ProtocolKind = 0; // Init: the protocol kind the port was opened in, 0 when none
  std::uint8_t Result = 0;       // ComResult code of the failure, 0 when none
  std::uint32_t Done = 0;        // nonzero once the handler has finished with the task
  std::uint32_t InProgress = 0;  // 1 while the worker holds the task
  // Device address: network (0 = the controller on the port itself), distributor, channel (bit 0).
  std::uint8_t Network = 0;
  std::uint8_t Distributor = 0;
  std::uint8_t Channel = 0;
  std::int16_t Firmware = 0;     // firmware version of the device as the handler learnt it
  std::int32_t DeviceType = 0;   // device-type character as the handler learnt it
  // The tree node the result is for, handed back unchanged (TREE_NONE or 0: none).
  TreeHandle Node = 0;
  // Device writes: the node whose image is written (the device itself, or the one copied from).
  TreeHandle SourceNode = 0;
  // Caller's object handed back unchanged (a file name, the id of a wait dialog...).
  QVariant Context;
  std::array<std::uint8_t, 256> Block{};  // the block of the last transfer; Init: the arguments
  QByteArray Payload;            // record bytes from kHeaderSize on, by code

  // Size of the whole task record (header and payload).
  std::size_t RecordSize() const { return kHeaderSize + std::size_t(Payload.size()); }
  // Payload bytes at a record offset (>= kHeaderSize); the caller checks the size.
  std::uint8_t* PayloadAt(std::size_t recordOffset) {
    return reinterpret_cast<std::uint8_t*>(Payload.data()) + (recordOffset - kHeaderSize);
  }
  const std::uint8_t* PayloadAt(std::size_t recordOffset) const {
    return reinterpret_cast<const std::uint8_t*>(Payload.constData()) + (recordOffset - kHeaderSize);
  }
  // Index of the device address in the 512-entry masks: distributor x 2 + channel.
  unsigned AddressIndex() const { return unsigned(Distributor) * 2 + (Channel & 1); }
};

Q_DECLARE_METATYPE(ComTask)

// Record sizes (header and payload) by code.
constexpr std::size_t kInitTaskSize = 306;
constexpr std::size_t kDeviceTaskSize = 525110;      // header + DeviceImage (524804)
constexpr std::size_t kBlockTableTaskSize = 16692;   // header + 2 zero bytes + 16384-byte table
constexpr std::size_t kPartTaskSize = 309;           // header + bank, page, slot
constexpr std::size_t kAlarmTaskSize = 1082;         // header + delete flag, count, 64 x 12
constexpr std::size_t kMeasureTaskSize = 306;
constexpr std::size_t kSurveillanceTaskSize = 21334; // without samples
constexpr std::size_t kK7pFileTaskSize = 65842;      // header + the 65536-byte file
constexpr std::size_t kFirmwareTaskSize = 393526;    // header + 131072 + 65536 + 4 + 196608

// Payload fields at record offsets.
namespace ComTaskField {
constexpr std::size_t kPartBank = 306;       // codes 0x8004/0x8005: bank (0-15), page (0-3), slot
constexpr std::size_t kPartPage = 307;
constexpr std::size_t kPartSlot = 308;
constexpr std::size_t kDeviceImage = 306;    // codes 0x8000/0x8001
constexpr std::size_t kBlockTable = 308;     // code 0x8003: 16 banks x 4 pages x 256 bytes
constexpr std::size_t kAlarmDelete = 306;    // code 0x8006: u32 delete flag
constexpr std::size_t kAlarmCount = 310;     //   u32 number of alarms
constexpr std::size_t kAlarmList = 314;      //   64 x (FILETIME UTC, u32 code)
constexpr std::size_t kK7pFile = 306;        // code 0x800A
constexpr std::size_t kFerloData = 306;      // code 0x800B: the 2,097,152-byte file itself
constexpr std::size_t kFirmwareImage1 = 306; // code 0x080D
constexpr std::size_t kFirmwareImage2 = 131378;
constexpr std::size_t kFirmwareCompare = 196914;
// Surveillance record (codes 0x8008/0x8009).
constexpr std::size_t kWatchEvent = 306;     // kind, sub-code, u32 value, FILETIME
constexpr std::size_t kWatchIndex = 320;     // u16 current address index
constexpr std::size_t kWatchMask = 322;      // 512 bytes '0'/'1'
constexpr std::size_t kWatchFirmware = 834;  // 512 x i16
constexpr std::size_t kWatchType = 1858;     // 512 x i32
constexpr std::size_t kWatchName = 3906;     // 512 x 31 bytes
constexpr std::size_t kWatchOptions = 19778; // 512 bytes
constexpr std::size_t kWatchLastPoll = 20290;// u32 tick of the last poll
constexpr std::size_t kWatchAlarmCount = 20294;
constexpr std::size_t kWatchAlarms = 20298;  // 64 x 12 bytes
constexpr std::size_t kWatchPart = 21066;    // PartRecord of the reported seam
constexpr std::size_t kWatchSampleCount = 21322;
constexpr std::size_t kWatchSamples = 21326; // 8 bytes each
}  // namespace ComTaskField

constexpr std::size_t kFerloFileSize = 2097152;
constexpr std::size_t kK7pFileSize = 65536;
constexpr std::size_t kFirmwareImage1Size = 131072;
constexpr std::size_t kFirmwareImage2Size = 65536;
constexpr std::size_t kBlockTableSize = 16384;
