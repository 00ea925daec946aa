// The part editor view's files and prints, read back by tools nobody here wrote: the ".k7b"
// part file by Python's struct (record, tag, length, byte sum), HTML by html.parser (escaped
// title), text and CSV as UTF-16 by csv, JPEG quality by ImageMagick, and a printed part as a
// one-page PDF titled "K7Tool" whose table lies inside the margins (pdfinfo, pdftoppm). The
// page scaling's passes and mapping are checked on their own.
#include "ViewFixtures.h"

#include "core/CK7ToolApp.h"
#include "core/K7SmallDialogs.h"
#include "views/ExportFileNames.h"
#include "views/PrintScaledPage.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>
#include <QTemporaryDir>

namespace {

QString Python(const QString& script, const QStringList& args, bool* ok) {
  QByteArray out, err;
  const int rc = k7test::RunTool("python3", QStringList{"-c", script} + args, &out, &err);
  *ok = rc == 0;
  if (rc != 0) ADD_FAILURE() << err.toStdString();
  return QString::fromUtf8(out).trimmed();
}

}  // namespace

TEST(PartExport, FilesReadBackByOutsideTools) {
  K7_REQUIRE_TOOL("python3");
  CViewRig rig;
  rig.Load(kKindIPuls);
  rig.host.takenNames.clear();
  ASSERT_TRUE(rig.view->SetPartName("Tom & <Jerry>"));
  QTemporaryDir dir;
  const QByteArray record = rig.Record();
  bool ok = false;

  // Part file: the record, then tag 2, length 256 and the byte sum, little-endian.
  const QString k7b = dir.filePath(QStringLiteral("part.k7b"));
  ASSERT_TRUE(rig.view->ExportToFile(k7b, 1));
  const QString parsed = Python(QStringLiteral(
      "import struct,sys\nb=open(sys.argv[1],'rb').read()\nassert len(b)==268,len(b)\n"
      "tag,n,s=struct.unpack('<III',b[256:])\nassert (tag,n,s)==(2,256,sum(b[:256])),(tag,n,s)\n"
      "print(b[:256].hex())"), {k7b}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed, QString::fromLatin1(record.toHex()));

  // HTML: UTF-16 with a byte-order mark, the title escaped, a table inside.
  const QString htm = dir.filePath(QStringLiteral("part.htm"));
  ASSERT_TRUE(rig.view->ExportToFile(htm, 2));
  const QString html = Python(QStringLiteral(
      "import sys\nfrom html.parser import HTMLParser\nraw=open(sys.argv[1],'rb').read()\n"
      "assert raw[:2]==b'\\xff\\xfe'\ntext=raw.decode('utf-16')\n"
      "class P(HTMLParser):\n def __init__(s):\n  super().__init__(); s.t=None; s.title=''; s.cells=0\n"
      " def handle_starttag(s,tag,a):\n  s.t=tag\n  if tag=='td': s.cells+=1\n"
      " def handle_endtag(s,tag): s.t=None\n"
      " def handle_data(s,d):\n  if s.t=='title': s.title+=d\n"
      "p=P(); p.feed(text); print(p.title); print(p.cells)"), {htm}, &ok);
  ASSERT_TRUE(ok);
  const QStringList lines = html.split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], QStringLiteral("Tom & <Jerry>"));
  EXPECT_GT(lines[1].toInt(), 10);

  // Text and CSV: UTF-16 with a byte-order mark; the CSV's cells hold the part name.
  const QString txt = dir.filePath(QStringLiteral("part.txt"));
  const QString csvPath = dir.filePath(QStringLiteral("part.csv"));
  ASSERT_TRUE(rig.view->ExportToFile(txt, 3));
  ASSERT_TRUE(rig.view->ExportToFile(csvPath, 4));
  const QString csv = Python(QStringLiteral(
      "import csv,io,sys\nt=open(sys.argv[1],'rb').read()\nassert t[:2]==b'\\xff\\xfe'\n"
      "assert 'Tom & <Jerry>' in t.decode('utf-16')\n"
      "c=open(sys.argv[2],'rb').read()\nassert c[:2]==b'\\xff\\xfe'\n"
      "rows=list(csv.reader(io.StringIO(c.decode('utf-16'))))\n"
      "print(len(rows)); print(any('Tom & <Jerry>' in x for r in rows for x in r))"),
      {txt, csvPath}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(csv.split(QLatin1Char('\n')).value(1), QStringLiteral("True"));
  EXPECT_GT(csv.split(QLatin1Char('\n')).value(0).toInt(), 5);

  // Images: BMP, SVG in place of the metafile, JPEG at quality 90.
  ASSERT_TRUE(rig.view->ExportToFile(dir.filePath(QStringLiteral("part.bmp")), 5));
  EXPECT_FALSE(QImage(dir.filePath(QStringLiteral("part.bmp"))).isNull());
  ASSERT_TRUE(rig.view->ExportToFile(dir.filePath(QStringLiteral("part.svg")), 6));
  QFile svg(dir.filePath(QStringLiteral("part.svg")));
  ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
  EXPECT_TRUE(svg.readAll().contains("<svg"));
  const int jpeg = int(CSchweissView::ExportImageFormats().indexOf(QStringLiteral("jpeg")));
  ASSERT_GE(jpeg, 0) << "Qt writes JPEG";
  const QString jpg = dir.filePath(QStringLiteral("part.jpg"));
  ASSERT_TRUE(rig.view->ExportToFile(jpg, 7 + jpeg));
  if (!k7test::FindTool("identify").isEmpty()) {
    QByteArray quality;
    ASSERT_EQ(k7test::RunTool("identify", {"-format", "%m %Q", jpg}, &quality), 0);
    EXPECT_EQ(quality.trimmed(), QByteArray("JPEG 90"));
  }
}

// A file that cannot be created is reported, not taken for success; the dialog path keeps
// the folder and its own filter index.
TEST(PartExport, FailuresAreReportedAndTheDialogRemembers) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  QString error;
  for (int index : {1, 2, 3, 4, 7}) {
    error.clear();
    EXPECT_FALSE(rig.view->ExportToFile(QStringLiteral("/nonexistent-folder/x.out"), index, &error)) << index;
    EXPECT_FALSE(error.isEmpty()) << index;
  }
  QTemporaryDir dir;
  QStringList seen;
  CSchweissView::SetSaveDialogHandler([&](const QStringList& filters, const QString& proposed, int* index) {
    seen = filters;
    EXPECT_EQ(QFileInfo(proposed).completeBaseName(), QStringLiteral("Fixture kind 0")) << proposed.toStdString();
    *index = 3;
    return dir.filePath(QStringLiteral("chosen.txt"));
  });
  EXPECT_TRUE(rig.view->Export());
  CSchweissView::SetSaveDialogHandler(nullptr);
  EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("chosen.txt"))));
  ASSERT_GE(seen.size(), 7);
  EXPECT_TRUE(seen[0].contains(QStringLiteral("*.k7b")));
  EXPECT_TRUE(seen[5].contains(QStringLiteral("*.svg")));
  EXPECT_EQ(K7App()->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("PartExportFilterIndex"), 0), 3);
  EXPECT_EQ(K7App()->GetProfileString(QStringLiteral("Setup"), QStringLiteral("LastExportPath")), dir.path());

  // A material entry has no name cell: the proposal is empty.
  rig.Load(kKindMaterial);
  rig.view->SetPart(nullptr);
  EXPECT_TRUE(rig.view->ProposedExportName().isEmpty());
}

// Every type of the export dialog writes a file named with that type's extension, even when
// the name typed carried another type's (the dialog used to keep ".k7b" for CSV and pictures).
TEST(PartExport, EachChosenTypeNamesItsFile) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  QTemporaryDir dir;
  const QStringList filters = CSchweissView::ExportFilters();
  ASSERT_GE(filters.size(), 7);
  for (int index = 1; index <= filters.size(); ++index) {
    SCOPED_TRACE(filters[index - 1].toStdString());
    CSchweissView::SetSaveDialogHandler([&](const QStringList&, const QString&, int* chosen) {
      *chosen = index;
      return dir.filePath(QStringLiteral("part.k7b"));
    });
    ASSERT_TRUE(rig.view->Export());
    const QString ext = FilterExtension(filters[index - 1]);
    ASSERT_FALSE(ext.isEmpty());
    const QString file = dir.filePath(QStringLiteral("part.") + ext);
    ASSERT_TRUE(QFile::exists(file)) << file.toStdString();
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray head = f.read(2);
    f.close();
    if (index >= 2 && index <= 4) {
      EXPECT_EQ(head, QByteArray("\xFF\xFE", 2));
    }
    if (index >= 5) {
      EXPECT_FALSE(QImageReader::imageFormat(file).isEmpty()) << "not a picture";
    }
    if (index != 1) {
      EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("part.k7b"))));
    }
    QFile::remove(file);
  }
  CSchweissView::SetSaveDialogHandler(nullptr);
}

TEST(PagePrinting, PartPrintsAsOnePdfPageInsideTheMargins) {
  K7_REQUIRE_TOOL("pdfinfo");
  K7_REQUIRE_TOOL("pdftoppm");
  CViewRig rig;
  rig.Load(kKindIPuls);
  QTemporaryDir dir;
  const QString pdf = dir.filePath(QStringLiteral("part.pdf"));
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  printer.setPageSize(QPageSize(QPageSize::A4));
  ASSERT_TRUE(rig.view->Print(printer));
  // K7_KEEP_PRINT=<file.pdf> keeps a copy to look at.
  if (qEnvironmentVariableIsSet("K7_KEEP_PRINT")) QFile::copy(pdf, qEnvironmentVariable("K7_KEEP_PRINT"));

  QByteArray info;
  ASSERT_EQ(k7test::RunTool("pdfinfo", {pdf}, &info), 0);
  auto field = [&info](const char* name) {
    for (const QByteArray& line : info.split('\n'))
      if (line.startsWith(name)) return line.mid(qsizetype(qstrlen(name))).trimmed();
    return QByteArray();
  };
  EXPECT_EQ(field("Pages:"), QByteArray("1")) << info.toStdString();
  EXPECT_EQ(field("Title:"), QByteArray("K7Tool")) << info.toStdString();

  constexpr int kDpi = 36;
  ASSERT_EQ(k7test::RunTool("pdftoppm", {"-r", QString::number(kDpi), "-png", "-singlefile", pdf,
                                         dir.filePath(QStringLiteral("page"))}),
            0);
  QImage page(dir.filePath(QStringLiteral("page.png")));
  ASSERT_FALSE(page.isNull());
  QRect ink;
  for (int y = 0; y < page.height(); ++y)
    for (int x = 0; x < page.width(); ++x)
      if (qGray(page.pixel(x, y)) < 200) ink |= QRect(x, y, 1, 1);
  ASSERT_FALSE(ink.isEmpty()) << "the page is blank";
  // One inch left and top, half an inch right, one inch bottom (a pixel of rounding).
  EXPECT_GE(ink.left(), kDpi - 1);
  EXPECT_GE(ink.top(), kDpi - 1);
  EXPECT_LE(ink.right(), page.width() - kDpi / 2 + 1);
  EXPECT_LE(ink.bottom(), page.height() - kDpi + 1);
  EXPECT_GT(ink.width(), page.width() / 2) << "scaled to the paper";
}

TEST(PagePrinting, AbortBeforePrintingLeavesNoJob) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  QTemporaryDir dir;
  const QString pdf = dir.filePath(QStringLiteral("aborted.pdf"));
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  int passes = 0;
  SetPrintPassHook([&](CPrnWaitDlg& wait, int pass) {
    passes = pass;
    EXPECT_TRUE(wait.isVisible());
    if (pass == 2) wait.findChild<QPushButton*>(QStringLiteral("button2"))->click();
  });
  EXPECT_FALSE(PrintScaledPageTo(printer, [](QPainter&) { return QSize(400 + 0, 300); }, rig.window.get()));
  SetPrintPassHook(nullptr);
  EXPECT_EQ(passes, 2);
  EXPECT_FALSE(QFile::exists(pdf));
  EXPECT_TRUE(rig.window->isEnabled()) << "the parent is enabled again";

  // An empty page is refused with a message, not divided by.
  QString error;
  EXPECT_FALSE(PrintScaledPageTo(printer, [](QPainter&) { return QSize(0, 0); }, nullptr, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(QFile::exists(pdf));
}

TEST(PagePrinting, MeasuringPassesSettle) {
  struct CCase {
    const char* name;
    std::vector<QSize> extents;  // per pass; the last repeats
    int passes;
    QSize printed;
    std::vector<QSize> mappings;  // the mapping each pass was laid out for (empty: default)
  };
  const std::vector<CCase> cases = {
      {"same extent twice", {{800, 600}}, 2, {800, 600}, {{}, {800, 600}}},
      {"grows every pass", {{100, 100}, {200, 200}, {300, 300}, {400, 400}, {500, 500}, {600, 600},
                            {700, 700}, {800, 800}, {900, 900}, {1000, 1000}},
       10, {900, 900}, {}},
      {"shrinks less than 5 %", {{1000, 500}, {960, 500}}, 2, {1000, 500}, {{}, {1000, 500}}},
      {"shrinks 5 %", {{1000, 500}, {950, 500}, {950, 500}}, 3, {950, 500},
       {{}, {1000, 500}, {950, 500}}},
  };
  for (const CCase& c : cases) {
    std::vector<QSize> seen;
    size_t pass = 0;
    const CPageMeasure m = MeasureScaledPage(
        [&](QSize mapping) {
          seen.push_back(mapping);
          const QSize e = c.extents[std::min(pass, c.extents.size() - 1)];
          ++pass;
          return e;
        },
        [] { return false; });
    EXPECT_EQ(m.passes, c.passes) << c.name;
    EXPECT_EQ(m.extent, c.printed) << c.name;
    if (!c.mappings.empty()) {
      EXPECT_EQ(seen, c.mappings) << c.name;
    }
  }
}

TEST(PagePrinting, PageMappingKeepsMarginsAndProportion) {
  // 600 dpi, 4960 x 7016 device units: 4060 x 5816 are available.
  EXPECT_EQ(PageMappingViewport({600, 600}, {4960, 7016}, {0, 0}, {4060, 5816}), QRect(600, 600, 4060, 5816));
  // A wide page fills the width, a tall one the height.
  EXPECT_EQ(PageMappingViewport({600, 600}, {4960, 7016}, {0, 0}, {1000, 500}), QRect(600, 600, 4060, 2030));
  EXPECT_EQ(PageMappingViewport({600, 600}, {4960, 7016}, {0, 0}, {500, 1000}), QRect(600, 600, 2908, 5816));
  // The printable area's offset moves the origin back to one inch from the paper's edge.
  EXPECT_EQ(PageMappingViewport({600, 600}, {4960, 7016}, {50, 40}, {4060, 5816}).topLeft(), QPoint(550, 560));
  EXPECT_TRUE(PageMappingViewport({600, 600}, {4960, 7016}, {0, 0}, {0, 100}).isEmpty());
}
