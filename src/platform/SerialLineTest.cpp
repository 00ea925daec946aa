/*
 * Joins two in-process serial line ends through one shared state, so that code written for
 * SerialLine can run without a device. What one end writes lands directly in the other's receive
 * queue, and one end's DTR and RTS are read by the other as DSR and CTS. One mutex guards the
 * state, and one condition variable serves both ends, so a woken wait rechecks its own condition.
 * A scoped route makes OpenSerialLine deliver one end for a chosen path.
 */
#include "platform/SerialLineTest.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace k7 {

// Shared by the pair and by each end it hands out, so an end stays usable after the pair object is
// gone.
struct CTestLinePair::State {
  struct End {
    bool open = false;
    bool dtr = false;
    bool rts = false;
    // Neither closing nor reopening an end resets this count, so only the difference between two
    // readings has a meaning.
    unsigned dtrChanges = 0;  // seen as DSR transitions at the other end
    unsigned rtsChanges = 0;  // seen as CTS transitions at the other end
    std::deque<std::uint8_t> rx;  // bytes waiting to be read at this end
    SerialSettings settings;
  };
  mutable std::mutex mutex;
  std::condition_variable changed;
  End ends[2];
};

namespace {

using Clock = std::chrono::steady_clock;

class CTestLineEnd final : public SerialLine {
 public:
  CTestLineEnd(std::shared_ptr<CTestLinePair::State> state, int end)
      : m_state(std::move(state)), m_end(end) {}
  ~CTestLineEnd() override { Close(); }

  QString Path() const override { return QStringLiteral("testline:%1").arg(m_end); }
  bool IsOpen() const override { return m_open; }

  void Close() override {
    if (!m_open) return;
    std::lock_guard<std::mutex> guard(m_state->mutex);
    Me().open = false;
    // Lowering the lines through Change counts the edges, so a peer waiting on CTS or DSR notices
    // the close.
    Change(&CTestLinePair::State::End::dtr, false);
    Change(&CTestLinePair::State::End::rts, false);
    Me().rx.clear();
    m_open = false;
    m_state->changed.notify_all();
  }

  bool Configure(const SerialSettings& s) override {
    if (!m_open) return false;
    std::lock_guard<std::mutex> guard(m_state->mutex);
    Me().settings = s;
    Change(&CTestLinePair::State::End::dtr, s.dtr);
    // With the handshake on, RTS simply goes up, because rx has no size limit and this end can
    // take bytes at once.
    Change(&CTestLinePair::State::End::rts, s.rtsHandshake ? true : s.rts);
    m_state->changed.notify_all();
    return true;
  }

  SerialSettings Settings() const override {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->ends[m_end].settings;
  }

  int Write(const std::uint8_t* data, int n, int timeoutMs) override {
    if (!m_open) return -1;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // CTS flow control holds back a write as a whole: if the peer's RTS stays down until the
    // deadline, nothing is queued and 0 is returned; once it is up, all n bytes go in one step.
    if (Me().settings.ctsOutputFlow) {
      const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
      if (!m_state->changed.wait_until(lock, end, [&] { return Peer().rts || !m_open; }))
        return 0;
    }
    // Bytes for a closed peer are dropped but still count as written, as on a cable with nobody
    // listening.
    if (Peer().open) Peer().rx.insert(Peer().rx.end(), data, data + n);
    m_state->changed.notify_all();
    return n;
  }

  int Read(std::uint8_t* data, int n, int totalTimeoutMs, int intervalMs) override {
    if (!m_open) return -1;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    const auto end = Clock::now() + std::chrono::milliseconds(totalTimeoutMs);
    int got = 0;
    while (got < n) {
      while (got < n && !Me().rx.empty()) {
        data[got++] = Me().rx.front();
        Me().rx.pop_front();
      }
      if (got == n) break;
      auto until = end;
      // The gap timer restarts after each batch but cannot outlast the total deadline: with 100 ms
      // in total, 20 ms between bytes and a byte arriving at 90 ms, the wait ends at 100 ms, not
      // 110.
      if (got > 0 && intervalMs > 0) until = std::min(end, Clock::now() + std::chrono::milliseconds(intervalMs));
      if (!m_state->changed.wait_until(lock, until, [&] { return !Me().rx.empty() || !m_open; }))
        break;
      if (!m_open) return -1;
    }
    return got;
  }

  int BytesAvailable() override {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return static_cast<int>(Me().rx.size());
  }

  void Purge(bool in, bool) override {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (in) Me().rx.clear();  // output is handed over at once, so nothing waits to be sent
  }

  bool Drain(int) override { return m_open; }

  bool SetDtr(bool on) override { return SetLine(&CTestLinePair::State::End::dtr, on); }
  bool SetRts(bool on) override { return SetLine(&CTestLinePair::State::End::rts, on); }

  bool Cts() override {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return Peer().rts;
  }
  bool Dsr() override {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return Peer().dtr;
  }

  bool ModemTransitions(unsigned* cts, unsigned* dsr) override {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (cts) *cts = Peer().rtsChanges;
    if (dsr) *dsr = Peer().dtrChanges;
    return true;
  }

  bool WaitForEvent(int timeoutMs) override {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    const unsigned dtr = Peer().dtrChanges, rts = Peer().rtsChanges;
    return m_state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return !Me().rx.empty() || Peer().dtrChanges != dtr || Peer().rtsChanges != rts || !m_open;
    });
  }

  bool WaitForModemLine(bool dsr, bool state, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto changes = [&] { return dsr ? Peer().dtrChanges : Peer().rtsChanges; };
    // For example, if the peer's RTS is down at count 4 and pulses up and down before this thread
    // runs, the count reads 6 and a wait for CTS up succeeds although the level is down again.
    const unsigned before = changes();
    // A line that is not in the wanted state and changes has been in it, however briefly.
    return m_state->changed.wait_until(lock, end, [&] {
      return (dsr ? Peer().dtr : Peer().rts) == state || changes() != before;
    });
  }

 private:
  // Both references point into the shared state, so use them only with the mutex held.
  CTestLinePair::State::End& Me() { return m_state->ends[m_end]; }
  CTestLinePair::State::End& Peer() { return m_state->ends[1 - m_end]; }

  // Caller holds the mutex.
  void Change(bool CTestLinePair::State::End::*line, bool on) {
    if (Me().*line == on) return;
    Me().*line = on;
    ++(line == &CTestLinePair::State::End::dtr ? Me().dtrChanges : Me().rtsChanges);
  }

  bool SetLine(bool CTestLinePair::State::End::*line, bool on) {
    if (!m_open) return false;
    std::lock_guard<std::mutex> guard(m_state->mutex);
    Change(line, on);
    m_state->changed.notify_all();
    return true;
  }

  std::shared_ptr<CTestLinePair::State> m_state;
  int m_end;
  bool m_open = true;
};

}  // namespace

CTestLinePair::CTestLinePair() : m_state(std::make_shared<State>()) {}

std::shared_ptr<CTestLinePair> CTestLinePair::Create() {
  return std::shared_ptr<CTestLinePair>(new CTestLinePair());
}

std::unique_ptr<SerialLine> CTestLinePair::OpenEnd(int end, SerialOpenError* error) {
  SerialOpenError dummy;
  SerialOpenError& err = error ? *error : dummy;
  if (end != 0 && end != 1) {
    err = SerialOpenError::NotFound;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(m_state->mutex);
  State::End& e = m_state->ends[end];
  if (e.open) {
    err = SerialOpenError::Busy;
    return nullptr;
  }
  e.open = true;
  e.rx.clear();
  err = SerialOpenError::None;
  return std::make_unique<CTestLineEnd>(m_state, end);
}

SerialSettings CTestLinePair::EndSettings(int end) const {
  std::lock_guard<std::mutex> guard(m_state->mutex);
  return m_state->ends[end & 1].settings;
}

bool CTestLinePair::IsEndOpen(int end) const {
  std::lock_guard<std::mutex> guard(m_state->mutex);
  return m_state->ends[end & 1].open;
}

CScopedTestLineRoute::CScopedTestLineRoute(QString path, std::shared_ptr<CTestLinePair> pair,
                                           int end) {
  // The lambda holds its own reference to the pair and so keeps it alive while installed. For
  // another path it returns null and leaves the error at None, which sends OpenSerialLine on to
  // the termios line.
  SetSerialLineOpener([path, pair, end](const QString& p, SerialOpenError* error)
                          -> std::unique_ptr<SerialLine> {
    if (p != path) return nullptr;
    return pair->OpenEnd(end, error);
  });
}

// Removes whichever opener is installed at this moment instead of restoring an earlier one, so
// routes do not nest.
CScopedTestLineRoute::~CScopedTestLineRoute() { SetSerialLineOpener({}); }

}  // namespace k7
