#pragma once

#include <string>

#include "zbserver/sandbox/BoxArgs.h"

namespace velmo::box {

// Applies the box to this process, in the order the kernel needs: the cgroups
// and the id map while it still may, a fresh /proc, the Landlock layers, then
// every capability dropped. Returns an empty text, or what failed.
std::string Setup(const zbserver::sandbox::BoxArgs& args);

}  // namespace velmo::box
