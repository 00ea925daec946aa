// The channel's task queue over a fake port: priority order and first-come order among equals,
// equal tasks replaced (and a running one aborted), ids, completions at shut-down, and
// completion of unknown ids.
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComReport.h"

#include "FakeComPort.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Collects finished tasks (signals delivered directly on the worker thread).
class CDoneLog {
 public:
  explicit CDoneLog(ComChannel& channel) {
    QObject::connect(&channel, &ComChannel::TaskDone, &channel,
                     [this](ComTask t) {
                       std::lock_guard l(m_mutex);
                       m_tasks.push_back(std::move(t));
                       m_cv.notify_all();
                     },
                     Qt::DirectConnection);
  }
  bool WaitCount(size_t n) {
    std::unique_lock l(m_mutex);
    return m_cv.wait_for(l, 60s, [&] { return m_tasks.size() >= n; });
  }
  std::vector<ComTask> Tasks() {
    std::lock_guard l(m_mutex);
    return m_tasks;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<ComTask> m_tasks;
};

struct Rig {
  k7test::ScopedK7Env env;
  CFakeComPort* port = new CFakeComPort;
  ComChannel channel{0xFFFFFFFFu, 5551, 3, std::unique_ptr<IComChannelPort>(port)};
  CDoneLog done{channel};
  // The channel still delivers while it shuts down: it goes before the log does.
  ~Rig() { channel.Shutdown(); }

  // Holds the worker inside an Init task, so that everything queued next waits.
  void HoldWorker() {
    port->CloseGate();
    ASSERT_TRUE(channel.QueueInit(3, 5, true, 0, 0));
    port->WaitArrived(1);
  }
};

const uint8_t kStation[3] = {1, 4, 0x81};

}  // namespace

// Tasks wait behind a running one; 255 runs before 32s, and equal priorities keep their order.
TEST(ComChannelQueueTest, PriorityThenOrderQueued) {
  Rig r;
  r.HoldWorker();
  const uint32_t a = r.channel.QueueReadDevice(kStation, true, 1, 0);
  const uint32_t b = r.channel.QueueReadDevice(kStation, true, 2, 0);
  const uint32_t c = r.channel.QueueReadPart(0, 0, 1, kStation, true, 3);    // 64
  const uint32_t d = r.channel.QueueSendK7pDataFile(QByteArray(65536, 'x'), true, 4);  // 255
  ASSERT_TRUE(a && b && c && d);
  r.port->OpenGate();
  ASSERT_TRUE(r.done.WaitCount(5));
  std::vector<uint32_t> order;
  for (const ComTask& t : r.done.Tasks()) order.push_back(t.Id);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, d, c, a, b}));
}

// A waiting task equal to a new one (code, address, params, part address) is replaced: only
// the newer one completes, and a waiter on the older one wakes. A task differing only in its
// part address stays.
TEST(ComChannelQueueTest, EqualWaitingTaskIsReplaced) {
  Rig r;
  r.HoldWorker();
  const uint32_t waited = r.channel.QueueReadPart(1, 2, 3, kStation, false, 7);
  ComTask held;
  ASSERT_TRUE(r.channel.GetTaskCopy(waited, &held));
  const uint32_t other = r.channel.QueueReadPart(1, 2, 4, kStation, true, 7);
  const uint32_t newer = r.channel.QueueReadPart(1, 2, 3, kStation, true, 7);
  ASSERT_TRUE(waited && other && newer);
  EXPECT_TRUE(held.DoneEvent->IsSet());
  EXPECT_FALSE(r.channel.GetTaskCopy(waited, &held));
  r.port->OpenGate();
  ASSERT_TRUE(r.done.WaitCount(3));
  std::vector<uint32_t> ids;
  for (const ComTask& t : r.done.Tasks()) ids.push_back(t.Id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, other, newer}));
}

// A station address needs a network: network 0 clears distributor and channel.
TEST(ComChannelQueueTest, NetworkZeroClearsTheStation) {
  Rig r;
  r.HoldWorker();
  const uint8_t address[3] = {0, 5, 1};
  const uint32_t id = r.channel.QueueReadDevice(address, true, 0, 0);
  ComTask t;
  ASSERT_TRUE(r.channel.GetTaskCopy(id, &t));
  EXPECT_EQ(t.Distributor, 0);
  EXPECT_EQ(t.Channel, 0);
  EXPECT_EQ(t.TimeOut, 6000u);
  const uint32_t measure = r.channel.QueueContinuousMeasure(kStation, true, 0);
  ASSERT_TRUE(r.channel.GetTaskCopy(measure, &t));
  EXPECT_EQ(t.TimeOut, ComTask::kLongestTimeout);
  r.port->OpenGate();
}

// Ids count from 2 and skip 0 when the counter wraps.
TEST(ComChannelQueueTest, IdsStartAtTwoAndSkipZero) {
  Rig r;
  EXPECT_EQ(r.channel.NextTaskId(), 2u);
  EXPECT_EQ(r.channel.NextTaskId(), 3u);
  EXPECT_EQ(ComChannel::FollowingTaskId(0xFFFFFFFEu), 0xFFFFFFFFu);
  EXPECT_EQ(ComChannel::FollowingTaskId(0xFFFFFFFFu), 1u);
}

// Shutting down with three tasks still queued completes all three (and the running one),
// stops the worker and closes the port. An unknown id completes nothing.
TEST(ComChannelQueueTest, ShutdownCompletesEveryQueuedTask) {
  Rig r;
  r.HoldWorker();
  for (uint32_t p = 1; p <= 3; ++p) ASSERT_NE(r.channel.QueueReadDevice(kStation, true, p, 0), 0u);
  EXPECT_FALSE(r.channel.CompleteTask(999));
  std::thread opener([&] {
    // Whether the held task finishes before or after the stop request, every task completes.
    r.port->OpenGate();
  });
  r.channel.Shutdown();
  opener.join();
  const auto tasks = r.done.Tasks();
  ASSERT_EQ(tasks.size(), 4u);
  std::vector<uint32_t> params;
  for (const ComTask& t : tasks)
    if (t.Code == kTaskReadDevice) params.push_back(t.Node);
  EXPECT_EQ(params, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(r.port->closes, 1);
  EXPECT_EQ(r.channel.QueueReadDevice(kStation, true, 9, 0), 0u);  // nothing runs any more
  EXPECT_FALSE(r.channel.CompleteTask(2));
}

// A caller without notification waits on the event; the task stays queued, done, until it
// is completed, and completing it sends no signal.
TEST(ComChannelQueueTest, WaitedTaskStaysUntilCompleted) {
  Rig r;
  ComTask t;
  const uint32_t id = r.channel.QueueReadAlarms(kStation, false, 0, false);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(r.channel.GetTaskCopy(id, &t));
  ASSERT_EQ(t.DoneEvent->WaitFor(60s), WaitStatus::Signalled);
  ASSERT_TRUE(r.channel.GetTaskCopy(id, &t));
  EXPECT_NE(t.Done, 0u);
  EXPECT_FALSE(r.channel.CancelBackgroundTasks());  // nothing left that is not done
  EXPECT_TRUE(r.channel.CompleteTask(id));
  EXPECT_FALSE(r.channel.GetTaskCopy(id, &t));
  EXPECT_TRUE(r.done.Tasks().empty());
}

// Replacing the task the worker is running stops it at its next block: it gets no
// completion, and the replacement runs whole.
TEST(ComChannelQueueTest, ReplacingTheRunningTaskAbortsIt) {
  Rig r;
  r.port->CloseGate();
  const uint32_t first = r.channel.QueueReadDevice(kStation, true, 1, 0);
  r.port->WaitArrived(1);  // the first block of the first read
  const uint32_t second = r.channel.QueueReadDevice(kStation, true, 1, 0);
  ASSERT_TRUE(first && second);
  r.port->OpenGate();
  ASSERT_TRUE(r.done.WaitCount(1));
  r.channel.Shutdown();
  const auto tasks = r.done.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Id, second);
  EXPECT_EQ(tasks[0].Ok, 1);
  // One block of the aborted read, then the whole second read of this blank old controller:
  // the header, slot 1 (empty: the page ends there) and the bank-8 block.
  EXPECT_EQ(r.port->Ops().size(), 1u + 3u);
}

// Replacing a running task whose last block is already under way stops nothing more: the
// task after it, queued before the replacement, runs whole.
TEST(ComChannelQueueTest, AbortOfAFinishingTaskSparesTheNextOne) {
  Rig r;
  r.port->CloseGate();
  const uint32_t running = r.channel.QueueReadPart(0, 0, 1, kStation, true, 7);
  r.port->WaitArrived(1);  // the only block of that read
  const uint32_t next = r.channel.QueueReadPart(0, 0, 2, kStation, true, 8);
  const uint32_t replacement = r.channel.QueueReadPart(0, 0, 1, kStation, true, 7);
  ASSERT_TRUE(running && next && replacement);
  r.port->OpenGate();
  ASSERT_TRUE(r.done.WaitCount(2));
  r.channel.Shutdown();
  const auto tasks = r.done.Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].Id, next);
  EXPECT_EQ(tasks[0].Ok, 1);
  EXPECT_EQ(tasks[1].Id, replacement);
  EXPECT_EQ(tasks[1].Ok, 1);
  const auto ops = r.port->Ops();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].address >> 32 & 0x7F, 0x22u);
}

// Retries: a transfer that fails with a fatal result ("Time Out") is tried twice; one that
// keeps failing with result 2 is tried five times; the task reports the port's result.
TEST(ComChannelQueueTest, RetriesStopAtFatalResults) {
  struct Row {
    uint32_t result;
    size_t attempts;
  };
  for (const Row row : {Row{1, 2}, Row{2, 5}, Row{13, 5}}) {
    Rig r;
    r.port->FailNext(5, row.result);
    const uint32_t id = r.channel.QueueReadPart(0, 0, 1, kStation, true, 0);
    ASSERT_TRUE(r.done.WaitCount(1));
    const ComTask t = r.done.Tasks().at(0);
    EXPECT_EQ(t.Id, id);
    EXPECT_EQ(t.Ok, 0);
    EXPECT_EQ(t.Result, row.result);
    EXPECT_EQ(r.port->Ops().size(), row.attempts) << "result " << row.result;
  }
}

// Bank bytes of slot blocks: bank g, page c of a 16-bank controller; the page value elsewhere.
TEST(ComChannelQueueTest, BankBytes) {
  EXPECT_EQ(ComBankByte(0x22, 3, 2, true), 78);
  EXPECT_EQ(ComBankByte(0x22, 3, 2, false), 2);
  EXPECT_EQ(ComBankByte(0xA0, 0, 5, true), 124 + 5);
  EXPECT_EQ(ComBankByte(0x20, 0, 8, true), 8);
  EXPECT_EQ(ComBankByte(0x18, 3, 0, true), 0);
  int16_t fw = 0;
  int32_t type = 0;
  uint8_t status[256] = {};
  status[183] = 130;
  status[128] = '8';
  GetDeviceKind(status, &fw, &type);
  EXPECT_EQ(fw, 630);
  EXPECT_EQ(type, '8');
  status[183] = 129;
  GetDeviceKind(status, &fw, &type);
  EXPECT_EQ(fw, 629);
  EXPECT_EQ(type, '6');
}

// Block names for the status texts: parts by running seam number unless named by group.
TEST(ComChannelQueueTest, BlockNames) {
  EXPECT_EQ(BlockName(0xA5, 70 - 64, false), QStringLiteral("Seam 191"));
  EXPECT_EQ(BlockName(0x25, 2, true), QStringLiteral("Group 2 Part 5"));
  EXPECT_EQ(BlockName(0x20, 3, false), QStringLiteral("Group 3 Part 0"));
  EXPECT_EQ(BlockName(0x0B, 0, false), QStringLiteral("Measurement values 3"));
  EXPECT_EQ(BlockName(0x1A, 0, false), QStringLiteral("Error page 1"));
  EXPECT_EQ(BlockName(0x40, 0, false), QString());
}

// The title names the server and the port; a text with '%' in it arrives as it stands.
TEST(ComChannelQueueTest, TitleAndTexts) {
  k7test::ScopedK7Env env;
  struct Target : IComStatusTarget {
    void SetStatusBarInfoText(const QString& t, int) override { info = t; }
    void StatusBarErrorFlashText(const QString&, int) override {}
    void SetStatusBarError(const QString&, int) override {}
    QString info;
  };
  auto target = std::make_shared<Target>();
  SetComStatusTarget(target);
  ComChannel c(0x1401A8C0u, 5551, 3, std::make_unique<CFakeComPort>());  // 192.168.1.20
  EXPECT_EQ(c.GetTitle(), QStringLiteral("192.168.1.20:5551 COM3: "));
  c.ReportInfoText(0, QStringLiteral("Gas Ar<9%CO2"));
  EXPECT_EQ(target->info, QStringLiteral("192.168.1.20:5551 COM3: Gas Ar<9%CO2"));
  SetComStatusTarget(nullptr);
}
