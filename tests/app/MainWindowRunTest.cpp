// The GUI's main window end to end: it ends on the D-Bus method Terminate of its session bus
// (a private dbus-daemon here) and on SIGTERM, and both times saves its placement and bars in
// "MAIN_WINDOW" of the account's settings file.
#include "core/K7ServerControl.h"
#include "core/K7Utilities.h"
#include "platform/CNamedLock.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

namespace {

QByteArray ReadIni(const k7test::ScopedK7Env& env) {
  const QStringList inis = QDir(env.DataDir()).entryList({"*.INI"}, QDir::Files);
  if (inis.size() != 1) return {};
  QFile ini(env.DataDir() + "/" + inis[0]);
  return ini.open(QIODevice::ReadOnly) ? ini.readAll() : QByteArray();
}

// Starts the GUI with the readiness line of its main window.
bool StartGui(QProcess& gui, const QString& busAddress) {
  QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
  pe.insert("K7TOOL_REPORT_SHOWN", "1");
  pe.insert("QT_QPA_PLATFORM", "offscreen");
  if (busAddress.isEmpty())
    pe.remove("DBUS_SESSION_BUS_ADDRESS");
  else
    pe.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
  gui.setProcessEnvironment(pe);
  return k7test::StartAndWaitReady(gui, k7test::BuiltProgram("src/app/K7Tool"), {},
                                   "K7Tool main window shown");
}

void ExpectSavedWindow(const k7test::ScopedK7Env& env) {
  const QByteArray text = ReadIni(env);
  EXPECT_TRUE(text.contains("[MAIN_WINDOW]")) << text.constData();
  EXPECT_TRUE(text.contains("WindowPos=")) << text.constData();
  EXPECT_TRUE(text.contains("ShowToolBar=1")) << text.constData();
  EXPECT_TRUE(text.contains("ShowStatusBar=1")) << text.constData();
  EXPECT_TRUE(text.contains("ReadOnly=1")) << text.constData();
}

}  // namespace

TEST(MainWindowRun, TerminateOverDBusEndsTheGuiAndSavesItsWindow) {
  K7_REQUIRE_TOOL("dbus-daemon");
  K7_REQUIRE_TOOL("dbus-send");
  k7test::ScopedK7Env env;
  k7::CNamedLock serverLock(kServerLockName);  // a server "runs": the GUI starts none
  ASSERT_TRUE(serverLock.TryLock());

  QProcess bus;
  bus.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
  ASSERT_TRUE(bus.waitForStarted(10000));
  QByteArray address;
  while (!address.contains('\n') && bus.waitForReadyRead(20000)) address += bus.readAllStandardOutput();
  address = address.trimmed();
  ASSERT_FALSE(address.isEmpty());

  QProcess gui;
  ASSERT_TRUE(StartGui(gui, QString::fromUtf8(address))) << gui.readAllStandardError().constData();
  QByteArray out, err;
  EXPECT_EQ(k7test::RunTool("dbus-send", {"--bus=" + QString::fromUtf8(address), "--print-reply",
                                          "--dest=org.k7tool.K7Tool", "/K7Tool",
                                          "org.k7tool.K7Tool.Terminate"},
                            &out, &err, 30000),
            0)
      << err.constData();
  ASSERT_TRUE(gui.waitForFinished(30000));
  EXPECT_EQ(gui.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(gui.exitCode(), 0);
  ExpectSavedWindow(env);

  bus.terminate();
  bus.waitForFinished(10000);
}

TEST(MainWindowRun, SigtermEndsTheGuiAndSavesItsWindow) {
  k7test::ScopedK7Env env;
  k7::CNamedLock serverLock(kServerLockName);
  ASSERT_TRUE(serverLock.TryLock());
  QProcess gui;
  ASSERT_TRUE(StartGui(gui, QString())) << gui.readAllStandardError().constData();
  ::kill(pid_t(gui.processId()), SIGTERM);
  ASSERT_TRUE(gui.waitForFinished(30000));
  EXPECT_EQ(gui.exitCode(), 0);
  ExpectSavedWindow(env);
}

// The language of the account's setting: the program finds the German module beside it at
// start and its main window shows the table's German texts.
TEST(MainWindowRun, StartsInTheLanguageOfItsSetting) {
  k7test::ScopedK7Env env;
  k7::CNamedLock serverLock(kServerLockName);  // a server "runs": the GUI starts none
  ASSERT_TRUE(serverLock.TryLock());
  QFile ini(env.DataDir() + "/" + GetLocalUserName() + ".INI");
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.write("[MAIN_WINDOW]\nlanguage=Deutsch\n");
  ini.close();

  QProcess gui;
  QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
  pe.insert("K7TOOL_QUIT_WHEN_SHOWN", "1");
  pe.insert("K7TOOL_REPORT_TEXTS", "1");
  pe.insert("QT_QPA_PLATFORM", "offscreen");
  pe.remove("DBUS_SESSION_BUS_ADDRESS");
  gui.setProcessEnvironment(pe);
  gui.start(k7test::BuiltProgram("src/app/K7Tool"), {});
  ASSERT_TRUE(gui.waitForFinished(60000));
  const QByteArray out = gui.readAllStandardOutput();
  EXPECT_EQ(gui.exitCode(), 0) << gui.readAllStandardError().constData();
  EXPECT_TRUE(out.contains("K7Tool tool bar: Empfangen|Senden|Drucken|")) << out.constData();
  EXPECT_FALSE(out.contains("Receive")) << out.constData();
}
