// TBigInteger: the Barrett cache of a modulus and the modular operations
// built on it (MulMod, ModPow), ModInverse and GCD.
//
// The cache is an immutable block (the modulus words and
// mu = floor(b^(2k) / m)) published once under the modulus's Lock and then
// shared by pointer: a reduction takes a reference to the block and works in
// scratch of its own, so threads reducing against one modulus do not wait
// for each other and ClearBarrett cannot pull the block from under a running
// reduction.
//
// ModPow and ModInverse take time that depends on their operands: they are
// for public values only (group elements, public exponents, signatures being
// checked).
#include <cstring>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/bigint/bigint_kernels.h"

namespace tavrin {

using bigint::DWord;
using bigint::Word;

struct TBigInteger::BarrettCache {
  TZeroingWordBuffer m;   // abs(modulus): k words, the top one non-zero
  TZeroingWordBuffer mu;  // floor(b^(2k) / m), normalised
  size_t k = 0;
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

std::unique_ptr<TBigInteger> TBigInteger::ModPow(const TBigInteger& Exponent, const TBigInteger& M) const {
  if (IsNegative() || Exponent.IsNegative()) throw EKqError(seNotPositiveExponents);
  std::unique_ptr<TBigInteger> absM;
  const TBigInteger* mod = &M;
  if (M.IsNegative()) {
    absM = M.Abs();
    mod = absM.get();
  }
  mod->PrepareBarrett();
  auto cache = mod->BarrettSnapshot();
  const size_t k = cache->k;
  const Word* m = cache->m.Words();
  BarrettReducer reducer(*cache);

  // t := base mod m; result := 1 mod m.
  TZeroingWordBuffer base, t(k), res(k), prod(2 * k);
  GetMagnitude(base);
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

  // Right to left over the exponent's bits; once the running square is 1
  // nothing further can change the result.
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
  auto result = Create();
  result->SetWords(res.Words(), resn, false);
  return result;
}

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
  auto one = CreateFromInt(1);
  if (m->IsEqual(*one)) return CreateFromInt(0);  // everything is 0 modulo 1
  // Extended Euclid keeping a ≡ s0 · x and b ≡ s1 · x (mod m).
  auto a = CreateCopy(*m);
  auto b = std::move(x);
  auto s0 = CreateFromInt(0);
  auto s1 = CreateFromInt(1);
  while (!b->IsZero()) {
    auto q = a->Divide(*b);
    auto r = a->Modulo(*b);
    auto s = s0->Subtract(*q->Multiply(*s1));
    a = std::move(b);
    b = std::move(r);
    s0 = std::move(s1);
    s1 = std::move(s);
  }
  if (!a->IsEqual(*one)) throw EKqError(seValueHasNoInverse);
  return s0->Modulo(*m);
}

}  // namespace tavrin
