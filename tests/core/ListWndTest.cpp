// The list window over its data interface: the cache over 10^6 rows, staying at the end while
// rows arrive, row attributes, the clipboard commands, the wheel, and the three exports read
// back by Python's csv and html.parser.
#include "core/CK7LogWnd.h"
#include "core/CListWnd.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMenu>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Rows "row <i>\t<i * 7>" generated on demand; counts the rows it handed out.
class NumberedList : public CListWnd {
 public:
  explicit NumberedList(int rows) : m_rows(rows) {}
  QString GetHeaderText() override { return QStringLiteral("Row\tValue"); }
  int GetLineCount() override { return m_rows; }
  // Clips the request to the row count and still returns true, so a range past the end is not a
  // failure: first 9, count 5 on 10 rows appends just row 9.
  bool GetLines(int first, int count, QStringList& rows) override {
    for (int i = first; i < first + count && i < m_rows; ++i) {
      rows << QStringLiteral("row %1\t%2").arg(i).arg(i * 7);
      // Counts rows, not calls, which lets a test check exactly how much a scroll step cost.
      ++fetched;
    }
    return true;
  }
  // Changes the count alone; the tests call UpdateScrollBars() afterwards to make the view take
  // notice.
  void SetRows(int rows) { m_rows = rows; }
  int fetched = 0;

 private:
  int m_rows;
};

// Fixed rows for the exports.
class TableList : public CListWnd {
 public:
  QString header;
  QStringList rows;
  QString GetHeaderText() override { return header; }
  int GetLineCount() override { return int(rows.size()); }
  bool GetLines(int first, int count, QStringList& out) override {
    for (int i = first; i < first + count && i < rows.size(); ++i) out << rows[i];
    return true;
  }
};

// The script goes in through -c, so the file arrives as sys.argv[1]. A non-zero exit code is
// recorded together with stderr, but the output is still returned and the caller's comparison runs
// as well.
QString RunPython(const QString& script, const QString& file) {
  QByteArray out, err;
  const int rc = k7test::RunTool(QStringLiteral("python3"), {QStringLiteral("-c"), script, file}, &out, &err);
  EXPECT_EQ(rc, 0) << err.toStdString();
  return QString::fromUtf8(out);
}

}  // namespace

TEST(ListWnd, CacheHoldsOnlyTheRowsInViewOfAMillion) {
  NumberedList list(1000000);
  list.resize(400, 300);
  list.show();
  list.UpdateScrollBars();
  list.FetchVisibleLines(true);
  const int visible = list.GetListRect().height() / list.LineHeight();
  // The integer division drops a partly visible row, hence the margin of three above the whole
  // rows that fit.
  EXPECT_LE(list.CachedCount(), visible + 3);
  EXPECT_GT(list.CachedCount(), 0);
  // Scroll to the middle: the cache refills there, rows read fresh.
  list.verticalScrollBar()->setValue(500000 * list.LineHeight());
  // Scroll positions are in pixels: row 500000 times the line height puts that row first. Its
  // value column is 500000 * 7 = 3500000.
  EXPECT_EQ(list.FirstCached(), 500000);
  ASSERT_FALSE(list.CachedLines().isEmpty());
  EXPECT_EQ(list.CachedLines().front(), QStringLiteral("row 500000\t3500000"));
  // One line down keeps the overlap and fetches one new row only.
  const int before = list.fetched;
  list.verticalScrollBar()->setValue(500001 * list.LineHeight());
  EXPECT_EQ(list.FirstCached(), 500001);
  EXPECT_EQ(list.fetched - before, 1);
  EXPECT_EQ(list.CachedLines().front(), QStringLiteral("row 500001\t3500007"));
}

TEST(ListWnd, ViewAtTheEndStaysThereWhileRowsArriveAndAScrolledViewStays) {
  NumberedList list(10);
  list.resize(300, 200);
  list.show();
  list.UpdateScrollBars();
  int n = 10;
  // n runs 10, 47, 84 and so on up to 1971, and leaves the loop as 2008. That is why the check
  // after the loop uses n - 37, the last count actually set.
  for (; n <= 2000; n += 37) {
    list.SetRows(n);
    list.UpdateScrollBars();
    QScrollBar* vb = list.verticalScrollBar();
    EXPECT_EQ(vb->value(), vb->maximum()) << n;
  }
  EXPECT_EQ(list.FirstCached() + list.CachedCount(), n - 37);  // the last rows are cached
  // 100 is a pixel offset near the top, far from the end of 1971 rows, so the growth to 3000 rows
  // must not move it.
  list.verticalScrollBar()->setValue(100);
  list.SetRows(3000);
  list.UpdateScrollBars();
  EXPECT_EQ(list.verticalScrollBar()->value(), 100);
}

TEST(ListWnd, RowAttributesAndCells) {
  struct Case {
    QString row;
    int attribute;
    QStringList cells;
  } cases[] = {
      {QStringLiteral("a\tb"), 0, {QStringLiteral("a"), QStringLiteral("b")}},
      {QStringLiteral("a\tb\x01"), 1, {QStringLiteral("a"), QStringLiteral("b\x01")}},
      {QStringLiteral("a\t"), 9, {QStringLiteral("a"), QString()}},  // openable and red
      {QStringLiteral("\t\t"), 9, {QString(), QString(), QString()}},
  };
  for (const Case& c : cases) {
    // The attribute comes from how the row ends: a trailing \x01 gives 1 and a trailing tab gives
    // 9, even when all cells are empty.
    EXPECT_EQ(CListWnd::RowAttribute(c.row), c.attribute) << c.row.toStdString();
    QStringList cells;
    // Splitting keeps empty cells and control characters: two tabs make three cells, and \x01
    // stays in the last one.
    EXPECT_TRUE(CListWnd::SplitLine(c.row, cells));
    EXPECT_EQ(cells, c.cells);
  }
  EXPECT_EQ(CListWnd::RowColor(0x0C), QColor(255, 0, 192));
  EXPECT_FALSE(CListWnd::RowColor(0x03).isValid());
  CLWStrArr arr;
  arr << QStringLiteral("x\x02");
  // Unlike SplitLine(), GetCell() shows a control character as a blank. An index past the last
  // cell also gives one blank, the same filler the CSV export test expects for missing cells.
  EXPECT_EQ(arr.GetCell(0), QStringLiteral("x "));
  EXPECT_EQ(arr.GetCell(3), QStringLiteral(" "));
}

TEST(ListWnd, EmptyListDisablesCopyAndCutAndCopyPutsTextOnTheClipboard) {
  TableList list;
  list.header = QStringLiteral("A\tB");
  std::unique_ptr<QMenu> menu(list.CreateContextMenu(nullptr));
  // Captures the menu pointer by reference, so after the reset below it looks into the new menu. A
  // missing action counts as disabled; the later checks for true prove that both names exist.
  auto enabled = [&](const char* name) {
    auto* a = menu->findChild<QAction*>(QString::fromLatin1(name));
    return a && a->isEnabled();
  };
  EXPECT_FALSE(enabled("cmd_57634"));
  EXPECT_FALSE(enabled("cmd_57635"));
  list.rows = {QStringLiteral("1\ttwo"), QStringLiteral("3\tfour")};
  menu.reset(list.CreateContextMenu(nullptr));
  EXPECT_TRUE(enabled("cmd_57634"));
  EXPECT_TRUE(enabled("cmd_57635"));
  // Nothing is selected here, yet header and all rows are copied. Each column is as wide as its
  // longest cell: "four" makes the second one 4 characters wide.
  list.OnEditCopy();
  EXPECT_EQ(QApplication::clipboard()->text(),
            QStringLiteral("+-+----+\r\n|A|B   |\r\n+-+----+\r\n|1|two |\r\n|3|four|\r\n+-+----+\r\n"));
}

// Page-wise wheel settings (a huge line count) scroll one page per notch, not a flood.
TEST(ListWnd, WheelLinesAreClampedToAPage) {
  NumberedList list(10000);
  list.resize(300, 200);
  list.show();
  list.UpdateScrollBars();
  // The setting belongs to the whole application, so it is put back at the end to keep later tests
  // unaffected.
  const int saved = QApplication::wheelScrollLines();
  QApplication::setWheelScrollLines(3);
  EXPECT_EQ(list.WheelLines(), 3);
  QApplication::setWheelScrollLines(0x7FFFFFFF);
  EXPECT_LE(list.WheelLines(), list.GetListRect().height() / list.LineHeight());
  EXPECT_GE(list.WheelLines(), 1);
  QApplication::setWheelScrollLines(saved);
}

// Cells holding quotes, separators, markup and non-ASCII text come back unchanged.
TEST(ListWnd, ExportsReadBackUnchangedThroughPython) {
  K7_REQUIRE_TOOL("python3");
  TableList list;
  list.header = QStringLiteral("Name\tNote\tPlace");
  list.rows = {
      QStringLiteral("say \"hi\"\ta, b\t<script>alert(1)</script>"),
      QStringLiteral("Grüße\t测试 – ok\tx & y"),
      QStringLiteral("short"),  // missing cells: one blank each
  };
  QTemporaryDir dir;
  const QString csv = dir.filePath(QStringLiteral("out.csv"));
  const QString html = dir.filePath(QStringLiteral("out.htm"));
  ASSERT_TRUE(list.ExportToFile(csv, CListWnd::ExportFormat::Csv, QStringLiteral(",")));
  ASSERT_TRUE(list.ExportToFile(html, CListWnd::ExportFormat::Html));

  const QString csvRead = RunPython(QStringLiteral(
      "import csv,sys,json\n"
      "rows=list(csv.reader(open(sys.argv[1],encoding='utf-16',newline='')))\n"
      "print(json.dumps(rows))\n"), csv);
  const QString expectedCsv = QStringLiteral(
      "[[\"\", \"Name\", \"Note\", \"Place\", \"\"], "
      "[\"\", \"say \\\"hi\\\"\", \"a, b\", \"<script>alert(1)</script>\", \"\"], "
      "[\"\", \"Gr\\u00fc\\u00dfe\", \"\\u6d4b\\u8bd5 \\u2013 ok\", \"x & y\", \"\"], "
      "[\"\", \"short\", \" \", \" \", \"\"]]\n");
  EXPECT_EQ(csvRead, expectedCsv);

  // Collects only text inside td cells and turns character references back into characters. The
  // set of tags is returned too: markup in a cell that was not escaped would show up there as
  // "script".
  const QString htmlRead = RunPython(QStringLiteral(
      "import sys,json\n"
      "from html.parser import HTMLParser\n"
      "class P(HTMLParser):\n"
      "  def __init__(s):\n"
      "    super().__init__(convert_charrefs=True); s.rows=[]; s.cell=None; s.tags=set()\n"
      "  def handle_starttag(s,t,a):\n"
      "    s.tags.add(t)\n"
      "    if t=='tr': s.rows.append([])\n"
      "    if t=='td': s.cell=''\n"
      "  def handle_endtag(s,t):\n"
      "    if t=='td': s.rows[-1].append(s.cell); s.cell=None\n"
      "  def handle_data(s,d):\n"
      "    if s.cell is not None: s.cell+=d\n"
      "p=P(); p.feed(open(sys.argv[1],encoding='utf-16').read())\n"
      "print(json.dumps([p.rows, sorted(p.tags)]))\n"), html);
  // Header cells are plain td cells as well, and missing cells hold a non-breaking space instead
  // of the CSV's ordinary blank.
  const QString expectedHtml = QStringLiteral(
      "[[[\"Name\", \"Note\", \"Place\"], "
      "[\"say \\\"hi\\\"\", \"a, b\", \"<script>alert(1)</script>\"], "
      "[\"Gr\\u00fc\\u00dfe\", \"\\u6d4b\\u8bd5 \\u2013 ok\", \"x & y\"], "
      "[\"short\", \"\\u00a0\", \"\\u00a0\"]], [\"font\", \"table\", \"td\", \"tr\"]]\n");
  EXPECT_EQ(htmlRead, expectedHtml);
}

TEST(ListWnd, TextExportPadsMissingCells) {
  TableList list;
  list.header = QStringLiteral("Key\tValue");
  list.rows = {QStringLiteral("alpha\t1"), QStringLiteral("b")};
  QString text;
  QTextStream out(&text);
  // The second argument is put in front of every line; it does not separate the columns.
  list.ExportText(out, QStringLiteral("\t"));
  // QTextStream buffers its output, so text is complete only after the flush.
  out.flush();
  EXPECT_EQ(text, QStringLiteral("\t+-----+-----+\r\n\t|Key  |Value|\r\n\t+-----+-----+\r\n"
                                 "\t|alpha|1    |\r\n\t|b    |     |\r\n\t+-----+-----+\r\n"));
}

// ---- The time-stamped list ---------------------------------------------------------------

TEST(K7LogWnd, RowsCarryTheArrivalTime) {
  const QDateTime start(QDate(2026, 3, 4), QTime(10, 0, 0, 0));
  // Ties steady time 5000 ms to 10:00:00.000; a row arriving at 6500 is 1500 ms later and gets
  // 10:00:01.500.
  CK7LogWnd log(nullptr, start, 5000);
  EXPECT_EQ(log.FormatRow(QStringLiteral("hello"), 6500), QStringLiteral("10:00:01.500\thello"));
  log.AddLine(QStringLiteral("hello"), 6500);
  QStringList rows;
  ASSERT_TRUE(log.GetLines(0, 5, rows));
  EXPECT_EQ(rows, QStringList{QStringLiteral("10:00:01.500\thello")});
  EXPECT_EQ(log.GetHeaderText(), QStringLiteral("Time\tMessage"));
}

// Past 0x110000 characters the oldest rows go until 0xF0000 or fewer remain; emptying the
// list resets the running size, so later rows are counted from zero.
TEST(K7LogWnd, TrimsTheOldestRowsAndReloadResetsTheSize) {
  CK7LogWnd log;
  const QString text(1000, QLatin1Char('x'));
  const qint64 t = CK7LogWnd::SteadyMs();
  int added = 0;
  // A row is 12 characters of time, a tab and 1000 of text, 1013 in all. The loop therefore ends
  // at 971 rows (983623 characters), still below the upper limit, so nothing has been trimmed yet.
  while (log.RunningSize() <= CK7LogWnd::kTrimTo) {
    log.AddLine(text, t);
    ++added;
  }
  const int before = log.GetLineCount();
  EXPECT_EQ(before, added);
  // Another 200 rows would bring the total to 1186223 characters, past 0x110000 (1114112), so a
  // trim must happen on the way.
  for (int i = 0; i < 200; ++i) log.AddLine(text, t);
  EXPECT_LE(log.RunningSize(), CK7LogWnd::kTrimAbove);
  EXPECT_LT(log.GetLineCount(), before + 200);
  QStringList rows;
  ASSERT_TRUE(log.GetLines(log.GetLineCount() - 1, 1, rows));
  EXPECT_TRUE(rows.front().endsWith(text));
  log.Reload();
  EXPECT_EQ(log.GetLineCount(), 0);
  EXPECT_EQ(log.RunningSize(), 0u);
  log.AddLine(QStringLiteral("after"), t);
  EXPECT_EQ(log.GetLineCount(), 1);
  // The size counts the formatted row, time stamp and tab included: 13 + 5 = 18 characters for
  // "after".
  EXPECT_EQ(log.RunningSize(), quint32(log.FormatRow(QStringLiteral("after"), t).size()));
}
