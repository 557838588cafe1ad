// The hash classes: MD2, MD4, MD5, SHA-1, SHA-224/256, SHA-384/512 and
// BLAKE2b, on the THashAlgorithm framework.
//
// Every class counts the bytes of a message in an unsigned 64-bit counter, so
// messages beyond 2^31 or 2^32 bytes still get the standard digest. Whole
// blocks are compressed straight from the caller's buffer; only a partial
// block is copied into the object. Hash state is wiped when an object is
// reinitialised or destroyed (HMAC keys pass through it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/hash/hash_algorithm.h"

namespace tavrin {

// The TLS record layer's constant-time MAC check drives the compression
// function block by block and reads the chaining state; it alone may.
class TCbcRecordMac;

class THash_MD2 : public THashAlgorithm {
 public:
  TAVRIN_HASH_CLASS(THash_MD2, THashAlgorithm)
  THash_MD2();
  ~THash_MD2() override;
  static int GetHashSize() { return 16; }
  static int GetBlockSize() { return 16; }

  void HashCore(const uint8_t* buffer, size_t offset, int64_t count) override;
  TBytes HashFinal() override;
  void Initialize() override;

 private:
  void CompressState(const uint8_t* block);
  void UpdateChecksum(const uint8_t* block);

  uint64_t count_ = 0;
  uint8_t buffer_[16];
  uint8_t checksum_[16];
  uint8_t state_[48];
};

// MD4, and the buffering and MD-style padding shared by MD5, SHA-1 and
// SHA-224/256.
class THash_MD4 : public THashAlgorithm {
 public:
  TAVRIN_HASH_CLASS(THash_MD4, THashAlgorithm)
  THash_MD4();
  ~THash_MD4() override;
  static int GetHashSize() { return 16; }
  static int GetBlockSize() { return 64; }

  void HashCore(const uint8_t* buffer, size_t offset, int64_t count) override;
  TBytes HashFinal() override;
  void Initialize() override;
  // Compresses one 64-byte block into the state words.
  virtual void Transform(const uint8_t* block);
  // Appends the padding and the bit length, compressing the last block(s).
  virtual void Pad();

 protected:
  friend class TCbcRecordMac;
  // Compresses count consecutive blocks; classes with a multi-block kernel
  // override it.
  virtual void TransformBlocks(const uint8_t* blocks, size_t count);
  void PadWith(bool bigEndianLength);

  uint64_t count_ = 0;
  uint8_t buffer_[64];
  uint32_t state_[8];
};

class THash_MD5 : public THash_MD4 {
 public:
  TAVRIN_HASH_CLASS(THash_MD5, THash_MD4)
  THash_MD5() { Initialize(); }
  static int GetHashSize() { return 16; }
  static int GetBlockSize() { return 64; }
  void Transform(const uint8_t* block) override;
};

// Big-endian length and digest words; the base of SHA-1 and SHA-2/256.
// Abstract: it has no class reference of its own.
class THash_SHA : public THash_MD4 {
 public:
  TAVRIN_CLASS(THash_SHA, THash_MD4)
  const THashAlgorithmClass& ClassType() const override = 0;
  TBytes HashFinal() override;
  void Pad() override;

 protected:
  THash_SHA() = default;
};

class THash_SHA1 : public THash_SHA {
 public:
  TAVRIN_HASH_CLASS(THash_SHA1, THash_SHA)
  THash_SHA1() { Initialize(); }
  static int GetHashSize() { return 20; }
  static int GetBlockSize() { return 64; }
  void Initialize() override;
  void Transform(const uint8_t* block) override;

 protected:
  void TransformBlocks(const uint8_t* blocks, size_t count) override;
};

class THash_SHA2_256 : public THash_SHA {
 public:
  TAVRIN_HASH_CLASS(THash_SHA2_256, THash_SHA)
  THash_SHA2_256() { Initialize(); }
  static int GetHashSize() { return 32; }
  static int GetBlockSize() { return 64; }
  void Initialize() override;
  void Transform(const uint8_t* block) override;

 protected:
  void TransformBlocks(const uint8_t* blocks, size_t count) override;
};

class THash_SHA2_224 : public THash_SHA2_256 {
 public:
  TAVRIN_HASH_CLASS(THash_SHA2_224, THash_SHA2_256)
  THash_SHA2_224() { Initialize(); }
  static int GetHashSize() { return 28; }
  static int GetBlockSize() { return 64; }
  void Initialize() override;
};

class THash_SHA2_512 : public THashAlgorithm {
 public:
  TAVRIN_HASH_CLASS(THash_SHA2_512, THashAlgorithm)
  THash_SHA2_512();
  ~THash_SHA2_512() override;
  static int GetHashSize() { return 64; }
  static int GetBlockSize() { return 128; }

  void HashCore(const uint8_t* buffer, size_t offset, int64_t count) override;
  TBytes HashFinal() override;
  void Initialize() override;
  // Takes over the message state of other (same class): HMAC restarts each
  // message from the states its pads leave instead of hashing them again.
  void CopyStateFrom(const THash_SHA2_512& other);

 protected:
  friend class TCbcRecordMac;
  void TransformBlocks(const uint8_t* blocks, size_t count);

  uint64_t count_ = 0;
  uint8_t buffer_[128];
  uint64_t state_[8];
};

class THash_SHA2_384 : public THash_SHA2_512 {
 public:
  TAVRIN_HASH_CLASS(THash_SHA2_384, THash_SHA2_512)
  THash_SHA2_384() { Initialize(); }
  static int GetHashSize() { return 48; }
  static int GetBlockSize() { return 128; }
  void Initialize() override;
};

// SHA-512/256 (FIPS 180-4): SHA-512 with its own initial values, the digest
// cut to 32 bytes (HTTP Digest's "SHA-512-256").
class THash_SHA2_512_256 : public THash_SHA2_512 {
 public:
  TAVRIN_HASH_CLASS(THash_SHA2_512_256, THash_SHA2_512)
  THash_SHA2_512_256() { Initialize(); }
  static int GetHashSize() { return 32; }
  static int GetBlockSize() { return 128; }
  void Initialize() override;
};

// BLAKE2b (RFC 7693): digest size 1..64 in the parameter block, optional key
// of 1..64 bytes. Initialize (and so ComputeHash's reset) drops the key.
class THash_Blake2b : public THashAlgorithm {
 public:
  TAVRIN_HASH_CLASS(THash_Blake2b, THashAlgorithm)
  THash_Blake2b();
  ~THash_Blake2b() override;
  static int GetHashSize() { return 64; }
  static int GetBlockSize() { return 128; }
  int HashSize() const override { return digest_size_; }

  void HashCore(const uint8_t* buffer, size_t offset, int64_t count) override;
  TBytes HashFinal() override;
  void Initialize() override;

  // 1..64; reinitialises (dropping a key). Other sizes raise
  // "Invalid input arguments".
  void SetDigestSize(int size);
  // Keyed hashing: right after Initialize, before any data. An empty key does
  // nothing; a key over 64 bytes (or a key after data) raises
  // "Invalid input arguments" and leaves the object unchanged.
  void SetKey(const TBytes& key);
  // The compression function F (12 rounds) over one 128-byte block, with the
  // current byte counter.
  void Compress(const uint8_t* block, bool last);

 private:
  int digest_size_ = 64;
  uint64_t count_ = 0;
  size_t buffered_ = 0;
  uint8_t buffer_[128];
  uint64_t h_[8];
  uint64_t iv_[8];
};

namespace hash_testing {
// True when the CPU has the SHA extensions (with SSSE3 and SSE4.1).
bool ShaExtensionsAvailable();
// True when SHA-1 and SHA-256 currently run on them.
bool ShaExtensionsInUse();
// Test-only: force the portable SHA-1/SHA-256 code and the scalar SHA-512
// code (false restores the CPU-based choice).
void ForcePortableSha(bool force);
// True when SHA-384/512 expand their message schedule in AVX2 registers
// (unless forced portable).
bool Sha512VectorCodeAvailable();
// Test-only: pins the SHA-384/512 compression kernel (ByCpu restores the
// CPU-based choice). Returns false, changing nothing, for a kernel this CPU
// cannot run; Portable always runs.
enum class TSha512Kernel { ByCpu, Portable, ScalarBmi2, Avx2 };
bool ForceSha512Kernel(TSha512Kernel kernel);
}  // namespace hash_testing

}  // namespace tavrin
