// The parts of the EC engines that do not depend on the field: points, the
// class reference, the abstract engine, and the Weierstrass engine's curve
// values, point octet strings, NAF recoding and the public-scalar
// multiplication. The field arithmetic lives in ec_cryptography_fp.cpp and
// ec_cryptography_f2m.cpp, the secret-scalar ladder in
// ec_cryptography_ladder.cpp, ECDSA and key pairs in ec_cryptography_ecdsa.cpp.
#include "crypto/ec/ec_cryptography.h"

#include <array>
#include <cstdlib>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"

namespace tavrin {

namespace {

// A missing value stays missing, and a present one is duplicated, so two points or engines do not
// end up owning the same integer.
std::unique_ptr<TBigInteger> CopyOrNull(const std::unique_ptr<TBigInteger>& v) {
  return v ? TBigInteger::CreateCopy(*v) : nullptr;
}

// Two missing values count as different, so an engine that lacks a curve value compares unequal
// even to itself.
bool BothPresentAndEqual(const std::unique_ptr<TBigInteger>& a, const std::unique_ptr<TBigInteger>& b) {
  return a && b && a->IsEqual(*b);
}

[[noreturn]] void RaiseInvalidArgs() { throw EKqError(seInvalidInputArgs); }

}  // namespace

void RaiseECAssignError(const TObject& Source, const TObject& Dest) {
  throw EConvertError(Format("Cannot assign a %s to a %s", Source.ClassName(), Dest.ClassName()));
}

// ---------------------------------------------------------------------------
// TKqECPointBI

void TKqECPointBI::Assign(const TKqCustomECPoint* Source) {
  if (!Source) return;
  const auto* src = dynamic_cast<const TKqECPointBI*>(Source);
  if (!src) RaiseECAssignError(*Source, *this);
  if (src == this) return;
  X = CopyOrNull(src->X);
  Y = CopyOrNull(src->Y);
  Z = CopyOrNull(src->Z);
}

// The comparison is one-sided: a coordinate missing here is skipped, while one missing only in
// Other makes the answer false. A point with no coordinates therefore equals any TKqECPointBI, yet
// the reverse call can answer false.
bool TKqECPointBI::IsEqual(const TKqCustomECPoint* Other) const {
  const auto* o = dynamic_cast<const TKqECPointBI*>(Other);
  if (!o) return false;
  auto same = [](const std::unique_ptr<TBigInteger>& mine, const std::unique_ptr<TBigInteger>& theirs) {
    return !mine || (theirs && mine->IsEqual(*theirs));
  };
  return same(X, o->X) && same(Y, o->Y) && same(Z, o->Z);
}

bool TKqECPointBI::IsInfinity() const noexcept { return !Z || Z->IsZero(); }

bool TKqECPointBI::IsAffine() const noexcept {
  // The length test comes before ToInt32, so that a long Z is not judged by a 32-bit part of it.
  return Z && Z->DataLength() == 1 && !Z->IsNegative() && Z->ToInt32() == 1;
}

// ---------------------------------------------------------------------------
// Class reference and abstract engine

std::unique_ptr<TKqCustomECCryptography> TKqECCryptographyClass::CreateWithParams(
    const TKqECParameters& Params) const {
  // Filling is a second step because InitWithParams is virtual: only on the finished object does
  // the call reach the descendant's override, which reads the curve values.
  std::unique_ptr<TKqCustomECCryptography> engine = Create();
  engine->InitWithParams(Params);
  return engine;
}

void TKqCustomECCryptography::Assign(const TKqCustomECCryptography* Source) {
  if (!Source) return;
  // Class records are compared by address, so only the exact class passes and even a descendant is
  // refused. The static_cast in TKqECCryptographyBI::Assign relies on this check having run first.
  if (&Source->ClassInfo() != &ClassInfo()) RaiseECAssignError(*Source, *this);
  IsNamedCurve = Source->IsNamedCurve;
  Size = Source->Size;
}

void TKqCustomECCryptography::InitWithParams(const TKqECParameters& Params) {
  IsNamedCurve = true;
  Size = Params.Size;
}

void TKqCustomECCryptography::IntToFixedBytes(const TBigInteger& Value, TBytes& Data) const {
  Data = Value.GetBytes();
  // With Size 32 and a 30-byte value, two zero bytes go in front. While Size is still 0 the
  // minimal bytes are left as they are.
  if (Size > 0 && Data.size() < static_cast<size_t>(Size)) Data.insert(Data.begin(), Size - Data.size(), 0);
}

// ---------------------------------------------------------------------------
// The per-call format forms of an engine with one signature encoding.

void TKqCustomECCryptography::Sign(TBytes& Signature, const TBytes& Hash, const TPersistent* PrivateKey,
                                   const TKqCustomECPoint* PublicPoint, TKqECSignatureFormat) {
  Sign(Signature, Hash, PrivateKey, PublicPoint);
}

bool TKqCustomECCryptography::Verify(const TBytes& Hash, const TBytes& Signature,
                                     const TKqCustomECPoint* PublicPoint, TKqECSignatureFormat) {
  return Verify(Hash, Signature, PublicPoint);
}

// ---------------------------------------------------------------------------
// TKqECCryptographyBI: curve values

void TKqECCryptographyBI::InitWithParams(const TKqECParameters& Params) {
  TKqCustomECCryptography::InitWithParams(Params);
  P = TBigInteger::CreateFromString(Params.P, 16);
  A = TBigInteger::CreateFromString(Params.A, 16);
  B = TBigInteger::CreateFromString(Params.B, 16);
  N = TBigInteger::CreateFromString(Params.N, 16);
  auto g = std::make_unique<TKqECPointBI>();
  g->X = TBigInteger::CreateFromString(Params.Gx, 16);
  g->Y = TBigInteger::CreateFromString(Params.Gy, 16);
  // Z = 1 marks the base point as affine, which MulPointPublic demands of its operand.
  g->Z = TBigInteger::CreateFromInt(1);
  G = std::move(g);
  // Runs last because it checks and prepares the values stored above; changing P or A afterwards
  // would call for another PrepareField.
  PrepareField();
}

int TKqECCryptographyBI::GetBitCount() const { return P ? P->BitCount() : 0; }

void TKqECCryptographyBI::Assign(const TKqCustomECCryptography* Source) {
  if (!Source) return;
  TKqCustomECCryptography::Assign(Source);  // checks the class
  const auto& src = static_cast<const TKqECCryptographyBI&>(*Source);
  if (&src == this) {
    // Assigning an engine to itself copies nothing but still prepares the field again from the
    // values it holds now.
    PrepareField();
    return;
  }
  Seed = src.Seed;
  Cofactor = src.Cofactor;
  P = CopyOrNull(src.P);
  A = CopyOrNull(src.A);
  B = CopyOrNull(src.B);
  N = CopyOrNull(src.N);
  auto g = std::make_unique<TKqECPointBI>();
  // When the source has no G, this call does nothing and G becomes a point without coordinates,
  // which reads as infinity, rather than a null pointer.
  g->Assign(src.G.get());
  G = std::move(g);
  PrepareField();
}

bool TKqECCryptographyBI::IsEqual(const TKqCustomECCryptography* Other) const {
  if (!Other || &Other->ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TKqECCryptographyBI&>(*Other);
  // Seed, Cofactor and IsNamedCurve are left out, so a named curve equals the same curve given by
  // explicit parameters.
  return Size == o.Size && BothPresentAndEqual(P, o.P) && BothPresentAndEqual(A, o.A) &&
         BothPresentAndEqual(B, o.B) && BothPresentAndEqual(N, o.N) && G && o.G && G->IsEqual(o.G.get());
}

const TKqECPointClass& TKqECCryptographyBI::GetPointClass() const {
  return TKqECPointClass::Of<TKqECPointBI>();
}

const TClassRef<TPersistent>& TKqECCryptographyBI::GetPrivateKeyClass() const {
  return TClassRef<TPersistent>::Of<TBigInteger>();
}

void TKqECCryptographyBI::RequireCurve() const {
  if (!P || !A || !B) throw EKqError(seECCryptographyNotInitialized);
}

void TKqECCryptographyBI::RequireXY(const TKqECPointBI& Point) {
  if (!Point.X || !Point.Y) RaiseInvalidArgs();
}

// Infinity is tested before RequireXY because such a point may lack X and Y. If both operands are
// at infinity, Result becomes a copy of P2 and so is at infinity too.
bool TKqECCryptographyBI::SumWithInfinity(const TKqECPointBI& P1, const TKqECPointBI& P2,
                                          TKqECPointBI& Result) const {
  if (P1.IsInfinity()) {
    CopyPoint(P2, Result);
    return true;
  }
  if (P2.IsInfinity()) {
    CopyPoint(P1, Result);
    return true;
  }
  RequireXY(P1);
  RequireXY(P2);
  RequireCurve();
  return false;
}

void TKqECCryptographyBI::SetCoordinates(TKqECPointBI& Point, std::unique_ptr<TBigInteger> X,
                                         std::unique_ptr<TBigInteger> Y, std::unique_ptr<TBigInteger> Z) {
  Point.X = std::move(X);
  Point.Y = std::move(Y);
  Point.Z = std::move(Z);
}

bool TKqECCryptographyBI::IsFieldElement(const TBigInteger& V) const {
  if (V.IsNegative()) return false;
  // A numeric comparison would be wrong for polynomials. With P = 1011 in binary (x^3 + x + 1,
  // four bits), 1000 is numerically smaller but has degree 3, so it is not reduced; 111 has three
  // bits and passes.
  return IsBinaryField() ? V.BitCount() < P->BitCount() : V.LessThan(*P);
}

void TKqECCryptographyBI::SetInfinity(TKqECPointBI& Point) {
  // X and Y keep their old values, since Z alone decides whether a point is at infinity.
  if (Point.Z)
    Point.Z->SetZero();
  else
    Point.Z = TBigInteger::CreateFromInt(0);
}

void TKqECCryptographyBI::CopyPoint(const TKqECPointBI& Source, TKqECPointBI& Dest) {
  if (&Source == &Dest) return;
  Dest.X = CopyOrNull(Source.X);
  Dest.Y = CopyOrNull(Source.Y);
  Dest.Z = CopyOrNull(Source.Z);
}

// ---------------------------------------------------------------------------
// Point octet strings (SEC 1, uncompressed form only)

std::unique_ptr<TKqCustomECPoint> TKqECCryptographyBI::DecodePoint(const TBytes& Data, int Offset,
                                                                   int Count) const {
  // Offset is checked against the size first, so the subtraction cannot wrap, and Offset + Count
  // is never formed, so it cannot overflow. With 65 bytes and Offset 60, five remain and a Count
  // of 6 is refused.
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) > Data.size() ||
      static_cast<size_t>(Count) > Data.size() - static_cast<size_t>(Offset))
    RaiseInvalidArgs();
  auto point = std::make_unique<TKqECPointBI>();
  // Testing Count first keeps Data[Offset] from being read for an empty range at the end of Data.
  // This form needs no curve values, so it is handled before RequireCurve.
  if (Count == 1 && Data[Offset] == 0x00) {
    point->X = TBigInteger::CreateFromInt(0);
    point->Y = TBigInteger::CreateFromInt(0);
    point->Z = TBigInteger::CreateFromInt(0);
    return point;
  }
  RequireCurve();
  if (Size <= 0 || Count != 2 * Size + 1 || Data[Offset] != 0x04) throw EKqError(seWrongECPointFormat);
  point->X = TBigInteger::CreateFromBytesRange(Data, Offset + 1, Size);
  point->Y = TBigInteger::CreateFromBytesRange(Data, Offset + 1 + Size, Size);
  point->Z = TBigInteger::CreateFromInt(point->X->IsZero() && point->Y->IsZero() ? 0 : 1);
  // A coordinate must be a reduced field element: a second encoding of the
  // same point would otherwise pass the curve equation (SEC 1, 2.3.4).
  if (!IsFieldElement(*point->X) || !IsFieldElement(*point->Y) || !IsOnCurve(*point))
    throw EKqError(seWrongECPointFormat);
  return point;
}

void TKqECCryptographyBI::EncodePoint(TBytes& Data, const TKqCustomECPoint* Point) const {
  const auto* pt = dynamic_cast<const TKqECPointBI*>(Point);
  if (!pt) RaiseInvalidArgs();
  if (pt->IsInfinity()) {
    Data.assign(1, 0x00);
    return;
  }
  if (!pt->X || !pt->Y || Size <= 0) RaiseInvalidArgs();
  // Both coordinates are converted before Data is cleared, so an exception in either conversion
  // leaves the caller's buffer unchanged.
  const TBytes x = pt->X->GetBytesFixed(Size);
  const TBytes y = pt->Y->GetBytesFixed(Size);
  Data.clear();
  Data.reserve(1 + x.size() + y.size());
  Data.push_back(0x04);
  Data.insert(Data.end(), x.begin(), x.end());
  Data.insert(Data.end(), y.begin(), y.end());
}

// ---------------------------------------------------------------------------
// Scalar multiplication

std::vector<int> TKqECCryptographyBI::ComputeWNAF(const TBigInteger& Scalar) const {
  constexpr int kWidth = 5;
  const int n = Scalar.BitCount();
  std::vector<int> digits;
  digits.reserve(static_cast<size_t>(n) + 1);
  int u = static_cast<int>(Scalar.ToInt32() & 31u);
  int i = 0;
  // A zero window does not end the loop while scalar bits remain above it.
  while (u != 0 || i + kWidth < n) {
    int digit = 0;
    if (u & 1) {
      if (!(u & 16))
        digit = u;
      else if (i + kWidth >= n)  // no bits above the window: keep the top digit positive
        digit = u % 16;
      else
        digit = u - 32;
      const int rest = u - digit;
      if (!(digit & 1) || digit < -15 || digit > 15 || (rest != 0 && rest != 16 && rest != 32))
        throw EKqError(sewNAFError);
    }
    // The recoding can be one digit longer than the scalar, as a carry out of the top bit adds a
    // position: 55 has six bits and seven digits.
    if (digits.size() >= static_cast<size_t>(n) + 1) throw EKqError(sewNAFError);
    digits.push_back(digit);
    // Halving drops the bit just recoded, and the next scalar bit enters at weight 16. A carry of
    // 16 plus a new bit makes 32, the largest value allowed below.
    u = (u - digit) / 2 + (Scalar.TestBit(i + kWidth) ? 16 : 0);
    ++i;
    if (u > 32) throw EKqError(sewNAFError);
  }
  return digits;
}

std::unique_ptr<TKqECPointBI> TKqECCryptographyBI::MulPointPublic(const TKqECPointBI& Point,
                                                                 const TBigInteger& Scalar) const {
  const TKqECPointBI* pt = &Point;
  if (!pt->IsAffine() || !pt->X || !pt->Y) RaiseInvalidArgs();
  RequireCurve();
  const std::vector<int> digits = ComputeWNAF(Scalar);

  // Odd multiples T[i] = (2i + 1) · Point. The López–Dahab addition needs an
  // affine second operand, so on binary fields each is made affine.
  std::array<TKqECPointBI, 8> table;
  CopyPoint(*pt, table[0]);
  TKqECPointBI twice;
  // The table is built by adding 2 · Point repeatedly, for example T[3] = 2 · Point + T[2] = 7 ·
  // Point. The previous entry is passed second because that operand must be affine on binary
  // fields.
  DoublePoint(table[0], twice);
  for (size_t i = 1; i < table.size(); ++i) {
    AddPoints(twice, table[i - 1], table[i]);
    if (IsBinaryField()) ToAffine(table[i]);
  }

  auto result = std::make_unique<TKqECPointBI>();
  bool empty = true;
  // While this is set, result holds the negative of the running sum. Negative digits are then
  // handled by flipping result, and the table needs positive multiples only. For 55 = 64 - 9,
  // result reaches 64 · Point, is flipped to -64, gains 9 to give -55, and is negated after the
  // loop.
  bool negated = false;
  for (size_t i = digits.size(); i-- > 0;) {
    if (!empty) DoublePoint(*result, *result);
    const int d = digits[i];
    if (d == 0) continue;
    const bool negative = d < 0;
    if (negative != negated) {
      if (!empty) NegatePoint(*result);
      negated = !negated;
    }
    // Halving an odd digit gives its table index: 9 maps to T[4] and the largest digit, 15, to
    // T[7].
    const TKqECPointBI& multiple = table[static_cast<size_t>(std::abs(d) / 2)];
    if (empty) {
      CopyPoint(multiple, *result);
      empty = false;
    } else {
      AddPoints(*result, multiple, *result);
    }
  }
  // No nonzero digit was met, which is the case of scalar 0.
  if (empty)
    SetInfinity(*result);
  else if (negated)
    NegatePoint(*result);
  // ToAffine raises an error at infinity, so the test lets that result go back to the caller as a
  // point with Z = 0.
  if (!result->IsInfinity()) ToAffine(*result);
  return result;
}

}  // namespace tavrin
