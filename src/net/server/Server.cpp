#include "net/server/Server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/Logger.h"
#include "net/runtime/AllocatorTrim.h"
#include "net/runtime/BlockCache.h"
#include "net/runtime/SocketReadiness.h"
#include "net/server/AcceptShedding.h"
#include "net/server/ConnContext.h"
#include "net/server/ServerConn.h"
#include "net/server/ServerConnSet.h"
#include "net/server/TlsServerContext.h"
#include "net/server/UnixListen.h"
#include "net/url/HostPort.h"

namespace velmo::net {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kFloodReleaseDelay = std::chrono::seconds(1);
// Connections one context accepts before it lets its others run: the
// contexts that sit idle meanwhile take the rest of a burst.
constexpr int kAcceptBatch = 16;

// The listening address: "host:port", "[ipv6]:port", or ":port" for every
// interface; read by the one host:port parser.
Result<HostPort> listenAddress(std::string_view addr) {
  const bool everyInterface = addr.starts_with(':');
  std::string withHost;
  if (everyInterface) withHost.append("0.0.0.0").append(addr);
  Result<HostPort> hp = ParseHostPort(everyInterface ? std::string_view(withHost) : addr);
  if (!hp) return hp.error();
  if (!hp->port) return Error::New("missing port in address");
  if (everyInterface) hp->host.clear();
  return hp;
}

// Counts the CPUs in the process's affinity mask, which can be fewer than the machine has. If the
// mask can't be read, the hardware count stands in, and as that may be 0 the clamp also guarantees
// one thread: 64 CPUs give 16, an unknown count gives 1.
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 16);
}

}  // namespace

class Server::State {
 public:
  State(ServerConfig c, HandlerPtr h) : cfg(std::move(c)), handler(std::move(h)), tls(cfg.tls) {
    int n = cfg.threads > 0 ? cfg.threads : usableCpus();
    for (int i = 0; i < n; ++i) {
      ctxs.push_back(std::make_unique<asio::io_context>(1));
      connCtxs.push_back(std::make_unique<ConnContext>(*ctxs.back(), cfg, handler, conns));
    }
    conns.OnFloodOver([this] { releaseFloodMemory(); });
  }

  // After a flood of large headers: each I/O thread frees the blocks its cache
  // filled up with, and the allocator hands its free memory back to the system.
  // A little later, so that the buffers of the flood's last connections, some
  // still lingering over their answer, are freed by then.
  void releaseFloodMemory() {
    for (auto& c : ctxs) {
      auto t = std::make_shared<asio::steady_timer>(*c, kFloodReleaseDelay);
      t->async_wait([t](const beast::error_code& ec) {
        if (ec) return;
        BlockCache::ReleaseCached();
        AllocatorTrim::ReleaseFree();
      });
    }
  }

  Error listen();
  Error listenUnix(const std::string& path);
  Error adoptListener(int fd);
  // The acceptor takes over a Unix listening socket. Asio's TCP types serve
  // as holders of its descriptor, here and for the connections accepted on
  // it: the server only waits, accepts, reads and writes on them, which is
  // the same for both families; the TCP-only steps (no-delay, the peer's
  // address) are left out for them.
  Error adoptUnix(int fd, const std::string& path);
  Error openAcceptor(const tcp::endpoint& ep, bool dualStack);
  Error listenError(std::string_view op, const beast::error_code& ec) const {
    return Error::New(fmt::format("listen tcp {}: {}: {}", cfg.addr, op, SystemErrorText(ec)));
  }
  // Every context accepts for itself, on a copy of the listening socket of its
  // own: what it accepts it serves, and a context busy with its connections
  // leaves the new ones to the others. Made as serving begins.
  void copyListener();
  // Closes the acceptors, each on its own context unless none runs.
  void closeAcceptors(bool running);
  Task<void> acceptLoop(tcp::acceptor& acc, std::size_t ctx);
  void startConn(int fd, std::size_t ctx, ServerConn::Accepted accepted);
  // Drops the connections left at deadline, those taken over at takenOverDeadline.
  void drain(std::vector<std::shared_ptr<ServerConn>> open, Clock::time_point deadline,
             Clock::time_point takenOverDeadline);
  void stopContexts();
  [[nodiscard]] bool onIoThread() const {
    for (const auto& c : ctxs)
      if (c->get_executor().running_in_this_thread()) return true;
    return false;
  }

  // Declared before the contexts: connections destroyed with a context still
  // find the set, the settings and the handler.
  const ServerConfig cfg;
  const HandlerPtr handler;
  // The certificate new connections get; swapped by SetTls.
  std::atomic<std::shared_ptr<const TlsServerContext>> tls;
  ServerConnSet conns{ServerConnSet::Limits{cfg.maxConns, cfg.maxConnsPerAddr, cfg.headerMemoryMax}};
  // One per context (same index); declared before them for the same reason.
  std::vector<std::unique_ptr<ConnContext>> connCtxs;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::optional<tcp::acceptor> acceptor;  // on ctxs[0]; destroyed before it
  // The other contexts' acceptors, each over a descriptor of its own for the same socket.
  struct Copy {
    std::size_t ctx;
    std::unique_ptr<tcp::acceptor> acc;
  };
  std::vector<Copy> copies;
  tcp acceptorProtocol = tcp::v4();
  std::string localAddr;
  bool unixListener = false;
  std::string socketFile;  // the Unix listener's file to remove at Shutdown; empty: none
  std::atomic<std::size_t> nextExecutor{0};

  // Guards the flags below, acceptFailure, and localAddr once Listen can race with its readers.
  mutable std::mutex mu;
  // Signalled when serving turns false and when drained turns true.
  std::condition_variable cv;
  bool listening = false;
  // Set just before the accept loop is spawned, cleared once the I/O threads are joined.
  bool serving = false;
  bool shutdownStarted = false;
  bool drained = false;
  // Set when accepting fails for good; Serve then returns it in place of ErrServerClosed.
  Error acceptFailure;
  std::thread drainThread;
};

Error Server::State::listen() {
  if (cfg.listenFd >= 0) return adoptListener(cfg.listenFd);
  if (std::string_view(cfg.addr).starts_with("unix:")) return listenUnix(cfg.addr.substr(5));
  auto hp = listenAddress(cfg.addr);
  if (!hp) return Error::New(fmt::format("listen tcp {}: {}", cfg.addr, hp.error().Text()));

  beast::error_code ec;
  tcp::resolver resolver(*ctxs[0]);
  const std::string port = std::to_string(*hp->port);
  if (hp->host.empty()) {
    // All interfaces: one dual-stack socket, or IPv4 alone where IPv6 is missing.
    auto r = resolver.resolve(tcp::v4(), "", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || r.empty()) return listenError("lookup port " + port, ec);
    unsigned short port = r.begin()->endpoint().port();
    if (!openAcceptor(tcp::endpoint(tcp::v6(), port), true)) return Error();
    acceptor.reset();
    return openAcceptor(tcp::endpoint(tcp::v4(), port), false);
  }
  auto r = resolver.resolve(hp->host, port, ec);
  if (ec || r.empty()) return listenError("lookup " + hp->host, ec);
  tcp::endpoint ep = r.begin()->endpoint();
  for (const auto& e : r)
    if (e.endpoint().address().is_v4()) {
      ep = e.endpoint();  // like most tools, prefer IPv4 for a name with both
      break;
    }
  return openAcceptor(ep, false);
}

Error Server::State::listenUnix(const std::string& path) {
  Result<int> fd = ListenUnix(path, cfg.socketMode, cfg.socketGroup);
  if (!fd) return Error::New(fmt::format("listen unix {}: {}", path, fd.error().Text()));
  if (Error e = adoptUnix(*fd, path)) {
    ::unlink(path.c_str());
    return e;
  }
  socketFile = path;
  return Error();
}

Error Server::State::adoptUnix(int fd, const std::string& path) {
  beast::error_code ec;
  acceptor.emplace(*ctxs[0]);
  if (acceptor->assign(tcp::v4(), fd, ec); ec) {
    acceptor.reset();
    ::close(fd);
    return Error::New(fmt::format("listen unix {}: {}", path, SystemErrorText(ec)));
  }
  if (acceptor->non_blocking(true, ec); ec) return Error::New(fmt::format("listen unix {}: {}", path, SystemErrorText(ec)));
  unixListener = true;
  localAddr = "unix:" + path;
  return Error();
}

Error Server::State::adoptListener(int fd) {
  const auto sysError = [](int err) { return beast::error_code(err, boost::system::system_category()); };
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return listenError("inherited socket", sysError(errno));
  if (ss.ss_family == AF_UNIX) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const std::string path = UnixSocketPath(fd);
    if (Error e = adoptUnix(fd, path)) return e;
    if (cfg.ownsSocketFile) socketFile = path;
    return Error();
  }
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)
    return listenError("inherited socket", sysError(EAFNOSUPPORT));
  // Backends must not inherit it, as with a socket of our own.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const tcp protocol = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  beast::error_code ec;
  acceptor.emplace(*ctxs[0]);
  if (acceptor->assign(protocol, fd, ec); ec) return listenError("inherited socket", ec);
  if (acceptor->non_blocking(true, ec); ec) return listenError("inherited socket", ec);
  tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) return listenError("inherited socket", ec);
  acceptorProtocol = protocol;
  localAddr = ServerConn::FormatAddr(local);
  if (local.address().is_v6() && local.address().is_unspecified()) localAddr = fmt::format("[::]:{}", local.port());
  return Error();
}

Error Server::State::openAcceptor(const tcp::endpoint& ep, bool dualStack) {
  // Created close-on-exec in one step: backends are spawned from other threads
  // at any moment and must not inherit the listening socket.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return listenError("socket", beast::error_code(errno, boost::system::system_category()));
  beast::error_code ec;
  acceptor.emplace(*ctxs[0]);
  acceptor->assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return listenError("socket", ec);
  }
  // Both options act at bind time, so they have to be set before it. Reusing the address lets a
  // restarted server bind while old connections linger in TIME_WAIT.
  if (dualStack) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor->bind(ep, ec); ec) return listenError("bind", ec);
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return listenError("listen", ec);
  if (acceptor->non_blocking(true, ec); ec) return listenError("listen", ec);
  // Read back from the socket because port 0 makes the kernel pick one, and LocalAddr must report
  // the real port.
  tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) return listenError("listen", ec);
  acceptorProtocol = ep.protocol();
  localAddr = ServerConn::FormatAddr(local);
  if (dualStack && local.address().is_v6()) localAddr = fmt::format("[::]:{}", local.port());
  return Error();
}

void Server::State::copyListener() {
  // Set on the listener, TCP_NODELAY comes with each connection it accepts
  // (on Linux), which then needs no system call of its own for it.
  if (!unixListener) {
    beast::error_code ec;
    acceptor->set_option(asio::ip::tcp::no_delay(true), ec);
  }
  for (std::size_t i = 1; i < ctxs.size(); ++i) {
    // A context without a copy (no descriptor to spare) only serves what
    // arrives from elsewhere; the others accept.
    int fd = ::fcntl(acceptor->native_handle(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
      logger::Printf("http: I/O thread {} does not accept: {}", i, std::system_category().message(errno));
      continue;
    }
    auto acc = std::make_unique<tcp::acceptor>(*ctxs[i]);
    beast::error_code ec;
    acc->assign(acceptorProtocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    acc->non_blocking(true, ec);
    copies.push_back({i, std::move(acc)});
  }
}

void Server::State::closeAcceptors(bool running) {
  auto close = [](tcp::acceptor& acc) {
    beast::error_code ec;
    acc.close(ec);
  };
  if (!running) {
    if (acceptor) close(*acceptor);
    for (auto& c : copies) close(*c.acc);
    return;
  }
  asio::post(*ctxs[0], [this, close] {
    if (acceptor) close(*acceptor);
  });
  for (auto& c : copies) asio::post(*ctxs[c.ctx], [acc = c.acc.get(), close] { close(*acc); });
}

Task<void> Server::State::acceptLoop(tcp::acceptor& acc, std::size_t ctx) {
  asio::steady_timer backoff(acc.get_executor());
  auto delay = std::chrono::milliseconds(5);
  AcceptShedding shedding;
  bool noDelayKnown = false, noDelayInherited = false;
  for (;;) {
    auto [ec] = co_await acc.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (conns.closing() || ec == asio::error::operation_aborted || !acc.is_open()) co_return;
    bool pause = static_cast<bool>(ec);
    if (ec) logger::Printf("http: accept error: {}; retrying in {}ms", SystemErrorText(ec), delay.count());
    // Take every waiting connection, a batch at a time with this context's
    // other work in between; accept4 marks each close-on-exec atomically.
    // Another context may have taken them first: then there is none.
    int batch = 0;
    while (!pause) {
      if (batch == kAcceptBatch) {
        batch = 0;
        co_await asio::post(acc.get_executor(), asio::use_awaitable);
        if (conns.closing() || !acc.is_open()) co_return;
      }
      const auto ticket = AcceptShedding::Ticket();
      // The peer's address comes with the accept: no getpeername per connection.
      tcp::endpoint peer;
      socklen_t peerLen = static_cast<socklen_t>(peer.capacity());
      int fd = ::accept4(acc.native_handle(), peer.data(), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ++batch;
        delay = std::chrono::milliseconds(5);
        ServerConn::Accepted accepted{.fresh = true};
        if (!unixListener && peerLen <= peer.capacity() &&
            (peer.data()->sa_family == AF_INET || peer.data()->sa_family == AF_INET6)) {
          peer.resize(peerLen);
          accepted.peer = &peer;
          // Whether the listener's TCP_NODELAY comes with what it accepts:
          // asked once, on the first connection.
          if (!noDelayKnown) {
            int on = 0;
            socklen_t len = sizeof on;
            noDelayInherited = ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
            noDelayKnown = true;
          }
          accepted.noDelay = noDelayInherited;
        }
        if (shedding.Admit(fd, ticket)) startConn(fd, ctx, accepted);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      if (err == EMFILE || err == ENFILE) {
        const auto shed =
            shedding.ShedOne(acc.native_handle(), err == EMFILE ? "out of open files" : "the system is out of open files");
        if (shed == AcceptShedding::Shed::one) {
          delay = std::chrono::milliseconds(5);
          continue;
        }
        if (shed == AcceptShedding::Shed::noneWaiting) break;
      }
      beast::error_code aec(err, boost::system::system_category());
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait a little and try again.
        logger::Printf("http: accept error: {}; retrying in {}ms", SystemErrorText(aec), delay.count());
        pause = true;
        break;
      }
      {
        std::lock_guard lock(mu);
        acceptFailure = Error::New("accept tcp " + localAddr + ": " + SystemErrorText(aec));
      }
      stopContexts();
      co_return;
    }
    if (pause) {
      backoff.expires_after(delay);
      (void)co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
    }
  }
}

// On context i, which accepted fd: the connection starts there and stays.
void Server::State::startConn(int fd, std::size_t i, ServerConn::Accepted accepted) {
  asio::io_context& ctx = *ctxs[i];
  tcp::socket socket(ctx);
  beast::error_code ec;
  socket.assign(acceptorProtocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  SSL* ssl = nullptr;
  if (cfg.tls) {
    ssl = tls.load(std::memory_order_acquire)->NewSsl();
    if (ssl == nullptr) return;  // out of memory: the socket closes with this scope
  }
  auto conn = std::make_shared<ServerConn>(std::move(socket), *connCtxs[i], ssl, unixListener, accepted);
  if (!conns.Add(conn)) return;  // closing: dropping it closes the socket
  ServerConn::Start(conn);
}

// A stopped context returns from run() even while Serve's work guards are held.
void Server::State::stopContexts() {
  // Queued behind the closes posted before, so those still run.
  for (auto& c : ctxs) asio::post(*c, [ctx = c.get()] { ctx->stop(); });
}

void Server::State::drain(std::vector<std::shared_ptr<ServerConn>> open, Clock::time_point deadline,
                          Clock::time_point takenOverDeadline) {
  {
    std::lock_guard lock(mu);
    // Nothing runs on the contexts yet: the acceptors are ours to close here.
    // Serving begins (and the copies are made) under this lock.
    closeAcceptors(serving);
  }
  for (auto& c : open) asio::post(c->executor(), [c] { c->CloseIfIdle(); });
  open.clear();
  if (!conns.WaitEmpty(deadline) && takenOverDeadline > deadline) {
    for (auto& c : conns.Snapshot())
      asio::post(c->executor(), [c] {
        if (!c->takenOver()) c->ForceClose();
      });
  }
  if (!conns.WaitEmpty(takenOverDeadline)) {
    for (auto& c : conns.Snapshot()) asio::post(c->executor(), [c] { c->ForceClose(); });
  }
  stopContexts();
  {
    std::lock_guard lock(mu);
    drained = true;
  }
  cv.notify_all();
}

Server::Server(ServerConfig cfg, HandlerPtr handler)
    : s_(std::make_unique<State>(std::move(cfg), std::move(handler))) {}

Server::~Server() {
  bool stop;
  {
    std::lock_guard lock(s_->mu);
    stop = !s_->shutdownStarted && (s_->serving || s_->listening);
  }
  if (stop) Shutdown(std::chrono::nanoseconds::zero());
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->serving; });
  }
  if (s_->drainThread.joinable()) s_->drainThread.join();
  // The acceptor goes first, then the watch and time-limit timers, then each context with
  // whatever it still holds.
  s_->copies.clear();
  s_->acceptor.reset();
  for (auto& c : s_->connCtxs) {
    c->watchList.Stop();
    c->deadlines.Stop();
  }
  for (auto& c : s_->ctxs) c.reset();
}

Error Server::Listen() {
  std::lock_guard lock(s_->mu);
  if (s_->shutdownStarted) return ErrServerClosed;
  if (s_->listening) return Error::New("listen tcp " + s_->cfg.addr + ": already listening");
  if (Error e = s_->listen()) {
    s_->acceptor.reset();
    return e;
  }
  s_->listening = true;
  return Error();
}

// Returns an empty descriptor unless the server is listening and not shutting down. The copy is
// numbered 3 or higher, clear of the standard streams.
UniqueFd Server::DupListener() const {
  std::lock_guard lock(s_->mu);
  if (!s_->listening || s_->shutdownStarted || !s_->acceptor) return UniqueFd();
  return UniqueFd(::fcntl(s_->acceptor->native_handle(), F_DUPFD_CLOEXEC, 3));
}

std::string Server::LocalAddr() const {
  std::lock_guard lock(s_->mu);
  return s_->localAddr;
}

bool Server::OwnsSocketFile() const {
  std::lock_guard lock(s_->mu);
  return !s_->socketFile.empty();
}

void Server::ReleaseSocketFile() {
  std::lock_guard lock(s_->mu);
  s_->socketFile.clear();
}

Error Server::Serve() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->shutdownStarted) return ErrServerClosed;
    if (s_->serving) return Error::New("server is already serving");
  }
  bool listening;
  {
    std::lock_guard lock(s_->mu);
    listening = s_->listening;
  }
  if (!listening)
    if (Error e = Listen()) return e;
  {
    std::lock_guard lock(s_->mu);
    if (s_->shutdownStarted) return ErrServerClosed;
    s_->serving = true;
    s_->copyListener();
  }

  auto failed = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger::Printf("http: accept loop failed: {}", ex.what());
    } catch (...) {
      logger::Printf("http: accept loop failed");
    }
  };
  asio::co_spawn(*s_->ctxs[0], s_->acceptLoop(*s_->acceptor, 0), failed);
  for (auto& c : s_->copies) asio::co_spawn(*s_->ctxs[c.ctx], s_->acceptLoop(*c.acc, c.ctx), failed);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : s_->ctxs) guards.emplace_back(c->get_executor());
  std::vector<std::thread> threads;
  for (auto& c : s_->ctxs) {
    threads.emplace_back([ctx = c.get()] {
      SocketReadiness::RunsAlone(*ctx);
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          logger::Printf("http: I/O thread: {}", e.what());
        } catch (...) {
          logger::Printf("http: I/O thread: unknown failure");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  guards.clear();

  Error result = ErrServerClosed;
  {
    std::lock_guard lock(s_->mu);
    if (s_->acceptFailure) result = s_->acceptFailure;
    s_->serving = false;
  }
  s_->cv.notify_all();
  return result;
}

// Ignored without a new context, or when the server was configured without TLS: a plain server
// can't be switched over. The release store pairs with the acquire load in startConn.
void Server::SetTls(std::shared_ptr<const TlsServerContext> ctx) {
  if (!s_->cfg.tls || !ctx) return;
  s_->tls.store(std::move(ctx), std::memory_order_release);
}

std::shared_ptr<const TlsServerContext> Server::Tls() const { return s_->tls.load(std::memory_order_acquire); }

std::size_t Server::OpenConnections() const { return s_->conns.Snapshot().size(); }

std::size_t Server::PartialHeaderBytes() const { return s_->conns.headerBytes(); }

void Server::Shutdown(std::chrono::nanoseconds limit) { Shutdown(limit, limit); }

void Server::Shutdown(std::chrono::nanoseconds limit, std::chrono::nanoseconds takenOverLimit) {
  std::unique_lock lock(s_->mu);
  if (!s_->shutdownStarted) {
    s_->shutdownStarted = true;
    // No new client finds the socket from here on; those connected are served.
    if (!s_->socketFile.empty()) ::unlink(s_->socketFile.c_str());
    const Clock::time_point now = Clock::now();
    auto after = [&](std::chrono::nanoseconds d) {
      if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
      return d > std::chrono::nanoseconds::zero() ? now + std::chrono::duration_cast<Clock::duration>(d) : now;
    };
    const Clock::time_point deadline = after(limit);
    const Clock::time_point takenOverDeadline = std::max(deadline, after(takenOverLimit));
    // Closing from here on, also for answers written before the drain thread runs.
    auto open = s_->conns.BeginClose();
    s_->drainThread = std::thread([st = s_.get(), open = std::move(open), deadline, takenOverDeadline]() mutable {
      st->drain(std::move(open), deadline, takenOverDeadline);
    });
  }
  // A handler must not wait for the requests, its own among them, to end.
  if (s_->onIoThread()) return;
  s_->cv.wait(lock, [&] { return s_->drained; });
}

asio::any_io_executor Server::NextExecutor() {
  const std::size_t i = s_->nextExecutor.fetch_add(1, std::memory_order_relaxed) % s_->ctxs.size();
  return s_->ctxs[i]->get_executor();
}

}  // namespace velmo::net
