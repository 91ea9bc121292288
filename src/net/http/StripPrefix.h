#pragma once

#include <string>

#include "net/http/Handler.h"

namespace velmo::net {

// A handler that removes prefix from the start of the decoded path, and of the
// raw path when the request has one, and hands a copy of the request so
// changed (target included) to h; the request as received stays as it was.
// A path (or raw path) that does not begin with prefix gets 404 "404 page not found".
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

}  // namespace velmo::net
