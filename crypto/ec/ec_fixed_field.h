// Fixed-width arithmetic modulo an odd prime of up to 64·N bits, in
// Montgomery form (R = 2^(64N)), for the short Weierstrass curves whose
// secrets must not reach the variable-length TBigInteger code.
//
// Invariants: every element is N limbs, least significant first, and fully
// reduced into [0, m). No branch or memory address depends on an element's
// value: sums and differences always run both the operation and its
// correction and choose by mask, and products use the constant-time
// Montgomery kernels of crypto/bigint (MULX/ADX where the CPU has them,
// the 128-bit portable form otherwise). The only branches follow the
// public modulus (the exponent bits of the Fermat inversion). Conversion
// to and from TBigInteger is for public data and for the boundary where a
// secret enters or leaves as bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/bigint/big_integer.h"
#include "crypto/bigint/montgomery.h"
#include "crypto/ec/ec_cryptography.h"
#include "base/secure_wipe.h"
#include "crypto/kq_utils.h"

namespace tavrin::ecfixed {

using bigint::Limb;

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

// r := a + b (carry out returned).
template <size_t N>
Limb AddLimbs(TLimbs<N>& r, const TLimbs<N>& a, const TLimbs<N>& b) noexcept {
  Limb carry = 0;
  for (size_t i = 0; i < N; ++i) {
    const Limb s = a[i] + carry;
    const Limb c1 = s < carry;
    r[i] = s + b[i];
    carry = c1 | (r[i] < s);
  }
  return carry;
}

// r := a - b (borrow out returned).
template <size_t N>
Limb SubLimbs(TLimbs<N>& r, const TLimbs<N>& a, const TLimbs<N>& b) noexcept {
  Limb borrow = 0;
  for (size_t i = 0; i < N; ++i) {
    const Limb d = a[i] - b[i];
    const Limb b1 = a[i] < b[i];
    r[i] = d - borrow;
    borrow = b1 | (d < borrow);
  }
  return borrow;
}

template <size_t N>
Limb IsZeroMask(const TLimbs<N>& a) noexcept {
  Limb acc = 0;
  for (Limb w : a) acc |= w;
  return CtIsZeroMask64(acc);
}

// r := mask ? a : b.
template <size_t N>
void Select(Limb mask, TLimbs<N>& r, const TLimbs<N>& a, const TLimbs<N>& b) noexcept {
  CtSelectWords64(mask, r.data(), a.data(), b.data(), N);
}

template <size_t N>
class TMontField {
 public:
  using Elem = TLimbs<N>;

  // Modulus: odd, above 2, below 2^(64N). Public.
  explicit TMontField(const TBigInteger& Modulus)
      : m_(LimbsFromBig<N>(Modulus)), n0_(bigint::MontgomeryN0(m_[0])), kernels_(bigint::MontgomeryKernels()) {
    std::unique_ptr<TBigInteger> r = TBigInteger::CreateFromInt(1)->ShiftLeft(static_cast<int>(64 * N));
    one_ = LimbsFromBig<N>(*r->Modulo(Modulus));
    r2_ = LimbsFromBig<N>(*r->Multiply(*r)->Modulo(Modulus));
    exponent_ = Modulus.SubtractInt(2);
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

  void Mul(Elem& r, const Elem& a, const Elem& b) const {
    ec_testing::RecordOp('M');
    Limb t[2 * N + 2];
    kernels_.mul(r.data(), a.data(), b.data(), m_.data(), n0_, N, t);
  }
  void Sqr(Elem& r, const Elem& a) const {
    ec_testing::RecordOp('S');
    Limb t[2 * N + 2];
    kernels_.sqr(r.data(), a.data(), m_.data(), n0_, N, t);
  }
  void Add(Elem& r, const Elem& a, const Elem& b) const noexcept {
    ec_testing::RecordOp('a');
    Elem s, d;
    const Limb carry = AddLimbs<N>(s, a, b);
    const Limb borrow = SubLimbs<N>(d, s, m_);
    // Keep s when a + b < m: no carry out and the subtraction borrowed.
    const Limb keep = CtIsZeroMask64(carry) & (0 - borrow);
    Select<N>(keep, r, s, d);
  }
  void Sub(Elem& r, const Elem& a, const Elem& b) const noexcept {
    ec_testing::RecordOp('s');
    Elem d, e;
    const Limb borrow = SubLimbs<N>(d, a, b);
    AddLimbs<N>(e, d, m_);
    Select<N>(0 - borrow, r, e, d);
  }
  void Neg(Elem& r, const Elem& a) const noexcept {
    const Elem zero{};
    Sub(r, zero, a);
  }
  // a^(m-2): the inverse of a non-zero a (zero maps to zero). The
  // exponent is public, so its bits may steer the chain.
  void Inverse(Elem& r, const Elem& a) const {
    ec_testing::RecordOp('I');
    Elem acc = one_;
    for (int i = exponent_->BitCount() - 1; i >= 0; --i) {
      Sqr(acc, acc);
      if (exponent_->TestBit(i)) Mul(acc, acc, a);
    }
    r = acc;
  }

 private:
  Elem m_;
  Limb n0_;
  bigint::MontKernels kernels_;
  Elem one_{};
  Elem r2_{};
  std::unique_ptr<TBigInteger> exponent_;
};

}  // namespace tavrin::ecfixed
