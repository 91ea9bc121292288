/*
 * Forks a child that joins the given cgroups, then runs a body whose output comes back through a
 * pipe. The script constructor wraps its text in a body and delegates, so both share one fork
 * path. pid_ ties the calls together: Wait clears it once the child is reaped, and the destructor
 * acts only while it is set. ReadLine keeps bytes beyond the current line in buffered_ for the
 * next call.
 */
#include "CgroupTestKit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace velmo::zbserver::testing {

JoinedChild::JoinedChild(const std::vector<std::string>& procsFiles, Body body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Everything the child touches is made before the fork.
  std::vector<const char*> paths;
  for (const std::string& p : procsFiles) paths.push_back(p.c_str());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::close(fds[0]);
    for (const char* p : paths) {
      int fd = ::open(p, O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(90);
      ::close(fd);
    }
    ::_exit(body(fds[1]));
  }
  ::close(fds[1]);
  out_.reset(fds[0]);
}

JoinedChild::JoinedChild(const std::vector<std::string>& procsFiles, const char* script)
    : JoinedChild(procsFiles, [script](int out) {
        // The copy made by dup2 loses close-on-exec; a descriptor that is 3 already keeps it.
        if (out == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(out, 3) != 3) return 91;
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        return 127;
      }) {}

JoinedChild::~JoinedChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string JoinedChild::ReadLine(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_.get(), POLLIN, 0};
    // A timeout or an interrupting signal goes back to the deadline check, so neither extends the
    // bound.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out_.get(), buf, sizeof buf);
    // Text still lacking its line feed is not returned at end of file; it stays in buffered_.
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

int JoinedChild::Wait() {
  int status = -1;
  // With pid_ at 0 the destructor cannot signal an id the kernel may have reused; a second Wait
  // returns -1.
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = 0;
  return status;
}

}  // namespace velmo::zbserver::testing
