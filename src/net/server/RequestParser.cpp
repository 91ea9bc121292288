#include "net/server/RequestParser.h"

#include <algorithm>
#include <cstring>

#include "net/http/PlainHead.h"

namespace velmo::net {
namespace {

// Header fields keep name and value in 16-bit offsets; longer values are refused
// before they reach the field container.
constexpr std::size_t kMaxFieldValue = 65000;

}  // namespace

RequestParser::RequestParser(Request& req, bool plain) : req_(req), tryPlain_(plain) {}

std::size_t RequestParser::put(asio::const_buffer buffer, beast::error_code& ec) {
  if (plain_) {
    ec = http::error::stale_parser;  // as Beast's after the end of its message
    return 0;
  }
  if (tryPlain_ && !basic_parser::got_some()) {
    std::size_t used = 0;
    if (putPlain(static_cast<const char*>(buffer.data()), buffer.size(), used)) {
      ec = {};
      return used;
    }
  }
  return basic_parser::put(buffer, ec);
}

bool RequestParser::putPlain(const char* data, std::size_t size, std::size_t& used) {
  // Beast takes a whole head within the header limit as it is; a larger one
  // is Beast's to measure.
  const char* end = PlainHead::FindEnd(data, std::min({size, PlainHead::kMaxBytes, std::size_t{headerLimit_}}));
  if (end == nullptr) return false;
  std::string_view method;
  std::string_view target;
  bool http11 = false;
  const char* p = PlainHead::ReadRequestLine(data, end, method, target, http11);
  if (p == nullptr) return false;
  // (No field of a head this small is too long to keep.)
  PlainHead::Framing framing;
  const bool ok = PlainHead::ReadFields(
      p, end, framing, [this](http::field f, std::string_view name, std::string_view value) {
        req_.header.insertClean(f, name, value);  // no CTL but HTAB in a plain value
      });
  // A body is Beast's to frame.
  if (!ok || framing.contentLength.value_or(0) != 0) {
    req_.header.clear();
    return false;
  }
  plain_ = true;
  headerDone_ = true;
  req_.method.assign(method);
  req_.target.assign(target);
  req_.version = http11 ? 11 : 10;
  keepAlive_ = PlainHead::KeepAlive(http11, framing);
  if (framing.contentLength) length_ = 0;
  used = static_cast<std::size_t>(end - data);
  return true;
}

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
