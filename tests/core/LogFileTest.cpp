// The application log and its line index on real files: entry layout, reading by line,
// rebuilding a missing or stale index, clearing, writers on several threads, and 100,000
// entries checked by an independent Python reader of the index.
#include "core/CLogFile.h"

#include "core/K7Strings.h"
#include "platform/K7Paths.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

std::vector<QString> ReadLines(CLogFile& log, uint32_t from = 0) {
  std::vector<QString> lines;
  EXPECT_TRUE(log.SeekLine(from));
  QString line;
  while (log.ReadLine(line)) lines.push_back(line);
  return lines;
}

QString User() {
  const QString u = k7::CurrentUserName();
  return u.isEmpty() ? QStringLiteral("K7Tool user") : u;
}

// Runs the independent index check; returns its line count (-1 on a fault).
int PythonCheck(const QString& log) {
  QByteArray out;
  const int rc = k7test::RunTool("python3",
                                 {QStringLiteral(K7_TEST_DATA_DIR "/check_log_index.py"), log,
                                  log + ".NDX"},
                                 &out);
  EXPECT_EQ(rc, 0) << out.constData();
  const QByteArray last = out.trimmed().split('\n').last();
  return rc == 0 && last.startsWith("lines ") ? last.mid(6).toInt() : -1;
}

// A new log starts empty; entries have the layout time \t user \t [TYPE] \t message, CR LF,
// in Windows-1252, and read back by line.
TEST(LogFile, EntryLayoutAndReading) {
  QTemporaryDir dir;
  const QString path = dir.filePath("K7Tool.Log");
  CLogFile log;
  EXPECT_EQ(log.GetTimeFormat(), "%Y %b %d\t%H:%M:%S");
  ASSERT_TRUE(log.Open(path));
  EXPECT_EQ(log.GetLineCount(), 0u);
  log.WriteLogText(LogType::Init, QString());
  log.WriteLogText(LogType::Msg, "Program started");
  EXPECT_EQ(log.GetLineCount(), 2u);
  log.WriteLogText(LogType::Wrn, "Renamed <%s> to <%s> (%d)", QString("Naht ü"), "B€", 42);
  log.WriteLogMessage(LogType::Err, CLogFile::kIdsLogDeleted, 7);
  log.WriteLogText(LogType::Done, "two\nlines\r\nin one entry");
  EXPECT_EQ(log.GetLineCount(), 5u);

  const QRegularExpression stamp("^\\d{4} [A-Z][a-z]{2} \\d{2}\\t\\d{2}:\\d{2}:\\d{2}\\t");
  const std::vector<QString> expected = {
      User() + "\t[INIT]\t",
      User() + "\t[MSG]\tProgram started",
      User() + "\t[WRN]\tRenamed <Naht ü> to <B€> (42)",
      User() + "\t[ERR]\t0043 - Deleted LOG file (7 Items)",
      User() + "\t[DONE]\ttwo lines in one entry",
  };
  const std::vector<QString> lines = ReadLines(log);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto m = stamp.match(lines[i]);
    ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
    EXPECT_EQ(lines[i].mid(m.capturedLength()), expected[i]);
  }
  const std::vector<QString> tail = ReadLines(log, 3);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0], lines[3]);
  EXPECT_TRUE(log.SeekLine(5));  // at the end: nothing more to read
  QString none;
  EXPECT_FALSE(log.ReadLine(none));
  EXPECT_FALSE(log.SeekLine(6));
  log.Close();

  const QByteArray text = ReadAll(path);
  EXPECT_TRUE(text.contains("\t[INIT]\t\r\n"));  // an empty message ends right after the tab
  EXPECT_TRUE(text.contains("<Naht \xFC> to <B\x80>"));
  EXPECT_EQ(text.count("\r\n"), 5);
  EXPECT_EQ(PythonCheck(path), 5);
}

TEST(LogFile, TimeStampFormats) {
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  std::tm local{};
  localtime_r(&t, &local);
  char expect[64];
  std::strftime(expect, sizeof expect, "%Y %b %d\t%H:%M:%S", &local);
  EXPECT_EQ(CLogFile::FormatTimeStamp("%Y %b %d\t%H:%M:%S", t), QString::fromLocal8Bit(expect));
  EXPECT_EQ(CLogFile::FormatTimeStamp(QString(200, 'x'), t), QString());  // does not fit
  CLogFile log;
  EXPECT_EQ(log.SetTimeFormat(QString()), "%Y %b %d\t%H:%M:%S");
  EXPECT_EQ(log.GetTimeFormat(), CLogFile::kDefaultTimeFormat);
}

// A missing, stale or torn index is rebuilt at the next opening: one entry per text line,
// with progress reported, and the text's lines kept.
TEST(LogFile, RebuildsMissingOrStaleIndex) {
  QTemporaryDir dir;
  const QString path = dir.filePath("K7Tool.Log");
  {
    CLogFile log;
    ASSERT_TRUE(log.Open(path));
    for (int i = 0; i < 20; ++i) log.WriteLogText(LogType::Msg, "entry %d", i);
  }
  const QByteArray goodIndex = ReadAll(path + ".NDX");
  const QByteArray goodText = ReadAll(path);
  struct Damage {
    const char* name;
    std::function<void()> apply;
    int lines;
  };
  const Damage cases[] = {
      {"index deleted", [&] { QFile::remove(path + ".NDX"); }, 20},
      {"index of a longer log", [&] { WriteAll(path + ".NDX", goodIndex + QByteArray(400, '\x07')); }, 20},
      {"torn last entry", [&] { WriteAll(path + ".NDX", goodIndex + "\x01\x02"); }, 20},
      {"text grown outside (LF line, no final line end)",
       [&] { WriteAll(path, goodText + "added by hand\nlast"); }, 22},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    WriteAll(path, goodText);
    WriteAll(path + ".NDX", goodIndex);
    d.apply();
    QStringList reports;
    CLogFile log;
    log.SetProgressReporter([&](const QString& s) { reports << s; });
    ASSERT_TRUE(log.Open(path));
    EXPECT_EQ(log.GetLineCount(), uint32_t(d.lines));
    ASSERT_GE(reports.size(), 2);
    EXPECT_TRUE(QRegularExpression("^Creating Activity Protocol index file\\.  \\d+% done\\. Please wait\\.$")
                    .match(reports.front())
                    .hasMatch())
        << reports.front().toStdString();
    EXPECT_EQ(reports.back(), "Ready");
    const auto lines = ReadLines(log);
    ASSERT_EQ(lines.size(), size_t(d.lines));
    EXPECT_TRUE(lines[19].endsWith("[MSG]\tentry 19"));
    if (d.lines == 22) {
      EXPECT_EQ(lines[21], "last");
    }
    log.Close();
    EXPECT_EQ(PythonCheck(path), d.lines);
    EXPECT_FALSE(QFileInfo::exists(path + ".TMP"));
    // Up to date now: the next opening does not rebuild.
    reports.clear();
    CLogFile again;
    again.SetProgressReporter([&](const QString& s) { reports << s; });
    ASSERT_TRUE(again.Open(path));
    EXPECT_TRUE(reports.isEmpty());
  }
}

// Clearing leaves exactly the "deleted" entry with the old count.
TEST(LogFile, ClearKeepsOneEntryWithTheOldCount) {
  QTemporaryDir dir;
  const QString path = dir.filePath("K7Tool.Log");
  CLogFile log;
  ASSERT_TRUE(log.Open(path));
  for (int i = 0; i < 3; ++i) log.WriteLogText(LogType::Msg, "x");
  log.Clear();
  EXPECT_EQ(log.GetLineCount(), 1u);
  const auto lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].endsWith("\t[MSG]\t0043 - Deleted LOG file (3 Items)"));
  log.Close();
  EXPECT_EQ(ReadAll(path + ".NDX").size(), 12);
  EXPECT_EQ(ReadAll(path).count("\r\n"), 1);
  EXPECT_EQ(PythonCheck(path), 1);
}

// A second opener of the same log is refused rather than interleaving writes.
TEST(LogFile, SecondOpenerIsRefused) {
  QTemporaryDir dir;
  CLogFile first, second;
  ASSERT_TRUE(first.Open(dir.filePath("K7Tool.Log")));
  EXPECT_FALSE(second.Open(dir.filePath("K7Tool.Log")));
  second.WriteLogText(LogType::Msg, "lost without notice");
  first.Close();
  EXPECT_TRUE(second.Open(dir.filePath("K7Tool.Log")));
}

class CLogWindowStub : public QObject {
 public:
  int changes = 0;
  bool event(QEvent* e) override {
    if (e->type() == CLogFile::LogChangedEvent()) {
      ++changes;
      return true;
    }
    return QObject::event(e);
  }
};

// Writers on several threads while the log window reads: every entry lands whole, the
// reader's position is not disturbed by appends, and the window is told of changes.
TEST(LogFile, ConcurrentWritersAndWindow) {
  QTemporaryDir dir;
  const QString path = dir.filePath("K7Tool.Log");
  CLogFile log;
  ASSERT_TRUE(log.Open(path));
  CLogWindowStub window;
  log.SetLogWindow(&window);
  log.WriteLogText(LogType::Init, "first");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 250; ++i) log.WriteLogText(LogType::Msg, "thread %d entry %d", t, i);
    });
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(log.SeekLine(0));
    QString line;
    ASSERT_TRUE(log.ReadLine(line));
    EXPECT_TRUE(line.endsWith("[INIT]\tfirst"));
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(log.GetLineCount(), 1001u);
  QCoreApplication::sendPostedEvents(&window);
  EXPECT_EQ(window.changes, 1001);
  log.SetLogWindow(nullptr);
  log.WriteLogText(LogType::Msg, "unseen");
  QCoreApplication::sendPostedEvents(&window);
  EXPECT_EQ(window.changes, 1001);
  log.Close();
  EXPECT_EQ(PythonCheck(path), 1002);
}

// 100,000 entries, then the index is thrown away and rebuilt: the rebuilt index is the same
// byte for byte, and the independent check finds every entry at a line start.
TEST(LogFile, HundredThousandEntriesAndRebuild) {
  K7_REQUIRE_TOOL("python3");
  QTemporaryDir dir;
  const QString path = dir.filePath("K7Tool.Log");
  {
    CLogFile log;
    ASSERT_TRUE(log.Open(path));
    for (int i = 0; i < 100000; ++i) {
      log.WriteLogText(i % 7 ? LogType::Msg : LogType::Wrn, "entry %d of part <%s>", i,
                       i % 3 ? "Naht" : "Gr\xC3\xB6\xC3\x9F" "e");
    }
    EXPECT_EQ(log.GetLineCount(), 100000u);
  }
  EXPECT_EQ(PythonCheck(path), 100000);
  const QByteArray appended = ReadAll(path + ".NDX");
  ASSERT_TRUE(QFile::remove(path + ".NDX"));
  {
    CLogFile log;
    ASSERT_TRUE(log.Open(path));
    EXPECT_EQ(log.GetLineCount(), 100000u);
    ASSERT_TRUE(log.SeekLine(99999));
    QString line;
    ASSERT_TRUE(log.ReadLine(line));
    EXPECT_TRUE(line.endsWith("entry 99999 of part <Gr\u00f6\u00dfe>")) << line.toStdString();
  }
  EXPECT_EQ(ReadAll(path + ".NDX"), appended);
  EXPECT_EQ(PythonCheck(path), 100000);
}

}  // namespace

// Another account's links in place of the log, its index or its temporary file: opening the
// log truncates or rewrites none of the files they point at (the user's private files).
TEST(LogFile, LinksInPlaceOfTheLogsFilesAreNotFollowed) {
  QTemporaryDir dir;
  const QString path = dir.filePath("K7Tool.Log");
  {
    CLogFile log;
    ASSERT_TRUE(log.Open(path));
    log.WriteLogText(LogType::Msg, "entry");
  }
  const QString privateFile = dir.filePath("private");
  for (const char* suffix : {".NDX", ".TMP", ""}) {
    SCOPED_TRACE(suffix);
    WriteAll(privateFile, "the user's own\n");
    if (QFileInfo::exists(path + suffix) || QFileInfo(path + suffix).isSymLink()) QFile::remove(path + suffix);
    QFile::remove(path + ".NDX");  // so that the index is rebuilt through the temporary file
    ASSERT_TRUE(QFile::link(privateFile, path + suffix));
    {
      CLogFile log;
      log.Open(path);
    }
    EXPECT_EQ(ReadAll(privateFile), QByteArray("the user's own\n"));
    QFile::remove(path + suffix);
    WriteAll(path, "entry\r\n");
  }
}
