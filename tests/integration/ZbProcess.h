#pragma once

#include <map>
#include <string>

namespace velmo::testing {

// The stand-in zb backend run as a child process on a free loopback port, with
// its own temporary data directory; stopped and reaped on destruction.
class ZbProcess {
 public:
  explicit ZbProcess(std::map<std::string, std::string> env = {});
  ~ZbProcess();
  ZbProcess(const ZbProcess&) = delete;
  ZbProcess& operator=(const ZbProcess&) = delete;

  bool Start();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string token() const;
  std::string Log() const;  // its standard error
  const std::string& dataDir() const { return dataDir_; }

 private:
  std::map<std::string, std::string> env_;
  std::string dataDir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace velmo::testing
