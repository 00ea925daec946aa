#pragma once
// The one way to run a blocking call (a request to the server that waits up to its time-out
// for the answer) for the GUI without the GUI thread waiting for it. The call runs on a
// thread of its own; its result comes back to the GUI thread by value as a queued call and
// reaches the receiver only while the receiver's liveness token lives. Nothing on the GUI
// thread ever joins these threads: each one is joined by a later call after it ended, and
// whatever still runs when the process ends is joined then.
//
// Called on the GUI thread (the thread of the application object). Without an application
// object the call still runs, but no answer is delivered.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

// A receiver's liveness: a member of the receiver, destroyed with it (or revoked earlier) on
// the GUI thread, where the answers are delivered, so that no answer reaches a receiver
// that went.
class CLiveToken {
 public:
  std::weak_ptr<const void> Watch() const { return m_alive; }
  // Answers still under way are dropped from now on; a fresh token serves later calls.
  void Renew() { m_alive = std::make_shared<int>(0); }

 private:
  std::shared_ptr<const void> m_alive = std::make_shared<int>(0);
};

namespace k7offgui {
// Runs `call` on a thread of the group; the function it returns (when not empty) is posted
// to the GUI thread.
void Start(std::function<std::function<void()>()> call);
}  // namespace k7offgui

// Runs `call` off the GUI thread and then `answer(result)` on the GUI thread, unless the
// token went meanwhile: then `dropped(result)` (when given) runs instead, off the GUI thread,
// to give back what the call took for a receiver that is gone. A call that throws delivers
// nothing (it is logged).
template <class Result>
void RunOffGuiThread(const CLiveToken& token, std::function<Result()> call, std::function<void(Result)> answer,
                     std::function<void(Result)> dropped = {}) {
  k7offgui::Start([watch = token.Watch(), call = std::move(call), answer = std::move(answer),
                   dropped = std::move(dropped)]() mutable {
    Result result = call();
    if (watch.expired()) {
      if (dropped) dropped(std::move(result));
      return std::function<void()>();
    }
    return std::function<void()>([watch, answer = std::move(answer), dropped = std::move(dropped),
                                  result = std::move(result)]() mutable {
      if (!watch.expired()) {
        answer(std::move(result));
      } else if (dropped) {
        k7offgui::Start([dropped = std::move(dropped), result = std::move(result)]() mutable {
          dropped(std::move(result));
          return std::function<void()>();
        });
      }
    });
  });
}

// Runs `call` off the GUI thread; nothing comes back.
inline void RunOffGuiThread(std::function<void()> call) {
  k7offgui::Start([call = std::move(call)] {
    call();
    return std::function<void()>();
  });
}

// Calls that have not ended yet (tests wait for 0 before they check what the answers did).
std::size_t OffGuiCallsRunning();

// Joins every call that has ended; with `all`, waits for those that still run as well (the
// process is ending; the GUI does not run any more).
void JoinOffGuiCalls(bool all = false);
