#include "zbserver/ProcUnix.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zbserver/ChildProcess.h"
#include "base/UniqueFd.h"
#include "net/url/HostPort.h"

namespace velmo::zbserver {

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests the id. A child that has ended but is not yet reaped
  // still counts as alive.
  return ::kill(pid, 0) == 0;
}

// Returns true when the process is still there after the limit, false as soon as it is gone. With
// a limit of zero it tests once, without sleeping.
bool waitExit(pid_t pid, std::chrono::nanoseconds limit, std::chrono::nanoseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive(pid)) return false;
    std::this_thread::sleep_for(poll);
  }
  return alive(pid);
}

void killProcTree(pid_t pid, bool group, const ProcTimings& timings) {
  if (pid <= 0) return;  // 0 or a negative id would address this process's own group
  // A negative id addresses the whole process group, so group needs pid to be the group's leader.
  pid_t target = group ? -pid : pid;
  ::kill(target, SIGTERM);
  if (waitExit(pid, timings.terminationGrace, timings.pollPeriod)) ::kill(target, SIGKILL);
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

ProcAttr childProcAttr() { return ProcAttr{.newProcessGroup = true}; }

std::string watchdogScript(std::string_view target, std::chrono::nanoseconds pause,
                           const std::vector<std::string>& rmdirs) {
  std::string secs;
  if (pause % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count());
  } else {
    secs = fmt::format("{:.3f}", std::chrono::duration<double>(pause).count());
  }
  if (rmdirs.empty())
    return fmt::format("read x || true; kill -TERM {0} 2>/dev/null; sleep {1}; kill -KILL {0} 2>/dev/null; exit 0",
                       target, secs);
  // The directories go once the processes killed in them have left; a
  // parent shared with other backends goes with the last of them, whose
  // watchdogs fire at the same moment: each tries once more, after all of
  // them have removed their own.
  std::string dirs;
  for (const auto& d : rmdirs) dirs += " " + shellQuote(d);
  return fmt::format(
      "read x || true; kill -TERM {0} 2>/dev/null; sleep {1}; kill -KILL {0} 2>/dev/null; "
      "sleep 0.1; rmdir{2} 2>/dev/null; sleep 0.2; rmdir{2} 2>/dev/null; exit 0",
      target, secs, dirs);
}

Result<Watchdog> startWatchdog(pid_t pid, bool group, const ProcTimings& timings,
                               const std::vector<std::string>& rmdirs) {
  int fds[2];
  // Both ends close-on-exec: no other child (a backend, another watchdog) may
  // inherit the write end, or this watchdog would never fire.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::New("pipe: " + std::generic_category().message(errno));
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  std::string target = group ? "-" + std::to_string(pid) : std::to_string(pid);
  SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", watchdogScript(target, timings.watchdogPause, rmdirs)};
  opts.stdinFd = r.get();
  opts.attr = childProcAttr();
  auto child = ChildProcess::Spawn(opts);
  if (!child) return child.error();
  // r closes here: the watchdog holds its own copy of the read end.
  return Watchdog(std::move(*child), std::move(w));
}

int probePort(const std::string& host, std::int64_t port) {
  constexpr int kTaken = -1;
  if (port < 0 || port > 65535) return kTaken;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(h.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return kTaken;
  const addrinfo* ai = res;  // an IPv4 address first, as the backend will listen on it
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      ai = a;
      break;
    }
  }
  bool ok = false;
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    const int err = errno;
    ::freeaddrinfo(res);
    return err;
  }
  if (fd >= 0) {
    // As a backend's own listener does: a port whose last backend just
    // stopped (connections in TIME_WAIT) is free for the next one.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok ? 0 : kTaken;
}


pid_t listenerPID(std::string_view addr) {
  unsigned port = 0;
  if (addr.find(':') == std::string_view::npos) {
    // An address without a colon is the port alone.
    auto [end, ec] = std::from_chars(addr.data(), addr.data() + addr.size(), port);
    // The whole text must be a number: "17400" passes, "17400x" and "0" give 0.
    if (ec != std::errc() || end != addr.data() + addr.size() || port == 0 || port > 65535) return 0;
  } else {
    Result<net::HostPort> hp = net::ParseHostPort(addr);
    if (!hp || !hp->port || *hp->port == 0) return 0;
    port = *hp->port;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  SpawnOptions opts;
  opts.program = "lsof";
  opts.args = {"-tiTCP:" + std::to_string(port), "-sTCP:LISTEN"};
  opts.stdoutFd = w.get();
  auto child = ChildProcess::Spawn(opts);
  if (!child) return 0;
  w.reset();  // the child holds the only write end now: EOF when it exits

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(r.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Reaped only after the output is read to its end; waiting first could hang on a full pipe.
  int st = child->Wait();
  if (st < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 0;

  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = out.find_first_not_of(ws);
  if (b == std::string::npos) return 0;
  // Several listeners come one per line and the first is taken: "812\n990\n" gives 812.
  auto e = out.find_first_of(ws, b);
  std::string_view field = std::string_view(out).substr(b, e == std::string::npos ? std::string::npos : e - b);
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), pid);
  if (ec != std::errc() || p != field.data() + field.size()) return 0;
  return pid;
}

}  // namespace velmo::zbserver
