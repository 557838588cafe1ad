// Error classes that carry a numeric code: ECRError, the data-access error
// that server errors derive from, and the ESafeArrayError family that reports
// variant-array failures by their status code. The code is fixed at
// construction; SafeArrayCheck turns a failed status into the matching class.
#pragma once

#include <cstdint>
#include <string>

#include "base/rtl_exception.h"

namespace tavrin {

// General data-access error with a 32-bit code; the message is kept exactly
// as given (no prefix, no formatting).
class ECRError : public Exception {
 public:
  ECRError(int32_t errorCode, std::string msg) : Exception(std::move(msg)), errorCode_(errorCode) {}

  int32_t ErrorCode() const noexcept { return errorCode_; }
  void SetErrorCode(int32_t code) noexcept { errorCode_ = code; }

  TAVRIN_EXCEPTION_CLASS(ECRError, Exception)

 private:
  int32_t errorCode_;
};

// Variant-array failure carrying its status code. An empty message is
// replaced by "Unexpected variant or safe array error: " and the code's
// 32-bit pattern as eight upper-case hex digits.
class ESafeArrayError : public Exception {
 public:
  ESafeArrayError(int32_t errorCode, const std::string& msg);

  int32_t ErrorCode() const noexcept { return errorCode_; }
  void SetErrorCode(int32_t code) noexcept { errorCode_ = code; }

  TAVRIN_EXCEPTION_CLASS(ESafeArrayError, Exception)

 private:
  int32_t errorCode_;
};

TAVRIN_DECLARE_EXCEPTION(ESafeArrayCreateError, ESafeArrayError)
TAVRIN_DECLARE_EXCEPTION(ESafeArrayBoundsError, ESafeArrayError)
TAVRIN_DECLARE_EXCEPTION(ESafeArrayLockedError, ESafeArrayError)

// Status codes of variant-array operations.
inline constexpr int32_t VAR_ARRAY_BOUNDS_STATUS = static_cast<int32_t>(0x8002000BU);
inline constexpr int32_t VAR_ARRAY_LOCKED_STATUS = static_cast<int32_t>(0x8002000DU);

// Raises the error for a failed status: ESafeArrayBoundsError ("Variant array
// bounds error") for 0x8002000B, ESafeArrayLockedError ("Variant array
// locked") for 0x8002000D, ESafeArrayError with the default text otherwise.
[[noreturn]] void SafeArrayError(int32_t status);

// Passes a succeeded status (sign bit clear) back; raises for a failed one.
inline int32_t SafeArrayCheck(int32_t status) {
  if (status < 0) SafeArrayError(status);
  return status;
}

}  // namespace tavrin
