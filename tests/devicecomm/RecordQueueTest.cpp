// The live-log record queue: bounded, delivered in order on its own thread, stopped
// cooperatively.
#include "devicecomm/CPro2RecordQueue.h"

#include "core/CSyncEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The delivery thread calls SendPro2LogMessage while the test thread reads, so m_mutex guards
// m_records. m_expect is written without the lock, so Expect has to run before StartDelivery.
class CCollectingOwner : public CPro2LogOwner {
 public:
  bool SendPro2LogMessage(const Pro2LogMessage& record) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
    // Equality makes the event fire once, on the record that brings the count to m_expect. The
    // default 0 never matches, because the list already holds at least one record here.
    if (m_records.size() == m_expect) m_done.Set();
    return m_clients;
  }
  std::vector<Pro2LogMessage> Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
  }
  void Expect(std::size_t n) { m_expect = n; }
  CSyncEvent m_done;
  std::atomic<bool> m_clients{true};

 private:
  std::mutex m_mutex;
  std::vector<Pro2LogMessage> m_records;
  std::size_t m_expect = 0;
};

// The number goes into both the value and the last argument, so records with different numbers
// compare unequal and a swapped or lost record shows up.
Pro2LogMessage Numbered(std::uint32_t i) {
  return MakePro2StatusRecord(kPro2Established, std::int32_t(i), i);
}

TEST(RecordQueueTest, DeliversEveryRecordInOrderWhileTheProducerRuns) {
  CPro2RecordQueue queue(64);  // small, so producer and consumer must really overlap
  CCollectingOwner owner;
  constexpr std::uint32_t kCount = 20000;
  owner.Expect(kCount);
  ASSERT_TRUE(queue.StartDelivery(&owner, {}));
  EXPECT_FALSE(queue.StartDelivery(&owner, {}));  // one delivery thread per queue
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      while (!queue.QueueRecord(Numbered(i))) std::this_thread::yield();  // full: retry
    }
  });
  producer.join();
  // The end of the producer only means that the queue took all records. Up to 64 may still be
  // waiting in it, so the stop has to come after the 20,000th has reached the owner.
  ASSERT_EQ(owner.m_done.WaitFor(30s), WaitStatus::Signalled);
  queue.StopDelivery();
  const auto records = owner.Records();
  ASSERT_EQ(records.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(records[i], Numbered(i)) << i;
}

TEST(RecordQueueTest, FullQueueDropsAndStopFreesTheRest) {
  CPro2RecordQueue queue(3);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(queue.QueueRecord(Numbered(i)));
  EXPECT_FALSE(queue.QueueRecord(Numbered(3)));
  EXPECT_EQ(queue.Dropped(), 1u);
  EXPECT_EQ(queue.Size(), 3u);
  queue.StopDelivery();  // no thread: frees the records
  EXPECT_EQ(queue.Size(), 0u);
  // A stopped queue has room again and takes new records.
  EXPECT_TRUE(queue.QueueRecord(Numbered(4)));
}

TEST(RecordQueueTest, OwnerWithoutClientsEndsTheLoggingOnce) {
  CPro2RecordQueue queue;
  CCollectingOwner owner;
  owner.m_clients = false;
  owner.Expect(3);
  std::atomic<int> calls{0};
  CSyncEvent noClient;
  ASSERT_TRUE(queue.StartDelivery(&owner, [&] {
    ++calls;
    noClient.Set();
  }));
  // Each of the three records is answered with false, yet delivery goes on to the third, which
  // sets m_done, and the callback runs only once.
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(queue.QueueRecord(Numbered(i)));
  ASSERT_EQ(noClient.WaitFor(10s), WaitStatus::Signalled);
  ASSERT_EQ(owner.m_done.WaitFor(10s), WaitStatus::Signalled);
  queue.StopDelivery();
  EXPECT_FALSE(queue.IsDelivering());
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
