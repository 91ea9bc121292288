#include "identity/ProviderJson.h"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "base/Strings.h"

namespace velmo::identity {
namespace {

namespace json = boost::json;

// Reads the listed members of the top-level object as the parser meets them,
// in the order sent. (A parsed json::object would keep only one of several
// members with the same name, in the place of the first: the last one sent
// would not be the one that counts.)
class MemberWalk {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit MemberWalk(std::initializer_list<std::string_view> keys) : keys_(keys), values_(keys.size()) {}

  // What the top level was: "" for an object or null, else its kind's name.
  [[nodiscard]] std::string_view topKind() const { return topKind_; }
  // The first listed member of the wrong kind, as an error text; "" when none.
  [[nodiscard]] const std::string& kindError() const { return kindError_; }
  std::vector<std::string>& values() { return values_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return open("an array"); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(depth_ == 0 ? "" : "an object"); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (wanted()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 0) topKind_ = "a string";
    if (wanted()) {
      text_.append(s.data(), s.size());
      values_[slot_] = std::move(text_);
      text_.clear();
    }
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    slot_ = kNone;
    std::size_t i = 0;
    for (std::string_view k : keys_) {
      if (EqualFoldASCII(key_, k)) {
        slot_ = i;
        name_ = key_;
        break;
      }
      ++i;
    }
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar("a number"); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar("a number"); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar("a number"); }
  bool on_bool(bool, json::error_code&) { return scalar("a boolean"); }
  bool on_null(json::error_code&) {
    if (depth_ == 1) slot_ = kNone;  // null counts as absent
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static constexpr std::size_t kNone = std::size_t(-1);

  // Whether the value being read is a listed member's.
  [[nodiscard]] bool wanted() const { return depth_ == 1 && slot_ != kNone; }

  // A listed member holds a value of another kind than string.
  void wrongKind(std::string_view kind) {
    if (kindError_.empty()) kindError_ = fmt::format("json: \"{}\" is {}, not a string", name_, kind);
    slot_ = kNone;
  }
  bool scalar(std::string_view kind) {
    if (depth_ == 0) topKind_ = kind;
    if (wanted()) wrongKind(kind);
    return true;
  }
  bool open(std::string_view kind) {
    if (depth_ == 0) topKind_ = kind;
    if (wanted()) wrongKind(kind);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::initializer_list<std::string_view> keys_;
  std::vector<std::string> values_;
  std::size_t depth_ = 0;
  std::size_t slot_ = kNone;
  std::string key_;   // a top-level member's name as it arrives
  std::string name_;  // the name of the listed member being read
  std::string text_;  // the listed member's string value so far
  std::string_view topKind_;
  std::string kindError_;
};

}  // namespace

Result<std::vector<std::string>> DecodeStringMembers(std::string_view body,
                                                     std::initializer_list<std::string_view> keys) {
  json::parse_options opt;
  // Deep nesting in members that are not read must not fail the answer.
  opt.max_depth = 10000;
  json::basic_parser<MemberWalk> p(opt, keys);
  json::error_code ec;
  std::size_t used = p.write_some(false, body.data(), body.size(), ec);
  if (!ec && used < body.size()) ec = json::error::extra_data;
  if (ec) return Error::New(fmt::format("json: {} at byte {}", ec.message(), used));

  MemberWalk& walk = p.handler();
  if (!walk.topKind().empty())
    return Error::New(fmt::format("json: the answer is {}, not an object", walk.topKind()));
  if (!walk.kindError().empty()) return Error::New(walk.kindError());
  return std::move(walk.values());
}

}  // namespace velmo::identity
