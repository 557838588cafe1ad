// Curve25519 arithmetic: the field modulo p = 2^255 - 19 in five 51-bit limbs
// with 128-bit products, the X25519 Montgomery ladder, the edwards25519 group
// (-x^2 + y^2 = 1 + d x^2 y^2) with its base-point table and odd multiples,
// and the scalars modulo L = 2^252 + 27742317777372353535851937790883648493.
//
// Limb bounds, which every formula below respects: a "reduced" element (the
// output of Mul, Sq, Sub, Neg, Carry and FromBytes) has limbs below 2^51 + 2^13;
// Add does not carry, so a sum of two reduced elements stays below 2^52.1 and
// may feed Mul, Sq and the subtrahend of Sub (which allows up to 2^53), but is
// never added to again before a product. SubToProduct's result (below 2^52.6)
// feeds products only. Mul and Sq take limbs up to 2^54.
#include "crypto/ec/curve25519.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/rtl_types.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"

namespace tavrin::curve25519 {

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr u64 kMask51 = (u64{1} << 51) - 1;

// ---------------------------------------------------------------------------
// Field elements.

struct Fe {
  u64 v[5];
};

constexpr Fe kFeZero{{0, 0, 0, 0, 0}};
constexpr Fe kFeOne{{1, 0, 0, 0, 0}};

inline void Carry(Fe& h) {
  u64 c;
  c = h.v[0] >> 51; h.v[0] &= kMask51; h.v[1] += c;
  c = h.v[1] >> 51; h.v[1] &= kMask51; h.v[2] += c;
  c = h.v[2] >> 51; h.v[2] &= kMask51; h.v[3] += c;
  c = h.v[3] >> 51; h.v[3] &= kMask51; h.v[4] += c;
  c = h.v[4] >> 51; h.v[4] &= kMask51; h.v[0] += 19 * c;
}

inline Fe Add(const Fe& f, const Fe& g) {
  return Fe{{f.v[0] + g.v[0], f.v[1] + g.v[1], f.v[2] + g.v[2], f.v[3] + g.v[3], f.v[4] + g.v[4]}};
}

// f - g + 4p, so that no limb goes negative for a subtrahend below 2^53.
inline Fe Sub(const Fe& f, const Fe& g) {
  Fe h{{f.v[0] + 0x1FFFFFFFFFFFB4 - g.v[0], f.v[1] + 0x1FFFFFFFFFFFFC - g.v[1], f.v[2] + 0x1FFFFFFFFFFFFC - g.v[2],
        f.v[3] + 0x1FFFFFFFFFFFFC - g.v[3], f.v[4] + 0x1FFFFFFFFFFFFC - g.v[4]}};
  Carry(h);
  return h;
}

inline Fe Neg(const Fe& f) { return Sub(kFeZero, f); }

// f - g + 2p without the carry, for a reduced subtrahend; the result (limbs
// below 2^52.6) may only feed a product. The ladder's hot path.
inline Fe SubToProduct(const Fe& f, const Fe& g) {
  return Fe{{f.v[0] + 0xFFFFFFFFFFFDA - g.v[0], f.v[1] + 0xFFFFFFFFFFFFE - g.v[1], f.v[2] + 0xFFFFFFFFFFFFE - g.v[2],
             f.v[3] + 0xFFFFFFFFFFFFE - g.v[3], f.v[4] + 0xFFFFFFFFFFFFE - g.v[4]}};
}

// The five column sums of a product end here: carried into 51-bit limbs, the
// carry out of the top re-entering limb 0 times 19 (2^255 = 19 mod p).
inline Fe CarryWide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe h;
  r1 += static_cast<u64>(r0 >> 51);
  h.v[0] = static_cast<u64>(r0) & kMask51;
  r2 += static_cast<u64>(r1 >> 51);
  h.v[1] = static_cast<u64>(r1) & kMask51;
  r3 += static_cast<u64>(r2 >> 51);
  h.v[2] = static_cast<u64>(r2) & kMask51;
  r4 += static_cast<u64>(r3 >> 51);
  h.v[3] = static_cast<u64>(r3) & kMask51;
  const u64 c = static_cast<u64>(r4 >> 51);
  h.v[4] = static_cast<u64>(r4) & kMask51;
  h.v[0] += c * 19;
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask51;
  return h;
}

inline Fe Mul(const Fe& f, const Fe& g) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const u64 g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  const u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  const u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  const u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  const u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  const u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  return CarryWide(r0, r1, r2, r3, r4);
}

// f^2, doubled when twice is set (2f^2 for the Edwards doubling).
inline Fe SqTimes(const Fe& f, bool twice) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 d0 = 2 * f0, d1 = 2 * f1, d2 = 2 * f2, d3 = 2 * f3;
  const u64 f3_19 = 19 * f3, f4_19 = 19 * f4;
  u128 r0 = (u128)f0 * f0 + (u128)d1 * f4_19 + (u128)d2 * f3_19;
  u128 r1 = (u128)d0 * f1 + (u128)d2 * f4_19 + (u128)f3 * f3_19;
  u128 r2 = (u128)d0 * f2 + (u128)f1 * f1 + (u128)d3 * f4_19;
  u128 r3 = (u128)d0 * f3 + (u128)d1 * f2 + (u128)f4 * f4_19;
  u128 r4 = (u128)d0 * f4 + (u128)d1 * f3 + (u128)f2 * f2;
  if (twice) {
    r0 <<= 1;
    r1 <<= 1;
    r2 <<= 1;
    r3 <<= 1;
    r4 <<= 1;
  }
  return CarryWide(r0, r1, r2, r3, r4);
}

inline Fe Sq(const Fe& f) { return SqTimes(f, false); }
inline Fe Sq2(const Fe& f) { return SqTimes(f, true); }

inline Fe SqN(Fe f, int n) {
  for (int i = 0; i < n; ++i) f = Sq(f);
  return f;
}

inline Fe Mul121666(const Fe& f) {
  constexpr u64 k = 121666;
  return CarryWide((u128)f.v[0] * k, (u128)f.v[1] * k, (u128)f.v[2] * k, (u128)f.v[3] * k, (u128)f.v[4] * k);
}

// mask is all ones or all zeros.
inline void CSwap(Fe& f, Fe& g, u64 mask) {
  for (int i = 0; i < 5; ++i) {
    const u64 x = (f.v[i] ^ g.v[i]) & mask;
    f.v[i] ^= x;
    g.v[i] ^= x;
  }
}

inline void CMov(Fe& f, const Fe& g, u64 mask) {
  for (int i = 0; i < 5; ++i) f.v[i] ^= (f.v[i] ^ g.v[i]) & mask;
}

// The chain shared by inversion and the square-root power: z^(2^250 - 1),
// and z^11 on the side.
inline Fe Pow2To250Minus1(const Fe& z, Fe& z11) {
  const Fe z2 = Sq(z);
  const Fe z9 = Mul(SqN(z2, 2), z);
  z11 = Mul(z9, z2);
  const Fe z5_0 = Mul(Sq(z11), z9);            // z^(2^5 - 1)
  const Fe z10_0 = Mul(SqN(z5_0, 5), z5_0);    // z^(2^10 - 1)
  const Fe z20_0 = Mul(SqN(z10_0, 10), z10_0);
  const Fe z40_0 = Mul(SqN(z20_0, 20), z20_0);
  const Fe z50_0 = Mul(SqN(z40_0, 10), z10_0);
  const Fe z100_0 = Mul(SqN(z50_0, 50), z50_0);
  const Fe z200_0 = Mul(SqN(z100_0, 100), z100_0);
  return Mul(SqN(z200_0, 50), z50_0);
}

// z^(p - 2): 254 squarings and 11 multiplications whatever z is.
Fe Invert(const Fe& z) {
  Fe z11;
  const Fe t = Pow2To250Minus1(z, z11);
  return Mul(SqN(t, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
Fe Pow22523(const Fe& z) {
  Fe z11;
  const Fe t = Pow2To250Minus1(z, z11);
  return Mul(SqN(t, 2), z);
}

inline u64 Load64LE(const uint8_t* p) { return GetUInt64LE(p, 0); }

// Little-endian; bit 255 is ignored and the value need not be below p.
Fe FromBytes(const uint8_t s[32]) {
  return Fe{{Load64LE(s) & kMask51, (Load64LE(s + 6) >> 3) & kMask51, (Load64LE(s + 12) >> 6) & kMask51,
             (Load64LE(s + 19) >> 1) & kMask51, (Load64LE(s + 24) >> 12) & kMask51}};
}

// The unique representative in 0 .. p-1, little-endian.
void ToBytes(uint8_t s[32], const Fe& f) {
  Fe h = f;
  Carry(h);
  Carry(h);  // now every limb is below 2^51: the value lies in 0 .. 2^255 - 1
  // q = 1 exactly when the value is p or more: whether value + 19 reaches 2^255.
  u64 q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  h.v[1] += h.v[0] >> 51; h.v[0] &= kMask51;
  h.v[2] += h.v[1] >> 51; h.v[1] &= kMask51;
  h.v[3] += h.v[2] >> 51; h.v[2] &= kMask51;
  h.v[4] += h.v[3] >> 51; h.v[3] &= kMask51;
  h.v[4] &= kMask51;  // drops 2^255, completing the subtraction of p
  PutUInt64LE(h.v[0] | (h.v[1] << 51), s, 0);
  PutUInt64LE((h.v[1] >> 13) | (h.v[2] << 38), s, 8);
  PutUInt64LE((h.v[2] >> 26) | (h.v[3] << 25), s, 16);
  PutUInt64LE((h.v[3] >> 39) | (h.v[4] << 12), s, 24);
}

bool IsZero(const Fe& f) {
  uint8_t s[32];
  ToBytes(s, f);
  static const uint8_t zero[32] = {};
  return SecureCompare(s, zero, 32) == 0;
}

int IsNegative(const Fe& f) {
  uint8_t s[32];
  ToBytes(s, f);
  return s[0] & 1;
}

// ---------------------------------------------------------------------------
// Field constants, from the curve definition.

struct FieldConstants {
  Fe d;        // -121665 / 121666
  Fe d2;       // 2d
  Fe sqrtM1;   // 2^((p - 1) / 4), a square root of -1
};

Fe FeFromSmall(u64 v) { return Fe{{v, 0, 0, 0, 0}}; }

// z^e for a public exponent given as 32 little-endian bytes.
Fe PowPublic(const Fe& z, const uint8_t e[32]) {
  Fe r = kFeOne;
  for (int i = 255; i >= 0; --i) {
    r = Sq(r);
    if ((e[i >> 3] >> (i & 7)) & 1) r = Mul(r, z);
  }
  return r;
}

const FieldConstants& Constants() {
  static const FieldConstants c = [] {
    FieldConstants k;
    k.d = Mul(Neg(FeFromSmall(121665)), Invert(FeFromSmall(121666)));
    k.d2 = Add(k.d, k.d);
    Carry(k.d2);
    // (p - 1) / 4 = 2^253 - 5.
    uint8_t e[32];
    std::memset(e, 0xFF, sizeof e);
    e[0] = 0xFB;
    e[31] = 0x1F;
    k.sqrtM1 = PowPublic(FeFromSmall(2), e);
    return k;
  }();
  return c;
}

// ---------------------------------------------------------------------------
// X25519.

void Ladder(uint8_t out[32], const uint8_t scalar[32], const Fe& x1) {
  Fe x2 = kFeOne, z2 = kFeZero, x3 = x1, z3 = kFeOne;
  u64 swap = 0;
  for (int t = 254; t >= 0; --t) {
    const u64 bit = (scalar[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    CSwap(x2, x3, 0 - swap);
    CSwap(z2, z3, 0 - swap);
    swap = bit;
    const Fe a = Add(x2, z2);
    const Fe aa = Sq(a);
    const Fe b = SubToProduct(x2, z2);
    const Fe bb = Sq(b);
    const Fe e = SubToProduct(aa, bb);
    const Fe c = Add(x3, z3);
    const Fe d = SubToProduct(x3, z3);
    const Fe da = Mul(d, a);
    const Fe cb = Mul(c, b);
    x3 = Sq(Add(da, cb));
    z3 = Mul(x1, Sq(SubToProduct(da, cb)));
    x2 = Mul(aa, bb);
    z2 = Mul(e, Add(bb, Mul121666(e)));
  }
  CSwap(x2, x3, 0 - swap);
  CSwap(z2, z3, 0 - swap);
  ToBytes(out, Mul(x2, Invert(z2)));
}

// ---------------------------------------------------------------------------
// edwards25519 group elements.

struct GeP2 {  // projective: x = X/Z, y = Y/Z
  Fe X, Y, Z;
};
struct GeP3 {  // extended: also T = XY/Z
  Fe X, Y, Z, T;
};
struct GeP1P1 {  // completed: x = X/Z, y = Y/T
  Fe X, Y, Z, T;
};
struct GePrecomp {  // affine: y + x, y - x, 2dxy
  Fe yplusx, yminusx, xy2d;
};
struct GeCached {  // Y + X, Y - X, Z, 2dT
  Fe YplusX, YminusX, Z, T2d;
};

constexpr GeP2 kP2Zero{kFeZero, kFeOne, kFeOne};
constexpr GeP3 kP3Zero{kFeZero, kFeOne, kFeOne, kFeZero};
constexpr GePrecomp kPrecompZero{kFeOne, kFeOne, kFeZero};

inline GeP2 ToP2(const GeP1P1& p) { return GeP2{Mul(p.X, p.T), Mul(p.Y, p.Z), Mul(p.Z, p.T)}; }
inline GeP3 ToP3(const GeP1P1& p) { return GeP3{Mul(p.X, p.T), Mul(p.Y, p.Z), Mul(p.Z, p.T), Mul(p.X, p.Y)}; }
inline GeP2 ToP2(const GeP3& p) { return GeP2{p.X, p.Y, p.Z}; }

inline GeCached ToCached(const GeP3& p) {
  return GeCached{Add(p.Y, p.X), Sub(p.Y, p.X), p.Z, Mul(p.T, Constants().d2)};
}

// 2p for a = -1: A = X^2, B = Y^2, C = 2Z^2; the result x = E/G, y = H/F of
// the doubling formula, written with Y and T both negated.
inline GeP1P1 Dbl(const GeP2& p) {
  const Fe a = Sq(p.X);
  const Fe b = Sq(p.Y);
  const Fe c = Sq2(p.Z);
  GeP1P1 r;
  r.Y = Add(b, a);
  r.Z = Sub(b, a);
  r.X = Sub(Sq(Add(p.X, p.Y)), r.Y);
  r.T = Sub(c, r.Z);
  return r;
}

inline GeP1P1 Dbl(const GeP3& p) { return Dbl(ToP2(p)); }

// The completed sum (E/G, H/F) from A, B, C, D of the unified addition;
// subtracting swaps the roles of G and F.
inline GeP1P1 Completed(const Fe& a, const Fe& b, const Fe& c, const Fe& d, bool negate) {
  GeP1P1 r;
  r.X = Sub(b, a);
  r.Y = Add(b, a);
  r.Z = negate ? Sub(d, c) : Add(d, c);
  r.T = negate ? Add(d, c) : Sub(d, c);
  return r;
}

// p + q (or p - q when negate): the unified a = -1 addition with its result
// (E/G, H/F) as a completed point.
inline GeP1P1 AddCached(const GeP3& p, const GeCached& q, bool negate) {
  const Fe a = Mul(Sub(p.Y, p.X), negate ? q.YplusX : q.YminusX);
  const Fe b = Mul(Add(p.Y, p.X), negate ? q.YminusX : q.YplusX);
  const Fe c = Mul(q.T2d, p.T);
  const Fe zz = Mul(p.Z, q.Z);
  const Fe d = Add(zz, zz);
  return Completed(a, b, c, d, negate);
}

// p + q for an affine q: D = 2 Z1, no product for it.
inline GeP1P1 AddPrecomp(const GeP3& p, const GePrecomp& q, bool negate) {
  const Fe a = Mul(Sub(p.Y, p.X), negate ? q.yplusx : q.yminusx);
  const Fe b = Mul(Add(p.Y, p.X), negate ? q.yminusx : q.yplusx);
  const Fe c = Mul(q.xy2d, p.T);
  const Fe d = Add(p.Z, p.Z);
  return Completed(a, b, c, d, negate);
}

// Encoding of RFC 8032 5.1.2: y little-endian, the sign of x in bit 255.
void Encode(uint8_t s[32], const Fe& X, const Fe& Y, const Fe& Z) {
  const Fe zi = Invert(Z);
  const Fe x = Mul(X, zi);
  ToBytes(s, Mul(Y, zi));
  s[31] ^= static_cast<uint8_t>(IsNegative(x) << 7);
}

// True when the 255 low bits of s are a number below p.
bool IsCanonicalY(const uint8_t s[32]) {
  uint8_t y[32];
  std::memcpy(y, s, 32);
  y[31] &= 0x7F;
  uint8_t reduced[32];
  ToBytes(reduced, FromBytes(y));
  return std::memcmp(y, reduced, 32) == 0;
}

// Decoding of RFC 8032 5.1.3 for public data, strict: y must be below p and
// x = 0 must come with the sign bit clear.
bool Decode(GeP3& p, const uint8_t s[32]) {
  if (!IsCanonicalY(s)) return false;
  const FieldConstants& k = Constants();
  const Fe y = FromBytes(s);
  const Fe yy = Sq(y);
  const Fe u = Sub(yy, kFeOne);
  const Fe v = Add(Mul(yy, k.d), kFeOne);
  const Fe v3 = Mul(Sq(v), v);
  // x = u v^3 (u v^7)^((p - 5) / 8)
  Fe x = Mul(Mul(u, v3), Pow22523(Mul(u, Mul(Sq(v3), v))));
  const Fe vxx = Mul(v, Sq(x));
  if (!IsZero(Sub(vxx, u))) {
    if (!IsZero(Add(vxx, u))) return false;
    x = Mul(x, k.sqrtM1);
  }
  const int sign = s[31] >> 7;
  if (IsZero(x) && sign) return false;
  if (IsNegative(x) != sign) x = Neg(x);
  p.X = x;
  p.Y = y;
  p.Z = kFeOne;
  p.T = Mul(x, y);
  return true;
}

GePrecomp ToPrecomp(const GeP3& p) {
  const Fe zi = Invert(p.Z);
  const Fe x = Mul(p.X, zi);
  const Fe y = Mul(p.Y, zi);
  GePrecomp r{Add(y, x), Sub(y, x), Mul(Mul(x, y), Constants().d2)};
  Carry(r.yplusx);
  return r;
}

// ---------------------------------------------------------------------------
// Base-point tables: row i, entry j is (j + 1) 256^i B; and B, 3B, ..., 15B.

struct BaseTables {
  GePrecomp rows[32][8];
  GePrecomp odd[8];
};

GeP3 BasePoint() {
  // y = 4/5 with x even (RFC 8032 5.1): the encoding 0x58 0x66 ... 0x66.
  uint8_t s[32];
  std::memset(s, 0x66, sizeof s);
  s[0] = 0x58;
  GeP3 b;
  Decode(b, s);
  return b;
}

const BaseTables& Tables() {
  static const BaseTables* tables = [] {
    static BaseTables t;
    const GeP3 b = BasePoint();
    GeP3 rowBase = b;
    for (int i = 0; i < 32; ++i) {
      const GeCached step = ToCached(rowBase);
      GeP3 multiple = rowBase;
      for (int j = 0; j < 8; ++j) {
        t.rows[i][j] = ToPrecomp(multiple);
        multiple = ToP3(AddCached(multiple, step, false));
      }
      for (int n = 0; n < 8; ++n) rowBase = ToP3(Dbl(rowBase));
    }
    const GeCached twice = ToCached(ToP3(Dbl(b)));
    GeP3 odd = b;
    for (int j = 0; j < 8; ++j) {
      t.odd[j] = ToPrecomp(odd);
      odd = ToP3(AddCached(odd, twice, false));
    }
    return &t;
  }();
  return *tables;
}

inline u64 EqualMask(uint32_t a, uint32_t b) {
  return 0 - static_cast<u64>(((a ^ b) - 1u) >> 31);
}

// The entry |digit| of a row (0 selects the neutral point), negated when the
// digit is negative. Every entry is read; the choice is made by masks.
GePrecomp Select(const GePrecomp row[8], int8_t digit) {
  const uint32_t negative = static_cast<uint8_t>(digit) >> 7;
  const int32_t m = -static_cast<int32_t>(negative);
  const uint32_t magnitude = static_cast<uint32_t>((digit ^ m) - m);
  GePrecomp t = kPrecompZero;
  for (uint32_t j = 0; j < 8; ++j) {
    const u64 mask = EqualMask(magnitude, j + 1);
    CMov(t.yplusx, row[j].yplusx, mask);
    CMov(t.yminusx, row[j].yminusx, mask);
    CMov(t.xy2d, row[j].xy2d, mask);
  }
  GePrecomp minus{t.yminusx, t.yplusx, Neg(t.xy2d)};
  const u64 nmask = 0 - static_cast<u64>(negative);
  CMov(t.yplusx, minus.yplusx, nmask);
  CMov(t.yminusx, minus.yminusx, nmask);
  CMov(t.xy2d, minus.xy2d, nmask);
  return t;
}

// a B for a secret 32-byte little-endian a below 2^255, encoded.
void ScalarMultBase(uint8_t out[32], const uint8_t a[32]) {
  const BaseTables& tables = Tables();
  int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>(a[i] >> 4);
  }
  // Signed digits in -8 .. 8: move 16 up from any digit above 7.
  int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - (carry << 4));
  }
  e[63] = static_cast<int8_t>(e[63] + carry);

  GeP3 h = kP3Zero;
  for (int i = 1; i < 64; i += 2) h = ToP3(AddPrecomp(h, Select(tables.rows[i / 2], e[i]), false));
  GeP2 r = ToP2(Dbl(h));
  r = ToP2(Dbl(r));
  r = ToP2(Dbl(r));
  h = ToP3(Dbl(r));
  for (int i = 0; i < 64; i += 2) h = ToP3(AddPrecomp(h, Select(tables.rows[i / 2], e[i]), false));
  SecureZero(e, sizeof e);
  Encode(out, h.X, h.Y, h.Z);
}

// Signed sliding-window digits of a public scalar: zero or odd, |r| <= 15.
void Slide(int8_t r[256], const uint8_t a[32]) {
  for (int i = 0; i < 256; ++i) r[i] = static_cast<int8_t>((a[i >> 3] >> (i & 7)) & 1);
  for (int i = 0; i < 256; ++i) {
    if (!r[i]) continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (!r[i + b]) continue;
      const int shifted = r[i + b] << b;
      if (r[i] + shifted <= 15) {
        r[i] = static_cast<int8_t>(r[i] + shifted);
        r[i + b] = 0;
      } else if (r[i] - shifted >= -15) {
        r[i] = static_cast<int8_t>(r[i] - shifted);
        for (int k = i + b; k < 256; ++k) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

// a A + b B in variable time, for public a, A and b; encoded.
void DoubleScalarMultVartime(uint8_t out[32], const uint8_t a[32], const GeP3& A, const uint8_t b[32]) {
  const BaseTables& tables = Tables();
  int8_t aslide[256], bslide[256];
  Slide(aslide, a);
  Slide(bslide, b);
  GeCached ai[8];
  ai[0] = ToCached(A);
  const GeP3 a2 = ToP3(Dbl(A));
  for (int i = 1; i < 8; ++i) ai[i] = ToCached(ToP3(AddCached(a2, ai[i - 1], false)));

  int i = 255;
  while (i >= 0 && !aslide[i] && !bslide[i]) --i;
  GeP2 r = kP2Zero;
  for (; i >= 0; --i) {
    GeP1P1 t = Dbl(r);
    if (aslide[i]) t = AddCached(ToP3(t), ai[std::abs(aslide[i]) / 2], aslide[i] < 0);
    if (bslide[i]) t = AddPrecomp(ToP3(t), tables.odd[std::abs(bslide[i]) / 2], bslide[i] < 0);
    r = ToP2(t);
  }
  Encode(out, r.X, r.Y, r.Z);
}

// ---------------------------------------------------------------------------
// Scalars modulo L, as four 64-bit limbs, by Barrett reduction (HAC 14.42
// with b = 2^64, k = 4). Constant time: fixed loops, masked subtractions.

constexpr u64 kL[4] = {0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0, 0x1000000000000000ull};
// floor(2^512 / L)
constexpr u64 kMu[5] = {0xed9ce5a30a2c131bull, 0x2106215d086329a7ull, 0xffffffffffffffebull,
                        0xffffffffffffffffull, 0xf};

// r := r - L when r >= L, for r below 2^320.
inline void ConditionalSubtractL(u64 r[5]) {
  u64 t[5];
  u64 borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u64 li = i < 4 ? kL[i] : 0;
    const u128 d = (u128)r[i] - li - borrow;
    t[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 127);
  }
  const u64 keep = 0 - borrow;  // all ones: r < L, keep r
  for (int i = 0; i < 5; ++i) r[i] = (r[i] & keep) | (t[i] & ~keep);
}

// x (eight limbs, below 2^512) mod L into 32 little-endian bytes.
void ReduceWide(uint8_t out[32], const u64 x[8]) {
  // q3 = ((x >> 192) mu) >> 320
  u64 q2[10] = {};
  for (int i = 0; i < 5; ++i) {
    u64 carry = 0;
    for (int j = 0; j < 5; ++j) {
      const u128 t = (u128)x[3 + i] * kMu[j] + q2[i + j] + carry;
      q2[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    q2[i + 5] = carry;
  }
  const u64* q3 = q2 + 5;
  // r = (x - q3 L) mod 2^320
  u64 ql[5] = {};
  for (int i = 0; i < 5; ++i) {
    u64 carry = 0;
    for (int j = 0; i + j < 5; ++j) {
      const u128 t = (u128)q3[i] * (j < 4 ? kL[j] : 0) + ql[i + j] + carry;
      ql[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
  }
  u64 r[5];
  u64 borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 d = (u128)x[i] - ql[i] - borrow;
    r[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 127);
  }
  ConditionalSubtractL(r);
  ConditionalSubtractL(r);
  for (int i = 0; i < 4; ++i) PutUInt64LE(r[i], out, 8 * i);
  SecureZero(q2, sizeof q2);
  SecureZero(ql, sizeof ql);
  SecureZero(r, sizeof r);
}

// A 64-byte little-endian value mod L.
void Reduce64(uint8_t out[32], const uint8_t in[64]) {
  u64 x[8];
  for (int i = 0; i < 8; ++i) x[i] = Load64LE(in + 8 * i);
  ReduceWide(out, x);
  SecureZero(x, sizeof x);
}

// (a b + c) mod L for 32-byte little-endian a, b, c.
void MulAdd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) {
  u64 al[4], bl[4], x[8] = {};
  for (int i = 0; i < 4; ++i) {
    al[i] = Load64LE(a + 8 * i);
    bl[i] = Load64LE(b + 8 * i);
    x[i] = Load64LE(c + 8 * i);
  }
  for (int i = 0; i < 4; ++i) {
    u64 carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = (u128)al[i] * bl[j] + x[i + j] + carry;
      x[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    // Propagate into the limbs above; c only fills the low four, so the
    // carry chain never runs past limb 7 (a b + c < 2^512).
    for (int k = i + 4; k < 8; ++k) {
      const u128 t = (u128)x[k] + carry;
      x[k] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
  }
  ReduceWide(out, x);
  SecureZero(al, sizeof al);
  SecureZero(bl, sizeof bl);
  SecureZero(x, sizeof x);
}

// S < L, compared from the top byte (public data).
bool IsBelowL(const uint8_t s[32]) {
  uint8_t l[32];
  for (int i = 0; i < 4; ++i) PutUInt64LE(kL[i], l, 8 * i);
  for (int i = 31; i >= 0; --i) {
    if (s[i] != l[i]) return s[i] < l[i];
  }
  return false;
}

// ---------------------------------------------------------------------------
// SHA-512 of up to three parts.

void Sha512(uint8_t out[64], const uint8_t* p1, size_t n1, const uint8_t* p2 = nullptr, size_t n2 = 0,
            const uint8_t* p3 = nullptr, size_t n3 = 0) {
  THash_SHA2_512 hash;
  hash.HashCore(p1, 0, static_cast<int64_t>(n1));
  if (p2) hash.HashCore(p2, 0, static_cast<int64_t>(n2));
  if (p3) hash.HashCore(p3, 0, static_cast<int64_t>(n3));
  TBytes digest = hash.HashFinal();
  std::memcpy(out, digest.data(), 64);
  SecureZero(digest.data(), digest.size());
}

// SHA-512 of the seed with its first half clamped into the secret scalar.
void ExpandSeed(uint8_t h[64], const uint8_t seed[32]) {
  Sha512(h, seed, 32);
  h[0] &= 248;
  h[31] &= 63;
  h[31] |= 64;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

void X25519(uint8_t out[32], const uint8_t k[32], const uint8_t u[32]) {
  uint8_t e[32];
  std::memcpy(e, k, 32);
  e[0] &= 248;
  e[31] &= 127;
  e[31] |= 64;
  Ladder(out, e, FromBytes(u));
  SecureZero(e, sizeof e);
}

void Ed25519PublicKey(uint8_t publicKey[32], const uint8_t seed[32]) {
  uint8_t h[64];
  ExpandSeed(h, seed);
  ScalarMultBase(publicKey, h);
  SecureZero(h, sizeof h);
}

bool Ed25519Sign(uint8_t signature[64], const uint8_t* message, size_t messageLength, const uint8_t seed[32],
                 const uint8_t publicKey[32]) {
  uint8_t h[64], own[32], nonce[64], r[32];
  ExpandSeed(h, seed);
  ScalarMultBase(own, h);
  const bool matches = SecureCompare(own, publicKey, 32) == 0;
  if (matches) {
    Sha512(nonce, h + 32, 32, message, messageLength);
    Reduce64(r, nonce);
    uint8_t encodedR[32], k64[64], k[32];
    ScalarMultBase(encodedR, r);
    Sha512(k64, encodedR, 32, publicKey, 32, message, messageLength);
    Reduce64(k, k64);
    std::memcpy(signature, encodedR, 32);
    MulAdd(signature + 32, k, h, r);
  }
  SecureZero(h, sizeof h);
  SecureZero(nonce, sizeof nonce);
  SecureZero(r, sizeof r);
  return matches;
}

bool Ed25519Verify(const uint8_t* message, size_t messageLength, const uint8_t* signature,
                   size_t signatureLength, const uint8_t publicKey[32]) {
  if (signatureLength != kSignatureSize) return false;
  const uint8_t* R = signature;
  const uint8_t* S = signature + 32;
  if (!IsBelowL(S) || !IsCanonicalY(R)) return false;
  GeP3 A;
  if (!Decode(A, publicKey)) return false;
  A.X = Neg(A.X);
  A.T = Neg(A.T);
  uint8_t k64[64], k[32];
  Sha512(k64, R, 32, publicKey, 32, message, messageLength);
  Reduce64(k, k64);
  uint8_t check[32];
  DoubleScalarMultVartime(check, k, A, S);
  return SecureCompare(check, R, 32) == 0;
}

}  // namespace tavrin::curve25519
