#pragma once

#include <string_view>

#include "net/Asio.h"
#include "net/http/Request.h"
#include "net/http/ResponseWriter.h"

namespace velmo::net {

// Answers with a redirect to location (already escaped; control and non-ASCII
// bytes are escaped again so the header stays one clean line). Unless the
// handler set a Content-Type, a GET gets a short HTML body naming the target
// and GET and HEAD get Content-Type "text/html; charset=utf-8".
Task<void> Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// The text of a status code ("Moved Permanently"), "" for an unknown one.
std::string_view StatusText(int status);

}  // namespace velmo::net
