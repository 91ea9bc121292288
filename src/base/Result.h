#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/Error.h"

namespace velmo {

// The error a Result made from an empty Error holds instead (release builds).
inline const Error& EmptyResultError() {
  static const Error e = Error::New("empty error");
  return e;
}

// Result<T> is a tagged value: either a T or a non-empty Error, never neither.
//
// Whether an Error is empty is only known at run time, so making a Result from
// an empty Error is caught there rather than by the type: it is a programming
// error, which a debug build stops at once (assert). A release build does not
// stop the process for it; the Result then holds the distinct error
// EmptyResultError() ("empty error"), so the caller still sees a failure
// instead of a success with no value behind it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, nonEmpty(std::move(err))) {}  // NOLINT

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // The error; empty when the Result holds a value.
  [[nodiscard]] const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  static Error nonEmpty(Error err) {
    assert(err && "Result made from an empty Error");
    return err ? std::move(err) : EmptyResultError();
  }

  std::variant<T, Error> v_;
};

}  // namespace velmo
