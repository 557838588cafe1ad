// The elliptic-curve table: one TKqECParameters row per TKqECName, in the
// enumeration's order, so that a curve's row is found by indexing with its
// name. A row names the engine class that serves the curve, the byte length
// of one coordinate, the domain parameters as upper-case hexadecimal text, the
// curve's object identifier and its SSH name (the OID again when it has none).
//
// The rows are generated once from published parameters by
// crypto/ec/gen_curve_table.py (ec_curve_table.cpp); the table is built on
// first use and never changes, so any thread may read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/kq_base_utils.h"
#include "base/kq_errors.h"

namespace tavrin {

class TKqECCryptographyClass;

inline constexpr size_t kKqECNameCount = static_cast<size_t>(sect571k1) + 1;

struct TKqECParameters {
  TKqECName ECName;
  // The engine class that serves the row.
  const TKqECCryptographyClass* CryptographyClass;
  int32_t Size;
  const char* P;
  const char* A;
  const char* B;
  const char* Gx;
  const char* Gy;
  const char* N;
  const char* OId;
  const char* SSHName;
};

const std::array<TKqECParameters, kKqECNameCount>& KqECParametersTable();

// The row of a curve: the table indexed by Name. A value outside the
// enumeration (only reachable through a cast) raises EKqError 224.
inline const TKqECParameters& KqECParameters(TKqECName Name) {
  const size_t index = static_cast<size_t>(Name);
  if (index >= kKqECNameCount) throw EKqError(seUnknownEllipticCurveId);
  return KqECParametersTable()[index];
}

}  // namespace tavrin
