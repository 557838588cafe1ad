// Montgomery multiplication on 64-bit limbs for odd moduli: the kernel of
// the constant-time modular exponentiation. Values are n limbs, least
// significant first; R = 2^(64n). Every kernel's time and memory accesses
// depend on n only, never on the values, and its result is fully reduced
// (the final subtraction of the modulus is a masked choice, not a branch).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bigint/bigint_kernels.h"

namespace tavrin::bigint {

using Limb = uint64_t;

// -m0^-1 mod 2^64 for an odd m0.
Limb MontgomeryN0(Limb m0) noexcept;

// r[0..n) := a · b · R^-1 mod m, for an odd m and a · b < m · R (both
// below m, or one below m and the other below R). The result is below m.
// Scratch t holds 2n + 2 limbs. r may be a or b.
using MontMulFn = void (*)(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb n0, size_t n, Limb* t);

// r[0..n) := a · a · R^-1 mod m for a below m; the same rules otherwise.
using MontSqrFn = void (*)(Limb* r, const Limb* a, const Limb* m, Limb n0, size_t n, Limb* t);

// Portable forms (128-bit products; the square is the product).
void MontMulPortable(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb n0, size_t n, Limb* t);
void MontSqrPortable(Limb* r, const Limb* a, const Limb* m, Limb n0, size_t n, Limb* t);
// MULX/ADCX/ADOX forms; only call them when MulxAdxPresent(). The square
// forms each cross product once and doubles them.
void MontMulMulxAdx(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb n0, size_t n, Limb* t);
void MontSqrMulxAdx(Limb* r, const Limb* a, const Limb* m, Limb n0, size_t n, Limb* t);
bool MulxAdxPresent() noexcept;

struct MontKernels {
  MontMulFn mul;
  MontSqrFn sqr;
};
// The kernels for this CPU (see bigint_testing::ForcePortableMontgomery).
MontKernels MontgomeryKernels() noexcept;

// out[0..n) := the words w[0..wn) as limbs, zero-padded (2n >= wn).
void WordsToLimbs(Limb* out, size_t n, const Word* w, size_t wn) noexcept;
// out[0..wn) := the low wn words of the limbs l.
void LimbsToWords(Word* out, size_t wn, const Limb* l) noexcept;

}  // namespace tavrin::bigint

namespace tavrin::bigint_testing {
// Test-only: exponentiations started while set use the portable kernel
// (false restores the CPU-based choice).
void ForcePortableMontgomery(bool force) noexcept;
}  // namespace tavrin::bigint_testing
