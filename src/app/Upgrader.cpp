#include "app/Upgrader.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/HandoverChannel.h"
#include "app/HandoverState.h"
#include "app/TunnelSender.h"
#include "base/Logger.h"
#include "zbserver/ChildProcess.h"

extern char** environ;

namespace velmo {
namespace {

// How long the new process may take to confirm, once it has the state: it
// only registers the backends and starts their watchdogs.
constexpr Duration kConfirmLimit = std::chrono::seconds(10);

// This process's environment for the successor, without what described this
// process's own descriptors, and with the successor's.
std::vector<std::string> successorEnv(bool metrics, bool socketFile) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (name == "VELMO_HANDOVER_FD" || name == "VELMO_LISTEN_FD" || name == "VELMO_METRICS_LISTEN_FD" ||
        name == "VELMO_LISTEN_SOCKET_FILE" || name == "LISTEN_FDS" || name == "LISTEN_PID" || name == "LISTEN_FDNAMES")
      continue;
    env.emplace_back(kv);
  }
  env.emplace_back("VELMO_LISTEN_FD=3");
  env.emplace_back("VELMO_HANDOVER_FD=4");
  if (metrics) env.emplace_back("VELMO_METRICS_LISTEN_FD=5");
  // A Unix listener's socket file goes with it (not one systemd made).
  if (socketFile) env.emplace_back("VELMO_LISTEN_SOCKET_FILE=1");
  return env;
}

std::string exitText(int status) {
  if (status < 0) return "已退出";
  if (WIFEXITED(status)) return "已退出(状态 " + std::to_string(WEXITSTATUS(status)) + ")";
  if (WIFSIGNALED(status)) return "被信号 " + std::to_string(WTERMSIG(status)) + " 终止";
  return "已退出";
}

}  // namespace

Upgrader::Upgrader(std::string exe, Duration readyLimit) : exe_(std::move(exe)), readyLimit_(readyLimit) {}

Upgrader::~Upgrader() {
  if (thread_.joinable()) thread_.join();
}

void Upgrader::FlushTunnels(Duration limit) {
  TunnelSender* t;
  {
    std::lock_guard lock(mu_);
    t = tunnels_.get();
  }
  if (t) t->Flush(limit);
}

void Upgrader::Arm(std::shared_ptr<zbserver::Manager> manager, std::shared_ptr<identity::SessionStore> sessions,
                   net::Server* server, net::Server* metrics, std::function<void()> handedOver) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
  sessions_ = std::move(sessions);
  server_ = server;
  metrics_ = metrics;
  handedOver_ = std::move(handedOver);
  armed_ = true;
}

void Upgrader::Trigger() {
  std::lock_guard lock(mu_);
  if (closed_ || done_) return;
  if (!armed_) {
    logger::Line("启动尚未完成,忽略升级信号");
    return;
  }
  if (busy_) {
    logger::Line("升级进行中,忽略本次升级信号");
    return;
  }
  busy_ = true;
  if (thread_.joinable()) thread_.join();  // the last one has ended: busy_ was clear
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    busy_ = false;
    logger::Printf("升级失败,继续服务: {}", e.what());
  }
}

void Upgrader::Close() {
  std::thread running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Wakes a wait for the new process; the upgrade then gives up.
    if (channelFd_ >= 0) ::shutdown(channelFd_, SHUT_RDWR);
    running = std::move(thread_);
  }
  // Settled before the shutdown goes on: the backends are either handed over
  // or guarded here again, never in between.
  if (running.joinable()) running.join();
}

void Upgrader::run() {
  int handedOver = 0;
  pid_t successor = 0;
  Error err = runOnce(handedOver, successor);
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    if (!err) {
      done_ = true;
      done = handedOver_;
    }
  }
  if (err) {
    logger::Printf("升级失败,继续服务: {}", err.Text());
    return;
  }
  logger::Printf("升级完成:已移交 {} 个用户进程给新进程(pid {})", handedOver, successor);
  // The tunnels open now go over before the drain, which waits only for the
  // server's own connections.
  {
    TunnelSender* t;
    {
      std::lock_guard lock(mu_);
      t = tunnels_.get();
    }
    if (t) t->FlushFirstSweep(std::chrono::seconds(5));
  }
  if (done) done();
}

Error Upgrader::runOnce(int& handedOver, pid_t& successor) {
  std::shared_ptr<zbserver::Manager> manager;
  std::shared_ptr<identity::SessionStore> sessions;
  UniqueFd listener;
  UniqueFd metricsListener;
  bool withMetrics = false;
  bool socketFile = false;
  {
    std::lock_guard lock(mu_);
    manager = manager_;
    sessions = sessions_;
    listener = server_->DupListener();
    socketFile = server_->OwnsSocketFile();
    withMetrics = metrics_ != nullptr;
    if (withMetrics) metricsListener = metrics_->DupListener();
  }
  if (!listener || (withMetrics && !metricsListener)) return Error::New("没有可移交的监听端口");
  logger::Printf("收到升级信号,启动新进程 {}", exe_);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return Error::New(std::string("socketpair: ") + std::strerror(errno));
  UniqueFd mine(pair[0]);
  UniqueFd theirs(pair[1]);

  zbserver::SpawnOptions opts;
  opts.program = exe_;
  opts.env = successorEnv(withMetrics, socketFile);
  opts.stdoutFd = 1;  // the same log as this process
  opts.stderrFd = 2;
  opts.passFds = {listener.get(), theirs.get()};
  if (withMetrics) opts.passFds.push_back(metricsListener.get());
  Result<zbserver::ChildProcess> spawned = zbserver::ChildProcess::Spawn(opts);
  if (!spawned) return spawned.error();
  zbserver::ChildProcess child = std::move(*spawned);
  theirs.reset();
  listener.reset();
  metricsListener.reset();
  successor = child.Pid();
  {
    std::lock_guard lock(mu_);
    if (closed_) ::shutdown(mine.get(), SHUT_RDWR);
    channelFd_ = mine.get();
  }
  HandoverChannel channel(std::move(mine));

  // Whatever fails from here: the new process goes, and what it had taken is ours again.
  auto fail = [&](const std::string& why, bool takeBack) -> Error {
    {
      std::lock_guard lock(mu_);
      channelFd_ = -1;
    }
    channel.Close();
    child.Signal(SIGKILL, false);
    int status = child.Wait();
    if (takeBack && manager) manager->TakeBack();
    return Error::New("新进程(pid " + std::to_string(successor) + ")" + why + ";" + exitText(status));
  };

  Result<std::string> ready = channel.Receive(readyLimit_);
  if (!ready) {
    if (child.Terminated()) return fail("未就绪: " + ready.error().Text(), false);
    return fail("未在 " + FormatDuration(readyLimit_) + " 内就绪: " + ready.error().Text(), false);
  }
  if (*ready != "ready") return fail("答复异常", false);
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("升级被关停中止", false);
  }

  HandoverState st;
  if (manager) st.backends = manager->HandOver();
  if (sessions) st.sessions = sessions->Snapshot();
  handedOver = static_cast<int>(st.backends.size());
  if (Error e = channel.Send(EncodeHandover(st))) return fail("无法接收移交: " + e.Text(), true);
  Result<std::string> armed = channel.Receive(kConfirmLimit);
  if (!armed || *armed != "armed") return fail("未确认接管: " + (armed ? *armed : armed.error().Text()), true);
  {
    std::lock_guard lock(mu_);
    channelFd_ = -1;
    // The successor serves the socket file now: this process's drain leaves it.
    server_->ReleaseSocketFile();
    // The channel stays open: the tunnels go over it now, and the TLS ones
    // that stay here are followed through it.
    tunnels_ = std::make_unique<TunnelSender>(std::move(channel), manager);
  }
  // The successor is ours no more: whoever outlives it reaps it.
  child.ReapInBackground();
  return {};
}

}  // namespace velmo
