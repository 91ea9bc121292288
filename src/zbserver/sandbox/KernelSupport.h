#pragma once

#include <string>

#include "zbserver/sandbox/CgroupLayout.h"

namespace velmo::zbserver::sandbox {

// What this kernel and host offer to box a backend, found once at start-up.
struct KernelSupport {
  int landlockAbi = 0;          // 0: no Landlock
  bool namespaces = false;      // a pid and mount namespace with a /proc of its own (tried with the box)
  bool userNamespace = false;   // those need a user namespace too (the gateway is not privileged)
  std::string namespaceError;   // why not, when not
  CgroupLayout cgroups;

  // Tries what the box needs, with the box program at boxPath; the cgroups
  // are those of the gateway serving dataRoot. Blocks (it starts the box
  // once): for start-up only.
  static KernelSupport Probe(const std::string& boxPath, const std::string& dataRoot);
};

}  // namespace velmo::zbserver::sandbox
