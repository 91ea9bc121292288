/*
 * Builds plain and wrapped errors, and classifies them by walking from the outermost error through
 * Cause() until it is null. Each New allocates its own object, so sentinels with equal texts stay
 * distinct.
 */
#include "base/Error.h"

namespace velmo {

Error Error::New(std::string text) { return Error(std::make_shared<const TextError>(std::move(text))); }

Error Error::New(ErrorKind kind, std::string text) {
  return Error(std::make_shared<const TextError>(std::move(text), kind));
}

Error Error::Wrap(std::string_view context, Error cause) {
  return Error(std::make_shared<const WrappedError>(std::string(context), std::move(cause)));
}

Error Error::Wrap(ErrorKind kind, std::string_view context, Error cause) {
  return Error(std::make_shared<const WrappedError>(std::string(context), std::move(cause), kind));
}

ErrorKind Error::Kind() const {
  for (const ErrorData* e = d_.get(); e; e = e->Cause())
    if (ErrorKind k = e->Kind(); k != ErrorKind::Unknown) return k;
  return ErrorKind::Unknown;
}

bool Error::Is(const Error& sentinel) const {
  // An empty sentinel means success, so only an empty error matches it.
  if (!sentinel.d_) return d_ == nullptr;
  for (const ErrorData* e = d_.get(); e; e = e->Cause())
    if (e == sentinel.d_.get() || e->Matches(sentinel.d_.get())) return true;
  return false;
}

}  // namespace velmo
