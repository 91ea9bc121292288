/*
 * Parses /proc/<pid>/cgroup text and compares cgroup paths. ReadCgroupMemberships hands the text
 * it reads to ParseCgroupMemberships, which keeps only lines that pass every check. PathWithin
 * works on path text alone and touches no files.
 */
#include "zbserver/sandbox/CgroupMembership.h"

#include <algorithm>
#include <charconv>

#include "zbserver/sandbox/CgroupFiles.h"

namespace velmo::zbserver::sandbox {

bool CgroupMembership::Has(std::string_view controller) const {
  return std::find(Controllers.begin(), Controllers.end(), controller) != Controllers.end();
}

std::vector<CgroupMembership> ParseCgroupMemberships(std::string_view text) {
  std::vector<CgroupMembership> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Advances before any check, so that a continue below cannot meet the same line again.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    // Only the first two colons separate fields, so a path may hold colons itself: "0::/a:b" gives
    // "/a:b".
    std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    CgroupMembership m;
    std::string_view id = line.substr(0, c1);
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), m.HierarchyId);
    // The number must fill the whole field: "4x" is skipped.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) continue;
    std::string_view ctrls = line.substr(c1 + 1, c2 - c1 - 1);
    // Not entered for "0::/a", which leaves Controllers empty as V2() expects.
    while (!ctrls.empty()) {
      std::size_t comma = ctrls.find(',');
      if (comma != 0) m.Controllers.emplace_back(ctrls.substr(0, comma));
      if (comma == std::string_view::npos) break;
      ctrls.remove_prefix(comma + 1);
    }
    m.Path = std::string(line.substr(c2 + 1));
    if (m.Path.empty() || m.Path[0] != '/') continue;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<CgroupMembership>> ReadCgroupMemberships(pid_t pid) {
  Result<std::string> text = ReadCgroupFile(pid == 0 ? std::string("/proc/self/cgroup")
                                                     : "/proc/" + std::to_string(pid) + "/cgroup");
  if (!text) return text.error();
  return ParseCgroupMemberships(*text);
}

bool PathWithin(std::string_view path, std::string_view cgroup) {
  while (cgroup.size() > 1 && cgroup.back() == '/') cgroup.remove_suffix(1);
  // The root needs its own case: for "/a" the element check below would look at 'a' and not at a
  // slash.
  if (cgroup == "/") return !path.empty() && path[0] == '/';
  if (path.size() < cgroup.size() || path.substr(0, cgroup.size()) != cgroup) return false;
  return path.size() == cgroup.size() || path[cgroup.size()] == '/';
}

}  // namespace velmo::zbserver::sandbox
