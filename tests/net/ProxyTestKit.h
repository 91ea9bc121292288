#pragma once

// Helpers for the proxy and transport tests: servers on loopback, a blocking
// raw HTTP client, a raw one-shot backend, and log capture. Header-only so
// that the zbserver tests can use them too.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Logger.h"
#include "net/Asio.h"
#include "net/http/Handler.h"
#include "net/proxy/ReverseProxy.h"
#include "net/server/Server.h"
#include "net/client/Transport.h"

namespace velmo::net::proxytest {

using namespace std::chrono_literals;

// A net::Server on 127.0.0.1 (port 0) serving h on threads of its own until destroyed.
class TestServer {
 public:
  explicit TestServer(HandlerPtr h, int threads = 1) : TestServer(std::move(h), withThreads(threads)) {}
  TestServer(HandlerPtr h, ServerConfig cfg) {
    cfg.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(cfg, std::move(h));
    Error e = server_->Listen();
    if (e) ADD_FAILURE() << "listen: " << e.Text();
    addr_ = server_->LocalAddr();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~TestServer() {
    server_->Shutdown(std::chrono::seconds(5));
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] const std::string& addr() const { return addr_; }
  [[nodiscard]] std::string url() const { return "http://" + addr_; }
  [[nodiscard]] int port() const { return std::stoi(addr_.substr(addr_.rfind(':') + 1)); }
  Server& server() { return *server_; }

 private:
  static ServerConfig withThreads(int threads) {
    ServerConfig cfg;
    cfg.threads = threads;
    return cfg;
  }

  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread thread_;
};

inline int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A blocking client connection with a receive time limit, so a broken test
// fails instead of hanging.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "connect failed";
  }
  explicit RawConn(const std::string& addr) : RawConn(portOf(addr)) {}
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Send(std::string_view data) {
    if (!TrySend(data)) ADD_FAILURE() << "send failed";
  }
  // Send for a peer that may stop reading: false when it did.
  bool TrySend(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whatever arrives next (empty at the end of the stream or after the time limit).
  std::string ReadSome() {
    if (!pending_.empty()) return std::exchange(pending_, {});
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) lastErrno_ = errno;
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Reads until the text holds `what`; returns all read (and keeps nothing back).
  std::string ReadUntil(std::string_view what) {
    std::string got;
    while (got.find(what) == std::string::npos) {
      std::string more = ReadSome();
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  std::string ReadUntilClose() {
    std::string got;
    for (std::string more = ReadSome(); !more.empty(); more = ReadSome()) got += more;
    return got;
  }
  // One whole response, framed by its header (Content-Length or chunked).
  http::response<http::string_body> ReadResponse(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    p.eager(true);
    std::string buf = std::exchange(pending_, {});
    for (;;) {
      if (!buf.empty()) {
        beast::error_code ec;
        std::size_t used = p.put(asio::buffer(buf), ec);
        if (ec && ec != http::error::need_more) {
          ADD_FAILURE() << "bad response: " << ec.message();
          return {};
        }
        buf.erase(0, used);
        if (p.is_done()) break;
        if (used > 0 && !buf.empty()) continue;
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        if (p.is_header_done() && p.need_eof()) {
          beast::error_code ec;
          p.put_eof(ec);
          if (!ec) break;
        }
        ADD_FAILURE() << "connection ended before the response was complete";
        truncated_ = true;
        return p.release();
      }
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    pending_ = std::move(buf);
    return p.release();
  }
  http::response<http::string_body> RoundTrip(std::string_view request, bool head = false) {
    Send(request);
    return ReadResponse(head);
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] bool truncated() const { return truncated_; }
  // Whether the last read failed (its time limit, say) rather than finding the end.
  [[nodiscard]] bool readFailed() const { return lastErrno_ != 0; }

 private:
  int fd_ = -1;
  std::string pending_;
  bool truncated_ = false;
  int lastErrno_ = 0;
};

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger::SetCaptureForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logger::SetCaptureForTest(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls pred every millisecond without blocking the I/O thread; false after 10 s.
inline Task<bool> WaitFor(std::function<bool()> pred) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 10000; ++i) {
    if (pred()) co_return true;
    t.expires_after(1ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return pred();
}

// Blocks a test thread until pred holds; false after 10 s.
inline bool WaitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// What a backend saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string path;
  Headers header;
  std::string body;
  std::string remoteAddr;
  std::int64_t contentLength = 0;
  bool chunked = false;
};

// Requests a backend handler recorded, thread-safe.
class SeenLog {
 public:
  void Add(Seen s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::vector<Seen> all() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Reads a request body to its end.
inline Task<std::string> ReadAll(Request& r) {
  std::string body;
  char buf[65536];
  for (;;) {
    Result<std::size_t> n = co_await r.body->Read(asio::buffer(buf));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  co_return body;
}

// A backend that records every request (body read in full) and answers with
// `respond` (default: 200 "ok").
inline HandlerPtr RecordingBackend(
    std::shared_ptr<SeenLog> log,
    std::function<Task<void>(ResponseWriter&, const Seen&)> respond = nullptr) {
  return HandlerFunc([log, respond](ResponseWriter& w, Request& r) -> Task<void> {
    Seen s{r.method, r.target, r.path, r.header, {}, r.remoteAddr, r.contentLength, r.chunked};
    s.body = co_await ReadAll(r);
    log->Add(s);
    if (respond) {
      co_await respond(w, s);
    } else {
      w.Header().set(http::field::content_type, "text/plain");
      (void)co_await w.Write("ok");
    }
  });
}

// A backend speaking raw bytes: for each accepted connection, serve(fd) runs
// on a thread of its own. For answers a real server would not give.
class RawBackend {
 public:
  explicit RawBackend(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (stopping_) {
          ::close(c);
          return;
        }
        accepted_++;
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~RawBackend() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int accepted() const { return accepted_.load(); }

  // Reads from fd until the text holds the end of a request header; returns all read.
  static std::string ReadHeader(int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  static void SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A proxy over one shared transport that sends everything to addr, path and
// Host as received.
inline std::shared_ptr<ReverseProxy> proxyTo(const std::string& addr) {
  static auto transport = std::make_shared<Transport>();
  return std::make_shared<ReverseProxy>(
      [addr](ProxyRequest& pr) {
        pr.scheme = "http";
        pr.host = addr;
      },
      transport);
}

// A port nothing listens on (bound, then closed).
inline int DeadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

inline std::string Get(const Headers& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : std::string(it->value());
}

inline std::vector<std::string> GetAll(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : h)
    if (beast::iequals(f.name_string(), name)) out.emplace_back(f.value());
  return out;
}

}  // namespace velmo::net::proxytest
