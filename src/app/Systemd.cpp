#include "app/Systemd.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <string>
#include <system_error>

namespace velmo {

Result<int> SystemdListenFd() {
  // sd_listen_fds also sets close-on-exec on every descriptor it reports.
  const int n = sd_listen_fds(1);
  if (n < 0) return Error::New(fmt::format("LISTEN_FDS: {}", std::system_category().message(-n)));
  if (n == 0) return -1;
  if (n > 1) return Error::New(fmt::format("LISTEN_FDS: {} sockets passed, the gateway serves exactly one", n));
  const int fd = SD_LISTEN_FDS_START;
  int r = sd_is_socket_inet(fd, 0, SOCK_STREAM, 1, 0);
  // A Unix one (ListenStream= with a path) serves as well; its file stays systemd's.
  if (r == 0) r = sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0);
  if (r < 0) return Error::New(fmt::format("LISTEN_FDS: fd {}: {}", fd, std::system_category().message(-r)));
  if (r == 0) return Error::New(fmt::format("LISTEN_FDS: fd {} is not a listening TCP or Unix stream socket", fd));
  return fd;
}

void SystemdNotify(std::string_view state) {
  // NOTIFY_SOCKET stays set: later states (STOPPING=1) use it, and the new
  // process of a live upgrade inherits it to report its own pid.
  (void)sd_notify(0, std::string(state).c_str());
}

}  // namespace velmo
