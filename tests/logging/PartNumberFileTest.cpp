// Part numbers from the fake PLC in log files (network namespace of the test's own): the
// header form follows the fetched byte count, the bytes reach the header and the file name,
// and the same bytes go back to the PLC when the unit ends; failures leave record 211.
#include "LogTestSupport.h"
#include "support/TestSupport.h"

#include "devicecomm/Pro2LogMessage.h"
#include "logging/CPro2LogFileHandler.h"
#include "logging/Pro2LogFile.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace {

constexpr uint64_t kT0 = (1245069045ull * 10000000ull) + 116444736000000000ull;

QByteArray Seam(uint8_t event, uint8_t extra) {
  return MakePro2EventRecord('l', 0x23u | 0x12u << 8 | uint32_t(event) << 16 | uint32_t(extra) << 24, kT0);
}

QJsonObject ReadOne(const QString& path) {
  QByteArray out, err;
  EXPECT_EQ(k7test::RunTool(logtest::Python(), {QStringLiteral(K7_TEST_DATA_DIR "/pro2log_read.py"), path}, &out, &err), 0)
      << err.constData();
  return QJsonDocument::fromJson(out).object();
}

std::string Types(const QJsonObject& f) {
  std::string s;
  for (const auto& v : f[QStringLiteral("records")].toArray()) {
    const QJsonObject r = v.toObject();
    s += (s.empty() ? "" : " ") + std::to_string(r[QStringLiteral("type")].toInt());
    if (r[QStringLiteral("type")].toInt() == 8) s += "/" + std::to_string(r[QStringLiteral("code")].toInt());
  }
  return s;
}

}  // namespace

TEST(PartNumberFiles, FetchedIntoTheFileAndWrittenBack) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  struct Row {
    const char* mode;
    uint16_t count;
    const char* magic;
    const char* records;   // of the one file
    const char* name;      // its file name
    bool writeBack;        // a WRITE reached the PLC
  };
  const Row rows[] = {
      {"normal", 20, "PRO2LOG3", "2 5", "PART-1-XYZ_1346458196.LOG", true},
      {"normal", 15, "K7PR2LOG", "2 5", "PART-1-XYZ_1346458196.LOG", true},
      {"refused", 20, "PRO2LOG3", "8/211 2 5", "_0000000000.LOG", false},
      {"nowrite", 4, "K7PR2LOG", "2 5 8/211", "PART_1346458196.LOG", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + " " + std::to_string(row.count));
    logtest::CFakePlc plc;
    ASSERT_TRUE(plc.Start(QString::fromLatin1(row.mode), QStringLiteral("PART-#-XYZ")));
    SpsSettings s;
    s.fetchPartNumber = 1;
    s.address = 0x7F000001;
    s.fetchPort = plc.FetchPort();
    s.writePort = plc.WritePort();
    s.fetchArea = 1;  // a byte area
    s.writeArea = 1;
    s.byteCount = row.count;
    auto client = std::make_shared<CFetchWriteClient>(s);
    QTemporaryDir dir;
    {
      auto h = std::make_shared<CPro2LogFileHandler>();
      h->Configure(0xFFFFFFFFu, 5551, 3, pro2log::AppendLogPath(dir.path(), QStringLiteral("%PNS_%PND.LOG")), false);
      h->SetSpsClient(client, s);
      h->HandleMessage(MakePro2StatusRecord(11, 5, kT0));  // progress: not written, no unit
      EXPECT_TRUE(h->HandleMessage(Seam(2, 0)));
      h->HandleMessage(Seam(5, 1));  // ends the unit: write-back
      EXPECT_TRUE(h->OpenFilePath().isEmpty());
      h->TakeSpsClient();
      // The handler's end is a file of its own, without part number.
      QDir(dir.path()).mkpath(QStringLiteral("end"));
      h->SetPathTemplate(pro2log::AppendLogPath(dir.filePath(QStringLiteral("end")), QStringLiteral("x.LOG")));
    }
    const QStringList files = QDir(dir.path()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1) << files.join(u' ').toStdString();
    EXPECT_EQ(files[0].toStdString(), row.name);
    const QJsonObject f = ReadOne(QDir(dir.path()).filePath(files[0]));
    EXPECT_EQ(f[QStringLiteral("magic")].toString().toStdString(), row.magic);
    EXPECT_EQ(Types(f), row.records);
    const bool fetched = std::string(row.mode) != "refused";
    const QByteArray pn = fetched ? QByteArray("PART-1-XYZ").leftJustified(row.count, '\0', true) : QByteArray();
    QByteArray trimmed = pn;
    while (trimmed.endsWith('\0')) trimmed.chop(1);
    EXPECT_EQ(f[QStringLiteral("area")].toString(), QString::fromLatin1(trimmed.toHex()));
    EXPECT_EQ(f[QStringLiteral("pn15")].toString(), QString::fromLatin1(pn.left(15).leftJustified(15, '\0').toHex()));
    bool wrote = false;
    for (const QJsonObject& j : plc.Journal())
      if (j[QStringLiteral("op")].toInt() == 3) {
        wrote = true;
        EXPECT_EQ(j[QStringLiteral("data")].toString(), QString::fromLatin1(pn.toHex()));
      }
    EXPECT_EQ(wrote, row.writeBack);
  }
}
