#include "net/server/AcceptShedding.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/Logger.h"
#include "net/server/ServerStats.h"

namespace velmo::net {
namespace {

UniqueFd openReserve() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

AcceptShedding::AcceptShedding() : reserve_(openReserve()) { readLimit(); }

rlim_t AcceptShedding::Margin(rlim_t limit) { return std::clamp<rlim_t>(limit / 16, 16, 1024); }

void AcceptShedding::readLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    limit_ = threshold_ = RLIM_INFINITY;
    return;
  }
  limit_ = lim.rlim_cur;
  const rlim_t margin = Margin(limit_);
  threshold_ = limit_ > margin ? limit_ - margin : 0;
}

bool AcceptShedding::TooNear(int fd) {
  if (static_cast<rlim_t>(fd) < threshold_) return false;
  readLimit();
  return static_cast<rlim_t>(fd) >= threshold_;
}

bool AcceptShedding::Admit(int fd, std::uint64_t ticket) {
  // Without its reserve, this thread takes one again: a number of its own
  // when there is one to spare, else fd's.
  if (!reserve_) reserve_ = openReserve();
  if (reserve_ && !TooNear(fd) && !Overlapped(ticket)) return true;
  ::close(fd);
  if (!reserve_) reserve_ = openReserve();
  Refused("open files near the limit");
  return false;
}

AcceptShedding::Shed AcceptShedding::ShedOne(int listenFd, std::string_view reason) {
  if (!reserve_) {
    reserve_ = openReserve();
    if (!reserve_) return Shed::failed;
  }
  sheds_.fetch_add(kBegun + 1, std::memory_order_seq_cst);
  reserve_.reset();
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  const int err = errno;
  if (fd >= 0) ::close(fd);
  reserve_ = openReserve();
  sheds_.fetch_sub(1, std::memory_order_seq_cst);
  // The limit may have been lowered since it was read (from outside, with
  // prlimit): from now on the margin is kept below the one in force.
  readLimit();
  if (fd >= 0) {
    Refused(reason);
    return Shed::one;
  }
  // accept reports the missing descriptor before it looks at the queue: only
  // with one to spare does it tell that nothing waits.
  if (err == EAGAIN || err == EWOULDBLOCK) return Shed::noneWaiting;
  return Shed::failed;
}

void AcceptShedding::Refused(std::string_view reason) {
  ServerStats::Global().refusedDescriptors.Add();
  ++refused_;
  const auto now = std::chrono::steady_clock::now();
  if (reported_ && now - lastReport_ < std::chrono::seconds(1)) return;
  readLimit();  // the one in force, whichever way the connection was refused
  logger::Printf("http: {} (limit {}): new connections are closed at once ({} since the last report)", reason,
                 limit_, refused_);
  refused_ = 0;
  lastReport_ = now;
  reported_ = true;
}

}  // namespace velmo::net
