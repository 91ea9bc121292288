/*
 * Runs the gateway binary as a child process for the integration tests and talks to it over
 * loopback. The constructor settles address and environment, Start() forks, sends the child's
 * stderr to a log file and waits until the address answers, and the log methods read that file
 * anew at each call. The child's status can be collected just once, so whichever method reaps it
 * stores it in exitStatus_, where a negative value means not reaped yet. Free functions supply
 * ports, scratch directories and HTTP or raw requests.
 */
#include "GatewayProcess.h"
#include "support/PortBlock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmo::testing {

namespace {

// The lock that managed single-mode gateways of all test programs take turns
// through, held by this process for as long as any of its own such gateways
// lives (several of one test may live at once: they take it once).
class SingleModeLock {
 public:
  // Counted, because a flock belongs to the opened file: a second open and lock in this process
  // would wait for the first. The wait is 600 times 50 ms, about 30 s, after which the caller goes
  // on without the lock. The mutex is held meanwhile, so other threads wait as well.
  static void Take() {
    std::lock_guard lock(mu());
    if (holders()++ > 0) return;
    // O_CLOEXEC keeps the descriptor out of the gateways started later; one that inherited it
    // would keep the lock after this process closed its own.
    fd() = ::open("/tmp/velmo-test-single-mode.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // Bounded: a holder that hangs delays the others, it does not stop them.
    for (int i = 0; fd() >= 0 && i < 600 && ::flock(fd(), LOCK_EX | LOCK_NB) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Needs one call for each Take(). The last one closes the descriptor, and that releases the
  // lock.
  static void Give() {
    std::lock_guard lock(mu());
    if (--holders() > 0) return;
    if (fd() >= 0) ::close(fd());
    fd() = -1;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static int& holders() {
    static int n = 0;
    return n;
  }
  static int& fd() {
    static int f = -1;
    return f;
  }
};

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname() tells which port it was. Nothing
// holds the port after the return; where it must stay reserved, use FreePortRange().
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TempDir::TempDir() {
  // mkdtemp() writes the name it chose over the six X, so this has to be an array that can be
  // changed.
  char tmpl[] = "/tmp/velmo-test-dir-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error code remove_all() reports failure without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path, ec);
}

void TempDir::Write(const std::string& rel, const std::string& content) const {
  std::filesystem::create_directories((path / rel).parent_path());
  // The stream is a temporary and closes at the end of the statement, so the content is in the
  // file on return. A file already there is replaced.
  std::ofstream(path / rel) << content;
}

int FreePortRange(int n) {
  // Held till the program ends: the gateways of a test use the range for as
  // long as they run, and no test program running beside this one gets it.
  static std::mutex mu;
  static std::vector<std::unique_ptr<PortBlock>> held;
  std::lock_guard lock(mu);
  held.push_back(std::make_unique<PortBlock>(n));
  // The first port of the range; the caller may use this one and the n - 1 after it.
  return held.back()->port(0);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty string, the same as an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> ProcCmdline(int pid) {
  // The kernel separates the arguments with zero bytes, which getline() takes as line ends below.
  // A process that is gone gives an empty list.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

boost::json::object ParseObject(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  return ec || !v.is_object() ? boost::json::object() : v.as_object();
}

GatewayProcess::GatewayProcess(std::map<std::string, std::string> env, std::string binary)
    : env_(std::move(env)), binary_(std::move(binary)) {
  char tmpl[] = "/tmp/velmo-test-log-XXXXXX";
  // mkstemp() creates the file at once, so the child can open it without O_CREAT and Log() has
  // something to read before the start.
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  logPath_ = tmpl;
  if (!env_.count("ADDR")) {
    port_ = FreePort();
    env_["ADDR"] = "127.0.0.1:" + std::to_string(port_);
  } else if (env_["ADDR"].starts_with("unix:")) {
    // Cuts off "unix:", so "unix:/tmp/g.sock" leaves "/tmp/g.sock". Start() takes a socket path
    // that is not empty as the sign to connect there instead of to a port.
    socketPath_ = env_["ADDR"].substr(5);
  } else {
    // The last colon is the one before the port, also where the host has colons of its own.
    auto colon = env_["ADDR"].rfind(':');
    port_ = std::atoi(env_["ADDR"].c_str() + colon + 1);
  }
  // The child gets env_ and nothing else from this program's environment, so these few are copied
  // over. A value the test has set itself wins.
  for (const char* keep : {"PATH", "HOME", "VELMO_SANDBOX"})
    if (!env_.count(keep) && std::getenv(keep)) env_[keep] = std::getenv(keep);
}

GatewayProcess::~GatewayProcess() {
  // Once the child is reaped its pid may belong to another process, so it is killed just while
  // exitStatus_ is negative. The lock goes back after the wait: the next holder starts when this
  // gateway is really gone.
  if (pid_ > 0 && exitStatus_ < 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (singleModeLocked_) SingleModeLock::Give();
  ::unlink(logPath_.c_str());
}

bool GatewayProcess::Start(const std::string& readyLine) {
  // Without an identity mode or an upstream the gateway runs in managed single mode and needs its
  // turn. The flag keeps a second Start() from taking the lock again, as the destructor gives it
  // back once.
  if (!env_.count("VELMO_IDENTITY") && !env_.count("VELMO_UPSTREAM") && !singleModeLocked_) {
    SingleModeLock::Take();
    singleModeLocked_ = true;
  }
  // Built before the fork, since the child of a program with several threads should not allocate
  // memory. The pointers in envp point into these strings, so the vector must not change once they
  // are taken.
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env_) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  // In the child: stderr is appended to the log, stdin and stdout go to /dev/null. If execve()
  // returns it has failed, and the child ends with 127, which the loop below sees as an early
  // exit.
  if (pid_ == 0) {
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_APPEND);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    char* argv[] = {binary_.data(), nullptr};
    ::execve(binary_.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // Without a line to wait for, the caller has to watch the gateway itself, with WaitForLog() or
  // WaitExit().
  if (readyLine.empty()) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(readyLine) != std::string::npos) {
      // The log line comes just before listening; wait until the port answers.
      for (int i = 0; i < 200; ++i) {
        bool ok = false;
        if (!socketPath_.empty()) {
          int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          // One byte less than the array, so the zero that ends the path stays in place.
          std::strncpy(a.sun_path, socketPath_.c_str(), sizeof a.sun_path - 1);
          ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
        } else {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(port_));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
        }
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    }
    int st = 0;
    // A gateway that has exited will not get ready, so this ends the wait early instead of using
    // up the 20 s.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // As in a shell, death by a signal counts as 128 plus its number: SIGKILL, 9, gives 137.
      // Both forms are zero or more and so never look like "not reaped yet".
      exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// For a child that was started and is not reaped yet; later the pid may be another process's.
void GatewayProcess::Signal(int sig) const { ::kill(pid_, sig); }

// Returns -1 when the time runs out and leaves the child running, so it can be called again. A
// status already collected is returned at once.
int GatewayProcess::WaitExit(double seconds) {
  if (exitStatus_ >= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exitStatus_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string GatewayProcess::Log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool GatewayProcess::WaitForLog(const std::string& text, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The log is read at least once, even with a time of zero.
  do {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

Response Get(int port, const std::string& target, const std::map<std::string, std::string>& headers,
             const std::string& method, const std::string& body) {
  namespace http = net::http;
  net::asio::io_context ioc;
  net::beast::tcp_stream stream(ioc);
  boost::system::error_code ec;
  stream.connect(net::asio::ip::tcp::endpoint(net::asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(port)),
                 ec);
  Response out;
  if (ec) return out;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  // A method the library does not know would be lost as an enum value, so its text is set instead.
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Set after Host, so a test can replace that header through the map.
  for (auto& [k, v] : headers) req.set(k, v);
  if (!body.empty()) {
    req.body() = body;
    // Sets Content-Length; a request without a body goes out without this step.
    req.prepare_payload();
  }
  http::write(stream, req, ec);
  if (ec) return out;
  net::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Raises the parser's limit to 2 GiB, as large answers would otherwise fail with an error.
  parser.body_limit(1ull << 31);
  // An answer to HEAD may announce a length but carries no body; without this the read would wait
  // for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buf, parser, ec);
  if (ec && ec != http::error::end_of_stream) return out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (auto& f : res) {
    std::string name(f.name_string());
    // Names are lowered so that lookups need not know the case sent, and repeated headers collect
    // under one name.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    out.headers[name].emplace_back(f.value());
  }
  out.body = res.body();
  return out;
}

// Sends the bytes as they are, so a test can send what an HTTP library would not. Reading ends
// when the peer closes or the time is up: on a connection kept open the call takes all of
// `seconds`.
std::string RawExchange(int port, const std::string& bytes, double seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the exchange: the peer may have answered before it closed, and
    // that answer is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velmo::testing
