#pragma once
// Watches the keylock of a controller on a port of another PC's server. A worker thread opens
// a direct remote port to that COM port, reads the controller's status block again and again
// and reports each keylock state through a queued call on the thread that owns the probe; when
// it is asked to stop, or a read fails, it closes the remote port (giving the server's port
// and hold back) and reports the end. The owner's thread never waits on the port, nor on
// the worker: a probe that goes while its worker runs leaves the join to a call off its
// thread (the worker only uses what it shares with the probe, and posts nothing after).
//
// Closing the direct port closes the server's driver of that COM port, which the tree's own
// channel to the port shares: the caller opens the channel's port again afterwards.
#include "core/CSyncEvent.h"
#include "core/K7Thread.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// A QObject only as the target of the worker's queued calls: a call still queued when the
// probe goes is dropped with it.
class CKeylockProbe : public QObject {
 public:
  // After each successful status read.
  using ReadingHandler = std::function<void(bool keylockClosed)>;
  // The remote port is closed again. failed: the port did not open or a read failed (before
  // a stop was asked for); comResult: the port's last ComResult then.
  using FinishedHandler = std::function<void(bool failed, unsigned comResult)>;

  // Pause between two status reads of the polling worker.
  static constexpr std::uint32_t kPollIntervalMs = 250;
  // Transfer time-out of each status read.
  static constexpr std::uint32_t kReadTimeoutMs = 3000;

  CKeylockProbe(ReadingHandler reading, FinishedHandler finished);
  // Asks the worker to stop; it is joined off the owner's thread (it ends within one read and
  // the close) and its reports are dropped.
  ~CKeylockProbe() override;
  CKeylockProbe(const CKeylockProbe&) = delete;
  CKeylockProbe& operator=(const CKeylockProbe&) = delete;

  // server: IPv4 address in network order; port: its TCP port; kind: the port's protocol kind
  // (0: any). False when a worker runs already or none could be started.
  bool Start(std::uint32_t server, std::uint16_t port, std::uint32_t com, int kind);
  // Asks the worker to end after the read in progress; the finished handler follows.
  void Stop();
  bool IsRunning() const { return m_running; }

 private:
  // What the worker shares with the probe: its wake-up and the target of its reports, which
  // the probe clears (under the lock) when it goes.
  struct Shared {
    CSyncEvent wake{true, false};
    std::mutex lock;
    CKeylockProbe* target = nullptr;
    void Post(std::function<void(CKeylockProbe&)> report);
  };
  static void Run(CWorkerThread& self, const std::shared_ptr<Shared>& shared, std::uint32_t server,
                  std::uint16_t port, std::uint32_t com, int kind);

  ReadingHandler m_reading;
  FinishedHandler m_finished;
  CThreadHolder m_worker;
  std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
  bool m_running = false;  // owner's thread only: from Start until the end is delivered
};
