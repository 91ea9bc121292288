#include "net/http/ErrorResponse.h"

#include <gtest/gtest.h>

#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "net/server/ServerErrors.h"

namespace velmo::net {
namespace {

// The statuses the system answers are part of its interface.
TEST(ErrorResponse, EachKindHasItsStatus) {
  const std::pair<ErrorKind, int> cases[] = {
      {ErrorKind::Unknown, 500},          {ErrorKind::BadRequest, 400},     {ErrorKind::Unauthenticated, 401},
      {ErrorKind::MethodNotAllowed, 405}, {ErrorKind::Conflict, 409},       {ErrorKind::TooLarge, 413},
      {ErrorKind::ExpectationFailed, 417}, {ErrorKind::Misdirected, 421},   {ErrorKind::LimitReached, 429},
      {ErrorKind::HeaderTooLarge, 431},
      {ErrorKind::NotImplemented, 501},   {ErrorKind::BadUpstream, 502},    {ErrorKind::Unavailable, 503},
  };
  for (const auto& [kind, status] : cases) EXPECT_EQ(HttpStatus(kind), status) << static_cast<int>(kind);
}

// The answer's status follows the kind through the chain of causes; the body is
// the whole text; a length the handler declared before does not go out.
TEST(ErrorResponse, ErrorAnswerWritesTheKindsStatusAndTheText) {
  struct Case {
    const char* name;
    Error err;
    int status;
    std::string body;
  };
  const Error down = Error::New(ErrorKind::Unavailable, "down");
  const Case cases[] = {
      {"kind of the cause", Error::Wrap("start u", Error::Wrap("spawn", down)), 503, "start u: spawn: down\n"},
      {"kind of the wrap", Error::Wrap(ErrorKind::TooLarge, "read request body", ErrReadTimeout), 413,
       "read request body: i/o timeout\n"},
      {"no kind", Error::New("oops"), 500, "oops\n"},
      {"server's own", ErrHeaderTooLarge, 431, "431 Request Header Fields Too Large\n"},
  };
  for (const Case& c : cases) {
    ResponseRecorder rec;
    rec.Header().set(http::field::content_length, "99");
    RunTask(ErrorAnswer(rec, c.err));
    EXPECT_EQ(rec.status(), c.status) << c.name;
    EXPECT_EQ(rec.body(), c.body) << c.name;
    EXPECT_EQ(rec.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(rec.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(rec.header("Content-Length"), "") << c.name;
  }
}

}  // namespace
}  // namespace velmo::net
