/*
 * Defines the manager's shared sentinel errors and the texts of its detailed ones. A detailed
 * error carries its own numbers and matches its sentinel through Matches, so a caller can test for
 * the limit alone.
 */
#include "zbserver/ManagerErrors.h"

#include <fmt/format.h>

namespace velmo::zbserver {

const Error ErrTooManyUsers = Error::New(ErrorKind::LimitReached, "托管用户进程已达上限");
const Error ErrPortExhausted = Error::New(ErrorKind::LimitReached, "端口池耗尽");
const Error ErrCoolingDown = Error::New(ErrorKind::Unavailable, "zb server 启动冷却中(近期连续启动失败)");
const Error ErrShuttingDown = Error::New(ErrorKind::Unavailable, "网关正在关闭,不再启动 zb server");

std::string StartError::Text() const { return "zb server 启动失败: " + LastError; }

std::string tooManyUsersError::Text() const { return fmt::format("托管用户进程已达上限({})", max); }

bool tooManyUsersError::Matches(const ErrorData* sentinel) const {
  // Compares addresses, not texts: another error with the same wording does not match.
  return sentinel == this || sentinel == ErrTooManyUsers.data();
}

std::string portExhaustedError::Text() const { return fmt::format("端口池耗尽({}-{})", min, max); }

bool portExhaustedError::Matches(const ErrorData* sentinel) const {
  return sentinel == this || sentinel == ErrPortExhausted.data();
}

}  // namespace velmo::zbserver
