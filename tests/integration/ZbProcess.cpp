/*
 * Runs the backend binary for a test. The constructor fixes the port, data directory and
 * environment, Start forks and polls until the server answers, and the destructor kills the child
 * and deletes the directory. That directory also carries data back: the child's token and stderr
 * log are read from files there. Call Start once, since pid_ holds a single child.
 */
#include "ZbProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "GatewayProcess.h"

namespace velmo::testing {

ZbProcess::ZbProcess(std::map<std::string, std::string> env) : env_(std::move(env)) {
  char tmpl[] = "/tmp/velmo-test-zb-XXXXXX";
  dataDir_ = ::mkdtemp(tmpl);
  port_ = FreePort();
  // The child inherits just these two variables, and values passed by the caller win.
  for (const char* keep : {"PATH", "HOME"})
    if (!env_.count(keep) && std::getenv(keep)) env_[keep] = std::getenv(keep);
}

ZbProcess::~ZbProcess() {
  // pid_ is -1 until a fork succeeds, and kill(-1) would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::filesystem::remove_all(dataDir_);
}

bool ZbProcess::Start() {
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env_) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once envStrings is complete, because growth could move the strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  std::string logPath = dataDir_ + "/stderr.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    std::string bin = ZB_BIN_PATH;
    std::vector<std::string> args = {bin, "server", "-addr", addr, "-data", dataDir_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!token().empty() && Get(port_, "/v1/health", {{"Authorization", "Bearer " + token()}}).status == 200)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A failed execve (exit 127) also surfaces only through this timeout.
  return false;
}

std::string ZbProcess::token() const {
  std::ifstream in(dataDir_ + "/token");
  std::string t;
  std::getline(in, t);
  return t;
}

std::string ZbProcess::Log() const {
  std::ifstream in(dataDir_ + "/stderr.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velmo::testing
