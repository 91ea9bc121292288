#include "net/client/ResponseParser.h"

#include <algorithm>
#include <functional>

#include "net/http/PlainHead.h"

namespace velmo::net {

// Answers to HEAD stay Beast's: the framing their header declares does not apply.
ResponseParser::ResponseParser(bool head, bool plain) : tryPlain_(plain && !head) {
  // Bodies stream through and may be of any size; headers are bounded.
  body_limit(boost::none);
  header_limit(1 << 20);
  eager(true);
  if (head) skip(true);
}

std::size_t ResponseParser::put(asio::const_buffer buffer, beast::error_code& ec) {
  const auto* data = static_cast<const char*>(buffer.data());
  if (plain_) {
    if (left_ == 0) {
      ec = http::error::stale_parser;  // as Beast's after the end of its message
      return 0;
    }
    // The body of a plain head: its declared length counted off.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer.size()));
    if (n > 0) pieces.emplace_back(data, n);
    left_ -= n;
    ec = {};
    return n;
  }
  if (tryPlain_ && !got_some()) {
    std::size_t used = 0;
    if (putPlain(data, buffer.size(), used)) {
      ec = {};
      return used;
    }
  }
  const bool headerDone = is_header_done();
  inBegin_ = static_cast<const char*>(buffer.data());
  inEnd_ = inBegin_ + buffer.size();
  std::size_t n = http::basic_parser<false>::put(buffer, ec);
  inBegin_ = inEnd_ = nullptr;
  if (!headerDone && !is_header_done()) keepFields();
  return n;
}

void ResponseParser::put_eof(beast::error_code& ec) {
  if (!plain_) {
    basic_parser::put_eof(ec);
    return;
  }
  ec = left_ == 0 ? beast::error_code() : beast::error_code(http::error::partial_message);
}

bool ResponseParser::putPlain(const char* data, std::size_t size, std::size_t& used) {
  // The header limit (1 MiB) is far above the bytes looked at.
  const char* end = PlainHead::FindEnd(data, std::min(size, PlainHead::kMaxBytes));
  if (end == nullptr) return false;  // a head in pieces: Beast takes what came
  int code = 0;
  bool http11 = false;
  std::string_view text;
  const char* p = PlainHead::ReadStatusLine(data, end, code, http11, text);
  // Interim answers, and those without a body, are Beast's.
  if (p == nullptr || code < 200 || code > 599 || code == 204 || code == 304) return false;
  PlainHead::Framing framing;
  const bool ok = PlainHead::ReadFields(
      p, end, framing, [this](http::field f, std::string_view name, std::string_view value) {
        fields.push_back({f, name, value, true});  // no CTL but HTAB in a plain value
      });
  // Without a declared length the body runs to the end of the connection: Beast's.
  if (!ok || !framing.contentLength) {
    fields.clear();
    return false;
  }
  plain_ = true;
  status = code;
  reason.assign(text);
  keepAlive_ = PlainHead::KeepAlive(http11, framing);
  length_ = *framing.contentLength;
  const auto head = static_cast<std::size_t>(end - data);
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length_, size - head));
  if (n > 0) pieces.emplace_back(end, n);
  left_ = length_ - n;
  used = head + n;
  return true;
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
