// Execution lock, scoped guard, message-pumping wait and the reader/writer lock, exercised
// from real threads. These also run under ThreadSanitizer (see the report of the build).
#include "core/CExecutionLock.h"
#include "core/CReadWriteLock.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls a condition that another thread makes true; fails the test after 10 s.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = Clock::now() + 10s;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The holder asking again is not let in: it waits its whole time-out, then fails with 258,
// and the first token still releases the lock.
TEST(ExecutionLock, NotRecursiveTimesOutExactly) {
  CExecutionLock lock;
  const uint32_t token = lock.Lock(CExecutionLock::kInfinite);
  ASSERT_NE(token, 0u);
  const auto start = Clock::now();
  EXPECT_EQ(lock.Lock(500), 0u);
  EXPECT_GE(Clock::now() - start, 500ms);
  EXPECT_EQ(lock.LastError(), CExecutionLock::kErrTimeout);
  EXPECT_TRUE(lock.Unlock(token));
  const uint32_t again = lock.Lock(0);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, token);  // every acquisition gets a fresh token
  EXPECT_EQ(lock.LastError(), 0);
  EXPECT_TRUE(lock.Unlock(again));
}

// Wrong tokens (0, stale, made up) never release: 87 and the lock stays held.
TEST(ExecutionLock, WrongTokenDoesNotRelease) {
  CExecutionLock lock;
  const uint32_t stale = lock.Lock(0);
  ASSERT_TRUE(lock.Unlock(stale));
  EXPECT_FALSE(lock.Unlock(0));  // also on a free lock
  EXPECT_EQ(lock.LastError(), CExecutionLock::kErrBadToken);
  const uint32_t token = lock.Lock(0);
  ASSERT_NE(token, 0u);
  for (uint32_t wrong : {0u, stale, token + 1}) {
    SCOPED_TRACE(wrong);
    if (wrong == token) continue;
    EXPECT_FALSE(lock.Unlock(wrong));
    EXPECT_EQ(lock.LastError(), CExecutionLock::kErrBadToken);
    EXPECT_EQ(lock.Lock(0), 0u);  // still held
  }
  EXPECT_TRUE(lock.Unlock(token));
  EXPECT_FALSE(lock.Unlock(token));  // a token releases once
}

// The token, not the thread, owns the lock: one thread takes it, another gives it back,
// and a third that was waiting without limit gets in.
TEST(ExecutionLock, ReleasedFromAnotherThread) {
  CExecutionLock lock;
  std::atomic<uint32_t> token{0};
  std::thread([&] { token = lock.Lock(CExecutionLock::kInfinite); }).join();
  ASSERT_NE(token.load(), 0u);

  std::atomic<uint32_t> waiterToken{0};
  std::thread waiter([&] { waiterToken = lock.Lock(CExecutionLock::kInfinite); });
  ASSERT_TRUE(Eventually([&] { return lock.WaiterCount() == 1; }));
  std::thread([&] { EXPECT_TRUE(lock.Unlock(token)); }).join();
  waiter.join();
  EXPECT_NE(waiterToken.load(), 0u);
  EXPECT_TRUE(lock.Unlock(waiterToken));
}

// Many threads updating shared data under guards with time-outs: nothing is lost and no
// two holders overlap.
TEST(ExecutionLock, GuardsSerialiseManyThreads) {
  CExecutionLock lock;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        CLockedCode guard(&lock, 10000);
        ASSERT_TRUE(guard.IsLocked());
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 2000);
  EXPECT_FALSE(overlap.load());
}

TEST(LockedCode, NeverHoldsTwiceAndDetachKeepsTheLock) {
  CLockedCode none(nullptr, 0);
  EXPECT_FALSE(none.IsLocked());
  EXPECT_FALSE(none.Lock(0));
  EXPECT_FALSE(none.Unlock());
  EXPECT_EQ(none.DetachToken(), 0u);

  CExecutionLock lock;
  uint32_t detached = 0;
  {
    CLockedCode guard(&lock, 0);
    ASSERT_TRUE(guard.IsLocked());
    const uint32_t token = guard.Token();
    EXPECT_FALSE(guard.Lock(0));  // already holding: no second acquisition, token unchanged
    EXPECT_EQ(guard.Token(), token);
    detached = guard.DetachToken();
    EXPECT_EQ(detached, token);
    EXPECT_FALSE(guard.IsLocked());
  }
  EXPECT_EQ(lock.Lock(0), 0u);  // the guard ended without releasing
  EXPECT_TRUE(lock.Unlock(detached));
  {
    CLockedCode later(&lock, 0, false);
    EXPECT_FALSE(later.IsLocked());
    EXPECT_TRUE(later.Lock(0));
  }
  EXPECT_NE(lock.Lock(0), 0u);  // released by the scope
}

// Destroying a lock wakes a thread still waiting in it (token 0) instead of leaving it
// blocked, and the destructor returns once that thread has left.
TEST(ExecutionLock, DestructionReleasesWaiters) {
  auto lock = std::make_unique<CExecutionLock>();
  ASSERT_NE(lock->Lock(0), 0u);
  std::atomic<int> result{-1};
  std::thread waiter([&, raw = lock.get()] { result = static_cast<int>(raw->Lock(CExecutionLock::kInfinite)); });
  ASSERT_TRUE(Eventually([&] { return lock->WaiterCount() == 1; }));
  lock.reset();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

// Writer preference: with a reader inside, an announced writer keeps a second reader out;
// the writer gets in when the first reader leaves, the second reader only after the write.
TEST(ReadWriteLock, AnnouncedWriterGoesBeforeNewReaders) {
  CReadWriteLock rw;
  ASSERT_TRUE(rw.AcquireRead());

  std::atomic<int> order{0};
  std::atomic<int> writerAt{0}, reader2At{0};
  std::atomic<uint32_t> writeToken{0};
  CSyncEvent releaseWriter;
  std::thread writer([&] {
    writeToken = rw.AcquireWrite();
    writerAt = ++order;
    releaseWriter.WaitFor(10s);
    EXPECT_TRUE(rw.ReleaseWrite(writeToken));
  });
  ASSERT_TRUE(Eventually([&] { return rw.WaitingWriters() == 1; }));
  std::atomic<bool> reader2Started{false};
  std::thread reader2([&] {
    reader2Started = true;
    EXPECT_TRUE(rw.AcquireRead());
    reader2At = ++order;
    rw.ReleaseRead();
  });
  ASSERT_TRUE(Eventually([&] { return reader2Started.load(); }));
  std::this_thread::sleep_for(100ms);  // give a wrongly admitted reader the chance to get in
  EXPECT_EQ(reader2At.load(), 0);
  EXPECT_EQ(writerAt.load(), 0);

  rw.ReleaseRead();
  ASSERT_TRUE(Eventually([&] { return writerAt.load() != 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reader2At.load(), 0);  // the writer holds the lock
  releaseWriter.Set();
  writer.join();
  reader2.join();
  EXPECT_EQ(writerAt.load(), 1);
  EXPECT_EQ(reader2At.load(), 2);
  EXPECT_NE(writeToken.load(), 0u);
}

// Readers and writers hammering one pair of values: a reader never sees a half-done write,
// and the guards leave the lock free (the destructor would wait forever otherwise).
TEST(ReadWriteLock, GuardsKeepDataConsistentUnderLoad) {
  CReadWriteLock rw;
  long a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        CWriteLockGuard guard(&rw);
        ASSERT_TRUE(guard.IsLocked());
        ++a;
        ++b;
      }
    });
  }
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        CReadLockGuard guard(&rw);
        ASSERT_TRUE(guard.IsLocked());
        if (a != b) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 900);
  EXPECT_EQ(rw.ReaderCount(), 0);
  CWriteLockGuard last(&rw);
  EXPECT_TRUE(last.IsLocked());
  EXPECT_FALSE(rw.ReleaseWrite(0));  // a wrong token leaves the write hold in place
  last.Unlock();
  EXPECT_FALSE(last.IsLocked());
}

}  // namespace
