#include "zbserver/StartPool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace velmo::zbserver {

StartPool::StartPool(int threads) : max_(static_cast<std::size_t>(std::max(threads, 1))) {
  s_->keep.emplace(s_->loop.get_executor());
}

StartPool::~StartPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s_->mu);
    s_->closing = true;
    threads.swap(s_->threads);
    if (s_->loopThread.joinable()) threads.push_back(std::move(s_->loopThread));
    // The loop ends once what it has is done; a loop never run just drops it.
    s_->keep.reset();
  }
  s_->wake.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

bool StartPool::addThreadLocked(const std::shared_ptr<state>& s) {
  try {
    s->threads.emplace_back([s] { work(s); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Error StartPool::Ready() {
  std::lock_guard lock(s_->mu);
  if (!s_->loopThread.joinable()) {
    try {
      s_->loopThread = std::thread([s = s_] { s->loop.run(); });
    } catch (const std::system_error& err) {
      return Error::New(ErrorKind::Unavailable, std::string("no thread for the starts: ") + err.what());
    }
  }
  if (s_->threads.empty() && !addThreadLocked(s_))
    return Error::New(ErrorKind::Unavailable, "no thread for the starts' steps");
  return {};
}

net::asio::any_io_executor StartPool::Loop() { return s_->loop.get_executor(); }

void StartPool::Post(std::function<void()> step) { post(s_, max_, std::move(step)); }

void StartPool::post(const std::shared_ptr<state>& s, std::size_t max, std::function<void()> step) {
  {
    std::unique_lock lock(s->mu);
    if (s->closing) {
      // Too late for the threads: the caller's own runs it.
      lock.unlock();
      step();
      return;
    }
    s->steps.push_back(std::move(step));
    // Should no thread be had, the ones there take it in turn.
    if (s->idle == 0 && s->threads.size() < max) (void)addThreadLocked(s);
  }
  s->wake.notify_one();
}

BlockingRunner StartPool::Runner() {
  return [s = s_, max = max_](std::function<void()> step) { post(s, max, std::move(step)); };
}

void StartPool::work(const std::shared_ptr<state>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    s->wake.wait(lock, [&] { return s->closing || !s->steps.empty(); });
    --s->idle;
    if (s->steps.empty()) return;  // closing, and nothing left
    std::function<void()> next = std::move(s->steps.front());
    s->steps.pop_front();
    lock.unlock();
    next();
    next = nullptr;  // its captures go on this thread, outside the lock
    lock.lock();
  }
}

bool StartPool::OwnThread() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(s_->mu);
  return s_->loopThread.get_id() == self ||
         std::any_of(s_->threads.begin(), s_->threads.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

std::size_t StartPool::Threads() {
  std::lock_guard lock(s_->mu);
  return s_->threads.size() + (s_->loopThread.joinable() ? 1 : 0);
}

}  // namespace velmo::zbserver
