/*
 * Carries newline-terminated text over one descriptor. Send writes until the whole line is out,
 * while Receive gathers bytes in buffered_ until a line feed completes a line, so how the bytes
 * were split on the way does not matter. Both retry when a signal interrupts them and report other
 * failures as an Error.
 */
#include "app/HandoverChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace velmo {
namespace {

std::string systemText(int err) { return std::generic_category().message(err); }

}  // namespace

Error HandoverChannel::Send(std::string_view line) {
  // The text must hold no line feed of its own, or the other side would read it as two lines.
  std::string out(line);
  out.push_back('\n');
  std::string_view rest = out;
  while (!rest.empty()) {
    // MSG_NOSIGNAL: a successor that died is an error here, not a SIGPIPE.
    ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("send: " + systemText(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> HandoverChannel::Receive(Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked for before the deadline, so a line already buffered is returned even with a zero
    // limit. With "a\nb" buffered, "a" is returned and "b" stays for the next call.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("no answer within " + std::to_string(limit.count() / 1000000) + " ms");
    pollfd p{fd_.get(), POLLIN, 0};
    // The count was cut to whole milliseconds, so one is added to avoid waking just short of the
    // deadline. The cap of 1000 keeps the cast to int in range; a longer limit just takes more
    // rounds.
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000)));
    if (r < 0 && errno != EINTR) return Error::New("poll: " + systemText(errno));
    if (r <= 0) continue;
    char buf[64 * 1024];
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::New("read: " + systemText(errno));
    }
    if (n == 0) return Error::New("the other process closed its end");
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace velmo
