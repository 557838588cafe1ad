// Construction of the coded error classes and the variant-array status check.
#include "base/cr_errors.h"

namespace tavrin {

namespace {

// Settles the message before the base class is built and picks the exception class by status; any
// status other than the two named ones passes an empty message and so gets the default text.
std::string SafeArrayMessage(int32_t errorCode, const std::string& msg) {
  if (!msg.empty()) return msg;
  return Format("Unexpected variant or safe array error: %s%.8X", msg.c_str(),
                static_cast<unsigned>(static_cast<uint32_t>(errorCode)));
}

}  // namespace

ESafeArrayError::ESafeArrayError(int32_t errorCode, const std::string& msg)
    : Exception(SafeArrayMessage(errorCode, msg)), errorCode_(errorCode) {}

void SafeArrayError(int32_t status) {
  switch (status) {
    case VAR_ARRAY_BOUNDS_STATUS:
      throw ESafeArrayBoundsError(status, "Variant array bounds error");
    case VAR_ARRAY_LOCKED_STATUS:
      throw ESafeArrayLockedError(status, "Variant array locked");
    // SafeArrayCheck sends only negative codes here, but a direct call throws for any status.
    default:
      throw ESafeArrayError(status, "");
  }
}

}  // namespace tavrin
