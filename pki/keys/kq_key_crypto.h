// Test-only view into the secret exponentiations of TKqKey's public-key
// operations (kq_key_crypto.cpp). While a trace is installed on a thread,
// every exponentiation with a secret exponent or a secret base that a key
// runs on that thread goes through the counting form of the constant-time
// exponentiation and is recorded here, together with the blinded value an
// RSA private operation actually exponentiates. Nothing is recorded, and the
// plain exponentiation runs, when no trace is installed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypto/bigint/big_integer.h"

namespace tavrin::key_testing {

struct TSecretPowerRecord {
  std::string Name;  // "RSA m1", "RSA m2", "DSA G^k"
  std::unique_ptr<TBigInteger> Base;
  int ExponentBits = 0;
  bigint_testing::TModPowCounts Counts;
};

struct TPrivateOpTrace {
  std::vector<TSecretPowerRecord> Powers;
  // The input of each RSA private operation after blinding (x · r^E mod N).
  std::vector<std::unique_ptr<TBigInteger>> BlindedInputs;
};

// Installs Trace on the current thread for the scope's life.
class TScopedPrivateOpTrace {
 public:
  explicit TScopedPrivateOpTrace(TPrivateOpTrace& Trace) noexcept;
  ~TScopedPrivateOpTrace();
  TScopedPrivateOpTrace(const TScopedPrivateOpTrace&) = delete;
  TScopedPrivateOpTrace& operator=(const TScopedPrivateOpTrace&) = delete;

 private:
  TPrivateOpTrace* previous_;
};

}  // namespace tavrin::key_testing
