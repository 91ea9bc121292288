#pragma once

#include <string>

#include "base/Error.h"
#include "net/Asio.h"

namespace velmo::net {

// Serve's result once Shutdown has run.
extern const Error ErrServerClosed;
// A body write on a response whose status (1xx, 204, 304) allows no body.
extern const Error ErrBodyNotAllowed;
// A body write beyond the Content-Length the handler declared.
extern const Error ErrContentLength;
// A write on a response whose connection the handler has taken over.
extern const Error ErrHijacked;
// A request body read that went past the server's read time limit.
extern const Error ErrReadTimeout;
// The client closed the connection before the request body ended.
extern const Error ErrUnexpectedEOF;
// The request body's chunked framing is malformed.
extern const Error ErrMalformedChunk;

// The server's own answers to a request it does not hand to the handler; the
// text is the answer's body.
extern const Error ErrBadRequest;          // "400 Bad Request"
extern const Error ErrHeaderTooLarge;      // "431 Request Header Fields Too Large"
extern const Error ErrNotImplemented;      // "501 Not Implemented": a transfer coding other than chunked
extern const Error ErrExpectationFailed;   // "417 Expectation Failed": an Expect other than 100-continue
extern const Error ErrPlainHttpOnTls;      // 400: plain HTTP sent to the HTTPS listener

// The text of a system error in the usual lower-case form: "address already in use".
std::string SystemErrorText(const boost::system::error_code& ec);

}  // namespace velmo::net
