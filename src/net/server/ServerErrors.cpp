/*
 * Defines the error constants the server's connection code shares, each built once with a fixed
 * text, and turns system error codes into text of the same lower-case style.
 */
#include "net/server/ServerErrors.h"

#include <cctype>

namespace velmo::net {

const Error ErrServerClosed = Error::New("server closed");
const Error ErrBodyNotAllowed = Error::New("response status allows no body");
const Error ErrContentLength = Error::New("wrote more than the declared Content-Length");
const Error ErrHijacked = Error::New("connection was taken over by the handler");
const Error ErrReadTimeout = Error::New("i/o timeout");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrMalformedChunk = Error::New("malformed chunked encoding");

// From here on each error also carries an ErrorKind, which the ones above are created without.
const Error ErrBadRequest = Error::New(ErrorKind::BadRequest, "400 Bad Request");
const Error ErrHeaderTooLarge = Error::New(ErrorKind::HeaderTooLarge, "431 Request Header Fields Too Large");
const Error ErrNotImplemented = Error::New(ErrorKind::NotImplemented, "501 Not Implemented");
const Error ErrExpectationFailed = Error::New(ErrorKind::ExpectationFailed, "417 Expectation Failed");
// Same kind as ErrBadRequest, so the kind alone cannot tell the two apart; the text does.
const Error ErrPlainHttpOnTls = Error::New(ErrorKind::BadRequest, "client sent an HTTP request to an HTTPS server");

// Changes at most the first character: "I/O error" stays, since '/' is not lower case, and a text
// under two characters is returned as it is.
std::string SystemErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // strerror capitalises the first word ("Address already in use"); acronyms stay.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace velmo::net
