#pragma once

#include <string>

// Listens on addr (host:port; the bind is retried for up to 10 s while the
// port is still held), then creates `log` + ".ready" and answers every
// request with 200 "impostor", appending each request as it came (request
// line, header fields, body) to `log`, one block per request beginning with
// the line "--- request" (a connection on which nothing came is noted as
// "--- connection, nothing sent"). Runs until killed; returns 1 when it
// cannot listen.
int RunImpostor(const std::string& addr, const std::string& log);
