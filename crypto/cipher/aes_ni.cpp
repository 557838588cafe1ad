// AES-NI and PCLMULQDQ engine. Each function is compiled for those
// instructions only (target attribute), so the rest of the library stays
// baseline x86-64; TCipher_Rijndael calls them only when CpuHasAesNi().
//
// Counter and GCM runs keep eight blocks in flight; GHASH over eight blocks
// sums the unreduced products with H^8..H^1 and reduces once, and in GCM runs
// those products are issued between the AES rounds of the next eight blocks.
// Field elements are the blocks byte-reversed (see aes_impl.h).
//
// Every routine copies the round keys (and GCM's powers of H) into locals;
// those copies, and the key stream of the counter modes, are wiped before
// it returns, as the portable engine wipes its own: a stack frame left
// behind must not hold a record key once the connection that used it is
// gone. The powers
// come twisted (divided by x, NiTwist), which spares the one-bit shift of
// every product, and the reduction is two carry-less multiplications.
//
// The eight-block loops are unrolled by pragma: at the package build's -O2,
// GCC keeps them rolled, so the eight blocks live in a stack array that every
// round stores and reloads, which took about half of the cipher's time (the
// -O3 benchmark build unrolls them by itself).
#include "crypto/cipher/aes_impl.h"

#include "base/secure_wipe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TAVRIN_AES_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))
#endif

namespace tavrin::aes_detail {

#if defined(__x86_64__) || defined(__i386__)

bool CpuHasAesNi() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool aes = (c >> 25) & 1, pclmul = (c >> 1) & 1, sse41 = (c >> 19) & 1, ssse3 = (c >> 9) & 1;
  return aes && pclmul && sse41 && ssse3;
}

namespace {

TAVRIN_AES_TARGET inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
TAVRIN_AES_TARGET inline void Store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
TAVRIN_AES_TARGET inline __m128i ByteReverse(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

struct TRoundKeys {
  __m128i k[15];
};

template <class T>
inline void Wipe(T& Value) noexcept {
  SecureZero(&Value, sizeof Value);
}

TAVRIN_AES_TARGET inline void LoadKeys(const uint8_t* rk, int rounds, TRoundKeys& keys) {
  for (int i = 0; i <= rounds; ++i) keys.k[i] = Load(rk + 16 * i);
}

TAVRIN_AES_TARGET inline __m128i Encrypt1(const TRoundKeys& k, int rounds, __m128i b) {
  b = _mm_xor_si128(b, k.k[0]);
  for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, k.k[r]);
  return _mm_aesenclast_si128(b, k.k[rounds]);
}
TAVRIN_AES_TARGET inline __m128i Decrypt1(const TRoundKeys& k, int rounds, __m128i b) {
  b = _mm_xor_si128(b, k.k[0]);
  for (int r = 1; r < rounds; ++r) b = _mm_aesdec_si128(b, k.k[r]);
  return _mm_aesdeclast_si128(b, k.k[rounds]);
}
TAVRIN_AES_TARGET inline void Encrypt8(const TRoundKeys& k, int rounds, __m128i* b) {
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], k.k[0]);
  for (int r = 1; r < rounds; ++r)
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], k.k[r]);
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_aesenclast_si128(b[i], k.k[rounds]);
}
TAVRIN_AES_TARGET inline void Decrypt8(const TRoundKeys& k, int rounds, __m128i* b) {
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], k.k[0]);
  for (int r = 1; r < rounds; ++r)
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) b[i] = _mm_aesdec_si128(b[i], k.k[r]);
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_aesdeclast_si128(b[i], k.k[rounds]);
}

// The powers of H for one run: the twisted powers and, for the middle
// Karatsuba product, the xor of each one's halves.
struct TPowers {
  __m128i h[8];
  __m128i k[8];
};

TAVRIN_AES_TARGET inline void LoadPowers(const TGhashElement* powers, TPowers& p) {
  #pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    p.h[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&powers[j]));
    p.k[j] = _mm_xor_si128(p.h[j], _mm_shuffle_epi32(p.h[j], 0x4E));
  }
}

// Unreduced 256-bit product of x and power j, accumulated into (hi, mid, lo)
// Karatsuba parts.
TAVRIN_AES_TARGET inline void MulAcc(__m128i x, const TPowers& p, int j, __m128i& lo, __m128i& mid, __m128i& hi) {
  lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(x, p.h[j], 0x00));
  hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(x, p.h[j], 0x11));
  __m128i xs = _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4E));
  mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(xs, p.k[j], 0x00));
}

// Reduces the product of an element and a twisted power (see NiTwist):
// the middle Karatsuba part is folded in, then two multiplications by the
// reflected polynomial fold the low half onto the high one.
TAVRIN_AES_TARGET inline __m128i Reduce(__m128i lo, __m128i mid, __m128i hi) {
  mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xC200000000000000ull), 1);
  __m128i t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
  t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
  return _mm_xor_si128(hi, lo);
}

TAVRIN_AES_TARGET inline __m128i LoadElem(const TGhashElement& e) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&e));
}
TAVRIN_AES_TARGET inline void StoreElem(TGhashElement& e, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&e), v);
}

// acc := ((acc ^ c0) H^8 ^ c1 H^7 ^ ... ^ c7 H) for byte-reversed c[].
TAVRIN_AES_TARGET inline __m128i Ghash8(const TPowers& p, __m128i acc, const __m128i* c) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  MulAcc(_mm_xor_si128(acc, c[0]), p, 7, lo, mid, hi);
  #pragma GCC unroll 8
  for (int i = 1; i < 8; ++i) MulAcc(c[i], p, 7 - i, lo, mid, hi);
  return Reduce(lo, mid, hi);
}
TAVRIN_AES_TARGET inline __m128i Ghash1(const TPowers& p, __m128i acc, __m128i c) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  MulAcc(_mm_xor_si128(acc, c), p, 0, lo, mid, hi);
  return Reduce(lo, mid, hi);
}

// Encrypt8 with the GHASH step acc := Ghash8(h, acc, x) woven into its
// rounds, one product per round, so that the multiplier and the AES unit
// work at once. Every key length has at least ten rounds.
TAVRIN_AES_TARGET inline __m128i Encrypt8Ghash8(const TRoundKeys& k, int rounds, __m128i* b, const TPowers& p,
                                                __m128i acc, const __m128i* x) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], k.k[0]);
  MulAcc(_mm_xor_si128(acc, x[0]), p, 7, lo, mid, hi);
#define TAVRIN_GCM_ROUND(r)                                            \
  _Pragma("GCC unroll 8")                                              \
  for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], k.k[r]); \
  MulAcc(x[r], p, 7 - (r), lo, mid, hi);
  TAVRIN_GCM_ROUND(1)
  TAVRIN_GCM_ROUND(2)
  TAVRIN_GCM_ROUND(3)
  TAVRIN_GCM_ROUND(4)
  TAVRIN_GCM_ROUND(5)
  TAVRIN_GCM_ROUND(6)
  TAVRIN_GCM_ROUND(7)
#undef TAVRIN_GCM_ROUND
  for (int r = 8; r < rounds; ++r)
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], k.k[r]);
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_aesenclast_si128(b[i], k.k[rounds]);
  return Reduce(lo, mid, hi);
}

}  // namespace

void NiTwist(const TGhashElement* powers, TGhashElement* twisted, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t carry = 0 - (powers[i].hi >> 63);
    twisted[i].hi = ((powers[i].hi << 1) | (powers[i].lo >> 63)) ^ (carry & 0xC200000000000000ull);
    twisted[i].lo = (powers[i].lo << 1) ^ (carry & 1);
  }
}

TAVRIN_AES_TARGET void NiEncryptBlocks(const uint8_t* ek, int rounds, uint8_t* data, size_t blocks) {
  TRoundKeys k;
  LoadKeys(ek, rounds, k);
  size_t i = 0;
  for (; i + 8 <= blocks; i += 8) {
    __m128i b[8];
    #pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = Load(data + 16 * (i + j));
    Encrypt8(k, rounds, b);
    #pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) Store(data + 16 * (i + j), b[j]);
  }
  for (; i < blocks; ++i) Store(data + 16 * i, Encrypt1(k, rounds, Load(data + 16 * i)));
  Wipe(k);
}

TAVRIN_AES_TARGET void NiDecryptBlocks(const uint8_t* dk, int rounds, uint8_t* data, size_t blocks) {
  TRoundKeys k;
  LoadKeys(dk, rounds, k);
  size_t i = 0;
  for (; i + 8 <= blocks; i += 8) {
    __m128i b[8];
    #pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = Load(data + 16 * (i + j));
    Decrypt8(k, rounds, b);
    #pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) Store(data + 16 * (i + j), b[j]);
  }
  for (; i < blocks; ++i) Store(data + 16 * i, Decrypt1(k, rounds, Load(data + 16 * i)));
  Wipe(k);
}

TAVRIN_AES_TARGET void NiCbcEncrypt(const uint8_t* ek, int rounds, uint8_t* data, size_t blocks,
                                    uint8_t* feedback) {
  TRoundKeys k;
  LoadKeys(ek, rounds, k);
  __m128i fb = Load(feedback);
  for (size_t i = 0; i < blocks; ++i) {
    fb = Encrypt1(k, rounds, _mm_xor_si128(fb, Load(data + 16 * i)));
    Store(data + 16 * i, fb);
  }
  Store(feedback, fb);
  Wipe(k);
}

TAVRIN_AES_TARGET void NiCbcDecrypt(const uint8_t* dk, int rounds, uint8_t* data, size_t blocks,
                                    uint8_t* feedback) {
  TRoundKeys k;
  LoadKeys(dk, rounds, k);
  __m128i fb = Load(feedback);
  size_t i = 0;
  for (; i + 8 <= blocks; i += 8) {
    __m128i c[8], b[8];
    #pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = c[j] = Load(data + 16 * (i + j));
    Decrypt8(k, rounds, b);
    Store(data + 16 * i, _mm_xor_si128(b[0], fb));
    #pragma GCC unroll 8
    for (int j = 1; j < 8; ++j) Store(data + 16 * (i + j), _mm_xor_si128(b[j], c[j - 1]));
    fb = c[7];
  }
  for (; i < blocks; ++i) {
    __m128i c = Load(data + 16 * i);
    Store(data + 16 * i, _mm_xor_si128(Decrypt1(k, rounds, c), fb));
    fb = c;
  }
  Store(feedback, fb);
  Wipe(k);
}

TAVRIN_AES_TARGET void NiCtr(const uint8_t* ek, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                             uint8_t* counter, TCounterStep step) {
  TRoundKeys k;
  LoadKeys(ek, rounds, k);
  alignas(16) uint8_t ctr[16 * 8];
  // The key stream of the last blocks.
  __m128i b[8];
  size_t i = 0;
  for (; i < blocks;) {
    size_t n = blocks - i < 8 ? blocks - i : 8;
    for (size_t j = 0; j < n; ++j) {
      __builtin_memcpy(ctr + 16 * j, counter, 16);
      StepCounter(counter, step);
    }
    #pragma GCC unroll 8
    for (size_t j = 0; j < 8; ++j) b[j] = j < n ? Load(ctr + 16 * j) : _mm_setzero_si128();
    Encrypt8(k, rounds, b);
    for (size_t j = 0; j < n; ++j) Store(out + 16 * (i + j), _mm_xor_si128(Load(in + 16 * (i + j)), b[j]));
    i += n;
  }
  Wipe(k);
  Wipe(b);
}

TAVRIN_AES_TARGET void NiGcm(const uint8_t* ek, int rounds, const TGhashElement* powers,
                             TGhashElement& accElem, const uint8_t* in, uint8_t* out, size_t blocks,
                             uint8_t* counter, bool encrypt) {
  TRoundKeys k;
  LoadKeys(ek, rounds, k);
  TPowers h;
  LoadPowers(powers, h);
  __m128i acc = LoadElem(accElem);
  __m128i prefix = Load(counter);
  uint32_t c = __builtin_bswap32(static_cast<uint32_t>(_mm_extract_epi32(prefix, 3)));
  size_t i = 0;
  // x holds the byte-reversed ciphertext still to be hashed: on encryption
  // the previous eight output blocks, whose GHASH step runs inside the
  // rounds of the next eight; on decryption the current eight input blocks.
  __m128i x[8];
  // The key stream of the last eight blocks.
  __m128i b[8];
  bool pending = false;
  for (; i + 8 <= blocks; i += 8) {
    #pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
      b[j] = _mm_insert_epi32(prefix, static_cast<int>(__builtin_bswap32(c + 1 + j)), 3);
    c += 8;
    if (!encrypt) {
      #pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) x[j] = ByteReverse(Load(in + 16 * (i + j)));
      pending = true;
    }
    if (pending)
      acc = Encrypt8Ghash8(k, rounds, b, h, acc, x);
    else
      Encrypt8(k, rounds, b);
    #pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      __m128i o = _mm_xor_si128(Load(in + 16 * (i + j)), b[j]);
      Store(out + 16 * (i + j), o);
      if (encrypt) x[j] = ByteReverse(o);
    }
    pending = encrypt;
  }
  if (pending) acc = Ghash8(h, acc, x);
  for (; i < blocks; ++i) {
    b[0] = Encrypt1(k, rounds, _mm_insert_epi32(prefix, static_cast<int>(__builtin_bswap32(++c)), 3));
    __m128i v = Load(in + 16 * i);
    if (!encrypt) acc = Ghash1(h, acc, ByteReverse(v));
    __m128i o = _mm_xor_si128(v, b[0]);
    Store(out + 16 * i, o);
    if (encrypt) acc = Ghash1(h, acc, ByteReverse(o));
  }
  Store(counter, _mm_insert_epi32(prefix, static_cast<int>(__builtin_bswap32(c)), 3));
  StoreElem(accElem, acc);
  Wipe(k);
  Wipe(h);
  Wipe(b);
}

TAVRIN_AES_TARGET void NiGhash(const TGhashElement* powers, TGhashElement& accElem, const uint8_t* data,
                               size_t blocks) {
  TPowers h;
  LoadPowers(powers, h);
  __m128i acc = LoadElem(accElem);
  size_t i = 0;
  for (; i + 8 <= blocks; i += 8) {
    __m128i x[8];
    #pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) x[j] = ByteReverse(Load(data + 16 * (i + j)));
    acc = Ghash8(h, acc, x);
  }
  for (; i < blocks; ++i) acc = Ghash1(h, acc, ByteReverse(Load(data + 16 * i)));
  StoreElem(accElem, acc);
  Wipe(h);
}

#else  // no x86: the portable engine only

bool CpuHasAesNi() { return false; }
void NiEncryptBlocks(const uint8_t*, int, uint8_t*, size_t) {}
void NiDecryptBlocks(const uint8_t*, int, uint8_t*, size_t) {}
void NiCbcEncrypt(const uint8_t*, int, uint8_t*, size_t, uint8_t*) {}
void NiCbcDecrypt(const uint8_t*, int, uint8_t*, size_t, uint8_t*) {}
void NiCtr(const uint8_t*, int, const uint8_t*, uint8_t*, size_t, uint8_t*, TCounterStep) {}
void NiGcm(const uint8_t*, int, const TGhashElement*, TGhashElement&, const uint8_t*, uint8_t*, size_t, uint8_t*,
           bool) {}
void NiGhash(const TGhashElement*, TGhashElement&, const uint8_t*, size_t) {}
void NiTwist(const TGhashElement*, TGhashElement*, size_t) {}

#endif

}  // namespace tavrin::aes_detail
