#include "Impostor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

// The declared body length of a request head; 0 when none.
std::size_t contentLength(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

// Reads one request (head and declared body) within a few seconds; whatever
// arrived when the time is up.
std::string readRequest(int fd) {
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::size_t want = std::string::npos;
  char buf[16384];
  while (std::chrono::steady_clock::now() < deadline && (want == std::string::npos || in.size() < want)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    auto end = in.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      want = end + 4 + std::min<std::size_t>(contentLength(std::string_view(in).substr(0, end + 2)), 1 << 20);
    }
  }
  return in;
}

bool appendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int RunImpostor(const std::string& addr, const std::string& log) {
  auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (colon == std::string::npos || ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "impostor: bad address %s\n", addr.c_str());
    return 1;
  }
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "impostor: bind %s: %s\n", addr.c_str(), std::strerror(errno));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::listen(ls, 64) != 0) {
    std::fprintf(stderr, "impostor: listen %s: %s\n", addr.c_str(), std::strerror(errno));
    return 1;
  }
  int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  int ready = ::open((log + ".ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0 || ready < 0) {
    std::fprintf(stderr, "impostor: cannot open %s: %s\n", log.c_str(), std::strerror(errno));
    return 1;
  }
  ::close(ready);
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nimpostor\n";
  for (;;) {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req = readRequest(c);
    appendAll(out, req.empty() ? std::string("--- connection, nothing sent\n") : "--- request\n" + req + "\n");
    (void)::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}
