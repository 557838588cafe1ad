#include "crypto/bigint/modp_primes.h"

#include <memory>

#include "base/kq_modp.h"

// Each prime is parsed on first use (a thread-safe static) and never changed.
#define TAVRIN_MODP_PRIME(Bits)                                               \
  const TBigInteger& ModpPrime##Bits() {                                      \
    static const std::unique_ptr<TBigInteger> p = BigIntegerFromHexText(ModpPrime##Bits##Text); \
    return *p;                                                                \
  }

namespace tavrin {

TAVRIN_MODP_PRIME(1024)
TAVRIN_MODP_PRIME(1536)
TAVRIN_MODP_PRIME(2048)
TAVRIN_MODP_PRIME(3072)
TAVRIN_MODP_PRIME(4096)
TAVRIN_MODP_PRIME(6144)
TAVRIN_MODP_PRIME(8192)

}  // namespace tavrin
