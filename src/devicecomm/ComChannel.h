#pragma once
// ComChannel: the task queue of one serial port (this PC's or another server's). The device
// tree queues ComTasks through the Queue* builders on the GUI thread; one worker thread per
// channel runs them one at a time, highest priority first, through the channel's port
// (IComChannelPort, a CRemoteComPort in the program). A finished task comes back by value
// through the queued signal TaskDone; a task queued without notification signals its
// DoneEvent instead and stays queued, done, until CompleteTask removes it.
//
// When the queue is idle the worker runs the background network scan one address at a time
// and posts ScanResult; continuous measuring posts SeamData, surveillance AlarmData.
//
// All public calls are thread-safe. Receivers connect with Qt::QueuedConnection (the signals
// are emitted on the worker thread); a receiver that is gone simply loses the delivery.
#include "core/CExecutionLock.h"
#include "core/K7Thread.h"
#include "devicecomm/ComTask.h"
#include "devicecomm/IComChannelPort.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

// Poll option bits of a surveillance (SetPollOptions).
enum ComPollOption : std::uint8_t {
  kComPollAlarms = 0x01,
  kComPollAllSeamEvents = 0x02,
  kComPollSeamData = 0x04,
  kComPollOnAlarm = 0x08,
};

// wParam values of ScanResult.
constexpr int kScanIdentified = 1;
constexpr int kScanNotFound = 0;
constexpr int kScanOver = -1;
// Size of the scan job record carried by ScanResult.
constexpr std::size_t kScanJobSize = 279;

class ComChannel : public QObject {
  Q_OBJECT
 public:
  // Builds the channel for COM `com` of the server at `server` (IPv4 in network order,
  // 0xFFFFFFFF: this PC's) listening on TCP port `serverPort`, over `port`, and starts the
  // worker. Address and port name the channel in its title; `port` does the addressing. The
  // server layer's CreateComChannel builds the port for the program.
  ComChannel(std::uint32_t server, std::uint16_t serverPort, std::uint32_t com,
             std::unique_ptr<IComChannelPort> port, QObject* parent = nullptr);
  ~ComChannel() override;  // Shutdown when not done yet
  ComChannel(const ComChannel&) = delete;
  ComChannel& operator=(const ComChannel&) = delete;

  // Stops the worker (cooperatively; joined), closes the port and completes every task still
  // queued (each gets its TaskDone or its event). Called once; later calls do nothing.
  void Shutdown();

  // ---- Queue -------------------------------------------------------------------------------
  // The next task id: 2, 3, ... and after 0xFFFFFFFF comes 1 (never 0).
  std::uint32_t NextTaskId();
  // The id after `id`: id + 1, skipping 0.
  static std::uint32_t FollowingTaskId(std::uint32_t id) { return id + 1 != 0 ? id + 1 : 1; }
  // Queues a task (its Id set by the caller, usually from NextTaskId). Drops every queued,
  // not finished task equal to it (code, address, Node, SourceNode, and for 0x8004/0x8005 the
  // part address); one the worker is running is aborted at its next block transfer. A dropped
  // task gets no TaskDone (the new one answers instead); its DoneEvent is set so a waiter
  // wakes, and finds the task gone. False when the queue cannot be had within 500 ms.
  bool Enqueue(ComTask task);
  // Worker side: the first task not done, marked in progress; its copy has TimeOut turned
  // into a deadline. The payload is shared, not copied, until someone writes it.
  bool Dequeue(ComTask* header);
  // A copy of the queued task with that id (header and payload).
  bool GetTaskCopy(std::uint32_t id, ComTask* out);
  // Writes a copy back over the queued task with its id: InProgress 0; the queued task's code
  // (CancelSurveillance may have changed it) survives. withPayload false writes the header
  // fields only. False when the task is no longer queued.
  bool PutTaskBack(const ComTask& copy, bool withPayload = true);
  // Removes the task, sets its DoneEvent, and emits TaskDone when it is notified.
  // False (nothing emitted) when no queued task has that id.
  bool CompleteTask(std::uint32_t id);

  // ---- Builders (GUI thread): the task id, or 0 when nothing was queued -----------------------
  // `notify` true: the result comes back through TaskDone; false: a DoneEvent is made.
  bool QueueInit(std::uint32_t com, int protocolKind, bool notify, TreeHandle node,
                 TreeHandle source, QVariant context = {});
  std::uint32_t QueueReadDevice(const std::uint8_t* address, bool notify, TreeHandle node,
                                TreeHandle source, QVariant context = {});
  std::uint32_t QueueWriteDevice(const QByteArray& image, const std::uint8_t* address, bool notify,
                                 TreeHandle node, TreeHandle source, QVariant context = {});
  // records: one bit per header record (4 x bank + page) to write; the others are left alone.
  std::uint32_t QueueWriteBlockTable(const QByteArray& table, const std::uint8_t* address, bool notify,
                                     TreeHandle node, QVariant context = {},
                                     std::uint64_t records = ~std::uint64_t(0));
  std::uint32_t QueueReadPart(int bank, int page, int slot, const std::uint8_t* address, bool notify,
                              TreeHandle node, QVariant context = {});
  std::uint32_t QueueWritePart(const std::uint8_t* part, int bank, int page, int slot,
                               const std::uint8_t* address, bool notify, TreeHandle node,
                               QVariant context = {});
  std::uint32_t QueueReadAlarms(const std::uint8_t* address, bool notify, TreeHandle node,
                                bool deleteAfterRead, QVariant context = {});
  std::uint32_t QueueContinuousMeasure(const std::uint8_t* address, bool notify, TreeHandle node,
                                       QVariant context = {});
  // mask: one character per address index ('1' = watch); nothing queued without a '1'.
  std::uint32_t QueueSurveillance(bool notify, const QString& mask, TreeHandle node,
                                  QVariant context = {});
  std::uint32_t QueueSendK7pDataFile(const QByteArray& file, bool notify, TreeHandle node,
                                     QVariant context = {});
  std::uint32_t QueueSendFerloDataFile(const QByteArray& file, bool notify, TreeHandle node,
                                       QVariant context = {});
  std::uint32_t QueueFirmwareUpdate(const QByteArray& image1, const QByteArray& image2, bool notify,
                                    TreeHandle node, QVariant context = {});

  // ---- Background work -----------------------------------------------------------------------
  bool IsContinuousMeasuring() const { return m_measuring.load(); }
  bool SetContinuousMeasuring(bool on) { return m_measuring.exchange(on); }
  void SetPollOptions(std::uint8_t bits) { m_pollOptions.store(bits); }
  std::uint8_t PollOptions() const { return m_pollOptions.load(); }
  // Queued surveillance tasks (0x8008) become 0x8009, which switches each device off.
  void CancelSurveillance();
  // Clears the measuring flag, cancels surveillance and the scan; true while a task that is
  // not done is still queued.
  bool CancelBackgroundTasks();
  // Ends the task with that id: a queued one is taken off (its TaskDone comes with Ok 0), the
  // running one stops at its next block transfer and comes back with Ok 0. False when no task
  // of that id is queued. Cancelled tasks are reported by IsCancelled until the next cancel.
  bool CancelTask(std::uint32_t id);
  // Cancels every task (the program ends): the running one stops at its next block.
  void CancelAllTasks();

  // Clears the first byte of the name at address index 0 of every queued surveillance.
  void ResetSurveillanceIdentity();

  // Arms the background scan. network 0: only the controller on the port; otherwise every
  // address whose mask character is '1'. value is handed back in the scan job.
  void StartNetworkScan(int network, const QString& mask, std::uint32_t value);
  void StopNetworkScan();
  bool IsScanArmed();

  // ---- Reporting -----------------------------------------------------------------------------
  // "%s:%d COM%d: " with the server's address as text.
  QString GetTitle() const { return m_title; }
  std::uint32_t ComNumber() const { return m_com; }
  std::uint32_t ServerAddress() const { return m_server; }
  std::uint16_t ServerPort() const { return m_serverPort; }

  // The port; only the worker thread uses it while the channel runs.
  IComChannelPort& Port() { return *m_port; }

 Q_SIGNALS:
  // A finished task, header and payload (WM_TASK_DONE).
  void TaskDone(ComTask task);
  // A scan result: wParam kScanIdentified, kScanNotFound or kScanOver; the 279-byte job.
  void ScanResult(int wParam, QByteArray job);
  // A measured seam (Pro2SeamBlock) of continuous measuring; node is the task's Node.
  void SeamData(TreeHandle node, QByteArray seam);
  // A surveillance report: the surveillance task with its record (WM_ALARM_DATA).
  void AlarmData(ComTask record);
  // Progress of a long task (a whole controller's read): its id and Node, the percentage
  // done (0-100, estimated from the blocks read and the parts the page headers read so far
  // mark used), and the block being transferred ("Group 3 Part 7").
  void TaskProgress(std::uint32_t taskId, TreeHandle node, int percent, QString what);
  // The first page header of a controller being read (256 bytes: its name at 129), long
  // before the whole controller is in.
  void DeviceHeaderRead(std::uint32_t taskId, TreeHandle node, QByteArray header);
  // One page of a controller being read, complete: program (bank) and group (page) numbers and
  // its 32 blocks (header and parts 1-31, unused parts 0xFF), so that the tree can show it
  // before the whole controller is in.
  void DevicePageRead(std::uint32_t taskId, TreeHandle node, int program, int group, QByteArray blocks);

 private:
  void WorkerLoop();
  bool WaitIdle();
  // Runs the handler of the header's code; the outcome is left in the header.
  void RunTask(ComTask& header);
  void TaskInit(ComTask& header);
  void TaskPart(ComTask& header);
  void TaskReadDevice(ComTask& header);
  void TaskWriteK7(ComTask& header);
  void TaskWriteBlockTable(ComTask& header);
  void TaskReadAlarms(ComTask& header);
  void TaskContinuousMeasure(ComTask& header);
  void RejectOtherTasks(std::uint32_t keepId);
  void TaskSurveillance(ComTask& header);
  void TaskEndSurveillance(ComTask& header);
  // Firmware (0x080D) and K7p data file (0x800A); Ferlo data file (0x800B).
  void TaskFileTransfer(ComTask& header);
  void TaskFerloDataFile(ComTask& header);
  // Sends `count` blocks of `data` from block `firstBlock` on, to consecutive slots from
  // (firstBank, firstSlot); a device of another type than `requiredType` (0: any) gets nothing.
  // Blocks equal to `compare` (may be null) are skipped. Progress runs from `from` to `to` %.
  bool SendDataFile(ComTask& task, const std::uint8_t* data, unsigned firstBlock, unsigned firstBank,
                    unsigned firstSlot, unsigned count, int requiredType, const std::uint8_t* compare, double from,
                    double to);
  // Status block of the task's station (into `status` when given); learns firmware and type.
  bool ReadTaskStatus(ComTask& task, std::uint8_t* status);
  // Marks a task's address as known in the scan mask.
  void NoteDeviceAddressed(const ComTask& task);
  // Reads status block and page header at the job's address: 1 identified, 0 not, 2 stop.
  int IdentifyDevice(std::array<std::uint8_t, kScanJobSize>& job);

  std::uint32_t m_server;
  std::uint16_t m_serverPort;
  std::uint32_t m_com;
  QString m_title;
  std::unique_ptr<IComChannelPort> m_port;

  // Set when a running task is replaced; the next block transfer clears it and fails.
  std::atomic<std::uint32_t> m_abort{0};
  std::atomic<bool> m_measuring{false};
  std::atomic<std::uint8_t> m_pollOptions{kComPollAlarms | kComPollAllSeamEvents | kComPollOnAlarm};

  CExecutionLock m_queueLock;    // the task list and every field of a queued task
  CExecutionLock m_scanLock;     // scan job and scan mask
  CExecutionLock m_watchLock;    // held by a surveillance poll for one turn
  std::uint32_t m_counter = 1;   // guarded by m_queueLock
  std::list<ComTask> m_queue;    // priority order; guarded by m_queueLock

  std::array<std::uint8_t, kScanJobSize> m_scanJob{};  // guarded by m_scanLock
  QByteArray m_scanMask;                                // 512 characters; m_scanLock

  CSyncEvent m_wake{true, false};
  CSyncEvent m_stop{true, false};
  CThreadHolder m_worker;
  std::atomic<bool> m_shutDown{false};

 public:
  // ---- Block transfers (worker thread) ---------------------------------------------------------
  // One block with up to five attempts, the abort check and the status text.
  // headerFlags false: a page header goes out exactly as given (no current-form flag, no mask
  // change), for writes that correct one field of a header read just before.
  bool TransferBlock(std::uint64_t address, std::uint8_t high, std::uint8_t* block, bool quiet,
                     bool headerFlags = true);
  // The task's Block at its device address; moves the deadline on by the transfer's time.
  bool TransferTaskBlock(unsigned type, unsigned bank, unsigned page, ComTask& task, std::uint32_t& deadline);
  // One step of the background scan; true when the worker should come back at once.
  bool ScanStep(const std::uint8_t* address9 = nullptr, std::uint8_t* block = nullptr, int firmware = 0,
                int deviceType = 0);
  // Info and error texts with the channel title in front.
  void ReportInfoText(int flag, const QString& text);
  void ReportError(int flag, const QString& text);
};

// The channels of the process.
// True when any channel still has queued work after being told to cancel its background work.
bool AnyComChannelBusy();

// A controller found at `found` (network, distributor, channel byte) whose page header stores
// another address gets the found one in header bytes 4-6. True when the header must be
// written back (never in read-only mode); the correction is logged (63033).
bool ConfirmDeviceAddress(std::uint8_t* header, const std::uint8_t* found);
// Device kind from a status block: firmware version and device-type character.
void GetDeviceKind(const std::uint8_t* status, std::int16_t* firmware, std::int32_t* deviceType);
// Poll options a device can take: bit 1 needs firmware above 617, bit 2 a logging port (6).
std::uint8_t FilterPollOptions(std::uint8_t options, int firmware, int protocolKind);
// An empty block: its first and last eight bytes all 0xFF, or all 0.
bool IsEmptyK7Block(const std::uint8_t* block);
// False for ComResult 0, 2, 6 and 13; true for every other code.
bool IsFatalComResult(unsigned code);
// Bank byte of a block: slot blocks (0x20-0x3F) of a 16-bank controller map bank g, page c to
// 64 + 4g + c (pages 0-3) or 124 + 4g + c (pages 4-7); everything else uses the page value.
std::uint8_t ComBankByte(unsigned type, unsigned bank, unsigned page, bool sixteenBanks);
