/*
 * Speaks HTTP/1.x by hand over a TCP or Unix socket. Received bytes come in through fill(), which
 * appends them to in_; the readers take what they need from its front, so several framed responses
 * on one connection can be read in turn. fill() returns false both for a closed connection and for
 * a wait that ran out, and eof_ tells the two apart.
 */
#include "support/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace velmo::net::testing {
namespace {

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

bool parseField(std::string_view l, std::vector<std::pair<std::string, std::string>>& out) {
  auto colon = l.find(':');
  if (colon == std::string_view::npos) return false;
  out.emplace_back(std::string(l.substr(0, colon)), trim(l.substr(colon + 1)));
  return true;
}

std::string find(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (ieq(k, name)) return v;
  return "";
}

}  // namespace

std::string RawResponse::Get(std::string_view name) const { return find(header, name); }

// Tells an absent field from one present with an empty value, for which Get() gives "" alike.
bool RawResponse::Has(std::string_view name) const {
  for (const auto& [k, v] : header)
    if (ieq(k, name)) return true;
  return false;
}

std::string RawResponse::Trailer(std::string_view name) const { return find(trailer, name); }

RawClient::RawClient(const std::string& addr) {
  if (addr.starts_with("unix:")) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = addr.substr(5);
    // The path must leave room for the terminating NUL that the zeroed sa supplies; a longer one
    // leaves the client unconnected.
    if (path.size() >= sizeof sa.sun_path) return;
    std::memcpy(sa.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return;
  }
  // The last colon is the one that counts, since an IPv6 address has its own: "[::1]:80" splits
  // into "[::1]" and 80.
  std::string host = addr.substr(0, addr.rfind(':'));
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  if (host.size() > 1 && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return;
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ >= 0) {
    // TCP_NODELAY sends small writes at once, so a request written in pieces is not held back
    // until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // send may take just a part, hence the loop; MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::Readable(std::chrono::milliseconds wait) {
  // Bytes already moved to in_ no longer show up in poll, so they are asked about first.
  if (!in_.empty() || eof_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

bool RawClient::fill(std::chrono::milliseconds wait) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Takes one line off in_ and drops its CRLF. The wait bounds each fill, not the line as a whole.
std::optional<std::string> RawClient::line() {
  for (;;) {
    auto end = in_.find("\r\n");
    if (end != std::string::npos) {
      std::string l = in_.substr(0, end);
      in_.erase(0, end + 2);
      return l;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<RawResponse> RawClient::ReadResponse(bool head) {
  RawResponse res;
  auto status = line();
  // "HTTP/1.1 200" has twelve characters, with the status code at offset 9.
  if (!status || status->size() < 12 || status->compare(0, 5, "HTTP/") != 0) return std::nullopt;
  res.status = std::stoi(status->substr(9, 3));
  for (;;) {
    auto l = line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    if (!parseField(*l, res.header)) return std::nullopt;
  }
  if (res.status / 100 == 1) return res;  // interim: the caller reads the final one next
  // These responses have no body even if a Content-Length is given, so waiting for one would run
  // into the timeout.
  bool noBody = head || res.status == 204 || res.status == 304;
  if (noBody) return res;
  // Looked at before Content-Length, which chunked coding overrides.
  if (ieq(res.Get("Transfer-Encoding"), "chunked")) {
    res.chunked = true;
    for (;;) {
      auto sizeLine = line();
      if (!sizeLine) return std::nullopt;
      // stoul stops at the first character that is no hex digit, so a chunk extension is ignored:
      // "1a;x=1" gives 26.
      std::size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) break;
      // A CRLF follows the chunk's data and is awaited and erased with it: size 5 takes 7 bytes
      // off in_.
      while (in_.size() < size + 2)
        if (!fill()) return std::nullopt;
      res.body.append(in_, 0, size);
      in_.erase(0, size + 2);
    }
    for (;;) {
      auto l = line();
      if (!l) return std::nullopt;
      if (l->empty()) break;
      if (!parseField(*l, res.trailer)) return std::nullopt;
    }
    return res;
  }
  if (res.Has("Content-Length")) {
    std::size_t n = std::stoul(res.Get("Content-Length"));
    while (in_.size() < n)
      if (!fill()) return std::nullopt;
    res.body = in_.substr(0, n);
    in_.erase(0, n);
    return res;
  }
  while (fill()) {
  }
  if (!eof_) return std::nullopt;  // the wait ran out before the close that ends this body
  res.body = std::move(in_);
  in_.clear();
  return res;
}

std::string RawClient::ReadBytes(std::size_t n) {
  while (in_.size() < n)
    if (!fill()) break;
  // Bytes beyond n stay in in_ for the next read.
  std::string out = in_.substr(0, std::min(n, in_.size()));
  in_.erase(0, out.size());
  return out;
}

std::string RawClient::ReadToEnd(std::chrono::milliseconds wait) {
  while (fill(wait)) {
  }
  std::string out = std::move(in_);
  in_.clear();
  return out;
}

bool RawClient::WaitClosed(std::chrono::milliseconds wait) {
  // One deadline covers the whole call: each fill gets the time left, so a server that keeps
  // sending cannot stretch the wait.
  auto until = std::chrono::steady_clock::now() + wait;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!fill(left) && !eof_) return false;
    in_.clear();
  }
  return true;
}

void RawClient::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<RawResponse> RoundTrip(const std::string& addr, std::string_view request, bool head) {
  RawClient c(addr);
  if (!c.connected() || !c.Send(request)) return std::nullopt;
  return c.ReadResponse(head);
}

}  // namespace velmo::net::testing
