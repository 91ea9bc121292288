/*
 * Runs a real redis-server as a child process. The constructor picks the port and writes the
 * configuration into a fresh temporary directory, and Start forks, executes the program and polls
 * until it answers. Stop leaves port and directory alone, so another Start finds the same data;
 * the destructor removes the directory.
 */
#include "support/RedisServer.h"
#include "support/StopChild.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmo::testing {
namespace {

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. 0 means
// failure, and Start then refuses to run.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Whether a redis answers PING on port (+PONG, or -NOAUTH with a password).
bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Limits the read to one second, so a listener that stays silent cannot block the polling in
  // Start.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, "PING\r\n", 6) == 6) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ok = n > 0 && (buf[0] == '+' || buf[0] == '-');
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string RedisServer::Binary() {
  for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

RedisServer::RedisServer(std::string password) : password_(std::move(password)), port_(freePort()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-redis-XXXXXX").string();
  // mkdtemp replaces the X's in place. On failure dir_ stays empty, which Start checks.
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  const std::string conf = dir_ + "/redis.conf";
  {
    // The inner block closes the stream, so the file is written out before its mode changes.
    std::ofstream out(conf);
    // "daemonize no" keeps the server under the forked process id. Snapshots are off, so the
    // append-only file carries the data across a restart.
    out << "bind 127.0.0.1\nport " << port_ << "\ndir " << dir_ << "\nlogfile " << dir_ << "/redis.log\n"
        << "daemonize no\nsave \"\"\nappendonly yes\nappendfsync always\n";
    if (!password_.empty()) out << "requirepass " << password_ << "\n";
  }
  ::chmod(conf.c_str(), 0600);
}

RedisServer::~RedisServer() {
  Stop();
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string RedisServer::URL() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

std::string RedisServer::Log() const {
  std::ifstream in(dir_ + "/redis.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool RedisServer::Start() {
  const std::string bin = Binary();
  if (bin.empty() || dir_.empty() || port_ == 0 || pid_ > 0) return false;
  const std::string conf = dir_ + "/redis.conf";
  pid_ = ::fork();
  // execl returns only on failure; _exit then ends the child without running the exit handlers
  // inherited from the test.
  if (pid_ == 0) {
    ::execl(bin.c_str(), "redis-server", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // An early exit, such as a failed execl, ends the wait at once; waitpid has then reaped the
    // child, so its id is dropped.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (answers(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child still runs here and pid_ stays set, so Start refuses until Stop has been called.
  return false;
}

void RedisServer::Stop() {
  StopChild(pid_, SIGTERM);
  pid_ = -1;
}

}  // namespace velmo::testing
