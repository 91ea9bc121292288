/*
 * Reads a process's start time from /proc and stores it with the pid, writing a temporary file
 * first and renaming it, so that a reader finds either the old record or the complete new one.
 */
#include "support/SpawnRecord.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmo::testing {

bool WriteSpawnRecord(const std::string& dataDir, int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string stat = ss.str();
  // The command name may itself hold spaces and ')', so the last ')' ends it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // After the command: field 3 (the state) onwards.
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // fields[0] is field 3, so field 22 has index 19 and 20 entries are needed.
  if (fields.size() < 20) return false;

  namespace fs = std::filesystem;
  const fs::path record = fs::path(dataDir).parent_path() / "zb.pid";
  const fs::path tmp = record.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << pid << " " << fields[19] << "\n";  // field 22
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, record, ec);
  return !ec;
}

}  // namespace velmo::testing
