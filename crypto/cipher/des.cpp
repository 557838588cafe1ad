// DES and triple DES (see des.h). The round function uses eight tables that
// join each S-box with the P permutation; the initial and final permutations
// use byte-indexed tables. All tables are built once from the FIPS 46-3
// tables on first use.
#include "crypto/cipher/des.h"

#include <cstring>

#include "crypto/kq_utils.h"

namespace tavrin {

namespace {

// FIPS 46-3 tables, bit numbers from 1 (the most significant bit).
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Entry i names the input bit that lands in output bit i + 1, so input bit 16 becomes output bit
// 1.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The first 28 entries fill half c and the last 28 half d. Bits 8, 16, ... 64 of the key never
// appear, so the low bit of each key byte has no effect.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries are at most 28 and draw on c; the rest draw on d.
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so both halves are back at their starting position after round 16.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of 16 laid end to end, indexed as row * 16 + column.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1, 2,  8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1, 7,  10, 11, 6,  8,  5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0, 15, 10, 3,  9,  8,  6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9, 7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1, 4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Lookup tables that are only read once the constructor has run. Permuting bits distributes over
// OR, so a whole word's result is the OR of the results for its separate pieces.
struct TDesTables {
  uint32_t SP[8][64];
  uint64_t IP[8][256];  // byte position, byte value -> permuted bits
  uint64_t FP[8][256];

  TDesTables() {
    for (int j = 0; j < 8; ++j)
      for (int x = 0; x < 64; ++x) {
        // The outer two of the six bits choose the row, the middle four the column. For x = 27
        // (011011) in the first box, row 1 and column 13 give entry 29, which is 5.
        int row = ((x >> 4) & 2) | (x & 1);
        int col = (x >> 1) & 15;
        // Box j owns the nibble at bit 28 - 4 * j, so the outputs of the eight boxes never overlap
        // and Rounds can OR them together.
        uint32_t s = uint32_t(kS[j][row * 16 + col]) << (28 - 4 * j);
        uint32_t p = 0;
        for (int i = 0; i < 32; ++i)
          if (s & (0x80000000u >> (kP[i] - 1))) p |= 0x80000000u >> i;
        SP[j][x] = p;
      }
    uint8_t inv[64];
    // Inverts kIP: kIP[0] is 58, so inv[57] becomes 1, and the final permutation sends bit 1 back
    // to bit 58.
    for (int i = 0; i < 64; ++i) inv[kIP[i] - 1] = uint8_t(i + 1);
    for (int pos = 0; pos < 8; ++pos)
      for (int v = 0; v < 256; ++v) {
        // Places v where byte pos sits in a big-endian block, with position 0 at the top; Permute
        // must count positions the same way.
        uint64_t in = uint64_t(v) << (56 - 8 * pos);
        uint64_t ip = 0, fp = 0;
        for (int i = 0; i < 64; ++i) {
          if (in & (uint64_t(1) << (64 - kIP[i]))) ip |= uint64_t(1) << (63 - i);
          if (in & (uint64_t(1) << (64 - inv[i]))) fp |= uint64_t(1) << (63 - i);
        }
        IP[pos][v] = ip;
        FP[pos][v] = fp;
      }
  }
};

// Initialization of a function-local static is thread-safe, so concurrent first callers wait for
// one complete set of tables.
const TDesTables& Tables() {
  static const TDesTables t;
  return t;
}

inline uint64_t Permute(const uint64_t (&T)[8][256], uint64_t x) {
  uint64_t r = 0;
  for (int pos = 0; pos < 8; ++pos) r |= T[pos][(x >> (56 - 8 * pos)) & 0xff];
  return r;
}

// The test for zero matters because shifting a 32-bit value by 32 is undefined, and Rounds passes
// n = 0 for its first box.
inline uint32_t Rotl(uint32_t x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }

}  // namespace

void TCipher_1DES::GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                    TKeySizes& KeySizes) {
  // The block and schedule sizes are in bytes, the key sizes in bits. The 256 bytes hold 16
  // subkeys of 8 bytes, once for each direction.
  BlockSize = 8;
  KeyScheduleSize = 256;
  KeySizes.MinSize = 64;
  KeySizes.MaxSize = 64;
  KeySizes.StepSize = 0;
}

// Reads exactly 8 bytes of Key and writes 256 to Dest: the encryption subkeys in bytes 0-127, the
// decryption subkeys in bytes 128-255. A subkey is eight bytes of six bits each, one per S-box.
void TCipher_1DES::BuildSchedule(const uint8_t* Key, uint8_t* Dest) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | Key[i];
  uint32_t c = 0, d = 0;  // 28-bit halves
  for (int i = 0; i < 28; ++i) {
    c = (c << 1) | uint32_t((k >> (64 - kPC1[i])) & 1);
    d = (d << 1) | uint32_t((k >> (64 - kPC1[28 + i])) & 1);
  }
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      // Rotates within 28 bits; the mask drops the bit that the left shift pushes into position
      // 28, which c >> 27 has already brought round to the bottom.
      c = ((c << 1) | (c >> 27)) & 0x0fffffff;
      d = ((d << 1) | (d >> 27)) & 0x0fffffff;
    }
    uint64_t cd = (uint64_t(c) << 28) | d;  // bits 1..56 from the top of 56
    uint8_t* sub = Dest + 8 * round;
    std::memset(sub, 0, 8);
    // Bit i goes to byte i / 6, counted from 0x20 downwards. For i = 7, kPC2 gives 28, the lowest
    // bit of c, which is stored as 0x10 in sub[1].
    for (int i = 0; i < 48; ++i)
      if ((cd >> (56 - kPC2[i])) & 1) sub[i / 6] |= uint8_t(0x20 >> (i % 6));
  }
  // Decryption runs the same rounds with the subkeys in reverse order, so the second half is a
  // reversed copy.
  uint8_t* dec = Dest + 128;
  for (int round = 0; round < 16; ++round) std::memcpy(dec + 8 * round, Dest + 8 * (15 - round), 8);
}

// Sixteen Feistel rounds on halves that have already been through the initial permutation. With
// the final swap, running the same code on reversed subkeys undoes it.
void TCipher_1DES::Rounds(const uint8_t* Subkeys, uint32_t& L, uint32_t& R) {
  const TDesTables& t = Tables();
  uint32_t l = L, r = R;
  for (int round = 0; round < 16; ++round) {
    const uint8_t* k = Subkeys + 8 * round;
    uint32_t x = Rotl(r, 31);  // bit 32 first, then bits 1..31
    uint32_t f = 0;
    // The expansion to 48 bits needs no table: each box takes the top six bits after a further
    // rotation by 4, so neighbouring windows share two bits. Box 0 sees bits 32, 1-5 and box 1
    // bits 4-9. Window and subkey byte are both below 64, which keeps the index in range.
    for (int j = 0; j < 8; ++j) f |= t.SP[j][((Rotl(x, 4 * j) >> 26) & 0x3f) ^ k[j]];
    uint32_t nl = r;
    r = l ^ f;
    l = nl;
  }
  L = r;  // the halves are swapped after the last round
  R = l;
}

// Transforms one 8-byte block in place; the direction depends only on which 128 bytes of subkeys
// are passed.
void TCipher_1DES::Crypt(const uint8_t* Subkeys, uint8_t* Block) {
  const TDesTables& t = Tables();
  uint64_t x = 0;
  // The block is read as a big-endian number, so bit 1 of the tables is the top bit of Block[0].
  // The loop at the end stores it in the same order.
  for (int i = 0; i < 8; ++i) x = (x << 8) | Block[i];
  x = Permute(t.IP, x);
  uint32_t L = uint32_t(x >> 32), R = uint32_t(x);
  Rounds(Subkeys, L, R);
  x = Permute(t.FP, (uint64_t(L) << 32) | R);
  for (int i = 7; i >= 0; --i) {
    Block[i] = uint8_t(x);
    x >>= 8;
  }
}

void TCipher_1DES::ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) {
  // The size is checked first because BuildSchedule reads eight bytes without knowing the length
  // of the array.
  CheckKeySize(static_cast<int32_t>(Key.size()));
  BuildSchedule(Key.data(), KeySchedule.data());
  InitIV(IVBuffer);
}

// WordIndex counts 32-bit words, so index 2 addresses the second block. The last argument is
// ignored: one call handles one block.
void TCipher_1DES::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  Crypt(KeySchedule.data(), Data + 4 * WordIndex);
}

void TCipher_1DES::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  Crypt(KeySchedule.data() + 128, Data + 4 * WordIndex);
}

// ---------------------------------------------------------------------------
// Triple DES.

void TCipher_3DES::GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                    TKeySizes& KeySizes) {
  // The 768 bytes are six runs of 128, three for each direction. Keys are 16 or 24 bytes.
  BlockSize = 8;
  KeyScheduleSize = 768;
  KeySizes.MinSize = 128;
  KeySizes.MaxSize = 192;
  KeySizes.StepSize = 64;
}

void TCipher_3DES::ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  const uint8_t* k1 = Key.data();
  const uint8_t* k2 = Key.data() + 8;
  // A 16-byte key uses its first part again for the third pass.
  const uint8_t* k3 = Key.size() == 24 ? Key.data() + 16 : k1;
  uint8_t* s = KeySchedule.data();
  uint8_t tmp[256];
  // Each 256-byte schedule is encrypt then decrypt subkeys; pick the half.
  auto put = [&](int slot, const uint8_t* key, bool decrypt) {
    BuildSchedule(key, tmp);
    std::memcpy(s + 128 * slot, tmp + (decrypt ? 128 : 0), 128);
  };
  // Slots 0-2 encrypt with k1, decrypt with k2 and encrypt with k3; slots 3-5 undo those passes in
  // reverse order. If all three parts are equal, two passes cancel and the result is single DES.
  put(0, k1, false);
  put(1, k2, true);
  put(2, k3, false);
  put(3, k3, true);
  put(4, k2, false);
  put(5, k1, true);
  // The scratch buffer still holds the subkeys of k1 here, so it is wiped before the stack space
  // is reused.
  SecureZero(tmp, sizeof(tmp));
  InitIV(IVBuffer);
}

void TCipher_3DES::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  const uint8_t* s = KeySchedule.data();
  uint8_t* b = Data + 4 * WordIndex;
  // Each pass applies its own initial and final permutations; between passes these cancel, so
  // chaining whole single-DES calls gives the standard result.
  Crypt(s, b);
  Crypt(s + 128, b);
  Crypt(s + 256, b);
}

void TCipher_3DES::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  const uint8_t* s = KeySchedule.data();
  uint8_t* b = Data + 4 * WordIndex;
  // Offset 384 is slot 3, the start of the decryption runs.
  Crypt(s + 384, b);
  Crypt(s + 512, b);
  Crypt(s + 640, b);
}

}  // namespace tavrin
