// The socket handed over by socket activation, and notifications to the service manager.
#include "app/Systemd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "support/TempDir.h"

namespace velmo {
namespace {

// Moves fds 3 and 4 (where socket activation puts its sockets) and the
// variables systemd reads aside, and puts them back after each test.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int fd : {3, 4}) savedFds_[fd].reset(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
    // Both held by /dev/null meanwhile, so that the test's own sockets land elsewhere.
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int nullFd = null.get();
    for (int fd : {3, 4}) {
      if (fd != nullFd) ::dup2(nullFd, fd);
    }
    if (nullFd == 3 || nullFd == 4) (void)null.release();
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "NOTIFY_SOCKET"}) {
      const char* v = std::getenv(name);
      savedEnv_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  void TearDown() override {
    for (auto& [fd, saved] : savedFds_) {
      if (saved) ::dup2(saved.get(), fd); else ::close(fd);
    }
    for (auto& [name, v] : savedEnv_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }

  // Puts sock at fd and announces count sockets to the process listenPid.
  static void Pass(const UniqueFd& sock, int fd, int count, pid_t listenPid) {
    ASSERT_TRUE(sock.valid()) << std::strerror(errno);
    ASSERT_EQ(::dup2(sock.get(), fd), fd) << std::strerror(errno);
    ::setenv("LISTEN_PID", std::to_string(listenPid).c_str(), 1);
    ::setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
  }

 private:
  std::map<int, UniqueFd> savedFds_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
};

UniqueFd InetSocket(int type, bool listening) {
  UniqueFd s(::socket(AF_INET, type, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  if (listening && ::listen(s.get(), 8) != 0) return {};
  return s;
}

UniqueFd UnixSocket(int type, bool listening) {
  UniqueFd s(::socket(AF_UNIX, type, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Binding only the family picks a free abstract name.
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t)) != 0) return {};
  if (listening && ::listen(s.get(), 8) != 0) return {};
  return s;
}

TEST_F(SystemdTest, ListenFdTakesOneListeningStreamSocketMeantForThisProcess) {
  struct Case {
    const char* name;
    std::function<UniqueFd()> sock;
    bool forUs;
    int want;         // with no error
    std::string err;  // empty: no error
  };
  const std::string notListening = "LISTEN_FDS: fd 3 is not a listening TCP or Unix stream socket";
  const Case cases[] = {
      {"listening TCP", [] { return InetSocket(SOCK_STREAM, true); }, true, 3, ""},
      {"another process's", [] { return InetSocket(SOCK_STREAM, true); }, false, -1, ""},
      {"UDP", [] { return InetSocket(SOCK_DGRAM, false); }, true, 0, notListening},
      {"TCP not listening", [] { return InetSocket(SOCK_STREAM, false); }, true, 0, notListening},
      {"listening unix", [] { return UnixSocket(SOCK_STREAM, true); }, true, 3, ""},
      {"unix not listening", [] { return UnixSocket(SOCK_STREAM, false); }, true, 0, notListening},
      {"unix datagram", [] { return UnixSocket(SOCK_DGRAM, false); }, true, 0, notListening},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd sock = c.sock();
    ASSERT_NO_FATAL_FAILURE(Pass(sock, 3, 1, c.forUs ? ::getpid() : ::getpid() + 1));
    Result<int> r = SystemdListenFd();
    EXPECT_EQ(r.error().Text(), c.err);
    if (r.ok()) {
      EXPECT_EQ(*r, c.want);
    }
    if (r.ok() && *r >= 0) {
      // Without close-on-exec every backend would hold the listener open.
      EXPECT_NE(::fcntl(*r, F_GETFD) & FD_CLOEXEC, 0);
    }
    // Cleared whatever the outcome: the backends are started with this environment.
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  }
}

TEST_F(SystemdTest, ListenFdWithoutActivationIsNone) {
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  Result<int> r = SystemdListenFd();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, -1);
}

TEST_F(SystemdTest, ListenFdRefusesSeveralSockets) {
  UniqueFd a = InetSocket(SOCK_STREAM, true);
  UniqueFd b = InetSocket(SOCK_STREAM, true);
  ASSERT_NO_FATAL_FAILURE(Pass(a, 3, 2, ::getpid()));
  ASSERT_NO_FATAL_FAILURE(Pass(b, 4, 2, ::getpid()));
  EXPECT_EQ(SystemdListenFd().error().Text(), "LISTEN_FDS: 2 sockets passed, the gateway serves exactly one");
}

TEST_F(SystemdTest, NotifyDeliversEveryStateToTheNotifySocket) {
  testing::TempDir dir;
  const std::string path = dir.file("notify");
  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);

  // The second state shows that the first left NOTIFY_SOCKET in place.
  const std::vector<std::string> states = {"MAINPID=4242\nREADY=1", "STOPPING=1"};
  for (const auto& state : states) {
    SystemdNotify(state);
    pollfd p{sock.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no datagram for " << state;
    char buf[256];
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), state);
  }
}

}  // namespace
}  // namespace velmo
