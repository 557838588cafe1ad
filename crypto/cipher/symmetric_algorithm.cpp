// The symmetric cipher base (see symmetric_algorithm.h): key and IV rules,
// the four modes over the subclass's block operation, and the interface.
//
// Data is processed as whole blocks (handed as one run to TransformRun, where
// a cipher may pipeline them) followed by a tail of Count mod BlockSize bytes,
// which is always handled in Scratch. Nothing is allocated per call except
// the tag copies and the AAD / expected-tag copies.
#include "crypto/cipher/symmetric_algorithm.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/rtl_exception.h"
#include "crypto/cipher/cipher_texts.h"
#include "crypto/kq_utils.h"
#include "crypto/sys_random.h"

namespace tavrin {

namespace {

// The length in bytes of Tag, and the one length DecryptGcm accepts for ExpectedTag.
constexpr size_t kTagSize = 16;

// d[i] ^= s[i]; eight bytes at a time where it can.
inline void XorBytes(uint8_t* d, const uint8_t* s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The memcpy calls allow unaligned buffers. Both words are read before the write, so d and s
    // may be the same buffer, but not partly overlapping ones.
    uint64_t a, b;
    std::memcpy(&a, d + i, 8);
    std::memcpy(&b, s + i, 8);
    a ^= b;
    std::memcpy(d + i, &a, 8);
  }
  for (; i < n; ++i) d[i] ^= s[i];
}

inline void CopyBytes(uint8_t* d, const uint8_t* s, size_t n) {
  // memmove allows overlapping ranges, which TransformBuffer relies on. Equal pointers mean
  // in-place work with nothing to copy.
  if (n != 0 && d != s) std::memmove(d, s, n);
}

[[noreturn]] void RaiseInvalidArgs() { throw Exception(SInvalidInputArgs); }

void CheckCount(const void* Buffer, int32_t Offset, int32_t Count) {
  // A bare pointer has no known size, so the caller answers for the upper bound. Null is accepted
  // when Count is 0.
  if (Offset < 0 || Count < 0 || (Count > 0 && Buffer == nullptr)) RaiseInvalidArgs();
}

// Offset and Count must describe a range inside the array.
void CheckRange(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  // The sum is formed in 64 bits, because two large int32_t values would overflow before the
  // comparison.
  if (Offset < 0 || Count < 0 ||
      static_cast<uint64_t>(Offset) + static_cast<uint64_t>(Count) > Buffer.size())
    RaiseInvalidArgs();
}

int32_t ClampLength(size_t n) {
  // Saturates instead of wrapping, so an oversized array still fails the later length checks
  // rather than passing as a short one.
  return n > static_cast<size_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Class reference and lifecycle.

TIntfPtr<TSymmetricAlgorithm> TSymmetricAlgorithmClass::Create() const { return factory_(); }

void TSymmetricAlgorithm::GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                           TKeySizes& KeySizes) {
  // These zeros mark a class without an algorithm: the constructor refuses a block size of 0.
  BlockSize = 0;
  KeyScheduleSize = 0;
  KeySizes.MaxSize = 0;
  KeySizes.MinSize = 0;
  KeySizes.StepSize = 0;
}

TSymmetricAlgorithm::TSymmetricAlgorithm(const TSymmetricAlgorithmClass& cls)
    : KeySizes(std::make_unique<TKeySizes>()) {
  // The sizes come through the class reference because a virtual call from this constructor would
  // not reach the subclass. They are checked before any buffer is sized from them; the multiple of
  // 4 is needed because blocks are addressed in 32-bit words.
  cls.GetAlgorithmInfo(BlockSize, KeyScheduleSize, *KeySizes);
  if (BlockSize <= 0 || BlockSize % 4 != 0 || KeyScheduleSize < 0)
    throw EAssertionFailed(Format("%s: block size must be a positive multiple of 4",
                                  cls.ClassName()));
  // Key sizes are in bits and KeyLength in bytes, so until a key is set GenerateKey makes one of
  // the maximum size, 32 bytes for AES.
  KeyLength = KeySizes->MaxSize / 8;
  BlockWords = BlockSize / 4;
  Feedback.assign(BlockSize, 0);
  KeySchedule.assign(KeyScheduleSize, 0);
  Scratch.assign(BlockSize, 0);
  IV.assign(BlockSize, 0);
  Tag.assign(kTagSize, 0);
  Mode = cmCBC;
  Padding = TPaddingMode::pmNone;
}

TSymmetricAlgorithm::~TSymmetricAlgorithm() { ClearState(); }

// ---------------------------------------------------------------------------
// Key and IV.

void TSymmetricAlgorithm::SetKey(const TBytes& Key) {
  KeyLength = ClampLength(Key.size());
  // The shown ScheduleKey overrides begin with CheckKeySize, which clears the buffer passed here
  // as the IV. A new key therefore starts from a zero IV, and an IV has to be set after the key.
  ScheduleKey(Key, IV.data());
}

bool TSymmetricAlgorithm::IsValidKeySize(int32_t Bits) const {
  const TKeySizes& k = *KeySizes;
  if (Bits < k.MinSize || Bits > k.MaxSize) return false;
  // A step of 0 means a single size and would otherwise divide by zero. With AES (128 to 256, step
  // 64), 192 passes, while 160 leaves a remainder of 32 and fails.
  if (k.StepSize == 0) return Bits == k.MinSize;
  return (Bits - k.MinSize) % k.StepSize == 0;
}

void TSymmetricAlgorithm::CheckKeySize(int32_t LengthInBytes) {
  Initialized = false;
  // The old state goes before the new size is judged, so after a refused key the object is
  // uninitialised and does not keep working with the previous key.
  ClearState();
  // The upper limit keeps the conversion to bits from overflowing int32_t.
  bool valid = LengthInBytes >= 0 && LengthInBytes <= std::numeric_limits<int32_t>::max() / 8 &&
               IsValidKeySize(LengthInBytes * 8);
  if (!valid)
    throw Exception(
        Format(SInvalidKeySize, ClassName(), KeySizes->MinSize / 8, KeySizes->MaxSize / 8));
}

void TSymmetricAlgorithm::InitIV(const uint8_t* Buffer) {
  // Without a buffer the IV is encrypted in place under the new key, so the subclass must have its
  // schedule ready before it calls this. A buffer that is given must hold a full block.
  if (Buffer == nullptr)
    EncryptBlock(IV.data(), 0, 0);
  else if (Buffer != IV.data())
    std::memcpy(IV.data(), Buffer, IV.size());
  Feedback = IV;
  // Must precede InitAuthTable, which for AES throws unless the object is initialised.
  Initialized = true;
  NoteNewIV();
  if (Mode == cmGCM) InitAuthTable();
}

void TSymmetricAlgorithm::SetIV(const TBytes& Bytes) {
  // Only a cipher without a nonce may be given none; an AEAD cipher that
  // skipped an empty one would encrypt again under the nonce it had.
  if (Bytes.empty() && !NeedsNonce()) return;
  ReplaceIV(Bytes.data(), 0, ClampLength(Bytes.size()));
}

void TSymmetricAlgorithm::SetIV(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  // Set ahead of the range check, so that a bad range also counts as a refused nonce; ReplaceIV
  // would be too late, as the check throws before it.
  if (NeedsNonce()) iv_spent_ = true;
  CheckRange(Buffer, Offset, Count);
  ReplaceIV(Buffer.data(), Offset, Count);
}

void TSymmetricAlgorithm::ReplaceIV(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // A refused nonce leaves none: the next authenticated Encrypt waits for one
  // that is accepted.
  if (NeedsNonce()) iv_spent_ = true;
  SetIVRange(Buffer, Offset, Count);
  // Reached when SetIVRange has accepted the nonce; an exception skips it and leaves the IV marked
  // as spent.
  NoteNewIV();
}

void TSymmetricAlgorithm::SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // A stream cipher such as RC4 may be given an empty IV, which changes nothing.
  if (GetInputBlockSize() == 1 && Count == 0) return;
  if (Count < 1 || Count > BlockSize) throw Exception(SInvalidIV);
  CheckCount(Buffer, Offset, Count);
  // A short IV replaces the leading bytes and leaves the rest of the block as it was: 8 bytes on a
  // 16-byte block keep bytes 8 to 15.
  std::memcpy(IV.data(), Buffer + Offset, static_cast<size_t>(Count));
  Feedback = IV;
  NoteNewIV();
}

void TSymmetricAlgorithm::GenerateKey() {
  TBytes key(static_cast<size_t>(std::max<int32_t>(KeyLength, 0)));
  // Declared before the key is filled, so the local copy is wiped even when SetKey throws.
  TWipeBytesOnExit wipe(key);
  SystemRandomBytes(key.data(), key.size());
  SetKey(key);
}

void TSymmetricAlgorithm::GenerateIV() {
  // Makes a full block, which for AES in cmGCM is a 16-byte nonce and so takes the derived J0 path
  // of SetIVRange.
  TBytes iv = SystemRandomBytes(static_cast<size_t>(BlockSize));
  SetIV(iv);
}

void TSymmetricAlgorithm::IncrementCounter() {
  for (int32_t i = BlockSize - 1; i >= 1; --i)
    if (++IV[i] != 0) break;
}

void TSymmetricAlgorithm::IncrementInvocationCounter() {
  // Bytes 4..11 must exist: the counter of a 4-byte fixed field and an 8-byte
  // invocation field.
  if (BlockSize < 12) throw Exception(SInvalidIV);
  // Adds 1 to the big-endian number in bytes 4 to 11 and leaves the fixed field in bytes 0 to 3
  // alone. The result counts as a new IV, so another authenticated encryption may follow.
  PutUInt64BE(GetUInt64BE(IV, 4) + 1, IV, 4);
  NoteNewIV();
}

void TSymmetricAlgorithm::ClearIV() {
  // Unlike ClearState, this keeps the key schedule and Initialized, so the object stays usable
  // with its key.
  SecureZero(IV.data(), IV.size());
  SecureZero(Feedback.data(), Feedback.size());
  SecureZero(Tag.data(), Tag.size());
}

void TSymmetricAlgorithm::ClearState() {
  Initialized = false;
  SecureZero(IV.data(), IV.size());
  SecureZero(Feedback.data(), Feedback.size());
  SecureZero(Scratch.data(), Scratch.size());
  SecureZero(KeySchedule.data(), KeySchedule.size());
  SecureZero(Tag.data(), Tag.size());
}

void TSymmetricAlgorithm::ResetFeedback() {
  Scratch = Feedback;
  // Restarts the CBC chain, since CBC runs leave IV untouched. It does not rewind CTR, where IV
  // itself is the advancing counter.
  Feedback = IV;
}

// ---------------------------------------------------------------------------
// Mode and authentication.

void TSymmetricAlgorithm::SetMode(TCipherMode NewMode) {
  if (NewMode > cmGCM) RaiseInvalidArgs();
  // Setting the current mode again is a no-op, so the hash table is not rebuilt.
  if (NewMode == Mode) return;
  if (NewMode == cmGCM) {
    if (BlockSize % 16 != 0) throw Exception(SGCMCannotBeUsed);
    // Without a key the table cannot be built yet; InitIV does it when one is set. Mode changes
    // after this call, so an exception leaves the old mode in force.
    if (Initialized) InitAuthTable();
  }
  Mode = NewMode;
}

void TSymmetricAlgorithm::SetAuthData(const TBytes& Bytes) { AuthData = Bytes; }

void TSymmetricAlgorithm::SetAuthDataRange(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckRange(Buffer, Offset, Count);
  SetAuthDataRange(Buffer.data(), Offset, Count);
}

void TSymmetricAlgorithm::SetAuthDataRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  CheckCount(Buffer, Offset, Count);
  // Handled apart so that no arithmetic is done on a null Buffer. The bytes are copied and serve
  // each later operation until they are replaced.
  if (Count == 0)
    AuthData.clear();
  else
    AuthData.assign(Buffer + Offset, Buffer + Offset + Count);
}

void TSymmetricAlgorithm::SetExpectedTag(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckRange(Buffer, Offset, Count);
  SetExpectedTag(Buffer.data(), Offset, Count);
}

void TSymmetricAlgorithm::SetExpectedTag(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  CheckCount(Buffer, Offset, Count);
  // Any length is stored here, but DecryptGcm accepts 16 bytes alone, so an empty or shortened tag
  // makes it fail.
  if (Count == 0)
    ExpectedTag.clear();
  else
    ExpectedTag.assign(Buffer + Offset, Buffer + Offset + Count);
}

void TSymmetricAlgorithm::GetTag(TBytes& OutTag) const {
  if (Mode != cmGCM) throw Exception(SGCMModeMustBeUsed);
  OutTag = Tag;
}

void TSymmetricAlgorithm::ComputeAuthTag(TBytes& OutTag, const TBytes& Buffer, int32_t Offset,
                                         int32_t Count) {
  CheckRange(Buffer, Offset, Count);
  ComputeAuthTag(OutTag, Buffer.data(), Offset, Count);
}

void TSymmetricAlgorithm::ComputeAuthTag(TBytes& OutTag, const uint8_t* Buffer, int32_t Offset,
                                         int32_t Count) {
  CheckInitialized();
  CheckCount(Buffer, Offset, Count);
  const uint8_t* p = Buffer + Offset;
  // Computes a tag over Buffer as it stands, without encrypting it. StartAuth sets the counter and
  // hashes AuthData, the loop feeds the blocks and FinishAuth adds the lengths. With 16-byte
  // blocks, 40 bytes go in as 16, 16 and 8.
  StartAuth();
  IncrementCounter();
  for (int32_t pos = 0; pos < Count; pos += BlockSize)
    UpdateAuth(p + pos, std::min(BlockSize, Count - pos));
  FinishAuth(Count);
  OutTag = Tag;
}

// ---------------------------------------------------------------------------
// The modes.

void TSymmetricAlgorithm::CheckInitialized() const {
  if (!Initialized) throw Exception(Format(SNotInitialized, ClassName()));
}

void TSymmetricAlgorithm::XorKeyStream(uint8_t* Data, int32_t Count) {
  // The counter is encrypted in Scratch so that IV survives; stepping it is left to the caller,
  // which differs between CTR and GCM. A Count of 0 stands for a whole block.
  std::memcpy(Scratch.data(), IV.data(), Scratch.size());
  EncryptBlock(Scratch.data(), 0, Count);
  XorBytes(Data, Scratch.data(), static_cast<size_t>(Count == 0 ? BlockSize : Count));
}

void TSymmetricAlgorithm::TransformRun(TBlockRun Run, uint8_t* Data, int32_t Blocks) {
  const size_t bs = static_cast<size_t>(BlockSize);
  switch (Run) {
    case TBlockRun::EcbEncrypt:
      for (int32_t k = 0; k < Blocks; ++k) EncryptBlock(Data, k * BlockWords, 0);
      break;
    case TBlockRun::EcbDecrypt:
      for (int32_t k = 0; k < Blocks; ++k) DecryptBlock(Data, k * BlockWords, 0);
      break;
    case TBlockRun::CbcEncrypt: {
      // Points at the last ciphertext inside Data, which saves a copy per block. Feedback is
      // updated once after the loop, for the next call.
      const uint8_t* prev = Feedback.data();
      for (int32_t k = 0; k < Blocks; ++k) {
        uint8_t* block = Data + static_cast<size_t>(k) * bs;
        XorBytes(block, prev, bs);
        EncryptBlock(Data, k * BlockWords, 0);
        prev = block;
      }
      if (Blocks > 0) std::memcpy(Feedback.data(), prev, bs);
      break;
    }
    case TBlockRun::CbcDecrypt:
      for (int32_t k = 0; k < Blocks; ++k) {
        uint8_t* block = Data + static_cast<size_t>(k) * bs;
        std::memcpy(Scratch.data(), block, bs);  // the ciphertext, next chain value
        DecryptBlock(Data, k * BlockWords, 0);
        XorBytes(block, Feedback.data(), bs);
        std::memcpy(Feedback.data(), Scratch.data(), bs);
      }
      break;
    case TBlockRun::Ctr:
      for (int32_t k = 0; k < Blocks; ++k) {
        // CTR uses the counter and then steps it, so IV is left at the first unused value.
        XorKeyStream(Data + static_cast<size_t>(k) * bs, 0);
        IncrementCounter();
      }
      break;
    case TBlockRun::GcmEncrypt:
      for (int32_t k = 0; k < Blocks; ++k) {
        uint8_t* block = Data + static_cast<size_t>(k) * bs;
        // GCM steps first, as the value set by StartAuth is taken for the tag mask. The hash then
        // covers the ciphertext XorKeyStream has just produced.
        IncrementCounter();
        XorKeyStream(block, 0);
        UpdateAuth(block, BlockSize);
      }
      break;
    case TBlockRun::GcmDecrypt:
      for (int32_t k = 0; k < Blocks; ++k) {
        uint8_t* block = Data + static_cast<size_t>(k) * bs;
        // The ciphertext has to be hashed before the XOR replaces it with plaintext.
        UpdateAuth(block, BlockSize);
        IncrementCounter();
        XorKeyStream(block, 0);
      }
      break;
  }
}

void TSymmetricAlgorithm::TransformRunFrom(TBlockRun Run, const uint8_t* Source, uint8_t* Data,
                                           int32_t Blocks) {
  // The general way: copy, then work in place. A cipher that can read Source and write Data in one
  // pass overrides this.
  CopyBytes(Data, Source, static_cast<size_t>(Blocks) * static_cast<size_t>(BlockSize));
  TransformRun(Run, Data, Blocks);
}

void TSymmetricAlgorithm::EncryptEcb(uint8_t* Data, int32_t Count, bool Encrypting) {
  int32_t blocks = Count / BlockSize;
  int32_t t = Count % BlockSize;
  // A block cipher's partial block would be encrypted with stale Scratch
  // bytes and could never be decrypted; only a stream cipher takes a tail.
  if (t != 0 && GetInputBlockSize() != 1) throw Exception(SInvalidLength);
  if (blocks > 0)
    TransformRun(Encrypting ? TBlockRun::EcbEncrypt : TBlockRun::EcbDecrypt, Data, blocks);
  if (t != 0) {
    uint8_t* tail = Data + static_cast<size_t>(blocks) * BlockSize;
    std::memcpy(Scratch.data(), tail, t);
    // EncryptBlock serves both directions, since a stream cipher undoes itself. RC4 with 40 bytes
    // runs one 32-byte block and a tail of 8.
    EncryptBlock(Scratch.data(), 0, t);
    std::memcpy(tail, Scratch.data(), t);
  }
}

void TSymmetricAlgorithm::CbcTail(uint8_t* Tail, int32_t Count) {
  // The tail is a key stream E(Feedback) in both directions.
  std::memcpy(Scratch.data(), Feedback.data(), Scratch.size());
  EncryptBlock(Scratch.data(), 0, Count);
  XorBytes(Tail, Scratch.data(), static_cast<size_t>(Count));
  // The next chain value is F XOR E(F), with F the old Feedback. It does not depend on the data,
  // so encryption and decryption arrive at the same one.
  XorBytes(Feedback.data(), Scratch.data(), Feedback.size());
}

void TSymmetricAlgorithm::EncryptCbc(uint8_t* Data, int32_t Count, bool Encrypting) {
  int32_t blocks = Count / BlockSize;
  int32_t t = Count % BlockSize;
  if (blocks > 0)
    TransformRun(Encrypting ? TBlockRun::CbcEncrypt : TBlockRun::CbcDecrypt, Data, blocks);
  // No padding is added, and the output is as long as the input. With 8-byte blocks, 20 bytes are
  // two CBC blocks and a 4-byte tail.
  if (t != 0) CbcTail(Data + static_cast<size_t>(blocks) * BlockSize, t);
}

void TSymmetricAlgorithm::EncryptCtr(const uint8_t* Source, uint8_t* Data, int32_t Count) {
  int32_t blocks = Count / BlockSize;
  int32_t t = Count % BlockSize;
  const size_t whole = static_cast<size_t>(blocks) * BlockSize;
  if (blocks > 0) TransformRunFrom(TBlockRun::Ctr, Source, Data, blocks);
  if (t != 0) {
    // The rest of this counter block's key stream is dropped.
    CopyBytes(Data + whole, Source + whole, static_cast<size_t>(t));
    XorKeyStream(Data + whole, t);
    // The next call starts on a fresh counter block. A message split over several calls therefore
    // matches a single call just when each part but the last is a multiple of BlockSize.
    IncrementCounter();
  }
}

void TSymmetricAlgorithm::EncryptGcm(const uint8_t* Source, uint8_t* Data, int32_t Count) {
  // The same key and IV would repeat the counter stream and the tag mask.
  if (iv_spent_) throw Exception(SInvalidIV);
  // Marked before any work starts, so an exception further on also uses up the nonce.
  iv_spent_ = true;
  int32_t blocks = Count / BlockSize;
  int32_t t = Count % BlockSize;
  const size_t whole = static_cast<size_t>(blocks) * BlockSize;
  StartAuth();
  if (blocks > 0) TransformRunFrom(TBlockRun::GcmEncrypt, Source, Data, blocks);
  if (t != 0) {
    uint8_t* tail = Data + whole;
    CopyBytes(tail, Source + whole, static_cast<size_t>(t));
    IncrementCounter();
    XorKeyStream(tail, t);
    UpdateAuth(tail, t);
  }
  // Takes the full message length, tail included, and completes Tag, which GetTag then hands out.
  FinishAuth(Count);
}

void TSymmetricAlgorithm::DecryptGcm(const uint8_t* Source, uint8_t* Data, int32_t Count) {
  int32_t blocks = Count / BlockSize;
  int32_t t = Count % BlockSize;
  const size_t whole = static_cast<size_t>(blocks) * BlockSize;
  bool authentic = false;
  try {
    StartAuth();
    // Decryption and hashing share one pass, so plaintext is in Data before the tag is known. Each
    // failure path below therefore has to wipe it.
    if (blocks > 0) TransformRunFrom(TBlockRun::GcmDecrypt, Source, Data, blocks);
    if (t != 0) {
      uint8_t* tail = Data + whole;
      CopyBytes(tail, Source + whole, static_cast<size_t>(t));
      UpdateAuth(tail, t);
      IncrementCounter();
      XorKeyStream(tail, t);
    }
    FinishAuth(Count);
    // The size is tested first, so SecureCompare reads no further than a shorter ExpectedTag
    // reaches. Its result is 0 for equal tags.
    authentic = ExpectedTag.size() == kTagSize &&
                SecureCompare(ExpectedTag.data(), Tag.data(), kTagSize) == 0;
  } catch (...) {
    SecureZero(Data, static_cast<size_t>(Count));
    throw;
  }
  if (!authentic) {
    // Unauthenticated plaintext must not reach the caller, nor the tag that
    // the forged data would have needed.
    SecureZero(Data, static_cast<size_t>(Count));
    SecureZero(Tag.data(), Tag.size());
    throw Exception(SInvalidEncData);
  }
}

void TSymmetricAlgorithm::Encrypt(uint8_t* Data, int32_t Count) {
  CheckInitialized();
  CheckCount(Data, 0, Count);
  switch (Mode) {
    case cmECB:
      EncryptEcb(Data, Count, true);
      break;
    case cmCBC:
      EncryptCbc(Data, Count, true);
      break;
    case cmCTR:
      EncryptCtr(Data, Data, Count);
      break;
    case cmGCM:
      EncryptGcm(Data, Data, Count);
      break;
    default:
      // SetMode lets no other value in; this catches a Mode changed in some other way.
      RaiseInvalidArgs();
  }
}

void TSymmetricAlgorithm::Decrypt(uint8_t* Data, int32_t Count) {
  CheckInitialized();
  CheckCount(Data, 0, Count);
  switch (Mode) {
    case cmECB:
      EncryptEcb(Data, Count, false);
      break;
    case cmCBC:
      EncryptCbc(Data, Count, false);
      break;
    case cmCTR:
      // CTR is its own inverse, so both directions share one routine.
      EncryptCtr(Data, Data, Count);
      break;
    case cmGCM:
      DecryptGcm(Data, Data, Count);
      break;
    default:
      RaiseInvalidArgs();
  }
}

void TSymmetricAlgorithm::TransformBuffer(const uint8_t* Source, uint8_t* Dest, int32_t Count,
                                          bool Encrypting) {
  CheckInitialized();
  CheckCount(Source, 0, Count);
  CheckCount(Dest, 0, Count);
  const size_t n = static_cast<size_t>(Count);
  // Overlapping ranges are moved first and transformed in place; a copy
  // ahead of a streaming mode would cost as much as the cipher itself.
  const auto src = reinterpret_cast<uintptr_t>(Source), dst = reinterpret_cast<uintptr_t>(Dest);
  // True when neither range reaches into the other. For 32 bytes, a Dest 32 after Source is apart;
  // one 16 after it overlaps and is moved first.
  const bool apart = src + n <= dst || dst + n <= src;
  if (apart && Mode == cmCTR) return EncryptCtr(Source, Dest, Count);
  if (apart && Mode == cmGCM)
    return Encrypting ? EncryptGcm(Source, Dest, Count) : DecryptGcm(Source, Dest, Count);
  // ECB and CBC come this way even when the ranges are apart, as their routines work in place.
  CopyBytes(Dest, Source, n);
  if (Encrypting)
    Encrypt(Dest, Count);
  else
    Decrypt(Dest, Count);
}

void TSymmetricAlgorithm::EncryptBuffer(const uint8_t* Source, uint8_t* Dest, int32_t Count) {
  TransformBuffer(Source, Dest, Count, true);
}

void TSymmetricAlgorithm::DecryptBuffer(const uint8_t* Source, uint8_t* Dest, int32_t Count) {
  TransformBuffer(Source, Dest, Count, false);
}

void TSymmetricAlgorithm::EncryptBlocks(const uint8_t* Source, int32_t SrcOffset, int32_t DataSize,
                                        uint8_t* Dest, int32_t DstOffset) {
  CheckCount(Source, SrcOffset, DataSize);
  CheckCount(Dest, DstOffset, DataSize);
  if (DataSize == 0) {
    // In cmGCM this also spends the nonce.
    Encrypt(nullptr, 0);  // still one (empty) operation: tag, checks
    return;
  }
  EncryptBuffer(Source + SrcOffset, Dest + DstOffset, DataSize);
}

void TSymmetricAlgorithm::DecryptBlocks(const uint8_t* Source, int32_t SrcOffset, int32_t DataSize,
                                        uint8_t* Dest, int32_t DstOffset) {
  CheckCount(Source, SrcOffset, DataSize);
  CheckCount(Dest, DstOffset, DataSize);
  if (DataSize == 0) {
    // In cmGCM the tag of the empty message is still verified, and a mismatch throws.
    Decrypt(nullptr, 0);
    return;
  }
  DecryptBuffer(Source + SrcOffset, Dest + DstOffset, DataSize);
}

void TSymmetricAlgorithm::EncryptInPlace(uint8_t* Data, int32_t Count) {
  Encrypt(Data, Count);
  // Makes calls independent of each other: CBC starts from the IV again and RC4 from the beginning
  // of its key stream. If Encrypt throws, this is not reached.
  ResetFeedback();
}

// ---------------------------------------------------------------------------
// Interface.

TIntfPtr<ICryptoTransform> TSymmetricAlgorithm::CreateEncryptor() {
  // The transform returned is this object itself, with one TransformMethod. A later
  // CreateDecryptor turns an encryptor obtained earlier into a decryptor, and both share key, IV
  // and Feedback.
  TransformMethod = TTransformBlockMethod::Bind<&TSymmetricAlgorithm::EncryptBlocks>(this);
  return TIntfPtr<ICryptoTransform>(this);
}

TIntfPtr<ICryptoTransform> TSymmetricAlgorithm::CreateDecryptor() {
  TransformMethod = TTransformBlockMethod::Bind<&TSymmetricAlgorithm::DecryptBlocks>(this);
  return TIntfPtr<ICryptoTransform>(this);
}

void TSymmetricAlgorithm::TransformBlock(TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckRange(Buffer, Offset, Count);
  // Input and output are the same range, so the data is transformed in place.
  TransformMethod(Buffer.data(), Offset, Count, Buffer.data(), Offset);
}

int32_t TSymmetricAlgorithm::TransformBlockTo(const TBytes& InputBuffer, int32_t InputOffset,
                                              int32_t InputCount, TBytes& OutputBuffer,
                                              int32_t OutputOffset) {
  CheckRange(InputBuffer, InputOffset, InputCount);
  // OutputBuffer is not resized: it must already have room for InputCount bytes at OutputOffset.
  CheckRange(OutputBuffer, OutputOffset, InputCount);
  TransformMethod(InputBuffer.data(), InputOffset, InputCount, OutputBuffer.data(), OutputOffset);
  return InputCount;
}

void TSymmetricAlgorithm::TransformFinalBlock(TBytes& Buffer, int32_t Offset, int32_t Count) {
  // The last block gets no special treatment: no padding is added or removed, and Buffer keeps its
  // size.
  TransformBlock(Buffer, Offset, Count);
}

}  // namespace tavrin
