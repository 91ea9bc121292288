#include "zbserver/sandbox/ReadableTrees.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <memory>

namespace velmo::zbserver::sandbox {
namespace {

// The path as the kernel resolves it; the path itself when it does not exist.
std::string resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// Whether p is base or lies beneath it.
bool within(const std::string& p, const std::string& base) {
  if (base == "/") return true;
  return p == base || (p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/');
}

void expand(const std::string& root, const std::vector<std::string>& hidden, std::vector<std::string>& out,
            int depth) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) return;
  const std::string real = buf;
  bool holds = false;
  for (const auto& h : hidden) {
    if (within(real, h)) return;  // hidden itself, or beneath a hidden path
    if (within(h, real)) holds = true;
  }
  if (!holds) {
    // The path as given: the box resolves it in its own view (a link into
    // /proc/self names the box's own entries there, not this process's).
    out.push_back(root);
    return;
  }
  // A tree that holds a hidden path is given entry by entry; one too deep to
  // follow is left out rather than given whole.
  if (depth > 16) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(real.c_str()), ::closedir);
  if (!dir) return;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    expand(real == "/" ? "/" + name : real + "/" + name, hidden, out, depth + 1);
  }
}

}  // namespace

std::vector<std::string> ReadableTrees(const std::vector<std::string>& roots, const std::vector<std::string>& hidden) {
  std::vector<std::string> real;
  real.reserve(hidden.size());
  for (const auto& h : hidden) {
    if (!h.empty()) real.push_back(resolved(h));
  }
  std::vector<std::string> out;
  for (const auto& r : roots) expand(r, real, out, 0);
  return out;
}

}  // namespace velmo::zbserver::sandbox
