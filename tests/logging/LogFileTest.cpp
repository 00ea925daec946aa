// Log files as the file handler writes them, read back by an independent Python reader that
// knows only the byte layout (tests/logging/data/pro2log_read.py); the file-name tags; and the
// reader of this program on every header form.
#include "support/TestSupport.h"

#include "core/ByteOrder.h"
#include "devicecomm/Pro2LogMessage.h"
#include "logging/CPro2LogFileHandler.h"
#include "logging/Pro2LogFile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstring>
#include <vector>

using namespace pro2log;

namespace {

constexpr uint16_t kCom = 7;
// 2009-06-15 12:30:45 UTC as FILETIME.
constexpr uint64_t kT0 = (1245069045ull * 10000000ull) + 116444736000000000ull;
constexpr uint64_t kSecond = 10000000ull;

QByteArray Status(int32_t s, uint64_t t = kT0) { return MakePro2StatusRecord(s, 0, t); }
QByteArray Seam(uint8_t event, uint8_t extra = 0, uint64_t t = kT0, uint8_t partByte = 0x23, uint8_t programByte = 0x12) {
  return MakePro2EventRecord('l', uint32_t(partByte) | uint32_t(programByte) << 8 | uint32_t(event) << 16 |
                                      uint32_t(extra) << 24,
                             t);
}
QByteArray Alarm(uint16_t flags, uint64_t t = kT0) {
  return MakePro2EventRecord('a', 0x23u | 0x12u << 8 | uint32_t(flags) << 16, t);
}
K7Messwert Sample(uint8_t part, uint8_t group, uint8_t tag) {
  return {tag, 10, 20, 30, uint8_t(part << 3 | 2), 40, 50, uint8_t(group | 0xF8)};
}
QByteArray Value(const K7Messwert& v, uint64_t t = kT0) { return MakePro2MeasureRecord(std::span<const uint8_t, 8>(v), t); }
QByteArray Device(const char* name, uint16_t firmware, uint32_t serial, uint64_t t = kT0) {
  QByteArray n(kPro2DeviceInfoLength, 0);
  n[0] = 'n';
  std::memcpy(n.data() + 1, name, std::strlen(name));
  PutU16(reinterpret_cast<uint8_t*>(n.data()) + 32, firmware);
  PutU32(reinterpret_cast<uint8_t*>(n.data()) + 34, serial);
  PutU64(reinterpret_cast<uint8_t*>(n.data()) + 38, t);
  return n;
}
std::array<uint8_t, 256> PartRecord(uint8_t endsUnit = 0) {
  std::array<uint8_t, 256> p{};
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7 + 1);
  p[0] = 9;
  p[15] = endsUnit;
  p[123] = 0;
  p[160] = 5;  // sample interval
  return p;
}
// Program info for group 1, part 3 (the part byte 0x23 of the seam events).
QByteArray Program(uint8_t endsUnit = 0) {
  QByteArray t(kPro2ProgramLength, 0);
  t[0] = 't';
  t[1] = 1;
  t[2] = 3;
  const auto p = PartRecord(endsUnit);
  std::memcpy(t.data() + 3, p.data(), p.size());
  PutU64(reinterpret_cast<uint8_t*>(t.data()) + 259, kT0);
  return t;
}

// The system's interpreter when there is one (a shim on PATH may start several programs per run).
QString Python() {
  return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                               : k7test::FindTool(QStringLiteral("python3"));
}

QJsonValue PyRead(const QStringList& files) {
  QByteArray out, err;
  const int rc = k7test::RunTool(Python(),
                                 QStringList{QStringLiteral(K7_TEST_DATA_DIR "/pro2log_read.py")} + files, &out, &err);
  EXPECT_EQ(rc, 0) << err.constData();
  const QJsonDocument d = QJsonDocument::fromJson(out);
  return d.isArray() ? QJsonValue(d.array()) : QJsonValue(d.object());
}

// Type/code of every record, "8/208 2 1 5 ...".
std::string Summary(const QJsonObject& file) {
  std::string s;
  for (const auto& v : file[QStringLiteral("records")].toArray()) {
    const QJsonObject r = v.toObject();
    if (!s.empty()) s += ' ';
    s += std::to_string(r[QStringLiteral("type")].toInt());
    if (r[QStringLiteral("type")].toInt() >= 6) s += '/' + std::to_string(r[QStringLiteral("code")].toInt());
  }
  return s;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Python().isEmpty()) GTEST_SKIP() << "python3 not installed";
    ASSERT_TRUE(m_dir.isValid());
  }
  std::shared_ptr<CPro2LogFileHandler> Handler(bool separateSeams = false,
                                               const QString& spec = QStringLiteral("%K7[%COM] - %YYYY-%MON-%DD %H24.%MIN.%SS.LOG")) {
    auto h = std::make_shared<CPro2LogFileHandler>();
    h->Configure(kThisPc, 5551, kCom, AppendLogPath(m_dir.path(), spec), separateSeams);
    h->SetRingSink([this](const QByteArray& e) { m_ring.push_back(e); });
    return h;
  }
  // The log files in creation (name) order.
  QStringList Files(const QString& sub = QString()) const {
    QDir d(sub.isEmpty() ? m_dir.path() : m_dir.filePath(sub));
    QStringList out;
    for (const QString& f : d.entryList(QDir::Files, QDir::Name)) out << d.filePath(f);
    return out;
  }
  static constexpr uint32_t kThisPc = 0xFFFFFFFFu;
  QTemporaryDir m_dir;
  std::vector<QByteArray> m_ring;
};

}  // namespace

// A unit that runs over two seams: the header carries the device, the first seam's start opens
// the file, each seam's samples follow its type-1 record, a seam end whose extra byte is 1 ends
// the unit; an alarm afterwards (no unit open) is a file of its own with that one record.
TEST_F(LogFileTest, SeamsStatusAndAlarmReachTheFileAsWritten) {
  auto h = Handler();
  h->HandleMessage(Device("WELDER 1", 624, 123456));
  h->HandleMessage(Status(5));
  h->HandleMessage(Program());
  std::vector<K7Messwert> samples = {Sample(3, 1, 1), Sample(3, 1, 2), Sample(3, 1, 3)};
  EXPECT_TRUE(h->HandleMessage(Seam(2, 0, kT0 + kSecond)));
  for (const auto& s : samples) h->HandleMessage(Value(s));
  h->HandleMessage(Seam(3));
  EXPECT_TRUE(h->HandleMessage(Seam(5, 0, kT0 + 2 * kSecond)));
  EXPECT_EQ(h->OpenFilePath().isEmpty(), false);
  h->HandleMessage(Seam(2, 0, kT0 + 3 * kSecond));
  h->HandleMessage(Value(Sample(3, 1, 9)));
  EXPECT_TRUE(h->HandleMessage(Seam(5, 1, kT0 + 4 * kSecond)));  // ends the unit
  EXPECT_TRUE(h->OpenFilePath().isEmpty());
  EXPECT_TRUE(h->HandleMessage(Alarm(0x0002, kT0 + 5 * kSecond)));
  EXPECT_TRUE(h->OpenFilePath().isEmpty());

  // The device information and the status before the seam are records without a unit: each
  // is a file of its own (the same second: the second name gets "_0001").
  const QStringList all = Files();
  ASSERT_EQ(all.size(), 4) << all.join(u' ').toStdString();
  const QJsonArray lone = PyRead(all.mid(0, 2)).toArray();
  ASSERT_EQ(lone.size(), 2);
  EXPECT_EQ(Summary(lone[0].toObject()), "8/208");
  EXPECT_EQ(Summary(lone[1].toObject()), "8/201");
  EXPECT_TRUE(all[1].endsWith(QStringLiteral("_0001.LOG")));
  const QStringList files = all.mid(2);
  const QJsonArray both = PyRead(files).toArray();
  ASSERT_EQ(both.size(), 2);
  const QJsonObject f = both[0].toObject();
  EXPECT_EQ(f[QStringLiteral("magic")].toString(), QStringLiteral("K7PR2LOG"));
  EXPECT_EQ(f[QStringLiteral("device")].toString(), QStringLiteral("WELDER 1"));
  EXPECT_EQ(f[QStringLiteral("serial")].toInt(), 123456);
  EXPECT_EQ(f[QStringLiteral("firmware")].toInt(), 624);
  EXPECT_EQ(f[QStringLiteral("com")].toInt(), kCom);
  EXPECT_EQ(f[QStringLiteral("time")].toDouble(), double(kT0 + kSecond));
  EXPECT_EQ(f[QStringLiteral("area")].toString(), QString());
  EXPECT_TRUE(QFileInfo(files[0]).fileName().startsWith(QStringLiteral("WELDER 1[COM07] - 2009-")));
  // Records: the seam start that opened the file (info 1), welding running, the seam's data
  // (flushed at its end), seam end; the second seam start, its data, its end that ends the
  // file (info 1).
  EXPECT_EQ(Summary(f), "2 3 1 5 2 1 5");
  const QJsonArray r = f[QStringLiteral("records")].toArray();
  EXPECT_EQ(r[0].toObject()[QStringLiteral("info")].toInt(), 1);
  EXPECT_EQ(r[0].toObject()[QStringLiteral("group")].toInt(), 1 + 4 * 1);  // group 1, block 1
  EXPECT_EQ(r[0].toObject()[QStringLiteral("part")].toInt(), 3);
  EXPECT_EQ(r[0].toObject()[QStringLiteral("program")].toInt(), 2);
  const QJsonObject seam = r[2].toObject();
  EXPECT_EQ(seam[QStringLiteral("count")].toInt(), 3);
  EXPECT_EQ(seam[QStringLiteral("part")].toInt(), 3);
  EXPECT_EQ(seam[QStringLiteral("group")].toInt(), 1);  // block 0 of the program info, group 1
  EXPECT_EQ(seam[QStringLiteral("layout")].toInt() & 0xFF, 5);
  EXPECT_TRUE(seam[QStringLiteral("zero")].toBool());
  const auto pr = PartRecord();
  EXPECT_EQ(seam[QStringLiteral("partrecord")].toString(),
            QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(pr.data()), 256).toHex()));
  const QJsonArray s = seam[QStringLiteral("samples")].toArray();
  ASSERT_EQ(s.size(), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(s[i].toString(), QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(samples[size_t(i)].data()), 8).toHex()));
  EXPECT_EQ(r[3].toObject()[QStringLiteral("info")].toInt(), 0);
  EXPECT_EQ(r[6].toObject()[QStringLiteral("info")].toInt(), 1);
  EXPECT_EQ(r[6].toObject()[QStringLiteral("time")].toDouble(), double(kT0 + 4 * kSecond));
  // The lone alarm: a file with just that record.
  EXPECT_EQ(Summary(both[1].toObject()), "7/10");
  EXPECT_EQ(both[1].toObject()[QStringLiteral("length")].toInt(), 78 + 16);

  // This program's reader walks the same file to the same records.
  CReader reader;
  ASSERT_TRUE(reader.Open(files[0]));
  Entry e;
  std::string types;
  while (reader.Next(&e)) types += std::to_string(e.record[8]);
  EXPECT_EQ(types, "2315215");
}

// The handler's edge cases, each in a fresh folder: what messages go in, what the files hold.
TEST_F(LogFileTest, EdgeCasesAsATable) {
  struct Row {
    const char* name;
    bool separateSeams;
    std::vector<QByteArray> messages;
    std::vector<std::string> files;  // Summary of each file, in name order
    bool openAtEnd;                  // a unit is still open when the messages end
  };
  const K7Messwert other = Sample(4, 1, 1);  // another part than the seam's
  const std::vector<Row> rows = {
      {"a lone status is a file; its repeat is dropped", false, {Status(5), Status(5)}, {"8/201"}, false},
      {"a first status 6 is preceded by 208", false, {Status(6)}, {"8/208", "8/200"}, false},
      {"synchronisation progress is never written", false, {Status(11), Status(11)}, {}, false},
      {"firmware 623 warns, 624 does not", false, {Device("A", 623, 1), Device("B", 624, 2)}, {"8/208", "8/210"}, false},
      {"samples of another part give no seam data", false,
       {Program(), Seam(2, 0, kT0 + kSecond), Value(other), Seam(5, 1, kT0 + 2 * kSecond)}, {"2 5"}, false},
      {"separate seams: each seam end closes its file", true,
       {Program(), Seam(2, 0, kT0 + kSecond), Seam(5, 0, kT0 + kSecond), Seam(2, 0, kT0 + 3 * kSecond),
        Seam(5, 0, kT0 + 4 * kSecond)},
       {"2 5", "2 5"}, false},
      {"without them the unit stays open", false,
       {Program(), Seam(2, 0, kT0 + kSecond), Seam(5), Seam(2), Seam(5)}, {"2 5 2 5"}, true},
      {"the part record's byte 15 ends the unit", false,
       {Program(1), Seam(2, 0, kT0 + kSecond), Seam(5), Seam(2, 0, kT0 + 2 * kSecond), Seam(5)}, {"2 5", "2 5"},
       false},
      {"seam start 1 ends the unit at its seam end", false,
       {Program(), Seam(1, 0, kT0 + kSecond), Seam(5), Seam(2, 0, kT0 + 2 * kSecond), Seam(5)}, {"2 5", "2 5"},
       true},
      {"key lock open and alarm 41 from event 7", false, {Seam(7, 1, kT0 + kSecond), Seam(7, 0, kT0 + 2 * kSecond)},
       {"8/206", "7/41"}, false},
      {"alarm shown carries its number", false, {Seam(6, 33)}, {"6/33"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir dir;
    {
      auto h = std::make_shared<CPro2LogFileHandler>();
      h->Configure(kThisPc, 5551, kCom, AppendLogPath(dir.path(), QStringLiteral("%K7 %YYYY%MON%DD%H24%MIN%SS.LOG")),
                   row.separateSeams);
      for (const QByteArray& m : row.messages) h->HandleMessage(m);
    }
    QDir d(dir.path());
    QStringList files;
    for (const QString& f : d.entryList(QDir::Files, QDir::Name)) files << d.filePath(f);
    std::vector<std::string> got;
    if (files.size() == 1) got.push_back(Summary(PyRead(files).toObject()));
    else if (files.size() > 1)
      for (const auto& f : PyRead(files).toArray()) got.push_back(Summary(f.toObject()));
    // Deleting the handler reports status 7 ("surveillance stopped"): into the open unit's
    // file, else into a file of its own (stamped now, so it sorts last).
    std::vector<std::string> want = row.files;
    if (row.openAtEnd) want.back() += " 8/209";
    else want.push_back("8/209");
    EXPECT_EQ(got, want);
  }
}

// Two files opened in the same second: the second gets "_0001" before its extension. A file
// that cannot be created loses its event, leaves record 212 for the log window, and the next
// event tries again.
TEST_F(LogFileTest, FreeNamesAndCreationFailure) {
  auto h = Handler(false, QStringLiteral("sub\\fixed.LOG"));
  h->HandleMessage(Alarm(2));
  h->HandleMessage(Alarm(4));
  EXPECT_EQ(Files(QStringLiteral("sub")),
            (QStringList{m_dir.filePath(QStringLiteral("sub/fixed.LOG")), m_dir.filePath(QStringLiteral("sub/fixed_0001.LOG"))}));

  ASSERT_TRUE(QFile(m_dir.filePath(QStringLiteral("blocked"))).open(QIODevice::WriteOnly));  // a file where a folder must go
  auto b = Handler(false, QStringLiteral("blocked\\x.LOG"));
  EXPECT_FALSE(b->HandleMessage(Alarm(2)));
  ASSERT_EQ(m_ring.size(), 1u);
  EXPECT_EQ(uint8_t(m_ring[0][8 + 8]), 7);
  EXPECT_EQ(uint8_t(m_ring[0][8 + 12]), 212);
  QFile::remove(m_dir.filePath(QStringLiteral("blocked")));
  EXPECT_TRUE(b->HandleMessage(Alarm(4)));
  EXPECT_TRUE(QFileInfo::exists(m_dir.filePath(QStringLiteral("blocked/x.LOG"))));
}

// Log files stay below the folder they are confined to: a link on the way (placed by someone who
// may write a folder there) is refused, and nothing is written where it points.
TEST_F(LogFileTest, ALinkOnTheWayOutOfTheLogFolderIsNotFollowed) {
  QTemporaryDir outside;
  ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("lines")));
  ASSERT_TRUE(QFile::link(outside.path(), m_dir.filePath(QStringLiteral("lines/linked"))));
  auto h = Handler(false, QStringLiteral("lines\\linked\\x.LOG"));
  h->SetConfinement(m_dir.path());
  EXPECT_FALSE(h->HandleMessage(Alarm(2)));
  EXPECT_TRUE(QDir(outside.path()).isEmpty());
  ASSERT_EQ(m_ring.size(), 1u);
  EXPECT_EQ(uint8_t(m_ring[0][8 + 12]), 212) << "reported as a file that could not be made";

  // A folder that is not there yet is made inside; a path outside the folder is refused.
  auto ok = Handler(false, QStringLiteral("lines\\new\\y.LOG"));
  ok->SetConfinement(m_dir.path());
  EXPECT_TRUE(ok->HandleMessage(Alarm(2)));
  EXPECT_TRUE(QFileInfo::exists(m_dir.filePath(QStringLiteral("lines/new/y.LOG"))));
  auto out = std::make_shared<CPro2LogFileHandler>();
  out->Configure(kThisPc, 5551, kCom, AppendLogPath(outside.path(), QStringLiteral("z.LOG")), false);
  out->SetConfinement(m_dir.path());
  EXPECT_FALSE(out->HandleMessage(Alarm(2)));
  EXPECT_TRUE(QDir(outside.path()).isEmpty());
}

// Header forms: this program's reader normalises every one, and a long form keeps its area.
TEST(LogFileFormat, ReaderNormalisesEveryHeaderForm) {
  QTemporaryDir dir;
  struct Row {
    const char* magic;
    size_t size;
  };
  for (const Row& row : {Row{"K7TOOLOG", 64}, Row{"K7PR2LOG", 78}, Row{"PRO2LOG3", 2126}}) {
    SCOPED_TRACE(row.magic);
    QByteArray bytes(qsizetype(row.size), 0);
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    std::memcpy(p, row.magic, 8);
    for (int i = 0; i < 15; ++i) p[48 + i] = uint8_t('A' + i);
    p[63] = 9;
    if (row.size >= 78) {
      PutU32(p + 64, 77);
      PutU16(p + 68, 624);
      PutU64(p + 70, kT0);
    }
    if (row.size == 2126) {  // the long form carries its own area
      for (int i = 0; i < 15; ++i) p[78 + i] = uint8_t('A' + i);
      p[78 + 2047] = 0x5A;
    }
    // One type-1 record with count 0: exactly 288 bytes; then a record cut short.
    QByteArray rec(16 + 272, 0);
    rec[8] = 1;
    bytes += rec;
    bytes += QByteArray(10, 1);
    const QString path = dir.filePath(QString::fromLatin1(row.magic));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    CReader reader;
    ASSERT_TRUE(reader.Open(path));
    const Header& h = reader.GetHeader();
    EXPECT_EQ(reader.HeaderSize(), row.size);
    EXPECT_EQ(h[kPartNumberAt], 'A');
    EXPECT_EQ(h[kPartNumberAt + 14], 'A' + 14);
    EXPECT_EQ(GetU32(h.data() + kSerialAt), row.size >= 78 ? 77u : 0u);
    EXPECT_EQ(GetU64(h.data() + kTimeAt), row.size >= 78 ? kT0 : 0u);
    EXPECT_EQ(h[kPartNumberAt + 2047], row.size == 2126 ? 0x5A : 0);
    Entry e;
    ASSERT_TRUE(reader.Next(&e));
    EXPECT_EQ(e.offset, qint64(row.size));
    EXPECT_EQ(e.record[8], 1);
    EXPECT_FALSE(reader.Next(&e));  // the 10 bytes behind are no record
  }
  QFile other(dir.filePath(QStringLiteral("other")));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.write(QByteArray(100, 'x'));
  other.close();
  CReader r;
  EXPECT_FALSE(r.Open(other.fileName()));
}

// The tags of file names, case by case.
TEST(LogFileFormat, ExpandLogFileSpecTable) {
  uint8_t pn20[20];
  for (int i = 0; i < 20; ++i) pn20[i] = i < 15 ? uint8_t(0x10 + i) : 0;
  const uint8_t pn3[3] = {0xAB, 0x01, 0x00};
  const uint8_t pn2[2] = {0x01, 0x02};
  const uint8_t text[6] = {'A', 'B', '/', 'C', 0, 'Z'};
  struct Row {
    const char* tmpl;
    const uint8_t* pn;
    int count;
    QDateTime time;
    const char* want;
  };
  const QDateTime t2009(QDate(2009, 3, 4), QTime(5, 6, 7));
  const std::vector<Row> rows = {
      {"C:/Logs/%YY%%x", nullptr, 0, t2009, "C:\\Logs\\09%x"},
      {"C:\\a:b", nullptr, 0, t2009, "C:\\a.b"},
      {"%yyyy-%Mon-%dd %h24.%min.%ss %ap", nullptr, 0, t2009, "2009-03-04 05.06.07 AM"},
      {"%H12", nullptr, 0, QDateTime(QDate(2009, 1, 1), QTime(0, 30)), "00"},
      {"%H12", nullptr, 0, QDateTime(QDate(2009, 1, 1), QTime(12, 30)), "12"},
      {"%H12%AP", nullptr, 0, QDateTime(QDate(2009, 1, 1), QTime(13, 30)), "01PM"},
      {"%PNX", pn20, 20, t2009, "101112131415161718191A1B1C1D1E"},
      {"%PNX", pn3, 3, t2009, "AB0100"},
      {"%PND", pn2, 2, t2009, "0000000258"},
      {"%PNS.", text, 6, t2009, "AB_C."},
      {"%IP:%PRT %COM %K7 %x%", nullptr, 0, t2009, "localhost.5551 COM07 WELD_ER %x%"},
      {"a|b*c?d\"e<f>g", nullptr, 0, t2009, "a_b_c_d_e_f_g"},
  };
  for (const Row& row : rows) {
    SpecValues v;
    v.serverAddress = 0x0100007F;
    v.serverPort = 5551;
    v.deviceName = QByteArray("WELD/ER\0xx", 10);
    v.partNumber = row.pn;
    v.partNumberCount = row.count;
    v.com = 7;
    v.localTime = row.time;
    EXPECT_EQ(ExpandLogFileSpec(QString::fromLatin1(row.tmpl), v).toStdString(), row.want) << row.tmpl;
  }
  // Components that would climb out of the folder stay inside it.
  EXPECT_EQ(NativeLogPath(QStringLiteral("\\logs\\..\\..\\etc\\x.LOG"), QStringLiteral("/r")),
            QStringLiteral("/logs/_/_/etc/x.LOG"));
  EXPECT_EQ(NativeLogPath(QStringLiteral("a\\.\\b"), QStringLiteral("/r")), QStringLiteral("/r/a/_/b"));
}
