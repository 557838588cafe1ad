// The MODP groups' primes (RFC 2409 and RFC 3526) as big integers, parsed
// once from the hex texts kept in base/ and shared read-only afterwards.
#pragma once

#include "crypto/bigint/big_integer.h"

namespace tavrin {

const TBigInteger& ModpPrime1024();
const TBigInteger& ModpPrime1536();
const TBigInteger& ModpPrime2048();
const TBigInteger& ModpPrime3072();
const TBigInteger& ModpPrime4096();
const TBigInteger& ModpPrime6144();
const TBigInteger& ModpPrime8192();

}  // namespace tavrin
