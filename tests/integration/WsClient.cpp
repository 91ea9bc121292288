/*
 * Drives a blocking WebSocket connection over either plain TCP or TLS, chosen once at
 * construction. The constructor connects and handshakes, stopping at the first failure and keeping
 * its text, so callers check that before exchanging messages. Sending, receiving and teardown
 * share one visitor, which hides the stream type in use.
 */
#include "WsClient.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

namespace velmo::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

void readLimit(tcp::socket& s) {
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

struct WsClient::Impl {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  // Declared after io and ctx so that it is destroyed before them: the streams refer to both.
  std::variant<std::monostate, ws::stream<tcp::socket>, ws::stream<asio::ssl::stream<tcp::socket>>> s;
  std::string error;

  // std::visit needs one return type for all alternatives, so with no stream yet this returns f's
  // default result, such as false or nullopt.
  template <class F>
  auto visit(F&& f) {
    return std::visit(
        [&](auto& st) {
          if constexpr (std::is_same_v<std::decay_t<decltype(st)>, std::monostate>) {
            return decltype(f(std::declval<ws::stream<tcp::socket>&>()))();
          } else {
            return f(st);
          }
        },
        s);
  }
};

WsClient::WsClient(int port, const std::string& target, const std::map<std::string, std::string>& headers,
                   const std::string& caPem)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  // set replaces a field of the same name instead of adding a second.
  auto decorate = [headers](ws::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  };
  if (caPem.empty()) {
    auto& st = m.s.emplace<ws::stream<tcp::socket>>(m.io);
    st.next_layer().connect(ep, ec);
    if (!ec) readLimit(st.next_layer());
    if (!ec) st.set_option(ws::stream_base::decorator(decorate));
    if (!ec) st.handshake("127.0.0.1", target, ec);
  } else {
    m.ctx.add_certificate_authority(asio::buffer(caPem), ec);
    // Must precede the stream, whose SSL object copies its verify mode from the context when
    // created.
    m.ctx.set_verify_mode(asio::ssl::verify_peer);
    auto& st = m.s.emplace<ws::stream<asio::ssl::stream<tcp::socket>>>(m.io, m.ctx);
    auto& sock = beast::get_lowest_layer(st);
    sock.connect(ep, ec);
    if (!ec) readLimit(sock);
    if (!ec) st.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (!ec) st.set_option(ws::stream_base::decorator(decorate));
    if (!ec) st.handshake("127.0.0.1", target, ec);
  }
  if (ec) m.error = ec.message();
}

WsClient::~WsClient() {
  // Closes the socket directly, with no closing handshake to wait for; ec keeps a failure from
  // throwing in the destructor.
  impl_->visit([](auto& st) {
    beast::error_code ec;
    beast::get_lowest_layer(st).close(ec);
    return 0;
  });
}

const std::string& WsClient::error() const { return impl_->error; }

bool WsClient::Send(const std::string& msg) {
  return impl_->visit([&](auto& st) {
    beast::error_code ec;
    st.text(true);
    st.write(asio::buffer(msg), ec);
    return !ec;
  });
}

// An empty message gives an empty string, distinct from nullopt; text and binary look alike.
std::optional<std::string> WsClient::Receive() {
  return impl_->visit([&](auto& st) -> std::optional<std::string> {
    beast::error_code ec;
    beast::flat_buffer buf;
    st.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  });
}

// Returns whichever message comes next, so one still unread from earlier would be taken for the
// reply.
std::optional<std::string> WsClient::Echo(const std::string& msg) {
  if (!Send(msg)) return std::nullopt;
  return Receive();
}

}  // namespace velmo::testing
