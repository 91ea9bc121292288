#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/Duration.h"
#include "base/Result.h"

namespace velmo::identity {

// The blocking HTTP(S) client of the calls to the identity server. Every call
// goes through one libcurl share of the whole process (connections, DNS
// answers and TLS sessions), so a login reuses the connection of the last one.
// libcurl's defaults stand: certificates are checked (against the system's
// trust store; SSL_CERT_FILE and SSL_CERT_DIR apply as they do to the gateway's
// other HTTPS connections) and the proxy variables of the environment apply. Redirects are followed, at most 10 of them, over
// http and https only. Safe from any thread; never call it on an I/O thread.
class ProviderHttp {
 public:
  // The most read of an answer's body; the rest is left unread.
  static constexpr std::size_t kMaxBody = 1 << 20;

  struct Call {
    std::string method;                // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  // "Name: value" lines
    std::string body;                  // sent by a POST
    Duration limit{0};                 // for the whole call, redirects included; zero or less: none
  };

  struct Answer {
    int status = 0;
    std::string body;  // at most kMaxBody bytes
  };

  // Sends the call and reads the answer. An error means that no answer's head
  // arrived (bad URL, connection, TLS or protocol failure, the limit, too
  // many redirects); its text starts with the method and URL and never
  // carries a header or the body sent. Once the head has arrived, whatever ends
  // the body (its end, kMaxBody, a broken connection, the limit) ends it with
  // what was read so far.
  [[nodiscard]] static Result<Answer> Do(const Call& call);
};

}  // namespace velmo::identity
