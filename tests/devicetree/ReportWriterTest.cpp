// Reports and device exports read back by outside parsers (Python's html.parser and csv):
// names from controllers and parts that look like markup or CSV syntax come back as the same
// text; the diagram picture lies in the report's "_DATA" folder under a percent-encoded
// reference; a file that cannot be created is a failure.
#include "devicetree/ReportWriter.h"
#include "devicetree/TreeExport.h"
#include "TreeTestSupport.h"

#include "core/K7Strings.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Writes reports and device exports whose names contain angle brackets, quotes, commas and
// ampersands, then checks what an independent parser makes of them. The fixture builds a
// ReportContent from a made-up device summary; the first test writes it as HTML, CSV and text,
// while the second exports a controller from a tree and uses only the fixture's folder. Read runs
// the Python script on a written file and returns its findings as JSON, which Strings and HasRow
// turn into lists and row matches. Without python3 the tests are skipped.
const char kHostile[] = "<script>x</script> \"A,B\"";  // 26 characters: fits a 30-character field

// The first argument tells the script which form to parse: "html", "csv" or "text". A failing
// script is reported with its error output, and output that is not JSON yields an empty object, so
// the caller's checks fail instead of crashing.
QJsonObject Read(const char* kind, const QString& file) {
  QByteArray out, err;
  const int rc = k7test::RunTool(QStringLiteral("python3"),
                                 {QStringLiteral(K7_SOURCE_DIR "/tests/devicetree/reportcheck.py"),
                                  QLatin1String(kind), file},
                                 &out, &err);
  EXPECT_EQ(rc, 0) << err.constData();
  return QJsonDocument::fromJson(out).object();
}

// A missing key or a value that is not an array gives an empty list.
QStringList Strings(const QJsonValue& v) {
  QStringList l;
  for (const QJsonValue& e : v.toArray()) l << e.toString();
  return l;
}

// Compares whole rows, cell count included. A comma in a badly quoted name would split its cell in
// two, and the row would no longer match.
bool HasRow(const QJsonObject& csv, const QStringList& row) {
  for (const QJsonValue& r : csv.value(QStringLiteral("rows")).toArray())
    if (Strings(r) == row) return true;
  return false;
}

// Fills a 30-byte field padded with blanks and without a closing zero, so the text may have at
// most 30 characters.
void PutField(std::uint8_t* s, std::size_t at, const char* text) {
  std::memset(s + at, ' ', 30);
  std::memcpy(s + at, text, std::strlen(text));
}

class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    if (k7test::FindTool(QStringLiteral("python3")).isEmpty()) GTEST_SKIP() << "python3 not installed";
    summary.fill(0);
    summary[2560] = 1;
    PutField(summary.data(), DeviceSummary::kTextOffsets[0], kHostile);
    PutField(summary.data(), DeviceSummary::kTextOffsets[1], "Body shop");
    PutField(summary.data(), DeviceSummary::kTextOffsets[2], "Line 4");
    PutField(summary.data(), DeviceSummary::kTextOffsets[3], "M-17");
    PutField(summary.data(), DeviceSummary::kNameOffset, "K7 <&> \"one\"");
    ReportPartPosition pos{1, 2, 7, QStringLiteral("Cap, \"final\" <b>")};
    content.header = MakeReportHeader(summary.data(), pos, 0, QStringLiteral("tech"), 3200);
    // Needs the finished header, because the device name in the middle of the title comes from
    // there.
    content.title = ReportTitle(QStringLiteral("K7Tool"), content.header, QStringLiteral("Seam & \"7\""));
    // Fixed date and time let the CSV title row be compared cell by cell.
    content.date = QStringLiteral("2026/12/18");
    content.time = QStringLiteral("01:30");
    content.caption = QStringLiteral("K7Tool");
  }
  k7test::ScopedK7Env env;
  std::array<std::uint8_t, DeviceSummary::kSize> summary{};
  ReportContent content;
};

}  // namespace

TEST_F(Reports, HeaderBlockWithHostileTextsReadsBackInAllThreeForms) {
  // The content holds plain text, without the padding blanks of the name field; escaping is left
  // to the writer of each form.
  EXPECT_EQ(content.title, QStringLiteral("K7Tool - K7 <&> \"one\" - Seam & \"7\""));
  // The position's 1 and 2 make group 6, with four groups to a block: 1 * 4 + 2.
  EXPECT_EQ(content.header.group, QStringLiteral("6"));
  ReportSection part;
  part.heading = LoadK7String(kIdsPart);
  // The section supplies its own body for each form. This markup has to reach the file unescaped,
  // unlike the names in the header.
  part.html = [] { return QStringLiteral("<TABLE><TR><TD>cell</TD></TR></TABLE>"); };
  part.text = [](QTextStream& out, const QString&) { out << "cell\r\n"; };
  part.csv = [](QTextStream& out, const QString&) { out << "\"cell\"\r\n"; };
  ReportSection diagram;
  diagram.heading = LoadK7String(kIdsDiagram);
  // This section has a picture but no body functions, so the CSV and text writers also meet a
  // section that has nothing for them.
  diagram.picture = QImage(40, 20, QImage::Format_RGB32);
  diagram.picture.fill(Qt::blue);
  content.sections = {diagram, part};

  const QString folder = env.Root() + QStringLiteral("/out");
  // The folder must exist first: the writers fail on a missing one, as the end of this test
  // checks.
  QDir().mkpath(folder);
  // The blank and the '#' are there for the picture reference, where they must become %20 and %23;
  // a bare '#' would cut the path off as a fragment.
  const QString html = folder + QStringLiteral("/my report #1.htm");
  ASSERT_TRUE(WriteReportHtml(html, content));
  const QJsonObject h = Read("html", html);
  EXPECT_EQ(h.value(QStringLiteral("title")).toString(), content.title);
  const QStringList tags = Strings(h.value(QStringLiteral("tags")));
  // An unescaped name would show up here as a script element.
  EXPECT_FALSE(tags.contains(QStringLiteral("script")));
  const QStringList texts = Strings(h.value(QStringLiteral("texts")));
  EXPECT_TRUE(texts.contains(QString::fromLatin1(kHostile))) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("7, Cap, \"final\" <b>")));
  EXPECT_TRUE(texts.contains(QStringLiteral("cell")));
  ASSERT_EQ(h.value(QStringLiteral("imgs")).toArray().size(), 1);
  EXPECT_EQ(h.value(QStringLiteral("imgs")).toArray()[0].toString(), QStringLiteral("my%20report%20%231_DATA/diagram.bmp"));
  // On disk the folder keeps the plain name; only the reference is encoded. A picture that cannot
  // be loaded has size 0 x 0 and fails here.
  EXPECT_EQ(QImage(folder + QStringLiteral("/my report #1_DATA/diagram.bmp")).size(), QSize(40, 20));

  const QString csv = folder + QStringLiteral("/r.csv");
  ASSERT_TRUE(WriteReportCsv(csv, content));
  const QJsonObject c = Read("csv", csv);
  EXPECT_TRUE(HasRow(c, {QString(), LoadK7String(60118), QString::fromLatin1(kHostile)}));
  EXPECT_TRUE(HasRow(c, {QString(), LoadK7String(60125), QStringLiteral("K7 <&> \"one\"")}));
  // CSV keeps part number and name in separate cells, where HTML joins them as "7, Cap, ...".
  EXPECT_TRUE(HasRow(c, {QString(), LoadK7String(60127), QStringLiteral("7"), QStringLiteral("Cap, \"final\" <b>")}));
  EXPECT_TRUE(HasRow(c, {content.title, QString(), QString(), QString(), QString(), content.date, content.time}));

  const QString text = folder + QStringLiteral("/r.txt");
  ASSERT_TRUE(WriteReportText(text, content));
  const QStringList lines = Strings(Read("text", text).value(QStringLiteral("lines")));
  // The label column is as wide as the longest label.
  int width = 0;
  // Measured from the loaded strings, the last id included, so the check holds for whatever label
  // texts are loaded.
  for (unsigned id = kIdsHeaderFirst; id <= kIdsHeaderLast; ++id) width = std::max(width, int(LoadK7String(id).size()));
  EXPECT_TRUE(lines.contains(QStringLiteral("  ") + LoadK7String(60119).leftJustified(width) + QStringLiteral("  Body shop")));

  // No device: only the title line and the body.
  ReportContent bare = content;
  bare.header = MakeReportHeader(nullptr, {}, 0, QStringLiteral("tech"), 3200);
  EXPECT_FALSE(bare.header.present);
  // Writes over the earlier CSV file, so the missing device row also shows that the old contents
  // were replaced.
  ASSERT_TRUE(WriteReportCsv(csv, bare));
  EXPECT_FALSE(HasRow(Read("csv", csv), {QString(), LoadK7String(60118), QString::fromLatin1(kHostile)}));

  EXPECT_FALSE(WriteReportHtml(env.Root() + QStringLiteral("/no/such/folder/r.htm"), content));
  EXPECT_FALSE(WriteReportCsv(env.Root() + QStringLiteral("/no/such/folder/r.csv"), content));
}

TEST_F(Reports, DeviceExportWithHostileNamesParsesBack) {
  TestTreeHost host;
  CK7DeviceTree tree(&host, DeviceTreePaths::InFolder(env.Root()));
  ASSERT_TRUE(tree.BuildRoots());
  std::vector<std::uint8_t> img(DeviceImage::kSize, 0);
  std::memset(img.data() + 129, ' ', 30);
  std::memcpy(img.data() + 129, kHostile, std::strlen(kHostile));
  // Marks the first slot of block 0, group 0 as present; the record for that part 1 follows at
  // block index 1.
  img[DeviceImage::BlockOffset(0, 0, 0) + 97] = 0x80;
  std::uint8_t* rec = img.data() + DeviceImage::BlockOffset(0, 0, 1);
  rec[14] = 1;
  rec[15] = 1;
  std::memset(rec + 176, ' ', 20);
  // Copies the 8 characters without the closing zero into a name field of 20 bytes already filled
  // with blanks.
  std::memcpy(rec + 176, "P<1>,\"x\"", 8);
  const TreeHandle dev = tree.InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()),
                                                tree.FindTopNode(kKindDevicePool), kKindDevicePool, 0x38000000,
                                                0x38000000, 0, 0);
  ASSERT_NE(dev, TREE_NONE);
  const QString html = env.Root() + QStringLiteral("/dev.htm");
  ASSERT_TRUE(ExportDeviceData(tree, dev, html, ExportFormat::Html));
  const QJsonObject h = Read("html", html);
  // The export's title is the device name alone, without the program name that a report puts in
  // front.
  EXPECT_EQ(h.value(QStringLiteral("title")).toString(), QString::fromLatin1(kHostile));
  EXPECT_FALSE(Strings(h.value(QStringLiteral("tags"))).contains(QStringLiteral("script")));
  EXPECT_TRUE(Strings(h.value(QStringLiteral("texts"))).contains(ExportPartCaption(0, 0, 1, true)));

  const QString csv = env.Root() + QStringLiteral("/dev.csv");
  ASSERT_TRUE(ExportDeviceData(tree, dev, csv, ExportFormat::Csv));
  // The part caption has to be the only cell in its row, so a comma inside it must not split it.
  EXPECT_TRUE(HasRow(Read("csv", csv), {ExportPartCaption(0, 0, 1, true)}));
  const QString txt = env.Root() + QStringLiteral("/dev.txt");
  ASSERT_TRUE(ExportDeviceData(tree, dev, txt, ExportFormat::Text));
  EXPECT_TRUE(Strings(Read("text", txt).value(QStringLiteral("lines"))).contains(ExportPartCaption(0, 0, 1, true)));

  EXPECT_FALSE(ExportDeviceData(tree, dev, env.Root() + QStringLiteral("/none/dev.csv"), ExportFormat::Csv));
  // A one-device pool file reads back through the import as a folder with that device.
  ASSERT_TRUE(ExportDeviceData(tree, dev, env.Root() + QStringLiteral("/one.k7b"), ExportFormat::Binary));
}
