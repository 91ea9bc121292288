// The request parser as the server drives it: the header parsed from bytes that
// arrive in pieces under a header limit, then a chunked body decoded through a
// small sink, a few bytes per read. Properties: the decoded body equals what
// Beast's own string-body parser reads from the same bytes, and the header
// agrees with it; the parser reads the same with and without its fast path for
// plain heads (verdict, 431 or 400, bytes taken, request, framing).
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "net/server/RequestParser.h"

namespace {

using namespace velmo::net;
using velmo::fuzz::Show;

constexpr std::uint32_t kHeaderLimit = 8192;
// The server's header limits the input picks from; all within kHeaderLimit
// for the reference, which reads the whole input at once.
constexpr std::size_t kMaxHeaderBytes[] = {kHeaderLimit, 16, 24, 40, 64, 100, 256, 1024};

// What Beast's own parser reads from the whole input at once.
struct Reference {
  bool done = false;
  bool failed = false;
  http::request<http::string_body> msg;
};

Reference parseReference(std::string_view in) {
  Reference ref;
  http::request_parser<http::string_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);
  p.eager(false);  // the header alone first
  beast::error_code ec;
  std::size_t used = 0;
  while (used < in.size() && !p.is_done()) {
    if (p.is_header_done()) {
      // Beast's string body reserves room for a declared length up front; a
      // length beyond the input cannot be read from it, so stop at the header.
      const auto length = p.content_length();
      if (!p.chunked() && length && *length > in.size() - used) break;
      p.eager(true);
    }
    std::size_t n = p.put(asio::buffer(in.data() + used, in.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      ref.failed = true;
      break;
    }
    if (n == 0) break;
  }
  ref.done = !ref.failed && p.is_done();
  if (p.is_header_done()) ref.msg = p.release();
  return ref;
}

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Beast's field set (the reference) or ours (what the server parsed), grouped
// by name: Beast's set moves a repeated name's fields next to the first one,
// ours keeps the order sent; the values of one name keep their order in both.
template <class Fields>
FieldList fieldList(const Fields& h) {
  FieldList out;
  for (const auto& f : h) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  return out;
}

// The header fields Beast's own parser reads from the whole input at once.
FieldList referenceHeader(std::string_view in) {
  http::request_parser<http::string_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);  // as the server's parser: a large declared length is no header error
  p.eager(false);
  beast::error_code ec;
  p.put(asio::buffer(in.data(), in.size()), ec);
  if (!p.is_header_done()) return {};
  return fieldList(p.get().base());
}

std::string show(const FieldList& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += Show(name) + ": " + Show(value) + "; ";
  return out;
}

enum class Verdict { Header, TooLarge, BadRequest, Incomplete };

// The connection as ServerConn::serveOne reads a header.
struct Served {
  Request req;
  std::unique_ptr<RequestParser> parser;
  std::string pending;  // the connection's read buffer
  std::size_t fed = 0;
  std::size_t skipped = 0;  // blank lines before the request line
  Verdict verdict = Verdict::Incomplete;
  std::vector<std::size_t> used;  // by each put()
};

bool readMore(Served& s, std::string_view in, std::size_t step) {
  if (s.fed == in.size()) return false;
  std::size_t n = std::min(step, in.size() - s.fed);
  s.pending.append(in.substr(s.fed, n));
  s.fed += n;
  return true;
}

// Blank lines before the request line dropped and counted; the header limit
// counts the whole header, also what earlier rounds consumed.
void readHeader(Served& s, std::string_view in, std::size_t step, std::size_t maxHeaderBytes, bool plain) {
  s.parser = std::make_unique<RequestParser>(s.req, plain);
  RequestParser& parser = *s.parser;
  parser.eager(false);
  parser.body_limit(boost::none);
  std::size_t headerSeen = 0;
  if (!readMore(s, in, step)) return;
  for (;;) {
    if (!parser.got_some()) {
      std::size_t blank = 0;
      while (blank < s.pending.size() && (s.pending[blank] == '\r' || s.pending[blank] == '\n')) ++blank;
      s.pending.erase(0, blank);
      headerSeen += blank;
      s.skipped += blank;
    }
    if (headerSeen >= maxHeaderBytes) {
      s.verdict = Verdict::TooLarge;
      return;
    }
    parser.header_limit(static_cast<std::uint32_t>(maxHeaderBytes - headerSeen));
    beast::error_code ec;
    std::size_t used = parser.put(asio::buffer(s.pending), ec);
    s.used.push_back(used);
    s.pending.erase(0, used);
    headerSeen += used;
    if (!ec) {
      s.verdict = Verdict::Header;
      return;
    }
    if (ec != http::error::need_more) {
      s.verdict = ec == http::error::header_limit ? Verdict::TooLarge : Verdict::BadRequest;
      return;
    }
    if (!readMore(s, in, step)) return;
  }
}

// Everything the server reads of a header, fields with their constants in the order sent.
auto readOf(const Served& s) {
  std::vector<std::tuple<int, std::string, std::string>> fields;
  for (const auto& f : s.req.header) fields.emplace_back(static_cast<int>(f.name()), f.name_string(), f.value());
  std::optional<std::uint64_t> length;
  bool keepAlive = false;
  bool chunked = false;
  bool done = false;
  if (s.verdict == Verdict::Header) {
    if (auto n = s.parser->content_length()) length = *n;
    keepAlive = s.parser->keep_alive();
    chunked = s.parser->chunked();
    done = s.parser->is_done();
  }
  return std::tuple(s.verdict, s.used, s.skipped, s.pending, s.req.method, s.req.target, s.req.version, fields, length,
                    keepAlive, chunked, done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Bytes per read (a few, or as many as one read takes), the room the
  // handler's buffer offers and the header limit, from the first two bytes.
  const std::size_t step = (data[0] & 0x40) != 0 ? 4096 : 1 + data[0] % 64;
  const std::size_t sinkSize = 1 + data[1] % 32;
  const std::size_t maxHeaderBytes = kMaxHeaderBytes[data[1] >> 5];
  const std::string_view whole = velmo::fuzz::Text(data + 2, size - 2);

  Served served;
  readHeader(served, whole, step, maxHeaderBytes, true);
  Served beastOnly;
  readHeader(beastOnly, whole, step, maxHeaderBytes, false);
  FUZZ_CHECK(!beastOnly.parser->plain(), "the fast path read a head it was told to leave to Beast");
  if (served.parser->plain()) {
    FUZZ_CHECK(served.verdict == Verdict::Header && !served.parser->chunked() &&
                   served.parser->content_length().value_or(0) == 0,
               "the fast path read a request it must leave to Beast");
  }
  FUZZ_CHECK(served.verdict == beastOnly.verdict, "verdict {} vs {} without the fast path",
             static_cast<int>(served.verdict), static_cast<int>(beastOnly.verdict));
  FUZZ_CHECK(readOf(served) == readOf(beastOnly), "the header reads differently without the fast path");
  if (served.verdict != Verdict::Header) return 0;  // rejected (the server answers 400 or 431), or cut off

  RequestParser& parser = *served.parser;
  Request& req = served.req;
  std::string& pending = served.pending;
  FUZZ_CHECK(parser.is_header_done(), "header parsed without error but not done");

  // Blank lines before the request line are the server's to drop, not Beast's.
  const std::string_view in = whole.substr(served.skipped);
  const Reference ref = parseReference(in);
  // Only a chunked body can fail the reference after an accepted header.
  FUZZ_CHECK(!ref.failed || parser.chunked(), "the reference failed on a header that was accepted");
  FUZZ_CHECK(req.method == std::string_view(ref.msg.method_string()), "method {} vs {}", Show(req.method),
             Show(ref.msg.method_string()));
  FUZZ_CHECK(req.target == std::string_view(ref.msg.target()), "target {} vs {}", Show(req.target),
             Show(ref.msg.target()));
  FUZZ_CHECK(req.version == ref.msg.version(), "version {} vs {}", req.version, ref.msg.version());

  // The header arrived in pieces, yet it holds each field once, as sent.
  const FieldList fields = fieldList(req.header);
  const FieldList refFields = referenceHeader(in);
  FUZZ_CHECK(fields == refFields, "header {} vs reference {}", show(fields), show(refFields));

  if (!parser.chunked()) {
    const auto length = parser.content_length();
    if (length && *length <= in.size()) {
      // The server reads a body of known length itself; the parser only tells its size.
      FUZZ_CHECK(!ref.done || ref.msg.body().size() == *length, "declared {} bytes, reference read {}", *length,
                 ref.msg.body().size());
    }
    return 0;
  }

  // The chunked body: the server's reader hands the parser the buffered bytes
  // and a sink of the caller's size, reads more when the parser needs it.
  parser.eager(true);
  std::string body;
  bool done = false;
  bool malformed = false;
  for (;;) {
    // Exactly the caller's room on the heap: a write past it is caught.
    std::unique_ptr<char[]> sink(new char[sinkSize]);
    parser.SetSink(sink.get(), sinkSize);
    beast::error_code ec;
    std::size_t used = 0;
    if (!pending.empty()) {
      used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
    }
    const std::size_t got = parser.sinkUsed();
    FUZZ_CHECK(got <= sinkSize, "sink overfilled: {} of {}", got, sinkSize);
    body.append(sink.get(), got);
    if (parser.is_done()) {
      done = true;
      break;
    }
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
      malformed = true;
      break;
    }
    if (got > 0 || used > 0) continue;
    if (!readMore(served, whole, step)) break;
  }

  if (done) {
    FUZZ_CHECK(ref.done, "chunked body complete, the reference's is not (body {})", Show(body));
    FUZZ_CHECK(body == ref.msg.body(), "chunked body {} vs reference {}", Show(body), Show(ref.msg.body()));
  } else if (!malformed) {
    FUZZ_CHECK(!ref.done, "input ran out mid-body, but the reference completed it");
    FUZZ_CHECK(ref.msg.body().starts_with(body), "partial body {} is no prefix of {}", Show(body),
               Show(ref.msg.body()));
  } else {
    FUZZ_CHECK(!ref.done, "malformed chunked body that the reference read: {}", Show(ref.msg.body()));
  }
  return 0;
}
