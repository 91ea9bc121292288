#include "app/SignalTask.h"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Logger.h"

namespace velmo {

class SignalTask::State {
 public:
  explicit State(bool catchHangup) : signals(ctx, SIGINT, SIGTERM, SIGUSR2) {
    if (catchHangup) signals.add(SIGHUP);
  }

  void wait(const std::shared_ptr<State>& self) {
    signals.async_wait([self](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      if (sig == SIGHUP) {
        std::function<void()> reload;
        {
          std::lock_guard lock(self->mu);
          reload = self->reload;
        }
        if (!self->started) {
          if (reload)
            reload();
          else
            logger::Line("启动尚未完成,忽略重新加载信号");
        }
      } else if (sig == SIGUSR2) {
        std::function<void()> up;
        {
          std::lock_guard lock(self->mu);
          up = self->upgrade;
        }
        // Once shutting down there is nothing to upgrade.
        if (!self->started) {
          if (up)
            up();
          else
            logger::Line("启动尚未完成,忽略升级信号");
        }
      } else if (!self->started) {
        self->started = true;
        self->runSequence(true);
      }
      self->wait(self);
    });
  }

  // stopBackends: the shutdown of SIGINT and SIGTERM; without, the drain
  // after a handover.
  // tunnelLimit: how long connections taken over may go on past the 5 s.
  void runSequence(bool stopBackends, std::chrono::nanoseconds tunnelLimit = std::chrono::seconds(5)) {
    std::function<void()> closeUp;
    {
      std::lock_guard lock(mu);
      signalled = true;
      closeUp = closeUpgrade;
    }
    if (stopBackends) logger::Line("收到退出信号,回收用户进程…");
    if (closeUp) closeUp();
    std::shared_ptr<gateway::Gateway> g;
    net::Server* srv = nullptr;
    net::Server* metricsSrv = nullptr;
    {
      // A signal during start-up waits here until the gateway and the server exist.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return server != nullptr; });
      g = gw;
      srv = server;
      metricsSrv = metrics;
    }
    if (stopBackends) g->Shutdown();
    if (stopBackends) {
      srv->Shutdown(std::chrono::seconds(5));
      // After the main one: the page stays readable while requests drain.
      if (metricsSrv) metricsSrv->Shutdown(std::chrono::seconds(5));
    } else {
      // The successor serves the page: this one goes with the requests' 5 s,
      // not with the tunnels that may stay far longer.
      std::thread metricsDrain([metricsSrv] {
        if (metricsSrv) metricsSrv->Shutdown(std::chrono::seconds(5));
      });
      srv->Shutdown(std::chrono::seconds(5), tunnelLimit);
      metricsDrain.join();
    }
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }

  net::asio::io_context ctx;
  net::asio::signal_set signals;
  bool started = false;  // on the task's thread only

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<gateway::Gateway> gw;
  net::Server* server = nullptr;
  net::Server* metrics = nullptr;
  std::function<void()> upgrade;
  std::function<void()> closeUpgrade;
  std::function<void()> reload;
  bool signalled = false;
  bool done = false;
};

SignalTask::SignalTask(bool catchHangup) : s_(std::make_shared<State>(catchHangup)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  if (catchHangup) sigaddset(&set, SIGHUP);
  // The handlers are installed: a signal that was pending while blocked is taken now.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  s_->wait(s_);
  // Detached: the process ends with _Exit while this thread may still wait.
  std::thread([s = s_] { s->ctx.run(); }).detach();
}

SignalTask::~SignalTask() = default;

bool SignalTask::Arm(std::shared_ptr<gateway::Gateway> gw, net::Server& server, net::Server* metrics,
                     std::function<void()> upgrade, std::function<void()> closeUpgrade) {
  bool signalled;
  {
    std::lock_guard lock(s_->mu);
    s_->gw = std::move(gw);
    s_->metrics = metrics;
    s_->server = &server;
    s_->upgrade = std::move(upgrade);
    s_->closeUpgrade = std::move(closeUpgrade);
    signalled = s_->signalled;
  }
  s_->cv.notify_all();
  return signalled;
}

void SignalTask::OnHangup(std::function<void()> reload) {
  std::lock_guard lock(s_->mu);
  s_->reload = std::move(reload);
}

void SignalTask::HandedOver(std::chrono::nanoseconds tunnelLimit) {
  // On the task's own thread, in turn with the signals: a SIGTERM that came
  // first has started the full sequence, and this then does nothing.
  net::asio::post(s_->ctx, [s = s_, tunnelLimit] {
    if (s->started) return;
    s->started = true;
    s->runSequence(false, tunnelLimit);
  });
}

void SignalTask::WaitDone() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

}  // namespace velmo
