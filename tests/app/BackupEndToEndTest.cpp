// "/BACKUP" end to end: a simulated controller (the k7sim program) on one end of a socat pty
// pair, "K7Tool /SERVICE" with that pty mapped as COM5, and "K7Tool /BACKUP" reaching it
// through the server's TCP port on loopback. The archive is opened by Python's zipfile and
// must hold the controller's memory block for block.
#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/DeviceImage.h"
#include "k7sim/CK7SimDevice.h"
#include "k7sim/CPtyPair.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString Program() { return k7test::BuiltProgram("src/app/K7Tool"); }
QString SimProgram() { return k7test::BuiltProgram("tools/k7sim/k7sim"); }

// The archive's one entry, extracted by Python; "" when that failed.
QByteArray ExtractWithPython(const QString& zip, QString* entryName) {
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "names = z.namelist()\n"
      "assert len(names) == 1, names\n"
      "data = z.read(names[0], pwd=bytes.fromhex(sys.argv[2]))\n"
      "open(sys.argv[3], 'wb').write(data)\n"
      "print(names[0])\n";
  const QString out = zip + ".entry";
  QByteArray stdOut, stdErr;
  const int rc = k7test::RunTool("python3", {"-c", script, zip, BackupArchivePassword().toHex(), out},
                                 &stdOut, &stdErr, 60000);
  if (rc != 0) {
    ADD_FAILURE() << stdErr.constData();
    return {};
  }
  *entryName = QString::fromLatin1(stdOut.trimmed());
  QFile f(out);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What a backup of the simulator's memory holds: program 0 (groups 0 to the highest group),
// the header and every part its header marks used, then the status block.
QByteArray ExpectedOneProgramEntry(const k7sim::CK7SimDevice& dev) {
  QByteArray image(qsizetype(kBackupEntry0Size), 0);
  const k7sim::Block status = dev.StatusForRead();
  const int groups = std::min<int>(status[k7sim::kStatusHighestGroup], 3) + 1;
  for (int g = 0; g < groups; ++g) {
    const k7sim::Block* header = dev.Find(g, 32);
    for (int p = 0; p < 32; ++p) {
      if (p > 0 && !((*header)[96 + p] & 0x80)) continue;
      const k7sim::Block* b = dev.Find(g, 32 + p);
      std::copy(b->begin(), b->end(), image.begin() + qsizetype(DeviceImage::BlockOffset(0, g, p)));
    }
  }
  std::copy(status.begin(), status.end(), image.begin() + qsizetype(DeviceImage::kProgramSize));
  return image;
}

class BackupEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (k7test::FindTool("python3").isEmpty()) GTEST_SKIP() << "python3 not installed";
    QString why;
    if (!m_pair.Start(&why)) GTEST_SKIP() << why.toStdString();
    m_port = k7test::FreeTcpPort();
    ASSERT_GT(m_port, 0);
    QFile ini(m_env.DataDir() + "/SYSTEM.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[Network]\nPort=%1\n[ComPorts]\nCOM5=%2\n").arg(m_port).arg(m_pair.End(1)).toUtf8());
  }
  void TearDown() override {
    if (m_server.state() != QProcess::NotRunning) {
      ::kill(pid_t(m_server.processId()), SIGTERM);
      m_server.waitForFinished(20000);
    }
  }

  bool StartServer() { return k7test::StartK7Server(m_server); }

  int Backup(const QString& file, QByteArray* err) {
    return k7test::RunTool(Program(), {"/BACKUP", QStringLiteral("127.0.0.1:%1.5").arg(m_port), file},
                           nullptr, err, 240000);
  }

  k7test::ScopedK7Env m_env;
  k7sim::CPtyPair m_pair;
  QProcess m_server;
  int m_port = 0;
};

// Kinds 5 and 6 (Rududori2 telegrams): the archive's entry "0" equals the simulator's memory
// (the status block apart from its clock and current bank, which the controller fills in when
// it is read). Kind 7 is left out: a backup asks for any kind, and on a pty (no modem lines)
// the driver's first probe, the legacy handshake, takes the adapter device for a fast K7 AMP;
// on a real adapter port the driver probes kind 7 first.
TEST_F(BackupEndToEnd, ArchiveHoldsTheControllerBlockForBlock) {
  ASSERT_TRUE(StartServer()) << m_server.readAllStandardError().constData();
  const k7sim::CK7SimDevice memory;
  const QByteArray expected = ExpectedOneProgramEntry(memory);
  for (int kind : {5, 6}) {
    SCOPED_TRACE(kind);
    k7sim::CK7SimProcess sim;
    QString why;
    ASSERT_TRUE(sim.Start(SimProgram(), {"--kind", QString::number(kind), "--baud", "-1", "--quiet",
                                         m_pair.End(0)}, &why))
        << why.toStdString();
    const QString file = m_env.Root() + QStringLiteral("/kind%1.K7B").arg(kind);
    QByteArray err;
    ASSERT_EQ(Backup(file, &err), 0) << err.constData();
    EXPECT_FALSE(QFile::exists(file + ".tmp"));
    QString entry;
    QByteArray got = ExtractWithPython(file, &entry);
    EXPECT_EQ(entry, "0");
    ASSERT_EQ(got.size(), expected.size());
    for (int i = 0; i < 32768; i += 256)
      EXPECT_EQ(got.mid(i, 256), expected.mid(i, 256)) << "group " << i / 8192 << " block " << (i % 8192) / 256;
    QByteArray status = got.mid(32768), want = expected.mid(32768);
    for (int i : {184, 185, 186, 187, 188, 189, 190, 191, 192}) status[i] = want[i] = 0;
    EXPECT_EQ(status, want);
    sim.Stop();
  }
}

// A network interface (kind 4) is no controller to back up: "No K7 found", no file.
TEST_F(BackupEndToEnd, NetworkInterfaceIsRefused) {
  ASSERT_TRUE(StartServer()) << m_server.readAllStandardError().constData();
  k7sim::CK7SimProcess sim;
  QString why;
  ASSERT_TRUE(sim.Start(SimProgram(), {"--kind", "4", "--baud", "-1", "--quiet", m_pair.End(0)}, &why))
      << why.toStdString();
  const QString file = m_env.Root() + "/net.K7B";
  QByteArray err;
  EXPECT_NE(Backup(file, &err), 0);
  EXPECT_TRUE(err.contains("No K7 found at given address")) << err.constData();
  EXPECT_FALSE(QFile::exists(file));
}

}  // namespace
