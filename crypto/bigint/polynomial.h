// Polynomials over GF(2) on TBigInteger: the tables behind the operations
// declared in big_integer.h (PreparePolynomial, PolyMultiply, PolySquare,
// PolyReduce, PolyModInverse, PolyModInverseConstTime, PolyDivideMod,
// ClMul32/ClMul64, SpreadBitsLow/High, HighBitIndex).
//
// ClMul64 and the products run on the CPU's carry-less multiply instruction
// where it exists, with the same results as the portable window code.
//
// Timing: multiplication, squaring, reduction and PolyModInverseConstTime
// work on word arrays whose lengths come from the operands' word counts and
// the field polynomial only; the one secret-indexed table per step (the
// 8-word multiply window, the 16-byte spread table) lies in a single cache
// line. PolyModInverse (binary Euclid) branches on the value: public values
// only.
#pragma once

#include <cstdint>

#include "crypto/bigint/big_integer.h"

namespace tavrin {

// The 4-bit value with a zero bit inserted above each bit (0, 1, 4, 5, ...).
extern const uint8_t kPolySpreadTable[16];
// Number of significant bits of each byte value.
extern const uint8_t kPolyBitLengthTable[256];

namespace polynomial_testing {
// True when the CPU has the carry-less multiply instruction, which then backs
// ClMul64 and the products.
bool ClMulInstructionAvailable();
// Test-only: force the portable 3-bit-window products (false restores the
// CPU-based choice).
void ForcePortableClMul(bool force);
}  // namespace polynomial_testing

}  // namespace tavrin
