#include "devicetree/KeylockProbe.h"

#include "server/RemoteComPort.h"

#include <QLoggingCategory>
#include <QMetaObject>

Q_LOGGING_CATEGORY(lcKeylock, "devicetree.keylock")

namespace {

// The worker waits this long per turn for its end when the probe goes away.
constexpr std::uint32_t kStopWaitMs = 6000;

}  // namespace

CKeylockProbe::CKeylockProbe(ReadingHandler reading, FinishedHandler finished)
    : m_reading(std::move(reading)), m_finished(std::move(finished)) {}

CKeylockProbe::~CKeylockProbe() {
  if (CThreadRef worker = m_worker.Take()) {
    worker->RequestStop();
    // The worker posts to this object: it must have ended before the object goes. It ends
    // within one read and the close, each bounded by its request time-out.
    while (!worker->Join(kStopWaitMs)) qCWarning(lcKeylock) << "keylock worker still busy";
  }
}

bool CKeylockProbe::Start(std::uint32_t server, std::uint16_t port, std::uint32_t com, int kind) {
  if (m_running) return false;
  if (CThreadRef old = m_worker.Take()) {
    // A finished run: its function has returned or is about to.
    while (!old->Join(kStopWaitMs)) qCWarning(lcKeylock) << "keylock worker still busy";
  }
  m_wake.Reset();
  CThreadRef worker = StartThread(
      [this, server, port, com, kind](CWorkerThread& self) {
        Run(self, server, port, com, kind);
        return 0u;
      },
      QStringLiteral("Keylock COM%1").arg(com));
  if (!worker) return false;
  worker->SetWakeUp([this] { m_wake.Set(); });
  m_worker.Set(std::move(worker));
  m_running = true;
  return true;
}

void CKeylockProbe::Stop() {
  if (CThreadRef worker = m_worker.Get()) worker->RequestStop();
}

void CKeylockProbe::Run(CWorkerThread& self, std::uint32_t server, std::uint16_t port, std::uint32_t com,
                        int kind) {
  bool failed = false;
  unsigned result = 0;
  {
    CRemoteComPort remote(server, port, com);
    if (remote.InitCom(kind) == 0) {
      failed = true;
      result = remote.LastResult();
    }
    const uint64_t status = CRemoteComPort::MakeAddress(0, CRemoteComPort::kStatusRead, kReadTimeoutMs);
    while (!failed && !self.StopRequested()) {
      if (!remote.ReadK7Block(status, 0, nullptr)) {
        failed = !self.StopRequested();
        result = remote.LastResult();
        break;
      }
      const bool closed = remote.IsKeylockClosed();
      QMetaObject::invokeMethod(
          this,
          [this, closed] {
            if (m_reading) m_reading(closed);
          },
          Qt::QueuedConnection);
      // The stop request sets the event: the wait ends at once.
      if (m_wake.WaitFor(std::chrono::milliseconds(kPollIntervalMs)) == WaitStatus::Signalled) m_wake.Reset();
    }
    remote.CloseCom();
  }
  QMetaObject::invokeMethod(
      this,
      [this, failed, result] {
        m_running = false;
        if (m_finished) m_finished(failed, result);
      },
      Qt::QueuedConnection);
}
