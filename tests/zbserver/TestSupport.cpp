/*
 * Starts shell scripts as child processes, handles their files, and answers questions about
 * processes from two sources. Parent and state come from the text of /proc/<pid>/stat, read
 * through readFile and parsed by statOf, on which both childrenOf and reapTerminatedChildren rest.
 * Mere existence is asked of the kernel with signal 0. The answers are snapshots, so a caller that
 * expects a change has to poll.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zbserver/ProcUnix.h"

namespace velmo::zbserver::testing {

ChildProcess startShell(const std::string& script, const std::filesystem::path& dir) {
  SpawnOptions opts;
  opts.program = "/bin/sh";
  // The exit keeps the script from running in the wrong directory when cd fails. The path stands
  // in single quotes, so it must not contain one itself.
  opts.args = {"-c", "cd '" + dir.string() + "' || exit 1\n" + script};
  opts.stderrFd = 2;
  opts.attr = childProcAttr();
  auto child = ChildProcess::Spawn(opts);
  if (!child) throw std::runtime_error(child.error().Text());
  return std::move(*child);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string freeAddr() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a port");
  }
  ::close(fd);
  // The socket is closed by now, so the port is not reserved and another process can take it
  // before the caller binds it.
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

namespace {

// State and parent id from /proc/<pid>/stat ("pid (comm) S ppid ...").
bool statOf(pid_t pid, char& state, pid_t& ppid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself contain ")" or spaces, so the search starts from the end. In "7
  // (a) b) S 1" the last ")" is at 7, and the state is read from 9.
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 4 >= s.size()) return false;
  std::istringstream in(s.substr(close + 2));
  return static_cast<bool>(in >> state >> ppid);
}

}  // namespace

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = 0;
    auto name = e.path().filename().string();
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Skips entries that are not wholly a number, such as "self".
    if (err != std::errc() || p != name.data() + name.size()) continue;
    char state = 0;
    pid_t ppid = 0;
    if (statOf(pid, state, ppid) && ppid == parent) out.push_back(pid);
  }
  return out;
}

void reapTerminatedChildren() {
  for (pid_t pid : childrenOf(::getpid())) {
    char state = 0;
    pid_t ppid = 0;
    // A process that ended since the listing has no stat to read and is skipped.
    if (statOf(pid, state, ppid) && state == 'Z') ::waitpid(pid, nullptr, WNOHANG);
  }
}

// Signal 0 delivers nothing and only runs the checks; EPERM means that the process exists but may
// not be signalled.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool groupExists(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace velmo::zbserver::testing
