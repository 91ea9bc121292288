#pragma once

#include <string>

#include "base/Error.h"

namespace velmo::zbserver {

// The user limit is reached; tooManyUsersError counts as it.
extern const Error ErrTooManyUsers;
// No free port is left in the pool; portExhaustedError counts as it.
extern const Error ErrPortExhausted;
// A start was refused because the uid's last start failed only recently.
extern const Error ErrCoolingDown;
// The gateway is shutting down: no backend is started any more, since it
// would outlive the gateway.
extern const Error ErrShuttingDown;

// Kinds: the limits (users, ports) are LimitReached, a backend that is not
// running and cannot be started now (StartError, cooling down, shutting down)
// is Unavailable; the manager's other errors (directories, a bad backend
// address) are BadUpstream.

// A start attempt ended with the backend not running. Recognised by its type:
// err.As<StartError>().
class StartError final : public ErrorData {
 public:
  explicit StartError(std::string lastError) : LastError(std::move(lastError)) {}
  [[nodiscard]] std::string Text() const override;
  [[nodiscard]] ErrorKind Kind() const override { return ErrorKind::Unavailable; }

  std::string LastError;  // the backend's own failure text, may be empty
};

// A new uid was refused because max uids are registered already.
class tooManyUsersError final : public ErrorData {
 public:
  explicit tooManyUsersError(int max) : max(max) {}
  [[nodiscard]] std::string Text() const override;
  [[nodiscard]] bool Matches(const ErrorData* sentinel) const override;
  [[nodiscard]] ErrorKind Kind() const override { return ErrorKind::LimitReached; }

  int max;
};

// Every port of min..max is registered or could not be bound.
class portExhaustedError final : public ErrorData {
 public:
  portExhaustedError(int min, int max) : min(min), max(max) {}
  [[nodiscard]] std::string Text() const override;
  [[nodiscard]] bool Matches(const ErrorData* sentinel) const override;
  [[nodiscard]] ErrorKind Kind() const override { return ErrorKind::LimitReached; }

  int min;
  int max;
};

}  // namespace velmo::zbserver
