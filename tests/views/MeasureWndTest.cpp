// The measurement window in its own window: its menu and keys, its printed page read back by
// poppler (pdfinfo, pdftotext), the log list's seam rows that open it, and its settings
// notice that leaves nothing registered behind.
#include "ContainerRig.h"
#include "ViewFixtures.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/K7Commands.h"
#include "core/K7SettingChange.h"
#include "logging/CPro2LogWnd.h"
#include "logging/Pro2LogFile.h"
#include "support/TestSupport.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"
#include "views/ContainerFileCommands.h"
#include "views/MessValues.h"
#include "views/MeasureSamples.h"

#include <QAction>
#include <QFileDialog>
#include <QFile>
#include <QMenuBar>
#include <QPointer>
#include <QPrinter>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

namespace {

// Opens measurement windows on generated sample lists and checks them from outside: through menu
// actions, key events, files written by the exports, and text pulled back out of printed PDFs.
// Dialogs are replaced by static hooks, and units, font size, the seam opener and the list of open
// windows are shared by the whole process, so a test that changes one of them has to put it back.
// Windows opened for a seam delete themselves after closing, which is why they are held in a
// QPointer and waited for. The seam list functions are tested without a window, by byte size and
// count. The last fixture runs the same data through the device tree's export and print commands.
const QString kTitle = QStringLiteral("ALU ROOT - 2025/01/14 09:12:00 - G1P04");

// A non-zero exit is reported with the tool's error text but does not stop the test. Whatever was
// printed is still returned, so the caller's own checks run as well.
QString ToolOutput(const char* tool, const QStringList& args) {
  QByteArray out, err;
  EXPECT_EQ(k7test::RunTool(tool, args, &out, &err), 0) << err.toStdString();
  return QString::fromUtf8(out);
}

}  // namespace

TEST(MeasureWnd, TopLevelMenuAndKeys) {
  k7test::ScopedK7Env env;
  K7App()->SetMetricUnits(true);
  QPointer<CMeasureWnd> w = CMeasureWnd::OpenSeamWindow(SampleMeasureList({400}), kTitle);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->isWindow());
  EXPECT_EQ(w->windowTitle(), kTitle);
  ASSERT_NE(w->MenuBar(), nullptr);
  // A window opened for one seam has no seam selector; the child form used in the device tree has
  // one.
  EXPECT_EQ(w->SeamCombo(), nullptr);
  EXPECT_EQ(w->ValueView()->Seam().Count(), 400);
  for (int id : {57665, 40002, 34002, 34003, 34004, 34828, 34830, 34879, 34880, 57670})
    EXPECT_NE(w->findChild<QAction*>(QStringLiteral("cmd_%1").arg(id)), nullptr) << id;

  // Units from the menu: the view's boxes follow at once, the menu shows the choice.
  QAction* english = w->findChild<QAction*>(QStringLiteral("cmd_34880"));
  english->trigger();
  EXPECT_FALSE(K7App()->MetricUnits());
  EXPECT_TRUE(english->isChecked());
  w->findChild<QAction*>(QStringLiteral("cmd_34879"))->trigger();
  EXPECT_TRUE(K7App()->MetricUnits());

  // Ctrl+E exports the visible tab: the diagram on tab 0.
  QTemporaryDir dir;
  QString proposed;
  // Takes the place of the file dialog: it keeps the proposed name, picks type 3 (csv) and returns
  // a path in the temporary folder. It captures locals by reference, so it is removed again right
  // after the key press.
  CMessView::SetSaveDialogHandler([&](const QStringList&, const QString& p, int* index) {
    proposed = p;
    *index = 3;
    return dir.filePath(QStringLiteral("seam.csv"));
  });
  // Qt delivers window shortcuts only to the active window, so the window is activated before the
  // key is sent.
  QApplication::setActiveWindow(w);
  QTest::keyClick(w->ValueView(), Qt::Key_E, Qt::ControlModifier);
  CMessView::SetSaveDialogHandler(nullptr);
  // The proposed name is the seam's part.
  EXPECT_TRUE(proposed.contains(QStringLiteral("ALU 1.2 PULSE ROOT"))) << proposed.toStdString();
  QFile csv(dir.filePath(QStringLiteral("seam.csv")));
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
  // The two bytes skipped are the byte order mark. One heading row plus 400 samples gives 401 line
  // ends.
  EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(csv.readAll().constData() + 2)).count(QStringLiteral("\r\n")),
            401);

  // Escape in the diagram closes the window, which then deletes itself.
  QTest::keyClick(w->ValueView(), Qt::Key_Escape);
  // The deletion happens in the event loop, so the test has to keep it running until the QPointer
  // turns null.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 5000));
}

TEST(MeasureWnd, PrintedToPdfIsOnePage) {
  K7_REQUIRE_TOOL("pdfinfo");
  K7_REQUIRE_TOOL("pdftotext");
  k7test::ScopedK7Env env;
  QPointer<CMeasureWnd> w = CMeasureWnd::OpenSeamWindow(SampleMeasureList({600}), kTitle);
  ASSERT_TRUE(w);
  QTemporaryDir dir;
  // Printing lays the diagram out for the page; this size is compared at the end to show that the
  // screen layout came back.
  const QSize shown = w->ValueView()->ContentSize();
  // The two switches choose the printed sections. The title is expected in each case, and a
  // section switched off must leave no trace in the page's text.
  struct Case {
    bool values, part;
    QStringList has, hasNot;
  };
  const Case cases[] = {
      {true, true, {kTitle, QStringLiteral("Diagram"), QStringLiteral("Part"), QStringLiteral("ALU 1.2 PULSE ROOT")}, {}},
      {true, false, {kTitle, QStringLiteral("Diagram")}, {QStringLiteral("ALU 1.2 PULSE ROOT")}},
      {false, true, {kTitle, QStringLiteral("ALU 1.2 PULSE ROOT")}, {QStringLiteral("Diagram")}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString pdf = dir.filePath(QStringLiteral("page%1.pdf").arg(n++));
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    QString error;
    ASSERT_TRUE(w->PrintTo(printer, c.values, c.part, &error)) << error.toStdString();
    const QString info = ToolOutput("pdfinfo", {pdf});
    // The line end in the pattern matters: without it, 10 or 12 pages would match too.
    EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Pages:\\s+1\\n")))) << info.toStdString();
    EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Title:\\s+K7Tool\\n")))) << info.toStdString();
    // The dash sends the text to standard output. Folding all white space into single spaces lets
    // a phrase match even where the page layout breaks or spreads it.
    const QString text = ToolOutput("pdftotext", {pdf, QStringLiteral("-")}).simplified();
    for (const QString& s : c.has) EXPECT_TRUE(text.contains(s)) << s.toStdString() << " in " << text.toStdString();
    for (const QString& s : c.hasNot) EXPECT_FALSE(text.contains(s)) << s.toStdString();
  }
  // The window shows the same picture afterwards, laid out for its own size.
  EXPECT_EQ(w->ValueView()->ContentSize(), shown);
  w->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 5000));
}

// A seam row of a log file opens the seam in a window of its own once the measurement window
// took the rows: they become links (style 5).
TEST(MeasureWnd, LogSeamRowOpensItsWindow) {
  using namespace pro2log;
  k7test::ScopedK7Env env;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("line.log"));
  // The file is built by hand as header, record, seam info, then samples. Bytes not set stay zero.
  QByteArray file(qsizetype(kHeaderSizeOld), '\0');
  std::memcpy(file.data(), "K7TOOLOG", 8);
  std::memcpy(file.data() + kDeviceNameAt, "LINE 7", 6);
  QByteArray record(qsizetype(kRecordSize), '\0');
  auto* r = reinterpret_cast<std::uint8_t*>(record.data());
  PutU64(r, 133800000000000000ull);
  // Byte 8 is the record's kind. Bytes 9 and 10 match the group and part in the expected title
  // ending, G1P04.
  r[8] = kRecSeamData;
  r[9] = 1;
  r[10] = 4;
  const QByteArray block = SampleSeamBlock(250, 133800000000000000ull, 4);
  QByteArray info(qsizetype(kSeamInfoSize), '\0');
  PutU32(reinterpret_cast<std::uint8_t*>(info.data()), 250);
  // In a seam block the 256-byte part record starts at byte 10, after the time, part and group. In
  // the log's seam info it sits at byte 16, behind the sample count.
  std::memcpy(info.data() + 16, block.constData() + 10, 256);
  // The block's own header is 10 + 256 + 4 = 270 bytes, the last four being the count. Only the
  // samples after it go into the log, 250 x 8 = 2000 bytes.
  file += record + info + block.mid(270);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ASSERT_EQ(f.write(file), file.size());
  f.close();

  CMeasureWnd::InstallSeamOpener();
  // Held by pointer so that the test can destroy the list while the seam window is still open.
  auto owned = std::make_unique<CPro2LogWnd>();
  CPro2LogWnd& list = *owned;
  list.LoadFile(path);
  ASSERT_EQ(list.GetLineCount(), 1);
  QStringList rows;
  ASSERT_TRUE(list.GetLines(0, 1, rows));
  EXPECT_EQ(CListWnd::RowAttribute(rows[0]), 5);
  const std::size_t before = CMeasureWnd::OpenWindows().size();
  list.OpenLine(0);
  ASSERT_EQ(CMeasureWnd::OpenWindows().size(), before + 1);
  CMeasureWnd* w = CMeasureWnd::OpenWindows().back();
  EXPECT_TRUE(w->isWindow());
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->windowTitle().startsWith(QStringLiteral("ALU 1.2 PULSE ROOT"))) << w->windowTitle().toStdString();
  EXPECT_TRUE(w->windowTitle().endsWith(QStringLiteral(" - G1P04"))) << w->windowTitle().toStdString();
  EXPECT_EQ(w->ValueView()->Seam().Count(), 250);
  // The list that opened it closes it when it goes.
  owned.reset();
  // The seam window went with the list, so w must not be used from here on. The check also needs
  // every earlier test to have closed its measurement windows.
  EXPECT_TRUE(CMeasureWnd::OpenWindows().empty());
  // The opener is static and would otherwise still turn seam rows into links in later tests.
  CPro2LogWnd::SetSeamOpener(nullptr);
}

// Views come and go without leaving a settings listener behind; a font change still reaches
// the open ones.
TEST(MeasureWnd, SettingsChangeReachesViewsAndLeavesNothingBehind) {
  k7test::ScopedK7Env env;
  InstallK7SettingChangeBroadcast();
  // Counted after the broadcast is installed, so that anything it registers belongs to the
  // baseline.
  const std::size_t listeners = K7App()->SettingsChangeListenerCount();
  // Each window is destroyed at the end of its round. One listener left per window would raise the
  // count by 20.
  for (int i = 0; i < 20; ++i) {
    CMeasureWnd w(CMeasureWnd::Form::TopLevel);
    w.SetMeasureList(SampleMeasureList({50}));
  }
  EXPECT_EQ(K7App()->SettingsChangeListenerCount(), listeners);

  CMeasureWnd w(CMeasureWnd::Form::TopLevel);
  w.resize(1000, 700);
  w.show();
  ASSERT_TRUE(w.SetMeasureList(SampleMeasureList({3000})));
  Pump();
  const int size = K7App()->GetFontSize();
  const int width = w.ValueView()->ContentSize().width();
  w.ValueView()->resize(300, 300);  // smaller than its content: no stretch hides the font's width
  Pump();
  const int narrow = w.ValueView()->ContentSize().width();
  ASSERT_TRUE(K7App()->ZoomFont(40, 1 << 30));
  Pump();
  EXPECT_GT(w.ValueView()->ContentSize().width(), narrow);
  // ZoomFont takes a difference, not a size. Working it out from the size now in force restores
  // the old one even if the zoom above was not applied in full.
  K7App()->ZoomFont(size - K7App()->GetFontSize(), 1 << 31);
  (void)width;
}

// The seam list's own rules: removing seams keeps the walk aligned, one seam makes a list.
TEST(MeasureWnd, RemoveAndSingleSeamLists) {
  QByteArray list = SampleMeasureList({10, 0, 30, 40});
  ASSERT_EQ(mess::SeamCountInList(list), 4);
  const QByteArray one = mess::SingleSeamList(list, 2);
  ASSERT_EQ(mess::SeamCountInList(one), 1);
  // Index 2 is the seam with 30 samples, so its values take 240 bytes.
  EXPECT_EQ(one.size(), qsizetype(mess::kListHead + mess::kSeamHeader + 8 * 30));
  EXPECT_EQ(mess::RemoveMeasureRecords(list, {2, 1}), -1) << "not ascending";
  // Four seams have the indexes 0 to 3. The successful call below also shows that both refused
  // calls left the list as it was.
  EXPECT_EQ(mess::RemoveMeasureRecords(list, {4}), -1);
  // The result is the number of seams left, not the number removed: taking out the last two
  // further down returns 0.
  ASSERT_EQ(mess::RemoveMeasureRecords(list, {1, 2}), 2);
  // Seam 1 has no samples, so this also proves that an empty seam is cut out at its exact length.
  EXPECT_EQ(list.size(), qsizetype(mess::kListHead + 2 * mess::kSeamHeader + 8 * (10 + 40)));
  // The single-seam list is a copy of its own and does not change when its source is cut.
  EXPECT_EQ(one.size(), qsizetype(mess::kListHead + mess::kSeamHeader + 8 * 30));
  const qsizetype second = mess::SeamOffset(list, 1);
  // The former seam 3 has moved up to index 1, and its count is found at the right offset.
  EXPECT_EQ(GetU32(reinterpret_cast<const std::uint8_t*>(list.constData()) + second + mess::kSeamCountAt), 40u);
  EXPECT_EQ(mess::RemoveMeasureRecords(list, {0, 1}), 0);
  // An emptied list keeps its head.
  EXPECT_EQ(list.size(), qsizetype(mess::kListHead));
}

// The tree's report of a "Measuring values" item: header, the diagram's picture and table,
// the part; and its printed page.
namespace {
int AnswerOk(const QString&, unsigned) { return kIdOk; }
class MeasureReportTest : public k7test::ContainerRig {
 protected:
  MeasureReportTest() : ContainerRig(2, &AnswerOk) {}
  // The last hook still refers to variables of a finished export call, so it is dropped before the
  // rig takes the window down.
  void TearDown() override {
    CContainerFileCommands::SetFileDialogHook(nullptr);
    ContainerRig::TearDown();
  }
};
}  // namespace

TEST_F(MeasureReportTest, ReportsAndPrintedPageOfAMeasurementItem) {
  const TreeHandle measures = c->Data().FindListNode(device, TreeFlag::kMeasureNode);
  const QByteArray list = SampleMeasureList({120, 200});
  ASSERT_TRUE(c->Data().AppendMeasureRecords(device, list));
  Select(measures);
  ASSERT_NE(c->MeasureView(), nullptr);
  ASSERT_EQ(c->MeasureView()->SeamCount(), 2);
  QTemporaryDir dir;
  const QString base = dir.filePath(QStringLiteral("seams"));
  // Runs the real export command with a hook in place of the dialog. The type counts from 1 while
  // the filter list counts from 0, so type 3 selects filter 2. The text is returned without its
  // byte order mark, its length halved to 16-bit units.
  auto exportAs = [&](int type, const QString& ext) {
    CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
      d.selectNameFilter(d.nameFilters().value(type - 1));
      return QStringList{base + ext};
    });
    EXPECT_TRUE(K7Commands().Execute(kCmdExport));
    QFile f(base + ext);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << ext.toStdString();
    const QByteArray raw = f.readAll();
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.constData() + 2), (raw.size() - 2) / 2);
  };
  const QString csv = exportAs(3, QStringLiteral(".csv"));
  EXPECT_TRUE(csv.contains(QStringLiteral("\"Diagram\"\r\n"))) << csv.left(400).toStdString();
  EXPECT_TRUE(csv.contains(QStringLiteral("\n\"Part\"\r\n")));
  EXPECT_TRUE(csv.startsWith(QStringLiteral("\" - Measuring values\""))) << csv.left(80).toStdString();
  // The last seam is the one shown, and it has 200 samples. Headings and part rows come on top, so
  // this is a lower bound.
  EXPECT_GE(csv.count(QStringLiteral("\r\n")), 200);
  const QString text = exportAs(2, QStringLiteral(".txt"));
  EXPECT_TRUE(text.contains(QStringLiteral("Diagram\r\n+")));
  EXPECT_TRUE(text.contains(QStringLiteral("ALU 1.2 PULSE ROOT")));
  const QString html = exportAs(1, QStringLiteral(".htm"));
  EXPECT_TRUE(html.contains(QStringLiteral("<IMG SRC=\"seams_DATA/diagram.bmp\"")));
  // A picture that is missing or unreadable loads as a null image of width 0, so this covers its
  // existence too.
  EXPECT_TRUE(QImage(dir.filePath(QStringLiteral("seams_DATA/diagram.bmp"))).width() >= 1024);
  EXPECT_TRUE(html.contains(QStringLiteral("<H3>Part</H3>")));

  // Asked for only here, so that the export checks above run even where the tool is not installed.
  K7_REQUIRE_TOOL("pdftotext");
  auto* files = c->findChild<CContainerFileCommands*>();
  ASSERT_NE(files, nullptr);
  ASSERT_TRUE(K7Commands().Update(kCmdPrint).enabled);
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(dir.filePath(QStringLiteral("page.pdf")));
  QString error;
  // Printing straight to a prepared printer avoids the print dialog; the command's enabled state
  // was checked separately.
  ASSERT_TRUE(files->PrintTo(printer, &error)) << error.toStdString();
  const QString page = ToolOutput("pdftotext", {dir.filePath(QStringLiteral("page.pdf")), QStringLiteral("-")}).simplified();
  for (const char* s : {"Measuring values", "Diagram", "Part", "ALU 1.2 PULSE ROOT"})
    EXPECT_TRUE(page.contains(QLatin1String(s))) << s << " in " << page.toStdString();
}
