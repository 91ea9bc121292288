#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/ErrorKind.h"

namespace velmo {

// Error is a value: empty means success. A non-empty error has a text and may
// wrap a cause. Sentinels are Errors made once (`Error::New`) and compared by
// identity; `Is` walks the chain of causes. A detailed kind derives from
// ErrorData and overrides `Matches` to answer yes for its sentinel.
// Each error also has an ErrorKind: the first one set, walking from the
// outermost error to its causes, so wrapping keeps the cause's kind unless the
// wrap sets one of its own.
class ErrorData {
 public:
  virtual ~ErrorData() = default;
  // The full text of this error, causes included.
  [[nodiscard]] virtual std::string Text() const = 0;
  // The wrapped cause, or null.
  [[nodiscard]] virtual const ErrorData* Cause() const { return nullptr; }
  // Whether this error counts as `sentinel` by itself (not through its cause).
  [[nodiscard]] virtual bool Matches(const ErrorData* sentinel) const { return sentinel == this; }
  // This error's own kind; Unknown leaves it to the cause.
  [[nodiscard]] virtual ErrorKind Kind() const { return ErrorKind::Unknown; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::shared_ptr<const ErrorData> d) : d_(std::move(d)) {}

  // A new, distinct error with this text (also the way to make a sentinel).
  static Error New(std::string text);
  static Error New(ErrorKind kind, std::string text);
  // An error whose text is "<context>: <cause text>" and which wraps cause;
  // its kind is the cause's, or the one given.
  static Error Wrap(std::string_view context, Error cause);
  static Error Wrap(ErrorKind kind, std::string_view context, Error cause);
  // Makes a detailed kind: Error::Make<tooManyUsersError>(50).
  template <class T, class... A>
  static Error Make(A&&... a) {
    return Error(std::make_shared<const T>(std::forward<A>(a)...));
  }

  [[nodiscard]] bool ok() const { return d_ == nullptr; }
  explicit operator bool() const { return d_ != nullptr; }  // true when failed
  [[nodiscard]] std::string Text() const { return d_ ? d_->Text() : std::string(); }
  // The first kind set in the chain of causes; Unknown when none is (or when empty).
  [[nodiscard]] ErrorKind Kind() const;

  // Whether this error or any cause in its chain is (or matches) sentinel.
  [[nodiscard]] bool Is(const Error& sentinel) const;
  // The first error in the chain of kind T, or null.
  template <class T>
  [[nodiscard]] const T* As() const {
    for (const ErrorData* e = d_.get(); e; e = e->Cause())
      if (auto* t = dynamic_cast<const T*>(e)) return t;
    return nullptr;
  }
  [[nodiscard]] const ErrorData* data() const { return d_.get(); }
  // Identity comparison (same error value).
  friend bool operator==(const Error& a, const Error& b) { return a.d_ == b.d_; }

 private:
  std::shared_ptr<const ErrorData> d_;
};

// A plain error with a fixed text.
class TextError : public ErrorData {
 public:
  explicit TextError(std::string text, ErrorKind kind = ErrorKind::Unknown) : text_(std::move(text)), kind_(kind) {}
  [[nodiscard]] std::string Text() const override { return text_; }
  [[nodiscard]] ErrorKind Kind() const override { return kind_; }

 private:
  std::string text_;
  ErrorKind kind_;
};

// "<context>: <cause>".
class WrappedError : public ErrorData {
 public:
  WrappedError(std::string context, Error cause, ErrorKind kind = ErrorKind::Unknown)
      : context_(std::move(context)), cause_(std::move(cause)), kind_(kind) {}
  [[nodiscard]] std::string Text() const override { return context_ + ": " + cause_.Text(); }
  [[nodiscard]] const ErrorData* Cause() const override { return cause_.data(); }
  [[nodiscard]] ErrorKind Kind() const override { return kind_; }

 private:
  std::string context_;
  Error cause_;
  ErrorKind kind_;
};

}  // namespace velmo
