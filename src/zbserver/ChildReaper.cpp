#include "zbserver/ChildReaper.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/Asio.h"

namespace velmo::zbserver {
namespace {

constexpr std::chrono::milliseconds kPollPeriod{100};

// True once pid has been reaped (or is no child of ours any more).
bool reaped(pid_t pid) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return errno == ECHILD;
  }
}

}  // namespace

struct ChildReaper::Impl {
  net::asio::io_context ctx{1};
  net::asio::steady_timer poll{ctx};
  std::vector<pid_t> polled;  // children without a process descriptor; on ctx's thread
  bool pollArmed = false;
  std::atomic<std::size_t> pending{0};

  Impl() {
    std::thread([this] {
      auto guard = net::asio::make_work_guard(ctx);
      for (;;) {
        try {
          ctx.run();
          break;
        } catch (...) {
          // Nothing here throws by design; keep reaping whatever happens.
        }
      }
    }).detach();
  }

  void done() { pending.fetch_sub(1); }

  void watch(pid_t pid) {
    if (reaped(pid)) return done();
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      polled.push_back(pid);
      armPoll();
      return;
    }
    auto d = std::make_shared<net::asio::posix::stream_descriptor>(ctx, fd);
    d->async_wait(net::asio::posix::stream_descriptor::wait_read, [this, d, pid](const boost::system::error_code&) {
      boost::system::error_code ignored;
      d->close(ignored);
      if (reaped(pid)) return done();
      // Readable yet not reapable: should not happen; fall back to polling.
      polled.push_back(pid);
      armPoll();
    });
  }

  void armPoll() {
    if (pollArmed) return;
    pollArmed = true;
    poll.expires_after(kPollPeriod);
    poll.async_wait([this](const boost::system::error_code&) {
      pollArmed = false;
      std::erase_if(polled, [this](pid_t pid) {
        if (!reaped(pid)) return false;
        done();
        return true;
      });
      if (!polled.empty()) armPoll();
    });
  }
};

ChildReaper::ChildReaper() : impl_(new Impl) {}

ChildReaper& ChildReaper::Instance() {
  static ChildReaper* r = new ChildReaper;  // never destroyed: see impl_
  return *r;
}

void ChildReaper::Reap(pid_t pid) {
  if (pid <= 0) return;
  impl_->pending.fetch_add(1);
  net::asio::post(impl_->ctx, [impl = impl_, pid] { impl->watch(pid); });
}

std::size_t ChildReaper::Pending() const { return impl_->pending.load(); }

}  // namespace velmo::zbserver
