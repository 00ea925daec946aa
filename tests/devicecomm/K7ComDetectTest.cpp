// Detection: each kind of device is found with the kind it speaks, the port is left with
// that kind's line settings, and InitCom always leaves result 0.
#include "support/PtyPairStart.h"
#include "K7ComRig.h"
#include "support/TestSupport.h"

#include <QRegularExpression>

namespace {

QStringList SttyWords(const QString& path) {
  QByteArray out;
  k7test::RunTool(QStringLiteral("stty"), {QStringLiteral("-a"), QStringLiteral("-F"), path}, &out);
  return QString::fromLatin1(out).split(QRegularExpression(QStringLiteral("[\\s;]+")));
}

}  // namespace

TEST(K7ComDetect, EachKindIsFoundWithItsLineSettings) {
  struct Row {
    const char* name;
    int simKind;
    bool loggingCapable;
    int requested;
    int expected;
    int deviceType;
    int baud;
  };
  const Row rows[] = {
      {"fast AMP", 1, false, 2, 1, 54, 38400},
      {"slow AMP refusing bank 8", 2, false, 2, 2, 54, 38400},
      {"Booster asked for", 3, false, 3, 3, 0, 38400},
      {"AMP asked for as a Booster", 1, false, 3, 1, 54, 38400},
      {"Booster found by the AMP probe", 3, false, 2, 3, 0, 38400},
      {"network interface", 4, false, 4, 4, 65, 115200},
      {"Rududori2 without live logging", 5, false, 5, 5, 54, 9600},
      {"Rududori2 with live logging", 6, true, 0, 6, 54, 9600},
      {"adapter device", 7, false, 7, 7, 66, 38400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CK7ComRig rig;
    k7sim::CK7SimConfig config;
    config.loggingCapable = r.loggingCapable;
    K7_START_RIG(rig, r.simKind, config);
    EXPECT_EQ(rig.com->InitCom(r.requested), r.expected);
    EXPECT_EQ(rig.com->Kind(), r.expected);
    EXPECT_EQ(rig.com->Result(), 0);
    if (r.deviceType) {
      EXPECT_EQ(rig.com->DeviceType(), r.deviceType);
    }
    if (r.simKind < 4 || !k7test::FindTool(QStringLiteral("stty")).size()) continue;
    const QStringList words = SttyWords(rig.Path());
    EXPECT_TRUE(words.contains(QString::number(r.baud))) << words.join(' ').toStdString();
    for (const char* flag : {"cs8", "cstopb", "-parenb", "-icanon", "-echo", "-isig", "-opost"})
      EXPECT_TRUE(words.contains(QLatin1String(flag))) << flag;
    EXPECT_TRUE(words.contains(r.simKind >= 5 ? QStringLiteral("crtscts") : QStringLiteral("-crtscts")));
  }
}

// Rududori2 logon: wake-up, log-off, firmware version, status block, capability; the clock
// offset is PC time minus the controller clock.
TEST(K7ComDetect, Rududori2LogonLearnsFirmwareAndClock) {
  CK7ComRig rig;
  K7_START_RIG(rig, 6);
  ASSERT_EQ(rig.com->InitCom(5), 6);
  EXPECT_EQ(rig.com->FirmwareVersion(), 624);
  EXPECT_NEAR(double(rig.com->ClockOffset()), 11644473600.0 + 3600.0, 2.0);
  EXPECT_EQ(rig.com->Image().StatusByte(StatusField::kFirmwareCode), 124);
  QStringList asked;
  for (const auto& r : rig.sim->Received()) asked << r.what;
  EXPECT_EQ(asked, (QStringList{"PRU2", "PRL2LOG", "PRI2 1", "PRE2 bank 0 type 24", "PRI2 2"})) << asked.join(QLatin1Char(',')).toStdString();

  // Capability question unanswered: still logged on, without live logging (kind 5).
  CK7ComRig quiet;
  K7_START_RIG(quiet, 6);
  k7sim::CK7SimFaults f;
  f.ignore = QStringLiteral("PRI2 2");
  quiet.sim->SetFaults(f);
  EXPECT_EQ(quiet.com->InitCom(5), 5);
  EXPECT_EQ(quiet.com->FirmwareVersion(), 624);
}

// Nothing on the line: every kind is probed, none answers, the port is closed again and
// the result is still 0. A port that another program holds fails every probe.
TEST(K7ComDetect, NothingFoundAndPortInUse) {
  CK7ComRig rig;
  K7_START_RIG(rig, 0);
  EXPECT_EQ(rig.com->InitCom(0), 0);
  EXPECT_EQ(rig.com->Result(), 0);
  EXPECT_FALSE(rig.com->IsOpen());

  auto other = k7::OpenSerialLine(rig.Path());
  ASSERT_TRUE(other);
  EXPECT_EQ(rig.com->InitCom(4), 0);
  EXPECT_FALSE(rig.com->IsOpen());
  std::uint8_t block[256];
  EXPECT_FALSE(rig.com->ReadK7Block(MakeBlockAddress(0, 0, 0, 0, 24, 500), 0, block, true));
  EXPECT_EQ(rig.com->Result(), 7);
}

// An adapter port (matched by its driver in sysfs) is probed with kind 7 first, whatever
// kind was asked for.
TEST(K7ComDetect, AdapterPortStartsWithKind7) {
  CK7ComRig rig;
  K7_START_RIG(rig, 7);
  QTemporaryDir sys;
  const QString name = QFileInfo(QFileInfo(rig.Path()).canonicalFilePath()).fileName();
  QDir(sys.path()).mkpath(QStringLiteral("bus/usb/drivers/k7adapter"));
  QDir(sys.path()).mkpath(QStringLiteral("class/tty/") + name + QStringLiteral("/device"));
  QFile::link(sys.path() + QStringLiteral("/bus/usb/drivers/k7adapter"),
              sys.path() + QStringLiteral("/class/tty/") + name + QStringLiteral("/device/driver"));
  CUsbAdapterMatch match;
  match.drivers << QStringLiteral("k7adapter");
  match.sysfsRoot = sys.path();
  K7_COM::SetUsbAdapterMatch(match);
  EXPECT_TRUE(K7_COM::IsUsbAdapterPort(rig.Path()));
  EXPECT_EQ(rig.com->InitCom(3), 7);
  // The same port matched by its USB vendor and product instead of the driver.
  QDir(sys.path()).mkpath(QStringLiteral("devices/usb1/1-1/1-1:1.0/") + name);
  QFile::remove(sys.path() + QStringLiteral("/class/tty/") + name + QStringLiteral("/device/driver"));
  QDir(sys.path() + QStringLiteral("/class/tty/") + name).removeRecursively();
  QDir(sys.path()).mkpath(QStringLiteral("class/tty/") + name);
  QFile::link(sys.path() + QStringLiteral("/devices/usb1/1-1/1-1:1.0"),
              sys.path() + QStringLiteral("/class/tty/") + name + QStringLiteral("/device"));
  for (const auto& [file, text] : {std::pair{"idVendor", "0a1b\n"}, std::pair{"idProduct", "2C3D\n"}}) {
    QFile f(sys.path() + QStringLiteral("/devices/usb1/1-1/") + QLatin1String(file));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  match.drivers.clear();
  match.vidPids << QStringLiteral("0a1b:2c3d");
  K7_COM::SetUsbAdapterMatch(match);
  EXPECT_TRUE(K7_COM::IsUsbAdapterPort(rig.Path()));
  match.vidPids = QStringList{QStringLiteral("0a1b:9999")};
  K7_COM::SetUsbAdapterMatch(match);
  EXPECT_FALSE(K7_COM::IsUsbAdapterPort(rig.Path()));
  K7_COM::SetUsbAdapterMatch({});
  const auto received = rig.sim->Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front().what, QStringLiteral("read type 24"));
  EXPECT_EQ(received.size(), 1u);
}

// Any kind asked for on an adapter port: the adapter's status read comes first. The legacy
// probe would go first otherwise, and its command (network 0, node 0, channel 0, type 24,
// sent at once because the adapter's ready line is up) is byte for byte the adapter's
// status command: the device answers it, is taken for a fast K7 AMP, and the next read,
// which wakes it the AMP's way, gets no answer.
TEST(K7ComDetect, AnyKindOnAdapterPortIsKind7AndReads) {
  CK7ComRig rig;
  K7_START_RIG(rig, 7);
  QTemporaryDir sys;
  const QString name = QFileInfo(QFileInfo(rig.Path()).canonicalFilePath()).fileName();
  QDir(sys.path()).mkpath(QStringLiteral("bus/usb/drivers/k7adapter"));
  QDir(sys.path()).mkpath(QStringLiteral("class/tty/") + name + QStringLiteral("/device"));
  ASSERT_TRUE(QFile::link(sys.path() + QStringLiteral("/bus/usb/drivers/k7adapter"),
                          sys.path() + QStringLiteral("/class/tty/") + name + QStringLiteral("/device/driver")));
  CUsbAdapterMatch match;
  match.drivers << QStringLiteral("k7adapter");
  match.sysfsRoot = sys.path();
  K7_COM::SetUsbAdapterMatch(match);
  struct Reset {
    ~Reset() { K7_COM::SetUsbAdapterMatch({}); }
  } reset;

  EXPECT_EQ(rig.com->InitCom(0), 7);
  EXPECT_EQ(rig.com->DeviceType(), 66);
  std::uint8_t block[256];
  EXPECT_TRUE(rig.com->ReadK7Block(MakeBlockAddress(0, 0, 0, 0, BlockType::kStatus, 1255), 0, block, true));
  EXPECT_EQ(rig.com->Result(), 0);
  EXPECT_EQ(block[StatusField::kFirmwareCode], 150);
  QStringList asked;
  for (const auto& r : rig.sim->Received()) asked << r.what;
  EXPECT_EQ(asked, (QStringList{"read type 24", "read type 24"})) << asked.join(QLatin1Char(',')).toStdString();
}

// The simulator as a program on the far end of the pty: the interface is detected and its
// log shows the probe (refused write frame) and the information block read.
TEST(K7ComDetect, AgainstTheSimulatorProgram) {
  k7sim::CPtyPair pty;
  K7_START_PTY_PAIR(pty);
  QString why;
  k7sim::CK7SimProcess sim;
  ASSERT_TRUE(sim.Start(QStringLiteral(K7_BINARY_DIR "/tools/k7sim/k7sim"),
                        {QStringLiteral("--kind"), QStringLiteral("4"), pty.End(1)}, &why))
      << why.toStdString();
  K7_COM com(9);
  com.SetDevicePath(pty.End(0));
  ASSERT_EQ(com.InitCom(4), 4);
  std::uint8_t block[256];
  EXPECT_TRUE(com.ReadK7Block(MakeBlockAddress(0, 2, 1, 3, 63, 2000, true), 0, block, true));
  EXPECT_EQ(block[0], static_cast<std::uint8_t>((32 * (4 * 5 + 3 + 63) + 63) * 5));
  EXPECT_TRUE(sim.WaitForLine(QStringLiteral("VORN write 7631"), 5000));
  EXPECT_TRUE(sim.WaitForLine(QStringLiteral("VORN read 7631"), 5000));
  EXPECT_TRUE(sim.WaitForLine(QStringLiteral("VORN read %1").arg(32 * (4 * 5 + 3 + 63) + 63), 5000));
}
