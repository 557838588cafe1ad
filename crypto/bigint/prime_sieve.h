// TPrimeSieve: the sieve of Eratosthenes over the odd numbers, used to list
// the small primes whose residues screen prime candidates before a
// probabilistic test.
//
// Layout: bit i (bit i mod 32 of word i div 32) stands for the odd number
// 2i + 3 and is set when that number is composite. A sieve made with limit L
// (values below 4 count as 4) has (L - 3) div 64 words, so it covers the odd
// numbers 3 .. 2 * BitCount() + 1; limit 16000 gives 249 words and reaches
// 15,937. The bits are fixed once the constructor returns, so a sieve may be
// read from any number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "base/rtl_classes.h"

namespace tavrin {

class TPrimeSieve : public TObject {
 public:
  TAVRIN_CLASS(TPrimeSieve, TObject)

  explicit TPrimeSieve(int Limit);

  // One more than the number of primes the sieve covers with 2 counted, that
  // is 2 + the odd primes up to 2 * BitCount() + 1.
  int GetCount() const noexcept;
  // The smallest prime above N that the sieve covers: 2 for N below 2, 3 for
  // N = 2, and 0 once N reaches the last number covered.
  int NextPrime(int N) const noexcept;

  int WordCount() const noexcept { return static_cast<int>(words_.size()); }
  int BitCount() const noexcept { return static_cast<int>(words_.size() * 32); }

 private:
  bool IsComposite(size_t Index) const noexcept { return (words_[Index / 32] >> (Index % 32)) & 1u; }

  std::vector<uint32_t> words_;
};

}  // namespace tavrin
