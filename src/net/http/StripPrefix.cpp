/*
 * Checks that the decoded path, and the raw path when there is one, begins with the prefix, then
 * cuts it from a copy of the request. The copy's target is rebuilt from the shortened path and the
 * received query before the wrapped handler runs on it.
 */
#include "net/http/StripPrefix.h"

#include <string_view>

#include "net/http/ErrorResponse.h"
#include "net/url/Url.h"

namespace velmo::net {
namespace {

class prefixStripper final : public Handler {
 public:
  prefixStripper(std::string prefix, HandlerPtr h) : prefix_(std::move(prefix)), h_(std::move(h)) {}

  Task<void> Serve(ResponseWriter& w, Request& r) override {
    bool hasRaw = !r.rawPath.empty();
    if (!r.path.starts_with(prefix_) || (hasRaw && !r.rawPath.starts_with(prefix_))) {
      co_await ErrorResponse(w, "404 page not found", 404);
      co_return;
    }
    Request inner = r;
    inner.path.erase(0, prefix_.size());
    if (hasRaw) {
      inner.rawPath.erase(0, prefix_.size());
      // Keep rawPath only where it says more than the standard escaping.
      if (PathEscape(inner.path) == inner.rawPath) inner.rawPath.clear();
    }
    // With prefix "/api", the target "/api/x?a=1" becomes "/x?a=1". The query is cut from the
    // received target with its "?", so its bytes pass unchanged.
    std::string_view target = r.target;
    auto q = target.find('?');
    std::string newTarget = inner.EscapedPath();
    if (q != std::string_view::npos) newTarget.append(target.substr(q));
    inner.target = std::move(newTarget);
    co_await h_->Serve(w, inner);
  }

 private:
  std::string prefix_;
  HandlerPtr h_;
};

}  // namespace

HandlerPtr StripPrefix(std::string prefix, HandlerPtr h) {
  return std::make_shared<prefixStripper>(std::move(prefix), std::move(h));
}

}  // namespace velmo::net
