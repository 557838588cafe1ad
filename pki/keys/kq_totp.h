// TTOTPToken: time-based one-time passwords (RFC 6238) for applications;
// nothing in the library calls it. The current time is the library's clock
// (pki/x509/kq_clock.h), so tests set the moment a code is made for.
// Invariant: the decoded secret, the MAC and its key are wiped after use.
#pragma once

#include <cstdint>
#include <string>

#include "base/kq_base_utils.h"

namespace tavrin {

class TTOTPToken {
 public:
  TTOTPToken() = delete;

  // The code of the current Period-second step since 1970 (RFC 6238), from
  // the HMAC of the step counter under the Base32 Secret (characters outside
  // the alphabet skipped, "=" ending it) with HashAlgorithm, truncated as
  // RFC 4226 does and cut to Digits decimal digits (0 digits give 0). The
  // caller pads it with leading zeros for display. Digits outside 0 to 9 or
  // a Period below 1 raise EKqError 2; a hash whose digest is shorter than
  // 20 bytes cannot be truncated and raises 13.
  static int32_t Generate(const std::string& Secret, int32_t Period, int32_t Digits, TKqHashAlgorithm HashAlgorithm);
};

}  // namespace tavrin
