#include "identity/ProviderJson.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/Strings.h"

namespace velmo::identity {
namespace {

namespace json = boost::json;

std::string_view kindName(json::kind k) {
  switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

}  // namespace

Result<std::vector<std::string>> DecodeStringMembers(std::string_view body,
                                                     std::initializer_list<std::string_view> keys) {
  json::parse_options opt;
  // Deep nesting in members that are not read must not fail the answer.
  opt.max_depth = 10000;
  json::parser p(json::storage_ptr(), opt);
  json::error_code ec;
  std::size_t used = p.write(body.data(), body.size(), ec);
  if (ec) return Error::New(fmt::format("json: {} at byte {}", ec.message(), used));
  json::value v = p.release();

  std::vector<std::string> out(keys.size());
  if (v.is_null()) return out;
  const json::object* obj = v.if_object();
  if (!obj) return Error::New(fmt::format("json: the answer is {}, not an object", kindName(v.kind())));
  for (const json::key_value_pair& member : *obj) {
    std::size_t i = 0;
    for (std::string_view key : keys) {
      if (EqualFoldASCII(member.key(), key)) {
        const json::value& val = member.value();
        if (const json::string* s = val.if_string()) {
          out[i].assign(s->data(), s->size());
        } else if (!val.is_null()) {
          return Error::New(fmt::format("json: \"{}\" is {}, not a string", std::string_view(member.key()),
                                        kindName(val.kind())));
        }
        break;
      }
      ++i;
    }
  }
  return out;
}

}  // namespace velmo::identity
