// HMAC (RFC 2104) over any hash class of the framework, with the key fixed at
// construction. THMAC is itself a THashAlgorithm, so callers drive it with
// ComputeHash / TransformBlock / TransformFinalBlock like a plain hash.
//
// The pads are as long as the hash class's compression block (16 for MD2, 64
// for MD4..SHA-256, 128 for SHA-384/512 and BLAKE2b), as RFC 2104 defines
// them. The key, the pads and every intermediate digest are wiped when the
// object is destroyed; the inner digest is wiped as soon as it is used.
// Over SHA-384/512 the states after the two pads are kept too (wiped with the
// object) and each message starts from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/hash/hash_algorithm.h"

namespace tavrin {

// The TLS record layer's constant-time MAC check (see crypto/hash/kq_hash.h)
// needs the pads and the inner hash object.
class TCbcRecordMac;

// A hash keyed at construction. The framework operations stay abstract.
class TKeyedHashAlgorithm : public THashAlgorithm {
 public:
  TAVRIN_CLASS(TKeyedHashAlgorithm, THashAlgorithm)
  ~TKeyedHashAlgorithm() override;

 protected:
  TKeyedHashAlgorithm() = default;

  TBytes Key;
};

class THMAC : public TKeyedHashAlgorithm {
 public:
  TAVRIN_HASH_CLASS(THMAC, TKeyedHashAlgorithm)
  // A null hash class raises the plain exception "Invalid input arguments".
  // Any key is accepted; an empty one gives a working key of zeros.
  THMAC(const THashAlgorithmClass* HashClass, const TBytes& Key);
  // What THMAC's own class reference creates: no hash class, so it raises
  // "Invalid input arguments" like THMAC(nullptr, ...).
  THMAC();
  ~THMAC() override;
  static std::unique_ptr<THMAC> Create(const THashAlgorithmClass* HashClass, const TBytes& Key) {
    return std::make_unique<THMAC>(HashClass, Key);
  }
  // Class functions: the class has no size of its own (it takes its inner
  // hash's); its class reference cannot create an object without a hash.
  static int GetHashSize() { return 0; }
  static int GetBlockSize() { return 0; }

  void HashCore(const uint8_t* buffer, size_t offset, int64_t count) override;
  TBytes HashFinal() override;
  int HashSize() const override;
  // Length of the pads: the inner hash's block size.
  int BlockSize() const override { return block_size_; }
  void Initialize() override;

  THashAlgorithm& InnerHash() const { return *inner_hash_; }
  bool Started() const noexcept { return started_; }

 private:
  friend class TCbcRecordMac;
  void StartWith(const TBytes& pad, const THashAlgorithm* padded);

  std::unique_ptr<THashAlgorithm> inner_hash_;
  bool started_ = false;
  TBytes inner_pad_;
  TBytes outer_pad_;
  int block_size_ = 0;
  // For the SHA-384/512 classes: objects of the inner hash class that have
  // hashed the inner and the outer pad, so a message starts from a copy of
  // their state (two compressions fewer per message). Null for other classes.
  std::unique_ptr<THashAlgorithm> inner_start_;
  std::unique_ptr<THashAlgorithm> outer_start_;
};

}  // namespace tavrin
