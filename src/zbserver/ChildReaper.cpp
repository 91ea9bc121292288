#include "zbserver/ChildReaper.h"

#include <signal.h>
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

// A process without a descriptor, looked at on each poll: reaped (own
// children) or merely gone (others).
struct Polled {
  pid_t pid;
  bool reap;
  ChildReaper::OnEnd onEnd;
};

struct ChildReaper::Impl {
  net::asio::io_context ctx{1};
  net::asio::steady_timer poll{ctx};
  std::vector<Polled> polled;  // on ctx's thread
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

  void done(const OnEnd& onEnd, bool reap) {
    if (onEnd) onEnd();
    if (reap) pending.fetch_sub(1);
  }

  // Whether pid's end has come: reaped when it is our child to reap, else gone.
  static bool ended(pid_t pid, bool reap) { return reap ? reaped(pid) : ::kill(pid, 0) != 0 && errno == ESRCH; }

  // fd: a descriptor of the process taken earlier, or -1 to take one now.
  void watch(pid_t pid, bool reap, OnEnd onEnd, int fd = -1) {
    if (fd < 0 && reap && reaped(pid)) return done(onEnd, reap);
    if (fd < 0) fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      if (!reap && errno == ESRCH) return done(onEnd, reap);
      polled.push_back({pid, reap, std::move(onEnd)});
      armPoll();
      return;
    }
    auto d = std::make_shared<net::asio::posix::stream_descriptor>(ctx, fd);
    d->async_wait(net::asio::posix::stream_descriptor::wait_read,
                  [this, d, pid, reap, onEnd = std::move(onEnd)](const boost::system::error_code&) mutable {
                    boost::system::error_code ignored;
                    d->close(ignored);
                    // A process descriptor turns readable when the process has ended.
                    if (!reap || reaped(pid)) return done(onEnd, reap);
                    // Readable yet not reapable: should not happen; fall back to polling.
                    polled.push_back({pid, reap, std::move(onEnd)});
                    armPoll();
                  });
  }

  void armPoll() {
    if (pollArmed) return;
    pollArmed = true;
    poll.expires_after(kPollPeriod);
    poll.async_wait([this](const boost::system::error_code&) {
      pollArmed = false;
      std::erase_if(polled, [this](Polled& p) {
        if (!ended(p.pid, p.reap)) return false;
        done(p.onEnd, p.reap);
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

void ChildReaper::Reap(pid_t pid, OnEnd onEnd) {
  if (pid <= 0) return;
  impl_->pending.fetch_add(1);
  net::asio::post(impl_->ctx, [impl = impl_, pid, onEnd = std::move(onEnd)]() mutable {
    impl->watch(pid, true, std::move(onEnd));
  });
}

void ChildReaper::NoticeEnd(pid_t pid, OnEnd onEnd) {
  if (pid <= 0) return;
  // Taken here, not on the supervisor's thread: the id is pinned before the caller goes on.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ESRCH) {
    onEnd();
    return;
  }
  net::asio::post(impl_->ctx, [impl = impl_, pid, fd, onEnd = std::move(onEnd)]() mutable {
    impl->watch(pid, false, std::move(onEnd), fd);
  });
}

std::size_t ChildReaper::Pending() const { return impl_->pending.load(); }

}  // namespace velmo::zbserver
