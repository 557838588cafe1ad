// GF(2)[x] arithmetic on TBigInteger for the binary-field curves: products by
// a 3-bit-window carry-less multiply (Karatsuba over 64-bit pairs), squares by
// bit spreading, and the word-level reduction for sparse field polynomials.
//
// The reduction does a fixed amount of work for a given operand length and
// polynomial: every word above the degree is folded (a zero word folds to
// nothing), each as often as the polynomial's smallest gap (m - second
// exponent) requires, and the final fold of the top word runs the number of
// rounds the polynomial alone determines. So it gives the same result as
// folding only non-zero words until none is left, without branching on the
// value.
//
// The exponent list is the polynomial's half of the Prepared cache (see
// big_integer.h): published once under the object's Lock and then only read.
#include "crypto/bigint/polynomial.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/kq_errors.h"
#include "crypto/bigint/bigint_kernels.h"

namespace tavrin {

using bigint::Word;

alignas(64) const uint8_t kPolySpreadTable[16] = {0, 1, 4, 5, 16, 17, 20, 21, 64, 65, 68, 69, 80, 81, 84, 85};

const uint8_t kPolyBitLengthTable[256] = {
#define TAVRIN_BL16(n) n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n
    0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, TAVRIN_BL16(5),
    TAVRIN_BL16(6), TAVRIN_BL16(6),
    TAVRIN_BL16(7), TAVRIN_BL16(7), TAVRIN_BL16(7), TAVRIN_BL16(7),
    TAVRIN_BL16(8), TAVRIN_BL16(8), TAVRIN_BL16(8), TAVRIN_BL16(8),
    TAVRIN_BL16(8), TAVRIN_BL16(8), TAVRIN_BL16(8), TAVRIN_BL16(8)
#undef TAVRIN_BL16
};

namespace {

[[noreturn]] void RaiseArgs() { throw EKqError(seInvalidInputArgs); }

// The reduction plan of a prepared polynomial: its exponents and the fold
// counts derived from them.
struct Field {
  const std::vector<int32_t>& e;  // highest first, ends with 0
  int m;
  size_t dN;       // word of x^m
  size_t width;    // words of a reduced element (dN + 1)
  int wordRepeat;  // folds per word above dN
  int finalRounds; // folds of word dN

  explicit Field(const std::vector<int32_t>& exps) : e(exps), m(exps[0]) {
    dN = static_cast<size_t>(m) / 32;
    width = dN + 1;
    const int gap = m - e[1];
    wordRepeat = (32 + gap - 1) / gap;
    // After the word folds every bit lies below 32 (dN + 1); a final round
    // maps bits below D to bits below max(m, e[1] + D - m).
    int bound = 32 * static_cast<int>(dN + 1);
    finalRounds = 0;
    while (bound > m) {
      bound = std::max(m, e[1] + bound - m);
      ++finalRounds;
    }
  }

  // Room a product or copy of n words needs to be reduced in place.
  size_t Room(size_t n) const { return std::max(n, dN + 2); }

  // z[0..zn) (zn >= dN + 2) reduced in place; the result is z[0..width).
  void Reduce(Word* z, size_t zn) const {
    if (m == 0) {
      std::memset(z, 0, zn * sizeof(Word));
      return;
    }
    for (size_t j = zn - 1; j > dN; --j) {
      for (int r = 0; r < wordRepeat; ++r) {
        const Word zz = z[j];
        z[j] = 0;
        for (size_t t = 1; t < e.size(); ++t) {
          const int n = m - e[t];
          const int d0 = n % 32;
          const size_t w = j - static_cast<size_t>(n / 32);
          z[w] ^= zz >> d0;
          if (d0 != 0) z[w - 1] ^= zz << (32 - d0);
        }
      }
    }
    const int d0 = m % 32;
    const Word lowMask = d0 == 0 ? 0 : (Word{1} << d0) - 1;
    for (int r = 0; r < finalRounds; ++r) {
      const Word zz = d0 == 0 ? z[dN] : z[dN] >> d0;
      z[dN] &= lowMask;
      for (size_t t = 1; t < e.size(); ++t) {
        const int ew = e[t] / 32;
        const int eb = e[t] % 32;
        z[ew] ^= zz << eb;
        if (eb != 0) z[ew + 1] ^= zz >> (32 - eb);
      }
    }
  }
};

// The 3-bit window of ClMul32; the table is 32 bytes in one cache line.
inline void ClMul32Impl(Word a, Word b, Word& high, Word& low) noexcept {
  alignas(64) Word t[8];
  const Word a1 = a & 0x3FFFFFFFu;
  t[0] = 0;
  t[1] = a1;
  t[2] = a1 << 1;
  t[3] = a1 ^ (a1 << 1);
  t[4] = a1 << 2;
  t[5] = a1 ^ (a1 << 2);
  t[6] = (a1 << 1) ^ (a1 << 2);
  t[7] = t[6] ^ a1;
  Word l = t[b & 7];
  Word h = 0;
  for (int i = 1; i <= 10; ++i) {
    const Word s = t[(b >> (3 * i)) & 7];
    l ^= s << (3 * i);
    h ^= s >> (32 - 3 * i);
  }
  // The two top bits of a, by masks rather than branches.
  const Word m30 = Word{0} - ((a >> 30) & 1);
  l ^= (b << 30) & m30;
  h ^= (b >> 2) & m30;
  const Word m31 = Word{0} - (a >> 31);
  l ^= (b << 31) & m31;
  h ^= (b >> 1) & m31;
  high = h;
  low = l;
}

inline void ClMul64Impl(Word a1, Word a0, Word b1, Word b0, Word out[4]) noexcept {
  Word hh, hl, lh, ll, mh, ml;
  ClMul32Impl(a1, b1, hh, hl);
  ClMul32Impl(a0, b0, lh, ll);
  ClMul32Impl(a0 ^ a1, b0 ^ b1, mh, ml);
  mh ^= hh ^ lh;
  ml ^= hl ^ ll;
  out[0] = ll;
  out[1] = lh ^ ml;
  out[2] = hl ^ mh;
  out[3] = hh;
}

#if defined(__x86_64__)
// The carry-less multiply instruction: the same products, one instruction
// per 64-bit pair, with no table at all.
__attribute__((target("pclmul,sse2"))) inline void ClMul64Pclmul(Word a1, Word a0, Word b1, Word b0,
                                                                  Word out[4]) noexcept {
  const __m128i a = _mm_set_epi64x(0, static_cast<long long>((static_cast<uint64_t>(a1) << 32) | a0));
  const __m128i b = _mm_set_epi64x(0, static_cast<long long>((static_cast<uint64_t>(b1) << 32) | b0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_clmulepi64_si128(a, b, 0x00));
}

bool ClMulInstructionPresent() {
  static const bool present = __builtin_cpu_supports("pclmul");
  return present;
}
#else
inline void ClMul64Pclmul(Word a1, Word a0, Word b1, Word b0, Word out[4]) noexcept {
  ClMul64Impl(a1, a0, b1, b0, out);
}
bool ClMulInstructionPresent() { return false; }
#endif

std::atomic<bool> g_force_portable{false};

bool UseClMulInstruction() { return ClMulInstructionPresent() && !g_force_portable.load(std::memory_order_relaxed); }

// r[0..an+bn+4) must be zero on entry; receives a · b.
template <void (*Mul64)(Word, Word, Word, Word, Word*) noexcept>
inline __attribute__((always_inline)) void MulWordsWith(const Word* a, size_t an, const Word* b, size_t bn, Word* r) noexcept {
  alignas(16) Word p[4];
  for (size_t j = 0; j < bn; j += 2) {
    const Word b0 = b[j];
    const Word b1 = j + 1 < bn ? b[j + 1] : 0;
    for (size_t i = 0; i < an; i += 2) {
      const Word a0 = a[i];
      const Word a1 = i + 1 < an ? a[i + 1] : 0;
      Mul64(a1, a0, b1, b0, p);
      r[i + j] ^= p[0];
      r[i + j + 1] ^= p[1];
      r[i + j + 2] ^= p[2];
      r[i + j + 3] ^= p[3];
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("pclmul,sse2"))) void MulWordsPclmul(const Word* a, size_t an, const Word* b, size_t bn,
                                                             Word* r) noexcept {
  MulWordsWith<ClMul64Pclmul>(a, an, b, bn, r);
}
#else
void MulWordsPclmul(const Word* a, size_t an, const Word* b, size_t bn, Word* r) noexcept {
  MulWordsWith<ClMul64Impl>(a, an, b, bn, r);
}
#endif

void MulWords(const Word* a, size_t an, const Word* b, size_t bn, Word* r) noexcept {
  if (UseClMulInstruction())
    MulWordsPclmul(a, an, b, bn, r);
  else
    MulWordsWith<ClMul64Impl>(a, an, b, bn, r);
}

inline Word Spread16(Word w) noexcept {
  return static_cast<Word>(kPolySpreadTable[w & 15]) | static_cast<Word>(kPolySpreadTable[(w >> 4) & 15]) << 8 |
         static_cast<Word>(kPolySpreadTable[(w >> 8) & 15]) << 16 |
         static_cast<Word>(kPolySpreadTable[(w >> 12) & 15]) << 24;
}

// r[0..2an) := a².
void SquareWords(const Word* a, size_t an, Word* r) noexcept {
  for (size_t i = 0; i < an; ++i) {
    r[2 * i] = Spread16(a[i]);
    r[2 * i + 1] = Spread16(a[i] >> 16);
  }
}

// Fixed-width field arithmetic for the constant-time inverse: elements of
// f.width words, scratch of its own.
class FixedField {
 public:
  explicit FixedField(const Field& f) : f_(f), scratch_(f.Room(2 * f.width + 4)) {}

  // out := x · y mod f (out may be x or y).
  void Mul(const Word* x, const Word* y, Word* out) {
    Word* s = scratch_.Words();
    std::memset(s, 0, scratch_.Size() * sizeof(Word));
    MulWords(x, f_.width, y, f_.width, s);
    f_.Reduce(s, scratch_.Size());
    std::memcpy(out, s, f_.width * sizeof(Word));
  }
  // x := x^(2^k) mod f.
  void SquareTimes(Word* x, int k) {
    Word* s = scratch_.Words();
    for (int i = 0; i < k; ++i) {
      std::memset(s, 0, scratch_.Size() * sizeof(Word));
      SquareWords(x, f_.width, s);
      f_.Reduce(s, scratch_.Size());
      std::memcpy(x, s, f_.width * sizeof(Word));
    }
  }

 private:
  const Field& f_;
  TZeroingWordBuffer scratch_;
};

void RequireNonNegative(const TBigInteger& a) {
  if (a.IsNegative()) RaiseArgs();
}

size_t UsedWords(const TBigInteger& a) { return static_cast<size_t>(std::max(a.DataLength(), 0)); }

// a's words copied into a buffer of room words, reduced.
void ReducedCopy(const Field& f, const TBigInteger& a, TZeroingWordBuffer& z) {
  const size_t an = UsedWords(a);
  z.Resize(f.Room(an));
  if (an > 0) std::memcpy(z.Words(), a.Data(), an * sizeof(Word));
  f.Reduce(z.Words(), z.Size());
}

}  // namespace

// ---------------------------------------------------------------------------
// Preparation.

std::shared_ptr<const std::vector<int32_t>> TBigInteger::PolySnapshot() const {
  if (!(prepared_.load(std::memory_order_acquire) && poly_ready_.load(std::memory_order_acquire))) RaiseArgs();
  return poly_exponents_;
}

void TBigInteger::PreparePolynomial() const {
  if (prepared_.load(std::memory_order_acquire) && poly_ready_.load(std::memory_order_acquire)) return;
  std::lock_guard<TCriticalSection> guard(lock_);
  if (prepared_.load(std::memory_order_relaxed) && poly_ready_.load(std::memory_order_relaxed)) return;
  poly_ready_.store(false, std::memory_order_relaxed);
  poly_exponents_.reset();
  if (IsNegative()) RaiseArgs();
  std::vector<int32_t> exps;
  for (int w = length_ - 1; w >= 0; --w)
    for (int bit = 31; bit >= 0; --bit)
      if ((data_[static_cast<size_t>(w)] >> bit) & 1) exps.push_back(w * 32 + bit);
  // Three or five terms, and the constant term the reduction and the
  // inversion rely on (a polynomial without it is divisible by x).
  if ((exps.size() != 3 && exps.size() != 5) || exps.back() != 0) RaiseArgs();
  poly_exponents_ = std::make_shared<const std::vector<int32_t>>(std::move(exps));
  poly_ready_.store(true, std::memory_order_release);
  prepared_.store(true, std::memory_order_release);
}

std::vector<int32_t> TBigInteger::GetPolynomialExponents() const {
  PreparePolynomial();
  return *PolySnapshot();
}

// ---------------------------------------------------------------------------
// Word primitives.

void TBigInteger::ClMul32(uint32_t A, uint32_t B, uint32_t& High, uint32_t& Low) noexcept {
  ClMul32Impl(A, B, High, Low);
}

void TBigInteger::ClMul64(uint32_t A1, uint32_t A0, uint32_t B1, uint32_t B0, uint32_t Out[4]) noexcept {
  if (UseClMulInstruction()) {
    alignas(16) Word p[4];
    ClMul64Pclmul(A1, A0, B1, B0, p);
    std::memcpy(Out, p, sizeof p);
  } else {
    ClMul64Impl(A1, A0, B1, B0, Out);
  }
}

namespace polynomial_testing {
bool ClMulInstructionAvailable() { return ClMulInstructionPresent(); }
void ForcePortableClMul(bool force) { g_force_portable.store(force); }
}  // namespace polynomial_testing

uint32_t TBigInteger::SpreadBitsLow(uint32_t W) noexcept { return Spread16(W); }

uint32_t TBigInteger::SpreadBitsHigh(uint32_t W) noexcept { return Spread16(W >> 16); }

int TBigInteger::HighBitIndex(uint32_t W) noexcept {
  if (W >> 24) return 24 + kPolyBitLengthTable[W >> 24];
  if (W >> 16) return 16 + kPolyBitLengthTable[W >> 16];
  if (W >> 8) return 8 + kPolyBitLengthTable[W >> 8];
  return kPolyBitLengthTable[W];
}

// ---------------------------------------------------------------------------
// Field operations.

std::unique_ptr<TBigInteger> TBigInteger::PolyReduce(const TBigInteger& A, const TBigInteger& Poly) {
  auto exps = Poly.PolySnapshot();
  RequireNonNegative(A);
  const Field f(*exps);
  TZeroingWordBuffer z;
  ReducedCopy(f, A, z);
  auto r = Create();
  r->SetWords(z.Words(), f.width, false);
  return r;
}

std::unique_ptr<TBigInteger> TBigInteger::PolySquare(const TBigInteger& A, const TBigInteger& Poly) {
  auto exps = Poly.PolySnapshot();
  RequireNonNegative(A);
  const Field f(*exps);
  const size_t an = UsedWords(A);
  TZeroingWordBuffer z(f.Room(2 * an));
  SquareWords(A.Data(), an, z.Words());
  f.Reduce(z.Words(), z.Size());
  auto r = Create();
  r->SetWords(z.Words(), f.width, false);
  return r;
}

std::unique_ptr<TBigInteger> TBigInteger::PolyMultiply(const TBigInteger& A, const TBigInteger& B,
                                                       const TBigInteger& Poly) {
  if (&A == &B) return PolySquare(A, Poly);
  auto exps = Poly.PolySnapshot();
  RequireNonNegative(A);
  RequireNonNegative(B);
  const Field f(*exps);
  const size_t an = UsedWords(A);
  const size_t bn = UsedWords(B);
  TZeroingWordBuffer z(f.Room(an + bn + 4));
  MulWords(A.Data(), an, B.Data(), bn, z.Words());
  f.Reduce(z.Words(), z.Size());
  auto r = Create();
  r->SetWords(z.Words(), f.width, false);
  return r;
}

std::unique_ptr<TBigInteger> TBigInteger::PolyModInverse(const TBigInteger& A, const TBigInteger& Poly) {
  auto exps = Poly.PolySnapshot();
  RequireNonNegative(A);
  const Field f(*exps);
  const size_t w = f.width;
  TZeroingWordBuffer ub;
  ReducedCopy(f, A, ub);
  ub.Resize(w);
  TZeroingWordBuffer vb(w), bb(w), cb(w), fw(w);
  for (int32_t e : *exps) fw[static_cast<size_t>(e) / 32] |= Word{1} << (e % 32);
  std::memcpy(vb.Words(), fw.Words(), w * sizeof(Word));
  bb[0] = 1;
  Word* u = ub.Words();
  Word* v = vb.Words();
  Word* b = bb.Words();
  Word* c = cb.Words();
  auto bitLength = [](const Word* x, size_t from) {
    for (size_t i = from + 1; i-- > 0;)
      if (x[i] != 0) return static_cast<int>(i) * 32 + HighBitIndex(x[i]);
    return 0;
  };
  auto shr1 = [w](Word* x) {
    for (size_t i = 0; i + 1 < w; ++i) x[i] = (x[i] >> 1) | (x[i + 1] << 31);
    x[w - 1] >>= 1;
  };
  int ubits = bitLength(u, w - 1);
  int vbits = bitLength(v, w - 1);
  for (;;) {
    while (ubits > 0 && (u[0] & 1) == 0) {
      shr1(u);
      if (b[0] & 1)
        for (size_t i = 0; i < w; ++i) b[i] ^= fw[i];
      shr1(b);
      --ubits;
    }
    if (ubits <= 32) {
      if (u[0] == 0) RaiseArgs();  // zero modulo the polynomial, or a common factor
      if (u[0] == 1) break;
    }
    if (ubits < vbits) {
      std::swap(u, v);
      std::swap(ubits, vbits);
      std::swap(b, c);
    }
    for (size_t i = 0; i < w; ++i) {
      u[i] ^= v[i];
      b[i] ^= c[i];
    }
    if (ubits == vbits) ubits = bitLength(u, static_cast<size_t>(ubits - 1) / 32);
  }
  auto r = Create();
  r->SetWords(b, w, false);
  return r;
}

std::unique_ptr<TBigInteger> TBigInteger::PolyModInverseConstTime(const TBigInteger& A, const TBigInteger& Poly) {
  auto exps = Poly.PolySnapshot();
  RequireNonNegative(A);
  const Field f(*exps);
  const size_t w = f.width;
  TZeroingWordBuffer a;
  ReducedCopy(f, A, a);
  FixedField ff(f);
  // Itoh-Tsujii: beta_k = a^(2^k - 1), built over the bits of m - 1 from the
  // top (beta_2k = beta_k^(2^k) · beta_k, beta_(k+1) = beta_k² · a); then
  // a^(2^m - 2) = beta_(m-1)². Every step depends on m only.
  TZeroingWordBuffer beta(w), t(w);
  std::memcpy(beta.Words(), a.Words(), w * sizeof(Word));
  const int k = f.m - 1;
  int top = 31;
  while (top > 0 && ((k >> top) & 1) == 0) --top;
  int have = 1;
  for (int bit = top - 1; bit >= 0; --bit) {
    std::memcpy(t.Words(), beta.Words(), w * sizeof(Word));
    ff.SquareTimes(t.Words(), have);
    ff.Mul(t.Words(), beta.Words(), beta.Words());
    have *= 2;
    if ((k >> bit) & 1) {
      ff.SquareTimes(beta.Words(), 1);
      ff.Mul(beta.Words(), a.Words(), beta.Words());
      ++have;
    }
  }
  ff.SquareTimes(beta.Words(), 1);
  // The exponent form is the inverse only for a non-zero a and an
  // irreducible polynomial; the check reveals nothing beyond that.
  ff.Mul(beta.Words(), a.Words(), t.Words());
  Word diff = t[0] ^ 1;
  for (size_t i = 1; i < w; ++i) diff |= t[i];
  if (diff != 0) RaiseArgs();
  auto r = Create();
  r->SetWords(beta.Words(), w, false);
  return r;
}

std::unique_ptr<TBigInteger> TBigInteger::PolyDivideMod(const TBigInteger& A, const TBigInteger& B,
                                                        const TBigInteger& Poly) {
  auto inverse = PolyModInverse(B, Poly);
  return PolyMultiply(A, *inverse, Poly);
}

}  // namespace tavrin
