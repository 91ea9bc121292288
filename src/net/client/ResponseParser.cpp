#include "net/client/ResponseParser.h"

#include <functional>

namespace velmo::net {

ResponseParser::ResponseParser(bool head) {
  // Bodies stream through and may be of any size; headers are bounded.
  body_limit(boost::none);
  header_limit(1 << 20);
  eager(true);
  if (head) skip(true);
}

std::size_t ResponseParser::put(asio::const_buffer buffer, beast::error_code& ec) {
  const bool headerDone = is_header_done();
  inBegin_ = static_cast<const char*>(buffer.data());
  inEnd_ = inBegin_ + buffer.size();
  std::size_t n = http::basic_parser<false>::put(buffer, ec);
  inBegin_ = inEnd_ = nullptr;
  if (!headerDone && !is_header_done()) keepFields();
  return n;
}

void ResponseParser::keepFields() {
  for (; kept_ < fields.size(); ++kept_) {
    ResponseField& f = fields[kept_];
    f = ownedField(f.name, f.nameString, f.value);
  }
}

ResponseField ResponseParser::ownedField(http::field name, std::string_view nameString, std::string_view value) {
  std::string& s = owned_.emplace_front();
  s.reserve(nameString.size() + value.size());
  s.append(nameString).append(value);
  return {name, std::string_view(s.data(), nameString.size()),
          std::string_view(s.data() + nameString.size(), value.size())};
}

bool ResponseParser::inInput(beast::string_view s) const {
  const std::less_equal<const char*> le;
  return s.empty() || (le(inBegin_, s.data()) && le(s.data() + s.size(), inEnd_));
}

void ResponseParser::on_response_impl(int code, beast::string_view text, int version, beast::error_code& ec) {
  ec = {};
  if (version != 10 && version != 11) {
    ec = http::error::bad_version;
    return;
  }
  status = code;
  reason.assign(text.data(), text.size());
}

void ResponseParser::on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                                   beast::error_code& ec) {
  ec = {};
  ResponseField f{name, {nameString.data(), nameString.size()}, {value.data(), value.size()}};
  if (!inInput(nameString) || !inInput(value)) f = ownedField(name, f.nameString, f.value);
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
