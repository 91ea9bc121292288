/*
 * Sends one GET over a fresh connection and reduces the outcome to a bool. Healthy parses the
 * address, resolves it when it is a name, then connects, writes and reads headers until a final
 * status. Network errors land in the shared ec instead of being thrown, and cancelled_ is looked
 * at again after each wait, since Cancel may run while the coroutine is suspended.
 */
#include "zbserver/HealthProbe.h"

#include <exception>
#include <vector>

#include "net/url/HostPort.h"

namespace velmo::zbserver {
namespace {

namespace asio = net::asio;
namespace http = net::http;
using tcp = asio::ip::tcp;

}  // namespace

net::Task<bool> HealthProbe::Healthy(std::string addr, std::string token, Duration limit) {
  if (cancelled_) co_return false;
  Result<net::HostPort> hp = net::ParseHostPort(addr);
  if (!hp || !hp->port) co_return false;
  boost::system::error_code ec;
  // Each wait overwrites ec, so its result must be read before the next wait starts.
  auto onError = asio::redirect_error(asio::use_awaitable, ec);

  std::vector<tcp::endpoint> endpoints;
  if (asio::ip::address ip = asio::ip::make_address(hp->host, ec); !ec) {
    endpoints.emplace_back(ip, *hp->port);
  } else {
    resolver_.emplace(ex_);
    auto found = co_await resolver_->async_resolve(hp->host, std::to_string(*hp->port),
                                                   tcp::resolver::numeric_service, onError);
    resolver_.reset();
    if (ec || cancelled_) co_return false;
    for (const auto& r : found) endpoints.push_back(r.endpoint());
  }

  http::request<http::empty_body> req{http::verb::get, "/v1/health", 11};
  bool sendable = true;
  try {
    req.set(http::field::host, addr);
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::connection, "close");
  } catch (const std::exception&) {
    sendable = false;  // a token no header can carry: no backend accepts it
  }
  if (!sendable) co_return false;

  stream_.emplace(ex_);
  // One limit for the whole exchange, connect included.
  stream_->expires_after(limit);
  bool ok = false;
  co_await stream_->async_connect(endpoints, onError);
  if (!ec && !cancelled_) {
    co_await http::async_write(*stream_, req, onError);
    // Outlives the parser of each round: bytes read past one header block stay here for the next.
    net::beast::flat_buffer buf;
    for (bool more = !ec && !cancelled_; more;) {
      // Interim answers (1xx) come before the one that counts.
      http::response_parser<http::empty_body> parser;
      co_await http::async_read_header(*stream_, buf, parser, onError);
      if (ec || cancelled_) break;
      const unsigned status = parser.get().result_int();
      // A 100 followed by a 200 goes round twice and ends with ok true. A 101 counts as a final
      // answer, so it ends the loop with ok false.
      more = status >= 100 && status < 200 && status != 101;
      ok = status == 200;
    }
  }
  stream_.reset();
  co_return ok && !cancelled_;
}

void HealthProbe::Cancel() {
  cancelled_ = true;
  if (resolver_) resolver_->cancel();
  if (stream_) stream_->close();
}

}  // namespace velmo::zbserver
