// The lifecycle webhook's event encoder. Properties: the body parses as JSON
// (Boost.JSON, strict UTF-8) to an object with exactly the event's members,
// each value read back as sent (bytes that are not UTF-8 as U+FFFD); it holds
// no raw "<", ">" or "&"; its members come in byte order of the keys; the
// signature is the HMAC of exactly the body.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "base/Crypto.h"
#include "gateway/WebhookSender.h"

namespace {

using velmo::fuzz::Show;
namespace json = boost::json;

// Length of the well-formed UTF-8 sequence at the front of s, 0 when there is none.
std::size_t utf8Length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// s as a receiver reads it back: each byte outside well-formed UTF-8 as U+FFFD.
std::string asReceived(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t n = utf8Length(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t shape = data[0];
  std::vector<std::string> parts;
  const std::string_view in = velmo::fuzz::Text(data + 1, size - 1);
  std::size_t start = 0;
  for (;;) {
    std::size_t nul = in.find('\0', start);
    parts.emplace_back(in.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  parts.resize(std::max<std::size_t>(parts.size(), 3));

  // The three events the manager's hooks send, as Send stamps them.
  std::map<std::string, std::string> event{{"uid", parts[0]}, {"ts", "2026-01-02T03:04:05Z"}};
  switch (shape % 4) {
    case 0: event["type"] = "proc.started"; event["addr"] = parts[1]; break;
    case 1: event["type"] = "proc.stopped"; event["reason"] = parts[1]; break;
    case 2: event["type"] = "proc.crashed"; break;
    default: event[parts[1]] = parts[2]; break;  // any member at all
  }

  const bool signed_ = (shape & 0x80) != 0;
  // Built without a sender: its thread would run covered code at times of its
  // own and make the fuzzer's fixed-seed run differ from one run to the next.
  const auto req = velmo::gateway::WebhookSender::Build("http://127.0.0.1:9/hook", signed_ ? "s3cret" : "", event);
  const std::string& body = req.body;
  FUZZ_CHECK(body.find_first_of("<>&") == std::string::npos, "raw <, > or & in {}", Show(body));

  json::error_code ec;
  const json::value v = json::parse(json::string_view(body.data(), body.size()), ec);
  FUZZ_CHECK(!ec, "body is no JSON ({}): {}", ec.message(), Show(body));
  const json::object* obj = v.if_object();
  FUZZ_CHECK(obj != nullptr, "body is no object: {}", Show(body));

  std::map<std::string, std::string> want;
  for (const auto& [k, val] : event) want[asReceived(k)] = asReceived(val);
  FUZZ_CHECK(obj->size() == want.size(), "{} members for {}: {}", obj->size(), want.size(), Show(body));
  std::string prev;
  bool first = true;
  for (const auto& member : *obj) {
    const std::string key(member.key());
    FUZZ_CHECK(first || prev < key, "member {} after {}: {}", Show(key), Show(prev), Show(body));
    first = false;
    prev = key;
    const json::string* s = member.value().if_string();
    FUZZ_CHECK(s != nullptr, "member {} is no string: {}", Show(key), Show(body));
    auto it = want.find(key);
    FUZZ_CHECK(it != want.end(), "unexpected member {}: {}", Show(key), Show(body));
    FUZZ_CHECK(std::string_view(*s) == it->second, "member {} reads {} instead of {}", Show(key), Show(*s),
               Show(it->second));
  }

  std::string signature;
  for (const auto& [name, value] : req.header)
    if (name == "X-Velmo-Signature") signature = value;
  if (signed_) {
    FUZZ_CHECK(signature == "sha256 " + velmo::HmacSha256Hex("s3cret", body), "signature {} for {}", Show(signature),
               Show(body));
  } else {
    FUZZ_CHECK(signature.empty(), "unsigned event signed: {}", Show(signature));
  }
  return 0;
}
