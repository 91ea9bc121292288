/*
 * Builds the sandbox settings for backends from environment variables, and from those the sandbox
 * itself. The settings function touches only the environment and the file system, so it can run
 * alone. The other adds the kernel probe and passes settings and probe result together to
 * Sandbox::Make.
 */
#include "app/SandboxFromEnv.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "base/Env.h"
#include "app/ManagedModes.h"
#include "base/Logger.h"
#include "net/url/HostPort.h"

namespace velmo {
namespace {

// The port of a host:port setting; 0 when it has none.
int portOf(const std::string& addr) {
  // Text that does not parse also gives 0, which the caller takes as nothing to deny.
  Result<net::HostPort> hp = net::ParseHostPort(addr);
  return hp && hp->port ? *hp->port : 0;
}

// Empty pieces are dropped: "/a::/b:" gives "/a" and "/b", and an empty string gives an empty
// list.
std::vector<std::string> colonList(const std::string& v) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= v.size()) {
    auto end = v.find(':', start);
    if (end == std::string::npos) end = v.size();
    if (end > start) out.push_back(v.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "、") + p;
  return out;
}

}  // namespace

std::string boxProgramPath() {
  if (std::string set = env("VELMO_BOX_BIN", ""); !set.empty()) return set;
  char self[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    for (const std::string& at : {dir + "/velmo-box", dir + "/../libexec/velmo-serve/velmo-box"}) {
      if (::access(at.c_str(), X_OK) == 0) return at;
    }
  }
  return "/usr/libexec/velmo-serve/velmo-box";
}

zbserver::sandbox::SandboxSettings sandboxSettingsFromEnv(const std::string& dataRoot, int portMin, int portMax) {
  zbserver::sandbox::SandboxSettings s;
  // A value that does not parse leaves the sandbox on, so a misspelt "off" does not disable it.
  s.mode = zbserver::sandbox::ParseSandboxMode(env("VELMO_SANDBOX", "on")).value_or(zbserver::sandbox::SandboxMode::On);
  s.boxPath = boxProgramPath();
  char real[PATH_MAX];
  // realpath fails for a directory that does not exist yet. A relative path is then made absolute
  // against the working directory; anything else stays as given.
  if (::realpath(dataRoot.c_str(), real) != nullptr) {
    s.dataRoot = real;
  } else if (!dataRoot.empty() && dataRoot[0] != '/' && ::getcwd(real, sizeof real) != nullptr) {
    s.dataRoot = std::string(real) + "/" + dataRoot;  // made later, by the first start
  } else {
    s.dataRoot = dataRoot;
  }
  s.read = colonList(env("VELMO_SANDBOX_READ", ""));
  s.write = colonList(env("VELMO_SANDBOX_WRITE", ""));
  for (const char* secret : {"VELMO_SESSIONS_FILE", "VELMO_TLS_KEY"}) {
    if (std::string path = env(secret, ""); !path.empty()) {
      s.hidden.push_back(path);
      s.hidden.push_back(path + ".tmp");
    }
  }
  // The gateway's own Unix sockets: its listener and the service manager's.
  for (std::string path : {env("ADDR", ""), env("NOTIFY_SOCKET", "")}) {
    if (path.rfind("unix:", 0) == 0) path = path.substr(5);
    if (!path.empty() && path[0] == '/') s.sockets.push_back(path);
  }
  // The gateway's own listeners and every backend's port: no backend reaches them.
  if (portMax < portMin) std::swap(portMin, portMax);
  // Clamped to real port numbers: 0 to 70000 becomes 1 to 65535.
  s.denyConnect.emplace_back(std::max(portMin, 1), std::min(portMax, 65535));
  for (const char* addr : {"ADDR", "VELMO_METRICS_ADDR"}) {
    // The fallback must match the default listening address in ReadStartup, or an unset ADDR would
    // leave the real port open to backends.
    if (int port = portOf(env(addr, addr == std::string("ADDR") ? "127.0.0.1:7700" : "")); port != 0)
      s.denyConnect.emplace_back(port, port);
  }
  s.limits = backendLimitsFromEnv();
  return s;
}

std::shared_ptr<const zbserver::sandbox::Sandbox> sandboxFromEnv(const std::string& dataRoot, int portMin, int portMax) {
  zbserver::sandbox::SandboxSettings s = sandboxSettingsFromEnv(dataRoot, portMin, portMax);
  if (s.mode == zbserver::sandbox::SandboxMode::Off) {
    logger::Printf("后端沙箱: 已关闭(VELMO_SANDBOX=off):各用户的 zb server 以网关自己的身份运行,彼此不隔离");
    return nullptr;
  }
  // The probe reads paths from s and delegation works on k, so both must come before the two are
  // moved into Make.
  zbserver::sandbox::KernelSupport k = zbserver::sandbox::KernelSupport::Probe(s.boxPath, s.dataRoot);
  // A delegated cgroup v2 tree (the packaged unit's Delegate=yes) hands its
  // controllers on to the backends; elsewhere there is nothing to do.
  if (Error err = k.cgroups.PrepareDelegation()) logger::Printf("后端沙箱: cgroup 委派未完成: {}", err.Text());
  auto sb = zbserver::sandbox::Sandbox::Make(std::move(s), std::move(k));
  // A fatal line ends the process, so below here sb holds a sandbox.
  if (!sb) logger::FatalLine("后端沙箱: " + sb.error().Text());
  const auto& missing = (*sb)->Missing();
  logger::Printf("后端沙箱: 已启用 {}{}", joined((*sb)->InForce()),
                 missing.empty() ? std::string() : ";缺少 " + joined(missing));
  return *sb;
}

}  // namespace velmo
