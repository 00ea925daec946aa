// Log jobs: their settings across restarts of the job list, the shared PLC clients, and the
// log-configuration requests through a real packet switch and client, in a network namespace
// of the test's own (hosts and PLC addresses come from settings).
#include "LogTestSupport.h"
#include "support/TestSupport.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "logging/CPro2LogJob.h"
#include "logging/Pro2LogServices.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"

#include <QDir>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

QString S(const char* s) { return QString::fromLatin1(s); }

QByteArray U32(uint32_t v) {
  QByteArray b(4, 0);
  PutU32(reinterpret_cast<uint8_t*>(b.data()), v);
  return b;
}

QByteArray Text(const QString& s) {
  QByteArray b(qsizetype(2 * s.size() + 2), 0);
  for (qsizetype i = 0; i < s.size(); ++i) PutU16(reinterpret_cast<uint8_t*>(b.data()) + 2 * i, s[i].unicode());
  return b;
}

QString FromText(const QByteArray& b) {
  QString s;
  for (qsizetype i = 0; i + 1 < b.size(); i += 2) {
    const char16_t c = char16_t(uint8_t(b[i]) | uint8_t(b[i + 1]) << 8);
    if (c == 0) break;
    s += QChar(c);
  }
  return s;
}

}  // namespace

// A job without hosts keeps every setting across two restarts; a host that does not resolve is
// kept as written; the PLC address reads with its first octet most significant.
TEST(LogJobSettings, RoundTripsAcrossRestarts) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  k7test::ScopedK7Env env;
  CK7ToolApp& a = *K7App();
  {
    CPro2LogJobList list;
    list.Load();
    EXPECT_EQ(list.JobCount(), 0);
    EXPECT_FALSE(list.IsLoggingOn());
    CPro2LogJob* j = list.NewJob();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Section(), S("P2L00"));
    EXPECT_EQ(j->Name(), S("P2L00"));
    EXPECT_EQ(j->FileSpec(), S(CPro2LogJobList::kDefaultSpec));
    EXPECT_EQ(j->Folder(), CPro2LogJobList::DefaultLogFolder());
    EXPECT_TRUE(j->Included());
    j->SetName(S("Line 1"));
    j->SetSeparateSeams(true);
    SpsSettings s = j->Sps();
    s.fetchPartNumber = 1;
    s.byteCount = 20;
    s.fetchDb = 7;
    j->SetSps(s);
    list.Save();
  }
  // An unresolvable host in a second job, written as an administrator would.
  a.WriteProfileString(S("Setup"), S("Pro2LogJobs"), S("P2L00,P2L01"));
  a.WriteProfileString(S("P2L01"), S("Pro2LogHosts"), S("no-such-host.invalid:5551,127.0.0.1:6000"));
  a.WriteProfileInt(S("P2L01"), S("Pro2SPSIPAddr"), 2130706433);  // 127.0.0.1
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    CPro2LogJobList list;
    list.Load();
    ASSERT_EQ(list.JobCount(), 2);
    CPro2LogJob* j = list.GetJob(0);
    EXPECT_EQ(j->Name(), S("Line 1"));
    EXPECT_TRUE(j->SeparateSeams());
    EXPECT_EQ(j->Sps().byteCount, 20);
    EXPECT_EQ(j->Sps().fetchDb, 7);
    EXPECT_EQ(j->GetHostCount(), 0);
    CPro2LogJob* k = list.GetJob(1);
    EXPECT_EQ(k->GetHostCount(), 2);
    EXPECT_EQ(k->Sps().address, 0x7F000001u);
    EXPECT_EQ(SpsAddressText(k->Sps().address), S("127.0.0.1"));
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(k->GetHostAddress(1, &address, &port));
    EXPECT_EQ(address, 0xFFFFFFFFu);  // the loopback address is this PC's server
    EXPECT_EQ(port, 6000);
    list.Save();
    EXPECT_EQ(a.GetProfileString(S("P2L01"), S("Pro2LogHosts")).toStdString(),
              "no-such-host.invalid:5551,127.0.0.1:6000");  // as written
    EXPECT_EQ(a.GetProfileInt(S("P2L01"), S("Pro2SPSIPAddr"), 0), 2130706433);
  }
  // A section with hosts that no job lists is not taken by a new job.
  a.WriteProfileString(S("P2L02"), S("Pro2LogHosts"), S("localhost:5551"));
  CPro2LogJobList list;
  list.Load();
  CPro2LogJob* j = list.NewJob();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Section(), S("P2L03"));
}

// Jobs with the same PLC share one client; stopping one keeps it for the other.
TEST(LogJobSettings, SharedPlcClients) {
  k7test::ScopedK7Env env;
  CPro2LogJobList list;
  SpsSettings s;
  s.fetchPartNumber = 1;
  s.address = 0x7F000001;
  s.fetchPort = 2000;
  s.writePort = 2001;
  auto a = list.GetSharedClient(s);
  auto b = list.GetSharedClient(s);
  EXPECT_EQ(a, b);
  s.writePort = 2002;
  auto c = list.GetSharedClient(s);
  EXPECT_NE(a, c);
  EXPECT_EQ(list.SharedClientCount(), 2u);
  list.ReleaseSharedClient(a);
  EXPECT_EQ(list.SharedClientCount(), 2u);
  list.ReleaseSharedClient(b);
  list.ReleaseSharedClient(c);
  EXPECT_EQ(list.SharedClientCount(), 0u);
}

namespace {

class LogConfigRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallPro2LogServices();
    NetSwitchOptions o;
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
    if (m_switch) m_switch->SetLogJobList(nullptr);
    DestroyGlobalClient();
    m_jobs.reset();
    m_switch.reset();
    SetPro2LogServices(nullptr);
  }
  std::optional<QByteArray> Ask(uint16_t id, const QByteArray& payload, int64_t size = CK7ToolClient::kAnyAnswerSize,
                                uint32_t ms = 10000) {
    return m_client->ServerRequest(id, payload, size, ms);
  }

  k7test::ScopedK7Env m_env;
  std::unique_ptr<CNetSwitch> m_switch;
  std::unique_ptr<CPro2LogJobList> m_jobs;
  std::shared_ptr<CK7ToolClient> m_client;
};

}  // namespace

// The editor's session: the edit right, a new job with a name, folder, host, ports and PLC
// settings; what is refused (a second editor, an outside folder, bad areas, unknown handles);
// logging switched on binds the job's ports; the right ends with LOGCFGDONE.
TEST_F(LogConfigRequestTest, AnEditorsSession) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  // An idle server switches logging on (and off) for anyone allowed to.
  ASSERT_TRUE(m_client->SetPro2Logging(true));
  m_jobs->WaitIdle();
  EXPECT_TRUE(m_jobs->IsLoggingOn());

  const auto token = Ask(PACKET_ID_LOGCFG, {}, 8);
  ASSERT_TRUE(token);
  EXPECT_NE(GetU32(reinterpret_cast<const uint8_t*>(token->constData())), 0u);
  auto other = std::make_shared<CK7ToolClient>();
  ASSERT_TRUE(other->ConnectPipe());
  EXPECT_FALSE(other->ServerRequest(PACKET_ID_LOGCFG, {}, 8, 10000));  // answered without a token
  // Switching from another process while the right is held: refused.
  EXPECT_FALSE(other->SetPro2Logging(false));

  EXPECT_EQ(Ask(PACKET_ID_LOGCFGJOBCNT, {}, 4), U32(0));
  const auto added = Ask(PACKET_ID_LOGCFGADDJOB, {}, 4);
  ASSERT_TRUE(added);
  const uint32_t h = GetU32(reinterpret_cast<const uint8_t*>(added->constData()));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Ask(PACKET_ID_LOGCFGGETJOB, U32(0), 4), U32(h));
  EXPECT_EQ(Ask(PACKET_ID_LOGCFGGETJOB, U32(5), 4), U32(0));

  // Names: an empty one is 6 bytes; an unknown handle gets no answer at all.
  Ask(PACKET_ID_JOBSETNAME, U32(h) + Text(QString()), 0);
  EXPECT_EQ(Ask(PACKET_ID_JOBJOBNAME, U32(h)), QByteArray());
  Ask(PACKET_ID_JOBSETNAME, U32(h) + Text(S("Line 1")), 0);
  EXPECT_EQ(FromText(Ask(PACKET_ID_JOBJOBNAME, U32(h)).value_or(QByteArray())), S("Line 1"));
  EXPECT_FALSE(Ask(PACKET_ID_JOBJOBNAME, U32(h + 100), CK7ToolClient::kAnyAnswerSize, 500));

  // Folders: inside the data folder only.
  const QString inside = QDir(m_env.DataDir()).filePath(S("lines/one"));
  Ask(PACKET_ID_JOBSETPATHSPEC, U32(h) + Text(S("/etc")) + Text(S("x.LOG")), 0);
  Ask(PACKET_ID_JOBSETPATHSPEC, U32(h) + Text(m_env.DataDir() + S("/../escape")) + Text(S("x.LOG")), 0);
  EXPECT_EQ(FromText(Ask(PACKET_ID_JOBLOGPATH, U32(h)).value_or(QByteArray())), CPro2LogJobList::DefaultLogFolder());
  Ask(PACKET_ID_JOBSETPATHSPEC, U32(h) + Text(inside) + Text(S("%COM.LOG")), 0);
  EXPECT_EQ(FromText(Ask(PACKET_ID_JOBLOGPATH, U32(h)).value_or(QByteArray())), inside);
  EXPECT_EQ(FromText(Ask(PACKET_ID_JOBPATHSPEC, U32(h)).value_or(QByteArray())), S("%COM.LOG"));

  // A host (this PC's server) and its ports: only COM 1..99 are kept.
  QByteArray host(19, 0);
  PutU32(reinterpret_cast<uint8_t*>(host.data()), h);
  PutU32(reinterpret_cast<uint8_t*>(host.data()) + 8, 0x0100007F);
  PutU16(reinterpret_cast<uint8_t*>(host.data()) + 12, m_switch->Port());
  auto r = Ask(PACKET_ID_JOBADDSVR, host, 19);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at(18), 1);
  EXPECT_EQ(Ask(PACKET_ID_JOBADDSVR, host, 19)->at(18), 0);  // present already
  EXPECT_EQ(Ask(PACKET_ID_JOBGETSIZE, U32(h), 4), U32(1));
  QByteArray ports(25, 0);
  PutU32(reinterpret_cast<uint8_t*>(ports.data()), h);
  ports[8] = char(0x01 | 0x20);  // COM 0 and COM 5
  ports[8 + 12] = char(0x10);    // COM 100
  EXPECT_EQ(Ask(PACKET_ID_JOBSETCOMLOGGED, ports, 25)->at(24), 1);
  r = Ask(PACKET_ID_JOBGETCOMLOGGED, U32(h) + QByteArray(21, 0), 25);
  ASSERT_TRUE(r);
  EXPECT_EQ(uint8_t(r->at(8)), 0x20);
  EXPECT_EQ(r->at(20), 0);
  EXPECT_EQ(r->at(24), 1);

  // PLC settings: an area above 6 or 0 bytes change nothing; valid ones are stored.
  SpsSettings s;
  s.fetchArea = 7;
  QByteArray sps = U32(h) + QByteArray(19, 0);
  auto put = [&](const SpsSettings& v) {
    const auto e = v.Encode();
    std::memcpy(sps.data() + 4, e.data(), e.size());
  };
  put(s);
  Ask(PACKET_ID_JOBSETSPSSETTIG, sps, 23);
  r = Ask(PACKET_ID_JOBGETSPSSETTIG, sps, 23);
  ASSERT_TRUE(r);
  EXPECT_EQ(SpsSettings::Decode(reinterpret_cast<const uint8_t*>(r->constData()) + 4), SpsSettings{});
  s.fetchArea = 1;
  s.address = 0x7F000001;
  s.fetchPort = 1;
  s.byteCount = 16;
  put(s);
  Ask(PACKET_ID_JOBSETSPSSETTIG, sps, 23);
  r = Ask(PACKET_ID_JOBGETSPSSETTIG, sps, 23);
  EXPECT_EQ(SpsSettings::Decode(reinterpret_cast<const uint8_t*>(r->constData()) + 4), s);

  QByteArray flag = U32(h) + QByteArray(1, 1);
  EXPECT_EQ(Ask(PACKET_ID_JOBSETSEPSEAMS, flag, 5)->at(4), 1);
  EXPECT_EQ(Ask(PACKET_ID_JOBGETSEPSEAMS, U32(h))->at(0), 1);

  // The running job took the new host's port at once.
  ASSERT_EQ(m_jobs->GetJob(0)->Handlers().size(), 1u);
  EXPECT_EQ(m_jobs->GetJob(0)->Handlers()[0]->ComNumber(), 5);
  EXPECT_EQ(Ask(PACKET_ID_LOGCFGISLOGGING, {}, 1), QByteArray(1, 1));
  EXPECT_EQ(Ask(PACKET_ID_LOGCFGLOG_OFF, {}, 1), QByteArray(1, 1));
  m_jobs->WaitIdle();
  EXPECT_TRUE(m_jobs->GetJob(0)->Handlers().empty());

  Ask(PACKET_ID_LOGCFGSAVE, {}, 0);
  Ask(PACKET_ID_LOGCFGDONE, {}, 0);
  // The right is free again (the release runs on the server's configuration thread): the
  // other process gets it.
  for (int i = 0; i < 1000; ++i) {
    uint8_t state[kServerStateSize] = {};
    ASSERT_TRUE(m_client->GetServerState(state));
    if (state[2] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto second = other->ServerRequest(PACKET_ID_LOGCFG, {}, 8, 10000);
  EXPECT_TRUE(second);
  EXPECT_EQ(K7App()->GetProfileString(S("P2L00"), S("Pro2JobName")), S("Line 1"));
  EXPECT_EQ(K7App()->GetProfileString(S("Setup"), S("Pro2LogJobs")), S("P2L00"));
  EXPECT_EQ(K7App()->GetProfileString(S("P2L00"), S("Pro2LogHosts")), QStringLiteral("localhost:%1").arg(m_switch->Port()));
  other.reset();
}

namespace {

// Hands out unattached handlers, and none for COM 7: a port that cannot be bound.
class CTestLink : public IPro2LogJobLink {
 public:
  std::shared_ptr<CPro2LogFileHandler> AddLogFileHandler(uint32_t address, uint16_t port, uint32_t com,
                                                         const QString& pathTemplate, bool separateSeams) override {
    if (com == 7) return nullptr;
    auto h = std::make_shared<CPro2LogFileHandler>();
    h->Configure(address, port, com, pathTemplate, separateSeams);
    return h;
  }
  void RemoveLogFileHandler(const std::shared_ptr<CPro2LogFileHandler>& h) override { h->Close(); }
};

void SelectPorts(CPro2LogJob* j, std::initializer_list<uint32_t> coms) {
  ComPortSet set{};
  for (uint32_t c : coms) set[c / 8] |= uint8_t(1u << (c % 8));
  ASSERT_TRUE(j->SetHostSelectedPorts(0, set));
}

}  // namespace

// A job that cannot bind one of its ports does not switch logging off for the others; a job
// changed while running binds and unbinds exactly the ports that changed.
TEST(LogJobSettings, OneFailedJobLeavesTheOthersLogging) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  k7test::ScopedK7Env env;
  CPro2LogJobList list(std::make_shared<CTestLink>());
  list.Load();
  CPro2LogJob* good = list.NewJob();
  CPro2LogJob* bad = list.NewJob();
  ASSERT_TRUE(good && bad);
  ASSERT_TRUE(good->AddHost(0x0100007F, 5551));
  ASSERT_TRUE(bad->AddHost(0x0100007F, 5551));
  SelectPorts(good, {1, 2});
  SelectPorts(bad, {7});
  ASSERT_TRUE(list.StartLoggingAsync());
  list.WaitIdle();
  EXPECT_TRUE(list.IsLoggingOn());
  EXPECT_TRUE(good->Running());
  EXPECT_FALSE(bad->Running());
  EXPECT_EQ(good->Handlers().size(), 2u);
  SelectPorts(good, {2, 3, 0});
  std::vector<int> coms;
  for (const auto& h : good->Handlers()) coms.push_back(h->ComNumber());
  EXPECT_EQ(coms, (std::vector<int>{2, 3}));
  EXPECT_FALSE(good->SetHostSelectedPorts(0, ComPortSet{0x80}));  // COM 7 cannot be bound: kept as it was
  EXPECT_EQ(good->Handlers().size(), 2u);
  ASSERT_TRUE(list.StopLoggingAsync());
  list.WaitIdle();
  EXPECT_FALSE(list.IsLoggingOn());
  EXPECT_TRUE(good->Handlers().empty());
}

// The PLC test of a job: FETCH, then WRITE of the same bytes; after a failed FETCH no WRITE.
TEST(LogJobSettings, TestSpsWritesBackOnlyWhatItFetched) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  k7test::ScopedK7Env env;
  for (const char* mode : {"normal", "refused"}) {
    SCOPED_TRACE(mode);
    logtest::CFakePlc plc;
    ASSERT_TRUE(plc.Start(S(mode), S("T#")));
    CPro2LogJobList list;
    CPro2LogJob* j = list.NewJob();
    ASSERT_TRUE(j);
    SpsSettings s;
    s.fetchPartNumber = 1;
    s.address = 0x7F000001;
    s.fetchPort = plc.FetchPort();
    s.writePort = plc.WritePort();
    s.fetchArea = s.writeArea = 1;
    s.byteCount = 4;
    j->SetSps(s);
    uint8_t buffer[2048];
    std::memset(buffer, 0xFF, sizeof buffer);
    uint32_t fetchMs = 0, writeMs = 0;
    uint64_t fetchStatus = 1, writeStatus = 1;
    const int32_t r = j->TestSps(buffer, &fetchMs, &writeMs, &fetchStatus, &writeStatus);
    const auto journal = plc.Journal();
    if (std::string(mode) == "normal") {
      EXPECT_EQ(r, 4);
      EXPECT_EQ(fetchStatus, 0u);
      EXPECT_EQ(writeStatus, 0u);
      ASSERT_EQ(journal.size(), 2u);
      EXPECT_EQ(journal[1][S("data")].toString(), S("54310000"));  // "T1" as fetched
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(uint32_t(fetchStatus), uint32_t(CFetchWriteClient::kConnectFailed));
      EXPECT_EQ(writeStatus, fetchStatus);
      EXPECT_TRUE(journal.empty());
    }
    EXPECT_EQ(list.SharedClientCount(), 0u);
  }
}

// A log folder in the settings file outside the data folder (written there by hand, or by
// anyone who could write the file) is not used: the job logs into the default folder.
TEST(LogJobSettings, AFolderOutsideTheDataFolderFromTheSettingsIsNotUsed) {
  k7test::ScopedK7Env env;
  CK7ToolApp& a = *K7App();
  a.WriteProfileString(S("Setup"), S("Pro2LogJobs"), S("P2L00"));
  a.WriteProfileString(S("P2L00"), S("Pro2LogFilePath"), S("/etc"));
  CPro2LogJobList list;
  list.Load();
  ASSERT_EQ(list.JobCount(), 1);
  EXPECT_EQ(list.GetJob(0)->Folder(), CPro2LogJobList::DefaultLogFolder());
}
