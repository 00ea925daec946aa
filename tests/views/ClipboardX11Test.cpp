// The part clipboard between processes on a real X server: under xvfb-run this test program
// copies a part, which xclip (another process) reads as 256 raw bytes under the format
// "K7TOOL_K7_PART_CLIPBOARD_FORMAT"; and a record that xclip offers is pasted into the view.
#include "ViewFixtures.h"

#include "partdata/PartClipboard.h"

#include <QClipboard>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

namespace {

}  // namespace

TEST(PartClipboardX11, CarriesTheRecordBetweenProcesses) {
  if (qEnvironmentVariableIsSet("K7_CLIP_INNER")) GTEST_SKIP() << "inside the X session";
  K7_REQUIRE_TOOL("xvfb-run");
  K7_REQUIRE_TOOL("xclip");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("K7_CLIP_INNER"), QStringLiteral("1"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  QProcess run;
  run.setProcessEnvironment(env);
  run.setProcessChannelMode(QProcess::MergedChannels);
  run.start(QStringLiteral("xvfb-run"),
            {QStringLiteral("-a"), QCoreApplication::applicationFilePath(),
             QStringLiteral("--gtest_also_run_disabled_tests"),
             QStringLiteral("--gtest_filter=PartClipboardX11.DISABLED_InsideXSession")});
  ASSERT_TRUE(run.waitForFinished(120000));
  const QByteArray out = run.readAll();
  EXPECT_EQ(run.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

TEST(PartClipboardX11, DISABLED_InsideXSession) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  const QByteArray copied = rig.Record();
  rig.view->Copy();
  QProcess read;
  ASSERT_TRUE(k7test::RunServing(read, QStringLiteral("xclip"),
                         {"-selection", "clipboard", "-t", kPartClipboardFormat, "-o"}))
      << read.readAllStandardError().toStdString();
  const QByteArray got = read.readAllStandardOutput();
  EXPECT_EQ(got.size(), 256);
  EXPECT_EQ(got, copied);

  // xclip offers another part; the view pastes it.
  rig.view->Model().AttachUndo(nullptr);
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("part.bin"));
  const QByteArray offered = FixtureBytes(kKindMigMag);
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(offered);
  }
  // Our own copy goes first: the part seen next can only be xclip's.
  QGuiApplication::clipboard()->clear();
  ASSERT_FALSE(ClipboardHasPart());
  QProcess write;
  // xclip stays in the background as the owner until another client takes the clipboard.
  ASSERT_TRUE(k7test::RunServing(write, QStringLiteral("xclip"),
                         {"-selection", "clipboard", "-t", kPartClipboardFormat, "-i", file}));
  for (int i = 0; i < 200 && !ClipboardHasPart(); ++i) {
    QEventLoop wait;
    QTimer::singleShot(25, &wait, &QEventLoop::quit);
    wait.exec();
  }
  ASSERT_TRUE(ClipboardHasPart());
  rig.view->Paste();
  EXPECT_EQ(rig.view->Kind(), kKindMigMag);
  EXPECT_EQ(rig.Record().mid(176, 20), offered.mid(176, 20)) << "the pasted part's name";
  rig.view->Copy();  // takes the clipboard back, so the background xclip ends
}
