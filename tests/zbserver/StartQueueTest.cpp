#include "zbserver/StartQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "support/FakeClock.h"
#include "net/runtime/SharedOutcome.h"
#include "zbserver/BlockingRunner.h"

namespace velmo::zbserver {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A gate that jobs wait at until it is opened.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the jobs did, in the order they did it.
class Journal {
 public:
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(what));
  }
  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::size_t Size() { return Notes().size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// This process's threads, from /proc.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Slots handed over by admitted jobs, freed when the test says so.
class Holder {
 public:
  void Take(StartQueue::Slot slot) {
    std::lock_guard lock(mu_);
    slots_.push_back(std::move(slot));
  }
  std::size_t Held() {
    std::lock_guard lock(mu_);
    return slots_.size();
  }
  // Frees the slot held longest.
  void FreeOne() {
    StartQueue::Slot slot;
    {
      std::lock_guard lock(mu_);
      ASSERT_FALSE(slots_.empty());
      slot = std::move(slots_.front());
      slots_.erase(slots_.begin());
    }
    slot.Release();
  }
  void FreeAll() {
    while (Held() > 0) FreeOne();
  }

 private:
  std::mutex mu_;
  std::vector<StartQueue::Slot> slots_;
};

class StartQueueTest : public ::testing::Test {
 protected:
  // A job that notes its name when admitted (or expired) and then frees its
  // slot, or hands it to holder to keep.
  StartQueue::Job job(const std::string& name, Holder* holder = nullptr) {
    return [this, name, holder](Duration, bool expired, StartQueue::Slot slot) {
      journal_.Note(name + (expired ? " expired" : ""));
      EXPECT_EQ(static_cast<bool>(slot), !expired) << "an expired job gets no slot";
      if (holder && slot) holder->Take(std::move(slot));
    };
  }

  FakeClock clock_;
  Journal journal_;
  Holder holder_;
};

// Two slots both held; the five queued jobs then go, through the one slot
// freed, exactly in the order they came.
TEST_F(StartQueueTest, QueuedJobsRunInArrivalOrder) {
  StartQueue q(2, 10s, clock_);
  ASSERT_TRUE(q.Push(job("held 1", &holder_)).ok());
  ASSERT_TRUE(q.Push(job("held 2", &holder_)).ok());
  ASSERT_TRUE(eventually([&] { return holder_.Held() == 2; }));
  EXPECT_EQ(q.Running(), 2u);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(q.Push(job("queued " + std::to_string(i))).ok());
  EXPECT_EQ(q.Waiting(), 5u);
  EXPECT_EQ(journal_.Size(), 2u) << "nothing overtakes the held slots";

  holder_.FreeOne();
  ASSERT_TRUE(eventually([&] { return journal_.Size() == 7 && q.Running() == 1; }));
  EXPECT_EQ(journal_.Notes(), (std::vector<std::string>{"held 1", "held 2", "queued 1", "queued 2", "queued 3",
                                                        "queued 4", "queued 5"}));
  EXPECT_EQ(q.Waiting(), 0u);
  holder_.FreeAll();
  EXPECT_EQ(q.Running(), 0u);
}

// A job that waited past the limit runs as expired, at once: on the Push that
// finds it, or where a slot is freed; one within the limit starts.
TEST_F(StartQueueTest, AJobWaitingPastTheLimitExpiresWithoutWaitingForASlot) {
  StartQueue q(1, 10s, clock_);
  ASSERT_TRUE(q.Push(job("held", &holder_)).ok());
  ASSERT_TRUE(eventually([&] { return holder_.Held() == 1; }));
  ASSERT_TRUE(q.Push(job("late")).ok());
  clock_.Advance(10s);
  ASSERT_TRUE(q.Push(job("on time")).ok());
  EXPECT_EQ(journal_.Notes(), (std::vector<std::string>{"held"})) << "exactly the limit is no expiry";
  clock_.Advance(1s);
  ASSERT_TRUE(q.Push(job("next")).ok());
  EXPECT_EQ(journal_.Notes(), (std::vector<std::string>{"held", "late expired"})) << "expired before that Push returned";
  EXPECT_EQ(q.Waiting(), 2u);

  clock_.Advance(10s);  // "on time" is past the limit now too, "next" exactly at it
  holder_.FreeOne();
  // Expired where the slot was freed, before the job admitted to it runs (on the loop, maybe at once).
  ASSERT_TRUE(eventually([&] { return journal_.Size() == 4; }));
  EXPECT_EQ(journal_.Notes(), (std::vector<std::string>{"held", "late expired", "on time expired", "next"}));
}

// Forty starts under way at once, each with a blocking step and then a long
// wait on the loop (a backend slow to become ready): they hold their forty
// slots, while the threads are the pool's few, the loop's included.
TEST_F(StartQueueTest, SlotsAreNoThreads) {
  constexpr int kStarts = 40;
  constexpr int kThreads = 2;
  const std::size_t before = threadCount();
  net::SharedOutcome<bool> ready;  // the backends become ready
  std::atomic<int> waiting = 0;
  {
    StartQueue q(kStarts, 10s, clock_, kThreads);
    EXPECT_EQ(q.Workers(), 0u) << "made when first needed";
    for (int i = 0; i < kStarts + 1; ++i) {
      // co_spawn keeps the closure (and so its captures) until the coroutine ends.
      ASSERT_TRUE(q.Push([&, i](Duration, bool, StartQueue::Slot slot) {
                     auto start = [&, i, slot = std::move(slot)]() mutable -> net::Task<void> {
                       auto step = [&, i] { journal_.Note("step " + std::to_string(i)); };
                       const BlockingRunner run = q.Pool().Runner();
                       co_await RunBlocking(run, step);
                       ++waiting;
                       (void)co_await ready.Wait();
                       slot.Release();
                     };
                     net::asio::co_spawn(q.Pool().Loop(), std::move(start), net::asio::detached);
                   }).ok());
    }
    ASSERT_TRUE(eventually([&] { return waiting == kStarts; }));
    EXPECT_EQ(q.Running(), static_cast<std::size_t>(kStarts));
    EXPECT_EQ(q.Waiting(), 1u) << "the one past the capacity waits for a slot";
    EXPECT_GE(q.Workers(), 2u);
    EXPECT_LE(q.Workers(), 1u + kThreads);
    EXPECT_EQ(threadCount(), before + q.Workers());

    ready.Set(true);
    ASSERT_TRUE(eventually([&] { return waiting == kStarts + 1 && q.Running() == 0; }));
    EXPECT_EQ(q.Waiting(), 0u);
    EXPECT_LE(q.Workers(), 1u + kThreads);
    EXPECT_EQ(threadCount(), before + q.Workers());
  }
  EXPECT_EQ(journal_.Size(), static_cast<std::size_t>(kStarts + 1));
  // A joined thread may still be listed for a moment while the kernel finishes its exit.
  EXPECT_TRUE(eventually([&] { return threadCount() == before; })) << "the destructor ends the threads";
}

// A blocking step that hangs holds one of the pool's threads, never the loop:
// the other starts' waits go on, and their steps take the other thread.
TEST_F(StartQueueTest, ABlockingStepNeverHoldsUpTheLoop) {
  Gate hung;
  StartQueue q(4, 10s, clock_, 2);
  ASSERT_TRUE(q.Push([&](Duration, bool, StartQueue::Slot slot) {
                q.Pool().Post([&hung, slot = std::make_shared<StartQueue::Slot>(std::move(slot))] { hung.Pass(); });
              }).ok());
  ASSERT_TRUE(q.Push([&](Duration, bool, StartQueue::Slot slot) {
                auto start = [&, slot = std::move(slot)]() mutable -> net::Task<void> {
                  net::asio::steady_timer t(co_await net::asio::this_coro::executor, 1ms);
                  co_await t.async_wait(net::asio::use_awaitable);
                  journal_.Note("waited");
                  auto step = [&] { journal_.Note("step"); };
                  const BlockingRunner run = q.Pool().Runner();
                  co_await RunBlocking(run, step);
                  slot.Release();
                };
                net::asio::co_spawn(q.Pool().Loop(), std::move(start), net::asio::detached);
              }).ok());
  ASSERT_TRUE(eventually([&] { return journal_.Size() == 2 && q.Running() == 1; }));
  EXPECT_EQ(journal_.Notes(), (std::vector<std::string>{"waited", "step"}));
  hung.Open();
  EXPECT_TRUE(eventually([&] { return q.Running() == 0; }));
}

// Destroying the queue lets what is queued be admitted and finish first.
TEST_F(StartQueueTest, DestructionWaitsForWhatIsQueued) {
  {
    StartQueue q(1, 10s, clock_);
    ASSERT_TRUE(q.Push(job("held", &holder_)).ok());
    ASSERT_TRUE(q.Push(job("queued")).ok());
    ASSERT_TRUE(eventually([&] { return holder_.Held() == 1; }));
    holder_.FreeOne();
  }
  EXPECT_EQ(journal_.Notes(), (std::vector<std::string>{"held", "queued"}));
}

// A job may drop the queue's owner on the loop once it has freed its slot:
// the queue then ends without waiting for its own thread.
TEST_F(StartQueueTest, AJobMayDestroyTheQueueOnTheLoop) {
  auto q = std::make_shared<StartQueue>(1, 10s, clock_);
  std::weak_ptr<StartQueue> gone = q;
  ASSERT_TRUE(q->Push([q](Duration, bool, StartQueue::Slot slot) mutable {
                 slot.Release();
                 q.reset();
               }).ok());
  q.reset();
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
}

}  // namespace
}  // namespace velmo::zbserver
