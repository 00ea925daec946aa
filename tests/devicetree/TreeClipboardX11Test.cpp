// The device clipboard between processes on a real X server: under xvfb-run this test program
// copies a controller, and a second run of it (another process) pastes it into its own tree;
// a block that xclip puts under the device format one byte short is refused.
#include "TreeTestSupport.h"

#include "devicecomm/ParamImage.h"
#include "devicetree/TreeClipboard.h"

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Members are destroyed in reverse order of declaration: the clipboard object goes first, then the
// operations, the tree, the host and the environment. Keep that order, because each of the upper
// three is constructed from the one declared before it.
struct Rig {
  Rig() {
    tree = std::make_unique<CK7DeviceTree>(&host, DeviceTreePaths::InFolder(env.Root()));
    tree->BuildRoots();
    ops = std::make_unique<CTreeOps>(*tree, nullptr);
    clip = std::make_unique<CTreeClipboard>(*ops);
  }
  k7test::ScopedK7Env env;
  TestTreeHost host;
  std::unique_ptr<CK7DeviceTree> tree;
  std::unique_ptr<CTreeOps> ops;
  std::unique_ptr<CTreeClipboard> clip;
};

// Runs this same executable again under xvfb-run with one gtest filter and collects its merged
// output. Success needs both exit code 0 and the summary line for exactly one passed test, since a
// filter that matches nothing or a skipped test can also exit with 0.
bool RunInside(const char* filter, QByteArray* out) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("K7_CLIP_INNER"), QStringLiteral("1"));
  // Overrides an inherited platform such as offscreen, so that QClipboard in the inner run works
  // with the X server's selection.
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  QProcess run;
  run.setProcessEnvironment(env);
  run.setProcessChannelMode(QProcess::MergedChannels);
  run.start(QStringLiteral("xvfb-run"), {QStringLiteral("-a"), QCoreApplication::applicationFilePath(),
                                         QStringLiteral("--gtest_also_run_disabled_tests"),
                                         QStringLiteral("--gtest_filter=") + QLatin1String(filter)});
  // The limit is three minutes. On a timeout *out stays as it was, so the caller's failure message
  // is empty.
  if (!run.waitForFinished(180000)) return false;
  *out = run.readAll();
  return run.exitCode() == 0 && out->contains("[  PASSED  ] 1 test");
}

}  // namespace

TEST(TreeClipboardX11, ControllerBetweenProcessesAndShortBlockRefused) {
  // The inner process inherits the variable, so this test cannot start a further X session from
  // inside one.
  if (qEnvironmentVariableIsSet("K7_CLIP_INNER")) GTEST_SKIP() << "inside the X session";
  K7_REQUIRE_TOOL("xvfb-run");
  K7_REQUIRE_TOOL("xclip");
  QByteArray out;
  EXPECT_TRUE(RunInside("TreeClipboardX11.DISABLED_CopySide", &out)) << out.toStdString();
}

TEST(TreeClipboardX11, DISABLED_CopySide) {
  Rig rig;
  std::vector<std::uint8_t> img(DeviceImage::kSize, 0);
  std::memset(img.data() + 129, ' ', 30);
  std::memcpy(img.data() + 129, "FROM PROCESS A", 14);
  // Presence bytes count parts from 0 and records count from 1, because record 0 is the group
  // header: index 6 here belongs to record 7 below.
  img[DeviceImage::BlockOffset(0, 2, 0) + 97 + 6] = 0x80;
  std::uint8_t* rec = img.data() + DeviceImage::BlockOffset(0, 2, 7);
  rec[14] = 1;
  rec[15] = 1;
  // A marker byte that the pasting process looks for, which shows that the record's content has
  // crossed and not just the name.
  rec[99] = 0x5A;
  std::memset(rec + 176, ' ', 20);
  const TreeHandle dev = rig.tree->InsertDeviceImage(std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), img.size()),
                                                     rig.tree->FindTopNode(kKindDevicePool), kKindDevicePool, 0x38000000,
                                                     0x38000000, 0, 0);
  ASSERT_TRUE(rig.clip->Copy(dev));
  // Another process pastes it into its own tree.
  QProcess paste;
  paste.setProcessChannelMode(QProcess::MergedChannels);
  // On X11 the data stays with the process that owns the selection, so this process must keep
  // answering requests while the child pastes.
  ASSERT_TRUE(k7test::RunServing(paste, QCoreApplication::applicationFilePath(),
                         {QStringLiteral("--gtest_also_run_disabled_tests"),
                          QStringLiteral("--gtest_filter=TreeClipboardX11.DISABLED_PasteSide")}))
      << paste.readAll().toStdString();
  const QByteArray pasteOut = paste.readAll();
  EXPECT_TRUE(pasteOut.contains("[  PASSED  ] 1 test")) << pasteOut.toStdString();

  // xclip offers a device block one byte short: refused, nothing inserted.
  const QString file = rig.env.Root() + QStringLiteral("/short.bin");
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(qsizetype(DeviceImage::kSize) - 1, '\0'));
  }
  // Withdraws this process's own offer, so that the wait below ends on the block from xclip and
  // not on the controller copied earlier.
  QGuiApplication::clipboard()->clear();
  QProcess write;
  ASSERT_TRUE(k7test::RunServing(write, QStringLiteral("xclip"),
                         {"-selection", "clipboard", "-t", kDeviceClipboardFormat, "-i", file}));
  // Waits up to 200 times 25 ms, five seconds in all. The local event loop lets Qt process the X
  // events that announce the new owner.
  for (int i = 0; i < 200 && !ClipboardHasDevice(); ++i) {
    QEventLoop wait;
    QTimer::singleShot(25, &wait, &QEventLoop::quit);
    wait.exec();
  }
  // The short block still counts as a device here, so the refusal has to come from Paste.
  ASSERT_TRUE(ClipboardHasDevice());
  const TreeHandle pool = rig.tree->FindTopNode(kKindDevicePool);
  const std::size_t count = rig.tree->Tree().ItemCount();
  EXPECT_FALSE(rig.clip->Paste(pool));
  EXPECT_EQ(rig.tree->Tree().ItemCount(), count);
  QGuiApplication::clipboard()->clear();  // the background xclip ends
}

// Passes only while CopySide holds the clipboard in the same X session.
TEST(TreeClipboardX11, DISABLED_PasteSide) {
  Rig rig;
  ASSERT_TRUE(ClipboardHasDevice());
  const TreeHandle pool = rig.tree->FindTopNode(kKindDevicePool);
  TreeHandle pasted = TREE_NONE;
  ASSERT_TRUE(rig.clip->Paste(pool, &pasted));
  EXPECT_EQ(rig.ops->GetItemName(pasted), QStringLiteral("FROM PROCESS A"));
  PartItem item;
  const TreeHandle part = rig.ops->FindPartNode(pasted, 0, 2, 7, &item);
  ASSERT_NE(part, TREE_NONE);
  EXPECT_EQ(item.Record()[99], 0x5A);
}
