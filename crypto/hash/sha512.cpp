// SHA-384 and SHA-512 (FIPS 180-4): 128-byte blocks, 64-bit words, a 64-bit
// byte counter and a 128-bit big-endian bit length at finalisation.
//
// Three compression kernels, chosen by CPUID at run time: the portable one,
// the same built for Haswell and later (BMI2 rotations, ANDN), and one that
// expands the message schedules of two blocks at once in AVX2 registers so
// that the integer units only run the rounds. Every kernel wipes its
// schedule copies before returning. Tests can pin any kernel the CPU runs.
#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "crypto/hash/hash_kernels.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace {

alignas(32) constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

inline uint64_t Ror(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

THash_SHA2_512::THash_SHA2_512() { THash_SHA2_512::Initialize(); }

THash_SHA2_512::~THash_SHA2_512() {
  SecureZero(buffer_, sizeof buffer_);
  SecureZero(state_, sizeof state_);
}

void THash_SHA2_512::Initialize() {
  static constexpr uint64_t kIv[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                                      0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                                      0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
  count_ = 0;
  SecureZero(buffer_, sizeof buffer_);
  for (int i = 0; i < 8; ++i) state_[i] = kIv[i];
}

void THash_SHA2_384::Initialize() {
  THash_SHA2_512::Initialize();
  static constexpr uint64_t kIv[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
                                      0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
                                      0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
  for (int i = 0; i < 8; ++i) state_[i] = kIv[i];
}

void THash_SHA2_512_256::Initialize() {
  THash_SHA2_512::Initialize();
  static constexpr uint64_t kIv[8] = {0x22312194fc2bf72cull, 0x9f555fa3c84c64c2ull, 0x2393b86b6f53b151ull,
                                      0x963877195940eabdull, 0x96283ee2a88effe3ull, 0xbe5e1e2553863992ull,
                                      0x2b0199fc2c85b8aaull, 0x0eb72ddc81c52ca2ull};
  for (int i = 0; i < 8; ++i) state_[i] = kIv[i];
}

namespace {

// The round, with the working variables renamed from round to round instead
// of moved; kw is K[i] + W[i]. Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), where
// b ^ c is the previous round's a ^ b: ab and bc trade places each round.
#define TAVRIN_SHA512_ROUND(a, b, c, d, e, f, g, h, kw, ab, bc)            \
  do {                                                                   \
    const uint64_t s1 = Ror(e, 14) ^ Ror(e, 18) ^ Ror(e, 41);            \
    const uint64_t t1 = (h + (kw) + ((e & f) + (~e & g))) + s1;          \
    d += t1;                                                             \
    ab = a ^ b;                                                          \
    h = t1 + (b ^ (ab & bc)) + (Ror(a, 28) ^ Ror(a, 34) ^ Ror(a, 39));   \
  } while (0)

// The 80 rounds of one block over state, KW(i) giving K[i] + W[i]; HOOK(j)
// runs after rounds 4j..4j+3 (independent work for the idle units, spread
// thinly: in bursts after every eight rounds it cost a tenth more time).
#define TAVRIN_SHA512_ROUNDS(state, KW, HOOK)                             \
  do {                                                                    \
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];      \
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];      \
    uint64_t x = 0, y = b ^ c;                                            \
    for (int i = 0; i < 80; i += 8) {                                     \
      TAVRIN_SHA512_ROUND(a, b, c, d, e, f, g, h, KW(i + 0), x, y);       \
      TAVRIN_SHA512_ROUND(h, a, b, c, d, e, f, g, KW(i + 1), y, x);       \
      TAVRIN_SHA512_ROUND(g, h, a, b, c, d, e, f, KW(i + 2), x, y);       \
      TAVRIN_SHA512_ROUND(f, g, h, a, b, c, d, e, KW(i + 3), y, x);       \
      HOOK(i / 4);                                                        \
      TAVRIN_SHA512_ROUND(e, f, g, h, a, b, c, d, KW(i + 4), x, y);       \
      TAVRIN_SHA512_ROUND(d, e, f, g, h, a, b, c, KW(i + 5), y, x);       \
      TAVRIN_SHA512_ROUND(c, d, e, f, g, h, a, b, KW(i + 6), x, y);       \
      TAVRIN_SHA512_ROUND(b, c, d, e, f, g, h, a, KW(i + 7), y, x);       \
      HOOK(i / 4 + 1);                                                    \
    }                                                                     \
    state[0] += a;                                                        \
    state[1] += b;                                                        \
    state[2] += c;                                                        \
    state[3] += d;                                                        \
    state[4] += e;                                                        \
    state[5] += f;                                                        \
    state[6] += g;                                                        \
    state[7] += h;                                                        \
  } while (0)

// The scalar kernel body, compiled into two entries below: baseline x86-64
// and Haswell and later. (No ifunc/target_clones: resolvers run before the
// sanitizer runtimes start.)
__attribute__((always_inline)) inline void Sha512Kernel(uint64_t state_[8], const uint8_t* blocks,
                                                        size_t count) {
  uint64_t w[80];
  for (; count > 0; --count, blocks += 128) {
    for (int i = 0; i < 16; ++i) w[i] = GetUInt64BE(blocks, 8 * i);
    for (int i = 16; i < 80; ++i) {
      uint64_t s0 = Ror(w[i - 15], 1) ^ Ror(w[i - 15], 8) ^ (w[i - 15] >> 7);
      uint64_t s1 = Ror(w[i - 2], 19) ^ Ror(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
#define TAVRIN_KW(i) (kK[i] + w[i])
#define TAVRIN_NO_HOOK(j)
    TAVRIN_SHA512_ROUNDS(state_, TAVRIN_KW, TAVRIN_NO_HOOK);
#undef TAVRIN_NO_HOOK
#undef TAVRIN_KW
  }
  SecureZero(w, sizeof w);
}

void Sha512Baseline(uint64_t state[8], const uint8_t* blocks, size_t count) {
  Sha512Kernel(state, blocks, count);
}

__attribute__((target("bmi,bmi2,avx2"))) void Sha512Haswell(uint64_t state[8], const uint8_t* blocks,
                                                          size_t count) {
  Sha512Kernel(state, blocks, count);
}

#define TAVRIN_SHA512_AVX2 __attribute__((target("bmi,bmi2,avx2")))

template <int N>
TAVRIN_SHA512_AVX2 inline __m256i Ror64(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}

// Schedule pairs: entry k holds words 2k and 2k+1 of the first block in the
// low lane and of the second block in the high lane. Entry k for k >= 8 from
// the eight before it (sigma1 of words 2k-2 and 2k-1, words 2k-7..2k-6 and
// 2k-15..2k-14 straddle two entries each).
TAVRIN_SHA512_AVX2 inline __m256i NextPair(const __m256i* w, int k) {
  const __m256i x2 = w[k - 1];
  const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(Ror64<19>(x2), Ror64<61>(x2)), _mm256_srli_epi64(x2, 6));
  const __m256i x15 = _mm256_alignr_epi8(w[k - 7], w[k - 8], 8);
  // A rotation by 8 moves whole bytes: one shuffle.
  const __m256i ror8 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6, 7,
                                        0, 9, 10, 11, 12, 13, 14, 15, 8);
  const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(Ror64<1>(x15), _mm256_shuffle_epi8(x15, ror8)),
                                      _mm256_srli_epi64(x15, 7));
  const __m256i x7 = _mm256_alignr_epi8(w[k - 3], w[k - 4], 8);
  return _mm256_add_epi64(_mm256_add_epi64(w[k - 8], s0), _mm256_add_epi64(x7, s1));
}

// Entry k of the pair of blocks at first and second into w, and its K + W
// into kw (kw[80 j + i] = K[i] + W[i] of block j).
TAVRIN_SHA512_AVX2 inline void ExpandEntry(__m256i* w, uint64_t* kw, int k, const uint8_t* first,
                                           const uint8_t* second) {
  if (k < 8) {
    const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4,
                                           3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16 * k));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * k));
    w[k] = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), bswap);
  } else {
    w[k] = NextPair(w, k);
  }
  const __m256i kk = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kK + 2 * k)));
  const __m256i sum = _mm256_add_epi64(w[k], kk);
  _mm_store_si128(reinterpret_cast<__m128i*>(kw + 2 * k), _mm256_castsi256_si128(sum));
  _mm_store_si128(reinterpret_cast<__m128i*>(kw + 80 + 2 * k), _mm256_extracti128_si256(sum, 1));
}

// One block: the same entries (both lanes hold the block); the two entries
// that rounds 4j+16..4j+19 need are expanded after rounds 4j..4j+3.
TAVRIN_SHA512_AVX2 void Sha512Avx2One(uint64_t state[8], const uint8_t* block) {
  __m256i w[40];
  alignas(32) uint64_t kw[160];
  for (int k = 0; k < 8; ++k) ExpandEntry(w, kw, k, block, block);
#define TAVRIN_HOOK(j)                                   \
  if (2 * (j) + 8 < 40) {                                \
    ExpandEntry(w, kw, 2 * (j) + 8, block, block);       \
    ExpandEntry(w, kw, 2 * (j) + 9, block, block);       \
  }
#define TAVRIN_KW(i) kw[i]
  TAVRIN_SHA512_ROUNDS(state, TAVRIN_KW, TAVRIN_HOOK);
#undef TAVRIN_KW
#undef TAVRIN_HOOK
  SecureZero(w, sizeof w);
  SecureZero(kw, sizeof kw);
}

// Two blocks per pass (an odd last block is expanded twice and compressed
// once). The schedule of the next pair is expanded between the rounds of the
// current one, one entry per four rounds, into the other kw buffer. The first
// pair has no pass before it: its first block's rounds expand the rest of its
// own schedule (as Sha512Avx2One does) and its second block's rounds the whole
// next one, two entries per four rounds.
TAVRIN_SHA512_AVX2 void Sha512Avx2(uint64_t state[8], const uint8_t* blocks, size_t count) {
  if (count < 2) {
    if (count == 1) Sha512Avx2One(state, blocks);
    return;
  }
  __m256i w[40];
  alignas(32) uint64_t kw[2][160];
  for (int k = 0; k < 8; ++k) ExpandEntry(w, kw[0], k, blocks, blocks + 128);
  size_t rest = count - 2;
  const uint8_t* next = blocks + 256;
  const uint8_t* nextSecond = rest >= 2 ? next + 128 : next;
#define TAVRIN_HOOK_OWN(j)                                     \
  if (2 * (j) + 8 < 40) {                                      \
    ExpandEntry(w, kw[0], 2 * (j) + 8, blocks, blocks + 128);  \
    ExpandEntry(w, kw[0], 2 * (j) + 9, blocks, blocks + 128);  \
  }
#define TAVRIN_HOOK_NEXT(j)                                    \
  if (rest > 0) {                                              \
    ExpandEntry(w, kw[1], 2 * (j), next, nextSecond);          \
    ExpandEntry(w, kw[1], 2 * (j) + 1, next, nextSecond);      \
  }
#define TAVRIN_KW_FIRST(i) kw[0][i]
#define TAVRIN_KW_SECOND(i) kw[0][80 + (i)]
  TAVRIN_SHA512_ROUNDS(state, TAVRIN_KW_FIRST, TAVRIN_HOOK_OWN);
  TAVRIN_SHA512_ROUNDS(state, TAVRIN_KW_SECOND, TAVRIN_HOOK_NEXT);
#undef TAVRIN_KW_SECOND
#undef TAVRIN_KW_FIRST
#undef TAVRIN_HOOK_NEXT
#undef TAVRIN_HOOK_OWN
  blocks = next;
  count = rest;
  int cur = 1;
  while (count > 0) {
    rest = count >= 2 ? count - 2 : 0;
    next = blocks + 256;
    nextSecond = rest >= 2 ? next + 128 : next;
    uint64_t* kwNext = kw[cur ^ 1];
    const uint64_t* kwNow = kw[cur];
#define TAVRIN_HOOK(j, base)                                          \
  if (rest > 0) {                                                     \
    ExpandEntry(w, kwNext, (base) + (j), next, nextSecond);           \
  }
#define TAVRIN_HOOK_FIRST(j) TAVRIN_HOOK(j, 0)
#define TAVRIN_HOOK_SECOND(j) TAVRIN_HOOK(j, 20)
#define TAVRIN_KW_FIRST(i) kwNow[i]
#define TAVRIN_KW_SECOND(i) kwNow[80 + (i)]
    TAVRIN_SHA512_ROUNDS(state, TAVRIN_KW_FIRST, TAVRIN_HOOK_FIRST);
    if (count < 2) break;
    TAVRIN_SHA512_ROUNDS(state, TAVRIN_KW_SECOND, TAVRIN_HOOK_SECOND);
#undef TAVRIN_KW_SECOND
#undef TAVRIN_KW_FIRST
#undef TAVRIN_HOOK_SECOND
#undef TAVRIN_HOOK_FIRST
#undef TAVRIN_HOOK
    blocks = next;
    count = rest;
    cur ^= 1;
  }
  SecureZero(w, sizeof w);
  SecureZero(kw, sizeof kw);
}

#undef TAVRIN_SHA512_ROUNDS
#undef TAVRIN_SHA512_ROUND

const bool g_has_avx2 = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx2");
std::atomic<hash_testing::TSha512Kernel> g_forced_kernel{hash_testing::TSha512Kernel::ByCpu};

}  // namespace

void THash_SHA2_512::TransformBlocks(const uint8_t* blocks, size_t count) {
  using hash_testing::TSha512Kernel;
  const TSha512Kernel forced = g_forced_kernel.load(std::memory_order_relaxed);
  if (!g_has_avx2 || forced == TSha512Kernel::Portable) Sha512Baseline(state_, blocks, count);
  else if (forced == TSha512Kernel::ScalarBmi2 || hash_internal::PortableShaForced())
    Sha512Haswell(state_, blocks, count);
  else Sha512Avx2(state_, blocks, count);
}

namespace hash_testing {
bool Sha512VectorCodeAvailable() { return g_has_avx2; }
bool ForceSha512Kernel(TSha512Kernel kernel) {
  if (kernel != TSha512Kernel::ByCpu && kernel != TSha512Kernel::Portable && !g_has_avx2) return false;
  g_forced_kernel.store(kernel);
  return true;
}
}  // namespace hash_testing

void THash_SHA2_512::CopyStateFrom(const THash_SHA2_512& other) {
  count_ = other.count_;
  std::memcpy(state_, other.state_, sizeof state_);
  std::memcpy(buffer_, other.buffer_, static_cast<size_t>(count_ % 128));
}

void THash_SHA2_512::HashCore(const uint8_t* buffer, size_t offset, int64_t count) {
  if (buffer == nullptr || count <= 0) return;
  const uint8_t* p = buffer + offset;
  size_t n = static_cast<size_t>(count);
  size_t used = static_cast<size_t>(count_ % 128);
  count_ += n;
  if (used != 0) {
    size_t take = n < 128 - used ? n : 128 - used;
    std::memcpy(buffer_ + used, p, take);
    p += take;
    n -= take;
    if (used + take < 128) return;
    TransformBlocks(buffer_, 1);
  }
  if (n >= 128) {
    TransformBlocks(p, n / 128);
    p += n / 128 * 128;
    n %= 128;
  }
  if (n != 0) std::memcpy(buffer_, p, n);
}

TBytes THash_SHA2_512::HashFinal() {
  size_t used = static_cast<size_t>(count_ % 128);
  buffer_[used++] = 0x80;
  if (used > 112) {
    std::memset(buffer_ + used, 0, 128 - used);
    TransformBlocks(buffer_, 1);
    used = 0;
  }
  std::memset(buffer_ + used, 0, 112 - used);
  PutUInt64BE(count_ >> 61, buffer_, 112);  // high half of the 128-bit bit length
  PutUInt64BE(count_ << 3, buffer_, 120);
  TransformBlocks(buffer_, 1);
  TBytes out(static_cast<size_t>(HashSize()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(state_[i / 8] >> (56 - 8 * (i % 8)));
  return out;
}

}  // namespace tavrin
