// The upstream response parser as the transport drives it: bytes arrive in
// pieces, each put() leaves views into the read buffer that are copied before
// the buffer is consumed, interim 1xx answers are skipped. Properties: status,
// fields, trailer fields and body equal what Beast's own string-body parser
// reads from the same bytes; every view lies inside the buffer it came from;
// the parser reads the same with and without its fast path for plain heads
// (everything the transport looks at, down to the bytes each put() takes).
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "FuzzCheck.h"
#include "net/client/ResponseParser.h"

namespace {

using namespace velmo::net;
using velmo::fuzz::Show;

struct Parsed {
  bool done = false;
  bool failed = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // header, then trailer
  std::string body;
};

// Beast's own parser over the final answer, all bytes at once.
Parsed parseReference(std::string_view in, bool head) {
  Parsed out;
  http::response_parser<http::string_body> p;
  p.header_limit(1 << 20);
  p.body_limit(boost::none);
  p.eager(false);  // the header alone first
  if (head) p.skip(true);
  beast::error_code ec;
  std::size_t used = p.put(asio::buffer(in.data(), in.size()), ec);
  std::string_view rest = in.substr(used);
  if (!ec && p.is_header_done() && !p.is_done()) {
    // Beast's string body reserves room for a declared length up front; a
    // length beyond the input cannot be read from it: its body is what follows.
    const auto length = p.content_length();
    if (!p.chunked() && length && *length > rest.size()) {
      out.status = p.get().result_int();
      for (const auto& f : p.get()) out.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
      out.body = rest;
      return out;
    }
    p.eager(true);
    p.put(asio::buffer(rest.data(), rest.size()), ec);
  }
  if (ec == http::error::need_more) ec = {};
  if (!ec && !p.is_done() && p.is_header_done() && p.need_eof()) p.put_eof(ec);
  if (ec) {
    out.failed = true;
    return out;
  }
  out.done = p.is_done();
  if (!p.is_header_done()) return out;
  auto msg = p.release();
  out.status = msg.result_int();
  for (const auto& f : msg) out.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = msg.body();
  return out;
}

// Every view the parser hands out lies inside the buffer of its put(), or is
// a copy of the parser's own, wholly outside the buffer's memory: never in
// input already consumed (whose bytes a later read overwrites).
void checkInside(std::string_view view, const std::string& buf, const char* what) {
  if (view.empty()) return;
  const char* begin = buf.data();
  const bool inside = view.data() >= begin && view.data() + view.size() <= begin + buf.size();
  const bool apart = view.data() + view.size() <= begin || view.data() >= begin + buf.capacity();
  FUZZ_CHECK(inside || apart, "{} view {} ({} bytes at {}) in consumed input ({} bytes at {})", what, Show(view),
             view.size(), static_cast<const void*>(view.data()), buf.size(), static_cast<const void*>(begin));
}

// What the transport reads of the final answer, as it reads it.
struct Driven {
  bool failed = false;
  bool seenHeader = false;
  bool switched = false;  // 101: the connection is handed over
  bool done = false;
  bool plain = false;     // the fast path read the head
  std::size_t finalStart = 0;  // where the final (non-1xx) answer begins in the input
  std::vector<std::size_t> used;  // by each put()
  int status = 0;
  std::string reason;
  std::vector<std::tuple<int, std::string, std::string>> fields;  // header, then trailer
  std::optional<std::uint64_t> length;
  bool keepAlive = false;
  bool needEof = false;
  std::string body;
  bool operator==(const Driven&) const = default;
};

Driven drive(std::string_view in, std::size_t step, bool head, bool plain) {
  Driven got;
  std::string buf;
  std::size_t fed = 0;
  std::size_t consumed = 0;
  std::optional<ResponseParser> p;
  p.emplace(head, plain);
  auto take = [&](const auto& fields) {
    for (const ResponseField& f : fields) {
      checkInside(f.nameString, buf, "field name");
      checkInside(f.value, buf, "field value");
      got.fields.emplace_back(static_cast<int>(f.name), std::string(f.nameString), std::string(f.value));
    }
  };

  for (;;) {
    if (!buf.empty()) {
      beast::error_code ec;
      std::size_t n = p->put(asio::buffer(buf), ec);
      got.used.push_back(n);
      if (ec == http::error::need_more) ec = {};
      if (ec) {
        got.failed = true;
        return got;
      }
      if (!got.seenHeader && p->is_header_done()) {
        if (p->status >= 100 && p->status < 200 && p->status != 101) {
          buf.erase(0, n);
          consumed += n;
          got.finalStart = consumed;
          p.emplace(head, plain);
          continue;
        }
        got.seenHeader = true;
        got.plain = p->plain();
        got.status = p->status;
        got.reason = p->reason;
        take(p->fields);
        if (auto length = p->content_length()) got.length = *length;
        got.keepAlive = p->keep_alive();
        got.needEof = p->need_eof();
        if (p->status == 101) {
          got.switched = true;  // nothing more to parse
          return got;
        }
      }
      for (std::string_view piece : p->pieces) {
        checkInside(piece, buf, "body piece");
        got.body.append(piece);
      }
      p->pieces.clear();
      if (p->is_done()) {
        take(p->trailer);
        got.keepAlive = p->keep_alive();
        got.done = true;
        return got;
      }
      buf.erase(0, n);
      consumed += n;
      if (n > 0 && !buf.empty()) continue;
    }
    if (fed == in.size()) {
      // The upstream closed: an answer that runs to the end of the connection ends here.
      if (got.seenHeader && p->need_eof()) {
        beast::error_code ec;
        p->put_eof(ec);
        if (!ec) got.done = true;
      }
      return got;
    }
    std::size_t n = std::min(step, in.size() - fed);
    buf.append(in.substr(fed, n));
    fed += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Bytes per read: a few, or as many as the transport's reads take.
  const std::size_t step = (data[0] & 0x40) != 0 ? 4096 : 1 + data[0] % 64;
  const bool head = (data[0] & 0x80) != 0;
  const std::string_view in = velmo::fuzz::Text(data + 1, size - 1);

  const Driven got = drive(in, step, head, true);
  const Driven beastOnly = drive(in, step, head, false);
  FUZZ_CHECK(!beastOnly.plain, "the fast path read a head it was told to leave to Beast");
  if (got.plain) {
    FUZZ_CHECK(got.seenHeader && !got.switched && !head, "the fast path read an answer it must leave to Beast");
  }
  FUZZ_CHECK(got.failed == beastOnly.failed, "failed {} vs {} without the fast path", got.failed, beastOnly.failed);
  FUZZ_CHECK(got.used == beastOnly.used, "bytes taken by each put() differ without the fast path");
  FUZZ_CHECK(got.status == beastOnly.status && got.reason == beastOnly.reason, "status {} {} vs {} {}", got.status,
             Show(got.reason), beastOnly.status, Show(beastOnly.reason));
  FUZZ_CHECK(got.fields == beastOnly.fields, "fields differ without the fast path");
  FUZZ_CHECK(got.length == beastOnly.length, "content length {} vs {}", got.length.value_or(0),
             beastOnly.length.value_or(0));
  FUZZ_CHECK(got.keepAlive == beastOnly.keepAlive && got.needEof == beastOnly.needEof,
             "keep-alive {} need-eof {} vs {} {}", got.keepAlive, got.needEof, beastOnly.keepAlive, beastOnly.needEof);
  FUZZ_CHECK(got.done == beastOnly.done, "done {} vs {}", got.done, beastOnly.done);
  FUZZ_CHECK(got.body == beastOnly.body, "body {} vs {}", Show(got.body), Show(beastOnly.body));
  Driven same = got;
  same.plain = false;
  FUZZ_CHECK(same == beastOnly, "the answer reads differently without the fast path");

  if (got.failed || !got.seenHeader || got.switched) return 0;
  const Parsed ref = parseReference(in.substr(got.finalStart), head);
  FUZZ_CHECK(!ref.failed, "the reference failed on an answer that parsed");
  FUZZ_CHECK(got.status == ref.status, "status {} vs {}", got.status, ref.status);
  FUZZ_CHECK(got.body == ref.body || (!got.done && ref.body.starts_with(got.body)), "body {} vs {}",
             Show(got.body), Show(ref.body));
  if (got.done) {
    FUZZ_CHECK(ref.done, "the answer is complete, the reference's is not");
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, nameString, value] : got.fields) fields.emplace_back(nameString, value);
    auto list = [](const auto& fields) {
      std::string out;
      for (const auto& [name, value] : fields) out += Show(name) + ": " + Show(value) + "; ";
      return out;
    };
    // Beast's container files a repeated name next to its first: compare grouped by name, in order within a name.
    auto grouped = [](std::vector<std::pair<std::string, std::string>> fields) {
      std::stable_sort(fields.begin(), fields.end(),
                       [](const auto& a, const auto& b) { return beast::iless()(a.first, b.first); });
      return fields;
    };
    FUZZ_CHECK(grouped(fields) == grouped(ref.fields), "fields {} vs {} in the reference", list(fields),
               list(ref.fields));
  }
  return 0;
}
