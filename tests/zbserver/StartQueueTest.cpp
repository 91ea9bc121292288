#include "zbserver/StartQueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "support/FakeClock.h"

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

class StartQueueTest : public ::testing::Test {
 protected:
  // A job that notes its name once let through gate (null: at once).
  StartQueue::Job job(const std::string& name, Gate* gate = nullptr) {
    return [this, name, gate](Duration, bool expired) {
      if (gate && !expired) gate->Pass();
      journal_.Note(name + (expired ? " expired" : ""));
    };
  }

  FakeClock clock_;
  Journal journal_;
};

// Two workers both held up; the five queued jobs then go, on the one worker
// let free, exactly in the order they came.
TEST_F(StartQueueTest, QueuedJobsRunInArrivalOrder) {
  Gate first, second;
  StartQueue q(2, 10s, clock_);
  ASSERT_TRUE(q.Push(job("held 1", &first)).ok());
  ASSERT_TRUE(q.Push(job("held 2", &second)).ok());
  ASSERT_TRUE(eventually([&] { return q.Running() == 2; }));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(q.Push(job("queued " + std::to_string(i))).ok());
  EXPECT_EQ(q.Waiting(), 5u);
  EXPECT_EQ(journal_.Size(), 0u) << "nothing overtakes the held workers";

  first.Open();
  ASSERT_TRUE(eventually([&] { return journal_.Size() == 6; }));
  EXPECT_EQ(journal_.Notes(),
            (std::vector<std::string>{"held 1", "queued 1", "queued 2", "queued 3", "queued 4", "queued 5"}));
  EXPECT_EQ(q.Waiting(), 0u);
  second.Open();
  ASSERT_TRUE(eventually([&] { return journal_.Size() == 7; }));
}

// A job that waited past the limit runs as expired, at once: on the Push that
// finds it, or on the worker that takes it; one within the limit starts.
TEST_F(StartQueueTest, AJobWaitingPastTheLimitExpiresWithoutWaitingForAWorker) {
  Gate held;
  StartQueue q(1, 10s, clock_);
  ASSERT_TRUE(q.Push(job("held", &held)).ok());
  ASSERT_TRUE(eventually([&] { return q.Running() == 1; }));
  ASSERT_TRUE(q.Push(job("late")).ok());
  clock_.Advance(10s);
  ASSERT_TRUE(q.Push(job("on time")).ok());
  EXPECT_TRUE(journal_.Notes().empty()) << "exactly the limit is no expiry";
  clock_.Advance(1s);
  ASSERT_TRUE(q.Push(job("next")).ok());
  EXPECT_EQ(journal_.Notes(), (std::vector<std::string>{"late expired"})) << "expired before that Push returned";
  EXPECT_EQ(q.Waiting(), 2u);

  clock_.Advance(10s);  // "on time" is past the limit now too, "next" exactly at it
  held.Open();
  ASSERT_TRUE(eventually([&] { return journal_.Size() == 4; }));
  EXPECT_EQ(journal_.Notes(), (std::vector<std::string>{"late expired", "held", "on time expired", "next"}));
}

// However many jobs come, the queue makes no more threads than its workers.
TEST_F(StartQueueTest, ThreadsNeverExceedTheWorkers) {
  const std::size_t before = threadCount();
  Gate held;
  {
    StartQueue q(3, 10s, clock_);
    EXPECT_EQ(q.Workers(), 0u) << "made when first needed";
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.Push(job("job", &held)).ok());
    ASSERT_TRUE(eventually([&] { return q.Running() == 3; }));
    EXPECT_EQ(q.Waiting(), 17u);
    EXPECT_EQ(q.Workers(), 3u);
    EXPECT_EQ(threadCount(), before + 3);
    held.Open();
    ASSERT_TRUE(eventually([&] { return journal_.Size() == 20; }));
    EXPECT_EQ(q.Workers(), 3u);
    EXPECT_EQ(threadCount(), before + 3);
  }
  // A joined thread may still be listed for a moment while the kernel finishes its exit.
  EXPECT_TRUE(eventually([&] { return threadCount() == before; })) << "the destructor ends the workers";
}

// Destroying the queue runs what is still queued first.
TEST_F(StartQueueTest, DestructionRunsWhatIsQueued) {
  Gate held;
  {
    StartQueue q(1, 10s, clock_);
    ASSERT_TRUE(q.Push(job("held", &held)).ok());
    ASSERT_TRUE(q.Push(job("queued")).ok());
    held.Open();
  }
  EXPECT_EQ(journal_.Notes(), (std::vector<std::string>{"held", "queued"}));
}

}  // namespace
}  // namespace velmo::zbserver
