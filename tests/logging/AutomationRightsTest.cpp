// The automation objects act for their D-Bus caller, whose uid the server checks: a caller
// without "Connect to/Disconnect from Server" cannot make the server reach another PC through
// K7LiveLog (SvrInfo, Start, IsLogable), even for a host in the server list (which a spoofed
// info datagram can put there); this PC's own server stays open to it.
#include "support/ServerInProcess.h"
#include "support/TestSupport.h"

#include "core/CProgramSecurity.h"
#include "logging/K7AutoObjects.h"
#include "server/K7ToolClient.h"
#include "server/NetSockets.h"

#include <QDBusObjectPath>

#include <pwd.h>

#include <atomic>
#include <thread>

namespace {

class CContext : public IAutoContext {
 public:
  explicit CContext(uid_t uid) : m_uid(uid) {}
  QDBusObjectPath Adopt(std::unique_ptr<CAutoObject> o) override {
    adopted.push_back(std::move(o));
    return QDBusObjectPath(QStringLiteral("/x/%1").arg(adopted.size()));
  }
  uid_t CallerUid() const override { return m_uid; }
  std::vector<std::unique_ptr<CAutoObject>> adopted;

 private:
  uid_t m_uid;
};

}  // namespace

TEST(AutomationRights, ReachingAnotherPcNeedsTheConnectRight) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account \"nobody\"";
  if (::geteuid() == nobody->pw_uid) GTEST_SKIP() << "the test runs as \"nobody\"";
  k7test::ScopedK7Env env;
  {
    CProgramSecurity s;
    s.SetEntries({{CAccessEntry::kEveryone, QString(), ACCESS_LOGGING_ONOFF}});
    ASSERT_TRUE(s.Save());
  }
  ASSERT_TRUE(K7Security().LoadDescriptor());
  k7test::ServerInProcess server(WireAddressFromText("127.0.0.1"));
  ASSERT_TRUE(CreateGlobalClient());

  // A host in the server list, put there again and again as spoofed answers would.
  const uint32_t far = WireAddressFromText("127.0.0.9");
  std::atomic<bool> stop{false};
  std::thread spoof([&] {
    while (!stop) {
      server.net->UpdateServerList(far, 5551, ServerInfoBlock{"5.0.0", "FAR", "", 0});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  AutoHr hr = AutoHr::kOk;
  auto live = CreateAutoObject(QStringLiteral("K7LiveLog"), &hr);
  ASSERT_TRUE(live);
  CContext member(nobody->pw_uid);
  EXPECT_EQ(live->Call(QStringLiteral("SvrInfo"), {QStringLiteral("127.0.0.9"), 5551}, member).hr, AutoHr::kAccessDenied);
  EXPECT_EQ(live->Call(QStringLiteral("Start"), {QStringLiteral("127.0.0.9"), 5551, 3}, member).hr, AutoHr::kAccessDenied);
  const AutoReply logable = live->Call(QStringLiteral("IsLogable"), {QStringLiteral("127.0.0.9"), 5551, 3}, member);
  ASSERT_EQ(logable.hr, AutoHr::kOk);
  EXPECT_EQ(logable.out.value(0).toInt(), 0);
  // This PC's own server is no other PC.
  const AutoReply own = live->Call(QStringLiteral("SvrInfo"), {QStringLiteral("127.0.0.1"), 5551}, member);
  EXPECT_EQ(own.hr, AutoHr::kOk);
  stop = true;
  spoof.join();
  live.reset();
  DestroyGlobalClient();
  ASSERT_TRUE(QFile::remove(CProgramSecurity::DefaultFilePath()));
  K7Security().LoadDescriptor();
}
