#pragma once

#include <memory>
#include <optional>

#include "net/server/Server.h"
#include "net/server/TlsServerContext.h"

namespace velmo {

// HTTPS on the gateway's own listener: VELMO_TLS_CERT (PEM, the chain may
// follow the certificate) and VELMO_TLS_KEY (PEM). Both set: ADDR speaks HTTPS
// only. SIGHUP reads the files again (a certificate renewal): new connections
// get the new pair, open ones keep theirs, and a pair that fails to load
// leaves the old one in place.
class ListenerTls {
 public:
  // Whether either setting is present: SIGHUP is then caught from the start.
  static bool Requested();
  // nullopt when neither is set. One without the other, or files that cannot
  // be read or do not match, is a fatal line naming the setting and the cause.
  static std::optional<ListenerTls> FromEnvironment();

  // The context made at start-up.
  [[nodiscard]] const std::shared_ptr<const net::TlsServerContext>& Context() const { return ctx_; }
  // Loads the files again and hands the pair to server; logs either way.
  // Blocking (reads files): from the signal task's thread.
  void Reload(net::Server& server) const;

 private:
  explicit ListenerTls(net::TlsServerContext::Files files) : files_(std::move(files)) {}
  net::TlsServerContext::Files files_;
  std::shared_ptr<const net::TlsServerContext> ctx_;
};

}  // namespace velmo
