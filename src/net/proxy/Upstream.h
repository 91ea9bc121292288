#pragma once

#include <boost/url/url.hpp>

#include <string>

namespace velmo::net {

// Where a forwarded request goes: a backend's absolute URL and its bearer token.
// Of the URL, the scheme, the host (with port) and the query take part in
// forwarding; its path, user information and fragment do not. An empty token
// adds no Authorization header and leaves the client's own in place.
struct Upstream {
  boost::urls::url Target;
  std::string Token;
};

}  // namespace velmo::net
