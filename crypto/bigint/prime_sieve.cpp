// The odd-number sieve. Crossing out starts at index i + step, which stands
// for 3 * (2i + 3): every odd multiple of a prime below 2i + 3 is already
// set, so crossing out from there on is enough, and only the indexes up to
// round(sqrt(bits)) can start a pass (index i stands for 2i + 3, whose square
// lies beyond the sieve long before that).
#include "crypto/bigint/prime_sieve.h"

#include <bit>
#include <cmath>

namespace tavrin {

TPrimeSieve::TPrimeSieve(int Limit) {
  if (Limit < 4) Limit = 4;
  words_.assign(static_cast<size_t>(Limit - 3) / 64, 0);
  const size_t bits = words_.size() * 32;
  const size_t last = static_cast<size_t>(std::lround(std::sqrt(static_cast<double>(bits))));
  for (size_t i = 0; i <= last && i < bits; ++i) {
    if (IsComposite(i)) continue;
    const size_t step = 2 * i + 3;
    for (size_t j = i + step; j < bits; j += step) words_[j / 32] |= uint32_t{1} << (j % 32);
  }
}

int TPrimeSieve::GetCount() const noexcept {
  int composites = 0;
  for (uint32_t w : words_) composites += std::popcount(w);
  return 2 + BitCount() - composites;
}

int TPrimeSieve::NextPrime(int N) const noexcept {
  if (N < 2) return 2;
  if (N == 2) return 3;
  const size_t bits = words_.size() * 32;
  for (size_t i = static_cast<size_t>(N - 3) / 2 + 1; i < bits; ++i)
    if (!IsComposite(i)) return static_cast<int>(2 * i + 3);
  return 0;
}

}  // namespace tavrin
