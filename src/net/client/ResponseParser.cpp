#include "net/client/ResponseParser.h"

namespace velmo::net {

ResponseParser::ResponseParser(bool head) {
  // Bodies stream through and may be of any size; headers are bounded.
  body_limit(boost::none);
  header_limit(1 << 20);
  eager(true);
  if (head) skip(true);
}

void ResponseParser::on_response_impl(int code, beast::string_view text, int version, beast::error_code& ec) {
  ec = {};
  if (version != 10 && version != 11) {
    ec = http::error::bad_version;
    return;
  }
  status = code;
  reason = std::string_view(text.data(), text.size());
}

void ResponseParser::on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                                   beast::error_code& ec) {
  ec = {};
  ResponseField f{name, {nameString.data(), nameString.size()}, {value.data(), value.size()}};
  if (inTrailer_) {
    trailer.push_back(f);
  } else {
    fields.push_back(f);
  }
}

std::size_t ResponseParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  ec = {};
  if (!body.empty()) pieces.emplace_back(body.data(), body.size());
  return body.size();
}

void ResponseParser::on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code& ec) {
  ec = {};
  if (size == 0) inTrailer_ = true;  // the last chunk: what follows are trailer fields
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) {
  ec = {};
  if (!body.empty()) pieces.emplace_back(body.data(), body.size());
  return body.size();
}

}  // namespace velmo::net
