#include "devicetree/KeylockProbe.h"

#include "core/K7OffGuiCall.h"
#include "server/RemoteComPort.h"

#include <QLoggingCategory>
#include <QMetaObject>

Q_LOGGING_CATEGORY(lcKeylock, "devicetree.keylock")

namespace {

// A join of a worker that is asked to stop logs each time this passes without its end.
constexpr std::uint32_t kStopWaitMs = 6000;

// Joins the worker off the owner's thread.
void JoinOffGuiThread(CThreadRef worker) {
  RunOffGuiThread([worker] {
    while (!worker->Join(kStopWaitMs)) qCWarning(lcKeylock) << "keylock worker still busy";
  });
}

}  // namespace

CKeylockProbe::CKeylockProbe(ReadingHandler reading, FinishedHandler finished)
    : m_reading(std::move(reading)), m_finished(std::move(finished)) {
  m_shared->target = this;
}

CKeylockProbe::~CKeylockProbe() {
  {
    std::lock_guard l(m_shared->lock);
    m_shared->target = nullptr;
  }
  if (CThreadRef worker = m_worker.Take()) {
    worker->RequestStop();
    // Joined off this thread: the worker uses only the shared part, which it keeps alive.
    JoinOffGuiThread(std::move(worker));
  }
}

void CKeylockProbe::Shared::Post(std::function<void(CKeylockProbe&)> report) {
  std::lock_guard l(lock);
  if (!target) return;
  // Queued on the probe: a report still queued when the probe goes is dropped with it.
  CKeylockProbe* probe = target;
  QMetaObject::invokeMethod(probe, [probe, report = std::move(report)] { report(*probe); }, Qt::QueuedConnection);
}

bool CKeylockProbe::Start(std::uint32_t server, std::uint16_t port, std::uint32_t com, int kind) {
  if (m_running) return false;
  // A finished run has delivered its end, which it posts last: its thread is ending, and the
  // join happens off this thread.
  if (CThreadRef old = m_worker.Take()) JoinOffGuiThread(std::move(old));
  m_shared->wake.Reset();
  std::shared_ptr<Shared> shared = m_shared;
  CThreadRef worker = StartThread(
      [shared, server, port, com, kind](CWorkerThread& self) {
        Run(self, shared, server, port, com, kind);
        return 0u;
      },
      QStringLiteral("Keylock COM%1").arg(com));
  if (!worker) return false;
  worker->SetWakeUp([shared] { shared->wake.Set(); });
  m_worker.Set(std::move(worker));
  m_running = true;
  return true;
}

void CKeylockProbe::Stop() {
  if (CThreadRef worker = m_worker.Get()) worker->RequestStop();
}

void CKeylockProbe::Run(CWorkerThread& self, const std::shared_ptr<Shared>& shared, std::uint32_t server,
                        std::uint16_t port, std::uint32_t com, int kind) {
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
      shared->Post([closed](CKeylockProbe& probe) {
        if (probe.m_reading) probe.m_reading(closed);
      });
      // The stop request sets the event: the wait ends at once.
      if (shared->wake.WaitFor(std::chrono::milliseconds(kPollIntervalMs)) == WaitStatus::Signalled)
        shared->wake.Reset();
    }
    remote.CloseCom();
  }
  shared->Post([failed, result](CKeylockProbe& probe) {
    probe.m_running = false;
    if (probe.m_finished) probe.m_finished(failed, result);
  });
}
