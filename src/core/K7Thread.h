#pragma once
// Worker threads: start, cooperative stop and join. No thread is ever killed and none is
// abandoned. Every worker has a stop flag and an optional wake-up (a function that releases
// whatever the worker blocks on); the stop helpers set both and join. A worker that does not
// end within the helper's limit is logged (once per limit that passes) and waited for
// further: its owner frees what the worker uses only after the join. Every blocking step of
// a worker is therefore bounded (a deadline, a wake-up) so that a stop always ends.
//
// Holders are the owner's variables for a worker and its descriptors. The helpers take their
// contents out with one atomic exchange, so two threads stopping the same worker never both
// act on it: a thread holder becomes empty, a descriptor holder -1.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/CSyncEvent.h"

class CWorkerThread : public IK7Waitable {
 public:
  using Function = std::function<unsigned(CWorkerThread& self)>;

  ~CWorkerThread() override;
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  // The flag a worker polls between blocking steps.
  bool StopRequested() const { return m_stop.load(std::memory_order_acquire); }
  // Sets the stop flag and runs the wake-up (on the calling thread).
  void RequestStop();
  // Installs the function that RequestStop calls to release the worker's blocking wait
  // (set an event, shut a socket down...). May be called by the worker itself.
  void SetWakeUp(std::function<void()> wakeUp);

  // Signalled once the thread function has returned.
  WaitStatus WaitFor(std::chrono::milliseconds timeout) override;
  bool IsFinished() const { return m_finished.IsSet(); }
  unsigned ExitCode() const { return m_exitCode.load(); }
  const QString& Name() const { return m_name; }
  bool IsCurrentThread() const;

  // Waits up to timeoutMs for the function to return and then joins the thread. False when
  // it is still running (it stays joinable) or when called on the worker itself.
  bool Join(uint32_t timeoutMs);

  // The worker object of the calling thread, or nullptr for threads not started here.
  static CWorkerThread* Current();

 private:
  friend std::shared_ptr<CWorkerThread> StartThread(Function, const QString&);
  explicit CWorkerThread(QString name);
  void Run(const Function& fn);

  QString m_name;
  std::atomic<bool> m_stop{false};
  std::atomic<unsigned> m_exitCode{0};
  CSyncEvent m_finished{true, false};
  std::mutex m_mutex;  // guards m_thread and m_wakeUp
  std::thread m_thread;
  std::function<void()> m_wakeUp;
};

using CThreadRef = std::shared_ptr<CWorkerThread>;

// Starts `fn` on a new thread at normal priority with the default stack. The object stays
// alive while the thread runs, whoever else drops it. A thread whose last reference is its
// own (its owner dropped it unjoined, or it stopped itself) is joined by the next
// StartThread or JoinEndedThreads, at the latest when the process ends. Returns nullptr
// (and logs "K7Tool FATAL: Exception in StartThread") when the thread cannot be created.
CThreadRef StartThread(CWorkerThread::Function fn, const QString& name = QString());

// Joins the threads that went with their own last reference (see StartThread). They have
// returned from their functions, so this waits only for their exit.
void JoinEndedThreads();

// Short-lived threads that end by themselves (a connection's reader, a handshake): each one
// is joined, by the next Start after it ended or by JoinAll, so that nothing a thread holds
// outlives the group's owner. The thread's function and everything it captured are destroyed
// before the thread counts as ended.
class CThreadGroup {
 public:
  CThreadGroup() = default;
  ~CThreadGroup() { JoinAll(); }
  CThreadGroup(const CThreadGroup&) = delete;
  CThreadGroup& operator=(const CThreadGroup&) = delete;

  // False (logged) when the thread cannot be created; fn is then dropped unrun.
  bool Start(std::function<void()> fn);
  // Waits for every thread of the group. The owner first makes them end (stop flag, socket
  // shutdown); the wait has no limit.
  void JoinAll();
  // Joins the threads that have ended, without waiting for the others.
  void JoinEnded();
  std::size_t Count();

 private:
  std::vector<std::thread> TakeEnded();

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::list<std::thread> m_threads;
  std::vector<std::list<std::thread>::iterator> m_ended;
};

// An owner's variable for a worker, exchanged atomically.
class CThreadHolder {
 public:
  CThreadHolder() = default;
  explicit CThreadHolder(CThreadRef thread) : m_thread(std::move(thread)) {}
  CThreadHolder(const CThreadHolder&) = delete;
  CThreadHolder& operator=(const CThreadHolder&) = delete;

  void Set(CThreadRef thread);
  CThreadRef Get() const;
  CThreadRef Take();

 private:
  mutable std::mutex m_mutex;
  CThreadRef m_thread;
};

// Descriptor holder: -1 when empty.
using CFdHolder = std::atomic<int>;

// Result of the stop helpers: the worker ended (or there was nothing to stop). A helper
// called on the worker itself only requests the stop: the thread ends when its function
// returns and is joined then (see StartThread).
constexpr int kThreadEnded = 1;

// How long a stop waits before it logs the worker as slow; it then goes on waiting.
constexpr uint32_t kStopThreadTimeoutMs = 6000;

// Takes the worker out of its holder, requests its stop (flag and wake-up) and joins it.
// Each time `logAfterMs` passes without the end, a warning names the worker.
int WaitThreadEnd(CThreadHolder& thread, uint32_t logAfterMs);

// For a worker that waits on an event: sets the event, then WaitThreadEnd.
int StopEventThread(CSyncEvent& wakeEvent, CThreadHolder& thread);

// For a worker blocked on a socket (accept, recv...): takes both out and shuts the socket
// down, which releases the worker, joins it and then closes the socket. A socket that cannot
// be shut down (or none) leaves the worker's stop flag and its own wake-up to end it.
int StopSocketThread(CFdHolder& socketFd, CThreadHolder& thread);

// For a worker waiting for a client on the local stream socket at `socketPath`: connects
// to it, which releases the accept, joins, closes the connection and the taken listening
// descriptor (when neither 0 nor -1).
int StopPipeWaitThread(const QString& socketPath, CFdHolder& listenFd, CThreadHolder& thread);

// For a worker reading packets from a connected stream socket: takes the thread, the socket
// and a second descriptor out. With no socket (0 or -1) returns 1 and does nothing else.
// Otherwise sends `farewell` (the packet layer's closing packet; may be empty), shuts the
// socket down to release the reader, joins, then closes the second descriptor (when neither
// 0 nor -1) and the socket.
int StopPipeReaderThread(CFdHolder& secondFd, CFdHolder& socketFd, CThreadHolder& thread,
                         const QByteArray& farewell = QByteArray());

// Instance names of the run modes.
inline constexpr const char* kGuiInstanceName = "Ostrel_K7Tool_Is_Running";
inline constexpr const char* kServerInstanceName = "Ostrel_K7Tool_Server_Is_Running";
inline constexpr const char* kTrayInstanceName = "K7Tool_SysTray_Is_Running";
// Name of the server's local stream socket in the runtime folder.
inline constexpr const char* kServerSocketName = "K7TOOL_SERVER_PIPE";

// True when another process holds the named instance lock. For the server name it is also
// true while something accepts connections on the server's socket.
bool IsInstanceRunning(const QString& name);

// Reads exactly n bytes (retrying short reads and interrupted calls). False as soon as a
// read fails or reports the end; true at once for n = 0.
bool ReadFileFully(int fd, void* buffer, size_t n);
