#include "TestSupport.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zbserver/ProcUnix.h"

namespace velmo::zbserver::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-proc-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ChildProcess startShell(const std::string& script, const std::filesystem::path& dir) {
  SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "cd '" + dir.string() + "' || exit 1\n" + script};
  opts.stderrFd = 2;
  opts.attr = childProcAttr();
  auto child = ChildProcess::Spawn(opts);
  if (!child) throw std::runtime_error(child.error().Text());
  return std::move(*child);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool groupExists(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace velmo::zbserver::testing
