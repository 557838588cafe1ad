// Secret-scalar multiplication of the Weierstrass engines: MulPoint and
// MulPointSecret blind the scalar and run a Montgomery ladder whose sequence
// of point operations is the same for every scalar of a curve.
//
// The scalar k is first reduced modulo the group order C = N·h (so that the
// result is k·P for any point of the curve, not only those of order N), then
// blinded as s1 = k + r·C with r 64 random bits, so s1 < 2^64·C < T, where
// T = 2^(L-1) and L = bitlen(C) + 65. Adding M = C·ceil(T / C) gives
// s2 in [T, T + (2^64 + 1)·C); when that reaches 2T, s2 - C lies in [T, 2T)
// instead. The choice between s2 and s2 - C is a masked select on their
// words, so the scalar the ladder reads always has exactly L bits with the
// top one set: the ladder starts from (P, 2P) and runs L - 1 steps.
//
// Each step swaps the two ladder points by a mask of the next bit (against
// the previous one, so one swap per step), adds and doubles. The swap reads
// and writes every word of both points' coordinates at the field's fixed
// width. TBigInteger's own arithmetic still runs in data-dependent time, so
// this hardens the curves; it does not make them constant-time.
#include <memory>
#include <vector>

#include "base/kq_errors.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/kq_utils.h"
#include "crypto/random/kq_random.h"
#include "crypto/sys_random.h"

namespace tavrin {

namespace ec_testing {
constinit thread_local TECOpTrace* ActiveOpTrace = nullptr;
constinit std::atomic<int> InstalledOpTraces{0};
}  // namespace ec_testing

namespace {

using Int = std::unique_ptr<TBigInteger>;

// Fixed-width little-endian 64-bit words of a non-negative value, wiped when
// freed.
class TWideWords {
 public:
  explicit TWideWords(size_t Width) : words_(Width, 0) {}
  ~TWideWords() { SecureZero(words_.data(), words_.size() * sizeof(uint64_t)); }
  TWideWords(const TWideWords&) = delete;
  TWideWords& operator=(const TWideWords&) = delete;

  void Load(const TBigInteger& Value) {
    std::vector<uint32_t> w = Value.GetWords();
    if (Value.IsNegative() || (w.size() + 1) / 2 > words_.size()) {
      SecureZero(w.data(), w.size() * sizeof(uint32_t));
      throw EKqError(seInternalError);
    }
    for (size_t i = 0; i < words_.size(); ++i) {
      const uint64_t lo = 2 * i < w.size() ? w[2 * i] : 0;
      const uint64_t hi = 2 * i + 1 < w.size() ? w[2 * i + 1] : 0;
      words_[i] = lo | (hi << 32);
    }
    SecureZero(w.data(), w.size() * sizeof(uint32_t));
  }
  Int Store() const {
    std::vector<uint32_t> w(2 * words_.size());  // most significant first
    for (size_t i = 0; i < words_.size(); ++i) {
      w[w.size() - 1 - 2 * i] = static_cast<uint32_t>(words_[i]);
      w[w.size() - 2 - 2 * i] = static_cast<uint32_t>(words_[i] >> 32);
    }
    Int v = TBigInteger::CreateFromWords(w);
    SecureZero(w.data(), w.size() * sizeof(uint32_t));
    return v;
  }
  uint64_t* Data() noexcept { return words_.data(); }
  size_t Width() const noexcept { return words_.size(); }
  uint64_t Bit(int Index) const noexcept {
    return (words_[static_cast<size_t>(Index) / 64] >> (static_cast<unsigned>(Index) % 64)) & 1;
  }

 private:
  std::vector<uint64_t> words_;
};

// Swaps a and b when Mask is all ones, touching every word of both either way.
void CtSwapCoordinate(uint64_t Mask, Int& A, Int& B, size_t Width) {
  if (!A && !B) return;
  TWideWords a(Width), b(Width), newA(Width), newB(Width);
  if (A) a.Load(*A);
  if (B) b.Load(*B);
  CtSelectWords64(Mask, newA.Data(), b.Data(), a.Data(), Width);
  CtSelectWords64(Mask, newB.Data(), a.Data(), b.Data(), Width);
  A = newA.Store();
  B = newB.Store();
}

void CtSwapPoints(uint64_t Mask, TKqECPointBI& A, TKqECPointBI& B, size_t Width) {
  ec_testing::RecordOp('X');
  CtSwapCoordinate(Mask, A.X, B.X, Width);
  CtSwapCoordinate(Mask, A.Y, B.Y, Width);
  CtSwapCoordinate(Mask, A.Z, B.Z, Width);
}

}  // namespace

std::unique_ptr<TBigInteger> TKqECCryptographyBI::GroupOrder() const {
  if (!N || !P || N->IsNotPositive()) throw EKqError(seECCryptographyNotInitialized);
  // q is the field's size: P itself, or 2^m for the polynomial P of degree m.
  Int q = IsBinaryField() ? TBigInteger::CreateFromInt(1)->ShiftLeft(P->BitCount() - 1) : TBigInteger::CreateCopy(*P);
  // Hasse: |q + 1 - N·h| <= 2·sqrt(q), so h is (q + 1) / N rounded.
  Int h = q->AddInt(1)->Add(*N->ShiftRight(1))->Divide(*N);
  if (h->IsZero()) h = TBigInteger::CreateFromInt(1);
  return N->Multiply(*h);
}

std::unique_ptr<TKqCustomECPoint> TKqECCryptographyBI::MulPoint(const TKqCustomECPoint* Point,
                                                                const TPersistent* PrivateKey) const {
  const auto* pt = dynamic_cast<const TKqECPointBI*>(Point);
  const auto* k = dynamic_cast<const TBigInteger*>(PrivateKey);
  if (!pt || !k) throw EKqError(seInvalidInputArgs);
  return MulPointSecret(*pt, *k, nullptr);
}

std::unique_ptr<TKqECPointBI> TKqECCryptographyBI::MulPointSecret(const TKqECPointBI& Point,
                                                                  const TBigInteger& Scalar,
                                                                  IKqRandom* Random) const {
  if (!Point.IsAffine() || !Point.X || !Point.Y) throw EKqError(seInvalidInputArgs);
  RequireCurve();
  (void)Scalar.BitCount();  // 149 for a negative scalar
  if (auto fixed = FixedMulSecret(Point, Scalar)) return fixed;
  if (!LadderAccepts(Point)) {
    auto result = MulPointPublic(Point, Scalar);
    ToAffine(*result);
    return result;
  }
  const Int order = GroupOrder();
  const int bits = order->BitCount() + 65;  // L
  const Int top = TBigInteger::CreateFromInt(1)->ShiftLeft(bits - 1);  // T

  // r: 64 random bits. Without a generator they come from the system source
  // the library's generator reads, so that a multiplication never depends on
  // the library having started.
  TBytes rBytes(8);
  if (Random)
    Random->RandomRange(rBytes, 0, 8);
  else
    SystemRandomBytes(rBytes.data(), rBytes.size());
  const Int r = TBigInteger::CreateFromBytes(rBytes);
  SecureZero(rBytes.data(), rBytes.size());

  const Int reduced = Scalar.Modulo(*order);
  const Int shift = top->Add(*order)->SubtractInt(1)->Divide(*order)->Multiply(*order);  // M
  const Int s2 = reduced->Add(*r->Multiply(*order))->Add(*shift);
  const Int s3 = s2->Subtract(*order);
  const size_t width = static_cast<size_t>(bits) / 64 + 1;  // room for bit L
  TWideWords scalar(width), lower(width);
  scalar.Load(*s2);
  lower.Load(*s3);
  const uint64_t tooLong = 0 - scalar.Bit(bits);
  CtSelectWords64(tooLong, scalar.Data(), lower.Data(), scalar.Data(), width);

  const size_t coordWidth = static_cast<size_t>(P->BitCount() + 63) / 64;
  TKqECPointBI r0, r1;
  LadderStart(Point, r0, r1);
  uint64_t swapped = 0;
  for (int i = bits - 2; i >= 0; --i) {
    const uint64_t bit = scalar.Bit(i);
    CtSwapPoints(0 - (bit ^ swapped), r0, r1, coordWidth);
    swapped = bit;
    LadderStep(Point, r0, r1);
  }
  CtSwapPoints(0 - swapped, r0, r1, coordWidth);
  LadderFinish(Point, r0, r1);
  auto result = std::make_unique<TKqECPointBI>();
  CopyPoint(r0, *result);
  return result;
}

// ---------------------------------------------------------------------------
// Prime fields: Jacobian addition and doubling. R0 and R1 differ by the base
// point, so the addition meets equal or opposite operands only when a
// prefix of the blinded scalar is -1/2 modulo the point's order, which the
// general formulas of AddPoints then handle.

// R0 starts as Base in Jacobian form with Z = 2, (4x : 8y : 2): an affine R0
// would take the shorter Z = 1 formulas in whichever operation the first bit
// sends it to, and so show that bit.
void TKqECCryptographyFp::LadderStart(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const {
  DoublePoint(Base, R1);
  SetCoordinates(R0, Base.X->ShiftLeft(2)->BarrettReduce(*P), Base.Y->ShiftLeft(3)->BarrettReduce(*P),
                 TBigInteger::CreateFromInt(2));
}

void TKqECCryptographyFp::LadderStep(const TKqECPointBI&, TKqECPointBI& R0, TKqECPointBI& R1) const {
  AddPoints(R0, R1, R1);
  DoublePoint(R0, R0);
}

void TKqECCryptographyFp::LadderFinish(const TKqECPointBI&, TKqECPointBI& R0, TKqECPointBI&) const {
  ToAffine(R0);
}

}  // namespace tavrin
