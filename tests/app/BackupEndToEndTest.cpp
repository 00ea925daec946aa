// "/BACKUP" end to end: a simulated controller (the k7sim program) on one end of a socat pty
// pair, "K7Tool /SERVICE" with that pty mapped as COM5, and "K7Tool /BACKUP" reaching it
// through the server's TCP port on loopback. The archive is opened by Python's zipfile and
// must hold the controller's memory block for block.
#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/DeviceImage.h"
#include "support/SimBackupEntry.h"
#include "k7sim/CK7SimDevice.h"
#include "k7sim/CK7Simulator.h"
#include "BackupRig.h"

#include <QFile>

namespace {

using k7test::SimProgram;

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


// Names of the 256-byte blocks in which got and want differ ("E3 G1 P07", "status"), leaving
// out what the controller fills in when its status block is read (clock, current bank).
QStringList DifferingBlocks(const QByteArray& got, const QByteArray& want) {
  QStringList differ;
  const qsizetype statusAt = want.size() == qsizetype(DeviceImage::kSize) ? qsizetype(DeviceImage::kStatusOffset)
                                                                          : qsizetype(DeviceImage::kProgramSize);
  for (qsizetype at = 0; at < want.size(); at += 256) {
    QByteArray a = got.mid(at, 256), b = want.mid(at, 256);
    if (at == statusAt) {
      for (int i : {184, 185, 186, 187, 188, 189, 190, 191, 192}) a[i] = b[i] = 0;
      if (a != b) differ << QStringLiteral("status");
    } else if (a != b) {
      differ << (at < statusAt ? QStringLiteral("E%1 G%2 P%3").arg(at / 32768).arg(at % 32768 / 8192).arg(at % 8192 / 256)
                               : QStringLiteral("bank-8 header at %1").arg(at));
    }
  }
  return differ;
}

class BackupEndToEnd : public k7test::BackupRig {};

// Each row: a controller of one kind on the pty, backed up to an archive that Python's
// zipfile opens with the backup password. The entry ("0" for one program, "1" with the whole
// image for 16) must equal the simulator's memory block for block (the status block apart
// from its clock and current bank, which the controller fills in when it is read). Kind 7 is
// the device behind the USB-serial adapter: COM5 is named an adapter port in the settings, so
// detection starts with the adapter's own probe (on a plain port the legacy probe would come
// first and take it for a fast K7 AMP). The 16-program controller's groups lie in banks
// 64 + 4 * program + group, which kind 7 selects by writing the status block and
// Rududori2 names in each request.
TEST_F(BackupEndToEnd, ArchiveHoldsTheControllerBlockForBlock) {
  ASSERT_TRUE(StartServer()) << m_server.readAllStandardError().constData();
  const struct {
    int kind;
    int programs;
  } rows[] = {{5, 1}, {6, 1}, {7, 1}, {7, 16}, {5, 16}};
  for (const auto& row : rows) {
    SCOPED_TRACE(QStringLiteral("kind %1, %2 program(s)").arg(row.kind).arg(row.programs).toStdString());
    k7sim::CK7SimConfig config;
    config.kind = row.kind;
    config.programs = row.programs;
    k7sim::CK7Simulator memory(config);  // never started: the memory the program starts with
    const QByteArray expected = k7test::ExpectedBackupEntry(memory.Device());
    k7sim::CK7SimProcess sim;
    QString why;
    ASSERT_TRUE(sim.Start(SimProgram(), {"--kind", QString::number(row.kind), "--programs", QString::number(row.programs),
                                         "--baud", "-1", "--quiet", m_pair.End(0)}, &why))
        << why.toStdString();
    const QString file = m_env.Root() + QStringLiteral("/kind%1-%2.K7B").arg(row.kind).arg(row.programs);
    QByteArray err;
    ASSERT_EQ(Backup(file, &err), 0) << err.constData();
    EXPECT_FALSE(QFile::exists(file + ".tmp"));
    QString entry;
    const QByteArray got = ExtractWithPython(file, &entry);
    EXPECT_EQ(entry, row.programs == 16 ? "1" : "0");
    ASSERT_EQ(got.size(), expected.size());
    const QStringList differ = DifferingBlocks(got, expected);
    EXPECT_TRUE(differ.isEmpty()) << differ.size() << " blocks differ: " << differ.mid(0, 10).join(", ").toStdString();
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
