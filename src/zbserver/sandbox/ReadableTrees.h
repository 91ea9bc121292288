#pragma once

#include <string>
#include <vector>

namespace velmo::zbserver::sandbox {

// The trees a backend may read: the given roots, less the hidden paths beneath
// them. A root that holds a hidden path is replaced by its entries (each
// looked at the same way), so that a rule on a tree never covers what is to
// stay hidden; a root that is hidden, or lies beneath a hidden path, is left
// out. Paths are compared as the kernel resolves them (symbolic links
// followed), since that is what a rule on a path grants. Roots that do not
// exist are left out.
std::vector<std::string> ReadableTrees(const std::vector<std::string>& roots, const std::vector<std::string>& hidden);

}  // namespace velmo::zbserver::sandbox
