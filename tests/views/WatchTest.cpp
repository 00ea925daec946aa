// The surveillance log: reports of a port's surveillance become records by a table of event
// kinds, records whose counts do not fit are refused, appending keeps log, extension file and
// index in step, the list shows the rows in both numberings, clearing leaves one record, a
// damaged log goes to the file-error dialog, and the surveillance item shows the list.
#include "core/CFileOpDlg.h"
#include "core/ByteOrder.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/ComTask.h"
#include "devicetree/TreeItems.h"
#include "support/TestSupport.h"
#include "core/K7Commands.h"
#include "views/CK7Container.h"
#include "views/ContainerFileCommands.h"
#include "views/CWatchWnd.h"
#include "views/WatchFile.h"

#include <QFile>
#include <QFileDialog>
#include <QRegularExpression>
#include <QTextStream>

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace F = ComTaskField;

// 2026-12-18 10:00:00 UTC as FILETIME.
constexpr std::uint64_t kTime = 134103528000000000ull;

// A surveillance report: event kind, detail byte and word, station index, `values` samples.
ComTask Report(std::uint8_t kind, std::uint8_t detail = 0, std::uint16_t word = 0, unsigned station = 7,
               std::uint32_t values = 0) {
  ComTask t;
  t.Code = kTaskSurveillance;
  t.Payload = QByteArray(int(kSurveillanceTaskSize - ComTask::kHeaderSize + 8 * values), '\0');
  *t.PayloadAt(F::kWatchEvent) = kind;
  *t.PayloadAt(F::kWatchEvent + 1) = detail;
  PutU16(t.PayloadAt(F::kWatchEvent + 2), word);
  PutU64(t.PayloadAt(F::kWatchEvent + 6), kTime);
  PutU16(t.PayloadAt(F::kWatchIndex), std::uint16_t(station));
  if (station < 512) std::memcpy(t.PayloadAt(F::kWatchName + 31 * station), "LINE 7 WELDER", 13);
  PutU32(t.PayloadAt(F::kWatchSampleCount), values);
  for (std::uint32_t i = 0; i < values; ++i) t.PayloadAt(F::kWatchSamples + 8 * i)[0] = std::uint8_t(i + 1);
  return t;
}

void AddAlarm(ComTask& t, std::uint64_t time, std::uint8_t partByte, std::uint16_t alarm) {
  const std::uint32_t n = GetU32(t.PayloadAt(F::kWatchAlarmCount));
  std::uint8_t* e = t.PayloadAt(F::kWatchAlarms + 12 * n);
  PutU64(e, time);
  e[8] = partByte;
  PutU16(e + 10, alarm);
  PutU32(t.PayloadAt(F::kWatchAlarmCount), n + 1);
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The text of a UTF-16LE file after its byte-order mark.
QString Utf16Text(const QByteArray& bytes) {
  if (bytes.size() < 2) return QString();
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
}

WatchRecord Record(std::uint8_t kind, std::uint32_t message, std::uint8_t a1, std::uint8_t a2, std::uint16_t detail,
                   std::uint64_t time = kTime) {
  WatchRecord r;
  r.SetName(QStringLiteral("LINE 7 WELDER"));
  r.kind = kind;
  r.time = time;
  r.messageId = message;
  r.arg1 = a1;
  r.arg2 = a2;
  r.detail = detail;
  return r;
}

}  // namespace

// Each event kind gives its record kind, message, argument bytes and detail word; an unknown
// kind gives none.
TEST(WatchEvents, KindsBecomeRecords) {
  struct Row {
    const char* what;
    std::uint8_t kind, detail;
    std::uint16_t word;
    std::uint8_t result;
    std::uint8_t recordKind;
    std::uint32_t message;
    std::uint8_t a1, a2;
    std::uint16_t detailWord;
  };
  const Row rows[] = {
      {"communication trouble", 0, 0, 0, 5, 0x08, 61612, 3, 1, 5},
      {"surveillance started", 1, 0, 0, 0, 0x08, 61613, 3, 1, 0},
      {"synchronising 66%", 7, 0, 0x0142, 0, 0x08, 44204, 0x42, 1, 0},
      {"firmware too old", 11, 0, 0, 0, 0x08, 44210, 3, 1, 0},
      {"name and time only", 12, 9, 9, 0, 0x00, 0, 0, 0, 0},
      {"values recorded", 26, (13 << 2) | 1, 0, 0, 0x0C, 61618, 1, 13, 0},
      {"new part", 0x85, 2, 0, 0, 0x01, 61307, 2, 5, 512},
      {"seam started", 0xC3, (2 << 5) | (4 << 2) | 1, 0, 0, 0x02, 61605, 1, 3, 4},
      {"end of seam", 0xC3, (5 << 5) | (2 << 2) | 1, 0, 0, 0x02, 61608, 1, 3, 2},
      {"end of last seam", 0xC3, (5 << 5) | (2 << 2) | 1, 1, 0, 0x02, 61620, 1, 3, 2},
      {"alarm on display", 0xC2, (6 << 5) | (3 << 2), 7, 0, 0x02, 61603, 0, 2, 3 ^ 56},
      {"values changed", 0xC1, (7 << 5) | (1 << 2), 0, 0, 0x02, 44041, 0, 1, 1 | 0x148},
      {"values changed, word 1", 0xC1, (7 << 5) | (1 << 2), 1, 0, 0x02, 44206, 0, 1, 1 | 0x148},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ComTask t = Report(r.kind, r.detail, r.word);
    t.Result = r.result;
    std::vector<WatchRecord> out;
    ASSERT_TRUE(WatchEventRecords(t, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, r.recordKind);
    EXPECT_EQ(out[0].messageId, r.message);
    EXPECT_EQ(out[0].arg1, r.a1);
    EXPECT_EQ(out[0].arg2, r.a2);
    EXPECT_EQ(out[0].detail, r.detailWord);
    EXPECT_EQ(out[0].time, kTime);
    EXPECT_EQ(out[0].NameText(), QStringLiteral("LINE 7 WELDER"));
  }
  std::vector<WatchRecord> none;
  EXPECT_TRUE(WatchEventRecords(Report(0x50), none));
  EXPECT_TRUE(none.empty());
}

// An alarm report gives one record per alarm entry with the entry's time, part and word; an
// alarm of event 24 with a seam-relevant word claims seam data; the count is held to 64.
TEST(WatchEvents, AlarmEntriesGiveOneRecordEach) {
  ComTask t = Report(24);
  AddAlarm(t, kTime + 1, (2 << 5) | 17, 0x0002);
  AddAlarm(t, kTime + 2, (1 << 5) | 3, 0x0080);
  std::vector<WatchRecord> out;
  ASSERT_TRUE(WatchEventRecords(t, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, 0x01);
  EXPECT_EQ(out[0].messageId, 61308u);
  EXPECT_EQ(out[0].arg1, 2);
  EXPECT_EQ(out[0].arg2, 17);
  EXPECT_EQ(out[0].detail, 0x0002);
  EXPECT_EQ(out[0].time, kTime + 1);
  EXPECT_EQ(out[1].kind, 0x05);
  EXPECT_EQ(out[1].time, kTime + 2);

  ComTask same = Report(25);
  AddAlarm(same, kTime, 0, 0x0080);
  ASSERT_TRUE(WatchEventRecords(same, out));
  EXPECT_EQ(out.at(0).kind, 0x01);  // event 25 never claims seam data

  ComTask flood = Report(25);
  PutU32(flood.PayloadAt(F::kWatchAlarmCount), 100000);
  ASSERT_TRUE(WatchEventRecords(flood, out));
  EXPECT_EQ(out.size(), 64u);
}

// Records shorter than their counts say, or naming a station outside the tables, are refused.
TEST(WatchEvents, RefusesRecordsThatDoNotFit) {
  std::vector<WatchRecord> out;
  ComTask shortRecord = Report(1);
  shortRecord.Payload.chop(1);
  EXPECT_FALSE(WatchEventRecords(shortRecord, out));

  ComTask values = Report(26, 0, 0, 7, 10);
  EXPECT_TRUE(WatchEventRecords(values, out));
  values.Payload.chop(8);  // nine of the ten values
  EXPECT_FALSE(WatchEventRecords(values, out));
  PutU32(values.PayloadAt(F::kWatchSampleCount), 0xFFFFFFFFu);
  EXPECT_FALSE(WatchEventRecords(values, out));

  EXPECT_FALSE(WatchEventRecords(Report(1, 0, 0, 512), out));
  EXPECT_TRUE(WatchEventRecords(Report(1, 0, 0, 511), out));
}

// Appending writes the record to the log and one index slot per record; a record with seam
// data also writes its extension entry (record with 0x10, part record, count, values) and the
// slot points at it; without values the seam-data bit goes.
TEST(WatchFiles, AppendKeepsLogExtensionAndIndexInStep) {
  k7test::ScopedK7Env env;
  std::uint8_t part[256];
  for (int i = 0; i < 256; ++i) part[i] = std::uint8_t(i);
  std::uint8_t values[24];
  for (int i = 0; i < 24; ++i) values[i] = std::uint8_t(100 + i);

  ASSERT_TRUE(AppendWatchRecord(Record(0x08, 61613, 3, 1, 0), part, 3, values));
  ASSERT_TRUE(AppendWatchRecord(Record(0x0C, 61618, 1, 13, 0), part, 3, values));
  ASSERT_TRUE(AppendWatchRecord(Record(0x05, 61308, 0, 4, 0x80), part, 0, values));
  ASSERT_TRUE(AppendWatchRecord(Record(0x05, 61308, 0, 5, 0x80), part, 1, values));

  const QByteArray log = ReadAll(WatchLogPath());
  const QByteArray ext = ReadAll(WatchExtPath());
  const QByteArray index = ReadAll(WatchIndexPath());
  ASSERT_EQ(log.size(), 4 * 48);
  ASSERT_EQ(index.size(), 4 * 8);
  const auto* l = reinterpret_cast<const std::uint8_t*>(log.constData());
  const auto* x = reinterpret_cast<const std::uint8_t*>(ext.constData());
  const auto* n = reinterpret_cast<const std::uint8_t*>(index.constData());
  EXPECT_EQ(l[31], 0x08);
  EXPECT_EQ(l[48 + 31], 0x1C);
  EXPECT_EQ(l[96 + 31], 0x01);  // no values: no seam data
  EXPECT_EQ(l[144 + 31], 0x15);
  EXPECT_EQ(std::int64_t(GetU64(n)), -1);
  EXPECT_EQ(std::int64_t(GetU64(n + 16)), -1);

  const std::size_t first = 48 + 256 + 4 + 24;
  ASSERT_EQ(ext.size(), qsizetype(first + 48 + 256 + 4 + 8));
  EXPECT_EQ(GetU64(n + 8), 0u);
  EXPECT_EQ(GetU64(n + 24), first);
  EXPECT_EQ(std::memcmp(x, l + 48, 48), 0);
  EXPECT_EQ(std::memcmp(x + 48, part, 256), 0);
  EXPECT_EQ(GetU32(x + 304), 3u);
  EXPECT_EQ(std::memcmp(x + 308, values, 24), 0);
  EXPECT_EQ(std::memcmp(x + first, l + 144, 48), 0);
  EXPECT_EQ(GetU32(x + first + 304), 1u);
}

// Rows in both numberings: status messages with the result text, alarms with their alarm
// text, seam events with program and code, records without time, clickable seam data.
TEST(WatchRows, ColumnsInBothDisplays) {
  const QRegularExpression time(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
  const QString nl(QChar(10)), blue(QChar(6));

  QStringList c = WatchRecordToColumns(Record(0x08, 61612, 3, 1, 5), true);
  ASSERT_EQ(c.size(), 7);
  EXPECT_TRUE(time.match(c[0]).hasMatch()) << c[0].toStdString();
  EXPECT_EQ(c.mid(1, 5), QStringList({"LINE 7 WELDER", "K7 communication trouble on [003.1]", " ", " ", " "}));
  EXPECT_EQ(c[6], ComResultText(5) + nl);
  c = WatchRecordToColumns(Record(0x08, 61612, 3, 1, 0), false);
  ASSERT_EQ(c.size(), 6);
  EXPECT_EQ(c.mid(2), QStringList({"K7 communication trouble on [000.94]", " ", " ", " " + blue}));

  c = WatchRecordToColumns(Record(0x01, 61308, 1, 5, 0x0002), true);
  EXPECT_EQ(c.mid(1), QStringList({"LINE 7 WELDER", "Alarm condition occured", "1", "5", " ", "10 = OUT OF GAS" + nl}));
  c = WatchRecordToColumns(Record(0x01, 61308, 1, 5, 0x0002), false);
  EXPECT_EQ(c.mid(3), QStringList({"36", " ", "10 = OUT OF GAS" + nl}));

  // Seam events: program bits + 1 unless the code is 41; the code's alarm text.
  c = WatchRecordToColumns(Record(0x02, 61603, 0, 2, (10 << 3) | 2), true);
  EXPECT_EQ(c.mid(3), QStringList({"0", "2", "3", "10 = OUT OF GAS" + nl}));
  c = WatchRecordToColumns(Record(0x02, 44041, 0, 0, (41 << 3) | 1), false);
  EXPECT_EQ(c.mid(3), QStringList({" ", " ", "41 = NOMINAL VALUES MANUALLY CHANGED" + nl}));
  c = WatchRecordToColumns(Record(0x02, 61605, 1, 3, 4), true);
  EXPECT_EQ(c.last(), QStringLiteral(" "));

  // Not an alarm, with bit 15: marked as doubtful.
  c = WatchRecordToColumns(Record(0x00, 0, 0, 0, 0x8000), true);
  EXPECT_EQ(c.last(), "[?]28 = CURRENT WINDOW RANGE LEFT[?]" + nl);

  c = WatchRecordToColumns(Record(0x01, 61308, 1, 5, 2, 0), true);
  EXPECT_EQ(c, QStringList({" ? ", "LINE 7 WELDER", " ? ", " ", " ", " ", " ? " + nl}));

  // Seam data makes the row clickable: bit 0 of the row code, or a code of its own.
  const QString alarmRow = WatchRecordToRow(Record(0x05, 61308, 1, 5, 2), true);
  EXPECT_EQ(alarmRow.back(), QChar(11));
  EXPECT_EQ(alarmRow.count(QLatin1Char('\t')), 6);
  EXPECT_EQ(WatchRecordToRow(Record(0x06, 61605, 1, 3, 4), true).back(), QChar(1));
  EXPECT_EQ(WatchHeaderColumns(false),
            QStringList({"Time", "Inventory number", "Message", "Seam", "Prog.", "Alarm message"}));
}

// Clearing a log leaves one red record of the local user and no extension file; clearing an
// empty log does nothing. The exports escape HTML and quote CSV cells.
TEST(WatchFiles, ClearingLeavesOneRecord) {
  k7test::ScopedK7Env env;
  SetReadOnlyMode(false);
  {
    CWatchWnd empty;
    EXPECT_FALSE(empty.Reload());
    EXPECT_EQ(empty.GetLineCount(), 0);
    EXPECT_EQ(ReadAll(WatchLogPath()).size(), 0);
  }
  std::uint8_t part[256] = {};
  std::uint8_t values[8] = {1};
  WatchRecord odd = Record(0x0C, 61618, 1, 2, 0);
  odd.SetName(QStringLiteral("A<B> & \"C\""));
  ASSERT_TRUE(AppendWatchRecord(odd, part, 1, values));
  ASSERT_TRUE(AppendWatchRecord(Record(0x01, 61308, 1, 5, 2), part, 0, values));
  CWatchWnd list;
  EXPECT_EQ(list.GetLineCount(), 2);

  const QString csv = env.Root() + QStringLiteral("/watch.csv");
  const QString html = env.Root() + QStringLiteral("/watch.htm");
  ASSERT_TRUE(list.ExportToFile(csv, CListWnd::ExportFormat::Csv));
  ASSERT_TRUE(list.ExportToFile(html, CListWnd::ExportFormat::Html));
  const QString csvText = Utf16Text(ReadAll(csv));
  const QString htmlText = Utf16Text(ReadAll(html));
  EXPECT_TRUE(csvText.contains(QStringLiteral("\"A<B> & \"\"C\"\"\",\"Values recorded group 1 part 2\",")));
  EXPECT_TRUE(htmlText.contains(QStringLiteral("<TD>A&lt;B&gt; &amp; &quot;C&quot;</TD>")));
  EXPECT_TRUE(htmlText.startsWith(QStringLiteral("<TABLE SUMMARY=\"&nbsp;\" BORDER=1 BORDERCOLOR=#000000 BGCOLOR=#FFFFFF")));

  ASSERT_TRUE(list.Reload());
  EXPECT_EQ(list.GetLineCount(), 1);
  const QByteArray log = ReadAll(WatchLogPath());
  ASSERT_EQ(log.size(), 48);
  const WatchRecord r = WatchRecord::FromBytes(reinterpret_cast<const std::uint8_t*>(log.constData()));
  EXPECT_EQ(r.kind, 0x08);
  EXPECT_EQ(r.messageId, 61617u);
  EXPECT_EQ(r.NameText(), GetLocalUserName().left(30));
  EXPECT_FALSE(QFile::exists(WatchExtPath()));
  EXPECT_EQ(ReadAll(WatchIndexPath()), QByteArray(8, char(0xFF)));
  QStringList rows;
  ASSERT_TRUE(list.GetLines(0, 1, rows));
  const QStringList cells = rows[0].split(QLatin1Char('\t'));
  EXPECT_EQ(cells[1], QStringLiteral(" "));
  EXPECT_EQ(cells[2], GetLocalUserName().left(30) + QStringLiteral(" deleted Surveillance LOG"));
  EXPECT_EQ(rows[0].back(), QChar(10));
}

// A log whose size is not a whole number of records goes to the file-error dialog before any
// row is read; Ignore keeps its whole records and cuts the torn tail.
TEST(WatchFiles, DamagedLogAsksTheUser) {
  k7test::ScopedK7Env env;
  {
    QFile f(WatchLogPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(50, 'x'));  // one whole record and two bytes of the next
  }
  QStringList asked;
  SetFileOpDlgHandler([&](CFileOpDlg& d) {
    asked << d.GetMessage();
    return int(CFileOpDlg::kIgnore);
  });
  CWatchWnd list;
  SetFileOpDlgHandler({});
  ASSERT_EQ(asked.size(), 1);
  EXPECT_TRUE(asked[0].contains(QStringLiteral("Invalid file size!")));
  EXPECT_EQ(list.GetLineCount(), 1);
  EXPECT_EQ(ReadAll(WatchLogPath()), QByteArray(48, 'x'));
}

// Selecting the surveillance item shows the list; a report of a port's channel lands in the
// log and in the shown list; the item's export writes the list; the tree's delete on the item
// clears the log after asking.
TEST(WatchView, SurveillanceItemShowsTheList) {
  k7test::ScopedK7Env env;
  SetReadOnlyMode(false);
  SetMessageBoxHandler([](const QString&, unsigned) { return int(kIdYes); });
  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), false);
    c.resize(900, 500);
    c.show();
    const TreeHandle top = c.Data().FindTopNode(kKindSurveillance);
    ASSERT_NE(top, TREE_NONE);
    c.Tree()->SelectNode(top);
    c.Tree()->ReportSelection();
    ASSERT_EQ(c.CurrentViewKind(), CK7Container::ViewKind::Watch);
    CWatchWnd* list = c.WatchView();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->objectName(), QStringLiteral("view59653"));
    EXPECT_EQ(c.ShownNode(), top);
    EXPECT_EQ(list->GetLineCount(), 0);

    ComTask alarms = Report(25);
    AddAlarm(alarms, kTime, 1, 2);
    AddAlarm(alarms, kTime, 2, 4);
    EXPECT_TRUE(c.OnWatchEvents(alarms));
    EXPECT_FALSE(c.OnWatchEvents(Report(1, 0, 0, 600)));
    EXPECT_EQ(list->GetLineCount(), 2);
    EXPECT_EQ(c.SurveillanceEntryCount(top), 2);

    // Export of the item: a list report whose body is the list's CSV.
    const QString csv = env.Root() + QStringLiteral("/watch.csv");
    CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
      d.selectNameFilter(d.nameFilters().value(2));
      return QStringList{csv};
    });
    EXPECT_TRUE(K7Commands().Execute(kCmdExport));
    CContainerFileCommands::SetFileDialogHook(nullptr);
    const QString text = Utf16Text(ReadAll(csv));
    const QString firstLine = text.section(QStringLiteral("\r\n"), 0, 0);
    EXPECT_TRUE(firstLine.contains(c.Data().Label(top))) << firstLine.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\r\n\"Time\",\"Inventory number\",")));
    EXPECT_EQ(text.count(QStringLiteral("\"Alarm condition occured\"")), 2);

    c.DeleteSurveillanceEntries(top);
    EXPECT_EQ(list->GetLineCount(), 1);
  }
  SetMessageBoxHandler(nullptr);
}
