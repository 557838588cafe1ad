// The hash framework: IHashTransform, the abstract THashAlgorithm with its
// framework operations (TransformBlock ... ComputeHashRange, HashValue), and
// THashAlgorithmClass, the class reference through which HMAC and the
// algorithm tables create hash objects and ask a class for its sizes.
//
// State rules: a new object is ready for a message; ComputeHash* keep what
// TransformBlock fed before them and reset afterwards; TransformFinal* leave
// the object finished (HashValue holds the digest) until Initialize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/rtl_classes.h"
#include "base/rtl_intf.h"
#include "base/rtl_types.h"

namespace tavrin {

class IHashTransform : public virtual IInterface {
 public:
  virtual TBytes ComputeHash(const TBytes& bytes) = 0;
  virtual TBytes ComputeHashRange(const uint8_t* buffer, size_t offset, int64_t count) = 0;
  virtual int HashSize() const = 0;
};

class THashAlgorithm;

// Class reference of a hash class: its virtual constructor (Create) and its
// class functions. One static instance per concrete class; references
// compare by identity.
class THashAlgorithmClass : public TClassRef<THashAlgorithm> {
 public:
  THashAlgorithmClass(const TClassInfo& info, Factory factory, int hashSize, int blockSize) noexcept
      : TClassRef(info, factory), hash_size_(hashSize), block_size_(blockSize) {}
  // Digest size in bytes (the default one for BLAKE2b).
  virtual int GetHashSize() const { return hash_size_; }
  // Compression block size in bytes.
  virtual int GetBlockSize() const { return block_size_; }

 private:
  int hash_size_;
  int block_size_;
};

class THashAlgorithm : public TInterfacedObject, public IHashTransform {
 public:
  TAVRIN_CLASS(THashAlgorithm, TInterfacedObject)
  ~THashAlgorithm() override;
  THashAlgorithm(const THashAlgorithm&) = delete;
  THashAlgorithm& operator=(const THashAlgorithm&) = delete;

  // Feeds count bytes at buffer + offset; nothing when buffer is null or
  // count <= 0.
  virtual void HashCore(const uint8_t* buffer, size_t offset, int64_t count) = 0;
  // Finishes the message and returns its digest.
  virtual TBytes HashFinal() = 0;
  // Digest size of this object in bytes.
  int HashSize() const override { return ClassType().GetHashSize(); }
  // Compression block size in bytes (16, 64 or 128).
  virtual int BlockSize() const { return ClassType().GetBlockSize(); }
  // Back to the state of an empty message.
  virtual void Initialize() = 0;
  // The class reference of this object's class.
  virtual const THashAlgorithmClass& ClassType() const = 0;
  // Class function of the base: no digest.
  static int GetHashSize() { return 0; }

  void TransformBlock(const uint8_t* buffer, size_t offset, int64_t count) {
    HashCore(buffer, offset, count);
  }
  void TransformBlock(const TBytes& buffer, size_t offset, int64_t count);
  // HashCore over input, then copies the bytes to output unless it is the
  // same place. Returns count.
  int64_t TransformBlockCopy(const TBytes& input, size_t inputOffset, int64_t count,
                             TBytes& output, size_t outputOffset);
  void TransformFinalBlock(const uint8_t* buffer, size_t offset, int64_t count);
  void TransformFinalBlock(const TBytes& buffer, size_t offset, int64_t count);
  void TransformFinalBytes(const TBytes& bytes, int64_t count);
  TBytes ComputeHash(const TBytes& bytes) override;
  TBytes ComputeHashRange(const uint8_t* buffer, size_t offset, int64_t count) override;
  TBytes ComputeHashRange(const TBytes& buffer, size_t offset, int64_t count);

  // Digest of the last finalisation through the framework operations.
  const TBytes& HashValue() const { return hash_value_; }

 protected:
  THashAlgorithm() = default;

 private:
  TBytes hash_value_;
};

using THashAlgorithmClassRef = const THashAlgorithmClass*;

// Boilerplate of a concrete hash class: its class identity, its class
// reference and the override that returns it. The class declares static
// GetHashSize and GetBlockSize.
#define TAVRIN_HASH_CLASS(Name, ParentClass)                                          \
  TAVRIN_CLASS(Name, ParentClass)                                                     \
  static const ::tavrin::THashAlgorithmClass& StaticClassType() {                     \
    static const ::tavrin::THashAlgorithmClass ref{                                   \
        StaticClassInfo(), &::tavrin::THashAlgorithmClass::Construct<Name>,           \
        Name::GetHashSize(), Name::GetBlockSize()};                                   \
    return ref;                                                                       \
  }                                                                                   \
  const ::tavrin::THashAlgorithmClass& ClassType() const override { return StaticClassType(); }

}  // namespace tavrin
