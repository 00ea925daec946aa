// Worker start and stop on real threads, sockets and pipes; the instance test against real
// lock files and a listening socket; the deadline across the wrap of the millisecond tick.
#include "core/CDeadline.h"
#include "core/K7Thread.h"

#include "support/TestSupport.h"
#include "platform/CNamedLock.h"

#include <QFile>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

int ListenUnix(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray p = QFile::encodeName(path);
  std::memcpy(addr.sun_path, p.constData(), p.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

TEST(Thread, StartRunsAndWaitEndJoins) {
  std::atomic<bool> ran{false};
  CThreadHolder holder(StartThread([&](CWorkerThread& self) {
    EXPECT_EQ(CWorkerThread::Current(), &self);
    ran = true;
    return 7u;
  }, QStringLiteral("k7test")));
  CThreadRef thread = holder.Get();
  ASSERT_TRUE(thread);
  EXPECT_EQ(WaitThreadEnd(holder, 10000), kThreadEnded);
  EXPECT_FALSE(holder.Get());
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(thread->ExitCode(), 7u);
  EXPECT_EQ(CWorkerThread::Current(), nullptr);
  EXPECT_EQ(WaitThreadEnd(holder, 10000), kThreadEnded);  // empty holder: nothing to do
}

// The stop flag and the wake-up reach a worker blocked on its event; a worker that ignores
// both is logged as slow and still joined (never killed, never abandoned): it ends here only
// because the slow-stop warning releases it.
TEST(Thread, StopFlagWakeUpAndSlowStop) {
  CSyncEvent wake(false);
  CThreadHolder holder(StartThread([&](CWorkerThread& self) {
    while (!self.StopRequested()) wake.WaitFor(60s);
    return 0u;
  }));
  EXPECT_EQ(StopEventThread(wake, holder), kThreadEnded);
  EXPECT_FALSE(holder.Get());

  static CSyncEvent* s_stuck = nullptr;
  static std::atomic<int> s_slowWarnings{0};
  auto stuck = std::make_shared<CSyncEvent>();
  s_stuck = stuck.get();
  s_slowWarnings = 0;
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
    if (m.contains(QLatin1String("stubborn")) && m.contains(QLatin1String("still waiting")) && ++s_slowWarnings == 2)
      s_stuck->Set();
  });
  std::atomic<bool> ended{false};
  CThreadHolder stubborn(StartThread([stuck, &ended](CWorkerThread&) {
    stuck->WaitFor(600s);  // deaf to its stop flag
    ended = true;
    return 0u;
  }, QStringLiteral("stubborn")));
  CThreadRef ref = stubborn.Get();
  EXPECT_EQ(WaitThreadEnd(stubborn, 20), kThreadEnded);
  qInstallMessageHandler(previous);
  EXPECT_TRUE(ended.load()) << "the stop returned before the worker ended";
  EXPECT_GE(s_slowWarnings.load(), 2);
  EXPECT_FALSE(stubborn.Get());
  EXPECT_TRUE(ref->StopRequested());

  // A worker may stop itself through its own holder without deadlocking.
  CThreadHolder self;
  CSyncEvent started;
  std::atomic<int> selfResult{-1};
  self.Set(StartThread([&](CWorkerThread&) {
    started.WaitFor(10s);
    selfResult = WaitThreadEnd(self, 10000);
    return 0u;
  }));
  CThreadRef selfRef = self.Get();
  started.Set();
  EXPECT_EQ(selfRef->WaitFor(10s), WaitStatus::Signalled);
  EXPECT_EQ(selfResult.load(), kThreadEnded);
}

// A thread group joins its threads: what a thread captured is gone once JoinAll returns
// (nothing it holds outlives the group's owner), and ended threads are joined by later starts.
TEST(Thread, GroupJoinsEveryThreadAfterItsCaptures) {
  struct Probe {
    std::atomic<int>* destroyed;
    ~Probe() { ++*destroyed; }
  };
  std::atomic<int> destroyed{0};
  CSyncEvent release(true, false);
  {
    CThreadGroup group;
    for (int i = 0; i < 3; ++i) {
      std::shared_ptr<Probe> probe(new Probe{&destroyed});
      ASSERT_TRUE(group.Start([probe, &release] { release.WaitFor(60s); }));
    }
    EXPECT_EQ(group.Count(), 3u);
    release.Set();
    group.JoinAll();
    EXPECT_EQ(destroyed.load(), 3);
    EXPECT_EQ(group.Count(), 0u);

    CSyncEvent ended;
    ASSERT_TRUE(group.Start([&ended] { ended.Set(); }));
    ASSERT_EQ(ended.WaitFor(60s), WaitStatus::Signalled);
    ASSERT_TRUE(group.Start([] {}));  // joins the first one, which has ended
    group.JoinEnded();
  }  // the destructor joins the rest
}

// A worker blocked in accept, recv or recvfrom is released by StopSocketThread; the socket
// holder reads -1 afterwards.
TEST(Thread, StopSocketThreadReleasesBlockedCalls) {
  k7test::ScopedK7Env env;
  struct Case {
    const char* name;
    int fd;
    int peer;
    int (*block)(int fd);
  };
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const Case cases[] = {
      {"accept", ListenUnix(env.Root() + "/accept.sock"), -1,
       [](int fd) { return ::accept(fd, nullptr, nullptr); }},
      {"recv", pair[0], pair[1],
       [](int fd) { char c; return static_cast<int>(::recv(fd, &c, 1, 0)); }},
      {"recvfrom", udp, -1,
       [](int fd) { char c; return static_cast<int>(::recvfrom(fd, &c, 1, 0, nullptr, nullptr)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFdHolder fd{c.fd};
    std::atomic<bool> entered{false};
    CThreadHolder holder(StartThread([&](CWorkerThread& self) {
      while (!self.StopRequested()) {
        entered = true;
        c.block(c.fd);
      }
      return 0u;
    }));
    while (!entered) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // let it reach the blocking call
    EXPECT_EQ(StopSocketThread(fd, holder), kThreadEnded);
    EXPECT_EQ(fd.load(), -1);
    EXPECT_FALSE(holder.Get());
    if (c.peer >= 0) ::close(c.peer);
  }

  // No socket at all: the worker's own wake-up is all there is, and it is used.
  CFdHolder noSocket{-1};
  CSyncEvent wake;
  CThreadHolder holder(StartThread([&](CWorkerThread& self) {
    self.SetWakeUp([&] { wake.Set(); });
    while (!self.StopRequested()) wake.WaitFor(60s);
    return 0u;
  }));
  EXPECT_EQ(StopSocketThread(noSocket, holder), kThreadEnded);
}

// A worker waiting for clients on the local socket is released by a connection to its path;
// a reader on a connected socket is released and its farewell reaches the peer.
TEST(Thread, StopPipeHelpers) {
  k7test::ScopedK7Env env;
  const QString path = env.Root() + "/K7TOOL_TEST_PIPE";
  CFdHolder listenFd{ListenUnix(path)};
  CThreadHolder server(StartThread([&, fd = listenFd.load()](CWorkerThread& self) {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
      if (self.StopRequested()) return 0u;
    }
  }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(StopPipeWaitThread(path, listenFd, server), kThreadEnded);
  EXPECT_EQ(listenFd.load(), -1);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  CFdHolder sock{pair[0]};
  CFdHolder second{::dup(pair[1])};
  CThreadHolder reader(StartThread([fd = pair[0]](CWorkerThread&) {
    char buf[64];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return 0u;
  }));
  EXPECT_EQ(StopPipeReaderThread(second, sock, reader, QByteArray("\x01\xA0 bye", 6)), kThreadEnded);
  EXPECT_EQ(sock.load(), -1);
  EXPECT_EQ(second.load(), -1);
  char got[16] = {};
  EXPECT_EQ(::recv(pair[1], got, sizeof got, 0), 6);
  EXPECT_EQ(QByteArray(got, 6), QByteArray("\x01\xA0 bye", 6));
  ::close(pair[1]);

  // Without a pipe descriptor nothing is waited for or closed.
  for (int none : {0, -1}) {
    CFdHolder s{none}, s2{-1};
    CThreadHolder empty;
    EXPECT_EQ(StopPipeReaderThread(s2, s, empty), kThreadEnded);
  }
}

// The instance test follows the real lock files, and for the server also its socket.
TEST(Thread, IsInstanceRunning) {
  k7test::ScopedK7Env env;
  for (const char* name : {kGuiInstanceName, kServerInstanceName, kTrayInstanceName}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsInstanceRunning(name));
    k7::CNamedLock lock(name);
    ASSERT_TRUE(lock.TryLock());
    EXPECT_TRUE(IsInstanceRunning(name));
    lock.Unlock();
    EXPECT_FALSE(IsInstanceRunning(name));
  }
  const int fd = ListenUnix(env.RuntimeDir() + "/" + kServerSocketName);
  EXPECT_TRUE(IsInstanceRunning(kServerInstanceName));  // no lock, but a server listens
  EXPECT_FALSE(IsInstanceRunning(kGuiInstanceName));
  ::close(fd);
  EXPECT_FALSE(IsInstanceRunning(kServerInstanceName));  // a stale socket file is no server
}

TEST(Thread, ReadFileFullyCollectsPiecesAndStopsAtEnd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread writer([w = p[1]] {
    for (const char* piece : {"ab", "cde", "f"}) {
      EXPECT_GT(::write(w, piece, std::strlen(piece)), 0);
      std::this_thread::sleep_for(5ms);
    }
    ::close(w);
  });
  char buf[8] = {};
  EXPECT_TRUE(ReadFileFully(p[0], buf, 0));
  EXPECT_TRUE(ReadFileFully(p[0], buf, 5));
  EXPECT_EQ(QByteArray(buf, 5), "abcde");
  EXPECT_FALSE(ReadFileFully(p[0], buf, 2));  // one byte left, then the end
  writer.join();
  ::close(p[0]);
  EXPECT_FALSE(ReadFileFully(-1, buf, 1));
}

// Deadlines on the 32-bit tick, with "now" passed in so the wrap can be crossed.
TEST(Deadline, RemainingAcrossWrapAndSpecialValues) {
  struct Row {
    uint32_t start, ms, now, remaining;
  };
  const Row rows[] = {
      {1000, 5000, 1000, 5000},
      {1000, 5000, 5999, 1},
      {1000, 5000, 6000, 0},
      {0xFFFFF000u, 5000, 0xFFFFFFFFu, 5000 - 0xFFF},
      {0xFFFFF000u, 5000, 0xFFFFF000u + 4999, 1},  // past the wrap
      {0xFFFFF000u, 5000, 0xFFFFF000u + 5000, 0},
      {0xFFFFF000u, 5000, 0xFFFFF000u + 100000, 0},
      {42, CDeadline::kNever, 0xFFFFFFFEu, CDeadline::kNever},
      {42, 0, 42, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.start << "+" << r.ms << " at " << r.now);
    CDeadline d(r.ms, r.start);
    errno = 0;
    EXPECT_EQ(d.Remaining(r.now), r.remaining);
    EXPECT_EQ(errno, r.remaining == 0 ? ETIMEDOUT : 0);
    EXPECT_EQ(d.IsExpired(r.now), r.remaining == 0);
  }
  EXPECT_TRUE(CDeadline().IsExpired());
  EXPECT_EQ(CDeadline(CDeadline::kNever).Remaining(), CDeadline::kNever);
  EXPECT_FALSE(CDeadline(60000).IsExpired());
  // A finite deadline that happens to end on 0xFFFFFFFF still expires.
  EXPECT_TRUE(CDeadline(0xFFFFFFFEu, 1).IsExpired(0xFFFFFFFEu));
}

}  // namespace
