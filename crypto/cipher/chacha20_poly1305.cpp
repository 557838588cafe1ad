// ChaCha20 (RFC 8439 section 2.3) and Poly1305 (section 2.5) behind the
// cipher framework's block and authentication hooks. Bulk runs of the
// counter modes make eight blocks at once with AVX2 when the CPU has it (and
// BMI2, for the AEAD's Poly1305 products); the portable code does the rest
// and can be forced for tests.
#include "crypto/cipher/chacha20_poly1305.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/byte_conv.h"
#include "base/rtl_exception.h"
#include "crypto/cipher/cipher_texts.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
constexpr uint64_t kMask44 = 0xfffffffffffULL;
constexpr uint64_t kMask42 = 0x3ffffffffffULL;
constexpr int32_t kVectorBlocks = 8;
// 2^128 in limb 2: the pad bit of every whole block.
constexpr uint64_t kHiBit = 1ULL << 40;

std::atomic<bool> g_vector_allowed{true};

inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

#define TAVRIN_QR(a, b, c, d) \
  a += b;                     \
  d = Rotl(d ^ a, 16);        \
  c += d;                     \
  b = Rotl(b ^ c, 12);        \
  a += b;                     \
  d = Rotl(d ^ a, 8);         \
  c += d;                     \
  b = Rotl(b ^ c, 7);

// x := the 20 rounds of x (no final addition).
inline void ChachaRounds(uint32_t x[16]) {
  for (int i = 0; i < 10; ++i) {
    TAVRIN_QR(x[0], x[4], x[8], x[12])
    TAVRIN_QR(x[1], x[5], x[9], x[13])
    TAVRIN_QR(x[2], x[6], x[10], x[14])
    TAVRIN_QR(x[3], x[7], x[11], x[15])
    TAVRIN_QR(x[0], x[5], x[10], x[15])
    TAVRIN_QR(x[1], x[6], x[11], x[12])
    TAVRIN_QR(x[2], x[7], x[8], x[13])
    TAVRIN_QR(x[3], x[4], x[9], x[14])
  }
}
#undef TAVRIN_QR

// Data ^= the key stream block of state st.
void XorOneBlock(const uint32_t st[16], uint8_t* data) {
  uint32_t x[16];
  std::memcpy(x, st, sizeof x);
  ChachaRounds(x);
  for (int i = 0; i < 16; ++i) StoreLE<uint32_t>(data + 4 * i, LoadLE<uint32_t>(data + 4 * i) ^ (x[i] + st[i]));
  SecureZero(x, sizeof x);
}

using u128 = unsigned __int128;

inline u128 Mul(uint64_t a, uint64_t b) { return static_cast<u128>(a) * b; }

// One 16-byte block as three limbs, with hibit (2^128 >> 88) on top.
inline void LoadBlock(const uint8_t* p, uint64_t hibit, uint64_t m[3]) {
  const uint64_t t0 = LoadLE<uint64_t>(p), t1 = LoadLE<uint64_t>(p + 8);
  m[0] = t0 & kMask44;
  m[1] = ((t0 >> 44) | (t1 << 20)) & kMask44;
  m[2] = ((t1 >> 24) & kMask42) | hibit;
}

// d += a * b where b's limbs are below 2^44 (any value, not only a clamped
// r): the parts at 2^132 and up fold back times 20 (2^132 = 4 * 2^130 = 20
// mod p). The sums stay far below 2^128 for up to four products.
// b20 holds 20 b[1] and 20 b[2] (kept with the powers of r, so the
// four-block step does not recompute them).
inline void MulAdd(u128 d[3], const uint64_t a[3], const uint64_t b[3], const uint64_t b20[2]) {
  const uint64_t s1 = b20[0], s2 = b20[1];
  d[0] += Mul(a[0], b[0]) + Mul(a[1], s2) + Mul(a[2], s1);
  d[1] += Mul(a[0], b[1]) + Mul(a[1], b[0]) + Mul(a[2], s2);
  d[2] += Mul(a[0], b[2]) + Mul(a[1], b[1]) + Mul(a[2], b[0]);
}

// h := d mod p, partially: limbs 0 and 2 within their width, limb 1 at most
// a few units above 2^44.
inline void Carry(const u128 d[3], uint64_t h[3]) {
  u128 d1 = d[1], d2 = d[2];
  uint64_t c = static_cast<uint64_t>(d[0] >> 44);
  h[0] = static_cast<uint64_t>(d[0]) & kMask44;
  d1 += c;
  c = static_cast<uint64_t>(d1 >> 44);
  h[1] = static_cast<uint64_t>(d1) & kMask44;
  d2 += c;
  c = static_cast<uint64_t>(d2 >> 42);
  h[2] = static_cast<uint64_t>(d2) & kMask42;
  h[0] += c * 5;
  c = h[0] >> 44;
  h[0] &= kMask44;
  h[1] += c;
}

// out := a * b mod p with limbs below 2^44 (fully carried through limb 1).
void PolyMul(uint64_t out[3], const uint64_t a[3], const uint64_t b[3]) {
  u128 d[3] = {0, 0, 0};
  const uint64_t b20[2] = {b[1] * 20, b[2] * 20};
  MulAdd(d, a, b, b20);
  Carry(d, out);
  const uint64_t c = out[1] >> 44;
  out[1] &= kMask44;
  out[2] += c;
}

// h := (h + m1) r^4 + m2 r^3 + m3 r^2 + m4 r over the four blocks at p: one
// multiply-reduce on the serial path per 64 bytes.
inline void PolyFour(uint64_t h[3], const TPoly1305Data& P, const uint8_t* p, uint64_t hibit) {
  const uint64_t* pow[4] = {P.rPow[2], P.rPow[1], P.rPow[0], P.r};
  u128 d[3] = {0, 0, 0};
  uint64_t m[3];
  for (int k = 0; k < 4; ++k) {
    LoadBlock(p + 16 * k, hibit, m);
    if (k == 0) {
      for (int i = 0; i < 3; ++i) m[i] += h[i];
    }
    MulAdd(d, m, pow[k], P.r20[3 - k]);
  }
  Carry(d, h);
}

// Poly1305 in radix 2^64 for the AEAD's eight-block pass: h = h0 + h1 2^64 +
// h2 2^128 with h2 a few units, one block after the other, multiplied by
// MULX. About 30 instructions a block against some 60 for the four-block
// step in 44-bit limbs, whose integer instructions, not the vector rounds,
// set the pace of the pass; the one multiply-reduce chain per block of this
// form runs under the rounds. r1 is a multiple of 4 (clamped), so
// r1 2^128 = (5/4) r1 = s1 mod p exactly.
struct TPoly64 {
  uint64_t h0, h1, h2;
  uint64_t r0, r1, s1;
};

// The 44-bit state of P in radix 2^64 (limb 1 may be a little above 2^44,
// so the limbs are added, not or-ed).
void ToPoly64(const TPoly1305Data& P, TPoly64& q) {
  u128 t = static_cast<u128>(P.h[1]) << 44;
  t += P.h[0];
  q.h0 = static_cast<uint64_t>(t);
  t >>= 64;
  t += static_cast<u128>(P.h[2]) << 24;
  q.h1 = static_cast<uint64_t>(t);
  q.h2 = static_cast<uint64_t>(t >> 64);
  q.r0 = P.r[0] | (P.r[1] << 44);
  q.r1 = (P.r[1] >> 20) | (P.r[2] << 24);
  q.s1 = q.r1 + (q.r1 >> 2);
}

// Back to 44-bit limbs, h2 folded first so that limb 2 stays below 2^43.
void FromPoly64(TPoly64& q, uint64_t h[3]) {
  const uint64_t c = (q.h2 >> 2) * 5;
  u128 t = static_cast<u128>(q.h0) + c;
  q.h0 = static_cast<uint64_t>(t);
  t = (t >> 64) + q.h1;
  q.h1 = static_cast<uint64_t>(t);
  q.h2 = (q.h2 & 3) + static_cast<uint64_t>(t >> 64);
  h[0] = q.h0 & kMask44;
  h[1] = ((q.h0 >> 44) | (q.h1 << 20)) & kMask44;
  h[2] = (q.h1 >> 24) | (q.h2 << 40);
}

// h := (h + m + 2^128) r mod p, partially reduced, for the 16 bytes at m;
// k points at r0, r1, s1. Bounds: r0, r1 < 2^60, s1 < 2^61 and h2 < 10
// before the product, so the two 128-bit sums stay below 2^126, h2 s1 and
// d2 = h2 r0 + (carry) below 2^64, and 5 (d2 >> 2) below 2^64. The result
// has h2 <= 4 (a state from ToPoly64 has h2 < 8).
__attribute__((always_inline)) inline void Poly64Block(uint64_t& h0, uint64_t& h1, uint64_t& h2,
                                                       const uint64_t* k, const uint8_t* m) {
  uint64_t d0l, d0h, d1l, d1h, t0, t1;
  asm("addq 0(%[m]), %[h0]\n\t"
      "adcq 8(%[m]), %[h1]\n\t"
      "adcq $1, %[h2]\n\t"
      "movq %[h0], %%rdx\n\t"
      "mulxq 0(%[k]), %[d0l], %[d0h]\n\t"   // h0 r0
      "mulxq 8(%[k]), %[d1l], %[d1h]\n\t"   // h0 r1
      "movq %[h1], %%rdx\n\t"
      "mulxq 16(%[k]), %[t0], %[t1]\n\t"    // h1 s1
      "addq %[t0], %[d0l]\n\t"
      "adcq %[t1], %[d0h]\n\t"
      "mulxq 0(%[k]), %[t0], %[t1]\n\t"     // h1 r0
      "addq %[t0], %[d1l]\n\t"
      "adcq %[t1], %[d1h]\n\t"
      "movq %[h2], %[t0]\n\t"
      "imulq 16(%[k]), %[t0]\n\t"           // h2 s1
      "imulq 0(%[k]), %[h2]\n\t"            // h2 r0
      "addq %[t0], %[d1l]\n\t"
      "adcq $0, %[d1h]\n\t"
      "addq %[d0h], %[d1l]\n\t"
      "adcq %[d1h], %[h2]\n\t"              // d2
      "movq %[h2], %[t0]\n\t"
      "shrq $2, %[t0]\n\t"
      "leaq (%[t0],%[t0],4), %[t0]\n\t"     // 5 (d2 >> 2): 2^130 = 5
      "andq $3, %[h2]\n\t"
      "addq %[t0], %[d0l]\n\t"
      "adcq $0, %[d1l]\n\t"
      "adcq $0, %[h2]\n\t"
      "movq %[d0l], %[h0]\n\t"
      "movq %[d1l], %[h1]"
      : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [d0l] "=&r"(d0l), [d0h] "=&r"(d0h), [d1l] "=&r"(d1l),
        [d1h] "=&r"(d1h), [t0] "=&r"(t0), [t1] "=&r"(t1)
      : [m] "r"(m), [k] "r"(k), "m"(*reinterpret_cast<const uint8_t(*)[16]>(m)),
        "m"(*reinterpret_cast<const uint64_t(*)[3]>(k))
      : "rdx", "cc");
}

bool DetectAvx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}

const bool kHaveAvx2 = DetectAvx2();

#define TAVRIN_AVX2 __attribute__((target("avx2")))

TAVRIN_AVX2 inline __m256i Rot16(__m256i v) {
  const __m256i k = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0,
                                     1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return _mm256_shuffle_epi8(v, k);
}

TAVRIN_AVX2 inline __m256i Rot8(__m256i v) {
  const __m256i k = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1,
                                     2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  return _mm256_shuffle_epi8(v, k);
}

template <int N>
TAVRIN_AVX2 inline __m256i RotN(__m256i v) {
  return _mm256_or_si256(_mm256_slli_epi32(v, N), _mm256_srli_epi32(v, 32 - N));
}

// Two quarter rounds side by side: each step of one has the same step of
// the other to overlap with.
#define TAVRIN_QR8X2(a0, b0, c0, d0, a1, b1, c1, d1) \
  a0 = _mm256_add_epi32(a0, b0);                     \
  a1 = _mm256_add_epi32(a1, b1);                     \
  d0 = Rot16(_mm256_xor_si256(d0, a0));              \
  d1 = Rot16(_mm256_xor_si256(d1, a1));              \
  c0 = _mm256_add_epi32(c0, d0);                     \
  c1 = _mm256_add_epi32(c1, d1);                     \
  b0 = RotN<12>(_mm256_xor_si256(b0, c0));           \
  b1 = RotN<12>(_mm256_xor_si256(b1, c1));           \
  a0 = _mm256_add_epi32(a0, b0);                     \
  a1 = _mm256_add_epi32(a1, b1);                     \
  d0 = Rot8(_mm256_xor_si256(d0, a0));               \
  d1 = Rot8(_mm256_xor_si256(d1, a1));               \
  c0 = _mm256_add_epi32(c0, d0);                     \
  c1 = _mm256_add_epi32(c1, d1);                     \
  b0 = RotN<7>(_mm256_xor_si256(b0, c0));            \
  b1 = RotN<7>(_mm256_xor_si256(b1, c1));

// 4x4 transpose of 32-bit lanes within each 128-bit half.
TAVRIN_AVX2 inline void Transpose4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
  __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
  a = _mm256_unpacklo_epi64(t0, t1);
  b = _mm256_unpackhi_epi64(t0, t1);
  c = _mm256_unpacklo_epi64(t2, t3);
  d = _mm256_unpackhi_epi64(t2, t3);
}

// The sixteen rows and the two temporaries of the rotations need more than
// the sixteen vector registers. The third row (words 8..11) lives in memory
// (cs) and only the two of its words that the current pair of quarter rounds
// uses are in registers (ca, cb), so each half round moves four vectors to and
// from the stack instead of leaving the compiler to spill all over the round.
// The volatile accesses keep those moves where they are. A double round
// starts and ends with words 8 and 9 in ca and cb.
#define TAVRIN_DOUBLE_ROUND8                                      \
  TAVRIN_QR8X2(x[0], x[4], ca, x[12], x[1], x[5], cb, x[13])      \
  cs[0] = ca;                                                     \
  cs[1] = cb;                                                     \
  ca = cs[2];                                                     \
  cb = cs[3];                                                     \
  TAVRIN_QR8X2(x[2], x[6], ca, x[14], x[3], x[7], cb, x[15])      \
  TAVRIN_QR8X2(x[0], x[5], ca, x[15], x[1], x[6], cb, x[12])      \
  cs[2] = ca;                                                     \
  cs[3] = cb;                                                     \
  ca = cs[0];                                                     \
  cb = cs[1];                                                     \
  TAVRIN_QR8X2(x[2], x[7], ca, x[13], x[3], x[4], cb, x[14])

// Data (512 bytes) ^= the key stream of counters c .. c+7 (mod 2^32). With
// kMac, the 512 bytes at mac also go through Poly1305 into poly, four blocks
// after each of the first eight double rounds: the integer multiplier then
// works while the vector units run the rounds. mac may be data itself (it is
// read before the key stream is applied).
template <bool kMac>
TAVRIN_AVX2 void XorEightBlocks(const uint32_t st[16], uint8_t* data, const uint8_t* mac, TPoly64* poly) {
  __m256i x[16];
  volatile __m256i cs[4];
  uint64_t h0 = 0, h1 = 0, h2 = 0;
  if constexpr (kMac) {
    h0 = poly->h0;
    h1 = poly->h1;
    h2 = poly->h2;
  }
  for (int i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(static_cast<int>(st[i]));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  x[12] = _mm256_add_epi32(x[12], lanes);
  __m256i ca = x[8], cb = x[9];
  cs[2] = x[10];
  cs[3] = x[11];
  for (int r = 0; r < 8; ++r) {
    TAVRIN_DOUBLE_ROUND8
    if constexpr (kMac) {
      for (int b = 0; b < 4; ++b) Poly64Block(h0, h1, h2, &poly->r0, mac + 64 * r + 16 * b);
    }
  }
  for (int r = 8; r < 10; ++r) {
    TAVRIN_DOUBLE_ROUND8
  }
  if constexpr (kMac) {
    poly->h0 = h0;
    poly->h1 = h1;
    poly->h2 = h2;
  }
  x[8] = ca;
  x[9] = cb;
  x[10] = cs[2];
  x[11] = cs[3];
  // cs held key stream state: volatile stores, so they are not dropped.
  for (int i = 0; i < 4; ++i) cs[i] = _mm256_setzero_si256();
  // The input words again from st (broadcasts from memory): kept in
  // registers over the rounds they would only add to the spills.
  for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], _mm256_set1_epi32(static_cast<int>(st[i])));
  x[12] = _mm256_add_epi32(x[12], lanes);
  // After the 4x4 transposes, x[4g+j] holds words 4g..4g+3 of block j (low
  // half) and of block j+4 (high half).
  for (int g = 0; g < 4; ++g) Transpose4(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
  for (int j = 0; j < 4; ++j) {
    for (int half = 0; half < 2; ++half) {
      uint8_t* blk = data + 64 * (j + 4 * half);
      for (int p = 0; p < 2; ++p) {
        // Words 8p..8p+7 = groups 2p and 2p+1.
        __m256i lo = x[4 * (2 * p) + j], hi = x[4 * (2 * p + 1) + j];
        __m256i ks = half == 0 ? _mm256_permute2x128_si256(lo, hi, 0x20)
                               : _mm256_permute2x128_si256(lo, hi, 0x31);
        __m256i* q = reinterpret_cast<__m256i*>(blk + 32 * p);
        _mm256_storeu_si256(q, _mm256_xor_si256(_mm256_loadu_si256(q), ks));
      }
    }
  }
  // Back to clean upper halves for the SSE code that follows.
  _mm256_zeroupper();
}
#undef TAVRIN_DOUBLE_ROUND8
#undef TAVRIN_QR8X2

}  // namespace

void TCipher_Chacha20Poly1305::GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                                TKeySizes& KeySizes) {
  BlockSize = 64;
  KeyScheduleSize = 64;
  KeySizes.MinSize = 256;
  KeySizes.MaxSize = 256;
  KeySizes.StepSize = 0;
}

void TCipher_Chacha20Poly1305::SetVectorCodeAllowed(bool Allowed) noexcept {
  g_vector_allowed.store(Allowed, std::memory_order_relaxed);
}

bool TCipher_Chacha20Poly1305::VectorCodeAvailable() noexcept { return kHaveAvx2; }

TCipher_Chacha20Poly1305::~TCipher_Chacha20Poly1305() { SecureZero(&Poly, sizeof Poly); }

void TCipher_Chacha20Poly1305::ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) {
  CheckKeySize(static_cast<int32_t>(std::min<size_t>(Key.size(), 0x7fffffff)));
  SecureZero(&Poly, sizeof Poly);
  if (IVBuffer != IV.data()) std::memcpy(IV.data(), IVBuffer, IV.size());
  for (int i = 0; i < 4; ++i) PutUInt32LE(kSigma[i], IV.data(), 4 * i);
  std::memcpy(IV.data() + 16, Key.data(), 32);
  InitIV(IV.data());
}

void TCipher_Chacha20Poly1305::SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count < 12) throw Exception(SInvalidIV);
  if (Buffer == nullptr || Offset < 0) throw Exception(SInvalidInputArgs);
  PutUInt32LE(0, IV.data(), 48);
  std::memcpy(IV.data() + 52, Buffer + Offset, 12);
  Feedback = IV;
  NoteNewIV();
}

void TCipher_Chacha20Poly1305::IncrementCounter() {
  PutUInt32LE(GetUInt32LE(IV.data(), 48) + 1, IV.data(), 48);
}

void TCipher_Chacha20Poly1305::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  (void)Count;  // a whole key stream block; the mode uses what it needs
  uint8_t* blk = Data + 4 * static_cast<size_t>(WordIndex);
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE<uint32_t>(blk + 4 * i);
  ChachaRounds(x);
  for (int i = 0; i < 16; ++i) StoreLE<uint32_t>(blk + 4 * i, x[i] + LoadLE<uint32_t>(IV.data() + 4 * i));
  SecureZero(x, sizeof x);
}

void TCipher_Chacha20Poly1305::XorStream(uint8_t* Data, int32_t Blocks) {
  uint32_t st[16];
  for (int i = 0; i < 16; ++i) st[i] = LoadLE<uint32_t>(IV.data() + 4 * i);
  if (kHaveAvx2 && g_vector_allowed.load(std::memory_order_relaxed)) {
    for (; Blocks >= kVectorBlocks; Blocks -= kVectorBlocks, Data += 64 * kVectorBlocks) {
      XorEightBlocks<false>(st, Data, nullptr, nullptr);
      st[12] += kVectorBlocks;
    }
  }
  for (; Blocks > 0; --Blocks, Data += 64) {
    XorOneBlock(st, Data);
    ++st[12];
  }
  PutUInt32LE(st[12], IV.data(), 48);
  SecureZero(st, sizeof st);
}

void TCipher_Chacha20Poly1305::TransformRun(TBlockRun Run, uint8_t* Data, int32_t Blocks) {
  switch (Run) {
    case TBlockRun::Ctr:
      XorStream(Data, Blocks);
      return;
    case TBlockRun::GcmEncrypt:
    case TBlockRun::GcmDecrypt:
      // The per-block rule increments before each block, so the counter
      // ends at c + Blocks and the key stream runs from c + 1.
      IncrementCounter();
      AeadRun(Run == TBlockRun::GcmEncrypt, Data, Blocks);
      PutUInt32LE(GetUInt32LE(IV.data(), 48) - 1, IV.data(), 48);
      return;
    default:
      TSymmetricAlgorithm::TransformRun(Run, Data, Blocks);
  }
}

void TCipher_Chacha20Poly1305::AeadRun(bool Encrypting, uint8_t* Data, int32_t Blocks) {
  if (kHaveAvx2 && g_vector_allowed.load(std::memory_order_relaxed) && Blocks >= kVectorBlocks) {
    // Sealing authenticates each 512-byte chunk while the next one is
    // encrypted; opening authenticates a chunk while it is decrypted.
    uint32_t st[16];
    for (int i = 0; i < 16; ++i) st[i] = LoadLE<uint32_t>(IV.data() + 4 * i);
    TPoly64 q;
    ToPoly64(Poly, q);
    const uint8_t* pending = nullptr;
    for (; Blocks >= kVectorBlocks; Blocks -= kVectorBlocks, Data += 64 * kVectorBlocks) {
      const uint8_t* mac = Encrypting ? pending : Data;
      if (mac != nullptr) XorEightBlocks<true>(st, Data, mac, &q);
      else XorEightBlocks<false>(st, Data, nullptr, nullptr);
      if (Encrypting) pending = Data;
      st[12] += kVectorBlocks;
    }
    PutUInt32LE(st[12], IV.data(), 48);
    FromPoly64(q, Poly.h);
    SecureZero(st, sizeof st);
    SecureZero(&q, sizeof q);
    if (pending != nullptr) PolyBlocks(pending, 64 * static_cast<size_t>(kVectorBlocks), kHiBit);
  }
  // Chunks keep the data in cache between the cipher and the authenticator.
  for (int32_t done = 0; done < Blocks;) {
    int32_t n = std::min<int32_t>(Blocks - done, 4 * kVectorBlocks);
    uint8_t* p = Data + 64 * static_cast<size_t>(done);
    if (!Encrypting) PolyBlocks(p, 64 * static_cast<size_t>(n), kHiBit);
    XorStream(p, n);
    if (Encrypting) PolyBlocks(p, 64 * static_cast<size_t>(n), kHiBit);
    done += n;
  }
}

// ---------------------------------------------------------------------------
// Poly1305.


void TCipher_Chacha20Poly1305::PolyBlocks(const uint8_t* Data, size_t Length, uint64_t HiBit) {
  uint64_t h[3] = {Poly.h[0], Poly.h[1], Poly.h[2]};
  for (; Length >= 64; Length -= 64, Data += 64) PolyFour(h, Poly, Data, HiBit);
  for (; Length >= 16; Length -= 16, Data += 16) {
    u128 d[3] = {0, 0, 0};
    uint64_t m[3];
    LoadBlock(Data, HiBit, m);
    for (int i = 0; i < 3; ++i) m[i] += h[i];
    MulAdd(d, m, Poly.r, Poly.r20[0]);
    Carry(d, h);
  }
  for (int i = 0; i < 3; ++i) Poly.h[i] = h[i];
  SecureZero(h, sizeof h);
}

void TCipher_Chacha20Poly1305::StartAuth() {
  PutUInt32LE(0, IV.data(), 48);
  std::memcpy(Scratch.data(), IV.data(), 64);
  EncryptBlock(Scratch.data(), 0, 0);
  PolyInit(Scratch.data());
  SecureZero(Scratch.data(), Scratch.size());
  if (!AuthData.empty()) {
    size_t whole = AuthData.size() & ~static_cast<size_t>(15);
    PolyBlocks(AuthData.data(), whole, kHiBit);
    if (whole != AuthData.size()) {
      uint8_t last[16] = {};
      std::memcpy(last, AuthData.data() + whole, AuthData.size() - whole);
      PolyBlocks(last, 16, kHiBit);
    }
  }
}

void TCipher_Chacha20Poly1305::PolyInit(const uint8_t* k) {
  uint64_t t0 = LoadLE<uint64_t>(k), t1 = LoadLE<uint64_t>(k + 8);
  Poly.r[0] = t0 & 0xffc0fffffffULL;
  Poly.r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
  Poly.r[2] = (t1 >> 24) & 0x00ffffffc0fULL;
  PolyMul(Poly.rPow[0], Poly.r, Poly.r);
  PolyMul(Poly.rPow[1], Poly.rPow[0], Poly.r);
  PolyMul(Poly.rPow[2], Poly.rPow[1], Poly.r);
  for (int k = 0; k < 4; ++k) {
    const uint64_t* b = k == 0 ? Poly.r : Poly.rPow[k - 1];
    Poly.r20[k][0] = b[1] * 20;
    Poly.r20[k][1] = b[2] * 20;
  }
  Poly.s[0] = LoadLE<uint64_t>(k + 16);
  Poly.s[1] = LoadLE<uint64_t>(k + 24);
  Poly.h[0] = Poly.h[1] = Poly.h[2] = 0;
}

void TCipher_Chacha20Poly1305::UpdateAuth(const uint8_t* Data, int32_t Count) {
  if (Count <= 0) return;
  size_t n = static_cast<size_t>(Count);
  size_t whole = n & ~static_cast<size_t>(15);
  PolyBlocks(Data, whole, kHiBit);
  if (whole == n) return;
  uint8_t last[16] = {};
  std::memcpy(last, Data + whole, n - whole);
  if (RawPoly1305Padding) {
    // Poly1305 over any length: the 1 bit sits right after the message.
    last[n - whole] = 1;
    PolyBlocks(last, 16, 0);
  } else {
    PolyBlocks(last, 16, kHiBit);
  }
  SecureZero(last, sizeof last);
}

void TCipher_Chacha20Poly1305::FinishAuth(int32_t DataLength) {
  // The AEAD always ends with the length block, also without AAD; the SSH
  // construction never has one.
  if (!RawPoly1305Padding) {
    uint8_t lens[16];
    StoreLE<uint64_t>(lens, AuthData.size());
    StoreLE<uint64_t>(lens + 8, static_cast<uint64_t>(DataLength < 0 ? 0 : DataLength));
    PolyBlocks(lens, 16, kHiBit);
  }
  uint64_t h0 = Poly.h[0], h1 = Poly.h[1], h2 = Poly.h[2], c;
  // Carry through fully.
  c = h1 >> 44; h1 &= kMask44; h2 += c;
  c = h2 >> 42; h2 &= kMask42; h0 += c * 5;
  c = h0 >> 44; h0 &= kMask44; h1 += c;
  c = h1 >> 44; h1 &= kMask44; h2 += c;
  c = h2 >> 42; h2 &= kMask42; h0 += c * 5;
  c = h0 >> 44; h0 &= kMask44; h1 += c;
  // g = h + 5 - 2^130; select g when it did not go negative, by mask, so the
  // time does not depend on h.
  uint64_t g0 = h0 + 5;
  c = g0 >> 44; g0 &= kMask44;
  uint64_t g1 = h1 + c;
  c = g1 >> 44; g1 &= kMask44;
  uint64_t g2 = h2 + c - (1ULL << 42);
  uint64_t keepG = (g2 >> 63) - 1;  // all ones when g2 >= 0
  h0 = (h0 & ~keepG) | (g0 & keepG);
  h1 = (h1 & ~keepG) | (g1 & keepG);
  h2 = (h2 & ~keepG) | (g2 & keepG);
  // Tag = (h + s) mod 2^128, carries without branches.
  const uint64_t s0 = Poly.s[0], s1 = Poly.s[1];
  h0 += s0 & kMask44;
  c = h0 >> 44; h0 &= kMask44;
  h1 += (((s0 >> 44) | (s1 << 20)) & kMask44) + c;
  c = h1 >> 44; h1 &= kMask44;
  h2 += ((s1 >> 24) & kMask42) + c;
  h2 &= kMask42;
  StoreLE<uint64_t>(Tag.data(), h0 | (h1 << 44));
  StoreLE<uint64_t>(Tag.data() + 8, (h1 >> 20) | (h2 << 24));
  SecureZero(&Poly, sizeof Poly);
}

}  // namespace tavrin
