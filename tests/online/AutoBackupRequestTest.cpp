// The settings requests through a real server switch on the local socket: anyone on the socket
// reads the section, a change is stored only for an account with "Change log settings", and a
// peer without it leaves the file as it was.
#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "online/AutoBackupThread.h"
#include "server/K7ToolClient.h"
#include "support/ServerInProcess.h"
#include "support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

TEST(AutoBackupRequests, ChangeNeedsTheLogSettingsRight) {
  k7test::ScopedK7Env env;
  const QString ini = env.DataDir() + "/SYSTEM.ini";
  K7App()->SetProfilePath(ini);
  k7test::ServerInProcess server(0x0100007F);
  ASSERT_TRUE(server.net->IsListening());
  server.net->SetAutoBackupRequests(HandleAutoBackupRequest);
  bool mayChange = false;
  server.net->SetAccessCheck([&](long, unsigned right) { return right != 0x08 || mayChange; });
  auto client = CreateGlobalClient();
  ASSERT_TRUE(client);

  AutoBackupValues v;
  v[QStringLiteral("AutoBackupEnabled")] = "1";
  v[QStringLiteral("AutoBackupPath")] = env.DataDir() + "/backups";
  auto set = [&] {
    const auto a = client->ServerRequest(PACKET_ID_AUTOBACKUP_SET, EncodeAutoBackupValues(v), 4, 10000);
    return a ? GetU32(reinterpret_cast<const uint8_t*>(a->constData())) : 99u;
  };
  EXPECT_EQ(set(), kAutoBackupRefused);
  EXPECT_EQ(K7App()->GetProfileInt("AutoBackup", "AutoBackupEnabled", -1), -1);
  // An account with the right (a new connection: the switch keeps its answer per connection).
  mayChange = true;
  client.reset();
  DestroyGlobalClient();
  client = CreateGlobalClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(set(), kAutoBackupStored);
  EXPECT_EQ(K7App()->GetProfileInt("AutoBackup", "AutoBackupEnabled", -1), 1);

  const auto got = client->ServerRequest(PACKET_ID_AUTOBACKUP_GET, {}, CK7ToolClient::kAnyAnswerSize, 10000);
  ASSERT_TRUE(got);
  const AutoBackupValues back = DecodeAutoBackupValues(*got);
  EXPECT_EQ(back.at(QStringLiteral("AutoBackupPath")), env.DataDir() + "/backups");
  DestroyGlobalClient();
  K7App()->SetProfilePath(QString());
}

}  // namespace
