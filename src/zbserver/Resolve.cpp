/*
 * Turns an ordered list of places into one usable program path. ResolveZbBin tries the candidates
 * in turn and stops at the first that lookup accepts, so the bare name is a last resort. lookup
 * sends a name without a slash through PATH and checks a path directly. Failures become empty
 * strings, and nothing is cached between calls.
 */
#include "zbserver/Resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "zbserver/FilePath.h"

namespace velmo::zbserver {
namespace {

// The directory of this program's executable; empty when the system cannot tell.
std::string executableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long target silently, so a completely filled buffer counts as failure rather
  // than as a possibly shortened path.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  auto slash = buf.rfind('/');
  if (slash == std::string::npos) return {};
  return CleanFilePath(std::string_view(buf).substr(0, slash + 1));
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Tests permission for the effective user and group, which exec uses; plain access would test
  // the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string searchPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view list = env ? env : "";
  // Must return before the loop, which would read an empty list as one empty entry, the current
  // directory.
  if (list.empty()) return {};
  std::size_t i = 0;
  // The bound includes size() to catch a trailing empty entry: for "/bin:" the second round starts
  // at 5 and searches ".".
  while (i <= list.size()) {
    std::size_t j = list.find(':', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view dir = list.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) dir = ".";
    std::string path = JoinFilePath({dir, name});
    if (!isExecutableFile(path)) continue;
    // A program found through a relative directory depends on the working
    // directory of the moment: refuse it rather than search on.
    if (path.front() != '/') return {};
    return path;
  }
  return {};
}

}  // namespace

std::vector<std::string> zbCandidates(std::string_view configured) {
  std::vector<std::string> c;
  if (!configured.empty()) c.emplace_back(configured);
  if (std::string dir = executableDir(); !dir.empty()) c.push_back(JoinFilePath({dir, "zb"}));
  if (const char* home = std::getenv("HOME"); home && *home) c.push_back(JoinFilePath({home, "bin", "zb"}));
  c.emplace_back("/opt/homebrew/bin/zb");
  c.emplace_back("/usr/local/bin/zb");
  c.emplace_back("/usr/bin/zb");
  c.emplace_back("zb");
  return c;
}

std::string lookup(std::string_view candidate) {
  if (candidate.empty()) return {};
  if (candidate.find('/') == std::string_view::npos) return searchPath(candidate);
  std::string path(candidate);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return {};
  return path;
}

std::string ResolveZbBin(std::string_view configured) {
  for (const auto& c : zbCandidates(configured)) {
    if (std::string hit = lookup(c); !hit.empty()) return hit;
  }
  return {};
}

}  // namespace velmo::zbserver
