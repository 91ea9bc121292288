/*
 * Reads and writes kernel control files with plain system calls and turns their text into numbers,
 * words and process ids. A failed open, read, write, mkdir or rmdir comes back as an error with
 * the path and the system's text, while the parsers skip what is not a number or give nullopt for
 * it. PidsBelow and RemoveCgroupDir walk a tree by calling themselves on what subdirs lists.
 * Nothing is kept between calls, so a list of processes is a snapshot that may be out of date when
 * it is used.
 */
#include "zbserver/sandbox/CgroupFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/UniqueFd.h"

namespace velmo::zbserver::sandbox {
namespace {

std::string sysText(int err) { return std::generic_category().message(err); }

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error::New(std::string(what) + " " + path + ": " + sysText(err));
}

// Takes decimal digits only: "max", "-1", an empty string and a number beyond 64 bits all give
// nullopt.
std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The names of the directories directly below path (cgroups have no other
// directories); empty when it cannot be read.
std::vector<std::string> subdirs(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

Result<std::string> ReadCgroupFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError("read", path, errno);
  std::string out;
  char buf[4096];
  // Generated files do not tell their size beforehand, so the loop reads until read returns 0.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Error WriteCgroupFile(const std::string& path, std::string_view text, int* err) {
  if (err) *err = 0;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ssize_t n = -1;
  if (fd) {
    do {
      n = ::write(fd.get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
  }
  // A control file takes each write as one complete command, so a short write is a failure and the
  // rest is not sent after it. It sets no errno, hence EIO. When the open failed, n is still -1
  // and errno is that of open.
  if (n == static_cast<ssize_t>(text.size())) return {};
  int e = n < 0 ? errno : EIO;
  if (err) *err = e;
  return sysError("write", path, e);
}

bool PathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Error MakeCgroupDir(const std::string& path, bool* created) {
  if (created) *created = false;
  if (::mkdir(path.c_str(), 0755) == 0) {
    if (created) *created = true;
    return {};
  }
  if (errno == EEXIST) return {};
  return sysError("mkdir", path, errno);
}

Error RemoveCgroupDir(const std::string& path) {
  // The kernel refuses to remove a cgroup that has child cgroups, so these go first. The control
  // files need no unlinking, as they vanish with the directory.
  for (const std::string& sub : subdirs(path)) {
    if (Error e = RemoveCgroupDir(path + "/" + sub)) return e;
  }
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  return sysError("rmdir", path, errno);
}

std::optional<std::uint64_t> KeyedValue(std::string_view content, std::string_view key) {
  while (!content.empty()) {
    std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    // The space is compared too, so that a longer key does not match: for "oom_kill" the line
    // "oom_kill_disable 0" is passed over and "oom_kill 3" gives 3.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
      return parseUnsigned(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<pid_t> ParsePids(std::string_view content) {
  std::vector<pid_t> out;
  for (const std::string& w : SplitWords(content)) {
    // 0 is dropped because it names no single process: kill would take it as the caller's whole
    // process group. The upper bound keeps the cast to pid_t from turning negative.
    if (auto v = parseUnsigned(w); v && *v > 0 && *v <= static_cast<std::uint64_t>(INT32_MAX)) {
      out.push_back(static_cast<pid_t>(*v));
    }
  }
  return out;
}

Result<std::vector<pid_t>> PidsBelow(const std::string& path) {
  Result<std::string> procs = ReadCgroupFile(path + "/cgroup.procs");
  if (!procs) return procs.error();
  std::vector<pid_t> out = ParsePids(*procs);
  for (const std::string& sub : subdirs(path)) {
    // A cgroup removed meanwhile has no processes left to report.
    Result<std::vector<pid_t>> below = PidsBelow(path + "/" + sub);
    if (below) out.insert(out.end(), below->begin(), below->end());
  }
  // A process that moves between two cgroups during the walk can be listed in both, so repeats are
  // removed after merging.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace velmo::zbserver::sandbox
