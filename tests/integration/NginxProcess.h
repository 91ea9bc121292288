#pragma once

#include <filesystem>
#include <string>

namespace velmo::testing {

// nginx as the front proxy of a test. It runs unprivileged from a directory of
// its own (configuration, pid file, error log, temporary files) as one process
// in the foreground, listening on a free loopback port.
class NginxProcess {
 public:
  // The nginx program, or empty when it is not installed (the test then skips).
  static std::string Binary();

  // `httpText` goes into the http block before the server (upstream blocks),
  // `serverText` into the one server block, after its listen line.
  NginxProcess(std::filesystem::path dir, const std::string& httpText, const std::string& serverText);
  ~NginxProcess();  // Stop()
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Starts nginx and waits until it answers; false when it exits or never does
  // (ErrorLog() says why).
  bool Start();
  // Graceful stop (SIGQUIT), SIGKILL after 10 s; reaps the process. Idempotent.
  void Stop();
  int port() const { return port_; }
  std::string ErrorLog() const;

 private:
  std::filesystem::path dir_;
  int port_;
  int pid_ = -1;
};

// The value of an Authorization header for HTTP basic authentication.
std::string BasicAuth(const std::string& user, const std::string& password);

}  // namespace velmo::testing
