// TBigInteger: the Barrett cache of a modulus and the modular operations
// built on it (MulMod, ModPow), ModInverse and GCD.
//
// The cache is an immutable block (the modulus words, mu = floor(b^(2k) / m)
// and, for an odd modulus, the Montgomery constants n0' and R^2 mod m)
// published once under the modulus's Lock and then shared by pointer: a
// reduction or exponentiation takes a reference to the block and works in
// scratch of its own, so threads working against one modulus do not wait
// for each other and ClearBarrett cannot pull the block from under a running
// operation.
//
// ModPow against an odd modulus runs in time that depends on lengths only
// (RSA, DSA and DH private exponents pass through it); ModInverseConstTime
// inverts secrets modulo a prime through it. ModPow against an even modulus,
// ModInverse and GCD take time that depends on their operands: they are for
// public values only (group elements, public exponents, signatures being
// checked).
#include <algorithm>
#include <cstring>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/bigint/bigint_kernels.h"
#include "crypto/bigint/montgomery.h"
#include "crypto/kq_utils.h"

namespace tavrin {

using bigint::DWord;
using bigint::Word;

struct TBigInteger::BarrettCache {
  TZeroingWordBuffer m;   // abs(modulus): k words, the top one non-zero
  TZeroingWordBuffer mu;  // floor(b^(2k) / m), normalised
  size_t k = 0;
  // Montgomery constants of an odd modulus, R = 2^(64n); n = 0 for an even
  // one.
  size_t n = 0;
  TZeroingLimbBuffer mont;  // m as n limbs
  TZeroingLimbBuffer rr;    // R^2 mod m
  bigint::Limb n0 = 0;      // -m^-1 mod 2^64
};

namespace {

// Barrett reduction (Handbook of Applied Cryptography, 14.42; b = 2^32)
// against one cache, with scratch that stays allocated between calls.
class BarrettReducer {
 public:
  template <typename Cache>
  explicit BarrettReducer(const Cache& c) : m_(c.m.Words()), mu_(c.mu.Words()), muLen_(c.mu.Size()), k_(c.k) {
    r1_.Resize(k_ + 1);
    r2_.Resize(k_ + 1);
  }

  // out[0..k) := x mod m for a normalised x of at most 2k words; returns the
  // used words of out.
  size_t Reduce(const Word* x, size_t xn, Word* out) {
    const size_t k = k_;
    if (xn < k) {  // x < b^(k-1) <= m
      for (size_t i = 0; i < k; ++i) out[i] = i < xn ? x[i] : 0;
      return xn;
    }
    // q3 := floor(floor(x / b^(k-1)) · mu / b^(k+1)).
    const Word* q1 = x + (k - 1);
    const size_t q1n = xn - (k - 1);
    q2_.Resize(q1n + muLen_);
    bigint::Mul(q2_.Words(), q1, q1n, mu_, muLen_);
    const size_t q2n = q1n + muLen_;
    const Word* q3 = q2_.Words() + (k + 1);
    const size_t q3n = q2n > k + 1 ? q2n - (k + 1) : 0;
    // r1 := x mod b^(k+1); r2 := q3 · m mod b^(k+1), forming only the low
    // k + 1 words of the product.
    Word* r1 = r1_.Words();
    Word* r2 = r2_.Words();
    for (size_t i = 0; i <= k; ++i) r1[i] = i < xn ? x[i] : 0;
    bigint::MulLow(r2, q3, q3n, m_, k, k + 1);
    // r := r1 - r2 mod b^(k+1) (the true difference lies in [0, 3m)).
    bigint::Sub(r1, r1, k + 1, r2, k + 1);
    size_t rn = bigint::NormLen(r1, k + 1);
    while (bigint::Cmp(r1, rn, m_, k) >= 0) {
      bigint::Sub(r1, r1, rn, m_, k);
      rn = bigint::NormLen(r1, rn);
    }
    for (size_t i = 0; i < k; ++i) out[i] = r1[i];
    return rn;
  }

 private:
  const Word* m_;
  const Word* mu_;
  size_t muLen_;
  size_t k_;
  TZeroingWordBuffer q2_, r1_, r2_;
};

}  // namespace

void TBigInteger::PrepareBarrett() const {
  if (prepared_.load(std::memory_order_acquire)) return;
  std::lock_guard<TCriticalSection> guard(lock_);
  if (prepared_.load(std::memory_order_relaxed)) return;
  auto cache = std::make_shared<BarrettCache>();
  GetMagnitude(cache->m);
  const size_t k = cache->m.Size();
  if (k == 0) throw EDivByZero("Division by zero");
  cache->k = k;
  TZeroingWordBuffer power(2 * k + 1);  // b^(2k)
  power[2 * k] = 1;
  bigint::DivMod(power.Words(), power.Size(), cache->m.Words(), k, &cache->mu, nullptr);
  if (cache->m[0] & 1) {
    const size_t n = (k + 1) / 2;
    cache->n = n;
    cache->mont.Resize(n);
    bigint::WordsToLimbs(cache->mont.Words(), n, cache->m.Words(), k);
    cache->n0 = bigint::MontgomeryN0(cache->mont[0]);
    TZeroingWordBuffer r2(4 * n + 1), rem;  // R^2 = b^(4n)
    r2[4 * n] = 1;
    bigint::DivMod(r2.Words(), r2.Size(), cache->m.Words(), k, nullptr, &rem);
    cache->rr.Resize(n);
    bigint::WordsToLimbs(cache->rr.Words(), n, rem.Words(), rem.Size());
  }
  barrett_ = std::move(cache);
  prepared_.store(true, std::memory_order_release);
}

void TBigInteger::ClearBarrett() const {
  if (!prepared_.load(std::memory_order_acquire)) return;
  std::lock_guard<TCriticalSection> guard(lock_);
  prepared_.store(false, std::memory_order_release);
  barrett_.reset();
}

std::shared_ptr<const TBigInteger::BarrettCache> TBigInteger::BarrettSnapshot() const {
  std::shared_ptr<const BarrettCache> snapshot;
  if (prepared_.load(std::memory_order_acquire)) {
    std::lock_guard<TCriticalSection> guard(lock_);
    snapshot = barrett_;
  }
  if (!snapshot) throw EKqError(seInvalidInputArgs);
  return snapshot;
}

std::unique_ptr<TBigInteger> TBigInteger::BarrettReduce(const TBigInteger& M) const {
  auto cache = M.BarrettSnapshot();
  const size_t xn = bigint::NormLen(data_.Words(), static_cast<size_t>(length_));
  // Barrett's bound is x < b^(2k); anything else is reduced by division.
  if (IsNegative() || xn > 2 * cache->k) return Modulo(M);
  BarrettReducer reducer(*cache);
  TZeroingWordBuffer out(cache->k);
  const size_t n = reducer.Reduce(data_.Words(), xn, out.Words());
  auto result = Create();
  result->SetWords(out.Words(), n, false);
  return result;
}

std::unique_ptr<TBigInteger> TBigInteger::MulMod(const TBigInteger& Other, const TBigInteger& M) const {
  M.BarrettSnapshot();  // refuses an unprepared modulus before multiplying
  return Multiply(Other)->BarrettReduce(M);
}

namespace {

// The exponentiation's operation counts go through one of these; the
// production instantiation counts nothing and compiles to nothing.
struct NoCounts {
  void Product() noexcept {}
  void Scan(size_t) noexcept {}
};

struct Counting {
  bigint_testing::TModPowCounts& counts;
  void Product() noexcept { ++counts.Products; }
  void Scan(size_t entries) noexcept {
    ++counts.TableScans;
    counts.EntriesRead += entries;
  }
};

// Window width for an exponent of `bits` bits: the table costs 2^w - 2
// products, each window one product and a scan of 2^w entries.
int WindowBits(int bits) noexcept { return bits > 306 ? 5 : bits > 89 ? 4 : bits > 22 ? 3 : bits > 6 ? 2 : 1; }

// Bits [pos, pos + width) of the exponent words e[0..en); positions are
// public, the bits are not, and they are only ever used as a table index
// through the masked lookup.
uint32_t ExponentWindow(const Word* e, size_t en, int pos, int width) noexcept {
  const size_t i = static_cast<size_t>(pos) / 32;
  DWord v = i < en ? e[i] : 0;
  if (i + 1 < en) v |= static_cast<DWord>(e[i + 1]) << 32;
  return static_cast<uint32_t>(v >> (pos % 32)) & ((1u << width) - 1);
}

}  // namespace

// ModPow's two paths, with access to the cache.
struct ModPowAccess {
  using Cache = TBigInteger::BarrettCache;

  // The checks every path makes; returns the cache of abs(M), prepared.
  static std::shared_ptr<const Cache> Prepare(const TBigInteger& Base, const TBigInteger& Exponent,
                                              const TBigInteger& M) {
    if (Base.IsNegative() || Exponent.IsNegative()) throw EKqError(seNotPositiveExponents);
    if (!M.IsNegative()) {
      M.PrepareBarrett();
      return M.BarrettSnapshot();
    }
    auto absM = M.Abs();
    absM->PrepareBarrett();
    return absM->BarrettSnapshot();
  }

  // Odd modulus: fixed-window exponentiation in Montgomery form. The
  // sequence of products and table scans depends only on the bit length of
  // the exponent and the word lengths of the base and the modulus; every
  // window costs w squarings, one scan of the whole table and one product,
  // zero windows included.
  template <typename Counts>
  static std::unique_ptr<TBigInteger> Montgomery(const TBigInteger& Base, const TBigInteger& Exponent,
                                                 const Cache& c, Counts& counts) {
    using bigint::Limb;
    const size_t n = c.n;
    const Limb* m = c.mont.Words();
    const bigint::MontKernels kernels = bigint::MontgomeryKernels();

    // The base as n limbs below R: a longer one is reduced first (its
    // length is public), a shorter one goes in as it is, since the product
    // with R^2 mod m reduces anything below R.
    TZeroingLimbBuffer base(n);
    {
      TZeroingWordBuffer words;
      Base.GetMagnitude(words);
      if (words.Size() > 2 * n) {
        TZeroingWordBuffer r;
        bigint::DivMod(words.Words(), words.Size(), c.m.Words(), c.k, nullptr, &r);
        words.Swap(r);
      }
      bigint::WordsToLimbs(base.Words(), n, words.Words(), words.Size());
    }
    TZeroingWordBuffer e;
    Exponent.GetMagnitude(e);
    const int bits = Exponent.BitCount();

    const int w = WindowBits(bits);
    const size_t entries = size_t{1} << w;
    TZeroingLimbBuffer table(entries * n), acc(n), pick(n), one(n), t(2 * n + 2);
    one[0] = 1;
    auto product = [&](Limb* r, const Limb* a, const Limb* b) {
      kernels.mul(r, a, b, m, c.n0, n, t.Words());
      counts.Product();
    };
    auto square = [&](Limb* r) {
      kernels.sqr(r, r, m, c.n0, n, t.Words());
      counts.Product();
    };
    // The scan of the whole table with the entry width fixed at compile time
    // for RSA's usual halves (1024 and 2048 bits), so the masked sum stays
    // in vector registers; every entry is read either way.
    auto lookup = [&](Limb* r, uint32_t index) {
      if (n == 16)
        CtTableLookup64<16>(r, table.Words(), entries, index);
      else if (n == 32)
        CtTableLookup64<32>(r, table.Words(), entries, index);
      else
        CtTableLookup64(r, table.Words(), entries, n, index);
      counts.Scan(entries);
    };
    // table[i] := base^i · R mod m.
    product(table.Words(), one.Words(), c.rr.Words());
    product(table.Words() + n, base.Words(), c.rr.Words());
    for (size_t i = 2; i < entries; ++i) product(table.Words() + i * n, table.Words() + (i - 1) * n, table.Words() + n);

    if (bits == 0) {
      for (size_t j = 0; j < n; ++j) acc[j] = table[j];
    } else {
      // The top window takes the odd bits, so every later one is full.
      int pos = (bits - 1) / w * w;
      lookup(acc.Words(), ExponentWindow(e.Words(), e.Size(), pos, bits - pos));
      while (pos > 0) {
        pos -= w;
        for (int s = 0; s < w; ++s) square(acc.Words());
        lookup(pick.Words(), ExponentWindow(e.Words(), e.Size(), pos, w));
        product(acc.Words(), acc.Words(), pick.Words());
      }
    }
    product(acc.Words(), acc.Words(), one.Words());  // out of Montgomery form

    TZeroingWordBuffer out(2 * n);
    bigint::LimbsToWords(out.Words(), 2 * n, acc.Words());
    auto result = TBigInteger::Create();
    result->SetWords(out.Words(), 2 * n, false);
    return result;
  }

  // Odd modulus, public exponent: sliding windows over odd powers in
  // Montgomery form. The sequence of products follows the exponent's bits,
  // which are public; every product takes the same time whatever the base,
  // so a secret base (a blinding factor) stays hidden. e = 65537 costs
  // sixteen squarings and one product besides the two conversions, against
  // the fixed window's eight products more.
  static std::unique_ptr<TBigInteger> MontgomeryPublic(const TBigInteger& Base, const TBigInteger& Exponent,
                                                       const Cache& c) {
    using bigint::Limb;
    const size_t n = c.n;
    const Limb* m = c.mont.Words();
    const bigint::MontKernels kernels = bigint::MontgomeryKernels();

    TZeroingLimbBuffer base(n);
    {
      TZeroingWordBuffer words;
      Base.GetMagnitude(words);
      if (words.Size() > 2 * n) {
        TZeroingWordBuffer r;
        bigint::DivMod(words.Words(), words.Size(), c.m.Words(), c.k, nullptr, &r);
        words.Swap(r);
      }
      bigint::WordsToLimbs(base.Words(), n, words.Words(), words.Size());
    }
    const int bits = Exponent.BitCount();
    // Short exponents gain nothing from a table of odd powers.
    const int w = bits <= 24 ? 1 : WindowBits(bits);
    const size_t entries = size_t{1} << (w - 1);  // base^1, base^3, ...
    TZeroingLimbBuffer table(entries * n), acc(n), square(n), one(n), t(2 * n + 2);
    one[0] = 1;
    auto product = [&](Limb* r, const Limb* a, const Limb* b) { kernels.mul(r, a, b, m, c.n0, n, t.Words()); };
    product(table.Words(), base.Words(), c.rr.Words());
    if (entries > 1) {
      kernels.sqr(square.Words(), table.Words(), m, c.n0, n, t.Words());
      for (size_t i = 1; i < entries; ++i) product(table.Words() + i * n, table.Words() + (i - 1) * n, square.Words());
    }
    if (bits == 0) {
      product(acc.Words(), one.Words(), c.rr.Words());
    } else {
      bool started = false;
      for (int pos = bits - 1; pos >= 0;) {
        if (!Exponent.TestBit(pos)) {
          kernels.sqr(acc.Words(), acc.Words(), m, c.n0, n, t.Words());
          --pos;
          continue;
        }
        // The longest window of at most w bits from pos down that ends in
        // a one.
        int low = std::max(pos - w + 1, 0);
        while (!Exponent.TestBit(low)) ++low;
        uint32_t value = 0;
        for (int i = pos; i >= low; --i) value = value << 1 | (Exponent.TestBit(i) ? 1u : 0u);
        const Limb* entry = table.Words() + (value >> 1) * n;
        if (started) {
          for (int i = pos; i >= low; --i) kernels.sqr(acc.Words(), acc.Words(), m, c.n0, n, t.Words());
          product(acc.Words(), acc.Words(), entry);
        } else {
          for (size_t j = 0; j < n; ++j) acc[j] = entry[j];
          started = true;
        }
        pos = low - 1;
      }
    }
    product(acc.Words(), acc.Words(), one.Words());  // out of Montgomery form

    TZeroingWordBuffer out(2 * n);
    bigint::LimbsToWords(out.Words(), 2 * n, acc.Words());
    auto result = TBigInteger::Create();
    result->SetWords(out.Words(), 2 * n, false);
    return result;
  }

  // Even modulus: right to left over the exponent's bits with Barrett
  // reductions, skipping the reduction of short products and stopping once
  // the running square is 1. Variable time: public values only.
  static std::unique_ptr<TBigInteger> Barrett(const TBigInteger& Base, const TBigInteger& Exponent,
                                              const Cache& cache) {
    const size_t k = cache.k;
    const Word* m = cache.m.Words();
    BarrettReducer reducer(cache);

    // t := base mod m; result := 1 mod m.
    TZeroingWordBuffer base, t(k), res(k), prod(2 * k);
    Base.GetMagnitude(base);
    size_t tn;
    {
      TZeroingWordBuffer r;
      bigint::DivMod(base.Words(), base.Size(), m, k, nullptr, &r);
      tn = r.Size();
      for (size_t i = 0; i < tn; ++i) t[i] = r[i];
    }
    size_t resn = 0;
    if (!(k == 1 && m[0] == 1)) {
      res[0] = 1;
      resn = 1;
    }
    const int bits = Exponent.BitCount();
    for (int i = 0; i < bits; ++i) {
      if (Exponent.TestBit(i)) {
        bigint::Mul(prod.Words(), res.Words(), resn, t.Words(), tn);
        resn = reducer.Reduce(prod.Words(), bigint::NormLen(prod.Words(), resn + tn), res.Words());
      }
      if (i == bits - 1) break;
      bigint::Mul(prod.Words(), t.Words(), tn, t.Words(), tn);
      tn = reducer.Reduce(prod.Words(), bigint::NormLen(prod.Words(), 2 * tn), t.Words());
      if (tn == 1 && t[0] == 1) break;
    }
    auto result = TBigInteger::Create();
    result->SetWords(res.Words(), resn, false);
    return result;
  }
};

std::unique_ptr<TBigInteger> TBigInteger::ModPow(const TBigInteger& Exponent, const TBigInteger& M) const {
  auto cache = ModPowAccess::Prepare(*this, Exponent, M);
  if (cache->n == 0) return ModPowAccess::Barrett(*this, Exponent, *cache);
  NoCounts none;
  return ModPowAccess::Montgomery(*this, Exponent, *cache, none);
}

std::unique_ptr<TBigInteger> TBigInteger::ModPowPublic(const TBigInteger& Exponent, const TBigInteger& M) const {
  auto cache = ModPowAccess::Prepare(*this, Exponent, M);
  if (cache->n == 0) return ModPowAccess::Barrett(*this, Exponent, *cache);
  return ModPowAccess::MontgomeryPublic(*this, Exponent, *cache);
}

std::unique_ptr<TBigInteger> TBigInteger::ModInverseConstTime(const TBigInteger& P) const {
  std::unique_ptr<TBigInteger> absP;
  const TBigInteger* p = &P;
  if (P.IsNegative()) {
    absP = P.Abs();
    p = absP.get();
  }
  if (!p->IsOdd() || p->BitCount() < 2) throw EKqError(seInvalidInputArgs);
  std::unique_ptr<TBigInteger> reduced;
  const TBigInteger* x = this;
  if (IsNegative()) {
    reduced = Modulo(*p);
    x = reduced.get();
  }
  auto result = x->ModPow(*p->SubtractInt(2), *p);
  if (result->IsZero()) throw EKqError(seValueHasNoInverse);
  return result;
}

namespace bigint_testing {

std::unique_ptr<TBigInteger> ModPowCounted(const TBigInteger& Base, const TBigInteger& Exponent, const TBigInteger& M,
                                           TModPowCounts& Counts) {
  auto cache = ModPowAccess::Prepare(Base, Exponent, M);
  if (cache->n == 0) throw EKqError(seInvalidInputArgs);
  Counting counting{Counts};
  return ModPowAccess::Montgomery(Base, Exponent, *cache, counting);
}

}  // namespace bigint_testing

std::unique_ptr<TBigInteger> TBigInteger::GCD(const TBigInteger& Other) const {
  TZeroingWordBuffer a, b, r;
  GetMagnitude(a);
  Other.GetMagnitude(b);
  while (b.Size() > 0) {
    bigint::DivMod(a.Words(), a.Size(), b.Words(), b.Size(), nullptr, &r);
    a.Swap(b);
    b.Swap(r);
  }
  auto result = Create();
  result->SetWords(a.Words(), a.Size(), false);
  return result;
}

std::unique_ptr<TBigInteger> TBigInteger::ModInverse(const TBigInteger& M) const {
  if (M.IsZero()) throw EDivByZero("Division by zero");
  auto m = M.Abs();
  auto x = Modulo(*m);
  if (m->IsEqual(*CreateFromInt(1))) return CreateFromInt(0);  // everything is 0 modulo 1
  // Extended Euclid on magnitudes, in word buffers reused across the steps
  // (an RSA blinding inverse takes over a thousand of them). The cofactor of
  // the k-th remainder (a_k = s_k · x mod m, a_0 = m, a_1 = x) has the sign
  // (-1)^(k+1), so magnitudes suffice: |s_k+1| = |s_k-1| + q · |s_k|, and the
  // sign is put back at the end. Every |s_k| stays below m.
  TZeroingWordBuffer a, b, q, r, s0, s1, t;
  m->GetMagnitude(a);
  x->GetMagnitude(b);
  s1.Resize(1);
  s1[0] = 1;
  bool s0Negative = true;  // s0 = s_0 = 0 counts as negative; s1 has the other sign
  while (b.Size() > 0) {
    // a > b from here on, so q >= 1, and |s0| <= |s1| (s1 never 0).
    bigint::DivMod(a.Words(), a.Size(), b.Words(), b.Size(), &q, &r);
    // t := s0 + q · s1, one word above the product for the carry.
    t.Resize(q.Size() + s1.Size() + 1);
    t[t.Size() - 1] = 0;
    bigint::Mul(t.Words(), q.Words(), q.Size(), s1.Words(), s1.Size());
    bigint::Add(t.Words(), t.Words(), t.Size(), s0.Words(), s0.Size());
    t.Resize(bigint::NormLen(t.Words(), t.Size()));
    a.Swap(b);
    b.Swap(r);
    s0.Swap(s1);
    s1.Swap(t);
    s0Negative = !s0Negative;
  }
  if (bigint::NormLen(a.Words(), a.Size()) != 1 || a[0] != 1) throw EKqError(seValueHasNoInverse);
  auto result = Create();
  result->SetMagnitude(s0.Words(), s0.Size(), s0Negative);
  return result->Modulo(*m);
}

}  // namespace tavrin
