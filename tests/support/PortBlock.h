#pragma once

#include <string>
#include <vector>

namespace velmo::testing {

// A TCP listener on 127.0.0.1:port, held until closed; -1 when the port is taken.
int listenOn(int port);

// A run of consecutive loopback ports that were free when taken. The block is
// claimed for this process with abstract Unix sockets named after its units
// of eight ports, so test processes running side by side never share one,
// whatever their blocks' sizes; the kernel drops the claims when the process
// ends. The range lies below the ephemeral ports, so outgoing connections
// (this process's own health requests included) do not land in it.
class PortBlock {
 public:
  static constexpr int kUnit = 8;

  // size is rounded up to whole units.
  explicit PortBlock(int size = kUnit);
  ~PortBlock() { release(); }
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;

  [[nodiscard]] int size() const { return size_; }
  [[nodiscard]] int port(int i) const { return base_ + i; }
  [[nodiscard]] std::string addr(int i) const { return "127.0.0.1:" + std::to_string(port(i)); }

 private:
  bool claim(int base);
  bool allFree(int base) const;
  void release();

  const int size_;
  std::vector<int> locks_;
  int base_ = 0;
};

}  // namespace velmo::testing
