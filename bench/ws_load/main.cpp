// WebSocket load for bench/bench.py's ws group: opens C connections to one
// address and path, then for S seconds each of them sends one text message of
// M bytes, waits for its echo, checks that the echo is the message it sent
// (every byte, its own sequence number in it), and sends the next. One thread,
// one io_context: the client is pinned to a core of its own and should cost as
// little per message as it can.
//
//   ws-load -addr 127.0.0.1:PORT -path /v1/ws [-host NAME] [-conns C] [-seconds S] [-size M] [-messages N]
//
// -messages N ends each connection after N echoes even before S seconds are
// over: a run of a fixed amount of work, for counting instructions.
//
// Prints one JSON line: messages (echoes completed), seconds (from the first
// message to the last echo), msgs_per_s, p50_us and p99_us (round trip of one
// message, nearest rank) and errors (connections that failed: handshake, I/O,
// or an echo that differed from what was sent).
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string path = "/";
  std::string hostHeader = "bench";
  int conns = 1;
  double seconds = 5;
  std::size_t size = 64;
  std::uint64_t messages = 0;  // per connection; 0: as many as the time allows
};

bool parseNumber(std::string_view s, auto& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i], value = argv[i + 1];
    if (name == "-addr") {
      auto colon = value.rfind(':');
      if (colon == std::string_view::npos || !parseNumber(value.substr(colon + 1), o.port)) return false;
      o.host = std::string(value.substr(0, colon));
    } else if (name == "-path") {
      o.path = value;
    } else if (name == "-host") {
      o.hostHeader = value;
    } else if (name == "-conns") {
      if (!parseNumber(value, o.conns) || o.conns < 1) return false;
    } else if (name == "-seconds") {
      o.seconds = std::strtod(std::string(value).c_str(), nullptr);
      if (!(o.seconds > 0)) return false;
    } else if (name == "-size") {
      if (!parseNumber(value, o.size) || o.size < 1) return false;
    } else if (name == "-messages") {
      if (!parseNumber(value, o.messages)) return false;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.port != 0;
}

// What every connection adds to: one thread touches it, so no locking.
struct Totals {
  std::uint64_t messages = 0;
  std::uint64_t errors = 0;
  std::vector<std::uint32_t> roundTripsNs;
  int running = 0;
  Clock::time_point lastEcho;
};

struct Connection {
  explicit Connection(asio::io_context& io) : ws(io) {}
  websocket::stream<tcp::socket> ws;
  std::string payload;
  beast::flat_buffer in;
  bool open = false;
};

// The message of connection c with sequence number n: "c n " in fixed-width
// hex, as much of it as fits, then letters; the same bytes for the same (c, n).
void fillPayload(std::string& p, int c, std::uint64_t n) {
  char head[32];
  int len = std::snprintf(head, sizeof head, "%08x %016llx ", static_cast<unsigned>(c),
                          static_cast<unsigned long long>(n));
  std::copy_n(head, std::min<std::size_t>(static_cast<std::size_t>(len), p.size()), p.begin());
}

asio::awaitable<void> open(Connection& c, const Options& o, Totals& t) {
  auto [cec] = co_await c.ws.next_layer().async_connect(
      tcp::endpoint(asio::ip::make_address(o.host), o.port), kAwait);
  if (cec) {
    std::fprintf(stderr, "ws-load: connect: %s\n", cec.message().c_str());
    ++t.errors;
    co_return;
  }
  c.ws.next_layer().set_option(tcp::no_delay(true));
  c.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // One frame per message, written in one call: without these the client
  // masks and writes a 16 KiB message in 4 KiB pieces.
  c.ws.auto_fragment(false);
  c.ws.write_buffer_bytes(std::max<std::size_t>(o.size + 64, 4096));
  c.ws.text(true);
  auto [hec] = co_await c.ws.async_handshake(o.hostHeader, o.path, kAwait);
  if (hec) {
    std::fprintf(stderr, "ws-load: handshake: %s\n", hec.message().c_str());
    ++t.errors;
    co_return;
  }
  c.open = true;
}

asio::awaitable<void> echoLoop(Connection& c, int index, Clock::time_point deadline, std::uint64_t limit,
                               Totals& t, asio::steady_timer& allDone) {
  std::string& p = c.payload;
  for (std::uint64_t n = 0; limit == 0 || n < limit; ++n) {
    auto t0 = Clock::now();
    if (t0 >= deadline) break;
    fillPayload(p, index, n);
    auto [wec, wn] = co_await c.ws.async_write(asio::buffer(p), kAwait);
    if (wec) {
      std::fprintf(stderr, "ws-load: write: %s\n", wec.message().c_str());
      ++t.errors;
      break;
    }
    auto [rec, rn] = co_await c.ws.async_read(c.in, kAwait);
    auto t1 = Clock::now();
    if (rec) {
      std::fprintf(stderr, "ws-load: read: %s\n", rec.message().c_str());
      ++t.errors;
      break;
    }
    auto data = c.in.cdata();
    std::string_view got(static_cast<const char*>(data.data()), data.size());
    if (!c.ws.got_text() || got != p) {
      std::fprintf(stderr, "ws-load: connection %d message %llu: the echo differs (%zu bytes back, %zu sent)\n",
                   index, static_cast<unsigned long long>(n), got.size(), p.size());
      ++t.errors;
      break;
    }
    c.in.consume(c.in.size());
    ++t.messages;
    t.roundTripsNs.push_back(static_cast<std::uint32_t>(
        std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(), UINT32_MAX)));
    t.lastEcho = t1;
  }
  if (--t.running == 0) allDone.cancel();
}

asio::awaitable<void> run(asio::io_context& io, const Options& o, Totals& t, double& seconds) {
  auto ex = io.get_executor();
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < o.conns; ++i) {
    conns.push_back(std::make_unique<Connection>(io));
    conns.back()->payload.assign(o.size, '\0');
    for (std::size_t k = 0; k < o.size; ++k) conns.back()->payload[k] = static_cast<char>('a' + k % 26);
    co_await open(*conns.back(), o, t);
  }
  asio::steady_timer allDone(ex, Clock::time_point::max());
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  t.lastEcho = start;
  for (int i = 0; i < o.conns; ++i) {
    if (!conns[i]->open) continue;
    ++t.running;
    asio::co_spawn(ex, echoLoop(*conns[i], i, deadline, o.messages, t, allDone), asio::detached);
  }
  if (t.running > 0) (void)co_await allDone.async_wait(kAwait);
  seconds = std::chrono::duration<double>(t.lastEcho - start).count();
  for (auto& c : conns) {
    if (!c->open) continue;
    auto [ec] = co_await c->ws.async_close(websocket::close_code::normal, kAwait);
    (void)ec;  // the runs are over; a close that fails changes no figure
  }
}

double nearestRankUs(std::vector<std::uint32_t>& xs, double q) {
  if (xs.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(std::max(1.0, std::ceil(q * static_cast<double>(xs.size()))));
  std::nth_element(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(rank - 1), xs.end());
  return xs[rank - 1] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: ws-load -addr HOST:PORT -path PATH [-host NAME] [-conns C] [-seconds S] [-size BYTES] "
                 "[-messages N]\n");
    return 2;
  }
  asio::io_context io(1);
  Totals t;
  t.roundTripsNs.reserve(1 << 20);
  double seconds = 0;
  asio::co_spawn(io, run(io, o, t, seconds), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  double p50 = nearestRankUs(t.roundTripsNs, 0.50);
  double p99 = nearestRankUs(t.roundTripsNs, 0.99);
  std::printf(
      "{\"conns\": %d, \"size\": %zu, \"messages\": %llu, \"seconds\": %.4f, \"msgs_per_s\": %.1f, "
      "\"p50_us\": %.1f, \"p99_us\": %.1f, \"errors\": %llu}\n",
      o.conns, o.size, static_cast<unsigned long long>(t.messages), seconds,
      seconds > 0 ? static_cast<double>(t.messages) / seconds : 0.0, p50, p99,
      static_cast<unsigned long long>(t.errors));
  return t.errors == 0 && t.messages > 0 ? 0 : 1;
}
