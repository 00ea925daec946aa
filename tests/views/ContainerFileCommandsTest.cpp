// The container's file commands offscreen, their file dialogs answered by the test: import
// and export through the command map keep the tree's view in step, a backup read's result
// becomes an archive, a printed page carries the device header, and the dialogs' side
// panels show the update version and the Ferlo description with OK gated.
#include "ContainerRig.h"

#include "core/K7Commands.h"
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
#include "views/DeviceTreeModel.h"

#include <QAction>
#include <QMenu>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QApplication>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using k7test::PutText;

// A controller with one part, "Root pass".
k7test::ControllerImage MakeController(const char* name) { return k7test::MakeController(name, 1, "Root pass"); }

QStringList g_boxes;
int AnswerBox(const QString& text, unsigned) {
  g_boxes << text;
  return kIdOk;
}

// The pool's controller "WELDER ONE" has one part, "Root pass".
class ContainerFiles : public k7test::ContainerRig {
 protected:
  ContainerFiles() : ContainerRig(1, &AnswerBox, "Root pass") {}
  void SetUp() override {
    g_boxes.clear();
    ContainerRig::SetUp();
  }
  void TearDown() override {
    CContainerFileCommands::SetFileDialogHook(nullptr);
    ContainerRig::TearDown();
  }
  QString Path(const char* name) const { return env.Root() + '/' + QLatin1String(name); }
};

}  // namespace

TEST_F(ContainerFiles, ExportAndImportThroughTheCommandsKeepTheViewInStep) {
  const TreeHandle folder = c->InsertFolder(pool, QStringLiteral("Line 7"));
  ASSERT_TRUE(c->Data().Tree().MoveItem(device, folder));
  c->Model()->ResetAll();
  Select(folder);
  QString proposed;
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
    proposed = d.selectedFiles().value(0);
    EXPECT_EQ(d.acceptMode(), QFileDialog::AcceptSave);
    return QStringList{Path("Line7.k7b")};
  });
  ASSERT_TRUE(K7Commands().Execute(kCmdIdExportItem));
  EXPECT_TRUE(proposed.endsWith(QLatin1String("Line 7.K7B"))) << proposed.toStdString();
  ASSERT_TRUE(QFile::exists(Path("Line7.k7b")));
  EXPECT_TRUE(g_boxes.isEmpty());

  CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
    EXPECT_EQ(d.fileMode(), QFileDialog::ExistingFiles);
    return QStringList{Path("Line7.k7b")};
  });
  ASSERT_TRUE(K7Commands().Execute(kCmdIdImportFiles));
  const TreeHandle imported = c->Tree()->SelectedNode();
  EXPECT_EQ(c->Data().Label(imported), QStringLiteral("Line7"));
  EXPECT_EQ(c->Data().Tree().GetParentItem(imported), pool);
  EXPECT_TRUE(c->Model()->IndexOf(imported).isValid());
  const TreeHandle copy = FirstWith(imported, TreeFlag::kDevice);
  ASSERT_NE(copy, TREE_NONE);
  EXPECT_EQ(c->Data().Label(copy), QStringLiteral("WELDER ONE"));
  EXPECT_TRUE(c->Model()->IndexOf(copy).isValid());
  EXPECT_TRUE(g_boxes.isEmpty());

  // A file that is nothing: "Import failed!". The old database: its own message.
  QFile junk(Path("junk.k7b"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("nothing");
  junk.close();
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) { return QStringList{Path("junk.k7b")}; });
  K7Commands().Execute(kCmdIdImportFiles);
  ASSERT_EQ(g_boxes.size(), 1);
  EXPECT_EQ(g_boxes.last(), LoadK7String(62067));
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) { return QStringList{Path("kdata.db"), Path("junk.k7b")}; });
  K7Commands().Execute(kCmdIdImportFiles);
  ASSERT_EQ(g_boxes.size(), 2);
  EXPECT_EQ(g_boxes.last(), LoadK7String(kIdsLegacyDatabase));

  // Cancelled dialogs are no failure.
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) { return QStringList{}; });
  K7Commands().Execute(kCmdIdImportFiles);
  K7Commands().Execute(kCmdIdExportItem);
  EXPECT_EQ(g_boxes.size(), 2);
}

TEST_F(ContainerFiles, BackupReadResultBecomesAnArchive) {
  if (k7test::FindTool(QStringLiteral("unzip")).isEmpty()) GTEST_SKIP() << "Info-ZIP unzip not installed";
  ComTask done;
  done.Code = kTaskReadDevice;
  done.Ok = 1;
  done.Param1 = device;
  auto img = MakeController("BACKED UP");
  // Only a Rududori2 controller's image (its bank-8 marker set) is backed up into an archive.
  img[DeviceImage::kBank8FlagOffset] = 1;
  done.Payload = QByteArray(reinterpret_cast<const char*>(img.data()), qsizetype(img.size()));
  done.Context = Path("backup.K7B");
  c->OnTaskDone(done);
  QByteArray entry;
  ASSERT_EQ(k7test::RunTool(QStringLiteral("unzip"), {QStringLiteral("-P"), QString::fromLatin1(BackupArchivePassword()),
                                                      QStringLiteral("-p"), Path("backup.K7B")},
                            &entry),
            0);
  // A one-program controller's backup holds block 0 and the status block.
  EXPECT_EQ(entry.left(32768), done.Payload.left(32768));
}

TEST_F(ContainerFiles, PrintedPageCarriesTheDeviceHeader) {
  if (k7test::FindTool(QStringLiteral("pdftotext")).isEmpty()) GTEST_SKIP() << "pdftotext not installed";
  auto summary = c->Data().Tree().MutablePayload(device);
  ASSERT_GE(summary.size(), DeviceSummary::kSize);
  PutText(summary.data() + DeviceSummary::kTextOffsets[0], "Plant North", 30);
  PutText(summary.data() + DeviceSummary::kTextOffsets[3], "Robot 12", 30);
  summary[2560] = 'M';
  const TreeHandle part = FirstWith(device, TreeFlag::kPart);
  ASSERT_NE(part, TREE_NONE);
  Select(part);
  ASSERT_EQ(c->ShownNode(), part);
  auto* commands = c->findChild<CContainerFileCommands*>();
  ASSERT_TRUE(commands);
  const QString pdf = Path("page.pdf");
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(pdf);
  QString error;
  ASSERT_TRUE(commands->PrintTo(printer, &error)) << error.toStdString();
  QByteArray text;
  ASSERT_EQ(k7test::RunTool(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")}, &text), 0);
  const QString t = QString::fromUtf8(text).simplified();
  for (const QString& want : {QStringLiteral("WELDER ONE"), LoadK7String(60118), QStringLiteral("Plant North"),
                              LoadK7String(60121), QStringLiteral("Robot 12"), LoadK7String(60127),
                              QStringLiteral("Root pass")})
    EXPECT_TRUE(t.contains(want)) << want.toStdString() << " not in: " << t.toStdString();
}

TEST_F(ContainerFiles, DialogSidePanelsShowVersionAndDescription) {
  if (k7test::FindTool(QStringLiteral("zip")).isEmpty()) GTEST_SKIP() << "Info-ZIP zip not installed";
  auto write = [](const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  };
  QByteArray main(131072, 'x');
  std::memcpy(main.data() + 506, "771234", 6);
  std::memcpy(main.data() + 514, "6.24", 4);
  write(Path("e0"), main);
  write(Path("e1"), QByteArray(65536, 'y'));
  ASSERT_EQ(k7test::RunTool("zip", {"-q", "-j", "-P", QString::fromLatin1(FirmwareArchivePassword()), Path("fw.zip"),
                                    Path("e0"), Path("e1")}),
            0);
  QFile zipFile(Path("fw.zip"));
  ASSERT_TRUE(zipFile.open(QIODevice::ReadOnly));
  write(Path("K76024.exe"), QByteArray(1000, 'S') + zipFile.readAll());
  ASSERT_EQ(k7test::RunTool("zip", {"-q", "-A", Path("K76024.exe")}), 0);

  CFirmwareFileDialog fw(c.get());
  fw.resize(900, 500);
  fw.show();
  fw.UpdateForPath(Path("K76024.exe"));
  auto* version = fw.findChild<QLabel*>(QStringLiteral("text1600"));
  auto* weld = fw.findChild<QCheckBox*>(QStringLiteral("check1605"));
  ASSERT_TRUE(version && weld);
  EXPECT_EQ(version->text(), QStringLiteral("6.24"));
  EXPECT_TRUE(weld->isEnabled());
  EXPECT_TRUE(fw.OkAllowed());
  if (qEnvironmentVariableIsSet("K7_SCREENSHOTS")) fw.grab().save(qEnvironmentVariable("K7_SCREENSHOTS") + "/firmware.png");
  fw.UpdateForPath(Path("e1"));
  EXPECT_EQ(version->text(), QString());
  EXPECT_FALSE(weld->isEnabled());
  EXPECT_FALSE(fw.OkAllowed());

  write(Path("d0"), QByteArray(2097152, 'd'));
  write(Path("comment"), "Line 4 data\nset <A>");
  ASSERT_EQ(k7test::RunTool("zip", {"-q", "-j", "-P", QString::fromLatin1(FerloArchivePassword()), Path("FRL0a.bin"),
                                    Path("d0")}),
            0);
  ASSERT_EQ(k7test::RunTool("sh", {"-c", QStringLiteral("zip -q -z '%1' < '%2'").arg(Path("FRL0a.bin"), Path("comment"))}), 0);
  CDataFileDialog info(c.get(), 1);
  info.show();
  info.UpdateForPath(Path("FRL0a.bin"));
  auto* edit = info.findChild<QPlainTextEdit*>(QStringLiteral("edit1035"));
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->toPlainText(), QStringLiteral("Line 4 data\nset <A>"));
  EXPECT_FALSE(info.OkAllowed());  // browse only
  auto* box = info.findChild<QDialogButtonBox*>();
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->button(QDialogButtonBox::Open)->isVisible());
  if (qEnvironmentVariableIsSet("K7_SCREENSHOTS")) info.grab().save(qEnvironmentVariable("K7_SCREENSHOTS") + "/ferloinfo.png");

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
  record[6] = 5;
  record[10] = 5;
  const TreeHandle port = c->InsertNode(0x0004000E, record, c->Data().Tree().GetRootItem(), QStringLiteral("COM5"), 2);
  auto img = MakeController("ONLINE");
  img[DeviceImage::kStatusOffset + StatusField::kFirmwareCode] = 124;
  const TreeHandle online = c->InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()),
                                                 port, kKindPorts, 0x18000000, 0x18000000);
  ASSERT_NE(online, TREE_NONE);
  Select(online);
  EXPECT_TRUE(K7Commands().Update(kCmdIdRestore).enabled);
  EXPECT_TRUE(K7Commands().Update(kCmdIdBackup).enabled);
  EXPECT_FALSE(K7Commands().Update(kCmdIdFirmwareUpdate).enabled);

  QFile plain(Path("image.bin"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.write(QByteArray(qsizetype(DeviceImage::kSize), 'i'));
  plain.close();
  ASSERT_EQ(k7test::RunTool("zip", {"-q", "-j", Path("open.k7b"), Path("image.bin")}), 0);
  const std::uint32_t flags = c->Data().Tree().GetItemFlags(online);
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
    EXPECT_EQ(d.fileMode(), QFileDialog::ExistingFile);
    return QStringList{Path("open.k7b")};
  });
  K7Commands().Execute(kCmdIdRestore);
  ASSERT_EQ(g_boxes.size(), 1);
  EXPECT_EQ(g_boxes.last(), LoadK7String(62054));
  EXPECT_TRUE(c->Data().Tree().IsValid(online));
  EXPECT_EQ(c->Data().Tree().GetItemFlags(online), flags);

  // The backup's dialog saves: a new file name is fine.
  bool asked = false;
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog& d) {
    asked = true;
    EXPECT_EQ(d.acceptMode(), QFileDialog::AcceptSave);
    EXPECT_NE(d.fileMode(), QFileDialog::ExistingFile);
    EXPECT_TRUE(d.selectedFiles().value(0).endsWith(QLatin1String("ONLINE.K7B")));
    return QStringList{};
  });
  K7Commands().Execute(kCmdIdBackup);
  EXPECT_TRUE(asked);
  SetReadOnlyMode(true);
  EXPECT_FALSE(K7Commands().Update(kCmdIdRestore).enabled);
  SetReadOnlyMode(false);
}

TEST(ContainerFileMenus, PortContextMenusOfferTheFileCommandsByPortKind) {
  k7test::ScopedK7Env env;
  SetReadOnlyMode(false);
  // The main window's command actions, as the frame names them.
  QWidget frame;
  for (int id : {34841, 34842, 34876, 34899, 57634, 34843, 40002, kCmdIdBackup, kCmdIdRestore, kCmdIdFirmwareUpdate,
                 kCmdIdSendDataFile}) {
    auto* a = new QAction(QStringLiteral("text %1").arg(id), &frame);
    a->setObjectName(QStringLiteral("cmd_%1").arg(id));
  }
  auto c = std::make_unique<CK7Container>(&frame, DeviceTreePaths::InFolder(env.Root()), false);
  frame.resize(1000, 600);
  frame.show();
  const TreeHandle root = c->Data().Tree().GetRootItem();
  auto port = [&](int com, int kind) {
    std::vector<std::uint8_t> record(19, 0);
    record[6] = std::uint8_t(com);
    record[10] = std::uint8_t(kind);
    return c->InsertNode(0x0004000E, record, root, QStringLiteral("COM%1").arg(com), 2);
  };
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
  const TreeHandle ferlo = port(4, kFerloPortKind);
  const TreeHandle amp = online(port(2, 2), 124, 0);
  c->Model()->ResetAll();

  auto menuFor = [&](TreeHandle node) {
    c->Tree()->SelectNode(node);
    c->Tree()->ReportSelection();
    c->ShowContextMenu(QPoint(10, 10));
    QStringList names;
    for (QAction* a : c->ContextMenu()->actions())
      if (!a->isSeparator()) names << a->objectName().mid(4);
    c->ContextMenu()->hide();
    return names.join(QLatin1Char(' '));
  };
  auto enabled = [&](TreeHandle node, int id) {
    c->Tree()->SelectNode(node);
    c->Tree()->ReportSelection();
    return K7Commands().Update(id).enabled;
  };
  auto* send = frame.findChild<QAction*>(QStringLiteral("cmd_34868"));
  EXPECT_TRUE(menuFor(k7p).endsWith(QLatin1String("40002 34884 34885 34868 34010")));
  EXPECT_EQ(send->text(), QStringLiteral("Send K7p data file..."));
  EXPECT_TRUE(menuFor(ferlo).endsWith(QLatin1String("40002 34868")));
  EXPECT_EQ(send->text(), QStringLiteral("Send Ferlo data file..."));
  EXPECT_FALSE(menuFor(amp).contains(QLatin1String("34884")));  // a port without backups

  struct Case {
    TreeHandle node;
    bool backup, firmware, data;
  };
  for (const Case& k : {Case{k7p, true, false, true}, Case{d7ar, true, true, true}, Case{tig, true, false, false},
                        Case{ferlo, false, false, true}, Case{amp, false, false, false}}) {
    EXPECT_EQ(enabled(k.node, kCmdIdBackup), k.backup) << c->Data().Label(k.node).toStdString();
    EXPECT_EQ(enabled(k.node, kCmdIdRestore), k.backup);
    EXPECT_EQ(enabled(k.node, kCmdIdFirmwareUpdate), k.firmware);
    EXPECT_EQ(enabled(k.node, kCmdIdSendDataFile), k.data);
  }

  // Read-only mode disables all four; a command that is reached anyway opens no dialog.
  SetReadOnlyMode(true);
  for (int id : {kCmdIdBackup, kCmdIdRestore, kCmdIdFirmwareUpdate, kCmdIdSendDataFile})
    EXPECT_FALSE(enabled(d7ar, id)) << id;
  bool asked = false;
  CContainerFileCommands::SetFileDialogHook([&](QFileDialog&) {
    asked = true;
    return QStringList{};
  });
  c->Tree()->SelectNode(d7ar);
  for (CContainerFileCommands* files : c->findChildren<CContainerFileCommands*>()) {
    EXPECT_FALSE(files->OnBackup());
    EXPECT_FALSE(files->OnRestore());
    EXPECT_FALSE(files->OnFirmwareUpdate());
    EXPECT_FALSE(files->OnSendDataFile());
  }
  EXPECT_FALSE(asked);
  SetReadOnlyMode(false);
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
  ASSERT_TRUE(K7Commands().Execute(kCmdIdSendDataFile));
  CContainerFileCommands::SetFileDialogHook(nullptr);
  auto findWait = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("ferloWait")) return w;
    return static_cast<QWidget*>(nullptr);
  };
  QPointer<QWidget> wait = findWait();
  ASSERT_TRUE(wait);
  EXPECT_TRUE(qobject_cast<CWaitDlg*>(wait.data()));
  // Whether the transfer ends by itself or its port goes away, the window comes back.
  QTest::qWait(0);
  if (wait) {
    EXPECT_FALSE(frame.isVisible());
    c->Data().SetChannel(ferlo, nullptr);
    channel.reset();
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return wait.isNull(); }, 60000));
  EXPECT_TRUE(frame.isVisible());
  c->Data().SetChannel(ferlo, nullptr);
  channel.reset();
  c.reset();
}
