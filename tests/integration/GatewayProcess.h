#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "net/Asio.h"

namespace velmo::testing {

// A free loopback port (bound once and released; good enough for tests).
int FreePort();

// A temporary directory, removed with everything in it at the end of the test.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Writes content to the file rel below the directory, making its folders.
  void Write(const std::string& rel, const std::string& content) const;
  std::filesystem::path path;
};
// A free run of `n` loopback ports below the ephemeral range (for backend port
// pools), a PortBlock held till the program ends: no test program running
// beside this one gets any of them. 0 when none is free.
int FreePortRange(int n);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);
// The command line of a process, one argument an element.
std::vector<std::string> ProcCmdline(int pid);
// A JSON body as an object; empty when it is not one.
boost::json::object ParseObject(const std::string& body);

// Runs the real velmo-serve binary with a given environment (nothing inherited
// but PATH, HOME and VELMO_SANDBOX, so that a whole run can be made with the
// backends unboxed), capturing its standard error.
class GatewayProcess {
 public:
  explicit GatewayProcess(std::map<std::string, std::string> env, std::string binary = VELMO_BIN_PATH);
  ~GatewayProcess();  // SIGKILLs and reaps the process if still running
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Starts the process and waits until its log shows `readyLine` (or it exits).
  bool Start(const std::string& readyLine = "velmo-serve: http://");
  int pid() const { return pid_; }
  // 0 for ADDR=unix:PATH.
  int port() const { return port_; }
  // Sends a signal; then WaitExit waits up to `seconds` and returns the exit status (-1 on timeout).
  void Signal(int sig) const;
  int WaitExit(double seconds);
  // Everything the process wrote to standard error so far.
  std::string Log() const;
  // Waits until the log contains `text`; false after `seconds`.
  bool WaitForLog(const std::string& text, double seconds) const;

 private:
  std::map<std::string, std::string> env_;
  std::string binary_;
  std::string logPath_;
  int pid_ = -1;
  int port_ = 0;
  std::string socketPath_;  // ADDR=unix:PATH
  int exitStatus_ = -1;
  // A managed single-mode gateway's backend always takes the pool's first
  // free port (the mode reads no port settings): gateways of that mode, in
  // any test program, take turns through this lock, so that two of them never
  // start their backends on the same port at the same moment.
  bool singleModeLocked_ = false;
};

// A parsed HTTP response.
struct Response {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() || it->second.empty() ? "" : it->second.front();
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// One request over a new connection.
Response Get(int port, const std::string& target, const std::map<std::string, std::string>& headers = {},
             const std::string& method = "GET", const std::string& body = "");

// Sends raw bytes, reads until the server closes or `seconds` pass; returns everything read.
std::string RawExchange(int port, const std::string& bytes, double seconds = 5);

}  // namespace velmo::testing
