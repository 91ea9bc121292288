#pragma once

// A webhook receiver for tests, on 127.0.0.1 with an ephemeral port: it keeps
// the raw bytes of every request it gets, and answers each as it is told, or
// never. Written on plain sockets so that what it records is exactly what came
// over the wire. Used by the net, gateway and integration tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

// One request as it arrived.
struct HookRequest {
  std::string method, target;
  std::map<std::string, std::string> header;  // lower-case names; a repeated field keeps its last value
  std::vector<std::string> headerNames;       // lower-case, in arrival order, repeats included
  std::string body;                           // the raw body bytes
};

// HMAC-SHA-256 of data under key as lower-case hex, computed with OpenSSL
// directly (independently of the code under test).
inline std::string HmacHex(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    hex += b;
  }
  return hex;
}

class HookReceiver {
 public:
  // What a request is answered with: raw bytes, after which the connection is
  // closed, or held open (empty bytes and held: no answer at all).
  struct Answer {
    std::string bytes;
    bool hold = false;
  };
  using Responder = std::function<Answer(const HookRequest&)>;

  static Answer Status(int status, const std::string& extraHeader = "") {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeader +
            "Content-Length: 5\r\nConnection: close\r\n\r\nhello"};
  }
  static Answer Hang() { return {"", true}; }

  explicit HookReceiver(Responder answer = [](const HookRequest&) { return Status(200); })
      : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }

  ~HookReceiver() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  HookReceiver(const HookReceiver&) = delete;
  HookReceiver& operator=(const HookReceiver&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& target = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

  std::vector<HookRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Connections the other side has closed.
  std::size_t ClosedByPeer() {
    std::lock_guard lock(mu_);
    return closedByPeer_;
  }
  bool WaitClosedByPeer(std::size_t n, double seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return closedByPeer_ >= n; });
  }
  // Waits until at least n requests have arrived; false after `seconds`.
  bool WaitRequests(std::size_t n, double seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= n; });
  }
  // Waits until at least n connections have been accepted.
  bool WaitAccepted(std::size_t n, double seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return accepted_ >= n; });
  }

 private:
  struct Conn {
    int fd;
    std::string in;
    bool answered = false;  // or hanging: the rest is ignored
  };

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      std::vector<Conn> keep;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        bool open = fds[i + 2].revents == 0 || readFrom(c);
        if (open) {
          keep.push_back(std::move(c));
        } else {
          ::close(c.fd);
        }
      }
      conns_ = std::move(keep);
      if (fds[1].revents) acceptAll();  // after the loop: fds covers the connections polled
    }
  }

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      conns_.push_back({fd, {}});
      std::lock_guard lock(mu_);
      ++accepted_;
      cv_.notify_all();
    }
  }

  // False when the connection is to be closed.
  bool readFrom(Conn& c) {
    char buf[16384];
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      std::lock_guard lock(mu_);
      ++closedByPeer_;
      cv_.notify_all();
      return false;
    }
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (c.answered) return true;
    c.in.append(buf, static_cast<std::size_t>(n));
    auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    HookRequest r = parseHead(c.in.substr(0, end));
    std::size_t length = 0;
    if (auto it = r.header.find("content-length"); it != r.header.end()) length = std::stoul(it->second);
    if (c.in.size() < end + 4 + length) return true;
    r.body = c.in.substr(end + 4, length);
    Answer reply = answer_(r);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      cv_.notify_all();
    }
    c.answered = true;
    std::size_t off = 0;
    while (off < reply.bytes.size()) {
      ssize_t w = ::write(c.fd, reply.bytes.data() + off, reply.bytes.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    return reply.hold;
  }

  static HookRequest parseHead(const std::string& head) {
    HookRequest r;
    std::size_t pos = head.find("\r\n");
    std::string first = head.substr(0, pos);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos != std::string::npos && pos < head.size()) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.header[name] = value;
      r.headerNames.push_back(name);
    }
    return r;
  }

  Responder answer_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::vector<Conn> conns_;  // the receiver's thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HookRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t closedByPeer_ = 0;
};

}  // namespace velmo::testing
