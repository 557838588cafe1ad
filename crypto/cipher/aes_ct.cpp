// Constant-time portable AES and GHASH.
//
// AES is bitsliced: four blocks (64 bytes) live in eight 64-bit words, word k
// holding bit k of every byte. A byte of block b at row r, column c sits at
// bit 32*(c&1) + 8*r + 4*(c>>1) + b, which is what the transpose of the eight
// little-endian words [block b, half h] -> word 4h+b gives directly. The
// S-box is the Boyar-Peralta circuit (AND/XOR only), ShiftRows and MixColumns
// are fixed masks, shifts and rotations. GHASH multiplies with integer
// multiplies on operands whose bits are spread apart by masks, so no carry
// reaches a bit that is kept. No table is indexed by key or data.
#include <cstring>

#include "base/byte_conv.h"
#include "crypto/cipher/aes_impl.h"
#include "crypto/kq_utils.h"

namespace tavrin::aes_detail {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bitsliced AES assumes a little-endian host");

inline void SwapMove(uint64_t& x, uint64_t& y, uint64_t lowMask, unsigned s) {
  uint64_t a = x, b = y;
  x = (a & lowMask) | ((b & lowMask) << s);
  y = ((a >> s) & lowMask) | (b & ~lowMask);
}

// Swaps the bit-within-byte coordinate with the word index; its own inverse.
void Ortho(uint64_t* q) {
  for (int i = 0; i < 8; i += 2) SwapMove(q[i], q[i + 1], 0x5555555555555555ull, 1);
  for (int i : {0, 1, 4, 5}) SwapMove(q[i], q[i + 2], 0x3333333333333333ull, 2);
  for (int i = 0; i < 4; ++i) SwapMove(q[i], q[i + 4], 0x0F0F0F0F0F0F0F0Full, 4);
}

// Boyar-Peralta S-box circuit; q[0] is the least significant bit.
void SubBytes(uint64_t* q) {
  uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];
  uint64_t y14 = x3 ^ x5, y13 = x0 ^ x6, y9 = x0 ^ x3, y8 = x0 ^ x5;
  uint64_t t0 = x1 ^ x2, y1 = t0 ^ x7, y4 = y1 ^ x3, y12 = y13 ^ y14;
  uint64_t y2 = y1 ^ x0, y5 = y1 ^ x6, y3 = y5 ^ y8, t1 = x4 ^ y12;
  uint64_t y15 = t1 ^ x5, y20 = t1 ^ x1, y6 = y15 ^ x7, y10 = y15 ^ t0;
  uint64_t y11 = y20 ^ y9, y7 = x7 ^ y11, y17 = y10 ^ y11, y19 = y10 ^ y8;
  uint64_t y16 = t0 ^ y11, y21 = y13 ^ y16, y18 = x0 ^ y16;

  uint64_t t2 = y12 & y15, t3 = y3 & y6, t4 = t3 ^ t2, t5 = y4 & x7;
  uint64_t t6 = t5 ^ t2, t7 = y13 & y16, t8 = y5 & y1, t9 = t8 ^ t7;
  uint64_t t10 = y2 & y7, t11 = t10 ^ t7, t12 = y9 & y11, t13 = y14 & y17;
  uint64_t t14 = t13 ^ t12, t15 = y8 & y10, t16 = t15 ^ t12, t17 = t4 ^ t14;
  uint64_t t18 = t6 ^ t16, t19 = t9 ^ t14, t20 = t11 ^ t16, t21 = t17 ^ y20;
  uint64_t t22 = t18 ^ y19, t23 = t19 ^ y21, t24 = t20 ^ y18;
  uint64_t t25 = t21 ^ t22, t26 = t21 & t23, t27 = t24 ^ t26, t28 = t25 & t27;
  uint64_t t29 = t28 ^ t22, t30 = t23 ^ t24, t31 = t22 ^ t26, t32 = t31 & t30;
  uint64_t t33 = t32 ^ t24, t34 = t23 ^ t33, t35 = t27 ^ t33, t36 = t24 & t35;
  uint64_t t37 = t36 ^ t34, t38 = t27 ^ t36, t39 = t29 & t38, t40 = t25 ^ t39;
  uint64_t t41 = t40 ^ t37, t42 = t29 ^ t33, t43 = t29 ^ t40, t44 = t33 ^ t37;
  uint64_t t45 = t42 ^ t41;
  uint64_t z0 = t44 & y15, z1 = t37 & y6, z2 = t33 & x7, z3 = t43 & y16;
  uint64_t z4 = t40 & y1, z5 = t29 & y7, z6 = t42 & y11, z7 = t45 & y17;
  uint64_t z8 = t41 & y10, z9 = t44 & y12, z10 = t37 & y3, z11 = t33 & y4;
  uint64_t z12 = t43 & y13, z13 = t40 & y5, z14 = t29 & y2, z15 = t42 & y9;
  uint64_t z16 = t45 & y14, z17 = t41 & y8;

  uint64_t t46 = z15 ^ z16, t47 = z10 ^ z11, t48 = z5 ^ z13, t49 = z9 ^ z10;
  uint64_t t50 = z2 ^ z12, t51 = z2 ^ z5, t52 = z7 ^ z8, t53 = z0 ^ z3;
  uint64_t t54 = z6 ^ z7, t55 = z16 ^ z17, t56 = z12 ^ t48, t57 = t50 ^ t53;
  uint64_t t58 = z4 ^ t46, t59 = z3 ^ t54, t60 = t46 ^ t57, t61 = z14 ^ t57;
  uint64_t t62 = t52 ^ t58, t63 = t49 ^ t58, t64 = z4 ^ t59, t65 = t61 ^ t62;
  uint64_t t66 = z1 ^ t63;
  uint64_t s0 = t59 ^ t63, s6 = t56 ^ ~t62, s7 = t48 ^ ~t60, t67 = t64 ^ t65;
  uint64_t s3 = t53 ^ t66, s4 = t51 ^ t66, s5 = t47 ^ t65, s1 = t64 ^ ~s3;
  uint64_t s2 = t55 ^ ~t67;
  q[7] = s0;
  q[6] = s1;
  q[5] = s2;
  q[4] = s3;
  q[3] = s4;
  q[2] = s5;
  q[1] = s6;
  q[0] = s7;
}

// The inverse affine map of the S-box (with its constant 0x05).
void InvAffine(uint64_t* q) {
  uint64_t r[8];
  for (int i = 0; i < 8; ++i) r[i] = q[(i + 2) & 7] ^ q[(i + 5) & 7] ^ q[(i + 7) & 7];
  r[0] = ~r[0];
  r[2] = ~r[2];
  std::memcpy(q, r, sizeof r);
}

// S^-1 = A^-1 o S o A^-1: the inversion inside S is its own inverse.
void InvSubBytes(uint64_t* q) {
  InvAffine(q);
  SubBytes(q);
  InvAffine(q);
}

constexpr unsigned ColumnOffset(unsigned c) { return 32 * (c & 1) + 4 * (c >> 1); }

// Row r of the result, column c := row r, column (c + dir * r) mod 4.
template <int Dir>
inline uint64_t ShiftPlane(uint64_t x) {
  uint64_t out = x & ((0x0Full << ColumnOffset(0)) | (0x0Full << ColumnOffset(1)) | (0x0Full << ColumnOffset(2)) |
             (0x0Full << ColumnOffset(3)));  // row 0
  for (unsigned r = 1; r < 4; ++r)
    for (unsigned c = 0; c < 4; ++c) {
      unsigned src = 8 * r + ColumnOffset((c + 4 + Dir * static_cast<int>(r)) & 3);
      unsigned dst = 8 * r + ColumnOffset(c);
      out |= ((x >> src) & 0x0F) << dst;
    }
  return out;
}

void ShiftRows(uint64_t* q) {
  for (int i = 0; i < 8; ++i) q[i] = ShiftPlane<1>(q[i]);
}
void InvShiftRows(uint64_t* q) {
  for (int i = 0; i < 8; ++i) q[i] = ShiftPlane<-1>(q[i]);
}

// Row r of the result := row r + 1 (within each column).
inline uint64_t RotRow1(uint64_t x) {
  return ((x >> 8) & 0x00FFFFFF00FFFFFFull) | ((x << 24) & 0xFF000000FF000000ull);
}
inline uint64_t RotRow2(uint64_t x) {
  return ((x >> 16) & 0x0000FFFF0000FFFFull) | ((x << 16) & 0xFFFF0000FFFF0000ull);
}

// Multiplication by 2 in GF(2^8) on bit planes.
inline void XTimePlanes(const uint64_t* t, uint64_t* o) {
  uint64_t t7 = t[7];
  o[7] = t[6];
  o[6] = t[5];
  o[5] = t[4];
  o[4] = t[3] ^ t7;
  o[3] = t[2] ^ t7;
  o[2] = t[1];
  o[1] = t[0] ^ t7;
  o[0] = t7;
}

void MixColumns(uint64_t* q) {
  uint64_t r1[8], t[8], xt[8];
  for (int i = 0; i < 8; ++i) {
    r1[i] = RotRow1(q[i]);
    t[i] = q[i] ^ r1[i];
  }
  XTimePlanes(t, xt);
  for (int i = 0; i < 8; ++i) q[i] = xt[i] ^ r1[i] ^ RotRow2(t[i]);
}

void InvMixColumns(uint64_t* q) {
  uint64_t u[8], v[8], w[8];
  for (int i = 0; i < 8; ++i) u[i] = q[i] ^ RotRow2(q[i]);
  XTimePlanes(u, v);
  XTimePlanes(v, w);
  for (int i = 0; i < 8; ++i) q[i] ^= w[i];
  MixColumns(q);
}

inline void AddRoundKey(uint64_t* q, const uint64_t* k) {
  for (int i = 0; i < 8; ++i) q[i] ^= k[i];
}

void LoadBlocks(uint64_t* q, const uint8_t* in, size_t n) {
  for (size_t b = 0; b < 4; ++b)
    for (size_t h = 0; h < 2; ++h) q[4 * h + b] = b < n ? LoadLE<uint64_t>(in + 16 * b + 8 * h) : 0;
  Ortho(q);
}

void StoreBlocks(uint64_t* q, uint8_t* out, size_t n) {
  Ortho(q);
  for (size_t b = 0; b < n; ++b)
    for (size_t h = 0; h < 2; ++h) StoreLE<uint64_t>(out + 16 * b + 8 * h, q[4 * h + b]);
}

void BitsliceRoundKey(const uint8_t* rk, uint64_t* planes) {
  uint64_t lo = LoadLE<uint64_t>(rk), hi = LoadLE<uint64_t>(rk + 8);
  for (int b = 0; b < 4; ++b) {
    planes[b] = lo;
    planes[4 + b] = hi;
  }
  Ortho(planes);
}

// S-box of each byte of a word, through the same circuit.
uint32_t SubWord(uint32_t w) {
  uint64_t q[8];
  for (int k = 0; k < 8; ++k) {
    uint64_t plane = 0;
    for (int j = 0; j < 4; ++j) plane |= static_cast<uint64_t>((w >> (8 * j + k)) & 1) << j;
    q[k] = plane;
  }
  SubBytes(q);
  uint32_t out = 0;
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 4; ++j) out |= static_cast<uint32_t>((q[k] >> j) & 1) << (8 * j + k);
  return out;
}

inline uint8_t XTime(uint8_t b) {
  return static_cast<uint8_t>((b << 1) ^ (0x1B & (0u - (b >> 7))));
}

// InvMixColumns of one 16-byte round key (byte arithmetic, no tables).
void InvMixColumnsBytes(uint8_t* s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* a = s + 4 * c;
    uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    auto mul = [](uint8_t x, int m) {
      uint8_t x2 = XTime(x), x4 = XTime(x2), x8 = XTime(x4);
      uint8_t r = x8;
      if (m & 4) r ^= x4;
      if (m & 2) r ^= x2;
      if (m & 1) r ^= x;
      return r;
    };  // m is 9, 11, 13 or 14 (public)
    a[0] = mul(a0, 14) ^ mul(a1, 11) ^ mul(a2, 13) ^ mul(a3, 9);
    a[1] = mul(a0, 9) ^ mul(a1, 14) ^ mul(a2, 11) ^ mul(a3, 13);
    a[2] = mul(a0, 13) ^ mul(a1, 9) ^ mul(a2, 14) ^ mul(a3, 11);
    a[3] = mul(a0, 11) ^ mul(a1, 13) ^ mul(a2, 9) ^ mul(a3, 14);
  }
}

// --- GHASH -------------------------------------------------------------------

// Low 64 bits of the carry-less product: each operand split into four
// classes of bits four apart, so every partial sum fits in its hole.
inline uint64_t BMul64(uint64_t x, uint64_t y) {
  constexpr uint64_t m0 = 0x1111111111111111ull, m1 = 0x2222222222222222ull,
                     m2 = 0x4444444444444444ull, m3 = 0x8888888888888888ull;
  uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

inline uint64_t Rev64(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  return __builtin_bswap64(x);
}

// Full 128-bit carry-less product of two 64-bit values.
inline void ClMul64(uint64_t x, uint64_t y, uint64_t& hi, uint64_t& lo) {
  lo = BMul64(x, y);
  hi = Rev64(BMul64(Rev64(x), Rev64(y))) >> 1;
}

}  // namespace

// ---------------------------------------------------------------------------

int ExpandKey(const uint8_t* key, int keyLength, uint8_t* ek, uint8_t* dk) {
  const int nk = keyLength / 4;
  const int rounds = nk + 6;
  const int total = 4 * (rounds + 1);
  uint32_t w[60];
  for (int i = 0; i < nk; ++i) w[i] = GetUInt32LE(key, 4 * static_cast<size_t>(i));
  uint32_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = SubWord((t >> 8) | (t << 24)) ^ rcon;
      rcon = XTime(static_cast<uint8_t>(rcon));
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  for (int i = 0; i < total; ++i) PutUInt32LE(w[i], ek, 4 * static_cast<size_t>(i));
  SecureZero(w, sizeof w);
  // Equivalent inverse cipher: the keys in reverse order, the middle ones
  // through InvMixColumns.
  for (int r = 0; r <= rounds; ++r) {
    std::memcpy(dk + 16 * r, ek + 16 * (rounds - r), 16);
    if (r != 0 && r != rounds) InvMixColumnsBytes(dk + 16 * r);
  }
  return rounds;
}

void BitsliceKeys(const uint8_t* ek, const uint8_t* dk, int rounds, TBitslicedKeys& out) {
  for (int r = 0; r <= rounds; ++r) {
    BitsliceRoundKey(ek + 16 * r, out.enc[r]);
    BitsliceRoundKey(dk + 16 * r, out.dec[r]);
  }
}

void CtEncrypt(const TBitslicedKeys& k, int rounds, const uint8_t* in, uint8_t* out, size_t n) {
  uint64_t q[8];
  LoadBlocks(q, in, n);
  AddRoundKey(q, k.enc[0]);
  for (int r = 1; r < rounds; ++r) {
    SubBytes(q);
    ShiftRows(q);
    MixColumns(q);
    AddRoundKey(q, k.enc[r]);
  }
  SubBytes(q);
  ShiftRows(q);
  AddRoundKey(q, k.enc[rounds]);
  StoreBlocks(q, out, n);
  SecureZero(q, sizeof q);
}

void CtDecrypt(const TBitslicedKeys& k, int rounds, const uint8_t* in, uint8_t* out, size_t n) {
  uint64_t q[8];
  LoadBlocks(q, in, n);
  AddRoundKey(q, k.dec[0]);
  for (int r = 1; r < rounds; ++r) {
    InvSubBytes(q);
    InvShiftRows(q);
    InvMixColumns(q);
    AddRoundKey(q, k.dec[r]);
  }
  InvSubBytes(q);
  InvShiftRows(q);
  AddRoundKey(q, k.dec[rounds]);
  StoreBlocks(q, out, n);
  SecureZero(q, sizeof q);
}

TGhashElement LoadElement(const uint8_t* b) {
  TGhashElement e;
  e.hi = GetUInt64BE(b, 0);
  e.lo = GetUInt64BE(b, 8);
  return e;
}

void StoreElement(const TGhashElement& e, uint8_t* b) {
  PutUInt64BE(e.hi, b, 0);
  PutUInt64BE(e.lo, b, 8);
}

TGhashElement GfMul(const TGhashElement& x, const TGhashElement& y) {
  // The blocks read big-endian hold the coefficients in reverse bit order, so
  // the 256-bit product is shifted left once and reduced from the low end
  // by x^128 = x^7 + x^2 + x + 1.
  uint64_t z0h, z0l, z2h, z2l, z1h, z1l;
  ClMul64(x.lo, y.lo, z0h, z0l);
  ClMul64(x.hi, y.hi, z2h, z2l);
  ClMul64(x.lo ^ x.hi, y.lo ^ y.hi, z1h, z1l);
  z1h ^= z0h ^ z2h;
  z1l ^= z0l ^ z2l;
  uint64_t p0 = z0l, p1 = z0h ^ z1l, p2 = z2l ^ z1h, p3 = z2h;
  p3 = (p3 << 1) | (p2 >> 63);
  p2 = (p2 << 1) | (p1 >> 63);
  p1 = (p1 << 1) | (p0 >> 63);
  p0 <<= 1;
  uint64_t d = p1 ^ (p0 << 63) ^ (p0 << 62) ^ (p0 << 57);
  TGhashElement r;
  r.hi = p3 ^ d ^ (d >> 1) ^ (d >> 2) ^ (d >> 7);
  r.lo = p2 ^ p0 ^ (p0 >> 1) ^ (p0 >> 2) ^ (p0 >> 7) ^ (d << 63) ^ (d << 62) ^ (d << 57);
  return r;
}

void CtGhash(const TGhashElement& h, TGhashElement& acc, const uint8_t* data, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) {
    TGhashElement b = LoadElement(data + 16 * i);
    acc.hi ^= b.hi;
    acc.lo ^= b.lo;
    acc = GfMul(acc, h);
  }
}

void StepCounter(uint8_t* counter, TCounterStep step) {
  if (step == TCounterStep::Inc32) {
    PutUInt32BE(GetUInt32BE(counter, 12) + 1, counter, 12);
    return;
  }
  for (int i = 15; i >= 1; --i)
    if (++counter[i] != 0) break;
}

}  // namespace tavrin::aes_detail
