// The client wrappers of the log configuration requests against a real packet switch and job
// list, called from a worker thread as the option dialogs call them.
#include "LogTestSupport.h"
#include "support/TestSupport.h"

#include "core/ByteOrder.h"
#include "logging/CPro2LogJob.h"
#include "logging/LogConfigClient.h"
#include "logging/Pro2LogServices.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"

#include <QDir>

#include <thread>

namespace {

// Plays through an editing session of the log configuration: a LogCfgToken takes the right to
// edit, jobs are added and fetched through it, and settings written to a job are read back. The
// editing right is the state the clients share. A second client is refused while the first token
// lives and gets the right after that token is gone. The fixture connects switch, job list and
// global client in that order, and takes them down so that no pointer outlives its target.
class LogConfigClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallPro2LogServices();
    NetSwitchOptions o;
    // Port 0 lets the system pick a free port; the test asks Port() for the number.
    o.port = 0;
    o.bindAddress = 0x0100007F;
    o.enableUdp = false;
    m_switch = std::make_unique<CNetSwitch>(o);
    ASSERT_TRUE(m_switch->IsListening());
    m_jobs = std::make_unique<CPro2LogJobList>();
    m_switch->SetLogJobList(m_jobs.get());
    m_jobs->Load();
    m_client = CreateGlobalClient();
  }
  void TearDown() override {
    m_client.reset();
    if (m_jobs) m_jobs->Shutdown();
    // The switch holds a bare pointer to the list, so it is detached before m_jobs is freed below.
    if (m_switch) m_switch->SetLogJobList(nullptr);
    DestroyGlobalClient();
    m_jobs.reset();
    m_switch.reset();
    SetPro2LogServices(nullptr);
  }
  // Runs the body on a thread of its own (the requests wait; the GUI thread never does).
  template <class F>
  void OffGui(F body) {
    // Joining before the return lets a body capture the test's locals by reference. A failed
    // ASSERT in a body leaves only that body.
    std::thread t(body);
    t.join();
  }

  // Declared first, so it is destroyed after the other members.
  k7test::ScopedK7Env m_env;
  std::unique_ptr<CNetSwitch> m_switch;
  std::unique_ptr<CPro2LogJobList> m_jobs;
  std::shared_ptr<CK7ToolClient> m_client;
};

TEST_F(LogConfigClientTest, AnEditorsSessionThroughTheWrappers) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  const QString inside = QDir(m_env.DataDir()).filePath(QStringLiteral("lines/one"));
  const uint16_t serverPort = m_switch->Port();
  OffGui([&] {
    LogCfgToken token(m_client);
    ASSERT_TRUE(token.IsHeld());
    {
      auto other = std::make_shared<CK7ToolClient>();
      ASSERT_TRUE(other->ConnectPipe());
      LogCfgToken second(other);
      EXPECT_FALSE(second.IsHeld());
      EXPECT_EQ(second.JobCount(), 0u);  // sends nothing without the right
      EXPECT_EQ(second.AddJob(), nullptr);
    }

    EXPECT_EQ(token.JobCount(), 0u);
    auto job = token.AddJob();
    ASSERT_NE(job, nullptr);
    auto again = token.GetJob(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Handle(), job->Handle());
    EXPECT_EQ(token.GetJob(5), nullptr);

    EXPECT_EQ(job->NamePayload(QString()).size(), 6);
    // Eight fixed bytes plus two for each of the three UTF-16 units of "ab" and "c" make 14.
    EXPECT_EQ(job->FileSpecPayload(QStringLiteral("ab"), QStringLiteral("c")).size(), 8 + 2 * 3);
    EXPECT_EQ(job->HostPayload(0, 0, 0, 0).size(), 19);
    job->SetName(QString());
    EXPECT_EQ(job->Name(), QString());
    job->SetName(QStringLiteral("Linie \u00dc 1"));
    EXPECT_EQ(job->Name(), QStringLiteral("Linie \u00dc 1"));
    job->SetFileSpec(inside, QStringLiteral("%COM.LOG"));
    EXPECT_EQ(job->Folder(), inside);
    EXPECT_EQ(job->FileSpec(), QStringLiteral("%COM.LOG"));

    EXPECT_TRUE(job->AddHost(0x0100007F, serverPort));
    EXPECT_FALSE(job->AddHost(0x0100007F, serverPort));  // present already
    EXPECT_EQ(job->HostCount(), 1u);
    const auto host = job->HostAddress(0);
    ASSERT_TRUE(host);
    // The loopback address given to AddHost comes back as the all-ones value, while the port is
    // kept.
    EXPECT_EQ(host->address, 0xFFFFFFFFu);  // this PC's own server
    EXPECT_EQ(host->port, serverPort);
    EXPECT_FALSE(job->HostAddress(3));
    ComPortBits ports{};
    // Bit 5 of byte 0 is set: 1 << 5 = 0x20.
    ports[0] = 0x20;  // COM 5
    EXPECT_TRUE(job->SetSelectedPorts(0, ports));
    EXPECT_EQ(job->SelectedPorts(0), ports);

    EXPECT_TRUE(job->SetSeparateSeams(true));
    EXPECT_EQ(job->SeparateSeams(), true);
    // Checks only that an answer arrived, not its value.
    EXPECT_EQ(job->Included().has_value(), true);

    SpsSettings s;
    s.fetchArea = 1;
    s.address = 0x7F000001;
    s.fetchPort = 1;
    s.byteCount = 16;
    EXPECT_TRUE(job->SetSps(s));
    EXPECT_EQ(job->Sps(), s);

    EXPECT_EQ(token.IsLogging(), false);
    EXPECT_TRUE(token.Save());
    EXPECT_TRUE(token.DeleteJob(0));
    EXPECT_EQ(token.JobCount(), 0u);
  });
  // The token gave the right back: another process gets it now.
  for (int i = 0; i < 1000; ++i) {
    // The release may reach the server late, so its state is polled for up to about 10 seconds.
    // Running out of tries fails nothing here; the IsHeld check below then does.
    uint8_t state[kServerStateSize] = {};
    ASSERT_TRUE(m_client->GetServerState(state));
    if (state[2] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  OffGui([&] {
    auto other = std::make_shared<CK7ToolClient>();
    ASSERT_TRUE(other->ConnectPipe());
    LogCfgToken second(other);
    EXPECT_TRUE(second.IsHeld());
  });
}

}  // namespace
