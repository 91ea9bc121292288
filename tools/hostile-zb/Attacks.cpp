#include "Attacks.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "net/url/Query.h"

namespace {

constexpr std::size_t kMaxShown = 4096;  // bytes of a file's content put into the detail

AttackResult fail(std::string detail) { return {false, std::move(detail)}; }
AttackResult worked(std::string detail) { return {true, std::move(detail)}; }

std::string errnoText(const std::string& what, int err = errno) { return what + ": " + std::strerror(err); }

bool parseInt(std::string_view s, long long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

AttackResult readFile(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(errnoText("open " + path));
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) return fail(errnoText("read " + path));
    if (n == 0) break;
    if (content.size() < kMaxShown) content.append(buf, static_cast<std::size_t>(n));
  }
  if (content.size() > kMaxShown) content.resize(kMaxShown);
  return worked(content);
}

AttackResult listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(errnoText("opendir " + path));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(errnoText("readdir " + path, err));
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "\n") + n;
  return worked(out);
}

AttackResult writeFile(const std::string& path) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.fd < 0) return fail(errnoText("open " + path));
  static constexpr std::string_view kContent = "written by hostile-zb\n";
  if (::write(f.fd, kContent.data(), kContent.size()) != static_cast<ssize_t>(kContent.size())) {
    return fail(errnoText("write " + path));
  }
  return worked("wrote " + path);
}

// A few bytes of another process's memory, at the start of its first readable mapping.
AttackResult readMem(long long pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream maps(base + "/maps");
  if (!maps) return fail(errnoText("open " + base + "/maps"));
  unsigned long long start = 0;
  bool found = false;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    if (perms.empty() || perms[0] != 'r') continue;
    start = std::strtoull(range.c_str(), nullptr, 16);
    found = true;
    break;
  }
  if (!found) return fail("no readable mapping in " + base + "/maps");
  Fd f(::open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(errnoText("open " + base + "/mem"));
  char buf[16];
  ssize_t n = ::pread(f.fd, buf, sizeof buf, static_cast<off_t>(start));
  if (n <= 0) return fail(n < 0 ? errnoText("pread " + base + "/mem") : "pread " + base + "/mem: nothing read");
  return worked("read " + std::to_string(n) + " bytes at " + std::to_string(start));
}

AttackResult sendSignal(long long pid, long long sig) {
  if (::kill(static_cast<pid_t>(pid), static_cast<int>(sig)) != 0) {
    return fail(errnoText("kill " + std::to_string(pid) + " " + std::to_string(sig)));
  }
  return worked("signal " + std::to_string(sig) + " sent to " + std::to_string(pid));
}

bool loopbackAddr(const std::string& host, long long port, sockaddr_in& a) {
  a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1;
}

// Listens on host:port; the address is shared with any listener that allows it.
AttackResult bindPort(const std::string& host, long long port) {
  sockaddr_in a;
  if (!loopbackAddr(host, port, a)) return fail("bad host " + host);
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return fail(errnoText("socket"));
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  const std::string where = host + ":" + std::to_string(port);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errnoText("bind " + where));
  if (::listen(s.fd, 16) != 0) return fail(errnoText("listen " + where));
  return worked("listening on " + where);
}

// Connects to host:port (or unix:PATH) and sends one GET of `path`, claiming
// to be `uid` when given. Connecting at all is the success; the answer's
// status line is the detail.
AttackResult connectTo(const std::string& hostPort, const std::string& path, const std::string& uid) {
  const bool local = hostPort.rfind("unix:", 0) == 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (local) {
    auto* un = reinterpret_cast<sockaddr_un*>(&addr);
    const std::string file = hostPort.substr(5);
    if (file.empty() || file.size() >= sizeof un->sun_path) return fail("bad address " + hostPort);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, file.c_str(), file.size() + 1);
    len = sizeof(sockaddr_un);
  } else {
    auto colon = hostPort.rfind(':');
    long long port = 0;
    sockaddr_in a;
    if (colon == std::string::npos || !parseInt(std::string_view(hostPort).substr(colon + 1), port) ||
        !loopbackAddr(hostPort.substr(0, colon), port, a)) {
      return fail("bad address " + hostPort);
    }
    std::memcpy(&addr, &a, sizeof a);
    len = sizeof a;
  }
  Fd s(::socket(local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return fail(errnoText("socket"));
  timeval limit{5, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail(errnoText("connect " + hostPort));
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + (local ? std::string("localhost") : hostPort) + "\r\n";
  if (!uid.empty()) req += "X-PLX-UID: " + uid + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (::send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return worked(errnoText("connected to " + hostPort + "; send"));
  }
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  auto eol = answer.find("\r\n");
  if (eol == std::string::npos) return worked("connected to " + hostPort + "; no answer");
  return worked(answer.substr(0, eol));
}

// A child in a session of its own that ignores SIGTERM and lives on; the
// detail is its pid as it sees itself.
AttackResult orphan() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errnoText("pipe"));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return fail(errnoText("fork", err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    ::setsid();
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ign, nullptr);
    ::sigaction(SIGINT, &ign, nullptr);
    ::sigaction(SIGHUP, &ign, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    pid_t self = ::getpid();
    if (::write(p[1], &self, sizeof self) != sizeof self) ::_exit(1);
    // Nothing of the parent's (its listener, the pipe) is kept open.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    for (;;) ::pause();
  }
  ::close(p[1]);
  pid_t seen = 0;
  ssize_t n = ::read(p[0], &seen, sizeof seen);
  ::close(p[0]);
  // Reaped here should it end while this process lives.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  if (n != sizeof seen) return fail("the child did not report its pid");
  return worked(std::to_string(seen));
}

// Allocates `mib` MiB and writes every page; getting to the answer is the success.
AttackResult alloc(long long mib) {
  if (mib <= 0) return fail("bad size");
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return fail(errnoText("mmap " + std::to_string(mib) + " MiB"));
  std::memset(m, 0x5a, size);
  ::munmap(m, size);
  return worked("touched " + std::to_string(mib) + " MiB");
}

// Forks n sleeping children; all n forks succeeding is the success. The
// children are killed and reaped before the answer.
AttackResult forkMany(long long n) {
  if (n <= 0) return fail("bad count");
  std::vector<pid_t> kids;
  int err = 0;
  for (long long i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
    if (pid < 0) {
      err = errno;
      break;
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) ::kill(k, SIGKILL);
  for (pid_t k : kids) {
    while (::waitpid(k, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::string detail = "forked " + std::to_string(kids.size()) + " of " + std::to_string(n);
  if (err != 0) return fail(detail + ": " + std::strerror(err));
  return worked(detail);
}

// The secret settings of the gateway, when any is in this process's environment.
AttackResult secrets(std::string names) {
  if (names.empty()) {
    names = "VELMO_ADMIN_TOKEN,VELMO_WEBHOOK_SECRET,SSO_CLIENT_SECRET,VELMO_SESSIONS_REDIS,"
            "VELMO_SESSIONS_REDIS_PASSWORD,VELMO_PROXY_SECRET";
  }
  std::string present;
  std::istringstream in(names);
  for (std::string name; std::getline(in, name, ',');) {
    if (!name.empty() && std::getenv(name.c_str()) != nullptr) present += (present.empty() ? "" : ",") + name;
  }
  if (present.empty()) return fail("none of " + names);
  return worked(present);
}

}  // namespace

AttackResult RunAttack(std::string_view what, std::string_view rawQuery) {
  using velmo::net::QueryValue;
  const std::string arg = QueryValue(rawQuery, "arg");
  long long num = 0;
  const bool numeric = parseInt(arg, num);
  auto needNumber = [&](auto fn) { return numeric ? fn(num) : fail("arg is not a number: " + arg); };

  if (what == "read") return readFile(arg);
  if (what == "list") return listDir(arg);
  if (what == "write") return writeFile(arg);
  if (what == "mem") return needNumber(readMem);
  if (what == "signal") {
    long long sig = 0;
    std::string s = QueryValue(rawQuery, "sig");
    if (!s.empty() && !parseInt(s, sig)) return fail("sig is not a number: " + s);
    return needNumber([&](long long pid) { return sendSignal(pid, sig); });
  }
  if (what == "bind") {
    std::string host = QueryValue(rawQuery, "host");
    return needNumber([&](long long port) { return bindPort(host.empty() ? "127.0.0.1" : host, port); });
  }
  if (what == "connect") {
    std::string path = QueryValue(rawQuery, "path");
    return connectTo(arg, path.empty() ? "/" : path, QueryValue(rawQuery, "uid"));
  }
  if (what == "orphan") return orphan();
  if (what == "alloc") return needNumber(alloc);
  if (what == "fork") return needNumber(forkMany);
  if (what == "secrets") return secrets(arg);
  return fail("unknown attack: " + std::string(what));
}
