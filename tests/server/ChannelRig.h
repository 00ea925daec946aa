#pragma once
// The rig of the channel tests: simulated controllers on the far ends of socat pty pairs, the
// near ends mapped as COM5, COM6, ... of a real server in this process (packet switch, server
// object, port workers, serial driver), and a ComChannel per port over a CRemoteComPort of
// this process's client. Finished tasks and scan results are collected as they arrive.
#include "support/TestSupport.h"

#include "core/CK7ToolApp.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComReport.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "platform/SerialLineTest.h"
#include "server/ComChannelFactory.h"
#include "server/ComPortDriver.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/K7ToolServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace k7test {

// Status texts the channels send, kept for the tests to look at.
class CCollectingStatus : public IComStatusTarget {
 public:
  void SetStatusBarInfoText(const QString& text, int) override { Add(QStringLiteral("I ") + text); }
  void StatusBarErrorFlashText(const QString& text, int) override { Add(QStringLiteral("E ") + text); }
  void SetStatusBarError(const QString& text, int) override { Add(QStringLiteral("P ") + text); }
  QStringList Texts() {
    std::lock_guard l(m_mutex);
    return m_texts;
  }

 private:
  void Add(const QString& t) {
    std::lock_guard l(m_mutex);
    m_texts << t;
  }
  std::mutex m_mutex;
  QStringList m_texts;
};

// What one channel delivered.
class CChannelLog {
 public:
  explicit CChannelLog(ComChannel& c) {
    QObject::connect(&c, &ComChannel::TaskDone, &c, [this](ComTask t) { Add(&m_done, std::move(t)); },
                     Qt::DirectConnection);
    QObject::connect(&c, &ComChannel::AlarmData, &c, [this](ComTask t) { Add(&m_alarms, std::move(t)); },
                     Qt::DirectConnection);
    QObject::connect(&c, &ComChannel::ScanResult, &c,
                     [this](int w, QByteArray job) {
                       std::lock_guard l(m_mutex);
                       m_scans.push_back({w, job});
                       m_cv.notify_all();
                     },
                     Qt::DirectConnection);
    QObject::connect(&c, &ComChannel::SeamData, &c,
                     [this](uint32_t, QByteArray seam) {
                       std::lock_guard l(m_mutex);
                       m_seams.push_back(seam);
                       m_cv.notify_all();
                     },
                     Qt::DirectConnection);
  }
  // The finished task with that id (waits up to a minute).
  std::optional<ComTask> WaitDone(uint32_t id, int seconds = 60) {
    std::unique_lock l(m_mutex);
    std::optional<ComTask> found;
    m_cv.wait_for(l, std::chrono::seconds(seconds), [&] {
      for (const ComTask& t : m_done)
        if (t.Id == id) found = t;
      return found.has_value();
    });
    return found;
  }
  template <class Pred>
  bool WaitUntil(Pred pred, int seconds = 60) {
    std::unique_lock l(m_mutex);
    return m_cv.wait_for(l, std::chrono::seconds(seconds), [&] { return pred(*this); });
  }
  std::vector<ComTask> m_done, m_alarms;
  std::vector<std::pair<int, QByteArray>> m_scans;
  std::vector<QByteArray> m_seams;

 private:
  void Add(std::vector<ComTask>* v, ComTask t) {
    std::lock_guard l(m_mutex);
    v->push_back(std::move(t));
    m_cv.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

class ChannelRig : public ::testing::Test {
 protected:
  void SetUp() override {
    NetSwitchOptions o;
    o.port = 0;
    o.bindAddress = 0x0100007F;
    o.enableUdp = false;
    m_switch = std::make_unique<CNetSwitch>(o);
    ASSERT_TRUE(m_switch->IsListening());
    m_server = std::make_unique<CK7ToolServer>([this](IpcPacket p) { m_switch->FromServerObject(std::move(p)); });
    m_server->SetDriverFactory(MakeK7ComPortDriver);
    m_switch->SetServerObject(m_server.get());
    CreateGlobalClient();
    m_status = std::make_shared<CCollectingStatus>();
    SetComStatusTarget(m_status);
  }
  void TearDown() override {
    m_channels.clear();  // shut down first: they still deliver into the logs
    m_logs.clear();
    SetComStatusTarget(nullptr);
    DestroyGlobalClient();
    if (m_server) m_server->Close();
    m_switch.reset();
    m_server.reset();
    m_sims.clear();
    m_routes.clear();
    m_pairs.clear();
  }

  // A simulator of `config` on a new pty pair, mapped as the next COM number; its channel,
  // initialised. False (the test skipped or failed) when the rig cannot come up.
  // The legacy kinds (1-3) need modem lines: they sit on an in-process test line that the
  // server opens through a route instead of a pty.
  bool AddController(k7sim::CK7SimConfig config, int* index) {
    const int com = 5 + int(m_channels.size());
    auto pair = std::make_unique<k7sim::CPtyPair>();
    auto sim = std::make_unique<k7sim::CK7Simulator>(config);
    QString path;
    if (config.kind >= 1 && config.kind <= 3) {
      auto line = k7::CTestLinePair::Create();
      path = QStringLiteral("/dev/k7test-com%1").arg(com);
      m_routes.push_back(std::make_unique<k7::CScopedTestLineRoute>(path, line, 0));
      if (!sim->Start(line->OpenEnd(1))) {
        ADD_FAILURE() << "simulator did not start";
        return false;
      }
    } else {
      QString why;
      if (!pair->Start(&why)) {
        if (why.contains(QLatin1String("not installed"))) {
          m_skip = why;
          return false;
        }
        ADD_FAILURE() << why.toStdString();
        return false;
      }
      if (!sim->Start(k7::OpenSerialLine(pair->End(1)))) {
        ADD_FAILURE() << "simulator did not start";
        return false;
      }
      path = pair->End(0);
    }
    K7App()->WriteProfileString("ComPorts", QStringLiteral("COM%1").arg(com), path);
    auto channel = CreateComChannel(kThisPcAddress, m_switch->Port(), uint32_t(com));
    auto log = std::make_unique<CChannelLog>(*channel);
    if (!channel->QueueInit(uint32_t(com), config.kind, true, 0, 0)) {
      ADD_FAILURE() << "init not queued";
      return false;
    }
    const auto init = log->WaitDone(2);
    const int expectKind = config.kind == 5 && config.loggingCapable ? 6 : config.kind;
    if (!init || init->ProtocolKind != expectKind) {
      ADD_FAILURE() << "COM" << com << " init gave kind " << (init ? int(init->ProtocolKind) : -1);
      return false;
    }
    m_pairs.push_back(std::move(pair));
    m_sims.push_back(std::move(sim));
    m_channels.push_back(std::move(channel));
    m_logs.push_back(std::move(log));
    *index = int(m_channels.size()) - 1;
    return true;
  }

  ScopedK7Env m_env;
  std::unique_ptr<CNetSwitch> m_switch;
  std::unique_ptr<CK7ToolServer> m_server;
  std::shared_ptr<CCollectingStatus> m_status;
  std::vector<std::unique_ptr<k7sim::CPtyPair>> m_pairs;
  std::vector<std::unique_ptr<k7::CScopedTestLineRoute>> m_routes;
  std::vector<std::unique_ptr<k7sim::CK7Simulator>> m_sims;
  std::vector<std::unique_ptr<ComChannel>> m_channels;
  std::vector<std::unique_ptr<CChannelLog>> m_logs;
  QString m_skip;
};

#define K7_ADD_CONTROLLER(config, index)                                  \
  do {                                                                    \
    if (!AddController(config, &index)) {                                 \
      if (!m_skip.isEmpty()) GTEST_SKIP() << m_skip.toStdString();        \
      return;                                                             \
    }                                                                     \
  } while (0)

}  // namespace k7test
