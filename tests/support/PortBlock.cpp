/*
 * Finds a run of loopback ports for a test. The constructor starts at a random block and walks
 * round the range; it claims each candidate by binding abstract Unix sockets, then probes its
 * ports with short-lived listeners. The first block to pass keeps its claim sockets open in
 * locks_; a failed one drops them before the next try.
 */
#include "support/PortBlock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>

namespace velmo::testing {

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

PortBlock::PortBlock(int size) : size_((std::max(size, 1) + kUnit - 1) / kUnit * kUnit) {
  constexpr int kLow = 20000;
  const int blocks = (32000 - kLow) / size_;
  std::mt19937 rng(std::random_device{}());
  const int first = static_cast<int>(rng() % static_cast<unsigned>(blocks));
  for (int i = 0; i < blocks; ++i) {
    // With size_ 8 there are 1500 blocks, so first 1499 and i 1 wrap round to block 0, port 20000.
    const int base = kLow + ((first + i) % blocks) * size_;
    if (claim(base) && allFree(base)) {
      base_ = base;
      return;
    }
    release();
  }
  ADD_FAILURE() << "no free block of " << size_ << " ports";
}

bool PortBlock::claim(int base) {
  for (int unit = base; unit < base + size_; unit += kUnit) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stored before the bind, so that release() also closes the socket of a failed claim.
    locks_.push_back(fd);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "velmo-test-ports-" + std::to_string(unit);
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // abstract: leading NUL
    // The length stops at the end of the name, because trailing NULs would count as part of an
    // abstract name.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
  }
  return true;
}

bool PortBlock::allFree(int base) const {
  for (int i = 0; i < size_; ++i) {
    int fd = listenOn(base + i);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

void PortBlock::release() {
  for (int fd : locks_)
    if (fd >= 0) ::close(fd);
  locks_.clear();
}

}  // namespace velmo::testing
