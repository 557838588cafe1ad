// Montgomery product kernels (see montgomery.h). Both forms compute the
// same thing: per limb b[i], add a·b[i] and q·m, with q chosen to clear the
// lowest limb, which then drops out. The portable form does both in one pass
// with 128-bit products; the MULX form runs each as a row with two
// independent carry chains (ADCX for the low halves, ADOX for the high ones)
// over a sliding accumulator, so no limb is ever shifted, and its square
// forms each cross product once. No branch or address depends on a value.
#include "crypto/bigint/montgomery.h"

#include <cpuid.h>

#include <atomic>

#include "crypto/kq_utils.h"

namespace tavrin::bigint {

namespace {

__extension__ typedef unsigned __int128 QWord;

std::atomic<bool> g_forcePortable{false};

// r := t[0..n) - m when t[n] · R + t[0..n) >= m, else t[0..n). The
// subtraction always runs; the choice is a mask.
void FinalSubtract(Limb* r, const Limb* t, Limb top, const Limb* m, size_t n) noexcept {
  Limb borrow = 0;
  for (size_t j = 0; j < n; ++j) {
    const QWord d = static_cast<QWord>(t[j]) - m[j] - borrow;
    r[j] = static_cast<Limb>(d);
    borrow = static_cast<Limb>(d >> 64) & 1;
  }
  // Keep t when the subtraction borrowed past the top limb.
  const Limb keepT = CtIsZeroMask64(top) & (0 - borrow);
  CtSelectWords64(keepT, r, t, r, n);
}

}  // namespace

Limb MontgomeryN0(Limb m0) noexcept {
  Limb inv = m0;  // right to 3 bits for odd m0; each Newton step doubles that
  for (int i = 0; i < 5; ++i) inv *= 2 - m0 * inv;
  return 0 - inv;
}

void MontMulPortable(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb n0, size_t n, Limb* t) {
  for (size_t j = 0; j <= n; ++j) t[j] = 0;
  for (size_t i = 0; i < n; ++i) {
    const Limb bi = b[i];
    QWord p = static_cast<QWord>(a[0]) * bi + t[0];
    Limb c1 = static_cast<Limb>(p >> 64);
    const Limb q = static_cast<Limb>(p) * n0;
    QWord s = static_cast<QWord>(m[0]) * q + static_cast<Limb>(p);
    Limb c2 = static_cast<Limb>(s >> 64);
    for (size_t j = 1; j < n; ++j) {
      p = static_cast<QWord>(a[j]) * bi + t[j] + c1;
      c1 = static_cast<Limb>(p >> 64);
      s = static_cast<QWord>(m[j]) * q + static_cast<Limb>(p) + c2;
      c2 = static_cast<Limb>(s >> 64);
      t[j - 1] = static_cast<Limb>(s);
    }
    const QWord top = static_cast<QWord>(t[n]) + c1 + c2;
    t[n - 1] = static_cast<Limb>(top);
    t[n] = static_cast<Limb>(top >> 64);
  }
  FinalSubtract(r, t, t[n], m, n);
}

namespace {

// acc[0..n] += x · v[0..n) (n >= 1); returns the carry out of acc[n].
// Four limbs per turn, then the n mod 4 left. LOOP, JRCXZ, LEA and MOV leave
// CF and OF alone, so both chains run through the whole row.
__attribute__((target("bmi2,adx"))) inline Limb MulAddRow(Limb* acc, const Limb* v, Limb x, size_t n) noexcept {
  Limb lo, hi, carry;
  size_t count = n / 4;
  const size_t rest = n % 4;
#define TAVRIN_MULX_STEP(off)                  \
  "mulx " off "(%[v]), %[lo], %[hi]\n\t"      \
  "adcx " off "(%[acc]), %[lo]\n\t"           \
  "adox %[carry], %[lo]\n\t"                 \
  "mov %[lo], " off "(%[acc])\n\t"            \
  "mov %[hi], %[carry]\n\t"
  __asm__ volatile(
      "xor %k[carry], %k[carry]\n\t"
      "jrcxz 2f\n\t"
      "1:\n\t"
      TAVRIN_MULX_STEP("0")
      TAVRIN_MULX_STEP("8")
      TAVRIN_MULX_STEP("16")
      TAVRIN_MULX_STEP("24")
      "lea 32(%[v]), %[v]\n\t"
      "lea 32(%[acc]), %[acc]\n\t"
      "loop 1b\n\t"
      "2:\n\t"
      "mov %[rest], %%rcx\n\t"
      "jrcxz 4f\n\t"
      "3:\n\t"
      TAVRIN_MULX_STEP("0")
      "lea 8(%[v]), %[v]\n\t"
      "lea 8(%[acc]), %[acc]\n\t"
      "loop 3b\n\t"
      "4:\n\t"
      "mov $0, %[lo]\n\t"
      "adcx (%[acc]), %[carry]\n\t"
      "adox %[lo], %[carry]\n\t"
      "mov %[carry], (%[acc])\n\t"
      "adcx %[lo], %[lo]\n\t"
      "mov $0, %[hi]\n\t"
      "adox %[hi], %[lo]\n\t"
      : [acc] "+r"(acc), [v] "+r"(v), [n] "+c"(count), [lo] "=&r"(lo), [hi] "=&r"(hi), [carry] "=&r"(carry)
      : "d"(x), [rest] "r"(rest)
      : "cc", "memory");
#undef TAVRIN_MULX_STEP
  return lo;
}

// The same row for a length known at compile time (the CRT halves of
// RSA-2048 and the whole RSA-2048 modulus): straight-line steps, no loop
// and no counter, so a product's rows follow each other more closely.
template <size_t N>
__attribute__((target("bmi2,adx"))) inline Limb MulAddRowFixed(Limb* acc, const Limb* v, Limb x) noexcept {
  static_assert(N == 16 || N == 32);
  Limb lo, hi, carry;
#define TAVRIN_MULX_STEP(off)                  \
  "mulx " off "(%[v]), %[lo], %[hi]\n\t"      \
  "adcx " off "(%[acc]), %[lo]\n\t"           \
  "adox %[carry], %[lo]\n\t"                 \
  "mov %[lo], " off "(%[acc])\n\t"            \
  "mov %[hi], %[carry]\n\t"
#define TAVRIN_MULX_STEP4(a, b, c, d) \
  TAVRIN_MULX_STEP(a) TAVRIN_MULX_STEP(b) TAVRIN_MULX_STEP(c) TAVRIN_MULX_STEP(d)
#define TAVRIN_MULX_TAIL(off)                  \
  "mov $0, %[lo]\n\t"                         \
  "adcx " off "(%[acc]), %[carry]\n\t"        \
  "adox %[lo], %[carry]\n\t"                  \
  "mov %[carry], " off "(%[acc])\n\t"         \
  "adcx %[lo], %[lo]\n\t"                     \
  "mov $0, %[hi]\n\t"                         \
  "adox %[hi], %[lo]\n\t"
  if constexpr (N == 16) {
    __asm__ volatile("xor %k[carry], %k[carry]\n\t"
                     TAVRIN_MULX_STEP4("0", "8", "16", "24")
                     TAVRIN_MULX_STEP4("32", "40", "48", "56")
                     TAVRIN_MULX_STEP4("64", "72", "80", "88")
                     TAVRIN_MULX_STEP4("96", "104", "112", "120")
                     TAVRIN_MULX_TAIL("128")
                     : [lo] "=&r"(lo), [hi] "=&r"(hi), [carry] "=&r"(carry)
                     : [acc] "r"(acc), [v] "r"(v), "d"(x)
                     : "cc", "memory");
  } else {
    __asm__ volatile("xor %k[carry], %k[carry]\n\t"
                     TAVRIN_MULX_STEP4("0", "8", "16", "24")
                     TAVRIN_MULX_STEP4("32", "40", "48", "56")
                     TAVRIN_MULX_STEP4("64", "72", "80", "88")
                     TAVRIN_MULX_STEP4("96", "104", "112", "120")
                     TAVRIN_MULX_STEP4("128", "136", "144", "152")
                     TAVRIN_MULX_STEP4("160", "168", "176", "184")
                     TAVRIN_MULX_STEP4("192", "200", "208", "216")
                     TAVRIN_MULX_STEP4("224", "232", "240", "248")
                     TAVRIN_MULX_TAIL("256")
                     : [lo] "=&r"(lo), [hi] "=&r"(hi), [carry] "=&r"(carry)
                     : [acc] "r"(acc), [v] "r"(v), "d"(x)
                     : "cc", "memory");
  }
#undef TAVRIN_MULX_STEP4
#undef TAVRIN_MULX_TAIL
#undef TAVRIN_MULX_STEP
  return lo;
}

template <size_t N>
__attribute__((target("bmi2,adx"))) void MontMulFixed(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb n0,
                                                     Limb* t) {
  for (size_t j = 0; j < 2 * N + 2; ++j) t[j] = 0;
  for (size_t i = 0; i < N; ++i) {
    Limb* acc = t + i;
    acc[N + 1] = MulAddRowFixed<N>(acc, a, b[i]);
    const Limb q = acc[0] * n0;
    acc[N + 1] += MulAddRowFixed<N>(acc, m, q);
  }
  FinalSubtract(r, t + N, t[2 * N], m, N);
}

}  // namespace

__attribute__((target("bmi2,adx"))) void MontMulMulxAdx(Limb* r, const Limb* a, const Limb* b, const Limb* m,
                                                        Limb n0, size_t n, Limb* t) {
  // t[i..i+n+1] is the accumulator of step i; its lowest limb is zero after
  // the reduction row and is left behind.
  if (n == 16) return MontMulFixed<16>(r, a, b, m, n0, t);
  if (n == 32) return MontMulFixed<32>(r, a, b, m, n0, t);
  for (size_t j = 0; j < 2 * n + 2; ++j) t[j] = 0;
  for (size_t i = 0; i < n; ++i) {
    Limb* acc = t + i;
    acc[n + 1] = MulAddRow(acc, a, b[i], n);
    const Limb q = acc[0] * n0;
    acc[n + 1] += MulAddRow(acc, m, q, n);
  }
  FinalSubtract(r, t + n, t[2 * n], m, n);
}

__attribute__((target("bmi2,adx"))) void MontSqrMulxAdx(Limb* r, const Limb* a, const Limb* m, Limb n0, size_t n,
                                                        Limb* t) {
  for (size_t j = 0; j < 2 * n + 2; ++j) t[j] = 0;
  // The cross products a[i] · a[j], i < j, once each: row i lands at
  // t[2i+1..i+n], its carry in the fresh limb above.
  for (size_t i = 0; i + 1 < n; ++i) t[i + n + 1] = MulAddRow(t + 2 * i + 1, a + i + 1, a[i], n - 1 - i);
  // Doubled (below R^2, so no limb is lost), plus the squares a[i]^2.
  Limb bit = 0;
  for (size_t j = 0; j < 2 * n; ++j) {
    const Limb v = t[j];
    t[j] = v << 1 | bit;
    bit = v >> 63;
  }
  Limb carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const QWord sq = static_cast<QWord>(a[i]) * a[i];
    QWord s = static_cast<QWord>(t[2 * i]) + static_cast<Limb>(sq) + carry;
    t[2 * i] = static_cast<Limb>(s);
    s = static_cast<QWord>(t[2 * i + 1]) + static_cast<Limb>(sq >> 64) + static_cast<Limb>(s >> 64);
    t[2 * i + 1] = static_cast<Limb>(s);
    carry = static_cast<Limb>(s >> 64);
  }
  // Reduction rows; the carry out of row i belongs to limb i + n + 1, the
  // top limb of the next row (at most one in all, by the size of the sum).
  carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const Limb top = t[i + n] + carry;
    const Limb overflow = top < carry;
    t[i + n] = top;
    const Limb q = t[i] * n0;
    const Limb out = n == 16 ? MulAddRowFixed<16>(t + i, m, q)
                     : n == 32 ? MulAddRowFixed<32>(t + i, m, q)
                               : MulAddRow(t + i, m, q, n);
    carry = out + overflow;
  }
  t[2 * n] = carry;
  FinalSubtract(r, t + n, t[2 * n], m, n);
}

void MontSqrPortable(Limb* r, const Limb* a, const Limb* m, Limb n0, size_t n, Limb* t) {
  MontMulPortable(r, a, a, m, n0, n, t);
}

// CPUID leaf 7 directly: not every compiler's __builtin_cpu_supports knows
// "adx".
bool MulxAdxPresent() noexcept {
  static const bool present = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool bmi2 = (b & (1u << 8)) != 0;
    const bool adx = (b & (1u << 19)) != 0;
    return bmi2 && adx;
  }();
  return present;
}

MontKernels MontgomeryKernels() noexcept {
  if (!g_forcePortable.load(std::memory_order_relaxed) && MulxAdxPresent()) return {MontMulMulxAdx, MontSqrMulxAdx};
  return {MontMulPortable, MontSqrPortable};
}

void WordsToLimbs(Limb* out, size_t n, const Word* w, size_t wn) noexcept {
  for (size_t i = 0; i < n; ++i) {
    const Limb lo = 2 * i < wn ? w[2 * i] : 0;
    const Limb hi = 2 * i + 1 < wn ? w[2 * i + 1] : 0;
    out[i] = lo | (hi << 32);
  }
}

void LimbsToWords(Word* out, size_t wn, const Limb* l) noexcept {
  for (size_t i = 0; i < wn; ++i) out[i] = static_cast<Word>(l[i / 2] >> (32 * (i % 2)));
}

}  // namespace tavrin::bigint

namespace tavrin::bigint_testing {

void ForcePortableMontgomery(bool force) noexcept {
  bigint::g_forcePortable.store(force, std::memory_order_relaxed);
}

}  // namespace tavrin::bigint_testing
