#include "net/server/RequestParser.h"

#include <cstring>

namespace velmo::net {
namespace {

// Header fields keep name and value in 16-bit offsets; longer values are refused
// before they reach the field container.
constexpr std::size_t kMaxFieldValue = 65000;

}  // namespace

RequestParser::RequestParser(Request& req) : req_(req) {}

void RequestParser::on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                                    beast::error_code& ec) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.version = static_cast<unsigned>(version);
  ec = {};
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = http::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
  ec = {};
  if (headerDone_) return;  // trailer fields of a chunked body
  if (name.size() > kMaxFieldValue || value.size() > kMaxFieldValue) {
    ec = http::error::header_limit;
    return;
  }
  req_.header.insert(f, name, value);
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  headerDone_ = true;
  ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  return copyToSink(body, ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) { ec = {}; }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) {
  return copyToSink(body, ec);
}

void RequestParser::on_finish_impl(beast::error_code& ec) { ec = {}; }

std::size_t RequestParser::copyToSink(beast::string_view body, beast::error_code& ec) {
  std::size_t room = sinkSize_ - sinkUsed_;
  if (room == 0) {
    ec = http::error::need_buffer;  // stops the parser until the reader offers more room
    return 0;
  }
  std::size_t n = std::min(room, body.size());
  std::memcpy(sink_ + sinkUsed_, body.data(), n);
  sinkUsed_ += n;
  ec = {};
  return n;
}

}  // namespace velmo::net
