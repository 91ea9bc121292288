// Path escaping and query encoding. Properties: unescaping an escaped path
// gives the path back; a split path escapes to a form that decodes to it (to
// the very text sent when that was a valid escaping); re-encoding a re-encoded
// query changes nothing; a path the server takes as plain splits into itself
// and no raw path; a form-encoded query decodes to its pairs.
#include <boost/url/parse_query.hpp>

#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "net/proxy/ProxyQuery.h"
#include "net/url/Query.h"
#include "net/url/Url.h"

namespace {

using namespace velmo::net;
using velmo::fuzz::Show;

void checkPath(std::string_view s) {
  if (auto decoded = PathUnescape(s)) {
    const std::string escaped = PathEscape(*decoded);
    FUZZ_CHECK(ValidEncodedPath(escaped), "PathEscape gave an invalid escaping {}", Show(escaped));
    auto back = PathUnescape(escaped);
    FUZZ_CHECK(back && *back == *decoded, "PathEscape/PathUnescape lost {}", Show(*decoded));
  }
  // Any bytes at all form a decoded path.
  {
    auto back = PathUnescape(PathEscape(s));
    FUZZ_CHECK(back && *back == s, "escaping of {} does not decode to it", Show(s));
  }
  if (auto split = ParseEscapedPath(s)) {
    const std::string escaped = EscapedPath(split->path, split->rawPath);
    auto back = PathUnescape(escaped);
    FUZZ_CHECK(back && *back == split->path, "EscapedPath of {} decodes to something else: {}", Show(s),
               Show(escaped));
    if (split->rawPath.empty()) FUZZ_CHECK(EscapedPath(split->path, {}) == s, "raw path dropped for {}", Show(s));
    if (ValidEncodedPath(s)) FUZZ_CHECK(escaped == s, "valid escaping {} came back as {}", Show(s), Show(escaped));
    // The server's shortcut for such paths must agree with the full split.
    if (IsPlainPath(s))
      FUZZ_CHECK(split->path == s && split->rawPath.empty(), "plain path {} splits differently", Show(s));
  } else {
    FUZZ_CHECK(!IsPlainPath(s), "plain path {} does not split", Show(s));
  }
}

void checkQuery(std::string_view q) {
  const std::string once = CleanQueryParams(q);
  const std::string twice = CleanQueryParams(once);
  FUZZ_CHECK(once == twice, "re-encoding {} changed it again: {} then {}", Show(q), Show(once), Show(twice));
}

// The input split at NUL bytes into keys and values, form-encoded, must
// decode to the same pairs (sorted by key) and re-encode to the same text.
void checkForm(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t nul = s.find('\0', start);
    parts.emplace_back(s.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) pairs.emplace_back(parts[i], parts[i + 1]);
  const std::string encoded = FormEncode(pairs);

  auto params = boost::urls::parse_query(encoded);
  FUZZ_CHECK(params.has_value(), "FormEncode wrote an unparsable query {}", Show(encoded));
  const boost::urls::encoding_opts form(/*space_as_plus=*/true);
  std::vector<std::pair<std::string, std::string>> decoded;
  for (const auto& p : *params) decoded.emplace_back(p.key.decode(form), p.value.decode(form));
  if (pairs.empty()) {
    FUZZ_CHECK(encoded.empty(), "no pairs encoded as {}", Show(encoded));
    return;
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  FUZZ_CHECK(decoded == pairs, "FormEncode {} does not decode to its pairs", Show(encoded));
  FUZZ_CHECK(FormEncode(decoded) == encoded, "re-encoding {} changed it", Show(encoded));
  FUZZ_CHECK(CleanQueryParams(encoded) == encoded, "a form-encoded query was rewritten: {}", Show(encoded));
  FUZZ_CHECK(QueryValue(encoded, pairs.front().first) == pairs.front().second, "QueryValue({}, {})", Show(encoded),
             Show(pairs.front().first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = velmo::fuzz::Text(data, size);
  checkPath(s);
  checkQuery(s);
  checkForm(s);
  return 0;
}
