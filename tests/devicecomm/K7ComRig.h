#pragma once
// Rigs for the driver tests: K7_COM on one end of a line, the simulator on the other.
// Kinds 4-7 run over a socat pty pair; the legacy kinds need modem lines and use the
// in-process test line.
#include "devicecomm/K7_COM.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLineTest.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>

class CK7ComRig {
 public:
  // Starts the simulator of `kind` (or none with kind 0) on a fresh line. False with a
  // reason when the machine lacks socat.
  bool Start(int kind, QString* why, k7sim::CK7SimConfig config = {}) {
    config.kind = kind ? kind : 5;
    config.pattern = true;  // the protocol tests check blocks against the byte patterns
    const bool legacy = kind >= 1 && kind <= 3;
    if (legacy) {
      // The byte handshake answers within milliseconds; legacy rigs of parallel test
      // processes take turns (a resource lock across processes), so that they do not
      // starve each other.
      const QByteArray lock = QFile::encodeName(QDir::tempPath() + QStringLiteral("/k7tool-test-legacy-line.lock"));
      m_lockFd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (m_lockFd >= 0) ::flock(m_lockFd, LOCK_EX);
      m_pair = k7::CTestLinePair::Create();
      m_route = std::make_unique<k7::CScopedTestLineRoute>(QStringLiteral("testline:com"), m_pair, 0);
      m_path = QStringLiteral("testline:com");
    } else {
      m_pty = std::make_unique<k7sim::CPtyPair>();
      if (!m_pty->Start(why)) return false;
      m_path = m_pty->End(0);
    }
    com = std::make_unique<K7_COM>(3);
    com->SetDevicePath(m_path);
    if (kind == 0) return true;
    sim = std::make_unique<k7sim::CK7Simulator>(config);
    auto far = legacy ? m_pair->OpenEnd(1) : k7::OpenSerialLine(m_pty->End(1));
    return far && sim->Start(std::move(far));
  }

  ~CK7ComRig() {
    com.reset();
    if (sim) sim->Stop();
    if (m_lockFd >= 0) ::close(m_lockFd);
  }

  QString Path() const { return m_path; }

  std::unique_ptr<K7_COM> com;
  std::unique_ptr<k7sim::CK7Simulator> sim;

 private:
  std::shared_ptr<k7::CTestLinePair> m_pair;
  std::unique_ptr<k7::CScopedTestLineRoute> m_route;
  std::unique_ptr<k7sim::CPtyPair> m_pty;
  QString m_path;
  int m_lockFd = -1;
};

#define K7_START_RIG(rig, kind, ...)                                   \
  do {                                                                 \
    QString why_;                                                      \
    if (!(rig).Start(kind, &why_, ##__VA_ARGS__)) {                    \
      if (why_.contains(QLatin1String("not installed")))               \
        GTEST_SKIP() << why_.toStdString();                            \
      FAIL() << "rig did not start: " << why_.toStdString();           \
    }                                                                  \
  } while (0)
