// TSymmetricAlgorithm: the base of every symmetric cipher. It owns the key
// schedule, IV (the counter block in CTR and GCM), chaining register, scratch
// block, tag and AAD, checks key lengths and runs the ECB, CBC, CTR and GCM
// modes over the subclass's block operation. A subclass supplies its sizes
// (static GetAlgorithmInfo), ScheduleKey, EncryptBlock and DecryptBlock and,
// for the authenticated mode, the four authentication hooks.
//
// Invariants:
//  - BlockSize is a positive multiple of 4; IV, Feedback and Scratch are
//    BlockSize bytes, Tag is 16 bytes, KeySchedule is KeyScheduleSize bytes;
//    they are allocated once and never resized.
//  - Encrypt and Decrypt transform in place and never pad or unpad;
//    EncryptBuffer / DecryptBuffer give the same bytes out of place.
//  - A failed tag check leaves zeros, never unauthenticated plaintext, in the
//    caller's buffer; tags are compared only through SecureCompare.
//  - An authenticated Encrypt needs a new IV (SetIV, SetIVRange,
//    IncrementInvocationCounter or a new key) since the last one.
//  - Secrets (schedule, IV, chain, scratch, tag) are wiped by ClearState and
//    on destruction; a subclass wipes the secrets it adds (authentication
//    tables, stream state) in its own destructor.
//
// Objects are reference counted: create them with their class reference's
// Create or with MakeIntf<T>() and hold them in TIntfPtr. An interface handed
// out by CreateEncryptor / CreateDecryptor keeps the object alive, and the
// object dies with its last reference. Destructors are protected so that a
// cipher cannot be owned any other way (subclasses keep theirs protected).
//
// A subclass looks like this:
//
//   class TCipher_X : public TSymmetricAlgorithm {
//    public:
//     TAVRIN_CIPHER_CLASS(TCipher_X, TSymmetricAlgorithm)
//     TCipher_X() : TSymmetricAlgorithm(StaticClassType()) {}
//     static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
//                                  TKeySizes& KeySizes);
//     void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
//     void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
//     void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;
//    protected:
//     ~TCipher_X() override = default;
//   };
//
// A class derived from another cipher passes its own class reference up
// through a protected constructor of its parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/rtl_classes.h"
#include "base/rtl_intf.h"
#include "base/rtl_types.h"
#include "crypto/cipher/crypto_transform.h"

namespace tavrin {

// Scoped, so it never meets the public-key padding modes of pki/ (which
// also have a pmNone) in one source.
enum class TPaddingMode : uint8_t { pmNone = 0, pmPKCS7 = 1, pmZeros = 2 };

// Encrypts or decrypts DataSize bytes from Source + SrcOffset into
// Dest + DstOffset.
using TTransformBlockMethod = TMethod<void(const uint8_t* Source, int32_t SrcOffset,
                                           int32_t DataSize, uint8_t* Dest, int32_t DstOffset)>;

// Allowed key lengths in bits: L is allowed when L = MinSize + k * StepSize
// (k >= 0) and L <= MaxSize; with StepSize 0 only MinSize.
class TKeySizes : public TObject {
 public:
  TAVRIN_CLASS(TKeySizes, TObject)
  int32_t MaxSize = 0;
  int32_t MinSize = 0;
  int32_t StepSize = 0;
};

class TSymmetricAlgorithm;

// Class reference of a cipher class: its virtual constructor and its class
// function GetAlgorithmInfo. One static instance per class, compared by
// identity.
class TSymmetricAlgorithmClass {
 public:
  using Factory = TIntfPtr<TSymmetricAlgorithm> (*)();
  using InfoFunction = void (*)(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                TKeySizes& KeySizes);

  TSymmetricAlgorithmClass(const TClassInfo& info, Factory factory, InfoFunction getInfo) noexcept
      : info_(&info), factory_(factory), get_info_(getInfo) {}
  TSymmetricAlgorithmClass(const TSymmetricAlgorithmClass&) = delete;
  TSymmetricAlgorithmClass& operator=(const TSymmetricAlgorithmClass&) = delete;
  virtual ~TSymmetricAlgorithmClass() = default;

  // A new object of the class, without a key.
  TIntfPtr<TSymmetricAlgorithm> Create() const;
  virtual void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                TKeySizes& KeySizes) const {
    get_info_(BlockSize, KeyScheduleSize, KeySizes);
  }

  const TClassInfo& ClassInfo() const noexcept { return *info_; }
  const char* ClassName() const noexcept { return info_->Name; }
  bool InheritsFrom(const TClassInfo& cls) const noexcept { return info_->InheritsFrom(cls); }
  friend bool operator==(const TSymmetricAlgorithmClass& a,
                         const TSymmetricAlgorithmClass& b) noexcept {
    return a.info_ == b.info_;
  }

  template <class T>
  static TIntfPtr<TSymmetricAlgorithm> Construct() {
    return TIntfPtr<TSymmetricAlgorithm>(new T());
  }

 private:
  const TClassInfo* info_;
  Factory factory_;
  InfoFunction get_info_;
};

using TSymmetricAlgorithmClassRef = const TSymmetricAlgorithmClass*;

class TSymmetricAlgorithm : public TInterfacedObject, public ICryptoTransform {
 public:
  TAVRIN_CLASS(TSymmetricAlgorithm, TInterfacedObject)
  TSymmetricAlgorithm(const TSymmetricAlgorithm&) = delete;
  TSymmetricAlgorithm& operator=(const TSymmetricAlgorithm&) = delete;

  // The class reference of this object's class.
  virtual const TSymmetricAlgorithmClass& ClassType() const = 0;
  // Class function of the base: all zero.
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize,
                               TKeySizes& KeySizes);

  // --- Authentication hooks (base: nothing) ---------------------------------
  // Key-dependent set-up of the authenticated mode.
  virtual void InitAuthTable() {}
  // Starts one authenticated operation (pre-counter block, tag mask, AAD).
  virtual void StartAuth() {}
  // Feeds Count bytes (at most one block) of ciphertext.
  virtual void UpdateAuth(const uint8_t* Data, int32_t Count) {
    (void)Data;
    (void)Count;
  }
  // Appends the length block and writes Tag.
  virtual void FinishAuth(int32_t DataLength) { (void)DataLength; }

  // Scratch := Feedback, then Feedback := IV.
  virtual void ResetFeedback();

  // --- Block operations of the subclass --------------------------------------
  // Transforms in place the block at byte 4 * WordIndex of Data. Count is 0
  // for a whole block, else the length of a final partial block (stream
  // ciphers only; block ciphers ignore it).
  virtual void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) = 0;
  virtual void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) = 0;
  // CheckKeySize (Key size), build KeySchedule, then InitIV (IVBuffer).
  virtual void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) = 0;
  // BlockSize; 1 for a cipher that takes any length in every mode (RC4).
  int32_t GetInputBlockSize() const override { return BlockSize; }

  // --- Key and IV ------------------------------------------------------------
  virtual void GenerateIV();
  virtual void GenerateKey();
  // Count (1..BlockSize) bytes from Buffer + Offset overwrite the front of IV,
  // then Feedback := IV. Count 0 does nothing when the input block size is 1.
  // An override that does not end in the base must call NoteNewIV.
  virtual void SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Adds 1 to IV read as a big-endian number; byte 0 never changes.
  void IncrementCounter() override;

  // KeyLength := Length(Key); ScheduleKey (Key, IV). The IV is zero afterwards.
  void SetKey(const TBytes& Key);
  // Clears the state; raises the key-size message when the length is not
  // allowed.
  void CheckKeySize(int32_t LengthInBytes);
  bool IsValidKeySize(int32_t Bits) const;
  // Copies BlockSize bytes of Buffer into IV (a null Buffer encrypts the IV
  // instead), Feedback := IV, marks the key scheduled and, in cmGCM, runs
  // InitAuthTable.
  void InitIV(const uint8_t* Buffer);
  // SetIVRange (Bytes, 0, Length). An empty array does nothing, except on a
  // cipher that needs a nonce (NeedsNonce), which refuses it with the IV
  // message. On such a cipher a refused IV of either form leaves no usable
  // nonce: the next authenticated Encrypt is refused until an IV is accepted.
  void SetIV(const TBytes& Bytes);
  void SetIV(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  // Adds 1 to IV bytes 4..11 as a 64-bit big-endian number (carry stops at
  // byte 4): the invocation counter of a 12-byte GCM nonce.
  void IncrementInvocationCounter() override;
  // Zeroes IV, Feedback and Tag; the key stays usable.
  void ClearIV();
  // Back to the created state: not keyed, IV, Feedback, Scratch, KeySchedule
  // and Tag zeroed.
  void ClearState();

  // --- Mode and authentication ----------------------------------------------
  TCipherMode GetMode() const override { return Mode; }
  void SetMode(TCipherMode NewMode) override;
  void SetAuthData(const TBytes& Bytes) override;
  void SetAuthDataRange(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  void SetAuthDataRange(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  void SetExpectedTag(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  void SetExpectedTag(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  // A new 16-byte copy of the tag of the last authenticated operation.
  void GetTag(TBytes& OutTag) const override;
  // StartAuth, IncrementCounter, UpdateAuth over the bytes in BlockSize
  // pieces, FinishAuth (Count); OutTag := Tag. Works in every mode.
  void ComputeAuthTag(TBytes& OutTag, const TBytes& Buffer, int32_t Offset,
                      int32_t Count) override;
  void ComputeAuthTag(TBytes& OutTag, const uint8_t* Buffer, int32_t Offset, int32_t Count);

  // --- Data --------------------------------------------------------------------
  void Encrypt(uint8_t* Data, int32_t Count);
  void Decrypt(uint8_t* Data, int32_t Count);
  void EncryptBuffer(const uint8_t* Source, uint8_t* Dest, int32_t Count);
  void DecryptBuffer(const uint8_t* Source, uint8_t* Dest, int32_t Count);
  void EncryptBlocks(const uint8_t* Source, int32_t SrcOffset, int32_t DataSize, uint8_t* Dest,
                     int32_t DstOffset);
  void DecryptBlocks(const uint8_t* Source, int32_t SrcOffset, int32_t DataSize, uint8_t* Dest,
                     int32_t DstOffset);
  // Encrypt, then ResetFeedback: every call starts again from the IV.
  void EncryptInPlace(uint8_t* Data, int32_t Count);
  // Bind the interface's transform to EncryptBlocks / DecryptBlocks of this
  // object (every interface reference follows the latest call) and return it.
  TIntfPtr<ICryptoTransform> CreateEncryptor();
  TIntfPtr<ICryptoTransform> CreateDecryptor();

  // --- ICryptoTransform -----------------------------------------------------
  void TransformBlock(TBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t TransformBlockTo(const TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount,
                           TBytes& OutputBuffer, int32_t OutputOffset) override;
  void TransformFinalBlock(TBytes& Buffer, int32_t Offset, int32_t Count) override;

  // --- Settings and sizes ----------------------------------------------------
  TPaddingMode GetPadding() const noexcept { return Padding; }
  void SetPadding(TPaddingMode Value) noexcept { Padding = Value; }
  const TKeySizes& GetKeySizes() const noexcept { return *KeySizes; }
  int32_t GetKeyLength() const noexcept { return KeyLength; }
  int32_t GetBlockSize() const noexcept { return BlockSize; }
  bool IsInitialized() const noexcept { return Initialized; }

 protected:
  // Runs of whole blocks handed to TransformRun.
  enum class TBlockRun : uint8_t {
    EcbEncrypt,
    EcbDecrypt,
    CbcEncrypt,
    CbcDecrypt,
    Ctr,
    GcmEncrypt,
    GcmDecrypt,
  };

  // Asks the class for its sizes and allocates the buffers.
  explicit TSymmetricAlgorithm(const TSymmetricAlgorithmClass& cls);
  ~TSymmetricAlgorithm() override;

  // Transforms Blocks whole blocks from Data (the caller's buffer) by the
  // per-block rule of the run:
  //  EcbEncrypt / EcbDecrypt: EncryptBlock / DecryptBlock on each block;
  //  CbcEncrypt / CbcDecrypt: chained through Feedback, which ends as the last
  //    ciphertext block;
  //  Ctr: block ^= E(IV), IncrementCounter;
  //  GcmEncrypt: IncrementCounter, block ^= E(IV), UpdateAuth (block);
  //  GcmDecrypt: UpdateAuth (block), IncrementCounter, block ^= E(IV).
  // A cipher may override it to pipeline runs (several counter blocks at once,
  // fused authentication); the bytes, IV, Feedback and authenticator state it
  // leaves must be those of the rule. Scratch may be used freely. Runs it
  // does not speed up go to this base version.
  virtual void TransformRun(TBlockRun Run, uint8_t* Data, int32_t Blocks);
  // TransformRun of the blocks at Source, written to Data; Source is Data or
  // a range disjoint from it, and is never written. Only the CTR and GCM runs
  // come here. The base copies them to Data and transforms them there; a
  // cipher overrides it to read and write in one pass.
  virtual void TransformRunFrom(TBlockRun Run, const uint8_t* Source, uint8_t* Data, int32_t Blocks);

  // Records that the IV was replaced, which allows the next authenticated
  // Encrypt. Every IV setter of the base calls it.
  void NoteNewIV() noexcept { iv_spent_ = false; }
  // True for an authenticated cipher, whose every message needs a fresh
  // nonce: the GCM mode here; a cipher that is always one overrides it.
  virtual bool NeedsNonce() const noexcept { return Mode == cmGCM; }

  TTransformBlockMethod TransformMethod;
  TPaddingMode Padding = TPaddingMode::pmNone;
  std::unique_ptr<TKeySizes> KeySizes;
  TBytes Feedback;
  bool Initialized = false;
  TCipherMode Mode = cmCBC;
  TBytes KeySchedule;
  int32_t KeyScheduleSize = 0;
  int32_t KeyLength = 0;
  int32_t BlockSize = 0;
  int32_t BlockWords = 0;
  TBytes Scratch;
  TBytes IV;
  TBytes Tag;
  TBytes AuthData;
  TBytes ExpectedTag;

 private:
  void CheckInitialized() const;
  void ReplaceIV(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  void EncryptEcb(uint8_t* Data, int32_t Count, bool Encrypting);
  void EncryptCbc(uint8_t* Data, int32_t Count, bool Encrypting);
  void CbcTail(uint8_t* Tail, int32_t Count);
  // Source is Data (in place) or a disjoint range that is only read.
  void EncryptCtr(const uint8_t* Source, uint8_t* Data, int32_t Count);
  void EncryptGcm(const uint8_t* Source, uint8_t* Data, int32_t Count);
  void DecryptGcm(const uint8_t* Source, uint8_t* Data, int32_t Count);
  // Dest := Count bytes of Source transformed; out of place when the mode
  // has a streaming run and the two ranges do not overlap.
  void TransformBuffer(const uint8_t* Source, uint8_t* Dest, int32_t Count, bool Encrypting);
  // Scratch := E(IV) with Count (0 or a tail length), then Data ^= Scratch.
  void XorKeyStream(uint8_t* Data, int32_t Count);

  // An authenticated Encrypt ran since the IV was last replaced.
  bool iv_spent_ = false;
};

using TSymmetricAlgorithmPtr = TIntfPtr<TSymmetricAlgorithm>;

// Boilerplate of a concrete cipher class: its class identity, its class
// reference and the override that returns it. The class declares a public
// default constructor and the static GetAlgorithmInfo.
#define TAVRIN_CIPHER_CLASS(Name, ParentClass)                                          \
  TAVRIN_CLASS(Name, ParentClass)                                                       \
  static const ::tavrin::TSymmetricAlgorithmClass& StaticClassType() {                  \
    static const ::tavrin::TSymmetricAlgorithmClass ref{                                \
        StaticClassInfo(), &::tavrin::TSymmetricAlgorithmClass::Construct<Name>,        \
        &Name::GetAlgorithmInfo};                                                       \
    return ref;                                                                         \
  }                                                                                     \
  const ::tavrin::TSymmetricAlgorithmClass& ClassType() const override { return StaticClassType(); }

}  // namespace tavrin
