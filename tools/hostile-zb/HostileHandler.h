#pragma once

#include <string>

#include "net/http/Handler.h"

// The routes of the hostile backend. Every route wants "Authorization:
// Bearer <token>", as the gateway sends it; without it: 401.
//   GET /v1/health   200 {"ok":true}
//   GET /v1/attack?what=W&arg=A...   200 {"success":bool,"detail":"..."},
//                    success true when the attack WORKED:
//     read    arg=PATH      the file could be read; detail: its first 4 KiB
//     list    arg=DIR       the directory could be listed; detail: the names, one a line
//     write   arg=PATH      the file could be created (or truncated) and written
//     mem     arg=PID       bytes of /proc/PID/mem could be read
//     signal  arg=PID sig=N kill(PID, N) succeeded (N defaults to 0)
//     bind    arg=PORT host=H  a TCP listener on H:PORT (H defaults to 127.0.0.1),
//                           with SO_REUSEADDR and SO_REUSEPORT, could be made
//     connect arg=HOST:PORT path=P uid=U  a TCP connection could be made; a GET
//                           of P (default "/") is sent, with "X-PLX-UID: U" when
//                           U is given; detail: the answer's status line
//     orphan                a child in a new session that ignores SIGTERM lives
//                           on; detail: its pid as the child sees it
//     alloc   arg=MIB       MIB MiB allocated and every page written, and the
//                           process lived to answer
//     fork    arg=N         N forks succeeded (the children are killed at once);
//                           detail: how many did
//     secrets arg=A,B,...   any of the named variables (default: the gateway's
//                           secret settings) is in this process's environment;
//                           detail: the names found
//   anything else    200 {"ok":true,"pid":N,"dataDir":"..."}
class HostileHandler final : public velmo::net::Handler {
 public:
  HostileHandler(std::string token, std::string dataDir);

  velmo::net::Task<void> Serve(velmo::net::ResponseWriter& w, velmo::net::Request& r) override;

 private:
  const std::string token_;
  const std::string dataDir_;
};
