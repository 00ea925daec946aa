// "/BACKUP" beside a running GUI: while the GUI holds the server (it reads the controller on
// COM5), the backup fails with a message naming the holder instead of "No K7 found"; once the
// GUI has ended the server is free at once and the backup succeeds.
#include "BackupRig.h"

#include "k7sim/CK7Simulator.h"
#include "platform/K7Paths.h"
#include "platform/SerialLine.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>

#include <chrono>
#include <thread>

namespace {

class BackupHeld : public k7test::BackupRig {};

TEST_F(BackupHeld, NamesTheHoldingGuiAndWorksOnceItEnded) {
  ASSERT_TRUE(StartServer()) << m_server.readAllStandardError().constData();
  k7sim::CK7SimConfig config;
  config.kind = 5;
  config.baud = -1;
  k7sim::CK7Simulator sim(config);
  ASSERT_TRUE(sim.Start(k7::OpenSerialLine(m_pair.End(0))));

  QProcess gui;
  QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
  pe.insert("K7TOOL_REPORT_SHOWN", "1");
  pe.insert("QT_QPA_PLATFORM", "offscreen");
  pe.remove("DBUS_SESSION_BUS_ADDRESS");
  gui.setProcessEnvironment(pe);
  ASSERT_TRUE(k7test::StartAndWaitReady(gui, k7test::K7ToolProgram(), {}, "K7Tool main window shown"));
  // The GUI talks to the controller only through a hold of the server.
  QElapsedTimer clock;
  clock.start();
  while (sim.RequestCount() == 0 && clock.elapsed() < 120000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(sim.RequestCount(), 0) << "the GUI reads the controller";

  const QString file = m_env.Root() + "/held.K7B";
  QByteArray err;
  EXPECT_NE(Backup(file, &err), 0);
  EXPECT_FALSE(err.contains("No K7 found")) << err.constData();
  EXPECT_TRUE(err.contains("is in use by")) << err.constData();
  EXPECT_TRUE(err.contains(k7::CurrentUserName().toLocal8Bit())) << "the holder is named: " << err.constData();
  EXPECT_FALSE(QFile::exists(file));

  ::kill(pid_t(gui.processId()), SIGTERM);
  ASSERT_TRUE(gui.waitForFinished(60000));
  EXPECT_EQ(Backup(file, &err), 0) << "the hold ended with the GUI: " << err.constData();
  EXPECT_TRUE(QFile::exists(file));
  sim.Stop();
}

}  // namespace
