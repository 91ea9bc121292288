#pragma once

#include <string>

#include "net/http/Handler.h"

namespace velmo::net {

// A handler serving the files below root (a directory; "" means the working
// directory). The cleaned request path is looked up below root and never
// leads outside it; symbolic links inside the tree are followed.
//
// Files go out with Content-Type from the extension or, failing that, from
// their first bytes, Last-Modified, Accept-Ranges and Content-Length; range
// requests (one range: 206, several: multipart/byteranges, none that fits:
// 416) and conditions on the modification time (If-Modified-Since: 304,
// If-Unmodified-Since: 412) are honoured; HEAD gets no body. A directory
// answers with its index.html, else with a listing of its entries.
// Redirects (301, query kept): ".../index.html" to ".../", a directory
// without its trailing "/" to add it, a file with a trailing "/" to drop it.
// A missing file answers 404 "404 page not found", a file that may not be
// read 403 "403 Forbidden", other failures 500 "500 Internal Server Error".
HandlerPtr FileServer(std::string root);

}  // namespace velmo::net
