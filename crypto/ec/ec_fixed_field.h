// Fixed-width arithmetic modulo an odd prime of up to 64·N bits, in
// Montgomery form (R = 2^(64N)), for the short Weierstrass curves whose
// secrets must not reach the variable-length TBigInteger code.
//
// Invariants: every element is N limbs, least significant first, and fully
// reduced into [0, m). No branch or memory address depends on an element's
// value: sums and differences always run both the operation and its
// correction and choose by mask, and a product's final subtraction is a
// masked choice too. The only branches follow the public modulus (the
// exponent bits of the Fermat inversion). Conversion to and from TBigInteger
// is for public data and for the boundary where a secret enters or leaves as
// bytes.
//
// Products: the P-256 prime has its own reduction (TP256Reduction: its low
// limb is 2^64 - 1, so -m^-1 mod 2^64 is 1 and a row's reduction is shifts
// and one product), and on x86-64 its product, square, sum and difference
// are register kernels in inline assembly, as are the generic four-limb
// product and square (the P-256 group order). With MULX/ADCX/ADOX the whole
// eight-limb product comes first, on two carry chains, and the reduction
// steps then gather their carries in a separate high half, so that no
// chain runs through the whole operation; without them, rows of MULQ
// products alternate with reduction rows. Elsewhere four limbs run inline C
// with compile-time loop bounds and 128-bit products; wider fields call the
// Montgomery kernels of crypto/bigint (MULX/ADX or the portable form).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "crypto/bigint/big_integer.h"
#include "crypto/bigint/montgomery.h"
#include "crypto/ec/ec_cryptography.h"
#include "base/secure_wipe.h"
#include "crypto/kq_utils.h"

// The field operations are small and called in long straight runs by the
// point formulas: forced inline, so the limbs stay in registers.
#define TAVRIN_EC_INLINE inline __attribute__((always_inline))

namespace tavrin::ecfixed {

using bigint::Limb;
__extension__ typedef unsigned __int128 TWide;

template <size_t N>
using TLimbs = std::array<Limb, N>;

// Value (0 <= Value < 2^(64N)) as N limbs; its big-endian bytes are read
// eight at a time.
template <size_t N>
TLimbs<N> LimbsFromBig(const TBigInteger& Value) {
  const TBytes bytes = Value.GetBytesFixed(static_cast<int>(8 * N));
  TLimbs<N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = GetUInt64BE(bytes.data(), 8 * (N - 1 - i));
  return out;
}

template <size_t N>
std::unique_ptr<TBigInteger> BigFromLimbs(const TLimbs<N>& Value) {
  TBytes bytes(8 * N);
  for (size_t i = 0; i < N; ++i) PutUInt64BE(Value[i], bytes.data(), 8 * (N - 1 - i));
  std::unique_ptr<TBigInteger> r = TBigInteger::CreateFromBytes(bytes);
  SecureZero(bytes.data(), bytes.size());
  return r;
}

// One limb of a carry chain: the add-with-carry and subtract-with-borrow
// instructions where the compiler offers them (it keeps the flag in the
// carry bit across a chain), a 128-bit sum otherwise.
TAVRIN_EC_INLINE Limb AddCarry(Limb a, Limb b, unsigned char& carry) noexcept {
#if defined(__x86_64__)
  unsigned long long r;
  carry = _addcarry_u64(carry, a, b, &r);
  return r;
#else
  const TWide s = static_cast<TWide>(a) + b + carry;
  carry = static_cast<unsigned char>(s >> 64);
  return static_cast<Limb>(s);
#endif
}
TAVRIN_EC_INLINE Limb SubBorrow(Limb a, Limb b, unsigned char& borrow) noexcept {
#if defined(__x86_64__)
  unsigned long long r;
  borrow = _subborrow_u64(borrow, a, b, &r);
  return r;
#else
  const TWide d = static_cast<TWide>(a) - b - borrow;
  borrow = static_cast<unsigned char>((d >> 64) & 1);
  return static_cast<Limb>(d);
#endif
}

// r[0..n) := a + b (carry out returned).
template <size_t N>
TAVRIN_EC_INLINE Limb AddLimbs(Limb* r, const Limb* a, const Limb* b) noexcept {
  unsigned char carry = 0;
  for (size_t i = 0; i < N; ++i) r[i] = AddCarry(a[i], b[i], carry);
  return carry;
}

// r[0..n) := a - b (borrow out returned, 0 or 1).
template <size_t N>
TAVRIN_EC_INLINE Limb SubLimbs(Limb* r, const Limb* a, const Limb* b) noexcept {
  unsigned char borrow = 0;
  for (size_t i = 0; i < N; ++i) r[i] = SubBorrow(a[i], b[i], borrow);
  return borrow;
}

template <size_t N>
Limb AddLimbs(TLimbs<N>& r, const TLimbs<N>& a, const TLimbs<N>& b) noexcept {
  return AddLimbs<N>(r.data(), a.data(), b.data());
}
template <size_t N>
Limb SubLimbs(TLimbs<N>& r, const TLimbs<N>& a, const TLimbs<N>& b) noexcept {
  return SubLimbs<N>(r.data(), a.data(), b.data());
}

template <size_t N>
Limb IsZeroMask(const TLimbs<N>& a) noexcept {
  Limb acc = 0;
  for (Limb w : a) acc |= w;
  return CtIsZeroMask64(acc);
}

// r := mask ? a : b; r may be a or b.
template <size_t N>
TAVRIN_EC_INLINE void Select(Limb mask, Limb* r, const Limb* a, const Limb* b) noexcept {
  for (size_t i = 0; i < N; ++i) r[i] = CtSelect64(mask, a[i], b[i]);
}
template <size_t N>
TAVRIN_EC_INLINE void Select(Limb mask, TLimbs<N>& r, const TLimbs<N>& a, const TLimbs<N>& b) noexcept {
  Select<N>(mask, r.data(), a.data(), b.data());
}

// out := entry `index` of a table of `entries` entries of W limbs, every
// entry read and masked in.
template <size_t W>
TAVRIN_EC_INLINE void TableLookup(Limb* out, const Limb* table, size_t entries, size_t index) noexcept {
  CtTableLookup64<W>(out, table, entries, index);
}

// r := t - m when top · 2^(64N) + t >= m, else t (t < 2m). Both are formed;
// the choice is a mask.
template <size_t N>
TAVRIN_EC_INLINE void FinalSubtract(Limb* r, const Limb* t, Limb top, const Limb* m) noexcept {
  Limb d[N];
  const Limb borrow = SubLimbs<N>(d, t, m);
  const Limb keepT = CtIsZeroMask64(top) & (0 - borrow);
  Select<N>(keepT, r, t, d);
}

// (c2:c1:c0) += p: one product into the three-limb column accumulator.
TAVRIN_EC_INLINE void Accumulate(Limb& c0, Limb& c1, Limb& c2, TWide p) noexcept {
  unsigned char c = 0;
  c0 = AddCarry(c0, static_cast<Limb>(p), c);
  c1 = AddCarry(c1, static_cast<Limb>(p >> 64), c);
  c2 += c;
}

// t[0..2N) := a · b, column by column (each limb of the result is final
// once its column is summed, so nothing is stored twice).
template <size_t N>
TAVRIN_EC_INLINE void MulWide(Limb* t, const Limb* a, const Limb* b) noexcept {
  Limb c0 = 0, c1 = 0, c2 = 0;
  for (size_t k = 0; k < 2 * N - 1; ++k) {
    const size_t lo = k < N ? 0 : k - N + 1, hi = k < N ? k : N - 1;
    for (size_t i = lo; i <= hi; ++i) Accumulate(c0, c1, c2, static_cast<TWide>(a[i]) * b[k - i]);
    t[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  t[2 * N - 1] = c0;
}

// t[0..2N) := a · a: each cross product formed once and added twice.
template <size_t N>
TAVRIN_EC_INLINE void SqrWide(Limb* t, const Limb* a) noexcept {
  Limb c0 = 0, c1 = 0, c2 = 0;
  for (size_t k = 0; k < 2 * N - 1; ++k) {
    const size_t lo = k < N ? 0 : k - N + 1, hi = k < N ? k : N - 1;
    for (size_t i = lo; i < k - i && i <= hi; ++i) {
      const TWide p = static_cast<TWide>(a[i]) * a[k - i];
      Accumulate(c0, c1, c2, p);
      Accumulate(c0, c1, c2, p);
    }
    if (k % 2 == 0) Accumulate(c0, c1, c2, static_cast<TWide>(a[k / 2]) * a[k / 2]);
    t[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  t[2 * N - 1] = c0;
}

#if defined(__x86_64__)
// Pieces of the four-limb register kernels below, as assembler text over a
// running value in six registers t0..t5 (t0 lowest); a kernel names them in
// rotation, one step per row, so no limb is ever moved.
#define TAVRIN_EC_ZERO6                                                                               \
  "xor %%r8, %%r8\n\t" "xor %%r9, %%r9\n\t" "xor %%r10, %%r10\n\t" "xor %%r11, %%r11\n\t"            \
  "xor %%r12, %%r12\n\t" "xor %%r13, %%r13\n\t"
// One MULQ product limb: t_j += src[j] · op + carry (the carry in RBX).
#define TAVRIN_EC_MULQ_LIMB(off, src, op, tj)                                                         \
  "mov " off "(" src "), %%rax\n\t" "mulq " op "\n\t" "add %%rbx, %%rax\n\t" "adc $0, %%rdx\n\t"     \
  "add %%rax, " tj "\n\t" "adc $0, %%rdx\n\t" "mov %%rdx, %%rbx\n\t"
// (t5..t0) += src[0..4) · op.
#define TAVRIN_EC_MULQ_ROW(src, op, t0, t1, t2, t3, t4, t5)                                           \
  "xor %%rbx, %%rbx\n\t" TAVRIN_EC_MULQ_LIMB("0", src, op, t0) TAVRIN_EC_MULQ_LIMB("8", src, op, t1)  \
  TAVRIN_EC_MULQ_LIMB("16", src, op, t2) TAVRIN_EC_MULQ_LIMB("24", src, op, t3)                      \
  "add %%rbx, " t4 "\n\t" "adc $0, " t5 "\n\t"
// One MULX product limb: t_j += low half of a[j] · RDX on the CF chain
// (ADCX), t_k += the high half on the OF chain (ADOX).
#define TAVRIN_EC_MULX_LIMB(off, tj, tk)                                                              \
  "mulx " off "(%[a]), %%rax, %%rbx\n\t" "adcx %%rax, " tj "\n\t" "adox %%rbx, " tk "\n\t"
// The P-256 reduction row for q = t0: t += q · 2^96 + q · p3 · 2^192 - q,
// which clears t0; t0 is zeroed to become the next row's top limb.
#define TAVRIN_EC_P256_REDUCE(t0, t1, t2, t3, t4, t5)                                                 \
  "mov " t0 ", %%rax\n\t" "shl $32, %%rax\n\t" "mov " t0 ", %%rdx\n\t" "shr $32, %%rdx\n\t"          \
  "add %%rax, " t1 "\n\t" "adc %%rdx, " t2 "\n\t" "adc $0, " t3 "\n\t" "adc $0, " t4 "\n\t"          \
  "adc $0, " t5 "\n\t" "movabs $0xffffffff00000001, %%rax\n\t" "mulq " t0 "\n\t"                    \
  "add %%rax, " t3 "\n\t" "adc %%rdx, " t4 "\n\t" "adc $0, " t5 "\n\t" "xor " t0 ", " t0 "\n\t"
// (t4..t0) += a[0..4) · op, t4 fresh (its old value is ignored): MULX
// products, low halves on the CF chain, high halves on the OF chain.
#define TAVRIN_EC_MULX_ROW4(op, t0, t1, t2, t3, t4)                                                   \
  "mov " op ", %%rdx\n\t" "xor %%eax, %%eax\n\t" "mov $0, " t4 "\n\t"                                \
  TAVRIN_EC_MULX_LIMB("0", t0, t1) TAVRIN_EC_MULX_LIMB("8", t1, t2) TAVRIN_EC_MULX_LIMB("16", t2, t3)  \
  TAVRIN_EC_MULX_LIMB("24", t3, t4) "mov $0, %%eax\n\t" "adcx %%rax, " t4 "\n\t"
// r8..r15 := a · b (eight limbs): row 0 on one chain, then rows that add
// low halves on the CF chain and high halves on the OF chain.
#define TAVRIN_EC_MULX_PRODUCT4                                                                         \
  "mov 0(%[b]), %%rdx\n\t" "mulx 0(%[a]), %%r8, %%r9\n\t" "mulx 8(%[a]), %%rax, %%r10\n\t"              \
  "add %%rax, %%r9\n\t" "mulx 16(%[a]), %%rax, %%r11\n\t" "adc %%rax, %%r10\n\t"                        \
  "mulx 24(%[a]), %%rax, %%r12\n\t" "adc %%rax, %%r11\n\t" "adc $0, %%r12\n\t"                          \
  TAVRIN_EC_MULX_ROW4("8(%[b])", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")                            \
  TAVRIN_EC_MULX_ROW4("16(%[b])", "%%r10", "%%r11", "%%r12", "%%r13", "%%r14")                          \
  TAVRIN_EC_MULX_ROW4("24(%[b])", "%%r11", "%%r12", "%%r13", "%%r14", "%%r15")
// r8..r15 := a^2: the six cross products a_i · a_j (i < j) once, then one
// pass that doubles them on the CF chain and adds the squares a_i^2 at
// limbs 2i, 2i + 1 on the OF chain.
#define TAVRIN_EC_MULX_SQUARE4                                                                          \
  "mov 0(%[a]), %%rdx\n\t" "mulx 8(%[a]), %%r9, %%r10\n\t" "mulx 16(%[a]), %%rax, %%r11\n\t"            \
  "add %%rax, %%r10\n\t" "mulx 24(%[a]), %%rax, %%r12\n\t" "adc %%rax, %%r11\n\t" "adc $0, %%r12\n\t"   \
  "mov 8(%[a]), %%rdx\n\t" "xor %%r13d, %%r13d\n\t" "mulx 16(%[a]), %%rax, %%rbx\n\t"                   \
  "adcx %%rax, %%r11\n\t" "adox %%rbx, %%r12\n\t" "mulx 24(%[a]), %%rax, %%rbx\n\t"                     \
  "adcx %%rax, %%r12\n\t" "adox %%rbx, %%r13\n\t" "mov $0, %%eax\n\t" "adcx %%rax, %%r13\n\t"           \
  "mov 16(%[a]), %%rdx\n\t" "mulx 24(%[a]), %%rax, %%r14\n\t" "add %%rax, %%r13\n\t"                    \
  "adc $0, %%r14\n\t" "mov 0(%[a]), %%rdx\n\t" "mulx %%rdx, %%r8, %%rax\n\t" "xor %%r15d, %%r15d\n\t"   \
  "adcx %%r9, %%r9\n\t" "adox %%rax, %%r9\n\t" "mov 8(%[a]), %%rdx\n\t"                                 \
  "mulx %%rdx, %%rax, %%rbx\n\t" "adcx %%r10, %%r10\n\t" "adox %%rax, %%r10\n\t"                        \
  "adcx %%r11, %%r11\n\t" "adox %%rbx, %%r11\n\t" "mov 16(%[a]), %%rdx\n\t"                             \
  "mulx %%rdx, %%rax, %%rbx\n\t" "adcx %%r12, %%r12\n\t" "adox %%rax, %%r12\n\t"                        \
  "adcx %%r13, %%r13\n\t" "adox %%rbx, %%r13\n\t" "mov 24(%[a]), %%rdx\n\t"                             \
  "mulx %%rdx, %%rax, %%rbx\n\t" "adcx %%r14, %%r14\n\t" "adox %%rax, %%r14\n\t"                        \
  "adcx %%r15, %%r15\n\t" "adox %%rbx, %%r15\n\t"
// One generic reduction step, the modulus at 0..24(k) and -m^-1 mod 2^64 at
// 32(k): q = t_i · n0, t += q · m · 2^(64i), which clears limb i; the
// step's top limb i + 4 takes the register of limb i.
#define TAVRIN_EC_MONT_STEP(k, t0, t1, t2, t3)                                                        \
  "mov " t0 ", %%rdx\n\t" "imul 32(" k "), %%rdx\n\t" "xor %%eax, %%eax\n\t"                           \
  "mulx 0(" k "), %%rax, %%rbx\n\t" "adcx " t0 ", %%rax\n\t" "adox %%rbx, " t1 "\n\t"                    \
  "mulx 8(" k "), %%rax, %%rbx\n\t" "adcx %%rax, " t1 "\n\t" "adox %%rbx, " t2 "\n\t"                   \
  "mulx 16(" k "), %%rax, %%rbx\n\t" "adcx %%rax, " t2 "\n\t" "adox %%rbx, " t3 "\n\t"                  \
  "mulx 24(" k "), %%rax, " t0 "\n\t" "adcx %%rax, " t3 "\n\t" "mov $0, %%eax\n\t"                       \
  "adcx %%rax, " t0 "\n\t" "adox %%rax, " t0 "\n\t"
// Pieces of the two-stage reductions of an eight-limb product T in
// r8..r15: four steps in rotation, each leaving its top limb in the
// register of the limb it cleared, so that the reduction's contribution to
// the high half ends in r8..r11; then that contribution added to the high
// half r12..r15 at once (the sum is below twice the modulus) and copied for
// the subtraction; then, after the subtraction from r8..r11, the choice by
// CMOV and the store.
#define TAVRIN_EC_REDC_STEPS(step, k)                                                                 \
  step(k, "%%r8", "%%r9", "%%r10", "%%r11") step(k, "%%r9", "%%r10", "%%r11", "%%r8")                 \
  step(k, "%%r10", "%%r11", "%%r8", "%%r9") step(k, "%%r11", "%%r8", "%%r9", "%%r10")
#define TAVRIN_EC_REDC_HALVES                                                                         \
  "xor %%eax, %%eax\n\t" "add %%r8, %%r12\n\t" "adc %%r9, %%r13\n\t" "adc %%r10, %%r14\n\t"          \
  "adc %%r11, %%r15\n\t" "adc $0, %%rax\n\t" "mov %%r12, %%r8\n\t" "mov %%r13, %%r9\n\t"              \
  "mov %%r14, %%r10\n\t" "mov %%r15, %%r11\n\t"
#define TAVRIN_EC_REDC_CHOOSE                                                                         \
  "sbb $0, %%rax\n\t" "cmovc %%r12, %%r8\n\t" "cmovc %%r13, %%r9\n\t" "cmovc %%r14, %%r10\n\t"        \
  "cmovc %%r15, %%r11\n\t" "mov %%r8, 0(%[r])\n\t" "mov %%r9, 8(%[r])\n\t" "mov %%r10, 16(%[r])\n\t"  \
  "mov %%r11, 24(%[r])\n\t"
// r := T · 2^-256 mod m for T below m^2, the modulus and n0 at k.
#define TAVRIN_EC_MONT_REDC8(k)                                                                       \
  TAVRIN_EC_REDC_STEPS(TAVRIN_EC_MONT_STEP, k) TAVRIN_EC_REDC_HALVES                                  \
  "sub 0(" k "), %%r8\n\t" "sbb 8(" k "), %%r9\n\t" "sbb 16(" k "), %%r10\n\t" "sbb 24(" k "), %%r11\n\t" \
  TAVRIN_EC_REDC_CHOOSE
// One P-256 reduction step on a product in limbs: q is limb i (register
// q), and t + q · p adds q · 2^32 at limb i + 1 and q · p3 at limb i + 3
// (limb i itself cancels, see TP256Reduction); the step's carry ends in a
// fresh limb i + 4, which takes q's register. MULX leaves the flags alone.
#define TAVRIN_EC_P256_STEP(k, q, t1, t2, t3)                                                         \
  "mov " q ", %%rdx\n\t" "mulx " k ", %%rax, %%rbx\n\t" "shl $32, %%rdx\n\t" "shr $32, " q "\n\t"    \
  "add %%rdx, " t1 "\n\t" "adc " q ", " t2 "\n\t" "adc %%rax, " t3 "\n\t" "adc $0, %%rbx\n\t"          \
  "mov %%rbx, " q "\n\t"
// r := T · 2^-256 mod p for T below p^2, with p3 = 2^64 - 2^32 + 1 in
// register k.
#define TAVRIN_EC_P256_REDC8(k)                                                                       \
  TAVRIN_EC_REDC_STEPS(TAVRIN_EC_P256_STEP, k) TAVRIN_EC_REDC_HALVES "mov $0xffffffff, %%ebx\n\t"     \
  "sub $-1, %%r8\n\t" "sbb %%rbx, %%r9\n\t" "sbb $0, %%r10\n\t" "sbb " k ", %%r11\n\t"              \
  TAVRIN_EC_REDC_CHOOSE
// The generic reduction row: q = t0 · n0, t += q · m.
#define TAVRIN_EC_MONT_REDUCE(t0, t1, t2, t3, t4, t5)                                                 \
  "mov " t0 ", %%r14\n\t" "imul 32(%[mn]), %%r14\n\t" TAVRIN_EC_MULQ_ROW("%[mn]", "%%r14", t0, t1, t2, t3, t4, t5) \
  "xor " t0 ", " t0 "\n\t"
// r := t - m when t >= m, else t, for t < 2m in t0..t4: the difference is
// formed in RAX, RDX, RBX, R14 and chosen by CMOV.
#define TAVRIN_EC_FINAL_HEAD(t0, t1, t2, t3)                                                          \
  "mov " t0 ", %%rax\n\t" "mov " t1 ", %%rdx\n\t" "mov " t2 ", %%rbx\n\t" "mov " t3 ", %%r14\n\t"
#define TAVRIN_EC_FINAL_TAIL(t0, t1, t2, t3, t4)                                                      \
  "sbb $0, " t4 "\n\t" "cmovnc %%rax, " t0 "\n\t" "cmovnc %%rdx, " t1 "\n\t" "cmovnc %%rbx, " t2 "\n\t" \
  "cmovnc %%r14, " t3 "\n\t" "mov " t0 ", 0(%[r])\n\t" "mov " t1 ", 8(%[r])\n\t" "mov " t2 ", 16(%[r])\n\t" \
  "mov " t3 ", 24(%[r])\n\t"
#define TAVRIN_EC_P256_FINAL(t0, t1, t2, t3, t4)                                                      \
  TAVRIN_EC_FINAL_HEAD(t0, t1, t2, t3) "sub $-1, %%rax\n\t" "mov $0xffffffff, %%r15\n\t"              \
  "sbb %%r15, %%rdx\n\t" "sbb $0, %%rbx\n\t" "movabs $0xffffffff00000001, %%r15\n\t" "sbb %%r15, %%r14\n\t" \
  TAVRIN_EC_FINAL_TAIL(t0, t1, t2, t3, t4)
#define TAVRIN_EC_MONT_FINAL(t0, t1, t2, t3, t4)                                                      \
  TAVRIN_EC_FINAL_HEAD(t0, t1, t2, t3) "sub 0(%[mn]), %%rax\n\t" "sbb 8(%[mn]), %%rdx\n\t"           \
  "sbb 16(%[mn]), %%rbx\n\t" "sbb 24(%[mn]), %%r14\n\t" TAVRIN_EC_FINAL_TAIL(t0, t1, t2, t3, t4)
#endif

// Montgomery reduction by the modulus limbs: r := t · R^-1 mod m for
// t < m · R. t is scratch.
struct TGenericReduction {
  template <size_t N>
  static TAVRIN_EC_INLINE void Reduce(Limb* r, Limb* t, const Limb* m, Limb n0) noexcept {
    Limb top = 0;
    for (size_t i = 0; i < N; ++i) {
      const Limb q = t[i] * n0;
      Limb carry = 0;
      for (size_t j = 0; j < N; ++j) {
        const TWide p = static_cast<TWide>(q) * m[j] + t[i + j] + carry;
        t[i + j] = static_cast<Limb>(p);
        carry = static_cast<Limb>(p >> 64);
      }
      const TWide s = static_cast<TWide>(t[i + N]) + carry + top;
      t[i + N] = static_cast<Limb>(s);
      top = static_cast<Limb>(s >> 64);
    }
    FinalSubtract<N>(r, t + N, top, m);
  }

#if defined(__x86_64__)
  // r := a · b · 2^-256 mod m for four limbs, a, b < m, with the modulus
  // limbs and -m^-1 mod 2^64 at mn[0..4]: rows of MULQ products, each
  // followed by its reduction row, in registers (the running value stays
  // below 2m); the final subtraction is a CMOV choice. r may be a or b.
  static void MulMont4(Limb* r, const Limb* a, const Limb* b, const Limb* mn) noexcept {
    __asm__ volatile(
        TAVRIN_EC_ZERO6
        TAVRIN_EC_MULQ_ROW("%[a]", "0(%[b])", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")
        TAVRIN_EC_MONT_REDUCE("%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")
        TAVRIN_EC_MULQ_ROW("%[a]", "8(%[b])", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r8")
        TAVRIN_EC_MONT_REDUCE("%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r8")
        TAVRIN_EC_MULQ_ROW("%[a]", "16(%[b])", "%%r10", "%%r11", "%%r12", "%%r13", "%%r8", "%%r9")
        TAVRIN_EC_MONT_REDUCE("%%r10", "%%r11", "%%r12", "%%r13", "%%r8", "%%r9")
        TAVRIN_EC_MULQ_ROW("%[a]", "24(%[b])", "%%r11", "%%r12", "%%r13", "%%r8", "%%r9", "%%r10")
        TAVRIN_EC_MONT_REDUCE("%%r11", "%%r12", "%%r13", "%%r8", "%%r9", "%%r10")
        TAVRIN_EC_MONT_FINAL("%%r12", "%%r13", "%%r8", "%%r9", "%%r10")
      :
      : [r] "r"(r), [a] "r"(a), [b] "r"(b), [mn] "r"(mn)
      : "rax", "rdx", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
  }
  // The same with MULX and two carry chains where the CPU has them: the
  // whole product, then the reduction steps (TAVRIN_EC_MONT_REDC8). Four
  // pointers and eleven working registers are one more than x86-64 has
  // free, so the modulus pointer comes in RBX and waits in XMM1 while RBX
  // serves the product; it then takes the register of a. r may be a or b.
  __attribute__((target("bmi2,adx"))) static void MulMont4Adx(Limb* r, const Limb* a, const Limb* b,
                                                               const Limb* mn) noexcept {
    const Limb* k = mn;
    __asm__ volatile(
        "movq %%rbx, %%xmm1\n\t"
        TAVRIN_EC_MULX_PRODUCT4
        "movq %%xmm1, %[a]\n\t"
        TAVRIN_EC_MONT_REDC8("%[a]")
      : [a] "+r"(a), [k] "+b"(k)
      : [r] "r"(r), [b] "r"(b)
      : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm1", "cc", "memory");
  }
  __attribute__((target("bmi2,adx"))) static void SqrMont4Adx(Limb* r, const Limb* a, const Limb* mn) noexcept {
    __asm__ volatile(
        TAVRIN_EC_MULX_SQUARE4
        TAVRIN_EC_MONT_REDC8("%[mn]")
      :
      : [r] "r"(r), [a] "r"(a), [mn] "r"(mn)
      : "rax", "rdx", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
  }
#endif
};

// The P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1, limbs
// {2^64 - 1, 2^32 - 1, 0, 2^64 - 2^32 + 1}: -p^-1 mod 2^64 is 1, so the
// Montgomery factor of a row is its low limb q itself, and q · p adds up
// from shifts and one product: t + q · p = t - q + q · 2^96 + q · p3 · 2^192,
// where -q cancels the low limb exactly.
struct TP256Reduction {
  static constexpr Limb kP[4] = {~Limb{0}, 0x00000000ffffffffULL, 0, 0xffffffff00000001ULL};

  template <size_t N>
  static TAVRIN_EC_INLINE void Reduce(Limb* r, Limb* t, const Limb*, Limb) noexcept {
    static_assert(N == 4);
    Limb top = 0;
    for (size_t i = 0; i < 4; ++i) {
      const Limb q = t[i];
      TWide p = static_cast<TWide>(q) * kP[1] + t[i + 1] + q;
      t[i + 1] = static_cast<Limb>(p);
      p = static_cast<TWide>(t[i + 2]) + static_cast<Limb>(p >> 64);
      t[i + 2] = static_cast<Limb>(p);
      p = static_cast<TWide>(q) * kP[3] + t[i + 3] + static_cast<Limb>(p >> 64);
      t[i + 3] = static_cast<Limb>(p);
      const TWide s = static_cast<TWide>(t[i + 4]) + static_cast<Limb>(p >> 64) + top;
      t[i + 4] = static_cast<Limb>(s);
      top = static_cast<Limb>(s >> 64);
    }
    FinalSubtract<4>(r, t + 4, top, kP);
  }

#if defined(__x86_64__)
  // r := a · b · 2^-256 mod p for a, b < p, rows of MULQ products each
  // followed by its reduction step, in registers. The running value stays
  // below 2p in five limbs (the sixth catches a row's carry); the final
  // subtraction of p is a CMOV choice. r may be a or b: it is written last.
  static void MulMont(Limb* r, const Limb* a, const Limb* b) noexcept {
    __asm__ volatile(
        TAVRIN_EC_ZERO6
        TAVRIN_EC_MULQ_ROW("%[a]", "0(%[b])", "%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")
        TAVRIN_EC_P256_REDUCE("%%r8", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13")
        TAVRIN_EC_MULQ_ROW("%[a]", "8(%[b])", "%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r8")
        TAVRIN_EC_P256_REDUCE("%%r9", "%%r10", "%%r11", "%%r12", "%%r13", "%%r8")
        TAVRIN_EC_MULQ_ROW("%[a]", "16(%[b])", "%%r10", "%%r11", "%%r12", "%%r13", "%%r8", "%%r9")
        TAVRIN_EC_P256_REDUCE("%%r10", "%%r11", "%%r12", "%%r13", "%%r8", "%%r9")
        TAVRIN_EC_MULQ_ROW("%[a]", "24(%[b])", "%%r11", "%%r12", "%%r13", "%%r8", "%%r9", "%%r10")
        TAVRIN_EC_P256_REDUCE("%%r11", "%%r12", "%%r13", "%%r8", "%%r9", "%%r10")
        TAVRIN_EC_P256_FINAL("%%r12", "%%r13", "%%r8", "%%r9", "%%r10")
      :
      : [r] "r"(r), [a] "r"(a), [b] "r"(b)
      : "rax", "rdx", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
  }
  // r := a + b mod p and r := a - b mod p for a, b < p: the correction is
  // formed always and chosen by CMOV (the sum) or added under a borrow mask
  // (the difference). r may be a or b.
  static TAVRIN_EC_INLINE void AddMod(Limb* r, const Limb* a, const Limb* b) noexcept {
    Limb t0, t1, t2, t3, x0, x1, x2, x3, top, k;
    __asm__ volatile(
        "mov 0(%[a]), %[t0]\n\t"
        "mov 8(%[a]), %[t1]\n\t"
        "mov 16(%[a]), %[t2]\n\t"
        "mov 24(%[a]), %[t3]\n\t"
        "add 0(%[b]), %[t0]\n\t"
        "adc 8(%[b]), %[t1]\n\t"
        "adc 16(%[b]), %[t2]\n\t"
        "adc 24(%[b]), %[t3]\n\t"
        "mov $0, %[top]\n\t"
        "adc $0, %[top]\n\t"
        "mov %[t0], %[x0]\n\t"
        "mov %[t1], %[x1]\n\t"
        "mov %[t2], %[x2]\n\t"
        "mov %[t3], %[x3]\n\t"
        "sub $-1, %[x0]\n\t"
        "mov $0xffffffff, %[k]\n\t"
        "sbb %[k], %[x1]\n\t"
        "sbb $0, %[x2]\n\t"
        "movabs $0xffffffff00000001, %[k]\n\t"
        "sbb %[k], %[x3]\n\t"
        "sbb $0, %[top]\n\t"
        "cmovnc %[x0], %[t0]\n\t"
        "cmovnc %[x1], %[t1]\n\t"
        "cmovnc %[x2], %[t2]\n\t"
        "cmovnc %[x3], %[t3]\n\t"
        "mov %[t0], 0(%[r])\n\t"
        "mov %[t1], 8(%[r])\n\t"
        "mov %[t2], 16(%[r])\n\t"
        "mov %[t3], 24(%[r])\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [x0] "=&r"(x0), [x1] "=&r"(x1),
          [x2] "=&r"(x2), [x3] "=&r"(x3), [top] "=&r"(top), [k] "=&r"(k)
        : [r] "r"(r), [a] "r"(a), [b] "r"(b)
        : "cc", "memory");
  }
  static TAVRIN_EC_INLINE void SubMod(Limb* r, const Limb* a, const Limb* b) noexcept {
    Limb t0, t1, t2, t3, m, m1, m3;
    __asm__ volatile(
        "mov 0(%[a]), %[t0]\n\t"
        "mov 8(%[a]), %[t1]\n\t"
        "mov 16(%[a]), %[t2]\n\t"
        "mov 24(%[a]), %[t3]\n\t"
        "sub 0(%[b]), %[t0]\n\t"
        "sbb 8(%[b]), %[t1]\n\t"
        "sbb 16(%[b]), %[t2]\n\t"
        "sbb 24(%[b]), %[t3]\n\t"
        "sbb %[m], %[m]\n\t"
        "mov %[m], %[m1]\n\t"
        "shr $32, %[m1]\n\t"
        "mov %[m], %[m3]\n\t"
        "shl $32, %[m3]\n\t"
        "and $1, %[m]\n\t"
        "or %[m], %[m3]\n\t"
        "neg %[m]\n\t"
        "add %[m], %[t0]\n\t"
        "adc %[m1], %[t1]\n\t"
        "adc $0, %[t2]\n\t"
        "adc %[m3], %[t3]\n\t"
        "mov %[t0], 0(%[r])\n\t"
        "mov %[t1], 8(%[r])\n\t"
        "mov %[t2], 16(%[r])\n\t"
        "mov %[t3], 24(%[r])\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m), [m1] "=&r"(m1),
          [m3] "=&r"(m3)
        : [r] "r"(r), [a] "r"(a), [b] "r"(b)
        : "cc", "memory");
  }

  // The same with MULX and two carry chains where the CPU has them, in two
  // stages that keep the chains short: the whole product into eight limbs
  // (low halves on the CF chain by ADCX, high halves on the OF chain by
  // ADOX), then the four reduction steps of TAVRIN_EC_P256_REDC8, whose
  // constant takes the register of b once the product is done. r may be a
  // or b.
  __attribute__((target("bmi2,adx"))) static void MulMontAdx(Limb* r, const Limb* a, const Limb* b) noexcept {
    __asm__ volatile(
        TAVRIN_EC_MULX_PRODUCT4
        "movabs $0xffffffff00000001, %[b]\n\t"
        TAVRIN_EC_P256_REDC8("%[b]")
      : [b] "+r"(b)
      : [r] "r"(r), [a] "r"(a)
      : "rax", "rdx", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
  }
  // r := a^2 · 2^-256 mod p.
  __attribute__((target("bmi2,adx"))) static void SqrMontAdx(Limb* r, const Limb* a) noexcept {
    __asm__ volatile(
        TAVRIN_EC_MULX_SQUARE4
        "movabs $0xffffffff00000001, %[a]\n\t"
        TAVRIN_EC_P256_REDC8("%[a]")
      : [a] "+r"(a)
      : [r] "r"(r)
      : "rax", "rdx", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
  }
#endif
};

template <size_t N, typename Reduction = TGenericReduction>
class TMontField {
 public:
  using Elem = TLimbs<N>;
  static constexpr size_t kLimbs = N;
  // Four limbs run inline; wider ones call the kernels. A special
  // reduction always runs inline.
  static constexpr bool kInline = N == 4 || !std::is_same_v<Reduction, TGenericReduction>;
#if defined(__x86_64__)
  static constexpr bool kAsm = std::is_same_v<Reduction, TP256Reduction>;
  static constexpr bool kAsm4 = N == 4 && std::is_same_v<Reduction, TGenericReduction>;
#else
  static constexpr bool kAsm = false;
  static constexpr bool kAsm4 = false;
#endif

  // Modulus: odd, above 2, below 2^(64N). Public. A special reduction
  // accepts only its own modulus.
  explicit TMontField(const TBigInteger& Modulus)
      : m_(LimbsFromBig<N>(Modulus)),
        n0_(bigint::MontgomeryN0(m_[0])),
        kernels_(bigint::MontgomeryKernels()),
        adx_(kernels_.mul == &bigint::MontMulMulxAdx) {
    if constexpr (std::is_base_of_v<TP256Reduction, Reduction>) {
      for (size_t i = 0; i < 4; ++i)
        if (m_[i] != TP256Reduction::kP[i]) throw std::invalid_argument("the modulus is not the P-256 prime");
    }
    for (size_t i = 0; i < N; ++i) mn_[i] = m_[i];
    mn_[N] = n0_;
    std::unique_ptr<TBigInteger> r = TBigInteger::CreateFromInt(1)->ShiftLeft(static_cast<int>(64 * N));
    one_ = LimbsFromBig<N>(*r->Modulo(Modulus));
    r2_ = LimbsFromBig<N>(*r->Multiply(*r)->Modulo(Modulus));
    exponent_ = LimbsFromBig<N>(*Modulus.SubtractInt(2));
    exponentBits_ = static_cast<size_t>(Modulus.SubtractInt(2)->BitCount());
  }

  const Elem& Modulus() const noexcept { return m_; }
  // 1 in Montgomery form.
  const Elem& One() const noexcept { return one_; }

  // a · R mod m, for any a below 2^(64N) (a · R^2 < m · R holds, so the
  // result is fully reduced even when a is not).
  void ToMont(Elem& r, const Elem& a) const { Mul(r, a, r2_); }
  void FromMont(Elem& r, const Elem& a) const {
    Elem one{};
    one[0] = 1;
    Mul(r, a, one);
  }
  Elem FromBig(const TBigInteger& Value) const {
    Elem r;
    ToMont(r, LimbsFromBig<N>(Value));
    return r;
  }
  std::unique_ptr<TBigInteger> ToBig(const Elem& a) const {
    Elem plain;
    FromMont(plain, a);
    return BigFromLimbs<N>(plain);
  }

  TAVRIN_EC_INLINE void Mul(Elem& r, const Elem& a, const Elem& b) const {
    ec_testing::RecordOp('M');
    if constexpr (kAsm) {
      if (adx_)
        Reduction::MulMontAdx(r.data(), a.data(), b.data());
      else
        Reduction::MulMont(r.data(), a.data(), b.data());
    } else if constexpr (kAsm4) {
      if (adx_)
        Reduction::MulMont4Adx(r.data(), a.data(), b.data(), mn_.data());
      else
        Reduction::MulMont4(r.data(), a.data(), b.data(), mn_.data());
    } else if constexpr (kInline) {
      Limb t[2 * N];
      MulWide<N>(t, a.data(), b.data());
      Reduction::template Reduce<N>(r.data(), t, m_.data(), n0_);
    } else {
      Limb t[2 * N + 2];
      kernels_.mul(r.data(), a.data(), b.data(), m_.data(), n0_, N, t);
    }
  }
  TAVRIN_EC_INLINE void Sqr(Elem& r, const Elem& a) const {
    ec_testing::RecordOp('S');
    if constexpr (kAsm) {
      if (adx_)
        Reduction::SqrMontAdx(r.data(), a.data());
      else
        Reduction::MulMont(r.data(), a.data(), a.data());
    } else if constexpr (kAsm4) {
      if (adx_)
        Reduction::SqrMont4Adx(r.data(), a.data(), mn_.data());
      else
        Reduction::MulMont4(r.data(), a.data(), a.data(), mn_.data());
    } else if constexpr (kInline) {
      Limb t[2 * N];
      SqrWide<N>(t, a.data());
      Reduction::template Reduce<N>(r.data(), t, m_.data(), n0_);
    } else {
      Limb t[2 * N + 2];
      kernels_.sqr(r.data(), a.data(), m_.data(), n0_, N, t);
    }
  }
  TAVRIN_EC_INLINE void Add(Elem& r, const Elem& a, const Elem& b) const noexcept {
    ec_testing::RecordOp('a');
    if constexpr (kAsm) {
      Reduction::AddMod(r.data(), a.data(), b.data());
      return;
    }
    Elem s;
    const Limb carry = AddLimbs<N>(s, a, b);
    FinalSubtract<N>(r.data(), s.data(), carry, m_.data());
  }
  TAVRIN_EC_INLINE void Sub(Elem& r, const Elem& a, const Elem& b) const noexcept {
    ec_testing::RecordOp('s');
    if constexpr (kAsm) {
      Reduction::SubMod(r.data(), a.data(), b.data());
      return;
    }
    Elem d, e;
    const Limb borrow = SubLimbs<N>(d, a, b);
    AddLimbs<N>(e, d, m_);
    Select<N>(0 - borrow, r, e, d);
  }
  // r := a / 2 mod m: an odd a gets m added first (by mask), and the sum's
  // carry becomes the top bit. r may be a.
  TAVRIN_EC_INLINE void Half(Elem& r, const Elem& a) const noexcept {
    ec_testing::RecordOp('h');
    const Limb odd = CtValueBarrier64(0 - (a[0] & 1));
    Elem addend, s;
    for (size_t i = 0; i < N; ++i) addend[i] = m_[i] & odd;
    const Limb carry = AddLimbs<N>(s, a, addend);
    for (size_t i = 0; i + 1 < N; ++i) r[i] = s[i] >> 1 | s[i + 1] << 63;
    r[N - 1] = s[N - 1] >> 1 | carry << 63;
  }
  void Neg(Elem& r, const Elem& a) const noexcept {
    const Elem zero{};
    Sub(r, zero, a);
  }
  // r := mask ? -a : a.
  void CondNeg(Elem& r, const Elem& a, Limb mask) const noexcept {
    Elem n;
    Neg(n, a);
    Select<N>(mask, r, n, a);
  }
  // a^(m-2): the inverse of a non-zero a (zero maps to zero). The
  // exponent is public, so its bits may steer the chain. The P-256 prime
  // has a fixed addition chain (255 squarings, 12 products); other moduli
  // take sliding windows of up to five bits over the odd powers
  // a^1, a^3, .., a^31 (about 256/6 products for a 256-bit modulus, against
  // one per four bits of a fixed window).
  void Inverse(Elem& r, const Elem& a) const {
    ec_testing::RecordOp('I');
    if constexpr (std::is_base_of_v<TP256Reduction, Reduction>) {
      InverseP256(r, a);
      return;
    }
    std::array<Elem, 16> odd;  // odd[i] = a^(2i + 1)
    Elem acc;
    Sqr(acc, a);
    odd[0] = a;
    for (size_t i = 1; i < odd.size(); ++i) Mul(odd[i], odd[i - 1], acc);
    auto bit = [this](size_t i) { return (exponent_[i / 64] >> (i % 64)) & 1; };
    bool started = false;
    for (size_t i = exponentBits_; i-- > 0;) {
      if (!bit(i)) {
        Sqr(acc, acc);  // the top bit is set, so acc has started here
        continue;
      }
      // The window i..j: at most five bits, ending in a set bit.
      size_t j = i >= 4 ? i - 4 : 0;
      while (!bit(j)) ++j;
      size_t value = 0;
      for (size_t b = i + 1; b-- > j;) value = value << 1 | static_cast<size_t>(bit(b));
      if (started) {
        for (size_t s = j; s <= i; ++s) Sqr(acc, acc);
        Mul(acc, acc, odd[value >> 1]);
      } else {
        acc = odd[value >> 1];
        started = true;
      }
      i = j;  // the loop steps below j
    }
    r = acc;
    SecureZero(odd.data(), sizeof(odd));
    SecureZero(acc.data(), sizeof(acc));
  }

 private:
  // r := a^count.
  void SqrRepeated(Elem& r, const Elem& a, size_t count) const {
    Sqr(r, a);
    for (size_t i = 1; i < count; ++i) Sqr(r, r);
  }
  // a^(p-2) for p = 2^256 - 2^224 + 2^192 + 2^96 - 1: p - 2 is, from the
  // top, 32 ones, 31 zeros, a one, 96 zeros, 94 ones, a zero and a one.
  // With x_k = a^(2^k - 1), x32 is built from x1, x2, x3, x6, x12, x15, x30.
  void InverseP256(Elem& r, const Elem& a) const {
    Elem x2, x3, x6, x12, x15, x30, x32, t;
    SqrRepeated(t, a, 1);
    Mul(x2, t, a);
    SqrRepeated(t, x2, 1);
    Mul(x3, t, a);
    SqrRepeated(t, x3, 3);
    Mul(x6, t, x3);
    SqrRepeated(t, x6, 6);
    Mul(x12, t, x6);
    SqrRepeated(t, x12, 3);
    Mul(x15, t, x3);
    SqrRepeated(t, x15, 15);
    Mul(x30, t, x15);
    SqrRepeated(t, x30, 2);
    Mul(x32, t, x2);
    SqrRepeated(t, x32, 32);  // 32 ones, then 31 zeros and a one
    Mul(t, t, a);
    SqrRepeated(t, t, 96);
    SqrRepeated(t, t, 32);  // 94 ones: 32 + 32 + 30
    Mul(t, t, x32);
    SqrRepeated(t, t, 32);
    Mul(t, t, x32);
    SqrRepeated(t, t, 30);
    Mul(t, t, x30);
    SqrRepeated(t, t, 2);  // then a zero and a one
    Mul(r, t, a);
    for (Elem* e : {&x2, &x3, &x6, &x12, &x15, &x30, &x32, &t}) SecureZero(e->data(), sizeof(Elem));
  }

  Elem m_;
  Limb n0_;
  std::array<Limb, N + 1> mn_;  // m_ then n0_, for the register kernel
  bigint::MontKernels kernels_;
  bool adx_;  // MULX/ADX present and not switched off for tests (the kernels' choice)
  Elem one_{};
  Elem r2_{};
  Elem exponent_{};
  size_t exponentBits_ = 0;
};

// GF(p) of P-256 with the prime's own reduction; the portable form is what
// other processors run (tests use it everywhere).
using TP256Field = TMontField<4, TP256Reduction>;
struct TP256PortableReduction : TP256Reduction {};
using TP256FieldPortable = TMontField<4, TP256PortableReduction>;
// Likewise the portable form of a generic four-limb field.
struct TGenericPortableReduction : TGenericReduction {};

}  // namespace tavrin::ecfixed

#undef TAVRIN_EC_INLINE
#undef TAVRIN_EC_ZERO6
#undef TAVRIN_EC_MULQ_LIMB
#undef TAVRIN_EC_MULQ_ROW
#undef TAVRIN_EC_MULX_LIMB
#undef TAVRIN_EC_P256_REDUCE
#undef TAVRIN_EC_MONT_REDUCE
#undef TAVRIN_EC_FINAL_HEAD
#undef TAVRIN_EC_FINAL_TAIL
#undef TAVRIN_EC_P256_FINAL
#undef TAVRIN_EC_MONT_FINAL
#undef TAVRIN_EC_MULX_ROW4
#undef TAVRIN_EC_P256_STEP
#undef TAVRIN_EC_P256_REDC8
#undef TAVRIN_EC_MULX_PRODUCT4
#undef TAVRIN_EC_MULX_SQUARE4
#undef TAVRIN_EC_MONT_STEP
#undef TAVRIN_EC_MONT_REDC8
#undef TAVRIN_EC_REDC_STEPS
#undef TAVRIN_EC_REDC_HALVES
#undef TAVRIN_EC_REDC_CHOOSE
