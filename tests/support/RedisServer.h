#pragma once

#include <string>

namespace velmo::testing {

// Debian's redis-server for a test: on a free loopback port, with a directory
// of its own (configuration, log, append-only file written at every command),
// in the foreground as our child, stopped by its process id. Stop and Start
// again reuse the port and the data, as a redis that goes away and comes back.
class RedisServer {
 public:
  // The program, or empty when it is not installed (the test then skips).
  static std::string Binary();

  // With a password, clients must AUTH (given in a configuration file, not on
  // the command line).
  explicit RedisServer(std::string password = "");
  ~RedisServer();  // Stop(), then removes the directory
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts it and waits until it answers; false when it exits or never does.
  bool Start();
  // SIGTERM, SIGKILL after 10 s; reaps the process. Idempotent.
  void Stop();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int pid() const { return pid_; }
  // redis://127.0.0.1:<port>/0, without the password.
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] std::string Log() const;

 private:
  std::string dir_;
  std::string password_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace velmo::testing
