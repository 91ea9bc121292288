// velmo-box: the box a backend runs in. The gateway starts it as the first
// process of a pid and mount namespace of their own, with the rules on its
// command line (BoxArgs); it applies them to itself, then starts the backend
// and stays as the namespace's init: it reaps every orphan, passes the
// signals that end a backend on to every process of the box, and when the
// backend's main process ends, ends the rest (the kernel kills whatever is
// left in the namespace once its first process is gone).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BoxSetup.h"
#include "zbserver/sandbox/BoxArgs.h"

namespace {

constexpr int kSetupFailed = 125;

volatile sig_atomic_t mainChild = 0;

// As the namespace's init, -1 is every other process of the box.
void forward(int sig) { ::kill(-1, sig); }

[[noreturn]] void runProgram(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  std::fprintf(stderr, "velmo-box: run %s: %s\n", argv[0], std::strerror(errno));
  ::_exit(127);
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int runAsInit(const std::vector<std::string>& command) {
  sigset_t all;
  sigfillset(&all);
  sigset_t old;
  ::sigprocmask(SIG_SETMASK, &all, &old);
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "velmo-box: fork: %s\n", std::strerror(errno));
    return kSetupFailed;
  }
  // The backend leads a group of its own: a signal to the box's group (how
  // the gateway ends a backend) then reaches the box alone, which passes it on
  // once to every process of the box. In the box's group, each would get it twice.
  if (child == 0) {
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    runProgram(command);
  }
  ::setpgid(child, child);
  mainChild = child;
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigfillset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) ::sigaction(sig, &sa, nullptr);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);

  int code = 1;
  bool mainEnded = false;
  for (;;) {
    int st = 0;
    pid_t pid = ::waitpid(-1, &st, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nobody left
    }
    if (pid == child && !mainEnded) {
      mainEnded = true;
      code = exitCodeOf(st);
      ::kill(-1, SIGKILL);  // what the backend left behind goes with it
    }
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string err;
  auto box = velmo::zbserver::sandbox::BoxArgs::Parse(args, &err);
  if (!box) {
    std::fprintf(stderr, "velmo-box: %s\n", err.c_str());
    return kSetupFailed;
  }
  if (std::string failed = velmo::box::Setup(*box); !failed.empty()) {
    std::fprintf(stderr, "velmo-box: %s\n", failed.c_str());
    return kSetupFailed;
  }
  // Without a pid namespace of its own there is no box to keep: the backend
  // takes this process's place, and its cgroup is what ends it whole.
  if (::getpid() != 1) runProgram(box->command);
  return runAsInit(box->command);
}
