// The automation objects on a private dbus-daemon, driven by a Python D-Bus client.
#include "LogTestSupport.h"
#include "core/K7AppServices.h"
#include "logging/K7AutoObjects.h"
#include "logging/K7Automation.h"
#include "support/TestSupport.h"
#include "views/ViewServices.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <atomic>
#include <map>
#include <thread>

namespace {

using logtest::WaitFor;

// A private bus for one test.
class CPrivateBus {
 public:
  // A false result comes in two kinds: `why` is filled when dbus-daemon is not installed, and
  // stays untouched when the daemon was found but did not come up. SetUp turns the first into a
  // skip and the second into a failure.
  bool Start(std::string* why) {
    const QString daemon = k7test::FindTool(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
      *why = "dbus-daemon (package dbus) not installed";
      return false;
    }
    m_process.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                             QStringLiteral("--address=unix:path=") + m_dir.filePath(QStringLiteral("bus"))});
    if (!m_process.waitForStarted(10000)) return false;
    // The daemon prints its address on standard output (--print-address=1). One readiness signal
    // need not bring a whole line, so the loop waits until a full line can be read.
    while (!m_process.canReadLine())
      if (!m_process.waitForReadyRead(10000)) return false;
    m_address = QString::fromUtf8(m_process.readLine()).trimmed();
    return !m_address.isEmpty();
  }
  // With --nofork the daemon is the direct child, so terminate() reaches it. This body runs before
  // the members are destroyed, so the daemon gets its chance to end while its socket folder still
  // exists.
  ~CPrivateBus() {
    m_process.terminate();
    m_process.waitForFinished(10000);
  }
  const QString& Address() const { return m_address; }

 private:
  // Holds the socket file. Declared before m_process, hence destroyed after it.
  QTemporaryDir m_dir;
  QProcess m_process;
  QString m_address;
};

// FILETIME counts 100 ns steps from 1601, so milliseconds are multiplied by 10000 and the distance
// from 1601 to 1970 is added; 1970-01-01 itself gives 116444736000000000. Times before 1970 work
// too: the negative count wraps as uint64_t and the addition wraps it back.
uint64_t FileTimeOf(const QDateTime& utc) { return uint64_t(utc.toMSecsSinceEpoch()) * 10000u + 116444736000000000ull; }
// Little-endian, like the two helpers below; the array must already reach to at + 1. Put16(h, 68,
// 624) writes 0x70, 0x02.
void Put16(QByteArray& b, int at, uint16_t v) { b[at] = char(v); b[at + 1] = char(v >> 8); }
void Put32(QByteArray& b, int at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i)); }
// Low half first, which together with Put32 gives eight little-endian bytes.
void Put64(QByteArray& b, int at, uint64_t v) { Put32(b, at, uint32_t(v)); Put32(b, at + 4, uint32_t(v >> 32)); }

const QDateTime kHeaderTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
// Noon makes the fraction of the automation date exactly 0.5, which the record checks rely on.
const QDateTime kRecordTime(QDate(2024, 1, 2), QTime(12, 0, 0), Qt::UTC);
constexpr uint16_t kLayout = (1u << 13) | (1u << 12) | (1u << 9) | 10;  // energy, WIG, motor 2; 0.2 s

// Builds a zero-filled header of `size` bytes; `magic` must have at least eight characters. A size
// below 78 gets the magic alone, 2126 gets the part serial number as well. The texts are copied
// without a terminator because the zero fill already supplies it.
QByteArray Header(const char* magic, int size) {
  QByteArray h(size, 0);
  std::memcpy(h.data(), magic, 8);
  // The 64-byte form ends here, so its readers must report defaults: serial number 0, firmware
  // 0.00 and the date of FILETIME 0.
  if (size < 78) return h;
  std::memcpy(h.data() + 8, "5.0.0", 5);
  std::memcpy(h.data() + 16, "K7-LINE-4", 9);
  h[63] = 3;
  Put32(h, 64, 123456);
  // Read back as the text "6.24".
  Put16(h, 68, 624);
  Put64(h, 70, FileTimeOf(kHeaderTime));
  // Ten bytes with only the first and the last set: 0x12, eight zeros, 0xAB. The expected text
  // "120000000000000000AB" shows that zeros in the middle are kept and that the zeros after the
  // last set byte are dropped.
  if (size == 2126) {
    h[78] = char(0x12);
    h[78 + 9] = char(0xAB);
  }
  return h;
}

// The fixed 16 bytes each message starts with: the time in bytes 0 to 7, then type, group, part,
// program and alarm in one byte each. Only type 1, made by Seam, is followed by more data.
QByteArray Record(int type, int group, int part, int program, int alarm = 0) {
  QByteArray r(16, 0);
  Put64(r, 0, FileTimeOf(kRecordTime));
  r[8] = char(type);
  r[9] = char(group);
  r[10] = char(part);
  r[11] = char(program);
  r[12] = char(alarm);
  r[13] = 4;
  r[15] = 3;
  return r;
}

// A seam record with its seam info announcing `announced` samples and the samples given.
QByteArray Seam(uint32_t announced, const std::vector<std::array<uint8_t, 8>>& samples) {
  // Type 1, group 1, part 5, program 2; the expected seam number 36 comes from this group and
  // part.
  QByteArray s = Record(1, 1, 5, 2);
  QByteArray info(272, 0);
  // The announced count is written as given and not taken from `samples`, so a caller can build a
  // seam whose data ends too early. With 2 announced and 2 given the seam takes 16 + 272 + 16 =
  // 304 bytes.
  Put32(info, 0, announced);
  Put16(info, 4, kLayout);
  s += info;
  for (const auto& v : samples) s += QByteArray(reinterpret_cast<const char*>(v.data()), 8);
  return s;
}

// Creates the parent folders too. The assertion leaves only this helper, so a caller carries on
// after a failed open, with the test already marked as failed. The bytes are flushed when `f` goes
// out of scope.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Runs the client to its end and parses what it printed as one JSON object. A failed run or output
// that is not an object yields an empty object, so the caller's own checks fail as well; the
// client's error text is attached to the exit code check.
QJsonObject RunClient(const QString& address, const QStringList& args) {
  QByteArray out, err;
  const int rc = k7test::RunTool(logtest::Python(),
                                 QStringList{QStringLiteral(K7_TEST_DATA_DIR "/automation_client.py"), address} + args,
                                 &out, &err, 120000);
  EXPECT_EQ(rc, 0) << err.toStdString();
  return QJsonDocument::fromJson(out).object();
}

// Asks the bus over a connection of its own, so the answer does not depend on the module's view of
// itself. The bus must be running, since interface() is null on a connection that was not made.
bool NameOwned(const QString& address) {
  const QString name = QStringLiteral("probe-%1").arg(quintptr(&address));
  bool owned = false;
  {
    // The inner scope destroys this handle before disconnectFromBus; Qt keeps a connection open as
    // long as a QDBusConnection object still refers to it.
    QDBusConnection c = QDBusConnection::connectToBus(address, name);
    owned = c.interface()->isServiceRegistered(QLatin1String(CK7ToolModule::kServiceName)).value();
  }
  QDBusConnection::disconnectFromBus(name);
  return owned;
}

// Gives each test a bus and a module of its own, so object counts and name ownership start fresh.
// Members are destroyed in reverse order: the module goes first, while its bus is still running,
// and the environment last.
class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty check comes first so that no process is started without an interpreter. Importing
    // dbus in a child is the probe: a non-zero exit code means the package cannot be used.
    if (logtest::Python().isEmpty() || k7test::RunTool(logtest::Python(), {QStringLiteral("-c"), QStringLiteral("import dbus")}) != 0)
      GTEST_SKIP() << "python3-dbus not installed";
    std::string why;
    if (!m_bus.Start(&why)) {
      // An empty `why` means the daemon is installed but did not start, which must not pass as a
      // skip.
      if (!why.empty()) GTEST_SKIP() << why;
      FAIL() << "private dbus-daemon did not start";
    }
    // As the server's start-up does: the measured-value view draws the value pictures.
    RegisterValuesBitmapPainter();
    ASSERT_TRUE(logtest::RegisterAndWait(m_module, m_bus.Address()));
  }

  k7test::ScopedK7Env m_env;
  CPrivateBus m_bus;
  CK7ToolModule m_module;
};

// Every creatable class answers introspection with the members of its interface table:
// "Interface.Member" -> [in signature, out signature].
TEST_F(AutomationTest, IntrospectionMatchesTheMemberTables) {
  // Each entry reads "Name:in:out" in D-Bus type codes: n and i are 16 and 32 bit integers, d a
  // double, s a string, o an object path and h a file descriptor. "LogValue:i:o" takes an index
  // and returns the path of another object; the bitmap members take an open descriptor, not a file
  // name.
  const std::map<QString, QStringList> expected = {
      {"K7LogValue", {"AlarmShown::i", "RoraZaze::d", "CoolingWaterOk::i", "Energy::d", "From::s", "Group::n",
                      "HasAngleInterface::i", "HasRoraZaze::i", "HasEnergy::i", "HasZoduDaz::i", "HasMotor1::i",
                      "HasMotor2::i", "HasRobotSpeed::i", "Motor1Current::d", "Motor2Current::d", "PartNumber::n",
                      "Program::n", "ReadyToGo::i", "RobotSpeed::d", "RotationAngle::i", "SafetyGasOk::i",
                      "SampleInterval::d", "WeldingCurrent::i", "WeldingVoltage::d", "WIGBurnerDistance::d",
                      "WireFeed1::d", "WireFeed2::d", "WireFeedRunning::i", "WireOk::i", "SeamNumber::n"}},
      {"K7LogValues", {"Count::i", "From::s", "HasAngleInterface::i", "HasRoraZaze::i", "HasEnergy::i", "HasZoduDaz::i",
                       "HasMotor1::i", "HasMotor2::i", "HasRobotSpeed::i", "LogValue:i:o", "SampleInterval::d"}},
      {"K7LogMsg", {"Alarm::n", "ComPort::n", "Date::d", "From::s", "Group::n", "Info::n", "Part::n", "Program::n",
                    "Type::n", "Values::o", "SaveK7PartBitmap:h:", "SaveValuesBitmap:h:", "Seam::n", "Data::s",
                    "SetData:s:", "K7PartData::s", "K7PartAsHTMLTable::s"}},
      {"K7Log", {"Count::i", "Date::d", "FileName::s", "SetFileName:s:", "InventoryNum::s", "LogMsg:i:o",
                 "PartSerialNum::s", "K7pComPort::n", "K7pFirmwareVersion::s", "K7pSerialNum::i", "Version::s"}},
      {"K7Logs", {"Folder::s", "SetFolder:s:", "Count::i", "Log:i:o"}},
      {"K7SvrInfo", {"IPAddr::s", "Port::n", "SvrName::s", "SvrVersion::s", "nComPorts::n", "ComPortNumber:n:n"}},
      {"K7SvrList", {"nServers::n", "SvrInfo:n:o"}},
      {"K7LiveLog", {"IsLogable:snn:i", "SvrList::o", "SvrInfo:sn:o", "Start:snn:", "Stop::",
                     "_IK7LiveLogEvents.newValue::o", "_IK7LiveLogEvents.newMessage::o"}},
  };
  const QJsonObject got = RunClient(m_bus.Address(), {QStringLiteral("introspect")});
  // The loop below looks up expected classes only, so this comparison is what catches an
  // additional one.
  ASSERT_EQ(got.size(), int(expected.size()));
  for (const auto& [cls, members] : expected) {
    QStringList want;
    for (const QString& m : members) {
      const QStringList p = m.split(u':');
      // A bare name gets the class's interface in front: "Count::i" of K7Log becomes
      // "IK7Log.Count::i". A name with a dot, as the event members have, already carries its
      // interface.
      const QString name = p[0].contains(u'.') ? p[0] : u'I' + cls + u'.' + p[0];
      want << name + u':' + p[1] + u':' + p[2];
    }
    // Expected of every class, hence added here and not in the table.
    want << QStringLiteral("Object.Release::");
    QStringList have;
    const QJsonObject o = got.value(cls).toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      const QJsonArray sig = it.value().toArray();
      have << it.key() + u':' + sig[0].toString() + u':' + sig[1].toString();
    }
    // The table's order and the JSON key order differ, so both lists are sorted. Comparing whole
    // lists reports an extra member as well as an absent one.
    want.sort();
    have.sort();
    EXPECT_EQ(have, want) << cls.toStdString();
  }
}

// Log files of every header form below a folder, read through K7Logs, K7Log, K7LogMsg,
// K7LogValues and K7LogValue.
TEST_F(AutomationTest, LogFilesReadThroughTheObjects) {
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("logs"));
  // Byte 4 packs part and program: 0x2A is 5 << 3 | 2. The low two bits of the last byte hold the
  // group, 1 in both samples.
  const std::array<uint8_t, 8> s0{7, 100, 50, 30, 0x2A, 80, 100, 0xFD};  // part 5, program 2, group 1
  const std::array<uint8_t, 8> s1{0, 10, 0, 12, 0x2A, 130, 60, 0x01};
  // The seam stands between two plain records, so the third message is found only if the reader
  // skips the seam's 272 info bytes and 16 sample bytes. The seven bytes at the end are less than
  // a record.
  WriteFile(root + QStringLiteral("/a.log"), Header("PRO2LOG3", 2126) + Record(2, 1, 5, 2) + Seam(2, {s0, s1}) +
                                                Record(5, 1, 5, 2) + QByteArray(7, 'x'));
  // The short header form, two folders down, so that the folder search has to descend to find it.
  WriteFile(root + QStringLiteral("/sub/deeper/old.log"), Header("K7TOOLOG", 64) + Record(7, 0, 3, 1, 42));
  // Announces 5 samples, 40 bytes, but holds only 16. It still counts as a log file in K7Logs,
  // because its header is whole, and fails only when it is to be indexed.
  WriteFile(root + QStringLiteral("/cut.log"), Header("PRO2LOG3", 2126) + Seam(5, {s0, s1}));
  WriteFile(root + QStringLiteral("/notes.txt"), "not a log file at all, just some notes");
  ASSERT_TRUE(QFile::link(root + QStringLiteral("/a.log"), root + QStringLiteral("/link.log")));
  ASSERT_TRUE(QFile::link(root, root + QStringLiteral("/sub/loop")));

  const QJsonObject got = RunClient(m_bus.Address(), {QStringLiteral("files"), root, dir.path()});
  // The three are a.log, old.log and cut.log.
  EXPECT_EQ(got["Count"].toInt(), 3);  // links are not followed, other files skipped
  EXPECT_EQ(got["LogMinus1"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.InvalidArg"));
  const QJsonObject files = got["files"].toObject();
  // QJsonObject returns its keys sorted, so this does not depend on the order in which the folder
  // was read.
  ASSERT_EQ(files.keys(), (QStringList{"a.log", "sub/deeper/old.log", "unopened"}));

  const QJsonObject a = files["a.log"].toObject();
  // The automation date counts days from 1899-12-30 with the time of day as a fraction: 45293 days
  // and 11045 s / 86400 give about 45293.1278.
  const double headerDate = QDate(1899, 12, 30).daysTo(kHeaderTime.date()) + (3 * 3600 + 4 * 60 + 5) / 86400.0;
  EXPECT_EQ(a["Count"].toInt(), 3);  // the trailing partial record is ignored
  EXPECT_NEAR(a["Date"].toDouble(), headerDate, 1e-6);
  EXPECT_EQ(a["InventoryNum"].toString(), QStringLiteral("K7-LINE-4"));
  EXPECT_EQ(a["PartSerialNum"].toString(), QStringLiteral("120000000000000000AB"));  // up to the last non-zero byte
  EXPECT_EQ(a["K7pComPort"].toInt(), 3);
  EXPECT_EQ(a["K7pFirmwareVersion"].toString(), QStringLiteral("6.24"));
  EXPECT_EQ(a["K7pSerialNum"].toInt(), 123456);
  EXPECT_EQ(a["Version"].toString(), QStringLiteral("5.0.0"));
  EXPECT_EQ(a["LogMsgCount"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.InvalidArg"));

  const QJsonArray msgs = a["msgs"].toArray();
  ASSERT_EQ(msgs.size(), 3);
  const QString path = root + QStringLiteral("/a.log");
  const QJsonObject start = msgs[0].toObject();
  EXPECT_EQ(start["Type"].toInt(), 2);
  // The seam number is group * 31 + part, here 36.
  EXPECT_EQ(start["Seam"].toInt(), 1 * 31 + 5);
  EXPECT_EQ(start["From"].toString(), path);
  // A seam start carries no measured values, so the members that need them answer with the False
  // error and not with an empty object.
  EXPECT_EQ(start["Values"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.False"));
  EXPECT_EQ(start["PartBitmap"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.False"));
  EXPECT_EQ(start["ValuesBitmap"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.False"));
  EXPECT_EQ(start["HtmlTable"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.False"));
  // Data is hexadecimal text, two digits a byte, followed by a 32-digit digest. The bytes are the
  // path at two bytes a character with one more character, then the 16-byte record. A path of 20
  // characters gives 2 * (42 + 16) + 32 = 148.
  EXPECT_EQ(start["DataLen"].toInt(), 2 * (2 * (path.size() + 1) + 16) + 32);
  EXPECT_NEAR(start["Date"].toDouble(), QDate(1899, 12, 30).daysTo(kRecordTime.date()) + 0.5, 1e-6);
  for (const auto& m : msgs) {  // Data survives the round trip; damaged texts are refused
    EXPECT_EQ(m.toObject()["CopyType"], m.toObject()["Type"]);
    EXPECT_EQ(m.toObject()["CopyFrom"].toString(), path);
    EXPECT_EQ(m.toObject()["BadDigit"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.InvalidArg"));
    EXPECT_EQ(m.toObject()["UpperDigest"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.InvalidArg"));
  }

  const QJsonObject seam = msgs[1].toObject();
  EXPECT_EQ(seam["Type"].toInt(), 1);
  EXPECT_EQ(seam["Count"].toInt(), 2);
  // As for the plain record, with the 272 info bytes and two samples of 8 bytes added: a path of
  // 20 characters gives 2 * 346 + 32 = 724.
  EXPECT_EQ(seam["DataLen"].toInt(), 2 * (2 * (path.size() + 1) + 16 + 272 + 16) + 32);
  EXPECT_EQ(seam["LogValueN"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.InvalidArg"));
  // The 272 info bytes as hexadecimal digits, without a digest.
  EXPECT_EQ(seam["PartData"].toInt(), 544);
  const QJsonObject vi = seam["ValuesInfo"].toObject();
  EXPECT_EQ(vi["HasEnergy"].toInt(), 1);
  EXPECT_EQ(vi["HasMotor2"].toInt(), 1);
  EXPECT_NEAR(vi["SampleInterval"].toDouble(), 0.2, 1e-6);
  const QJsonObject v0 = seam["Samples"].toArray()[0].toObject();
  // Agrees with the other values of this sample: 400 A * 20 V * 60 / 1000 / 1.0 = 480.
  EXPECT_NEAR(v0["Energy"].toDouble(), 480, 1e-6);
  // Byte 5 is 80 here and 130 in the second sample; the expected -2.0 and 3.0 are (byte - 100) /
  // 10, so the distance is signed.
  EXPECT_NEAR(v0["WIGBurnerDistance"].toDouble(), -2.0, 1e-6);
  EXPECT_NEAR(v0["Motor2Current"].toDouble(), 8.0, 1e-6);
  EXPECT_NEAR(v0["WeldingVoltage"].toDouble(), 20.0, 1e-6);
  EXPECT_NEAR(v0["WireFeed2"].toDouble(), 3.0, 1e-6);  // b3 / 10 with the energy bit set
  EXPECT_NEAR(v0["RobotSpeed"].toDouble(), 1.0, 1e-6);
  EXPECT_EQ(v0["WeldingCurrent"].toInt(), 400);
  EXPECT_EQ(v0["PartNumber"].toInt(), 5);
  EXPECT_EQ(v0["Program"].toInt(), 2);
  EXPECT_EQ(v0["Group"].toInt(), 1);
  EXPECT_EQ(v0["SeamNumber"].toInt(), 36);
  EXPECT_EQ(v0["AlarmShown"].toInt(), 1);
  EXPECT_EQ(v0["SafetyGasOk"].toInt(), 1);
  EXPECT_EQ(v0["ReadyToGo"].toInt(), 1);
  // kLayout sets the bit for motor 2 but not the one for motor 1, so the value below must be 0
  // whatever the sample bytes hold.
  EXPECT_EQ(v0["HasMotor1"].toInt(), 0);
  EXPECT_NEAR(v0["Motor1Current"].toDouble(), 0, 1e-6);  // channel absent
  EXPECT_EQ(v0["From"].toString(), path);
  const QJsonObject v1 = seam["Samples"].toArray()[1].toObject();
  EXPECT_NEAR(v1["Energy"].toDouble(), 1000, 1e-6);  // c = 0 with d != 0
  EXPECT_NEAR(v1["WIGBurnerDistance"].toDouble(), 3.0, 1e-6);
  const QJsonObject html = seam["Html"].toObject();
  EXPECT_EQ(html["tables"].toInt(), 1);
  EXPECT_GT(html["cells"].toInt(), 10);
  EXPECT_EQ(seam["PartBitmap"].toString(), QStringLiteral("ok"));
  // The measured values drawn by the measured-value view in this windowless process: the
  // diagram is at least 1024 x 768 and not a blank page.
  EXPECT_EQ(seam["ValuesBitmap"].toString(), QStringLiteral("ok"));
  QImage diagram(seam["ValuesBitmapFile"].toString());
  ASSERT_FALSE(diagram.isNull());
  EXPECT_GE(diagram.width(), 1024);
  EXPECT_GE(diagram.height(), 768);
  // Every third pixel in both directions is enough to tell a drawing from an empty page, which
  // would give a single colour.
  QSet<QRgb> colours;
  for (int y = 0; y < diagram.height(); y += 3)
    for (int x = 0; x < diagram.width(); x += 3) colours.insert(diagram.pixel(x, y));
  EXPECT_GT(colours.size(), 5);
  const QString identify = k7test::FindTool(QStringLiteral("identify"));
  // An additional check of the file format by an outside program; without the tool only this part
  // is left out. The output is "format width height", and the prefix test also accepts variants
  // such as BMP3.
  if (!identify.isEmpty()) {
    for (const char* key : {"PartBitmapFile", "ValuesBitmapFile"}) {
      QByteArray out;
      ASSERT_EQ(k7test::RunTool(identify, {QStringLiteral("-format"), QStringLiteral("%m %w %h"), seam[key].toString()}, &out), 0);
      const QList<QByteArray> f = out.split(' ');
      ASSERT_EQ(f.size(), 3);
      EXPECT_TRUE(f[0].startsWith("BMP")) << f[0].toStdString();
      EXPECT_GT(f[1].toInt(), 100);
      EXPECT_GT(f[2].toInt(), 20);
    }
  }

  const QJsonObject old = files["sub/deeper/old.log"].toObject();
  EXPECT_EQ(old["Count"].toInt(), 1);
  EXPECT_EQ(old["K7pSerialNum"].toInt(), 0);
  EXPECT_EQ(old["K7pFirmwareVersion"].toString(), QStringLiteral("0.00"));
  // 1601-01-01 lies 109205 days before 1899-12-30.
  EXPECT_NEAR(old["Date"].toDouble(), -109205.0, 1e-9);  // FILETIME 0
  EXPECT_EQ(old["msgs"].toArray()[0].toObject()["Alarm"].toInt(), 42);

  // The samples of its seam are cut off: the file is not indexed, every getter fails.
  const QJsonObject cut = files["unopened"].toObject();
  // The object itself exists; it is the getters that report the failure, including Version, which
  // needs the header alone.
  EXPECT_EQ(cut["Count"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.Failed"));
  EXPECT_EQ(cut["Version"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.Failed"));
}

// A log object reads the file it opened and checked, never the name again: a file put in its
// place afterwards (a link, or another file renamed over it) is not what LogMsg reads.
TEST_F(AutomationTest, ALogObjectKeepsTheFileItOpened) {
  QTemporaryDir dir;
  const QString a = dir.filePath(QStringLiteral("a.log")), b = dir.filePath(QStringLiteral("b.log"));
  // The two files differ in the type of their only record, 2 here and 5 in b.log, so the type
  // returned tells which file was read.
  WriteFile(a, Header("PRO2LOG3", 2126) + Record(2, 1, 5, 2));
  WriteFile(b, Header("PRO2LOG3", 2126) + Record(5, 1, 5, 2));
  const QJsonObject got = RunClient(m_bus.Address(), {QStringLiteral("swap"), a, b});
  EXPECT_EQ(got["Type"].toInt(), 2);
}

// A caller's path with a link that is swapped while it is checked: what is opened for a caller
// who may read the public file only is never the private one, however the swaps fall.
TEST(AutomationAccess, ALinkSwappedDuringTheCheckNeverReachesAnotherFile) {
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account \"nobody\" on this system";
  // As "nobody" the test would own the private file, and reading it would be allowed.
  if (::geteuid() == nobody->pw_uid) GTEST_SKIP() << "the test runs as \"nobody\"";
  // QTemporaryDir makes its folder accessible to the owner only, so it is opened up for the other
  // user here.
  QTemporaryDir dir;
  ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
  bool reachable = true;
  // Climbs from the temporary folder towards the root and requires the search bit for others (mode
  // & 1) on each folder. Without it every open would be refused and the loop below would prove
  // nothing.
  for (QDir d(dir.path()); !d.isRoot() && reachable; d.cdUp()) {
    struct stat st {};
    reachable = ::stat(QFile::encodeName(d.path()).constData(), &st) == 0 && (st.st_mode & 1);
  }
  if (!reachable) GTEST_SKIP() << "the temporary folder is not reachable for other users";
  const QString pub = dir.filePath(QStringLiteral("public.log")), priv = dir.filePath(QStringLiteral("private.log"));
  WriteFile(pub, "public");
  WriteFile(priv, "private");
  ::chmod(QFile::encodeName(pub).constData(), 0644);
  ::chmod(QFile::encodeName(priv).constData(), 0600);
  const QByteArray flip = QFile::encodeName(dir.filePath(QStringLiteral("flip.log")));
  const QByteArray toPub = QFile::encodeName(dir.filePath(QStringLiteral("to-pub"))),
                   toPriv = QFile::encodeName(dir.filePath(QStringLiteral("to-priv")));
  // The name exists before the thread starts and leads to the public file.
  ASSERT_EQ(::symlink(QFile::encodeName(pub).constData(), flip.constData()), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Each swap is one rename of a fresh link over the name, as an attacker would do it.
    for (unsigned i = 0; !stop; ++i) {
      // Even turns lead to the private file, odd ones to the public file. The link is made under a
      // second name because symlink() does not replace an existing one; rename() then swaps it in
      // as one step, so flip.log exists at every moment and the temporary name is free again for
      // the next turn.
      const bool toPrivate = i % 2 == 0;
      const QByteArray& tmp = toPrivate ? toPriv : toPub;
      if (::symlink(QFile::encodeName(toPrivate ? priv : pub).constData(), tmp.constData()) == 0)
        ::rename(tmp.constData(), flip.constData());
    }
  });
  // The test process owns both files and could open either, so a refusal can come only from the
  // check made for this uid.
  const k7auto::CUserAccess other(nobody->pw_uid);
  int opened = 0;
  for (int i = 0; i < 20000; ++i) {
    const int fd = other.OpenFile(QFile::decodeName(flip));
    // A refusal is a valid outcome, as the link may lead to the private file at that moment. Only
    // what a successful open delivers is judged.
    if (fd < 0) continue;
    ++opened;
    char buf[16] = {};
    // Both contents fit into the buffer, so "private" cannot be cut down to something that looks
    // right. A failed read counts as empty and fails the comparison.
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_EQ(QByteArray(buf, int(std::max<ssize_t>(n, 0))), QByteArray("public")) << "after " << i << " opens";
  }
  // The thread uses local variables by reference, so it has to end before they do.
  stop = true;
  swapper.join();
  // Logged and not checked, because the number depends on how the two threads are scheduled.
  GTEST_LOG_(INFO) << opened << " of 20000 opens reached the public file";
}

TEST_F(AutomationTest, NamesErrorsAndOwnership) {
  const QJsonObject e = RunClient(m_bus.Address(), {QStringLiteral("errors")});
  // Errors of the automation objects carry this prefix; those beginning with org.freedesktop are
  // the standard D-Bus ones, expected where the call does not fit a member or an object.
  const auto err = [](const char* n) { return QStringLiteral("org.k7tool.K7Tool.Error.") + QLatin1String(n); };
  EXPECT_EQ(e["ProgIdSvrInfo"].toString(), err("ClassNotRegistered"));  // its ProgID names another CLSID
  EXPECT_EQ(e["ClsidSvrInfo"].toString(), QStringLiteral("ok"));
  EXPECT_EQ(e["ProgIdLogs"].toString(), QStringLiteral("ok"));
  EXPECT_EQ(e["ClassName"].toString(), QStringLiteral("ok"));
  EXPECT_EQ(e["Unknown"].toString(), err("ClassNotRegistered"));
  EXPECT_EQ(e["ClosedCount"].toString(), err("Failed"));
  EXPECT_EQ(e["WrongSignature"].toString(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
  EXPECT_EQ(e["EmptyMsgType"].toString(), err("False"));
  EXPECT_EQ(e["EmptyMsgFrom"].toString(), QStringLiteral("ok"));
  EXPECT_EQ(e["ShortData"].toString(), err("InvalidArg"));
  EXPECT_EQ(e["OtherCaller"].toString(), err("AccessDenied"));
  EXPECT_EQ(e["AfterRelease"].toString(), QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
  // Everything the client made went with it.
  EXPECT_TRUE(WaitFor([&] { return m_module.ObjectCount() == 0; }));
}

// A caller's objects are capped and vanish when it leaves the bus; the name goes with the server.
TEST_F(AutomationTest, CallerCapDisconnectAndNameLifetime) {
  // Started directly and not through RunClient, which returns only after the client has ended:
  // this one has to stay connected and keep its objects while the cap is checked.
  QProcess client;
  client.start(logtest::Python(), {QStringLiteral(K7_TEST_DATA_DIR "/automation_client.py"), m_bus.Address(),
                                   QStringLiteral("hold"), QString::number(CK7ToolModule::kMaxObjectsPerCaller)});
  ASSERT_TRUE(client.waitForStarted(10000));
  while (!client.canReadLine()) ASSERT_TRUE(client.waitForReadyRead(120000)) << client.readAllStandardError().toStdString();
  const QJsonObject held = QJsonDocument::fromJson(client.readLine()).object();
  EXPECT_EQ(held["created"].toInt(), CK7ToolModule::kMaxObjectsPerCaller);
  EXPECT_EQ(held["over"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.LimitsExceeded"));
  // The refused creation left nothing behind in the count.
  EXPECT_EQ(m_module.ObjectCount(), CK7ToolModule::kMaxObjectsPerCaller);
  // Another connection of the same uid gets nothing more: the cap counts the uid, not its
  // connections.
  const QJsonObject second = RunClient(m_bus.Address(), {QStringLiteral("hold"), QStringLiteral("1")});
  EXPECT_EQ(second["created"].toInt(), 0);
  EXPECT_EQ(second["over"].toString(), QStringLiteral("org.k7tool.K7Tool.Error.LimitsExceeded"));
  // The end of its standard input tells the client to leave. The module learns of that through the
  // bus, so the count is polled and not read once.
  client.closeWriteChannel();
  ASSERT_TRUE(client.waitForFinished(30000));
  EXPECT_TRUE(WaitFor([&] { return m_module.ObjectCount() == 0; }));

  EXPECT_TRUE(NameOwned(m_bus.Address()));
  // RevokeAndWait returns when the module is done, so the name can be asked for at once, without
  // polling.
  EXPECT_TRUE(logtest::RevokeAndWait(m_module));
  EXPECT_FALSE(NameOwned(m_bus.Address()));
  ASSERT_TRUE(logtest::RegisterAndWait(m_module, m_bus.Address()));  // a restart owns it again
  EXPECT_TRUE(NameOwned(m_bus.Address()));
}

namespace {
// The process's resident memory in kB, or 0 if it cannot be read. A line such as "VmRSS:   12345
// kB" loses its first six characters and the padding, and the first word left is the number.
long ResidentKb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return 0;
}
}  // namespace

// A sparse log file of 1 GiB costs nothing to make and holds 67 million (empty) messages: its
// index stays small (a few MiB, not 256), and its last message is still found.
TEST_F(AutomationTest, SparseLogFileIndexStaysSmall) {
  QTemporaryDir dir;
  const QString name = dir.filePath(QStringLiteral("sparse.log"));
  WriteFile(name, Header("PRO2LOG3", 2126));
  // A whole number of records behind the header: 2^30 / 16 = 67108864.
  const qint64 size = (qint64(1) << 30) + 2126;
  // Growing the file leaves a hole that reads as zeros, so each record in it has type 0; that is
  // the lastType expected below.
  ASSERT_TRUE(QFile::resize(name, size));
  const long before = ResidentKb();
  const QJsonObject got = RunClient(m_bus.Address(), {QStringLiteral("openlog"), name});
  EXPECT_EQ(got["count"].toInt(), int((size - 2126) / 16));
  EXPECT_EQ(got["lastType"].toInt(), 0);
  // The module runs in this process, so its index shows up here. Four bytes for each record would
  // already take 256 MiB; the limit is 64 MiB.
  EXPECT_LT(ResidentKb() - before, 64 * 1024);
}

TEST(AutomationFormulas, EncodingAndDates) {
  EXPECT_EQ(k7auto::Energy(kLayout, {0, 100, 50, 0, 0, 0, 100, 0}), 480.f);
  EXPECT_EQ(k7auto::Energy(1u << 9, {0, 100, 50, 0, 0, 0, 100, 0}), 0.f);   // no energy channel
  EXPECT_EQ(k7auto::Energy(1u << 13, {0, 0, 0, 0, 0, 0, 100, 0}), 0.f);     // c = 0, d = 0
  // Uncapped, 1020 A * 51 V * 60 / 1000 / 0.02 would be 156060.
  EXPECT_EQ(k7auto::Energy(kLayout, {0, 255, 1, 0, 0, 0, 255, 0}), 1000.f);  // capped
  // The length is given because the block contains a zero byte, at which a plain C string would
  // end.
  const QByteArray bytes("\x01\xAB\x00\xFF", 4);
  const QString text = k7auto::EncodeBlock(bytes);
  EXPECT_TRUE(text.startsWith(QStringLiteral("01AB00FF")));
  EXPECT_EQ(text.size(), 8 + 32);
  EXPECT_EQ(k7auto::DecodeBlock(text), bytes);
  // Cutting the text to 32 characters takes away part of the digest, so what remains no longer
  // matches.
  EXPECT_FALSE(k7auto::DecodeBlock(text.left(32)));
  EXPECT_FALSE(k7auto::DecodeBlock(QStringLiteral("0G") + text.mid(2)));
  EXPECT_FALSE(k7auto::FileTimeToDate(0x8000000000000000ull));
  // 1899-12-29 06:00 is -1.25 in the automation date's sign-and-fraction form.
  const uint64_t ft = FileTimeOf(QDateTime(QDate(1899, 12, 29), QTime(6, 0), Qt::UTC));
  // The whole part selects the day, -1 for 12-29, and the fraction counts forward from midnight
  // even when the date is negative. A plain count of days would give -0.75.
  EXPECT_DOUBLE_EQ(*k7auto::FileTimeToDate(ft), -1.25);
}

}  // namespace

namespace {

// Paths a caller names are checked against that caller's own rights, folder by folder.
TEST(AutomationAccess, PathsFollowTheCallersRights) {
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account \"nobody\" on this system";
  if (::geteuid() == nobody->pw_uid) GTEST_SKIP() << "the test runs as \"nobody\"";
  QTemporaryDir dir;
  // Both the folder's and the file's mode matter: inside.log is readable by everyone but lies in a
  // folder closed to others, while private.log is closed itself in an open folder.
  const QString open = dir.filePath(QStringLiteral("open")), closed = dir.filePath(QStringLiteral("closed"));
  ASSERT_TRUE(QDir().mkpath(open) && QDir().mkpath(closed));
  ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
  ::chmod(QFile::encodeName(open).constData(), 0755);
  ::chmod(QFile::encodeName(closed).constData(), 0700);
  for (const QString& f : {open + QStringLiteral("/public.log"), open + QStringLiteral("/private.log"),
                           closed + QStringLiteral("/inside.log")})
    WriteFile(f, Header("PRO2LOG3", 2126));
  ::chmod(QFile::encodeName(open + QStringLiteral("/public.log")).constData(), 0644);
  ::chmod(QFile::encodeName(open + QStringLiteral("/private.log")).constData(), 0600);
  ::chmod(QFile::encodeName(closed + QStringLiteral("/inside.log")).constData(), 0644);
  // The link lies in the open folder, so only following it to its target leads to a refusal.
  ASSERT_TRUE(QFile::link(closed + QStringLiteral("/inside.log"), open + QStringLiteral("/via-link.log")));

  const k7auto::CUserAccess other(nobody->pw_uid);
  // Every folder on the way needs search rights; temporary folders may sit below a closed one.
  bool reachable = true;
  for (QDir d(dir.path()); !d.isRoot() && reachable; d.cdUp()) {
    struct stat st {};
    reachable = ::stat(QFile::encodeName(d.path()).constData(), &st) == 0 && (st.st_mode & 1);
  }
  // Has to come before the checks: the refusals would hold for the wrong reason and the
  // permissions would fail.
  if (!reachable) GTEST_SKIP() << "the temporary folder is not reachable for other users";
  EXPECT_TRUE(other.MayReadFile(open + QStringLiteral("/public.log")));
  EXPECT_FALSE(other.MayReadFile(open + QStringLiteral("/private.log")));
  EXPECT_FALSE(other.MayReadFile(closed + QStringLiteral("/inside.log")));
  EXPECT_FALSE(other.MayReadFile(open + QStringLiteral("/via-link.log")));  // the link's target counts
  EXPECT_TRUE(other.MayListFolder(open));
  EXPECT_FALSE(other.MayListFolder(closed));
  EXPECT_FALSE(other.MayReadFile(dir.filePath(QStringLiteral("missing.log"))));
  // The process's own uid needs no check of its own, so even the file with mode 0600 is readable.
  const k7auto::CUserAccess self(::geteuid());
  EXPECT_TRUE(self.Unrestricted());
  EXPECT_TRUE(self.MayReadFile(open + QStringLiteral("/private.log")));
}

}  // namespace

namespace {

// The server's start and stop in the service table take and give up the name.
TEST_F(AutomationTest, ServerStartAndStopOwnTheName) {
  // SetUp has registered the fixture's module. It must give up the name first, or the checks below
  // would see that owner and not the one installed here.
  EXPECT_TRUE(logtest::RevokeAndWait(m_module));
  CK7AppServices& s = K7AppServices();
  // The service table is shared by the whole process. The entries are put back at the end, since
  // the ones set here refer to local variables of this test.
  const auto oldStart = s.startServer;
  const auto oldStop = s.stopServer;
  int started = 0, stopped = 0;
  // Set before InstallK7Automation, which puts its own start and stop around the entries it finds;
  // the counters show that the inner ones are still called, once each.
  s.startServer = [&](quint16) { return ++started, true; };
  s.stopServer = [&] { ++stopped; };
  // Directs the automation to the private bus; it has to be set before the server start that takes
  // the name.
  qputenv("K7TOOL_DBUS_ADDRESS", m_bus.Address().toUtf8());
  InstallK7Automation();
  // Installing alone does not take the name; only a server start does.
  EXPECT_FALSE(NameOwned(m_bus.Address()));
  ASSERT_TRUE(s.startServer(5551));
  EXPECT_EQ(started, 1);
  // Start and stop are queued on the module's thread: the server never waits for them.
  EXPECT_TRUE(WaitFor([&] { return NameOwned(m_bus.Address()); }));
  s.stopServer();
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(WaitFor([&] { return !NameOwned(m_bus.Address()); }));
  qunsetenv("K7TOOL_DBUS_ADDRESS");
  s.startServer = oldStart;
  s.stopServer = oldStop;
}

}  // namespace
