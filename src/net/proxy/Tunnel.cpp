/*
 * Joins two connections by running one pump coroutine per direction, each reading into its own
 * buffer and writing that out before it reads again. Run registers the tunnel, starts the pumps
 * and waits for both to finish. Close, the expiry timer and Detach do not stop the pumps directly:
 * on the tunnel's executor they set a flag and cancel pending socket operations, and the pumps see
 * the flag and return. Run's end then hands the connections to a waiting Detach callback, if there
 * is one. The plain bool flags need no lock because they are touched only on that executor.
 */
#include "net/proxy/Tunnel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>


#include "net/proxy/Backend.h"
#include "net/proxy/SocketStream.h"

namespace velmo::net {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBuffer = 32 * 1024;

// Errors are ignored: a Unix socket has no TCP options, and keep-alive is a
// safeguard, not a condition of relaying.
void keepAlive(tcp::socket& s) {
  const int fd = s.native_handle();
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &Tunnel::kKeepIdleSeconds, sizeof(int));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &Tunnel::kKeepIntervalSeconds, sizeof(int));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &Tunnel::kKeepCount, sizeof(int));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &Tunnel::kUserTimeoutMs, sizeof(int));
}

// A descriptor as a socket of ex; the TCP type holds a Unix socket too.
tcp::socket adopt(const asio::any_io_executor& ex, UniqueFd fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  tcp::socket s(ex);
  beast::error_code ec;
  // The family is read from the descriptor itself; whatever is not IPv6, a Unix socket included,
  // is assigned as v4.
  s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  // Ownership passes to the socket only when assign succeeded. Otherwise fd closes the descriptor
  // on return, and the caller gets a socket that is not open.
  if (!ec) (void)fd.release();
  return s;
}

}  // namespace

// The bytes from off up to len have been read from one side but not yet written to the other. The
// buffer holds at least kBuffer and grows to fit the pending bytes: 40000 of them give a cap of
// 40000, 100 give 32768.
struct Tunnel::Direction {
  explicit Direction(std::string pending)
      : cap(std::max(kBuffer, pending.size())), buf(new char[cap]), len(pending.size()) {
    std::copy(pending.begin(), pending.end(), buf.get());
  }
  std::string Left() const { return std::string(buf.get() + off, len - off); }

  std::size_t cap;
  std::unique_ptr<char[]> buf;
  std::size_t off = 0;
  std::size_t len = 0;
};

Tunnel::Tunnel(ClientStream& client, tcp::socket& upstream, SessionTag session, Clock& clock)
    : client_(client),
      upstream_(upstream),
      ex_(upstream.get_executor()),
      session_(std::move(session)),
      clock_(clock),
      expiry_(ex_),
      joined_(ex_),
      tls_(client.Tls()) {}

Tunnel::~Tunnel() = default;

Task<void> Tunnel::pump(bool fromClient, Direction& d) {
  for (;;) {
    while (d.off < d.len) {
      // Checked before every write, so a stop asked for during a wait leaves the unwritten bytes
      // in d. If 30000 of 40000 bytes went out, off is 30000 and Left returns the last 10000.
      if (detaching_ || ending_) co_return;
      asio::const_buffer b(d.buf.get() + d.off, d.len - d.off);
      // Usually the socket takes it all at once: no round through the I/O context.
      std::optional<Result<std::size_t>> now;
      if (fromClient) {
        beast::error_code ec;
        const std::size_t n = upstream_.write_some(b, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
          now.emplace(ec ? Result<std::size_t>(Error::New("write to backend: " + ec.message())) : n);
        }
      } else {
        now = client_.TryWriteSome(b);
      }
      if (!now) {
        if (fromClient) {
          auto [ec, m] = co_await upstream_.async_write_some(b, kAwait);
          now.emplace(ec ? Result<std::size_t>(Error::New("write to backend: " + ec.message())) : m);
        } else {
          Result<std::size_t> r = co_await client_.WriteSome(b);
          now.emplace(std::move(r));
        }
      }
      if (!*now || **now == 0) {
        // A detach cancels the pending operations, so an error here may be its doing; shutting the
        // sockets then would ruin the connections about to be handed over.
        if (!detaching_) closeNow();
        co_return;
      }
      d.off += **now;
    }
    d.off = d.len = 0;
    if (detaching_ || ending_) co_return;
    asio::mutable_buffer into(d.buf.get(), d.cap);
    Result<std::size_t> n{std::size_t{0}};
    if (fromClient) {
      n = co_await client_.ReadSome(into);
    } else {
      auto [ec, m] = co_await upstream_.async_read_some(into, kAwait);
      if (ec && ec != asio::error::eof) {
        n = Error::New("read from backend: " + ec.message());
      } else {
        n = ec ? 0 : m;
      }
    }
    // End of stream, as 0 bytes, and a failed read end both directions alike: there is no
    // half-closed state.
    if (!n || *n == 0) {
      if (!detaching_) closeNow();
      co_return;
    }
    // Stored even when a detach arrived meanwhile: the check at the top of the write loop then
    // returns with these bytes still in d, and they travel with the tunnel.
    d.len = *n;
  }
}

Task<void> Tunnel::Run(std::shared_ptr<Tunnel> self, const Backend* backend, std::string toUpstream,
                       std::string toClient) {
  Tunnel& t = *self;
  beast::error_code ignored;
  // Both sides are written without waiting first: non-blocking, whatever a
  // handler set before.
  t.upstream_.non_blocking(true, ignored);
  if (!t.tls_) t.client_.Socket().non_blocking(true, ignored);
  keepAlive(t.client_.Socket());
  keepAlive(t.upstream_);
  t.up_ = std::make_unique<Direction>(std::move(toUpstream));
  t.down_ = std::make_unique<Direction>(std::move(toClient));
  if (backend != nullptr) backend->exchanges().Add(self);
  // A session that has already expired sets ending_ here, so the pumps return at once and not even
  // the pending bytes are relayed.
  t.armExpiry();

  // Each direction a coroutine of its own, without a cancellation slot: what
  // ends a tunnel is Close, Detach or a side's end, never the request's
  // cancellation (the connection was taken over).
  auto ex = co_await asio::this_coro::executor;
  // Set before either pump starts, so the first one to finish cannot bring the count to 0 while
  // the other is still to run.
  t.pumping_ = 2;
  t.joined_.expires_at(asio::steady_timer::time_point::max());
  for (Direction* d : {t.up_.get(), t.down_.get()}) {
    asio::co_spawn(ex, [](std::shared_ptr<Tunnel> tunnel, Direction* dir) -> Task<void> {
      co_await tunnel->pump(dir == tunnel->up_.get(), *dir);
      if (--tunnel->pumping_ == 0) tunnel->joined_.cancel();
    }(self, d), asio::detached);
  }
  // The wait ends only when the last direction cancels it.
  while (t.pumping_ > 0) {
    (void)co_await t.joined_.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }

  t.expiry_.cancel();
  if (backend != nullptr) backend->exchanges().Remove(&t);
  // Nothing suspends between taking the callback and setting finished_, so a Detach step on the
  // executor either left its callback here or finds finished_ set and answers itself.
  std::function<void(DetachedTunnel)> take = std::move(t.take_);
  t.finished_ = true;
  if (!take) co_return;
  DetachedTunnel d;
  // If a close came in after the detach, the sockets are already shut, and the callback gets an
  // empty DetachedTunnel.
  if (t.detaching_ && !t.ending_) {
    d.client = t.client_.Release();
    if (d.client) {
      int fd = t.upstream_.release(ignored);
      if (!ignored) d.upstream = UniqueFd(fd);
    }
    d.toUpstream = t.up_->Left();
    d.toClient = t.down_->Left();
    d.session = t.session_;
    // Both descriptors go over or neither does: without the upstream one, the client's is closed.
    if (!d.upstream) d.client.reset();
  }
  take(std::move(d));
}

void Tunnel::Resume(asio::any_io_executor ex, DetachedTunnel d, std::shared_ptr<const Backend> backend,
                    Clock& clock) {
  auto run = [](asio::any_io_executor ex, DetachedTunnel d, std::shared_ptr<const Backend> backend,
                Clock& clock) -> Task<void> {
    // The tunnel holds only references to these two sockets, so they live in this coroutine's
    // frame, which lasts until Run has returned.
    SocketStream client(adopt(ex, std::move(d.client)));
    tcp::socket upstream = adopt(ex, std::move(d.upstream));
    if (!client.Socket().is_open() || !upstream.is_open()) co_return;
    auto t = std::make_shared<Tunnel>(client, upstream, std::move(d.session), clock);
    std::optional<UseMeter::Scope> use;
    if (backend) use.emplace(backend->use());
    co_await Run(std::move(t), backend.get(), std::move(d.toUpstream), std::move(d.toClient));
  };
  asio::co_spawn(ex, run(ex, std::move(d), std::move(backend), clock), asio::detached);
}

void Tunnel::Close() {
  // Posted because the caller may be on another thread; the weak pointer makes a late Close of a
  // destroyed tunnel do nothing.
  asio::post(ex_, [w = weak_from_this()] {
    if (auto t = w.lock()) t->closeNow();
  });
}

void Tunnel::closeNow() {
  if (ending_ || finished_) return;
  ending_ = true;
  expiry_.cancel();
  beast::error_code ignored;
  upstream_.shutdown(tcp::socket::shutdown_both, ignored);
  // Wakes a pump waiting on either socket, so that both return and Run can finish.
  upstream_.cancel(ignored);
  tcp::socket& c = client_.Socket();
  // A TLS client gets its close alert from the server once the handler ends.
  if (!tls_) c.shutdown(tcp::socket::shutdown_both, ignored);
  c.cancel(ignored);
}

void Tunnel::armExpiry() {
  if (!session_.HasExpiry()) return;
  const auto left = session_.expires - clock_.WallNow();
  if (left <= Duration::zero()) {
    closeNow();
    return;
  }
  expiry_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(left));
  expiry_.async_wait([w = weak_from_this()](const beast::error_code& ec) {
    if (ec) return;
    if (auto t = w.lock()) t->closeNow();
  });
}

bool Tunnel::Detach(std::function<void(DetachedTunnel)> take) {
  // The exchange lets just one caller through, even when several threads ask at once.
  if (tls_ || detachAsked_.exchange(true)) return false;
  asio::post(ex_, [self = shared_from_this(), take = std::move(take)]() mutable {
    if (self->finished_) {
      take(DetachedTunnel{});  // ended before it could stop: nothing to carry on
      return;
    }
    // Stored before ending_ is looked at, because Run still has to answer this callback when the
    // tunnel is already closing.
    self->take_ = std::move(take);
    if (self->ending_) return;  // Run's end calls it, with nothing
    self->detaching_ = true;
    beast::error_code ignored;
    self->upstream_.cancel(ignored);
    self->client_.Socket().cancel(ignored);
  });
  return true;
}

}  // namespace velmo::net
