// The part table: rows resolved to grid cells and pixels, hit testing and keyboard walks,
// drawing into the memory bitmap (whole and cell by cell) and the three exports, checked with
// the real part model on the fixture records and, for the exports, with Python's own parsers.
#include "PartFixtures.h"
#include "support/TestSupport.h"

#include "core/K7Draw.h"
#include "partdata/PartEnvironment.h"
#include "partdata/PartFormat.h"
#include "partdata/PartTable.h"
#include "partdata/SchweissDaten.h"

#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTextStream>

#include <memory>

namespace {

// A model loaded with the fixture record of a kind (or the given bytes).
std::unique_ptr<SchweissDaten> LoadModel(int kind, PartRecord record) {
  auto model = std::make_unique<SchweissDaten>();
  if (kind == kKindDeviceData) {
    model->SetDeviceData(record.data());
  } else if (kind == kKindMaterial) {
    model->SetMaterialData(record.data(), 32);
  } else {
    model->SetPart(record.data());
  }
  return model;
}
std::unique_ptr<SchweissDaten> LoadModel(int kind) { return LoadModel(kind, FixtureRecord(kind)); }

// Replaces the rows of kind 0 for one test.
class CScopedRows {
 public:
  explicit CScopedRows(std::vector<ParamDesc> rows) : m_rows(std::move(rows)) {
    CPartEnvironment::Get().SetRowSource([this](int kind) {
      return kind == 0 ? std::span<const ParamDesc>(m_rows) : std::span<const ParamDesc>();
    });
  }
  ~CScopedRows() { CPartEnvironment::Get().SetRowSource(nullptr); }

 private:
  std::vector<ParamDesc> m_rows;
};

ParamDesc Row(int c0, int c1, int r0, int r1, int type, int a1, int a2, uint32_t flags = 0,
              int offset = kNoOffset) {
  ParamDesc d;
  d.firstColumn = c0, d.lastColumn = c1, d.firstRow = r0, d.lastRow = r1;
  d.type = uint16_t(type), d.arg1 = uint16_t(a1), d.arg2 = uint16_t(a2);
  d.flags = flags, d.offset = uint16_t(offset);
  return d;
}

int FontHeight(const CPartTable& t) { return QFontMetrics(t.Fonts().normal).height(); }

QString RunPython(const QString& script, const QByteArray& input) {
  QByteArray out, err;
  const int rc = k7test::RunTool(k7test::FindTool("python3"), {"-c", script}, &out, &err, 60000, input);
  EXPECT_EQ(rc, 0) << err.toStdString();
  return QString::fromUtf8(out);
}

int CountDiffering(const QImage& a, const QImage& b, const QRect& allowed, int* outside) {
  int differing = 0;
  *outside = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) {
        ++differing;
        if (!allowed.contains(x, y)) ++*outside;
      }
  return differing;
}

int FindCaptionValue(const SchweissDaten& m, const CPartTable& t, int caption) {
  int captionRow = -1;
  for (int i = 0; i < m.RowCount() && captionRow < 0; ++i)
    if (m.Row(i).type == kPtCaption && m.Row(i).arg1 == caption) captionRow = i;
  if (captionRow < 0) return -1;
  for (int i = 0; i < m.RowCount(); ++i)
    if (i != captionRow && t.GridRow(i).firstRow == t.GridRow(captionRow).firstRow &&
        t.GridRow(i).firstColumn == t.GridRow(captionRow).lastColumn + 1)
      return i;
  return -1;
}

}  // namespace

TEST(PartTableLayout, RelativeRowsFollowThePreviousRow) {
  // Scenario: two relative rows (0, 7, -2, 1) after a row ending at grid row 0 take grid rows
  // 1 and 2 over columns 0-6; an absolute row with negative values counts back from the one
  // before it.
  CScopedRows rows({Row(0, 0, 0, 0, kPtCaption, 0, 0),
                    Row(0, 7, -2, 1, kPtCaption, 1, 0, kPfRelative),
                    Row(0, 7, -2, 1, kPtCaption, 2, 0, kPfRelative),
                    Row(-1, -2, -1, -1, kPtCaption, 3, 0)});
  PartRecord r = FixtureRecord(0);
  auto model = LoadModel(0, r);
  CPartTable table(model.get());
  table.Layout();
  ASSERT_EQ(table.RowCount(), 4);
  struct Want { int c0, c1, r0, r1; } want[] = {{0, 0, 0, 0}, {0, 6, 1, 1}, {0, 6, 2, 2}, {6, 7, 2, 2}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.GridRow(i).firstColumn, want[i].c0);
    EXPECT_EQ(table.GridRow(i).lastColumn, want[i].c1);
    EXPECT_EQ(table.GridRow(i).firstRow, want[i].r0);
    EXPECT_EQ(table.GridRow(i).lastRow, want[i].r1);
    EXPECT_EQ(table.GridRow(i).flags & kPfRelative, 0u);
  }
}

TEST(PartTableLayout, ColumnsAndRowsAreSizedFromTheMeasuredTexts) {
  // Scenario: a single-column table is 8 + width + 8 wide and 7 + rows + 7 high; a caption
  // spanning three columns that needs more than they give spreads the excess from the left
  // (100 pixels become 33, 33 and 34).
  {
    CScopedRows rows({Row(0, 0, 0, 0, kPtCaption, 0, 0)});
    auto model = LoadModel(0);
    CPartTable table(model.get());
    const QSize size = table.Layout();
    const int need = table.CachedWidth(0);
    EXPECT_EQ(need, table.MeasureCell(0) + 8);
    EXPECT_EQ(size.width(), 8 + need + 8);
    EXPECT_EQ(size.height(), 7 + FontHeight(table) + 4 + 7);
    EXPECT_EQ(table.CellRect(0), QRect(8, 7, need, FontHeight(table) + 4));
  }
  {
    // Three hex cells ("88") fix the columns; a 20-character text over all three needs more.
    CScopedRows rows({Row(0, 0, 0, 0, kPtHex, 0, 255, 0, 1), Row(1, 1, 0, 0, kPtHex, 0, 255, 0, 2),
                      Row(2, 2, 0, 0, kPtHex, 0, 255, 0, 3), Row(0, 2, 1, 1, kPtText, 0x02, 20, 0, 196)});
    auto model = LoadModel(0);
    CPartTable table(model.get());
    table.Layout();
    const int single = table.MeasureCell(0) + 8;
    const int wide = table.MeasureCell(3) + 8;
    const int missing = wide - 3 * single;
    ASSERT_GT(missing, 2);
    const int add0 = missing / 3, add1 = (missing - add0) / 2, add2 = missing - add0 - add1;
    EXPECT_EQ(table.CellRect(0).width(), single + add0);
    EXPECT_EQ(table.CellRect(1).width(), single + add1);
    EXPECT_EQ(table.CellRect(2).width(), single + add2);
    EXPECT_EQ(table.CellRect(1).left(), table.CellRect(0).left() + table.CellRect(0).width() + 6);
    EXPECT_EQ(table.CellRect(3).top(), table.CellRect(0).bottom() + 1 + 4);
    int column = -1, gridRow = -1, span = 0;
    const QRect wideRect = table.CellRect(3);
    ASSERT_TRUE(table.FindGridCell(wideRect.left(), wideRect.left() + wideRect.width(), wideRect.top(),
                                   &column, &gridRow, &span));
    EXPECT_EQ(column, 0);
    EXPECT_EQ(gridRow, 1);
    EXPECT_EQ(span, 3);
    EXPECT_FALSE(table.FindGridCell(wideRect.left() + 1, wideRect.right(), wideRect.top(), &column,
                                    &gridRow, &span));
  }
}

TEST(PartTableLayout, WidthCacheKeepsCaptionsWithEqualLowBytesApart) {
  // Scenario: captions 36 ("Voltage") and 292 (empty) share their low byte; each must keep
  // its own width.
  CScopedRows rows({Row(0, 0, 0, 0, kPtCaption, 36, 0), Row(0, 0, 1, 1, kPtCaption, 292, 0)});
  auto model = LoadModel(0);
  CPartTable table(model.get());
  table.Layout();
  EXPECT_GT(table.CachedWidth(0), table.CachedWidth(1));
  EXPECT_EQ(table.CachedWidth(1), 8);
}

TEST(PartTableHit, OnlyEditableCellsAreHitAndWalkedTo) {
  // Scenario: captions cannot be hit; a value cell is hit at its centre, also when the table
  // is drawn at an origin; the keyboard walk wraps at both ends.
  auto model = LoadModel(0);
  CPartTable table(model.get());
  table.Layout();
  QImage target(table.Size() + QSize(100, 50), QImage::Format_RGB32);
  QPainter p(&target);
  table.Draw(p, 100, 50);
  p.end();
  const int preFlow = FindCaptionValue(*model, table, 5);
  ASSERT_GE(preFlow, 0);
  const QPoint centre = table.CellRect(preFlow).center() + QPoint(100, 50);
  QRect hit;
  EXPECT_EQ(table.HitTest(centre.x(), centre.y(), &hit), preFlow);
  EXPECT_EQ(hit, table.CellRect(preFlow).translated(100, 50));
  EXPECT_EQ(table.HitTest(centre.x() - 100, centre.y() - 50), -1);  // outside the moved table
  int caption = -1;
  for (int i = 0; i < model->RowCount() && caption < 0; ++i)
    if (model->Row(i).type == kPtCaption && model->Row(i).arg1 == 5) caption = i;
  const QPoint captionCentre = table.CellRect(caption).center() + QPoint(100, 50);
  EXPECT_EQ(table.HitTest(captionCentre.x(), captionCentre.y()), -1);
  EXPECT_FALSE(table.GetCellRect(caption, &hit));
  EXPECT_EQ(table.NextEditableCell(caption, 0), -1);
  EXPECT_EQ(table.NextEditableCell(preFlow, 0), preFlow);

  int first = -1, last = -1;
  for (int i = 0; i < model->RowCount(); ++i)
    if (model->GetCellFlags(i) & kCellEditable) {
      if (first < 0) first = i;
      last = i;
    }
  ASSERT_LT(first, last);
  EXPECT_EQ(table.NextEditableCell(last, +1), first);
  EXPECT_EQ(table.NextEditableCell(first, -1), last);
  EXPECT_GT(table.NextEditableCell(first, +1), first);
  EXPECT_EQ(table.NextEditableCell(-1, +1), first);
}

TEST(PartTableHit, TypeVersionCaptionOfADeviceBlockIsHitEvenReadOnly) {
  auto model = std::make_unique<SchweissDaten>();
  PartRecord r = FixtureRecord(248);
  model->SetDeviceData(r.data(), false, true);
  CPartTable table(model.get());
  table.Layout();
  int caption = -1;
  for (int i = 0; i < model->RowCount() && caption < 0; ++i)
    if (model->Row(i).type == kPtCaption && model->Row(i).arg1 == 152) caption = i;
  ASSERT_GE(caption, 0);
  const QPoint c = table.CellRect(caption).center();
  EXPECT_EQ(table.HitTest(c.x(), c.y()), caption);
  EXPECT_EQ(table.NextEditableCell(caption, +1), caption);  // the only editable cell
}

TEST(PartTableDraw, OneChangedCellRepaintsOnlyItsRectangle) {
  // Scenario: after an edit of the gas pre-flow the redraw paints that one cell and reports
  // its frame rectangle; every changed pixel of the bitmap lies inside it.
  auto model = LoadModel(0);
  CPartTable table(model.get());
  const QImage before = table.Bitmap().copy();
  ASSERT_EQ(before.size(), table.Size());
  EXPECT_TRUE(table.Redraw().isEmpty());  // nothing changed yet
  const int preFlow = FindCaptionValue(*model, table, 5);
  const int offset = model->Row(preFlow).offset;
  model->MutableRecord().SetU8(offset, uint8_t(model->Record().U8(offset) == 100 ? 150 : 100));
  const QVector<QRect> damaged = table.Redraw();
  ASSERT_EQ(damaged.size(), 1);
  EXPECT_EQ(damaged[0], table.CellRect(preFlow).adjusted(-3, -2, 3, 2));
  int outside = 0;
  EXPECT_GT(CountDiffering(before, table.Bitmap(), damaged[0], &outside), 0);
  EXPECT_EQ(outside, 0);
}

TEST(PartTableDraw, EmptyKindHasNoBitmapAndReadOnlyIsDimmed) {
  auto empty = std::make_unique<SchweissDaten>();
  empty->SetPart(nullptr);
  CPartTable none(empty.get());
  EXPECT_EQ(none.GetBitmapSize(), QSize(0, 0));
  QImage target(10, 10, QImage::Format_RGB32);
  target.fill(Qt::red);
  QPainter p(&target);
  none.Draw(p, 0, 0);
  p.end();
  EXPECT_EQ(target.pixel(5, 5), QColor(Qt::red).rgb());

  // The table background (top-left corner) in read-only mode is the dimmed palette colour.
  auto model = std::make_unique<SchweissDaten>();
  PartRecord r = FixtureRecord(0);
  model->SetPart(r.data(), false, false, true);
  CPartTable table(model.get());
  const QColor back = K7ColorToQColor(GetPaletteColor(53, true));
  const QColor dimmed(back.red() * 37 / 64 + 64, back.green() * 37 / 64 + 64, back.blue() * 37 / 64 + 64);
  EXPECT_EQ(QColor(table.Bitmap().pixel(0, 0)), dimmed);
}

TEST(PartTableDraw, RenderAndCreateBitmapRestoreTheScreenLayout) {
  auto model = LoadModel(4);
  CPartTable table(model.get());
  const QSize screen = table.GetBitmapSize();
  QImage page(2000, 2000, QImage::Format_RGB32);
  QPainter p(&page);
  const QSize big = table.Render(p, 240);
  p.end();
  EXPECT_GT(big.width(), screen.width());
  EXPECT_EQ(table.CreateBitmap(240).size(), big);
  EXPECT_EQ(table.GetBitmapSize(), screen);
}

// ---- exports ----

TEST(PartTableExport, TextExportOfEveryKindMatchesItsGoldenFile) {
  // Scenario: one fixture per kind exported as framed text; a change in layout, texts or
  // formatting shows up as a difference. K7_WRITE_GOLDEN=1 rewrites the expected files.
  const bool write = qEnvironmentVariableIsSet("K7_WRITE_GOLDEN");
  for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 248, 249}) {
    SCOPED_TRACE(kind);
    auto model = LoadModel(kind);
    CPartTable table(model.get());
    QString text;
    QTextStream out(&text);
    table.ExportText(out, QStringLiteral("> "));
    out.flush();
    const QString path = QStringLiteral(K7_TEST_DATA_DIR "/export_kind%1.txt").arg(kind);
    if (write) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(text.toUtf8());
      continue;
    }
    const QString expected = QString::fromUtf8(ReadFixtureBytes(QStringLiteral("export_kind%1.txt").arg(kind)));
    EXPECT_EQ(text.toStdString(), expected.toStdString());
  }
}

TEST(PartTableExport, GoldenTextExportsAreWellFramed) {
  // Scenario: the golden files were written by the program; a reader written from the frame
  // rules alone (border and text lines alternate, equal widths, corners and bars on one column
  // grid, vertical lines unbroken) checks that each of them is a well-formed framed table.
  K7_REQUIRE_TOOL("python3");
  QStringList args{QStringLiteral(K7_SOURCE_DIR "/tests/partdata/check_text_frames.py"), QStringLiteral("> ")};
  for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 248, 249})
    args << QStringLiteral(K7_TEST_DATA_DIR "/export_kind%1.txt").arg(kind);
  QByteArray out, err;
  EXPECT_EQ(k7test::RunTool(QStringLiteral("python3"), args, &out, &err), 0) << out.constData() << err.constData();
  EXPECT_TRUE(out.contains("OK"));
}

TEST(PartTableExport, HtmlKeepsAHostileNameAsText) {
  // Scenario: a part named <b>&"x" exported as HTML: Python's parser must see the name as
  // text of a cell, and no <b> element; colours are #RRGGBB.
  K7_REQUIRE_TOOL("python3");
  PartRecord r = FixtureRecord(0);
  r.SetBytes(kOffPartName, "<b>&\"x\"", kPartNameLength);
  auto model = LoadModel(0, r);
  CPartTable table(model.get());
  const QString html = table.ExportHtml();
  const QString script = QStringLiteral(
      "import sys, html.parser, re\n"
      "class P(html.parser.HTMLParser):\n"
      "  def __init__(s):\n"
      "    super().__init__(convert_charrefs=True); s.tags=set(); s.texts=[]; s.colors=[]\n"
      "  def handle_starttag(s, tag, attrs):\n"
      "    s.tags.add(tag)\n"
      "    s.colors += [v for k, v in attrs if k in ('bgcolor', 'color')]\n"
      "  def handle_data(s, d):\n"
      "    if d.strip(): s.texts.append(d.strip())\n"
      "p = P(); p.feed(sys.stdin.read()); p.close()\n"
      "print('name' if '<b>&\"x\"' in p.texts else 'noname')\n"
      "print('bold' if 'b' in p.tags else 'nobold')\n"
      "print('rgb' if p.colors and all(re.fullmatch('#[0-9A-F]{6}', c) for c in p.colors) else 'badcolor')\n"
      "print(sorted(p.tags))\n");
  const QStringList lines = RunPython(script, html.toUtf8()).split(QLatin1Char('\n'));
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[0], QStringLiteral("name"));
  EXPECT_EQ(lines[1], QStringLiteral("nobold"));
  EXPECT_EQ(lines[2], QStringLiteral("rgb"));
  EXPECT_EQ(lines[3], QStringLiteral("['font', 'table', 'td', 'tr']"));
  // Name cell background: inverse (black after mapping), text white.
  EXPECT_TRUE(html.contains(QStringLiteral("BGCOLOR=#000000")));
}

TEST(PartTableExport, CsvRowsHaveOneFieldCountAndKeepQuotesAndSeparators) {
  // Scenario: a name holding a comma and a quotation mark must come back whole from Python's
  // csv reader, and every line of an export has the same number of fields.
  K7_REQUIRE_TOOL("python3");
  QTemporaryDir dir;
  QStringList files;
  std::vector<int> fieldCounts;
  const int kinds[] = {0, 3, 9, 248, 249};
  for (int kind : kinds) {
    PartRecord r = FixtureRecord(kind);
    if (kind < 10) r.SetBytes(kOffPartName, "a,\"b\"", kPartNameLength);
    if (kind == 248) r.SetBytes(15, "a,\"b\"", 30);
    auto model = LoadModel(kind, r);
    CPartTable table(model.get());
    QString csv;
    QTextStream out(&csv);
    table.ExportCsv(out, QString());
    out.flush();
    files << dir.filePath(QStringLiteral("kind%1.csv").arg(kind));
    QFile f(files.back());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(csv.toUtf8());
    fieldCounts.push_back(table.LargestColumn() + 2);
  }
  // One line per file: the distinct field counts, then the fields that hold "a,".
  const QString script = QStringLiteral(
      "import sys, csv\n"
      "for name in sys.argv[1:]:\n"
      "  with open(name, newline='', encoding='utf-8') as f: rows = list(csv.reader(f))\n"
      "  print(sorted(set(len(r) for r in rows)), [c for r in rows for c in r if 'a,' in c])\n");
  QByteArray out, err;
  ASSERT_EQ(k7test::RunTool(k7test::FindTool("python3"), QStringList{"-c", script} + files, &out, &err), 0)
      << err.toStdString();
  const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'));
  for (size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(kinds[i]);
    const QString name = kinds[i] == 249 ? QStringLiteral("[]") : QStringLiteral("['a,\"b\"']");
    EXPECT_EQ(lines.value(int(i)), QStringLiteral("[%1] %2").arg(fieldCounts[i]).arg(name));
  }
}

TEST(PartTableExport, SpanningCaptionIsQuotedAndFollowedByOneCommaPerColumn) {
  CScopedRows rows({Row(0, 2, 0, 0, kPtCaption, 7, 0), Row(0, 0, 1, 1, kPtCaption, 0, 0)});
  auto model = LoadModel(0);
  CPartTable table(model.get());
  QString csv;
  QTextStream out(&csv);
  table.ExportCsv(out, QStringLiteral("#"));
  out.flush();
  EXPECT_EQ(csv, QStringLiteral("#\"Miscellaneous\",,,\r\n#\"Process\",,,\r\n"));
}

TEST(PartTableDraw, ChangedCellsCarryTheirFrames) {
  // Scenario: a value that differs from the reference record and from the load copy shows the
  // double reference frame outside (colour 58) and the single load-copy frame on its edge
  // (colour 59); differing only from the load copy gives the double frame in colour 59.
  PartRecord r = FixtureRecord(0);
  r.SetU8(kOffUserMode, 2);
  SchweissDaten model;
  model.SetPart(r.data());
  CPartTable table(&model);
  table.Bitmap();
  const int preFlow = FindCaptionValue(model, table, 5);
  ASSERT_GE(preFlow, 0);
  const int offset = model.Row(preFlow).offset;
  const uint8_t other = uint8_t(r.U8(offset) == 100 ? 150 : 100);
  const QColor reference = K7ColorToQColor(GetPaletteColor(58, true));
  const QColor loaded = K7ColorToQColor(GetPaletteColor(59, true));
  ASSERT_NE(reference, loaded);

  model.MutableRecord().SetU8(offset, other);  // differs from the load copy only
  table.Redraw();
  const QRect cell = table.CellRect(preFlow);
  const int y = cell.center().y();
  EXPECT_EQ(QColor(table.Bitmap().pixel(cell.left() - 2, y)), loaded);
  EXPECT_EQ(QColor(table.Bitmap().pixel(cell.left() - 1, y)), loaded);

  PartRecord reference0 = r;
  reference0.SetU8(offset, uint8_t(other + 1));
  model.SetOriginal(reference0.data());  // now also differs from the reference
  table.Redraw();
  EXPECT_EQ(QColor(table.Bitmap().pixel(cell.left() - 2, y)), reference);
  EXPECT_EQ(QColor(table.Bitmap().pixel(cell.left() - 1, y)), reference);
  EXPECT_EQ(QColor(table.Bitmap().pixel(cell.left(), y)), loaded);
}
