#pragma once
// A real web server for the online tests: data/web_server.py on a port it picks itself, over
// HTTP or HTTPS (a certificate made by openssl for 127.0.0.1, trusted by this process), serving
// a temporary folder the test fills. Also: event-loop waiting with a limit.
#include "support/TestSupport.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace k7test {

// Runs the event loop until pred() holds or `seconds` passed; the value of pred().
inline bool PumpUntil(const std::function<bool()>& pred, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

class CWebRig {
 public:
  ~CWebRig() {
    if (m_server.state() != QProcess::NotRunning) {
      m_server.kill();  // by its own pid
      m_server.waitForFinished(10000);
    }
  }

  // Starts the server; false (with *why) when it could not.
  bool Start(bool tls, QString* why) {
    if (!m_dir.isValid()) return *why = QStringLiteral("no temporary folder"), false;
    QStringList args{QStringLiteral(K7_TEST_DATA_DIR "/web_server.py"), Root()};
    if (tls) {
      const QString cert = m_keys.filePath(QStringLiteral("cert.pem")), key = m_keys.filePath(QStringLiteral("key.pem"));
      QByteArray err;
      if (RunTool(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                   QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert},
                  nullptr, &err) != 0)
        return *why = QString::fromLocal8Bit(err), false;
      QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
      conf.addCaCertificates(QSslCertificate::fromPath(cert));
      QSslConfiguration::setDefaultConfiguration(conf);
      args << QStringLiteral("--tls") << cert << key;
    }
    m_server.start(QStringLiteral("python3"), args);
    if (!m_server.waitForStarted(10000)) return *why = QStringLiteral("python3 did not start"), false;
    QByteArray out;
    while (!out.contains('\n')) {
      if (!m_server.waitForReadyRead(20000)) return *why = QString::fromLocal8Bit(m_server.readAllStandardError()), false;
      out += m_server.readAllStandardOutput();
    }
    if (!out.startsWith("READY ")) return *why = QString::fromLocal8Bit(out), false;
    m_port = out.mid(6).trimmed().toInt();
    m_scheme = tls ? QStringLiteral("https") : QStringLiteral("http");
    return m_port > 0;
  }

  QString Root() const { return m_dir.filePath(QStringLiteral("site")); }
  QString Address(const QString& path = QString()) const {
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(m_scheme).arg(m_port).arg(path);
  }
  int Port() const { return m_port; }

  // Writes a file of the site ("/upd/version.txt"), making its folders.
  void Put(const QString& path, const QByteArray& bytes) const {
    const QString full = Root() + path;
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile f(full);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  void Rules(const QByteArray& json) const { Put(QStringLiteral("/rules.json"), json); }
  // The requests so far, "GET /path" per line.
  QStringList Requests() const {
    QFile f(Root() + QStringLiteral("/requests.log"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }

 private:
  QTemporaryDir m_dir, m_keys;
  QProcess m_server;
  int m_port = 0;
  QString m_scheme;

 public:
  CWebRig() { QDir().mkpath(Root()); }
};

}  // namespace k7test
