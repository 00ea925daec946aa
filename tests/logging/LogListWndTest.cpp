// The log list window over real files that grow while it follows them, its row texts, the
// checks of counts read from the file, and the log browser with its preview.
#include "support/ServerInProcess.h"
#include "support/TestSupport.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/K7AppServices.h"
#include "logging/CPro2LogBrowser.h"
#include "logging/CPro2LogWnd.h"
#include "logging/Pro2LogFile.h"
#include "core/K7OffGuiCall.h"
#include "server/K7ToolClient.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstring>

using namespace pro2log;

namespace {

// 2009-06-15 12:30:45 UTC as FILETIME.
constexpr uint64_t kT0 = (1245069045ull * 10000000ull) + 116444736000000000ull;

QByteArray Header(const char* magic = "K7PR2LOG", uint16_t firmware = 605) {
  QByteArray h(qsizetype(kHeaderSizeShort), '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  std::memcpy(p, magic, 8);
  std::memcpy(p + kVersionAt, "5.0.0.0", 7);
  std::memcpy(p + kDeviceNameAt, "LINE 7", 6);
  p[kComAt] = 3;
  PutU16(p + kFirmwareAt, firmware);
  PutU64(p + kTimeAt, kT0);
  return h;
}

QByteArray Record(uint8_t type, uint8_t code = 0, uint8_t arg = 0, uint8_t prog = 2, uint64_t t = kT0) {
  QByteArray r(16, '\0');
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  PutU64(p, t);
  p[8] = type;
  p[9] = 1;   // group 1
  p[10] = 4;  // part 4
  p[11] = prog;
  p[12] = code;
  p[13] = arg;
  p[15] = 3;
  return r;
}

// A type-1 record and its seam info claiming `count` samples (interval 1/50 s), followed by
// `present` samples.
QByteArray Seam(uint32_t count, uint32_t present) {
  QByteArray s = Record(kRecSeamData, 0, 0, 0);
  QByteArray info(qsizetype(kSeamInfoSize), '\0');
  auto* p = reinterpret_cast<uint8_t*>(info.data());
  PutU32(p, count);
  PutU16(p + 4, 0x0101);
  std::memcpy(p + 16 + 176, "BRACKET", 7);
  s += info;
  for (uint32_t i = 0; i < present; ++i) s += QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  return s;
}

void Append(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

QStringList Rows(CPro2LogWnd& w) {
  QStringList rows;
  EXPECT_TRUE(w.GetLines(0, w.GetLineCount(), rows));
  return rows;
}

class LogListWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    m_path = m_dir.filePath("a.LOG");
  }
  k7test::ScopedK7Env m_env;  // the browser keeps its folder and placement in the settings
  QTemporaryDir m_dir;
  QString m_path;
};

TEST_F(LogListWndTest, FollowsAGrowingFileWithoutReindexing) {
  Append(m_path, Header() + Record(kRecStatus, 208) + Record(kRecSeamStart));
  CPro2LogWnd w;
  w.resize(600, 300);
  w.show();
  ASSERT_TRUE(w.LoadFile(m_path));
  EXPECT_EQ(w.GetLineCount(), 2);
  EXPECT_FALSE(w.Follow()) << "an unchanged file is not walked again";

  // A seam whose info is still being written is not indexed yet; once complete it is, even
  // while its samples are still missing; the record behind the samples follows later.
  const QByteArray seam = Seam(3, 3);
  Append(m_path, seam.left(100));
  w.Follow();
  EXPECT_EQ(w.GetLineCount(), 2);
  Append(m_path, seam.mid(100, 200));
  EXPECT_TRUE(w.Follow());
  EXPECT_EQ(w.GetLineCount(), 3);
  Append(m_path, seam.mid(300));
  Append(m_path, Record(kRecSeamEnd));
  EXPECT_TRUE(w.Follow());
  ASSERT_EQ(w.GetLineCount(), 4);
  EXPECT_EQ(w.RecordOffset(3), qint64(kHeaderSizeShort + 32 + 288 + 24));
  EXPECT_EQ(w.FullIndexCount(), 1) << "growth was walked from the last record only";
  const QStringList rows = Rows(w);
  EXPECT_TRUE(rows[0].contains("K7 surveillance was started"));
  EXPECT_TRUE(rows[3].contains("End of the welding seam"));

  // The window's own timer picks up appended records.
  QEventLoop loop;
  bool indexed = false;
  QObject::connect(&w, &CPro2LogWnd::Indexed, &loop, [&] {
    indexed = true;
    loop.quit();
  });
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);  // a bound for a broken timer, not a speed check
  Append(m_path, Record(kRecAlarm, 10));
  loop.exec();
  ASSERT_TRUE(indexed);
  EXPECT_EQ(w.GetLineCount(), 5);
  EXPECT_EQ(w.FullIndexCount(), 1);

  // A shorter file (or another header) is indexed from the start again.
  QFile f(m_path);
  ASSERT_TRUE(f.resize(qint64(kHeaderSizeShort) + 16));
  EXPECT_TRUE(w.Follow());
  EXPECT_EQ(w.GetLineCount(), 1);
  EXPECT_EQ(w.FullIndexCount(), 2);
  QFile g(m_path);
  ASSERT_TRUE(g.open(QIODevice::ReadWrite));
  ASSERT_EQ(g.write("NOTALOG!", 8), 8);
  g.close();
  Append(m_path, Record(kRecSeamEnd));
  w.Follow();
  EXPECT_EQ(w.GetLineCount(), 0);
}

TEST_F(LogListWndTest, RowTexts) {
  CPro2LogWnd w;
  struct Case {
    QByteArray record;
    QByteArray info;
    const char* contains;
    int style;
  };
  const QByteArray seam = Seam(250, 0);
  const Case cases[] = {
      {seam.left(16), seam.mid(16, 272), "\t\"BRACKET\" (250 Measuring values * 20 ms = 5.00 s) ", 4},
      {Record(kRecAlarm, 41, 0, 3), {}, "\t1\t4\t \t41", 10},
      {Record(kRecAlarm, 10, 0, 3), {}, "\t1\t4\t3\t10 = OUT OF GAS", 10},
      {Record(kRecStatus, 204, 50), {}, "Synchronising with K7p: 50% done\t \t \t ", 6},
      {Record(kRecStatus, 200, 0, 0, 0), {}, " ? \t ? \t \t \t \t ? ", 10},
      {Record(99), {}, "\t ? \t \t \t \t ? ", 10},
      {Record(kRecProgramChange), {}, "Program change\t1\t4\t2\t ", 0},
  };
  for (const Case& c : cases) {
    const QString row = w.RecordToText(reinterpret_cast<const uint8_t*>(c.record.constData()),
                                       c.info.isEmpty() ? nullptr : reinterpret_cast<const uint8_t*>(c.info.constData()));
    EXPECT_TRUE(row.contains(QString::fromUtf8(c.contains))) << row.toStdString();
    EXPECT_EQ(CListWnd::RowAttribute(row), c.style) << row.toStdString();
  }
  // Table texts are filled, never used as formats.
  EXPECT_EQ(CPro2LogWnd::FormatNumberText("%s %d %n %% %", {5}), "%s 5 %n % %");
  EXPECT_EQ(CPro2LogWnd::FormatNumberText("G%dP%02d", {1, 4}), "G1P04");
  EXPECT_EQ(CPro2LogWnd::FormatNumberText("%d %d", {7}), "7 %d");
}

// Counts in the file decide no allocation before they are checked: a count whose 304 + 8n
// wraps in 32 bits, a count larger than the file, a seam without samples.
TEST_F(LogListWndTest, SeamCountsAreCheckedAgainstOverflowAndTheFile) {
  Append(m_path, Header() + Seam(5, 5) + Seam(0, 0) + Record(kRecStatus, 208) + Seam(0xFFFFFFE2u, 2));
  CPro2LogWnd w;
  ASSERT_TRUE(w.LoadFile(m_path));
  ASSERT_EQ(w.GetLineCount(), 4) << "the walk waits behind the huge seam";
  EXPECT_EQ(Rows(w).size(), 4);

  QByteArray list;
  QString title;
  ASSERT_TRUE(w.BuildSeamList(0, &list, &title));
  ASSERT_EQ(list.size(), 304 + 8 * 5);
  EXPECT_EQ(list.left(6), QByteArray("LINE 7"));
  EXPECT_EQ(GetU32(reinterpret_cast<const uint8_t*>(list.constData()) + 30), 1u);
  EXPECT_EQ(GetU32(reinterpret_cast<const uint8_t*>(list.constData()) + 34 + 266), 5u);
  EXPECT_EQ(list.right(8), QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_TRUE(title.startsWith("BRACKET - ")) << title.toStdString();
  EXPECT_TRUE(title.endsWith(" - G1P04")) << title.toStdString();

  EXPECT_FALSE(w.BuildSeamList(1, &list)) << "no samples";
  EXPECT_FALSE(w.BuildSeamList(2, &list)) << "no seam";
  EXPECT_FALSE(w.BuildSeamList(3, &list)) << "count beyond the file";
  EXPECT_FALSE(w.BuildSeamList(4, &list)) << "no such row";

  // Without the measurement window a seam row opens nothing; with it, the list arrives.
  int opened = 0;
  w.OpenLine(0);
  CPro2LogWnd::SetSeamOpener([&](const QByteArray& l, const QString&) { opened = int(l.size()); });
  EXPECT_EQ(CListWnd::RowAttribute(Rows(w)[0]), 5);
  w.OpenLine(0);
  w.OpenLine(3);
  CPro2LogWnd::SetSeamOpener(nullptr);
  EXPECT_EQ(opened, 304 + 40);
}

TEST_F(LogListWndTest, BrowserShowsTheFileAndItsHeader) {
  Append(m_path, Header() + Record(kRecStatus, 208) + Record(kRecSeamStart));
  const QString text = m_dir.filePath("notes.txt");
  Append(text, "just text, not a log file\n");

  CPro2LogBrowser b(m_path);
  EXPECT_EQ(b.ShownPath(), m_path);
  EXPECT_EQ(b.CurrentFolder(), m_dir.path());
  const QStringList fields = b.PreviewTexts();
  ASSERT_EQ(fields.size(), 5);
  EXPECT_EQ(fields[0], "LINE 7");
  EXPECT_EQ(fields[1], "5.0.0.0");
  EXPECT_EQ(fields[2], "6.05");
  EXPECT_EQ(fields[3], "3");
  EXPECT_TRUE(fields[4].startsWith("2009/06/1")) << fields[4].toStdString();
  EXPECT_EQ(b.LogList()->GetLineCount(), 2);
  EXPECT_EQ(CPro2LogBrowser::FirmwareText(624), "6.24");

  EXPECT_FALSE(b.ShowFile(text));
  EXPECT_TRUE(b.ShownPath().isEmpty());
  EXPECT_EQ(b.LogList()->GetLineCount(), 0);
  EXPECT_EQ(b.PreviewTexts(), QStringList(5, QString()));

  CPro2LogBrowser folder(m_dir.path());
  EXPECT_TRUE(folder.ShownPath().isEmpty());
  EXPECT_EQ(folder.CurrentFolder(), m_dir.path());
}

// The "/LOGVIEW <file>" run mode: the service opens the browser modally on that file.
TEST_F(LogListWndTest, LogViewRunModeOpensTheBrowserOnTheFile) {
  Append(m_path, Header("PRO2LOG3") + QByteArray(qsizetype(kHeaderSizeLong - kHeaderSizeShort), '\0') +
                     Record(kRecSeamEnd));
  RegisterLogBrowserServices();
  ASSERT_TRUE(bool(K7AppServices().runLogBrowser));
  QStringList seen;
  int rows = -1;
  QTimer::singleShot(0, [&] {
    CPro2LogBrowser* b = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* candidate = qobject_cast<CPro2LogBrowser*>(top); candidate && candidate->isVisible()) b = candidate;
    ASSERT_NE(b, nullptr);
    seen = b->PreviewTexts();
    rows = b->LogList()->GetLineCount();
    b->reject();
  });
  K7AppServices().runLogBrowser(m_path);
  EXPECT_EQ(seen.value(2), "6.05");
  EXPECT_EQ(rows, 1);
}

}  // namespace

namespace {

// The browser's context menu stores another seam identification or language and restarts;
// choosing what is already set does nothing.
TEST_F(LogListWndTest, BrowserMenuStoresTheChoiceAndRestarts) {
  Append(m_path, Header() + Record(kRecSeamStart));
  CPro2LogBrowser b(m_path);
  int restarts = 0;
  b.SetRestartHandler([&] { ++restarts; });
  K7App()->WriteProfileInt("Setup", "K7UseGroups", 0);
  std::unique_ptr<QMenu> menu(b.CreateContextMenu(nullptr));
  auto* seams = menu->findChild<QAction*>("seams");
  auto* groups = menu->findChild<QAction*>("groups");
  ASSERT_TRUE(seams && groups);
  EXPECT_TRUE(seams->isChecked());
  seams->trigger();
  EXPECT_EQ(restarts, 0);
  groups->trigger();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(K7App()->GetProfileInt("Setup", "K7UseGroups", 0), 1);

  auto* lang = menu->findChild<QAction*>("lang_0");
  ASSERT_TRUE(lang);
  K7App()->WriteProfileString("MAIN_WINDOW", "language", lang->text());
  lang->trigger();
  EXPECT_EQ(restarts, 1);
  K7App()->WriteProfileString("MAIN_WINDOW", "language", "Klingon");
  lang->trigger();
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(K7App()->GetProfileString("MAIN_WINDOW", "language"), lang->text());
}

}  // namespace

namespace {

// The browser's client connects again once its server is there: the server starts after the
// browser opened, and the browser connects to it by itself, from a thread of its own.
TEST_F(LogListWndTest, BrowserConnectsToTheServerAgain) {
  auto client = CreateGlobalClient();
  ASSERT_FALSE(client->IsConnected());
  CPro2LogBrowser b(m_dir.path());
  QEventLoop loop;
  QTimer::singleShot(1500, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_FALSE(client->IsConnected());  // nothing to connect to yet

  k7test::ServerInProcess server(0x0100007F);
  ASSERT_TRUE(server.net->IsListening());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!client->IsConnected() && std::chrono::steady_clock::now() < end) {
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  EXPECT_TRUE(client->IsConnected());
  while (OffGuiCallsRunning() > 0 && std::chrono::steady_clock::now() < end) {
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  DestroyGlobalClient();
}

}  // namespace
