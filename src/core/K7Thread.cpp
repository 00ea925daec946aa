#include "core/K7Thread.h"

#include "platform/CNamedLock.h"
#include "platform/K7Paths.h"

#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcK7Thread, "core.thread")

namespace {

thread_local CWorkerThread* t_currentWorker = nullptr;

void CloseFd(int fd) {
  if (fd != 0 && fd != -1) ::close(fd);
}

// Wakes every thread blocked on the socket. An unconnected socket reports ENOTCONN but is
// woken all the same (the kernel marks it shut down and signals its waiters).
bool ShutDownSocket(int fd) {
  if (fd == 0 || fd == -1) return false;
  return ::shutdown(fd, SHUT_RDWR) == 0 || errno == ENOTCONN;
}

// Joins a worker that was released, then closes `fds`: only after the join, because the
// system could hand the numbers out again while the worker still used them.
int JoinThenClose(CThreadHolder& thread, std::initializer_list<int> fds) {
  const int result = WaitThreadEnd(thread, kStopThreadTimeoutMs);
  for (int fd : fds) CloseFd(fd);
  return result;
}

// Threads whose CWorkerThread went on the thread itself: a thread cannot join itself, so
// its handle waits here for another thread to join it. The process joins what is left when
// it ends.
class CEndedThreads {
 public:
  ~CEndedThreads() { JoinAll(); }
  void Add(std::thread thread) {
    std::lock_guard lock(m_mutex);
    m_threads.push_back(std::move(thread));
  }
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_mutex);
      threads.swap(m_threads);
    }
    const std::thread::id me = std::this_thread::get_id();
    for (std::thread& t : threads) {
      if (t.get_id() == me) Add(std::move(t));  // its own turn comes from another thread
      else t.join();
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<std::thread> m_threads;
};

CEndedThreads& EndedThreads() {
  static CEndedThreads threads;
  return threads;
}

}  // namespace

CWorkerThread::CWorkerThread(QString name) : m_name(std::move(name)) {}

CWorkerThread::~CWorkerThread() {
  std::lock_guard lock(m_mutex);
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id()) {
    // The thread's own reference was the last: it is at the very end of its life.
    EndedThreads().Add(std::move(m_thread));
  } else {
    // Only the thread's own reference keeps the object while the function runs, so the
    // function has returned here: only the thread's exit remains.
    m_thread.join();
  }
}

void CWorkerThread::RequestStop() {
  m_stop.store(true, std::memory_order_release);
  std::function<void()> wakeUp;
  {
    std::lock_guard lock(m_mutex);
    wakeUp = m_wakeUp;
  }
  if (wakeUp) wakeUp();
}

void CWorkerThread::SetWakeUp(std::function<void()> wakeUp) {
  std::lock_guard lock(m_mutex);
  m_wakeUp = std::move(wakeUp);
}

WaitStatus CWorkerThread::WaitFor(std::chrono::milliseconds timeout) {
  return m_finished.WaitFor(timeout);
}

bool CWorkerThread::IsCurrentThread() const { return t_currentWorker == this; }

bool CWorkerThread::Join(uint32_t timeoutMs) {
  if (IsCurrentThread()) return false;
  if (m_finished.WaitFor(std::chrono::milliseconds(timeoutMs)) != WaitStatus::Signalled) {
    return false;
  }
  std::lock_guard lock(m_mutex);
  if (m_thread.joinable()) m_thread.join();
  return true;
}

CWorkerThread* CWorkerThread::Current() { return t_currentWorker; }

void CWorkerThread::Run(const Function& fn) {
  t_currentWorker = this;
  if (!m_name.isEmpty()) {
    ::pthread_setname_np(::pthread_self(), m_name.left(15).toLocal8Bit().constData());
  }
  unsigned code = 0xFFFFFFFFu;
  try {
    code = fn(*this);
  } catch (const std::exception& e) {
    qCCritical(lcK7Thread) << "thread" << m_name << "ended by an exception:" << e.what();
  } catch (...) {
    qCCritical(lcK7Thread) << "thread" << m_name << "ended by an exception";
  }
  m_exitCode.store(code);
  t_currentWorker = nullptr;
  m_finished.Set();
}

void JoinEndedThreads() { EndedThreads().JoinAll(); }

CThreadRef StartThread(CWorkerThread::Function fn, const QString& name) {
  JoinEndedThreads();
  CThreadRef thread(new CWorkerThread(name));
  try {
    std::lock_guard lock(thread->m_mutex);
    // The thread keeps its own reference until its function has returned.
    thread->m_thread = std::thread([self = thread, fn = std::move(fn)] { self->Run(fn); });
  } catch (...) {
    qCCritical(lcK7Thread) << "K7Tool FATAL: Exception in StartThread";
    return nullptr;
  }
  return thread;
}

bool CThreadGroup::Start(std::function<void()> fn) {
  JoinEnded();
  std::lock_guard lock(m_mutex);
  const auto it = m_threads.emplace(m_threads.end());
  try {
    // The lock is held until the handle is stored: the thread cannot report its end before.
    *it = std::thread([this, it, fn = std::move(fn)]() mutable {
      {
        std::function<void()> run = std::move(fn);
        try {
          run();
        } catch (const std::exception& e) {
          qCCritical(lcK7Thread) << "thread of a group ended by an exception:" << e.what();
        } catch (...) {
          qCCritical(lcK7Thread) << "thread of a group ended by an exception";
        }
      }
      std::lock_guard done(m_mutex);
      m_ended.push_back(it);
      m_changed.notify_all();
    });
  } catch (...) {
    m_threads.erase(it);
    qCCritical(lcK7Thread) << "K7Tool FATAL: Exception in StartThread";
    return false;
  }
  return true;
}

std::vector<std::thread> CThreadGroup::TakeEnded() {
  std::lock_guard lock(m_mutex);
  std::vector<std::thread> ended;
  for (auto it : m_ended) {
    ended.push_back(std::move(*it));
    m_threads.erase(it);
  }
  m_ended.clear();
  return ended;
}

void CThreadGroup::JoinAll() {
  for (;;) {
    for (std::thread& t : TakeEnded()) t.join();
    std::unique_lock lock(m_mutex);
    if (m_threads.empty()) return;
    m_changed.wait(lock, [this] { return !m_ended.empty(); });
  }
}

void CThreadGroup::JoinEnded() {
  for (std::thread& t : TakeEnded()) t.join();
}

std::size_t CThreadGroup::Count() {
  std::lock_guard lock(m_mutex);
  return m_threads.size() - m_ended.size();
}

void CThreadHolder::Set(CThreadRef thread) {
  std::lock_guard lock(m_mutex);
  m_thread = std::move(thread);
}

CThreadRef CThreadHolder::Get() const {
  std::lock_guard lock(m_mutex);
  return m_thread;
}

CThreadRef CThreadHolder::Take() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_thread, nullptr);
}

int WaitThreadEnd(CThreadHolder& holder, uint32_t logAfterMs) {
  CThreadRef thread = holder.Take();
  if (!thread) return kThreadEnded;
  thread->RequestStop();
  // A worker cannot join itself; it ends when it returns from its function and is joined
  // then by whoever holds it last.
  if (thread->IsCurrentThread()) return kThreadEnded;
  for (uint32_t waited = logAfterMs; !thread->Join(logAfterMs); waited += logAfterMs) {
    qCWarning(lcK7Thread).nospace() << "thread " << thread->Name() << " has not ended after " << waited
                                    << " ms; still waiting for it";
  }
  return kThreadEnded;
}

// The stop flag is always set before the wake-up: a worker woken first would find the flag
// still clear and go back to sleep, and the wake-up would be lost.
int StopEventThread(CSyncEvent& wakeEvent, CThreadHolder& thread) {
  CThreadHolder taken(thread.Take());
  if (CThreadRef t = taken.Get()) t->RequestStop();
  wakeEvent.Set();
  return WaitThreadEnd(taken, kStopThreadTimeoutMs);
}

int StopSocketThread(CFdHolder& socketFd, CThreadHolder& thread) {
  CThreadHolder taken(thread.Take());
  const int fd = socketFd.exchange(-1);
  if (CThreadRef t = taken.Get()) t->RequestStop();
  if (ShutDownSocket(fd)) return JoinThenClose(taken, {fd});
  // Nothing to release the worker with but its stop flag and its own wake-up.
  if (taken.Get()) qCWarning(lcK7Thread) << "stopping a socket worker without a socket";
  const int result = WaitThreadEnd(taken, kStopThreadTimeoutMs);
  CloseFd(fd);
  return result;
}

int StopPipeWaitThread(const QString& socketPath, CFdHolder& listenFd, CThreadHolder& thread) {
  CThreadHolder taken(thread.Take());
  const int fd = listenFd.exchange(-1);
  // The flag must be set before the accept returns, so the worker sees it at once.
  if (CThreadRef t = taken.Get()) t->RequestStop();

  int client = -1;
  const QByteArray path = QFile::encodeName(socketPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() < static_cast<int>(sizeof addr.sun_path)) {
    std::memcpy(addr.sun_path, path.constData(), path.size());
    client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (client >= 0 &&
        ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EAGAIN) {
      ::close(client);
      client = -1;
    }
  }
  // Without a connection, shutting the listening socket down also ends the accept.
  if (client < 0) ShutDownSocket(fd);
  const int result = JoinThenClose(taken, {fd});
  if (client >= 0) ::close(client);
  return result;
}

int StopPipeReaderThread(CFdHolder& secondFd, CFdHolder& socketFd, CThreadHolder& thread,
                         const QByteArray& farewell) {
  CThreadHolder taken(thread.Take());
  const int fd = socketFd.exchange(-1);
  const int second = secondFd.exchange(-1);
  if (fd == 0 || fd == -1) return kThreadEnded;
  if (CThreadRef t = taken.Get()) t->RequestStop();
  if (!farewell.isEmpty()) {
    // Best effort: the shutdown below releases the reader whether or not this arrives.
    (void)!::send(fd, farewell.constData(), farewell.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ShutDownSocket(fd);
  return JoinThenClose(taken, {second, fd});
}

bool IsInstanceRunning(const QString& name) {
  if (name == QLatin1String(kServerInstanceName)) {
    // A server that listens on its socket runs, whatever its lock file says.
    const QString dir = k7::ServerRuntimeFolder();
    const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + QLatin1String(kServerSocketName));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!dir.isEmpty() && path.size() < static_cast<int>(sizeof addr.sun_path)) {
      std::memcpy(addr.sun_path, path.constData(), path.size());
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s >= 0) {
        const bool listening = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                               errno == EAGAIN;  // EAGAIN: listening with a full backlog
        ::close(s);
        if (listening) return true;
      }
    }
  }
  const bool server = name == QLatin1String(kServerInstanceName);
  return k7::CNamedLock::IsHeld(name, server ? k7::LockScope::Computer : k7::LockScope::User);
}

bool ReadFileFully(int fd, void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}
