/*
 * These helpers give logging tests controlled surroundings: a rerun of the current test in its own
 * network namespace, hand-built controller telegrams, a fake PLC process and a simulated device
 * cut down to one part. The rerun goes through a child process that finds itself marked by an
 * environment variable. Telegrams are built with their checksum and can wait in a locked queue
 * until the simulator's thread takes them. The fake PLC reports its ports on standard output and
 * leaves its requests in a journal file.
 */
#include "LogTestSupport.h"

#include "support/TestSupport.h"

#include "k7sim/CK7Simulator.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>

#include <algorithm>
#include <cstring>

namespace logtest {

QString Python() {
  return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                               : k7test::FindTool(QStringLiteral("python3"));
}

NetNamespaceRun RunInOwnNetNamespace(std::string* why) {
  // The variable set for the child below stops the recursion: without it each child would start
  // another one.
  if (qgetenv("K7_IN_OWN_NETNS") == "1") return NetNamespaceRun::kInChild;
  const QString unshare = k7test::FindTool(QStringLiteral("unshare"));
  QString ip = k7test::FindTool(QStringLiteral("ip"));
  // /usr/sbin is often not on an ordinary user's PATH, so it is tried separately.
  if (ip.isEmpty() && QFileInfo::exists(QStringLiteral("/usr/sbin/ip"))) ip = QStringLiteral("/usr/sbin/ip");
  if (unshare.isEmpty() || ip.isEmpty()) {
    *why = "unshare or ip (util-linux, iproute2) not installed";
    return NetNamespaceRun::kSkipped;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromLatin1(info->test_suite_name()),
                                                                  QString::fromLatin1(info->name()));
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("K7_IN_OWN_NETNS"), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // With `sh -c`, the first argument after the script becomes $0, here the test binary, and the
  // filter becomes $@. A new namespace starts with loopback down, hence the link command first.
  // The binary's path is resolved in the parent because /proc/self/exe names whichever process
  // reads it.
  const QString script = QStringLiteral("%1 link set lo up && exec \"$0\" \"$@\"").arg(ip);
  child.start(unshare, {QStringLiteral("-n"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                        QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(), filter});
  if (!child.waitForStarted(10000)) {
    ADD_FAILURE() << "unshare did not start";
    return NetNamespaceRun::kParentDone;
  }
  child.waitForFinished(280000);
  const QByteArray out = child.readAll();
  // Checked before the exit code, since a skipped test also exits with 0.
  if (out.contains("[  SKIPPED ]")) {
    *why = out.toStdString();
    return NetNamespaceRun::kSkipped;
  }
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << out.constData();
  // An exit code of 0 alone could also mean that the filter matched no test.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.constData();
  return NetNamespaceRun::kParentDone;
}

QByteArray PushedTelegram(char letter, const uint8_t (&body)[8]) {
  uint8_t t[12] = {};
  t[0] = uint8_t(letter);
  std::memcpy(t + 1, body, 8);
  // The sum covers the letter and the body, and is stored low byte first: 0x0234 becomes 34 02.
  const uint16_t sum = k7sim::CK7Simulator::Sum16(t, 9);
  t[9] = uint8_t(sum), t[10] = uint8_t(sum >> 8), t[11] = ';';
  return QByteArray(reinterpret_cast<const char*>(t), 12);
}

QByteArray SeamEventTelegram(uint8_t partByte, uint8_t programByte, uint8_t event, uint8_t extra, uint32_t clock) {
  const uint8_t b[8] = {partByte, programByte, event, extra, uint8_t(clock), uint8_t(clock >> 8),
                        uint8_t(clock >> 16), uint8_t(clock >> 24)};
  return PushedTelegram('L', b);
}

void CPushQueue::Push(const QByteArray& telegram) {
  std::lock_guard l(m_lock);
  m_items.push_back(telegram);
}

bool CPushQueue::Empty() {
  std::lock_guard l(m_lock);
  return m_items.empty();
}

std::function<QByteArray()> CPushQueue::Source() {
  // The function holds a plain pointer to the queue, so the queue must outlive it. An empty array
  // means nothing is waiting.
  return [this]() -> QByteArray {
    std::lock_guard l(m_lock);
    if (m_items.empty()) return {};
    QByteArray t = m_items.front();
    m_items.pop_front();
    return t;
  };
}

bool CFakePlc::Start(const QString& mode, const QString& pattern) {
  m_process.setProcessChannelMode(QProcess::SeparateChannels);
  m_process.start(Python(), {QStringLiteral(K7_TEST_DATA_DIR "/fake_plc.py"), mode,
                             m_dir.filePath(QStringLiteral("journal")), pattern});
  if (!m_process.waitForStarted(10000)) {
    ADD_FAILURE() << "the fake PLC did not start";
    return false;
  }
  QByteArray line;
  // The ready line may arrive in pieces; the 20 seconds limit each wait, not the whole loop.
  // "READY 5001 5002" would give fetch port 5001 and write port 5002.
  while (!line.contains('\n')) {
    if (!m_process.waitForReadyRead(20000)) {
      ADD_FAILURE() << "the fake PLC did not get ready: " << m_process.readAllStandardError().constData();
      return false;
    }
    line += m_process.readAllStandardOutput();
  }
  const QList<QByteArray> parts = line.trimmed().split(' ');
  if (parts.size() != 3 || parts[0] != "READY") {
    ADD_FAILURE() << "unexpected line from the fake PLC: " << line.constData();
    return false;
  }
  m_fetchPort = uint16_t(parts[1].toUInt());
  m_writePort = uint16_t(parts[2].toUInt());
  return true;
}

CFakePlc::~CFakePlc() {
  if (m_process.state() == QProcess::NotRunning) return;
  m_process.closeWriteChannel();  // the PLC ends when its input closes
  if (!m_process.waitForFinished(10000)) {
    m_process.kill();
    m_process.waitForFinished(5000);
  }
}

std::vector<QJsonObject> CFakePlc::Journal() const {
  std::vector<QJsonObject> out;
  QFile f(m_dir.filePath(QStringLiteral("journal")));
  // No journal file yet reads as no requests.
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (!line.isEmpty()) out.push_back(QJsonDocument::fromJson(line).object());
  return out;
}

// Group 2, part 3 sets byte 99 of block 32 in bank 2 and returns block 35. The part must be 1 to
// 31 to stay within the cleared bytes 97 to 127. The result refers into the device, so the lock
// must be held while it is used.
k7sim::Block& UseOnlyOnePart(k7sim::CK7SimDevice& device, int group, int part) {
  for (int bank = 0; bank < 4; ++bank) {
    k7sim::Block& header = *device.Find(bank, 32);
    std::fill(header.begin() + 97, header.begin() + 128, 0);
  }
  (*device.Find(group, 32))[97 + part - 1] = 0x80;
  k7sim::Block& record = *device.Find(group, 32 + part);
  record[0] = 12;
  record[15] = 0;
  record[123] = 0;
  return record;
}

}  // namespace logtest
