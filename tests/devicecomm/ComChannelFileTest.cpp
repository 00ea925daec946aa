// File transfers over a fake port: a data file cut off half-way leaves its control block not
// ready; a Ferlo file goes to the Ferlo device's 8192 addresses, and only on a port that can
// reach network devices.
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComReport.h"

#include "FakeComPort.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace {

using namespace std::chrono_literals;

class CTexts : public IComStatusTarget {
 public:
  void SetStatusBarInfoText(const QString&, int) override {}
  void StatusBarErrorFlashText(const QString&, int) override {}
  void SetStatusBarError(const QString& text, int) override {
    std::lock_guard l(m_mutex);
    m_texts << text;
  }
  QStringList Texts() {
    std::lock_guard l(m_mutex);
    return m_texts;
  }

 private:
  std::mutex m_mutex;
  QStringList m_texts;
};

// A channel over a fake port (the channel owns it).
struct Rig {
  CFakeComPort* port = new CFakeComPort;
  ComChannel channel{0xFFFFFFFFu, 5551, 4, std::unique_ptr<IComChannelPort>(port)};
};

// Runs one task to its end and hands back the finished task.
ComTask RunOne(ComChannel& channel, const std::function<uint32_t(ComChannel&)>& queue) {
  const uint32_t id = queue(channel);
  EXPECT_NE(id, 0u);
  ComTask t;
  EXPECT_TRUE(channel.GetTaskCopy(id, &t));
  EXPECT_EQ(t.DoneEvent->WaitFor(120s), WaitStatus::Signalled);
  EXPECT_TRUE(channel.GetTaskCopy(id, &t));
  channel.CompleteTask(id);
  return t;
}

constexpr uint64_t Key(unsigned bank, unsigned type) { return uint64_t(bank) << 24 | uint64_t(type) << 32; }

}  // namespace

// A K7p data file whose transfer fails after a few blocks: the control block (bank 8, slot 0)
// was made not ready first and stays so; the task reports the port's result.
TEST(ComChannelFileTest, CutOffTransferLeavesControlBlockNotReady) {
  k7test::ScopedK7Env env;
  Rig r;
  CFakeComPort* port = r.port;
  port->Block(Key(8, 0x20))[3] = 0xAA;
  port->Block(Key(8, 0x20))[4] = 0x55;
  port->failFrom = 10;
  const ComTask t = RunOne(r.channel, [](ComChannel& c) { return c.QueueSendK7pDataFile(QByteArray(65536, 'k'), false, 0); });
  EXPECT_EQ(t.Ok, 0);
  EXPECT_EQ(t.Result, 1);
  EXPECT_EQ(port->Block(Key(8, 0x20))[3], 0);
  EXPECT_EQ(port->Block(Key(8, 0x20))[4], 0);
}

// The whole Ferlo file goes to network 2 with the block number as distributor and channel,
// block type 0 and bank byte 255, and the texts end with 100 % and the end text.
TEST(ComChannelFileTest, FerloFileGoesToTheFerloDevice) {
  k7test::ScopedK7Env env;
  auto texts = std::make_shared<CTexts>();
  SetComStatusTarget(texts);
  Rig r;
  CFakeComPort* port = r.port;
  port->kind = 4;
  QByteArray file(2097152, '\0');
  for (int i = 0; i < 8192; ++i) file[i * 256] = char(i & 0xFF);
  const ComTask t = RunOne(r.channel, [&](ComChannel& c) { return c.QueueSendFerloDataFile(file, false, 0); });
  EXPECT_EQ(t.Ok, 1);
  EXPECT_EQ(t.Result, 0);
  const auto ops = port->Ops();
  ASSERT_EQ(ops.size(), 8192u);
  for (int i : {0, 1, 255, 256, 8191}) {
    EXPECT_TRUE(ops[size_t(i)].write);
    EXPECT_EQ(ops[size_t(i)].address & 0xFFFFFFFFFFull, uint64_t(2) | uint64_t(i & 0xFF) << 8 |
                                                          uint64_t(i >> 8) << 16 | uint64_t(255) << 24 |
                                                          uint64_t(0x80) << 32)
        << i;
  }
  const QStringList shown = texts->Texts();
  ASSERT_GE(shown.size(), 3);
  EXPECT_EQ(shown.first(), QStringLiteral("FERLO transfer start"));
  EXPECT_EQ(shown.at(shown.size() - 2), QStringLiteral("Ferlo transfer 100.0% done"));
  EXPECT_EQ(shown.last(), QStringLiteral("FERLO transfer end"));
  SetComStatusTarget(nullptr);

  // A port with one attached controller cannot reach it: nothing is written.
  Rig s;
  CFakeComPort* single = s.port;
  single->kind = 6;
  const ComTask refused = RunOne(s.channel, [&](ComChannel& c) { return c.QueueSendFerloDataFile(file, false, 0); });
  EXPECT_EQ(refused.Result, 9);
  EXPECT_TRUE(single->Ops().empty());
}
