// The address text of "/BACKUP": IPv4Addr[:Port[.ComPort]] with port 5551 and COM1 as
// defaults; anything that would make the backup talk to an unintended place is refused.
#include "server/BackupCommand.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

TEST(BackupAddress, SplitsAndRefuses) {
  const struct {
    const char* text;
    bool ok;
    const char* ip;
    uint16_t port;
    uint32_t com;
  } rows[] = {
      {"10.1.2.3", true, "10.1.2.3", 5551, 1},
      {"10.1.2.3:6000", true, "10.1.2.3", 6000, 1},
      {"10.1.2.3:6000.3", true, "10.1.2.3", 6000, 3},
      {"127.0.0.1:65535.99", true, "127.0.0.1", 65535, 99},
      {"10.1.2", false, "", 0, 0},                 // not a dotted quad
      {"10.1.2.300", false, "", 0, 0},
      {"server.example", false, "", 0, 0},         // names are not resolved
      {":5551", false, "", 0, 0},
      {"10.1.2.3:", false, "", 0, 0},
      {"10.1.2.3:0", false, "", 0, 0},
      {"10.1.2.3:65536", false, "", 0, 0},
      {"10.1.2.3:x", false, "", 0, 0},
      {"10.1.2.3:6000.0", false, "", 0, 0},
      {"10.1.2.3:6000.100", false, "", 0, 0},
      {"10.1.2.3:6000.", false, "", 0, 0},
      {"0.0.0.0", false, "", 0, 0},
      {"255.255.255.255", false, "", 0, 0},
  };
  for (const auto& r : rows) {
    BackupAddress a;
    EXPECT_EQ(ParseBackupAddress(QString::fromLatin1(r.text), &a), r.ok) << r.text;
    if (!r.ok) continue;
    in_addr want{};
    ASSERT_EQ(::inet_pton(AF_INET, r.ip, &want), 1);
    EXPECT_EQ(a.address, want.s_addr) << r.text;
    EXPECT_EQ(a.port, r.port) << r.text;
    EXPECT_EQ(a.com, r.com) << r.text;
  }
  // Refused before any connection is tried: the usage text.
  EXPECT_EQ(BackupCommand(QStringLiteral("10.1.2"), QStringLiteral("out.K7B")), kMsgBackupUsage);
  EXPECT_EQ(BackupCommand(QStringLiteral("10.1.2.3"), QString()), kMsgBackupUsage);
}
