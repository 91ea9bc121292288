#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/Asio.h"

namespace velmo::net {

// What a gateway keeps from the upstreams it forwards to: request fields and
// cookies that are its own business (a front proxy's shared secret, its own
// login cookies). Made once where the gateway wires its proxy; forwarding
// only reads it, from any number of requests at once.
class RequestScrub {
 public:
  // What FilterCookies did with a Cookie field's value.
  enum class CookieResult {
    Keep,     // none of the names: the value goes on as it is
    Replace,  // some dropped: what is left is in out
    Drop,     // nothing left: the field goes
  };

  // fields: names of fields never sent on (compared without regard to case);
  // cookies: names of cookies never sent on (compared exactly).
  RequestScrub(const std::vector<std::string>& fields, std::vector<std::string> cookies);

  // Whether a field of this name is left out. f is name's constant
  // (http::field::unknown for names without one), compared first.
  [[nodiscard]] bool DropsField(http::field f, std::string_view name) const;
  [[nodiscard]] bool DropsCookies() const { return !cookies_.empty(); }

  // A Cookie field's value without the cookies of those names. A cookie's
  // name is what comes before its "=", blanks around it ignored, as the
  // gateway looks a cookie up; pieces without "=" are nobody's and stay.
  // What is left keeps its order and its bytes, with the ";" between pieces
  // (empty pieces and the blanks at the ends go). Nothing is copied unless
  // something is dropped.
  CookieResult FilterCookies(std::string_view value, std::string& out) const;

 private:
  std::vector<std::pair<http::field, std::string>> fields_;
  std::vector<std::string> cookies_;
};

}  // namespace velmo::net
