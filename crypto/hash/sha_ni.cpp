// SHA-1 and SHA-256 kernels on the x86 SHA extensions. Only these functions
// are compiled for the extensions (target attribute), so the rest of the
// library stays baseline x86-64; callers check CPUID first (hash_cpu.cpp).
#include <immintrin.h>

#include "crypto/hash/hash_kernels.h"

namespace tavrin::hash_internal {

// Runs SHA-256 and SHA-1 compression over whole 64-byte blocks, four rounds per loop step, with
// the state kept in vector registers. Each kernel first rearranges the state into the lane order
// the instructions expect and restores it once, after the last block. The schedule lives in a ring
// of four registers, m, where finished words replace those sixteen places older. A count of zero
// leaves the state unchanged.
#define TAVRIN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

TAVRIN_SHA_TARGET void Sha256ShaNi(uint32_t state[8], const uint8_t* blocks, size_t count) {
  // Reverses the bytes inside each 32-bit word: message bytes 61 62 63 80 load as 0x61626380.
  const __m128i kMask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));   // DCBA
  __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));   // HGFE
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                           // CDAB
  st1 = _mm_shuffle_epi32(st1, 0x1B);                                           // EFGH
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);                                   // ABEF
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);                                        // CDGH

  for (; count > 0; --count, blocks += 64) {
    const __m128i save0 = st0;
    const __m128i save1 = st1;
    __m128i m[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), kMask);
      }
      __m128i msg = _mm_add_epi32(m[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * i])));
      // Two rounds turn the old ABEF into the new CDGH, so only st1 is written and the registers
      // swap roles; the second call swaps them back.
      st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
      // Finishes the next four words: step 3 makes words 16 to 19, step 14 makes 60 to 63. t holds
      // the words seven back (9 to 12 in step 3), so it must be taken before the msg1 line below
      // overwrites m[(i - 1) & 3].
      if (i >= 3 && i <= 14) {
        __m128i t = _mm_alignr_epi8(m[i & 3], m[(i - 1) & 3], 4);
        m[(i + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(i + 1) & 3], t), m[i & 3]);
      }
      // The instruction reads only the two low words of msg, so the upper pair moves down for
      // rounds three and four.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
      if (i >= 1 && i <= 12) m[(i - 1) & 3] = _mm_sha256msg1_epu32(m[(i - 1) & 3], m[i & 3]);
    }
    st0 = _mm_add_epi32(st0, save0);
    st1 = _mm_add_epi32(st1, save1);
  }

  tmp = _mm_shuffle_epi32(st0, 0x1B);         // FEBA
  st1 = _mm_shuffle_epi32(st1, 0xB1);         // DCHG
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);      // DCBA
  st1 = _mm_alignr_epi8(st1, tmp, 8);         // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), st1);
}

// sha1rnds4 needs its function selector as an immediate.
#define TAVRIN_SHA1_RNDS4(abcd, e, i)                              \
  do {                                                             \
    switch ((i) / 5) {                                             \
      case 0: abcd = _mm_sha1rnds4_epu32(abcd, e, 0); break;       \
      case 1: abcd = _mm_sha1rnds4_epu32(abcd, e, 1); break;       \
      case 2: abcd = _mm_sha1rnds4_epu32(abcd, e, 2); break;       \
      default: abcd = _mm_sha1rnds4_epu32(abcd, e, 3); break;      \
    }                                                              \
  } while (0)

TAVRIN_SHA_TARGET void Sha1ShaNi(uint32_t state[5], const uint8_t* blocks, size_t count) {
  // Reverses all sixteen bytes, which fixes the byte order and also puts the first word in the top
  // lane, as the SHA-1 instructions expect.
  const __m128i kMask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;

  for (; count > 0; --count, blocks += 64) {
    const __m128i abcdSave = abcd;
    const __m128i eSave = e0;
    __m128i m[4];
#pragma GCC unroll 20
    for (int i = 0; i < 20; ++i) {
      if (i < 4) {
        m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), kMask);
      }
      // E alternates between the two registers: even steps use e0.
      __m128i& ecur = (i & 1) ? e1 : e0;
      __m128i& enext = (i & 1) ? e0 : e1;
      // At step 0 the register holds E itself. Later it holds an earlier ABCD, from whose A
      // sha1nexte derives E by a rotation of 30.
      if (i == 0) ecur = _mm_add_epi32(ecur, m[0]);
      else ecur = _mm_sha1nexte_epu32(ecur, m[i & 3]);
      // Must precede the rounds, which overwrite abcd.
      enext = abcd;
      // An entry is renewed over three steps: m[0] gets msg1 in step 1, the xor in step 2 and msg2
      // in step 3, becoming words 16 to 19.
      if (i >= 3 && i <= 18) m[(i + 1) & 3] = _mm_sha1msg2_epu32(m[(i + 1) & 3], m[i & 3]);
      TAVRIN_SHA1_RNDS4(abcd, ecur, i);
      if (i >= 1 && i <= 16) m[(i - 1) & 3] = _mm_sha1msg1_epu32(m[(i - 1) & 3], m[i & 3]);
      if (i >= 2 && i <= 17) m[(i - 2) & 3] = _mm_xor_si128(m[(i - 2) & 3], m[i & 3]);
    }
    // Step 19 left the ABCD from before the last four rounds in e0; this derives the final E and
    // adds the saved one.
    e0 = _mm_sha1nexte_epu32(e0, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }

  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace tavrin::hash_internal
