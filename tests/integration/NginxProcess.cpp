/*
 * Runs a private nginx for a test. The constructor picks the port and writes the whole
 * configuration, so both are fixed before Start forks, execs the binary and polls the port until
 * it answers. pid_ carries the child from Start to Stop and is -1 when there is none to end; the
 * destructor goes through Stop too. BasicAuth stands apart and only builds a header value.
 */
#include "NginxProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "GatewayProcess.h"
#include "support/StopChild.h"

namespace velmo::testing {

namespace fs = std::filesystem;

std::string NginxProcess::Binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

NginxProcess::NginxProcess(fs::path dir, const std::string& httpText, const std::string& serverText)
    : dir_(std::move(dir)), port_(FreePort()) {
  const std::string d = dir_.string();
  std::ofstream conf(dir_ / "nginx.conf");
  // One process in the foreground (so it is our child and ends with us); every
  // path it writes lies in the directory, so no privilege is needed. `user` only
  // matters when the test runs as root: the temporary directory is root's alone.
  conf << "daemon off;\nmaster_process off;\nuser root;\n"
       << "error_log " << d << "/error.log;\npid " << d << "/nginx.pid;\n"
       << "events {}\nhttp {\n  access_log off;\n";
  for (const char* tmp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << tmp << "_temp_path " << d << "/" << tmp << ";\n";
  conf << httpText << "  server {\n    listen 127.0.0.1:" << port_ << ";\n" << serverText << "  }\n}\n";
}

NginxProcess::~NginxProcess() { Stop(); }

bool NginxProcess::Start() {
  const std::string bin = Binary();
  if (bin.empty()) return false;
  const std::string prefix = dir_.string() + "/", conf = (dir_ / "nginx.conf").string(),
                    errorLog = (dir_ / "error.log").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // -e: the log of the start itself, before the configuration is read.
    ::execl(bin.c_str(), "nginx", "-p", prefix.c_str(), "-e", errorLog.c_str(), "-c", conf.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // waitpid has already reaped the child, so its pid may be reused and must not be signalled
      // by a later Stop.
      pid_ = -1;
      return false;
    }
    // Any status but 0 counts as ready, so a 404 or 502 for / will do.
    if (Get(port_, "/").status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child still runs here; pid_ keeps it for Stop.
  return false;
}

void NginxProcess::Stop() {
  StopChild(pid_, SIGQUIT);
  pid_ = -1;
}

std::string NginxProcess::ErrorLog() const {
  std::ifstream in(dir_ / "error.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  // bits is the number of unread bits less 6, so a digit is due from 0 up: 'a' (97) makes it 2,
  // emits 97 >> 2 = 24, 'Y', and leaves -4.
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(k[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // One or two bytes left over leave 2 or 4 bits, filled up with zeros to 6: ":" alone gives 14
  // and 32, "Og", padded below to "Og==".
  if (bits > -6) out.push_back(k[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return "Basic " + out;
}

}  // namespace velmo::testing
