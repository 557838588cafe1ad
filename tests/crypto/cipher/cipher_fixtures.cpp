// The test ciphers of cipher_fixtures.h.
#include "crypto/cipher/cipher_fixtures.h"

#include <cstring>

#include "base/rtl_exception.h"

namespace tavrin::testing {

namespace {

// Rotates within eight bits: the shift is done in int and the cast drops what spills over, so 0x81
// by 3 gives 0x408 | 0x04, cut to 0x0C. n must not exceed 8, because 8 - n is unsigned and would
// wrap to a huge shift.
inline uint8_t Rotl8(uint8_t x, unsigned n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}
inline uint8_t Rotr8(uint8_t x, unsigned n) {
  return static_cast<uint8_t>((x >> n) | (x << (8 - n)));
}

constexpr int kRounds = 4;

}  // namespace

// ---------------------------------------------------------------------------
// TToyCipher16 / TToyCipher8: per round, add a key byte and rotate each byte,
// then chain the bytes forward (b[i] ^= b[i-1]) and fold the last into the
// first. Each step is invertible.

int TToyCipher16::Alive = 0;

TToyCipher16::TToyCipher16(const TSymmetricAlgorithmClass& cls) : TSymmetricAlgorithm(cls) {
  ++Alive;
}
TToyCipher16::~TToyCipher16() { --Alive; }

void TToyCipher16::GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                    TKeySizes& KeySizes) {
  BlockSize = 16;
  KeyScheduleSize = 32;
  KeySizes.MinSize = 128;
  KeySizes.MaxSize = 256;
  KeySizes.StepSize = 64;
}

void TToyCipher8::GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                   TKeySizes& KeySizes) {
  // The base call fills all three outputs, so the block size has to be overridden after it; the
  // 32-byte schedule and the key sizes stay shared.
  TToyCipher16::GetAlgorithmInfo(BlockSize, KeyScheduleSize, KeySizes);
  BlockSize = 8;
}

void TToyCipher16::ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  // The key repeats to fill the schedule, and its length is mixed in so that a 16-byte key and the
  // same key written twice give different schedules. The length is also a divisor, so an empty key
  // must not get this far.
  for (size_t i = 0; i < KeySchedule.size(); ++i)
    KeySchedule[i] = static_cast<uint8_t>(Key[i % Key.size()] ^ (i * 0x9D + Key.size()));
  InitIV(IVBuffer);
}

void TToyCipher16::RawEncrypt(uint8_t* b) const {
  const size_t n = static_cast<size_t>(BlockSize);
  for (int r = 0; r < kRounds; ++r) {
    // Each round starts 8 schedule bytes further on. With 16-byte blocks neighbouring rounds
    // overlap, and round 3 wraps: i = 15 gives 39 % 32 = 7.
    for (size_t i = 0; i < n; ++i)
      b[i] = Rotl8(static_cast<uint8_t>(b[i] + KeySchedule[(r * 8 + i) % 32]), 3);
    for (size_t i = 1; i < n; ++i) b[i] ^= b[i - 1];
    b[0] ^= b[n - 1];
  }
}

void TToyCipher16::RawDecrypt(uint8_t* b) const {
  const size_t n = static_cast<size_t>(BlockSize);
  for (int r = kRounds - 1; r >= 0; --r) {
    // Undoes the fold first, since encryption did it last; b[n - 1] was not changed by the fold,
    // so the same XOR cancels it.
    b[0] ^= b[n - 1];
    // Runs downwards so that b[i - 1] still holds its chained value, the one encryption XORed into
    // b[i].
    for (size_t i = n - 1; i >= 1; --i) b[i] ^= b[i - 1];
    for (size_t i = 0; i < n; ++i)
      b[i] = static_cast<uint8_t>(Rotr8(b[i], 3) - KeySchedule[(r * 8 + i) % 32]);
  }
}

void TToyCipher16::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  (void)Count;
  // WordIndex counts 4-byte words, so 4 means byte 16. A whole block is transformed whatever Count
  // says.
  RawEncrypt(Data + 4 * static_cast<size_t>(WordIndex));
}

void TToyCipher16::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  (void)Count;
  RawDecrypt(Data + 4 * static_cast<size_t>(WordIndex));
}

// ---------------------------------------------------------------------------
// TToyStream: a linear congruential key stream seeded from the key; Count
// bytes (0 = a whole block) are XORed into the data, continuing the stream.

void TToyStream::GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                  TKeySizes& KeySizes) {
  BlockSize = 8;
  KeyScheduleSize = 8;
  KeySizes.MinSize = 40;
  KeySizes.MaxSize = 2048;
  KeySizes.StepSize = 8;
}

void TToyStream::ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  uint64_t seed = 1469598103934665603ull;
  for (uint8_t b : Key) seed = (seed ^ b) * 1099511628211ull;
  // Keeps the starting state in the schedule so that ResetFeedback can rewind the stream without
  // the key.
  std::memcpy(KeySchedule.data(), &seed, 8);
  state_ = seed;
  InitIV(IVBuffer);
}

// The state advances once per byte, so calls of 3 and 5 bytes produce the same output as one call
// of 8. Both sides must therefore consume the stream in the same order from the same start.
void TToyStream::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  size_t n = Count == 0 ? static_cast<size_t>(BlockSize) : static_cast<size_t>(Count);
  uint8_t* p = Data + 4 * static_cast<size_t>(WordIndex);
  for (size_t i = 0; i < n; ++i) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    p[i] ^= static_cast<uint8_t>(state_ >> 56);
  }
}

void TToyStream::ResetFeedback() {
  TSymmetricAlgorithm::ResetFeedback();
  std::memcpy(&state_, KeySchedule.data(), 8);
}

// ---------------------------------------------------------------------------
// TToyAead: the counter and hook order of AES-GCM with a CBC-MAC-like
// authenticator: H := E(0); StartAuth sets the pre-counter block, Tag :=
// E(IV) and absorbs the AAD; each absorbed block is acc := E(acc ^ block ^ H);
// FinishAuth absorbs the bit lengths and XORs acc into Tag.

void TToyAead::InitAuthTable() {
  // Logged before the check, so a call that throws still leaves its entry.
  Log.push_back("InitAuthTable");
  if (!Initialized) throw Exception(Format("%s is not initialized. Set Key first", ClassName()));
  std::memset(h_, 0, sizeof h_);
  RawEncrypt(h_);
}

// Takes one block of at most 16 bytes. A shorter one behaves as if padded with zeros; the length
// block added by FinishAuth tells such inputs apart.
void TToyAead::Absorb(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) acc_[i] ^= data[i];
  for (size_t i = 0; i < 16; ++i) acc_[i] ^= h_[i];
  RawEncrypt(acc_);
}

// Needs h_ from InitAuthTable as soon as there is AAD to absorb. The first 12 IV bytes are kept
// and the last four become a big-endian 1. Tag holds the encrypted IV until FinishAuth masks the
// authenticator with it. AAD of 20 bytes is absorbed as 16 and then 4.
void TToyAead::StartAuth() {
  Log.push_back("StartAuth");
  IV[12] = 0;
  IV[13] = 0;
  IV[14] = 0;
  IV[15] = 1;
  std::memcpy(Tag.data(), IV.data(), 16);
  RawEncrypt(Tag.data());
  std::memset(acc_, 0, sizeof acc_);
  for (size_t pos = 0; pos < AuthData.size(); pos += 16)
    Absorb(AuthData.data() + pos, std::min<size_t>(16, AuthData.size() - pos));
}

void TToyAead::UpdateAuth(const uint8_t* Data, int32_t Count) {
  Log.push_back("UpdateAuth " + std::to_string(Count));
  Authenticated.insert(Authenticated.end(), Data, Data + Count);
  Absorb(Data, static_cast<size_t>(Count));
}

void TToyAead::FinishAuth(int32_t DataLength) {
  Log.push_back("FinishAuth " + std::to_string(DataLength));
  uint8_t len[16] = {};
  uint64_t aadBits = 8ull * AuthData.size(), dataBits = 8ull * static_cast<uint64_t>(DataLength);
  for (int i = 0; i < 8; ++i) {
    // Both lengths are stored big-endian: 40 data bytes are 320 bits, 0x140, so len[14] is 1 and
    // len[15] is 0x40.
    len[7 - i] = static_cast<uint8_t>(aadBits >> (8 * i));
    len[15 - i] = static_cast<uint8_t>(dataBits >> (8 * i));
  }
  Absorb(len, 16);
  for (size_t i = 0; i < 16; ++i) Tag[i] ^= acc_[i];
}

void TToyAead::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  Log.push_back("EncryptBlock");
  TToyCipher16::EncryptBlock(Data, WordIndex, Count);
}

void TToyAead::IncrementCounter() {
  Log.push_back("IncrementCounter");
  TToyCipher16::IncrementCounter();
}

// ---------------------------------------------------------------------------
// TToyAeadPipelined: counter-mode runs compute every key-stream block before
// XORing any, GCM runs authenticate as a batch, CBC decryption runs from the
// last block to the first. ECB and CBC encryption stay with the base.

void TToyAeadPipelined::TransformRun(TBlockRun Run, uint8_t* Data, int32_t Blocks) {
  RunBlocks += Blocks;
  const size_t bs = static_cast<size_t>(BlockSize);
  const size_t n = bs * static_cast<size_t>(Blocks);
  // CTR uses the current counter and then steps it, leaving IV at the next unused value. GCM steps
  // first, because the starting value already went into Tag, and leaves IV at the last value used.
  auto keyStream = [&](bool incrementFirst) {
    TBytes ks(n);
    for (int32_t k = 0; k < Blocks; ++k) {
      if (incrementFirst) IncrementCounter();
      std::memcpy(ks.data() + k * bs, IV.data(), bs);
      if (!incrementFirst) IncrementCounter();
    }
    for (int32_t k = 0; k < Blocks; ++k) RawEncrypt(ks.data() + k * bs);
    return ks;
  };
  switch (Run) {
    case TBlockRun::Ctr: {
      TBytes ks = keyStream(false);
      for (size_t i = 0; i < n; ++i) Data[i] ^= ks[i];
      return;
    }
    case TBlockRun::GcmEncrypt: {
      TBytes ks = keyStream(true);
      for (size_t i = 0; i < n; ++i) Data[i] ^= ks[i];
      // Authentication covers the ciphertext, so it has to follow the XOR.
      for (int32_t k = 0; k < Blocks; ++k) UpdateAuth(Data + k * bs, BlockSize);
      return;
    }
    case TBlockRun::GcmDecrypt: {
      // The data is still ciphertext here; the XOR below overwrites it in place, so authentication
      // must come first.
      for (int32_t k = 0; k < Blocks; ++k) UpdateAuth(Data + k * bs, BlockSize);
      TBytes ks = keyStream(true);
      for (size_t i = 0; i < n; ++i) Data[i] ^= ks[i];
      return;
    }
    case TBlockRun::CbcDecrypt: {
      // Saves the last ciphertext block before it is overwritten, as the next run chains from it.
      // Blocks must be at least 1.
      TBytes last(Data + n - bs, Data + n);
      // Going backwards keeps block k - 1 as ciphertext until block k has been XORed with it; the
      // first block uses Feedback from the previous run.
      for (int32_t k = Blocks - 1; k >= 0; --k) {
        uint8_t* block = Data + k * bs;
        RawDecrypt(block);
        const uint8_t* prev = k == 0 ? Feedback.data() : block - bs;
        for (size_t i = 0; i < bs; ++i) block[i] ^= prev[i];
      }
      Feedback = last;
      return;
    }
    default:
      TToyAead::TransformRun(Run, Data, Blocks);
  }
}

}  // namespace tavrin::testing
