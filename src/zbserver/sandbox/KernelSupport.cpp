/*
 * Finds out what the host offers by asking the kernel for its Landlock version, detecting the
 * cgroup layout and running a trivial command in the box.
 */
#include "zbserver/sandbox/KernelSupport.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zbserver/ChildProcess.h"
#include "zbserver/sandbox/BoxArgs.h"
#include "zbserver/sandbox/LandlockAbi.h"

namespace velmo::zbserver::sandbox {

KernelSupport KernelSupport::Probe(const std::string& boxPath, const std::string& dataRoot) {
  KernelSupport k;
  k.landlockAbi = landlock::Abi();
  k.cgroups = CgroupLayout::Detect(dataRoot);
  // Without root, the other namespaces can be made only together with a user namespace.
  k.userNamespace = ::geteuid() != 0;

  BoxArgs probe;
  probe.mountProc = true;
  probe.command = {"/bin/sh", "-c", "exit 0"};
  SpawnOptions opts;
  opts.program = boxPath;
  opts.args = probe.ToArgs();
  opts.env = std::vector<std::string>{};
  opts.attr.namespaces = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC | (k.userNamespace ? CLONE_NEWUSER : 0);
  opts.attr.mapRoot = k.userNamespace;
  Result<ChildProcess> child = ChildProcess::Spawn(opts);
  if (!child) {
    // The Landlock version and cgroups are already filled in and stay valid.
    k.namespaceError = child.error().Text();
    return k;
  }
  int st = child->Wait();
  // Only a normal exit with 0 counts. The text below shows the raw wait status, so exit code 1
  // appears as 256.
  k.namespaces = st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (!k.namespaces) k.namespaceError = "the box could not make its namespaces (status " + std::to_string(st) + ")";
  return k;
}

}  // namespace velmo::zbserver::sandbox
