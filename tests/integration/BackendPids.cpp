/*
 * Finds a backend's process ids by reading /proc, starting from either end. A status pid is
 * followed down, from a box to its child; an echo answer is matched against the running processes,
 * then followed up to a parent that is a box. Nothing is cached, so a result describes only the
 * moment it was read.
 */
#include "BackendPids.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "GatewayProcess.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which is how a vanished process ends up
// as 0 in the callers.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of /proc/<pid>/stat after the command: [0] is field 3 (the state).
std::vector<std::string> statFields(int pid) {
  const std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> out;
  // The command may itself contain ")" or spaces, so fields are split only after the last one: "7
  // (a) b) S 1" gives "S", "1".
  const auto close = s.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(s.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

// The id the process has in its own pid namespace: the last of its "NSpid:" ids.
long ownPid(int pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream ids(line.substr(6));
    long last = 0;
    // "NSpid: 4711 2" yields 2; a single id yields itself.
    for (long id; ids >> id;) last = id;
    return last;
  }
  return 0;
}

}  // namespace

bool IsBox(int pid) {
  const std::vector<std::string> cmd = ProcCmdline(pid);
  if (cmd.empty()) return false;
  const std::string& program = cmd.front();
  const std::string name = "velmo-box";
  // The slash keeps a name such as "my-velmo-box" from matching.
  return program == name || (program.size() > name.size() && program.ends_with("/" + name));
}

BackendPids BackendOfStatus(int statusPid) {
  BackendPids out;
  out.status = statusPid;
  if (statusPid <= 0) return out;
  out.host = statusPid;
  if (IsBox(statusPid)) {
    // The box is one thread: its children are its main thread's.
    std::istringstream kids(slurp("/proc/" + std::to_string(statusPid) + "/task/" + std::to_string(statusPid) +
                                  "/children"));
    // Extraction from an empty list leaves the variable untouched; without this reset a childless
    // box would pass for the program.
    out.host = 0;
    kids >> out.host;
  }
  if (out.host > 0) out.own = ownPid(out.host);
  return out;
}

BackendPids BackendOfEcho(const boost::json::object& echo) {
  const auto* pid = echo.if_contains("pid");
  const auto* dir = echo.if_contains("dataDir");
  if (!pid || !pid->is_int64() || !dir || !dir->is_string()) return {};
  const std::vector<std::string> tail{"-data", std::string(dir->as_string())};
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int candidate = std::stoi(name);
    // A box's command line has the same tail, so it must be ruled out separately.
    if (IsBox(candidate) || !EndsWith(ProcCmdline(candidate), tail) || ownPid(candidate) != pid->as_int64())
      continue;
    BackendPids out;
    out.host = candidate;
    out.own = pid->as_int64();
    const int parent = ParentOf(candidate);
    out.status = parent > 0 && IsBox(parent) ? parent : candidate;
    return out;
  }
  return {};
}

bool EndsWith(const std::vector<std::string>& cmdline, const std::vector<std::string>& tail) {
  // The size check comes first because std::equal would otherwise run past the shorter cmdline.
  return cmdline.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), cmdline.rbegin());
}

std::vector<std::string> ZbCommandLine(const std::string& program, const std::string& addr,
                                       const std::string& dataDir) {
  return {program, "server", "-addr", addr, "-data", dataDir};
}

int ParentOf(int pid) {
  const std::vector<std::string> f = statFields(pid);
  return f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
}

}  // namespace velmo::testing
