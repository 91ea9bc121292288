/*
 * Moves lines of text over a socket, with descriptors attached to them. Send adds the line feed
 * that next looks for on the other side; Receive and Poll differ only in what next makes of a
 * timeout. Text and descriptors wait in separate members, buffered_ and fds_, so the receiver
 * matches them up by calling TakeFds right after the line they came with. sendMu_ covers sending
 * only, so Receive, Poll and TakeFds belong to one thread.
 */
#include "app/HandoverChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace velmo {
namespace {

std::string systemText(int err) { return std::generic_category().message(err); }

// At most this many descriptors ride on one line (a tunnel has two).
constexpr std::size_t kMaxFds = 8;

}  // namespace

// The line must hold no line feed of its own, or the receiver sees two lines. An empty line still
// sends one byte, so fds have something to ride on.
Error HandoverChannel::Send(std::string_view line, std::span<const int> fds) {
  if (fds.size() > kMaxFds) return Error::New("send: too many descriptors");
  std::string out(line);
  out.push_back('\n');
  std::string_view rest = out;
  std::lock_guard lock(sendMu_);
  bool withFds = !fds.empty();
  // A short send leaves its tail in rest for another round without descriptors; attaching them
  // again would deliver a second set. An EINTR retry keeps them, as nothing went out.
  while (!rest.empty()) {
    iovec iov{const_cast<char*>(rest.data()), rest.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    if (withFds) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL: a successor that died is an error here, not a SIGPIPE.
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("send: " + systemText(errno));
    }
    withFds = false;  // gone with the first byte sent
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> HandoverChannel::Receive(Duration limit) {
  Result<std::optional<std::string>> r = next(limit, true);
  if (!r) return r.error();
  // With timeoutIsError set, next gives no empty optional, so both dereferences hold.
  return std::move(**r);
}

Result<std::optional<std::string>> HandoverChannel::Poll(Duration limit) { return next(limit, false); }

std::vector<UniqueFd> HandoverChannel::TakeFds(std::size_t n) {
  std::vector<UniqueFd> out;
  while (out.size() < n && !fds_.empty()) {
    out.push_back(std::move(fds_.front()));
    fds_.pop_front();
  }
  return out;
}

void HandoverChannel::Shut() {
  // Shuts down without closing: the descriptor number stays owned while another thread may be
  // polling it.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<std::optional<std::string>> HandoverChannel::next(Duration limit, bool timeoutIsError) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer comes before the clock, so a line already here is returned even with a zero
    // limit. After "a\nb\nc" arrives, two calls give "a" and "b"; "c" waits for its line feed.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (!timeoutIsError) return std::optional<std::string>();
      return Error::New("no answer within " + std::to_string(limit.count() / 1000000) + " ms");
    }
    pollfd p{fd_.get(), POLLIN, 0};
    // left is cut to whole milliseconds, so 1.7 ms polls for 2 rather than waking early. The cap
    // of 1000 keeps the cast in range; the loop rechecks the deadline.
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000)));
    if (r < 0 && errno != EINTR) return Error::New("poll: " + systemText(errno));
    if (r <= 0) continue;
    char buf[64 * 1024];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Close-on-exec from the start: never on to a backend or a later successor.
    ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::New("read: " + systemText(errno));
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts the header too: for two descriptors, 8 bytes remain after subtracting it,
      // and 8 / 4 = 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        // The queue owns each descriptor from here, before its line can be returned.
        fds_.emplace_back(fd);
      }
    }
    if (n == 0) return Error::New("the other process closed its end");
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace velmo
