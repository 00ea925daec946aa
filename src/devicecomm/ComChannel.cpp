// ComChannel: the queue, the worker loop and the builders. The handlers of the task codes are
// in ComChannelTasks.cpp, the scan in ComChannelScan.cpp, measuring and surveillance in
// ComChannelWatch.cpp, file transfers in ComChannelFiles.cpp.
#include "devicecomm/ComChannel.h"

#include "core/CDeadline.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComReport.h"
#include "devicecomm/ComResult.h"

#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcChannel, "devicecomm.channel")

namespace {

constexpr uint32_t kQueueWaitMs = 500;
constexpr uint32_t kIdleWaitMs = 500;
constexpr uint32_t kTaskTimeoutMs = 6000;
// The worker ends within one block transfer once asked to stop; past this it is logged.
constexpr uint32_t kStopWaitMs = 3000;

// Guards g_channels, which holds plain pointers: a channel enters in its constructor and leaves at
// the end of Shutdown.
std::mutex g_channelsMutex;
std::vector<ComChannel*> g_channels;  // newest first

// Holds the queue lock for a scope. Token 0 means the lock was not had in time, so after a limited
// wait the guard must be tested before m_queue is touched.
struct QueueGuard {
  CExecutionLock& lock;
  uint32_t token;
  QueueGuard(CExecutionLock& l, uint32_t timeoutMs) : lock(l), token(l.Lock(timeoutMs)) {}
  ~QueueGuard() {
    if (token) lock.Unlock(token);
  }
  explicit operator bool() const { return token != 0; }
};

// Decides which queued task a new one replaces in Enqueue. For most codes the payload does not
// count: a second device write to the same address and nodes replaces the first even when its
// image differs, so the newest data wins.
bool SameTask(const ComTask& a, const ComTask& b) {
  if (a.Code != b.Code || a.Network != b.Network || a.Distributor != b.Distributor ||
      a.Channel != b.Channel || a.Node != b.Node || a.SourceNode != b.SourceNode)
    return false;
  if (a.Code == kTaskReadAlarms) {
    // A read that deletes afterwards is another task than one that only reads.
    const std::size_t at = ComTaskField::kAlarmDelete - ComTask::kHeaderSize;
    if (std::size_t(a.Payload.size()) <= at || std::size_t(b.Payload.size()) <= at) return a.Payload == b.Payload;
    return a.Payload[qsizetype(at)] == b.Payload[qsizetype(at)];
  }
  if (IsPartTask(a.Code)) {
    // Three payload bytes tell part tasks apart. Block is not compared, so a newer write replaces
    // a queued one that carries other data.
    if (a.Payload.size() < 3 || b.Payload.size() < 3) return a.Payload == b.Payload;
    return std::memcmp(a.Payload.constData(), b.Payload.constData(), 3) == 0;
  }
  return true;
}

// Every field but the payload.
void CopyHeader(ComTask& to, const ComTask& from) {
  // The payload is moved out first, since the assignment overwrites every field, and put back
  // afterwards.
  QByteArray payload = std::move(to.Payload);
  to = from;
  to.Payload = std::move(payload);
}

}  // namespace

ComChannel::ComChannel(uint32_t server, uint16_t serverPort, uint32_t com,
                       std::unique_ptr<IComChannelPort> port, QObject* parent)
    : QObject(parent), m_server(server), m_serverPort(serverPort), m_com(com), m_port(std::move(port)) {
  // Qt needs the type registered to carry a ComTask through a queued connection; TaskDone is also
  // emitted on the worker thread.
  qRegisterMetaType<ComTask>("ComTask");
  m_title = QStringLiteral("%1:%2 COM%3: ").arg(IpAddressToText(server)).arg(serverPort).arg(com);
  m_scanMask = QByteArray(512, '0');
  {
    std::lock_guard l(g_channelsMutex);
    g_channels.insert(g_channels.begin(), this);
  }
  // Started last, because WorkerLoop uses the members set above as soon as it runs.
  m_worker.Set(StartThread(
      [this](CWorkerThread&) {
        WorkerLoop();
        return 0u;
      },
      QStringLiteral("ComChannel COM%1").arg(com)));
}

ComChannel::~ComChannel() { Shutdown(); }

void ComChannel::Shutdown() {
  // Only the first call does the work, so the destructor may follow an explicit Shutdown. From
  // here on Enqueue refuses new tasks.
  if (m_shutDown.exchange(true)) return;
  m_measuring = false;
  StopNetworkScan();
  CancelSurveillance();
  m_stop.Set();
  // An idle worker waits on m_wake, not on m_stop; without this it would notice the stop only when
  // its idle wait runs out.
  m_wake.Set();
  // Held for good: no surveillance poll starts while the channel goes down.
  (void)m_watchLock.Lock(CExecutionLock::kInfinite);
  if (CThreadRef worker = m_worker.Take()) {
    worker->RequestStop();
    // The worker checks the stop event before every block attempt, so it ends within one
    // transfer; it is never killed, and the channel never goes before it.
    while (!worker->Join(kStopWaitMs))
      qCWarning(lcChannel) << m_title << "worker still busy after" << kStopWaitMs << "ms";
  }
  if (m_port) m_port->CloseCom();
  // Runs after the worker has ended and completes what is left, so that waiters wake and receivers
  // are told. Only the id is taken under the guard, because CompleteTask locks the queue itself.
  for (;;) {
    uint32_t id = 0;
    {
      QueueGuard g(m_queueLock, CExecutionLock::kInfinite);
      if (m_queue.empty()) break;
      id = m_queue.front().Id;
    }
    if (!CompleteTask(id)) break;
  }
  std::lock_guard l(g_channelsMutex);
  g_channels.erase(std::remove(g_channels.begin(), g_channels.end(), this), g_channels.end());
}

// ---------------------------------------------------------------------------------------------
// Queue

uint32_t ComChannel::NextTaskId() {
  // The counter is advanced under the queue lock, so two threads queueing at once do not draw the
  // same id.
  QueueGuard g(m_queueLock, CExecutionLock::kInfinite);
  m_counter = FollowingTaskId(m_counter);
  return m_counter;
}

// Removes every unfinished task that SameTask matches, then inserts the new one in priority order.
// False means that the channel is going down or the queue lock was not had, and nothing was
// queued.
bool ComChannel::Enqueue(ComTask task) {
  if (task.TimeOut == ComTask::kNoTimeout) task.TimeOut = ComTask::kLongestTimeout;
  if (m_shutDown) return false;
  std::vector<std::shared_ptr<CSyncEvent>> dropped;
  {
    QueueGuard g(m_queueLock, kQueueWaitMs);
    if (!g) return false;
    // With network 0 the other two address bytes are cleared, so that SameTask does not see two
    // addresses where there is one.
    if (task.Network == 0) task.Distributor = task.Channel = 0;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
      // Finished tasks are left alone, since a waiter may still have to fetch the result. A
      // running match leaves the queue at once and the worker is told to abort; its later
      // PutTaskBack finds no such id and changes nothing.
      if (it->Done == 0 && SameTask(*it, task)) {
        if (it->InProgress) m_abort.store(1);
        if (it->DoneEvent) dropped.push_back(it->DoneEvent);
        it = m_queue.erase(it);
      } else {
        ++it;
      }
    }
    // Goes in before the first task of lower priority, so equal priorities keep their order of
    // arrival: a new 64 in 255, 64, 32 lands between 64 and 32.
    auto at = std::find_if(m_queue.begin(), m_queue.end(),
                           [&](const ComTask& t) { return t.Priority < task.Priority; });
    task.Done = 0;
    task.InProgress = 0;
    m_queue.insert(at, std::move(task));
  }
  // A waiter of a replaced task wakes and finds it gone instead of waiting for ever.
  for (const auto& e : dropped) e->Set();
  m_wake.Set();
  return true;
}

// Gives the worker the first unfinished task, which is the most urgent one. The task itself stays
// in the queue, marked as in progress; the worker gets its fields without the payload.
bool ComChannel::Dequeue(ComTask* header) {
  if (m_stop.IsSet()) return false;
  QueueGuard g(m_queueLock, kQueueWaitMs);
  if (!g) return false;
  auto it = std::find_if(m_queue.begin(), m_queue.end(), [](const ComTask& t) { return t.Done == 0; });
  if (it == m_queue.end()) return false;
  // An abort asked for while the previous task ran belongs to that task: it may have finished
  // its last block before seeing it, and this one must not take it as its own.
  m_abort.store(0);
  it->InProgress = 1;
  CopyHeader(*header, *it);
  header->Payload.clear();
  // In the worker's header TimeOut is no longer a duration but the tick count at which time is up:
  // 6000 ms begun at tick 10000 gives 16000.
  uint32_t deadline = K7TickCount() + it->TimeOut;
  if (deadline == 0xFFFFFFFFu) deadline = 0xFFFFFFFEu;
  header->TimeOut = deadline;
  return true;
}

bool ComChannel::CancelTask(uint32_t id) {
  bool running = false;
  {
    QueueGuard g(m_queueLock, kQueueWaitMs);
    if (!g) return false;
    auto it = std::find_if(m_queue.begin(), m_queue.end(), [id](const ComTask& t) { return t.Id == id; });
    if (it == m_queue.end() || it->Done) return false;
    // Read under the lock, so the choice between aborting and completing matches the state the
    // worker left.
    running = it->InProgress != 0;
    if (running) {
      // The worker sees the abort at its next block and completes the task itself.
      m_abort.store(1);
    } else {
      // Marked done under the lock, so the worker cannot pick the task up in the gap before
      // CompleteTask removes it.
      it->Ok = 0;
      it->Result = 0;
      it->Done = 1;
    }
  }
  if (!running) CompleteTask(id);
  return true;
}

void ComChannel::CancelAllTasks() {
  // The ids are collected first, because CancelTask takes the lock itself and can erase from the
  // queue that is being walked.
  std::vector<uint32_t> ids;
  {
    QueueGuard g(m_queueLock, CExecutionLock::kInfinite);
    for (const ComTask& t : m_queue)
      if (!t.Done) ids.push_back(t.Id);
  }
  CancelBackgroundTasks();
  for (uint32_t id : ids) CancelTask(id);
}

// False covers two cases, an unknown id and a queue lock not had in time; the caller cannot tell
// them apart.
bool ComChannel::GetTaskCopy(uint32_t id, ComTask* out) {
  QueueGuard g(m_queueLock, kQueueWaitMs);
  if (!g) return false;
  for (const ComTask& t : m_queue) {
    if (t.Id == id) {
      *out = t;
      return true;
    }
  }
  return false;
}

bool ComChannel::PutTaskBack(const ComTask& copy, bool withPayload) {
  QueueGuard g(m_queueLock, kQueueWaitMs);
  if (!g) return false;
  for (ComTask& t : m_queue) {
    if (t.Id != copy.Id) continue;
    // The queued code wins over the copy's: CancelSurveillance may have changed it to
    // kTaskEndSurveillance while the worker held the old header, and writing that back would undo
    // the cancellation.
    const uint16_t code = t.Code;
    const uint32_t timeOut = t.TimeOut;
    if (withPayload) {
      t = copy;
    } else {
      CopyHeader(t, copy);
    }
    // A task put back unfinished counts as waiting again, so CancelTask completes it directly
    // instead of raising an abort that no running task would answer.
    t.InProgress = 0;
    t.Code = code;
    // The queued task keeps its time-out; the copy's field holds the worker's deadline.
    t.TimeOut = timeOut;
    return true;
  }
  return false;
}

// Takes the task out under the lock and announces it after the release, because a directly
// connected receiver may call back into the queue. The caller that finds the id is the one that
// announces it; a later call gets false.
bool ComChannel::CompleteTask(uint32_t id) {
  ComTask task;
  {
    QueueGuard g(m_queueLock, kQueueWaitMs);
    if (!g) return false;
    auto it = std::find_if(m_queue.begin(), m_queue.end(), [id](const ComTask& t) { return t.Id == id; });
    if (it == m_queue.end()) return false;
    task = std::move(*it);
    m_queue.erase(it);
  }
  if (task.DoneEvent) task.DoneEvent->Set();
  if (task.Notify) Q_EMIT TaskDone(task);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Worker

void ComChannel::WorkerLoop() {
  for (;;) {
    ComTask header;
    if (Dequeue(&header)) {
      RunTask(header);
      // An init task counts as finished after one run, whatever its Done says; other tasks come
      // back until Done is set.
      if (header.Code != kTaskInit && header.Done == 0) {
        // Not finished (a surveillance visits one address per turn): the scan gets a step,
        // then the same task comes back unless something more urgent arrived.
        ScanStep();
        continue;
      }
      if (header.Result != 0) ReportError(1, ComResultText(header.Result));
      // Dequeue cleared the header's payload, so only the other fields go back; with true the
      // queued payload would be lost.
      PutTaskBack(header, false);
      // A Notify task is removed and sent out with the signal. Another one stays in the queue as
      // done, so that its waiter can still fetch the result by id.
      if (header.Notify) {
        CompleteTask(header.Id);
      } else if (header.DoneEvent) {
        header.DoneEvent->Set();
      }
      continue;
    }
    if (!WaitIdle()) return;
  }
}

// One idle turn: a scan step, or a wait for work. False when the worker must end.
bool ComChannel::WaitIdle() {
  if (m_stop.IsSet()) return false;
  if (ScanStep()) return true;
  const WaitStatus s = m_wake.WaitFor(std::chrono::milliseconds(kIdleWaitMs));
  if (s == WaitStatus::Failed || m_stop.IsSet()) return false;
  // Enqueue inserts before it sets the event, and the worker looks into the queue right after this
  // reset. A task queued before the reset is therefore found there, and one queued later sets the
  // event again.
  m_wake.Reset();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Cancelling

void ComChannel::CancelSurveillance() {
  // The code is changed instead of the task being erased, so that the worker still gets a turn to
  // end the surveillance.
  QueueGuard g(m_queueLock, kQueueWaitMs);
  if (!g) return;
  for (ComTask& t : m_queue)
    if (t.Code == kTaskSurveillance) t.Code = kTaskEndSurveillance;
}

// Asks the background work to stop and tells whether unfinished tasks remain. It does not wait: a
// surveillance just cancelled still counts until the worker has ended it, so a caller that needs
// quiet has to ask again.
bool ComChannel::CancelBackgroundTasks() {
  m_measuring = false;
  CancelSurveillance();
  StopNetworkScan();
  QueueGuard g(m_queueLock, kQueueWaitMs);
  if (!g) return true;  // the queue is busy: count it as work left
  return std::any_of(m_queue.begin(), m_queue.end(), [](const ComTask& t) { return t.Done == 0; });
}

void ComChannel::ResetSurveillanceIdentity() {
  QueueGuard g(m_queueLock, kQueueWaitMs);
  if (!g) return;
  for (ComTask& t : m_queue) {
    // The size check makes sure that the payload reaches the name field; clearing its first byte
    // leaves an empty zero-terminated name.
    if (t.Code == kTaskSurveillance && t.Done == 0 &&
        size_t(t.Payload.size()) + ComTask::kHeaderSize > ComTaskField::kWatchName)
      *t.PayloadAt(ComTaskField::kWatchName) = 0;
  }
}

// More than a query: it cancels the background work of the channels it visits. The list is copied
// so that the mutex is free during calls that can wait for queue locks. The first busy channel
// ends the loop, and those behind it are reached in a later call.
bool AnyComChannelBusy() {
  std::vector<ComChannel*> channels;
  {
    std::lock_guard l(g_channelsMutex);
    channels = g_channels;
  }
  for (ComChannel* c : channels)
    if (c->CancelBackgroundTasks()) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Builders

namespace {

// Sets what the builders share. A task reports its end either by signal (notify) or by a
// manual-reset event, not by both. recordSize counts the header too; 0 leaves the payload empty
// for builders that fill in their own.
ComTask NewTask(uint16_t code, uint8_t priority, uint32_t timeOut, const uint8_t* address, bool notify,
                TreeHandle node, TreeHandle source, QVariant context, size_t recordSize) {
  ComTask t;
  t.Code = code;
  t.Priority = priority;
  t.TimeOut = timeOut;
  if (address) {
    t.Network = address[0];
    t.Distributor = address[1];
    t.Channel = address[2];
  }
  t.Notify = notify;
  if (!notify) t.DoneEvent = std::make_shared<CSyncEvent>(true, false);
  t.Node = node;
  t.SourceNode = source;
  t.Context = std::move(context);
  if (recordSize > ComTask::kHeaderSize) t.Payload = QByteArray(qsizetype(recordSize - ComTask::kHeaderSize), '\0');
  return t;
}

}  // namespace

// Priority 255 puts it ahead of everything but earlier tasks of the same priority. Unlike the
// other builders it returns success, not the id.
bool ComChannel::QueueInit(uint32_t com, int protocolKind, bool notify, TreeHandle node, TreeHandle source,
                           QVariant context) {
  ComTask t = NewTask(kTaskInit, 255, kTaskTimeoutMs, nullptr, notify, node, source, std::move(context),
                      kInitTaskSize);
  t.Block[0] = uint8_t(com);
  t.Block[1] = uint8_t(protocolKind);
  t.Id = NextTaskId();
  return Enqueue(std::move(t));
}

uint32_t ComChannel::QueueReadDevice(const uint8_t* address, bool notify, TreeHandle node, TreeHandle source,
                                     QVariant context) {
  ComTask t = NewTask(kTaskReadDevice, 32, kTaskTimeoutMs, address, notify, node, source, std::move(context),
                      kDeviceTaskSize);
  t.Id = NextTaskId();
  // Enqueue takes its own copy, so the id can still be read here; 0 tells the caller that nothing
  // was queued.
  return Enqueue(t) ? t.Id : 0;
}

uint32_t ComChannel::QueueWriteDevice(const QByteArray& image, const uint8_t* address, bool notify,
                                      TreeHandle node, TreeHandle source, QVariant context) {
  // A short image is refused, a longer one is cut to the task's size. At priority 33 the write
  // runs before a waiting read (32) of the same device.
  if (image.size() < qsizetype(kDeviceTaskSize - ComTask::kHeaderSize)) return 0;
  ComTask t = NewTask(kTaskWriteDevice, 33, kTaskTimeoutMs, address, notify, node, source, std::move(context), 0);
  t.Payload = image.left(qsizetype(kDeviceTaskSize - ComTask::kHeaderSize));
  t.Id = NextTaskId();
  return Enqueue(t) ? t.Id : 0;
}

uint32_t ComChannel::QueueWriteBlockTable(const QByteArray& table, const uint8_t* address, bool notify,
                                          TreeHandle node, QVariant context, uint64_t records) {
  if (table.size() < qsizetype(kBlockTableSize)) return 0;
  ComTask t = NewTask(kTaskWriteBlockTable, 63, kTaskTimeoutMs, address, notify, node, 0, std::move(context),
                      kBlockTableTaskSize);
  std::memcpy(t.PayloadAt(ComTaskField::kBlockTable), table.constData(), kBlockTableSize);
  // A table that leaves records alone carries its record mask behind the table (our own
  // addition to the task record; a task without it writes every record).
  if (records != ~uint64_t(0)) {
    uint8_t mask[8];
    // Lowest byte first: records 0x0102 is stored as 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) mask[i] = uint8_t(records >> (8 * i));
    t.Payload.append(reinterpret_cast<const char*>(mask), 8);
  }
  t.Id = NextTaskId();
  return Enqueue(t) ? t.Id : 0;
}

uint32_t ComChannel::QueueReadPart(int bank, int page, int slot, const uint8_t* address, bool notify,
                                   TreeHandle node, QVariant context) {
  ComTask t = NewTask(kTaskReadPart, 64, kTaskTimeoutMs, address, notify, node, 0, std::move(context),
                      kPartTaskSize);
  *t.PayloadAt(ComTaskField::kPartBank) = uint8_t(bank);
  *t.PayloadAt(ComTaskField::kPartPage) = uint8_t(page);
  *t.PayloadAt(ComTaskField::kPartSlot) = uint8_t(slot);
  t.Id = NextTaskId();
  return Enqueue(t) ? t.Id : 0;
}

uint32_t ComChannel::QueueWritePart(const uint8_t* part, int bank, int page, int slot, const uint8_t* address,
                                    bool notify, TreeHandle node, QVariant context) {
  // part must point to at least 256 bytes; only null is refused.
  if (!part) return 0;
  ComTask t = NewTask(kTaskWritePart, 65, kTaskTimeoutMs, address, notify, node, 0, std::move(context),
                      kPartTaskSize);
  std::memcpy(t.Block.data(), part, 256);
  *t.PayloadAt(ComTaskField::kPartBank) = uint8_t(bank);
  *t.PayloadAt(ComTaskField::kPartPage) = uint8_t(page);
  *t.PayloadAt(ComTaskField::kPartSlot) = uint8_t(slot);
  t.Id = NextTaskId();
  return Enqueue(t) ? t.Id : 0;
}

uint32_t ComChannel::QueueReadAlarms(const uint8_t* address, bool notify, TreeHandle node, bool deleteAfterRead,
                                     QVariant context) {
  ComTask t = NewTask(kTaskReadAlarms, 30, kTaskTimeoutMs, address, notify, node, 0,
                      std::move(context), kAlarmTaskSize);
  t.PayloadAt(ComTaskField::kAlarmDelete)[0] = deleteAfterRead ? 1 : 0;
  t.Id = NextTaskId();
  return Enqueue(t) ? t.Id : 0;
}

uint32_t ComChannel::QueueContinuousMeasure(const uint8_t* address, bool notify, TreeHandle node,
                                            QVariant context) {
  // Enqueue turns kNoTimeout into the longest time-out. Priority 240 leaves only the 255 tasks,
  // init and file or firmware transfers, ahead of it.
  ComTask t = NewTask(kTaskContinuousMeasure, 240, ComTask::kNoTimeout, address, notify, node, 0,
                      std::move(context), kMeasureTaskSize);
  t.Id = NextTaskId();
  return Enqueue(t) ? t.Id : 0;
}

uint32_t ComChannel::QueueSurveillance(bool notify, const QString& mask, TreeHandle node, QVariant context) {
  // Without a '1' among the first 512 characters there is no address to watch, and nothing is
  // queued.
  if (!mask.left(512).contains(QLatin1Char('1'))) return 0;
  // 20 is the lowest priority the builders use, so other waiting work runs between two turns of
  // the surveillance.
  ComTask t = NewTask(kTaskSurveillance, 20, ComTask::kNoTimeout, nullptr, notify, node, 0, std::move(context),
                      kSurveillanceTaskSize);
  uint8_t* m = t.PayloadAt(ComTaskField::kWatchMask);
  // A mask shorter than 512 characters is filled up with '0', so the missing addresses are not
  // watched.
  for (int i = 0; i < 512; ++i) m[i] = i < mask.size() ? uint8_t(mask.at(i).toLatin1()) : uint8_t('0');
  t.Id = NextTaskId();
  return Enqueue(t) ? t.Id : 0;
}

uint32_t ComChannel::QueueSendK7pDataFile(const QByteArray& file, bool notify, TreeHandle node, QVariant context) {
  if (file.size() < qsizetype(kK7pFileSize)) return 0;
  ComTask t = NewTask(kTaskSendK7pDataFile, 255, kTaskTimeoutMs, nullptr, notify, node, 0, std::move(context), 0);
  t.Payload = file.left(qsizetype(kK7pFileSize));
  t.Id = NextTaskId();
  return Enqueue(t) ? t.Id : 0;
}

uint32_t ComChannel::QueueSendFerloDataFile(const QByteArray& file, bool notify, TreeHandle node,
                                            QVariant context) {
  if (file.size() < qsizetype(kFerloFileSize)) return 0;
  static const uint8_t kFerloAddress[3] = {2, 0, 0};
  ComTask t = NewTask(kTaskSendFerloDataFile, 255, kTaskTimeoutMs, kFerloAddress, notify, node, 0,
                      std::move(context), 0);
  t.Payload = file.left(qsizetype(kFerloFileSize));
  t.Id = NextTaskId();
  return Enqueue(t) ? t.Id : 0;
}

uint32_t ComChannel::QueueFirmwareUpdate(const QByteArray& image1, const QByteArray& image2, bool notify,
                                         TreeHandle node, QVariant context) {
  // Both sizes are checked before the copies below, which read exactly that many bytes; anything
  // beyond is ignored.
  if (image1.size() < qsizetype(kFirmwareImage1Size) || image2.size() < qsizetype(kFirmwareImage2Size)) return 0;
  ComTask t = NewTask(kTaskFirmwareUpdate, 255, kTaskTimeoutMs, nullptr, notify, node, 0, std::move(context),
                      kFirmwareTaskSize);
  std::memcpy(t.PayloadAt(ComTaskField::kFirmwareImage1), image1.constData(), kFirmwareImage1Size);
  std::memcpy(t.PayloadAt(ComTaskField::kFirmwareImage2), image2.constData(), kFirmwareImage2Size);
  t.Id = NextTaskId();
  return Enqueue(t) ? t.Id : 0;
}
