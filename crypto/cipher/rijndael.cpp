// TCipher_Rijndael (see rijndael.h): key schedule, block operations, the
// pipelined runs of whole blocks and the AES-GCM hooks, dispatching to the
// AES-NI or the portable constant-time engine chosen when the key is set.
#include "crypto/cipher/rijndael.h"

#include <atomic>
#include <cstring>

#include "base/rtl_exception.h"
#include "crypto/cipher/cipher_texts.h"
#include "crypto/kq_utils.h"

namespace tavrin {

using namespace aes_detail;

namespace {

std::atomic<bool> g_force_portable{false};

bool CpuAesNi() {
  // The CPU is probed on the first call and the answer is kept; initialisation of a local static
  // is thread-safe.
  static const bool present = CpuHasAesNi();
  return present;
}

}  // namespace

namespace aes_testing {
bool AesNiAvailable() { return CpuAesNi(); }
void ForcePortableAes(bool force) { g_force_portable.store(force); }
}  // namespace aes_testing

void TCipher_Rijndael::GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                        TKeySizes& KeySizes) {
  BlockSize = 16;
  // Two sets of 240 bytes: the longest key, 256 bits, has 14 rounds and so needs 15 round keys of
  // 16 bytes.
  KeyScheduleSize = 480;
  KeySizes.MinSize = 128;
  KeySizes.MaxSize = 256;
  KeySizes.StepSize = 64;
}

TCipher_Rijndael::~TCipher_Rijndael() { WipeOwnSecrets(); }

void TCipher_Rijndael::WipeOwnSecrets() noexcept {
  // Clears what the base's ClearState does not know about. The two heap objects may not exist yet,
  // hence the null checks, and they stay allocated for the next key. Dropping auth_ready_ forces
  // the hash table to be rebuilt before its next use.
  SecureZero(AuthTable.data(), sizeof(AuthTable));
  if (AuthAccumulator) SecureZero(AuthAccumulator.get(), sizeof(TGhashElement));
  if (sliced_) SecureZero(sliced_.get(), sizeof(TBitslicedKeys));
  SecureZero(j0_, sizeof j0_);
  derived_j0_ = false;
  auth_ready_ = false;
}

void TCipher_Rijndael::ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) {
  // Runs before the size check, which may throw, so that a refused key leaves neither the old hash
  // key nor the old bitsliced keys behind.
  WipeOwnSecrets();
  CheckKeySize(static_cast<int32_t>(Key.size()));
  Rounds = ExpandKey(Key.data(), static_cast<int>(Key.size()), KeySchedule.data(),
                     KeySchedule.data() + 240);
  // The engine is fixed here for the life of this key. It and the bitsliced keys must be ready
  // before InitIV, which may already encrypt a block: for a null IVBuffer, or to build the hash
  // table in cmGCM.
  use_ni_ = CpuAesNi() && !g_force_portable.load();
  if (!use_ni_) {
    if (!sliced_) sliced_ = std::make_unique<TBitslicedKeys>();
    BitsliceKeys(EncKeys(), DecKeys(), Rounds, *sliced_);
  }
  InitIV(IVBuffer);
}

void TCipher_Rijndael::EncryptBlocksRaw(uint8_t* Data, size_t Blocks) {
  if (use_ni_) {
    NiEncryptBlocks(EncKeys(), Rounds, Data, Blocks);
    return;
  }
  // The portable engine takes up to four blocks per call: six blocks go as four and then two.
  for (size_t i = 0; i < Blocks; i += 4)
    CtEncrypt(*sliced_, Rounds, Data + 16 * i, Data + 16 * i, Blocks - i < 4 ? Blocks - i : 4);
}

void TCipher_Rijndael::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  (void)Count;
  EncryptBlocksRaw(Data + 4 * static_cast<size_t>(WordIndex), 1);
}

void TCipher_Rijndael::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  (void)Count;
  uint8_t* p = Data + 4 * static_cast<size_t>(WordIndex);
  if (use_ni_)
    NiDecryptBlocks(DecKeys(), Rounds, p, 1);
  else
    CtDecrypt(*sliced_, Rounds, p, p, 1);
}

// ---------------------------------------------------------------------------
// Runs of whole blocks.

void TCipher_Rijndael::TransformRun(TBlockRun Run, uint8_t* Data, int32_t Blocks) {
  if (Blocks <= 0) return;
  const size_t n = static_cast<size_t>(Blocks);
  // Both steps must match IncrementCounter, since a tail after this run continues from the counter
  // the run leaves in IV.
  const TCounterStep step = Mode == cmGCM ? TCounterStep::Inc32 : TCounterStep::Block;
  if (use_ni_) {
    switch (Run) {
      case TBlockRun::EcbEncrypt:
        NiEncryptBlocks(EncKeys(), Rounds, Data, n);
        return;
      case TBlockRun::EcbDecrypt:
        NiDecryptBlocks(DecKeys(), Rounds, Data, n);
        return;
      case TBlockRun::CbcEncrypt:
        NiCbcEncrypt(EncKeys(), Rounds, Data, n, Feedback.data());
        return;
      case TBlockRun::CbcDecrypt:
        NiCbcDecrypt(DecKeys(), Rounds, Data, n, Feedback.data());
        return;
      case TBlockRun::Ctr:
      case TBlockRun::GcmEncrypt:
      case TBlockRun::GcmDecrypt:
        // This does not loop back: with use_ni_ set, TransformRunFrom handles these three kinds
        // itself and sends just the others to the base.
        TransformRunFrom(Run, Data, Data, Blocks);
        return;
    }
    return;
  }
  // Portable: four blocks per bitsliced pass.
  uint8_t ks[64];
  switch (Run) {
    case TBlockRun::EcbEncrypt:
      EncryptBlocksRaw(Data, n);
      break;
    case TBlockRun::EcbDecrypt:
      for (size_t i = 0; i < n; i += 4)
        CtDecrypt(*sliced_, Rounds, Data + 16 * i, Data + 16 * i, n - i < 4 ? n - i : 4);
      break;
    case TBlockRun::CbcEncrypt:
      // Each CBC block needs the ciphertext of the one before it, so encryption cannot fill a
      // four-block pass and uses the base's serial loop.
      TSymmetricAlgorithm::TransformRun(Run, Data, Blocks);
      break;
    case TBlockRun::CbcDecrypt:
      for (size_t i = 0; i < n; i += 4) {
        size_t m = n - i < 4 ? n - i : 4;
        uint8_t* p = Data + 16 * i;
        // Room for the previous chain value and four ciphertext blocks. Decryption overwrites the
        // ciphertext in place, so it is saved first; plaintext block j is then XORed with chain
        // block j, and chain block m becomes the new Feedback.
        uint8_t chain[80];
        std::memcpy(chain, Feedback.data(), 16);
        std::memcpy(chain + 16, p, 16 * m);  // the ciphertexts, next chain values
        CtDecrypt(*sliced_, Rounds, p, p, m);
        for (size_t j = 0; j < 16 * m; ++j) p[j] ^= chain[j];
        std::memcpy(Feedback.data(), chain + 16 * m, 16);
      }
      break;
    case TBlockRun::Ctr:
    case TBlockRun::GcmEncrypt:
    case TBlockRun::GcmDecrypt: {
      const bool gcm = Run != TBlockRun::Ctr;
      if (gcm) EnsureAuthTable();
      for (size_t i = 0; i < n; i += 4) {
        size_t m = n - i < 4 ? n - i : 4;
        uint8_t* p = Data + 16 * i;
        for (size_t j = 0; j < m; ++j) {
          // GCM steps before use, because the starting counter block J0 is reserved for masking
          // the tag. Plain CTR uses the current value first and steps afterwards.
          if (gcm) StepCounter(IV.data(), step);
          std::memcpy(ks + 16 * j, IV.data(), 16);
          if (!gcm) StepCounter(IV.data(), step);
        }
        CtEncrypt(*sliced_, Rounds, ks, ks, m);
        // GHASH runs over ciphertext in both directions: before the XOR when decrypting, after it
        // when encrypting.
        if (Run == TBlockRun::GcmDecrypt) CtGhash(AuthTable[0], *AuthAccumulator, p, m);
        for (size_t j = 0; j < 16 * m; ++j) p[j] ^= ks[j];
        if (Run == TBlockRun::GcmEncrypt) CtGhash(AuthTable[0], *AuthAccumulator, p, m);
      }
      SecureZero(ks, sizeof ks);
      break;
    }
  }
}

void TCipher_Rijndael::TransformRunFrom(TBlockRun Run, const uint8_t* Source, uint8_t* Data,
                                        int32_t Blocks) {
  // The portable engine goes through the base, which copies Source to Data and calls TransformRun
  // on this object again; that call then takes the portable branch.
  if (!use_ni_ || Blocks <= 0) return TSymmetricAlgorithm::TransformRunFrom(Run, Source, Data, Blocks);
  const size_t n = static_cast<size_t>(Blocks);
  switch (Run) {
    case TBlockRun::Ctr:
      NiCtr(EncKeys(), Rounds, Source, Data, n, IV.data(),
            Mode == cmGCM ? TCounterStep::Inc32 : TCounterStep::Block);
      return;
    case TBlockRun::GcmEncrypt:
    case TBlockRun::GcmDecrypt:
      EnsureAuthTable();
      NiGcm(EncKeys(), Rounds, AuthTable.data() + 8, *AuthAccumulator, Source, Data, n, IV.data(),
            Run == TBlockRun::GcmEncrypt);
      return;
    default:
      return TSymmetricAlgorithm::TransformRunFrom(Run, Source, Data, Blocks);
  }
}

// ---------------------------------------------------------------------------
// AES-GCM.

void TCipher_Rijndael::InitAuthTable() {
  // The hash key H is the encryption of a zero block, so a scheduled key is required.
  if (!Initialized) throw Exception(Format(SNotInitialized, ClassName()));
  uint8_t h[16] = {};
  EncryptBlock(h, 0, 0);
  TGhashElement hp = LoadElement(h);
  SecureZero(h, sizeof h);
  AuthTable[0] = hp;
  // Entry i holds H^(i+1), each the previous power times H. CtGhash is given entry 0 alone, while
  // the AES-NI calls read the twisted copies that start at entry 8.
  for (size_t i = 1; i < 8; ++i) AuthTable[i] = GfMul(AuthTable[i - 1], hp);
  if (use_ni_) NiTwist(AuthTable.data(), AuthTable.data() + 8, 8);
  if (!AuthAccumulator) AuthAccumulator = std::make_unique<TGhashElement>();
  *AuthAccumulator = TGhashElement{};
  auth_ready_ = true;
}

void TCipher_Rijndael::EnsureAuthTable() {
  // ComputeAuthTag may run outside cmGCM, where no table was built yet.
  if (!auth_ready_) InitAuthTable();
}

void TCipher_Rijndael::GhashBlocks(const uint8_t* Data, size_t Blocks) {
  // Lets callers pass the data pointer of an empty array, as StartAuth does when there is no
  // AuthData.
  if (Blocks == 0) return;
  if (use_ni_)
    NiGhash(AuthTable.data() + 8, *AuthAccumulator, Data, Blocks);
  else
    CtGhash(AuthTable[0], *AuthAccumulator, Data, Blocks);
}

void TCipher_Rijndael::SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count < 1 || Count > 16) throw Exception(SInvalidIV);
  if (Mode != cmGCM) {
    derived_j0_ = false;
    TSymmetricAlgorithm::SetIVRange(Buffer, Offset, Count);
    return;
  }
  if (Offset < 0 || Buffer == nullptr) throw Exception(SInvalidInputArgs);
  const uint8_t* nonce = Buffer + Offset;
  if (Count == 12) {
    std::memcpy(IV.data(), nonce, 12);
    // The 32-bit block counter starts at 1 in bytes 12 to 15, after the 12 nonce bytes.
    PutUInt32BE(1, IV.data(), 12);
    derived_j0_ = false;
  } else {
    // J0 = GHASH_H(nonce padded to a block || 0^64 || bit length as 64 bits).
    EnsureAuthTable();
    uint8_t blocks[32] = {};
    std::memcpy(blocks, nonce, static_cast<size_t>(Count));
    // The first block is the zero-padded nonce; the second is eight zero bytes and the length in
    // bits. A nonce of 8 bytes puts the value 64 into bytes 24 to 31.
    PutUInt64BE(8ull * static_cast<uint64_t>(Count), blocks, 24);
    // GhashBlocks works on the shared accumulator, so its value is put aside and restored, and
    // deriving J0 leaves a running hash as it was.
    TGhashElement saved = *AuthAccumulator;
    *AuthAccumulator = TGhashElement{};
    GhashBlocks(blocks, 2);
    StoreElement(*AuthAccumulator, j0_);
    *AuthAccumulator = saved;
    std::memcpy(IV.data(), j0_, 16);
    derived_j0_ = true;
    SecureZero(blocks, sizeof blocks);
  }
  NoteNewIV();
}

void TCipher_Rijndael::IncrementCounter() {
  if (Mode == cmGCM)
    StepCounter(IV.data(), TCounterStep::Inc32);
  else
    TSymmetricAlgorithm::IncrementCounter();
}

void TCipher_Rijndael::IncrementInvocationCounter() {
  TSymmetricAlgorithm::IncrementInvocationCounter();
  // IV bytes 0..11 are now a 12-byte nonce of their own.
  derived_j0_ = false;
}

void TCipher_Rijndael::StartAuth() {
  EnsureAuthTable();
  // The previous operation has advanced the counter in IV, so J0 is set up again here. A derived
  // J0 cannot be rebuilt from IV and comes from the saved copy; for a 12-byte nonce it is enough
  // to put the last four bytes back to 1.
  if (derived_j0_)
    std::memcpy(IV.data(), j0_, 16);
  else
    PutUInt32BE(1, IV.data(), 12);
  std::memcpy(Tag.data(), IV.data(), 16);
  // Tag holds the encrypted J0 until FinishAuth XORs the hash into it, so nothing may write to Tag
  // in between.
  EncryptBlock(Tag.data(), 0, 0);
  *AuthAccumulator = TGhashElement{};
  const size_t whole = AuthData.size() / 16, rest = AuthData.size() % 16;
  GhashBlocks(AuthData.data(), whole);
  // AuthData is padded with zeros to a whole block of its own and does not share one with the
  // message: 20 bytes are hashed as two blocks.
  if (rest != 0) {
    uint8_t last[16] = {};
    std::memcpy(last, AuthData.data() + 16 * whole, rest);
    GhashBlocks(last, 1);
  }
}

void TCipher_Rijndael::UpdateAuth(const uint8_t* Data, int32_t Count) {
  EnsureAuthTable();
  if (Count <= 0) return;
  // Hashes one block per call even if Count is larger. A shorter piece is zero-padded, so it must
  // be the last one of the message.
  if (Count >= 16) {
    GhashBlocks(Data, 1);
    return;
  }
  uint8_t last[16] = {};
  std::memcpy(last, Data, static_cast<size_t>(Count));
  GhashBlocks(last, 1);
}

void TCipher_Rijndael::FinishAuth(int32_t DataLength) {
  EnsureAuthTable();
  // 64-bit bit lengths as SP 800-38D has them (the same bytes as 32-bit
  // fields below 2^29 bytes, and right above).
  uint8_t len[16];
  // The closing block has the AuthData length and then the message length, both in bits: 20 and 40
  // bytes are written as 160 and 320. It keeps the zero padding of either part from being
  // ambiguous.
  PutUInt64BE(8ull * AuthData.size(), len, 0);
  PutUInt64BE(8ull * static_cast<uint64_t>(DataLength < 0 ? 0 : DataLength), len, 8);
  GhashBlocks(len, 1);
  uint8_t s[16];
  StoreElement(*AuthAccumulator, s);
  for (size_t i = 0; i < 16; ++i) Tag[i] ^= s[i];
  SecureZero(s, sizeof s);
}

}  // namespace tavrin
