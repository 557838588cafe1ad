// Exception classes with fixed meanings in the style of a managed class
// library, raised by the pipes, the transport and the secure library, and
// CloneException, which copies one of them for raising again elsewhere.
// AggregateException owns its inner exceptions (shared between copies of the
// aggregate, since a thrown exception object may be copied).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/rtl_exception.h"

namespace tavrin {

class ArgumentException : public Exception {
 public:
  ArgumentException() = default;
  explicit ArgumentException(std::string msg) : Exception(std::move(msg)) {}
  static ArgumentException Create() { return ArgumentException(); }
  static ArgumentException CreateMsg(std::string msg) { return ArgumentException(std::move(msg)); }
  TAVRIN_EXCEPTION_CLASS(ArgumentException, Exception)
};

class NotSupportedException : public Exception {
 public:
  NotSupportedException() = default;
  explicit NotSupportedException(std::string msg) : Exception(std::move(msg)) {}
  TAVRIN_EXCEPTION_CLASS(NotSupportedException, Exception)
};

TAVRIN_DECLARE_EXCEPTION(InvalidDataException, Exception)
TAVRIN_DECLARE_EXCEPTION(InvalidOperationException, Exception)
TAVRIN_DECLARE_EXCEPTION(JSONException, Exception)
TAVRIN_DECLARE_EXCEPTION(OperationCanceledException, Exception)

class AggregateException : public Exception {
 public:
  // Takes ownership of the inner exceptions; null entries are dropped. The
  // message is their messages joined by CR LF.
  explicit AggregateException(std::vector<std::unique_ptr<Exception>> inner);
  static AggregateException Create(std::vector<std::unique_ptr<Exception>> inner) {
    return AggregateException(std::move(inner));
  }

  const std::vector<std::shared_ptr<const Exception>>& InnerExceptions() const noexcept { return inner_; }

  TAVRIN_EXCEPTION_CLASS(AggregateException, Exception)

 private:
  std::vector<std::shared_ptr<const Exception>> inner_;
};

// A new exception of E's exact class when that is ArgumentException,
// InvalidDataException, InvalidOperationException, JSONException or
// OperationCanceledException (by exact class name: a subclass does not
// match), else a plain Exception, with E's message. Null gives null.
std::unique_ptr<Exception> CloneException(const Exception* E);

}  // namespace tavrin
