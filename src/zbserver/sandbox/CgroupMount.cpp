/*
 * Reads cgroup mounts out of mountinfo text and maps cgroup paths to directories.
 * ParseCgroupMounts splits each line into fields, decodes the paths and keeps mounts of type
 * cgroup and cgroup2. DirOf then uses the Root and MountPoint stored there to place a cgroup path.
 */
#include "zbserver/sandbox/CgroupMount.h"

#include <algorithm>

#include "zbserver/FilePath.h"

namespace velmo::zbserver::sandbox {
namespace {

// mountinfo writes blank, tab, newline and backslash in paths as \ooo.
std::string unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The fields are views into line and stay valid only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    std::size_t c = s.find(',');
    if (c != 0) out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace

bool CgroupMount::Has(std::string_view controller) const {
  return !V2 && std::find(Options.begin(), Options.end(), controller) != Options.end();
}

std::string CgroupMount::DirOf(std::string_view cgroupPath) const {
  std::string path = CleanFilePath(cgroupPath);
  std::string root = CleanFilePath(Root);
  if (root == "/") return CleanFilePath(MountPoint + path);
  // The slash after root keeps whole path elements apart: with Root "/a/b", "/a/b/c" maps to
  // MountPoint + "/c", while "/a/bc" is outside and gives an empty string.
  if (path != root && path.substr(0, root.size() + 1) != root + "/") return {};
  return CleanFilePath(MountPoint + path.substr(root.size()));
}

std::vector<CgroupMount> ParseCgroupMounts(std::string_view mountinfo) {
  std::vector<CgroupMount> out;
  while (!mountinfo.empty()) {
    std::size_t nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo = nl == std::string_view::npos ? std::string_view() : mountinfo.substr(nl + 1);
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::vector<std::string_view> f = fields(line);
    // The number of optional fields varies, so the type, source and super options are found from
    // the dash and not by a fixed index.
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 4 || dash - f.begin() < 6) continue;
    std::string_view fstype = dash[1];
    if (fstype != "cgroup" && fstype != "cgroup2") continue;
    CgroupMount m;
    // Decoded only after the split, since a decoded blank would break a path into two fields.
    m.Root = unescape(f[3]);
    m.MountPoint = unescape(f[4]);
    std::vector<std::string> mountOpts = splitCommas(f[5]);
    // This looks at the options of this mount, not at those of the super block.
    m.ReadOnly = std::find(mountOpts.begin(), mountOpts.end(), "ro") != mountOpts.end();
    m.V2 = fstype == "cgroup2";
    if (!m.V2) {
      for (std::string& o : splitCommas(dash[3])) {
        // What remains are controllers and names, which Has searches.
        if (o != "rw" && o != "ro") m.Options.push_back(std::move(o));
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace velmo::zbserver::sandbox
