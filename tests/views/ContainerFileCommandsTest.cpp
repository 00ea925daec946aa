// The container's file commands offscreen, their file dialogs answered by the test: import
// and export through the command map keep the tree's view in step, a backup read's result
// becomes an archive, a printed page carries the device header, and the dialogs' side
// panels show the update version and the Ferlo description with OK gated.
#include "ContainerRig.h"

#include "core/CK7ToolApp.h"
#include "core/K7Commands.h"
#include "core/K7Utilities.h"
#include "core/K7Draw.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/ComTask.h"
#include "devicetree/CK7DeviceTree.h"
#include "devicetree/DataFilePasswords.h"
#include "devicetree/DeviceFileCommands.h"
#include "devicetree/TreeImport.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/ContainerFileCommands.h"
#include "server/ComChannelFactory.h"
#include "core/CWaitDlg.h"
#include "devicecomm/ComChannel.h"
#include "views/DeviceFileDialogs.h"
#include "views/ExportFileNames.h"
#include "views/DeviceTreeModel.h"

#include <QAction>
#include <QMenu>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPageSize>
#include <QPrinter>
#include <QRegularExpression>
#include <QPushButton>
#include <QApplication>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using k7test::PutText;

// A controller with one part, "Root pass".
k7test::ControllerImage MakeController(const char* name) { return k7test::MakeController(name, 1, "Root pass"); }

// The least width of a file dialog's list of files that still shows names (pixels).
constexpr int kMinFileListWidth = 250;

// Texts of the message boxes raised so far, oldest first. The answering hook is a plain function
// with no object to keep state in, so the list lives at namespace level and SetUp empties it.
// Tests count its entries: a size that stays put means a command raised no box.
QStringList g_boxes;
// Stands in for the user: records the text and answers OK at once, so a command that reports
// something runs on without waiting for a click.
int AnswerBox(const QString& text, unsigned) {
  g_boxes << text;
  return kIdOk;
}

// The pool's controller "WELDER ONE" has one part, "Root pass".
class ContainerFiles : public k7test::ContainerRig {
 protected:
  ContainerFiles() : ContainerRig(1, &AnswerBox, "Root pass") {}
  // The list is emptied before the rig starts, so a box raised while the rig sets up stays in it
  // and fails the tests that expect none.
  void SetUp() override {
    g_boxes.clear();
    ContainerRig::SetUp();
  }
  // The file dialog hook is static and outlives a test, while the lambdas set there capture the
  // test's locals by reference. It is removed here, before the rig is taken down, so nothing can
  // call into locals that are gone.
  void TearDown() override {
    CContainerFileCommands::SetFileDialogHook(nullptr);
    ContainerRig::TearDown();
  }
  QString Path(const char* name) const { return env.Root() + '/' + QLatin1String(name); }
};

}  // namespace

TEST_F(ContainerFiles, ExportAndImportThroughTheCommandsKeepTheViewInStep) {
  const TreeHandle folder = c->InsertFolder(pool, QStringLiteral("Line 7"));
  // This move goes straight to the tree data, past the container's own operations, so the model is
  // reset afterwards. Without that the view would still list the controller under the pool.
  ASSERT_TRUE(c->Data().Tree().MoveItem(device, folder));
  c->Model()->ResetAll();
  Select(folder);
  QString proposed;
  // The hook gets the prepared dialog in place of the user. What it reads from the dialog is what
  // the program proposed, and the list it returns is the user's choice; an empty list means the
  // dialog was cancelled.
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
    proposed = d.selectedFiles().value(0);
    EXPECT_EQ(d.acceptMode(), QFileDialog::AcceptSave);
    return QStringList{Path("Line7.k7b")};
  });
  ASSERT_TRUE(K7Commands().Execute(kCmdExport));
  EXPECT_TRUE(proposed.endsWith(QLatin1String("Line 7.K7B"))) << proposed.toStdString();
  ASSERT_TRUE(QFile::exists(Path("Line7.k7b")));
  EXPECT_TRUE(g_boxes.isEmpty());

  CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
    EXPECT_EQ(d.fileMode(), QFileDialog::ExistingFiles);
    return QStringList{Path("Line7.k7b")};
  });
  ASSERT_TRUE(K7Commands().Execute(kCmdImport));
  const TreeHandle imported = c->Tree()->SelectedNode();
  EXPECT_EQ(c->Data().Label(imported), QStringLiteral("Line7"));
  EXPECT_EQ(c->Data().Tree().GetParentItem(imported), pool);
  // A valid index shows that the import itself told the model about the new rows; unlike the move
  // above, no reset is made here.
  EXPECT_TRUE(c->Model()->IndexOf(imported).isValid());
  const TreeHandle copy = FirstWith(imported, TreeFlag::kDevice);
  ASSERT_NE(copy, TREE_NONE);
  EXPECT_EQ(c->Data().Label(copy), QStringLiteral("WELDER ONE"));
  EXPECT_TRUE(c->Model()->IndexOf(copy).isValid());
  EXPECT_TRUE(g_boxes.isEmpty());

  // A file that is nothing: "Import failed!", the file and what is wrong with it. The old
  // database: its own message.
  QFile junk(Path("junk.k7b"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("nothing");
  junk.close();
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) { return QStringList{Path("junk.k7b")}; });
  K7Commands().Execute(kCmdImport);
  ASSERT_EQ(g_boxes.size(), 1);
  EXPECT_TRUE(g_boxes.last().startsWith(LoadK7String(62067)));
  EXPECT_TRUE(g_boxes.last().contains(QLatin1String("junk.k7b")));
  EXPECT_TRUE(g_boxes.last().endsWith(LoadK7String(kIdsImportUnknown))) << g_boxes.last().toStdString();
  // Two files are chosen but the count goes from 1 to 2, so the old database's message is the one
  // box for the whole selection. The text is compared in full: it carries neither the "Import
  // failed!" start nor a reason for the junk file behind it.
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) { return QStringList{Path("kdata.db"), Path("junk.k7b")}; });
  K7Commands().Execute(kCmdImport);
  ASSERT_EQ(g_boxes.size(), 2);
  EXPECT_EQ(g_boxes.last(), LoadK7String(kIdsLegacyDatabase));

  // Cancelled dialogs are no failure.
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) { return QStringList{}; });
  K7Commands().Execute(kCmdImport);
  K7Commands().Execute(kCmdExport);
  EXPECT_EQ(g_boxes.size(), 2);
}

// The device export names its file by the type chosen in the dialog, whatever extension the
// name carried (the dialog proposes "name.K7B"); the dialog's default suffix and proposed name
// follow the chosen filter, and the next export proposes the type chosen last.
TEST_F(ContainerFiles, ExportNamesTheFileByTheChosenType) {
  // The filter number counts from 1, as the export's stored filter index does, while the dialog's
  // list of name filters counts from 0.
  struct Row {
    int filter;
    const char* extension;
    bool text;  // UTF-16 with a byte-order mark
  };
  const Row rows[] = {{2, "htm", true}, {3, "txt", true}, {4, "csv", true}, {1, "k7b", false}};
  Select(device);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extension);
    QString suffix;
    CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
      // The user picks the type in the dialog's list of types.
      auto* types = d.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
      EXPECT_TRUE(types);
      // An ASSERT macro returns without a value and so cannot be used in a lambda that returns a
      // list. A missing type list is therefore recorded by the EXPECT above and the dialog is then
      // cancelled, which avoids a null pointer below.
      if (!types) return QStringList{};
      // Home first, because the list opens on whichever type was chosen last. From the top, filter
      // n takes n - 1 steps down: CSV is 4, so three steps lead to entry 3 of the name filters.
      QTest::keyClick(types, Qt::Key_Home);
      for (int k = 1; k < row.filter; ++k) QTest::keyClick(types, Qt::Key_Down);
      EXPECT_EQ(d.selectedNameFilter(), d.nameFilters().value(row.filter - 1));
      suffix = d.defaultSuffix();
      // The same name with the binary extension is returned for each type, so the extension of the
      // written file can come only from the chosen filter: with filter 2, Line7.K7B must become
      // Line7.htm.
      return QStringList{Path("Line7.K7B")};
    });
    ASSERT_TRUE(K7Commands().Execute(kCmdExport));
    EXPECT_EQ(suffix.toLower(), QLatin1String(row.extension));
    const QString file = Path("Line7.") + QLatin1String(row.extension);
    // For the binary type the returned name already fits and is kept with its capital extension.
    // The name is opened in that exact case because file systems may tell K7B from k7b.
    QFile f(row.filter == 1 ? Path("Line7.K7B") : file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
    // One comparison covers both kinds: text exports must start with the byte-order mark FF FE,
    // and the binary export must not.
    EXPECT_EQ(f.read(2) == QByteArray("\xFF\xFE", 2), row.text);
    f.close();
    // A text export must not leave a second file behind under the name the dialog returned.
    if (row.filter != 1) {
      EXPECT_FALSE(QFile::exists(Path("Line7.K7B")));
    }
    f.remove();
  }
  EXPECT_TRUE(g_boxes.isEmpty());

  // The type chosen last (CSV) is proposed next time, under its own extension.
  K7App()->WriteProfileInt(QStringLiteral("Setup"), QStringLiteral("StdFilterIndex"), 4);
  QString proposed;
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
    proposed = d.selectedFiles().value(0);
    // The stored index 4 counts from 1, so it stands for entry 3 of the list, the CSV filter.
    EXPECT_EQ(d.selectedNameFilter(), d.nameFilters().value(3));
    return QStringList{};
  });
  K7Commands().Execute(kCmdExport);
  EXPECT_TRUE(proposed.endsWith(QLatin1String("WELDER ONE.csv"))) << proposed.toStdString();
}

// A file chosen for a filter keeps a name the filter accepts; another filter's extension is
// replaced; anything else gets the filter's extension.
TEST(ExportFileNames, PathFollowsTheChosenFilter) {
  const QStringList filters{QStringLiteral("K7 Binary Files (*.k7b)"), QStringLiteral("HTML Files (*.htm)"),
                            QStringLiteral("Colon Separated Values (*.csv)"), QStringLiteral("JPEG (*.jpg *.jpeg)")};
  // Filters count from 1 here too. ".2" in v1.2 is no extension of a listed filter, so it belongs
  // to the name and .k7b is appended. The dot in the folder d.x is not taken for an extension
  // either. Filter 9 lies past the end of the list and leaves the path as it is.
  struct Row {
    const char* path;
    int filter;
    const char* want;
  } const rows[] = {
      {"/d/a.K7B", 3, "/d/a.csv"},     {"/d/a", 2, "/d/a.htm"},          {"/d/a.csv", 3, "/d/a.csv"},
      {"/d/a.CSV", 3, "/d/a.CSV"},     {"/d/a.jpeg", 4, "/d/a.jpeg"},    {"/d/a.htm", 4, "/d/a.jpg"},
      {"/d/v1.2", 1, "/d/v1.2.k7b"},   {"/d.x/a", 2, "/d.x/a.htm"},      {"/d/a.k7b", 9, "/d/a.k7b"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(PathForFilter(QString::fromLatin1(r.path), filters, r.filter), QString::fromLatin1(r.want)) << r.path;
  // A filter with several patterns gives its first one as the extension to append, which is why
  // a.htm became a.jpg and not a.jpeg above.
  EXPECT_EQ(FilterExtension(filters[3]), QStringLiteral("jpg"));
  // A wildcard filter names no extension, so the result is empty.
  EXPECT_EQ(FilterExtension(QStringLiteral("All (*.*)")), QString());
}

// Dialogs start in the folder used last, else in the user's documents folder (never the
// program's own folder).
TEST(ExportFileNames, StartFolderIsTheLastOneOrTheDocuments) {
  QTemporaryDir dir;
  EXPECT_EQ(DialogStartFolder(dir.path()), dir.path());
  // The folder "gone" is never created. A remembered folder that no longer exists must lead to the
  // same fallback as having none remembered, which the next line compares.
  const QString fallback = DialogStartFolder(dir.path() + QStringLiteral("/gone"));
  EXPECT_EQ(fallback, DialogStartFolder(QString()));
  EXPECT_NE(fallback, QCoreApplication::applicationDirPath());
  EXPECT_TRUE(QFileInfo(fallback).isDir());
}

// An import that fails says what is wrong with the file: an export for other programs, a
// picture, a damaged item file, an item file of the wrong size, an empty file.
TEST_F(ContainerFiles, ImportFailureSaysWhatIsWrongWithTheFile) {
  auto write = [&](const char* name, const QByteArray& data) {
    QFile f(Path(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  };
  QByteArray part(256, 'p');
  // The trailer is worked out over the intact 256 bytes and one byte is changed afterwards, so
  // content and trailer no longer agree. Changing the byte first would give a trailer that matches
  // the changed data.
  QByteArray damaged = part + TaggedFileTrailer::For(part, 2).Encode();
  damaged[10] = 'x';
  QByteArray shortPart = part.left(200);
  // Here the trailer is made for the shortened 200 bytes and matches them. That leaves the length
  // as the thing to report, which keeps this case apart from the damaged one.
  shortPart += TaggedFileTrailer::For(shortPart, 2).Encode();
  write("part.csv", QByteArray("\xFF\xFE", 2) + QStringLiteral("a;b").toUtf8());
  write("part.png", QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(20, '\0'));
  write("damaged.k7b", damaged);
  write("short.k7b", shortPart);
  write("empty.k7b", QByteArray());
  // Each file with the reason its message must end with. "missing.k7b" is deliberately not written
  // above, so it stands for a file that cannot be opened.
  struct Row {
    const char* file;
    unsigned reason;
  } const rows[] = {{"part.csv", kIdsImportTextExport}, {"part.png", kIdsImportPicture},
                    {"damaged.k7b", kIdsImportDamaged}, {"short.k7b", kIdsImportWrongSize},
                    {"empty.k7b", kIdsImportEmpty},     {"missing.k7b", kIdsImportUnreadable}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    g_boxes.clear();
    CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) { return QStringList{Path(r.file)}; });
    K7Commands().Execute(kCmdImport);
    ASSERT_EQ(g_boxes.size(), 1);
    EXPECT_TRUE(g_boxes.last().startsWith(LoadK7String(62067)));
    EXPECT_TRUE(g_boxes.last().contains(QLatin1String(r.file)));
    EXPECT_TRUE(g_boxes.last().endsWith(LoadK7String(r.reason))) << g_boxes.last().toStdString();
  }
}

// The end of a backup is played without a controller or a channel: the test fills in the finished
// read task itself and hands it to the container, which then has to write the archive.
TEST_F(ContainerFiles, BackupReadResultBecomesAnArchive) {
  if (k7test::FindTool(QStringLiteral("unzip")).isEmpty()) GTEST_SKIP() << "Info-ZIP unzip not installed";
  ComTask done;
  done.Code = kTaskReadDevice;
  done.Ok = 1;
  done.Node = device;
  auto img = MakeController("BACKED UP");
  // Only a Rududori2 controller's image (its bank-8 marker set) is backed up into an archive.
  img[DeviceImage::kBank8FlagOffset] = 1;
  done.Payload = QByteArray(reinterpret_cast<const char*>(img.data()), qsizetype(img.size()));
  // The context carries the path of the archive to write; no file dialog is involved at this
  // stage.
  done.Context = Path("backup.K7B");
  c->OnTaskDone(done);
  QByteArray entry;
  // With -p unzip writes the entry's bytes to standard output, so they can be compared with the
  // payload without unpacking to disk. The password comes from the same function the program
  // offers for its backups.
  ASSERT_EQ(k7test::RunTool(QStringLiteral("unzip"), {QStringLiteral("-P"), QString::fromLatin1(BackupArchivePassword()),
                                                      QStringLiteral("-p"), Path("backup.K7B")},
                            &entry),
            0);
  // A one-program controller's backup holds block 0 and the status block.
  EXPECT_EQ(entry.left(32768), done.Payload.left(32768));
}

TEST_F(ContainerFiles, PrintedPageCarriesTheDeviceHeader) {
  if (k7test::FindTool(QStringLiteral("pdftotext")).isEmpty()) GTEST_SKIP() << "pdftotext not installed";
  // The header texts are written straight into the controller's summary in the tree, since the
  // header is printed from there. The size is checked first because the writes below go to raw
  // offsets.
  auto summary = c->Data().Tree().MutablePayload(device);
  ASSERT_GE(summary.size(), DeviceSummary::kSize);
  PutText(summary.data() + DeviceSummary::kTextOffsets[0], "Plant North", 30);
  PutText(summary.data() + DeviceSummary::kTextOffsets[3], "Robot 12", 30);
  summary[2560] = 'M';
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  ASSERT_NE(part, TREE_NONE);
  Select(part);
  // PrintTo is given no node and prints what the container shows, so the part has to be on display
  // before the call.
  ASSERT_EQ(c->ShownNode(), part);
  auto* commands = c->findChild<CContainerFileCommands*>();
  ASSERT_TRUE(commands);
  const QString pdf = Path("page.pdf");
  // Output goes to a PDF file, so the test needs no real printer and the text can be read back
  // from the file.
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  QString error;
  ASSERT_TRUE(commands->PrintTo(printer, &error)) << error.toStdString();
  QByteArray text;
  ASSERT_EQ(k7test::RunTool(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")}, &text), 0);
  // Line breaks and runs of spaces are folded into single blanks, so that a label of several words
  // is found even if the extracted text spreads it out.
  const QString t = QString::fromUtf8(text).simplified();
  for (const QString& want : {QStringLiteral("WELDER ONE"), LoadK7String(60118), QStringLiteral("Plant North"),
                              LoadK7String(60121), QStringLiteral("Robot 12"), LoadK7String(60127),
                              QStringLiteral("Root pass")})
    EXPECT_TRUE(t.contains(want)) << want.toStdString() << " not in: " << t.toStdString();
}

// A printed part fills the printable width of an A4 page (one inch left, half an inch right):
// the part table below the device header spans most of it, not a corner of the page.
TEST_F(ContainerFiles, PrintedPartFillsThePrintableWidth) {
  K7_REQUIRE_TOOL("pdftotext");
  // A device header above the table, as a controller with its texts filled in prints it.
  auto summary = c->Data().Tree().MutablePayload(device);
  ASSERT_GE(summary.size(), DeviceSummary::kSize);
  PutText(summary.data() + DeviceSummary::kTextOffsets[0], "Plant North", 30);
  PutText(summary.data() + DeviceSummary::kTextOffsets[3], "Robot 12", 30);
  summary[2560] = 'M';
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  ASSERT_NE(part, TREE_NONE);
  Select(part);
  auto* commands = c->findChild<CContainerFileCommands*>();
  ASSERT_TRUE(commands);
  const QString pdf = Path("width.pdf");
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  printer.setPageSize(QPageSize(QPageSize::A4));
  QString error;
  ASSERT_TRUE(commands->PrintTo(printer, &error)) << error.toStdString();
  // Set K7_KEEP_PRINT to a file path to keep the page for a look. QFile::copy does not overwrite,
  // so an older file at that path stays as it was.
  if (qEnvironmentVariableIsSet("K7_KEEP_PRINT")) QFile::copy(pdf, qEnvironmentVariable("K7_KEEP_PRINT"));
  QByteArray html;
  // With -bbox pdftotext lists each word with its rectangle in points (72 to the inch), measured
  // from the top left corner, so a larger y is further down the page.
  ASSERT_EQ(k7test::RunTool(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")}, &html), 0);
  struct Word {
    double x0, y0, x1, y1;
    QString text;
  };
  std::vector<Word> words;
  // Stays 0 if the page element is not found, and the check against 500 below then stops the test.
  // An A4 page is about 595 points wide.
  double pageWidth = 0;
  const QRegularExpression page(QStringLiteral("<page width=\"([0-9.]+)\""));
  const QRegularExpression word(
      QStringLiteral("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>"));
  const QString text = QString::fromUtf8(html);
  if (auto m = page.match(text); m.hasMatch()) pageWidth = m.captured(1).toDouble();
  for (auto it = word.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    words.push_back({m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble(),
                     m.captured(4).toDouble(), m.captured(5)});
  }
  ASSERT_GT(pageWidth, 500.0);
  ASSERT_FALSE(words.empty());
  // The header ends with the part-number row; the table's words lie below it.
  double headerBottom = 0;
  // The rectangles are per word, so a label of several words cannot be looked up as a whole; its
  // last word marks the row. If that word occurs more than once, the lowest one counts.
  const QString lastLabelWord = LoadK7String(60127).split(QLatin1Char(' ')).last();
  for (const Word& w : words)
    if (w.text == lastLabelWord) headerBottom = std::max(headerBottom, w.y1);
  // If the label were not found, the limit would stay 0 and the header's own words would be
  // measured as part of the table.
  ASSERT_GT(headerBottom, 0.0);
  double left = pageWidth, right = 0;
  int tableWords = 0;
  for (const Word& w : words) {
    // The margins hold for header and table alike: 72 points on the left and 36 on the right, with
    // one point of tolerance for rounding.
    EXPECT_GE(w.x0, 72.0 - 1) << w.text.toStdString();
    EXPECT_LE(w.x1, pageWidth - 36.0 + 1) << w.text.toStdString();
    if (w.y0 <= headerBottom) continue;
    ++tableWords;
    left = std::min(left, w.x0);
    right = std::max(right, w.x1);
  }
  ASSERT_GT(tableWords, 5);
  // Both margins together are 72 + 36 = 108 points. On A4 that leaves about 487, so the table has
  // to span more than about 365 points.
  const double printable = pageWidth - 108.0;
  EXPECT_GT(right - left, 0.75 * printable) << "the table spans " << right - left << " of " << printable << " points";
}

TEST_F(ContainerFiles, DialogSidePanelsShowVersionAndDescription) {
  if (k7test::FindTool(QStringLiteral("zip")).isEmpty()) GTEST_SKIP() << "Info-ZIP zip not installed";
  // The ASSERT in this helper leaves just the helper and not the test; a file that could not be
  // written shows up in the steps that use it.
  auto write = [](const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  };
  QByteArray main(131072, 'x');
  std::memcpy(main.data() + 506, "771234", 6);
  // This is the text the version label must show further down.
  std::memcpy(main.data() + 514, "6.24", 4);
  write(Path("e0"), main);
  write(Path("e1"), QByteArray(65536, 'y'));
  ASSERT_EQ(k7test::RunTool("zip", {"-q", "-j", "-P", QString::fromLatin1(FirmwareArchivePassword()), Path("fw.zip"),
                                    Path("e0"), Path("e1")}),
            0);
  QFile zipFile(Path("fw.zip"));
  ASSERT_TRUE(zipFile.open(QIODevice::ReadOnly));
  // The archive is placed behind 1000 bytes of filler, the layout of a self-extracting program.
  // That shifts its entries, so zip -A below corrects the offsets stored in the archive.
  write(Path("K76024.exe"), QByteArray(1000, 'S') + zipFile.readAll());
  ASSERT_EQ(k7test::RunTool("zip", {"-q", "-A", Path("K76024.exe")}), 0);

  CFirmwareFileDialog fw(c.get());
  fw.resize(900, 500);
  fw.show();
  // Called directly, as if the user had just highlighted this file in the list.
  fw.UpdateForPath(Path("K76024.exe"));
  auto* version = fw.findChild<QLabel*>(QStringLiteral("text1600"));
  auto* weld = fw.findChild<QCheckBox*>(QStringLiteral("check1605"));
  ASSERT_TRUE(version && weld);
  EXPECT_EQ(version->text(), QStringLiteral("6.24"));
  EXPECT_TRUE(weld->isEnabled());
  EXPECT_TRUE(fw.OkAllowed());
  if (qEnvironmentVariableIsSet("K7_SCREENSHOTS")) fw.grab().save(qEnvironmentVariable("K7_SCREENSHOTS") + "/firmware.png");
  // e1 is a bare data block and no archive. Moving to it must also clear what the previous file
  // left in the panel, or the old version would appear to belong to the new file.
  fw.UpdateForPath(Path("e1"));
  EXPECT_EQ(version->text(), QString());
  EXPECT_FALSE(weld->isEnabled());
  EXPECT_FALSE(fw.OkAllowed());

  write(Path("d0"), QByteArray(2097152, 'd'));
  write(Path("comment"), "Line 4 data\nset <A>");
  ASSERT_EQ(k7test::RunTool("zip", {"-q", "-j", "-P", QString::fromLatin1(FerloArchivePassword()), Path("FRL0a.bin"),
                                    Path("d0")}),
            0);
  // zip -z reads the archive comment from standard input. The redirection needs a shell, hence sh
  // with both paths in quotes.
  ASSERT_EQ(k7test::RunTool("sh", {"-c", QStringLiteral("zip -q -z '%1' < '%2'").arg(Path("FRL0a.bin"), Path("comment"))}), 0);
  CDataFileDialog info(c.get(), 1);
  info.show();
  info.UpdateForPath(Path("FRL0a.bin"));
  // At its opening size the file list keeps room for names beside the description.
  auto* fileList = info.findChild<QListView*>(QStringLiteral("listView"));
  ASSERT_TRUE(fileList);
  EXPECT_GE(fileList->width(), kMinFileListWidth) << "file list squeezed to " << fileList->width();
  auto* edit = info.findChild<QPlainTextEdit*>(QStringLiteral("edit1035"));
  ASSERT_TRUE(edit);
  // The line break and the angle brackets must come through literally, so the description is shown
  // as plain text and not as markup.
  EXPECT_EQ(edit->toPlainText(), QStringLiteral("Line 4 data\nset <A>"));
  EXPECT_FALSE(info.OkAllowed());  // browse only
  auto* box = info.findChild<QDialogButtonBox*>();
  ASSERT_TRUE(box);
  // The dialog was shown above, so an invisible button has really been hidden; in a dialog that is
  // not shown, isVisible() would be false for any button.
  EXPECT_FALSE(box->button(QDialogButtonBox::Open)->isVisible());
  if (qEnvironmentVariableIsSet("K7_SCREENSHOTS")) info.grab().save(qEnvironmentVariable("K7_SCREENSHOTS") + "/ferloinfo.png");

  // The second argument selects the use: with 1 the dialog just shows descriptions, with 0 it
  // picks a file to send. The same archive that gave no OK above is therefore accepted here.
  CDataFileDialog send(c.get(), 0);
  send.UpdateForPath(Path("FRL0a.bin"));
  EXPECT_TRUE(send.OkAllowed());
  send.UpdateForPath(Path("missing.bin"));
  EXPECT_FALSE(send.OkAllowed());
  EXPECT_TRUE(send.findChild<QPlainTextEdit*>(QStringLiteral("edit1035"))->toPlainText().isEmpty());
}

TEST_F(ContainerFiles, RefusedRestoreShowsItsMessageAndLeavesTheControllerAlone) {
  if (k7test::FindTool(QStringLiteral("zip")).isEmpty()) GTEST_SKIP() << "Info-ZIP zip not installed";
  // An online K7p below a port of kind 5 (no channel: nothing could be queued anyway).
  std::vector<std::uint8_t> record(19, 0);
  // Byte 6 of the port record holds the COM number and byte 10 the port kind; both are 5 here.
  record[6] = 5;
  record[10] = 5;
  const TreeHandle port = c->InsertNode(0x0004000E, record, c->Data().Tree().GetRootItem(), QStringLiteral("COM5"), 2);
  auto img = MakeController("ONLINE");
  img[DeviceImage::kStatusOffset + StatusField::kFirmwareCode] = 124;
  const TreeHandle online = c->InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()),
                                                 port, kKindPorts, 0x18000000, 0x18000000);
  ASSERT_NE(online, TREE_NONE);
  Select(online);
  // The commands are enabled by the kind of port and controller alone: this port has no channel,
  // yet backup and restore are offered.
  EXPECT_TRUE(K7Commands().Update(kCmdRestore).enabled);
  EXPECT_TRUE(K7Commands().Update(kCmdBackup).enabled);
  EXPECT_FALSE(K7Commands().Update(kCmdFirmwareUpdate).enabled);

  QFile plain(Path("image.bin"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.write(QByteArray(qsizetype(DeviceImage::kSize), 'i'));
  plain.close();
  // The entry has the full size of a controller image, but the archive is made without a password,
  // unlike the program's own backups.
  ASSERT_EQ(k7test::RunTool("zip", {"-q", "-j", Path("open.k7b"), Path("image.bin")}), 0);
  // Taken before the attempt, so that the comparison afterwards shows the refused restore left no
  // mark on the controller's node.
  const std::uint32_t flags = c->Data().Tree().GetItemFlags(online);
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
    EXPECT_EQ(d.fileMode(), QFileDialog::ExistingFile);
    return QStringList{Path("open.k7b")};
  });
  K7Commands().Execute(kCmdRestore);
  ASSERT_EQ(g_boxes.size(), 1);
  EXPECT_EQ(g_boxes.last(), LoadK7String(62054));
  EXPECT_TRUE(c->Data().Tree().IsValid(online));
  EXPECT_EQ(c->Data().Tree().GetItemFlags(online), flags);

  // The backup's dialog saves: a new file name is fine.
  bool asked = false;
  // The checks inside the hook count only if it runs, so a flag records that the dialog was really
  // reached. The empty answer then cancels, and no read is started.
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
    asked = true;
    EXPECT_EQ(d.acceptMode(), QFileDialog::AcceptSave);
    EXPECT_NE(d.fileMode(), QFileDialog::ExistingFile);
    EXPECT_TRUE(d.selectedFiles().value(0).endsWith(QLatin1String("ONLINE.K7B")));
    return QStringList{};
  });
  K7Commands().Execute(kCmdBackup);
  EXPECT_TRUE(asked);
  SetReadOnlyMode(true);
  EXPECT_FALSE(K7Commands().Update(kCmdRestore).enabled);
  // Read-only mode is a setting of the whole process and would carry over into the tests that run
  // later.
  SetReadOnlyMode(false);
}

TEST(ContainerFileMenus, PortContextMenusOfferTheFileCommandsByPortKind) {
  k7test::ScopedK7Env env;
  SetReadOnlyMode(false);
  QWidget frame;
  auto c = std::make_unique<CK7Container>(&frame, DeviceTreePaths::InFolder(env.Root()), false);
  frame.resize(1000, 600);
  frame.show();
  const TreeHandle root = c->Data().Tree().GetRootItem();
  // Adds a port node under the root with the COM number and kind in its record. No channel is set,
  // so the menus are judged from the record and the controller below it.
  auto port = [&](int com, int kind) {
    std::vector<std::uint8_t> record(19, 0);
    record[6] = std::uint8_t(com);
    record[10] = std::uint8_t(kind);
    return c->InsertNode(0x0004000E, record, root, QStringLiteral("COM%1").arg(com), 2);
  };
  // Adds a controller below a port, with firmware code and device type patched into its status
  // block, the values that vary between the cases here.
  auto online = [&](TreeHandle p, std::uint8_t firmware, char type) {
    auto img = MakeController("ONLINE");
    img[DeviceImage::kStatusOffset + StatusField::kFirmwareCode] = firmware;
    img[DeviceImage::kStatusOffset + StatusField::kDeviceTypeCode] = std::uint8_t(type);
    return c->InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()), p,
                                kKindPorts, 0x18000000, 0x18000000);
  };
  const TreeHandle k7p = online(port(5, 5), 124, 0);          // device type '6'
  const TreeHandle d7ar = online(port(7, 7), 140, '7');
  const TreeHandle tig = online(port(6, 6), 140, '9');
  // This port gets no controller, so its menu is opened on the port node itself; the other cases
  // use the controller's node.
  const TreeHandle ferlo = port(4, kFerloPortKind);
  const TreeHandle amp = online(port(2, 2), 124, 0);
  c->Model()->ResetAll();

  QString sendText;  // the data-file item's text in the last menu
  // Opens the context menu for a node and returns its commands as one string. An action named
  // "cmd_34868" gives "34868" once its first four characters are cut off, and separators are
  // skipped. sendText is only overwritten if the menu has the data file item, so read it right
  // after a menu that does.
  auto menuFor = [&](TreeHandle node) {
    c->Tree()->SelectNode(node);
    c->Tree()->ReportSelection();
    c->ShowContextMenu(QPoint(10, 10));
    QStringList names;
    for (QAction* a : c->ContextMenu()->actions()) {
      if (!a->isSeparator()) names << a->objectName().mid(4);
      if (a->objectName() == QLatin1String("cmd_34868")) sendText = a->text();
    }
    c->ContextMenu()->hide();
    return names.join(QLatin1Char(' '));
  };
  auto enabled = [&](TreeHandle node, int id) {
    c->Tree()->SelectNode(node);
    c->Tree()->ReportSelection();
    return K7Commands().Update(id).enabled;
  };
  // Just the tail of the menu is compared, including its order; entries ahead of it may change
  // without breaking this test.
  EXPECT_TRUE(menuFor(k7p).endsWith(QLatin1String("40002 34884 34885 34868 34010")));
  EXPECT_EQ(sendText, QStringLiteral("Send K7p data file..."));
  EXPECT_TRUE(menuFor(ferlo).endsWith(QLatin1String("40002 34868")));
  EXPECT_EQ(sendText, QStringLiteral("Send Ferlo data file..."));
  EXPECT_FALSE(menuFor(amp).contains(QLatin1String("34884")));  // a port without backups

  struct Case {
    TreeHandle node;
    bool backup, firmware, data;
  };
  // Backup and restore go together on the ports of kind 5, 6 and 7. Firmware update is offered on
  // kind 7 alone, and sending data on kinds 5 and 7 and on the Ferlo port. The port of kind 2
  // offers none of them.
  for (const Case& k : {Case{k7p, true, false, true}, Case{d7ar, true, true, true}, Case{tig, true, false, false},
                        Case{ferlo, false, false, true}, Case{amp, false, false, false}}) {
    EXPECT_EQ(enabled(k.node, kCmdBackup), k.backup) << c->Data().Label(k.node).toStdString();
    EXPECT_EQ(enabled(k.node, kCmdRestore), k.backup);
    EXPECT_EQ(enabled(k.node, kCmdFirmwareUpdate), k.firmware);
    EXPECT_EQ(enabled(k.node, kCmdSendDataFile), k.data);
  }

  // Read-only mode disables all four; a command that is reached anyway opens no dialog.
  SetReadOnlyMode(true);
  for (int id : {kCmdBackup, kCmdRestore, kCmdFirmwareUpdate, kCmdSendDataFile})
    EXPECT_FALSE(enabled(d7ar, id)) << id;
  bool asked = false;
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) {
    asked = true;
    return QStringList{};
  });
  c->Tree()->SelectNode(d7ar);
  // The handlers are called directly, past the command map that has just reported them disabled,
  // so this tests the handlers' own check of the mode.
  for (CContainerFileCommands* files : c->findChildren<CContainerFileCommands*>()) {
    EXPECT_FALSE(files->OnBackup());
    EXPECT_FALSE(files->OnRestore());
    EXPECT_FALSE(files->OnFirmwareUpdate());
    EXPECT_FALSE(files->OnSendDataFile());
  }
  EXPECT_FALSE(asked);
  SetReadOnlyMode(false);
  // The hook refers to a local of this test, and there is no fixture here whose TearDown would
  // remove it.
  CContainerFileCommands::SetFileDialogHook(nullptr);
  c.reset();
}

TEST(ContainerFileMenus, FerloSendHidesTheWindowBehindTheStandByDialogUntilItsChannelEnds) {
  if (k7test::FindTool(QStringLiteral("zip")).isEmpty()) GTEST_SKIP() << "Info-ZIP zip not installed";
  k7test::ScopedK7Env env;
  SetReadOnlyMode(false);
  QWidget frame;
  auto c = std::make_unique<CK7Container>(&frame, DeviceTreePaths::InFolder(env.Root()), false);
  frame.show();
  std::vector<std::uint8_t> record(19, 0);
  record[6] = 9;
  record[10] = kFerloPortKind;
  const TreeHandle ferlo = c->InsertNode(0x0004000E, record, c->Data().Tree().GetRootItem(), QStringLiteral("COM9"), 2);
  c->Model()->ResetAll();
  // A channel to a COM port that no line stands behind.
  std::unique_ptr<ComChannel> channel = CreateComChannel(0xFFFFFFFFu, 0, 9);
  ASSERT_TRUE(channel);
  // The tree is given a bare pointer and the test keeps the channel. The node's pointer therefore
  // has to be cleared before the channel is destroyed, as is done further down.
  c->Data().SetChannel(ferlo, channel.get());

  const QString entry = env.Root() + QStringLiteral("/data.bin");
  QFile f(entry);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(2097152, 'f'));
  f.close();
  const QString archive = env.Root() + QStringLiteral("/FRL0a.bin");
  ASSERT_EQ(k7test::RunTool("zip", {"-q", "-j", "-P", QString::fromLatin1(FerloArchivePassword()), archive, entry}), 0);
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) { return QStringList{archive}; });
  c->Tree()->SelectNode(ferlo);
  c->Tree()->ReportSelection();
  ASSERT_TRUE(K7Commands().Execute(kCmdSendDataFile));
  CContainerFileCommands::SetFileDialogHook(nullptr);
  // The command hands back no pointer to its dialog, so it is looked up by object name among the
  // top-level windows. The cast on the last return gives both returns the same type, which the
  // lambda needs.
  auto findWait = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("ferloWait")) return w;
    return static_cast<QWidget*>(nullptr);
  };
  // A QPointer turns null when the dialog is deleted, which the test uses as the sign that the
  // transfer is over.
  QPointer<QWidget> wait = findWait();
  ASSERT_TRUE(wait);
  EXPECT_TRUE(qobject_cast<CWaitDlg*>(wait.data()));
  // Whether the transfer ends by itself or its port goes away, the window comes back.
  QTest::qWait(0);
  // With no line behind COM9 the transfer may already have failed while events were processed,
  // taking the dialog with it. The hidden window can be checked only while the dialog is still up;
  // destroying the channel then forces the end.
  if (wait) {
    EXPECT_FALSE(frame.isVisible());
    c->Data().SetChannel(ferlo, nullptr);
    channel.reset();
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return wait.isNull(); }, 60000));
  EXPECT_TRUE(frame.isVisible());
  // Needed if the dialog had already gone and the branch above was skipped, because the channel is
  // then still alive. After that branch the pointer is empty and the reset does nothing.
  c->Data().SetChannel(ferlo, nullptr);
  channel.reset();
  c.reset();
}
