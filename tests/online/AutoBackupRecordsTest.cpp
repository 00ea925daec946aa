// The automatic backup's records and its section: servers selected and added by hand survive an
// empty field, the address field is the little-endian number of the network-order bytes, the
// server stores a change only for a peer with the right and only with a folder of its own, and
// Python's configparser reads the section it wrote. The shared server-list helpers order and
// thin out lists the same way for both dialogs.
#include "core/CK7ToolApp.h"
#include "online/AutoBackup.h"
#include "online/AutoBackupThread.h"
#include "server/ServerList.h"
#include "support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

// Builds server entries in memory, turns them into separator-delimited text and back, and passes
// encoded settings straight to the request handler, with no socket in between. The entries hold
// their address as inet_addr gives it, in network byte order, so expected addresses are built with
// the same call. The storing test works on two process-wide objects, the application's profile
// path and the global backup state: the path must point into the temporary environment before the
// first request and is cleared after the last read. The list tests at the end need neither.
ServerInfo Server(const char* name, const char* address, uint16_t port, const char* version = "5.0",
                  const char* holder = "") {
  ServerInfo s;
  s.block.version = version;
  s.block.computerName = name;
  s.block.holderName = holder;
  s.address = ::inet_addr(address);
  s.port = port;
  return s;
}

TEST(AutoBackupRecords, AddedServersKeepEmptyFieldsAndTheirOrder) {
  EXPECT_EQ(AddressFieldValue(::inet_addr("192.168.1.5")), 83994816u);
  const std::vector<ServerInfo> added = {Server("PC1", "192.168.1.5", 5551, "5.0", ""),
                                         Server("", "10.0.0.7", 6000, "", "tech"),
                                         Server("PC;3|x", "10.0.0.8", 5551)};
  const QString text = FormatAddedServers(added);
  EXPECT_TRUE(text.startsWith(QStringLiteral("5.0;PC1;;83994816;5551|"))) << text.toStdString();
  const std::vector<ServerInfo> back = ParseAddedServers(text);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].address, added[i].address) << i;
    EXPECT_EQ(back[i].port, added[i].port) << i;
    EXPECT_EQ(back[i].block.reserved, 1u) << "marked added by hand";
  }
  EXPECT_EQ(back[1].block.holderName, "tech");
  EXPECT_EQ(back[2].block.computerName, "PC_3_x");
  // A broken record drops itself only.
  const auto some = ParseAddedServers(QStringLiteral("a;b|5.0;X;;16777343;5551|junk;1;2;x;5|5.0;Y;;33554442;1|"));
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].block.computerName, "X");
  EXPECT_EQ(some[1].block.computerName, "Y");
}

TEST(AutoBackupRecords, SelectedServersKeepEmptyFields) {
  // The leading semicolon is an empty name and must not shift the address into its place.
  // Addresses stay text here, so a host name such as localhost is accepted; the one-field record
  // is dropped.
  const auto s = ParseSelectedServers(QStringLiteral(";127.0.0.2;6000|short|PC;localhost;5551|"));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, "");
  EXPECT_EQ(s[0].address, "127.0.0.2");
  EXPECT_EQ(s[0].port, "6000");
  EXPECT_EQ(s[1].address, "localhost");
  EXPECT_EQ(FormatSelectedServers({{"a;b", "1.2.3.4", "5551"}, {"", "localhost", "1"}}),
            QStringLiteral("a_b;1.2.3.4;5551|;localhost;1|"));
}

// The server's side of the settings requests, read back by Python's configparser.
TEST(AutoBackupRecords, ServerStoresTheSectionForARightfulPeer) {
  K7_REQUIRE_TOOL("python3");
  k7test::ScopedK7Env env;
  const QString ini = env.DataDir() + "/SYSTEM.ini";
  K7App()->SetProfilePath(ini);
  AutoBackupValues v;
  v[QStringLiteral("AutoBackupEnabled")] = "1";
  v[QStringLiteral("AutoBackupDateD")] = "7";
  v[QStringLiteral("AutoBackupDateM")] = "3";
  v[QStringLiteral("AutoBackupDateY")] = "2024";
  v[QStringLiteral("AutoBackupTimeH")] = "14";
  v[QStringLiteral("AutoBackupTimeM")] = "5";
  v[QStringLiteral("AutoBackupFrequenz")] = "60";
  v[QStringLiteral("AutoBackupPeriod")] = "0";
  v[QStringLiteral("AutoBackupPath")] = env.DataDir() + "/backups";
  v[QStringLiteral("AutoBackupFileSpec")] = QString::fromLatin1(kDefaultBackupFileSpec);
  v[QStringLiteral("AutoBackupIPs")] = "PC1;192.168.1.5;5551|";
  v[QStringLiteral("AutoBackupAddIPs")] = FormatAddedServers({Server("PC1", "192.168.1.5", 5551)});
  v[QStringLiteral("AutoBackupLastDateY")] = "1999";  // not the dialog's to write
  const QByteArray payload = EncodeAutoBackupValues(v);

  // The answer is four bytes with the low byte first, so the first byte is enough for these small
  // codes. 99 marks an answer of any other size.
  auto result = [](const QByteArray& a) { return a.size() == 4 ? uint32_t(uint8_t(a[0])) : 99u; };
  EXPECT_EQ(result(HandleAutoBackupRequest(PACKET_ID_AUTOBACKUP_SET, payload, false)), kAutoBackupRefused);
  EXPECT_FALSE(QFile::exists(ini));
  AutoBackupValues outside = v;
  // One value differs from the payload accepted further down, so the folder alone causes the
  // refusal, even though this peer has the right.
  outside[QStringLiteral("AutoBackupPath")] = "/etc";
  EXPECT_EQ(result(HandleAutoBackupRequest(PACKET_ID_AUTOBACKUP_SET, EncodeAutoBackupValues(outside), true)),
            kAutoBackupInvalid);
  AutoBackupValues badNumber = v;
  // The period is a unit code, and 0 to 3 are the ones that have an interval; 9 names no unit.
  badNumber[QStringLiteral("AutoBackupPeriod")] = "9";
  EXPECT_EQ(result(HandleAutoBackupRequest(PACKET_ID_AUTOBACKUP_SET, EncodeAutoBackupValues(badNumber), true)),
            kAutoBackupInvalid);
  // The file has not been created yet, so its absence shows that neither the refused request nor
  // the two invalid ones wrote anything.
  EXPECT_FALSE(QFile::exists(ini));

  // Both flags start as the opposite of what a successful store must leave. The reload request
  // makes the scheduler read the section again, and the invalid last run makes it count from the
  // start time.
  GlobalAutoBackupState().reloadRequest = false;
  GlobalAutoBackupState().lastRunValid = true;
  EXPECT_EQ(result(HandleAutoBackupRequest(PACKET_ID_AUTOBACKUP_SET, payload, true)), kAutoBackupStored);
  EXPECT_TRUE(GlobalAutoBackupState().reloadRequest);
  EXPECT_FALSE(GlobalAutoBackupState().lastRunValid);
  // Written after the store, into the same section, so the check below also shows that both
  // writers' keys stand side by side.
  SaveAutoBackupLastRun(QDateTime(QDate(2024, 3, 8), QTime(1, 2, 3), QTimeZone::utc()));

  // Without optionxform the parser would lower-case the keys and the comparisons below would miss
  // them; without interpolation=None a percent sign in a value would be taken as a reference.
  const char* script =
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.optionxform = str\n"
      "c.read(sys.argv[1], encoding='utf-8')\n"
      "s = c['AutoBackup']\n"
      "for k in sorted(s): print('%s=%s' % (k, s[k]))\n";
  QByteArray out, err;
  ASSERT_EQ(k7test::RunTool("python3", {"-c", script, ini}, &out, &err), 0) << err.constData();
  const QString text = QString::fromUtf8(out);
  for (const char* line : {"AutoBackupEnabled=1", "AutoBackupFrequenz=60", "AutoBackupPeriod=0", "AutoBackupTimeM=5",
                           "AutoBackupIPs=PC1;192.168.1.5;5551|", "AutoBackupAddIPs=5.0;PC1;;83994816;5551|",
                           "AutoBackupLastDateY=2024", "AutoBackupLastDateD=8", "AutoBackupLastTimeH=1",
                           "AutoBackupLastTimeM=2"})
    EXPECT_TRUE(text.contains(QLatin1String(line))) << line << "\n" << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("AutoBackupFileSpec=") + QString::fromLatin1(kDefaultBackupFileSpec)))
      << text.toStdString();

  // What the dialog reads back: the section and the server's folder.
  const AutoBackupValues got = DecodeAutoBackupValues(HandleAutoBackupRequest(PACKET_ID_AUTOBACKUP_GET, {}, false));
  EXPECT_EQ(got.at(QStringLiteral("AutoBackupPath")), env.DataDir() + "/backups");
  EXPECT_EQ(got.at(QStringLiteral("ServerFolder")), env.DataDir());
  // Reads through the profile path, so it has to come before the path is cleared.
  const AutoBackupSettings s = LoadAutoBackupSettings();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.frequency, 60);
  EXPECT_EQ(s.lastRun.year, 2024);
  K7App()->SetProfilePath(QString());
}

// Names compare as unsigned bytes; equal names by address, including addresses whose
// difference does not fit a signed 32-bit number.
TEST(ServerListHelpers, OrderIsStrictAndDuplicatesGo) {
  std::vector<ServerInfo> list = {Server("b", "200.0.0.1", 5551), Server("b", "10.0.0.1", 5551),
                                  Server("b", "10.0.0.1", 5552), Server("\xe4", "1.1.1.1", 1),
                                  Server("a", "250.0.0.1", 1),   Server("b", "127.0.0.1", 5551)};
  // std::sort has undefined behaviour unless the comparison is a strict ordering, so all triples
  // are tried: no entry precedes itself, no pair precedes both ways, and precedence carries over.
  for (const ServerInfo& x : list) {
    EXPECT_FALSE(CompareServerInfo(x, x));
    for (const ServerInfo& y : list) {
      if (CompareServerInfo(x, y)) {
        EXPECT_FALSE(CompareServerInfo(y, x));
      }
      for (const ServerInfo& z : list) {
        if (CompareServerInfo(x, y) && CompareServerInfo(y, z)) {
          EXPECT_TRUE(CompareServerInfo(x, z));
        }
      }
    }
  }
  std::sort(list.begin(), list.end(), CompareServerInfo);
  EXPECT_EQ(list.front().block.computerName, "a");
  // As a signed char 0xE4 is negative and would sort before "a"; as an unsigned byte it is 228 and
  // comes last.
  EXPECT_EQ(list.back().block.computerName, "\xe4");
  EXPECT_EQ(list[1].address, ::inet_addr("10.0.0.1"));
  EXPECT_EQ(list[4].address, ::inet_addr("200.0.0.1"));

  // Same address and port under different names: the name does not make two servers distinct.
  std::vector<ServerInfo> found = {Server("x", "10.0.0.1", 5551), Server("y", "10.0.0.1", 5551)};
  RemoveDuplicates(found);
  ASSERT_EQ(found.size(), 1u);
  std::vector<ServerInfo> added = {Server("z", "10.0.0.1", 5551), Server("z", "10.0.0.2", 5551)};
  RemoveDuplicates(found, added);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].address, ::inet_addr("10.0.0.2"));
  // 127.0.0.1 is this PC's server.
  ServerInfo self = Server("me", "127.0.0.1", 5551);
  ServerInfo marker = self;
  marker.address = kThisPcAddress;
  EXPECT_TRUE(SameServer(self, marker));
}

}  // namespace
