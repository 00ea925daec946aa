// The PLC client against the fake PLC (data/fake_plc.py, written from the frame tables), in a
// network namespace of the test's own: the frames it sends, the answers it accepts, and how
// it gets over PLCs that answer wrongly, in pieces, late, short, not at all or by resetting.
#include "LogTestSupport.h"
#include "support/TestSupport.h"

#include "logging/CFetchWriteClient.h"

#include <QJsonObject>

#include <cerrno>
#include <cstring>

namespace {

SpsSettings Settings(const logtest::CFakePlc& plc, uint16_t count, uint8_t area = 0) {
  SpsSettings s;
  s.fetchPartNumber = 1;
  s.address = 0x7F000001;  // 127.0.0.1, first octet most significant
  s.fetchPort = plc.FetchPort();
  s.writePort = plc.WritePort();
  s.fetchArea = area;
  s.fetchDb = 12;
  s.fetchStart = 0x0102;
  s.writeArea = area;
  s.writeDb = 13;
  s.writeStart = 0x0304;
  s.byteCount = count;
  return s;
}

std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

// A data block counts in words: 3 bytes go out as length 2 and come back as 3 bytes; WRITE
// sends whole words. A byte area counts in bytes. 2048 bytes are all copied.
TEST(FetchWriteClient, FramesOfFetchAndWrite) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  logtest::CFakePlc plc;
  ASSERT_TRUE(plc.Start(QStringLiteral("normal"), QStringLiteral("A#C")));
  const SpsSettings words = Settings(plc, 3);
  CFetchWriteClient client(words);
  uint8_t buf[2048] = {};
  ASSERT_EQ(client.Fetch(buf, 5000, words), 3) << CFetchWriteClient::StatusText(client.GetStatus()).toStdString();
  EXPECT_EQ(Text(buf, 4), std::string("A1C\0", 4));
  EXPECT_EQ(client.GetStatus(), 0u);
  ASSERT_TRUE(client.Write(buf, 5000, words));

  const SpsSettings bytes = Settings(plc, 2048, 1);
  uint8_t big[2048] = {};
  ASSERT_EQ(client.Fetch(big, 5000, bytes), 2048);
  EXPECT_EQ(Text(big, 3), "A2C");  // the second FETCH the PLC answers
  SpsSettings tooMany = bytes;
  tooMany.byteCount = 3000;  // capped at the 2048 bytes of the buffer
  ASSERT_TRUE(client.Write(big, 5000, tooMany));

  const auto j = plc.Journal();
  ASSERT_EQ(j.size(), 4u);
  auto is = [](const QJsonObject& o, const char* key, int v) { return o[QLatin1String(key)].toInt() == v; };
  EXPECT_TRUE(is(j[0], "op", 5) && is(j[0], "org", 1) && is(j[0], "db", 12) && is(j[0], "start", 0x0102) &&
              is(j[0], "length", 2));
  EXPECT_EQ(j[0][QStringLiteral("tail")].toString(), QStringLiteral("ff02"));
  EXPECT_TRUE(is(j[1], "op", 3) && is(j[1], "org", 1) && is(j[1], "db", 13) && is(j[1], "start", 0x0304) &&
              is(j[1], "length", 2));
  EXPECT_EQ(j[1][QStringLiteral("data")].toString(), QStringLiteral("41314300"));  // "A1C" and the pad byte
  EXPECT_TRUE(is(j[2], "org", 2) && is(j[2], "db", 0) && is(j[2], "length", 2048));
  EXPECT_TRUE(is(j[3], "org", 2) && is(j[3], "length", 2048));

  SpsSettings badArea = words;
  badArea.fetchArea = 255;
  EXPECT_EQ(client.Fetch(buf, 5000, badArea), -1);
  EXPECT_EQ(plc.Journal().size(), 4u);  // nothing sent
}

// PLCs that misbehave: each row's first FETCH and what the next one gets.
TEST(FetchWriteClient, MisbehavingPlcs) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  struct Row {
    const char* mode;
    int32_t first;          // result of the first FETCH
    uint32_t firstStatus;
    const char* second;     // part number of the second FETCH ("" when it fails too)
  };
  const Row rows[] = {
      {"error", -1, CFetchWriteClient::kInvalidPacket, ""},
      {"split", 4, CFetchWriteClient::kOk, "PN2"},
      {"short", -1, CFetchWriteClient::kSendFailed, ""},   // no complete answer in time
      {"late", -1, CFetchWriteClient::kSendFailed, "PN2"},  // the late answer is not taken
      {"reset", -1, CFetchWriteClient::kReceiveFailed, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    logtest::CFakePlc plc;
    ASSERT_TRUE(plc.Start(QString::fromLatin1(row.mode)));
    const SpsSettings s = Settings(plc, 4, 1);
    CFetchWriteClient client(s);
    client.SetReconnectInterval(0);
    uint8_t buf[2048] = {};
    EXPECT_EQ(client.Fetch(buf, 700, s), row.first);
    EXPECT_EQ(uint32_t(client.GetStatus()), row.firstStatus)
        << CFetchWriteClient::StatusText(client.GetStatus()).toStdString();
    std::memset(buf, 0, sizeof buf);
    const int32_t second = client.Fetch(buf, 3000, s);
    if (*row.second) {
      EXPECT_EQ(second, 4);
      EXPECT_EQ(Text(buf, 3), row.second);
    } else {
      EXPECT_EQ(second, -1);
    }
  }
}

// Nobody listens: the connect fails with the system's error; a second try within 5000 ms
// fails at once with status 4 and no error.
TEST(FetchWriteClient, RefusedConnectAndTheReconnectRule) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  logtest::CFakePlc plc;
  ASSERT_TRUE(plc.Start(QStringLiteral("refused")));
  const SpsSettings s = Settings(plc, 4, 1);
  CFetchWriteClient client(s);
  uint8_t buf[2048] = {};
  EXPECT_EQ(client.Fetch(buf, 2000, s), -1);
  EXPECT_EQ(client.GetStatus(), uint64_t(CFetchWriteClient::kConnectFailed) | uint64_t(ECONNREFUSED) << 32);
  EXPECT_FALSE(CFetchWriteClient::StatusText(client.GetStatus()).isEmpty());
  EXPECT_EQ(client.Fetch(buf, 2000, s), -1);
  EXPECT_EQ(client.GetStatus(), uint64_t(CFetchWriteClient::kConnectFailed));
  SpsSettings off = s;
  off.fetchPartNumber = 0;
  EXPECT_EQ(client.Fetch(buf, 2000, off), -1);
  EXPECT_EQ(client.GetStatus(), uint64_t(CFetchWriteClient::kDisabled));
}

// Host texts to addresses as they travel (127.0.0.1 is 0x0100007F), with the all-ones value
// for failure; "localhost" resolves even where no name service answers.
TEST(FetchWriteClient, ResolveHostAddress) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  EXPECT_EQ(ResolveHostAddress(QStringLiteral("127.0.0.1")), 0x0100007Fu);
  EXPECT_EQ(ResolveHostAddress(QStringLiteral("10.1.2.3")), 0x0302010Au);
  EXPECT_EQ(ResolveHostAddress(QStringLiteral("localhost")), 0x0100007Fu);
  EXPECT_EQ(ResolveHostAddress(QStringLiteral("255.255.255.255")), 0xFFFFFFFFu);
  EXPECT_EQ(ResolveHostAddress(QStringLiteral("no-such-host.invalid")), 0xFFFFFFFFu);
  EXPECT_EQ(SpsAddressText(0x7F000001), QStringLiteral("127.0.0.1"));
}
