// The server draws for its automation callers: "K7Tool /SERVICE" on a private bus renders a
// logged part as an HTML table and as a bitmap for a D-Bus client, and goes on answering. (The
// server once had no GUI application object, and the first text it drew ended it.)
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace {

QString Client() { return QStringLiteral(K7_SOURCE_DIR "/tests/logging/data/automation_client.py"); }

// The system's Python, which has the D-Bus binding; another python3 may come first on PATH.
QString Python() {
  return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                               : k7test::FindTool(QStringLiteral("python3"));
}

}  // namespace

TEST(ServerDrawing, PartTableAndBitmapOverDBus) {
  const QString daemon = k7test::FindTool(QStringLiteral("dbus-daemon"));
  if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon (package dbus) not installed";
  if (k7test::RunTool(Python(), {QStringLiteral("-c"), QStringLiteral("import dbus")}) != 0)
    GTEST_SKIP() << "python3-dbus not installed";
  k7test::ScopedK7Env env;
  QTemporaryDir dir;
  QProcess bus;
  bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                     QStringLiteral("--address=unix:path=") + dir.filePath(QStringLiteral("bus"))});
  ASSERT_TRUE(bus.waitForStarted(10000));
  while (!bus.canReadLine()) ASSERT_TRUE(bus.waitForReadyRead(10000));
  const QString address = QString::fromUtf8(bus.readLine()).trimmed();
  ASSERT_FALSE(address.isEmpty());

  QProcess server;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  e.insert(QStringLiteral("K7TOOL_DBUS_ADDRESS"), address);
  e.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the server picks its platform itself
  server.setProcessEnvironment(e);
  int port = 0;
  ASSERT_TRUE(k7test::StartK7ServerOnFreePort(
      server,
      [&](int p) {
        QFile ini(env.DataDir() + QStringLiteral("/SYSTEM.ini"));
        return ini.open(QIODevice::WriteOnly) &&
               ini.write(QByteArray("[Network]\nPort=") + QByteArray::number(p) + "\n") > 0;
      },
      &port));

  const QString bmp = dir.filePath(QStringLiteral("part.bmp"));
  QByteArray out, err;
  const int rc = k7test::RunTool(Python(), {Client(), address, QStringLiteral("draw"), bmp}, &out,
                                 &err, 120000);
  EXPECT_EQ(rc, 0) << err.constData() << server.readAllStandardError().constData();
  const QJsonObject got = QJsonDocument::fromJson(out).object();
  EXPECT_GT(got[QStringLiteral("html")].toInt(), 100);
  EXPECT_GT(got[QStringLiteral("bmp")].toInt(), 1000);
  EXPECT_EQ(got[QStringLiteral("after")].toInt(), 1);
  EXPECT_EQ(server.state(), QProcess::Running);
  QFile f(bmp);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.read(2), "BM");
  server.terminate();
  server.waitForFinished(15000);
  bus.terminate();
  bus.waitForFinished(10000);
}
