#include "zbserver/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/UniqueFd.h"
#include "zbserver/ChildReaper.h"
#include "zbserver/Resolve.h"

extern char** environ;

namespace velmo::zbserver {
namespace {

int waitFor(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

int stdio(posix_spawn_file_actions_t* fa, int from, int to, int nullFlags) {
  if (from < 0) return ::posix_spawn_file_actions_addopen(fa, to, "/dev/null", nullFlags, 0);
  return ::posix_spawn_file_actions_adddup2(fa, from, to);
}

std::vector<char*> cStrings(const std::vector<std::string>& v, std::vector<std::string>& keep) {
  keep = v;
  std::vector<char*> out;
  out.reserve(keep.size() + 1);
  for (auto& s : keep) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child of a clone needs, prepared before the clone: it shares this
// process's memory until it runs the program, so it may only make system calls.
struct CloneJob {
  const char* path;
  char** argv;
  char** envp;
  int stdio[3];
  const int* pass;  // descriptors that become 3, 4, … (copies above them)
  int passCount;
  bool newGroup;
  const char* uidMap;  // null: no ids to map
  const char* gidMap;
  int err = 0;  // set by the child when it could not run the program
};

int writeInChild(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t len = 0;
  while (text[len] != '\0') ++len;
  int rc = ::write(fd, text, len) == static_cast<ssize_t>(len) ? 0 : errno;
  ::close(fd);
  return rc;
}

int stdioInChild(int from, int to, int nullFlags) {
  if (from < 0) {
    int fd = ::open("/dev/null", nullFlags | O_CLOEXEC);
    if (fd < 0) return errno;
    from = fd;
  }
  if (from == to) return ::fcntl(to, F_SETFD, 0) < 0 ? errno : 0;
  return ::dup2(from, to) < 0 ? errno : 0;
}

int cloneChild(void* arg) {
  auto* job = static_cast<CloneJob*>(arg);
  // Every handler of this process is reset before any signal may arrive: none
  // may run here, in memory the parent still uses.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int rc = 0;
  if (job->uidMap != nullptr) {
    rc = writeInChild("/proc/self/setgroups", "deny");
    if (rc == 0) rc = writeInChild("/proc/self/uid_map", job->uidMap);
    if (rc == 0) rc = writeInChild("/proc/self/gid_map", job->gidMap);
  }
  if (rc == 0 && job->newGroup && ::setpgid(0, 0) < 0) rc = errno;
  const int nullFlags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int i = 0; rc == 0 && i < 3; ++i) rc = stdioInChild(job->stdio[i], i, nullFlags[i]);
  for (int i = 0; rc == 0 && i < job->passCount; ++i) {
    if (::dup2(job->pass[i], 3 + i) < 0) rc = errno;
  }
  if (rc == 0 && ::syscall(SYS_close_range, 3 + job->passCount, ~0U, 0) < 0) rc = errno;
  if (rc == 0) {
    ::execve(job->path, job->argv, job->envp);
    rc = errno;
  }
  job->err = rc;
  ::_exit(127);
}

// Starts the child with clone, so that it can be made in namespaces of its
// own; otherwise as posix_spawn does (this process waits until the child runs
// the program or fails to).
Result<pid_t> spawnCloned(const SpawnOptions& opts, const std::string& path, char** argv, char** envp,
                          const std::vector<int>& pass) {
  std::string uidMap;
  std::string gidMap;
  const bool map = opts.attr.mapRoot && (opts.attr.namespaces & CLONE_NEWUSER) != 0;
  if (map) {
    uidMap = "0 " + std::to_string(::geteuid()) + " 1\n";
    gidMap = "0 " + std::to_string(::getegid()) + " 1\n";
  }
  CloneJob job{path.c_str(), argv, envp, {opts.stdinFd, opts.stdoutFd, opts.stderrFd}, pass.data(),
               static_cast<int>(pass.size()), opts.attr.newProcessGroup, map ? uidMap.c_str() : nullptr,
               map ? gidMap.c_str() : nullptr};
  constexpr std::size_t kStack = 64 * 1024;
  std::vector<char> stack(kStack);
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(cloneChild, stack.data() + kStack, CLONE_VM | CLONE_VFORK | opts.attr.namespaces | SIGCHLD,
                      &job);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Error::New("start " + opts.program + ": " + std::generic_category().message(cloneErr));
  if (job.err != 0) {
    waitFor(pid);
    return Error::New("start " + opts.program + ": " + std::generic_category().message(job.err));
  }
  return pid;
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    ReapInBackground();
    pid_ = o.pid_;
    o.pid_ = 0;
  }
  return *this;
}

Result<ChildProcess> ChildProcess::Spawn(const SpawnOptions& opts) {
  SpawnSetup s;
  int rc = 0;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.attr.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    rc = rc ? rc : ::posix_spawnattr_setpgroup(&s.attr, 0);
  }
  rc = rc ? rc : ::posix_spawnattr_setflags(&s.attr, flags);
  // The caller's thread may block signals, and the process may ignore some (SIGPIPE):
  // the program starts with none blocked and the usual ones at their defaults.
  sigset_t none;
  sigemptyset(&none);
  rc = rc ? rc : ::posix_spawnattr_setsigmask(&s.attr, &none);
  sigset_t def;
  sigemptyset(&def);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGXFSZ}) sigaddset(&def, sig);
  rc = rc ? rc : ::posix_spawnattr_setsigdefault(&s.attr, &def);

  rc = rc ? rc : stdio(&s.actions, opts.stdinFd, 0, O_RDONLY);
  rc = rc ? rc : stdio(&s.actions, opts.stdoutFd, 1, O_WRONLY);
  rc = rc ? rc : stdio(&s.actions, opts.stderrFd, 2, O_WRONLY);
  // Passed descriptors go through copies above the numbers they take, so that
  // moving one into place never overwrites another that is still to move.
  const int firstFree = 3 + static_cast<int>(opts.passFds.size());
  std::vector<UniqueFd> passCopies;
  for (std::size_t i = 0; rc == 0 && i < opts.passFds.size(); ++i) {
    UniqueFd copy(::fcntl(opts.passFds[i], F_DUPFD_CLOEXEC, firstFree));
    if (!copy) rc = errno;
    rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&s.actions, copy.get(), 3 + static_cast<int>(i));
    passCopies.push_back(std::move(copy));
  }
  // Second line of defence behind O_CLOEXEC: nothing else reaches the child.
  rc = rc ? rc : ::posix_spawn_file_actions_addclosefrom_np(&s.actions, firstFree);
  if (rc != 0) return Error::New("start " + opts.program + ": " + std::generic_category().message(rc));

  std::vector<std::string> argKeep;
  std::vector<std::string> argList;
  argList.reserve(opts.args.size() + 1);
  argList.push_back(opts.program);
  argList.insert(argList.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv = cStrings(argList, argKeep);
  std::vector<std::string> envKeep;
  std::vector<char*> envp;
  if (opts.env) envp = cStrings(*opts.env, envKeep);

  // A bare name is searched on PATH by the same rule as the program lookup
  // (absolute directories only), so that what the readiness check finds and
  // what is started never disagree.
  std::string path = opts.program;
  if (path.find('/') == std::string::npos) {
    path = lookup(opts.program);
    if (path.empty()) return Error::New("start " + opts.program + ": executable file not found in $PATH");
  }
  if (opts.attr.namespaces != 0) {
    std::vector<int> pass;
    for (auto& c : passCopies) pass.push_back(c.get());
    Result<pid_t> cloned = spawnCloned(opts, path, argv.data(), opts.env ? envp.data() : environ, pass);
    if (!cloned) return cloned.error();
    return ChildProcess(*cloned);
  }
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), opts.env ? envp.data() : environ);
  if (rc != 0) return Error::New("start " + opts.program + ": " + std::generic_category().message(rc));
  return ChildProcess(pid);
}

bool ChildProcess::Terminated() const {
  if (pid_ == 0) return true;
  siginfo_t info{};
  // WNOWAIT: look without reaping, so the id stays reserved for later signals.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid_;
}

void ChildProcess::Signal(int sig, bool group) const {
  if (pid_ == 0) return;
  ::kill(group ? -pid_ : pid_, sig);
}

int ChildProcess::Wait() {
  if (pid_ == 0) return -1;
  int st = waitFor(pid_);
  pid_ = 0;
  return st;
}

void ChildProcess::ReapInBackground(ChildReaper::OnEnd onEnd) {
  if (pid_ == 0) return;
  pid_t pid = pid_;
  pid_ = 0;
  ChildReaper::Instance().Reap(pid, std::move(onEnd));
}

}  // namespace velmo::zbserver
