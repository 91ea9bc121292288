// The identity server's token and profile answers. Property: the decoder
// reads what a walk over the members in the order sent reads: of the members
// named like a listed key (ASCII case aside), the last string counts, null is
// absent, any other kind fails; a top level that is neither object nor null
// fails, and so does text that is not JSON.
#include <boost/json/basic_parser_impl.hpp>

#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "identity/ProviderJson.h"

namespace {

using namespace velmo::identity;
using velmo::fuzz::Show;
namespace json = boost::json;

// A key's position here is its slot: on_key stores it in Walk::slot, value() writes values[slot],
// and the final loop compares that index with the decoder's result. The decoder call lists the
// four keys by hand, so a new key must be added there too, or the size check fails.
constexpr std::string_view kKeys[] = {"sub", "id", "name", "email"};

// Folds A-Z by adding 32 ('I' 0x49 becomes 'i' 0x69), so "ID" matches "id"; bytes from 0x80 up
// must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Walks the top-level members as they come.
struct Walk {
  // The handler limits are at their maximum so that size alone does not make the walk reject a
  // body.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Number of open containers: 0 at the top level, 1 for a member's value in a top-level object.
  int depth = 0;
  bool topObject = false;
  bool topNull = false;
  bool wrongKind = false;
  std::string key, str;
  int slot = -1;  // the listed key of the current top-level member, -1 for none
  std::vector<std::string> values = std::vector<std::string>(std::size(kKeys));

  // A value at depth 1 (a member's value) of the given kind.
  void value(bool isString, bool isNull) {
    // Elements of a top-level array also sit at depth 1, but no key has set a slot there, so they
    // are ignored.
    if (depth != 1 || slot < 0) return;
    // A later string overwrites an earlier one, while null leaves it: {"id":"a","id":null} keeps
    // "a". wrongKind is never reset, so {"id":1,"id":"a"} still fails.
    if (isString) values[static_cast<std::size_t>(slot)] = str;
    else if (!isNull) wrongKind = true;
  }
  void scalarAtTop(bool isNull) {
    if (depth == 0) topNull = isNull;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    // Must run before the depth rises: the container itself is judged as a member's value at depth
    // 1, its contents are not.
    value(false, false);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_object_begin(json::error_code&) {
    if (depth == 0) topObject = true;
    value(false, false);
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    str.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    str.append(s.data(), s.size());
    value(true, false);
    // Cleared after nested strings too, or their text would be prefixed to the next member's
    // value.
    str.clear();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    if (depth == 1) {
      // Without this reset, an unlisted member's value would be credited to the listed key before
      // it.
      slot = -1;
      for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        if (equalFold(key, kKeys[i])) {
          slot = static_cast<int>(i);
          break;
        }
      }
    }
    key.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) {
    scalarAtTop(true);
    value(false, true);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool scalar() {
    scalarAtTop(false);
    value(false, false);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = velmo::fuzz::Text(data, size);
  const auto got = DecodeStringMembers(body, {kKeys[0], kKeys[1], kKeys[2], kKeys[3]});

  json::parse_options opt;
  // Nesting beyond this sets ec, and the decoder is then required to fail as well, so its own
  // limit must not be higher.
  opt.max_depth = 10000;
  json::basic_parser<Walk> p(opt);
  json::error_code ec;
  // Passing false says no more input follows, so cut-off or empty text is an error.
  const std::size_t used = p.write_some(false, body.data(), body.size(), ec);
  // The parser stops after one complete value: for "{}{}" it takes 2 of 4 bytes, which counts as a
  // failure here.
  if (!ec && used < body.size()) ec = json::error::extra_data;
  const Walk& w = p.handler();
  // A top-level null passes and leaves the four expected values empty, just as {} does.
  const bool wantFail = ec || (!w.topObject && !w.topNull) || w.wrongKind;

  if (wantFail) {
    FUZZ_CHECK(!got, "{} decoded, though {}", Show(body),
               ec ? "it is no JSON" : (w.wrongKind ? "a listed member is no string" : "it is no object"));
    return 0;
  }
  FUZZ_CHECK(got.ok(), "{} failed: {}", Show(body), got.error().Text());
  // Checked first because the loop below indexes the result by slot.
  FUZZ_CHECK(got->size() == std::size(kKeys), "{} values for {} keys", got->size(), std::size(kKeys));
  for (std::size_t i = 0; i < std::size(kKeys); ++i)
    FUZZ_CHECK((*got)[i] == w.values[i], "{}: \"{}\" is {}, the last member sent says {}", Show(body), kKeys[i],
               Show((*got)[i]), Show(w.values[i]));
  return 0;
}
