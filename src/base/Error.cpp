#include "base/Error.h"

namespace velmo {

Error Error::New(std::string text) { return Error(std::make_shared<const TextError>(std::move(text))); }

Error Error::Wrap(std::string_view context, Error cause) {
  return Error(std::make_shared<const WrappedError>(std::string(context), std::move(cause)));
}

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.d_) return d_ == nullptr;
  for (const ErrorData* e = d_.get(); e; e = e->Cause())
    if (e == sentinel.d_.get() || e->Matches(sentinel.d_.get())) return true;
  return false;
}

}  // namespace velmo
