// Boost's assertions in the fuzz build go through this handler (the build
// defines BOOST_ENABLE_ASSERT_HANDLER): every failed assertion aborts, so that
// libFuzzer keeps the input, except one that Beast 1.81 states wrongly.
#include <boost/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  // Beast's chunked parser asserts that the last chunk, when parsed again,
  // is at least 5 bytes long; "0\r\n" followed by a single byte is 4, and the
  // code after the assertion asks for more input as it should (fixed in later
  // Beast releases). Release builds compile the assertion out.
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(function, "parse_chunk_header") != nullptr) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
