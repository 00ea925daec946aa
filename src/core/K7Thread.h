#pragma once
// Worker threads: start, cooperative stop and a join with a time limit. No thread is ever
// killed. Every worker has a stop flag and an optional wake-up (a function that releases
// whatever the worker blocks on); the stop helpers set both and join within a limit. A worker
// that does not end in time is logged and left running detached; its owner must then not
// free what the worker still uses.
//
// Holders are the owner's variables for a worker and its descriptors. The helpers take their
// contents out with one atomic exchange, so two threads stopping the same worker never both
// act on it: a thread holder becomes empty, a descriptor holder -1.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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
  // Gives up on the thread: it keeps running on its own and is never joined.
  void Detach();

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
// alive while the thread runs, whoever else drops it. Returns nullptr (and logs
// "K7Tool FATAL: Exception in StartThread") when the thread cannot be created.
CThreadRef StartThread(CWorkerThread::Function fn, const QString& name = QString());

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

// Results of the stop helpers.
constexpr int kThreadEnded = 1;    // the worker ended (or there was nothing to stop)
constexpr int kThreadLeftRunning = 0;  // it did not end in time and was left detached

constexpr uint32_t kStopThreadTimeoutMs = 6000;

// Takes the worker out of its holder, requests its stop (flag and wake-up) and joins it
// within timeoutMs. Called on the worker itself, it only requests the stop and detaches.
int WaitThreadEnd(CThreadHolder& thread, uint32_t timeoutMs);

// For a worker that waits on an event: sets the event, then WaitThreadEnd with 6000 ms.
int StopEventThread(CSyncEvent& wakeEvent, CThreadHolder& thread);

// For a worker blocked on a socket (accept, recv...): takes both out and shuts the socket
// down, which releases the worker, joins it within 6000 ms and then closes the socket. A
// socket that cannot be shut down (or none) leaves no wake-up: the worker is asked to stop,
// logged and left detached, and the result is 1.
int StopSocketThread(CFdHolder& socketFd, CThreadHolder& thread);

// For a worker waiting for a client on the local stream socket at `socketPath`: connects
// to it, which releases the accept, joins within 6000 ms, closes the connection and the
// taken listening descriptor (when neither 0 nor -1).
int StopPipeWaitThread(const QString& socketPath, CFdHolder& listenFd, CThreadHolder& thread);

// For a worker reading packets from a connected stream socket: takes the thread, the socket
// and a second descriptor out. With no socket (0 or -1) returns 1 and does nothing else.
// Otherwise sends `farewell` (the packet layer's closing packet; may be empty), shuts the
// socket down to release the reader, joins within 6000 ms, then closes the second
// descriptor (when neither 0 nor -1) and the socket.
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
