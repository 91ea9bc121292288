#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "net/http/Handler.h"

namespace velmo::net {

// A route table over the decoded request path. A pattern ending in "/" is a
// subtree and matches itself and every path below it; any other pattern
// matches its exact path. An exact pattern beats a subtree, a longer subtree a
// shorter one. Patterns never name a method.
//
// Before matching, a path that cleaning would change is redirected (301) to
// its cleaned form, and the root of a subtree asked for without its trailing
// "/" (with no exact pattern of its own) is redirected to add it; both keep
// the query. A path that matches nothing gets 404 "404 page not found".
//
// Build the table with Handle, then serve: Handle is not safe to call once
// requests are served; Serve is safe to call from many connections at once.
class ServeMux final : public Handler {
 public:
  // Registers h for pattern, which must begin with "/" and not be taken yet.
  Error Handle(std::string pattern, HandlerPtr h);

  Task<void> Serve(ResponseWriter& w, Request& r) override;

  // The handler the table picks for a clean decoded path, or null when none
  // (a redirect to the subtree root counts as none).
  [[nodiscard]] Handler* Match(std::string_view path) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using ExactMap = std::unordered_map<std::string, HandlerPtr, StringHash, std::equal_to<>>;

  // Whether path + "/" is a registered subtree and path itself is no pattern.
  [[nodiscard]] bool redirectsToSubtree(std::string_view path) const;

  ExactMap exact_;
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string, HandlerPtr>> subtrees_;
};

}  // namespace velmo::net
