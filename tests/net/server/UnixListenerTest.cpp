// The server on a Unix socket: its file made with the mode and group asked
// for, a stale one replaced, anything else left alone, the file removed at
// shutdown unless handed on, and the socket taken over by a second server.
#include "net/server/Server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "net/server/UnixListen.h"
#include "support/RawClient.h"
#include "support/TempDir.h"

namespace velmo::net::testing {
namespace {

namespace fs = std::filesystem;

// Serves on a thread of its own until destroyed.
class Served {
 public:
  explicit Served(ServerConfig cfg) {
    server_ = std::make_unique<Server>(cfg, HandlerFunc([](ResponseWriter& w, Request& r) -> Task<void> {
                                         (void)co_await w.Write("remote=" + r.remoteAddr + " host=" + r.host);
                                       }));
    listened_ = server_->Listen();
    if (!listened_) thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Served() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    server_->Shutdown(std::chrono::seconds(5));
    thread_.join();
  }
  Server& server() { return *server_; }
  const Error& listened() const { return listened_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error listened_;
};

std::string get(const std::string& addr) {
  RawClient c(addr);
  if (!c.connected()) return "no connection";
  c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::optional<RawResponse> res = c.ReadResponse();
  return res ? res->body : "no answer";
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

ServerConfig unixConfig(const std::string& path) {
  ServerConfig cfg;
  cfg.addr = "unix:" + path;
  cfg.threads = 1;
  return cfg;
}

TEST(UnixListener, ServesAtItsFileWithTheModeAskedForAndRemovesIt) {
  velmo::testing::TempDir dir;
  const std::string path = dir.file("gw.sock");
  ServerConfig cfg = unixConfig(path);
  cfg.socketMode = 0640;
  const bool root = ::geteuid() == 0;
  if (root) cfg.socketGroup = 65534;
  // The umask narrows nothing that the setting asks for, and widens nothing on the way.
  const mode_t umask = ::umask(0077);
  Served s(cfg);
  ::umask(umask);
  ASSERT_FALSE(s.listened()) << s.listened().Text();
  EXPECT_EQ(s.server().LocalAddr(), "unix:" + path);
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 07777, 0640u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // A Unix peer has no address: no X-Forwarded-For can be made of it.
  EXPECT_EQ(get("unix:" + path), "remote=unix host=localhost");
  EXPECT_TRUE(s.server().OwnsSocketFile());
  s.Stop();
  EXPECT_FALSE(fs::exists(path)) << "the socket file outlived its server";
}

TEST(UnixListener, ReplacesOnlyAStaleSocketFile) {
  velmo::testing::TempDir dir;
  // A socket file nobody listens on any more, as a killed gateway leaves it.
  const std::string stale = dir.file("stale.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  Served replaced(unixConfig(stale));
  ASSERT_FALSE(replaced.listened()) << replaced.listened().Text();
  EXPECT_EQ(get("unix:" + stale), "remote=unix host=localhost");

  // A live server's file is not taken from it.
  Served second(unixConfig(stale));
  EXPECT_EQ(second.listened().Text(), "listen unix " + stale + ": bind: address already in use");
  EXPECT_EQ(get("unix:" + stale), "remote=unix host=localhost");

  // Anything that is not a socket stays as it is.
  const std::string file = dir.file("notes.txt");
  std::ofstream(file) << "keep me";
  Served onFile(unixConfig(file));
  EXPECT_EQ(onFile.listened().Text(), "listen unix " + file + ": exists and is not a socket");
  EXPECT_EQ(modeOf(file) & S_IFMT, static_cast<mode_t>(S_IFREG));

  Served noDir(unixConfig(dir.file("missing/gw.sock")));
  EXPECT_EQ(noDir.listened().Text().rfind("listen unix " + dir.file("missing/gw.sock") + ": bind: ", 0), 0u)
      << noDir.listened().Text();
  Served tooLong(unixConfig("/tmp/" + std::string(120, 'x')));
  EXPECT_NE(tooLong.listened().Text().find(": invalid path"), std::string::npos);
}

// A live upgrade: the new server serves the old one's socket, the old one's
// drain leaves the file to it, and it removes the file at its own end; a
// socket systemd made (not owned) is never removed.
TEST(UnixListener, ASuccessorTakesTheSocketAndItsFileOver) {
  velmo::testing::TempDir dir;
  const std::string path = dir.file("gw.sock");
  auto old = std::make_unique<Served>(unixConfig(path));
  ASSERT_FALSE(old->listened()) << old->listened().Text();
  UniqueFd dup = old->server().DupListener();
  ASSERT_TRUE(dup);

  ServerConfig cfg = unixConfig(path);
  cfg.listenFd = dup.release();
  cfg.ownsSocketFile = old->server().OwnsSocketFile();
  Served next(cfg);
  ASSERT_FALSE(next.listened()) << next.listened().Text();
  EXPECT_EQ(next.server().LocalAddr(), "unix:" + path);
  old->server().ReleaseSocketFile();
  old.reset();
  EXPECT_TRUE(fs::exists(path)) << "the old server's drain removed the successor's socket file";
  EXPECT_EQ(get("unix:" + path), "remote=unix host=localhost");
  next.Stop();
  EXPECT_FALSE(fs::exists(path));

  // Not owned: the file stays.
  Result<int> fd = ListenUnix(path, 0600, static_cast<gid_t>(-1));
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  ServerConfig given = unixConfig(path);
  given.listenFd = *fd;
  Served activated(given);
  ASSERT_FALSE(activated.listened()) << activated.listened().Text();
  EXPECT_FALSE(activated.server().OwnsSocketFile());
  EXPECT_EQ(get("unix:" + path), "remote=unix host=localhost");
  activated.Stop();
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace velmo::net::testing
